#ifndef ORVEX_STREAMCONVERTOR_AUDIOTRANSCODE_H
#define ORVEX_STREAMCONVERTOR_AUDIOTRANSCODE_H

#include "StreamConvertor/AacEncoder.h"
#include "StreamParser/StreamParser.h"

#include <cstdint>
#include <memory>

namespace Orvex {
namespace StreamConvertor {

// Frame-record encode types of audio.
enum AudioEncodeType : int32_t
{
    kAudioPcm8 = 7,
    kAudioG711A = 14,
    kAudioPcm16 = 16,
    kAudioG711U = 22,
    kAudioAac = 26,
    kAudioMpeg = 31,
};

// G.711 (ITU-T G.191 reference rules). Return 1 on success, -1 absent pointer, -2 bad length.
int alawDecode(const uint8_t* in, int16_t* out, int count, int* outLength);
int ulawDecode(const uint8_t* in, int16_t* out, int count, int* outLength);
int alawEncode(const int16_t* in, uint8_t* out, int length, int* outLength);
int ulawEncode(const int16_t* in, uint8_t* out, int length, int* outLength);

struct ResampleState
{
    int16_t taps[64];
    int16_t ring[64];
    int32_t ringIndex;
    int16_t s1;
    int16_t s2;
    int32_t inRate;
    int32_t outRate;
    int32_t phase;
    int32_t bytesPerFrame;
};

struct ResampleConfig
{
    int32_t inRate;
    int32_t outRate;
    int32_t bytesPerFrame;
};

// A block of PCM. For an output block `length` is where writing starts and grows with it, and
// `capacity` bounds the bytes from `data` that may be written.
struct PcmBlock
{
    uint8_t* data;
    int32_t sampleRate;
    int32_t length;
    int32_t bitsPerSample;
    int32_t bytesPerFrame;
    int32_t channels;
    int32_t capacity;
};

int resampleCreate(ResampleState** out);
int resampleDestroy(ResampleState* state);
int resampleSetup(ResampleState* state, const ResampleConfig& config);
// 0, or -1 absent argument, -2 empty input, -3 frame bytes < 2, -4 not mono, -5 output room too small.
int resample(ResampleState* state, const PcmBlock* in, PcmBlock* out);
int16_t resampleFilter(ResampleState* state, int16_t sample);
// How late (90 kHz units) the resampler's output sounds against its input.
int resampleDelay90k(const ResampleState* state);
// Returns the new length in bytes.
int convertChannels(int16_t* samples, int length, int fromChannels, int toChannels);

// Decodes one 8-bit PCM byte (unsigned, midpoint 128) to a 16-bit sample.
inline int16_t pcm8ToPcm16(uint8_t b) { return static_cast<int16_t>((b - 128) * 256); }

} // namespace StreamConvertor
} // namespace Orvex

// Audio decoder: one frame record in, 16-bit samples out.
class IDecode
{
public:
    virtual ~IDecode() = default;
    // outLength: room in bytes on entry, bytes written on return. 0 or negative.
    virtual int decode(const SP_FrameInfo* frame, int16_t* out, int* outLength) = 0;
};

// 16-bit PCM copied; 8-bit PCM widened to 16-bit samples.
class CPCMDecode : public IDecode
{
public:
    int decode(const SP_FrameInfo* frame, int16_t* out, int* outLength) override;
};

namespace Orvex {
namespace StreamConvertor {

class CG711Decode : public IDecode
{
public:
    int decode(const SP_FrameInfo* frame, int16_t* out, int* outLength) override;
};

} // namespace StreamConvertor
} // namespace Orvex

struct AudioPcmConfig
{
    int32_t inRate;
    int32_t outRate;
    int32_t bitsPerSample;
    int32_t channels;
};

// Any PCM or G.711 audio to 16-bit PCM at the configured rate and channels.
class CAudioToPcm
{
public:
    CAudioToPcm();
    ~CAudioToPcm();
    int create();
    int open(const AudioPcmConfig& config);
    // outLength: room on entry, bytes written on return. 0 or -1.
    int convert(const SP_FrameInfo* frame, uint8_t* out, int* outLength);
    int close();
    // How late the output sounds against the input (the resampler's delay), in output samples.
    int delaySamples() const;

private:
    bool m_created = false;
    std::unique_ptr<IDecode> m_decoder;
    Orvex::StreamConvertor::ResampleState* m_resampler = nullptr;
    std::unique_ptr<int16_t[]> m_decodeBuffer;
    AudioPcmConfig m_config{};
};

// PCM and G.711 audio to AAC through the AAC encoder wrapper.
class CAudioToAac
{
public:
    CAudioToAac();
    ~CAudioToAac();
    int create();
    int open(const AAC_ENC_OpenParam& config);
    // outLength: room on entry, bytes written on return. 0, a negative value, or the encoder's result.
    int convert(const SP_FrameInfo* frame, uint8_t* out, int* outLength);
    // Ends the stream: the encoder's last frames, buffered samples included. outLength as convert.
    int flush(uint8_t* out, int* outLength);
    int close();
    // The encoder's priming in samples per channel, and the samples per channel it took.
    int delay() const { return AAC_ENC_Delay(m_encoder); }
    long long samplesTaken() const { return AAC_ENC_SamplesTaken(m_encoder); }

private:
    bool m_created = false;
    bool m_opened = false;
    std::unique_ptr<IDecode> m_decoder;
    AAC_ENC_Handle* m_encoder = nullptr;
    AAC_ENC_EncodeParam m_block{};
    std::unique_ptr<int16_t[]> m_decodeBuffer;
};

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace Orvex {
namespace StreamConvertor {

// G.711 or 16-bit PCM (mono) to MPEG-1 Audio Layer II.
class CAudioToMpeg2
{
public:
    CAudioToMpeg2();
    ~CAudioToMpeg2();
    int create();
    int open(int encodeType, int inRate, int bitsPerSample, int channels, int outRate);
    int convert(const uint8_t* data, int length, const uint8_t** outData, int* outLength);
    int close();
    // How late (90 kHz units) the decoded output sounds against the input, resampler and encoder
    // priming together: the first audio unit's time stamp goes that much earlier. 0 when passed through.
    int delay90k() const;

    static constexpr int kAreaSize = 0x20000;

private:
    int encodeBlock(const uint8_t* pcm, uint8_t* out, int room);

    ResampleState* m_resampler = nullptr;
    AVCodecContext* m_codec = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    uint8_t* m_work = nullptr;
    int m_waiting = 0;
    int m_encodeType = 0, m_inRate = 0, m_bits = 0, m_channels = 0, m_outRate = 0;
};

// G.711 or 16-bit PCM (mono) to G.711 A-law at the configured rate.
class CAudioToG711A
{
public:
    CAudioToG711A();
    ~CAudioToG711A();
    int create();
    int open(int encodeType, int inRate, int bitsPerSample, int channels, int outRate);
    int convert(const uint8_t* data, int length, const uint8_t** outData, int* outLength);
    int close();

    static constexpr int kAreaSize = 0x20000;

private:
    ResampleState* m_resampler = nullptr;
    uint8_t* m_work = nullptr;
    int m_encodeType = 0, m_inRate = 0, m_bits = 0, m_channels = 0, m_outRate = 0;
};

} // namespace StreamConvertor
} // namespace Orvex

#endif
