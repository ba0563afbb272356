// The index of one file and its play cursor: one PlayFrameRecord per frame in file order, a map
// of key-frame seconds, and the cursor rules of forward and backward play and of every seek.
// Lock order: m_mutex is the queue's only lock; every operation takes it, none calls out under it
// except the owner's OnSeek.
#ifndef VIDREL_FILESOURCE_FRAMEQUEUE_H
#define VIDREL_FILESOURCE_FRAMEQUEUE_H

#include "Common/SFSystem.h"
#include "FileSource/FrameRecords.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

namespace Vidrel {

// Told after every successful jump of the cursor.
class IFileSeek
{
public:
    virtual ~IFileSeek() {}
    virtual void OnSeek() = 0;
};

// Seek flags handed out with each record.
enum
{
    SEEK_FLAG_NONE = 0,
    SEEK_FLAG_BEFORE_TARGET = 1, // decode, do not show
    SEEK_FLAG_TARGET = 2
};

// Kinds of the key-frame position queries.
enum
{
    KEY_POS_BY_FRAME = 1,
    KEY_POS_BY_MS = 2
};

class CFrameQueue
{
public:
    explicit CFrameQueue(IFileSeek* owner);
    virtual ~CFrameQueue();
    CFrameQueue(const CFrameQueue&) = delete;
    CFrameQueue& operator=(const CFrameQueue&) = delete;

    // Sound records taken ahead of the first key frame, at the most; when more come, the file's
    // sound is played from the audio list and the index keeps none of them.
    enum { kLeadingAudio = 64 };

    void Append(const PlayFrameRecord* record);
    // Records stay where they are until Clear.
    PlayFrameRecord* GetAt(uint32_t index);
    uint32_t GetCount();
    // seekCount (optional) receives SeekCount() as it was when the record was taken.
    PlayFrameRecord* Next(int32_t* seekFlag, uint32_t* seekCount = nullptr);
    int FindPrevKeyFrame(int32_t start);

    int SeekByMs(int32_t ms);
    int SeekByFrameNum(int32_t number, int32_t direction);
    int SeekByTime(uint32_t t, int32_t direction);
    int SeekByFileOffset(uint64_t offset, float ratio);
    int LocateFileOffset(uint64_t offset, const SourceFrameInfo* reference, float ratio);
    int GetRangeBytes(uint32_t begin, uint32_t end, uint64_t* startOffset, uint64_t* length);

    int GetKeyFramePos(int32_t kind, uint32_t value, PlayFrameRecord* out);
    int GetNextKeyFramePos(int32_t kind, uint32_t value, PlayFrameRecord* out);
    PlayFrameRecord* FindKeyFrameByTime(uint32_t t);
    int GetKeyFrameByAbsTime(uint32_t t, PlayFrameRecord* out);
    int GetNextKeyFrameByAbsTime(uint32_t t, PlayFrameRecord* out);
    int IsSeekPending();
    void Clear();

    // Back to the start of forward play: cursor 0, no target, flag 0, no jump.
    void ResetCursor();

    uint32_t GetFrameCount() { return locked(m_frameCount); }
    uint32_t GetKeyCount() { return locked(m_keyCount); }
    uint32_t GetLastMs() { return locked(m_lastMs); }
    uint32_t GetFirstTime() { return locked(m_firstTime); }
    uint32_t GetCurTime() { return locked(m_curTime); }
    int32_t GetDirection() { return locked(m_direction); }
    // Successful seeks so far: a record taken under an older count belongs to the old position.
    uint32_t SeekCount() { return locked(m_seekCount); }

private:
    bool inRange(int32_t i) const { return i >= 0 && size_t(i) < m_records.size(); }
    const SourceFrameInfo& infoAt(int32_t i) const { return m_records[size_t(i)]->info; }
    bool isVideo(int32_t i) const { return infoAt(i).frameType == FRAME_TYPE_VIDEO; }
    // The mapped key-frame second at t or the nearest earlier one not below `lowest`; end() when none.
    std::map<uint32_t, uint32_t>::const_iterator keyAtOrBefore(uint32_t t, uint32_t lowest) const;
    int32_t keyOrdinal(uint32_t kind, uint32_t value, bool* ok) const;
    // The key frame at or before the counted valid video frame, or (next) the first valid one
    // after it, else the last valid one; -1 when none.
    int32_t keyFrameAround(int32_t kind, uint32_t value, bool next) const;
    int seekDone();
    // Adds a copy; false (logged) when memory is short.
    bool store(const PlayFrameRecord& record);
    template <typename T>
    T locked(const T& member)
    {
        CSFAutoMutexLock lock(&m_mutex);
        return member;
    }

    CSFMutex m_mutex;
    // Every member below is guarded by m_mutex.
    std::deque<std::unique_ptr<PlayFrameRecord>> m_records;
    // Sound appended before the first key frame; m_leadingOverflow once more than kLeadingAudio came.
    std::deque<PlayFrameRecord> m_leadingAudio;
    bool m_leadingOverflow = false;
    std::map<uint32_t, uint32_t> m_keyTimes; // second -> record index + 1
    int32_t m_cursor;
    int32_t m_target;
    int32_t m_pendingFlag;
    int32_t m_jump;
    int32_t m_anchor;
    int32_t m_direction;
    uint32_t m_frameCount;
    uint32_t m_keyCount;
    uint32_t m_lastMs;
    uint32_t m_curTime;
    uint32_t m_firstTime;
    uint32_t m_seekCount = 0;
    IFileSeek* m_owner;
};

} // namespace Vidrel

#endif
