// The RTSP listener, its session manager and the RTSP service loader, on real sockets with the
// network pool running: how first requests are read and routed, when connections are dropped or
// refused, when ended sessions are deleted, and the loader's settings, probe and port changes.
#include "FreePort.h"
#include "QzavFixture.h"
#include "ReservedPort.h"
#include "TalkFakes.h"

#include "Manager/ConfigManager.h"
#include "Manager/UserManager.h"
#include "StreamApp/EventManager.h"
#include "StreamApp/HttpTalkback.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/RtspServiceLoader.h"
#include "StreamApp/SslSvr.h"

#include <cstdio>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex;
using namespace Orvex::StreamApp;

namespace {

using Ms = std::chrono::milliseconds;

using ServerTest::freePort;

class Client {
public:
  explicit Client(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(m_fd); }
  bool connected() const { return m_connected; }
  // Sends text in pieces of 1, 2 and 3 bytes in turn, as a slow client would.
  void sendInPieces(const std::string& text) {
    size_t at = 0;
    for (int i = 0; at < text.size(); ++i) {
      const size_t n = std::min<size_t>(static_cast<size_t>(i % 3 + 1), text.size() - at);
      ::send(m_fd, text.data() + at, n, MSG_NOSIGNAL);
      at += n;
      std::this_thread::sleep_for(Ms(1));
    }
  }
  void send(const std::string& text) { ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // What arrives until the head of a reply is complete, the peer closes or the time runs out.
  std::string reply(int waitMs = 3000) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + Ms(waitMs);
    while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) {
        m_closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True when the server closed the connection within waitMs (0: by now).
  bool closedWithin(int waitMs) {
    const auto until = std::chrono::steady_clock::now() + Ms(waitMs);
    while (!m_closed) {
      const int64_t left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now()).count();
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(50, left)))) > 0) {
        char buf[4096];
        if (::recv(m_fd, buf, sizeof buf, 0) <= 0) m_closed = true;
      } else if (left <= 0) {
        break;
      }
    }
    return m_closed;
  }

private:
  int m_fd = -1;
  bool m_connected = false;
  bool m_closed = false;
};

std::string options(int port, int cseq, const std::string& extra = "") {
  return "OPTIONS rtsp://127.0.0.1:" + std::to_string(port) + "/rec/none.dav RTSP/1.0\r\nCSeq: " +
         std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

template <class Pred>
bool waitFor(Pred pred, int ms) {
  const auto until = std::chrono::steady_clock::now() + Ms(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(Ms(20));
  }
  return pred();
}

class RtspServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SourcesTest::ensureThreadPool();
    Manager::registerConfigManager();
    Manager::registerUserManager();
    Media::registerLocalFileStreamFactory();
    initStreamAppSSlSvrComponent();
  }
  // A loader with authentication off, its listener on a free port.
  void startLoader() {
    loader.reset(new CRtspServiceLoader);
    ASSERT_EQ(0, loader->initConfig());
    const int none = 0;
    ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigRtspAuthType, &none));
    ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigRtspOverHttpAuthType, &none));
    port = held.Port();
    ASSERT_EQ(0, loader->start(static_cast<unsigned>(port)));
    ASSERT_NE(nullptr, loader->listener());
  }
  void TearDown() override {
    if (loader) loader->stop(1);
    loader.reset();
    unsetenv("FERRIN_MAX_CONNECTIONS");
  }
  CSessionManager* manager() { return loader->listener()->sessionManager(); }

  std::unique_ptr<CRtspServiceLoader> loader;
  TestKit::ReservedPort held; // the listener's port, kept from every other socket until it listens
  int port = 0;
};

} // namespace

