#include "NetFramework/MediaStreamReceiver.h"
#include "NetFramework/NTimer.h"

#include "TestSupport.h"
#include "ThreadSwitches.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::NetFramework;

namespace {
std::atomic<int64_t> g_now{0};
int64_t fakeClock() { return g_now.load(); }

// Ticks are driven by hand on the injected clock; no pool needed.
class HandTimer : public CNTimer {
public:
  explicit HandTimer(int64_t period) : CNTimer(period) {}
};

class CountingEvent : public CNTimerEvent {
public:
  std::atomic<int> calls{0};
  std::atomic<int> closes{0};
  bool closeSelf = false;
  int OnTimer() override {
    ++calls;
    if (closeSelf) Close();
    return 0;
  }
  int handle_close(CNetHandler*) override {
    ++closes;
    return 0;
  }
};

struct ClockGuard {
  ClockGuard() {
    g_now = 1000000000;
    CNetThread::SetClock(&fakeClock);
  }
  ~ClockGuard() { CNetThread::SetClock(nullptr); }
};
} // namespace

TEST(NTimer, PeriodIsKeptOnAverageAndRestartsAfterAJump) {
  ClockGuard clock;
  const int64_t period = 10000000;
  HandTimer* t = new HandTimer(period);
  const struct {
    int64_t advance; // since the previous tick
    int64_t expected;
  } ticks[] = {
      {period, period},                  // on time
      {period + 3000000, period - 3000000}, // 3 s late: the next one comes 3 s sooner
      {period - 3000000, period},
      {300000000, period},               // 5 minutes asleep: count restarts
      {period + 2000, period - 2000},
  };
  for (const auto& k : ticks) {
    g_now += k.advance;
    EXPECT_EQ(k.expected, t->handle_timeout(0)) << k.advance;
  }
  // Far too late, but not past 20 periods: never below 2000 us.
  g_now += 19 * period;
  EXPECT_EQ(2000, t->handle_timeout(0));
  t->Close(); // without a pool handle_close runs at once; the timer deletes itself there
}

TEST(NTimer, EventsRunOnlyWhileStartedAndCloseAtTheNextTick) {
  ClockGuard clock;
  LogCapture log;
  HandTimer* t = new HandTimer(20000);
  CountingEvent a, b, c;
  a.Start();
  EXPECT_TRUE(log.has("this timer event not ready for start!\n"));
  EXPECT_EQ(CNTimerEvent::stateIdle, a.State());
  t->AddEvent(&a);
  t->AddEvent(&b);
  t->AddEvent(&c);
  a.Start();
  b.Start();
  c.Start();
  b.Stop();
  b.Stop();
  EXPECT_TRUE(log.has("Can't stop a timer event not in running state!\n"));
  c.closeSelf = true;
  t->handle_timeout(0);
  EXPECT_EQ(1, a.calls.load());
  EXPECT_EQ(0, b.calls.load());
  EXPECT_EQ(1, c.calls.load());
  EXPECT_EQ(0, c.closes.load()); // marked closing, removed at the next tick
  a.Close();
  t->handle_timeout(0);
  EXPECT_EQ(1, a.calls.load());
  EXPECT_EQ(1, a.closes.load());
  EXPECT_EQ(1, c.closes.load());
  EXPECT_EQ(1, c.calls.load());
  b.Start();
  t->handle_timeout(0);
  EXPECT_EQ(1, b.calls.load());
  t->Close(); // closes b as a handler too
  EXPECT_EQ(1, b.closes.load());
}

namespace {
class Owner : public CNetHandler {
public:
  std::atomic<int> failed{0}, closed{0};
  std::atomic<long> lastSender{0};
  int handle_message(long from, int msg, long) override {
    lastSender = from;
    if (msg == CMediaStreamReceiver::msgFailed) ++failed;
    if (msg == CMediaStreamReceiver::msgClosed) ++closed;
    return 0;
  }
  int handle_close(CNetHandler*) override { return 0; }
};
class Polled : public CMediaStreamReceiver {
public:
  std::atomic<int> polls{0};
  std::atomic<int> closes{0};
  int result = 0;
  int OnPoll() override {
    ++polls;
    return result;
  }
  int handle_close(CNetHandler*) override {
    ++closes;
    return 0;
  }
};
} // namespace

