/*
 * Runs the playback of one port: a graph ties a data source to a pacer, decoders, renderers and a
 * recorder and steers them together. The source is a file, which is indexed first and read once
 * Play runs, or a stream, whose blocks InputData queues. In real-time mode the time buffered in
 * source and pacer together decides when frames go out, when blocks are refused and how fast
 * playing runs. Opening has to come before Play, which hands the stream mode to the pacer and
 * starts the file reader. The sources report back through the On... methods, which feed recorder,
 * callbacks and motion search.
 */
#include "PlayGraph.h"
#include "Common/FileImpl.h"
#include "Common/PictureFiles.h"
#include "overlay/IvsOverlay.h"

#include "Common/PlayCommon.h"
#include "PlayMethod/PlayClock.h"
#include "StreamParser/SPAes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

namespace Vidrel {

namespace {

bool isNormalSpeed(float speed) { return speed >= 0.999999f && speed <= 1.000001f; }

} // namespace

CPlayGraph::CPlayGraph(int port, CPlayTimer* timer)
    : m_playMethod(port, timer),
      m_nStreamMode(STREAM_MODE_REALTIME),
      m_hWnd(0),
      m_bStopped(0),
      m_bPause(0),
      m_nStartTime(kStartTime),
      m_nSlowTime(kSlowTime),
      m_nFastTime(kFastTime),
      m_nFailedTime(kFailedTime),
      m_nFrameRate(0),
      m_fFrameRate(0.0f),
      m_nPort(port),
      m_callBack(port),
      m_nPicWidth(0),
      m_nPicHeight(0),
      m_nPicStride(0),
      m_nLastFrameSeq(-1),
      m_nLastSubType(1),
      m_fSpeed(1.0f),
      m_nLargePicMode(0),
      m_nPicQuality(0),
      m_nRotateAngle(-1),
      m_bDeHazeStopped(0),
      m_nBrightness(0),
      m_nContrast(128),
      m_nSaturation(64),
      m_nHue(0),
      m_nSvcLastSeq(-1),
      m_nSvcKeySeq(-1),
      m_nKeyCheckLen(0),
      m_pAesKey(nullptr),
      m_nChooseFrame(0),
      m_bMemMinimized(0),
      m_nFisheyeOutWidth(0),
      m_nFisheyeOutHeight(0),
      m_nAudioChannels(0),
      m_nSeekFromTime(0),
      m_nSeekTime(0),
      m_nInfoFramePicType(0),
      m_lastAnalyzeTime()
{
    // Without a factory the decoders, renderers and recorder stay null and the graph still exists;
    // that is why the methods below test these pointers before use.
    if (IPlayMediaFactory* f = playMediaFactory())
    {
        m_videoDecode.reset(f->CreateVideoDecode());
        m_audioDecode.reset(f->CreateAudioDecode());
        m_videoRender.reset(f->CreateVideoRender());
        m_audioRender.reset(f->CreateAudioRender());
        m_recorder.reset(f->CreateRecorder());
        m_videoAlgorithm.reset(f->CreateVideoAlgorithmProc());
        m_postProcess.reset(f->CreatePostProcess());
    }
    m_decodeInfo.reset(new (std::nothrow) VideoDecodeInfo);
    std::memset(m_keyCheck, 0, sizeof m_keyCheck);
    std::memset(m_frameRecords, 0, sizeof m_frameRecords);
    m_ivsOverlay.window = 0;
    m_ivsOverlay.port = port;
    m_ivsOverlay.opened = 0;
    // The overlay context points back at the graph, and the callback manager at the context, so
    // neither pointer may be used after the graph is gone.
    m_ivsOverlay.host = this;
    m_callBack.SetOverlayContext(&m_ivsOverlay);
    // Region 0 gets the callback manager when a draw function is registered: a renderer with a
    // draw callback draws every picture through an RGB surface first.
}

CPlayGraph::~CPlayGraph()
{
    // The timer, the reader and the frame thread call into the graph: none may outlive it.
    if (m_playMethod.GetTimerID() >= 0)
        m_playMethod.Stop();
    m_fileSource.StopAll();
    m_netSource.Close();
    // The decoder may still mark buffers of the pacer's pool, which goes before it.
    if (m_videoDecode)
        m_videoDecode->Close();
    if (m_pMultiDecode)
        m_pMultiDecode->Stop();
    m_p3rdDecrypt.reset();
    if (m_videoRender)
        m_videoRender->CloseAll();
    if (m_audioRender)
        m_audioRender->Close();
    delete m_pAesKey;
    m_pAesKey = nullptr;
    m_pInfoFrameDecode.reset();
    // The detector holds raw pointers to this graph and to m_pDetectParam, set in OnAnalyzeFrame,
    // so it goes before the search it points to.
    m_pMotionDetect.reset();
    m_pDetectParam.reset();
    m_pMultiDecode.reset();
    m_pSecondAlgorithm.reset();
    m_pPreRecord.reset();
    ivsOverlayClose(&m_ivsOverlay);
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

int CPlayGraph::OpenFile(const char* fileName)
{
    m_fileSource.SetListener(this);
    if (m_fileSource.SetFile(fileName) != 1)
        return 0;
    CSFStreamParser::Startup();
    m_fileSource.SetDataCallback(this);
    m_fileSource.SetRestoredIndex(0);
    // Indexing starts after the listener and the data callback are set, because its progress and
    // result come back to this graph.
    if (m_fileSource.StartIndex() != 1)
        return 0;
    m_hWnd = 0;
    m_nStreamMode = STREAM_MODE_FILE;
    return 1;
}

int CPlayGraph::CloseFile()
{
    m_fileSource.Close();
    m_nChooseFrame = 0;
    return 1;
}

int CPlayGraph::OpenStream(int bufferSize)
{
    if (bufferSize == 0)
        return 0;
    if (m_netSource.Open(this, bufferSize) != 1)
        return 0;
    // CloseStream zeroes the four limits, so a real-time stream starts from the defaults again.
    // Limits a caller has set before the open are overwritten here and have to be set after it.
    if (m_nStreamMode == STREAM_MODE_REALTIME)
    {
        m_nStartTime = kStartTime;
        m_nSlowTime = kSlowTime;
        m_nFastTime = kFastTime;
        m_nFailedTime = kFailedTime;
    }
    m_hWnd = 0;
    return 1;
}

int CPlayGraph::CloseStream()
{
    m_nStartTime = 0;
    m_nSlowTime = 0;
    m_nFastTime = 0;
    m_nFailedTime = 0;
    m_nChooseFrame = 0;
    return m_netSource.Close();
}

void CPlayGraph::GetFluency(int* start, int* slow, int* fast, int* failed) const
{
    if (start)
        *start = m_nStartTime;
    if (slow)
        *slow = m_nSlowTime;
    if (fast)
        *fast = m_nFastTime;
    if (failed)
        *failed = m_nFailedTime;
}

void CPlayGraph::SetColour(int brightness, int contrast, int saturation, int hue)
{
    m_nBrightness = brightness;
    m_nContrast = contrast;
    m_nSaturation = saturation;
    m_nHue = hue;
}

int32_t CPlayGraph::BufferingDelay() { return m_netSource.GetQueuedDuration() + m_playMethod.GetQueuedDuration(); }

int CPlayGraph::InputData(const uint8_t* data, int size)
{
    if (!data || size == 0 || m_bStopped)
    {
        PLAY_LOG(PLAY_LOG_WARN, "inputdata failed. buf:%p, size:%d, bstop:%d", static_cast<const void*>(data), size,
                 int(m_bStopped));
        return 0;
    }
    const int mode = m_nStreamMode;
    if (mode == STREAM_MODE_REALTIME)
    {
        const int32_t streamDelay = m_netSource.GetQueuedDuration();
        const int32_t playDelay = m_playMethod.GetQueuedDuration();
        const int buffered = m_netSource.GetRemainDataSize();
        const int maximum = m_netSource.GetBufferSize();
        const int32_t failed = m_nFailedTime;
        // A limit of 0 or less switches the time test off. With a limit of 4000000, 2500000 in the
        // source and 1600000 in the pacer make 4100000, and the block is refused. The sum is taken
        // in 64 bits, as two 32-bit times could overflow.
        if ((failed > 0 && int64_t(streamDelay) + playDelay > failed) || buffered >= maximum)
        {
            PLAY_LOG(PLAY_LOG_WARN,
                     "inputdata failed. nStreamDelayTime:%d, nPlayDelayTime:%d,\t\t\t\t\tm_nFailedTime:%d, "
                     "nBufferSize:%d, nMaxBufferSize:%d",
                     streamDelay, playDelay, failed, buffered, maximum);
            return 0;
        }
    }
    else if (mode == STREAM_MODE_FILESTREAM)
    {
        m_netSource.SetDeliver(1);
        const int buffered = m_netSource.GetRemainDataSize();
        const int maximum = m_netSource.GetBufferSize();
        if (buffered >= maximum)
        {
            PLAY_LOG(PLAY_LOG_WARN, "inputdata failed. buffersize:%d, maxbuffersize:%d", buffered, maximum);
            return 0;
        }
    }
    const int result = m_netSource.InputData(data, size);
    if (mode == STREAM_MODE_REALTIME)
    {
        // The jitter buffer: frames go out once enough time is buffered.
        const int64_t buffered = int64_t(m_netSource.GetQueuedDuration()) + m_playMethod.GetQueuedDuration();
        // Between the two thresholds the delivery state stays as it is. With a start time of
        // 200000, delivery begins at 200000, goes on while the buffer falls to 50000 and stops at
        // 0, so small dips do not halt it.
        if (buffered >= m_nStartTime)
            m_netSource.SetDeliver(1);
        else if (buffered <= 0)
            m_netSource.SetDeliver(0);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Play control

int CPlayGraph::Play(PlayWindowHandle window)
{
    // 0 and kAnyWindow are special values and not real handles, so the factory's check is skipped
    // for them.
    if (window != 0 && window != kAnyWindow)
    {
        IPlayMediaFactory* f = playMediaFactory();
        if (!f || !f->IsWindow(window))
        {
            PLAY_LOG(PLAY_LOG_ERROR, "invalid handle.");
            return 0;
        }
    }
    if (!m_playMethod.IsStopped())
    {
        // Playing or paused: resume at normal speed.
        m_bPause = 0;
        m_playMethod.Pause(0);
        if (m_audioRender)
            m_audioRender->Pause(0);
        SetPlaySpeed(1.0f);
    }
    else
    {
        if (m_playMethod.Start(this) < 0)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "play method start failed.");
            return 0;
        }
        m_playMethod.SetStreamMode(m_nStreamMode);
        if (window == 0)
        {
            // Without a window the port decodes as fast as the pacer lets it.
            m_nLargePicMode = 0;
            SetPlaySpeed(60.0f);
        }
        const PlayWindowHandle shown = window == kAnyWindow ? 0 : window;
        if (m_videoRender)
        {
            m_videoRender->Init();
            m_videoRender->SetRegion(shown, DISPLAY_REGION_MAIN, nullptr);
        }
        m_fFrameRate = 0.0f;
        m_hWnd = window;
        m_nFrameRate = 0;
        m_nPicWidth = 0;
        m_nPicHeight = 0;
        m_nPicStride = 0;
        m_nLastFrameSeq = -1;
        m_nLastSubType = 1;
        m_bStopped = 0;
        m_ivsOverlay.window = window;
    }
    // The reader starts after pacer and renderer are set up, since frames can follow at once. On a
    // resume it may still be running and is then left alone. StartRead gives 0 on success.
    if (m_nStreamMode == STREAM_MODE_FILE && !m_fileSource.IsReaderRunning())
    {
        if (m_fileSource.StartRead() == 0)
            m_fileSource.SetReaderRunning(1);
    }
    return 1;
}

int CPlayGraph::Stop()
{
    ivsOverlayClose(&m_ivsOverlay);
    m_fSpeed = 1.0f;
    // Set before the buffers are emptied, so InputData refuses new blocks while the rest is taken
    // down.
    m_bStopped = 1;
    m_playMethod.Stop();
    if (m_nStreamMode == STREAM_MODE_FILE)
        m_fileSource.StopRead();
    else
    {
        m_netSource.ResetBuffer();
        if (m_netSource.GetDirection() != 0)
        {
            m_netSource.SetDirection(0);
            m_netSource.ResetBuffer();
        }
    }
    if (m_videoDecode)
        m_videoDecode->Close();
    if (m_audioRender)
        m_audioRender->Clean();
    if (m_videoRender)
        m_videoRender->CloseAll();
    if (m_pMultiDecode)
        m_pMultiDecode->Stop();
    return 1;
}

int CPlayGraph::Pause(int flag)
{
    m_bPause = flag;
    m_playMethod.Pause(flag);
    if (m_audioRender)
        m_audioRender->Pause(flag);
    return 1;
}

// From normal speed six doublings reach 64; a seventh would give 128, which SetPlaySpeed refuses,
// leaving the speed as it was. Slow ends the same way at 1/64.
int CPlayGraph::Fast() { return SetPlaySpeed(m_fSpeed * 2.0f); }

int CPlayGraph::Slow() { return SetPlaySpeed(m_fSpeed * 0.5f); }

// Real-time ports keep their buffered sound at any speed: AdaptRealtimeSpeed moves them to 0.8 or
// 1.2 in ordinary playing, and a clean there would cut the sound.
int CPlayGraph::SetPlaySpeed(float speed)
{
    // Written as a negated range so that NaN, which fails such comparisons, is refused too.
    if (!(speed >= 0.015625f && speed <= 64.0f))
        return 0;
    m_fSpeed = speed;
    m_playMethod.SetSpeed(speed);
    // Sound is heard at normal speed only; what is buffered would play late.
    if (!isNormalSpeed(speed) && m_nStreamMode != STREAM_MODE_REALTIME && m_audioRender)
        m_audioRender->Clean();
    PLAY_LOG(PLAY_LOG_INFO, "SetPlaySpeed %f", double(speed));
    return 1;
}

// The wanted rate is turned into a speed: at 25 frames per second, asking for 50 gives 2.0 and
// asking for 5 gives 0.2. Until the frame rate is known it is 0 and the call fails.
int CPlayGraph::ChangeRate(int framesPerSecond)
{
    const int rate = m_nFrameRate;
    if (rate <= 0)
        return 0;
    return SetPlaySpeed(float(framesPerSecond) / float(rate));
}

int CPlayGraph::OneByOne()
{
    m_bPause = 1;
    m_playMethod.Pause(1);
    if (m_audioRender)
        m_audioRender->Pause(1);
    if (m_nStreamMode == STREAM_MODE_FILE)
    {
        PlayFrameRecord last;
        m_playMethod.GetLastPlayedRecord(&last);
        const int32_t number = int32_t(last.frameNumber);
        // A negative number means nothing has been played yet, so there is no frame to count from
        // and the pacer simply plays one.
        if (number < 0)
        {
            if (m_audioRender)
                m_audioRender->Clean();
            return m_playMethod.PlayOneFrame();
        }
        int32_t target = number + 1;
        if (m_fileSource.IsIndexComplete())
        {
            // Keeps the target inside the index: with 100 frames the last is 99, so a step from 99
            // stays at 99. While the index is still being built its end is not known and no limit
            // applies.
            const int32_t lastValid = int32_t(m_fileSource.GetIndex().GetFrameCount()) - 1;
            if (target > lastValid)
                target = lastValid;
        }
        if (m_fileSource.GetDirection() != 0)
            m_fileSource.SetDirection(0, target);
        m_playMethod.SetBackwardDecode(0);
    }
    if (m_audioRender)
        m_audioRender->Clean();
    for (int attempt = 0; attempt <= 5; ++attempt)
    {
        if (attempt > 0)
            playSleepMs(10);
        // Six tries with 10 ms between them wait about 50 ms for a decoded picture.
        if (m_playMethod.PlayOneFrame())
            return 1;
    }
    // The next timer call shows the picture once it is decoded.
    m_playMethod.SetShowCount(1);
    return 1;
}

int CPlayGraph::OneByOneBack()
{
    if (m_nStreamMode != STREAM_MODE_FILE)
        return 0;
    PlayFrameRecord last;
    m_playMethod.GetLastPlayedRecord(&last);
    const int32_t number = int32_t(last.frameNumber);
    if (number < 0)
        return 0;
    m_bPause = 1;
    m_playMethod.Pause(1);
    if (m_audioRender)
        m_audioRender->Pause(1);
    // Only the first step back turns the file round; it seeks to the frame before the last one
    // played, or to 0 when that was frame 0.
    if (m_fileSource.GetDirection() == 0)
        m_fileSource.SetDirection(1, number > 0 ? number - 1 : 0);
    m_playMethod.SetBackwardDecode(1);
    if (m_audioRender)
        m_audioRender->Clean();
    // Turning back seeks, and the timer owes a seek's target a show: whichever comes first
    // shows the one picture of this step.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        if (m_playMethod.StepOneFrame(last.frameNumber))
            return 1;
        playSleepMs(20);
    }
    return 0;
}

int CPlayGraph::SetPlayDirection(int direction)
{
    const int mode = m_nStreamMode;
    // Turning a file needs the complete index and a frame already played, whose number is where
    // the new direction starts; otherwise the result is -1.
    if (mode == STREAM_MODE_FILE && m_fileSource.IsIndexComplete())
    {
        PlayFrameRecord last;
        m_playMethod.GetLastPlayedRecord(&last);
        const int32_t number = int32_t(last.frameNumber);
        if (number < 0)
            return -1;
        m_playMethod.SetBackwardDecode(direction);
        return m_fileSource.SetDirection(direction, number);
    }
    if (mode == STREAM_MODE_FILESTREAM && direction != m_netSource.GetDirection())
    {
        // What is queued for the old direction is dropped from source and pacer, so that pictures
        // of both directions do not mix. Asking for the direction already set gives -1.
        m_netSource.ResetBuffer();
        m_netSource.SetDirection(direction);
        m_playMethod.SetBackwardDecode(direction);
        m_playMethod.Reset();
        return 1;
    }
    return -1;
}

// Takes milliseconds. The start time may not exceed the fast one, slow must lie below fast, and
// the maximum must lie above fast, or be 0 or less for no limit. So (200, 0, 500, 4000) is
// accepted and (600, 0, 500, 4000) refused.
int CPlayGraph::SetPlayMethod(int startMs, int slowMs, int fastMs, int maximumMs)
{
    if (startMs > fastMs || startMs > 100000 || startMs < 0 || fastMs > 200000 || fastMs < 0 ||
        (maximumMs > 0 && maximumMs <= fastMs) || slowMs >= fastMs || (maximumMs > 0 && slowMs >= maximumMs) ||
        m_nStreamMode != STREAM_MODE_REALTIME)
        return 0;
    // Microseconds; a maximum beyond the 32-bit range counts as the largest.
    const auto micros = [](int ms) {
        // 3000000 ms would be 3000000000, past the int range, and becomes 2147483647.
        const int64_t v = int64_t(ms) * 1000;
        return int32_t(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    };
    // A higher start time holds delivery until InputData finds that much buffered; a lower one
    // lets it run on.
    if (micros(startMs) > m_nStartTime)
        m_netSource.SetDeliver(0);
    m_nStartTime = micros(startMs);
    m_nSlowTime = micros(slowMs);
    m_nFastTime = micros(fastMs);
    m_nFailedTime = micros(maximumMs);
    return 1;
}

int CPlayGraph::SetDelayTime(int delayMs, int thresholdMs)
{
    if ((delayMs == 0 && thresholdMs == 0) || (delayMs == 1 && thresholdMs == 1))
    {
        if (m_nStreamMode != STREAM_MODE_REALTIME)
            return 0;
        // (0, 0) restores the defaults; (1, 1) starts at once and plays the backlog fast.
        const int32_t start = delayMs == 0 ? int32_t(kStartTime) : 0;
        if (start > m_nStartTime)
            m_netSource.SetDeliver(0);
        m_nStartTime = start;
        m_nSlowTime = kSlowTime;
        m_nFastTime = kFastTime;
        m_nFailedTime = kFailedTime;
        return 1;
    }
    // The maximum is eight times the threshold: (200, 500) becomes SetPlayMethod(200, 0, 500,
    // 4000). The product is made in 64 bits and then clamped. A threshold of 0 with another delay
    // is refused there, because a slow time of 0 is not below a fast time of 0.
    return SetPlayMethod(delayMs, 0, thresholdMs, int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, int64_t(thresholdMs) * 8))));
}

