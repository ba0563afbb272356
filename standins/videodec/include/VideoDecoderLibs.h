// Entry points and records of the video decoder libraries that the playback library loads by
// name from its own folder. Both sides include this header: the playback library's decoder
// wrappers and our libraries behind the names. The decode input, the picture and the picture
// buffers are the playback engine's own records.
#ifndef STANDINS_VIDEODECODERLIBS_H
#define STANDINS_VIDEODECODERLIBS_H

#include "MediaServices.h"

#include <cstdint>

// File names as the playback library asks for them ("<name>.dll" is loaded as lib<name>.so).
#define VDEC_LIB_H264 "h264dec.dll"
#define VDEC_LIB_H265 "hevcdec.dll"
#define VDEC_LIB_MJPEG "mjpegdec.dll"
#define VDEC_LIB_MPEG4 "mpeg4dec.dll"
#define VDEC_LIB_SVAC "svacdec.dll"
#define VDEC_LIB_H26L "h26ldec.dll"
#define VDEC_LIB_MSDK "msdkdec.dll"
#define VDEC_LIB_HWDEC "hwdec.dll"

extern "C" {

// ---------------------------------------------------------------------------------------------
// H.264: open record of six words {threads, 1, strategy, 0, 0, 0}. A decode answers the bytes of
// the input it used, or a negative value; the picture may be an earlier frame's (its index).
int H264_Dec_Init(int flags);
void* H264_Dec_Open(const int32_t* record);
int H264_Dec_Decode(void* decoder, Vidrel::DEC_INPUT_PARAM* input, Vidrel::DecodedPicture* picture);
int H264_Dec_Close(void* decoder);

// ---------------------------------------------------------------------------------------------
// H.265: open record of five words {threads, 1, 0, 7, 0}. An input without data hands out a
// picture the decoder still holds.
struct HEVC_DEC_INPUT
{
    Vidrel::RefFrameEntry* refFrame;
    const uint8_t* data;
    int32_t length;
};
int Hevc_Dec_Init(void);
void* Hevc_Dec_Open(const int32_t* record);
int Hevc_Dec_Decode(void* decoder, HEVC_DEC_INPUT* input, Vidrel::DecodedPicture* picture);
int Hevc_Dec_Close(void* decoder);

// ---------------------------------------------------------------------------------------------
// MJPEG and MPEG-4: open with the three open parameters {width, height, encode type}.
int MJPEG_Dec_Init(int flags);
void* MJPEG_Dec_Open(const int32_t* params);
int MJPEG_Dec_Decode(void* decoder, Vidrel::DEC_INPUT_PARAM* input, Vidrel::DecodedPicture* picture);
int MJPEG_Dec_Close(void* decoder);

int MP4_Dec_Init(int flags);
void* MP4_Dec_Open(const int32_t* params);
int MP4_Dec_Decode(void* decoder, Vidrel::DEC_INPUT_PARAM* input, Vidrel::DecodedPicture* picture);
int MP4_Dec_Close(void* decoder);

// ---------------------------------------------------------------------------------------------
// SVAC: frames carry a raw picture (see svacdec.cpp), scrambled with the stream's key when the
// frame says so, and optional side data.
struct SVAC_DEC_INPUT
{
    const uint8_t* data;
    int32_t length;
    int32_t mode;     // 3
    int32_t reserved; // the decode input's fifth word
};
struct SVAC_PICTURE
{
    uint8_t* planes[3];
    int32_t strides[3];
    int32_t width;
    int32_t height;
    int32_t flag; // non-zero: a picture
};
const int32_t kSvacSideDataSize = 4024;

int QZ_SVAC_Dec_GetCPUCaps(void);
int QZ_SVAC_Dec_Init(int caps);
int QZ_SVAC_Dec_DeInit(void);
void* QZ_SVAC_Dec_Open(const int32_t* params);
int QZ_SVAC_Dec_Close(void* decoder);
// Non-zero when a picture came; sideData (kSvacSideDataSize bytes) gets a non-zero first word when
// the frame carried side data.
int QZ_SVAC_Dec_Decode(void* decoder, const SVAC_DEC_INPUT* input, SVAC_PICTURE* picture, uint8_t* sideData);
int QZ_SVAC_Get_LastFrame(void* decoder, int mode, SVAC_PICTURE* picture);
int QZ_SVAC_Dec_GetVersion(void);
int QZ_SVAC_Set_Key(void* decoder, const uint8_t* key, int length);

// ---------------------------------------------------------------------------------------------
// H.26L: the library works in the caller's memory (the work area of the memory table).
struct H26L_MEM_TABLE
{
    intptr_t words[3];
    intptr_t tableSize;  // 163840
    uint8_t* workArea;
    intptr_t workSize;
    intptr_t spare[2];
};
struct H26L_OPEN_RECORD
{
    int32_t zeros[4];
    int32_t five;
    int32_t zero;
    H26L_MEM_TABLE memory;
    int32_t width;
    int32_t height;
};
struct H26L_INPUT
{
    int32_t width, height, width2, height2;
    int32_t zeros[8];
    const uint8_t* data;
    int32_t bufferSize; // 1048576
    int32_t length;
    int32_t zeros2[2];
    int32_t subType;
    int32_t infoWord; // the word at byte 20496 of the decode information
    int32_t zero;
};
struct H26L_OUTPUT
{
    uint8_t* frame[3];
    intptr_t frameWord;
    uint8_t* firstField[3];
    intptr_t firstWord;
    uint8_t* secondField[3];
    intptr_t secondWord;
    int32_t lumaStride;
    int32_t chromaStride;
    int32_t pictureFlag;
    int32_t fieldFlag; // 1: two field pictures
};
void* H26L_Dec_Open(const H26L_OPEN_RECORD* record);
int H26L_Dec_Start(void* decoder, const H26L_INPUT* input, H26L_OUTPUT* output);
int H26L_Dec_Close(void* decoder);

// ---------------------------------------------------------------------------------------------
// Hardware decoder. Create record {0, width, height, 2, window}; with a window the library shows
// each decoded picture in it itself. Results 0 on success.
struct HWDEC_CREATE
{
    intptr_t zero;
    intptr_t width;
    intptr_t height;
    intptr_t two;
    uintptr_t window;
};
struct HWDEC_FRAME_INPUT
{
    uint8_t* planes[3];
    intptr_t zeros[6];
    const uint8_t* data;
    intptr_t length;
    intptr_t index;
    std::atomic<int32_t>* state;
    intptr_t zeros2[2];
};
struct HWDEC_FRAME_OUTPUT
{
    intptr_t flag;
    uint8_t* planes[3];
    intptr_t widths[3];
    intptr_t heights[3];
    intptr_t strides[3];
    intptr_t index;
};
int HWDEC_TestOpenCL(void);
int HWDEC_Create(const HWDEC_CREATE* record, void** instance);
int HWDEC_Destroy(void* instance);
int HWDEC_Refresh(void* instance);
// Negative on failure; an all-zero input asks for a picture the decoder still holds.
int HWDEC_DecodeFrame(void* instance, const HWDEC_FRAME_INPUT* input, HWDEC_FRAME_OUTPUT* output);

// Test control of the stand-ins: "fail-open" makes the next opens fail, "test-result" sets the
// hardware test's answer; 1 when the key is known.
int VDEC_StandinControl(const char* key, int value);

} // extern "C"

// Media SDK decoder: C++ entry points, resolved by their decorated names; status 0 success,
// -10 more data needed.
int MSDK_Dec_Init();
int MSDK_Dec_Open(void** instance, uint32_t fourcc, const uint8_t* data, int length);
int MSDK_Dec_Decode(void* instance, const uint8_t* data, int length, Vidrel::DecodedPicture* picture);
int MSDK_Dec_Close(void* instance);

#define MSDK_DEC_INIT_NAME "_Z13MSDK_Dec_Initv"
#define MSDK_DEC_OPEN_NAME "_Z13MSDK_Dec_OpenPPvjPKhi"
#define MSDK_DEC_DECODE_NAME "_Z15MSDK_Dec_DecodePvPKhiPN6Vidrel14DecodedPictureE"
#define MSDK_DEC_CLOSE_NAME "_Z14MSDK_Dec_ClosePv"

#endif
