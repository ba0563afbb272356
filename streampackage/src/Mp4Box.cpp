/*
 * Builds the header boxes of an MP4 or QuickTime file in memory and serialises them big-endian
 * into a caller's buffer. CBox_moov owns three track slots; setTrack configures one, and addSample
 * then hands each sample down through trak, mdia, minf and stbl, whose tables grow by it. Sizes
 * are gathered from the leaves up by updateBoxSize, while write goes from the top down and relies
 * on the stored sizes, so every change needs a size update before writing. Samples can be
 * shortened on the way down, and the size table records the shortened length. The variant selects
 * the brands, 32-bit or 64-bit offsets and the audio entry's layout.
 */
#include "StreamPackage/Mp4Box.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "StreamPackage/AvcConvert.h"

namespace Orvex {
namespace StreamPackage {

namespace {

// Indexed by BoxIndex and parallel to kClassName: a new box needs an entry at the same position in
// both tables and in the enum, and the limit of 40 in fourcc() and className() must grow with
// them.
const char* const kFourcc[40] = {"free", "ftyp", "mdat", "moov", "free", "skip", "mvhd", "trak", "tkhd",
                                 "mdia", "mdhd", "hdlr", "minf", "vmhd", "smhd", "dinf", "stbl", "stsd",
                                 "stts", "stsz", "stsc", "stss", "stco", "dref", "url ", "urn ", "avc1",
                                 "avcC", "mp4v", "mp4a", "esds", "QZAV", "jpeg", "wave", "frma", "co64",
                                 "hev1", "hvcC", "edts", "elst"};
// Used for the diagnostic printed when a box writes a different number of bytes than it announced.
const char* const kClassName[40] = {
    "CBox_free", "CBox_ftyp", "CBox_mdat", "CBox_moov", "CBox_free", "CBox_skip", "CBox_mvhd", "CBox_trak",
    "CBox_tkhd", "CBox_mdia", "CBox_mdhd", "CBox_hdlr", "CBox_minf", "CBox_vmhd", "CBox_smhd", "CBox_dinf",
    "CBox_stbl", "CBox_stsd", "CBox_stts", "CBox_stsz", "CBox_stsc", "CBox_stss", "CBox_stco", "CBox_dref",
    "CBox_url",  "CBox_urn",  "CBox_avc1", "CBox_avcC", "CBox_mp4v", "CBox_mp4a", "CBox_esds", "CBox_qzav",
    "CBox_jpeg", "CBox_wave", "CBox_frma", "CBox_co64", "CBox_hev1", "CBox_hvcC", "CBox_edts", "CBox_elst"};

// Positions in kFourcc and kClassName, not values that reach the file. "free" sits in the tables
// at both 0 and 4, and the boxes here use 4.
enum BoxIndex : uint32_t
{
    boxFtyp = 1, boxMdat = 2, boxMoov = 3, boxFree = 4, boxMvhd = 6, boxTrak = 7, boxTkhd = 8, boxMdia = 9,
    boxMdhd = 10, boxHdlr = 11, boxMinf = 12, boxVmhd = 13, boxSmhd = 14, boxDinf = 15, boxStbl = 16,
    boxStsd = 17, boxStts = 18, boxStsz = 19, boxStsc = 20, boxStss = 21, boxStco = 22, boxDref = 23,
    boxUrl = 24, boxAvc1 = 26, boxAvcC = 27, boxMp4v = 28, boxMp4a = 29, boxEsds = 30, boxQzav = 31,
    boxJpeg = 32, boxWave = 33, boxFrma = 34, boxCo64 = 35, boxHev1 = 36, boxHvcC = 37, boxEdts = 38, boxElst = 39,
};

// Identity transform of the movie and track headers: 1.0 is 0x00010000 in 16.16 fixed point, while
// the last element is 2.30 fixed point, so its 1.0 is 0x40000000.
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Appends big-endian values at a moving position.
struct Out
{
    uint8_t* p;
    uint8_t* begin;
    explicit Out(uint8_t* b) : p(b), begin(b) {}
    void u8(uint32_t v) { p += writeByte(p, v); }
    void u16(uint32_t v) { p += writeBigEndian16(p, v); }
    void u24(uint32_t v) { p += writeBigEndian24(p, v); }
    void u32(uint32_t v) { p += writeBigEndian32(p, v); }
    void zeros(size_t n)
    {
        std::memset(p, 0, n);
        p += n;
    }
    void bytes(const void* src, size_t n)
    {
        // An empty vector may hand over a null pointer, which memcpy must not receive even for
        // zero bytes.
        if (n)
            std::memcpy(p, src, n);
        p += n;
    }
    void text4(const char* s) { bytes(s, 4); }
    void matrix()
    {
        for (uint32_t v : kMatrix)
            u32(v);
    }
    void u32s(const std::vector<uint32_t>& values)
    {
        for (uint32_t v : values)
            u32(v);
    }
    // The 76 bytes every visual sample entry starts with, up to and including the depth.
    void visualHead(uint16_t width, uint16_t height)
    {
        // Six reserved bytes, then data reference index 1, which points at the single 'url ' entry
        // of 'dref'.
        zeros(6);
        u16(1);
        zeros(16);
        u16(width);
        u16(height);
        // Horizontal and vertical resolution of 72 dpi in 16.16 fixed point.
        u32(0x480000);
        u32(0x480000);
        u32(0);
        // One frame per sample, followed by an empty 32-byte compressor name and a depth of 24
        // bits.
        u16(1);
        zeros(32);
        u16(0x0018);
    }
    // Descriptor size in the four-byte expandable form (0x80 0x80 0x80 n for small sizes).
    void descriptorSize(uint32_t s)
    {
        // Seven bits per byte, highest first, with the top bit set on all but the last byte. A
        // size of 200 becomes 0x80 0x80 0x81 0x48, since 200 = 1 * 128 + 72. The form holds at
        // most 28 bits.
        u8(0x80 | ((s >> 21) & 0x7F));
        u8(0x80 | ((s >> 14) & 0x7F));
        u8(0x80 | ((s >> 7) & 0x7F));
        u8(s & 0x7F);
    }
    uint32_t count() const { return uint32_t(p - begin); }
};

// A table that cannot grow keeps what it has: the box stays consistent with its size.
bool pushEntry(std::vector<uint32_t>& entries, uint32_t value)
{
    try {
        entries.push_back(value);
        return true;
    } catch (const std::bad_alloc&) {
        // Callers add the entry's four bytes to their payload size only when this returns true, so
        // table and size stay in step.
        return false;
    }
}

bool isMov(int variant)
{
    return variant == mp4VariantMov || variant == mp4VariantMov64;
}

// Layouts with 64-bit 'mdat' sizes and chunk offsets.
bool is64(int variant)
{
    return variant == mp4VariantMp464 || variant == mp4VariantMov64;
}

// Converts a duration from a track's own timescale to the movie's 90000 units per second: 96000
// units at 48000 per second are 2 seconds, hence 180000. A timescale of 0, as the extension track
// has, yields 0 instead of a division by zero.
uint32_t movieUnits(uint64_t mediaDuration, uint32_t timescale)
{
    if (timescale == 0)
        return 0;
    // The step through uint64_t matters: converting a double beyond the 32-bit range directly to
    // uint32_t is undefined, whereas narrowing an integer keeps its low 32 bits.
    return uint32_t(uint64_t(double(mediaDuration) / double(timescale) * 90000.0));
}

} // namespace

// Packs the two-byte AAC configuration: five bits object type 2 (AAC LC), four bits rate index,
// four bits channel count, three zero bits. 44100 Hz stereo has index 4 and gives 0x12 0x10. A
// rate outside the table returns false and leaves config untouched.
bool aacAudioSpecificConfig(int sampleRate, int channels, uint8_t config[2])
{
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int index = 0; index < 13; ++index) {
        if (rates[index] == sampleRate) {
            config[0] = uint8_t(0x10 | (index >> 1));
            // The cast drops the upper index bits, which config[0] already carries; the lowest one
            // lands in bit 7.
            config[1] = uint8_t((index << 7) | (channels << 3));
            return true;
        }
    }
    return false;
}

// --- CBox ----------------------------------------------------------------------------------

CBox::CBox(uint32_t typeIndex, int variant, uint32_t payloadSize)
    : m_payloadSize(payloadSize), m_configured(0), m_header(new Header{payloadSize + 8, typeIndex}), m_variant(variant)
{
}

CBox::~CBox()
{
    delete m_header;
}

const char* CBox::fourcc() const
{
    return m_header->typeIndex < 40 ? kFourcc[m_header->typeIndex] : "????";
}

const char* CBox::className() const
{
    return m_header->typeIndex < 40 ? kClassName[m_header->typeIndex] : "CBox";
}

// Default for boxes whose content does not depend on the track; it merely brings the size up to
// date.
void CBox::setTrackInfo(int, const Mp4TrackInfo*)
{
    updateBoxSize();
}

// Default for boxes that keep nothing per sample.
void CBox::addSample(int, Mp4SampleInfo*) {}

// Copies the payload size into the header. Subclasses with children or variable content first
// recompute m_payloadSize and then call this.
uint32_t CBox::updateBoxSize()
{
    // The header keeps the size it had, which is 8 for a box constructed empty. The 0 returned
    // here is therefore not the number of bytes write would produce.
    if (m_payloadSize == 0)
        return 0;
    m_header->size = m_payloadSize + 8;
    return m_header->size;
}

// Writes header and payload in one pass without recomputing any size, so updateBoxSize must have
// run since the last change and the buffer must hold getBoxSize() bytes.
uint32_t CBox::write(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    uint32_t h = writeHeader(buffer);
    uint32_t n = WriteData(buffer + h);
    // A mismatch means that a payload size and its WriteData have drifted apart. It is only
    // reported: the size field is already written, and the return value counts the bytes really
    // produced.
    if (n != m_payloadSize)
        std::printf("%s::WriteData error!\n", className());
    return h + n;
}

uint32_t CBox::getBoxSize()
{
    return m_header->size;
}

uint32_t CBox::writeHeader(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    writeBigEndian32(buffer, m_header->size);
    std::memcpy(buffer + 4, fourcc(), 4);
    return 8;
}

uint32_t CBox::WriteData(uint8_t*)
{
    return 0;
}

// Refreshes each child before adding it, which makes one call at the top update the whole subtree.
// Null entries stand for absent optional boxes and are skipped.
uint32_t CBox::sumChildren(CBox* const* first, size_t count)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        if (CBox* c = first[i]) {
            c->updateBoxSize();
            // Read from the header rather than from the result of updateBoxSize, which is 0 for an
            // empty child that still occupies 8 bytes.
            sum += c->getBoxSize();
        }
    return sum;
}

// Must skip the same null entries and use the same list as sumChildren, otherwise the parent's
// size would not match its content.
uint32_t CBox::writeChildren(uint8_t* buffer, CBox* const* first, size_t count)
{
    uint32_t n = 0;
    for (size_t i = 0; i < count; ++i)
        if (CBox* c = first[i])
            n += c->write(buffer + n);
    return n;
}

uint32_t CBox::sumChildren(std::initializer_list<CBox*> children)
{
    return sumChildren(children.begin(), children.size());
}

uint32_t CBox_container::updateBoxSize()
{
    // children() is asked anew on each call, because the list changes when optional boxes such as
    // 'edts' appear.
    const Children c = children();
    m_payloadSize = sumChildren(c.data(), c.size());
    return CBox::updateBoxSize();
}

uint32_t CBox_container::WriteData(uint8_t* buffer)
{
    const Children c = children();
    return buffer ? writeChildren(buffer, c.data(), c.size()) : 0;
}

// The size is not computed here: headLength() belongs to the derived class, and virtual calls in a
// base constructor do not reach it. Derived constructors call updateBoxSize themselves. The child
// is owned from here on and may be null.
CBox_headed::CBox_headed(uint32_t typeIndex, int variant, CBox* child) : CBox(typeIndex, variant), m_child(child) {}

CBox_headed::~CBox_headed()
{
    delete m_child;
}

// For derived setTrackInfo methods: the child is configured first because its size, for instance
// with parameter sets, goes into this box's own.
void CBox_headed::configureChild(int trackType, const Mp4TrackInfo* info)
{
    if (m_child)
        m_child->setTrackInfo(trackType, info);
    updateBoxSize();
}

void CBox_headed::addSample(int trackType, Mp4SampleInfo* sample)
{
    if (m_child)
        m_child->addSample(trackType, sample);
}

// headLength() must equal the number of bytes writeHead() produces, since the size comes from the
// one and the output from the other.
uint32_t CBox_headed::updateBoxSize()
{
    m_payloadSize = headLength() + sumChildren({m_child});
    return CBox::updateBoxSize();
}

uint32_t CBox_headed::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    const uint32_t n = writeHead(buffer);
    return n + (m_child ? m_child->write(buffer + n) : 0);
}

// --- ftyp, free, mdat ----------------------------------------------------------------------

CBox_ftyp::CBox_ftyp(int variant) : CBox(boxFtyp, variant, isMov(variant) ? 12 : 24) {}

uint32_t CBox_ftyp::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    if (isMov(m_variant)) {
        o.text4("qt  ");
        o.u32(0x200);
        o.text4("qt  ");
    } else {
        o.text4("isom");
        o.u32(0x200);
        o.text4("isom");
        o.text4("iso2");
        o.text4("avc1");
        o.text4("mp41");
    }
    return o.count();
}

CBox_free::CBox_free(int variant) : CBox(boxFree, variant)
{
    updateBoxSize();
}

// Sets the filler length without the header: 100 gives a box of 108 bytes.
void CBox_free::setPayload(uint32_t length)
{
    m_payloadSize = length;
    updateBoxSize();
}

uint32_t CBox_free::updateBoxSize()
{
    // An empty 'free' is its 8-byte header alone.
    m_header->size = m_payloadSize + 8;
    return m_header->size;
}

uint32_t CBox_free::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    std::memset(buffer, 0, m_payloadSize);
    return m_payloadSize;
}

// The 64-bit size counts its own 16-byte header from the start; the 32-bit layouts add their 8
// bytes in updateBoxSize.
CBox_mdat::CBox_mdat(int variant) : CBox(boxMdat, variant), m_largeSize(16) {}

// Registers media bytes without storing them. In the 64-bit layouts 1000 bytes added to a fresh
// box make a size of 1016.
void CBox_mdat::addData(uint32_t length)
{
    if (is64(m_variant)) {
        m_largeSize += length;
        return;
    }
    // This variant replaces the length on each call, while the other 32-bit layouts accumulate it.
    if (m_variant == mp4VariantNoSeek)
        m_payloadSize = length;
    else
        m_payloadSize += length;
    updateBoxSize();
}

uint32_t CBox_mdat::headerLength() const
{
    return is64(m_variant) ? 16 : 8;
}

