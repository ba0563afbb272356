// The play graph's control operations with recording doubles of the media part, in virtual time:
// play, pause, stop and resume, speeds, fluency, buffers and settings, and their refusals.
#include "GraphKit.h"
#include "MediaKit.h"

#include <gtest/gtest.h>

using namespace Vidrel;
using namespace PlayKit;

TEST_F(Graph, PlayStartsOrResumesThePacer)
{
    MediaKit::LogCapture log;
    EXPECT_EQ(graph->Play(0x9999), 0);
    EXPECT_TRUE(log.contains("invalid handle."));
    const int slot = graph->GetPlayMethod().GetTimerID();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(media.videoRender->window.load(), kWindow);

    graph->Pause(1);
    graph->SetPlaySpeed(2.0f);
    EXPECT_EQ(media.audioRender->paused.load(), 1);
    ASSERT_EQ(graph->Play(kWindow), 1);
    EXPECT_EQ(graph->GetPlayMethod().GetTimerID(), slot);
    EXPECT_EQ(graph->IsPaused(), 0);
    EXPECT_EQ(media.audioRender->paused.load(), 0);
    EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), 1.0f);
    EXPECT_EQ(media.videoRender->inits.load(), 1);

    // Without a window the port decodes as fast as it can; "-1" plays without one at its speed.
    graph->Stop();
    EXPECT_TRUE(graph->GetPlayMethod().IsStopped());
    ASSERT_EQ(graph->Play(0), 1);
    EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), 60.0f);
    graph->Stop();
    graph->SetPlaySpeed(2.0f);
    ASSERT_EQ(graph->Play(kAnyWindow), 1);
    EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), 2.0f);
    EXPECT_EQ(media.videoRender->window.load(), PlayWindowHandle(0));
    EXPECT_EQ(graph->GetWindow(), kAnyWindow);
}

TEST_F(Graph, SpeedLimitsAndSteps)
{
    const std::pair<float, int> cases[] = {{0.015625f, 1}, {64.0f, 1}, {0.0156f, 0}, {64.5f, 0}, {0.0f, 0}, {-1.0f, 0}};
    for (const auto& c : cases)
    {
        graph->SetPlaySpeed(1.0f);
        EXPECT_EQ(graph->SetPlaySpeed(c.first), c.second) << c.first;
        EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), c.second ? c.first : 1.0f) << c.first;
    }
    graph->SetPlaySpeed(1.0f);
    const int cleans = media.audioRender->cleans;
    EXPECT_EQ(graph->Fast(), 1);
    EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), 2.0f);
    // Sound buffered at another speed would play late on a file.
    EXPECT_EQ(media.audioRender->cleans.load(), cleans + 1);
    EXPECT_EQ(graph->Slow(), 1);
    EXPECT_EQ(graph->Slow(), 1);
    EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), 0.5f);
    // A rate is a speed relative to the stream's own.
    EXPECT_EQ(graph->ChangeRate(50), 0);
    TestFrame k = key(0);
    send(k);
    EXPECT_EQ(graph->ChangeRate(50), 1);
    EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), 2.0f);
    EXPECT_FLOAT_EQ(graph->GetCurrentFrameRateEx(), 25.0f);
}

TEST_F(Graph, FluencyRules)
{
    graph->Stop();
    graph->SetStreamMode(STREAM_MODE_REALTIME);
    ASSERT_EQ(graph->OpenStream(1 << 20), 1);
    struct Case
    {
        int start, slow, fast, maximum, result;
    } cases[] = {
        {100, 0, 200, 300, 1},
        {300, 0, 200, 0, 0},   // start above fast
        {100, 0, 200, 150, 0}, // maximum not above fast
        {100, 250, 200, 0, 0}, // slow not below fast
        {100001, 0, 200000, 0, 0},
        {100, 0, 200001, 0, 0},
        {0, 0, 240, 0, 1},
        {100, 0, 200, 3000000, 1}, // a maximum past the 32-bit microseconds counts as the largest
    };
    for (const Case& c : cases)
        EXPECT_EQ(graph->SetPlayMethod(c.start, c.slow, c.fast, c.maximum), c.result) << c.start << " " << c.slow << " "
                                                                                       << c.fast << " " << c.maximum;
    int start, slow, fast, failed;
    graph->GetFluency(&start, &slow, &fast, &failed);
    EXPECT_EQ(failed, INT32_MAX);
    EXPECT_EQ(graph->CloseStream(), 1);
    graph->GetFluency(&start, &slow, &fast, &failed);
    EXPECT_EQ(start + slow + fast + failed, 0);
    ASSERT_EQ(graph->OpenStream(1 << 20), 1);
    graph->GetFluency(&start, &slow, &fast, &failed);
    EXPECT_EQ(start, 120000);
    EXPECT_EQ(fast, 240000);
    EXPECT_EQ(failed, 1920000);
    // Only a live stream takes fluency values.
    graph->SetStreamMode(STREAM_MODE_FILESTREAM);
    EXPECT_EQ(graph->SetPlayMethod(100, 0, 200, 300), 0);
    graph->CloseStream();
}

TEST_F(Graph, InputAfterStopIsRefused)
{
    graph->Stop();
    ASSERT_EQ(graph->OpenStream(1 << 20), 1);
    MediaKit::LogCapture log;
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(graph->InputData(data, 4), 0);
    EXPECT_TRUE(log.contains("inputdata failed.")) << log.text();
    EXPECT_TRUE(log.contains("bstop:1")) << log.text();
    EXPECT_EQ(graph->InputData(nullptr, 4), 0);
    graph->CloseStream();
}

TEST_F(Graph, ALiveStreamAdaptsItsSpeedToWhatIsBuffered)
{
    graph->Stop();
    graph->SetStreamMode(STREAM_MODE_REALTIME);
    ASSERT_EQ(graph->Play(kWindow), 1);
    // Ten frames queued (400 ms) are more than the 240 ms of the fast limit.
    for (uint32_t i = 0; i < 10; ++i)
    {
        TestFrame f = i ? pframe(i) : key(i);
        graph->OnFrame(0, f.ready(), 0);
    }
    int32_t interval = 0;
    graph->GetPlayMethod().OnTimer(0, &interval);
    EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), 1.2f);
    drain();
    EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), 1.0f);
    // Start at 0 with the standard fast limit: the port plays at four times the speed.
    ASSERT_EQ(graph->SetPlayMethod(0, 0, 240, 0), 1);
    TestFrame f = pframe(10);
    send(f);
    EXPECT_FLOAT_EQ(graph->GetPlaySpeed(), 4.0f);
}

TEST_F(Graph, BufferKindsAndRenderSettings)
{
    EXPECT_EQ(graph->SetDecodeStrategy(-1), 0);
    EXPECT_EQ(graph->SetDecodeStrategy(2), 1);
    TestFrame k = key(0);
    graph->OnFrame(0, k.ready(), 0);
    EXPECT_EQ(graph->GetBufferValue(3), 1);
    EXPECT_EQ(graph->GetBufferValue(4), 0);
    EXPECT_EQ(graph->GetBufferValue(9), 0);
    EXPECT_EQ(graph->ResetBuffer(3), 1);
    EXPECT_EQ(graph->GetBufferValue(3), 0);
    EXPECT_EQ(graph->ResetBuffer(4), 1);
    EXPECT_EQ(graph->ResetBuffer(7), 0);
    for (int type : {1, 2, 3, 5})
    {
        EXPECT_EQ(graph->SetRenderMode(type), 1);
        EXPECT_EQ(media.videoRender->renderType.load(), type);
    }
    EXPECT_EQ(graph->SetRenderMode(4), 0);
    EXPECT_EQ(graph->SetSEnhanceMode(5), 0);
    EXPECT_EQ(graph->SetSEnhanceMode(-1), 1);
    EXPECT_EQ(media.audioRender->enhanceMode.load(), -1);
    // Once the decoder has made its codec the strategy stays.
    EXPECT_EQ(graph->SetDecodeStrategy(3), 0);
}

TEST_F(Graph, TheLastShownPictureIsDescribed)
{
    int width = -1, height = -1;
    PlayFrameData frame;
    std::memset(&frame, 0, sizeof frame);
    PlayState state;
    EXPECT_EQ(graph->GetPictureSize(&width, &height), 0);
    EXPECT_EQ(graph->GetLastYUVFrame(&frame), 0);
    EXPECT_EQ(graph->GetPlayState(&state), -1);

    TestFrame k = key(0);
    send(k);
    ASSERT_EQ(graph->GetPictureSize(&width, &height), 1);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    EXPECT_EQ(graph->GetPictureSize(nullptr, &height), 0);
    // The pacer's own planes; the audio half of the record is the caller's.
    unsigned char pcm = 0;
    frame.pcm = &pcm;
    ASSERT_EQ(graph->GetLastYUVFrame(&frame), 1);
    EXPECT_EQ(frame.kind, 0);
    EXPECT_EQ(pictureStamp(reinterpret_cast<const DecodedPicture*>(&frame.planes)), 0u);
    EXPECT_EQ(std::vector<int>(frame.widths, frame.widths + 3), std::vector<int>({64, 32, 32}));
    EXPECT_EQ(std::vector<int>(frame.heights, frame.heights + 3), std::vector<int>({48, 24, 24}));
    EXPECT_GE(frame.pitches[0], 64);
    EXPECT_EQ(frame.pcm, &pcm);
    ASSERT_EQ(graph->GetPlayState(&state), 1);
    EXPECT_EQ(state.endFlag, 0);
    EXPECT_EQ(state.nStartTime, 0);
    EXPECT_EQ(state.nEndTime, 1);
    EXPECT_EQ(state.openMode, STREAM_MODE_FILESTREAM);

    // The fisheye view's size is the picture size once the algorithm reports one.
    media.algorithms->started[ALGORITHM_FISHEYE] = 1;
    media.algorithms->fisheyeWidth = 100;
    TestFrame next = key(1);
    send(next);
    ASSERT_EQ(graph->GetPictureSize(&width, &height), 1);
    EXPECT_EQ(width, 100);
    EXPECT_EQ(height, 48);

    // The end of the data has been played.
    graph->OnFlush(0, nullptr);
    drain();
    graph->Pause(1);
    ASSERT_EQ(graph->GetPlayState(&state), 1);
    EXPECT_EQ(state.endFlag, 1);
    EXPECT_EQ(state.pauseFlag, 1);
}
