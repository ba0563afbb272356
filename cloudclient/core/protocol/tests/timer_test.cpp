/*
 * Checks CTimer's choice of threads, its period of about half a second, its detach rules, its
 * report of slow callbacks and its refusal of new timers after shutdown or process exit. A
 * Recorder is the target of each timer and notes when it was called. Since the timer holds a
 * pointer to it, tests detach with waiting before a Recorder on the stack goes away, or let the
 * callback detach itself. Most tests build their own manager with its own destroyed flag; the
 * death test uses the shared instances.
 */
#include "common/Timer.h"

#include "Infra/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Orvex::Kelm;

namespace {

// Records the calls of one timer.
struct Recorder {
  // Guards calls. The settings sleepMs and detachFrom are written before the attach and are only
  // read by the callback.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> calls;
  int sleepMs = 0;
  std::atomic<bool> inside{false};
  CTimer* detachFrom = nullptr;
  bool detachResult = false;

  void onTimer(int64_t id) {
    inside = true;
    if (sleepMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }
    if (detachFrom) {
      detachResult = detachFrom->detach(id, true); // its own thread: returns at once
    }
    inside = false;
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
  }

  // A short limit also serves to show that no further call comes.
  bool waitCalls(size_t n, int seconds = 5) {
    std::unique_lock<std::mutex> guard(lock);
    return cv.wait_for(guard, std::chrono::seconds(seconds), [&] { return calls.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return calls.size();
  }
};

TimerProc procOf(Recorder& r) {
  return TimerProc(&Recorder::onTimer, &r);
}

} // namespace

TEST(KelmTimer, IdsCarryThreadAndBucket) {
  struct Case {
    int processors;
    // The lists follow a count from 1, masked with the thread count less one. With 6 threads the
    // mask is 5: 1 gives 1, 2 gives 0, 3 gives 1, 4 gives 4, so threads 2 and 3 get no timer.
    std::vector<int> threads; // of the first attaches
  } cases[] = {{4, {1, 2, 3, 0, 1}}, {6, {1, 0, 1, 4, 5, 4, 5, 0}}, {1, {0, 0}}, {12, {1, 2, 3, 4, 5, 6, 7, 0}}};
  for (const Case& c : cases) {
    std::atomic<bool> destroyed{false};
    CTimer manager(c.processors, &destroyed);
    // Capped at 8: with 12 processors the threads run from 0 to 7.
    EXPECT_EQ(c.processors > 8 ? 8 : c.processors, manager.threadCount());
    Recorder r;
    for (int expected : c.threads) {
      int64_t id = manager.attach(procOf(r));
      ASSERT_NE(0, id);
      // The top byte of an id is the thread, the next byte the bucket and the low 48 bits a number
      // from 1. An id is therefore not 0, which is the value for a failed attach.
      EXPECT_EQ(expected, int(uint64_t(id) >> 56)) << c.processors;
      EXPECT_LT(int((uint64_t(id) >> 48) & 0xFF), 10);
      EXPECT_GE(id & 0xFFFFFFFFFFFFll, 1);
      EXPECT_TRUE(manager.detach(id, true));
    }
  }
}

TEST(KelmTimer, CalledAboutEveryHalfSecond) {
  std::atomic<bool> destroyed{false};
  CTimer manager(2, &destroyed);
  Recorder r;
  int64_t id = manager.attach(procOf(r));
  ASSERT_TRUE(r.waitCalls(3));
  EXPECT_TRUE(manager.detach(id, true));
  std::lock_guard<std::mutex> guard(r.lock);
  for (size_t i = 1; i < 3; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(r.calls[i] - r.calls[i - 1]).count();
    // Wide bounds around 500 ms leave room for a busy machine.
    EXPECT_GT(gap, 250);
    EXPECT_LT(gap, 2000);
  }
}

TEST(KelmTimer, DetachRules) {
  std::atomic<bool> destroyed{false};
  CTimer manager(4, &destroyed);
  Recorder r;
  int64_t id = manager.attach(procOf(r));
  EXPECT_TRUE(manager.detach(id, false));
  EXPECT_FALSE(manager.detach(id, false)); // "is no exist"
  EXPECT_FALSE(manager.detach(0, false));
  EXPECT_FALSE(manager.detach((int64_t(7) << 56) | 1, false)); // a thread this manager does not have

  // A callback may detach its own timer; it is not called again.
  Recorder self;
  self.detachFrom = &manager;
  manager.attach(procOf(self));
  ASSERT_TRUE(self.waitCalls(1));
  // Written before the call is recorded under the lock, so it is visible once waitCalls has
  // returned.
  EXPECT_TRUE(self.detachResult);
  EXPECT_FALSE(self.waitCalls(2, 1));
}

TEST(KelmTimer, DetachWaitsForRunningCall) {
  std::atomic<bool> destroyed{false};
  CTimer manager(1, &destroyed);
  Recorder r;
  r.sleepMs = 200;
  int64_t id = manager.attach(procOf(r));
  // Polls for up to 2 s, so that the detach below falls into the 200 ms the callback sleeps.
  for (int i = 0; i < 400 && !r.inside; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(r.inside.load());
  EXPECT_TRUE(manager.detach(id, true));
  EXPECT_FALSE(r.inside.load());
  EXPECT_EQ(1u, r.count());
}

namespace {
std::mutex logLock;
std::string logText;
void captureLog(const char* text) {
  std::lock_guard<std::mutex> guard(logLock);
  logText += text;
}
} // namespace

TEST(KelmTimer, SlowCallbackIsReported) {
  Orvex::Infra::PrintProc observer(&captureLog);
  Orvex::Infra::attachPrint(observer);
  std::atomic<bool> destroyed{false};
  CTimer manager(1, &destroyed);
  Recorder r;
  r.sleepMs = 80;
  int64_t id = manager.attach(procOf(r));
  ASSERT_TRUE(r.waitCalls(1));
  // waitCalls can return while the callback is still finishing; waiting here lets it end before
  // the observer is detached.
  manager.detach(id, true);
  Orvex::Infra::detachPrint(observer);
  std::lock_guard<std::mutex> guard(logLock);
  size_t at = logText.find("more then 50ms!");
  ASSERT_NE(std::string::npos, at) << logText;
  EXPECT_NE(std::string::npos, logText.find("Recorder")); // the delegate's type name
}

TEST(KelmTimer, DestroyedManagerRefuses) {
  std::atomic<bool> destroyed{false};
  CTimer manager(2, &destroyed);
  Recorder r;
  int64_t id = manager.attach(procOf(r));
  manager.shutdown();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(0, manager.attach(procOf(r)));
  // An id from before the shutdown can still be detached, so owners may clean up after the
  // manager.
  EXPECT_TRUE(manager.detach(id, true));
}

namespace {
void attachAfterExit() {
  Recorder* r = new Recorder;
  int64_t id = CTimer::instance()->attach(procOf(*r));
  // _exit ends the process inside the exit handler and replaces the status 0 given to std::exit: 7
  // when the attach was refused, 8 when it was not.
  _exit(id == 0 ? 7 : 8);
}
} // namespace

TEST(KelmTimerDeathTest, AttachFailsAfterProcessExit) {
  // Exit handlers run in reverse order of registration, so attachAfterExit is registered before
  // the instances are first used here.
  EXPECT_EXIT(
      {
        std::atexit(&attachAfterExit); // runs after the managers' own exit handler
        Recorder r;
        CTimer::instance()->detach(CTimer::instance()->attach(procOf(r)), true);
        CTimer::internalInstance();
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}
