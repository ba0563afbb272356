/*
 * Turns video and audio frames into 188-byte MPEG transport stream packets. CTsPacket::pack does
 * the work for both entry points: it filters the frame, moves the 90 kHz clock, builds a PES
 * header on the stack, writes the tables when they are due and has mpegPesPackets cut header and
 * frame into packets. inputFrame packs into a work buffer and hands the bytes to output, while
 * inputFrameToPacket packs straight into the caller's packet. Clock, continuity and table state
 * live in the object, so frames must come in stream order, and nothing is written before the first
 * key frame.
 */
#include "StreamPackage/TsPacket.h"

#include <cstring>

#include "ByteSink.h"

namespace Orvex {
namespace StreamPackage {

namespace {

const uint16_t kPmtPid = 0x10;
const uint16_t kVideoPid = 0x12;
const uint16_t kAudioPid = 0x13;
const uint32_t kTsSize = 188;

void tablePacket(ByteSink& s, uint16_t pid, const uint8_t* section, uint32_t length)
{
    if (uint8_t* p = s.take(kTsSize))
        mpegTablePacket(p, pid, section, length);
}

// Writes the 6-byte clock reference: 33 bits of base, six reserved bits set by 0x7E, and a 9-bit
// extension left at zero.
void pcr(uint8_t* p, uint64_t base)
{
    base &= 0x1FFFFFFFFull;
    p[0] = uint8_t(base >> 25);
    p[1] = uint8_t(base >> 17);
    p[2] = uint8_t(base >> 9);
    p[3] = uint8_t(base >> 1);
    p[4] = uint8_t(((base & 1) << 7) | 0x7E);
    p[5] = 0x00;
}

} // namespace

// Splits a 33-bit stamp into groups of 3, 15 and 15 bits, each closed by a marker bit of 1. The
// prefix fills the top four bits: 3 then 1 for a PTS and DTS pair, 2 for a lone PTS.
void mpegTimeStamp(uint8_t* p, uint32_t prefix, uint64_t t)
{
    p[0] = uint8_t((prefix << 4) | ((t >> 29) & 0x0E) | 1);
    p[1] = uint8_t(t >> 22);
    p[2] = uint8_t(((t >> 14) & 0xFE) | 1);
    p[3] = uint8_t(t >> 7);
    p[4] = uint8_t(((t << 1) & 0xFE) | 1);
}

// Holds the same 33 bits, but led by the bits 01 and with the groups straddling bytes; the 0x04
// bits are markers and the extension is zero.
void mpegScr(uint8_t* p, uint64_t scr)
{
    p[0] = uint8_t(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
    p[1] = uint8_t(scr >> 20);
    p[2] = uint8_t(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03));
    p[3] = uint8_t(scr >> 5);
    p[4] = uint8_t(((scr << 3) & 0xF8) | 0x04);
    p[5] = 0x01;
}

// The section comes without its CRC, which is added here. It may be at most 179 bytes, since 5
// bytes go before it and 4 after. The 0xFF fill comes first so that the unused tail is stuffing.
void mpegTablePacket(uint8_t* p, uint16_t pid, const uint8_t* section, uint32_t length)
{
    std::memset(p, 0xFF, kTsSize);
    p[0] = 0x47;
    p[1] = uint8_t(0x40 | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = 0x10;
    p[4] = 0x00;
    std::memcpy(p + 5, section, length);
    writeBigEndian32(p + 5 + length, mpegSectionCrc(section, length));
}

// The first packet carries 176 bytes, after a 4-byte header and 8 bytes of adaptation field with
// the clock; later ones carry 182. So 176 bytes need one packet, 177 to 358 need two and 359 need
// three.
uint64_t mpegPesPacketCount(uint64_t pesLength)
{
    return pesLength <= 176 ? 1 : 1 + (pesLength - 176 + 181) / 182;
}

// The out buffer must hold mpegPesPacketCount(headLength + bodyLength) packets. Continuity must be
// 0 to 15 on entry, as it is ORed into the low four bits; the value for the next packet is
// returned, and the caller has to keep it per PID.
uint32_t mpegPesPackets(uint8_t* out, const uint8_t* head, uint32_t headLength, const uint8_t* body,
                        uint64_t bodyLength, uint16_t pid, uint32_t continuity, uint64_t pcrBase)
{
    const uint64_t pesLength = headLength + bodyLength;
    uint64_t done = 0;
    bool first = true;
    for (uint8_t* t = out; done < pesLength; t += kTsSize) {
        const uint64_t left = pesLength - done;
        const uint32_t full = first ? 176 : 182;
        const uint32_t chunk = left < full ? uint32_t(left) : full;
        t[0] = 0x47;
        t[1] = uint8_t((first ? 0x40 : 0x00) | (pid >> 8));
        t[2] = uint8_t(pid);
        t[3] = uint8_t(0x30 | continuity);
        continuity = (continuity + 1) & 0x0F;
        // Adaptation field: everything between the header and the payload.
        t[4] = uint8_t(kTsSize - 4 - 1 - chunk);
        uint32_t i = 5;
        if (first) {
            t[5] = 0x10;
            pcr(t + 6, pcrBase);
            i = 12;
        } else {
            t[5] = 0x00;
            i = 6;
        }
        // A full chunk leaves no gap to fill. A last chunk of 121 bytes gives a field length of
        // 62, stuffing from byte 6 to byte 66, and payload from byte 67 to the end.
        if (i < kTsSize - chunk)
            std::memset(t + i, 0xFF, kTsSize - chunk - i);
        // The payload straddles the header and the body at most once.
        uint8_t* to = t + kTsSize - chunk;
        uint32_t rest = chunk;
        if (done < headLength) {
            const uint32_t n = headLength - uint32_t(done) < rest ? headLength - uint32_t(done) : rest;
            std::memcpy(to, head + done, n);
            to += n;
            done += n;
            rest -= n;
        }
        if (rest)
            std::memcpy(to, body + (done - headLength), rest);
        done += rest;
        first = false;
    }
    return continuity;
}

// Runs the MPEG-2 CRC bit by bit, highest bit first, starting from all ones and with no final
// inversion.
uint32_t mpegSectionCrc(const uint8_t* data, uint32_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

CTsPacket::CTsPacket(const PackageCreateParam* param)
    : CPackage(packageTs, param), m_work(nullptr), m_keySeen(false), m_clock(0), m_lastFrameRate(0),
      m_audioType(0), m_pmtVideoType(0), m_pmtAudioType(0), m_pmtVersion(0), m_videoEncode(0), m_video{0, 0}, m_audio{0, 0}
{
}

CTsPacket::~CTsPacket()
{
    if (m_work)
        release(m_work, int(kWorkBufferSize));
}

int CTsPacket::init()
{
    return packageOk;
}

int CTsPacket::deinit()
{
    return packageOk;
}

// Resets nothing: clock, continuity and table counters run on across stop and start.
int CTsPacket::start(const void*, void*)
{
    return packageOk;
}

int CTsPacket::stop(void*, void*)
{
    return packageOk;
}

int CTsPacket::getIndexInfo(PackageIndexInfo* info)
{
    if (info)
        std::memset(info, 0, sizeof *info);
    return packageOk;
}

// Returns the bytes written, or 0 when the frame is refused or does not fit.
uint32_t CTsPacket::pack(const PackageFrameInfo* f, uint8_t* out, uint64_t room)
{
    if (!f || !f->data || f->length <= 0 || !out)
        return 0;
    const bool video = f->frameKind == frameVideo;
    if (video) {
        // Subtypes 0 and 18 open the stream; 1 and 19 pass once it is open. Audio waits for the
        // same flag.
        if (f->subType == 0 || f->subType == 18)
            m_keySeen = true;
        const bool packaged = f->subType == 0 || f->subType == 18 || f->subType == 1 || f->subType == 19;
        if (!packaged || !m_keySeen)
            return 0;
        uint64_t step;
        if (f->frameRate != 0) {
            m_lastFrameRate = f->frameRate;
            // Whole milliseconds times 90 ticks: a rate of 25 gives 40 * 90 = 3600, which is also
            // the step used while no rate is known.
            step = uint64_t(1000 / f->frameRate) * 90;
        } else if (m_lastFrameRate != 0) {
            step = uint64_t(1000 / m_lastFrameRate) * 90;
        } else {
            step = 3600;
        }
        m_clock += step;
        m_videoEncode = f->encodeType;
    } else if (f->frameKind == frameAudio) {
        if (!m_keySeen || (f->encodeType != 26 && f->encodeType != 31))
            return 0;
        m_audioType = uint8_t(f->encodeType == 26 ? 0x0F : 0x03);
    } else {
        return 0;
    }

    // The PES header and, for H.264-style video, an access unit delimiter; the frame follows from
    // where it lies.
    const bool delimiter = video && f->encodeType != 1;
    const uint32_t headerData = video ? 10 : 5;
    const uint64_t payload = uint64_t(f->length) + (delimiter ? 6 : 0);
    const uint64_t pesLength = 9 + headerData + payload;
    const uint64_t packets = mpegPesPacketCount(pesLength);
    StreamState& st = video ? m_video : m_audio;
    const bool tables = st.tableCounter == 0;
    // A 1000-byte H.264 frame makes 19 + 6 + 1000 = 1025 PES bytes, so 6 packets, or 1504 bytes
    // with both tables. The clock has already moved by now, but the table counter has not, so due
    // tables stay due after a refusal.
    if ((tables ? 2 : 0) * uint64_t(kTsSize) + packets * kTsSize > room)
        return 0;

    uint8_t p[9 + 10 + 6];
    const uint64_t field = 3 + headerData + payload;
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xE0;
    // Counts the bytes after this field. Zero means an unspecified length, used once the frame is
    // too large for 16 bits.
    writeBigEndian16(p + 4, field > 65500 ? 0 : uint32_t(field));
    p[6] = 0x80;
    const uint64_t stamp = (video ? m_clock : m_audioClock.next(m_clock, f)) & 0xFFFFFFFFu;
    if (video) {
        p[7] = 0xC0;
        p[8] = 10;
        mpegTimeStamp(p + 9, 3, stamp);
        mpegTimeStamp(p + 14, 1, stamp);
    } else {
        p[7] = 0x80;
        p[8] = 5;
        mpegTimeStamp(p + 9, 2, stamp);
    }
    uint32_t at = 9 + headerData;
    if (delimiter) {
        static const uint8_t aud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
        std::memcpy(p + at, aud, 6);
        at += 6;
    }

    ByteSink s(out, room);
    if (tables) {
        static const uint8_t pat[12] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x10};
        tablePacket(s, 0, pat, sizeof pat);
        // The audio entry appears once the audio codec is known, so that readers take AAC as AAC
        // instead of binding the PID to MPEG audio before the first audio frame; the version
        // moves on whenever the table changes.
        const uint8_t videoType = uint8_t(m_videoEncode == 1 ? 0x10 : 0x1B);
        if (videoType != m_pmtVideoType || m_audioType != m_pmtAudioType) {
            // The first table keeps version 0; later changes count up and wrap after 31.
            if (m_pmtVideoType != 0)
                m_pmtVersion = (m_pmtVersion + 1) & 0x1F;
            m_pmtVideoType = videoType;
            m_pmtAudioType = m_audioType;
        }
        uint8_t pmt[23] = {0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE0, 0x12, 0xF0, 0x00,
                           0x00, 0xE0, 0x12, 0xF0, 0x00, 0x00, 0xE0, 0x13, 0xF0, 0x00};
        // Length 17 cuts the section before the audio entry. The section length field counts from
        // byte 3 and includes the CRC, hence 18 or 23.
        const uint32_t length = m_audioType ? 22 : 17;
        pmt[2] = uint8_t(length + 4 - 3);
        pmt[5] = uint8_t(0xC1 | (m_pmtVersion << 1));
        pmt[12] = videoType;
        pmt[17] = m_audioType;
        tablePacket(s, kPmtPid, pmt, length);
    }
    // Each stream counts its own frames, so tables precede its 1st, 11th and 21st packed frame.
    st.tableCounter = (st.tableCounter + 1) % 10;

    // The room was checked above, so the packets always fit.
    if (uint8_t* t = s.take(packets * kTsSize))
        st.continuity = mpegPesPackets(t, p, at, f->data, uint32_t(f->length), video ? kVideoPid : kAudioPid,
                                       st.continuity, m_clock);
    return s.overflow() ? 0 : uint32_t(s.length());
}

int CTsPacket::inputFrame(const PackageFrameInfo* f, void*)
{
    // The buffer is allocated on the first frame and kept until the destructor.
    if (!m_work)
        m_work = static_cast<uint8_t*>(allocate(int(kWorkBufferSize)));
    if (!m_work)
        return packageOk;
    const uint32_t n = pack(f, m_work, kWorkBufferSize);
    if (n)
        output(m_work, n, 1, 0);
    // Also returned when the frame was dropped or there was no buffer.
    return packageOk;
}

int CTsPacket::inputFrameToPacket(const PackageFrameInfo* f, Memory::CPacket& packet)
{
    uint8_t* dst = packet.getBuffer();
    uint64_t room = packet.size();
    if (room > packet.capacity())
        room = packet.capacity();
    const uint32_t n = dst ? pack(f, dst, room) : 0;
    // A size of zero tells the caller that nothing was packed.
    packet.resize(n);
    return packageOk;
}

} // namespace StreamPackage
} // namespace Orvex
