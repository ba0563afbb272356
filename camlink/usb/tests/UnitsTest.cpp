// The block pool, the frame parser and the reply parsers on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "BlockPool.h"
#include "Frames.h"
#include "Replies.h"
#include "WideText.h"

using namespace caddow;

namespace {

// Works on a pool small enough to follow by hand in units of 8 bytes, where a block takes one unit
// for its head besides its data.
TEST(BlockPool, FirstFitSplitsFromTheEndAndMergesBothWays) {
    CLmalloc pool;
    ASSERT_EQ(0, pool.initialise(8 * 64));  // 64 units, one is the anchor
    EXPECT_EQ(63u, pool.freeUnits());
    auto* a = static_cast<uint8_t*>(pool.allocate(16));  // 2 + 1 units
    auto* b = static_cast<uint8_t*>(pool.allocate(8));   // 1 + 1
    auto* c = static_cast<uint8_t*>(pool.allocate(1));   // 1 + 1
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(63u - 7u, pool.freeUnits());
    // handed out from the end of the free block, so later blocks lie lower
    EXPECT_EQ(a - 16, b);
    // A one-unit block takes 16 bytes, head and data. The data of b ends at a - 8, where the head
    // of a begins, and c lies another 16 bytes lower.
    EXPECT_EQ(b - 16, c);
    std::memset(a, 0xEE, 16);  // the whole asked size is usable

    pool.free(b);
    pool.free(b);  // twice: rejected
    EXPECT_EQ(1u, pool.rejectedFrees());
    pool.free(a + 1);  // not a block
    EXPECT_EQ(2u, pool.rejectedFrees());
    pool.free(c);  // merges with the big block before it and with b after it
    pool.free(a);
    EXPECT_EQ(63u, pool.freeUnits());
    // all merged back into one: the largest request fits again
    void* big = pool.allocate(8 * 61);
    ASSERT_NE(nullptr, big);
    // The big block took 61 units and its head, 62 of the 63. The smallest request needs two
    // units, so the one left over cannot serve it.
    EXPECT_EQ(nullptr, pool.allocate(1));
    EXPECT_EQ(1u, pool.failedAllocations());
    // Takes back the big block without a free and sets the failure counter to zero again.
    pool.reset();
    EXPECT_NE(nullptr, pool.allocate(8 * 61));
    EXPECT_EQ(0u, pool.failedAllocations());
}

TEST(BlockPool, DownloadSizedBlocksUntilExhausted) {
    CLmalloc pool;
    ASSERT_EQ(0, pool.initialise());
    EXPECT_EQ(10u * 1024 * 1024, pool.sizeBytes());
    std::vector<void*> blocks;
    while (void* p = pool.allocate(16384)) blocks.push_back(p);
    // 10 MiB are 1310720 units, less one for the anchor. A block of 16384 bytes takes 2048 units
    // and a head, and 1310719 / 2049 gives 639 blocks.
    EXPECT_EQ((10u * 1024 * 1024 / 8 - 1) / (16384 / 8 + 1), blocks.size());
    // Freeing the even blocks first leaves free space parted by used blocks, so each odd block
    // freed afterwards has to merge with a neighbour on both sides.
    for (size_t i = 0; i < blocks.size(); i += 2) pool.free(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) pool.free(blocks[i]);
    EXPECT_EQ(10u * 1024 * 1024 / 8 - 1, pool.freeUnits());
    // This request and its head need all 1310719 units, so it succeeds only if the pool is one
    // single block again.
    EXPECT_NE(nullptr, pool.allocate(10u * 1024 * 1024 - 16));
}

// Builds one frame with the fixed frame number 3. The 40 extra bytes are the 32 of the head and
// the 8 of the tail.
std::vector<uint8_t> frame(int64_t total, int64_t offset, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f(data.size() + 40);
    encodeFrame(f.data(), total, offset, 3, data.data(), data.size());
    return f;
}

TEST(FrameParser, ReassemblesFramesFedInSmallPieces) {
    // 16344 data bytes make a frame of exactly 16384, and the second frame is a short one of 140.
    std::vector<uint8_t> d1(16344, 0x11), d2(100, 0x22);
    auto s = frame(16444, 0, d1);
    auto f2 = frame(16444, 16344, d2);
    s.insert(s.end(), f2.begin(), f2.end());
    FrameParser p;
    std::vector<int64_t> offsets;
    // 8-byte pieces keep each "USBD" whole inside one piece; heads and bodies span many
    for (size_t i = 0; i < s.size(); i += 8) {
        size_t n = std::min<size_t>(8, s.size() - i);
        size_t used = 0;
        auto r = p.feed(&s[i], n, used);
        // The first frame's length is a multiple of 8, so no piece holds the end of one frame and
        // the start of the next, and each piece is used up whole.
        ASSERT_EQ(n, used);
        ASSERT_NE(FrameParser::Result::BadHead, r);
        if (r == FrameParser::Result::Frame) {
            offsets.push_back(p.head().offset);
            EXPECT_EQ(p.head().frameLength, p.tailLength());
            EXPECT_EQ(3, p.head().frameNumber);
            EXPECT_EQ(offsets.size() == 1 ? 0x11 : 0x22, p.data()[p.dataLength() - 1]);
        }
    }
    EXPECT_EQ((std::vector<int64_t>{0, 16344}), offsets);
}

// Two frames of 50 bytes lie in one buffer. The parser returns at the end of the first, and the
// caller has to feed it the rest.
TEST(FrameParser, StopsAtEachFrameWithinOneBlock) {
    std::vector<uint8_t> d(10, 7);
    auto s = frame(20, 0, d);
    auto f2 = frame(20, 10, d);
    s.insert(s.end(), f2.begin(), f2.end());
    FrameParser p;
    size_t used = 0;
    ASSERT_EQ(FrameParser::Result::Frame, p.feed(s.data(), s.size(), used));
    EXPECT_EQ(50u, used);
    ASSERT_EQ(FrameParser::Result::Frame, p.feed(s.data() + used, s.size() - used, used));
    EXPECT_EQ(10, p.head().offset);
}

// Checks how one listing entry is split into name, size, type and times, and which limits apply to
// them.
TEST(Replies, ListingEntryGrammar) {
    DSJ_FileInfo info{};
    ASSERT_TRUE(parseFileEntry(u"ret=ok,{\\DCIM\\A.MP4 1024 video 2016/03/01 08:30:00 2016/03/01 08:31:05}", info));
    EXPECT_EQ(0, info.type);
    EXPECT_EQ(1024, info.size);
    EXPECT_EQ(u"\\DCIM\\A.MP4", std::u16string(info.name));
    EXPECT_EQ(5, info.end.second);

    // a name of 200 characters is not stored, the rest is
    DSJ_FileInfo longName{};
    std::u16string reply =
        u"ret=ok,{" + std::u16string(200, u'n') + u" 99 gps 2016/03/01 08:30:00 2016/03/01 08:31:05}";
    ASSERT_TRUE(parseFileEntry(reply, longName));
    EXPECT_EQ(0, longName.name[0]);
    EXPECT_EQ(99, longName.size);
    EXPECT_EQ(3, longName.type);
    // 127 characters still fit
    DSJ_FileInfo edge{};
    reply = u"ret=ok,{" + std::u16string(127, u'n') + u" 99 gps 2016/03/01 08:30:00 2016/03/01 08:31:05}";
    ASSERT_TRUE(parseFileEntry(reply, edge));
    // With its terminator a name of 127 characters takes 128 units.
    EXPECT_EQ(127u, std::u16string(edge.name).size());

    struct {
        const char16_t* reply;
        int type;
    } kinds[] = {{u"audio", 1}, {u"image", 2}, {u"video", 0}, {u"gps", 3}, {u"oplog", 4}, {u"Video", 5}, {u"", 5}};
    // The words are compared with case, so "Video" gets 5 like an empty word. The entry also shows
    // that a negative size and times without leading zeros are accepted.
    for (auto& k : kinds) {
        DSJ_FileInfo i{};
        ASSERT_TRUE(parseFileEntry(u"ret=ok,{a -5 " + std::u16string(k.reply) + u" 1/2/3 4:5:6 7/8/9 10:11:12}", i));
        EXPECT_EQ(k.type, i.type);
        EXPECT_EQ(-5, i.size);
        EXPECT_EQ(12, i.end.second);
    }
}

// Covers the helpers that read numbers at fixed positions and convert between text encodings.
TEST(WideText, NumbersByPosition) {
    // "ret=ok,session=" is 15 characters long, and of the number behind it just 5 are taken:
    // 1234567 gives 12345.
    EXPECT_EQ(12345, numberAt(u"ret=ok,session=1234567", 15, 5));
    EXPECT_EQ(0, numberAt(u"ret=ok", 15, 5));
    // Reading stops at the first character that is not a digit, so "-12x" gives -12.
    EXPECT_EQ(-12, numberAt(u"ret=error,errcode=-12x", 18, 5));
    EXPECT_EQ(7, numberAt(u"ret=ok,session=  7", 15, 5));
    EXPECT_EQ(0, numberAt(u"ret=ok,session=abc", 15, 5));
    // A number too large for 64 bits ends at the maximum and does not wrap around.
    EXPECT_EQ(INT64_MAX, toInteger(u"99999999999999999999999"));
    std::vector<uint8_t> odd = {'o', 0, 'k', 0, 'x', 0};  // last unit always taken as NUL
    EXPECT_EQ(u"ok", decodeReply(odd.data(), odd.size()));
    std::string utf8;
    // U+1F600 is a surrogate pair in UTF-16 and must come out as one sequence of four bytes.
    EXPECT_TRUE(toUtf8(u"/tmp/\u00e9\U0001F600", utf8));
    EXPECT_EQ("/tmp/\xC3\xA9\xF0\x9F\x98\x80", utf8);
    // Half of a surrogate pair has no UTF-8 form, so the conversion reports failure.
    EXPECT_FALSE(toUtf8(std::u16string(1, char16_t(0xD800)), utf8));
}

}  // namespace
