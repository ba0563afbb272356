/*
 * Computes MD5 incrementally. update() counts the input in bits, completes a partly filled 64-byte
 * buffer first, runs transform() straight on whole blocks of the caller's data and keeps the
 * remainder. hex() pads the message through update() itself, stores the digest and sets finalized,
 * so further hex() calls repeat the same text. The next update() with data, or init(), starts
 * afresh.
 */
#include "Utils/Md5.h"

#include "Infra/Assert.h"

#include <cstdint>
#include <cstring>

namespace Orvex {
namespace Utils {

namespace {
struct Md5State {
  uint32_t state[4];
  uint32_t count[2]; // length in bits, low word first
  // Between calls this holds the (count / 8) % 64 bytes not yet transformed, from index 0 on.
  unsigned char buffer[64];
  unsigned char digest[16];
  // Set once digest is valid; state, count and buffer have been wiped by then and cannot be
  // continued.
  unsigned char finalized;
};
} // namespace

// Deriving from Md5State lets the file-local resetState() take the object although Internal is a
// private name of CMd5.
struct CMd5::Internal : Md5State {};

namespace {

inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4); // this platform is little-endian, as the digest's byte order is
  return v;
}

// n must lie in 1 to 31, since a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Bitwise choice without a branch: where x has a 1 the bit comes from y, elsewhere from z. MD5_G
// does the same with z choosing between x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Updates only a, and brings its own semicolons, so uses have none. Callers rotate the argument
// names from step to step instead of moving values between variables. Sums wrap modulo 2^32, as
// the algorithm needs.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                                   \
  a += f(b, c, d) + (x) + (t);                                                                             \
  a = rotl(a, s) + b;

// Transforms n consecutive 64-byte blocks.
void transform(uint32_t state[4], const unsigned char* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  while (blocks--) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
      x[i] = load32(data + 4 * i);
    }
    // The values from before the block are added back after the 64 steps, and the sums are the
    // input of the next block.
    const uint32_t sa = a, sb = b, sc = c, sd = d;
    // Each group of 16 steps uses every word of the block once, in its own order: for step i from
    // 0 the index is i, then (5i + 1) % 16, (3i + 5) % 16 and 7i % 16. Order, constants and shifts
    // all determine the digest, so no line can be moved or changed.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20)
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

    a += sa;
    b += sb;
    c += sc;
    d += sd;
    data += 64;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

void resetState(Md5State* s) {
  // Also clears the bit count and finalized, so it must come before the four starting words are
  // set.
  std::memset(s, 0, sizeof *s);
  s->state[0] = 0x67452301;
  s->state[1] = 0xefcdab89;
  s->state[2] = 0x98badcfe;
  s->state[3] = 0x10325476;
}
} // namespace

CMd5::CMd5() : m_internal(new Internal) {
  resetState(m_internal);
}

CMd5::~CMd5() {
  delete m_internal;
}

// Drops whatever was added so far, whether or not hex() was called.
void CMd5::init() {
  resetState(m_internal);
}

void CMd5::update(const unsigned char* data, unsigned int len) {
  // Returning before the finalized check means that an empty update after hex() leaves the
  // finished digest readable.
  if (data == nullptr || len == 0) {
    return;
  }
  Internal* s = m_internal;
  if (s->finalized) {
    resetState(s);
  }
  // Bytes already waiting in the buffer; taken before count is advanced below.
  unsigned int have = (s->count[0] >> 3) & 63;
  // Widening len before the shift keeps its upper bits: 0x20000000 bytes are 2^32 bits, which must
  // carry into the high word.
  uint64_t bits = (uint64_t(s->count[1]) << 32 | s->count[0]) + (uint64_t(len) << 3);
  s->count[0] = static_cast<uint32_t>(bits);
  s->count[1] = static_cast<uint32_t>(bits >> 32);
  if (have) {
    // With 60 bytes waiting and len 200, 4 bytes complete the buffer, 192 of the other 196 go
    // through as three blocks and 4 are kept.
    unsigned int need = 64 - have;
    if (len < need) {
      std::memcpy(s->buffer + have, data, len);
      return;
    }
    std::memcpy(s->buffer + have, data, need);
    transform(s->state, s->buffer, 1);
    data += need;
    len -= need;
  }
  if (len >= 64) {
    transform(s->state, data, len / 64);
    data += len & ~63u;
    len &= 63;
  }
  if (len) {
    // The buffer is empty at this point, so the remainder, at most 63 bytes, goes to its start.
    std::memcpy(s->buffer, data, len);
  }
}

void CMd5::hex(char* out) {
  ORVEX_ASSERT_MSG(out != nullptr, "hash != NULL");
  Internal* s = m_internal;
  if (!s->finalized) {
    // The message length is saved as little-endian bytes before padding, because the update()
    // calls below advance count too.
    unsigned char bits[8];
    for (int i = 0; i < 4; ++i) {
      bits[i] = static_cast<unsigned char>(s->count[0] >> (8 * i));
      bits[4 + i] = static_cast<unsigned char>(s->count[1] >> (8 * i));
    }
    unsigned int have = (s->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. At least one byte is always
    // added: 55 waiting bytes need 1, but 56 need 64, which spills into another block and is the
    // most that padding has to supply.
    unsigned int padLen = (have < 56) ? (56 - have) : (120 - have);
    static const unsigned char padding[64] = {0x80};
    // update() would reset a finalized digest; it is not finalized yet.
    update(padding, padLen);
    // Completes the last block exactly, so state is final and nothing stays in the buffer.
    update(bits, 8);
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < 4; ++k) {
        // Each state word is written low byte first.
        s->digest[4 * i + k] = static_cast<unsigned char>(s->state[i] >> (8 * k));
      }
    }
    std::memset(s->state, 0, sizeof s->state);
    std::memset(s->count, 0, sizeof s->count);
    std::memset(s->buffer, 0, sizeof s->buffer);
    // Set only after both update() calls, which would otherwise reset the state in the middle of
    // the padding.
    s->finalized = 1;
  }
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // High half first, so the byte 0xd4 becomes "d4".
    out[2 * i] = digits[s->digest[i] >> 4];
    out[2 * i + 1] = digits[s->digest[i] & 15];
  }
}

} // namespace Utils
} // namespace Orvex
