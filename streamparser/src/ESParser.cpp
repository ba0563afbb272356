/*
 * Reads picture size, rate, type and boundaries from elementary video streams and cuts a raw byte
 * stream into frames. The codec parsers walk from start code to start code and read header fields
 * through BitReader. CESFrameAssembler buffers input, asks its parser at each start code whether a
 * picture has been completed, and passes finished pictures to a receiver. Some parsers keep state
 * between calls: H.264 and SVAC slice headers are read with values from the last parameter set, so
 * ParseSps must come first. Frames that are not key frames take their size and rate from the last
 * key frame.
 */
#include "StreamParser/ESParser.h"

#include "StreamParser/RawStreams.h"
#include "StreamParser/SPLog.h"
#include "h26xparser.h"

#include <algorithm>
#include <cstring>

namespace Orvex {
namespace StreamParser {

uint32_t BitReader::bitAt(uint64_t pos) const
{
    uint64_t byte = pos >> 3;
    // Bits beyond the end read as 0, so header readers need no length check at each field.
    if (!m_data || byte >= m_length)
        return 0;
    return (m_data[byte] >> (7 - (pos & 7))) & 1;
}

uint32_t BitReader::Peek(int n) const
{
    uint32_t v = 0;
    for (int i = 0; i < n && i < 32; ++i)
        v = (v << 1) | bitAt(m_pos + static_cast<uint64_t>(i));
    return v;
}

// The position moves on even past the end, which lets a caller compare it with the length
// afterwards and find out that fields were missing.
uint32_t BitReader::Read(int n)
{
    if (n <= 0)
        return 0;
    if (n > 32)
        n = 32;
    uint32_t v = Peek(n);
    m_pos += static_cast<uint64_t>(n);
    return v;
}

namespace {
// A coded size in macroblocks as pixels; 0 (unknown) for counts no picture has, which would
// overflow later arithmetic.
int32_t mbsToPixels(uint32_t minusOne)
{
    // A coded 119 means 120 macroblocks, or 1920 pixels; 4095 is the largest value accepted.
    return minusOne < 4096 ? static_cast<int32_t>((minusOne + 1) * 16) : 0;
}
} // namespace

// Exp-Golomb code: n zeros, a one, then n more bits give 2^n - 1 plus those bits. 00101 has two
// zeros and the rest 01, so 3 + 1 = 4.
uint32_t BitReader::ReadUE()
{
    int zeros = 0;
    while (Read(1) == 0)
    {
        // Stops a run of zeros at the end of the data and keeps the shift below at 31 or less, as
        // a shift by 32 would be undefined.
        if (++zeros >= 32 || Exhausted())
            return 0;
    }
    if (zeros == 0)
        return 0;
    return ((1u << zeros) - 1) + Read(zeros);
}

int32_t BitReader::ReadSE()
{
    // The unsigned codes 1, 2, 3, 4 stand for 1, -1, 2, -2: odd ones are positive, even ones
    // negative or zero.
    uint32_t k = ReadUE();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

namespace {

// Position of the next 00 00 01 at or after from (index of its first byte), or -1.
int findStartCode(const uint8_t* d, int n, int from)
{
    int i = from < 0 ? 0 : from;
    while (i + 3 <= n)
    {
        // The last two bytes are left out of the search, so the two bytes read behind a hit are
        // inside the data.
        const void* z = std::memchr(d + i, 0, static_cast<size_t>(n - i - 2));
        if (!z)
            return -1;
        i = static_cast<int>(static_cast<const uint8_t*>(z) - d);
        if (d[i + 1] == 0 && d[i + 2] == 1)
            return i;
        // One step only, so that in 00 00 00 01 the start code is found at index 1.
        ++i;
    }
    return -1;
}

// Position of the next start code at or after from whose unit type byte is still inside the data,
// or -1.
int nextUnit(const uint8_t* d, int n, int from)
{
    const int i = findStartCode(d, n, from);
    // Without the type byte the answer is -1, which also ends the loops of the callers; they can
    // read d[i + 3] unchecked, but d[i + 4] needs its own test.
    return i >= 0 && i + 3 < n ? i : -1;
}

// Shared front end of the SPS and slice-header readers: at most 256 input bytes, from behind the
// first start code (and the NAL header byte when dropHeader), without emulation-prevention bytes.
int frontEnd(const uint8_t* data, int length, bool dropHeader, uint8_t out[256])
{
    std::memset(out, 0, 256);
    // A result of 0 bytes leaves the reader with nothing but zero bits, so the parsers above it
    // still run to their end.
    if (!data || length <= 0)
        return 0;
    uint8_t local[256];
    std::memset(local, 0, sizeof local);
    int n = length < 256 ? length : 256;
    std::memcpy(local, data, static_cast<size_t>(n));
    int sc = findStartCode(local, n, 0);
    if (sc < 0)
        return 0;
    int i = sc + 3 + (dropHeader ? 1 : 0);
    int o = 0, zeros = 0;
    for (; i < n; ++i)
    {
        // 00 00 03 01 becomes 00 00 01. The count restarts after the dropped byte, so a 03 is
        // removed only when two fresh zeros stand before it.
        if (zeros >= 2 && local[i] == 3)
        {
            zeros = 0;
            continue;
        }
        zeros = local[i] == 0 ? zeros + 1 : 0;
        out[o++] = local[i];
    }
    return o;
}

// Gives the numbers used for frameSubType and frameType in these parsers: 0 for I, 1 for P, 2 for
// B, and -1 for the other slice types.
int mapH264SliceType(uint32_t t)
{
    switch (t)
    {
    case 2: case 7: return 0;
    case 0: case 5: return 1;
    case 1: case 6: return 2;
    default: return -1;
    }
}

// The ranges 10 to 15 and 22 to 31 between the slice types are reserved, so they do not count as
// pictures.
bool isHevcSlice(int type) { return type <= 9 || (type >= 16 && type <= 21); }

} // namespace

// ---- MPEG-4 Part 2 ----

// A video object layer header from behind its start code up to its time increment. Returns the
// rate the layer fixes (resolution / fixed increment), -1 when it fixes none.
int CMPEG4ESParser::readLayerRate(BitReader& br, int* verid, uint32_t* shape)
{
    // Fields are read strictly in stream order, since each position depends on the flags before
    // it. On return the reader stands where the shape-dependent fields begin, and GetFrameInfo
    // goes on reading the size from there.
    br.Skip(1 + 8);
    *verid = 1;
    if (br.Read(1))
    {
        *verid = static_cast<int>(br.Read(4));
        br.Skip(3);
    }
    // Aspect ratio code 15 means that the ratio follows as two 8-bit numbers.
    if (br.Read(4) == 15)
        br.Skip(16);
    if (br.Read(1))
    {
        br.Skip(3);
        if (br.Read(1))
            br.Skip(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
    }
    *shape = br.Read(2);
    // Only greyscale shape in a layer of a later version carries the 4-bit shape extension.
    if (*shape == 3 && *verid != 1)
        br.Skip(4);
    br.Skip(1);
    const uint32_t resolution = br.Read(16);
    br.Skip(1);
    if (!br.Read(1))
        return -1;
    // The increment is stored in just enough bits for values below the resolution: 5 bits for 25,
    // 15 bits for 30000.
    int bits = 1;
    while (bits < 16 && (1u << bits) < resolution)
        ++bits;
    const uint32_t increment = br.Read(bits);
    // The division drops the fraction: 30000 / 1001 gives 29. An increment of 0 is treated as no
    // fixed rate.
    return increment != 0 ? static_cast<int>(resolution / increment) : -1;
}

int CMPEG4ESParser::LayerRate(const uint8_t* layer, int length)
{
    if (!layer || length <= 0)
        return 0;
    BitReader br(layer, static_cast<uint32_t>(length));
    int verid = 1;
    uint32_t shape = 0;
    const int rate = readLayerRate(br, &verid, &shape);
    // A rate whose bits lie beyond the bytes given was not read.
    return br.Position() <= uint64_t(length) * 8 && rate > 0 ? rate : 0;
}

// Returns 0 only when a rectangular layer gave its size. On -1 the frame rate may already have
// been written.
int CMPEG4ESParser::GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame)
{
    if (!data || length <= 0 || !frame)
        return -1;
    BitReader br(data, static_cast<uint32_t>(length));
    const uint64_t endBits = uint64_t(length) * 8;
    while (br.Position() < endBits)
    {
        // Header fields can end in the middle of a byte, while start codes begin on a byte
        // boundary.
        br.Align();
        if (br.Position() + 32 > endBits)
            break;
        if (br.Peek(24) != 1)
        {
            br.Skip(8);
            continue;
        }
        uint32_t code = br.Read(32);
        // These codes carry nothing to skip; the search goes on right behind them.
        if ((code >= 0x100 && code <= 0x11F) || code == 0x1B1)
            continue;
        if (code == 0x1B0)
        {
            br.Skip(8);
            continue;
        }
        if (code == 0x1B2)
        {
            br.Skip(48);
            continue;
        }
        if (code == 0x1B3)
        {
            br.Skip(20);
            continue;
        }
        if (code == 0x1B5)
        {
            if (br.Read(1))
                br.Skip(7);
            // Only the visual object type for video goes on; any other type ends the search.
            if (br.Read(4) != 1)
                return -1;
            if (br.Read(1))
            {
                br.Skip(4);
                if (br.Read(1))
                    br.Skip(24);
            }
            continue;
        }
        if (code >= 0x120 && code <= 0x12F)
        {
            int verid = 1;
            uint32_t shape = 0;
            const int rate = readLayerRate(br, &verid, &shape);
            // A layer without a fixed rate counts as 25. A rate of 0, from an increment larger
            // than the resolution, is passed on as 0.
            frame->frameRate = rate >= 0 ? rate : 25;
            if (shape == 0)
            {
                // One marker bit stands before the 13-bit width and another before the 13-bit
                // height.
                br.Skip(1);
                frame->width = static_cast<int32_t>(br.Read(13));
                br.Skip(1);
                frame->height = static_cast<int32_t>(br.Read(13));
                return 0;
            }
            if (shape == 1 && (verid == 1 || br.Peek(1) == 0))
                continue;
            return -1;
        }
        // A picture that comes before any usable layer header means there is no size to report.
        if (code == 0x1B6)
            return -1;
    }
    return -1;
}

int CMPEG4ESParser::GetFrameType(const uint8_t* data, int length)
{
    if (!data)
        return -1;
    for (int i = findStartCode(data, length, 0); i >= 0; i = findStartCode(data, length, i + 1))
    {
        if (i + 4 < length && data[i + 3] == 0xB6)
        {
            // The top two bits of the byte behind the start code are the coding type: 0 is I, 1 is
            // P and 2 is B. The remaining value 3 is reported as 1, like P.
            switch (data[i + 4] >> 6)
            {
            case 0: return 0;
            case 2: return 2;
            default: return 1;
            }
        }
    }
    return -1;
}

bool CMPEG4ESParser::HasPicture(const uint8_t* data, int length)
{
    if (!data)
        return false;
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 1))
        if (data[i + 3] == 0xB6)
            return true;
    return false;
}

bool CMPEG4ESParser::IsPictureStart(const uint8_t* data, int length)
{
    if (!data)
        return false;
    // A picture whose type bits are 3 (byte 0xC0 or above) does not count as a start; one whose
    // type byte lies beyond the data does.
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 1))
        if (data[i + 3] == 0xB6 && !(i + 4 < length && data[i + 4] >= 0xC0))
            return true;
    return false;
}

