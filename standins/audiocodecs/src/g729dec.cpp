// G.729 A/B decoder library over libavcodec.
#include "audiocodecs/AudioCodecLibs.h"

#include "AvDecoder.h"
#include "Export.h"
#include "FailSwitch.h"

#include <new>
#include <stdexcept>

STANDIN_API int g729ab_dec_init(void** handle)
{
    if (!handle)
        return -1;
    if (audiocodecs::failRequested("g729dec", "open"))
        return -2;
    // A failed allocation gives null instead of throwing; the delete below accepts null, so one
    // branch serves both failures. *handle is written only on success.
    auto* d = new (std::nothrow) audiocodecs::AvDecoder;
    if (!d || !d->open("g729", 8000, 1))
    {
        delete d;
        return -3;
    }
    *handle = d;
    return 0;
}

STANDIN_API int g729ab_dec(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out)
{
    if (!handle || !data || !out || !out->pcm || length <= 0)
        return -1;
    if (audiocodecs::failRequested("g729dec", "throw"))
        throw std::runtime_error("g729 decode");
    // Cleared first, so a skipped frame or a failed decode reports no sound.
    out->outputLength = 0;
    // Frames other than a whole 10-byte one (silence descriptions) decode to nothing here.
    if (length != 10)
        return 0;
    auto* d = static_cast<audiocodecs::AvDecoder*>(handle);
    const int n = d->decode(data, length, out->pcm, G729_DEC_MAX_OUTPUT);
    if (n < 0)
        return -1;
    // The format fields are set only here; after a skipped frame they still hold what the caller
    // had in them.
    out->outputLength = n;
    out->sampleRate = 8000;
    out->bitsPerSample = 16;
    out->blockAlign = 2;
    out->channels = 1;
    return 0;
}

// Takes the handle's address and clears it, so a second call with the same variable returns -1
// instead of deleting twice.
STANDIN_API int g729ab_dec_deInit(void** handle)
{
    if (!handle || !*handle)
        return -1;
    delete static_cast<audiocodecs::AvDecoder*>(*handle);
    *handle = nullptr;
    return 0;
}
