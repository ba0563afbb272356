/* The playback library's C interface: numbered ports 0 to 511, each playing a file or a pushed
 * stream, with play control, positions, sound and the callbacks through which frames, pictures,
 * sound and file events reach the caller. Results are 1 for success and 0 for failure unless a
 * function says otherwise. The number after each function is its fixed ordinal.
 *
 * User values are handed back unchanged; records given to callbacks are valid during the call
 * only. Callbacks run on the library's threads. */
#ifndef VIDREL_PLAYAPI_H
#define VIDREL_PLAYAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PLAY_API __attribute__((visibility("default")))
#else
#define PLAY_API
#endif

/* A window of the caller's; (void*)-1 plays without a window at the port's speed. */
typedef void* PLAY_HWND;

/* ---------------------------------------------------------------------------------------------
 * Records */

/* 20 bytes. Video: picture size, type 3 (planar YUV 4:2:0, packed Y, U, V) and frames per
 * second; audio: width and height 0, type 100 (8 bits per sample), 101 (16) or 0, sample rate. */
typedef struct PlayFrameInfo
{
    int32_t width;
    int32_t height;
    int32_t stamp; /* milliseconds */
    int32_t type;
    int32_t rate;
} PlayFrameInfo;

/* 292 bytes. */
typedef struct PlayFrameInfoEx
{
    int32_t kind;         /* 0 video, 1 audio */
    int32_t frameSeq;
    int32_t stamp;        /* milliseconds */
    int32_t width;
    int32_t height;
    int32_t frameRate;
    int32_t channels;
    int32_t bitsPerSample;
    int32_t samplesPerSec;
    int32_t bufferDelay;  /* shown pictures: microseconds buffered ahead of the display */
    uint16_t year, month, reserved1, day, hour, minute, second, reserved2; /* video: recording time */
    int32_t keyFrame;     /* decoded pictures: 1 for a key frame */
    int32_t reserved[58];
} PlayFrameInfoEx;

/* The planes are the library's own buffers, not copies. */
typedef struct PlayFrameData
{
    int32_t kind;         /* 0 video, 1 audio */
    unsigned char* pcm;
    int32_t pcmLength;
    unsigned char* planes[3];
    int32_t pitches[3];
    int32_t widths[3];
    int32_t heights[3];
    int32_t reserved[64];
} PlayFrameData;

/* 68 bytes. */
typedef struct PlayDemuxInfo
{
    int32_t frameType;    /* 1 video, 2 audio, 3 data */
    int32_t subType;      /* the frame subtype + 1; a key frame of subtype 8 gives 1 */
    int32_t encodeType;
    int32_t frameSeq;
    int32_t width;
    int32_t height;
    int32_t frameRate;
    int32_t year, month, day, hour, minute, second;
    int32_t stamp;
    int32_t channels;
    int32_t bitsPerSample;
    int32_t samplesPerSec;
} PlayDemuxInfo;

typedef struct PlayDemuxData
{
    unsigned char* frame; /* header included */
    int32_t frameLength;
    unsigned char* body;  /* what the decoder receives */
    int32_t bodyLength;
    int32_t drop;         /* 0 on entry; set 1 to discard the frame */
    int32_t reserved[32];
} PlayDemuxData;

typedef struct PlayDecodeInfo
{
    int32_t encodeType;
    int32_t sideInfo;     /* the second word of the decoder's side-information block */
    unsigned char* data;  /* the block's data area */
    int32_t reserved[2];
} PlayDecodeInfo;

/* 28 bytes. */
typedef struct PlayAnalyzeTime
{
    int32_t year, month, day, hour, minute, second, millisecond;
} PlayAnalyzeTime;

/* 40 bytes. */
typedef struct KeyFramePosition
{
    int64_t fileOffset;
    int32_t frameLength;  /* header included */
    int32_t frameNumber;
    int32_t time;         /* milliseconds from the start of the file */
    int32_t reserved[5];
} KeyFramePosition;

/* A calendar time of 16-bit fields; the day of week and the milliseconds are not used. */
typedef struct PlaySystemTime
{
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
} PlaySystemTime;

