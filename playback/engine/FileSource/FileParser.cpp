/*
 * Builds a file's frame index and estimates its begin and end time. Start has the library make a
 * file parser, whose callbacks wait at a gate until the worker thread has finished the estimate,
 * so the listener hears the estimated times before the first index entry. Each indexed frame then
 * fills one shared record, numbered and timed by counters that run on from callback to callback.
 * Stop sends waiting callbacks away, joins the thread and destroys the handle.
 */
#include "FileSource/FileParser.h"

#include "Common/FileImpl.h"
#include "Common/PlayCommon.h"
#include "StreamParser/StreamParser.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace Vidrel {

namespace {

const int kStreamQZAV = 8;

// Streams whose frames carry their recording date.
bool isDatedStream(int streamType)
{
    return streamType == 3 || streamType == 4 || streamType == kStreamQZAV || streamType == 13;
}

double localTimeOf(const SP_FrameInfo& f)
{
    return double(makeTime(f.year, f.month, f.day, f.hour, f.minute, f.second));
}

bool hasCalendarDate(const SP_FrameInfo& f)
{
    // A range check only, so 31 February passes. It keeps frames with an empty date from becoming
    // the file's end time.
    return f.year != 0 && f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31;
}

// Destroys a stream parser handle when it goes out of scope.
struct ParserHandle
{
    int handle;
    ~ParserHandle()
    {
        if (handle)
            SP_Destroy(handle);
    }
};

} // namespace

CFileParser::CFileParser(IFileParserListener* listener)
    : m_listener(listener),
      m_entry(),
      m_videoCount(0),
      m_msPosition(0.0),
      m_path(nullptr),
      m_stop(0),
      m_handle(0),
      m_resume(0),
      m_running(false),
      m_published(false)
{
}

CFileParser::~CFileParser()
{
    delete[] m_path;
}

int CFileParser::Start(const char* path, uint64_t resume)
{
    // One already running goes on with the file its parser was made for.
    if (m_running.load())
        return 1;
    {
        std::lock_guard<std::mutex> g(m_pathLock);
        delete[] m_path;
        m_path = copyString(path, 0);
    }
    m_resume = resume;
    // Cleared before the parser is made, because the callbacks return at once while it is set.
    m_stop = 0;
    // The previous thread has ended: reap it and drop the handle it left, if its owner did not.
    m_thread.Join(SF_INFINITE);
    if (const int old = m_handle.exchange(0))
        SP_Destroy(old);
    // A new index numbers its frames from the start.
    m_entry = PlayFrameRecord();
    m_videoCount = 0;
    m_msPosition = 0.0;
    {
        std::lock_guard<std::mutex> g(m_gateLock);
        // The gate is shut before the parser exists, since its callbacks may come as soon as it is
        // made.
        m_published = false;
    }
    // The file parser is made here, so that a file it refuses (of no format it knows, or with
    // nothing in it to play) fails the open. Its callbacks wait for the thread's time estimate.
    const int h = SP_CreateFileParser(0, path, &CFileParser::OnIndex, &CFileParser::OnFileInfo, this);
    if (!h)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "SP_CreateFileParser Failed.");
        return 0;
    }
    // Stored before the thread starts: the thread opens the gate, and a callback let through must
    // find the handle in GetHandle.
    m_handle = h;
    // Set before the thread is created, or a thread that ends quickly would have its own clearing
    // overwritten.
    m_running = true;
    if (!m_thread.CreateThread(&CFileParser::threadProc, this))
    {
        m_running = false;
        Stop();
        return 0;
    }
    return 1;
}

void CFileParser::Stop()
{
    m_stop = 1;
    {
        // Callbacks waiting for the handle give up.
        std::lock_guard<std::mutex> g(m_gateLock);
        // The stop flag is set first and the lock taken after it, so a waiter either sees the flag
        // or is already asleep and gets this wake-up.
        m_gate.notify_all();
    }
    m_thread.Join(SF_INFINITE);
    // The exchange lets just one caller destroy a given handle, whether Start or Stop comes first.
    if (const int h = m_handle.exchange(0))
        SP_Destroy(h);
}

unsigned int CFileParser::threadProc(void* arg)
{
    CFileParser* self = static_cast<CFileParser*>(arg);
    self->ParseThread();
    self->m_running = false;
    return 0;
}

char* CFileParser::takePath()
{
    std::lock_guard<std::mutex> g(m_pathLock);
    // The scan works on its own copy, so the lock is not held while the file is read.
    return copyString(m_path, 0);
}

void CFileParser::ParseThread()
{
    PLAY_TRACE(trace, "Vidrel::CFileParser::ParseThread");
    trace.print("%s", "");
    // An index that resumes part-way gets no estimate, and its gate opens right away.
    if (m_resume.load() == 0)
        EstimateFileTime();
    // The index's events come after the estimate's.
    std::lock_guard<std::mutex> g(m_gateLock);
    m_published = true;
    m_gate.notify_all();
}