int CPlayGraph::SetCurrentFrameNum(uint32_t number)
{
    if (!IsFile())
        return 0;
    if (!m_fileSource.GetIndex().SeekByFrameNum(int32_t(number), m_fileSource.GetDirection()))
        return 0;
    // After a seek the file may run to its end again, and that end has to be reported anew.
    m_fileSource.ClearEndReported();
    return 1;
}

int CPlayGraph::StartFileFrameDetect(const FileInfoFrameSearch* search)
{
    if (!search)
        return 0;
    // One copy is kept and overwritten on later calls; its address must stay the same because the
    // motion detector points at it.
    if (!m_pDetectParam)
    {
        m_pDetectParam.reset(new (std::nothrow) FileInfoFrameSearch);
        if (!m_pDetectParam)
            return 0;
    }
    *m_pDetectParam = *search;
    return m_fileSource.StartFrameScan();
}

int CPlayGraph::StopFileFrameDetect()
{
    m_fileSource.StopFrameScan();
    return 1;
}

int CPlayGraph::SetFileInfoFrameCallback(int imageType, PlayFileInfoFrameCallBack callback, void* user)
{
    m_nInfoFramePicType = imageType;
    // Made once and kept even when the callback is cleared. OnAnalyzeFrame does no motion search
    // without this decoder, so the callback has to be set before a scan that should deliver
    // pictures.
    if (!m_pInfoFrameDecode && callback)
    {
        if (IPlayMediaFactory* f = playMediaFactory())
            m_pInfoFrameDecode.reset(f->CreateVideoDecode());
    }
    m_callBack.m_fileInfoFrame.Set(callback, user);
    return 1;
}

int CPlayGraph::SetDrawCallback(int region, bool enable)
{
    if (!m_videoRender)
        return -1;
    return m_videoRender->SetRegionCallback(enable ? &m_callBack : nullptr, region);
}

int CPlayGraph::ResetBuffer(int kind)
{
    // Kind 1 empties the stream source, 3 the pacer and 4 the sound; 2 is accepted without effect,
    // and other kinds give 0.
    switch (kind)
    {
    case 1:
        m_netSource.ResetBuffer();
        return 1;
    case 2:
        return 1;
    case 3:
        m_playMethod.Reset();
        playSleepMs(40);
        // The second reset drops what reached the pacer during the 40 ms pause.
        m_playMethod.Reset();
        return 1;
    case 4:
        if (m_audioRender)
            m_audioRender->Clean();
        return 1;
    default:
        return 0;
    }
}

int CPlayGraph::GetBufferValue(int kind)
{
    switch (kind)
    {
    case 1:
    case 2:
        return m_netSource.GetRemainDataSize();
    case 3:
        return m_playMethod.GetVideoCount();
    case 4:
        return m_playMethod.GetAudioCount();
    default:
        return 0;
    }
}

float CPlayGraph::GetCurrentFrameRateEx()
{
    const float exact = m_fFrameRate;
    if (exact >= -0.000001f && exact <= 0.000001f)
        return float(m_nFrameRate.load());
    return exact;
}

