/*
 * Cuts frames into RTP packets and lays them one after another in a buffer, each as a unit of
 * optional custom bytes, a two-byte length and the packet. Both input methods call pack, which
 * chooses the split by frame kind and codec and appends every unit through putPacket; then they
 * output the buffer whole or unit by unit. Options, extension and custom data are read while
 * packing, so they apply from the next frame on. Sequence number and timestamp run on from frame
 * to frame.
 */
#include "StreamPackage/RtpPacket.h"

#include <climits>
#include <cstring>
#include <random>

namespace Orvex {
namespace StreamPackage {

namespace {

const uint32_t kRtpHeader = 12;

uint32_t randomSsrc()
{
    std::random_device rd;
    return uint32_t(rd());
}

// Start of the next start code (three or four bytes) at or after pos, and its length.
bool nextStartCode(const uint8_t* d, uint32_t n, uint32_t pos, uint32_t* at, uint32_t* codeLength)
{
    for (uint32_t i = pos; i + 3 <= n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0)
            continue;
        if (d[i + 2] == 1) {
            *at = i;
            *codeLength = 3;
            return true;
        }
        // The longer code needs a bound of its own for the fourth byte. Matching it at its first
        // zero keeps that zero from being counted as the tail of the NAL unit before.
        if (i + 4 <= n && d[i + 2] == 0 && d[i + 3] == 1) {
            *at = i;
            *codeLength = 4;
            return true;
        }
    }
    return false;
}

} // namespace

// The SSRC is random unless an option replaces it. The work buffer is not taken until inputFrame
// first needs it, so a writer used only through inputFrameToPacket does without.
CRtpPacket::CRtpPacket(const PackageCreateParam* param)
    : CPackage(packageRtp, param), m_work(nullptr), m_out(nullptr), m_room(0), m_produced(0), m_overflow(false),
      m_sequence(0), m_timestamp(0), m_initialTimestamp(0), m_lastFrameTime(0), m_ssrc(randomSsrc()),
      m_audioSampleRate(0), m_payloadType(0), m_outputAll(0), m_maxPacketLength(0), m_extensionSource(nullptr),
      m_customSource(nullptr)
{
}

CRtpPacket::~CRtpPacket()
{
    if (m_work)
        release(m_work, int(kWorkBufferSize));
}

int CRtpPacket::init()
{
    return packageOk;
}

int CRtpPacket::deinit()
{
    return packageOk;
}

// The parameter is tested for null and not read.
int CRtpPacket::start(const void* startParam, void*)
{
    return startParam ? packageOk : packageBadFrame;
}

int CRtpPacket::stop(void* reserved1, void*)
{
    return reserved1 ? packageOk : packageBadFrame;
}

// Keeps a copy of the bytes. Null or a length below 1 removes the extension. The same address as
// last time returns at once without copying, so new contents in the same buffer are taken up only
// after the extension was cleared.
int CRtpPacket::setExtensionData(const void* data, int length)
{
    if (!data || length <= 0) {
        m_extension.reset();
        m_extensionSource = nullptr;
        return packageOk;
    }
    if (data == m_extensionSource)
        return packageOk;
    m_extension = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                         static_cast<const uint8_t*>(data) + length);
    m_extensionSource = data;
    return packageOk;
}

// Hands out a pointer into the writer's own copy, or null and 0 when there is no extension. It
// must not be kept past the next change of the extension.
int CRtpPacket::getExtensionData(void** data, int* length)
{
    if (data)
        *data = m_extension ? m_extension->data() : nullptr;
    if (length)
        *length = m_extension ? int(m_extension->size()) : 0;
    return packageOk;
}

