/*
 * Turns a recording into packets with two sides working on one frame index. The parser's thread
 * calls IndexFrame, which appends each frame's place and moves the state from indexing to ready to
 * complete. The caller's side takes frames from that index with ReadPacket: fetch from the parser,
 * pack the body, copy the result out. SeekTime only moves the read position. One mutex covers the
 * state, index and position.
 */
#include "RecordFileReader.h"

#include "Memory/PacketManager.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

using Orvex::Infra::CMutexGuard;
using Orvex::Infra::CTime;
using Orvex::Memory::CPacket;
using Orvex::StreamParser::FrameInfoMap;

namespace {

typedef Orvex::Infra::flex_string<char> Key;

// ReadPacket erases these from its work map before each frame.
const char *const kTimeKeys[] = {"year", "month", "day", "hour", "minute", "second", "millisecond", "timestamp"};

std::once_flag g_librariesSetUp;

void Trace(const char *line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

int32_t Value(FrameInfoMap &map, const char *key)
{
    return int32_t(map[Key(key)]);
}

CTime TimeOf(FrameInfoMap &map)
{
    return CTime(Value(map, "year"), Value(map, "month"), Value(map, "day"), Value(map, "hour"), Value(map, "minute"),
                 Value(map, "second"));
}

void FreeHeapBlock(void *block, size_t)
{
    std::free(block);
}

// A packet of at least size bytes: from the packet manager's pool, else from the heap (the
// pool is small and shared by every playback of the process).
CPacket MakePacket(size_t size)
{
    CPacket pooled(size, 0);
    if (pooled.valid())
        return pooled;
    // malloc(0) may return null, so at least one byte is asked for and null can only mean out of
    // memory.
    void *block = std::malloc(size ? size : 1);
    if (!block)
        return CPacket();
    // The packet carries the free function that matches malloc. An invalid packet is taken not to
    // own the block, so it is freed here instead.
    CPacket heap(block, size, Orvex::Memory::PacketFreeProc(&FreeHeapBlock));
    if (!heap.valid())
        std::free(block);
    return heap;
}

} // namespace

CRecordFileReader::CRecordFileReader(const char *path)
{
    // The factories must be registered before the first component is created; once per process is
    // enough, whichever reader comes first.
    std::call_once(g_librariesSetUp, [] {
        Orvex::StreamPackage::registerFactories();
        Orvex::StreamParser::registerFactories();
        Orvex::Memory::CPacketManager::config(Orvex::Memory::CPacketManager::policyPoolData, nullptr, nullptr);
    });
    m_packager = Orvex::Component::createComponentObject<Orvex::StreamPackage::IStreamPackage>(
        Key("dav"), Orvex::Component::localClassID, Orvex::Component::localServerInfo);
    // Without a component the object still exists, in state failed, and ReadPacket answers -1. No
    // index thread runs yet, so the state is set without the mutex.
    if (!m_packager) {
        m_state = kFailed;
        return;
    }
    m_parser = Orvex::Component::createComponentObject<Orvex::StreamParser::IFileParser>(
        Key("UNKNOWN"), Orvex::Component::localClassID, Orvex::Component::localServerInfo);
    if (!m_parser) {
        m_state = kFailed;
        return;
    }
    if (!m_parser->open(path))
        m_state = kFailed;
    // The delegate runs on the parser's thread from here on; it takes the mutex itself.
    if (!m_parser->startIndex(
            Orvex::StreamParser::IFileParser::IndexProc(&CRecordFileReader::IndexFrame, this))) {
        CMutexGuard guard(m_mutex);
        m_state = kFailed;
    }
}

CRecordFileReader::~CRecordFileReader()
{
    // Ends the index thread before anything it uses goes; not under the mutex, which the
    // thread's last step may still want.
    if (m_parser)
        m_parser->close();
    m_parser.reset();
    m_packager.reset();
}

bool CRecordFileReader::IndexFrame(FrameInfoMap &map, Orvex::StreamParser::IStreamParserData &)
{
    CMutexGuard guard(m_mutex);
    // The closing step carries no frame: it only marks the index complete and is not stored.
    if (map[Key("process")] >= 100) {
        m_state = kIndexComplete;
        return false;
    }
    m_index.push_back(FrameIndexEntry{uint64_t(map[Key("fileoffset")]), Value(map, "headerlen")});
    const bool video = map[Key("frametype")] == 86;
    // Holds a running count of video frames after the first entry, which is 0 whatever its type.
    // Video, audio, video, video gives 0, 0, 1, 2. SeekTime divides these numbers by the frame
    // rate to get a play time.
    if (m_videoNumbers.empty()) {
        m_videoNumbers.push_back(0);
        m_indexedCount = 0;
    } else {
        m_videoNumbers.push_back(m_videoNumbers.back() + (video ? 1 : 0));
    }
    ++m_indexedCount;
    // A frame without a date leaves the end time alone, so it remains that of the last dated
    // frame.
    if (map[Key("year")] != 0)
        m_endTime = TimeOf(map);
    // The first video frame of subtype 1 fixes the rate, size and start time; being ready
    // afterwards keeps later key frames from changing them.
    if (m_state != kReady && video && map[Key("framesubtype")] == 1) {
        const int32_t rate = Value(map, "rate"), width = Value(map, "width"), height = Value(map, "height");
        // A rate below 1 becomes 10, which also keeps SeekTime from dividing by zero.
        m_frameRate = rate < 1 ? 10 : rate;
        m_width = width < 1 ? 1280 : width;
        m_height = height < 1 ? 720 : height;
        m_startTime = TimeOf(map);
        // The count already includes this frame: if it is the third one, the count is 3 and its
        // position 2.
        m_firstPosition = m_indexedCount - 1;
        if (m_state != kIndexComplete)
            m_state = kReady;
    }
    return false;
}

int CRecordFileReader::ReadPacket(CPacket &packet)
{
    // Held for the whole read, so index steps wait meanwhile and the entry reference below
    // survives; a push_back in IndexFrame could otherwise move the vector's storage.
    CMutexGuard guard(m_mutex);
    if (m_state == kFailed)
        return -1;
    if (m_state == kIndexing)
        return 0;
    // Frames before the first key frame are never given out, also after a seek to the start, which
    // sets 0.
    if (m_nextPosition < m_firstPosition) {
        m_nextPosition = m_firstPosition;
    } else if (m_nextPosition >= m_indexedCount) {
        // Having caught up with the index means the end only once indexing is complete; before
        // that, more frames may come.
        return m_state == kIndexComplete ? -1 : 0;
    }
    const FrameIndexEntry &entry = m_index[size_t(m_nextPosition)];
    // The time of the frame read before must not stand for this one's when it carries none.
    for (const char *key : kTimeKeys)
        m_work.erase(Key(key));
    // The work map is input and output: the place goes in, and the lengths used below are read
    // back from it.
    m_work[Key("fileoffset")] = int64_t(entry.fileoffset);
    m_work[Key("headerlen")] = entry.headerlen;
    Orvex::StreamParser::ParserDataPtr data;
    if (!m_parser->getFrameDataByIndexInfo(m_work, data)) {
        Trace("getFrameDataByIndexInfo failed\n");
        return 0;
    }
    // A failed fetch leaves the position, so the same frame is tried again. From here on a frame
    // that cannot be packed is passed over at the next call.
    ++m_nextPosition;

    const int64_t header = m_work[Key("headerlen")];
    const int64_t body = m_work[Key("framebodylen")];
    // Keeps the packager inside the fetched data: a header of 24 and a body of 1000 need at least
    // 1024 bytes.
    if (header < 0 || body < 0 || header + body > data->getLength()) {
        Trace("inputFrame failed\n");
        return 0;
    }
    // The packager takes the calendar year in full.
    if (!m_packager->inputFrame(data->getData() + header, int(body), m_work)) {
        Trace("inputFrame failed\n");
        return 0;
    }
    Orvex::StreamPackage::PackageDataPtr packaged;
    if (!m_packager->getPacket(packaged)) {
        Trace("getPacket failed\n");
        return 0;
    }
    const int size = packaged->getLength();
    // The caller's packet is reused while it is large enough, then emptied, because append adds at
    // its end.
    if (packet.capacity() < size_t(size))
        packet = MakePacket(size_t(size));
    packet.resize(0);
    if (!packet.valid()) {
        Trace("packet.valid() failed\n");
        // Nothing of the frame went out: it is read again at the next call.
        --m_nextPosition;
        return 0;
    }
    packet.append(packaged->getBuffer(), size_t(size));
    return size;
}

void CRecordFileReader::SeekTime(int seconds)
{
    CMutexGuard guard(m_mutex);
    if (m_state != kIndexComplete) {
        Trace("Seeeeeeeeeeek failed parse not finished\n");
        return;
    }
    const CTime target = m_startTime + int64_t(seconds);
    if (target > m_endTime || target < m_startTime) {
        Trace("Seeeeeeeeeeek failed time err\n");
        return;
    }
    if (target == m_startTime) {
        m_nextPosition = 0;
        return;
    }
    if (target == m_endTime) {
        m_nextPosition = m_indexedCount - 1;
        return;
    }
    // Whole seconds by integer division: at rate 25, video numbers 50 to 74 all play at second 2.
    // The numbers never decrease, which the binary search relies on.
    auto playTime = [&](int32_t p) { return m_startTime + int64_t(m_videoNumbers[size_t(p)] / m_frameRate); };
    int32_t low = 0, high = m_indexedCount - 1;
    // If no frame falls in the wanted second, the loop ends and the position stays unchanged.
    while (low <= high) {
        const int32_t middle = (low + high) / 2;
        const CTime at = playTime(middle);
        if (at == target) {
            // The search may land anywhere within the second, so it steps back to that second's
            // first frame: from number 62 to 50 at rate 25.
            int32_t first = middle;
            while (first > 0 && playTime(first - 1) == target)
                --first;
            m_nextPosition = first;
            return;
        }
        if (at > target)
            high = middle - 1;
        else
            low = middle + 1;
    }
}

int32_t CRecordFileReader::GetState()
{
    // The getters lock as well, since the index thread may be writing; two calls in a row can see
    // different moments.
    CMutexGuard guard(m_mutex);
    return m_state;
}

int32_t CRecordFileReader::GetIndexedCount()
{
    CMutexGuard guard(m_mutex);
    return m_indexedCount;
}

int32_t CRecordFileReader::GetNextPosition()
{
    CMutexGuard guard(m_mutex);
    return m_nextPosition;
}
