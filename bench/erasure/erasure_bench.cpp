// RS(k+m) on 1 MiB pieces. Bytes counted are the data bytes of a strip (k pieces). Decode rebuilds
// m lost data pieces, the most expensive pattern. Every run checks its result: parity equal to
// Jerasure's, rebuilt pieces equal to the originals. Five repetitions with min, median and max:
//   bench_erasure --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "objects/ErasureCode.h"

#include <benchmark/benchmark.h>

#include <isa-l/erasure_code.h>

#include <algorithm>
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

// Times Reed-Solomon encoding and decoding through three back ends, two behind IJerasureImpl and
// one calling ISA-L directly, on identical input. A Strip owns the pieces of one stripe, data
// first and coding after, together with the coding matrix that the back ends share. Encode runs
// fill the coding pieces in the timed loop and compare them with a reference computed afterwards.
// Decode runs must encode first, since the rebuild reads the parity, and keep a copy of the pieces
// they treat as lost to compare at the end.
const int pieceSize = 1 << 20;

// Owns raw memory that the destructor frees, so a Strip must not be copied; helpers take it by
// reference. The fixed seed gives each back end the same bytes for a given k and m.
struct Strip {
  int k, m;
  std::vector<char*> pieces;
  int* matrix;
  Strip(int k_, int m_) : k(k_), m(m_), pieces(k_ + m_) {
    std::mt19937 rng(1);
    // The coding pieces get random bytes too, so an encode that wrote nothing would fail the
    // parity check. The fill goes 4 bytes at a time, which needs pieceSize to be a multiple of 4.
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
    // With w = 8 each byte is one field symbol and each coefficient fits in a byte, which
    // fullMatrix relies on. The library allocates the matrix with malloc, hence free in the
    // destructor.
    matrix = reed_sol_vandermonde_coding_matrix(k, m, 8);
  }
  ~Strip() {
    for (auto p : pieces) free(p);
    free(matrix);
  }
  char** data() { return pieces.data(); }
  char** coding() { return pieces.data() + k; }
  // Jerasure's parity of the same data, the reference every back end must meet byte for byte.
  std::vector<std::vector<char>> referenceParity() {
    std::vector<std::vector<char>> ref(m, std::vector<char>(pieceSize));
    std::vector<char*> out;
    for (auto& r : ref) out.push_back(r.data());
    // Writes to separate buffers, leaving the coding pieces under test as the back end left them.
    jerasure_matrix_encode(k, m, 8, matrix, data(), out.data(), pieceSize);
    return ref;
  }
  bool parityIs(const std::vector<std::vector<char>>& ref) {
    for (int j = 0; j < m; ++j)
      if (std::memcmp(coding()[j], ref[j].data(), pieceSize) != 0) return false;
    return true;
  }
  // first counts through the whole strip: in a 4+2 strip 0 to 3 are data and 4 and 5 are coding.
  std::vector<std::vector<char>> copyOf(int first, int count) {
    std::vector<std::vector<char>> c;
    for (int i = first; i < first + count; ++i) c.emplace_back(pieces[i], pieces[i] + pieceSize);
    return c;
  }
  bool piecesAre(int first, const std::vector<std::vector<char>>& want) {
    for (size_t i = 0; i < want.size(); ++i)
      if (std::memcmp(pieces[first + i], want[i].data(), pieceSize) != 0) return false;
    return true;
  }
};

void encodeWith(benchmark::State& state, IJerasureImpl& impl) {
  Strip s((int)state.range(0), (int)state.range(1));
  for (auto _ : state) {
    impl.matrixEncode(s.k, s.m, 8, s.matrix, s.data(), s.coding(), pieceSize);
    // Makes the compiler treat the written pieces as read, so the work cannot be optimised away.
    benchmark::ClobberMemory();
  }
  if (!s.parityIs(s.referenceParity())) state.SkipWithError("parity differs from Jerasure's");
  state.SetBytesProcessed(state.iterations() * (int64_t)s.k * pieceSize);
}

