/*
 * Splits an MPEG program stream into frames and describes each one. CMPEG2PSDemux::Input collects
 * bytes and walks over the packets: pack headers and maps update m_cur, handlePes gathers payload
 * in m_frame, and deliver turns both into an SP_FrameInfo for the owner. A map must have been seen
 * before payload is accepted, and m_cur carries its details on to later frames. CHikPsStream is
 * such an owner: it finds the start of the stream, feeds the demuxer, and copies and renumbers the
 * frames before passing them on.
 */
#include "StreamParser/PSStream.h"
#include "StreamParser/Utils.h"

#include "StreamParser/TSStream.h"

#include <algorithm>
#include <cstring>

namespace Orvex {
namespace StreamParser {

namespace {
// Init reserves both sizes, and Input and handlePes refuse data beyond them, so appending stays
// within the reserved memory.
const size_t kInputLimit = 10 * 1024 * 1024;
const size_t kFrameLimit = 2 * 1024 * 1024;
const int kMaxMap = 1030;

int encodeOfPsType(int t)
{
    switch (t)
    {
    case 0x02: return 9;
    case 0x03: case 0x04: return 31;
    case 0x0F: return 26;
    case 0x10: return 1;
    case 0x1B: return 4;
    case 0x24: return 12;
    case 0x81: return 49;
    case 0x90: return 14;
    case 0x91: return 22;
    case 0x92: return 34;
    case 0x93: return 25;
    case 0x99: return 8;
    case 0xB0: return 129;
    default: return 0;
    }
}

bool isVideoType(int t) { return t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24 || t == 0xB0; }
bool isAudioType(int t)
{
    return t == 0x03 || t == 0x04 || t == 0x0F || (t >= 0x90 && t <= 0x93) || t == 0x99;
}
} // namespace

int CMPEG2PSDemux::Init()
{
    try
    {
        m_input.reserve(kInputLimit);
        m_frame.reserve(kFrameLimit);
    }
    catch (...)
    {
        m_input.clear();
        m_frame.clear();
        return kErrFull;
    }
    m_ready = true;
    return 0;
}

// Reads up to offset 19, so the caller must supply at least 20 bytes. A format of 0 leaves the
// override off, although the other values are stored.
int CMPEG2PSDemux::SetAudioOverride(const uint8_t* b)
{
    if (!b)
        return kErrArgument;
    // Media-information header: audio format at 12, channels at 14, bits at 15, rate at 16.
    m_audioOverride = readLE16(b + 12) != 0;
    m_overrideChannels = b[14];
    m_overrideBits = b[15];
    m_overrideRate = static_cast<int32_t>(readLE32(b + 16));
    return 0;
}

// Copies known descriptors into m_cur, where they stay until a later map replaces them. Each
// branch checks the length first, as it reads fixed offsets; unknown or short descriptors are
// skipped, and one that overruns the list ends the walk.
void CMPEG2PSDemux::readDescriptors(const uint8_t* d, int length)
{
    int at = 0;
    while (at + 2 <= length)
    {
        const uint8_t tag = d[at];
        const int len = d[at + 1];
        if (at + 2 + len > length)
            return;
        const uint8_t* t = d + at;
        const int have = len + 2; // bytes from the tag on
        Unit& u = m_cur;
        if (tag == 0x40 && have >= 12)
        {
            u.time.year = t[6] + 2000;
            u.time.month = t[7] >> 4;
            // The date is packed across byte borders: 0xC7 followed by 0xD8 gives month 12, day 15
            // and hour 22.
            u.time.day = ((t[7] & 0x0F) << 1) | (t[8] >> 7);
            u.time.hour = (t[8] >> 2) & 0x1F;
            u.time.minute = ((t[8] & 3) << 4) | (t[9] >> 4);
            u.time.second = ((t[9] & 0x0F) << 2) | (t[10] >> 6);
            u.time.millisecond = ((t[10] << 5) | (t[11] >> 3)) & 0x3FF;
        }
        else if (tag == 0x42 && have >= 16)
        {
            u.width = readBE16(t + 6);
            u.height = readBE16(t + 8);
            u.progressive = t[10] >> 7;
            u.bFrames = (t[10] >> 5) & 3;
            int interval = static_cast<int>(((uint32_t(t[13]) << 16) | (uint32_t(t[14]) << 8) | t[15]) >> 1);
            // The interval is in 90 kHz ticks. Zero or more than 16 seconds is replaced by 3600,
            // which deliver turns into 25 frames per second.
            if (interval == 0 || interval > 1440000)
                interval = 3600;
            u.interval = interval;
        }
        else if (tag == 0x43 && have >= 11)
        {
            u.sampleRate = static_cast<int32_t>((((uint32_t(t[5]) << 16) | (uint32_t(t[6]) << 8) | t[7]) >> 2) & 0x3FFFFF);
            u.bitRate = static_cast<int32_t>((((uint32_t(t[8]) << 16) | (uint32_t(t[9]) << 8) | t[10]) >> 2) & 0x3FFFFF);
        }
        else if (tag == 0x44 && have >= 10)
        {
            u.cropValid = 1;
            u.cropWidth = readBE16(t + 6);
            u.cropHeight = readBE16(t + 8);
        }
        at += 2 + len;
    }
}

// Length includes the six bytes before the counted part. With 20 bytes of descriptors, the size of
// the stream list is at 30 and its entries start at 32. If two entries are of the same group, the
// last one wins. On false, m_cur may already hold values from the part that was read.
bool CMPEG2PSDemux::readMap(const uint8_t* m, int length)
{
    if (length < 16)
        return false;
    const int infoLen = readBE16(m + 8);
    if (10 + infoLen + 2 > length)
        return false;
    readDescriptors(m + 10, infoLen);
    const int esLen = readBE16(m + 10 + infoLen);
    const int esStart = 12 + infoLen;
    if (esStart + esLen > length)
        return false;
    int at = esStart;
    const int end = esStart + esLen;
    while (at + 4 <= end)
    {
        const int type = m[at];
        const int infoLength = readBE16(m + at + 2);
        if (at + 4 + infoLength > end)
            return false;
        if (isVideoType(type))
        {
            m_cur.videoType = type;
            m_cur.typeMask |= 1;
        }
        else if (isAudioType(type))
        {
            m_cur.audioType = type;
            m_cur.typeMask |= 2;
        }
        else if (type == 0xBD || type == 0xBF)
        {
            m_cur.privateType = type;
            m_cur.typeMask |= 4;
        }
        readDescriptors(m + at + 4, infoLength);
        at += 4 + infoLength;
    }
    m_cur.psmSeen = true;
    // Replaces the 1 set by the pack header, so the video that follows counts as a key frame.
    m_cur.kind = 3;
    return true;
}

// Gives up the frame being gathered and any held one, then moves to the next pack header. Callers
// pass a position behind the current one, which guarantees progress.
void CMPEG2PSDemux::resync(int from)
{
    m_frame.clear();
    m_pendingValid = false;
    size_t i = static_cast<size_t>(from);
    for (; i + 4 <= m_input.size(); ++i)
        if (m_input[i] == 0 && m_input[i + 1] == 0 && m_input[i + 2] == 1 && m_input[i + 3] == 0xBA)
        {
            m_read = i;
            return;
        }
    // Without a match the last three bytes stay, as they may begin a split start code.
    m_read = m_input.size() >= 3 ? m_input.size() - 3 : 0;
    if (m_read < static_cast<size_t>(from))
        m_read = static_cast<size_t>(from);
}

// Describes the bytes in m_frame by means of u, which may be an older snapshot than m_cur. The
// frame points straight into m_frame, which is cleared when the owner returns, so the owner must
// copy what it wants to keep.
int CMPEG2PSDemux::deliver(const Unit& u)
{
    SP_FrameInfo& f = m_out;
    std::memset(&f, 0, sizeof f);
    f.frameBody = f.frameData = m_frame.data();
    f.frameBodyLen = f.frameDataLen = static_cast<int32_t>(m_frame.size());
    f.frameSeq = static_cast<int32_t>(u.packSeq);
    // pts2 counts at 45 kHz, so dividing by 45 gives milliseconds: 1800 is 40 ms.
    f.timeStamp = static_cast<int32_t>(u.pts2 / 45);
    f.width = u.cropValid ? u.cropWidth : u.width;
    f.height = u.cropValid ? u.cropHeight : u.height;
    if (u.cropValid && (f.width == 0 || f.width > u.width))
        f.width = u.width;
    if (u.cropValid && (f.height == 0 || f.height > u.height))
        f.height = u.height;
    f.frameRate = u.interval > 0 ? 90000 / u.interval : 25;
    f.year = u.time.year;
    f.month = u.time.month;
    f.day = u.time.day;
    f.hour = u.time.hour;
    f.minute = u.time.minute;
    f.second = u.time.second;
    f.millisecond = u.time.millisecond;
    f.deinterlace = u.progressive ? 0 : 2;
    f.bFrameCount = static_cast<uint8_t>(u.bFrames);
    f.streamType = 145;
    switch (u.kind)
    {
    case 3:
        f.frameType = 1;
        f.frameSubType = 0;
        f.encodeType = encodeOfPsType(u.videoType);
        m_bCount = 0;
        break;
    case 1:
        f.frameType = 1;
        f.frameSubType = 1;
        f.encodeType = encodeOfPsType(u.videoType);
        m_bCount = u.bFrames ? 1 : 0;
        break;
    case 0:
        // The counter admits only as many B frames as announced after a P frame. With bFrames 2
        // and packSeq 10 they get 11 and 12; then the counter returns to 0 and a third is refused,
        // as is one directly after a key frame.
        if (m_bCount == 0)
        {
            m_frame.clear();
            return kErrBFrame;
        }
        f.frameType = 1;
        f.frameSubType = 2;
        f.frameSeq = static_cast<int32_t>(u.packSeq + m_bCount);
        f.encodeType = encodeOfPsType(u.videoType);
        if (++m_bCount > u.bFrames)
            m_bCount = 0;
        break;
    case 4:
        f.frameType = 2;
        f.frameSeq = -1;
        f.encodeType = encodeOfPsType(u.audioType);
        f.audioBitRate = u.bitRate;
        if (m_audioOverride)
        {
            f.samplesPerSec = m_overrideRate;
            f.bitsPerSample = m_overrideBits;
            f.channels = m_overrideChannels;
        }
        else
        {
            f.samplesPerSec = u.sampleRate;
            // Derived from the rates: 128000 over 8000 gives 16. A sample rate of 0 must not reach
            // the division.
            f.bitsPerSample = u.sampleRate ? u.bitRate / u.sampleRate : 0;
            f.channels = 1;
        }
        break;
    case 5:
        f.frameType = 3;
        f.encodeType = 0;
        f.frameSeq = -1;
        break;
    default:
        m_frame.clear();
        return kErrUnknown;
    }
    if (f.encodeType == 4)
        f.deinterlace = 2;
    if (m_owner)
        m_owner->OnDemuxedFrame(&f);
    m_frame.clear();
    return 0;
}

int CMPEG2PSDemux::handlePes(const uint8_t* p, int length)
{
    const uint8_t code = p[3];
    if (length < 9 || 9 + p[8] > length)
        return kErrUnknown;
    const int hdl = p[8];
    // The last byte of the optional header links packets: bit 1 says this one continues a frame,
    // bit 0 that more follow. With no optional header this reads the zero length byte itself, so
    // both are off.
    const uint8_t flags = p[8 + hdl];
    const bool continues = (flags & 2) != 0;
    const bool more = (flags & 1) != 0;
    // For video the kind is usually set before the packet: 1 by a pack header, 3 by a map. A new
    // packet without the alignment bit falls to 0, the B frame case.
    if (code == 0xE0)
    {
        // A continuation keeps the kind of the frame it belongs to.
        if (!(p[6] & 0x04) && !continues)
            m_cur.kind = 0;
    }
    else if (code == 0xC0)
        m_cur.kind = 4;
    else if (m_mode != 1)
        m_cur.kind = 5;
    m_cur.scrambling = (p[6] >> 4) & 3;
    const int ptsFlags = (p[7] >> 6) & 3;
    if ((ptsFlags == 2 || ptsFlags == 3) && length >= 14 && hdl >= 5)
    {
        const uint64_t pts = (uint64_t((p[9] >> 1) & 7) << 30) | (uint64_t((uint32_t(p[10]) << 7) | (p[11] >> 1)) << 15) |
                             ((uint32_t(p[12]) << 7) | (p[13] >> 1));
        // The time stamp has 33 bits; dropping the lowest makes it fit into 32.
        m_cur.pts2 = static_cast<uint32_t>(pts >> 1);
    }
    // Must run before the new payload is appended, because m_frame still holds the bytes of the
    // held frame. Packets of the same kind and time are joined to it instead.
    if (!continues && m_pendingValid && m_mode != 1)
    {
        if (m_pending.kind != m_cur.kind || m_pending.pts2 != m_cur.pts2)
        {
            m_pendingValid = false;
            deliver(m_pending);
        }
    }
    const int payload = length - 9 - hdl;
    if (m_frame.size() + static_cast<size_t>(payload) > kFrameLimit)
        return kErrFull;
    m_frame.insert(m_frame.end(), p + 9 + hdl, p + length);
    if (more)
        return 0;
    // A P frame has no map and so no time of its own; the clock moves on by the distance from the
    // last key or P frame. A second packet with the same time stamp adds nothing.
    if (m_cur.kind == 1)
    {
        if (m_havePreviousPts && m_cur.pts2 > m_previousPts2)
            addMilliseconds(&m_cur.time, (m_cur.pts2 - m_previousPts2) / 45);
    }
    if (m_cur.kind == 1 || m_cur.kind == 3)
    {
        m_previousPts2 = m_cur.pts2;
        m_havePreviousPts = true;
    }
    // For these two video types a frame may be spread over several packets with one time stamp, so
    // its end shows only when something different follows. It is therefore held until then; in
    // mode 1 Input releases it.
    const bool hold = (m_cur.videoType == 0x1B || m_cur.videoType == 0x24) &&
                      (m_cur.kind == 0 || m_cur.kind == 1 || m_cur.kind == 3);
    if (hold || m_mode == 1)
    {
        m_pending = m_cur;
        m_pendingValid = true;
        return 0;
    }
    return deliver(m_cur);
}

// Mode 0 takes a stream in pieces of any size and keeps an incomplete packet for the next call.
// Mode 1 gathers the payload of one call into a single frame. An error in one packet does not stop
// the loop; the last one is returned.
int CMPEG2PSDemux::Input(int mode, const uint8_t* data, int length)
{
    if (!data || length <= 0)
        return kErrArgument;
    if (!m_ready)
        return kErrFull;
    if (m_read > 0)
    {
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<long>(m_read));
        m_read = 0;
    }
    if (m_input.size() + static_cast<size_t>(length) > kInputLimit)
        return kErrFull;
    m_input.insert(m_input.end(), data, data + length);
    m_mode = mode;
    int result = 0;
    for (;;)
    {
        const size_t have = m_input.size() - m_read;
        if (have < 4)
            break;
        const uint8_t* p = m_input.data() + m_read;
        if (!(p[0] == 0 && p[1] == 0 && p[2] == 1))
        {
            resync(static_cast<int>(m_read) + 1);
            continue;
        }
        const uint8_t code = p[3];
        if (code == 0xBA)
        {
            if (have < 14)
                break;
            if ((p[4] >> 6) != 1)
            {
                resync(static_cast<int>(m_read) + 1);
                continue;
            }
            const size_t len = 14 + (p[13] & 7);
            if (have < len)
                break;
            // Only a pack header with exactly six stuffing bytes carries the sequence number, in
            // the last four of them.
            if (len == 20)
                m_cur.packSeq = readBE32(p + 16);
            m_cur.kind = 1;
            m_read += len;
            continue;
        }
        if (have < 6)
            break;
        const size_t len = static_cast<size_t>(readBE16(p + 4)) + 6;
        if (code == 0xBC)
        {
            // An oversized map is treated as damage at once, instead of waiting for up to 64 KiB
            // that may not belong to it.
            if (len > static_cast<size_t>(kMaxMap))
            {
                resync(static_cast<int>(m_read) + 1);
                continue;
            }
            if (have < len)
                break;
            if (!readMap(p, static_cast<int>(len)))
            {
                resync(static_cast<int>(m_read) + 1);
                continue;
            }
            m_read += len;
            continue;
        }
        if (have < len)
            break;
        // Other packets, and payload that arrives before the first map, are stepped over whole.
        if ((code == 0xBD || code == 0xBF || code == 0xC0 || code == 0xE0) && m_cur.psmSeen)
        {
            int rc = handlePes(p, static_cast<int>(len));
            if (rc == kErrUnknown)
            {
                resync(static_cast<int>(m_read) + 1);
                continue;
            }
            if (rc != 0)
                result = rc;
        }
        m_read += len;
    }
    // In mode 1 no later packet will release the held frame, so it goes out before the call
    // returns.
    if (m_mode == 1 && m_pendingValid)
    {
        m_pendingValid = false;
        int rc = deliver(m_pending);
        if (rc != 0)
            result = rc;
    }
    if (m_read > 0)
    {
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<long>(m_read));
        m_read = 0;
    }
    return result;
}

