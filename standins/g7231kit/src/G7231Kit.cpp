// Over libavcodec's G.723.1 decoder.
#include "g7231kit/G7231Kit.h"

#include "AvDecoder.h"

#include <new>

namespace {

// Indexed by the low two bits of a frame's first byte: a first byte of 0x02 selects the third
// entry, a 4-byte frame.
const int kFrameBytes[4] = {24, 20, 4, 1};
const int kFrameOutput = 240 * 2;

} // namespace

extern "C" int G7231_DecCreate(void** context)
{
    if (!context)
        return -1;
    auto* d = new (std::nothrow) audiocodecs::AvDecoder;
    if (!d || !d->open("g723_1", 8000, 1))
    {
        delete d;
        return -2;
    }
    *context = d;
    return 0;
}

extern "C" int G7231_Decode(void* context, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out)
{
    if (!context || !data || !out || !out->pcm || length <= 0)
        return -1;
    auto* d = static_cast<audiocodecs::AvDecoder*>(context);
    // The length field is read as room here, before the result is written over it at the end.
    const int room = out->outputLength;
    int total = 0;
    int at = 0;
    int result = 0;
    while (at < length)
    {
        const int bytes = kFrameBytes[data[at] & 3];
        if (at + bytes > length)
        {
            result = -2;
            break;
        }
        // Checked before decoding, so a frame is never written in part: with room for 1000 bytes,
        // two frames take 960 and a third stops with -3.
        if (room - total < kFrameOutput)
        {
            result = -3;
            break;
        }
        const int n = d->decode(data + at, bytes, out->pcm + total, room - total);
        if (n < 0)
        {
            result = -2;
            break;
        }
        total += n;
        at += bytes;
    }
    // Reached on errors too, so with -2 or -3 the caller still learns how many bytes of earlier
    // frames are valid.
    out->outputLength = total;
    out->sampleRate = 8000;
    out->bitsPerSample = 16;
    out->blockAlign = 2;
    out->channels = 1;
    return result;
}

extern "C" int G7231_DecRelease(void** context)
{
    if (!context || !*context)
        return -1;
    delete static_cast<audiocodecs::AvDecoder*>(*context);
    *context = nullptr;
    return 0;
}
