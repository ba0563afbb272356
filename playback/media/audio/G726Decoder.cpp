#include "G726Decoder.h"

#include <cstdlib>

namespace Vidrel {
namespace Media {

namespace {

// Per code size: the quantizer's log output (12-bit two's complement), the scale factor
// multipliers and the speed-control function, indexed by code word.
struct G726Tables
{
    const int16_t* dqln;
    const int16_t* w;
    const int16_t* f;
};

const int16_t kDqln16[4] = {116, 365, 365, 116};
const int16_t kW16[4] = {-22, 439, 439, -22};
const int16_t kF16[4] = {0, 7, 7, 0};

const int16_t kDqln24[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
const int16_t kW24[8] = {-4, 30, 137, 582, 582, 137, 30, -4};
const int16_t kF24[8] = {0, 1, 2, 7, 7, 2, 1, 0};

const int16_t kDqln32[16] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
const int16_t kW32[16] = {-12, 18, 41, 64, 112, 198, 355, 1122, 1122, 355, 198, 112, 64, 41, 18, -12};
const int16_t kF32[16] = {0, 0, 0, 1, 1, 1, 3, 7, 7, 3, 1, 1, 1, 0, 0, 0};

const int16_t kDqln40[32] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429,
                             459,   488, 514, 539, 566, 566, 539, 514, 488, 459, 429,
                             395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
const int16_t kW40[32] = {14,  14,  24,  39,  40,  41,  58,  100, 141, 179, 219, 280, 358, 440, 529, 696,
                          696, 529, 440, 358, 280, 219, 179, 141, 100, 58,  41,  40,  39,  24,  14,  14};
const int16_t kF40[32] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 6,
                          6, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

const G726Tables& tablesFor(int bits)
{
    static const G726Tables t16 = {kDqln16, kW16, kF16};
    static const G726Tables t24 = {kDqln24, kW24, kF24};
    static const G726Tables t32 = {kDqln32, kW32, kF32};
    static const G726Tables t40 = {kDqln40, kW40, kF40};
    switch (bits)
    {
    case 2:
        return t16;
    case 3:
        return t24;
    case 4:
        return t32;
    default:
        return t40;
    }
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

int32_t bitLength(int32_t magnitude)
{
    int32_t n = 0;
    for (; magnitude; magnitude >>= 1)
        ++n;
    return n;
}

// The floating representation of the standard: sign (bit 10), exponent (4 bits), mantissa (6 bits).
int32_t toFloat(int32_t sign, int32_t magnitude)
{
    const int32_t exp = bitLength(magnitude);
    const int32_t mant = magnitude ? (magnitude << 6) >> exp : 32;
    return (sign << 10) | (exp << 6) | mant;
}

// A predictor coefficient (16-bit two's complement) times a stored floating value.
int32_t fmult(int32_t coefficient, int32_t value)
{
    const int32_t as = coefficient < 0;
    const int32_t amag = as ? (-(coefficient >> 2)) & 8191 : coefficient >> 2;
    const int32_t aexp = bitLength(amag);
    const int32_t amant = amag ? (amag << 6) >> aexp : 32;
    const int32_t ws = as ^ (value >> 10);
    const int32_t wexp = ((value >> 6) & 15) + aexp;
    const int32_t wmant = (((value & 63) * amant) + 48) >> 4;
    const int32_t wmag = wexp <= 26 ? (wmant << 7) >> (26 - wexp) : ((wmant << 7) << (wexp - 26)) & 32767;
    return ws ? -wmag : wmag;
}

int16_t wrap16(int32_t v) { return int16_t(uint16_t(uint32_t(v) & 0xFFFF)); }

} // namespace

struct G726State
{
    int32_t initialised;
    int32_t codeBits;
    int32_t bitsNeeded;
    int32_t partial; // high bits of the code word in progress

    int32_t yl;  // slow scale factor, 19 bits
    int32_t yu;  // fast scale factor
    int32_t dms; // short- and long-term averages of the speed-control function
    int32_t dml;
    int32_t ap;  // speed control
    int32_t a[2]; // pole predictor coefficients
    int32_t b[6]; // zero predictor coefficients
    int32_t pk[2]; // signs of the last two partial reconstructions (1 negative)
    int32_t dq[6]; // quantized differences, floating
    int32_t sr[2]; // reconstructed signals, floating
    int32_t td;  // tone detected
    const G726Tables* tables;
};

namespace {

void reset(G726State* s)
{
    for (int i = 0; i < 6; ++i)
    {
        s->b[i] = 0;
        s->dq[i] = 32;
    }
    s->a[0] = s->a[1] = 0;
    s->sr[0] = s->sr[1] = 32;
    s->pk[0] = s->pk[1] = 0;
    s->yl = 34816;
    s->yu = 544;
    s->dms = s->dml = s->ap = s->td = 0;
    s->tables = &tablesFor(s->codeBits);
    s->bitsNeeded = s->codeBits;
    s->partial = 0;
    s->initialised = 1;
}

int16_t decodeWord(G726State* s, int32_t code)
{
    const G726Tables& t = *s->tables;
    const int32_t n = s->codeBits;

    // Signal estimate from the predictors.
    int32_t sezi = 0;
    for (int i = 0; i < 6; ++i)
        sezi += fmult(s->b[i], s->dq[i]);
    const int32_t sei = wrap16(sezi + fmult(s->a[1], s->sr[1]) + fmult(s->a[0], s->sr[0]));
    const int32_t sez = wrap16(sezi) >> 1;
    const int32_t se = sei >> 1;

    // Quantizer scale factor: the fast and slow factors mixed by the speed control, rounded from
    // the slow factor's full precision as ffmpeg's decoder does.
    const int32_t al = s->ap >= 256 ? 64 : s->ap >> 2;
    const int32_t y = (s->yl + (s->yu - (s->yl >> 6)) * al) >> 6;

    // Inverse adaptive quantizer.
    const int32_t dqs = code >> (n - 1);
    const int32_t dql = (t.dqln[code] + (y >> 2)) & 4095;
    const int32_t dqmag = (dql >> 11) ? 0 : ((128 + (dql & 127)) << 7) >> (14 - ((dql >> 7) & 15));
    const int32_t dq = dqs ? -dqmag : dqmag;

    // Reconstruction.
    const int32_t sr = wrap16(se + dq);
    const int32_t dqsez = wrap16(sez + dq);
    const int32_t pk0 = dqsez < 0;
    const int32_t sigpk = dqsez == 0;

    // Transition from a tone.
    const int32_t ylint = s->yl >> 15;
    const int32_t ylfrac = (s->yl >> 10) & 31;
    const int32_t thr2 = ylint > 9 ? 31 << 10 : (32 + ylfrac) << ylint;
    const int32_t tr = s->td == 1 && dqmag > ((thr2 + (thr2 >> 1)) >> 1);

    // Pole predictor.
    const int32_t fa1 = clamp(s->a[0], -8191, 8191) * 4;
    const int32_t uga2b = ((pk0 ^ s->pk[1]) ? -16384 : 16384) + ((pk0 ^ s->pk[0]) ? fa1 : -fa1);
    const int32_t a2t = s->a[1] + (sigpk ? 0 : uga2b >> 7) - (s->a[1] >> 7);
    const int32_t a2p = clamp(wrap16(a2t), -12288, 12288);
    const int32_t a1t = s->a[0] + (sigpk ? 0 : ((pk0 ^ s->pk[0]) ? -192 : 192)) - (s->a[0] >> 8);
    const int32_t a1ul = 15360 - a2p;
    const int32_t a1p = clamp(wrap16(a1t), -a1ul, a1ul);
    s->a[1] = tr ? 0 : a2p;
    s->a[0] = tr ? 0 : a1p;

    // Zero predictor, with the same leak at every rate as in ffmpeg's decoder.
    for (int i = 0; i < 6; ++i)
    {
        const int32_t ugb = dqmag == 0 ? 0 : ((dqs ^ (s->dq[i] >> 10)) ? -128 : 128);
        s->b[i] = tr ? 0 : wrap16(s->b[i] + ugb - (s->b[i] >> 8));
    }

    // Tone detection, speed control.
    const int32_t tdp = a2p < -11776;
    const int32_t fi = t.f[code];
    s->dms += ((fi << 9) - s->dms) >> 5;
    s->dml += ((fi << 11) - s->dml) >> 7;
    const int32_t difm = (s->dms << 2) - s->dml;
    const int32_t ax = (y >= 1536 && (difm < 0 ? -difm : difm) < (s->dml >> 3) && tdp == 0) ? 0 : 1;
    const int32_t app = s->ap + (((ax << 9) - s->ap) >> 4);
    s->ap = tr ? 256 : app;
    s->td = tr ? 0 : tdp;

    // Scale factors.
    // The log-scale step is negative for the small codes: scaled by multiplying, as a left shift
    // of a negative value is undefined.
    const int32_t yut = (y + ((int32_t(t.w[code]) * 32 - y) >> 5)) & 8191;
    s->yu = clamp(yut, 544, 5120);
    s->yl = (s->yl + s->yu + ((-s->yl) >> 6)) & 524287;

    // Histories.
    s->pk[1] = s->pk[0];
    s->pk[0] = pk0;
    s->sr[1] = s->sr[0];
    s->sr[0] = toFloat(sr < 0, sr < 0 ? (-sr) & 32767 : sr);
    for (int i = 5; i > 0; --i)
        s->dq[i] = s->dq[i - 1];
    s->dq[0] = toFloat(dqs, dqmag);

    return int16_t(clamp(sr * 4, -32768, 32767));
}

} // namespace

int g726Create(G726State** state)
{
    if (!state)
        return -2;
    *state = static_cast<G726State*>(std::calloc(1, sizeof(G726State)));
    if (!*state)
        return -2;
    (*state)->codeBits = 5;
    return 0;
}

void g726SetCodeSize(G726State* state, int bits)
{
    if (!state)
        return;
    state->codeBits = (bits >= 2 && bits <= 5) ? bits : 5;
    if (state->initialised)
    {
        state->tables = &tablesFor(state->codeBits);
        state->bitsNeeded = state->codeBits;
        state->partial = 0;
    }
}

int g726CodeWords(const G726State* state, int length)
{
    if (!state || length <= 0)
        return 0;
    const int64_t held = state->initialised ? state->codeBits - state->bitsNeeded : 0;
    return int((held + int64_t(length) * 8) / state->codeBits);
}

int g726Decode(G726State* s, const uint8_t* data, int length, G726Output* out)
{
    if (!s || !data || !out || !out->pcm)
        return -2;
    if (length <= 0)
        return -3;
    if (!s->initialised)
        reset(s);
    int32_t count = 0;
    for (int i = 0; i < length; ++i)
    {
        const int32_t byte = data[i];
        int32_t left = 8;
        while (left > 0)
        {
            const int32_t take = left < s->bitsNeeded ? left : s->bitsNeeded;
            s->partial = (s->partial << take) | ((byte >> (left - take)) & ((1 << take) - 1));
            left -= take;
            s->bitsNeeded -= take;
            if (s->bitsNeeded == 0)
            {
                out->pcm[count++] = decodeWord(s, s->partial);
                s->partial = 0;
                s->bitsNeeded = s->codeBits;
            }
        }
    }
    out->samples = count;
    return 0;
}

int g726Release(G726State** state)
{
    if (!state || !*state)
        return -2;
    std::free(*state);
    *state = nullptr;
    return 0;
}

} // namespace Media
} // namespace Vidrel
