// What this library expects of the picture algorithm libraries it loads from its own folder.
// Pictures cross as the engine's decoded picture record.
#ifndef VIDREL_MEDIA_ALGORITHM_ALGORITHMLIBS_H
#define VIDREL_MEDIA_ALGORITHM_ALGORITHMLIBS_H

#include <cstdint>

extern "C" {

// Scaler ("qzscale.dll"): one source rectangle into one destination rectangle of 4:2:0 pictures.
struct SCALE_PICTURE
{
    uint8_t* planes[3];
    int32_t strides[3];
};
int SCALE_init(void);
void* SCALE_open(int srcWidth, int srcHeight, int dstWidth, int dstHeight, int a, int b, int c, int d);
int SCALE_start(void* handle, const SCALE_PICTURE* src, SCALE_PICTURE* dst);
int SCALE_close(void* handle);

// Edge enhancement ("qzedge.dll"); pictures are the engine's decoded picture records.
int ISP_EdgeEnhance(const void* input, void* output, int level, int mode);

// Dehazing ("qzdehaze.dll").
int DehCreateHandle(void** handle, int width, int height, int reserved);
int DehDeleteHandle(void* handle);
int Dehazing(void* handle, const void* input, void* output);
int DehSetParameter(void* handle, int a, int b, int c, int d);

// Stabilisation ("qzstable.dll").
int EIS_CreateHandle(void** handle, int width, int height, int stride, int reserved);
int EIS_DeleteHandle(void* handle);
int EIS(void* handle, const void* input, void* output);

// Overlay enhancement ("qzivse.dll"): 48-byte blocks, the first 32-bit value their key; the
// stand-in reads the next four as a rectangle and the sixth as the luma to draw it with.
int IVSE_Init(void** handle, const int32_t* sizes); // nine values
int IVSE_Process(void* handle, const void* block, void* picture);
int IVSE_Release(void** handle);
}

#endif
