/*
 * Computes sums of coefficient-times-region products over GF(2^8), the operation that both
 * encoding and rebuilding come down to. gfDotProducts looks up the active kernel and gives it the
 * whole job; the kernels differ in speed, not in result. Our vector kernels split each byte into
 * two nibbles, look up both products with a byte shuffle, and leave the bytes after the last full
 * block to the portable loop. The active kernel is process-wide state: it starts as the best one
 * and changes through forceKernel.
 */
#include "KelmHelper/KelmHelper.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELMHELPER_X86 1
#endif

#ifdef KELMHELPER_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace KelmHelper {

namespace {

// Power, logarithm and full product tables with 2 as the generator. They are only read once the
// constructor has run.
struct Field {
  unsigned char exp[512];
  unsigned char log[256];
  unsigned char mul[256][256];
  Field() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = (unsigned char)x;
      // The second copy lets two logarithms be added without a modulo 255: the largest sum is 254
      // + 254 = 508.
      exp[i + 255] = (unsigned char)x;
      log[x] = (unsigned char)i;
      x <<= 1;
      // Reduces x once it outgrows a byte: 0x80 doubles to 0x100, which becomes 0x1d, so exp[8] is
      // 0x1d.
      if (x & 0x100) x ^= 0x11d;
    }
    exp[510] = exp[0];
    exp[511] = exp[1];
    // Zero has no logarithm. This entry is a filler, and the product table tests for zero before
    // using it.
    log[0] = 0;
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b)
        mul[a][b] = (a && b) ? exp[log[a] + log[b]] : 0;
  }
};

const Field& field() {
  // A function-local static is built once, at first use, even when several threads arrive
  // together.
  static const Field f;
  return f;
}

// Low and high nibble products of a coefficient, the tables the shuffle kernels look up.
inline void nibbleTables(unsigned char c, unsigned char lo[16], unsigned char hi[16]) {
  const Field& f = field();
  for (int x = 0; x < 16; ++x) {
    // Multiplication distributes over XOR, so c * x is lo[x & 15] ^ hi[x >> 4]. For c = 2 and x =
    // 0x93 that is 0x06 ^ 0x3d = 0x3b.
    lo[x] = f.mul[c][x];
    hi[x] = f.mul[c][x << 4];
  }
}

// Handles the bytes from begin up to end, so it serves as a kernel of its own and as the tail of
// the vector ones. Sources are read again for each output, so an output must not overlap a source.
void dotPortable(int srcCount, int outCount, const unsigned char* coef, const unsigned char* const* src,
                 unsigned char* const* out, int begin, int end) {
  const Field& f = field();
  for (int r = 0; r < outCount; ++r) {
    unsigned char* o = out[r];
    const unsigned char* row = f.mul[coef[r * srcCount]];
    const unsigned char* s0 = src[0];
    // The first source is assigned, not XORed in, so the old contents of the output do not matter.
    // This needs at least one source.
    for (int b = begin; b < end; ++b) o[b] = row[s0[b]];
    for (int s = 1; s < srcCount; ++s) {
      row = f.mul[coef[r * srcCount + s]];
      const unsigned char* sp = src[s];
      for (int b = begin; b < end; ++b) o[b] ^= row[sp[b]];
    }
  }
}

#ifdef KELMHELPER_X86

// Outputs handled per pass. Each source has room for this many table slots even when the last
// group is smaller.
enum { groupMax = 4 };

// Shuffle tables for one group of outputs: per source and output, the low-nibble table then the
// high-nibble one, each repeated once per 16-byte lane of the vector width.
void groupTables(const unsigned char* coef, int srcCount, int g0, int g, int lanes, unsigned char* tables) {
  const size_t stride = (size_t)lanes * 32;
  for (int s = 0; s < srcCount; ++s)
    for (int r = 0; r < g; ++r) {
      alignas(16) unsigned char lo[16], hi[16];
      nibbleTables(coef[(g0 + r) * srcCount + s], lo, hi);
      // With two lanes the stride is 64 bytes, so source 1, output 2 starts at (1 * 4 + 2) * 64 =
      // 384. The kernels step through the tables by the same layout.
      unsigned char* t = &tables[((size_t)s * groupMax + r) * stride];
      for (int lane = 0; lane < lanes; ++lane) {
        // The AVX2 byte shuffle looks up within each 16-byte lane separately, so both lanes need
        // their own copy.
        std::memcpy(t + 16 * lane, lo, 16);
        std::memcpy(t + 16 * (lanes + lane), hi, 16);
      }
    }
}