// ---- H.264 ----

CH264ESParser::~CH264ESParser()
{
    if (m_handle)
        H264_Parser_Close(m_handle);
}

int CH264ESParser::GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame)
{
    if (!frame)
        return -1;
    // The decoder handle is opened with the first call, which is why the destructor tests it for
    // null.
    if (!m_handle)
        m_handle = H264_Parser_Open();
    H264ParserInput in{data, length, 0};
    H264ParserOutput out;
    std::memset(&out, 0, sizeof out);
    int rc = m_handle ? H264_Parser_Start(m_handle, &in, &out) : -1;
    // On failure only the type is overwritten; size, rate and field flags keep what the caller had
    // put there.
    if (rc < 0)
        frame->frameSubType = -1;
    else
    {
        frame->frameSubType = out.frameType;
        frame->frameRate = out.frameRate;
        frame->width = out.width;
        frame->height = out.height;
        frame->fieldFlags = out.pictureStructure;
    }
    if (frame->frameRate == 0)
        frame->frameRate = 25;
    return rc;
}

int CH264ESParser::GetFrameType(const uint8_t* data, int length)
{
    if (!data)
        return -1;
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
    {
        int type = data[i + 3] & 0x1F;
        if (type == 1 || type == 5)
        {
            int n = length - (i + 4);
            BitReader br(data + i + 4, static_cast<uint32_t>(n < 16 ? n : 16));
            br.ReadUE();
            return mapH264SliceType(br.ReadUE());
        }
    }
    return -1;
}

