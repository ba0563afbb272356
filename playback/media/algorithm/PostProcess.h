// Colour adjustment of a decoded picture, the library's own post-processing step.
#ifndef VIDREL_MEDIA_ALGORITHM_POSTPROCESS_H
#define VIDREL_MEDIA_ALGORITHM_POSTPROCESS_H

#include "MediaServices.h"

namespace Vidrel {

// Brightness (neutral 0), contrast (neutral 128), saturation (neutral 64), hue in degrees
// (-180..180, neutral 0). The output planes have the input's geometry. 1 done, -1 bad pictures.
int adjustColour(const DecodedPicture* input, DecodedPicture* output, int brightness, int contrast, int saturation,
                 int hue);

} // namespace Vidrel

#endif
