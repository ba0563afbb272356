// ASF files made by ffmpeg: frames as ffprobe reports them, read-back that decodes.
#include "FormatHelpers.h"

#include "StreamParser/ASFFile.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

std::string asfFile()
{
    static std::string p;
    if (p.empty())
    {
        p = ctest::tempDir() + "/av.asf";
        ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                   "sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -g 12 -bf 0 -c:a wmav2 -b:a 64k '" + p + "'");
    }
    return p;
}

TEST(ASFFile, IndexMatchesFfprobeAndReadBackDecodes)
{
    const std::string path = asfFile();
    std::vector<ctest::Probe> pv, pa;
    long audioBytes = 0;
    for (const ctest::Probe& p : ctest::probePackets(path))
    {
        (p.stream == 0 ? pv : pa).push_back(p);
        if (p.stream == 1)
            audioBytes += p.size;
    }
    ASSERT_FALSE(pv.empty());
    Collector c;
    const int h = indexFile(path, &c, 9);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(c.done);
    std::vector<Indexed> video, audio;
    for (const Indexed& e : c.frames)
        (e.frame.frameType == 1 ? video : audio).push_back(e);
    ASSERT_EQ(pv.size(), video.size());
    for (size_t n = 0; n < video.size(); ++n)
    {
        EXPECT_EQ(pv[n].key ? 0 : 1, video[n].frame.frameSubType) << n;
        EXPECT_EQ(uint32_t(pv[n].size), video[n].index.frameLength) << n;
        EXPECT_EQ(4, video[n].frame.encodeType);
        EXPECT_EQ(9, video[n].frame.streamType);
        EXPECT_EQ(320, video[n].frame.width);
        EXPECT_EQ(240, video[n].frame.height);
    }
    EXPECT_EQ(25, video.back().frame.frameRate);
    // Audio objects cut by packet boundaries come out whole, one frame per ffprobe packet.
    ASSERT_EQ(pa.size(), audio.size());
    long indexedAudio = 0;
    for (size_t n = 0; n < audio.size(); ++n)
    {
        EXPECT_EQ(2, audio[n].frame.frameType);
        EXPECT_EQ(44100, audio[n].frame.samplesPerSec);
        EXPECT_EQ(uint32_t(pa[n].size), audio[n].index.frameLength) << n;
        indexedAudio += audio[n].index.frameLength;
    }
    EXPECT_EQ(audioBytes, indexedAudio);
    EXPECT_EQ(pv.size(), c.stats.videoFrames);

    // The parameter sets travel in the stream properties; records carry them as private data.
    ASSERT_GT(video[0].frame.privDataLen, 0);
    SP_FrameInfo first = video[0].frame;
    ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &video[0].index, &first));
    ASSERT_TRUE(first.privData);
    Bytes es(first.privData, first.privData + first.privDataLen);
    int failures = 0;
    const Bytes frames = readBack(h, &c, 1, &failures);
    es.insert(es.end(), frames.begin(), frames.end());
    EXPECT_EQ(0, failures);
    const Bytes wma = readBack(h, &c, 2, &failures);
    EXPECT_EQ(0, failures);
    EXPECT_EQ(size_t(audioBytes), wma.size());
    SP_Destroy(h);
    const std::string esPath = ctest::tempDir() + "/asf-back.h264";
    ctest::writeFile(esPath, es);
    EXPECT_EQ(int(pv.size()), ctest::decodedFrames(esPath, "h264"));
}

// Encoders write the compression FourCC in either case.
TEST(ASFFile, LowerCaseFourccIsRecognised)
{
    Bytes a = ctest::readFile(asfFile());
    const uint8_t upper[4] = {'H', '2', '6', '4'};
    auto at = std::search(a.begin(), a.begin() + std::min<size_t>(a.size(), 4096), upper, upper + 4);
    ASSERT_NE(a.begin() + std::min<size_t>(a.size(), 4096), at);
    *at = 'h';
    const std::string path = ctest::tempDir() + "/lower.asf";
    ctest::writeFile(path, a);
    Collector c;
    const int h = indexFile(path, &c, 9);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(c.done);
    size_t video = 0;
    for (const Indexed& e : c.frames)
        if (e.frame.frameType == 1)
        {
            ++video;
            EXPECT_EQ(4, e.frame.encodeType);
        }
    EXPECT_GT(video, 0u);
    SP_Destroy(h);
}

