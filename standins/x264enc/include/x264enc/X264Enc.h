/* The H.264 encoder library: planar 4:2:0 pictures in, H.264 access units (start codes, SPS and
 * PPS before every key frame) out, no B frames and no delay, so each picture gives its frame at
 * once. Handles are positive numbers; 0 is never a handle. */
#ifndef X264ENC_X264ENC_H
#define X264ENC_X264ENC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Open parameters, eight integers: width, height (even, positive), reserved, frame rate (frames per
 * second, 25 when not positive), four reserved. */
enum
{
    X264_ENC_PARAM_WIDTH = 0,
    X264_ENC_PARAM_HEIGHT = 1,
    X264_ENC_PARAM_RATE = 3,
    X264_ENC_PARAM_COUNT = 8,
};

/* Results of X264_Enc_Start besides a frame length (> 0) and 0 (no frame yet). */
enum
{
    X264_ENC_DRAINED = -1,  /* no input and nothing more held back */
    X264_ENC_BAD_HANDLE = -2,
    X264_ENC_NO_ROOM = -3,  /* bad output record, or the frame does not fit: the frame is dropped */
};

/* Frame kinds: 'I' and 'P' for a frame of a picture given; 1 (key) and 0 (other) for frames
 * handed out while draining. */
typedef struct X264_Enc_Output
{
    unsigned char kind;
    unsigned char* data;
    int length; /* in: room at data; out: the frame's length */
} X264_Enc_Output;

/* Returns a handle, 0 when the parameters are refused or the encoder cannot be made. */
int X264_Enc_Open(const int* param);
/* planes: the Y, U and V planes of one picture of the opened size, lines of width, width / 2 and
 * width / 2 bytes; NULL drains what the encoder holds back. */
int X264_Enc_Start(int handle, unsigned char* const* planes, X264_Enc_Output* output);
/* 0, or X264_ENC_BAD_HANDLE for a handle that is not open. */
int X264_Enc_Close(int handle);

#ifdef __cplusplus
}
#endif

#endif
