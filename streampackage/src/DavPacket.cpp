/*
 * Wraps each media frame in a record made of a 24-byte header, up to 255 bytes of tags, the body
 * and an 8-byte trailer. Both input calls run prepare, which checks the frame, encrypts part of
 * the body when a cipher is set, and builds the tags and total length. They then find room and
 * call finish, which adds counters, times and the header sum and copies the pieces out. The two
 * steps share m_header, m_tags, m_body and m_frameLength, so finish must follow a successful
 * prepare for the same frame. Picture size and frame rate are remembered from earlier video
 * frames.
 */
#include "StreamPackage/DavPacket.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <ctime>

namespace Orvex {
namespace StreamPackage {

namespace {

// Lookup table for the reflected CRC-32 polynomial. Entry i is the byte i after eight shift
// rounds, so davChecksum needs one lookup per input byte.
struct CrcTable
{
    uint32_t v[256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};

} // namespace

// Empty input gives 0 for every kind, and so does a kind that is not listed. Kind 0 adds words
// modulo 2^32, kind 1 is a one-byte XOR, and kind 2 is the usual CRC-32 with inverted start and
// end values.
uint32_t davChecksum(int kind, const uint8_t* data, uint32_t length)
{
    switch (kind) {
    case 0: {
        uint32_t sum = 0;
        uint32_t i = 0;
        for (; i + 4 <= length; i += 4)
            sum += uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
                   uint32_t(data[i + 3]) << 24;
        // The one to three bytes left over form a last word padded with zeros at the top. For 01
        // 00 00 00 02 the loop adds 1, the tail gives 2, and the result is 3.
        uint32_t last = 0;
        for (uint32_t k = 0; i + k < length; ++k)
            last |= uint32_t(data[i + k]) << (8 * k);
        return sum + last;
    }
    case 1: {
        // A single byte yields 0 here, not the byte itself.
        if (length < 2)
            return 0;
        uint8_t x = 0;
        for (uint32_t i = 0; i < length; ++i)
            x ^= data[i];
        return x;
    }
    case 2: {
        static const CrcTable table;
        uint32_t c = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < length; ++i)
            c = table.v[(c ^ data[i]) & 0xFF] ^ (c >> 8);
        return c ^ 0xFFFFFFFFu;
    }
    default:
        return 0;
    }
}

// Translates the caller's codec number to the one stored in tag 0x81. Most values pass through
// unchanged, but 3 becomes 5, 4 becomes 8 and 35 becomes 13; an unknown codec is stored as 0.
uint8_t davVideoCodec(int encodeType)
{
    switch (encodeType) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 5;
    case 4: return 8;
    case 9: return 9;
    case 11: return 11;
    case 12: return 12;
    case 35: return 13;
    default: return 0;
    }
}

// Only exact rates match. A rate between two entries, such as 12000, gives 0 and is not rounded to
// a neighbour.
uint8_t davSampleRateIndex(int rate)
{
    switch (rate) {
    case 4000: return 1;
    case 8000: return 2;
    case 11025: return 3;
    case 16000: return 4;
    case 20000: return 5;
    case 22050: return 6;
    case 32000: return 7;
    case 44100: return 8;
    case 48000: return 9;
    default: return 0;
    }
}

uint8_t davBitRateIndex(int bitRate)
{
    return bitRate == 16000 ? 1 : bitRate == 32000 ? 2 : 0;
}

CDavPacket::CDavPacket(const PackageCreateParam* param)
    : CPackage(packageDav, param), m_bytesOutput(0), m_startTime(0), m_currentTime(0), m_lastTimeStamp(0),
      m_hasVideo(false), m_videoEncode(0), m_deinterlace(0), m_width(0), m_height(0), m_frameRate(0),
      m_hasAudio(false), m_audioEncode(0), m_channels(0), m_samplesPerSecond(0), m_bitsPerSample(0), m_bitRate(0),
      m_videoCounter(1), m_otherCounter(1), m_checksumKind(0), m_tagLength(0), m_frameLength(0)
{
    std::memset(m_header, 0, sizeof m_header);
}

CDavPacket::~CDavPacket() { delete m_cipher; }

// The old cipher is dropped before the new key is looked at, so a null key or zero length turns
// encryption off, and a refused mode or key also leaves later frames clear.
int CDavPacket::setEncrypt(int mode, const void* key, int length)
{
    delete m_cipher;
    m_cipher = nullptr;
    int result = packageOk;
    if (key && length != 0) {
        if (mode != 0)
            return packageBadFrame;
        CAes* aes = new (std::nothrow) CAes;
        if (aes && !aes->setKey(static_cast<const uint8_t*>(key), length)) {
            // A key the cipher refuses: say so and keep frames clear.
            delete aes;
            aes = nullptr;
            result = 6;
        }
        m_cipher = aes;
        m_encryptKind = 0;
    }
    // If this allocation fails the vector stays empty, and encryptBody then allocates a buffer for
    // each frame.
    if (m_workBuffer.empty()) {
        try {
            m_workBuffer.resize(10240);
        } catch (const std::bad_alloc&) {
            m_workBuffer.clear();
        }
    }
    return result;
}

// Returns the size of the encrypted region, or -1 when the body stays as it came in. On success
// m_body is switched to m_encrypted, which holds a full copy of the frame with only the region
// replaced; the caller's data is never written to.
int64_t CDavPacket::encryptBody(const PackageFrameInfo* f)
{
    if (!m_cipher || (f->frameKind != frameVideo && f->frameKind != frameAudio))
        return -1;
    const uint32_t length = uint32_t(f->length);
    if (f->encryptOffset >= length || f->encryptLen == 0)
        return -1;
    // The region is cut at the end of the frame: with a length of 1000, an offset of 100 and a
    // request for 2000 bytes, 900 are encrypted.
    const uint32_t region = std::min<uint32_t>(f->encryptLen, length - f->encryptOffset);
    // Less than one 16-byte AES block is left clear, and the upper limit keeps the casts to int
    // below in range.
    if (region < 16 || region > 0x7FFFFFFF)
        return -1;
    std::vector<uint8_t> own;
    uint8_t* out = nullptr;
    if (region < m_workBuffer.size()) {
        out = m_workBuffer.data();
    } else {
        try {
            own.resize(region);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        out = own.data();
    }
    int produced = int(region);
    if (!m_cipher->encrypt(f->data + f->encryptOffset, int(region), out, &produced))
        return -1;
    try {
        m_encrypted.assign(f->data, f->data + length);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // Just the bytes the cipher reports are copied back, so whatever it did not produce keeps its
    // original content.
    std::memcpy(m_encrypted.data() + f->encryptOffset, out, size_t(produced));
    m_body = m_encrypted.data();
    return region;
}

int CDavPacket::init()
{
    return packageOk;
}

int CDavPacket::deinit()
{
    m_tagLength = 0;
    return packageOk;
}

int CDavPacket::start(const void*, void*)
{
    m_startTime = int64_t(time(nullptr));
    m_currentTime = m_startTime;
    return packageOk;
}

int CDavPacket::stop(void*, void*)
{
    return packageOk;
}

void CDavPacket::addTag(const uint8_t* tag, uint32_t length)
{
    // The extension length is one byte: a tag that would not fit is left out.
    if (m_tagLength + length > 255)
        return;
    std::memcpy(m_tags + m_tagLength, tag, length);
    m_tagLength += length;
}

// Validates the frame and builds all but the counter and time fields. It consumes no sequence
// number, so a frame that later finds no room leaves no gap in the numbering.
int CDavPacket::prepare(const PackageFrameInfo* f)
{
    if (!f || !f->data || f->length <= 0)
        return packageBadFrame;
    if (f->frameKind != frameVideo && f->frameKind != frameAudio && f->frameKind != frameExtension)
        return packageBadFrame;

    if (f->frameKind == frameVideo) {
        // These subtypes refresh the remembered picture format. Other video frames rely on it, so
        // video is refused until one of them has arrived.
        if (f->subType == 0 || f->subType == 8 || f->subType == 18) {
            m_hasVideo = true;
            m_videoEncode = f->encodeType;
            m_deinterlace = f->deinterlace;
            m_width = f->width;
            m_height = f->height;
            m_frameRate = f->frameRate;
        }
        if (!m_hasVideo)
            return packageBadFrame;
    }

    // The clear body is set first as the fallback for every -1 return. Encryption has to come
    // before the tags, because the checksum tag covers the bytes that are really sent.
    m_body = f->data;
    const int64_t encrypted = encryptBody(f);

    std::memset(m_header, 0, sizeof m_header);
    std::memcpy(m_header, "QZAV", 4);
    m_header[6] = 1;
    m_tagLength = 0;

    if (f->frameKind == frameVideo) {
        uint8_t type;
        // Codec 3 uses one type byte for all its frames; for the other codecs the type follows the
        // subtype.
        if (f->encodeType == 3) {
            type = 0xFB;
        } else {
            switch (f->subType) {
            case 0:
            case 18: type = 0xFD; break;
            case 1:
            case 19: type = 0xFC; break;
            case 2: type = 0xFE; break;
            default: type = 0x00; break;
            }
        }
        m_header[4] = type;
        m_header[5] = (f->subType == 18 || f->subType == 19) ? 1 : 0;
    } else if (f->frameKind == frameAudio) {
        m_hasAudio = true;
        m_audioEncode = f->encodeType;
        m_channels = f->channels;
        m_samplesPerSecond = f->samplesPerSecond;
        m_bitsPerSample = f->bitsPerSample;
        m_bitRate = f->bitRate;
        m_header[4] = 0xF0;
    } else {
        m_header[4] = 0xF1;
        m_header[5] = uint8_t(f->subType);
    }

    uint8_t tag[8];
    const uint32_t bodyLength = uint32_t(f->length);
    if (f->frameKind == frameVideo && (f->encodeType == 3 || f->subType == 0 || f->subType == 18 || f->subType == 19)) {
        const uint8_t stored = uint8_t(2 - m_deinterlace);
        // The short form stores each side divided by 8 in one byte. 1920x1080 becomes 240 and 135,
        // while 2048 would need 256 and no longer fit. Other sizes use tag 0x82 with 16-bit
        // values.
        if (m_width % 8 == 0 && m_height % 8 == 0 && m_width >= 0 && m_height >= 0 && m_width < 2048 &&
            m_height < 2048) {
            uint8_t t[4] = {0x80, stored, uint8_t(m_width / 8), uint8_t(m_height / 8)};
            addTag(t, 4);
        } else {
            std::memset(tag, 0, 8);
            tag[0] = 0x82;
            tag[1] = stored;
            writeLittleEndian16(tag + 4, uint32_t(m_width));
            writeLittleEndian16(tag + 6, uint32_t(m_height));
            addTag(tag, 8);
        }
        uint8_t c[4] = {0x81, 0, davVideoCodec(m_videoEncode), uint8_t(m_frameRate)};
        addTag(c, 4);
    }
    if (f->frameKind == frameAudio) {
        if (m_bitRate != 0) {
            uint8_t t[8] = {0x8C, 8, uint8_t(m_channels), uint8_t(m_audioEncode), davSampleRateIndex(m_samplesPerSecond),
                            davBitRateIndex(m_bitRate), 0, 0};
            addTag(t, 8);
        } else {
            uint8_t t[4] = {0x83, uint8_t(m_channels), uint8_t(m_audioEncode), davSampleRateIndex(m_samplesPerSecond)};
            addTag(t, 4);
        }
    }
    std::memset(tag, 0, 8);
    tag[0] = 0x88;
    writeLittleEndian32(tag + 1, davChecksum(m_checksumKind, m_body, bodyLength));
    tag[7] = uint8_t(m_checksumKind);
    addTag(tag, 8);
    if (encrypted >= 0) {
        std::memset(tag, 0, 8);
        tag[0] = 0x95;
        tag[1] = m_encryptKind;
        writeLittleEndian16(tag + 2, f->encryptOffset);
        writeLittleEndian32(tag + 4, uint32_t(encrypted));
        addTag(tag, 8);
    }

    if (f->blockFlag && f->blocks && f->blockN > 0 && f->blockM > 0) {
        const uint64_t count = uint64_t(f->blockN) * uint64_t(f->blockM);
        const uint64_t length = 8 + 16 * count;
        // The whole block tag has to fit, both in the tag area and in the local array. A 4 by 4
        // grid needs 8 + 16 * 16 = 264 bytes and is left out, and the frame goes out without it.
        // The 64-bit arithmetic keeps large grids from wrapping past this test.
        if (m_tagLength + length <= 255) {
            uint8_t t[255];
            std::memset(t, 0, 8);
            t[0] = 0x99;
            t[1] = uint8_t(f->blockN);
            t[2] = uint8_t(f->blockM);
            writeLittleEndian16(t + 3, uint32_t(m_width));
            writeLittleEndian16(t + 5, uint32_t(m_height));
            for (uint64_t i = 0; i < count; ++i) {
                uint8_t* e = t + 8 + 16 * i;
                const PackageBlock& b = f->blocks[i];
                writeLittleEndian16(e, b.left);
                writeLittleEndian16(e + 2, b.top);
                writeLittleEndian16(e + 4, b.right);
                writeLittleEndian16(e + 6, b.bottom);
                writeLittleEndian32(e + 8, b.dataOffset);
                writeLittleEndian32(e + 12, b.zero);
            }
            addTag(t, uint32_t(length));
        }
    }
    if (f->rotationAngle != 0 && f->subType == 0) {
        uint8_t t[4] = {0x8B, uint8_t(f->rotationAngle), 0, 0};
        addTag(t, 4);
    }
    if (f->companyType > 0) {
        std::memset(tag, 0, 8);
        tag[0] = 0x92;
        writeLittleEndian16(tag + 2, f->companyType);
        writeLittleEndian16(tag + 4, f->streamHeaderLength);
        addTag(tag, 8);
    }

    // 32 is the 24-byte header plus the 8-byte trailer. A 1000-byte body with 16 bytes of tags
    // gives 1048.
    m_frameLength = m_tagLength + bodyLength + 32;
    return packageOk;
}

// Writes exactly m_frameLength bytes, so dst must have that much room. Video has its own sequence
// counter, while audio and extension frames share the other one.
void CDavPacket::finish(const PackageFrameInfo* f, uint8_t* dst)
{
    uint32_t seq;
    if (f->frameKind == frameVideo)
        seq = m_videoCounter++;
    else
        seq = m_otherCounter++;

    uint16_t stamp;
    if (f->frameKind == frameVideo) {
        // The frame's own time wins when it is given. The test for a zero frame rate also protects
        // the divisions in the other branch.
        if (f->timeStamp != 0 || m_frameRate == 0) {
            m_currentTime = m_startTime + int64_t(f->timeStamp / 1000);
            stamp = uint16_t(f->timeStamp);
        } else {
            // Without a time, the stamp comes from the sequence number: at 25 frames per second,
            // number 26 gives 1040 ms. It is cut to 16 bits and wraps after 65535. This branch
            // alone updates m_lastTimeStamp, which untimed audio reuses.
            const int64_t r = m_frameRate;
            m_currentTime = m_startTime + (int64_t(seq) + 1) / r;
            stamp = uint16_t(int64_t(seq) * 1000 / r);
            m_lastTimeStamp = stamp;
        }
    } else {
        stamp = f->timeStamp != 0 ? uint16_t(f->timeStamp) : m_lastTimeStamp;
    }
    const uint32_t packed = packLocalTime(f->absoluteTime != 0 ? int64_t(f->absoluteTime) : m_currentTime);

    writeLittleEndian32(m_header + 8, seq);
    writeLittleEndian32(m_header + 12, m_frameLength);
    writeLittleEndian32(m_header + 16, packed);
    writeLittleEndian16(m_header + 20, stamp);
    m_header[22] = uint8_t(m_tagLength);
    // The sum covers bytes 0 to 22 modulo 256, so every other header field must be in place before
    // it is taken.
    uint32_t sum = 0;
    for (int i = 0; i < 23; ++i)
        sum += m_header[i];
    m_header[23] = uint8_t(sum);

    uint8_t* p = dst;
    std::memcpy(p, m_header, 24);
    p += 24;
    std::memcpy(p, m_tags, m_tagLength);
    p += m_tagLength;
    std::memcpy(p, m_body ? m_body : f->data, uint32_t(f->length));
    p += f->length;
    std::memcpy(p, "qzav", 4);
    // The total length is repeated here with the same value as at header offset 12.
    writeLittleEndian32(p + 4, m_frameLength);
}

// Builds the frame in m_buffer, which is reset on each call, and passes it to output. The tag
// length is cleared on every path once prepare has succeeded.
int CDavPacket::inputFrame(const PackageFrameInfo* f, void*)
{
    int r = prepare(f);
    if (r != packageOk)
        return r;
    m_buffer.reset();
    uint8_t* dst = m_buffer.reserve(m_frameLength);
    if (!dst) {
        // No room for the whole frame: hand out nothing rather than a cut frame.
        m_tagLength = 0;
        return packageNoMemory;
    }
    finish(f, dst);
    m_buffer.commit(m_frameLength);
    m_bytesOutput += output(dst, m_frameLength, 1, 0);
    m_tagLength = 0;
    return packageOk;
}

// Same steps as inputFrame, but the record is built straight in the caller's packet, starting at
// its first byte, and the packet is then resized to the record.
int CDavPacket::inputFrameToPacket(const PackageFrameInfo* f, Memory::CPacket& packet)
{
    int r = prepare(f);
    if (r != packageOk)
        return r;
    uint8_t* dst = packet.getBuffer();
    if (!dst || packet.capacity() < m_frameLength) {
        // The caller's packet cannot take the frame: refuse instead of writing past it.
        m_tagLength = 0;
        return packageNoMemory;
    }
    finish(f, dst);
    m_bytesOutput += output(dst, m_frameLength, 1, 0);
    packet.resize(m_frameLength);
    m_tagLength = 0;
    return packageOk;
}

} // namespace StreamPackage
} // namespace Orvex
