// The SDK stand-in seen from a caller: configured cameras answer through the CLIENT_ calls
// with the record layouts the station reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "netsdk/NetSdk.h"
#include "netsdk/NetSdkFake.h"
#include "netsdk/NetSdkRecords.h"

namespace {

namespace fs = std::filesystem;
using namespace netsdk;
// Waits return as soon as their condition holds, so a passing test does not spend this time.
constexpr auto kPatience = std::chrono::seconds(20);  // safety net only

// Milliseconds the library asked to sleep. recordSleep adds them up and returns at once, so a
// simulated wait of 12000 ms costs no real time. Atomic because the library also runs a thread of
// its own.
std::atomic<long long> g_slept{0};
void recordSleep(unsigned ms) { g_slept += ms; }

// Binary mode keeps the bytes unchanged for comparison. A file that cannot be opened gives an
// empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects the disconnect reports. The callback runs on the library's thread while the test reads,
// so m guards both seen and thread.
struct Disconnects {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int32_t, std::string>> seen;  // login, "address:port"
    std::thread::id thread;

    static void callback(int32_t login, const char* address, int32_t port, uintptr_t user)
    {
        // The user value given to CLIENT_Init is the address of this object, which is how a static
        // function reaches its state.
        auto* d = reinterpret_cast<Disconnects*>(user);
        std::lock_guard<std::mutex> g(d->m);
        d->seen.emplace_back(login, std::string(address) + ":" + std::to_string(port));
        d->thread = std::this_thread::get_id();
        d->cv.notify_all();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        // The predicate is tested before waiting, so reports that came in earlier count too. seen
        // is not cleared, so n is the total since the fixture began.
        return cv.wait_for(g, kPatience, [&] { return seen.size() >= n; });
    }
};

// Download progress as the callback saw it; ends at -1 or -2.
struct Progress {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int32_t> values;
    uint32_t totalKb = 0;
    int32_t handle = 0;
    bool stopInside = false;  // the callback ends the download itself at its end

    static void callback(int32_t h, uint32_t totalKb, int32_t kb, uintptr_t user)
    {
        auto* p = reinterpret_cast<Progress*>(user);
        // Done before m is taken and before the end value is stored: the library is not called
        // under the lock, and waitEnd sees the end only once the stop has returned.
        if (p->stopInside && kb < 0)
            CLIENT_StopDownload(h);
        std::lock_guard<std::mutex> g(p->m);
        p->values.push_back(kb);
        p->totalKb = totalKb;
        p->handle = h;
        p->cv.notify_all();
    }
    int32_t waitEnd()
    {
        std::unique_lock<std::mutex> g(m);
        // A negative value marks the end. On a timeout the result is the last progress value, or 0
        // if no call came, and neither can pass for -1 or -2.
        cv.wait_for(g, kPatience, [&] { return !values.empty() && values.back() < 0; });
        return values.empty() ? 0 : values.back();
    }
};

// Gives each test a freshly reset fake, an initialised library and a temporary folder. The fake's
// state belongs to the process, not to a handle, so it is reset both before and after a test.
class NetSdk : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetSdkFake_Reset();
        g_slept = 0;
        NetSdkFake_SetSleeper(recordSleep);
        // The library keeps the address of drops, so TearDown has to call CLIENT_Cleanup while the
        // fixture still exists.
        ASSERT_TRUE(CLIENT_Init(Disconnects::callback, reinterpret_cast<uintptr_t>(&drops)));
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/netsdk-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        // The library is shut down before the folder goes, so that no transfer is still writing
        // into it.
        CLIENT_Cleanup();
        NetSdkFake_Reset();
        NetSdkFake_SetSleeper(nullptr);
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        fs::remove_all(dir, ec);
    }
    // A failed ASSERT returns from configure and not from the calling test, which then runs on
    // with the failure recorded.
    void configure(const std::string& json) { ASSERT_EQ(0, NetSdkFake_Configure(json.c_str())) << NetSdkFake_ConfigError(); }
    int32_t login(const char* address = "10.0.0.5", uint16_t port = 37777, int* error = nullptr,
                  NetSdkDeviceInfo* info = nullptr)
    {
        int e = -1;
        // Stands in for the device info when the caller does not pass one, as e does for the
        // error.
        NetSdkDeviceInfo i{};
        int32_t h = CLIENT_Login(address, port, "AkjmnopLmdq", "135790", info ? info : &i, error ? error : &e);
        return h;
    }
    std::string transmit(int32_t h, const std::string& request, bool* ok = nullptr)
    {
        // Room for 4096 bytes of reply, which is read back as text up to its terminating zero. A
        // refused call gives an empty string, and ok tells the two apart.
        std::vector<char> reply(4096);
        bool sent = CLIENT_TransmitInfoForWeb(h, request.c_str(), uint32_t(request.size()), reply.data(),
                                              uint32_t(reply.size()), nullptr, 10000);
        if (ok)
            *ok = sent;
        return sent ? std::string(reply.data()) : std::string();
    }

    Disconnects drops;
    std::string dir;
};

