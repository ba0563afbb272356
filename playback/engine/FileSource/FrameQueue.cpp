/*
 * Holds one record per frame in append order and decides which one the reader gets next. Append
 * fills the list and maps the second of each stored key frame to its place; Next hands out the
 * record at m_cursor with a flag that tells whether it lies before the seek target. A seek picks a
 * target record, puts m_cursor on a key frame at or before it, and ends in seekDone, so that
 * decoding can start there and run up to the target. Public methods lock m_mutex and some call
 * each other, so the same thread must be able to take it twice.
 */
#include "FileSource/FrameQueue.h"

#include "Common/PlayCommon.h"

#include <iterator>
#include <new>

namespace Vidrel {

CFrameQueue::CFrameQueue(IFileSeek* owner)
    : m_cursor(0),
      m_target(-1),
      m_pendingFlag(0),
      m_jump(-1),
      m_anchor(0),
      m_direction(0),
      m_frameCount(0),
      m_keyCount(0),
      m_lastMs(0),
      m_curTime(0),
      m_firstTime(0),
      m_owner(owner)
{
}

CFrameQueue::~CFrameQueue() {}

bool CFrameQueue::store(const PlayFrameRecord& record)
{
    PlayFrameRecord* copy = new (std::nothrow) PlayFrameRecord(record);
    if (copy)
    {
        try
        {
            m_records.emplace_back(copy);
            return true;
        }
        catch (const std::bad_alloc&)
        {
            // emplace_back took no ownership
            delete copy;
        }
    }
    PLAY_LOG(PLAY_LOG_ERROR, "ERROR:Unable to allocate memory for FileIndex! Video displayed may be error!\n");
    return false;
}

// A null record, and any frame ahead of the first key frame, adds nothing to m_records at once.
// Frame numbers, offsets and times are expected to rise from call to call, because the seeks stop
// their scans as soon as they pass the wanted value.
void CFrameQueue::Append(const PlayFrameRecord* record)
{
    if (!record)
        return;
    CSFAutoMutexLock lock(&m_mutex);
    const SourceFrameInfo& in = record->info;
    const bool key = isVideoKeyFrame(in);
    // An index always starts at a key frame. Sound just ahead of it is kept for it; more than a
    // few frames of it, and the audio list plays it (a file of sound only), as it may already have.
    if (m_keyTimes.empty() && !key)
    {
        if (in.frameType == FRAME_TYPE_AUDIO && !m_leadingOverflow)
        {
            if (m_leadingAudio.size() < kLeadingAudio)
                m_leadingAudio.push_back(*record);
            else
            {
                // Dropping the kept sound without raising the flag would let the emptied list
                // start filling again from the middle of the sound.
                m_leadingAudio.clear();
                m_leadingOverflow = true;
            }
        }
        return;
    }
    if (m_keyTimes.empty())
    {
        // The kept sound goes in before the key frame so that m_records stays in file order.
        // Record 0 can therefore be sound, and the first key frame may sit at a later index.
        for (const PlayFrameRecord& sound : m_leadingAudio)
            if (!store(sound))
                break;
        m_leadingAudio.clear();
    }
    // Pictures that are never shown are not counted.
    if (in.frameType == FRAME_TYPE_VIDEO && !in.decodeOnly)
    {
        // This is the last shown frame's number plus one, not a tally of records: after frame
        // number 99 it is 100, however many sound records lie between.
        m_frameCount = record->frameNumber + 1;
        m_lastMs = record->msFromStart;
    }
    // A frame without a plausible date leaves m_curTime at the last good one, so a key frame
    // without a date is filed under the second of the frames before it.
    if (in.year != 0 && in.month >= 1 && in.month <= 12 && in.day >= 1 && in.day <= 31)
        m_curTime = record->recordTime;
    if (!store(*record))
        return;
    if (key)
    {
        // Runs after store, so the size is the new record's index plus one: a key frame behind
        // three sound records has index 3 and is filed as 4. A second key frame within the same
        // second replaces the first in the map.
        m_keyTimes[m_curTime] = uint32_t(m_records.size());
        // Zero stands for not set yet, so the first key frame with a nonzero time fixes the start
        // of the time range.
        if (m_firstTime == 0)
            m_firstTime = m_curTime;
        ++m_keyCount;
    }
}

PlayFrameRecord* CFrameQueue::GetAt(uint32_t index)
{
    CSFAutoMutexLock lock(&m_mutex);
    return index < m_records.size() ? m_records[index].get() : nullptr;
}

uint32_t CFrameQueue::GetCount()
{
    CSFAutoMutexLock lock(&m_mutex);
    return uint32_t(m_records.size());
}

// Forward play walks the records in order. Backward play walks one group forward from its key
// frame up to m_target, then steps to the group before it. The returned record still belongs to
// the queue.
PlayFrameRecord* CFrameQueue::Next(int32_t* seekFlag, uint32_t* seekCount)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (seekCount)
        *seekCount = m_seekCount;
    int32_t flag = SEEK_FLAG_NONE;
    if (m_direction == 0)
    {
        // At the end the cursor stays put, so a record appended later is handed out by the next
        // call.
        if (!inRange(m_cursor))
            return nullptr;
        if (m_target >= 0)
        {
            if (m_cursor < m_target)
                flag = SEEK_FLAG_BEFORE_TARGET;
            else
            {
                // At the target, or moved past it by a direct positioning: either way it is done.
                if (m_cursor == m_target)
                    flag = SEEK_FLAG_TARGET;
                m_target = -1;
            }
        }
    }
    else
    {
        // Backward play has run out or has no target; it stays that way until a seek or
        // ResetCursor sets a new position.
        if (m_cursor < 0 || m_target < 0)
            return nullptr;
        flag = m_pendingFlag;
        // The call on the right does the step back: it moves m_cursor, m_target and m_jump. With
        // key frames at 0, 10 and 20 and target 25, records 20 to 25 go out, the cursor becomes
        // 26, and FindPrevKeyFrame(19) sets cursor 10 and target 19. After the group at 0 the
        // start is -1, which gives 0 and ends play.
        if (m_cursor > m_target && !FindPrevKeyFrame(m_anchor - 1))
        {
            // The start of the file has been played.
            m_target = -1;
            m_cursor = -1;
            return nullptr;
        }
        if (!inRange(m_cursor))
            return nullptr;
        // Cleared only once a record is certain to go out, so that a call returning null does not
        // use up the flag.
        m_pendingFlag = 0;
        const SourceFrameInfo& info = infoAt(m_cursor);
        if (info.frameType == FRAME_TYPE_VIDEO)
        {
            if (isKeyFrameSubtype(info.frameSubType))
            {
                // With a jump set the key frame only serves as reference for the frames after it.
                if (m_jump >= 0)
                    flag = SEEK_FLAG_BEFORE_TARGET;
                else
                    m_anchor = m_cursor;
            }
            else if (info.frameSubType == kSubtypeKeyAnchoredP)
                m_anchor = m_cursor;
        }
    }
    PlayFrameRecord* r = m_records[size_t(m_cursor)].get();
    // A jump is good for one step. With key frame 10 and m_jump 18, record 10 goes out, then 18,
    // and from there the cursor counts up as usual.
    if (m_jump >= 0)
    {
        m_cursor = m_jump;
        m_jump = -1;
    }
    else
        ++m_cursor;
    if (seekFlag)
        *seekFlag = flag;
    return r;
}

