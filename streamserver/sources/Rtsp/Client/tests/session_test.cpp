// Client sessions against the scripted peer: the request road, challenges, failures, redirects,
// server requests, liveness and the SETUP forms of each transport.
#include "LogCapture.h"
#include "PeerKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <set>

using namespace ClientTest;
using StreamSvrTest::LogCapture;

namespace {

::testing::Environment* const kNetworkEnvironment = ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

// Only the network is shared by the suite. Each test builds its own Peer and Road, so connections,
// sequence numbers and message counts start afresh wherever a new pair is made.
class ClientSession : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setUpNetwork(); }
};

// A header the request lacks gives an empty string rather than an error, since JsonCpp reads a
// missing member as null and null as "". Checks for an absent Authorization rely on this.
std::string header(const Json::Value& request, const char* name) { return request["headers"][name].asString(); }

// Every request and reply text the session shows its observer.
struct Texts {
  // Guards seen, so that the session may report from a thread other than the one that reads the
  // list through firstWords().
  std::mutex lock;
  std::vector<std::string> seen;
  void on(const char* text) {
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(text);
  }
  // The observer is bound to this object's address, so a Texts must stay in place for as long as
  // its session can still report.
  CRtspClientSessionImpl::MessageObserver observer() { return CRtspClientSessionImpl::MessageObserver(&Texts::on, this); }
  std::vector<std::string> firstWords() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    for (const std::string& t : seen) out.push_back(t.substr(0, t.find_first_of(" ")));
    return out;
  }
};

// Runs the session to MSG_RTSP_PLAY: READY, then Play.
bool playRoad(Road& road, const std::string& url, Texts* texts = nullptr) {
  if (road.connect(url, texts ? texts->observer() : CRtspClientSessionImpl::MessageObserver()) != 0) return false;
  // connect() returning 0 means only that the attempt has begun; later failures arrive as
  // messages. Play is refused with -1 before the stream is described, so READY has to come first.
  if (!road.owner->waitFor(MSG_RTSP_READY)) return false;
  if (road.session->Play() != 0) return false;
  return road.owner->waitFor(MSG_RTSP_PLAY);
}

} // namespace

TEST_F(ClientSession, RoadOverEachTransport) {
  const struct {
    int kind;
    const char* video;
    const char* audio;
  } cases[] = {
      {rtspClientTcp, "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"},
      {rtspClientUdp, "RTP/AVP/UDP;unicast;client_port=", "RTP/AVP/UDP;unicast;client_port="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Peer peer;
    Road road(c.kind);
    Texts texts;
    ASSERT_TRUE(playRoad(road, peer.url("cam/realmonitor?channel=1&subtype=0"), &texts));
    road.session->PostRequest(rtspPause);
    ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_PAUSE));
    // Requests and replies alternate, six exchanges in twelve entries, with one SETUP for each of
    // the two tracks. The list is read before close(), so it holds no TEARDOWN.
    EXPECT_EQ((std::vector<std::string>{"OPTIONS", "RTSP/1.0", "DESCRIBE", "RTSP/1.0", "SETUP", "RTSP/1.0", "SETUP",
                                        "RTSP/1.0", "PLAY", "RTSP/1.0", "PAUSE", "RTSP/1.0"}),
              texts.firstWords());
    road.close();
    // The peer receives TEARDOWN on its own side of the connection, so the test waits for it
    // before comparing the full list of methods.
    ASSERT_TRUE(peer.waitRequest("TEARDOWN"));
    EXPECT_EQ((std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "PAUSE", "TEARDOWN"}),
              peer.methods());
    const std::vector<Json::Value> r = peer.requests();
    for (const Json::Value& q : r) EXPECT_EQ("Rtsp Client/3.0", header(q, "User-Agent"));
    int cseq = 1;
    // The numbering has no gaps: the seven requests, TEARDOWN included, carry CSeq 1 to 7.
    for (const Json::Value& q : r) EXPECT_EQ(std::to_string(cseq++), q["cseq"].asString());
    // The track's control name is appended after a slash at the very end of the URL, behind the
    // query, giving "...&subtype=0/trackID=0".
    const std::string base = peer.url("cam/realmonitor?channel=1&subtype=0/");
    EXPECT_EQ(base + "trackID=0", r[2]["url"].asString());
    EXPECT_EQ(base + "trackID=1", r[3]["url"].asString());
    // Position 0 makes this a prefix check. The UDP ports differ from run to run, so the expected
    // text stops at "client_port=".
    EXPECT_EQ(0u, header(r[2], "Transport").find(c.video)) << header(r[2], "Transport");
    EXPECT_EQ(0u, header(r[3], "Transport").find(c.audio)) << header(r[3], "Transport");
    // r[4] is the PLAY, the first request after both SETUPs, and it must carry the session id.
    EXPECT_EQ("7E5E55", header(r[4], "Session"));
    EXPECT_EQ(0, road.owner->count(MSG_RTSP_FAIL));
    if (c.kind == rtspClientUdp) {
      // Two tracks, two pairs of consecutive local ports, as asked in the SETUPs.
      const std::string t = header(r[2], "Transport");
      // "client_port=" is 12 characters long, and stoi stops at the dash:
      // "client_port=45510-45511" would give 45510, and the check below then wants 45510-45511.
      const int port = std::stoi(t.substr(t.find("client_port=") + 12));
      EXPECT_NE(std::string::npos, t.find("client_port=" + std::to_string(port) + "-" + std::to_string(port + 1)));
    }
  }
}

