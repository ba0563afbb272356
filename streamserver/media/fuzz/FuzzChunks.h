// Fuzz inputs cut into chunks, each behind a 16-bit big-endian length; a last chunk shorter than
// its length takes what is left.
#ifndef STREAMSVR_FUZZ_FUZZCHUNKS_H
#define STREAMSVR_FUZZ_FUZZCHUNKS_H

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<std::vector<uint8_t>> lengthPrefixedChunks(const uint8_t* data, size_t size, size_t at,
                                                              size_t most) {
  std::vector<std::vector<uint8_t>> chunks;
  while (at + 2 <= size && chunks.size() < most) {
    const size_t n = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    const size_t take = n < size - at ? n : size - at;
    chunks.emplace_back(data + at, data + at + take);
    at += take;
  }
  return chunks;
}

#endif
