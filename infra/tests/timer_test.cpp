#include "TestSupport.h"
#include "ThreadSwitches.h"
#include "Infra/Log.h"
#include "Infra/Thread.h"
#include "Infra/Time.h"
#include "Infra/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace Orvex::Infra;

namespace {

// The timer table as printed: only the text, no time, level word or thread prefix.
std::string timerTable() {
  static std::mutex lock;
  static std::string text;
  struct Sink {
    static void take(const char* line) {
      std::lock_guard<std::mutex> guard(lock);
      text += line;
    }
  };
  text.clear();
  setLogLevel(4);
  PrintOptions quiet;
  quiet.hideTime = quiet.hideModule = quiet.hideLevelWord = quiet.noColour = true;
  setPrintOptions(quiet);
  char setting[] = "-logthread", off[] = "off", on[] = "on";
  char* threadOff[] = {setting, off};
  char* threadOn[] = {setting, on};
  logFilterCommand(2, threadOff);
  attachPrint(PrintProc(&Sink::take));
  CTimerManager::instance()->printTimers();
  detachPrint(PrintProc(&Sink::take));
  logFilterCommand(2, threadOn);
  setPrintOptions(PrintOptions());
  setLogLevel(3);
  std::lock_guard<std::mutex> guard(lock);
  return text;
}

std::atomic<uint64_t> g_virtual{1000000};
uint64_t virtualClock() { return g_virtual.load(); }
const uint64_t kBase = 1000000;

// Records the calls of a timer procedure; a gate can hold a call until the test opens it.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<bool> gateClosed{false};
  std::atomic<uint32_t> lastArgument{0};
  std::atomic<int> lastTid{0};
  std::mutex lock;
  std::vector<uint64_t> virtualTimes;
  std::string nameDuringCall;

  void proc(uint32_t argument) {
    // The time is read first and the call shown as running only once it is written down:
    // a test that sees it running may move the clock at once.
    const uint64_t now = g_virtual.load() - kBase;
    lastArgument = argument;
    lastTid = int(gettid());
    flex_string<char> name;
    CThreadManager::instance()->getThreadNameByID(int(gettid()), name);
    {
      std::lock_guard<std::mutex> guard(lock);
      virtualTimes.push_back(now);
      nameDuringCall = name.c_str();
    }
    ++running;
    while (gateClosed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --running;
    ++calls;
  }
  CTimer::Proc bind() { return CTimer::Proc(&Probe::proc, this); }
};

// Timers in virtual time: the test moves the manager's clock and waits for its passes.
class TimerVirtual : public ::testing::Test {
protected:
  void SetUp() override {
    CTimerManager::instance();
    g_virtual = kBase;
    CTimerManager::replaceClock(&virtualClock);
    settle();
  }
  void TearDown() override { CTimerManager::replaceClock(nullptr); }

  // Moves the clock to ms past the start of the test and waits for a whole pass at that time.
  static void at(uint64_t ms) {
    g_virtual = kBase + ms;
    settle();
  }
  static void settle() {
    uint64_t passes = CTimerManager::getPassCount();
    ASSERT_TRUE(eventually([&] { return CTimerManager::getPassCount() >= passes + 2; }));
  }
  // Calls that a pass handed out have begun and, unless held, returned.
  static void expectCalls(Probe& p, int n) {
    EXPECT_TRUE(eventually([&] { return p.calls + p.running >= n; })) << "expected " << n;
    // Nothing more comes without another pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(p.calls + p.running, n);
  }
};

} // namespace

TEST_F(TimerVirtual, OneShotWithoutDelayRunsAtOnceOnAPooledThread) {
  Probe p;
  CTimer t("now");
  EXPECT_TRUE(t.Start(p.bind(), 0, 0, 42));
  ASSERT_TRUE(eventually([&] { return p.calls == 1; }));
  EXPECT_EQ(p.lastArgument, 42u);
  EXPECT_NE(p.lastTid, int(gettid()));
  EXPECT_EQ(p.nameDuringCall, "now");
  EXPECT_TRUE(t.isCalled());
  EXPECT_FALSE(t.isStarted());
  EXPECT_TRUE(eventually([&] { return !t.isRunning(); }));
  flex_string<char> name;
  EXPECT_TRUE(eventually([&] {
    return CThreadManager::instance()->getThreadNameByID(p.lastTid, name) && std::string(name.c_str()) == "[Pooled]";
  }));
  at(1000);
  expectCalls(p, 1);
}

TEST_F(TimerVirtual, OneShotFiresOnThePassStrictlyPastItsDueTime) {
  Probe p;
  CTimer t("later");
  EXPECT_TRUE(t.Start(p.bind(), 100));
  EXPECT_TRUE(t.isStarted());
  at(100);
  expectCalls(p, 0);
  at(101);
  expectCalls(p, 1);
  EXPECT_TRUE(t.isCalled());
  EXPECT_FALSE(t.isStarted());
  at(500);
  expectCalls(p, 1);
}

TEST_F(TimerVirtual, PeriodicRunsAtOnceThenOnItsGridWithoutMakingUpTurns) {
  Probe p;
  CTimer t("tick");
  EXPECT_TRUE(t.Start(p.bind(), 0, 100));
  expectCalls(p, 1);
  at(100);
  expectCalls(p, 1);
  at(101);
  expectCalls(p, 2);
  at(201);
  expectCalls(p, 3);
  at(450); // 300 and 400 went by: one call, not two
  expectCalls(p, 4);
  at(499);
  expectCalls(p, 4);
  at(501); // still on the grid of 100
  expectCalls(p, 5);
  EXPECT_TRUE(t.Stop());
  at(1000);
  expectCalls(p, 5);
}

TEST_F(TimerVirtual, ASlowCallSkipsTheTurnsDueWhileItRuns) {
  Probe p;
  p.gateClosed = true;
  CTimer t("slow");
  EXPECT_TRUE(t.Start(p.bind(), 0, 100));
  ASSERT_TRUE(eventually([&] { return p.running == 1; }));
  at(101);
  at(201);
  EXPECT_TRUE(t.isRunning());
  EXPECT_EQ(p.running + p.calls, 1);
  at(250);
  p.gateClosed = false;
  ASSERT_TRUE(eventually([&] { return !t.isRunning(); }));
  at(299);
  expectCalls(p, 1);
  at(301);
  expectCalls(p, 2);
  at(399);
  expectCalls(p, 2);
  at(401);
  expectCalls(p, 3);
  std::lock_guard<std::mutex> guard(p.lock);
  EXPECT_EQ(p.virtualTimes, (std::vector<uint64_t>{0, 301, 401}));
}

TEST_F(TimerVirtual, StartWithoutDelayWhileTheCallRunsSkipsThatTurn) {
  Probe p;
  p.gateClosed = true;
  CTimer t("busy");
  EXPECT_TRUE(t.Start(p.bind(), 0, 100));
  ASSERT_TRUE(eventually([&] { return p.running == 1; }));
  EXPECT_FALSE(t.Start(p.bind(), 0, 100));
  EXPECT_TRUE(t.isStarted());
  p.gateClosed = false;
  ASSERT_TRUE(eventually([&] { return !t.isRunning(); }));
  at(101);
  expectCalls(p, 2);
}

namespace {
// Row positions of the named timers in the printed table.
size_t rowOf(const std::string& table, const char* name) {
  char head[32];
  std::snprintf(head, sizeof head, "%24s ", name);
  return table.find(head);
}
size_t rowsOf(const std::string& table, const char* name) {
  char head[32];
  std::snprintf(head, sizeof head, "\n%24s ", name);
  size_t n = 0;
  for (size_t at = table.find(head); at != std::string::npos; at = table.find(head, at + 1)) {
    ++n;
  }
  return n;
}
} // namespace