TEST_F(ClientSession, AnswersEveryChallengeForm) {
  const struct {
    const char* name;
    const char* auth;
  } cases[] = {
      {"basic", R"({"scheme":"basic","user":"admin","password":"s3cret","realm":"dev"})"},
      {"digest", R"({"scheme":"digest","user":"admin","password":"s3cret","realm":"dev","nonce":"a1b2"})"},
      {"digest-qop", R"({"scheme":"digest","user":"admin","password":"s3cret","realm":"dev","nonce":"a1b2",
                        "qop":"auth","opaque":"xyz"})"},
      {"digest-sess", R"({"scheme":"digest","user":"admin","password":"s3cret","realm":"dev","nonce":"n0",
                         "qop":"auth","algorithm":"MD5-sess"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The auth object is pasted into the scenario as it stands, so each row must be complete JSON
    // by itself.
    Peer peer(std::string(R"({"auth":)") + c.auth + "}");
    Road road(rtspClientTcp);
    road.session->SetAuthrization("admin", "s3cret");
    ASSERT_TRUE(playRoad(road, peer.url("live")));
    road.close();
    ASSERT_TRUE(peer.waitRequest("TEARDOWN"));
    const std::vector<Json::Value> r = peer.requests();
    // The first OPTIONS is challenged, then every request but a Digest TEARDOWN passes.
    ASSERT_GE(r.size(), 7u);
    EXPECT_FALSE(r[0]["auth"].asBool());
    std::set<std::string> cnonces;
    for (size_t i = 1; i < r.size(); ++i) {
      const std::string method = r[i]["method"].asString();
      // The check works both ways: a Digest TEARDOWN must be seen as not authorized, while the
      // Basic one must pass like the requests before it.
      const bool digestTeardown = method == "TEARDOWN" && std::string(c.name) != "basic";
      EXPECT_EQ(!digestTeardown, r[i]["auth"].asBool()) << method;
      const std::string value = header(r[i], "Authorization");
      const size_t at = value.find("cnonce=\"");
      // The marker cnonce=" is 8 characters long and the 32 after it are the value. The set drops
      // repeats, so its size is the number of different values sent.
      if (at != std::string::npos) cnonces.insert(value.substr(at + 8, 32));
    }
    if (std::string(c.name) == "digest-qop") {
      // The unauthorized first OPTIONS and the TEARDOWN add no value of their own. A run of seven
      // requests (two OPTIONS, DESCRIBE, two SETUPs, PLAY, TEARDOWN) must therefore show five.
      EXPECT_EQ(r.size() - 2, cnonces.size()); // a new cnonce each time
    }
    // A challenge the session can answer is settled without telling the owner; MSG_RTSP_AUTH is
    // what the owner gets once the credentials keep being refused.
    EXPECT_EQ(0, road.owner->count(MSG_RTSP_AUTH));
  }
}

