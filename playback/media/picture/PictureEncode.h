// The picture encoders every snapshot goes through: baseline JPEG and BMP of a 4:2:0 picture.
#ifndef VIDREL_MEDIA_PICTURE_PICTUREENCODE_H
#define VIDREL_MEDIA_PICTURE_PICTUREENCODE_H

#include <cstddef>
#include <cstdint>

namespace Vidrel {

// A 4:2:0 picture whose planes have lines of exactly their width. Chroma planes of odd-sized
// pictures may be rounded up or cut; the last row or column then shares its neighbour's chroma.
struct Yuv420Layout
{
    const uint8_t* planes[3];
    int32_t width, height;
    int32_t chromaWidth, chromaHeight;
};

// The JPEG of the picture into out (at least jpegBound bytes): the byte count, or 0 when the sizes
// are unusable or memory runs out. Serialised process-wide.
size_t encodeJpeg420(const Yuv420Layout& picture, int quality, uint8_t* out, size_t outSize);
size_t jpegBound(int width, int height);

// A bottom-up BMP of 3 or 4 bytes a pixel into out (at least bmpSize bytes): its byte count or 0.
size_t encodeBmp(const Yuv420Layout& picture, int bytesPerPixel, uint8_t* out, size_t outSize);
size_t bmpSize(int width, int height, int bytesPerPixel);

} // namespace Vidrel

#endif