TEST_F(RtspServer, FirstRequestsAreRoutedByTheirRequestLine) {
  startLoader();
  struct Case {
    const char* name;
    std::string request;
    const char* replyStart; // null: the connection is closed without a reply
  };
  const Case cases[] = {
      {"rtsp", options(port, 1), "RTSP/1.0 200"},
      {"tunnel get", "GET /rec/none.dav HTTP/1.0\r\nx-sessioncookie: c0ffee\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
       "HTTP/1.0 200"},
      // Routed to the tunnel in any letter case; the tunnel itself takes only "GET" and "POST".
      {"tunnel get in lower case", "get /rec/none.dav HTTP/1.0\r\nx-sessioncookie: b0b\r\n\r\n", nullptr},
      // "GET /" in a header value does not make an RTSP client a tunnel.
      {"rtsp with get in a header", options(port, 2, "X-Note: GET /index\r\n"), "RTSP/1.0 200"},
      {"tunnel without cookie", "POST /rec HTTP/1.0\r\nContent-Length: 10\r\n\r\n", nullptr},
      {"no end of head in 2048 bytes", "OPTIONS rtsp://x/ RTSP/1.0\r\nX: " + std::string(2100, 'a'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    ASSERT_TRUE(client.connected());
    if (c.request.size() > 200) {
      client.send(c.request);
    } else {
      client.sendInPieces(c.request);
    }
    const std::string got = client.reply();
    if (c.replyStart) {
      EXPECT_EQ(0u, got.find(c.replyStart)) << got;
    } else {
      EXPECT_TRUE(got.empty()) << got;
      EXPECT_TRUE(client.closedWithin(3000));
    }
  }
}

// A request the server does not take is answered and the connection goes on; text that is no
// request is skipped up to the next request, never into it. Each case is sent as a connection's first
// bytes and again after a request the server took.
TEST_F(RtspServer, RequestsNotTakenAreAnsweredAndTheConnectionGoesOn) {
  startLoader();
  const std::string url = " rtsp://127.0.0.1:" + std::to_string(port) + "/rec/none.dav RTSP/1.0\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* reply; // null: nothing is answered before the OPTIONS that follows
  };
  const Case cases[] = {
      {"unknown word", "FROBNICATE" + url + "CSeq: 7\r\n\r\n", "RTSP/1.0 501 Not Implemented\r\nCSeq: 7\r\n"},
      {"record", "RECORD" + url + "CSeq: 8\r\nSession: 1\r\n\r\n", "RTSP/1.0 501 Not Implemented\r\nCSeq: 8\r\n"},
      {"redirect", "REDIRECT" + url + "CSeq: 9\r\n\r\n", "RTSP/1.0 501 Not Implemented\r\nCSeq: 9\r\n"},
      {"longer word of a known method", "PLAYBACK" + url + "CSeq: 10\r\n\r\n",
       "RTSP/1.0 501 Not Implemented\r\nCSeq: 10\r\n"},
      {"unknown method with a body", "NOTE" + url + "CSeq: 11\r\nContent-Length: 5\r\n\r\nhello",
       "RTSP/1.0 501 Not Implemented\r\nCSeq: 11\r\n"},
      {"no cseq", "OPTIONS" + url + "User-Agent: x\r\n\r\n", "RTSP/1.0 400 Bad Request\r\n"},
      {"unknown method, no cseq", "FROBNICATE" + url + "\r\n", "RTSP/1.0 400 Bad Request\r\n"},
      {"text that is no request", "hello there, server\r\nX-Any: thing\r\n\r\n", nullptr},
      {"text without a line end", "{no request: <>} ", nullptr},
  };
  for (int afterRequest = 0; afterRequest < 2; ++afterRequest) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (afterRequest ? " after a request" : " first"));
      Client client(port);
      ASSERT_TRUE(client.connected());
      if (afterRequest) {
        client.send(options(port, 1));
        ASSERT_EQ(0u, client.reply().find("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"));
      }
      // Without a reply to wait for, the OPTIONS follows the text at once.
      client.send(c.reply ? c.text : c.text + options(port, 99));
      if (c.reply) {
        const std::string got = client.reply();
        EXPECT_EQ(0u, got.find(c.reply)) << got;
        client.send(options(port, 99));
      }
      const std::string got = client.reply();
      EXPECT_EQ(0u, got.find("RTSP/1.0 200 OK\r\nCSeq: 99\r\n")) << got;
    }
  }
}

// Connections that sent only requests the server does not take hold no slot past the first-request
// deadline.
TEST_F(RtspServer, ConnectionsWithoutATakenRequestEndAtTheFirstRequestDeadline) {
  // Sessions of earlier tests still count until they are deleted.
  ASSERT_TRUE(waitFor([] { return CSvrSessionBase::liveSessions() == 0; }, 6000));
  CSessionManager::setFirstRequestDeadline(2000000);
  startLoader();
  const std::string unknown =
      "FROBNICATE rtsp://127.0.0.1:" + std::to_string(port) + "/rec/none.dav RTSP/1.0\r\nCSeq: 3\r\n\r\n";
  std::vector<std::unique_ptr<Client>> held;
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    held.emplace_back(new Client(port));
    ASSERT_TRUE(held.back()->connected());
    held.back()->send(unknown);
    const std::string got = held.back()->reply();
    // Beyond the default maximum of 50 the sessions answer 503 and end.
    if (got.find("RTSP/1.0 503") == 0) {
      ++refused;
      continue;
    }
    EXPECT_EQ(0u, got.find("RTSP/1.0 501 Not Implemented\r\nCSeq: 3\r\n")) << i << ": " << got;
  }
  EXPECT_EQ(10, refused);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->closedWithin(6000)) << i;
  // The connections end with their sessions; the sessions' own budget gives their slots back when
  // the sweep deletes them.
  ASSERT_TRUE(waitFor([this] { return manager()->activeCount() == 0 && CSvrSessionBase::liveSessions() == 0; }, 6000));
  Client real(port);
  real.send(options(port, 1));
  EXPECT_EQ(0u, real.reply().find("RTSP/1.0 200 OK"));
  CSessionManager::setFirstRequestDeadline(CSessionManager::firstRequestDeadlineUs);
}

