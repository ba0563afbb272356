// The Motion JPEG decoder library: libavcodec's MJPEG decoder behind the library's entry points.
#include "AvDecodeCore.h"

using namespace StandinDecode;

namespace {
Controls g_controls;
}

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int MJPEG_Dec_Init(int) { return 0; }

// The size in the open parameters is only the largest picture expected; the stream's own counts.
EXPORT void* MJPEG_Dec_Open(const int32_t* params) { return params ? OpenInstance(CODEC_MJPEG, 1, g_controls) : nullptr; }

EXPORT int MJPEG_Dec_Decode(void* decoder, Vidrel::DEC_INPUT_PARAM* input, Vidrel::DecodedPicture* picture)
{
    return input ? DecodeInstance(decoder, input->data, input->length, input->refFrame, picture, g_controls) : -1;
}

EXPORT int MJPEG_Dec_Close(void* decoder) { return CloseInstance(decoder); }

EXPORT int VDEC_StandinControl(const char* key, int value) { return g_controls.Set(key, value); }
