// The pool's threads under load: one registration never runs on two threads at once, a closed
// handler gets nothing after its handle_close, a callback that holds its thread holds up neither
// the sockets nor the timers beside it, busy sockets that came in on one thread spread while all
// of that holds; and a socket's number reused under a registration.
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Orvex::NetFramework;

namespace {

// Two processors: four event threads, so that several registrations share each.
class PoolOfFour : public testing::Test {
protected:
  void SetUp() override {
    CNetThread::SetProcessorCount(2);
    ASSERT_EQ(0, CNetThread::CreateThreadPool());
  }
  void TearDown() override {
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    CNetThread::SetProcessorCount(0);
  }
};

// A handler that stays alive until its handle_close, as the pool requires: the most derived
// destructor waits for it, before any part of the object goes.
class Lasting : public CNetHandler {
public:
  int handle_close(CNetHandler*) override {
    closed = true;
    return 0;
  }
  void waitClosed() { EXPECT_TRUE(eventually([this] { return closed.load(); })); }
  std::atomic<bool> closed{false};
};

struct SocketPair {
  SocketPair() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
    sock.Attach(fds[0]);
  }
  ~SocketPair() { ::close(fds[1]); } // fds[0] goes with sock
  int fds[2];
  CSockStream sock;
};

// Counts the callbacks running on it at once; reads one byte a call, so that a socket with bytes
// waiting is reported again and again.
class Counted : public CNetHandler {
public:
  ~Counted() override {
    if (IsClosed()) {
      EXPECT_TRUE(eventually([this] { return closes.load() == 1; }));
    }
  }
  std::atomic<int> inside{0}, overlaps{0}, calls{0}, closes{0}, lateCalls{0}, closedWhileRunning{0};
  std::atomic<long> bytes{0};
  std::atomic<bool> closing{false}; // from handle_close on
  int64_t lastTickEnd = 0;           // the timer's own calls only, one at a time
  int64_t shortestGap = INT64_MAX;   // from the end of one tick to the start of the next
  int slowEvery = 0;                       // every so many bytes one call takes 15 ms
  int busyUs = 0;                          // each input call keeps its thread this long
  long closeAt = 0;                        // the call that reads this many bytes closes the handler
  std::atomic<bool> closedInCall{false};   // from the return of that Close on
  std::mutex threadsLock;
  std::set<std::thread::id> threads; // threadsLock: the threads its calls ran on

  int handle_input(int fd) override {
    Enter e(*this);
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 1 && ++bytes % (slowEvery ? slowEvery : 1) == 0 && slowEvery) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(busyUs);
         std::chrono::steady_clock::now() < until;) {
    }
    if (closeAt && bytes.load() == closeAt && !IsClosed()) {
      Close();
      closedInCall = true;
      return -1;
    }
    return 0;
  }
  int handle_output(int) override {
    Enter e(*this);
    return 0;
  }
  int handle_input_timeout(int) override {
    Enter e(*this);
    return 0;
  }
  int64_t handle_timeout(long) override {
    Enter e(*this);
    const int64_t t = CNetThread::Now();
    if (lastTickEnd) shortestGap = std::min(shortestGap, t - lastTickEnd);
    lastTickEnd = CNetThread::Now();
    return 0;
  }
  int handle_message(long, int, long) override {
    Enter e(*this);
    return 0;
  }
  int handle_close(CNetHandler*) override {
    closing = true;
    if (inside.load() != 0) ++closedWhileRunning;
    ++closes;
    return 0;
  }

private:
  struct Enter {
    explicit Enter(Counted& h) : m_h(h) {
      if (h.closing.load() || h.closedInCall.load()) ++h.lateCalls;
      {
        std::lock_guard<std::mutex> g(h.threadsLock);
        h.threads.insert(std::this_thread::get_id());
      }
      if (h.inside.fetch_add(1) != 0) ++h.overlaps;
      ++h.calls;
    }
    ~Enter() { --m_h.inside; }
    Counted& m_h;
  };
};

