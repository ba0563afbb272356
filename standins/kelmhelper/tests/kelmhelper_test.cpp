/*
 * Checks the coding matrix, parity and rebuilding against the real Jerasure library, byte for
 * byte, over a range of layouts. Unqualified calls go to Jerasure and those with the KelmHelper
 * prefix to our code. Strips made from equal seeds hold equal data, so each side works on its own
 * copy and the pieces can be compared directly. The fixture sets up the field tables of both
 * before its tests run.
 */
#include "KelmHelper/KelmHelper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

extern "C" {
#include <galois.h>
#include <jerasure.h>
#include <reed_sol.h>
}

namespace {

struct Layout {
  int k, m;
};

// Counts up through the enum values, so it relies on their order: when the best is kernelSsse3,
// the list is portable and SSSE3.
std::vector<KelmHelper::Kernel> kernels() {
  std::vector<KelmHelper::Kernel> all;
  for (int kk = KelmHelper::kernelPortable; kk <= KelmHelper::bestKernel(); ++kk)
    all.push_back((KelmHelper::Kernel)kk);
  return all;
}

// The forced kernel is process-wide, so it is put back on leaving the test, also when an ASSERT
// returns early.
struct KernelGuard {
  ~KernelGuard() { KelmHelper::forceKernel(KelmHelper::bestKernel()); }
};

// One set of pieces in memory. Data pieces are filled from the seed; coding pieces start as zeros
// until an encode writes them.
struct Strip {
  int k, m, size;
  std::vector<std::vector<char>> pieces; // k data then m coding
  Strip(int k_, int m_, int size_, unsigned seed) : k(k_), m(m_), size(size_), pieces(k_ + m_) {
    std::mt19937 rng(seed);
    for (int i = 0; i < k + m; ++i) {
      pieces[i].resize(size);
      if (i < k)
        for (auto& c : pieces[i]) c = (char)rng();
    }
  }
  // The pointers lead into pieces, so writes through them change this strip. A temporary list
  // passed as data().data() lives until the call it is passed to has returned.
  std::vector<char*> data() {
    std::vector<char*> p;
    for (int i = 0; i < k; ++i) p.push_back(pieces[i].data());
    return p;
  }
  std::vector<char*> coding() {
    std::vector<char*> p;
    for (int i = 0; i < m; ++i) p.push_back(pieces[k + i].data());
    return p;
  }
};

// Both libraries must have their field ready before a matrix is built or a region coded.
class HelperAgainstJerasure : public ::testing::TestWithParam<Layout> {
protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(0, galois_init_default_field(8));
    ASSERT_EQ(0, KelmHelper::jerasure_init_galios_filed_default(8));
  }
};

TEST_P(HelperAgainstJerasure, CodingMatrixIsTheSame) {
  const Layout l = GetParam();
  int* ref = reed_sol_vandermonde_coding_matrix(l.k, l.m, 8);
  int* ours = KelmHelper::reed_sol_vandermonde_coding_matrix(l.k, l.m, 8);
  ASSERT_NE(nullptr, ref);
  ASSERT_NE(nullptr, ours);
  // Equal entries matter beyond this test: the tests below give Jerasure's matrix to both sides.
  for (int i = 0; i < l.k * l.m; ++i) ASSERT_EQ(ref[i], ours[i]) << "entry " << i;
  // Each matrix goes back through the release call that belongs to its maker.
  free(ref);
  KelmHelper::free_matrix(ours);
}

TEST_P(HelperAgainstJerasure, ParityIsTheSameWithEveryKernel) {
  const Layout l = GetParam();
  KernelGuard guard;
  int* matrix = reed_sol_vandermonde_coding_matrix(l.k, l.m, 8);
  ASSERT_NE(nullptr, matrix);
  // Sizes that exercise the vector body and the scalar tail of each kernel.
  for (int size : {8, 64, 4096 + 40, 65536}) {
    // Size 8 is all tail for our vector kernels, and 64 is exactly one AVX2 step. 4136 leaves a
    // tail of 40 bytes for AVX2 and 8 for SSSE3, and 65536 leaves none.
    Strip ref(l.k, l.m, size, 7u + size);
    jerasure_matrix_encode(l.k, l.m, 8, matrix, ref.data().data(), ref.coding().data(), size);
    for (auto kernel : kernels()) {
      ASSERT_TRUE(KelmHelper::forceKernel(kernel));
      // The same seed as ref gives the same data, and fresh coding pieces keep one kernel's parity
      // from passing for the next one's.
      Strip ours(l.k, l.m, size, 7u + size);
      KelmHelper::jerasure_matrix_encode(l.k, l.m, 8, matrix, ours.data().data(), ours.coding().data(), size);
      for (int j = 0; j < l.m; ++j)
        ASSERT_EQ(ref.pieces[l.k + j], ours.pieces[l.k + j]) << "kernel " << kernel << " size " << size << " parity " << j;
    }
  }
  free(matrix);
}

// Every pattern of up to m missing pieces, rebuilt by both and compared with the original bytes.
class HelperPatterns : public HelperAgainstJerasure {};

