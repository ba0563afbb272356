// The command-queue client against the scripted peer: one command at a time, the ranges and speeds
// each command sends, and one empty frame for the owner when the stream fails or ends.
#include "LogCapture.h"
#include "PeerKit.h"
#include "StreamApp/RtspClient.h"

#include <gtest/gtest.h>

using namespace ClientTest;
using StreamSvrTest::LogCapture;

namespace {

// Tells the empty frames of an end, kept by index, from media frames. The lock is needed because
// frames arrive on network threads while the test reads.
class Frames {
public:
  void onFrame(int index, StreamSvr::CMediaFrame& frame) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!frame.valid()) m_empty.push_back(index);
    else ++m_frames;
  }
  CRtspClient::DataProc proc() { return CRtspClient::DataProc(&Frames::onFrame, this); }
  std::vector<int> empties() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_empty;
  }

private:
  std::mutex m_lock;
  std::vector<int> m_empty;
  int m_frames = 0;
};

class RtspClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setUpNetwork(); }
  void TearDown() override {
    if (client) {
      // The callback points into this fixture's frames member, so it is taken off before the
      // client is closed and the fixture goes.
      client->setDataProc(CRtspClient::DataProc());
      client->Close();
      tick(2);
    }
  }
  // Started and playing.
  void startOn(Peer& peer, const std::string& transport = "RtpOverRtsp") {
    // A failed ASSERT in here leaves only this helper, not the test that called it.
    client = CRtspClient::create(frames.proc());
    ASSERT_TRUE(client->start(peer.url("live"), transport, "", ""));
    ASSERT_TRUE(peer.waitRequest("PLAY"));
    ASSERT_TRUE(waitUntil([&] { return !peer.replies().empty() || peer.count("PLAY") > 0; }));
    // The peer's record shows that PLAY was received, not that the client has handled the reply;
    // this pause leaves time for that before a test checks playing().
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Frames frames;
  CRtspClient* client = nullptr;
};

} // namespace

// Transport names are matched exactly: "rtpoverrtsp" in lower case falls to UDP, just like the
// empty name.
TEST_F(RtspClientTest, TransportNames) {
  const struct {
    const char* name;
    int kind;
  } cases[] = {{"RtpOverRtsp", rtspClientTcp}, {"MultiCast", rtspClientMulticast}, {"", rtspClientUdp},
               {"rtpoverrtsp", rtspClientUdp}, {"RtpOverUdp", rtspClientUdp}};
  for (const auto& c : cases) {
    Peer peer;
    CRtspClient* one = CRtspClient::create(CRtspClient::DataProc());
    ASSERT_TRUE(one->start(peer.url("live"), c.name, "", ""));
    EXPECT_EQ(c.kind, one->transportKind()) << c.name;
    ASSERT_NE(nullptr, one->sessionImpl());
    EXPECT_EQ(c.kind, one->sessionImpl()->transportKind()) << c.name;
    EXPECT_FALSE(one->start(peer.url("live"), c.name, "", "")); // started already
    one->Close();
    tick(2);
  }
}

TEST_F(RtspClientTest, CommandsCarryTheirRangesAndSpeeds) {
  Peer peer;
  startOn(peer);
  EXPECT_TRUE(client->playing());
  EXPECT_FALSE(client->play()); // playing already

  // A change while playing goes out as a PAUSE and then a PLAY. Waiting for each PLAY before the
  // next command keeps every change in a pair of its own.
  client->setSpeed(2.0f);
  ASSERT_TRUE(peer.waitRequest("PLAY", 2));
  EXPECT_TRUE(client->seekByOffset(12.5f));
  ASSERT_TRUE(peer.waitRequest("PLAY", 3));
  Infra::CTime when(2015, 7, 3, 10, 20, 30);
  EXPECT_TRUE(client->seekByTime(when));
  ASSERT_TRUE(peer.waitRequest("PLAY", 4));
  ASSERT_TRUE(client->pause());
  // Three PAUSEs came from the speed change and the two seeks; the explicit pause is the fourth.
  ASSERT_TRUE(peer.waitRequest("PAUSE", 4));
  EXPECT_FALSE(client->pause()); // paused: nothing queued
  // While paused, a seek is accepted but sends nothing: the PLAY count stays at 4 until play()
  // carries the byte range out.
  EXPECT_TRUE(client->seek(4096));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(4, peer.count("PLAY"));
  ASSERT_TRUE(client->play());
  ASSERT_TRUE(peer.waitRequest("PLAY", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Resuming from pause needs no further PAUSE, so the count is still 4.
  EXPECT_EQ(4, peer.count("PAUSE"));

  std::vector<std::string> plays;
  for (const Json::Value& r : peer.requests()) {
    if (r["method"].asString() != "PLAY") continue;
    std::string h;
    // Headers are joined in a fixed order and absent ones left out, so the comparison below also
    // proves that no Scale was sent and that the first PLAY had no Speed.
    for (const char* name : {"Speed", "Scale", "Range"})
      if (r["headers"].isMember(name)) h += std::string(name) + ": " + r["headers"][name].asString() + "; ";
    plays.push_back(h);
  }
  EXPECT_EQ((std::vector<std::string>{"Range: npt=0.000000-; ",
                                      "Speed: 2.000; ",
                                      "Speed: 2.000; Range: npt=12.500000-; ",
                                      "Speed: 2.000; Range: clock=20150703T102030Z-; ",
                                      "Speed: 2.000; Range: byte=4096-; "}),
            plays);
  // Requests went out one after the other: PAUSE, PLAY pairs.
  const std::vector<std::string> m = peer.methods();
  // The first five requests open the stream and include the first PLAY; the four changes after it
  // make eight more.
  std::vector<std::string> tail(m.begin() + 5, m.end());
  EXPECT_EQ((std::vector<std::string>{"PAUSE", "PLAY", "PAUSE", "PLAY", "PAUSE", "PLAY", "PAUSE", "PLAY"}), tail);
}

TEST_F(RtspClientTest, OneCommandOutstanding) {
  // The peer never answers PAUSE, so the speed change stays half done and the seek after it has to
  // wait in the queue.
  Peer peer(R"({"rules":[{"method":"PAUSE","noreply":true}]})");
  startOn(peer);
  client->setSpeed(4.0f);
  ASSERT_TRUE(peer.waitRequest("PAUSE"));
  client->seekByOffset(3.0f);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The PAUSE is unanswered: nothing else goes out.
  EXPECT_EQ(1, peer.count("PLAY"));
  EXPECT_EQ(1, peer.count("PAUSE"));
  // A stop still tears down at once.
  client->stop();
  ASSERT_TRUE(peer.waitRequest("TEARDOWN"));
  EXPECT_EQ(CRtspClient::stateStopped, client->state());
  EXPECT_FALSE(client->playing());
}

TEST_F(RtspClientTest, OwnerHearsOnceOfAnEnd) {
  const char* fileOver = "GET_PARAMETER {url} RTSP/1.0\r\nCSeq: 3\r\nContent-Type: text/parameters\r\n"
                         "Content-Length: 17\r\n\r\nOffLine:File Over";
  // Two notices back to back. The second begins right after the first body, so the length must be
  // exact: "OffLine:Internal Error" is 22 characters.
  const char* failThenOver = "GET_PARAMETER {url} RTSP/1.0\r\nCSeq: 3\r\nContent-Type: text/parameters\r\n"
                             "Content-Length: 22\r\n\r\nOffLine:Internal Error"
                             "GET_PARAMETER {url} RTSP/1.0\r\nCSeq: 4\r\nContent-Type: text/parameters\r\n"
                             "Content-Length: 17\r\n\r\nOffLine:File Over";
  // Each way of ending with the lastError() it must leave. In the second case the failure's code
  // must outlast the File Over that follows it.
  const struct {
    std::string scenario;
    int code;
  } cases[] = {
      {std::string(R"({"rules":[{"method":"PLAY","status":200,"send":")") + fileOver + "\"}]}", 0},
      {std::string(R"({"rules":[{"method":"PLAY","status":200,"send":")") + failThenOver + "\"}]}", 0x100901F4},
      {R"({"rules":[{"method":"DESCRIBE","status":404}]})", 0x10090193},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string scenario;
    // JSON strings can't hold raw control characters, so the real CR and LF from the texts above
    // are turned back into two-character escapes.
    for (char ch : c.scenario) scenario += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
    Peer peer(scenario);
    Frames seen;
    CRtspClient* one = CRtspClient::create(seen.proc());
    ASSERT_TRUE(one->start(peer.url("live"), "RtpOverRtsp", "", ""));
    ASSERT_TRUE(waitUntil([&] { return !seen.empties().empty(); }));
    ASSERT_TRUE(peer.waitRequest("TEARDOWN"));
    // Leaves time for a second empty frame to arrive; without it the check for exactly one could
    // pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(std::vector<int>{-1}, seen.empties());
    EXPECT_EQ(c.code, one->lastError());
    EXPECT_EQ(CRtspClient::stateStopped, one->state());
    EXPECT_FALSE(one->playing());
    // Torn down, the client starts again.
    ASSERT_TRUE(one->start(peer.url("live"), "RtpOverRtsp", "", ""));
    // The new start has cleared the code of the previous end back to -1.
    EXPECT_EQ(-1, one->lastError());
    // seen is local to this pass of the loop, so the client must let go of it before it is
    // destroyed.
    one->setDataProc(CRtspClient::DataProc());
    one->Close();
    tick(2);
  }
}

TEST_F(RtspClientTest, CredentialsGoToTheSession) {
  // The peer asks for digest credentials, so the PLAY below must carry the user and password
  // handed to start().
  Peer peer(R"({"auth":{"scheme":"digest","user":"op","password":"pw","realm":"dev","nonce":"77","qop":"auth"}})");
  client = CRtspClient::create(frames.proc());
  ASSERT_TRUE(client->start(peer.url("live"), "", "op", "pw"));
  ASSERT_TRUE(peer.waitRequest("PLAY"));
  for (const Json::Value& r : peer.requests()) {
    if (r["method"].asString() == "PLAY") {
      EXPECT_TRUE(r["auth"].asBool());
    }
  }
  EXPECT_TRUE(frames.empties().empty());
  // Credentials may come in the URL too; a log line naming such a URL never shows the password.
  CRtspClient* inUrl = CRtspClient::create(CRtspClient::DataProc());
  const std::string url = "rtsp://op:pw@127.0.0.1:" + std::to_string(peer.port()) + "/live";
  ASSERT_TRUE(inUrl->start(url, "RtpOverRtsp", "", ""));
  // Both clients talk to the same peer, and the first one's PLAY is already counted, so this
  // client's is the second.
  ASSERT_TRUE(peer.waitRequest("PLAY", 2));
  {
    // The capture covers only the refused second start, so the counts of 1 belong to that one
    // message, whose URL must show the user but a masked password.
    LogCapture cap;
    EXPECT_FALSE(inUrl->start(url, "RtpOverRtsp", "", ""));
    EXPECT_EQ(1, cap.count("CRtspClient::start already!"));
    EXPECT_EQ(0, cap.count("op:pw@"));
    EXPECT_EQ(1, cap.count("op:***@"));
  }
  inUrl->Close();
  tick(2);
  // Start failures leave the client unstarted.
  CRtspClient* bad = CRtspClient::create(CRtspClient::DataProc());
  // The .invalid domain is reserved and never resolves, so this start fails whatever network the
  // test runs on.
  EXPECT_FALSE(bad->start("rtsp://no-such-host.invalid/x", "", "", ""));
  EXPECT_EQ(CRtspClient::stateCreated, bad->state());
  EXPECT_EQ(nullptr, bad->sessionImpl());
  bad->Close();
}
