// MPEG-1 audio layer II decoder library over libavcodec.
#include "audiocodecs/AudioCodecLibs.h"

#include "Export.h"
#include "FailSwitch.h"
#include "MpegAudio.h"

#include <new>
#include <stdexcept>

STANDIN_API int MP2L2_dec_init(void** handle)
{
    if (!handle)
        return -1;
    if (audiocodecs::failRequested("mp2dec", "open"))
        return -1;
    auto* d = new (std::nothrow) audiocodecs::MpegAudioDecoder;
    // Either failure ends here; delete accepts the null of a failed allocation. *handle is written
    // only once the decoder has opened.
    if (!d || !d->open("mp2"))
    {
        delete d;
        return -1;
    }
    *handle = d;
    return 0;
}

STANDIN_API int MP2L2_dec(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT2* out)
{
    if (!handle || !data || !out || !out->pcm || length <= 0)
        return -1;
    if (audiocodecs::failRequested("mp2dec", "throw"))
        throw std::runtime_error("mp2 decode");
    // The limit passed is the constant, not a size from the caller, so out->pcm must hold
    // MPEG_AUDIO_DEC_MAX_OUTPUT bytes.
    const int n = static_cast<audiocodecs::MpegAudioDecoder*>(handle)->decode(data, length, out->pcm,
                                                                               MPEG_AUDIO_DEC_MAX_OUTPUT);
    // A negative result becomes length 0 here and -1 in the return value.
    out->outputLength = n > 0 ? n : 0;
    return n < 0 ? -1 : 0;
}

STANDIN_API int MP2L2_dec_deInit(void* handle)
{
    // Deleting null does nothing, so a null handle also returns 0.
    delete static_cast<audiocodecs::MpegAudioDecoder*>(handle);
    return 0;
}
