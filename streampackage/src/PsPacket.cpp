/*
 * Wraps coded video and audio frames into an MPEG program stream: a pack header, for key frames
 * also a stream map and a system header, then PES packets. CPsPacket picks one of three flavour
 * objects when it is constructed and routes frames to it by kind and subtype; the flavour writes
 * through a ByteSink into the buffer it is given. Two flavours share the clocks of CPsFrameClock,
 * the third steps its own. Clocks, frame rate and picture size live on between calls, so frames
 * must arrive in stream order.
 */
#include "StreamPackage/PsPacket.h"

#include <climits>
#include <ctime>
#include <new>

#include "ByteSink.h"
#include "StreamPackage/QzpsDescriptor.h"
#include "StreamPackage/TsPacket.h"

namespace Orvex {
namespace StreamPackage {

namespace {

// Leaves room for the longest PES header written here: 3 + 10 + 61440 = 61453, which still fits
// the 16-bit length field.
const uint32_t kPesPiece = 61440;
// Bounds key frames of the standard and Qzps flavours; their other video frames are limited by the
// output room alone.
const uint32_t kMaxKeyFrame = 1048575;
// The PES length field is 16 bits: an audio frame goes into one PES packet, so it must fit.
const uint32_t kMaxAudioPayload = 65535 - 8;

const uint8_t kSystemHeader[18] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0xCC, 0xF5,
                                   0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8, 0xC0, 0xC0, 0x20};

enum PesStamps
{
    stampsPts,
    stampsPtsDts,
    stampsNone,
};

// Writes 14 bytes: start code, six clock bytes, three bytes of mux rate and a last byte whose low
// three bits are zero, so no stuffing follows. The flavours differ in the mux rate alone.
void packHeader(ByteSink& s, uint64_t scr, bool zoviri)
{
    uint8_t clock[6];
    mpegScr(clock, scr);
    s.be32(0x000001BA);
    s.put(clock, sizeof clock);
    s.u8(0x00);
    s.be16(zoviri ? 0x5F6B : 0x601B);
    s.u8(0xF8);
}

void timeStamp(ByteSink& s, uint32_t prefix, uint64_t t)
{
    uint8_t stamp[5];
    mpegTimeStamp(stamp, prefix, t);
    s.put(stamp, sizeof stamp);
}

// The length field counts what follows it: 3 bytes of flags and header length, the stamp bytes and
// the payload. The mask merely truncates, so callers must keep the sum within 65535 by cutting
// video into pieces and refusing long audio.
void pesHeader(ByteSink& s, uint8_t streamId, uint32_t payload, PesStamps stamps, uint64_t pts, uint64_t dts)
{
    const uint32_t dataLength = stamps == stampsPtsDts ? 10 : 5;
    s.be24(0x000001);
    s.u8(streamId);
    s.be16((3 + dataLength + payload) & 0xFFFF);
    s.u8(0x80);
    switch (stamps) {
    case stampsPts:
        s.u8(0x80);
        s.u8(5);
        // The prefix is the four-bit mark MPEG puts before a stamp: 2 for a PTS alone, 3 for a PTS
        // that a DTS follows, 1 for that DTS.
        timeStamp(s, 2, pts);
        break;
    case stampsPtsDts:
        s.u8(0xC0);
        s.u8(10);
        timeStamp(s, 3, pts);
        timeStamp(s, 1, dts);
        break;
    // No stamp is flagged, yet five header bytes are still written. That keeps dataLength at 5 for
    // this case as for a single PTS; dropping them would make the length field wrong.
    case stampsNone:
        s.u8(0x00);
        s.u8(5);
        s.u8(0x21);
        s.u8(0x00);
        s.u8(0x01);
        s.u8(0x00);
        s.u8(0x01);
        break;
    }
}

// Stream map of the standard and "zoviri" flavours.
void standardMap(ByteSink& s, int encodeType, int frameRate, int width, int height)
{
    s.be32(0x000001BC);
    // Counts the bytes after this field: 6 of fixed fields, 20 for the two stream entries and 4
    // zero bytes at the end, 30 in all. A change to an entry has to be carried into this number.
    s.be16(30);
    s.be16(0xE1FF);
    s.be16(0);
    s.be16(24);
    s.u8(encodeType == 1 ? 0x10 : 0x1B);
    s.u8(0xE0);
    s.be16(12);
    s.be32(0x2A0A7FFF);
    // Half a frame in 90 kHz ticks: 25 frames a second give 90000 / 50 = 1800. The test keeps a
    // zero rate from being divided by.
    s.be32(frameRate > 0 ? uint32_t(90000 / (2 * frameRate)) : 0);
    s.be16(0x1FFE);
    s.u8(uint32_t(width / 8));
    s.u8(uint32_t(height / 8));
    s.be32(0x90C00000);
    s.be32(0);
}

// Reads four bytes without a bound of its own; callers make sure that i + 4 <= n.
bool isStartCode4(const uint8_t* d, uint32_t i)
{
    return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
}

// Calls piece(data, length, firstOfFrame) for every PES payload of a video frame: one run per
// NAL unit (four-byte start codes; none when the codec is MPEG-4 Part 2), each run cut into
// pieces of at most 61,440 bytes so that no PES length field overflows.
template <class Piece>
void forEachVideoPiece(const PackageFrameInfo* f, Piece piece)
{
    const uint8_t* d = f->data;
    const uint32_t n = uint32_t(f->length);
    uint32_t begin = 0;
    bool found = false;
    if (f->encodeType != 1) {
        // Looks for the first start code. Bytes in front of it are left out of the output, whereas
        // a frame with no start code at all goes out whole as one run.
        for (uint32_t i = 0; i + 4 <= n; ++i)
            if (isStartCode4(d, i)) {
                begin = i;
                found = true;
                break;
            }
        if (!found)
            begin = 0;
    }
    // Shared by all runs of the frame, so exactly one piece is reported as first. The frame clock
    // steps on that flag.
    bool first = true;
    auto cut = [&](uint32_t from, uint32_t to) {
        while (from < to) {
            // A run of 130,000 bytes becomes pieces of 61,440, 61,440 and 7,120.
            const uint32_t len = to - from > kPesPiece ? kPesPiece : to - from;
            piece(d + from, len, first);
            first = false;
            from += len;
        }
    };
    if (!found) {
        cut(0, n);
        return;
    }
    uint32_t nal = begin;
    // Each start code closes the run before it and opens the next, so the code stays with its own
    // NAL unit. Adding 3 here plus the loop's own step passes over the four code bytes.
    for (uint32_t i = begin + 4; i + 4 <= n; ++i) {
        if (isStartCode4(d, i)) {
            cut(nal, i);
            nal = i;
            i += 3;
        }
    }
    // The last NAL unit has no start code after it to close it.
    cut(nal, n);
}

// Turns the sink's state into the result of a pack method: the byte count in both the return value
// and *room, or -1 and 0 when the output did not fit or nothing was written. A partly written
// buffer is thereby reported as empty.
int finish(ByteSink& s, int* room)
{
    if (s.overflow() || s.length() == 0) {
        *room = 0;
        return -1;
    }
    *room = int(s.length());
    return *room;
}

} // namespace

// Duration in 90 kHz ticks, worked out from a fixed number of PCM bytes per coded frame rather
// than from f->length. The factor 720000 is 8 bits times 90000. Type 26 at 16000 Hz, 16 bits,
// mono: 2048 * 720000 / 256000 = 5760 ticks, or 64 ms. Zero means the duration is unknown.
int psAudioFrameDuration(const PackageFrameInfo* f)
{
    if (!f)
        return 0;
    uint64_t bytes;
    if (f->encodeType == 26)
        bytes = 2048;
    else if (f->encodeType == 31)
        bytes = 2304;
    else
        return 0;
    // These three are multiplied into the divisor below.
    if (f->samplesPerSecond <= 0 || f->bitsPerSample <= 0 || f->channels <= 0)
        return 0;
    return int(bytes * 720000 / (uint64_t(f->samplesPerSecond) * uint64_t(f->bitsPerSample) * uint64_t(f->channels)));
}

// --- the standard and the maker's flavours -------------------------------------------------

CPsFrameClock::CPsFrameClock(uint64_t dts)
    : m_scr(0), m_dts(dts), m_pts(60000), m_frameRate(25), m_width(352), m_height(288), m_firstPes(true)
{
}

// Steps the system clock by one frame, 3600 ticks at 25 frames a second, before writing it. To be
// called once per video frame; audio uses packAtScr, which leaves the clock where the last video
// frame put it.
void CPsFrameClock::framePack(ByteSink& s)
{
    if (m_frameRate > 0)
        m_scr += uint64_t(90000 / m_frameRate);
    packAtScr(s);
}

void CPsFrameClock::packAtScr(ByteSink& s)
{
    packHeader(s, m_scr & 0xFFFFFFFFu, false);
}

// PTS and DTS step together on the first piece, so all pieces of a frame carry the same PTS. With
// the starting PTS of 60000 and 25 frames a second, the first frame is stamped 63600.
void CPsFrameClock::videoPes(ByteSink& s, const PackageFrameInfo* f)
{
    forEachVideoPiece(f, [&](const uint8_t* p, uint32_t len, bool first) {
        if (first && m_frameRate > 0) {
            m_pts += uint64_t(90000 / m_frameRate);
            m_dts += uint64_t(90000 / m_frameRate);
        }
        // Just the first video PES of the object's life carries a DTS; from then on a PTS alone is
        // written.
        if (m_firstPes) {
            pesHeader(s, 0xE0, len, stampsPtsDts, m_pts & 0xFFFFFFFFu, m_dts & 0xFFFFFFFFu);
            m_firstPes = false;
        } else {
            pesHeader(s, 0xE0, len, stampsPts, m_pts & 0xFFFFFFFFu, 0);
        }
        s.put(p, len);
    });
}

// Writes the whole frame as one PES packet, so the caller must have checked the length against
// kMaxAudioPayload. The stamp is derived from the current video PTS, without moving it.
void CPsFrameClock::audioPes(ByteSink& s, const PackageFrameInfo* f)
{
    pesHeader(s, 0xC0, uint32_t(f->length), stampsPts, m_audioClock.next(m_pts, f) & 0xFFFFFFFFu, 0);
    s.put(f->data, uint32_t(f->length));
}

// --- standard flavour ----------------------------------------------------------------------

CStdsPsPacket::CStdsPsPacket() : CPsFrameClock(50000), m_encodeType(0) {}

int CStdsPsPacket::packKeyFrame(const PackageFrameInfo* f, uint8_t* out, int* room)
{
    // The length is tested for being positive first, so that the unsigned conversion cannot turn a
    // negative value into a large one.
    if (!f || !f->data || f->length < 1 || uint32_t(f->length) > kMaxKeyFrame) {
        *room = 0;
        return packageBadFrame;
    }
    // Stored before framePack so that a changed frame rate already applies to this frame's clock
    // step. Frames up to the next key frame go on using these values.
    m_frameRate = f->frameRate;
    m_width = f->width;
    m_height = f->height;
    m_encodeType = f->encodeType;
    ByteSink s(out, uint64_t(*room));
    framePack(s);
    standardMap(s, m_encodeType, m_frameRate, m_width, m_height);
    s.put(kSystemHeader, sizeof kSystemHeader);
    videoPes(s, f);
    return finish(s, room);
}

int CStdsPsPacket::packFrame(const PackageFrameInfo* f, uint8_t* out, int* room)
{
    if (!f || !f->data || f->length <= 0) {
        *room = 0;
        return packageBadFrame;
    }
    ByteSink s(out, uint64_t(*room));
    framePack(s);
    videoPes(s, f);
    return finish(s, room);
}

int CStdsPsPacket::packAudio(const PackageFrameInfo* f, uint8_t* out, int* room, int)
{
    if (!f || !f->data || f->length <= 0) {
        *room = 0;
        return packageBadFrame;
    }
    // Type 31 is the one audio type this flavour carries; others get packageBadEncode, apart from
    // the code for a malformed frame.
    if (f->encodeType != 31) {
        *room = 0;
        return packageBadEncode;
    }
    if (uint32_t(f->length) > kMaxAudioPayload) {
        *room = 0;
        return packageBadFrame;
    }
    ByteSink s(out, uint64_t(*room));
    packAtScr(s);
    audioPes(s, f);
    return finish(s, room);
}

// --- the maker's flavour -------------------------------------------------------------------

CQzPsPacket::CQzPsPacket()
    : CPsFrameClock(56400), m_frameCounter(0), m_audioCounter(0), m_audioSeen(false), m_startTime(int64_t(time(nullptr))),
      m_currentTime(m_startTime), m_videoStreamType(0), m_videoCodec(0), m_audioStreamType(0), m_audioEncode(0),
      m_samplesPerSecond(0), m_bitsPerSample(0), m_channels(0)
{
}

// Writes one 24-byte entry for video and, once audio has been seen, a second for audio. Each entry
// is 4 bytes of type, id and length plus a 20-byte descriptor, so esLength must follow any change
// to the fields.
void CQzPsPacket::streamMap(ByteSink& s, uint32_t absoluteTime)
{
    const uint32_t esLength = m_audioSeen ? 48 : 24;
    // The caller's absolute time wins; zero means none was given, and the time kept by
    // packKeyFrame is used.
    const uint32_t stamp = packLocalTime(absoluteTime != 0 ? int64_t(absoluteTime) : m_currentTime);
    const uint32_t off = kQzpsDescriptorOffset;
    s.be32(0x000001BC);
    // Adds 6 bytes of fixed fields and the 4 closing zero bytes to the entries: 34 without audio,
    // 58 with it.
    s.be16(10 + esLength);
    s.be16(0xE1FF);
    s.be16(0);
    s.be16(esLength);

    s.u8(m_videoStreamType);
    s.u8(0xE0);
    s.be16(20);
    s.fourcc("QZES");
    s.be16(1);
    s.be16(m_videoCodec);
    s.be16(uint32_t(m_width) + off);
    s.be16(uint32_t(m_height) + off);
    s.be16(uint32_t(m_frameRate) * 10);
    s.be16(10);
    // The time stamp is little-endian, unlike the other numbers of the map.
    s.le32(stamp);

    if (m_audioSeen) {
        s.u8(m_audioStreamType);
        s.u8(0xC0);
        s.be16(20);
        s.fourcc("QZES");
        s.be16(1);
        s.be16(uint32_t(m_audioEncode));
        s.be32(uint32_t(m_samplesPerSecond) + off);
        s.be16(uint32_t(m_bitsPerSample) + off);
        s.be16(uint32_t(m_channels) + off);
        s.le32(stamp);
    }
    s.be32(0);
}

int CQzPsPacket::packKeyFrame(const PackageFrameInfo* f, uint8_t* out, int* room)
{
    if (!f || !f->data || f->length < 1 || uint32_t(f->length) > kMaxKeyFrame) {
        *room = 0;
        return -1;
    }
    ++m_frameCounter;
    switch (f->encodeType) {
    case 1: m_videoStreamType = 0x10; m_videoCodec = 1; break;
    case 2: m_videoStreamType = 0x1B; m_videoCodec = 2; break;
    case 3: m_videoStreamType = 0xB1; m_videoCodec = 5; break;
    case 4: m_videoStreamType = 0x1B; m_videoCodec = 8; break;
    case 9: m_videoStreamType = 0x02; m_videoCodec = 9; break;
    case 11: m_videoStreamType = 0x80; m_videoCodec = 11; break;
    case 129: m_videoStreamType = 0xB0; m_videoCodec = 2; break;
    // An unlisted type keeps the stream type and codec of the key frame before it.
    default: break;
    }
    // Frame time in milliseconds is used when present. Otherwise time is counted in frames: number
    // 250 at 25 a second is 10 seconds after the start. Testing for a zero rate here keeps the
    // other branch from dividing by zero.
    if (f->timeStamp != 0 || f->frameRate == 0)
        m_currentTime = m_startTime + int64_t(f->timeStamp / 1000);
    else
        m_currentTime = m_startTime + int64_t(m_frameCounter / uint32_t(f->frameRate));
    m_frameRate = f->frameRate;
    m_width = f->width;
    m_height = f->height;

    ByteSink s(out, uint64_t(*room));
    framePack(s);
    streamMap(s, f->absoluteTime);
    s.put(kSystemHeader, sizeof kSystemHeader);
    videoPes(s, f);
    return finish(s, room);
}

int CQzPsPacket::packFrame(const PackageFrameInfo* f, uint8_t* out, int* room)
{
    if (!f || !f->data || f->length <= 0) {
        *room = 0;
        return -1;
    }
    // Non-key frames count as well, since packKeyFrame derives elapsed time from this counter.
    ++m_frameCounter;
    ByteSink s(out, uint64_t(*room));
    framePack(s);
    videoPes(s, f);
    return finish(s, room);
}

int CQzPsPacket::packAudio(const PackageFrameInfo* f, uint8_t* out, int* room, int)
{
    if (!f || !f->data || f->length <= 0 || (f->encodeType != 26 && f->encodeType != 31) ||
        uint32_t(f->length) > kMaxAudioPayload) {
        *room = 0;
        return -1;
    }
    // The audio fields must be set before streamMap runs below, because the map describes audio
    // from them. Later key frames reuse them too.
    m_audioSeen = true;
    m_audioStreamType = f->encodeType == 26 ? 0x0F : 0x04;
    m_audioEncode = f->encodeType;
    m_samplesPerSecond = f->samplesPerSecond;
    m_bitsPerSample = f->bitsPerSample;
    m_channels = f->channels;

    ByteSink s(out, uint64_t(*room));
    packAtScr(s);
    // Repeats the map with audio frames 0, 25, 50 and so on. The counter is raised after this
    // test, so the very first audio frame carries a map.
    if (m_audioCounter % 25 == 0)
        streamMap(s, f->absoluteTime);
    audioPes(s, f);
    ++m_audioCounter;
    return finish(s, room);
}

// --- "zoviri" flavour ----------------------------------------------------------------------

CDaroPsPacket::CDaroPsPacket() : m_lastMs(0), m_pts(0), m_frameRate(0) {}

// Needs m_frameRate above zero, which both callers test. The first step only sets the PTS to 0; at
// 25 frames a second each later one adds 90 * 40 = 3600. The step is in whole milliseconds, so 30
// frames a second give 33 ms, or 2970 ticks.
void CDaroPsPacket::clockStep()
{
    const uint64_t now = m_lastMs + uint64_t(1000 / m_frameRate);
    if (m_lastMs != 0) {
        if (now < m_lastMs)
            m_pts += 90 * (now - m_lastMs + 65535);
        else
            m_pts += 90 * (now - m_lastMs);
    } else {
        m_pts = 0;
    }
    // An MPEG time stamp has 33 bits.
    m_pts &= 0x1FFFFFFFFull;
    m_lastMs = now;
}

// Cuts the frame by size alone, without looking for NAL units. The first piece brings the pack
// header, the PTS and, for a key frame, system header and map; the rest are bare PES packets. A
// frame of 100,000 bytes gives 61,440 and 38,560.
int CDaroPsPacket::pieces(const PackageFrameInfo* f, uint8_t* out, int* room, bool key)
{
    ByteSink s(out, uint64_t(*room));
    const uint8_t* d = f->data;
    const uint32_t n = uint32_t(f->length);
    for (uint32_t at = 0; at < n;) {
        const uint32_t len = n - at > kPesPiece ? kPesPiece : n - at;
        if (at == 0) {
            packHeader(s, m_pts, true);
            if (key) {
                s.put(kSystemHeader, sizeof kSystemHeader);
                standardMap(s, f->encodeType, f->frameRate, f->width, f->height);
            }
            pesHeader(s, 0xE0, len, stampsPts, m_pts, 0);
        } else {
            pesHeader(s, 0xE0, len, stampsNone, 0, 0);
        }
        s.put(d + at, len);
        at += len;
    }
    return finish(s, room);
}

int CDaroPsPacket::packKeyFrame(const PackageFrameInfo* f, uint8_t* out, int* room)
{
    if (!f || !f->data || f->length <= 0) {
        *room = 0;
        return -1;
    }
    m_frameRate = f->frameRate;
    if (m_frameRate > 0)
        clockStep();
    return pieces(f, out, room, true);
}

int CDaroPsPacket::packFrame(const PackageFrameInfo* f, uint8_t* out, int* room)
{
    if (!f || !f->data || f->length <= 0) {
        *room = 0;
        return -1;
    }
    // The rate comes from the last key frame. Before the first one it is 0 and the clock stands
    // still.
    if (m_frameRate > 0)
        clockStep();
    return pieces(f, out, room, false);
}

int CDaroPsPacket::packAudio(const PackageFrameInfo* f, uint8_t* out, int* room, int)
{
    if (!f || !f->data || f->length <= 0 || (f->encodeType == 14 && f->samplesPerSecond != 8000) ||
        uint32_t(f->length) > kMaxAudioPayload) {
        *room = 0;
        return -1;
    }
    // Audio goes out as a PES packet without a pack header, unlike in the other two flavours.
    ByteSink s(out, uint64_t(*room));
    pesHeader(s, 0xC0, uint32_t(f->length), stampsPts, m_audioClock.next(m_pts, f) & 0x1FFFFFFFFull, 0);
    s.put(f->data, uint32_t(f->length));
    return finish(s, room);
}

// --- the writer ----------------------------------------------------------------------------

CPsPacket::CPsPacket(int type, const PackageCreateParam* param)
    : CPackage(type, param), m_flavour(nullptr), m_work(nullptr), m_keySeen(false), m_bytesOutput(0)
{
    // Allocation failures here leave null pointers instead of throwing; both input methods test
    // for them. Types other than the two named get the standard flavour.
    if (type == packageQzps)
        m_flavour = new (std::nothrow) CQzPsPacket();
    else if (type == packageZoviri)
        m_flavour = new (std::nothrow) CDaroPsPacket();
    else
        m_flavour = new (std::nothrow) CStdsPsPacket();
    m_work = static_cast<uint8_t*>(allocate(int(kWorkBufferSize)));
}

CPsPacket::~CPsPacket()
{
    delete m_flavour;
    if (m_work)
        release(m_work, int(kWorkBufferSize));
}

int CPsPacket::init()
{
    return packageOk;
}

int CPsPacket::deinit()
{
    return packageOk;
}

int CPsPacket::start(const void*, void*)
{
    return packageOk;
}

int CPsPacket::stop(void*, void*)
{
    return packageOk;
}

int CPsPacket::getIndexInfo(PackageIndexInfo*)
{
    return packageOk;
}

// Gives the number of bytes written, or 0 both for a frame that was refused and for one that was
// held back. Frame and flavour must not be null; the input methods check that.
int CPsPacket::pack(const PackageFrameInfo* f, uint8_t* out, int room)
{
    int r;
    // Goes in as the room available and comes back as the length written.
    int written = room;
    if (f->frameKind == frameVideo) {
        if (f->subType == 0 || f->subType == 18) {
            m_keySeen = true;
            r = m_flavour->packKeyFrame(f, out, &written);
        } else if (!m_keySeen) {
            // Non-key video is dropped until a key frame or an audio frame has arrived.
            return 0;
        } else {
            r = m_flavour->packFrame(f, out, &written);
        }
    } else {
        m_keySeen = true;
        r = m_flavour->packAudio(f, out, &written, 0);
    }
    return r > 0 ? written : 0;
}

int CPsPacket::inputFrame(const PackageFrameInfo* f, void*)
{
    if (!f || !f->data || f->length <= 0 || !m_work || !m_flavour)
        return packageBadFrame;
    if (f->frameKind != frameVideo && f->frameKind != frameAudio)
        return packageBadFrame;
    const int n = pack(f, m_work, int(kRoom));
    if (n > 0)
        m_bytesOutput += output(m_work, uint32_t(n), 1, 0);
    // A frame that produced no output is still answered with packageOk.
    return packageOk;
}

// Packs straight into the packet's own buffer, with no pass through m_work, and hands the same
// bytes to the output callback as well.
int CPsPacket::inputFrameToPacket(const PackageFrameInfo* f, Memory::CPacket& packet)
{
    if (!f || !f->data || f->length <= 0 || !m_work || !m_flavour)
        return packageBadFrame;
    if (f->frameKind != frameVideo && f->frameKind != frameAudio)
        return packageBadFrame;
    uint8_t* dst = packet.getBuffer();
    if (!dst)
        return packageBadFrame;
    const size_t capacity = packet.capacity();
    // The room is passed as int, so a larger capacity is clamped rather than converted to a
    // negative number.
    const int n = pack(f, dst, capacity > size_t(INT_MAX) ? INT_MAX : int(capacity));
    // Sets the length to what was written; a dropped or refused frame leaves the packet empty.
    packet.resize(n > 0 ? size_t(n) : 0);
    if (n > 0)
        m_bytesOutput += output(dst, uint32_t(n), 1, 0);
    return packageOk;
}

} // namespace StreamPackage
} // namespace Orvex
