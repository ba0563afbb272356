/*
 * Checks three small parts of the client that need no server: the texts for error codes, a
 * function that runs once across threads, and the layout of plain records. The error texts are
 * sampled first and then walked group by group to find gaps and ends. The threads of the once test
 * share a control word and a run counter, so they see whether a caller returns before the function
 * has finished.
 */
#include "Kelm/KelmError.h"
#include "Kelm/KelmRecords.h"
#include "Kelm/ThreadOnce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

TEST(KelmErrorTable, TextsByCode) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-80005, "bucket exists"},
      {-10000, "Kelm is failed"},
      {-10022, "local system fd limited"},
      {-20008, "message not support"},
      {-40003, "ECRlue is not supported"},
      {-50018, "HA subscibe editlog error"},
      {-60015, "Disk IO Band width limited"},
      {-70019, "Block checksum error"},
      {-80011, "file num limited"},
      // codes outside the table
      {-80000, ""},
      {0, ""},
      {1, ""},
      {-60004, ""},
      {-10023, ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.text, getErrorMsg(c.code)) << c.code;
  }
  // Different codes may share one text, so a text cannot be turned back into its code.
  EXPECT_STREQ(getErrorMsg(-30015), getErrorMsg(-40023));
  EXPECT_STREQ("Too many open files", getErrorMsg(-30015));
  EXPECT_STREQ(getErrorMsg(-80002), getErrorMsg(-80008));
}

TEST(KelmErrorTable, EveryGroupIsComplete) {
  // first code, count, codes missing inside the range
  struct Group {
    int first;
    int count;
  } groups[] = {{-10000, 23}, {-20000, 9}, {-30000, 16}, {-40000, 24}, {-50000, 24}, {-70000, 20}};
  // first - count is the code just past the group: -10000 with 23 codes ends at -10022, and -10023
  // must be empty.
  for (const Group& g : groups) {
    for (int i = 0; i < g.count; ++i) {
      EXPECT_STRNE("", getErrorMsg(g.first - i)) << g.first - i;
    }
    EXPECT_STREQ("", getErrorMsg(g.first - g.count)) << g.first - g.count;
  }
  // This group has holes and is counted instead: 16 codes are tried and 14 have a text. -60004 is
  // one of the two without.
  int users = 0;
  for (int c = -60000; c >= -60015; --c) {
    users += std::string(getErrorMsg(c)).empty() ? 0 : 1;
  }
  EXPECT_EQ(14, users);
}

namespace {
std::atomic<int> onceRuns{0};
void slowInit() {
  // Yielding gives the other threads a chance to arrive while the function is still running.
  std::this_thread::yield();
  onceRuns.fetch_add(1);
}
int neverCalled = 0;
void countCall() { ++neverCalled; }
} // namespace

TEST(KelmThreadOnce, RunsOnceAcrossThreads) {
  uint32_t control = 0;
  std::vector<std::thread> threads;
  std::atomic<int> sawDone{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(0, kelm_pthread_once(&control, &slowInit));
      if (onceRuns.load() == 1) {
        sawDone.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(1, onceRuns.load());
  EXPECT_EQ(8, sawDone.load()); // every caller returned after the function had finished
  EXPECT_EQ(1u, control);

  // A control word of 1 means already done, so the function is not called.
  uint32_t done = 1;
  EXPECT_EQ(0, kelm_pthread_once(&done, &countCall));
  EXPECT_EQ(0, neverCalled);
}

TEST(KelmThreadOnceDeath, NullControlAborts) {
  EXPECT_DEATH(kelm_pthread_once(nullptr, &countCall), "");
}

TEST(KelmRecords, LayoutAndUuidCopy) {
  EXPECT_EQ(0u, offsetof(FileStat, mode));
  EXPECT_EQ(4u, offsetof(FileStat, createTime));
  EXPECT_EQ(16u, offsetof(FileStat, length));
  SystemInfo info{};
  copyMdsUuid(info, "0123456789abcdef0123456789abcdefXYZ", 35);
  EXPECT_EQ(std::string("0123456789abcdef0123456789abcdef"), std::string(info.mdsUuid, 32));
  // The shorter copy must end with a zero: byte 2 still held '2' from the copy before.
  copyMdsUuid(info, "ab", 2);
  EXPECT_EQ('b', info.mdsUuid[1]);
  EXPECT_EQ('\0', info.mdsUuid[2]);
}
