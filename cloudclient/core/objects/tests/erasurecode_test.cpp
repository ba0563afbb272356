/*
 * Runs the erasure coder through its three layouts (striping without parity, replication of a
 * single data piece, Reed-Solomon) and compares the resulting bytes with what Jerasure produces
 * when called directly. Pieces are numbered data first and parity after, so piece i at or above n
 * is parity[i - n]; erasure masks, erasure lists and the index in logged errors use this
 * numbering. Callers describe each piece by a buffer and a status: valid pieces are read, repair
 * pieces are written, unused pieces carry no buffer. ImplGuard installs a back end for the length
 * of one test, and LogCapture shows which check refused a call.
 */
#include "objects/ErasureCode.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <galois.h>
#include <jerasure.h>
#include <reed_sol.h>
}

using namespace Orvex::Kelm;

namespace {

// Counts what reaches the back end; forwards to Jerasure.
struct CountingImpl : JerasureImpl_nosse {
  // Atomic because the field set-up test reaches these counters from eight threads at once.
  std::atomic<int> fieldInits{0}, decodes{0};
  int initField(int w) override {
    ++fieldInits;
    return JerasureImpl_nosse::initField(w);
  }
  int matrixDecode(int n, int m, int w, int* matrix, int k1, int* erasures, char** d, char** c, int size) override {
    ++decodes;
    return JerasureImpl_nosse::matrixDecode(n, m, w, matrix, k1, erasures, d, c, size);
  }
};

// Puts a back end in place for a scope and resets it to null at the end. Declare the guard after
// the object it installs, so that it is destroyed first and the installed pointer never outlives
// its target.
struct ImplGuard {
  explicit ImplGuard(IJerasureImpl* impl) { setJerasureImpl(impl); }
  ~ImplGuard() { setJerasureImpl(nullptr); }
};

// The counts are int so that a case can hold 256, one past the limit; the test narrows them to the
// uint16_t that init takes, where 256 still fits.
struct InitCase {
  int n, m, selector;
  bool ok;
  const char* log; // a text the log must show, or ""
};

class ErasureInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(ErasureInit, ChoosesOrRefusesTheLayout) {
  const InitCase c = GetParam();
  LogCapture log;
  CErasureCode code;
  EXPECT_EQ(c.ok, code.init((uint16_t)c.n, (uint16_t)c.m, 4096, (uint32_t)c.selector));
  if (*c.log) {
    EXPECT_TRUE(log.has(c.log)) << log.text();
  }
}

// The cases sit on the borders: 255 pieces pass and 256 fail on either side, selector 3 passes and
// 4 fails. More parity than data is refused (3+4, 2+3), except with one data piece, where 1+2 is
// replication. The 4+0 case succeeds and still logs a line, so a log text does not imply failure.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ErasureInit,
    ::testing::Values(InitCase{255, 1, 1, true, ""}, InitCase{256, 1, 1, false, "data or parity bigger than 255!"},
                      InitCase{4, 256, 1, false, "data or parity bigger than 255!"},
                      InitCase{3, 4, 1, false, "M < N,is error!"}, InitCase{2, 3, 1, false, "M < N,is error!"},
                      InitCase{4, 0, 1, true, "M = 0,is stripe not parity!"}, InitCase{1, 2, 1, true, ""},
                      InitCase{4, 2, 3, true, ""}, InitCase{4, 2, 4, false, "algorithm(4) is larger than maxAlgorithm!"}));

// One object is initialised three times in a row, so this also checks that a later init replaces
// the algorithm chosen by the earlier one. Before the first init there is none.
TEST(ErasureCode, AlgorithmFollowsTheLayout) {
  CErasureCode code;
  EXPECT_EQ(nullptr, code.algorithm());
  ASSERT_TRUE(code.init(6, 0, 64, 1));
  EXPECT_NE(nullptr, dynamic_cast<StripeNotAlgorithm*>(code.algorithm()));
  ASSERT_TRUE(code.init(1, 3, 64, 1));
  EXPECT_NE(nullptr, dynamic_cast<DuplicateAlgorithm*>(code.algorithm()));
  ASSERT_TRUE(code.init(8, 4, 64, 1));
  EXPECT_NE(nullptr, dynamic_cast<ReedsolvanAlgorithm*>(code.algorithm()));
}

// Without parity there is nothing to compute, so both calls succeed on entries that carry no
// buffers.
TEST(ErasureCode, StripingTouchesNothing) {
  CErasureCode code;
  ASSERT_TRUE(code.init(4, 0, 64, 1));
  ErasureBuffer data[128] = {}, parity[128] = {};
  EXPECT_TRUE(code.encode(data, parity));
  EXPECT_TRUE(code.decode(data, parity));
}

