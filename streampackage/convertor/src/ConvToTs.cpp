/*
 * Turns video and audio frames into MPEG transport stream packets of 188 bytes, written straight
 * into the caller's buffer. convert() wraps one frame in a PES packet stamped from a running 90
 * kHz clock, and packetize() cuts that packet up, with the two program tables in front when asked.
 * Nothing comes out before the first key frame, and audio is transcoded to MPEG audio first. Each
 * track keeps its own clock, continuity counter and table counter, while the codec of the last
 * video frame is shared, because the tables sent ahead of audio describe the video as well.
 */
#include "StreamConvertor/ConvToTs.h"

#include "StreamPackage/TsPacket.h"

#include <cstring>
#include <new>

namespace Orvex {
namespace StreamConvertor {

namespace {

using StreamPackage::mpegTimeStamp;

constexpr uint16_t kPmtPid = 0x10;
constexpr uint16_t kVideoPid = 0x12;
constexpr uint16_t kAudioPid = 0x13;
constexpr uint32_t kTsSize = 188;

} // namespace

uint32_t CConvToTS::packetize(uint8_t* out, uint32_t room, const uint8_t* pes, uint32_t pesLength, uint16_t pid,
                              Track& track, bool tables, uint64_t pcrBase)
{
    const uint64_t packets = StreamPackage::mpegPesPacketCount(pesLength);
    const uint64_t need = (tables ? 2 : 0) * uint64_t(kTsSize) + packets * kTsSize;
    // Room is checked before anything is written, so a refused frame leaves the buffer and the
    // continuity counter as they were. The sum is 64-bit so that it cannot wrap: 10 packets with
    // tables need 376 + 1880 = 2256 bytes.
    if (need > room)
        return 0;
    uint32_t at = 0;
    if (tables) {
        static const uint8_t pat[12] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x10};
        StreamPackage::mpegTablePacket(out, 0, pat, sizeof pat);
        uint8_t pmt[22] = {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE0, 0x12, 0xF0, 0x00,
                           0x1B, 0xE0, 0x12, 0xF0, 0x00, 0x04, 0xE0, 0x13, 0xF0, 0x00};
        // The video entry's stream type must match the frames: 0x10 is MPEG-4 Visual, 0x24 HEVC
        // and 0x1B H.264. The array is not static because this byte changes.
        pmt[12] = uint8_t(m_videoEncode == 1 ? 0x10 : (m_videoEncode == 12 ? 0x24 : 0x1B));
        StreamPackage::mpegTablePacket(out + kTsSize, kPmtPid, pmt, sizeof pmt);
        at = 2 * kTsSize;
    }
    // The returned counter is stored and passed in again for the track's next frame, so numbering
    // runs on from one call to the next.
    track.continuity =
        int(StreamPackage::mpegPesPackets(out + at, pes, pesLength, nullptr, 0, pid, uint32_t(track.continuity), pcrBase));
    return at + uint32_t(packets * kTsSize);
}

int CConvToTS::convert(uint8_t* out, int* outLength, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    if (!out || !outLength || !data || length <= 0)
        return -1;
    // outLength carries the buffer's capacity in and the bytes written out. It is set only on
    // success, so after an error it still holds the capacity.
    const uint32_t room = *outLength > 0 ? uint32_t(*outLength) : 0;
    // B frames are refused before any state changes. The video PES relies on this, as it writes
    // the same value for presentation and decoding time.
    if (info.kind == convVideoB)
        return -2;
    if (info.kind == convVideoKey)
        m_started = true;
    if (!m_started)
        return -1;

    const bool video = info.kind == convVideoKey || info.kind == convVideo;
    std::unique_ptr<uint8_t[]> pes;
    uint32_t pesLength = 0;
    uint64_t pcrBase = 0;
    if (video) {
        // 3600 ticks of the 90 kHz clock are 40 ms, the step used until some frame has told its
        // rate. After that a frame with rate 0 uses the last known one: 25 gives 1000 / 25 * 90 =
        // 3600.
        uint64_t step = 3600;
        if (info.frameRate != 0)
            m_lastFrameRate = info.frameRate;
        if (m_lastFrameRate != 0)
            step = uint64_t(1000 / m_lastFrameRate) * 90;
        // The clock moves before the frame is stamped and stays moved if the frame then fails, so
        // a lost frame leaves a gap and does not shift the later ones.
        m_video.pts += step;
        m_videoEncode = info.encodeType;
        // The six extra bytes are an H.264 access unit delimiter, which has no place in front of
        // codecs 1 and 12.
        const bool delimiter = info.encodeType != 1 && info.encodeType != 12;
        const uint32_t payload = uint32_t(length) + (delimiter ? 6 : 0);
        // 19 is the 9-byte fixed PES header plus two 5-byte time stamps.
        pesLength = 19 + payload;
        pes.reset(new (std::nothrow) uint8_t[pesLength]);
        if (!pes)
            return -1;
        uint8_t* p = pes.get();
        // Counts what follows the length field: 3 header bytes, 10 stamp bytes and the payload. A
        // 1000-byte frame with delimiter gives 1019 in a PES of 1025.
        const uint32_t field = 13 + payload;
        p[0] = 0;
        p[1] = 0;
        p[2] = 1;
        p[3] = 0xE0;
        // The field has 16 bits, so larger frames write 0, which the transport stream standard
        // allows for video of unstated length.
        p[4] = uint8_t(field > 65500 ? 0 : field >> 8);
        p[5] = uint8_t(field > 65500 ? 0 : field);
        p[6] = 0x80;
        p[7] = 0xC0;
        p[8] = 10;
        mpegTimeStamp(p + 9, 3, m_video.pts);
        mpegTimeStamp(p + 14, 1, m_video.pts);
        uint32_t at = 19;
        if (delimiter) {
            static const uint8_t aud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
            std::memcpy(p + at, aud, 6);
            at += 6;
        }
        std::memcpy(p + at, data, size_t(length));
        pcrBase = m_video.pts;
        const bool tables = info.kind == convVideoKey || m_video.tableCounter == 0;
        // Tables go out with every key frame and with every tenth video frame, whichever kind it
        // is, so a receiver joining late soon finds them.
        m_video.tableCounter = (m_video.tableCounter + 1) % 10;
        const uint32_t n = packetize(out, room, pes.get(), pesLength, kVideoPid, m_video, tables, pcrBase);
        if (n == 0)
            return -1;
        *outLength = int(n);
        return 0;
    }
    if (info.kind != convAudio)
        return -1;
    // The transcoder takes its format from the frame that opens it. If opening fails the flag
    // stays false and the next audio frame tries again.
    if (!m_mpegOpen) {
        auto path = std::make_unique<CAudioToMpeg2>();
        if (path->create() != 1 || path->open(info.encodeType, info.sampleRate, info.bitsPerSample, info.channels, 16000) != 1)
            return -1;
        m_mpeg = std::move(path);
        m_mpegOpen = true;
        // The sound starts with the picture before it: the first unit's stamp is that picture's,
        // less the time the transcoder's output comes late.
        const uint64_t delay = uint64_t(m_mpeg->delay90k());
        m_audio.pts = m_video.pts > delay ? m_video.pts - delay : 0;
    }
    const uint8_t* mp2 = nullptr;
    int n = 0;
    // A call that yields no output also ends here with -1, and the audio clock stays put because
    // no sound was produced.
    if (m_mpeg->convert(data, length, &mp2, &n) != 1 || n <= 0)
        return -1;
    // 14 is the 9-byte fixed header plus one 5-byte stamp, as audio carries only a presentation
    // time.
    pesLength = 14 + uint32_t(n);
    pes.reset(new (std::nothrow) uint8_t[pesLength]);
    if (!pes)
        return -1;
    uint8_t* p = pes.get();
    const uint32_t field = 8 + uint32_t(n);
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xBD;
    p[4] = uint8_t(field > 65500 ? 0 : field >> 8);
    p[5] = uint8_t(field > 65500 ? 0 : field);
    p[6] = 0x80;
    p[7] = 0x80;
    p[8] = 5;
    mpegTimeStamp(p + 9, 2, m_audio.pts);
    std::memcpy(p + 14, mp2, size_t(n));
    const bool tables = m_audio.tableCounter == 0;
    m_audio.tableCounter = (m_audio.tableCounter + 1) % 10;
    const uint32_t written = packetize(out, room, pes.get(), pesLength, kAudioPid, m_audio, tables, m_audio.pts);
    // Each 288 bytes are one frame of 1152 samples at 16 kHz, 72 ms or 6480 ticks. The clock
    // advances even when the packets did not fit, so later sound keeps its place.
    m_audio.pts += uint64_t(n / 288) * 103680 / 16;
    if (written == 0)
        return -1;
    *outLength = int(written);
    return 0;
}

} // namespace StreamConvertor
} // namespace Orvex
