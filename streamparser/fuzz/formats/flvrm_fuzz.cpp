// FLV, RealMedia and H3c streams: the first byte picks the format, the rest is pushed in blocks.
#include "../containers/StreamFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int types[] = {18, 30, 135};
    if (size < 1)
        return 0;
    fuzzStream(types[data[0] % 3], data + 1, size - 1);
    return 0;
}