bool CH264ESParser::HasPicture(const uint8_t* data, int length)
{
    if (!data)
        return false;
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
    {
        int type = data[i + 3] & 0x1F;
        if (type == 1 || type == 5)
            return true;
    }
    return false;
}

bool CH264ESParser::IsPictureStart(const uint8_t* data, int length)
{
    if (!data)
        return false;
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
    {
        int type = data[i + 3] & 0x1F;
        // A set top bit is the one-bit code for macroblock 0, so this slice is the first of its
        // picture. Later slices of the same picture have it clear.
        if ((type == 1 || type == 5) && i + 4 < length && (data[i + 4] & 0x80))
            return true;
        // SEI, SPS, PPS and access unit delimiter stand before a picture's slices, so meeting one
        // also opens a new picture.
        if (type >= 6 && type <= 9)
            return true;
    }
    return false;
}

// Besides filling info, it keeps the frame number width and the frame/field flag in the object,
// where ParseSliceHeader finds them. A null info is the one case that returns -1.
int CH264ESParser::ParseSps(const uint8_t* data, int length, SpsInfo* info)
{
    if (!info)
        return -1;
    std::memset(info, 0, sizeof *info);
    uint8_t buf[256];
    int n = frontEnd(data, length, true, buf);
    BitReader br(buf, static_cast<uint32_t>(n));
    uint32_t profile = br.Read(8);
    br.Skip(4 + 4 + 8);
    br.ReadUE();
    // Every profile whose parameter set carries the chroma format, High 4:4:4 (244) among them:
    // what encoders make of RGB sources.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 ||
        profile == 134 || profile == 135)
    {
        const uint32_t chromaFormat = br.ReadUE();
        if (chromaFormat == 3)
            br.Skip(1);
        br.ReadUE();
        br.ReadUE();
        br.Skip(1);
        if (br.Read(1))
        {
            // 4:4:4 has 12 scaling lists, the other formats 8; the first six hold 16 values and
            // the rest 64. They are read only to reach the fields behind them.
            for (int list = 0; list < (chromaFormat == 3 ? 12 : 8); ++list)
            {
                if (!br.Read(1))
                    continue;
                int size = list < 6 ? 16 : 64;
                int last = 8, next = 8;
                for (int j = 0; j < size && !br.Exhausted(); ++j)
                {
                    // Once next is 0, the rest of the list repeats the last value and no more bits
                    // are stored for it, so nothing further may be read.
                    if (next != 0)
                        next = (last + br.ReadSE() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    m_log2MaxFrameNumMinus4 = static_cast<int32_t>(br.ReadUE());
    // An order count type above 2 or a cycle above 15 ends the parse with result 0 while size and
    // rate are still 0, so callers must look at the size and not only at the result.
    uint32_t poc = br.ReadUE();
    if (poc == 0)
        br.ReadUE();
    else if (poc == 1)
    {
        br.Skip(1);
        br.ReadSE();
        br.ReadSE();
        uint32_t cycle = br.ReadUE();
        if (cycle > 15)
            return 0;
        for (uint32_t i = 0; i < cycle; ++i)
            br.ReadSE();
    }
    else if (poc > 2)
        return 0;
    br.ReadUE();
    br.Skip(1);
    info->width = mbsToPixels(br.ReadUE());
    info->height = mbsToPixels(br.ReadUE());
    m_frameMbsOnly = static_cast<int32_t>(br.Read(1));
    if (m_frameMbsOnly == 0)
    {
        // Field-capable streams count height in units of two macroblock rows: 34 units give 544,
        // doubled to 1088.
        info->height *= 2;
        info->spsInterlaced = 1;
        br.Skip(1);
    }
    br.Skip(1);
    // The cropping values are read only to get past them, so the reported size is the coded one:
    // 68 macroblock rows give 1088.
    if (br.Read(1))
    {
        br.ReadUE();
        br.ReadUE();
        br.ReadUE();
        br.ReadUE();
    }
    if (br.Read(1))
    {
        // The ratio code is read only when its flag is set, and only code 255 is followed by 32
        // bits of explicit ratio.
        if (br.Read(1) && br.Read(8) == 255)
            br.Skip(32);
        if (br.Read(1))
            br.Skip(1);
        if (br.Read(1))
        {
            br.Skip(4);
            if (br.Read(1))
                br.Skip(24);
        }
        if (br.Read(1))
        {
            br.ReadUE();
            br.ReadUE();
        }
        if (br.Read(1))
        {
            uint32_t units = br.Read(32);
            uint32_t scale = br.Read(32);
            // H.264 counts in field ticks, two to a frame: a scale of 50 with 1 unit gives 25, and
            // 60000 with 1001 gives 29. The 64-bit product keeps the doubling from overflowing.
            if (units != 0)
                info->frameRate = static_cast<int32_t>(scale / (2 * uint64_t(units)));
        }
    }
    if (info->frameRate == 0)
        info->frameRate = 25;
    return 0;
}

// Depends on ParseSps having run on this object for the same stream; with another width for the
// frame number, every field behind it would be read from the wrong bits.
int CH264ESParser::ParseSliceHeader(const uint8_t* data, int length, SliceInfo* info)
{
    if (!info)
        return -1;
    std::memset(info, 0, sizeof *info);
    uint8_t buf[256];
    int n = frontEnd(data, length, true, buf);
    BitReader br(buf, static_cast<uint32_t>(n));
    info->sliceFirstMb = static_cast<int32_t>(br.ReadUE());
    uint32_t raw = br.ReadUE();
    info->sliceRawType = static_cast<int32_t>(raw);
    info->frameType = mapH264SliceType(raw);
    br.ReadUE();
    info->sliceFrameNum = static_cast<int32_t>(br.Read(m_log2MaxFrameNumMinus4 + 4));
    // 3 stands for a whole frame, 1 for a top field and 2 for a bottom field. The field bits exist
    // only when the parameter set allows fields.
    info->slicePictureStructure = 3;
    if (m_frameMbsOnly == 0 && br.Read(1))
        info->slicePictureStructure = br.Read(1) ? 2 : 1;
    return 0;
}

int CH264ESParser::GetPictureStructure(const uint8_t* data, int length)
{
    if (!data)
        return 0;
    int result = 0;
    // Every slice is read and the last one decides; 0 means that no slice was found.
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
    {
        int type = data[i + 3] & 0x1F;
        if (type == 1 || type == 5)
        {
            SliceInfo s;
            ParseSliceHeader(data + i, length - i, &s);
            result = s.slicePictureStructure;
        }
    }
    return result;
}

// ---- H.265 ----

CH265ESParser::CH265ESParser() : m_handle(HevcParserOpen()) {}

CH265ESParser::~CH265ESParser() { HevcParserClose(m_handle); }

int CH265ESParser::GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame)
{
    if (!frame)
        return -1;
    HevcParserInput in{data, length};
    HevcParserOutput out;
    std::memset(&out, 0, sizeof out);
    int rc = HevcParserOneFrame(m_handle, &in, &out);
    frame->frameRate = out.frameRate ? out.frameRate : 25;
    // A size of 0 in the output leaves the remembered one in place, so later frames still report
    // the size seen last.
    if (out.width)
        m_lastWidth = out.width;
    if (out.height)
        m_lastHeight = out.height;
    frame->width = m_lastWidth;
    frame->height = m_lastHeight;
    // HEVC numbers its slices B 0, P 1, I 2, the reverse of the order reported here, hence the
    // mapping 2 to 0, 1 to 1 and 0 to 2.
    if (rc < 0)
        m_lastFrameType = -1;
    else
        m_lastFrameType = out.sliceType == 2 ? 0 : out.sliceType == 1 ? 1 : out.sliceType == 0 ? 2 : -1;
    frame->frameSubType = m_lastFrameType;
    return rc;
}

bool CH265ESParser::HasPicture(const uint8_t* data, int length)
{
    if (!data)
        return false;
    // The unit type is the six bits below the top bit of the first header byte: 0x26 gives 19, a
    // slice.
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
        if (isHevcSlice((data[i + 3] >> 1) & 0x3F))
            return true;
    return false;
}

bool CH265ESParser::IsPictureStart(const uint8_t* data, int length)
{
    if (!data)
        return false;
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
    {
        int type = (data[i + 3] >> 1) & 0x3F;
        // The parameter sets VPS, SPS and PPS stand before the slices of a picture, so they open a
        // new one.
        if (type >= 32 && type <= 34)
            return true;
        // The HEVC header is two bytes long, so the flag for the first slice of a picture is the
        // top bit of byte i + 5. The first slice met settles the answer.
        if (isHevcSlice(type))
            return i + 5 < length && (data[i + 5] & 0x80);
    }
    return false;
}

// ---- MPEG-2 ----

int CMPEG2ESParser::GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame)
{
    // Indexed by the rate code, which is checked to be 1 to 12 before use. Fractional rates are
    // rounded up, so 29.97 becomes 30.
    static const int kRates[13] = {0, 24, 24, 25, 30, 30, 50, 60, 60, 15, 5, 10, 12};
    if (!data || !frame)
        return -1;
    uint32_t previous = 0;
    // A sequence header fills the members, a picture header copies them to the frame, the picture
    // extension adds type and field flags, and the first slice ends the walk with 0. A picture
    // without its own sequence header therefore gets the size from an earlier call.
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
    {
        uint32_t code = 0x100 | data[i + 3];
        BitReader br(data + i + 4, static_cast<uint32_t>(length - i - 4));
        if (code == 0x1B3)
        {
            uint32_t w = br.Read(12), h = br.Read(12);
            if (w == 0 || h == 0)
                return -1;
            if (br.Read(4) == 0)
                return -2;
            uint32_t rate = br.Read(4);
            if (rate == 0 || rate > 12)
                return -3;
            // Stored only after all checks have passed, so a bad header leaves the earlier values
            // in place.
            m_width = static_cast<int32_t>(w);
            m_height = static_cast<int32_t>(h);
            m_frameRate = kRates[rate];
        }
        else if (code == 0x1B5)
        {
            uint32_t id = br.Read(4);
            // A sequence extension is valid only behind a sequence header, and a picture extension
            // only behind a picture header.
            if (id == 1 && previous != 0x1B3)
                return -4;
            if (id == 8)
            {
                if (previous != 0x100)
                    return -4;
                uint32_t f[4];
                for (uint32_t& v : f)
                    v = br.Read(4);
                if (f[0] == 15 && f[1] == 15 && f[2] == 15 && f[3] == 15)
                    frame->frameSubType = 0;
                else if (f[2] == 15 && f[3] == 15)
                    frame->frameSubType = 1;
                else
                    frame->frameSubType = 2;
                // The two skipped bits are the DC precision; the next two give the picture
                // structure, where 3 is a whole frame.
                br.Skip(2);
                frame->fieldFlags = static_cast<int32_t>(br.Read(2));
            }
            // The extension keeps the header it follows as "previous" for a second extension.
            continue;
        }
        else if (code == 0x100 || code == 0x1B2)
        {
            frame->width = m_width;
            frame->height = m_height;
            frame->frameRate = m_frameRate;
        }
        else if (code >= 0x101 && code <= 0x1AF)
            return 0;
        previous = code;
    }
    return -1;
}

int CMPEG2ESParser::GetFrameType(const uint8_t* data, int length)
{
    if (!data)
        return -1;
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
    {
        uint8_t c = data[i + 3];
        // A slice ahead of any picture header leaves the type unknown.
        if (c >= 0x01 && c <= 0xAF)
            return -1;
        if (c == 0x00)
        {
            BitReader br(data + i + 4, static_cast<uint32_t>(length - i - 4));
            // The 10-bit temporal reference comes before the 3-bit picture type.
            br.Skip(10);
            switch (br.Read(3))
            {
            case 1: return 0;
            case 2: return 1;
            case 3: return 2;
            default: return -1;
            }
        }
    }
    return -1;
}

bool CMPEG2ESParser::HasPicture(const uint8_t* data, int length)
{
    if (!data)
        return false;
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
    {
        uint8_t c = data[i + 3];
        if (c == 0x00 || c == 0x01 || c == 0xB3 || c == 0xB7 || c == 0xB8)
            return true;
    }
    return false;
}

// ---- SVAC ----

namespace {
// 2 at the first slice of type 1 or 3, 1 at the first of type 2 or 4, 0 when none; seqPos is the
// position of the last sequence header before that slice (-1 when none).
int svacScan(const uint8_t* data, int length, int* seqPos)
{
    *seqPos = -1;
    for (int i = nextUnit(data, length, 0); i >= 0; i = nextUnit(data, length, i + 3))
    {
        // The unit type sits in bits 2 to 5 of the header byte: 0x1C gives 7, a sequence header.
        int type = (data[i + 3] >> 2) & 0x0F;
        if (type == 1 || type == 3)
            return 2;
        if (type == 2 || type == 4)
            return 1;
        if (type == 7)
            *seqPos = i + 3;
    }
    return 0;
}
} // namespace

int CSvacESParser::GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame)
{
    if (!data || length <= 0 || !frame)
        return -1;
    int seqPos = -1;
    int scan = svacScan(data, length, &seqPos);
    int from = seqPos >= 0 ? seqPos : 0;
    // The lowest bit of the header byte decides whether one or two bytes are passed before the
    // fields. Without a sequence header, reading starts from the first byte of the data.
    from += (data[from] & 1) ? 2 : 1;
    if (from < length)
    {
        BitReader br(data + from, static_cast<uint32_t>(length - from));
        br.Skip(16);
        br.ReadUE();
        br.Skip(2);
        int w = mbsToPixels(br.ReadUE());
        int h = mbsToPixels(br.ReadUE());
        // Sizes are coded in whole macroblocks, so the padding rows of these two common formats
        // are taken off before the possible doubling below.
        if (w == 1920 && h == 1088)
            h = 1080;
        else if (w == 1280 && h == 736)
            h = 720;
        br.Skip(2);
        if (br.Read(1))
        {
            w *= 2;
            h *= 2;
        }
        frame->width = w;
        frame->height = h;
        // The second flag is in the stream only when the first is set; the short-circuit keeps the
        // reader in step.
        if (br.Read(1) && br.Read(1))
        {
            uint32_t first = br.Read(32), second = br.Read(32);
            // There is no halving here, unlike H.264: 1 and 25 give 25. A first value of 0 leads
            // to the default of 25 below.
            frame->frameRate = first ? static_cast<int32_t>(second / first) : 0;
        }
    }
    frame->frameSubType = scan == 1 ? 0 : scan == 2 ? 1 : -1;
    if (frame->frameRate == 0)
        frame->frameRate = 25;
    return 0;
}

int CSvacESParser::GetFrameType(const uint8_t* data, int length)
{
    int seqPos;
    // Anything that is not a key picture counts as 1, including null data and data without a
    // slice.
    return (data && svacScan(data, length, &seqPos) == 1) ? 0 : 1;
}

bool CSvacESParser::HasPicture(const uint8_t* data, int length)
{
    if (!data)
        return false;
    // Only the first 256 bytes are searched, so a unit that starts further in is not seen.
    int n = length < 256 ? length : 256;
    for (int i = nextUnit(data, n, 0); i >= 0; i = nextUnit(data, n, i + 3))
    {
        int type = (data[i + 3] >> 2) & 0x0F;
        if (type >= 1 && type <= 4)
            return true;
    }
    return false;
}

bool CSvacESParser::IsPictureStart(const uint8_t* data, int length)
{
    if (!data)
        return false;
    int n = length < 256 ? length : 256;
    for (int i = nextUnit(data, n, 0); i >= 0; i = nextUnit(data, n, i + 3))
    {
        int type = (data[i + 3] >> 2) & 0x0F;
        // Types 6 to 9 open a picture as well as the slices 1 to 4, although HasPicture does not
        // count them as one.
        if ((type >= 1 && type <= 4) || (type >= 6 && type <= 9))
            return true;
    }
    return false;
}

int CSvacESParser::ParseSps(const uint8_t* data, int length, SpsInfo* info)
{
    if (!info)
        return -1;
    std::memset(info, 0, sizeof *info);
    uint8_t buf[256];
    // The header byte is kept in the buffer here, unlike for H.264, so it has to be skipped by
    // hand.
    int n = frontEnd(data, length, false, buf);
    BitReader br(buf, static_cast<uint32_t>(n));
    br.Skip(8); // NAL header byte
    br.Skip(16);
    br.ReadUE();
    br.Skip(2);
    info->width = mbsToPixels(br.ReadUE());
    info->height = mbsToPixels(br.ReadUE());
    // Kept for ParseSliceHeader, which looks for field bits only when this is 0.
    m_frameMbsOnly = static_cast<int32_t>(br.Read(1));
    br.Skip(2);
    if (br.Read(1) && br.Read(1))
    {
        uint32_t first = br.Read(32), second = br.Read(32);
        info->frameRate = first ? static_cast<int32_t>(second / first) : 0;
    }
    if (info->frameRate == 0)
        info->frameRate = 25;
    return 0;
}

int CSvacESParser::ParseSliceHeader(const uint8_t* data, int length, SliceInfo* info)
{
    if (!info)
        return -1;
    std::memset(info, 0, sizeof *info);
    uint8_t buf[256];
    int n = frontEnd(data, length, false, buf);
    BitReader br(buf, static_cast<uint32_t>(n));
    // The header byte is taken apart as 2 + 4 + 2 bits, because the type in the middle decides
    // whether an extra code follows the frame number.
    br.Skip(2);
    uint32_t type = br.Read(4);
    br.Skip(2);
    br.ReadUE();
    info->sliceFrameNum = static_cast<int32_t>(br.Read(8));
    if (type == 2 || type == 4)
        br.ReadUE();
    info->slicePictureStructure = 3;
    if (m_frameMbsOnly == 0 && br.Read(1))
        info->slicePictureStructure = br.Read(1) ? 2 : 1;
    info->sliceFirstMb = static_cast<int32_t>(br.ReadUE());
    uint32_t raw = br.ReadUE();
    info->sliceRawType = static_cast<int32_t>(raw);
    // The slice types repeat after three: 0 and 3 are reported as 1, 1 and 4 as 2, 2 and 5 as 0,
    // and the rest as -1.
    info->frameType = (raw == 0 || raw == 3) ? 1 : (raw == 1 || raw == 4) ? 2 : (raw == 2 || raw == 5) ? 0 : -1;
    return 0;
}

// ---- Sorenson H.263 ----

int CFLV1ESParser::GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame)
{
    if (!data || length <= 0 || !frame)
        return -1;
    BitReader br(data, static_cast<uint32_t>(length));
    br.Align();
    // Passes the 17-bit start code, the 5-bit version and the 8-bit temporal reference.
    br.Skip(17 + 5 + 8);
    // Size code 0 is followed by two 8-bit numbers and code 1 by two 16-bit ones; 2 to 6 name
    // fixed sizes, and 7 leaves the size at 0.
    switch (br.Read(3))
    {
    case 0:
        frame->width = static_cast<int32_t>(br.Read(8));
        frame->height = static_cast<int32_t>(br.Read(8));
        break;
    case 1:
        frame->width = static_cast<int32_t>(br.Read(16));
        frame->height = static_cast<int32_t>(br.Read(16));
        break;
    case 2: frame->width = 352; frame->height = 288; break;
    case 3: frame->width = 176; frame->height = 144; break;
    case 4: frame->width = 128; frame->height = 96; break;
    case 5: frame->width = 320; frame->height = 240; break;
    case 6: frame->width = 160; frame->height = 120; break;
    default: frame->width = 0; frame->height = 0; break;
    }
    m_lastPictureType = static_cast<int32_t>(br.Read(2));
    frame->frameSubType = m_lastPictureType;
    frame->frameRate = 25;
    return -1;
}

