// Files and pushed streams on ports: opening, feeding, the buffers on the way and the fluency
// settings of a live stream.
#include "ApiKit.h"
#include "ApiMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace ApiKit;
using MediaKit::Recording;

namespace {

PLAY_HWND const kNoWindow = reinterpret_cast<PLAY_HWND>(-1);

// Every frame of the recording reached the demux callback whole and in order, with its record.
void expectRecordingFrames(const Recording& r, const std::vector<DemuxedFrame>& got)
{
    // The equal counts make indexing r.frames by i valid below. A failed ASSERT leaves only this
    // helper, and the calling test carries on to its close.
    ASSERT_EQ(got.size(), r.frames.size());
    for (size_t i = 0; i < got.size(); ++i)
    {
        const MediaKit::Frame& f = r.frames[i];
        const PlayDemuxInfo& info = got[i].info;
        ASSERT_EQ(got[i].frame, r.frameBytes(i)) << "frame " << i;
        EXPECT_EQ(info.frameType, f.type) << i;
        if (f.type == 1)
        {
            // The callback numbers subtypes from one, the recording from zero: subtype 0 is
            // expected as 1.
            EXPECT_EQ(info.subType, f.subtype + 1) << i;
            EXPECT_EQ(info.width, 176);
            EXPECT_EQ(info.height, 144);
            EXPECT_EQ(info.frameRate, 25);
            // The parser gives the first picture the stamp of the second.
            EXPECT_EQ(info.stamp, int(std::max(f.videoNumber, 1u) * 40)) << i;
        }
        else
        {
            EXPECT_EQ(info.samplesPerSec, 8000);
            EXPECT_EQ(info.channels, 1);
        }
        // The recording time, from the frame's own date fields.
        const time_t t = time_t(f.time);
        struct tm tm;
        // Broken down as UTC, so the result does not depend on the time zone of the machine.
        // tm_year counts from 1900 and tm_mon from 0, hence the additions below.
        gmtime_r(&t, &tm);
        EXPECT_EQ(info.year, tm.tm_year + 1900);
        EXPECT_EQ(info.month, tm.tm_mon + 1);
        EXPECT_EQ(info.day, tm.tm_mday);
        EXPECT_EQ(info.hour, tm.tm_hour);
        EXPECT_EQ(info.minute, tm.tm_min);
        EXPECT_EQ(info.second, tm.tm_sec) << i;
        EXPECT_FALSE(got[i].body.empty());
        // The body is a strict part of the frame, which also carries bytes around its payload.
        EXPECT_LT(got[i].body.size(), got[i].frame.size());
    }
}

} // namespace

TEST(Streams, InputNeedsAPlayingPortAndEmptyBlocksAreRefused)
{
    const int port = 30;
    LogTail log;
    unsigned char block[16] = {};
    // The mode is chosen before the port is opened; on a port already playing,
    // PLAY_SetStreamOpenMode returns 0.
    ASSERT_EQ(PLAY_SetStreamOpenMode(port, 1), 1);
    ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 1 << 20), 1);
    EXPECT_EQ(PLAY_InputData(port, block, sizeof block), 0);
    EXPECT_TRUE(log.contains("not play state.port:30"));
    ASSERT_EQ(PLAY_Play(port, kNoWindow), 1);
    // Sixteen zero bytes are no frame, yet they are accepted: the result tells that the block was
    // taken, not that it could be parsed.
    EXPECT_EQ(PLAY_InputData(port, block, sizeof block), 1);
    EXPECT_EQ(PLAY_InputData(port, nullptr, 16), 0);
    EXPECT_EQ(PLAY_InputData(port, block, 0), 0);
    EXPECT_EQ(log.count("inputdata failed. buf:"), 2u) << log.text();
    // Stopped, the port refuses data again.
    EXPECT_EQ(PLAY_Stop(port), 1);
    EXPECT_EQ(PLAY_InputData(port, block, sizeof block), 0);
    EXPECT_EQ(PLAY_CloseStream(port), 1);
    EXPECT_EQ(PLAY_CloseStream(port), 0);
}

TEST(Streams, APushedRecordingReachesTheFrameStageWhole)
{
    // Blocks of 1, 2, 3, ... bytes: every frame still comes out whole, in order, with its record.
    const Recording& r = dav4();
    const int port = 31;
    Demuxed demuxed;
    // Set before the port plays, so that the first frame is not missed.
    ASSERT_EQ(PLAY_SetDemuxCallBack(port, &demux, &demuxed), 1);
    ASSERT_EQ(PLAY_SetStreamOpenMode(port, 1), 1);
    ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 << 20), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    size_t at = 0;
    for (size_t n : MediaKit::unevenBlocks(r.bytes.size()))
    {
        std::vector<unsigned char> block(r.bytes.begin() + long(at), r.bytes.begin() + long(at + n));
        // A block that is refused is offered again unchanged until it is taken, and the position
        // moves on only afterwards. Skipping a refused block would leave a hole in the stream and
        // break the frames around it.
        ASSERT_TRUE(eventually([&] { return PLAY_InputData(port, block.data(), unsigned(n)) == 1; })) << at;
        at += n;
    }
    // The parser gives out a frame once the next one has begun: the last waits for more data.
    ASSERT_TRUE(eventually([&] { return demuxed.size() + 1 >= r.frames.size(); })) << demuxed.size();
    std::vector<DemuxedFrame> got = demuxed.frames();
    // The expected recording is cut to the number of frames in the snapshot, which may or may not
    // hold the last one. It is a copy because r is shared with other tests, and its bytes stay
    // complete so that the frames' offsets still fit.
    Recording head = r;
    head.frames.resize(got.size());
    expectRecordingFrames(head, got);
    for (const DemuxedFrame& f : got)
        EXPECT_EQ(f.port, port);
    EXPECT_EQ(PLAY_CloseStream(port), 1);
}

TEST(Streams, AFileIsReadFrameByFrameToTheFrameStage)
{
    const Recording& r = dav4();
    const int port = 32;
    Demuxed demuxed;
    Calls calls;
    ASSERT_EQ(PLAY_SetDemuxCallBack(port, &demux, &demuxed), 1);
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, r.path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") == 1; }));
    // The end of the file has been reported, so here the last frame is expected too, unlike with
    // the pushed stream.
    expectRecordingFrames(r, demuxed.frames());
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

TEST(Streams, StreamModesAndBufferQueries)
{
    const int port = 33;
    LogTail log;
    EXPECT_EQ(PLAY_SetStreamOpenMode(port, 2), 0);
    // Mode 2 was refused for its value: the port is not in use yet, and the log does not claim it
    // is.
    EXPECT_FALSE(log.contains("already in used.port:33"));
    EXPECT_EQ(PLAY_GetSourceBufferRemain(port), 0u);
    EXPECT_TRUE(log.contains("Error port state.port:33"));
    EXPECT_EQ(PLAY_ResetBuffer(port, 1), 0);
    EXPECT_TRUE(log.contains("error port state.port:33"));
    EXPECT_EQ(PLAY_ResetSourceBuffer(port), 0);
    EXPECT_TRUE(log.contains("closed state.port:33"));

    ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 1 << 20), 1);
    // The refused mode 2 left no trace: the stream opens in mode 0.
    EXPECT_EQ(PLAY_GetStreamOpenMode(port), 0);
    ASSERT_EQ(PLAY_Play(port, kNoWindow), 1);
    EXPECT_EQ(PLAY_SetStreamOpenMode(port, 1), 0);
    EXPECT_TRUE(log.contains("already in used.port:33"));
    // Two pictures of a live stream are less than it waits for: they stay in the source.
    const Recording& r = dav4();
    // Everything in front of frame 4, that is frames 0 to 3, pushed as one block.
    std::vector<unsigned char> head(r.bytes.begin(), r.bytes.begin() + long(r.frames[4].offset));
    ASSERT_EQ(PLAY_InputData(port, head.data(), unsigned(head.size())), 1);
    const unsigned held = PLAY_GetSourceBufferRemain(port);
    EXPECT_GT(held, r.frames[0].length);
    // The exact amount is left open: it must exceed the first frame and stay below twice what was
    // pushed.
    EXPECT_LT(held, 2 * head.size());
    EXPECT_EQ(PLAY_GetBufferValue(port, 1), held);
    EXPECT_EQ(PLAY_GetBufferValue(port, 2), held);
    EXPECT_EQ(PLAY_GetBufferValue(port, 5), 0u);
    // Types 1 to 4 can be reset; 0 and 5 are the nearest values outside.
    const struct
    {
        unsigned type;
        int result;
    } resets[] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 0}, {0, 0}};
    for (const auto& c : resets)
        EXPECT_EQ(PLAY_ResetBuffer(port, c.type), c.result) << c.type;
    EXPECT_EQ(PLAY_GetBufferValue(port, 1), 0u);
    EXPECT_EQ(PLAY_ResetSourceBuffer(port), 1);
    EXPECT_EQ(PLAY_ResetSourceBufFlag(port), 1);
    EXPECT_EQ(PLAY_CloseStream(port), 1);
}

TEST(Streams, FluencySettingsFollowTheirRules)
{
    // One port for each kind of source: live keeps the default stream mode, fileStream is set to
    // mode 1, and file reads a recording. The fluency settings are accepted on the first alone.
    const int live = 34, fileStream = 35, file = 36;
    ASSERT_EQ(PLAY_OpenStream(live, nullptr, 0, 1 << 20), 1);
    ASSERT_EQ(PLAY_SetStreamOpenMode(fileStream, 1), 1);
    ASSERT_EQ(PLAY_OpenStream(fileStream, nullptr, 0, 1 << 20), 1);
    ASSERT_EQ(PLAY_OpenFile(file, dav4().path.c_str()), 1);
    const struct
    {
        const char* name;
        int start, slow, fast, failed;
        // The result expected on the live port. An accepted row keeps start between slow and fast,
        // and failed is either 0 for no limit or above fast: with fast at 200, a limit of 300
        // passes and 150 does not. In the last row slow is -5, below start, so the order holds and
        // the negative values are what is refused.
        int live;
    } methods[] = {
        {"consistent", 100, 0, 200, 300, 1},  {"no limit", 100, 0, 200, 0, 1},
        {"start above fast", 300, 0, 200, 0, 0}, {"limit not above fast", 100, 0, 200, 150, 0},
        {"slow not below fast", 100, 250, 200, 0, 0}, {"start too late", 100001, 0, 200000, 0, 0},
        {"fast too late", 0, 0, 200001, 0, 0},  {"negative start", -1, -5, 200, 0, 0},
    };
    for (const auto& m : methods)
    {
        EXPECT_EQ(PLAY_SetPlayMethod(live, m.start, m.slow, m.fast, m.failed), m.live) << m.name;
        // Even the rows that suit the live port are refused here, so the kind of source decides
        // before the numbers matter.
        EXPECT_EQ(PLAY_SetPlayMethod(fileStream, m.start, m.slow, m.fast, m.failed), 0) << m.name;
        EXPECT_EQ(PLAY_SetPlayMethod(file, m.start, m.slow, m.fast, m.failed), 0) << m.name;
    }
    const struct
    {
        // The delay may equal the threshold but not exceed it: 1/1 passes, 200/100 does not.
        int delay, threshold, live;
    } delays[] = {{0, 0, 1}, {1, 1, 1}, {200, 100, 0}, {100, 200, 1}};
    for (const auto& d : delays)
    {
        EXPECT_EQ(PLAY_SetDelayTime(live, d.delay, d.threshold), d.live) << d.delay << "/" << d.threshold;
        EXPECT_EQ(PLAY_SetDelayTime(file, d.delay, d.threshold), 0);
        EXPECT_EQ(PLAY_SetDelayTime(fileStream, d.delay, d.threshold), 0);
    }
    const struct
    {
        // Levels run from 0 to 2500 inclusive; 2501 and -1 test both edges, and the largest int
        // guards against an overflow in the check.
        int level, live;
    } levels[] = {{0, 1}, {50, 1}, {2500, 1}, {2501, 0}, {-1, 0}, {0x7FFFFFFF, 0}};
    for (const auto& l : levels)
    {
        EXPECT_EQ(PLAY_AdjustFluency(live, l.level), l.live) << l.level;
        EXPECT_EQ(PLAY_AdjustFluency(file, l.level), 0) << l.level;
    }
    EXPECT_EQ(PLAY_CloseStream(live), 1);
    EXPECT_EQ(PLAY_CloseStream(fileStream), 1);
    EXPECT_EQ(PLAY_CloseFile(file), 1);
}
