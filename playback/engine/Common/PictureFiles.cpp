#include "Common/PictureFiles.h"

#include "Common/PictureEncode.h"
#include "Common/PlayCommon.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Vidrel {

namespace {

void put16(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    put16(v, at, x & 0xFFFF);
    put16(v, at + 2, x >> 16);
}

uint8_t clip(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Rows of RGB, top row first (BT.601, video range).
bool toRgb(const PlanarPicture& p, std::vector<uint8_t>* rgb)
{
    int32_t cw = 0, ch = 0;
    if (!planarChromaSize(p, &cw, &ch))
        return false;
    const uint8_t* Y = p.data;
    const uint8_t* U = Y + size_t(p.width) * size_t(p.height);
    const uint8_t* V = U + size_t(cw) * size_t(ch);
    rgb->resize(size_t(p.width) * size_t(p.height) * 3);
    uint8_t* out = rgb->data();
    for (int32_t y = 0; y < p.height; ++y)
    {
        const int32_t cy = std::min(ch - 1, y / 2);
        for (int32_t x = 0; x < p.width; ++x)
        {
            const int32_t cx = std::min(cw - 1, x / 2);
            const int c = 298 * (int(Y[size_t(y) * p.width + x]) - 16);
            const int d = int(U[size_t(cy) * cw + cx]) - 128;
            const int e = int(V[size_t(cy) * cw + cx]) - 128;
            *out++ = clip((c + 409 * e + 128) >> 8);
            *out++ = clip((c - 100 * d - 208 * e + 128) >> 8);
            *out++ = clip((c + 516 * d + 128) >> 8);
        }
    }
    return true;
}

// The picture's planes as the encoders take them.
bool layoutOf(const PlanarPicture& p, Yuv420Layout* layout)
{
    int32_t cw = 0, ch = 0;
    if (!planarChromaSize(p, &cw, &ch))
        return false;
    const uint8_t* u = p.data + size_t(p.width) * size_t(p.height);
    *layout = Yuv420Layout{{p.data, u, u + size_t(cw) * size_t(ch)}, p.width, p.height, cw, ch};
    return true;
}

bool toBmp(const PlanarPicture& p, int bits, std::vector<uint8_t>* image)
{
    Yuv420Layout layout;
    const int bytesPerPixel = bits == 24 ? 3 : 4;
    const size_t size = bmpSize(p.width, p.height, bytesPerPixel);
    if (!layoutOf(p, &layout) || size == 0)
        return false;
    image->resize(size);
    return encodeBmp(layout, bytesPerPixel, image->data(), image->size()) == size;
}

bool toJpeg(const PlanarPicture& p, int quality, std::vector<uint8_t>* image)
{
    Yuv420Layout layout;
    if (!layoutOf(p, &layout))
        return false;
    image->resize(jpegBound(p.width, p.height));
    const size_t n = encodeJpeg420(layout, std::max(1, std::min(100, quality)), image->data(), image->size());
    image->resize(n);
    return n > 0;
}

// Baseline TIFF: one strip of 8-bit RGB, no compression, little-endian.
bool toTiff(const PlanarPicture& p, std::vector<uint8_t>* image)
{
    std::vector<uint8_t> rgb;
    if (!toRgb(p, &rgb))
        return false;
    const uint32_t kEntries = 10;
    const uint32_t ifd = 8;
    const uint32_t bitsAt = ifd + 2 + kEntries * 12 + 4;
    const uint32_t pixelsAt = bitsAt + 6;
    image->assign(pixelsAt, 0);
    std::vector<uint8_t>& v = *image;
    v[0] = 'I';
    v[1] = 'I';
    put16(v, 2, 42);
    put32(v, 4, ifd);
    put16(v, ifd, kEntries);
    uint32_t at = ifd + 2;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        put16(v, at, tag);
        put16(v, at + 2, type);
        put32(v, at + 4, count);
        if (type == 3 && count == 1)
            put16(v, at + 8, value);
        else
            put32(v, at + 8, value);
        at += 12;
    };
    entry(256, 4, 1, uint32_t(p.width));
    entry(257, 4, 1, uint32_t(p.height));
    entry(258, 3, 3, bitsAt);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, pixelsAt);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, uint32_t(p.height));
    entry(279, 4, 1, uint32_t(rgb.size()));
    entry(284, 3, 1, 1);
    put16(v, bitsAt, 8);
    put16(v, bitsAt + 2, 8);
    put16(v, bitsAt + 4, 8);
    v.insert(v.end(), rgb.begin(), rgb.end());
    return true;
}

