// The settings file as the station reads it at start-up (options, station users as stream
// records, protected values), a user record on its own, and a protected value.
#include "FuzzWorld.h"
#include "VkDataProtect.h"
#include "VkSessionMgr.h"

#include <QDataStream>

#include <sys/time.h>

// A damaged value can make Qt ask for more memory than there is; Qt then throws, and the
// station has to cope. Under the address checker the request must fail the same way (thread
// checker builds set this for every test program).
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzWorld &world = FuzzWorld::get();
    static VkSessionMgr *store = new VkSessionMgr;
    const std::vector<QByteArray> parts = fuzzParts(data, size);

    // A settings file of the same size and time would be taken from Qt's cache: give each
    // input a time of its own.
    static long stamp = 1000000000;
    const QString settings = VkSessionMgr::SettingsFileName();
    world.write(settings, parts[0]);
    const struct timeval times[2] = {{++stamp, 0}, {stamp, 0}};
    utimes(QFile::encodeName(settings).constData(), times);
    store->LoadSettings();
    QString ip, user, password;
    int port = 0;
    store->GetCloudInfo(ip, port, user, password);
    for (const QString &id : store->GetUserList())
        (void)store->GetUserRights(id);
    (void)store->CheckUser(QStringLiteral("admin"), store->GetSecurityKey());

    if (parts.size() > 1) {
        QDataStream in(parts[1]);
        VkSessionMgr::VkUserProperty u;
        in >> u;
    }
    if (parts.size() > 2) {
        const QString text = QString::fromUtf8(parts[2]);
        QString plain;
        (void)VkUnprotect(text, plain);
        // What is protected comes back as it was.
        if (!VkUnprotect(VkProtect(text), plain) && !text.isEmpty())
            __builtin_trap();
        if (!text.isEmpty() && plain != text)
            __builtin_trap();
    }
    return 0;
}
