// ASF of this library's own writer: a fixed 768-byte header rewritten at the end, fixed-size data
// packets of one payload each, and a simple index.
#include "Recorders.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <new>

#include "Common/PlayCommon.h"
#include "MediaFactory.h"
#include "StreamParser/Utils.h"

namespace Vidrel {

using Orvex::StreamParser::writeLE32;

namespace {

// Each packet is a 28-byte header and one 2048-byte payload area, 28 + 2048 = 2076. Packet n
// therefore starts at 768 + 50 + 2076 * n in the file, and the fixed offsets in queue() depend on
// the 28.
const uint32_t kPacketSize = 2076;
const uint32_t kPayloadSize = 2048;
const uint32_t kPacketHeader = 28;
const uint32_t kHeaderSize = 768;
// Two 16-byte GUIDs, two 64-bit fields and one 16-bit field: 32 + 16 + 2 = 50.
const uint32_t kDataHeaderSize = 50;
const uint32_t kIndexHeaderSize = 56;
const uint32_t kWorkBuffer = 2 * 1024 * 1024;
// An index entry takes 6 bytes, a 32-bit packet number and a 16-bit packet count, so the limit is
// (2097152 - 56) / 6 = 349516. It caps both the remembered key frames and the entries built from
// them.
const uint32_t kMaxIndexEntries = (kWorkBuffer - kIndexHeaderSize) / 6;
const uint64_t kIndexInterval = 20000000; // 2 s in 100-ns units

struct Guid
{
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};

const Guid kHeaderObject = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const Guid kFileProperties = {0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kFileId = {0xDF608C92, 0x71EA, 0x43FE, {0x81, 0x04, 0x22, 0x51, 0xD3, 0x94, 0xF3, 0x9D}};
const Guid kHeaderExtension = {0x5FBF03B5, 0xA92E, 0x11CF, {0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kReserved1 = {0xABD3D211, 0xA9BA, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kLanguageList = {0x7C4346A9, 0xEFE0, 0x4BFC, {0xB2, 0x29, 0x39, 0x3E, 0xDE, 0x41, 0x5C, 0x85}};
const Guid kPadding = {0x1806D474, 0xCADF, 0x4509, {0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8}};
const Guid kStreamProperties = {0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid kVideoMedia = {0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid kNoErrorCorrection = {0x20FB5700, 0x5B55, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid kAudioMedia = {0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid kAudioSpread = {0xBFC3CD50, 0x618F, 0x11CF, {0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20}};
const Guid kDataObject = {0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const Guid kSimpleIndex = {0x33000890, 0xE5B1, 0x11CF, {0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}};

// Appends values low byte first, whatever the byte order of the host: u16(0x1234) stores 34 12. It
// only refers to the vector, which must outlive it.
class Bytes
{
public:
    explicit Bytes(std::vector<uint8_t>& v) : m_v(v) {}
    void u8(unsigned x) { m_v.push_back(uint8_t(x)); }
    void u16(unsigned x)
    {
        u8(x);
        u8(x >> 8);
    }
    void u32(uint32_t x)
    {
        u16(x & 0xFFFF);
        u16(x >> 16);
    }
    void u64(uint64_t x)
    {
        u32(uint32_t(x));
        u32(uint32_t(x >> 32));
    }
    // The first three fields go out little-endian and the last eight bytes as they stand, so
    // kHeaderObject starts with 30 26 B2 75 8E 66 CF 11 A6 D9.
    void guid(const Guid& g)
    {
        u32(g.a);
        u16(g.b);
        u16(g.c);
        m_v.insert(m_v.end(), g.d, g.d + 8);
    }
    void raw(const void* p, size_t n) { m_v.insert(m_v.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); }
    void zeros(size_t n) { m_v.insert(m_v.end(), n, 0); }

private:
    std::vector<uint8_t>& m_v;
};

// Null means the type has no code here, and BuildHeader() then uses fixed fallback values. Every
// string returned has four characters, which the 4-byte copy in BuildHeader() relies on.
const char* fourccOf(int encodeType)
{
    switch (encodeType)
    {
    case 1: return "MP4S";
    case 2:
    case 4: return "H264";
    case 3: return "MJPG";
    case 12: return "H265";
    default: return nullptr;
    }
}

// Counts 100-ns units since 1601, shifted by the local UTC offset so that the stamp shows local
// wall-clock time. A negative offset wraps when converted to unsigned, but the sum modulo 2^64
// still comes out right.
uint64_t localFileTime()
{
    const time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    return (uint64_t(now) + int64_t(local.tm_gmtoff)) * 10000000ull + 116444736000000000ull;
}

} // namespace

class CASFencode
{
public:
    struct Packet
    {
        uint8_t bytes[kPacketSize];
    };

    CASFencode() { Reset(); }

    // Goes back to the state before the first key frame. A video clock of -1 means no key frame
    // has been accepted, and the last audio number of -1 lets an audio frame numbered 0 count as
    // new. SetVideo() has to follow this call, because the picture format is cleared as well.
    void Reset()
    {
        m_packets = 0;
        m_videoFrames = m_audioFrames = 0;
        m_keys.clear();
        m_videoClock = -1;
        m_lastVideoSeq = 0;
        m_frameRate = 0;
        m_audioClock = 0;
        m_lastAudioSeq = -1;
        m_audioStart = -1;
        m_started = false;
        m_width = m_height = 0;
        m_encodeType = 0;
        m_audio = false;
        m_channels = m_bits = m_sampleRate = 0;
        m_ready.clear();
    }

    // The header of the file as it stands; provisional while recording.
    std::vector<uint8_t> BuildHeader(bool final)
    {
        // Both forms come to 818 bytes, the 768-byte header and the 50-byte data header, so the
        // final one can replace the provisional one in place without touching a packet. Audio
        // appears only in the final form, since its format is not known until a sound frame has
        // been accepted.
        const bool audio = final && m_audio;
        const char* fourcc = fourccOf(m_encodeType);
        // BuildIndex() runs indexEntries() again, so the size declared here matches the index only
        // if no frame is accepted between the two calls.
        const uint32_t indexSize = final ? kIndexHeaderSize + 6 * uint32_t(indexEntries().size()) : 0;
        const uint64_t dataSize = kDataHeaderSize + uint64_t(kPacketSize) * (final ? m_packets : 0);
        // The clock is in milliseconds and the field in 100-ns units: 5000 ms become 50000000.
        const uint64_t duration = final && m_videoClock > 0 ? uint64_t(m_videoClock) * 10000 : 0;
        std::vector<uint8_t> v;
        v.reserve(kHeaderSize + kDataHeaderSize);
        Bytes b(v);
        b.guid(kHeaderObject);
        b.u64(kHeaderSize);
        b.u32((audio ? 4 : 3) - (fourcc ? 0 : 1));
        b.u8(1);
        b.u8(2);
        // File properties.
        b.guid(kFileProperties);
        b.u64(104);
        b.guid(kFileId);
        // With 10 packets and 2 index entries this is 768 + (50 + 20760) + (56 + 12) = 21646.
        b.u64(kHeaderSize + dataSize + indexSize);
        b.u64(localFileTime());
        b.u64(final ? m_packets : 0);
        b.u64(duration);
        b.u64(duration);
        b.u64(0);
        b.u32(2);
        b.u32(kPacketSize);
        b.u32(kPacketSize);
        b.u32(1511712);
        // Header extension: language list and padding that keeps the header at its size.
        const uint32_t extension = audio ? 371 : 487;
        // The other fixed parts take 30 + 104 + 147 bytes and the extension fills up the rest of
        // the 768: 487 on its own, or 371 next to the 116-byte audio object. A size change in any
        // object has to be balanced here.
        b.guid(kHeaderExtension);
        b.u64(extension);
        b.guid(kReserved1);
        b.u16(6);
        b.u32(extension - 46);
        b.guid(kLanguageList);
        b.u64(39);
        b.u16(1);
        // Byte length of the language name as 16-bit characters with its terminator: (5 + 1) * 2 =
        // 12.
        b.u8(12);
        for (const char* p = "zh-cn"; *p; ++p)
            b.u16(uint8_t(*p));
        b.u16(0);
        b.guid(kPadding);
        b.u64(extension - 46 - 39);
        // The padding object's own GUID and size take the 24 bytes, which leaves 371 - 46 - 39 -
        // 24 = 262 zeros with audio.
        b.zeros(extension - 46 - 39 - 24);
        // Video stream.
        b.guid(kStreamProperties);
        b.u64(147);
        b.guid(kVideoMedia);
        b.guid(kNoErrorCorrection);
        b.u64(0);
        // Length of the format data below: 11 bytes up to the first 40, then a 40-byte bitmap
        // header and the 18 bytes of kTail. With the 78 bytes in front of them the object has its
        // 147.
        b.u32(69);
        b.u32(0);
        b.u16(2);
        b.u32(0);
        const uint32_t w = fourcc ? uint32_t(m_width) : 352, h = fourcc ? uint32_t(m_height) : 288;
        b.u32(w);
        b.u32(h);
        b.u8(2);
        b.u16(40);
        b.u32(40);
        b.u32(w);
        b.u32(h);
        b.u16(1);
        b.u16(24);
        b.raw(fourcc ? fourcc : "MP4S", 4);
        b.zeros(20);
        static const uint8_t kTail[18] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00,
                                          0xA4, 0x40, 0x0C, 0xE4, 0xB0, 0x20, 0x38, 0xA3, 0xDF};
        b.raw(kTail, sizeof kTail);
        if (audio)
        {
            b.guid(kStreamProperties);
            b.u64(116);
            b.guid(kAudioMedia);
            b.guid(kAudioSpread);
            b.u64(0);
            // The wave format takes 18 bytes and its extra data 12, which makes 30; the 8 is the
            // length of the block after them. 78 + 30 + 8 = 116.
            b.u32(30);
            b.u32(8);
            b.u16(1);
            b.u32(0);
            // Bytes for one sample of all channels: 16 bits * 2 channels / 8 = 4, which at 8000 Hz
            // gives 32000 bytes per second.
            const unsigned align = unsigned(m_bits * m_channels / 8);
            b.u16(1);
            b.u16(unsigned(m_channels));
            b.u32(uint32_t(m_sampleRate));
            b.u32(uint32_t(m_sampleRate) * align);
            b.u16(align);
            b.u16(unsigned(m_bits));
            b.u16(12);
            static const uint8_t kExtra[12] = {1, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0};
            b.raw(kExtra, sizeof kExtra);
            b.u8(1);
            b.u16(2048);
            b.u16(2048);
            b.u16(1);
            b.u8(0);
        }
        // Data object header.
        b.guid(kDataObject);
        b.u64(dataSize);
        b.guid(kFileId);
        b.u64(final ? m_packets : 0);
        b.u16(0x0101);
        return v;
    }

    // Writes the list from indexEntries() behind a 56-byte head. The largest packet count is
    // stored ahead of the entries, hence the separate pass to find it. Without key frames the
    // result is the bare head.
    std::vector<uint8_t> BuildIndex()
    {
        const std::vector<std::pair<uint32_t, uint16_t>> entries = indexEntries();
        std::vector<uint8_t> v;
        Bytes b(v);
        uint32_t maxCount = 0;
        for (auto& e : entries)
            maxCount = std::max<uint32_t>(maxCount, e.second);
        b.guid(kSimpleIndex);
        b.u64(kIndexHeaderSize + 6 * uint64_t(entries.size()));
        b.zeros(16);
        b.u64(kIndexInterval);
        b.u32(maxCount);
        b.u32(uint32_t(entries.size()));
        for (auto& e : entries)
        {
            b.u32(e.first);
            b.u16(e.second);
        }
        return v;
    }

    // Queues the packets of one frame; false when the frame is not written.
    bool InputVideo(const SourceFrameInfo& f)
    {
        // Nothing is accepted until a key frame with a rate and a body has set the clock to 0. If
        // a first key frame is refused for lacking either, the clock stays at -1 and the delta
        // frames after it are refused too.
        const bool key = isKeyFrameSubtype(f.frameSubType);
        if (key)
            m_started = true;
        if (!m_started || (!key && m_videoClock < 0))
            return false;
        // Delta frames use the rate of the last accepted key frame; their own frameRate is
        // ignored.
        const int rate = key ? f.frameRate : m_frameRate;
        if (rate == 0 || !f.frameBody || f.bodyLength == 0)
            return false;
        // Whole milliseconds: 25 frames per second give 40, 30 give 33.
        const int64_t interval = 1000 / rate;
        const int64_t seq = f.frameSeq;
        if (m_videoClock >= 0)
        {
            // Missing frames keep their share of time: a step from 100 to 103 at 40 ms adds 120
            // ms. A number that repeats or falls back counts as one interval, so the clock does
            // not jump when the numbering restarts.
            if (seq > m_lastVideoSeq)
                m_videoClock += (seq - m_lastVideoSeq) * interval;
            else
                m_videoClock += interval;
            m_lastVideoSeq = seq;
        }
        ++m_videoFrames;
        if (key)
        {
            if (m_videoClock < 0)
            {
                m_videoClock = 0;
                m_lastVideoSeq = seq;
            }
            // m_packets is read before queue() advances it, so it names the frame's first packet.
            // A body of 5000 bytes gives a count of 5000 / 2048 + 1 = 3. Once the list is full,
            // key frames are still written but no longer remembered.
            if (m_keys.size() < kMaxIndexEntries)
                m_keys.push_back({uint64_t(m_videoClock), uint32_t(m_packets), uint16_t(f.bodyLength / 2048 + 1)});
            m_frameRate = rate;
        }
        queue(2, key, uint8_t(m_videoFrames), uint32_t(m_videoClock), f.frameBody, f.bodyLength);
        return true;
    }

    // Audio times are taken from the video clock, so sound that arrives before the first accepted
    // key frame is refused.
    bool InputAudio(const SourceFrameInfo& f, const DecodedAudio& pcm)
    {
        if (!m_started || m_videoClock < 0 || !pcm.data || pcm.length <= 0)
            return false;
        // The first accepted block fixes the format for the whole file. The decoder's values win,
        // and the frame's own fill in where those are not positive.
        if (!m_audio)
        {
            m_audio = true;
            m_channels = pcm.channels > 0 ? pcm.channels : f.channels;
            m_bits = pcm.bitsPerSample > 0 ? pcm.bitsPerSample : f.bitsPerSample;
            m_sampleRate = pcm.sampleRate > 0 ? pcm.sampleRate : int(f.samplesPerSec);
            m_audioStart = m_videoClock;
        }
        const int64_t rateBits = int64_t(m_channels) * m_bits * m_sampleRate;
        // Length in milliseconds: 320 bytes of mono 16-bit sound at 8000 Hz give 320 * 8000 /
        // 128000 = 20. An incomplete format gives 0 instead of a division by zero.
        const int64_t duration = rateBits > 0 ? int64_t(pcm.length) * 8000 / rateBits : 0;
        const int64_t seq = f.frameSeq;
        // A newer number realigns audio with the video clock. Otherwise the block follows the
        // previous one by its duration and the mark moves on by one: after 7, a second 7 raises
        // the mark to 8, so a following 8 is also timed by duration and raises it to 9, while a 10
        // would realign.
        if (seq > m_lastAudioSeq)
        {
            m_audioClock = m_videoClock;
            m_lastAudioSeq = seq;
        }
        else
        {
            m_audioClock += duration;
            ++m_lastAudioSeq;
        }
        ++m_audioFrames;
        queue(1, true, uint8_t(m_audioFrames), uint32_t(m_audioClock), pcm.data, uint32_t(pcm.length));
        return true;
    }

    bool VideoKnown() const { return m_videoClock >= 0; }
    void SetVideo(int encodeType, int width, int height)
    {
        m_encodeType = encodeType;
        m_width = width;
        m_height = height;
    }
    // Hands out the queue itself. The caller has to clear it after writing, or the same packets
    // would be written again with the next frame.
    std::deque<Packet>& Ready() { return m_ready; }

private:
    // Cuts one frame into packets that share its object number, time and total size and differ in
    // offset. An empty frame would produce no packet, and both callers refuse those beforehand.
    // The object number is a single byte, so it starts over after 255 frames.
    void queue(int stream, bool key, uint8_t objectNumber, uint32_t time, const uint8_t* data, uint32_t size)
    {
        for (uint32_t off = 0; off < size; off += kPayloadSize)
        {
            const uint32_t n = std::min(kPayloadSize, size - off);
            m_ready.emplace_back();
            uint8_t* p = m_ready.back().bytes;
            std::memset(p, 0, kPacketSize);
            p[0] = 0x82;
            p[3] = 0x90;
            p[4] = 0x5D;
            // Only the last packet is short: 5000 bytes split into 2048, 2048 and 904, and the
            // last one declares 1144 bytes of padding. The memset above has already zeroed them.
            const uint16_t padding = uint16_t(off + n == size ? kPayloadSize - n : 0);
            p[5] = uint8_t(padding);
            p[6] = uint8_t(padding >> 8);
            writeLE32(p + 7, time);
            p[13] = uint8_t(stream | (key ? 0x80 : 0));
            p[14] = objectNumber;
            writeLE32(p + 15, off);
            p[19] = 8;
            writeLE32(p + 20, size);
            writeLE32(p + 24, time);
            std::memcpy(p + kPacketHeader, data + off, n);
            ++m_packets;
        }
    }

    // One entry per 2-s interval, naming the last key frame at or before the interval's start:
    // what readers of the index expect of its declared interval.
    std::vector<std::pair<uint32_t, uint16_t>> indexEntries() const
    {
        // Times here are in milliseconds and the step is 20000000 / 10000 = 2000. With key frames
        // at 0 and 3000 and the clock at 5000, the steps 0, 2000 and 4000 give the first, first
        // and second key frame. The first key frame sits at time 0, so k = 0 is a valid start.
        std::vector<std::pair<uint32_t, uint16_t>> entries;
        if (m_keys.empty())
            return entries;
        const uint64_t end = m_videoClock > 0 ? uint64_t(m_videoClock) : 0;
        size_t k = 0;
        for (uint64_t t = 0; t <= end && entries.size() < kMaxIndexEntries; t += kIndexInterval / 10000)
        {
            while (k + 1 < m_keys.size() && m_keys[k + 1].time <= t)
                ++k;
            entries.push_back({m_keys[k].packet, m_keys[k].count});
        }
        return entries;
    }

    struct Key
    {
        uint64_t time;
        uint32_t packet;
        uint16_t count;
    };

    uint64_t m_packets;
    uint32_t m_videoFrames, m_audioFrames;
    std::vector<Key> m_keys;
    // Time of the latest accepted video frame in milliseconds, or -1 before the first key frame.
    int64_t m_videoClock;
    int64_t m_lastVideoSeq;
    int m_frameRate;
    int64_t m_audioClock;
    int64_t m_lastAudioSeq;
    int64_t m_audioStart;
    bool m_started;
    int m_width, m_height, m_encodeType;
    bool m_audio;
    int m_channels, m_bits, m_sampleRate;
    std::deque<Packet> m_ready;
};

CASFRecorder::CASFRecorder() {}
CASFRecorder::~CASFRecorder() { Close(); }

// The file stays empty until InputFrame() sees a key frame, because the header needs that frame's
// codec and dimensions. The size and listener arguments are ignored.
int CASFRecorder::Open(const char* fileName, int, int, IRecordEventListener*)
{
    m_continuity.Reset();
    if (!m_file.Create(fileName))
        return 0;
    if (!m_encode)
        m_encode.reset(new (std::nothrow) CASFencode);
    m_headerWritten = false;
    if (!m_encode)
        return 0;
    m_encode->Reset();
    return 1;
}

int CASFRecorder::InputFrame(const SourceFrameInfo* frame, DecodedPicture*, DecodedAudio* audio)
{
    if (!frame || !m_encode || m_continuity.Check(*frame) < 0)
        return 0;
    // Runs once per file. The provisional header reserves the first 818 bytes, so packets can be
    // appended before the totals are known. The picture format is taken from this frame and later
    // key frames do not change it.
    if (frame->frameType == 1 && isKeyFrameSubtype(frame->frameSubType) && !m_headerWritten)
    {
        m_encode->Reset();
        m_encode->SetVideo(frame->encodeType, frame->width, frame->height);
        const std::vector<uint8_t> header = m_encode->BuildHeader(false);
        m_file.Seek(0, SEEK_SET);
        m_file.Write(header.data(), uint32_t(header.size()));
        m_headerWritten = true;
    }
    if (!m_headerWritten)
        return 0;
    if (frame->frameType == 1)
        m_encode->InputVideo(*frame);
    else if (frame->frameType == 2 && audio)
        m_encode->InputAudio(*frame, *audio);
    auto& ready = m_encode->Ready();
    m_file.Seek(0, SEEK_END);
    for (const CASFencode::Packet& p : ready)
        m_file.Write(p.bytes, kPacketSize);
    ready.clear();
    return 1;
}

int CASFRecorder::Close()
{
    if (m_headerWritten && m_encode && m_file.IsOpen())
    {
        // The index goes behind the last packet first, then the header is rewritten with the final
        // totals. Both need the encoder's counters, so Reset() has to wait until they are written.
        const std::vector<uint8_t> index = m_encode->BuildIndex();
        m_file.Seek(0, SEEK_END);
        m_file.Write(index.data(), uint32_t(index.size()));
        const std::vector<uint8_t> header = m_encode->BuildHeader(true);
        m_file.Seek(0, SEEK_SET);
        m_file.Write(header.data(), uint32_t(header.size()));
    }
    // With the flag cleared, a second call, such as the one from the destructor, writes nothing
    // more.
    m_headerWritten = false;
    if (m_encode)
        m_encode->Reset();
    m_file.Close();
    return 1;
}

} // namespace Vidrel
