// Format detection of pushed bytes.
#include "StreamParser/StreamAnalyzer.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Orvex::StreamParser;
using namespace sptest;

namespace {

// Returns the type number the analyzer settles on, or 0 when the data ends undecided. The data
// goes in as pieces of block bytes, with block 0 meaning one single push, and pushing stops once
// the format is known. So blocksNeeded receives the number of pushes up to and including the
// deciding one.
int detect(const Bytes& data, int* blocksNeeded = nullptr, size_t block = 0)
{
    CStreamAnalyzer a(1048576);
    EXPECT_EQ(a.Init(), 0);
    if (block == 0)
        block = data.size();
    int blocks = 0;
    // Empty data leaves block at 0, but the loop is then never entered, so the zero step cannot
    // spin.
    for (size_t at = 0; at < data.size() && !a.IsFormatKnown(); at += block)
    {
        ++blocks;
        a.InputData(data.data() + at, static_cast<int>(std::min(block, data.size() - at)));
    }
    if (blocksNeeded)
        *blocksNeeded = blocks;
    return a.IsFormatKnown() ? a.GetDetectedType() : 0;
}

Bytes filler(size_t n, uint8_t v = 0x5A) { return Bytes(n, v); }

// Takes the buffer by value, so calls can be nested to plant several patterns while the caller's
// bytes stay as they were. A pattern reaching past the end grows the buffer, and the gap gets the
// filler byte.
Bytes withAt(Bytes b, size_t pos, const Bytes& what)
{
    if (b.size() < pos + what.size())
        b.resize(pos + what.size(), 0x5A);
    std::copy(what.begin(), what.end(), b.begin() + static_cast<long>(pos));
    return b;
}

// The length comes from strlen, so patterns holding a zero byte have to be written as byte lists
// instead.
Bytes ascii(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes qzavStream(size_t minSize)
{
    Bytes out;
    uint32_t seq = 0;
    while (out.size() < minSize)
    {
        // Frames 0, 10, 20 and so on get 0xFD, the others 0xFC. Only whole frames are appended, so
        // the result can be longer than minSize.
        Bytes f = qzavFrame(seq % 10 ? 0xFC : 0xFD, 0, seq, {}, Bytes(300, uint8_t(seq)));
        out.insert(out.end(), f.begin(), f.end());
        ++seq;
    }
    return out;
}

} // namespace

TEST(FormatDetection, MagicWordsAndProbes)
{
    // Thirteen sync bytes at a packet distance of 188, from 100 to 2356. The start at 100 shows
    // that the first packet need not begin the data.
    Bytes ts = filler(4096);
    for (int k = 0; k <= 12; ++k)
        ts[100 + 188 * k] = 0x47;
    Bytes tsShort = filler(4096);
    for (int k = 0; k <= 9; ++k)
        tsShort[100 + 188 * k] = 0x47; // only nine further sync bytes
    Bytes oldFormat = withAt(filler(4096), 0, {0, 0, 1, 0xF0});
    // In a RIFF file the form name stands 8 bytes behind the magic, after the 4-byte size; 10 + 8
    // gives 18. The size itself stays filler here.
    Bytes avi = withAt(withAt(filler(4096), 10, ascii("RIFF")), 18, ascii("AVI "));
    Bytes wav = withAt(withAt(filler(4096), 10, ascii("RIFF")), 18, ascii("WAVE"));
    Bytes flv = withAt(filler(4096), 0, ascii("FLV\x01"));
    Bytes mkv = withAt(filler(4096), 0, {0x1A, 0x45, 0xDF, 0xA3});
    // The same four bytes that decide at offset 0 must not decide at offset 9.
    Bytes mkvLater = withAt(filler(4096), 9, {0x1A, 0x45, 0xDF, 0xA3});
    Bytes kaer = withAt(filler(4096), 0, ascii("KAER"));
    Bytes dali = withAt(filler(4096), 50, ascii("DALI264"));
    Bytes qzii = withAt(filler(4096), 0, ascii("QZII"));
    // A length of 10, little-endian, lies 21 bytes behind the first magic (40 + 21 = 61). The
    // second magic follows 25 bytes plus that length behind the first, at 75, so changing the
    // length means moving it too.
    Bytes ssav = withAt(withAt(withAt(filler(4096), 40, ascii("SSAV")), 61, {10, 0, 0, 0}), 40 + 25 + 10, ascii("SSAV"));
    Bytes asf = withAt(filler(4096), 64, {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
    Bytes badQzav = withAt(filler(4096), 32, ascii("QZAV")); // no valid header behind the magic
    Bytes imkh = withAt(withAt(filler(4096), 0, ascii("IMKH")), 8, {1, 0});
    // A null data pointer stands for the QZAV stream built below the table, and type 0 means that
    // the stream must stay undecided.
    struct Case
    {
        const char* name;
        const Bytes* data;
        int type;
    } cases[] = {
        {"qzav", nullptr, 8},      {"ts", &ts, 12},        {"ts short", &tsShort, 0},
        {"old", &oldFormat, 194},  {"avi", &avi, 14},      {"wav", &wav, 17},
        {"flv", &flv, 18},         {"mkv", &mkv, 19},      {"mkv later", &mkvLater, 0},
        {"kaer", &kaer, 148},      {"dali", &dali, 133},   {"qzii", &qzii, 8},
        {"ssav", &ssav, 149},      {"asf", &asf, 9},       {"bad qzav", &badQzav, 0},
        {"imkh", &imkh, 144},
    };
    Bytes qz = qzavStream(5000);
    for (const Case& c : cases)
        EXPECT_EQ(detect(c.data ? *c.data : qz), c.type) << c.name;
}

TEST(FormatDetection, QzavNeeds4096Bytes)
{
    Bytes qz = qzavStream(8192);
    int h = SP_CreateStreamParser(1048576);
    // One byte short of the threshold gives 15, the result for input whose format is still open,
    // and no frame may come out yet.
    EXPECT_EQ(SP_InputData(h, qz.data(), 4095), 15);
    EXPECT_EQ(drain(h).size(), 0u);
    // This single byte completes the 4096, and frames must then come from everything pushed so
    // far.
    EXPECT_EQ(SP_InputData(h, qz.data() + 4095, 1), 0);
    std::vector<SP_FrameInfo> frames = drain(h);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].frameSeq, 0); // nothing of the kept bytes was lost
    EXPECT_EQ(frames[0].streamType, 8);
    // ClearBuffer keeps the chosen format: the next block parses at once.
    EXPECT_EQ(SP_ClearBuffer(h), 0);
    // A lone frame with a 20-byte body is far below 4096 bytes, so it would give 15 if detection
    // had started over.
    Bytes one = qzavFrame(0xF0, 0, 900, {}, Bytes(20, 1));
    EXPECT_EQ(SP_InputData(h, one.data(), static_cast<int>(one.size())), 0);
    frames = drain(h);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frameSeq, 900);
    SP_Destroy(h);
}

