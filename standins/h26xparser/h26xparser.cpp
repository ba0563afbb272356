/*
 * Reads picture size, type and frame rate out of H.264 and H.265 byte streams without decoding the
 * pictures. Each call walks the NAL units with nextNal, strips their escape bytes into a small
 * stack buffer with unescape, and reads fields from it through Bits. Parameter sets are kept in
 * the handle's state, where a later slice finds its sequence set through its picture set id, so
 * they must come before the slice, in the same call or an earlier one. The H.264 call goes through
 * all the data to count slices and join fields, while the H.265 call returns at the first slice it
 * can describe.
 */
#include "h26xparser.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Most significant bit first; reads past the end give zero bits and set the overrun flag.
class Bits
{
public:
    // The bytes are borrowed, so the buffer must outlive the reader.
    Bits(const uint8_t* p, int n) : m_p(p), m_n(n) {}
    uint32_t u(int count)
    {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i)
        {
            int byte = m_pos >> 3;
            uint32_t bit = 0;
            if (byte < m_n)
                bit = (m_p[byte] >> (7 - (m_pos & 7))) & 1;
            else
                m_over = true;
            v = (v << 1) | bit;
            ++m_pos;
        }
        return v;
    }
    // Landing exactly on the end is not yet an overrun; the next read there sets the flag.
    void skip(int count) { m_pos += count; if ((m_pos >> 3) > m_n) m_over = true; }
    // Exp-Golomb code: counts the zeros before the first 1 bit, then reads that many more bits.
    // The bits 00101 have two zeros and the suffix 01, giving 3 + 1 = 4.
    uint32_t ue()
    {
        int zeros = 0;
        while (u(1) == 0)
        {
            // At most 31 zeros are accepted, which keeps the shift below the width of the type. A
            // failed read returns 0, a legal value, so callers can tell it apart only through
            // over().
            if (++zeros > 31 || m_over)
            {
                m_over = true;
                return 0;
            }
        }
        if (zeros == 0)
            return 0;
        return ((1u << zeros) - 1) + u(zeros);
    }
    // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2.
    int32_t se()
    {
        uint32_t k = ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    bool over() const { return m_over; }

private:
    const uint8_t* m_p;
    int m_n;
    int m_pos = 0;
    bool m_over = false;
};

// Payload of a NAL unit without its emulation-prevention bytes, at most cap bytes.
int unescape(const uint8_t* p, int n, uint8_t* out, int cap)
{
    int o = 0, zeros = 0;
    for (int i = 0; i < n && o < cap; ++i)
    {
        // The bytes 00 00 03 01 come out as 00 00 01. The zero count restarts after a dropped
        // byte, so the next 03 is removed only if two new zeros precede it.
        if (zeros >= 2 && p[i] == 3)
        {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out[o++] = p[i];
    }
    return o;
}

// Next NAL payload (after its start code) at or after pos; false at the end.
bool nextNal(const uint8_t* d, int n, int& pos, int& nalStart, int& nalEnd)
{
    int i = pos;
    for (; i + 3 <= n; ++i)
    {
        // memchr jumps straight to the next zero byte, since a start code can begin nowhere else.
        const void* z = std::memchr(d + i, 0, static_cast<size_t>(n - i));
        if (!z)
            return false;
        i = static_cast<int>(static_cast<const uint8_t*>(z) - d);
        if (i + 3 <= n && d[i + 1] == 0 && d[i + 2] == 1)
            break;
    }
    if (i + 3 > n)
        return false;
    nalStart = i + 3;
    int j = nalStart;
    // The unit runs to the end of the data unless another start code is found below.
    nalEnd = n;
    for (; j + 3 <= n; ++j)
    {
        const void* z = std::memchr(d + j, 0, static_cast<size_t>(n - j));
        if (!z)
            break;
        j = static_cast<int>(static_cast<const uint8_t*>(z) - d);
        // A four-byte start code is matched as well, so its extra zero is not counted into this
        // unit. In 00 00 01 67 AA 00 00 00 01 the unit spans offsets 3 to 5, end excluded.
        if (j + 3 <= n && d[j + 1] == 0 && (d[j + 2] == 1 || (d[j + 2] == 0 && j + 4 <= n && d[j + 3] == 1)))
        {
            nalEnd = j;
            break;
        }
    }
    // The next search begins at the following start code. This position is always past the one
    // just used, so the callers' loops end.
    pos = nalEnd;
    return true;
}

struct H264Sps
{
    bool valid = false;
    int width = 0, height = 0, frameRate = 0, profile = 0;
    int frameMbsOnly = 1, log2MaxFrameNum = 4, separateColourPlane = 0;
};

// Lives as long as the handle. The array sizes match the id limits checked in the parsers, -1
// marks a picture set not seen yet, and lastSps is the fallback when a slice's own sequence set
// cannot be found.
struct H264State
{
    H264Sps sps[32];
    int ppsToSps[256];
    int lastSps = -1;
    H264State() { for (int& v : ppsToSps) v = -1; }
};

// The list values are dropped; only the bit position matters. Once next becomes 0 no further
// deltas are present in the stream, so a first delta of -8 (8 - 8 = 0) ends the reading after one
// code.
void skipScalingList(Bits& b, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j)
    {
        if (next != 0)
        {
            int delta = b.se();
            // Modulo 256 in unsigned arithmetic: a delta out of range must not overflow.
            next = static_cast<int>((static_cast<uint32_t>(last) + static_cast<uint32_t>(delta)) & 0xFF);
        }
        last = next == 0 ? last : next;
        if (b.over())
            return;
    }
}