TEST_F(RtspServer, SilentAndTricklingClientsAreDropped) {
  startLoader();
  Client silent(port);
  Client trickle(port);
  ASSERT_TRUE(silent.connected() && trickle.connected());
  const auto begin = std::chrono::steady_clock::now();
  // A byte every 900 ms keeps the 5-s input time-out from firing; the first-request deadline ends it.
  std::thread feeder([&trickle] {
    for (int i = 0; i < 14; ++i) {
      trickle.send("O");
      std::this_thread::sleep_for(Ms(900));
    }
  });
  EXPECT_TRUE(silent.closedWithin(8000));
  const double silentS = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(silentS, 4.5);
  EXPECT_TRUE(trickle.closedWithin(8000));
  const double trickleS = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  feeder.join();
  EXPECT_GE(trickleS, 9.5);
  EXPECT_LE(trickleS, 12.5);
  EXPECT_EQ(0u, manager()->pendingCount());
}

// Connections still waiting for their first request hold descriptors too: a burst of them beyond
// the limit (and its allowance of ten) is refused at once, so that it cannot take the descriptors the
// sessions within the limit need for their recordings.
TEST_F(RtspServer, ConnectionsWaitingForTheirFirstRequestCountAgainstTheLimit) {
  setenv("FERRIN_MAX_CONNECTIONS", "2", 1);
  startLoader();
  const int kept = 2 - CSessionManager::refuseBelowFree + 1; // free slots from 2 down to -10
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < kept + 7; ++i) {
    silent.emplace_back(new Client(port));
    ASSERT_TRUE(silent.back()->connected());
    // Each is taken in before the next comes.
    ASSERT_TRUE(waitFor([&] { return manager()->pendingCount() == std::min<size_t>(i + 1, kept) ||
                                     silent.back()->closedWithin(0); }, 3000)) << i;
  }
  // Well before the accepted ones' first-request wait is over.
  int closed = 0;
  ASSERT_TRUE(waitFor([&] {
    closed = 0;
    for (auto& c : silent) closed += c->closedWithin(0) ? 1 : 0;
    return closed >= 7;
  }, 3000)) << closed << " closed";
  EXPECT_EQ(7, closed);
  EXPECT_EQ(static_cast<size_t>(kept), manager()->pendingCount());
  silent.clear();
  ASSERT_TRUE(waitFor([this] { return manager()->pendingCount() == 0; }, 8000));
  Client real(port);
  real.send(options(port, 1));
  EXPECT_EQ(0u, real.reply().find("RTSP/1.0 200"));
}

TEST_F(RtspServer, ConnectionsBeyondTheLimitAreRefused) {
  // Sessions of earlier tests hold slots of the process's budget until they are deleted.
  ASSERT_TRUE(waitFor([] { return CSvrSessionBase::liveSessions() == 0; }, 6000));
  setenv("FERRIN_MAX_CONNECTIONS", "2", 1);
  startLoader();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(new Client(port));
    held.back()->send(options(port, 1));
    ASSERT_EQ(0u, held.back()->reply().find("RTSP/1.0 200")) << i;
  }
  // Sessions beyond the maximum answer 503 and end; the ones held keep their slots. The connection
  // closes with its session, which the sweep deletes two to three sweeps after it ended.
  const int deletedWithinMs = (CSessionManager::deleteAfterTicks + 1) * CSessionManager::sweepPeriodUs / 1000;
  for (int i = 0; i < 3; ++i) {
    Client over(port);
    over.send(options(port, 1));
    EXPECT_EQ(0u, over.reply().find("RTSP/1.0 503")) << i;
    EXPECT_TRUE(over.closedWithin(deletedWithinMs + 3000)) << i;
  }
  ASSERT_TRUE(waitFor([this] { return manager()->activeCount() == 2; }, 2000));
  held[0]->send(options(port, 2));
  EXPECT_EQ(0u, held[0]->reply().find("RTSP/1.0 200"));
  // A slot that frees up is taken again once its session has gone.
  held.pop_back();
  ASSERT_TRUE(waitFor([] { return CSvrSessionBase::liveSessions() <= 1; }, 6000));
  Client next(port);
  next.send(options(port, 1));
  EXPECT_EQ(0u, next.reply().find("RTSP/1.0 200"));
}

TEST_F(RtspServer, AnEndedSessionIsDeletedTwoSweepsAfterItWasCollected) {
  startLoader();
  {
    Client client(port);
    client.send(options(port, 1));
    ASSERT_EQ(0u, client.reply().find("RTSP/1.0 200"));
    ASSERT_TRUE(waitFor([this] { return manager()->liveCount() == 1; }, 2000));
  }
  ASSERT_TRUE(waitFor([this] { return manager()->liveCount() == 0; }, 3000));
  const uint64_t collectedAt = manager()->tickCount();
  EXPECT_EQ(1u, manager()->collectedCount());
  ASSERT_TRUE(waitFor([this] { return manager()->collectedCount() == 0; }, 5000));
  const uint64_t deletedAt = manager()->tickCount();
  EXPECT_GE(deletedAt, collectedAt + 2);
  EXPECT_LE(deletedAt, collectedAt + 3);
}

