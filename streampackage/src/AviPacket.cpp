/*
 * Writes an AVI file that can grow past one RIFF segment. Frames become chunks in the first
 * segment, which ends with a legacy idx1 index; once it passes the size limit, further frames go
 * to AVIX segments, each with its own standard indexes. The header list has a fixed size and is
 * written twice, provisionally at start and with the final counts and super indexes at stop, so
 * both versions must fill the same bytes. Calls run start, inputFrame repeatedly, then stop.
 * Segments keep a file offset, a position within the segment and an offset within the movi list,
 * and these advance together.
 */
#include "StreamPackage/AviPacket.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace Orvex {
namespace StreamPackage {

namespace {

// Whole size with the 8-byte chunk head: 12 for LIST and strl, 64 for strh, 48 for strf and 1032
// for the super index. Audio differs only in its 26-byte strf.
const uint32_t kVideoStreamList = 1156;
const uint32_t kAudioStreamList = 1134;
// 12 bytes for LIST and odml, plus a dmlh chunk of 8 + 248.
const uint32_t kOdmlList = 268;
// File position of the first frame chunk: a 12-byte RIFF head, the 4104-byte header list and the
// 12-byte movi head.
const uint32_t kFirstHead = 4128;

void putLe32(PackageBuffer& b, uint32_t v)
{
    uint8_t t[4];
    writeLittleEndian32(t, v);
    b.append(t, 4);
}

void putLe16(PackageBuffer& b, uint32_t v)
{
    uint8_t t[2];
    writeLittleEndian16(t, v);
    b.append(t, 2);
}

void putLe64(PackageBuffer& b, uint64_t v)
{
    putLe32(b, uint32_t(v));
    putLe32(b, uint32_t(v >> 32));
}

void putCode(PackageBuffer& b, const char* code)
{
    b.append(code, 4);
}

void putZeros(PackageBuffer& b, uint32_t n)
{
    if (uint8_t* p = b.reserve(n)) {
        std::memset(p, 0, n);
        b.commit(n);
    }
}

uint32_t fourcc(const char* s)
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Null for an unlisted type; the header then carries 0 as the codec code.
const char* handlerOf(int encodeType)
{
    switch (encodeType) {
    case 1: return "XVID";
    case 2:
    case 4: return "H264";
    case 3: return "MJPG";
    default: return nullptr;
    }
}

// Only reports a size mismatch on the console; writing goes on. The text must hold two %d fields,
// booked size first.
void check(const char* text, uint32_t booked, uint32_t actual)
{
    if (booked != actual)
        std::printf(text, int(booked), int(actual));
}

// One "strh" chunk; both streams carry the picture size as their frame rectangle.
void streamHeader(PackageBuffer& out, const char* type, uint32_t handler, uint32_t scale, uint32_t rate,
                  uint32_t length, uint32_t bufferSize, uint32_t sampleSize, int width, int height)
{
    const uint32_t at = out.length();
    putCode(out, "strh");
    putLe32(out, 56);
    putCode(out, type);
    putLe32(out, handler);
    putLe32(out, 0); // flags
    putLe16(out, 0); // priority
    putLe16(out, 0); // language
    putLe32(out, 0); // initial frames
    putLe32(out, scale);
    putLe32(out, rate);
    putLe32(out, 0); // start
    putLe32(out, length);
    putLe32(out, bufferSize);
    putLe32(out, 0xFFFFFFFFu); // quality
    putLe32(out, sampleSize);
    putLe16(out, 0);
    putLe16(out, 0);
    putLe16(out, uint32_t(width));
    putLe16(out, uint32_t(height));
    check("WriteStreamHeader Error! StreamHeader Size = %d, Actual Size = %d \n", 64, out.length() - at);
}

bool isKey(const PackageFrameInfo* f)
{
    return f->subType == 0 || f->subType == 18;
}

} // namespace

// Each chunk has two values in entries: the data offset relative to baseOffset, and the length
// with the top bit set for P frames. Hence 8 bytes per chunk after 24 fixed bytes.
void AviStandardIndex::assemble(PackageBuffer& out, bool video) const
{
    putCode(out, video ? "ix00" : "ix01");
    putLe32(out, 24 + 8 * count());
    putLe16(out, 2);
    out.append("\0\1", 2);
    putLe32(out, count());
    putCode(out, video ? "00dc" : "01wb");
    putLe64(out, baseOffset);
    putLe32(out, 0);
    for (uint32_t v : entries)
        putLe32(out, v);
}

// --- header list -----------------------------------------------------------------------------

CAviHeaderList::CAviHeaderList()
{
    reset();
}

void CAviHeaderList::reset()
{
    m_extension = false;
    m_videoDeclared = false;
    m_audioDeclared = false;
    // Padding for a list with no streams: 4104 - 12 (LIST, hdrl) - 64 (avih) - 8 (JUNK head).
    // Every optional part added later must subtract its full size here, which leaves 1730 with
    // both streams and 1462 with the odml list as well.
    m_junkSize = 4020;
    m_streams = 0;
    m_videoEncode = 0;
    m_width = 0;
    m_height = 0;
    m_frameRate = 0;
    m_videoFrames = 0;
    m_videoBytes = 0;
    m_largestVideo = 0;
    m_audioFrames = 0;
    m_audioBytes = 0;
    m_largestAudio = 0;
    m_audioEncode = 0;
    m_samplesPerSecond = 0;
    m_bitsPerSample = 0;
    m_channels = 0;
    m_formatTag = 0;
    m_totalFrames = 0;
    m_videoSuper.clear();
    m_audioSuper.clear();
}

// Call at most once after reset(): each call takes another stream list out of the padding and
// raises the stream count. The callers test videoDeclared() or have just reset the header.
void CAviHeaderList::declareVideo(int encodeType, int width, int height, int frameRate)
{
    m_videoDeclared = true;
    m_videoEncode = encodeType;
    m_width = width;
    m_height = height;
    m_frameRate = frameRate;
    ++m_streams;
    m_junkSize -= kVideoStreamList;
}

bool CAviHeaderList::declareAudio(int encodeType, int samplesPerSecond, int bitsPerSample, int channels)
{
    const uint32_t tag = waveFormatTag(encodeType);
    // Refused before any state changes, so a later frame with a supported type can still declare
    // the stream.
    if (tag == 0)
        return false;
    m_audioDeclared = true;
    m_audioEncode = encodeType;
    m_formatTag = tag;
    m_samplesPerSecond = samplesPerSecond;
    m_bitsPerSample = bitsPerSample;
    m_channels = channels;
    ++m_streams;
    m_junkSize -= kAudioStreamList;
    return true;
}

// Called only for frames of the first segment, so these totals describe that segment. The video
// frame count across segments is m_totalFrames, fed by registerIndex().
void CAviHeaderList::addFrame(bool video, uint32_t length)
{
    if (video) {
        ++m_videoFrames;
        m_videoBytes += length;
        if (length > m_largestVideo)
            m_largestVideo = length;
    } else {
        ++m_audioFrames;
        m_audioBytes += length;
        if (length > m_largestAudio)
            m_largestAudio = length;
    }
}

// One full list is enough, because a further segment may need an entry in both.
bool CAviHeaderList::superIndexFull() const
{
    return m_videoSuper.size() >= kAviSuperIndexEntries || m_audioSuper.size() >= kAviSuperIndexEntries;
}

bool CAviHeaderList::registerIndex(bool video, uint64_t offset, uint32_t length, uint32_t entries)
{
    std::vector<SuperEntry>& list = video ? m_videoSuper : m_audioSuper;
    if (list.size() >= kAviSuperIndexEntries)
        return false;
    list.push_back(SuperEntry{offset, length, entries});
    if (video)
        m_totalFrames += entries;
    // The first registered index makes the file an extended one. The odml list is then written
    // too, and its space comes out of the padding once.
    if (!m_extension) {
        m_extension = true;
        m_junkSize -= kOdmlList;
    }
    return true;
}

// Takes 1032 bytes however many entries are used, so registering a segment never moves what
// follows. The booked 1024 is 24 fixed bytes, 16 per entry slot and 8 of filler, which requires
// kAviSuperIndexEntries to be 62.
void CAviHeaderList::superIndex(PackageBuffer& out, bool video) const
{
    const std::vector<SuperEntry>& list = video ? m_videoSuper : m_audioSuper;
    // Without entries the same space is labelled JUNK, so that readers skip it.
    putCode(out, list.empty() ? "JUNK" : "indx");
    putLe32(out, 1024);
    putLe16(out, 4);
    out.append("\0\0", 2);
    putLe32(out, uint32_t(list.size()));
    putCode(out, video ? "00dc" : "01wb");
    putZeros(out, 12);
    for (const SuperEntry& e : list) {
        putLe64(out, e.offset);
        putLe32(out, e.length);
        putLe32(out, e.duration);
    }
    putZeros(out, 16 * (kAviSuperIndexEntries - uint32_t(list.size())) + 8);
}

void CAviHeaderList::assemble(PackageBuffer& out) const
{
    out.reset();
    putCode(out, "LIST");
    putLe32(out, 4096);
    putCode(out, "hdrl");

    // Audio as stored: G.711 carries one byte per sample whatever the source reported.
    const bool g711 = m_formatTag == 6 || m_formatTag == 7;
    const uint32_t bits = g711 ? 8 : uint32_t(m_bitsPerSample > 0 ? m_bitsPerSample : 0);
    const uint32_t channels = uint32_t(m_channels > 0 ? m_channels : 1);
    // 16-bit stereo gives 2 * 2 = 4 bytes per block, and at 8000 samples per second 32000 bytes
    // per second.
    const uint32_t blockAlign = bits / 8 * channels;
    const uint32_t avgBytes = uint32_t(m_samplesPerSecond > 0 ? m_samplesPerSecond : 0) * blockAlign;
    // The blockAlign test also guards the division below, since an unreported sample width gives
    // 0. Sampled formats count their length in blocks, others in frames.
    const bool sampled = (m_formatTag == 1 || g711) && blockAlign > 0;
    const uint32_t audioLength = sampled ? uint32_t(m_audioBytes / blockAlign) : m_audioFrames;

    uint32_t at = out.length();
    putCode(out, "avih");
    putLe32(out, 56);
    // Microseconds per frame, for example 40000 at 25 frames per second.
    putLe32(out, m_frameRate > 0 ? uint32_t(1000000 / m_frameRate) : 0);
    // Average bytes per second: 1000000 bytes in 100 frames at 25 frames per second give 250000.
    // The product is formed in 64 bits before the division.
    putLe32(out, m_videoFrames ? uint32_t(m_videoBytes * uint64_t(m_frameRate > 0 ? m_frameRate : 0) / m_videoFrames) : 0);
    putLe32(out, 0);
    putLe32(out, 0x810);
    putLe32(out, m_videoFrames);
    putLe32(out, 0);
    putLe32(out, m_streams);
    putLe32(out, m_largestVideo > m_largestAudio ? m_largestVideo : m_largestAudio);
    putLe32(out, uint32_t(m_width));
    putLe32(out, uint32_t(m_height));
    putZeros(out, 16);
    check("WriteMainHeader Error! MainHeader Size = %d, Actual Size = %d \n", 64, out.length() - at);

    if (m_videoDeclared) {
        const uint32_t list = out.length();
        putCode(out, "LIST");
        putLe32(out, kVideoStreamList - 8);
        putCode(out, "strl");
        const char* handler = handlerOf(m_videoEncode);
        // Scale 1 with the frame rate as rate makes one unit of length equal one frame. The buffer
        // size is a fixed placeholder until a frame has been counted, as in the list written by
        // start().
        streamHeader(out, "vids", handler ? fourcc(handler) : 0, 1, uint32_t(m_frameRate), m_videoFrames,
                     m_videoFrames ? m_largestVideo : 1048576, 2, m_width, m_height);
        at = out.length();
        putCode(out, "strf");
        putLe32(out, 40);
        putLe32(out, 40);
        putLe32(out, uint32_t(m_width));
        putLe32(out, uint32_t(m_height));
        putLe16(out, 1);
        putLe16(out, 24);
        putLe32(out, handler ? fourcc(handler) : 0);
        putLe32(out, uint32_t(m_width) * uint32_t(m_height) * 3);
        putZeros(out, 16);
        check("WriteBitmapInfo Error! Bitmap Size = %d, Actual Size = %d \n", 48, out.length() - at);
        superIndex(out, true);
        check("WriteVideoStreamList Error! VideoStream Size = %d, Actual Size = %d \n", kVideoStreamList,
              out.length() - list);
    }

    if (m_audioDeclared) {
        const uint32_t list = out.length();
        putCode(out, "LIST");
        putLe32(out, kAudioStreamList - 8);
        putCode(out, "strl");
        streamHeader(out, "auds", 1, sampled ? blockAlign : 2, sampled ? avgBytes : 0, audioLength,
                     m_audioFrames ? m_largestAudio : 12288, sampled ? blockAlign : 2, m_width, m_height);
        at = out.length();
        putCode(out, "strf");
        putLe32(out, 18);
        putLe16(out, m_formatTag);
        putLe16(out, channels);
        putLe32(out, uint32_t(m_samplesPerSecond));
        putLe32(out, avgBytes);
        putLe16(out, blockAlign);
        putLe16(out, bits);
        putLe16(out, 0);
        check("WriteWaveformat Error! WaveFormat Size = %d, Actual Size = %d \n", 26, out.length() - at);
        superIndex(out, false);
        check("WriteAudioStreamList Error! AudioStream Size = %d, Actual Size = %d \n", kAudioStreamList,
              out.length() - list);
    }

    if (m_extension) {
        putCode(out, "LIST");
        putLe32(out, kOdmlList - 8);
        putCode(out, "odml");
        putCode(out, "dmlh");
        putLe32(out, 248);
        putLe32(out, m_totalFrames);
        putZeros(out, 244);
    }

    at = out.length();
    putCode(out, "JUNK");
    // Fills the list up to its fixed size, which keeps the movi list at 4116 when the header is
    // rewritten over the provisional one.
    putLe32(out, m_junkSize);
    putZeros(out, m_junkSize);
    check("WriteJunk Error! Junk Size = %d, Actual Size = %d \n", m_junkSize + 8, out.length() - at);
    check("WriteHeaderList Error! HeaderList Size = %d, Actual Size = %d \n", kAviHeaderListSize, out.length());
}

// --- the writer --------------------------------------------------------------------------------

CAviPacket::CAviPacket(const PackageCreateParam* param)
    : CPackage(packageAvi, param), m_started(false), m_isExtended(0), m_full(false), m_nextSegment(0),
      m_segments(0)
{
}

CAviPacket::~CAviPacket() {}

int CAviPacket::init()
{
    return packageOk;
}

int CAviPacket::deinit()
{
    return packageOk;
}

// Resets everything left from an earlier run, then writes the heads with provisional sizes. With a
// null startParam no stream is declared yet, and inputFrame() declares them from the first
// suitable frames.
int CAviPacket::start(const void* startParam, void*)
{
    m_header.reset();
    m_first = Segment();
    m_extended.reset();
    m_isExtended = 0;
    m_full = false;
    m_nextSegment = 0;
    m_segments = 0;
    m_legacy.clear();

    if (const AviStartParam* p = static_cast<const AviStartParam*>(startParam)) {
        if (p->video.given)
            m_header.declareVideo(p->video.encodeType, p->video.a, p->video.b, p->video.c);
        if (p->audio.given && m_header.videoDeclared())
            m_header.declareAudio(p->audio.encodeType, p->audio.c, p->audio.b, p->audio.a);
    }

    uint8_t head[12];
    std::memcpy(head, "RIFF", 4);
    writeLittleEndian32(head + 4, kFirstHead - 8);
    std::memcpy(head + 8, "AVI ", 4);
    output(head, 12, 0, 0);
    writeHeaderList();
    std::memcpy(head, "LIST", 4);
    writeLittleEndian32(head + 4, 4);
    std::memcpy(head + 8, "movi", 4);
    output(head, 12, 0, 4116);
    m_first.offset = 0;
    m_first.position = kFirstHead;
    // Offsets inside the movi list count from its "movi" code at 4124, so the first chunk, at
    // 4128, has offset 4.
    m_first.chunkOffset = 4;
    m_first.videoIndex.baseOffset = 4124;
    m_first.audioIndex.baseOffset = 4124;
    m_started = true;
    return packageOk;
}

void CAviPacket::writeHeaderList()
{
    PackageBuffer list;
    m_header.assemble(list);
    if (list.data())
        output(list.data(), list.length(), 0, 12);
}

// Appends one chunk and records it in the segment's index, and for the first segment also in the
// legacy index. The position and both indexes change only after the chunk has been built
// completely.
void CAviPacket::writeChunk(Segment& seg, const PackageFrameInfo* f, bool video, bool legacy)
{
    const uint32_t length = uint32_t(f->length);
    // RIFF chunks start on even offsets. A 5-byte frame states length 5 but occupies 8 + 6 = 14
    // bytes.
    const uint32_t padded = length + (length & 1);
    m_work.reset();
    m_work.append(video ? "00dc" : "01wb", 4);
    putLe32(m_work, length);
    m_work.append(f->data, length);
    if (length & 1)
        m_work.append("\0", 1);
    if (m_work.length() != 8 + padded)
        return; // out of memory: the frame is lost, the file stays consistent
    output(m_work.data(), m_work.length(), 0, int64_t(seg.offset + seg.position));

    const bool pFrame = video && (f->subType == 1 || f->subType == 19);
    AviStandardIndex& ix = video ? seg.videoIndex : seg.audioIndex;
    // The standard index points at the data, 8 bytes past the chunk head, while the legacy entry
    // below points at the head itself.
    ix.entries.push_back(seg.chunkOffset + 8);
    ix.entries.push_back(length | (pFrame ? 0x80000000u : 0));
    if (legacy) {
        const uint32_t flags = !video || isKey(f) ? 16 : 0;
        m_legacy.push_back(LegacyEntry{fourcc(video ? "00dc" : "01wb"), flags, seg.chunkOffset, length});
    }
    seg.position += 8 + padded;
    seg.chunkOffset += 8 + padded;
}

// Appends the indexes at the end of the movi list, video first, and advances the position so that
// the list size computed afterwards includes them. It also sets writtenAt, which registerIndexes()
// needs.
void CAviPacket::writeStandardIndexes(Segment& seg)
{
    for (int v = 1; v >= 0; --v) {
        AviStandardIndex& ix = v ? seg.videoIndex : seg.audioIndex;
        if (ix.count() == 0)
            continue;
        PackageBuffer b;
        ix.assemble(b, v != 0);
        if (!b.data())
            continue;
        ix.writtenAt = seg.offset + seg.position;
        output(b.data(), b.length(), 0, int64_t(ix.writtenAt));
        seg.position += b.length();
        seg.chunkOffset += b.length();
    }
}

// Call after the segment has been closed, when writtenAt is known. Streams without chunks have no
// index and are left out.
void CAviPacket::registerIndexes(const Segment& seg)
{
    if (seg.videoIndex.count())
        m_header.registerIndex(true, seg.videoIndex.writtenAt, seg.videoIndex.bytes(), seg.videoIndex.count());
    if (seg.audioIndex.count())
        m_header.registerIndex(false, seg.audioIndex.writtenAt, seg.audioIndex.bytes(), seg.audioIndex.count());
}

void CAviPacket::closeFirst()
{
    if (m_first.closed)
        return;
    m_first.closed = true;
    // Standard indexes are needed only when more segments follow. A file that stops below the
    // limit gets just idx1 and keeps its super indexes as JUNK.
    if (m_first.position > kAviSegmentLimit)
        writeStandardIndexes(m_first);
    // Taken before idx1 is added, because idx1 lies inside the RIFF chunk but outside the movi
    // list. With a single 5-byte frame moviEnd is 4142, so the list size becomes 18 and, after 24
    // bytes of idx1, the RIFF size 4158.
    const uint32_t moviEnd = m_first.position;
    PackageBuffer b;
    putCode(b, "idx1");
    putLe32(b, uint32_t(16 * m_legacy.size()));
    for (const LegacyEntry& e : m_legacy) {
        putLe32(b, e.code);
        putLe32(b, e.flags);
        putLe32(b, e.offset);
        putLe32(b, e.length);
    }
    if (b.data())
        output(b.data(), b.length(), 0, int64_t(m_first.position));
    m_first.position += b.length();

    uint8_t head[12];
    std::memcpy(head, "RIFF", 4);
    writeLittleEndian32(head + 4, m_first.position - 8);
    std::memcpy(head + 8, "AVI ", 4);
    output(head, 12, 0, 0);
    std::memcpy(head, "LIST", 4);
    writeLittleEndian32(head + 4, moviEnd - kFirstHead + 4);
    std::memcpy(head + 8, "movi", 4);
    output(head, 12, 0, 4116);
}

// Starts a segment at m_nextSegment, which must already include the previous segment's indexes. If
// the allocation fails, m_extended stays null and inputFrame() answers packageMissing from then
// on.
bool CAviPacket::openExtended()
{
    m_extended.reset(new (std::nothrow) Segment());
    if (!m_extended)
        return false;
    Segment& s = *m_extended;
    s.offset = m_nextSegment;
    s.position = 24;
    s.chunkOffset = 4;
    s.videoIndex.baseOffset = s.offset + 20;
    s.audioIndex.baseOffset = s.offset + 20;
    uint8_t head[24];
    std::memcpy(head, "RIFF", 4);
    // Sizes of an empty segment: 24 - 8 for RIFF and 4 for the movi code. closeExtended()
    // overwrites them with the final ones.
    writeLittleEndian32(head + 4, 16);
    std::memcpy(head + 8, "AVIX", 4);
    std::memcpy(head + 12, "LIST", 4);
    writeLittleEndian32(head + 16, 4);
    std::memcpy(head + 20, "movi", 4);
    output(head, 24, 0, int64_t(s.offset));
    return true;
}

// Needs an open segment. Unlike the first segment it writes no idx1, so the movi list runs to the
// end of the segment and its size is position - 20.
void CAviPacket::closeExtended()
{
    Segment& s = *m_extended;
    if (s.closed)
        return;
    s.closed = true;
    writeStandardIndexes(s);
    uint8_t head[24];
    std::memcpy(head, "RIFF", 4);
    writeLittleEndian32(head + 4, s.position - 8);
    std::memcpy(head + 8, "AVIX", 4);
    std::memcpy(head + 12, "LIST", 4);
    writeLittleEndian32(head + 16, s.position - 20);
    std::memcpy(head + 20, "movi", 4);
    output(head, 24, 0, int64_t(s.offset));
}

int CAviPacket::inputFrame(const PackageFrameInfo* f, void*)
{
    if (!m_started || !f || !f->data || f->length <= 0)
        return packageOk;
    if (f->frameKind != frameVideo && f->frameKind != frameAudio)
        return packageOk;
    const bool video = f->frameKind == frameVideo;

    if (m_isExtended) {
        if (m_full)
            return packageNoMemory; // the super indexes cannot take another segment
        if (!m_extended)
            return packageMissing;
        // Streams can no longer be declared here; one that did not appear in the first segment is
        // dropped for the rest of the file.
        if (video ? !m_header.videoDeclared() : !m_header.audioDeclared())
            return packageOk;
        writeChunk(*m_extended, f, video, false);
        // Tested after the write, so a segment exceeds the limit by up to one chunk plus its
        // indexes. The limit must leave that much room below what the 32-bit RIFF size can hold.
        if (m_extended->position > kAviSegmentLimit) {
            closeExtended();
            // The order matters: closing adds the indexes to position and sets writtenAt, and only
            // then can the next offset be computed and the indexes registered. The segment is
            // released last.
            m_nextSegment += m_extended->position;
            registerIndexes(*m_extended);
            ++m_segments;
            m_extended.reset();
            if (m_header.superIndexFull())
                m_full = true;
            else
                openExtended();
        }
        return packageOk;
    }

    if (video && !m_header.videoDeclared()) {
        // An undeclared video stream begins at a key frame, as decoding could not start from
        // another one. Encode type 3, written as MJPG, is exempt.
        if (!isKey(f) && f->encodeType != 3)
            return packageOk;
        m_header.declareVideo(f->encodeType, f->width, f->height, f->frameRate);
    }
    if (!video) {
        // Audio that arrives before the video stream is declared is dropped.
        if (!m_header.videoDeclared())
            return packageOk;
        if (!m_header.audioDeclared() &&
            !m_header.declareAudio(f->encodeType, f->samplesPerSecond, f->bitsPerSample, f->channels))
            return packageOk;
    }
    writeChunk(m_first, f, video, true);
    m_header.addFrame(video, uint32_t(f->length));

    if (m_first.position > kAviSegmentLimit) {
        closeFirst();
        m_nextSegment += m_first.position;
        registerIndexes(m_first);
        ++m_segments;
        // Set even if opening the next segment fails, so no later frame can be added behind the
        // closed idx1.
        m_isExtended = 1;
        openExtended();
    }
    return packageOk;
}

int CAviPacket::stop(void*, void*)
{
    if (!m_started)
        return packageOk;
    // When the super indexes are full or a segment could not be opened, m_extended is null and
    // nothing is left to close; the header is still rewritten.
    if (!m_isExtended) {
        closeFirst();
    } else if (m_extended) {
        closeExtended();
        m_nextSegment += m_extended->position;
        registerIndexes(*m_extended);
        ++m_segments;
        m_extended.reset();
    }
    // Comes last because the frame counts and the super index entries are final only now.
    writeHeaderList();
    m_started = false;
    return packageOk;
}

} // namespace StreamPackage
} // namespace Orvex