void decodeWith(benchmark::State& state, IJerasureImpl& impl) {
  Strip s((int)state.range(0), (int)state.range(1));
  impl.matrixEncode(s.k, s.m, 8, s.matrix, s.data(), s.coding(), pieceSize);
  const auto lost = s.copyOf(0, s.m);
  std::vector<int> erasures;
  for (int i = 0; i < s.m; ++i) erasures.push_back(i);
  // The list of lost pieces ends with -1, as Jerasure expects: 4+2 gives 0, 1, -1.
  erasures.push_back(-1);
  for (auto _ : state) {
    if (impl.matrixDecode(s.k, s.m, 8, s.matrix, 1, erasures.data(), s.data(), s.coding(), pieceSize) != 0)
      state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  if (!s.piecesAre(0, lost)) state.SkipWithError("rebuilt pieces differ");
  state.SetBytesProcessed(state.iterations() * (int64_t)s.k * pieceSize);
}

void BM_JerasureEncode(benchmark::State& state) { encodeWith(state, JerasureImpl_nosse::instance()); }
void BM_HelperEncode(benchmark::State& state) { encodeWith(state, JerasureImpl_sse::instance()); }
void BM_JerasureDecode(benchmark::State& state) { decodeWith(state, JerasureImpl_nosse::instance()); }
void BM_HelperDecode(benchmark::State& state) { decodeWith(state, JerasureImpl_sse::instance()); }

// ISA-L with the same coding matrix, so its parity equals ours.
std::vector<unsigned char> fullMatrix(const Strip& s) {
  // Identity rows on top, coding rows below, k columns wide. For 4+2 that is 24 bytes, with the
  // coding rows starting at index 16.
  std::vector<unsigned char> a((size_t)(s.k + s.m) * s.k, 0);
  for (int i = 0; i < s.k; ++i) a[(size_t)i * s.k + i] = 1;
  for (int i = 0; i < s.k * s.m; ++i) a[(size_t)s.k * s.k + i] = (unsigned char)s.matrix[i];
  return a;
}

void BM_IsalEncode(benchmark::State& state) {
  Strip s((int)state.range(0), (int)state.range(1));
  std::vector<unsigned char> a = fullMatrix(s), tables((size_t)32 * s.k * s.m);
  for (auto _ : state) {
    // ISA-L expands each coefficient to 32 bytes, 256 in all for 4+2. Building the tables is
    // inside the timed loop, so its cost counts.
    ec_init_tables(s.k, s.m, &a[(size_t)s.k * s.k], tables.data());
    ec_encode_data(pieceSize, s.k, s.m, tables.data(), reinterpret_cast<unsigned char**>(s.data()),
                   reinterpret_cast<unsigned char**>(s.coding()));
    benchmark::ClobberMemory();
  }
  if (!s.parityIs(s.referenceParity())) state.SkipWithError("parity differs from Jerasure's");
  state.SetBytesProcessed(state.iterations() * (int64_t)s.k * pieceSize);
}

void BM_IsalDecode(benchmark::State& state) {
  Strip s((int)state.range(0), (int)state.range(1));
  std::vector<unsigned char> a = fullMatrix(s);
  const int k = s.k, m = s.m;
  {
    std::vector<unsigned char> tables((size_t)32 * k * m);
    ec_init_tables(k, m, &a[(size_t)k * k], tables.data());
    ec_encode_data(pieceSize, k, m, tables.data(), reinterpret_cast<unsigned char**>(s.data()),
                   reinterpret_cast<unsigned char**>(s.coding()));
  }
  const auto lost = s.copyOf(0, m);
  for (auto _ : state) {
    // Survivors are pieces m .. m+k-1 (the first m data pieces are lost).
    std::vector<unsigned char> b((size_t)k * k), inv((size_t)k * k), rows((size_t)m * k), tables((size_t)32 * k * m);
    std::vector<unsigned char*> src(k), out(m);
    // Row m + r of the full matrix produced piece m + r, so rows and sources must stay in the same
    // order. For 4+2 the rows are 2, 3, 4 and 5: two surviving data pieces and both parities.
    for (int r = 0; r < k; ++r) {
      std::memcpy(&b[(size_t)r * k], &a[(size_t)(m + r) * k], k);
      src[r] = reinterpret_cast<unsigned char*>(s.pieces[m + r]);
    }
    // The inversion destroys its input, so b has to be refilled in each iteration.
    if (gf_invert_matrix(b.data(), inv.data(), k) != 0) state.SkipWithError("singular");
    // Row i of the inverse gives data piece i from the survivors, so the first m rows are enough.
    // The outputs are pieces 0 to m-1, which never overlap the sources starting at m.
    for (int i = 0; i < m; ++i) {
      std::memcpy(&rows[(size_t)i * k], &inv[(size_t)i * k], k);
      out[i] = reinterpret_cast<unsigned char*>(s.pieces[i]);
    }
    ec_init_tables(k, m, rows.data(), tables.data());
    // Rebuilding is the same matrix product as encoding, with survivors as input and inverse rows
    // as coefficients.
    ec_encode_data(pieceSize, k, m, tables.data(), src.data(), out.data());
    benchmark::ClobberMemory();
  }
  if (!s.piecesAre(0, lost)) state.SkipWithError("rebuilt pieces differ");
  state.SetBytesProcessed(state.iterations() * (int64_t)k * pieceSize);
}

void layouts(benchmark::internal::Benchmark* b) {
  // The arguments are k and m, read back as range(0) and range(1). The decode cases need m no
  // greater than k, as they lose m data pieces.
  b->Args({4, 2})->Args({8, 3})->Unit(benchmark::kMicrosecond);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

} // namespace

// The shared layouts give the six benchmarks the same shapes and unit, so their rows compare
// directly.
BENCHMARK(BM_JerasureEncode)->Apply(layouts);
BENCHMARK(BM_HelperEncode)->Apply(layouts);
BENCHMARK(BM_IsalEncode)->Apply(layouts);
BENCHMARK(BM_JerasureDecode)->Apply(layouts);
BENCHMARK(BM_HelperDecode)->Apply(layouts);
BENCHMARK(BM_IsalDecode)->Apply(layouts);