void CRtpPacket::setRtpOption(Option option, uint32_t value)
{
    switch (option) {
    case optionMaxPacketLength: m_maxPacketLength = value; break;
    // putPacket raises the number before writing it, so one less is stored: 100 is kept as 99 and
    // the next packet carries 100. A value of 0 becomes 65535 and wraps back to 0.
    case optionSequenceNumber: m_sequence = uint16_t(value - 1); break;
    // Taken up by pack when the running timestamp is 0, that is, normally before the first frame;
    // later it does not move a running stream.
    case optionTimestamp: m_initialTimestamp = value; break;
    case optionSsrc: m_ssrc = value; break;
    case optionAudioSample: m_audioSampleRate = value; break;
    case optionPayloadType: m_payloadType = value; break;
    case optionOutputAll: m_outputAll = value; break;
    }
}

uint32_t CRtpPacket::getRtpOption(Option option)
{
    switch (option) {
    case optionMaxPacketLength: return m_maxPacketLength;
    // The number last used, not the next one: right after setting 100 this reads 99.
    case optionSequenceNumber: return m_sequence;
    case optionTimestamp: return m_initialTimestamp;
    case optionSsrc: return m_ssrc;
    case optionAudioSample: return m_audioSampleRate;
    case optionPayloadType: return m_payloadType;
    case optionOutputAll: return m_outputAll;
    }
    return 0;
}

// Null is refused and leaves the former bytes in place; a valid pointer with length 0 empties
// them. As with the extension, an unchanged address is taken as unchanged data.
bool CRtpPacket::setCustomData(const uint8_t* data, int length)
{
    if (!data)
        return false;
    if (data == m_customSource)
        return true;
    // The unit's custom length is one signed byte.
    if (length < 0 || length > kMaxCustomLength)
        return false;
    m_custom.assign(data, data + length);
    m_customSource = data;
    return true;
}

void CRtpPacket::getCustomData(const uint8_t** data, uint32_t* length)
{
    if (data)
        *data = m_custom.empty() ? nullptr : m_custom.data();
    if (length)
        *length = uint32_t(m_custom.size());
}

// The extension adds a 4-byte head and its data rounded up to whole 32-bit words: 5 bytes of data
// give 12 + 4 + 8 = 24.
uint32_t CRtpPacket::headerLength() const
{
    uint32_t n = kRtpHeader;
    if (m_extension)
        n += 4 + ((uint32_t(m_extension->size()) + 3) / 4) * 4;
    return n;
}

// Appends one unit at m_produced. The room is checked before a byte is written or a sequence
// number used, and once a unit does not fit, further calls for the same frame fail too, so no
// later packet can slip in behind a gap.
bool CRtpPacket::putPacket(const uint8_t* fu, uint32_t fuLength, const uint8_t* payload, uint32_t length,
                           bool marker)
{
    const uint32_t header = headerLength();
    const uint32_t rtpLength = header + fuLength + length;
    const uint64_t unit = m_custom.size() + 2 + uint64_t(rtpLength);
    if (m_overflow || m_produced + unit > m_room) {
        m_overflow = true;
        return false;
    }
    uint8_t* p = m_out + m_produced;
    if (!m_custom.empty())
        std::memcpy(p, m_custom.data(), m_custom.size());
    p += m_custom.size();
    // Counts the RTP packet alone, without the custom bytes or these two.
    writeBigEndian16(p, rtpLength);
    p += 2;
    ++m_sequence;
    p[0] = uint8_t(0x80 | (m_extension ? 0x10 : 0x00));
    p[1] = uint8_t((marker ? 0x80 : 0x00) | (m_payloadType & 0x7F));
    writeBigEndian16(p + 2, m_sequence);
    writeBigEndian32(p + 4, m_timestamp);
    writeBigEndian32(p + 8, m_ssrc);
    p += kRtpHeader;
    if (m_extension) {
        const uint32_t words = (uint32_t(m_extension->size()) + 3) / 4;
        writeBigEndian16(p, 0);
        // RTP gives the extension length in 32-bit words, not counting the 4-byte head. The area
        // is zeroed first so that the padding after the data is defined.
        writeBigEndian16(p + 2, words);
        std::memset(p + 4, 0, words * 4);
        std::memcpy(p + 4, m_extension->data(), m_extension->size());
        p += 4 + words * 4;
    }
    if (fuLength) {
        std::memcpy(p, fu, fuLength);
        p += fuLength;
    }
    if (length)
        std::memcpy(p, payload, length);
    // Offset and size of each unit, from which the callers output them singly.
    m_units.push_back(std::make_pair(m_produced, uint32_t(unit)));
    m_produced += unit;
    return true;
}

