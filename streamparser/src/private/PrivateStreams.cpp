/*
 * Cuts frames of several private formats out of a byte buffer with one shared loop.
 * CPrivateStreamBase::ParseData slides a four-byte word over the data, asks the format's
 * ParseHeader for the frame's bounds, verifies them with CheckFrame and passes the frame to
 * OnFrame. ParseHeader returns false when more bytes are needed; true with frameStatus 2 means the
 * bounds are unusable and the frame must be cut at the next start word. The formats mostly supply
 * offsets and lengths and leave the rest to LocateFrame, CommonVideo and ApplyCache, in that
 * order.
 */
#include "StreamParser/PrivateStreams.h"

#include "StreamParser/Utils.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace Orvex {
namespace StreamParser {

namespace {

uint32_t le32(CLogicData* b, int64_t p) { return b->GetLE32(static_cast<int>(p)); }
uint16_t le16(CLogicData* b, int64_t p) { return b->GetLE16(static_cast<int>(p)); }
uint32_t be32(CLogicData* b, int64_t p) { return b->GetBE32(static_cast<int>(p)); }
uint16_t be16(CLogicData* b, int64_t p) { return b->GetBE16(static_cast<int>(p)); }
// The sum is done in 64 bits, so a header length near 4 GiB cannot wrap and slip through.
bool has(CLogicData* b, int64_t start, int64_t n) { return start >= 0 && n >= 0 && start + n <= b->GetSize(); }
bool textAt(CLogicData* b, int64_t p, const char* s)
{
    const int64_t n = static_cast<int64_t>(std::strlen(s));
    if (!has(b, p, n))
        return false;
    for (int64_t k = 0; k < n; ++k)
        if (b->GetByte(static_cast<int>(p + k)) != uint8_t(s[k]))
            return false;
    return true;
}

} // namespace

// A frame that fails its checks is not dropped: it is re-cut at the next start word and still goes
// to OnFrame, once that word is in the buffer.
int CPrivateStreamBase::ParseData(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    m_receiver = receiver;
    ClearCache();
    int rc = SP_OK;
    if (!BeforeLoop(buffer, &rc))
        return rc;
    uint32_t word = 0xFFFFFFFF;
    int last = std::min(std::max(FirstPosition(), 0), std::max(buffer->GetSize() - 1, 0));
    for (int i = last; i < buffer->GetSize(); ++i)
    {
        word = (word << 8) | buffer->GetByte(i);
        int keep = 0;
        // ScanHook answers 0 to go on with the normal test, 1 after moving i over bytes it has
        // used, and 2 when it needs more data, with keep as the position to consume up to.
        const int hook = ScanHook(buffer, i, word, &keep);
        if (hook == 2)
        {
            OnParseEnd();
            return buffer->Consume(keep);
        }
        if (hook == 1)
        {
            last = i;
            word = 0xFFFFFFFF;
            continue;
        }
        // Below index 3 the word is not filled yet, and the start i - 3 would lie before the
        // buffer.
        if (!IsFrameStart(word) || i < 3)
        {
            last = i;
            continue;
        }
        SP_FrameInfo frame;
        std::memset(&frame, 0, sizeof frame);
        const int start = i - 3;
        // False means the frame is not complete yet, so the scan stops and the next call can begin
        // again at the frame's first byte.
        if (!ParseHeader(buffer, start, &frame))
        {
            OnParseEnd();
            return buffer->Consume(start);
        }
        // CheckFrame can turn a good frame into a damaged one, so it has to run before the status
        // 2 test below.
        if (frame.frameStatus == 0)
            CheckFrame(buffer, start, &frame);
        uint8_t* body = frame.frameBody;
        if (frame.frameStatus == 2)
        {
            // Re-cut at the next frame-start word.
            const int64_t headerLen =
                (frame.frameBody && frame.frameData && frame.frameBody >= frame.frameData) ? frame.frameBody - frame.frameData : 0;
            const bool found = FindFrameEnd(buffer, start, &frame);
            if (!found)
            {
                OnParseEnd();
                if (buffer->GetSize() - start <= kMaxPrivateFrame)
                    return buffer->Consume(start);
                // Beyond the size limit there is no more waiting: only the last three bytes stay,
                // as they may begin a split start word.
                return buffer->Consume(std::max(buffer->GetSize() - 3, 0));
            }
            uint8_t* p = frame.frameDataLen > 0 ? buffer->GetPointer(start, frame.frameDataLen) : nullptr;
            frame.frameData = p;
            // With usable lengths the body is taken as the tail of the frame: 116 bytes with a
            // 100-byte body put it at offset 16.
            if (!p || frame.frameBodyLen <= 0)
            {
                frame.frameBody = p;
                frame.frameBodyLen = frame.frameBodyLen > 0 ? frame.frameBodyLen : 0;
            }
            else if (frame.frameBodyLen > frame.frameDataLen)
            {
                // The next start word lies inside the body its header announced: the body ends
                // with the shorter frame.
                const int h = static_cast<int>(std::min<int64_t>(headerLen, frame.frameDataLen));
                frame.frameBody = p + h;
                frame.frameBodyLen = frame.frameDataLen - h;
            }
            else
                frame.frameBody = p + (frame.frameDataLen - frame.frameBodyLen);
            body = frame.frameBody;
        }
        // At least the start word must be passed, or i would fall back to it and the loop would
        // find the same frame again without end.
        if (frame.frameDataLen < 4)
            frame.frameDataLen = 4;
        i = start + frame.frameDataLen - 1;
        // The length can reach past the data: CTdwyStream reports 48 bytes after checking for 32.
        if (i > buffer->GetSize() - 1)
            i = buffer->GetSize() - 1;
        last = i;
        const int64_t bodyPos = (body && frame.frameData) ? start + (body - frame.frameData) : start;
        buffer->SetFramePositions(bodyPos, start);
        OnFrame(&frame);
        word = 0xFFFFFFFF;
    }
    OnParseEnd();
    if (buffer->GetSize() <= 0)
        return SP_OK;
    // Keeps the last bytes, so that a start word split between two calls is still found.
    return buffer->Consume(std::max(last - 3, 0));
}

// Confirms a length by what follows it: the next four bytes must pass IsFrameEnd. If they have not
// arrived yet, the frame is accepted unchecked rather than delayed.
void CPrivateStreamBase::CheckFrame(CLogicData* b, int start, SP_FrameInfo* f)
{
    const int64_t after = int64_t(start) + f->frameDataLen;
    if (!has(b, after, 4))
        return;
    if (IsFrameEnd(be32(b, after)))
        return;
    MarkDamaged(f, 4);
}

// Turns the frame into a request for re-cutting, which ParseData acts on. The pointers are cleared
// because the old bounds no longer count; len is only a provisional length.
void CPrivateStreamBase::MarkDamaged(SP_FrameInfo* f, int len)
{
    f->frameData = nullptr;
    f->frameBody = nullptr;
    f->frameBodyLen = 0;
    f->frameDataLen = len;
    f->frameStatus = 2;
}

// Impossible lengths are tested first; otherwise a corrupt 32-bit length would make the parser
// wait for data that never comes. Example from CHengYiStream: a stored 2 gives a frame of 20 and a
// body of -2, so the frame is marked damaged. A stored 104 gives 122 and 100, and the result is
// false until all 122 bytes are there.
bool CPrivateStreamBase::LocateFrame(CLogicData* b, int start, int64_t frameLen, int64_t bodyOff, int64_t bodyLen,
                                     SP_FrameInfo* f)
{
    if (frameLen < 4 || frameLen > kMaxPrivateFrame || bodyOff < 0 || bodyLen < 0 || bodyOff + bodyLen > frameLen)
    {
        // A length the header cannot mean: cut the frame at the next start word instead.
        MarkDamaged(f, 4);
        return true;
    }
    if (!has(b, start, frameLen))
        return false;
    uint8_t* p = b->GetPointer(start, static_cast<int>(frameLen));
    if (!p)
        return false;
    f->frameData = p;
    f->frameDataLen = static_cast<int32_t>(frameLen);
    f->frameBody = p + bodyOff;
    f->frameBodyLen = static_cast<int32_t>(bodyLen);
    return true;
}

// Fills the video fields and creates the elementary stream parser on first use. The codec is
// settled once: fixedCodec counts only while none is known, and detection is repeated on later
// frames until it succeeds. Callers write header values such as width or frame rate afterwards, so
// that these win over the parser's.
void CPrivateStreamBase::CommonVideo(SP_FrameInfo* f, int fixedCodec)
{
    f->frameType = 1;
    f->streamType = GetStreamType();
    if (fixedCodec && !m_codec)
        m_codec = fixedCodec;
    if (!m_codec && f->frameBody && f->frameBodyLen > 0)
    {
        const int d = DetectEsCodec(f->frameBody, static_cast<unsigned>(f->frameBodyLen));
        if (d == 0)
            m_codec = 1;
        else if (d == 1)
            m_codec = 2;
    }
    if (m_codec && !m_es)
    {
        if (m_codec == 1)
            m_es.reset(new CMPEG4ESParser);
        else
            m_es.reset(new CH264ESParser);
    }
    f->encodeType = m_codec;
    f->frameSeq = ++m_videoSeq;
    if (m_es && f->frameBody && f->frameBodyLen > 0)
        m_es->GetFrameInfo(f->frameBody, f->frameBodyLen, f);
    // GetFrameInfo receives the whole structure, so the codec is written again after it.
    f->encodeType = m_codec;
    f->deinterlace = 2;
}

// Call this after frameSubType is set. A video frame with subtype 0 is stored as the reference,
// and other frames take fields from it; with m_helperCache set, FillFromKeyFrame takes over both
// cases.
void CPrivateStreamBase::ApplyCache(SP_FrameInfo* f)
{
    if (m_helperCache)
    {
        FillFromKeyFrame(f);
        return;
    }
    if (f->frameType == 1 && f->frameSubType == 0)
        m_cache = *f;
    else
        TakeKeyFrameFields(f, m_cache);
}

// ---- Dali ----

int CDaliStream::ScanHook(CLogicData* b, int& i, uint32_t word, int* keepFrom)
{
    if (word != 0x44414C49 || i < 3) // "DALI"
        return 0;
    const int d = i - 3;
    // Telling the two tags apart takes seven bytes, so a partial tag is left for the next call.
    if (!has(b, d, 7))
    {
        *keepFrom = d;
        return 2;
    }
    if (textAt(b, d, "DALI264"))
        m_mode = 2;
    else if (textAt(b, d, "DALIMP4"))
        m_mode = 1;
    // Stops on the tag's last byte; the loop's own increment then moves behind it.
    i = d + 6;
    return 1;
}

bool CDaliStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 24))
        return false;
    f->streamType = 133;
    f->frameType = 1;
    const uint8_t b13 = b->GetByte(start + 13);
    // The last tag seen picks the layout: mode 2 has a 24-byte header with a 32-bit length at 20,
    // otherwise it is 16 bytes with a 16-bit length at 14.
    const int hdr = m_mode == 2 ? 24 : 16;
    if ((m_mode == 2 && b13 != 1) || (m_mode == 1 && b13 > 1))
    {
        MarkDamaged(f, 4);
        return true;
    }
    const int64_t body = m_mode == 2 ? int64_t(be32(b, start + 20)) : int64_t(be16(b, start + 14));
    if (!LocateFrame(b, start, hdr + body, hdr, body, f))
        return false;
    if (f->frameStatus == 2)
        return true;
    CommonVideo(f, m_mode == 2 ? 2 : 1);
    if (m_mode == 2)
    {
        const uint32_t t = be32(b, start + 16);
        f->timeStamp = static_cast<int32_t>(t);
        time_t tt = static_cast<time_t>(t);
        struct tm tmv;
        // The value is taken as seconds since 1970 and converted to local time, so the date fields
        // depend on the machine's time zone.
        if (localtime_r(&tt, &tmv))
        {
            f->year = tmv.tm_year + 1900;
            f->month = tmv.tm_mon + 1;
            f->day = tmv.tm_mday;
            f->hour = tmv.tm_hour;
            f->minute = tmv.tm_min;
            f->second = tmv.tm_sec;
        }
    }
    else if (m_es && f->frameBody)
        f->frameSubType = m_es->GetFrameType(f->frameBody, f->frameBodyLen);
    ApplyCache(f);
    return true;
}

