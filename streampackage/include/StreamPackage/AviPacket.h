// AVI writer: one video and at most one audio stream, a legacy index, and OpenDML extended
// segments with standard and super indexes once the file passes 1 GiB.
#ifndef ORVEX_STREAMPACKAGE_AVIPACKET_H
#define ORVEX_STREAMPACKAGE_AVIPACKET_H

#include <cstdint>
#include <memory>
#include <vector>

#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

// Stream description of the AVI start record.
struct AviStreamDescription
{
    int32_t given;
    int32_t encodeType;
    int32_t a; // video: width; audio: channels
    int32_t b; // video: height; audio: bits per sample
    int32_t c; // video: frame rate; audio: samples per second
    uint8_t reserved[108];
};
static_assert(sizeof(AviStreamDescription) == 128, "stream descriptions are 128 bytes");

struct AviStartParam
{
    uint32_t leading;
    AviStreamDescription video;
    AviStreamDescription audio;
};

const uint32_t kAviSegmentLimit = 1073741824u;
const uint32_t kAviHeaderListSize = 4104;
const uint32_t kAviSuperIndexEntries = 62;

// One stream's standard index of one segment.
struct AviStandardIndex
{
    uint64_t baseOffset = 0;
    uint64_t writtenAt = 0;
    std::vector<uint32_t> entries; // offset, length pairs
    uint32_t count() const { return uint32_t(entries.size() / 2); }
    uint32_t bytes() const { return 32 + 8 * count(); }
    void assemble(PackageBuffer& out, bool video) const;
};

class CAviHeaderList
{
public:
    CAviHeaderList();
    void reset();
    void declareVideo(int encodeType, int width, int height, int frameRate);
    // False when the encode type has no WAVE format tag.
    bool declareAudio(int encodeType, int samplesPerSecond, int bitsPerSample, int channels);
    void addFrame(bool video, uint32_t length);
    // Enters a written standard index into its stream's super index; false when it is full.
    bool registerIndex(bool video, uint64_t offset, uint32_t length, uint32_t entries);
    bool superIndexFull() const;
    void assemble(PackageBuffer& out) const;

    bool videoDeclared() const { return m_videoDeclared; }
    bool audioDeclared() const { return m_audioDeclared; }
    uint32_t junkSize() const { return m_junkSize; }

private:
    void superIndex(PackageBuffer& out, bool video) const;

    bool m_extension;
    bool m_videoDeclared;
    bool m_audioDeclared;
    uint32_t m_junkSize;
    uint32_t m_streams;
    int m_videoEncode;
    int m_width;
    int m_height;
    int m_frameRate;
    uint32_t m_videoFrames;
    uint64_t m_videoBytes;
    uint32_t m_largestVideo;
    uint32_t m_audioFrames;
    uint64_t m_audioBytes;
    uint32_t m_largestAudio;
    int m_audioEncode;
    int m_samplesPerSecond;
    int m_bitsPerSample;
    int m_channels;
    uint32_t m_formatTag;
    uint32_t m_totalFrames;
    struct SuperEntry
    {
        uint64_t offset;
        uint32_t length;
        uint32_t duration;
    };
    std::vector<SuperEntry> m_videoSuper;
    std::vector<SuperEntry> m_audioSuper;
};

class CAviPacket : public CPackage
{
public:
    explicit CAviPacket(const PackageCreateParam* param = nullptr);
    ~CAviPacket() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;
    int inputFrameToPacket(const PackageFrameInfo*, Memory::CPacket&) override { return packageOk; }
    int getIndexInfo(PackageIndexInfo*) override { return packageOk; }

    uint64_t segmentsClosed() const { return m_segments; }

private:
    struct Segment
    {
        uint64_t offset = 0;   // absolute offset of the segment
        uint32_t position = 0; // bytes of the segment written so far
        uint32_t chunkOffset = 4;
        bool closed = false;
        AviStandardIndex videoIndex;
        AviStandardIndex audioIndex;
    };
    struct LegacyEntry
    {
        uint32_t code;
        uint32_t flags;
        uint32_t offset;
        uint32_t length;
    };

    void writeChunk(Segment& seg, const PackageFrameInfo* f, bool video, bool legacy);
    void closeFirst();
    void closeExtended();
    bool openExtended();
    void writeStandardIndexes(Segment& seg);
    void registerIndexes(const Segment& seg);
    void writeHeaderList();

    bool m_started;
    Segment m_first;
    std::unique_ptr<Segment> m_extended;
    uint32_t m_isExtended;
    bool m_full;
    uint64_t m_nextSegment;
    uint64_t m_segments;
    CAviHeaderList m_header;
    std::vector<LegacyEntry> m_legacy;
    PackageBuffer m_work;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
