// Any bytes as one packet a platform sent: parsed into a work item and answered by the
// device's own modules on their route; the send step only encodes nothing further.
#include "CmdDeal.h"
#include "Device.h"
#include "PlayBackMdl.h"
#include "ProgramTempDir.h"
#include "WorkStream.h"

#include <cstdint>
#include <vector>

namespace {

class DiscardSend : public IDeviceModule, public IWorkItemModule {
public:
    int Deal(CInnerWorkStream *item) override
    {
        QZTools::ReleaseAndDestroy(item);
        return 0;
    }
};

CDevice &Device()
{
    static CDevice *device = [] {
        // The playback module keeps its record database in the program folder.
        static testkit::ProgramTempDir programFolder("mimora-route-");
        CPlayBackMdl::SetProgramFolder(programFolder.path());
        auto *d = new CDevice(100, 0, 0);
        d->SetDiscoveryPort(0);
        d->SetDeviceAccount({"operator1", "pass-word-1"});
        d->SetModuleFactory([](CDevice &dev, DeviceModuleId id, std::unique_ptr<IDeviceModule> &m) {
            if (id == DeviceModuleId::SvrNet) {
                m.reset(new DiscardSend);
                return true;
            }
            return CreateDeviceModule(dev, id, m);
        });
        d->Init();
        d->Start(u"127.0.0.1", 0);
        return d;
    }();
    return *device;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!data || size == 0)
        return 0;
    CDevice &device = Device();
    auto *router = dynamic_cast<CCmdDealMdl *>(device.GetModule(DeviceModuleId::CmdDeal));
    if (!router)
        return 0;
    std::vector<uint8_t> packet(data, data + size);
    auto *item = new CInnerWorkStream(7, 0);
    item->AddRef();
    if (item->GetRequest().Parse(packet.data(), uint32_t(packet.size()), true) >= 0) {
        item->SetParsed(true);
        item->AddRef();
        router->Deal(item);
    }
    QZTools::ReleaseAndDestroy(item);
    return 0;
}