uint32_t CBox_mdat::write(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    if (is64(m_variant)) {
        // A 32-bit size of 1 tells readers that the real size follows the type as a 64-bit field.
        // The helper takes the low half first.
        writeBigEndian32(buffer, 1);
        std::memcpy(buffer + 4, "mdat", 4);
        writeBigEndian64(buffer + 8, uint32_t(m_largeSize), uint32_t(m_largeSize >> 32));
        return 16;
    }
    return writeHeader(buffer);
}

// --- moov, mvhd ----------------------------------------------------------------------------

CBox_moov::CBox_moov(int variant) : CBox(boxMoov, variant), m_mvhd(new CBox_mvhd(variant))
{
    // All three tracks exist from the start, but until setTrack marks one as present it is neither
    // sized nor written.
    for (int i = 0; i < 3; ++i) {
        m_trak[i] = new CBox_trak(variant);
        m_present[i] = false;
    }
    updateBoxSize();
}

CBox_moov::~CBox_moov()
{
    delete m_mvhd;
    for (CBox_trak* t : m_trak)
        delete t;
}

// Track types run from 1 to 3 and map to array slots 0 to 2.
bool CBox_moov::hasTrack(int trackType) const
{
    return trackType >= 1 && trackType <= 3 && m_present[trackType - 1];
}

void CBox_moov::setTrack(int trackType, const Mp4TrackInfo* info)
{
    if (!info || trackType < 1 || trackType > 3)
        return;
    // A track accepts its first configuration and ignores later ones, so calling this again for
    // the same type does not change it.
    m_trak[trackType - 1]->setTrackInfo(trackType, info);
    m_present[trackType - 1] = true;
    m_mvhd->setTrackCount(int(m_present[0]) + int(m_present[1]) + int(m_present[2]));
    updateBoxSize();
}

// Limits what is played of a track: skip and play are in the track's own timescale. The track must
// have been set before, otherwise the call is dropped.
void CBox_moov::setEdit(int trackType, uint32_t skip, uint64_t play)
{
    if (trackType < 1 || trackType > 3 || !m_present[trackType - 1])
        return;
    m_trak[trackType - 1]->setEdit(skip, play);
    updateBoxSize();
}

// Samples for a track that was never set are dropped. The sample's data and length may be changed
// on the way, so the caller should use the struct as it stands after the call.
void CBox_moov::addSample(int trackType, Mp4SampleInfo* sample)
{
    if (trackType < 1 || trackType > 3 || !m_present[trackType - 1])
        return;
    m_trak[trackType - 1]->addSample(trackType, sample);
    updateBoxSize();
}

// Sums the movie header and the present tracks, and takes the longest track duration for the
// movie. Tracks of 180000 and 181000 units give 181000.
uint32_t CBox_moov::updateBoxSize()
{
    uint32_t duration = 0;
    uint32_t sum = 0;
    m_mvhd->updateBoxSize();
    sum += m_mvhd->getBoxSize();
    for (int i = 0; i < 3; ++i) {
        if (!m_present[i])
            continue;
        m_trak[i]->updateBoxSize();
        sum += m_trak[i]->getBoxSize();
        uint32_t d = m_trak[i]->movieDuration();
        if (d > duration)
            duration = d;
    }
    // Set after the header was already summed, which is harmless because 'mvhd' has a fixed length
    // whatever its duration.
    m_mvhd->setDuration(duration);
    m_payloadSize = sum;
    return CBox::updateBoxSize();
}

uint32_t CBox_moov::write(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    uint32_t h = writeHeader(buffer);
    uint32_t n = WriteData(buffer + h);
    if (n != m_payloadSize)
        std::printf("CBox_moov:WriteData error! %d != %d \n", int(n), int(m_payloadSize));
    return h + n;
}

// Visits the tracks under the same m_present test as updateBoxSize; the two loops have to stay
// alike.
uint32_t CBox_moov::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    uint32_t n = m_mvhd->write(buffer);
    for (int i = 0; i < 3; ++i)
        if (m_present[i])
            n += m_trak[i]->write(buffer + n);
    return n;
}

CBox_mvhd::CBox_mvhd(int variant) : CBox(boxMvhd, variant, 100), m_creation(mp4Now()), m_duration(0), m_trackCount(0) {}

// The 100 payload bytes of a version 0 header; version 0 means 32-bit times and durations.
uint32_t CBox_mvhd::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(0);
    o.u32(m_creation);
    o.u32(m_creation);
    // Movie timescale, the same 90000 that movieUnits converts to.
    o.u32(90000);
    o.u32(m_duration);
    // Rate 1.0 in 16.16 fixed point, followed by volume 1.0 in 8.8.
    o.u32(0x00010000);
    o.u16(0x0100);
    o.zeros(10);
    o.matrix();
    o.zeros(24);
    // The next track ID field.
    o.u32(uint32_t(m_trackCount + 1));
    return o.count();
}

// --- trak, tkhd ----------------------------------------------------------------------------

CBox_trak::CBox_trak(int variant)
    : CBox_container(boxTrak, variant), m_tkhd(new CBox_tkhd(variant)), m_edts(nullptr), m_mdia(new CBox_mdia(variant)),
      m_trackType(0), m_encodeType(0), m_timescale(0)
{
    // Virtual calls in a constructor body resolve to this class, so children() is the one of
    // CBox_trak and the members already exist.
    updateBoxSize();
}

CBox_trak::~CBox_trak()
{
    delete m_tkhd;
    delete m_edts;
    delete m_mdia;
}

// Creates the edit list on first use and overwrites its values later. A track without a timescale
// cannot express an edit and is left alone.
void CBox_trak::setEdit(uint32_t skip, uint64_t play)
{
    if (!m_configured || m_timescale == 0)
        return;
    if (!m_edts)
        m_edts = new CBox_edts(m_variant);
    m_edts->set(skip, play);
    updateBoxSize();
}

// Takes effect once. The timescale reaches 'mdhd' before the rest is configured, and m_configured
// is what lets addSample and setEdit act.
void CBox_trak::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    if (m_configured || !info)
        return;
    m_trackType = trackType;
    m_encodeType = info->encodeType;
    // Video counts in 90 kHz units and audio in samples. The extension track gets 0, which makes
    // its durations 0 throughout.
    m_timescale = trackType == trackVideo ? 90000 : trackType == trackAudio ? uint32_t(info->sampleRate) : 0;
    m_tkhd->setTrackInfo(trackType, info);
    m_mdia->setTimescale(m_timescale);
    m_mdia->setTrackInfo(trackType, info);
    m_configured = 1;
    updateBoxSize();
}

void CBox_trak::addSample(int trackType, Mp4SampleInfo* sample)
{
    if (!m_configured || !sample)
        return;
    // AAC may arrive with ADTS headers, which MP4 samples do not carry because 'esds' describes
    // the stream. The header is cut off before the size table sees the sample.
    if (m_trackType == trackAudio && m_encodeType == 26 && sample->data && sample->length >= 7) {
        const uint8_t* d = sample->data;
        // Twelve sync bits, plus the lowest bit that says no checksum follows. That makes the
        // header exactly 7 bytes; other input passes unchanged.
        if (d[0] == 0xFF && (d[1] & 0xF1) == 0xF1) {
            // The 13-bit frame length spans three bytes and includes the header. With d[3] & 3 =
            // 0, d[4] = 0x20 and d[5] = 0x1F it is 0x20 * 8 + 0 = 256, leaving 249 bytes of
            // sample.
            uint32_t frameLength = (uint32_t(d[3] & 3) << 11) | (uint32_t(d[4]) << 3) | (d[5] >> 5);
            // The header's length is outside input: never let it reach past the sample.
            if (frameLength > sample->length)
                frameLength = sample->length;
            if (frameLength >= 7) {
                sample->data += 7;
                sample->length = frameLength - 7;
            }
        }
    }
    // Comes after the cut above and before the size update, which needs the grown tables.
    m_mdia->addSample(trackType, sample);
    updateBoxSize();
}

// Duration in the track's timescale that remains after the edit. With 50000 units of media, a skip
// of 2048 and a play length of 100000 the result is 47952.
uint64_t CBox_trak::playedDuration()
{
    const uint64_t media = m_mdia->getDuration();
    if (!m_edts)
        return media;
    // The edit never reaches past the samples the track holds.
    const uint64_t rest = media > m_edts->skip() ? media - m_edts->skip() : 0;
    return m_edts->play() < rest ? m_edts->play() : rest;
}

uint32_t CBox_trak::movieDuration()
{
    return movieUnits(playedDuration(), m_timescale);
}

// Passes the current duration to the track header and the edit list, then sums the children. Both
// are fixed-length boxes, so the duration never alters the sizes.
uint32_t CBox_trak::updateBoxSize()
{
    m_tkhd->setDuration(movieDuration());
    if (m_edts)
        m_edts->setSegment(movieDuration());
    return CBox_container::updateBoxSize();
}

CBox_container::Children CBox_trak::children() const
{
    // File order of the boxes; m_edts stays null, and is skipped, until setEdit creates it.
    return {m_tkhd, m_edts, m_mdia};
}

// --- edts, elst ----------------------------------------------------------------------------

CBox_edts::CBox_edts(int variant) : CBox_container(boxEdts, variant), m_elst(new CBox_elst(variant))
{
    updateBoxSize();
}

CBox_edts::~CBox_edts()
{
    delete m_elst;
}

CBox_container::Children CBox_edts::children() const
{
    return {m_elst};
}

CBox_elst::CBox_elst(int variant) : CBox(boxElst, variant, 20), m_segment(0), m_skip(0), m_play(0) {}

uint32_t CBox_elst::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(0); // version 0, no flags
    o.u32(1); // one edit
    // The segment length is in movie units (90000 per second), whereas the media start that
    // follows is in the track's own timescale.
    o.u32(m_segment);
    o.u32(m_skip);
    o.u32(0x00010000); // media rate 1.0
    return o.count();
}

CBox_tkhd::CBox_tkhd(int variant)
    : CBox(boxTkhd, variant, 84), m_flags(15), m_creation(0), m_trackId(0), m_duration(0), m_volume(0), m_width(0),
      m_height(0) {}

// Reads info unchecked: CBox_trak::setTrackInfo has already turned null away.
void CBox_tkhd::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    // The low bits mark a track as enabled and used in the movie. The extension track carries
    // none, so players leave it out of normal playback.
    m_flags = trackType == trackExtension ? 0 : 15;
    m_creation = mp4Now();
    m_trackId = uint32_t(trackType);
    if (trackType == trackVideo) {
        // Dimensions are 16.16 fixed point: 1920 becomes 0x07800000.
        m_width = uint32_t(info->width) << 16;
        m_height = uint32_t(info->height) << 16;
    }
    if (trackType == trackAudio)
        m_volume = 0x0100;
}

uint32_t CBox_tkhd::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(m_flags);
    o.u32(m_creation);
    o.u32(m_creation);
    o.u32(m_trackId);
    o.u32(0);
    o.u32(m_duration);
    o.zeros(8);
    o.u16(0);
    o.u16(0);
    o.u16(m_volume);
    o.u16(0);
    o.matrix();
    o.u32(m_width);
    o.u32(m_height);
    return o.count();
}

// --- mdia, mdhd, hdlr ----------------------------------------------------------------------

CBox_mdia::CBox_mdia(int variant)
    : CBox_container(boxMdia, variant), m_mdhd(new CBox_mdhd(variant)), m_hdlr(new CBox_hdlr(variant)),
      m_minf(new CBox_minf(variant))
{
    updateBoxSize();
}

CBox_mdia::~CBox_mdia()
{
    delete m_mdhd;
    delete m_hdlr;
    delete m_minf;
}

void CBox_mdia::setTimescale(uint32_t timescale)
{
    m_mdhd->setTimescale(timescale);
}

void CBox_mdia::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    m_hdlr->setTrackInfo(trackType, info);
    m_minf->setTrackInfo(trackType, info);
    updateBoxSize();
}

// Leaves the sizes stale on purpose of order: CBox_trak::addSample refreshes the whole subtree
// once the sample has gone through.
void CBox_mdia::addSample(int trackType, Mp4SampleInfo* sample)
{
    m_minf->addSample(trackType, sample);
}

uint64_t CBox_mdia::getDuration()
{
    return m_minf->getDuration();
}

uint32_t CBox_mdia::updateBoxSize()
{
    // The version 0 header has 32 bits for the duration, so the 64-bit value keeps its low half.
    m_mdhd->setDuration(uint32_t(getDuration()));
    return CBox_container::updateBoxSize();
}

CBox_container::Children CBox_mdia::children() const
{
    return {m_mdhd, m_hdlr, m_minf};
}

CBox_mdhd::CBox_mdhd(int variant) : CBox(boxMdhd, variant, 24), m_creation(mp4Now()), m_timescale(0), m_duration(0) {}

uint32_t CBox_mdhd::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(0);
    o.u32(m_creation);
    o.u32(m_creation);
    o.u32(m_timescale);
    o.u32(m_duration);
    // Language code "und", three letters of five bits each (21, 14, 4), for undetermined.
    o.u16(0x55C4);
    o.u16(0);
    return o.count();
}

CBox_hdlr::CBox_hdlr(int variant) : CBox(boxHdlr, variant), m_handler("vide"), m_name("VideoHandler")
{
    // 24 fixed bytes plus the name and its terminating zero. "VideoHandler" has 12 characters, so
    // the payload is 37 bytes and the box 45.
    m_payloadSize = 25 + uint32_t(std::strlen(m_name));
    updateBoxSize();
}

void CBox_hdlr::setTrackInfo(int trackType, const Mp4TrackInfo*)
{
    if (trackType == trackAudio) {
        m_handler = "soun";
        m_name = "SoundHandler";
    } else if (trackType == trackExtension) {
        m_handler = "QZAV";
        m_name = "QZAVExtHandler";
    } else {
        m_handler = "vide";
        m_name = "VideoHandler";
    }
    // The handler name differs in length between track types, so the size has to be derived again.
    m_payloadSize = 25 + uint32_t(std::strlen(m_name));
    updateBoxSize();
}

uint32_t CBox_hdlr::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(0);
    o.u32(0);
    o.text4(m_handler);
    o.zeros(12);
    o.bytes(m_name, std::strlen(m_name) + 1);
    return o.count();
}

// --- minf and its headers ------------------------------------------------------------------

CBox_minf::CBox_minf(int variant)
    : CBox_container(boxMinf, variant), m_mediaHeader(nullptr), m_dinf(new CBox_dinf(variant)), m_stbl(new CBox_stbl(variant))
{
    updateBoxSize();
}

CBox_minf::~CBox_minf()
{
    delete m_mediaHeader;
    delete m_dinf;
    delete m_stbl;
}

// Creates the media header that fits the track type, once. The extension track has none, and the
// null pointer is skipped in the child list.
void CBox_minf::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    if (!m_mediaHeader) {
        if (trackType == trackVideo)
            m_mediaHeader = new CBox_vmhd(mp4VariantMp4);
        else if (trackType == trackAudio)
            m_mediaHeader = new CBox_smhd(mp4VariantMp4);
    }
    m_dinf->setTrackInfo(trackType, info);
    m_stbl->setTrackInfo(trackType, info);
    updateBoxSize();
}

