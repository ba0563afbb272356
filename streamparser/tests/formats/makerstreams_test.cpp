// Other makers' private streams, built by the python fixture generator around an x264 stream.
#include "FormatHelpers.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ftest;

namespace {

size_t readLE(const Bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (size_t(b[at + 3]) << 24);
}

Bytes makeStream(const std::string& format)
{
    const std::string out = ctest::tempDir() + "/" + format + ".bin";
    EXPECT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " " + format + " '" + h264Fixture() + "' '" +
                            out + "'"));
    return ctest::readFile(out);
}

struct Case
{
    const char* format;
    int type;
    size_t audioFrames;
    int encodeType;
};

class MakerStreams : public ::testing::TestWithParam<Case>
{
};

TEST_P(MakerStreams, VideoFramesCarryTheAccessUnitsInOrder)
{
    const Case c = GetParam();
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    ASSERT_EQ(10u, aus.size());
    const Bytes stream = makeStream(c.format);
    ASSERT_FALSE(stream.empty());
    // Uneven blocks, so that headers and frames straddle inputs.
    for (size_t block : {size_t(997), size_t(1) << 20})
    {
        SCOPED_TRACE(block);
        const std::vector<Got> all = feedAll(stream, block, c.type);
        std::vector<Got> video = ofType(all, 1);
        if (c.type == 144)
            video.erase(video.begin() + 4); // the second video block of the mixed group
        ASSERT_EQ(aus.size(), video.size());
        for (size_t n = 0; n < video.size(); ++n)
        {
            SCOPED_TRACE(n);
            EXPECT_EQ(c.type, video[n].info.streamType);
            EXPECT_EQ(aus[n], video[n].body);
            EXPECT_EQ(0, video[n].info.frameStatus);
            EXPECT_EQ(n % 5 == 0 ? 0 : 1, video[n].info.frameSubType);
            EXPECT_EQ(c.encodeType, video[n].info.encodeType);
            EXPECT_EQ(176, video[n].info.width);
            EXPECT_EQ(144, video[n].info.height);
        }
        EXPECT_EQ(c.audioFrames, ofType(all, 2).size());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MakerStreams,
                         ::testing::Values(Case{"dali", 133, 0, 2}, Case{"dvr", 139, 0, 2}, Case{"hengyi", 129, 10, 2},
                                           Case{"huanghe", 130, 0, 2}, Case{"langchi", 131, 10, 2},
                                           Case{"lvff", 134, 0, 2}, Case{"mdvrx", 137, 0, 2},
                                           Case{"pu8000", 138, 10, 2}, Case{"sanli", 143, 0, 2},
                                           Case{"tdwy", 132, 10, 2}, Case{"zwsj", 142, 0, 2},
                                           Case{"hik", 144, 9, 129}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.format); });

// The "DALI" marker sets the mode: none keeps H.264 with 24-byte headers, "DALIMP4" switches to
// MPEG-4 with 16-byte headers whose pictures are typed by the MPEG-4 parser.
TEST(MakerStreamFields, DaliMarkerChoosesTheMode)
{
    const std::string m4v = ctest::tempDir() + "/dali.m4v";
    ASSERT_EQ(0, ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 20 -c:v mpeg4 "
                            "-bf 0 -g 5 -f m4v '" + m4v + "'"));
    const std::string h264 = h264Fixture();
    struct Mode
    {
        const char* format;
        std::string es;
        size_t frames;
        int encodeType;
    };
    for (const Mode& m : {Mode{"dali-bare", h264, 10, 2}, Mode{"dali-mp4", m4v, 20, 1}})
    {
        SCOPED_TRACE(m.format);
        const std::string out = ctest::tempDir() + "/" + m.format + ".bin";
        ASSERT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " " + m.format + " '" + m.es + "' '" +
                                out + "'"));
        const std::vector<Got> v = feedAll(ctest::readFile(out), 1000, 133);
        ASSERT_EQ(m.frames, v.size());
        Bytes joined;
        for (size_t n = 0; n < v.size(); ++n)
        {
            SCOPED_TRACE(n);
            EXPECT_EQ(1, v[n].info.frameType);
            EXPECT_EQ(0, v[n].info.frameStatus);
            EXPECT_EQ(m.encodeType, v[n].info.encodeType);
            EXPECT_EQ(n % 5 == 0 ? 0 : 1, v[n].info.frameSubType);
            EXPECT_EQ(176, v[n].info.width);
            EXPECT_EQ(144, v[n].info.height);
            EXPECT_EQ(int(n) + 1, v[n].info.frameSeq);
            joined.insert(joined.end(), v[n].body.begin(), v[n].body.end());
        }
        // Every picture's bytes, in order, and nothing of the headers.
        EXPECT_EQ(ctest::readFile(m.es), joined);
    }
}

