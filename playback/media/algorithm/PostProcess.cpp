/*
 * Changes the colours of planar pictures with integer arithmetic of its own, and hands field
 * weaving, rotation and luma stretching to a library that is bound on use. The library steps share
 * one path: load, check the pictures, copy plane pointers and sizes into the library's record,
 * call, and only after success give the output its geometry. They turn the library's 0 for success
 * into 1, and anything else into -1. A global object enters the maker of these steps in the media
 * registry during static initialisation.
 */
#include "PostProcess.h"

#include <cmath>
#include <cstring>
#include <new>

#include "AlgorithmLibs.h"
#include "LibraryBinding.h"
#include "MediaFactory.h"

namespace Vidrel {

namespace {

// Cosine and sine times 128 for whole degrees, degree h standing at index h + 180. For 60 degrees
// the entries are 64 and 110, the fraction being cut off.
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

// The product is a chroma offset times a saturation in which 64 means one, so the shift by 6 takes
// that factor out and 128 restores the centre. An offset of 40 at saturation 96 gives 3840, then
// 60, then 188. The limits are -128 * 64 and 128 * 64, beyond which the byte would wrap.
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
        // Contrast is in 128ths and the 64 rounds to nearest. With contrast 160 and brightness 10
        // a luma of 100 becomes 125 + 10 = 135. Results outside 0 to 255 are clamped.
        if (brightness != 0 || contrast != 128)
            for (int x = 0; x < w; ++x)
            {
                const int v = brightness + ((contrast * s[x] + 64) >> 7);
                d[x] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        else
            std::memcpy(d, s, size_t(w));
    }
    // Clamped before it is used as an index: the tables end at 180 degrees, index 360.
    hue = hue < -180 ? -180 : (hue > 180 ? 180 : hue);
    const int C = hueTables().cosine[hue + 180], S = hueTables().sine[hue + 180];
    // At neutral values the formula below would return the input bytes anyway, so copying them
    // only saves the work.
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
            // Turns the (u, v) pair by the hue angle, then scales it. Both lines use the u and v
            // read before either write. Hue 60 at saturation 64 takes the offsets (50, 0) to (25,
            // -42), stored as 153 and 86.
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

namespace {

// bind receives the address of the first pointer and a count of three, so the members must stay
// adjacent and in the order of the names.
struct PostProcessLib
{
    int (*deInterlace)(const POSTPROCESS_PICTURE*, const POSTPROCESS_PICTURE*, POSTPROCESS_PICTURE*, int, int, int,
                       int) = nullptr;
    int (*rotate)(const POSTPROCESS_PICTURE*, POSTPROCESS_PICTURE*, int) = nullptr;
    int (*lumaStretch)(const uint8_t*, uint8_t*, int, int, int) = nullptr;
    bool load()
    {
        // The binding is shared by the process but the pointers belong to each object, so every
        // object has to call load before using them.
        static LibraryBinding binding;
        static const char* const names[] = {"POSTPROCESS_deInterlace_interpolation", "POSTPROCESS_rotate",
                                            "POSTPROCESS_lumaStretch"};
        if (!binding.bind("qzpostproc.dll", names, reinterpret_cast<void**>(&deInterlace), 3))
            return false;
        // Resolved along, not used: the colour adjustment is our own.
        binding.optional("POSTPROCESS_adjust_lum");
        binding.optional("POSTPROCESS_adjust_hueSat");
        return true;
    }
};

// Only pointers and sizes are copied; the library reads and writes the engine's own pixels.
POSTPROCESS_PICTURE toLibrary(const DecodedPicture& p)
{
    POSTPROCESS_PICTURE r;
    for (int i = 0; i < 3; ++i)
    {
        r.planes[i] = p.planes[i];
        r.widths[i] = p.widths[i];
        r.heights[i] = p.heights[i];
        r.strides[i] = p.strides[i];
    }
    return r;
}

// Also turns away empty planes and strides shorter than a row, which adjustColour lets through.
bool wellFormed(const DecodedPicture* p)
{
    if (!p)
        return false;
    for (int i = 0; i < 3; ++i)
        if (!p->planes[i] || p->widths[i] < 1 || p->heights[i] < 1 || p->strides[i] < p->widths[i])
            return false;
    return true;
}

void copyPlane(const DecodedPicture& in, DecodedPicture& out, int p)
{
    // Goes row by row because the strides may differ; padding is left alone.
    for (int y = 0; y < in.heights[p]; ++y)
        std::memcpy(out.planes[p] + size_t(y) * out.strides[p], in.planes[p] + size_t(y) * in.strides[p],
                    size_t(in.widths[p]));
}

class CPostProcessSteps : public CPostProcess
{
public:
    int ppInterpolateFields(const DecodedPicture* first, const DecodedPicture* second, DecodedPicture* out) override
    {
        if (!m_lib.load())
            return -1;
        if (!wellFormed(first) || !wellFormed(second) || !out)
            return -1;
        const POSTPROCESS_PICTURE a = toLibrary(*first), b = toLibrary(*second);
        // The output's own strides are used, and its planes need room for twice the field height:
        // two 704x288 fields make 704x576.
        POSTPROCESS_PICTURE o = toLibrary(*out);
        if (m_lib.deInterlace(&a, &b, &o, 0, 4, 0, 0) != 0)
            return -1;
        for (int p = 0; p < 3; ++p)
        {
            out->widths[p] = first->widths[p];
            out->heights[p] = first->heights[p] * 2;
        }
        return 1;
    }