// Fields are variable in length, so each one must be read in order even when its value is not
// used. The result is built in a local and stored only at the end, so a rejected set leaves the
// earlier one with the same id in place.
void parseH264Sps(H264State& st, const uint8_t* payload, int n)
{
    uint8_t buf[512];
    int len = unescape(payload, n, buf, sizeof buf);
    Bits b(buf, len);
    H264Sps s;
    s.profile = int(b.u(8));
    b.u(8);
    b.u(8);
    uint32_t id = b.ue();
    if (id > 31)
        return;
    // Profiles outside the list below do not carry the chroma format, and 4:2:0 is implied.
    int chroma = 1;
    if (s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 244 || s.profile == 44 ||
        s.profile == 83 || s.profile == 86 || s.profile == 118 || s.profile == 128 || s.profile == 138 ||
        s.profile == 139 || s.profile == 134 || s.profile == 135)
    {
        chroma = int(b.ue());
        if (chroma == 3)
            s.separateColourPlane = int(b.u(1));
        b.ue();
        b.ue();
        b.u(1);
        // There are 8 scaling lists, or 12 for 4:4:4; the first six have 16 entries and the others
        // 64.
        if (b.u(1))
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (b.u(1))
                    skipScalingList(b, i < 6 ? 16 : 64);
    }
    const uint32_t log2MaxFrameNumMinus4 = b.ue();
    // Slice parsing uses this value plus 4 as a bit count, so it stays within 4 to 16.
    if (log2MaxFrameNumMinus4 > 12)
        return;
    s.log2MaxFrameNum = int(log2MaxFrameNumMinus4) + 4;
    uint32_t pocType = b.ue();
    if (pocType == 0)
        b.ue();
    else if (pocType == 1)
    {
        b.u(1);
        b.se();
        b.se();
        uint32_t cycle = b.ue();
        // Bounds the loop below, whose count comes from the stream.
        if (cycle > 255)
            return;
        for (uint32_t i = 0; i < cycle; ++i)
            b.se();
    }
    else if (pocType != 2)
        return;
    b.ue();
    b.u(1);
    // Sizes from the bitstream are bounded before they are multiplied (8192 macroblocks is far past
    // any level's limit).
    const uint32_t wMinus1 = b.ue(), hMinus1 = b.ue();
    if (wMinus1 > 8191 || hMinus1 > 8191)
        return;
    int wMbs = int(wMinus1) + 1;
    int hMaps = int(hMinus1) + 1;
    s.frameMbsOnly = int(b.u(1));
    if (!s.frameMbsOnly)
        b.u(1);
    b.u(1);
    int cropL = 0, cropR = 0, cropT = 0, cropB = 0;
    if (b.u(1))
    {
        // Capping each offset keeps the sums and products below within int.
        cropL = int(std::min<uint32_t>(b.ue(), 65536));
        cropR = int(std::min<uint32_t>(b.ue(), 65536));
        cropT = int(std::min<uint32_t>(b.ue(), 65536));
        cropB = int(std::min<uint32_t>(b.ue(), 65536));
    }
    // Crop offsets count chroma samples, and rows of both fields when field coding is allowed, so
    // they are scaled to luma pixels.
    int subW = (chroma == 1 || chroma == 2) ? 2 : 1;
    int subH = chroma == 1 ? 2 : 1;
    int unitX = chroma == 0 || s.separateColourPlane ? 1 : subW;
    int unitY = (chroma == 0 || s.separateColourPlane ? 1 : subH) * (2 - s.frameMbsOnly);
    s.width = wMbs * 16 - unitX * (cropL + cropR);
    // For 1080 lines in 4:2:0 frames: 68 * 16 = 1088, less 2 * 4 for a bottom crop of 4. With
    // field coding allowed, 34 map units give 34 * 16 * 2 = 1088, less 4 * 2.
    s.height = hMaps * 16 * (2 - s.frameMbsOnly) - unitY * (cropT + cropB);
    if (b.u(1)) // VUI
    {
        // An aspect ratio code of 255 means that an explicit width and height of 16 bits each
        // follow.
        if (b.u(1) && b.u(8) == 255)
        {
            b.u(16);
            b.u(16);
        }
        if (b.u(1))
            b.u(1);
        if (b.u(1))
        {
            b.u(4);
            if (b.u(1))
                b.u(24);
        }
        if (b.u(1))
        {
            b.ue();
            b.ue();
        }
        if (b.u(1))
        {
            uint32_t units = b.u(32);
            uint32_t scale = b.u(32);
            // H.264 counts two ticks per frame, hence the doubling, done in 64 bits so that it
            // cannot overflow. The division truncates: 60000 / (2 * 1001) gives 29.
            if (units && !b.over())
                s.frameRate = int(scale / (2 * uint64_t(units)));
        }
    }
    if (s.width <= 0 || s.height <= 0 || s.width > 16384 || s.height > 16384)
        return;
    s.valid = true;
    st.sps[id] = s;
    st.lastSps = int(id);
}