void putLE(Bytes* b, size_t at, uint32_t v, int n)
{
    for (int k = 0; k < n; ++k)
        (*b)[at + k] = uint8_t(v >> (8 * k));
}

// The picture size of a block group: a size code resolved by the file header's standard (PAL or
// NTSC), the file header's own code for one recorder model, or the width and height in the group.
TEST(MakerStreamFields, HikGroupPictureSizes)
{
    struct Case
    {
        const char* name;
        uint16_t standard;  // file header bytes 18-19
        uint32_t model;     // file header bytes 8-11
        uint32_t modelCode; // file header bytes 28-31
        uint32_t code;      // group bytes 20-23
        int width, height;  // 0: the group is not taken
    } cases[] = {
        {"cif pal", 0x1001, 0, 0, 0x1001, 352, 288},
        {"cif ntsc", 0x1002, 0, 0, 0x1001, 352, 240},
        {"qcif ntsc", 0x1002, 0, 0, 0x1002, 176, 128},
        {"4cif pal", 0x1001, 0, 0, 0x1003, 704, 576},
        {"2cif ntsc", 0x1002, 0, 0, 0x1004, 704, 240},
        {"qqcif pal", 0x1001, 0, 0, 0x1005, 96, 80},
        {"qvga ntsc", 0x1002, 0, 0, 0x1006, 320, 240},
        {"qvga pal", 0x1001, 0, 0, 0x1006, 0, 0},
        {"qqvga ntsc", 0x1002, 0, 0, 0x1007, 160, 128},
        {"dcif pal", 0x1001, 0, 0, 0x1008, 528, 384},
        {"dcif ntsc", 0x1002, 0, 0, 0x1008, 528, 320},
        {"code without standard", 0x1003, 0, 0, 0x1001, 0, 0},
        {"width and height in the group", 0x1003, 0, 0, 640 | (360u << 16), 640, 360},
        {"model's code in the file header", 0x1001, 0x20020302, 0x1003, 0x1001, 704, 576},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes s(40, 0);
        std::memcpy(s.data(), "HKH4", 4);
        putLE(&s, 8, c.model, 4);
        putLE(&s, 18, c.standard, 2);
        putLE(&s, 28, c.modelCode, 4);
        auto group = [&](uint32_t kind, uint32_t blocks) {
            Bytes g(48, 0);
            putLE(&g, 0, 1, 4);
            putLE(&g, 12, kind, 4);
            putLE(&g, 16, 0x1000 + blocks, 4);
            putLE(&g, 20, c.code, 4);
            putLE(&g, 24, 0x1003, 4);
            putLE(&g, 28, 0x1000 + 25, 4);
            s.insert(s.end(), g.begin(), g.end());
        };
        group(0x1000, 1);
        const Bytes data = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
        Bytes block(20, 0);
        putLE(&block, 0, 0x1003, 2);
        putLE(&block, 16, uint32_t(data.size()), 4);
        s.insert(s.end(), block.begin(), block.end());
        s.insert(s.end(), data.begin(), data.end());
        group(0x1001, 0); // the bytes behind the last block that a group needs
        const std::vector<Got> v = ofType(feedAll(s, s.size(), 144), 1);
        if (c.width == 0)
        {
            EXPECT_TRUE(v.empty());
            continue;
        }
        ASSERT_EQ(1u, v.size());
        EXPECT_EQ(c.width, v[0].info.width);
        EXPECT_EQ(c.height, v[0].info.height);
        EXPECT_EQ(25, v[0].info.frameRate);
        EXPECT_EQ(Bytes(data.begin() + 0, data.end()), v[0].body);
    }
}