TEST_F(TimerVirtual, EqualDueTimesRunTheLaterStartedFirstAndRestartMoves) {
  Probe p;
  CTimer a("alpha"), b("beta");
  a.Start(p.bind(), 100);
  b.Start(p.bind(), 100);
  std::string table = timerTable();
  ASSERT_NE(rowOf(table, "alpha"), std::string::npos) << table;
  EXPECT_LT(rowOf(table, "beta"), rowOf(table, "alpha")) << table;
  a.Start(p.bind(), 100);
  table = timerTable();
  EXPECT_EQ(rowsOf(table, "alpha"), 1u) << table;
  EXPECT_LT(rowOf(table, "alpha"), rowOf(table, "beta")) << table;
  a.Start(p.bind(), 300);
  at(101);
  expectCalls(p, 1);
  at(301);
  expectCalls(p, 2);
}

TEST_F(TimerVirtual, SetPeriodShiftsTheNextDueTime) {
  Probe p;
  CTimer t("reperiod");
  t.Start(p.bind(), 100, 100);
  EXPECT_TRUE(t.setPeriod(300));
  at(101);
  expectCalls(p, 0);
  at(301);
  expectCalls(p, 1);
  at(599);
  expectCalls(p, 1);
  at(601);
  expectCalls(p, 2);
}

TEST_F(TimerVirtual, TheTableListsScheduledTimersWithTheirState) {
  Probe slow, quick;
  slow.gateClosed = true;
  CTimer tick("tick1"), once("fired"), stopped("stopped");
  ASSERT_TRUE(tick.Start(slow.bind(), 0, 100, 0, 50));
  ASSERT_TRUE(once.Start(quick.bind(), 0));
  stopped.Start(quick.bind(), 500, 500);
  stopped.Stop();
  ASSERT_TRUE(eventually([&] { return slow.running == 1 && quick.calls == 1; }));
  at(40);
  std::string table = timerTable();
  slow.gateClosed = false;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(table, m, std::regex("^Timers: \\( (\\d+) Milli-Seconds Elapsed \\)\n"))) << table;
  uint64_t now = std::stoull(m[1]);
  char row[128];
  std::snprintf(row, sizeof row, "%24s %11" PRIu64 " %11" PRIu64 " %6lu %6d/%6lu %s\n", "tick1", now - 40 + 100,
                uint64_t(0), 100ul, 40, 50ul, "Running");
  std::string expected = m[0].str() + "            Name            NextTime RunningTime Period   Used/Timeout State\n" +
                         "____________________________________________________________________________\n" + row + "\n";
  EXPECT_EQ(table, expected);
}

TEST_F(TimerVirtual, StatisticsSumTheTimeSpentInTheProcedure) {
  CTimer t("measured");
  // Wait on the call itself: on a loaded machine it can start and end between two looks at isRunning.
  static std::atomic<bool> done;
  done = false;
  struct Slow {
    static void proc(uint32_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      done = true;
    }
  };
  t.Start(CTimer::Proc(&Slow::proc), 10, 1000);
  t.enableStatistics(true);
  at(11);
  ASSERT_TRUE(eventually([&] { return done.load() && !t.isRunning(); }));
  std::string table = timerTable();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(table, m, std::regex("measured +\\d+ +(\\d+) +1000 "))) << table;
  EXPECT_GE(std::stoi(m[1]), 30);
}

TEST_F(TimerVirtual, RemoveFromManager) {
  Probe p;
  CTimer t("removed");
  EXPECT_FALSE(t.removeFromManager(false));
  t.Start(p.bind(), 100);
  EXPECT_TRUE(t.removeFromManager(false));
  EXPECT_FALSE(t.isStarted());
  at(200);
  expectCalls(p, 0);
  t.Start(p.bind(), 100);
  EXPECT_TRUE(t.removeFromManager(true)); // a one-shot timer is handed out at once
  expectCalls(p, 1);
  EXPECT_TRUE(t.isCalled());
  t.Start(p.bind(), 100, 100);
  EXPECT_TRUE(t.removeFromManager(true)); // a periodic one is not
  expectCalls(p, 1);
}