TEST_F(RtspServer, StoppingWithoutForceLetsRunningSessionsEnd) {
  startLoader();
  Client running(port);
  running.send(options(port, 1));
  ASSERT_EQ(0u, running.reply().find("RTSP/1.0 200"));
  ASSERT_EQ(0, loader->stop(0));
  EXPECT_EQ(nullptr, loader->listener());
  // The session still answers; the port takes no new clients.
  running.send(options(port, 2));
  EXPECT_EQ(0u, running.reply().find("RTSP/1.0 200"));
  Client late(port);
  EXPECT_FALSE(late.connected() && late.reply(500).find("RTSP/1.0") == 0);

  startLoader();
  Client killed(port);
  killed.send(options(port, 1));
  ASSERT_EQ(0u, killed.reply().find("RTSP/1.0 200"));
  ASSERT_EQ(0, loader->stop(1));
  // Ended at once; its connection closes when the sweep deletes it, two to three seconds later.
  EXPECT_TRUE(killed.closedWithin(6000));
}

TEST_F(RtspServer, ChangingThePortRestartsTheListener) {
  startLoader();
  CRtspSvr* first = loader->listener();
  const TestKit::ReservedPort nextHeld;
  const int next = nextHeld.Port();
  Memory::TSharedPtr<IConfigItems> item(new CRtspConfig);
  static_cast<CRtspConfig*>(item.get())->Enable = 1;
  static_cast<CRtspConfig*>(item.get())->Port = next;
  loader->onConfigChanged("RTSP", item);
  ASSERT_NE(nullptr, loader->listener());
  EXPECT_NE(first, loader->listener());
  EXPECT_EQ(next, loader->listener()->port());
  Client moved(next);
  moved.send(options(next, 1));
  EXPECT_EQ(0u, moved.reply().find("RTSP/1.0 200"));
  // The same port again changes nothing.
  CRtspSvr* second = loader->listener();
  loader->onConfigChanged("RTSP", item);
  EXPECT_EQ(second, loader->listener());
}

TEST_F(RtspServer, SettingsAreCheckedByNumber) {
  CRtspServiceLoader l;
  const int zero = 0, one = 1, two = 2, three = 3;
  const uint8_t byte = 1;
  struct Case {
    int id;
    const void* value;
    int result;
  };
  const Case cases[] = {
      {RtspSvrConfigId::RtspSvrConfigRtspAuthType, &two, 0},          {RtspSvrConfigId::RtspSvrConfigRtspAuthType, &three, -1},
      {RtspSvrConfigId::RtspSvrConfigRtspOverHttpAuthType, &one, 0},  {RtspSvrConfigId::RtspSvrConfigOnvifAuthType, &three, -1},
      {RtspSvrConfigId::RtspSvrConfigChannelAuthType, &three, -1},    {RtspSvrConfigId::RtspSvrConfigUdpSendStrategy, &one, 0},
      {RtspSvrConfigId::RtspSvrConfigUdpSendStrategy, &two, -1},      {RtspSvrConfigId::RtspSvrConfigNeedRtcp, &byte, 0},
      {RtspSvrConfigId::RtspSvrConfigTcpSndBufLen, &one, 0},          {RtspSvrConfigId::RtspSvrConfigStartChannel, &zero, 0},
      {RtspSvrConfigId::RtspSvrConfigRtspAuthType, nullptr, -1},      {12, &zero, -1},
      {28, &zero, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, l.setConfig(c.id, c.value)) << c.id;
  int out = -1;
  EXPECT_EQ(0, l.getConfig(RtspSvrConfigId::RtspSvrConfigRtspAuthType, &out));
  EXPECT_EQ(2, out);
  EXPECT_EQ(0, l.getConfig(RtspSvrConfigId::RtspSvrConfigOnvifAuthType, &out));
  EXPECT_EQ(3, out); // refused value left it unset
  EXPECT_EQ(-1, l.getConfig(RtspSvrConfigId::RtspSvrConfigUdpSendStrategy, &out));
  EXPECT_EQ(-1, l.getConfig(RtspSvrConfigId::RtspSvrConfigRtspMsgProc, &out));
  EXPECT_EQ(-1, l.getConfig(RtspSvrConfigId::RtspSvrConfigRtspAuthType, nullptr));
  // Unset authentication types reach the sessions as Digest.
  EXPECT_EQ(authTypeDigest, effectiveAuthType(3));
  EXPECT_EQ(authTypeNone, effectiveAuthType(0));
}

namespace {
std::atomic<int> g_hookAnswer{1};
std::atomic<int> g_hookVerdict{0};
uint8_t admissionHook(int* verdict, const char*, const char*, const char*) {
  *verdict = g_hookVerdict;
  return static_cast<uint8_t>(g_hookAnswer.load());
}
int forbidDescribe(const RtspMsgProcRequest* request, RtspMsgProcResult* result) {
  if (std::strcmp(request->state->method, "DESCRIBE") == 0) result->status = 403;
  return 0;
}
} // namespace

// The embedding program's admission hook (setting 27) and message procedure (setting 18) reach the
// sessions the listener makes; the hook lets a client in only with an explicit allow.
TEST_F(RtspServer, TheAdmissionHookAndMessageProcedureReachTheSessions) {
  startLoader();
  const int basic = authTypeBasic;
  ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigRtspAuthType, &basic));
  const RtspAuthHookProc hook = &admissionHook;
  ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigAuthHookProc, &hook));
  RtspAuthHookProc stored = nullptr;
  ASSERT_EQ(0, loader->getConfig(RtspSvrConfigId::RtspSvrConfigAuthHookProc, &stored));
  EXPECT_EQ(hook, stored);
  const struct {
    const char* name;
    int answer;
    int verdict;
    const char* replyStart;
  } cases[] = {
      {"hook leaves it to the server", 1, rtspAuthHookAllow, "RTSP/1.0 401"},
      {"hook decides and refuses", 0, 0, "RTSP/1.0 401"},
      {"hook decides with another verdict", 0, 7, "RTSP/1.0 401"},
      {"hook decides and allows", 0, rtspAuthHookAllow, "RTSP/1.0 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_hookAnswer = c.answer;
    g_hookVerdict = c.verdict;
    Client client(port);
    client.send(options(port, 1));
    EXPECT_EQ(0u, client.reply().find(c.replyStart));
  }

  const RtspMsgProc proc(&forbidDescribe);
  ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigRtspMsgProc, &proc));
  const int none = authTypeNone;
  ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigRtspAuthType, &none)); // pushes the record
  Client client(port);
  client.send("DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) +
              "/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  const std::string reply = client.reply();
  EXPECT_EQ(0u, reply.find("RTSP/1.0 403")) << reply;
  g_hookAnswer = 1;
}

namespace {
// An admission hook that lets every client in, but holds its decision on a request for "/held" until
// the test lets it go.
struct Held {
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
} g_held;
uint8_t holdTheHeldRequest(int* verdict, const char* message, const char*, const char*) {
  *verdict = rtspAuthHookAllow;
  if (!std::strstr(message, "/held ")) return 0;
  std::unique_lock<std::mutex> g(g_held.lock);
  g_held.holding = true;
  g_held.changed.notify_all();
  g_held.changed.wait_for(g, std::chrono::seconds(60), [] { return g_held.released; });
  return 0;
}
} // namespace

// A first request that takes long to answer (here the admission hook takes its time; a DESCRIBE
// opening its recording is another) holds up no other client's connection or first request.
TEST_F(RtspServer, AFirstRequestTakingLongHoldsUpNoOtherClient) {
  startLoader();
  {
    std::lock_guard<std::mutex> g(g_held.lock);
    g_held.holding = g_held.released = false;
  }
  auto release = [] {
    std::lock_guard<std::mutex> g(g_held.lock);
    g_held.released = true;
    g_held.changed.notify_all();
  };
  struct ReleaseAtEnd {
    std::function<void()> f;
    ~ReleaseAtEnd() { f(); }
  } releaseAtEnd{release};
  const RtspAuthHookProc hook = &holdTheHeldRequest;
  ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigAuthHookProc, &hook));
  const int basic = authTypeBasic;
  ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigRtspAuthType, &basic)); // pushes the record
  Client slow(port);
  slow.send("OPTIONS rtsp://127.0.0.1:" + std::to_string(port) + "/held RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  {
    std::unique_lock<std::mutex> g(g_held.lock);
    ASSERT_TRUE(g_held.changed.wait_for(g, std::chrono::seconds(30), [] { return g_held.holding; }));
  }
  for (int i = 0; i < 3; ++i) {
    Client other(port);
    other.send(options(port, 1));
    const std::string got = other.reply(15000);
    ASSERT_EQ(0u, got.find("RTSP/1.0 200 OK\r\nCSeq: 1\r\n")) << i << ": " << got;
  }
  release();
  const std::string got = slow.reply(15000);
  EXPECT_EQ(0u, got.find("RTSP/1.0 200 OK\r\nCSeq: 1\r\n")) << got;
}

TEST_F(RtspServer, TheConsoleCommandPrintsSettingsButNeverTheKey) {
  CRtspServiceLoader l;
  KTRBEncryptRecord r;
  std::memset(&r, 0, sizeof r);
  initKtrbEncryptConfig(r);
  std::memcpy(r.psk, "TopSecretKey", 12);
  r.psklen = 12;
  ASSERT_EQ(0, l.setConfig(RtspSvrConfigId::RtspSvrConfigKTRBEncrypt, &r));
  testing::internal::CaptureStdout();
  l.onConsole({"-c"});
  l.onConsole({"-p", "RtspSvr.cpp", "handleEvent"});
  l.onConsole({});
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("RtspSvrConfigRtspAuthType        (None-0, Basic-1, Digest-2) : 3"));
  EXPECT_NE(std::string::npos, printed.find("psklen=12"));
  EXPECT_EQ(std::string::npos, printed.find("TopSecret"));
  EXPECT_NE(std::string::npos, printed.find("rtsp command usage:"));
  EXPECT_EQ("RtspSvr.cpp", l.debugFile());
  EXPECT_EQ("handleEvent", l.debugProc());
  testing::internal::CaptureStdout();
  l.onConsole({"-s", "vod"});
  l.onConsole({"-s", "other"});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("LocalVodStreamSource.cpp", l.debugFile());
}

namespace {
struct EncryptWatcher {
  std::vector<KTRBEncryptRecord> seen;
  void onChange(const KTRBEncryptRecord* r) { seen.push_back(*r); }
};
} // namespace