bool CFLV1ESParser::HasPicture(const uint8_t* data, int length)
{
    if (!data || length < 3)
        return false;
    BitReader br(data, static_cast<uint32_t>(length));
    // The start code is sixteen zeros and a one, so a picture begins with 00 00 and a byte of 0x80
    // or more.
    return br.Read(17) == 1;
}

// ---- detection, key-frame fill, assembler ----

int DetectEsCodec(const uint8_t* data, unsigned length)
{
    if (!data || length < 4)
        return -1;
    const int n = static_cast<int>(length > 0x7FFFFFFFu ? 0x7FFFFFFFu : length);
    for (int i = findStartCode(data, n, 0); i >= 0; i = findStartCode(data, n, i + 1))
    {
        if (i + 4 > n)
            break;
        uint8_t c = data[i + 3];
        if (c == 0xB0 || c == 0xB6)
            return 0;
        if (c == 0xB8 || c == 0xB3 || c == 0xB5)
            return 3;
        if ((c & 0x1F) == 7 || (c & 0x1F) == 1)
            return 1;
        int h = (c >> 1) & 0x3F;
        if (h == 32 || h == 33 || h == 34)
            return 2;
    }
    return -1;
}

// Copies only what holds for a whole run of pictures; type, sequence number and body pointers stay
// the frame's own.
void TakeKeyFrameFields(SP_FrameInfo* frame, const SP_FrameInfo& key)
{
    frame->encodeType = key.encodeType;
    frame->deinterlace = key.deinterlace;
    frame->width = key.width;
    frame->height = key.height;
    frame->mediaFlag = key.mediaFlag;
    frame->frameRate = key.frameRate;
}

