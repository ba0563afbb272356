/*
 * Turns an MP4 file into a run of indexed frames and reads single frames back on request.
 * Preparing finds the movie box and loads it into m_moov, for a fragmented file with just enough
 * fragments to know that something plays. Parsing then takes in the remaining fragments, reports
 * the statistics and walks the samples. Both that walk and the read by index go through assemble,
 * which joins codec headers and sample bytes under m_frameLock. Box structure is read through
 * m_indexFile and frame bytes through m_frameFile, which keeps their file positions apart. A null
 * m_moov means that no movie is ready.
 */
#include "StreamParser/MP4File.h"

#include "MP4Boxes.h"
#include "StreamParser/SPLog.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Orvex {
namespace StreamParser {

using Mp4::be32;
using Mp4::be64;

namespace {
const int kSearchBlock = 1024;
// A moov larger than this is not a sample table we can hold.
const int64_t kMaxMoov = 512LL * 1024 * 1024;
// As long as the 4-byte length before a NAL unit, so assemble can overwrite one with the other
// without moving the data.
const uint8_t kStart[4] = {0, 0, 0, 1};

// Why nothing of the movie can be played: no track of pictures or sound holds a sample of a codec
// that is read. Empty when something can.
std::string unplayable(const Mp4::CMoovBox& movie)
{
    std::string unread;
    bool known = false;
    for (const Mp4::CTrackBox* t : {movie.videoTrack, movie.audioTrack})
    {
        if (!t)
            continue;
        if (t->encodeType != 0 && t->frameCount > 0)
            return std::string();
        known = known || t->encodeType != 0;
        if (t->encodeType == 0)
        {
            const uint32_t f = t->stsd ? t->stsd->format : 0;
            unread += unread.empty() ? "'" : ", '";
            for (int shift = 24; shift >= 0; shift -= 8)
            {
                const char c = char(f >> shift);
                unread += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
            }
            unread += "'";
        }
    }
    if (!movie.videoTrack && !movie.audioTrack)
        return "it has no track of pictures or sound";
    if (known)
        return "its tracks of a codec that is read hold no sample";
    return "none of its tracks is of a codec that is read (sample entry " + unread + ")";
}

// Whether a track of pictures or sound of a codec that is read has a sample yet.
bool holdsPlayable(const Mp4::CMoovBox& movie)
{
    // Asks the size table, not frameCount: readMovie gets here through readFragments before
    // PrepareSamples has run.
    for (const Mp4::CTrackBox* t : {movie.videoTrack, movie.audioTrack})
        if (t && t->encodeType != 0 && t->stsz && t->stsz->Count() > 0)
            return true;
    return false;
}

bool topLevelType(uint32_t t)
{
    static const char* kTypes[] = {"free", "ftyp", "mdat", "meta", "mfra", "moof", "moov", "pdin", "skip"};
    for (const char* k : kTypes)
        if (t == be32(reinterpret_cast<const uint8_t*>(k)))
            return true;
    return false;
}
} // namespace

CMP4File::CMP4File() = default;

CMP4File::~CMP4File()
{
    Stop();
    delete m_esParser;
    if (m_frameFile && m_frameFile->IsOpen())
        m_frameFile->Close();
}

int CMP4File::GetProgress(int* percent)
{
    if (!percent)
        return SP_ERR_ARGUMENT;
    *percent = m_progress;
    return SP_OK;
}

// All or nothing: a short read is a failure, and a length of 0 succeeds without touching the file.
// Seek and read must stay together, so assemble calls this with m_frameLock held.
bool CMP4File::readAt(int64_t offset, void* into, int64_t length)
{
    if (!m_frameFile || offset < 0 || length < 0)
        return false;
    if (length == 0)
        return true;
    if (!m_frameFile->Seek(offset, 0))
        return false;
    return m_frameFile->Read(into, length) == length;
}

// Looks for a known box type at every byte from m_indexPos on, so stray bytes ahead of a box are
// passed over. A box found that is not the movie leads on by its size.
bool CMP4File::findMoov(int64_t* at)
{
    uint8_t block[kSearchBlock];
    int64_t pos = m_indexPos;
    while (!m_stopFlag)
    {
        if (pos < 0 || pos >= m_fileLength || !m_indexFile->Seek(pos, 0))
            return false;
        const int64_t got = m_indexFile->Read(block, kSearchBlock);
        if (got < 8)
            return false;
        int found = -1;
        // The type stands 4 bytes into a box, after the size, so a match at i means a box starting
        // at i - 4.
        for (int i = 4; i + 4 <= got; ++i)
            if (topLevelType(be32(block + i)))
            {
                found = i - 4;
                break;
            }
        if (found < 0)
        {
            // Starts 0 to got - 8 have been tried: with 1024 bytes that is 0 to 1016, and the next
            // block begins at 1017.
            pos += got - 7; // keep a type cut at the block end in view
            continue;
        }
        const int64_t boxStart = pos + found;
        const uint8_t* type = block + found + 4;
        if (!std::memcmp(type, "moov", 4))
        {
            // Kept at the box itself, not past it, so a repeated search finds the same movie box.
            m_indexPos = boxStart;
            *at = boxStart;
            return true;
        }
        // A size smaller than a header gives no way forward.
        int64_t size = 0;
        uint8_t boxType[4];
        if (!boxAt(boxStart, &size, boxType))
            return false;
        pos = boxStart + size;
        m_indexPos = pos;
    }
    return false;
}

bool CMP4File::boxAt(int64_t at, int64_t* size, uint8_t type[4])
{
    uint8_t head[16];
    if (at < 0 || !m_indexFile->Seek(at, 0))
        return false;
    // Sixteen bytes take in the 64-bit size that follows the type when the 32-bit size is 1. Close
    // to the end of the file 8 bytes are enough for a plain header.
    const int64_t got = m_indexFile->Read(head, 16);
    if (got < 8)
        return false;
    std::memcpy(type, head + 4, 4);
    int64_t n = be32(head);
    // A 64-bit size that is cut off or beyond INT64_MAX becomes 0 and so fails the test at the
    // end.
    if (n == 1)
        n = got == 16 && be64(head + 8) <= uint64_t(INT64_MAX) ? static_cast<int64_t>(be64(head + 8)) : 0;
    else if (n == 0)
        n = m_fileLength - at; // the last box runs to the end of the file
    // A box at 900 of a 1000-byte file that claims 500 bytes is cut to 100. A walk that adds the
    // size to the position therefore stops at the end of the file.
    if (n > m_fileLength - at)
        n = m_fileLength - at;
    *size = n;
    return n >= 8;
}

int CMP4File::readBox(int64_t at, int64_t size, std::vector<uint8_t>* box)
{
    try
    {
        box->resize(static_cast<size_t>(size));
    }
    catch (...)
    {
        // Told apart from a failed read because readFragments gives up on lack of memory but
        // passes over a fragment it cannot read.
        return SP_ERR_MEMORY;
    }
    if (!m_indexFile->Seek(at, 0) || m_indexFile->Read(box->data(), size) != size)
        return SP_ERR_IVS_MALFORMED;
    return SP_OK;
}

int CMP4File::readMovie(int64_t at)
{
    int64_t size = 0;
    uint8_t type[4];
    // The limit also keeps the size within int, which the cast for Parse below relies on.
    if (!boxAt(at, &size, type) || size > kMaxMoov)
        return SP_ERR_IVS_MALFORMED;
    std::vector<uint8_t> data;
    if (const int rc = readBox(at, size, &data))
        return rc;
    m_moov.reset(new (std::nothrow) Mp4::CMoovBox);
    if (!m_moov)
        return SP_ERR_MEMORY;
    int rc = m_moov->Parse(data.data(), static_cast<int>(size));
    if (rc != SP_OK)
        return rc;
    if (m_moov->fragmented)
    {
        // The walk starts at the beginning of the file and skips whatever is not a moof, the movie
        // box included.
        m_fragmentsFrom = 0;
        rc = readFragments(true);
        if (rc != SP_OK)
            return rc;
    }
    m_moov->PrepareSamples(m_fileLength);
    return SP_OK;
}

int CMP4File::readFragments(bool untilPlayable)
{
    int64_t size = 0;
    uint8_t type[4];
    // Goes from box to box by size until boxAt fails, normally at the end of the file, or a stop
    // is asked for. m_fragmentsFrom holds where to go on, or -1 when nothing is left to read.
    for (int64_t pos = m_fragmentsFrom; pos >= 0 && !m_stopFlag && boxAt(pos, &size, type); pos += size)
    {
        if (std::memcmp(type, "moof", 4) != 0 || size > kMaxMoov)
            continue;
        std::vector<uint8_t> moof;
        const int rc = readBox(pos, size, &moof);
        if (rc == SP_ERR_MEMORY)
            return rc;
        if (rc == SP_OK)
            m_moov->AddFragment(moof.data(), static_cast<int>(size), pos, m_fileLength);
        // Tested after a fragment has been added, so opening a long fragmented file need not read
        // all of it; ParseFile fetches the rest.
        if (untilPlayable && holdsPlayable(*m_moov))
        {
            m_fragmentsFrom = pos + size;
            return SP_OK;
        }
    }
    m_fragmentsFrom = -1;
    return SP_OK;
}

int CMP4File::Prepare(CSPSmartPtr<IFileManipulate>* source)
{
    if (!source || !*source)
        return SP_ERR_ARGUMENT;
    m_fileLength = (*source)->GetLength();
    // A second handle on the same path, so fetching frames does not disturb the position of the
    // index reads.
    m_frameFile = createFileManipulate((*source)->GetPath(), 0);
    if (!m_frameFile || !m_frameFile->IsOpen())
        return SP_ERR_FILE_OPEN;
    if (!m_indexFile)
    {
        m_indexFile = *source;
        m_indexPos = 0;
    }
    int64_t at = 0;
    if (!findMoov(&at))
    {
        SP_LOGE("No Moov Found");
        refuseUnplayable("it has no movie box");
        return SP_ERR_IVS_MALFORMED;
    }
    const int rc = readMovie(at);
    if (rc != SP_OK)
    {
        SP_LOGE("ParseMoov Failed");
        refuseUnplayable("its movie box cannot be read");
        // Parse may have left the movie half filled, and ParseFile takes a non-null m_moov as
        // prepared.
        m_moov.reset();
        return rc;
    }
    const std::string why = unplayable(*m_moov);
    if (!why.empty())
    {
        m_moov.reset();
        return refuseUnplayable(why.c_str());
    }
    return SP_OK;
}

int CMP4File::ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver)
{
    m_indexCallBack = receiver;
    m_progress = 0;
    if (!m_moov)
    {
        const int rc = Prepare(source);
        if (rc != SP_OK)
        {
            // Progress goes to 100 on failure too, so whoever polls GetProgress sees the run end.
            m_progress = 100;
            return rc;
        }
    }
    if (m_fragmentsFrom >= 0)
    {
        // The fragments the open left: a fragmented file's samples are all known before it is
        // indexed.
        const int rc = readFragments(false);
        if (rc != SP_OK)
        {
            m_progress = 100;
            return rc;
        }
        // Runs again because the fragments just added have lengthened the sample tables.
        m_moov->PrepareSamples(m_fileLength);
    }
    SP_IndexStatistics stats;
    uint32_t largest = 0;
    m_moov->FillStatistics(&stats, m_fileLength, &largest);
    m_frameCount = static_cast<int32_t>(stats.frameCount);
    {
        // The index buffer is also used by assemble under this lock. Reserving here merely saves
        // growth later: assemble checks the capacity for itself, as a codec header can exceed the
        // 8 spare bytes.
        CSPAutoMutexLock lock(m_frameLock);
        // No frame is larger than the file; a table claiming more is not believed.
        m_indexPath.buffer.Reserve(static_cast<uint32_t>(std::min<int64_t>(largest, m_fileLength) + 8));
    }
    if (m_indexCallBack)
        m_indexCallBack->OnIndexDone(&stats);
    const int rc = indexFrames();
    m_progress = 100;
    return rc;
}

