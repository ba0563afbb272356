// IVS metadata: the first byte picks the track type, the rest is the block.
#include "StreamParser/SPIvs.h"

#include <cstddef>
#include <cstdint>

namespace {
void touch(int, const void* records, int length, void*)
{
    if (records && length > 0)
        (void)static_cast<const volatile uint8_t*>(records)[length - 1];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    SP_ParseIVS(data + 1, static_cast<int>(size - 1), data[0] % 3, touch, nullptr);
    return 0;
}
