// Audio frames through each of the converter's audio paths (to 16-bit PCM, to AAC, to Layer II,
// to A-law) with the source and target formats the input's first eight bytes pick, in frames
// of the length they pick, into output room they pick.
#include "StreamConvertor/AudioTranscode.h"

#include <cstddef>
#include <climits>
#include <cstdint>
#include <vector>

using namespace Orvex::StreamConvertor;

namespace {

// The tables mix usual values with ones no converter can use, such as 99, which is no
// AudioEncodeType, and zero or negative rates, so that refusals are exercised too.
const int32_t kEncodes[] = {kAudioPcm8, kAudioG711A, kAudioPcm16, kAudioG711U, kAudioAac, kAudioMpeg, 99};
const int32_t kRates[] = {8000, 16000, 11025, 22050, 32000, 44100, 48000, 0, -8000, 96000, 7, 1 << 30};
const int32_t kBits[] = {16, 8, 24, 0};
const int32_t kChannels[] = {1, 2, 0, 6};
const int kRooms[] = {1 << 16, 4096, 64, 1};

// The remainder makes every byte a valid index. Adding or removing a table entry changes what
// existing inputs select.
template <class T, size_t N>
T pick(const T (&table)[N], uint8_t b) { return table[b % N]; }

volatile uint8_t g_sink;

// Reads both ends of the output, so that a wrong pointer or length faults under a memory checker.
// The volatile sink keeps the compiler from dropping the reads.
void touch(const uint8_t* p, int n)
{
    if (p && n > 0)
        g_sink = static_cast<uint8_t>(g_sink + p[0] + p[n - 1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    const uint8_t* h = data;
    const int path = h[0] % 4;
    const int32_t encode = pick(kEncodes, h[1]);
    const int32_t inRate = pick(kRates, h[2]), outRate = pick(kRates, h[3]);
    const int32_t bits = pick(kBits, h[4]), channels = pick(kChannels, h[4] >> 4);
    // Between 1 and 1021 bytes; the added 1 keeps the frame loop moving when the byte is 0.
    const size_t frameLength = size_t(h[5]) * 4 + 1;
    // The frames may describe themselves differently from what the path was opened for.
    const int32_t frameRate = h[6] & 1 ? pick(kRates, h[6] >> 1) : inRate;
    // Bit 0 and bit 7 switch the two overrides on. With 0x81 the rate is entry 64 % 12 = 4, 32000,
    // and the channels entry 4 % 4 = 0, mono.
    const int32_t frameChannels = h[6] & 0x80 ? pick(kChannels, h[6] >> 5) : channels;
    const int room = pick(kRooms, h[7]);
    // Worked out in 64 bits because 2 * (1 << 30) for mono is already one above INT32_MAX; such a
    // rate becomes 0.
    const int64_t wanted = int64_t(2) * outRate * channels;
    const int bitRate = wanted > INT32_MAX || wanted < INT32_MIN ? 0 : static_cast<int>(wanted);
    data += 8;
    size -= 8;

    std::vector<uint8_t> out(static_cast<size_t>(room));
    CAudioToPcm pcm;
    CAudioToAac aac;
    CAudioToMpeg2 mpeg;
    CAudioToG711A alaw;
    switch (path) {
    case 0:
        if (pcm.create() != 0 || pcm.open({inRate, outRate, bits, channels}) != 0)
            return 0;
        break;
    case 1:
        if (aac.create() != 0 || aac.open({outRate, channels, bitRate, h[7] >> 4}) != 0)
            return 0;
        break;
    case 2:
        // These two classes report success as 1, the two above as 0, so the checks must not be
        // made alike.
        if (mpeg.create() != 1 || mpeg.open(encode, inRate, bits, channels, outRate) != 1)
            return 0;
        break;
    default:
        if (alaw.create() != 1 || alaw.open(encode, inRate, bits, channels, outRate) != 1)
            return 0;
        break;
    }

    for (size_t at = 0; at < size; at += frameLength) {
        const int n = static_cast<int>(size - at < frameLength ? size - at : frameLength);
        // A heap copy of the exact size lets a memory checker catch a read even one byte past the
        // frame.
        std::vector<uint8_t> frameBytes(data + at, data + at + n);  // exactly the frame, nothing after it
        SP_FrameInfo f{};
        f.frameType = 2;
        f.encodeType = encode;
        f.frameBody = f.frameData = frameBytes.data();
        f.frameBodyLen = f.frameDataLen = n;
        f.samplesPerSec = frameRate;
        f.bitsPerSample = bits;
        f.channels = frameChannels;
        // Set again for each frame, because convert replaces the room with the bytes written.
        int length = room;
        const uint8_t* produced = nullptr;
        switch (path) {
        case 0:
            if (pcm.convert(&f, out.data(), &length) == 0)
                touch(out.data(), length);
            break;
        case 1:
            if (aac.convert(&f, out.data(), &length) == 0)
                touch(out.data(), length);
            break;
        case 2:
            // Here the converter hands back a pointer to its output instead of filling out, so the
            // room does not apply and the check below leaves these paths aside.
            if (mpeg.convert(frameBytes.data(), n, &produced, &length) == 1)
                touch(produced, length);
            break;
        default:
            if (alaw.convert(frameBytes.data(), n, &produced, &length) == 1)
                touch(produced, length);
            break;
        }
        if (length > room && path < 2)
            __builtin_trap();  // more than the room it was given
    }
    return 0;
}
