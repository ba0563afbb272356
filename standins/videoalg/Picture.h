// The decoded picture record as the algorithm libraries receive it.
#ifndef VIDEOALG_PICTURE_H
#define VIDEOALG_PICTURE_H

#include <cstdint>
#include <cstring>

#include "PlayMethod/DecodedMedia.h"

#define VIDEOALG_EXPORT extern "C" __attribute__((visibility("default")))

namespace VideoAlg {

using Picture = Vidrel::DecodedPicture;

// Values outside the byte range saturate instead of wrapping: 300 gives 255, where a bare cast
// would give 44.
inline uint8_t clamp(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Copies row by row because the two strides may differ; the output's chroma planes must have room
// for the input's size.
inline void copyChroma(const Picture* in, Picture* out)
{
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < in->heights[p]; ++y)
            std::memcpy(out->planes[p] + size_t(y) * out->strides[p], in->planes[p] + size_t(y) * in->strides[p],
                        size_t(in->widths[p]));
}

} // namespace VideoAlg

#endif
