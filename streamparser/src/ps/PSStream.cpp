/*
 * Splits MPEG program streams into packs and turns the packets inside into audio frames and
 * pictures for a receiver. CPSStream and CVOBStream cut a pack with cutPack and walk its packets:
 * audio goes straight to the receiver, while video is fed to an elementary-stream parser whose
 * pictures are copied and stamped before delivery. CQZPSStream has its own ParseData and makes at
 * most one frame of a pack, with format and clock read from the pack's map. Codecs, maps, time
 * stamps and counters persist between packs, so packs must arrive in order.
 */
#include "StreamParser/PSStream.h"
#include "StreamParser/SPLog.h"
#include "StreamParser/Utils.h"

#include "StreamParser/TSStream.h"

#include <algorithm>
#include <cstring>

namespace Orvex {
namespace StreamParser {

namespace {
// Bytes that must lie behind a pack start before ParseHeader tries to cut the pack. The Flush
// fillers are sized from it, so they follow a change here.
const int kMinPack = 100;


// Scans a pack from its start + 14 for the next pack start, stepping over the packets whose
// lengths it knows. Returns the pack length, 0 while more data are needed (scan keeps the place,
// counted from the pack start because the kept bytes move to the front of the next buffer).
int cutPack(CLogicData* b, int start, int* scan, bool vobCodes)
{
    const int size = b->GetSize();
    // A scan of 0 means a fresh pack. The search then begins 14 bytes in, past the pack's own
    // start code, which would otherwise match at once and give a length of 0.
    int i = start + (*scan > 0 ? *scan : 14);
    while (i + 4 <= size)
    {
        const uint32_t w = b->GetBE32(i);
        if (w == 0x1BA)
        {
            *scan = 0;
            return i - start;
        }
        const bool step = w == 0x1BB || w == 0x1BC || w == 0x1BE ||
                          (vobCodes && (w == 0x1BD || w == 0x1C0 || w == 0x1E0));
        // A packet with a known length is jumped over, so a 0x1BA pattern inside its body does not
        // end the pack. A length field of 2028 moves i by 2034: 4 bytes of code, 2 of length, then
        // the body. Other bytes are passed one at a time.
        if (step)
        {
            // The length field is not here yet. i stays on the packet's start code, so the next
            // call reads code and length together.
            if (i + 6 > size)
                break;
            i += 6 + b->GetBE16(i + 4);
            continue;
        }
        ++i;
    }
    *scan = std::min(i, size) - start;
    return 0;
}
} // namespace

// ---- standard program stream ----

CPSStream::CPSStream() { m_es.Prepare(); }

// False means the pack's end is not in the buffer yet, and m_scanOffset lets the next call go on
// where this one stopped. On success the frame runs from this pack start up to the next one and
// still points into the buffer.
bool CPSStream::ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame)
{
    if (start + kMinPack > buffer->GetSize())
        return false;
    const int len = cutPack(buffer, start, &m_scanOffset, false);
    if (len <= 0)
        return false;
    uint8_t* p = buffer->GetPointer(start, len);
    if (!p)
        return false;
    frame->streamType = 7;
    frame->frameData = frame->frameBody = p;
    frame->frameDataLen = frame->frameBodyLen = len;
    return true;
}

void CPSStream::OnFrame(SP_FrameInfo* frame) { onOwnFrame(frame); }

// Handles both ends of the path. Type 7 is a pack cut by ParseHeader and goes to demultiplex;
// types 11 and 25 are pictures, which are relabelled 7 and passed to the receiver. Other types are
// ignored with result 0.
int CPSStream::onOwnFrame(SP_FrameInfo* frame)
{
    if (frame->streamType == 7)
    {
        demultiplex(frame);
        return 0;
    }
    if (frame->streamType != 11 && frame->streamType != 25)
        return 0;
    // From here on the frame points at a copy held in m_owned instead of the bytes it arrived
    // with. If the copy fails, the frame is neither changed nor delivered.
    uint8_t* copy = m_owned.copyIn(frame->frameData, static_cast<size_t>(frame->frameDataLen));
    if (!copy)
        return SP_ERR_MEMORY;
    frame->frameData = frame->frameBody = copy;
    frame->streamType = 7;
    frame->deinterlace = 2;
    // A PTS counts at 90 kHz, so dividing by 90 gives milliseconds: 180000 becomes 2000. The value
    // is the last PTS demultiplex read from a video packet, not one the frame brought along.
    frame->timeStamp = static_cast<int32_t>(m_lastVideoPts / 90);
    if (m_rate >= 1 && m_rate <= 100 && frame->encodeType == 4)
        frame->frameRate = m_rate;
    return m_receiver ? m_receiver->OnFrame(frame) : 0;
}

void CPSStream::demultiplex(SP_FrameInfo* pack)
{
    const uint8_t* b = pack->frameData;
    const int n = pack->frameDataLen;
    int i = 0;
    while (i + 4 <= n)
    {
        if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1))
        {
            ++i;
            continue;
        }
        const uint32_t w = 0x100u | b[i + 3];
        if (w == 0x1BA)
        {
            // Unlike the packets below, a pack header is not left by a length field. Just its code
            // is skipped, and the byte search passes over the rest.
            i += 4;
            continue;
        }
        if (i + 6 > n)
            return;
        const int step = ((b[i + 4] << 8) | b[i + 5]) + 6;
        if (w == 0x1BB || w == 0x1BD || w == 0x1BE || w == 0x1BF)
        {
            i += step;
            continue;
        }
        if (w == 0x1BC)
        {
            const int mapLen = readBE16(b + i + 4);
            const int infoLen = i + 10 <= n ? readBE16(b + i + 8) : 0;
            // A map whose lengths do not fit is not believed: 6 bytes are skipped and the search
            // goes on inside it. The 4 stands for the bytes at i + 6 to i + 9, which mapLen counts
            // but the info block does not.
            if (mapLen <= 4 || infoLen > mapLen - 4 || i + 10 > n)
            {
                i += 6;
                continue;
            }
            // The new map replaces the old one whole. A stream it no longer lists falls back to
            // the rules for unmapped codes below.
            m_map.clear();
            m_mapSeen = true;
            const int end = std::min(n, i + 6 + mapLen);
            if (i + 12 + infoLen <= end)
            {
                const int esLen = readBE16(b + i + 10 + infoLen);
                int at = i + 12 + infoLen;
                const int esEnd = std::min(end, at + esLen);
                while (at + 4 <= esEnd)
                {
                    // An entry is type, id and a 2-byte info length. The bytes 1B E0 00 00 store
                    // 0x1B under 0x1E0, the form in which w is looked up, and move at by 4.
                    m_map[0x100u | b[at + 1]] = b[at];
                    at += 4 + readBE16(b + at + 2);
                }
            }
            i += mapLen + 6;
            continue;
        }
        // Audio?
        bool audio = false;
        // Without a map entry 0x1C0 alone counts as audio. Codec 14 is assumed when a map has been
        // seen and none is set yet; otherwise m_audioCodec goes out as it stands.
        auto it = m_map.find(w);
        if (it == m_map.end())
        {
            if (w == 0x1C0)
            {
                audio = true;
                if (m_mapSeen && m_audioCodec == -1)
                    m_audioCodec = 14;
            }
        }
        else
        {
            switch (it->second)
            {
            case 0x03: case 0x04: m_audioCodec = 31; audio = true; break;
            case 0x0F: m_audioCodec = 26; audio = true; break;
            case 0x90: m_audioCodec = 14; audio = true; break;
            case 0x91: m_audioCodec = 22; audio = true; break;
            case 0x92: m_audioCodec = 34; audio = true; break;
            default: break;
            }
        }
        if (audio)
        {
            PesPayload pl;
            LocatePesPayload(b + i, n - i, &pl);
            SP_FrameInfo f;
            std::memset(&f, 0, sizeof f);
            f.frameData = f.frameBody = const_cast<uint8_t*>(pl.data);
            f.frameDataLen = f.frameBodyLen = pl.length;
            // The top two bits of byte 7 are 2 for a PTS alone and 3 for PTS and DTS. The PTS
            // fills bytes 9 to 13, hence the 14 bytes required. Without one the time stamp stays
            // 0.
            if (n - i >= 14 && (((b[i + 7] >> 6) & 3) >= 2))
                f.timeStamp = static_cast<int32_t>(ReadPts32(b + i) / 90);
            f.frameType = 2;
            f.streamType = 7;
            f.encodeType = m_audioCodec;
            f.channels = 1;
            f.bitsPerSample = 16;
            f.samplesPerSec = (m_audioCodec == 14 || m_audioCodec == 22) ? 8000 : 16000;
            // The number is spent even when the payload is empty and nothing is delivered, so a
            // receiver can see gaps.
            f.frameSeq = ++m_audioCounter;
            if (m_receiver && pl.length > 0)
                m_receiver->OnFrame(&f);
            i += step;
            continue;
        }
        bool video = false;
        if (it == m_map.end())
            video = w == 0x1E0;
        else
        {
            // A mapped stream that the audio switch did not claim is treated as video, whatever
            // its id. A type without a case leaves m_videoCodec alone; while that is 0, the codec
            // is detected from the payload below.
            video = true;
            switch (it->second)
            {
            case 0x02: m_videoCodec = 9; break;
            case 0x80: m_videoCodec = 11; break;
            case 0xB0: m_videoCodec = 129; break;
            case 0xB1: m_videoCodec = 3; break;
            default: break;
            }
        }
        if (!video)
        {
            ++i;
            continue;
        }
        pack->frameType = 1;
        PesPayload pl;
        LocatePesPayload(b + i, n - i, &pl);
        if (pl.length <= 0)
            return;
        const uint32_t before = m_lastVideoPts;
        // PesFrameRate also updates m_lastVideoPts, so the old value is kept for comparison. A
        // rate is taken over just when the PTS moved with it.
        const int r = PesFrameRate(b + i, n - i, &m_lastVideoPts);
        if (r > 0 && m_lastVideoPts != before)
            m_rate = r;
        // The route is chosen once, at the first video payload: either m_mpeg2Video or m_assembler
        // is set, and this block is not entered again while that holds. A later map can change
        // m_videoCodec but does not switch the route.
        if (!m_assembler && !m_mpeg2Video)
        {
            m_mpeg2Video = m_videoCodec == 9 ||
                           (m_videoCodec == 0 && DetectEsCodec(pl.data, static_cast<unsigned>(pl.length)) == 3);
            if (!m_mpeg2Video)
            {
                m_assembler.reset(new CESFrameAssembler(m_videoCodec));
                m_assembler->SetReceiver(&m_sink);
            }
        }
        if (m_mpeg2Video)
        {
            if (m_es.SetInput(pl.data, pl.length) == SP_OK)
                m_mpeg2.ParseData(&m_es, &m_sink);
        }
        else if (m_videoCodec <= 36)
            m_assembler->Input(pl.data, pl.length);
        i += step;
    }
}

int CPSStream::Flush(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    // The closing word needs the 100 bytes a pack start waits for; a pack cut at it is complete.
    static const uint8_t kFiller[kMinPack + 4] = {0, 0, 1, 0xBA};
    if (buffer->SetInput(kFiller, sizeof kFiller) != SP_OK)
        return SP_ERR_MEMORY;
    // ParseData comes first because it cuts the last pack and feeds its video on. After that the
    // assembler or the MPEG-2 parser can push out the picture it still holds. The result returned
    // is that of ParseData alone.
    int rc = ParseData(buffer, receiver);
    if (m_assembler)
        m_assembler->Flush();
    if (m_mpeg2Video)
        m_mpeg2.Flush(&m_es, &m_sink);
    return rc;
}

// ---- the maker's flavour ----

int CQZPSStream::ParseData(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    // Frame bodies copied during the previous call are given up here, so a receiver that needs
    // them longer has to keep its own copy.
    m_owned.clear();
    m_receiver = receiver;
    const int size = buffer->GetSize();
    if (size <= 0)
        return SP_OK;
    int pending = -1;
    uint32_t w = 0xFFFFFFFF;
    for (int i = 0; i < size; ++i)
    {
        // w holds the last four bytes and starts as all ones, so it cannot match early. A code in
        // bytes 40 to 43 matches at i = 43 and gives at = 40.
        w = (w << 8) | buffer->GetByte(i);
        if (w != 0x1BA || i < 3)
            continue;
        const int at = i - 3;
        if (pending >= 0)
        {
            uint8_t* p = buffer->GetPointer(pending, at - pending);
            SP_FrameInfo f;
            std::memset(&f, 0, sizeof f);
            if (p && ParsePack(p, at - pending, &f) == 0)
            {
                buffer->SetFramePositions(pending, pending);
                OnFrame(&f);
            }
            m_payload.clear();
        }
        pending = at;
    }
    if (pending >= 0 && size - pending > kMaxPrivateFrame)
    {
        // A pack is kept until the next one starts: one that runs on is dropped.
        SP_LOGW("QZ program stream pack dropped: it ran past %lld bytes\n", static_cast<long long>(kMaxPrivateFrame));
        m_payload.clear();
        pending = -1;
    }
    if (pending >= 0)
        return buffer->Consume(pending);
    // No pack is open, but the last three bytes may be the front of a start code split between two
    // inputs, so they are kept. Of 1000 bytes 997 are consumed.
    return buffer->Consume(std::max(size - 3, 0));
}

int CQZPSStream::Flush(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    // Four bytes are enough here, since ParseData closes a pack as soon as the next start code is
    // complete. The closing code then stays in the buffer as an open pack; if a real pack follows,
    // those 4 bytes are too short for ParsePack and yield no frame.
    static const uint8_t kClose[4] = {0, 0, 1, 0xBA};
    if (buffer->SetInput(kClose, sizeof kClose) != SP_OK)
        return SP_ERR_MEMORY;
    return ParseData(buffer, receiver);
}

// Gathers the payloads of the pack's audio or video packets in m_payload and describes them as one
// frame; the last such packet decides the kind. Returns -1 for a pack with neither. Format fields
// in m_video and m_audio outlive the pack, so packs without a map use the last one read.
int CQZPSStream::ParsePack(const uint8_t* b, int n, SP_FrameInfo* f)
{
    m_packHadMap = false;
    m_payload.clear();
    int kind = 0;
    int i = 0;
    while (i + 6 <= n)
    {
        if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1))
        {
            ++i;
            continue;
        }
        const uint8_t code = b[i + 3];
        const int len = readBE16(b + i + 4);
        if (code == 0xBB || code == 0xBD || code == 0xBE || code == 0xBF)
        {
            i += len + 6;
            continue;
        }
        if (code == 0xBC)
        {
            const int end = std::min(n, i + 6 + len);
            if (i + 10 <= end)
            {
                const int infoLen = readBE16(b + i + 8);
                int at = i + 10 + infoLen;
                if (at + 2 <= end)
                {
                    const int esEnd = std::min(end, at + 2 + readBE16(b + at));
                    at += 2;
                    while (at + 4 <= esEnd)
                    {
                        const uint8_t id = b[at + 1];
                        const int infoLength = readBE16(b + at + 2);
                        const uint8_t* d = b + at + 4;
                        // The fields below reach up to d + 19, so 20 bytes must be both declared
                        // by the entry and present in the map. A shorter entry is stepped over and
                        // the earlier values stay.
                        if (infoLength >= 20 && at + 4 + 20 <= esEnd)
                        {
                            if (id == 0xE0)
                            {
                                static const int kCodec[13] = {0, 1, 2, 0, 0, 3, 0, 0, 4, 0, 0, 11, 12};
                                const int c = readBE16(d + 6);
                                m_video.codec = c < 13 ? kCodec[c] : 0;
                                // Sizes are stored with 4660 added: 6580 gives a width of 1920 and
                                // 5740 a height of 1080. The audio fields below, except the codec,
                                // use the same offset, so 12660 gives 8000 Hz. The two rate fields
                                // are stored plainly.
                                m_video.width = readBE16(d + 8) - 4660;
                                m_video.height = readBE16(d + 10) - 4660;
                                m_video.rateNum = readBE16(d + 12);
                                m_video.rateDen = readBE16(d + 14);
                                // The map's time becomes the new base of the running clock, in
                                // whole seconds. Later packs advance it by their PTS differences.
                                m_videoTime = unpackDateTime(readLE32(d + 16));
                                m_videoTime.millisecond = 0;
                            }
                            else if (id == 0xC0)
                            {
                                m_audio.codec = readBE16(d + 6);
                                m_audio.sampleRate = static_cast<int32_t>(readBE32(d + 8)) - 4660;
                                m_audio.bits = readBE16(d + 12) - 4660;
                                m_audio.channels = readBE16(d + 14) - 4660;
                                m_audioTime = unpackDateTime(readLE32(d + 16));
                                m_audioTime.millisecond = 0;
                            }
                        }
                        at += 4 + infoLength;
                    }
                }
            }
            m_packHadMap = true;
            i += len + 6;
            continue;
        }
        if (code == 0xC0 || code == 0xE0)
        {
            kind = code == 0xC0 ? 2 : 1;
            const int end = std::min(n, i + 6 + len);
            if (i + 9 <= end)
            {
                const int hdl = b[i + 8];
                const int flags = (b[i + 7] >> 6) & 3;
                if (((flags == 2 && hdl > 4) || (flags == 3 && hdl >= 10)) && i + 14 <= end)
                {
                    // The 33-bit PTS lies in pieces of 3, 15 and 15 bits with marker bits between
                    // them. Halving it makes it fit 32 bits and turns 90 kHz into 45 kHz, which is
                    // why times below are divided by 45: a PTS of 180000 is kept as 90000 and
                    // gives 2000 ms.
                    const uint64_t pts = (uint64_t((b[i + 9] >> 1) & 7) << 30) |
                                         (uint64_t((uint32_t(b[i + 10]) << 7) | (b[i + 11] >> 1)) << 15) |
                                         ((uint32_t(b[i + 12]) << 7) | (b[i + 13] >> 1));
                    (kind == 1 ? m_videoPts : m_audioPts) = static_cast<uint32_t>(pts >> 1);
                }
                // len counts 3 fixed bytes and hdl optional ones before the payload. With len 1000
                // and hdl 5, the payload starts at i + 14 and has 992 bytes. A payload that runs
                // past the pack is left out whole.
                const int from = i + 9 + hdl;
                const int count = len - hdl - 3;
                if (count > 0 && from + count <= end)
                    m_payload.insert(m_payload.end(), b + from, b + from + count);
            }
            i += len + 6;
            continue;
        }
        ++i;
    }
    if (kind == 0)
        return -1;
    f->frameType = kind;
    f->streamType = 31;
    Calendar* running;
    uint32_t cur, *prev;
    if (kind == 1)
    {
        f->encodeType = m_video.codec;
        f->frameSeq = ++m_videoCounter;
        f->deinterlace = 2;
        f->frameSubType = m_packHadMap ? 0 : 1;
        f->width = m_video.width;
        f->height = m_video.height;
        f->frameRate = m_video.rateDen ? m_video.rateNum / m_video.rateDen : 25;
        f->timeStamp = static_cast<int32_t>(m_videoPts / 45);
        running = &m_videoTime;
        cur = m_videoPts;
        prev = &m_prevVideoPts;
        // With a map in this pack the clock is taken as it stands. Setting the previous PTS to the
        // current one makes the difference below 0, so nothing is added.
        if (f->frameSubType == 0)
            *prev = cur;
    }
    else
    {
        f->encodeType = m_audio.codec;
        f->samplesPerSec = m_audio.sampleRate;
        f->bitsPerSample = m_audio.bits;
        f->channels = m_audio.channels;
        f->frameSeq = ++m_audioCounter;
        f->timeStamp = static_cast<int32_t>(m_audioPts / 45);
        running = &m_audioTime;
        cur = m_audioPts;
        prev = &m_prevAudioPts;
    }
    // A PTS going from 90000 to 91800 adds 1800 / 45 = 40 ms. One that stands still or goes back
    // adds nothing, yet it still becomes the base for the next difference.
    if (cur > *prev)
        addMilliseconds(running, (cur - *prev) / 45);
    *prev = cur;
    f->year = running->year;
    f->month = running->month;
    f->day = running->day;
    f->hour = running->hour;
    f->minute = running->minute;
    f->second = running->second;
    f->millisecond = running->millisecond;
    // The record describes the whole pack, so that a file index reads all of it back; the
    // payload is the body.
    uint8_t* copy = m_payload.empty() ? nullptr : m_owned.copyIn(m_payload.data(), m_payload.size());
    // The two pointers differ in ownership: frameData lies in the caller's pack, frameBody in
    // m_owned. If there is no payload or its copy fails, the body is null with length 0 and the
    // frame still goes out.
    f->frameData = const_cast<uint8_t*>(b);
    f->frameDataLen = n;
    f->frameBody = copy;
    f->frameBodyLen = copy ? static_cast<int32_t>(m_payload.size()) : 0;
    if (kind == 1)
        FillFromKeyFrame(f);
    return 0;
}