TEST(MediaReceiver, PolledReceiverReportsFailuresAndItsClose) {
  CNetThread::SetProcessorCount(2);
  ASSERT_EQ(0, CNetThread::CreateThreadPool());
  Owner owner;
  Polled r;
  r.result = -1;
  r.SetOwner(owner.GetID());
  r.Start(0, 1.0f);
  EXPECT_TRUE(eventually([&] { return owner.failed.load() >= 2; })); // keeps being polled
  EXPECT_EQ(r.GetID(), owner.lastSender.load());
  r.Close();
  EXPECT_TRUE(eventually([&] { return owner.closed.load() == 1 && r.closes.load() == 1; }));
  int polls = r.polls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(polls, r.polls.load());

  // Idle receivers close at once.
  Polled idle;
  idle.SetOwner(owner.GetID());
  idle.Close();
  EXPECT_TRUE(eventually([&] { return owner.closed.load() == 2; }));
  owner.Close();
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
  CNetThread::SetProcessorCount(0);
}

TEST(MediaReceiver, ReceiversSpreadOverTheWorkers) {
  CNetThread::SetProcessorCount(2); // four workers of each kind
  ASSERT_EQ(0, CNetThread::CreateThreadPool());
  Polled r[5];
  for (Polled& x : r) x.Start(0, 1.0f);
  for (Polled& x : r) EXPECT_TRUE(eventually([&] { return x.polls.load() > 0; }));
  for (Polled& x : r) x.Close();
  for (Polled& x : r) EXPECT_TRUE(eventually([&] { return x.closes.load() == 1; }));
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
  CNetThread::SetProcessorCount(0);
}

namespace {
// A polled receiver over one end of a socket pair: it reads what waits and reports a closed peer.
class SocketPolled : public CMediaStreamReceiver {
public:
  explicit SocketPolled(int fd) : m_fd(fd) {}
  std::atomic<int> polls{0};
  std::atomic<int> bytes{0};
  int PollHandle() override { return m_fd; }
  int OnPoll() override {
    ++polls;
    char buf[64];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) bytes += static_cast<int>(n);
    return n == 0 ? -1 : 0;
  }
  int handle_close(CNetHandler*) override { return 0; }

private:
  int m_fd;
};
} // namespace

TEST(MediaReceiver, PolledReceiverWithADescriptorIsCalledOnlyWhenItHasInput) {
  CNetThread::SetProcessorCount(2);
  ASSERT_EQ(0, CNetThread::CreateThreadPool());
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  Owner owner;
  SocketPolled r(pair[0]);
  Polled plain; // no descriptor: asked every tick
  r.SetOwner(owner.GetID());
  r.Start(0, 1.0f);
  plain.Start(0, 1.0f);
  EXPECT_TRUE(eventually([&] { return plain.polls.load() >= 5; }));
  EXPECT_EQ(0, r.polls.load());
  ASSERT_EQ(3, ::send(pair[1], "abc", 3, 0));
  EXPECT_TRUE(eventually([&] { return r.bytes.load() == 3; }));
  const int afterRead = r.polls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(afterRead, r.polls.load());
  // A closed peer is input too: the receiver sees the end and reports it.
  ::close(pair[1]);
  EXPECT_TRUE(eventually([&] { return owner.failed.load() >= 1; }));
  r.Close();
  plain.Close();
  EXPECT_TRUE(eventually([&] { return plain.closes.load() == 1 && owner.closed.load() == 1; }));
  ::close(pair[0]);
  owner.Close();
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
  CNetThread::SetProcessorCount(0);
}

namespace {
// Frames 40 ms apart in stream time; the worker's ticks are driven by hand on the injected clock.
class Paced : public CMediaStreamReceiver {
public:
  Paced() { SetMode(modePaced); }
  int64_t next = 0;
  int calls = 0;
  int64_t OnPacedFrame() override {
    ++calls;
    next += 40000;
    return next;
  }
};

// Runs ticks 20 ms apart and returns the tick numbers (from 1) at which the receiver was called.
std::vector<int> tickCalls(Paced& r, int ticks) {
  std::vector<int> at;
  for (int t = 1; t <= ticks; ++t) {
    int before = r.calls;
    r.DoReceive();
    if (r.calls != before) at.push_back(t);
    g_now += 20000;
  }
  return at;
}
} // namespace

TEST(MediaReceiver, PacedReceiverFollowsItsTimeStampsAndSpeed) {
  ClockGuard clock;
  {
    Paced r;
    r.Start(0, 1.0f); // no pool: stays idle, which the pacing arithmetic does not need
    // The first answer sets the stream's origin (due at the next tick); from then on frames
    // 40 ms apart are asked for every second tick.
    EXPECT_EQ((std::vector<int>{1, 2, 4, 6, 8, 10}), tickCalls(r, 10));
    r.Close();
  }
  {
    Paced r;
    r.Start(5000000, 2.0f); // the offset is ignored at a speed other than 1
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), tickCalls(r, 6));
    r.Close();
  }
}

namespace {
struct SocketPair {
  SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  int fd[2];
};

// Frames far apart in stream time: a pool's worker calls it every stepUs.
class SlowPaced : public CMediaStreamReceiver {
public:
  explicit SlowPaced(int64_t stepUs) : m_step(stepUs) { SetMode(modePaced); }
  std::atomic<int> calls{0};
  int64_t OnPacedFrame() override {
    ++calls;
    m_next += m_step;
    return m_next;
  }
  int handle_close(CNetHandler*) override { return 0; }

private:
  int64_t m_step;
  int64_t m_next = 0;
};

struct Pool {
  Pool() {
    CNetThread::SetProcessorCount(2); // four workers of each kind
    EXPECT_EQ(0, CNetThread::CreateThreadPool());
  }
  ~Pool() {
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    CNetThread::SetProcessorCount(0);
  }
};
} // namespace

// Workers sleep until a receiver has work: a descriptor with input, a paced frame due. Before, each
// worker with a receiver woke every 20 ms whatever it had to do.
TEST(MediaReceiver, WorkersWakeOnlyForWorkThatIsDue) {
  Owner owner; // outlives the pool, which delivers its close notice
  Pool pool;
  SocketPair pair;
  SocketPolled input(pair.fd[0]);
  SlowPaced paced(200000); // called every tenth tick
  input.SetOwner(owner.GetID());
  paced.SetOwner(owner.GetID());
  input.Start(0, 1.0f);
  paced.Start(0, 1.0f);
  ASSERT_EQ(1, ::send(pair.fd[1], "a", 1, 0));
  ASSERT_TRUE(eventually([&] { return input.bytes.load() == 1 && paced.calls.load() >= 2; }));

  const long before = Testkit::otherThreadWakes();
  const int callsBefore = paced.calls.load();
  ASSERT_TRUE(eventually([&] { return paced.calls.load() >= callsBefore + 4; }));
  const long switches = Testkit::otherThreadWakes() - before;
  const int calls = paced.calls.load() - callsBefore;
  // A wake-up or two for each call (its thread and the pool's), none for the idle descriptor; 20-ms
  // ticks would have made about 40.
  EXPECT_LE(switches, 3 * calls + 4) << calls << " calls";
  EXPECT_EQ(1, input.bytes.load());

  // Input still reaches a sleeping worker.
  ASSERT_EQ(3, ::send(pair.fd[1], "bcd", 3, 0));
  EXPECT_TRUE(eventually([&] { return input.bytes.load() == 4; }));
  input.Close();
  paced.Close();
  EXPECT_TRUE(eventually([&] { return owner.closed.load() == 2; }));
  owner.Close();
}

// A worker asleep with nothing to do is woken by what changes its list: a receiver attached to
// it, one started again after a stop, one closed.
TEST(MediaReceiver, ASleepingWorkerTakesNewRestartedAndClosedReceivers) {
  Owner owner;
  Pool pool;
  SocketPair pairs[4];
  std::vector<std::unique_ptr<SocketPolled>> idle;
  for (SocketPair& p : pairs) {
    idle.emplace_back(new SocketPolled(p.fd[0]));
    idle.back()->SetOwner(owner.GetID());
    idle.back()->Start(0, 1.0f); // one for each worker, each asleep on its descriptor
  }
  Polled plain; // joins worker 0, which waits for its descriptor only
  plain.Start(0, 1.0f);
  EXPECT_TRUE(eventually([&] { return plain.polls.load() >= 3; }));
  plain.Stop();
  const int stopped = plain.polls.load();
  ASSERT_EQ(1, ::send(pairs[0].fd[1], "x", 1, 0)); // a pass of worker 0 without plain
  ASSERT_TRUE(eventually([&] { return idle[0]->bytes.load() == 1; }));
  EXPECT_LE(plain.polls.load(), stopped + 1); // a pass under way when it stopped may still ask it
  plain.Start(0, 1.0f);
  EXPECT_TRUE(eventually([&] { return plain.polls.load() >= stopped + 4; }));
  idle[2]->Close();
  EXPECT_TRUE(eventually([&] { return owner.closed.load() == 1; }));
  for (auto& r : idle) r->Close();
  plain.Close();
  EXPECT_TRUE(eventually([&] { return owner.closed.load() == 4 && plain.closes.load() == 1; }));
  owner.Close();
}

namespace {
// Deletes itself at its close notice, as the streaming server's transports and readers do.
class SelfDeleting : public CMediaStreamReceiver {
public:
  explicit SelfDeleting(std::atomic<int>& gone) : m_gone(gone) {}
  std::atomic<int> polls{0};
  int OnPoll() override {
    ++polls;
    return 0;
  }
  int handle_close(CNetHandler*) override {
    delete this;
    return 0;
  }

private:
  ~SelfDeleting() override { ++m_gone; }
  std::atomic<int>& m_gone;
};
} // namespace

// Close marks a running receiver closed for its worker, which ends it at its next pass, after which
// its close notice deletes it: Close must have let go of the receiver by then (the thread checker
// saw Close still unlocking a receiver already deleted).
TEST(MediaReceiver, CloseLetsGoOfTheReceiverBeforeItsWorkerCanEndIt) {
  Pool pool;
  std::atomic<int> gone{0};
  const int n = 64;
  std::vector<SelfDeleting*> receivers;
  for (int i = 0; i < n; ++i) {
    receivers.push_back(new SelfDeleting(gone));
    receivers.back()->Start(0, 1.0f);
  }
  for (SelfDeleting* r : receivers) ASSERT_TRUE(eventually([&] { return r->polls.load() > 0; }));
  // Closed from threads of their own (plain ones: the checker leaves out what threads begun in
  // an uninstrumented library do).
  struct Closer {
    std::vector<SelfDeleting*>* all;
    int first;
    static void* run(void* arg) {
      Closer* c = static_cast<Closer*>(arg);
      for (size_t i = c->first; i < c->all->size(); i += 4) (*c->all)[i]->Close();
      return nullptr;
    }
  } closers[4];
  pthread_t threads[4];
  for (int k = 0; k < 4; ++k) {
    closers[k] = Closer{&receivers, k};
    ASSERT_EQ(0, pthread_create(&threads[k], nullptr, &Closer::run, &closers[k]));
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_TRUE(eventually([&] { return gone.load() == n; }));
}
