/*
 * Plays a recording file by index: records say where each frame lies, and a read thread takes them
 * one by one, fetches the bytes and hands them to the data callback. SetFile comes first, then
 * StartIndex, which builds the index through CFileParser or adopts an imported or disk-carried one
 * that matches the file, then StartRead. Seeks with a finished index move its cursor, or the sound
 * list's for a file of sound only. m_lock guards the backend file and the chunk parser,
 * m_stateLock the times and the two headers. Closing ends all threads before the index and the
 * backend go.
 */
#include "FileSource/FileStreamSource.h"

#include "StreamParser/StreamParser.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Vidrel {

namespace {

// Marks a record whose bytes cannot be read. In m_chunkEnd it means that no chunk came before, so
// the next one starts with a cleared parser.
const uint64_t kUnreadable = ~uint64_t(0);
// A recorder disk chunk spans the recording from one of its index points to the next.
const uint32_t kMaxChunkLength = 64u * 1048576u;
const uint32_t kDiskProbeLength = 1048576;

// Gives null instead of throwing, so callers test the result.
uint8_t* allocZeroed(uint32_t size) { return new (std::nothrow) uint8_t[size](); }

// A complete import that holds one of these stream types is undone as a whole by SetIndexData.
bool refusedImportStream(uint8_t streamType) { return streamType == 7 || streamType == 12 || streamType == 145; }

} // namespace

CFileStreamSource::CFileStreamSource()
    : m_path(nullptr),
      m_dataCallback(nullptr),
      m_fileListener(nullptr),
      m_backend(nullptr),
      m_backendOpen(0),
      m_fileKind(FILE_KIND_LOCAL),
      m_readBuffer(nullptr),
      m_readBufferSize(0),
      m_direction(0),
      m_index(this),
      m_paused(0),
      m_keyRate(0),
      m_indexComplete(0),
      m_parser(nullptr),
      m_readThreadStarted(false),
      m_scanRunning(false),
      m_scanStop(0),
      m_chunkParser(0)
{
    m_stopEvent.SFCreateEvent(0);
    m_parser = new (std::nothrow) CFileParser(this);
    Reset();
}

CFileStreamSource::~CFileStreamSource()
{
    // Set ahead of StopAll so that a running scan winds down while StopAll still waits for the
    // reader.
    m_scanStop = 1;
    StopAll();
    delete[] m_readBuffer;
    delete m_parser;
    delete[] m_path;
}

// Drops the path, buffer and callback pointers without freeing them, so whoever calls it frees
// them first, as Close does. The parser and the backend are left alone.
void CFileStreamSource::Reset()
{
    m_path = nullptr;
    m_dataCallback = nullptr;
    m_fileListener = nullptr;
    m_readBuffer = nullptr;
    m_readBufferSize = 0;
    m_direction = 0;
    m_paused = 0;
    m_keyRate = 0;
    m_indexComplete = 0;
    m_fileChanged = 0;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_beginTime = 0;
        m_endTime = 0;
        m_importHeader = FileIndexHeader();
        m_fileHeader = FileIndexHeader();
    }
    m_lastKeyInfo = SourceFrameInfo();
    m_lastAudioInfo = SourceFrameInfo();
    m_lastValidInfo = SourceFrameInfo();
    m_resumeOffset = 0;
    m_endReported = 0;
    m_posChanged = 0;
    m_posByIndex = 0;
    m_restoredIndex = 0;
    m_readerRunning = 0;
    m_scanStop = 0;
    m_startOffset = 0;
    m_startHandled = 0;
    m_audioList.Reset();
    m_chunkEnd = kUnreadable;
    m_deliveredBytes = 0;
    m_percentTotal = 0;
    m_rangeDoneReported = 0;
    // No percentage equals -1, so a first report of 0 still goes out.
    m_lastProgress = -1;
    m_diskIndex = 0;
    m_measuring = 0;
    m_measured = 0;
    m_measuredFrames = 0;
    m_measuredMs = 0;
    m_measureKeySeen = false;
}

uint64_t CFileStreamSource::fileSize()
{
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_fileHeader.fileSize;
}

bool CFileStreamSource::importMatchesFile()
{
    std::lock_guard<std::mutex> g(m_stateLock);
    // Without the size test, two headers that are both still blank would match.
    return m_importHeader.fileSize == m_fileHeader.fileSize && m_importHeader.modifyTime == m_fileHeader.modifyTime &&
           m_importHeader.fileSize != 0;
}

// ---------------------------------------------------------------------------------------------
// Opening, indexing, closing

int CFileStreamSource::SetFile(const char* path)
{
    // The file is opened here only to check it and to take its size and times; the backend that
    // frames are read through is opened later, by StartIndex or StartRead.
    if (!path)
        return 0;
    const int kind = getFileKind(path);
    std::unique_ptr<IFileImpl> file(createFileImpl(kind));
    if (!file || !file->OpenEx(path, FILE_MODE_READ, nullptr))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Open file fail.file=%s", maskPathForLog(path).c_str());
        return 0;
    }
    FileStat st = FileStat();
    const int statOk = file->GetStat(&st);
    file->Close();
    file.reset();
    if (!statOk)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Get stat fail.file=%s", maskPathForLog(path).c_str());
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // Size and modify time are what importMatchesFile later compares with an imported index,
        // and this same header goes out with GetIndexData.
        m_fileHeader.fileSize = st.size;
        m_fileHeader.modifyTime = st.modifyTime;
        m_fileHeader.createTime = st.createTime;
        m_fileHeader.indexComplete = uint64_t(m_indexComplete.load());
        m_fileHeader.beginTime = m_beginTime;
        m_fileHeader.endTime = m_endTime;
    }
    if (!m_path)
        m_path = copyString(path, 0);
    else if (std::strcmp(m_path, path) != 0)
    {
        delete[] m_path;
        m_path = copyString(path, 0);
        m_fileChanged = 1;
    }
    else
        m_fileChanged = 0;
    return m_path ? 1 : 0;
}

