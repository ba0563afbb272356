// Where a port stands and how a file port is moved: fractions, times, calendar times, frame
// numbers and key frames, and the facts of the frame shown last.
#include "PlayGraph.h"

#include "Common/PlayCommon.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace Vidrel {

namespace {

// Accepts a fraction within about a millionth of 1, so that an end position with a rounding error
// still counts as the end.
bool nearOne(float f) { return f >= 0.999999f && f <= 1.000001f; }

// Seconds for a duration in milliseconds: any started first second counts as one.
uint32_t wholeSeconds(uint32_t ms) { return ms == 0 ? 0 : ms < 1000 ? 1 : ms / 1000; }

// The index counts 32-bit slots, not bytes: index 2 writes bytes 8 to 11. Copying the bytes lets
// the caller's buffer have any alignment.
void put32(char* buffer, int index, int32_t value) { std::memcpy(buffer + 4 * index, &value, 4); }

// With whole set, fields that are not filled here read as 0; without it they keep what the caller
// had in them.
void fillPosition(const PlayFrameRecord& r, KeyFramePosition* position, bool whole)
{
    if (whole)
        std::memset(position, 0, sizeof *position);
    position->fileOffset = int64_t(r.fileOffset);
    position->frameLength = int32_t(r.info.frameLength);
    position->frameNumber = int32_t(r.frameNumber);
    position->time = int32_t(r.msFromStart);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Moving a file port

int CPlayGraph::SetPlayPos(float fraction)
{
    // The range test below is written as a negation so that a NaN, which fails every comparison,
    // is refused as well.
    if (!IsFile())
        return 0;
    // The source turns the fraction into a byte offset or a time: it must lie in the file.
    if (!(fraction >= 0.0f && fraction <= 1.0f))
        return 0;
    if (IsAudioOnlyFile())
    {
        // An audio-only file has no picture index, so the fraction becomes a time: 0.25 of 60000
        // ms seeks to 15000.
        const uint32_t target = uint32_t(double(m_fileSource.GetAudioList().Duration()) * fraction);
        return m_fileSource.SeekAudioByMs(target);
    }
    // The played time is set from the duration in whole seconds: for a file of 90500 ms
    // GetFileTime gives 90, so a fraction of 0.5 sets 45000 ms.
    m_playMethod.SetPlayedTime(int64_t(int32_t(double(fraction) * double(GetFileTime()) * 1000.0)));
    m_fileSource.SetPosByRatio(fraction);
    // Without a complete index the frame count is unknown, so only the time and the source
    // position can be moved.
    if (!m_fileSource.IsIndexComplete())
        return 1;
    float frames = float(m_fileSource.GetIndex().GetFrameCount());
    // The count is held as a float, so this is the test for an index without frames.
    if (frames <= 0.1f)
        return 0;
    // Frame numbers start at 0. With 100 frames a fraction of 0.5 gives frame 50, but 1.0 would
    // give 100, one past the last, so the end is taken as 99.
    if (nearOne(fraction))
        frames -= 1.0f;
    m_playMethod.SetFrameNum(int32_t(fraction * frames));
    return 1;
}

float CPlayGraph::GetPlayPos()
{
    if (!IsFile())
        return 0.0f;
    if (IsAudioOnlyFile())
    {
        DecodedAudio audio;
        int seq = 0;
        // As long as there is no audio information, sequence number 0 stands for the position.
        if (!m_playMethod.GetLastAudioInfo(&audio, &seq))
            seq = 0;
        CAudioFrameList& list = m_fileSource.GetAudioList();
        const uint32_t duration = list.Duration();
        // An empty list has duration 0 and gives position 0 instead of a division by zero.
        return duration ? float(double(list.TimeOf(uint32_t(seq))) / duration) : 0.0f;
    }
    PlayFrameRecord last;
    m_playMethod.GetLastPlayedRecord(&last);
    // The frame number is tested as a signed value: a negative one does not name an indexed frame,
    // and the position then comes from the byte offset.
    if (m_fileSource.IsIndexComplete() && int32_t(last.frameNumber) >= 0)
    {
        // The fraction the index positions by (a stored index ends at its last key frame).
        const uint32_t total = m_fileSource.GetIndex().GetLastMs();
        // A last frame at 30000 ms in an index that ends at 120000 ms gives 0.25.
        return total ? float(double(last.msFromStart) / total) : 0.0f;
    }
    uint64_t size = 0;
    // The fallback measures bytes, not time: offset 25000 in a file of 100000 bytes gives 0.25. An
    // offset beyond the end of the file is not used and gives 0.
    if (m_fileSource.GetFileSize(&size) && size > 0 && last.fileOffset <= size)
        return float(double(last.fileOffset) / double(size));
    return 0.0f;
}

// A duration of 1 to 1999 ms gives 1 second and 2500 ms gives 2; only a duration of 0 gives 0, so
// a short file is not taken for one of unknown length.
uint32_t CPlayGraph::GetFileTime() { return wholeSeconds(m_fileSource.GetTotalTime()); }

int32_t CPlayGraph::GetPlayedFrames()
{
    // With a complete index the number comes from the record of the last played frame, which stays
    // right after a seek. Otherwise the play method's own frame number is used, the one SetPlayPos
    // sets.
    if (IsFile() && m_fileSource.IsIndexComplete())
    {
        PlayFrameRecord last;
        m_playMethod.GetLastPlayedRecord(&last);
        if (int32_t(last.frameNumber) >= 0)
            return int32_t(last.frameNumber);
    }
    return m_playMethod.GetFrameNum();
}

int32_t CPlayGraph::GetPlayedTimeEx()
{
    // A port that is not a file has no index to ask, so the play method's time is the answer.
    if (!IsFile())
        return int32_t(m_playMethod.GetPlayedTime());
    if (IsAudioOnlyFile())
    {
        DecodedAudio audio;
        int seq = 0;
        if (!m_playMethod.GetLastAudioInfo(&audio, &seq))
            seq = 0;
        return int32_t(m_fileSource.GetAudioList().TimeOf(uint32_t(seq)));
    }
    if (m_fileSource.IsIndexComplete())
    {
        PlayFrameRecord last;
        m_playMethod.GetLastPlayedRecord(&last);
        // A negative number means that the record cannot give a time, and the play method's time
        // is used instead.
        if (int32_t(last.frameNumber) >= 0)
        {
            // The position asked for stands until a frame after it has been played.
            if (int32_t(last.msFromStart) == m_nSeekFromTime)
                return m_nSeekTime;
            return int32_t(last.msFromStart);
        }
    }
    return int32_t(m_playMethod.GetPlayedTime());
}

int CPlayGraph::SetPlayedTimeEx(uint32_t ms)
{
    switch (m_nStreamMode)
    {
    case STREAM_MODE_FILESTREAM:
        // In this mode only the played time is set; the source is not moved.
        m_playMethod.SetPlayedTime(int64_t(int32_t(ms)));
        return 1;
    case STREAM_MODE_FILE:
        break;
    default:
        return 0;
    }
    if (IsAudioOnlyFile())
        return m_fileSource.SeekAudioByMs(ms);
    if (m_fileSource.IsIndexComplete())
    {
        // A failed index seek returns before the source or the remembered seek position changes.
        if (!m_fileSource.GetIndex().SeekByMs(int32_t(ms)))
            return 0;
        m_fileSource.SetPositionedByIndex();
        PlayFrameRecord last;
        m_playMethod.GetLastPlayedRecord(&last);
        if (int32_t(last.frameNumber) >= 0)
        {
            // Remembers the seek for GetPlayedTimeEx. With the last frame at 8000 ms and a seek to
            // 20000, that method answers 20000 as long as the last frame is still the one at 8000,
            // then follows the frames played. Without this the reported time would jump back right
            // after a seek.
            m_nSeekFromTime = int32_t(last.msFromStart);
            m_nSeekTime = int32_t(ms);
        }
        return 1;
    }
    // Without an index the time becomes a fraction of the duration: 30000 ms in a file of 120
    // seconds gives 0.25. A time past the end gives more than 1, which SetPlayPos refuses, and a
    // duration of 0 is stopped here before the division.
    const double total = double(GetFileTime()) * 1000.0;
    if (total <= 0.0)
        return 0;
    return SetPlayPos(float(double(ms) / total));
}

int CPlayGraph::SetPlayedAbsTime(const PlayTimeRecord* time)
{
    // Only the date is checked, and only roughly: day 31 passes for every month, and hour, minute
    // and second are not tested.
    if (!IsFile() || !time || time->year == 0 || time->month < 1 || time->month > 12 || time->day < 1 || time->day > 31)
        return 0;
    if (m_fileSource.IsIndexComplete())
    {
        // The source reports failure as a negative value, unlike the 0 used by most methods here.
        if (m_fileSource.SeekByAbsTime(time) < 0)
            return 0;
        // The picture at the new place is shown even while paused.
        m_playMethod.SetShowCount(1);
        return 1;
    }
    uint32_t begin = 0, end = 0;
    if (!m_fileSource.GetFileTime(&begin, &end))
        return 0;
    const uint32_t t = makeTime(time->year, time->month, time->day, time->hour, time->minute, time->second);
    // Both ends belong to the range. The check also keeps the unsigned subtraction below from
    // wrapping around.
    if (t < begin || t > end)
        return 0;
    // With begin 1000, end 5000 and t 2000 the fraction is 1000 / 4000 = 0.25. A range of no
    // length goes to the start, which avoids a division by zero.
    return SetPlayPos(end > begin ? float(double(t - begin) / double(end - begin)) : 0.0f);
}

int CPlayGraph::SeekByAbsTime(const PlayTimeRecord* time)
{
    // This method gives 0 for success and -1 for failure, not 1 and 0.
    int result = -1;
    if (time)
    {
        const uint32_t t = makeTime(time->year, time->month, time->day, time->hour, time->minute, time->second);
        // The play direction is passed along, so the index can choose the frame to suit forward or
        // backward play.
        if (m_fileSource.GetIndex().SeekByTime(t, m_fileSource.GetDirection()))
        {
            // After a jump the end can be reached anew, so an earlier report of it must not stand.
            m_fileSource.ClearEndReported();
            result = 0;
        }
    }
    // Set whether or not the seek found a place.
    m_playMethod.SetShowCount(1);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Key frames

int CPlayGraph::KeyFramePos(int32_t value, int32_t type, KeyFramePosition* position, bool next)
{
    if (!IsFile() || !position)
        return 0;
    PlayFrameRecord r;
    CFrameQueue& index = m_fileSource.GetIndex();
    // The type says how value is to be read, and the index decides that. No complete index is
    // required here, unlike in the search by calendar time.
    const int found = next ? index.GetNextKeyFramePos(type, uint32_t(value), &r) : index.GetKeyFramePos(type, uint32_t(value), &r);
    if (!found)
        return 0;
    // Fields of position that are not filled keep the caller's values; the search by calendar time
    // clears them.
    fillPosition(r, position, false);
    return 1;
}

int CPlayGraph::GetKeyFramePos(int32_t value, int32_t type, KeyFramePosition* position)
{
    return KeyFramePos(value, type, position, false);
}

int CPlayGraph::GetNextKeyFramePos(int32_t value, int32_t type, KeyFramePosition* position)
{
    return KeyFramePos(value, type, position, true);
}

int CPlayGraph::KeyFramePosByAbsTime(PlaySystemTime* time, KeyFramePosition* position, bool next)
{
    if (!time || !position || !IsFile() || !m_fileSource.IsIndexComplete())
        return 0;
    const uint32_t t = makeTime(time->year, time->month, time->day, time->hour, time->minute, time->second);
    PlayFrameRecord r;
    CFrameQueue& index = m_fileSource.GetIndex();
    if (!(next ? index.GetNextKeyFrameByAbsTime(t, &r) : index.GetKeyFrameByAbsTime(t, &r)))
        return 0;
    fillPosition(r, position, true);
    // The time is input and output: the caller gets back the calendar time of the key frame found,
    // which can differ from the one asked for. On failure it is unchanged.
    time->year = r.info.year;
    time->month = r.info.month;
    time->day = r.info.day;
    time->hour = r.info.hour;
    time->minute = r.info.minute;
    time->second = r.info.second;
    return 1;
}

int CPlayGraph::GetKeyFramePosByAbsTime(PlaySystemTime* time, KeyFramePosition* position)
{
    return KeyFramePosByAbsTime(time, position, false);
}

int CPlayGraph::GetNextKeyFramePosByAbsTime(PlaySystemTime* time, KeyFramePosition* position)
{
    return KeyFramePosByAbsTime(time, position, true);
}

// ---------------------------------------------------------------------------------------------
// The frame shown last

int CPlayGraph::QueryInfo(int kind, char* buffer, int length, int* returned)
{
    if (kind < 1 || kind > 7)
        return 0;
    // For these kinds the whole buffer is cleared up front, so it reads as zeros even if the query
    // fails further down.
    if (kind == 1 || kind == 3 || kind == 4)
    {
        if (buffer && length > 0)
            std::memset(buffer, 0, size_t(length));
    }
    SourceFrameInfo info;
    const bool shown = m_playMethod.GetLastFrameInfo(&info) != 0;
    // Kind 3 can still answer with audio facts, and kind 7 has its own source; the other kinds
    // describe a shown frame and fail without one.
    if (kind != 3 && kind != 7 && !shown)
        return 0;
    // The length a kind needs, told before the buffer is checked where the caller learns it so.
    static const int kNeeded[8] = {0, 24, 4, 24, 4, 36, 4, 4};
    // The table is indexed by kind, and slot 0 is only padding. Six 32-bit fields make 24 bytes
    // for kind 1, and nine make 36 for kind 5.
    const int needed = kNeeded[kind];
    // A caller may pass a null buffer to ask for the length: the call gives 0, but *returned is
    // set, provided a frame has been shown.
    if (returned && (kind == 1 || kind == 2))
        *returned = needed;
    if (!buffer || length < needed)
        return 0;
    switch (kind)
    {
    case 1:
    {
        const int32_t fields[6] = {info.year, info.month, info.day, info.hour, info.minute, info.second};
        for (int i = 0; i < 6; ++i)
            put32(buffer, i, fields[i]);
        break;
    }
    case 2:
        put32(buffer, 0, info.frameRate);
        break;
    case 3:
    {
        // Slots 0 to 2 describe the picture and slots 3 to 5 the audio. A missing half keeps the
        // zeros from the clearing above, and the query succeeds even if both are missing.
        if (shown)
        {
            put32(buffer, 0, info.width);
            put32(buffer, 1, info.height);
            put32(buffer, 2, info.frameRate);
        }
        DecodedAudio audio;
        int seq = 0;
        if (m_playMethod.GetLastAudioInfo(&audio, &seq) && audio.sampleRate > 0)
        {
            put32(buffer, 3, audio.channels);
            put32(buffer, 4, audio.bitsPerSample);
            put32(buffer, 5, audio.sampleRate);
        }
        if (returned)
            *returned = needed;
        break;
    }
    case 4:
        put32(buffer, 0, int32_t(info.frameSeq));
        break;
    case 5:
    {
        // The fields follow the order of struct tm, but month and year go in as the frame has
        // them, without the offsets of that struct. The last three stay 0.
        const int32_t fields[9] = {info.second, info.minute, info.hour, info.day, info.month, info.year, 0, 0, 0};
        for (int i = 0; i < 9; ++i)
            put32(buffer, i, fields[i]);
        if (returned)
            *returned = needed;
        break;
    }
    case 6:
    {
        // Seconds since 1970 of the frame's local date and time, as 32 bits (years end at 2037).
        const PlayTimeRecord t = {info.year, info.month, info.day, info.hour, info.minute, info.second};
        const int64_t seconds = recordToTime(&t);
        // A date that cannot be expressed, or one before 1970, comes out negative and is stored as
        // 0.
        put32(buffer, 0, int32_t(seconds < 0 ? 0 : seconds));
        if (returned)
            *returned = needed;
        break;
    }
    case 7:
        put32(buffer, 0, m_playMethod.GetLastShownSeq());
        break;
    }
    return 1;
}

int CPlayGraph::GetPictureSize(int* width, int* height)
{
    if (!width || !height)
        return 0;
    // While a fisheye output size is set it takes precedence over the play method's size. Both
    // values must be nonzero, and StopFisheye clears them.
    if (m_nFisheyeOutWidth != 0 && m_nFisheyeOutHeight != 0)
    {
        *width = m_nFisheyeOutWidth;
        *height = m_nFisheyeOutHeight;
        return 1;
    }
    return m_playMethod.GetPictureSize(width, height);
}

int CPlayGraph::GetLastYUVFrame(PlayFrameData* frame)
{
    PlayEntry entry;
    if (!frame || !m_playMethod.GetLastShownEntry(&entry))
        return 0;
    frame->kind = 0;
    for (int p = 0; p < 3; ++p)
    {
        // Only plane addresses and layout are handed over. No pixels are copied here, so the
        // planes depend on the play method keeping that picture.
        frame->planes[p] = entry.picture.planes[p];
        frame->pitches[p] = entry.picture.strides[p];
        frame->widths[p] = entry.picture.widths[p];
        frame->heights[p] = entry.picture.heights[p];
    }
    return 1;
}

int CPlayGraph::GetPlayState(PlayState* state)
{
    SourceFrameInfo info;
    // Failure is -1 here, and state is then left untouched.
    if (!state || !m_playMethod.GetLastFrameInfo(&info))
        return -1;
    state->nCurPlayTime = int32_t(makeTime(info.year, info.month, info.day, info.hour, info.minute, info.second));
    state->pauseFlag = m_bPause;
    state->endFlag = m_playMethod.IsEndPlayed();
    uint32_t begin = 0, end = 0;
    if (m_fileSource.GetFileTime(&begin, &end))
    {
        // A file whose times came as 0 and a duration: the range starts at the calendar time of
        // its first indexed frame, as the current time does.
        const uint32_t first = m_fileSource.GetIndex().GetFirstTime();
        // With begin 0, end 600 and a first frame at 1000000, the range becomes 1000000 to
        // 1000600, on the same scale as nCurPlayTime.
        if (begin == 0 && first != 0)
        {
            begin = first;
            end += first;
        }
        state->nStartTime = int32_t(begin);
        state->nEndTime = int32_t(end);
    }
    else
    {
        // Without file times the range is 0 to 1, so start and end still differ.
        state->nStartTime = 0;
        state->nEndTime = 1;
    }
    state->openMode = m_nStreamMode;
    return 1;
}

} // namespace Vidrel
