// The MPEG-4 decoder library: libavcodec's MPEG-4 Part 2 decoder behind the library's entry points.
#include "AvDecodeCore.h"

using namespace StandinDecode;

namespace {
Controls g_controls;
}

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int MP4_Dec_Init(int) { return 0; }

// The size in the open parameters is only the largest picture expected; the stream's own counts.
EXPORT void* MP4_Dec_Open(const int32_t* params) { return params ? OpenInstance(CODEC_MPEG4, 1, g_controls) : nullptr; }

EXPORT int MP4_Dec_Decode(void* decoder, Vidrel::DEC_INPUT_PARAM* input, Vidrel::DecodedPicture* picture)
{
    return input ? DecodeInstance(decoder, input->data, input->length, input->refFrame, picture, g_controls) : -1;
}

EXPORT int MP4_Dec_Close(void* decoder) { return CloseInstance(decoder); }

EXPORT int VDEC_StandinControl(const char* key, int value) { return g_controls.Set(key, value); }
