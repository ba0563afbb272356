/*
 * Rebuilds media frames from RTP packets, one packet per CRTPStream::ParseData call. The payload
 * type picks the video or audio container, which checks the header and appends the payload to its
 * buffer. The marker bit, or every packet for audio that asks for it, then makes the container
 * hand the gathered bytes to the receiver. After a frame is sent the buffer is only flagged
 * through m_resetBuffer, and the next packet replaces it. SetParam builds the containers from the
 * encode types, so those must be set before the options forwarded to them.
 */
#include "StreamParser/RTPStream.h"
#include "StreamParser/SPLog.h"
#include "StreamParser/Utils.h"

#include <cstring>
#include <new>

namespace Orvex {
namespace StreamParser {

// ---- container base ----

void CRTPMediaContainer::destroyBuffer()
{
    delete m_buffer;
    // Null means that nothing is gathered; prepareBuffer, append and the emit methods here test
    // for it.
    m_buffer = nullptr;
}

void CRTPMediaContainer::SetOption(const char* key, int64_t value)
{
    // Most options keep only the low bits, so a channel count of 256 becomes 0; the discard flag
    // alone tests the full 64-bit value.
    const uint32_t v = static_cast<uint32_t>(value);
    if (!std::strcmp(key, "rtp_channel_count"))
        m_channelCount = static_cast<uint8_t>(v);
    else if (!std::strcmp(key, "rtp_channel_id"))
        m_channelId = static_cast<uint8_t>(v);
    else if (!std::strcmp(key, "rtp_discard_flag"))
        m_discardOnLoss = value != 0;
    else if (!std::strcmp(key, "rtp_deinter_lace"))
        m_deinterlace = static_cast<int32_t>(v);
    else if (!std::strcmp(key, "rtp_frame_rate"))
        m_frameRate = static_cast<int32_t>(v);
}

// An unknown key returns false and leaves *value untouched, which lets CRTPStream::GetParam go on
// to ask the audio container.
bool CRTPMediaContainer::GetOption(const char* key, int64_t* value) const
{
    if (!std::strcmp(key, "rtp_channel_count"))
        *value = m_channelCount;
    else if (!std::strcmp(key, "rtp_channel_id"))
        *value = m_channelId;
    else if (!std::strcmp(key, "rtp_discard_flag"))
        *value = m_discardOnLoss ? 1 : 0;
    else if (!std::strcmp(key, "rtp_deinter_lace"))
        *value = m_deinterlace;
    else if (!std::strcmp(key, "rtp_frame_rate"))
        *value = m_frameRate;
    else
        return false;
    return true;
}

// Any refusal also throws away the bytes gathered so far, so a bad packet costs the frame it falls
// in. A packet must carry at least one payload byte after header, extension and padding.
bool CRTPMediaContainer::readHeader(const uint8_t* p, int length)
{
    if (!p || length <= 12 || (p[0] >> 6) != 2)
    {
        destroyBuffer();
        return false;
    }
    const int cc = p[0] & 0x0F;
    int ext = 0;
    // The extension follows the CSRC list and gives its length in 32-bit words, not counting its
    // own 4 bytes. With one CSRC and a length of 2, at is 16, ext is 12 and the payload starts at
    // 28.
    if (p[0] & 0x10)
    {
        const int at = 12 + 4 * cc;
        if (at + 4 > length)
        {
            destroyBuffer();
            return false;
        }
        ext = 4 * ((p[at + 2] << 8) | p[at + 3]) + 4;
    }
    m_extensionLength = ext;
    // The last byte of a padded packet counts the padding, itself included. Oversized counts drive
    // m_payloadLength to zero or below and are refused there.
    m_paddingLength = (p[0] & 0x20) ? p[length - 1] : 0;
    m_payloadOffset = 12 + 4 * cc + ext;
    m_payloadLength = length - m_paddingLength - m_payloadOffset;
    if (m_payloadLength <= 0)
    {
        destroyBuffer();
        return false;
    }
    m_previousSequence = m_sequence;
    m_sequence = readBE16(p + 2);
    // The 16-bit cast makes the wrap from 65535 to 0 a step of 1. No check is made when the
    // previous number is 0.
    if (m_discardOnLoss && m_previousSequence != 0 && static_cast<uint16_t>(m_sequence - m_previousSequence) != 1)
        m_lostPacket = true;
    m_timeStamp = readBE32(p + 4);
    return true;
}

bool CRTPMediaContainer::prepareBuffer()
{
    // Replacing the buffer here, not at emission, starts a new frame with its first packet.
    // m_buffer stays null if the allocation fails, and the callers then skip the packet.
    if (m_resetBuffer || !m_buffer)
    {
        destroyBuffer();
        m_buffer = new (std::nothrow) GrowBuffer;
        m_resetBuffer = false;
    }
    return m_buffer != nullptr;
}

bool CRTPMediaContainer::append(const void* data, int length)
{
    if (length <= 0)
        return true;
    // Once a frame is dropped, its remaining packets are refused until TakeDropped, so its tail
    // can't pass for a new frame.
    if (!m_buffer || m_dropped)
        return false;
    // The sum is taken in 64 bits so that it can't overflow before the comparison.
    if (int64_t(m_buffer->used) + length > kMaxPrivateFrame)
    {
        SP_LOGW("RTP frame dropped: its packets ran past %lld bytes without a frame's end\n",
                static_cast<long long>(kMaxPrivateFrame));
        destroyBuffer();
        m_dropped = true;
        return false;
    }
    return m_buffer->AppendGrow(data, length, false) == SP_OK;
}

// Reading the flag clears it. ParseData asks at the frame's end, so the marker that closes an
// oversized frame sends nothing and the next packet starts afresh.
bool CRTPMediaContainer::TakeDropped()
{
    if (!m_dropped)
        return false;
    m_dropped = false;
    m_resetBuffer = true;
    return true;
}

void CRTPMediaContainer::PutPacket(const uint8_t* p, int length)
{
    if (!readHeader(p, length) || !prepareBuffer())
        return;
    append(p + m_payloadOffset, m_payloadLength);
}

// Clears the whole structure, so callers must set their own fields afterwards. The frame points
// into m_buffer and holds no copy; it is valid only until the buffer is replaced.
void CRTPMediaContainer::fill(SP_FrameInfo* f)
{
    std::memset(f, 0, sizeof *f);
    f->streamType = 20;
    f->frameBody = f->frameData = m_buffer ? m_buffer->data : nullptr;
    f->frameBodyLen = f->frameDataLen = m_buffer ? static_cast<int32_t>(m_buffer->used) : 0;
    f->frameSeq = m_frameCounter;
    f->maCurChannel = m_channelId;
}

bool CRTPMediaContainer::countFrame()
{
    // Counted before the loss check, so a withheld frame shows up as a gap in frameSeq.
    ++m_frameCounter;
    if (m_discardOnLoss && m_lostPacket)
    {
        m_lostPacket = false;
        return false;
    }
    return m_buffer != nullptr;
}

// ---- video containers ----

bool CRTPVideoMpeg4Container::EmitVideo()
{
    if (!countFrame())
        return true;
    SP_FrameInfo f;
    fill(&f);
    m_parser.GetFrameInfo(f.frameData, f.frameDataLen, &f);
    // Set after GetFrameInfo, so these values stand whatever the parser wrote.
    f.frameType = 1;
    f.frameSubType = m_parser.GetFrameType(f.frameData, f.frameDataLen);
    f.encodeType = m_parser.GetEncodeType();
    f.deinterlace = m_deinterlace;
    if (m_receiver)
        m_receiver->OnFrame(&f);
    m_resetBuffer = true;
    return true;
}

// Turns NAL units into a byte stream with a start code before each one. Type 28 is a unit split
// over several packets; other types are copied whole.
void CRTPVideoH264Container::PutPacket(const uint8_t* p, int length)
{
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    if (!readHeader(p, length) || !prepareBuffer())
        return;
    const uint8_t* pl = p + m_payloadOffset;
    const int n = m_payloadLength;
    const int type = pl[0] & 0x1F;
    if (type == 28)
    {
        // A fragment needs its indicator and header bytes.
        if (n < 2)
            return;
        if (pl[1] & 0x80)
        {
            // Rebuilds the NAL header that fragmentation took apart: the top three bits come from
            // the indicator, the type from the fragment header. 0x7C and 0x85 give 0x60 | 0x05 =
            // 0x65. Only the starting fragment writes it; later ones add bare payload.
            const uint8_t header = static_cast<uint8_t>((pl[0] & 0xE0) | (pl[1] & 0x1F));
            append(kStart, 4);
            append(&header, 1);
            const int fragmentType = pl[1] & 0x1F;
            if (fragmentType == 1 || fragmentType == 5)
                m_sliceSeen = true;
        }
        append(pl + 2, n - 2);
        return;
    }
    if (type == 1 || type == 5)
        m_sliceSeen = true;
    append(kStart, 4);
    append(pl, n);
}

bool CRTPVideoH264Container::EmitVideo()
{
    ++m_frameCounter;
    if (m_discardOnLoss && m_lostPacket)
    {
        m_lostPacket = false;
        destroyBuffer();
        m_sliceSeen = false;
        return true;
    }
    // A marker without a slice (types 1 and 5) sends nothing. Parameter sets gathered that way
    // stay in the buffer and lead the next picture.
    if (!m_sliceSeen || !m_buffer)
        return true;
    if (!m_firstTimeSet)
    {
        m_firstTimeStamp = m_timeStamp;
        m_firstTimeSet = true;
    }
    SP_FrameInfo f;
    fill(&f);
    m_parser.GetFrameInfo(f.frameData, f.frameDataLen, &f);
    f.frameType = 1;
    f.frameSubType = m_parser.GetFrameType(f.frameData, f.frameDataLen);
    f.encodeType = m_parser.GetEncodeType();
    // Video runs on a 90 kHz clock, so dividing by 90 gives milliseconds since the first frame
    // sent: 9000 ticks are 100 ms.
    f.timeStamp = static_cast<int32_t>((m_timeStamp - m_firstTimeStamp) / 90);
    f.deinterlace = m_deinterlace;
    m_sliceSeen = false;
    if (m_receiver)
        m_receiver->OnFrame(&f);
    m_resetBuffer = true;
    return true;
}

bool CRTPVideoJpegContainer::EmitVideo()
{
    if (!m_buffer)
        return true;
    const uint8_t* d = m_buffer->data;
    const int n = static_cast<int>(m_buffer->used);
    int i = 0, sof = -1;
    // Walks the JPEG segments up to the baseline frame header (0xC0), which holds the picture
    // size. Four bytes must remain, for the marker and its length field.
    while (i + 4 <= n)
    {
        if (d[i] != 0xFF)
        {
            ++i;
            continue;
        }
        const uint8_t m = d[i + 1];
        if (m == 0xC0)
        {
            sof = i;
            break;
        }
        // These have no length field. After FF FF only one byte is skipped, as the second FF may
        // begin the real marker.
        if (m == 0xD8 || m == 0xD9 || m == 0xFF || m == 0x00)
        {
            i += m == 0xFF ? 1 : 2;
            continue;
        }
        // The length counts its own two bytes but not the marker: FF E0 00 10 moves on by 2 + 16 =
        // 18.
        i += 2 + readBE16(d + i + 2);
    }
    if (sof < 0 || sof + 9 > n)
        return true; // keeps collecting
    SP_FrameInfo f;
    fill(&f);
    f.height = readBE16(d + sof + 5);
    f.width = readBE16(d + sof + 7);
    f.frameType = 1;
    f.frameSubType = 8;
    f.encodeType = 3;
    f.deinterlace = m_deinterlace;
    f.frameRate = m_frameRate;
    // Replaces the counter that fill stored; this container doesn't count its frames.
    f.frameSeq = 0;
    if (m_receiver)
        m_receiver->OnFrame(&f);
    m_resetBuffer = true;
    return true;
}

bool CRTPOthersContainer::EmitVideo()
{
    if (!countFrame())
        return true;
    SP_FrameInfo f;
    fill(&f);
    f.frameType = 3;
    if (m_receiver)
        m_receiver->OnFrame(&f);
    m_resetBuffer = true;
    return true;
}

// ---- audio ----

void CRTPAudioContainer::PutPacket(const uint8_t* p, int length)
{
    if (!readHeader(p, length) || !prepareBuffer())
        return;
    const uint8_t* pl = p + m_payloadOffset;
    const int n = m_payloadLength;
    // Only encode type 26 is rewritten, each access unit getting an ADTS header; other audio
    // passes through unchanged.
    if (m_encodeType != 26)
    {
        append(pl, n);
        return;
    }
    // The AU-headers-length field and one AU header lead the access unit.
    if (n <= 4)
        return;
    int index = 11;
    switch (m_sampleRate)
    {
    case 48000: index = 3; break;
    case 44100: index = 4; break;
    case 32000: index = 5; break;
    case 22050: index = 7; break;
    case 16000: index = 8; break;
    case 11025: index = 10; break;
    default: break;
    }
    const int channels = GetChannels() & 7;
    // The ADTS length includes its own 7 bytes. A payload of 204 holds 200 bytes of audio, so the
    // length is 207, and h[4] becomes 25 and h[5] 0xFF.
    const uint32_t frameLength = static_cast<uint32_t>(7 + n - 4);
    uint8_t h[7];
    h[0] = 0xFF;
    // Says that no CRC follows, which is why the header is 7 bytes long. For 44100 Hz stereo, h[2]
    // comes to 0x50 and the channel bits of h[3] to 0x80.
    h[1] = 0xF1;
    h[2] = static_cast<uint8_t>((1 << 6) | (index << 2) | (channels >> 2));
    h[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frameLength >> 11) & 3));
    h[4] = static_cast<uint8_t>(frameLength >> 3);
    h[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);
    h[6] = 0xFC;
    append(h, 7);
    append(pl + 4, n - 4);
}