void CFrameHelper::FillFromKeyFrame(SP_FrameInfo* frame)
{
    if (!frame || frame->frameType != 1)
        return;
    // A key frame is remembered after its rate has been set to a usable value, so the frames that
    // follow inherit that rate too.
    if (frame->frameSubType == 0)
    {
        if (frame->frameRate <= 0)
            frame->frameRate = 25;
        m_keyFrame = *frame;
    }
    else
        TakeKeyFrameFields(frame, m_keyFrame);
}

// Selector 0 leaves the choice of parser to detection on the incoming data.
CESFrameAssembler::CESFrameAssembler() : CESFrameAssembler(0) {}

CESFrameAssembler::CESFrameAssembler(int selector) : m_selector(selector)
{
    m_buffer.Reserve(16384);
}

CESFrameAssembler::~CESFrameAssembler() { delete m_parser; }

// Sends the first length bytes of the buffer as one frame but does not remove them; that is left
// to the caller. False means that nothing was sent.
bool CESFrameAssembler::deliver(int length, bool flushing)
{
    const uint8_t* buf = m_buffer.data;
    SP_FrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.encodeType = m_parser->GetEncodeType();
    m_parser->GetFrameInfo(buf, length, &f);
    f.frameSubType = m_parser->GetFrameType(buf, length);
    // Flags gather over calls: a top field gives 1 and waits, the bottom field adds 2, and at 3
    // the pair goes out as one frame. 0 means that the parser reported no fields, so nothing
    // waits.
    m_fieldFlags |= f.fieldFlags;
    if (!flushing && m_fieldFlags != 0 && m_fieldFlags != 3)
        return false; // one field of a pair: wait for the other
    f.frameSeq = m_counter++;
    f.frameType = 1;
    f.deinterlace = 2;
    f.streamType = 11;
    // The frame points into the assembler's buffer, whose bytes move after the call, so a receiver
    // must copy what it wants to keep.
    f.frameBody = f.frameData = m_buffer.data;
    f.frameBodyLen = f.frameDataLen = length;
    if (f.frameSubType == 0)
    {
        if (!flushing && f.frameRate <= 0)
            f.frameRate = 25;
        m_keyFrame = f;
    }
    else
        TakeKeyFrameFields(&f, m_keyFrame);
    if (m_receiver)
        m_receiver->OnFrame(&f);
    m_fieldFlags = 0;
    return true;
}