TEST(Timer, StopWaitsForACallOnAnotherThread) {
  CTimerManager::replaceClock(nullptr);
  std::atomic<bool> entered{false}, left{false};
  struct Ctx {
    std::atomic<bool>* entered;
    std::atomic<bool>* left;
    void proc(uint32_t) {
      *entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      *left = true;
    }
  } ctx{&entered, &left};
  CTimer t("waited");
  t.Start(CTimer::Proc(&Ctx::proc, &ctx), 0, 5);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_TRUE(t.Stop());
  EXPECT_TRUE(left);
  EXPECT_FALSE(t.isRunning());
  EXPECT_FALSE(t.isStarted());
}

TEST(Timer, StopInsideItsOwnProcedureReturnsAtOnce) {
  CTimerManager::replaceClock(nullptr);
  struct Ctx {
    CTimer timer{"selfstop"};
    std::atomic<int> stopped{0};
    void proc(uint32_t) {
      timer.Stop();
      ++stopped;
    }
  } ctx;
  ctx.timer.Start(CTimer::Proc(&Ctx::proc, &ctx), 0, 5);
  ASSERT_TRUE(eventually([&] { return ctx.stopped == 1 && !ctx.timer.isRunning(); }));
  EXPECT_FALSE(ctx.timer.isStarted());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ctx.stopped, 1);
}

TEST(Timer, DestroyingATimerWaitsForItsRunningCall) {
  CTimerManager::replaceClock(nullptr);
  static std::atomic<bool> finished{false};
  struct Slow {
    static void proc(uint32_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      finished = true;
    }
  };
  auto t = std::make_unique<CTimer>("oneshot");
  t->Start(CTimer::Proc(&Slow::proc), 0);
  ASSERT_TRUE(eventually([&] { return t->isRunning(); }));
  t.reset();
  EXPECT_TRUE(finished);
}

TEST(Timer, ALimitOnIdleThreadsEndsTheSurplus) {
  CTimerManager::replaceClock(nullptr);
  CTimerManager::instance()->setMaxIdleThreads(2);
  Probe p;
  p.gateClosed = true;
  std::vector<std::unique_ptr<CTimer>> timers;
  std::set<int> tids;
  std::mutex tidLock;
  struct Ctx {
    Probe* probe;
    std::set<int>* tids;
    std::mutex* lock;
    void proc(uint32_t a) {
      {
        std::lock_guard<std::mutex> guard(*lock);
        tids->insert(int(gettid()));
      }
      probe->proc(a);
    }
  } ctx{&p, &tids, &tidLock};
  for (int i = 0; i < 5; ++i) {
    timers.emplace_back(new CTimer("pooled"));
    timers.back()->Start(CTimer::Proc(&Ctx::proc, &ctx), 0);
  }
  ASSERT_TRUE(eventually([&] { return p.running == 5; }));
  p.gateClosed = false;
  ASSERT_TRUE(eventually([&] { return p.calls == 5; }));
  auto alive = [&] {
    int n = 0;
    for (int tid : tids) {
      n += CThreadManager::instance()->hasThread(tid);
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return alive() == 2 && CTimerManager::instance()->getIdleThreadCount() == 2; }))
      << alive();
  EXPECT_EQ(tids.size(), 5u);
  CTimerManager::instance()->setMaxIdleThreads(-1);
}

TEST(Timer, ManyTimersFireOnTimeBesideASlowCallback) {
  CTimerManager::replaceClock(nullptr);
  struct Shot {
    CTimer timer{"shot"};
    uint32_t delay = 0;
    uint64_t startedAt = 0;
    std::atomic<int64_t> firedAfter{-1};
    void proc(uint32_t) { firedAfter = int64_t(CTime::getCurrentMilliSecond() - startedAt); }
  };
  struct Slow {
    static void proc(uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
  };
  CTimer slow("slowpoke");
  slow.Start(CTimer::Proc(&Slow::proc), 0, 20);
  std::vector<std::unique_ptr<Shot>> shots;
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    shots.emplace_back(new Shot);
    Shot& s = *shots.back();
    s.delay = 20 + rng() % 280;
    s.startedAt = CTime::getCurrentMilliSecond();
    s.timer.Start(CTimer::Proc(&Shot::proc, &s), s.delay);
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& s : shots) {
      if (s->firedAfter < 0) {
        return false;
      }
    }
    return true;
  }));
  slow.Stop();
  for (auto& s : shots) {
    // Never before the due time taken from the manager's last pass (at most one pass behind the
    // start), and late by at most some passes even on a loaded machine.
    EXPECT_GE(s->firedAfter, int64_t(s->delay) - 15) << s->delay;
    EXPECT_LE(s->firedAfter, int64_t(s->delay) + 1000) << s->delay;
  }
}