void scalePlane(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh)
{
    for (int32_t y = 0; y < dh; ++y)
    {
        const double fy = std::max(0.0, (y + 0.5) * sh / dh - 0.5);
        const int32_t y0 = std::min(sh - 1, int32_t(fy));
        const int32_t y1 = std::min(sh - 1, y0 + 1);
        const double wy = fy - y0;
        for (int32_t x = 0; x < dw; ++x)
        {
            const double fx = std::max(0.0, (x + 0.5) * sw / dw - 0.5);
            const int32_t x0 = std::min(sw - 1, int32_t(fx));
            const int32_t x1 = std::min(sw - 1, x0 + 1);
            const double wx = fx - x0;
            const double top = src[size_t(y0) * sw + x0] * (1 - wx) + src[size_t(y0) * sw + x1] * wx;
            const double bottom = src[size_t(y1) * sw + x0] * (1 - wx) + src[size_t(y1) * sw + x1] * wx;
            dst[size_t(y) * dw + x] = uint8_t(top * (1 - wy) + bottom * wy + 0.5);
        }
    }
}

int writeImageFile(const PlanarPicture& picture, const char* fileName, int kind, int quality, bool speak)
{
    if (!fileName || picture.width <= 0 || picture.height <= 0)
        return 0;
    if (!makeDirectories(fileName))
    {
        if (speak)
            PLAY_LOG(PLAY_LOG_WARN, "Create Directory failed.");
        return 0;
    }
    if (!hasEnoughDiskSpace(fileName, uint64_t(picture.width) * uint64_t(picture.height) * 5))
    {
        if (speak)
            PLAY_LOG(PLAY_LOG_WARN, "DiskFreeSpace is not enough.");
        return 0;
    }
    std::vector<uint8_t> image;
    if (!convertPicture(picture, kind, quality, &image))
    {
        if (speak)
            PLAY_LOG(PLAY_LOG_WARN, "Convert failed.");
        return 0;
    }
    const int fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        if (speak)
            PLAY_LOG(PLAY_LOG_WARN, "Create file failed.");
        return 0;
    }
    size_t done = 0;
    while (done < image.size())
    {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    ::close(fd);
    return done == image.size() ? 1 : 0;
}

} // namespace

bool planarChromaSize(const PlanarPicture& p, int32_t* chromaWidth, int32_t* chromaHeight)
{
    if (!p.data || p.width <= 0 || p.height <= 0)
        return false;
    const size_t luma = size_t(p.width) * size_t(p.height);
    // Rounded up as most decoders keep odd sizes, else cut.
    const int32_t candidates[2][2] = {{(p.width + 1) / 2, (p.height + 1) / 2}, {p.width / 2, p.height / 2}};
    for (const auto& c : candidates)
    {
        if (c[0] > 0 && c[1] > 0 && p.size >= luma + 2 * size_t(c[0]) * size_t(c[1]))
        {
            *chromaWidth = c[0];
            *chromaHeight = c[1];
            return true;
        }
    }
    return false;
}

void pictureFormatToImageKind(int code, int* kind, int* quality)
{
    static const int kQualities[] = {100, 70, 50, 30, 10};
    *quality = 100;
    if (code >= 1 && code <= 5)
    {
        *kind = IMAGE_JPEG;
        *quality = kQualities[code - 1];
    }
    else if (code == 6)
        *kind = IMAGE_BMP24;
    else if (code == 7)
        *kind = IMAGE_TIFF;
    else
        *kind = IMAGE_BMP32;
}

bool convertPicture(const PlanarPicture& picture, int kind, int quality, std::vector<uint8_t>* image)
{
    if (!image)
        return false;
    switch (kind)
    {
    case IMAGE_BMP24: return toBmp(picture, 24, image);
    case IMAGE_BMP32: return toBmp(picture, 32, image);
    case IMAGE_JPEG: return toJpeg(picture, quality, image);
    case IMAGE_TIFF: return toTiff(picture, image);
    default: return false;
    }
}

bool scalePicture(const PlanarPicture& picture, int32_t width, int32_t height, std::vector<uint8_t>* scaled)
{
    int32_t cw = 0, ch = 0;
    if (width < 1 || height < 1 || !scaled || !planarChromaSize(picture, &cw, &ch))
        return false;
    const int32_t tcw = (width + 1) / 2, tch = (height + 1) / 2;
    const size_t luma = size_t(width) * size_t(height), chroma = size_t(tcw) * size_t(tch);
    scaled->resize(luma + 2 * chroma);
    const uint8_t* y = picture.data;
    const uint8_t* u = y + size_t(picture.width) * size_t(picture.height);
    const uint8_t* v = u + size_t(cw) * size_t(ch);
    scalePlane(y, picture.width, picture.height, scaled->data(), width, height);
    scalePlane(u, cw, ch, scaled->data() + luma, tcw, tch);
    scalePlane(v, cw, ch, scaled->data() + luma + chroma, tcw, tch);
    return true;
}

int writeBmpFile(const PlanarPicture& picture, const char* fileName, int bits)
{
    return writeImageFile(picture, fileName, bits == 24 ? IMAGE_BMP24 : IMAGE_BMP32, 100, false);
}

int writeJpegFile(const PlanarPicture& picture, const char* fileName, int quality)
{
    return writeImageFile(picture, fileName, IMAGE_JPEG, quality, true);
}

int writeTiffFile(const PlanarPicture& picture, const char* fileName)
{
    return writeImageFile(picture, fileName, IMAGE_TIFF, 100, false);
}

} // namespace Vidrel
