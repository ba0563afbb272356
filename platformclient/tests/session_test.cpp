// Login, keep-alive, logout and the envelope every platform operation shares.
#include "support.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qt;

namespace {

// Drives the session calls against a fake platform and checks both sides: the result the caller
// gets and the request the platform recorded. Tests that need a session log in first and pass the
// token on, while others script a single answer to reach one branch of the reply handling. The
// later tests leave the envelope and cover null arguments, an unreachable or silent platform,
// parallel calls and https.
class Session : public PlatformTest {};

TEST_F(Session, LoginSendsTheAccountAndCopiesTheToken) {
    fake.set(parse(R"({"token":"abc"})"));
    VkloginInfo info{};
    put(info.URL, url);
    put(info.ClientID, u"8080");
    char16_t token[16];
    // Filled with x so that the terminator found below must have been written by the call.
    std::fill(std::begin(token), std::end(token), u'x');
    ASSERT_EQ(VkMgrlogin(info, token, 16), 0);
    EXPECT_EQ(std::u16string(token), u"abc");

    value r = only("/Login");
    EXPECT_EQ(r.at("method").as_string(), "POST");
    EXPECT_EQ(r.at("target").as_string(), "/qel/rest/webService/Login");
    EXPECT_EQ(r.at("headers").at("content-type").as_string(), "application/json; charset=utf-8");
    // The account is not part of the login structure; it comes from the settings file. Comparing
    // the raw text also fixes the order of the members and the absence of blanks.
    EXPECT_EQ(r.at("body_text").as_string(),
              R"({"Info":{"ClientID":"8080","UserName":"system","Password":"123456"}})");
}

// The first case has an empty script, so the fake platform checks the password itself and refuses
// with 2001. The other two script a successful envelope whose token is missing or is a number,
// which gives -1.
TEST_F(Session, RefusedOrIncompleteLoginLeavesTheTokenBuffer) {
    struct Case {
        const char* name;
        std::string settings;
        value script;
        int expected;
    } cases[] = {
        {"wrong password", "[StationAccount]\nUserName=system\nPassword=999999\n", value::array(), 2001},
        {"no TokenID", "[StationAccount]\nPassword=123456\n", answers({answer(envelope("0"))}), -1},
        {"TokenID not text", "[StationAccount]\nPassword=123456\n",
         answers({answer(envelope("0", R"("TokenID":5)"))}), -1},
    };
    for (auto& c : cases) {
        // Rewritten before each login, so the account has to be read from the file at every call.
        writeFile(configPath_, c.settings);
        if (c.script.size()) fake.script("Login", c.script);
        VkloginInfo info{};
        put(info.URL, url);
        char16_t token[16];
        std::fill(std::begin(token), std::end(token), u'x');
        EXPECT_EQ(VkMgrlogin(info, token, 16), c.expected) << c.name;
        // Compares all 16 units by length, since an untouched buffer has no terminator to stop at.
        EXPECT_EQ(std::u16string(token, 16), std::u16string(16, u'x')) << c.name;
    }
}

TEST_F(Session, AccountDefaultsToTheSystemUserWithoutSettings) {
    setenv("QUILLET_CONFIG", (fake.dir() + "/missing.conf").c_str(), 1);
    VkloginInfo info{};
    put(info.URL, url);
    char16_t token[16] = {};
    // The result is left unchecked: this test is about the account that is sent, not about the
    // answer.
    VkMgrlogin(info, token, 16);
    value body = only("/Login").at("json").at("Info");
    EXPECT_EQ(body.at("UserName").as_string(), "system");
    EXPECT_EQ(body.at("Password").as_string(), "");
}

// The file holds the station's platform password in the clear: the user's alone.
TEST_F(Session, AnAccountFileOpenToOthersIsNarrowedAtLogin) {
    const std::string text = "[StationAccount]\nUserName=system\nPassword=123456\n";
    writeFile(configPath_, text);
    // Set explicitly, because the mode of a newly written file depends on the umask.
    ASSERT_EQ(chmod(configPath_.c_str(), 0644), 0);
    fake.set(parse(R"({"token":"abc"})"));
    EXPECT_EQ(login(), u"abc");
    struct stat st {};
    ASSERT_EQ(stat(configPath_.c_str(), &st), 0);
    // The mask keeps the set-ID and sticky bits in the comparison, so exactly 0600 must remain.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(configPath_, std::ios::binary);
    // Narrowing the mode must leave the contents as they were, byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(Session, TokenLongerThanTheBufferIsCutWithTerminator) {
    fake.set(parse(R"({"token":"ABCDEFGHIJKLMNOPQRST"})"));
    VkloginInfo info{};
    put(info.URL, url);
    // One unit more than the call is told about, as a guard. A size of 16 leaves room for 15
    // characters and the terminator, so the 20-character token ends at O, and a cut token still
    // counts as success.
    char16_t token[17];
    std::fill(std::begin(token), std::end(token), u'x');
    ASSERT_EQ(VkMgrlogin(info, token, 16), 0);
    EXPECT_EQ(std::u16string(token), u"ABCDEFGHIJKLMNO");
    EXPECT_EQ(token[16], u'x');  // nothing written past the given size
}

TEST_F(Session, KeepAliveAndLogoutCarryTheToken) {
    std::u16string token = login();
    EXPECT_EQ(VkMgrKeepAlive(url.c_str(), token.c_str()), 0);
    EXPECT_EQ(VkMgrLogout(url.c_str(), token.c_str()), 0);
    // Asks again with the ended token: the platform's own error code is passed through, where -1
    // would mean that the call itself failed.
    EXPECT_EQ(VkMgrKeepAlive(url.c_str(), token.c_str()), 1002);  // the platform dropped the session

    auto keepAlives = fake.requests("/KeepAlive");
    ASSERT_EQ(keepAlives.size(), 2u);
    value logout = only("/LogOut");
    // Only the first keep-alive is compared; the second was sent after the logout. Both requests
    // have an empty body yet still name a JSON content type.
    for (const value& r : {keepAlives[0], logout}) {
        EXPECT_EQ(r.at("method").as_string(), "POST");
        EXPECT_EQ(r.at("query_raw").as_string(), "TokenID=" + u8(token));
        EXPECT_EQ(r.at("body_size").as_integer(), 0);
        EXPECT_EQ(r.at("headers").at("content-type").as_string(), "application/json; charset=utf-8");
    }
}

// An unescaped & would end the token and start another parameter, and # would cut off the rest of
// the query. An empty token still sends its parameter name. The result of the logout is ignored,
// since these tokens belong to no session.
TEST_F(Session, TokenIsEscapedAsAQueryValue) {
    struct Case {
        std::u16string token;
        std::string wire;
    } cases[] = {{u"tk0001", "TokenID=tk0001"}, {u"", "TokenID="}, {u"a b&c=d#", "TokenID=a%20b%26c%3Dd%23"}};
    for (auto& c : cases) {
        // Drops the previous case's request, so that only() finds just this one.
        fake.reset();
        VkMgrLogout(url.c_str(), c.token.c_str());
        value r = only("/LogOut");
        EXPECT_EQ(r.at("path").as_string(), "/qel/rest/webService/LogOut");
        EXPECT_EQ(r.at("query_raw").as_string(), c.wire);
        EXPECT_EQ(r.at("query").at("TokenID").as_string(), u8(c.token));
    }
}

// A call returns the platform's ErrorCode only if the status is 200, the body decodes, Result is
// the boolean true and ErrorCode is a string; otherwise it returns -1. The string is read up to
// its first non-digit, so " 12x" gives 12 and "abc" gives 0, which the caller sees as success.
TEST_F(Session, EnvelopeDecidesTheResult) {
    std::u16string token = login();
    // Base64 lets the script carry bytes that JSON text cannot hold, such as 0xff in the last
    // case.
    auto raw = [](const std::string& text) {
        value a = value::object();
        a["raw_b64"] = value::string(utility::conversions::to_base64(std::vector<unsigned char>(text.begin(), text.end())));
        return a;
    };
    auto status = [](int code) {
        value a = value::object();
        a["status"] = value::number(code);
        return a;
    };
    struct Case {
        const char* name;
        value script;
        int expected;
    } cases[] = {
        {"success", answer(envelope("0")), 0},
        {"platform error", answer(envelope("2001")), 2001},
        {"Result false", answer(parse(R"({"Result":false,"ResultInfo":{"ErrorCode":"0"}})")), -1},
        {"Result not boolean", answer(parse(R"({"Result":"true","ResultInfo":{"ErrorCode":"0"}})")), -1},
        {"ErrorCode a number", answer(parse(R"({"Result":true,"ResultInfo":{"ErrorCode":0}})")), -1},
        {"ErrorCode without digits", answer(envelope("abc")), 0},
        {"ErrorCode with leading blanks", answer(envelope(" 12x")), 12},
        {"negative ErrorCode", answer(envelope("-7")), -7},
        {"no ResultInfo", answer(parse(R"({"Result":true})")), -1},
        {"no ErrorCode", answer(parse(R"({"Result":true,"ResultInfo":{}})")), -1},
        {"status 404", status(404), -1},
        {"status 500", status(500), -1},
        {"status 201", status(201), -1},
        {"not JSON", raw("<html>busy</html>"), -1},
        {"empty body", raw(""), -1},
        {"not code page 936", raw("{\"Result\":true,\"ResultInfo\":{\"ErrorCode\":\"0\",\"X\":\"\xff\xff\"}}"), -1},
    };
    for (auto& c : cases) {
        // One answer is scripted for one call, so a case cannot use up the answer of the next.
        fake.script("KeepAlive", answers({c.script}));
        EXPECT_EQ(VkMgrKeepAlive(url.c_str(), token.c_str()), c.expected) << c.name;
    }
}

TEST_F(Session, ReplyTextInCodePage936ArrivesAsUtf16) {
    std::u16string token = login();
    fake.set(parse(R"({"time":"2026年12月17日 08:00"})"));
    char16_t time[32] = {};
    ASSERT_EQ(VkMgrGetTime(url.c_str(), token.c_str(), time), 0);
    // Each Chinese character takes two bytes in the reply but one unit here, so a wrong conversion
    // would show in the text as well as in its length.
    EXPECT_EQ(std::u16string(time), u"2026年12月17日 08:00");
}

// Each call gets one null among otherwise usable arguments, so the -1 can be put down to that
// null.
TEST_F(Session, NullArgumentsFailWithoutTraffic) {
    char16_t out[32];
    VkUserInfo user{};
    VkFileInfo file{};
    unsigned char buf[16];
    std::atomic<bool> running{true};
    const char16_t* u = url.c_str();
    const char16_t* t = u"tk";
    EXPECT_EQ(VkMgrKeepAlive(u, nullptr), -1);
    EXPECT_EQ(VkMgrKeepAlive(nullptr, t), -1);
    EXPECT_EQ(VkMgrLogout(u, nullptr), -1);
    EXPECT_EQ(VkMgrUploadFileinfo(u, nullptr, file), -1);
    EXPECT_EQ(VkMgrGetTime(u, t, nullptr), -1);
    EXPECT_EQ(VkMgrGetUserinfo(u, t, nullptr, 3), -1);
    EXPECT_EQ(VkMgrGetBindedUserinfo(u, t, nullptr, user), -1);
    EXPECT_EQ(VkMgrGetPoliceID(u, t, u"dev", nullptr), -1);
    EXPECT_EQ(VkMgrUploadVersion(u, t, nullptr), -1);
    EXPECT_EQ(VkMgrUploadFile(u, u"a.mp4", nullptr, 10, out, running), -1);
    EXPECT_EQ(VkMgrGetVersionInfo(u, nullptr, buf, 16), -1);
    EXPECT_EQ(VkMgrDownloadFile(u, t, u"p.bin", nullptr, 10), -1);
    VkloginInfo info{};
    put(info.URL, url);
    EXPECT_EQ(VkMgrlogin(info, nullptr, 16), -1);
    // The empty log shows that the arguments are checked before anything is sent; a -1 alone could
    // also come from a failed exchange.
    EXPECT_EQ(fake.log().size(), 0u);
}

TEST_F(Session, UnreachablePlatformFails) {
    // A port that was just free: nothing listens there.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system choose a free one; getsockname then reads back
    // which it was. Closing the socket without listening leaves an address that refuses
    // connections.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    std::u16string closed = u16("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    EXPECT_EQ(VkMgrKeepAlive(closed.c_str(), u"tk"), -1);
    EXPECT_EQ(VkMgrKeepAlive(u"not a url", u"tk"), -1);
}

TEST_F(Session, SilentPlatformTimesOut) {
    fake.set(parse(R"({"time":"2026-12-17 08:00:00"})"));
    std::u16string token = login();
    // The answer comes after 7 seconds, later than the 5-second time-out the calls keep.
    fake.script("KeepAlive", parse(R"([{"delay":7}])"));
    EXPECT_EQ(VkMgrKeepAlive(url.c_str(), u"tk"), -1);
    // The late answer stays with the connection that timed out: the next call gets its own.
    char16_t time[32] = {};
    // If the timed-out connection were used again, this call could read the late keep-alive answer
    // as its own. The exact time below shows that it did not.
    EXPECT_EQ(VkMgrGetTime(url.c_str(), token.c_str(), time), 0);
    EXPECT_EQ(std::u16string(time), u"2026-12-17 08:00:00");
}

TEST_F(Session, CallsFromSeveralThreadsComplete) {
    std::u16string token = login();
    // Threads only count failures here; the check itself is made after all of them have been
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                char16_t time[32];
                int rc = (t % 2) ? VkMgrKeepAlive(url.c_str(), token.c_str())
                                 : VkMgrGetTime(url.c_str(), token.c_str(), time);
                if (rc != 0) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // One login and 4 x 10 calls make 41, so no request was lost and none was sent twice.
    EXPECT_EQ(fake.log().size(), 41u);
}

}  // namespace

