/*
 * Turns pushed stream blocks into a queue of frames and delivers them to a listener from a thread
 * of its own. InputData runs the parser, which calls OnFrame for each frame it finds; OnFrame
 * copies the data into the pool and queues an entry, and FrameThread takes entries off the front,
 * calls the listener and gives the copy back. m_mutex guards the queue, its byte, duration and
 * video counters and the listener pointer. Open must come before InputData, and Close joins the
 * thread before it closes the event the thread waits on.
 */
#include "NetSource/NetStreamSource.h"

#include "Common/PlayCommon.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

namespace Vidrel {

CNetStreamSource::CNetStreamSource()
    : m_pListener(nullptr),
      m_nDirection(0),
      m_frameThreadRunning(false),
      m_framePool(kPoolBlock),
      m_nQueuedDuration(0),
      m_nFrameDuration(0),
      m_bDeliver(0),
      m_bUntilKeyFrame(1),
      m_nBufferSize(0),
      m_nQueuedBytes(0),
      m_bAllocFailed(0),
      m_nQueuedVideo(0)
{
    Close();
}

CNetStreamSource::~CNetStreamSource()
{
    Close();
    CSFAutoMutexLock lock(&m_mutex);
    // Close leaves the queue alone, so its copies go back to the pool here, after the join has
    // ended the frame thread's use of them.
    dropQueued();
}

// Gives 1 on success and 0 on failure, closing the parser again when a later step fails. The
// parser opens with user value 0 and m_nDirection is zeroed to match, so InputData sees a change
// of direction only after SetDirection.
int CNetStreamSource::Open(INetFrame* listener, int bufferSize)
{
    if (m_streamParser.Open(0, this) != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_streamParser.Open failed.");
        return 0;
    }
    if (!m_exitEvent.SFCreateEvent(0))
    {
        m_streamParser.Close();
        PLAY_LOG(PLAY_LOG_ERROR, "m_exitEvent.SFCreateEvent failed.");
        return 0;
    }
    {
        CSFAutoMutexLock lock(&m_mutex);
        m_pListener = listener;
    }
    if (!m_frameThreadRunning)
    {
        if (!m_threadFrame.CreateThread(&CNetStreamSource::frameThreadProc, this))
        {
            m_streamParser.Close();
            m_exitEvent.Close();
            PLAY_LOG(PLAY_LOG_ERROR, "m_threadFrame.CreateThread failed.");
            return 0;
        }
        m_frameThreadRunning = true;
    }
    CSFAutoMutexLock lock(&m_mutex);
    m_bHold = 0;
    m_nDirection = 0;
    m_nQueuedDuration = 0;
    m_nFrameDuration = 0;
    m_nQueuedBytes = 0;
    m_nBufferSize = bufferSize;
    return 1;
}

int CNetStreamSource::Close()
{
    m_streamParser.Close();
    m_exitEvent.Signal();
    // Joined without m_mutex: the frame thread takes it.
    if (m_frameThreadRunning)
        m_threadFrame.Join(SF_INFINITE);
    m_frameThreadRunning = false;
    m_exitEvent.Close();
    CSFAutoMutexLock lock(&m_mutex);
    m_pListener = nullptr;
    m_nDirection = 0;
    m_nQueuedDuration = 0;
    m_nFrameDuration = 0;
    m_bDeliver = 0;
    m_nBufferSize = 0;
    m_bAllocFailed = 0;
    m_nQueuedBytes = 0;
    m_nQueuedVideo = 0;
    m_bUntilKeyFrame = 1;
    return 1;
}

int CNetStreamSource::InputData(const uint8_t* data, int size)
{
    const int r = m_streamParser.InputData(m_nDirection, data, size);
    if (r < 0)
        PLAY_LOG(PLAY_LOG_ERROR, "m_streamParser.InputData failed.");
    return r > 0 ? 1 : 0;
}

int CNetStreamSource::GetRemainDataSize()
{
    CSFAutoMutexLock lock(&m_mutex);
    // After a failed allocation the source reports itself full: with a buffer size of 2000000 it
    // returns 2000000 whatever is queued, until a later copy succeeds or the source is reset or
    // closed.
    if (m_bAllocFailed == 1 && m_nBufferSize != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "GetRemainDataSize AllocFailed.");
        return m_nBufferSize;
    }
    if (m_nQueuedBytes == 0)
        return 0;
    return m_streamParser.GetRemainSize() + m_nQueuedBytes;
}

int CNetStreamSource::GetBufferSize()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_nBufferSize;
}

int32_t CNetStreamSource::GetQueuedDuration()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_nQueuedDuration;
}

