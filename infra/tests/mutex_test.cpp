/*
 * Pins down the return values of the mutex and semaphore wrappers, which report failure by value
 * except when a semaphore cannot be created. The mutex belongs to a thread and may be entered
 * repeatedly by it, so its state is probed from a second thread through tryFromOtherThread. The
 * semaphore tests cover polling, timed waiting, waking and the upper limit of the count.
 */
#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using Orvex::Infra::CMutex;
using Orvex::Infra::CMutexGuard;
using Orvex::Infra::CSemaphore;

namespace {
bool tryFromOtherThread(CMutex& m) {
  bool got = false;
  std::thread t([&] {
    got = m.tryEnter();
    if (got) {
      m.leave();
    }
  });
  t.join();
  return got;
}
} // namespace

TEST(Mutex, RecursiveHolderMustLeaveOncePerEnter) {
  CMutex m;
  ASSERT_TRUE(m.enter());
  ASSERT_TRUE(m.enter());
  // A successful tryEnter counts as an entry too, so three leaves are needed before another thread
  // can get in.
  EXPECT_TRUE(m.tryEnter());
  EXPECT_TRUE(m.leave());
  EXPECT_TRUE(m.leave());
  EXPECT_FALSE(tryFromOtherThread(m));
  EXPECT_TRUE(m.leave());
  EXPECT_TRUE(tryFromOtherThread(m));
}

TEST(Mutex, LeaveByAThreadThatDoesNotHoldItFails) {
  CMutex m;
  EXPECT_FALSE(m.leave());
  ASSERT_TRUE(m.enter());
  bool left = true;
  std::thread t([&] { left = m.leave(); });
  t.join();
  EXPECT_FALSE(left);
  EXPECT_TRUE(m.leave());
}

TEST(Mutex, AbandonedByAnEndedThreadIsReportedAndHeld) {
  CMutex m;
  std::thread t([&] { m.enter(); });
  t.join();
  // The false result does not mean the mutex is free: this thread now owns it and must leave it,
  // after which enter reports true again.
  EXPECT_FALSE(m.enter()); // taken, but not in the ordinary way
  EXPECT_TRUE(m.leave());
  EXPECT_TRUE(m.enter());
  EXPECT_TRUE(m.leave());
}

TEST(Mutex, GuardHoldsForItsScope) {
  CMutex m;
  {
    CMutexGuard guard(m);
    EXPECT_FALSE(tryFromOtherThread(m));
  }
  EXPECT_TRUE(tryFromOtherThread(m));
}

TEST(Semaphore, TryPendTakesOnlyWhatWasPosted) {
  CSemaphore s(0);
  EXPECT_EQ(-1, s.tryPend());
  EXPECT_EQ(0, s.post());
  EXPECT_EQ(0, s.tryPend());
  EXPECT_EQ(-1, s.tryPend());
  EXPECT_EQ(-1, s.pend(0));
  EXPECT_EQ(0, s.post());
  EXPECT_EQ(0, s.pend(0));

  CSemaphore two(2);
  EXPECT_EQ(0, two.pend());
  EXPECT_EQ(0, two.pend());
  EXPECT_EQ(-1, two.tryPend());
}

TEST(Semaphore, TimedPendGivesUpAfterItsTime) {
  CSemaphore s(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, s.pend(100));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound allows one millisecond of rounding, and the upper one is loose so that a busy
  // machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(99));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(Semaphore, PostFromAnotherThreadWakesAWaiter) {
  CSemaphore s(0);
  // Either side may run first; a post made before the wait is kept in the count, so pend returns 0
  // in both orders.
  std::thread poster([&] { EXPECT_EQ(0, s.post()); });
  EXPECT_EQ(0, s.pend());
  poster.join();
  std::thread late([&] { EXPECT_EQ(0, s.post()); });
  EXPECT_EQ(0, s.pend(60000));
  late.join();
}

TEST(Semaphore, PostPastTheMaximumFails) {
  // The count starts at 2147483647, so post has no room until one unit has been taken.
  CSemaphore s(0x7fffffff);
  EXPECT_EQ(-1, s.post());
  EXPECT_EQ(0, s.tryPend());
  EXPECT_EQ(0, s.post());
}

TEST(SemaphoreDeathTest, CountThatCannotBeMadeEndsTheProgram) {
  EXPECT_DEATH({ CSemaphore s(-1); }, "assertion \\(m_internal->m_handle\\) failed");
}
