/*
 * Cuts AVI, WAV, Liyuan, Kaer and Star recordings into frames and describes each one in an
 * SP_FrameInfo for the receiver. Input arrives in pieces: a parser walks the buffered bytes, and
 * when a header or frame is incomplete it consumes up to that point and sees those bytes again on
 * the next call. Positions beyond the buffer are remembered through the m_skip and m_resume
 * members. The AVI and Liyuan classes supply hooks to a shared scanning loop, while WAV, Kaer and
 * Star run loops of their own. Where a frame's bytes must be rearranged, a copy goes into m_store,
 * which is cleared when the next ParseData begins.
 */
#include "StreamParser/ChunkStreams.h"

#include "StreamParser/PSStream.h"
#include "StreamParser/QZAVStream.h"
#include "StreamParser/SPLog.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace Orvex {
namespace StreamParser {

namespace {
// The caller must guarantee four readable bytes; no terminator is needed. Folding the case lets
// one comparison match both "xvid" and "XVID".
std::string upper4(const uint8_t* p)
{
    std::string s(reinterpret_cast<const char*>(p), 4);
    // The cast to unsigned char matters because toupper has undefined behaviour for negative
    // values, which bytes above 0x7F would give where char is signed.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
// Largest header list (or index block) waited for before it is given up as damage.
const int kMaxHeaderWait = 4 * 1024 * 1024;

// A Liyuan picture (its 16-byte header, body and end mark) with the units of its body behind it,
// in `joined`; false when the body holds none.
bool joinLiyuanUnits(const uint8_t* frame, int length, std::vector<uint8_t>* joined)
{
    joined->clear();
    // The smallest picture is the 16-byte header plus the 4-byte end mark, with an empty body.
    if (length < 20)
        return false;
    // Held in 64 bits so that adding 16 cannot wrap around and slip past the bounds check below.
    const int64_t body = readLE32(frame + 4);
    if (16 + body > length)
        return false;
    // The picture is copied first and the units are appended to it, so callers can split the
    // result at offset `length`. A false result may still leave the bare picture in `joined`.
    joined->assign(frame, frame + length);
    extractLiyuanUnits(frame + 16, static_cast<int>(body), joined);
    return joined->size() > size_t(length);
}
} // namespace

// Appends to `out` without clearing it, which joinLiyuanUnits relies on to keep the picture in
// front. `p` must not point into `out`, because an insert can reallocate it. Returns 0 even when
// no unit was found, so callers look at the size of `out`.
int extractLiyuanUnits(const uint8_t* p, int length, std::vector<uint8_t>* out)
{
    if (!p || !out)
        return -1;
    int i = 0;
    // The bound keeps p[i + 5], the furthest byte read below, inside the buffer.
    while (i < length - 5)
    {
        if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1))
        {
            ++i;
            continue;
        }
        // The low five bits are the H.264 unit type: 7 and 8 are parameter sets, 1 and 5 are
        // slices. Other types keep `take` at -1 and are passed over.
        const int type = p[i + 4] & 0x1F;
        int64_t take = -1;
        // Lengths sit in front of the start code; a start code at the very start has none.
        const int64_t far = i >= 4 ? int64_t(p[i - 4] | (p[i - 3] << 8)) : -1;
        // The length counts the start code too. It is fixed for type 7 and otherwise a
        // little-endian pair in front of the start code. With bytes 0x20 0x01 at i - 4, `far` is
        // 288; with the same bytes at i - 3, a slice whose next byte is below 0x81 takes 288 + 1 =
        // 289.
        if (type == 7)
            take = 16;
        else if (type == 8)
            take = far;
        else if (type == 1 || type == 5)
            take = p[i + 5] < 0x81 ? (i >= 3 ? int64_t(p[i - 3] | (p[i - 2] << 8)) + 1 : -1) : far;
        // Without a usable length the search moves on by a single byte, which also guarantees that
        // the loop advances.
        if (take <= 0)
        {
            ++i;
            continue;
        }
        // A length running past the input is cut to what is there, so the last unit may come out
        // short.
        take = std::min<int64_t>(take, length - i);
        out->insert(out->end(), p + i, p + i + take);
        i += static_cast<int>(take);
    }
    return 0;
}

// ---------------- AVI ----------------

bool CAVIStream::IsFrameStart(uint32_t w)
{
    // The word is read big-endian, so the two stream digits are in the high half and the chunk
    // kind in the low half. "01wb" is 0x30317762 and yields kind 2. A match records m_kind and
    // m_hint, which ParseHeader reads afterwards; a mismatch leaves both as they were.
    const uint8_t a = w >> 24, c = (w >> 16) & 0xFF;
    if (!std::isdigit(a) || !std::isdigit(c))
        return false;
    const uint16_t t = w & 0xFFFF;
    if (t == 0x6462) // db
        m_kind = 1, m_hint = 0;
    else if (t == 0x6463) // dc
        m_kind = 1, m_hint = 1;
    else if (t == 0x7762) // wb
        m_kind = 2, m_hint = 0;
    else
        return false;
    return true;
}

