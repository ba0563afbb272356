// A bulk-transfer stream cut into blocks by the input's first bytes, through the frame parser.
#include <cstddef>
#include <cstdint>

#include "Frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes, high byte first, choose a block size from 1 to kTransferBytes; the + 1
    // keeps it from being zero, which would stop the outer loop advancing.
    size_t piece = (static_cast<size_t>(data[0]) << 8 | data[1]) % caddow::kTransferBytes + 1;
    data += 2;
    size -= 2;
    caddow::FrameParser parser;
    for (size_t at = 0; at < size;) {
        size_t n = size - at < piece ? size - at : piece;
        size_t pos = 0;
        // feed() may stop partway through a block, so the remainder is offered again from the
        // count it reported in used.
        while (pos < n) {
            size_t used = 0;
            auto r = parser.feed(data + at + pos, n - pos, used);
            pos += used;
            if (r == caddow::FrameParser::Result::Frame) {
                // The volatile sink forces these reads to happen.
                volatile uint32_t sink = parser.tailLength() + parser.data()[0] * 0 + parser.head().frameLength;
                (void)sink;
                if (parser.dataLength() > caddow::kMaxFrameData) __builtin_trap();
            }
        }
        at += n;
    }
    return 0;
}