TEST(FormatDetection, RepeatedWordsCountOverBlocks)
{
    Bytes ftyp = withAt(filler(4096), 100, ascii("ftyp"));
    Bytes moov = withAt(filler(4096), 100, ascii("moov"));
    CStreamAnalyzer a(1048576);
    a.Init();
    EXPECT_EQ(a.InputData(ftyp.data(), 4096), 15);
    // A block without any MP4 word lies between the two hits and must not reset their count.
    EXPECT_EQ(a.InputData(filler(4096).data(), 4096), 15);
    // The second MP4 word decides; MP4 has no stream class, so frames never come.
    EXPECT_EQ(a.InputData(moov.data(), 4096), 0);
    EXPECT_EQ(a.GetDetectedType(), 15);
    EXPECT_EQ(a.InputData(moov.data(), 4096), 0);
    SP_FrameInfo f;
    EXPECT_EQ(a.GetNextFrame(&f), 14);
}

TEST(FormatDetection, ElementaryStreamsByStartCodes)
{
    // MPEG-4: three VOP start codes, each in its own 4096-byte buffer.
    Bytes vop = withAt(filler(4096), 200, {0, 0, 1, 0xB6, 0x10});
    int blocks = 0;
    Bytes three;
    // Pushed in steps of 4096, each push holds exactly one of the three start codes, so the block
    // count shows which one decided.
    for (int k = 0; k < 3; ++k)
        three.insert(three.end(), vop.begin(), vop.end());
    EXPECT_EQ(detect(three, &blocks, 4096), 21);
    EXPECT_EQ(blocks, 3);
    // H.264: SPS then PPS, then slices.
    Bytes avc = filler(4096);
    // The low five bits are the NAL type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is 5 (IDR slice)
    // and 0x41 is 1 (other slice).
    const uint8_t ids[] = {0x67, 0x68, 0x65, 0x41, 0x41, 0x41, 0x41, 0x41};
    for (int k = 0; k < 8; ++k)
        avc = withAt(avc, 100 + 50 * k, {0, 0, 1, ids[k], 0x88});
    EXPECT_EQ(detect(avc), 22);
    // H.265: VPS, SPS, PPS in a row.
    Bytes hevc = filler(4096);
    // H.265 keeps the type in the six bits above the lowest: 0x40 gives 32 (VPS), 0x42 gives 33,
    // 0x44 gives 34 and 0x26 gives 19, an IDR slice.
    const uint8_t hids[] = {0x40, 0x42, 0x44, 0x26};
    for (int k = 0; k < 4; ++k)
        hevc = withAt(hevc, 100 + 50 * k, {0, 0, 1, hids[k], 0x01});
    EXPECT_EQ(detect(hevc), 23);
}

TEST(FormatDetection, UndecidedStreamKeepsAtMostOneMebibyte)
{
    CStreamAnalyzer a(1048576);
    a.Init();
    // Five blocks make 1500000 bytes, more than the bound below, so the analyzer has to drop some
    // of them to pass.
    Bytes junk(300000, 0x33);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(a.InputData(junk.data(), static_cast<int>(junk.size())), 15);
    intptr_t at;
    int len;
    a.GetCarryOver(&at, &len);
    // The bound leaves room for one whole block on top of the mebibyte.
    EXPECT_LE(len, 1048576 + 300000);
    EXPECT_GE(len, 4);
}
