// Who gets in, from outside against the RTSP service with Digest logins: what an account restricted
// to some channels is served on every URL form, that clients which never log in leave the slots to
// those that do, that clients asking for a live channel that cannot start keep none of the
// service's threads, and what a Digest answer or a tunnel's cookie opens.
#include "AuthFixture.h"
#include "DeviceFakes.h"
#include "QzavFixture.h"
#include "RawRtspClient.h"
#include "ReservedPort.h"

#include "Manager/ConfigManager.h"
#include "Manager/UserManager.h"
#include "Standin/LoopEncoder.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/RtspServiceLoader.h"
#include "StreamSvr/Transformat.h"
#include "Utils/Base64.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex;
using namespace Orvex::StreamApp;
using SessionTest::RawClient;
using SessionTest::request;
using SessionTest::sessionOf;
using SessionTest::statusOf;
using StreamAppTest::AccountsFile;

namespace {

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What a client keeps to answer the server's Digest challenges.
struct Login {
  std::string user;
  std::string password;
  std::string nonce; // learnt from the first 401

  // The Authorization line as a client computes it for one request (RFC 2617, no qop).
  std::string header(const std::string& method, const std::string& uri) const {
    const std::string ha1 = StreamAppTest::md5(user + ":" + StreamAppTest::kRealm + ":" + password);
    const std::string response = StreamAppTest::md5(ha1 + ":" + nonce + ":" + StreamAppTest::md5(method + ":" + uri));
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + StreamAppTest::kRealm + "\", nonce=\"" +
           nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\"\r\n";
  }
};

// The nonce of the challenge a 401 reply carries.
std::string nonceOf(const std::string& reply) {
  const size_t at = reply.find("WWW-Authenticate: ");
  return at == std::string::npos ? std::string() : StreamAppTest::challengeParam(reply.substr(at), "nonce");
}

// A request with the login's answer; the first one is sent without and its challenge taken.
std::string askLoggedIn(RawClient& client, Login& login, const std::string& method, const std::string& url, int cseq,
                        const std::string& extra = "") {
  if (login.nonce.empty()) {
    const std::string challenged = client.ask(request(method, url, cseq, extra));
    if (statusOf(challenged) != 401) return challenged;
    login.nonce = nonceOf(challenged);
  }
  return client.ask(request(method, url, cseq, extra + login.header(method, url)));
}

// DESCRIBE, SETUP of track 0 over the connection and PLAY, each with the extra header lines: 200
// once a packet of the track has come, else the status that refused it (0: no reply, or no media
// within the time).
int play(RawClient& client, Login& login, const std::string& url, const std::string& extra = "") {
  const std::string described = askLoggedIn(client, login, "DESCRIBE", url, 1, extra);
  if (statusOf(described) != 200) return statusOf(described);
  const std::string base = url + "/";
  const std::string setup = askLoggedIn(client, login, "SETUP", base + "trackID=0", 2,
                                        extra + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  if (statusOf(setup) != 200) return statusOf(setup);
  const std::string played = askLoggedIn(client, login, "PLAY", base, 3,
                                         extra + "Session: " + sessionOf(setup) + "\r\nRange: npt=0.000-\r\n");
  if (statusOf(played) != 200) return statusOf(played);
  return client.waitPacket(0, 10000) ? 200 : 0;
}

std::string base64(const std::string& text) {
  std::vector<char> out(text.size() * 2 + 8);
  Utils::base64Encode(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  return out.data();
}

// Clients that never log in: each asks OPTIONS without credentials, again intervalMs after each
// answer, and connects again whenever the server ends its connection.
class Pollers {
public:
  Pollers(int port, int count, int intervalMs) : m_port(port), m_interval(intervalMs), m_clients(count) {
    m_thread = std::thread([this] { run(); });
  }
  ~Pollers() {
    m_stop = true;
    m_thread.join();
    for (Client& c : m_clients) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  // Clients that have had an answer (of any status) at least once.
  int answered() const { return m_answered.load(); }
  int refused() const { return m_refused.load(); }

private:
  struct Client {
    int fd = -1;
    bool waiting = false;
    bool answered = false;
    Clock::time_point next;
    std::string got;
    int cseq = 0;
  };
  void connect(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c.fd);
      c.fd = -1;
      c.next = Clock::now() + Ms(m_interval);
      return;
    }
    c.got.clear();
    c.waiting = false;
    c.next = Clock::now();
  }
  void run() {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(m_port) + "/rec/e2e.dav";
    while (!m_stop) {
      std::vector<pollfd> polled;
      std::vector<Client*> owners;
      for (Client& c : m_clients) {
        if (c.fd < 0 && Clock::now() >= c.next) connect(c);
        if (c.fd < 0) continue;
        if (!c.waiting && Clock::now() >= c.next) {
          const std::string options = request("OPTIONS", url, ++c.cseq);
          ::send(c.fd, options.data(), options.size(), MSG_NOSIGNAL);
          c.waiting = true;
        }
        polled.push_back(pollfd{c.fd, POLLIN, 0});
        owners.push_back(&c);
      }
      if (polled.empty() || ::poll(polled.data(), polled.size(), 10) <= 0) {
        if (polled.empty()) std::this_thread::sleep_for(Ms(10));
        continue;
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        if (!polled[i].revents) continue;
        Client& c = *owners[i];
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.got.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = c.got.find("\r\n\r\n")) != std::string::npos;) {
          if (c.got.compare(0, 12, "RTSP/1.0 401") == 0) ++m_refused;
          if (!c.answered) {
            c.answered = true;
            ++m_answered;
          }
          c.got.erase(0, end + 4);
          c.waiting = false;
          c.next = Clock::now() + Ms(m_interval);
        }
      }
    }
  }

  const int m_port;
  const int m_interval;
  std::vector<Client> m_clients; // the poller thread's
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_answered{0};
  std::atomic<int> m_refused{0};
  std::thread m_thread;
};

struct DeadlineGuard {
  explicit DeadlineGuard(int ms) { CSessionManager::setFirstRequestDeadline(int64_t(ms) * 1000); }
  ~DeadlineGuard() { CSessionManager::setFirstRequestDeadline(CSessionManager::firstRequestDeadlineUs); }
};

class Access : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SourcesTest::ensureThreadPool();
    Manager::registerConfigManager();
    Manager::registerUserManager();
    Media::registerLocalFileStreamFactory();
    StreamSvr::initStreamSvrParseCreaterComponent();
    dir = SourcesTest::makeTempDir("ferrinAccess");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, ::mkdir((dir + "/rec").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir + "/Samples").c_str(), 0755));
    ASSERT_EQ(50, SourcesTest::writeAvRecording(dir, dir + "/rec/e2e.dav"));
    // A recording asked for by channel and time plays the sample recording.
    ASSERT_EQ(0, std::system(("cp " + dir + "/rec/e2e.dav " + dir + "/Samples/h264_b.dav").c_str()));
    ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + dir + "/v.h264 -f framemd5 " +
                              dir + "/made.md5").c_str()));
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }

  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    m_cwd = cwd;
    ASSERT_EQ(0, ::chdir(dir.c_str()));
    ::setenv("FERRIN_MEDIA_ROOT", dir.c_str(), 1);
    accounts.write(AccountsFile::line("cam1", "pw1", "Monitor_01,Replay_01") +
                   AccountsFile::line("cam2", "pw2", "Monitor_02,Replay_02") + AccountsFile::line("admin", "pwa"));
    Standin::LoopEncoderSettings loop;
    loop.recording = dir + "/rec/e2e.dav";
    loop.intervalMs = 10;
    loop.channels = 2;
    Standin::registerLoopEncoders(loop);
    loader.reset(new CRtspServiceLoader);
    ASSERT_EQ(0, loader->initConfig());
    const int digest = authTypeDigest;
    ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigRtspAuthType, &digest));
    ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigRtspOverHttpAuthType, &digest));
    port = held.Port();
    ASSERT_EQ(0, loader->start(static_cast<unsigned>(port)));
    // The compiled-in encode settings cover one channel; the device here has two.
    Json::Value stream(Json::objectValue);
    stream["VideoEnable"] = true;
    stream["AudioEnable"] = true;
    Json::Value channel(Json::objectValue);
    channel["MainFormat"].append(stream);
    channel["ExtraFormat"].append(stream);
    Json::Value encode(Json::arrayValue);
    encode.append(channel);
    encode.append(channel);
    ASSERT_TRUE(Manager::MyConfigManager::instance()->deliverChange("Encode", encode));
  }
  void TearDown() override {
    if (loader) loader->stop(1);
    loader.reset();
    // The stopped service deletes its sessions on its own threads, live sources with them: the
    // encoders those use go only after the last one.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (CSvrSessionBase::liveSessions() > 0 && Clock::now() < until) std::this_thread::sleep_for(Ms(10));
    EXPECT_EQ(0, CSvrSessionBase::liveSessions());
    Standin::unregisterLoopEncoders();
    ::unsetenv("FERRIN_MEDIA_ROOT");
    if (!m_cwd.empty()) {
      EXPECT_EQ(0, ::chdir(m_cwd.c_str()));
    }
  }
  std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path; }
  // Whether every session the service had has ended (not yet deleted, perhaps) within a while.
  bool sessionsEnded() {
    CSessionManager* manager = loader->listener()->sessionManager();
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (manager->liveCount() + manager->pendingCount() > 0 && Clock::now() < until) std::this_thread::sleep_for(Ms(5));
    return manager->liveCount() + manager->pendingCount() == 0;
  }
  // The pictures ffmpeg pulled from url (the login in it), as framemd5 checksums; empty when it
  // failed, its messages then in what the tag names.
  std::vector<std::string> pull(const std::string& url, const std::string& tag, const std::string& options = "") {
    const std::string out = dir + "/pulled-" + tag;
    const int rc = std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -rtsp_transport tcp " +
                                options + " -i '" + url + "' -map 0:v -frames:v 20 -f framemd5 " + out + ".md5 2>" +
                                out + ".err")
                                   .c_str());
    if (rc != 0) return {};
    return SourcesTest::frameChecksums(SourcesTest::readAll(out + ".md5"));
  }

  static inline std::string dir;
  SourcesTest::FakeVideoIn inputs{2}; // the looped channels stand for the device's two video inputs
  AccountsFile accounts;
  std::unique_ptr<CRtspServiceLoader> loader;
  TestKit::ReservedPort held;
  int port = 0;
  std::string m_cwd;
};

} // namespace

// Every URL form names its channel as the server maps it. An account restricted to a channel is
// served what an account with every right is served on the forms of its channel, and refused the
// other channel's and every stream that names no channel, whatever its headers say. (Live channel 2
// has no encoder here: those who hold it get as far as its 404.)
TEST_F(Access, ARestrictedAccountIsServedExactlyTheChannelsItHolds) {
  loader->addUrlMap(1, 0, "/gate");
  loader->addUrlMap(2, 0, "/door");
  const std::string during = "starttime=2015_07_03_10_00_00&endtime=2015_07_03_10_05_00";
  const struct {
    std::string url;
    std::string extra;
    int admin, cam1, cam2;
  } forms[] = {
      {url("cam/realmonitor?channel=1&subtype=0"), "", 200, 200, 401},
      {url("media/1/0"), "", 200, 200, 401},
      {url("PSIA/Streaming/channels/100"), "", 200, 200, 401},
      {url("gate"), "", 200, 200, 401},
      {"rtsp://127.0.0.1:" + std::to_string(port), "", 200, 200, 401},
      {url("cam/realmonitor?channel=2&subtype=0"), "", 404, 401, 404},
      {url("media/2/0"), "", 404, 401, 404},
      {url("PSIA/Streaming/channels/200"), "", 404, 401, 404},
      {url("door"), "", 404, 401, 404},
      {url("cam/playback?channel=1&" + during), "", 200, 200, 401},
      {url("cam/playback?channel=2&" + during), "", 200, 401, 200},
      // Headers that read like another channel's URL change nothing.
      {url("cam/playback?channel=1&" + during), "User-Agent: realmonitor channel=2&\r\n", 200, 200, 401},
      {url("media/1/0"), "X-Note: cam/realmonitor?channel=2&subtype=0\r\n", 200, 200, 401},
      {url("rec/e2e.dav"), "", 200, 401, 401},
      {url("cam/playback?token=none"), "", 404, 401, 401},
      {url(""), "", 404, 401, 401},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.url + " " + f.extra);
    const struct {
      Login login;
      int served;
    } asked[] = {{{"admin", "pwa", ""}, f.admin}, {{"cam1", "pw1", ""}, f.cam1}, {{"cam2", "pw2", ""}, f.cam2}};
    for (auto a : asked) {
      RawClient client(port);
      EXPECT_EQ(a.served, play(client, a.login, f.url, f.extra)) << a.login.user;
    }
    // The next viewers of a live channel come after these have left it.
    ASSERT_TRUE(sessionsEnded());
  }

  // ffmpeg as the client: the channel it holds plays the recording, the other is refused, also with
  // the header.
  const std::vector<std::string> made = SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/made.md5"));
  const std::string login = "rtsp://cam2:pw2@127.0.0.1:" + std::to_string(port) + "/";
  const std::vector<std::string> pulled = pull(login + "cam/playback?channel=2&" + during, "replay2");
  ASSERT_EQ(20u, pulled.size()) << SourcesTest::readAll(dir + "/pulled-replay2.err");
  for (size_t i = 0; i < pulled.size(); ++i)
    EXPECT_NE(made.end(), std::find(made.begin(), made.end(), pulled[i])) << "picture " << i << " is not the recording's";
  EXPECT_TRUE(pull(login + "media/1/0", "media1").empty());
  EXPECT_NE(std::string::npos, SourcesTest::readAll(dir + "/pulled-media1.err").find("401"));
  EXPECT_TRUE(pull(login + "cam/playback?channel=1&" + during, "agent", "-user_agent 'realmonitor channel=2&'").empty());
  EXPECT_NE(std::string::npos, SourcesTest::readAll(dir + "/pulled-agent.err").find("401"));
}

// Clients that never log in hold no slot: with a hundred of them asking again and again, a client
// with an account still plays at once.
TEST_F(Access, ClientsThatNeverLogInLeaveTheSlotsToThoseThatDo) {
  Pollers pollers(port, 100, 1000);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (pollers.answered() < 100 && Clock::now() < until) std::this_thread::sleep_for(Ms(20));
  ASSERT_EQ(100, pollers.answered());
  const int refusedBefore = pollers.refused();
  const auto began = Clock::now();
  RawClient client(port);
  Login admin{"admin", "pwa", ""};
  EXPECT_EQ(200, play(client, admin, url("rec/e2e.dav")));
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_LT(seconds, 2.0);
  // They went on asking meanwhile.
  const auto more = Clock::now() + std::chrono::seconds(30);
  while (pollers.refused() <= refusedBefore && Clock::now() < more) std::this_thread::sleep_for(Ms(20));
  EXPECT_GT(pollers.refused(), refusedBefore);
}

// A connection that has not logged in is closed after a few refused requests, or at the first-request
// deadline when it asks no more; one that logged in stays.
TEST_F(Access, AConnectionThatDoesNotLogInIsClosed) {
  const int deadlineMs = 2000;
  DeadlineGuard deadline(deadlineMs);
  RawClient loggedIn(port);
  Login admin{"admin", "pwa", ""};
  ASSERT_EQ(200, statusOf(askLoggedIn(loggedIn, admin, "OPTIONS", url("rec/e2e.dav"), 1)));
  RawClient idle(port);
  ASSERT_EQ(401, statusOf(idle.ask(request("OPTIONS", url("rec/e2e.dav"), 1))));

  const struct {
    const char* name;
    const char* password; // null: no credentials
  } askers[] = {{"no credentials", nullptr}, {"a wrong password", "wrong"}};
  for (const auto& a : askers) {
    SCOPED_TRACE(a.name);
    RawClient client(port);
    Login guess{"admin", a.password ? a.password : "", ""};
    for (int i = 1; i <= CSvrSessionBase::refusedLoginsAllowed; ++i) {
      std::string extra;
      if (a.password && !guess.nonce.empty()) extra = guess.header("OPTIONS", url("rec/e2e.dav"));
      const std::string reply = client.ask(request("OPTIONS", url("rec/e2e.dav"), i, extra));
      ASSERT_EQ(401, statusOf(reply)) << i;
      guess.nonce = nonceOf(reply);
    }
    // The connection goes with the session, which the sweep deletes two to three sweeps after it ended.
    EXPECT_TRUE(client.closedWithin((CSessionManager::deleteAfterTicks + 1) * CSessionManager::sweepPeriodUs / 1000 + 3000));
  }

  EXPECT_TRUE(idle.closedWithin(deadlineMs + CSessionManager::sweepPeriodUs / 1000 + 3000));
  EXPECT_EQ(200, statusOf(loggedIn.ask(request("OPTIONS", url("rec/e2e.dav"), 2, admin.header("OPTIONS", url("rec/e2e.dav"))))));
}