int CPlayGraph::SetRenderMode(int type)
{
    if (type != 1 && type != 2 && type != 3 && type != 5)
        return 0;
    if (m_videoRender)
        m_videoRender->SetRenderType(type);
    return 1;
}

int CPlayGraph::SetDecodeStrategy(int strategy)
{
    if (strategy < 0 || !m_videoDecode)
        return 0;
    return m_videoDecode->SetDecodeStrategy(strategy) == 1 ? 1 : 0;
}

int CPlayGraph::PlaySoundShare() { return m_audioRender && m_audioRender->Open() == 0 ? 1 : 0; }

int CPlayGraph::SetSEnhanceMode(int mode)
{
    if (mode < -1 || mode > 4 || !m_audioRender)
        return 0;
    return m_audioRender->SetSEnhanceMode(mode);
}

void CPlayGraph::AdaptRealtimeSpeed()
{
    if (m_nStreamMode != STREAM_MODE_REALTIME)
        return;
    // This pair is what SetDelayTime(1, 1) leaves behind: no waiting at the start, and playing at
    // four times the speed.
    if (m_nStartTime == 0 && m_nFastTime == kFastTime)
    {
        SetPlaySpeed(4.0f);
        return;
    }
    int64_t limit = m_nFastTime;
    const float exact = m_fFrameRate;
    int64_t frameInterval = 0;
    if (exact > 0.000001f)
        frameInterval = int64_t(1000000.0 / exact);
    else if (m_nFrameRate > 0)
        frameInterval = 1000000 / m_nFrameRate;
    // At 1 frame per second a single frame lasts 1000000; with a fast limit of 500000 it would
    // count as a backlog and speed playing up, so the limit is raised to one frame interval.
    if (frameInterval > limit)
        limit = frameInterval;
    const int64_t buffered = int64_t(m_playMethod.GetQueuedDuration()) + m_netSource.GetQueuedDuration();
    // Above the limit 1.2 works off the backlog, below the slow time 0.8 lets the buffer refill,
    // and in between playing runs normally.
    if (buffered > limit)
        SetPlaySpeed(1.2f);
    else if (buffered < m_nSlowTime)
        SetPlaySpeed(0.8f);
    else
        SetPlaySpeed(1.0f);
}

// ---------------------------------------------------------------------------------------------
// Source and recorder events

int CPlayGraph::OnNetRawData(const uint8_t* data, int size, int flag)
{
    if (flag != 0 && RecorderKind() == RECORDER_RAW && data && size > 0)
        m_recorder->WriteData(data, uint32_t(size));
    return 0;
}

int CPlayGraph::OnRawData(const uint8_t* data, uint32_t length)
{
    if (RecorderKind() == RECORDER_RAW && data && length > 0)
        m_recorder->WriteData(data, length);
    return 0;
}

int CPlayGraph::OnPercent(int32_t percent)
{
    m_callBack.OnPercent(percent);
    return 1;
}

int CPlayGraph::OnIndexFinished(int32_t result, int32_t)
{
    m_callBack.OnFileRef(result);
    m_callBack.OnIndexProgress(1.0f);
    return 0;
}

int CPlayGraph::OnFileTimeDone(uint32_t begin, uint32_t end)
{
    m_callBack.OnFileTimeDone(begin, end);
    return 0;
}

int CPlayGraph::OnAnalyzeFrame(PlayFrameRecord* record, int32_t isLast)
{
    if (!record)
        return 0;
    const SourceFrameInfo& info = record->info;
    PlayAnalyzeTime t = {info.year, info.month, info.day, info.hour, info.minute, info.second, info.millisecond};
    const bool video = info.frameType == FRAME_TYPE_VIDEO;
    if (video)
    {
        m_lastAnalyzeTime = t;
        CCallBackManager& cb = m_callBack;
        // The pointer is loaded once, so clearing the callback from another thread cannot make it
        // null between the test and the call.
        if (const PlayAnalyzePositionCallBack fn = cb.m_analyzePosition.fn.load())
            fn(m_nPort, &t, cb.m_analyzePosition.user);
    }
    // Motion is searched only for a caller that takes the pictures of what is found.
    if (!m_pInfoFrameDecode || !m_pDetectParam || (m_pDetectParam->kinds & 3u) == 0)
        return 0;
    const uint8_t subType = info.frameSubType;
    // Sub type 0x81 creates the detector and points it at the present search; 0x84 is parsed too,
    // but only once a 0x81 frame has made the detector.
    if (info.frameType == FRAME_TYPE_DATA && subType == 0x81)
    {
        if (!m_pMotionDetect)
            m_pMotionDetect.reset(new (std::nothrow) CMotionDetect);
        if (m_pMotionDetect)
        {
            m_pMotionDetect->m_pListener = this;
            m_pMotionDetect->m_pSearch = m_pDetectParam.get();
        }
    }
    if (!m_pMotionDetect)
        return 0;
    if (info.frameType == FRAME_TYPE_DATA && (subType == 0x81 || subType == 0x84))
        m_pMotionDetect->ParseMotionData(info.bodyLength, info.frameBody);
    if (isLast)
        m_pMotionDetect->Finish(video ? &t : &m_lastAnalyzeTime);
    return 0;
}

