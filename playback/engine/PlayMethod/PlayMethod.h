// The pacer of one port: decoded pictures and audio blocks wait in one play list and are handed
// back to the play graph when the port's slot in the shared play timer falls due, at the play
// speed and in either direction. It lends the decoder its picture buffers, holding decoding back
// while all are busy, and reverses backward play group by group.
#ifndef VIDREL_PLAYMETHOD_PLAYMETHOD_H
#define VIDREL_PLAYMETHOD_PLAYMETHOD_H

#include "Common/SFSystem.h"
#include "FileSource/FIFOMemPool.h"
#include "FileSource/FrameRecords.h"
#include "PlayMethod/DecodedMedia.h"
#include "PlayMethod/PlayTimer.h"

#include <atomic>
#include <cstdint>
#include <list>

namespace Vidrel {

// The play graph's side of the pacer; called with the pacer's lock held.
class IPlayMethod
{
public:
    virtual ~IPlayMethod() {}
    // throwFlag 1: bookkeeping and callbacks only, nothing is rendered.
    virtual int OnPlayVideo(DecodedPicture* picture, SourceFrameInfo* info, int throwFlag) = 0;
    virtual int OnRefreshVideo(DecodedPicture* picture, SourceFrameInfo* info, int noCallback) = 0;
    // dropFlag 1: not sounded.
    virtual int OnPlayAudio(DecodedAudio* audio, SourceFrameInfo* info, int dropFlag) = 0;
    virtual int OnPlayEnd(int backward) = 0;
    virtual int GetAudioRenderState(SourceFrameInfo* info) = 0;
};

// Kinds of play-list entries.
enum
{
    PLAY_ENTRY_VIDEO = 0,
    PLAY_ENTRY_AUDIO = 1,
    PLAY_ENTRY_END = 2
};

struct PlayEntry
{
    int32_t kind;
    PlayFrameRecord record; // its data pointers are cleared: the bytes belong to the source
    DecodedPicture picture; // all zero, index -1, when the entry has none
    int32_t duration;       // microseconds
    float exactFrameRate;
    int32_t queuedKeyOnly;
    float queuedSpeed;
    int32_t backward;
    DecodedAudio audio;
};

// Open modes of a port.
enum
{
    STREAM_MODE_REALTIME = 0,
    STREAM_MODE_FILESTREAM = 1,
    STREAM_MODE_FILE = 2
};

class CPlayMethod : public IPlayTimer
{
public:
    enum
    {
        kRefFrames = 26,
        kUsableBlocks = 500,
        kAudioBlock = 65536,
        kRefFramePollMs = 8,
        kRedrawPausedMs = 100,
        kRedrawMs = 500
    };

    // timer: null for the process-wide play timer.
    explicit CPlayMethod(int port, CPlayTimer* timer = nullptr);
    ~CPlayMethod() override;
    CPlayMethod(const CPlayMethod&) = delete;
    CPlayMethod& operator=(const CPlayMethod&) = delete;

    int Start(IPlayMethod* playMethod);
    int Stop();
    int Pause(int flag);
    // end 1 queues an end marker instead of a picture. 1 when taken (also when dropped); -1
    // when stopped. With `seeks`, the frame is dropped unless *seeks is still `dispatched`, read
    // under the lock Reset takes: an owner that raises the count before it resets never finds a
    // frame of before the reset queued after it.
    int InputVideoFrame(DecodedPicture* picture, int backward, PlayFrameRecord* record, int duration, int end,
                        const std::atomic<uint32_t>* seeks = nullptr, uint32_t dispatched = 0);
    int InputAudioFrame(SourceFrameInfo* info, DecodedAudio* audio, int backward);
    int SetShowCount(int count);
    int OnTimer(int catchUp, int32_t* interval) override;
    int PlayOneFrame();
    // As PlayOneFrame, for a step from the picture numbered `from`: a picture the timer showed
    // since then (a show owed to a seek) is the step already. 1 when the step is done.
    int StepOneFrame(uint32_t from);
    int Refresh();
    int Reset();
    RefFrameEntry* GetRefFrame(const uint8_t* avoid);
    int GetLastPicture(CYuvConvert* destination);
    int GetLastShownEntry(PlayEntry* entry);
    int GetLastFrameInfo(SourceFrameInfo* info);
    int GetLastPlayedRecord(PlayFrameRecord* record);
    int GetPictureSize(int* width, int* height);
    int GetLastAudioInfo(DecodedAudio* audio, int* sequence);

    void SetDirection(int direction) { setLocked(m_nDirection, direction); }
    void SetBackwardDecode(int flag) { setLocked(m_bBackwardDecode, flag); }
    void SetKeyFrameOnly(int flag) { setLocked(m_bKeyFrameOnly, flag); }
    void SetSpeed(float speed) { setLocked(m_fSpeed, speed); }
    void SetStreamMode(int mode) { setLocked(m_nStreamMode, mode); }
    // Sizes the decoder's picture buffers.
    int SetFrameSize(int width, int height);

    // Read under the pacer's lock.
    int GetQueuedDuration() { return locked(m_nQueuedDuration); }
    int GetVideoCount() { return locked(m_nVideoCount); }
    int GetAudioCount() { return locked(m_nAudioCount); }
    int GetFrameNum() { return locked(m_nFrameNum); }
    int64_t GetPlayedTime() { return locked(m_nPlayedTime); }
    int64_t GetPlayedBytes() { return locked(m_nPlayedBytes); }
    double GetBitRate() { return locked(m_dBitRate); }
    int GetShowCount() { return locked(m_nShowCount); }
    int GetLastShownSeq() { return locked(m_nLastShownSeq); }
    // The counters a position change sets.
    void SetFrameNum(int32_t number) { setLocked(m_nFrameNum, number); }
    void SetPlayedTime(int64_t ms) { setLocked(m_nPlayedTime, ms); }
    // Whether the entry played last was the end marker.
    int IsEndPlayed()
    {
        CSFAutoMutexLock lock(&m_mutex);
        return m_lastPlayed.kind == PLAY_ENTRY_END ? 1 : 0;
    }
    // Kept for the caller; the play list releases frames one way whatever it holds.
    void SetAVSyncType(int type) { setLocked(m_nAVSyncType, type); }
    int GetAVSyncType() { return locked(m_nAVSyncType); }
    int IsStopped() { return locked(m_bStop.load()) == 1 ? 1 : 0; }
    int GetTimerID() const { return m_nTimerID; }
    int GetFreeBlockCount();

    // The recursive lock that guards the pacer; the graph takes it around multi-step reads.
    CSFMutex* GetLock() { return &m_mutex; }
    // The decoder's buffers; use under GetLock().
    CRefFramePool* GetRefFramePool() { return &m_refFramePool; }

private:
    int PlayForward(int throwFlag, int dropFlag, int32_t* interval, int drain);
    int PlayBackward(int throwFlag, int dropFlag, int32_t* interval);
    int PlayEndMarker(std::list<PlayEntry>::iterator it, bool notify);
    void ShowVideoFrame(PlayEntry& entry, int throwFlag, int32_t* interval, int drain);
    void CountPlayed(const PlayEntry& entry);
    void FinishVideoEntry(const PlayEntry& entry, int32_t* interval);
    void PlayAudioEntry(PlayEntry& entry, int dropFlag);
    // Audio pacing of a block at the head of the list: the interval from its length, the backlog
    // rules and the removal of the entry (the caller's iterator).
    void PaceAudio(const PlayEntry& entry, int32_t* interval, std::list<PlayEntry>::iterator it);
    uint32_t AudioInterval(const DecodedAudio& audio);
    void AutoClearAudioFrame();
    void UpdateBitRate(const PlayEntry& entry);
    void CountKeyFrameIn(const SourceFrameInfo& info);
    void CountKeyFrameOut(const SourceFrameInfo& info);
    void StoreBackwardFrame(PlayEntry& entry);
    void MapBlockPicture(PlayEntry& entry);
    void ReleaseBlockPicture(PlayEntry& entry);
    // The picture of an entry leaves the play list unshown: its buffer or block is given back.
    void ReleaseEntryPicture(PlayEntry& entry);
    void ReleaseAudio(PlayEntry& entry);
    void RedrawLastPicture(int flag);
    bool isParked(const PlayEntry& entry) const { return entry.backward && entry.record.info.frameSubType != 8; }
    template <typename T>
    T locked(const T& member)
    {
        CSFAutoMutexLock lock(&m_mutex);
        return member;
    }
    template <typename T, typename V>
    void setLocked(T& member, V value)
    {
        CSFAutoMutexLock lock(&m_mutex);
        member = value;
    }

    std::atomic<int32_t> m_nDirection;
    int32_t m_nTimerID;
    std::atomic<int32_t> m_bStop;
    std::atomic<int32_t> m_bResetting;
    IPlayMethod* m_pPlayMethod;
    CRefFramePool m_refFramePool;
    CFIFOMemPool m_audioPool;
    CSFMutex m_mutex;
    int32_t m_nAudioCount;
    int32_t m_nVideoCount;
    int32_t m_nQueuedDuration;
    int32_t m_nShowCount;
    std::atomic<int32_t> m_bBackwardDecode;
    int32_t m_bKeyFrameOnly;
    int32_t m_bPause;
    float m_fSpeed;
    PlayEntry m_lastShown;
    DecodedAudio m_lastAudio;
    int32_t m_nLastAudioSeq;
    PlayEntry m_lastPlayed;
    uint32_t m_nLastShowTick;
    std::list<PlayEntry> m_entries;
    CBlockVirtualMemory m_blockMemory;
    std::list<PlayEntry> m_gopEntries;
    double m_dRateDuration;
    int32_t m_nRateBytes;
    double m_dBitRate;
    int32_t m_nFrameNum;
    int64_t m_nPlayedTime;
    int64_t m_nPlayedBytes;
    int32_t m_nQueuedKeyFrames;
    std::atomic<int32_t> m_bDecodeAhead;
    int32_t m_nPort;
    int32_t m_nStreamMode;
    int32_t m_nLastShownSeq;
    int32_t m_nAVSyncType;
    CPlayTimer* m_timer;
};

} // namespace Vidrel

#endif