bool CRTPAudioContainer::EmitAudio(int sampleRate, int channels)
{
    if (!countFrame())
        return true;
    if (!m_firstTimeSet)
    {
        m_firstTimeStamp = m_timeStamp;
        m_firstTimeSet = true;
    }
    SP_FrameInfo f;
    fill(&f);
    f.frameType = 2;
    f.encodeType = m_encodeType;
    f.samplesPerSec = sampleRate;
    f.channels = channels;
    f.maTotalChannels = m_channelCount;
    // Ticks run at the sample rate: 160 at 8000 Hz are 20 ms. The product needs 64 bits, since
    // about 4.3 million ticks times 1000 pass 32. A zero rate gives 0 instead of a division by
    // zero.
    f.timeStamp = sampleRate ? static_cast<int32_t>(uint64_t(m_timeStamp - m_firstTimeStamp) * 1000 / unsigned(sampleRate)) : 0;
    if (m_receiver)
        m_receiver->OnFrame(&f);
    m_resetBuffer = true;
    return true;
}

// ---- stream ----

CRTPStream::~CRTPStream()
{
    delete m_audio;
    delete m_video;
}

// Codes that aren't video fall through to makeAudio, so m_video may hold an audio or a generic
// container. Null comes back only when memory runs out.
CRTPMediaContainer* CRTPStream::makeVideo(int t)
{
    if (t == 1)
        return new (std::nothrow) CRTPVideoMpeg4Container;
    if (t == 2 || t == 4)
        return new (std::nothrow) CRTPVideoH264Container;
    if (t == 3)
        return new (std::nothrow) CRTPVideoJpegContainer;
    return makeAudio(t);
}