// Takes one of three ways: a complete matching import is used as it is, an incomplete one is
// indexed again, and without a match everything is built afresh. Returns 1 when an index is ready
// or being built, -1 when the backend cannot be opened, 0 on other failures.
int CFileStreamSource::StartIndex()
{
    if (!m_parser)
        m_parser = new (std::nothrow) CFileParser(this);
    if (!m_parser || !m_path)
        return 0;
    if (!m_readBuffer)
    {
        m_readBuffer = allocZeroed(kReadBuffer);
        if (!m_readBuffer)
            return 0;
        m_readBufferSize = kReadBuffer;
    }
    if (!m_backendOpen)
    {
        // OnDiskIndex is called with this lock already held, which is why it uses the backend
        // without locking.
        CSFAutoMutexLock lock(&m_lock);
        m_fileKind = getFileKind(m_path);
        // A recorder disk recording hands its stored index to OnDiskIndex while it opens.
        if (!openFileImpl(m_path, &m_backend, &m_backendOpen, this))
            return -1;
        m_chunkParser = SP_CreateStreamParser(1048576);
        m_chunkEnd = kUnreadable;
    }
    if (importMatchesFile())
    {
        uint32_t begin, end;
        bool complete;
        {
            std::lock_guard<std::mutex> g(m_stateLock);
            begin = m_importHeader.beginTime;
            end = m_importHeader.endTime;
            complete = m_importHeader.indexComplete != 0;
        }
        // A stored time counts only when both ends are known.
        if (begin && end)
            OnFileTime(begin, end);
        if (complete)
        {
            m_restoredIndex = 1;
            // The stored points give no frame count and end at the last key frame: the frames
            // are counted behind the index, which is told finished once they are.
            if (m_diskIndex)
            {
                m_measured = 0;
                m_measureKeySeen = false;
                // Set before Start, since the builder's first event may come at once and would
                // otherwise replace the stored times.
                m_measuring = 1;
                if (m_parser->Start(m_path, 0))
                    return 1;
                // When the file cannot be counted, the stored index still serves and is told
                // finished at once.
                m_measuring = 0;
            }
            if (m_fileListener)
                m_fileListener->OnIndexFinished(1, 0);
            return 1;
        }
        // The index builder starts from the beginning of the file: the imported records would
        // arrive a second time.
        m_index.Clear();
        // A resume offset other than zero makes the builder skip its time estimate.
        if (!m_parser->Start(m_path, m_resumeOffset))
        {
            CloseBackend();
            return 0;
        }
        return 1;
    }
    m_indexComplete = 0;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_beginTime = 0;
        m_endTime = 0;
    }
    m_endReported = 0;
    m_diskIndex = 0;
    m_index.Clear();
    // The sound list becomes active again even if a disk index or an import had switched it off,
    // so a file of sound only can be recognised.
    m_audioList.Reset();
    if (!m_parser->Start(m_path, 0))
    {
        CloseBackend();
        return 0;
    }
    return 1;
}

// Returns 0 also when the thread is already running, and -1 on failure.
int CFileStreamSource::StartRead()
{
    {
        CSFAutoMutexLock lock(&m_lock);
        if (!m_backend)
        {
            m_fileKind = getFileKind(m_path);
            // No listener is passed, so an index stored on a recorder disk is not handed over
            // here.
            if (!openFileImpl(m_path, &m_backend, &m_backendOpen, nullptr))
                return -1;
            if (!m_chunkParser)
                m_chunkParser = SP_CreateStreamParser(1048576);
            m_chunkEnd = kUnreadable;
        }
        else if (!m_backendOpen)
            return -1;
    }
    if (!m_readBuffer)
    {
        m_readBuffer = allocZeroed(kReadBuffer);
        if (!m_readBuffer)
            return -1;
        m_readBufferSize = kReadBuffer;
    }
    if (!m_readThreadStarted)
    {
        // A signal left over from an earlier run would end the new thread at once.
        m_stopEvent.Reset();
        // Has the new thread apply a start offset set before it ran.
        m_startHandled = 0;
        if (!m_readThread.CreateThread(&CFileStreamSource::readThreadProc, this))
            return -1;
        m_readThreadStarted = true;
    }
    return 0;
}

// Puts the source back at the file's start, playing forward, but keeps the index and the open
// backend, so StartRead can follow directly. The join comes first because the reader uses
// everything that is reset below. Returns -1 when no reader was started.
int CFileStreamSource::StopRead()
{
    if (!m_readThreadStarted)
        return -1;
    m_stopEvent.Signal();
    m_readThread.Join(SF_INFINITE);
    m_readThreadStarted = false;
    m_readerRunning = 0;
    m_posByIndex = 0;
    m_posChanged = 0;
    m_startOffset = 0;
    {
        CSFAutoMutexLock lock(&m_lock);
        seekFileImpl(&m_backend, 0, 0, 0);
    }
    m_index.ResetCursor();
    m_direction = 0;
    m_endReported = 0;
    m_deliveredBytes = 0;
    m_rangeDoneReported = 0;
    m_audioList.Rewind();
    return 0;
}

// The order matters: the reader uses the parser's handle, the index and the backend, the scan
// reads the index, and the builder adds to it. Only when all three have ended are the index
// cleared and the backend closed.
int CFileStreamSource::StopAll()
{
    if (m_readThreadStarted)
    {
        m_stopEvent.Signal();
        m_readThread.Join(SF_INFINITE);
        m_readThreadStarted = false;
    }
    // A scan of a file being closed is of no use, and it reads the index.
    m_scanStop = 1;
    m_scanThread.Join(SF_INFINITE);
    if (m_parser)
        m_parser->Stop();
    m_index.Clear();
    CloseBackend();
    return 1;
}

void CFileStreamSource::CloseBackend()
{
    CSFAutoMutexLock lock(&m_lock);
    closeFileImpl(&m_backend, &m_backendOpen);
    if (m_chunkParser)
        SP_Destroy(m_chunkParser);
    // Zero keeps the handle from being destroyed twice and tells StartRead to make a new one.
    m_chunkParser = 0;
}

