/*
 * Converts G.711 A-law and mu-law bytes to 16-bit linear samples and back, keeping no state
 * between calls. The four public functions check their arguments, run one helper per sample and
 * report the output size in bytes. Decoders take a number of samples, encoders a length in bytes.
 * outLength is written but not read as a capacity, so the caller must size the output beforehand.
 */
#include "StreamConvertor/AudioTranscode.h"

namespace Orvex {
namespace StreamConvertor {

namespace {

// 0x55 undoes the bit inversion of the A-law code, and the added 8 puts the result in the middle
// of its step. 0xD5 gives 8, and 0xAA gives 31 * 16 + 8 = 504, shifted by 6 to 32256.
int16_t alawToLinear(uint8_t a)
{
    int ix = (a ^ 0x55) & 0x7F;
    const int exponent = ix >> 4;
    int mantissa = ix & 0x0F;
    if (exponent > 0)
        mantissa += 16;
    mantissa = (mantissa << 4) + 8;
    if (exponent > 1)
        mantissa <<= (exponent - 1);
    return static_cast<int16_t>(a > 127 ? mantissa : -mantissa);
}

int16_t ulawToLinear(uint8_t u)
{
    const int sign = u < 0x80 ? -1 : 1;
    const int inverted = ~u;
    const int exponent = (inverted >> 4) & 0x07;
    const int mantissa = inverted & 0x0F;
    const int step = 4 << (exponent + 1);
    // The 132 taken off is the encoder's bias at 16-bit scale. 0xFF gives 128 + 0 + 4 - 132 = 0,
    // and 0x80 gives 16384 + 15360 + 512 - 132 = 32124.
    return static_cast<int16_t>(sign * ((0x80 << exponent) + step * mantissa + step / 2 - 4 * 33));
}

uint8_t linearToAlaw(int16_t x)
{
    // The complement maps -32768 to 32767, which plain negation could not hold in 16 bits. 1000
    // becomes 62, halves once to 31 with exponent 2, and ends as 0xFA.
    int ix = x < 0 ? (~x) >> 4 : x >> 4;
    if (ix > 15) {
        int exponent = 1;
        while (ix > 16 + 15) {
            ix >>= 1;
            ++exponent;
        }
        ix -= 16;
        ix += exponent << 4;
    }
    if (x >= 0)
        ix |= 0x80;
    return static_cast<uint8_t>(ix ^ 0x55);
}

uint8_t linearToUlaw(int16_t x)
{
    // Negative samples: the magnitude of the 14-bit sample, as the common mu-law tables round it.
    int absno = x < 0 ? -(x >> 2) : (x >> 2);
    if (absno > 8159)
        absno = 8159;
    absno += 33;
    // Keeps the segment at 8 or less, since 8192 would give 9 and make the high part negative. For
    // 1000 the biased value is 250 + 33 = 283, segment 4, code 0xCE.
    if (absno > 0x1FFF)
        absno = 0x1FFF;
    int i = absno >> 6;
    int segment = 1;
    while (i != 0) {
        ++segment;
        i >>= 1;
    }
    const int high = 0x08 - segment;
    const int low = 0x0F - ((absno >> segment) & 0x0F);
    int out = (high << 4) | low;
    if (x >= 0)
        out |= 0x80;
    return static_cast<uint8_t>(out);
}

} // namespace

int alawDecode(const uint8_t* in, int16_t* out, int count, int* outLength)
{
    if (!in || !out || !outLength)
        return -1;
    if (count <= 0)
        return -2;
    for (int i = 0; i < count; ++i)
        out[i] = alawToLinear(in[i]);
    *outLength = 2 * count;
    return 1;
}

int ulawDecode(const uint8_t* in, int16_t* out, int count, int* outLength)
{
    if (!in || !out || !outLength)
        return -1;
    if (count <= 0)
        return -2;
    for (int i = 0; i < count; ++i)
        out[i] = ulawToLinear(in[i]);
    *outLength = 2 * count;
    return 1;
}

int alawEncode(const int16_t* in, uint8_t* out, int length, int* outLength)
{
    if (!in || !out || !outLength)
        return -1;
    if (length <= 0 || (length & 1))
        return -2;
    for (int i = 0; i < length / 2; ++i)
        out[i] = linearToAlaw(in[i]);
    *outLength = length / 2;
    return 1;
}

int ulawEncode(const int16_t* in, uint8_t* out, int length, int* outLength)
{
    if (!in || !out || !outLength)
        return -1;
    if (length <= 0)
        return -2;
    for (int i = 0; i < length / 2; ++i)
        out[i] = linearToUlaw(in[i]);
    *outLength = length / 2;
    return 1;
}

} // namespace StreamConvertor
} // namespace Orvex