/* A calendar time of six 32-bit fields, local time. */
typedef struct PlayDateTime
{
    int32_t year, month, day, hour, minute, second;
} PlayDateTime;

/* 92 bytes: what a frame scan of a file searches for. */
typedef struct FileInfoFrameSearch
{
    uint32_t kinds;       /* bits 0 and 1 */
    PlayAnalyzeTime start;
    PlayAnalyzeTime end;
    int32_t rect[4];      /* left, top, right, bottom */
    int32_t area[4];      /* the coordinate space of rect */
} FileInfoFrameSearch;

/* A motion event found by a frame scan. */
typedef struct MotionEventRecord
{
    uint32_t kind;        /* 0x81 */
    PlayAnalyzeTime* start;
    PlayAnalyzeTime* end;
    unsigned char* data;
    uint32_t length;
} MotionEventRecord;

/* The picture of a motion event, in the image type the caller chose. */
typedef struct PlayInfoFrameImage
{
    int32_t imageType;
    unsigned char* data;
    int32_t size;
} PlayInfoFrameImage;

/* ---------------------------------------------------------------------------------------------
 * Callbacks */

typedef void (*PlayDecCallBack)(int port, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int frameSeq);
typedef void (*PlayDecodeCallBack)(int port, PlayFrameData* data, PlayFrameInfoEx* info, void* user);
typedef void (*PlayMultiFrameDecCallBack)(int port, int subIndex, unsigned char* buffer, int size, PlayFrameInfo* info,
                                          void* user, int reserved);
typedef void (*PlayMultiFrameCallBack)(int port, int lastIndex, void* user, int reserved);
typedef void (*PlayDisplayCallBack)(int port, unsigned char* buffer, int size, int width, int height, int stamp, int type,
                                    void* user);
typedef void (*PlayDoubleVisibleCallBack)(int port, unsigned char* buffer, int size, int width, int height,
                                          unsigned char* second, int secondSize, int secondWidth, int secondHeight,
                                          void* user);
typedef void (*PlayAudioCallBack)(int port, unsigned char* pcm, int length, int stamp, int type, void* user);
typedef void (*PlayDecInfoCallBack)(int port, PlayDecodeInfo* info, void* user, int reserved);
typedef void (*PlayFishEyeInfoCallBack)(int port, int correctMode, int radius, int centreX, int centreY, int ratioWidth,
                                        int ratioHeight, int gain, int denoiseLevel, int installStyle, void* user);
typedef void (*PlayEncTypeChangeCallBack)(int port, void* user);
typedef void (*PlayEncTypeChangeCallBackEx)(int port, void* user, int width, int height);
/* Return nothing; set data->drop to 1 to discard the frame. */
typedef void (*PlayDemuxCallBack)(int port, unsigned char* frame, int frameLength, PlayDemuxInfo* info,
                                  PlayDemuxData* data, void* user);
typedef void (*PlayOSDInfoCallBack)(int port, unsigned char* osd, int length, void* user);
typedef void (*PlayWaterMarkCallBack)(unsigned char* payload, int second, int length, int length2, int result,
                                      void* user);
typedef void (*PlayWaterMarkCallBackEx)(int port, unsigned char* payload, uint32_t time, int second, int length,
                                        int length2, int result, void* user);
