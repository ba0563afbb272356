// C interface of the stream parser library: numbered parser handles, the frame-information record
// and the index record. The playback library, the packager and the converter include this header;
// the records are declared here only.
#ifndef ORVEX_STREAMPARSER_STREAMPARSER_H
#define ORVEX_STREAMPARSER_STREAMPARSER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Return codes shared by every function of the library.
enum SP_ResultCode
{
    SP_OK = 0,
    SP_ERR_HANDLE = 1,
    SP_ERR_FORMAT = 3,
    SP_ERR_THREAD = 4,
    SP_ERR_ARGUMENT = 6,
    SP_ERR_IVS_MALFORMED = 9,
    SP_ERR_FILE_OPEN = 11,
    SP_ERR_BUFFER_FULL = 12,
    SP_ERR_MEMORY = 13,
    SP_ERR_NO_FRAME = 14,
    SP_ERR_FORMAT_UNKNOWN = 15,
    SP_ERR_IVS_TOO_MANY = 16,
    SP_ERR_IVS_TYPE = 17,
    SP_ERR_IVS_SHORT = 18
};

// 64-byte start-up record; only `module` is read. The 32-bit layout put the module handle in the
// second word; here it is pointer-sized.
typedef struct SP_StartupParam
{
    uint32_t reserved0;
    uint32_t pad;
    void* module;
    uint8_t reserved[48];
} SP_StartupParam;

// Description of one frame. Field order and widths follow the 256-byte record of the 32-bit build;
// pointers are native, so the record is larger here and callers use the field names, never offsets.
typedef struct SP_FrameInfo
{
    int32_t frameType;    // 0 unknown, 1 video, 2 audio, 3 data
    int32_t frameSubType; // video: 0 I, 1 P, 2 B, 8 picture, 18/19/20 variants; data: kind
    int32_t encodeType;
    int32_t streamType;
    uint8_t* frameBody;
    int32_t frameBodyLen;
    uint8_t* frameData;
    int32_t frameDataLen;
    int32_t year, month, day, hour, minute, second, millisecond;
    int32_t timeStamp;
    int32_t frameSeq;
    int32_t frameRate;
    int32_t width;
    int32_t height;
    int32_t deinterlace;
    int32_t mediaFlag;
    int32_t samplesPerSec;
    int32_t bitsPerSample;
    int32_t channels;
    int32_t frameStatus;
    int32_t fogInfoValid;
    int32_t fogThMode, fogThIntension, fogAirLightMode, fogAirLightIntension;
    uint8_t svcAllLevels;
    uint8_t svcLevelOrder;
    uint16_t tpCompanyType;
    uint16_t tpStreamHeaderLen;
    uint8_t maTotalChannels;
    uint8_t maCurChannel;
    uint8_t encryptType;
    uint8_t reserved1[3];
    int32_t encryptLen;
    uint8_t customChangeType;
    uint8_t customChangeLen;
    uint16_t customChangeValue;
    uint16_t rateValue;
    uint16_t rateDenominator;
    uint16_t nSlice, mSlice, blockWidth, blockHeight, blockTableOffset, blockTableLen;
    uint8_t fisheyeGain, fisheyeDenoiseLevel, fisheyeInstallStyle, fisheyeCorrectMode;
    uint16_t fisheyeCircleX, fisheyeCircleY, fisheyeRadius;
    uint16_t encryptOffset;
    int32_t fieldFlags;
    uint8_t ratioWidth, ratioHeight, ratioEncodeWidth, ratioEncodeHeight;
    int32_t signSampleLen;
    uint16_t signDataLen;
    uint8_t signDigestAlgorithm;
    uint8_t signEncryptAlgorithm;
    uint8_t* signData;
    uint8_t rotationAngle;
    uint8_t extDataLen;
    uint16_t extDataTag;
    uint8_t* extData;
    int32_t audioBitRate;
    uint8_t* privData;
    int32_t privDataLen;
    uint8_t bFrameCount;
    uint8_t extTextLen;
    char* extText;
    int32_t refFrameSeq;
    int32_t extValue;
    uint8_t extByte1, extByte2;
    uint16_t programCount;
    uint16_t programNumber;
    uint8_t decodeOnly;   // video: 1 when the picture is decoded for the others only, never shown
    uint8_t reserved3;
    int32_t skipUs;       // audio: decoded sound at the frame's start that is not played (us)
    int32_t playUs;       // audio: of the rest, only this much is played (us); 0 for all of it; video: the
                          // picture is shown this long only (the file's edit starts inside it)
    uint8_t reserved2[12];
} SP_FrameInfo;

// Index entry of one file frame (80 bytes).
typedef struct SP_IndexInfo
{
    int64_t bodyOffset;   // absolute file offset of the payload
    int64_t frameOffset;  // absolute file offset of the frame; the look-up key
    uint32_t frameLength; // whole frame length in bytes
    uint8_t reserved[60];
} SP_IndexInfo;

// Statistics handed to the end callback (128 bytes).
typedef struct SP_IndexStatistics
{
    uint32_t fileLength; // low 32 bits
    uint32_t zero;
    uint32_t duration;   // seconds
    uint32_t frameCount; // frames with frameStatus 0
    uint32_t videoFrames;
    uint32_t audioFrames;
    uint32_t keyFrames;
    uint32_t maxFrameLen;
    uint32_t reserved[24];
} SP_IndexStatistics;

// parser is the file analyser's address, not the handle. Results are ignored.
typedef int (*SP_IndexCallback)(void* parser, SP_FrameInfo* frame, SP_IndexInfo* index, int progress, void* user);
typedef int (*SP_EndCallback)(void* parser, const void* statistics, void* user);

int SP_SetModuleHandle(SP_StartupParam* param);
int SP_CreateStreamParser(int bufferSize);
// A stream parser whose format is given instead of detected; 0 when the type has no stream class.
int SP_CreateStreamParserOfType(int streamType, int bufferSize);
int SP_InputData(int handle, const void* data, int length);
int SP_GetNextFrame(int handle, SP_FrameInfo* out);
// carriedData receives the address of the carried-over bytes.
int SP_GetBufferState(int handle, intptr_t* carriedData, int* carriedLength);
int SP_Flush(int handle);
int SP_ClearBuffer(int handle);
// kind 1: AES key of 16, 24 or 32 bytes for encrypted QZAV payloads; works on stream and file
// parsers. 6 for another kind or a key the decryptor refuses.
int SP_SetDecryptKey(int handle, int kind, const void* key, int length);
int SP_CreateFileParser(int streamType, const char* path, SP_IndexCallback indexCallback,
                        SP_EndCallback endCallback, void* user);
// Same as SP_CreateFileParser, with an AES key applied before indexing starts (null for none).
int SP_CreateFileParserWithKey(int streamType, const char* path, SP_IndexCallback indexCallback,
                               SP_EndCallback endCallback, void* user, const void* key, int keyLength);
int SP_GetFrameByIndexInfo(int handle, SP_IndexInfo* index, SP_FrameInfo* out);
int SP_Destroy(int handle);

// Companion library beside this library's module; null unless the name ends in ".dll" and loads.
void* SP_LoadLibraryBesideModule(const char* name);

#ifdef __cplusplus
}
#endif

#endif