// Has a password, so accounts are checked; the pair is the one NetSdk::login sends.
const char* kCamera = R"({"address": "10.0.0.5", "serial": "RQV520SN0005", "user": "AkjmnopLmdq",
                           "password": "135790", "version": "V1.000.0000.2", "model": "RQV530"})";

TEST_F(NetSdk, LoginAnswersByAccountScriptAndPresence)
{
    configure(kCamera);
    // Each login attempt takes one entry from the front, so the order of the cases below matters.
    const int script[] = {4, 7, 0};
    ASSERT_EQ(0, NetSdkFake_ScriptLogin("10.0.0.5", 37777, script, 3));
    // Two tries of 6000 ms each make the 12000 ms expected for the camera that does not answer.
    CLIENT_SetConnectTime(6000, 2);

    struct Case {
        const char* address;
        const char* password;
        int error;
    } cases[] = {
        {"10.0.0.5", "135790", 4},  // scripted
        {"10.0.0.5", "135790", 7},
        {"10.0.0.5", "000000", 1},  // the script's 0 is a normal login: the account is checked
        {"10.0.0.5", "135790", 0},
        {"10.0.0.6", "135790", 3},  // nobody there
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the sum belongs to one login.
        g_slept = 0;
        // Starts at a value no case expects, so a login that leaves it unwritten is noticed.
        int error = -1;
        NetSdkDeviceInfo info{};
        int32_t h = CLIENT_Login(c.address, 37777, "AkjmnopLmdq", c.password, &info, &error);
        EXPECT_EQ(c.error, error) << c.address << " " << c.password;
        EXPECT_EQ(c.error == 0, h > 0);
        EXPECT_STREQ(h > 0 ? "RQV520SN0005" : "", info.serial);
        // Only an unanswered login waits, and then the whole connect time.
        EXPECT_EQ(c.error == 3 ? 12000 : 0, g_slept.load()) << c.address;
    }
    // Of the four attempts at this camera one got a handle, and that is the one counted.
    EXPECT_EQ(1, NetSdkFake_LoginCount("10.0.0.5", 37777));

    // TearDown will call CLIENT_Cleanup again, so a second call has to be harmless.
    CLIENT_Cleanup();
    int error = 0;
    EXPECT_EQ(0, login("10.0.0.5", 37777, &error)) << "no login before CLIENT_Init";
    EXPECT_EQ(uint32_t(NETSDK_E_NOT_INIT), CLIENT_GetLastError());
}

TEST_F(NetSdk, DroppedLoginsAreReportedOnTheLibrarysThread)
{
    // The first camera takes the default port 37777. Neither has a password, so any account gets
    // in.
    configure(R"({"cameras": [{"address": "10.0.0.5"}, {"address": "127.0.0.1", "port": 37778}]})");
    int32_t a = login(), b = login(), linked = login("127.0.0.1", 37778);
    ASSERT_TRUE(a > 0 && b > 0 && linked > 0);
    // The result is the number of logins dropped: a and b, but not the one to the other camera.
    EXPECT_EQ(2, NetSdkFake_Disconnect("10.0.0.5", 37777));
    ASSERT_TRUE(drops.waitFor(2));
    {
        // The library's thread writes seen under the same mutex.
        std::lock_guard<std::mutex> g(drops.m);
        EXPECT_EQ((std::vector<std::pair<int32_t, std::string>>{{a, "10.0.0.5:37777"}, {b, "10.0.0.5:37777"}}),
                  drops.seen);
        EXPECT_NE(std::this_thread::get_id(), drops.thread);
    }
    EXPECT_FALSE(CLIENT_Logout(a)) << "a dropped handle is gone";
    // Dropping one camera's logins leaves those of another untouched.
    EXPECT_EQ(1, NetSdkFake_LoginValid(linked));

    // Offline: the login drops, and the camera no longer answers.
    EXPECT_EQ(1, NetSdkFake_SetOnline("127.0.0.1", 37778, 0));
    // Three because the two earlier reports are still in seen.
    ASSERT_TRUE(drops.waitFor(3));
    int error = 0;
    EXPECT_EQ(0, login("127.0.0.1", 37778, &error));
    EXPECT_EQ(NETSDK_LOGIN_TIMEOUT, error);
}

