// Every kernel the build and processor offer (ISA-L's and our own fallbacks) against Jerasure, on
// layouts and region sizes that end inside a vector step and on buffers that start off alignment.
#include "KelmHelper/KelmHelper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <galois.h>
#include <jerasure.h>
#include <reed_sol.h>
}

namespace {

using KelmHelper::Kernel;

struct Case {
  int k, m, size, skew; // skew: bytes by which every region starts past an aligned address
};

std::string caseName(const Case& c) {
  return std::to_string(c.k) + "plus" + std::to_string(c.m) + "_" + std::to_string(c.size) + "B" +
         (c.skew ? "_skew" + std::to_string(c.skew) : "");
}

// k data then m coding regions, each in its own 64-byte aligned allocation, filled from one seed;
// 32 zero bytes follow every region.
struct Regions {
  int k, m, size, skew;
  std::vector<char*> store;
  Regions(const Case& c, unsigned seed) : k(c.k), m(c.m), size(c.size), skew(c.skew), store(c.k + c.m) {
    std::mt19937 rng(seed);
    for (int i = 0; i < k + m; ++i) {
      store[i] = allocate();
      if (i < k)
        for (int b = 0; b < size; ++b) region(i)[b] = (char)rng();
    }
  }
  Regions(const Regions& o) : k(o.k), m(o.m), size(o.size), skew(o.skew), store(o.store.size()) {
    for (size_t i = 0; i < store.size(); ++i) {
      store[i] = allocate();
      std::memcpy(store[i], o.store[i], bytesPerRegion());
    }
  }
  Regions& operator=(const Regions&) = delete;
  ~Regions() {
    for (char* p : store) free(p);
  }
  size_t bytesPerRegion() const { return (size_t)skew + size + 32; }
  char* allocate() const {
    void* p = nullptr;
    if (posix_memalign(&p, 64, bytesPerRegion()) != 0) std::abort();
    std::memset(p, 0, bytesPerRegion());
    return static_cast<char*>(p);
  }
  char* region(int i) const { return store[i] + skew; }
  std::vector<char*> data() const {
    std::vector<char*> p;
    for (int i = 0; i < k; ++i) p.push_back(region(i));
    return p;
  }
  std::vector<char*> coding() const {
    std::vector<char*> p;
    for (int j = 0; j < m; ++j) p.push_back(region(k + j));
    return p;
  }
  std::string bytes(int i) const { return std::string(region(i), (size_t)size); }
};

std::vector<Kernel> availableKernels() {
  std::vector<Kernel> all;
  for (Kernel kernel : {KelmHelper::kernelPortable, KelmHelper::kernelSsse3, KelmHelper::kernelAvx2,
                        KelmHelper::kernelIsal})
    if (KelmHelper::kernelAvailable(kernel)) all.push_back(kernel);
  return all;
}

struct KernelGuard {
  ~KernelGuard() { KelmHelper::forceKernel(KelmHelper::bestKernel()); }
};

class KernelsAgainstJerasure : public ::testing::TestWithParam<Case> {
protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(0, galois_init_default_field(8));
    ASSERT_EQ(0, KelmHelper::jerasure_init_galios_filed_default(8));
  }
};

TEST_P(KernelsAgainstJerasure, EncodeAndDecodeGiveJerasuresBytes) {
  const Case c = GetParam();
  KernelGuard guard;
  int* matrix = reed_sol_vandermonde_coding_matrix(c.k, c.m, 8);
  ASSERT_NE(nullptr, matrix);
  Regions ref(c, 11u * c.size + c.k);
  jerasure_matrix_encode(c.k, c.m, 8, matrix, ref.data().data(), ref.coding().data(), c.size);

  // Lost: the first m pieces (data only), the last m (parity only), and every other piece.
  std::vector<std::vector<int>> patterns(3);
  for (int i = 0; i < c.m; ++i) {
    patterns[0].push_back(i);
    patterns[1].push_back(c.k + i);
    patterns[2].push_back((2 * i) % (c.k + c.m));
  }
  for (Kernel kernel : availableKernels()) {
    SCOPED_TRACE("kernel " + std::to_string(kernel));
    ASSERT_TRUE(KelmHelper::forceKernel(kernel));
    Regions ours(c, 11u * c.size + c.k);
    KelmHelper::jerasure_matrix_encode(c.k, c.m, 8, matrix, ours.data().data(), ours.coding().data(), c.size);
    for (int j = 0; j < c.m; ++j) ASSERT_EQ(ref.bytes(c.k + j), ours.bytes(c.k + j)) << "parity " << j;
    // Bytes past the region's end stay untouched (a kernel's last vector step must not spill).
    for (int j = 0; j < c.m; ++j)
      for (int b = 0; b < 32; ++b) ASSERT_EQ(0, ours.region(c.k + j)[c.size + b]) << "parity " << j;

    for (const auto& lost : patterns) {
      std::vector<int> erasures = lost;
      erasures.push_back(-1);
      Regions rebuilt = ours;
      for (int i : lost) std::fill(rebuilt.region(i), rebuilt.region(i) + c.size, (char)0x5a);
      ASSERT_EQ(0, KelmHelper::jerasure_matrix_decode(c.k, c.m, 8, matrix, 1, erasures.data(),
                                                      rebuilt.data().data(), rebuilt.coding().data(), c.size));
      for (int i = 0; i < c.k + c.m; ++i)
        ASSERT_EQ(ref.bytes(i), rebuilt.bytes(i)) << "piece " << i << " of " << ::testing::PrintToString(lost);
    }
  }
  free(matrix);
}

// Sizes below, at and just past ISA-L's 16-, 32- and 64-byte steps and our own 32/64-byte bodies.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelsAgainstJerasure,
    ::testing::Values(Case{4, 2, 1, 0}, Case{4, 2, 15, 0}, Case{4, 2, 31, 0}, Case{4, 2, 33, 3}, Case{4, 2, 63, 0},
                      Case{4, 2, 65, 0}, Case{4, 2, 127, 5}, Case{4, 2, 4096 + 40, 0}, Case{4, 2, (1 << 20) + 13, 0},
                      Case{8, 3, 17, 0}, Case{8, 3, 100, 1}, Case{8, 3, 4097, 0}, Case{8, 3, 65536, 0},
                      Case{2, 1, 191, 0}, Case{6, 3, 1000, 7}, Case{10, 4, 8191, 0}, Case{16, 4, 1025, 0},
                      Case{32, 8, 513, 2}, Case{128, 16, 96, 0}, Case{255, 1, 129, 0}),
    [](const auto& info) { return caseName(info.param); });

TEST(KelmHelperKernels, FallbacksAreOffered) {
  // Our own kernels stay selectable in every build; the portable one runs everywhere.
  EXPECT_TRUE(KelmHelper::kernelAvailable(KelmHelper::kernelPortable));
  EXPECT_TRUE(KelmHelper::kernelAvailable(KelmHelper::bestKernel()));
  EXPECT_EQ(KelmHelper::bestKernel(), KelmHelper::activeKernel());
#ifdef KELMHELPER_EXPECT_ISAL
  EXPECT_EQ(KelmHelper::kernelIsal, KelmHelper::bestKernel());
#else
  EXPECT_FALSE(KelmHelper::kernelAvailable(KelmHelper::kernelIsal));
  EXPECT_FALSE(KelmHelper::forceKernel(KelmHelper::kernelIsal));
#endif
}

} // namespace