CRTPMediaContainer* CRTPStream::makeAudio(int t)
{
    if ((t >= 7 && t <= 16) || t == 22 || (t >= 25 && t <= 33) || t == 48)
        return new (std::nothrow) CRTPAudioContainer(t);
    return new (std::nothrow) CRTPOthersContainer;
}

bool CRTPStream::SetParam(const char* key, int64_t value)
{
    if (!key)
        return true;
    const int32_t v = static_cast<int32_t>(value);
    if (!std::strcmp(key, "rtp_payload_type"))
        m_videoPayloadType = v;
    else if (!std::strcmp(key, "rtp_audio_payload_type"))
        m_audioPayloadType = v;
    else if (!std::strcmp(key, "rtp_encode_type"))
    {
        m_videoEncodeType = v;
        // The new container knows neither the bytes gathered nor the options set on the old one,
        // so options have to be sent again after a change of encode type.
        delete m_video;
        m_video = makeVideo(v);
    }
    else if (!std::strcmp(key, "rtp_audio_encode_type"))
    {
        m_audioEncodeType = v;
        delete m_audio;
        m_audio = makeAudio(v);
    }
    else if (!std::strcmp(key, "rtp_audio_sample"))
        m_audioSampleRate = v;
    else if (!std::strcmp(key, "rtp_audio_channels"))
        m_audioChannels = v;
    else if (!std::strcmp(key, "rtp_channel_count") || !std::strcmp(key, "rtp_channel_id") ||
             !std::strcmp(key, "rtp_discard_flag"))
    {
        if (m_video)
            m_video->SetOption(key, value);
        if (m_audio)
            m_audio->SetOption(key, value);
    }
    else if (!std::strcmp(key, "rtp_deinter_lace") || !std::strcmp(key, "rtp_frame_rate"))
    {
        if (m_video)
            m_video->SetOption(key, value);
    }
    return true;
}

