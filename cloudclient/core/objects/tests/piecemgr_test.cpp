/*
 * Exercises two pools: one hands out raw buffers grouped by rounded size, the other hands out
 * StripInfoNode objects carved from fixed-size pages. For both, the tests follow elements from get
 * to put, check that trimming frees idle memory and spares what is in use, and read the leak count
 * logged on destruction. Misuse ends the process by design, so those cases run as death tests that
 * match the check's message on standard error.
 */
#include "objects/PieceMgr.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

namespace {

typedef CPieceMgr<16> Pieces;

// 1000 becomes 63 * 16 = 1008, while exact multiples stay as they are.
TEST(PiecePool, SizesRoundUpToSixteen) {
  EXPECT_EQ(1008u, Pieces::roundSize(1000));
  EXPECT_EQ(1008u, Pieces::roundSize(1008));
  EXPECT_EQ(16u, Pieces::roundSize(1));
  EXPECT_EQ(4096u, Pieces::roundSize(4096));
}

TEST(PiecePool, ReturnedBufferIsReusedFromTheRoundedPool) {
  Pieces& mgr = Pieces::instance();
  char* a = mgr.get(1000);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 16);
  a[0] = 1;
  a[1007] = 2; // the whole rounded size belongs to the caller
  mgr.put(a, 1000);
  // Sizes 1000 and 1008 round to the same pool, and the buffer returned last is handed out first,
  // so the same pointer comes back.
  char* b = mgr.get(1008);
  EXPECT_EQ(a, b);
  mgr.put(b, 1008);
}

TEST(PiecePool, RefillsSixteenAndTrimKeepsBusyBuffers) {
  // A manager of its own, not the shared instance, so the counts below start from zero.
  Pieces mgr;
  char* busy = mgr.get(4096);
  ASSERT_NE(nullptr, busy);
  CPieceData* pool = mgr.getPool(4096);
  EXPECT_EQ(16u, pool->createdCount());
  EXPECT_EQ(15u, pool->idleCount());
  mgr.trim();
  // The fifteen idle buffers are freed and the one in use stays counted; when it is returned it
  // goes back to the pool as idle.
  EXPECT_EQ(1u, pool->createdCount());
  EXPECT_EQ(0u, pool->idleCount());
  mgr.put(busy, 4096);
  EXPECT_EQ(1u, pool->idleCount());
}

TEST(PiecePool, ConcurrentTakersGetDistinctBuffers) {
  Pieces mgr;
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, so the test needs no lock and the pool is the only
  // thing the threads contend for.
  std::vector<std::vector<char*>> taken(6);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        char* p = mgr.get(512);
        if (!p) continue;
        // Marks both ends of the buffer with the thread's number. Had two threads received the
        // same one, the later mark would show up in the check after the join.
        p[0] = (char)t;
        p[511] = (char)t;
        if (round % 2) {
          mgr.put(p, 512);
        } else {
          taken[t].push_back(p);
        }
      }
    });
  for (auto& t : threads) t.join();
  std::vector<char*> all;
  for (int t = 0; t < 6; ++t) {
    for (char* p : taken[t]) {
      EXPECT_EQ((char)t, p[0]);
      EXPECT_EQ((char)t, p[511]);
      all.push_back(p);
    }
  }
  // Sorting puts equal pointers side by side, so one pass of adjacent_find detects a buffer that
  // was handed out twice.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
  for (char* p : all) mgr.put(p, 512);
  // How many refills happened depends on timing, so only the balance is checked: once everything
  // is back, every created buffer is idle.
  EXPECT_EQ(mgr.getPool(512)->createdCount(), mgr.getPool(512)->idleCount());
}

TEST(PiecePool, LeakIsLoggedWithItsCount) {
  LogCapture log;
  auto* pool = new CPieceData(256);
  std::vector<char*> out;
  for (int i = 0; i < 3; ++i) out.push_back(pool->get_piece());
  delete pool;
  EXPECT_TRUE(log.has("mem leak 3!")) << log.text();
  // The destroyed pool only reports outstanding buffers and leaves their memory alone, so the test
  // frees them.
  for (char* p : out) free(p);
}

// The log prints to standard output; death tests read standard error.
void toStderr(const char* line) { fputs(line, stderr); }