TEST_P(HelperPatterns, EveryErasurePatternRebuildsLikeJerasure) {
  const Layout l = GetParam();
  // 4120 bytes are 4096 in full vector steps and a tail of 24, so rebuilding covers both paths.
  const int n = l.k + l.m, size = 4096 + 24;
  int* matrix = reed_sol_vandermonde_coding_matrix(l.k, l.m, 8);
  Strip original(l.k, l.m, size, 99);
  jerasure_matrix_encode(l.k, l.m, 8, matrix, original.data().data(), original.coding().data(), size);
  int patterns = 0;
  std::vector<int> pick;
  // Extends pick with higher indices only, so each set of pieces comes up once. For 2+2 that makes
  // 4 single losses and 6 pairs, 10 patterns.
  std::function<void(int)> walk = [&](int from) {
    if (!pick.empty()) {
      ++patterns;
      std::vector<int> erasures = pick;
      erasures.push_back(-1);
      Strip ref = original, ours = original;
      for (int i : pick) {
        // The lost pieces are overwritten with different bytes on each side, so a piece that is
        // not rebuilt shows up as a mismatch.
        std::fill(ref.pieces[i].begin(), ref.pieces[i].end(), 0x5a);
        std::fill(ours.pieces[i].begin(), ours.pieces[i].end(), 0x33);
      }
      // The 1 after the matrix tells Jerasure that the first coding row is all ones, which holds
      // for this matrix.
      ASSERT_EQ(0, jerasure_matrix_decode(l.k, l.m, 8, matrix, 1, erasures.data(), ref.data().data(),
                                          ref.coding().data(), size));
      ASSERT_EQ(0, KelmHelper::jerasure_matrix_decode(l.k, l.m, 8, matrix, 1, erasures.data(), ours.data().data(),
                                                      ours.coding().data(), size));
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(original.pieces[i], ref.pieces[i]) << "jerasure, piece " << i;
        ASSERT_EQ(ref.pieces[i], ours.pieces[i]) << "piece " << i << " of " << ::testing::PrintToString(pick);
      }
    }
    // More than m losses cannot be rebuilt, so the walk goes no deeper.
    if ((int)pick.size() == l.m) return;
    // A failed ASSERT only leaves the current call of the lambda, so the loop checks for it to
    // stop the whole walk.
    for (int i = from; i < n && !::testing::Test::HasFatalFailure(); ++i) {
      pick.push_back(i);
      walk(i + 1);
      pick.pop_back();
    }
  };
  walk(0);
  // Keeps the test from passing on a walk that visited nothing.
  EXPECT_GT(patterns, 0);
  free(matrix);
}

TEST_P(HelperAgainstJerasure, MoreErasuresThanParityFailLikeJerasure) {
  const Layout l = GetParam();
  const int size = 64;
  int* matrix = reed_sol_vandermonde_coding_matrix(l.k, l.m, 8);
  Strip s(l.k, l.m, size, 5);
  std::vector<int> erasures;
  // Runs to m inclusive, so it lists one piece too many; for 4+2 that is 0, 1, 2. All the indices
  // are in range, so the refusal comes from the count.
  for (int i = 0; i <= l.m; ++i) erasures.push_back(i);
  erasures.push_back(-1);
  EXPECT_EQ(-1, jerasure_matrix_decode(l.k, l.m, 8, matrix, 1, erasures.data(), s.data().data(), s.coding().data(), size));
  EXPECT_EQ(-1, KelmHelper::jerasure_matrix_decode(l.k, l.m, 8, matrix, 1, erasures.data(), s.data().data(),
                                                   s.coding().data(), size));
  free(matrix);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HelperAgainstJerasure,
                         ::testing::Values(Layout{2, 1}, Layout{2, 2}, Layout{3, 2}, Layout{4, 2}, Layout{6, 3},
                                           Layout{8, 3}, Layout{8, 4}, Layout{10, 4}, Layout{16, 4}, Layout{32, 8},
                                           Layout{128, 16}, Layout{255, 1}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, hence
                           // 4plus2 and not 4+2.
                           return std::to_string(info.param.k) + "plus" + std::to_string(info.param.m);
                         });

// The walk over every pattern stays with layouts of at most 20 pieces, and 255+1 (single losses).
INSTANTIATE_TEST_SUITE_P(Layouts, HelperPatterns,
                         ::testing::Values(Layout{2, 1}, Layout{2, 2}, Layout{3, 2}, Layout{4, 2}, Layout{6, 3},
                                           Layout{8, 3}, Layout{8, 4}, Layout{10, 4}, Layout{16, 4}, Layout{255, 1}),
                         [](const auto& info) {
                           return std::to_string(info.param.k) + "plus" + std::to_string(info.param.m);
                         });

TEST(KelmHelper, RefusesWhatItCannotServe) {
  EXPECT_EQ(-1, KelmHelper::jerasure_init_galios_filed_default(16));
  // 200 + 100 = 300 rows exceed the 256 elements of the field.
  EXPECT_EQ(nullptr, KelmHelper::reed_sol_vandermonde_coding_matrix(200, 100, 8));
  EXPECT_EQ(nullptr, KelmHelper::reed_sol_vandermonde_coding_matrix(4, 2, 16));
  int* matrix = KelmHelper::reed_sol_vandermonde_coding_matrix(4, 2, 8);
  Strip s(4, 2, 32, 1);
  // A 4+2 layout has pieces 0 to 5, so 9 names none of them.
  int outOfRange[] = {9, -1};
  EXPECT_EQ(-1, KelmHelper::jerasure_matrix_decode(4, 2, 8, matrix, 1, outOfRange, s.data().data(), s.coding().data(), 32));
  KelmHelper::free_matrix(matrix);
}

TEST(KelmHelper, FieldInverse) {
  // Covers every element that has an inverse; zero has none and is left out.
  for (int a = 1; a < 256; ++a) ASSERT_EQ(1, KelmHelper::gfMul((unsigned char)a, KelmHelper::gfInv((unsigned char)a)));
}

} // namespace
