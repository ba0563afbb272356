/*
 * Reads the first sample entry of an stsd box: the coding type, the picture or sound format, and
 * the decoder configuration. The four-character code is mapped to an encodeType, which then
 * decides which child box is read. Configuration from esds is stored as it stands, while avcC and
 * hvcC parameter sets are rewritten with start codes. All of it ends up in codecConfig, which the
 * movie box later hands to its caller.
 */
#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

#include <cstring>

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

namespace {
// Packs the characters in the byte order be32 reads, so a code from the file compares directly.
// The casts to uint8_t keep a negative char from spreading its sign over the other bytes.
constexpr uint32_t cc(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

bool inList(uint32_t code, std::initializer_list<uint32_t> list)
{
    for (uint32_t c : list)
        if (c == code)
            return true;
    return false;
}

// Expandable descriptor size (up to four bytes of seven bits); advances at.
bool readSize(const uint8_t* p, int n, int* at, int* size)
{
    int v = 0;
    for (int k = 0; k < 4; ++k)
    {
        if (*at >= n)
            return false;
        const uint8_t b = p[(*at)++];
        // The bytes 0x81 0x00 give 1, then 1 * 128 + 0 = 128. Four bytes make 28 bits at most,
        // which an int holds.
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80))
        {
            *size = v;
            return true;
        }
    }
    *size = v;
    return true;
}

// Annex B start code, put before each parameter set in place of its length field.
const uint8_t kStart[4] = {0, 0, 0, 1};
} // namespace

// The result steers later code: 4 and 12 select avcC and hvcC in Parse, and 9 makes the track read
// a whole chunk as one frame. Unknown codes give 0.
int videoEncodeType(uint32_t c)
{
    if (inList(c, {cc("mp4v"), cc("XVID"), cc("DIVX"), cc("3IV2")}))
        return 1;
    if (inList(c, {cc("jpeg"), cc("mjpa"), cc("dmb1"), cc("mjpb")}))
        return 3;
    if (inList(c, {cc("avc1"), cc("ai5p"), cc("ai5q"), cc("ai52"), cc("ai53"), cc("ai55"), cc("ai56"), cc("ai1p"),
                   cc("ai1q"), cc("ai12"), cc("ai13"), cc("ai15"), cc("ai16"), cc("AVin"), cc("aivx"), cc("rv64")}))
        return 4;
    if (c == cc("mjp2"))
        return 6;
    if (inList(c, {cc("m2v1"), cc("mx5n"), cc("mx5p"), cc("mx4n"), cc("mx4p"), cc("mx3n"), cc("mx3p"), cc("xd51"),
                   cc("xd54"), cc("xd55"), cc("xd59"), cc("xdhd"), cc("xdh2"), cc("AVmp"), cc("mp2v")}))
        return 9;
    // Only the last character varies within these families, so it is masked off for the comparison
    // and tested as a range: hdv1 to hdv9 and hdva, for example.
    const uint32_t head = c & 0xFFFFFF00u;
    const char last = static_cast<char>(c & 0xFF);
    const bool digit19 = last >= '1' && last <= '9';
    if ((head == (cc("hdv1") & 0xFFFFFF00u) && (digit19 || last == 'a')) ||
        (head == (cc("xdv1") & 0xFFFFFF00u) && (digit19 || (last >= 'a' && last <= 'f'))) ||
        (head == (cc("xd5a") & 0xFFFFFF00u) && last >= 'a' && last <= 'f'))
        return 9;
    if (inList(c, {cc("hev1"), cc("hvc1")}))
        return 12;
    if (inList(c, {cc("h263"), cc("s263"), cc("H263")}))
        return 35;
    if (c == cc("3IVD"))
        return 39;
    return 0;
}

