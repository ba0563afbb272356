/*
 * Drives CThread through small subclasses whose bodies loop until isLooping() turns false, and
 * publishes what the bodies see through atomics. The tests cover starting, stopping, cancelling
 * and restarting, priorities, timeouts, the table kept by CThreadManager and the counting thread
 * of CThreadLoadingController. Since createThread() does not promise that the body has run, tests
 * poll with eventually() before they look at results. Log messages are part of the expected
 * behaviour and are read through LogCapture.
 */
#include "TestSupport.h"
#include "Infra/Log.h"
#include "Infra/Thread.h"
#include "Infra/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace Orvex::Infra;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A body that loops until told to stop, counting its passes.
class Worker : public CThread {
public:
  explicit Worker(const char* name = "Worker", int priority = 64, int policy = threadPolicyNormal)
      : CThread(name, priority, policy, 0) {}
  // Stops the body here, while the atomics it uses still exist; the base destructor runs after
  // they are gone.
  ~Worker() override {
    if (isLooping()) {
      DestroyThread();
    }
  }
  std::atomic<int> passes{0};
  std::atomic<int> bodies{0};
  std::atomic<int> tid{0};
  std::atomic<bool> destroyResult{false};
  std::atomic<bool> destroyItself{false};
  std::atomic<bool> returnAtOnce{false};
  // 99 lies outside the nice range of -20 to 19, so it marks a value not yet read.
  std::atomic<int> niceSeen{99};

protected:
  void threadProc() override {
    ++bodies;
    tid = int(gettid());
    // On Linux, asking with a thread id gives the nice value of that thread alone. It is stored
    // before the first pass is counted, so a test that has seen passes > 0 may read it.
    niceSeen = getpriority(PRIO_PROCESS, id_t(gettid()));
    if (returnAtOnce) {
      return;
    }
    while (isLooping()) {
      ++passes;
      if (destroyItself) {
        // Cleared before the call, so the body asks for its own end just once.
        destroyItself = false;
        destroyResult = DestroyThread();
      }
      sleep(1);
    }
  }
};

} // namespace

// The cases sit on the edges of the bands: up to 5 gives 15, 6 to 59 gives 2, 60 to 63 gives 1, 64
// to 68 gives 0, 69 to 72 gives -1, 73 to 126 gives -2, and from 127 on -15. Under policy 1 the
// tested priorities, 64 and 127, both give 15.
TEST(ThreadPriority, PrioritiesSnapToTheSevenLevels) {
  struct Case {
    int priority;
    int policy;
    int level;
  } cases[] = {
      {-10, 0, 15}, {0, 0, 15},  {5, 0, 15},  {6, 0, 2},    {59, 0, 2},    {60, 0, 1},    {63, 0, 1},
      {64, 0, 0},   {68, 0, 0},  {69, 0, -1}, {72, 0, -1},  {73, 0, -2},   {126, 0, -2},  {127, 0, -15},
      {200, 0, -15}, {64, 1, 15}, {127, 1, 15}, {1, 0, 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threadPriorityLevel(c.priority, c.policy), c.level) << c.priority << "/" << c.policy;
  }
}

TEST(Thread, NamesAreCutAndDefaulted) {
  Worker unnamed(nullptr);
  EXPECT_STREQ(unnamed.getThreadName().c_str(), "Nonamed");
  Worker longName("0123456789012345678901234567890123456789");
  // The name has 40 characters, of which 31 are kept.
  EXPECT_STREQ(longName.getThreadName().c_str(), "0123456789012345678901234567890");
  longName.setThreadName(nullptr);
  EXPECT_STREQ(longName.getThreadName().c_str(), "Nonamed");
  EXPECT_EQ(unnamed.getThreadID(), -1);
  EXPECT_TRUE(unnamed.isThreadOver());
}

