// Feeds arbitrary bytes to AAC_DEC_Decode in pieces whose sizes come from the
// input itself. Each call's PCM region ends exactly where the heap block ends,
// sized for the frames that call could complete, so the sanitizers catch any
// write past what a caller would have provided.
#include "aacdec/aacdec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {
constexpr size_t kMaxPiece = 65536;
// A decodable block takes at least 4 bytes; a stereo frame is 4096 PCM bytes.
constexpr size_t pcmBound(size_t n) { return ((n + AAC_DEC_INPUT_BUFFER_SIZE) / 4 + 1) * 4096; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint8_t* pcm = static_cast<uint8_t*>(std::malloc(pcmBound(kMaxPiece)));
    if (size < 2 || !pcm) return 0;
    void* h = nullptr;
    if (AAC_DEC_Init(&h) != 0) return 0;
    // The first two bytes pick the cut pattern: pieces of up to 16 bytes, up to
    // 2 KiB, up to 20 KB (several passes in one call), or all in one call.
    const unsigned seed = data[0] | (data[1] << 8);
    data += 2;
    size -= 2;
    static const size_t kLargest[4] = {16, 2048, 20000, kMaxPiece};
    const size_t largest = kLargest[seed >> 14];
    unsigned state = seed * 2654435761u + 1;
    size_t pos = 0;
    while (pos < size) {
        state = state * 1103515245u + 12345u;
        size_t n = largest == kMaxPiece ? size - pos : 1 + (state >> 8) % largest;
        if (n > size - pos) n = size - pos;
        if (n > kMaxPiece) n = kMaxPiece;
        // The piece in its own block so reads past it are caught too.
        std::vector<uint8_t> piece(data + pos, data + pos + n);
        const size_t room = pcmBound(n);
        AAC_DEC_OUTPUT out{pcm + pcmBound(kMaxPiece) - room, 0, 0, 0, 0, 0};
        const int32_t r = AAC_DEC_Decode(h, piece.data(), static_cast<int32_t>(n), &out);
        if (r != 0 && r != 1 && r != 2 && r != 5 && r != 6) __builtin_trap();
        if (out.outputLength < 0 || static_cast<size_t>(out.outputLength) > room) __builtin_trap();
        pos += n;
    }
    AAC_DEC_Cleanup(&h);
    return 0;
}
