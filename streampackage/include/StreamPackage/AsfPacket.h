// ASF writer: a 768-byte header block, fixed 2076-byte data packets and, for files, a Simple
// Index. Writer type 1 writes files, type 5 streams.
#ifndef ORVEX_STREAMPACKAGE_ASFPACKET_H
#define ORVEX_STREAMPACKAGE_ASFPACKET_H

#include <cstdint>
#include <vector>

#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

class ByteSink;

class CAsfPacket : public CPackage
{
public:
    static const uint32_t kWorkBufferSize = 2097152;
    static const uint32_t kPacketSize = 2076;
    static const uint32_t kPayloadSize = 2048;
    static const uint32_t kHeaderSize = 768;
    static const uint32_t kDataHeaderSize = 50;

    CAsfPacket(int type, const PackageCreateParam* param = nullptr);
    ~CAsfPacket() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;

    uint64_t writePosition() const { return m_writePosition; }
    uint64_t totalPackets() const { return m_totalPackets; }
    size_t indexEntries() const { return m_index.size(); }

private:
    struct IndexEntry
    {
        uint32_t packet;
        uint16_t count;
    };

    bool fileForm() const { return m_type == packageAsfFile; }
    void buildHeader(ByteSink& s);
    // Cuts a frame into data packets in the work buffer, handing full buffers out as it goes.
    uint32_t packetise(const uint8_t* data, uint32_t length, uint8_t streamByte, uint32_t objectNumber,
                       uint32_t time);
    void flush();

    uint8_t* m_work;
    uint32_t m_workLength;
    uint64_t m_writePosition;
    bool m_headerWritten;
    bool m_audioPresent;

    int m_videoEncode;
    int m_width;
    int m_height;
    int m_frameRate;
    uint32_t m_frameDuration;
    uint8_t m_codecData[64];
    uint32_t m_codecLength;

    uint64_t m_videoTime;
    uint64_t m_audioTime;
    uint32_t m_videoObject;
    uint32_t m_audioObject;
    uint64_t m_lastKeyPacket;
    uint32_t m_lastKeyCount;

    uint32_t m_formatTag;
    int m_samplesPerSecond;
    int m_bitsPerSample;
    int m_channels;

    uint64_t m_fileSize;
    uint64_t m_playDuration;
    uint64_t m_dataObjectSize;
    uint64_t m_totalPackets;
    std::vector<IndexEntry> m_index;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
