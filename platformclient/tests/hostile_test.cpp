// A platform that lies: it closes without answering, sends endless or oversized bodies, or
// redirects the station elsewhere. Every call fails with -1, sends its request no more often than
// a kept connection allows, stays within its time-out and its memory, and reaches no other host.
#include "support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

using namespace qt;
namespace fs = std::filesystem;

namespace {

class Hostile : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        folder = fake.dir() + "/pkg";
        fs::create_directories(folder);
        writeFile(folder + "/clip.mp4", "0123456789");
        put(login.URL, url);
        put(login.ClientID, u"8080");
        put(video.FileName, u"clip.mp4");
        put(video.MediaType, u"Video");
        put(bind.DeviceID, u"DEV1");
        put(dev.DeviceID, u"DEV1");
    }

    struct Operation {
        const char* name;
        std::string route;  // the fake platform's name of the request
        bool kept;          // goes over the connection kept for the platform
        std::function<int()> call;
    };

    std::vector<Operation> operations() {
        const char16_t* u = url.c_str();
        const char16_t* t = u"tk";
        return {
            {"login", "Login", true, [=] { return VkMgrlogin(login, token, 16); }},
            {"keep-alive", "KeepAlive", true, [=] { return VkMgrKeepAlive(u, t); }},
            {"logout", "LogOut", true, [=] { return VkMgrLogout(u, t); }},
            {"media file", "MediaFiles", true, [=] { return VkMgrUploadFileinfo(u, t, video); }},
            {"media file update", "UpdateMediaFiles", true, [=] { return VkMgrUpdateFileinfo(u, t, video); }},
            {"media file withdrawal", "MediaFiles", true, [=] { return VkMgrDelFileinfo(u, t, video); }},
            {"disk", "DiskInfo", true, [=] { return VkMgrUploadDiskInfo(u, t, 100, 50); }},
            {"station version", "VersionInfo", true, [=] { return VkMgrUploadVersion(u, t, u"V1"); }},
            {"binding", "Binding", true, [=] { return VkMgrBindDev(u, t, bind); }},
            {"device version", "DevVersionInfo", true, [=] { return VkMgrUploadDevVersion(u, t, dev); }},
            {"device connection", "DeviceConnectionInfo", true, [=] { return VKMgrDevJoin(u, t, dev); }},
            {"alarm", "Alarm", true, [=] { return VkMgrAlarm(u, t, 1); }},
            {"time", "Time", true, [=] { return VkMgrGetTime(u, t, out); }},
            {"users", "UserInfo", true, [=] { return VkMgrGetUserinfo(u, t, &user, 1); }},
            {"bound user", "BindedUserInfo", true, [=] { return VkMgrGetBindedUserinfo(u, t, u"DEV1", user); }},
            {"police ID", "Binding", true, [=] { return VkMgrGetPoliceID(u, t, u"DEV1", out); }},
            {"long device ID", "GetDeviceLongID", true, [=] { return VkMgrGetLongDeviceId(u, t, u"DEV1", out); }},
            {"object store", "getid.do", false,
             [=] { return VkMgrUploadFile(u, u"clip.mp4", u16(folder + "/clip.mp4").c_str(), 10, stored, running); }},
            {"version file", "qel/VkVersion.xml", false,
             [=] { return VkMgrGetVersionInfo(u, t, version, sizeof version); }},
            {"package", "qel/V2.bin", false, [=] { return VkMgrDownloadFile(u, t, u"V2.bin", u16(folder).c_str(), 4); }},
        };
    }

    // Requests the fake platform recorded under an operation's route.
    std::size_t received(const std::string& route) { return fake.requests("/" + route).size(); }

    std::string folder;
    VkloginInfo login{};
    VkFileInfo video{};
    VkBindInfo bind{};
    VkDevJoinInfo dev{};
    VkUserInfo user{};
    char16_t token[16] = {};
    char16_t out[32] = {};
    char16_t stored[256] = {};
    unsigned char version[64] = {};
    std::atomic<bool> running{true};
};

// A platform that reads the request and closes (or resets) the connection without an answer:
// a new connection carries the request once, a kept one at most twice, the second time on a new
// connection.
TEST_F(Hostile, ClosedWithoutAnswerIsSentAtMostTwice) {
    for (const char* how : {"fin", "reset"}) {
        for (const Operation& op : operations()) {
            const std::string name = std::string(op.name) + " (" + how + ")";
            value down = value::object();
            down["drop"] = value::string(how);
            value up = parse(R"({"drop":false})");

            fake.reset();
            fake.set(down);
            EXPECT_EQ(op.call(), -1) << name << " on a new connection";
            EXPECT_EQ(received(op.route), 1u) << name << " on a new connection";
            fake.set(up);
            if (!op.kept) continue;

            ASSERT_EQ(VkMgrKeepAlive(url.c_str(), u"tk"), 1002) << name;  // answered: its connection stays
            const int kept = fake.requests("/KeepAlive").back().at("peer_port").as_integer();
            fake.reset();
            fake.set(down);
            EXPECT_EQ(op.call(), -1) << name << " on a kept connection";
            const auto requests = fake.requests("/" + op.route);
            ASSERT_GE(requests.size(), 1u) << name;
            EXPECT_EQ(requests[0].at("peer_port").as_integer(), kept) << name;
            EXPECT_LE(requests.size(), 2u) << name << " on a kept connection";
            if (requests.size() == 2) {
                EXPECT_NE(requests[1].at("peer_port").as_integer(), kept) << name;
            }
            fake.set(up);
        }
    }
}

