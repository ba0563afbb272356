// The maker's older framings (new, QZPT, HB) built by the python fixture generator.
#include "FormatHelpers.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ftest;

namespace {

std::string m4vFixture()
{
    static std::string path;
    if (path.empty())
    {
        path = ctest::tempDir() + "/es.m4v";
        ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 20 -c:v mpeg4 -bf 0 -g 5 "
                   "-f m4v '" + path + "'");
    }
    return path;
}

Bytes generate(const std::string& format, const std::string& es)
{
    const std::string out = ctest::tempDir() + "/" + format + ".old";
    EXPECT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " " + format + " '" + es + "' '" + out + "'"));
    return ctest::readFile(out);
}

TEST(OlderStreams, NewFormatFramesCarryTheirHeaders)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    const std::vector<Got> all = feedAll(generate("new", h264Fixture()), 700, 4);
    const std::vector<Got> v = ofType(all, 1);
    ASSERT_EQ(aus.size(), v.size());
    for (size_t n = 0; n < v.size(); ++n)
    {
        EXPECT_EQ(aus[n], v[n].body) << n;
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, v[n].info.frameSubType);
        EXPECT_EQ(4, v[n].info.encodeType);
        EXPECT_EQ(176, v[n].info.width);
        EXPECT_EQ(144, v[n].info.height);
        EXPECT_EQ(int(n + 1), v[n].info.frameSeq);
        // Year 2036 through the 16-byte header path: above 2019, so 16 years less.
        EXPECT_EQ(2020, v[n].info.year);
        EXPECT_EQ(9, v[n].info.second);
    }
    ASSERT_EQ(aus.size(), ofType(all, 2).size());
    EXPECT_EQ(8000, ofType(all, 2)[0].info.samplesPerSec);
}

TEST(OlderStreams, QzptPicturesAndAudio)
{
    const std::vector<Got> all = feedAll(generate("qzpt", m4vFixture()), 500, 3);
    const std::vector<Got> v = ofType(all, 1);
    ASSERT_EQ(20u, v.size());
    for (size_t n = 0; n < v.size(); ++n)
    {
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, v[n].info.frameSubType) << n;
        EXPECT_EQ(1, v[n].info.encodeType);
        EXPECT_EQ(176, v[n].info.width);
        EXPECT_EQ(0, v[n].info.frameStatus);
    }
    EXPECT_EQ(20u, ofType(all, 2).size());
}

TEST(OlderStreams, HbChunksMakePicturesAndAGapWithholdsVideoUntilTheNextKey)
{
    const std::vector<Got> whole = ofType(feedAll(generate("hb", m4vFixture()), 1500, 5), 1);
    ASSERT_GE(whole.size(), 18u);
    EXPECT_EQ(0, whole[0].info.frameSubType);
    EXPECT_EQ(25, whole[0].info.frameRate);
    for (const Got& g : whole)
        EXPECT_EQ(5, g.info.streamType);

    const std::vector<Got> gap = ofType(feedAll(generate("hb-gap", m4vFixture()), 1500, 5), 1);
    ASSERT_FALSE(gap.empty());
    // The lost chunk lies in the first key picture: video comes back with the next key picture and
    // everything from there on.
    ASSERT_EQ(whole.size() - 5, gap.size());
    EXPECT_EQ(0, gap[0].info.frameSubType);
    EXPECT_EQ(whole[5].body, gap[0].body);
}