void parseH264Pps(H264State& st, const uint8_t* payload, int n)
{
    // Only the two leading ids are needed, so a short prefix of the unit is enough.
    uint8_t buf[16];
    int len = unescape(payload, n, buf, sizeof buf);
    Bits b(buf, len);
    uint32_t pps = b.ue();
    uint32_t sps = b.ue();
    if (!b.over() && pps < 256 && sps < 32)
        st.ppsToSps[pps] = int(sps);
}

} // namespace

extern "C" {

void* H264_Parser_Open(void) { return new (std::nothrow) H264State; }

void H264_Parser_Close(void* handle) { delete static_cast<H264State*>(handle); }

int H264_Parser_Start(void* handle, const H264ParserInput* input, H264ParserOutput* out)
{
    if (!handle || !input || !out || !input->data || input->length <= 0)
        return -1;
    H264State& st = *static_cast<H264State*>(handle);
    const uint8_t* d = input->data;
    const int n = input->length;
    int pos = 0, s = 0, e = 0;
    bool described = false;
    int structure = 0;
    while (nextNal(d, n, pos, s, e))
    {
        if (s >= e)
            continue;
        // The low five bits give the type: 7 is a sequence set, 8 a picture set, 5 a slice of an
        // IDR picture and 1 a slice of another picture.
        int type = d[s] & 0x1F;
        if (type == 7)
            parseH264Sps(st, d + s + 1, e - s - 1);
        else if (type == 8)
            parseH264Pps(st, d + s + 1, e - s - 1);
        else if ((type == 1 || type == 5) && described)
        {
            // Later slices only add their picture structure (two fields make a frame).
            uint8_t buf[32];
            int len = unescape(d + s + 1, e - s - 1, buf, sizeof buf);
            Bits b(buf, len);
            b.ue();
            b.ue();
            uint32_t pps = b.ue();
            int spsId = pps < 256 ? st.ppsToSps[pps] : -1;
            // An unknown picture set, or one naming a sequence set that was not stored, falls back
            // to the latest valid sequence set.
            if (spsId < 0 || !st.sps[spsId].valid)
                spsId = st.lastSps;
            // Without field coding every slice belongs to a whole frame, so there is nothing to
            // add.
            if (spsId >= 0 && st.sps[spsId].valid && !st.sps[spsId].frameMbsOnly && !b.over())
            {
                const H264Sps& sps = st.sps[spsId];
                if (sps.separateColourPlane)
                    b.u(2);
                b.u(sps.log2MaxFrameNum);
                int one = 3;
                if (b.u(1))
                    one = b.u(1) ? 2 : 1;
                // Top is 1 and bottom is 2, so a top field followed by a bottom field gives 3, the
                // value for a frame.
                structure |= one;
                out->pictureStructure = structure;
            }
        }
        else if ((type == 1 || type == 5) && !described)
        {
            uint8_t buf[64];
            int len = unescape(d + s + 1, e - s - 1, buf, sizeof buf);
            Bits b(buf, len);
            // The first macroblock's address is read only to reach the slice type.
            b.ue();
            uint32_t sliceType = b.ue();
            uint32_t pps = b.ue();
            int spsId = pps < 256 ? st.ppsToSps[pps] : -1;
            if (spsId < 0 || !st.sps[spsId].valid)
                spsId = st.lastSps;
            // Skips the count at the end of the loop too, so slices that come before a usable
            // sequence set are not counted.
            if (spsId < 0 || !st.sps[spsId].valid || b.over())
                continue;
            const H264Sps& sps = st.sps[spsId];
            // The colour plane id stands before the frame number and is present only with separate
            // planes.
            if (sps.separateColourPlane)
                b.u(2);
            out->frameNum = int(b.u(sps.log2MaxFrameNum));
            structure = 3;
            if (!sps.frameMbsOnly && b.u(1))
                structure = b.u(1) ? 2 : 1;
            switch (sliceType % 5)
            {
            case 2: case 4: out->frameType = 0; break;
            case 0: case 3: out->frameType = 1; break;
            default: out->frameType = 2; break;
            }
            out->width = sps.width;
            out->height = sps.height;
            out->frameRate = sps.frameRate;
            out->profile = sps.profile;
            out->spsId = spsId;
            out->idr = type == 5;
            out->pictureStructure = structure;
            described = true;
        }
        // Adds to the value the caller passed in, which is why the output must be zeroed
        // beforehand.
        if (type == 1 || type == 5)
            ++out->sliceCount;
    }
    return described ? 0 : -1;
}

} // extern "C"

