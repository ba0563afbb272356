#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"

#include "../src/IdAllocator.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace Orvex::NetFramework;

namespace {

std::atomic<int> g_accepted{0};
std::atomic<int> g_closed{0};
std::atomic<int> g_timedOut{0};

// One echo connection: reads, sends back, queues what the socket does not take.
class EchoConn : public CNetHandler {
public:
  explicit EchoConn(CSockStream* s) : m_sock(s) {}
  ~EchoConn() override { delete m_sock; }
  int handle_input(int) override {
    char buf[16384];
    for (;;) {
      int n = m_sock->Recv(buf, sizeof buf);
      if (n < 0) {
        Close();
        return -1;
      }
      if (n == 0) break;
      m_out.append(buf, n);
    }
    return flush();
  }
  int handle_output(int) override { return flush(); }
  int handle_input_timeout(int) override {
    ++g_timedOut;
    Close();
    return -1;
  }
  int handle_close(CNetHandler*) override {
    ++g_closed;
    delete this;
    return 0;
  }

private:
  int flush() {
    while (!m_out.empty()) {
      int n = m_sock->Send(m_out.data(), static_cast<int>(m_out.size()));
      if (n < 0) {
        Close();
        return -1;
      }
      if (n == 0) break;
      m_out.erase(0, n);
    }
    if (m_out.empty()) {
      DisableSockOutput(*m_sock);
    } else {
      RegisterSock(*m_sock, NET_MASK_INPUT | NET_MASK_OUTPUT);
    }
    return 0;
  }
  CSockStream* m_sock;
  std::string m_out;
};

class EchoServer : public CNetHandler {
public:
  explicit EchoServer(int idleUs) : m_idleUs(idleUs) {
    CSockAddrIPv4 local("127.0.0.1", 0);
    EXPECT_EQ(0, m_acceptor.Open(local));
    CSockAddrIPv4 bound;
    m_acceptor.GetLocalAddr(bound);
    port = bound.GetPort();
    EXPECT_EQ(0, RegisterSock(m_acceptor, NET_MASK_INPUT));
  }
  int handle_input(int) override {
    for (;;) {
      CSockStream* s = m_acceptor.Accept();
      if (!s) break;
      ++g_accepted;
      EchoConn* c = new EchoConn(s);
      c->RegisterSock(*s, NET_MASK_INPUT, m_idleUs);
    }
    return 0;
  }
  int handle_close(CNetHandler*) override {
    closed = true;
    return 0;
  }
  unsigned short port = 0;
  std::atomic<bool> closed{false};

private:
  CSockAcceptor m_acceptor;
  int m_idleUs;
};

const char* kClients = R"PY(
import os, socket, struct, sys, threading
port = int(sys.argv[1]); n = int(sys.argv[2]); size = int(sys.argv[3])
errors = []
def echo(i):
    try:
        data = os.urandom(size + i)
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        got = bytearray()
        def reader():
            while len(got) < len(data):
                b = s.recv(65536)
                if not b: break
                got.extend(b)
        t = threading.Thread(target=reader); t.start()
        s.sendall(data); t.join(); s.close()
        if bytes(got) != data: errors.append("mismatch %d: %d of %d" % (i, len(got), len(data)))
    except Exception as e:
        errors.append("client %d: %r" % (i, e))
def closer(i):
    s = socket.create_connection(("127.0.0.1", port), timeout=20); s.sendall(b"x" * 1000); s.close()
def resetter(i):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"y" * 5000)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)); s.close()
stallers = []
def staller(i):
    s = socket.create_connection(("127.0.0.1", port), timeout=20); stallers.append(s)
    s.settimeout(20)
    if s.recv(1) != b"": errors.append("staller %d got data" % i)
threads = [threading.Thread(target=f, args=(i,)) for i in range(n) for f in (echo, closer, resetter)]
threads += [threading.Thread(target=staller, args=(i,)) for i in range(5)]
for t in threads: t.start()
for t in threads: t.join()
if errors:
    print("\n".join(errors[:10])); sys.exit(1)
print("OK")
)PY";

std::string writeScript() {
  std::string path = "/tmp/nf_echo_clients_" + std::to_string(getpid()) + ".py";
  std::ofstream(path) << kClients;
  return path;
}

