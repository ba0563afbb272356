// Baseline sequential JPEG of a 4:2:0 picture: standard tables scaled by the quality, the
// accurate integer forward DCT, a restart interval of one MCU row. And BMP.
#include "PictureEncode.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "Common/PlayCommon.h"
#include "StreamParser/Utils.h"

namespace Vidrel {

namespace {

// Maps a zig-zag position to its row-major index: position 2 is index 8, the first sample of the
// second row. scaleQuant and codeBlock both go through it, so divisor k and coefficient k belong
// together.
const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Natural (row-major) order.
const uint8_t kLumaQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Entry i counts the codes of i + 1 bits. The counts add up to 12 here and in the chroma table,
// matching the symbols 0..11 that Tables fills in; buildCodes would read past the symbols if they
// did not.
const uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// Adds up to 162: 16 runs times 10 sizes, plus 0x00 (end of block) and 0xF0 (sixteen zeros). The
// last count, 125, is what acSymbols appends after the 37 symbols of the head.
const uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
// The symbols of the AC tables start irregularly; the rest follow by run, then size.
const uint8_t kAcLumaHead[] = {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
                               0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42,
                               0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82};
// Has 43 entries, the codes shorter than 16 bits. Like the luma head it must hold 0x00 and 0xF0
// itself, because the loop in acSymbols adds only sizes 1 to 10.
const uint8_t kAcChromaHead[] = {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41,
                                 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91,
                                 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
                                 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1};

// One Huffman table in two forms: bits and values go into the file as they are, while code and
// size are indexed by symbol for the encoder and are filled by buildCodes.
struct HuffTable
{
    uint8_t bits[16];
    std::vector<uint8_t> values;
    uint16_t code[256];
    uint8_t size[256];
};

// Marks the symbols of the head as seen, then appends the remaining run/size pairs in ascending
// order. The order matters, since buildCodes hands out codes by position and the decoder rebuilds
// them from the same list.
std::vector<uint8_t> acSymbols(const uint8_t* head, size_t n)
{
    std::vector<uint8_t> v(head, head + n);
    bool seen[256] = {};
    for (uint8_t s : v)
        seen[s] = true;
    for (int run = 0; run < 16; ++run)
        for (int sz = 1; sz <= 10; ++sz)
            if (!seen[run << 4 | sz])
                v.push_back(uint8_t(run << 4 | sz));
    return v;
}

// Assigns canonical codes: they count up within a length, and a zero bit is appended when the
// length grows. For the luma DC table symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol
// 6 gets 1110. Needs bits and values to be filled first.
void buildCodes(HuffTable& t)
{
    std::memset(t.code, 0, sizeof t.code);
    std::memset(t.size, 0, sizeof t.size);
    unsigned code = 0;
    size_t k = 0;
    for (int len = 1; len <= 16; ++len)
    {
        for (int i = 0; i < t.bits[len - 1]; ++i, ++k)
        {
            t.code[t.values[k]] = uint16_t(code++);
            t.size[t.values[k]] = uint8_t(len);
        }
        code <<= 1;
    }
}

// Index 0 serves luma and index 1 chroma, the same numbers that the Huffman and scan headers carry
// as table ids.
struct Tables
{
    HuffTable dc[2], ac[2];
    Tables()
    {
        std::memcpy(dc[0].bits, kDcLumaBits, 16);
        std::memcpy(dc[1].bits, kDcChromaBits, 16);
        std::memcpy(ac[0].bits, kAcLumaBits, 16);
        std::memcpy(ac[1].bits, kAcChromaBits, 16);
        for (int i = 0; i < 2; ++i)
            for (int v = 0; v < 12; ++v)
                dc[i].values.push_back(uint8_t(v));
        ac[0].values = acSymbols(kAcLumaHead, sizeof kAcLumaHead);
        ac[1].values = acSymbols(kAcChromaHead, sizeof kAcChromaHead);
        for (int i = 0; i < 2; ++i)
        {
            buildCodes(dc[i]);
            buildCodes(ac[i]);
        }
    }
};

// Built on the first call and constant afterwards; the language makes the initialisation of a
// local static thread-safe.
const Tables& tables()
{
    static const Tables t;
    return t;
}

std::mutex& encoderLock()
{
    static std::mutex m;
    return m;
}

// Turns the quality into a percentage of the base table and stores the result in zig-zag order.
// Quality 75 gives 50 %, so 16 becomes (16 * 50 + 50) / 100 = 8; quality 50 leaves the table
// unchanged, and 100 or more gives all ones.
void scaleQuant(const uint8_t* base, int quality, uint8_t* zz)
{
    int s;
    if (quality <= 0)
        s = 5000;
    else if (quality > 100)
        s = 0;
    else if (quality < 50)
        s = 5000 / quality;
    else
        s = 200 - 2 * quality;
    for (int k = 0; k < 64; ++k)
    {
        int v = (base[kZigzag[k]] * s + 50) / 100;
        // The lower limit keeps codeBlock from dividing by zero; the upper one fits the 8-bit
        // entries of the quantisation segment.
        zz[k] = uint8_t(v < 1 ? 1 : (v > 255 ? 255 : v));
    }
}

// Accurate integer forward DCT with 13-bit constants; the result is the true DCT.
void forwardDct(int32_t* d)
{
    constexpr int kConst = 13, kPass1 = 2;
    // Divides by 2^n with rounding to nearest, by adding half of the divisor before the shift.
    auto descale = [](int64_t x, int n) { return int32_t((x + (int64_t(1) << (n - 1))) >> n); };
    // Rows first, then columns, in place. The first pass leaves its results 4 times too large to
    // keep precision; the second removes that factor and the 8 the two passes build up. A flat
    // block of 10 gives 80 * 4 = 320 per row, then 2560 >> 5 = 80, which is 8 times the mean.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int i = 0; i < 8; ++i)
        {
            const int st = pass == 0 ? 1 : 8;
            int32_t* p = pass == 0 ? d + i * 8 : d + i;
            int64_t tmp0 = p[0] + p[7 * st], tmp7 = p[0] - p[7 * st];
            int64_t tmp1 = p[1 * st] + p[6 * st], tmp6 = p[1 * st] - p[6 * st];
            int64_t tmp2 = p[2 * st] + p[5 * st], tmp5 = p[2 * st] - p[5 * st];
            int64_t tmp3 = p[3 * st] + p[4 * st], tmp4 = p[3 * st] - p[4 * st];
            int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
            const int shift = pass == 0 ? kConst - kPass1 : kConst + kPass1 + 3;
            if (pass == 0)
            {
                // Coefficients 0 and 4 involve no 13-bit constant, so they only need the extra
                // factor of 4. It is a multiplication because the sums can be negative, and
                // shifting a negative value left was undefined before C++20.
                p[0] = int32_t((tmp10 + tmp11) * (1 << kPass1));
                p[4 * st] = int32_t((tmp10 - tmp11) * (1 << kPass1));
            }
            else
            {
                p[0] = descale(tmp10 + tmp11, kPass1 + 3);
                p[4 * st] = descale(tmp10 - tmp11, kPass1 + 3);
            }
            // Coefficients 2 and 6 share this product, which saves one multiplication.
            int64_t z1 = (tmp12 + tmp13) * 4433;
            p[2 * st] = descale(z1 + tmp13 * 6270, shift);
            p[6 * st] = descale(z1 - tmp12 * 15137, shift);
            // The odd coefficients. The sums z1 to z4 need the plain differences, so they must be
            // formed before tmp4 to tmp7 are scaled below.
            z1 = tmp4 + tmp7;
            int64_t z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
            int64_t z5 = (z3 + z4) * 9633;
            tmp4 *= 2446;
            tmp5 *= 16819;
            tmp6 *= 25172;
            tmp7 *= 12299;
            z1 *= -7373;
            z2 *= -20995;
            z3 = z3 * -16069 + z5;
            z4 = z4 * -3196 + z5;
            p[7 * st] = descale(tmp4 + z1 + z3, shift);
            p[5 * st] = descale(tmp5 + z2 + z4, shift);
            p[3 * st] = descale(tmp6 + z2 + z3, shift);
            p[1 * st] = descale(tmp7 + z1 + z4, shift);
        }
    }
}

// Writes header bytes directly and entropy-coded bits through an accumulator. The two do not mix:
// bits still in the accumulator must be flushed before byte() or word() is called again.
class BitWriter
{
public:
    BitWriter(uint8_t* out, size_t size) : m_out(out), m_size(size) {}
    void byte(uint8_t b)
    {
        // Past the end nothing is stored, but the position still advances, so overflow() can
        // report it once at the end instead of each call being checked.
        if (m_pos < m_size)
            m_out[m_pos] = b;
        ++m_pos;
    }
    void word(unsigned w)
    {
        byte(uint8_t(w >> 8));
        byte(uint8_t(w));
    }
    void bits(unsigned code, int n)
    {
        // Only the low n bits of the code count, which lets codeBlock pass negative numbers. Fewer
        // than 8 bits wait from before and n is at most 16, so the pending bits fit easily; older
        // ones above them are ignored.
        m_acc = (m_acc << n) | (code & ((1u << n) - 1));
        m_count += n;
        while (m_count >= 8)
        {
            const uint8_t b = uint8_t(m_acc >> (m_count - 8));
            byte(b);
            // A 0xFF inside coded data would read as the start of a marker, so a zero byte follows
            // it. Headers go through byte() directly and get no such stuffing.
            if (b == 0xFF)
                byte(0);
            m_count -= 8;
        }
    }
    void flush()
    {
        // Fills the last byte with one bits, as the format asks before a marker. Between 1 and 7
        // are missing, so the seven ones of 0x7F suffice; with 3 bits waiting, 5 are added.
        if (m_count > 0)
            bits(0x7F, 8 - m_count);
        m_acc = 0;
    }
    size_t pos() const { return m_pos; }
    bool overflow() const { return m_pos > m_size; }

private:
    uint8_t* m_out;
    size_t m_size;
    size_t m_pos = 0;
    uint64_t m_acc = 0;
    int m_count = 0;
};

void putHuffTable(BitWriter& w, int cls, int id, const HuffTable& t)
{
    // Class (0 for DC, 1 for AC) in the high half, table id in the low half.
    w.byte(uint8_t(cls << 4 | id));
    for (int i = 0; i < 16; ++i)
        w.byte(t.bits[i]);
    for (uint8_t v : t.values)
        w.byte(v);
}

// Number of bits needed for the absolute value: 0 gives 0, 1 gives 1, -3 gives 2 and 4 gives 3.
int magnitude(int v)
{
    int n = 0;
    for (unsigned a = unsigned(v < 0 ? -v : v); a; a >>= 1)
        ++n;
    return n;
}

// Transforms, quantises and Huffman-codes one block. It overwrites blk with the coefficients and
// leaves the new DC level in pred for the next block of the same component.
void codeBlock(BitWriter& w, int32_t* blk, const uint8_t* quantZz, int& pred, const HuffTable& dc, const HuffTable& ac)
{
    forwardDct(blk);
    int q[64];
    for (int k = 0; k < 64; ++k)
    {
        const int c = blk[kZigzag[k]], d = quantZz[k];
        // Rounds to nearest, with halves away from zero. The sign is handled apart because integer
        // division truncates: -25 by 10 gives -((25 + 5) / 10) = -3.
        q[k] = c >= 0 ? (c + d / 2) / d : -((-c + d / 2) / d);
    }
    const int diff = q[0] - pred;
    pred = q[0];
    // Samples of -128..127 keep the DC level within -1024..1016, so a difference needs at most 11
    // bits, the last of the 12 DC symbols.
    int n = magnitude(diff);
    w.bits(dc.code[n], dc.size[n]);
    // Negative values are sent as value - 1 cut to n bits, so their top bit is 0: 3 goes out as 11
    // and -3 as 00.
    if (n)
        w.bits(unsigned(diff < 0 ? diff - 1 : diff), n);
    int run = 0;
    for (int k = 1; k < 64; ++k)
    {
        if (q[k] == 0)
        {
            ++run;
            continue;
        }
        // A symbol has room for a run of 15 only. A run of 20 becomes one 0xF0 for sixteen zeros
        // and a symbol with run 4. This waits for a nonzero coefficient, so trailing zeros cost
        // just the end-of-block code.
        while (run > 15)
        {
            w.bits(ac.code[0xF0], ac.size[0xF0]);
            run -= 16;
        }
        n = magnitude(q[k]);
        const int sym = run << 4 | n;
        w.bits(ac.code[sym], ac.size[sym]);
        w.bits(unsigned(q[k] < 0 ? q[k] - 1 : q[k]), n);
        run = 0;
    }
    // Needed only when zeros are left over; a block whose coefficient 63 is nonzero ends without
    // it.
    if (run)
        w.bits(ac.code[0], ac.size[0]);
}

} // namespace

namespace {

using Orvex::StreamParser::writeLE16;
using Orvex::StreamParser::writeLE32;

// Chroma may be smaller than half the picture but not larger than half rounded up: a width of 101
// allows up to 51. Both encoders clamp their chroma coordinates to what is there.
bool usable(const Yuv420Layout& p)
{
    return p.planes[0] && p.planes[1] && p.planes[2] && p.width > 0 && p.height > 0 && p.chromaWidth > 0 &&
           p.chromaHeight > 0 && p.chromaWidth <= (p.width + 1) / 2 && p.chromaHeight <= (p.height + 1) / 2;
}

} // namespace

// Sizes are rounded up to whole 16x16 units, as the encoder pads them. 101x75 counts as 112x80 and
// gives 8960 * 6 + 1024 = 54784 bytes.
size_t jpegBound(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    // Worst case of baseline coding plus byte stuffing stays well under 8 bytes per sample.
    return size_t((width + 15) / 16 * 16) * size_t((height + 15) / 16 * 16) * 6 + 1024;
}

// Pads and widens the planes, writes the headers, then codes the picture one 16-line row of units
// at a time. The lock is held from after the argument check to the return, so a second caller
// waits for the whole picture.
size_t encodeJpeg420(const Yuv420Layout& picture, int quality, uint8_t* out, size_t outSize)
{
    const int width = picture.width, height = picture.height;
    // The frame header stores width and height in 16 bits each, hence the upper limit.
    if (!usable(picture) || !out || width < 2 || height < 2 || width > 65535 || height > 65535)
        return 0;
    std::lock_guard<std::mutex> lock(encoderLock());
    const Tables& t = tables();
    const int mcuX = (width + 15) / 16, mcuY = (height + 15) / 16;
    const int pw = mcuX * 16, ph = mcuY * 16;
    std::vector<uint8_t> planes[3];
    try
    {
        planes[0].resize(size_t(pw) * ph);
        planes[1].resize(size_t(pw / 2) * (ph / 2));
        planes[2].resize(size_t(pw / 2) * (ph / 2));
    }
    catch (const std::bad_alloc&)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "memory error!");
        return 0;
    }
    // Padded copies: each line's last sample and the last line repeat.
    const int cw = picture.chromaWidth, ch = picture.chromaHeight;
    const uint8_t* const* src = picture.planes;
    const int sw[3] = {width, cw, cw}, sh[3] = {height, ch, ch};
    for (int p = 0; p < 3; ++p)
    {
        const int dw = p ? pw / 2 : pw, dh = p ? ph / 2 : ph;
        for (int y = 0; y < dh; ++y)
        {
            // Source lines follow each other without padding, so the plane's own width is also its
            // stride.
            const uint8_t* line = src[p] + size_t(y < sh[p] ? y : sh[p] - 1) * sw[p];
            uint8_t* o = &planes[p][size_t(y) * dw];
            for (int x = 0; x < dw; ++x)
            {
                int v = line[x < sw[p] ? x : sw[p] - 1];
                // JPEG holds full-range samples: luma 16..235 and chroma 16..240 are widened
                // (chroma kept as it was left every snapshot about an eighth too pale).
                if (p == 0)
                    v = (255 * v - 4080) / 219;
                else
                    v = 128 + (255 * (v - 128)) / 224;
                // Samples outside the video range would leave 0..255: luma 0 gives -18 and luma
                // 255 gives 278. Luma 16 and 235 land exactly on 0 and 255.
                v = v < 0 ? 0 : (v > 255 ? 255 : v);
                o[x] = uint8_t(v);
            }
        }
    }

    uint8_t quant[2][64];
    scaleQuant(kLumaQuant, quality, quant[0]);
    scaleQuant(kChromaQuant, quality, quant[1]);

    BitWriter w(out, outSize);
    w.word(0xFFD8);
    w.word(0xFFDB);
    // Segment lengths include their own two bytes but not the marker: 2 + 2 * 65 = 132.
    w.word(2 + 65 * 2);
    for (int i = 0; i < 2; ++i)
    {
        w.byte(uint8_t(i));
        for (int k = 0; k < 64; ++k)
            w.byte(quant[i][k]);
    }
    w.word(0xFFC0);
    w.word(17);
    w.byte(8);
    w.word(unsigned(height));
    w.word(unsigned(width));
    w.byte(3);
    // Component id, sampling factors (two by two for luma, one by one for chroma) and quantisation
    // table.
    const uint8_t comps[3][3] = {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}};
    for (auto& c : comps)
        for (uint8_t b : c)
            w.byte(b);
    w.word(0xFFDD);
    w.word(4);
    // The restart interval is counted in units, so one row of them; the loop below must write its
    // markers at the same distance.
    w.word(unsigned(mcuX));
    w.word(0xFFC4);
    w.word(2 + 4 * 17 + 12 + 12 + unsigned(t.ac[0].values.size() + t.ac[1].values.size()));
    putHuffTable(w, 0, 0, t.dc[0]);
    putHuffTable(w, 1, 0, t.ac[0]);
    putHuffTable(w, 0, 1, t.dc[1]);
    putHuffTable(w, 1, 1, t.ac[1]);
    w.word(0xFFDA);
    // The scan header names the DC and AC tables of each component in one byte, 0x00 for luma and
    // 0x11 for chroma. It closes with the coefficient range 0 to 63, which a baseline scan covers
    // in one go.
    w.word(12);
    w.byte(3);
    w.byte(1);
    w.byte(0x00);
    w.byte(2);
    w.byte(0x11);
    w.byte(3);
    w.byte(0x11);
    w.byte(0);
    w.byte(63);
    w.byte(0);

    int32_t blk[64];
    // Copies an 8x8 block and centres it on zero, as the transform expects. The padded planes
    // guarantee that a block at the right or bottom edge is complete.
    auto load = [&blk](const std::vector<uint8_t>& plane, int stride, int x0, int y0) {
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                blk[y * 8 + x] = int32_t(plane[size_t(y0 + y) * stride + x0 + x]) - 128;
    };
    for (int my = 0; my < mcuY; ++my)
    {
        // A decoder resets its DC predictions at each restart marker, so they start from 0 in each
        // row here too.
        int pred[3] = {0, 0, 0};
        for (int mx = 0; mx < mcuX; ++mx)
        {
            // The four luma blocks go left to right, then top to bottom: bit 0 of b picks the
            // column, bit 1 the row.
            for (int b = 0; b < 4; ++b)
            {
                load(planes[0], pw, mx * 16 + (b & 1) * 8, my * 16 + (b >> 1) * 8);
                codeBlock(w, blk, quant[0], pred[0], t.dc[0], t.ac[0]);
            }
            for (int c = 1; c < 3; ++c)
            {
                load(planes[c], pw / 2, mx * 8, my * 8);
                codeBlock(w, blk, quant[1], pred[c], t.dc[1], t.ac[1]);
            }
        }
        // Must precede the marker, which has to start on a byte boundary.
        w.flush();
        // Restart markers run from 0xFFD0 to 0xFFD7 and start over. The last row gets none,
        // because the end-of-image marker follows it.
        if (my + 1 < mcuY)
            w.word(0xFFD0 + unsigned(my % 8));
    }
    w.word(0xFFD9);
    // On overflow the start of out has already been written, although the result is 0.
    return w.overflow() ? 0 : w.pos();
}

