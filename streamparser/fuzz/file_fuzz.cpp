// Writes the input to a temporary file, indexes it with a file parser (format detected, or QZAV
// or the old format by the first byte) and reads every indexed frame back.
#include "IndexRun.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const int kTypes[] = {0, 8, 194};
    const int type = kTypes[data[0] % 3];
    static const std::string path = "/tmp/spfilefuzz-" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    IndexRun run;
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    int h = SP_CreateFileParserWithKey(type, path.c_str(), IndexRun::onIndex, nullptr, &run, key, 16);
    if (h)
        run.readBack(h);
    std::remove(path.c_str());
    return 0;
}
