#include "PostProcess.h"

#include <cmath>
#include <cstring>

namespace Vidrel {

namespace {

struct HueTables
{
    int cosine[361], sine[361];
    HueTables()
    {
        for (int h = -180; h <= 180; ++h)
        {
            const double a = h * 3.1415926 / 180;
            cosine[h + 180] = int(std::cos(a) * 128);
            sine[h + 180] = int(std::sin(a) * 128);
        }
    }
};

const HueTables& hueTables()
{
    static const HueTables t;
    return t;
}

inline uint8_t chroma(int product) { return uint8_t(product < -8192 ? 0 : (product >= 8192 ? 255 : 128 + (product >> 6))); }

} // namespace

int adjustColour(const DecodedPicture* in, DecodedPicture* out, int brightness, int contrast, int saturation, int hue)
{
    if (!in || !out)
        return -1;
    for (int p = 0; p < 3; ++p)
        if (!in->planes[p] || !out->planes[p] || in->widths[p] < 0 || in->heights[p] < 0)
            return -1;
    const int w = in->widths[0], h = in->heights[0];
    for (int y = 0; y < h; ++y)
    {
        const uint8_t* s = in->planes[0] + size_t(y) * in->strides[0];
        uint8_t* d = out->planes[0] + size_t(y) * out->strides[0];
        if (brightness != 0 || contrast != 128)
            for (int x = 0; x < w; ++x)
            {
                const int v = brightness + ((contrast * s[x] + 64) >> 7);
                d[x] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        else
            std::memcpy(d, s, size_t(w));
    }
    hue = hue < -180 ? -180 : (hue > 180 ? 180 : hue);
    const int C = hueTables().cosine[hue + 180], S = hueTables().sine[hue + 180];
    const bool change = saturation != 64 || hue != 0;
    for (int y = 0; y < in->heights[1]; ++y)
    {
        const uint8_t* su = in->planes[1] + size_t(y) * in->strides[1];
        const uint8_t* sv = in->planes[2] + size_t(y) * in->strides[2];
        uint8_t* du = out->planes[1] + size_t(y) * out->strides[1];
        uint8_t* dv = out->planes[2] + size_t(y) * out->strides[2];
        for (int x = 0; x < in->widths[1]; ++x)
        {
            const int u = su[x] - 128, v = sv[x] - 128;
            if (!change)
            {
                du[x] = su[x];
                dv[x] = sv[x];
                continue;
            }
            du[x] = chroma(saturation * (((C * u) >> 7) + ((S * v) >> 7)));
            dv[x] = chroma(saturation * (((C * v) >> 7) - ((S * u) >> 7)));
        }
    }
    for (int p = 0; p < 3; ++p)
    {
        out->widths[p] = in->widths[p];
        out->heights[p] = in->heights[p];
    }
    return 1;
}

} // namespace Vidrel