// SP_ClearBuffer (a seek) resets the HB stream: video runs again at once, with nothing kept of the
// bytes before, and the pictures that follow are those a new parser finds in the same bytes; also
// when HB is reached through the old-format parser.
TEST(OlderStreams, HbClearBufferRunsTheVideoAgain)
{
    const Bytes gap = generate("hb-gap", m4vFixture());
    // Chunk 3 breaks the numbering, so video waits for the next key picture; the clear comes two
    // chunks later, in the middle of a picture.
    const size_t cut = 5 * 1040;
    ASSERT_GT(gap.size(), cut);
    const Bytes after(gap.begin() + static_cast<long>(cut), gap.end());
    for (int type : {5, 194})
    {
        SCOPED_TRACE(type);
        const std::vector<Got> fresh = ofType(feedAll(after, after.size(), type), 1);
        ASSERT_GE(fresh.size(), 2u);
        EXPECT_EQ(1, fresh[0].info.frameSubType); // not a key picture: withheld without the reset
        const int h = SP_CreateStreamParserOfType(type, 1048576);
        ASSERT_NE(0, h);
        SP_InputData(h, gap.data(), static_cast<int>(cut));
        SP_FrameInfo f;
        while (SP_GetNextFrame(h, &f) == 0)
        {
        }
        ASSERT_EQ(0, SP_ClearBuffer(h));
        std::vector<Got> video;
        auto take = [&] {
            while (SP_GetNextFrame(h, &f) == 0)
                if (f.frameType == 1)
                    video.push_back(Got{f, Bytes(f.frameData, f.frameData + f.frameDataLen), {}, {}});
        };
        SP_InputData(h, after.data(), static_cast<int>(after.size()));
        take();
        SP_Flush(h);
        take();
        SP_Destroy(h);
        ASSERT_EQ(fresh.size(), video.size());
        for (size_t n = 0; n < video.size(); ++n)
        {
            EXPECT_EQ(fresh[n].info.frameSubType, video[n].info.frameSubType) << n;
            EXPECT_EQ(fresh[n].data, video[n].data) << n;
        }
    }
}

} // namespace

namespace {

TEST(OlderStreams, SsavDeliversTheFramesOfTheWrappedStream)
{
    const std::vector<Got> direct = feedAll(generate("hik", h264Fixture()), 1 << 20, 144);
    const std::vector<Got> wrapped = feedAll(generate("ssav", h264Fixture()), 700, 149);
    ASSERT_FALSE(direct.empty());
    // The inner frames come out with their own bytes and kinds; the SSAV blocks themselves are
    // not delivered.
    ASSERT_EQ(ofType(direct, 1).size(), ofType(wrapped, 1).size());
    for (size_t n = 0; n < ofType(direct, 1).size(); ++n)
    {
        EXPECT_EQ(ofType(direct, 1)[n].body, ofType(wrapped, 1)[n].body) << n;
        EXPECT_EQ(144, ofType(wrapped, 1)[n].info.streamType);
    }
    EXPECT_EQ(ofType(direct, 2).size(), ofType(wrapped, 2).size());
}

TEST(OlderStreams, SsavWithAProgramStreamDeliversTheDemultiplexedPictures)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    const std::vector<Got> direct = ofType(feedAll(generate("hikps", h264Fixture()), 1 << 20, 145), 1);
    ASSERT_GE(direct.size(), aus.size() - 1);
    for (size_t block : {size_t(1) << 20, size_t(700), size_t(61)})
    {
        SCOPED_TRACE(block);
        const std::vector<Got> wrapped = ofType(feedAll(generate("ssav-ps", h264Fixture()), block, 149), 1);
        ASSERT_EQ(direct.size(), wrapped.size());
        for (size_t n = 0; n < wrapped.size(); ++n)
        {
            EXPECT_EQ(aus[n], wrapped[n].body) << n;
            EXPECT_EQ(145, wrapped[n].info.streamType) << n;
            EXPECT_EQ(n % 5 == 0 ? 0 : 1, wrapped[n].info.frameSubType) << n;
        }
    }
}

} // namespace