// Leaves *produced at 0 on any failure, and m_units describes the buffer only until the next call.
int CRtpPacket::pack(const PackageFrameInfo* f, uint8_t* out, uint64_t room, uint64_t* produced)
{
    m_out = out;
    m_room = room;
    m_produced = 0;
    m_overflow = false;
    m_units.clear();
    *produced = 0;

    if (m_timestamp == 0)
        m_timestamp = m_initialTimestamp;
    // Makes the first frame's time step 0 instead of the full value of its time.
    if (m_lastFrameTime == 0)
        m_lastFrameTime = f->timeStamp;

    const uint32_t maxLength = m_maxPacketLength == 0 ? 1000 : m_maxPacketLength;
    const uint64_t fixed = 2 + uint64_t(m_custom.size());
    const uint32_t header = headerLength();
    const bool h264 = f->frameKind == frameVideo && (f->encodeType == 2 || f->encodeType == 4);
    const bool plain = (f->frameKind == frameVideo && (f->encodeType == 1 || f->encodeType == 3)) ||
                       f->frameKind == frameAudio || f->frameKind == frameExtension;
    if (!h264 && !plain) {
        // The time of a refused kind still counts as the last one, so the next frame steps from
        // here.
        m_lastFrameTime = f->timeStamp;
        return packageBadFrame;
    }
    // Room for one RTP packet; a unit must also carry a header, an FU prefix and a payload byte.
    if (maxLength <= fixed + header + 2)
        return packageBadFrame;
    // With the default of 1000 and no custom bytes this is 998, which leaves 986 for payload after
    // a 12-byte header.
    const uint32_t rtpRoom = uint32_t(maxLength - fixed);
    const uint16_t sequence = m_sequence;
    const uint8_t* d = f->data;
    const uint32_t n = uint32_t(f->length);

    // Splits data with no codec-specific prefix: 2000 bytes go out as 986, 986 and 28, with the
    // marker on the last packet. The length check above keeps step above zero, without which the
    // loop would not end.
    auto chunk = [&](const uint8_t* data, uint32_t length, bool lastMarks) {
        const uint32_t step = rtpRoom - header;
        for (uint32_t at = 0; at < length;) {
            const uint32_t len = length - at > step ? step : length - at;
            putPacket(nullptr, 0, data + at, len, lastMarks && at + len == length);
            at += len;
        }
    };

    if (plain) {
        chunk(d, n, true);
    } else {
        uint32_t at = 0, codeLength = 0;
        uint32_t begin;
        if (nextStartCode(d, n, 0, &at, &codeLength))
            begin = at + codeLength;
        else
            begin = 0, at = n;
        while (begin < n && !m_overflow) {
            uint32_t next = n, nextCode = 0;
            if (!nextStartCode(d, n, begin, &next, &nextCode))
                next = n;
            const uint8_t* nal = d + begin;
            const uint32_t nalLength = next - begin;
            // Frames of other subtypes have their oversized NAL units cut plainly by chunk.
            const bool fuAllowed = f->subType == 0 || f->subType == 1;
            if (nalLength > 0) {
                if (uint64_t(m_custom.size()) + header + nalLength <= rtpRoom) {
                    putPacket(nullptr, 0, nal, nalLength, true);
                } else if (fuAllowed && nalLength > 1) {
                    // H.264 FU-A fragments: the indicator keeps the top three bits of the NAL
                    // header with type 28, and the second byte holds the original type with a
                    // start and an end bit. Header 0x65 gives indicator 0x7C and second bytes
                    // 0x85, 0x05 and 0x45 for first, middle and last.
                    const uint8_t indicator = uint8_t((nal[0] & 0xE0) | 28);
                    const uint8_t type = uint8_t(nal[0] & 0x1F);
                    const uint32_t step = rtpRoom - header - 2;
                    // Starts at 1 because the NAL header byte is carried by the two prefix bytes.
                    // With 984 bytes per packet, a unit of 2001 bytes is sent as 984, 984 and 32.
                    for (uint32_t pos = 1; pos < nalLength;) {
                        const uint32_t len = nalLength - pos > step ? step : nalLength - pos;
                        const bool last = pos + len == nalLength;
                        uint8_t fu[2] = {indicator, uint8_t(type | (pos == 1 ? 0x80 : 0) | (last ? 0x40 : 0))};
                        putPacket(fu, 2, nal + pos, len, last);
                        pos += len;
                    }
                } else {
                    chunk(nal, nalLength, true);
                }
            }
            if (next >= n)
                break;
            begin = next + nextCode;
        }
    }
    // The frame is dropped whole. Putting the sequence number back keeps receivers from seeing a
    // loss, and since m_lastFrameTime is not updated the next step covers this frame's time too.
    if (m_overflow) {
        m_sequence = sequence;
        m_units.clear();
        return packageNoMemory;
    }

    // Taking the difference modulo 65536 lets a frame time that wraps still give a small step. It
    // is added after this frame's packets were written, so it shows in those of the next frame.
    // For video 40 ms add 3600; for audio 20 ms at 8000 Hz add 160.
    const uint32_t d16 = uint32_t(f->timeStamp - m_lastFrameTime) & 0xFFFF;
    if (f->frameKind == frameAudio)
        m_timestamp += uint32_t(uint64_t(d16) * m_audioSampleRate / 1000);
    else
        m_timestamp += 90 * d16;
    m_lastFrameTime = f->timeStamp;
    *produced = m_produced;
    return packageOk;
}