// The unit [m_unitStart, end) is complete. A unit that holds a picture closes the piece begun
// behind the last such unit; when that piece starts a new picture, the picture before it goes out
// and leaves the buffer. Returns the number of bytes that left.
int CESFrameAssembler::takeUnit(int end)
{
    const uint8_t* d = m_buffer.data;
    if (!m_parser->HasPicture(d + m_unitStart, end - m_unitStart))
        return 0;
    // The old start is saved first, because m_pieceStart has to move on even when nothing is sent.
    const int piece = m_pieceStart;
    m_pieceStart = end;
    // deliver stands last since it has an effect: it runs only if an earlier piece exists, the new
    // piece opens a picture and the bytes before it hold one.
    if (piece == 0 || !m_parser->IsPictureStart(d + piece, end - piece) || !m_parser->HasPicture(d, piece) ||
        !deliver(piece, false))
        return 0;
    const int left = static_cast<int>(m_buffer.used) - piece;
    std::memmove(m_buffer.data, m_buffer.data + piece, static_cast<size_t>(left));
    m_buffer.used = static_cast<uint32_t>(left);
    // Suppose one picture fills bytes 0 to 500 and the next ends at 900. 500 bytes go out, the
    // rest moves to the front, and m_pieceStart changes from 900 to 400.
    m_pieceStart -= piece;
    return piece;
}

