// MP4 files made by ffmpeg: the index against ffprobe's packets, read-back decoded by ffmpeg.
#include "Helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

using namespace ctest;

namespace {

// Rewrites the 8-byte free box that ffmpeg leaves in front of mdat into a 64-bit mdat size, and
// every stco into co64 (the moov must follow mdat so that no sample moves).
void widen(const std::string& in, const std::string& out)
{
    const std::string py = R"PY(
import struct,sys
d=bytearray(open(sys.argv[1],'rb').read())
def boxes(b,s,e):
    while s+8<=e:
        n,t=struct.unpack('>I4s',b[s:s+8]); yield s,n,t; s+=n
out=bytearray()
for s,n,t in boxes(d,0,len(d)):
    if t==b'free' and n==8:
        continue
    if t==b'mdat':
        out+=struct.pack('>I4sQ',1,b'mdat',n+8)+d[s+8:s+n]; continue
    if t==b'moov':
        def conv(s,n,t):
            if t==b'stco':
                cnt=struct.unpack('>I',d[s+12:s+16])[0]
                offs=struct.unpack('>%dI'%cnt,d[s+16:s+16+4*cnt])
                body=d[s+8:s+16]+b''.join(struct.pack('>Q',o) for o in offs)
                return struct.pack('>I4s',8+len(body),b'co64')+body
            if t in (b'moov',b'trak',b'mdia',b'minf',b'stbl'):
                body=b''.join(conv(a,b2,c) for a,b2,c in boxes(d,s+8,s+n))
                return struct.pack('>I4s',8+len(body),t)+body
            return bytes(d[s:s+n])
        out+=conv(s,n,t); continue
    out+=d[s:s+n]
open(sys.argv[2],'wb').write(out)
)PY";
    writeFile(tempDir() + "/widen.py", Bytes(py.begin(), py.end()));
    run("python3 " + tempDir() + "/widen.py '" + in + "' '" + out + "'");
}

struct Case
{
    const char* name;
    const char* args;
    const char* videoFormat; // raw format of the read-back video
    bool widen;
};

class Mp4Files : public ::testing::TestWithParam<Case>
{
};

