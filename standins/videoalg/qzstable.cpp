// Stabilisation: the whole-picture shift against the previous picture is found by a small search
// and undone, so a shaking camera's picture stays where the first picture was.
#include <cstdlib>
#include <new>
#include <vector>

#include "AlgorithmLibs.h"
#include "Picture.h"

using namespace VideoAlg;

namespace {
// Largest shift searched in each direction, in luma samples; also the margin that keeps the
// shifted reads inside the picture.
const int kRange = 6;

struct Stable
{
    int width, height;
    std::vector<uint8_t> previous; // the last input's luma, packed
    int offsetX = 0, offsetY = 0;  // total shift of the camera since the first picture
};

int sample(const uint8_t* p, int stride, int w, int h, int x, int y)
{
    // Positions outside the plane repeat its nearest edge sample, which fills the border a shift
    // uncovers.
    x = x < 0 ? 0 : (x >= w ? w - 1 : x);
    y = y < 0 ? 0 : (y >= h ? h - 1 : y);
    return p[size_t(y) * stride + x];
}
} // namespace

VIDEOALG_EXPORT int EIS_CreateHandle(void** handle, int width, int height, int stride, int)
{
    if (!handle || width < 1 || height < 1 || stride < width)
        return -1;
    *handle = new (std::nothrow) Stable{width, height, {}};
    return *handle ? 0 : -1;
}

VIDEOALG_EXPORT int EIS_DeleteHandle(void* handle)
{
    delete static_cast<Stable*>(handle);
    return 0;
}

// Adds up the shifts between successive inputs and reads the output through the total: a shift of
// 3 followed by -1 gives 2. The output must not share planes with the input, since shifted reads
// would meet samples already overwritten.
VIDEOALG_EXPORT int EIS(void* handle, const void* input, void* output)
{
    Stable* s = static_cast<Stable*>(handle);
    const Picture* in = static_cast<const Picture*>(input);
    Picture* out = static_cast<Picture*>(output);
    if (!s || !in || !out || in->widths[0] != s->width || in->heights[0] != s->height)
        return -1;
    const int w = s->width, h = s->height;
    // The first picture has nothing to compare with: it is only stored and passes through
    // unshifted.
    if (s->previous.size() == size_t(w) * h)
    {
        long best = -1;
        int bx = 0, by = 0;
        // Tries 13 x 13 shifts and keeps the one with the smallest sum of absolute differences,
        // taken on every second row and column.
        for (int dy = -kRange; dy <= kRange; ++dy)
            for (int dx = -kRange; dx <= kRange; ++dx)
            {
                long sad = 0;
                for (int y = kRange; y < h - kRange; y += 2)
                    for (int x = kRange; x < w - kRange; x += 2)
                        sad += std::abs(int(in->planes[0][size_t(y + dy) * in->strides[0] + x + dx]) -
                                        s->previous[size_t(y) * w + x]);
                if (best < 0 || sad < best)
                    best = sad, bx = dx, by = dy;
            }
        s->offsetX += bx;
        s->offsetY += by;
    }
    s->previous.resize(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s->previous[size_t(y) * w + x] = in->planes[0][size_t(y) * in->strides[0] + x];
    for (int p = 0; p < 3; ++p)
    {
        // Chroma planes have half the resolution, so the shift is halved, rounding towards zero: 3
        // becomes 1.
        const int div = p ? 2 : 1;
        for (int y = 0; y < in->heights[p]; ++y)
            for (int x = 0; x < in->widths[p]; ++x)
                out->planes[p][size_t(y) * out->strides[p] + x] =
                    uint8_t(sample(in->planes[p], in->strides[p], in->widths[p], in->heights[p], x + s->offsetX / div,
                                   y + s->offsetY / div));
    }
    return 0;
}