TEST(ASFFile, DamagedFilesEndWithAnErrorOrNoFrames)
{
    Bytes a = ctest::readFile(asfFile());
    ASSERT_GT(a.size(), 4096u);
    const std::string cut = ctest::tempDir() + "/cut.asf";
    // The data object cut short: what it holds is indexed and read back. Its header's sizes run
    // wild as well: no stream of pictures or sound is found in it, and the open is refused.
    a.resize(a.size() / 3);
    for (const bool wild : {false, true})
    {
        if (wild)
            for (size_t at = 40; at < 4000 && at + 8 < a.size(); at += 97)
                a[at] ^= 0x5A;
        ctest::writeFile(cut, a);
        Collector c;
        const int h = indexFile(cut, &c, 9);
        if (wild)
        {
            EXPECT_EQ(h, 0);
            continue;
        }
        ASSERT_GT(h, 0);
        EXPECT_TRUE(c.done);
        int failures = 0;
        readBack(h, &c, 1, &failures);
        SP_Destroy(h);
    }
}

// A file none of whose streams is of a codec the reader reads (VP8 with WMA) is refused at the
// open, the log saying why.
TEST(ASFFile, AFileWithNothingToPlayIsRefusedAtTheOpen)
{
    const std::string path = ctest::tempDir() + "/vp8_wma.asf";
    ASSERT_EQ(0, ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=8000 "
                            "-t 1 -c:v libvpx -c:a wmav2 '" + path + "'"));
    ctest::LogLines log;
    Collector c;
    EXPECT_EQ(indexFile(path, &c, 0), 0);
    EXPECT_TRUE(log.contains("nothing in the file can be played: none of its streams is of a codec that is read")) << log.text();
}

std::string makerAsf(const std::string& kind, bool single)
{
    const std::string out = ctest::tempDir() + "/" + kind + (single ? "-single" : "") + ".asf";
    EXPECT_EQ(0, ctest::run(std::string("python3 ") + MAKERASF_PATH + " " + kind + " '" + h264Fixture() + "' '" + out +
                            "'" + (single ? " --single --packet 700" : "")));
    return out;
}

bool contains(const Bytes& hay, const Bytes& needle)
{
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Video objects that hold another maker's private frames (FourCC "HKH4"): group and block
// frames are described as such, program-stream frames are demultiplexed; both read back.
TEST(ASFFile, PrivateFramesAreDescribedAndReadBack)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    ASSERT_EQ(10u, aus.size());
    for (const char* kind : {"hik", "hikps"})
        for (bool single : {false, true})
        {
            SCOPED_TRACE(std::string(kind) + (single ? " single" : " multiple"));
            const bool ps = std::string(kind) == "hikps";
            const std::string path = makerAsf(kind, single);
            std::vector<ctest::Probe> pv;
            for (const ctest::Probe& p : ctest::probePackets(path))
                if (p.stream == 0)
                    pv.push_back(p);
            ASSERT_EQ(aus.size(), pv.size());
            Collector c;
            const int h = indexFile(path, &c, 9);
            ASSERT_GT(h, 0);
            ASSERT_TRUE(c.done);
            std::vector<Indexed> video, audio;
            for (const Indexed& e : c.frames)
                (e.frame.frameType == 1 ? video : audio).push_back(e);
            ASSERT_EQ(aus.size(), video.size());
            ASSERT_EQ(aus.size(), audio.size());
            for (size_t n = 0; n < video.size(); ++n)
            {
                const SP_FrameInfo& f = video[n].frame;
                EXPECT_EQ(n % 5 == 0 ? 0 : 1, f.frameSubType) << n;
                EXPECT_EQ(uint32_t(pv[n].size), video[n].index.frameLength) << n;
                EXPECT_EQ(176, f.width) << n;
                EXPECT_EQ(144, f.height) << n;
                EXPECT_EQ(int(n) + 1, f.frameSeq) << n;
                EXPECT_EQ(ps ? 4 : 129, f.encodeType) << n;
                if (!ps)
                {
                    EXPECT_EQ(25, f.frameRate) << n;
                    EXPECT_EQ(n == 1 ? 0 : 2, f.deinterlace) << n;
                }
            }
            for (const Indexed& e : audio)
            {
                EXPECT_EQ(160, e.frame.frameDataLen);
                EXPECT_EQ(14, e.frame.encodeType);
                EXPECT_EQ(8000, e.frame.samplesPerSec);
                // 8000 bytes a second at 8000 Hz: the bit rate gives 8 bits a sample.
                EXPECT_EQ(64000, e.frame.audioBitRate);
                EXPECT_EQ(8, e.frame.bitsPerSample);
                EXPECT_EQ(1, e.frame.channels);
            }

            // Read-back: a block frame comes out described as when indexed, a program-stream
            // frame as the object it was found in.
            for (size_t n = 0; n < video.size(); ++n)
            {
                SP_IndexInfo index = video[n].index;
                SP_FrameInfo f = video[n].frame;
                ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &index, &f)) << n;
                ASSERT_TRUE(f.frameBody);
                const Bytes body(f.frameBody, f.frameBody + f.frameBodyLen);
                EXPECT_TRUE(contains(body, aus[n])) << n;
                if (ps)
                {
                    EXPECT_EQ(pv[n].size, long(body.size())) << n;
                    EXPECT_EQ(Bytes({0, 0, 1, 0xBA}), Bytes(body.begin(), body.begin() + 4)) << n;
                }
                else
                {
                    EXPECT_EQ(aus[n].size() + 20, body.size()) << n;
                    EXPECT_EQ(video[n].frame.frameSubType, f.frameSubType) << n;
                    EXPECT_EQ(video[n].frame.frameSeq, f.frameSeq) << n;
                    EXPECT_EQ(176, f.width) << n;
                }
            }
            Bytes wave;
            for (int k = 0; k < 160; ++k)
                wave.push_back(uint8_t(k));
            for (const Indexed& e : audio)
            {
                SP_IndexInfo index = e.index;
                SP_FrameInfo f = e.frame;
                ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &index, &f));
                ASSERT_TRUE(f.frameBody);
                EXPECT_EQ(wave, Bytes(f.frameBody, f.frameBody + f.frameBodyLen));
            }
            SP_Destroy(h);
        }
}

// A first key frame that holds only the parameter sets is kept and put in front of every later
// key frame; other frames pass unchanged, so the read-back stream decodes.
TEST(ASFFile, ParameterSetsOfTheFirstKeyFrameLeadEveryKeyFrame)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    ASSERT_EQ(10u, aus.size());
    const std::string path = makerAsf("h264-ps", false);
    Collector c;
    const int h = indexFile(path, &c, 9);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(c.done);
    std::vector<Indexed> video;
    for (const Indexed& e : c.frames)
        if (e.frame.frameType == 1)
            video.push_back(e);
    ASSERT_EQ(aus.size() + 1, video.size());
    ASSERT_LE(video[0].index.frameLength, 99u);
    SP_FrameInfo f = video[0].frame;
    ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &video[0].index, &f));
    const Bytes sets(f.frameBody, f.frameBody + f.frameBodyLen);
    EXPECT_EQ(video[0].index.frameLength, sets.size());
    Bytes es = sets;
    for (size_t k = 1; k < video.size(); ++k)
    {
        const size_t n = k - 1;
        f = video[k].frame;
        ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &video[k].index, &f)) << n;
        const Bytes body(f.frameBody, f.frameBody + f.frameBodyLen);
        Bytes want = n % 5 == 0 ? sets : Bytes();
        want.insert(want.end(), n == 0 ? aus[0].begin() + sets.size() : aus[n].begin(), aus[n].end());
        EXPECT_EQ(want, body) << n;
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, f.frameSubType) << n;
        es.insert(es.end(), body.begin(), body.end());
    }
    SP_Destroy(h);
    const std::string esPath = ctest::tempDir() + "/asf-sets.h264";
    ctest::writeFile(esPath, es);
    EXPECT_EQ(int(aus.size()), ctest::decodedFrames(esPath, "h264"));
}

