// RS(k+m) on 1 MiB pieces. Bytes counted are the data bytes of a strip (k pieces). Decode rebuilds
// m lost data pieces, the most expensive pattern.
#include "objects/ErasureCode.h"

#include <benchmark/benchmark.h>

#include <isa-l/erasure_code.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <galois.h>
#include <jerasure.h>
#include <reed_sol.h>
}

using namespace Orvex::Kelm;

namespace {

const int pieceSize = 1 << 20;

struct Strip {
  int k, m;
  std::vector<char*> pieces;
  int* matrix;
  Strip(int k_, int m_) : k(k_), m(m_), pieces(k_ + m_) {
    std::mt19937 rng(1);
    for (auto& p : pieces) {
      void* mem = nullptr;
      if (posix_memalign(&mem, 64, pieceSize) != 0) std::abort();
      p = static_cast<char*>(mem);
      for (int i = 0; i < pieceSize; i += 4) {
        uint32_t v = rng();
        std::memcpy(p + i, &v, 4);
      }
    }
    galois_init_default_field(8);
    matrix = reed_sol_vandermonde_coding_matrix(k, m, 8);
  }
  ~Strip() {
    for (auto p : pieces) free(p);
    free(matrix);
  }
  char** data() { return pieces.data(); }
  char** coding() { return pieces.data() + k; }
};

void encodeWith(benchmark::State& state, IJerasureImpl& impl) {
  Strip s((int)state.range(0), (int)state.range(1));
  for (auto _ : state) {
    impl.matrixEncode(s.k, s.m, 8, s.matrix, s.data(), s.coding(), pieceSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)s.k * pieceSize);
}

void decodeWith(benchmark::State& state, IJerasureImpl& impl) {
  Strip s((int)state.range(0), (int)state.range(1));
  impl.matrixEncode(s.k, s.m, 8, s.matrix, s.data(), s.coding(), pieceSize);
  std::vector<int> erasures;
  for (int i = 0; i < s.m; ++i) erasures.push_back(i);
  erasures.push_back(-1);
  for (auto _ : state) {
    if (impl.matrixDecode(s.k, s.m, 8, s.matrix, 1, erasures.data(), s.data(), s.coding(), pieceSize) != 0)
      state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)s.k * pieceSize);
}

void BM_JerasureEncode(benchmark::State& state) { encodeWith(state, JerasureImpl_nosse::instance()); }
void BM_HelperEncode(benchmark::State& state) { encodeWith(state, JerasureImpl_sse::instance()); }
void BM_JerasureDecode(benchmark::State& state) { decodeWith(state, JerasureImpl_nosse::instance()); }
void BM_HelperDecode(benchmark::State& state) { decodeWith(state, JerasureImpl_sse::instance()); }

// ISA-L with the same coding matrix, so its parity equals ours.
std::vector<unsigned char> fullMatrix(const Strip& s) {
  std::vector<unsigned char> a((size_t)(s.k + s.m) * s.k, 0);
  for (int i = 0; i < s.k; ++i) a[(size_t)i * s.k + i] = 1;
  for (int i = 0; i < s.k * s.m; ++i) a[(size_t)s.k * s.k + i] = (unsigned char)s.matrix[i];
  return a;
}

void BM_IsalEncode(benchmark::State& state) {
  Strip s((int)state.range(0), (int)state.range(1));
  std::vector<unsigned char> a = fullMatrix(s), tables((size_t)32 * s.k * s.m);
  for (auto _ : state) {
    ec_init_tables(s.k, s.m, &a[(size_t)s.k * s.k], tables.data());
    ec_encode_data(pieceSize, s.k, s.m, tables.data(), reinterpret_cast<unsigned char**>(s.data()),
                   reinterpret_cast<unsigned char**>(s.coding()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)s.k * pieceSize);
}

void BM_IsalDecode(benchmark::State& state) {
  Strip s((int)state.range(0), (int)state.range(1));
  std::vector<unsigned char> a = fullMatrix(s);
  const int k = s.k, m = s.m;
  for (auto _ : state) {
    // Survivors are pieces m .. m+k-1 (the first m data pieces are lost).
    std::vector<unsigned char> b((size_t)k * k), inv((size_t)k * k), rows((size_t)m * k), tables((size_t)32 * k * m);
    std::vector<unsigned char*> src(k), out(m);
    for (int r = 0; r < k; ++r) {
      std::memcpy(&b[(size_t)r * k], &a[(size_t)(m + r) * k], k);
      src[r] = reinterpret_cast<unsigned char*>(s.pieces[m + r]);
    }
    if (gf_invert_matrix(b.data(), inv.data(), k) != 0) state.SkipWithError("singular");
    for (int i = 0; i < m; ++i) {
      std::memcpy(&rows[(size_t)i * k], &inv[(size_t)i * k], k);
      out[i] = reinterpret_cast<unsigned char*>(s.pieces[i]);
    }
    ec_init_tables(k, m, rows.data(), tables.data());
    ec_encode_data(pieceSize, k, m, tables.data(), src.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)k * pieceSize);
}

void layouts(benchmark::internal::Benchmark* b) { b->Args({4, 2})->Args({8, 3})->Unit(benchmark::kMicrosecond); }

} // namespace

BENCHMARK(BM_JerasureEncode)->Apply(layouts);
BENCHMARK(BM_HelperEncode)->Apply(layouts);
BENCHMARK(BM_IsalEncode)->Apply(layouts);
BENCHMARK(BM_JerasureDecode)->Apply(layouts);
BENCHMARK(BM_HelperDecode)->Apply(layouts);
BENCHMARK(BM_IsalDecode)->Apply(layouts);