TEST_F(NetSdk, SearchAnswersOncePerVisibleCameraUntilStopped)
{
    // The third camera is offline and the fourth is not searchable, which leaves two answers, in
    // configuration order.
    configure(R"({"cameras": [
        {"address": "192.168.1.64", "port": 37777, "type": "RQV520", "serial": "A"},
        {"address": "192.168.1.65", "port": 40000, "type": "RQV", "serial": "B"},
        {"address": "192.168.1.66", "online": false},
        {"address": "127.0.0.1", "searchable": false}]})");
    struct Seen {
        std::mutex m;
        std::vector<std::string> answers;
        static void cb(const void* r, uintptr_t user)
        {
            auto* s = reinterpret_cast<Seen*>(user);
            std::lock_guard<std::mutex> g(s->m);
            s->answers.push_back(getText(r, kSearchAddress, kSearchAddressLen) + ":" +
                                 std::to_string(get16(r, kSearchPort)) + " " + getText(r, kSearchType, kSearchTypeLen));
        }
    } seen;
    int32_t h = CLIENT_StartSearchDevices(Seen::cb, reinterpret_cast<uintptr_t>(&seen), nullptr);
    ASSERT_GT(h, 0);
    // Polls for at most 2000 rounds of at least 1 ms. The inner block releases the mutex before
    // the sleep, so the callback can get in.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> g(seen.m);
            if (seen.answers.size() >= 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping before the comparison fixes the list; a camera that had answered twice by then
    // would make it too long.
    ASSERT_TRUE(CLIENT_StopSearchDevices(h));
    // Taken after the stop, so a callback still under way can finish instead of waiting for this
    // lock.
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ((std::vector<std::string>{"192.168.1.64:37777 RQV520", "192.168.1.65:40000 RQV"}), seen.answers);
    EXPECT_FALSE(CLIENT_StopSearchDevices(h));
}

TEST_F(NetSdk, DeviceStateCarriesVersionAndModel)
{
    configure(kCamera);
    int32_t h = login();
    // Filled with x, so text the library failed to end with a zero would show up in the
    // comparison.
    std::vector<char> buf(2000, 'x');
    int len = 0;
    ASSERT_TRUE(CLIENT_QueryDevState(h, NETSDK_STATE_VERSION, buf.data(), NETSDK_VERSION_STATE_SIZE, &len, 1000));
    EXPECT_EQ(NETSDK_VERSION_STATE_SIZE, len);
    EXPECT_EQ("V1.000.0000.2", getText(buf.data(), kVersionText, 64));
    ASSERT_TRUE(CLIENT_QueryDevState(h, NETSDK_STATE_MODEL, buf.data(), NETSDK_MODEL_STATE_SIZE, &len, 1000));
    EXPECT_EQ("RQV530", getText(buf.data(), kModelText, 64));
    EXPECT_FALSE(CLIENT_QueryDevState(h, NETSDK_STATE_VERSION, buf.data(), 1003, &len, 1000)) << "buffer too small";
    EXPECT_EQ(uint32_t(NETSDK_E_BUFFER), CLIENT_GetLastError());
    // No login has this handle, so the query is refused even though the buffer size is not the
    // problem.
    EXPECT_FALSE(CLIENT_QueryDevState(h + 100, NETSDK_STATE_MODEL, buf.data(), 384, &len, 1000));
}

// A listing condition for a time window, as the station builds it.
std::vector<uint8_t> condition(const Time& from, const Time& to)
{
    // The vector starts as zeros, so the parts of the condition not set below are 0.
    std::vector<uint8_t> c(NETSDK_CONDITION_SIZE);
    put32(c.data(), 0, NETSDK_CONDITION_SIZE);
    put32(c.data(), kConditionChannel, uint32_t(-1));
    putTime(c.data(), kConditionStart, from);
    putTime(c.data(), kConditionEnd, to);
    return c;
}

// Makes room for n records and writes the record size at the start of each. The library refuses a
// page without these sizes, as the end of the listing test shows.
std::vector<uint8_t> page(int n = 10)
{
    std::vector<uint8_t> p(size_t(n) * NETSDK_MEDIA_RECORD_SIZE);
    for (int i = 0; i < n; ++i)
        put32(p.data(), size_t(i) * NETSDK_MEDIA_RECORD_SIZE, NETSDK_MEDIA_RECORD_SIZE);
    return p;
}

