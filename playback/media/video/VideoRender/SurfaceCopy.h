// Copying a decoded picture into the locked memory of a YUV surface.
#ifndef VIDREL_MEDIA_SURFACECOPY_H
#define VIDREL_MEDIA_SURFACECOPY_H

#include "MediaServices.h"
#include "VideoSurface/VideoSurface.h"

namespace Vidrel {
namespace Media {

// YV12: Y, then V at pitch x height and U at pitch x height x 5/4, both at half the pitch; YUY2
// and UYVY packed 4:2:2, each chroma row serving two luma rows. Copies the part of the picture
// that fits a surface of width x height. False for another format or a picture without planes.
bool copyPictureToSurface(VideoSurface::Format format, const DecodedPicture* picture, uint8_t* bits, int32_t pitch,
                          int32_t width, int32_t height);

} // namespace Media
} // namespace Vidrel

#endif