TEST(ErasureCode, ReplicationCopiesAndRepairs) {
  const uint32_t size = 1000;
  CErasureCode code;
  ASSERT_TRUE(code.init(1, 2, size, 1));
  std::vector<char> d(size), p0(size, 0), p1(size, 0);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats (i = 37 gives 259,
  // stored as 3). A copy that is shifted or cut short therefore differs from the source.
  for (uint32_t i = 0; i < size; ++i) d[i] = (char)(i * 7);
  ErasureBuffer data[128] = {{d.data(), bufferValid}};
  // For encode, repair marks the parity pieces to be written. Both start as zeros, so equality
  // with d afterwards proves that they were filled.
  ErasureBuffer parity[128] = {{p0.data(), bufferRepair}, {p1.data(), bufferRepair}};
  ASSERT_TRUE(code.encode(data, parity));
  EXPECT_EQ(d, p0);
  EXPECT_EQ(d, p1);

  // data[0] lost, parity[1] good: both data[0] and the repaired parity[0] come from parity[1].
  std::vector<char> d2(size, 0), p0b(size, 0);
  ErasureBuffer data2[128] = {{d2.data(), bufferRepair}};
  ErasureBuffer parity2[128] = {{p0b.data(), bufferRepair}, {p1.data(), bufferValid}};
  ASSERT_TRUE(code.decode(data2, parity2));
  EXPECT_EQ(d, d2);
  EXPECT_EQ(d, p0b);

  LogCapture log;
  // No piece is valid here: data[0] and parity[0] both want repair and parity[1] is unused, which
  // leaves decode no source to copy from.
  ErasureBuffer none[128] = {{d2.data(), bufferRepair}};
  ErasureBuffer noneParity[128] = {{p0b.data(), bufferRepair}, {nullptr, bufferUnused}};
  EXPECT_FALSE(code.decode(none, noneParity));
  EXPECT_TRUE(log.has("date and parity not valid status!"));
  // A piece marked for repair needs a buffer to write to. The source data is valid again, so the
  // null pointer at parity[1] is what makes encode fail.
  ErasureBuffer nullParity[128] = {{p0b.data(), bufferRepair}, {nullptr, bufferRepair}};
  EXPECT_FALSE(code.encode(data, nullParity));
  EXPECT_TRUE(log.has("error, parity[1] is NULL!"));
}

// Pieces of one strip: n data, m parity, with the bytes of the original kept apart.
struct RsStrip {
  int n, m;
  uint32_t size;
  std::vector<std::vector<char>> bytes;
  // The data depends on the seed alone, so two strips built with the same arguments start out
  // identical and can be compared after different treatment. Parity pieces start as zeros.
  RsStrip(int n_, int m_, uint32_t size_, unsigned seed) : n(n_), m(m_), size(size_), bytes(n_ + m_) {
    std::mt19937 rng(seed);
    for (int i = 0; i < n + m; ++i) {
      bytes[i].assign(size, 0);
      if (i < n)
        for (auto& c : bytes[i]) c = (char)rng();
    }
  }
  // Parity as Jerasure itself computes it.
  void jerasureEncode() {
    galois_init_default_field(8);
    // Jerasure allocates the matrix of m rows by n columns with malloc and leaves it to the
    // caller, hence the free below.
    int* matrix = reed_sol_vandermonde_coding_matrix(n, m, 8);
    std::vector<char*> d, c;
    for (int i = 0; i < n; ++i) d.push_back(bytes[i].data());
    for (int j = 0; j < m; ++j) c.push_back(bytes[n + j].data());
    jerasure_matrix_encode(n, m, 8, matrix, d.data(), c.data(), (int)size);
    free(matrix);
  }
};

// The parameter is ((n, m), back end), with 1 for the SSE back end and 0 for the plain one.
class ReedSolomon : public ::testing::TestWithParam<std::tuple<std::tuple<int, int>, int>> {
protected:
  // The casts give both branches of the conditional one common type; the two classes alone would
  // not convert to each other.
  IJerasureImpl* backend() const {
    return std::get<1>(GetParam()) ? static_cast<IJerasureImpl*>(&JerasureImpl_sse::instance())
                                   : static_cast<IJerasureImpl*>(&JerasureImpl_nosse::instance());
  }
};

TEST_P(ReedSolomon, ParityMatchesJerasure) {
  const int n = std::get<0>(std::get<0>(GetParam())), m = std::get<1>(std::get<0>(GetParam()));
  ImplGuard guard(backend());
  const uint32_t size = 8192;
  RsStrip ref(n, m, size, 11), ours(n, m, size, 11);
  ref.jerasureEncode();
  CErasureCode code;
  ASSERT_TRUE(code.init((uint16_t)n, (uint16_t)m, size, 1));
  ErasureBuffer data[128], parity[128];
  for (int i = 0; i < n; ++i) data[i] = {ours.bytes[i].data(), bufferValid};
  for (int j = 0; j < m; ++j) parity[j] = {ours.bytes[n + j].data(), bufferRepair};
  ASSERT_TRUE(code.encode(data, parity));
  // Compares all n + m pieces, so it shows both that the parity is right and that encode left the
  // data unchanged.
  EXPECT_EQ(ref.bytes, ours.bytes);
}

// Every pattern of up to m missing pieces: missing data is rebuilt into the caller's buffer,
// missing parity either rebuilt (repair) or left out (unused), and the bytes equal both the
// original and what Jerasure's own decode gives.
TEST_P(ReedSolomon, EveryErasurePatternRebuilds) {
  const int n = std::get<0>(std::get<0>(GetParam())), m = std::get<1>(std::get<0>(GetParam())), total = n + m;
  ImplGuard guard(backend());
  const uint32_t size = 4096;
  RsStrip original(n, m, size, 23);
  original.jerasureEncode();
  int* matrix = reed_sol_vandermonde_coding_matrix(n, m, 8);
  CErasureCode code;
  ASSERT_TRUE(code.init((uint16_t)n, (uint16_t)m, size, 1));
  int patterns = 0;
  // Bit i of the mask means that piece i is lost. For 4+2 the masks with one or two bits number 6
  // + 15 = 21, and each runs twice, giving 42 patterns.
  for (unsigned mask = 1; mask < (1u << total); ++mask) {
    if (__builtin_popcount(mask) > m) continue;
    for (int parityUnused = 0; parityUnused < 2; ++parityUnused) {
      ++patterns;
      RsStrip ours = original, ref = original;
      ErasureBuffer data[128], parity[128];
      std::vector<int> erasures;
      for (int i = 0; i < total; ++i) {
        const bool lost = mask & (1u << i);
        char* b = ours.bytes[i].data();
        if (lost) {
          // The lost pieces get different filler in the two strips, 0x77 here and 0x11 for
          // Jerasure's copy, so a piece that neither side rebuilt cannot pass as equal.
          std::memset(b, 0x77, size);
          std::memset(ref.bytes[i].data(), 0x11, size);
          erasures.push_back(i);
        }
        ErasureBuffer e{b, lost ? bufferRepair : bufferValid};
        // An unused piece must come with a null buffer, or decode refuses the call. Lost data
        // pieces are requested for repair in both rounds.
        if (lost && i >= n && parityUnused) e = {nullptr, bufferUnused};
        (i < n ? data[i] : parity[i - n]) = e;
      }
      // Jerasure takes no count of erasures; the list ends at -1.
      erasures.push_back(-1);
      ASSERT_TRUE(code.decode(data, parity)) << "mask " << mask;
      std::vector<char*> d, c;
      for (int i = 0; i < n; ++i) d.push_back(ref.bytes[i].data());
      for (int j = 0; j < m; ++j) c.push_back(ref.bytes[n + j].data());
      // The argument 1 tells Jerasure that the first coding row is all ones, as it is in this
      // Vandermonde matrix, which lets it rebuild one data piece by plain XOR.
      ASSERT_EQ(0, jerasure_matrix_decode(n, m, 8, matrix, 1, erasures.data(), d.data(), c.data(), (int)size));
      for (int i = 0; i < total; ++i) {
        // An unused parity piece was never handed to decode, so its buffer still holds the 0x77
        // filler and has nothing to be compared with.
        const bool skipped = i >= n && parityUnused && (mask & (1u << i));
        if (skipped) continue;
        ASSERT_EQ(original.bytes[i], ours.bytes[i]) << "mask " << mask << " piece " << i;
        ASSERT_EQ(ref.bytes[i], ours.bytes[i]) << "mask " << mask << " piece " << i;
      }
    }
  }
  // Guards against a loop that skips everything: the smallest layout, 2+1, has 3 masks run twice,
  // and 6 is more than its 3 pieces.
  EXPECT_GT(patterns, total);
  free(matrix);
}

// Encoding with the later data pieces absent must give the same parity as encoding them as zeros.
// For 6+3, pieces 3 to 5 are zeroed in one strip and passed as null and unused in the other.
TEST_P(ReedSolomon, ShortStripEncodesMissingPiecesAsZeros) {
  const int n = std::get<0>(std::get<0>(GetParam())), m = std::get<1>(std::get<0>(GetParam()));
  ImplGuard guard(backend());
  const uint32_t size = 2048;
  RsStrip zeroFilled(n, m, size, 31), shortStrip(n, m, size, 31);
  for (int i = n / 2; i < n; ++i) std::fill(zeroFilled.bytes[i].begin(), zeroFilled.bytes[i].end(), 0);
  CErasureCode code;
  ASSERT_TRUE(code.init((uint16_t)n, (uint16_t)m, size, 1));
  ErasureBuffer a[128], b[128], pa[128], pb[128];
  for (int i = 0; i < n; ++i) {
    a[i] = {zeroFilled.bytes[i].data(), bufferValid};
    b[i] = i < n / 2 ? ErasureBuffer{shortStrip.bytes[i].data(), bufferValid} : ErasureBuffer{nullptr, bufferUnused};
  }
  for (int j = 0; j < m; ++j) {
    pa[j] = {zeroFilled.bytes[n + j].data(), bufferRepair};
    pb[j] = {shortStrip.bytes[n + j].data(), bufferRepair};
  }
  ASSERT_TRUE(code.encode(a, pa));
  ASSERT_TRUE(code.encode(b, pb));
  // Only parity is compared. The second half of the data differs on purpose: shortStrip still
  // holds its random bytes there, which encode was never given.
  for (int j = 0; j < m; ++j) EXPECT_EQ(zeroFilled.bytes[n + j], shortStrip.bytes[n + j]);
}

// Six layouts with two back ends make twelve instances of each parameterised test. 2+2 and 4+4
// cover the border where parity equals data.
INSTANTIATE_TEST_SUITE_P(Layouts, ReedSolomon,
                         ::testing::Combine(::testing::Values(std::make_tuple(2, 1), std::make_tuple(2, 2),
                                                              std::make_tuple(4, 2), std::make_tuple(6, 3),
                                                              std::make_tuple(8, 3), std::make_tuple(4, 4)),
                                            ::testing::Values(0, 1)),
                         [](const auto& info) {
                           // Yields names such as 4plus2_helper. GoogleTest accepts only letters,
                           // digits and underscores in them, so a plus sign or a dash would not
                           // do.
                           return std::to_string(std::get<0>(std::get<0>(info.param))) + "plus" +
                                  std::to_string(std::get<1>(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "_helper" : "_jerasure");
                         });

TEST(ReedSolomonFailures, TooManyErasuresFailAndReleaseTemporaries) {
  CountingImpl impl;
  ImplGuard guard(&impl);
  const int n = 4, m = 2;
  const uint32_t size = 256;
  CErasureCode code;
  ASSERT_TRUE(code.init(n, m, size, 1));
  RsStrip s(n, m, size, 3);
  ErasureBuffer data[128], parity[128];
  // Data 0 and 1 are lost and parity 0 is unused, which makes three erasures against two parity
  // pieces. The counter then shows that the request did reach the back end and failed there.
  for (int i = 0; i < n; ++i) data[i] = {s.bytes[i].data(), i < 2 ? bufferRepair : bufferValid};
  parity[0] = {nullptr, bufferUnused}; // a temporary, released again on the failure
  parity[1] = {s.bytes[n + 1].data(), bufferValid};
  LogCapture log;
  EXPECT_FALSE(code.decode(data, parity));
  EXPECT_TRUE(log.has("jerasure_matrix_decode fail!")) << log.text();
  EXPECT_EQ(1, impl.decodes.load());
}

// With all three pieces erased the list holds 0, 1, 2 and its closing -1, so it needs one slot
// more than there are pieces.
TEST(ReedSolomonFailures, EveryPieceMarkedStillEndsTheList) {
  const int n = 2, m = 1;
  CErasureCode code;
  ASSERT_TRUE(code.init(n, m, 64, 1));
  std::vector<char> a(64), b(64);
  ErasureBuffer data[128] = {{a.data(), bufferRepair}, {b.data(), bufferRepair}};
  ErasureBuffer parity[128] = {{nullptr, bufferUnused}};
  EXPECT_FALSE(code.decode(data, parity));
}

TEST(ReedSolomonFailures, UnusedPieceWithBufferIsRefusedBeforeDecoding) {
  CountingImpl impl;
  ImplGuard guard(&impl);
  CErasureCode code;
  ASSERT_TRUE(code.init(4, 2, 128, 1));
  RsStrip s(4, 2, 128, 5);
  ErasureBuffer data[128], parity[128];
  for (int i = 0; i < 4; ++i) data[i] = {s.bytes[i].data(), bufferValid};
  parity[0] = {s.bytes[4].data(), bufferValid};
  parity[1] = {s.bytes[5].data(), bufferUnused};
  LogCapture log;
  EXPECT_FALSE(code.decode(data, parity));
  // The logged index counts across both arrays: parity[1] behind four data pieces is piece 5.
  EXPECT_TRUE(log.has("error, i = 5!")) << log.text();
  data[2] = {s.bytes[2].data(), bufferUnused};
  // Clears the first error, so that data[2] is the one entry breaking the rule in the second call.
  parity[1] = {nullptr, bufferUnused};
  EXPECT_FALSE(code.decode(data, parity));
  EXPECT_TRUE(log.has("error, i = 2!"));
  EXPECT_EQ(0, impl.decodes.load());
}

TEST(ReedSolomonFailures, FieldTablesAreSetUpOnceForConcurrentObjects) {
  CountingImpl impl;
  ImplGuard guard(&impl);
  // Tests that ran earlier in this process may have set up the fields already; without the reset
  // the count could stay at 0.
  ReedsolvanAlgorithm::resetFieldForTest();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      CErasureCode code;
      if (code.init(4, 2, 1024, 1)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(8, ok.load());
  EXPECT_EQ(2, impl.fieldInits.load()); // w = 8 and w = 32, once
}

// Bit i of each mask stands for piece i: in 4+2, bits 0 to 3 are data and bits 4 and 5 are parity.
// The out mask matters only when ok is true.
struct SelectCase {
  uint64_t failed, available, leftOut;
  bool ok;
  uint64_t out;
};

// In these cases the choice is the four lowest pieces that are available and not left out. With
// piece 0 failed and piece 1 left out, 0x3e less 0x2 gives 0x3c, pieces 2 to 5. Failed and
// left-out pieces together may not exceed the two parity pieces.
TEST(ErasureSelect, ReedSolomonDropsParityFirst) {
  ReedsolvanAlgorithm rs;
  ASSERT_TRUE(rs.init(4, 2, 64));
  const SelectCase cases[] = {
      {0, 0x3f, 0, true, 0x0f},      // all six: keep the four data pieces
      {0x1, 0x3e, 0, true, 0x1e},    // data 0 failed: pieces 1..4
      {0x3, 0x3c, 0, true, 0x3c},    // exactly four left
      {0x7, 0x38, 0, false, 0},      // three failed of two parity
      {0x1, 0x3e, 0x2, true, 0x3c},  // one left out as well
      {0x1, 0x3e, 0x6, false, 0},    // failed plus left out over the parity count
  };
  for (const auto& c : cases) {
    // A value that no case expects, so a successful call that forgets to write its result is
    // noticed.
    uint64_t out = 0xdead;
    EXPECT_EQ(c.ok, rs.selectPieces(c.failed, c.available, c.leftOut, &out)) << std::hex << c.available;
    if (c.ok) {
      EXPECT_EQ(c.out, out) << std::hex << c.available;
    }
  }
  DuplicateAlgorithm dup;
  ASSERT_TRUE(dup.init(1, 2, 64));
  uint64_t out = 0;
  // Replication needs just one piece. Of the three available it takes the highest, bit 2, and it
  // fails when the only available piece is also left out.
  EXPECT_TRUE(dup.selectPieces(0, 0x7, 0, &out));
  EXPECT_EQ(0x4u, out);
  EXPECT_FALSE(dup.selectPieces(0, 0x2, 0x2, &out));
}

// Checks that the returned version text and the installed back end agree, whichever the processor
// leads to, so the test holds on machines with or without the needed instructions.
TEST(ErasureBackend, ChoiceFollowsTheProcessorCheck) {
  setJerasureImpl(nullptr);
  const char* version = chooseErasureBackend();
  IJerasureImpl* impl = jerasureImpl();
  if (std::string(version) == "2.0")
    EXPECT_EQ(static_cast<IJerasureImpl*>(&JerasureImpl_sse::instance()), impl);
  else
    EXPECT_EQ(static_cast<IJerasureImpl*>(&JerasureImpl_nosse::instance()), impl);
}

} // namespace
