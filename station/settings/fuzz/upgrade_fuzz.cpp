// What the upgrade service reads from the platform. Byte 0 chooses:
//  even: the platform's version list (XML), read into the packages it offers;
//  odd:  the bytes of a push connection (20-byte head with the marker, the 292-byte package
//        block with name and size, the package), received by the package thread into the
//        program folder. Only a plain package name may arrive there, and nothing else.
#include "FuzzWorld.h"
#include "VkUpdateThread.h"

#include <QDir>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

void VersionList(const uint8_t *data, size_t size)
{
    const QByteArray xml(reinterpret_cast<const char *>(data), int(size));
    const QList<VkPackages::Listed> listed = VkPackages::ReadVersionList(xml);
    if (listed.size() > xml.count('<'))
        std::abort();  // more packages than elements
}

void Push(const uint8_t *data, size_t size)
{
    FuzzWorld &world = FuzzWorld::get();
    static const QString program = [&world] {
        const QString dir = world.file(QStringLiteral("program"));
        QDir().mkpath(dir);
        VkSetProgramDir(dir);
        return dir;
    }();
    if (size > 60000)  // what one socket buffer takes without a reader
        return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            std::abort();
        sent += size_t(n);
    }
    ::shutdown(pair[1], SHUT_WR);
    if (RecvPackageHeader(pair[0], 1000) == 2) {
        VkUpdateThread task(nullptr);
        VkUpdateThread::SetPackageSocket(pair[0]);  // the task closes it
        task.StartTask(VkUpdateThread::kReceive, QString(), 0);
        task.wait();
    } else {
        ::close(pair[0]);
    }
    ::close(pair[1]);
    QDir folder(program);
    for (const QString &name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (name != QLatin1String("testupdate.txt") && !VkPackages::IsSafeName(name))
            std::abort();  // a part file left behind, or a name that is no package
        folder.remove(name);
    }
    if (!QDir(world.file(QString())).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        std::abort();  // written beside the program folder
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        Push(data + 1, size - 1);
    else
        VersionList(data + 1, size - 1);
    return 0;
}
