/*
 * Gives several recorder formats a file reader each, built on CFileParseBase with the format's
 * stream parser passed to its constructor. What differs most is the read-back: the base fetches
 * the stored bytes, then the override finds or joins the payload in them. Joined bytes lie in the
 * object's own m_out, so a frame's pointers into it hold until the next read-back on the same
 * object.
 */
#include "StreamParser/MakerFiles.h"

#include "StreamParser/ChunkStreams.h"
#include "StreamParser/PSStream.h"
#include "StreamParser/PrivateStreams.h"
#include "StreamParser/QZAVStream.h"

#include <cstring>
#include <new>

namespace Orvex {
namespace StreamParser {

// ---------------- QZPS ----------------

CQZPSFile::CQZPSFile() : CFileParseBase(new (std::nothrow) CQZPSStream) {}

// Appends to m_payload the contents of packets that start with 00 00 01 and the id for the frame's
// kind, 0xE0 for pictures or 0xC0 for sound; other kinds add nothing. The packet length L also
// counts 3 header bytes and the H optional ones: with L = 100 and H = 5 the payload starts at i +
// 14 and has 92 bytes.
void CQZPSFile::ExtractPayload(int frameType, const uint8_t* p, int length)
{
    const int id = frameType == 1 ? 0xE0 : frameType == 2 ? 0xC0 : -1;
    if (id < 0 || !p)
        return;
    for (int i = 0; i + 9 <= length; ++i)
    {
        if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == id))
            continue;
        const int L = (p[i + 4] << 8) | p[i + 5];
        const int H = p[i + 8];
        const int start = i + 9 + H;
        int n = L - 3 - H;
        if (n <= 0 || start >= length)
            continue;
        if (n > length - start)
            n = length - start; // cut at the block's end
        m_payload.insert(m_payload.end(), p + start, p + start + n);
    }
}

int CQZPSFile::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    m_out.clear();
    if (!index || !frame || frame->frameDataLen <= 0)
        return SP_ERR_ARGUMENT;
    const int rc = CFileParseBase::GetFrameByIndex(index, frame);
    if (rc != SP_OK)
        return rc;
    m_payload.clear();
    ExtractPayload(frame->frameType, frame->frameData, frame->frameDataLen);
    m_out.swap(m_payload);
    m_payload.clear();
    frame->frameData = frame->frameBody = m_out.empty() ? nullptr : m_out.data();
    frame->frameDataLen = static_cast<int32_t>(m_out.size());
    // The indexed body length, but never past the copy (a file changed since indexing).
    if (frame->frameBodyLen > frame->frameDataLen || frame->frameBodyLen < 0)
        frame->frameBodyLen = frame->frameDataLen;
    return SP_OK;
}

int CQZPSFile::EndOfInput() { return m_stream->Flush(&m_parseBuffer, this); }

// ---------------- old format ----------------

CQZOldFile::CQZOldFile() : CFileParseBase(new (std::nothrow) CQZOldStream) {}

// The frame that causes the stop is not passed to the base, and SP_OK keeps the stop from being
// reported as a failure.
int CQZOldFile::OnFrame(SP_FrameInfo* frame)
{
    if (frame && frame->streamType == 5)
    {
        // Long-header audio ends what this reader can index.
        Stop();
        return SP_OK;
    }
    return CFileParseBase::OnFrame(frame);
}

// ---------------- Star ----------------

CStarFile::CStarFile() : CFileParseBase(new (std::nothrow) CStarStream) {}
CStarFile::~CStarFile() = default;

