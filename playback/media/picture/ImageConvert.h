// Encoding of a packed 4:2:0 picture (Y, then U, then V, each line exactly its width) as JPEG,
// BMP or TIFF, and its scaling to another size.
#ifndef VIDREL_MEDIA_PICTURE_IMAGECONVERT_H
#define VIDREL_MEDIA_PICTURE_IMAGECONVERT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vidrel {

enum PictureType
{
    kPictureJpeg = 0,
    kPictureBmp24 = 1,
    kPictureBmp32 = 2,
    kPictureTiff = 3,
};

// Scales a packed 4:2:0 buffer into another with a 6-tap, 32-phase filter; the chroma planes use
// half of each size. False for sizes below 2 or null buffers.
bool resizeYuv420(uint8_t* dst, int srcWidth, int srcHeight, const uint8_t* src, int dstWidth, int dstHeight);

class CImageConvert
{
public:
    CImageConvert() = default;
    ~CImageConvert();
    CImageConvert(const CImageConvert&) = delete;
    CImageConvert& operator=(const CImageConvert&) = delete;

    // 1 with the picture in GetBuffer()/GetLength(); 0 for an unknown type, bad sizes or when the
    // buffer cannot be grown or the encoder fails.
    int Convert(int width, int height, const uint8_t* yuv, int type, int quality);

    const uint8_t* GetBuffer() const { return m_buffer; }
    size_t GetLength() const { return m_length; }

private:
    bool reserve(size_t size);
    size_t encodeTiff(int width, int height, const uint8_t* yuv);

    uint8_t* m_buffer = nullptr;
    size_t m_size = 0;
    size_t m_length = 0;
};

// The image of a packed 4:2:0 picture as CImageConvert makes it; 1 with the image in *image, else 0.
int convertToImage(int width, int height, const uint8_t* yuv, int type, int quality, std::vector<uint8_t>* image);

} // namespace Vidrel

#endif