namespace {

// YUV to RGB terms with 13 fractional bits (BT.601, video range), built once.
struct RgbTables
{
    int32_t y[256], rv[256], gv[256], gu[256], bu[256];
    RgbTables()
    {
        for (int i = 0; i < 256; ++i)
        {
            // 9535 / 8192 is about 1.164, which stretches 16..235 to the full range. Both green
            // terms are stored positive and subtracted by the caller.
            y[i] = 9535 * (i - 16);
            rv[i] = 13074 * (i - 128);
            gv[i] = 6660 * (i - 128);
            gu[i] = 3203 * (i - 128);
            bu[i] = 16531 * (i - 128);
        }
    }
};

const RgbTables& rgbTables()
{
    static const RgbTables t;
    return t;
}

// The limit is 255 * 8192 - 1. Fractions are cut, not rounded, so luma 235 gives 254 (2088165 >>
// 13) and 236 is the first to reach 255.
inline uint8_t clampRgb(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 2088959 ? 255 : v >> 13)); }

} // namespace

size_t bmpSize(int width, int height, int bytesPerPixel)
{
    if (width <= 0 || height <= 0 || (bytesPerPixel != 3 && bytesPerPixel != 4))
        return 0;
    // Rows are padded to whole 32-bit words, as every reader of the format expects.
    return ((size_t(width) * size_t(bytesPerPixel) + 3) & ~size_t(3)) * size_t(height) + 54;
}

