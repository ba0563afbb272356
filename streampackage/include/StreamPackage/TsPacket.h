// MPEG-2 transport stream writer: one program, video on PID 0x12, audio on PID 0x13.
#ifndef ORVEX_STREAMPACKAGE_TSPACKET_H
#define ORVEX_STREAMPACKAGE_TSPACKET_H

#include <cstdint>

#include "StreamPackage/AudioPtsClock.h"
#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

// CRC-32 of MPEG-2 systems sections (MSB first, initial all ones, no final inversion).
uint32_t mpegSectionCrc(const uint8_t* data, uint32_t length);

class CTsPacket : public CPackage
{
public:
    static const uint32_t kWorkBufferSize = 1048576;

    explicit CTsPacket(const PackageCreateParam* param = nullptr);
    ~CTsPacket() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrameToPacket(const PackageFrameInfo* frame, Memory::CPacket& packet) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;
    int getIndexInfo(PackageIndexInfo* info) override;

private:
    struct StreamState
    {
        uint32_t tableCounter;
        uint32_t continuity;
    };
    // Packages one frame at out (room bytes); bytes produced, 0 when skipped or not fitting.
    uint32_t pack(const PackageFrameInfo* f, uint8_t* out, uint64_t room);

    uint8_t* m_work;
    bool m_keySeen;
    uint64_t m_clock;
    int m_lastFrameRate;
    uint8_t m_audioType; // stream type of the audio seen, 0 before any
    uint8_t m_pmtVideoType;
    uint8_t m_pmtAudioType;
    uint8_t m_pmtVersion;
    int m_videoEncode;
    AudioPtsClock m_audioClock;
    StreamState m_video;
    StreamState m_audio;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
