/*
 * Holds the file wrapper and the continuity check that recorders rely on, and three recorders that
 * store stream data unconverted. One writes whole frames to a single file, one parses its input
 * again and starts a new part at a key frame once a size is exceeded, and one keeps recent groups
 * of pictures in a ring of files. When recording starts, the ring is copied oldest first into the
 * recording, and live frames then follow directly. The continuity check drops frames whose
 * references are missing until decoding can resume.
 */
#include "Recorders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Common/PlayCommon.h"
#include "FileSource/FrameRecords.h"
#include "StreamParser/StreamParser.h"

namespace Vidrel {

// ---------------------------------------------------------------------------------------------
// RecordFile

bool RecordFile::Create(const char* name, bool readable)
{
    // Closes a file that is already open, even if the new name turns out to be unusable. An
    // existing file of that name is emptied.
    Close();
    if (!name || !*name)
        return false;
    m_fd = ::open(name, (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return m_fd >= 0;
}

// Continues after partial writes and stops at the first error, so a result below size tells the
// caller that data was lost.
uint32_t RecordFile::Write(const void* data, uint32_t size)
{
    if (m_fd < 0 || !data)
        return 0;
    uint32_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::write(m_fd, static_cast<const uint8_t*>(data) + done, size - done);
        if (n <= 0)
            break;
        done += uint32_t(n);
    }
    return done;
}

// Makes a single read, which may return less than asked. End of file and errors both give 0.
uint32_t RecordFile::Read(void* data, uint32_t size)
{
    if (m_fd < 0)
        return 0;
    const ssize_t n = ::read(m_fd, data, size);
    return n > 0 ? uint32_t(n) : 0;
}

bool RecordFile::Seek(int64_t offset, int whence) { return m_fd >= 0 && ::lseek(m_fd, offset, whence) >= 0; }

int64_t RecordFile::Size() const
{
    struct stat st;
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

// ftruncate() leaves the file position alone; without the seek the next write would land at the
// old offset and leave a gap of zeros.
bool RecordFile::Truncate() { return m_fd >= 0 && ::ftruncate(m_fd, 0) == 0 && Seek(0, SEEK_SET); }

void RecordFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// ---------------------------------------------------------------------------------------------
// FrameContinuity

int FrameContinuity::Check(const SourceFrameInfo& f)
{
    // Returns 1 to keep a frame and -1 to drop it. Frames other than video are kept only once a
    // key frame has been seen.
    if (f.validity != 0)
        return -1;
    if (f.frameType != 1)
        return m_key != -1 ? 1 : -1;
    if (f.streamType == 13 && f.svcAllLevels > 1)
        return layered(f);
    const int32_t seq = int32_t(f.frameSeq);
    if (isKeyFrameSubtype(f.frameSubType))
    {
        m_last = m_key = seq;
        return 1;
    }
    // This subtype refers to the key frame directly, so gaps before it do not matter. With key
    // frame 100, a frame 150 that refers to 100 is kept and 151 is expected next.
    if (f.frameSubType == 19 && m_key != -1)
    {
        if (f.refFrameSeq == 0 || int32_t(f.refFrameSeq) != m_key)
            return -1;
        m_last = seq;
        return 1;
    }
    // The sum is made unsigned so that the number after 0x7FFFFFFF wraps without signed overflow.
    // A rejected frame does not move m_last: once 102 is missing, 103 and its successors are
    // dropped until a key frame or a subtype 19 frame restarts the chain.
    if (seq != int32_t(uint32_t(m_last) + 1))
        return -1;
    m_last = seq;
    return 1;
}

// Handles streams with several temporal layers, where single enhancement frames may be lost
// without harm. Base frames are span apart, 4 for three levels and 8 for four, and m_ref holds the
// latest of them. Losing a base frame clears m_key, which drops everything up to the next key
// frame.
int FrameContinuity::layered(const SourceFrameInfo& f)
{
    const int32_t seq = int32_t(f.frameSeq);
    if (f.frameSubType == 0 || f.frameSubType == 18 || f.frameSubType == 20)
        m_key = seq;
    if (m_key == -1)
        return -1;
    const int levels = f.svcAllLevels;
    const int64_t span = int64_t(1) << (levels - 1);
    if (!f.svcLevelOrder)
    {
        m_ref = seq;
        // With three levels, base frame 104 after 100 is fine even if all between were lost, but
        // 105 is 5 away, more than 4, so a base frame is missing.
        if (m_last != -1 && f.frameSubType == 1 && int64_t(seq) - m_last > span)
        {
            m_key = -1;
            return -1;
        }
    }
    else
    {
        const int64_t d = int64_t(seq) - m_ref;
        const int64_t ahead = int64_t(seq) - m_last;
        if (d >= span)
        {
            m_key = -1;
            return -1;
        }
        // With base 100 and last frame 101, frame 103 arrives without 102 and is dropped. m_last
        // still moves to 103, so the loss stays within this group.
        if (levels == 3 && ahead >= 2 && d == 3)
        {
            m_last = seq;
            return -1;
        }
        if (levels == 4)
        {
            if (f.frameSubType != 0 && ahead <= 0)
                return -1;
            if (ahead >= 2 && (d == 3 || d == 7))
            {
                m_last = seq;
                return -1;
            }
            // With base 100 and last frame 103, frame 105 shows that 104 was lost. Setting m_last
            // to 107 makes the test for ahead <= 0 drop 106 and 107, and base frame 108 is
            // accepted again.
            if (ahead >= 2 && d > 4 && int64_t(m_last) - m_ref != 4)
            {
                m_last = m_ref + 7;
                return -1;
            }
        }
    }
    m_last = seq;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// CDataRecorder

int CDataRecorder::Open(const char* fileName, int, int, IRecordEventListener* listener)
{
    m_continuity.Reset();
    if (!m_file.Create(fileName))
        return 0;
    m_listener = listener;
    return 1;
}

int CDataRecorder::Close()
{
    m_file.Close();
    return 1;
}

// Writes without a continuity check, which lets the pre-record ring copy raw chunks that are not
// aligned to frames. A short write is reported to the listener.
int CDataRecorder::WriteData(const uint8_t* data, uint32_t length)
{
    const uint32_t n = m_file.Write(data, length);
    if (n < length && m_listener)
        m_listener->OnWriteFail();
    return int(n);
}

int CDataRecorder::InputFrame(const SourceFrameInfo* frame, DecodedPicture*, DecodedAudio*)
{
    if (!frame || m_continuity.Check(*frame) < 0)
        return -1;
    return WriteData(frame->frameData, frame->frameLength);
}

// ---------------------------------------------------------------------------------------------
// CSegmentRecorder

CSegmentRecorder::CSegmentRecorder(uint32_t splitSize) : m_splitSize(splitSize)
{
    // The parser lives from construction until Close() destroys it.
    m_parser = SP_CreateStreamParser(1024);
}

CSegmentRecorder::~CSegmentRecorder() { Close(); }

int CSegmentRecorder::Open(const char* fileName, int, int, IRecordEventListener*)
{
    if (!fileName)
        return 0;
    m_continuity.Reset();
    m_part = 0;
    if (!m_file.Create(fileName))
        return 0;
    m_name = fileName;
    return 1;
}

int CSegmentRecorder::Close()
{
    m_file.Close();
    if (m_parser)
        SP_Destroy(m_parser);
    m_parser = 0;
    return 1;
}

// Part names are built from the original name, so suffixes do not pile up: rec.dav is followed by
// rec.part_1.dav and rec.part_2.dav, and plain rec by rec.part_1.
bool CSegmentRecorder::openNextPart()
{
    ++m_part;
    std::string name;
    const size_t n = m_name.size();
    if (n >= 4 && m_name.compare(n - 4, 4, ".dav") == 0)
        name = m_name.substr(0, n - 4) + ".part_" + std::to_string(m_part) + ".dav";
    else
        name = m_name + ".part_" + std::to_string(m_part);
    m_file.Close();
    return m_file.Create(name.c_str());
}

int CSegmentRecorder::InputFrame(const SourceFrameInfo* frame, DecodedPicture*, DecodedAudio*)
{
    if (!frame)
        return 1;
    // Two leading backslashes mark a network path, for which the disk space test is skipped.
    const bool network = m_name.size() >= 2 && m_name[0] == '\\' && m_name[1] == '\\';
    if (!m_parser || !m_file.IsOpen() || !frame->frameData ||
        (!network && !hasEnoughDiskSpace(m_name.c_str(), frame->frameLength)))
        return 0;
    // The whole 64-bit size: a part past 4 GiB still counts as due for a split.
    bool splitDue = m_file.Size() > int64_t(m_splitSize);
    // The bytes are parsed again, and one call may yield no frame, one or several. Continuity and
    // splitting go by the parsed frames, not by the frame passed in.
    if (SP_InputData(m_parser, frame->frameData, frame->frameLength) != 0)
        return 0;
    SP_FrameInfo parsed;
    while (SP_GetNextFrame(m_parser, &parsed) == 0)
    {
        if (!m_file.IsOpen())
            continue; // the rest of the input is dropped
        SourceFrameInfo info;
        std::memset(&info, 0, sizeof info);
        fillFrameInfo(&parsed, &info);
        if (m_continuity.Check(info) < 0)
            continue;
        // Splitting waits for a video key frame so that the new part begins with one; until then
        // the current part grows beyond the limit.
        if (splitDue && isVideoKeyFrame(info))
        {
            splitDue = false;
            if (!openNextPart())
                continue;
        }
        // A failed or empty write closes the file. The loop still drains the parser, and later
        // calls return at the IsOpen() test.
        if (m_file.Write(info.frameData, info.frameLength) != info.frameLength || info.frameLength == 0)
            m_file.Close();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CPreRecordRing

int CPreRecordRing::SetupPrepareTime(int seconds, const char* folder)
{
    // One ring file per two seconds, rounded up and limited to 0..kMaxRing: 5 seconds give 3
    // files.
    int n = (seconds + 1) / 2;
    n = n < 0 ? 0 : (n > kMaxRing ? kMaxRing : n);
    if (!folder)
        return 0;
    std::string dir(folder);
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    makeDirectories((dir + "/x").c_str());
    std::lock_guard<std::mutex> g(m_lock);
    for (int i = 0; i < kMaxRing; ++i)
    {
        m_ring[i].Close();
        m_valid[i] = 0;
    }
    m_count = n;
    m_index = -1;
    m_ringContinuity.Reset();
    for (int i = 0; i < n; ++i)
    {
        const std::string name = dir + "/" + std::to_string(m_port) + "_" + std::to_string(i) + ".dav";
        // On failure the files created so far stay open; the other methods skip the rest by
        // testing IsOpen().
        if (!m_ring[i].Create(name.c_str(), true))
            return 0;
    }
    return 1;
}

int CPreRecordRing::InputPrepareFrame(const SourceFrameInfo* frame)
{
    if (!frame)
        return 0;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_recordingOpen)
        return m_recording.InputFrame(frame, nullptr, nullptr);
    if (m_count == 0)
        return 0;
    // Each key frame moves on to the next file and empties it, so a file holds one group of
    // pictures and the oldest is overwritten. Frames before the first key frame are dropped, since
    // m_index is still -1.
    if (isVideoKeyFrame(*frame))
    {
        m_index = (m_index + 1) % m_count;
        if (m_ring[m_index].IsOpen())
        {
            m_ring[m_index].Truncate();
            m_valid[m_index] = 0;
        }
    }
    if (m_index < 0 || !m_ring[m_index].IsOpen())
        return 0;
    // The result is ignored and the frame stored regardless; the call only keeps the state that
    // StartPrepareRecord() passes to the recording.
    m_ringContinuity.Check(*frame);
    const uint32_t n = m_ring[m_index].Write(frame->frameData, frame->frameLength);
    m_valid[m_index] += n;
    return int(n);
}

int CPreRecordRing::StartPrepareRecord(const char* fileName)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Opening resets the recorder's continuity, so the ring's state has to be handed over
    // afterwards.
    if (!m_recording.Open(fileName, 0, 0, nullptr))
        return 0;
    m_recordingOpen = true;
    if (m_index >= 0)
    {
        // Live frames continue the copied groups of pictures without waiting for a key frame.
        m_recording.SeedContinuity(m_ringContinuity);
        std::vector<uint8_t> buf(16384);
        for (int k = 0; k < m_count; ++k)
        {
            // Starts behind the newest file, which is the oldest: with 3 files and index 1 the
            // order is 2, 0, 1. Unfilled files are skipped.
            const int i = (m_index + 1 + k) % m_count;
            if (!m_ring[i].IsOpen() || m_valid[i] <= 0 || !m_ring[i].Seek(0, SEEK_SET))
                continue;
            int64_t left = m_valid[i];
            while (left > 0)
            {
                const uint32_t n = m_ring[i].Read(buf.data(), uint32_t(std::min<int64_t>(left, int64_t(buf.size()))));
                if (n == 0)
                    break;
                m_recording.WriteData(buf.data(), n);
                left -= n;
            }
            // Reading moved the position that writing shares, so it is put back to the end.
            m_ring[i].Seek(0, SEEK_END);
        }
    }
    return 1;
}

int CPreRecordRing::StopPrepareRecord()
{
    std::lock_guard<std::mutex> g(m_lock);
    for (int i = 0; i < kMaxRing; ++i)
    {
        m_ring[i].Close();
        m_valid[i] = 0;
    }
    // With a count of 0 the ring accepts nothing until SetupPrepareTime() is called again.
    m_count = 0;
    m_index = -1;
    m_recording.Close();
    m_recordingOpen = false;
    return 1;
}

} // namespace Vidrel