// G outputs at once (G fixed, so the accumulators stay in registers); every source is read once
// per group, 64 bytes per step.
template <int G>
__attribute__((target("avx2"))) void dotAvx2Group(int srcCount, const unsigned char* tables,
                                                  const unsigned char* const* src, unsigned char* const* out,
                                                  int len) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  // Stops at the last full 64-byte block; the caller deals with the rest.
  for (int b = 0; b + 64 <= len; b += 64) {
    __m256i acc0[G], acc1[G];
    for (int r = 0; r < G; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
    const unsigned char* t = tables;
    for (int s = 0; s < srcCount; ++s, t += groupMax * 64) {
      const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[s] + b));
      const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[s] + b + 32));
      // There is no per-byte shift, so 64-bit words are shifted and the mask removes the bits that
      // came in from the neighbouring byte. It also keeps each index below 16, as the shuffle
      // returns zero for an index with its top bit set.
      const __m256i l0 = _mm256_and_si256(d0, mask), h0 = _mm256_and_si256(_mm256_srli_epi64(d0, 4), mask);
      const __m256i l1 = _mm256_and_si256(d1, mask), h1 = _mm256_and_si256(_mm256_srli_epi64(d1, 4), mask);
      for (int r = 0; r < G; ++r) {
        const __m256i tl = _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 64 * r));
        const __m256i th = _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 64 * r + 32));
        acc0[r] = _mm256_xor_si256(acc0[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l0), _mm256_shuffle_epi8(th, h0)));
        acc1[r] = _mm256_xor_si256(acc1[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l1), _mm256_shuffle_epi8(th, h1)));
      }
    }
    for (int r = 0; r < G; ++r) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + b), acc0[r]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + b + 32), acc1[r]);
    }
  }
}

__attribute__((target("avx2"))) void dotAvx2(int srcCount, int outCount, const unsigned char* coef,
                                             const unsigned char* const* src, unsigned char* const* out,
                                             int len) {
  // 32-byte aligned rows of tables (the kernel loads them aligned).
  std::vector<unsigned char> store((size_t)srcCount * groupMax * 2 * 32 + 32);
  // Moves up to the next multiple of 32: an address ending in 0x10 moves by 16, an aligned one by
  // (32 - 0) & 31 = 0. The 32 spare bytes in store make room for this.
  unsigned char* tables = store.data() + ((32 - ((uintptr_t)store.data() & 31)) & 31);
  // For len = 4136 this is 4096, leaving a tail of 40 bytes.
  const int whole = len & ~63;
  for (int g0 = 0; g0 < outCount; g0 += groupMax) {
    // Six outputs are done as a group of four and then a group of two.
    const int g = (outCount - g0) < groupMax ? (outCount - g0) : groupMax;
    groupTables(coef, srcCount, g0, g, 2, tables);
    switch (g) {
    case 1: dotAvx2Group<1>(srcCount, tables, src, out + g0, whole); break;
    case 2: dotAvx2Group<2>(srcCount, tables, src, out + g0, whole); break;
    case 3: dotAvx2Group<3>(srcCount, tables, src, out + g0, whole); break;
    default: dotAvx2Group<4>(srcCount, tables, src, out + g0, whole); break;
    }
    // Coefficients and outputs are both advanced to this group, so the portable loop sees the
    // group's rows as rows 0 to g - 1.
    if (whole < len) dotPortable(srcCount, g, coef + g0 * srcCount, src, out + g0, whole, len);
  }
}

__attribute__((target("ssse3"))) void dotSsse3(int srcCount, int outCount, const unsigned char* coef,
                                               const unsigned char* const* src, unsigned char* const* out,
                                               int len) {
  // Needs no alignment, as the tables are loaded with unaligned loads here.
  std::vector<unsigned char> tables((size_t)srcCount * groupMax * 2 * 16);
  const __m128i mask = _mm_set1_epi8(0x0f);
  for (int g0 = 0; g0 < outCount; g0 += groupMax) {
    const int g = (outCount - g0) < groupMax ? (outCount - g0) : groupMax;
    groupTables(coef, srcCount, g0, g, 1, tables.data());
    int b = 0;
    for (; b + 32 <= len; b += 32) {
      __m128i acc[groupMax][2];
      for (int r = 0; r < groupMax; ++r) acc[r][0] = acc[r][1] = _mm_setzero_si128();
      for (int s = 0; s < srcCount; ++s) {
        const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[s] + b));
        const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[s] + b + 16));
        const __m128i l0 = _mm_and_si128(d0, mask), h0 = _mm_and_si128(_mm_srli_epi64(d0, 4), mask);
        const __m128i l1 = _mm_and_si128(d1, mask), h1 = _mm_and_si128(_mm_srli_epi64(d1, 4), mask);
        const unsigned char* t = &tables[(size_t)s * groupMax * 32];
        for (int r = 0; r < g; ++r) {
          const __m128i tl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 32 * r));
          const __m128i th = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 32 * r + 16));
          acc[r][0] = _mm_xor_si128(acc[r][0], _mm_xor_si128(_mm_shuffle_epi8(tl, l0), _mm_shuffle_epi8(th, h0)));
          acc[r][1] = _mm_xor_si128(acc[r][1], _mm_xor_si128(_mm_shuffle_epi8(tl, l1), _mm_shuffle_epi8(th, h1)));
        }
      }
      for (int r = 0; r < g; ++r) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[g0 + r] + b), acc[r][0]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[g0 + r] + b + 16), acc[r][1]);
      }
    }
    // b stands at the first byte not yet written, so up to 31 bytes remain.
    if (b < len) dotPortable(srcCount, g, coef + g0 * srcCount, src, out + g0, b, len);
  }
}