TEST_F(RtspServer, EncryptionChangesReachTheAttachedProceduresOnlyWhenTheyDiffer) {
  CRtspServiceLoader l;
  EncryptWatcher w;
  const EncryptChangeProc proc(&EncryptWatcher::onChange, &w);
  EXPECT_EQ(1, l.attachProc(proc));
  EXPECT_EQ(-2, l.attachProc(proc));
  KTRBEncryptRecord r;
  std::memset(&r, 0, sizeof r);
  initKtrbEncryptConfig(r);
  EXPECT_EQ(0, l.setConfig(RtspSvrConfigId::RtspSvrConfigKTRBEncrypt, &r)); // equal to the stored one
  EXPECT_TRUE(w.seen.empty());
  r.Level = 1;
  r.psk[0] = 'k';
  r.psklen = 1;
  EXPECT_EQ(0, l.setConfig(RtspSvrConfigId::RtspSvrConfigKTRBEncrypt, &r));
  ASSERT_EQ(1u, w.seen.size());
  EXPECT_EQ(0, std::memcmp(&r, &w.seen[0], sizeof r));
  EXPECT_EQ(0, l.detachProc(proc));
  EXPECT_EQ(-1, l.detachProc(proc));
  r.Level = 2;
  l.setConfig(RtspSvrConfigId::RtspSvrConfigKTRBEncrypt, &r);
  EXPECT_EQ(1u, w.seen.size());
}

