// Other makers' private streams: the first byte picks the format, the rest is pushed in blocks.
#include "../containers/StreamFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int types[] = {129, 130, 131, 132, 133, 134, 137, 138, 139, 142, 143, 144};
    if (size < 1)
        return 0;
    fuzzStream(types[data[0] % (sizeof types / sizeof types[0])], data + 1, size - 1);
    return 0;
}
