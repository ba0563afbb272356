/*
 * Converts between 16-bit samples and 4-bit IMA ADPCM codes. Both directions share a state of last
 * sample and step index, and imaExpand is the one place that advances it, so encoder and decoder
 * stay in step.
 */
#include "ImaCore.h"

namespace audiocodecs {

namespace {

const int16_t kSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const int8_t kIndexStep[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

} // namespace

int16_t imaExpand(ImaState* s, unsigned code)
{
    // (code + 1/2) x step / 4 in one product, without the truncation of each term the shift-and-add
    // form has: as ffmpeg's decoder of these blocks computes it.
    const int32_t step = kSteps[s->index];
    // With step 7 and code 3 this is (7 x 7) >> 3 = 6. Bit 3 of the code is only the sign.
    const int32_t diff = ((2 * int32_t(code & 7) + 1) * step) >> 3;
    s->predictor = clamp(code & 8 ? s->predictor - diff : s->predictor + diff, -32768, 32767);
    // Small codes shrink the step and large ones grow it; the clamp keeps the index inside kSteps.
    s->index = clamp(s->index + kIndexStep[code & 7], 0, 88);
    return int16_t(s->predictor);
}

unsigned imaCompress(ImaState* s, int32_t sample)
{
    const int32_t step = kSteps[s->index];
    int32_t diff = sample - s->predictor;
    unsigned code = 0;
    if (diff < 0)
    {
        code = 8;
        diff = -diff;
    }
    if (diff >= step)
    {
        code |= 4;
        diff -= step;
    }
    if (diff >= step >> 1)
    {
        code |= 2;
        diff -= step >> 1;
    }
    if (diff >= step >> 2)
        code |= 1;
    // Expanding the chosen code leaves the state at the decoder's rounded sample, not the true
    // one, so rounding errors do not build up.
    imaExpand(s, code);
    return code;
}

int imaDecodeBlock(const uint8_t* block, size_t length, int16_t* out)
{
    // The length test must come first, as it guards the read of block[2].
    if (length < 4 || block[2] > 88)
        return -1;
    ImaState s;
    s.predictor = int16_t(uint16_t(block[0] | (block[1] << 8)));
    s.index = block[2];
    int n = 0;
    // The header's sample is output too, so a block gives 1 + 2 x (length - 4) samples: 505 for
    // 256 bytes. The caller must provide that room.
    out[n++] = int16_t(s.predictor);
    for (size_t i = 4; i < length; ++i)
    {
        out[n++] = imaExpand(&s, block[i] & 0x0F);
        out[n++] = imaExpand(&s, block[i] >> 4);
    }
    return n;
}

} // namespace audiocodecs
