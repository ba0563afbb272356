/*
 * Picks a codec by a frame's encode type, decodes the frame into a PCM buffer owned by the
 * decoder, and applies the volume factor to the result. CAudioDecode keeps one codec open and
 * replaces it when a frame arrives with another type, so codec state lasts only while the type
 * stays the same. The factor is atomic and is read once per frame, after decoding. The meter at
 * the end runs frames through a private CAudioDecode just to learn how much PCM they yield.
 */
#include "AudioDecode.h"

#include "AudioCodecLibs.h"
#include "AudioCodecs.h"

#include "Common/PlayCommon.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace Vidrel {
namespace Media {

namespace {

// A frame of this stream and encode type carries no audio.
const uint8_t kStreamTypeNoAudio = 7;
const uint8_t kEncodeTypeNone = 255;

// The tolerance lets factors that are practically 1 skip the pass over the samples.
bool scalingApplies(float f) { return std::fabs(double(f) - 1.0) > 0.000001; }

// Clamps while still a double, because converting an out-of-range double to int32_t is undefined.
int32_t saturate(double v, int32_t lo, int32_t hi)
{
    // Truncated toward zero first, as the samples always were.
    const double t = std::trunc(v);
    return t < lo ? lo : (t > hi ? hi : int32_t(t));
}

} // namespace

// Works in place. At factor 2 a 16-bit sample of 20000 becomes 40000 and is held at 32767; an
// 8-bit 200 is 72 above the middle, becomes 144, is held at 127 and stored as 255.
void scaleAudioSamples(uint8_t* data, int32_t length, int32_t bitsPerSample, float factor)
{
    if (!data || length <= 0)
        return;
    if (bitsPerSample == 16)
    {
        for (int32_t i = 0; i + 1 < length; i += 2)
        {
            const int16_t s = int16_t(uint16_t(data[i] | (data[i + 1] << 8)));
            const int32_t o = saturate(double(factor) * s, -32768, 32767);
            data[i] = uint8_t(o & 0xFF);
            data[i + 1] = uint8_t((o >> 8) & 0xFF);
        }
    }
    else if (bitsPerSample == 8)
    {
        for (int32_t i = 0; i < length; ++i)
            data[i] = uint8_t(128 + saturate(double(factor) * (int32_t(data[i]) - 128), -128, 127));
    }
}

// The caller owns the codec and must open it before use. Types that share a class are still told
// apart by CG726, which reads the encode type of the frame itself.
ISFAudioDecode* createAudioCodec(int encodeType)
{
    switch (encodeType)
    {
    case 7:
        return new (std::nothrow) CPCM8;
    case 8:
        return new (std::nothrow) CG729;
    case 9:
        return new (std::nothrow) CIMA;
    case 10:
    case 22:
        return new (std::nothrow) CG711u;
    case 11:
    case 27:
    case 28:
    case 29:
    case 30:
        return new (std::nothrow) CG726;
    case 12:
    case 16:
        return new (std::nothrow) CPCM16;
    case 13:
        return new (std::nothrow) CMSAdpcm;
    case 14:
        return new (std::nothrow) CG711a;
    case 15:
    case 20:
        return new (std::nothrow) CAMR;
    case 17:
    case 18:
    case 19:
        return new (std::nothrow) CHisi;
    case 25:
        return new (std::nothrow) CG723_1;
    case 26:
        return new (std::nothrow) CAAC;
    case 31:
        return new (std::nothrow) CMP2;
    case 32:
        return new (std::nothrow) COGG;
    case 33:
        return new (std::nothrow) CMP3;
    case 34:
        return new (std::nothrow) CG722_1;
    case 48:
    case 49:
        return new (std::nothrow) CTalkAudio;
    default:
        return nullptr;
    }
}

CAudioDecode::CAudioDecode() : m_nEncodeType(-1), m_pDecode(nullptr), m_pPcmBuffer(nullptr), m_fScaling(1.0f) {}

CAudioDecode::~CAudioDecode()
{
    Close();
    std::free(m_pPcmBuffer);
}

// Leaves m_nEncodeType to the caller; Decode records the type after success. The PCM buffer is
// allocated once and kept across codec changes.
int CAudioDecode::CreateDecode(int encodeType)
{
    PLAY_TRACE(trace, "CAudioDecode::CreateDecode");
    trace.print("%d", encodeType);
    if (!m_pPcmBuffer)
    {
        m_pPcmBuffer = static_cast<uint8_t*>(std::malloc(kAudioPcmBufferSize));
        if (!m_pPcmBuffer)
            return 0;
    }
    // The old codec goes first, so after a failure there is none to fall back on and m_pDecode is
    // null.
    delete m_pDecode;
    m_pDecode = createAudioCodec(encodeType);
    if (!m_pDecode)
        return 0;
    if (m_pDecode->Open() >= 0)
        return 1;
    PLAY_LOG(PLAY_LOG_ERROR, "m_pDecode->Open() fail");
    delete m_pDecode;
    m_pDecode = nullptr;
    return 0;
}

// Returns 0 on success, -1 when the frame is refused, no codec can be made or the codec throws,
// and -2 when the codec ran but gave no audio. CDecodingAudioMeter depends on the difference
// between -1 and -2.
int CAudioDecode::Decode(SourceFrameInfo* frame, DecodedAudio* block)
{
    if (!frame || !block)
        return -1;
    if (frame->streamType == kStreamTypeNoAudio && frame->encodeType == kEncodeTypeNone)
        return -1;
    if (frame->encodeType != m_nEncodeType)
    {
        if (!CreateDecode(frame->encodeType))
        {
            PLAY_LOG(PLAY_LOG_ERROR, "Create AudioDecode Failed. nEncodeType:%d", int(frame->encodeType));
            // With the type forgotten, the next frame tries to create the codec again.
            m_nEncodeType = -1;
            return -1;
        }
        m_nEncodeType = frame->encodeType;
    }
    if (!m_pDecode)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Create AudioDecode Failed. nEncodeType:%d", int(frame->encodeType));
        return -1;
    }
    block->sampleRate = int32_t(frame->samplesPerSec);
    block->bitsPerSample = frame->bitsPerSample;
    block->channels = frame->channels;
    // The block only borrows this buffer: the next Decode overwrites it and the destructor frees
    // it.
    block->data = m_pPcmBuffer;
    block->capacity = kAudioPcmBufferSize;
    int result;
    try
    {
        result = m_pDecode->Decode(frame, block);
    }
    catch (...)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Audio decode occur exception. nEncodeType:%d", int(frame->encodeType));
        return -1;
    }
    if (result <= 0)
        return -2;
    const float factor = m_fScaling.load();
    if (scalingApplies(factor))
        scaleAudioSamples(block->data, block->length, block->bitsPerSample, factor);
    return 0;
}

// Also puts the scaling back to 1, so a factor set earlier must be set again. The PCM buffer stays
// for the next codec.
int CAudioDecode::Close()
{
    PLAY_TRACE(trace, "CAudioDecode::Close");
    trace.print(" ");
    if (m_pDecode)
    {
        m_pDecode->Close();
        delete m_pDecode;
        m_pDecode = nullptr;
    }
    m_nEncodeType = -1;
    m_fScaling.store(1.0f);
    return 0;
}

int CAudioDecode::GetAudioScaling(float* out)
{
    PLAY_TRACE(trace, "CAudioDecode::GetAudioScaling");
    trace.print(" ");
    if (out)
        *out = m_fScaling.load();
    return 0;
}

int CAudioDecode::SetAudioScaling(float factor)
{
    PLAY_TRACE(trace, "CAudioDecode::SetAudioScaling");
    trace.print("%f", double(factor));
    m_fScaling.store(factor);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The meter of audio-only files

namespace {

// Keeps one decoder for its whole life, so codecs with state see the frames in the order they are
// measured.
class CDecodingAudioMeter : public IAudioFrameMeter
{
public:
    int Measure(const SourceFrameInfo& frame, DecodedAudio* out) override
    {
        if (!out)
            return -1;
        // The decoder may correct the record, which is the caller's.
        SourceFrameInfo copy = frame;
        DecodedAudio block;
        std::memset(&block, 0, sizeof block);
        // Without a rate, channel count and depth, a length in bytes could not be turned into
        // time.
        if (copy.samplesPerSec == 0 || copy.channels == 0 || copy.bitsPerSample == 0)
            return -1;
        const int r = m_decode.Decode(&copy, &block);
        if (r == -1)
            return -1;
        // A frame that decodes to nothing yet (stream headers, a frame held back) keeps its place
        // without playing time.
        out->length = r == 0 ? block.length : 0;
        // Only the format and length go out; the samples stay in the meter's own buffer, and
        // out->data is left untouched.
        out->sampleRate = block.sampleRate;
        out->bitsPerSample = block.bitsPerSample;
        out->channels = block.channels;
        return 0;
    }

private:
    CAudioDecode m_decode;
};

} // namespace

IAudioFrameMeter* makeDecodingAudioMeter() { return new (std::nothrow) CDecodingAudioMeter; }

} // namespace Media
} // namespace Vidrel
