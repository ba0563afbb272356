// Writer of QZAV frames; a ".dav" file is these frames back to back.
#ifndef ORVEX_STREAMPACKAGE_DAVPACKET_H
#define ORVEX_STREAMPACKAGE_DAVPACKET_H

#include <cstdint>
#include <vector>

#include "StreamPackage/Aes.h"
#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

// Body checksum of the 0x88 tag: 0 sum of little-endian words, 1 XOR of bytes, 2 CRC-32.
uint32_t davChecksum(int kind, const uint8_t* data, uint32_t length);
// Codec byte of the 0x81 tag for a video encode type.
uint8_t davVideoCodec(int encodeType);
// Sample-rate and bit-rate indexes of the audio tags.
uint8_t davSampleRateIndex(int samplesPerSecond);
uint8_t davBitRateIndex(int bitRate);

class CDavPacket : public CPackage
{
public:
    explicit CDavPacket(const PackageCreateParam* param = nullptr);
    ~CDavPacket() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrameToPacket(const PackageFrameInfo* frame, Memory::CPacket& packet) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;
    // 0; 3 for a mode other than 0 with a key (encryption off); 6 for a key the cipher refuses
    // (encryption off rather than frames going out clear while marked).
    int setEncrypt(int mode, const void* key, int length) override;

    uint64_t bytesOutput() const { return m_bytesOutput; }

private:
    // Fills the header and tags; 0, or 3 for a refused frame. Touches no counter.
    int prepare(const PackageFrameInfo* f);
    // Numbers, dates and checksums the prepared frame and writes it at dst (frameLength bytes).
    void finish(const PackageFrameInfo* f, uint8_t* dst);
    void addTag(const uint8_t* tag, uint32_t length);
    // Encrypts the frame's region into m_encrypted; the 0x95 item's length, or -1 when clear.
    int64_t encryptBody(const PackageFrameInfo* f);

    PackageBuffer m_buffer;
    uint64_t m_bytesOutput;
    int64_t m_startTime;
    int64_t m_currentTime;
    uint16_t m_lastTimeStamp;

    bool m_hasVideo;
    int m_videoEncode;
    int m_deinterlace;
    int m_width;
    int m_height;
    int m_frameRate;

    bool m_hasAudio;
    int m_audioEncode;
    int m_channels;
    int m_samplesPerSecond;
    int m_bitsPerSample;
    int m_bitRate;

    uint32_t m_videoCounter;
    uint32_t m_otherCounter;
    int m_checksumKind;

    uint8_t m_header[24];
    uint8_t m_tags[255];
    uint32_t m_tagLength;
    uint32_t m_frameLength;

    IEncrypt* m_cipher = nullptr;
    uint8_t m_encryptKind = 0;
    std::vector<uint8_t> m_workBuffer;
    // The body as written: the caller's bytes, or an encrypted copy of them (the caller's frame is
    // never changed).
    std::vector<uint8_t> m_encrypted;
    const uint8_t* m_body = nullptr;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