TEST_F(NetSdk, ListingPagesRecordsInsideTheWindow)
{
    configure(kCamera);
    // f0 to f23 start one minute apart from 10:00, with sizes from 1000 to 1023.
    for (int i = 0; i < 24; ++i) {
        std::string f = R"({"path": "/mnt/sd/f)" + std::to_string(i) + R"(.dav", "size": )" + std::to_string(1000 + i) +
                        R"(, "drive": 18, "start": "2024-05-01 10:)" + (i < 10 ? "0" : "") + std::to_string(i) + R"(:00"})";
        ASSERT_EQ(0, NetSdkFake_AddFile("10.0.0.5", 37777, f.c_str()));
    }
    ASSERT_EQ(0, NetSdkFake_AddFile("10.0.0.5", 37777, R"({"path": "/mnt/sd/old.jpg", "kind": 1,
        "start": "2023-12-31 23:59:59"})"));
    // Starts exactly at the end of the window and has to be listed, which proves the end is
    // inclusive.
    ASSERT_EQ(0, NetSdkFake_AddFile("10.0.0.5", 37777, R"({"path": "/mnt/sd/case.dav", "start": "2024-05-01 11:00:00",
        "properties": [{"name": "PoliceCase", "value": {"ID": "C7", "Detail": "x"}},
                       {"name": "Tags", "value": [{"Name": "important", "Time": "null\n"}]}]})"));
    int32_t h = login();
    // f0 and old.jpg lie before the window; its end is inclusive.
    auto c = condition({2024, 5, 1, 10, 1, 0}, {2024, 5, 1, 11, 0, 0});
    int32_t find = CLIENT_FindFileEx(h, NETSDK_QUERY_MEDIA, c.data(), nullptr, 10000);
    ASSERT_GT(find, 0);
    int total = -1;
    ASSERT_TRUE(CLIENT_GetTotalFileCount(find, &total, nullptr, 1000));
    // f1 to f23 make 23, and case.dav is the 24th.
    EXPECT_EQ(24, total);

    auto buf = page();
    std::vector<int> counts;
    std::vector<std::string> paths;
    for (;;) {
        int n = CLIENT_FindNextFileEx(find, 10, buf.data(), int(buf.size()), nullptr, 10000);
        counts.push_back(n);
        for (int i = 0; i < n; ++i)
            paths.push_back(getText(buf.data(), size_t(i) * NETSDK_MEDIA_RECORD_SIZE + kMediaPath, kMediaPathLen));
        // A page with fewer than 10 records is the last; this also ends the loop on the -1 of a
        // failed call.
        if (n < 10)
            break;
        if (counts.size() == 1) {
            // f0 is outside the window, so the page starts with f1 and the record at index 3 is
            // f4.
            const uint8_t* r = buf.data() + 3 * NETSDK_MEDIA_RECORD_SIZE;  // f4
            EXPECT_EQ(1004u, get32(r, kMediaSize));
            // Drive 18 is split as 18 / 16 = 1 and 18 % 16 = 2.
            EXPECT_EQ(1, r[kMediaDriveHigh]);
            EXPECT_EQ(2, r[kMediaDriveLow]);
            // f4 was the fifth file added and names no cluster, so it carries its position counted
            // from 1.
            EXPECT_EQ(5u, get32(r, kMediaCluster));
            EXPECT_EQ(4, getTime(r, kMediaStart).minute);
        }
    }
    EXPECT_EQ((std::vector<int>{10, 10, 4}), counts);
    EXPECT_EQ("/mnt/sd/f1.dav", paths.front());
    ASSERT_EQ("/mnt/sd/case.dav", paths.back());
    // buf still holds the last page of four records, and case.dav is its fourth.
    const uint8_t* last = buf.data() + 3 * NETSDK_MEDIA_RECORD_SIZE;
    ASSERT_EQ(2u, get32(last, kMediaPropCount));
    EXPECT_EQ("PoliceCase", getText(last, kMediaProps, kPropNameLen));
    // The value comes back without spaces and with its members sorted by name, so Detail precedes
    // ID.
    EXPECT_EQ(R"({"Detail":"x","ID":"C7"})", getText(last, kMediaProps + kPropValue, kPropSize - kPropValue));
    // In the raw literals \n is a backslash and an n: JSON reads it as a line break, and the
    // writer escapes it again.
    EXPECT_EQ(R"([{"Name":"important","Time":"null\n"}])",
              getText(last, kMediaProps + kPropSize + kPropValue, kPropSize - kPropValue));
    EXPECT_TRUE(CLIENT_FindCloseEx(find));

    // Records whose size field the caller did not set, and a page too small, are refused.
    find = CLIENT_FindFileEx(h, NETSDK_QUERY_MEDIA, c.data(), nullptr, 10000);
    std::vector<uint8_t> unset(10 * NETSDK_MEDIA_RECORD_SIZE);
    EXPECT_EQ(-1, CLIENT_FindNextFileEx(find, 10, unset.data(), int(unset.size()), nullptr, 10000));
    // One byte short of ten records; buf has its sizes set, so the length alone is the reason for
    // the refusal.
    EXPECT_EQ(-1, CLIENT_FindNextFileEx(find, 10, buf.data(), int(buf.size()) - 1, nullptr, 10000));
    CLIENT_FindCloseEx(find);
}