// The object can be used again afterwards: StartIndex makes a new builder when it finds none. The
// callback and the listener are forgotten too and have to be set again.
int CFileStreamSource::Close()
{
    StopAll();
    delete[] m_readBuffer;
    delete m_parser;
    m_parser = nullptr;
    delete[] m_path;
    Reset();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Index-builder events

void CFileStreamSource::OnIndexEntry(PlayFrameRecord* record)
{
    if (!record)
        return;
    // Only a key frame's rate is trusted to the index: the frames after it get that rate written
    // into their record until the next key frame comes.
    if (isVideoKeyFrame(record->info))
        m_keyRate = record->info.frameRate;
    else
        record->info.frameRate = m_keyRate;
    if (m_measuring)
    {
        // Counted as an index counts them: from the first key frame on.
        m_measureKeySeen = m_measureKeySeen || isVideoKeyFrame(record->info);
        if (m_measureKeySeen && record->info.frameType == FRAME_TYPE_VIDEO)
        {
            // Frame numbers start at 0, so a last number of 249 means 250 frames. The time kept
            // beside it is the start of that frame, not its end.
            m_measuredFrames = record->frameNumber + 1;
            m_measuredMs = record->msFromStart;
        }
        // A counting run leaves the index alone, which keeps holding the stored points.
        return;
    }
    if (m_indexComplete == 1)
        return;
    m_index.Append(record);
    m_audioList.Offer(*record);
}

void CFileStreamSource::OnIndexFinished()
{
    // The exchange ends the counting run and tells whether there was one. The count is valid only
    // if a key frame was seen; without it the queries go on answering from the index.
    if (m_measuring.exchange(0))
    {
        m_measured = m_measureKeySeen ? 1 : 0;
        if (m_fileListener)
            m_fileListener->OnIndexFinished(1, 0);
        return;
    }
    // The list is still active only if no record of another kind arrived, so it serves as the
    // index of a file of sound only.
    if (m_audioList.IsActive() && m_audioList.GetCount() > 0)
    {
        m_indexComplete = 1;
        return;
    }
    // An index without a single record counts as not complete.
    m_indexComplete = m_index.GetCount() > 0 ? 1 : 0;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_fileHeader.indexComplete = uint64_t(m_indexComplete.load());
    }
    // The first argument tells whether any frames were counted, the second whether the index was
    // newly built rather than restored.
    if (m_fileListener)
        m_fileListener->OnIndexFinished(m_index.GetFrameCount() > 0 ? 1 : 0, m_restoredIndex == 0 ? 1 : 0);
}

void CFileStreamSource::OnIndexCancelled()
{
    // Breaking off a counting run does not make the stored index incomplete.
    if (m_measuring.exchange(0))
        return;
    m_indexComplete = 0;
}

void CFileStreamSource::OnFileTime(uint32_t begin, uint32_t end)
{
    // The stored index has given the times already.
    if (m_measuring)
        return;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_beginTime = begin;
        m_endTime = end;
        m_fileHeader.beginTime = begin;
        m_fileHeader.endTime = end;
    }
    if (m_fileListener)
        m_fileListener->OnFileTimeDone(begin, end);
}

void CFileStreamSource::OnIndexProgress(int32_t percent)
{
    // Many frames share one percentage, so only a changed multiple of 5 is passed on, as a
    // fraction: 5 goes out once as 0.05.
    if (m_fileListener && percent % 5 == 0 && percent != m_lastProgress)
        m_fileListener->OnIndexProgress(float(percent / 100.0));
    m_lastProgress = percent;
}

int CFileStreamSource::OnFrame(int, SourceFrameInfo* info)
{
    RememberFrameInfo(info);
    return 0;
}

void CFileStreamSource::OnRawData(const uint8_t*, int, int) {}

// The last valid frame kept here is handed to LocateFileOffset when ReadThread turns a start
// offset into an index position.
void CFileStreamSource::RememberFrameInfo(const SourceFrameInfo* info)
{
    if (!info)
        return;
    if (isVideoKeyFrame(*info))
        m_lastKeyInfo = *info;
    if (info->frameType == FRAME_TYPE_AUDIO)
        m_lastAudioInfo = *info;
    if (info->validity == 0)
        m_lastValidInfo = *info;
}

void CFileStreamSource::OnSeek()
{
    // A new position starts the percent range's last report afresh.
    m_rangeDoneReported = 0;
    if (m_fileListener)
        m_fileListener->OnSeek();
}

// ---------------------------------------------------------------------------------------------
// The index a recorder disk recording carries

void CFileStreamSource::OnDiskIndex(const uint8_t* records, uint32_t byteLength, uint32_t fileSizeLow,
                                    uint32_t fileSizeHigh)
{
    m_audioList.Deactivate();
    if (!records)
        return;
    const uint32_t count = byteLength / kDiskIndexRecordSize;
    const uint64_t size = uint64_t(fileSizeHigh) << 32 | fileSizeLow;
    if (count > 0 && m_backend)
    {
        // Recordings whose first frames are of subtype 18 are indexed frame by frame instead.
        DiskIndexPoint first;
        decodeDiskIndexRecord(records, &first);
        std::unique_ptr<uint8_t[]> probe(allocZeroed(kDiskProbeLength));
        // The probe has its own parser, so its leftovers never reach the one that splits chunks.
        // If memory, parser or read fails, the recording counts as ordinary and its stored index
        // is used.
        const int parser = probe ? SP_CreateStreamParser(1048576) : 0;
        bool special = false;
        if (parser)
        {
            int got = 0;
            if (m_backend->Seek(first.fileOffset, 0, 0))
                got = m_backend->Read(probe.get(), kDiskProbeLength);
            if (got > 0)
            {
                SP_InputData(parser, probe.get(), got);
                SP_FrameInfo f;
                while (SP_GetNextFrame(parser, &f) == 0)
                    if (f.frameType == FRAME_TYPE_VIDEO && f.frameSubType == 18)
                        special = true;
            }
            SP_Destroy(parser);
        }
        // Leaving the import header unset sends StartIndex on to build the index from the file.
        if (special)
            return;
    }
    buildDiskIndex(records, count, size);
}