TEST_F(ClientSession, WrongPasswordIsRetriedTwiceThenLeftAlone) {
  Peer peer(R"({"auth":{"scheme":"digest","user":"admin","password":"right","realm":"dev","nonce":"n1"}})");
  // Created before the session, so that the log lines of the whole exchange are captured for the
  // password check at the end.
  LogCapture cap;
  Road road(rtspClientTcp);
  road.session->SetAuthrization("admin", "wrong");
  ASSERT_EQ(0, road.connect(peer.url("live")));
  ASSERT_TRUE(peer.waitRequest("OPTIONS", 3));
  ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_AUTH));
  // Leaves time for a fourth OPTIONS to show up. The three allowed are the plain one and two
  // retries, and the outcome is MSG_RTSP_AUTH, not MSG_RTSP_FAIL.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(3, peer.count("OPTIONS"));
  EXPECT_EQ(0, peer.count("DESCRIBE"));
  EXPECT_EQ(0, road.owner->count(MSG_RTSP_FAIL));
  // Passwords never reach the log.
  EXPECT_EQ(0, cap.count("wrong"));
}

TEST_F(ClientSession, FailuresReachTheOwnerOnce) {
  const struct {
    const char* name;
    const char* scenario;
    bool play; // the failure comes after Play
    // The attachment of MSG_RTSP_FAIL. Different causes can share one: the 404 and the 461 give
    // the same code, and so do the 305, the reply without SDP and the 300.
    long code;
  } cases[] = {
      {"describe 404", R"({"rules":[{"method":"DESCRIBE","status":404}]})", false, 0x10090193},
      {"describe 503", R"({"rules":[{"method":"DESCRIBE","status":503}]})", false, 0x100901F7},
      {"describe 305", R"({"rules":[{"method":"DESCRIBE","status":305}]})", false, 0x10090190},
      {"describe no sdp", R"({"rules":[{"method":"DESCRIBE","status":200}]})", false, 0x10090190},
      {"options 300", R"({"rules":[{"method":"OPTIONS","status":300,"headers":{"Public":"OPTIONS"}}]})", false,
       0x10090190},
      {"setup 461", R"({"rules":[{"method":"SETUP","status":461}]})", true, 0x10090193},
      {"closed", R"({"rules":[{"method":"OPTIONS","status":200,"headers":{"Public":"OPTIONS"},"close":true}]})",
       false, 0x110A0003},
      {"internal error", R"({"rules":[{"method":"PLAY","status":200,"send":
        "GET_PARAMETER {url} RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters\r\nContent-Length: 24\r\n\r\nOffLine:Internal Error\r\n"}]})",
       true, 0x100901F4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.scenario);
    Road road(rtspClientTcp);
    ASSERT_EQ(0, road.connect(peer.url("live")));
    // In these rows the scripted failure hangs on SETUP or PLAY, which the session sends only
    // after Play(). Without that call nothing would fail and the wait below would run out.
    if (c.play) {
      ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_READY));
      road.session->Play();
    }
    ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(c.code, road.owner->attachOf(MSG_RTSP_FAIL));
    // waitFor returns at the first failure, so a second one is given 100 ms to appear before
    // counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, road.owner->count(MSG_RTSP_FAIL));
  }
}