// Scans back from start for a key frame and aims the cursor at it, with start as the target. On
// failure it returns 0 and leaves cursor, target and jump as they were. A start beyond the last
// record is taken as the last one.
int CFrameQueue::FindPrevKeyFrame(int32_t start)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (m_records.empty() || start < 0)
        return 0;
    if (!inRange(start))
        start = int32_t(m_records.size()) - 1;
    int32_t anchored = -1;
    for (int32_t i = start; i >= 0; --i)
    {
        const SourceFrameInfo& info = infoAt(i);
        if (info.frameType != FRAME_TYPE_VIDEO)
            continue;
        if (isKeyFrameSubtype(info.frameSubType))
        {
            m_cursor = i;
            m_jump = anchored;
            m_target = start;
            return 1;
        }
        // Only the one nearest to start is kept. With a key frame at 10 and such frames at 14 and
        // 18, start 19 gives cursor 10 and jump 18, so 11 to 17 are passed over.
        if (info.frameSubType == kSubtypeKeyAnchoredP && anchored < 0)
            anchored = i;
    }
    return 0;
}

// Last step of each successful seek, called with m_mutex held. m_direction must already be set,
// since backward play gets its target flag on the first record from here.
int CFrameQueue::seekDone()
{
    ++m_seekCount;
    if (m_direction == 1)
        m_pendingFlag = SEEK_FLAG_TARGET;
    if (m_owner)
        m_owner->OnSeek();
    return 1;
}