// Turns each stored point into one video record that spans the bytes up to the next point. Points
// at 0, 4 MB and 10 MB in a 12 MB recording give chunks of 4, 6 and 2 MB.
void CFileStreamSource::buildDiskIndex(const uint8_t* records, uint32_t count, uint64_t size)
{
    std::vector<PlayFrameRecord> chunks;
    try
    {
        chunks.reserve(count);
    }
    catch (const std::bad_alloc&)
    {
        // A zero count skips the loop and ends in the failure branch for an empty list.
        count = 0;
    }
    uint32_t ms = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        DiskIndexPoint p;
        decodeDiskIndexRecord(records + size_t(i) * kDiskIndexRecordSize, &p);
        PlayFrameRecord r = PlayFrameRecord();
        r.fileOffset = p.fileOffset;
        if (!chunks.empty())
        {
            PlayFrameRecord& prev = chunks.back();
            // Lengths are unsigned differences, so a point that does not lie beyond the last one
            // would wrap. The list ends there, the points before it are kept, and the last of them
            // runs to the end of the recording.
            if (r.fileOffset <= prev.fileOffset)
            {
                PLAY_LOG(PLAY_LOG_ERROR, "IndexInfo.filePos Is Error!");
                break;
            }
            prev.info.frameLength = uint32_t(r.fileOffset - prev.fileOffset);
        }
        SourceFrameInfo& info = r.info;
        info.size = kSourceFrameInfoSize;
        info.year = uint16_t(p.year);
        info.month = uint8_t(p.month);
        info.day = uint8_t(p.day);
        info.hour = uint8_t(p.hour);
        info.minute = uint8_t(p.minute);
        info.second = uint8_t(p.second);
        info.frameType = FRAME_TYPE_VIDEO;
        // Subtype 0 is what GetKeyFrameList looks for, so each chunk is listed as a key frame.
        info.frameSubType = 0;
        r.recordTime = makeTime(p.year, p.month, p.day, p.hour, p.minute, p.second);
        if (!chunks.empty())
        {
            const uint32_t prevTime = chunks.back().recordTime;
            // A clock that went back adds nothing rather than wrapping.
            if (r.recordTime > prevTime)
                ms += (r.recordTime - prevTime) * 1000;
        }
        // Points at 10:00:00, 10:00:04, 10:00:02 and 10:00:05 get 0, 4000, 4000 and 7000 ms.
        r.msFromStart = ms;
        // This numbers chunks, from 1, and not frames; the true frame count comes from the
        // counting run that StartIndex begins.
        r.frameNumber = uint32_t(chunks.size()) + 1;
        chunks.push_back(r);
    }
    if (chunks.empty())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Create Index Failed.");
        return;
    }
    PlayFrameRecord& last = chunks.back();
    last.info.frameLength = uint32_t(size) - uint32_t(last.fileOffset);
    for (const PlayFrameRecord& r : chunks)
        m_index.Append(&r);
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_importHeader = FileIndexHeader();
        m_importHeader.fileSize = size;
        m_importHeader.indexComplete = 1;
        m_importHeader.beginTime = chunks.front().recordTime;
        m_importHeader.endTime = last.recordTime;
        m_fileHeader.fileSize = size;
        // Size and modify time are made equal to those of the import header, so that
        // importMatchesFile accepts the disk's index and frames are read through the backend.
        m_fileHeader.modifyTime = 0;
        m_diskIndex = 1;
        m_beginTime = m_importHeader.beginTime;
        m_endTime = m_importHeader.endTime;
    }
    m_indexComplete = 1;
}

// ---------------------------------------------------------------------------------------------
// Reader

unsigned int CFileStreamSource::readThreadProc(void* arg)
{
    static_cast<CFileStreamSource*>(arg)->ReadThread();
    return 0;
}

// Waits up to 10 ms, so that a loop with nothing to do does not spin, and returns early on a stop.
void CFileStreamSource::idle()
{
    // The stop event resets itself when a wait takes it: give it back for the loop to see.
    if (m_stopEvent.Wait(10) == SF_WAIT_OBJECT_0)
        m_stopEvent.Signal();
}

void CFileStreamSource::ReadThread()
{
    m_streamParser.Open(0, this);
    for (;;)
    {
        if (m_stopEvent.Wait(0) == SF_WAIT_OBJECT_0)
            break;
        if (!m_startHandled)
        {
            const uint64_t size = fileSize();
            // With the size still unknown the start offset is tried again on the next round.
            if (size > 0)
            {
                const uint64_t start = m_startOffset;
                if (m_audioList.IsActive() && start > 0)
                    m_audioList.SeekOffset(start);
                else if (!m_posByIndex && start > 0)
                    m_index.LocateFileOffset(start, &m_lastValidInfo, float(double(start) / double(size)));
                m_startHandled = 1;
            }
        }
        ReadStep();
    }
    m_streamParser.Close();
}

void CFileStreamSource::reportEnd(PlayFrameRecord* endRecord, bool withPercent)
{
    // Set before the callbacks, because a seek made from within one clears the flag again and that
    // must last.
    m_endReported = 1;
    if (withPercent)
        m_dataCallback->OnPercent(100);
    m_dataCallback->OnFlush(m_direction, endRecord);
}

void CFileStreamSource::countPercent(uint32_t length)
{
    const uint64_t total = m_percentTotal;
    // A total of zero means that no percentage was asked for.
    if (total == 0)
        return;
    const uint64_t delivered = m_deliveredBytes += length;
    // The fraction is cut off: 255 of 1000 bytes give 25.
    m_dataCallback->OnPercent(int32_t(double(delivered) * 100.0 / double(total)));
}

// Doubles the buffer until the length fits, so a 1 MB buffer goes through 2 and 4 to 8 MB for a 5
// MB frame. The old content is not carried over, since the caller reads the whole frame
// afterwards. After a failure the buffer is null and its size 0, and the next call starts over
// from kReadBuffer.
bool CFileStreamSource::growReadBuffer(uint32_t length)
{
    while (m_readBufferSize < length)
    {
        // Worked out in 64 bits, so that doubling cannot wrap to a small size.
        const uint64_t grown = uint64_t(m_readBufferSize ? m_readBufferSize : kReadBuffer) * 2;
        delete[] m_readBuffer;
        m_readBuffer = grown <= UINT32_MAX ? allocZeroed(uint32_t(grown)) : nullptr;
        if (!m_readBuffer)
        {
            m_readBufferSize = 0;
            PLAY_LOG(PLAY_LOG_ERROR, "Out of memory!");
            return false;
        }
        m_readBufferSize = uint32_t(grown);
        PLAY_LOG(PLAY_LOG_INFO, "Relloc Memory. %d, %d", int(length), int(m_readBufferSize));
    }
    return m_readBuffer != nullptr;
}

// Has the library read the frame through the index builder's handle. The data pointers put into
// the record are the library's, not m_readBuffer's. Returns 0 when there is no handle or the frame
// cannot be read.
int CFileStreamSource::ReadFrameByIndex(PlayFrameRecord* record)
{
    const int handle = m_parser ? m_parser->GetHandle() : 0;
    if (!handle || !record)
        return 0;
    SP_IndexInfo index;
    std::memset(&index, 0, sizeof index);
    index.frameOffset = int64_t(record->fileOffset);
    index.bodyOffset = int64_t(record->fileOffset + record->headerLength);
    index.frameLength = record->info.frameLength;
    SP_FrameInfo frame;
    std::memset(&frame, 0, sizeof frame);
    if (SP_GetFrameByIndexInfo(handle, &index, &frame) != 0 || !frame.frameData)
        return 0;
    record->info.frameData = frame.frameData;
    record->info.frameBody = frame.frameBody;
    return 1;
}

// One round of the reader: delivers at most one record, which for a recorder disk is a chunk of
// many frames. Rounds that have to wait for something go through idle, while a record that cannot
// be read is passed over without a pause.
void CFileStreamSource::ReadStep()
{
    if (m_paused)
    {
        idle();
        return;
    }
    ISFDataCallback* cb = m_dataCallback;
    if (m_audioList.IsActive())
    {
        // A few frames of sound may precede the first picture: the index keeps them for it, and
        // they wait until the index tells a file of sound only from such a file.
        if (!m_indexComplete && m_audioList.GetCount() <= CFrameQueue::kLeadingAudio)
        {
            idle();
            return;
        }
        bool delivered = false;
        if (cb)
        {
            PlayFrameRecord r;
            // The sound list moves on its own: the index's seeks say nothing about its records.
            m_takenSeekCount = m_index.SeekCount();
            if (m_audioList.Next(&r))
            {
                if (ReadFrameByIndex(&r))
                {
                    cb->OnFrame(m_direction, &r, SEEK_FLAG_NONE);
                    delivered = true;
                }
            }
            else if (m_indexComplete && !m_endReported)
            {
                PlayFrameRecord end = PlayFrameRecord();
                reportEnd(&end, false);
            }
        }
        if (!delivered)
            idle();
        return;
    }
    // Records are not taken while nobody receives them.
    if (!cb)
    {
        idle();
        return;
    }
    int32_t seekFlag = SEEK_FLAG_NONE;
    // The seek count is taken along with the record, so that SeekedSinceTaken can later tell
    // whether the position has changed since.
    const PlayFrameRecord* next = m_index.Next(&seekFlag, &m_takenSeekCount);
    // A range that ends the file still ends in the file's end report.
    const uint64_t total = m_percentTotal;
    if (next && total > 0 && m_deliveredBytes >= total)
    {
        // The exchange lets the closing 100 out once; a seek, a new range or StopRead arms it
        // again.
        if (!m_rangeDoneReported.exchange(1))
            cb->OnPercent(100);
        idle();
        return;
    }
    if (!next)
    {
        // While the index is still growing, no record only means that the next one has yet to
        // come.
        if (m_indexComplete && !m_endReported)
        {
            PlayFrameRecord end = PlayFrameRecord();
            // Played forward, the end record describes the last frame: 250 frames give number 249.
            // Played backward the end is the file's start, and the record stays blank.
            if (m_direction == 0)
            {
                const uint32_t frames = m_index.GetFrameCount();
                end.frameNumber = frames ? frames - 1 : 0;
                end.msFromStart = m_index.GetLastMs();
                end.fileOffset = fileSize();
            }
            reportEnd(&end, true);
        }
        idle();
        return;
    }
    // Works on a copy, since data pointers are filled in below and do not belong in the index.
    PlayFrameRecord record = *next;
    const uint32_t length = record.info.frameLength;
    if (record.fileOffset == kUnreadable || length == 0)
        return;
    // A complete import may run without an index builder and so without a handle to read through;
    // its frames come straight from the backend.
    if (!importMatchesFile())
    {
        if (!ReadFrameByIndex(&record))
            return;
    }
    else
    {
        CSFAutoMutexLock lock(&m_lock);
        const bool chunk = m_fileKind == FILE_KIND_QZ && m_chunkParser != 0;
        // A chunk may be longer than a single frame, so it has its own limit.
        if (!m_backend || length > (chunk ? kMaxChunkLength : kMaxFrameLength) || !growReadBuffer(length))
            return;
        // Cleared so that deliverChunk judges this read's error and not an older one.
        errno = 0;
        int got = 0;
        if (m_backend->Seek(uint32_t(record.fileOffset), uint32_t(record.fileOffset >> 32), 0))
            got = m_backend->Read(m_readBuffer, length);
        if (chunk)
        {
            // The buffer and the chunk parser stay under m_lock until the whole chunk is
            // delivered, so these callbacks run with the lock held. Those of a single frame run
            // after it is released.
            deliverChunk(&record, seekFlag, got > 0 ? uint32_t(got) : 0);
            return;
        }
        // A short read would hand out the tail of an earlier frame.
        if (got != int(length))
            return;
        record.info.frameData = m_readBuffer;
        // A header length that does not fit the frame is ignored, so the body pointer stays inside
        // the buffer.
        record.info.frameBody = m_readBuffer + (record.headerLength < length ? record.headerLength : 0);
    }
    // A seek while the frame was read: it belongs to the old position.
    if (SeekedSinceTaken())
        return;
    cb->OnRawData(record.info.frameData, length);
    cb->OnFrame(m_direction, &record, seekFlag);
    countPercent(length);
}

