// MPEG audio layer III decoder library over libavcodec.
#include "audiocodecs/AudioCodecLibs.h"

#include "Export.h"
#include "FailSwitch.h"
#include "MpegAudio.h"

#include <new>
#include <stdexcept>

STANDIN_API int MP3_dec_init(void** handle)
{
    if (!handle)
        return -1;
    // This library can be made to throw while opening, before *handle is touched.
    if (audiocodecs::failRequested("mp3dec", "throw"))
        throw std::runtime_error("mp3 init");
    if (audiocodecs::failRequested("mp3dec", "open"))
        return -1;
    auto* d = new (std::nothrow) audiocodecs::MpegAudioDecoder;
    // delete below accepts null, so a failed allocation and a failed open share one exit.
    if (!d || !d->open("mp3"))
    {
        delete d;
        return -1;
    }
    *handle = d;
    return 0;
}

STANDIN_API int MP3_dec(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out)
{
    if (!handle || !data || !out || !out->pcm || length <= 0)
        return -1;
    auto* d = static_cast<audiocodecs::MpegAudioDecoder*>(handle);
    const int n = d->decode(data, length, out->pcm, MPEG_AUDIO_DEC_MAX_OUTPUT);
    // A failed decode still fills in the whole record, with length 0; only the return value tells
    // it from a packet that gave no sound.
    out->outputLength = n > 0 ? n : 0;
    out->sampleRate = d->sampleRate();
    out->bitsPerSample = 16;
    out->channels = d->channels();
    // Bytes per sample frame at 16 bits: 2 for mono, 4 for stereo.
    out->blockAlign = d->channels() * 2;
    return n < 0 ? -1 : 0;
}

// A build without it stands for a library that lacks one of its functions.
#ifndef MP3DEC_WITHOUT_DEINIT
STANDIN_API int MP3_dec_deInit(void* handle)
{
    delete static_cast<audiocodecs::MpegAudioDecoder*>(handle);
    return 0;
}
#endif
