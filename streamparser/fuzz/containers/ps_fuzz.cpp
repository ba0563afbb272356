#include "StreamFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzStream(7, data, size);
    fuzzStream(28, data, size);
    fuzzStream(31, data, size);
    fuzzStream(145, data, size);
    return 0;
}
