#include "ImageConvert.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Common/PlayCommon.h"
#include "LibraryBinding.h"

namespace Vidrel {

namespace {

// YUV to RGB terms with 13 fractional bits, built once.
struct RgbTables
{
    int32_t y[256], rv[256], gv[256], gu[256], bu[256];
    RgbTables()
    {
        for (int i = 0; i < 256; ++i)
        {
            y[i] = 9535 * (i - 16);
            rv[i] = 13074 * (i - 128);
            gv[i] = 6660 * (i - 128);
            gu[i] = 3203 * (i - 128);
            bu[i] = 16531 * (i - 128);
        }
    }
};

const RgbTables& rgbTables()
{
    static const RgbTables t;
    return t;
}

inline uint8_t clampRgb(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 2088959 ? 255 : v >> 13)); }

void put16(uint8_t* p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The TIFF encoder library, bound once it loads with all three entry points.
struct TiffOpenParam
{
    int32_t values[8];
};
struct TiffInput
{
    const uint8_t* planes[3];
    int32_t reserved;
};
struct TiffOutput
{
    uint8_t* data;
    int32_t word;
    int32_t length;
};
using TiffOpenFn = void* (*)(TiffOpenParam*);
using TiffStartFn = int (*)(void*, TiffInput*, TiffOutput*);
using TiffCloseFn = int (*)(void*);

struct TiffLibrary
{
    TiffOpenFn open = nullptr;
    TiffStartFn start = nullptr;
    TiffCloseFn close = nullptr;

    // 0 when bound, -1 when not (tried again at the next call).
    int load()
    {
        static LibraryBinding binding;
        static const char* const names[] = {"QZS_Packet_Open", "QZS_Packet_Start", "QZS_Packet_Close"};
        return binding.bind("qzstiff.dll", names, reinterpret_cast<void**>(&open), 3) ? 0 : -1;
    }
};

TiffLibrary& tiffLibrary()
{
    static TiffLibrary lib;
    return lib;
}

} // namespace

CImageConvert::~CImageConvert() { std::free(m_buffer); }

bool CImageConvert::reserve(size_t size)
{
    if (size <= m_size)
        return true;
    uint8_t* b = static_cast<uint8_t*>(std::realloc(m_buffer, size));
    if (!b)
        return false;
    m_buffer = b;
    m_size = size;
    return true;
}

int CImageConvert::Convert(int width, int height, const uint8_t* yuv, int type, int quality)
{
    m_length = 0;
    if (type < kPictureJpeg || type > kPictureTiff || !yuv || width <= 0 || height <= 0 || width > 32767 ||
        height > 32767)
        return 0;
    const size_t bmpRow24 = (size_t(width) * 3 + 3) & ~size_t(3);
    size_t need = size_t(width) * height * 4 + 54;
    need = std::max(need, bmpRow24 * height + 54);
    if (type == kPictureJpeg)
        need = std::max(need, jpegBound(width, height));
    if (!reserve(need))
        return 0;
    size_t n = 0;
    switch (type)
    {
    case kPictureJpeg:
        n = encodeJpeg420(yuv, width, height, quality, m_buffer, m_size);
        break;
    case kPictureBmp24:
        n = encodeBmp(width, height, yuv, 3);
        break;
    case kPictureBmp32:
        n = encodeBmp(width, height, yuv, 4);
        break;
    default:
        n = encodeTiff(width, height, yuv);
        break;
    }
    m_length = n;
    return n ? 1 : 0;
}

size_t CImageConvert::encodeBmp(int width, int height, const uint8_t* yuv, int bytesPerPixel)
{
    // Rows are padded to whole 32-bit words, as every reader of the format expects.
    const size_t row = (size_t(width) * bytesPerPixel + 3) & ~size_t(3);
    const size_t total = row * height + 54;
    uint8_t* h = m_buffer;
    std::memset(h, 0, 54);
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, uint32_t(total));
    put32(h + 10, 54);
    put32(h + 14, 40);
    put32(h + 18, uint32_t(width));
    put32(h + 22, uint32_t(height));
    put16(h + 26, 1);
    put16(h + 28, unsigned(bytesPerPixel * 8));
    put32(h + 34, uint32_t(row * height));

    const RgbTables& t = rgbTables();
    const int cw = width / 2, ch = height / 2;
    const uint8_t* yp = yuv;
    const uint8_t* up = yuv + size_t(width) * height;
    const uint8_t* vp = up + size_t(cw) * ch;
    uint8_t* pixels = m_buffer + 54;
    for (int y = 0; y < height; ++y)
    {
        // An odd last row or column shares the chroma of its neighbour.
        const int cy = ch ? std::min(y / 2, ch - 1) : 0;
        // Bottom-up: picture row y lands in file row height - 1 - y.
        uint8_t* o = pixels + row * size_t(height - 1 - y);
        std::memset(o, 0, row);
        for (int x = 0; x < width; ++x)
        {
            const int cx = cw ? std::min(x / 2, cw - 1) : 0;
            const int u = cw && ch ? up[size_t(cy) * cw + cx] : 128;
            const int v = cw && ch ? vp[size_t(cy) * cw + cx] : 128;
            const int32_t yt = t.y[yp[size_t(y) * width + x]];
            o[0] = clampRgb(yt + t.bu[u]);
            o[1] = clampRgb(yt - t.gv[v] - t.gu[u]);
            o[2] = clampRgb(yt + t.rv[v]);
            if (bytesPerPixel == 4)
                o[3] = 0;
            o += bytesPerPixel;
        }
    }
    return total;
}

size_t CImageConvert::encodeTiff(int width, int height, const uint8_t* yuv)
{
    TiffLibrary& lib = tiffLibrary();
    if (lib.load() != 0)
        return 0;
    TiffOpenParam param = {{3, width, height, 3, 1, 2, 0, 0}};
    void* h = lib.open(&param);
    if (!h)
        return 0;
    const size_t luma = size_t(width) * height;
    TiffInput in = {{yuv, yuv + luma, yuv + luma + size_t(width / 2) * (height / 2)}, 0};
    TiffOutput out = {nullptr, 0, 0};
    size_t n = 0;
    if (lib.start(h, &in, &out) >= 0 && out.length > 0 && out.data && reserve(size_t(out.length)))
    {
        std::memcpy(m_buffer, out.data, size_t(out.length));
        n = size_t(out.length);
    }
    lib.close(h);
    return n;
}

} // namespace Vidrel
