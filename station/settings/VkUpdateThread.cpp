/*
 * Brings upgrade packages into the program folder and installs them on connected cameras, using
 * three threads. The listener accepts pushes from the platform and asks it at intervals for its
 * version list; for either it starts the package thread, which handles one file at a time and
 * clears out other packages of the same line. The automatic upgrade thread scans the folder, picks
 * a package by camera type and upgrades one camera after another. The flag g_idle ties them
 * together: it shows whether a package job runs, holds off the upgrade thread, and doubles as the
 * job's stop signal.
 */
#include "VkUpdateThread.h"

#include "VkDeviceItem.h"
#include "VkDevLibs.h"
#include "VkCopyFileThread.h"
#include "VkDevicePanel.h"
#include "VkProcess.h"
#include "VkSessionMgr.h"
#include "VkSharedNames.h"
#include "VkTrace.h"
#include "VkUpgradePage.h"

#include "quillet/VkMgr.h"

#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// These texts mark the package lines in file names; VersionAfter reads the version from the
// characters right behind them.
const QString kFullMarker = QStringLiteral("full_blaze-ota-");
const QString kVoMarker = QStringLiteral("vo-ota-");
const QString kUsbMarker = QStringLiteral("A7LS35_V");
const QString kStationVersion = QStringLiteral("V1.000.0002.4.R");
// Framing only: who may push is decided by the peer's address.
const char kDefaultMarkerHex[] = "564b5550475241444550555348000102";

// 16 marker bytes and four more, of which RecvPackageHeader uses the one at index 17.
constexpr int kHeaderSize = 20;
// The file name fills the first 256 bytes, the size starts at 256 and the target flag is at 260.
constexpr int kBlockSize = 292;

// Process-wide state of the one package thread.
std::atomic<bool> g_idle{true};
// The connection handed from the listener to the package thread, -1 when there is none. Whoever
// exchanges it out closes it.
std::atomic<int> g_packageSocket{-1};

QSettings UpgradeSettings()
{
    // Its own file: the main settings file is rewritten whole on every save.
    return QSettings(QLatin1String(VkShared::kSettingsOrg), QStringLiteral("VaskorUpgrade"));
}

void Nap(int ms)
{
    QThread::msleep(ulong(ms));
}

// The exchange gives the descriptor to one caller only, so a second call finds -1 and cannot close
// a number the system has handed out again.
void CloseSocket(std::atomic<int> &fd)
{
    const int s = fd.exchange(-1);
    if (s >= 0)
        ::close(s);
}

// Hidden files are not listed, which keeps the ".name.part" file of a running transfer out of the
// scans.
QStringList PackageFiles(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
}

// Copies the text. As a temporary in a call, the copy lives until that call returns, which covers
// the c_str() pointers passed below.
std::u16string U16(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

} // namespace

// ---------------------------------------------------------------- package names

namespace VkPackages {

// Goes by the last extension, in upper or lower case: "a.ZIP" counts, "a.zip.part" does not.
bool IsCandidate(const QString &name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    return suffix == QLatin1String("rar") || suffix == QLatin1String("zip") || suffix == QLatin1String("bin");
}

// A name with "RQV140(V2.0)" also contains "RQV140", so the first test must exclude it for it to
// reach family 5. 0 means that no family was recognised.
int UsbFamily(const QString &name)
{
    if (name.contains(QLatin1String("DSJ-W4")) ||
        (name.contains(QLatin1String("RQV140")) && !name.contains(QLatin1String("RQV140(V2.0)"))))
        return 4;
    if (name.contains(QLatin1String("DSJ-W5")) || name.contains(QLatin1String("RQV140(V2.0)")))
        return 5;
    if (name.contains(QLatin1String("DSJ-W3")))
        return 3;
    return 0;
}

// Both ota markers contain "-ota-", so full and vo packages share one line here and SameLine tells
// them apart.
Line LineOf(const QString &name)
{
    if (name.contains(QLatin1String("-ota-"), Qt::CaseInsensitive))
        return kRqvLine;
    if (name.contains(kUsbMarker))
        return kUsbLine;
    return kNoLine;
}

// Full packages are matched with full ones and vo with vo, so a new package of one kind leaves the
// other kind in the folder.
bool SameLine(const QString &candidate, const QString &newName, Line line)
{
    if (line == kRqvLine)
        return (candidate.contains(kFullMarker, Qt::CaseInsensitive) && newName.contains(kFullMarker)) ||
               (candidate.contains(kVoMarker, Qt::CaseInsensitive) && newName.contains(kVoMarker));
    if (line == kUsbLine) {
        if (!candidate.contains(kUsbMarker))
            return false;
        // Two unrecognised names both give 0, which must not count as a match, or unrelated files
        // would be removed.
        const int family = UsbFamily(candidate);
        return family != 0 && family == UsbFamily(newName);
    }
    return false;
}

// Takes at most 12 characters: "vo-ota-1.002.0003.4.bin" with the vo marker gives "1.002.0003.4".
// The search minds case, and a name without the marker gives an empty text.
QString VersionAfter(const QString &name, const QString &marker)
{
    const int at = name.indexOf(marker);
    return at < 0 ? QString() : name.mid(at + marker.size(), 12);
}

// Callers append the name to the program folder, so it has to be a bare file name: "../a.zip"
// fails on the slash and "lib.so" on its extension.
bool IsSafeName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return IsCandidate(name);
}

// Gives "1.000.0002.4." with its final dot. CheckPlatformPackages compares it as text, so a listed
// "1.000.0002.4" sorts before it and does not count as newer.
QString OwnVersionForCompare()
{
    QString v = kStationVersion;
    v.remove(QLatin1Char('V'));
    v.chop(1);
    return v;
}

// Turns each child element of the root into one entry. Text that is not well-formed gives an empty
// list, a missing attribute an empty string, and a size that is no number gives 0.
QList<Listed> ReadVersionList(const QByteArray &xml)
{
    QList<Listed> out;
    QDomDocument doc;
    if (!doc.setContent(xml))
        return out;
    for (QDomElement e = doc.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        out.append({e.attribute(QStringLiteral("VerName")), e.attribute(QStringLiteral("Version")),
                    e.attribute(QStringLiteral("filename")), e.attribute(QStringLiteral("filesize")).toUInt()});
    return out;
}

} // namespace VkPackages

// ---------------------------------------------------------------- settings and trace

QByteArray VkUpgradeConfig::Marker()
{
    const QByteArray hex = UpgradeSettings().value(QStringLiteral("UpgradePushMarker"),
                                                   QLatin1String(kDefaultMarkerHex)).toString().toLatin1();
    QByteArray marker = QByteArray::fromHex(hex);
    // RecvPackageHeader compares 16 bytes of the result, so a marker of another length is replaced
    // by the default.
    if (marker.size() != 16)
        marker = QByteArray::fromHex(kDefaultMarkerHex);
    return marker;
}

// A value that is no number or lies outside 1 to 65535, such as 70000, falls back to 6235.
quint16 VkUpgradeConfig::PushPort()
{
    bool ok = false;
    const uint port = UpgradeSettings().value(QStringLiteral("UpgradePushPort"), 6235).toUInt(&ok);
    return ok && port >= 1 && port <= 65535 ? quint16(port) : quint16(6235);
}

QString VkUpgradeConfig::TraceFile()
{
    return UpgradeSettings()
        .value(QStringLiteral("UpdateTraceFile"), VkProgramDir() + QStringLiteral("/testupdate.txt"))
        .toString();
}

// A file that cannot be opened loses the line silently. Callers bring their own line end.
void VkUpgradeConfig::Trace(const QByteArray &line)
{
    QFile f(TraceFile());
    if (f.open(QIODevice::Append))
        f.write(line);
}

// ---------------------------------------------------------------- socket helpers

int SetSockLinkOpt(int fd)
{
    // The result is 0, or 10030 when no-delay or linger cannot be set; the keep-alive options are
    // tried without a check.
    int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        std::printf("SetSockLinkOpt:set socket nodelay error!\n");
        return 10030;
    }
    // Linger with zero seconds makes close reset the connection and drop unsent data.
    const linger lg{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        std::printf("SetSockLinkOpt:set socket linger error!\n");
        return 10030;
    }
    // An idle connection is probed after 5 seconds and then every 5 seconds, so a vanished peer
    // turns into a recv error.
    int seconds = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    return 0;
}

// Returns the type byte of a push header, or -1 for a wrong marker, an error, or a header not
// complete within waitMs.
int RecvPackageHeader(int fd, int waitMs)
{
    const QByteArray marker = VkUpgradeConfig::Marker();
    unsigned char header[kHeaderSize];
    int got = 0;
    // The deadline spans the whole header, so a peer sending one byte at a time cannot stretch the
    // wait.
    const qint64 deadline = SystemUptimeMs() + waitMs;
    while (got < kHeaderSize) {
        const qint64 left = deadline - SystemUptimeMs();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            return -1;  // a silent peer holds neither the listener nor its stop
        const ssize_t n = ::recv(fd, header + got, size_t(kHeaderSize - got), 0);
        if (n <= 0)
            return -1;
        got += int(n);
        // Whatever has arrived is compared at once: after 3 bytes, those 3. A wrong marker ends
        // the wait without the rest.
        if (std::memcmp(header, marker.constData(), size_t(std::min(got, 16))) != 0)
            return -1;
    }
    if (std::memcmp(header, marker.constData(), 16) != 0)
        return -1;
    return header[17];
}

