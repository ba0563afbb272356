/*
 * Turns one frame record of the core into a flat map of string keys and 64-bit integers, replacing
 * the core's own type, codec, stream and status codes with the numbers the map publishes.
 * buildFrameInfoMap drives it: it writes the common keys first, then the video or audio keys, then
 * the time and the optional groups. An optional group is written only when a marker field in the
 * record is non-zero, so a missing key means the record did not carry that data. The map is never
 * cleared here, so a map that is reused keeps old keys that the new record does not overwrite.
 */
#include "StreamParser/FrameInfoMap.h"

#include <string>

namespace Orvex {
namespace StreamParser {

namespace {

typedef Infra::flex_string<char> Key;

// A second put under the same key replaces the first value, which writeBlockInfo relies on for
// width and height. Lookups must spell a key exactly as it is written here.
void put(FrameInfoMap& map, const char* key, int64_t value)
{
    map[Key(key)] = value;
}

// The low byte comes first and the result is signed: bytes 0x10 0x27 give 10000, and 0xFE 0xFF
// give -2.
int16_t readLE16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

int32_t readLE32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

// Size of one table entry in bytes. writeBlockInfo reads the first 12 of them: four 16-bit
// coordinates and one 32-bit offset.
const uint32_t kBlockEntrySize = 16;

} // namespace

int64_t frameTypeValue(uint32_t frameType)
{
    switch (frameType) {
    case 1: return 86; // 'V'
    case 2: return 65; // 'A'
    case 3: return 88; // 'X'
    // Type 0 lands here too, so a zeroed record is reported as 85.
    default: return 85; // 'U'
    }
}

// The numbering is irregular, so it is spelled out case by case. Core values 5 and 6 merge into 6,
// and a value without a case, such as 12, gives 0.
int64_t frameSubTypeValue(uint32_t subType)
{
    switch (subType) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    case 4: return 5;
    case 5:
    case 6: return 6;
    case 7: return 8;
    case 8: return 9;
    case 9: return 10;
    case 10: return 11;
    case 11: return 12;
    case 13: return 14;
    case 14: return 15;
    case 15: return 16;
    case 16: return 24;
    case 17: return 23;
    case 128: return 17;
    case 129: return 18;
    case 130: return 19;
    case 131: return 20;
    case 132: return 21;
    case 255: return 22;
    default: return 0;
    }
}

// The same codec number means different things for video and audio, so the frame type is tested
// first: codec 9 gives 6 for type 1 but 9 + 14 = 23 for type 2. Other frame types, and codecs
// outside the listed ones, give 0.
int64_t encodeTypeValue(uint32_t frameType, uint32_t codec)
{
    if (frameType == 1) {
        switch (codec) {
        case 1: return 1;
        case 2:
        case 4:
        case 8: return 2;
        case 3: return 3;
        case 11: return 4;
        case 12: return 5;
        case 9: return 6;
        case 35: return 7;
        case 37:
        case 38:
        case 39:
        case 40:
        // Maps 37 to 41 onto 8 to 12, directly after the 7 given for codec 35.
        case 41: return int64_t(codec) - 29;
        case 129: return 13;
        default: return 0;
        }
    }
    if (frameType == 2) {
        // The three audio ranges join without a gap: 7 to 16 become 21 to 30, 22 becomes 31, and
        // 25 to 33 become 32 to 40.
        if (codec >= 7 && codec <= 16)
            return int64_t(codec) + 14;
        if (codec == 22)
            return 31;
        if (codec >= 25 && codec <= 33)
            return int64_t(codec) + 7;
    }
    return 0;
}

// Core values 129 to 146 and 21 to 23 pass through unchanged; the others are renumbered, and 1 and
// 11 both become 4. CStreamParserImpl::getOption uses the same translation, so both report a
// stream type alike.
int64_t streamTypeValue(uint32_t core)
{
    if (core >= 129 && core <= 146)
        return core;
    switch (core) {
    case 1:
    case 11: return 4;
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    case 7: return 7;
    case 8: return 6;
    case 9: return 12;
    case 10: return 13;
    case 12: return 8;
    case 14: return 11;
    case 15: return 15;
    case 16: return 5;
    case 17: return 10;
    case 18: return 16;
    case 19: return 18;
    case 21:
    case 22:
    case 23: return core;
    case 24: return 19;
    case 25: return 24;
    case 26: return 25;
    case 27: return 14;
    case 28: return 26;
    default: return 0;
    }
}

int64_t validValue(uint32_t validity)
{
    if (validity == 11)
        return 6;
    // The published 6 stands for core value 11 alone, so a core 6 is moved to 10 together with
    // everything above 11. A negative status, cast to unsigned by the caller, is also above 11 and
    // gives 10.
    if (validity == 6 || validity > 11)
        return 10;
    return validity;
}

void writeTimeInfo(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                   int32_t millisecond, int32_t timestamp, FrameInfoMap& map)
{
    // All seven calendar fields at zero mean that no time was recorded. The timestamp is not part
    // of this test and is left out with them.
    if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 && millisecond == 0)
        return;
    put(map, "year", year);
    put(map, "month", month);
    put(map, "day", day);
    put(map, "hour", hour);
    put(map, "minute", minute);
    put(map, "second", second);
    put(map, "millisecond", millisecond);
    put(map, "timestamp", timestamp);
}

