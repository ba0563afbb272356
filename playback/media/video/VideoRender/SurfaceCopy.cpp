#include "VideoRender/SurfaceCopy.h"

#include <algorithm>
#include <cstring>

namespace Vidrel {
namespace Media {

namespace {

// One packed 4:2:2 row; order {Y0, U, Y1, V} positions for YUY2 or UYVY.
void packRow(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int y0, int uu, int y1, int vv)
{
    const int pairs = width / 2;
    for (int i = 0; i < pairs; ++i)
    {
        uint8_t* o = out + 4 * i;
        o[y0] = y[2 * i];
        o[uu] = u[i];
        o[y1] = y[2 * i + 1];
        o[vv] = v[i];
    }
    if (width & 1)
    {
        uint8_t* o = out + 4 * pairs;
        o[y0] = o[y1] = y[2 * pairs];
        o[uu] = u[pairs];
        o[vv] = v[pairs];
    }
}

} // namespace

bool copyPictureToSurface(VideoSurface::Format format, const DecodedPicture* picture, uint8_t* bits, int32_t pitch,
                          int32_t width, int32_t height)
{
    if (!picture || !bits || !picture->planes[0] || !picture->planes[1] || !picture->planes[2])
        return false;
    const int w = std::min(width, picture->widths[0]);
    const int h = std::min(height, picture->heights[0]);
    const uint8_t* const* p = picture->planes;
    const int32_t* s = picture->strides;
    switch (format)
    {
    case VideoSurface::FORMAT_YV12:
    {
        const size_t plane = size_t(pitch) * size_t(height);
        const int cw = std::min((w + 1) / 2, picture->widths[1]);
        const int ch = std::min((h + 1) / 2, picture->heights[1]);
        for (int y = 0; y < h; ++y)
            std::memcpy(bits + size_t(y) * size_t(pitch), p[0] + size_t(y) * size_t(s[0]), size_t(w));
        for (int y = 0; y < ch; ++y)
        {
            std::memcpy(bits + plane + size_t(y) * size_t(pitch / 2), p[2] + size_t(y) * size_t(s[2]), size_t(cw));
            std::memcpy(bits + plane * 5 / 4 + size_t(y) * size_t(pitch / 2), p[1] + size_t(y) * size_t(s[1]),
                        size_t(cw));
        }
        return true;
    }
    case VideoSurface::FORMAT_YUY2:
    case VideoSurface::FORMAT_UYVY:
    {
        const bool yuy2 = format == VideoSurface::FORMAT_YUY2;
        const int rows = std::min(h, picture->heights[1] * 2);
        for (int y = 0; y < rows; ++y)
            packRow(bits + size_t(y) * size_t(pitch), p[0] + size_t(y) * size_t(s[0]), p[1] + size_t(y / 2) * size_t(s[1]),
                    p[2] + size_t(y / 2) * size_t(s[2]), w, yuy2 ? 0 : 1, yuy2 ? 1 : 0, yuy2 ? 2 : 3, yuy2 ? 3 : 2);
        return true;
    }
    default:
        return false;
    }
}

} // namespace Media
} // namespace Vidrel
