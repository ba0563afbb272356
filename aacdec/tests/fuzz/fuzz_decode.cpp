// Feeds arbitrary bytes to AAC_DEC_Decode in pieces whose sizes come from the
// input itself. The PCM buffer is sized exactly for the frames one call can
// complete, so the sanitizers catch any write past it.
#include "aacdec/aacdec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    void* h = nullptr;
    if (AAC_DEC_Init(&h) != 0) return 0;
    // First two bytes pick the cut pattern.
    const unsigned seed = data[0] | (data[1] << 8);
    data += 2;
    size -= 2;
    unsigned state = seed * 2654435761u + 1;
    size_t pos = 0;
    while (pos < size) {
        state = state * 1103515245u + 12345u;
        size_t n = 1 + (state >> 8) % ((seed & 0x8000) ? 16 : 2048);
        if (n > size - pos) n = size - pos;
        // A decodable block takes at least 4 bytes; a stereo frame is 4096 PCM bytes.
        std::vector<uint8_t> pcm(((n + AAC_DEC_INPUT_BUFFER_SIZE) / 4) * 4096);
        // Input in its own block so reads past it are caught too.
        std::vector<uint8_t> chunk(data + pos, data + pos + n);
        AAC_DEC_OUTPUT out{pcm.data(), 0, 0, 0, 0, 0};
        const int32_t r = AAC_DEC_Decode(h, chunk.data(), static_cast<int32_t>(n), &out);
        if (r != 0 && r != 1 && r != 2 && r != 5 && r != 6) __builtin_trap();
        if (out.outputLength < 0 || static_cast<size_t>(out.outputLength) > pcm.size()) __builtin_trap();
        pos += n;
    }
    AAC_DEC_Cleanup(&h);
    return 0;
}