int audioEncodeType(uint32_t c)
{
    if (c == cc("mp4a"))
        return 26;
    if (inList(c, {cc("ac-3"), cc("sac3")}))
        return 49;
    if (c == cc("ima4"))
        return 9;
    if (c == cc("samr"))
        return 15;
    if (c == cc(".mp2"))
        return 31;
    if (c == cc(".mp3"))
        return 33;
    if (c == cc("alaw"))
        return 14;
    // Codes starting with ms or TS carry a number in their low half: 0x6D730055 has 0x0055 there
    // and gives 33, the same as .mp3.
    const uint32_t head = c >> 16;
    if (head == ((uint32_t('m') << 8) | 's') || head == ((uint32_t('T') << 8) | 'S'))
    {
        switch (c & 0xFFFF)
        {
        case 0x0011: case 0x0069: return 9;
        case 0x706D: case 0x4143: case 0x00FF: case 0x1600: case 0xA106: return 26;
        case 0x0050: return 31;
        case 0x0055: return 33;
        case 0x2000: return 49;
        default: return 0;
        }
    }
    return 0;
}

// Walks the nested descriptors: tag 3 holds tag 4, which holds tag 5 with the decoder's own data.
// False means that tag 4 was not reached; true can still come with nothing added to codecConfig,
// so callers look at what was stored.
bool CStsdBox::readEsds(const uint8_t* box, int length, int* objectType)
{
    *objectType = 0;
    // Skips the box header and the version and flags.
    int at = 12;
    if (at >= length)
        return false;
    if (box[at] == 3)
    {
        ++at;
        int size = 0;
        if (!readSize(box, length, &at, &size) || size < 20)
            return false;
        // Passes the two-byte ES_ID and the flags byte to reach tag 4.
        at += 3;
    }
    else
        at = 15;
    if (at >= length || box[at] != 4)
        return false;
    ++at;
    int dcSize = 0;
    if (!readSize(box, length, &at, &dcSize))
        return false;
    // Thirteen fixed bytes plus a tag and a size byte make 15, so anything shorter has no room for
    // tag 5. The second test keeps the reads at offsets 0 and 13 inside the box.
    if (dcSize <= 14 || at + 14 > length)
        return true;
    *objectType = box[at];
    int dsi = at + 13;
    if (box[dsi] != 5)
        return true;
    ++dsi;
    int dsiSize = 0;
    if (!readSize(box, length, &dsi, &dsiSize) || dsiSize <= 0 || dsi + dsiSize > length)
        return true;
    codecConfig.AppendGrow(box + dsi, dsiSize, false);
    return true;
}

// box points at the avcC header, so the configuration itself starts at byte 8. An SPS of 10 bytes
// and a PPS of 4 come out as 14 + 8 = 22 bytes. When a set is cut short the result is false, but
// the sets before it stay in codecConfig.
bool CStsdBox::GetAvccInfo(const uint8_t* box, int available)
{
    if (!box || available <= 14)
    {
        SP_LOGE("GetAvccInfo Param Error %p, %d", static_cast<const void*>(box), available);
        return false;
    }
    codecConfig.used = 0;
    int at = 13;
    // The SPS count is the low five bits; the upper three are reserved.
    int sets[2] = {box[13] & 0x1F, 0};
    ++at;
    for (int kind = 0; kind < 2; ++kind)
    {
        if (kind == 1)
        {
            if (at >= available)
                return false;
            // The PPS count follows the last SPS, so its place is known only once those have been
            // walked.
            sets[1] = box[at++];
        }
        for (int k = 0; k < sets[kind]; ++k)
        {
            if (at + 2 > available)
                return false;
            const int len = be16(box + at);
            if (at + 2 + len > available)
            {
                SP_LOGE("Avcc Lost Nal Data, nalLength = %d, actualLength = %d", len, available - at - 2);
                return false;
            }
            codecConfig.AppendGrow(kStart, 4, false);
            codecConfig.AppendGrow(box + at + 2, len, false);
            at += 2 + len;
        }
    }
    SP_LOGD("Avcc Parse Success! SPSNum = %d, PPSNum = %d, CodecLen = %d", sets[0], sets[1],
            static_cast<int>(codecConfig.used));
    return true;
}

