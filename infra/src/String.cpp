#include "Infra/String.h"

namespace Orvex {
namespace Infra {

uint16_t decodeUtf8Char(const char* text, int& byteCount) {
  byteCount = 0;
  if (text == nullptr || text[0] == '\0') {
    return 0;
  }
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  int length;
  uint32_t value;
  if (lead < 0x80) {
    byteCount = 1;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else {
    // A continuation byte, or a lead byte of four or more bytes: no character of ours.
    return 0;
  }
  byteCount = length;
  // The whole sequence must lie inside the text, so that a caller advancing by byteCount never
  // steps past the terminator, even when a byte inside it is not a continuation byte.
  for (int i = 1; i < length; ++i) {
    if (text[i] == '\0') {
      return 0;
    }
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) {
      break;
    }
    value = (value << 6) | (b & 0x3F);
  }
  return static_cast<uint16_t>(value);
}

} // namespace Infra
} // namespace Orvex
