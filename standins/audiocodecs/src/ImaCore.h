// IMA ADPCM: the step and index tables and the expansion of one 4-bit code.
#ifndef AUDIOCODECS_IMACORE_H
#define AUDIOCODECS_IMACORE_H

#include <cstddef>
#include <cstdint>

namespace audiocodecs {

struct ImaState
{
    int32_t predictor; // last sample
    int32_t index;     // 0..88
};

int16_t imaExpand(ImaState* state, unsigned code);
// Code of the sample, updating the state as the decoder will.
unsigned imaCompress(ImaState* state, int32_t sample);

// One mono block: a 4-byte header (first sample, step index, reserved), then codes two to a byte,
// low nibble first. Samples written, or -1 for a short block or a step index above 88.
int imaDecodeBlock(const uint8_t* block, size_t length, int16_t* out);

} // namespace audiocodecs

#endif
