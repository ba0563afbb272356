/*
 * Cuts buffered bytes of several older stream formats into frames and hands them to a receiver
 * callback. A ParseHeader fills an SP_FrameInfo from the bytes at a start word and returns false
 * while the block is incomplete; a true result with frameStatus 2 marks a block that was rejected.
 * CheckFrame then tests the word behind the frame, since a wrong length shows up there. Two of the
 * streams feed their payload to an inner parser and copy its frames into a store before passing
 * them on. Sequence numbers, the last key frame's date and the resynchronisation state live in
 * members, so one object must see one stream in order.
 */
#include "StreamParser/OlderStreams.h"

#include "StreamParser/PSStream.h"
#include "StreamParser/PrivateStreams.h"
#include "StreamParser/QZAVStream.h"

#include <new>

#include <climits>
#include <cstring>
#include <ctime>

namespace Orvex {
namespace StreamParser {

namespace {
// The sum is formed in 64 bits, so a large length read from the stream cannot wrap round and pass.
// A range that ends exactly at the buffer's end is accepted.
bool has(CLogicData* b, int64_t start, int64_t n) { return start >= 0 && n >= 0 && start + n <= b->GetSize(); }

// Tests the four bytes straight behind the frame. If they have not arrived the status stays as it
// was, so an undecided frame is not marked bad. The predicate is a plain function pointer with the
// object passed as self, which lets captureless lambdas reach a member function.
void nextWordCheck(CLogicData* b, int start, SP_FrameInfo* f, bool (*isEnd)(void*, uint32_t), void* self)
{
    const int64_t at = int64_t(start) + f->frameDataLen;
    if (!has(b, at, 4))
        return;
    if (!isEnd(self, b->GetBE32(static_cast<int>(at))))
        f->frameStatus = 2;
}

// Callers must first check that header plus length is buffered. The 16-bit length at offset 6
// leaves out the header: with a 16-byte header and a length of 320, frameDataLen is 336 and
// frameBodyLen 320. If no pointer can be had, frameBody is null as well, not an offset from null.
void audioBlock(CLogicData* b, int start, int header, SP_FrameInfo* f)
{
    f->frameType = 2;
    f->encodeType = b->GetByte(start + 4);
    f->samplesPerSec = olderSampleRate(b->GetByte(start + 5));
    f->channels = 1;
    f->bitsPerSample = (f->encodeType == 7 || f->encodeType == 48) ? 8 : 16;
    const int len = b->GetLE16(start + 6);
    f->frameDataLen = len + header;
    f->frameBodyLen = len;
    uint8_t* p = b->GetPointer(start, f->frameDataLen);
    f->frameData = p;
    f->frameBody = p ? p + header : nullptr;
}
// Formats the old-format stream hands over when it meets their start words; registered at
// start-up so that a later registration (a test's, a host's) replaces them.
struct Registrar
{
    Registrar()
    {
        registerQZOldSubParser(3, [](int) -> IStreamAnalzyer* { return new (std::nothrow) CQZPTStream; });
        registerQZOldSubParser(5, [](int) -> IStreamAnalzyer* { return new (std::nothrow) CHBStream; });
        // The factory takes the kind as its argument and not as a capture, so one lambda serves
        // all three kinds.
        for (int kind : {4, 192, 193})
            registerQZOldSubParser(kind, [](int k) -> IStreamAnalzyer* { return new (std::nothrow) CNewStream(k); });
    }
} g_registrar;

} // namespace

// An index outside 1 to 13 falls back to entry 0, so an unknown byte gives 8000 and no read
// outside the table. Index 7 gives 32000.
int olderSampleRate(int index)
{
    static const int rates[14] = {8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000, 192000, 64000};
    if (index <= 0 || index > 13)
        index = 0;
    return rates[index];
}

// ---------------- SSAV ----------------

CSsavStream::~CSsavStream() { delete m_inner; }

// The block is a 25-byte header, with the payload length in its last four bytes, followed by the
// payload. Both frameData and frameBody point at the payload, so the header is not part of the
// frame.
bool CSsavStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 25))
        return false;
    const uint32_t len = b->GetLE32(start + 21);
    // Tested before waiting for the payload; otherwise a corrupt length would hold up the scan
    // until that many bytes had arrived.
    if (len > uint32_t(kMaxPrivateFrame))
    {
        f->frameStatus = 2;
        f->frameDataLen = 4;
        return true;
    }
    if (!has(b, start, 25 + int64_t(len)))
        return false;
    uint8_t* p = b->GetPointer(start, static_cast<int>(25 + len));
    if (!p)
        return false;
    f->streamType = 149;
    f->frameData = f->frameBody = p + 25;
    f->frameDataLen = f->frameBodyLen = static_cast<int32_t>(len);
    // A kind 1 block that opens with this tag selects the inner format for the blocks that follow
    // and for itself. The length test covers the read of payload bytes 8 and 9. A value other than
    // 1 or 2 sets m_innerType back to 0.
    if (p[4] == 1 && len >= 10 && std::memcmp(p + 25, "IMKH", 4) == 0)
    {
        const uint16_t t = readLE16(p + 25 + 8);
        m_innerType = t == 1 ? 144 : t == 2 ? 145 : 0;
        if (m_innerType)
            f->streamType = m_innerType;
    }
    return true;
}

// Slides a four-byte window over the buffer to find start words. An incomplete block ends the call
// with only the bytes before its start word consumed, so the next call parses it again from there.
int CSsavStream::ParseData(CLogicData* b, IFrameCallBack* receiver)
{
    if (!b || !receiver)
        return SP_ERR_ARGUMENT;
    m_receiver = receiver;
    // Empties the store that InnerFrame copies into, so frame pointers delivered during one call
    // must not be used once the next has begun.
    m_store.clear();
    const int size = b->GetSize();
    uint32_t w = 0xFFFFFFFF;
    for (int i = 0; i < size; ++i)
    {
        w = (w << 8) | b->GetByte(i);
        if (i < 3 || !IsFrameStart(w))
            continue;
        const int start = i - 3;
        SP_FrameInfo f;
        std::memset(&f, 0, sizeof f);
        if (!ParseHeader(b, start, &f))
            return b->Consume(start);
        // The window is kept and the scan moves on by one byte, so a genuine start word within the
        // rejected header is still found.
        if (f.frameStatus == 2)
            continue;
        const uint8_t kind = b->GetByte(start + 4);
        // Kind 0 blocks are not delivered, but the scan still jumps over their payload.
        if (kind != 0)
        {
            b->SetFramePositions(start + 25, start);
            block(&f);
        }
        // The loop's increment supplies the missing one: with start 100 and a length of 50 the
        // payload ends at byte 174, and the scan resumes at 175. Refilling the window keeps bytes
        // of the old start word from joining those behind the block.
        i = start + 25 + f.frameDataLen - 1;
        w = 0xFFFFFFFF;
    }
    // The last three bytes stay behind because they may be the beginning of a start word.
    return size > 0 ? b->Consume(std::max(size - 3, 0)) : SP_OK;
}

// ParseHeader sets the inner type before this runs, so the block that announces the inner format
// is itself the first input of the inner parser. That parser is created on first need and kept,
// because a frame may span several blocks.
void CSsavStream::block(SP_FrameInfo* f)
{
    if (m_innerType == 0)
    {
        m_receiver->OnFrame(f);
        return;
    }
    if (!m_inner)
    {
        m_inner = m_innerType == 144 ? static_cast<IStreamAnalzyer*>(new CHikPrivateStream)
                                     : static_cast<IStreamAnalzyer*>(new CHikPsStream);
        m_innerBuffer.Prepare();
    }
    m_innerBuffer.SetInput(f->frameBody, f->frameBodyLen);
    m_inner->ParseData(&m_innerBuffer, &m_innerRx);
}

// Copies the frame so that the receiver's pointers do not depend on the inner buffer. The body
// must be rebased before frameData is overwritten, as its offset is taken from the old pointer: a
// body 20 bytes into the data ends up at copy + 20. If the copy fails the frame goes out with its
// original pointers.
int CSsavStream::InnerFrame(SP_FrameInfo* f)
{
    if (f->frameData && f->frameDataLen > 0)
    {
        uint8_t* copy = m_store.copyIn(f->frameData, static_cast<size_t>(f->frameDataLen));
        if (copy)
        {
            if (f->frameBody >= f->frameData && f->frameBody <= f->frameData + f->frameDataLen)
                f->frameBody = copy + (f->frameBody - f->frameData);
            f->frameData = copy;
        }
    }
    if (m_receiver)
        m_receiver->OnFrame(f);
    return SP_OK;
}

// ---------------- HB ----------------

CHBStream::CHBStream() { m_innerRx.owner = this; }

// Reports success even when Prepare fails; m_innerReady records the outcome and OnFrameFromInner
// tries again.
int CHBStream::Init()
{
    m_innerReady = m_inner.Prepare() == SP_OK;
    return SP_OK;
}

void CHBStream::Reset()
{
    // State 2 passes inner frames on, state 1 waits for a key frame, and state 0 drops the next
    // video unit and restarts the inner parser.
    m_state = 2;
    m_store.clear();
    m_inner.Reset();
    m_innerReady = m_inner.Prepare() == SP_OK;
}

// Video units have a fixed size: a 16-byte header and 1024 bytes of payload. Both branches wait
// for four bytes more than the frame, so that CheckFrame can see the next word.
bool CHBStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    const uint32_t w = b->GetBE32(start);
    f->streamType = 5;
    if (w == 0x1F0)
    {
        if (!has(b, start, 16))
            return false;
        const int len = b->GetLE16(start + 6);
        if (!has(b, start, 16 + len + 4))
            return false;
        audioBlock(b, start, 16, f);
        f->frameSeq = m_audioSeq++;
        return true;
    }
    if (!has(b, start, 1044))
        return false;
    uint8_t* p = b->GetPointer(start, 1040);
    if (!p)
        return false;
    f->frameType = 1;
    f->encodeType = 1;
    f->frameData = p;
    f->frameDataLen = 1040;
    f->frameBody = p + 16;
    f->frameBodyLen = 1024;
    f->frameRate = p[5] >> 3;
    const uint16_t v = readLE16(p + 6);
    // Width and height are stored in units of 16 pixels. A value of 0x24B0 gives (0x24B0 >> 3) &
    // 0x3F = 22, so 352 wide, and 0x24B0 >> 9 = 18, so 288 high.
    f->width = ((v >> 3) & 0x3F) * 16;
    f->height = (v >> 9) * 16;
    f->deinterlace = 2;
    // The calendar fields are the UTC breakdown of the stored seconds. mktime then reads those
    // same fields as local time, so timeStamp equals the stored value only where local time is
    // UTC; on a host one hour ahead it is 3600 less.
    const time_t t = static_cast<time_t>(readBE32(p + 8));
    struct tm u;
    if (gmtime_r(&t, &u))
    {
        f->year = u.tm_year + 1900, f->month = u.tm_mon + 1, f->day = u.tm_mday;
        f->hour = u.tm_hour, f->minute = u.tm_min, f->second = u.tm_sec;
        u.tm_isdst = -1;
        f->timeStamp = static_cast<int32_t>(mktime(&u));
    }
    f->frameSeq = static_cast<int32_t>(readLE32(p + 12));
    // A new picture size or rate breaks the sequence: clearing m_lastChunk makes CheckFrame
    // restart the inner parser, and state 0 holds back output until a key frame. The first video
    // unit has nothing to be compared with, hence m_haveVideo.
    if (m_haveVideo && (m_lastVideo.width != f->width || m_lastVideo.height != f->height ||
                        m_lastVideo.frameRate != f->frameRate))
    {
        m_lastChunk = 0;
        m_state = 0;
    }
    m_lastVideo = *f;
    m_haveVideo = true;
    return true;
}

// Checks the word behind the unit, then that video units are numbered without gaps. If 41 is
// followed by 43, unit 43 gets status 7, which OnFrameFromInner drops, and the unit after it
// starts a fresh inner parser. A zero m_lastChunk means there is no predecessor to compare with.
void CHBStream::CheckFrame(CLogicData* b, int start, SP_FrameInfo* f)
{
    const int64_t at = int64_t(start) + f->frameDataLen;
    if (has(b, at, 4) && !IsFrameEnd(b->GetBE32(static_cast<int>(at))))
    {
        f->frameStatus = 2;
        m_lastChunk = 0;
        m_state = 0;
        return;
    }
    if (f->frameType != 1)
        return;
    const uint32_t chunk = static_cast<uint32_t>(f->frameSeq);
    if (m_lastChunk != 0)
    {
        if (chunk != m_lastChunk + 1)
        {
            f->frameStatus = 7;
            m_lastChunk = 0;
            m_state = 0;
            return;
        }
    }
    else
    {
        m_inner.Reset();
        m_innerReady = m_inner.Prepare() == SP_OK;
    }
    m_lastChunk = chunk;
}

// Serves both levels. With inner false, f is a unit of this format: audio goes straight to the
// receiver and video payload is fed to the MPEG-4 parser. With inner true, f is a picture that
// parser has put together, and it is copied, adjusted and delivered.
int CHBStream::OnFrameFromInner(SP_FrameInfo* f, bool inner)
{
    if (!inner)
    {
        if (f->streamType != 5 || f->frameStatus != 0)
            return SP_OK;
        if (f->frameType == 2)
        {
            if (m_receiver)
                m_receiver->OnFrame(f);
            return SP_OK;
        }
        // The unit that finds state 0 is used up by the restart; feeding begins with the one after
        // it.
        if (m_state == 0)
        {
            m_inner.Reset();
            m_innerReady = m_inner.Prepare() == SP_OK;
            m_state = 1;
            return SP_OK;
        }
        if (!m_innerReady)
            m_innerReady = m_inner.Prepare() == SP_OK;
        m_inner.SetInput(f->frameBody, f->frameBodyLen);
        m_mpeg4.ParseData(&m_inner, &m_innerRx);
        return SP_OK;
    }
    if (f->frameType != 1)
        return SP_OK;
    // After a gap, pictures are dropped until one of subtype 0, since the others build on pictures
    // that may have been lost.
    if (m_state == 1 && f->frameSubType == 0)
        m_state = 2;
    if (m_state != 2)
        return SP_OK;
    uint8_t* copy = f->frameData && f->frameDataLen > 0 ? m_store.copyIn(f->frameData, size_t(f->frameDataLen)) : nullptr;
    // An empty picture or a failed copy counts as a break in the sequence, so later pictures are
    // held back until the next key frame.
    if (!copy)
    {
        m_store.clear();
        m_inner.Reset();
        m_innerReady = m_inner.Prepare() == SP_OK;
        m_state = 1;
        return SP_OK;
    }
    if (f->frameBody >= f->frameData && f->frameBody <= f->frameData + f->frameDataLen)
        f->frameBody = copy + (f->frameBody - f->frameData);
    else
        f->frameBody = copy;
    f->frameData = copy;
    f->streamType = 5;
    // The rate in the unit headers takes precedence over the one the inner parser found.
    f->frameRate = m_lastVideo.frameRate;
    if (m_receiver)
        m_receiver->OnFrame(f);
    return SP_OK;
}


// ---------------- New ----------------

bool CNewStream::IsFrameStart(uint32_t w)
{
    // Besides answering, a match is recorded in m_word, so the call is not free of side effects.
    if (w == 0x1F0 || w == 0x1F1 || (w >= 0x1FA && w <= 0x1FD))
    {
        m_word = w;
        return true;
    }
    return false;
}

// Handles three layouts: audio with a 16-bit length, 0x1F1 blocks that have no length field and
// run up to the next accepted word, and video whose header size depends on m_subType and the start
// word.
bool CNewStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    const uint32_t w = b->GetBE32(start);
    m_word = w;
    f->streamType = 4;
    if (w == 0x1F0)
    {
        if (!has(b, start, 8))
            return false;
        const int len = b->GetLE16(start + 6);
        if (!has(b, start, 8 + len + 4))
            return false;
        audioBlock(b, start, 8, f);
        // The audio header has no date of its own here, so the block takes that of the last key
        // frame.
        f->year = m_lastKeyTime.year, f->month = m_lastKeyTime.month, f->day = m_lastKeyTime.day;
        f->hour = m_lastKeyTime.hour, f->minute = m_lastKeyTime.minute, f->second = m_lastKeyTime.second;
        return true;
    }
    if (w == 0x1F1)
    {
        if (!has(b, start, 17))
            return false;
        static const int lengths[8] = {0, 12, 12, 0, 17, 16, 17, 12};
        const uint8_t sel = b->GetByte(start + 4);
        const int header = sel <= 7 ? lengths[sel] : 0;
        uint32_t word = 0xFFFFFFFF;
        int end = -1;
        // The test starts at start + 7, when the window holds four bytes from behind the start
        // word. If the next word begins 20 bytes after start, it is recognised at start + 23 and
        // end is start + 20. Without a match the block is left for a later call.
        for (int i = start + 4; i < b->GetSize(); ++i)
        {
            word = (word << 8) | b->GetByte(i);
            if (i >= start + 7 && IsFrameEnd(word))
            {
                end = i - 3;
                break;
            }
        }
        if (end < 0)
            return false;
        uint8_t* p = b->GetPointer(start, end - start);
        if (!p)
            return false;
        f->frameType = 3;
        f->frameData = p;
        f->frameDataLen = end - start;
        // The minimum keeps the body inside the frame: a selector of 4 asks for 17 header bytes,
        // but a frame of 12 gets an empty body, not a negative length.
        f->frameBody = p + std::min(header, f->frameDataLen);
        f->frameBodyLen = f->frameDataLen - std::min(header, f->frameDataLen);
        return true;
    }
    // The two word groups swap roles between subtypes. For 192, words 0x1FA and 0x1FC carry the
    // long header; for the others, 0x1FB and 0x1FD do. Headers of 8 or 12 bytes belong to
    // dependent frames, those of 16 or 20 to key frames with size and date.
    const bool firstGroup = w == 0x1FA || w == 0x1FC;
    int header;
    if (m_subType == 192)
        header = firstGroup ? 16 : 8;
    else if (m_subType == 193)
        header = firstGroup ? 12 : 20;
    else
        header = firstGroup ? 8 : 16;
    if (!has(b, start, header))
        return false;
    f->frameType = 1;
    f->encodeType = (w == 0x1FA || w == 0x1FB) ? 1 : 4;
    if (header <= 12)
    {
        f->frameSubType = 1;
        const int len = b->GetByte(start + 4) | (b->GetByte(start + 5) << 8) | (b->GetByte(start + 6) << 16);
        if (len > b->GetSize() && len > kMaxPrivateFrame)
        {
            f->frameStatus = 2;
            f->frameDataLen = 4;
            return true;
        }
        if (!has(b, start, header + int64_t(len) + 4))
            return false;
        uint8_t* p = b->GetPointer(start, header + len);
        if (!p)
            return false;
        f->frameData = p;
        f->frameDataLen = header + len;
        f->frameBody = p + header;
        f->frameBodyLen = len;
        f->year = m_lastKeyTime.year, f->month = m_lastKeyTime.month, f->day = m_lastKeyTime.day;
        f->hour = m_lastKeyTime.hour, f->minute = m_lastKeyTime.minute, f->second = m_lastKeyTime.second;
        FillFromKeyFrame(f);
        // Set again so that the codec given by the start word stands, whatever FillFromKeyFrame
        // leaves in the field.
        f->encodeType = (w == 0x1FA || w == 0x1FB) ? 1 : 4;
        return true;
    }
    const int len = b->GetByte(start + 12) | (b->GetByte(start + 13) << 8) | (b->GetByte(start + 14) << 16);
    if (!has(b, start, header + int64_t(len) + 4))
        return false;
    uint8_t* p = b->GetPointer(start, header + len);
    if (!p)
        return false;
    f->frameSubType = 0;
    f->frameData = p;
    f->frameDataLen = header + len;
    f->frameBody = p + header;
    f->frameBodyLen = len;
    f->mediaFlag = p[4] & 0x0F;
    // Byte 5 holds the rate in its low five bits and the deinterlace mode in the top three: 0x59
    // means rate 25, mode 2. Sizes are in units of 8 pixels, so 44 and 36 give 352 x 288.
    f->frameRate = p[5] & 0x1F;
    f->width = p[6] * 8;
    f->height = p[7] * 8;
    const int di = p[5] >> 5;
    const bool interlacedSize = (f->width == 704 || f->width == 352) && (f->height == 576 || f->height == 480);
    // Mode 0 is kept only for 352 or 704 wide pictures that are 480 or 576 high; at 352 x 288 it
    // becomes 2.
    f->deinterlace = (di == 0 && !interlacedSize) ? 2 : di;
    if (f->encodeType == 4 && f->mediaFlag == 2)
        f->deinterlace = 1;
    Calendar c = unpackDateTime(readLE32(p + 8));
    // Applies to the 16-byte header only, and both steps can act on one date: 2025 becomes 2009,
    // 2050 becomes 2008, and 2062 becomes 2020 and then 2004.
    if (header == 16)
    {
        if (c.year > 2049)
            c.year -= 42;
        if (c.year > 2019)
            c.year -= 16;
    }
    setFrameDate(f, c);
    // Stored after the year correction, so audio and dependent frames inherit the corrected date.
    m_lastKeyTime = c;
    FillFromKeyFrame(f);
    return true;
}