// Tells whether a word may follow a frame: another frame chunk, JUNK, or an index. It can set
// m_stop as a side effect, so a caller that merely looks ahead has to restore that flag.
bool CAVIStream::IsFrameEnd(uint32_t w)
{
    const uint16_t t = w & 0xFFFF;
    if (std::isdigit((w >> 16) & 0xFF) && (t == 0x6462 || t == 0x6463 || t == 0x7762))
        return true;
    if (w == 0x4A554E4B || w == 0x69783030 || w == 0x69783031)
        return true;
    if (w == 0x69647831) // idx1
    {
        // Without OpenDML indexes, idx1 closes the stream. With them, more frames may follow it.
        if (!m_openDml)
            m_stop = true;
        return true;
    }
    return false;
}

void CAVIStream::readHeaderList(const uint8_t* list, int length)
{
    // list: "LIST", size, "hdrl", "avih", size, main header (56 bytes at 20).
    int at = 76;
    // One pass needs 76 bytes: the 12-byte LIST head, the 8-byte strh chunk head and the 56-byte
    // stream header. This keeps the fixed reads below within the list.
    while (at + 12 + 8 + 56 <= length)
    {
        const uint8_t* s = list + at;
        if (std::memcmp(s, "LIST", 4) != 0 || std::memcmp(s + 12, "strh", 4) != 0)
            break;
        const int64_t size = readLE32(s + 4);
        // The declared list size is clamped to the header list, so a damaged size cannot carry the
        // strf checks or the indx search outside it.
        const int64_t end = std::min<int64_t>(at + 8 + size, length);
        const uint8_t* strh = s + 20;
        const int64_t strhSize = readLE32(s + 16);
        // Offsets within the list; sizes are checked against the list before anything is read.
        const int64_t strfAt = int64_t(at) + 20 + strhSize;
        const bool strfOk = strfAt + 8 <= end && std::memcmp(list + strfAt, "strf", 4) == 0;
        const uint8_t* strf = strfOk ? list + strfAt : nullptr;
        if (std::memcmp(strh, "vids", 4) == 0)
        {
            // If there are several video stream lists, the later one replaces the values of the
            // earlier.
            std::memcpy(m_videoHeader, strh, 56);
            const uint32_t scale = readLE32(strh + 20), rate = readLE32(strh + 24);
            // Integer division drops the fraction: rate 30000 over scale 1001 gives 29. A scale of
            // 0 gives rate 0 instead of a division by zero.
            m_rate = scale ? static_cast<int>(rate / scale) : 0;
            if (strfOk && strfAt + 8 + 40 <= end)
                std::memcpy(m_bitmap, strf + 8, 40);
            const std::string cc = upper4(strh + 4);
            // These numbers steer ParseHeader: 1 and 2 select an elementary stream parser, 3 gets
            // its own frame subtype, and 0 makes it detect the codec from the first frame's bytes.
            if (cc == "XVID" || cc == "DIVX" || cc == "FMP4" || cc == "M4S2" || cc == "N264")
                m_videoCodec = 1;
            else if (cc == "H264" || cc == "X264")
                m_videoCodec = 2;
            else if (cc == "MJPG" || cc == "JPEG")
                m_videoCodec = 3;
            else if (cc == "MJP2")
                m_videoCodec = 6;
            else if (cc == "MP43" || cc == "DIV3")
                m_videoCodec = 39;
            else if (cc == "MP42")
                m_videoCodec = 38;
            else if (cc == "WMV1")
                m_videoCodec = 40;
            else if (cc == "WMV2")
                m_videoCodec = 41;
            else
                m_videoCodec = 0;
        }
        else if (std::memcmp(strh, "auds", 4) == 0)
        {
            std::memcpy(m_audioHeader, strh, 56);
            if (strfOk && strfAt + 8 + 16 <= end)
            {
                // At least 16 bytes are present here; up to 4 more are taken if the chunk has
                // them, but not beyond the end of the list.
                const int64_t n = std::min<int64_t>(20, end - (strfAt + 8));
                std::memcpy(m_wave, strf + 8, static_cast<size_t>(n));
                m_haveAudioFormat = true;
                switch (readLE16(m_wave))
                {
                case 1: m_audioCodec = 16; break;
                case 2: m_audioCodec = 13; break;
                case 6: m_audioCodec = 14; break;
                case 7: m_audioCodec = 22; break;
                case 0x14: m_audioCodec = 25; break;
                case 0x55: m_audioCodec = 33; break;
                case 0x40: m_audioCodec = 11; break;
                case 0x44: m_audioCodec = 8; break;
                case 0x1600: m_audioCodec = 26; break;
                default: m_audioCodec = 0; break;
                }
            }
        }
        // An "indx" chunk in a stream list marks an OpenDML file, where index chunks lie between
        // the frames and must be stepped over rather than treated as the end.
        for (int64_t k = at; k + 4 <= end; ++k)
            if (std::memcmp(list + k, "indx", 4) == 0)
                m_openDml = true;
        // A stream list that does not fit in the header list ends the walk (a size read as
        // negative would lead it before the list).
        if (size <= 0 || size + 8 > int64_t(length) - at)
            break;
        at += static_cast<int>(size) + 8;
    }
}

// Returns 1 when parsing can start, -1 when more input is needed and *at is the first byte to
// keep, and 0 when nothing was found. A frame chunk met before any header list also counts as a
// start, so a stream joined midway still parses, with the codec left to detection.
int CAVIStream::findHeader(CLogicData* b, int* at)
{
    const int size = b->GetSize();
    uint32_t w = 0xFFFFFFFF;
    for (int i = 0; i < size; ++i)
    {
        w = (w << 8) | b->GetByte(i);
        if (i < 3)
            continue;
        const int s = i - 3;
        int listAt = -1;
        if (w == 0x52494646) // RIFF
        {
            // The RIFF head takes 12 bytes and the list head behind it another 12; both must be
            // present before the list size can be read.
            if (s + 24 > size)
            {
                *at = s;
                return -1;
            }
            listAt = s + 12;
        }
        else if (w == 0x4C495354) // LIST
        {
            if (s + 12 > size)
            {
                *at = s;
                return -1;
            }
            if (b->GetBE32(s + 8) == 0x6864726C) // hdrl inside: keep scanning
                listAt = s;
            else
                continue;
        }
        else if (IsFrameStart(w))
        {
            m_headerRead = true;
            *at = s;
            return 1;
        }
        else
            continue;
        // The stored size leaves out the tag and the size field, hence the 8. The sum is made in
        // 64 bits so that a huge size cannot wrap to a small one.
        const int64_t listSize = int64_t(b->GetLE32(listAt + 4)) + 8;
        if (listSize > kMaxHeaderWait)
        {
            // Damage, not a header list worth waiting for.
            continue;
        }
        if (listAt + listSize > size)
        {
            *at = s;
            return -1;
        }
        const uint8_t* list = b->GetPointer(listAt, static_cast<int>(listSize));
        if (!list)
            return 0;
        readHeaderList(list, static_cast<int>(listSize));
        m_headerRead = true;
        *at = static_cast<int>(listAt + listSize);
        return 1;
    }
    return 0;
}

// Runs ahead of each scan. True lets the scan go on from m_firstPosition; false ends the call with
// *rc as its result. After m_stop, all input but one byte is discarded.
bool CAVIStream::BeforeLoop(CLogicData* b, int* rc)
{
    const int size = b->GetSize();
    if (m_stop)
    {
        *rc = size > 0 ? b->Consume(size - 1) : SP_OK;
        return false;
    }
    m_firstPosition = 0;
    if (m_headerRead)
    {
        // An index chunk that ran past the previous input leaves a remainder to step over. If it
        // also covers this whole input, the remainder is recorded again; otherwise scanning starts
        // right behind it.
        const int64_t skip = m_skip.Take(b);
        if (skip > 0 && skip >= size)
        {
            // Still inside an index chunk.
            m_skip.Set(b, size - 1, skip);
            *rc = b->Consume(size - 1);
            return false;
        }
        m_firstPosition = static_cast<int>(skip);
        return true;
    }
    int at = 0;
    // When nothing is found the last three bytes stay, so a tag split between two inputs, such as
    // "RI" and then "FF", is still recognised.
    const int found = findHeader(b, &at);
    if (found == 1)
        return true;
    // An incomplete header list is kept until it is whole instead of being dropped with the input.
    if (found == -1)
        *rc = b->Consume(at);
    else
        *rc = size > 0 ? b->Consume(std::max(size - 3, 0)) : SP_OK;
    return false;
}

// `i` is the last byte of the word `w`. Returns 0 to leave the word to the caller, 1 after moving
// `i` over a chunk, and 2 to end the scan with *keepFrom as the first byte to keep.
int CAVIStream::ScanHook(CLogicData* b, int& i, uint32_t w, int* keepFrom)
{
    if (i < 3)
        return 0;
    const int s = i - 3;
    if (m_stop)
    {
        *keepFrom = std::max(b->GetSize() - 1, 0);
        return 2;
    }
    const bool index = w == 0x69783030 || w == 0x69783031 || (w == 0x69647831 && m_openDml);
    if (w == 0x69647831 && !m_openDml)
    {
        m_stop = true;
        *keepFrom = std::max(b->GetSize() - 1, 0);
        return 2;
    }
    if (!index && !IsFrameStart(w))
        return 0;
    // The chunk's size field has not arrived, so the scan stops at the tag and reads it again with
    // more input.
    if (s + 8 > b->GetSize())
    {
        *keepFrom = s;
        return 2;
    }
    const uint32_t size = b->GetLE32(s + 4);
    if (index)
    {
        const int64_t next = int64_t(s) + 8 + size;
        if (next > b->GetSize())
        {
            // Stepped over as it arrives: an index is not held in memory to be skipped.
            const int keep = b->GetSize() - 1;
            m_skip.Set(b, keep, next);
            *keepFrom = keep;
            return 2;
        }
        // Leaves `i` on the last byte of the index. An index at 100 with size 24 ends at 132, so
        // `i` becomes 131.
        i = static_cast<int>(next) - 1;
        return 1;
    }
    // An empty chunk carries no frame: `i` goes to the last byte of its 8-byte head.
    if (size == 0)
    {
        i = s + 7;
        return 1;
    }
    return 0;
}

// Returns false while the frame is incomplete. True means `f` is filled in, possibly with a damage
// status.
bool CAVIStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (m_stop || start + 8 > b->GetSize())
        return false;
    // Called for its side effect: m_kind and m_hint must describe this chunk, not one the scan saw
    // before.
    IsFrameStart(b->GetBE32(start));
    const int64_t size = b->GetLE32(start + 4);
    // Checked before the wait for the whole frame, otherwise a damaged size would hold the stream
    // until that much input had come. It also keeps the narrowing to 32 bits below within range.
    if (size > kMaxPrivateFrame)
    {
        MarkDamaged(f, 4);
        return true;
    }
    // The 5 extra bytes are what CheckFrame needs behind the frame: two overlapping 4-byte words,
    // the second starting one byte later.
    if (start + size + 8 + 5 > b->GetSize())
        return false;
    f->frameBodyLen = static_cast<int32_t>(size);
    f->frameDataLen = static_cast<int32_t>(size + 8);
    f->deinterlace = 2;
    f->streamType = 14;
    f->frameType = m_kind;
    f->frameSubType = m_hint;
    uint8_t* p = b->GetPointer(start, f->frameDataLen);
    if (!p)
    {
        f->frameStatus = 2;
        return true;
    }
    f->frameData = p;
    f->frameBody = p + 8;
    if (m_kind == 1)
    {
        if (m_videoCodec == 3)
            f->frameSubType = 8;
        // The elementary stream parser is created at the first video frame that settles the codec,
        // and is kept for later ones. While detection fails, m_videoCodec stays 0 and the next
        // frame is tried.
        if (!m_es && m_videoCodec != 3)
        {
            int codec = m_videoCodec;
            if (codec == 0)
            {
                const int d = DetectEsCodec(f->frameBody, static_cast<unsigned>(f->frameBodyLen));
                codec = d == 0 ? 1 : d == 1 ? 2 : 0;
                if (codec)
                    m_videoCodec = codec;
            }
            if (codec == 1)
                m_es.reset(new CMPEG4ESParser);
            else if (codec == 2)
                m_es.reset(new CH264ESParser);
        }
        const int32_t bw = static_cast<int32_t>(readLE32(m_bitmap + 4));
        // A bitmap header may store a negative height for top-down rows, so the sign is dropped.
        const int32_t bh = std::abs(static_cast<int32_t>(readLE32(m_bitmap + 8)));
        f->encodeType = m_videoCodec;
        // With no elementary stream parser, size and rate can come only from the container
        // headers.
        if (!m_es)
        {
            if (m_videoCodec != 3)
                f->frameSubType = 0;
            f->width = bw;
            f->height = bh;
            f->frameRate = m_rate;
            f->frameSeq = ++m_videoSeq;
            return true;
        }
        const int type = m_es->GetFrameType(f->frameBody, f->frameBodyLen);
        if (type == -1)
        {
            f->frameStatus = 4;
            return true;
        }
        f->frameSubType = type;
        m_es->GetFrameInfo(f->frameBody, f->frameBodyLen, f);
        // Set again after GetFrameInfo so that the container's codec and kind stand, whatever the
        // parser wrote.
        f->encodeType = m_videoCodec;
        f->frameType = 1;
        // Falls back to the container's size when the parser found none for a subtype 0 frame.
        if (f->frameSubType == 0 && (f->width == 0 || f->height == 0))
        {
            f->width = bw;
            f->height = bh;
        }
        f->frameRate = m_rate;
        ApplyCache(f);
        f->frameSeq = ++m_videoSeq;
        return true;
    }
    if (m_haveAudioFormat && m_audioCodec)
    {
        f->encodeType = m_audioCodec;
        f->samplesPerSec = static_cast<int32_t>(readLE32(m_wave + 4));
        f->channels = readLE16(m_wave + 2);
        f->audioBitRate = static_cast<int32_t>(readLE32(m_wave + 8) * 8);
        // Derived from the rates when both are known: 8000 bytes per second is 64000 bits, and at
        // 8000 samples per second that gives 8. The result covers all channels together, so 16-bit
        // stereo gives 32. Results above 63 are replaced by 16.
        f->bitsPerSample = (f->audioBitRate && f->samplesPerSec) ? f->audioBitRate / f->samplesPerSec : readLE16(m_wave + 14);
        if (f->bitsPerSample > 63)
            f->bitsPerSample = 16;
    }
    else
    {
        // With no format chunk or an unmapped format tag, fixed defaults are reported so that the
        // frame still goes out.
        f->encodeType = 16;
        f->samplesPerSec = 8000;
        f->channels = 1;
        f->bitsPerSample = 16;
    }
    f->frameSeq = ++m_audioSeq;
    return true;
}

void CAVIStream::CheckFrame(CLogicData* b, int start, SP_FrameInfo* f)
{
    const int end = start + f->frameDataLen;
    if (end + 5 > b->GetSize())
        return;
    // RIFF pads odd-sized chunks with one byte, so the next tag may start at `end` or one byte
    // later. The frame is marked if neither word fits, except when both are zero.
    const uint32_t w0 = b->GetBE32(end), w1 = b->GetBE32(end + 1);
    const bool stop = m_stop;
    if ((w0 || w1) && !IsFrameEnd(w0) && !IsFrameEnd(w1))
        f->frameStatus = 2;
    m_stop = stop; // looking ahead at an index is not reaching it
}

// ---------------- WAV ----------------

int CWavStream::ParseData(CLogicData* b, IFrameCallBack* receiver)
{
    if (!b || !receiver)
        return SP_ERR_ARGUMENT;
    const int size = b->GetSize();
    if (size <= 0)
        return SP_OK;
    // The resume position is clamped to the input because it can lie beyond a short buffer.
    int pos = static_cast<int>(std::min<int64_t>(m_resume.Take(b), size));
    if (!m_formatRead)
    {
        // The format fields end at byte 36, so everything is kept until they are complete. They
        // are read once, at fixed offsets.
        if (size < 36)
            return b->Consume(0);
        const uint8_t* h = b->GetPointer(16, 20);
        if (!h)
            return b->Consume(0);
        m_tag = readLE16(h + 4);
        m_channels = readLE16(h + 6);
        m_rate = readLE32(h + 8);
        m_byteRate = readLE32(h + 12);
        m_blockAlign = readLE16(h + 16);
        m_bits = readLE16(h + 18);
        // A block align of 0 would cut nothing and hold the stream forever.
        if (m_tag == 17 && m_blockAlign)
            m_frameSize = m_blockAlign;
        m_formatRead = true;
    }
    if (!m_dataFound)
    {
        int at = -1;
        // Chunks between the format and the audio are passed over by searching for the word
        // itself, from the start of the buffer.
        for (int i = 0; i + 4 <= size; ++i)
            if (b->GetBE32(i) == 0x64617461) // data
            {
                at = i;
                break;
            }
        if (at < 0)
            return b->Consume(0);
        // The chunk's size has not arrived yet: wait for it rather than lose the word.
        if (at + 8 > size)
            return b->Consume(at);
        m_dataLength = b->GetLE32(at + 4);
        m_dataFound = true;
        pos = at + 8;
    }
    // m_cut counts audio bytes delivered across calls, so the loop stops at the declared end of
    // the data chunk even if more input follows. With 1000 bytes of audio and a frame size of 400,
    // the frames are 400, 400 and 200 bytes.
    while (m_cut < m_dataLength)
    {
        const int64_t n = std::min<int64_t>(m_frameSize, m_dataLength - m_cut);
        if (n <= 0 || pos + n > size)
            break;
        uint8_t* p = b->GetPointer(pos, static_cast<int>(n));
        if (!p)
            return b->Consume(pos);
        SP_FrameInfo f;
        std::memset(&f, 0, sizeof f);
        f.frameType = 2;
        f.streamType = 17;
        f.encodeType = m_tag == 1 ? 16 : m_tag == 17 ? 9 : 0;
        f.channels = m_channels;
        f.samplesPerSec = static_cast<int32_t>(m_rate);
        // Depths other than 8 and 16 are reported as 16; a 4-bit format therefore shows 16.
        f.bitsPerSample = (m_bits == 8 || m_bits == 16) ? m_bits : 16;
        f.frameSeq = ++m_counter;
        f.frameData = f.frameBody = p;
        f.frameDataLen = f.frameBodyLen = static_cast<int32_t>(n);
        b->SetFramePositions(pos, pos);
        receiver->OnFrame(&f);
        pos += static_cast<int>(n);
        m_cut += n;
    }
    if (m_cut >= m_dataLength)
    {
        // The data chunk is used up: what follows (other chunks) holds no audio.
        return b->Consume(size - 1);
    }
    // Keep the next frame's bytes; a frame that ended with the buffer leaves one byte that is
    // stepped over next time, so that the stream offsets keep counting.
    const int keep = std::min(pos, size - 1);
    m_resume.Set(b, keep, pos);
    return b->Consume(keep);
}

// ---------------- Liyuan ----------------

int CLiyuanStream::ParseData(CLogicData* b, IFrameCallBack* r)
{
    m_store.clear();
    return CPrivateStreamBase::ParseData(b, r);
}

bool CLiyuanStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (start + 16 > b->GetSize())
        return false;
    const int64_t body = b->GetLE32(start + 4);
    // The frame spans header, body and 4-byte end mark, hence body + 20. False means that it has
    // to wait for more input.
    if (!LocateFrame(b, start, body + 20, 16, body, f))
        return false;
    f->streamType = 147;
    // Damaged frames, and those whose byte 11 is not 0x40, go out as located, without codec
    // details or a sequence number.
    if (f->frameStatus == 2 || b->GetByte(start + 11) != 0x40)
        return true;
    f->frameType = 1;
    f->encodeType = 4;
    // If units were found, the frame is moved to a copy with the units behind it. A body of 1000
    // gives a frame of 1020; with 300 bytes of units the copy holds 1320, frameBody starts at 1020
    // and frameDataLen stays 1020. Otherwise the body remains as located.
    if (joinLiyuanUnits(f->frameData, f->frameDataLen, &m_rebuild))
    {
        uint8_t* copy = m_store.copyIn(m_rebuild.data(), m_rebuild.size());
        if (copy)
        {
            f->frameData = copy;
            f->frameBody = copy + f->frameDataLen;
            f->frameBodyLen = static_cast<int32_t>(m_rebuild.size()) - f->frameDataLen;
        }
    }
    m_parser.GetFrameInfo(f->frameBody, f->frameBodyLen, f);
    f->frameType = 1;
    f->encodeType = 4;
    f->deinterlace = 2;
    f->frameSeq = ++m_counter;
    FillFromKeyFrame(f);
    return true;
}

// Repeats the rebuilding done in ParseHeader for a frame stored earlier, this time into the
// caller's vector. The frame then points into `out`, which must stay alive and unchanged while the
// frame is used. On false the frame is untouched.
bool CLiyuanStream::RemakeFrame(const uint8_t* stored, int length, SP_FrameInfo* frame, std::vector<uint8_t>* out) const
{
    // The length test must come before the read of stored[11].
    if (frame->frameType != 1 || length < 12 || stored[11] != 0x40 || !joinLiyuanUnits(stored, length, out))
        return false;
    frame->frameData = out->data();
    frame->frameDataLen = length;
    frame->frameBody = out->data() + length;
    frame->frameBodyLen = static_cast<int32_t>(out->size()) - length;
    return true;
}

