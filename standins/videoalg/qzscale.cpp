// Bilinear scaling of one 4:2:0 rectangle into another.
#include <new>

#include "AlgorithmLibs.h"
#include "Picture.h"

using namespace VideoAlg;

namespace {
struct Scaler
{
    int sw, sh, dw, dh;
};

// Maps the first and last samples of the source onto the first and last of the destination, with
// positions held in steps of 1/256.
void scalePlane(const uint8_t* s, int ss, int sw, int sh, uint8_t* d, int ds, int dw, int dh)
{
    for (int y = 0; y < dh; ++y)
    {
        // Scaling 5 rows to 9, row 3 gives fy 384: source row 1, with weight 128 of 256 for row 2.
        // The product is taken in 64 bits because large pictures would overflow an int.
        const int fy = dh > 1 ? int(int64_t(y) * (sh - 1) * 256 / (dh - 1)) : 0;
        const int y0 = fy >> 8, y1 = y0 + 1 < sh ? y0 + 1 : y0, wy = fy & 255;
        for (int x = 0; x < dw; ++x)
        {
            const int fx = dw > 1 ? int(int64_t(x) * (sw - 1) * 256 / (dw - 1)) : 0;
            const int x0 = fx >> 8, x1 = x0 + 1 < sw ? x0 + 1 : x0, wx = fx & 255;
            const int top = s[size_t(y0) * ss + x0] * (256 - wx) + s[size_t(y0) * ss + x1] * wx;
            const int bottom = s[size_t(y1) * ss + x0] * (256 - wx) + s[size_t(y1) * ss + x1] * wx;
            // The two weights multiply to a total of 65536, and adding 32768 rounds to nearest.
            d[size_t(y) * ds + x] = uint8_t((top * (256 - wy) + bottom * wy + 32768) >> 16);
        }
    }
}
} // namespace

VIDEOALG_EXPORT int SCALE_init(void) { return 0; }

VIDEOALG_EXPORT void* SCALE_open(int sw, int sh, int dw, int dh, int, int, int, int)
{
    // At least 2 each way, so that the halved chroma planes keep at least one sample.
    if (sw < 2 || sh < 2 || dw < 2 || dh < 2)
        return nullptr;
    return new (std::nothrow) Scaler{sw, sh, dw, dh};
}

// The records supply only planes and strides; the sizes are those given to SCALE_open.
VIDEOALG_EXPORT int SCALE_start(void* handle, const SCALE_PICTURE* src, SCALE_PICTURE* dst)
{
    const Scaler* s = static_cast<const Scaler*>(handle);
    if (!s || !src || !dst)
        return -1;
    scalePlane(src->planes[0], src->strides[0], s->sw, s->sh, dst->planes[0], dst->strides[0], s->dw, s->dh);
    for (int p = 1; p < 3; ++p)
        scalePlane(src->planes[p], src->strides[p], s->sw / 2, s->sh / 2, dst->planes[p], dst->strides[p], s->dw / 2,
                   s->dh / 2);
    return 0;
}

VIDEOALG_EXPORT int SCALE_close(void* handle)
{
    delete static_cast<Scaler*>(handle);
    return 0;
}
