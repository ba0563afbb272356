// File readers of the Star, Kaer, old and program-stream formats.
#include "FormatHelpers.h"

#include "StreamParser/MakerFiles.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

// Builds recordings with the python generator, indexes them and checks that frames read back from
// the file are the ones put in. indexFile fills a Collector with the description and index entry
// of each frame, and SP_GetFrameByIndexInfo turns an entry back into bytes, which are compared
// with the fixture's access units or with what feedAll gives for the same data. The handle has to
// stay open until the last frame is read, and SP_Destroy ends it. Files are named after their
// format, so a second call for one format replaces the earlier file.
std::string makerFile(const std::string& format)
{
    const std::string out = ctest::tempDir() + "/" + format + ".file";
    EXPECT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " " + format + " '" + h264Fixture() + "' '" +
                            out + "'"));
    return out;
}

TEST(MakerFiles, StarAndKaerFramesReadBackAsIndexed)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    for (int type : {146, 148})
    {
        SCOPED_TRACE(type);
        Collector c;
        const int h = indexFile(makerFile(type == 146 ? "star" : "kaer"), &c, type);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(c.done);
        // Counts video frames only, so that it stays in step with the access units when other
        // frames lie between them.
        size_t n = 0;
        for (Indexed& e : c.frames)
        {
            if (e.frame.frameType != 1)
                continue;
            // A copy is passed, because the call writes to it and the indexed description is still
            // needed below.
            SP_FrameInfo f = e.frame;
            ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &e.index, &f));
            ASSERT_LT(n, aus.size());
            Bytes body(f.frameBody, f.frameBody + f.frameBodyLen);
            if (type == 146)
                EXPECT_EQ(aus[n], body) << n;
            else
            {
                // Kaer: the packets' payloads behind the packets themselves.
                EXPECT_EQ(f.frameData + e.frame.frameDataLen, f.frameBody);
                EXPECT_EQ(0, body[0] | body[1] | body[2]);
                EXPECT_EQ(1, body[3]);
            }
            // The fixture has a key picture every five frames: 0 and 5 give subtype 0, the others
            // 1.
            EXPECT_EQ(n % 5 == 0 ? 0 : 1, f.frameSubType);
            ++n;
        }
        // Without this check, frames missing at the end would go unnoticed.
        EXPECT_EQ(aus.size(), n);
        SP_Destroy(h);
    }
}

// Old-format audio frames: 00 00 01 F0, codec, rate index, body length, (8 more header bytes).
Bytes oldAudio(bool longHeader, int frames)
{
    Bytes out;
    for (int k = 0; k < frames; ++k)
    {
        Bytes f = {0, 0, 1, 0xF0, 14, 1, 64, 0};
        if (longHeader)
            f.insert(f.end(), 8, 0);
        f.insert(f.end(), 64, static_cast<uint8_t>(k));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(MakerFiles, OldFormatIndexingStopsAtLongHeaderAudio)
{
    for (bool longHeader : {false, true})
    {
        const std::string path = ctest::tempDir() + (longHeader ? "/old-long.dav" : "/old-short.dav");
        ctest::writeFile(path, oldAudio(longHeader, 20));
        Collector c;
        const int h = indexFile(path, &c, 194);
        ASSERT_GT(h, 0);
        // Indexing has to report its end in both cases, also when it found no frame.
        EXPECT_TRUE(c.done);
        if (longHeader)
            EXPECT_TRUE(c.frames.empty());
        else
            EXPECT_GE(c.frames.size(), 19u);
        for (size_t k = 0; k < c.frames.size(); ++k)
        {
            SP_FrameInfo f = c.frames[k].frame;
            ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &c.frames[k].index, &f));
            // The fill byte is the frame's number, so a skipped or repeated frame shows up as a
            // wrong body.
            EXPECT_EQ(Bytes(64, static_cast<uint8_t>(k)), Bytes(f.frameBody, f.frameBody + f.frameBodyLen)) << k;
            EXPECT_EQ(int(k + 1), f.frameSeq);
        }
        SP_Destroy(h);
    }
}

TEST(MakerFiles, ProgramStreamPayloadsAreJoinedAndBounded)
{
    // Makes one PES packet: 9 header bytes, headerData bytes of filler, then the payload. The
    // length is stored high byte first and leaves out the first 6 bytes: a payload of 3 with 5
    // filler bytes gives 17 bytes and a length of 11.
    auto pes = [](uint8_t id, const Bytes& payload, int headerData) {
        Bytes p = {0, 0, 1, id, 0, 0, 0x80, 0x80, static_cast<uint8_t>(headerData)};
        p.insert(p.end(), size_t(headerData), 0xFF);
        p.insert(p.end(), payload.begin(), payload.end());
        const size_t len = p.size() - 6;
        p[4] = static_cast<uint8_t>(len >> 8), p[5] = static_cast<uint8_t>(len);
        return p;
    };
    Bytes frame = pes(0xE0, {1, 2, 3}, 5);
    // An audio packet between the video packets, whose bytes must not turn up in the video
    // payload.
    Bytes audio = pes(0xC0, {9, 9}, 0);
    frame.insert(frame.end(), audio.begin(), audio.end());
    Bytes more = pes(0xE0, {4, 5}, 0), last = pes(0xE0, {6, 7, 8, 9}, 0);
    frame.insert(frame.end(), more.begin(), more.end());
    // The length field still says 7 while 5 bytes are left, so only 6 and 7 of the payload can be
    // taken.
    frame.insert(frame.end(), last.begin(), last.end() - 2); // cut short: taken up to the end
    Orvex::StreamParser::CQZPSFile file;
    file.ExtractPayload(1, frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7}), file.Payload());
}

// The maker's program stream: pictures spread over three PES packets, audio packs between them.
TEST(MakerFiles, QzpsFileReadsBackEveryFrameAsWritten)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    // Rebuilds the sound the generator wrote for audio frame n: 160 bytes counting up from n. The
    // two have to be changed together.
    auto audio = [](size_t n) {
        Bytes b(160);
        for (size_t k = 0; k < b.size(); ++k)
            b[k] = static_cast<uint8_t>(n + k);
        return b;
    };
    const std::string path = makerFile("qzps");

    // Pushed as a stream in uneven blocks, every frame once, the last one at the flush.
    const std::vector<Got> streamed = feedAll(ctest::readFile(path), 777, 31);
    // These sizes are asserted first because the streamed frames are indexed by n further down.
    ASSERT_EQ(aus.size(), ofType(streamed, 1).size());
    ASSERT_EQ(aus.size(), ofType(streamed, 2).size());

    Collector c;
    const int h = indexFile(path, &c, 0); // detected from its stream map
    ASSERT_GT(h, 0);
    ASSERT_TRUE(c.done);
    ASSERT_EQ(2 * aus.size(), c.frames.size());
    // Video and sound are numbered separately, as each kind has its own frameSeq starting at 1.
    size_t video = 0, audios = 0;
    for (Indexed& e : c.frames)
    {
        SP_FrameInfo f = e.frame;
        ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &e.index, &f));
        const Bytes body(f.frameBody, f.frameBody + f.frameBodyLen);
        // For this format data and body are the same bytes, with the packet headers already taken
        // out.
        EXPECT_EQ(Bytes(f.frameData, f.frameData + f.frameDataLen), body);
        EXPECT_EQ(31, f.streamType);
        if (f.frameType == 1)
        {
            const size_t n = video++;
            SCOPED_TRACE(n);
            ASSERT_LT(n, aus.size());
            EXPECT_EQ(aus[n], body);
            EXPECT_EQ(ofType(streamed, 1)[n].body, body);
            EXPECT_EQ(n % 5 == 0 ? 0 : 1, f.frameSubType);
            EXPECT_EQ(4, f.encodeType);
            EXPECT_EQ(176, f.width);
            EXPECT_EQ(144, f.height);
            EXPECT_EQ(25, f.frameRate);
            EXPECT_EQ(int(n + 1), f.frameSeq);
            // The PTS runs at 90 kHz: 90000 / 90 = 1000 ms for the first picture and 3600 / 90 =
            // 40 ms more for each one after it.
            EXPECT_EQ(int(1000 + 40 * n), f.timeStamp); // PTS 90000 + 3600 n in milliseconds
            // The key frame's map says 23:59:59 on 31 December 2016; pictures run on from it.
            EXPECT_EQ(2016, f.year);
            EXPECT_EQ(59, f.second);
            // The count restarts at each key picture: picture 7 is the second after key picture 5
            // and gives 80.
            EXPECT_EQ(int(40 * (n % 5)), f.millisecond);
        }
        else
        {
            const size_t n = audios++;
            SCOPED_TRACE(n);
            EXPECT_EQ(2, f.frameType);
            EXPECT_EQ(audio(n), body);
            EXPECT_EQ(14, f.encodeType);
            EXPECT_EQ(8000, f.samplesPerSec);
            EXPECT_EQ(16, f.bitsPerSample);
            EXPECT_EQ(1, f.channels);
            EXPECT_EQ(int(n + 1), f.frameSeq);
        }
    }
    EXPECT_EQ(aus.size(), video);
    EXPECT_EQ(aus.size(), audios);
    EXPECT_EQ(2u, c.stats.keyFrames);
    EXPECT_EQ(aus.size(), c.stats.audioFrames);
    SP_Destroy(h);
}

// Other makers' recordings read through their stream objects: each frame read back from the file
// is the frame the stream gives, its data and its body, the sound too; those the stream joins
// from several blocks (H3c) or whose units it rewrites (Liyuan) as well as those it finds whole.
TEST(MakerFiles, EveryFrameReadsBackAsTheStreamGivesIt)
{
    const struct
    {
        const char* format;
        int type;
    } cases[] = {{"dali", 133},    {"dvr", 139},   {"hengyi", 129}, {"huanghe", 130}, {"langchi", 131},
                 {"lvff", 134},    {"mdvrx", 137}, {"pu8000", 138}, {"sanli", 143},   {"tdwy", 132},
                 {"zwsj", 142},    {"hik", 144},   {"h3c", 135},    {"liyuan", 147}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.format);
        const std::string path = makerFile(c.format);
        // The stream is the reference here, so this test shows that both ways agree, not that the
        // bytes are those of the fixture. The same type number is given to both, so nothing is
        // left to detection.
        const std::vector<Got> streamed = feedAll(ctest::readFile(path), 997, c.type);
        Collector indexed;
        const int h = indexFile(path, &indexed, c.type);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(indexed.done);
        // Frame types 1 (video) and 2 (audio) are compared in separate passes, as n is the
        // position within one kind. A format without sound has an empty expected list, and an
        // indexed audio frame would then fail.
        for (int kind : {1, 2})
        {
            SCOPED_TRACE(kind);
            const std::vector<Got> expected = ofType(streamed, kind);
            size_t n = 0;
            for (Indexed& e : indexed.frames)
            {
                if (e.frame.frameType != kind)
                    continue;
                SCOPED_TRACE(n);
                ASSERT_LT(n, expected.size());
                SP_FrameInfo f = e.frame;
                ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &e.index, &f));
                EXPECT_EQ(expected[n].data, Bytes(f.frameData, f.frameData + f.frameDataLen));
                EXPECT_EQ(expected[n].body, Bytes(f.frameBody, f.frameBody + f.frameBodyLen));
                ++n;
            }
            // Catches an index that ends before the stream does.
            EXPECT_EQ(expected.size(), n);
        }
        SP_Destroy(h);
    }
}

} // namespace

namespace {

TEST(IfvFile, IndexedFromTheChunksAndReadBack)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    Collector c;
    const int h = indexFile(makerFile("ifv"), &c, 140);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(c.done);
    ASSERT_EQ(aus.size(), c.frames.size());
    for (size_t n = 0; n < c.frames.size(); ++n)
    {
        Indexed& e = c.frames[n];
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, e.frame.frameSubType) << n;
        EXPECT_EQ(4, e.frame.encodeType);
        EXPECT_EQ(176, e.frame.width);
        EXPECT_EQ(int(n + 1), e.frame.frameSeq);
        // The time stamp is in whole seconds at 40 ms a picture, so the integer division gives 0
        // up to picture 24.
        EXPECT_EQ(int(40 * n / 1000), e.frame.timeStamp);
        SP_FrameInfo f = e.frame;
        ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &e.index, &f));
        EXPECT_EQ(aus[n], Bytes(f.frameBody, f.frameBody + f.frameBodyLen)) << n;
    }
    EXPECT_EQ(2u, c.stats.keyFrames);
    SP_Destroy(h);
}

TEST(IfvFile, DamagedIndexChunksEndTheWalk)
{
    Bytes f = ctest::readFile(makerFile("ifv"));
    // This is 200, which puts the two cleared bytes at 320 and 321. The sum follows the layout the
    // generator writes and has to change with it.
    const size_t firstChunk = 68 + 56 + 48 + 28;
    f[firstChunk + 48 + 56 + 16] = 0; // second chunk: size 0 would never move on
    f[firstChunk + 48 + 56 + 17] = 0;
    // The damaged copy gets a name of its own, so the generated file stays as it was.
    const std::string path = ctest::tempDir() + "/damaged.ifv";
    ctest::writeFile(path, f);
    Collector c;
    const int h = indexFile(path, &c, 140);
    ASSERT_GT(h, 0);
    // The file still opens and indexing still reports its end; the damage only cuts the list down
    // to the two frames expected below.
    EXPECT_TRUE(c.done);
    EXPECT_EQ(2u, c.frames.size());
    SP_Destroy(h);
}

} // namespace
