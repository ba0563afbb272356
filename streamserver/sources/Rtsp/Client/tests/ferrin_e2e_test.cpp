// The client against the Ferrin program run as its own process, with its own Digest logins, serving a
// recording: the whole exchange (OPTIONS challenged and answered with Digest, DESCRIBE, SETUP of every
// track, PLAY, PAUSE, PLAY again, TEARDOWN) over TCP and over UDP, every frame compared byte for byte
// with the recording's, and a wrong password refused once the client's tries are spent.
#include "AuthFixture.h"
#include "ClientTestKit.h"
#include "FerrinProcess.h"
#include "LogCapture.h"
#include "QzavFixture.h"
#include "StreamApp/EncryptCreater.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/RtspClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

using namespace ClientTest;
using FerrinTest::FerrinProcess;
using SourcesTest::Bytes;
using StreamSvrTest::LogCapture;

namespace {

// The requests the client sent, as its log wrote them (secrets redacted), in order.
std::vector<std::string> sentRequests(const LogCapture& cap) {
  std::vector<std::string> out;
  const std::string mark = "SendRequest >>> \n";
  for (const std::string& line : cap.snapshot()) {
    const size_t at = line.find(mark);
    if (at != std::string::npos) out.push_back(line.substr(at + mark.size()));
  }
  return out;
}

std::string methodOf(const std::string& request) { return request.substr(0, request.find(' ')); }

// The replies the client received that begin with status and hold text.
int countReplies(const LogCapture& cap, const std::string& status, const std::string& text) {
  const std::string mark = "recv message:\n";
  int n = 0;
  for (const std::string& line : cap.snapshot()) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const std::string reply = line.substr(at + mark.size());
    n += reply.compare(0, status.size(), status) == 0 && reply.find(text) != std::string::npos;
  }
  return n;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The module log back to warnings once a capture ends (RTSPCLIENT_TEST_LOG=1 keeps every line).
struct QuietLogAfter {
  ~QuietLogAfter() {
    if (!std::getenv("RTSPCLIENT_TEST_LOG"))
      StreamSvr::CModuleLog::instance()->setLevel(StreamSvr::CModuleLog::levelWarn);
  }
};

class ClientAgainstFerrin : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    setUpNetwork();
    dir = SourcesTest::makeTempDir("rtspClientFerrin");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, ::mkdir((dir + "/rec").c_str(), 0755));
    ASSERT_EQ(50, SourcesTest::writeAvRecording(dir, dir + "/rec/e2e.dav"));
    accounts = dir + "/accounts";
    std::ofstream(accounts) << StreamAppTest::AccountsFile::line("viewer", "s3cret");
    ASSERT_EQ(0, ::chmod(accounts.c_str(), 0600));
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }

  static std::map<std::string, std::string> settings() {
    return {{"FERRIN_MEDIA_ROOT", dir},
            {"FERRIN_ACCOUNTS_FILE", accounts},
            {"FERRIN_RTSP_AUTH", "digest"},
            {"FERRIN_RTSP_OVER_HTTP_AUTH", "digest"},
            {"FERRIN_ONVIF_AUTH", "digest"},
            {"FERRIN_TALKBACK", "off"}};
  }

  static std::string dir;
  static std::string accounts;
};
std::string ClientAgainstFerrin::dir;
std::string ClientAgainstFerrin::accounts;

} // namespace

