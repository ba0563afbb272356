/*
 * Runs CThreadLite with a delegate bound to Body::run, which loops until the thread object it is
 * handed stops looping. The pass counter shows whether the body is running. One test stops it with
 * DestroyThread(), the other by leaving the scope of the thread object.
 */
#include "Infra/ThreadLite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Orvex::Infra;

namespace {
struct Body {
  std::atomic<int> passes{0};
  std::atomic<CThreadLite*> seen{nullptr};
  void run(CThreadLite& self) {
    seen = &self;
    while (self.isLooping()) {
      ++passes;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};
} // namespace

TEST(ThreadLite, RunsTheDelegateWithItselfUntilDestroyed) {
  Body body;
  CThreadLite t(CThreadLite::ThreadProc(&Body::run, &body), "lite");
  EXPECT_EQ(0, body.passes.load()); // not started by the constructor
  ASSERT_TRUE(t.createThread());
  while (body.passes.load() < 3) {
    std::this_thread::yield();
  }
  // The delegate must receive the very object that runs it, since the body asks it when to stop.
  EXPECT_EQ(&t, body.seen.load());
  EXPECT_TRUE(t.DestroyThread());
  EXPECT_TRUE(t.isThreadOver());
}

TEST(ThreadLite, DestructorStopsARunningThread) {
  Body body;
  {
    CThreadLite t(CThreadLite::ThreadProc(&Body::run, &body), "lite2");
    ASSERT_TRUE(t.createThread());
    while (body.passes.load() < 1) {
      std::this_thread::yield();
    }
  } // would hang or touch freed memory if the body were not stopped first
  // body outlives the thread object, so a count that stands still shows that the destructor had
  // ended the loop.
  int after = body.passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(after, body.passes.load());
  // Never started: destruction is quiet.
  CThreadLite idle(CThreadLite::ThreadProc(&Body::run, &body), "idle");
}