TEST(Thread, StartStopAndStartAgain) {
  Worker w;
  ASSERT_TRUE(w.createThread());
  ASSERT_TRUE(eventually([&] { return w.passes > 0; }));
  EXPECT_TRUE(w.isLooping());
  EXPECT_FALSE(w.isThreadOver());
  // The body stores tid before it counts a pass, so the wait above makes this comparison valid.
  EXPECT_EQ(w.getThreadID(), w.tid.load());
  {
    LogCapture log;
    // A second start is refused while the body runs, and the running thread is left as it was.
    EXPECT_FALSE(w.createThread());
    EXPECT_TRUE(std::regex_search(log.all(), std::regex("warn  tid:\\d+ \\[Thread\\.cpp:\\d+\\] this:0x[0-9a-f]+ "
                                                        "tid:\\d+, CThread::CreateThread\\(\\) thread 'Worker' "
                                                        "is still running!\n$")))
        << log.all();
  }
  EXPECT_TRUE(w.DestroyThread());
  EXPECT_TRUE(w.isThreadOver());
  {
    LogCapture log;
    // Destroying twice is harmless but reported: the call returns false and logs a warning.
    EXPECT_FALSE(w.DestroyThread());
    EXPECT_TRUE(contains(log.all(), "CThread::DestroyThread() thread 'Worker' has been destroyed!\n")) << log.all();
  }
  ASSERT_TRUE(w.createThread());
  // bodies counts entries into threadProc, so 2 proves that the same object ran its body anew.
  ASSERT_TRUE(eventually([&] { return w.bodies == 2; }));
  EXPECT_TRUE(w.DestroyThread());
  EXPECT_EQ(w.bodies, 2);
}

TEST(Thread, ABodyThatEndsOnItsOwnCanBeStartedAgain) {
  Worker w;
  w.returnAtOnce = true;
  ASSERT_TRUE(w.createThread());
  ASSERT_TRUE(eventually([&] { return w.isThreadOver(); }));
  {
    LogCapture log;
    // Nothing is left to stop, so the call returns false, and the message says "has exited" rather
    // than "has been destroyed".
    EXPECT_FALSE(w.DestroyThread());
    EXPECT_TRUE(contains(log.all(), "CThread::DestroyThread() thread 'Worker' has exited!\n")) << log.all();
  }
  ASSERT_TRUE(w.createThread());
  // The first run already left the thread over; the count of 2 makes sure the second run is the
  // one seen to end.
  ASSERT_TRUE(eventually([&] { return w.isThreadOver() && w.bodies == 2; }));
}

TEST(Thread, DestroyFromInsideReturnsAtOnceAndTheBodyEnds) {
  auto* w = new Worker;
  w->destroyItself = true;
  ASSERT_TRUE(w->createThread());
  // A thread cannot wait for its own end, so DestroyThread() called from the body only ends the
  // loop. The object may be deleted once isThreadOver() holds.
  ASSERT_TRUE(eventually([&] { return w->isThreadOver(); }));
  EXPECT_TRUE(w->destroyResult);
  delete w;
}

namespace {
// Kept outside the class because the test reads it after the object has been deleted. The
// constructor resets it for the next test.
std::atomic<bool> g_lingeringFinished{false};

// A body that holds on for a while after being asked to stop.
class Lingering : public CThread {
public:
  Lingering() : CThread("Lingering") { g_lingeringFinished = false; }
  ~Lingering() override {
    // After cancelThread() this is already false, so the waiting is left to the base destructor.
    if (isLooping()) {
      DestroyThread();
    }
  }
  std::atomic<bool> started{false};

protected:
  void threadProc() override {
    started = true;
    while (isLooping()) {
      sleep(1);
    }
    // The pause leaves a window in which the loop has ended but the thread is not over. From here
    // on the body touches no member of Lingering, whose destructor may already have finished.
    sleep(50);
    g_lingeringFinished = true;
  }
};
} // namespace

TEST(Thread, CancelLetsGoAndTheDestructorStillWaits) {
  {
    Lingering never;
    LogCapture log;
    EXPECT_FALSE(never.cancelThread());
    EXPECT_TRUE(contains(log.all(), "CThread::cancelThread() thread 'Lingering' not exist!\n")) << log.all();
  }
  auto* t = new Lingering;
  ASSERT_TRUE(t->createThread());
  ASSERT_TRUE(eventually([&] { return t->started.load(); }));
  EXPECT_TRUE(t->cancelThread());
  // Cancelling switches the loop off at once but does not wait, so the body is still in its
  // closing pause when the next line looks.
  EXPECT_FALSE(t->isLooping());
  EXPECT_FALSE(t->isThreadOver()); // still finishing
  delete t; // waits for the body
  EXPECT_TRUE(g_lingeringFinished);
}

