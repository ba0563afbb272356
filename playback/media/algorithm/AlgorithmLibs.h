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

// Fisheye dewarping ("qzfisheye.dll"). The library allocates nothing itself: it asks for up to four
// memory blocks (size and alignment) in the set-up record, and the caller hands them over with it.
struct FISHEYE_MEMTAB
{
    int32_t size;      // 0: unused
    int32_t alignment;
    void* base;
};
struct FISHEYE_SETUP
{
    int32_t version[2]; // 1, 1
    int32_t width, height;
    int32_t maxOutWidth, maxOutHeight;
    int32_t startType, funcType;
    void* channels;
    int32_t channelCount;
    FISHEYE_MEMTAB memory[4];
};
// A view cut out of the lens picture: the direction (degrees turned around the lens axis, degrees
// away from it) and the horizontal field of view in degrees.
struct FISHEYE_VIEW
{
    int32_t pan, tilt, fov;
};
// Views for start types from 1: the output is split into `count` columns, one view each.
struct FISHEYE_REGIONS
{
    int32_t count;
    FISHEYE_VIEW views[8];
    int32_t reserved[2];
};
enum
{
    FISHEYE_MODE_NONE = 0,     // the picture is shown as it is
    FISHEYE_MODE_PANORAMA = 1, // the whole circle unrolled: columns go round, rows from rim to centre
    FISHEYE_MODE_VIEW = 2      // perspective views
};
struct FISHEYE_PARAM
{
    int32_t width, height; // of the lens picture; 0, 0 for the size the handle was made for
    int32_t mode;
    int32_t circleX, circleY, radius; // the lens circle; radius 0 for the circle inscribed in the picture
    int32_t outWidth, outHeight;      // 0 for the lens picture's size
    FISHEYE_VIEW view;
    FISHEYE_REGIONS* regions;
};
// Moves one view: window 0 is the single view, 1 to 8 the views of the regions.
struct FISHEYE_EPTZ
{
    int32_t window;
    FISHEYE_VIEW view;
};
int Fisheye_GetMemSize(FISHEYE_SETUP* setup);
int Fisheye_CreateHandle(void** handle, FISHEYE_SETUP* setup);
int Fisheye_DeleteHandle(void* handle);
// 0 dewarped, 1 the picture needs no dewarping, other values failures. The output record's widths
// and heights are its room on entry and the dewarped size on return.
int Fisheye_DeWarp(void* handle, const void* input, void* output, int reserved);
int Fisheye_SetParam(void* handle, const FISHEYE_PARAM* param);
int Fisheye_GetParam(void* handle, FISHEYE_PARAM* param);
int Fisheye_EptzUpdate(void* handle, const FISHEYE_EPTZ* eptz);
// A rectangle (left, top, right, bottom) of the lens picture into the dewarped picture.
int Fisheye_TrancForm_TrackFrame(void* handle, const int32_t* in, int32_t* out);
// A point (x, y) of the dewarped picture back into the lens picture, for the given correction.
int Fisheye_TrancForm_Coordinate(const FISHEYE_PARAM* param, const int32_t* in, int32_t* out);

// Post-processing ("qzpostproc.dll"). Pictures are plane pointers, widths, heights and strides.
struct POSTPROCESS_PICTURE
{
    uint8_t* planes[3];
    int32_t widths[3];
    int32_t heights[3];
    int32_t strides[3];
};
// Mode 4 weaves the two fields (first on the even rows) into a frame of twice their height.
int POSTPROCESS_deInterlace_interpolation(const POSTPROCESS_PICTURE* first, const POSTPROCESS_PICTURE* second,
                                          POSTPROCESS_PICTURE* output, int a, int mode, int b, int c);
// Mode 1 turns a quarter clockwise, 2 a half, 4 a quarter anticlockwise; the output's widths and
// heights are set by the caller.
int POSTPROCESS_rotate(const POSTPROCESS_PICTURE* input, POSTPROCESS_PICTURE* output, int mode);
int POSTPROCESS_lumaStretch(const uint8_t* input, uint8_t* output, int width, int height, int stride);
}

#endif