class PiecePoolDeath : public ::testing::Test {
protected:
  // The threadsafe style runs the test binary anew for each death test instead of continuing from
  // a plain fork, which matters after tests that have used threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Called inside the death statement, so the hook is installed in the child process and the
  // parent's log output stays as it was.
  static void logToStderr() { Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&toStderr)); }
};

TEST_F(PiecePoolDeath, DoubleReturnStopsTheProcess) {
  EXPECT_DEATH(
      {
        logToStderr();
        Pieces mgr;
        char* p = mgr.get(100);
        mgr.put(p, 100);
        mgr.put(p, 100);
      },
      "check\\(p, s_used\\)");
}

// 96 is already a multiple of 16, so p[96] lies just past the buffer. With a size of 100 the pool
// would round to 112, and p[100] would still belong to the caller.
TEST_F(PiecePoolDeath, OverrunIsCaughtOnReturn) {
  EXPECT_DEATH(
      {
        logToStderr();
        Pieces mgr;
        char* p = mgr.get(96);
        p[96] = 0; // one past the data
        mgr.put(p, 96);
      },
      "check\\(p, s_used\\)");
}

TEST(StripNodePool, IdlePagesAreTrimmedBusyOnesKept) {
  CMemMgr<StripInfoNode> mgr(0xFFFFFFFFu, 0x20000, true);
  const uint32_t perPage = mgr.elementCount();
  ASSERT_GT(perPage, 10u);
  std::vector<StripInfoNode*> nodes;
  // One node more than a page holds forces a second page, with nodes[perPage] as its only node in
  // use.
  for (uint32_t i = 0; i < perPage + 1; ++i) {
    StripInfoNode* n = mgr.get();
    ASSERT_NE(nullptr, n);
    n->ecInfo.resize(4); // an owned array, released with the page
    nodes.push_back(n);
  }
  EXPECT_EQ(2u, mgr.pageCount());
  // First page wholly back, the second still has one in use.
  for (uint32_t i = 0; i < perPage; ++i) mgr.put(nodes[i]);
  // Here reserve() releases the pages whose nodes are all back; the page with one node out
  // survives until the next call.
  mgr.reserve();
  EXPECT_EQ(1u, mgr.pageCount());
  mgr.put(nodes[perPage]);
  mgr.reserve();
  EXPECT_EQ(0u, mgr.pageCount());
  // Taking again makes a fresh page.
  StripInfoNode* again = mgr.get();
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(1u, mgr.pageCount());
  mgr.put(again);
}

TEST(StripNodePool, LeakIsLoggedPerPage) {
  LogCapture log;
  std::vector<StripInfoNode*> out;
  {
    // The inner scope destroys the manager while three nodes are still out, so its leak message is
    // logged before the check below.
    CMemMgr<StripInfoNode> mgr(0xFFFFFFFFu, 0x20000, false);
    for (int i = 0; i < 3; ++i) out.push_back(mgr.get());
  }
  EXPECT_TRUE(log.has("mem leak 3!")) << log.text();
}

TEST(StripNodePool, ByteLimitStopsNewPages) {
  // The byte limit equals the page size, so one page fits; after its last node, get returns null
  // instead of growing.
  CMemMgr<StripInfoNode> mgr(0x20000, 0x20000, false);
  std::vector<StripInfoNode*> nodes;
  for (uint32_t i = 0; i < mgr.elementCount(); ++i) nodes.push_back(mgr.get());
  EXPECT_EQ(nullptr, mgr.get());
  for (auto* n : nodes) mgr.put(n);
}

TEST(StripNodePool, ProcessPoolServesNodes) {
  StripInfoNode* n = StripNodeMgr::instance().get();
  ASSERT_NE(nullptr, n);
  n->dataPieceCount = 4;
  StripNodeMgr::instance().put(n);
}

TEST_F(PiecePoolDeath, StripNodeReturnedTwiceStopsTheProcess) {
  EXPECT_DEATH(
      {
        logToStderr();
        CMemMgr<StripInfoNode> mgr(0xFFFFFFFFu, 0x20000, true);
        StripInfoNode* n = mgr.get();
        mgr.put(n);
        mgr.put(n);
      },
      "check failed");
}

} // namespace
