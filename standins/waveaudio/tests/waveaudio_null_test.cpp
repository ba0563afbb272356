/*
 * Runs blocks through an in-memory device that the tests drive by hand: play moves output on, feed
 * supplies recorded bytes, and written shows what reached the device. Each opened device reports
 * to a Notices counter, which the tests compare with the block headers after each step. NullDevice
 * is reached through static calls, so its state is shared between tests and is reset before a
 * device is opened.
 */
#include "waveaudio/WaveAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace WaveAudio;

namespace {

struct Notices
{
    std::atomic<int> done{0};
    std::atomic<int> closed{0};
};

void onNotice(int notice, BlockHeader*, void* context)
{
    auto* n = static_cast<Notices*>(context);
    if (notice == NOTICE_DONE)
        ++n->done;
    else if (notice == NOTICE_CLOSE)
        ++n->closed;
}

struct Block
{
    // The header points into this object's own vector, so bytes must not be resized while a device
    // holds the block, and a copied Block would still point at the original's bytes.
    explicit Block(std::vector<uint8_t> b) : bytes(std::move(b)) { header.data = bytes.data(), header.bufferLength = uint32_t(bytes.size()); }
    std::vector<uint8_t> bytes;
    BlockHeader header = {};
};

class NullOutput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NullDevice::reset();
        ASSERT_EQ(outOpen(&dev, pcmFormat(1, 16, 8000), &onNotice, &notices), WA_OK);
    }
    void TearDown() override
    {
        // Still null when the open in SetUp failed, since TearDown runs even then.
        if (dev)
        {
            // Blocks still queued would make outClose answer WA_STILLPLAYING, so they are taken
            // back first.
            outReset(dev);
            EXPECT_EQ(outClose(dev), WA_OK);
        }
    }
    Device* dev = nullptr;
    Notices notices;
};

} // namespace

TEST_F(NullOutput, HeldBlocksPlayInOrderAndComeBackWhenFullyPlayed)
{
    NullDevice::setHeld(true);
    Block a({1, 0, 2, 0, 3, 0}), b({4, 0, 5, 0});
    ASSERT_EQ(outPrepare(dev, &a.header), WA_OK);
    ASSERT_EQ(outPrepare(dev, &b.header), WA_OK);
    // Prepared second but written first: the queue follows the writes, not the preparing.
    EXPECT_EQ(outWrite(dev, &b.header), WA_OK) << "order is the writer's";
    EXPECT_EQ(outWrite(dev, &a.header), WA_OK);
    EXPECT_EQ(outUnprepare(dev, &a.header), WA_STILLPLAYING);
    EXPECT_EQ(outClose(dev), WA_STILLPLAYING);

    // Counted in bytes: four finish b and the fifth begins a, so only one notice arrives and a,
    // with five bytes to go, isn't done.
    NullDevice::play(5);
    uint64_t pos = 0;
    EXPECT_EQ(outGetPosition(dev, &pos), WA_OK);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(notices.done.load(), 1);
    EXPECT_TRUE(blockDone(dev, &b.header));
    EXPECT_FALSE(blockDone(dev, &a.header));

    // A reset returns what is left and starts the position again.
    EXPECT_EQ(outReset(dev), WA_OK);
    EXPECT_EQ(notices.done.load(), 2);
    EXPECT_TRUE(blockDone(dev, &a.header));
    EXPECT_EQ(outGetPosition(dev, &pos), WA_OK);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(outUnprepare(dev, &a.header), WA_OK);

    const auto w = NullDevice::written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].format.channels, 1);
    // Both blocks appear whole, in write order, though only one byte of a was played before the
    // reset.
    EXPECT_EQ(w[0].bytes, (std::vector<uint8_t>{4, 0, 5, 0, 1, 0, 2, 0, 3, 0}));
}

TEST_F(NullOutput, RefusesUnpreparedBlocksAndBadFormats)
{
    Block a({1, 2});
    EXPECT_EQ(outWrite(dev, &a.header), WA_UNPREPARED);
    // In turn: an odd sample size, no channels, and too many channels.
    for (const PcmFormat& f : {pcmFormat(1, 12, 8000), pcmFormat(0, 16, 8000), pcmFormat(11, 16, 8000)})
    {
        Device* other = nullptr;
        EXPECT_EQ(outQuery(f), WA_BADFORMAT);
        EXPECT_EQ(outOpen(&other, f, nullptr, nullptr), WA_BADFORMAT);
        EXPECT_EQ(other, nullptr);
    }
    NullDevice::setFailOpen(true);
    EXPECT_NE(outQuery(pcmFormat(2, 16, 44100)), WA_OK);
}

TEST(NullInput, BuffersComeBackFullInOrder)
{
    NullDevice::reset();
    Notices notices;
    Device* dev = nullptr;
    ASSERT_EQ(inOpen(&dev, pcmFormat(1, 16, 8000), &onNotice, &notices), WA_OK);
    Block a(std::vector<uint8_t>(4)), b(std::vector<uint8_t>(4));
    for (Block* x : {&a, &b})
    {
        ASSERT_EQ(inPrepare(dev, &x->header), WA_OK);
        ASSERT_EQ(inAddBuffer(dev, &x->header), WA_OK);
    }
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    // Refused bytes aren't kept for later: after the start, a begins with byte 1 of the next feed.
    EXPECT_FALSE(NullDevice::feed(bytes, 6)) << "not started";
    ASSERT_EQ(inStart(dev), WA_OK);
    // Six bytes fill a's four and put two into b, which stays queued without a notice until the
    // reset.
    EXPECT_TRUE(NullDevice::feed(bytes, 6));
    EXPECT_EQ(notices.done.load(), 1);
    EXPECT_EQ(a.header.bytesRecorded, 4u);
    EXPECT_EQ(a.bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(NullDevice::queuedInputs(), 1);

    EXPECT_EQ(inReset(dev), WA_OK);
    EXPECT_EQ(notices.done.load(), 2);
    EXPECT_EQ(b.header.bytesRecorded, 2u) << "a reset hands back the part recorded";
    EXPECT_EQ(inClose(dev), WA_OK);
    EXPECT_EQ(notices.closed.load(), 1);
}
