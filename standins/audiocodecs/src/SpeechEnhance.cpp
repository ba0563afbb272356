// Speech enhancement library stand-in: a noise gate. Mode 0 passes the audio through; modes 1 to 4
// silence samples quieter than 64, 128, 256 or 512 (16-bit), or 1, 2, 4 or 8 steps from the middle
// (8-bit).
#include "audiocodecs/AudioCodecLibs.h"

#include "FailSwitch.h"
#include "Export.h"

#include <cstdlib>
#include <cstring>

namespace {

struct EnhanceContext
{
    SPEECH_ENHANCE_FORMAT format;
    // Zero from calloc until a format is stored; Speech_enhance refuses to run before that.
    int formatSet;
};

} // namespace

STANDIN_API int Speech_enhance_init(void** context)
{
    if (!context)
        return -1;
    if (audiocodecs::failRequested("SpeechEnhance", "open"))
        return -2;
    *context = std::calloc(1, sizeof(EnhanceContext));
    return *context ? 0 : -3;
}

STANDIN_API int Speech_enhance_setFormat(void* context, const SPEECH_ENHANCE_FORMAT* format)
{
    if (!context || !format)
        return -1;
    // Checked before anything is stored, so a refused format leaves the earlier one in force.
    if (format->mode < 0 || format->mode > 4 || format->sampleRate <= 0 || format->blockAlign <= 0)
        return -2;
    auto* c = static_cast<EnhanceContext*>(context);
    c->format = *format;
    c->formatSet = 1;
    return 0;
}

STANDIN_API int Speech_enhance(void* context, const AUDIO_DEC_OUTPUT* in, AUDIO_DEC_OUTPUT* out)
{
    if (!context || !in || !out || !in->pcm || !out->pcm || in->outputLength < 0)
        return -1;
    auto* c = static_cast<EnhanceContext*>(context);
    // The audio must have the sample rate and block alignment that were set; a stream that changes
    // either needs setFormat again.
    if (!c->formatSet || in->sampleRate != c->format.sampleRate || in->blockAlign != c->format.blockAlign)
        return -2;
    if (in->bitsPerSample != 8 && in->bitsPerSample != 16)
        return -3;
    // The gate below works in place on this copy, so the input stays as it was. out->pcm needs
    // room for in->outputLength bytes and must not overlap the input.
    std::memcpy(out->pcm, in->pcm, size_t(in->outputLength));
    const int mode = c->format.mode;
    if (mode > 0 && in->bitsPerSample == 16)
    {
        const int threshold = 32 << mode;
        // Stopping at i + 1 leaves an odd last byte as copied.
        for (int i = 0; i + 1 < in->outputLength; i += 2)
        {
            // Low byte first; the int16_t cast restores the sign, so bytes FF FF become -1 and
            // count as quiet.
            const int s = int16_t(uint16_t(out->pcm[i] | (out->pcm[i + 1] << 8)));
            if (std::abs(s) < threshold)
                out->pcm[i] = out->pcm[i + 1] = 0;
        }
    }
    else if (mode > 0)
    {
        // Unsigned 8-bit audio rests at 128: mode 3 gives a threshold of 4, so 125 to 131 become
        // 128.
        const int threshold = 1 << (mode - 1);
        for (int i = 0; i < in->outputLength; ++i)
            if (std::abs(int(out->pcm[i]) - 128) < threshold)
                out->pcm[i] = 128;
    }
    out->outputLength = in->outputLength;
    return 0;
}

STANDIN_API int Speech_enhance_deInit(void** context)
{
    if (!context || !*context)
        return -1;
    std::free(*context);
    *context = nullptr;
    return 0;
}