void CLiyuanStream::CheckFrame(CLogicData* b, int start, SP_FrameInfo* f)
{
    // Works on positions in the input, since frameData may already point to the rebuilt copy. This
    // holds because rebuilding leaves frameDataLen at the original length. The first comparison
    // rejects frames too short for an end mark.
    const int end = start + f->frameDataLen;
    if (end - 4 < start || b->GetBE32(end - 4) != 0x6E776A6B)
        MarkDamaged(f, 4);
}

// ---------------- Kaer ----------------

void CKaerStream::closeFrame(CLogicData* b)
{
    (void)b;
    // Built from what ParseData gathered: the raw packets become the frame data and the stripped
    // payloads behind them the body, both in one stored block. Time stamp and kind come from the
    // header of the frame's first packet.
    SP_FrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.streamType = 148;
    f.timeStamp = m_first[8];
    const bool audio = m_first[9] == 'P';
    std::vector<uint8_t> joined = m_packets;
    joined.insert(joined.end(), m_payload.begin(), m_payload.end());
    uint8_t* copy = joined.empty() ? nullptr : m_store.copyIn(joined.data(), joined.size());
    f.frameData = copy;
    f.frameDataLen = static_cast<int32_t>(m_packets.size());
    f.frameBody = copy ? copy + m_packets.size() : nullptr;
    f.frameBodyLen = static_cast<int32_t>(m_payload.size());
    if (audio)
    {
        f.frameType = 2;
        f.encodeType = 14;
        f.samplesPerSec = 8000;
        f.bitsPerSample = 8;
        f.channels = 1;
    }
    else
    {
        f.frameType = 1;
        f.encodeType = 4;
        f.deinterlace = 2;
        if (f.frameBody && f.frameBodyLen > 0)
            m_parser.GetFrameInfo(f.frameBody, f.frameBodyLen, &f);
        // Repeated because GetFrameInfo received the whole structure; then gaps are filled from
        // the key frame and the measured rate is applied, or 25 until one is known.
        f.frameType = 1;
        f.encodeType = 4;
        FillFromKeyFrame(&f);
        f.frameRate = m_rate > 0 ? m_rate : 25;
    }
    f.frameSeq = ++m_counter;
    if (f.frameStatus == 2)
    {
        f.frameBodyLen = 4;
        f.frameDataLen = 16;
    }
    if (m_receiver)
        m_receiver->OnFrame(&f);
}

// Joins packets with the same two id bytes into a frame. A frame is closed by the first packet
// with another id, so the newest one stays open in the input and is gathered afresh on each call.
int CKaerStream::ParseData(CLogicData* b, IFrameCallBack* receiver)
{
    if (!b || !receiver)
        return SP_ERR_ARGUMENT;
    m_receiver = receiver;
    m_store.clear();
    // Each call starts from the kept first packet of the open frame: rebuild it from there so
    // that no packet is counted twice.
    m_payload.clear();
    m_packets.clear();
    bool inFrame = false;
    int frameStart = 0;
    const int size = b->GetSize();
    int i = 0;
    while (i + 16 <= size)
    {
        // A packet is recognised by the word 00 00 00 01 right after its 12-byte header; anything
        // else is skipped bytewise until the next match.
        if (b->GetBE32(i + 12) != 1)
        {
            ++i;
            continue;
        }
        uint8_t h[12];
        for (int k = 0; k < 12; ++k)
            h[k] = b->GetByte(i + k);
        const int payload = h[10] | (h[11] << 8);
        // An incomplete packet ends the call. Consuming only up to the open frame's first packet
        // keeps its earlier packets for the next pass.
        if (i + 12 + payload > size)
        {
            m_payload.clear();
            m_packets.clear();
            return b->Consume(inFrame ? frameStart : i);
        }
        const uint8_t* pk = b->GetPointer(i, 12 + payload);
        if (!pk)
            return b->Consume(inFrame ? frameStart : i);
        const bool sameId = h[0] == m_prev[0] && h[1] == m_prev[1];
        // m_dropping and m_prev outlast the call, so the rest of an oversized frame is discarded
        // even when it arrives in later inputs.
        if (m_dropping && sameId)
        {
            i += 12 + payload;
            continue;
        }
        m_dropping = false;
        const bool sameFrame = inFrame && sameId;
        if (sameFrame && int64_t(i) + 12 + payload - frameStart > kMaxPrivateFrame)
        {
            // Its packets are kept in the input until the frame closes: drop it, up to another id.
            SP_LOGW("Kaer frame dropped: its packets ran past %lld bytes\n", static_cast<long long>(kMaxPrivateFrame));
            m_payload.clear();
            m_packets.clear();
            inFrame = false;
            m_dropping = true;
            i += 12 + payload;
            continue;
        }
        if (inFrame && !sameFrame)
        {
            // Rate: first-packet byte 8 differences, modulo 100, summed per span.
            if (m_counter > 0)
            {
                // Adding 100 before the modulo handles the wrap: from 96 to 4 gives 8. With steps
                // of 4, the 25th frame brings the sum to 100 and the rate becomes 25. Counting at
                // closing time means that re-read packets of an open frame do not count twice.
                m_spanHundredths += (h[8] + 100 - m_first[8]) % 100;
                ++m_spanFrames;
                if (m_spanHundredths > 99)
                {
                    m_rate = m_spanFrames;
                    m_spanFrames = 0;
                    m_spanHundredths = 0;
                }
            }
            // Must precede closeFrame, which calls the receiver for this frame.
            b->SetFramePositions(frameStart, frameStart);
            closeFrame(b);
            m_payload.clear();
            m_packets.clear();
            inFrame = false;
        }
        if (!inFrame)
        {
            inFrame = true;
            frameStart = i;
            std::memcpy(m_first, h, 12);
        }
        const bool audio = h[9] == 'P';
        int from = 12, n = payload;
        // These packets lose the 4-byte start word in front of their data; the others keep it.
        // With a payload of 100, 96 bytes from offset 16 are taken.
        if (audio || (h[9] & 0x80))
        {
            from = 16;
            n = payload - 4;
        }
        if (n > 0 && from + n <= 12 + payload)
            m_payload.insert(m_payload.end(), pk + from, pk + from + n);
        // Raw packets are gathered with their headers, apart from the stripped payload.
        m_packets.insert(m_packets.end(), pk, pk + 12 + payload);
        std::memcpy(m_prev, h, 12);
        i += 12 + payload;
    }
    m_payload.clear();
    m_packets.clear();
    if (size <= 0)
        return SP_OK;
    // An open frame is kept from its first packet. Otherwise the unread tail is kept, or one byte
    // if everything was read.
    return b->Consume(inFrame ? frameStart : std::max(i, 0) < size ? i : size - 1);
}

