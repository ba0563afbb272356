// Dehazing: the luma range found in each picture is stretched to the full range, lifted by the
// strength set (the first parameter, 0 to 100).
#include <new>

#include "AlgorithmLibs.h"
#include "Picture.h"

using namespace VideoAlg;

namespace {
struct Dehaze
{
    int width, height;
    int strength = 50;
};
} // namespace

VIDEOALG_EXPORT int DehCreateHandle(void** handle, int width, int height, int)
{
    if (!handle || width < 1 || height < 1)
        return -1;
    *handle = new (std::nothrow) Dehaze{width, height};
    return *handle ? 0 : -1;
}

VIDEOALG_EXPORT int DehDeleteHandle(void* handle)
{
    delete static_cast<Dehaze*>(handle);
    return 0;
}

VIDEOALG_EXPORT int DehSetParameter(void* handle, int a, int, int, int)
{
    // A strength outside 0 to 100 is refused, and the one set before stays in force.
    if (!handle || a < 0 || a > 100)
        return -1;
    static_cast<Dehaze*>(handle)->strength = a;
    return 0;
}

// Works in two passes, since the lowest and highest luma of the whole picture must be known before
// the first sample is written. Only samples are written: the output's planes and strides must
// already be set, with room for the input's size.
VIDEOALG_EXPORT int Dehazing(void* handle, const void* input, void* output)
{
    const Dehaze* d = static_cast<const Dehaze*>(handle);
    const Picture* in = static_cast<const Picture*>(input);
    Picture* out = static_cast<Picture*>(output);
    if (!d || !in || !out || !in->planes[0] || !out->planes[0])
        return -1;
    const int w = in->widths[0], h = in->heights[0];
    int lo = 255, hi = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const int v = in->planes[0][size_t(y) * in->strides[0] + x];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    // A flat picture has hi equal to lo; a span of 1 keeps the division defined.
    const int span = hi > lo ? hi - lo : 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const int v = in->planes[0][size_t(y) * in->strides[0] + x];
            // With lo 50, hi 150 and strength 50, a sample of 100 stretches to 127 and moves half
            // of the way, to 113.
            const int stretched = (v - lo) * 255 / span;
            out->planes[0][size_t(y) * out->strides[0] + x] = clamp(v + (stretched - v) * d->strength / 100);
        }
    copyChroma(in, out);
    return 0;
}