int CDaliStream::SetFrameLength(int start, uint32_t word, int endPos, SP_FrameInfo* f)
{
    CStreamParseBase::SetFrameLength(start, word, endPos, f);
    // A re-cut frame takes its body length from the real end, not from the header: 30 bytes less a
    // 24-byte header leave 6, and a frame shorter than its header gives 0.
    f->frameBodyLen = std::max(f->frameDataLen - (m_mode == 2 ? 24 : 16), 0);
    return f->frameDataLen;
}

// ---- Dvr ----

bool CDvrStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 16))
        return false;
    const int64_t body = le32(b, start + 4);
    if (!LocateFrame(b, start, 16 + body, 16, body, f))
        return false;
    f->streamType = 139;
    f->frameType = 1;
    if (f->frameStatus == 2)
        return true;
    CommonVideo(f, 0);
    ApplyCache(f);
    return true;
}

int CDvrStream::SetFrameLength(int start, uint32_t word, int endPos, SP_FrameInfo* f)
{
    CStreamParseBase::SetFrameLength(start, word, endPos, f);
    f->frameBodyLen = std::max(f->frameDataLen - 16, 0);
    return f->frameDataLen;
}

// ---- HengYi ----

bool CHengYiStream::BeforeLoop(CLogicData* b, int* rc)
{
    if (m_started)
        return true;
    uint32_t word = 0xFFFFFFFF;
    const int size = b->GetSize();
    for (int i = 0; i < size; ++i)
    {
        word = (word << 8) | b->GetByte(i);
        if (i < 3)
            continue;
        if (word == 0x000001C7)
        {
            m_started = true;
            return true;
        }
        if (word == 0x000001C6)
        {
            const int h = i - 3;
            if (!has(b, h, 19))
            {
                *rc = b->Consume(h);
                return false;
            }
            m_videoRate = le16(b, h + 10);
            m_audioRate = le16(b, h + 12);
            m_started = true;
            return true;
        }
    }
    *rc = size > 0 ? b->Consume(std::max(size - 3, 0)) : SP_OK;
    return false;
}