// Between passes the manager sleeps until its first timer is due: passes every 10 ms woke an idle
// program a hundred times a second. A timer that comes first wakes it, whether it slept without a
// timer or until a later one.
TEST(Timer, TheManagerSleepsUntilItsFirstTimerIsDue) {
  CTimerManager::replaceClock(nullptr);
  Probe near, far;
  CTimer a("near"), b("far");
  a.Start(near.bind(), 0); // a pooled thread is made and the schedule is empty again
  ASSERT_TRUE(eventually([&] { return near.calls == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const long before = Testkit::otherThreadWakes();
  const uint64_t startedAt = CTime::getCurrentMilliSecond();
  b.Start(far.bind(), 60000);
  a.Start(near.bind(), 300);
  ASSERT_TRUE(eventually([&] { return near.calls == 2; }));
  const uint64_t took = CTime::getCurrentMilliSecond() - startedAt;
  const long switches = Testkit::otherThreadWakes() - before;
  EXPECT_GE(took, 300u) << "never early";
  // The manager's wake-ups for the two starts and the call, and the pooled thread's (and a few of
  // the thread checker's own thread in such a build): 10-ms passes would have made thirty.
  EXPECT_LE(switches, 12);
  EXPECT_EQ(0, far.calls.load());
  b.Stop();
}

TEST(Timer, StartAndStopFromManyThreads) {
  CTimerManager::replaceClock(nullptr);
  std::atomic<int> calls{0};
  struct Ctx {
    std::atomic<int>* calls;
    void proc(uint32_t) { ++*calls; }
  } ctx{&calls};
  std::vector<std::unique_ptr<CTimer>> timers;
  for (int i = 0; i < 4; ++i) {
    timers.emplace_back(new CTimer("shared"));
  }
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&, n] {
      std::mt19937 rng(n);
      for (int i = 0; i < 300; ++i) {
        CTimer& t = *timers[rng() % timers.size()];
        switch (rng() % 5) {
        case 0:
        case 1:
          t.Start(CTimer::Proc(&Ctx::proc, &ctx), rng() % 3, rng() % 4, n);
          break;
        case 2:
          t.Stop();
          break;
        case 3:
          t.removeFromManager(rng() % 2 == 0);
          break;
        default:
          t.setPeriod(rng() % 4);
          t.isRunning();
          break;
        }
        if (i % 50 == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (auto& t : timers) {
    t->Stop();
  }
  int after = calls;
  EXPECT_GT(after, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls, after); // nothing runs once every timer is stopped
  for (auto& t : timers) {
    EXPECT_FALSE(t->isStarted());
    EXPECT_FALSE(t->isRunning());
  }
}

TEST(TimerDeathTest, ProgramExitWaitsForARunningCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a forked child would lack the library's threads
  EXPECT_EXIT(
      {
        CTimerManager::replaceClock(nullptr);
        struct Slow {
          static void proc(uint32_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::fputs("call finished\n", stderr);
          }
        };
        static CTimer t("atexit");
        t.Start(CTimer::Proc(&Slow::proc), 0);
        eventually([&] { return t.isRunning(); });
        std::exit(0); // the manager goes at exit: not before the call has returned
      },
      ::testing::ExitedWithCode(0), "call finished");
}

TEST(TimerDeathTest, AProcedureMayEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a forked child would lack the library's threads
  EXPECT_EXIT(
      {
        CTimerManager::replaceClock(nullptr);
        struct Ender {
          static void proc(uint32_t code) { std::exit(int(code)); }
        };
        static CTimer t("ender");
        t.Start(CTimer::Proc(&Ender::proc), 5, 0, 7);
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      },
      ::testing::ExitedWithCode(7), "");
}
