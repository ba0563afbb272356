// Pictures out of the engine: planar YUV 4:2:0 pictures scaled and encoded as BMP, JPEG and TIFF
// images by the media part's picture code, and written to files.
#ifndef VIDREL_COMMON_PICTUREFILES_H
#define VIDREL_COMMON_PICTUREFILES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vidrel {

// The picture types of the media part's picture code.
enum ImageKind
{
    IMAGE_JPEG = 0,
    IMAGE_BMP24 = 1,
    IMAGE_BMP32 = 2,
    IMAGE_TIFF = 3
};

// A planar YUV 4:2:0 picture: Y, U and V one after another without line padding.
struct PlanarPicture
{
    const uint8_t* data;
    size_t size;
    int32_t width;
    int32_t height;
};

// The chroma plane size of a packed picture of that size; false when the size fits no layout.
bool planarChromaSize(const PlanarPicture& picture, int32_t* chromaWidth, int32_t* chromaHeight);

// The image kind and JPEG quality of a picture format code.
void pictureFormatToImageKind(int code, int* kind, int* quality);

// Converts the picture into an image of the kind; false for a bad picture or a failed encoding.
bool convertPicture(const PlanarPicture& picture, int kind, int quality, std::vector<uint8_t>* image);

// The picture scaled into a packed picture of the target size (both at least 2).
bool scalePicture(const PlanarPicture& picture, int32_t width, int32_t height, std::vector<uint8_t>* scaled);

// Write the picture to a file, folders created, replacing what was there; 1 or 0.
int writeBmpFile(const PlanarPicture& picture, const char* fileName, int bits);
int writeJpegFile(const PlanarPicture& picture, const char* fileName, int quality);
int writeTiffFile(const PlanarPicture& picture, const char* fileName);

} // namespace Vidrel

#endif
