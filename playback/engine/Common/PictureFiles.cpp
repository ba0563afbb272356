/*
 * Turns packed planar 4:2:0 pictures into encoded images or scaled pictures through the media
 * factory, and writes the images to disk. The three file writers only choose kind, quality and
 * logging; the shared routine behind them prepares the folder, checks the free space, converts and
 * then writes. Converting and scaling both first work out the chroma layout from the buffer size
 * and repack the planes where needed. No state is kept between calls.
 */
#include "Common/PictureFiles.h"

#include "Common/PlayCommon.h"
#include "MediaServices.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Vidrel {

namespace {

// The media part's picture code reads chroma planes of half each size, rounded down: a picture
// whose planes are rounded up is handed over with its last chroma column and row left out (the
// last luma column and row then share their neighbours' chroma).
const uint8_t* encoderLayout(const PlanarPicture& p, std::vector<uint8_t>* storage)
{
    int32_t cw = 0, ch = 0;
    if (!planarChromaSize(p, &cw, &ch))
        return nullptr;
    const int32_t tw = p.width / 2, th = p.height / 2;
    // With even sizes the picture itself is returned and storage stays empty, so the result is
    // valid only while both the picture and storage live.
    if (cw == tw && ch == th)
        return p.data;
    const size_t luma = size_t(p.width) * size_t(p.height);
    // A 5x5 picture with 3x3 chroma planes takes 25 + 2 * 9 = 43 bytes; repacked with 2x2 planes
    // it takes 25 + 2 * 4 = 33.
    storage->resize(luma + 2 * size_t(tw) * size_t(th));
    std::memcpy(storage->data(), p.data, luma);
    uint8_t* out = storage->data() + luma;
    for (int plane = 0; plane < 2; ++plane)
    {
        const uint8_t* in = p.data + luma + size_t(plane) * size_t(cw) * size_t(ch);
        // Input rows are cw apart and output rows tw, which drops the last column; stopping at th
        // drops the last row.
        for (int32_t y = 0; y < th; ++y, out += tw)
            std::memcpy(out, in + size_t(y) * size_t(cw), size_t(tw));
    }
    return storage->data();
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
    // Five bytes a pixel is more than the four of a 32-bit bitmap, so 1920x1080 asks for 10368000
    // free bytes.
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
    // Opening truncates an existing file, so it comes after the conversion: a picture that cannot
    // be encoded leaves the old file as it was.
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
        // A short write goes on from where it stopped; an error or zero ends the loop and the
        // count below then gives 0.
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
    // The larger layout has to be tried first, because a buffer that holds it also holds the
    // smaller one. For 5x5, 43 bytes or more give 3x3 planes, 33 to 42 give 2x2, and fewer fail
    // with the outputs untouched.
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
    // Codes 1 to 5 step the JPEG quality down, so code 3 gives 50; an unknown code falls through
    // to the 32-bit bitmap.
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
    IPlayMediaFactory* media = playMediaFactory();
    std::vector<uint8_t> storage;
    const uint8_t* yuv = encoderLayout(picture, &storage);
    if (!image || !media || !yuv)
        return false;
    return media->ConvertPicture(picture.width, picture.height, yuv, kind, quality, image) == 1;
}

bool scalePicture(const PlanarPicture& picture, int32_t width, int32_t height, std::vector<uint8_t>* scaled)
{
    IPlayMediaFactory* media = playMediaFactory();
    std::vector<uint8_t> storage;
    const uint8_t* yuv = encoderLayout(picture, &storage);
    // A target side below 2 would halve to an empty chroma plane.
    if (width < 2 || height < 2 || !scaled || !media || !yuv)
        return false;
    scaled->resize(size_t(width) * size_t(height) + 2 * size_t(width / 2) * size_t(height / 2));
    return media->ResizePicture(scaled->data(), picture.width, picture.height, yuv, width, height) == 1;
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