TEST_F(ClientSession, ConnectionFailures) {
  {
    Road road(rtspClientTcp);
    // Addresses that cannot be resolved or have no host are refused by connect() itself, with no
    // need to wait for a message. The .invalid domain is reserved and never resolves.
    EXPECT_EQ(-1, road.connect("rtsp://no-such-host.invalid/live"));
    EXPECT_EQ(-1, road.connect("rtsp://"));
  }
  int port;
  {
    Peer peer;
    port = peer.port(); // nobody listens there once the peer is gone
  }
  {
    Road road(rtspClientTcp);
    // A refused connection differs from a bad address: connect() still returns 0 and the refusal
    // reaches the owner as a message.
    ASSERT_EQ(0, road.connect("rtsp://127.0.0.1:" + std::to_string(port) + "/live"));
    ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(0x110A0002, road.owner->attachOf(MSG_RTSP_FAIL));
  }
  // A listener whose queue is full drops the handshake: the connect times out after five seconds.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // sin_port is still 0, so the kernel picks a free port. getsockname then writes it back into the
  // same structure, which the fillers and the URL below both use.
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(listener, 0));
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  std::vector<int> fillers;
  // Linux lets a backlog of 0 hold one finished connection that nobody accepts, so two attempts
  // are enough to fill the queue. They are non-blocking because the surplus one would otherwise
  // hang the test.
  for (int i = 0; i < 2; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Road road(rtspClientTcp);
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(0, road.connect("rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live"));
  ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_FAIL, 9000));
  EXPECT_EQ(0x110A0004, road.owner->attachOf(MSG_RTSP_FAIL));
  // The lower bound shows that the failure came from the time-out and not from a quick refusal;
  // 100 ms are allowed for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(4900));
  EXPECT_EQ(1, road.owner->count(MSG_RTSP_FAIL));
  for (int f : fillers) ::close(f);
  ::close(listener);
}

TEST_F(ClientSession, SilenceFailsThroughTheTimers) {
  // Time and timers are driven separately: advance() moves the clock, tick() lets the timers look
  // at it. Moving the clock alone fails nothing.
  FakeClock clock;
  {
    // No answer to DESCRIBE: the message timer gives up after ten quiet seconds.
    Peer peer(R"({"rules":[{"method":"DESCRIBE","noreply":true}]})");
    Road road(rtspClientTcp);
    ASSERT_EQ(0, road.connect(peer.url("live")));
    ASSERT_TRUE(peer.waitRequest("DESCRIBE"));
    EXPECT_EQ(-1, road.session->Play()); // nothing described yet
    // Tries both sides of the limit: at 9999 ms a tick changes nothing, and one millisecond more
    // makes the next tick fail the session.
    clock.advance(9999);
    tick();
    EXPECT_EQ(0, road.owner->count(MSG_RTSP_FAIL));
    clock.advance(1);
    tick();
    ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(0x110A0004, road.owner->attachOf(MSG_RTSP_FAIL));
    EXPECT_EQ(0, peer.count("SETUP"));
  }
  // Keep-alive every 2t/3 of the announced time-out; more than t quiet seconds fail the session.
  const struct {
    const char* scenario;
    int interval;
    // Timer ticks in one keep-alive period. For a time-out of 30 s the period is 20 s and takes 2
    // ticks, for 60 s it is 40 s and takes 4, so a tick stands for 10 s.
    int ticks;
  } cases[] = {{"{}", 30, 2}, {R"({"timeout":60})", 60, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    Peer peer(c.scenario);
    Road road(rtspClientTcp);
    ASSERT_TRUE(playRoad(road, peer.url("live")));
    EXPECT_EQ(c.interval, road.session->keepAliveInterval());
    ASSERT_NE(nullptr, road.session->aliveTimer());
    EXPECT_EQ(c.ticks, road.session->aliveTimer()->ticksPerExpiry());
    // One tick short of the period: the peer must still have seen just the OPTIONS that opened the
    // session.
    tick(c.ticks - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, peer.count("OPTIONS"));
    tick();
    ASSERT_TRUE(peer.waitRequest("OPTIONS", 2));
    // Just past the limit, 30001 ms for the 30 s case. The next expiry must then fail the session
    // instead of sending another keep-alive, which is why the count of OPTIONS stays at 2.
    clock.advance(uint64_t(c.interval) * 1000 + 1);
    tick(c.ticks);
    ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(0x110A0004, road.owner->attachOf(MSG_RTSP_FAIL));
    EXPECT_EQ(2, peer.count("OPTIONS"));
  }
}

TEST_F(ClientSession, Redirects) {
  {
    // "times":1 limits the redirect to the first DESCRIBE. The target is this same peer, so an
    // unlimited rule would redirect the session again and again.
    Peer peer(R"({"rules":[{"method":"DESCRIBE","status":302,"times":1,
                 "headers":{"Location":"rtsp://127.0.0.1:{port}/moved"}}]})");
    Road road(rtspClientTcp);
    ASSERT_TRUE(playRoad(road, peer.url("live")));
    // r[0] and r[1] are the OPTIONS and the redirected DESCRIBE on the first connection; r[2] is
    // the first request on the second.
    const std::vector<Json::Value> r = peer.requests();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(1, r[1]["conn"].asInt());
    EXPECT_EQ(2, r[2]["conn"].asInt());
    EXPECT_EQ(peer.url("moved"), r[2]["url"].asString());
    EXPECT_EQ("1", r[2]["cseq"].asString()); // the new connection starts its sequence again
  }
  {
    Peer peer(R"({"rules":[{"method":"DESCRIBE","status":301,"headers":{"Location":"rtsp://nowhere.invalid/x"}}]})");
    Road road(rtspClientTcp);
    // The first server is reachable, so connect() succeeds. The unresolvable name turns up only in
    // the redirect, and is therefore reported by message, not by a return value.
    ASSERT_EQ(0, road.connect(peer.url("live")));
    ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(0x1009012E, road.owner->attachOf(MSG_RTSP_FAIL));
  }
  {
    // A UDP session keeps its socket pairs, so the DESCRIBE after a SETUP redirect is refused.
    Peer peer(R"({"rules":[{"method":"SETUP","status":302,"times":1,
                 "headers":{"Location":"rtsp://127.0.0.1:{port}/moved"}}]})");
    Road road(rtspClientUdp);
    ASSERT_EQ(0, road.connect(peer.url("live")));
    ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_READY));
    road.session->Play();
    ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(0x110A0001, road.owner->attachOf(MSG_RTSP_FAIL));
  }
}