namespace {

// The old-format entry finds the format at its first trigger word and hands the stream over for
// good; the frames must be those the format's own parser gives, whatever the input blocks.
struct Handover
{
    const char* format;
    bool mpeg4;     // MPEG-4 part 2 pictures; else H.264 access units
    int ownType;    // stream type of the format's own parser
    size_t lead;    // audio frames before the first picture
    int year;       // of the key pictures
};

TEST(OldFormatEntry, HandsEveryFormatOverInAnyBlockSize)
{
    const Handover cases[] = {
        {"new", false, 4, 0, 2020},   {"new192", false, 4, 2, 2020}, {"new193", false, 4, 2, 2036},
        {"qzpt", true, 3, 0, 0},      {"hb", true, 5, 0, 0},
    };
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    for (const Handover& c : cases)
    {
        SCOPED_TRACE(c.format);
        const Bytes data = generate(c.format, c.mpeg4 ? m4vFixture() : h264Fixture());
        std::vector<Got> own;
        if (c.mpeg4)
            own = feedAll(data, 1 << 20, c.ownType);
        // Detected as the old format (from a whole file's first block), the same pictures come out.
        size_t detected = 0;
        for (const ctest::Seen& s : ctest::feed(data, 1 << 20, 0))
            detected += s.info.frameType == 1 && s.info.streamType == c.ownType;
        EXPECT_EQ(c.mpeg4 ? ofType(own, 1).size() : aus.size(), detected);
        for (size_t block : {size_t(1) << 20, size_t(4093), size_t(1000), size_t(333), size_t(7)})
        {
            SCOPED_TRACE(block);
            const std::vector<Got> all = feedAll(data, block, 194);
            const std::vector<Got> v = ofType(all, 1);
            if (c.mpeg4)
            {
                ASSERT_EQ(ofType(own, 1).size(), v.size());
                for (size_t n = 0; n < v.size(); ++n)
                {
                    EXPECT_EQ(ofType(own, 1)[n].body, v[n].body) << n;
                    EXPECT_EQ(ofType(own, 1)[n].info.frameSubType, v[n].info.frameSubType) << n;
                    EXPECT_EQ(c.ownType, v[n].info.streamType) << n;
                }
                EXPECT_EQ(ofType(own, 2).size(), ofType(all, 2).size());
                continue;
            }
            ASSERT_EQ(aus.size(), v.size());
            for (size_t n = 0; n < v.size(); ++n)
            {
                SCOPED_TRACE(n);
                EXPECT_EQ(aus[n], v[n].body);
                EXPECT_EQ(0, v[n].info.frameStatus);
                EXPECT_EQ(4, v[n].info.streamType);
                EXPECT_EQ(n % 5 == 0 ? 0 : 1, v[n].info.frameSubType);
                EXPECT_EQ(176, v[n].info.width);
                EXPECT_EQ(c.year, v[n].info.year);
            }
            // Every audio frame once, also those met before the format was known.
            const std::vector<Got> a = ofType(all, 2);
            ASSERT_EQ(aus.size() + c.lead, a.size());
            for (const Got& g : a)
            {
                EXPECT_EQ(0, g.info.frameStatus);
                EXPECT_EQ(160u, g.body.size());
                EXPECT_EQ(8000, g.info.samplesPerSec);
            }
        }
    }
}

// A file of the old format: indexed through the format found, read back frame by frame.
TEST(OldFormatEntry, FileIndexedThroughTheFormatFound)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    generate("new193", h264Fixture());
    Collector c;
    const int h = indexFile(ctest::tempDir() + "/new193.old", &c, 194);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(c.done);
    size_t video = 0, audio = 0;
    for (Indexed& e : c.frames)
    {
        SP_FrameInfo f = e.frame;
        ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &e.index, &f));
        const Bytes body(f.frameBody, f.frameBody + f.frameBodyLen);
        if (f.frameType == 1)
        {
            ASSERT_LT(video, aus.size());
            EXPECT_EQ(aus[video], body) << video;
            ++video;
        }
        else if (f.frameType == 2)
        {
            EXPECT_EQ(160u, body.size());
            EXPECT_EQ(0, body[0]);
            EXPECT_EQ(159, body[159]);
            ++audio;
        }
    }
    EXPECT_EQ(aus.size(), video);
    EXPECT_EQ(aus.size() + 2, audio);
    SP_Destroy(h);

    // HB pictures are cut from the chunks' joined payload and have no place in the file: the
    // index ends at the first of them.
    generate("hb", m4vFixture());
    Collector hb;
    const int hh = indexFile(ctest::tempDir() + "/hb.old", &hb, 194);
    ASSERT_GT(hh, 0);
    EXPECT_TRUE(hb.done);
    EXPECT_TRUE(hb.frames.empty());
    SP_Destroy(hh);
}

} // namespace

namespace {

Bytes le(uint32_t v, int n)
{
    Bytes b;
    for (int k = 0; k < n; ++k)
        b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return b;
}

uint32_t packedYear(int year) { return uint32_t(year - 2000) << 26 | 5u << 22 | 6u << 17; }

// One I frame of the new format (16-byte header) and the word that closes it.
TEST(OlderStreams, NewFormatKeyHeaderFields)
{
    struct Case
    {
        uint8_t mediaFlag, byte5, widthByte, heightByte;
        int year;
        int deinterlace, reportedYear;
    } cases[] = {
        {0, 25, 0x58, 0x48, 2030, 0, 2014},           // 704 x 576 keeps 0; 2030 is above 2019
        {0, 25, 0x50, 0x48, 2030, 2, 2014},           // 640 x 576: 0 becomes 2
        {0, 25 | 3 << 5, 0x50, 0x48, 2019, 3, 2019},  // the header's own value
        {2, 25, 0x58, 0x48, 2050, 1, 2008},           // H.264 with media flag 2; 2050 - 42
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.year);
        const Bytes payload = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
        Bytes data = {0, 0, 1, 0xFD, c.mediaFlag, c.byte5, c.widthByte, c.heightByte};
        Bytes t = le(packedYear(c.year), 4), n = le(uint32_t(payload.size()), 4);
        data.insert(data.end(), t.begin(), t.end());
        data.insert(data.end(), n.begin(), n.end());
        data.insert(data.end(), payload.begin(), payload.end());
        data.insert(data.end(), {0, 0, 1, 0xFC, 0, 0, 0, 0});
        const std::vector<Got> v = ofType(feedAll(data, data.size(), 4), 1);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(c.widthByte * 8, v[0].info.width);
        EXPECT_EQ(c.heightByte * 8, v[0].info.height);
        EXPECT_EQ(c.deinterlace, v[0].info.deinterlace);
        EXPECT_EQ(c.reportedYear, v[0].info.year);
        EXPECT_EQ(payload, v[0].body);
    }
}

TEST(OlderStreams, HbAudioRateIndexOutsideTheTableIs8000)
{
    for (auto c : {std::make_pair(14, 8000), std::make_pair(13, 64000), std::make_pair(0, 8000)})
    {
        Bytes data = {0, 0, 1, 0xF0, 22, static_cast<uint8_t>(c.first), 40, 0};
        data.insert(data.end(), 8, 0);
        data.insert(data.end(), 40, 0x55);
        data.insert(data.end(), {0, 0, 1, 0xF0});
        const std::vector<Got> a = ofType(feedAll(data, data.size(), 5), 2);
        ASSERT_EQ(1u, a.size());
        EXPECT_EQ(c.second, a[0].info.samplesPerSec) << c.first;
        EXPECT_EQ(Bytes(40, 0x55), a[0].body);
    }
}

} // namespace

namespace {

// A frame whose follower is not a frame start is re-cut at the next start word inside it: the
// record's body must then stay inside the shorter frame.
TEST(DamagedFrames, ReCutFramesKeepTheirBodyInsideTheirData)
{
    struct Case
    {
        const char* name;
        int type;
        Bytes head;     // frame header (the length of a 40-byte payload included)
        Bytes inner;    // a start word inside the payload, at offset 10
    } cases[] = {
        {"avi", 14, {'0', '0', 'd', 'c', 40, 0, 0, 0}, {'0', '1', 'w', 'b'}},
        {"new", 4, {0, 0, 1, 0xFC, 40, 0, 0, 0}, {0, 0, 1, 0xF0}},
        {"qzpt", 3, {'Q', 'Z', 'P', 'T', 40, 0, 0, 0}, {0, 0, 1, 0xF0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes data = c.head;
        Bytes payload(40, 0x11);
        std::copy(c.inner.begin(), c.inner.end(), payload.begin() + 10);
        data.insert(data.end(), payload.begin(), payload.end());
        data.insert(data.end(), 64, 0x5A); // no frame start behind the frame
        size_t damaged = 0;
        for (const Got& g : feedAll(data, data.size(), c.type))
        {
            const SP_FrameInfo& f = g.info;
            if (f.frameStatus == 2)
                ++damaged;
            if (!f.frameBody || f.frameBodyLen <= 0)
                continue;
            EXPECT_GE(f.frameBody, f.frameData);
            EXPECT_LE(f.frameBody + f.frameBodyLen, f.frameData + f.frameDataLen);
        }
        EXPECT_GE(damaged, 1u);
    }
}

} // namespace

namespace {

// QZPT key pictures take their rate from the video object layer in the layouts of the maker's
// encoders, or from a user-data block; the fixture writes the layer field by field.
TEST(OlderStreams, QzptRateFromTheObjectLayerLayoutsAndUserData)
{
    struct Case
    {
        int layout, resolution, increment, userRate;
        int rate;
    } cases[] = {
        {1, 25000, 1000, -1, 25}, {1, 30000, 1001, -1, 29}, // resolution / fixed increment
        {2, 15, 1, -1, 15},       {2, 60, 1, -1, 25},       // the resolution; above 30 is 25
        {3, 25, 1, -1, 25},       {3, 12, 1, -1, 12},
        {4, 20, 1, 30, 20},                                 // this layout's rate beats user data
        {2, 15, 1, 30, 30},       {2, 15, 1, 255, 1},       {2, 15, 1, 150, 25},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.layout) + " " + std::to_string(c.resolution) + " " + std::to_string(c.userRate));
        const std::string out = ctest::tempDir() + "/vol.qzpt";
        std::string cmd = std::string("python3 ") + QZPTVOL_PATH + " '" + out + "' " + std::to_string(c.layout) + " " +
                          std::to_string(c.resolution) + " " + std::to_string(c.increment);
        if (c.userRate >= 0)
            cmd += " " + std::to_string(c.userRate) + " 10:20:30";
        ASSERT_EQ(0, ctest::run(cmd));
        const std::vector<Got> v = ofType(feedAll(ctest::readFile(out), 1 << 20, 3), 1);
        ASSERT_EQ(1u, v.size());
        EXPECT_EQ(0, v[0].info.frameSubType);
        EXPECT_EQ(c.rate, v[0].info.frameRate);
        if (c.userRate >= 0)
        {
            EXPECT_EQ(10, v[0].info.hour);
            EXPECT_EQ(20, v[0].info.minute);
            EXPECT_EQ(30, v[0].info.second);
            EXPECT_EQ(-1, v[0].info.timeStamp); // a time of day without a date is no calendar time
        }
    }
}

} // namespace

