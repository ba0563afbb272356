// Picture-description parsers for H.264 and H.265 access units (Annex-B byte streams).
#ifndef ORVEX_STANDIN_H26XPARSER_H
#define ORVEX_STANDIN_H26XPARSER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct H264ParserInput
{
    const uint8_t* data;
    int32_t length;
    int32_t zero;
} H264ParserInput;

// 52 bytes, zeroed by the caller.
typedef struct H264ParserOutput
{
    int32_t width;
    int32_t height;
    int32_t frameType; // 0 I, 1 P, 2 B
    int32_t sliceCount;
    int32_t frameRate;
    int32_t profile;
    int32_t pictureStructure; // 1 top field, 2 bottom field, 3 frame
    int32_t spsId;
    int32_t frameNum;
    int32_t idr;
    int32_t reserved[3];
} H264ParserOutput;

// Handle, or null when memory is short.
void* H264_Parser_Open(void);
// 0 when a slice was described; negative when the data hold no slice or no parameter set is known.
int H264_Parser_Start(void* handle, const H264ParserInput* input, H264ParserOutput* output);
void H264_Parser_Close(void* handle);

typedef struct HevcParserInput
{
    const uint8_t* data;
    int32_t length;
} HevcParserInput;

typedef struct HevcParserOutput
{
    int32_t width;
    int32_t height;
    int32_t sliceType; // 0 B, 1 P, 2 I
    int32_t frameRate;
} HevcParserOutput;

void* HevcParserOpen(void);
int HevcParserOneFrame(void* handle, const HevcParserInput* input, HevcParserOutput* output);
void HevcParserClose(void* handle);

#ifdef __cplusplus
}
#endif

#endif
