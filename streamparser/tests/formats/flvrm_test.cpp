// FLV and RealMedia made by ffmpeg, H3c blocks made by the python fixture generator.
#include "FormatHelpers.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

std::string makeFile(const std::string& name, const std::string& args)
{
    const std::string path = ctest::tempDir() + "/" + name;
    EXPECT_EQ(0, ctest::run("ffmpeg -y -v error " + args + " '" + path + "'"));
    return path;
}

std::string flvFile()
{
    static std::string p;
    if (p.empty())
        p = makeFile("av.flv", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                               "-t 2 -c:v libx264 -g 12 -bf 0 -c:a aac -b:a 64k");
    return p;
}

TEST(FlvStream, FramesMatchFfprobeAndAvcKeyFramesCarryTheParameterSets)
{
    const std::string path = flvFile();
    const std::vector<ctest::Probe> packets = ctest::probePackets(path);
    ASSERT_FALSE(packets.empty());
    const std::vector<Got> all = feedAll(ctest::readFile(path), 1500, 18);
    std::vector<Got> video = ofType(all, 1), audio = ofType(all, 2);
    // The AVC sequence header (and end of sequence) are delivered as records without body.
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video[0].body.empty());
    video.erase(std::remove_if(video.begin(), video.end(), [](const Got& g) { return g.body.empty(); }), video.end());
    std::vector<ctest::Probe> pv, pa;
    for (const ctest::Probe& p : packets)
        (p.stream == 0 ? pv : pa).push_back(p);
    ASSERT_EQ(pv.size(), video.size());
    ASSERT_EQ(pa.size(), audio.size());
    for (size_t n = 0; n < video.size(); ++n)
    {
        EXPECT_EQ(pv[n].key ? 0 : 1, video[n].info.frameSubType) << n;
        EXPECT_EQ(4, video[n].info.encodeType);
        EXPECT_EQ(320, video[n].info.width);
        EXPECT_EQ(240, video[n].info.height);
        EXPECT_EQ(0, video[n].info.frameStatus);
        ASSERT_GE(video[n].body.size(), 5u);
        EXPECT_EQ(Bytes({0, 0, 0, 1}), Bytes(video[n].body.begin(), video[n].body.begin() + 4));
        if (pv[n].key)
        {
            EXPECT_EQ(7, video[n].body[4] & 0x1F) << "key frame starts with the SPS";
        }
    }
    for (size_t n = 0; n < audio.size(); ++n)
    {
        EXPECT_EQ(26, audio[n].info.encodeType);
        // ADTS header + raw AAC; ffprobe reports the raw size.
        EXPECT_EQ(size_t(pa[n].size) + 7, audio[n].body.size()) << n;
        EXPECT_EQ(0xFF, audio[n].body[0]);
    }
}

TEST(FlvFile, IndexedFramesReadBackDecodeCleanly)
{
    const std::string path = flvFile();
    const std::vector<ctest::Probe> packets = ctest::probePackets(path);
    size_t videoPackets = 0, keys = 0;
    for (const ctest::Probe& p : packets)
        if (p.stream == 0)
            ++videoPackets, keys += p.key;
    Collector c;
    const int h = indexFile(path, &c, 18);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(c.done);
    size_t indexedKeys = 0;
    for (const Indexed& e : c.frames)
        indexedKeys += e.frame.encodeType == 4 && e.frame.frameSubType == 0;
    EXPECT_EQ(keys, indexedKeys);
    int failures = 0;
    const Bytes es = readBack(h, &c, 1, &failures);
    EXPECT_EQ(0, failures);
    const Bytes aac = readBack(h, &c, 2, &failures);
    EXPECT_EQ(0, failures);
    SP_Destroy(h);
    const std::string esPath = ctest::tempDir() + "/flv-back.h264", aacPath = ctest::tempDir() + "/flv-back.aac";
    ctest::writeFile(esPath, es);
    ctest::writeFile(aacPath, aac);
    EXPECT_EQ(int(videoPackets), ctest::decodedFrames(esPath, "h264"));
    EXPECT_EQ("", ctest::output("ffmpeg -v error -f aac -i '" + aacPath + "' -f null - 2>&1"));
}

TEST(FlvStream, TagFieldsFromHandMadeTags)
{
    // G.711 A-law audio tag with flags 0x72 and a time stamp with its extension byte.
    Bytes tag = {8, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0x72, 1, 2, 3, 4, 0, 0, 0, 16};
    Bytes s = tag;
    s.insert(s.end(), tag.begin(), tag.end());
    s[s.size() - 1] = 15; // a wrong PreviousTagSize marks the second tag
    const std::vector<Got> all = feedAll(s, 7, 18);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(14, all[0].info.encodeType);
    EXPECT_EQ(5500, all[0].info.samplesPerSec);
    EXPECT_EQ(16, all[0].info.bitsPerSample);
    EXPECT_EQ(1, all[0].info.channels);
    EXPECT_EQ(33554431, all[0].info.timeStamp);
    EXPECT_EQ(Bytes({1, 2, 3, 4}), all[0].body);
    EXPECT_EQ(0, all[0].info.frameStatus);
    EXPECT_EQ(2, all[1].info.frameStatus);
}

TEST(RMStream, RealVideoFramesMatchFfprobe)
{
    const std::string path = makeFile("v.rm", "-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v rv20 -g 10 -b:v 200k -an");
    const std::vector<ctest::Probe> packets = ctest::probePackets(path);
    ASSERT_FALSE(packets.empty());
    const std::vector<Got> video = ofType(feedAll(ctest::readFile(path), 2000, 30), 1);
    ASSERT_EQ(packets.size(), video.size());
    for (size_t n = 0; n < video.size(); ++n)
    {
        EXPECT_EQ(packets[n].key ? 0 : 1, video[n].info.frameSubType) << n;
        // ffmpeg hands out a one-slice table (9 bytes) in front of the slice data.
        EXPECT_EQ(size_t(packets[n].size), video[n].body.size() + 9) << n;
        EXPECT_EQ(0, video[n].info.frameStatus);
        EXPECT_EQ(43, video[n].info.encodeType);
        EXPECT_EQ(176, video[n].info.width);
        EXPECT_EQ(144, video[n].info.height);
    }
}

// RealAudio as ffmpeg muxes it: alone in stream 0, or in front of the video. Every audio packet
// is one frame whose body is the packet payload ffprobe reports (same bytes at the same place).
TEST(RMStream, RealAudioFramesMatchFfprobe)
{
    struct Case
    {
        const char* name;
        const char* args;
        int encodeType, rate, channels, videoFrames;
    } cases[] = {
        {"ac3.rm", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a ac3 -b:a 96k", 49, 44100, 1, 0},
        {"ra144.rm", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a real_144", 0, 8000, 1, 0},
        {"audio-first.rm", "-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                           "-t 2 -map 1:a -map 0:v -c:v rv20 -g 10 -b:v 200k -c:a ac3 -ac 2", 49, 44100, 2, 50},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(c.name, c.args);
        const Bytes file = ctest::readFile(path);
        std::vector<ctest::Probe> pa;
        size_t pv = 0;
        for (const ctest::Probe& p : ctest::probePackets(path, "-select_streams a"))
            pa.push_back(p);
        pv = ctest::probePackets(path, "-select_streams v").size();
        ASSERT_FALSE(pa.empty());
        ASSERT_EQ(size_t(c.videoFrames), pv);
        const std::vector<Got> all = feedAll(file, 1000, 30);
        const std::vector<Got> audio = ofType(all, 2);
        EXPECT_EQ(pv, ofType(all, 1).size());
        ASSERT_EQ(pa.size(), audio.size());
        for (size_t n = 0; n < audio.size(); ++n)
        {
            const SP_FrameInfo& f = audio[n].info;
            ASSERT_EQ(size_t(pa[n].size), audio[n].body.size()) << n;
            ASSERT_GE(pa[n].pos, 0);
            EXPECT_TRUE(std::equal(audio[n].body.begin(), audio[n].body.end(), file.begin() + pa[n].pos)) << n;
            EXPECT_EQ(c.encodeType, f.encodeType);
            EXPECT_EQ(c.rate, f.samplesPerSec);
            EXPECT_EQ(16, f.bitsPerSample);
            EXPECT_EQ(c.channels, f.channels);
            EXPECT_EQ(int(n) + 1, f.frameSeq);
            EXPECT_EQ(30, f.streamType);
        }
    }
}

TEST(H3cStream, BlocksAreJoinedUpToTheEndOfFrameMark)
{
    const std::string out = ctest::tempDir() + "/h3c.bin";
    ASSERT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " h3c '" + h264Fixture() + "' '" + out + "'"));
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    const std::vector<Got> all = feedAll(ctest::readFile(out), 333, 135);
    const std::vector<Got> video = ofType(all, 1);
    ASSERT_EQ(aus.size(), video.size());
    for (size_t n = 0; n < video.size(); ++n)
    {
        EXPECT_EQ(aus[n], video[n].body) << n;
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, video[n].info.frameSubType) << n;
    }
    EXPECT_EQ(aus.size(), ofType(all, 2).size());
}

} // namespace
