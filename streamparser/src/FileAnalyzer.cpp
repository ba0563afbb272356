/*
 * Indexes the frames of a media file on a background thread and reads single frames back through
 * that index. CFileAnalyzer opens a source, settles the stream type from the caller's value or by
 * sniffing, lets the file parser check the first megabytes, and starts the thread last. The parser
 * feeds blocks to its stream object, whose frames come back through OnFrame, become file offsets
 * there, and reach CFileAnalyzer::OnIndex, which stores them under m_lock. Read-back finds the
 * stored record by frame offset and reads the bytes through a second handle, so it does not depend
 * on the index pass's source. Close stops and joins the thread before it frees what the thread
 * uses.
 */
#include "StreamParser/FileAnalyzer.h"

#include "Infra/File.h"
#include "StreamParser/SPLog.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

namespace Orvex {
namespace StreamParser {

namespace {
const int kBlockSize = 1048576;
// The format is told from the file's first bytes, on the opener's thread: a file of no format
// known there is refused, not read to its end (at the sniffer's tens of MB a second, half a
// minute for 2 GB). Known formats tell themselves within their first frames.
const int kSniffBlocks = 16; // MiB

// Built on first use, so a counted pointer made during static initialisation in another source
// file can already take the lock.
std::mutex& refLock()
{
    static std::mutex m;
    return m;
}

// Made at load, ahead of any static object that may hold a counted pointer (a library's table of
// ports among them), so it is destroyed after them: made on first use, it went first at exit, and
// the releases that followed found no count and left their objects behind.
std::unordered_map<void*, long> g_refs __attribute__((init_priority(101)));

std::unordered_map<void*, long>& refMap() { return g_refs; }

std::mutex& cloudLock()
{
    static std::mutex m;
    return m;
}
// Null until registerCloudFileMaker has run. Read and written under cloudLock().
CloudFileMaker& cloudMaker()
{
    static CloudFileMaker maker = nullptr;
    return maker;
}
} // namespace

namespace Detail {
// The count lives outside the object, keyed by its address, so the counted class needs no counter.
// A first call creates the entry at 0 and raises it to 1. The same object must come in under the
// same address: pointers to two different bases of it would be counted apart.
void smartPtrAddRef(void* object)
{
    std::lock_guard<std::mutex> lock(refLock());
    ++refMap()[object];
}

// True goes to the one call that drops the last count, and that caller has the object to destroy.
// With two holders the count goes 2 to 1 (false), then 1 to 0 (true). An address with no entry
// gives false.
bool smartPtrRelease(void* object)
{
    std::lock_guard<std::mutex> lock(refLock());
    auto it = refMap().find(object);
    if (it == refMap().end())
        return false;
    if (--it->second > 0)
        return false;
    // The entry goes with the last count, so a later object allocated at the same address starts
    // from a fresh one.
    refMap().erase(it);
    return true;
}
} // namespace Detail

// ---- thread ----

bool CSPThread::Start()
{
    if (m_started)
        return false;
    // Set before the thread exists, so the body cannot see a stale false on its first look. The
    // catch below takes it back.
    m_keepRunning = true;
    try
    {
        // std::thread throws when the system can give no thread; callers get that as false.
        m_thread = std::thread([this] { ThreadBody(); });
    }
    catch (...)
    {
        m_keepRunning = false;
        return false;
    }
    m_started = true;
    return true;
}

// Clears the run flag and waits for the body to return. m_started stays true after a body has
// ended by itself, so Join must come before another Start.
void CSPThread::Join()
{
    if (!m_started)
        return;
    m_keepRunning = false;
    // A thread cannot join itself, so a call from the body detaches instead. Without either, the
    // std::thread would still be joinable when destroyed, which ends the process.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    else if (m_thread.joinable())
        m_thread.detach();
    m_started = false;
}

// ---- local files ----

CSPFile::CSPFile() : m_file(new Infra::CLfsFile) {}

CSPFile::~CSPFile()
{
    Close();
    delete m_file;
}

// A file already open is closed before the mode and path are checked, so a refused call leaves
// nothing open. The result comes from asking the file afterwards whether it is open.
bool CSPFile::Open(const char* path, int mode)
{
    CSPAutoMutexLock lock(m_mutex);
    m_path = path ? path : "";
    if (m_file->isOpen())
        m_file->close();
    unsigned flags;
    switch (mode)
    {
    case 0: flags = 0x80; break;
    case 1: flags = 0x81; break;
    case 2: flags = 0x82; break;
    case 3: flags = 0x1082; break;
    case 4: flags = 0x1081; break;
    default: return false;
    }
    if (!path)
        return false;
    m_file->open(path, flags);
    return m_file->isOpen();
}

bool CSPFile::Close()
{
    CSPAutoMutexLock lock(m_mutex);
    if (!m_file->isOpen())
        return false;
    m_file->close();
    m_path.clear();
    return true;
}

bool CSPFile::IsOpen()
{
    CSPAutoMutexLock lock(m_mutex);
    return m_file->isOpen();
}

int64_t CSPFile::Write(const void* data, int64_t length)
{
    CSPAutoMutexLock lock(m_mutex);
    if (!m_file->isOpen() || !data || length <= 0)
        return 0;
    return m_file->write(data, static_cast<uint64_t>(length));
}

// A failed read is folded into 0, the same as the end of the file, so callers need only test for n
// <= 0.
int64_t CSPFile::Read(void* data, int64_t length)
{
    CSPAutoMutexLock lock(m_mutex);
    if (!m_file->isOpen() || !data || length <= 0)
        return 0;
    // Ask for no more than the length known at open, so that a block ending there is not a short
    // read; past it (a file still being written) the read goes on as asked.
    const uint64_t end = m_file->getLength(), at = m_file->getPosition();
    // With a length of 100, a position of 90 and 64 bytes asked for, 10 are read. At position 100
    // or beyond, the 64 stand.
    if (end > at && static_cast<uint64_t>(length) > end - at)
        length = static_cast<int64_t>(end - at);
    int64_t n = m_file->read(data, static_cast<uint64_t>(length));
    return n < 0 ? 0 : n;
}

int64_t CSPFile::GetLength()
{
    CSPAutoMutexLock lock(m_mutex);
    return m_file->isOpen() ? static_cast<int64_t>(m_file->getLength()) : 0;
}

// True tells only that a file is open; a whence outside 0 to 2 leaves the position where it was.
bool CSPFile::Seek(int64_t offset, int whence)
{
    CSPAutoMutexLock lock(m_mutex);
    if (!m_file->isOpen())
        return false;
    if (whence >= 0 && whence <= 2)
        m_file->seek(offset, whence);
    return true;
}

int refuseUnplayable(const char* why)
{
    SP_LOGE("nothing in the file can be played: %s", why);
    return SP_ERR_FORMAT;
}

// Both flags only ever go from false to true. Type 1 or 2 (counted as video and audio in the index
// statistics) sets any; read also needs a non-zero encodeType and a frameStatus of 0.
int CodecsSeen::OnFrame(SP_FrameInfo* f)
{
    if (f->frameType == 1 || f->frameType == 2)
    {
        any = true;
        read = read || (f->encodeType != 0 && f->frameStatus == 0);
    }
    return SP_OK;
}

// Runs the start of the source through the stream until one readable frame is seen, the limit is
// reached or the data end. SP_OK means only that the pass was made: the verdict is in seen, for
// the caller to judge.
int readPrefix(IFileManipulate* source, IStreamAnalzyer* stream, int64_t limit, CodecsSeen* seen, int64_t* bytesRead)
{
    if (!source || !stream || !seen || !bytesRead)
        return SP_ERR_ARGUMENT;
    std::vector<uint8_t> block;
    CLogicData buffer;
    try
    {
        block.resize(static_cast<size_t>(std::min<int64_t>(limit, kBlockSize)));
    }
    catch (const std::bad_alloc&)
    {
        return SP_ERR_MEMORY;
    }
    if (buffer.Prepare() != SP_OK || stream->Init() != 0)
        return SP_ERR_MEMORY;
    int64_t total = 0;
    // A failed seek counts as the end, so nothing is read and total stays 0.
    bool end = !source->Seek(0, 0);
    while (!end && !seen->read && total < limit)
    {
        const int64_t n = source->Read(block.data(), std::min<int64_t>(limit - total, int64_t(block.size())));
        end = n <= 0;
        // When the buffer refuses the input, end stays false, so the closing block below is not
        // sent.
        if (end || buffer.SetInput(block.data(), static_cast<int>(n)) != SP_OK)
            break;
        total += n;
        stream->ParseData(&buffer, seen);
    }
    // Only a real end of data closes the waiting frame. At the limit the last frame may simply be
    // cut by it, and must not be taken for a complete one.
    if (end && !seen->read && total > 0)
    {
        // As the index pass ends: the frame that waits for the next start code is closed.
        static const uint8_t kEnd[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        if (buffer.SetInput(kEnd, 4) == SP_OK)
            stream->ParseData(&buffer, seen);
    }
    // Needed by the index pass: a whole-file parse does not seek, but reads on from wherever the
    // source stands.
    source->Seek(0, 0);
    *bytesRead = total;
    return SP_OK;
}

// Replaces the maker set before; null turns cloud paths off.
void registerCloudFileMaker(CloudFileMaker maker)
{
    std::lock_guard<std::mutex> lock(cloudLock());
    cloudMaker() = maker;
}

CSPSmartPtr<IFileManipulate> createFileManipulate(const char* path, int mode)
{
    if (!path)
        return CSPSmartPtr<IFileManipulate>(new CNullFileManip);
    if (std::strncmp(path, "kelm://", 7) != 0)
    {
        CSPFile* file = new (std::nothrow) CSPFile;
        if (file && file->Open(path, mode))
            return CSPSmartPtr<IFileManipulate>(file);
        delete file;
        return CSPSmartPtr<IFileManipulate>(new CNullFileManip);
    }
    CloudFileMaker maker;
    {
        // The maker is copied under the lock and called outside it, so a slow open does not block
        // registration or other openers.
        std::lock_guard<std::mutex> lock(cloudLock());
        maker = cloudMaker();
    }
    // Cloud paths are served in mode 0 alone; with another mode the maker is not called.
    if (mode == 0 && maker)
    {
        IFileManipulate* cloud = maker(path);
        if (cloud && cloud->IsOpen())
            return CSPSmartPtr<IFileManipulate>(cloud);
        delete cloud;
    }
    return CSPSmartPtr<IFileManipulate>(new CNullFileManip);
}

// ---- file-parse base ----

CFileParseBase* CFileParseBase::WithStream(IStreamAnalzyer* stream) { return WithStreamAs<CFileParseBase>(stream); }

// Takes ownership of the stream, which the destructor deletes. It may be null; the methods that
// use it check first.
CFileParseBase::CFileParseBase(IStreamAnalzyer* stream) : m_stream(stream) {}

CFileParseBase::~CFileParseBase() { delete m_stream; }

int CFileParseBase::SetExtInfo(int type, const char* data, int length)
{
    m_extInfo.wipe();
    m_extInfo.assign(data, length);
    if (m_stream && data)
        return m_stream->SetExtInfo(type, data, length);
    return SP_OK;
}

// Called on the opener's thread before indexing starts, so a file with nothing playable near its
// start is refused at once. With no stream, or no probe to be made, the file passes and the index
// pass goes ahead.
int CFileParseBase::Prepare(CSPSmartPtr<IFileManipulate>* source)
{
    if (!source || !*source)
        return SP_ERR_ARGUMENT;
    if (!m_stream)
        return SP_OK;
    // A stream object of its own: the index pass starts from a fresh one.
    std::unique_ptr<IStreamAnalzyer> probe(CreateStreamObject(m_stream->GetStreamType()));
    if (!probe)
        return SP_OK;
    CodecsSeen seen;
    int64_t n = 0;
    // The limit is 16 blocks of 1048576 bytes, 16777216 in all.
    if (const int rc = readPrefix(source->get(), probe.get(), int64_t(kSniffBlocks) * kBlockSize, &seen, &n))
        return rc;
    if (seen.read)
        return SP_OK;
    const std::string prefix = "its first " + std::to_string(kSniffBlocks) + " MiB";
    const std::string why = seen.any ? "none of the pictures and sound in " + prefix + " is of a codec that is read"
                                     : prefix + " hold no picture or sound";
    return refuseUnplayable(why.c_str());
}

int CFileParseBase::ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver)
{
    return parse(source, receiver, 0, 0, false);
}

// Offsets given to the receiver still count from the start of the file, not of the range. A range
// pass does not call OnIndexDone.
int CFileParseBase::ParseFileRange(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver, int64_t offset,
                                   int64_t length)
{
    return parse(source, receiver, offset, length, true);
}

// Frames arrive on the calling thread, from inside ParseData, which calls OnFrame on this object.
// The receiver and the counters are therefore set before the first block is read.
int CFileParseBase::parse(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver, int64_t offset,
                          int64_t length, bool range)
{
    if (!source || !*source)
        return SP_ERR_ARGUMENT;
    std::vector<uint8_t> block;
    try
    {
        block.resize(kBlockSize);
    }
    catch (const std::bad_alloc&)
    {
        return SP_ERR_MEMORY;
    }
    if (m_parseBuffer.Prepare() != SP_OK)
        return SP_ERR_MEMORY;
    if (m_stream && m_stream->Init() != 0)
        return SP_ERR_MEMORY;
    IFileManipulate* src = source->get();
    m_receiver = receiver;
    const int64_t fileLength = src->GetLength();
    m_totalLength = fileLength;
    m_rangeOffset = 0;
    int64_t left = -1;
    if (range)
    {
        m_rangeOffset = offset;
        m_rangeLength = length;
        // The range is cut to the file: with 1000 bytes, offset 900 and length 300, left becomes
        // 100. Offset 1200 gives -200, raised to 0, and the loop ends before its first read.
        int64_t available = fileLength - offset;
        if (available < 0)
            available = 0;
        left = length < available ? length : available;
        m_totalLength = left;
        src->Seek(offset, 0);
    }
    std::memset(&m_statistics, 0, sizeof m_statistics);
    m_statistics.fileLength = static_cast<uint32_t>(fileLength);
    m_durationMs = 0;
    m_progress = 0;
    m_bytesRead = 0;
    // A second handle for GetFrameByIndex: its seeks do not move the position this loop reads
    // from, and it stays usable after the analyser closes the source.
    m_reader = createFileManipulate(src->GetPath(), 0);
    int result = SP_OK;
    while (!m_stopRequested)
    {
        int64_t want = kBlockSize;
        if (range)
        {
            if (left <= 0)
                break;
            if (left < want)
                want = left;
        }
        const int64_t n = src->Read(block.data(), want);
        if (n <= 0)
            break;
        if (range)
            left -= n;
        m_parseBuffer.SetInput(block.data(), static_cast<int>(n));
        if (m_stream)
            result = m_stream->ParseData(&m_parseBuffer, this);
        m_bytesRead += n;
        // Taking one byte off keeps this below 100 while the bytes read do not exceed the total:
        // 1000 of 1000 gives 99.9, stored as 99. The 100 is set only once the pass is over.
        if (m_totalLength > 0 && m_bytesRead > 0)
            m_progress = static_cast<int32_t>(double(m_bytesRead - 1) * 100.0 / double(m_totalLength));
    }
    // After a stop request the waiting frame is not closed, as its remaining bytes may never have
    // been read.
    if (!m_stopRequested && m_stream)
        result = EndOfInput();
    if (m_receiver && !range)
    {
        // Whole seconds, rounded down: 90500 ms is reported as 90.
        m_statistics.duration = static_cast<uint32_t>(m_durationMs / 1000);
        m_receiver->OnIndexDone(&m_statistics);
    }
    m_bytesRead = m_totalLength;
    m_progress = 100;
    return result;
}

// Needs a stream; parse checks for one before the call.
int CFileParseBase::EndOfInput()
{
    // A frame that ends only at the next start code is closed by this block.
    static const uint8_t kEnd[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    m_parseBuffer.SetInput(kEnd, 4);
    return m_stream->ParseData(&m_parseBuffer, this);
}

// Turns the buffer's offsets, which count from where the pass began, into file offsets by adding
// m_rangeOffset: 512 in a range starting at 1048576 becomes 1049088. Frames of any status go on to
// the receiver, but only those of status 0 enter the frame counts and the duration.
int CFileParseBase::OnFrame(SP_FrameInfo* frame)
{
    int64_t body = 0, start = 0, stored = -1;
    m_parseBuffer.GetFrameOffsets(&body, &start, &stored);
    SP_IndexInfo index;
    std::memset(&index, 0, sizeof index);
    index.bodyOffset = m_rangeOffset + body;
    index.frameOffset = m_rangeOffset + start;
    // Where the frame's bytes lie in the file, which may be more than its data (a picture joined
    // from several blocks): what the read-back reads.
    if (stored >= 0)
        index.frameLength = stored <= int64_t(UINT32_MAX) ? static_cast<uint32_t>(stored) : 0;
    else
        index.frameLength = frame->frameDataLen > 0 ? static_cast<uint32_t>(frame->frameDataLen) : 0;
    if (frame->frameDataLen > 0 && static_cast<uint32_t>(frame->frameDataLen) > m_statistics.maxFrameLen)
        m_statistics.maxFrameLen = static_cast<uint32_t>(frame->frameDataLen);
    if (frame->frameStatus == 0)
    {
        ++m_statistics.frameCount;
        if (frame->frameType == 2)
            ++m_statistics.audioFrames;
        else if (frame->frameType == 1)
        {
            ++m_statistics.videoFrames;
            if (frame->frameSubType == 0)
            {
                ++m_statistics.keyFrames;
                m_lastKeyFrameRate = frame->frameRate;
            }
            // Each video frame adds its time at the last key frame's rate, in whole milliseconds:
            // 250 frames at 25 add 40 each, 10000 ms. Until a key frame has given a positive rate,
            // nothing is added.
            if (m_lastKeyFrameRate > 0)
                m_durationMs += 1000u / static_cast<uint32_t>(m_lastKeyFrameRate);
        }
    }
    if (m_receiver)
        m_receiver->OnIndex(&index, frame);
    return SP_OK;
}

int CFileParseBase::GetProgress(int* percent)
{
    if (!percent)
        return SP_ERR_ARGUMENT;
    *percent = m_progress;
    return SP_OK;
}

// The caller passes in the stored record, whose lengths are checked here. The frame's pointers
// lead into buffers of this object and hold only until the next call, which reuses them.
int CFileParseBase::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    m_frameBuffer.clear();
    if (!index || !frame || frame->frameDataLen <= 0 || index->frameLength == 0 || index->frameLength > INT32_MAX)
        return SP_ERR_ARGUMENT;
    // The reader is made by parse, so there is none before a pass has begun.
    if (!m_reader)
        return SP_ERR_FILE_OPEN;
    // The frame's bytes as the index found them in the file.
    const int64_t want = index->frameLength;
    try
    {
        m_frameBuffer.resize(static_cast<size_t>(want));
    }
    catch (const std::bad_alloc&)
    {
        return SP_ERR_MEMORY;
    }
    if (!m_reader->Seek(index->frameOffset, 0))
        return SP_ERR_FILE_OPEN;
    const int64_t got = m_reader->Read(m_frameBuffer.data(), want);
    if (got != want)
    {
        // A truncated file must not hand back a record whose data were not read.
        m_frameBuffer.clear();
        frame->frameData = frame->frameBody = nullptr;
        return SP_ERR_NO_FRAME;
    }
    try
    {
        // When the stream rebuilds the frame itself, the plain pointers set further down are
        // skipped.
        if (m_stream && m_stream->RemakeFrame(m_frameBuffer.data(), static_cast<int>(want), frame, &m_remade))
            return SP_OK;
    }
    catch (const std::bad_alloc&)
    {
        frame->frameData = frame->frameBody = nullptr;
        return SP_ERR_MEMORY;
    }
    frame->frameData = m_frameBuffer.data();
    // With the frame at 1000, the body at 1040 and 500 bytes read, the body starts at 40 and has
    // room for 460, so a recorded body length of 480 is cut to 460. A body offset outside the
    // bytes read falls back to the frame's start.
    const int64_t bodyAt = index->bodyOffset - index->frameOffset;
    frame->frameBody = (bodyAt >= 0 && bodyAt <= want) ? frame->frameData + bodyAt : frame->frameData;
    // Never a body past the bytes read, whatever the record says.
    const int64_t room = want - (frame->frameBody - frame->frameData);
    if (frame->frameBodyLen > room)
        frame->frameBodyLen = static_cast<int32_t>(room);
    return SP_OK;
}

// ---- QZAV files ----

CQZAVFile::CQZAVFile() : CFileParseBase(new CQZAVStream) {}

// Two streams are kept: the base's for the index pass and m_readBack for frames read later. Once
// indexing is set, new data go to m_readBack alone, because the index thread may be using the
// other. The result is that of m_readBack.
int CQZAVFile::SetExtInfo(int type, const char* data, int length)
{
    int rc = m_readBack.SetExtInfo(type, data, length);
    if (!m_indexing)
        CFileParseBase::SetExtInfo(type, data, length);
    return rc;
}

int CQZAVFile::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    int rc = CFileParseBase::GetFrameByIndex(index, frame);
    if (rc != SP_OK)
        return rc;
    // Describe the bytes again so that item data point into live buffers, then decrypt.
    SP_FrameInfo fresh;
    std::memset(&fresh, 0, sizeof fresh);
    fresh.frameData = frame->frameData;
    fresh.frameDataLen = frame->frameDataLen;
    m_readBack.ClearItemData();
    // A frame that cannot be described again is still handed out, with the bytes already read.
    if (m_readBack.DescribeFrame(nullptr, &fresh) != SP_OK)
        return SP_OK;
    frame->signData = fresh.signData;
    frame->extData = fresh.extData;
    frame->extText = fresh.extText;
    // Decryption needs all four conditions; if one fails, the frame is returned without it and
    // still with SP_OK.
    if (fresh.encryptType == 1 && fresh.encryptLen > 0 && m_readBack.HasKey() && m_readBack.LastItemsHad(0x95))
        m_readBack.DecryptFrame(&fresh);
    return SP_OK;
}

// ---- file analyser ----

CFileAnalyzer::CFileAnalyzer() = default;

CFileAnalyzer::~CFileAnalyzer() { Close(); }

// A copy is kept because the parser may not exist yet; chooseFileParser passes it on when it
// creates one.
int CFileAnalyzer::SetExtInfo(int type, const char* data, int length)
{
    CSPAutoMutexLock lock(m_lock);
    m_extType = type;
    m_extInfo.wipe();
    m_extInfo.assign(data, length);
    if (m_fileObject)
        return m_fileObject->SetExtInfo(type, data, length);
    return SP_OK;
}

// True means the type is settled, not that a parser exists: CreateFileObject may have given null,
// which Open tests separately. A non-zero type from the caller is taken without sniffing.
bool CFileAnalyzer::chooseFileParser()
{
    delete m_fileObject;
    m_fileObject = nullptr;
    if (!m_source || !m_source->IsOpen())
        return false;
    if (m_streamType != 0)
    {
        m_fileObject = CreateFileObject(m_streamType);
        if (m_fileObject && m_extInfo.set)
            m_fileObject->SetExtInfo(m_extType, m_extInfo.data(), m_extInfo.size());
        return true;
    }
    std::vector<uint8_t> block;
    try
    {
        block.assign(kBlockSize, 0);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    FormatSniffer sniffer;
    // Runs one round more than the blocks it may read: rounds 0 to 15 read, and round 16 passes no
    // bytes with end set, so the sniffer must decide on what it has kept.
    for (int blocks = 0; blocks <= kSniffBlocks; ++blocks)
    {
        // At the end of the file, or of the bytes looked at, the kept bytes are all there is:
        // decide on them.
        const int64_t n = blocks < kSniffBlocks ? m_source->Read(block.data(), kBlockSize) : 0;
        const bool end = n <= 0;
        m_sniffBuffer.SetInput(block.data(), end ? 0 : static_cast<int>(n));
        const int type = sniffer.Sniff(&m_sniffBuffer, end);
        if (type != 0)
        {
            m_streamType = type;
            m_fileObject = CreateFileObject(type);
            if (m_fileObject && m_extInfo.set)
                m_fileObject->SetExtInfo(m_extType, m_extInfo.data(), m_extInfo.size());
            m_source->Seek(0, 0);
            return true;
        }
        if (end)
            break;
    }
    const std::string why = "its first " + std::to_string(kSniffBlocks) + " MiB are of no format the library knows";
    m_lastError = refuseUnplayable(why.c_str());
    return false;
}

// Whatever can refuse the file runs here on the caller's thread, and the index thread is started
// last, when the fields it reads are set. m_lock is held throughout, so the thread's first stored
// entry waits until Open returns.
int CFileAnalyzer::Open(int streamType, const char* path, SP_IndexCallback indexCallback, SP_EndCallback endCallback,
                        void* user)
{
    CSPAutoMutexLock lock(m_lock);
    m_indexCallback = indexCallback;
    m_endCallback = endCallback;
    m_user = user;
    m_streamType = streamType;
    m_sniffBuffer.Prepare();
    try
    {
        m_entries.reserve(1000);
    }
    catch (const std::bad_alloc&)
    {
        m_lastError = SP_ERR_MEMORY;
        return SP_ERR_MEMORY;
    }
    m_source = createFileManipulate(path, 0);
    if (!m_source->IsOpen())
    {
        m_lastError = SP_ERR_FILE_OPEN;
        return SP_ERR_FILE_OPEN;
    }
    m_fileLength = m_source->GetLength();
    if (!chooseFileParser() || !m_fileObject)
    {
        m_lastError = SP_ERR_FORMAT;
        return SP_ERR_FORMAT;
    }
    if (const int rc = m_fileObject->Prepare(&m_source))
    {
        m_lastError = rc;
        return rc;
    }
    // Must precede Start, so that no later SetExtInfo reaches the stream the thread is parsing
    // with.
    if (CQZAVFile* qz = dynamic_cast<CQZAVFile*>(m_fileObject))
        qz->SetIndexing(true);
    if (!Start())
    {
        m_lastError = SP_ERR_THREAD;
        return SP_ERR_THREAD;
    }
    return SP_OK;
}

void CFileAnalyzer::ThreadBody()
{
    IFileAnalzyer* file = m_fileObject;
    if (!file)
    {
        m_lastError = SP_ERR_FORMAT;
        return;
    }
    int result = SP_OK;
    // A negative offset means the whole file. An offset of 0 or more with no positive length
    // parses nothing and goes straight to the final callback.
    if (m_rangeOffset < 0)
        result = file->ParseFile(&m_source, this);
    else if (m_rangeLength > 0)
        result = file->ParseFileRange(&m_source, this, m_rangeOffset, m_rangeLength);
    // Null frame and index with 100 mark the end of indexing, also after a stop. In a whole-file
    // pass the end callback has come before this one.
    if (m_indexCallback)
        m_indexCallback(this, nullptr, nullptr, 100, m_user);
    if (m_source && m_source->IsOpen())
        m_source->Close();
    m_lastError = result;
}

// Keeps frames of status 0, 4 and 8; others are dropped without a callback.
int CFileAnalyzer::OnIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    if (!index || !frame)
        return SP_OK;
    if (frame->frameStatus != 0 && frame->frameStatus != 4 && frame->frameStatus != 8)
        return SP_OK;
    {
        CSPAutoMutexLock lock(m_lock);
        // Grown by hand, 1000 to 2000 to 4000, so that running out of memory is caught here and
        // push_back below has room without reallocating.
        if (m_entries.size() == m_entries.capacity())
        {
            try
            {
                m_entries.reserve(m_entries.capacity() ? m_entries.capacity() * 2 : 1000);
            }
            catch (const std::bad_alloc&)
            {
                return SP_ERR_MEMORY;
            }
        }
        Entry e;
        e.index = *index;
        e.frame = *frame;
        // Pointers of the record die with the parse round; read-back sets them again.
        e.frame.frameData = e.frame.frameBody = nullptr;
        e.frame.signData = e.frame.extData = e.frame.privData = nullptr;
        e.frame.extText = nullptr;
        // The size before the push is the new entry's position. If two frames share an offset, the
        // later one is found.
        m_indexMap[index->frameOffset] = m_entries.size();
        m_entries.push_back(e);
    }
    if (!m_indexCallback)
        return SP_OK;
    int progress = 0;
    GetIndexProgress(&progress);
    // Called with the lock released, so a slow callback does not hold up read-back. Unlike the
    // stored copy, this frame still has its data pointers, valid during the call only.
    return m_indexCallback(this, frame, index, progress, m_user);
}

int CFileAnalyzer::OnIndexDone(const IndexStatistics* statistics)
{
    if (m_endCallback)
        return m_endCallback(this, statistics, m_user);
    return 1;
}

int CFileAnalyzer::GetIndexProgress(int* percent)
{
    if (!percent)
        return SP_ERR_ARGUMENT;
    // A refused file or a missing parser reports 100, so a caller polling for the end does not
    // wait for ever.
    if (m_lastError == SP_ERR_FORMAT || !m_fileObject)
    {
        *percent = 100;
        return SP_OK;
    }
    return m_fileObject->GetProgress(percent);
}

// Only index->frameOffset is read; the rest of index and all of out are overwritten from the
// stored entry. The lock is held through the read because the parser's frame buffer is shared
// between calls.
int CFileAnalyzer::GetFrameByIndexInfo(SP_IndexInfo* index, SP_FrameInfo* out)
{
    if (!index || !out)
    {
        m_lastError = SP_ERR_ARGUMENT;
        return SP_ERR_ARGUMENT;
    }
    CSPAutoMutexLock lock(m_lock);
    auto it = m_indexMap.find(index->frameOffset);
    if (it == m_indexMap.end() || it->second >= m_entries.size() || !m_fileObject)
        return SP_ERR_NO_FRAME;
    *out = m_entries[it->second].frame;
    *index = m_entries[it->second].index;
    return m_fileObject->GetFrameByIndex(index, out);
}

// Mask bits: video subtypes 0, 1 and 2 are 1, 2 and 4, type 2 is 8 and type 3 is 16. A mask of 9
// counts video subtype 0 and audio. A frame of another kind has no bit and counts only under -1.
int CFileAnalyzer::GetFrameCount(int mask, int* count)
{
    if (!count)
        return SP_ERR_ARGUMENT;
    CSPAutoMutexLock lock(m_lock);
    int n = 0;
    for (const Entry& e : m_entries)
    {
        const SP_FrameInfo& f = e.frame;
        int kind = 0;
        if (f.frameType == 1 && f.frameSubType >= 0 && f.frameSubType <= 2)
            kind = 1 << f.frameSubType;
        else if (f.frameType == 2)
            kind = 8;
        else if (f.frameType == 3)
            kind = 16;
        if (mask == -1 || (kind & mask) != 0)
            ++n;
    }
    *count = n;
    return SP_OK;
}

size_t CFileAnalyzer::EntryCount()
{
    CSPAutoMutexLock lock(m_lock);
    return m_entries.size();
}

// Stop and Join run without m_lock, since the thread takes it in OnIndex and joining while holding
// it could deadlock. The callbacks and the parser are cleared only after the join, as the thread
// uses them until it ends.
void CFileAnalyzer::Close()
{
    if (m_fileObject)
        m_fileObject->Stop();
    Join();
    if (m_source && m_source->IsOpen())
        m_source->Close();
    m_indexCallback = nullptr;
    m_endCallback = nullptr;
    CSPAutoMutexLock lock(m_lock);
    m_entries.clear();
    // clear() alone keeps the capacity, which for a long file is large.
    m_entries.shrink_to_fit();
    m_indexMap.clear();
    delete m_fileObject;
    m_fileObject = nullptr;
}

} // namespace StreamParser
} // namespace Orvex
