/* The picture scaler library: planar 4:2:0 pictures from one size to another (bicubic). Handles
 * are positive numbers; 0 is never a handle. */
#ifndef PICSCALE_PICSCALE_H
#define PICSCALE_PICSCALE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Open parameters, ten integers: input width, height and luma line length; output width, height
 * and luma line length; the pixel format of both sides; three reserved. */
enum
{
    SCALE_PARAM_IN_WIDTH = 0,
    SCALE_PARAM_IN_HEIGHT = 1,
    SCALE_PARAM_IN_PITCH = 2,
    SCALE_PARAM_OUT_WIDTH = 3,
    SCALE_PARAM_OUT_HEIGHT = 4,
    SCALE_PARAM_OUT_PITCH = 5,
    SCALE_PARAM_FORMAT = 6,
    SCALE_PARAM_COUNT = 10,
};

/* The only pixel format: planar Y, U, V, chroma halved both ways. */
#define SCALE_FORMAT_I420 8

enum
{
    SCALE_OK = 0,
    SCALE_BAD_HANDLE = -2,
    SCALE_BAD_PICTURE = -3,
};

/* Four plane addresses (the fourth unused), then their four line lengths in bytes. */
typedef struct SCALE_Picture
{
    unsigned char* plane[4];
    int pitch[4];
} SCALE_Picture;

/* Returns a handle, 0 when the parameters are refused. */
int SCALE_open(const int* param);
/* Scales one picture of the opened input size into the output picture: SCALE_OK or a negative code. */
int SCALE_start(int handle, const SCALE_Picture* input, const SCALE_Picture* output);
int SCALE_close(int handle);

#ifdef __cplusplus
}
#endif

#endif