void CNetStreamSource::releaseCopy(NetFrameEntry& entry)
{
    if (!entry.copy)
        return;
    std::lock_guard<std::mutex> g(m_poolLock);
    // The length must be the one given to Alloc. Clearing the pointer afterwards makes a second
    // release do nothing.
    m_framePool.Free(entry.copy, entry.copyLength);
    entry.copy = nullptr;
}

void CNetStreamSource::dropQueued()
{
    for (auto it = m_frames.rbegin(); it != m_frames.rend(); ++it)
        releaseCopy(*it);
    m_frames.clear();
}

int CNetStreamSource::ResetBuffer()
{
    CSFAutoMutexLock lock(&m_mutex);
    dropQueued();
    m_nQueuedDuration = 0;
    m_nFrameDuration = 0;
    m_nQueuedVideo = 0;
    m_nQueuedBytes = 0;
    m_bAllocFailed = 0;
    m_streamParser.Clear();
    // Open makes a parser when there is none, so this Close is what forces a new one, with the
    // current direction as its user value.
    m_streamParser.Close();
    m_streamParser.Open(m_nDirection, this);
    // The count rises in the same m_mutex hold that empties the queue. A frame taken at count 3
    // thus reaches the listener with 3 while GetResetCount gives 4, which marks it as old.
    ++m_nResetCount;
    if (m_pListener)
        m_pListener->OnNetReset();
    return 1;
}

// Returns 0 when the frame is queued, -1 to make the parser drop its buffered input, and 2 when
// the pool has no memory. The parser goes on after a 2, so that frame is lost and the next is
// tried.
int CNetStreamSource::OnFrame(int userValue, SourceFrameInfo* info)
{
    if (!info)
        return -1;
    if (isVideoKeyFrame(*info) && info->frameRate > 0)
    {
        CSFAutoMutexLock lock(&m_mutex);
        // An exact rate of about zero cannot be divided by, so the whole rate serves: 25 gives
        // 40000 microseconds, while an exact 29.97 gives 33366. Later frames take this duration
        // until another key frame changes it.
        if (info->exactFrameRate >= -0.000001f && info->exactFrameRate <= 0.000001f)
            m_nFrameDuration = 1000000 / info->frameRate;
        else
            m_nFrameDuration = int32_t(1000000.0 / info->exactFrameRate);
    }
    NetFrameEntry entry;
    entry.userValue = userValue;
    entry.info = *info;
    entry.copy = nullptr;
    entry.copyLength = 0;
    {
        CSFAutoMutexLock lock(&m_mutex);
        entry.duration = m_nFrameDuration;
    }
    if (info->validity == 0)
    {
        const bool bodyOnly = isBodyOnlyStream(info->streamType);
        const uint8_t* frame = info->frameData;
        const uint8_t* body = info->frameBody;
        // The parser's pointers are checked instead of trusting a copy to fault.
        const bool frameOk = frame && info->frameLength > 0;
        // In a frame of 1000 bytes, a 960-byte body at offset 40 ends at 1000 and counts as
        // inside; 961 bytes would not. The 64-bit sum cannot wrap.
        const bool bodyInside = frameOk && body && body >= frame && info->bodyLength <= info->frameLength &&
                                uint64_t(body - frame) + info->bodyLength <= info->frameLength;
        // The piece size: 1000 for a 1000-byte frame holding its body, 1300 when a 300-byte body
        // lies elsewhere, and the body's length alone for body-only streams.
        uint32_t need = 0;
        if (bodyOnly)
            need = body && info->bodyLength > 0 ? info->bodyLength : 0;
        else if (frameOk)
            need = bodyInside || !body || info->bodyLength == 0 ? info->frameLength : info->frameLength + info->bodyLength;
        if (need == 0)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "memcpy frameInfo.frameInfo.pFrameData failed.");
            return -1;
        }
        {
            std::lock_guard<std::mutex> g(m_poolLock);
            entry.copy = m_framePool.Alloc(need);
        }
        CSFAutoMutexLock lock(&m_mutex);
        if (!entry.copy)
        {
            m_bAllocFailed = 1;
            PLAY_LOG(PLAY_LOG_ERROR, "alloc frame data memory failed.");
            return 2;
        }
        m_bAllocFailed = 0;
        entry.copyLength = need;
        if (bodyOnly)
        {
            std::memcpy(entry.copy, body, info->bodyLength);
            entry.info.frameData = entry.copy;
            entry.info.frameBody = entry.copy;
            // Only the body was kept: nothing may read past it.
            entry.info.frameLength = info->bodyLength;
        }
        else
        {
            std::memcpy(entry.copy, frame, info->frameLength);
            entry.info.frameData = entry.copy;
            if (bodyInside)
                entry.info.frameBody = entry.copy + (body - frame);
            else if (body && info->bodyLength > 0)
            {
                // A body the parser assembled apart from the frame goes behind it.
                std::memcpy(entry.copy + info->frameLength, body, info->bodyLength);
                entry.info.frameBody = entry.copy + info->frameLength;
            }
            else
                entry.info.frameBody = nullptr;
        }
    }
    else
    {
        entry.info.frameData = nullptr;
        entry.info.frameLength = 0;
        entry.info.frameBody = nullptr;
    }
    CSFAutoMutexLock lock(&m_mutex);
    try
    {
        m_frames.push_back(entry);
    }
    catch (const std::bad_alloc&)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "stl list occur exception!");
        // The entry never reached the queue, so nothing else would give its copy back.
        releaseCopy(entry);
        return -1;
    }
    if (entry.info.frameType == FRAME_TYPE_VIDEO)
    {
        m_nQueuedDuration += entry.duration;
        ++m_nQueuedVideo;
    }
    // Counts frameLength, not copyLength: a 1000-byte frame with a 300-byte body behind it adds
    // 1000. FrameThread subtracts the same field for the same entry.
    m_nQueuedBytes += int32_t(entry.info.frameLength);
    return 0;
}