TEST_F(RtspServer, ProbeTellsWhetherBytesReadElsewhereAreOurs) {
  startLoader();
  struct Case {
    std::string data;
    int result;
  };
  const Case cases[] = {
      {"OPTIONS rtsp://", -2}, // 15 bytes
      {"OPTIONS rtsp://host/ RTSP/1.0\r\n", 0},
      {"DESCRIBE rtsp://host/ RTSP/1.0\r\n\r\n", 0},
      {"POST /x HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n", 0},
      {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", -1},
      {"GET /videotalk HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"GET /index.html HTTP/1.1\r\nHost: a\r\n", -2},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", -1},
      {"get /x HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n", -1}, // searches are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, loader->probeConnect(c.data.data(), static_cast<int>(c.data.size()))) << c.data;
  EXPECT_EQ(-1, loader->probeConnect(nullptr, 10));
  const std::string rtsp = "OPTIONS rtsp://host/ RTSP/1.0\r\n";
  loader->stop(1);
  EXPECT_EQ(-2, loader->probeConnect(rtsp.data(), static_cast<int>(rtsp.size())));
}

TEST_F(RtspServer, AConnectionHandedOverIsServedOrClosed) {
  startLoader();
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  const std::string first = options(port, 7);
  // The server reads the request itself when the bytes passed are not a whole head.
  ASSERT_EQ(0, loader->addNewConnect(pair[0], "OPT", nullptr));
  ::send(pair[1], first.data(), first.size(), 0);
  char buf[512] = {0};
  pollfd p{pair[1], POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 3000));
  ASSERT_GT(::recv(pair[1], buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(0, std::string(buf).find("RTSP/1.0 200"));
  EXPECT_NE(std::string::npos, std::string(buf).find("CSeq: 7"));
  ::close(pair[1]);

  // A whole head passed along is answered without reading anything more; the descriptor handed
  // over is the server's from then on.
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  ASSERT_EQ(0, loader->addNewConnect(pair[0], options(port, 8).c_str(), nullptr));
  std::memset(buf, 0, sizeof buf);
  pollfd q{pair[1], POLLIN, 0};
  ASSERT_EQ(1, ::poll(&q, 1, 3000));
  ASSERT_GT(::recv(pair[1], buf, sizeof buf - 1, 0), 0);
  EXPECT_NE(std::string::npos, std::string(buf).find("CSeq: 8"));
  ::close(pair[1]);

  EXPECT_EQ(-1, loader->addNewConnect(0, first.c_str(), nullptr));
  EXPECT_EQ(-1, loader->addNewConnect(std::shared_ptr<NetFramework::CSock>(), first.c_str(), nullptr));
  // A TLS stream is refused while no TLS listener runs; its owner keeps it.
  std::shared_ptr<NetFramework::CSock> ssl(new NetFramework::CSslStream);
  EXPECT_EQ(-1, loader->addNewConnect(ssl, first.c_str(), nullptr));
}

// A talk connection handed over goes to the talk server, which answers it; when no talk session
// can be made (no audio devices) the connection is closed.
TEST_F(RtspServer, ATalkConnectionHandedOverGoesToTheTalkServer) {
  startLoader();
  registerHttpTalkbackSvrFactory();
  auto handOver = [this](int expected) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return std::string("no socket pair");
    EXPECT_EQ(expected, loader->addNewTalkConnect(pair[0], kTalkRequest, static_cast<int>(std::strlen(kTalkRequest))));
    std::string got;
    char buf[256];
    pollfd p{pair[1], POLLIN, 0};
    while (got.size() < std::strlen(kTalkReply) && ::poll(&p, 1, 3000) == 1) {
      const ssize_t n = ::recv(pair[1], buf, sizeof buf, 0);
      if (n <= 0) {
        got += "<closed>";
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(pair[1]);
    return got;
  };
  EXPECT_EQ("<closed>", handOver(-1)) << "no audio devices";
  talkfakes::FakeDecFactory dec;
  talkfakes::FakeEncFactory enc(1);
  EXPECT_EQ(std::string(kTalkReply), handOver(0));
  EXPECT_TRUE(talkfakes::journal().waitFor([] {
    return talkfakes::journal().devicesMade > 0 && talkfakes::journal().devicesReleased == talkfakes::journal().devicesMade;
  })) << "the session ends with its connection";
}

TEST_F(RtspServer, TheTlsListenerReportsThatTlsIsNotAvailable) {
  CRtspServiceLoader l;
  EXPECT_EQ(-1, l.Start(nullptr, freePort()));
  EXPECT_FALSE(l.hasSslListener());
  EXPECT_EQ(-1, l.Start("/etc/ssl/certs/none.pem", freePort()));
  EXPECT_FALSE(l.hasSslListener());
  EXPECT_EQ(-1, l.Start("/etc/ssl/certs/none.pem", 0));
  EXPECT_EQ(0, l.stopSsl(1));
}

namespace {

struct Notice {
  std::string name;
  int channel;
  int action;
  Json::Value data;
};
std::mutex g_noticeLock;
std::vector<Notice> g_notices;

class FakeEventManager : public Manager::IEventManager {
public:
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeEventManager", 1, 0, 0, "", ""); }
  bool notify(const std::string& name, int channel, int action, int, const Json::Value& data) override {
    std::lock_guard<std::mutex> g(g_noticeLock);
    g_notices.push_back({name, channel, action, data});
    return true;
  }
};

class FakeEventManagerFactory : public Manager::IEventManager::IFactory {
public:
  const char* getClassID() override { return "Local"; }
  Manager::IEventManager* create() override { return new FakeEventManager; }
};

} // namespace

TEST_F(RtspServer, SessionEventsGoToTheEventManagerWhenThereIsOne) {
  RtspSessionStateInfo info{};
  std::snprintf(info.clientAddress, sizeof info.clientAddress, "%s", "10.0.0.9");
  std::snprintf(info.userAgent, sizeof info.userAgent, "%s", "player");
  std::snprintf(info.url, sizeof info.url, "%s",
                "rtsp://10.0.0.1/cam/realmonitor?channel=3&subtype=1&authbasic=dXNlcjpwYXNz");
  std::snprintf(info.streamKind, sizeof info.streamKind, "%s", "live");
  std::snprintf(info.method, sizeof info.method, "%s", "PLAY");
  info.channel = 3;
  info.subtype = 1;
  info.state = 2;
  CSessionEventHandler::handleEvent(1, &info); // no event manager: nothing to report to
  FakeEventManagerFactory factory;
  factory.registerFactory(Manager::IEventManager::interfaceName());
  CSessionEventHandler::handleEvent(1, &info);
  CSessionEventHandler::handleEvent(3, &info);
  info.subtype = 7;
  CSessionEventHandler::handleEvent(2, &info); // unknown stream type: not reported
  CSessionEventHandler::handleEvent(9, &info);
  factory.unregisterFactory(Manager::IEventManager::interfaceName());
  std::lock_guard<std::mutex> g(g_noticeLock);
  ASSERT_EQ(2u, g_notices.size());
  EXPECT_EQ("RtspSessionDisconnect", g_notices[0].name);
  EXPECT_EQ(2, g_notices[0].channel);
  EXPECT_EQ(1, g_notices[0].action);
  EXPECT_EQ("Extra1", g_notices[0].data["StreamType"].asString());
  EXPECT_EQ("10.0.0.9", g_notices[0].data["Device"].asString());
  EXPECT_EQ("RtspSessionState", g_notices[1].name);
  EXPECT_EQ(4, g_notices[1].action);
  EXPECT_EQ("PLAY", g_notices[1].data["State"].asString());
  EXPECT_EQ(std::string::npos, g_notices[1].data["Url"].asString().find("dXNlcjpwYXNz"));
}

TEST_F(RtspServer, ServedLiveSessionsReportToTheEventManager) {
  {
    std::lock_guard<std::mutex> g(g_noticeLock);
    g_notices.clear();
  }
  FakeEventManagerFactory factory;
  factory.registerFactory(Manager::IEventManager::interfaceName());
  startLoader();
  {
    Client client(port);
    client.send("DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) +
                "/cam/realmonitor?channel=2&subtype=0 RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: joiner\r\n\r\n");
    ASSERT_EQ(0u, client.reply().find("RTSP/1.0 ")) << "no reply";
  }
  const bool reported = waitFor(
      [] {
        std::lock_guard<std::mutex> g(g_noticeLock);
        return g_notices.size() >= 2;
      },
      5000);
  factory.unregisterFactory(Manager::IEventManager::interfaceName());
  ASSERT_TRUE(reported);
  std::lock_guard<std::mutex> g(g_noticeLock);
  for (const Notice& n : g_notices) {
    EXPECT_EQ("RtspSessionDisconnect", n.name);
    EXPECT_EQ(1, n.channel);
    EXPECT_EQ("Main", n.data["StreamType"].asString());
    EXPECT_EQ("127.0.0.1", n.data["Device"].asString());
    EXPECT_EQ("joiner", n.data["UserAgent"].asString());
  }
}

namespace {

std::string base64(const std::string& in) {
  static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], i + 1 < in.size() ? k[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

// The status of the RTSP reply a tunnel carries back on its GET connection to a DESCRIBE.
int tunnelledDescribeStatus(int port, const std::string& cookie) {
  Client get(port);
  get.send("GET /rec/none.dav HTTP/1.0\r\nx-sessioncookie: " + cookie +
           "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
  std::string got = get.reply();
  if (got.find("HTTP/1.0 200") != 0) return -1;
  Client post(port);
  const std::string describe = "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) +
                               "/rec/none.dav RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
  const std::string body = base64(describe);
  post.send("POST /rec/none.dav HTTP/1.0\r\nx-sessioncookie: " + cookie +
            "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n" + body);
  const size_t at = got.find("RTSP/1.0 ");
  if (at == std::string::npos) {
    got = get.reply();
  } else {
    got = got.substr(at);
  }
  const size_t s = got.find("RTSP/1.0 ");
  return s == std::string::npos ? -1 : std::atoi(got.c_str() + s + 9);
}

} // namespace

// Tunnels whose POST bodies hold only requests the server does not take hold no slot past the
// first-request deadline either, and their connections end with them: within one sweep of the
// deadline, not when the ended sessions are deleted some collect ticks later.
TEST_F(RtspServer, TunnelsWithoutATakenRequestEndAtTheFirstRequestDeadline) {
  ASSERT_TRUE(waitFor([] { return CSvrSessionBase::liveSessions() == 0; }, 6000));
  const int deadlineMs = 2000;
  struct DeadlineGuard {
    explicit DeadlineGuard(int ms) { CSessionManager::setFirstRequestDeadline(int64_t(ms) * 1000); }
    ~DeadlineGuard() { CSessionManager::setFirstRequestDeadline(CSessionManager::firstRequestDeadlineUs); }
  } deadline(deadlineMs);
  // The deadline, the sweep that finds it passed, and room for a slow machine or the thread checker.
  const auto budget = Ms(deadlineMs + CSessionManager::sweepPeriodUs / 1000 + 2000);
  startLoader();
  const std::string unknown =
      base64("FROBNICATE rtsp://127.0.0.1:" + std::to_string(port) + "/rec/none.dav RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  struct Tunnel {
    explicit Tunnel(int port) : get(port), post(port) {}
    Client get;
    Client post;
    std::chrono::steady_clock::time_point started; // the session began before this
  };
  // As many as the default maximum: every slot is held.
  std::vector<std::unique_ptr<Tunnel>> held;
  for (int i = 0; i < 50; ++i) {
    held.emplace_back(new Tunnel(port));
    Tunnel& t = *held.back();
    ASSERT_TRUE(t.get.connected() && t.post.connected());
    const std::string cookie = "c" + std::to_string(i);
    t.get.send("GET /rec/none.dav HTTP/1.0\r\nx-sessioncookie: " + cookie +
               "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
    ASSERT_EQ(0u, t.get.reply().find("HTTP/1.0 200")) << i;
    t.post.send("POST /rec/none.dav HTTP/1.0\r\nx-sessioncookie: " + cookie +
                "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n" + unknown);
    const std::string got = t.get.reply();
    t.started = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, got.find("RTSP/1.0 501 Not Implemented\r\nCSeq: 3\r\n")) << i << ": " << got;
  }
  for (size_t i = 0; i < held.size(); ++i) {
    const auto left = [&] {
      return static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<Ms>(held[i]->started + budget - std::chrono::steady_clock::now()).count()));
    };
    EXPECT_TRUE(held[i]->get.closedWithin(left())) << i;
    EXPECT_TRUE(held[i]->post.closedWithin(left())) << i;
  }
  ASSERT_TRUE(waitFor([this] { return manager()->activeCount() == 0 && CSvrSessionBase::liveSessions() == 0; }, 6000));
  Client real(port);
  real.send(options(port, 1));
  EXPECT_EQ(0u, real.reply().find("RTSP/1.0 200 OK"));
}

TEST_F(RtspServer, TunnelsFollowAChangedAuthenticationType) {
  startLoader(); // no authentication
  const int open = tunnelledDescribeStatus(port, "a1b2c3");
  ASSERT_GT(open, 0);
  EXPECT_NE(401, open);
  const int digest = 2;
  ASSERT_EQ(0, loader->setConfig(RtspSvrConfigId::RtspSvrConfigRtspOverHttpAuthType, &digest));
  EXPECT_EQ(401, tunnelledDescribeStatus(port, "d4e5f6"));
  // Plain RTSP clients keep their own type.
  Client rtsp(port);
  rtsp.send("DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/rec/none.dav RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(std::string::npos, rtsp.reply().find("RTSP/1.0 401"));
}
