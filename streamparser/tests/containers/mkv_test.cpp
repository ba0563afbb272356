// Matroska files made by ffmpeg and mkvmerge (every lacing): index against ffprobe, read-back decoded.
#include "Helpers.h"
#include "StreamParser/MKVFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

using namespace ctest;

namespace {

struct Got
{
    std::mutex lock;
    std::vector<std::pair<SP_IndexInfo, SP_FrameInfo>> frames;
    std::atomic<bool> done{false};
    SP_IndexStatistics stats{};
};

int onEnd(void*, const void* stats, void* user)
{
    Got* g = static_cast<Got*>(user);
    g->stats = *static_cast<const SP_IndexStatistics*>(stats);
    g->done = true;
    return 0;
}

int onIndex(void*, SP_FrameInfo* f, SP_IndexInfo* i, int, void* user)
{
    Got* g = static_cast<Got*>(user);
    if (!f || !i)
    {
        g->done = true;
        return 0;
    }
    std::lock_guard<std::mutex> l(g->lock);
    g->frames.emplace_back(*i, *f);
    return 0;
}

struct Case
{
    const char* name;
    const char* remux; // mkvmerge options, "" for ffmpeg's own file
    const char* audio; // ffmpeg audio codec
};

class MkvFiles : public ::testing::TestWithParam<Case>
{
};

TEST_P(MkvFiles, IndexMatchesProbeAndReadBackDecodes)
{
    const Case& c = GetParam();
    const std::string base = tempDir() + "/" + c.name;
    // Parameter sets in front of every key frame, as cameras write them: only such key frames are indexed.
    ASSERT_EQ(run(std::string("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
                  "-c:v libx264 -g 10 -bsf:v dump_extra=freq=keyframe -c:a ") + c.audio + " '" + base + ".src.mkv'"), 0);
    std::string path = base + ".src.mkv";
    if (*c.remux)
    {
        path = base + ".mkv";
        ASSERT_EQ(run(std::string("mkvmerge -q -o '") + path + "' " + c.remux + " '" + base + ".src.mkv'"), 0);
    }
    Got g;
    int h = SP_CreateFileParser(0, path.c_str(), onIndex, nullptr, &g);
    ASSERT_GT(h, 0);
    for (int i = 0; i < 30000 && !g.done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g.done);
    std::map<int, std::vector<Probe>> probe;
    for (const Probe& p : probePackets(path))
        probe[p.stream].push_back(p);
    std::vector<std::pair<SP_IndexInfo, SP_FrameInfo>> video, audio;
    for (auto& x : g.frames)
        (x.second.frameType == 1 ? video : audio).push_back(x);
    ASSERT_EQ(video.size(), probe[0].size());
    ASSERT_EQ(audio.size(), probe[1].size());
    Bytes all = readFile(path);
    for (size_t i = 0; i < video.size(); ++i)
    {
        EXPECT_EQ(static_cast<long>(video[i].first.frameLength), probe[0][i].size) << i;
        EXPECT_EQ(video[i].second.frameSubType == 0, probe[0][i].key) << i;
    }
    for (size_t i = 0; i < audio.size(); ++i)
    {
        EXPECT_EQ(static_cast<long>(audio[i].first.frameLength), probe[1][i].size) << i;
        // Compressed or not, the sound is decoded to 16-bit samples.
        EXPECT_EQ(audio[i].second.bitsPerSample, 16) << i;
    }
    // Each frame at its block's time; laced frames behind the first at the track's frame duration.
    for (int stream = 0; stream < 2; ++stream)
    {
        const std::vector<long> times = probeTimes(path, stream);
        const auto& frames = stream == 0 ? video : audio;
        ASSERT_EQ(times.size(), frames.size()) << stream;
        for (size_t i = 0; i < frames.size(); ++i)
        {
            if (times[i] < 0)
                continue;
            EXPECT_NEAR(frames[i].second.timeStamp, times[i], 1) << stream << " " << i;
        }
    }
    // Laced frames sit back to back.
    for (size_t i = 1; i < audio.size(); ++i)
        EXPECT_GT(audio[i].first.frameOffset, audio[i - 1].first.frameOffset);
    Bytes es, aac;
    for (auto& x : g.frames)
    {
        SP_IndexInfo idx = x.first;
        SP_FrameInfo f = x.second;
        ASSERT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 0);
        Bytes& to = x.second.frameType == 1 ? es : aac;
        to.insert(to.end(), f.frameData, f.frameData + f.frameDataLen);
    }
    SP_Destroy(h);
    writeFile(path + ".h264", es);
    writeFile(path + ".aac", aac);
    EXPECT_EQ(decodedFrames(path + ".h264", "h264"), static_cast<int>(video.size()));
    if (std::string(c.audio) == "aac")
    {
        EXPECT_EQ(decodedFrames(path + ".aac", "aac"), static_cast<int>(audio.size()));
    }
}

