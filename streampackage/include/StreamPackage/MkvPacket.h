// Matroska writer: one video track (H.264 or MPEG-4 Part 2) in one-second clusters of
// SimpleBlocks, every key frame in the Cues.
#ifndef ORVEX_STREAMPACKAGE_MKVPACKET_H
#define ORVEX_STREAMPACKAGE_MKVPACKET_H

#include <cstdint>
#include <vector>

#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

// Builds a Matroska file from elements that share one size-and-write interface, while the packet
// class takes in frames and keeps the cluster and cue tables. A track description or block goes
// into an element first, updateSize then brings the payload size up to date, and getSize and the
// write methods follow. Elements serialise into memory the caller supplies and take the room left
// as an argument. File positions are held by the packet class, which hands the seek element the
// three it needs.
class ByteSink;

struct MkvTrackInfo
{
    uint32_t trackNumber = 0;
    uint32_t trackType = 0;
    // Raw bytes with no terminator implied, so the length comes from size().
    std::vector<uint8_t> codecId;
    std::vector<uint8_t> codecPrivate;
    uint16_t width = 0;
    uint16_t height = 0;
    int frameRate = 0;
};

// Base of the Matroska element writers.
class CBasicatom
{
public:
    // The starting full size of 12 equals what CSegInfo and CTracks report for an empty payload: 0
    // + 12.
    CBasicatom() : m_payloadSize(0), m_secondSize(0), m_fullSize(12), m_a(0), m_b(0), m_c(0) {}
    virtual ~CBasicatom() {}
    virtual void setTrackInfo(const MkvTrackInfo&) {}
    virtual void addBlock(const uint8_t*, uint32_t) {}
    virtual void updateSize() {}
    // Writes the element at p (room bytes); bytes written, 0 when it does not fit.
    virtual uint32_t write(uint8_t* p, uint32_t room);
    virtual uint32_t getSize() { return m_fullSize; }
    virtual uint32_t writeHeader(uint8_t* p, uint32_t room);
    // An element that does not override this has no payload bytes and reports 0 written.
    virtual uint32_t WriteData(uint8_t*, uint32_t) { return 0; }

protected:
    uint32_t m_payloadSize;
    uint32_t m_secondSize;
    uint32_t m_fullSize;
    uint32_t m_a;
    uint32_t m_b;
    uint32_t m_c;
};

class CSegInfo : public CBasicatom
{
public:
    uint32_t write(uint8_t* p, uint32_t room) override;
    uint32_t getSize() override { return m_payloadSize + 12; }
};

class CMetaseekBox : public CBasicatom
{
public:
    CMetaseekBox() : m_info(0), m_tracks(0), m_cues(0) {}
    // Only stores the positions. The reported size stays the same, so they can be set late without
    // shifting the layout after this element.
    void setPositions(uint32_t info, uint32_t tracks, uint32_t cues)
    {
        m_info = info;
        m_tracks = tracks;
        m_cues = cues;
    }
    uint32_t write(uint8_t* p, uint32_t room) override;
    uint32_t getSize() override { return 500; }
    uint32_t WriteData(uint8_t* p, uint32_t room) override;

private:
    uint32_t m_info;
    uint32_t m_tracks;
    uint32_t m_cues;
};

class CTracks : public CBasicatom
{
public:
    // Copies the description, vectors included, but leaves m_payloadSize alone; call updateSize
    // before relying on getSize.
    void setTrackInfo(const MkvTrackInfo& info) override { m_info = info; }
    void updateSize() override;
    uint32_t getSize() override { return m_payloadSize + 12; }
    uint32_t writeHeader(uint8_t* p, uint32_t room) override;
    uint32_t WriteData(uint8_t* p, uint32_t room) override;
    // Bytes of the TrackEntry that WriteData writes.
    uint32_t entrySize() const;
    const MkvTrackInfo& info() const { return m_info; }

private:
    MkvTrackInfo m_info;
};

class CClusters : public CBasicatom
{
public:
    CClusters() : m_block(nullptr), m_blockLength(0) {}
    // Keeps the pointer, not the bytes: the block must stay alive until it has been written. A
    // second call replaces the first block.
    void addBlock(const uint8_t* block, uint32_t length) override
    {
        m_block = block;
        m_blockLength = length;
    }
    // Accumulates, so call it exactly once per addBlock; a repeat counts the same block twice.
    // Blocks of 100 and 50 bytes give a payload of 150 and a getSize of 154.
    void updateSize() override { m_payloadSize += m_blockLength; }
    uint32_t getSize() override { return m_payloadSize + 4; }
    uint32_t writeHeader(uint8_t* p, uint32_t room) override;
    uint32_t WriteData(uint8_t* p, uint32_t room) override;

private:
    const uint8_t* m_block;
    uint32_t m_blockLength;
};

class CMkvPacket : public CPackage
{
public:
    static const uint32_t kWorkBufferSize = 2097152;
    static const uint32_t kMaxClusters = 102400;
    static const uint32_t kMaxCues = 102400;

    explicit CMkvPacket(const PackageCreateParam* param = nullptr);
    ~CMkvPacket() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;
    // Succeeds without filling in the record, so callers must not read index data from it.
    int getIndexInfo(PackageIndexInfo*) override { return packageOk; }

    uint32_t cueCount() const { return m_cueCount; }
    // m_clusterIndex is zero-based, so the flag tells no cluster from the first one: index 0 gives
    // 0 before the start and 1 after it.
    uint32_t clusterCount() const { return m_clusterStarted ? m_clusterIndex + 1 : 0; }

private:
    struct Cluster
    {
        uint32_t position;
        uint32_t timecode;
        uint32_t sizePosition;
        uint64_t blockBytes;
        uint64_t fullSize;
    };
    struct Cue
    {
        uint32_t clusterPosition;
        uint32_t time;
        uint32_t relative; // bytes from the cluster's data to the block
    };

    void destroyElements();
    // data and length are references, so the call can change which bytes the caller goes on to
    // use.
    bool startTrack(const PackageFrameInfo* f, const uint8_t*& data, uint32_t& length);
    void inputVideo(const PackageFrameInfo* f);

    // Recursive: a method holding it may call another that locks it on the same thread.
    CSGMutex m_lock;
    uint8_t* m_work;
    uint64_t m_writePosition;
    uint32_t m_headerLength;
    uint64_t m_segmentSizePosition;
    uint64_t m_segmentData;
    uint64_t m_infoPosition;
    uint64_t m_tracksPosition;
    uint64_t m_firstCluster;
    uint8_t m_sps[255];
    // Must not exceed 255, the capacity of m_sps; the same bound holds for m_ppsLength and m_pps.
    uint32_t m_spsLength;
    uint8_t m_pps[255];
    uint32_t m_ppsLength;
    uint8_t m_config[4];
    bool m_configFixed;
    bool m_videoStarted;
    int m_videoEncode;
    uint64_t m_frameCount;
    uint32_t m_trackNumber;
    std::vector<Cluster> m_clusters;
    uint32_t m_clusterIndex;
    bool m_clusterStarted;
    std::vector<Cue> m_cues;
    uint32_t m_cueCount;
    uint32_t m_lastKeyTime;

    CMetaseekBox* m_seek;
    CSegInfo* m_info;
    CTracks* m_tracks[3];
    CClusters* m_clusterElement;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