// Threads that load the pool until the test ends, however it ends.
struct Load {
  ~Load() {
    done = true;
    for (auto& t : threads) t.join();
  }
  template <class F>
  void run(F body) {
    threads.emplace_back([this, body] {
      while (!done.load()) body();
    });
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
};

// Writes count bytes into each pair, a few at a time, from another thread.
void feed(std::vector<std::unique_ptr<SocketPair>>& pairs, long count) {
  std::vector<long> left(pairs.size(), count);
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (left[i] == 0) continue;
      char buf[16] = {};
      const ssize_t n = ::send(pairs[i]->fds[1], buf, static_cast<size_t>(std::min<long>(left[i], sizeof buf)),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) left[i] -= n;
      more = more || left[i] > 0;
    }
    std::this_thread::yield();
  }
}

// From a thread of load, again and again: a handler drawn with rnd has its output interest
// switched on or off.
void switchOutputs(Load& load, std::mt19937& rnd, std::vector<std::unique_ptr<Counted>>& handlers,
                   std::vector<std::unique_ptr<SocketPair>>& pairs) {
  std::mt19937* r = &rnd;
  auto* hs = &handlers;
  auto* ps = &pairs;
  load.run([r, hs, ps] {
    const size_t i = (*r)() % hs->size();
    if ((*r)() % 2) {
      (*hs)[i]->RegisterSock((*ps)[i]->sock, NET_MASK_INPUT | NET_MASK_OUTPUT);
    } else {
      (*hs)[i]->DisableSockOutput((*ps)[i]->sock);
    }
    std::this_thread::yield();
  });
}

} // namespace

TEST_F(PoolOfFour, ARegistrationNeverRunsOnTwoThreadsAtOnce) {
  // Sockets read a byte a call while bytes keep coming, their idle time-outs fire between bursts,
  // their output interest is switched from outside meanwhile, and some calls take long enough for
  // their thread's set to be lent to another thread. Each handler has this one registration.
  const int n = 24;
  const long perSocket = 4000;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<Counted>> handlers;
  for (int i = 0; i < n; ++i) {
    pairs.emplace_back(new SocketPair);
    handlers.emplace_back(new Counted);
    handlers[i]->slowEvery = i % 4 == 0 ? 997 : 0;
    ASSERT_EQ(0, handlers[i]->RegisterSock(pairs[i]->sock, NET_MASK_INPUT, 3000));
  }
  {
    std::mt19937 rnd(7); // outlives the load's threads
    Load load;
    switchOutputs(load, rnd, handlers, pairs);
    feed(pairs, perSocket);
    EXPECT_TRUE(eventually([&] {
      for (auto& h : handlers)
        if (h->bytes.load() != perSocket) return false;
      return true;
    }));
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(0, handlers[i]->overlaps.load()) << "handler " << i;
    EXPECT_EQ(perSocket, handlers[i]->bytes.load()) << "handler " << i;
    handlers[i]->Close();
  }
}

TEST_F(PoolOfFour, AClosedHandlerIsToldOnceNothingRunsAndGetsNothingAfterwards) {
  // Each handler has a socket that always has bytes, a 1-ms timer and a stream of messages (three
  // registrations, which may run side by side); they are closed one by one while all of that goes
  // on. handle_close must come once, when none of its calls runs, and no call after it.
  const int n = 32;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<Counted>> handlers;
  for (int i = 0; i < n; ++i) {
    pairs.emplace_back(new SocketPair);
    handlers.emplace_back(new Counted);
    ASSERT_EQ(0, handlers[i]->RegisterSock(pairs[i]->sock, NET_MASK_INPUT));
    ASSERT_LT(handlers[i]->SetTimer(1000), 0);
  }
  {
    Load load;
    load.run([&] {
      char buf[256] = {};
      for (auto& p : pairs) (void)!::send(p->fds[1], buf, sizeof buf, MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::microseconds(100)); // a load, not a wait
    });
    load.run([&] {
      for (auto& h : handlers) CNetThread::PostMessage(h->GetID(), 1, 0, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200)); // keeps the queue short
    });
    Counted still; // open throughout: the load goes on past the last close for 200 of its ticks
    EXPECT_LT(still.SetTimer(1000), 0);
    for (auto& h : handlers) {
      EXPECT_TRUE(eventually([&] { return h->calls.load() > 20; }));
      h->Close();
    }
    EXPECT_TRUE(eventually([&] {
      for (auto& h : handlers)
        if (h->closes.load() != 1) return false;
      return true;
    }));
    const int ticks = still.calls.load();
    EXPECT_TRUE(eventually([&] { return still.calls.load() > ticks + 200; }));
    still.Close();
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(0, handlers[i]->lateCalls.load()) << "handler " << i;
    EXPECT_EQ(0, handlers[i]->closedWhileRunning.load()) << "handler " << i;
    EXPECT_EQ(1, handlers[i]->closes.load()) << "handler " << i;
  }
}

namespace {
// Registers its sockets from within its own call, on an event thread: they all come in on that
// thread's set, as connections accepted there do.
class Registrar : public Lasting {
public:
  ~Registrar() override { waitClosed(); }
  std::function<void()> work;
  std::atomic<bool> done{false};
  int handle_message(long, int, long) override {
    work();
    done = true;
    return 0;
  }
};
} // namespace

TEST_F(PoolOfFour, BusySocketsThatCameInOnOneThreadSpreadOneCallAtATimeAndNoneRunsAfterItsClose) {
  // Eight sockets come in on one event thread and are kept busy (a byte a call, bytes always
  // waiting), so that they move to the other threads, while output interest is switched from
  // outside and timers tick. Half are closed from outside as they go, half close themselves within
  // an input call, often one that has output ready too. No handler may run on two threads at once or after its close, the busy ones must not
  // all stay on one thread, and the timers must keep ticking, never early.
  const int n = 8, timers = 4;
  const long closeAt = 5000;
  const int64_t period = 3000;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<Counted>> handlers, ticking;
  for (int i = 0; i < n; ++i) {
    pairs.emplace_back(new SocketPair);
    handlers.emplace_back(new Counted);
    if (i % 2) handlers[i]->closeAt = closeAt;
    // Calls long beside the thread's polls, so that its thread counts as saturated even when it
    // is preempted as often as the machine's load makes it; bytes waiting from the start, whatever
    // time the feeder gets.
    handlers[i]->busyUs = 20;
    char buf[4096] = {};
    while (::send(pairs[i]->fds[1], buf, sizeof buf, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  for (int i = 0; i < timers; ++i) {
    ticking.emplace_back(new Counted);
    ASSERT_LT(ticking[i]->SetTimer(period), 0);
  }
  Registrar registrar;
  std::atomic<int> refused{0};
  registrar.work = [&] {
    for (int i = 0; i < n; ++i) {
      if (handlers[i]->RegisterSock(pairs[i]->sock, NET_MASK_INPUT) != 0) ++refused;
    }
  };
  ASSERT_GT(CNetThread::PostMessage(registrar.GetID(), 1, 0, 0), -1);
  ASSERT_TRUE(eventually([&] { return registrar.done.load(); }));
  ASSERT_EQ(0, refused.load());
  {
    std::mt19937 rnd(11); // outlives the load's threads
    Load load;
    switchOutputs(load, rnd, handlers, pairs);
    load.run([&] {
      char buf[64] = {};
      for (auto& p : pairs) (void)!::send(p->fds[1], buf, sizeof buf, MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::yield();
    });
    auto spread = [&] {
      std::set<std::thread::id> all;
      for (auto& h : handlers) {
        std::lock_guard<std::mutex> g(h->threadsLock);
        all.insert(h->threads.begin(), h->threads.end());
      }
      return all.size();
    };
    EXPECT_TRUE(eventually([&] { return spread() > 1; }))
        << "busy sockets stayed on the thread they came in on; calls of the first: " << handlers[0]->calls.load();
    std::vector<int> ticksBefore(timers);
    for (int i = 0; i < timers; ++i) ticksBefore[i] = ticking[i]->calls.load();
    EXPECT_TRUE(eventually([&] {
      for (int i = 0; i < timers; ++i)
        if (ticking[i]->calls.load() < ticksBefore[i] + 20) return false;
      return true;
    })) << "timers stalled beside the busy sockets";
    for (int i = 0; i < n; i += 2) {
      EXPECT_TRUE(eventually([&] { return handlers[i]->calls.load() > 1000; }));
      handlers[i]->Close();
    }
    EXPECT_TRUE(eventually([&] {
      for (auto& h : handlers)
        if (h->closes.load() != 1) return false;
      return true;
    }));
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(0, handlers[i]->overlaps.load()) << "handler " << i;
    EXPECT_EQ(0, handlers[i]->lateCalls.load()) << "handler " << i;
    EXPECT_EQ(0, handlers[i]->closedWhileRunning.load()) << "handler " << i;
    if (i % 2) {
      EXPECT_EQ(closeAt, handlers[i]->bytes.load()) << "handler " << i;
    }
  }
  for (int i = 0; i < timers; ++i) {
    ticking[i]->Close();
    EXPECT_TRUE(eventually([&] { return ticking[i]->closes.load() == 1; }));
    EXPECT_GE(ticking[i]->shortestGap, period - 2000) << "timer " << i;
  }
  registrar.Close();
}

namespace {
// Holds its thread in handle_input until the others have moved on, or 10 s have passed.
class Holder : public Lasting {
public:
  ~Holder() override { waitClosed(); }
  std::atomic<bool> holding{false}, released{false};
  std::function<void()> atHold;
  std::function<bool()> until;
  int handle_input(int fd) override {
    char c;
    (void)!::recv(fd, &c, 1, MSG_DONTWAIT);
    atHold();
    holding = true;
    released = eventually(until);
    holding = false;
    return 0;
  }
};
} // namespace

TEST_F(PoolOfFour, ACallbackHoldingItsThreadHoldsUpNoSocketOrTimerBesideIt) {
  // Registered from this thread, the timers and sockets spread over the four event threads, so
  // some share the held one's. Those must still be served while the callback holds it, and the
  // timers never early: a period counts from the end of the last tick, 2 ms early at most.
  const int timers = 16, sockets = 8;
  std::vector<std::unique_ptr<Counted>> ticking, reading;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  Holder holder;
  SocketPair held;
  ASSERT_EQ(0, holder.RegisterSock(held.sock, NET_MASK_INPUT));
  // Periods apart, so that their ticks fall at different times and each pass finds some not due.
  auto period = [](int i) { return 10000 + 1700 * i; };
  for (int i = 0; i < timers; ++i) {
    ticking.emplace_back(new Counted);
    ASSERT_LT(ticking[i]->SetTimer(period(i)), 0);
  }
  for (int i = 0; i < sockets; ++i) {
    reading.emplace_back(new Counted);
    pairs.emplace_back(new SocketPair);
    ASSERT_EQ(0, reading[i]->RegisterSock(pairs[i]->sock, NET_MASK_INPUT));
  }
  std::vector<int> ticksAtHold(timers); // the holder's thread only
  holder.atHold = [&] {
    for (int i = 0; i < timers; ++i) ticksAtHold[i] = ticking[i]->calls.load();
  };
  holder.until = [&] {
    for (int i = 0; i < timers; ++i)
      if (ticking[i]->calls.load() < ticksAtHold[i] + 3) return false;
    for (auto& r : reading)
      if (r->bytes.load() != 1) return false;
    return true;
  };
  ASSERT_EQ(1, ::send(held.fds[1], "h", 1, 0));
  ASSERT_TRUE(eventually([&] { return holder.holding.load(); }));
  for (auto& p : pairs) ASSERT_EQ(1, ::send(p->fds[1], "r", 1, 0));
  ASSERT_TRUE(eventually([&] { return !holder.holding.load(); }));
  EXPECT_TRUE(holder.released.load()) << "timers or sockets beside the held callback waited for it";
  holder.Close();
  for (int i = 0; i < timers; ++i) {
    ticking[i]->Close();
    EXPECT_TRUE(eventually([&] { return ticking[i]->closes.load() == 1; }));
    EXPECT_GE(ticking[i]->shortestGap, period(i) - 2000) << "timer " << i;
  }
  for (auto& r : reading) r->Close();
}

namespace {
// Reads a byte a call; on "x" it runs swap, within the call.
class Reuser : public Lasting {
public:
  ~Reuser() override { waitClosed(); }
  std::atomic<int> bytes{0};
  std::function<void()> swap;
  int handle_input(int fd) override {
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) != 1) return 0;
    if (c == 'x') swap();
    ++bytes;
    return 0;
  }
};
} // namespace

TEST_F(PoolOfFour, ASocketClosedWithoutRemoveSockAndItsNumberReusedIsWatchedWhenRegisteredAgain) {
  // The handler puts a new socket under its socket's number (dup2 closes the old one and puts the
  // new one there in one step) and registers it again with the same mask: from outside, then from
  // within its own call. Both times the new socket must be the one watched.
  Reuser h;
  SocketPair s;
  int peer = s.fds[1];
  auto swapIn = [&] {
    int next[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, next));
    ASSERT_EQ(s.fds[0], ::dup2(next[0], s.fds[0]));
    ::close(next[0]);
    ::close(peer);
    peer = next[1];
    ASSERT_EQ(0, h.RegisterSock(s.sock, NET_MASK_INPUT));
  };
  h.swap = swapIn;
  ASSERT_EQ(0, h.RegisterSock(s.sock, NET_MASK_INPUT));
  ASSERT_EQ(1, ::send(peer, "a", 1, 0));
  EXPECT_TRUE(eventually([&] { return h.bytes.load() == 1; }));
  swapIn(); // from outside
  EXPECT_EQ(1, ::send(peer, "x", 1, 0));
  EXPECT_TRUE(eventually([&] { return h.bytes.load() == 2; })); // and the handler swaps within
  EXPECT_EQ(1, ::send(peer, "b", 1, 0));
  EXPECT_TRUE(eventually([&] { return h.bytes.load() == 3; }));
  h.Close();
  s.fds[1] = peer;
}

TEST_F(PoolOfFour, ARegistrationEndedInItsOwnCallbackLeavesItsNumberToWhatComesNext) {
  // Within its call the handler removes its socket and the number goes on: closed (through the
  // socket or behind its back) and at once reused by another handler's new socket, or kept open
  // and registered again, by the same handler within the call or by another one from outside.
  // Whatever the number stands for at the end is watched, for its new owner only.
  enum Then { closedAndReused, closedBehindItsBackAndReused, registeredAgainWithin, registeredFromOutside };
  for (Then then : {closedAndReused, closedBehindItsBackAndReused, registeredAgainWithin, registeredFromOutside}) {
    SCOPED_TRACE(then);
    Reuser first, second;
    SocketPair s;
    const int number = s.fds[0];
    CSockStream next;
    int nextPeer = -1;
    first.swap = [&] {
      ASSERT_EQ(0, first.RemoveSock(s.sock));
      if (then == registeredAgainWithin) {
        ASSERT_EQ(0, first.RegisterSock(s.sock, NET_MASK_INPUT));
        return;
      }
      if (then == registeredFromOutside) return;
      int pair[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair)); // before the number is free
      if (then == closedAndReused) {
        s.sock.Close();
      } else {
        ::close(s.sock.Detach());
      }
      ASSERT_EQ(number, ::dup2(pair[0], number));
      ::close(pair[0]);
      nextPeer = pair[1];
      next.Attach(number);
      ASSERT_EQ(0, second.RegisterSock(next, NET_MASK_INPUT));
    };
    ASSERT_EQ(0, first.RegisterSock(s.sock, NET_MASK_INPUT));
    ASSERT_EQ(1, ::send(s.fds[1], "x", 1, 0));
    ASSERT_TRUE(eventually([&] { return first.bytes.load() == 1; }));
    switch (then) {
    case closedAndReused:
    case closedBehindItsBackAndReused:
      ASSERT_EQ(1, ::send(nextPeer, "b", 1, 0));
      EXPECT_TRUE(eventually([&] { return second.bytes.load() == 1; }));
      break;
    case registeredAgainWithin:
      ASSERT_EQ(1, ::send(s.fds[1], "b", 1, 0));
      EXPECT_TRUE(eventually([&] { return first.bytes.load() == 2; }));
      break;
    case registeredFromOutside:
      // Waiting in the socket before it is registered again: a call of the first handler meanwhile
      // would have taken it.
      ASSERT_EQ(1, ::send(s.fds[1], "b", 1, 0));
      ASSERT_EQ(0, second.RegisterSock(s.sock, NET_MASK_INPUT));
      EXPECT_TRUE(eventually([&] { return second.bytes.load() == 1; }));
      break;
    }
    EXPECT_EQ(then == registeredAgainWithin ? 2 : 1, first.bytes.load());
    first.Close();
    second.Close();
    first.waitClosed(); // no call runs on the sockets as they go
    second.waitClosed();
    if (nextPeer >= 0) ::close(nextPeer);
  }
}
