/*
 * Packs video and audio frames into an MPEG program stream in one of three layouts.
 * CConvToPS::convert routes each frame by kind to its packaging object and refuses other pictures
 * and sound until a key frame has come, because that frame brings the size, rate and codec the
 * later ones reuse. A packaging writes a pack header, at times a system header and stream map, and
 * then PES packets through a bounded Sink, and done turns the outcome into a length or -1. Clocks
 * live in the packaging and advance by counting frames, not by the frames' own time stamps, so one
 * object serves one stream, in order.
 */
#include "StreamConvertor/ConvToPs.h"

#include "StreamPackage/TsPacket.h"

#include <cstring>
#include <vector>

namespace Orvex {
namespace StreamConvertor {

namespace {

// The PES length field has 16 bits. The longest video header counted in it, 13 bytes, brings a
// full piece to 61453, which still fits below 65536.
constexpr uint32_t kPesPiece = 61440;
constexpr int kMaxVideo = 0xFFFFF;
constexpr int kMaxAudioPayload = 0xFFFF2;

// Bounded writer into the caller's output; once full it only records the overflow.
class Sink
{
public:
    // A negative room becomes 0; cast directly to unsigned it would turn into a huge limit.
    Sink(uint8_t* p, int room) : m_p(p), m_room(room > 0 ? uint32_t(room) : 0) {}
    void u8(uint32_t v)
    {
        // m_len counts on even past the end, so after an overflow no later byte can land in the
        // buffer behind a gap.
        if (m_len < m_room)
            m_p[m_len] = uint8_t(v);
        else
            m_over = true;
        ++m_len;
    }
    void be16(uint32_t v) { u8(v >> 8), u8(v); }
    void be32(uint32_t v) { be16(v >> 16), be16(v); }
    void bytes(const uint8_t* d, uint32_t n)
    {
        // The sum is made in 64 bits so that it cannot wrap and pass the test. A block that does
        // not fit is left out whole.
        if (m_len + uint64_t(n) > m_room) {
            m_over = true;
            m_len += n;
            return;
        }
        std::memcpy(m_p + m_len, d, n);
        m_len += n;
    }
    bool ok() const { return !m_over; }
    uint32_t length() const { return m_len; }

private:
    uint8_t* m_p;
    uint32_t m_room;
    uint32_t m_len = 0;
    bool m_over = false;
};

// Start code, clock, three mux rate bytes and the stuffing byte make 14 bytes; the stuffed form
// adds two for 16, a multiple of four. The two lowest bits of muxLow are marker bits and have to
// stay 1.
void packHeader(Sink& s, uint64_t scr, int muxHigh, int muxLow, bool stuffed)
{
    uint8_t clock[6];
    StreamPackage::mpegScr(clock, scr);
    s.be32(0x000001BA);
    for (uint8_t b : clock)
        s.u8(b);
    s.u8(0x00);
    s.u8(uint32_t(muxHigh));
    s.u8(uint32_t(muxLow));
    if (stuffed) {
        s.u8(0xFA);
        s.u8(0xFF);
        s.u8(0xFF);
    } else {
        s.u8(0xF8);
    }
}

void systemHeader(Sink& s)
{
    static const uint8_t h[18] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0xCC, 0xF5,
                                  0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8, 0xC0, 0xC0, 0x20};
    s.bytes(h, sizeof h);
}

// first and second are the picture sides in the caller's order: the standard and GD packagings
// pass width then height, CGAYSPackaging passes height then width.
void streamMap(Sink& s, int videoType, int audioType, int frameRate, int first, int second)
{
    s.be32(0x000001BC);
    // Counts the 30 bytes that follow: 6 of fixed fields, 16 for the video entry with its 12-byte
    // descriptor, 4 for the audio entry and 4 closing bytes. Adding a field means changing this
    // number too.
    s.be16(0x001E);
    s.be16(0xE1FF);
    s.be16(0);
    s.be16(0x18);
    s.u8(uint32_t(videoType));
    s.u8(0xE0);
    s.be16(12);
    // These four bytes open the descriptor. The next four hold half a frame's duration in 90 kHz
    // ticks: 25 frames per second give 90000 / 50 = 1800, and an unknown rate gives 0.
    s.be32(0x2A0A7FFF);
    // The rate comes from the stream: doubled in 64 bits, where no rate overflows.
    s.be32(frameRate > 0 ? uint32_t(90000 / (2 * int64_t(frameRate))) : 0);
    s.be16(0x1FFE);
    // Sides are stored in units of 8 pixels, so 1920 becomes 240. One byte holds sides up to 2047.
    s.u8(uint32_t(first / 8));
    s.u8(uint32_t(second / 8));
    s.u8(uint32_t(audioType));
    s.u8(0xC0);
    s.be16(0);
    s.be32(0);
}

// The prefix tells the reader which stamp follows: 2 for a PTS on its own, 3 for a PTS with a DTS
// behind it, 1 for that DTS.
void timeStamp(Sink& s, uint32_t prefix, uint64_t t)
{
    uint8_t stamp[5];
    StreamPackage::mpegTimeStamp(stamp, prefix, t);
    for (uint8_t b : stamp)
        s.u8(b);
}

// PES packet whose header carries a PTS only.
void ptsPes(Sink& s, uint32_t streamId, uint64_t pts, const uint8_t* d, uint32_t n)
{
    s.be32(streamId);
    // The length counts the three header bytes and the five of the stamp besides the payload: 100
    // bytes of data give 108.
    s.be16(n + 8);
    s.u8(0x80);
    s.u8(0x80);
    s.u8(5);
    timeStamp(s, 2, pts);
    s.bytes(d, n);
}

// Codes other than 1 and 11 are announced as H.264 (0x1B), unknown ones included.
int stdVideoType(int encodeType)
{
    return encodeType == 1 ? 0x10 : (encodeType == 11 ? 0x80 : 0x1B);
}

// Runs of the frame, one per 4-byte start code (bytes before the first are not written), each cut
// into pieces of at most 61440 bytes so that no PES length field wraps.
std::vector<std::pair<uint32_t, uint32_t>> videoPieces(const uint8_t* d, uint32_t n, bool search)
{
    std::vector<std::pair<uint32_t, uint32_t>> runs, pieces;
    auto start = [&](uint32_t i) { return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1; };
    if (search) {
        int64_t nal = -1;
        // The bound keeps the four-byte look-ahead inside the frame. A run keeps its own start
        // code, and the step of 3 plus the loop's own goes past it. A three-byte start code does
        // not begin a new run.
        for (uint32_t i = 0; i + 4 <= n; ++i)
            if (start(i)) {
                if (nal >= 0)
                    runs.emplace_back(uint32_t(nal), i);
                nal = i;
                i += 3;
            }
        if (nal >= 0)
            runs.emplace_back(uint32_t(nal), n);
    }
    // Without a search, or when no start code is found, the whole frame is one run, so nothing is
    // dropped.
    if (runs.empty())
        runs.emplace_back(0, n);
    // Runs are begin and end, pieces are begin and length. Start codes at 0 and 30 in 100000 bytes
    // give runs 0 to 30 and 30 to 100000, and so the pieces (0, 30), (30, 61440) and (61470,
    // 38530).
    for (auto r : runs)
        for (uint32_t from = r.first; from < r.second; from += kPesPiece)
            pieces.emplace_back(from, r.second - from > kPesPiece ? kPesPiece : r.second - from);
    return pieces;
}

// On overflow *outLength keeps the caller's value and only -1 tells of the failure; the bytes
// already in the output are then an incomplete packet.
int done(Sink& s, int* outLength)
{
    if (!s.ok())
        return -1;
    *outLength = int(s.length());
    return 0;
}

} // namespace

// ---- standard ----

int CStdPSPackaging::video(const uint8_t* data, int length, uint8_t* out, int* outLength, bool key)
{
    if (!data || !out || !outLength || length <= 0 || length > kMaxVideo)
        return -1;
    Sink s(out, *outLength);
    // The clock moves one frame on before the header is written, by 3600 ticks at 25 frames per
    // second. With a rate of 0 it stands still, which also avoids dividing by zero.
    if (m_frameRate)
        m_scr += uint32_t(90000 / m_frameRate);
    packHeader(s, m_scr, 0x60, 0x1B, false);
    if (key) {
        streamMap(s, stdVideoType(m_encodeType), 0x04, m_frameRate, m_width, m_height);
        systemHeader(s);
    }
    bool firstOfFrame = true;
    // Frames of codecs 1 and 11 are not searched for start codes and are cut by size alone.
    for (auto piece : videoPieces(data, uint32_t(length), m_encodeType != 1 && m_encodeType != 11)) {
        // The stamps move once per frame, not per piece, so the pieces of one frame share the same
        // PTS.
        if (firstOfFrame && m_frameRate) {
            m_dts += uint32_t(90000 / m_frameRate);
            m_videoPts += uint32_t(90000 / m_frameRate);
        }
        firstOfFrame = false;
        // Only the very first video packet of the stream carries both PTS and DTS, which makes its
        // header 3 + 10 = 13 bytes in the length field. Later packets carry the PTS alone.
        if (m_firstPes) {
            s.be32(0x000001E0);
            s.be16(piece.second + 13);
            s.u8(0x80);
            s.u8(0xC0);
            s.u8(10);
            timeStamp(s, 3, m_videoPts);
            timeStamp(s, 1, m_dts);
            s.bytes(data + piece.first, piece.second);
            m_firstPes = false;
        } else {
            ptsPes(s, 0x000001E0, m_videoPts, data + piece.first, piece.second);
        }
    }
    if (key)
        ++m_keyFrames;
    return done(s, outLength);
}

int CStdPSPackaging::packKeyFrame(const uint8_t* data, int length, uint8_t* out, int* outLength, int frameRate,
                                  int width, int height, int encodeType)
{
    // Kept for the frames that follow: packFrame receives none of these, yet video needs the rate
    // for its clocks and the codec for cutting.
    m_frameRate = frameRate;
    m_width = width;
    m_height = height;
    m_encodeType = encodeType;
    return video(data, length, out, outLength, true);
}

int CStdPSPackaging::packFrame(const uint8_t* data, int length, uint8_t* out, int* outLength)
{
    return video(data, length, out, outLength, false);
}

int CStdPSPackaging::packAudio(const uint8_t* data, int length, uint8_t* out, int* outLength, int headers,
                               const ConvFrameInfo& info)
{
    if (!data || !out || !outLength || length <= 0)
        return -1;
    const uint8_t* payload = data;
    int n = length;
    uint32_t step = 0;
    if (info.encodeType == kAudioMpeg) {
        // One frame of 1152 samples in 90 kHz ticks, 1152 * 90000 / rate: 48000 Hz gives 2160, or
        // 24 ms. This counts one such frame per call, and a rate of 0 leaves the stamp where it
        // is.
        step = info.sampleRate > 0 ? uint32_t(103680000 / info.sampleRate) : 0;
    } else {
        // Opened by the first sound that needs it. The transcoder is stored only after open has
        // succeeded, so a failed try is repeated with the next frame.
        if (!m_mpegOpen) {
            auto path = std::make_unique<CAudioToMpeg2>();
            if (path->create() != 1
                || path->open(info.encodeType, info.sampleRate, info.bitsPerSample, info.channels, 16000) != 1)
                return -1;
            m_mpeg = std::move(path);
            m_mpegOpen = true;
            // As in the transport stream: the picture's stamp less the transcoder's delay.
            const uint32_t delay = uint32_t(m_mpeg->delay90k());
            m_audioPts = m_videoPts > delay ? m_videoPts - delay : 0;
        }
        if (m_mpeg->convert(data, length, &payload, &n) != 1 || n <= 0)
            return -1;
        // Each 288 bytes of output last 6480 ticks, as in fillPacket, so this depends on the 16000
        // Hz asked for above.
        step = uint32_t(n / 288) * 103680 / 16;
    }
    if (n > kMaxAudioPayload)
        n = kMaxAudioPayload;
    Sink s(out, *outLength);
    packHeader(s, m_scr, 0x60, 0x1B, false);
    // The counter moves only when headers is set; the map then goes out with the 1st, 26th, 51st
    // such call and so on.
    if (headers && m_audioHeaders++ % 25 == 0)
        streamMap(s, stdVideoType(m_encodeType), 0x04, m_frameRate, m_width, m_height);
    ptsPes(s, 0x000001C0, m_audioPts, payload, uint32_t(n));
    // Moved on after writing, so a packet carries the time at which its own sound starts.
    m_audioPts += step;
    return done(s, outLength);
}

// ---- "zeza" ----

int CGDPSPackaging::video(const uint8_t* data, int length, uint8_t* out, int* outLength, bool key)
{
    if (!data || !out || !outLength || length <= 0 || length > kMaxVideo)
        return -1;
    Sink s(out, *outLength);
    if (m_frameRate)
        m_scr += uint32_t(90000 / m_frameRate);
    packHeader(s, m_scr, 0x60, 0x1B, true);
    if (key)
        streamMap(s, m_encodeType == 1 ? 0x10 : 0x1B, 0x90, m_frameRate, m_width, m_height);
    bool first = true;
    for (auto piece : videoPieces(data, uint32_t(length), true)) {
        if (first && m_frameRate)
            m_videoPts += uint32_t(90000 / m_frameRate);
        // Pads each PES packet to a multiple of four bytes. A first piece of 1001 bytes gives 6 +
        // 3 + 5 + 1001 = 1015, so one stuffing byte is added, headerData is 6, the length field
        // holds 1010 and the packet takes 1016 bytes.
        const uint32_t base = 6 + 3 + (first ? 5 : 0) + piece.second;
        const uint32_t stuffing = (4 - base % 4) % 4;
        const uint32_t headerData = (first ? 5 : 0) + stuffing;
        s.be32(0x000001E0);
        s.be16(3 + headerData + piece.second);
        s.u8(0x80);
        // Only the first piece of a frame is stamped; the others clear the flag and leave out the
        // five stamp bytes, and the sizes above allow for that.
        s.u8(first ? 0x80 : 0x00);
        s.u8(headerData);
        if (first)
            timeStamp(s, 2, m_videoPts);
        for (uint32_t k = 0; k < stuffing; ++k)
            s.u8(0xFF);
        s.bytes(data + piece.first, piece.second);
        first = false;
    }
    if (key)
        ++m_keyFrames;
    return done(s, outLength);
}

int CGDPSPackaging::packKeyFrame(const uint8_t* data, int length, uint8_t* out, int* outLength, int frameRate,
                                 int width, int height, int encodeType)
{
    m_frameRate = frameRate;
    m_width = width;
    m_height = height;
    m_encodeType = encodeType;
    return video(data, length, out, outLength, true);
}

int CGDPSPackaging::packFrame(const uint8_t* data, int length, uint8_t* out, int* outLength)
{
    return video(data, length, out, outLength, false);
}

int CGDPSPackaging::packAudio(const uint8_t* data, int length, uint8_t* out, int* outLength, int headers,
                              const ConvFrameInfo&)
{
    if (!data || !out || !outLength || length <= 0)
        return -1;
    const int n = length > kMaxAudioPayload ? kMaxAudioPayload : length;
    Sink s(out, *outLength);
    packHeader(s, m_scr, 0x60, 0x1B, true);
    if (headers && m_audioHeaders++ % 25 == 0)
        streamMap(s, m_encodeType == 1 ? 0x10 : 0x1B, 0x90, m_frameRate, m_width, m_height);
    // A fixed step of 36 ms per call, whatever the length of the sound. It is added before
    // writing, unlike in the standard packaging. The sound itself goes out as it came.
    m_audioPts += 3240;
    ptsPes(s, 0x000001C0, m_audioPts, data, uint32_t(n));
    return done(s, outLength);
}

// ---- "zoviri" ----

void CGAYSPackaging::step()
{
    // Without a rate the clock stands still.
    if (m_frameRate == 0)
        return;
    // The timeline is in milliseconds and m_clock in 90 kHz ticks. At 25 frames per second the
    // first frame sets the clock to 0 and the second adds 40 * 90 = 3600.
    m_timeline += uint64_t(1000 / m_frameRate);
    if (m_lastTime == 0) {
        m_clock = 0;
    } else {
        const uint64_t delta = m_timeline >= m_lastTime ? m_timeline - m_lastTime : m_timeline + 0xFFFF - m_lastTime;
        // MPEG clocks have 33 bits, so the value wraps there.
        m_clock = (m_clock + delta * 90) & 0x1FFFFFFFFull;
    }
    m_lastTime = m_timeline;
}

static int gaysAudioType(int encodeType)
{
    switch (encodeType) {
    case 8: return 0x99;
    case 25: return 0x93;
    case 34: return 0x92;
    default: return 0x90;
    }
}

int CGAYSPackaging::video(const uint8_t* data, int length, uint8_t* out, int* outLength, bool key)
{
    if (!data || !out || !outLength || length > kMaxVideo)
        return -1;
    // An empty frame succeeds with no output, where the other packagings answer -1. It leaves
    // before step, so the clock does not move.
    if (length == 0) {
        *outLength = 0;
        return 0;
    }
    step();
    Sink s(out, *outLength);
    bool first = true;
    // Cut by size only, without looking for start codes: 130000 bytes become 61440, 61440 and
    // 7120. The pack header and the key frame tables go before the first piece alone.
    for (uint32_t from = 0; from < uint32_t(length); from += kPesPiece) {
        const uint32_t n = uint32_t(length) - from > kPesPiece ? kPesPiece : uint32_t(length) - from;
        if (first) {
            packHeader(s, m_clock, 0x5F, 0x6B, false);
            if (key) {
                systemHeader(s);
                streamMap(s, m_videoEncode == 1 ? 0x10 : 0x1B, gaysAudioType(m_audioEncode), m_frameRate, m_height, m_width);
            }
        }
        if (first) {
            ptsPes(s, 0x000001E0, m_clock, data + from, n);
        } else {
            static const uint8_t none[6] = {0x00, 0x05, 0x21, 0x00, 0x01, 0x00};
            s.be32(0x000001E0);
            // Eight bytes lie between this field and the payload: 0x80, the six of none and 0x01.
            // The count has to change with them.
            s.be16(n + 8);
            s.u8(0x80);
            s.bytes(none, 6);
            s.u8(0x01);
            s.bytes(data + from, n);
        }
        first = false;
    }
    return done(s, outLength);
}

int CGAYSPackaging::packKeyFrame(const uint8_t* data, int length, uint8_t* out, int* outLength, int frameRate,
                                 int width, int height, int encodeType)
{
    m_frameRate = frameRate;
    m_width = width;
    m_height = height;
    m_videoEncode = encodeType;
    return video(data, length, out, outLength, true);
}

int CGAYSPackaging::packFrame(const uint8_t* data, int length, uint8_t* out, int* outLength)
{
    return video(data, length, out, outLength, false);
}

int CGAYSPackaging::packAudio(const uint8_t* data, int length, uint8_t* out, int* outLength, int,
                              const ConvFrameInfo& info)
{
    if (!data || !out || !outLength || length <= 0)
        return -1;
    const int type = info.encodeType;
    // G.711 at 8000 Hz passes unchanged. PCM and G.711 at other rates are turned into A-law at
    // 8000 Hz, types 8, 25 and 34 also pass, and other sound is left out with a length of 0 and no
    // error.
    const bool lawAt8k = (type == kAudioG711A || type == kAudioG711U) && info.sampleRate == 8000;
    const uint8_t* payload = data;
    int n = length;
    int announced = type;
    if (type == kAudioPcm16 || ((type == kAudioG711A || type == kAudioG711U) && !lawAt8k)) {
        if (!m_alawOpen) {
            auto path = std::make_unique<CAudioToG711A>();
            if (path->create() != 1 || path->open(type, info.sampleRate, info.bitsPerSample, info.channels, 8000) != 1)
                return -1;
            m_alaw = std::move(path);
            m_alawOpen = true;
        }
        if (m_alaw->convert(data, length, &payload, &n) != 1 || n <= 0)
            return -1;
        // The stream map has to name what is in the packets, not what came in, so transcoded sound
        // is announced as A-law.
        announced = kAudioG711A;
    } else if (!lawAt8k && type != 8 && type != 25 && type != 34) {
        *outLength = 0;
        return 0;
    }
    // Set before the headers are written because streamMap reads it, and the map of the next key
    // frame does so too.
    m_audioEncode = announced;
    Sink s(out, *outLength);
    // Sent ahead of the first sound only; later maps come with the key frames.
    if (!m_audioHeadersSent) {
        packHeader(s, m_clock, 0x5F, 0x6B, false);
        systemHeader(s);
        streamMap(s, m_videoEncode == 1 ? 0x10 : 0x1B, gaysAudioType(m_audioEncode), m_frameRate, m_height, m_width);
    }
    // Sound has no clock of its own here and takes the stamp of the latest picture.
    ptsPes(s, 0x000001C0, m_clock, payload, uint32_t(n));
    if (done(s, outLength) != 0)
        return -1;
    // Reached only when the packet fitted, so after an overflow the next sound packet carries the
    // headers again.
    m_audioHeadersSent = true;
    return 0;
}

// ---- converter ----

int CConvToPS::convert(uint8_t* out, int* outLength, const uint8_t* data, int length, const ConvFrameInfo& info)
{
    if (!m_packaging)
        return -1;
    switch (info.kind) {
    case convVideoKey:
        m_started = true;
        return m_packaging->packKeyFrame(data, length, out, outLength, info.frameRate, info.width, info.height,
                                         info.encodeType);
    case convVideo:
        return m_started ? m_packaging->packFrame(data, length, out, outLength) : -1;
    case convAudio:
        // headers is passed as 0, so along this path the standard and GD packagings write no map
        // with the sound.
        return m_started ? m_packaging->packAudio(data, length, out, outLength, 0, info) : -1;
    // B pictures, convVideoB, end up here and are refused, so the manager delivers nothing for
    // them.
    default:
        return -1;
    }
}

} // namespace StreamConvertor
} // namespace Orvex