class Pool : public testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(0, CNetThread::CreateThreadPool()); }
  void TearDown() override { EXPECT_EQ(0, CNetThread::DestroyThreadPool()); }
};

} // namespace

TEST_F(Pool, EchoServerServesPythonClientsThatEchoCloseResetAndStall) {
  // Stalled peers are dropped by the idle time-out; the others echo, close or reset. The time-out
  // is long enough that a client thread held up on a loaded machine is not taken for a staller.
  EchoServer* server = new EchoServer(2000000);
  std::string script = writeScript();
  std::string cmd = "python3 " + script + " " + std::to_string(server->port) + " 40 70000 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, out);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, out)) text += buf;
  int rc = pclose(out);
  unlink(script.c_str());
  EXPECT_EQ(0, rc) << text;
  EXPECT_EQ("OK\n", text);
  EXPECT_EQ(125, g_accepted.load());
  EXPECT_TRUE(eventually([] { return g_closed.load() == 125; })) << g_closed.load();
  EXPECT_EQ(5, g_timedOut.load());
  server->Close();
  EXPECT_TRUE(eventually([&] { return server->closed.load(); }));
  delete server;
}

namespace {
class TimerHandler : public CNetHandler {
public:
  std::atomic<int> ticks{0};
  std::atomic<int> closes{0};
  int64_t result = 0;
  int stopAfter = 3;
  int64_t handle_timeout(long) override { return ++ticks >= stopAfter ? -1 : result; }
  int handle_close(CNetHandler*) override {
    ++closes;
    return 0;
  }
};
} // namespace

