// AVI, WAV, Star, Liyuan, Kaer and IFV streams: the first byte picks the format.
#include "../containers/StreamFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int types[] = {14, 17, 146, 147, 148, 140};
    if (size < 1)
        return 0;
    fuzzStream(types[data[0] % 6], data + 1, size - 1);
    return 0;
}
