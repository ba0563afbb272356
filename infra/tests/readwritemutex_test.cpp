/*
 * Runs CReadWriteMutex under its default and writer-first policies: a stress loop for mutual
 * exclusion, two ordering tests, and a check of the misuse messages. The ordering tests hold the
 * lock on the test thread, start the contenders one after another, and release only when the
 * kernel shows them parked. Shared atomics then record who got in first. Misuse is observed
 * through a LogCapture that outlives the mutex.
 */
#include "TestSupport.h"
#include "Infra/Log.h"
#include "Infra/ReadWriteMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

using namespace Orvex::Infra;

namespace {
// A short grace period to let a thread that should stay blocked show that it does not get through.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// The kernel's thread id, because it names the directory under /proc/self/task; a std::thread::id
// would not serve.
int currentTid() { return static_cast<int>(syscall(SYS_gettid)); }

// True once the thread (its id published by itself, 0 until then) sleeps in the kernel on a futex,
// that is, waits inside the lock. A fixed pause cannot tell that from a thread that a loaded machine
// has not yet started.
bool waitsInTheLock(const std::atomic<int>& tid) {
  return eventually([&] {
    if (tid.load() == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
    long number = -1;
    // The file starts with the call number only while the thread is blocked. For a running thread
    // it holds a word, the extraction fails, and polling goes on.
    return in >> number && number == SYS_futex;
  });
}
} // namespace

TEST(ReadWriteMutex, WriterExcludesReadersAndWritersUnderBothPolicies) {
  for (int policy : {priorityDefault, priorityWriter}) {
    CReadWriteMutex rw(policy);
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          // One pass in four writes, shifted by the thread number: thread 0 writes at i = 0, 4, 8,
          // thread 1 at i = 3, 7, 11.
          if ((i + t) % 4 == 0) {
            rw.enterWriting();
            if (++writers != 1 || readers != 0) bad = true;
            --writers;
            rw.leave();
          } else {
            rw.enterReading();
            ++readers;
            if (writers != 0) bad = true;
            --readers;
            rw.leave();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad) << "policy " << policy;
  }
}

TEST(ReadWriteMutex, WriterFirstPolicyHoldsNewReadersBehindAWaitingWriter) {
  CReadWriteMutex rw(priorityWriter);
  rw.enterReading();
  rw.enterReading();
  std::atomic<int> step{0};
  std::atomic<int> writerTid{0}, readerTid{0};
  std::thread writer([&] {
    writerTid = currentTid();
    rw.enterWriting();
    step = 1;
    // Keeps the write lock for a moment, so a reader wrongly let in would have time to set step to
    // 2.
    settle();
    EXPECT_EQ(1, step.load()) << "the third reader passed a writer";
    rw.leave();
  });
  EXPECT_TRUE(waitsInTheLock(writerTid)); // the writer now waits behind the two readers
  std::thread reader([&] {
    readerTid = currentTid();
    rw.enterReading();
    EXPECT_EQ(1, step.load()) << "reader got in before the waiting writer";
    step = 2;
    rw.leave();
  });
  EXPECT_TRUE(waitsInTheLock(readerTid));
  // Two read locks are still held here, so neither contender may have moved step. It takes both
  // leave() calls to let the writer in.
  EXPECT_EQ(0, step.load());
  rw.leave();
  rw.leave();
  writer.join();
  reader.join();
  EXPECT_EQ(2, step.load());
  EXPECT_FALSE(rw.leave()); // nothing held
}

TEST(ReadWriteMutex, WriterFirstPolicyHandsTheLockFromWriterToWriter) {
  CReadWriteMutex rw(priorityWriter);
  rw.enterWriting();
  std::atomic<int> inside{0}, done{0};
  std::atomic<bool> readerIn{false};
  std::atomic<int> writerTids[2] = {{0}, {0}};
  std::atomic<int> readerTid{0};
  std::vector<std::thread> ws;
  for (int i = 0; i < 2; ++i) {
    ws.emplace_back([&, i] {
      writerTids[i] = currentTid();
      rw.enterWriting();
      EXPECT_EQ(1, ++inside);
      EXPECT_FALSE(readerIn.load());
      --inside;
      ++done;
      rw.leave();
    });
  }
  // Both writers must be parked before the reader starts, otherwise the reader could rightly get
  // in ahead of one of them.
  EXPECT_TRUE(waitsInTheLock(writerTids[0]));
  EXPECT_TRUE(waitsInTheLock(writerTids[1]));
  std::thread r([&] {
    readerTid = currentTid();
    rw.enterReading();
    readerIn = true;
    // Each writer raises done before it leaves, so a reader admitted after both is sure to read 2.
    EXPECT_EQ(2, done.load()) << "a reader came in between two waiting writers";
    rw.leave();
  });
  EXPECT_TRUE(waitsInTheLock(readerTid));
  rw.leave();
  for (auto& t : ws) t.join();
  r.join();
  EXPECT_TRUE(readerIn.load());
}

TEST(ReadWriteMutex, MisuseIsReported) {
  LogCapture log;
  {
    // 7 is neither policy; the mutex reports it and falls back to the default.
    CReadWriteMutex rw(7);
    EXPECT_TRUE(log.has("Input rwpriority level error, priorityDefault used!"));
    EXPECT_FALSE(rw.leave());
    EXPECT_TRUE(log.has("No lock, maybe err\n"));
    rw.enterReading();
    rw.enterReading();
  }
  // The two read locks were still held when the scope ended, so the destructor reports a count of
  // 2.
  EXPECT_TRUE(log.has("has lock Read count(2), maybe err\n"));
  {
    CReadWriteMutex rw(priorityDefault);
    rw.enterWriting();
  }
  EXPECT_TRUE(log.has("has lock write, maybe err\n"));
}