// ---- the other maker's flavour ----

CHikPsStream::CHikPsStream()
{
    m_demux.Init();
    m_demux.SetOwner(this);
}

// Searches once for the start, either a 40-byte IMKH header, which also sets the audio values, or
// a pack header. Later calls feed the whole buffer. Copies made for the previous call are given up
// here, so receivers must not keep their pointers.
int CHikPsStream::ParseData(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    m_owned.clear();
    m_withIndex = false;
    const int size = buffer->GetSize();
    if (size <= 0)
        return SP_OK;
    uint8_t* d = buffer->GetPointer(0, size);
    if (!d)
        return SP_ERR_MEMORY;
    int from = 0;
    if (!m_started)
    {
        int found = -1;
        for (int i = 0; i + 4 <= size; ++i)
        {
            if (std::memcmp(d + i, "IMKH", 4) == 0 && i + 40 <= size)
            {
                m_demux.SetAudioOverride(d + i);
                found = i + 40;
                break;
            }
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xBA)
            {
                found = i;
                break;
            }
        }
        if (found < 0)
            return SP_OK;
        m_started = true;
        from = found;
    }
    m_current = receiver;
    if (size > from)
        m_demux.Input(0, d + from, size - from);
    return SP_OK;
}

// Copies the frame, because the demuxer clears its buffer afterwards; if no memory is available,
// the frame is dropped. Video and audio get running numbers of their own in place of the
// demuxer's.
void CHikPsStream::OnDemuxedFrame(SP_FrameInfo* frame)
{
    if (frame->frameData && frame->frameDataLen > 0)
    {
        uint8_t* copy = m_owned.copyIn(frame->frameData, static_cast<size_t>(frame->frameDataLen));
        if (!copy)
            return;
        frame->frameData = frame->frameBody = copy;
    }
    if (frame->frameType == 1)
        frame->frameSeq = ++m_videoCounter;
    else if (frame->frameType == 2)
        frame->frameSeq = ++m_audioCounter;
    if (m_current)
        m_current->OnFrame(frame);
    if (m_withIndex && m_second)
    {
        // The second receiver gets the caller's original bytes as frameData, while frameBody still
        // points to the extracted copy.
        frame->frameData = m_described.frameData;
        frame->frameDataLen = m_described.frameDataLen;
        m_second->OnIndexedFrame(m_index, frame);
    }
}

// Expects one whole frame, and the receiver is called before this returns. The demuxer is shared
// with ParseData, so a frame without a map relies on one seen in an earlier call.
int CHikPsStream::DescribeFrame(SP_FrameInfo* frame, IFrameCallBack* receiver)
{
    if (!frame || !frame->frameData || frame->frameDataLen <= 0)
        return SP_ERR_ARGUMENT;
    m_owned.clear();
    m_described = *frame;
    m_current = receiver;
    m_demux.Input(1, frame->frameData, frame->frameDataLen);
    return SP_OK;
}

int CHikPsStream::DescribeFrameWithIndex(const uint8_t* index80, SP_FrameInfo* frame, IFrameCallBack* receiver)
{
    if (!index80 || !frame || !frame->frameData || frame->frameDataLen <= 0)
        return SP_ERR_ARGUMENT;
    // Copies as many bytes as m_index holds, so index80 must supply that many.
    std::memcpy(m_index, index80, sizeof m_index);
    m_withIndex = true;
    m_owned.clear();
    m_described = *frame;
    m_current = receiver;
    m_demux.Input(1, frame->frameData, frame->frameDataLen);
    // The flag covers just this one Input call, so that later frames do not go out with a stale
    // index.
    m_withIndex = false;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvex
