/*
 * Changes the sample rate of mono 16-bit PCM, block by block, and folds stereo into mono. A state
 * is created, set up and then fed through resample(), which refuses it until setup has given it a
 * frame size. Phase, the last two input samples and the filter ring stay in the state, so a stream
 * may be cut into blocks anywhere between samples. Rising rates interpolate and then filter,
 * falling rates only interpolate, and equal rates copy.
 */
#include "StreamConvertor/AudioTranscode.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace StreamConvertor {

namespace {

int16_t clip16(int64_t v)
{
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Quadratic interpolation between s2, s1 and x at phase t (0..32767).
int16_t interpolate(const ResampleState* s, int32_t phase, int16_t x)
{
    // Scales the phase to 15 bits. The callers keep phase below outRate, so the result stays at
    // 32767 or less and fits.
    const int16_t t = static_cast<int16_t>(static_cast<int64_t>(phase) * 32768 / s->outRate);
    const int16_t t2 = static_cast<int16_t>((static_cast<int32_t>(t) * t) >> 15);
    // 64-bit sums: (t2 + t) * x alone can exceed 32 bits at full scale.
    const int64_t y = ((((int64_t(t2) - t) * s->s2 + (int64_t(t2) + t) * x) >> 1) - int64_t(t2) * s->s1) >> 15;
    // At phase 0 this is s1 itself, and near the end it approaches x. Halfway, with s2 = 0, s1 =
    // 100 and x = 200, y is 50 and the result 150.
    return clip16(y + s->s1);
}

} // namespace

int resampleCreate(ResampleState** out)
{
    if (!out)
        return -1;
    // Zeroed memory gives a silent history and phase 0, so the first output samples rise from
    // silence. The caller frees it with resampleDestroy().
    auto* s = static_cast<ResampleState*>(std::calloc(1, sizeof(ResampleState)));
    if (!s)
        return -1;
    s->inRate = 8000;
    s->outRate = 8000;
    *out = s;
    return 0;
}

int resampleDestroy(ResampleState* state)
{
    if (!state)
        return -1;
    std::free(state);
    return 0;
}

int resampleSetup(ResampleState* s, const ResampleConfig& c)
{
    if (!s)
        return -1;
    if (c.inRate < 0 || c.outRate < 0)
        return -1;
    // No pair of audio rates rises by more than 64 times (8 kHz to 48 kHz is 6): such a pair comes
    // from a damaged header and would turn every input sample into thousands of output samples.
    if (int64_t(c.outRate) > int64_t(c.inRate) * 64 && c.inRate > 0)
        return -1;
    if (c.bytesPerFrame < 2)
        return -2;
    s->inRate = c.inRate;
    s->outRate = c.outRate;
    s->bytesPerFrame = c.bytesPerFrame;
    if (c.inRate < c.outRate) {
        const double pi = 3.14159265358979323846;
        // Cutoff in radians per output sample, 200 Hz below half the input rate, to remove the
        // images that interpolation leaves. For 8000 to 16000 it is 3800 / 16000 * 2 pi, about
        // 1.49.
        const double fc = (c.inRate * 0.5 - 200.0) / c.outRate * 2.0 * pi;
        // The filter is symmetric, so half of it is computed and mirrored. x always ends in .5 and
        // therefore never divides by zero.
        for (int i = 0; i < 32; ++i) {
            const double x = i - 31.5;
            const double w = (1.0 - std::cos(2.0 * pi * i / 63.0)) * 0.5;
            double h = std::sin(fc * x) / (x * pi) * w * 32768.0;
            h = h >= 0 ? h - 0.5 : h + 0.5;
            if (h > 32767.0)
                h = 32767.0;
            if (h < -32768.0)
                h = -32768.0;
            const int16_t tap = static_cast<int16_t>(h);
            s->taps[i] = tap;
            s->taps[63 - i] = tap;
        }
    }
    return 0;
}

int16_t resampleFilter(ResampleState* s, int16_t sample)
{
    s->ring[s->ringIndex] = sample;
    // After the step the index points at the oldest of the 64 samples, where the sum below begins.
    s->ringIndex = (s->ringIndex + 1) & 63;
    int32_t sum = 0;
    // Tap 63 mirrors tap 0, whose window weight is zero, so 63 terms are enough. The shift by 6
    // before adding keeps the sum within 32 bits, and the final 9 completes the 15 bits of tap
    // scaling.
    for (int k = 0; k < 63; ++k)
        sum += (static_cast<int32_t>(s->taps[k]) * s->ring[(s->ringIndex + k) & 63]) >> 6;
    return clip16(sum >> 9);
}

int resample(ResampleState* s, const PcmBlock* in, PcmBlock* out)
{
    if (!s || !in || !out || !in->data || !out->data)
        return -1;
    if (in->length <= 0)
        return -2;
    if (in->bytesPerFrame < 2)
        return -3;
    if (in->channels != 1)
        return -4;
    if (s->inRate <= 0 || s->outRate <= 0 || s->bytesPerFrame < 2 || out->length < 0)
        return -1;

    const int64_t inSamples = (in->length - 2) / in->bytesPerFrame + 1;
    // Upper bound of the samples this call writes, so a short output area is refused, never overrun.
    const int64_t maxOut = s->inRate >= s->outRate ? inSamples : (inSamples + 1) * s->outRate / s->inRate + 2;
    // Refusing here, before any state or output field changes, lets the caller retry with more
    // room. 160 samples from 8000 to 16000 reserve 161 * 2 + 2 = 324 places for the 320 written.
    if ((out->length & ~1) + maxOut * s->bytesPerFrame > out->capacity)
        return -5;

    out->sampleRate = s->outRate;
    out->bitsPerSample = 16;
    out->bytesPerFrame = s->bytesPerFrame;
    out->channels = 1;

    // Output is appended at out->length, so the caller must set that to 0 for a fresh block.
    auto put = [&](int16_t v) {
        std::memcpy(out->data + (out->length & ~1), &v, 2);
        out->length += s->bytesPerFrame;
    };

    for (int32_t off = 0; off + 2 <= in->length; off += in->bytesPerFrame) {
        int16_t x;
        std::memcpy(&x, in->data + off, 2);
        if (s->inRate > s->outRate) {
            // Falling rates skip inputs while the phase is at or past outRate. From 16000 to 8000
            // the phase goes 0, 8000, 0, so every second input gives a sample.
            if (s->phase < s->outRate) {
                put(interpolate(s, s->phase, x));
                s->phase += s->inRate;
            }
            s->phase -= s->outRate;
            s->s2 = s->s1;
            s->s1 = x;
        } else if (s->inRate == s->outRate) {
            put(x);
        } else {
            // Rising rates give at least one sample per input. From 8000 to 16000 the phase runs
            // 0, 8000 and stops at 16000, which is two, and the subtraction below brings it back
            // under outRate.
            do {
                put(resampleFilter(s, interpolate(s, s->phase, x)));
                s->phase += s->inRate;
            } while (s->phase < s->outRate);
            s->s2 = s->s1;
            s->s1 = x;
            s->phase -= s->outRate;
        }
    }
    if (s->inRate == s->outRate)
        s->s1 = s->s2 = 0;
    return 0;
}

int resampleDelay90k(const ResampleState* s)
{
    if (!s || s->inRate <= 0 || s->outRate <= 0 || s->inRate == s->outRate)
        return 0;
    // The interpolation gives the previous input sample at phase 0; rising, the 64-tap filter
    // behind it adds its centre, 31.5 output samples.
    double seconds = 1.0 / s->inRate;
    if (s->inRate < s->outRate)
        seconds += 31.5 / s->outRate;
    // For 8000 to 16000 this is 125 us plus 1968.75 us, 188.4 ticks, returned as 188.
    return int(seconds * 90000.0 + 0.5);
}

// Works in place, since the write index i never passes the read index 2 * i. The channels are
// added without halving and then clipped, so 20000 + 20000 gives 32767. Lengths are in bytes, and
// any pair other than 2 to 1 leaves the samples alone.
int convertChannels(int16_t* samples, int length, int fromChannels, int toChannels)
{
    if (!samples || fromChannels == toChannels || fromChannels != 2 || toChannels != 1)
        return length;
    const int frames = length / 4;
    for (int i = 0; i < frames; ++i)
        samples[i] = clip16(int32_t(samples[2 * i]) + samples[2 * i + 1]);
    return length / 2;
}

} // namespace StreamConvertor
} // namespace Orvex
