// Recordings the interface tests play, made once per test program.
#ifndef VIDREL_TESTS_APIMEDIA_H
#define VIDREL_TESTS_APIMEDIA_H

#include "MediaKit.h"

#include <string>

namespace ApiKit {

// 4 s at 25 frames per second, a key frame every 25 frames, a G.711 frame after each picture.
const MediaKit::Recording& dav4();
// The same pictures without sound, a key frame every 50 frames.
const MediaKit::Recording& davGop50();
// A folder removed with the program.
const std::string& mediaDir();

} // namespace ApiKit

#endif