int CMP4File::indexFrames()
{
    for (int i = 0; i < m_frameCount && !m_stopFlag; ++i)
    {
        SP_IndexInfo index;
        SP_FrameInfo f;
        std::memset(&index, 0, sizeof index);
        std::memset(&f, 0, sizeof f);
        // Fewer samples than the statistics promised is logged but still counts as success; the
        // frames delivered so far stand.
        if (!m_moov->GetNextFrame(&index, &f))
        {
            SP_LOGW("FrameCount not correctly! expect %d, actually %d", m_frameCount, i + 1);
            return SP_OK;
        }
        // The movie's creation time counts seconds from 1904. The time stamp is in milliseconds
        // and loses its fraction: 2500 adds 2 seconds.
        setFrameDate(&f, secondsToCalendar1904(int64_t(m_moov->creationTime) + f.timeStamp / 1000));
        f.millisecond = 0;
        // Other errors do not end the walk: a damaged sample still reaches the callback, with the
        // status assemble gave it.
        if (assemble(&f, &index, m_readFrameData, &m_indexPath) == SP_ERR_MEMORY)
            return SP_ERR_MEMORY;
        // A negative answer stops the reading of bytes, not the indexing: later frames come with
        // lengths, and with data just where assemble needs to look inside.
        if (m_indexCallBack && m_indexCallBack->OnIndex(&index, &f) < 0)
            m_readFrameData = false;
        // Stays below 100 inside the loop, as i is at most m_frameCount - 1; ParseFile sets the
        // final 100.
        m_progress = static_cast<int32_t>(int64_t(i) * 100 / m_frameCount);
    }
    return SP_OK;
}

