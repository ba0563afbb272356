// Object-store upload internals visible to the library's own tests.
#pragma once

#include <cstdint>
#include <string>

namespace quillet {

constexpr std::uint64_t kChunkSize = 20ull * 1024 * 1024;
constexpr const char* kBoundary = "----------QZMSG33a816d302b6";

// Test hook: a smaller chunk lets the merge and retry paths run on small files (0 restores 20 MiB).
void setChunkSizeForTest(std::uint64_t bytes);

// "length" of the id request: a whole number of bytes is written without a fractional part.
std::string lengthText(double size);

}  // namespace quillet
