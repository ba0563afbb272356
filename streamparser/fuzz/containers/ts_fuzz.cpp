#include "FileFuzz.h"
#include "StreamFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzStream(12, data, size);
    // The same bytes as a file: indexed, every frame gathered again from its packets.
    fuzzFile(12, data, size);
    return 0;
}