// Returns true even for an unknown key, leaving *value as it was. Video answers shared options
// first; audio is asked only if video is absent or doesn't know the key.
bool CRTPStream::GetParam(const char* key, int64_t* value)
{
    if (!key || !value)
        return true;
    if (!std::strcmp(key, "rtp_payload_type"))
        *value = m_videoPayloadType;
    else if (!std::strcmp(key, "rtp_audio_payload_type"))
        *value = m_audioPayloadType;
    else if (!std::strcmp(key, "rtp_encode_type"))
        *value = m_videoEncodeType;
    else if (!std::strcmp(key, "rtp_audio_encode_type"))
        *value = m_audioEncodeType;
    else if (!std::strcmp(key, "rtp_audio_sample"))
        *value = m_audioSampleRate;
    else if (!std::strcmp(key, "rtp_audio_channels"))
        *value = m_audioChannels;
    else if (m_video && m_video->GetOption(key, value))
        return true;
    else if (m_audio)
        m_audio->GetOption(key, value);
    return true;
}

int CRTPStream::ParseData(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    m_receiver = receiver;
    const int size = buffer->GetSize();
    if (size < 12)
        return SP_ERR_ARGUMENT;
    const uint8_t* p = buffer->GetPointer(0, size);
    if (!p)
        return SP_ERR_MEMORY;
    // 0x80 to 0xBF are the bytes whose top two bits hold RTP version 2.
    if (p[0] < 0x80 || p[0] > 0xBF)
        return SP_ERR_ARGUMENT;
    const int pt = p[1] & 0x7F;
    const bool marker = (p[1] & 0x80) != 0;
    // Video is tested first, so it takes the packets when both payload types are equal.
    if (pt == m_videoPayloadType)
    {
        if (!m_video)
            return SP_ERR_ARGUMENT;
        m_video->SetReceiver(receiver);
        m_video->PutPacket(p, size);
        if (marker && !m_video->TakeDropped())
            m_video->EmitVideo();
        return SP_OK;
    }
    if (pt == m_audioPayloadType)
    {
        if (!m_audio)
            return SP_ERR_ARGUMENT;
        m_audio->SetReceiver(receiver);
        // The rate and channels must be in place before PutPacket, which writes them into the ADTS
        // header.
        m_audio->SetSampleRate(m_audioSampleRate);
        m_audio->SetChannels(m_audioChannels);
        m_audio->PutPacket(p, size);
        if ((m_audio->EmitEveryPacket() || marker) && !m_audio->TakeDropped())
            m_audio->EmitAudio(m_audioSampleRate, m_audioChannels);
        return SP_OK;
    }
    return SP_ERR_ARGUMENT;
}

} // namespace StreamParser
} // namespace Orvex