bool CFileParser::waitForHandle()
{
    std::unique_lock<std::mutex> g(m_gateLock);
    // The gate stays open once published, so later callbacks pass without waiting.
    m_gate.wait(g, [this] { return m_published || m_stop.load() != 0; });
    return m_stop.load() == 0;
}

int CFileParser::OnIndex(void*, SP_FrameInfo* frame, SP_IndexInfo* index, int percent, void* user)
{
    CFileParser* self = static_cast<CFileParser*>(user);
    if (!self || self->m_stop || !self->waitForHandle())
        return -1;
    if (frame && frame->streamType == kStreamQZAV && frame->tpCompanyType == 1)
        return -1;
    // The closing call is known by its percentage alone; a frame passed along with it is not
    // added.
    if (percent >= 100)
    {
        if (self->m_listener)
        {
            PLAY_LOG(PLAY_LOG_INFO, "parse file index finished.");
            self->m_listener->OnIndexFinished();
        }
        return -1;
    }
    if (frame && index)
    {
        self->AddIndexEntry(frame, index);
        if (self->m_listener)
            self->m_listener->OnIndexProgress(percent);
    }
    return -1;
}

int CFileParser::OnFileInfo(void*, const void* info, void* user)
{
    CFileParser* self = static_cast<CFileParser*>(user);
    if (!self || !info || !self->m_listener || self->m_stop || !self->waitForHandle())
        return 1;
    const SP_IndexStatistics* stats = static_cast<const SP_IndexStatistics*>(info);
    // The time is told as running from 0 to the duration, and after the estimate, because the gate
    // is passed first.
    self->m_listener->OnFileTime(0, stats->duration);
    return 1;
}

// The one record is reused, so a listener must copy what it keeps. An audio frame changes neither
// number nor time and thus carries those of the last video frame before it.
int CFileParser::AddIndexEntry(SP_FrameInfo* frame, SP_IndexInfo* index)
{
    PlayFrameRecord& e = m_entry;
    fillFrameInfo(frame, &e.info);
    e.fileOffset = uint64_t(index->frameOffset);
    // The header length comes from the frame's own pointers when it has data, else from the two
    // offsets in the index, and is 0 when the body would lie before the frame.
    if (frame->frameData && frame->frameBody && frame->frameBody >= frame->frameData)
        e.headerLength = uint32_t(frame->frameBody - frame->frameData);
    else
        e.headerLength = index->bodyOffset >= index->frameOffset ? uint32_t(index->bodyOffset - index->frameOffset) : 0;
    e.indexFrameLength = index->frameLength;
    e.recordTime = makeTime(frame->year, frame->month, frame->day, frame->hour, frame->minute, frame->second);
    if (frame->frameRate > 0 && frame->frameType == FRAME_TYPE_VIDEO && frame->decodeOnly)
    {
        // Never shown: it takes the place of the picture shown after it, and no time.
        e.frameNumber = m_videoCount;
        e.msFromStart = uint32_t(m_msPosition);
    }
    else if (frame->frameRate > 0 && frame->frameType == FRAME_TYPE_VIDEO)
    {
        // The position is kept as a double and cut to whole milliseconds only in the record, so
        // errors do not add up. At 30000/1001 frames a second the step is 33.37 ms and the fourth
        // frame starts at 100, where adding up 33s would give 99.
        e.frameNumber = m_videoCount++;
        e.msFromStart = uint32_t(m_msPosition);
        // The most exact source wins: the frame's own play time, then the rate as a fraction, then
        // the whole-number rate.
        if (frame->playUs > 0)
            m_msPosition += frame->playUs / 1000.0;
        else if (frame->rateValue && frame->rateDenominator)
            m_msPosition += 1000.0 * frame->rateDenominator / frame->rateValue;
        else
            m_msPosition += 1000.0 / frame->frameRate;
    }
    // The frame has been counted already and still goes to the listener, so the numbers and times
    // of later frames do not shift.
    if (e.info.validity == 5 || e.info.validity == 7)
        markUnreadable(&e);
    if (m_stop)
    {
        if (m_listener)
            m_listener->OnIndexCancelled();
        return -1;
    }
    if (m_listener)
        m_listener->OnIndexEntry(&e);
    return 0;
}

// Tries small blocks with a limited search from the file's end first, then large blocks without
// that limit. If both fail, the listener is still told, with 0 for a time that was not found.
void CFileParser::EstimateFileTime()
{
    double begin = 0.0, end = 0.0;
    int ok = 0;
    if (const int p = SP_CreateStreamParser(0))
        ok = ScanFileTime(begin, end, kScanBlock, false, p);
    if (!ok && !m_stop)
    {
        if (const int p = SP_CreateStreamParser(kWideScanBlock))
            ScanFileTime(begin, end, kWideScanBlock, true, p);
    }
    // The begin is cut to whole seconds and the end rounded: a counted length of 12.6 seconds is
    // told as 13.
    if (m_listener && !m_stop)
        m_listener->OnFileTime(uint32_t(begin), uint32_t(std::lround(end)));
}

// Takes over the parser handle and destroys it on every return. In a dated stream the begin is the
// first key frame's date and the end is searched for backwards from the file's end. In other
// streams the begin is 0 and the end is the sum of the frame durations in seconds.
int CFileParser::ScanFileTime(double& begin, double& end, uint32_t blockSize, bool unlimited, int parser)
{
    ParserHandle guard{parser};
    std::unique_ptr<char[]> path(takePath());
    const int kind = getFileKind(path.get());
    std::unique_ptr<IFileImpl> file(createFileImpl(kind));
    if (!file || !path || !file->OpenEx(path.get(), FILE_MODE_READ, nullptr))
        return 0;
    struct Closer
    {
        IFileImpl* f;
        ~Closer() { f->Close(); }
    } closer{file.get()};
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[blockSize]());
    if (!block)
        return 0;
    FileStat st = FileStat();
    file->GetStat(&st);
    const uint64_t fileSize = st.size;
    PLAY_LOG(PLAY_LOG_INFO, "nFileSize:%llu", static_cast<unsigned long long>(fileSize));
    // A recorder disk file stands at its data already.
    if (kind != FILE_KIND_QZ)
        file->Seek(0, 0, 0);

    bool beginFound = false, endFound = false, counting = false, started = false;
    int32_t rate = 0;
    int32_t pending = 0;
    uint64_t total = 0;
    SP_FrameInfo f;
    // Counting starts at a key frame with a positive rate, and that rate holds until the next key
    // frame: 50 frames at rate 25 add 2 seconds.
    auto countFrame = [&](const SP_FrameInfo& fr) {
        if (fr.frameType != FRAME_TYPE_VIDEO)
            return;
        if (isKeyFrameSubtype(uint8_t(fr.frameSubType)))
        {
            rate = fr.frameRate;
            if (rate > 0)
                started = true;
        }
        if (started && rate > 0)
            end += 1.0 / rate;
    };
    bool headDone = false;
    while (!m_stop && !headDone)
    {
        // The counter goes up with each block read and down with each frame found, so the search
        // gives up when blocks outnumber frames by five, for instance after 320 KB without a frame
        // at the small block size. An undated stream that keeps giving frames is read to its end.
        if (pending >= kHeadBlocks && total >= uint64_t(kHeadBlocks) * blockSize)
            break;
        const int n = file->Read(block.get(), blockSize);
        if (n <= 0)
        {
            // The last frame of a stream without frame lengths waits for more: close it.
            if (counting)
            {
                SP_Flush(parser);
                while (SP_GetNextFrame(parser, &f) == 0)
                    if (f.frameStatus == 0)
                        countFrame(f);
            }
            break;
        }
        total += uint64_t(n);
        ++pending;
        SP_InputData(parser, block.get(), n);
        while (SP_GetNextFrame(parser, &f) == 0)
        {
            --pending;
            if (f.frameStatus != 0)
                continue;
            if (isDatedStream(f.streamType))
            {
                if (f.frameType == FRAME_TYPE_VIDEO && isKeyFrameSubtype(uint8_t(f.frameSubType)))
                {
                    begin = localTimeOf(f);
                    beginFound = true;
                    headDone = true;
                    break;
                }
            }
            else
            {
                begin = 0.0;
                counting = true;
                countFrame(f);
            }
        }
    }

    if (beginFound && !counting)
    {
        // Each step starts one block further from the end and reads through to the end: 64 KB,
        // then 128 KB, up to 29 steps or 1856 KB in the limited search.
        uint64_t distance = blockSize;
        bool clamped = false;
        bool counted = false;
        for (int step = 1; !m_stop; ++step)
        {
            if (step >= kTailSteps && !unlimited)
                break;
            if (distance > fileSize)
            {
                if (clamped)
                    break;
                // One last try covers the whole file; the step after it ends the loop, also when
                // the search is unlimited.
                distance = fileSize;
                clamped = true;
            }
            file->Seek(uint32_t(distance), uint32_t(distance >> 32), 2);
            // Bytes left from the previous step must not be joined to those of the new position.
            SP_ClearBuffer(parser);
            for (;;)
            {
                const int n = file->Read(block.get(), blockSize);
                if (n <= 0 || m_stop)
                    break;
                SP_InputData(parser, block.get(), n);
                while (SP_GetNextFrame(parser, &f) == 0)
                {
                    if (f.frameStatus != 0 || f.frameType != FRAME_TYPE_VIDEO || !hasCalendarDate(f))
                        continue;
                    const int st2 = f.frameSubType;
                    // The first date is taken only from a key frame or a kSubtypeKeyAnchoredP
                    // frame. From then on every dated video frame moves the end, so the last one
                    // in the file decides.
                    if (isKeyFrameSubtype(uint8_t(st2)) || st2 == kSubtypeKeyAnchoredP || counted)
                    {
                        end = localTimeOf(f);
                        endFound = true;
                        counted = true;
                    }
                }
            }
            distance += blockSize;
            if (endFound)
                break;
        }
    }
    PLAY_LOG(PLAY_LOG_INFO, "File time %f %f", begin, end);
    return (beginFound && endFound) || (counting && end != 0.0) ? 1 : 0;
}

} // namespace Vidrel
