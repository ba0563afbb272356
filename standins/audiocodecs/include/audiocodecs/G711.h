// ITU-T G.711 expansion of A-law and mu-law codes to 16-bit linear samples, and A-law compression,
// shared by the codecs that carry G.711.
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

constexpr uint8_t linearToAlaw(int16_t sample)
{
    int s = sample;
    int mask = 0xD5;
    if (s < 0)
    {
        mask = 0x55;
        s = -s - 1;
    }
    int segment = 0;
    for (int limit = 0xFF; segment < 8 && s > limit; limit = (limit << 1) | 1)
        ++segment;
    if (segment >= 8)
        return uint8_t(0x7F ^ mask);
    const int mantissa = segment < 2 ? (s >> 4) & 0x0F : (s >> (segment + 3)) & 0x0F;
    return uint8_t(((segment << 4) | mantissa) ^ mask);
}

} // namespace audiocodecs

#endif