TEST_F(ClientAgainstFerrin, WholeExchangeEveryFrameByteForByte) {
  const std::string h264 = SourcesTest::readAll(dir + "/v.h264");
  const std::string alaw = SourcesTest::readAll(dir + "/a.alaw");
  std::vector<Bytes> video;
  for (const std::string& p : picturesOf(h264)) video.emplace_back(p.begin(), p.end());
  ASSERT_EQ(50u, video.size());

  const struct {
    const char* transport;
    int kind;
    const char* setupMark; // what each SETUP's Transport header must ask for
  } cases[] = {{"RtpOverRtsp", rtspClientTcp, "interleaved="}, {"", rtspClientUdp, "client_port="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind == rtspClientTcp ? "TCP interleaved" : "UDP");
    FerrinProcess ferrin(dir, settings());
    ASSERT_TRUE(ferrin.waitReady()) << ferrin.log();
    QuietLogAfter quiet;
    LogCapture cap;
    Sink sink;
    CRtspClient* client = CRtspClient::create(sink.proc());
    ASSERT_TRUE(client->start(ferrin.url("rec/e2e.dav"), c.transport, "viewer", "s3cret"));
    EXPECT_EQ(c.kind, client->transportKind());

    // A few pictures, then a pause: nothing comes while paused.
    EXPECT_TRUE(waitUntil([&] { return sink.videoCount() >= 10; }, 15000)) << ferrin.log();
    ASSERT_NE(nullptr, client->sessionImpl());
    const std::string sdp = client->sessionImpl()->requestInfo().describeReply.body;
    const int scheme = client->sessionImpl()->auth().scheme();
    ASSERT_TRUE(client->pause());
    EXPECT_TRUE(waitUntil([&] {
      const std::vector<std::string> sent = sentRequests(cap);
      return !sent.empty() && methodOf(sent.back()) == "PAUSE";
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t paused = sink.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(paused, sink.count()) << "frames while paused";
    EXPECT_LT(sink.videoCount(), 50) << "the pause came after the end";

    // Played again, the recording goes on; the TEARDOWN comes while Ferrin still sends, and Ferrin
    // ends the session for it (not for a lost connection).
    // Over UDP each track is read on a receiver thread of its own, which a loaded machine may hold
    // back a few frames: the data procedure goes once the sound has caught up with the pictures.
    ASSERT_TRUE(client->play());
    EXPECT_TRUE(waitUntil([&] { return sink.videoCount() >= 30 && sink.audioCount() + 1 >= sink.videoCount(); }, 15000))
        << ferrin.log();
    const size_t logBeforeTeardown = ferrin.log().size();
    client->setDataProc(CRtspClient::DataProc());
    client->Close();
    tick(2);
    EXPECT_TRUE(waitUntil([&] {
      const std::vector<std::string> sent = sentRequests(cap);
      return !sent.empty() && methodOf(sent.back()) == "TEARDOWN";
    })) << cap.all();
    EXPECT_TRUE(waitUntil([&] { return ferrin.log().find("bException=0", logBeforeTeardown) != std::string::npos; }))
        << ferrin.log().substr(logBeforeTeardown);
    EXPECT_EQ(std::string::npos, ferrin.log().find("RtcpBYE", logBeforeTeardown))
        << ferrin.log().substr(logBeforeTeardown);
    EXPECT_EQ(0, sink.ends()) << "the stream ended before the TEARDOWN";

    // The recording's frames from the first, in order, unchanged, none lost across the pause.
    EXPECT_EQ(0, sink.bad());
    std::vector<Bytes> gotVideo, gotAudio;
    for (const Received& r : sink.frames()) (r.type == 'A' ? gotAudio : gotVideo).push_back(r.raw);
    ASSERT_GE(gotVideo.size(), 30u);
    ASSERT_LE(gotVideo.size(), video.size());
    for (size_t i = 0; i < gotVideo.size(); ++i) EXPECT_EQ(video[i], gotVideo[i]) << "video frame " << i;
    // Audio follows each picture; over UDP its track may lag by a frame or two.
    ASSERT_GE(gotAudio.size() + 3, gotVideo.size());
    ASSERT_LE(gotAudio.size(), gotVideo.size() + 1);
    for (size_t i = 0; i < gotAudio.size(); ++i)
      EXPECT_EQ(Bytes(alaw.begin() + long(i * 320), alaw.begin() + long(i * 320 + 320)), gotAudio[i]) << "audio " << i;

    // The exchange, request by request: the first OPTIONS is challenged for Digest, every later request
    // but the TEARDOWN carries the answer, and every track is set up on the transport asked for.
    const std::vector<std::string> sent = sentRequests(cap);
    std::vector<std::string> methods;
    for (const std::string& r : sent) methods.push_back(methodOf(r));
    size_t tracks = 0;
    for (size_t at = sdp.find("m="); at != std::string::npos; at = sdp.find("\nm=", at + 1)) ++tracks;
    EXPECT_EQ(2u, tracks) << sdp;
    std::vector<std::string> expected = {"OPTIONS", "OPTIONS", "DESCRIBE"};
    expected.insert(expected.end(), tracks, "SETUP");
    for (const char* m : {"PLAY", "PAUSE", "PLAY", "TEARDOWN"}) expected.push_back(m);
    EXPECT_EQ(expected, methods) << cap.all();
    std::set<std::string> setupUrls;
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(sent[i]);
      const bool answers = i >= 1 && methods[i] != "TEARDOWN";
      EXPECT_EQ(answers, sent[i].find("\nAuthorization: ") != std::string::npos);
      if (methods[i] != "SETUP") continue;
      EXPECT_NE(std::string::npos, sent[i].find(c.setupMark));
      setupUrls.insert(sent[i].substr(0, sent[i].find('\r')));
    }
    EXPECT_EQ(tracks, setupUrls.size()) << "a track set up twice";
    EXPECT_EQ(1, countReplies(cap, "RTSP/1.0 401", "\nWWW-Authenticate: Digest ")) << cap.all();
    EXPECT_EQ(1, countReplies(cap, "RTSP/1.0 401", "")) << cap.all();
    EXPECT_EQ(CRtspClientAuth::schemeDigest, scheme);
    // Ferrin let the account in; the password reached neither log.
    const std::string log = ferrin.log();
    EXPECT_NE(std::string::npos, log.find("user:viewer")) << log;
    EXPECT_EQ(0, cap.count("s3cret"));
    EXPECT_EQ(std::string::npos, log.find("s3cret"));

    EXPECT_TRUE(ferrin.stop()) << "Ferrin did not end when asked";
    EXPECT_TRUE(ferrin.gone());
  }
}

TEST_F(ClientAgainstFerrin, WrongPasswordRefusedAfterTheClientsTries) {
  FerrinProcess ferrin(dir, settings());
  ASSERT_TRUE(ferrin.waitReady()) << ferrin.log();
  const int tries = 1 + CRtspClientSessionImpl::maxAuthTries;
  const size_t logAtStart = ferrin.log().size(); // past the readiness probe
  {
    FakeClock clock;
    QuietLogAfter quiet;
    LogCapture cap;
    Sink sink;
    CRtspClient* client = CRtspClient::create(sink.proc());
    ASSERT_TRUE(client->start(ferrin.url("rec/e2e.dav"), "RtpOverRtsp", "viewer", "wrong"));
    // The first OPTIONS and one per try, each refused; nothing further is asked.
    const auto options = [&] {
      int n = 0;
      for (const std::string& r : sentRequests(cap)) n += methodOf(r) == "OPTIONS";
      return n;
    };
    EXPECT_TRUE(waitUntil([&] { return countReplies(cap, "RTSP/1.0 401", "") == tries; })) << cap.all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(tries, options()) << cap.all();
    EXPECT_EQ(size_t(tries), sentRequests(cap).size()) << cap.all();
    EXPECT_EQ(tries, countReplies(cap, "RTSP/1.0 401", ""));
    EXPECT_EQ(0u, sink.count());
    // Left without an answer, the session's message timer ends the stream as failed.
    clock.advance(CRtspClientSessionImpl::inactivityLimitMs + 1000);
    EXPECT_TRUE(waitUntil([&] {
      tick();
      return sink.ends() > 0;
    }));
    EXPECT_EQ(0u, sink.count());
    EXPECT_EQ(1, sink.ends());
    EXPECT_EQ(rtspFailTimeout, client->lastError());
    client->setDataProc(CRtspClient::DataProc());
    client->Close();
    tick(2);
    EXPECT_EQ(0, cap.count("wrong"));
  }
  // Ferrin refused each try and let nothing through.
  const std::string refused = ferrin.log().substr(logAtStart);
  EXPECT_EQ(tries, occurrences(refused, "status code=401")) << refused;
  EXPECT_EQ(std::string::npos, refused.find("user:viewer")) << refused;
  // The refusals lock nobody out: the right password still plays.
  Sink sink;
  CRtspClient* client = CRtspClient::create(sink.proc());
  ASSERT_TRUE(client->start(ferrin.url("rec/e2e.dav"), "RtpOverRtsp", "viewer", "s3cret"));
  EXPECT_TRUE(waitUntil([&] { return sink.videoCount() >= 5; }, 15000)) << ferrin.log();
  client->setDataProc(CRtspClient::DataProc());
  client->Close();
  tick(2);
  EXPECT_EQ(std::string::npos, ferrin.log().find("wrong"));
  EXPECT_TRUE(ferrin.stop());
  EXPECT_TRUE(ferrin.gone());
}

namespace {

const char kSiteKey[] = "ferrin site key 9d2e";

// The reply head to one request sent on a fresh connection; empty when none came.
std::string exchange(int port, const std::string& request) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[2048];
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(s);
  return got;
}

} // namespace

// The key file setting keys Ferrin's encrypted playback: a client holding the key gets every frame of
// the recording back; the key is in neither the log nor the SDP. Without the setting, or with a key
// file other users may read, an encrypted playback is refused.
TEST_F(ClientAgainstFerrin, EncryptedPlaybackKeyedByTheKeyFileSetting) {
  const std::string h264 = SourcesTest::readAll(dir + "/v.h264");
  const std::string alaw = SourcesTest::readAll(dir + "/a.alaw");
  std::vector<Bytes> video;
  for (const std::string& p : picturesOf(h264)) video.emplace_back(p.begin(), p.end());
  ASSERT_EQ(50u, video.size());
  const std::string keyFile = dir + "/site.key";
  std::ofstream(keyFile) << kSiteKey << "\n";
  ASSERT_EQ(0, ::chmod(keyFile.c_str(), 0600));

  {
    std::map<std::string, std::string> env = settings();
    env["FERRIN_ENCRYPT_KEY_FILE"] = keyFile;
    FerrinProcess ferrin(dir, env);
    ASSERT_TRUE(ferrin.waitReady()) << ferrin.log();
    const PskEncryption key(kSiteKey);
    Sink sink;
    CRtspClient* client = CRtspClient::create(sink.proc());
    ASSERT_TRUE(client->start(ferrin.url("rec/e2e.dav&encrypt=1"), "RtpOverRtsp", "viewer", "s3cret"));
    ASSERT_TRUE(waitUntil([&] { return sink.count() > 0; }, 15000)) << ferrin.log();
    ASSERT_NE(nullptr, client->sessionImpl());
    const std::string sdp = client->sessionImpl()->requestInfo().describeReply.body;
    EXPECT_TRUE(waitUntil([&] { return sink.videoCount() >= 50 && sink.count() >= 100; }, 20000))
        << sink.count() << " frames\n" << ferrin.log();
    client->setDataProc(CRtspClient::DataProc());
    client->Close();
    tick(2);
    EXPECT_NE(std::string::npos, sdp.find("a=key-mgmt:mikey ")) << sdp;
    EXPECT_EQ(std::string::npos, sdp.find(kSiteKey));
    EXPECT_EQ(0, sink.bad());
    std::vector<Bytes> gotVideo, gotAudio;
    for (const Received& r : sink.frames()) (r.type == 'A' ? gotAudio : gotVideo).push_back(r.raw);
    EXPECT_EQ(video, gotVideo);
    ASSERT_EQ(50u, gotAudio.size());
    for (size_t i = 0; i < gotAudio.size(); ++i)
      EXPECT_EQ(Bytes(alaw.begin() + long(i * 320), alaw.begin() + long(i * 320 + 320)), gotAudio[i]) << "audio " << i;
    EXPECT_NE(std::string::npos, ferrin.log().find("encrypted playback keyed from")) << ferrin.log();
    EXPECT_EQ(std::string::npos, ferrin.log().find(kSiteKey));
    EXPECT_TRUE(ferrin.stop());
  }

  ASSERT_EQ(0, ::chmod(keyFile.c_str(), 0644));
  const struct {
    const char* name;
    bool withFile;
    const char* logged;
  } refusals[] = {{"no key file setting", false, nullptr},
                  {"key file open to other users", true, "is open to other users"}};
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = settings();
    env["FERRIN_RTSP_AUTH"] = "none";
    if (c.withFile) env["FERRIN_ENCRYPT_KEY_FILE"] = keyFile;
    FerrinProcess ferrin(dir, env);
    ASSERT_TRUE(ferrin.waitReady()) << ferrin.log();
    const std::string url = ferrin.url("rec/e2e.dav&encrypt=1");
    const std::string reply = exchange(ferrin.port(), "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(0u, reply.find("RTSP/1.0 403 Forbidden\r\nCSeq: 2\r\n")) << reply << ferrin.log();
    // The same recording in the clear plays.
    const std::string plain = exchange(ferrin.port(), "DESCRIBE " + ferrin.url("rec/e2e.dav") + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    EXPECT_EQ(0u, plain.find("RTSP/1.0 200 OK")) << plain;
    if (c.logged) {
      EXPECT_NE(std::string::npos, ferrin.log().find(c.logged)) << ferrin.log();
    }
    EXPECT_TRUE(ferrin.stop());
  }
}