namespace {

// An https address: the platform's certificate must be trusted and name the host; the
// connection is kept like a plain one.
TEST(Https, CertificateIsCheckedAndTheConnectionKept) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quillet-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const char* name : {"good", "other", "unknown"}) ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0700), 0);
    // Each refused certificate fails for one reason only: other is in the trust file but names
    // another address, while unknown names the right address but is not in the file.
    const std::string good = testkit::makeCertificate(dir + "/good", "IP:127.0.0.1");
    const std::string other = testkit::makeCertificate(dir + "/other", "IP:127.0.0.2");
    const std::string unknown = testkit::makeCertificate(dir + "/unknown", "IP:127.0.0.1");
    // Trusted: the first two, as the system's store would hold them.
    writeFile(dir + "/trusted.pem", readFile(dir + "/good/cert.pem") + readFile(dir + "/other/cert.pem"));
    // Has to be in place before the first https call, which is when the certificates to trust are
    // looked up.
    setenv("SSL_CERT_FILE", (dir + "/trusted.pem").c_str(), 1);

    {
        testkit::FakePlatform platform("system:123456", good);
        const std::u16string url = u16(platform.url());
        // Even an error code from the platform proves that the handshake succeeded and a reply was
        // read.
        EXPECT_EQ(VkMgrKeepAlive(url.c_str(), u"tk"), 1002);  // answered: no such session
        EXPECT_EQ(VkMgrKeepAlive(url.c_str(), u"tk"), 1002);
        const auto requests = platform.requests("/KeepAlive");
        ASSERT_EQ(requests.size(), 2u);
        // The same client port on both requests means that the second went over the first one's
        // connection.
        EXPECT_EQ(requests[0].at("peer_port").as_integer(), requests[1].at("peer_port").as_integer());
    }
    for (const std::string& tls : {other, unknown}) {
        testkit::FakePlatform platform("system:123456", tls);
        const std::u16string url = u16(platform.url());
        EXPECT_EQ(VkMgrKeepAlive(url.c_str(), u"tk"), -1) << tls;
        // The refusal must come during the handshake: an empty log shows that no request, and so
        // no token, reached the platform.
        EXPECT_EQ(platform.log().size(), 0u) << tls;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
