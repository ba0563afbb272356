/*
 * Cuts raw MPEG-4, MPEG-2, H.264, SVAC and H.265 streams into frames by their start codes. The
 * MPEG-4 and MPEG-2 classes parse a frame's header at its start and end it at the next word that
 * IsFrameEnd accepts. The NAL classes walk the whole buffer in one pass and deliver from there,
 * closing a picture when a unit of the next one turns up. An unfinished frame stays in the buffer
 * and is walked again once more bytes are there. At the end of the stream, filler with an end word
 * closes the first kind and a walk with atEnd set the second.
 */
#include "StreamParser/RawStreams.h"

#include "StreamParser/Utils.h"

#include <algorithm>
#include <cstring>

namespace Orvex {
namespace StreamParser {

namespace {
const int kHeaderWindow = 100;
// Bytes behind a video object layer's start code that the layer reader takes.
const int kLayerBytes = 11;
// Bytes of a slice unit read before its first-slice flag and picture structure are believed.
const int kSliceHeaderBytes = 64;
const int kAudioRates[14] = {8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000, 192000, 64000};

// First position at or after from where a word accepted by isEnd begins; -1 when none.
template <class Pred>
int findWord(CLogicData* b, int from, Pred isEnd)
{
    const int size = b->GetSize();
    uint32_t w = 0xFFFFFFFF;
    for (int j = from; j < size; ++j)
    {
        // The window starts as all ones and a match needs four bytes read here, so a word that
        // began before from is not reported.
        w = (w << 8) | b->GetByte(j);
        if (j - from >= 3 && isEnd(w))
            return j - 3;
    }
    return -1;
}

// The frame from start to the next end word found from scanFrom: its bytes, length and number.
// False while the end is not in the buffer yet.
template <class Pred>
bool cutToEnd(CLogicData* b, int start, int scanFrom, Pred isEnd, int32_t& counter, SP_FrameInfo* frame)
{
    // scanFrom has to lie behind the frame's own start word, which isEnd may accept too and which
    // would then end the frame at length 0.
    const int end = findWord(b, scanFrom, isEnd);
    if (end < 0)
        return false;
    const int len = end - start;
    uint8_t* p = b->GetPointer(start, len);
    if (!p)
        return false;
    frame->frameData = frame->frameBody = p;
    frame->frameDataLen = frame->frameBodyLen = len;
    // Counted once the frame is complete, so repeated tries on a partial frame spend no numbers.
    frame->frameSeq = ++counter;
    frame->deinterlace = 2;
    return true;
}

bool isHevcSliceType(int t) { return t <= 9 || (t >= 16 && t <= 21); }
} // namespace

// Returns where the start code begins and sets headerPos to the byte behind its 01. For 00 00 00
// 01 67 at offset 0 the result is 0 and headerPos 4; for the three-byte form headerPos is 3. A
// code is found just when its header byte is present, and headerPos is untouched on -1.
int nextStartCode(const uint8_t* d, int size, int from, int* headerPos)
{
    for (int i = std::max(from, 0); i + 3 < size; ++i)
    {
        // The search range stops at size - 4, so the three bytes behind a zero found here can be
        // read without a further check.
        const void* z = std::memchr(d + i, 0, static_cast<size_t>(size - 3 - i));
        if (!z)
            return -1;
        i = static_cast<int>(static_cast<const uint8_t*>(z) - d);
        if (d[i + 1] != 0)
            continue;
        if (d[i + 2] == 1)
        {
            *headerPos = i + 3;
            return i;
        }
        if (d[i + 2] == 0 && i + 4 < size && d[i + 3] == 1)
        {
            *headerPos = i + 4;
            return i;
        }
    }
    return -1;
}

// A start word and enough filler for the last frame's 100-byte look-ahead; it starts no frame.
const uint8_t kClosingWord[4 + kHeaderWindow] = {0, 0, 1, 0xB3};
// CRawMPEG4Stream::IsFrameEnd accepts 0x1B0, so this word ends the last frame. The zeros behind it
// hold no end word, so the filler is not cut into a frame itself.
const uint8_t kClosingWord4[4 + kHeaderWindow] = {0, 0, 1, 0xB0};

int flushWith(CStreamParseBase* s, const uint8_t* bytes, int n, CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    if (buffer->SetInput(bytes, n) != SP_OK)
        return SP_ERR_MEMORY;
    return s->ParseData(buffer, receiver);
}

int CRawMPEG4Stream::Flush(CLogicData* buffer, IFrameCallBack* receiver)
{
    return flushWith(this, kClosingWord4, sizeof kClosingWord4, buffer, receiver);
}

int CRawMPEG2Stream::Flush(CLogicData* buffer, IFrameCallBack* receiver)
{
    return flushWith(this, kClosingWord, sizeof kClosingWord, buffer, receiver);
}

// ---- MPEG-4 Part 2 ----

bool CRawMPEG4Stream::IsFrameStart(uint32_t w)
{
    if (!IsFrameEnd(w))
        return false;
    // ParseHeader tells audio from video by this word, so IsFrameStart must have accepted the
    // frame's start before ParseHeader runs on it.
    m_startWord = w;
    return true;
}

bool CRawMPEG4Stream::IsFrameEnd(uint32_t w)
{
    return w == 0x100 || w == 0x101 || w == 0x1B0 || w == 0x1B6 || w == 0x1F0;
}

bool CRawMPEG4Stream::ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame)
{
    if (m_startWord == 0x1F0)
        return ParseAudioFrame(buffer, start, frame);
    const int size = buffer->GetSize();
    if (start + kHeaderWindow > size)
        return false;
    uint8_t h[kHeaderWindow];
    for (int k = 0; k < kHeaderWindow; ++k)
        h[k] = buffer->GetByte(start + k);
    frame->frameType = 1;
    frame->frameSubType = 0;
    frame->encodeType = 1;
    SP_FrameInfo layer;
    std::memset(&layer, 0, sizeof layer);
    // Width and height are kept in members because a frame without a layer header has to use those
    // of an earlier one.
    const bool layerRead = m_parser.GetFrameInfo(h, kHeaderWindow, &layer) == 0;
    if (layerRead)
    {
        m_width = layer.width;
        m_height = layer.height;
    }
    // The user data's rate counts only where the layer fixes none (a layer without fixed_vop_rate
    // sets nothing; a frame without any rate gets 25 from the key-frame fill).
    bool rateSet = false;
    int scanEnd = start + kHeaderWindow;
    for (int i = 0; i + 4 <= kHeaderWindow; ++i)
    {
        const uint32_t w = readBE32(h + i);
        if (w >= 0x120 && w <= 0x12F)
        {
            const int rate = m_parser.LayerRate(h + i + 4, std::min(kLayerBytes, kHeaderWindow - i - 4));
            if (rate > 0)
            {
                frame->frameRate = rate;
                rateSet = true;
            }
        }
        else if (w == 0x1B2 && !rateSet && i + 10 < kHeaderWindow)
        {
            // Values up to 100 are taken as they are, 255 means 1, and 0 or other large values
            // become 25.
            int r = h[i + 10];
            if (r > 100)
                r = r == 255 ? 1 : 25;
            if (r == 0)
                r = 25;
            frame->frameRate = r;
        }
        else if (w == 0x1B3 && i + 6 < kHeaderWindow)
        {
            // The time is packed as 5 bits of hours, 6 of minutes, a marker bit and 6 of seconds.
            // The bytes 52 97 80 give 10:20:30: 0x52 >> 3 is 10, 16 | 4 is 20, and 28 | 2 is 30.
            const uint8_t b0 = h[i + 4], b1 = h[i + 5], b2 = h[i + 6];
            frame->hour = b0 >> 3;
            frame->minute = ((b0 << 3) & 0x3F) | (b1 >> 5);
            frame->second = ((b1 << 2) & 0x3F) | (b2 >> 6);
            Calendar c;
            c.hour = frame->hour;
            c.minute = frame->minute;
            c.second = frame->second;
            frame->timeStamp = static_cast<int32_t>(calendarToSeconds(c));
        }
        else if (w == 0x1B6)
        {
            if (i + 4 < kHeaderWindow)
            {
                static const int kSub[4] = {0, 1, 2, 1};
                frame->frameSubType = kSub[h[i + 4] >> 6];
            }
            // The picture's own word 0x1B6 is also an end word, so the search starts behind it.
            // Words such as 0x100 ahead of the picture are part of this frame and cannot end it.
            // With no picture word in the window, the search starts behind the window.
            scanEnd = start + i + 4;
            break;
        }
    }
    if (!cutToEnd(buffer, start, scanEnd, [this](uint32_t w) { return IsFrameEnd(w); }, m_frameCounter, frame))
        return false;
    frame->width = m_width;
    frame->height = m_height;
    frame->streamType = 21;
    FillFromKeyFrame(frame);
    return true;
}

bool CRawMPEG4Stream::parseAudio(CLogicData* buffer, int start, SP_FrameInfo* frame, int headerLength)
{
    const int size = buffer->GetSize();
    if (start + 8 > size)
        return false;
    const int body = buffer->GetLE16(start + 6);
    // The 4 extra bytes are the word behind the frame, which CheckAudioFrameEnd reads. A body of
    // 320 with an 8-byte header needs 332 bytes from start. The sum is done in 64 bits so that it
    // cannot overflow.
    if (int64_t(start) + body + headerLength + 4 > size)
        return false;
    const int codec = buffer->GetByte(start + 4);
    int index = buffer->GetByte(start + 5);
    if (index > 13)
        index = 0;
    uint8_t* p = buffer->GetPointer(start, body + headerLength);
    if (!p)
        return false;
    frame->frameType = 2;
    frame->streamType = 6;
    frame->encodeType = codec;
    frame->samplesPerSec = kAudioRates[index];
    frame->channels = 1;
    frame->bitsPerSample = (codec == 7 || codec == 48) ? 8 : 16;
    // Audio and video share this counter, so their numbers form one sequence.
    frame->frameSeq = ++m_frameCounter;
    frame->frameData = p;
    frame->frameDataLen = body + headerLength;
    frame->frameBody = p + headerLength;
    frame->frameBodyLen = body;
    return true;
}

bool CRawMPEG4Stream::ParseAudioFrame(CLogicData* buffer, int start, SP_FrameInfo* frame)
{
    return parseAudio(buffer, start, frame, 8);
}

bool CRawMPEG4StreamEx::ParseAudioFrame(CLogicData* buffer, int start, SP_FrameInfo* frame)
{
    return parseAudio(buffer, start, frame, 16);
}

// Confirms an audio length by the word behind it, which must be one that can start a frame. If it
// is not, the record shrinks to the 4-byte start word with status 2, so the doubtful length is not
// used to step ahead.
bool CRawMPEG4Stream::CheckAudioFrameEnd(CLogicData* buffer, int start, SP_FrameInfo* frame)
{
    if (IsFrameEnd(buffer->GetBE32(start + frame->frameDataLen)))
        return true;
    frame->frameDataLen = 4;
    frame->frameStatus = 2;
    return false;
}

void CRawMPEG4Stream::CheckFrame(CLogicData* buffer, int start, SP_FrameInfo* frame)
{
    if (frame->frameType == 2)
        CheckAudioFrameEnd(buffer, start, frame);
}

// ---- MPEG-2 ----

bool CRawMPEG2Stream::ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame)
{
    if (start + kHeaderWindow > buffer->GetSize())
        return false;
    frame->frameType = 1;
    frame->frameSubType = 0;
    frame->encodeType = 9;
    // The end is searched for behind the picture's start word, so header words ahead of the
    // picture do not split it off.
    const int picture = findWord(buffer, start, [](uint32_t w) { return w == 0x100; });
    if (picture < 0)
        return false;
    if (!cutToEnd(buffer, start, picture + 4, [this](uint32_t w) { return IsFrameEnd(w); }, m_frameCounter, frame))
        return false;
    frame->streamType = 25;
    // A header that cannot be read marks the frame with status 9 but does not hold it back.
    if (m_parser.GetFrameInfo(frame->frameData, frame->frameDataLen, frame) != 0)
        frame->frameStatus = 9;
    FillFromKeyFrame(frame);
    return true;
}

// ---- H.264 and SVAC ----

int CRawH264Stream::nalClass(uint8_t h)
{
    // Class 1 is a slice, 2 a sequence parameter set and 0 any other unit. 0x65 has type 5 and
    // class 1, 0x67 type 7 and class 2, 0x68 type 8 and class 0.
    const int t = h & 0x1F;
    return (t == 1 || t == 5) ? 1 : t == 7 ? 2 : 0;
}

int CRawH264Stream::parseSlice(const uint8_t* nal, int length, SliceInfo* info)
{
    return m_parser.ParseSliceHeader(nal, length, info);
}

void CRawH264Stream::parseSps(const uint8_t* nal, int length, SpsInfo* info) { m_parser.ParseSps(nal, length, info); }

int CRawSvacStream::nalClass(uint8_t h)
{
    const int t = (h >> 2) & 0x0F;
    return (t >= 1 && t <= 4) ? 1 : t == 7 ? 2 : 0;
}

int CRawSvacStream::parseSlice(const uint8_t* nal, int length, SliceInfo* info)
{
    return m_parser.ParseSliceHeader(nal, length, info);
}

void CRawSvacStream::parseSps(const uint8_t* nal, int length, SpsInfo* info) { m_parser.ParseSps(nal, length, info); }

// A null result ends the walk and rc tells why: SP_OK when there is nothing to walk, otherwise an
// error. A normal walk starts at 0, one at the end starts at the unfinished picture the last walk
// kept; m_keptFrom is -1 when there is none.
uint8_t* CRawUnitStream::beginWalk(CLogicData* buffer, IFrameCallBack* receiver, bool atEnd, int* size, int* from,
                                   int* rc)
{
    *rc = SP_OK;
    if (!buffer || !receiver)
    {
        *rc = SP_ERR_ARGUMENT;
        return nullptr;
    }
    m_receiver = receiver;
    *size = buffer->GetSize();
    if (*size <= 0 || !buffer->HasInput())
        return nullptr;
    *from = atEnd ? m_keptFrom : 0;
    if (*from < 0 || *from >= *size)
        return nullptr;
    uint8_t* d = buffer->GetPointer(0, *size);
    if (!d)
        *rc = SP_ERR_MEMORY;
    return d;
}

// Slice type, size and rate come from members, so walk must call this before it overwrites them
// with values of the next picture.
void CRawNalStream::deliver(const uint8_t* data, int length, int status)
{
    SP_FrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.frameData = f.frameBody = const_cast<uint8_t*>(data);
    f.frameDataLen = f.frameBodyLen = length;
    f.frameType = 1;
    f.encodeType = encodeType();
    f.streamType = GetStreamType();
    f.deinterlace = 2;
    f.frameSeq = ++m_frameCounter;
    f.frameSubType = m_sliceType;
    f.width = m_width;
    f.height = m_height;
    f.frameRate = m_rate;
    f.frameStatus = status;
    FillFromKeyFrame(&f);
    OnFrame(&f);
}

int CRawNalStream::walk(CLogicData* buffer, IFrameCallBack* receiver, bool atEnd)
{
    int size = 0, from = 0, rc = SP_OK;
    uint8_t* d = beginWalk(buffer, receiver, atEnd, &size, &from, &rc);
    if (!d)
        return rc;
    // The kept bytes begin with the unfinished picture's first unit and are walked again, so its
    // state is built anew instead of being carried over.
    m_pending = false;
    m_structure = 0;
    m_sliceType = -1;
    int hdr = 0;
    int sc = nextStartCode(d, size, from, &hdr);
    if (sc < 0)
    {
        m_keptFrom = -1;
        // The last three bytes may be the front of a start code, so they wait for the next input.
        return atEnd ? SP_OK : buffer->Consume(std::max(size - 3, 0));
    }
    int unitStart = sc;
    auto close = [&](int at, int status) {
        buffer->SetFramePositions(unitStart, unitStart);
        deliver(d + unitStart, at - unitStart, status);
        unitStart = at;
    };
    // A unit ends where the next picture's first unit starts, so each decision is taken at a
    // unit's start (its header is enough); parameter sets are read once they are complete.
    while (sc >= 0 && hdr < size)
    {
        int nextHdr = 0;
        const int next = nextStartCode(d, size, hdr, &nextHdr);
        const bool complete = next >= 0 || atEnd;
        const int nalEnd = next >= 0 ? next : size;
        const int cls = nalClass(d[hdr]);
        if (cls == 1)
        {
            // Too little of the slice is here to judge it. Leaving the loop keeps the picture from
            // unitStart on for the next walk.
            if (!complete && nalEnd - sc < kSliceHeaderBytes)
                break;
            SliceInfo si;
            std::memset(&si, 0, sizeof si);
            parseSlice(d + sc, nalEnd - sc, &si);
            if (si.sliceFirstMb == 0)
            {
                // Macroblock 0 opens a picture or its second field. Structure 3 is complete, so
                // the next such slice closes it. Structure 1 followed by 2 becomes 3, and both
                // fields stay in one frame; 1 followed by 1 closes the first with status 11.
                if (!m_pending)
                {
                    m_pending = true;
                    m_structure = si.slicePictureStructure;
                    m_sliceType = si.frameType;
                }
                else if (m_structure == 3)
                {
                    close(sc, 0);
                    m_structure = si.slicePictureStructure;
                    m_sliceType = si.frameType;
                }
                else if (m_structure == 1 && si.slicePictureStructure != 1)
                    m_structure |= si.slicePictureStructure;
                else
                {
                    close(sc, 11);
                    m_structure = si.slicePictureStructure;
                    m_sliceType = si.frameType;
                }
            }
        }
        else
        {
            // A unit that is no slice ends the open picture and moves unitStart to itself, so
            // parameter sets go out at the front of the picture they precede. Closing before the
            // set is parsed lets the old picture keep its own size.
            if (m_pending)
            {
                close(sc, 0);
                m_pending = false;
                m_sliceType = -1;
            }
            if (cls == 2)
            {
                // A parameter set is parsed once its end is known. Until then it stays in the
                // buffer from unitStart on.
                if (!complete)
                    break;
                SpsInfo info;
                std::memset(&info, 0, sizeof info);
                parseSps(d + sc, nalEnd - sc, &info);
                m_width = info.width;
                m_height = info.height;
                m_rate = info.frameRate;
            }
        }
        if (next < 0)
            break;
        sc = next;
        hdr = nextHdr;
    }
    if (atEnd)
    {
        // Units left over without a slice make no picture and are not delivered.
        if (m_pending && size > unitStart)
            close(size, 0);
        m_pending = false;
        m_keptFrom = -1;
        return SP_OK;
    }
    m_keptFrom = unitStart;
    return buffer->Consume(unitStart);
}