int CRtpPacket::inputFrame(const PackageFrameInfo* f, void*)
{
    if (!f || !f->data || f->length <= 0)
        return packageBadFrame;
    if (!m_work)
        m_work = static_cast<uint8_t*>(allocate(int(kWorkBufferSize)));
    if (!m_work)
        return packageNoMemory;
    uint64_t produced = 0;
    const int r = pack(f, m_work, kWorkBufferSize, &produced);
    if (r != packageOk)
        return r;
    // With the flag at 1 the frame goes out in one call, its units still separable by their length
    // fields; otherwise there is one call per unit.
    if (m_outputAll == 1) {
        if (produced)
            output(m_work, uint32_t(produced), 1, 0);
    } else {
        for (const auto& u : m_units)
            output(m_work + u.first, u.second, 1, 0);
    }
    return packageOk;
}

int CRtpPacket::inputFrameToPacket(const PackageFrameInfo* f, Memory::CPacket& packet)
{
    if (!f || !f->data || f->length <= 0)
        return packageBadFrame;
    uint8_t* dst = packet.getBuffer();
    if (!dst)
        return packageBadFrame;
    uint64_t produced = 0;
    const int r = pack(f, dst, packet.capacity(), &produced);
    // Done before the result is tested, so a failed frame leaves an empty packet and not stale
    // bytes.
    packet.resize(size_t(produced));
    if (r != packageOk)
        return r;
    if (m_outputAll == 1) {
        if (produced)
            output(dst, uint32_t(produced), 1, 0);
    } else {
        for (const auto& u : m_units)
            output(dst + u.first, u.second, 1, 0);
    }
    return packageOk;
}

} // namespace StreamPackage
} // namespace Orvex
