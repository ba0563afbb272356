// Audio decoding: the front each play graph owns, which picks the codec for a frame's encode type,
// and the codec interface every codec implements.
#ifndef VIDREL_MEDIA_AUDIODECODE_H
#define VIDREL_MEDIA_AUDIODECODE_H

#include "FileSource/AudioFrameList.h"
#include "MediaServices.h"

#include <atomic>
#include <cstdint>

namespace Vidrel {
namespace Media {

// Bytes of the PCM buffer every codec decodes into.
const int32_t kAudioPcmBufferSize = 65536;

class ISFAudioDecode
{
public:
    virtual ~ISFAudioDecode() {}
    // Negative on failure.
    virtual int Open() = 0;
    // Bytes produced (or another positive value) on success; 0 or negative when nothing was.
    virtual int Decode(SourceFrameInfo* frame, DecodedAudio* block) = 0;
    virtual int Close() = 0;
};

// The codec class of an encode type; null for a type without one.
ISFAudioDecode* createAudioCodec(int encodeType);

class CAudioDecode : public Vidrel::CAudioDecode
{
public:
    CAudioDecode();
    ~CAudioDecode() override;
    CAudioDecode(const CAudioDecode&) = delete;
    CAudioDecode& operator=(const CAudioDecode&) = delete;

    // 1 when a codec of that type is open.
    int CreateDecode(int encodeType);
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close();
    int GetAudioScaling(float* out) override;
    int SetAudioScaling(float factor) override;

private:
    int32_t m_nEncodeType;
    ISFAudioDecode* m_pDecode;
    uint8_t* m_pPcmBuffer;
    std::atomic<float> m_fScaling;
};

// Multiplies a decoded block's samples by the factor, saturating: 16-bit signed samples, 8-bit
// unsigned ones around their middle 128; other sizes stay. A trailing odd byte of 16-bit data stays.
void scaleAudioSamples(uint8_t* data, int32_t length, int32_t bitsPerSample, float factor);

// Measures audio frames by decoding them; installed for the file source's audio-only files.
IAudioFrameMeter* makeDecodingAudioMeter();

} // namespace Media
} // namespace Vidrel

#endif
