// The USB scan over a fake sysfs tree, the forward outcome, and the adb runner.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AdbRunner.h"
#include "Scaled.h"
#include "Settings.h"
#include "UsbScan.h"
#include "fakeadb.h"
#include "tethra/Tethra.h"

namespace tethratest {
namespace {

using namespace tethra;
namespace fs = std::filesystem;

// A loopback port that was free a moment ago (0 when none could be had).
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

class Units : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tempFolder();
        ASSERT_FALSE(dir.empty());
        Tethra_SetLogFolder((dir + "/log").c_str());
        Tethra_SetClock(scaledNow, scaledSleep);
    }
    void TearDown() override {
        Tethra_SetClock(nullptr, nullptr);
        Tethra_SetLogFolder(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string script(const std::string& name, const std::string& body) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0755);
        return p;
    }
    std::string dir;
};

TEST_F(Units, ScanKeepsOnlyCameraDevicesWithSafeSerials) {
    fakeadb::FakeSysfs sys(dir);
    sys.addDevice("usb1", "1d6b", "0002", "0000:00:14.0");
    sys.addDevice("1-1", "18d1", "d002", "RQV520A0001");     // lower-case hex in sysfs
    sys.addInterface("1-1:1.0", "ff", "42", "01", 0);          // its interface entry
    sys.addDevice("1-2", "18D1", "201C", "RQV520B0002");
    sys.addDevice("1-3", "18D1", "4EE7", "PHONE0003");         // another product of the vendor
    sys.addDevice("1-4", "0BB4", "D002", "OTHER0004");         // another vendor
    sys.addDevice("1-5", "18D1", "D002", "");                  // no serial
    sys.addDevice("1-6", "18D1", "D002", "bad;rm -rf ~");      // not fit for a command line
    sys.addDevice("1-7", "18D1", "D002", "-sOPTION");
    sys.addDevice("1-8", "18D1", "D002", "a\\b");
    sys.addDevice("1-9", "18D1", "D002", "usb-3.1_x:9");
    std::vector<std::string> expected = {"RQV520A0001", "RQV520B0002", "usb-3.1_x:9"};
    EXPECT_EQ(expected, scanCameras(sys.root()));

    // the interface entry has a product text with a suffix: parsed, but not the camera
    auto ids = listInstanceIds(sys.root());
    auto it = std::find_if(ids.begin(), ids.end(), [](const std::string& s) { return s.find("&MI_00") != std::string::npos; });
    ASSERT_NE(ids.end(), it);
    UsbId u;
    ASSERT_TRUE(parseInstanceId(*it, u));
    EXPECT_EQ("18D1", u.vendor);
    EXPECT_EQ("D002&MI_00", u.product);
    EXPECT_FALSE(parseInstanceId("garbage", u));
}