void writeBlockInfo(const SP_FrameInfo& r, FrameInfoMap& map)
{
    if (r.nSlice == 0 || r.mSlice == 0)
        return;
    put(map, "n_slice", r.nSlice);
    put(map, "m_slice", r.mSlice);
    // Replaces the frame width and height that buildFrameInfoMap stored earlier for video, so this
    // has to run after them.
    put(map, "width", r.blockWidth);
    put(map, "height", r.blockHeight);
    const uint32_t count = uint32_t(r.nSlice) * uint32_t(r.mSlice);
    // The table length must agree with the grid: 2 by 2 slices need 4 entries, so 64 bytes. On a
    // mismatch the four keys above stay in the map, but no block positions are added.
    if (count < 1 || count != r.blockTableLen / kBlockEntrySize || !r.frameData)
        return;
    // The table comes from the recording: it is read only where it lies within the frame.
    const uint64_t end = uint64_t(r.blockTableOffset) + uint64_t(count) * kBlockEntrySize;
    // A negative frame length is refused before the cast, since as an unsigned 64-bit number it
    // would be huge and let nearly every end offset through.
    if (r.frameDataLen < 0 || end > uint64_t(r.frameDataLen))
        return;
    const uint8_t* table = r.frameData + r.blockTableOffset;
    // Key suffixes count from 1 while the table starts at byte 0, so blockpos_left_3 is read from
    // byte 32.
    for (uint32_t i = 1; i <= count; ++i) {
        const uint8_t* e = table + kBlockEntrySize * (i - 1);
        const std::string n = std::to_string(i);
        put(map, ("blockpos_left_" + n).c_str(), readLE16(e));
        put(map, ("blockpos_top_" + n).c_str(), readLE16(e + 2));
        put(map, ("blockpos_right_" + n).c_str(), readLE16(e + 4));
        put(map, ("blockpos_bottom_" + n).c_str(), readLE16(e + 6));
        put(map, ("blockdata_offset_" + n).c_str(), readLE32(e + 8));
    }
}

void writeFisheyeInfo(const SP_FrameInfo& r, FrameInfoMap& map)
{
    // Only the install style decides whether the group is present; the other fields are written
    // even when they are zero.
    if (r.fisheyeInstallStyle == 0)
        return;
    put(map, "fisheyegain", r.fisheyeGain);
    put(map, "fisheyedenoiselevel", r.fisheyeDenoiseLevel);
    put(map, "fishinstallstyle", r.fisheyeInstallStyle);
    put(map, "fisheyecircle_x", r.fisheyeCircleX);
    put(map, "fisheyecircle_y", r.fisheyeCircleY);
    put(map, "fisheyeradius", r.fisheyeRadius);
    put(map, "fisheyecorrectmode", r.fisheyeCorrectMode);
}

// A sample length of zero means no signature. The address of the signature data is stored as a
// plain number, which does not keep those bytes alive, so it is of use only while the record's
// buffer exists.
void writeSignatureInfo(const SP_FrameInfo& r, FrameInfoMap& map)
{
    const uint32_t sampleLength = uint32_t(r.signSampleLen);
    if (sampleLength == 0)
        return;
    put(map, "digtalsignaturesamplelen", sampleLength);
    put(map, "digtalsignatureencdeclen", r.signDataLen);
    // Flattened to a flag: 1 stays 1, any other algorithm number becomes 0.
    put(map, "digtalsignaturedigestalgorithm", r.signDigestAlgorithm == 1 ? 1 : 0);
    put(map, "digtalsignatureencryptalogrithm", r.signEncryptAlgorithm == 1 ? 1 : 0);
    // Pointer-sized on this platform.
    put(map, "digtalsignatureencdecptr", int64_t(reinterpret_cast<intptr_t>(r.signData)));
}

