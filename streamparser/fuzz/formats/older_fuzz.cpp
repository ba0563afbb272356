// SSAV, HB, new-format and QZPT streams: the first byte picks the format.
#include "../containers/StreamFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int types[] = {149, 5, 4, 3};
    if (size < 1)
        return 0;
    fuzzStream(types[data[0] % 4], data + 1, size - 1);
    return 0;
}