bool CHengYiStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 22))
        return false;
    f->streamType = 129;
    const uint8_t kind = b->GetByte(start + 4);
    if (kind != 1 && kind != 2 && kind != 8)
    {
        MarkDamaged(f, 4);
        return true;
    }
    // The stored length counts from offset 18, while the body starts at 22, so four of the counted
    // bytes are still header.
    const int64_t v = le32(b, start + 14);
    if (!LocateFrame(b, start, v + 18, 22, v - 4, f))
        return false;
    if (f->frameStatus == 2)
        return true;
    if (kind == 8)
    {
        f->frameType = 2;
        f->samplesPerSec = m_audioRate;
        f->channels = 1;
        f->bitsPerSample = 16;
        f->frameSeq = ++m_audioSeq;
        return true;
    }
    CommonVideo(f, 0);
    if (m_videoRate)
        f->frameRate = m_videoRate;
    ApplyCache(f);
    return true;
}

// ---- HuangHe ----

bool CHuangHeStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 44))
        return false;
    // A stored 132 means a 144-byte frame with a 100-byte body at offset 44.
    const int64_t v = le32(b, start + 4);
    if (!LocateFrame(b, start, v + 12, 44, v - 32, f))
        return false;
    f->streamType = 130;
    f->frameType = 1;
    if (f->frameStatus == 2)
        return true;
    f->timeStamp = static_cast<int32_t>(le32(b, start + 36));
    CommonVideo(f, 0);
    f->frameRate = le16(b, start + 28);
    f->height = le16(b, start + 24);
    f->width = le16(b, start + 22);
    ApplyCache(f);
    return true;
}

