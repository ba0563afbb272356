#include "NetFramework/MediaStreamReceiver.h"
#include "NetFramework/NTimer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