TEST_F(Units, ForwardOutcomes) {
    struct Case {
        bool ran;
        int status;
        const char* output;
        Forward expected;
    } cases[] = {
        {true, 0, "", Forward::Ok},
        {true, 0, "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n", Forward::Ok},
        {true, 1, "error: device offline\n", Forward::Offline},
        {true, 0, "Error: device offline\n", Forward::Offline},  // the text alone, any case
        {true, 1, "* daemon started successfully\nadb: error: device offline\n", Forward::Offline},
        {true, 1, "error: device not found\n", Forward::NotFound},
        {true, 1, "adb: error: device 'X1' not found\n", Forward::NotFound},
        {true, 1, "error: cannot bind listener: Address already in use\n", Forward::Failed},
        {true, 1, "", Forward::Failed},  // a failure reported by the exit status only
        {false, -1, "", Forward::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        AdbRun run;
        run.ran = c.ran;
        run.exitStatus = c.status;
        run.output = c.output;
        EXPECT_EQ(c.expected, classifyForward(run));
    }
}

TEST_F(Units, RunnerPassesArgumentsWithoutAShell) {
    std::string p = script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    AdbRun run = execAdbCommand(p, {"-s", "a b;echo x", "$(id)", "`id`", "*"}, 511);
    EXPECT_TRUE(run.ran);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ("[-s][a b;echo x][$(id)][`id`][*]", run.output);

    EXPECT_FALSE(execAdbCommand(dir + "/missing", {}, 511).ran);
}

TEST_F(Units, RunnerReadsWhileWaitingAndKeepsOnlyItsCapacity) {
    // far more than a pipe holds: the program is never stalled on a full pipe
    std::string p = script("loud", "head -c 300000 /dev/zero | tr '\\0' 'x'\necho done >&2\nexit 3\n");
    AdbRun run = execAdbCommand(p, {}, 511);
    EXPECT_TRUE(run.ran);
    EXPECT_EQ(3, run.exitStatus);
    EXPECT_EQ(std::string(511, 'x'), run.output);
}

TEST_F(Units, HungRunIsKilledAndLeavesNothingForTheNext) {
    std::string hang = script("hang", "echo 'error: device offline'\n(sleep 30; echo late) &\nexec sleep 60\n");
    uint64_t t0 = scaledNow();
    AdbRun run = execAdbCommand(hang, {}, 511);
    EXPECT_FALSE(run.ran);
    EXPECT_TRUE(run.output.empty());
    EXPECT_GE(scaledNow() - t0, kAdbTimeoutMs);
    EXPECT_EQ("WaitForSingleObject timeout err 110\n", readText(dir + "/log/testadb1.txt"));

    // a helper that outlives its program and writes later cannot reach the next run
    std::string leaves = script("leaves", "(sleep 0.2; echo 'error: device offline') &\nexit 0\n");
    AdbRun first = execAdbCommand(leaves, {}, 511);
    EXPECT_TRUE(first.ran);
    std::string quiet = script("quiet", "sleep 0.4\nexit 0\n");
    AdbRun second = execAdbCommand(quiet, {}, 511);
    EXPECT_TRUE(second.ran);
    EXPECT_EQ("", second.output);
    EXPECT_EQ(Forward::Ok, classifyForward(second));
}

TEST_F(Units, InterfaceResetFindsTheCamerasAdbInterface) {
    fakeadb::FakeSysfs sys(dir);
    sys.addDevice("1-1", "18D1", "D002", "CAM1", 1, 7);
    sys.addInterface("1-1:1.0", "ff", "42", "03", 0);  // not the ADB interface
    sys.addDevice("1-2", "18D1", "D002", "CAM2", 1, 8);
    sys.addInterface("1-2:1.0", "08", "06", "50", 0);
    sys.addInterface("1-2:1.1", "ff", "42", "01", 1);
    EXPECT_EQ(-1, resetAdbInterface(sys.root(), sys.deviceRoot(), "CAM1"));
    EXPECT_EQ(-1, resetAdbInterface(sys.root(), sys.deviceRoot(), "CAM3"));
    // no node to open
    EXPECT_EQ(-2, resetAdbInterface(sys.root(), sys.deviceRoot(), "CAM2"));
    // a node that is no USB device cannot be reset
    sys.addNode(1, 8);
    EXPECT_EQ(-2, resetAdbInterface(sys.root(), sys.deviceRoot(), "CAM2"));
}

// What the hub restart left in the two hubs' switches at each of its pauses.
std::vector<std::string> g_pauses;
fakeadb::FakeSysfs* g_hubTree = nullptr;
void recordPause(unsigned ms) {
    g_pauses.push_back(std::to_string(ms) + " " + g_hubTree->attribute("1-1", "authorized") +
                       g_hubTree->attribute("2-1.4", "authorized"));
}

TEST_F(Units, HubRestartSwitchesEachMatchingHubOffAndOnInTurn) {
    fakeadb::FakeSysfs sys(dir);
    g_hubTree = &sys;
    sys.addDevice("1-1", "0424", "2514", "");
    sys.addDevice("2-1.4", "0424", "2514", "");  // sysfs writes hex in lower case; IDs compare either way
    sys.addDevice("1-2", "0424", "2512", "");    // another hub of the maker
    sys.addDevice("1-3", "0424", "2514", "");    // no switch
    sys.addDevice("1-5", "0424", "2514", "");    // a switch this process may not use
    sys.addInterface("1-1:1.0", "09", "00", "00", 0);
    for (const char* hub : {"1-1", "2-1.4", "1-2"}) sys.setAttribute(hub, "authorized", "1\n");
    fs::create_directories(sys.root() + "/bus/usb/devices/1-5/authorized");
    g_pauses.clear();
    Tethra_SetClock(scaledNow, recordPause);

    EXPECT_EQ(2, Tethra_RestartUsbHubs(sys.root().c_str(), "0424", "2514"));
    EXPECT_EQ((std::vector<std::string>{"1000 01", "1000 11", "50 11", "1000 10", "1000 11", "50 11"}), g_pauses);
    EXPECT_EQ("1", sys.attribute("1-2", "authorized"));
    EXPECT_EQ("restart success\nrestart success\n", readText(dir + "/log/testadb.txt"));
    EXPECT_EQ(0, Tethra_RestartUsbHubs(sys.root().c_str(), "0424", "9999"));
}

// The installed adb, against a serial that no device has, on a server of its own.
TEST_F(Units, RealAdbClassifiesAMissingDevice) {
    const std::string adb = "/usr/bin/adb";
    if (access(adb.c_str(), X_OK) != 0) GTEST_SKIP() << "adb is not installed";
    Tethra_SetClock(nullptr, nullptr);
    // adb keeps its key and server marks under $HOME/.android: keep them in the test's folder
    const char* oldHome = getenv("HOME");
    std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", dir.c_str(), 1);
    // and its server log under $TMPDIR
    const char* oldTmp = getenv("TMPDIR");
    std::string savedTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", dir.c_str(), 1);
    AdbRun run, stop;
    // A port the kernel just handed out, so no other test's listener holds it. Another program
    // may still take it before adb's server binds it: adb then cannot start its server ("cannot
    // connect to daemon") or talks to a stranger that never answers (the run times out). Only
    // those two outcomes try a fresh port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = freePort();
        if (port == 0) {
            ADD_FAILURE() << "no free loopback port";
            break;
        }
        setenv("ANDROID_ADB_SERVER_PORT", std::to_string(port).c_str(), 1);
        run = execAdbCommand(adb, {"-s", "TETHRA-NO-SUCH-SERIAL-1", "forward", "tcp:37999", "tcp:37777"}, 511);
        // the server started for the test ends with it, and cannot hold the run up for long
        stop = execAdbCommand(adb, {"kill-server"}, 0);
        if (run.ran && run.output.find("cannot connect to daemon") == std::string::npos) break;
    }
    unsetenv("ANDROID_ADB_SERVER_PORT");
    if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
    if (oldTmp) setenv("TMPDIR", savedTmp.c_str(), 1); else unsetenv("TMPDIR");
    EXPECT_TRUE(run.ran) << run.output;
    EXPECT_NE(0, run.exitStatus);
    EXPECT_EQ(Forward::NotFound, classifyForward(run)) << run.output;
    EXPECT_TRUE(stop.ran);
}

}  // namespace
}  // namespace tethratest