// ---- LangChi ----

bool CLangChiStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 88))
        return false;
    f->streamType = 131;
    const bool audio = le32(b, start + 12) == 16;
    const int64_t body = le32(b, start + (audio ? 24 : 20));
    // A body of 100 gives a 128-byte frame with the body at 28. The text at 28 marks 32 further
    // header bytes, which makes it 160 and 60.
    int64_t frame = body + 28;
    if (!audio && textAt(b, start + 28, "LAUNCHDIGITAL"))
        frame += 32;
    if (!LocateFrame(b, start, frame, frame - body, body, f))
        return false;
    if (f->frameStatus == 2)
        return true;
    f->timeStamp = static_cast<int32_t>(le32(b, start + 4));
    if (audio)
    {
        f->frameType = 2;
        f->frameSeq = ++m_audioSeq;
        return true;
    }
    CommonVideo(f, textAt(b, start + 48, "H264") ? 2 : 0);
    f->width = le16(b, start + 56);
    f->height = le16(b, start + 58);
    ApplyCache(f);
    return true;
}

// ---- Lvff ----

bool CLvffStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 16))
        return false;
    // The count starts at offset 8 and includes eight more header bytes: a stored 108 means a
    // 116-byte frame with a body of 100.
    const int64_t v = le32(b, start + 4);
    if (!LocateFrame(b, start, v + 8, 16, v - 8, f))
        return false;
    f->streamType = 134;
    f->frameType = 1;
    if (f->frameStatus == 2)
        return true;
    f->timeStamp = static_cast<int32_t>(le32(b, start + 8));
    CommonVideo(f, 0);
    f->frameRate = le16(b, start + 14);
    ApplyCache(f);
    return true;
}