// Frames of another maker's encoder: indexed and read back as the object as stored followed by
// the H.264 units its length bytes name, the body being those units.
TEST(ASFFile, N264FramesCarryTheConvertedUnitsIndexedAndReadBack)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    ASSERT_EQ(10u, aus.size());
    for (const char* kind : {"n264", "n264-ps"})
    {
        SCOPED_TRACE(kind);
        // "n264-ps" opens with a short key frame of parameter sets only: nothing is put in front of
        // later frames for it, since the units are found by their lengths.
        const bool split = std::string(kind) == "n264-ps";
        const std::string path = makerAsf(kind, false);
        Collector c;
        const int h = indexFile(path, &c, 9);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(c.done);
        std::vector<Indexed> video;
        for (const Indexed& e : c.frames)
            if (e.frame.frameType == 1)
                video.push_back(e);
        ASSERT_EQ(aus.size() + (split ? 1 : 0), video.size());
        for (size_t k = 0; k < video.size(); ++k)
        {
            SCOPED_TRACE(k);
            const Indexed& e = video[k];
            EXPECT_EQ(4, e.frame.encodeType);
            EXPECT_EQ(9, e.frame.streamType);
            EXPECT_EQ(int64_t(e.index.frameLength) + e.frame.frameBodyLen, e.frame.frameDataLen);
            SP_IndexInfo index = e.index;
            SP_FrameInfo f = e.frame;
            ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &index, &f));
            ASSERT_TRUE(f.frameData && f.frameBody);
            // Read back as indexed: the stored object, then the units.
            EXPECT_EQ(e.frame.frameDataLen, f.frameDataLen);
            EXPECT_EQ(e.frame.frameBodyLen, f.frameBodyLen);
            EXPECT_EQ(f.frameData + e.index.frameLength, f.frameBody);
            const Bytes stored(f.frameData, f.frameData + e.index.frameLength);
            std::vector<uint8_t> units;
            Orvex::StreamParser::CASFFile::ConvertN264(stored.data(), static_cast<int>(stored.size()), &units);
            EXPECT_EQ(Bytes(units.begin(), units.end()), Bytes(f.frameBody, f.frameBody + f.frameBodyLen));
            if (!split)
            {
                EXPECT_EQ(withLongStartCodes(aus[k], true), Bytes(f.frameBody, f.frameBody + f.frameBodyLen));
            }
        }
        SP_Destroy(h);
    }
}

TEST(ASFFile, N264ConversionTakesTheUnitsTheLengthsName)
{
    // A start code at the very start has no length in front of it and is stepped over; an SPS
    // takes 16 bytes; a slice takes the length stored before its start code plus one.
    Bytes f = {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    f.insert(f.end(), {0xAA, 6, 0, 0xBB, 0, 0, 0, 1, 0x65, 0x10, 1, 2});
    f.insert(f.end(), {0, 0, 0, 0, 0, 0});
    std::vector<uint8_t> out;
    Orvex::StreamParser::CASFFile::ConvertN264(f.data(), static_cast<int>(f.size()), &out);
    Bytes want(f.begin(), f.begin() + 16);
    want.insert(want.end(), {0, 0, 0, 1, 0x65, 0x10, 1});
    EXPECT_EQ(want, Bytes(out.begin(), out.end()));
}

} // namespace
