// Parse buffer and the frame-search loop of the stream base.
#include "StreamParser/ParseBase.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Orvex::StreamParser;
using namespace sptest;

TEST(LogicData, StraddlingRangeBecomesContiguousAndPositionsStay)
{
    CLogicData d;
    ASSERT_EQ(d.Prepare(), 0);
    Bytes a = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(d.SetInput(a.data(), 6), 0);
    ASSERT_EQ(d.Consume(2), 0); // keeps 3 4 5 6
    Bytes b = {7, 8, 9, 10};
    ASSERT_EQ(d.SetInput(b.data(), 4), 0);
    EXPECT_EQ(d.GetSize(), 8);
    EXPECT_EQ(d.GetByte(0), 3);
    EXPECT_EQ(d.GetByte(7), 10);
    EXPECT_EQ(d.GetByte(8), 0);
    uint8_t* p = d.GetPointer(2, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "\x05\x06\x07\x08", 4), 0);
    EXPECT_EQ(d.GetByte(6), 9); // logical positions unchanged
    EXPECT_NE(d.GetPointer(0, 8), nullptr);
    EXPECT_EQ(d.GetPointer(0, 9), nullptr);
    EXPECT_EQ(d.GetPointer(-1, 2), nullptr);
    // Absolute offsets continue over the consumed bytes.
    d.SetFramePositions(5, 4);
    int64_t body = 0, frame = 0;
    d.GetFrameOffsets(&body, &frame);
    EXPECT_EQ(frame, 2 + 4);
    EXPECT_EQ(body, 2 + 5);
}

TEST(LogicData, ConsumeEdges)
{
    CLogicData d;
    d.Prepare();
    EXPECT_EQ(d.Consume(0), 13); // no block yet
    Bytes a(10, 7);
    d.SetInput(a.data(), 10);
    EXPECT_EQ(d.Consume(10), 6);
    EXPECT_EQ(d.Consume(-1), 6);
    EXPECT_EQ(d.Consume(0), 0);
    intptr_t at = 0;
    int len = 0;
    EXPECT_EQ(d.GetCarryOver(&at, &len), 0);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(d.SetInput(nullptr, 1), 13);
}

TEST(LogicData, PointersStayValidWhenTheRetainedBytesGrowSeveralTimesInARound)
{
    CLogicData d;
    d.Prepare();
    Bytes first(16000, 0xAA);
    d.SetInput(first.data(), 16000);
    d.Consume(0);
    Bytes second(200000, 0xBB);
    d.SetInput(second.data(), 200000);
    uint8_t* p1 = d.GetPointer(15990, 20);  // grows the kept bytes
    ASSERT_NE(p1, nullptr);
    uint8_t* p2 = d.GetPointer(100, 60000); // grows them again
    ASSERT_NE(p2, nullptr);
    uint8_t* p3 = d.GetPointer(1000, 150000);
    ASSERT_NE(p3, nullptr);
    // The first pointers still read their bytes (checked under the address sanitizer too).
    EXPECT_EQ(p1[0], 0xAA);
    EXPECT_EQ(p1[19], 0xBB);
    EXPECT_EQ(p2[0], 0xAA);
    EXPECT_EQ(p3[149999], 0xBB);
}

namespace {
// Frames of the form "FRM" 0x01, a length byte, payload; or "FRM" 0x02 ending at the next start.
class ToyFormat : public CStreamParseBase
{
public:
    int GetStreamType() override { return 99; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x46524D01 || w == 0x46524D02; }
    bool IsFrameEnd(uint32_t w) override { return IsFrameStart(w); }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override
    {
        if (b->GetByte(start + 3) == 2)
        {
            f->frameStatus = 2;
            f->frameDataLen = 4;
            return true;
        }
        if (start + 5 > b->GetSize())
            return false;
        int len = b->GetByte(start + 4);
        if (start + 5 + len > b->GetSize())
            return false;
        f->frameDataLen = 5 + len;
        f->frameData = b->GetPointer(start, f->frameDataLen);
        f->frameBody = f->frameData + 5;
        f->frameBodyLen = len;
        return true;
    }
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
};

struct Collect : IFrameCallBack
{
    std::vector<std::string> frames;
    int OnFrame(SP_FrameInfo* f) override
    {
        frames.emplace_back(reinterpret_cast<char*>(f->frameData), static_cast<size_t>(f->frameDataLen));
        return 0;
    }
};

std::vector<std::string> runToy(const std::string& stream, size_t block)
{
    CLogicData d;
    d.Prepare();
    ToyFormat toy;
    Collect c;
    for (size_t at = 0; at < stream.size(); at += block)
    {
        size_t n = std::min(block, stream.size() - at);
        d.SetInput(stream.data() + at, static_cast<int>(n));
        EXPECT_EQ(toy.ParseData(&d, &c), 0);
    }
    static const char kEnd[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    d.SetInput(kEnd, 4);
    toy.ParseData(&d, &c);
    return c.frames;
}
} // namespace

TEST(StreamParseBase, SameFramesForEveryBlockSize)
{
    std::string s = "xx";
    s += std::string("FRM\x01\x03" "abc", 8);
    s += "junk";
    s += std::string("FRM\x02" "open-ended", 14);
    s += std::string("FRM\x01\x05" "FRM\x01Z", 10); // a start word inside a payload is not a frame
    s += std::string("FRM\x02" "tail", 8);
    const std::vector<std::string> expected = {
        std::string("FRM\x01\x03" "abc", 8), std::string("FRM\x02" "open-ended", 14),
        std::string("FRM\x01\x05" "FRM\x01Z", 10)};
    for (size_t block = 1; block <= s.size(); ++block)
    {
        std::vector<std::string> got = runToy(s, block);
        // The last open-ended frame waits for a start code that never comes.
        EXPECT_EQ(got, expected) << "block " << block;
    }
}

TEST(StreamParseBase, InputsShorterThanFourBytesAreKept)
{
    CLogicData d;
    d.Prepare();
    ToyFormat toy;
    Collect c;
    const char* parts[] = {"FR", "M\x01", "\x02", "ok"};
    int lens[] = {2, 2, 1, 2};
    for (int k = 0; k < 4; ++k)
    {
        d.SetInput(parts[k], lens[k]);
        EXPECT_EQ(toy.ParseData(&d, &c), 0) << k;
    }
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], std::string("FRM\x01\x02ok", 7));
}

TEST(StreamParseBase, NoStartCodeKeepsOnlyTheLastFourBytes)
{
    CLogicData d;
    d.Prepare();
    ToyFormat toy;
    Collect c;
    std::string s(100, 'q');
    d.SetInput(s.data(), 100);
    EXPECT_EQ(toy.ParseData(&d, &c), 0);
    intptr_t at;
    int len;
    d.GetCarryOver(&at, &len);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(toy.ParseData(nullptr, &c), 6);
}
