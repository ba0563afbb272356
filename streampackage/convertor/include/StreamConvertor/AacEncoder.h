#ifndef ORVEX_STREAMCONVERTOR_AACENCODER_H
#define ORVEX_STREAMCONVERTOR_AACENCODER_H

// C-style AAC encoder: 16-bit PCM in, MPEG-4 AAC-LC frames with ADTS headers out.
// Every function returns 0 on success, a negative code on failure.

#ifdef __cplusplus
extern "C" {
#endif

enum
{
    AAC_ENC_OK = 0,
    AAC_ENC_ERR_MEMORY = -1,
    AAC_ENC_ERR_PARAM = -2,
    AAC_ENC_ERR_LENGTH = -3,
    AAC_ENC_ERR_CLOSE = -4,
    AAC_ENC_ERR_CONFIG = -6,
    AAC_ENC_ERR_FRAME_BYTES = -7,
    AAC_ENC_ERR_CHANNELS = -8,
};

typedef struct AAC_ENC_OpenParam
{
    int sampleRate;
    int channels;
    int bitRate;  // bits per second, all channels together
    int shortCtl; // 0 normal, 1 no short blocks, 2 no long blocks
} AAC_ENC_OpenParam;

typedef struct AAC_ENC_EncodeParam
{
    const short* samples;
    int length;         // bytes
    int bytesPerFrame;  // distance from one sample frame to the next
    int channels;
} AAC_ENC_EncodeParam;

typedef struct AAC_ENC_Handle AAC_ENC_Handle;

const char* AAC_ENC_GetVersion(void);
int AAC_ENC_Create(AAC_ENC_Handle** out);
int AAC_ENC_Open(const AAC_ENC_OpenParam* param, AAC_ENC_Handle** inout);
int AAC_ENC_Encode(AAC_ENC_Handle* handle, const AAC_ENC_EncodeParam* param, unsigned char* output,
                   int* outputLength);
int AAC_ENC_Close(AAC_ENC_Handle* handle);

// Frames a flush can give at most: the last partial frame and the codec's look-ahead.
#define AAC_ENC_FLUSH_FRAMES 4
// Ends the stream: encodes the samples still buffered (completed with silence) and every frame the
// codec holds back, into output (room for AAC_ENC_FLUSH_FRAMES * AAC_ENC_MaxOutputBytes, else -3).
// The handle takes no more samples afterwards (-2). Without it the stream's last frames are lost.
int AAC_ENC_Flush(AAC_ENC_Handle* handle, unsigned char* output, int outputSize, int* outputLength);

// Largest ADTS frame one completed block can produce (room callers must give per 1024 samples per channel).
int AAC_ENC_MaxOutputBytes(const AAC_ENC_Handle* handle);
// Samples per channel of silence the encoder puts before the first input sample (its priming):
// a decoder gives them first, so players must be told to skip them.
int AAC_ENC_Delay(const AAC_ENC_Handle* handle);
// Samples per channel taken since open (what the stream lasts without delay and padding).
long long AAC_ENC_SamplesTaken(const AAC_ENC_Handle* handle);
// Samples per channel currently waiting for a full frame.
int AAC_ENC_BufferedSamples(const AAC_ENC_Handle* handle);

#ifdef __cplusplus
}
#endif

#endif
