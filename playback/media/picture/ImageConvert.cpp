/*
 * Turns one planar 4:2:0 picture into a JPEG, BMP or TIFF image in memory. Convert checks its
 * input, makes room in a buffer that the object owns and reuses, and hands the planes to the
 * encoder for the type. JPEG and BMP are written straight into that buffer, while TIFF goes
 * through a library bound at run time, whose result is copied in. A result stays valid until the
 * next Convert or the object's end; convertToImage copies it out for callers that want to keep it.
 */
#include "ImageConvert.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "PictureEncode.h"
#include "Common/PlayCommon.h"
#include "LibraryBinding.h"

namespace Vidrel {

namespace {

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
// Filled in by the library; encodeTiff copies data out before it closes the handle.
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
        // The binding gets open, start and close as a row of three pointers, so these members must
        // stay adjacent and in the order of names.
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

// The buffer grows but never shrinks. If realloc fails, the old buffer and size stay valid; if it
// succeeds, the block may have moved, so earlier pointers into it are stale.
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
    // Cleared first, so a failed call does not leave the length of the previous picture.
    m_length = 0;
    if (type < kPictureJpeg || type > kPictureTiff || !yuv || width <= 0 || height <= 0 || width > 32767 ||
        height > 32767)
        return 0;
    // Chroma planes of odd sizes are cut: a last row or column shares its neighbour's.
    const size_t luma = size_t(width) * size_t(height), chroma = size_t(width / 2) * size_t(height / 2);
    // For 5 x 3 the luma takes 15 bytes and each chroma plane 2 * 1 = 2, so the planes start at 0,
    // 15 and 17.
    const Yuv420Layout picture = {{yuv, yuv + luma, yuv + luma + chroma}, width, height, width / 2, height / 2};
    // Sized for 4 bytes a pixel, which covers the 24-bit BMP too; encodeTiff makes more room
    // itself if its result needs it.
    size_t need = bmpSize(width, height, 4);
    if (type == kPictureJpeg)
        need = std::max(need, jpegBound(width, height));
    if (!reserve(need))
        return 0;
    size_t n = 0;
    switch (type)
    {
    case kPictureJpeg:
        n = encodeJpeg420(picture, quality, m_buffer, m_size);
        break;
    case kPictureBmp24:
        n = encodeBmp(picture, 3, m_buffer, m_size);
        break;
    case kPictureBmp32:
        n = encodeBmp(picture, 4, m_buffer, m_size);
        break;
    default:
        n = encodeTiff(width, height, yuv);
        break;
    }
    m_length = n;
    return n ? 1 : 0;
}

int convertToImage(int width, int height, const uint8_t* yuv, int type, int quality, std::vector<uint8_t>* image)
{
    CImageConvert convert;
    if (!image || !convert.Convert(width, height, yuv, type, quality))
        return 0;
    // Reached only on success, so a failure leaves the caller's image as it was.
    image->assign(convert.GetBuffer(), convert.GetBuffer() + convert.GetLength());
    return 1;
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
    // The length is tested before it is cast to size_t, and reserve comes last, so the buffer
    // grows only for a usable result.
    if (lib.start(h, &in, &out) >= 0 && out.length > 0 && out.data && reserve(size_t(out.length)))
    {
        std::memcpy(m_buffer, out.data, size_t(out.length));
        n = size_t(out.length);
    }
    // Runs whether or not start succeeded, so the handle is released on both paths.
    lib.close(h);
    return n;
}

} // namespace Vidrel