bool CStsdBox::GetHvccInfo(const uint8_t* box, int available)
{
    if (!box || available < 31)
    {
        SP_LOGE("GetHvccInfo Param Error %p, %d", static_cast<const void*>(box), available);
        return false;
    }
    codecConfig.used = 0;
    // The array count comes after 8 header bytes and 22 fixed ones. Each array opens with a type
    // byte and a two-byte unit count, then its units, each with a two-byte length.
    const int arrays = box[30];
    int at = 31;
    for (int a = 0; a < arrays; ++a)
    {
        if (at + 3 > available)
        {
            SP_LOGE("Hvcc Lost Nal Data, nalLength = %d, actualLength = %d", 3, available - at);
            return false;
        }
        const int units = be16(box + at + 1);
        at += 3;
        for (int u = 0; u < units; ++u)
        {
            if (at + 2 > available)
                return false;
            const int len = be16(box + at);
            if (at + 2 + len > available)
            {
                SP_LOGE("Hvcc Lost Nal Data, nalLength = %d, actualLength = %d", len, available - at - 2);
                return false;
            }
            codecConfig.AppendGrow(kStart, 4, false);
            codecConfig.AppendGrow(box + at + 2, len, false);
            at += 2 + len;
        }
    }
    SP_LOGD("Hvcc Parse Success! nalNum = %d, CodecLen = %d", arrays, static_cast<int>(codecConfig.used));
    return true;
}

bool CStsdBox::Parse(const uint8_t* box, int length, int kind)
{
    if (length < 16 + 8)
        return false;
    codecConfig.Reserve(10240);
    // The first entry follows the header, the version and flags and the entry count. Further
    // entries are not read.
    const uint8_t* e = box + 16;
    int entryLen = static_cast<int>(be32(e));
    if (entryLen < 8 || entryLen > length - 16)
        entryLen = length - 16;
    const uint32_t code = be32(e + 4);
    format = code;
    trackKind = kind;
    if (kind == 1)
    {
        if (entryLen < 36)
            return false;
        channels = be16(e + 24);
        bitsPerSample = be16(e + 26);
        // The rate is 16.16 fixed point: 0xBB800000 gives 48000.
        samplesPerSec = static_cast<int32_t>(be32(e + 32) >> 16);
        encodeType = audioEncodeType(code);
        if (encodeType == 26)
        {
            int s = 0, n = 0;
            // The byte scan also finds an esds that lies inside another box of the entry.
            if (findBox(e, entryLen, "esds", 36 + 4, &s, &n))
            {
                int oti = 0;
                readEsds(e + s, n, &oti);
                // The AudioSpecificConfig overrides the channel count of the entry. Its second
                // byte holds the channels in bits 3 to 6, so 0x10 gives 2.
                if (codecConfig.used >= 2)
                    channels = (codecConfig.data[1] >> 3) & 0x0F;
            }
        }
        return true;
    }
    // The fixed part of a video entry is 86 bytes long; its child boxes start after that.
    if (entryLen < 86)
        return false;
    width = be16(e + 32);
    height = be16(e + 34);
    encodeType = videoEncodeType(code);
    const uint8_t* child = e + 86;
    const int childLen = entryLen - 86;
    int s = 0, n = 0;
    if (encodeType == 1)
    {
        // Here the esds is accepted only as the first child.
        if (childLen >= 8 && std::memcmp(child + 4, "esds", 4) == 0)
        {
            n = static_cast<int>(be32(child));
            if (n < 8 || n > childLen)
                n = childLen;
            int oti = 0;
            readEsds(child, n, &oti);
            // Object type 0x6C is JPEG carried under an MPEG-4 code, so it gets the type of the
            // jpeg codes.
            if (oti == 0x6C)
                encodeType = 3;
        }
    }
    else if (encodeType == 4)
    {
        if (findBox(child, childLen, "avcC", 4, &s, &n))
            GetAvccInfo(child + s, n);
    }
    else if (encodeType == 12)
    {
        if (findBox(child, childLen, "hvcC", 4, &s, &n))
            GetHvccInfo(child + s, n);
    }
    return true;
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