// A live channel that cannot start (channel 2 has no encoder here) ends its sessions from inside
// the source's own event, on the thread that asked for it, often another session's. A crowd
// allowed to ask for it, asking at once again and again, is refused each time and takes no thread
// along: a viewer of another channel still plays, and the service stops with every session gone.
TEST_F(Access, ALiveChannelThatCannotStartKeepsNoThread) {
  const std::string broken = url("cam/realmonitor?channel=2&subtype=0");
  const int crowd = 40;
  CSessionManager* manager = loader->listener()->sessionManager();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<Login> logins(crowd, Login{"cam2", "pw2", ""});
    for (int i = 0; i < crowd; ++i) {
      clients.emplace_back(new RawClient(port));
      logins[i].nonce = nonceOf(clients[i]->ask(request("DESCRIBE", broken, 1)));
      ASSERT_FALSE(logins[i].nonce.empty()) << i;
    }
    std::vector<int> status(crowd, 0);
    std::vector<std::thread> askers;
    std::atomic<int> ready{0};
    for (int i = 0; i < crowd; ++i) {
      askers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < crowd) std::this_thread::yield();
        status[i] = statusOf(clients[i]->ask(request("DESCRIBE", broken, 2, logins[i].header("DESCRIBE", broken))));
      });
    }
    for (std::thread& t : askers) t.join();
    for (int i = 0; i < crowd; ++i) EXPECT_EQ(404, status[i]) << "client " << i;
    EXPECT_TRUE(sessionsEnded()) << "sessions left running";
    // Ended sessions hold their slots until the sweep deletes them.
    const auto swept = Clock::now() + std::chrono::seconds(10);
    while (manager->collectedCount() > 0 && Clock::now() < swept) std::this_thread::sleep_for(Ms(10));
  }
  RawClient viewer(port);
  Login cam1{"cam1", "pw1", ""};
  EXPECT_EQ(200, play(viewer, cam1, url("cam/realmonitor?channel=1&subtype=0")));
  // The fixture's end stops the service and sees every session deleted.
}

// A Digest response is made over its uri value and answers for that URL alone: one made for another
// URL is refused, and so is the bare header that relies on the values of an earlier login for
// another URL.
TEST_F(Access, ADigestAnswerOpensOnlyTheUrlItWasMadeFor) {
  const std::string asked = url("rec/e2e.dav");
  const std::string other = url("Samples/h264_b.dav");
  RawClient client(port);
  Login admin{"admin", "pwa", ""};
  admin.nonce = nonceOf(client.ask(request("DESCRIBE", asked, 1)));
  ASSERT_FALSE(admin.nonce.empty());
  EXPECT_EQ(401, statusOf(client.ask(request("DESCRIBE", asked, 2, admin.header("DESCRIBE", other)))));
  EXPECT_EQ(200, statusOf(client.ask(request("DESCRIBE", asked, 3, admin.header("DESCRIBE", asked)))));

  RawClient kept(port);
  Login same{"admin", "pwa", ""};
  ASSERT_EQ(200, statusOf(askLoggedIn(kept, same, "OPTIONS", asked, 1)));
  EXPECT_EQ(401, statusOf(kept.ask(request("OPTIONS", other, 2, "Authorization: Digest\r\n"))));
  EXPECT_EQ(200, statusOf(kept.ask(request("OPTIONS", asked, 3, "Authorization: Digest\r\n"))));
}

// A tunnel's cookie is the client's choice and may be known to others: a second POST with it, from
// another connection, is refused; it neither carries requests on the first one's login nor stops the
// first one from being read.
TEST_F(Access, ASecondPostForARunningTunnelIsRefused) {
  const std::string asked = url("rec/e2e.dav");
  const std::string postHead = "POST /rec/e2e.dav HTTP/1.0\r\nx-sessioncookie: k1\r\nContent-Type: "
                               "application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n";
  RawClient get(port);
  ASSERT_EQ(0u, get.ask("GET /rec/e2e.dav HTTP/1.0\r\nx-sessioncookie: k1\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n")
                    .find("HTTP/1.0 200 OK"));
  RawClient post(port);
  Login admin{"admin", "pwa", ""};
  post.put(postHead + base64(request("OPTIONS", asked, 1)));
  const std::string challenged = get.ask("");
  ASSERT_EQ(401, statusOf(challenged)) << challenged;
  admin.nonce = nonceOf(challenged);
  post.put(base64(request("OPTIONS", asked, 2, admin.header("OPTIONS", asked))));
  ASSERT_EQ(200, statusOf(get.ask("")));

  RawClient intruder(port);
  intruder.put(postHead + base64(request("OPTIONS", asked, 3, "Authorization: Digest\r\n")));
  EXPECT_TRUE(intruder.closedWithin(5000));
  post.put(base64(request("OPTIONS", asked, 4, admin.header("OPTIONS", asked))));
  const std::string next = get.ask("");
  EXPECT_EQ(200, statusOf(next)) << next;
  EXPECT_NE(std::string::npos, next.find("CSeq: 4\r\n")) << next;
}
