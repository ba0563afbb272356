#include "VkProcess.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Executable base name of a process: the target of /proc/<pid>/exe, else argv[0]
// (the kernel's "comm" is cut at 15 characters, so it is never used).
QString exeName(pid_t pid)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", int(pid));
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    QByteArray path;
    if (n > 0) {
        path = QByteArray(buf, int(n));
        if (path.endsWith(" (deleted)"))
            path.chop(10);
    } else {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        path = f.read(PATH_MAX);
        const int nul = path.indexOf('\0');
        if (nul >= 0)
            path.truncate(nul);
    }
    const int slash = path.lastIndexOf('/');
    return QFile::decodeName(slash >= 0 ? path.mid(slash + 1) : path);
}

bool sameUser(pid_t pid)
{
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d", int(pid));
    struct stat st;
    return ::stat(dir, &st) == 0 && st.st_uid == ::getuid();
}

} // namespace

int GetProcessCount(const QString &name, quint32 *pid)
{
    DIR *d = ::opendir("/proc");
    if (!d)
        return 0;
    std::vector<pid_t> pids;
    while (dirent *e = ::readdir(d)) {
        char *end = nullptr;
        const long v = std::strtol(e->d_name, &end, 10);
        if (end && *end == '\0' && v > 0)
            pids.push_back(pid_t(v));
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    int count = 0;
    for (pid_t p : pids) {
        if (!sameUser(p) || exeName(p) != name)
            continue;
        ++count;
        if (pid)
            *pid = quint32(p);
    }
    return count;
}

bool TerminateProcessByPid(quint32 pid, const QString &name)
{
    if (pid == 0 || pid > quint32(INT_MAX) || !sameUser(pid_t(pid)) || exeName(pid_t(pid)) != name)
        return false;
    return ::kill(pid_t(pid), SIGKILL) == 0;
}

qint64 SystemUptimeMs()
{
    QFile f(QStringLiteral("/proc/uptime"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray first = f.readLine().split(' ').value(0);
    return qint64(first.toDouble() * 1000.0);
}
