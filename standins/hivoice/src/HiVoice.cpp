/*
 * Packs 16-bit voice samples into small framed blocks and back, as G.711 A-law, mu-law or IMA
 * ADPCM. A state must be reset to a mode before use, since a mode outside the known range is
 * refused. G.711 converts each sample on its own, while the ADPCM encoder carries its step index
 * from frame to frame in the state.
 */
#include "hivoice/HiVoice.h"

#include "ImaCore.h"
#include "audiocodecs/G711.h"

namespace {

// Finds the segment from the highest set bit and keeps the four bits below it, then inverts the
// code. For 1000: 1000 + 132 = 1132, segment 3, step bits 1, so 0x31 becomes 0xCE.
uint8_t ulawCompress(int16_t sample)
{
    int s = sample;
    int mask = 0xFF;
    if (s < 0)
    {
        s = -s;
        mask = 0x7F;
    }
    s += 0x84;
    // Clipping after the bias keeps the largest samples within segment 7.
    if (s > 0x7FFF)
        s = 0x7FFF;
    int segment = 0;
    for (int limit = 0xFF; segment < 8 && s > limit; limit = (limit << 1) | 1)
        ++segment;
    if (segment >= 8)
        return uint8_t(0x7F ^ mask);
    return uint8_t(((segment << 4) | ((s >> (segment + 3)) & 0x0F)) ^ mask);
}

bool knownMode(int mode) { return mode >= HI_VOICE_MODE_G711A && mode <= HI_VOICE_MODE_ADPCM; }

int reset(HI_VOICE_STATE* state, int mode)
{
    if (!state || !knownMode(mode))
        return -1;
    state->mode = mode;
    state->predictor = 0;
    state->index = 0;
    state->reserved = 0;
    return 0;
}

} // namespace

extern "C" int HI_VOICE_DecReset(HI_VOICE_STATE* state, int mode) { return reset(state, mode); }

extern "C" int HI_VOICE_EncReset(HI_VOICE_STATE* state, int mode) { return reset(state, mode); }

extern "C" int HI_VOICE_DecodeFrame(HI_VOICE_STATE* state, const uint8_t* frame, int16_t* samples, int16_t* count)
{
    if (!state || !frame || !samples || !count || !knownMode(state->mode))
        return -1;
    if (frame[0] != 0x00 || frame[1] != 0x01)
        return -1;
    // The caller must supply the whole frame, as no length is passed in, and room for the samples:
    // up to 510 for G.711.
    const int bytes = 2 * frame[2];
    const uint8_t* payload = frame + HI_VOICE_HEADER_BYTES;
    int n = 0;
    switch (state->mode)
    {
    case HI_VOICE_MODE_G711A:
        for (; n < bytes; ++n)
            samples[n] = audiocodecs::alawToLinear(payload[n]);
        break;
    case HI_VOICE_MODE_G711U:
        for (; n < bytes; ++n)
            samples[n] = audiocodecs::ulawToLinear(payload[n]);
        break;
    default:
        // The block starts from its own 4-byte header, so decoding does not use the predictor or
        // index held in the state.
        n = bytes >= 4 ? audiocodecs::imaDecodeBlock(payload, size_t(bytes), samples) : 0;
        if (n < 0)
            return -1;
        break;
    }
    *count = int16_t(n);
    return 0;
}

extern "C" int HI_VOICE_EncodeFrame(HI_VOICE_STATE* state, const int16_t* samples, uint8_t* frame, int16_t* length)
{
    if (!state || !samples || !frame || !length || !knownMode(state->mode))
        return -1;
    const int n = *length;
    if (n <= 0 || n > HI_VOICE_MAX_FRAME_SAMPLES)
        return -1;
    uint8_t* payload = frame + HI_VOICE_HEADER_BYTES;
    int bytes = 0;
    if (state->mode == HI_VOICE_MODE_ADPCM)
    {
        // The first sample goes in the header; an odd count leaves the last nibble 0.
        audiocodecs::ImaState s = {samples[0], state->index};
        payload[0] = uint8_t(samples[0] & 0xFF);
        payload[1] = uint8_t((samples[0] >> 8) & 0xFF);
        payload[2] = uint8_t(s.index);
        payload[3] = 0;
        bytes = 4;
        for (int i = 1; i < n; i += 2)
        {
            const unsigned low = audiocodecs::imaCompress(&s, samples[i]);
            const unsigned high = i + 1 < n ? audiocodecs::imaCompress(&s, samples[i + 1]) : 0;
            payload[bytes++] = uint8_t(low | (high << 4));
        }
        // The next frame reads back only the index; its predictor starts from its own first
        // sample.
        state->predictor = s.predictor;
        state->index = s.index;
    }
    else
    {
        for (; bytes < n; ++bytes)
            payload[bytes] = state->mode == HI_VOICE_MODE_G711A ? audiocodecs::linearToAlaw(samples[bytes]) : ulawCompress(samples[bytes]);
    }
    // The header counts 16-bit words, so the payload must be even: 81 G.711 samples are padded to
    // 82 bytes, 41 words. The 480-sample limit keeps the count within one byte.
    if (bytes & 1)
        payload[bytes++] = state->mode == HI_VOICE_MODE_G711U ? 0xFF : 0xD5;
    frame[0] = 0x00;
    frame[1] = 0x01;
    frame[2] = uint8_t(bytes / 2);
    frame[3] = 0x00;
    *length = int16_t(HI_VOICE_HEADER_BYTES + bytes);
    return 0;
}
