// ITU-T G.726 ADPCM decoder (16, 24, 32 and 40 kbit/s) on code words packed most significant bit
// first. Each decoder state keeps its predictor and an unfinished code word from call to call.
#ifndef VIDREL_MEDIA_G726DECODER_H
#define VIDREL_MEDIA_G726DECODER_H

#include <cstdint>

namespace Vidrel {
namespace Media {

struct G726State;

// Output record: the sample pointer first; the sample count is written into `samples`.
struct G726Output
{
    int16_t* pcm;
    int32_t reserved;
    int32_t samples;
};

// 0 with a zero-filled state stored; -2 when memory is short.
int g726Create(G726State** state);
// Code size 2 to 5 bits; any other value is taken as 5. Takes effect at the state's first decode.
void g726SetCodeSize(G726State* state, int bits);
// Code words the next `length` bytes complete (an unfinished word counts once it is complete).
int g726CodeWords(const G726State* state, int length);
// -2 for a null state, data, record or output pointer; -3 for a length of 0 or less; else 0 with
// the count of samples written.
int g726Decode(G726State* state, const uint8_t* data, int length, G726Output* out);
// Frees the state and clears the caller's pointer; -2 for a null pointer, else 0.
int g726Release(G726State** state);

} // namespace Media
} // namespace Vidrel

#endif
