// FLV writer for H.264 video with linear PCM audio, as a file (rewrites its header and
// metadata when stopped) or as a stream.
#ifndef ORVEX_STREAMPACKAGE_FLVPACKET_H
#define ORVEX_STREAMPACKAGE_FLVPACKET_H

#include <cstdint>

#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

class ByteSink;

// Rate index of the FLV sound-format byte for a sample rate.
uint8_t flvRateIndex(int samplesPerSecond);

class CFlvPacket : public CPackage
{
public:
    static const uint32_t kWorkBufferSize = 2097152;

    CFlvPacket(int type, const PackageCreateParam* param = nullptr);
    ~CFlvPacket() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;

    uint64_t bytesOutput() const { return m_bytesOutput; }

private:
    void inputVideo(const PackageFrameInfo* f);
    void inputAudio(const PackageFrameInfo* f);
    void fileHeader(ByteSink& s);
    void metadataTag(ByteSink& s);
    void sequenceHeader(ByteSink& s);
    void tagHeader(ByteSink& s, uint8_t type, uint32_t dataSize, uint32_t timeStamp);

    uint8_t* m_work;
    bool m_videoStarted;
    bool m_audioPresent;
    uint32_t m_videoFrames;
    uint32_t m_lastVideoTime;
    uint64_t m_audioBytes;
    uint64_t m_bytesOutput;
    uint8_t m_sps[256];
    uint32_t m_spsLength;
    uint8_t m_pps[256];
    uint32_t m_ppsLength;
    uint8_t m_avcConfig[4];
    int m_frameRate;

    double m_duration;
    double m_width;
    double m_height;
    double m_videoDataRate;
    double m_metaFrameRate;
    double m_videoCodecId;
    double m_audioDataRate;
    double m_audioSampleRate;
    double m_audioSampleSize;
    uint8_t m_stereo;
    double m_audioCodecId;
    double m_fileSize;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