typedef void (*PlayIVSCallBack)(unsigned char* payload, int kind, int length, int lastVideoSeq, int kind2, void* user);
typedef void (*PlayGPSCallBack)(unsigned char* payload, int length, void* user);
typedef void (*PlayDigitalSignCallBack)(int port, int frameSeq, int reserved, void* user);
typedef void (*PlayFileEndCallBack)(int port, void* user);
typedef void (*PlayFileRefCallBack)(int port, void* user);
typedef void (*PlayFileRefCallBackEx)(int port, int result, void* user);
typedef void (*PlayFileIndexProgressCallBack)(int port, float progress, void* user);
typedef void (*PlayFileTimeDoneCallBack)(int port, uint32_t begin, uint32_t end, void* user);
typedef void (*PlayAnalyzePositionCallBack)(int port, PlayAnalyzeTime* time, void* user);
typedef void (*PlayFileInfoFrameCallBack)(int port, PlayInfoFrameImage* image, MotionEventRecord* event, void* user);
typedef void (*PlayPercentCallBack)(int port, int percent, void* user);
typedef void (*PlaySourceBufCallBack)(int port, uint32_t remain, void* user, void* reserved);
typedef void (*PlayVerifyCallBack)(int port, void* record, void* user);
typedef void (*PlayDrawCallBack)(int port, void* deviceContext, void* user);
typedef void (*PlayDrawCallBackEx)(int port, int region, void* deviceContext, void* user);
/* kind 1 a frame-rate change, 2 a size change; the caller answers through both pointers. */
typedef void (*PlayConvertCallBack)(int port, int kind, void* user, int* continueFlag, char* newName);
typedef void (*PlayRecordWriteFailedCallBack)(int port, void* user);
typedef void (*PlayAudioRecordCallBack)(unsigned char* data, int length, void* user);

/* ---------------------------------------------------------------------------------------------
 * Ports */

PLAY_API int PLAY_GetFreePort(int* port);      /* 111: one of 101 to 511 */
PLAY_API int PLAY_ReleasePort(int port);       /* 112: 1 when the port is free; frees nothing */
PLAY_API unsigned int PLAY_GetSdkVersion(void); /* 36 */

/* ---------------------------------------------------------------------------------------------
 * Files and streams */

PLAY_API int PLAY_OpenFile(int port, const char* fileName);                                  /* 3 */
PLAY_API int PLAY_CloseFile(int port);                                                       /* 4 */
PLAY_API int PLAY_SetStreamOpenMode(int port, unsigned int mode);                            /* 34: 0 real time, 1 file stream */
PLAY_API int PLAY_GetStreamOpenMode(int port);                                               /* 44: -1 for a file */
PLAY_API int PLAY_OpenStream(int port, unsigned char* header, unsigned int headerSize, unsigned int poolSize); /* 17 */
PLAY_API int PLAY_InputData(int port, unsigned char* data, unsigned int size);               /* 18 */
PLAY_API int PLAY_CloseStream(int port);                                                     /* 19 */
PLAY_API unsigned int PLAY_GetFileTime(int port);                                            /* 21: seconds */
PLAY_API unsigned int PLAY_GetFileTotalFrames(int port);                                     /* 29 */
PLAY_API int PLAY_SetPlayPosByFileOffset(int port, unsigned int offset);                     /* 195 */
PLAY_API int PLAY_StartFileFrameDetect(int port, FileInfoFrameSearch* search);               /* 249 */
PLAY_API int PLAY_StopFileFrameDetect(int port);                                             /* 251 */
PLAY_API unsigned int PLAY_CreateFile(const char* fileName);                                 /* 105: the port, 0 on failure */
PLAY_API int PLAY_DestroyFile(int port);                                                     /* 106 */
PLAY_API unsigned int PLAY_CreateStream(unsigned int poolSize);                              /* 107: the port, 0 on failure */
PLAY_API int PLAY_DestroyStream(int port);                                                   /* 108 */
PLAY_API int PLAY_OpenStreamEx(int port, unsigned char* header, unsigned int headerSize, unsigned int poolSize); /* 75 */
PLAY_API int PLAY_CloseStreamEx(int port);                                                   /* 76 */
PLAY_API int PLAY_InputVideoData(int port, unsigned char* data, unsigned int size);          /* 77 */
PLAY_API int PLAY_InputAudioData(int port, unsigned char* data, unsigned int size);          /* 78 */
PLAY_API unsigned int PLAY_GetSourceBufferRemain(int port);                                  /* 49: bytes */
PLAY_API int PLAY_ResetSourceBuffer(int port);                                               /* 50 */
PLAY_API int PLAY_ResetSourceBufFlag(int port);                                              /* 52 */
/* Buffer types: 1 and 2 the stream source (bytes), 3 pictures waiting, 4 sound blocks waiting. */
PLAY_API int PLAY_ResetBuffer(int port, unsigned int bufferType);                            /* 82 */
PLAY_API unsigned int PLAY_GetBufferValue(int port, unsigned int bufferType);                /* 83 */
PLAY_API int PLAY_SetDelayTime(int port, int delay, int threshold);                          /* 142: ms */

/* ---------------------------------------------------------------------------------------------
 * Play control and position */

PLAY_API int PLAY_Play(int port, PLAY_HWND window);                                          /* 5 */
PLAY_API int PLAY_Stop(int port);                                                            /* 6 */
PLAY_API int PLAY_Pause(int port, unsigned int pause);                                       /* 7 */
PLAY_API int PLAY_Fast(int port);                                                            /* 8 */
PLAY_API int PLAY_Slow(int port);                                                            /* 9 */
PLAY_API int PLAY_OneByOne(int port);                                                        /* 10 */
PLAY_API int PLAY_OneByOneBack(int port);                                                    /* 55 */
PLAY_API int PLAY_BackOne(int port);                                                         /* 25 */
PLAY_API int PLAY_Back(int port);                                                            /* 24: always 0 */
PLAY_API int PLAY_SetPlaySpeed(int port, float speed);                                       /* 160: 1/64 to 64 */
PLAY_API int PLAY_SetPlayDirection(int port, unsigned int direction);                        /* 170: 0 forward, 1 backward */
PLAY_API int PLAY_ChangeRate(int port, int rate);                                            /* 99: frames per second */
PLAY_API int PLAY_SetPlayMethod(int port, int startTime, int slowTime, int fastTime, int failedTime); /* 168: ms */
PLAY_API int PLAY_AdjustFluency(int port, int level);                                        /* 98 */
PLAY_API int PLAY_SetAVSyncType(int port, int type);                                         /* 226 */
PLAY_API int PLAY_SetMemMinimized(int port);                                                 /* 246 */
PLAY_API int PLAY_SetPlayPos(int port, float position);                                      /* 11: fraction of the file */
PLAY_API float PLAY_GetPlayPos(int port);                                                    /* 12 */
PLAY_API unsigned int PLAY_GetPlayedTime(int port);                                          /* 22: seconds */
PLAY_API unsigned int PLAY_GetPlayedTimeEx(int port);                                        /* 31: ms */
PLAY_API int PLAY_SetPlayedTimeEx(int port, unsigned int time);                              /* 32: ms */
PLAY_API unsigned int PLAY_GetPlayedFrames(int port);                                        /* 23 */
PLAY_API unsigned int PLAY_GetCurrentFrameNum(int port);                                     /* 33 */
PLAY_API int PLAY_SetCurrentFrameNum(int port, unsigned int frameNumber);                    /* 57 */
/* type 1: value is a frame number, 2: milliseconds. */
PLAY_API int PLAY_GetKeyFramePos(int port, unsigned int value, unsigned int type, KeyFramePosition* position); /* 58 */
PLAY_API int PLAY_GetNextKeyFramePos(int port, unsigned int value, unsigned int type, KeyFramePosition* position); /* 59 */
PLAY_API int PLAY_GetKeyFramePosByAbsTime(int port, PlaySystemTime* time, KeyFramePosition* position); /* 191 */
PLAY_API int PLAY_GetNextKeyFramePosByAbsTime(int port, PlaySystemTime* time, KeyFramePosition* position); /* 192 */
PLAY_API int PLAY_SetPlayedAbsTime(int port, PlayDateTime* time);                            /* 194 */
PLAY_API unsigned int PLAY_GetCurrentFrameRate(int port);                                    /* 30 */
PLAY_API float PLAY_GetCurrentFrameRateEx(int port);                                         /* 196 */
PLAY_API int PLAY_GetRealFrameBitRate(int port, double* bitRate);                            /* 122: kbit/s */
/* Kinds 1 (date and time), 2 (frame rate), 3 (picture and sound format), 4 (frame sequence),
 * 5 (time, second first), 6 (seconds since 1970), 7 (last shown sequence). */
PLAY_API int PLAY_QueryInfo(int port, int kind, char* buffer, int length, int* returned);    /* 101 */
PLAY_API int PLAY_GetRefValue(int port, unsigned char* buffer, unsigned int* length);        /* 73: the file index */
PLAY_API int PLAY_SetRefValue(int port, unsigned char* buffer, unsigned int length);         /* 74 */
PLAY_API int PLAY_GetIRefValue(int port, unsigned char* buffer, unsigned int* length);       /* 206: key frames */

/* ---------------------------------------------------------------------------------------------
 * Sound */

PLAY_API int PLAY_PlaySound(int port);                                                       /* 16 */
PLAY_API int PLAY_StopSound(void);                                                           /* 15 */
PLAY_API int PLAY_PlaySoundShare(int port);                                                  /* 42 */
PLAY_API int PLAY_StopSoundShare(int port);                                                  /* 43 */
PLAY_API int PLAY_SetVolume(int port, unsigned short volume);                                /* 14 */
PLAY_API unsigned short PLAY_GetVolume(int port);                                            /* 47 */
PLAY_API int PLAY_AdjustWaveAudio(int port, int coefficient);                                /* 84 */
PLAY_API int PLAY_ChooseAudio(int port, int channel, int flag);                              /* 162: tracks 0 to 9 */
PLAY_API int PLAY_GetAudioChooseState(int port, int channel, int* chosen);                   /* 163 */
PLAY_API int PLAY_GetAudioChannels(int port, int* channels);                                 /* 164 */
PLAY_API int PLAY_EnableAudioChannel(int port, int channel, int enable);                     /* 211: 0 left, 1 right */
PLAY_API int PLAY_SetAudioRenderScaling(int port, float ratio);                              /* 135 */
PLAY_API int PLAY_GetAudioRenderScaling(int port, float* ratio);                             /* 136 */
PLAY_API int PLAY_SetSEnhanceMode(int port, int mode);                                       /* 232: -1, 0 to 4 */
PLAY_API int PLAY_OpenAudioRecord(PlayAudioRecordCallBack callback, int bitsPerSample, int samplesPerSec, int length,
                                  int reserved, void* user);                                 /* 102 */
PLAY_API int PLAY_CloseAudioRecord(void);                                                    /* 103 */
PLAY_API int PLAY_SetAudioRecScaling(float ratio);                                           /* 133 */
PLAY_API int PLAY_GetAudioRecScaling(float* ratio);                                          /* 134 */

/* ---------------------------------------------------------------------------------------------
 * Callbacks and window messages. A registration holds until the port is closed; a null function
 * empties the slot. Window messages carry the port as both parameters. */

