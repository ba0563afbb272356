/*
 * Turns the bytes of FLV, H3c and RealMedia streams into frame records for a receiver. A ParseData
 * call walks the buffer, hands out what is complete and consumes what is done, so that a cut tag,
 * block or packet is met again with more input behind it. Pictures that must be rebuilt or joined
 * are copied into m_store, which the next ParseData clears; a receiver that needs them longer has
 * to copy them. FLV decoder configurations sit behind a lock of their own, as the file reader uses
 * them too.
 */
#include "StreamParser/FlvRmStreams.h"
#include "StreamParser/SPLog.h"
#include "StreamParser/Utils.h"

#include <algorithm>
#include <cstring>

namespace Orvex {
namespace StreamParser {

namespace {
uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
const uint8_t kStartCode[4] = {0, 0, 0, 1};
// H3c blocks: the word they start with, their header's length, the media kind of video.
const uint32_t kH3cStart = 0x57130000;
const int kH3cHeader = 24;
const uint8_t kH3cVideo = 6;
} // namespace

// Builds the 7-byte ADTS header without checksum for one raw AAC frame. The configuration word
// holds 5 bits of object type, 4 of sampling index and 4 of channels: 0x1210 gives 2, 4 and 2, and
// the profile is the object type less one. The length field has 13 bits and counts the header, so
// it holds up to 8191; 200 raw bytes are written as 207, which makes bytes 4 and 5 0x19 and 0xFF.
void buildAdtsHeader(uint16_t asc, int rawLength, uint8_t out[7])
{
    const int objectType = asc >> 11;
    const int freq = (asc >> 7) & 0xF;
    const int channels = (asc >> 3) & 0xF;
    const int profile = objectType > 0 ? objectType - 1 : 0;
    const int len = rawLength + 7;
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = static_cast<uint8_t>(((profile & 3) << 6) | ((freq & 0xF) << 2) | ((channels >> 2) & 1));
    out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((len >> 11) & 3));
    out[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
    out[6] = 0xFC;
}

// ---------------- FLV ----------------

int CFlvStream::ParseData(CLogicData* b, IFrameCallBack* receiver)
{
    if (!b || !receiver)
        return SP_ERR_ARGUMENT;
    m_receiver = receiver;
    m_store.clear();
    const int size = b->GetSize();
    // The remembered position may lie beyond the buffer, hence the clamp to its size.
    int i = static_cast<int>(std::min<int64_t>(m_resume.Take(b), std::max(size, 0)));
    for (; i + 11 <= size; ++i)
    {
        const uint8_t type = b->GetByte(i);
        if (type != 8 && type != 9 && type != 18)
            continue;
        const uint32_t dataSize = (uint32_t(b->GetByte(i + 1)) << 16) | (uint32_t(b->GetByte(i + 2)) << 8) | b->GetByte(i + 3);
        // A tag is recognised by its type, a size above zero and three zero bytes at 8 to 10.
        // Where these don't fit, the walk goes on one byte at a time, which also carries it over
        // the file header and damaged stretches.
        if (dataSize == 0 || b->GetByte(i + 8) || b->GetByte(i + 9) || b->GetByte(i + 10))
            continue;
        SP_FrameInfo f;
        std::memset(&f, 0, sizeof f);
        f.streamType = 18;
        // False means that the tag is not complete yet; i stays at its start so that it is kept
        // for the next input.
        if (!ParseHeader(b, i, &f))
            break;
        CheckFrame(b, i, &f);
        const int64_t bodyPos = (f.frameBody && f.frameData && f.frameData == b->GetPointer(i, 11))
                                    ? i + (f.frameBody - f.frameData)
                                    : i + 11;
        b->SetFramePositions(bodyPos, i);
        if (f.frameType == 1 || f.frameType == 2)
            OnFrame(&f);
        // Steps over header, data and the 4 bytes behind them, less the one that the loop adds. A
        // tag at 13 with 100 data bytes leaves i at 127, and the next one is looked for at 128.
        i += 11 + static_cast<int>(dataSize) + 4 - 1;
    }
    OnParseEnd();
    if (size <= 0)
        return SP_OK;
    // A tag that ended with the buffer: its last byte stays (a buffer always keeps one) but is
    // not walked again, where it could pass for the type byte of a tag.
    const int keep = std::min(i, size - 1);
    m_resume.Set(b, keep, i);
    return b->Consume(keep);
}

// The 4 bytes behind a tag repeat its size with the header counted, so 100 data bytes must be
// followed by 111. A mismatch marks the frame with status 2 but does not hold it back.
void CFlvStream::CheckFrame(CLogicData* b, int start, SP_FrameInfo* f)
{
    const uint8_t* h = b->GetPointer(start, 11);
    if (!h)
        return;
    const uint32_t dataSize = be24(h + 1);
    const uint8_t* t = b->GetPointer(start + 11 + static_cast<int>(dataSize), 4);
    if (!t || readBE32(t) != dataSize + 11)
        f->frameStatus = 2;
}

// Needs the tag and the 4 bytes behind it in the buffer, otherwise returns false and leaves the
// record as it was. The time has its low 24 bits at 4 to 6 and its high byte at 7: 00 03 E8 01
// gives 0x010003E8. Script tags get type 3, which ParseData does not pass on.
bool CFlvStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    const uint8_t* h = b->GetPointer(start, 11);
    if (!h)
        return false;
    const uint32_t dataSize = be24(h + 1);
    uint8_t* tag = b->GetPointer(start, static_cast<int>(11 + dataSize + 4));
    if (!tag)
        return false;
    f->streamType = 18;
    f->timeStamp = static_cast<int32_t>((uint32_t(tag[7]) << 24) | be24(tag + 4));
    f->frameData = tag + 11;
    f->frameDataLen = static_cast<int32_t>(dataSize);
    if (tag[0] == 18)
    {
        f->frameType = 3;
        return true;
    }
    if (tag[0] == 9)
        video(tag + 11, static_cast<int>(dataSize), f);
    else
        audio(tag + 11, static_cast<int>(dataSize), f);
    return true;
}

// Returns a copy, as a reference would outlive the lock and could change under the reader when the
// next configuration arrives.
std::vector<uint8_t> CFlvStream::Sps() const
{
    std::lock_guard<std::mutex> lock(m_configLock);
    return m_sps;
}

std::vector<uint8_t> CFlvStream::Pps() const
{
    std::lock_guard<std::mutex> lock(m_configLock);
    return m_pps;
}

uint16_t CFlvStream::AacConfig() const
{
    std::lock_guard<std::mutex> lock(m_configLock);
    return m_aacConfig;
}

void CFlvStream::SetAacConfig(uint16_t asc)
{
    std::lock_guard<std::mutex> lock(m_configLock);
    m_aacConfig = asc;
    m_haveAac = true;
}

// Takes the first SPS and the first PPS out of an AVC configuration record, with start codes put
// in front. The other SPS must be walked too, because the PPS list begins behind the last of them.
// A record cut short ends the walk, and what was stored up to there, or from an earlier record,
// stays. The lock is not recursive, so callers must not hold it.
void CFlvStream::TakeAvcConfig(const uint8_t* p, int n)
{
    std::lock_guard<std::mutex> lock(m_configLock);
    // configurationVersion, profile, compatibility, level, lengthSize, numSPS, then SPS/PPS lists.
    if (n < 6)
        return;
    int at = 5;
    // Walks one list of length-prefixed units, keeping the first with a start code; false when cut.
    auto takeList = [&](int count, std::vector<uint8_t>& first) {
        for (int k = 0; k < count; ++k)
        {
            if (at + 2 > n)
                return false;
            const int len = readBE16(p + at);
            at += 2;
            if (at + len > n)
                return false;
            if (k == 0)
            {
                first.assign(kStartCode, kStartCode + 4);
                first.insert(first.end(), p + at, p + at + len);
            }
            at += len;
        }
        return true;
    };
    const int numSps = p[at++] & 0x1F;
    if (!takeList(numSps, m_sps) || at + 1 > n)
        return;
    const int numPps = p[at++];
    takeList(numPps, m_pps);
}

// Needs at least one byte, which ParseData ensures by refusing empty tags. The high half of that
// byte is the frame type and the low half the codec: 0x17 is a key frame of codec 7 and gives
// subtype 0, 0x27 gives subtype 1.
void CFlvStream::video(const uint8_t* d, int size, SP_FrameInfo* f)
{
    f->frameType = 1;
    f->deinterlace = 2;
    const int frameType = d[0] >> 4;
    const int codec = d[0] & 0xF;
    f->frameSubType = frameType == 2 ? 1 : 0;
    // The parser is replaced when the codec changes, and just for codecs that have one, so a tag
    // of another codec doesn't discard its state.
    if (codec != m_esCodec && (codec == 2 || codec == 7 || codec == 9))
    {
        m_esCodec = codec;
        if (codec == 2)
            m_es.reset(new CFLV1ESParser);
        else if (codec == 9)
            m_es.reset(new CMPEG4ESParser);
        else
            m_es.reset(new CH264ESParser);
    }
    if (codec == 2 || codec == 9)
    {
        // These codecs need no rebuilding: the body is the tag's own data behind the codec byte
        // and points into the input buffer.
        f->frameBody = const_cast<uint8_t*>(d) + 1;
        f->frameBodyLen = size - 1;
        if (m_es)
            m_es->GetFrameInfo(f->frameBody, f->frameBodyLen, f);
        f->frameType = 1;
        FillFromKeyFrame(f);
        // Set after both calls that were given the record, so that the tag's codec decides.
        f->encodeType = codec == 2 ? 46 : 1;
        f->frameSeq = ++m_videoSeq;
        return;
    }
    if (codec != 7)
        return;
    if (size < 5)
        return;
    if (d[1] == 0)
    {
        // Leaves the record as video without encodeType or a sequence number; the file reader's
        // read-back depends on this to tell configuration tags from pictures.
        TakeAvcConfig(d + 5, size - 5);
        return;
    }
    // The end of the sequence closes the stream: no picture, and nothing a decoder may be given.
    if (d[1] == 2)
        f->frameType = 0;
    if (d[1] != 1)
        return;
    f->encodeType = 4;
    f->frameSeq = ++m_videoSeq;
    // The tag's time is the decoding time; a picture is shown its composition offset (signed,
    // 24 bits) later, as B frames are sent ahead of the pictures they follow.
    const int32_t composition = static_cast<int32_t>(be24(d + 2) << 8) >> 8;
    // The shifts extend the sign: offset bytes FF FF D8 are -40, so a tag time of 1000 becomes
    // 960. Adding as unsigned lets an overflow wrap instead of being undefined.
    f->timeStamp = static_cast<int32_t>(uint32_t(f->timeStamp) + uint32_t(composition));
    m_work.clear();
    if (f->frameSubType == 0)
    {
        std::lock_guard<std::mutex> lock(m_configLock);
        m_work.insert(m_work.end(), m_sps.begin(), m_sps.end());
        m_work.insert(m_work.end(), m_pps.begin(), m_pps.end());
    }
    int at = 5;
    while (at + 4 <= size)
    {
        const uint32_t len = readBE32(d + at);
        at += 4;
        // at never passes size here, so the subtraction can't go negative and a huge length can't
        // slip through.
        if (len > uint32_t(size - at))
        {
            // A unit running past its tag: the record keeps no body.
            f->frameStatus = 2;
            return;
        }
        m_work.insert(m_work.end(), kStartCode, kStartCode + 4);
        m_work.insert(m_work.end(), d + at, d + at + len);
        at += static_cast<int>(len);
    }
    if (m_work.empty())
        return;
    // m_work is filled again by the next tag of the same input, so the record must point to a copy
    // that lasts.
    uint8_t* copy = m_store.copyIn(m_work.data(), m_work.size());
    if (!copy)
        return;
    f->frameBody = f->frameData = copy;
    f->frameBodyLen = f->frameDataLen = static_cast<int32_t>(m_work.size());
    if (m_es)
        m_es->GetFrameInfo(copy, f->frameBodyLen, f);
    f->frameType = 1;
    f->encodeType = 4;
    FillFromKeyFrame(f);
    f->encodeType = 4;
}

// Reads the format from the first byte: 0xAF means format 10, rate index 3, 16 bits and two
// channels. AAC frames are copied with an ADTS header in front; other formats point to the data
// behind the first byte. Formats without a case keep encodeType 0.
void CFlvStream::audio(const uint8_t* d, int size, SP_FrameInfo* f)
{
    static const int rates[4] = {5500, 11000, 22000, 44000};
    f->frameType = 2;
    const int format = d[0] >> 4;
    f->samplesPerSec = rates[(d[0] >> 2) & 3];
    f->bitsPerSample = (d[0] & 2) ? 16 : 8;
    f->channels = (d[0] & 1) ? 2 : 1;
    switch (format)
    {
    case 0: f->encodeType = 16; break;
    case 1: f->encodeType = 13; break;
    case 3: f->encodeType = f->bitsPerSample == 8 ? 7 : 16; break;
    case 7: f->encodeType = 14; break;
    case 8: f->encodeType = 22; break;
    case 10: f->encodeType = 26; break;
    default: break;
    }
    f->frameSeq = ++m_audioSeq;
    if (format == 10)
    {
        if (size < 2)
        {
            f->frameType = 0;
            return;
        }
        if (d[1] == 0)
        {
            if (size >= 4)
                SetAacConfig(readBE16(d + 2));
            // A configuration is kept for later frames but is no sound itself: type 0 holds it
            // back from the receiver, and its number is returned so that the numbering has no gap.
            f->frameType = 0;
            --m_audioSeq;
            return;
        }
        const int raw = size - 2;
        m_work.resize(7 + static_cast<size_t>(raw));
        buildAdtsHeader(AacConfig(), raw, m_work.data());
        std::memcpy(m_work.data() + 7, d + 2, static_cast<size_t>(raw));
        // The frame handed out is the ADTS frame: data and body are the same bytes.
        uint8_t* copy = m_store.copyIn(m_work.data(), m_work.size());
        f->frameBody = f->frameData = copy;
        // If the copy can't be made, the record goes out with null pointers and zero lengths.
        f->frameBodyLen = f->frameDataLen = copy ? 7 + raw : 0;
        return;
    }
    f->frameBody = const_cast<uint8_t*>(d) + 1;
    f->frameBodyLen = size - 1;
}

// ---------------- H3c ----------------

int CH3cStream::ParseData(CLogicData* b, IFrameCallBack* receiver)
{
    // Copies from the last call end here, but m_assembly stays, as the blocks of one picture may
    // be spread over several inputs. The buffer is remembered for the length of the call because
    // OnFrame gets just the record and needs the block's position.
    m_store.clear();
    m_buffer = b;
    const int rc = CStreamParseBase::ParseData(b, receiver);
    m_buffer = nullptr;
    return rc;
}

// Forgets a half-joined picture, so that blocks from before a jump in the input are not joined
// with blocks behind it.
void CH3cStream::Reset()
{
    m_assembly.clear();
    m_assembling = false;
    m_dropping = false;
}

// Rebuilds a picture from the stored range that OnFrame set for it, which may hold sound blocks
// between those of the picture. Blocks of 500 picture, 160 sound and 300 picture bytes take 1032
// bytes with their headers and give 800. The result lies in the caller's vector, which must live
// as long as the frame is used. Returns false for records other than pictures and leaves them
// unchanged.
bool CH3cStream::RemakeFrame(const uint8_t* stored, int length, SP_FrameInfo* frame, std::vector<uint8_t>* out) const
{
    if (frame->frameType != 1)
        return false;
    // The blocks as the stream's walk finds them: bytes that start no block are stepped over.
    out->clear();
    for (int at = 0; at + kH3cHeader <= length;)
    {
        const uint8_t* h = stored + at;
        const int payload = h[18] | (h[19] << 8);
        if (readBE32(h) != kH3cStart || at + kH3cHeader + payload > length)
        {
            ++at;
            continue;
        }
        if (h[17] == kH3cVideo)
            out->insert(out->end(), h + kH3cHeader, h + kH3cHeader + payload);
        at += kH3cHeader + payload;
    }
    frame->frameData = frame->frameBody = out->empty() ? nullptr : out->data();
    frame->frameDataLen = frame->frameBodyLen = static_cast<int32_t>(out->size());
    return true;
}

// Reads one block: the kind at 17, the payload length at 18 with the low byte first, and the
// end-of-picture mark in the top bit of byte 12. False means that the block is not complete in the
// buffer. m_endOfFrame describes this block alone, so OnFrame must run before the next header is
// read. Kinds other than sound and picture get no frame type here.
bool CH3cStream::ParseHeader(CLogicData* b, int start, SP_FrameInfo* f)
{
    const uint8_t* h = b->GetPointer(start, kH3cHeader);
    if (!h)
        return false;
    const int payload = h[18] | (h[19] << 8);
    const uint8_t kind = h[17];
    m_endOfFrame = (h[12] >> 7) & 1;
    uint8_t* p = b->GetPointer(start, kH3cHeader + payload);
    if (!p)
        return false;
    f->streamType = 135;
    f->frameData = p;
    f->frameDataLen = payload + kH3cHeader;
    f->frameBody = p + kH3cHeader;
    f->frameBodyLen = payload;
    if (kind == 0)
    {
        f->frameType = 2;
        f->encodeType = 0;
    }
    else if (kind == kH3cVideo)
    {
        f->frameType = 1;
        f->encodeType = 2;
        f->deinterlace = 2;
    }
    return true;
}

// Joins picture blocks until one carries the end mark and then delivers the picture; sound goes
// out at once, so sound lying between the blocks reaches the receiver before the picture does.
void CH3cStream::OnFrame(SP_FrameInfo* f)
{
    if (!m_receiver || !m_buffer)
        return;
    // Where this block lies in the input.
    int64_t body = 0, start = 0;
    m_buffer->GetFrameOffsets(&body, &start);
    // Positions are read as places in the whole input but set relative to the buffer. With a base
    // of 10000, a picture begun at 9800 gets start -200 and body -176, which is right for blocks
    // consumed by earlier calls.
    const int64_t base = static_cast<int64_t>(m_buffer->GetBaseOffset());
    if (f->frameType == 1)
    {
        if (!m_es)
            m_es.reset(new CH264ESParser);
        if (m_dropping)
        {
            // The rest of a picture that ran too long: up to its end mark.
            m_dropping = m_endOfFrame != 1;
            return;
        }
        if (int64_t(m_assembly.size()) + f->frameBodyLen > kMaxPrivateFrame)
        {
            SP_LOGW("H3c picture dropped: its blocks ran past %lld bytes without an end mark\n",
                    static_cast<long long>(kMaxPrivateFrame));
            // Swapping with an empty vector gives the memory back, which clear() would keep. If
            // the block that went over the limit has the end mark itself, dropping is already
            // over.
            std::vector<uint8_t>().swap(m_assembly);
            m_assembling = false;
            m_dropping = m_endOfFrame != 1;
            return;
        }
        // Kept as a place in the whole input, since an offset into the buffer would go stale once
        // bytes are consumed.
        if (!m_assembling)
            m_assemblyAt = start;
        m_assembling = true;
        m_assembly.insert(m_assembly.end(), f->frameBody, f->frameBody + f->frameBodyLen);
        if (m_endOfFrame != 1)
            return;
        uint8_t* copy = m_assembly.empty() ? nullptr : m_store.copyIn(m_assembly.data(), m_assembly.size());
        if (copy)
        {
            // The picture's stored bytes run from its first block to the end of this one, the
            // blocks of sound between them too: a file's read-back joins its payloads again.
            m_buffer->SetFramePositions(m_assemblyAt + kH3cHeader - base, m_assemblyAt - base,
                                        start + f->frameDataLen - m_assemblyAt);
            f->frameBody = f->frameData = copy;
            f->frameBodyLen = f->frameDataLen = static_cast<int32_t>(m_assembly.size());
            m_es->GetFrameInfo(copy, f->frameBodyLen, f);
            // Type and codec are set again because GetFrameInfo was given the whole record.
            f->frameType = 1;
            f->encodeType = 2;
            f->frameSeq = m_videoSeq++;
            m_receiver->OnFrame(f);
        }
        m_assembly.clear();
        m_assembling = false;
        return;
    }
    if (f->frameType == 2)
    {
        // The sound is the payload, where it lies.
        m_buffer->SetFramePositions(body - base, body - base);
        f->frameData = f->frameBody;
        f->frameDataLen = f->frameBodyLen;
        f->bitsPerSample = 16;
        f->channels = 1;
        f->samplesPerSec = 8000;
        f->frameSeq = m_audioSeq++;
        m_receiver->OnFrame(f);
    }
}

// ---------------- RealMedia ----------------

namespace {

// Largest media header read; the type-specific data of real streams are a few hundred bytes.
const uint32_t kMaxMediaHeader = 1u << 20;

// Reads exactly four bytes, with no terminator needed; a code that is not listed gives 0.
int audioCodec(const uint8_t* cc)
{
    const std::string c(reinterpret_cast<const char*>(cc), 4);
    return c == "dnet" ? 49 : (c == "raac" || c == "racp") ? 26 : 0;
}

} // namespace

// Reads one media header, which must lie whole at p. Two texts with a length byte in front come
// first: a first text of 12 bytes puts the MIME type's length at 53. Behind the MIME type come a
// 4-byte length and the type-specific data. The checks use 64-bit sums, so a length near 4 GiB
// can't wrap past them. Any field that runs over the end stops the reading, and what was set
// before stays.
void CRMStream::mediaHeader(const uint8_t* p, int64_t size)
{
    // p points at the chunk id; fields from offset 10 (behind id, size, version).
    auto need = [&](int64_t at, int64_t n) { return at >= 0 && n >= 0 && at + n <= size; };
    int64_t at = 40;
    if (!need(at, 1))
        return;
    at += 1 + p[at];
    if (!need(at, 1))
        return;
    const int mimeLen = p[at];
    if (!need(at + 1, mimeLen))
        return;
    const std::string mime(reinterpret_cast<const char*>(p + at + 1), static_cast<size_t>(mimeLen));
    at += 1 + mimeLen;
    if (!need(at, 4))
        return;
    const int64_t tsLen = readBE32(p + at);
    at += 4;
    if (!need(at, tsLen))
        return;
    const uint8_t* ts = p + at;
    // Packets name their stream by the number of its media header; an audio-only file has its
    // audio in stream 0, and a muxer may put audio before video.
    const bool video = mime == "video/x-pn-realvideo", audio = mime == "audio/x-pn-realaudio";
    // The first video or audio header clears both preset stream numbers, so that a kind without a
    // header of its own claims no packets. Later headers set just the number of their own kind.
    if ((video || audio) && !m_streamsNamed)
    {
        m_streamsNamed = true;
        m_videoStream = m_audioStream = -1;
    }
    if (video)
        m_videoStream = readBE16(p + 10);
    else if (audio)
        m_audioStream = readBE16(p + 10);
    if (video)
    {
        // The last field read, the frame rate at 22, ends at byte 24.
        if (tsLen < 24)
            return;
        const std::string cc(reinterpret_cast<const char*>(ts + 8), 4);
        if (cc == "RV10" || cc == "RV13")
            m_videoEncode = 42;
        else if (cc == "RV20" || cc == "RVTR")
            m_videoEncode = 43;
        else if (cc == "RV30" || cc == "RVT2")
            m_videoEncode = 44;
        else if (cc == "RV40")
            m_videoEncode = 45;
        else
            m_videoEncode = 0;
        m_width = readBE16(ts + 12);
        m_height = readBE16(ts + 14);
        m_frameRate = readBE16(ts + 22);
    }
    else if (audio)
    {
        if (tsLen < 6 || std::memcmp(ts, ".ra\xFD", 4) != 0)
            return;
        const int version = readBE16(ts + 4);
        // Cleared before the version is looked at, so that data of an earlier header is not sent
        // along with this one's sound.
        m_codecData.clear();
        if (version == 3)
        {
            m_audioEncode = 0;
            m_sampleRate = 8000;
            m_sampleSize = 16;
            m_channels = 1;
        }
        else if (version == 4 && tsLen >= 73)
        {
            m_sampleRate = readBE16(ts + 48);
            m_sampleSize = readBE16(ts + 52);
            m_channels = readBE16(ts + 54);
            m_audioEncode = audioCodec(ts + 62);
            const int64_t n = readBE32(ts + 69);
            // The stated length must fit into the type-specific data; otherwise the format is kept
            // and the codec data stays empty.
            if (73 + n <= tsLen)
                m_codecData.assign(ts + 73, ts + 73 + n);
        }
        else if (version == 5 && tsLen >= 78)
        {
            // Version 5 keeps the codec code four bytes further, behind the interleaver's.
            m_audioEncode = audioCodec(ts + 66);
            m_sampleRate = readBE16(ts + 54);
            m_sampleSize = readBE16(ts + 58);
            m_channels = readBE16(ts + 60);
            const int64_t n = readBE32(ts + 74);
            if (78 + n <= tsLen)
                m_codecData.assign(ts + 78, ts + 78 + n);
        }
    }
}

// Joins the packets of one picture in m_frame. The top two bits of the first byte give the kind: 0
// is a slice with more to follow, 1 a whole frame, and the others end the picture. Kinds other
// than 1 carry the picture's total length and an offset, then one more byte that is stepped over.
// The offset is read just to get past it, as slices are joined in the order of arrival.
void CRMStream::videoPacket(const uint8_t* d, int n, uint32_t time, bool key)
{
    if (n < 1)
        return;
    const int kind = d[0] >> 6;
    int at = d[0] >= 0xC0 ? 1 : 2;
    int64_t total = -1;
    if (kind != 1)
    {
        auto readVar = [&](int64_t* out) -> bool {
            if (at + 2 > n)
                return false;
            // Bit 0x40 selects the short form of two bytes with 14 bits of value: 45 DC gives
            // 1500. Without it the number takes four bytes and has 30 bits.
            if (d[at] & 0x40)
            {
                *out = readBE16(d + at) & 0x3FFF;
                at += 2;
            }
            else
            {
                if (at + 4 > n)
                    return false;
                *out = readBE32(d + at) & 0x3FFFFFFF;
                at += 4;
            }
            return true;
        };
        int64_t offset = 0;
        if (!readVar(&total) || !readVar(&offset))
            return;
        at += 1;
    }
    if (at > n)
        return;
    if (m_dropping)
    {
        // The rest of a picture that ran too long: up to its last packet.
        m_dropping = kind == 0;
        // The packet that ends the dropped picture is dropped with it, but a whole frame starts a
        // picture of its own and goes on.
        if (kind != 1)
            return;
    }
    // Whole frames are left out of this test, since a packet's 16-bit length already bounds them.
    if (kind != 1 && int64_t(m_frame.size()) + (n - at) > kMaxPrivateFrame)
    {
        SP_LOGW("RealMedia picture dropped: its packets ran past %lld bytes\n", static_cast<long long>(kMaxPrivateFrame));
        std::vector<uint8_t>().swap(m_frame);
        m_dropping = kind == 0;
        return;
    }
    // A whole-frame packet (kind 01) is a frame by itself; slices still waiting for their last
    // packet have lost it and go out first, marked by their length.
    if (kind == 1 && !m_frame.empty())
        deliverVideo(time);
    // The first packet decides whether the picture counts as a key frame.
    if (m_frame.empty())
        m_frameKey = key;
    if (total >= 0)
        m_totalLength = total;
    m_frame.insert(m_frame.end(), d + at, d + n);
    if (kind != 0)
        deliverVideo(time);
}

// Hands out the joined picture as a copy, since m_frame is filled again within the same input. If
// a total was announced and differs from the bytes gathered, say 5000 against 3600, the frame gets
// status 2 but is still delivered. The state is cleared even when no copy could be made, so the
// next picture starts empty.
void CRMStream::deliverVideo(uint32_t time)
{
    uint8_t* copy = m_frame.empty() ? nullptr : m_store.copyIn(m_frame.data(), m_frame.size());
    if (copy)
    {
        SP_FrameInfo f;
        std::memset(&f, 0, sizeof f);
        f.streamType = 30;
        f.frameBody = f.frameData = copy;
        f.frameBodyLen = f.frameDataLen = static_cast<int32_t>(m_frame.size());
        if (m_totalLength >= 0 && m_totalLength != int64_t(m_frame.size()))
            f.frameStatus = 2;
        f.frameSubType = m_frameKey ? 0 : 1;
        f.frameType = 1;
        f.width = m_width;
        f.height = m_height;
        f.frameRate = m_frameRate;
        f.encodeType = m_videoEncode;
        f.timeStamp = static_cast<int32_t>(time);
        f.frameSeq = ++m_videoSeq;
        FillFromKeyFrame(&f);
        OnFrame(&f);
    }
    m_frame.clear();
    m_totalLength = -1;
}

int CRMStream::ParseData(CLogicData* b, IFrameCallBack* receiver)
{
    if (!b || !receiver)
        return SP_ERR_ARGUMENT;
    // The parsing has two phases: chunks are walked until the data chunk is found, then packets.
    // m_headerDone outlives the call, so later inputs go straight to the packets, and each phase
    // remembers its own position.
    m_receiver = receiver;
    m_store.clear();
    const int size = b->GetSize();
    if (size <= 0)
        return SP_OK;
    int i = 0;
    if (!m_headerDone)
    {
        const int64_t from = m_scanFrom.Take(b);
        // Still inside a chunk stepped over in an earlier input.
        if (from >= size)
        {
            m_scanFrom.Set(b, size - 1, from);
            return b->Consume(size - 1);
        }
        i = static_cast<int>(from);
    }
    while (!m_headerDone)
    {
        if (i + 10 > size)
        {
            const int keep = std::min(i, size - 1);
            m_scanFrom.Set(b, keep, i);
            return b->Consume(keep);
        }
        const uint8_t* h = b->GetPointer(i, 10);
        const uint32_t id = readBE32(h);
        const uint32_t chunk = readBE32(h + 4);
        const uint16_t version = readBE16(h + 8);
        const bool known = id == 0x2E524D46 || id == 0x50524F50 || id == 0x4D445052 || id == 0x434F4E54 ||
                           id == 0x494E4458 || id == 0x44415441;
        // An unknown id moves the scan by one byte, so it finds the next chunk even behind damaged
        // or foreign bytes.
        if (!known)
        {
            ++i;
            continue;
        }
        if (id == 0x44415441) // DATA
        {
            // Packets begin 18 bytes behind the chunk's start: the 10 bytes read above and 8 more.
            // That place may lie beyond this buffer; the packet walk then does nothing and carries
            // the position over.
            m_readPos.Set(b, 0, i + 18);
            m_headerDone = true;
            break;
        }
        if ((id == 0x2E524D46 && version != 1 && version != 0) ||
            ((id == 0x50524F50 || id == 0x4D445052) && version != 0))
        {
            i += 10;
            continue;
        }
        // A size below its own 10-byte header is no chunk, and a size of 0 would keep the walk in
        // place for good.
        if (chunk < 10)
        {
            ++i;
            continue;
        }
        if (id == 0x4D445052) // MDPR
        {
            if (chunk > kMaxMediaHeader)
            {
                ++i; // no muxer writes such a media header
                continue;
            }
            // A media header is parsed from one piece: what lies before it is consumed, and it
            // waits at the front for the rest.
            const uint8_t* p = b->GetPointer(i, static_cast<int>(chunk));
            if (!p)
                return b->Consume(i);
            mediaHeader(p, chunk);
        }
        // Added in 64 bits, as a chunk size may be close to 4 GiB.
        if (int64_t(i) + chunk > size)
        {
            // The rest of the chunk is stepped over as it arrives instead of being held.
            const int keep = size - 1;
            m_scanFrom.Set(b, keep, int64_t(i) + chunk);
            return b->Consume(keep);
        }
        i += static_cast<int>(chunk);
    }
    int at = static_cast<int>(m_readPos.Take(b));
    // Packets have a 12-byte header with the version at 0, the length at 2, the stream at 4, the
    // time at 6 and the key flag in bit 2 of byte 11. The length counts the header, so 1412 means
    // 1400 bytes of payload. Packets of another version or stream are stepped over by their
    // length.
    while (at + 12 <= size)
    {
        const uint8_t* h = b->GetPointer(at, 12);
        const uint16_t version = readBE16(h);
        const uint16_t length = readBE16(h + 2);
        if (length < 12)
        {
            // Not a packet boundary (or the index behind the data): step on.
            ++at;
            continue;
        }
        if (at + length > size)
            break;
        const uint8_t* p = b->GetPointer(at, length);
        if (!p)
            break;
        if (version == 0)
        {
            const uint16_t stream = readBE16(p + 4);
            const uint32_t time = readBE32(p + 6);
            const bool key = (p[11] & 2) != 0;
            if (stream == m_videoStream)
                videoPacket(p + 12, length - 12, time, key);
            else if (stream == m_audioStream)
            {
                SP_FrameInfo f;
                std::memset(&f, 0, sizeof f);
                f.streamType = 30;
                f.frameType = 2;
                // Sound is not copied: the pointers lead into the input buffer, which is consumed
                // after the walk.
                f.frameBody = f.frameData = const_cast<uint8_t*>(p) + 12;
                f.frameBodyLen = f.frameDataLen = length - 12;
                f.encodeType = m_audioEncode;
                f.samplesPerSec = m_sampleRate;
                f.bitsPerSample = m_sampleSize;
                f.channels = m_channels;
                f.privData = m_codecData.empty() ? nullptr : m_codecData.data();
                f.privDataLen = static_cast<int32_t>(m_codecData.size());
                f.timeStamp = static_cast<int32_t>(time);
                f.frameSeq = ++m_audioSeq;
                b->SetFramePositions(at + 12, at);
                receiver->OnFrame(&f);
            }
        }
        at += length;
    }
    // An incomplete packet stays for the next input. If the packets ended with the buffer, one
    // byte is kept, and the stored position says that it is already done.
    const int keep = std::min(at, size - 1);
    m_readPos.Set(b, keep, at);
    return b->Consume(keep);
}

} // namespace StreamParser
} // namespace Orvex