// Guesses the record by proportion and corrects the guess by walking. With 101 records and
// m_lastMs 10000, 2500 ms gives index 25. The direction of play is kept.
int CFrameQueue::SeekByMs(int32_t ms)
{
    CSFAutoMutexLock lock(&m_mutex);
    const int32_t n = int32_t(m_records.size());
    if (ms < 0 || uint32_t(ms) > m_lastMs || n == 0 || m_lastMs == 0)
        return 0;
    int32_t i = int32_t(double(ms) / m_lastMs * (n - 1));
    if (i > n - 1)
        i = n - 1;
    // Steps back to a video frame not later than ms, so that the forward scan below cannot start
    // beyond the wanted frame when the guess was too high.
    int32_t b = i;
    while (b > 0 && !(isVideo(b) && m_records[size_t(b)]->msFromStart <= uint32_t(ms)))
        --b;
    // If no video frame reaches ms, the one found by walking back is used.
    int32_t f = b;
    for (int32_t j = b; j < n; ++j)
    {
        if (isVideo(j) && m_records[size_t(j)]->msFromStart >= uint32_t(ms))
        {
            f = j;
            break;
        }
    }
    if (!FindPrevKeyFrame(f))
        return 0;
    return seekDone();
}

// Needs an exact match on the frame number, looked for upwards from the guess and then downwards.
// With 201 records and m_frameCount 100, number 50 starts at index 100.
int CFrameQueue::SeekByFrameNum(int32_t number, int32_t direction)
{
    CSFAutoMutexLock lock(&m_mutex);
    const int32_t n = int32_t(m_records.size());
    if (number < 0 || uint32_t(number) > m_frameCount || n == 0)
        return 0;
    int32_t x = m_frameCount ? int32_t(double(number) / m_frameCount * (n - 1)) : 0;
    if (x > n - 1)
        x = n - 1;
    const uint32_t want = uint32_t(number);
    int32_t found = -1;
    for (int32_t j = x; j < n && found < 0; ++j)
    {
        if (!isVideo(j))
            continue;
        const uint32_t fn = m_records[size_t(j)]->frameNumber;
        if (fn == want)
            found = j;
        else if (fn > want)
            break;
    }
    for (int32_t j = x; j >= 0 && found < 0; --j)
    {
        if (!isVideo(j))
            continue;
        const uint32_t fn = m_records[size_t(j)]->frameNumber;
        if (fn == want)
            found = j;
        else if (fn < want)
            break;
    }
    if (found < 0 || !FindPrevKeyFrame(found))
        return 0;
    // Set only after the frame was found, so a failed seek does not change the direction of play,
    // and before seekDone, which reads it.
    m_direction = direction;
    return seekDone();
}

// upper_bound gives the first key second after t, so the one before it is the answer. With keys at
// 100, 104 and 108, t 106 gives 104 and t 99 gives end().
std::map<uint32_t, uint32_t>::const_iterator CFrameQueue::keyAtOrBefore(uint32_t t, uint32_t lowest) const
{
    auto it = m_keyTimes.upper_bound(t);
    if (it == m_keyTimes.begin())
        return m_keyTimes.end();
    --it;
    return it->first < lowest ? m_keyTimes.end() : it;
}