// A 3xx is a failure like any other answer but 200: nothing is sent where it points.
TEST_F(Hostile, RedirectIsNeverFollowed) {
    testkit::FakePlatform other;
    for (int status : {301, 302, 303, 307, 308}) {
        for (const Operation& op : operations()) {
            value redirect = value::object();
            redirect["status"] = value::number(status);
            redirect["headers"] = value::object();
            redirect["headers"]["Location"] = value::string(other.url() + "/qel/rest/webService/KeepAlive?TokenID=tk");
            fake.script(op.route, value::array({redirect}));
            EXPECT_EQ(op.call(), -1) << op.name << " answered " << status;
        }
    }
    EXPECT_EQ(other.log().size(), 0u) << other.log().serialize();
}

// Answers far larger than any real one, or never ending, in every framing: each call fails within
// its time-out, its process's memory stays within 64 MiB of where it stood, and no package is left.
struct Probe {
    int rc = -2;
    long ms = 0;
    long grewKiB = 0;
};

Probe probe(const std::string& op, const std::string& url, const std::string& folder) {
    const std::string cmd = std::string(QUILLET_PROBE) + " " + op + " " + url + " " + folder;
    FILE* p = popen(cmd.c_str(), "r");
    Probe r;
    if (!p) return r;
    char line[256];
    while (fgets(line, sizeof line, p)) std::sscanf(line, "%d %ld %ld", &r.rc, &r.ms, &r.grewKiB);
    pclose(p);
    return r;
}

TEST_F(Hostile, OversizedOrEndlessAnswerFailsWithinItsTimeAndMemory) {
    constexpr long kMiB = 1024 * 1024;
    constexpr long kTimeoutMs = 5000;
    struct Flood {
        const char* name;
        std::string spec;
    } floods[] = {
        {"256 MiB with its length", R"({"size":268435456,"framing":"length"})"},
        {"256 MiB to the end of the connection", R"({"size":268435456,"framing":"close"})"},
        {"256 MiB in chunks of 1 MiB", R"({"size":268435456,"framing":"chunked"})"},
        {"256 MiB in one chunk", R"({"size":268435456,"framing":"chunked","chunk":268435456})"},
        {"a length of 1 TiB", R"({"size":4096,"framing":"length","announce":1099511627776})"},
    };
    struct Target {
        const char* op;
        const char* route;
    } targets[] = {{"keepalive", "KeepAlive"},
                   {"users", "UserInfo"},
                   {"upload", "getid.do"},
                   {"version", "qel/VkVersion.xml"},
                   {"package", "qel/V2.bin"}};
    auto check = [&](const Target& t, const std::string& spec, const std::string& name, bool slow) {
        value flood = value::object();
        flood["flood"] = parse(spec);
        fake.script(t.route, value::array({flood}));
        const Probe r = probe(t.op, fake.url(), folder);
        EXPECT_EQ(r.rc, -1) << name;
        // A slow answer ends with the time-out; any other at once, long before it.
        EXPECT_LT(r.ms, slow ? kTimeoutMs + 3000 : kTimeoutMs) << name;
        if (slow) {
            EXPECT_GE(r.ms, kTimeoutMs - 100) << name;
        }
        EXPECT_LT(r.grewKiB * 1024, 64 * kMiB) << name;
        EXPECT_FALSE(fs::exists(folder + "/upgradefile.tmp")) << name;
        EXPECT_FALSE(fs::exists(folder + "/V2.bin")) << name;
    };
    for (const Target& t : targets)
        for (const Flood& f : floods) check(t, f.spec, std::string(t.op) + ": " + f.name, false);
    // A body that drips, or stops short of its length: the whole exchange keeps its time-out.
    for (const Target& t : {targets[0], targets[3]}) {
        check(t, R"({"size":100,"framing":"length","trickle":0.2})", std::string(t.op) + ": dripping", true);
        check(t, R"({"size":10,"framing":"length","announce":1000,"stall":20})", std::string(t.op) + ": stalled", true);
    }
}

}  // namespace
