// The bytes of test recordings: a pattern that differs per seed and per byte, shared by the
// tests and the writer process they start.
#ifndef VIDREL_RECORDERDISK_TESTS_PATTERN_H
#define VIDREL_RECORDERDISK_TESTS_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzfstest {

inline std::vector<uint8_t> pattern(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < bytes; ++i)
    {
        x = x * 1103515245u + 12345;
        out[i] = uint8_t(x >> 16);
    }
    return out;
}

} // namespace qzfstest

#endif