// ---------------- Star ----------------

CStarStream::CStarStream() : CPrivateStreamBase(false) { m_inner.owner = this; }
CStarStream::~CStarStream() = default;

// Reads a block's listing: a 20-byte head and then 20 bytes per entry, so 3 entries take 80 bytes
// and *after is pos + 80. It queues the entries and changes no member until the whole listing is
// available, so a failed call can be repeated.
bool CStarStream::DescribeFrame(CLogicData* b, int pos, int* after)
{
    if (pos + 20 > b->GetSize())
        return false;
    const int count = b->GetLE16(pos + 16);
    const int total = 20 + count * 20;
    if (pos + total > b->GetSize())
        return false;
    const uint8_t* p = b->GetPointer(pos, total);
    if (!p)
        return false;
    m_baseTime = readLE32(p + 8);
    int videos = 0;
    uint32_t firstTime = 0, lastTime = 0;
    for (int k = 0; k < count; ++k)
    {
        const uint8_t* e = p + 20 + k * 20;
        Entry en;
        en.length = readLE32(e);
        en.time = readLE32(e + 4);
        std::memcpy(en.fourcc, e + 8, 4);
        en.width = readLE16(e + 14);
        en.height = readLE16(e + 16);
        en.kind = readLE16(e + 18);
        const bool video = en.kind == 2 || en.kind == 3 || en.kind == 10 || en.kind == 11;
        if (video)
        {
            if (videos == 0)
                firstTime = en.time;
            lastTime = en.time;
            ++videos;
        }
        // Entries of length 0 have no bytes in the stream and are not queued, though a video one
        // still counts towards the frame rate.
        if (en.length != 0)
            m_queue.push_back(en);
    }
    // N pictures span N - 1 intervals. For 25 pictures timed 0 to 960 ms, 24000 / 960 gives 25.
    // With one picture or equal times the previous rate is kept.
    if (videos > 0 && lastTime > firstTime)
        m_frameRate = static_cast<int>((int64_t(videos) * 1000 - 1000) / int64_t(lastTime - firstTime));
    *after = pos + total;
    return true;
}

bool CStarStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (m_queue.empty())
    {
        f->frameStatus = 2;
        return true;
    }
    // Copied out because the entry is popped further down. The pop waits until all the frame's
    // bytes are at hand, so a false result leaves the entry for the next attempt.
    const Entry e = m_queue.front();
    if (int64_t(start) + e.length > b->GetSize())
        return false;
    uint8_t* p = b->GetPointer(start, static_cast<int>(e.length));
    if (!p)
        return false;
    m_queue.pop_front();
    f->streamType = 146;
    f->frameData = f->frameBody = p;
    f->frameDataLen = f->frameBodyLen = static_cast<int32_t>(e.length);
    const bool video = e.kind == 2 || e.kind == 3 || e.kind == 10 || e.kind == 11;
    // Entry times are offsets from the base time of their block.
    f->timeStamp = static_cast<int32_t>(m_baseTime + e.time);
    f->frameSeq = ++m_counter;
    if (!video)
    {
        f->frameType = 2;
        return true;
    }
    f->frameType = 1;
    f->frameSubType = (e.kind == 3 || e.kind == 11) ? 0 : 1;
    f->width = e.width;
    f->height = e.height;
    f->frameRate = m_frameRate;
    f->deinterlace = 2;
    const std::string cc = upper4(e.fourcc);
    if (cc == "X264" || cc == "H264")
        f->encodeType = 4;
    else if (cc == "SVM4" || cc == "M4S2")
        f->encodeType = 1;
    else if (cc == "HKH4")
    {
        // The first four bytes tell which wrapping the frame has: an MPEG program stream pack
        // start gives 145 and 0x01000000 gives 144. The stream type chosen here selects the branch
        // in deliver; 0 passes the frame on unchanged.
        const uint32_t w = e.length >= 4 ? readBE32(p) : 0;
        f->streamType = w == 0x000001BA ? 145 : w == 0x01000000 ? 144 : 0;
    }
    else if (cc == "QZM4" || cc == "QZH4")
        f->streamType = 8;
    else if (cc == "SVH4")
    {
        f->encodeType = 131;
        f->streamType = 147;
    }
    return true;
}