// Loops because recv may return less than asked for. Gives length on success, otherwise 0 for a
// closed peer or -1 for an error, even if some bytes had come in.
int RecvAll(int fd, char *buffer, int length)
{
    int got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, buffer + got, size_t(length - got), 0);
        if (n <= 0)
            return int(n);
        got += int(n);
    }
    return got;
}

// ---------------------------------------------------------------- package thread

VkUpdateThread::VkUpdateThread(VkSessionMgr *session) : m_session(session) {}

// A QThread must not be destroyed while it runs, so the job is stopped and waited for.
VkUpdateThread::~VkUpdateThread()
{
    StopTask();
}

void VkUpdateThread::StartTask(int mode, const QString &name, quint32 size)
{
    // Keeps the job fields from changing under a job that is still running.
    wait();
    m_mode = mode;
    m_name = name;
    m_size = size;
    // Cleared before the start, so IsBusy is true from here on and the receive loop does not take
    // an earlier stop for its own.
    g_idle = false;
    start(QThread::InheritPriority);
}

// Raises the flag that the receive and removal loops test, then waits for run to end. IsBusy
// therefore turns false before the thread has finished.
void VkUpdateThread::StopTask()
{
    g_idle = true;
    wait();
}

bool VkUpdateThread::IsBusy()
{
    return !g_idle;
}

// Takes over fd and closes a connection left from before. Equal numbers are left alone, since
// closing the old one would close the new one.
void VkUpdateThread::SetPackageSocket(int fd)
{
    const int old = g_packageSocket.exchange(fd);
    if (old >= 0 && old != fd)
        ::close(old);
}

void VkUpdateThread::run()
{
    if (m_mode == kReceive)
        ReceivePackage();
    else
        DownloadPackage();
    // Early returns of either job come back to this point, so the flag is restored on those paths
    // too.
    g_idle = true;
}

// Reads the fixed block, then the content into a part file, which gets its real name only when
// complete.
void VkUpdateThread::ReceivePackage()
{
    const int fd = g_packageSocket.load();
    if (fd < 0)
        return;
    char block[kBlockSize];
    if (RecvAll(fd, block, kBlockSize) < kBlockSize) {
        CloseSocket(g_packageSocket);
        return;
    }
    // Big-endian, so the bytes 00 10 00 00 mean 1048576. From 80 00 00 00 up the signed value is
    // negative and counts as no content.
    const qint32 size = qint32(qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(block) + 256));
    const bool forStation = block[260] == 0;
    // A name that fills all 256 bytes has no final zero, so the length is bounded.
    QString name = QString::fromUtf8(block, int(strnlen(block, 256)));
    // Keeps what follows the last separator of either kind: "up/a.zip" gives "a.zip". Without one,
    // both searches give -1 and the whole name stays.
    name = name.mid(std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);

    const QString folder = VkProgramDir();
    // Only a plain package name, and only what fits: a push must not replace a program
    // file or a library of the program folder, nor fill its volume.
    struct statvfs vfs {};
    // Free space is the blocks available to ordinary users times their size, multiplied in 64
    // bits.
    const bool fits = size <= 0 || (::statvfs(QFile::encodeName(folder).constData(), &vfs) == 0 &&
                                    quint64(size) < quint64(vfs.f_bavail) * vfs.f_frsize);
    const QString path = folder + QLatin1Char('/') + name;
    // In the same folder as the target, so the rename stays on one file system and swaps the file
    // in one step.
    const QString part = folder + QStringLiteral("/.") + name + QStringLiteral(".part");
    QFile file(part);
    // The file is opened last, so a push refused for its name or size creates none.
    if (!VkPackages::IsSafeName(name) || !fits || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        CloseSocket(g_packageSocket);
        VkUpgradeConfig::Trace(QByteArray("fopen ") + QByteArray::number(VkPackages::IsSafeName(name) ? (fits ? errno : ENOSPC) : EINVAL) + '\n');
        return;
    }

    qint64 remaining = size > 0 ? size : 0;
    char buf[4096];
    // StopTask ends the loop through g_idle; during silence the poll timeout brings it back to
    // this test every 5 seconds.
    while (remaining > 0 && !g_idle) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 5000);
        if (r == 0) {
            Nap(1);
            continue;
        }
        if (r < 0) {
            VkUpgradeConfig::Trace("select " + QByteArray::number(errno) + '\n');
            break;
        }
        const ssize_t n = ::recv(fd, buf, size_t(std::min<qint64>(remaining, sizeof buf)), 0);
        // 0 means that the peer closed early; it is traced as 0 because errno says nothing then.
        if (n <= 0) {
            VkUpgradeConfig::Trace("recv " + QByteArray::number(n < 0 ? errno : 0) + '\n');
            break;
        }
        if (file.write(buf, n) != n) {
            VkUpgradeConfig::Trace("fwrite " + QByteArray::number(errno) + '\n');
            break;
        }
        file.flush();
        remaining -= n;
        Nap(1);
    }
    file.close();
    CloseSocket(g_packageSocket);
    // After a stop, an error or an early close something remains, and the part file is dropped.
    // The rename replaces a file of the same name.
    if (remaining > 0 || ::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(part);
        return;
    }

    // Other packages go only once the new one is in place, so a failed push leaves them alone.
    const VkPackages::Line line = VkPackages::LineOf(name);
    if (line != VkPackages::kNoLine)
        RemoveOlderPackages(name, line);
    if (forStation)
        emit UpgradeFileCollected(path);
}

void VkUpdateThread::DownloadPackage()
{
    // CheckPlatformPackages passes on the name of a station package unchecked, so this is where it
    // is tested.
    if (!VkPackages::IsSafeName(m_name))
        return;
    const QString folder = VkProgramDir();
    const std::u16string base = U16(QStringLiteral("http://") + (m_session ? m_session->GetSvrIp() : QString()));
    if (VkMgrDownloadFile(base.c_str(), u" ", U16(m_name).c_str(), U16(folder).c_str(), m_size) != 0)
        return;
    // Only a package of the announced size under its own name counts as downloaded.
    const QString path = folder + QLatin1Char('/') + m_name;
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != qint64(m_size))
        return;
    // A station package is announced by signal, while a camera package takes the place of the
    // others in its line.
    if (m_mode == kStation)
        emit UpgradeFileCollected(path);
    else if (m_mode == kRqv)
        RemoveOlderPackages(m_name, VkPackages::kRqvLine);
    else if (m_mode == kUsb)
        RemoveOlderPackages(m_name, VkPackages::kUsbLine);
}

// Deletes the other files of the line whatever their version; the versions are not compared.
void VkUpdateThread::RemoveOlderPackages(const QString &newName, VkPackages::Line line)
{
    const QString folder = VkProgramDir();
    for (const QString &file : PackageFiles(folder)) {
        if (!VkPackages::IsCandidate(file) || !VkPackages::SameLine(file, newName, line) || file == newName)
            continue;
        const QString path = folder + QLatin1Char('/') + file;
        // Up to 300 tries a second apart, about five minutes per file, ending early when the file
        // is gone or StopTask was called.
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (QFile::remove(path) || !QFile::exists(path) || g_idle)
                break;
            Nap(1000);
        }
    }
}

// ---------------------------------------------------------------- listener

VkUpdateServiceThread::VkUpdateServiceThread(VkDevicePanel *panel, VkSessionMgr *session)
    : m_update(session), m_panel(panel), m_session(session), m_port(VkUpgradeConfig::PushPort()),
      m_tick(SystemUptimeMs)
{
    // Passes the package thread's signal on as this object's own, so receivers need to know only
    // the service.
    connect(&m_update, &VkUpdateThread::UpgradeFileCollected, this, &VkUpdateServiceThread::UpgradeFileCollected);
}

VkUpdateServiceThread::~VkUpdateServiceThread()
{
    StopService();
}

void VkUpdateServiceThread::StartService()
{
    if (isRunning())
        return;
    // Cleared before the start, or run would see the earlier stop and end.
    m_stop = false;
    start(QThread::InheritPriority);
}

void VkUpdateServiceThread::StopService()
{
    // The order is flag, wake-up, wait, close. Closing earlier could let the system reuse the
    // number while the thread still polls it.
    m_stop = true;
    // Wakes a poll on the listening socket; the socket is closed once the thread is gone.
    const int fd = m_listenFd.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    wait();
    CloseSocket(m_listenFd);
    // Comes last, because the listener could start another job as long as it ran.
    m_update.StopTask();
}

// Compares the connection's IPv4 address with those the platform's host resolves to. An empty
// setting or a failed lookup refuses the peer.
bool VkUpdateServiceThread::PeerAllowed(int fd) const
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return false;
    const QString host = QUrl(QStringLiteral("http://") + (m_session ? m_session->GetSvrIp() : QString())).host();
    if (host.isEmpty())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &list) != 0)
        return false;
    bool allowed = false;
    // A name may resolve to several addresses, and one match is enough.
    for (addrinfo *a = list; a && !allowed; a = a->ai_next)
        allowed = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr == peer.sin_addr.s_addr;
    ::freeaddrinfo(list);
    return allowed;
}

void VkUpdateServiceThread::run()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(m_port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 10) != 0) {
        ::close(fd);
        return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    m_boundPort = ntohs(addr.sin_port);
    m_listenFd = fd;
    // StopService may have read m_listenFd before it was set and so had nothing to wake. It still
    // waits for this thread and closes the socket afterwards.
    if (m_stop) {  // stopped before the socket was known
        return;
    }

    // When set, m_collecting takes the place of the panel's own answer.
    auto collecting = [this] { return m_collecting ? m_collecting() : VkDevicePanel::HasCollectingDev(); };
    // Counting from now puts the first platform check more than one period after the start.
    qint64 lastCheck = m_tick();
    while (!m_stop) {
        ++m_passes;
        if (m_session && !m_session->GetSvrIp().isEmpty() && !collecting() && !m_update.isRunning() &&
            m_tick() - lastCheck > kCheckPeriodMs) {
            lastCheck = m_tick();
            CheckPlatformPackages();
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, m_waitMs);
        // StopService's shutdown ends the poll as well, so the flag is read before the result.
        if (m_stop)
            break;
        if (r == 0) {
            Nap(10);
            continue;
        }
        if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            Nap(1000);
            continue;
        }
        // Close-on-exec keeps the connection out of programs started by this process.
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            Nap(10);
            continue;
        }
        SetSockLinkOpt(conn);
        // Packages are downloaded code: only the platform may push them.
        if (!PeerAllowed(conn)) {
            ::close(conn);
            Nap(10);
            continue;
        }
        // The wait is bounded because this one thread serves the connections in turn.
        const int type = RecvPackageHeader(conn, m_headerWaitMs);
        if (type != 2 || m_update.isRunning() || VkUpdateThread::IsBusy() || collecting()) {
            ::close(conn);
        } else {
            // The socket must be in place before StartTask, because ReceivePackage fetches it as
            // its first step. The package thread closes it.
            VkUpdateThread::SetPackageSocket(conn);
            m_update.StartTask(VkUpdateThread::kReceive, QString(), 0);
        }
        Nap(10);
    }
}

// Fetches the platform's list and starts a download for entries newer than what the folder holds.
void VkUpdateServiceThread::CheckPlatformPackages()
{
    const std::u16string base = U16(QStringLiteral("http://") + m_session->GetSvrIp());
    QByteArray buffer(4096, '\0');
    // One byte short of the buffer: the list is read up to its terminating zero.
    if (VkMgrGetVersionInfo(base.c_str(), u" ", reinterpret_cast<unsigned char *>(buffer.data()), 4095) != 0)
        return;
    const QList<VkPackages::Listed> listed =
        VkPackages::ReadVersionList(QByteArray(buffer.constData(), int(strnlen(buffer.constData(), 4096))));
    const QString own = VkPackages::OwnVersionForCompare();
    const QString folder = VkProgramDir();
    for (auto it = listed.begin(); it != listed.end() && !m_stop; ++it) {
        const QString &verName = it->verName;
        const QString &version = it->version;
        const QString &fileName = it->fileName;
        const quint32 fileSize = it->fileSize;
        if (verName == QLatin1String("VkUpgrade")) {
            // A newer station package ends the round; the remaining entries wait for a later
            // check.
            if (own < version) {
                m_update.StartTask(VkUpdateThread::kStation, fileName, fileSize);
                return;
            }
            continue;
        }
        // These stay empty when nothing of the kind is held. An empty text sorts before any
        // version, so the package is then fetched.
        QString rqvVersion, usbVersion;
        bool rqvFound = false, usbFound = false;
        for (const QString &local : PackageFiles(folder)) {
            if (!VkPackages::IsCandidate(local))
                continue;
            if (local.contains(kFullMarker, Qt::CaseInsensitive) && fileName.contains(kFullMarker)) {
                rqvVersion = VkPackages::VersionAfter(local, kFullMarker);
                rqvFound = true;
            } else if (local.contains(kVoMarker, Qt::CaseInsensitive) && fileName.contains(kVoMarker)) {
                rqvVersion = VkPackages::VersionAfter(local, kVoMarker);
                rqvFound = true;
            } else if (local.contains(kUsbMarker)) {
                const int family = VkPackages::UsbFamily(local);
                if ((family == 4 || family == 5) && family == VkPackages::UsbFamily(fileName)) {
                    usbVersion = VkPackages::VersionAfter(local, kUsbMarker);
                    usbFound = true;
                }
            }
            if (rqvFound && usbFound)
                break;
        }
        // A name from the list reaches the request and the program folder.
        const bool usable = VkPackages::IsSafeName(fileName);
        // Text order is right while the parts have equal width: "1.002" is below "1.010", but
        // "1.9" is above "1.10". StartTask waits for the previous job, so the downloads run one by
        // one.
        if (verName == QLatin1String("RqvUpgrade") && usable && rqvVersion < version)
            m_update.StartTask(VkUpdateThread::kRqv, fileName, fileSize);
        else if ((verName == QLatin1String("DsjUpgrade") || verName == QLatin1String("Rqv140Upgrade")) && usable &&
                 usbVersion < version)
            m_update.StartTask(VkUpdateThread::kUsb, fileName, fileSize);
        Nap(10);
    }
}

// ---------------------------------------------------------------- automatic device upgrade

void VkHeldPackages::Scan(const QString &folder)
{
    *this = VkHeldPackages();
    // Of two packages of one kind the last one seen is kept, and the listing has no fixed order.
    // RemoveOlderPackages is what reduces a line to its newest arrival.
    for (const QString &name : PackageFiles(folder)) {
        if (!VkPackages::IsCandidate(name))
            continue;
        if (name.contains(kFullMarker, Qt::CaseInsensitive)) {
            full = name;
            fullVer = VkPackages::VersionAfter(name, kFullMarker);
        } else if (name.contains(kVoMarker, Qt::CaseInsensitive)) {
            vo = name;
            voVer = VkPackages::VersionAfter(name, kVoMarker);
        } else if (name.contains(kUsbMarker)) {
            const QString ver = VkPackages::VersionAfter(name, kUsbMarker);
            switch (VkPackages::UsbFamily(name)) {
            case 4: w4 = name; w4Ver = ver; break;
            case 5: w5 = name; w5Ver = ver; break;
            case 3: w3 = name; w3Ver = ver; break;
            default: break;
            }
        }
        if (!full.isEmpty() && !vo.isEmpty() && !w4.isEmpty() && !w5.isEmpty())
            break;
    }
}

namespace VkAutoRules {

// Compares the first three parts as numbers: "1.10.0" is newer than "1.9.5", which text order
// would get wrong. Equal versions, or fewer than three parts as in an empty version, give false.
bool NetNewer(const QString &packageVersion, const QString &cameraVersion)
{
    const QStringList p = packageVersion.split(QLatin1Char('.'));
    const QStringList c = cameraVersion.split(QLatin1Char('.'));
    if (p.size() < 3 || c.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        const int a = p.at(i).toInt(), b = c.at(i).toInt();  // not a number: 0
        if (a != b)
            return a > b;
    }
    return false;
}

// Maps two phases onto one scale. With a known total, 30 of 60 gives 50 / 2 = 25; with a total of
// -1, sent is a percentage, and 40 gives 40 / 2 + 50 = 70. The end codes -1 and -2 pass unchanged,
// and INT_MIN tells the caller to show nothing.
int NetPosition(int total, int sent)
{
    if (sent == -1 || sent == -2)
        return sent;
    if (total == -1)
        return sent >= 0 && sent <= 100 ? sent / 2 + 50 : INT_MIN;
    if (total <= 0)
        return INT_MIN;
    return int(double(sent) * 100.0 / double(total)) / 2;
}

} // namespace VkAutoRules

VkDevAutoUpgradeThread::VkDevAutoUpgradeThread(VkDevicePanel *panel, VkUpgradePage *page)
    : m_panel(panel), m_page(page), m_tick(SystemUptimeMs)
{
    // The direct connection runs the slot in the emitting thread, so the waiting worker is
    // released at once.
    if (m_panel)
        connect(m_panel, &VkDevicePanel::DevRemoved, this, &VkDevAutoUpgradeThread::DealDevRemoved,
                Qt::DirectConnection);
}

VkDevAutoUpgradeThread::~VkDevAutoUpgradeThread()
{
    if (isRunning())
        StopAutoUpgrade();
}

void VkDevAutoUpgradeThread::StartAutoUpgrade()
{
    m_stop = false;
    start(QThread::InheritPriority);
}

// The worker may be blocked in m_done.acquire, where it cannot see the flag. The release wakes it
// and has to follow the flag.
void VkDevAutoUpgradeThread::StopAutoUpgrade()
{
    m_stop = true;
    m_done.release(1);
    wait();
}

// Ends the wait when the camera being upgraded is removed; the removal of another one must not end
// it.
void VkDevAutoUpgradeThread::DealDevRemoved(QString strDevID)
{
    if (!strDevID.isEmpty() && strDevID == CurrentSerial())
        m_done.release(1);
}

