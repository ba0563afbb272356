/*
 * Turns frame records, index headers and key-frame entries into fixed little-endian byte blocks
 * and reads records and headers back, and builds a SourceFrameInfo from what the stream parser
 * reports. The frame description goes through one table of fields that both directions walk, and a
 * play record is a short head followed by that block. Nothing here keeps state or checks buffer
 * sizes, so callers must pass buffers that hold the whole block.
 */
#include "FileSource/FrameRecords.h"

#include "Common/PlayCommon.h"
#include "StreamParser/StreamParser.h"
#include "StreamParser/Utils.h"

#include <cstring>

namespace Vidrel {

namespace {

// Lowest byte first, whatever the byte order of the machine: 0x0102 is stored as 02 01 and six
// zero bytes.
void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

using Orvex::StreamParser::readLE16;
using Orvex::StreamParser::readLE32;
using Orvex::StreamParser::writeLE16;
using Orvex::StreamParser::writeLE32;

// The upper half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t get64(const uint8_t* p) { return uint64_t(readLE32(p)) | uint64_t(readLE32(p + 4)) << 32; }

// One field of the stored block: where it lies and how wide it is. Encoding and decoding walk the
// same table, so the two cannot drift apart.
enum Width
{
    W8,
    W16,
    W32,
    // A 32-bit float, moved as its raw bits.
    WF32,
    WBYTES
};

struct Field
{
    // Position in the stored block, which is independent of where the compiler puts the member.
    uint32_t offset;
    Width width;
    // Position of the member inside SourceFrameInfo. The width chosen must equal the member's real
    // size, since the copy loops go by the width alone and would otherwise touch its neighbour or
    // miss part of it.
    size_t member;
    uint32_t bytes; // WBYTES only
};

#define SFI(off, w, m) {off, w, offsetof(SourceFrameInfo, m), 0}
#define SFIB(off, m, n) {off, WBYTES, offsetof(SourceFrameInfo, m), n}

// The stored layout is packed: 32-bit values lie at odd places such as 53 and 421, hence the
// bytewise access. Changing an offset or width makes blocks already written unreadable. Members
// without an entry, such as decodeOnly, skipUs and playUs, are not stored and come back with their
// defaults.
const Field kInfoFields[] = {
    SFI(0, W32, size),
    SFI(4, W8, frameType),
    SFI(5, W8, frameSubType),
    SFI(6, W8, encodeType),
    SFI(7, W8, streamType),
    // 8: frame pointer, stored as 0
    SFI(12, W32, frameLength),
    // 16: body pointer, stored as 0
    SFI(20, W32, bodyLength),
    SFI(24, W32, frameSeq),
    SFI(28, W32, refFrameSeq),
    SFI(32, W8, deinterlace),
    SFI(33, W8, frameRate),
    SFI(34, W16, width),
    SFI(36, W16, height),
    SFI(38, W32, samplesPerSec),
    SFI(42, W8, bitsPerSample),
    SFI(43, W8, channels),
    SFI(44, W16, year),
    SFI(46, W8, month),
    SFI(47, W8, day),
    SFI(48, W8, hour),
    SFI(49, W8, minute),
    SFI(50, W8, second),
    SFI(51, W16, millisecond),
    SFI(53, W32, timeStamp),
    SFI(57, W8, fogValid),
    SFI(58, W8, fogThMode),
    SFI(59, W8, fogThIntension),
    SFI(60, W8, fogAirLightMode),
    SFI(61, W8, fogAirLightIntension),
    SFI(62, W32, validity),
    SFI(66, W8, svcAllLevels),
    SFI(67, W8, svcLevelOrder),
    SFI(69, W8, maTotalChannels),
    SFI(70, W8, maCurChannel),
    SFI(71, W8, encryptType),
    SFI(72, W32, encryptLen),
    SFI(76, W8, customChangeType),
    SFI(77, W8, customChangeLen),
    SFI(78, W8, customChangeValue),
    SFI(80, WF32, exactFrameRate),
    SFI(84, W16, mSlice),
    SFI(86, W16, nSlice),
    SFI(88, W16, blockDataOffset),
    SFI(90, W16, blockDataLength),
    SFI(92, W8, fisheyeGain),
    SFI(93, W8, fisheyeDenoiseLevel),
    SFI(94, W8, fisheyeInstallStyle),
    SFI(95, W8, fisheyeCorrectMode),
    SFI(96, W16, fisheyeCircleX),
    SFI(98, W16, fisheyeCircleY),
    SFI(100, W16, fisheyeRadius),
    SFI(102, W32, displayWidth),
    SFI(106, W32, displayHeight),
    SFIB(110, signData, 256),
    SFI(366, W32, signDataLen),
    SFI(370, W32, signSampleLen),
    SFI(374, W8, rotationAngle),
    SFI(375, W8, extDataLen),
    SFI(376, W16, extDataTag),
    SFIB(378, extData, 32),
    SFI(410, W32, audioBitRate),
    SFI(414, W32, codecSetup),
    SFI(418, W8, bFrameCount),
    SFI(419, W16, encryptOffset),
    SFI(421, W32, keyCheck),
    SFIB(425, keySalt, 2),
    SFI(427, W8, osdLength),
    // 428: OSD pointer, stored as 0; 432..511 reserved
};

#undef SFI
#undef SFIB

} // namespace

// Writes exactly kSourceFrameInfoSize bytes to out.
void encodeSourceFrameInfo(const SourceFrameInfo& info, uint8_t* out)
{
    // The table leaves gaps, for instance at 68 and 79, besides the pointer and reserved places.
    // Clearing first makes them zero instead of whatever the buffer held.
    std::memset(out, 0, kSourceFrameInfoSize);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(&info);
    for (const Field& f : kInfoFields)
    {
        const uint8_t* m = base + f.member;
        uint8_t* p = out + f.offset;
        switch (f.width)
        {
        case W8:
            *p = *m;
            break;
        case W16:
        {
            uint16_t v;
            // Copied rather than read through a cast pointer, which would break the aliasing
            // rules.
            std::memcpy(&v, m, 2);
            writeLE16(p, v);
            break;
        }
        case W32:
        // Shares the integer path: a rate of 25.0 has the bits 0x41C80000 and is stored as 00 00
        // C8 41.
        case WF32:
        {
            uint32_t v;
            std::memcpy(&v, m, 4);
            writeLE32(p, v);
            break;
        }
        case WBYTES:
            std::memcpy(p, m, f.bytes);
            break;
        }
    }
}

// Fills every field of the table whatever the result. The result only tells whether the stored
// size equals kSourceFrameInfoSize, so a caller must test it before using info. The pointers are
// left at their defaults, as the block holds no addresses.
bool decodeSourceFrameInfo(const uint8_t* in, SourceFrameInfo* info)
{
    *info = SourceFrameInfo();
    uint8_t* base = reinterpret_cast<uint8_t*>(info);
    for (const Field& f : kInfoFields)
    {
        uint8_t* m = base + f.member;
        const uint8_t* p = in + f.offset;
        switch (f.width)
        {
        case W8:
            *m = *p;
            break;
        case W16:
        {
            const uint16_t v = readLE16(p);
            std::memcpy(m, &v, 2);
            break;
        }
        case W32:
        case WF32:
        {
            const uint32_t v = readLE32(p);
            std::memcpy(m, &v, 4);
            break;
        }
        case WBYTES:
            std::memcpy(m, p, f.bytes);
            break;
        }
    }
    return info->size == kSourceFrameInfoSize;
}

// The head takes 28 bytes, one 64-bit value and five 32-bit ones, so the frame description starts
// at 28 and out needs 28 + kSourceFrameInfoSize bytes.
void encodePlayFrameRecord(const PlayFrameRecord& r, uint8_t* out)
{
    put64(out, r.fileOffset);
    writeLE32(out + 8, r.headerLength);
    writeLE32(out + 12, r.indexFrameLength);
    writeLE32(out + 16, r.recordTime);
    writeLE32(out + 20, r.frameNumber);
    writeLE32(out + 24, r.msFromStart);
    encodeSourceFrameInfo(r.info, out + 28);
}

// Mirrors encodePlayFrameRecord and must change with it. False comes from the size test of the
// frame description; the head fields are filled even then.
bool decodePlayFrameRecord(const uint8_t* in, PlayFrameRecord* r)
{
    r->fileOffset = get64(in);
    r->headerLength = readLE32(in + 8);
    r->indexFrameLength = readLE32(in + 12);
    r->recordTime = readLE32(in + 16);
    r->frameNumber = readLE32(in + 20);
    r->msFromStart = readLE32(in + 24);
    return decodeSourceFrameInfo(in + 28, &r->info);
}

// Writes 40 bytes: four 64-bit values, then two 32-bit times at 32 and 36.
void encodeFileIndexHeader(const FileIndexHeader& h, uint8_t* out)
{
    put64(out, h.fileSize);
    put64(out + 8, h.indexComplete);
    put64(out + 16, h.modifyTime);
    put64(out + 24, h.createTime);
    writeLE32(out + 32, h.beginTime);
    writeLE32(out + 36, h.endTime);
}

// Takes the 40 bytes as they are; whether the values fit the file is for the caller to judge.
void decodeFileIndexHeader(const uint8_t* in, FileIndexHeader* h)
{
    h->fileSize = get64(in);
    h->indexComplete = get64(in + 8);
    h->modifyTime = get64(in + 16);
    h->createTime = get64(in + 24);
    h->beginTime = readLE32(in + 32);
    h->endTime = readLE32(in + 36);
}

// The fields end at byte 20; the rest of the entry, up to kKeyFrameEntrySize, stays zero.
void encodeKeyFrameEntry(const KeyFrameEntry& e, uint8_t* out)
{
    std::memset(out, 0, kKeyFrameEntrySize);
    put64(out, e.fileOffset);
    writeLE32(out + 8, e.frameLength);
    writeLE32(out + 12, e.frameNumber);
    writeLE32(out + 16, e.recordTime);
}

// Reads the 32-bit offset at 0 and the packed time at 8. Bytes 4 to 7 are not used.
void decodeDiskIndexRecord(const uint8_t* in, DiskIndexPoint* point)
{
    // The recorders pack the time as their stream frames do.
    const Orvex::StreamParser::Calendar c = Orvex::StreamParser::unpackDateTime(readLE32(in + 8));
    point->fileOffset = readLE32(in);
    point->year = c.year;
    point->month = c.month;
    point->day = c.day;
    point->hour = c.hour;
    point->minute = c.minute;
    point->second = c.second;
}

// ---------------------------------------------------------------------------------------------

bool isVideoKeyFrame(const SourceFrameInfo& info)
{
    // The type is tested too, because the subtype alone is only looked at for video in this code.
    return info.frameType == FRAME_TYPE_VIDEO && isKeyFrameSubtype(info.frameSubType);
}

// All-ones values are used because 0 is an ordinary offset and sequence number. With the type
// changed, tests for video frames pass this record over.
void markUnreadable(PlayFrameRecord* r)
{
    r->fileOffset = ~uint64_t(0);
    r->info.frameSeq = ~uint32_t(0);
    r->info.frameType = FRAME_TYPE_UNREADABLE;
    r->info.frameSubType = 0xFF;
}

// Starts from a cleared info, so whatever the parser did not supply keeps its default. The frame,
// body and OSD pointers are taken over as they are, not their bytes, so they are good only as long
// as the parser's buffers; the signature and extension data are copied.
void fillFrameInfo(SP_FrameInfo* p, SourceFrameInfo* info)
{
    *info = SourceFrameInfo();
    // decodeSourceFrameInfo compares this value, so a record encoded without it would be refused
    // when read back.
    info->size = kSourceFrameInfoSize;
    // The defaults are written into p itself, so the caller sees the corrected channel counts too.
    if (p->frameType == FRAME_TYPE_AUDIO)
    {
        if (p->channels == 0)
            p->channels = 1;
        if (p->maTotalChannels == 0)
            p->maTotalChannels = 1;
    }
    info->frameType = uint8_t(p->frameType);
    info->frameSubType = uint8_t(p->frameSubType);
    info->encodeType = uint8_t(p->encodeType);
    info->streamType = uint8_t(p->streamType);
    info->frameData = p->frameData;
    // GetRangeBytes in the frame queue adds this length to the file offset to find where a range
    // ends.
    info->frameLength = uint32_t(p->frameDataLen);
    info->frameBody = p->frameBody;
    info->bodyLength = uint32_t(p->frameBodyLen);
    info->frameSeq = uint32_t(p->frameSeq);
    info->refFrameSeq = uint32_t(p->refFrameSeq);
    info->deinterlace = uint8_t(p->deinterlace);
    info->frameRate = uint8_t(p->frameRate);
    info->width = uint16_t(p->width);
    info->height = uint16_t(p->height);
    info->samplesPerSec = uint32_t(p->samplesPerSec);
    info->bitsPerSample = uint8_t(p->bitsPerSample);
    info->channels = uint8_t(p->channels);
    info->year = uint16_t(p->year);
    info->month = uint8_t(p->month);
    info->day = uint8_t(p->day);
    info->hour = uint8_t(p->hour);
    info->minute = uint8_t(p->minute);
    info->second = uint8_t(p->second);
    info->millisecond = uint16_t(p->millisecond);
    info->timeStamp = uint32_t(p->timeStamp);
    info->fogValid = uint8_t(p->fogInfoValid);
    info->fogThMode = uint8_t(p->fogThMode);
    info->fogThIntension = uint8_t(p->fogThIntension);
    info->fogAirLightMode = uint8_t(p->fogAirLightMode);
    info->fogAirLightIntension = uint8_t(p->fogAirLightIntension);
    info->validity = uint32_t(p->frameStatus);
    // With encryption set, status 4 becomes 0, the value that the queue's key-frame queries count
    // as a valid frame.
    if (info->validity == 4 && p->encryptType != 0)
        info->validity = 0;
    info->svcAllLevels = p->svcAllLevels;
    info->svcLevelOrder = p->svcLevelOrder;
    info->maTotalChannels = p->maTotalChannels;
    info->maCurChannel = p->maCurChannel;
    info->encryptType = p->encryptType;
    info->encryptLen = uint32_t(p->encryptLen);
    info->customChangeType = p->customChangeType;
    info->customChangeLen = p->customChangeLen;
    info->customChangeValue = uint8_t(p->customChangeValue);
    // Both parts must be nonzero, which also rules out a division by zero; otherwise the default
    // rate stays. For example 30000 over 1001 gives about 29.97, which the whole-number frameRate
    // cannot hold.
    if (p->rateValue && p->rateDenominator)
        info->exactFrameRate = float(p->rateValue) / float(p->rateDenominator);
    info->mSlice = p->mSlice;
    info->nSlice = p->nSlice;
    info->blockDataOffset = p->blockTableOffset;
    info->blockDataLength = p->blockTableLen;
    info->fisheyeGain = p->fisheyeGain;
    info->fisheyeDenoiseLevel = p->fisheyeDenoiseLevel;
    info->fisheyeInstallStyle = p->fisheyeInstallStyle;
    info->fisheyeCorrectMode = p->fisheyeCorrectMode;
    info->fisheyeCircleX = p->fisheyeCircleX;
    info->fisheyeCircleY = p->fisheyeCircleY;
    info->fisheyeRadius = p->fisheyeRadius;
    // The display size comes from the ratio fields only when both are set; with one of them
    // missing, the coded width and height are used together.
    const bool ratio = p->ratioWidth && p->ratioHeight;
    info->displayWidth = ratio ? p->ratioWidth : uint32_t(p->width);
    info->displayHeight = ratio ? p->ratioHeight : uint32_t(p->height);
    // Data too long for the array is left out whole rather than cut, and its lengths then stay at
    // their defaults.
    if (p->signData && p->signDataLen >= 1 && p->signDataLen <= sizeof info->signData)
    {
        std::memcpy(info->signData, p->signData, p->signDataLen);
        info->signDataLen = p->signDataLen;
        info->signSampleLen = uint32_t(p->signSampleLen);
    }
    info->rotationAngle = p->rotationAngle;
    info->decodeOnly = p->decodeOnly;
    info->skipUs = p->skipUs;
    info->playUs = p->playUs;
    // Same rule as for the signature: the length and tag are set only together with the bytes.
    if (p->extData && p->extDataLen >= 1 && p->extDataLen <= sizeof info->extData)
    {
        std::memcpy(info->extData, p->extData, p->extDataLen);
        info->extDataLen = p->extDataLen;
        info->extDataTag = p->extDataTag;
    }
    info->audioBitRate = uint32_t(p->audioBitRate);
    if (p->privData && p->privDataLen > 0)
    {
        // Never past the end of the codec data.
        uint8_t head[4] = {};
        // Short data is filled up with zeros: the two bytes 12 10 (hex) give a codecSetup of
        // 0x1012.
        std::memcpy(head, p->privData, p->privDataLen < 4 ? size_t(p->privDataLen) : 4);
        info->codecSetup = readLE32(head);
    }
    info->bFrameCount = p->bFrameCount;
    info->encryptOffset = p->encryptOffset;
    info->keyCheck = uint32_t(p->extValue);
    info->keySalt[0] = p->extByte1;
    info->keySalt[1] = p->extByte2;
    info->osdLength = p->extTextLen;
    // Only the pointer is kept here, and the stored block holds 0 in its place, so the text does
    // not survive encoding.
    info->osdData = p->extText;
}

} // namespace Vidrel