TEST_P(Mp4Files, IndexMatchesProbeAndReadBackDecodes)
{
    const Case& c = GetParam();
    const std::string path = tempDir() + "/" + c.name + ".mp4";
    const std::string made = c.widen ? path + ".src.mp4" : path;
    ASSERT_EQ(run(std::string("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                              "-t 2 ") + c.args + " '" + made + "'"), 0);
    if (c.widen)
        widen(made, path);
    Collector col;
    int h = indexFile(path, &col);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(col.done);
    std::vector<Probe> probe = probePackets(path);
    std::map<int, std::vector<Probe>> byStream;
    for (const Probe& p : probe)
        byStream[p.stream].push_back(p);
    std::vector<Indexed> video, audio;
    for (const Indexed& x : col.frames)
        (x.frame.frameType == 1 ? video : audio).push_back(x);
    ASSERT_EQ(video.size(), byStream[0].size());
    ASSERT_EQ(audio.size(), byStream[1].size());
    EXPECT_TRUE(col.statsSeen);
    EXPECT_EQ(col.stats.videoFrames, video.size());
    for (size_t i = 0; i < video.size(); ++i)
    {
        EXPECT_EQ(video[i].index.frameOffset, byStream[0][i].pos) << i;
        EXPECT_EQ(static_cast<long>(video[i].index.frameLength), byStream[0][i].size) << i;
        EXPECT_EQ(video[i].frame.frameSubType == 0, byStream[0][i].key) << i;
        EXPECT_EQ(video[i].frame.frameSeq, static_cast<int>(i + 1));
    }
    for (size_t i = 0; i < audio.size(); ++i)
    {
        EXPECT_EQ(audio[i].index.frameOffset, byStream[1][i].pos) << i;
        EXPECT_EQ(static_cast<long>(audio[i].index.frameLength), byStream[1][i].size) << i;
        EXPECT_EQ(audio[i].frame.encodeType, 26);
    }
    // Each frame stamped with the time it is presented (its edit applied); the sound the edit
    // skips is played from the edit's start.
    for (int stream = 0; stream < 2; ++stream)
    {
        const std::vector<long> pts = probeTimes(path, stream);
        const std::vector<Indexed>& frames = stream == 0 ? video : audio;
        ASSERT_EQ(pts.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_NEAR(frames[i].frame.timeStamp, std::max(pts[i], 0L), 1) << stream << " " << i;
    }
    // Frames come out in the order of their decode times (what lies before the edit's start
    // counted at the start), video first on a tie.
    std::map<int, std::vector<long>> dts = {{0, probeTimes(path, 0, "dts_time")}, {1, probeTimes(path, 1, "dts_time")}};
    std::map<int, size_t> next;
    long last = -1000000;
    for (const Indexed& x : col.frames)
    {
        const int stream = x.frame.frameType == 1 ? 0 : 1;
        const long t = std::max(dts[stream][next[stream]++], 0L);
        EXPECT_LE(last, t + 1) << stream << " " << next[stream];
        last = t;
    }

    Bytes es, aac;
    for (const Indexed& x : col.frames)
    {
        SP_IndexInfo idx = x.index;
        SP_FrameInfo f = x.frame;
        ASSERT_EQ(SP_GetFrameByIndexInfo(h, &idx, &f), 0);
        ASSERT_TRUE(f.frameData != nullptr);
        Bytes& to = x.frame.frameType == 1 ? es : aac;
        if (x.frame.frameType == 2)
        {
            EXPECT_EQ(f.frameDataLen, static_cast<int>(x.index.frameLength) + 7);
            EXPECT_EQ(f.frameData[0], 0xFF);
            EXPECT_EQ(f.frameData[1], 0xF1);
        }
        to.insert(to.end(), f.frameData, f.frameData + f.frameDataLen);
    }
    SP_Destroy(h);
    writeFile(path + ".es", es);
    writeFile(path + ".aac", aac);
    EXPECT_EQ(decodedFrames(path + ".es", c.videoFormat), static_cast<int>(video.size()));
    EXPECT_EQ(decodedFrames(path + ".aac", "aac"), static_cast<int>(audio.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Made, Mp4Files,
    ::testing::Values(Case{"h264_moov_last", "-c:v libx264 -g 12 -bf 2 -c:a aac", "h264", false},
                      Case{"h264_faststart", "-c:v libx264 -g 10 -c:a aac -movflags +faststart", "h264", false},
                      Case{"h264_wide_sizes_co64", "-c:v libx264 -g 12 -c:a aac", "h264", true},
                      Case{"h264_all_key_frames_no_stss", "-c:v libx264 -pix_fmt yuv420p -g 1 -c:a aac", "h264", false},
                      Case{"h265", "-c:v libx265 -x265-params log-level=none:keyint=10 -c:a aac", "hevc", false},
                      Case{"mpeg4_mov", "-c:v mpeg4 -g 8 -c:a aac -f mov", "m4v", false},
                      // Every sample in movie fragments: based at an offset each fragment names, at
                      // its moof, and one fragment per picture with H.265.
                      Case{"h264_fragmented", "-c:v libx264 -g 12 -bf 2 -c:a aac -movflags frag_keyframe+empty_moov",
                           "h264", false},
                      Case{"h264_fragments_based_at_moof",
                           "-c:v libx264 -g 12 -bf 2 -c:a aac -movflags frag_keyframe+empty_moov+default_base_moof", "h264",
                           false},
                      Case{"h265_fragment_per_frame",
                           "-c:v libx265 -x265-params log-level=none:keyint=10 -c:a aac -movflags frag_every_frame+empty_moov",
                           "hevc", false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Mp4Reader, FileWithoutMoovIsRefusedAtTheOpen)
{
    // ftyp and mdat only: no sample can be found, the type named or detected.
    Bytes d = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0};
    Bytes mdat = {0, 0, 0x10, 0, 'm', 'd', 'a', 't'};
    mdat.resize(0x1000, 0x55);
    d.insert(d.end(), mdat.begin(), mdat.end());
    const std::string path = tempDir() + "/nomoov.mp4";
    writeFile(path, d);
    for (const int type : {15, 0})
    {
        Collector col;
        EXPECT_EQ(indexFile(path, &col, type), 0) << type;
        EXPECT_TRUE(col.frames.empty());
        EXPECT_FALSE(col.statsSeen);
    }
}

// A file whose tracks hold no sample of a codec the reader reads is refused at the open, the log
// saying why: VP9 with Opus, and H.264 with AAC encrypted (cenc). Such a track beside one that is
// read leaves the file open for that one.
TEST(Mp4Reader, AFileWithNothingToPlayIsRefusedAtTheOpen)
{
    const std::string clip = "ffmpeg -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 ";
    const char* vp9 = "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 ";
    const struct
    {
        const char* name;
        std::string options;
        const char* why;
    } refused[] = {
        {"vp9_opus", vp9 + std::string("-c:a libopus"), "none of its tracks is of a codec that is read (sample entry 'vp09', 'Opus')"},
        {"cenc", "-c:v libx264 -c:a aac -encryption_scheme cenc-aes-ctr -encryption_key 76a6c65c5ea762046bd749a2e632ccbb "
                 "-encryption_kid a7e61c373e219033c21091fa607bf3b8",
         "none of its tracks is of a codec that is read (sample entry 'encv', 'enca')"},
    };
    for (const auto& c : refused)
    {
        const std::string path = tempDir() + "/" + c.name + ".mp4";
        ASSERT_EQ(run(clip + c.options + " '" + path + "'"), 0) << c.name;
        LogLines log;
        Collector col;
        EXPECT_EQ(indexFile(path, &col), 0) << c.name;
        EXPECT_TRUE(log.contains(std::string("nothing in the file can be played: ") + c.why)) << c.name << ": " << log.text();
    }
    const std::string path = tempDir() + "/vp9_aac.mp4";
    ASSERT_EQ(run(clip + vp9 + "-c:a aac '" + path + "'"), 0);
    Collector col;
    const int h = indexFile(path, &col);
    ASSERT_GT(h, 0);
    EXPECT_TRUE(col.done);
    size_t sound = 0, indexed = 0;
    for (const Probe& p : probePackets(path))
        sound += p.stream == 1;
    for (const Indexed& f : col.frames)
        indexed += f.frame.frameType == 2 && f.frame.encodeType == 26;
    EXPECT_GT(sound, 0u);
    EXPECT_EQ(indexed, sound);
    SP_Destroy(h);
}

TEST(Mp4Reader, CalendarTimeIsTheCreationDateItself)
{
    // The header's creation time is read as seconds since 1904 without a day lost over leap years.
    const std::string path = tempDir() + "/dated.mp4";
    ASSERT_EQ(run("ffmpeg -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v libx264 "
                  "-metadata creation_time=2016-03-03T12:30:45Z '" + path + "'"), 0);
    Collector col;
    int h = indexFile(path, &col);
    ASSERT_GT(h, 0);
    ASSERT_FALSE(col.frames.empty());
    const SP_FrameInfo& f = col.frames[0].frame;
    EXPECT_EQ(f.year, 2016);
    EXPECT_EQ(f.month, 3);
    EXPECT_EQ(f.day, 3);
    EXPECT_EQ(f.hour, 12);
    EXPECT_EQ(f.minute, 30);
    EXPECT_EQ(f.second, 45);
    SP_Destroy(h);
}

} // namespace