QString VkDevAutoUpgradeThread::CurrentSerial() const
{
    QMutexLocker l(&m_lock);
    return m_cam.serial;
}

void VkDevAutoUpgradeThread::Nap(int ms)
{
    QThread::msleep(ulong(ms));
}

void VkDevAutoUpgradeThread::Report(int pos, bool always)
{
    const qint64 now = m_tick();
    // Progress within a second of the last report is dropped; callers set always for an outcome.
    if (!always && now - m_lastReport.load() <= 1000)
        return;
    m_lastReport = now;
    VkAutoUpgradeCamera cam;
    QString version;
    {
        QMutexLocker l(&m_lock);
        cam = m_cam;
        version = cam.devFrom == VkDeviceItem::kFromNet ? m_rqvVersion : m_usbVersion;
    }
    // Emitted after the lock is released, so a directly connected slot can cause a read of m_cam
    // without a deadlock.
    emit UpgradePageShowInfo(cam.serial, cam.version, cam.devFrom, pos, version);
}

void VkDevAutoUpgradeThread::run()
{
    while (!m_stop) {
        // While a package job runs, files are being added or removed, so a scan could pick one
        // that is about to vanish.
        if (VkUpdateThread::IsBusy()) {
            Nap(10);
            continue;
        }
        VkHeldPackages held;
        held.Scan(VkProgramDir());
        if (held.AnyWakes() && m_page && m_page->IsAutoChecked()) {
            const QMap<int, VkDeviceItem *> tiles = GetDevMap();
            for (auto it = tiles.begin(); it != tiles.end() && !m_stop; ++it) {
                VkDeviceItem *tile = it.value();
                if (!tile || tile->IsFree() || VkUpdateThread::IsBusy())
                    continue;
                // The mode is asked again for each tile, so a change takes effect within the pass.
                if (tile->IsUpgrading() || !m_page->IsAutoMode()) {
                    Nap(10);
                    continue;
                }
                VkAutoUpgradeCamera cam;
                cam.serial = tile->GetDevSerial();
                cam.productType = tile->GetProductType();
                cam.devFrom = tile->GetDevFrom();
                cam.version = tile->GetDevVersion();
                // Package versions carry no letters in front, so "V1.002.0003.4" has to become
                // "1.002.0003.4" before the two are compared.
                for (const char *letters : {"V", "v", "R", "r", "T", "t"})
                    cam.version.remove(QLatin1String(letters));
                cam.devNo = tile->GetDevId();
                cam.disk = tile->GetDisk();
                {
                    // Published under the lock before an upgrade starts, since Report and
                    // DealDevRemoved may read it from other threads.
                    QMutexLocker l(&m_lock);
                    m_cam = cam;
                }
                if (cam.version.isEmpty() || cam.devNo < 0) {
                    Nap(10);
                    continue;
                }
                cam.loginId = tile->GetLoginId();
                {
                    QMutexLocker l(&m_lock);
                    m_cam.loginId = cam.loginId;
                }
                if (tile->IsCollecting()) {
                    Nap(10);
                    continue;
                }
                if (cam.devFrom == VkDeviceItem::kFromNet)
                    NetPath(tile, held);
                else if (cam.devFrom == VkDeviceItem::kFromUsb || cam.devFrom == VkDeviceItem::kFromDisk)
                    UsbPath(tile, held);
            }
            // With the serial cleared, a later removal matches nothing and leaves m_done alone.
            QMutexLocker l(&m_lock);
            m_cam.serial.clear();
        }
        // The pause is cut into 10 ms steps so that a stop is noticed soon.
        for (int i = 0; i < m_pauseMs / 10 && !m_stop; ++i)
            Nap(10);
    }
}

void VkDevAutoUpgradeThread::NetPath(VkDeviceItem *tile, const VkHeldPackages &held)
{
    QString file, version, cameraVersion;
    int login = 0;
    {
        QMutexLocker l(&m_lock);
        // An RQV520 takes the full package, every other type the vo one. If none is held, the
        // version is empty and NetNewer answers no.
        const bool full = m_cam.productType == QLatin1String("RQV520");
        file = full ? held.full : held.vo;
        version = full ? held.fullVer : held.voVer;
        m_rqvVersion = version;
        cameraVersion = m_cam.version;
        login = m_cam.loginId;
    }
    if (!VkAutoRules::NetNewer(version, cameraVersion)) {
        Nap(10);
        return;
    }
    const QByteArray path = QFile::encodeName(VkProgramDir() + QLatin1Char('/') + file).left(4095);
    // Drains releases left from an earlier camera, or the acquire below would return before this
    // upgrade has ended.
    while (m_done.tryAcquire(1)) {
    }
    const int32_t handle = CLIENT_StartUpgrade(login, path.constData(), AutoUpgradePosCallBack, uintptr_t(this));
    if (handle == 0)
        return;
    if (CLIENT_SendUpgrade(handle)) {
        emit tile->OnUpgradeNotice(true);
        // Blocks until the callback reports an end, the camera is removed or StopAutoUpgrade is
        // called.
        m_done.acquire(1);
    }
    // run skips tiles whose flag is set, so this camera is not tried again while it stays set.
    tile->SetUpgrading(true);
    emit tile->OnUpgradeNotice(false);
    CLIENT_StopUpgrade(handle);
}

// Picks the package by product type. A DSJ-W3 gets the file copied onto its disk; the other two
// types go through the DSJ library.
void VkDevAutoUpgradeThread::UsbPath(VkDeviceItem *tile, const VkHeldPackages &held)
{
    VkAutoUpgradeCamera cam;
    {
        QMutexLocker l(&m_lock);
        cam = m_cam;
    }
    QString file, version;
    if (cam.productType == QLatin1String("DSJ-W4")) {
        file = held.w4;
        version = held.w4Ver;
    } else if (cam.productType == QLatin1String("DSJ-W5")) {
        file = held.w5;
        version = held.w5Ver;
    } else if (cam.productType == QLatin1String("DSJ-W3")) {
        file = held.w3;
        version = held.w3Ver;
    } else {
        return;
    }
    // A text comparison. With no package held the version is empty, nothing sorts below that, and
    // the camera is left alone.
    if (!(cam.version < version))
        return;
    {
        QMutexLocker l(&m_lock);
        // The letter is for display only; the comparison above needs the bare version.
        m_usbVersion = QStringLiteral("V") + version;
    }
    const QString path = VkProgramDir() + QLatin1Char('/') + file;
    if (cam.productType == QLatin1String("DSJ-W3")) {
        const QString target = VkDriveRoot(cam.disk) + QStringLiteral("firmware.bin");
        // A firmware.bin already on the disk is left as it is; QFile::copy would not overwrite it
        // either.
        if (cam.disk.isEmpty() || QFile::exists(target))
            return;
        emit tile->OnUpgradeNotice(true);
        if (m_page)
            emit m_page->IfCheckboxEnabled(false);
        const bool copied = QFile::copy(path, target);
        // Copying has no callback, so the outcome is reported from here.
        Report(copied ? 100 : -1, true);
        emit tile->OnUpgradeNotice(false);
        if (m_page)
            emit m_page->IfCheckboxEnabled(true);
        return;
    }
    while (m_done.tryAcquire(1)) {
    }
    // 0 means that the upgrade has started. The object passes itself as the user value and gets it
    // back in UsbUpgradePosCallBack.
    if (DSJ_StartUpgrade(cam.devNo, U16(path).c_str(), UsbUpgradePosCallBack, uintptr_t(this)) != 0)
        return;
    emit tile->OnUpgradeNotice(true);
    if (m_page)
        emit m_page->IfCheckboxEnabled(false);
    // The checkbox stays disabled during this wait, which the callback, a removal or a stop ends.
    m_done.acquire(1);
    if (m_page)
        emit m_page->IfCheckboxEnabled(true);
    emit tile->OnUpgradeNotice(false);
    DSJ_Reboot(cam.devNo);
}

void VkDevAutoUpgradeThread::UsbUpgradePosCallBack(int, int percent, uintptr_t user)
{
    auto *self = reinterpret_cast<VkDevAutoUpgradeThread *>(user);
    if (!self)
        return;
    // Both failure and completion end the upgrade and release the worker.
    const bool end = percent == -1 || percent == 100;
    if (end)
        self->m_done.release(1);
    // The outcome is always shown; only progress is throttled.
    self->Report(percent, end);
}

void VkDevAutoUpgradeThread::AutoUpgradePosCallBack(int32_t, int32_t, int32_t total, int32_t sent, uintptr_t user)
{
    auto *self = reinterpret_cast<VkDevAutoUpgradeThread *>(user);
    if (!self)
        return;
    const int pos = VkAutoRules::NetPosition(total, sent);
    // Only these two codes release the worker; a position of 100 is still shown as progress.
    if (sent == -1 || sent == -2) {
        self->m_done.release(1);
        self->Report(pos, true);
        return;
    }
    // The numbers give no usable position, for example with a total of 0.
    if (pos == INT_MIN)
        return;
    if (total == -1)
        qDebug().noquote() << QStringLiteral("-----nSendSize %1 nTotalSize %2 pos：%3").arg(sent).arg(total).arg(pos);
    self->Report(pos, false);
}
