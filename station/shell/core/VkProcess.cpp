#include "VkProcess.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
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
    // Everything the child uses is made here: between its fork and its exec posix_spawn makes
    // system calls only, so a lock that another thread held at the fork (the allocator's) is
    // never waited for there.
    QString file = program;
    if (!program.contains(QLatin1Char('/'))) {
        file = QStandardPaths::findExecutable(program);
        if (file.isEmpty())
            return false;
    }
    std::vector<QByteArray> encoded{QFile::encodeName(file)};
    for (const QString &argument : arguments)
        encoded.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &text : encoded)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const QByteArray folder = QFile::encodeName(workingDirectory);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // Nothing beyond the standard streams: a descriptor a library opened without close-on-exec
    // (a kept connection to the platform, say) would stay open in the helper for its whole life.
    int result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (result == 0 && !folder.isEmpty())
        result = posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
    // Detached: a session of its own. It starts with no signal blocked, whatever the calling
    // thread blocks, and with the default action on a broken pipe, as other programs we start.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (result == 0)
        result = posix_spawnattr_setflags(&attributes,
                                          POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (result == 0)
        result = posix_spawnattr_setsigmask(&attributes, &none);
    if (result == 0)
        result = posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t child = 0;
    if (result == 0)
        result = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        return false;
    // The helper is our child: its exit is collected here, so that it leaves no zombie while
    // the station runs. Nothing waits for it otherwise.
    try {
        std::thread([child] {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error &) {
        // Collected by whoever inherits it once the station ends.
    }
    if (pid)
        *pid = child;
    return true;
}
