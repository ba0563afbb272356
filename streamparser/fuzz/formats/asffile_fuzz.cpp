// The ASF file reader over the input written to a temporary file, every frame read back.
#include "../containers/FileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzFile(9, data, size);
    return 0;
}