#endif

#ifdef KELMHELPER_HAVE_ISAL
// ISA-L picks its own kernel for the processor (up to AVX-512 and GFNI) at its first call. Its
// tables are 32 bytes per coefficient; kept per thread so a piece costs no allocation.
void dotIsal(int srcCount, int outCount, const unsigned char* coef, const unsigned char* const* src,
             unsigned char* const* out, int len) {
  thread_local std::vector<unsigned char> tables;
  tables.resize((size_t)32 * srcCount * outCount);
  // Rebuilt on each call, because the coefficients may differ from those of the call before.
  ec_init_tables(srcCount, outCount, const_cast<unsigned char*>(coef), tables.data());
  ec_encode_data(len, srcCount, outCount, tables.data(), const_cast<unsigned char**>(src),
                 const_cast<unsigned char**>(out));
}
#endif

// The best of our own kernels on this processor.
Kernel detectOwn() {
#ifdef KELMHELPER_X86
  // The processor's features must be known before they are asked for, even if this runs during
  // static initialisation.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return kernelAvx2;
  if (__builtin_cpu_supports("ssse3")) return kernelSsse3;
#endif
  return kernelPortable;
}

Kernel detectBest() {
#ifdef KELMHELPER_HAVE_ISAL
  return kernelIsal;
#else
  return detectOwn();
#endif
}

// Atomic, so that a kernel can be forced while other threads are computing.
std::atomic<int>& activeSlot() {
  static std::atomic<int> slot{(int)detectBest()};
  return slot;
}

} // namespace

unsigned char gfMul(unsigned char a, unsigned char b) { return field().mul[a][b]; }

// A non-zero a is 2^log[a] and 2^255 is 1, so the inverse is 2^(255 - log[a]). For a = 2 that is
// exp[254] = 0x8e. Zero has no inverse and gives 0.
unsigned char gfInv(unsigned char a) {
  if (a == 0) return 0;
  const Field& f = field();
  return f.exp[255 - f.log[a]];
}

// Relaxed order is enough, as no other data is published through this value.
Kernel activeKernel() { return (Kernel)activeSlot().load(std::memory_order_relaxed); }
Kernel bestKernel() {
  static const Kernel best = detectBest();
  return best;
}

bool kernelAvailable(Kernel kernel) {
  if (kernel == kernelIsal) return bestKernel() == kernelIsal;
  static const Kernel own = detectOwn();
  // Relies on the enum rising with the instruction set: when own is kernelSsse3 (1), values 0 and
  // 1 pass and 2 is refused.
  return (int)kernel >= 0 && kernel <= own;
}

// Affects later calls on all threads; a call that has already picked its kernel finishes with it.
// A refused kernel leaves the choice as it was.
bool forceKernel(Kernel kernel) {
  if (!kernelAvailable(kernel)) return false;
  activeSlot().store((int)kernel, std::memory_order_relaxed);
  return true;
}

void gfDotProducts(int srcCount, int outCount, const unsigned char* coef, const unsigned char* const* src,
                   unsigned char* const* out, int len) {
  // Empty work returns with the outputs untouched; the kernels count on at least one source.
  if (srcCount <= 0 || outCount <= 0 || len <= 0) return;
  field();
  switch (activeKernel()) {
#ifdef KELMHELPER_HAVE_ISAL
  case kernelIsal: dotIsal(srcCount, outCount, coef, src, out, len); return;
#endif
#ifdef KELMHELPER_X86
  case kernelAvx2: dotAvx2(srcCount, outCount, coef, src, out, len); return;
  case kernelSsse3: dotSsse3(srcCount, outCount, coef, src, out, len); return;
#endif
  default: dotPortable(srcCount, outCount, coef, src, out, 0, len); return;
  }
}

} // namespace KelmHelper