// Alternates between two states: with an empty queue it looks for the next block tag, and with a
// filled one it cuts the listed frames, which follow the listing back to back.
int CStarStream::ParseData(CLogicData* b, IFrameCallBack* receiver)
{
    if (!b || !receiver)
        return SP_ERR_ARGUMENT;
    m_receiver = receiver;
    m_store.clear();
    const int size = b->GetSize();
    int i = static_cast<int>(std::min<int64_t>(m_resume.Take(b), std::max(size, 0)));
    uint32_t w = 0xFFFFFFFF;
    while (i < size)
    {
        if (m_queue.empty())
        {
            w = (w << 8) | b->GetByte(i);
            if (i >= 3 && w == 0x46474746)
            {
                int after = 0;
                if (!DescribeFrame(b, i - 3, &after))
                {
                    // A listing can take at most 20 + 65535 * 20 = 1310720 bytes, which is below
                    // this limit, so a complete listing has room to arrive before the tag is
                    // passed over.
                    if (size - (i - 3) > kMaxHeaderWait)
                    {
                        ++i;
                        continue;
                    }
                    return b->Consume(i - 3);
                }
                i = after;
                w = 0xFFFFFFFF;
                continue;
            }
            ++i;
            continue;
        }
        SP_FrameInfo f;
        std::memset(&f, 0, sizeof f);
        if (!ParseHeader(b, i, &f))
        {
            if (int64_t(m_queue.front().length) > kMaxPrivateFrame)
            {
                // A listed length no recorder writes: drop the listing, look for the next block.
                m_queue.clear();
                continue;
            }
            return b->Consume(i);
        }
        b->SetFramePositions(i, i);
        deliver(&f);
        // The step relies on deliver leaving frameDataLen at the listed length, even when it
        // replaces frameData by a copy.
        i += f.frameDataLen;
    }
    if (size <= 0)
        return SP_OK;
    if (!m_queue.empty())
    {
        // The next listed frame begins right here: nothing of what was read may be read again
        // as its start. A buffer always keeps one byte; it is stepped over next time.
        const int keep = std::min(i, size - 1);
        m_resume.Set(b, keep, i);
        return b->Consume(keep);
    }
    // Three bytes are enough to complete a block tag that is split between inputs.
    return b->Consume(std::max(size - 3, 0));
}

// Combines a frame from the program stream parser with the Star frame held in m_current. The
// receiver gets the Star frame's bytes and stream type, but the body and details of the inner
// frame. If no copy can be made, the frame is not delivered.
void CStarStream::fromInner(SP_FrameInfo* f)
{
    // A demultiplexed frame: the Star frame's bytes followed by the frame's body.
    std::vector<uint8_t> joined(m_current.frameData, m_current.frameData + m_current.frameDataLen);
    if (f->frameBody && f->frameBodyLen > 0)
        joined.insert(joined.end(), f->frameBody, f->frameBody + f->frameBodyLen);
    uint8_t* copy = m_store.copyIn(joined.data(), joined.size());
    if (!copy)
        return;
    f->frameData = copy;
    f->frameDataLen = m_current.frameDataLen;
    f->frameBody = copy + m_current.frameDataLen;
    f->streamType = m_current.streamType;
    if (m_receiver)
        m_receiver->OnFrame(f);
}

void CStarStream::deliver(SP_FrameInfo* f)
{
    if (!m_receiver)
        return;
    // Must be set before the program stream parser runs, because fromInner reads it during that
    // call.
    m_current = *f;
    switch (f->streamType)
    {
    case 145:
        if (!m_hikPs)
            m_hikPs.reset(new CHikPsStream);
        // Returns without calling the receiver here, since the frames found inside reach it
        // through fromInner.
        m_hikPs->DescribeFrame(f, &m_inner);
        return;
    case 144:
        if (!m_hik)
            m_hik.reset(new CHikPrivateStream);
        m_hik->DescribeFrame(f);
        break;
    case 8:
        if (!m_qzav)
            m_qzav.reset(new CQZAVStream);
        m_qzav->DescribeFrame(nullptr, f);
        ApplyCache(f);
        break;
    case 147:
    {
        // Unlike CLiyuanStream, this scans the whole frame for units and has no 16-byte header to
        // skip. The body becomes the extracted units even if there are none, and its length is
        // then 0.
        m_rebuild.clear();
        extractLiyuanUnits(f->frameData, f->frameDataLen, &m_rebuild);
        std::vector<uint8_t> joined(f->frameData, f->frameData + f->frameDataLen);
        joined.insert(joined.end(), m_rebuild.begin(), m_rebuild.end());
        uint8_t* copy = m_store.copyIn(joined.data(), joined.size());
        if (copy)
        {
            f->frameData = copy;
            f->frameBody = copy + f->frameDataLen;
            f->frameBodyLen = static_cast<int32_t>(m_rebuild.size());
        }
        f->encodeType = 4;
        f->streamType = 147;
        break;
    }
    default:
        break;
    }
    m_receiver->OnFrame(f);
}

} // namespace StreamParser
} // namespace Orvex
