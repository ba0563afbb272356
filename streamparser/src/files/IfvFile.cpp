/*
 * Indexes a video file made of four fixed header objects followed by chunks of 28-byte entries,
 * and reads single frames back by their index records. ParseFile opens its own access object,
 * checks the headers and lets walk go through the chunks, giving the receiver one record per
 * entry. GetFrameByIndex uses the same access object later, so ParseFile must have run first. Both
 * paths move one file position and therefore share m_lock. Frames read while indexing and frames
 * read back have separate buffers.
 */
#include "StreamParser/IfvFile.h"

#include "StreamParser/Utils.h"

#include <cstring>
#include <new>

namespace Orvex {
namespace StreamParser {

namespace {

// Lays a GUID out as the file stores it: the first three fields low byte first, the last eight
// bytes high byte first. So 0xabd3d211 becomes 11 D2 D3 AB, while 0x8ee600c00c205365 starts with
// 8E E6.
void guidBytes(uint32_t a, uint16_t b, uint16_t c, uint64_t d, uint8_t out[16])
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(a >> (8 * i));
    out[4] = static_cast<uint8_t>(b), out[5] = static_cast<uint8_t>(b >> 8);
    out[6] = static_cast<uint8_t>(c), out[7] = static_cast<uint8_t>(c >> 8);
    for (int i = 0; i < 8; ++i)
        out[8 + i] = static_cast<uint8_t>(d >> (8 * (7 - i)));
}

bool isGuid(const uint8_t* p, uint32_t a, uint16_t b, uint16_t c, uint64_t d)
{
    uint8_t g[16];
    guidBytes(a, b, c, d, g);
    return std::memcmp(p, g, 16) == 0;
}

// Entries per chunk accepted before the chunk is taken for damage.
const uint32_t kMaxEntries = 1u << 20;
// Limit for one frame, 67,108,864 bytes, tested before a buffer is sized by a frame's length.
const int64_t kMaxFrame = 64 * 1024 * 1024;

} // namespace

int CIfvFile::GetProgress(int* percent)
{
    if (!percent)
        return SP_ERR_ARGUMENT;
    *percent = m_progress;
    return SP_OK;
}

// Holds the lock over both calls, so that a GetFrameByIndex on another thread can't move the
// position between the seek and the read. A short read counts as failure, so on true the caller
// has n fresh bytes.
bool CIfvFile::readAt(int64_t pos, uint8_t* out, int n)
{
    CSPAutoMutexLock lock(m_lock);
    return m_file->Seek(pos, 0) && m_file->Read(out, n) == n;
}

int CIfvFile::ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver)
{
    if (!receiver)
        return SP_ERR_MEMORY;
    if (!source || !*source || !(*source)->IsOpen())
        return SP_ERR_FILE_OPEN;
    // An access object of our own: frames are read back after the analyser is done with its own.
    m_file = createFileManipulate((*source)->GetPath(), 0);
    if (!m_file || !m_file->IsOpen())
        return SP_ERR_FILE_OPEN;
    m_receiver = receiver;
    m_length = m_file->GetLength();
    if (m_length < 0)
        m_length = 0;
    m_pos = 0;
    struct Obj
    {
        uint8_t* buf;
        int n;
        uint32_t a;
        uint16_t b, c;
        uint64_t d;
    } objs[4] = {{m_obj1, 68, 0xabd3d211, 0xa9ba, 0x11cf, 0x8ee600c00c205365ULL},
                 {m_obj2, 56, 0x86d15241, 0x311d, 0x11d0, 0xa3a400a0c90348f6ULL},
                 {m_obj3, 48, 0x4b1acbe3, 0x100b, 0x11d0, 0xa39b00a0c90348f6ULL},
                 {m_obj4, 28, 0x4cfedb20, 0x75f6, 0x11cf, 0x9c0f00a0c90349cbULL}};
    // The headers lie back to back: each is read, matched by its GUID and stepped over by the size
    // at its offset 16. That size must cover the bytes read, except for the last object, which may
    // state fewer than 28.
    for (const Obj& o : objs)
    {
        if (!readAt(m_pos, o.buf, o.n) || !isGuid(o.buf, o.a, o.b, o.c, o.d))
        {
            m_progress = 100;
            return 9;
        }
        const uint32_t size = readLE32(o.buf + 16);
        if (size < uint32_t(o.n) && o.buf != m_obj4)
        {
            m_progress = 100;
            return 9;
        }
        m_pos += size;
    }
    if (m_length == 0)
        m_length = readLE32(m_obj1 + 60);
    char cc[5] = {0};
    std::memcpy(cc, m_obj2 + 36, 4);
    const std::string v(cc);
    if (v == "X264" || v == "H264")
    {
        m_videoType = 4;
        m_es.reset(new (std::nothrow) CH264ESParser);
    }
    else if (v == "MP4S" || v == "m4s2" || v == "M4S2")
    {
        m_videoType = 1;
        m_es.reset(new (std::nothrow) CMPEG4ESParser);
    }
    std::memcpy(cc, m_obj3 + 32, 4);
    const std::string a(cc);
    m_audioType = a == "PCMU" ? 22 : a == "PCMA" ? 14 : 0;
    if (m_length > 0)
        m_progress = static_cast<int>(m_pos * 100 / m_length);
    const int rc = walk();
    // The receiver is told of the end even when walk failed, but not when a header was refused
    // above.
    receiver->OnIndexDone(&m_stats);
    m_progress = 100;
    return rc;
}