TEST_F(Pool, TimerRepeatsUntilItsHandlerReturnsBelowZero) {
  TimerHandler h;
  long id = h.SetTimer(3000);
  EXPECT_LT(id, 0);
  EXPECT_EQ(0, id % 256);
  ASSERT_TRUE(eventually([&] { return h.ticks.load() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(3, h.ticks.load()) << "a killed timer fired again";
  // A socket object carrying the timer id cannot register it again.
  long id2 = h.SetTimer(1000000);
  CSockTimer t(id2);
  LogCapture log;
  EXPECT_EQ(-1, CNetThread::RegisterSock(t, &h, NET_MASK_TIMEOUT, 1000));
  EXPECT_TRUE(log.has("RegisterSock sock id error, id: "));
  h.KillTimer(5);
  EXPECT_TRUE(log.has("Invalid timer id:5\n"));
  h.Close();
  h.Close();
  ASSERT_TRUE(eventually([&] { return h.closes.load() == 1; }));
  EXPECT_EQ(-1, h.SetTimer(1000)); // closed handlers get no timers
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, h.closes.load());
}

namespace {
class SlowInput : public CNetHandler {
public:
  std::atomic<bool> inInput{false};
  std::atomic<bool> release{false};
  std::atomic<bool> inputDone{false};
  std::atomic<int> closes{0};
  std::atomic<int> messages{0};
  std::atomic<bool> closeAfterInput{false};
  int handle_input(int fd) override {
    char c;
    (void)!::read(fd, &c, 1);
    inInput = true;
    while (!release) std::this_thread::yield();
    inputDone = true;
    return 0;
  }
  int handle_message(long, int, long) override {
    ++messages;
    return 0;
  }
  int handle_close(CNetHandler*) override {
    closeAfterInput = inputDone.load();
    ++closes;
    return 0;
  }
};

struct Pair {
  Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
  ~Pair() {
    ::close(fds[1]);
  }
  int fds[2];
};
} // namespace

TEST_F(Pool, HandleCloseRunsOnceAfterARunningInputAndMessagesStop) {
  SlowInput h;
  Pair p;
  CSockStream s;
  s.Attach(p.fds[0]);
  ASSERT_EQ(0, h.RegisterSock(s, NET_MASK_INPUT));
  EXPECT_GT(CNetThread::PostMessage(h.GetID(), 7, 0, 0), -1);
  ASSERT_TRUE(eventually([&] { return h.messages.load() == 1; }));
  ASSERT_EQ(1, ::write(p.fds[1], "x", 1));
  ASSERT_TRUE(eventually([&] { return h.inInput.load(); }));
  h.Close();
  CNetThread::PostMessage(h.GetID(), 8, 0, 0); // dropped: the handler is closed
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0, h.closes.load()) << "handle_close ran while handle_input was still running";
  h.release = true;
  ASSERT_TRUE(eventually([&] { return h.closes.load() == 1; }));
  EXPECT_TRUE(h.closeAfterInput.load());
  EXPECT_EQ(1, h.messages.load());
}

namespace {
// Each one, told of its close, closes the next: the next close lands just after the pass that
// handed on the previous notice.
class ChainLink : public CNetHandler {
public:
  ChainLink* next = nullptr;
  std::atomic<int>* closes = nullptr;
  int handle_close(CNetHandler*) override {
    ++*closes;
    if (next) next->Close();
    return 0;
  }
};
} // namespace

TEST_F(Pool, ACloseNoticeIsHandedOnWithoutWaitingForTheRescan) {
  // A close right after a pass must wake the next one. Were that wake lost, each such notice
  // would wait for the poll's 2-s time-out, and the chain would take minutes, not moments.
  struct Chain {
    std::atomic<int> closes{0};
    std::vector<ChainLink> links = std::vector<ChainLink>(200);
  };
  auto chain = std::make_unique<Chain>();
  const int links = static_cast<int>(chain->links.size());
  for (int i = 0; i < links; ++i) {
    chain->links[i].closes = &chain->closes;
    if (i + 1 < links) chain->links[i].next = &chain->links[i + 1];
  }
  chain->links[0].Close();
  const bool all = eventually([&] { return chain->closes.load() == links; });
  EXPECT_TRUE(all) << chain->closes.load() << " of " << links;
  if (!all) {
    // The late notices still come: the links must outlive them.
    for (ChainLink& l : chain->links) l.Close();
    chain.release();
  }
}

namespace {
class IdleSocket : public CNetHandler {
public:
  // A handler stays alive until its handle_close.
  ~IdleSocket() override {
    if (IsClosed()) {
      EXPECT_TRUE(eventually([this] { return closed.load(); }));
    }
  }
  std::atomic<bool> closed{false};
  std::atomic<int> inputs{0}, timeouts{0};
  int inputResult = 0;
  int handle_input(int fd) override {
    char buf[64];
    (void)!::read(fd, buf, sizeof buf);
    ++inputs;
    return inputResult;
  }
  int handle_input_timeout(int) override {
    ++timeouts;
    return -1;
  }
  int handle_close(CNetHandler*) override {
    closed = true;
    return 0;
  }
};
} // namespace

TEST_F(Pool, SocketIdleTimeOutIsKeptByZeroAndCancelledByMinusOne) {
  const struct {
    int inputResult;
    int expectedTimeouts;
  } cases[] = {{0, 1}, {-1, 0}};
  for (const auto& c : cases) {
    IdleSocket h;
    h.inputResult = c.inputResult;
    Pair p;
    CSockStream s;
    s.Attach(p.fds[0]);
    ASSERT_EQ(0, h.RegisterSock(s, NET_MASK_INPUT, 20000));
    ASSERT_EQ(1, ::write(p.fds[1], "x", 1));
    ASSERT_TRUE(eventually([&] { return h.inputs.load() == 1; }));
    if (c.expectedTimeouts) {
      EXPECT_TRUE(eventually([&] { return h.timeouts.load() == 1; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(60)); // three time-outs' worth
      EXPECT_EQ(0, h.timeouts.load());
    }
    h.Close();
  }
}

TEST_F(Pool, PollSetOverflowIsRefusedAndLogged) {
  LogCapture log;
  CNetThread::SetPollSetLimit(4); // two of them are the pool's own channels
  IdleSocket h;
  std::vector<Pair> pairs(3);
  std::vector<CSockStream> socks(3);
  for (int i = 0; i < 3; ++i) socks[i].Attach(pairs[i].fds[0]);
  EXPECT_EQ(0, h.RegisterSock(socks[0], NET_MASK_INPUT));
  EXPECT_EQ(0, h.RegisterSock(socks[1], NET_MASK_INPUT));
  EXPECT_EQ(-1, h.RegisterSock(socks[2], NET_MASK_INPUT));
  EXPECT_TRUE(log.has("RegisterSock poll set full"));
  EXPECT_EQ(0, h.RegisterSock(socks[1], NET_MASK_INPUT | NET_MASK_OUTPUT)); // merging takes no slot
  EXPECT_EQ(0, h.RemoveSock(socks[0]));
  EXPECT_EQ(-1, h.RemoveSock(socks[0]));
  EXPECT_EQ(0, h.RegisterSock(socks[2], NET_MASK_INPUT));
  CNetThread::SetPollSetLimit(0);
  h.Close();
}

namespace {
std::atomic<int64_t> g_fakeNow{0};
int64_t fakeClock() { return g_fakeNow.load(); }
} // namespace

TEST(PoolClock, ClockGoingBackFiresEveryArmedTimeOut) {
  g_fakeNow = 1000000000;
  CNetThread::SetClock(&fakeClock);
  ASSERT_EQ(0, CNetThread::CreateThreadPool());
  TimerHandler h;
  h.stopAfter = 1;
  h.SetTimer(60000000); // one minute
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0, h.ticks.load());
  g_fakeNow = 1000000000 - 10000000; // ten seconds back
  EXPECT_TRUE(eventually([&] { return h.ticks.load() == 1; }));
  h.Close();
  EXPECT_TRUE(eventually([&] { return h.closes.load() == 1; }));
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
  CNetThread::SetClock(nullptr);
}

TEST(PoolSetup, ThreadCountsAndUseCount) {
  const int table[][2] = {{1, 8}, {2, 8}, {3, 10}, {4, 8}, {8, 16}};
  for (const auto& row : table) EXPECT_EQ(row[1], CNetThread::ThreadCount(row[0], 4)) << row[0];
  CNetThread::SetProcessorCount(3);
  ASSERT_EQ(0, CNetThread::CreateThreadPool());
  EXPECT_EQ(0, CNetThread::CreateThreadPool()); // second call creates nothing
  EXPECT_EQ(10, CNetThread::GetThreadNum());
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
  // Still alive until the second destroy.
  IdleSocket h;
  EXPECT_LT(h.SetTimer(1000000), 0);
  h.Close();
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
  CNetThread::SetProcessorCount(0);
}

namespace {
class Connector : public CNetHandler {
public:
  std::atomic<int> outputs{0}, exceptions{0}, inputs{0};
  std::atomic<int> status{99};
  std::atomic<bool> closed{false};
  CSockStream* sock = nullptr;
  int handle_output(int) override {
    status = sock->GetConnectStatus();
    ++outputs;
    DisableSockOutput(*sock);
    return 0;
  }
  int handle_input(int) override {
    ++inputs;
    return 0;
  }
  int handle_exception(int fd) override {
    char c;
    (void)!recv(fd, &c, 1, MSG_OOB);
    ++exceptions;
    return 0;
  }
  int handle_close(CNetHandler*) override {
    closed = true;
    return 0;
  }
};
} // namespace

TEST_F(Pool, NonBlockingConnectCompletesAsOutputAndUrgentDataAsException) {
  CSockAcceptor acceptor;
  CSockAddrIPv4 local("127.0.0.1", 0);
  ASSERT_EQ(0, acceptor.Open(local));
  CSockAddrIPv4 bound;
  acceptor.GetLocalAddr(bound);
  Connector c;
  CSockStream s;
  c.sock = &s;
  ASSERT_EQ(0, s.Connect(bound));
  ASSERT_EQ(0, c.RegisterSock(s, NET_MASK_INPUT | NET_MASK_OUTPUT | NET_MASK_EXCEPTION));
  ASSERT_TRUE(eventually([&] { return c.outputs.load() == 1; }));
  EXPECT_EQ(0, c.status.load());
  CSockStream peer;
  ASSERT_TRUE(eventually([&] { return acceptor.Accept(peer) == 0; }));
  ASSERT_EQ(1, send(peer.GetHandle(), "!", 1, MSG_OOB));
  EXPECT_TRUE(eventually([&] { return c.exceptions.load() == 1; }));
  c.Close();
  EXPECT_TRUE(eventually([&] { return c.closed.load(); }));
}

TEST_F(Pool, AReusedDescriptorBelongsToItsNewHandler) {
  // The first owner's socket goes without RemoveSock and its number comes back for another.
  // dup2 swaps the socket behind the number in one step: with a plain close the pool may
  // rightly report the closed number to the first owner before it is reused.
  CSockStream s2; // outlives the handlers, which wait for their handle_close
  IdleSocket first, second;
  int fds[2], next[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, next));
  {
    CSockStream s;
    s.Attach(fds[0]);
    ASSERT_EQ(0, first.RegisterSock(s, NET_MASK_INPUT));
    s.Detach();
  }
  ASSERT_EQ(fds[0], ::dup2(next[0], fds[0]));
  ::close(next[0]);
  ::close(fds[1]);
  s2.Attach(fds[0]);
  ASSERT_EQ(0, second.RegisterSock(s2, NET_MASK_INPUT));
  ASSERT_EQ(1, ::write(next[1], "x", 1));
  EXPECT_TRUE(eventually([&] { return second.inputs.load() == 1; }));
  EXPECT_EQ(0, first.inputs.load());
  ::close(next[1]);
  first.Close();
  second.Close();
}

TEST(PoolDeathTest, DestroyingAnOpenHandlerFailsTheCheck) {
  EXPECT_DEATH({ IdleSocket h; }, "__m_magic == 0x8012");
}


TEST(IdAllocator, FreshIdsStepDownAndFreedOnesReturnAfter1024Wait) {
  Orvex::NetFramework::Detail::IdAllocator ids;
  EXPECT_EQ(-25600, ids.alloc());
  EXPECT_EQ(-25856, ids.alloc());
  EXPECT_EQ(-26112, ids.alloc());
  std::vector<long> freed;
  for (int i = 0; i < 1025; ++i) freed.push_back(ids.alloc());
  for (long id : freed) ids.release(id);
  // 1025 waiting: the oldest comes back with its low byte stepped.
  const long first = freed.front();
  const long again = ids.alloc();
  EXPECT_EQ((first & ~0xFFL) | ((first + 1) & 0xFF), again);
  EXPECT_NE(first, again);
  EXPECT_EQ(freed.back() - 256, ids.alloc()); // 1024 wait now: fresh ids again
  ids.release(5);                             // not an id of the allocator: ignored
}

TEST(IdAllocator, FreedIdsComeBackInTheOrderFreedAsTheRingWrapsAndGrows) {
  // The ring's first slot moves on before it fills, so it grows while wrapped round: the ids kept
  // must still come back oldest first, each with its low byte stepped, until 1024 wait again.
  Orvex::NetFramework::Detail::IdAllocator ids;
  std::vector<long> freed;
  for (int i = 0; i < 6000; ++i) freed.push_back(ids.alloc());
  for (int i = 0; i < 1500; ++i) ids.release(freed[i]);
  std::vector<long> expected(freed.begin(), freed.end());
  size_t next = 0;
  auto stepped = [](long id) { return (id & ~0xFFL) | ((id + 1) & 0xFF); };
  for (int i = 0; i < 400; ++i) ASSERT_EQ(stepped(expected[next++]), ids.alloc()) << i;
  for (int i = 1500; i < 6000; ++i) ids.release(freed[i]); // 5600 wait: past 2048 and 4096
  for (; next + 1024 < expected.size(); ++next) ASSERT_EQ(stepped(expected[next]), ids.alloc()) << next;
  EXPECT_EQ(freed.back() - 256, ids.alloc()); // 1024 wait: a fresh id
}

namespace {
class Listener : public CNetHandler {
public:
  std::atomic<int> messages{0};
  std::atomic<bool> closed{false};
  int handle_message(long, int, long) override {
    ++messages;
    return 0;
  }
  int handle_close(CNetHandler*) override {
    closed = true;
    return 0;
  }
};
} // namespace

TEST_F(Pool, AnIdOfAClosedHandlerNeverReachesTheHandlerGivenItBackWithItsLowByteStepped) {
  // Handlers come and go until one is handed a freed id back (more than 1024 wait), so both ids
  // share what the pool keeps for them. Messages to the old id are dropped; the new one gets its own.
  std::map<long, long> closedIds; // high part -> the closed handler's id
  std::unique_ptr<Listener> fresh;
  long stale = 0;
  for (int i = 0; i < 5000 && !fresh; ++i) {
    std::unique_ptr<Listener> h(new Listener);
    auto it = closedIds.find(h->GetID() >> 8);
    if (it != closedIds.end()) {
      stale = it->second;
      fresh = std::move(h);
      break;
    }
    closedIds[h->GetID() >> 8] = h->GetID();
    h->Close();
    ASSERT_TRUE(eventually([&] { return h->closed.load(); }));
  }
  ASSERT_TRUE(fresh);
  ASSERT_NE(stale, fresh->GetID());
  for (int i = 0; i < 200; ++i) CNetThread::PostMessage(stale, 7, 0, 0);
  CNetThread::PostMessage(fresh->GetID(), 1, 0, 0);
  ASSERT_TRUE(eventually([&] { return fresh->messages.load() >= 1; }));
  // Its close waits for every delivery that found it, so a stale one would be counted by then.
  fresh->Close();
  ASSERT_TRUE(eventually([&] { return fresh->closed.load(); }));
  EXPECT_EQ(1, fresh->messages.load());
}

namespace {
// Reads what waits; counts its calls after its close and its closes.
class Closing : public CNetHandler {
public:
  ~Closing() override {
    if (IsClosed()) {
      EXPECT_TRUE(eventually([this] { return closes.load() >= 1; }));
    }
  }
  std::atomic<int> closes{0}, lateCalls{0};
  int handle_input(int fd) override {
    if (closes.load()) ++lateCalls;
    char c;
    (void)!::recv(fd, &c, 1, MSG_DONTWAIT);
    return 0;
  }
  int handle_close(CNetHandler*) override {
    ++closes;
    return 0;
  }
};
} // namespace

// After the tests that look at fresh ids: this one and the one above leave more than 1024 freed.
TEST_F(Pool, ARegistrationRacingItsHandlersCloseIsRefusedOrUndoneByIt) {
  // One thread closes the handler while another registers a socket with a byte waiting for it. A
  // registration that slipped in after the close had ended would stay behind: dispatched to a
  // handler already told of its close (told again and again), and then to freed memory.
  const int rounds = 1000;
  std::atomic<int> round{0}, step{0}, result{0};
  std::atomic<bool> stop{false};
  std::atomic<Closing*> target{nullptr};
  std::atomic<CSockStream*> sock{nullptr};
  // Three steps a round: the registrar is ready, both go, the registrar is done.
  std::thread registrar([&] {
    for (int r = 1; r <= rounds; ++r) {
      const int base = 3 * (r - 1);
      while (round.load() < r && !stop.load()) std::this_thread::yield();
      if (stop.load()) return;
      step.fetch_add(1);
      while (step.load() < base + 2) {
      }
      result = target.load()->RegisterSock(*sock.load(), NET_MASK_INPUT);
      step.fetch_add(1);
    }
  });
  int refused = 0, stayed = 0;
  for (int r = 1; r <= rounds; ++r) {
    const int base = 3 * (r - 1);
    std::unique_ptr<Closing> h(new Closing);
    Pair p;
    CSockStream s;
    s.Attach(p.fds[0]);
    const bool sent = ::write(p.fds[1], "x", 1) == 1;
    target = h.get();
    sock = &s;
    round = r;
    while (step.load() < base + 1) std::this_thread::yield();
    step.fetch_add(1);
    h->Close();
    while (step.load() < base + 3) std::this_thread::yield();
    if (result.load() != 0) ++refused;
    const bool told = eventually([&] { return h->closes.load() >= 1; });
    // Nothing of the handler's is left to remove, and a dispatch meanwhile would have told it twice.
    if (h->RemoveSock(s) == 0) ++stayed;
    if (!sent || !told || stayed || h->closes.load() != 1 || h->lateCalls.load() != 0) {
      ADD_FAILURE() << "round " << r << ": closes " << h->closes.load() << ", late calls " << h->lateCalls.load();
      break;
    }
  }
  stop = true; // the registrar waits for a round that does not come
  registrar.join();
  EXPECT_EQ(0, stayed) << "registrations left behind by a close; " << refused << " refused";
}
