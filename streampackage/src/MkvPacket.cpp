/*
 * Writes one H.264 or MPEG-4 video track as a Matroska file, using absolute file positions. After
 * init has created the elements, start writes the front with empty sizes and leaves a fixed room
 * for the track entry. Each frame then goes out at once as a block, in clusters that cover one
 * second of frames each, and key frames are noted in m_cues. Only stop can complete the file: it
 * writes the track entry, seek positions, cues and segment size. start, inputFrame and stop hold
 * m_lock, since they share m_work and the position fields.
 */
#include "StreamPackage/MkvPacket.h"

#include <cstring>
#include <ctime>
#include <new>

#include "ByteSink.h"
#include "StreamPackage/AvcConvert.h"

namespace Orvex {
namespace StreamPackage {

namespace {

const uint32_t kSeekHeadLength = 500;
// The sum of 500 for the SeekHead, 62 for Info, 12 for the Tracks ID and size, 417 for the track
// entry and 9 for the Void header behind it. A change to one of these parts must keep the total.
const uint32_t kFrontLength = 1000; // Segment data up to the first cluster
const uint32_t kClusterHead = 18;   // ID, 8-byte size, 32-bit Timecode element
// Two bytes of CuePoint ID and size plus 23 of content, as written in stop.
const uint32_t kCuePointLength = 25;
const uint32_t kTrackRoom = 417;
const char kMuxingApp[] = "Lavf55.33.100";

// The marker 0x01 selects the 8-byte size form with a 56-bit value. Its width never depends on the
// value, so a size can be written early and overwritten later in place.
void longSize(ByteSink& s, uint64_t v)
{
    s.u8(0x01);
    s.u8(uint32_t(v >> 48));
    s.u8(uint32_t(v >> 40));
    s.be32(uint32_t(v >> 8));
    s.u8(uint32_t(v));
}

// A value with all bits set means an unknown size in EBML, so each limit is one lower than the
// bits allow: 126 takes one byte and 127 takes two, as 40 7F. The longest form here is 4 bytes, so
// the value must stay below 0x0FFFFFFF.
uint32_t shortSizeLength(uint64_t v)
{
    return v < 0x7F ? 1 : v < 0x3FFF ? 2 : v < 0x1FFFFF ? 3 : 4;
}

void shortSize(ByteSink& s, uint64_t v)
{
    switch (shortSizeLength(v)) {
    case 1: s.u8(0x80 | uint32_t(v)); break;
    case 2: s.be16(0x4000 | uint32_t(v)); break;
    case 3: s.be24(0x200000 | uint32_t(v)); break;
    default: s.be32(0x10000000 | uint32_t(v)); break;
    }
}

// Each entry takes 17 bytes. The position is counted from the start of the Segment data, not from
// the start of the file, and always uses 4 bytes so that it can be overwritten.
void seekEntry(ByteSink& s, uint32_t id, uint32_t position)
{
    s.be16(0x4DBB);
    s.u8(0x8E);
    s.be16(0x53AB);
    s.u8(0x84);
    s.be32(id);
    s.be16(0x53AC);
    s.u8(0x84);
    s.be32(position);
}

bool isKey(const PackageFrameInfo* f)
{
    return f->subType == 0 || f->subType == 18;
}

// The MPEG-4 Part 2 configuration run: from 00 00 01 B0 or B5 up to 00 00 01 B3 or B6.
bool mpeg4ConfigRun(const uint8_t* d, uint32_t n, uint32_t* begin, uint32_t* end)
{
    uint32_t i = 0;
    bool found = false;
    for (; i + 4 <= n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] == 0xB0 || d[i + 3] == 0xB5)) {
            found = true;
            break;
        }
    if (!found)
        return false;
    // The run counts only when a closing start code follows. Otherwise the result is false and
    // begin and end stay unset.
    for (uint32_t k = i + 4; k + 4 <= n; ++k)
        if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1 && (d[k + 3] == 0xB3 || d[k + 3] == 0xB6)) {
            *begin = i;
            *end = k;
            return true;
        }
    return false;
}

} // namespace

// --- elements ----------------------------------------------------------------------------------

uint32_t CBasicatom::writeHeader(uint8_t* p, uint32_t room)
{
    if (room < 4)
        return 0;
    std::memset(p, 0, 4);
    return 4;
}

uint32_t CBasicatom::write(uint8_t* p, uint32_t room)
{
    const uint32_t h = writeHeader(p, room);
    return h + WriteData(p + h, room - h);
}

uint32_t CSegInfo::write(uint8_t* p, uint32_t room)
{
    ByteSink s(p, room);
    s.be32(0x1549A966);
    longSize(s, 50);
    // A timestamp scale of 1000000 ns makes one tick a millisecond, which is the unit of all
    // cluster, block and cue times below.
    s.be24(0x2AD7B1);
    s.u8(0x83);
    s.be24(1000000);
    s.be16(0x4461);
    s.u8(0x88);
    // Matroska dates count nanoseconds from the start of 2001, and 978307200 is that moment in
    // Unix seconds.
    const int64_t ns = (int64_t(time(nullptr)) - 978307200) * 1000000000LL;
    s.be64(uint64_t(ns));
    s.be16(0x4D80);
    s.u8(0x8D);
    s.put(kMuxingApp, 13);
    s.be16(0x5741);
    s.u8(0x8D);
    s.put(kMuxingApp, 13);
    m_payloadSize = 50;
    return s.overflow() ? 0 : uint32_t(s.length());
}

uint32_t CMetaseekBox::WriteData(uint8_t* p, uint32_t room)
{
    ByteSink s(p, room);
    seekEntry(s, 0x1549A966, m_info);
    seekEntry(s, 0x1654AE6B, m_tracks);
    seekEntry(s, 0x1C53BB6B, m_cues);
    return s.overflow() ? 0 : uint32_t(s.length());
}

// Takes exactly 500 bytes: 5 of ID and size, 51 for three entries, and a Void element of 9 + 435.
// The entries are rewritten in place by stop.
uint32_t CMetaseekBox::write(uint8_t* p, uint32_t room)
{
    if (room < kSeekHeadLength)
        return 0;
    ByteSink s(p, room);
    s.be32(0x114D9B74);
    s.u8(0x80 | 51);
    // WriteData fills the buffer directly, and take then moves the sink past those bytes.
    s.take(WriteData(p + s.length(), room - uint32_t(s.length())));
    s.u8(0xEC);
    longSize(s, 435);
    s.fill(0, 435);
    return uint32_t(s.length());
}

// Writes the ID alone. The 8-byte size follows from stop, once the length of the track entry is
// known.
uint32_t CTracks::writeHeader(uint8_t* p, uint32_t room)
{
    if (room < 4)
        return 0;
    writeBigEndian32(p, 0x1654AE6B);
    return 4;
}

// Must agree byte for byte with WriteData, because its result becomes the declared size there. A
// 16-byte codec name and 35 bytes of private data give 91 bytes of content and 100 in total.
uint32_t CTracks::entrySize() const
{
    const uint32_t content = 3 + 4 + 3 + (1 + shortSizeLength(m_info.codecId.size()) + uint32_t(m_info.codecId.size())) +
                             8 + 7 + (2 + shortSizeLength(m_info.codecPrivate.size()) + uint32_t(m_info.codecPrivate.size())) +
                             10;
    return 1 + 8 + content;
}

void CTracks::updateSize()
{
    m_payloadSize = entrySize();
}

uint32_t CTracks::WriteData(uint8_t* p, uint32_t room)
{
    ByteSink s(p, room);
    s.u8(0xAE);
    longSize(s, entrySize() - 9);
    // Track number 1 is fixed here and matches the 0x81 in each block and the track field in each
    // cue.
    s.be24(0xD78101);
    s.be32(0x73C58101);
    s.be24(0x838101);
    s.u8(0x86);
    shortSize(s, m_info.codecId.size());
    s.put(m_info.codecId.data(), m_info.codecId.size());
    s.be24(0x23E383);
    s.u8(0x84);
    // The frame duration in nanoseconds: 25 frames per second gives 40000000.
    s.be32(m_info.frameRate > 0 ? uint32_t(1000000000u / uint32_t(m_info.frameRate)) : 0);
    s.be24(0x22B59C);
    s.u8(0x83);
    s.put("und", 3);
    s.be16(0x63A2);
    shortSize(s, m_info.codecPrivate.size());
    s.put(m_info.codecPrivate.data(), m_info.codecPrivate.size());
    s.u8(0xE0);
    s.u8(0x88);
    s.u8(0xB0);
    s.u8(0x82);
    s.be16(m_info.width);
    s.u8(0xBA);
    s.u8(0x82);
    s.be16(m_info.height);
    return s.overflow() ? 0 : uint32_t(s.length());
}

uint32_t CClusters::writeHeader(uint8_t* p, uint32_t room)
{
    if (room < 4)
        return 0;
    writeBigEndian32(p, 0x1F43B675);
    return 4;
}

uint32_t CClusters::WriteData(uint8_t* p, uint32_t room)
{
    if (!m_block || m_blockLength > room)
        return 0;
    // memmove allows the block to overlap the target, and a block already in place is not copied.
    if (p != m_block)
        std::memmove(p, m_block, m_blockLength);
    return m_blockLength;
}

// --- the writer --------------------------------------------------------------------------------

CMkvPacket::CMkvPacket(const PackageCreateParam* param)
    : CPackage(packageMkv, param), m_work(nullptr), m_writePosition(0), m_headerLength(0), m_segmentSizePosition(0),
      m_segmentData(0), m_infoPosition(0), m_tracksPosition(0), m_firstCluster(0), m_spsLength(0), m_ppsLength(0),
      m_configFixed(false), m_videoStarted(false), m_videoEncode(0), m_frameCount(0), m_trackNumber(1),
      m_clusterIndex(0), m_clusterStarted(false), m_cueCount(0), m_lastKeyTime(0), m_seek(nullptr), m_info(nullptr),
      m_tracks{nullptr, nullptr, nullptr}, m_clusterElement(nullptr)
{
    std::memset(m_config, 0, sizeof m_config);
    m_work = static_cast<uint8_t*>(allocate(int(kWorkBufferSize)));
}

CMkvPacket::~CMkvPacket()
{
    destroyElements();
    if (m_work)
        release(m_work, int(kWorkBufferSize));
}

void CMkvPacket::destroyElements()
{
    delete m_seek;
    m_seek = nullptr;
    delete m_info;
    m_info = nullptr;
    for (CTracks*& t : m_tracks) {
        delete t;
        t = nullptr;
    }
    delete m_clusterElement;
    m_clusterElement = nullptr;
}

// Old elements are deleted first, so calling it again does not leak. A failed allocation leaves a
// null pointer, which start, inputVideo and stop test for the elements they use.
int CMkvPacket::init()
{
    destroyElements();
    m_seek = new (std::nothrow) CMetaseekBox();
    m_info = new (std::nothrow) CSegInfo();
    for (CTracks*& t : m_tracks)
        t = new (std::nothrow) CTracks();
    m_clusterElement = new (std::nothrow) CClusters();
    return packageOk;
}

int CMkvPacket::deinit()
{
    return packageOk;
}

int CMkvPacket::start(const void*, void*)
{
    CSGAutoMutexLock guard(m_lock);
    if (!m_work || !m_seek || !m_info || !m_tracks[2])
        return packageBadFrame;
    m_clusters.clear();
    m_cues.clear();
    m_cueCount = 0;
    m_clusterIndex = 0;
    m_clusterStarted = false;
    m_frameCount = 0;
    m_videoStarted = false;
    m_configFixed = false;
    m_spsLength = 0;
    m_ppsLength = 0;

    ByteSink s(m_work, kWorkBufferSize);
    s.be32(0x1A45DFA3);
    // The EBML header content is 35 bytes, so with its ID and size the header ends at byte 47.
    longSize(s, 35);
    s.be24(0x428681);
    s.u8(1);
    s.be24(0x42F781);
    s.u8(1);
    s.be24(0x42F281);
    s.u8(4);
    s.be24(0x42F381);
    s.u8(8);
    s.be24(0x428288);
    s.put("matroska", 8);
    s.be24(0x428781);
    s.u8(4);
    s.be24(0x428581);
    s.u8(2);
    m_headerLength = uint32_t(s.length());
    s.be32(0x18538067);
    m_segmentSizePosition = s.length();
    // Placeholder for the Segment size, which stop fills in at m_segmentSizePosition.
    s.fill(0, 8);
    m_segmentData = s.length();
    m_seek->setPositions(0, 0, 0);
    s.take(m_seek->write(m_work + s.length(), uint32_t(kWorkBufferSize - s.length())));
    m_infoPosition = s.length();
    s.take(m_info->write(m_work + s.length(), uint32_t(kWorkBufferSize - s.length())));
    m_tracksPosition = s.length();
    s.take(m_tracks[2]->writeHeader(m_work + s.length(), uint32_t(kWorkBufferSize - s.length())));
    output(m_work, uint32_t(s.length()), 0, 0);
    m_writePosition = m_tracksPosition + 12;
    // The front always ends 1000 bytes into the Segment data. With the data at byte 59, Tracks
    // lies at 621 and the first cluster at 1059; the gap between them stays unwritten until stop.
    m_firstCluster = m_segmentData + kSeekHeadLength + kSeekHeadLength;
    return packageOk;
}

// Fills the track description from the first key frame. data and length are references because
// MPEG-4 configuration goes to the private data and the frame is shortened by its length.
bool CMkvPacket::startTrack(const PackageFrameInfo* f, const uint8_t*& data, uint32_t& length)
{
    MkvTrackInfo info;
    info.trackNumber = m_trackNumber;
    info.trackType = 1;
    info.width = uint16_t(f->width);
    info.height = uint16_t(f->height);
    info.frameRate = f->frameRate;
    static const char kMpeg4[] = "V_MPEG4/ISO/ASP";
    static const char kAvc[] = "V_MPEG4/ISO/AVC";
    if (f->encodeType == 1) {
        // 16 characters include the terminating zero of the name.
        info.codecId.assign(kMpeg4, kMpeg4 + 16);
        uint32_t begin = 0, end = 0;
        if (mpeg4ConfigRun(data, length, &begin, &end)) {
            info.codecPrivate.assign(data + begin, data + end);
            data += end - begin;
            length -= end - begin;
        }
    } else if (f->encodeType == 2 || f->encodeType == 4) {
        info.codecId.assign(kAvc, kAvc + 16);
        std::vector<uint8_t>& c = info.codecPrivate;
        c.push_back(1);
        c.push_back(m_config[1]);
        c.push_back(m_config[2]);
        c.push_back(m_config[3]);
        c.push_back(0xFF);
        c.push_back(0xE1);
        c.push_back(uint8_t(m_spsLength >> 8));
        c.push_back(uint8_t(m_spsLength));
        c.insert(c.end(), m_sps, m_sps + m_spsLength);
        c.push_back(1);
        c.push_back(uint8_t(m_ppsLength >> 8));
        c.push_back(uint8_t(m_ppsLength));
        c.insert(c.end(), m_pps, m_pps + m_ppsLength);
    }
    m_tracks[0]->setTrackInfo(info);
    // The TrackEntry has a fixed room in front of the clusters; one that does not fit would
    // overwrite them, so such a track does not start.
    if (m_tracks[0]->entrySize() > kTrackRoom) {
        m_tracks[0]->setTrackInfo(MkvTrackInfo());
        return false;
    }
    m_tracks[0]->updateSize();
    m_videoEncode = f->encodeType;
    m_videoStarted = true;
    return true;
}

void CMkvPacket::inputVideo(const PackageFrameInfo* f)
{
    if (!m_clusterElement || !m_tracks[0] || !m_work)
        return;
    const uint8_t* data = f->data;
    uint32_t length = uint32_t(f->length);
    const bool h264 = f->encodeType == 2 || f->encodeType == 4;
    if (h264) {
        uint32_t n = CAvcConvert::getSps(data, length, m_sps + 0, 255);
        uint8_t tmp[255];
        if (n != 0 && n != 0xFFFFFFFFu)
            m_spsLength = n;
        // The PPS is read into a temporary buffer, so a frame without one leaves the stored copy
        // alone.
        n = CAvcConvert::getPps(data, length, tmp, sizeof tmp);
        if (n != 0 && n != 0xFFFFFFFFu) {
            std::memcpy(m_pps, tmp, n);
            m_ppsLength = n;
        }
        // The sets are collected from every H.264 frame, even before the track starts, and the
        // profile and level bytes are taken once from the first complete pair.
        if (!m_videoStarted && !m_configFixed && m_spsLength >= 4 && m_ppsLength > 0) {
            m_config[0] = 1;
            m_config[1] = m_sps[1];
            m_config[2] = m_sps[2];
            m_config[3] = m_sps[3];
            m_configFixed = true;
        }
    }
    if (!m_videoStarted) {
        if (!isKey(f) || !startTrack(f, data, length))
            return;
    }
    if (f->encodeType != m_videoEncode)
        return;

    const int rate = f->frameRate;
    // A new cluster begins after each full second of frames: at 25 per second, with frames 0, 25
    // and 50.
    if (rate > 0 && m_frameCount % uint64_t(rate) == 0) {
        Cluster c;
        if (!m_clusterStarted) {
            c.position = uint32_t(m_firstCluster);
            m_clusterIndex = 0;
        } else {
            // The cluster table and 32-bit positions bound the file; frames past them are not written.
            if (m_clusterIndex + 1 >= kMaxClusters)
                return;
            const Cluster& last = m_clusters[m_clusterIndex];
            const uint64_t next = uint64_t(last.position) + last.fullSize;
            if (next > 0xFFFFFFFFull)
                return;
            c.position = uint32_t(next);
            ++m_clusterIndex;
        }
        c.timecode = m_clusterIndex * 1000;
        c.sizePosition = c.position + 4;
        c.blockBytes = 0;
        c.fullSize = kClusterHead;
        if (m_clusters.size() <= m_clusterIndex)
            m_clusters.push_back(c);
        else
            m_clusters[m_clusterIndex] = c;
        m_clusterStarted = true;
        m_writePosition = c.position;
        uint8_t head[kClusterHead];
        ByteSink s(head, sizeof head);
        s.be32(0x1F43B675);
        // The size starts at 6, the length of the timecode element, and grows with each block.
        longSize(s, 6);
        s.u8(0xE7);
        s.u8(0x84);
        s.be32(c.timecode);
        output(head, kClusterHead, 0, int64_t(m_writePosition));
        m_writePosition += kClusterHead;
    }
    if (!m_clusterStarted)
        return; // no cluster to hold the frame yet
    Cluster& cluster = m_clusters[m_clusterIndex];

    int64_t blockTime = 0;
    // Block times are relative to the cluster. Frame 30 at 25 per second lies in cluster 1, so (30
    // - 25) * 1000 / 25 gives 200 ms. The field is a signed 16-bit number, hence the limits below.
    if (rate > 0)
        blockTime = (int64_t(m_frameCount) - int64_t(m_clusterIndex) * rate) * 1000 / rate;
    if (blockTime > 32767)
        blockTime = 32767;
    if (blockTime < -32768)
        blockTime = -32768;

    uint8_t flags;
    switch (f->subType) {
    case 0:
    case 18: flags = 0x80; break;
    case 1:
    case 2:
    case 19: flags = 0x00; break;
    // A frame of another subtype is not written but still counted, so the times of later frames do
    // not shift.
    default: ++m_frameCount; return;
    }

    // Payload behind room for the largest block head.
    const uint32_t headRoom = 16;
    uint8_t* payload = m_work + headRoom;
    uint32_t payloadLength;
    if (h264) {
        if (CAvcConvert::convertedBound(length) > kWorkBufferSize - headRoom)
            return;
        const uint32_t n = CAvcConvert::annexBToMp4(data, length, payload, kWorkBufferSize - headRoom);
        // When the conversion yields nothing, the frame is stored as it came in.
        if (n == 0 || n == 0xFFFFFFFFu) {
            std::memcpy(payload, data, length);
            payloadLength = length;
        } else {
            payloadLength = n;
        }
    } else {
        if (length > kWorkBufferSize - headRoom)
            return;
        std::memcpy(payload, data, length);
        payloadLength = length;
    }
    const uint64_t blockSize = uint64_t(payloadLength) + 4;
    const uint32_t head = 1 + shortSizeLength(blockSize) + 4;
    // The head is placed to end right before the payload, so both go out in one piece. A 1000-byte
    // payload needs a 7-byte head, and the block begins at offset 9 of m_work. The largest head is
    // 9 bytes, well within the 16 reserved.
    uint8_t* block = payload - head;
    ByteSink s(block, head);
    s.u8(0xA3);
    shortSize(s, blockSize);
    s.u8(0x81);
    s.be16(uint32_t(int32_t(blockTime)) & 0xFFFF);
    s.u8(flags);
    const uint32_t blockLength = head + payloadLength;

    if (flags & 0x80) {
        m_lastKeyTime = cluster.timecode + uint32_t(blockTime);
        // The cue is taken before blockBytes grows, so blockBytes + 6 is the offset of this very
        // block in the cluster data; the first block is at 6. Key frames past kMaxCues are still
        // written, just without a cue.
        if (m_cueCount < kMaxCues) {
            m_cues.push_back(Cue{cluster.position, m_clusterIndex * 1000 + uint32_t(blockTime),
                                 uint32_t(cluster.blockBytes + 6)});
            ++m_cueCount;
        }
    }

    m_clusterElement->addBlock(block, blockLength);
    output(block, blockLength, 0, int64_t(m_writePosition));
    m_clusterElement->updateSize();
    m_writePosition += blockLength;
    ++m_frameCount;
    cluster.blockBytes += blockLength;
    uint8_t size[8];
    ByteSink z(size, sizeof size);
    // The size field is brought up to date after each block, so clusters are readable up to the
    // last frame even before stop runs. It leaves out the 12 bytes of ID and size, which fullSize
    // includes.
    longSize(z, cluster.blockBytes + 6);
    output(size, 8, 0, int64_t(cluster.sizePosition));
    cluster.fullSize = cluster.blockBytes + kClusterHead;
}

// Takes video only. packageOk means the frame was accepted for processing, not that a block was
// written.
int CMkvPacket::inputFrame(const PackageFrameInfo* f, void*)
{
    CSGAutoMutexLock guard(m_lock);
    if (!f || !f->data || f->length <= 0 || f->frameKind != frameVideo)
        return packageBadFrame;
    inputVideo(f);
    return packageOk;
}

int CMkvPacket::stop(void*, void*)
{
    CSGAutoMutexLock guard(m_lock);
    if (!m_tracks[0] || !m_tracks[1] || !m_tracks[2] || !m_seek || !m_work)
        return packageBadFrame;

    // Stays 0 when no track was started; the Tracks element is then empty and the Void below takes
    // the whole room.
    uint32_t a = 0;
    if (m_videoStarted) {
        a = m_tracks[0]->WriteData(m_work, kWorkBufferSize);
        output(m_work, a, 0, int64_t(m_tracksPosition + 12));
    }
    {
        ByteSink s(m_work, 8);
        longSize(s, a);
        output(m_work, 8, 0, int64_t(m_tracksPosition + 4));
    }
    {
        // Track entry and Void content always add up to 417, and with the 9-byte Void header they
        // end exactly at the first cluster. The limit in startTrack keeps this subtraction from
        // going below zero.
        const uint32_t voidSize = kTrackRoom - a;
        ByteSink s(m_work, kWorkBufferSize);
        s.u8(0xEC);
        longSize(s, voidSize);
        s.fill(0, voidSize);
        output(m_work, uint32_t(s.length()), 0, int64_t(m_tracksPosition + 12 + a));
    }

    uint64_t clusterBytes = 0;
    if (m_clusterStarted)
        for (uint32_t i = 0; i <= m_clusterIndex; ++i)
            clusterBytes += m_clusters[i].fullSize;
    // Clusters lie back to back, so the sum of their full sizes leads to the first free byte,
    // where the cues go.
    const uint64_t cuesPosition = m_firstCluster + clusterBytes;

    m_seek->setPositions(uint32_t(m_infoPosition - m_segmentData), uint32_t(m_tracksPosition - m_segmentData),
                         uint32_t(cuesPosition - m_segmentData));
    const uint32_t n = m_seek->WriteData(m_work, kWorkBufferSize);
    // Skips the 5 bytes of SeekHead ID and size and replaces just the three entries.
    output(m_work, n, 0, int64_t(m_segmentData + 5));

    const uint64_t cuesPayload = uint64_t(m_cues.size()) * kCuePointLength;
    {
        ByteSink s(m_work, kWorkBufferSize);
        s.be32(0x1C53BB6B);
        longSize(s, cuesPayload);
        uint64_t at = cuesPosition;
        for (size_t i = 0; i < m_cues.size(); ++i) {
            // A long cue list is written in pieces. Each time the buffer is full it is flushed and
            // the file position moves on by the bytes written.
            if (!s.fits(kCuePointLength)) {
                output(m_work, uint32_t(s.length()), 0, int64_t(at));
                at += s.length();
                s = ByteSink(m_work, kWorkBufferSize);
            }
            const Cue& c = m_cues[i];
            s.u8(0xBB);
            s.u8(0x80 | 23);
            s.u8(0xB3);
            s.u8(0x84);
            s.be32(c.time);
            s.u8(0xB7);
            s.u8(0x80 | 15);
            s.be24(0xF78101);
            s.u8(0xF1);
            s.u8(0x84);
            // Cluster positions are kept as file offsets, while a cue counts from the start of the
            // Segment data.
            s.be32(uint32_t(c.clusterPosition - m_segmentData));
            s.u8(0xF0);
            s.u8(0x84);
            s.be32(c.relative);
        }
        output(m_work, uint32_t(s.length()), 0, int64_t(at));
    }
    {
        ByteSink s(m_work, 8);
        // The 12 bytes are the ID and size of Cues. Clusters of 20000 bytes and one cue give 1000
        // + 20000 + 12 + 25 = 21037.
        longSize(s, kFrontLength + clusterBytes + 12 + cuesPayload);
        output(m_work, 8, 0, int64_t(m_segmentSizePosition));
    }
    return packageOk;
}

} // namespace StreamPackage
} // namespace Orvex
