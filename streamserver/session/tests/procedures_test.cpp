// What the embedding program sees and decides of a session: replies before they go out, the events of
// live streams and state changes, its own admission, the connection budget; and the clock ranges and
// sending strategies the configuration chooses.
#include "AuthFixture.h"
#include "LogCapture.h"
#include "Manager/ConfigManager.h"
#include "SessionClient.h"
#include "StreamApp/MediaAdapterFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace SessionTest;

namespace {

struct Seen {
  int event;
  std::string method;
  std::string kind;
  int state;
};

// What the procedures were told, kept across the server's threads.
struct Journal {
  std::mutex lock;
  std::vector<Seen> seen;
  std::string userAgent;
  std::string client;
  void add(int event, const RtspSessionStateInfo* info) {
    std::lock_guard<std::mutex> g(lock);
    seen.push_back({event, info->method, info->streamKind, info->state});
    if (info->userAgent[0]) userAgent = info->userAgent;
    client = info->clientAddress;
  }
  std::vector<Seen> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Seen> out;
    out.swap(seen);
    return out;
  }
};

std::string describeText(const std::vector<Seen>& seen) {
  std::string s;
  for (const Seen& e : seen) s += std::to_string(e.event) + ":" + e.method + ":" + e.kind + ":" + std::to_string(e.state) + " ";
  return s;
}

// Sessions of earlier tests may still be on their way out (tunnelled ones are deleted a few seconds
// after they end), and the connection budget is the process's: waits up to 8 s until none is left.
bool noSessionLeft() {
  for (int i = 0; i < 800 && CSvrSessionBase::liveSessions() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return CSvrSessionBase::liveSessions() == 0;
}

// Waits until the server has ended and deleted the sessions it had.
void waitEnded(SessionServer& server) {
  EXPECT_TRUE(server.waitEnded(std::chrono::seconds(30))) << server.liveCount() << " sessions still run";
}

} // namespace

