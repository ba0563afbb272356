// Sonlet: AAC (LC) to 16-bit PCM decoder library, loaded at run time as libaacdec.so.
#ifndef AACDEC_AACDEC_H
#define AACDEC_AACDEC_H

#include <stdint.h>

#if defined(__GNUC__)
#define AAC_DEC_API __attribute__((visibility("default")))
#else
#define AAC_DEC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Output record, owned by the caller and passed to every AAC_DEC_Decode.
// The first field is pointer sized on this platform; the rest are 32-bit.
typedef struct AAC_DEC_OUTPUT {
    unsigned char* pcm;     // in: receives interleaved native-endian int16 PCM
    int32_t sampleRate;     // out: Hz of the last frame decoded
    int32_t outputLength;   // out: PCM bytes written by this call
    int32_t bitsPerSample;  // out: always 16
    int32_t blockAlign;     // out: channels * 2
    int32_t channels;       // out: channels of the last frame decoded (1 or 2)
} AAC_DEC_OUTPUT;

enum {
    AAC_DEC_OK = 0,
    AAC_DEC_ERR_ARGUMENT = 1,  // null argument, or the decoder lost its state
    AAC_DEC_ERR_DATA = 2,      // length <= 0, or a bad header/frame was skipped
    AAC_DEC_ERR_MEMORY = 4,
    AAC_DEC_ERR_DECODE = 5,    // other decoding failure, frame skipped
    AAC_DEC_NEED_MORE = 6      // no complete frame; bytes kept for the next call
};

// Bytes of input the decoder holds between calls.
#define AAC_DEC_INPUT_BUFFER_SIZE 12288

AAC_DEC_API int32_t AAC_DEC_Init(void** handle);
AAC_DEC_API int32_t AAC_DEC_Decode(void* handle, const unsigned char* data, int32_t length,
                                   AAC_DEC_OUTPUT* out);
AAC_DEC_API int32_t AAC_DEC_Cleanup(void** handle);

// Function types for callers that bind the exports with dlsym.
typedef int32_t (*AAC_DEC_InitFn)(void**);
typedef int32_t (*AAC_DEC_DecodeFn)(void*, const unsigned char*, int32_t, AAC_DEC_OUTPUT*);
typedef int32_t (*AAC_DEC_CleanupFn)(void**);

#ifdef __cplusplus
}
#endif

#endif