// ffmpeg keeps the parameter sets in CodecPrivate only: its key frames open with an SEI or a bare
// IDR slice. Each is a key frame, handed out with the parameter sets in front, and every frame
// carries its block's time.
TEST(MkvFile, KeyFramesWithParameterSetsOnlyInCodecPrivateAreIndexedWithThem)
{
    const std::string path = tempDir() + "/outofband.mkv";
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -g 10 -bf 2 '" + path + "'"), 0);
    const std::vector<Probe> probe = probePackets(path);
    const std::vector<long> times = probeTimes(path, 0);
    ASSERT_EQ(probe.size(), 50u);
    ASSERT_EQ(times.size(), 50u);
    Got g;
    const int h = SP_CreateFileParser(0, path.c_str(), onIndex, onEnd, &g);
    ASSERT_GT(h, 0);
    for (int i = 0; i < 30000 && !g.done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g.done);
    ASSERT_EQ(g.frames.size(), 50u);
    Bytes es;
    for (size_t i = 0; i < g.frames.size(); ++i)
    {
        SP_IndexInfo idx = g.frames[i].first;
        SP_FrameInfo f = g.frames[i].second;
        EXPECT_EQ(f.frameSeq, static_cast<int>(i) + 1);
        EXPECT_EQ(f.frameSubType == 0, probe[i].key) << i;
        EXPECT_EQ(f.timeStamp, times[i]) << i;
        EXPECT_EQ(f.deinterlace, 2) << i;
        EXPECT_EQ(f.frameRate, 25) << i;
        ASSERT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 0) << i;
        if (probe[i].key)
        {
            EXPECT_EQ(f.frameData[4] & 0x1F, 7) << i;
        }
        es.insert(es.end(), f.frameData, f.frameData + f.frameDataLen);
    }
    EXPECT_EQ(g.stats.videoFrames, 50u);
    EXPECT_EQ(g.stats.keyFrames, 5u);
    SP_Destroy(h);
    // Played from the first key frame on, as a decoder meets them.
    writeFile(path + ".h264", es);
    EXPECT_EQ(decodedFrames(path + ".h264", "h264"), 50);
}

// A file none of whose tracks the reader hands out is refused at the open, the log saying why:
// VP9 with Opus, and mkvmerge's zlib tracks both named encrypted (an empty ContentEncryption in
// place of the empty ContentCompression).
TEST(MkvFile, AFileWithNoTrackToReadIsRefusedAtTheOpen)
{
    const std::string source = "ffmpeg -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 ";
    const std::string vp9 = tempDir() + "/vp9_opus.mkv";
    ASSERT_EQ(run(source + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus '" + vp9 + "'"), 0);
    const std::string plain = tempDir() + "/plain.mkv", zlib = tempDir() + "/zlib.mkv";
    ASSERT_EQ(run(source + "-c:v libx264 -c:a aac '" + plain + "'"), 0);
    ASSERT_EQ(run("mkvmerge -q -o '" + zlib + "' --compression 0:zlib --compression 1:zlib '" + plain + "'"), 0);
    Bytes bytes = readFile(zlib);
    const uint8_t compression[] = {0x62, 0x40, 0x83, 0x50, 0x34, 0x80};
    size_t tracks = 0;
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), compression, compression + 6)) != bytes.end(); ++tracks)
        at[4] = 0x35;
    ASSERT_EQ(tracks, 2u);
    const std::string encrypted = tempDir() + "/encrypted.mkv";
    writeFile(encrypted, bytes);
    for (const std::string& path : {vp9, encrypted})
    {
        LogLines log;
        Got g;
        EXPECT_EQ(SP_CreateFileParser(0, path.c_str(), onIndex, onEnd, &g), 0) << path;
        EXPECT_TRUE(log.contains("nothing in the file can be played: none of its tracks is of a codec and packing that are read"))
            << path << ": " << log.text();
    }
}

// A SimpleBlock of track 1 with EBML lacing: the lace head as given, then `data` payload bytes.
std::vector<uint8_t> ebmlLacedBlock(const std::vector<uint8_t>& head, int data)
{
    std::vector<uint8_t> body = {0x81, 0x00, 0x00, 0x06};
    body.insert(body.end(), head.begin(), head.end());
    body.resize(body.size() + data, 0xAB);
    body.insert(body.begin(), {0xA3, static_cast<uint8_t>(0x40 | body.size() >> 8), static_cast<uint8_t>(body.size())});
    return body;
}

// Lace sizes from the stream that the block cannot hold end that block, whatever their sum, and the
// cluster's next block is still cut (sanitizer builds also check the sums stay in range).
TEST(MkvCluster, LaceSizesBeyondTheBlockEndOnlyThatBlock)
{
    const std::vector<uint8_t> sane = ebmlLacedBlock({0x02, 0x83, 0xBF}, 10); // 3, 3, rest 4
    std::vector<uint8_t> hugeFirst = {0x01, 0x01, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> growing = {99, 0x83};
    for (int k = 0; k < 98; ++k)
        growing.insert(growing.end(), {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    const struct
    {
        const char* name;
        std::vector<uint8_t> head;
    } cases[] = {{"first lace past the block", hugeFirst}, {"deltas that add up past any size", growing}};
    for (const auto& c : cases)
    {
        std::vector<uint8_t> cluster = ebmlLacedBlock(c.head, 10);
        cluster.insert(cluster.end(), sane.begin(), sane.end());
        Orvex::StreamParser::CMKVClusterReader reader;
        ASSERT_EQ(SP_OK, reader.Parse(cluster.data(), static_cast<int>(cluster.size()))) << c.name;
        ASSERT_EQ(3u, reader.blocks.size()) << c.name;
        const uint32_t sizes[] = {3, 3, 4};
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(sizes[k], reader.blocks[k].size) << c.name << " lace " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Made, MkvFiles,
                         ::testing::Values(Case{"ffmpeg", "", "aac"}, Case{"xiph", "--engage lacing_xiph", "aac"},
                                           Case{"ebml", "--engage lacing_ebml", "aac"},
                                           Case{"blockgroups", "--engage no_simpleblocks", "aac"},
                                           Case{"unlaced", "--disable-lacing", "aac"},
                                           Case{"pcm_fixed", "", "pcm_s16le"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
