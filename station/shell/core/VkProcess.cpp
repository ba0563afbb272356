#include "VkProcess.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Executable path of a process: the target of /proc/<pid>/exe, else argv[0] (the kernel's
// "comm" is cut at 15 characters, so it is never used).
QByteArray exePath(pid_t pid)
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
            return QByteArray();
        path = f.read(PATH_MAX);
        const int nul = path.indexOf('\0');
        if (nul >= 0)
            path.truncate(nul);
    }
    return path;
}

QString exeName(pid_t pid)
{
    const QByteArray path = exePath(pid);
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

std::atomic<qint64> g_parentScope{0};
// Set once before any other thread runs (program start, test set-up); read-only afterwards.
QByteArray g_folderScope;  // canonical folder with a final '/', empty: any

// The parent's pid from /proc/<pid>/stat; -1 when unreadable. The name field may hold
// spaces and parentheses, so the fields are read after its last ')'.
qint64 parentOf(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.read(1024);
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    bool ok = false;
    const qint64 parent = fields.value(1).toLongLong(&ok);
    return ok ? parent : -1;
}

// The start time (field 22 of /proc/<pid>/stat); 0 when unreadable.
quint64 startTimeOf(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.read(1024);
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    return fields.value(19).toULongLong();
}

bool inScope(pid_t pid)
{
    const qint64 scope = g_parentScope.load();
    if (scope != 0 && parentOf(pid) != scope)
        return false;
    return g_folderScope.isEmpty() || exePath(pid).startsWith(g_folderScope);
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
        if (!sameUser(p) || exeName(p) != name || !inScope(p))
            continue;
        ++count;
        if (pid)
            *pid = quint32(p);
    }
    return count;
}

bool TerminateProcessByPid(quint32 pid, const QString &name)
{
    if (pid == 0 || pid > quint32(INT_MAX) || !sameUser(pid_t(pid)) || exeName(pid_t(pid)) != name ||
        !inScope(pid_t(pid)))
        return false;
    return ::kill(pid_t(pid), SIGKILL) == 0;
}

VkStartedProcess StartedProcess(qint64 pid)
{
    VkStartedProcess p;
    if (pid <= 0 || pid > INT_MAX)
        return p;
    p.startTime = startTimeOf(pid_t(pid));
    if (p.startTime != 0)
        p.pid = quint32(pid);
    return p;
}

bool TerminateStartedProcess(const VkStartedProcess &process, const QString &name)
{
    if (process.pid == 0 || process.startTime == 0 || process.pid > quint32(INT_MAX) ||
        startTimeOf(pid_t(process.pid)) != process.startTime)
        return false;
    return TerminateProcessByPid(process.pid, name);
}

void SetProcessParentScope(qint64 parent)
{
    g_parentScope.store(parent);
}

void SetProcessFolderScope(const QString &folder)
{
    if (folder.isEmpty()) {
        g_folderScope.clear();
        return;
    }
    // The kernel names executables by their resolved path. A folder that cannot be resolved
    // holds no program: nothing is in scope then, rather than everything.
    const QByteArray canonical = QFile::encodeName(QFileInfo(folder).canonicalFilePath());
    g_folderScope = canonical.isEmpty() ? QByteArray(1, '\0') : canonical + '/';
}

qint64 SystemUptimeMs()
{
    QFile f(QStringLiteral("/proc/uptime"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray first = f.readLine().split(' ').value(0);
    return qint64(first.toDouble() * 1000.0);
}

bool StartDetachedProcess(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                          qint64 *pid)
{
    // Marked in the parent: the fork happens inside Qt, with no hook between it and the exec.
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent *e = ::readdir(dir)) {
            char *end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own)
                continue;
            const int flags = ::fcntl(int(fd), F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC))
                ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
        }
        ::closedir(dir);
    }
    return QProcess::startDetached(program, arguments, workingDirectory, pid);
}
