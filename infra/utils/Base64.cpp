/*
 * Converts bytes to Base64 text and back using lookup tables built during static initialization.
 * Encoding takes six bytes at a time while an 8-byte load fits, then groups of three, then a
 * padded tail. Decoding first measures the leading run of alphabet characters, so its loops can
 * use table values without checking for -1.
 */
#include "Utils/Base64.h"

#include <cstdint>
#include <cstring>

namespace Orvex {
namespace Utils {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  int8_t value[256];
  DecodeTable() {
    for (int i = 0; i < 256; ++i) {
      value[i] = -1;
    }
    // Stops at 64 to leave out the terminator of kAlphabet. The zero byte thus keeps -1, which is
    // what ends alphabetRun at the end of a string.
    for (int i = 0; i < 64; ++i) {
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
  }
};
const DecodeTable kDecode;

// Two characters for every 12-bit value, in text order: the encoder looks up 12 bits at a time.
struct PairTable {
  uint16_t pair[4096];
  PairTable() {
    for (int v = 0; v < 4096; ++v) {
      const unsigned char c[2] = {static_cast<unsigned char>(kAlphabet[v >> 6]),
                                  static_cast<unsigned char>(kAlphabet[v & 63])};
      // Copying bytes keeps the first character at the lower address on either byte order.
      std::memcpy(&pair[v], c, 2);
    }
  }
};
const PairTable kPairs;

inline uint64_t loadBigEndian64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Joins four pairs so that a lands at the lowest address once the result is copied to memory: that
// is the low end on little-endian machines and the high end otherwise.
inline uint64_t textOrder64(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return a | (b << 16) | (c << 32) | (d << 48);
#else
  return (a << 48) | (b << 32) | (c << 16) | d;
#endif
}

int alphabetRun(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  int n = 0;
  while (kDecode.value[p[n]] >= 0) {
    ++n;
  }
  return n;
}
} // namespace

int base64Encode(char* out, const unsigned char* in, int len) {
  char* o = out;
  int i = 0;
  // Six bytes into eight characters per step; the 8-byte load stays inside the input.
  const uint16_t* pair = kPairs.pair;
  // Only the top 48 of the 64 loaded bits are used, hence the shifts from 52 down to 16. With len
  // 8 this runs once, and the last two bytes go to the tail.
  for (; i + 8 <= len; i += 6) {
    const uint64_t v = loadBigEndian64(in + i);
    const uint64_t text = textOrder64(pair[(v >> 52) & 0xFFF], pair[(v >> 40) & 0xFFF], pair[(v >> 28) & 0xFFF],
                                      pair[(v >> 16) & 0xFFF]);
    std::memcpy(o, &text, 8);
    o += 8;
  }
  for (; i + 2 < len; i += 3) {
    // For example "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (i < len) {
    // One or two bytes are left; absent ones count as zero bits. A single "M" gives 19 and 16, so
    // "TQ==".
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < len) {
      v |= uint32_t(in[i + 1]) << 8;
    }
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = (i + 1 < len) ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  *o++ = '\0';
  return static_cast<int>(o - out);
}

int base64DecodedLength(const char* text) {
  // Rounds the run up to whole groups, so it can exceed what is written: a run of 2 gives 4, while
  // decoding writes one byte and the zero.
  return (alphabetRun(text) + 3) / 4 * 3 + 1;
}

int base64Decode(unsigned char* out, const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  int n = alphabetRun(text);
  unsigned char* o = out;
  int i = 0;
  for (; i + 3 < n; i += 4) {
    uint32_t v = (uint32_t(kDecode.value[p[i]]) << 18) | (uint32_t(kDecode.value[p[i + 1]]) << 12) |
                 (uint32_t(kDecode.value[p[i + 2]]) << 6) | uint32_t(kDecode.value[p[i + 3]]);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }
  int rest = n - i;
  // Two characters left yield one byte and three yield two. A lone one carries just 6 bits and is
  // dropped.
  if (rest >= 2) {
    uint32_t v = (uint32_t(kDecode.value[p[i]]) << 18) | (uint32_t(kDecode.value[p[i + 1]]) << 12);
    if (rest == 3) {
      v |= uint32_t(kDecode.value[p[i + 2]]) << 6;
    }
    *o++ = static_cast<unsigned char>(v >> 16);
    if (rest == 3) {
      *o++ = static_cast<unsigned char>(v >> 8);
    }
  }
  *o = 0;
  return static_cast<int>(o - out);
}

} // namespace Utils
} // namespace Orvex