TEST_F(ServedSession, MessageProcedureSeesAndReplacesReplies) {
  const struct {
    const char* name;
    const char* text; // written into the result
    int result;
    int status;
    const char* action;
    int userCode;
    const char* expected; // in what the client receives for its OPTIONS
  } cases[] = {
      {"own text", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nX-Own: 1\r\n\r\n", 0, 0, "", 0, "X-Own: 1"},
      {"status", "", 0, 403, "", 0, "RTSP/1.0 403 "},
      {"offline notice", "", 0, 0, "OffLine", 7, "OffLine:UserCode:7"},
      {"failed procedure", "RTSP/1.0 200 OK\r\nX-Own: 1\r\n\r\n", -1, 0, "", 0, "Public: OPTIONS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    std::string lastRequest;
    SvrSessionConfig config;
    config.msgProc = [&](const RtspMsgProcRequest* request, RtspMsgProcResult* result) {
      journal.add(0, request->state);
      if (std::strcmp(request->state->method, "OPTION") != 0) return 0;
      std::snprintf(result->buffer, static_cast<size_t>(result->capacity), "%s", c.text);
      result->status = c.status;
      std::snprintf(result->action, sizeof result->action, "%s", c.action);
      result->userCode = c.userCode;
      return c.result;
    };
    SessionServer server(config);
    const std::string url = server.url("rec/e2e.dav");
    {
      RawClient client(server.port());
      ASSERT_EQ(200, statusOf(client.ask(request("DESCRIBE", url, 1, "User-Agent: probe/1.0\r\n"))));
      const std::string reply = client.ask(request("OPTIONS", url, 2));
      EXPECT_NE(std::string::npos, reply.find(c.expected)) << reply;
      if (std::strcmp(c.name, "own text") == 0) {
        EXPECT_EQ(c.text, reply);
      }
    }
    waitEnded(server);
    const std::vector<Seen> seen = journal.take();
    // DESCRIBE, OPTIONS, and the end of the session (state 1) as a TEARDOWN.
    ASSERT_EQ(3u, seen.size()) << describeText(seen);
    EXPECT_EQ("DESCRIBE", seen[0].method);
    EXPECT_EQ("vod", seen[1].kind);
    EXPECT_EQ("TEARDOWN", seen[2].method);
    EXPECT_EQ(1, seen[2].state);
    EXPECT_EQ("probe/1.0", journal.userAgent);
    EXPECT_EQ("127.0.0.1", journal.client);
  }
}

TEST_F(ServedSession, EventProcedureHearsLiveStreamsAndSubscribedStates) {
  const struct {
    int subscribe;
    const char* expected; // event:method:kind:state in order
  } cases[] = {
      {0, "1:DESCRIBE:live:2 2:TEARDOWN:live:0 "},
      {2, "1:DESCRIBE:live:2 3:DESCRIBE:live:2 3:SETUP:live:2 3:PLAY:live:2 2:TEARDOWN:live:0 3:TEARDOWN:live:1 "},
      {4, "1:DESCRIBE:live:2 2:TEARDOWN:live:0 "}, // only recordings' states
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subscribe);
    Journal journal;
    LiveMaker maker;
    SvrSessionConfig config;
    config.liveProc = StreamSvr::LiveStreamCreateProc(&LiveMaker::make, &maker);
    config.subscribeState = c.subscribe;
    config.eventProc = [&](int event, const RtspSessionStateInfo* info) { journal.add(event, info); };
    SessionServer server(config);
    const std::string url = server.url("cam/realmonitor?channel=1&subtype=0");
    {
      RawClient client(server.port());
      const std::string session = describeAndSetUp(client, url);
      ASSERT_FALSE(session.empty());
      ASSERT_EQ(200, statusOf(client.ask(request("PLAY", url, 3, session))));
      EXPECT_EQ(200, statusOf(client.ask(request("TEARDOWN", url, 4, session))));
    }
    waitEnded(server);
    EXPECT_EQ(c.expected, describeText(journal.take()));
  }
}

namespace {

std::atomic<int> g_hookAnswer{1};
std::atomic<int> g_hookVerdict{0};
std::atomic<int> g_hookCalls{0};

uint8_t hook(int* verdict, const char* message, const char* client, const char*) {
  ++g_hookCalls;
  if (!message || !client || std::strcmp(client, "127.0.0.1") != 0) return 1;
  *verdict = g_hookVerdict;
  return static_cast<uint8_t>(g_hookAnswer.load());
}

} // namespace

TEST_F(ServedSession, AuthHookLetsInOnlyWithAnExplicitAllow) {
  StreamAppTest::AccountsFile accounts;
  accounts.write(StreamAppTest::AccountsFile::line("carol", "secret", "Monitor_02,Replay_01"));
  const struct {
    const char* name;
    int answer;
    int verdict;
    int status; // of both requests without credentials
  } cases[] = {
      {"leaves it to the server", 1, rtspAuthHookAllow, 401},
      {"allows", 0, rtspAuthHookAllow, 200},
      {"decides without allowing", 0, 0, 401},
      {"answers anything else without allowing", 2, 5, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_hookAnswer = c.answer;
    g_hookVerdict = c.verdict;
    g_hookCalls = 0;
    SvrSessionConfig config;
    config.rtspAuthType = authTypeBasic;
    config.authHook = &hook;
    SessionServer server(config);
    RawClient client(server.port());
    const std::string url = server.url("rec/e2e.dav");
    EXPECT_EQ(c.status, statusOf(client.ask(request("OPTIONS", url, 1))));
    EXPECT_EQ(c.status, statusOf(client.ask(request("OPTIONS", url, 2))));
    // An allowed session is not asked again.
    EXPECT_EQ(c.status == 200 ? 1 : 2, g_hookCalls.load());
  }
}

TEST_F(ServedSession, ConnectionsBeyondTheBudgetAreRefusedWith503) {
  SessionServer server;
  const std::string url = server.url("rec/e2e.dav");
  ASSERT_TRUE(noSessionLeft());
  CSvrSessionBase::setMaxConnections(1);
  {
    RawClient first(server.port());
    EXPECT_EQ(200, statusOf(first.ask(request("OPTIONS", url, 1))));
    RawClient second(server.port());
    EXPECT_EQ(503, statusOf(second.ask(request("OPTIONS", url, 1))));
    EXPECT_EQ("", second.ask(request("OPTIONS", url, 2))); // and the connection is gone
    EXPECT_EQ(200, statusOf(first.ask(request("OPTIONS", url, 2))));
  }
  waitEnded(server);
  RawClient later(server.port());
  EXPECT_EQ(200, statusOf(later.ask(request("OPTIONS", url, 1))));
  CSvrSessionBase::setMaxConnections(-1);
}

// Clients that come together, their sessions all made before any has handled its first request (as
// the server's threads take them at once): as many are served as the budget has slots, the others
// refused. Counting every session made had all of them refused, those within the budget too.
TEST_F(ServedSession, ClientsComingTogetherBeyondTheBudgetLeaveItsSlotsToTheFirst) {
  SessionServer server;
  const std::string url = server.url("rec/e2e.dav");
  ASSERT_TRUE(noSessionLeft());
  CSvrSessionBase::setMaxConnections(2);
  {
    const int clients = 5;
    server.gatherFirstRequests(clients);
    std::vector<std::unique_ptr<RawClient>> all;
    for (int i = 0; i < clients; ++i) {
      all.emplace_back(new RawClient(server.port()));
      all.back()->put(request("OPTIONS", url, 1));
    }
    std::vector<int> statuses;
    for (auto& c : all) statuses.push_back(statusOf(c->ask("")));
    EXPECT_EQ(2, std::count(statuses.begin(), statuses.end(), 200));
    EXPECT_EQ(3, std::count(statuses.begin(), statuses.end(), 503));
    // The refused wait for their deletion holding no slot; the served keep theirs.
    RawClient later(server.port());
    EXPECT_EQ(503, statusOf(later.ask(request("OPTIONS", url, 1))));
  }
  waitEnded(server);
  CSvrSessionBase::setMaxConnections(-1);
}

TEST_F(ServedSession, ClockRangesAreAskedInUtcAndPlayedInTheRecordingsZone) {
  // The recording's frames carry 2026-03-14 09:00:00 and 09:00:01 in the zone's local time.
  const struct {
    int zone;
    const char* range;
    const char* answered;
  } cases[] = {
      {13, "20260314T010000Z-", "Range: clock=20260314T010000Z-20260314T010001Z"}, // GMT+08:00
      {0, "20260314T090000Z-", "Range: clock=20260314T090000Z-20260314T090001Z"},
      {25, "20260314T140000Z-20260314T140001Z", "Range: clock=20260314T140000Z-20260314T140001Z"}, // GMT-05:00
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    SvrSessionConfig config;
    config.timeZone = c.zone;
    SessionServer server(config);
    const std::string url = server.url("rec/e2e.dav");
    RawClient client(server.port());
    const std::string session = describeAndSetUp(client, url);
    ASSERT_FALSE(session.empty());
    const std::string play = client.ask(request("PLAY", url, 3, session + "Range: clock=" + c.range + "\r\n"));
    EXPECT_EQ(200, statusOf(play)) << play;
    EXPECT_NE(std::string::npos, play.find(c.answered)) << play;
  }
}

TEST_F(ServedSession, SendingStrategyFollowsTheConfiguration) {
  Orvex::Manager::registerConfigManager();
  StreamSvrTest::LogCapture log;
  SvrSessionConfig config;
  config.udpSendStrategy = 1;
  SessionServer server(config);
  const std::string url = server.url("rec/e2e.dav");
  const struct {
    const char* name;
    std::vector<std::string> transports; // of tracks 0 and 1
    const char* pacing;                  // the one strategy, of the first track
    const char* algorithm;               // what setAlgorithm changes
  } cases[] = {
      {"udp", {"RTP/AVP;unicast;client_port=47010-47011", "RTP/AVP/TCP;unicast;interleaved=2-3"},
       "mediaIndex=0, handlePolicy=1", "setAlgorithm udp, algorithm=0x8"},
      {"tcp", {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP;unicast;client_port=47012-47013"},
       "mediaIndex=0, handlePolicy=0", "setAlgorithm tcp, algorithm=0x8"}, // where the strategy is
      {"tcp only", {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"},
       "mediaIndex=0, handlePolicy=0", "setAlgorithm tcp, algorithm=0x8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    RawClient client(server.port());
    ASSERT_EQ(200, statusOf(client.ask(request("DESCRIBE", url, 1))));
    std::string session;
    for (int t = 0; t < 2; ++t) {
      const std::string reply = client.ask(request("SETUP", url + "/trackID=" + std::to_string(t), 2 + t,
                                                   "Transport: " + c.transports[t] + "\r\n" + session));
      ASSERT_EQ(200, statusOf(reply)) << reply;
      session = "Session: " + sessionOf(reply) + "\r\n";
    }
    EXPECT_EQ(1, log.count(c.pacing)) << log.all();
    EXPECT_EQ(0, log.count("mediaIndex=1, handlePolicy")); // only the first track's channel is paced
    int found = 0;
    server.forEachLive([&](CRtspSvrSession& s) {
      if ("Session: " + s.sessionId() + "\r\n" != session) return;
      ++found;
      SvrSessionConfig svc = config;
      svc.enableSvc = true;
      s.applyConfig(svc);
      EXPECT_EQ(0, s.setAlgorithm());
      EXPECT_EQ(0, s.checkLiveVideoQos()); // the compiled-in "Qos" section names a live-video priority
    });
    EXPECT_EQ(1, found);
    EXPECT_EQ(1, log.count(c.algorithm)) << log.all();
  }
}

namespace {

// A back-channel receiver that counts what happens to it.
struct SinkJournal {
  std::atomic<int> made{0};
  std::atomic<int> started{0};
  std::atomic<int> closed{0};
  int startResult = 0;
};

class CountingSink : public IRtspStreamSink {
public:
  explicit CountingSink(SinkJournal& j) : m_journal(j) { ++j.made; }
  int start() override {
    ++m_journal.started;
    return m_journal.startResult;
  }
  int input(int, StreamSvr::CMediaFrame&) override { return 0; }
  int getPacketType() override { return StreamSvr::packetRtp; }
  void close() override {
    ++m_journal.closed;
    delete this;
  }

private:
  SinkJournal& m_journal;
};

// Recordings named by token are the test recording.
struct TokenMaker {
  StreamSvr::IVodStreamSource* make(const char*) { return CLocalVodStreamSource::create("rec/e2e.dav"); }
};

} // namespace

TEST_F(ServedSession, BackChannelAsksForItsReceiverAtPlay) {
  const struct {
    const char* name;
    bool proc;
    bool makes;
    int startResult;
    int status;
  } cases[] = {
      {"no receivers configured", false, false, 0, 200},
      {"none made", true, false, 0, 404},
      {"does not start", true, true, -1, 404},
      {"received", true, true, 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SinkJournal sinks;
    sinks.startResult = c.startResult;
    Journal journal;
    SvrSessionConfig config;
    config.subscribeState = 1; // "talk" sessions
    config.eventProc = [&](int event, const RtspSessionStateInfo* info) { journal.add(event, info); };
    if (c.proc) {
      config.streamSinkProc = [&](const char*) -> IRtspStreamSink* {
        return c.makes ? new CountingSink(sinks) : nullptr;
      };
    }
    SessionServer server(config);
    server.holdEnded(true); // the manager deletes an ended session only later
    const std::string url = server.url("rec/e2e.dav");
    {
      RawClient client(server.port());
      const std::string session = describeAndSetUp(client, url, "Require: www.onvif.org/ver20/backchannel\r\n");
      ASSERT_FALSE(session.empty());
      EXPECT_EQ(c.status, statusOf(client.ask(request("PLAY", url, 3, session))));
    }
    ASSERT_TRUE(server.waitCollected(std::chrono::seconds(30)));
    EXPECT_EQ(c.makes ? 1 : 0, sinks.made.load());
    // Every receiver made is closed when its session ends, not held until the session is deleted.
    EXPECT_EQ(sinks.made.load(), sinks.closed.load());
    waitEnded(server);
    const std::vector<Seen> seen = journal.take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("talk", seen.front().kind);
  }
}

TEST_F(ServedSession, ReplayByTokenGetsTheReplayAdapter) {
  TokenMaker maker;
  SvrSessionConfig config;
  config.vodProc = StreamSvr::VodStreamCreateProc(&TokenMaker::make, &maker);
  SessionServer server(config);
  const std::string url = server.url("cam/playback?token=abc123");
  const size_t before = CMediaAdapterFactory::instance()->adapterCount();
  {
    RawClient client(server.port());
    const std::string session = describeAndSetUp(client, url);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(before + 1, CMediaAdapterFactory::instance()->adapterCount());
    const std::string play = client.ask(request("PLAY", url, 3, session));
    EXPECT_EQ(200, statusOf(play)) << play;
    EXPECT_NE(std::string::npos, play.find("RTP-Info: ")) << play;
    // The first packet of every recorded frame carries the replay extension with the PLAY's CSeq.
    int marked = 0;
    forEachInterleaved(client.rest(), [&](int channel, const uint8_t* rtp, size_t len) {
      marked += channel == 0 && len >= 28 && (rtp[0] & 0x10) && rtp[12] == 0xAB && rtp[13] == 0xAC && rtp[15] == 3 &&
                rtp[25] == 3;
    });
    EXPECT_EQ(50, marked);
  }
  waitEnded(server); // the channel that took the adapter destroys it
}
