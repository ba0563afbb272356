// The media-SDK decoder library: libavcodec's H.264 decoder behind C++ entry points. Each
// picture goes into the buffer the caller gives with the call that brings it out.
#include "AvDecodeCore.h"

#include <new>

using namespace StandinDecode;

namespace {

// Gives one H.264 decoder per instance C++ entry points and turns the core's results into status
// values. The picture structure works both ways: its planes name the destination on the way in,
// and the decoder fills it in on the way out.
Controls g_controls;

// The four characters with the first in the lowest byte, which makes 0x20435641.
const uint32_t kFourCCAvc = uint32_t('A') | uint32_t('V') << 8 | uint32_t('C') << 16 | uint32_t(' ') << 24;
// The SDK's status values.
const int kStatusOk = 0;
const int kStatusUnknown = -1;
const int kStatusNullPointer = -2;
const int kStatusUnsupported = -3;
const int kStatusMoreData = -10;

} // namespace

#define EXPORT __attribute__((visibility("default")))

EXPORT int MSDK_Dec_Init() { return g_controls.failOpen ? kStatusUnknown : kStatusOk; }

EXPORT int MSDK_Dec_Open(void** instance, uint32_t fourcc, const uint8_t* data, int length)
{
    if (!instance || (!data && length > 0))
        return kStatusNullPointer;
    if (fourcc != kFourCCAvc)
        return kStatusUnsupported;
    AvDecoder* d = new (std::nothrow) AvDecoder;
    if (!d || !d->Open(CODEC_H264, 1))
    {
        delete d;
        return kStatusUnknown;
    }
    // Buffers arrive with the call that brings a picture out, not with its own frame, so the
    // decoder must write to the latest ones.
    d->SetOutputToLatest(true);
    *instance = d;
    return kStatusOk;
}

EXPORT int MSDK_Dec_Decode(void* instance, const uint8_t* data, int length, Vidrel::DecodedPicture* picture)
{
    if (!instance || !picture)
        return kStatusNullPointer;
    // The plane pointers are copied before decoding because the same structure receives the
    // result. The pitches stay 0, which asks for packed lines.
    Target t;
    for (int p = 0; p < 3; ++p)
        t.planes[p] = picture->planes[p];
    const int r = static_cast<AvDecoder*>(instance)->Decode(data, length, t, picture);
    // No picture yet is reported as a need for more data, not as a failure.
    return r > 0 ? kStatusOk : r == 0 ? kStatusMoreData : kStatusUnknown;
}

EXPORT int MSDK_Dec_Close(void* instance)
{
    delete static_cast<AvDecoder*>(instance);
    return kStatusOk;
}

extern "C" EXPORT int VDEC_StandinControl(const char* key, int value) { return g_controls.Set(key, value); }
