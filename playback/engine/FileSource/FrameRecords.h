// The playback engine's per-frame records. In memory they are native structs (pointers are
// pointer-sized); the exported file index stores them in their fixed little-endian layouts
// (SourceFrameInfo 512 bytes, PlayFrameRecord 540, FileIndexHeader 40, KeyFrameEntry 40), written
// and read only through the encoders below. Pointers are stored as 0: they mean nothing outside the
// process that filled them.
#ifndef VIDREL_FILESOURCE_FRAMERECORDS_H
#define VIDREL_FILESOURCE_FRAMERECORDS_H

#include <cstddef>
#include <cstdint>

struct SP_FrameInfo;

namespace Vidrel {

const uint32_t kSourceFrameInfoSize = 512;
const uint32_t kPlayFrameRecordSize = 540;
const uint32_t kFileIndexHeaderSize = 40;
const uint32_t kKeyFrameEntrySize = 40;
const uint32_t kDiskIndexRecordSize = 84;

// Frame types.
enum
{
    FRAME_TYPE_VIDEO = 1,
    FRAME_TYPE_AUDIO = 2,
    FRAME_TYPE_DATA = 3,
    FRAME_TYPE_UNREADABLE = 0xFF
};

// Video subtype of the predicted frame that may follow its key frame directly.
const uint8_t kSubtypeKeyAnchoredP = 19;

struct SourceFrameInfo
{
    uint32_t size;          // kSourceFrameInfoSize; a version tag in stored indexes
    uint8_t frameType;
    uint8_t frameSubType;
    uint8_t encodeType;
    uint8_t streamType;
    const uint8_t* frameData; // the frame's first byte, header included
    uint32_t frameLength;
    const uint8_t* frameBody;
    uint32_t bodyLength;
    uint32_t frameSeq;      // all bits set for a record marked unreadable
    uint32_t refFrameSeq;
    uint8_t deinterlace;
    uint8_t frameRate;
    uint16_t width;
    uint16_t height;
    uint32_t samplesPerSec;
    uint8_t bitsPerSample;
    uint8_t channels;
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    uint16_t millisecond;
    uint32_t timeStamp;     // milliseconds
    uint8_t fogValid;       // the four fog values below are present
    uint8_t fogThMode, fogThIntension, fogAirLightMode, fogAirLightIntension;
    uint32_t validity;      // 0 valid
    uint8_t svcAllLevels;
    uint8_t svcLevelOrder;
    uint8_t maTotalChannels;
    uint8_t maCurChannel;
    uint8_t encryptType;
    uint32_t encryptLen;
    uint8_t customChangeType;
    uint8_t customChangeLen;
    uint8_t customChangeValue;
    float exactFrameRate;   // 0 when the container gives none
    uint16_t mSlice;
    uint16_t nSlice;
    uint16_t blockDataOffset;
    uint16_t blockDataLength; // 16 bytes per block
    uint8_t fisheyeGain, fisheyeDenoiseLevel, fisheyeInstallStyle, fisheyeCorrectMode;
    uint16_t fisheyeCircleX, fisheyeCircleY, fisheyeRadius;
    uint32_t displayWidth;
    uint32_t displayHeight;
    uint8_t signData[256];
    uint32_t signDataLen;
    uint32_t signSampleLen;
    uint8_t rotationAngle;
    uint8_t extDataLen;
    uint16_t extDataTag;
    uint8_t extData[32];
    uint32_t audioBitRate;
    uint32_t codecSetup;    // first four bytes of the codec's private data
    uint8_t bFrameCount;
    uint16_t encryptOffset;
    uint32_t keyCheck;      // key check value of an encrypted frame
    uint8_t keySalt[2];
    uint8_t osdLength;
    const char* osdData;
    // Held in memory only (an exported index does not carry them):
    uint8_t decodeOnly;     // video: decoded for the pictures that refer to it, never shown
    int32_t skipUs;         // audio: decoded sound at the frame's start that is not played
    int32_t playUs;         // audio: of the rest, only this much is played; 0 for all of it; video:
                            // the picture is shown this long only
};

struct PlayFrameRecord
{
    uint64_t fileOffset;     // all bits set: the record must not be read
    uint32_t headerLength;   // bytes from the frame's first byte to its body
    uint32_t indexFrameLength; // the frame length of the parser's index record
    uint32_t recordTime;     // seconds since 1970, 0 when the frame has no valid date
    uint32_t frameNumber;    // video frame number (other types: the video frame before them)
    uint32_t msFromStart;    // sum of the video frame intervals before the frame
    SourceFrameInfo info;
};

// Head of an exported index.
struct FileIndexHeader
{
    uint64_t fileSize;
    uint64_t indexComplete; // 0 or 1
    uint64_t modifyTime;
    uint64_t createTime;
    uint32_t beginTime;
    uint32_t endTime;
};

struct KeyFrameEntry
{
    uint64_t fileOffset;
    uint32_t frameLength;
    uint32_t frameNumber;
    uint32_t recordTime;
};

// What the engine reads of the 84-byte index record a recorder disk keeps beside a recording.
struct DiskIndexPoint
{
    uint32_t fileOffset;
    int32_t year, month, day, hour, minute, second;
};

// Fills the block from the parser's frame record; an audio frame without a channel count gets 1,
// in the parser's record too.
void fillFrameInfo(SP_FrameInfo* parser, SourceFrameInfo* info);

bool isVideoKeyFrame(const SourceFrameInfo& info);
// Type and subtype 0xFF, sequence and file offset all ones.
void markUnreadable(PlayFrameRecord* record);

void encodeSourceFrameInfo(const SourceFrameInfo& info, uint8_t* out);
// False when the stored size field is not 512.
bool decodeSourceFrameInfo(const uint8_t* in, SourceFrameInfo* info);
void encodePlayFrameRecord(const PlayFrameRecord& record, uint8_t* out);
bool decodePlayFrameRecord(const uint8_t* in, PlayFrameRecord* record);
void encodeFileIndexHeader(const FileIndexHeader& header, uint8_t* out);
void decodeFileIndexHeader(const uint8_t* in, FileIndexHeader* header);
void encodeKeyFrameEntry(const KeyFrameEntry& entry, uint8_t* out);
void decodeDiskIndexRecord(const uint8_t* in, DiskIndexPoint* point);

} // namespace Vidrel

#endif