namespace {

// Lives as long as the handle. Sizes come from sequence sets and the frame rate from the video
// parameter set, so either may be known without the other.
struct HevcState
{
    int width[16] = {};
    int height[16] = {};
    bool spsValid[16] = {};
    int ppsToSps[64];
    bool ppsDependent[64] = {};
    int ppsExtraBits[64] = {};
    int frameRate = 0;
    int lastSps = -1;
    HevcState() { for (int& v : ppsToSps) v = -1; }
};

// Leaves the reader just after the profile and level block. The argument comes from a three-bit
// field, so it is at most 7 and fits the arrays of 8.
void skipProfileTierLevel(Bits& b, int maxSubLayersMinus1)
{
    b.skip(96);
    int profilePresent[8] = {}, levelPresent[8] = {};
    for (int i = 0; i < maxSubLayersMinus1; ++i)
    {
        profilePresent[i] = int(b.u(1));
        levelPresent[i] = int(b.u(1));
    }
    // When there are sub-layers, the flag pairs are padded to eight: with 2 sub-layers, 6 filler
    // pairs follow.
    if (maxSubLayersMinus1 > 0)
        for (int i = maxSubLayersMinus1; i < 8; ++i)
            b.u(2);
    // The sub-layer bodies come after all the flags, which is why the flags are stored first.
    for (int i = 0; i < maxSubLayersMinus1; ++i)
    {
        if (profilePresent[i])
            b.skip(88);
        if (levelPresent[i])
            b.skip(8);
    }
}

void parseHevcVps(HevcState& st, const uint8_t* payload, int n)
{
    uint8_t buf[256];
    int len = unescape(payload, n, buf, sizeof buf);
    Bits b(buf, len);
    b.u(4);
    b.u(2);
    b.u(6);
    int maxSub = int(b.u(3));
    b.u(1);
    b.u(16);
    skipProfileTierLevel(b, maxSub);
    int present = int(b.u(1));
    // When the flag is 0 the three values are sent once rather than for every sub-layer, so the
    // loop runs a single time.
    for (int i = present ? 0 : maxSub; i <= maxSub; ++i)
    {
        b.ue();
        b.ue();
        b.ue();
    }
    int maxLayerId = int(b.u(6));
    uint32_t sets = b.ue();
    if (sets > 1023 || b.over())
        return;
    // Starts at 1 because the stream carries no flags for set 0. Each set takes one bit per layer
    // id up to the maximum.
    for (uint32_t i = 1; i <= sets; ++i)
        b.skip(maxLayerId + 1);
    if (b.u(1))
    {
        uint32_t units = b.u(32);
        uint32_t scale = b.u(32);
        // Unlike the H.264 timing there is no halving: 30000 / 1001 gives 29.
        if (units && !b.over())
            st.frameRate = int(scale / units);
    }
}

void parseHevcSps(HevcState& st, const uint8_t* payload, int n)
{
    uint8_t buf[256];
    int len = unescape(payload, n, buf, sizeof buf);
    Bits b(buf, len);
    b.u(4);
    int maxSub = int(b.u(3));
    b.u(1);
    skipProfileTierLevel(b, maxSub);
    uint32_t id = b.ue();
    uint32_t chroma = b.ue();
    if (id > 15 || chroma > 3)
        return;
    if (chroma == 3)
        b.u(1);
    // Capped before the crop arithmetic; anything over 16384 after cropping is rejected below.
    int w = int(std::min<uint32_t>(b.ue(), 65536));
    int h = int(std::min<uint32_t>(b.ue(), 65536));
    if (b.u(1))
    {
        int subW = (chroma == 1 || chroma == 2) ? 2 : 1;
        int subH = chroma == 1 ? 2 : 1;
        int l = int(std::min<uint32_t>(b.ue(), 65536)), r = int(std::min<uint32_t>(b.ue(), 65536)),
            t = int(std::min<uint32_t>(b.ue(), 65536)), bo = int(std::min<uint32_t>(b.ue(), 65536));
        w -= subW * (l + r);
        h -= subH * (t + bo);
    }
    // Nothing is stored before this check, so a cut-short or impossible set leaves the earlier
    // entry usable.
    if (b.over() || w <= 0 || h <= 0 || w > 16384 || h > 16384)
        return;
    st.width[id] = w;
    st.height[id] = h;
    st.spsValid[id] = true;
    st.lastSps = int(id);
}

void parseHevcPps(HevcState& st, const uint8_t* payload, int n)
{
    uint8_t buf[16];
    int len = unescape(payload, n, buf, sizeof buf);
    Bits b(buf, len);
    uint32_t pps = b.ue();
    uint32_t sps = b.ue();
    if (b.over() || pps > 63 || sps > 15)
        return;
    st.ppsToSps[pps] = int(sps);
    st.ppsDependent[pps] = b.u(1) != 0;
    b.u(1);
    // The number of extra bits that slice headers using this set carry before the slice type.
    st.ppsExtraBits[pps] = int(b.u(3));
}

} // namespace