    int ppRotate(const DecodedPicture* in, DecodedPicture* out, int type) override
    {
        if (!m_lib.load())
            return -1;
        if (!wellFormed(in) || !out || type < 1 || type > 3)
            return -1;
        const bool swap = type != 2;
        // Built in a copy so that the caller's record keeps its geometry when the library fails.
        DecodedPicture r = *out;
        for (int p = 0; p < 3; ++p)
        {
            r.widths[p] = swap ? in->heights[p] : in->widths[p];
            r.heights[p] = swap ? in->widths[p] : in->heights[p];
            // Rows are packed without padding, whatever stride the caller had: 1920x1080 turned a
            // quarter becomes 1080x1920 with luma stride 1080.
            r.strides[p] = r.widths[p];
        }
        const POSTPROCESS_PICTURE i = toLibrary(*in);
        POSTPROCESS_PICTURE o = toLibrary(r);
        // Maps types 1, 2 and 3 to the library's modes; type 3 is its mode 4. Entry 0 is never
        // reached because type starts at 1.
        static const int kModes[4] = {0, 1, 2, 4};
        if (m_lib.rotate(&i, &o, kModes[type]) != 0)
            return -1;
        *out = r;
        return 1;
    }

    // The library works in one stride: when the output's differs, the luma is copied into the
    // output first and stretched there.
    int ppStretchLuma(const DecodedPicture* in, DecodedPicture* out) override
    {
        if (!m_lib.load())
            return -1;
        if (!wellFormed(in) || !out)
            return -1;
        for (int p = 0; p < 3; ++p)
            if (!out->planes[p])
                return -1;
        const uint8_t* source = in->planes[0];
        if (out->strides[0] != in->strides[0])
        {
            copyPlane(*in, *out, 0);
            source = out->planes[0];
        }
        // The output's stride fits the source too: either both strides are equal or the source is
        // now the output plane.
        if (m_lib.lumaStretch(source, out->planes[0], in->widths[0], in->heights[0], out->strides[0]) != 0)
            return -1;
        for (int p = 0; p < 3; ++p)
        {
            // Chroma is passed on unchanged; the luma plane has already been written by the
            // library.
            if (p > 0)
                copyPlane(*in, *out, p);
            out->widths[p] = in->widths[p];
            out->heights[p] = in->heights[p];
        }
        return 1;
    }

    int ppAdjustColour(const DecodedPicture* in, DecodedPicture* out, int brightness, int contrast, int saturation,
                       int hue) override
    {
        // Needs no library, so it works even where load fails.
        return adjustColour(in, out, brightness, contrast, saturation, hue);
    }

private:
    PostProcessLib m_lib;
};

CPostProcess* makePostProcess() { return new (std::nothrow) CPostProcessSteps; }

struct PostProcessRegistrar
{
    PostProcessRegistrar() { playMediaRegistry().postProcess = &makePostProcess; }
};

// Exists only for its constructor, which runs before anyone can ask the registry for a
// post-processor made here.
PostProcessRegistrar g_postProcessRegistrar;

} // namespace

} // namespace Vidrel