// Turns the start of a motion event into a picture: the key frame for that time is found in the
// index, read from the file, decoded, converted and handed to the callback. It uses a file handle
// and a decoder of its own, apart from those that play. A failed step gives 0 and no callback.
int CPlayGraph::OnFileFrameInfo(MotionEventRecord* event)
{
    if (!m_pInfoFrameDecode || !event || !event->start)
        return 0;
    const PlayAnalyzeTime& st = *event->start;
    const uint32_t s = makeTime(st.year, st.month, st.day, st.hour, st.minute, st.second);
    const PlayFrameRecord* key = m_fileSource.GetIndex().FindKeyFrameByTime(s);
    if (!key || key->fileOffset == ~uint64_t(0) || key->info.frameLength <= key->headerLength)
        return 0;
    const PlayFrameRecord record = *key;
    const char* path = m_fileSource.GetPath();
    std::unique_ptr<IFileImpl> file(createFileImpl(getFileKind(path)));
    if (!file || !path || !file->OpenEx(path, FILE_MODE_READ, nullptr))
        return 0;
    const uint32_t length = record.info.frameLength;
    // The length is widened before 1 is added, so the largest value cannot wrap to 0; the extra
    // byte is set to zero behind the data.
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[size_t(length) + 1]);
    bool read = false;
    // The 64-bit offset goes in as low and high halves: 0x100000010 becomes 0x10 and 1. A short
    // read counts as a failure.
    if (frame && file->Seek(uint32_t(record.fileOffset), uint32_t(record.fileOffset >> 32), 0))
        read = file->Read(frame.get(), length) == int(length);
    file->Close();
    if (!read)
        return 0;
    frame[length] = 0;
    // A buffer of its own, laid out as the play buffers are: a free play buffer may be taken by
    // the playing thread's decoder at the same moment.
    const size_t W = size_t(record.info.width);
    const size_t H = size_t(record.info.height);
    if (record.info.width < 1 || record.info.height < 1)
        return 0;
    // Leaves a border round each plane: 704 x 576 gives 736 * 864 = 635904 bytes of luma and 368 *
    // 432 = 158976 for each chroma plane, with 128 bytes to spare. The sizes entered below are
    // smaller than that, 736 by 608 for luma.
    const size_t luma = (H + 160) * (W + 160);
    const size_t chroma = (H / 2 + 80) * (W / 2 + 80);
    std::unique_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[luma + 2 * chroma + 128]);
    if (!memory)
        return 0;
    std::atomic<int32_t> state{REF_FRAME_FREE};
    RefFrameEntry own;
    own.planes[0] = memory.get();
    own.planes[1] = memory.get() + luma;
    own.planes[2] = memory.get() + luma + chroma;
    own.widths[0] = int32_t(W) + 32;
    own.widths[1] = own.widths[2] = int32_t(W / 2) + 32;
    own.heights[0] = int32_t(H) + 32;
    own.heights[1] = own.heights[2] = int32_t(H / 2) + 32;
    own.state = &state;
    own.index = 0;
    DEC_INPUT_PARAM input;
    FillDecodeInput(&input, &own, record.info, frame.get() + record.headerLength, length - record.headerLength);
    DecodedPicture picture;
    std::memset(&picture, 0, sizeof picture);
    // As the frame path does, the decoder learns the picture size from the frame.
    m_pInfoFrameDecode->SetResolution(record.info.width, record.info.height);
    if (m_pInfoFrameDecode->Decode(record.info.encodeType, &input, &picture) <= 0)
        return 0;
    CYuvConvert yuv;
    if (!yuv.Convert(&picture))
        return 0;
    int kind = 0, quality = 0;
    pictureFormatToImageKind(m_nInfoFramePicType, &kind, &quality);
    std::vector<uint8_t> image;
    const PlanarPicture packed = {yuv.GetBuffer(), yuv.GetSize(), yuv.GetWidth(), yuv.GetHeight()};
    if (!convertPicture(packed, kind, quality, &image))
        return 0;
    if (const PlayFileInfoFrameCallBack fn = m_callBack.m_fileInfoFrame.fn.load())
    {
        // The image data lies in a local vector, so the callback must copy it to keep it after
        // returning.
        PlayInfoFrameImage record2 = {m_nInfoFramePicType, image.data(), int32_t(image.size())};
        fn(m_nPort, &record2, event, m_callBack.m_fileInfoFrame.user);
    }
    return 1;
}

// Drops pictures and sound queued from the old position and puts the frame sequence back to the
// values a fresh Play sets, so that nothing from before the jump carries over.
int CPlayGraph::OnSeek()
{
    m_nSeekCount.fetch_add(1);
    m_playMethod.Reset();
    if (m_audioRender)
        m_audioRender->Clean();
    m_nLastFrameSeq = -1;
    m_nLastSubType = 1;
    return 0;
}

int CPlayGraph::OnIndexProgress(float progress)
{
    m_callBack.OnIndexProgress(progress);
    return 0;
}

int CPlayGraph::OnPlayEnd(int) { return m_callBack.NotifyPlayEnd(); }

int CPlayGraph::GetAudioRenderState(SourceFrameInfo* info)
{
    if (!m_audioRender || !info)
        return -1;
    return m_audioRender->GetChannelState(info->maCurChannel);
}

int CPlayGraph::OnFrameRateChange(int, uint32_t, int* continueFlag, char* newName)
{
    return m_callBack.OnConvertEvent(1, continueFlag, newName);
}

int CPlayGraph::OnResolutionChange(int, int, uint32_t, int* continueFlag, char* newName)
{
    return m_callBack.OnConvertEvent(2, continueFlag, newName);
}

int CPlayGraph::OnWriteFail() { return m_callBack.OnRecordWriteFailed(); }

// Gives RECORDER_NONE without a recorder, which lets the raw data handlers use m_recorder with no
// null test of their own.
int CPlayGraph::RecorderKind() { return m_recorder ? m_recorder->GetKind() : RECORDER_NONE; }

} // namespace Vidrel