size_t encodeBmp(const Yuv420Layout& picture, int bytesPerPixel, uint8_t* out, size_t outSize)
{
    const int width = picture.width, height = picture.height;
    const size_t total = bmpSize(width, height, bytesPerPixel);
    // A zero total covers bad sizes and pixel widths. The limit of 32767 keeps the file size
    // within its 32-bit field: the largest picture at 4 bytes a pixel takes 4294705210 bytes.
    if (!usable(picture) || !out || total == 0 || outSize < total || width > 32767 || height > 32767)
        return 0;
    const size_t row = (total - 54) / size_t(height);
    // Header fields not set below, such as compression and palette size, have to be zero.
    std::memset(out, 0, 54);
    out[0] = 'B';
    out[1] = 'M';
    writeLE32(out + 2, uint32_t(total));
    writeLE32(out + 10, 54);
    writeLE32(out + 14, 40);
    writeLE32(out + 18, uint32_t(width));
    // A positive height tells readers that the rows are stored bottom-up, which the row order
    // below relies on.
    writeLE32(out + 22, uint32_t(height));
    writeLE16(out + 26, 1);
    writeLE16(out + 28, unsigned(bytesPerPixel * 8));
    writeLE32(out + 34, uint32_t(row * size_t(height)));

    const RgbTables& t = rgbTables();
    const int cw = picture.chromaWidth, ch = picture.chromaHeight;
    const uint8_t* yp = picture.planes[0];
    const uint8_t* up = picture.planes[1];
    const uint8_t* vp = picture.planes[2];
    for (int y = 0; y < height; ++y)
    {
        // An odd last row or column without chroma of its own shares its neighbour's.
        const int cy = std::min(y / 2, ch - 1);
        // Bottom-up: picture row y lands in file row height - 1 - y.
        uint8_t* o = out + 54 + row * size_t(height - 1 - y);
        // Clears the padding at the end of the row, which the pixel loop does not reach; at 101
        // pixels of 3 bytes that is one byte.
        std::memset(o, 0, row);
        for (int x = 0; x < width; ++x)
        {
            const int cx = std::min(x / 2, cw - 1);
            const int u = up[size_t(cy) * size_t(cw) + size_t(cx)];
            const int v = vp[size_t(cy) * size_t(cw) + size_t(cx)];
            const int32_t yt = t.y[yp[size_t(y) * size_t(width) + size_t(x)]];
            // BMP stores blue first, then green and red.
            o[0] = clampRgb(yt + t.bu[u]);
            o[1] = clampRgb(yt - t.gv[v] - t.gu[u]);
            o[2] = clampRgb(yt + t.rv[v]);
            if (bytesPerPixel == 4)
                o[3] = 0;
            o += bytesPerPixel;
        }
    }
    return total;
}

} // namespace Vidrel
