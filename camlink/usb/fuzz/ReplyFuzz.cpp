// Recorder replies as they come off the wire, through every reply parser.
#include <cstddef>
#include <cstdint>

#include "Replies.h"
#include "WideText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!data) return 0;
    // Input beyond 1024 bytes is ignored: 3000 bytes are decoded as 1024.
    std::u16string reply = caddow::decodeReply(data, size < 1024 ? size : 1024);
    caddow::classify(reply);
    // The offsets are fixed whatever the reply's length, so short replies also exercise positions
    // past their end.
    caddow::numberAt(reply, 15, 5);
    caddow::numberAt(reply, 18, 5);
    caddow::numberAt(reply, 16, 15);
    DSJ_FileInfo info{};
    caddow::parseFileEntry(reply, info);
    DSJ_Time t{};
    caddow::parseTimeReply(reply, t);
    DSJ_PlatformInfo pi{};
    caddow::parsePlatformInfo(reply, pi);
    DSJ_NetConnConf nc{};
    caddow::parseNetConnConf(reply, nc);
    // Exactly the capacity passed to copyTextFrom, terminator included or not, so an overrun would
    // leave the array.
    char16_t out[64];
    caddow::copyTextFrom(reply, 10, out, 64);
    return 0;
}
