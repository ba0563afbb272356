#include "Infra/String.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// Walks the text character by character: the decoder never reads past the terminator and each
// decoded character advances by 1 to 3 bytes that lie inside the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* p = text.c_str();
  const char* end = p + std::char_traits<char>::length(p);
  while (p < end) {
    int count = -1;
    const uint16_t value = Orvex::Infra::decodeUtf8Char(p, count);
    if (count < 0 || count > 3) {
      std::abort();
    }
    if (value == 0) {
      break;
    }
    if (count == 0 || p + count > end) {
      std::abort();
    }
    p += count;
  }
  return 0;
}
