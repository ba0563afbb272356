// The maker's program-stream, Star, Kaer and old-format file readers: the first byte picks the
// reader; the rest is the file, indexed and read back.
#include "../containers/FileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int types[] = {31, 146, 148, 194};
    if (size < 1)
        return 0;
    fuzzFile(types[data[0] % 4], data + 1, size - 1);
    return 0;
}