PLAY_API int PLAY_SetDecCallBack(int port, PlayDecCallBack callback);                                  /* 26 */
PLAY_API int PLAY_SetDecCallBackEx(int port, PlayDecCallBack callback, void* user);                    /* 109 */
PLAY_API int PLAY_SetDecodeCallBack(int port, PlayDecodeCallBack callback, void* user);                /* 157 */
PLAY_API int PLAY_SetMultiFrameDecCallBack(int port, PlayMultiFrameDecCallBack callback, void* user);  /* 197 */
PLAY_API int PLAY_SetMultiFrameCallBack(int port, PlayMultiFrameCallBack callback, void* user);        /* 198 */
PLAY_API int PLAY_SetVisibleDecCallBack(int port, PlayDecCallBack callback, void* user);               /* 118 */
PLAY_API int PLAY_SetVisibleDecodeCallBack(int port, PlayDecodeCallBack callback, void* user);         /* 158 */
PLAY_API int PLAY_SetDisplayCallBack(int port, PlayDisplayCallBack callback, void* user);              /* 27 */
PLAY_API int PLAY_SetDoubleVisibleDecCallBack(int port, PlayDoubleVisibleCallBack callback, void* user); /* 207 */
PLAY_API int PLAY_SetAudioCallBack(int port, PlayAudioCallBack callback, void* user);                  /* 86 */
PLAY_API int PLAY_SetDecInfoCallBack(int port, PlayDecInfoCallBack callback, void* user);              /* 199 */
PLAY_API int PLAY_SetFishEyeInfoCallBack(int port, PlayFishEyeInfoCallBack callback, void* user);      /* 178 */
PLAY_API int PLAY_SetEncTypeChangeCallBack(int port, PlayEncTypeChangeCallBack callback, void* user);  /* 87 */
PLAY_API int PLAY_SetEncTypeChangeCallBackEx(int port, PlayEncTypeChangeCallBackEx callback, void* user); /* 222 */
PLAY_API int PLAY_SetDemuxCallBack(int port, PlayDemuxCallBack callback, void* user);                  /* 100 */
PLAY_API int PLAY_SetOSDInfoCallBack(int port, PlayOSDInfoCallBack callback, void* user);              /* 234 */
PLAY_API int PLAY_SetWaterMarkCallBack(int port, PlayWaterMarkCallBack callback, void* user);          /* 104 */
PLAY_API int PLAY_SetWaterMarkCallBackEx(int port, PlayWaterMarkCallBackEx callback, void* user);      /* 129 */
PLAY_API int PLAY_SetZantheWaterMarkCallBack(int port, PlayWaterMarkCallBack callback, void* user);    /* 126 */
PLAY_API int PLAY_SetIVSCallBack(int port, PlayIVSCallBack callback, void* user);                      /* 120 */
PLAY_API int PLAY_SetGPSCallBack(int port, PlayGPSCallBack callback, void* user);                      /* 231 */
PLAY_API int PLAY_SetDigitalSignCallBack(int port, PlayDigitalSignCallBack callback, void* user);      /* 219 */
PLAY_API int PLAY_SetFileEndCallBack(int port, PlayFileEndCallBack callback, void* user);              /* 95 */
PLAY_API int PLAY_SetFileRefCallBack(int port, PlayFileRefCallBack callback, void* user);              /* 56 */
PLAY_API int PLAY_SetFileRefCallBackEx(int port, PlayFileRefCallBackEx callback, void* user);          /* 125 */
PLAY_API int PLAY_SetFileIndexProgressCallBack(int port, PlayFileIndexProgressCallBack callback, void* user); /* 202 */
PLAY_API int PLAY_SetFileTimeDoneCallBack(int port, PlayFileTimeDoneCallBack callback, void* user);    /* 190 */
PLAY_API int PLAY_SetAnalyzePositionCallback(int port, PlayAnalyzePositionCallBack callback, void* user); /* 242 */
PLAY_API int PLAY_SetFileInfoFrameCallback(int port, PlayFileInfoFrameCallBack callback, int imageType, void* user); /* 244 */
PLAY_API int PLAY_SetPercentCallBack(int port, uint32_t rangeBegin, uint32_t rangeEnd, PlayPercentCallBack callback,
                                     void* user);                                                      /* 230 */
PLAY_API int PLAY_SetSourceBufCallBack(int port, uint32_t threshold, PlaySourceBufCallBack callback, void* user,
                                       void* reserved);                                                /* 51 */
PLAY_API int PLAY_SetVerifyCallBack(int port, uint32_t beginTime, uint32_t endTime, PlayVerifyCallBack callback,
                                    void* user);                                                       /* 85 */
/* 1 video, 2 audio, 3 both reach the decoded and display callbacks. */
PLAY_API int PLAY_SetDecCBStream(int port, int stream);                                                /* 69 */
/* Which picture of a two-picture frame is shown: 0 or 1. */
PLAY_API int PLAY_ChooseFrame(int port, int frameId);                                                  /* 200 */
PLAY_API int PLAY_SetFileEndMsg(int port, PLAY_HWND window, unsigned int message);                     /* 13 */
PLAY_API int PLAY_SetEncChangeMsg(int port, PLAY_HWND window, unsigned int message);                   /* 90 */
PLAY_API int PLAY_RigisterDrawFun(int port, PlayDrawCallBack callback, void* user);                    /* 79 */
PLAY_API int PLAY_RigisterDrawFunEx(int port, int region, PlayDrawCallBackEx callback, void* user);    /* 119: regions 0 to 16 */

#ifdef __cplusplus
}
#endif

#endif
