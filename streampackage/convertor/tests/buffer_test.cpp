/*
 * Checks how the byte buffer's capacity follows its size when it appends, resizes, reserves and
 * clears, and that its contents survive growth. The last test swaps in an allocator that runs out
 * on demand, to show that a failed growth changes nothing.
 */
#include "StreamConvertor/Buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using Orvex::Memory::CBuffer;

TEST(Buffer, NewBufferIsEmptyAndZeroSizedBlockGivesNullData)
{
    CBuffer b;
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.getBuffer(), nullptr);
    b.resize(0); // allocates a block of capacity 0
    EXPECT_EQ(b.getBuffer(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
}

TEST(Buffer, AppendGrowsExactlyOrByStep)
{
    const uint8_t bytes[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    struct Case { int32_t step; uint32_t capacity; };
    // Going from 10 to 15 bytes gives a capacity of 15 without a step, and of 64 when the step
    // rounds it up.
    for (const Case c : {Case{0, 15}, Case{64, 64}}) {
        CBuffer b;
        ASSERT_EQ(b.putbuffer(bytes, 10), 10u);
        EXPECT_EQ(b.capacity(), 10u);
        if (c.step)
            b.setIncreasedSize(c.step);
        ASSERT_EQ(b.putbuffer(bytes + 10, 5), 5u);
        EXPECT_EQ(b.capacity(), c.capacity) << "step " << c.step;
        EXPECT_EQ(b.size(), 15u);
        EXPECT_EQ(std::memcmp(b.getBuffer(), bytes, 15), 0);
    }
}

TEST(Buffer, ResizeReserveAndClear)
{
    CBuffer b;
    b.setIncreasedSize(16); // new block of capacity 16
    EXPECT_EQ(b.capacity(), 16u);
    b.setIncreasedSize(64);
    b.resize(100);
    // 100 bytes rounded up to the step of 64 make 128; the shrinking calls that follow keep this
    // block.
    EXPECT_EQ(b.capacity(), 128u);
    EXPECT_EQ(b.size(), 100u);
    b.resize(0);
    EXPECT_EQ(b.capacity(), 128u);
    EXPECT_EQ(b.size(), 0u);
    b.reserve(50);
    EXPECT_EQ(b.capacity(), 128u);
    b.resize(3);
    std::memcpy(b.getBuffer(), "abc", 3);
    b.reserve(200); // exact, no step rounding, keeps the bytes
    EXPECT_EQ(b.capacity(), 200u);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(std::memcmp(b.getBuffer(), "abc", 3), 0);
    b.clear();
    EXPECT_EQ(b.capacity(), 0u);
    const char more[5] = {};
    b.putbuffer(more, 5);
    b.putbuffer(more, 5);
    EXPECT_EQ(b.capacity(), 10u); // fresh block has no step
}

namespace {
// Number of allocations that may still succeed; each success uses one up.
int g_allowed = 0;
void* limitedAlloc(std::size_t n)
{
    if (g_allowed <= 0)
        return nullptr;
    --g_allowed;
    return std::malloc(n);
}
} // namespace

TEST(Buffer, FailedAllocationLeavesBufferAsItWas)
{
    CBuffer b;
    CBuffer::setAllocator(&limitedAlloc);
    g_allowed = 0;
    EXPECT_EQ(b.putbuffer("x", 1), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    b.setIncreasedSize(8);
    EXPECT_EQ(b.capacity(), 0u);
    // The first append spends the single allocation, so the later append, resize and reserve all
    // fail to grow the block.
    g_allowed = 1;
    EXPECT_EQ(b.putbuffer("abcd", 4), 4u);
    EXPECT_EQ(b.putbuffer("efgh", 4), 0u); // growth fails
    b.resize(100);
    b.reserve(100);
    // The allocator is shared by all buffers, so it must be reset before other tests allocate.
    CBuffer::setAllocator(nullptr);
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(b.capacity(), 4u);
    EXPECT_EQ(std::memcmp(b.getBuffer(), "abcd", 4), 0);
}