TEST(MakerStreamFields, HeaderFieldsReachTheRecords)
{
    // Dali: seconds since 1970 in the header give the time stamp and the calendar (TZ=UTC).
    std::vector<Got> v = ofType(feedAll(makeStream("dali"), 4096, 133), 1);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(1700000000, v[0].info.timeStamp);
    EXPECT_EQ(2023, v[0].info.year);
    EXPECT_EQ(11, v[0].info.month);
    EXPECT_EQ(14, v[0].info.day);
    EXPECT_EQ(22, v[0].info.hour);

    // HengYi: the stream header's rates.
    std::vector<Got> all = feedAll(makeStream("hengyi"), 4096, 129);
    ASSERT_FALSE(ofType(all, 1).empty());
    EXPECT_EQ(30, ofType(all, 1)[0].info.frameRate);
    ASSERT_FALSE(ofType(all, 2).empty());
    EXPECT_EQ(8000, ofType(all, 2)[0].info.samplesPerSec);
    EXPECT_EQ(160, ofType(all, 2)[0].info.frameBodyLen);

    // LangChi: a marked frame is 32 bytes longer than its body + 28.
    v = ofType(feedAll(makeStream("langchi"), 4096, 131), 1);
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(v[0].info.frameBodyLen + 60, v[0].info.frameDataLen);
    EXPECT_EQ(v[1].info.frameBodyLen + 28, v[1].info.frameDataLen);

    // Tdwy: the sequence number is the header's, so the gap shows.
    v = ofType(feedAll(makeStream("tdwy"), 4096, 132), 1);
    ASSERT_EQ(10u, v.size());
    EXPECT_EQ(3, v[3].info.frameSeq);
    EXPECT_EQ(14, v[4].info.frameSeq);

    // Hik: group date and audio description from the file header; a block without start code is
    // its own body.
    all = feedAll(makeStream("hik"), 4096, 144);
    v = ofType(all, 1);
    ASSERT_EQ(11u, v.size());
    EXPECT_EQ(2026, v[0].info.year);
    EXPECT_EQ(7, v[0].info.second);
    EXPECT_EQ(25, v[0].info.frameRate);
    EXPECT_EQ(24, v[4].info.frameBodyLen);
    EXPECT_EQ(v[4].info.frameDataLen, v[4].info.frameBodyLen);
    ASSERT_FALSE(ofType(all, 2).empty());
    EXPECT_EQ(14, ofType(all, 2)[0].info.encodeType);
    EXPECT_EQ(8000, ofType(all, 2)[0].info.samplesPerSec);
}

TEST(MakerStreamFields, BadHeadersAreMarkedAndTheSearchGoesOn)
{
    // A Sanli frame whose check byte is wrong, between two good ones.
    Bytes s = makeStream("sanli");
    Bytes bad = {0x00, 0x0D, 0x53, 0x54, 4, 0, 0, 0};
    bad.resize(32, 0);
    bad.insert(bad.end(), {1, 2, 3, 4});
    const size_t second = 32 + readLE(s, 4);
    s.insert(s.begin() + static_cast<long>(second), bad.begin(), bad.end());
    const std::vector<Got> all = feedAll(s, 4096, 143);
    ASSERT_EQ(11u, all.size());
    EXPECT_EQ(0, all[0].info.frameStatus);
    EXPECT_EQ(2, all[1].info.frameStatus);
    EXPECT_EQ(36, all[1].info.frameDataLen);
    EXPECT_EQ(0, all[2].info.frameStatus);

    // A block of the other maker's groups that claims gigabytes (its group names a 64k x 64k
    // picture) does not hold back the groups behind it.
    Bytes hik = makeStream("hik");
    const std::vector<Got> hikVideo = ofType(feedAll(hik, 4096, 144), 1);
    ASSERT_EQ(11u, hikVideo.size());
    Bytes huge(48, 0);
    huge[0] = 1;
    huge[13] = 0x10;                      // 0x1000: a group of picture blocks
    huge[16] = 1, huge[17] = 0x10;        // one block
    huge[20] = huge[21] = huge[22] = huge[23] = 0xFF;
    huge[24] = 1, huge[25] = 0x10;
    huge[28] = 25, huge[29] = 0x10;
    Bytes block(20, 0);
    block[0] = 3, block[1] = 0x10;        // a key picture
    block[16] = 0xF0, block[17] = 0xFF, block[18] = 0xFF, block[19] = 0x7F;
    huge.insert(huge.end(), block.begin(), block.end());
    hik.insert(hik.begin() + 40, huge.begin(), huge.end());
    const std::vector<Got> after = ofType(feedAll(hik, 4096, 144), 1);
    ASSERT_GE(after.size(), 8u);
    for (size_t n = 1; n <= 8; ++n)
        EXPECT_EQ(hikVideo[hikVideo.size() - n].body, after[after.size() - n].body) << n;

    // A Dvr length far beyond anything real does not stall the stream.
    Bytes d = makeStream("dvr");
    d[4] = 0xFF, d[5] = 0xFF, d[6] = 0xFF, d[7] = 0x7F;
    const std::vector<Got> dv = feedAll(d, 4096, 139);
    ASSERT_EQ(10u, dv.size());
    EXPECT_EQ(2, dv[0].info.frameStatus);
    EXPECT_EQ(0, dv[1].info.frameStatus);
}

} // namespace
