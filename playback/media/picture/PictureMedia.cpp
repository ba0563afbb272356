// The snapshot picture code as the engine reaches it through the media factory.
#include "ImageConvert.h"
#include "MediaFactory.h"

namespace Vidrel {

namespace {

int resizePicture(uint8_t* dst, int srcWidth, int srcHeight, const uint8_t* src, int dstWidth, int dstHeight)
{
    return resizeYuv420(dst, srcWidth, srcHeight, src, dstWidth, dstHeight) ? 1 : 0;
}

struct PictureRegistrar
{
    PictureRegistrar()
    {
        PlayMediaRegistry& r = playMediaRegistry();
        r.resizePicture = &resizePicture;
        r.convertPicture = &convertToImage;
    }
};

PictureRegistrar g_registrar;

} // namespace

} // namespace Vidrel
