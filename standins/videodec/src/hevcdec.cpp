// The H.265 decoder library: libavcodec's HEVC decoder behind the library's entry points.
#include "AvDecodeCore.h"

using namespace StandinDecode;

namespace {
// Hands the H.265 entry points' arguments to the shared decoding core; the control switches are
// one set for the whole library, so they apply across its decoders.
Controls g_controls;
}

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int Hevc_Dec_Init(void) { return 0; }

EXPORT void* Hevc_Dec_Open(const int32_t* record)
{
    // The record's first integer is the thread count, hence the null check before it.
    return record ? OpenInstance(CODEC_H265, record[0], g_controls) : nullptr;
}

EXPORT int Hevc_Dec_Decode(void* decoder, HEVC_DEC_INPUT* input, Vidrel::DecodedPicture* picture)
{
    return input ? DecodeInstance(decoder, input->data, input->length, input->refFrame, picture, g_controls) : -1;
}

EXPORT int Hevc_Dec_Close(void* decoder) { return CloseInstance(decoder); }

EXPORT int VDEC_StandinControl(const char* key, int value) { return g_controls.Set(key, value); }