// ---- Mdvrx ----

bool CMdvrxStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 168))
        return false;
    const bool key = be32(b, start) == 0x30306463;
    const int hdr = key ? 168 : 64;
    int end = -1;
    uint32_t word = 0xFFFFFFFF;
    const int size = b->GetSize();
    // The length comes from searching for the next end word, not from a header field. The search
    // starts at offset 100, so a match nearer to the start is not seen.
    for (int i = start + 100; i < size; ++i)
    {
        word = (word << 8) | b->GetByte(i);
        if (i >= start + 103 && IsFrameEnd(word))
        {
            end = i - 3;
            break;
        }
    }
    if (end < 0)
    {
        if (size - start > kMaxPrivateFrame)
        {
            MarkDamaged(f, 4);
            return true;
        }
        return false;
    }
    // A frame may be shorter than the header assumed for it: a key frame of 120 bytes gets an
    // empty body at 120 instead of being marked damaged.
    const int64_t frame = end - start;
    if (!LocateFrame(b, start, frame, std::min<int64_t>(hdr, frame), std::max<int64_t>(frame - hdr, 0), f))
        return false;
    f->streamType = 137;
    f->frameType = 1;
    if (f->frameStatus == 2)
        return true;
    CommonVideo(f, textAt(b, start + 4, "H264") ? 2 : 0);
    f->frameSubType = key ? 0 : 1;
    ApplyCache(f);
    return true;
}

// ---- Pu8000 ----