TEST_F(NetSdk, ScriptedFailuresPassSomeThenFail)
{
    configure(kCamera);
    int32_t h = login();
    auto c = condition({2000, 1, 1, 0, 0, 0}, {2037, 1, 1, 0, 0, 0});
    // One call passes and the next two fail, after which the script is used up and the fourth
    // answers again.
    ASSERT_EQ(0, NetSdkFake_Fail("10.0.0.5", 37777, "count", 1, 2));
    int32_t find = CLIENT_FindFileEx(h, NETSDK_QUERY_MEDIA, c.data(), nullptr, 10000);
    int total = 0;
    std::vector<bool> answered;
    for (int i = 0; i < 4; ++i)
        answered.push_back(CLIENT_GetTotalFileCount(find, &total, nullptr, 1000));
    EXPECT_EQ((std::vector<bool>{true, false, false, true}), answered);
    EXPECT_EQ(-1, NetSdkFake_Fail("10.0.0.9", 37777, "count", 0, 1));
}

TEST_F(NetSdk, DownloadsWriteTheCameraBytesWithProgress)
{
    const std::string host = dir + "/host.bin";
    {
        // The temporary stream closes at the end of the statement, so the whole file of 70004
        // bytes is on disk before configure takes its size.
        std::ofstream(host, std::ios::binary) << std::string(70000, 'h') << "tail";
    }
    configure(R"({"address": "10.0.0.5", "chunkSize": 16384, "files": [
        {"path": "/p.dav", "size": 100000, "drive": 33, "cluster": 9},
        {"path": "/c.jpg", "kind": 1, "content": "twelve bytes"},
        {"path": "/h.dav", "hostFile": ")" + host + R"("},
        {"path": "/e.dav", "size": 0},
        {"path": "/half.dav", "size": 50000, "failAt": 20000},
        {"path": "/bad.dav", "size": 10, "downloadError": 2147483655}]})");
    int32_t h = login();
    // A file with neither content nor host file delivers the pattern, so the expected bytes can be
    // computed from their offsets.
    std::string pattern(100000, 0);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = char(NetSdkFake_PatternByte(i));

    // totalKb is rounded up: 100000 bytes are 97.7 KB and give 98, 12 bytes give 1, and 0 stays 0.
    // The broken transfer still announces 49 for its full 50000 bytes although it stops at 20000.
    struct Case {
        std::string cameraPath;
        std::string expected;
        int32_t end;
        uint32_t totalKb;
    } cases[] = {
        {"/p.dav", pattern, -1, 98},
        {"/c.jpg", "twelve bytes", -1, 1},
        {"/h.dav", readFile(host), -1, 69},
        {"/e.dav", "", -1, 0},
        {"/half.dav", pattern.substr(0, 20000), -2, 49},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rec(NETSDK_FILE_RECORD_SIZE);
        // Just the path is filled in; an exact match needs neither drive, cluster nor size.
        putText(rec.data(), kFilePath, kFilePathLen, c.cameraPath);
        Progress p;
        const std::string local = dir + "/out" + c.cameraPath.substr(1);
        int32_t d = CLIENT_DownloadByRecordFile(h, rec.data(), local.c_str(), Progress::callback,
                                                reinterpret_cast<uintptr_t>(&p));
        ASSERT_GT(d, 0) << c.cameraPath;
        EXPECT_EQ(c.end, p.waitEnd()) << c.cameraPath;
        // The handle stays valid after the transfer has ended and is given back here, before p
        // goes out of scope.
        EXPECT_TRUE(CLIENT_StopDownload(d));
        // Compare bytes, not sizes: a misplaced block shows.
        EXPECT_TRUE(readFile(local) == c.expected) << c.cameraPath;
        std::lock_guard<std::mutex> g(p.m);
        EXPECT_EQ(c.totalKb, p.totalKb) << c.cameraPath;
        // The bound leaves out the last value, which is the negative end mark and would look like
        // a step back.
        for (size_t i = 1; i + 1 < p.values.size(); ++i)
            EXPECT_LE(p.values[i - 1], p.values[i]) << "progress never goes back";
    }

    // A path cut to fit the record still finds its file through drive and cluster.
    configure(R"({"address": "10.0.0.5", "files": [{"path": "/)" + std::string(200, 'd') +
              R"(.dav", "size": 5, "drive": 33, "cluster": 9}]})");
    h = login();
    std::vector<uint8_t> rec(NETSDK_FILE_RECORD_SIZE);
    // The path has 205 characters and does not fit the field, so an exact match fails and the
    // lookup goes on to prefix, size, drive and cluster.
    putText(rec.data(), kFilePath, kFilePathLen, "/" + std::string(200, 'd') + ".dav");
    // Size, drive and cluster must all equal the configured values, or the cut path finds nothing.
    put32(rec.data(), kFileSize, 5);
    put32(rec.data(), kFileDrive, 33);
    put32(rec.data(), kFileCluster, 9);
    Progress p;
    p.stopInside = true;  // and the callback may end the download itself
    int32_t d = CLIENT_DownloadByRecordFile(h, rec.data(), (dir + "/long.dav").c_str(), Progress::callback,
                                            reinterpret_cast<uintptr_t>(&p));
    ASSERT_GT(d, 0);
    EXPECT_EQ(-1, p.waitEnd());
    // The end value is stored after the stop inside the callback has returned, so the file can be
    // read here without another stop.
    EXPECT_EQ(5u, readFile(dir + "/long.dav").size());

    // Refusals: unreadable file on the camera, unknown file, unwritable local path.
    configure(R"({"address": "10.0.0.5", "files": [{"path": "/bad.dav", "size": 10, "downloadError": 2147483655},
                                                   {"path": "/ok.dav", "size": 1}]})");
    h = login();
    struct Refusal {
        const char* cameraPath;
        std::string local;
        uint32_t error;
    } refusals[] = {
        {"/bad.dav", dir + "/bad.dav", 2147483655u},
        {"/none.dav", dir + "/none.dav", uint32_t(NETSDK_E_NOT_FOUND)},
        {"/ok.dav", dir + "/no/such/folder/x", uint32_t(NETSDK_E_LOCAL_FILE)},
    };
    for (const Refusal& r : refusals) {
        // rec still holds size 5, drive 33 and cluster 9 from above. Neither new file has that
        // size, so an unknown path cannot match through them.
        putText(rec.data(), kFilePath, kFilePathLen, r.cameraPath);
        // Progress::callback would use the user value 0 as a pointer, so a refused download must
        // not call it.
        EXPECT_EQ(0, CLIENT_DownloadByRecordFile(h, rec.data(), r.local.c_str(), Progress::callback, 0)) << r.cameraPath;
        EXPECT_EQ(r.error, CLIENT_GetLastError()) << r.cameraPath;
    }
}

TEST_F(NetSdk, DeviceLogIsPagedInFixedEntries)
{
    configure(kCamera);
    for (int i = 0; i < 130; ++i) {
        std::string e = R"({"code": 1280, "time": "2024-05-01 10:20:30", "user": "u)" + std::to_string(i) +
                        R"(", "name": "User.Login", "content": "entry )" + std::to_string(i) + R"("})";
        ASSERT_EQ(0, NetSdkFake_AddLog("10.0.0.5", 37777, e.c_str()));
    }
    int32_t h = login();
    std::vector<uint8_t> q(NETSDK_LOG_QUERY_SIZE);
    std::vector<char> buf(422000);
    std::vector<int> counts;
    for (int first = 0;; first += 100) {
        // First and last are both inclusive: 0 to 99, then 100 to 199.
        put32(q.data(), kLogQueryFirst, uint32_t(first));
        put32(q.data(), kLogQueryLast, uint32_t(first + 99));
        int n = -1;
        ASSERT_TRUE(CLIENT_QueryDeviceLog(h, q.data(), buf.data(), int(buf.size()), &n, 10000));
        counts.push_back(n);
        if (first == 100) {
            // The second page starts at entry 100, so one entry size further on lies entry 101.
            const char* e = buf.data() + NETSDK_LOG_ENTRY_SIZE;  // entry 101
            EXPECT_EQ(1280u, get32(e, kLogCode));
            EXPECT_EQ(packLogTime({2024, 5, 1, 10, 20, 30}), get32(e, kLogTime));
            EXPECT_EQ("u101", getText(e, kLogUser, kLogUserLen));
            EXPECT_EQ("User.Login", getText(e, kLogName, kLogNameLen));
            EXPECT_EQ("entry 101", getText(e, kLogContent, kLogContentLen));
        }
        // Tested after the count is stored, so the empty third page shows up as the final 0.
        if (n < 1)
            break;
    }
    EXPECT_EQ((std::vector<int>{100, 30, 0}), counts);
    // A buffer for 3 entries gets 3.
    put32(q.data(), kLogQueryFirst, 0);
    int n = 0;
    // The 10 spare bytes do not hold a fourth entry, and no partial one is counted.
    ASSERT_TRUE(CLIENT_QueryDeviceLog(h, q.data(), buf.data(), 3 * NETSDK_LOG_ENTRY_SIZE + 10, &n, 10000));
    EXPECT_EQ(3, n);
}

