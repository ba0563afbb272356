// Post-processing of 4:2:0 pictures: field weaving, quarter turns and a luma stretch.
#include <cstring>

#include "AlgorithmLibs.h"
#include "Picture.h"

namespace {

// Weaving and rotation rely on this check for their inputs: each plane needs a pointer, at least
// one sample and a stride that covers its width.
bool usable(const POSTPROCESS_PICTURE* p)
{
    if (!p)
        return false;
    for (int i = 0; i < 3; ++i)
        if (!p->planes[i] || p->widths[i] < 1 || p->heights[i] < 1 || p->strides[i] < p->widths[i])
            return false;
    return true;
}

// Output pixel (x, y) of a plane turned by mode takes input pixel (sx, sy).
void rotatePlane(const uint8_t* s, int ss, int sw, int sh, uint8_t* d, int ds, int mode)
{
    // A quarter turn swaps width and height; a half turn (mode 2) keeps them.
    const int dw = mode == 2 ? sw : sh, dh = mode == 2 ? sh : sw;
    for (int y = 0; y < dh; ++y)
    {
        uint8_t* row = d + size_t(y) * ds;
        for (int x = 0; x < dw; ++x)
        {
            // For a 4 x 3 plane, output (0, 0) takes input (0, 2) in mode 1, (3, 2) in mode 2 and
            // (3, 0) otherwise, which is the counterclockwise turn. Source and destination must
            // not overlap.
            int sx, sy;
            if (mode == 1) // clockwise: the bottom-left corner goes to the top-left
                sx = y, sy = sh - 1 - x;
            else if (mode == 2)
                sx = sw - 1 - x, sy = sh - 1 - y;
            else
                sx = sw - 1 - y, sy = x;
            row[x] = s[size_t(sy) * ss + sx];
        }
    }
}

} // namespace

// Weaves two fields of equal size: even rows come from first, odd rows from second, so output row
// 5 is row 2 of second. The output planes need room for twice the field's rows.
VIDEOALG_EXPORT int POSTPROCESS_deInterlace_interpolation(const POSTPROCESS_PICTURE* first,
                                                          const POSTPROCESS_PICTURE* second, POSTPROCESS_PICTURE* out,
                                                          int, int mode, int, int)
{
    if (mode != 4 || !usable(first) || !usable(second) || !out)
        return -1;
    for (int p = 0; p < 3; ++p)
    {
        if (first->widths[p] != second->widths[p] || first->heights[p] != second->heights[p] ||
            !out->planes[p] || out->strides[p] < first->widths[p])
            return -1;
        const int h = first->heights[p];
        for (int y = 0; y < 2 * h; ++y)
        {
            const POSTPROCESS_PICTURE* field = y & 1 ? second : first;
            std::memcpy(out->planes[p] + size_t(y) * out->strides[p], field->planes[p] + size_t(y / 2) * field->strides[p],
                        size_t(first->widths[p]));
        }
        out->widths[p] = first->widths[p];
        out->heights[p] = 2 * h;
    }
    return 0;
}

VIDEOALG_EXPORT int POSTPROCESS_rotate(const POSTPROCESS_PICTURE* in, POSTPROCESS_PICTURE* out, int mode)
{
    if ((mode != 1 && mode != 2 && mode != 4) || !usable(in) || !out)
        return -1;
    // Planes are checked and turned one by one, so a failure on a later plane leaves the earlier
    // ones written. The output's own widths and heights stay as they were.
    for (int p = 0; p < 3; ++p)
    {
        const int dw = mode == 2 ? in->widths[p] : in->heights[p];
        if (!out->planes[p] || out->strides[p] < dw)
            return -1;
        rotatePlane(in->planes[p], in->strides[p], in->widths[p], in->heights[p], out->planes[p], out->strides[p],
                    mode == 4 ? 3 : mode);
    }
    return 0;
}

// The darkest and brightest 1 % of the pixels are let go; the rest is spread over 16..235.
VIDEOALG_EXPORT int POSTPROCESS_lumaStretch(const uint8_t* in, uint8_t* out, int width, int height, int stride)
{
    if (!in || !out || width < 1 || height < 1 || stride < width)
        return -1;
    uint32_t histogram[256] = {};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ++histogram[in[size_t(y) * stride + x]];
    // The cut is rounded down: 10000 pixels give 100, and with fewer than 100 pixels only empty
    // values are skipped.
    const uint64_t total = uint64_t(width) * uint64_t(height), cut = total / 100;
    int lo = 0, hi = 255;
    for (uint64_t seen = 0; lo < 255 && seen + histogram[lo] <= cut; ++lo)
        seen += histogram[lo];
    for (uint64_t seen = 0; hi > 0 && seen + histogram[hi] <= cut; --hi)
        seen += histogram[hi];
    uint8_t table[256];
    // With lo 50 and hi 150, 50 becomes 16, 100 becomes 126 and 150 becomes 235; a value of 40
    // comes to -5 and is clamped to 0.
    for (int v = 0; v < 256; ++v)
    {
        if (hi - lo < 16) // too flat to stretch without amplifying noise
            table[v] = uint8_t(v);
        else
            table[v] = VideoAlg::clamp(16 + ((v - lo) * 219 + (hi - lo) / 2) / (hi - lo));
    }
    // The table is complete before the first write, so in and out may be the same buffer; they
    // share one stride.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[size_t(y) * stride + x] = table[in[size_t(y) * stride + x]];
    return 0;
}
