// ITU-T G.711 expansion of A-law and mu-law codes to 16-bit linear samples, shared by the codecs
// that carry G.711.
#ifndef AUDIOCODECS_G711_H
#define AUDIOCODECS_G711_H

#include <stdint.h>

namespace audiocodecs {

constexpr int16_t alawToLinear(uint8_t code)
{
    const int v = code ^ 0x55;
    const int segment = (v >> 4) & 7;
    int magnitude = ((v & 0x0F) << 4) + 8;
    if (segment)
        magnitude = (magnitude + 0x100) << (segment - 1);
    return int16_t(v & 0x80 ? magnitude : -magnitude);
}

constexpr int16_t ulawToLinear(uint8_t code)
{
    const int v = ~code & 0xFF;
    const int magnitude = ((((v & 0x0F) << 3) + 0x84) << ((v >> 4) & 7)) - 0x84;
    return int16_t(v & 0x80 ? -magnitude : magnitude);
}

} // namespace audiocodecs

#endif
