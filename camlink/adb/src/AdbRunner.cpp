#include "AdbRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Settings.h"

extern char** environ;

namespace tethra {

namespace {

void keep(std::string& out, const char* data, size_t n, size_t capacity) {
    if (out.size() < capacity) out.append(data, std::min(n, capacity - out.size()));
}

// Reads what the pipe holds now. 1: more may come, 0: end of output, -1: read error.
int drain(int fd, std::string& out, size_t capacity) {
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            keep(out, buf, static_cast<size_t>(n), capacity);
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
        return -1;
    }
}

void killGroup(pid_t pid) {
    kill(-pid, SIGKILL);  // the program and whatever it started in its group
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

AdbRun execAdbCommand(const std::string& program, const std::vector<std::string>& args, size_t capacity) {
    AdbRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return run;

    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // adb may leave its server running: it must not keep a descriptor some library opened
    // without close-on-exec (a kept platform connection) for its whole life.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a hung run is killed with its children
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return run;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    // Read while waiting: a full pipe never stalls the program, and nothing of this run is
    // left behind for the next one.
    const uint64_t deadline = nowMs() + kAdbTimeoutMs;
    bool open = true;
    for (;;) {
        if (open) {
            pollfd p{fds[0], POLLIN, 0};
            poll(&p, 1, 10);
            int d = drain(fds[0], run.output, capacity);
            if (d < 0) {
                trace("ExecAdbCommand failed bInterruped\n");
                killGroup(pid);
                close(fds[0]);
                run.output.clear();
                return run;
            }
            open = d > 0;
        } else {
            poll(nullptr, 0, 10);
        }
        int status = 0;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            // what it wrote before it ended; a helper it left running may hold the pipe open
            if (open) drain(fds[0], run.output, capacity);
            close(fds[0]);
            run.ran = true;
            run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return run;
        }
        if (nowMs() >= deadline) {
            trace("WaitForSingleObject timeout err " + std::to_string(ETIMEDOUT) + "\n", true);
            killGroup(pid);
            close(fds[0]);
            run.output.clear();
            return run;
        }
    }
}

Forward classifyForward(const AdbRun& run) {
    if (!run.ran) return Forward::Failed;
    const std::string& out = run.output;
    // adb reports a failure by its exit status; older versions only by an "error:" text
    bool failed = run.exitStatus != 0 || startsWithNoCase(out, "error:") || out.find("\nerror:") != std::string::npos ||
                  out.find("adb: error:") != std::string::npos;
    if (!failed) return Forward::Ok;
    if (out.find("device offline") != std::string::npos) return Forward::Offline;
    if (out.find("device not found") != std::string::npos) return Forward::NotFound;
    size_t quote = out.find("device '");
    if (quote != std::string::npos && out.find("' not found", quote) != std::string::npos) return Forward::NotFound;
    return Forward::Failed;
}

bool serialAllowed(const std::string& serial) {
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (serial.empty() || serial.size() > 127 || !alnum(serial[0])) return false;
    for (char c : serial)
        if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    return true;
}

}  // namespace tethra