extern "C" {

void* HevcParserOpen(void) { return new (std::nothrow) HevcState; }

void HevcParserClose(void* handle) { delete static_cast<HevcState*>(handle); }

int HevcParserOneFrame(void* handle, const HevcParserInput* input, HevcParserOutput* out)
{
    if (!handle || !input || !out || !input->data || input->length <= 0)
        return -1;
    HevcState& st = *static_cast<HevcState*>(handle);
    const uint8_t* d = input->data;
    const int n = input->length;
    int pos = 0, s = 0, e = 0;
    while (nextNal(d, n, pos, s, e))
    {
        // The H.265 unit header takes two bytes, and shorter units are skipped.
        if (e - s < 2)
            continue;
        // The type sits in bits 1 to 6 of the first byte: 0x42 gives 33, a sequence set.
        int type = (d[s] >> 1) & 0x3F;
        if (type == 32)
            parseHevcVps(st, d + s + 2, e - s - 2);
        else if (type == 33)
            parseHevcSps(st, d + s + 2, e - s - 2);
        else if (type == 34)
            parseHevcPps(st, d + s + 2, e - s - 2);
        else if (type <= 9 || (type >= 16 && type <= 21))
        {
            uint8_t buf[32];
            int len = unescape(d + s + 2, e - s - 2, buf, sizeof buf);
            Bits b(buf, len);
            if (!b.u(1)) // only the first segment of a picture names the picture
                continue;
            // Random access pictures carry one more flag before the picture set id.
            if (type >= 16 && type <= 23)
                b.u(1);
            uint32_t pps = b.ue();
            if (pps > 63 || b.over())
                continue;
            // Without this skip the slice type would be read from the wrong position.
            b.u(st.ppsExtraBits[pps]);
            uint32_t sliceType = b.ue();
            if (b.over() || sliceType > 2)
                continue;
            int sps = st.ppsToSps[pps] >= 0 ? st.ppsToSps[pps] : st.lastSps;
            // With no stored sequence set the size fields stay as the caller left them, yet the
            // slice type and frame rate are still reported and the call succeeds.
            if (sps >= 0 && st.spsValid[sps])
            {
                out->width = st.width[sps];
                out->height = st.height[sps];
            }
            out->sliceType = int(sliceType);
            out->frameRate = st.frameRate;
            return 0;
        }
    }
    return -1;
}

} // extern "C"