TEST_F(ClientSession, ServerRequests) {
  // The backslashes are doubled because the text is placed inside a JSON string: the peer's JSON
  // parser turns them into real line ends. The %d takes the body's length, the %s the body.
  const char* form = "GET_PARAMETER {url} RTSP/1.0\\r\\nCSeq: 9\\r\\nContent-Type: text/parameters\\r\\n"
                     "Content-Length: %d\\r\\n\\r\\n%s";
  const struct {
    const char* body;
    // 0 means that no message may come. The rows show that case does not matter and a trailing
    // line end is tolerated, but a blank after the colon, another prefix or the user code 1000 is
    // ignored.
    int msg;
    long attach;
  } cases[] = {{"OffLine:File Over", MSG_RTSP_FINISH, 0},
               {"offline:file over\r\n", MSG_RTSP_FINISH, 0},
               {"OffLine:UserCode:12", MSG_RTSP_USRMSG, 12},
               {"OffLine:UserCode:1000", 0, 0},
               {"OffLine: File Over", 0, 0},
               {"Other:File Over", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string escaped;
    // Line ends are escaped for the JSON string, but Content-Length counts the body as it goes
    // over the wire: "offline:file over\r\n" is 19 bytes, however long its escaped form.
    for (char ch : std::string(c.body)) escaped += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
    char send[512];
    std::snprintf(send, sizeof send, form, static_cast<int>(std::strlen(c.body)), escaped.c_str());
    Peer peer(std::string(R"({"rules":[{"method":"PLAY","status":200,"headers":{"Session":"1"},"send":")") + send +
              "\"}]}");
    Road road(rtspClientTcp);
    ASSERT_TRUE(playRoad(road, peer.url("live")));
    if (c.msg) {
      ASSERT_TRUE(road.owner->waitFor(c.msg));
      EXPECT_EQ(c.attach, road.owner->attachOf(c.msg));
    } else {
      // There is no event to wait for when a notice is ignored, so the test allows 200 ms for a
      // wrong message to arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(0, road.owner->count(MSG_RTSP_FINISH) + road.owner->count(MSG_RTSP_USRMSG));
    }
    EXPECT_EQ(0, road.owner->count(MSG_RTSP_FAIL));
  }
  // An OPTIONS of the server is refused with 405 and its own CSeq.
  Peer peer(R"({"rules":[{"method":"PLAY","status":200,"send":"OPTIONS {url} RTSP/1.0\r\nCSeq: 77\r\n\r\n"}]})");
  Road road(rtspClientTcp);
  ASSERT_TRUE(playRoad(road, peer.url("live")));
  ASSERT_TRUE(waitUntil([&] { return !peer.replies().empty(); }));
  EXPECT_EQ("405", peer.replies()[0]["status"].asString());
  EXPECT_EQ("77", peer.replies()[0]["cseq"].asString());
}

TEST_F(ClientSession, CredentialsInTheUrl) {
  Peer peer(R"({"auth":{"scheme":"basic","user":"admin","password":"pa:ss","realm":"r"}})");
  const std::string tail = "127.0.0.1:" + std::to_string(peer.port()) + "/rec/a.dav";
  {
    Road road(rtspClientTcp);
    // The user ends at the first colon and the host starts after the '@', so the password is
    // "pa:ss" with its own colon kept. The request line must then show the URL without either.
    ASSERT_TRUE(playRoad(road, "rtsp://admin:pa:ss@" + tail));
    const Json::Value first = peer.requests().front();
    EXPECT_EQ("rtsp://" + tail, first["url"].asString());
    EXPECT_TRUE(peer.requests().back()["auth"].asBool());
  }
  Peer open(R"({"auth":{"scheme":"basic","user":"admin","password":"","realm":"r"}})");
  {
    Road road(rtspClientTcp);
    ASSERT_TRUE(playRoad(road, "rtsp://admin:@127.0.0.1:" + std::to_string(open.port()) + "/x"));
  }
  // An '@' behind the host names a stream, not a user.
  Peer plain;
  Road road(rtspClientTcp);
  ASSERT_TRUE(playRoad(road, plain.url("General@1?x=y")));
  EXPECT_EQ(plain.url("General@1?x=y"), plain.requests().front()["url"].asString());
  EXPECT_EQ("", header(plain.requests().front(), "Authorization"));
}

TEST_F(ClientSession, PacketizationAndTransportForms) {
  // Line ends are doubled here too, since the description is pasted into the scenario's "sdp"
  // string.
  const std::string media = "m=video 0 RTP/AVP 96\\r\\na=rtpmap:96 H264/90000\\r\\na=control:trackID=0\\r\\n";
  const std::string head = "v=0\\r\\no=- 0 0 IN IP4 127.0.0.1\\r\\ns=x\\r\\nt=0 0\\r\\n";
  const struct {
    const char* name;
    int kind;
    // Here or in media stands the connection line, when there is one; the UDP and multicast forms
    // depend on it.
    std::string session; // session-level lines after the head
    std::string media;
    const char* transport;
  } cases[] = {
      {"qz on tcp", rtspClientTcp, "c=IN IP4 0.0.0.0\\r\\na=packetization-supported:QZ\\r\\n", media,
       "QZ/AVP/TCP;unicast;interleaved=0-1"},
      {"qz offered, udp", rtspClientUdp, "c=IN IP4 0.0.0.0\\r\\na=packetization-supported:QZ\\r\\n", media,
       "RTP/AVP/UDP;unicast;client_port="},
      {"qz as rtp payload, udp", rtspClientUdp,
       "c=IN IP4 0.0.0.0\\r\\na=packetization-supported:QZ\\r\\na=rtppayload-supported:QZ\\r\\n", media,
       "QZ/AVP/UDP;unicast;client_port="},
      {"multicast", rtspClientMulticast, "", "m=video 45400 RTP/AVP 96\\r\\nc=IN IP4 127.0.0.1/16\\r\\na=control:trackID=0\\r\\n",
       "RTP/AVP;multicast;destination=127.0.0.1;port=45400-45401;ttl=16"},
      {"multicast, no group", rtspClientMulticast, "c=IN IP4 0.0.0.0\\r\\n", "m=video 45402 RTP/AVP 96\\r\\n",
       "RTP/AVP;multicast;client_port=45402-45403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer("{\"sdp\":\"" + head + c.session + c.media + "\"}");
    Road road(c.kind);
    ASSERT_TRUE(playRoad(road, peer.url("live")));
    ASSERT_TRUE(peer.waitRequest("SETUP"));
    // Index 2 is the first SETUP, after OPTIONS and DESCRIBE.
    const std::string t = header(peer.requests()[2], "Transport");
    EXPECT_EQ(0u, t.find(c.transport)) << t;
    EXPECT_EQ(0, road.owner->count(MSG_RTSP_FAIL));
  }
  // Without any connection line the UDP kind cannot make its socket pairs.
  Peer peer("{\"sdp\":\"" + head + media + "\"}");
  Road road(rtspClientUdp);
  // The failure comes without any call to Play(), and its attachment is 0, unlike the codes of the
  // other failures.
  ASSERT_EQ(0, road.connect(peer.url("live")));
  ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_FAIL));
  EXPECT_EQ(0, road.owner->attachOf(MSG_RTSP_FAIL));
}