void writeRatioInfo(const SP_FrameInfo& r, FrameInfoMap& map)
{
    if (r.ratioWidth == 0 || r.ratioHeight == 0)
        return;
    put(map, "ratiowidth", r.ratioWidth);
    put(map, "ratioheigth", r.ratioHeight);
    put(map, "ratioencodewidth", r.ratioEncodeWidth);
    put(map, "ratioencodeheight", r.ratioEncodeHeight);
}

void writeExtendInfo(const SP_FrameInfo& r, FrameInfoMap& map)
{
    if (uint32_t(r.fogInfoValid) != 0) {
        put(map, "fogthmode", r.fogThMode);
        put(map, "fogthintension", r.fogThIntension);
        put(map, "fogairlightmode", r.fogAirLightMode);
        put(map, "fogairlightintension", r.fogAirLightIntension);
    }
    if (r.svcAllLevels != 0) {
        put(map, "svcalllevels", r.svcAllLevels);
        put(map, "svclevelorder", r.svcLevelOrder);
    }
    if (r.tpCompanyType != 0) {
        put(map, "tpcompanytype", r.tpCompanyType);
        put(map, "tpstreamheaderlen", r.tpStreamHeaderLen);
    }
    if (r.maTotalChannels != 0) {
        put(map, "matotalchannels", r.maTotalChannels);
        put(map, "macurchannel", r.maCurChannel);
    }
    if (r.encryptType != 0) {
        put(map, "encrypttype", r.encryptType);
        put(map, "encryptlen", r.encryptLen);
        put(map, "encryptoffset", r.encryptOffset);
    }
    if (r.customChangeType != 0) {
        put(map, "customchangetype", r.customChangeType);
        put(map, "custonchangelen", r.customChangeLen);
        put(map, "custonchangevalue", r.customChangeValue);
    }
    // The denominator is the marker, not the rate value, so a rate of 0 is still reported and a
    // ratedenominator written here is never zero.
    if (r.rateDenominator != 0) {
        put(map, "ratevalue", r.rateValue);
        put(map, "ratedenominator", r.rateDenominator);
    }
    writeBlockInfo(r, map);
    writeFisheyeInfo(r, map);
    writeSignatureInfo(r, map);
    writeRatioInfo(r, map);
    if (r.rotationAngle != 0)
        put(map, "rotationangle", r.rotationAngle);
}

// Both pointers are optional. Without a record the frame keys are not written and the returned
// data object stays as constructed, which is what the closing call of an indexing run gets.
CStreamParserDataImpl buildFrameInfoMap(const SP_FrameInfo* record, const int64_t* fileOffset, FrameInfoMap& map)
{
    CStreamParserDataImpl data;
    if (record) {
        const SP_FrameInfo& r = *record;
        const uint32_t type = uint32_t(r.frameType);
        put(map, "frametype", frameTypeValue(type));
        put(map, "framesubtype", frameSubTypeValue(uint32_t(r.frameSubType)));
        put(map, "encodetype", encodeTypeValue(type, uint32_t(r.encodeType)));
        put(map, "streamtype", streamTypeValue(uint32_t(r.streamType)));
        put(map, "frameseq", r.frameSeq);
        put(map, "valid", validValue(uint32_t(r.frameStatus)));
        put(map, "framedatalen", r.frameDataLen);
        put(map, "framebodylen", r.frameBodyLen);
        // Distance from the start of the frame to its body, or 0 when either pointer is null.
        // getFrameDataByIndexInfo adds it to the file offset to find the body again.
        put(map, "headerlen", r.frameBody && r.frameData ? int64_t(r.frameBody - r.frameData) : 0);
        if (type == 1) {
            put(map, "rate", r.frameRate);
            put(map, "width", r.width);
            put(map, "height", r.height);
            // Keeps 0 and 1 and folds every other value into 2.
            put(map, "deinterlace", r.deinterlace == 0 ? 0 : r.deinterlace == 1 ? 1 : 2);
            put(map, "mediaflag", r.mediaFlag);
        } else if (type == 2) {
            put(map, "samplespersec", r.samplesPerSec);
            put(map, "bitspersample", r.bitsPerSample);
            put(map, "channels", r.channels);
        }
        writeTimeInfo(r.year, r.month, r.day, r.hour, r.minute, r.second, r.millisecond, r.timeStamp, map);
        // Runs for every frame type, after the width and height above so that block sizes can
        // replace them.
        writeExtendInfo(r, map);
        data.setData(r.frameData, r.frameDataLen);
    }
    // Outside the record branch, so an offset is reported even when there is no record.
    if (fileOffset)
        put(map, "fileoffset", *fileOffset);
    return data;
}

} // namespace StreamParser
} // namespace Orvex
