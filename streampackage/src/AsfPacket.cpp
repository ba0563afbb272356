/*
 * Writes ASF with one video stream and at most one audio stream, cutting each frame into packets
 * of fixed size. Nothing goes out until the first video key frame, whose format fills the header;
 * frames before it are not stored. inputFrame gathers header and packets in one work buffer, and
 * flush hands them to output at m_writePosition. Time stamps are counted up, video from the frame
 * rate and audio mostly from the byte count. In the file form, stop appends a key frame index and
 * writes the header again at offset 0 with the final sizes, which works because its length does
 * not depend on its contents.
 */
#include "StreamPackage/AsfPacket.h"

#include <cstring>
#include <ctime>

#include "ByteSink.h"

namespace Orvex {
namespace StreamPackage {

namespace {

// Kept as separate fields because ASF stores the first three little-endian and the last eight
// bytes as they stand: 0x75B22630 goes out as 30 26 B2 75.
struct Guid
{
    uint32_t a;
    uint16_t b;
    uint16_t c;
    uint8_t d[8];
};

const Guid kHeaderObject = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const Guid kFileProperties = {0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kStreamProperties = {0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kHeaderExtension = {0x5FBF03B5, 0xA92E, 0x11CF, {0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kReserved1 = {0xABD3D211, 0xA9BA, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kLanguageList = {0x7C4346A9, 0xEFE0, 0x4BFC, {0xB2, 0x29, 0x39, 0x3E, 0xDE, 0x41, 0x5C, 0x85}};
const Guid kExtendedStreamProperties = {0x14E6A5CB, 0xC672, 0x4332, {0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A}};
const Guid kPadding = {0x1806D474, 0xCADF, 0x4509, {0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8}};
const Guid kVideoMedia = {0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid kAudioMedia = {0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid kNoErrorCorrection = {0x20FB5700, 0x5B55, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid kAudioSpread = {0xBFC3CD50, 0x618F, 0x11CF, {0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20}};
const Guid kDataObject = {0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const Guid kSimpleIndex = {0x33000890, 0xE5B1, 0x11CF, {0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}};
const Guid kFileId = {0xDF608C92, 0x71EA, 0x43FE, {0x81, 0x04, 0x22, 0x51, 0xD3, 0x94, 0xF3, 0x9D}};

const uint32_t kExtendedStreamPropertiesSize = 88;
const uint32_t kLanguageListSize = 39;
const uint32_t kAudioStreamSize = 116;

void guid(ByteSink& s, const Guid& g)
{
    s.le32(g.a);
    s.le16(g.b);
    s.le16(g.c);
    s.put(g.d, 8);
}

// The first character lands in the lowest byte, so le32 writes the text in reading order: "H264"
// is 0x34363248.
uint32_t fourcc(const char* t)
{
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

// The MPEG-4 Part 2 configuration run: from 00 00 01 00 up to the next 00 00 01 B6.
bool mpeg4ConfigRun(const uint8_t* d, uint32_t n, uint32_t* begin, uint32_t* end)
{
    for (uint32_t i = 0; i + 4 <= n; ++i) {
        if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0x00))
            continue;
        for (uint32_t k = i + 4; k + 4 <= n; ++k)
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1 && d[k + 3] == 0xB6) {
                *begin = i;
                *end = k;
                return true;
            }
        // Only the first 00 00 01 00 is tried; with no 00 00 01 B6 after it there is no run, and
        // begin and end stay unset.
        return false;
    }
    return false;
}

} // namespace

// The audio defaults (PCM, 16000 Hz, 16 bits, mono) are what a non-file header declares when no
// audio came before it. m_dataObjectSize starts with the data object's own header, so packetise
// adds packets only.
CAsfPacket::CAsfPacket(int type, const PackageCreateParam* param)
    : CPackage(type, param), m_work(nullptr), m_workLength(0), m_writePosition(0), m_headerWritten(false),
      m_audioPresent(false), m_videoEncode(0), m_width(0), m_height(0), m_frameRate(0), m_frameDuration(0),
      m_codecLength(0), m_videoTime(0), m_audioTime(0), m_videoObject(1), m_audioObject(1), m_lastKeyPacket(0),
      m_lastKeyCount(0), m_formatTag(1), m_samplesPerSecond(16000), m_bitsPerSample(16), m_channels(1),
      m_fileSize(0), m_playDuration(0), m_dataObjectSize(kDataHeaderSize), m_totalPackets(0)
{
    std::memset(m_codecData, 0, sizeof m_codecData);
    m_work = static_cast<uint8_t*>(allocate(int(kWorkBufferSize)));
}

CAsfPacket::~CAsfPacket()
{
    if (m_work)
        release(m_work, int(kWorkBufferSize));
}

int CAsfPacket::init()
{
    return packageOk;
}

int CAsfPacket::deinit()
{
    m_index.clear();
    return packageOk;
}

int CAsfPacket::start(const void*, void*)
{
    return packageOk;
}

// Writes the header object and the data object's opening fields from the current members. It runs
// before the first packet and, in the file form, again in stop, so both runs must give the same
// length or the rewrite would overlap packets or leave a gap.
void CAsfPacket::buildHeader(ByteSink& s)
{
    const bool audio = m_audioPresent;
    const uint32_t videoSize = 129 + m_codecLength;
    const uint32_t audioSize = audio ? kAudioStreamSize : 0;
    // The extension takes up whatever the stream objects leave, so the header object is 30 + 104 +
    // 634 = 768 bytes with or without audio and codec data.
    const uint32_t extensionSize = 634 - videoSize - audioSize;
    // With 64 bytes of codec data and audio, the extension is 634 - 193 - 116 = 325 bytes and the
    // padding 325 - 46 - 39 - 88 = 152.
    const uint32_t paddingSize = extensionSize - 46 - kLanguageListSize - kExtendedStreamPropertiesSize;

    guid(s, kHeaderObject);
    s.le64(kHeaderSize);
    // Counts the objects directly inside the header: file properties, header extension, video
    // stream and, if present, audio stream.
    s.le32(2 + 1 + (audio ? 1 : 0));
    s.u8(0x01);
    s.u8(0x02);

    guid(s, kFileProperties);
    s.le64(104);
    guid(s, kFileId);
    // Only the file form gets a second header, so the other form puts 1 in the fields it cannot
    // know yet and sets the broadcast flag beside the seekable one (3 instead of 2).
    if (fileForm()) {
        s.le64(m_fileSize);
        // ASF counts 100 ns units from 1601; 11644473600 is the number of seconds from then to
        // 1970.
        s.le64((uint64_t(time(nullptr)) + 11644473600ull) * 10000000ull);
        s.le64(m_totalPackets);
        s.le64(m_playDuration);
        s.le64(m_playDuration);
        s.le64(0);
        s.le32(2);
    } else {
        s.le64(1);
        s.le64(1);
        s.le64(1);
        s.le64(1);
        s.le64(1);
        s.le64(0);
        s.le32(3);
    }
    s.le32(kPacketSize);
    s.le32(kPacketSize);
    s.le32(1511712);

    guid(s, kHeaderExtension);
    s.le64(extensionSize);
    guid(s, kReserved1);
    s.le16(6);
    s.le32(extensionSize - 46);

    guid(s, kLanguageList);
    s.le64(kLanguageListSize);
    s.le16(1);
    s.u8(12);
    static const char16_t kLanguage[] = u"zh-cn";
    // The loop includes the terminating zero, which makes the 6 * 2 = 12 bytes announced above.
    for (char16_t c : kLanguage)
        s.le16(c);

    guid(s, kExtendedStreamProperties);
    s.le64(kExtendedStreamPropertiesSize);
    s.le64(0);
    s.le64(0);
    for (int i = 0; i < 7; ++i)
        s.le32(0);
    s.le32(2);
    s.le16(1);
    s.le16(0);
    // Average time per frame in 100 ns units: 25 frames per second give 400000.
    s.le64(m_frameRate > 0 ? uint64_t(10000000 / m_frameRate) : 0);
    s.le16(0);
    s.le16(0);

    guid(s, kPadding);
    s.le64(paddingSize);
    s.fill(0, paddingSize - 24);

    guid(s, kStreamProperties);
    s.le64(videoSize);
    guid(s, kVideoMedia);
    guid(s, kNoErrorCorrection);
    s.le64(0);
    s.le32(51 + m_codecLength);
    s.le32(0);
    s.le16(1);
    s.le32(0);
    s.le32(uint32_t(m_width));
    s.le32(uint32_t(m_height));
    s.u8(2);
    // The 40-byte bitmap header and the codec data that follows its last field are counted
    // together.
    s.le16(40 + m_codecLength);
    s.le32(40 + m_codecLength);
    s.le32(uint32_t(m_width));
    s.le32(uint32_t(m_height));
    s.le16(1);
    s.le16(24);
    uint32_t compression = 0;
    if (m_videoEncode == 1)
        compression = fourcc("M4S2");
    else if (m_videoEncode == 2 || m_videoEncode == 4)
        compression = fourcc("H264");
    else if (m_videoEncode == 3)
        compression = fourcc("MJPG");
    s.le32(compression);
    for (int i = 0; i < 5; ++i)
        s.le32(0);
    s.put(m_codecData, m_codecLength);

    if (audio) {
        // What the samples are as stored: G.711 has one byte per sample per channel.
        const bool g711 = m_formatTag == 6 || m_formatTag == 7;
        const uint32_t bits = g711 ? 8 : uint32_t(m_bitsPerSample > 0 ? m_bitsPerSample : 0);
        const uint32_t channels = uint32_t(m_channels > 0 ? m_channels : 1);
        // For 16-bit stereo this is 16 / 8 * 2 = 4 bytes, so 8000 Hz gives 32000 bytes per second
        // below. Depths under 8 bits fall back to 2.
        const uint32_t blockAlign = bits >= 8 ? bits / 8 * channels : 2;
        guid(s, kStreamProperties);
        s.le64(kAudioStreamSize);
        guid(s, kAudioMedia);
        guid(s, kAudioSpread);
        s.le64(0);
        s.le32(30);
        s.le32(8);
        s.le16(2);
        s.le32(0);
        s.le16(m_formatTag);
        s.le16(channels);
        s.le32(uint32_t(m_samplesPerSecond));
        s.le32(uint32_t(m_samplesPerSecond) * blockAlign);
        s.le16(blockAlign);
        s.le16(bits);
        s.le16(12);
        s.fill(0, 12);
        s.u8(1);
        s.le16(2048);
        s.le16(2048);
        s.le16(1);
        s.u8(0);
    }

    // These 50 bytes end the header buffer so that packets follow directly; the rewrite in stop
    // also updates the size and packet count here.
    guid(s, kDataObject);
    s.le64(m_dataObjectSize);
    guid(s, kFileId);
    s.le64(m_totalPackets);
    s.le16(0x0101);
}

void CAsfPacket::flush()
{
    if (m_workLength) {
        m_writePosition += output(m_work, m_workLength, 0, int64_t(m_writePosition));
        m_workLength = 0;
    }
}

// Cuts one frame into packets that each carry a piece of this frame alone, and returns their
// number. Every piece repeats the frame's number, full length and time, with its own offset, so
// that a reader can join them. The caller flushes what is left in the work buffer.
uint32_t CAsfPacket::packetise(const uint8_t* data, uint32_t length, uint8_t streamByte, uint32_t objectNumber,
                               uint32_t time)
{
    uint32_t packets = 0;
    for (uint32_t at = 0; at < length;) {
        const uint32_t payload = length - at > kPayloadSize ? kPayloadSize : length - at;
        if (m_workLength + kPacketSize > kWorkBufferSize)
            flush();
        ByteSink s(m_work + m_workLength, kPacketSize);
        s.u8(0x82);
        s.u8(0);
        s.u8(0);
        s.u8(0x90);
        s.u8(0x5D);
        // Padding length, matching the zero fill at the end: a frame of kPayloadSize + 100 bytes
        // makes a second packet with 100 bytes of data and kPayloadSize - 100 of padding.
        s.le16(kPayloadSize - payload);
        s.le32(time);
        s.le16(0);
        s.u8(streamByte);
        // The field has one byte, so object numbers wrap from 255 to 0.
        s.u8(objectNumber & 0xFF);
        s.le32(at);
        s.u8(8);
        s.le32(length);
        s.le32(time);
        s.put(data + at, payload);
        s.fill(0, kPayloadSize - payload);
        m_workLength += kPacketSize;
        at += payload;
        ++packets;
    }
    m_totalPackets += packets;
    m_dataObjectSize += uint64_t(packets) * kPacketSize;
    return packets;
}

int CAsfPacket::inputFrame(const PackageFrameInfo* f, void*)
{
    if (!f || !f->data || f->length <= 0)
        return packageBadFrame;
    if (f->frameKind != frameVideo && f->frameKind != frameAudio)
        return packageBadFrame;
    if (!m_work)
        return packageOk;
    const uint8_t* data = f->data;
    uint32_t length = uint32_t(f->length);

    if (f->frameKind == frameVideo) {
        // The stream's format is taken from key frames alone; other frames leave it untouched.
        const bool key = f->subType == 0 || f->subType == 8 || f->subType == 18;
        if (key) {
            m_videoEncode = f->encodeType;
            m_width = f->width;
            m_height = f->height;
            m_frameRate = f->frameRate;
            // Whole milliseconds, 40 at 25 frames per second. A rate of 0 or less keeps the
            // previous duration and avoids a division by zero.
            if (f->frameRate > 0)
                m_frameDuration = uint32_t(1000 / f->frameRate);
            uint32_t begin = 0, end = 0;
            // Codec data has a 64-byte home; a longer run stays in the frame.
            if (f->encodeType == 1 && mpeg4ConfigRun(data, length, &begin, &end) && end - begin <= sizeof m_codecData) {
                m_codecLength = end - begin;
                std::memcpy(m_codecData, data + begin, m_codecLength);
                // The run now lives in the header, so the stored frame starts at its 00 00 01 B6
                // code; anything ahead of the run is dropped too.
                data += end;
                length -= end;
            }
        }
        if (!m_headerWritten) {
            if (!key)
                return packageOk;
            // This form's header cannot be amended later, so the audio stream is declared before
            // it is known whether audio will come.
            if (!fileForm())
                m_audioPresent = true;
            ByteSink s(m_work, kWorkBufferSize);
            buildHeader(s);
            m_workLength = uint32_t(s.length());
            m_headerWritten = true;
        }
        if (length == 0)
            return packageOk;
        // The low bits are the stream number, 1 for video, and the top bit marks a key frame.
        const uint8_t streamByte = (f->subType == 0 || f->subType == 8 || f->subType == 18) ? 0x81 : 0x01;
        // Must be read before packetise moves m_totalPackets on, since the index needs the key
        // frame's first packet.
        const uint64_t firstPacket = m_totalPackets;
        const uint32_t packets = packetise(data, length, streamByte, m_videoObject, uint32_t(m_videoTime));
        if (key) {
            m_lastKeyPacket = firstPacket;
            m_lastKeyCount = packets;
        }
        // Adds an entry when the clock passes the next full second: at 40 ms per frame, the frames
        // at 40 and 1040 ms add the first two. Each points at the latest key frame, where a player
        // has to start decoding.
        if (m_videoTime > uint64_t(m_index.size()) * 1000)
            m_index.push_back(IndexEntry{uint32_t(m_lastKeyPacket), uint16_t(m_lastKeyCount)});
        // Milliseconds to 100 ns units, up to the start of the latest video frame.
        m_playDuration = m_videoTime * 10000;
        ++m_videoObject;
        m_videoTime += m_frameDuration;
        flush();
        return packageOk;
    }

    const uint32_t tag = waveFormatTag(f->encodeType);
    if (tag == 0)
        return packageOk;
    // The format is noted even when the frame is then dropped for want of a header, so audio ahead
    // of the first key frame still shapes the header.
    m_formatTag = tag;
    m_channels = f->channels;
    m_bitsPerSample = f->bitsPerSample;
    m_samplesPerSecond = f->samplesPerSecond;
    if (fileForm())
        m_audioPresent = true;
    if (!m_headerWritten)
        return packageOk;
    // 0x82 is stream 2 with the key bit set. The frame is stamped with the clock as it stood
    // before it; the clock moves on afterwards.
    packetise(data, length, 0x82, m_audioObject, uint32_t(m_audioTime));
    ++m_audioObject;
    const uint64_t channels = uint64_t(m_channels > 0 ? m_channels : 1);
    const uint64_t rate = uint64_t(m_samplesPerSecond > 0 ? m_samplesPerSecond : 0);
    // Duration from the byte count: 320 bytes of 16-bit mono at 8000 Hz are 320 * 1000 / (8000 *
    // 2) = 20 ms. G.711 has one byte per sample, so 160 bytes last as long. Other formats follow
    // the video clock.
    if (tag == 1 && rate && m_bitsPerSample >= 8)
        m_audioTime += uint64_t(length) * 1000 / (rate * uint64_t(m_bitsPerSample / 8) * channels);
    else if ((tag == 6 || tag == 7) && rate)
        m_audioTime += uint64_t(length) * 1000 / (rate * channels);
    else
        m_audioTime = m_videoTime;
    flush();
    return packageOk;
}

int CAsfPacket::stop(void*, void*)
{
    if (!fileForm() || !m_headerWritten || !m_work)
        return packageOk;
    // The work buffer is reused for the index and the header, so waiting packets must leave first.
    flush();
    {
        ByteSink s(m_work, kWorkBufferSize);
        // 56 bytes of fixed fields and 6 per entry; the size is written up front because the index
        // may leave in several pieces.
        const uint64_t size = 56 + 6 * uint64_t(m_index.size());
        guid(s, kSimpleIndex);
        s.le64(size);
        guid(s, kFileId);
        // One second in 100 ns units, the spacing at which inputFrame adds entries.
        s.le64(10000000);
        s.le32(41960);
        s.le32(uint32_t(m_index.size()));
        for (const IndexEntry& e : m_index) {
            if (!s.fits(6)) {
                m_writePosition += output(m_work, uint32_t(s.length()), 0, int64_t(m_writePosition));
                s = ByteSink(m_work, kWorkBufferSize);
            }
            s.le32(e.packet);
            s.le16(e.count);
        }
        m_writePosition += output(m_work, uint32_t(s.length()), 0, int64_t(m_writePosition));
    }
    // Set after the index is out and before buildHeader, which writes it into the file properties.
    m_fileSize = m_writePosition;
    ByteSink h(m_work, kWorkBufferSize);
    buildHeader(h);
    // Goes over the first header at offset 0, so m_writePosition does not move.
    output(m_work, uint32_t(h.length()), 0, 0);
    return packageOk;
}

} // namespace StreamPackage
} // namespace Orvex