void CESFrameAssembler::cutUnits()
{
    for (;;)
    {
        // From behind the unit's own start code; a start code whose bytes have not all come is
        // looked for again with the next input.
        const int from = std::max(m_scanFrom, m_unitStart + 3);
        int header = 0;
        const int next = nextStartCode(m_buffer.data, static_cast<int>(m_buffer.used), from, &header);
        if (next < 0)
        {
            // Steps back four bytes from the end, so a start code split between two inputs is
            // still found.
            m_scanFrom = std::max(from, static_cast<int>(m_buffer.used) - 4);
            return;
        }
        // takeUnit still needs the old m_unitStart, which is assigned only after it returns.
        // Subtracting the bytes that left keeps the position right: 900 - 500 = 400.
        m_unitStart = next - takeUnit(next);
        m_scanFrom = m_unitStart + 3;
    }
}

int CESFrameAssembler::Input(const uint8_t* data, int length)
{
    if (!data || length <= 0)
        return 0;
    if (!m_parser)
    {
        int sel = m_selector;
        if (sel == 0)
        {
            int codec = DetectEsCodec(data, static_cast<unsigned>(length));
            // Detection leads only to the MPEG-4 and H.264 parsers. With any other result the
            // input is dropped and the next one is tried afresh.
            sel = codec == 0 ? 1 : codec == 1 ? 4 : -1;
        }
        if (sel == 1)
            m_parser = new CMPEG4ESParser;
        else if (sel == 4)
            m_parser = new CH264ESParser;
        else if (sel == 11)
            m_parser = new CSvacESParser;
        else
            return 0;
    }
    // The sum is made in 64 bits so that a large length cannot wrap past the limit.
    if (int64_t(m_buffer.used) + length > kMaxPrivateFrame)
    {
        // No picture's end in all that: drop it, and what follows up to the next start code.
        SP_LOGW("Elementary stream: %u bytes without a picture's end dropped\n", m_buffer.used);
        m_buffer.used = 0;
        m_pieceStart = m_unitStart = m_scanFrom = 0;
        m_resync = true;
    }
    if (m_resync)
    {
        // Bytes are thrown away until a start code appears, over several inputs if need be, so the
        // buffer starts again at a unit.
        int header = 0;
        const int at = nextStartCode(data, length, 0, &header);
        if (at < 0)
            return 0;
        m_resync = false;
        data += at;
        length -= at;
    }
    if (m_buffer.AppendGrow(data, length, false) != SP_OK)
        return SP_ERR_MEMORY;
    cutUnits();
    return 0;
}

void CESFrameAssembler::Flush()
{
    if (m_parser && m_buffer.used)
    {
        // The stream's end closes its last unit.
        takeUnit(static_cast<int>(m_buffer.used));
        // What is left is the final picture; flushing lets it out even when it is a single field
        // whose partner did not come.
        if (m_buffer.used)
            deliver(static_cast<int>(m_buffer.used), true);
    }
    // The offsets refer to the buffer and must be cleared with it. The parser and the frame
    // counter stay, so later input goes on with the same codec and numbering.
    m_buffer.used = 0;
    m_pieceStart = m_unitStart = m_scanFrom = 0;
    m_resync = false;
}

} // namespace StreamParser
} // namespace Orvex
