// The H.264 decoder library: libavcodec's H.264 decoder behind the library's entry points.
#include "AvDecodeCore.h"

using namespace StandinDecode;

namespace {
// Hands the H.264 entry points' arguments to the shared decoding core; the control switches are
// one set for the whole library, so they apply across its decoders.
Controls g_controls;
}

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int H264_Dec_Init(int) { return 0; }

EXPORT void* H264_Dec_Open(const int32_t* record)
{
    // The record's first integer is the thread count, which is why null is refused before reading
    // it.
    return record ? OpenInstance(CODEC_H264, record[0], g_controls) : nullptr;
}

EXPORT int H264_Dec_Decode(void* decoder, Vidrel::DEC_INPUT_PARAM* input, Vidrel::DecodedPicture* picture)
{
    return input ? DecodeInstance(decoder, input->data, input->length, input->refFrame, picture, g_controls) : -1;
}

EXPORT int H264_Dec_Close(void* decoder) { return CloseInstance(decoder); }

EXPORT int VDEC_StandinControl(const char* key, int value) { return g_controls.Set(key, value); }
