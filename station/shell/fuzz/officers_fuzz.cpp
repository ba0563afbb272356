// The officer file as the station reads it at start-up: whatever it holds is read without harm,
// and the officers read are written back and read again unchanged.
#include "FuzzWorld.h"
#include "VkSessionMgr.h"

namespace {

bool same(const QList<PoliceInfo> &a, const QList<PoliceInfo> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        const PoliceInfo &x = a[i], &y = b[i];
        if (x.userId != y.userId || x.policeName != y.policeName || x.policeId != y.policeId
            || x.department != y.department || x.departmentName != y.departmentName || x.channelId != y.channelId
            || x.devSerials != y.devSerials)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzWorld &world = FuzzWorld::get();
    static VkSessionMgr *store = new VkSessionMgr;
    world.write(QStringLiteral("VkPoliceNotes.xml"), QByteArray(reinterpret_cast<const char *>(data), int(size)));
    store->LoadSettings();
    const QList<PoliceInfo> read = store->GetPoliceList();
    for (const PoliceInfo &p : read)
        for (const QString &serial : p.devSerials)
            (void)store->GetPoliceByDev(serial);
    (void)store->GetAllBoundDevs();
    (void)store->GetPoliceNameList();

    store->SaveSettings(VkSessionMgr::SaveOfficers);
    store->LoadSettings();
    if (!same(read, store->GetPoliceList()))
        __builtin_trap();
    return 0;
}
