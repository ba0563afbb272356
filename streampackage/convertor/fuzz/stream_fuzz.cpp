// A recording or stream pushed through the conversion manager into every target format: the
// converter's own transport and program streams, RTP, and the file containers through an output
// procedure. Byte 0 picks the format, byte 1 the block size; the rest is the source.
#include "StreamConvertor/ConvManager.h"

#include <cstddef>
#include <cstdint>

using namespace Orvex::StreamConvertor;

namespace {

volatile uint8_t g_sink;

void touch(const void* data, int length)
{
    if (!data || length <= 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    g_sink = static_cast<uint8_t>(g_sink + p[0] + p[length - 1]);
}

void onStream(const void* data, int length, void*) { touch(data, length); }
void onOutput(const uint8_t* data, int length, int64_t, int, void*) { touch(data, length); }

const int kTypes[] = {0, 15, 1, 16, 4, 5, 2, 21, 22, 20, 3, 10, 17, 18, 6, 7, 11, 13};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int type = kTypes[data[0] % (sizeof kTypes / sizeof *kTypes)];
    const size_t block = 1 + size_t(data[1]) * 37;
    data += 2;
    size -= 2;
    CStreamConvManager* m = CStreamConvManager::instance();
    ConvContext* ctx = nullptr;
    if (m->openToStream(0, type, onStream, nullptr, &ctx) != convOk
        && m->openToProc(type, onOutput, nullptr, &ctx, 0) != convOk)
        return 0;
    for (size_t at = 0; at < size; at += block) {
        const size_t n = size - at < block ? size - at : block;
        if (m->inputData(ctx, data + at, static_cast<int>(n)) != convOk)
            break;
    }
    m->finish(ctx);
    m->destroyContext(ctx);
    return 0;
}
