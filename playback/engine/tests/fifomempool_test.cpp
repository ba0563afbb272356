// FIFO pools: pieces given back oldest first or newest first are reclaimed, also across the wrap;
// others are not; the pool grows by whole blocks of at least twice the largest request.
#include "FileSource/FIFOMemPool.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Vidrel;

TEST(SignalFIFOMemPool, PiecesComeBackOldestFirstAcrossTheWrap)
{
    CSignalFIFOMemPool ring;
    EXPECT_EQ(ring.Alloc(1), nullptr) << "no ring yet";
    ASSERT_EQ(ring.Init(1000), 1);
    uint8_t* a = ring.Alloc(400);
    uint8_t* b = ring.Alloc(400);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(b, a + 400);
    EXPECT_EQ(ring.Alloc(300), nullptr) << "neither behind the tail nor before the head";
    std::memset(b, 0xBB, 400);

    EXPECT_TRUE(ring.Free(a, 400));
    uint8_t* c = ring.Alloc(300);
    EXPECT_EQ(c, a) << "wrapped to the start";
    EXPECT_EQ(ring.Alloc(100), nullptr) << "a wrapped ring keeps one byte before the head";
    uint8_t* d = ring.Alloc(99);
    EXPECT_EQ(d, a + 300);
    EXPECT_EQ(b[399], 0xBB) << "the piece in use is untouched";

    EXPECT_TRUE(ring.Free(b, 400));
    EXPECT_TRUE(ring.Free(c, 300));
    EXPECT_TRUE(ring.Free(d, 99));
    EXPECT_EQ(ring.Alloc(600), a + 399) << "everything back: the space behind the tail is free again";
    ring.Release();
}

TEST(SignalFIFOMemPool, NewestFirstWorksAndAMiddlePieceIsNotReclaimed)
{
    CSignalFIFOMemPool ring;
    ASSERT_EQ(ring.Init(1000), 1);
    uint8_t* a = ring.Alloc(300);
    uint8_t* b = ring.Alloc(300);
    uint8_t* c = ring.Alloc(300);
    EXPECT_FALSE(ring.Free(b, 300)) << "neither the oldest nor the newest";
    EXPECT_TRUE(ring.Free(c, 300));
    EXPECT_TRUE(ring.Free(b, 300));
    EXPECT_TRUE(ring.Free(a, 300));
    EXPECT_EQ(ring.Alloc(700), a + 300) << "all reclaimed: the tail is back behind the first piece";
    ring.Release();

    // Newest first across the wrap: the piece before the wrap follows the one at the start.
    ASSERT_EQ(ring.Init(1000), 1);
    a = ring.Alloc(400);
    b = ring.Alloc(400);
    c = ring.Alloc(150);
    ASSERT_TRUE(ring.Free(a, 400));
    uint8_t* d = ring.Alloc(300);
    ASSERT_EQ(d, a);
    EXPECT_TRUE(ring.Free(d, 300));
    EXPECT_TRUE(ring.Free(c, 150));
    EXPECT_TRUE(ring.Free(b, 400));
    EXPECT_EQ(ring.Alloc(700), a);
    ring.Release();
}

TEST(FIFOMemPool, GrowsByBlocksOfTwiceTheLargestRequest)
{
    CFIFOMemPool pool(65536);
    uint8_t* big = pool.Alloc(100000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(pool.GetBlockSize(), 200000u);
    EXPECT_EQ(pool.GetBlockCount(), 1u);
    std::memset(big, 1, 100000);

    uint8_t* more = pool.Alloc(100000);
    EXPECT_EQ(more, big + 100000) << "the block holds two";
    uint8_t* third = pool.Alloc(1000);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(pool.GetBlockCount(), 2u);
    EXPECT_EQ(pool.GetBlockSize(), 200000u) << "the larger size is kept";

    pool.Free(big, 100000);
    pool.Free(more, 100000);
    EXPECT_EQ(pool.Alloc(150000), big) << "the first block is tried first";
    pool.Free(third, 1000);
    EXPECT_EQ(pool.Alloc(0x90000000u), nullptr) << "no block of twice that fits in 32 bits";
}
