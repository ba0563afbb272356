/*
 * Queues decoded pictures and sound and hands them to an IPlayMethod as the timer calls OnTimer.
 * The input methods append to m_entries; a timer call plays from its head and reports an interval
 * worked out from what it played. For backward play, pictures gather in m_gopEntries, copied into
 * memory blocks, and join the queue reversed once their group is complete. m_mutex guards queues
 * and pools, while m_bStop and m_bResetting are also read outside it to end the decoder's wait in
 * GetRefFrame. Start comes before any input; Stop gives up the timer slot before it empties the
 * queue.
 */
#include "PlayMethod/PlayMethod.h"

#include "Common/PlayCommon.h"
#include "PlayMethod/PlayClock.h"

#include <cmath>
#include <cstring>

namespace Vidrel {

namespace {

// Index 0 is a real buffer, so a zeroed entry needs -1 here; otherwise releasing it would free a
// buffer it never held.
PlayEntry emptyEntry()
{
    PlayEntry e;
    std::memset(&e, 0, sizeof e);
    e.picture.index = -1;
    return e;
}

bool nearZero(float v) { return v >= -0.000001f && v <= 0.000001f; }

bool isKey(uint8_t subtype) { return isKeyFrameSubtype(subtype) != 0; }

// Key frames and the predicted frames anchored to them: where a rate measure starts again.
bool restartsRate(uint8_t subtype) { return isKey(subtype) || subtype == kSubtypeKeyAnchoredP; }

} // namespace

// Begins stopped, so both input methods refuse entries until Start. A timer ID of -1 means no slot
// is held, and a null timer makes Start take the shared one.
CPlayMethod::CPlayMethod(int port, CPlayTimer* timer)
    : m_nDirection(0),
      m_nTimerID(-1),
      m_bStop(1),
      m_bResetting(0),
      m_pPlayMethod(nullptr),
      m_audioPool(kAudioBlock),
      m_nAudioCount(0),
      m_nVideoCount(0),
      m_nQueuedDuration(0),
      m_nShowCount(0),
      m_bBackwardDecode(0),
      m_bKeyFrameOnly(0),
      m_bPause(0),
      m_fSpeed(1.0f),
      m_lastShown(emptyEntry()),
      m_nLastAudioSeq(0),
      m_lastPlayed(emptyEntry()),
      m_nLastShowTick(0),
      m_dRateDuration(0),
      m_nRateBytes(0),
      m_dBitRate(0),
      m_nFrameNum(0),
      m_nPlayedTime(0),
      m_nPlayedBytes(0),
      m_nQueuedKeyFrames(0),
      m_bDecodeAhead(1),
      m_nPort(port),
      m_nStreamMode(STREAM_MODE_REALTIME),
      m_nLastShownSeq(0),
      m_nAVSyncType(0),
      m_timer(timer)
{
    std::memset(&m_lastAudio, 0, sizeof m_lastAudio);
    m_refFramePool.Init(kRefFrames);
}

CPlayMethod::~CPlayMethod()
{
    // A pacer still holding a timer slot would be called after it is gone.
    if (m_nTimerID >= 0)
        Stop();
    CSFAutoMutexLock lock(&m_mutex);
    for (PlayEntry& e : m_entries)
        ReleaseAudio(e);
    m_entries.clear();
    m_gopEntries.clear();
    m_refFramePool.clear();
}

// ---------------------------------------------------------------------------------------------
// Start, stop, pause

int CPlayMethod::Start(IPlayMethod* playMethod)
{
    if (!playMethod)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "IPlayMethod.pPlayMethod Create Failed!");
        return -1;
    }
    if (!m_timer)
        m_timer = CPlayTimer::GetInstance();
    // Started twice, the pacer keeps its one slot.
    if (m_nTimerID < 0)
        m_nTimerID = m_timer->AddTimer(this);
    if (m_nTimerID < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_nTimerID<0");
        return -1;
    }
    // On a first start the slot may already be called before this lock is taken; it then finds no
    // entries and a null m_pPlayMethod, and draws nothing.
    CSFAutoMutexLock lock(&m_mutex);
    m_blockMemory.Prepare(kUsableBlocks);
    m_fSpeed = 1.0f;
    m_pPlayMethod = playMethod;
    m_nQueuedDuration = 0;
    m_nAudioCount = 0;
    m_nVideoCount = 0;
    m_bKeyFrameOnly = 0;
    m_lastShown = emptyEntry();
    m_nFrameNum = 0;
    m_nPlayedTime = 0;
    m_nPlayedBytes = 0;
    m_bStop = 0;
    m_bPause = 0;
    m_bResetting = 0;
    m_nShowCount = 0;
    m_nQueuedKeyFrames = 0;
    m_bDecodeAhead = 1;
    return 1;
}

int CPlayMethod::Stop()
{
    if (m_nTimerID < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "stop failed. invalid timeid:%d", m_nTimerID);
        return -1;
    }
    // Not under m_mutex: a running call of the slot waits for it.
    m_timer->RemoveTimer(m_nTimerID);
    m_nTimerID = -1;
    // Has to run before ReleaseAll, as it still hands back the blocks, reference buffers and audio
    // of queued entries.
    Reset();
    CSFAutoMutexLock lock(&m_mutex);
    m_blockMemory.ReleaseAll();
    m_pPlayMethod = nullptr;
    m_gopEntries.clear();
    m_dRateDuration = 0;
    m_dBitRate = 0;
    m_nRateBytes = 0;
    m_bStop = 1;
    // Reset has just cleared this flag. It goes up again and stays up until Start, so GetRefFrame
    // gives the decoder null in between.
    m_bResetting = 1;
    m_nFrameNum = 0;
    m_nPlayedTime = 0;
    m_nPlayedBytes = 0;
    m_nShowCount = 0;
    m_lastPlayed = emptyEntry();
    std::memset(&m_lastAudio, 0, sizeof m_lastAudio);
    m_lastShown = emptyEntry();
    return 1;
}

int CPlayMethod::Pause(int flag)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (!m_pPlayMethod)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "IPlayMethod.m_pPlayMethod Create Failed!");
        return 0;
    }
    m_bPause = flag;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Queueing

void CPlayMethod::CountKeyFrameIn(const SourceFrameInfo& info)
{
    // Counts only while decoding backward. Too many queued key frames switch m_bDecodeAhead off,
    // which holds the decoder in GetRefFrame. For subtypes 0, 18 and kSubtypeKeyAnchoredP the
    // limit is 3, so the fourth stops it; for subtype 8 it is 50.
    if (m_bBackwardDecode != 1 || info.frameType != FRAME_TYPE_VIDEO || info.frameSubType == 1)
        return;
    const uint8_t s = info.frameSubType;
    if (s == 0 || s == 18 || s == kSubtypeKeyAnchoredP)
    {
        if (++m_nQueuedKeyFrames > 3)
            m_bDecodeAhead = 0;
    }
    else if (s == 8)
    {
        if (++m_nQueuedKeyFrames > 50)
            m_bDecodeAhead = 0;
    }
}

void CPlayMethod::CountKeyFrameOut(const SourceFrameInfo& info)
{
    // Undoes CountKeyFrameIn with the same conditions and limits, so a count falling from 4 to 3
    // lets the decoder go on. Both must treat the same subtypes alike or the count drifts.
    if (m_bBackwardDecode != 1 || info.frameType != FRAME_TYPE_VIDEO || info.frameSubType == 1)
        return;
    const uint8_t s = info.frameSubType;
    if (s == 0 || s == 18 || s == kSubtypeKeyAnchoredP)
    {
        if (--m_nQueuedKeyFrames <= 3)
            m_bDecodeAhead = 1;
    }
    else if (s == 8)
    {
        if (--m_nQueuedKeyFrames <= 50)
            m_bDecodeAhead = 1;
    }
}

int CPlayMethod::InputVideoFrame(DecodedPicture* picture, int backward, PlayFrameRecord* record, int duration, int end,
                                 const std::atomic<uint32_t>* seeks, uint32_t dispatched)
{
    if (m_bStop == 1)
    {
        PLAY_LOG(PLAY_LOG_INFO, "m_bStop Is SF_TRUE");
        return -1;
    }
    CSFAutoMutexLock lock(&m_mutex);
    // A counter that has moved on drops the picture but reports it as taken. As the test and the
    // queueing share one lock, a Reset made after the counter moved also clears any picture that
    // passed earlier.
    if (seeks && seeks->load() != dispatched)
        return 1;
    PlayEntry e = emptyEntry();
    if (record)
        e.record = *record;
    // The entry can outlast the caller's source buffers, so it keeps no pointers into them.
    e.record.info.frameData = nullptr;
    e.record.info.frameBody = nullptr;
    e.record.info.osdData = nullptr;
    const SourceFrameInfo& info = e.record.info;
    CountKeyFrameIn(info);
    e.kind = end == 1 ? PLAY_ENTRY_END : PLAY_ENTRY_VIDEO;
    if (picture && end != 1)
        e.picture = *picture;
    e.duration = duration;
    e.exactFrameRate = info.exactFrameRate;
    // Mode and speed at queueing time are kept, because ShowVideoFrame may need them after the
    // current ones have changed.
    e.queuedKeyOnly = m_bKeyFrameOnly;
    e.queuedSpeed = m_fSpeed;
    e.backward = backward;
    const bool video = e.kind == PLAY_ENTRY_VIDEO;
    // Forward entries are queued in order of arrival, and so are backward pictures of subtype 8.
    // Other backward pictures have to wait for the rest of their group.
    if (backward == 0 || (backward == 1 && video && info.frameSubType == 8))
    {
        m_entries.push_back(e);
        if (video)
        {
            ++m_nVideoCount;
            m_nQueuedDuration += duration;
        }
        // Marks the reference buffer as taken until the picture is shown or thrown, so the pool
        // does not give it to the decoder meanwhile.
        const int index = e.picture.index;
        if (index >= 0 && index < m_refFramePool.GetCount())
            m_refFramePool.SetInUse(index, 1);
    }
    else if (backward == 1)
    {
        // The picture is not queued, so the count made by CountKeyFrameIn above is taken back.
        if (info.validity != 0)
            CountKeyFrameOut(info);
        else if (!video || isKey(info.frameSubType) || info.frameSubType == kSubtypeKeyAnchoredP)
        {
            // The group is complete: its pictures play newest first.
            m_gopEntries.reverse();
            // A group decoded as 1, 2, 3 is queued as 3, 2, 1. The splice also empties
            // m_gopEntries, so a key frame in e opens the next group there.
            m_entries.splice(m_entries.end(), m_gopEntries);
            if (video)
                StoreBackwardFrame(e);
            else
                m_entries.push_back(e);
        }
        else
            StoreBackwardFrame(e);
    }
    return 1;
}

// Copies the picture into a memory block, because it must wait for its whole group while its
// reference buffer is not marked in use. From then on picture.index is a block number and the
// planes stay null until MapBlockPicture. When no block can be had or mapped, the picture is left
// out before any counter changes.
void CPlayMethod::StoreBackwardFrame(PlayEntry& e)
{
    uint64_t sizes[3];
    uint64_t total = 0;
    for (int p = 0; p < 3; ++p)
    {
        const int64_t s = int64_t(e.picture.strides[p]) * int64_t(e.picture.heights[p]);
        sizes[p] = s > 0 && e.picture.planes[p] ? uint64_t(s) : 0;
        total += sizes[p];
    }
    // Without luma the entry is still queued, so its duration and frame information keep their
    // place in the sequence.
    if (sizes[0] == 0)
    {
        std::memset(e.picture.planes, 0, sizeof e.picture.planes);
        e.picture.index = -1;
    }
    else
    {
        // Alloc takes a 32-bit size; a larger total is refused instead of being cut short.
        const int block = total <= UINT32_MAX ? m_blockMemory.Alloc(uint32_t(total)) : -1;
        if (block < 0)
            return;
        CSFFileMemory* memory = m_blockMemory.GetMemory(block);
        uint8_t* view = memory ? static_cast<uint8_t*>(memory->MapView()) : nullptr;
        if (!view)
        {
            m_blockMemory.Free(block);
            return;
        }
        uint64_t at = 0;
        for (int p = 0; p < 3; ++p)
        {
            if (sizes[p])
                std::memcpy(view + at, e.picture.planes[p], size_t(sizes[p]));
            at += sizes[p];
        }
        memory->UnmapView(view);
        std::memset(e.picture.planes, 0, sizeof e.picture.planes);
        e.picture.index = block;
    }
    m_gopEntries.push_back(e);
    ++m_nVideoCount;
    m_nQueuedDuration += e.duration;
}

void CPlayMethod::MapBlockPicture(PlayEntry& e)
{
    // Finds the planes again in the layout StoreBackwardFrame wrote, padding included. Strides
    // 352, 176, 176 with heights 288, 144, 144 put them at 0, 101376 and 126720. The view stays
    // mapped until ReleaseBlockPicture.
    CSFFileMemory* memory = m_blockMemory.GetMemory(e.picture.index);
    uint8_t* view = memory ? static_cast<uint8_t*>(memory->MapView()) : nullptr;
    if (!view)
    {
        // The block is of no further use; keeping it would lose it for good.
        if (e.picture.index >= 0)
            m_blockMemory.Free(e.picture.index);
        std::memset(e.picture.planes, 0, sizeof e.picture.planes);
        e.picture.index = -1;
        return;
    }
    e.picture.planes[0] = view;
    e.picture.planes[1] = view + int64_t(e.picture.strides[0]) * e.picture.heights[0];
    e.picture.planes[2] = e.picture.planes[1] + int64_t(e.picture.strides[1]) * e.picture.heights[1];
}

void CPlayMethod::ReleaseBlockPicture(PlayEntry& e)
{
    if (e.picture.index < 0)
        return;
    // Plane 0 is the start of the view, so it serves to unmap it. The index of -1 set at the end
    // makes a second call do nothing.
    CSFFileMemory* memory = m_blockMemory.GetMemory(e.picture.index);
    if (memory && e.picture.planes[0])
        memory->UnmapView(e.picture.planes[0]);
    m_blockMemory.Free(e.picture.index);
    std::memset(e.picture.planes, 0, sizeof e.picture.planes);
    e.picture.index = -1;
}

void CPlayMethod::ReleaseEntryPicture(PlayEntry& e)
{
    // The same index field names a block in a parked entry and a reference buffer in others, so
    // this test decides which pool gets it back.
    if (isParked(e))
        ReleaseBlockPicture(e);
    else if (e.picture.index >= 0 && e.picture.index < m_refFramePool.GetCount())
        m_refFramePool.SetInUse(e.picture.index, 0);
}

void CPlayMethod::ReleaseAudio(PlayEntry& e)
{
    // The pool is given the length used for Alloc, so audio.length must not change while the entry
    // owns its data. Clearing the pointer makes a repeated call harmless.
    if (e.kind == PLAY_ENTRY_AUDIO && e.audio.data && e.audio.length > 0)
        m_audioPool.Free(e.audio.data, uint32_t(e.audio.length));
    e.audio.data = nullptr;
}

int CPlayMethod::InputAudioFrame(SourceFrameInfo* info, DecodedAudio* audio, int backward)
{
    if (backward == 1 || m_bStop == 1 || !audio)
        return -1;
    CSFAutoMutexLock lock(&m_mutex);
    PlayEntry e = emptyEntry();
    e.kind = PLAY_ENTRY_AUDIO;
    if (info)
        e.record.info = *info;
    e.record.info.frameData = nullptr;
    e.record.info.frameBody = nullptr;
    e.record.info.osdData = nullptr;
    e.audio = *audio;
    e.audio.curChannel = e.record.info.maCurChannel;
    e.audio.totalChannels = e.record.info.maTotalChannels;
    e.audio.data = nullptr;
    if (audio->length > 0 && audio->data)
    {
        // The sound is copied, so the caller keeps its own buffer. If the pool has no memory,
        // nothing is queued or counted.
        e.audio.data = m_audioPool.Alloc(uint32_t(audio->length));
        if (!e.audio.data)
            return -1;
        std::memcpy(e.audio.data, audio->data, size_t(audio->length));
    }
    else
        e.audio.length = 0;
    m_entries.push_back(e);
    ++m_nAudioCount;
    return 1;
}

int CPlayMethod::SetShowCount(int count)
{
    CSFAutoMutexLock lock(&m_mutex);
    // While this is above zero, OnTimer plays even when paused. FinishVideoEntry takes one off per
    // picture and stops at zero.
    m_nShowCount = count;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Pacing

int CPlayMethod::OnTimer(int catchUp, int32_t* interval)
{
    CSFAutoMutexLock lock(&m_mutex);
    // Entries play first, then pictures asked for by SetShowCount, and only an otherwise idle call
    // redraws. The catch-up flag serves for both throwing pictures and dropping sound.
    if (!m_entries.empty() && m_bPause != 1)
        return m_nDirection != 0 ? PlayBackward(catchUp, catchUp, interval) : PlayForward(catchUp, catchUp, interval, 0);
    if (m_nShowCount > 0)
        return PlayForward(0, 1, interval, 0);
    const uint32_t wait = m_bPause == 1 ? kRedrawPausedMs : kRedrawMs;
    // The unsigned difference stays right when the clock wraps.
    if (uint32_t(playClockMs() - m_nLastShowTick) >= wait)
        RedrawLastPicture(0);
    return -1;
}

void CPlayMethod::CountPlayed(const PlayEntry& e)
{
    const uint32_t length = e.record.info.frameLength;
    if (e.backward)
    {
        --m_nFrameNum;
        // Durations are in microseconds, the played time in milliseconds. The fraction is cut at
        // each picture: three of 33333 lead to 33, 66 and 99.
        m_nPlayedTime = int64_t(std::trunc(double(m_nPlayedTime) - e.duration / 1000.0));
        m_nPlayedBytes -= length;
    }
    else
    {
        ++m_nFrameNum;
        m_nPlayedTime = int64_t(std::trunc(double(m_nPlayedTime) + e.duration / 1000.0));
        m_nPlayedBytes += length;
    }
}

void CPlayMethod::FinishVideoEntry(const PlayEntry& e, int32_t* interval)
{
    // Runs after ShowVideoFrame, since it may replace the interval set there with 0.
    if (e.duration > 0)
        UpdateBitRate(e);
    --m_nVideoCount;
    m_nQueuedDuration -= e.duration;
    if (--m_nShowCount < 0)
        m_nShowCount = 0;
    // A live stream that names its exact rate is shown as it comes.
    if (m_nStreamMode == STREAM_MODE_REALTIME && !nearZero(e.exactFrameRate))
        *interval = 0;
}

void CPlayMethod::PlayAudioEntry(PlayEntry& e, int dropFlag)
{
    if (m_pPlayMethod)
        m_pPlayMethod->OnPlayAudio(&e.audio, &e.record.info, dropFlag);
    --m_nAudioCount;
    // Copied before ReleaseAudio clears the entry's pointer, so a non-null m_lastAudio.data marks
    // that sound has been played. The entry keeps its length and format, which PaceAudio still
    // needs.
    m_lastAudio = e.audio;
    m_nLastAudioSeq = int32_t(e.record.info.frameSeq);
    ReleaseAudio(e);
}

// Plays at most one picture per call, together with the sound queued up to the next key frame.
// From V1 A1 V2 A2 K3 A3, with V1 shown, a call plays V1, A1 and A2 and leaves V2 K3 A3. Reset
// calls it with drain set, which turns off audio pacing and the end notice.
int CPlayMethod::PlayForward(int throwFlag, int dropFlag, int32_t* interval, int drain)
{
    if (m_entries.empty())
        return -1;
    bool pictureDone = false;
    auto it = m_entries.begin();
    while (it != m_entries.end())
    {
        PlayEntry& e = *it;
        switch (e.kind)
        {
        case PLAY_ENTRY_VIDEO:
            if (pictureDone)
            {
                if (isKey(e.record.info.frameSubType))
                    return 1;
                // The picture keeps its place for a later call, while sound behind it is still
                // reached.
                ++it;
                continue;
            }
            CountPlayed(e);
            ShowVideoFrame(e, throwFlag, interval, drain);
            FinishVideoEntry(e, interval);
            it = m_entries.erase(it);
            pictureDone = true;
            continue;
        case PLAY_ENTRY_AUDIO:
        {
            const bool head = it == m_entries.begin();
            PlayAudioEntry(e, dropFlag);
            // As long as no picture has been shown, sound sets the pace itself, one block per
            // call. PaceAudio may empty the list, so the iterator is not used after it.
            if (head && !m_lastShown.picture.planes[0] && drain == 0)
            {
                PaceAudio(e, interval, it);
                return 1;
            }
            it = m_entries.erase(it);
            continue;
        }
        case PLAY_ENTRY_END:
            return PlayEndMarker(it, drain == 0);
        default:
            it = m_entries.erase(it);
            continue;
        }
    }
    return 1;
}

int CPlayMethod::PlayEndMarker(std::list<PlayEntry>::iterator it, bool notify)
{
    // Further back, the end waits until what is before it has gone.
    if (it != m_entries.begin())
        return 1;
    // Recorded as the last played entry, so StepOneFrame no longer compares against the picture
    // before it.
    m_lastPlayed = *it;
    if (notify && m_pPlayMethod)
        m_pPlayMethod->OnPlayEnd(it->backward);
    m_entries.erase(it);
    return 1;
}

int CPlayMethod::PlayBackward(int throwFlag, int dropFlag, int32_t* interval)
{
    if (m_entries.empty())
        return -1;
    auto it = m_entries.begin();
    while (it != m_entries.end())
    {
        PlayEntry& e = *it;
        switch (e.kind)
        {
        case PLAY_ENTRY_VIDEO:
            CountPlayed(e);
            ShowVideoFrame(e, throwFlag, interval, 0);
            FinishVideoEntry(e, interval);
            it = m_entries.erase(it);
            // Without sound so far, each call shows one picture. Once sound has been played, the
            // loop goes on until an audio entry or an end marker ends the call, or the queue runs
            // out.
            if (!m_lastAudio.data)
                return 1;
            continue;
        case PLAY_ENTRY_AUDIO:
        {
            const bool head = it == m_entries.begin();
            PlayAudioEntry(e, dropFlag);
            *interval = int32_t(AudioInterval(e.audio));
            // Both branches erase the entry, and PaceAudio may clear the whole queue, so the call
            // ends here without using the iterator again.
            if (head && !m_lastShown.picture.planes[0])
                PaceAudio(e, interval, it);
            else
                m_entries.erase(it);
            return 1;
        }
        case PLAY_ENTRY_END:
            return PlayEndMarker(it, true);
        default:
            it = m_entries.erase(it);
            continue;
        }
    }
    return 1;
}

void CPlayMethod::ShowVideoFrame(PlayEntry& e, int throwFlag, int32_t* interval, int drain)
{
    SourceFrameInfo& info = e.record.info;
    CountKeyFrameOut(info);
    m_nLastShowTick = playClockMs();
    // The interval is duration over speed: 40000 at speed 2 gives 20000. An entry queued in the
    // mode now in force uses the current speed. After a mode change it uses the speed it was
    // queued with, except a backward one now played key-frame-only, which takes the current speed.
    // A divisor of zero or less leaves the interval alone.
    float divisor;
    if (m_bKeyFrameOnly == 0)
        divisor = e.queuedKeyOnly ? e.queuedSpeed : m_fSpeed;
    else if (e.queuedKeyOnly)
        divisor = m_fSpeed;
    else
        divisor = e.backward ? m_fSpeed : e.queuedSpeed;
    if (divisor > 0)
        *interval = int32_t(std::trunc(double(e.duration) / double(divisor)));
    // Taken for thrown pictures too, and before mapping, so the copy of a parked entry holds no
    // address of a view. m_lastShown below follows only pictures really shown.
    m_lastPlayed = e;
    if (isParked(e))
        MapBlockPicture(e);
    // The receiver still gets the frame information, with a null picture, and the picture on view
    // stays the last shown.
    if (!e.picture.planes[0])
    {
        if (m_pPlayMethod)
            m_pPlayMethod->OnPlayVideo(nullptr, &info, 1);
        return;
    }
    // Pictures chosen for key-frame-only play are few: catching up never throws them.
    const int thrown = drain == 0 && e.queuedKeyOnly ? 0 : throwFlag;
    if (!thrown)
        m_nLastShownSeq = int32_t(info.frameSeq);
    if (m_pPlayMethod)
        m_pPlayMethod->OnPlayVideo(&e.picture, &info, thrown);
    if (thrown)
    {
        ReleaseEntryPicture(e);
        return;
    }
    // Only a parked predecessor has a block to give back. The entry shown now passes its own block
    // to m_lastShown, which keeps it mapped for redraws.
    if (isParked(m_lastShown))
        ReleaseBlockPicture(m_lastShown);
    m_lastShown = e;
    if (isParked(e))
        return;
    // The buffer becomes the pool's current one as its queue mark is taken off. An index of -1 is
    // passed on as well, to say that no pool buffer is on view.
    const int index = e.picture.index;
    if (index >= -1 && index < m_refFramePool.GetCount())
        m_refFramePool.SetCurrent(index);
    if (index >= 0 && index < m_refFramePool.GetCount())
        m_refFramePool.SetInUse(index, 0);
}

uint32_t CPlayMethod::AudioInterval(const DecodedAudio& a)
{
    // The result is in microseconds, cut to whole milliseconds by the integer division. 640 bytes
    // of 16-bit mono at 16000 Hz give 5120000 / 256000 = 20, so 20000; with totalChannels at 2
    // this becomes 10000. A missing format value yields 0 and avoids dividing by zero.
    const uint32_t unit = uint32_t(a.sampleRate) * uint32_t(a.channels) * uint32_t(a.bitsPerSample);
    if (unit == 0)
        return 0;
    uint32_t interval = uint32_t(a.length) * 8000u / unit * 1000u;
    if (a.totalChannels > 0)
        interval /= a.totalChannels;
    return interval;
}

void CPlayMethod::PaceAudio(const PlayEntry& e, int32_t* interval, std::list<PlayEntry>::iterator it)
{
    uint32_t iv = AudioInterval(e.audio);
    // Estimates the waiting time as if all queued entries lasted as long as this one. With 61
    // entries of 20000 the backlog is 1220000, so a live stream shortens its interval to 14285 to
    // catch up.
    const uint64_t backlog = uint64_t(m_entries.size()) * iv;
    if (m_nStreamMode == STREAM_MODE_REALTIME && backlog > 1200000)
        iv = uint32_t(iv / 1.4);
    *interval = int32_t(iv);
    // The entry e is the list element itself, so all that is needed from it has been read before
    // this line.
    m_entries.erase(it);
    if (backlog > 600000)
        AutoClearAudioFrame();
}

void CPlayMethod::AutoClearAudioFrame()
{
    if (m_nStreamMode != STREAM_MODE_REALTIME || (m_nPort != 99 && m_nPort != 100))
        return;
    PLAY_LOG(PLAY_LOG_INFO, "Enter AutoClearAudioFrame.");
    // Clearing the list alone would lose the audio memory and leave buffers marked, so each entry
    // gives back what it holds first.
    for (PlayEntry& e : m_entries)
    {
        if (e.kind == PLAY_ENTRY_AUDIO)
            ReleaseAudio(e);
        else if (e.kind == PLAY_ENTRY_VIDEO)
            ReleaseEntryPicture(e);
    }
    m_entries.clear();
    m_nAudioCount = 0;
    m_nVideoCount = 0;
    m_nQueuedDuration = 0;
}

void CPlayMethod::UpdateBitRate(const PlayEntry& e)
{
    const uint32_t length = e.record.info.frameLength;
    const double duration = e.queuedSpeed > 0 ? e.duration / double(e.queuedSpeed) : double(e.duration);
    // A measure runs from one restarting frame to the next, whose own bytes begin the following
    // one. 50000 bytes over 1000000 microseconds come to 390.625 kbit/s. While nothing has been
    // counted yet, the frame is simply added below.
    if (restartsRate(e.record.info.frameSubType) && m_nRateBytes != 0)
    {
        if (m_dRateDuration > 0)
            m_dBitRate = m_nRateBytes * 8000000.0 / m_dRateDuration / 1024.0;
        m_nRateBytes = int32_t(length);
        m_dRateDuration = duration;
        return;
    }
    m_nRateBytes += int32_t(length);
    m_dRateDuration += duration;
}

void CPlayMethod::RedrawLastPicture(int flag)
{
    if (m_pPlayMethod && m_lastShown.picture.planes[0])
        m_pPlayMethod->OnRefreshVideo(&m_lastShown.picture, &m_lastShown.record.info, flag);
    // Moved on even when there was nothing to draw, so OnTimer waits a full period before trying
    // again.
    m_nLastShowTick = playClockMs();
}

// ---------------------------------------------------------------------------------------------
// Steps, refresh, reset

int CPlayMethod::PlayOneFrame()
{
    CSFAutoMutexLock lock(&m_mutex);
    int32_t interval = 0;
    // Gives 0 only when the queue is empty; a 1 may also mean that just sound or an end marker was
    // taken. Nobody waits on the interval here.
    return PlayForward(0, 1, &interval, 0) > 0 ? 1 : 0;
}

int CPlayMethod::StepOneFrame(uint32_t from)
{
    CSFAutoMutexLock lock(&m_mutex);
    // If the last played picture is no longer the one the caller started from, the step has
    // already happened. With from at 10 and frame 11 just played by the timer, a second picture
    // would be one too many.
    if (m_lastPlayed.kind == PLAY_ENTRY_VIDEO && m_lastPlayed.record.frameNumber != from)
        return 1;
    int32_t interval = 0;
    return PlayForward(0, 1, &interval, 0) > 0 ? 1 : 0;
}

int CPlayMethod::Refresh()
{
    CSFAutoMutexLock lock(&m_mutex);
    if (m_pPlayMethod)
    {
        // With a receiver but no picture on view this is a failure; without a receiver the call
        // only restarts the redraw period.
        if (!m_lastShown.picture.planes[0])
            return 0;
        m_pPlayMethod->OnRefreshVideo(&m_lastShown.picture, &m_lastShown.record.info, 1);
    }
    m_nLastShowTick = playClockMs();
    return 1;
}

int CPlayMethod::Reset()
{
    // Raised before the lock is taken, so a decoder polling in GetRefFrame can leave with null
    // right away.
    m_bResetting = 1;
    CSFAutoMutexLock lock(&m_mutex);
    // An unfinished backward group joins the queue too, so that the loop below also frees its
    // blocks.
    m_gopEntries.reverse();
    m_entries.splice(m_entries.end(), m_gopEntries);
    // Draining overwrites m_lastPlayed with entries nobody saw, so the real one is put back
    // afterwards for StepOneFrame and GetLastPlayedRecord.
    const PlayEntry played = m_lastPlayed;
    int32_t interval = 0;
    // Pictures are thrown, not shown, and their buffers go back. Each pass takes at least the head
    // entry, so the queue empties and the call then returns -1.
    while (PlayForward(1, 1, &interval, 1) > 0)
    {
    }
    m_lastPlayed = played;
    if (isParked(m_lastShown))
        ReleaseBlockPicture(m_lastShown);
    else
    {
        const int index = m_lastShown.picture.index;
        if (index >= 0 && index < m_refFramePool.GetCount())
            m_refFramePool.SetInUse(index, 0);
        m_refFramePool.SetCurrent(-1);
    }
    std::memset(&m_lastAudio, 0, sizeof m_lastAudio);
    m_lastShown = emptyEntry();
    m_bResetting = 0;
    m_nQueuedKeyFrames = 0;
    m_bDecodeAhead = 1;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Buffers for the decoder

RefFrameEntry* CPlayMethod::GetRefFrame(const uint8_t* avoid)
{
    {
        CSFAutoMutexLock lock(&m_mutex);
        // Before SetFrameSize has given a size, the call fails at once and does not enter the
        // wait.
        if (m_refFramePool.GetWidth() < 1 || m_refFramePool.GetHeight() < 1)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "GetRefFrame fail, width or height is zero.");
            return nullptr;
        }
    }
    RefFrameEntry* frame = nullptr;
    // The decoder waits here while every buffer is queued: it never runs further ahead.
    while (m_bStop == 0 && m_bResetting == 0)
    {
        // m_bDecodeAhead counts only in backward decoding. The lock is held just for the attempt
        // and let go before the sleep, so the timer can play entries and free buffers meanwhile.
        if (m_bBackwardDecode == 0 || m_bDecodeAhead == 1)
        {
            CSFAutoMutexLock lock(&m_mutex);
            if (m_blockMemory.GetFreeCount() > 0)
                frame = m_refFramePool.GetFrame(avoid);
        }
        if (frame)
            break;
        playSleepMs(kRefFramePollMs);
    }
    // A frame obtained just as a reset began is not handed out.
    if (m_bResetting == 1)
        return nullptr;
    return frame;
}

int CPlayMethod::SetFrameSize(int width, int height)
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_refFramePool.SetFrameSize(width, height);
}

// ---------------------------------------------------------------------------------------------
// Queries and setters

int CPlayMethod::GetLastPicture(CYuvConvert* destination)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (!destination || !m_lastShown.picture.planes[0])
        return 0;
    // Packed under the lock, because the picture's buffer may be given back as soon as another one
    // is shown.
    return destination->Convert(&m_lastShown.picture);
}

int CPlayMethod::GetLastShownEntry(PlayEntry* entry)
{
    CSFAutoMutexLock lock(&m_mutex);
    // The copy carries the pacer's own plane pointers, which hold only while this picture remains
    // the last shown.
    if (!entry || !m_lastShown.picture.planes[0])
        return 0;
    *entry = m_lastShown;
    return 1;
}

int CPlayMethod::GetLastFrameInfo(SourceFrameInfo* info)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (!info || !m_lastShown.picture.planes[0])
        return 0;
    *info = m_lastShown.record.info;
    return 1;
}

int CPlayMethod::GetLastPlayedRecord(PlayFrameRecord* record)
{
    CSFAutoMutexLock lock(&m_mutex);
    // Unlike GetLastFrameInfo, this also covers thrown pictures and end markers.
    if (!record)
        return 0;
    *record = m_lastPlayed.record;
    return 1;
}

int CPlayMethod::GetPictureSize(int* width, int* height)
{
    CSFAutoMutexLock lock(&m_mutex);
    const int w = m_lastShown.picture.widths[0];
    const int h = m_lastShown.picture.heights[0];
    // Both outputs are written even when the result is 0; with no picture shown they become 0.
    if (width)
        *width = w;
    if (height)
        *height = h;
    return w != 0 && h != 0 ? 1 : 0;
}

int CPlayMethod::GetLastAudioInfo(DecodedAudio* audio, int* sequence)
{
    CSFAutoMutexLock lock(&m_mutex);
    // Reset clears this mark, so the answer is 0 until sound has been played again.
    if (!m_lastAudio.data)
        return 0;
    if (audio)
        *audio = m_lastAudio;
    if (sequence)
        *sequence = m_nLastAudioSeq;
    return 1;
}

int CPlayMethod::GetFreeBlockCount()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_blockMemory.GetFreeCount();
}

} // namespace Vidrel
