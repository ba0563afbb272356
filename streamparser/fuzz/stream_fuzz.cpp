// Pushes the input through a stream parser: the first byte picks a preset type (or detection),
// the second the block size; every frame record is checked to lie inside memory it may read.
#include "StreamParser/StreamParser.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
const int kTypes[] = {0, 8, 194, 0, 8};

volatile uint8_t g_sink;

void touch(const SP_FrameInfo& f)
{
    if (f.frameData && f.frameDataLen > 0)
        g_sink = static_cast<uint8_t>(g_sink + f.frameData[0] + f.frameData[f.frameDataLen - 1]);
    if (f.frameBody && f.frameBodyLen > 0)
        g_sink = static_cast<uint8_t>(g_sink + f.frameBody[0] + f.frameBody[f.frameBodyLen - 1]);
    if (f.extData && f.extDataLen)
        g_sink = static_cast<uint8_t>(g_sink + f.extData[f.extDataLen - 1]);
    if (f.extText && f.extTextLen)
        g_sink = static_cast<uint8_t>(g_sink + f.extText[f.extTextLen - 1]);
    if (f.signData && f.signDataLen)
        g_sink = static_cast<uint8_t>(g_sink + f.signData[f.signDataLen - 1]);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const size_t block = 1 + (size_t(data[1]) * 37) % 5000;
    data += 2;
    size -= 2;
    int h = type ? SP_CreateStreamParserOfType(type, 1048576) : SP_CreateStreamParser(1048576);
    if (!h)
        return 0;
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    SP_SetDecryptKey(h, 1, key, 16);
    // Detection needs 4096 bytes: short inputs are repeated to get past it.
    size_t total = size < 4096 && size > 0 ? 4096 + size : size;
    for (size_t at = 0; at < total; at += block)
    {
        size_t n = block < total - at ? block : total - at;
        uint8_t* copy = new uint8_t[n];
        for (size_t k = 0; k < n; ++k)
            copy[k] = data[(at + k) % size];
        SP_InputData(h, copy, static_cast<int>(n));
        SP_FrameInfo f;
        while (SP_GetNextFrame(h, &f) == 0)
            touch(f);
        delete[] copy;
    }
    SP_Flush(h);
    SP_FrameInfo f;
    while (SP_GetNextFrame(h, &f) == 0)
        touch(f);
    SP_Destroy(h);
    return 0;
}