TEST_F(NetSdk, RemoteCallsManageFilesAndTheLog)
{
    configure(R"({"address": "10.0.0.5", "files": [{"path": "/a.dav"}, {"path": "/b.dav"}, {"path": "/c.dav"}],
                  "log": [{"content": "one"}, {"content": "two"}]})");
    int32_t h = login();
    // The reply's "result", as JSON text ("none" when there is no reply).
    auto call = [&](const std::string& request) {
        bool ok = false;
        const std::string reply = transmit(h, request, &ok);
        Json::Value v;
        std::istringstream in(reply);
        if (!ok || !(in >> v) || !v.isMember("result"))
            return std::string("none");
        // Numbers and booleans come out as bare JSON text, so an object id can be pasted straight
        // into the next request.
        return Json::writeString(Json::StreamWriterBuilder(), v["result"]);
    };
    const std::string object = call(R"({"method": "FileManager.factory.instance", "params": null})");
    ASSERT_TRUE(object != "none" && object != "false");
    auto remove = [&](const std::string& obj, const std::string& path) {
        return call(R"({"object": )" + obj + R"(, "method": "FileManager.removeFiles", "params": {"fileName": [")" +
                    path + R"("]}})");
    };
    EXPECT_EQ("true", remove(object, "/b.dav"));
    EXPECT_EQ("false", remove(object, "/b.dav")) << "already gone";
    // Object ids start at 1000 for a camera, so 12345 has not been handed out here.
    EXPECT_EQ("false", remove("12345", "/a.dav")) << "not a file manager of this camera";
    // No call passes and one fails, so the same removal works when it is repeated.
    ASSERT_EQ(0, NetSdkFake_Fail("10.0.0.5", 37777, "remove", 0, 1));
    EXPECT_EQ("false", remove(object, "/a.dav")) << "refused once";
    EXPECT_EQ("true", remove(object, "/a.dav"));
    EXPECT_EQ(1, NetSdkFake_FileCount("10.0.0.5", 37777));
    EXPECT_EQ("true", call(R"({"object": )" + object + R"(, "method": "FileManager.destroy", "params": null})"));
    // c.dav still exists, so the refusal comes from the object, whose id ended with destroy.
    EXPECT_EQ("false", remove(object, "/c.dav")) << "destroyed";

    const std::string log = call(R"({"method": "log.factory.instance", "params": null})");
    EXPECT_EQ("true", call(R"({"object": )" + log + R"(, "method": "log.clear", "params": null})"));
    EXPECT_EQ(0, NetSdkFake_LogCount("10.0.0.5", 37777));
    // An unknown method, like text that is not JSON, still gets a reply; its result is false,
    // unlike a call without an answer.
    EXPECT_EQ("false", call(R"({"method": "no.such.method"})"));
    EXPECT_EQ("false", call("not json"));

    // A failure scripted for one method leaves the others alone.
    ASSERT_EQ(0, NetSdkFake_Fail("10.0.0.5", 37777, "transmit:log.destroy", 0, 1));
    EXPECT_NE("none", call(R"({"method": "log.factory.instance"})"));
    EXPECT_EQ("none", call(R"({"object": )" + log + R"(, "method": "log.destroy"})"));
    EXPECT_EQ(uint32_t(NETSDK_E_NO_ANSWER), CLIENT_GetLastError());
    // The failed call did not use up the object, so the repeat can still destroy it.
    EXPECT_EQ("true", call(R"({"object": )" + log + R"(, "method": "log.destroy"})"));

    // Eight bytes are too few for the reply to a method that works otherwise, which leaves the
    // buffer as the cause.
    char small[8];
    const char* req = R"({"method": "log.factory.instance"})";
    EXPECT_FALSE(CLIENT_TransmitInfoForWeb(h, req, uint32_t(strlen(req)), small, sizeof small, nullptr, 10000));
    EXPECT_EQ(uint32_t(NETSDK_E_BUFFER), CLIENT_GetLastError());
    char first[64];
    // Index 0 is the oldest request kept, so the first one this test sent comes back word for
    // word.
    ASSERT_GT(NetSdkFake_Request("10.0.0.5", 37777, 0, first, sizeof first), 0);
    EXPECT_STREQ(R"({"method": "FileManager.factory.instance", "params": null})", first);
}

