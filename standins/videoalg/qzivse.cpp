// Overlay enhancement: each block draws the outline of its rectangle (values 2 to 5 of the block:
// left, top, right, bottom) in the luma of value 6.
#include <cstring>
#include <new>

#include "AlgorithmLibs.h"
#include "Picture.h"

using namespace VideoAlg;

namespace {
struct Ivse
{
    int32_t sizes[9];
};
} // namespace

VIDEOALG_EXPORT int IVSE_Init(void** handle, const int32_t* sizes)
{
    if (!handle || !sizes || sizes[3] < 1 || sizes[6] < 1)
        return -1;
    Ivse* v = new (std::nothrow) Ivse;
    if (!v)
        return -1;
    // Nine values are copied, so the caller's array must hold nine and may go away afterwards.
    std::memcpy(v->sizes, sizes, sizeof v->sizes);
    *handle = v;
    return 0;
}

VIDEOALG_EXPORT int IVSE_Process(void* handle, const void* block, void* picture)
{
    const Ivse* v = static_cast<const Ivse*>(handle);
    Picture* p = static_cast<Picture*>(picture);
    if (!v || !block || !p)
        return -1;
    int32_t b[12];
    // Copying twelve values out lets the block sit at any alignment; all 48 bytes must be
    // readable.
    std::memcpy(b, block, sizeof b);
    const int w = p->widths[0], h = p->heights[0];
    const int left = b[1], top = b[2], right = b[3], bottom = b[4];
    // Right and bottom are exclusive, and a rectangle that leaves the picture is refused, not
    // clipped: left 10 and right 20 draw columns 10 to 19.
    if (left < 0 || top < 0 || right > w || bottom > h || left >= right || top >= bottom)
        return -1;
    const uint8_t luma = uint8_t(b[5]);
    for (int x = left; x < right; ++x)
        p->planes[0][size_t(top) * p->strides[0] + x] = p->planes[0][size_t(bottom - 1) * p->strides[0] + x] = luma;
    for (int y = top; y < bottom; ++y)
        p->planes[0][size_t(y) * p->strides[0] + left] = p->planes[0][size_t(y) * p->strides[0] + right - 1] = luma;
    return 0;
}

// Takes the address of the handle so that it can clear it: a second call then deletes a null
// pointer, which does nothing.
VIDEOALG_EXPORT int IVSE_Release(void** handle)
{
    if (!handle)
        return -1;
    delete static_cast<Ivse*>(*handle);
    *handle = nullptr;
    return 0;
}