void CNewStream::CheckFrame(CLogicData* b, int start, SP_FrameInfo* f)
{
    nextWordCheck(b, start, f, [](void* s, uint32_t w) { return static_cast<CNewStream*>(s)->IsFrameEnd(w); }, this);
}

// Video, audio and other frames are numbered separately. Video with a width but no height is
// dropped. Video of width 0 goes out as number 0 without advancing the counter, so the first
// picture of known size is number 1.
void CNewStream::OnFrame(SP_FrameInfo* f)
{
    if (!m_receiver)
        return;
    if (f->frameType == 1)
    {
        if (f->width != 0 && f->height == 0)
            return;
        f->frameSeq = f->width == 0 ? 0 : ++m_video;
    }
    else if (f->frameType == 2)
        f->frameSeq = ++m_audio;
    else
        f->frameSeq = ++m_data;
    m_receiver->OnFrame(f);
}

// ---------------- QZPT ----------------

bool CQZPTStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    if (!has(b, start, 8))
        return false;
    const uint32_t w = b->GetBE32(start);
    if (w == 0x1F0)
    {
        const int len = b->GetLE16(start + 6);
        // Eight header bytes, the payload and the four bytes of the next word, which CheckFrame
        // needs.
        if (!has(b, start, len + 12))
            return false;
        audioBlock(b, start, 8, f);
        f->streamType = 6;
        f->frameSeq = ++m_counter;
        return true;
    }
    // Held in 64 bits so that a length with its top bit set stays positive and fails the limit
    // below.
    const int64_t len = b->GetLE32(start + 4);
    if (len > kMaxPrivateFrame)
    {
        f->frameStatus = 2;
        f->frameDataLen = 4;
        return true;
    }
    if (!has(b, start, len + 12))
        return false;
    uint8_t* p = b->GetPointer(start, static_cast<int>(len + 8));
    if (!p)
        return false;
    f->frameType = 1;
    f->streamType = 3;
    f->encodeType = 1;
    f->deinterlace = 2;
    f->frameData = p;
    f->frameDataLen = static_cast<int32_t>(len + 8);
    f->frameBody = p + 8;
    f->frameBodyLen = static_cast<int32_t>(len);
    const uint8_t* body = f->frameBody;
    const int n = f->frameBodyLen;
    if (m_parser.GetFrameType(body, n) != 0)
        f->frameSubType = 1;
    else
    {
        f->frameSubType = 0;
        // Looks at no more than the first 100 bytes; if that yields no picture information, 352 x
        // 288 is assumed.
        if (m_parser.GetFrameInfo(body, std::min(n, 100), f) < 0)
            f->width = 352, f->height = 288;
        // GetFrameInfo was given f to fill, so the type and codec are set again.
        f->frameType = 1;
        f->encodeType = 1;
        // Walks every start code of the key frame. Later codes overwrite what earlier ones set,
        // and each branch checks the bytes left before it reads them.
        for (int i = 0; i + 4 <= n; ++i)
        {
            if (!(body[i] == 0 && body[i + 1] == 0 && body[i + 2] == 1))
                continue;
            const uint8_t code = body[i + 3];
            const uint8_t* v = body + i + 4;
            const int left = n - (i + 4);
            if (code == 0x20 && left >= 8)
            {
                if (v[1] == 0xC8 && v[2] == 0x88)
                {
                    // Resolution, marker and fixed-rate bits, then the 15-bit fixed increment.
                    const int res = ((v[3] << 8 | v[4]) << 1 | v[5] >> 7) & 0xFFFF;
                    // Five bits of v[5], eight of v[6] and two of v[7]. A zero increment leaves
                    // the rate alone and avoids a division by zero. The division is integral:
                    // 30000 / 1001 gives 29.
                    const int inc = ((v[5] & 0x1F) << 10 | v[6] << 2 | v[7] >> 6) & 0x7FFF;
                    if (inc)
                        f->frameRate = res / inc;
                }
                else if (v[0] == 0 && v[1] == 0x86)
                {
                    // Control parameters without VBV, shape and marker: the resolution ends at b4 bit 2.
                    const int rate = ((v[2] << 16 | v[3] << 8 | v[4]) >> 2) & 0xFFFF;
                    // A resolution above 30 is not taken as a picture rate: 1000 becomes 25, while
                    // 15 stays 15.
                    f->frameRate = rate > 30 ? 25 : rate;
                }
                else if (v[0] == 0 && v[1] == 0xC8 && v[2] == 0x08 && v[3] == 0x80)
                    f->frameRate = ((v[4] & 0x0F) << 1) | (v[5] >> 7);
                else if (v[0] == 0 && v[1] == 0xCA)
                {
                    // The flag is a member, so once this layout has given a rate, user data in
                    // later key frames no longer overrides it.
                    m_userRateSeen = true;
                    f->frameRate = v[5] >> 3;
                }
            }
            else if (code == 0xB2 && !m_userRateSeen && left >= 7)
            {
                // 255 stands for one picture per second, other values above 100 become 25, and the
                // rest are used as they are.
                const int r = v[6];
                f->frameRate = r > 100 ? (r == 255 ? 1 : 25) : r;
            }
            else if (code == 0xB3 && left >= 3)
            {
                // Five bits of hour, six of minute, a marker bit and six of second. Bytes 64 5E 00
                // in hex read as 12:34:56.
                f->hour = v[0] >> 3;
                f->minute = ((v[0] & 7) << 3) | (v[1] >> 5);
                f->second = ((v[1] & 0x0F) << 2) | (v[2] >> 6);
                struct tm t{};
                t.tm_year = f->year - 1900, t.tm_mon = f->month - 1, t.tm_mday = f->day;
                t.tm_hour = f->hour, t.tm_min = f->minute, t.tm_sec = f->second, t.tm_isdst = -1;
                // A time the 32-bit field cannot hold (the stream gives no date) is -1, as the
                // calendar functions report a time before 1970.
                const time_t when = mktime(&t);
                f->timeStamp = when < 0 || when > INT32_MAX ? -1 : static_cast<int32_t>(when);
            }
        }
    }
    FillFromKeyFrame(f);
    // Audio and video share this counter. It advances only for complete blocks, so parsing a
    // half-arrived block again skips no number.
    f->frameSeq = ++m_counter;
    return true;
}

void CQZPTStream::CheckFrame(CLogicData* b, int start, SP_FrameInfo* f)
{
    nextWordCheck(b, start, f, [](void* s, uint32_t w) { return static_cast<CQZPTStream*>(s)->IsFrameEnd(w); }, this);
}

} // namespace StreamParser
} // namespace Orvex