int CIfvFile::walk()
{
    const int64_t dataEnd = readLE32(m_obj1 + 60);
    const uint32_t scale = readLE32(m_obj2 + 20);
    while (!m_stop && m_pos < (int64_t(1) << 32) && m_pos <= dataEnd)
    {
        uint8_t h[48];
        if (!readAt(m_pos, h, 48))
            return 10;
        if (!isGuid(h, 0x1806d474, 0xcadf, 0x4509, 0xa4ba9aabcb96aae8ULL))
            return 9;
        const uint32_t chunk = readLE32(h + 16);
        const uint32_t count = readLE32(h + 28);
        // A chunk must at least hold its header, or the walk would never move on.
        if (chunk < 48 || count > kMaxEntries)
            return 9;
        std::vector<uint8_t> entries;
        try
        {
            entries.resize(size_t(count) * 28);
        }
        catch (const std::bad_alloc&)
        {
            return SP_ERR_MEMORY;
        }
        // Three entries mean 84 bytes read from m_pos + 48. At kMaxEntries the product is
        // 29,360,128, so the cast to int can't overflow.
        if (count && !readAt(m_pos + 48, entries.data(), static_cast<int>(entries.size())))
            return 10;
        for (uint32_t k = 0; k < count && !m_stop; ++k)
        {
            const uint8_t* e = entries.data() + k * 28;
            SP_IndexInfo index;
            std::memset(&index, 0, sizeof index);
            // An entry holds the frame's offset at 0, its length at 4, its time at 8, and at 20 a
            // value that is 3 for a key frame, which becomes frameSubType 0.
            index.bodyOffset = index.frameOffset = readLE32(e);
            index.frameLength = readLE32(e + 4);
            SP_FrameInfo f;
            std::memset(&f, 0, sizeof f);
            f.frameType = 1;
            f.frameSubType = readLE32(e + 20) == 3 ? 0 : 1;
            f.encodeType = m_videoType;
            f.streamType = 140;
            f.frameBodyLen = f.frameDataLen = static_cast<int32_t>(readLE32(e + 4));
            f.timeStamp = scale ? static_cast<int32_t>(readLE32(e + 8) / scale) : 0;
            f.frameSeq = m_next++;
            // The frame itself is read just while m_readWhileIndexing is set and a parser exists.
            // Otherwise, or when the read fails, the record goes out with the entry's values
            // alone.
            if (m_es && m_readWhileIndexing && f.frameDataLen > 0 && f.frameDataLen <= kMaxFrame)
            {
                try
                {
                    m_indexStore.resize(size_t(f.frameDataLen));
                }
                catch (const std::bad_alloc&)
                {
                    return SP_ERR_MEMORY;
                }
                if (readAt(index.frameOffset, m_indexStore.data(), f.frameDataLen))
                {
                    f.frameBody = f.frameData = m_indexStore.data();
                    m_es->GetFrameInfo(f.frameBody, f.frameBodyLen, &f);
                    // GetFrameInfo was given the whole record, so the fields that the container
                    // decides are set again after it.
                    f.frameType = 1;
                    f.streamType = 140;
                    f.encodeType = m_videoType;
                    f.frameSubType = readLE32(e + 20) == 3 ? 0 : 1;
                }
            }
            f.deinterlace = 2;
            m_lastRate = f.frameRate;
            if (uint32_t(f.frameDataLen) > m_stats.maxFrameLen)
                m_stats.maxFrameLen = static_cast<uint32_t>(f.frameDataLen);
            if (f.frameSubType == 0)
                ++m_stats.keyFrames;
            ++m_stats.frameCount;
            ++m_stats.videoFrames;
            m_stats.duration = m_lastRate > 0 ? m_stats.frameCount / static_cast<uint32_t>(m_lastRate) : 0;
            // A negative answer does not end the walk: later entries are still indexed, but their
            // frames are no longer read.
            if (m_receiver->OnIndex(&index, &f) < 0)
                m_readWhileIndexing = false;
        }
        m_pos += chunk;
        if (m_length > 0 && m_pos <= m_length)
            m_progress = static_cast<int>(m_pos * 100 / m_length);
    }
    m_stats.fileLength = static_cast<uint32_t>(m_length);
    return SP_OK;
}

// The caller brings the length in frame->frameDataLen. On success the frame's pointers lead into
// m_readStore and hold until the next call; a failed allocation or read sets them to null.
int CIfvFile::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    if (!index || !frame)
        return SP_ERR_ARGUMENT;
    if (!m_file)
        return -1;
    CSPAutoMutexLock lock(m_lock);
    m_readStore.clear();
    if (frame->frameDataLen <= 0 || frame->frameDataLen > kMaxFrame)
        return SP_ERR_ARGUMENT;
    try
    {
        m_readStore.resize(size_t(frame->frameDataLen));
    }
    catch (const std::bad_alloc&)
    {
        frame->frameBody = frame->frameData = nullptr;
        return SP_ERR_MEMORY;
    }
    // A short read (truncated file) is an error, not a frame of stale bytes.
    if (!m_file->Seek(index->frameOffset, 0) || m_file->Read(m_readStore.data(), frame->frameDataLen) != frame->frameDataLen)
    {
        m_readStore.clear();
        frame->frameBody = frame->frameData = nullptr;
        return SP_ERR_NO_FRAME;
    }
    frame->frameBody = frame->frameData = m_readStore.data();
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvex
