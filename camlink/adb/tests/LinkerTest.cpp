// The link library end to end: a fake sysfs tree for the cameras on USB, a fake adb for the
// forwards, the station's callback recorded, time scaled.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "Scaled.h"
#include "fakeadb.h"
#include "tethra/Tethra.h"

namespace tethratest {
namespace {

namespace fs = std::filesystem;
constexpr auto kPatience = std::chrono::seconds(30);  // safety net only

struct Report {
    int32_t device;
    uint16_t port;
    std::string serial;
    uint64_t at;
};

bool bindable(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A port with nothing listening on it and on the next few, as the base of a test.
// Taken below the ephemeral range: suites running beside this one get their own
// ports from that range, so they cannot take the ports next to the base mid-test.
uint16_t freeBase() {
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u;
    for (int tries = 0; tries < 500; ++tries) {
        int p = 20000 + static_cast<int>((seed + static_cast<unsigned>(tries) * 97u) % 10000u);
        bool ok = true;
        for (int i = 0; i < 8 && ok; ++i) ok = bindable(p + i);
        if (ok) return static_cast<uint16_t>(p);
    }
    return 25000;
}

class Linker : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tempFolder();
        ASSERT_FALSE(dir.empty());
        fs::create_directories(dir + "/bin");
        adb = std::make_unique<fakeadb::FakeAdb>(dir + "/bin");
        sys = std::make_unique<fakeadb::FakeSysfs>(dir);
        base = freeBase();
        Tethra_SetAdbPath(adb->path().c_str());
        Tethra_SetSysfsRoot(sys->root().c_str());
        Tethra_SetUsbDeviceRoot(sys->deviceRoot().c_str());
        Tethra_SetLogFolder((dir + "/log").c_str());
        Tethra_SetBasePort(base);
        Tethra_SetClock(scaledNow, scaledSleep);
        self = this;
    }
    void TearDown() override {
        linker.DeInitLinker();
        scale = 20;
        Tethra_SetClock(nullptr, nullptr);
        for (auto f : {Tethra_SetAdbPath, Tethra_SetSysfsRoot, Tethra_SetUsbDeviceRoot, Tethra_SetLogFolder}) f(nullptr);
        Tethra_SetBasePort(0);
        std::error_code ec;
        fs::remove_all(dir, ec);
        self = nullptr;
    }

    static int32_t onLink(int32_t device, uint16_t port, const char16_t* serial, uintptr_t user) {
        auto* t = reinterpret_cast<Linker*>(user);
        std::string s;
        for (const char16_t* p = serial; *p; ++p) s += static_cast<char>(*p);
        std::lock_guard<std::mutex> g(t->m);
        t->reports.push_back({device, port, s, scaledNow()});
        t->cv.notify_all();
        auto& answers = t->answers[s];
        if (answers.empty()) return 0;
        int32_t r = answers.front();
        if (answers.size() > 1) answers.erase(answers.begin());
        return r;
    }

    void start() { ASSERT_TRUE(linker.InitLinker(onLink, reinterpret_cast<uintptr_t>(this))); }

    void plug(const std::string& name, const std::string& serial, const std::string& product = "D002") {
        sys->addDevice(name, "18D1", product, serial);
    }

    // Waits for n reports in all (arrivals, repeats and removals).
    bool waitReports(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kPatience, [&] { return reports.size() >= n; });
    }
    std::vector<Report> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return reports;
    }
    // Waits until a predicate over the fake adb's calls holds.
    template <typename F>
    bool waitCalls(F f) {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (!f() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return f();
    }
    std::string traceText() { return readText(dir + "/log/testadb.txt"); }
    std::vector<int32_t> numbers() {
        int32_t buf[8];
        int32_t n = 8;
        EXPECT_TRUE(linker.EnumConnectedDevices(buf, &n));
        return std::vector<int32_t>(buf, buf + std::min<int32_t>(n, 8));
    }

    static Linker* self;
    std::string dir;
    std::unique_ptr<fakeadb::FakeAdb> adb;
    std::unique_ptr<fakeadb::FakeSysfs> sys;
    uint16_t base = 0;
    CRQV520Linker linker;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Report> reports;
    std::map<std::string, std::vector<int32_t>> answers;
};
Linker* Linker::self = nullptr;

std::string fwd(const std::string& serial, int port) {
    return "-s " + serial + " forward tcp:" + std::to_string(port) + " tcp:37777";
}

TEST_F(Linker, LinksCamerasOnTheLowestFreePorts) {
    // something on the PC already listens on the base port
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(base);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(holder, 1));

    plug("1-1", "CAMA0001");
    plug("1-2", "CAMB0002", "201C");
    sys->addDevice("1-3", "18D1", "4EE7", "PHONE0003");
    start();
    ASSERT_TRUE(waitReports(2));
    auto r = snapshot();
    EXPECT_EQ("CAMA0001", r[0].serial);
    EXPECT_EQ(base + 1, r[0].port);
    EXPECT_EQ("CAMB0002", r[1].serial);
    EXPECT_EQ(base + 2, r[1].port);
    EXPECT_GT(r[0].device, 0);
    EXPECT_LT(r[0].device, r[1].device);
    auto calls = adb->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(fwd("CAMA0001", base + 1), calls[0]);
    EXPECT_EQ(fwd("CAMB0002", base + 2), calls[1]);
    EXPECT_EQ(0, adb->forwardsOf("PHONE0003"));

    // the table as other users see it
    EXPECT_EQ((std::vector<int32_t>{r[0].device, r[1].device}), numbers());
    int32_t one[1] = {0};
    int32_t count = 1;
    EXPECT_TRUE(linker.EnumConnectedDevices(one, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(r[0].device, one[0]);
    EXPECT_FALSE(linker.EnumConnectedDevices(nullptr, &count));
    int32_t length = 0;
    EXPECT_TRUE(linker.GetDeviceSerial(r[1].device, nullptr, &length));
    EXPECT_EQ(9, length);
    char16_t small[4] = {u'?'};
    length = 4;
    EXPECT_TRUE(linker.GetDeviceSerial(r[1].device, small, &length));
    EXPECT_EQ(u'?', small[0]);  // too small: untouched
    char16_t serial[16];
    length = 16;
    EXPECT_TRUE(linker.GetDeviceSerial(r[1].device, serial, &length));
    EXPECT_EQ(std::u16string(u"CAMB0002"), std::u16string(serial));
    EXPECT_FALSE(linker.GetDeviceSerial(r[1].device + 1000, serial, &length));

    // the first goes; the next new camera takes its port again
    sys->remove("1-1");
    ASSERT_TRUE(waitReports(3));
    r = snapshot();
    EXPECT_EQ(0, r[2].port);
    EXPECT_EQ("CAMA0001", r[2].serial);
    EXPECT_EQ((std::vector<int32_t>{r[1].device}), numbers());
    plug("1-4", "CAMC0003");
    ASSERT_TRUE(waitReports(4));
    r = snapshot();
    EXPECT_EQ("CAMC0003", r[3].serial);
    EXPECT_EQ(base + 1, r[3].port);
    close(holder);
}

TEST_F(Linker, OfflineCameraIsResetAndForwardedOnceMore) {
    sys->addDevice("1-1", "18D1", "D002", "OFFL0001", 1, 9);
    sys->addInterface("1-1:1.1", "ff", "42", "01", 1);
    sys->addNode(1, 9);
    adb->setMode("OFFL0001", "offline-once");
    plug("1-2", "DEAD0002");
    adb->setMode("DEAD0002", "offline");
    start();
    ASSERT_TRUE(waitReports(1));
    auto r = snapshot();
    EXPECT_EQ("OFFL0001", r[0].serial);
    EXPECT_EQ(base, r[0].port);
    EXPECT_EQ(2, adb->forwardsOf("OFFL0001"));
    auto calls = adb->calls();
    EXPECT_EQ(fwd("OFFL0001", base), calls[0]);
    EXPECT_EQ(fwd("OFFL0001", base), calls[1]);  // the same port again

    // one that stays offline is not linked, and tried again on later passes
    ASSERT_TRUE(waitCalls([&] { return adb->forwardsOf("DEAD0002") >= 4; }));
    std::string t = traceText();
    EXPECT_NE(std::string::npos, t.find("OFFL0001, result -2"));  // the fake node cannot be reset
    EXPECT_NE(std::string::npos, t.find("Forward failed after Reset dev\nerror: device offline\n"));
    EXPECT_NE(std::string::npos, t.find("call back error\n"));
    EXPECT_EQ(1u, snapshot().size());
    EXPECT_EQ(1u, numbers().size());
}

TEST_F(Linker, MissingHungAndUnsafeCameras) {
    plug("1-1", "GONE0001");
    adb->setMode("GONE0001", "notfound");
    plug("1-2", "HANG0002");
    adb->setMode("HANG0002", "hang");
    plug("1-3", "GOOD0003");
    plug("1-4", "x;touch${IFS}pwned");
    plug("1-5", "BUSY0005");
    adb->setMode("BUSY0005", "busy");
    start();
    ASSERT_TRUE(waitReports(1));
    auto r = snapshot();
    // the camera after the hung run is linked at its first forward: the killed run's
    // "device offline" did not reach it
    EXPECT_EQ("GOOD0003", r[0].serial);
    EXPECT_EQ(1, adb->forwardsOf("GOOD0003"));
    ASSERT_TRUE(waitCalls([&] { return adb->forwardsOf("GONE0001") >= 2; }));
    EXPECT_EQ(std::string::npos, traceText().find("GONE0001"));  // not found: quiet
    EXPECT_EQ(std::string::npos, traceText().find("reset"));
    EXPECT_NE(std::string::npos, traceText().find("error: cannot bind listener: Address already in use\n time is "));
    EXPECT_NE(std::string::npos, readText(dir + "/log/testadb1.txt").find("WaitForSingleObject timeout err"));
    for (const std::string& c : adb->calls()) EXPECT_EQ(std::string::npos, c.find("pwned")) << c;
    EXPECT_FALSE(fs::exists(dir + "/bin/pwned"));
    EXPECT_EQ(1u, numbers().size());
}

TEST_F(Linker, RefusedReportsAreRepeatedFiveTimes) {
    plug("1-1", "REFU0001");
    answers["REFU0001"] = {1};
    plug("1-2", "FOUR0002");
    answers["FOUR0002"] = {4, 1};
    plug("1-3", "LATE0003");
    answers["LATE0003"] = {2, 0};
    auto count = [&](const std::string& s) {
        int n = 0;
        for (const Report& r : snapshot()) n += r.serial == s;
        return n;
    };
    // adb runs (against its virtual time-out) at the usual speed; only the minutes of refusals
    // that follow, with no adb run, go faster
    start();
    ASSERT_TRUE(waitCalls([&] { return count("REFU0001") >= 1 && count("FOUR0002") >= 1 && count("LATE0003") >= 1; }));
    scale = 200;
    ASSERT_TRUE(waitCalls([&] { return count("REFU0001") >= 6 && count("FOUR0002") >= 6; }));
    // a few more passes: nothing further
    int forwards = adb->forwardsOf("REFU0001");
    ASSERT_TRUE(waitCalls([&] { return fs::exists(dir + "/bin/calls.log") && numbers().size() == 3; }));
    for (int i = 0; i < 3; ++i) scaledSleep(1100);
    EXPECT_EQ(6, count("REFU0001"));
    EXPECT_EQ(6, count("FOUR0002"));
    EXPECT_EQ(2, count("LATE0003"));
    EXPECT_EQ(forwards, adb->forwardsOf("REFU0001"));  // the link itself is kept

    std::map<std::string, std::vector<uint64_t>> times;
    for (const Report& r : snapshot()) times[r.serial].push_back(r.at);
    auto gaps = [&](const std::string& s, uint64_t atLeast) {
        for (size_t i = 1; i < times[s].size(); ++i) EXPECT_GE(times[s][i] - times[s][i - 1], atLeast - 100) << s << i;
    };
    gaps("REFU0001", 6000);
    gaps("FOUR0002", 30000);
    gaps("LATE0003", 6000);

    // the station lost it: linked and reported again as new
    scale = 20;  // adb runs again
    auto r = snapshot();
    int32_t old = 0;
    for (const Report& x : r)
        if (x.serial == "REFU0001") old = x.device;
    size_t before = r.size();
    linker.UnconnectedDev(old);
    ASSERT_TRUE(waitReports(before + 1));
    r = snapshot();
    EXPECT_EQ("REFU0001", r[before].serial);
    EXPECT_NE(old, r[before].device);
    EXPECT_EQ(forwards + 1, adb->forwardsOf("REFU0001"));
}

TEST_F(Linker, Lifecycle) {
    EXPECT_FALSE(linker.InitLinker(nullptr, 0));
    linker.DeInitLinker();  // nothing started: nothing to do
    EXPECT_TRUE(adb->calls().empty());
    EXPECT_FALSE(fs::exists(dir + "/log/testadb.txt"));

    plug("1-1", "LIFE0001");
    start();
    EXPECT_FALSE(linker.InitLinker(onLink, 0));  // already running
    ASSERT_TRUE(waitReports(1));
    linker.DeInitLinker();
    auto calls = adb->calls();
    EXPECT_EQ("kill-server", calls.back());
    EXPECT_EQ("DeInitLinker\nWaitForSingleObject\nCloseHandle\n", traceText());
    EXPECT_TRUE(numbers().empty());
    EXPECT_EQ(1u, snapshot().size());  // leaving reports nothing

    // started again, the camera is linked anew; a new linker object starts a new trace
    start();
    ASSERT_TRUE(waitReports(2));
    EXPECT_EQ(base, snapshot()[1].port);
    CRQV520Linker other;
    EXPECT_FALSE(fs::exists(dir + "/log/testadb.txt"));
}

TEST_F(Linker, DefaultAdbPath) {
    std::u16string p = CRQV520Linker::GetDefaultAdbPath();
    EXPECT_EQ(u"/usr/bin/adb", p);  // nothing named adb beside the library in the build

    // a copy of the library with an adb beside it takes that one
    fs::create_directories(dir + "/lib");
    fs::copy_file(TETHRA_PATH, dir + "/lib/libtethra.so");
    std::ofstream(dir + "/lib/adb") << "#!/bin/sh\n";
    fs::permissions(dir + "/lib/adb", fs::perms::owner_all);
    void* lib = dlopen((dir + "/lib/libtethra.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    using Fn = const char16_t* (*)();
    auto fn = reinterpret_cast<Fn>(dlsym(lib, "_ZN13CRQV520Linker17GetDefaultAdbPathEv"));
    ASSERT_NE(nullptr, fn);
    std::string expected = dir + "/lib/adb";
    EXPECT_EQ(std::u16string(expected.begin(), expected.end()), std::u16string(fn()));
    dlclose(lib);
}

}  // namespace
}  // namespace tethratest
