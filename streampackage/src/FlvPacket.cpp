/*
 * Writes H.264 video and PCM audio as FLV tags. Nothing goes out until a key frame arrives; that
 * frame brings the file header, the metadata tag and the decoder configuration with it in one
 * output call. Each tag is put together in m_work, so one call's data is overwritten by the next.
 * Video times come from a frame count and audio times from the bytes sent since the last video
 * frame. For the file type, stop adds an end tag and writes the front again with the final totals.
 */
#include "StreamPackage/FlvPacket.h"

#include <cstring>

#include "ByteSink.h"
#include "StreamPackage/AvcConvert.h"

namespace Orvex {
namespace StreamPackage {

namespace {

// AMF property names are a 16-bit big-endian length and the characters, without a terminating
// zero.
void amfKey(ByteSink& s, const char* key)
{
    const uint32_t n = uint32_t(std::strlen(key));
    s.be16(n);
    s.put(key, n);
}

void amfNumber(ByteSink& s, const char* key, double v)
{
    amfKey(s, key);
    s.u8(0);
    uint64_t bits;
    // Copying the bits lets be64 write the double in big-endian order without a pointer cast.
    std::memcpy(&bits, &v, sizeof bits);
    s.be64(bits);
}

void amfBool(ByteSink& s, const char* key, uint8_t v)
{
    amfKey(s, key);
    s.u8(1);
    s.u8(v);
}

} // namespace

// Rates outside the list, 8000 among them, fall back to index 0, which stands for 5.5 kHz in the
// format.
uint8_t flvRateIndex(int rate)
{
    // The format has four rates; 11025, 22050 and 44100 are what the indexes stand for.
    if (rate == 11000 || rate == 11025)
        return 1;
    if (rate == 22000 || rate == 22050)
        return 2;
    if (rate == 44000 || rate == 44100)
        return 3;
    return 0;
}

CFlvPacket::CFlvPacket(int type, const PackageCreateParam* param)
    : CPackage(type, param), m_work(nullptr), m_videoStarted(false), m_audioPresent(false), m_videoFrames(0),
      m_lastVideoTime(0), m_audioBytes(0), m_bytesOutput(0), m_spsLength(0), m_ppsLength(0), m_frameRate(0),
      m_duration(0), m_width(0), m_height(0), m_videoDataRate(0), m_metaFrameRate(0), m_videoCodecId(0),
      m_audioDataRate(0), m_audioSampleRate(0), m_audioSampleSize(0), m_stereo(0), m_audioCodecId(0), m_fileSize(0)
{
    std::memset(m_avcConfig, 0, sizeof m_avcConfig);
    m_work = static_cast<uint8_t*>(allocate(int(kWorkBufferSize)));
}

CFlvPacket::~CFlvPacket()
{
    if (m_work)
        release(m_work, int(kWorkBufferSize));
}

int CFlvPacket::init()
{
    return packageOk;
}

int CFlvPacket::deinit()
{
    return packageOk;
}

int CFlvPacket::start(const void*, void*)
{
    return packageOk;
}

// The format splits the time: the low 24 bits come first and the top 8 bits follow in a byte of
// their own. 0x01020304 is written as 02 03 04 01.
void CFlvPacket::tagHeader(ByteSink& s, uint8_t type, uint32_t dataSize, uint32_t timeStamp)
{
    s.u8(type);
    s.be24(dataSize);
    s.be24(timeStamp & 0xFFFFFF);
    s.u8(timeStamp >> 24);
    s.be24(0);
}

void CFlvPacket::fileHeader(ByteSink& s)
{
    s.put("FLV", 3);
    s.u8(1);
    // The stream type announces audio and video at once. The file type reports what has been seen
    // so far, which is corrected when stop writes the header again.
    if (m_type == packageFlvStream)
        s.u8(5);
    else
        s.u8((m_audioPresent ? 0x04 : 0) | (m_videoStarted ? 0x01 : 0));
    s.be32(9);
    s.be32(0);
}

// Every value has a fixed width, so the body is 268 bytes whatever the numbers are. That is what
// lets stop overwrite this tag without touching the data behind it.
void CFlvPacket::metadataTag(ByteSink& s)
{
    uint8_t body[512];
    ByteSink b(body, sizeof body);
    b.u8(2);
    amfKey(b, "onMetaData");
    b.u8(8);
    b.be32(13);
    amfNumber(b, "duration", m_duration);
    amfNumber(b, "width", m_width);
    amfNumber(b, "height", m_height);
    amfNumber(b, "videodatarate", m_videoDataRate);
    amfNumber(b, "framerate", m_metaFrameRate);
    amfNumber(b, "videocodecid", m_videoCodecId);
    amfNumber(b, "audiodatarate", m_audioDataRate);
    amfNumber(b, "audiosamplerate", m_audioSampleRate);
    amfNumber(b, "audiosamplesize", m_audioSampleSize);
    amfBool(b, "stereo", m_stereo);
    amfNumber(b, "audiocodecid", m_audioCodecId);
    amfNumber(b, "filesize", m_fileSize);
    // An empty name (two zero bytes) and the marker 9 close the AMF array.
    b.be24(9);
    tagHeader(s, 18, uint32_t(b.length()), 0);
    s.put(body, b.length());
    s.be32(uint32_t(b.length()) + 11);
}

void CFlvPacket::sequenceHeader(ByteSink& s)
{
    // The 16 bytes are 5 of video tag data and 11 of fixed configuration fields. An SPS of 20
    // bytes and a PPS of 4 give 40, and a previous tag size of 51.
    const uint32_t size = m_spsLength + m_ppsLength + 16;
    tagHeader(s, 9, size, 0);
    s.u8(0x17);
    s.u8(0x00);
    s.be24(0);
    s.u8(1);
    s.u8(m_avcConfig[1]);
    s.u8(m_avcConfig[2]);
    s.u8(m_avcConfig[3]);
    // The low two bits hold the NAL length size minus one, so 3 announces the 4-byte lengths used
    // in MP4-style data.
    s.u8(0xFF);
    s.u8(0xE0 | (m_spsLength ? 1 : 0));
    s.be16(m_spsLength);
    s.put(m_sps, m_spsLength);
    s.u8(m_ppsLength ? 1 : 0);
    s.be16(m_ppsLength);
    s.put(m_pps, m_ppsLength);
    s.be32(size + 11);
}

void CFlvPacket::inputVideo(const PackageFrameInfo* f)
{
    if (f->encodeType != 2 && f->encodeType != 4)
        return;
    const bool key = f->subType == 0 || f->subType == 18;
    if (!m_videoStarted && !key)
        return;
    // Converted NAL units may grow by one byte per three-byte start code.
    const uint64_t room = CAvcConvert::convertedBound(uint32_t(f->length)) + 100;
    ByteSink s(m_work, kWorkBufferSize);
    if (!m_videoStarted) {
        // Checked before any state changes, so an oversized first key frame leaves the writer
        // unstarted and a later key frame can still start it.
        if (room + 2048 > kWorkBufferSize)
            return;
        m_videoStarted = true;
        m_videoCodecId = 7;
        m_frameRate = f->frameRate;
        m_metaFrameRate = f->frameRate;
        m_width = f->width;
        m_height = f->height;
        uint32_t n = CAvcConvert::getSps(f->data, uint32_t(f->length), m_sps, sizeof m_sps);
        m_spsLength = n == 0xFFFFFFFFu ? 0 : n;
        n = CAvcConvert::getPps(f->data, uint32_t(f->length), m_pps, sizeof m_pps);
        m_ppsLength = n == 0xFFFFFFFFu ? 0 : n;
        m_avcConfig[0] = 1;
        if (m_spsLength >= 4) {
            m_avcConfig[1] = m_sps[1];
            m_avcConfig[2] = m_sps[2];
            m_avcConfig[3] = m_sps[3];
        }
        fileHeader(s);
        metadataTag(s);
        sequenceHeader(s);
    }
    // The 20 bytes are the 16 of tag and video header plus the trailing 4-byte size.
    if (s.length() + room + 20 > kWorkBufferSize)
        return; // larger than any frame the work buffer can carry
    // The time depends on the frame count and the rate of the first key frame, not on the frame's
    // own stamp: frame 26 at 25 per second is 1040 ms. A rate of zero or less gives 0.
    const uint32_t stamp = m_frameRate > 0 ? uint32_t(uint64_t(m_videoFrames) * 1000 / uint32_t(m_frameRate)) : 0;
    // These 16 bytes are reserved now and filled after the conversion, since the tag header needs
    // the converted length.
    uint8_t* head = s.take(16);
    uint8_t* body = m_work + s.length();
    const uint32_t n = CAvcConvert::annexBToMp4(f->data, uint32_t(f->length), body, uint32_t(room));
    const uint32_t converted = n == 0xFFFFFFFFu ? 0 : n;
    s.take(converted);
    ByteSink h(head, 16);
    tagHeader(h, 9, converted + 5, stamp);
    h.u8(key ? 0x17 : 0x27);
    h.u8(0x01);
    h.be24(0);
    s.be32(converted + 5 + 11);
    m_lastVideoTime = stamp;
    m_bytesOutput += output(m_work, uint32_t(s.length()), 1, 0);
    ++m_videoFrames;
    if (m_frameRate > 0)
        m_duration = double(m_videoFrames) / double(m_frameRate);
    // Audio is timed from the latest video frame, so its byte count starts again here.
    m_audioBytes = 0;
    m_fileSize += double(s.length());
}

void CFlvPacket::inputAudio(const PackageFrameInfo* f)
{
    if (f->encodeType != 7 && f->encodeType != 16)
        return;
    if (!m_videoStarted)
        return;
    // Room for the tag header, flag byte and trailing size is needed, and the data size must fit
    // its 24-bit field.
    if (uint64_t(f->length) + 16 > kWorkBufferSize || uint64_t(f->length) + 1 > 0xFFFFFF)
        return;
    m_audioPresent = true;
    m_audioCodecId = 3;
    m_audioSampleRate = f->samplesPerSecond;
    m_audioSampleSize = f->bitsPerSample;
    m_stereo = f->channels == 2 ? 1 : 0;
    // Bytes per second of the samples as they are: 2 per sample for 16-bit mono.
    uint64_t bytesPerSecond = uint64_t(f->samplesPerSecond > 0 ? f->samplesPerSecond : 0) *
                              uint64_t(f->bitsPerSample >= 8 ? f->bitsPerSample / 8 : 2) *
                              uint64_t(f->channels > 0 ? f->channels : 1);
    // The bytes sent before this packet set its offset. With 16-bit mono at 8000 Hz, a packet
    // following 320 bytes of audio lies 20 ms after the video frame.
    const uint32_t stamp =
        m_lastVideoTime + (bytesPerSecond ? uint32_t(m_audioBytes * 1000 / bytesPerSecond) : 0);
    ByteSink s(m_work, kWorkBufferSize);
    tagHeader(s, 8, uint32_t(f->length) + 1, stamp);
    // Format 3 is little-endian PCM in the high four bits. 44100 Hz, 16-bit stereo gives 0x3F.
    s.u8(0x30 | (flvRateIndex(f->samplesPerSecond) << 2) | (f->bitsPerSample == 16 ? 0x02 : 0) |
         (f->channels == 2 ? 0x01 : 0));
    s.put(f->data, uint32_t(f->length));
    s.be32(uint32_t(f->length) + 1 + 11);
    m_audioBytes += uint64_t(f->length);
    m_bytesOutput += output(m_work, uint32_t(s.length()), 1, 0);
    m_fileSize += double(s.length());
}

int CFlvPacket::inputFrame(const PackageFrameInfo* f, void*)
{
    if (!f || !f->data || f->length <= 0)
        return packageBadFrame;
    if (f->frameKind != frameVideo && f->frameKind != frameAudio)
        return packageBadFrame;
    // Without a work buffer the frame is dropped and the call still returns packageOk.
    if (!m_work)
        return packageOk;
    if (f->frameKind == frameVideo)
        inputVideo(f);
    else
        inputAudio(f);
    return packageOk;
}

int CFlvPacket::stop(void*, void*)
{
    if (m_type != packageFlvFile || !m_work || !m_videoStarted)
        return packageOk;
    ByteSink s(m_work, kWorkBufferSize);
    tagHeader(s, 9, 5, 0);
    s.u8(0x17);
    s.u8(0x02);
    s.be24(0);
    s.be32(16);
    m_bytesOutput += output(m_work, uint32_t(s.length()), 1, 0);
    // Written last, when duration, file size and the audio flag are known. Header and metadata
    // take 296 bytes both times, so the rewrite ends exactly where the configuration tag begins.
    ByteSink h(m_work, kWorkBufferSize);
    fileHeader(h);
    metadataTag(h);
    output(m_work, uint32_t(h.length()), 0, 0);
    return packageOk;
}

} // namespace StreamPackage
} // namespace Orvex
