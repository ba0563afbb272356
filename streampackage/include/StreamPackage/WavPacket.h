// RIFF WAVE writer for 8 kHz mono audio: 16-bit PCM, or A-law when the frames are A-law.
#ifndef ORVEX_STREAMPACKAGE_WAVPACKET_H
#define ORVEX_STREAMPACKAGE_WAVPACKET_H

#include <cstdint>

#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

class CWavPacket : public CPackage
{
public:
    explicit CWavPacket(const PackageCreateParam* param = nullptr);
    ~CWavPacket() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;
    int getIndexInfo(PackageIndexInfo* info) override;

    uint32_t bytesWritten() const { return m_bytesWritten; }

private:
    void writeHeader();

    PackageBuffer m_buffer;
    uint8_t m_header[44];
    uint32_t m_bytesWritten;
    bool m_started;
    bool m_firstFrame;
    int m_encodeType;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
