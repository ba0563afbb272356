// G.722.1 decoder library stand-in. No G.722.1 codec is at hand, so its frames carry their
// 16-bit samples as they are: one frame of 20 ms (320 samples at 16 kHz, 640 at 32 kHz) per call.
#include "audiocodecs/AudioCodecLibs.h"

#include "FailSwitch.h"
#include "Export.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

struct G7221Handle
{
    int32_t bitRate;
    int32_t sampleRate; // 0 until a format was set
};

} // namespace

STANDIN_API int G7221_Dec_Init(void** handle)
{
    if (!handle)
        return -1;
    if (audiocodecs::failRequested("g7221dec", "open"))
        return -2;
    *handle = std::calloc(1, sizeof(G7221Handle));
    return *handle ? 0 : -3;
}

STANDIN_API int G7221_Dec_SetFormat(const G7221_FORMAT* format, void** handle)
{
    if (!format || !handle || !*handle)
        return -1;
    if ((format->bitRate != 16000 && format->bitRate != 32000) ||
        (format->bandwidth != 7000 && format->bandwidth != 14000))
        return -2;
    auto* h = static_cast<G7221Handle*>(*handle);
    h->bitRate = format->bitRate;
    h->sampleRate = format->bandwidth == 14000 ? 32000 : 16000;
    return 0;
}

STANDIN_API int G7221_Decode(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out)
{
    if (!handle || !data || !out || !out->pcm || length <= 0)
        return -1;
    if (audiocodecs::failRequested("g7221dec", "throw"))
        throw std::runtime_error("g7221 decode");
    auto* h = static_cast<G7221Handle*>(handle);
    if (h->sampleRate == 0)
        return -2;
    const int frameBytes = h->sampleRate / 50 * 2;
    const int n = (length < frameBytes ? length : frameBytes) & ~1;
    std::memcpy(out->pcm, data, size_t(n));
    out->outputLength = n;
    out->sampleRate = h->sampleRate;
    out->bitsPerSample = 16;
    out->blockAlign = 2;
    out->channels = 1;
    return 0;
}

STANDIN_API int G7221_Dec_DeInit(void* handle)
{
    std::free(handle);
    return 0;
}