TEST(Thread, DestroyWaitsForTheBody) {
  Lingering t;
  ASSERT_TRUE(t.createThread());
  ASSERT_TRUE(eventually([&] { return t.started.load(); }));
  EXPECT_TRUE(t.DestroyThread());
  // DestroyThread(), unlike cancelThread(), returns only when the body is done, so no polling is
  // needed.
  EXPECT_TRUE(g_lingeringFinished);
  EXPECT_TRUE(t.isThreadOver());
}

TEST(Thread, ThePriorityIsAppliedToTheThread) {
  Worker low("Low", 100);
  ASSERT_TRUE(low.createThread());
  ASSERT_TRUE(eventually([&] { return low.passes > 0; }));
  // Priority 100 falls in the band from 73 to 126; the nice value was read by the thread itself.
  EXPECT_EQ(low.niceSeen, threadLevelNice(threadLevelLowest));
  low.DestroyThread();
}

TEST(ThreadDeathTest, APriorityTheSystemRefusesIsLoggedAndTheThreadRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a forked child would lack the library's threads
  // Without the privilege to raise priorities (an ordinary user) the time-critical level is refused.
  EXPECT_EXIT(
      {
        if (getuid() == 0 && setuid(65534) != 0) {
          // A code of its own, so failing to give up root is not mistaken for a failed
          // expectation, which exits with 1. The user is changed in the child process only, before
          // the thread is created.
          std::exit(3);
        }
        LogCapture log;
        Worker w("Urgent", 1);
        bool started = w.createThread();
        bool ran = eventually([&] { return w.passes > 0; });
        w.DestroyThread();
        bool logged = std::regex_search(log.all(), std::regex("error tid:\\d+ \\[Thread\\.cpp:\\d+\\] this:0x[0-9a-f]+ "
                                                              "tid:\\d+, create thread failed,errno=13\n"));
        std::exit(started && ran && logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadTable, ListsMainThenBodiesNewestFirstAndMarksTimeouts) {
  CThreadManager::instance()->registerMainThread();
  Worker first("FirstBody");
  Worker second("SecondBody");
  ASSERT_TRUE(first.createThread());
  // The second thread is created only after the first body runs, which fixes the order the table
  // must show.
  ASSERT_TRUE(eventually([&] { return first.passes > 0; }));
  ASSERT_TRUE(second.createThread());
  ASSERT_TRUE(eventually([&] { return second.passes > 0; }));

  // Starts with text to prove that the call empties its output even when no thread has timed out.
  flex_string<char> names("stale");
  EXPECT_FALSE(CThreadManager::instance()->getTimeoutThreads(names));
  EXPECT_STREQ(names.c_str(), "");

  first.setTimeout(1);
  ASSERT_TRUE(eventually([&] { return first.isTimeout(); }));
  EXPECT_FALSE(second.isTimeout());
  EXPECT_TRUE(CThreadManager::instance()->getTimeoutThreads(names));
  EXPECT_EQ(std::string(names.c_str()), "FirstBody(" + std::to_string(first.getThreadID()) + ")");

  EXPECT_TRUE(CThreadManager::instance()->hasThread(second.getThreadID()));
  EXPECT_TRUE(CThreadManager::instance()->getThreadNameByID(second.getThreadID(), names));
  EXPECT_STREQ(names.c_str(), "SecondBody");
  EXPECT_FALSE(CThreadManager::instance()->hasThread(-1));

  LogCapture log;
  PrintOptions quiet;
  // Drops the prefixes, so rows can be compared with the exact lines built below.
  quiet.hideTime = quiet.hideModule = quiet.hideLevelWord = quiet.noColour = true;
  setPrintOptions(quiet);
  char threadSetting[] = "-logthread", off[] = "off", on[] = "on";
  char* threadOff[] = {threadSetting, off};
  char* threadOn[] = {threadSetting, on};
  logFilterCommand(2, threadOff);
  CThreadManager::instance()->printThreads();
  setPrintOptions(PrintOptions());
  logFilterCommand(2, threadOn);

  char line[3][128];
  // On Linux the main thread's id equals the process id, so getpid() gives the number for this
  // row.
  std::snprintf(line[0], 128, "%24s   %8d  %3d  %s\n", "Main", int(getpid()), 64, "Normal");
  std::snprintf(line[1], 128, "%24s   %8d  %3d  %s\n", "SecondBody", second.getThreadID(), 64, "Normal");
  std::snprintf(line[2], 128, "%24s   %8d  %3d  %s\n", "FirstBody", first.getThreadID(), 64, "Timeout");
  std::string table = log.all();
  std::string head = std::string("Threads:\n") + "               Name            TID  Prior State\n" +
                     "_______________________________________________________\n" + line[0];
  // The heading and the main row must open the table. The two bodies are searched for instead, so
  // rows of other threads may stand between them.
  ASSERT_EQ(table.substr(0, head.size()), head) << table;
  size_t atSecond = table.find(line[1]);
  size_t atFirst = table.find(line[2]);
  EXPECT_NE(atSecond, std::string::npos) << table;
  EXPECT_NE(atFirst, std::string::npos) << table;
  EXPECT_LT(atSecond, atFirst);
  EXPECT_EQ(table.substr(table.size() - 1), "\n");
}

namespace {
class SelfTimeout : public CThread {
public:
  SelfTimeout() : CThread("SelfTimeout") {}
  ~SelfTimeout() override { DestroyThread(); }
  // -1 until the body has run, then 1 if the record was found and 0 if not.
  std::atomic<int> result{-1};

protected:
  void threadProc() override {
    result = setCurrentTimeout(5000) ? 1 : 0;
    while (isLooping()) {
      sleep(1);
    }
  }
};
} // namespace

TEST(ThreadTable, SetCurrentTimeoutFindsTheCallersRecord) {
  EXPECT_FALSE(CThread::setCurrentTimeout(100)); // the test's own thread is no CThread
  SelfTimeout t;
  ASSERT_TRUE(t.createThread());
  ASSERT_TRUE(eventually([&] { return t.result >= 0; }));
  EXPECT_EQ(t.result, 1);
  EXPECT_FALSE(t.isTimeout());
  // A timeout of 0 must not count as one that has already passed.
  t.setTimeout(0);
  EXPECT_FALSE(t.isTimeout());
}

TEST(ThreadDeathTest, LoadChecksItsPercentage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a forked child would lack the library's threads
  // The two ends of the permitted range return normally; the values just outside stop the process.
  CThread::load(1);
  CThread::load(100);
  EXPECT_DEATH(CThread::load(0), "percent >= 1 && percent <= 100");
  EXPECT_DEATH(CThread::load(101), "percent >= 1 && percent <= 100");
}

TEST(ThreadLoading, CountsFollowTheSharesAndTheThreadStopsWithTheLastKey) {
  CThreadLoadingController* c = CThreadLoadingController::instance();
  c->addThread(7, 1, 2);
  // The first key starts the counting thread; there is no separate start call.
  ASSERT_TRUE(eventually([&] { return !c->isThreadOver(); }));
  EXPECT_TRUE(c->isLooping());
  // Counting 1 : 2 passes through (0,1), (1,1) and back to (0,0).
  for (int i = 0; i < 30; ++i) {
    int a = -1, b = -1;
    ASSERT_TRUE(c->getCounts(7, a, b));
    EXPECT_TRUE((a == 0 && b == 0) || (a == 0 && b == 1) || (a == 1 && b == 1)) << a << "," << b;
    CThread::sleep(1);
  }
  // Added before key 7 goes, so the set of keys does not become empty and the thread keeps
  // running.
  c->addThread(9, 3, 1);
  c->removeThread(7);
  int a, b;
  EXPECT_FALSE(c->getCounts(7, a, b));
  EXPECT_TRUE(c->isLooping());
  c->removeThread(9);
  // Checked without polling: removing the last key returns only when the thread is over.
  EXPECT_TRUE(c->isThreadOver());
}
