/*
 * Copies a planar 4:2:0 picture into surface memory in the layout the format asks for. Planar
 * surfaces are filled plane by plane, packed ones row by row through packRow. Only the top-left
 * area common to picture and surface is written; nothing is scaled, and the rest of the surface
 * keeps its bytes.
 */
#include "VideoRender/SurfaceCopy.h"

#include <algorithm>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Vidrel {
namespace Media {

namespace {

// One packed 4:2:2 row: YUY2 is {Y0, U, Y1, V}, UYVY {U, Y0, V, Y1}. A shown picture is packed on
// every present, so sixteen pixels go at once where the processor allows.
template <bool Yuy2>
void packRow(uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width)
{
    const int pairs = width / 2;
    int i = 0;
#ifdef __SSE2__
    // A round takes 16 luma, 8 U and 8 V samples and writes 32 bytes.
    for (; i + 8 <= pairs; i += 8)
    {
        const __m128i ys = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
        // Interleaving U with V first gives U0 V0 U1 V1, so the second interleave with luma yields
        // Y0 U0 Y1 V0 or U0 Y0 V0 Y1.
        const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i)));
        const __m128i lo = Yuy2 ? _mm_unpacklo_epi8(ys, uv) : _mm_unpacklo_epi8(uv, ys);
        const __m128i hi = Yuy2 ? _mm_unpackhi_epi8(ys, uv) : _mm_unpackhi_epi8(uv, ys);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), hi);
    }
#endif
    const int y0 = Yuy2 ? 0 : 1, uu = Yuy2 ? 1 : 0, y1 = Yuy2 ? 2 : 3, vv = Yuy2 ? 3 : 2;
    // Does what the wide loop left: width 22 has 11 pairs, of which 3 remain here.
    for (; i < pairs; ++i)
    {
        uint8_t* o = out + 4 * i;
        o[y0] = y[2 * i];
        o[uu] = u[i];
        o[y1] = y[2 * i + 1];
        o[vv] = v[i];
    }
    // An odd last pixel still fills a whole group with its luma doubled: width 5 writes 12 bytes,
    // so the pitch must have room for them.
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
        // The offsets come from the surface's height, not the copied one: pitch 64 and height 48
        // put V at 3072 and U at 3840.
        const size_t plane = size_t(pitch) * size_t(height);
        // Odd sizes round up, so width 5 takes 3 chroma samples, but never more than the plane
        // has.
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
        const auto pack = format == VideoSurface::FORMAT_YUY2 ? &packRow<true> : &packRow<false>;
        // Keeps y / 2 inside the chroma planes: two chroma rows allow four luma rows even if the
        // picture has five.
        const int rows = std::min(h, picture->heights[1] * 2);
        for (int y = 0; y < rows; ++y)
            pack(bits + size_t(y) * size_t(pitch), p[0] + size_t(y) * size_t(s[0]), p[1] + size_t(y / 2) * size_t(s[1]),
                 p[2] + size_t(y / 2) * size_t(s[2]), w);
        return true;
    }
    default:
        return false;
    }
}

} // namespace Media
} // namespace Vidrel
