// The calls of the audio codec libraries the playback library loads by name, and of the speech
// enhancer: function types, records and file names. Each library decodes at most one frame per call,
// so one call never produces more than the per-call maximum given here.
#ifndef AUDIOCODECS_AUDIOCODECLIBS_H
#define AUDIOCODECS_AUDIOCODECLIBS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Output record of six fields (the first pointer-sized).
typedef struct AUDIO_DEC_OUTPUT {
    unsigned char* pcm;   // in: where the samples go
    int32_t sampleRate;
    int32_t outputLength; // out: bytes written
    int32_t bitsPerSample;
    int32_t blockAlign;
    int32_t channels;
} AUDIO_DEC_OUTPUT;

// Output record of two fields.
typedef struct AUDIO_DEC_OUTPUT2 {
    unsigned char* pcm;
    int32_t outputLength;
} AUDIO_DEC_OUTPUT2;

// AMR ("amrdec.dll"): write consumes one frame (storage format, table-of-contents byte first) and
// returns the bytes it took (0 or less: nothing more can be decoded).
#define AMR_DEC_LIBRARY "amrdec.dll"
#define AMR_DEC_MAX_OUTPUT 640
typedef void* (*amr_dec_open_fn)(void);
typedef int (*amr_dec_write_fn)(void* handle, const unsigned char* data, int length, unsigned char* out, int* produced);
typedef void (*amr_dec_close_fn)(void* handle);

// G.722.1 ("g7221dec.dll").
#define G7221_DEC_LIBRARY "g7221dec.dll"
typedef struct G7221_FORMAT {
    int32_t bitRate;   // 16000 or 32000
    int32_t bandwidth; // 7000 or 14000
    int32_t reserved;
} G7221_FORMAT;
typedef int (*G7221_Dec_Init_fn)(void** handle);
typedef int (*G7221_Dec_SetFormat_fn)(const G7221_FORMAT* format, void** handle);
typedef int (*G7221_Decode_fn)(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out);
typedef int (*G7221_Dec_DeInit_fn)(void* handle);

// G.729 A/B ("g729dec.dll"): one 10-byte frame (or a 2-byte silence frame) per call.
#define G729_DEC_LIBRARY "g729dec.dll"
#define G729_DEC_MAX_OUTPUT 160
typedef int (*g729ab_dec_init_fn)(void** handle);
typedef int (*g729ab_dec_fn)(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out);
typedef int (*g729ab_dec_deInit_fn)(void** handle);

// IMA ADPCM ("imadec.dll"): blocks of the given length, each a 4-byte header (first sample, step
// index) and 4-bit codes, low nibble first. 0 is success.
#define IMA_DEC_LIBRARY "imadec.dll"
typedef int (*IMA_Init_fn)(void** handle);
typedef int (*IMA_Decode_fn)(void* handle, const unsigned char* data, int length, int blockLength, AUDIO_DEC_OUTPUT2* out);
typedef int (*IMA_Cleanup_fn)(void* handle);

// MPEG-1 audio layer II ("mp2dec.dll") and layer III ("mp3dec.dll"): at most one frame per call.
#define MP2_DEC_LIBRARY "mp2dec.dll"
#define MP3_DEC_LIBRARY "mp3dec.dll"
#define MPEG_AUDIO_DEC_MAX_OUTPUT 4608
typedef int (*MP2L2_dec_init_fn)(void** handle);
typedef int (*MP2L2_dec_fn)(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT2* out);
typedef int (*MP2L2_dec_deInit_fn)(void* handle);
typedef int (*MP3_dec_init_fn)(void** handle);
typedef int (*MP3_dec_fn)(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out);
typedef int (*MP3_dec_deInit_fn)(void* handle);

// Ogg Vorbis ("oggdec.dll"): one Vorbis packet per call; the three header packets come first and
// produce nothing.
#define VORBIS_DEC_LIBRARY "oggdec.dll"
#define VORBIS_DEC_MAX_OUTPUT 16384
typedef int (*vorbis_dec_init_fn)(void** handle);
typedef int (*vorbis_dec_fn)(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out);
typedef int (*vorbis_dec_deInit_fn)(void* handle);

// Speech enhancement ("SpeechEnhance.dll"). Format: sample rate, 0, half the sample rate, bytes per
// frame, mode. In and out: the six-field record; the output's length field receives the bytes.
#define SPEECH_ENHANCE_LIBRARY "SpeechEnhance.dll"
typedef struct SPEECH_ENHANCE_FORMAT {
    int32_t sampleRate;
    int32_t reserved;
    int32_t bandwidth;
    int32_t blockAlign;
    int32_t mode;
} SPEECH_ENHANCE_FORMAT;
typedef int (*Speech_enhance_init_fn)(void** context);
typedef int (*Speech_enhance_setFormat_fn)(void* context, const SPEECH_ENHANCE_FORMAT* format);
typedef int (*Speech_enhance_fn)(void* context, const AUDIO_DEC_OUTPUT* in, AUDIO_DEC_OUTPUT* out);
typedef int (*Speech_enhance_deInit_fn)(void** context);

#ifdef __cplusplus
}
#endif

#endif