TEST_F(NetSdk, UpgradeSendsThePackageThenReportsTheCamerasProgress)
{
    configure(R"({"address": "10.0.0.5", "chunkSize": 4096})");
    const std::string package = dir + "/pkg.bin";
    // The temporary stream closes here, so all 10000 bytes are on disk before the upgrade opens
    // the package.
    std::ofstream(package, std::ios::binary) << std::string(10000, 'u');
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<int32_t, int32_t>> steps;
        static void cb(int32_t, int32_t, int32_t total, int32_t sent, uintptr_t user)
        {
            auto* s = reinterpret_cast<Seen*>(user);
            std::lock_guard<std::mutex> g(s->m);
            s->steps.emplace_back(total, sent);
            s->cv.notify_all();
        }
        std::vector<std::pair<int32_t, int32_t>> waitEnd()
        {
            std::unique_lock<std::mutex> g(m);
            // The end is told by a negative second number. The first cannot serve, because it is
            // already -1 in the camera's own progress steps.
            cv.wait_for(g, kPatience, [&] { return !steps.empty() && steps.back().second < 0; });
            return steps;
        }
    };
    int32_t h = login();
    for (bool fails : {false, true}) {
        // Scripted for the second round alone: no upgrade passes and one fails.
        if (fails)
            NetSdkFake_Fail("10.0.0.5", 37777, "upgrade", 0, 1);
        // A new one each round, so the steps of the first upgrade do not mix with those of the
        // second.
        Seen seen;
        int32_t up = CLIENT_StartUpgrade(h, package.c_str(), Seen::cb, reinterpret_cast<uintptr_t>(&seen));
        ASSERT_GT(up, 0);
        ASSERT_TRUE(CLIENT_SendUpgrade(up));
        EXPECT_FALSE(CLIENT_SendUpgrade(up)) << "sent once";
        auto steps = seen.waitEnd();
        EXPECT_TRUE(CLIENT_StopUpgrade(up));
        // In chunks of 4096 bytes the count sent goes 4096, 8192, 10000, the last chunk being the
        // 1808 bytes left.
        std::vector<std::pair<int32_t, int32_t>> expected{{10000, 4096}, {10000, 8192}, {10000, 10000}};
        // The failure comes after the whole package has gone out, so both rounds share the first
        // three steps.
        if (fails) {
            expected.push_back({10000, -2});
        } else {
            // Progress of the camera itself: five steps of 0, 25, 50, 75 and 100 with -1 in place
            // of the total.
            for (int p = 0; p <= 100; p += 25)
                expected.push_back({-1, p});
            expected.push_back({10000, -1});
        }
        EXPECT_EQ(expected, steps);
    }
    // The count is that of one package, not the sum of both rounds.
    EXPECT_EQ(10000, NetSdkFake_UpgradeBytes("10.0.0.5", 37777));
    EXPECT_EQ(0, CLIENT_StartUpgrade(h, (dir + "/missing.bin").c_str(), nullptr, 0));
}

TEST_F(NetSdk, ConfigurationErrorsNameTheirPlace)
{
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {"{", "not JSON"},
        {R"({"cameras": [{"port": 1}]})", "camera 0: \"address\" is required"},
        {R"({"address": "a", "port": 70000})", "\"port\" must be a number from 0 to 65535"},
        {R"({"address": "a", "files": [{"path": "/x", "start": "2024-13-01 00:00:00"}]})", "camera file 0: \"start\""},
        {R"({"address": "a", "files": [{"path": "/x", "hostFile": "/no/such/file"}]})", "cannot be read"},
        {R"({"address": "a", "login": [0, "x"]})", "\"login\" must be an array of error codes"},
    };
    // Messages are matched as a part of the whole text, so a case may give just the piece that
    // names the place or the rule.
    for (const Case& c : cases) {
        EXPECT_EQ(-1, NetSdkFake_Configure(c.json)) << c.json;
        EXPECT_NE(std::string::npos, std::string(NetSdkFake_ConfigError()).find(c.message))
            << c.json << " -> " << NetSdkFake_ConfigError();
    }
    // -1 stands for an unknown camera, where a known one without files would give 0.
    EXPECT_EQ(-1, NetSdkFake_FileCount("a", 37777)) << "nothing of a refused configuration stays";
}

TEST_F(NetSdk, DemoConfigurationIsLoadedAtInit)
{
    // SetUp has already initialised the library, so it is shut down first to let CLIENT_Init read
    // the variable below.
    CLIENT_Cleanup();
    setenv("NETSDK_FAKE_CONFIG", NETSDK_DEMO_CONFIG, 1);
    CLIENT_Init(nullptr, 0);
    // Removed straight after the init, so that later tests in this process do not start with the
    // demo cameras.
    unsetenv("NETSDK_FAKE_CONFIG");
    EXPECT_EQ(3, NetSdkFake_FileCount("192.168.1.64", 37777));
    EXPECT_EQ(1, NetSdkFake_FileCount("127.0.0.1", 37777));
    NetSdkDeviceInfo info{};
    int error = -1;
    // The arbitrary password gets in, so this camera is one that accepts every account.
    EXPECT_GT(CLIENT_Login("192.168.1.65", 37777, "AkjmnopLmdq", "any", &info, &error), 0);
    EXPECT_STREQ("RQV5200000652", info.serial);
}

} // namespace
