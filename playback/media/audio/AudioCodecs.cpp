/*
 * Turns compressed or raw audio frames into PCM in the block the caller hands over, with one
 * Decode per codec class. CAudioDecode fills in the block's data pointer, capacity and format
 * first; a codec then checks the frame's length against that capacity, writes its samples and sets
 * the block's length. That caller looks only at the sign of the result: zero or less means no
 * audio. G.711, Microsoft ADPCM and the PCM classes keep nothing between frames, while CG726 holds
 * decoder state per channel and has to be opened before its first frame.
 */
#include "AudioCodecs.h"

#include "Common/PlayCommon.h"

#include "audiocodecs/G711.h"

#include <array>
#include <cstring>

namespace Vidrel {
namespace Media {

namespace {

// The law is a template argument so that one loop builds both tables at compile time. With 256
// entries, a uint8_t code cannot index past the end.
template <int16_t (*Law)(uint8_t)>
constexpr std::array<int16_t, 256> expansionTable()
{
    std::array<int16_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[size_t(i)] = Law(uint8_t(i));
    return t;
}

constexpr std::array<int16_t, 256> kAlaw = expansionTable<audiocodecs::alawToLinear>();
constexpr std::array<int16_t, 256> kUlaw = expansionTable<audiocodecs::ulawToLinear>();

// Writes count samples without knowing the size of output, so the caller must have room for 2 *
// count bytes.
int expand(const std::array<int16_t, 256>& table, const uint8_t* codes, int16_t* output, int count, int* bytes)
{
    if (!codes || !output || !bytes)
        return -1;
    if (count <= 0)
        return -2;
    for (int i = 0; i < count; ++i)
        output[i] = table[codes[i]];
    *bytes = 2 * count;
    return 1;
}

// One code byte grows into a two-byte sample, hence the limit of half the capacity: a block of
// 65536 bytes takes at most 32767 codes. An empty frame skips expand, which would answer -2, and
// returns 0 with the block's length set to 0.
int decodeG711(const std::array<int16_t, 256>& table, SourceFrameInfo* frame, DecodedAudio* block)
{
    const int64_t length = frame->bodyLength;
    if (length >= block->capacity / 2)
        return -1;
    int bytes = 0;
    if (length > 0 && expand(table, frame->frameBody, reinterpret_cast<int16_t*>(block->data), int(length), &bytes) != 1)
        return -1;
    block->length = bytes;
    // The block arrives with the depth of the coded frame. It must say 16 from here on, or the
    // scaling step would treat the samples as single bytes.
    if (block->bitsPerSample == 8)
        block->bitsPerSample = 16;
    return block->length;
}

// Microsoft ADPCM coefficient pairs, divided by 4, and the step adaptation by code.
const int32_t kAdpcmCoeff1[7] = {64, 128, 0, 48, 60, 115, 98};
const int32_t kAdpcmCoeff2[7] = {0, -64, 0, 16, 0, -52, -58};
// Indexed by the raw 4-bit code, in units of 1/256. Codes for small steps shrink delta (230/256 is
// about 0.9); code 8, the largest negative step, triples it (768/256).
const int32_t kAdpcmAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
const int32_t kAdpcmHeaderBytes = 7;
const int32_t kAdpcmMaxDelta = 2796202; // the largest delta whose adaptation cannot overflow

// Assembles the value bytewise, so the address needs no alignment. The bytes FE FF give 0xFFFE,
// which is -2.
int16_t readLe16(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }

int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

} // namespace

// Shares its table with CG711a::Decode but has no capacity check; output must hold count samples.
int g711aExpand(const uint8_t* codes, int16_t* output, int count, int* bytes)
{
    return expand(kAlaw, codes, output, count, bytes);
}

int g711uExpand(const uint8_t* codes, int16_t* output, int count, int* bytes)
{
    return expand(kUlaw, codes, output, count, bytes);
}

int CG711a::Decode(SourceFrameInfo* frame, DecodedAudio* block) { return decodeG711(kAlaw, frame, block); }

int CG711u::Decode(SourceFrameInfo* frame, DecodedAudio* block) { return decodeG711(kUlaw, frame, block); }

// ---------------------------------------------------------------------------------------------
// G.726

CG726::CG726() : m_pState{nullptr, nullptr}, m_nEncodeType(-1), m_nCodeBits(5) {}

CG726::~CG726() { Close(); }

int CG726::Open()
{
    if (!m_pState[0] && g726Create(&m_pState[0]) != 0)
        return -1;
    return 1;
}

// Writes the 16-bit depth into the frame as well as the block, so a caller that needs its record
// unchanged must pass a copy.
int CG726::Decode(SourceFrameInfo* frame, DecodedAudio* block)
{
    block->bitsPerSample = 16;
    frame->bitsPerSample = 16;
    const bool stereo = frame->maTotalChannels == 2;
    // The code size is chosen only when the type changes. The initial -1 makes the first frame go
    // through here; types 11 and 27 take the default of 5 bits.
    if (frame->encodeType != m_nEncodeType)
    {
        m_nEncodeType = frame->encodeType;
        if (stereo && !m_pState[1])
            g726Create(&m_pState[1]);
        switch (m_nEncodeType)
        {
        case 28:
            m_nCodeBits = 4; // 32 kbit/s
            break;
        case 29:
            m_nCodeBits = 3; // 24 kbit/s
            break;
        case 30:
            m_nCodeBits = 2; // 16 kbit/s
            break;
        default:
            m_nCodeBits = 5; // 40 kbit/s
            break;
        }
        g726SetCodeSize(m_pState[0], m_nCodeBits);
        g726SetCodeSize(m_pState[1], m_nCodeBits);
    }
    // G.726 predicts each sample from earlier ones, so the two channels of a stereo stream must
    // not share a state.
    G726State* state = (frame->maCurChannel != 0 && stereo) ? m_pState[1] : m_pState[0];
    if (!state)
        return -1;
    // Refused whole, before the state moves, when its samples would not fit the block.
    if (g726CodeWords(state, int(frame->bodyLength)) > block->capacity / 2)
        return -1;
    G726Output out = {reinterpret_cast<int16_t*>(block->data), 0, 0};
    if (g726Decode(state, frame->frameBody, int(frame->bodyLength), &out) != 0 || out.samples <= 0)
        return -1;
    block->length = 2 * out.samples;
    return block->length;
}

int CG726::Close()
{
    g726Release(&m_pState[0]);
    g726Release(&m_pState[1]);
    // Forgetting the type makes the next Decode run its setup again, so that a state created by a
    // later Open gets its code size.
    m_nEncodeType = -1;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Microsoft ADPCM

int CMSAdpcm::Decode(SourceFrameInfo* frame, DecodedAudio* block)
{
    // Held in 64 bits so that the multiplication by 4 in the size check cannot overflow. A frame
    // of 256 bytes needs 4 + 249 * 4 = 1000 bytes.
    const int64_t length = frame->bodyLength;
    const uint8_t* in = frame->frameBody;
    if (length >= block->capacity || !in || length < kAdpcmHeaderBytes)
        return -1;
    // Two samples from the header and two per byte after it must fit the block.
    if (4 + (length - kAdpcmHeaderBytes) * 4 > block->capacity)
        return -1;
    const int predictor = in[0];
    if (predictor > 6)
    {
        PLAY_LOG(PLAY_LOG_WARN, "ERROR: block_predictor[0] = %d\n", predictor);
        return 0;
    }
    const int32_t c1 = kAdpcmCoeff1[predictor];
    const int32_t c2 = kAdpcmCoeff2[predictor];
    int32_t delta = readLe16(in + 1);
    int32_t sample1 = readLe16(in + 3);
    int32_t sample2 = readLe16(in + 5);
    int16_t* out = reinterpret_cast<int16_t*>(block->data);
    int32_t n = 0;
    // The header stores the newer sample first; playback order is the reverse.
    out[n++] = int16_t(sample2);
    out[n++] = int16_t(sample1);
    for (int64_t i = kAdpcmHeaderBytes; i < length; ++i)
    {
        // The high half of each byte is the earlier sample.
        for (int shift = 4; shift >= 0; shift -= 4)
        {
            const int32_t code = (in[i] >> shift) & 0x0F;
            const int32_t signedCode = code & 8 ? code - 16 : code;
            // Dividing by 64 matches the coefficients' scale. With predictor 0, sample1 = 100,
            // delta = 16 and code 3, this gives 100 * 64 / 64 + 3 * 16 = 148; delta then becomes
            // 16 * 230 >> 8 = 14 and is raised back to 16.
            const int32_t prediction = clamp16((sample1 * c1 + sample2 * c2) / 64 + signedCode * delta);
            sample2 = sample1;
            sample1 = prediction;
            out[n++] = int16_t(prediction);
            delta = (delta * kAdpcmAdaptation[code]) >> 8;
            if (delta < 16)
                delta = 16;
            else if (delta > kAdpcmMaxDelta)
                delta = kAdpcmMaxDelta;
        }
    }
    block->bitsPerSample = 16;
    block->length = 2 * n;
    return block->length;
}

// ---------------------------------------------------------------------------------------------
// PCM and talk audio

int CPCM16::Decode(SourceFrameInfo* frame, DecodedAudio* block)
{
    const int64_t length = frame->bodyLength;
    if (length >= block->capacity || !frame->frameBody || !block->data)
        return -1;
    std::memcpy(block->data, frame->frameBody, size_t(length));
    block->length = int32_t(length);
    // Returns the capacity, not the length, so an empty frame still counts as decoded.
    return block->capacity;
}

int CPCM8::Decode(SourceFrameInfo* frame, DecodedAudio* block)
{
    const int64_t length = frame->bodyLength;
    if (length > block->capacity || !frame->frameBody || !block->data)
        return -1;
    // Signed 8-bit samples become unsigned ones.
    for (int64_t i = 0; i < length; ++i)
        block->data[i] = uint8_t(frame->frameBody[i] ^ 0x80);
    block->length = int32_t(length);
    return block->capacity;
}

int CTalkAudio::Open()
{
    PLAY_TRACE(trace, "CTalkAudio::Open");
    trace.print(" ");
    return 1;
}

int CTalkAudio::Decode(SourceFrameInfo* frame, DecodedAudio* block)
{
    PLAY_TRACE(trace, "CTalkAudio::Decode");
    trace.print("len:%u", frame->bodyLength);
    const int64_t length = frame->bodyLength;
    // Unlike the PCM classes, accepts a null body when the frame is empty.
    if (length >= block->capacity || (length > 0 && !frame->frameBody))
        return -1;
    if (length > 0)
        std::memcpy(block->data, frame->frameBody, size_t(length));
    block->length = int32_t(length);
    return block->capacity;
}

int CTalkAudio::Close()
{
    PLAY_TRACE(trace, "CTalkAudio::Close");
    trace.print(" ");
    return 1;
}

} // namespace Media
} // namespace Vidrel