// Splits one chunk into its frames and delivers them one after the other. It relies on the caller
// holding m_lock and on m_readBuffer holding the chunk's bytes.
void CFileStreamSource::deliverChunk(PlayFrameRecord* record, int32_t seekFlag, uint32_t got)
{
    ISFDataCallback* cb = m_dataCallback;
    if (got == 0)
    {
        // The device is gone: the callback gets -1 as percentage and, once, a flush. After other
        // empty reads the chunk is simply passed over.
        if (errno == ENODEV)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "QZ Read occur error!");
            cb->OnPercent(-1);
            if (!m_endReported)
            {
                m_endReported = 1;
                cb->OnFlush(m_direction, record);
            }
        }
        return;
    }
    // A chunk that does not follow the last one must not be parsed after its leftovers.
    if (record->fileOffset != m_chunkEnd)
        SP_ClearBuffer(m_chunkParser);
    // Counted by the bytes really read. A 4 MB chunk at 0 sets this to 4 MB, so the next chunk
    // there continues and a frame cut in two is completed; after a short read the offsets differ
    // and the parser is cleared.
    m_chunkEnd = record->fileOffset + got;
    SP_InputData(m_chunkParser, m_readBuffer, int(got));
    SP_FrameInfo f;
    bool first = true;
    while (SP_GetNextFrame(m_chunkParser, &f) == 0)
    {
        // A chunk can hold many frames, so a seek is looked for before each of them; the rest of
        // the chunk is then dropped.
        if (m_direction == 0 && (seekFlag == SEEK_FLAG_NONE || seekFlag == SEEK_FLAG_TARGET) &&
            m_index.IsSeekPending())
        {
            SP_ClearBuffer(m_chunkParser);
            m_chunkEnd = kUnreadable;
            OnSeek();
            return;
        }
        // Offset, frame number and milliseconds stay those of the chunk for all its frames; the
        // frame information, header length and recording time are each frame's own.
        PlayFrameRecord copy = *record;
        fillFrameInfo(&f, &copy.info);
        copy.headerLength = f.frameBody && f.frameData && f.frameBody >= f.frameData ? uint32_t(f.frameBody - f.frameData) : 0;
        copy.recordTime = makeTime(f.year, f.month, f.day, f.hour, f.minute, f.second);
        // The target flag goes only to the chunk's first frame, so the target is announced once;
        // other flags go to every frame.
        const int32_t flag = first ? seekFlag : (seekFlag == SEEK_FLAG_TARGET ? SEEK_FLAG_NONE : seekFlag);
        first = false;
        cb->OnRawData(copy.info.frameData, copy.info.frameLength);
        cb->OnFrame(m_direction, &copy, flag);
        countPercent(copy.info.frameLength);
    }
}

// ---------------------------------------------------------------------------------------------
// Positioning

int CFileStreamSource::SetDirection(int32_t direction, int32_t frameNumber)
{
    // Returns -1 when the direction is unchanged. Otherwise the new direction holds even if the
    // index cannot find the frame; only the end report then stays as it was.
    if (direction == m_direction)
        return -1;
    m_direction = direction;
    if (m_index.SeekByFrameNum(frameNumber, direction))
        m_endReported = 0;
    return 1;
}

// Returns 0 on success, where the other positioning calls return 1.
int CFileStreamSource::SeekByAbsTime(const PlayTimeRecord* time)
{
    if (!time)
        return -1;
    const uint32_t t = makeTime(time->year, time->month, time->day, time->hour, time->minute, time->second);
    if (!m_index.SeekByTime(t, m_direction))
        return -1;
    m_endReported = 0;
    return 0;
}

int CFileStreamSource::SetPosByRatio(float ratio)
{
    // With a finished index the ratio is one of time: 0.25 of 40000 ms goes to 10000 ms. Before
    // that it is one of bytes: 0.25 of 80 MB goes to 20 MB.
    if (m_indexComplete)
    {
        if (m_audioList.IsActive())
        {
            // An audio-only file is positioned on its own list.
            m_audioList.SeekMs(uint32_t(double(m_audioList.Duration()) * ratio));
            m_endReported = 0;
            OnSeek();
            return 1;
        }
        // Keeps a reader that starts later from moving the cursor to an older start offset.
        m_posByIndex = 1;
        if (!m_index.SeekByMs(int32_t(double(m_index.GetLastMs()) * ratio)))
            return 0;
        m_endReported = 0;
        return 1;
    }
    const uint64_t size = fileSize();
    if (size == 0)
        return -1;
    CSFAutoMutexLock lock(&m_lock);
    m_startOffset = uint64_t(double(size) * ratio);
    OnSeek();
    const uint64_t at = m_startOffset;
    seekFileImpl(&m_backend, uint32_t(at), uint32_t(at >> 32), 0);
    m_endReported = 0;
    m_posChanged = 1;
    return 1;
}

int CFileStreamSource::SetPosByFileOffset(uint32_t offset)
{
    const uint64_t size = fileSize();
    if (size == 0 && offset != 0)
        return 0;
    if (m_indexComplete)
    {
        m_posByIndex = 1;
        // The offset's share of the file goes along as a ratio, or 0 when the size is unknown.
        if (!m_index.SeekByFileOffset(offset, size ? float(double(offset) / double(size)) : 0.0f))
            return 0;
        // As after every other positioning, the end is reported again.
        m_endReported = 0;
        return 1;
    }
    CSFAutoMutexLock lock(&m_lock);
    // Taken up by the reader as a ratio is, so that the position is not lost.
    m_startOffset = offset;
    OnSeek();
    seekFileImpl(&m_backend, offset, 0, 0);
    m_endReported = 0;
    m_posChanged = 1;
    return 1;
}

int CFileStreamSource::SeekAudioByMs(uint32_t ms)
{
    // Only a fully indexed file of sound is positioned here; for others the call returns 0 and
    // changes nothing.
    if (!m_indexComplete || !m_audioList.IsActive())
        return 0;
    m_audioList.SeekMs(ms);
    m_endReported = 0;
    OnSeek();
    return 1;
}

// Sets what 100 percent means. Two zeros stand for the whole file and leave the position alone;
// otherwise it is the bytes between the two times, and reading moves to the first. A range needs
// the finished index.
int CFileStreamSource::SetPercentRange(uint32_t beginTime, uint32_t endTime)
{
    if (beginTime == 0 && endTime == 0)
    {
        m_percentTotal = fileSize();
        m_deliveredBytes = 0;
        m_rangeDoneReported = 0;
        return 1;
    }
    if (!m_indexComplete)
        return 0;
    uint64_t start = 0, length = 0;
    if (!m_index.GetRangeBytes(beginTime, endTime, &start, &length))
        return 0;
    m_percentTotal = length;
    if (!m_index.SeekByTime(beginTime, m_direction))
    {
        // With no position for the range, percentages are switched off rather than counted against
        // it.
        m_percentTotal = 0;
        return 0;
    }
    m_deliveredBytes = 0;
    m_rangeDoneReported = 0;
    m_endReported = 0;
    m_posByIndex = 1;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Queries

int CFileStreamSource::GetFileTime(uint32_t* begin, uint32_t* end)
{
    std::lock_guard<std::mutex> g(m_stateLock);
    // A begin of 0 with a later end is valid: streams without dates are told as 0 to their length
    // in seconds.
    if ((m_beginTime == 0 && m_endTime == 0) || m_endTime < m_beginTime)
        return 0;
    if (begin)
        *begin = m_beginTime;
    if (end)
        *end = m_endTime;
    return 1;
}

uint32_t CFileStreamSource::GetTotalTime()
{
    // The most exact source comes first: the sound list, the counted frames or the index, and last
    // the difference of the file times, turned from seconds into milliseconds.
    if (m_audioList.IsActive())
        return m_audioList.Duration();
    if (m_indexComplete)
        return m_measured ? m_measuredMs.load() : m_index.GetLastMs();
    std::lock_guard<std::mutex> g(m_stateLock);
    if (m_beginTime && m_endTime && m_endTime >= m_beginTime)
        return (m_endTime - m_beginTime) * 1000;
    return 0;
}

uint32_t CFileStreamSource::GetTotalFrames()
{
    // All bits set means not known yet, also while the frames behind a stored disk index are still
    // being counted.
    if (!m_indexComplete || m_measuring)
        return 0xFFFFFFFFu;
    return m_measured ? m_measuredFrames.load() : m_index.GetFrameCount();
}

int CFileStreamSource::GetFileSize(uint64_t* size)
{
    const uint64_t s = fileSize();
    if (s == 0)
        return 0;
    if (size)
        *size = s;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Index export and import, key-frame list

int CFileStreamSource::GetIndexData(uint32_t* size, uint8_t* buffer)
{
    // Called twice: without a buffer it gives the size needed, with one it fills it. The index may
    // grow between the two calls, so the second writes only as many records as the given size has
    // room for.
    if (!size)
        return 0;
    const uint32_t count = m_index.GetCount();
    const uint64_t whole = uint64_t(kFileIndexHeaderSize) + uint64_t(kPlayFrameRecordSize) * count;
    if (!buffer)
    {
        if (whole > UINT32_MAX)
            return 0;
        *size = uint32_t(whole);
        return 1;
    }
    // The size must be the header plus one or more whole records.
    if (*size <= kFileIndexHeaderSize || (*size - kFileIndexHeaderSize) % kPlayFrameRecordSize != 0)
        return 0;
    FileIndexHeader header;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // Copied under the lock so that the encoding runs outside it.
        header = m_fileHeader;
    }
    encodeFileIndexHeader(header, buffer);
    const uint32_t room = (*size - kFileIndexHeaderSize) / kPlayFrameRecordSize;
    for (uint32_t i = 0; i < room && i < count; ++i)
    {
        const PlayFrameRecord* r = m_index.GetAt(i);
        if (!r)
            break;
        encodePlayFrameRecord(*r, buffer + kFileIndexHeaderSize + size_t(i) * kPlayFrameRecordSize);
    }
    return 1;
}

// Takes an exported index into a source whose own index is still empty, so it belongs before
// StartIndex, which then checks that it matches the file. Every record is decoded and checked
// before the first is added.
int CFileStreamSource::SetIndexData(const uint8_t* data, uint32_t size)
{
    m_restoredIndex = 0;
    if (!data || size <= kPlayFrameRecordSize || m_index.GetCount() > 0)
        return 0;
    FileIndexHeader header;
    decodeFileIndexHeader(data, &header);
    // Imported records go into the frame index, so the sound list takes no part.
    m_audioList.Deactivate();
    // Takes back times, header, completeness and records together, so a refused import leaves no
    // partial index; it returns 0 for the caller to pass on.
    auto undo = [this] {
        {
            std::lock_guard<std::mutex> g(m_stateLock);
            m_importHeader = FileIndexHeader();
            m_beginTime = 0;
            m_endTime = 0;
        }
        m_indexComplete = 0;
        m_index.Clear();
        return 0;
    };
    // Records are read only in their one stored size, and only where the file can hold them.
    const uint32_t count = (size - kFileIndexHeaderSize) / kPlayFrameRecordSize;
    std::vector<PlayFrameRecord> records;
    try
    {
        records.reserve(count);
    }
    catch (const std::bad_alloc&)
    {
        return undo();
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        PlayFrameRecord r;
        if (!decodePlayFrameRecord(data + kFileIndexHeaderSize + size_t(i) * kPlayFrameRecordSize, &r))
            return undo();
        // Compared by subtraction, so that offset plus length cannot overflow. In a file of 1000
        // bytes, offset 900 with length 200 is refused, as 200 exceeds the 100 left. Unreadable
        // records have no place in the file and pass.
        if (r.fileOffset != kUnreadable && (r.fileOffset > header.fileSize || r.info.frameLength > header.fileSize - r.fileOffset))
            return undo();
        records.push_back(r);
    }
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_importHeader = header;
        m_beginTime = header.beginTime;
        m_endTime = header.endTime;
    }
    m_indexComplete = header.indexComplete ? 1 : 0;
    if (header.indexComplete)
    {
        for (const PlayFrameRecord& r : records)
        {
            if (refusedImportStream(r.info.streamType))
                return undo();
            m_index.Append(&r);
        }
        return 1;
    }
    // An incomplete index is kept up to its last key frame, where indexing takes over.
    size_t lastKey = records.size();
    // Searches from the back; the list's size standing in lastKey means that no key frame was
    // found.
    for (size_t i = records.size(); i-- > 0;)
    {
        if (isVideoKeyFrame(records[i].info))
        {
            lastKey = i;
            break;
        }
    }
    if (lastKey == records.size())
        return 1;
    for (size_t i = 0; i < lastKey; ++i)
        m_index.Append(&records[i]);
    // With 120 records and the last key frame at 100, records 0 to 99 are kept and record 100
    // gives the resume offset, which StartIndex hands to the builder.
    m_resumeOffset = records[lastKey].fileOffset;
    return 1;
}

// Called twice like GetIndexData, but the buffer must have room for all key frames. Entries beyond
// those written are left untouched.
int CFileStreamSource::GetKeyFrameList(uint8_t* buffer, uint32_t* size)
{
    if (!size)
        return 0;
    const uint32_t keys = m_index.GetKeyCount();
    if (!buffer)
    {
        *size = kKeyFrameEntrySize * keys;
        return 1;
    }
    if (*size < kKeyFrameEntrySize || *size % kKeyFrameEntrySize != 0 || uint64_t(*size) < uint64_t(kKeyFrameEntrySize) * keys ||
        m_index.GetCount() == 0)
        return 0;
    const uint32_t room = *size / kKeyFrameEntrySize;
    uint32_t n = 0;
    const uint32_t count = m_index.GetCount();
    for (uint32_t i = 0; i < count && n < room; ++i)
    {
        const PlayFrameRecord* r = m_index.GetAt(i);
        // Only video records of subtype 0 are listed.
        if (!r || r->info.frameType != FRAME_TYPE_VIDEO || r->info.frameSubType != 0)
            continue;
        KeyFrameEntry e;
        e.fileOffset = r->fileOffset;
        e.frameLength = r->info.frameLength;
        e.frameNumber = r->frameNumber;
        e.recordTime = r->recordTime;
        encodeKeyFrameEntry(e, buffer + size_t(n) * kKeyFrameEntrySize);
        ++n;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Frame scan

int CFileStreamSource::StartFrameScan()
{
    // A scan already running is kept and counts as success.
    m_scanStop = 0;
    if (m_scanRunning.load())
        return 1;
    // The last scan has ended by itself but its thread still has to be joined before the next is
    // made.
    m_scanThread.Join(SF_INFINITE);
    // Raised before the thread exists, as the thread lowers it when it ends.
    m_scanRunning = true;
    if (!m_scanThread.CreateThread(&CFileStreamSource::scanThreadProc, this))
    {
        m_scanRunning = false;
        return 0;
    }
    return 1;
}

void CFileStreamSource::StopFrameScan()
{
    // The scan looks at this before each record, so the join waits for one record at most.
    m_scanStop = 1;
    m_scanThread.Join(SF_INFINITE);
}

unsigned int CFileStreamSource::scanThreadProc(void* arg)
{
    CFileStreamSource* self = static_cast<CFileStreamSource*>(arg);
    self->ScanThread();
    self->m_scanRunning = false;
    return 0;
}

// Reads every indexed frame for the listener through a file and a buffer of its own, so it neither
// moves the reader's file position nor needs m_lock.
void CFileStreamSource::ScanThread()
{
    std::unique_ptr<char[]> path(copyString(m_path, 0));
    if (!path)
        return;
    std::unique_ptr<IFileImpl> file(createFileImpl(getFileKind(path.get())));
    if (!file || !file->OpenEx(path.get(), FILE_MODE_READ, nullptr))
        return;
    std::vector<uint8_t> buffer;
    try
    {
        buffer.resize(kScanBuffer);
    }
    catch (const std::bad_alloc&)
    {
        file->Close();
        return;
    }
    // Fixed at the start: records added during the scan are not visited.
    const uint32_t total = m_index.GetCount();
    for (uint32_t i = 0; i < total && !m_scanStop; ++i)
    {
        const PlayFrameRecord* at = m_index.GetAt(i);
        if (!at)
            break;
        PlayFrameRecord record = *at;
        const uint32_t length = record.info.frameLength;
        ISFFileSourceListener* listener = m_fileListener;
        if (!listener || record.fileOffset == kUnreadable || length == 0 || length > kMaxFrameLength)
            continue;
        if (buffer.size() < length)
        {
            try
            {
                buffer.resize(length);
            }
            catch (const std::bad_alloc&)
            {
                continue;
            }
        }
        // A frame that cannot be read in full is passed over, because the buffer would still hold
        // bytes of an earlier one.
        if (!file->Seek(uint32_t(record.fileOffset), uint32_t(record.fileOffset >> 32), 0) ||
            file->Read(buffer.data(), length) != int(length))
            continue;
        // The next record overwrites this buffer, so the listener may use the pointers only during
        // the call.
        record.info.frameData = buffer.data();
        record.info.frameBody = buffer.data() + (record.headerLength < length ? record.headerLength : 0);
        // The flag is 1 only for the last record of the index.
        listener->OnAnalyzeFrame(&record, i + 1 == total ? 1 : 0);
    }
    file->Close();
}

} // namespace Vidrel
