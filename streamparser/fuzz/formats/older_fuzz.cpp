// SSAV, HB, new-format and QZPT streams, and the old-format entry that finds them: the first byte
// picks the format.
#include "../containers/StreamFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int types[] = {149, 5, 4, 3, 194};
    if (size < 1)
        return 0;
    fuzzStream(types[data[0] % 5], data + 1, size - 1);
    return 0;
}