int CMP4File::assemble(SP_FrameInfo* f, const SP_IndexInfo* index, bool readBytes, Path* path)
{
    // Covers the position of m_frameFile, the shared m_esParser and the path's buffers. Indexing
    // and reading by index pass different paths, so one does not overwrite the frame the other
    // handed out.
    CSPAutoMutexLock lock(m_frameLock);
    const uint32_t size = static_cast<uint32_t>(f->frameDataLen);
    const int64_t offset = index->frameOffset;
    // A sample that does not lie inside the file cannot be read: it is marked damaged and no
    // buffer is sized for it.
    if (offset < 0 || int64_t(size) > m_fileLength - offset)
    {
        f->frameStatus = 2;
        return SP_ERR_ARGUMENT;
    }
    const uint8_t* prefix = nullptr;
    int prefixLen = 0;
    // Declared out here because prefix may point to it until the bytes are appended further down.
    uint8_t adts[7];
    if (f->frameType == 1 && f->frameSubType == 0)
    {
        m_moov->GetCodecInfo(0, &prefix, &prefixLen);
        // The stored codec header is dropped when the sample brings its own sequence parameter set
        // (NAL type 7). The search covers the first 256 bytes; a unit reaching past them ends it
        // and the header stays.
        if (f->encodeType == 4 && prefixLen > 0)
        {
            uint8_t head[256];
            const int64_t want = size < sizeof head ? size : sizeof head;
            if (readAt(offset, head, want))
            {
                int at = 0;
                // Five bytes are the length and the first byte of the unit, which holds its type.
                // A unit of length 2 at 0 puts the next one at 6.
                while (at + 5 <= want)
                {
                    const int32_t len = static_cast<int32_t>(be32(head + at));
                    if (len <= 0)
                    {
                        SP_LOGW("AVC NAL has error length! %d", len);
                        break;
                    }
                    if ((head[at + 4] & 0x1F) == 7)
                    {
                        prefixLen = 0;
                        break;
                    }
                    if (int64_t(at) + 4 + len > want)
                        break;
                    at += 4 + len;
                }
            }
        }
    }
    else if (f->frameType == 2)
    {
        const uint8_t* asc = nullptr;
        int ascLen = 0;
        if (m_moov->GetCodecInfo(1, &asc, &ascLen) && ascLen >= 2)
        {
            // The frequency index lies across both bytes: 0x12 0x10 gives index 4 and 2 channels.
            const int sfi = ((asc[0] & 7) << 1) | (asc[1] >> 7);
            const int ch = (asc[1] >> 3) & 0x0F;
            // The ADTS length counts its own 7 bytes and is spread over three header bytes as 2, 8
            // and 3 bits: a 200-byte sample gives 207, stored as 0, 25 and 7.
            const uint32_t frameLength = size + 7;
            adts[0] = 0xFF;
            adts[1] = 0xF1;
            adts[2] = static_cast<uint8_t>((1 << 6) | (sfi << 2) | ((ch >> 2) & 1));
            adts[3] = static_cast<uint8_t>(((ch & 3) << 6) | ((frameLength >> 11) & 3));
            adts[4] = static_cast<uint8_t>(frameLength >> 3);
            adts[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);
            adts[6] = 0xFC;
            prefix = adts;
            prefixLen = 7;
        }
    }
    if (f->frameStatus == 12)
    {
        // Status 12 marks a frame whose details come from its own bytes, so these are read even
        // when readBytes is false. The parser is kept between frames and replaced when the codec
        // changes; for other codecs there is none.
        const int codec = f->encodeType == 1 ? 1 : (f->encodeType == 2 || f->encodeType == 4) ? 4 : 0;
        if (codec != m_esCodec)
        {
            delete m_esParser;
            m_esParser = codec == 1 ? static_cast<CESParser*>(new (std::nothrow) CMPEG4ESParser)
                         : codec == 4 ? static_cast<CESParser*>(new (std::nothrow) CH264ESParser)
                                      : nullptr;
            m_esCodec = codec;
        }
    }
    else if (!readBytes)
    {
        // Without its bytes the frame still reports the length it would have with the prefix.
        f->frameDataLen += prefixLen;
        f->frameBodyLen = f->frameDataLen;
        return SP_OK;
    }
    // Summed in 64 bits and held to the int32 range, since the frame's length fields are signed.
    const uint64_t total = uint64_t(prefixLen) + size;
    if (total > 0x7FFFFFFF)
        return SP_ERR_MEMORY;
    path->buffer.used = 0;
    if (path->buffer.capacity < total && path->buffer.Reserve(static_cast<uint32_t>(total)) != SP_OK)
        return SP_ERR_MEMORY;
    path->buffer.used = 0;
    if (prefixLen > 0)
        path->buffer.Append(prefix, static_cast<uint32_t>(prefixLen));
    uint8_t* sample = path->buffer.data + prefixLen;
    if (!readAt(offset, sample, size))
        return SP_ERR_ARGUMENT;
    path->buffer.used = static_cast<uint32_t>(total);
    if (f->frameType == 1 && (f->encodeType == 4 || f->encodeType == 12))
    {
        uint32_t at = 0;
        while (at + 4 <= size)
        {
            const uint32_t len = be32(sample + at);
            // A length of 0, one with the top bit set or one running past the sample ends the
            // rewriting, and the rest stays as stored. The subtraction cannot wrap, as the loop
            // ensures at + 4 <= size.
            if ((len & 0x80000000u) || len == 0 || len > size - at - 4)
                break;
            std::memcpy(sample + at, kStart, 4);
            at += 4 + len;
        }
    }
    // The frame points to a copy in path->blocks, so its data should be used before the next frame
    // is assembled on the same path.
    path->blocks.clear();
    uint8_t* copy = path->blocks.copyIn(path->buffer.data, static_cast<size_t>(total));
    if (!copy)
        return SP_ERR_MEMORY;
    f->frameData = f->frameBody = copy;
    f->frameDataLen = f->frameBodyLen = static_cast<int32_t>(total);
    // Comes after the start codes are in place, as the parser works on the finished bytes. Without
    // a parser the status stays 12.
    if (f->frameType == 1 && f->frameStatus == 12 && m_esParser)
    {
        m_esParser->GetFrameInfo(copy, static_cast<int>(total), f);
        f->frameSubType = m_esParser->GetFrameType(copy, static_cast<int>(total));
        f->frameStatus = 0;
    }
    return SP_OK;
}

int CMP4File::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* info)
{
    if (!index || !info || !m_moov)
        return -1;
    // Works on copies, so the caller's info is unchanged on failure. Its type and sequence number
    // select the sample; its subtype, encode type and status steer assemble.
    SP_IndexInfo idx = *index;
    SP_FrameInfo f = *info;
    Mp4::FrameTableEntry e;
    if (!m_moov->FindFrame(f.frameType, f.frameSeq, &e))
        return -1;
    idx.bodyOffset = idx.frameOffset = e.offset;
    // Bit 31 is the key frame mark, not part of the size: 0x80000400 means 1024 bytes.
    f.frameDataLen = f.frameBodyLen = static_cast<int32_t>(e.size & 0x7FFFFFFF);
    f.timeStamp = static_cast<int32_t>(e.timeStamp);
    if (assemble(&f, &idx, true, &m_readPath) != SP_OK)
        return -1;
    *info = f;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvex
