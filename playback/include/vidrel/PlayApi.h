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

/* ---------------------------------------------------------------------------------------------
 * Display and pictures
 *
 * Colour values run from 0 to 128, 64 the neutral value; one setting serves every region.
 * Picture format codes: 0 BMP of 32 bits, 1 to 5 JPEG of quality 100, 70, 50, 30 and 10, 6 BMP
 * of 24 bits, 7 TIFF, any other BMP of 32 bits. Snapshots take the picture shown last; 0 before
 * one was shown. */

typedef struct PlayRectangle
{
    int32_t left, top, right, bottom;
} PlayRectangle;

/* Six 32-bit fields as the caller gives them; rewritten in place into calendar form (year - 1900,
 * month - 1) and completed with the day of week, day of year and daylight flag. */
typedef struct PlayPictureTime
{
    int32_t second, minute, hour, day, month, year, dayOfWeek, dayOfYear, daylight;
} PlayPictureTime;

PLAY_API int PLAY_SetDisplayRegion(int port, unsigned int region, PlayRectangle* source, PLAY_HWND window, int enable); /* 70 */
PLAY_API int PLAY_RefreshPlay(int port);                                                      /* 38 */
PLAY_API int PLAY_RefreshPlayEx(int port, unsigned int region);                               /* 71 */
PLAY_API int PLAY_VerticalSyncEnable(int port, int enable);                                   /* 113 */
PLAY_API int PLAY_SetColor(int port, unsigned int region, int brightness, int contrast, int saturation, int hue); /* 88 */
PLAY_API int PLAY_GetColor(int port, unsigned int region, int* brightness, int* contrast, int* saturation, int* hue); /* 89 */
PLAY_API int PLAY_SetRotateAngle(int port, int rotation);                                     /* 110: -1 as the stream says */
PLAY_API int PLAY_SetPicQuality(int port, int highQuality);                                   /* 41 */
PLAY_API int PLAY_GetPictureQuality(int port, int* highQuality);                              /* 48 */
PLAY_API int PLAY_EnableLargePicAdjustment(int port, int enable);                             /* 159 */
PLAY_API int PLAY_GetPictureSize(int port, int* width, int* height);                          /* 40 */
PLAY_API int PLAY_SetEngine(int port, int decodeEngine, int renderType);                      /* 218 */
PLAY_API int PLAY_SetRenderMode(int port, int renderType);                                    /* 220: 1, 2, 3 or 5 */
PLAY_API int PLAY_OutsideRender(int port, int region, int x, int y, int width, unsigned int height); /* 174 */
PLAY_API int PLAY_RenderPrivateData(int port, int enable, int reserved);                      /* 201: the IVS overlay */
PLAY_API int PLAY_CleanScreen(int port, float red, float green, float blue, float alpha, int region); /* 237 */
PLAY_API int PLAY_SetDisplayScale(int port, float scale, int region);                         /* 243: always 0 */
PLAY_API int PLAY_ViewResolutionChanged(int port, int width, int height, int region);        /* 253: always 0 */
PLAY_API int PLAY_SurfaceChange(int port, PLAY_HWND window);                                  /* 180 */
PLAY_API int PLAY_SetDisplayBuf(int port, unsigned int count);                                /* 53 */
PLAY_API unsigned int PLAY_GetDisplayBuf(int port);                                           /* 54: 4 */
PLAY_API int PLAY_Scale(int port, int a, int b);                                              /* 241 */
PLAY_API int PLAY_Translate(int port, int a, int b, int c);                                   /* 252 */
PLAY_API int PLAY_SetIdentity(int port, int a);                                               /* 245 */
PLAY_API float PLAY_GetScale(int port, int a);                                                /* 238: always 0.0 */
PLAY_API float PLAY_GetTranslateX(int port, int a);                                           /* 239: always 0.0 */
PLAY_API float PLAY_GetTranslateY(int port, int a);                                           /* 240: always 0.0 */

PLAY_API int PLAY_CatchPic(int port, const char* fileName);                                   /* 94: BMP of 32 bits */
PLAY_API int PLAY_CatchPicEx(int port, const char* fileName, int format);                     /* 116 */
PLAY_API int PLAY_CatchResizePic(int port, const char* fileName, int width, int height, int format); /* 121 */
PLAY_API int PLAY_GetPicBMP(int port, unsigned char* buffer, unsigned int size, unsigned int* written); /* 114 */
/* bmpType 1: 24 bits, else 32; width and height above 0 scale the picture. */
PLAY_API int PLAY_GetPicBMPEx(int port, unsigned char* buffer, unsigned int size, unsigned int* written, int width,
                              int height, int bmpType);                                       /* 155 */
PLAY_API int PLAY_GetPicJPEG(int port, unsigned char* buffer, unsigned int size, unsigned int* written, int quality); /* 115 */
PLAY_API int PLAY_GetPicTIFF(int port, unsigned char* buffer, unsigned int size, unsigned int* written); /* 169 */
PLAY_API int PLAY_GetLastYUVFrame(int port, PlayFrameData* frame);                            /* 203 */
/* The picture of the file at that second goes once to callback(600, ...). */
PLAY_API int PLAY_GetTimePicture(const char* fileName, PlayPictureTime* time, PlayDecCallBack callback, void* user); /* 138 */
PLAY_API int PLAY_ConvertToJpegFile(unsigned char* yuv, int width, int height, int yuvType, int quality,
                                    const char* fileName);                                    /* 117 */
PLAY_API int PLAY_ConvertToBmpFile(unsigned char* buffer, int size, int width, int height, int type,
                                   const char* fileName);                                     /* 28 */
PLAY_API int PLAY_ConvertToBmpFileEx(unsigned char* buffer, int size, int width, int height, int type,
                                     const char* fileName, int bmpType);                      /* 153 */

/* Exports kept for callers that bind them; they do nothing. */
PLAY_API void PLAY_ReleaseDDrawDevice(void);                                                  /* 61 */
PLAY_API int PLAY_GetFileHeadLength(void);                                                    /* 35 */
PLAY_API int PLAY_InitDDrawDevice(void);                                                      /* 60 */
PLAY_API int PLAY_GetDDrawDeviceTotalNums(void);                                              /* 62 */
PLAY_API int PLAY_InitDDraw(PLAY_HWND window);                                                /* 1: 1 */
PLAY_API int PLAY_RealeseDDraw(void);                                                         /* 2: 1 */
PLAY_API int PLAY_GetCaps(void);                                                              /* 20 */
PLAY_API int PLAY_GetLastError(int port);                                                     /* 37 */
PLAY_API int PLAY_GetOverlayMode(int port);                                                   /* 45 */
PLAY_API int PLAY_GetColorKey(int port);                                                      /* 46 */
PLAY_API int PLAY_GetCapsEx(int a);                                                           /* 65 */
PLAY_API int PLAY_GetDisplayType(int port);                                                   /* 68 */
PLAY_API int PLAY_SetVideoPerTimer(int a);                                                    /* 131 */
PLAY_API int PLAY_GetVideoPerTimer(int a);                                                    /* 132 */
PLAY_API int PLAY_StartDeNoise(int port);                                                     /* 147 */
PLAY_API int PLAY_StopDeNoise(int port);                                                      /* 149 */
PLAY_API int PLAY_CloseYuvRender(int port);                                                   /* 161 */
PLAY_API int PLAY_SetDDrawDevice(int port, int a);                                            /* 63 */
PLAY_API int PLAY_ThrowBFrameNum(int port, int a);                                            /* 66 */
PLAY_API int PLAY_SetDisplayType(int port, int a);                                            /* 67 */
PLAY_API int PLAY_SetMDThreShold(int port, int a);                                            /* 92 */
PLAY_API int PLAY_SetDeNoiseParams(int port, int a);                                          /* 148 */
PLAY_API int PLAY_EnableRecitfy(int port, int a);                                             /* 156 */
PLAY_API int PLAY_SetOverlayMode(int port, int a, int b);                                     /* 39 */
PLAY_API int PLAY_SetDDrawDeviceEx(int port, int a, int b);                                   /* 72 */
PLAY_API int PLAY_SetTimerType(int port, int a, int b);                                       /* 80 */
PLAY_API int PLAY_GetTimerType(int port, int* a, int b);                                      /* 81 */
PLAY_API int PLAY_OpenYuvRender(int port, PLAY_HWND window, void (*callback)(int, void*));    /* 173 */
PLAY_API int PLAY_GetMDPosition(int port, int a, int b, int c);                               /* 93 */
PLAY_API int PLAY_SetMDRange(int port, int a, int b, int c, int d);                           /* 91 */
PLAY_API int PLAY_FisheyeGetPosition(int port, int a, int b, int c, int d);                   /* 172 */
PLAY_API int PLAY_GetDDrawDeviceInfo(int a, int b, int c, int d, int e, int f);               /* 64 */
PLAY_API int PLAY_CutFileSegment(int port, int a, int b, int c, int d, int e);                /* 130 */
PLAY_API int PLAY_SetFisheyeParams(int port, int a, int b, int c, int d, int e);              /* 171 */
PLAY_API int PLAY_RenderYuv(int port, unsigned char* y, unsigned char* u, unsigned char* v, int width, int height); /* 175 */
PLAY_API int PLAY_OldFisheyeEptzUpdate(int port, int a, int b, int c, int d, int e, int f, int g, int h, int i); /* 208 */

/* ---------------------------------------------------------------------------------------------
 * Recording, picture algorithms and decoding set-up
 *
 * Recording data types: 0 the received bytes, 1 AVI, 2 ASF, 3 QZAV segments fed with
 * PLAY_WriteData. One recording per port; a new start ends the one before. */

/* A decryption hook of an outside party for one encryption type; the first 24 bytes of the
 * 32-bit form: the type, then five functions. */
typedef struct Play3rdDecryptHookRecord
{
    int32_t type;
    int (*init)(void);
    int (*deinit)(void);
    void* (*open)(void);
    int (*decrypt)(void* pipe, const unsigned char* data, int length, unsigned char* out, int* outLength);
    int (*close)(void* pipe);
} Play3rdDecryptHookRecord;

PLAY_API int PLAY_StartDataRecord(int port, const char* fileName, int dataType);              /* 96 */
PLAY_API int PLAY_StartDataRecordEx(int port, const char* fileName, int dataType, PlayRecordWriteFailedCallBack listener,
                                    void* user);                                              /* 247 */
PLAY_API int PLAY_WriteData(int port, unsigned char* buffer, unsigned int length);            /* 143: data type 3 only */
PLAY_API int PLAY_StopDataRecord(int port);                                                   /* 97 */
PLAY_API int PLAY_StartAVIConvert(int port, const char* fileName, PlayConvertCallBack callback, void* user); /* 127 */
PLAY_API int PLAY_StopAVIConvert(int port);                                                   /* 128 */
PLAY_API int PLAY_StartAVIResizeConvert(int port, const char* fileName, int width, int height); /* 123 */
PLAY_API int PLAY_StopAVIResizeConvert(int port);                                             /* 124 */
PLAY_API int PLAY_SetupPrepareTime(int port, int seconds, const char* path);                  /* 139 */
PLAY_API int PLAY_StartPrepareRecord(int port, const char* fileName);                         /* 140 */
PLAY_API int PLAY_StopPrepareRecord(int port);                                                /* 141 */

PLAY_API int PLAY_StartDeHaze(int port);                                                      /* 150 */
PLAY_API int PLAY_SetDehazeParams(int port, int lightValue, int autoLight, int autoRun);      /* 151 */
PLAY_API int PLAY_StopDeHaze(int port);                                                       /* 152 */
PLAY_API int PLAY_StartIVSE(int port);                                                        /* 165 */
PLAY_API int PLAY_SetIVSEParams(int port, void* params, int enable);                          /* 166 */
PLAY_API int PLAY_StopIVSE(int port);                                                         /* 167 */
PLAY_API int PLAY_StartEdgeEnhance(int port, int level, int mode);                            /* 248 */
PLAY_API int PLAY_StopEdgeEnhance(int port);                                                  /* 250 */
PLAY_API int PLAY_StartVideoStable(int port);                                                 /* 215 */
PLAY_API int PLAY_StopVideoStable(int port);                                                  /* 216 */
PLAY_API int PLAY_SplitProc(int port, int mode);                                              /* 209: 0 off */
PLAY_API int PLAY_SplitProcUpdate(int port, PlayRectangle* area);                             /* 210 */
PLAY_API int PLAY_StartFisheye(int port);                                                     /* 144 */
PLAY_API int PLAY_StartFisheyeEx(int port, int startType, int funcType, void* channelParams); /* 217 */
/* maxOutput: two 32-bit values, width and height; null 1280 x 1024. */
PLAY_API int PLAY_StartFisheyeMPTZ(int port, int startType, int funcType, void* channelParams, int channelCount,
                                   int32_t* maxOutput);                                       /* 223 */
