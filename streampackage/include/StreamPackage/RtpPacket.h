// RTP packetiser: each frame becomes units of [custom bytes][16-bit length][RTP packet];
// H.264 NAL units that do not fit go out as FU-A fragments.
#ifndef ORVEX_STREAMPACKAGE_RTPPACKET_H
#define ORVEX_STREAMPACKAGE_RTPPACKET_H

#include <cstdint>
#include <memory>
#include <vector>

#include "StreamPackage/Package.h"
#include "StreamPackage/StreamPackage.h"

namespace Orvex {
namespace StreamPackage {

class CRtpPacket : public CPackage, public IRtpPackageOptions
{
public:
    static const uint32_t kWorkBufferSize = 1048576;
    static const int kMaxCustomLength = 127;

    explicit CRtpPacket(const PackageCreateParam* param = nullptr);
    ~CRtpPacket() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrameToPacket(const PackageFrameInfo* frame, Memory::CPacket& packet) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;
    int setExtensionData(const void* data, int length) override;
    int getExtensionData(void** data, int* length) override;

    void setRtpOption(Option option, uint32_t value) override;
    uint32_t getRtpOption(Option option) override;
    bool setCustomData(const uint8_t* data, int length) override;
    void getCustomData(const uint8_t** data, uint32_t* length) override;

private:
    // Packages the frame at out (room bytes): 0, 3 for an unsupported frame, 4 when the units
    // do not fit (nothing is handed out then and the sequence number is left as it was).
    int pack(const PackageFrameInfo* f, uint8_t* out, uint64_t room, uint64_t* produced);
    bool putPacket(const uint8_t* fu, uint32_t fuLength, const uint8_t* payload, uint32_t length, bool marker);
    uint32_t headerLength() const;

    uint8_t* m_work;
    uint8_t* m_out;
    uint64_t m_room;
    uint64_t m_produced;
    bool m_overflow;
    std::vector<std::pair<uint64_t, uint32_t>> m_units;

    uint16_t m_sequence;
    uint32_t m_timestamp;
    uint32_t m_initialTimestamp;
    uint32_t m_lastFrameTime;
    uint32_t m_ssrc;
    uint32_t m_audioSampleRate;
    uint32_t m_payloadType;
    uint32_t m_outputAll;
    uint32_t m_maxPacketLength;
    std::shared_ptr<std::vector<uint8_t>> m_extension;
    const void* m_extensionSource;
    std::vector<uint8_t> m_custom;
    const void* m_customSource;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