bool CPu8000Stream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 24))
        return false;
    f->streamType = 138;
    if (le32(b, start + 4) != 1)
    {
        MarkDamaged(f, 8);
        return true;
    }
    const int64_t body = le32(b, start + 16);
    if (!LocateFrame(b, start, 24 + body, 24, body, f))
        return false;
    if (f->frameStatus == 2)
        return true;
    const uint8_t kind = b->GetByte(start + 21);
    if (kind == 0)
    {
        f->frameType = 2;
        return true;
    }
    // Other kinds are still delivered with their bounds, but with frameType left at 0 and without
    // touching codec, counter or cache.
    if (kind != 5 && kind != 8 && kind != 23)
        return true;
    CommonVideo(f, 0);
    ApplyCache(f);
    return true;
}

// Replaces the base check: it tests the frame's own first two words and not the bytes behind it.
void CPu8000Stream::CheckFrame(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (le32(b, start) != 1 || le32(b, start + 4) != 1)
        MarkDamaged(f, 8);
}

// ---- Sanli ----

bool CSanliStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 32))
        return false;
    f->streamType = 143;
    f->frameType = 1;
    if (b->GetByte(start + 15) != 1)
    {
        MarkDamaged(f, 4);
        return true;
    }
    const int64_t body = le32(b, start + 4);
    if (!LocateFrame(b, start, 32 + body, 32, body, f))
        return false;
    if (f->frameStatus == 2)
        return true;
    CommonVideo(f, 0);
    ApplyCache(f);
    return true;
}

// ---- Tdwy ----

bool CTdwyStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 32))
        return false;
    f->streamType = 132;
    const uint32_t kind = be32(b, start);
    if (kind == 0x0001A000)
    {
        // Waits for four bytes beyond the 324, so that CheckFrame has its word to test.
        if (!has(b, start, 328))
            return false;
        LocateFrame(b, start, 324, 4, 320, f);
        f->frameType = 2;
        return true;
    }
    if (kind != 0x00000002)
    {
        f->frameType = 0;
        f->frameDataLen = 48;
        f->frameBodyLen = 44;
        return true;
    }
    const int64_t body = le32(b, start + 20);
    // Waits for the word behind the frame as well. Oversized lengths skip the wait, because
    // LocateFrame marks them damaged anyway.
    if (body <= kMaxPrivateFrame && !has(b, start, 32 + body + 4))
        return false;
    if (!LocateFrame(b, start, 32 + body, 32, body, f))
        return false;
    f->frameType = 1;
    if (f->frameStatus == 2)
        return true;
    CommonVideo(f, 0);
    f->timeStamp = static_cast<int32_t>(le32(b, start + 16));
    --m_videoSeq; // the header carries the sequence number
    f->frameSeq = static_cast<int32_t>(le32(b, start + 12));
    ApplyCache(f);
    return true;
}

// ---- Zwsj ----

bool CZwsjStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 8))
        return false;
    f->streamType = 142;
    f->frameType = 1;
    uint32_t word = 0xFFFFFFFF;
    const int size = b->GetSize();
    int end = -1;
    // The next start word ends the frame, as no length is read from the header. A SKIP word found
    // before it makes the frame damaged.
    for (int i = start + 8; i < size; ++i)
    {
        word = (word << 8) | b->GetByte(i);
        if (i < start + 11)
            continue;
        if (word == 0x534B4950) // "SKIP"
        {
            MarkDamaged(f, 4);
            return true;
        }
        if (IsFrameStart(word))
        {
            end = i - 3;
            break;
        }
    }
    if (end < 0)
    {
        if (size - start > kMaxPrivateFrame)
        {
            MarkDamaged(f, 4);
            return true;
        }
        return false;
    }
    if (!LocateFrame(b, start, end - start, 8, end - start - 8, f))
        return false;
    if (f->frameStatus == 2)
        return true;
    CommonVideo(f, 0);
    ApplyCache(f);
    return true;
}

} // namespace StreamParser
} // namespace Orvex