PLAY_API int PLAY_OptFisheyeParams(int port, int operation, void* params);                    /* 145: 0 set, 1 get */
PLAY_API int PLAY_FisheyeEptzUpdate(int port, void* params, int secondRegion);                /* 154 */
PLAY_API int PLAY_FisheyeSecondRegion(int port, PLAY_HWND window, void* params, int enable);  /* 179 */
PLAY_API int PLAY_StopFisheye(int port);                                                      /* 146 */
PLAY_API int PLAY_FisheyeTrancFormTrackFrame(int port, intptr_t a, intptr_t b);               /* 212 */
PLAY_API int PLAY_FisheyeTrancFormCoordinate(intptr_t a, intptr_t b, intptr_t c);             /* 213 */
PLAY_API int PLAY_FisheyeTrancFormCurve(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e); /* 214 */

/* 1 when taken, -1 when refused. */
PLAY_API int PLAY_SetDecodeThreadNum(int port, int count);                                    /* 205 */
PLAY_API int PLAY_SetDecodeKey(int port, const unsigned char* key, unsigned int length);      /* 204 */
/* Length 16 or 32; 1, 2, 4 and 8 keep only the key's digest. */
PLAY_API int PLAY_SetSecurityKey(int port, const char* key, unsigned int length);             /* 137 */
PLAY_API int PLAY_CheckHWDecEnv(void);                                                        /* 221 */
PLAY_API int PLAY_InitThirdPartyLibrary(int port, const char* serverAddress, int serverPort, const char* macAddress); /* 224 */
PLAY_API int PLAY_SetDecodeStrategy(int port, int strategy);                                  /* 225 */
PLAY_API int PLAY_Register3rdDecryptHook(Play3rdDecryptHookRecord* hook);                     /* 233 */

/* ---------------------------------------------------------------------------------------------
 * Play groups: ports played in step. A group handle is valid from PLAY_OpenPlayGroup until a
 * successful PLAY_ClosePlayGroup; other handles are refused. */

typedef void* PLAY_GROUP;

/* Local calendar time; the seventh field is set to 0 by PLAY_QueryGroupPlayingTime. */
typedef struct PlayGroupTime
{
    int32_t year, month, day, hour, minute, second, reserved;
} PlayGroupTime;

PLAY_API PLAY_GROUP PLAY_OpenPlayGroup(void);                                                 /* 181: 0 on failure */
PLAY_API int PLAY_AddToPlayGroup(PLAY_GROUP group, int port);                                 /* 182 */
PLAY_API int PLAY_DelFromPlayGroup(PLAY_GROUP group, int port);                               /* 183 */
PLAY_API int PLAY_SetPlayGroupDirection(PLAY_GROUP group, int direction);                     /* 184 */
PLAY_API int PLAY_SetPlayGroupSpeed(PLAY_GROUP group, float speed);                           /* 185 */
PLAY_API int PLAY_PausePlayGroup(PLAY_GROUP group, int pause);                                /* 186 */
PLAY_API int PLAY_StepPlayGroup(PLAY_GROUP group);                                            /* 187 */
PLAY_API int PLAY_SeekPlayGroup(PLAY_GROUP group, PlayGroupTime* time);                       /* 188 */
PLAY_API int PLAY_ClosePlayGroup(PLAY_GROUP group);                                           /* 189 */
PLAY_API int PLAY_QueryGroupPlayingTime(PLAY_GROUP group, PlayGroupTime* time);               /* 193 */

/* ---------------------------------------------------------------------------------------------
 * Recorder disks: the disks the library is configured with (VIDREL_RECORDER_DISKS), never a
 * scan of the machine's devices. */

PLAY_API int PLAY_InitDisk(void);                                                             /* 227: disks found */
/* Records of 72 bytes; count holds the room on entry and the records written on return. 0 when
 * a recording was listed, 6 when none was, another code when the search failed. */
PLAY_API int PLAY_QueryFileList(unsigned int channel, unsigned int begin, unsigned int end, unsigned int* count,
                                void* records, unsigned int kindMask, unsigned int search,
                                unsigned int diskMask);                                       /* 228 */
PLAY_API int PLAY_FormatDisk(unsigned int disk);                                              /* 229: 0 when formatted */

#ifdef __cplusplus
}
#endif

#endif