int CStarFile::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    const int rc = CFileParseBase::GetFrameByIndex(index, frame);
    if (rc != SP_OK)
        return rc;
    // Keeps the record as the base gave it; frames other than pictures go out in that form.
    m_saved = *frame;
    if (frame->frameType != 1)
        return SP_OK;
    switch (frame->streamType)
    {
    case 145:
    case 147:
    {
        std::vector<uint8_t> extracted;
        if (frame->streamType == 145)
            extractPsPayload(frame->frameData, frame->frameDataLen, &extracted);
        else
            extractLiyuanUnits(frame->frameData, frame->frameDataLen, &extracted);
        // The stored block comes first and the extracted payload behind it: 1000 stored and 900
        // extracted bytes make 1900, with the body at 1000. The pointers are taken after the
        // insert, which may move the buffer.
        m_out.assign(frame->frameData, frame->frameData + frame->frameDataLen);
        m_out.insert(m_out.end(), extracted.begin(), extracted.end());
        frame->frameData = m_out.data();
        frame->frameBody = m_out.data() + frame->frameDataLen;
        frame->frameBodyLen = static_cast<int32_t>(extracted.size());
        if (frame->streamType == 147)
            frame->encodeType = 4;
        break;
    }
    case 144:
    {
        // Only the body is found again: the describer's counters and remembered picture size
        // follow the order of reading, the indexed record does not.
        if (!m_hik)
            m_hik.reset(new (std::nothrow) CHikPrivateStream);
        SP_FrameInfo d = *frame;
        if (m_hik && m_hik->DescribeFrame(&d) == SP_OK)
        {
            frame->frameBody = d.frameBody;
            frame->frameBodyLen = d.frameBodyLen;
        }
        break;
    }
    case 8:
    {
        if (!m_qzav)
            m_qzav.reset(new (std::nothrow) CQZAVStream);
        if (!m_qzav)
            break;
        // The describer gets a zeroed record with just the stored bytes. Its body alone is taken
        // over; the other values come back from m_saved.
        SP_FrameInfo d;
        std::memset(&d, 0, sizeof d);
        d.frameData = frame->frameData;
        d.frameDataLen = frame->frameDataLen;
        if (m_qzav->DescribeFrame(nullptr, &d) == SP_OK)
        {
            m_saved.frameBody = d.frameBody;
            m_saved.frameBodyLen = d.frameBodyLen;
        }
        *frame = m_saved;
        break;
    }
    default:
        break;
    }
    return SP_OK;
}

// ---------------- Kaer ----------------

CKaerFile::CKaerFile() : CFileParseBase(new (std::nothrow) CKaerStream) {}

// Blocks have a 12-byte header with an id in the first two bytes and the payload length at 10,
// both low byte first. Payloads are joined as long as the id stays that of the first block, and
// placed behind a copy of the stored bytes, so frameData shows the stored form and frameBody the
// joined one.
int CKaerFile::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    m_out.clear();
    if (!index || !frame || frame->frameDataLen <= 0)
        return SP_ERR_ARGUMENT;
    const int rc = CFileParseBase::GetFrameByIndex(index, frame);
    if (rc != SP_OK)
        return rc;
    const uint8_t* p = frame->frameData;
    const int n = frame->frameDataLen;
    m_assembled.assign(p, p + n);
    int at = 0;
    uint16_t firstId = 0;
    bool first = true;
    while (at + 12 <= n)
    {
        const int len = p[at + 10] | (p[at + 11] << 8);
        if (at + 12 + len > n)
            break; // never past the bytes read back
        const uint16_t id = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
        if (first)
            firstId = id, first = false;
        else if (id != firstId)
            break;
        int from = 12, count = len;
        // The four extra header bytes are counted in len: with len = 100 the payload starts at 16
        // and has 96 bytes, while the step to the next block stays 112.
        if (frame->frameType == 2 || (p[at + 9] & 0x80))
            from = 16, count = len - 4;
        if (count > 0)
            m_assembled.insert(m_assembled.end(), p + at + from, p + at + from + count);
        at += 12 + len;
    }
    m_out.swap(m_assembled);
    m_assembled.clear();
    frame->frameData = m_out.data();
    frame->frameBody = m_out.data() + n;
    frame->frameBodyLen = static_cast<int32_t>(m_out.size()) - n;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvex
