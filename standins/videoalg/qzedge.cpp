// Edge enhancement: each luma sample moves away from the mean of its 3 x 3 neighbourhood by a
// share that grows with the level (0 leaves the picture as it is).
#include "AlgorithmLibs.h"
#include "Picture.h"

using namespace VideoAlg;

VIDEOALG_EXPORT int ISP_EdgeEnhance(const void* input, void* output, int level, int)
{
    const Picture* in = static_cast<const Picture*>(input);
    Picture* out = static_cast<Picture*>(output);
    if (!in || !out || !in->planes[0] || !out->planes[0] || level < 0)
        return -1;
    const int w = in->widths[0], h = in->heights[0];
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    const int yy = y + dy < 0 ? 0 : (y + dy >= h ? h - 1 : y + dy);
                    const int xx = x + dx < 0 ? 0 : (x + dx >= w ? w - 1 : x + dx);
                    sum += in->planes[0][size_t(yy) * in->strides[0] + xx];
                }
            const int v = in->planes[0][size_t(y) * in->strides[0] + x];
            out->planes[0][size_t(y) * out->strides[0] + x] = clamp(v + level * (9 * v - sum) / 36);
        }
    copyChroma(in, out);
    return 0;
}
