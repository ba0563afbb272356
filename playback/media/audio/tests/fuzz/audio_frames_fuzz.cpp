// Audio frames from outside: the codecs of the library's own code and the voice kit decode
// whatever a stream carries, and an outside decryption hook's part of a frame lies where the frame
// record says. Nothing may crash or write past a buffer.
//
// Input: a codec selector, channel flags, a scaling byte, then frames of [length byte][bytes]; for
// the decryption, the first two frames' lengths give the encrypted part's offset and length.
#include "AudioDecode.h"
#include "ThirdDecrypt.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const uint8_t kTypes[] = {7, 10, 11, 12, 13, 14, 16, 17, 18, 19, 22, 27, 28, 29, 30, 48};

int shrink(void*, const uint8_t* data, int length, uint8_t* out, int* outLength)
{
    const int n = length / 2;
    if (n > *outLength)
        return 0;
    std::memcpy(out, data, size_t(n));
    *outLength = n;
    return 1;
}

void* pipe()
{
    static int p;
    return &p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > (1u << 20))
        return 0;
    Vidrel::Media::CAudioDecode decode;
    decode.SetAudioScaling(float(data[2]) / 64.0f);
    const uint8_t type = kTypes[data[0] % sizeof kTypes];
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 3; at < size;)
    {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        frames.emplace_back(data + at + 1, data + at + 1 + n);
        at += n + 1;
    }
    for (std::vector<uint8_t>& body : frames)
    {
        Vidrel::SourceFrameInfo info;
        std::memset(&info, 0, sizeof info);
        info.frameType = Vidrel::FRAME_TYPE_AUDIO;
        info.encodeType = type;
        info.samplesPerSec = 8000;
        info.bitsPerSample = (data[1] & 1) ? 8 : 16;
        info.channels = (data[1] & 2) ? 2 : 1;
        info.maTotalChannels = (data[1] & 4) ? 2 : 1;
        info.maCurChannel = (data[1] & 8) ? 1 : 0;
        info.frameBody = info.frameData = body.data();
        info.bodyLength = info.frameLength = uint32_t(body.size());
        Vidrel::DecodedAudio block;
        std::memset(&block, 0, sizeof block);
        decode.Decode(&info, &block);
    }

    static const Vidrel::Play3rdDecryptHook hook = {9, nullptr, nullptr, &pipe, &shrink, nullptr};
    Vidrel::Media::register3rdDecryptHook(&hook);
    if (frames.size() >= 3)
    {
        Vidrel::Media::C3rdDecryptBase decrypt;
        std::vector<uint8_t>& body = frames[2];
        uint32_t length = uint32_t(body.size());
        decrypt.Decrypt(9, body.data(), &length, uint32_t(frames[0].size()) * 7, uint32_t(frames[1].size()) * 3);
    }
    return 0;
}
