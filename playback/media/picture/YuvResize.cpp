/*
 * Resamples each plane separately in two passes, filtering the rows into a work area and then the
 * columns of that area into the destination. Positions are kept in 1/1024 of a source sample; the
 * whole part picks the sample and the fraction one of 32 filter phases. Repeated samples around
 * the edges let the six taps run without bounds checks.
 */
#include "ImageConvert.h"

#include <new>
#include <vector>

namespace Vidrel {

namespace {

// Taps for the samples at -2 .. +3 around the integer position; each phase sums to 256.
const int kTaps[32][6] = {
    {0, -3, 256, 4, -1, 0},     {1, -5, 255, 6, -1, 0},     {1, -9, 254, 12, -2, 0},
    {2, -13, 251, 19, -3, 0},   {2, -17, 247, 27, -4, 1},   {2, -19, 243, 36, -6, 0},
    {3, -22, 237, 45, -8, 1},   {3, -24, 231, 54, -9, 1},   {3, -25, 224, 64, -11, 1},
    {3, -25, 216, 74, -13, 1},  {3, -27, 208, 86, -15, 1},  {3, -27, 199, 95, -16, 2},
    {3, -27, 190, 106, -18, 2}, {3, -27, 181, 117, -20, 2}, {3, -26, 170, 128, -21, 2},
    {3, -25, 160, 139, -23, 2}, {3, -24, 149, 149, -24, 3}, {2, -23, 139, 160, -25, 3},
    {2, -21, 128, 170, -26, 3}, {2, -20, 117, 180, -26, 3}, {2, -18, 106, 190, -27, 3},
    {2, -16, 95, 199, -27, 3},  {1, -15, 85, 208, -26, 3},  {1, -13, 75, 216, -26, 3},
    {1, -11, 64, 224, -25, 3},  {1, -9, 54, 231, -24, 3},   {1, -8, 45, 237, -22, 3},
    {0, -6, 36, 243, -19, 2},   {1, -4, 27, 247, -17, 2},   {0, -3, 19, 251, -13, 2},
    {0, -2, 12, 254, -9, 1},    {0, -1, 6, 255, -5, 1},
};

// The furthest tap reaches 3 samples ahead; the 2 needed behind are covered as well.
constexpr int kEdge = 3;

// The stride makes the same code work along a row (1) or down a column (the line width). Position
// 2560 is sample 2 with phase (2560 / 32) % 32 = 16, halfway to sample 3.
inline uint8_t filter(const uint8_t* s, int stride, unsigned pos)
{
    // s points at the sample of the integer position.
    const int* t = kTaps[(pos / 32) % 32];
    int v = 0;
    for (int k = 0; k < 6; ++k)
        v += t[k] * s[(k - 2) * stride];
    v /= 256;
    // Negative taps can overshoot at sharp edges, so the sum may leave 0..255.
    return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One plane: rows first into an edge-extended work area, then down the columns.
void resizePlane(uint8_t* dst, int sw, int sh, const uint8_t* src, int dw, int dh)
{
    // Rounded down, so the last position stays below sw * 1024 and its whole part within the
    // source.
    const unsigned stepX = unsigned(uint64_t(sw) * 1024 / dw);
    const unsigned stepY = unsigned(uint64_t(sh) * 1024 / dh);
    std::vector<uint8_t> line(size_t(sw) + 2 * kEdge);
    const int rows = sh + 2 * kEdge;
    std::vector<uint8_t> mid(size_t(rows) * dw);
    for (int y = 0; y < sh; ++y)
    {
        const uint8_t* in = src + size_t(y) * sw;
        for (int k = 0; k < kEdge; ++k)
        {
            line[k] = in[0];
            line[size_t(kEdge) + sw + k] = in[sw - 1];
        }
        std::copy(in, in + sw, line.begin() + kEdge);
        uint8_t* out = &mid[size_t(y + kEdge) * dw];
        for (int j = 0; j < dw; ++j)
        {
            const unsigned x = unsigned(j) * stepX;
            out[j] = filter(&line[kEdge + x / 1024], 1, x);
        }
    }
    // Repeats the first and last filtered rows, so it has to run after the row pass.
    for (int k = 0; k < kEdge; ++k)
    {
        std::copy(&mid[size_t(kEdge) * dw], &mid[size_t(kEdge + 1) * dw], &mid[size_t(k) * dw]);
        std::copy(&mid[size_t(kEdge + sh - 1) * dw], &mid[size_t(kEdge + sh) * dw], &mid[size_t(kEdge + sh + k) * dw]);
    }
    for (int i = 0; i < dh; ++i)
    {
        const unsigned y = unsigned(i) * stepY;
        const uint8_t* row = &mid[size_t(kEdge + y / 1024) * dw];
        uint8_t* out = dst + size_t(i) * dw;
        for (int j = 0; j < dw; ++j)
            out[j] = filter(row + j, dw, y);
    }
}

} // namespace

// The buffers must not overlap: the luma output is written before the source chroma is read. When
// memory runs out, dst may already be partly filled.
bool resizeYuv420(uint8_t* dst, int srcWidth, int srcHeight, const uint8_t* src, int dstWidth, int dstHeight)
{
    if (!dst || !src || srcWidth < 2 || srcHeight < 2 || dstWidth < 2 || dstHeight < 2)
        return false;
    try
    {
        const size_t sy = size_t(srcWidth) * srcHeight, dy = size_t(dstWidth) * dstHeight;
        // Chroma sizes round down, and the minimum of 2 keeps them from becoming zero.
        const size_t sc = size_t(srcWidth / 2) * (srcHeight / 2), dc = size_t(dstWidth / 2) * (dstHeight / 2);
        resizePlane(dst, srcWidth, srcHeight, src, dstWidth, dstHeight);
        resizePlane(dst + dy, srcWidth / 2, srcHeight / 2, src + sy, dstWidth / 2, dstHeight / 2);
        resizePlane(dst + dy + dc, srcWidth / 2, srcHeight / 2, src + sy + sc, dstWidth / 2, dstHeight / 2);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

} // namespace Vidrel
