// AVI and WAV made by ffmpeg; Liyuan, Kaer and Star streams made by the python fixture generator.
#include "FormatHelpers.h"

#include "StreamParser/ChunkStreams.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

std::string ffmpegFile(const std::string& name, const std::string& args)
{
    const std::string path = ctest::tempDir() + "/" + name;
    EXPECT_EQ(0, ctest::run("ffmpeg -y -v error " + args + " '" + path + "'"));
    return path;
}

Bytes makerStream(const std::string& format)
{
    const std::string out = ctest::tempDir() + "/" + format + ".bin";
    EXPECT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " " + format + " '" + h264Fixture() + "' '" +
                            out + "'"));
    return ctest::readFile(out);
}

TEST(AVIStream, ChunksMatchFfprobe)
{
    struct Av
    {
        const char* name;
        const char* codec;
        int encodeType;
    };
    for (const Av& c : {Av{"h264.avi", "-c:v libx264 -bf 0", 2}, Av{"mpeg4.avi", "-c:v mpeg4 -bf 0", 1}})
    {
        SCOPED_TRACE(c.name);
        const std::string path =
            ffmpegFile(c.name, std::string("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=8000 -t 2 ") +
                                   c.codec + " -g 12 -c:a pcm_s16le");
        std::vector<ctest::Probe> pv, pa;
        for (const ctest::Probe& p : ctest::probePackets(path))
            (p.stream == 0 ? pv : pa).push_back(p);
        // Small blocks: the header list arrives over many inputs.
        const std::vector<Got> all = feedAll(ctest::readFile(path), 1000, 14);
        const std::vector<Got> video = ofType(all, 1), audio = ofType(all, 2);
        ASSERT_EQ(pv.size(), video.size());
        ASSERT_EQ(pa.size(), audio.size());
        for (size_t n = 0; n < video.size(); ++n)
        {
            EXPECT_EQ(pv[n].key ? 0 : 1, video[n].info.frameSubType) << n;
            EXPECT_EQ(size_t(pv[n].size), video[n].body.size()) << n;
            EXPECT_EQ(c.encodeType, video[n].info.encodeType);
            EXPECT_EQ(320, video[n].info.width);
            EXPECT_EQ(240, video[n].info.height);
            EXPECT_EQ(25, video[n].info.frameRate);
        }
        for (size_t n = 0; n < audio.size(); ++n)
        {
            EXPECT_EQ(size_t(pa[n].size), audio[n].body.size());
            EXPECT_EQ(16, audio[n].info.encodeType);
            EXPECT_EQ(8000, audio[n].info.samplesPerSec);
            EXPECT_EQ(16, audio[n].info.bitsPerSample);
        }
    }
}

// Sizes in the header list that point past it are not followed: the stream information that fits
// is kept and the chunks behind the header are read.
TEST(AVIStream, HeaderListSizesBeyondTheListAreNotFollowed)
{
    auto le = [](Bytes* b, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            b->push_back(uint8_t(v >> (8 * k)));
    };
    auto text = [](Bytes* b, const char* t) { b->insert(b->end(), t, t + 4); };
    struct Case
    {
        const char* name;
        uint32_t streamListSize;
        uint32_t streamHeaderSize;
    } cases[] = {
        {"stream list read as negative", 0x80000000u, 56},
        {"stream list past the header", 0x7FFFFFF0u, 56},
        {"stream header past the list", 200, 0xFFFFFFF0u},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes strl;
        text(&strl, "LIST");
        le(&strl, c.streamListSize);
        text(&strl, "strl");
        text(&strl, "strh");
        le(&strl, c.streamHeaderSize);
        text(&strl, "vids");
        text(&strl, "MJPG");
        strl.resize(strl.size() + 48, 0);
        strl.resize(strl.size() + 100, 0);
        Bytes hdrl;
        text(&hdrl, "hdrl");
        text(&hdrl, "avih");
        le(&hdrl, 56);
        hdrl.resize(hdrl.size() + 56, 0);
        hdrl.insert(hdrl.end(), strl.begin(), strl.end());
        Bytes s;
        text(&s, "RIFF");
        le(&s, 100000);
        text(&s, "AVI ");
        text(&s, "LIST");
        le(&s, uint32_t(hdrl.size()));
        s.insert(s.end(), hdrl.begin(), hdrl.end());
        text(&s, "LIST");
        le(&s, 100);
        text(&s, "movi");
        for (int k = 0; k < 3; ++k)
        {
            text(&s, "00dc");
            le(&s, 8);
            for (int b = 0; b < 8; ++b)
                s.push_back(uint8_t(k * 8 + b));
        }
        text(&s, "idx1");
        le(&s, 0);
        const std::vector<Got> v = ofType(feedAll(s, s.size(), 14), 1);
        ASSERT_EQ(3u, v.size());
        for (size_t n = 0; n < v.size(); ++n)
        {
            EXPECT_EQ(3, v[n].info.encodeType);
            EXPECT_EQ(8u, v[n].body.size());
            EXPECT_EQ(uint8_t(n * 8), v[n].body[0]);
        }
    }
}

// With an OpenDML index announced, index chunks between the frames are stepped over, also when
// they arrive over many inputs, and the frame words inside them are not taken for frames.
TEST(AVIStream, IndexChunksAreSteppedOverAcrossInputs)
{
    auto le = [](Bytes* b, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            b->push_back(uint8_t(v >> (8 * k)));
    };
    auto text = [](Bytes* b, const char* t) { b->insert(b->end(), t, t + 4); };
    Bytes strl;
    text(&strl, "strl");
    text(&strl, "strh");
    le(&strl, 56);
    text(&strl, "vids");
    text(&strl, "MJPG");
    strl.resize(strl.size() + 48, 0);
    text(&strl, "indx");
    le(&strl, 8);
    strl.resize(strl.size() + 8, 0);
    Bytes hdrl;
    text(&hdrl, "hdrl");
    text(&hdrl, "avih");
    le(&hdrl, 56);
    hdrl.resize(hdrl.size() + 56, 0);
    text(&hdrl, "LIST");
    le(&hdrl, uint32_t(strl.size()));
    hdrl.insert(hdrl.end(), strl.begin(), strl.end());
    Bytes s;
    text(&s, "RIFF");
    le(&s, 0);
    text(&s, "AVI ");
    text(&s, "LIST");
    le(&s, uint32_t(hdrl.size()));
    s.insert(s.end(), hdrl.begin(), hdrl.end());
    text(&s, "LIST");
    le(&s, 0);
    text(&s, "movi");
    Bytes index; // entries that name frame chunks
    for (int k = 0; k < 20000; ++k)
    {
        text(&index, "00dc");
        le(&index, 8);
        le(&index, 16);
        le(&index, 0);
    }
    auto frame = [&](int k) {
        text(&s, "00dc");
        le(&s, 6);
        for (int b = 0; b < 6; ++b)
            s.push_back(uint8_t(k * 6 + b));
    };
    for (int k = 0; k < 6; ++k)
    {
        frame(k);
        if (k == 2)
        {
            text(&s, "ix00");
            le(&s, uint32_t(index.size()));
            s.insert(s.end(), index.begin(), index.end());
        }
    }
    text(&s, "idx1");
    le(&s, uint32_t(index.size()));
    s.insert(s.end(), index.begin(), index.end());
    for (size_t block : {s.size(), size_t(4096), size_t(333)})
    {
        SCOPED_TRACE(block);
        const std::vector<Got> v = ofType(feedAll(s, block, 14), 1);
        ASSERT_EQ(6u, v.size());
        for (size_t n = 0; n < v.size(); ++n)
        {
            ASSERT_EQ(6u, v[n].body.size());
            EXPECT_EQ(uint8_t(n * 6), v[n].body[0]);
        }
    }
}

TEST(WavStream, DataChunkIsCutIntoFrames)
{
    struct W
    {
        const char* name;
        const char* codec;
        int encodeType;
    };
    for (const W& c : {W{"pcm.wav", "-c:a pcm_s16le", 16}, W{"ima.wav", "-c:a adpcm_ima_wav", 9}})
    {
        SCOPED_TRACE(c.name);
        const std::string path = ffmpegFile(c.name, std::string("-f lavfi -i sine=sample_rate=8000 -t 1.3 ") + c.codec);
        const Bytes file = ctest::readFile(path);
        const std::vector<Got> frames = feedAll(file, 777, 17);
        ASSERT_FALSE(frames.empty());
        const size_t blockAlign = file[32] | (file[33] << 8);
        const size_t frameSize = c.encodeType == 9 ? blockAlign : 4096;
        Bytes joined;
        for (size_t n = 0; n < frames.size(); ++n)
        {
            EXPECT_EQ(c.encodeType, frames[n].info.encodeType);
            if (n + 1 < frames.size())
            {
                EXPECT_EQ(frameSize, frames[n].body.size());
            }
            joined.insert(joined.end(), frames[n].body.begin(), frames[n].body.end());
        }
        // Every byte of the data chunk, in order.
        const uint8_t tag[4] = {'d', 'a', 't', 'a'};
        auto d = std::search(file.begin(), file.end(), tag, tag + 4);
        ASSERT_NE(file.end(), d);
        const size_t len = d[4] | (d[5] << 8) | (d[6] << 16) | (size_t(d[7]) << 24);
        EXPECT_EQ(Bytes(d + 8, d + 8 + long(len)), joined);
    }
}

TEST(MakerContainers, LiyuanKaerAndStarCarryTheirUnits)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    ASSERT_EQ(10u, aus.size());

    std::vector<Got> v = ofType(feedAll(makerStream("liyuan"), 900, 147), 1);
    ASSERT_EQ(aus.size(), v.size());
    for (size_t n = 0; n < v.size(); ++n)
    {
        EXPECT_EQ(withLongStartCodes(aus[n], true), v[n].body) << n;
        EXPECT_EQ(4, v[n].info.encodeType);
    }

    std::vector<Got> all = feedAll(makerStream("kaer"), 900, 148);
    v = ofType(all, 1);
    ASSERT_EQ(aus.size(), v.size());
    for (size_t n = 0; n < v.size(); ++n)
    {
        EXPECT_EQ(withLongStartCodes(aus[n], false), v[n].body) << n;
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, v[n].info.frameSubType) << n;
        EXPECT_EQ(176, v[n].info.width);
        EXPECT_EQ(25, v[n].info.frameRate);
    }
    EXPECT_EQ(aus.size(), ofType(all, 2).size());
    EXPECT_EQ(160, ofType(all, 2)[0].info.frameBodyLen);

    // Star: frames listed with length 0 are skipped; two video entries 40 ms apart give 25.
    all = feedAll(makerStream("star"), 900, 146);
    v = ofType(all, 1);
    ASSERT_EQ(aus.size(), v.size());
    for (size_t n = 0; n < v.size(); ++n)
    {
        EXPECT_EQ(aus[n], v[n].body) << n;
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, v[n].info.frameSubType) << n;
        EXPECT_EQ(4, v[n].info.encodeType);
        EXPECT_EQ(25, v[n].info.frameRate);
        EXPECT_EQ(int(1000 * (n / 2 * 2) + 40 * (n % 2)), v[n].info.timeStamp) << n;
    }
    EXPECT_EQ(aus.size() / 2, ofType(all, 2).size());
}

} // namespace

namespace {

// Star frames that embed another format: what the stream delivers and what the file reads back.
struct Embedded
{
    const char* format;
    // Expected stream type and body of picture n.
    int (*streamType)(size_t n);
    Bytes (*body)(const Bytes& au, size_t n);
    int encodeType; // of picture n when n is even (odd ones may differ: see the format)
};

int qzavType(size_t) { return 8; }
int hikType(size_t n) { return n % 5 == 0 || n % 5 == 3 ? 145 : 144; }
int svh4Type(size_t) { return 147; }
Bytes asIs(const Bytes& au, size_t) { return au; }
Bytes hikBody(const Bytes& au, size_t n)
{
    if (hikType(n) == 145)
        return au;
    // A private block keeps its 20-byte block header in front of the picture.
    Bytes b(20, 0);
    b[0] = n % 5 == 0 ? 0x03 : 0x04;
    b[1] = 0x10;
    b[16] = static_cast<uint8_t>(au.size()), b[17] = static_cast<uint8_t>(au.size() >> 8);
    b.insert(b.end(), au.begin(), au.end());
    return b;
}
Bytes svh4Body(const Bytes& au, size_t) { return withLongStartCodes(au, true); }

TEST(StarEmbedded, StreamAndFileDescribeTheEmbeddedFrames)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    const Embedded cases[] = {
        {"star-qzav", qzavType, asIs, 2},
        {"star-hik", hikType, hikBody, 129},
        {"star-svh4", svh4Type, svh4Body, 4},
    };
    for (const Embedded& c : cases)
    {
        SCOPED_TRACE(c.format);
        const Bytes data = makerStream(c.format);
        const std::vector<Got> all = feedAll(data, 333, 146);
        const std::vector<Got> v = ofType(all, 1);
        ASSERT_EQ(aus.size(), v.size());
        for (size_t n = 0; n < v.size(); ++n)
        {
            SCOPED_TRACE(n);
            EXPECT_EQ(c.streamType(n), v[n].info.streamType);
            EXPECT_EQ(c.body(aus[n], n), v[n].body);
            EXPECT_EQ(n % 5 == 0 ? 0 : 1, v[n].info.frameSubType);
            if (c.streamType(n) != 145) // a program stream names its picture size itself
            {
                EXPECT_EQ(176, v[n].info.width);
                EXPECT_EQ(144, v[n].info.height);
                EXPECT_EQ(c.encodeType, v[n].info.encodeType);
            }
            else
                EXPECT_EQ(4, v[n].info.encodeType);
        }
        EXPECT_EQ(aus.size() / 2, ofType(all, 2).size());

        // The same file indexed and read back: every record as indexed, the body found again.
        const std::string path = ctest::tempDir() + "/" + c.format + ".bin";
        Collector col;
        const int h = indexFile(path, &col, 146);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(col.done);
        size_t n = 0;
        for (Indexed& e : col.frames)
        {
            if (e.frame.frameType != 1)
                continue;
            SCOPED_TRACE(n);
            ASSERT_LT(n, v.size());
            SP_FrameInfo f = e.frame;
            ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &e.index, &f));
            EXPECT_EQ(c.body(aus[n], n), Bytes(f.frameBody, f.frameBody + f.frameBodyLen));
            EXPECT_EQ(v[n].info.streamType, f.streamType);
            EXPECT_EQ(v[n].info.frameSeq, f.frameSeq);
            EXPECT_EQ(v[n].info.timeStamp, f.timeStamp);
            EXPECT_EQ(v[n].info.frameSubType, f.frameSubType);
            EXPECT_EQ(e.frame.frameDataLen, f.frameDataLen);
            EXPECT_EQ(v[n].info.height, f.height);
            ++n;
        }
        EXPECT_EQ(aus.size(), n);
        // Read back out of order, the records are still those indexed.
        for (auto e = col.frames.rbegin(); e != col.frames.rend(); ++e)
        {
            SP_FrameInfo f = e->frame;
            ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &e->index, &f));
            EXPECT_EQ(e->frame.frameSeq, f.frameSeq);
            EXPECT_EQ(e->frame.timeStamp, f.timeStamp);
            EXPECT_EQ(e->frame.frameBodyLen, f.frameBodyLen);
        }
        SP_Destroy(h);
    }
}

} // namespace