TEST_F(ClientSession, UdpPairFollowsTheServersPorts) {
  // Only the first SETUP gets this scripted reply, so its ports and SSRC belong to the first pair
  // alone.
  Peer peer(R"({"rules":[{"method":"SETUP","status":200,"times":1,"headers":{"Session":"5",
               "Transport":"RTP/AVP/UDP;unicast;client_port=45510-45511;server_port=45600-45601;ssrc=1234ABCD"}}]})");
  Road road(rtspClientUdp);
  ASSERT_TRUE(playRoad(road, peer.url("live")));
  // The cast holds because the Road was made with rtspClientUdp.
  auto* udp = static_cast<CRtspUdpSession*>(road.session);
  ASSERT_EQ(2, udp->pairCount());
  // The pair takes the client_port of the reply, 45510-45511, and not the server_port. The ssrc is
  // read as hexadecimal.
  EXPECT_EQ(45510, udp->pair(0)->rtpPort);
  EXPECT_EQ(45511, udp->pair(0)->rtcpPort);
  EXPECT_EQ(0x1234ABCDu, udp->pair(0)->ssrc);
  EXPECT_NE(0, udp->pair(1)->owner);
}

TEST_F(ClientSession, RequestsOutOfOrderAreRefused) {
  Peer peer;
  Road road(rtspClientTcp);
  ASSERT_EQ(0, road.connect(peer.url("live")));
  ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_READY));
  LogCapture cap;
  // The session is READY but not playing, so a PAUSE has no place yet. It is not just dropped: the
  // session fails and the owner is told.
  road.session->PostRequest(rtspPause);
  ASSERT_TRUE(road.owner->waitFor(MSG_RTSP_FAIL));
  EXPECT_EQ(0x110A0003, road.owner->attachOf(MSG_RTSP_FAIL));
  EXPECT_EQ(1, cap.count("state machine fail!"));
  // Play after the tracks are set up posts only PLAY.
  Peer again;
  Road second(rtspClientTcp);
  ASSERT_TRUE(playRoad(second, again.url("live")));
  second.session->PostRequest(rtspPause);
  ASSERT_TRUE(second.owner->waitFor(MSG_RTSP_PAUSE));
  ASSERT_EQ(0, second.session->Play());
  ASSERT_TRUE(again.waitRequest("PLAY", 2));
  // Both SETUPs date from the first Play, one for each track. Waiting for the second PLAY first
  // means that a repeated SETUP sent ahead of it would be counted.
  EXPECT_EQ(2, again.count("SETUP"));
}