void CBox_minf::addSample(int trackType, Mp4SampleInfo* sample)
{
    m_stbl->addSample(trackType, sample);
}

uint64_t CBox_minf::getDuration()
{
    return m_stbl->getDuration();
}

CBox_container::Children CBox_minf::children() const
{
    return {m_mediaHeader, m_dinf, m_stbl};
}

CBox_vmhd::CBox_vmhd(int variant) : CBox(boxVmhd, variant, 12) {}

uint32_t CBox_vmhd::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    // The version and flags word: the format requires flag 1 in a video media header. Graphics
    // mode and colour stay zero.
    o.u32(1);
    o.zeros(8);
    return o.count();
}

CBox_smhd::CBox_smhd(int variant) : CBox(boxSmhd, variant, 8) {}

uint32_t CBox_smhd::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    std::memset(buffer, 0, 8);
    return 8;
}

CBox_url::CBox_url(int variant) : CBox(boxUrl, variant, 4) {}

uint32_t CBox_url::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    // Flag 1 states that the media lies in this same file, so no location string follows.
    writeBigEndian32(buffer, 1);
    return 4;
}

CBox_dref::CBox_dref(int variant) : CBox_headed(boxDref, variant, new CBox_url(variant))
{
    updateBoxSize();
}

uint32_t CBox_dref::headLength() const
{
    return 8;
}

uint32_t CBox_dref::writeHead(uint8_t* buffer)
{
    Out o(buffer);
    // Version and flags, then the number of entries, which is the single 'url ' child.
    o.u32(0);
    o.u32(1);
    return o.count();
}

CBox_dinf::CBox_dinf(int variant) : CBox_container(boxDinf, variant), m_dref(new CBox_dref(variant))
{
    updateBoxSize();
}

CBox_dinf::~CBox_dinf()
{
    delete m_dref;
}

CBox_container::Children CBox_dinf::children() const
{
    return {m_dref};
}

// --- stbl and its tables -------------------------------------------------------------------

CBox_stbl::CBox_stbl(int variant)
    : CBox_container(boxStbl, variant), m_trackType(0), m_stsd(new CBox_stsd(variant)), m_stts(new CBox_stts(variant)),
      m_stss(new CBox_stss(variant)), m_stsc(new CBox_stsc(variant)), m_stsz(new CBox_stsz(variant)),
      m_offsets(is64(variant) ? static_cast<CBox*>(new CBox_co64(variant))
                                                                         : static_cast<CBox*>(new CBox_stco(variant)))
{
    updateBoxSize();
}

CBox_stbl::~CBox_stbl()
{
    delete m_stsd;
    delete m_stts;
    delete m_stss;
    delete m_stsc;
    delete m_stsz;
    delete m_offsets;
}

void CBox_stbl::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    // Must be set before the size update, because children() decides by it whether 'stss' belongs
    // to the box.
    m_trackType = trackType;
    m_stsd->setTrackInfo(trackType, info);
    m_stts->setTrackInfo(trackType, info);
    updateBoxSize();
}

// The order matters: the sample entry runs first because its 'esds' may move configuration bytes
// out of the sample, and 'stsz' must record the length that is left. The tables dereference the
// sample, relying on CBox_trak to have dropped null.
void CBox_stbl::addSample(int trackType, Mp4SampleInfo* sample)
{
    m_stsd->addSample(trackType, sample);
    m_stts->addSample(trackType, sample);
    if (m_trackType == trackVideo)
        m_stss->addSample(trackType, sample);
    m_stsz->addSample(trackType, sample);
    m_offsets->addSample(trackType, sample);
}

uint64_t CBox_stbl::getDuration()
{
    return m_stts->getDuration();
}

CBox_container::Children CBox_stbl::children() const
{
    // Sync samples are listed for video alone.
    return {m_stsd, m_stts, m_trackType == trackVideo ? m_stss : nullptr, m_stsc, m_stsz, m_offsets};
}

CBox_stsd::CBox_stsd(int variant) : CBox_headed(boxStsd, variant, nullptr)
{
    updateBoxSize();
}

// Picks the sample entry from the track type and codec number. It runs once, so a child already
// created is never overwritten.
void CBox_stsd::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    if (m_configured || !info)
        return;
    if (trackType == trackVideo) {
        switch (info->encodeType) {
        case 1: m_child = new CBox_mp4v(m_variant); break;
        case 2:
        case 4: m_child = new CBox_avc1(m_variant); break;
        case 3: m_child = new CBox_jpeg(m_variant); break;
        case 12: m_child = new CBox_hev1(m_variant); break;
        // An unknown video codec leaves no child: the table then announces 0 entries and the box
        // is its 8-byte head alone.
        default: break;
        }
    } else if (trackType == trackAudio) {
        m_child = new CBox_mp4a(m_variant);
    } else if (trackType == trackExtension) {
        m_child = new CBox_qzav(mp4VariantMp4);
    }
    m_configured = 1;
    configureChild(trackType, info);
}

uint32_t CBox_stsd::headLength() const
{
    return 8;
}

uint32_t CBox_stsd::writeHead(uint8_t* buffer)
{
    Out o(buffer);
    o.u32(0);
    // The entry count has to agree with what the base class writes after this head.
    o.u32(m_child ? 1 : 0);
    return o.count();
}

CBox_stts::CBox_stts(int variant) : CBox(boxStts, variant, 16), m_count(0), m_delta(0), m_timescale(0) {}

// Fixes one duration for every sample of the track, which is why the table needs just a single
// run.
void CBox_stts::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    if (trackType == trackVideo) {
        m_timescale = 90000;
        // Whole units per frame: 30 frames per second give 3000. A missing or negative rate falls
        // back to 3600, which is 25 frames per second.
        m_delta = info->frameRate > 0 ? 90000u / uint32_t(info->frameRate) : 3600u;
    } else if (trackType == trackAudio) {
        m_timescale = uint32_t(info->sampleRate);
        // Samples per compressed audio frame: 1152 for the type that 'esds' marks as MPEG audio,
        // 1024 for the rest.
        m_delta = info->encodeType == 31 ? 1152 : 1024;
    } else {
        m_timescale = 0;
        m_delta = 0;
    }
}

void CBox_stts::addSample(int, Mp4SampleInfo*)
{
    ++m_count;
}

uint32_t CBox_stts::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(0);
    o.u32(1);
    o.u32(m_count);
    o.u32(m_delta);
    return o.count();
}

CBox_stss::CBox_stss(int variant) : CBox(boxStss, variant, 8), m_sampleNumber(1)
{
    // Avoids repeated reallocation while the first samples arrive; the table can still grow beyond
    // this.
    m_entries.reserve(2048);
}

void CBox_stss::addSample(int, Mp4SampleInfo* sample)
{
    // These two subtypes count as sync points, where a player may start decoding. If samples 1 and
    // 26 are such, the table holds 1 and 26 and the payload is 16 bytes.
    if ((sample->subType == 0 || sample->subType == 18) && pushEntry(m_entries, m_sampleNumber))
        m_payloadSize += 4;
    // Counts every sample, listed or not, since the entries are sample numbers starting at 1.
    ++m_sampleNumber;
}

uint32_t CBox_stss::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(0);
    o.u32(uint32_t(m_entries.size()));
    o.u32s(m_entries);
    return o.count();
}

CBox_stsc::CBox_stsc(int variant) : CBox(boxStsc, variant, 20) {}

uint32_t CBox_stsc::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(0);
    // One run, starting at chunk 1, with one sample per chunk and sample description 1. It holds
    // for the whole track because the offset table gets one entry per sample.
    o.u32(1);
    o.u32(1);
    o.u32(1);
    o.u32(1);
    return o.count();
}

CBox_stsz::CBox_stsz(int variant) : CBox(boxStsz, variant, 12)
{
    m_entries.reserve(2048);
}

void CBox_stsz::addSample(int, Mp4SampleInfo* sample)
{
    if (pushEntry(m_entries, sample->length))
        m_payloadSize += 4;
}

uint32_t CBox_stsz::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(0);
    // A common sample size of 0 tells readers that each sample has its own entry in the table.
    o.u32(0);
    o.u32(uint32_t(m_entries.size()));
    o.u32s(m_entries);
    return o.count();
}

CBox_chunkOffsets::CBox_chunkOffsets(uint32_t typeIndex, int variant) : CBox(typeIndex, variant, 8), m_count(0) {}

// Entries are stored already in big-endian form, so writing is a plain copy. Count and payload
// size move only if the append worked, which keeps the box consistent after a failure.
void CBox_chunkOffsets::appendEntry(const uint8_t* entry, uint32_t width)
{
    if (m_entries.append(entry, width) == packageOk) {
        ++m_count;
        m_payloadSize += width;
    }
}

uint32_t CBox_chunkOffsets::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u32(0);
    o.u32(m_count);
    o.bytes(m_entries.data(), m_entries.length());
    return o.count();
}

CBox_stco::CBox_stco(int variant) : CBox_chunkOffsets(boxStco, variant) {}

void CBox_stco::addSample(int, Mp4SampleInfo* sample)
{
    uint8_t be[4];
    // This layout has 32 bits per entry and stores the low half of the offset; 'co64' stores both
    // halves.
    writeBigEndian32(be, uint32_t(sample->offset));
    appendEntry(be, 4);
}

CBox_co64::CBox_co64(int variant) : CBox_chunkOffsets(boxCo64, variant) {}

void CBox_co64::addChunkOffset64(uint32_t low, uint32_t high)
{
    uint8_t be[8];
    writeBigEndian64(be, low, high);
    appendEntry(be, 8);
}

void CBox_co64::addSample(int, Mp4SampleInfo* sample)
{
    addChunkOffset64(uint32_t(sample->offset), uint32_t(sample->offset >> 32));
}

// --- decoder configurations ----------------------------------------------------------------

CBox_esds::CBox_esds(int variant) : CBox(boxEsds, variant), m_trackType(0), m_encodeType(0)
{
    resize();
}

// 13 bytes are the fixed part: object type, stream type and 11 bytes of buffer size and bit rates.
// The extra 5 are the nested tag and its four-byte size.
uint32_t CBox_esds::decoderConfigLength() const
{
    // With a specific configuration the descriptor carries it in a tag of its own.
    return m_config.empty() ? 13 : uint32_t(m_config.size()) + 18;
}

void CBox_esds::resize()
{
    // The 23 bytes around the decoder configuration are 4 of version and flags, 5 + 3 of the outer
    // descriptor, 5 of the decoder tag and size, and 6 of the closing descriptor. Two bytes of AAC
    // configuration give 20 + 23 = 43.
    m_payloadSize = decoderConfigLength() + 23;
    updateBoxSize();
}

void CBox_esds::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    if (m_configured || !info)
        return;
    m_trackType = trackType;
    m_encodeType = info->encodeType;
    m_config.clear();
    uint8_t asc[2];
    // Audio gets its configuration here from rate and channels. Without one the nested descriptor
    // is left out; video obtains its bytes later, in addSample.
    if (trackType == trackAudio && info->encodeType == 26 && aacAudioSpecificConfig(info->sampleRate, info->channels, asc))
        m_config.assign(asc, asc + 2);
    m_configured = 1;
    resize();
}

void CBox_esds::addSample(int, Mp4SampleInfo* sample)
{
    // MPEG-4 Part 2: the configuration run in front of a key frame's first picture.
    if (m_trackType != trackVideo || !sample || sample->subType != 0 || !sample->data)
        return;
    const uint8_t* d = sample->data;
    const uint32_t n = sample->length;
    uint32_t begin = n;
    // Looks for the first start code 00 00 01 whose fourth byte introduces configuration data. The
    // bound i + 4 <= n keeps that fourth byte inside the sample.
    for (uint32_t i = 0; i + 4 <= n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            const uint8_t c = d[i + 3];
            if (c == 0x00 || c == 0x01 || c == 0x20 || c == 0xB0 || c == 0xB2 || c == 0xB3 || c == 0xB5) {
                begin = i;
                break;
            }
        }
    }
    if (begin == n)
        return;
    uint32_t end = n;
    // The run ends at the first 0xB6 start code, which opens the coded picture.
    for (uint32_t i = begin + 4; i + 4 <= n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB6) {
            end = i;
            break;
        }
    if (end == n) {
        m_config.clear();
    } else {
        const uint32_t run = end - begin;
        // Copied before the sample is trimmed, as the bytes come from the sample itself. In a
        // 1000-byte sample starting with 40 such bytes, m_config receives 40 and 960 remain. Each
        // later key frame replaces the configuration.
        m_config.assign(d + begin, d + end);
        sample->data += run;
        sample->length -= run;
    }
    // The configuration length is part of the payload size, so it has to be derived again whenever
    // m_config changes.
    resize();
}

uint32_t CBox_esds::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    const uint32_t L = uint32_t(m_config.size());
    const uint32_t decoderConfig = decoderConfigLength();
    // Object type codes: 0x20 for MPEG-4 video, 0x40 for AAC, 0x69 for MPEG-2 audio layers such as
    // MP3.
    uint8_t objectType = 0x20;
    if (m_trackType == trackAudio)
        objectType = m_encodeType == 31 ? 0x69 : 0x40;
    Out o(buffer);
    o.u32(0);
    o.u8(0x03);
    // Covers what follows in the outer descriptor: 3 bytes of ID and flags, 5 of tag and size, the
    // decoder configuration and 6 of the last descriptor.
    o.descriptorSize(decoderConfig + 14);
    o.u16(m_trackType == trackAudio ? 2 : 1);
    o.u8(0x10);
    o.u8(0x04);
    o.descriptorSize(decoderConfig);
    o.u8(objectType);
    // Stream type in the upper six bits (5 audio, 4 video), then a zero upstream bit and a
    // reserved one bit.
    o.u8(m_trackType == trackAudio ? 0x15 : 0x11);
    o.zeros(11);
    if (L) {
        o.u8(0x05);
        o.descriptorSize(L);
        o.bytes(m_config.data(), L);
    }
    // Sync layer descriptor with the predefined value 2, the one meant for MP4 files.
    o.u8(0x06);
    o.descriptorSize(1);
    o.u8(0x02);
    return o.count();
}

CBox_avcC::CBox_avcC(int variant) : CBox(boxAvcC, variant, 11), m_spsLength(0), m_ppsLength(0) {}

// Extracts the H.264 parameter sets from the track's initial data. The all-ones result signals
// failure and is stored as length 0, so that it never enters the size sum.
void CBox_avcC::setTrackInfo(int, const Mp4TrackInfo* info)
{
    if (m_configured || !info)
        return;
    uint32_t n = CAvcConvert::getSps(info->data, info->length, m_sps, sizeof m_sps);
    m_spsLength = n == 0xFFFFFFFFu ? 0 : n;
    n = CAvcConvert::getPps(info->data, info->length, m_pps, sizeof m_pps);
    m_ppsLength = n == 0xFFFFFFFFu ? 0 : n;
    m_configured = 1;
    // The 11 fixed bytes include both length fields, which WriteData emits even when a set is
    // empty.
    m_payloadSize = 11 + m_spsLength + m_ppsLength;
    updateBoxSize();
}

uint32_t CBox_avcC::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.u8(1);
    // Profile, compatibility and level are the three bytes after the SPS's NAL header. Without a
    // usable SPS, Main profile at level 3.0 is announced.
    if (m_spsLength >= 4) {
        o.u8(m_sps[1]);
        o.u8(m_sps[2]);
        o.u8(m_sps[3]);
    } else {
        o.u8(0x4D);
        o.u8(0x40);
        o.u8(0x1E);
    }
    // Six reserved one bits and the value 3: each unit in the samples has a length prefix of 3 + 1
    // = 4 bytes.
    o.u8(0xFF);
    // Three reserved one bits above a five-bit SPS count.
    o.u8(0xE0 | (m_spsLength ? 1 : 0));
    o.u16(m_spsLength);
    o.bytes(m_sps, m_spsLength);
    o.u8(m_ppsLength ? 1 : 0);
    o.u16(m_ppsLength);
    o.bytes(m_pps, m_ppsLength);
    return o.count();
}

// --- sample entries ------------------------------------------------------------------------

CBox_visual::CBox_visual(uint32_t typeIndex, int variant, CBox* child)
    : CBox_headed(typeIndex, variant, child), m_width(0), m_height(0)
{
    updateBoxSize();
}

void CBox_visual::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    if (!info)
        return;
    m_width = uint16_t(info->width);
    m_height = uint16_t(info->height);
    configureChild(trackType, info);
}

uint32_t CBox_visual::headLength() const
{
    // The common 76 bytes plus the two written after them in writeHead.
    return 78;
}

uint32_t CBox_visual::writeHead(uint8_t* buffer)
{
    Out o(buffer);
    o.visualHead(m_width, m_height);
    // The predefined field of -1 that closes the fixed part of a visual entry.
    o.u16(0xFFFF);
    return o.count();
}

CBox_avc1::CBox_avc1(int variant) : CBox_visual(boxAvc1, variant, new CBox_avcC(variant)) {}

CBox_hev1::CBox_hev1(int variant) : CBox_visual(boxHev1, variant, new CBox_hvcC(variant)) {}

CBox_hvcC::CBox_hvcC(int variant) : CBox(boxHvcC, variant)
{
    // One array per parameter set type, in the order 32 (VPS), 33 (SPS), 34 (PPS); an array
    // without a unit has count 0 and is not written.
    for (int k = 0; k < 3; ++k)
        m_arrays[k] = Array{uint8_t(32 + k), 0, {}, 0};
    updateBoxSize();
}

namespace {
// The first unit of one H.265 type: from its NAL header to the next start code or the end.
bool findHevcUnit(const uint8_t* d, uint32_t n, int type, const uint8_t** unit, uint32_t* length)
{
    // The type sits in six bits below the top bit of the first header byte: 0x42 gives (0x42 >> 1)
    // & 0x3F = 33, an SPS.
    for (uint32_t i = 0; i + 3 < n; ++i) {
        if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && ((d[i + 3] >> 1) & 0x3F) == type))
            continue;
        const uint32_t start = i + 3;
        uint32_t end = n;
        for (uint32_t j = start; j + 2 < n; ++j) {
            // Also checks for the four-byte form, so that its leading zero is not taken as part of
            // this unit.
            if (d[j] == 0 && d[j + 1] == 0 && (d[j + 2] == 1 || (j + 3 < n && d[j + 2] == 0 && d[j + 3] == 1))) {
                end = j;
                break;
            }
        }
        *unit = d + start;
        *length = end - start;
        return true;
    }
    return false;
}
} // namespace

// Fills the arrays from the first unit of each type. It runs once, since a second pass would raise
// arrayCount again.
void CBox_hvcC::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    if (trackType != trackVideo || !info || !info->data || m_configured)
        return;
    m_configured = 1;
    for (Array& a : m_arrays) {
        const uint8_t* unit = nullptr;
        uint32_t length = 0;
        // With its two-byte length prefix a unit takes at most 256 bytes of the slot. A missing or
        // longer one leaves the array out, and the others are still used.
        if (!findHevcUnit(info->data, info->length, a.type, &unit, &length) || length > 254 || length == 0)
            continue;
        a.slot[0] = uint8_t(length >> 8);
        a.slot[1] = uint8_t(length);
        std::memcpy(a.slot + 2, unit, length);
        a.used = length + 2;
        a.count = 1;
        // Raised before the SPS is parsed; readHevcSps works on a copy of the configuration and so
        // carries this count along.
        ++m_config.arrayCount;
        if (a.type == 33)
            readHevcSps(unit, int(length), &m_config);
    }
    updateBoxSize();
}

uint32_t CBox_hvcC::updateBoxSize()
{
    // 23 fixed bytes, then per array one type byte, a two-byte unit count and the prefixed unit. A
    // 24-byte VPS adds 3 + 26 = 29.
    uint32_t payload = 23;
    for (const Array& a : m_arrays)
        if (a.count)
            payload += 3 + a.used;
    m_payloadSize = payload;
    return CBox::updateBoxSize();
}

uint32_t CBox_hvcC::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    const HevcConfig& c = m_config;
    o.u8(c.version);
    o.u8(c.profileByte);
    o.u32(c.compatibility);
    o.u16(c.constraint[0]);
    o.u16(c.constraint[1]);
    o.u16(c.constraint[2]);
    o.u8(c.level);
    o.u16(c.minSpatialSegmentation);
    o.u8(c.parallelism);
    o.u8(c.chroma);
    o.u8(c.lumaDepth);
    o.u8(c.chromaDepth);
    o.u16(c.averageFrameRate);
    o.u8(c.lengthByte);
    o.u8(c.arrayCount);
    for (const Array& a : m_arrays) {
        // Skips the same arrays as updateBoxSize, and arrayCount above must equal the number
        // written here.
        if (!a.count)
            continue;
        o.u8(a.type);
        o.u16(a.count);
        o.bytes(a.slot, a.used);
    }
    return o.count();
}

namespace {
// Reads bits from the highest downwards. Running out of data clears ok for good and yields zeros,
// so a parser can read a whole sequence and test ok once at the end.
struct Bits
{
    const uint8_t* p;
    size_t n;
    size_t bit = 0;
    bool ok = true;
    // Counts above 32 serve to skip bits: the position advances fully, while the value keeps only
    // the last 32.
    uint32_t read(int count)
    {
        uint32_t v = 0;
        for (int k = 0; k < count; ++k) {
            if (bit >= n * 8) {
                ok = false;
                return 0;
            }
            v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1);
            ++bit;
        }
        return v;
    }
    // Exp-Golomb number: count the zeros before the first one bit, then read that many bits. 00101
    // has two zeros and the remainder 01, giving 3 + 1 = 4.
    uint32_t ue()
    {
        int zeros = 0;
        while (ok && read(1) == 0) {
            // Caps the prefix at 31 so that the shift below stays within 32 bits.
            if (++zeros > 31) {
                ok = false;
                return 0;
            }
        }
        if (!ok)
            return 0;
        return (zeros ? ((1u << zeros) - 1 + read(zeros)) : 0);
    }
};
} // namespace

// Parses an SPS, NAL header included, for the profile, level, chroma and bit depth fields of
// 'hvcC'. It returns 0 on success and -1 otherwise, and *out changes only on success.
int readHevcSps(const uint8_t* unit, int length, HevcConfig* out)
{
    if (!unit || length <= 0 || !out)
        return -1;
    uint8_t raw[256];
    size_t n = 0;
    // The fields needed lie near the start, so at most 256 bytes are unpacked, which is also the
    // capacity of raw.
    const int take = length > 256 ? 256 : length;
    for (int i = 0; i < take; ++i) {
        // Encoders insert a 3 after two zero bytes so that no start code appears in the data: 00
        // 00 03 01 stands for 00 00 01. Left in, it would shift all later fields.
        if (i >= 2 && unit[i] == 3 && unit[i - 1] == 0 && unit[i - 2] == 0)
            continue; // emulation prevention
        raw[n++] = unit[i];
    }
    Bits b{raw, n};
    b.read(1);
    if (b.read(6) != 33)
        return -1;
    b.read(6);
    b.read(3);
    b.read(4);
    // Number of sub-layers below the highest. Three bits allow at most 7, which the 8-element
    // arrays below can hold.
    const uint32_t m = b.read(3);
    b.read(1);
    // Starts from the caller's values so that fields not parsed here survive the final assignment.
    HevcConfig c = *out;
    c.profileByte = uint8_t(b.read(8));
    c.compatibility = b.read(32);
    c.constraint[0] = uint16_t(b.read(16));
    c.constraint[1] = uint16_t(b.read(16));
    c.constraint[2] = uint16_t(b.read(16));
    c.level = uint8_t(b.read(8));
    bool profile[8] = {}, level[8] = {};
    for (uint32_t k = 0; k < m; ++k) {
        profile[k] = b.read(1) != 0;
        level[k] = b.read(1) != 0;
    }
    // When there are sub-layers, the flag pairs are padded to 8 entries: with m = 2, six more
    // pairs follow.
    if (m > 0)
        for (uint32_t k = m; k < 8; ++k)
            b.read(2);
    // Sub-layer profile (88 bits) and level (8 bits) are present only where flagged. They are
    // skipped just to reach the fields behind them.
    for (uint32_t k = 0; k < m; ++k) {
        if (profile[k])
            b.read(88);
        if (level[k])
            b.read(8);
    }
    // Sequence parameter set ID, read to move past it.
    b.ue();
    const uint32_t chroma = b.ue();
    // Chroma format 3 (4:4:4) has one additional bit for separately coded planes.
    if (chroma == 3)
        b.read(1);
    // Picture width and height, not needed because the visual entry takes them from the track
    // info.
    b.ue();
    b.ue();
    // Optional cropping window with four offsets.
    if (b.read(1)) {
        for (int k = 0; k < 4; ++k)
            b.ue();
    }
    const uint32_t luma = b.ue();
    const uint32_t chromaDepth = b.ue();
    if (!b.ok)
        return -1; // an SPS that ends early keeps the defaults
    // The unused upper bits must be ones in 'hvcC'. Depths are stored minus 8, so 10-bit luma is 2
    // and becomes 0xFA.
    c.chroma = uint8_t(0xFC | (chroma & 3));
    c.lumaDepth = uint8_t(0xF8 | (luma & 7));
    c.chromaDepth = uint8_t(0xF8 | (chromaDepth & 7));
    *out = c;
    return 0;
}
CBox_mp4v::CBox_mp4v(int variant) : CBox_visual(boxMp4v, variant, new CBox_esds(variant)) {}
// Motion JPEG needs no decoder configuration, hence no child box.
CBox_jpeg::CBox_jpeg(int variant) : CBox_visual(boxJpeg, variant, nullptr) {}

CBox_qzav::CBox_qzav(int variant) : CBox(boxQzav, variant, 77) {}

uint32_t CBox_qzav::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    Out o(buffer);
    o.visualHead(0, 0);
    // Together with the 76 bytes of the visual head this makes up the 77 given in the constructor.
    o.u8(0xFF);
    return o.count();
}

namespace {
// The entry's decoder configuration: 'wave' in QuickTime, 'esds' elsewhere, none inside 'wave'.
CBox* audioConfiguration(int variant)
{
    if (isMov(variant))
        return new CBox_wave(variant);
    return variant == mp4VariantWaveEntry ? nullptr : new CBox_esds(variant);
}
} // namespace

CBox_mp4a::CBox_mp4a(int variant)
    : CBox_headed(boxMp4a, variant, audioConfiguration(variant)), m_channels(2), m_sampleSize(16), m_sampleRate(0)
{
    updateBoxSize();
}

void CBox_mp4a::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    if (!info)
        return;
    m_channels = uint16_t(info->channels);
    m_sampleSize = uint16_t(info->bitsPerSample);
    m_sampleRate = uint32_t(info->sampleRate);
    configureChild(trackType, info);
}

// Must match writeHead in each layout: 4 bytes inside 'wave', 28 in MP4, and 16 more for the
// QuickTime version 1 fields.
uint32_t CBox_mp4a::headLength() const
{
    if (m_variant == mp4VariantWaveEntry)
        return 4;
    return isMov(m_variant) ? 44 : 28;
}

uint32_t CBox_mp4a::writeHead(uint8_t* buffer)
{
    Out o(buffer);
    if (m_variant == mp4VariantWaveEntry) {
        o.u32(0);
        return o.count();
    }
    const bool mov = isMov(m_variant);
    o.zeros(6);
    o.u16(1);
    // Version 1 of the QuickTime sound description announces the four additional words at the end.
    o.u16(mov ? 1 : 0);
    o.u16(0);
    o.u32(0);
    o.u16(m_channels);
    o.u16(m_sampleSize);
    // -2 as a 16-bit value, QuickTime's mark for variable-rate compressed audio.
    o.u16(mov ? 0xFFFE : 0);
    o.u16(0);
    // The rate is 16.16 fixed point: 44100 becomes 0xAC440000.
    o.u32(m_sampleRate << 16);
    if (mov) {
        // Samples per packet, bytes per packet, bytes per frame and bytes per sample.
        o.u32(1024);
        o.u32(0);
        o.u32(0);
        o.u32(2);
    }
    return o.count();
}

CBox_frma::CBox_frma(int variant) : CBox(boxFrma, variant, 4) {}

uint32_t CBox_frma::WriteData(uint8_t* buffer)
{
    if (!buffer)
        return 0;
    std::memcpy(buffer, "mp4a", 4);
    return 4;
}

// Starts without children, so an unconfigured box is an empty 8-byte header; setTrackInfo creates
// all three together.
CBox_wave::CBox_wave(int variant) : CBox_container(boxWave, variant), m_frma(nullptr), m_mp4a(nullptr), m_esds(nullptr)
{
    updateBoxSize();
}

CBox_wave::~CBox_wave()
{
    delete m_frma;
    delete m_mp4a;
    delete m_esds;
}

void CBox_wave::setTrackInfo(int trackType, const Mp4TrackInfo* info)
{
    // m_frma stands for all three boxes, so a repeated call neither leaks nor reconfigures them.
    if (!m_frma) {
        m_frma = new CBox_frma(m_variant);
        // The nested entry uses its own variant, which shortens its head to 4 bytes and gives it
        // no child; the real configuration sits next to it in m_esds.
        m_mp4a = new CBox_mp4a(mp4VariantWaveEntry);
        m_esds = new CBox_esds(mp4VariantMp4);
        m_esds->setTrackInfo(trackType, info);
    }
    updateBoxSize();
}

CBox_container::Children CBox_wave::children() const
{
    return {m_frma, m_mp4a, m_esds};
}

} // namespace StreamPackage
} // namespace Orvex