void CNetStreamSource::OnRawData(const uint8_t* data, int size, int bodyOnly)
{
    INetFrame* listener;
    {
        CSFAutoMutexLock lock(&m_mutex);
        listener = m_pListener;
    }
    if (listener)
        listener->OnNetRawData(data, size, bodyOnly);
}

unsigned int CNetStreamSource::frameThreadProc(void* arg)
{
    static_cast<CNetStreamSource*>(arg)->FrameThread();
    return 0;
}

void CNetStreamSource::FrameThread()
{
    // The user value of the last frame delivered, while nothing has been said idle since.
    bool delivered = false;
    int32_t lastUserValue = 0;
    std::chrono::steady_clock::time_point lastDelivery;
    for (;;)
    {
        // Polled on each pass, even with frames waiting, so Close waits for the delivery in
        // progress and not for the queue to drain.
        if (m_exitEvent.Wait(0) == SF_WAIT_OBJECT_0)
            return;
        NetFrameEntry entry;
        INetFrame* listener = nullptr;
        bool taken = false;
        bool idle = false;
        uint32_t resets = 0;
        {
            CSFAutoMutexLock lock(&m_mutex);
            idle = m_frames.empty() && m_pListener && !m_bHold;
            if (idle)
                listener = m_pListener;
            // A closed gate holds the queue once the first key frame has passed and video is
            // waiting. A queue without video still flows, but other frames queued beside video
            // wait with it, which keeps the order.
            const bool held = (m_bDeliver == 0 && m_bUntilKeyFrame == 0 && m_nQueuedVideo != 0) || m_bHold;
            if (!m_frames.empty() && m_pListener && !held)
            {
                entry = m_frames.front();
                m_frames.pop_front();
                if (entry.info.frameType == FRAME_TYPE_VIDEO)
                {
                    m_nQueuedDuration -= entry.duration;
                    --m_nQueuedVideo;
                }
                m_nQueuedBytes -= int32_t(entry.info.frameLength);
                listener = m_pListener;
                taken = true;
                resets = m_nResetCount;
            }
        }
        if (!taken)
        {
            // Said once per pause: with the last delivery at 1000 ms, a pass at 1190 is silent,
            // while one at 1200 or later clears delivered and calls OnNetIdle. The next frame
            // delivered arms it again.
            if (idle && delivered && std::chrono::steady_clock::now() - lastDelivery >= std::chrono::milliseconds(kIdleMs))
            {
                delivered = false;
                listener->OnNetIdle(lastUserValue);
            }
            if (m_exitEvent.Wait(10) == SF_WAIT_OBJECT_0)
                return;
            continue;
        }
        // The first video key frame with data ends the free run: from here on the gate set by
        // SetDeliver counts.
        if (m_bUntilKeyFrame == 1 && entry.info.validity == 0 && isVideoKeyFrame(entry.info))
            m_bUntilKeyFrame = 0;
        // A reset may come before the listener has the frame: the listener tells by the count.
        listener->OnNetFrame(entry.userValue, &entry.info, resets);
        // The data pointers in entry.info refer to this copy, so the listener must not use them
        // after OnNetFrame returns.
        releaseCopy(entry);
        delivered = true;
        lastUserValue = entry.userValue;
        lastDelivery = std::chrono::steady_clock::now();
    }
}

} // namespace Vidrel