// ---- H.265 ----

void CRawH265Stream::deliver(const uint8_t* data, int length)
{
    SP_FrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.frameType = 1;
    f.encodeType = 12;
    f.streamType = 23;
    f.deinterlace = 2;
    f.frameSeq = ++m_frameCounter;
    f.frameData = f.frameBody = const_cast<uint8_t*>(data);
    f.frameDataLen = f.frameBodyLen = length;
    // The result is not checked: the frame goes out with whatever the parser filled in.
    m_parser.GetFrameInfo(data, length, &f);
    FillFromKeyFrame(&f);
    OnFrame(&f);
}

int CRawH265Stream::walk(CLogicData* buffer, IFrameCallBack* receiver, bool atEnd)
{
    int size = 0, from = 0, rc = SP_OK;
    uint8_t* d = beginWalk(buffer, receiver, atEnd, &size, &from, &rc);
    if (!d)
        return rc;
    int hdr = 0;
    int sc = nextStartCode(d, size, from, &hdr);
    if (sc < 0)
    {
        m_keptFrom = -1;
        return atEnd ? SP_OK : buffer->Consume(std::max(size - 3, 0));
    }
    int unitStart = sc;
    bool sliceSeen = false;
    auto close = [&](int at) {
        buffer->SetFramePositions(unitStart, unitStart);
        deliver(d + unitStart, at - unitStart);
        unitStart = at;
    };
    while (sc >= 0 && hdr < size)
    {
        int nextHdr = 0;
        const int next = nextStartCode(d, size, hdr, &nextHdr);
        const int nalEnd = next >= 0 ? next : size;
        // The type is in bits 1 to 6 of the header's first byte: 0x26 gives 19, a slice, and 0x40
        // gives 32, a parameter set.
        const int type = (d[hdr] >> 1) & 0x3F;
        if (isHevcSliceType(type))
        {
            if (hdr + 2 >= nalEnd && next < 0 && !atEnd)
                break; // the first-slice flag is not here yet
            // The top bit of the byte behind the 2-byte header marks a picture's first slice. It
            // closes the open frame if that already has a slice; otherwise the units so far are
            // this picture's own front.
            if (hdr + 2 < nalEnd && (d[hdr + 2] & 0x80) && sliceSeen)
                close(sc);
            sliceSeen = true;
        }
        else if (type >= 32 && type <= 34 && sliceSeen)
        {
            // The first parameter set behind a slice starts the next frame. Clearing sliceSeen
            // keeps the sets that follow it from closing again, so they stay together.
            close(sc);
            sliceSeen = false;
        }
        if (next < 0)
            break;
        sc = next;
        hdr = nextHdr;
    }
    if (atEnd)
    {
        if (sliceSeen && size > unitStart)
            close(size);
        m_keptFrom = -1;
        return SP_OK;
    }
    // Remembers where the open picture starts, which is where a walk at the end of the stream has
    // to resume.
    m_keptFrom = unitStart;
    return buffer->Consume(unitStart);
}

} // namespace StreamParser
} // namespace Orvex