// Times outside the indexed range are refused, and forward play also refuses the very last second.
int CFrameQueue::SeekByTime(uint32_t t, int32_t direction)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (t < m_firstTime || t > m_curTime || (direction == 0 && t == m_curTime))
        return 0;
    // A lowest of 1 leaves out second 0, under which key frames are filed while no dated frame has
    // been seen.
    auto it = keyAtOrBefore(t, 1);
    if (it == m_keyTimes.end())
        return 0;
    const int32_t n = int32_t(m_records.size());
    const int32_t cursor = int32_t(it->second) - 1;
    int32_t target = n - 1;
    // The first record of any type at or after t becomes the target; if none is found, it is the
    // last record.
    for (int32_t j = cursor; j < n; ++j)
    {
        if (m_records[size_t(j)]->recordTime >= t)
        {
            target = j;
            break;
        }
    }
    if (m_direction == 1 && target == cursor)
    {
        for (int32_t j = cursor + 1; j < n; ++j)
        {
            if (isVideo(j))
            {
                target = j;
                break;
            }
        }
    }
    m_cursor = cursor;
    m_target = target;
    // A jump left by an earlier seek would send Next from the new key frame to an old index.
    m_jump = -1;
    m_direction = direction;
    return seekDone();
}

// ratio only gives the starting guess, offset decides. The video frame at or after offset wins;
// when there is none, the nearest one before it is taken.
int CFrameQueue::SeekByFileOffset(uint64_t offset, float ratio)
{
    CSFAutoMutexLock lock(&m_mutex);
    const int32_t n = int32_t(m_records.size());
    // Written as a negated test so that a ratio that is not a number is refused as well.
    if (!(ratio >= 0) || n < 2 || m_lastMs == 0)
        return 0;
    const double e = double(ratio) * (n - 1);
    // Compared as double before the cast, because a large ratio could exceed what int32_t holds.
    const int32_t i = e > n - 1 ? n - 1 : int32_t(e);
    int32_t b = -1;
    for (int32_t j = i; j >= 0; --j)
    {
        if (isVideo(j) && m_records[size_t(j)]->fileOffset <= offset)
        {
            b = j;
            break;
        }
    }
    int32_t f = -1;
    for (int32_t j = b >= 0 ? b : 0; j < n; ++j)
    {
        if (isVideo(j) && m_records[size_t(j)]->fileOffset >= offset)
        {
            f = j;
            break;
        }
    }
    const int32_t r = f >= 0 ? f : b;
    if (r < 0 || !FindPrevKeyFrame(r))
        return 0;
    return seekDone();
}

// Moves only the cursor: target, jump, direction and seek count stay, and the owner is not told.
// It wants a record at exactly this offset, or else one that matches reference; with neither, it
// returns 0 and the cursor stays.
int CFrameQueue::LocateFileOffset(uint64_t offset, const SourceFrameInfo* reference, float ratio)
{
    CSFAutoMutexLock lock(&m_mutex);
    const int32_t n = int32_t(m_records.size());
    // An empty index has no record to stand on; a cursor of -1 would stall the reader for good.
    if (n == 0)
        return 0;
    const double e = double(n) * ratio;
    // A ratio outside 0 up to but not including 1 puts the cursor on the last record without
    // comparing offsets. With 100 records, 0.5 starts at index 50 and 1.0 lands on 99.
    if (!(e >= 0) || e >= n)
    {
        m_cursor = n - 1;
        return 1;
    }
    const int32_t i = int32_t(e);
    auto off = [this](int32_t j) { return m_records[size_t(j)]->fileOffset; };
    int32_t found = -1;
    if (off(i) < offset)
    {
        int32_t j = i;
        while (j < n && off(j) < offset)
            ++j;
        if (j < n && off(j) == offset)
            found = j;
    }
    else if (off(i) > offset)
    {
        int32_t j = i;
        while (j >= 0 && off(j) > offset)
            --j;
        if (j >= 0 && off(j) == offset)
            found = j;
    }
    else
        found = i;
    if (found < 0 && reference)
    {
        // Returns 1 for a match, 0 to go on and -1 once frameSeq has passed the wanted one in the
        // direction of the scan. Frames of another type are skipped, so their numbers cannot end
        // the scan early.
        auto matches = [&](int32_t j, int dir) -> int {
            const SourceFrameInfo& s = infoAt(j);
            if (s.frameType != reference->frameType)
                return 0;
            if (s.frameSeq == reference->frameSeq && s.frameSubType == reference->frameSubType)
                return 1;
            const bool past = dir > 0 ? s.frameSeq > reference->frameSeq : s.frameSeq < reference->frameSeq;
            return past ? -1 : 0;
        };
        for (int32_t j = i; j < n && found < 0; ++j)
        {
            const int m = matches(j, 1);
            if (m == 1)
                found = j;
            else if (m < 0)
                break;
        }
        for (int32_t j = i; j >= 0 && found < 0; --j)
        {
            const int m = matches(j, -1);
            if (m == 1)
                found = j;
            else if (m < 0)
                break;
        }
    }
    if (found < 0)
        return 0;
    m_cursor = found;
    return 1;
}

// The range starts at the key frame at or before begin, so that the piece can be decoded from its
// first byte, or at record 0 when there is none. An end of 0 means up to the last record. The
// outputs are written only on success.
int CFrameQueue::GetRangeBytes(uint32_t begin, uint32_t end, uint64_t* startOffset, uint64_t* length)
{
    CSFAutoMutexLock lock(&m_mutex);
    const int32_t n = int32_t(m_records.size());
    if (n == 0 || !startOffset || !length)
        return 0;
    auto it = keyAtOrBefore(begin, 1);
    const int32_t s = it != m_keyTimes.end() ? int32_t(it->second) - 1 : 0;
    int32_t e = n - 1;
    if (end != 0)
    {
        it = keyAtOrBefore(end, 1);
        if (it != m_keyTimes.end())
        {
            e = int32_t(it->second) - 1;
            for (int32_t j = e; j < n; ++j)
            {
                if (m_records[size_t(j)]->recordTime >= end)
                {
                    e = j;
                    break;
                }
            }
        }
    }
    const PlayFrameRecord& first = *m_records[size_t(s)];
    const PlayFrameRecord& last = *m_records[size_t(e)];
    // The last frame is included whole: a start at 4096 and a last frame of 500 bytes at 20000
    // give a length of 16404.
    const uint64_t stop = last.fileOffset + last.info.frameLength;
    // An end before the start would wrap into an absurd length.
    if (stop < first.fileOffset)
        return 0;
    *startOffset = first.fileOffset;
    *length = stop - first.fileOffset;
    return 1;
}

// Turns a frame number or a time into the ordinal that keyFrameAround counts to. An unknown kind
// or a value out of range leaves ok false.
int32_t CFrameQueue::keyOrdinal(uint32_t kind, uint32_t value, bool* ok) const
{
    *ok = false;
    // Also keeps m_frameCount - 1 below from wrapping.
    if (m_frameCount == 0)
        return 0;
    if (kind == KEY_POS_BY_FRAME)
    {
        if (value > m_frameCount - 1)
            return 0;
        *ok = true;
        return int32_t(value);
    }
    if (kind == KEY_POS_BY_MS)
    {
        if (value > m_lastMs)
            return 0;
        // The duration cut to whole seconds; below one second there is nothing to divide by.
        const uint32_t whole = m_lastMs / 1000 * 1000;
        *ok = true;
        // With m_lastMs 10400 the divisor is 10000, so 5000 ms of 261 frames gives 0.5 * 260 =
        // 130.
        return whole ? int32_t(double(value) / whole * (m_frameCount - 1)) : 0;
    }
    return 0;
}

// Walks the whole index, counting video frames whose validity is 0. With key frames at ordinals 0,
// 25 and 50, ordinal 25 gives the key frame at 25, or with next the one at 50.
int32_t CFrameQueue::keyFrameAround(int32_t kind, uint32_t value, bool next) const
{
    bool ok = false;
    const int32_t d = keyOrdinal(uint32_t(kind), value, &ok);
    if (!ok)
        return -1;
    const int32_t n = int32_t(m_records.size());
    int32_t lastKey = -1;
    int32_t lastValidKey = -1;
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i)
    {
        const SourceFrameInfo& info = infoAt(i);
        if (info.frameType != FRAME_TYPE_VIDEO)
            continue;
        const bool key = isKeyFrameSubtype(info.frameSubType);
        // Noted before the validity test, so the backward query can return a key frame that is not
        // itself counted.
        if (key)
            lastKey = i;
        if (info.validity != 0)
            continue;
        if (next && key)
        {
            if (count > d)
                return i;
            lastValidKey = i;
        }
        if (!next && count == d)
            return lastKey >= 0 ? lastKey : 0;
        ++count;
    }
    return next ? lastValidKey : -1;
}

// Copies the record under the lock, so the caller's record does not depend on a later Clear.
int CFrameQueue::GetKeyFramePos(int32_t kind, uint32_t value, PlayFrameRecord* out)
{
    CSFAutoMutexLock lock(&m_mutex);
    const int32_t i = keyFrameAround(kind, value, false);
    if (i < 0 || !out)
        return 0;
    *out = *m_records[size_t(i)];
    return 1;
}

int CFrameQueue::GetNextKeyFramePos(int32_t kind, uint32_t value, PlayFrameRecord* out)
{
    CSFAutoMutexLock lock(&m_mutex);
    const int32_t i = keyFrameAround(kind, value, true);
    if (i < 0 || !out)
        return 0;
    *out = *m_records[size_t(i)];
    return 1;
}

// Returns the queue's own record, which Clear destroys. Times outside the indexed range give null.
PlayFrameRecord* CFrameQueue::FindKeyFrameByTime(uint32_t t)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (t < m_firstTime || t > m_curTime)
        return nullptr;
    auto it = keyAtOrBefore(t, m_firstTime);
    return it == m_keyTimes.end() ? nullptr : m_records[it->second - 1].get();
}

// Unlike FindKeyFrameByTime it sets no upper limit: a time after the last key frame gives that
// last one.
int CFrameQueue::GetKeyFrameByAbsTime(uint32_t t, PlayFrameRecord* out)
{
    CSFAutoMutexLock lock(&m_mutex);
    auto it = keyAtOrBefore(t, m_firstTime);
    if (it == m_keyTimes.end() || !out)
        return 0;
    *out = *m_records[it->second - 1];
    return 1;
}

// With key seconds 100, 104 and 108, time 105 gives 108. Time 108 gives 108 again, as there is no
// later one, and 99 fails because no key frame lies at or before it.
int CFrameQueue::GetNextKeyFrameByAbsTime(uint32_t t, PlayFrameRecord* out)
{
    CSFAutoMutexLock lock(&m_mutex);
    auto it = keyAtOrBefore(t, m_firstTime);
    if (it == m_keyTimes.end() || !out)
        return 0;
    auto next = std::next(it);
    *out = *m_records[(next != m_keyTimes.end() ? next : it)->second - 1];
    return 1;
}

// Forward play clears the target once it is reached; backward play keeps one until the start of
// the file has been played.
int CFrameQueue::IsSeekPending()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_target >= 0 ? 1 : 0;
}

// Destroys the records, so pointers got from GetAt, Next or FindKeyFrameByTime are dead
// afterwards. The seek count goes on rising, so a count taken earlier is not handed out afresh for
// the new index.
void CFrameQueue::Clear()
{
    CSFAutoMutexLock lock(&m_mutex);
    m_records.clear();
    m_leadingAudio.clear();
    m_leadingOverflow = false;
    m_keyTimes.clear();
    m_cursor = 0;
    m_curTime = 0;
    m_firstTime = 0;
    // Positions and counts of the old records mean nothing for the next index.
    m_target = -1;
    m_jump = -1;
    m_pendingFlag = 0;
    m_anchor = 0;
    m_frameCount = 0;
    m_keyCount = 0;
    m_lastMs = 0;
}

// The records stay. This does not count as a seek: the owner is not told and m_seekCount does not
// change.
void CFrameQueue::ResetCursor()
{
    CSFAutoMutexLock lock(&m_mutex);
    m_cursor = 0;
    m_target = -1;
    m_pendingFlag = 0;
    m_direction = 0;
    m_jump = -1;
}

} // namespace Vidrel