namespace {

// P pictures met before the first key picture have no size and are not counted.
TEST(OlderStreams, NewFormatPicturesBeforeTheFirstKeyAreNotCounted)
{
    const Bytes payload = {0, 0, 0, 1, 0x41, 0x9A, 0x10, 0x20};
    auto p = [&] {
        Bytes b = {0, 0, 1, 0xFC, uint8_t(payload.size()), 0, 0, 0};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    Bytes data = p();
    const Bytes second = p();
    data.insert(data.end(), second.begin(), second.end());
    Bytes key = {0, 0, 1, 0xFD, 0, 25, 22, 18};
    const Bytes t = le(packedYear(2015), 4), n = le(uint32_t(payload.size()), 4);
    key.insert(key.end(), t.begin(), t.end());
    key.insert(key.end(), n.begin(), n.end());
    key.insert(key.end(), payload.begin(), payload.end());
    data.insert(data.end(), key.begin(), key.end());
    data.insert(data.end(), second.begin(), second.end());
    data.insert(data.end(), {0, 0, 1, 0xFC, 0, 0, 0, 0});
    const std::vector<Got> v = ofType(feedAll(data, data.size(), 4), 1);
    ASSERT_EQ(4u, v.size());
    const int seq[] = {0, 0, 1, 2}, width[] = {0, 0, 176, 176};
    for (size_t k = 0; k < v.size(); ++k)
    {
        EXPECT_EQ(seq[k], v[k].info.frameSeq) << k;
        EXPECT_EQ(width[k], v[k].info.width) << k;
    }
}

} // namespace

namespace {

// SSAV blocks without a header of a known inner stream are delivered as they are; kind-0 blocks
// are stepped over, whatever block sizes the input comes in.
TEST(OlderStreams, SsavBlocksOfAnUnknownInnerStreamAreDeliveredWhole)
{
    auto block = [](uint8_t kind, const Bytes& payload) {
        Bytes b(25, 0);
        std::memcpy(b.data(), "SSAV", 4);
        b[4] = kind;
        for (int k = 0; k < 4; ++k)
            b[21 + k] = uint8_t(payload.size() >> (8 * k));
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    const Bytes first = {'X', 'Y', 'Z', 'W', 1, 2, 3, 4, 5, 6, 7, 8}, second(300, 0x42);
    Bytes data;
    for (const Bytes& b : {block(1, first), block(0, Bytes(20, 0x11)), block(2, second), block(0, Bytes(4, 0))})
        data.insert(data.end(), b.begin(), b.end());
    for (size_t size : {data.size(), size_t(64), size_t(5)})
    {
        SCOPED_TRACE(size);
        const std::vector<Got> got = feedAll(data, size, 149);
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(first, got[0].body);
        EXPECT_EQ(second, got[1].body);
        for (const Got& g : got)
            EXPECT_EQ(149, g.info.streamType);
    }
}

} // namespace
