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

// Fields of MPEG-2 systems streams, shared by the program and transport stream writers.
// 5-byte PES time stamp: prefix in the top nibble, 33-bit time between marker bits.
void mpegTimeStamp(uint8_t* p, uint32_t prefix, uint64_t t);
// 6-byte pack header clock: 33-bit SCR between marker bits, zero extension.
void mpegScr(uint8_t* p, uint64_t scr);
// One 188-byte PSI packet on pid: the section (at most 179 bytes), its CRC, 0xFF stuffing.
void mpegTablePacket(uint8_t* p, uint16_t pid, const uint8_t* section, uint32_t length);
// Number of 188-byte packets mpegPesPackets makes of a PES of that length.
uint64_t mpegPesPacketCount(uint64_t pesLength);
// Cuts a PES (its header, then its payload, taken where they lie) into 188-byte packets on pid at
// out, each payload right-aligned behind an adaptation field; the first one carries the PCR.
// Returns the continuity counter that follows.
uint32_t mpegPesPackets(uint8_t* out, const uint8_t* head, uint32_t headLength, const uint8_t* body,
                        uint64_t bodyLength, uint16_t pid, uint32_t continuity, uint64_t pcrBase);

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

    // The video clock, and the stamp of the next audio frame in its place (see AudioPtsClock).
    uint64_t videoClock() const { return m_clock; }
    void stampNextAudio(uint64_t pts) { m_audioClock.stampNext(pts); }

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