// ---- VOB ----

CVOBStream::CVOBStream() { m_es.Prepare(); }

bool CVOBStream::ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame)
{
    if (start + kMinPack > buffer->GetSize())
        return false;
    const int len = cutPack(buffer, start, &m_scanOffset, true);
    if (len <= 0)
        return false;
    frame->frameDataLen = frame->frameBodyLen = len;
    // A pack of another size still returns true with its length set. It carries no type 28, so
    // OnFrame ignores it.
    if (len != 2048)
        return true; // skipped: no bytes, no type
    uint8_t* p = buffer->GetPointer(start, len);
    if (!p)
        return false;
    frame->streamType = 28;
    frame->frameData = frame->frameBody = p;
    return true;
}

void CVOBStream::OnFrame(SP_FrameInfo* pack)
{
    if (pack->streamType != 28 || !pack->frameData)
        return;
    const uint8_t* b = pack->frameData;
    const int n = pack->frameDataLen;
    // The low 3 bits of byte 13 count the stuffing bytes behind the 14-byte pack header. A value
    // of 0xFB gives 3, so the packets start at 17.
    int i = 14 + (b[13] & 7);
    while (i + 6 <= n)
    {
        if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1))
        {
            ++i;
            continue;
        }
        const uint8_t code = b[i + 3];
        const int step = readBE16(b + i + 4) + 6;
        if (code == 0xE0 || code == 0xC0)
        {
            PesPayload pl;
            LocatePesPayload(b + i, n - i, &pl);
            if (pl.length <= 0)
                return;
            if (code == 0xE0)
            {
                // Called for the PTS it stores, which onPicture uses as the picture's time; the
                // returned rate is not used.
                PesFrameRate(b + i, n - i, &m_lastVideoPts);
                if (m_es.SetInput(pl.data, pl.length) == SP_OK)
                    m_mpeg2.ParseData(&m_es, &m_sink);
            }
            else
            {
                SP_FrameInfo f;
                std::memset(&f, 0, sizeof f);
                f.streamType = 28;
                // An audio record spans the whole pack, while the body is just this packet's
                // payload.
                f.frameData = pack->frameData;
                f.frameDataLen = pack->frameDataLen;
                f.frameBody = const_cast<uint8_t*>(pl.data);
                f.frameBodyLen = pl.length;
                f.frameType = 2;
                f.encodeType = 31;
                f.channels = 1;
                f.samplesPerSec = 16000;
                f.bitsPerSample = 16;
                if (n - i >= 14 && ((b[i + 7] >> 6) & 3) >= 2)
                    f.timeStamp = static_cast<int32_t>(ReadPts32(b + i) / 90);
                f.frameSeq = m_audioCounter++;
                if (m_receiver)
                    m_receiver->OnFrame(&f);
            }
        }
        i += step;
    }
}

int CVOBStream::onPicture(SP_FrameInfo* frame)
{
    uint8_t* copy = m_store.copyIn(frame->frameData, static_cast<size_t>(frame->frameDataLen));
    if (!copy)
        return SP_ERR_MEMORY;
    frame->frameData = frame->frameBody = copy;
    frame->frameBodyLen = frame->frameDataLen;
    frame->streamType = 28;
    frame->deinterlace = 2;
    frame->timeStamp = static_cast<int32_t>(m_lastVideoPts / 90);
    return m_receiver ? m_receiver->OnFrame(frame) : 0;
}

int CVOBStream::Flush(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    static const uint8_t kFiller[kMinPack + 4] = {0, 0, 1, 0xBA};
    if (buffer->SetInput(kFiller, sizeof kFiller) != SP_OK)
        return SP_ERR_MEMORY;
    // The last pack has to pass through ParseData before the MPEG-2 parser is flushed, or its
    // video would still be missing from the final picture.
    int rc = ParseData(buffer, receiver);
    m_mpeg2.Flush(&m_es, &m_sink);
    return rc;
}

} // namespace StreamParser
} // namespace Orvex
