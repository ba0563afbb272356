// The MPEG-4 encoder library that re-encodes pictures for sized AVI recordings, loaded from the
// playback library's folder ("qzmpeg4enc.dll").
#ifndef VIDREL_MEDIA_RECORD_MPEG4ENCODERLIB_H
#define VIDREL_MEDIA_RECORD_MPEG4ENCODERLIB_H

#include <cstdint>

extern "C" {

// Ten values: bit rate, picture width, picture height, luma stride, target width, target height,
// frame rate three times, and the key frame interval.
struct MPEG4_OPEN_PARAM
{
    int32_t values[10];
};

struct MPEG4_INPUT_PARAM
{
    const uint8_t* planes[3];
    int32_t strides[3];
};

struct MPEG4_OUTPUT_PARAM
{
    uint8_t* buffer;  // the caller's
    int32_t capacity;
    int32_t length;   // bytes produced
    int32_t keyFrame;
};

void Mpeg4_Enc_Init(void);
void* Mpeg4_Enc_Open(void* openParam);
int Mpeg4_Enc_Encode(void* handle, MPEG4_INPUT_PARAM* input, MPEG4_OUTPUT_PARAM* output);
int Mpeg4_Enc_Close(void* handle);
}

#endif
