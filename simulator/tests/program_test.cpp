// The program Mimora as the station starts it: no window, no arguments, settings from the
// station's tree; it keeps running and exports exactly the LogOne functions.
#include "NetTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Output(const std::string &command)
{
    std::string out;
    if (FILE *f = popen(command.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    return out;
}

} // namespace

TEST(Program, RunsWithoutWindowUntilEnded)
{
    char pattern[] = "/tmp/mimora-home-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    // The program keeps its record database beside itself: a copy runs in the temporary folder.
    const std::string program = std::string(pattern) + "/Mimora";
    std::filesystem::copy_file(MIMORA_PATH, program);
    // Other suites run the program at the same time: its listener and discovery ports move.
    // Both TCP ports stay held while it runs: its listener takes one, and its retries of the
    // other are refused instead of reaching whatever another test may listen on there.
    const nettest::ReservedPort local, platform;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("XDG_CONFIG_HOME", pattern, 1);
        setenv("MIMORA_LOCAL_PORT", std::to_string(local.Port()).c_str(), 1);
        setenv("MIMORA_DISCOVERY_PORT", std::to_string(nettest::FreePort(SOCK_DGRAM)).c_str(), 1);
        setenv("MIMORA_PLATFORM_PORT", std::to_string(platform.Port()).c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // A window would need a platform plugin; this one does not exist.
        setenv("QT_QPA_PLATFORM", "none-at-all", 1);
        execl(program.c_str(), "Mimora", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int status = 0;
    EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "still running: it retries the platform once a second";
    kill(pid, SIGTERM);
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    std::filesystem::remove_all(pattern);
}

TEST(Program, ExportsTheLogOneFunctions)
{
    const std::string listing = Output(std::string("nm -D --defined-only ") + MIMORA_PATH);
    std::set<std::string> names;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(at, end - at);
        const size_t space = line.rfind(' ');
        if (space != std::string::npos && line.find(" T ") != std::string::npos)
            names.insert(line.substr(space + 1));
        at = end + 1;
    }
    EXPECT_EQ((std::set<std::string>{"LogOne_SetMaxSizeKB", "LogOne_SetFileCount", "LogOne_SetPrintLevel",
                                     "LogOne_SetPrintStrategy", "LogOneTraceOutW", "LogOneTraceOutAll",
                                     "LogOneTraceOutAllW"}),
              names);
}
