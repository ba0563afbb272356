/*
 * Feeds CProcessorCheck invented processors through a replaceable CPUID function and checks the
 * detected features, the verdict and the text explaining a refusal. makeCpu builds the leaf table,
 * g_cpu points to it, and fakeCpuid answers from it, so g_cpu must be set before a check runs and
 * its target must outlive that check. A last test uses the real processor and compares the result
 * with the flags the kernel reports.
 */
#include "objects/ProcessorCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using Orvex::Kelm::CProcessorCheck;
using Orvex::Kelm::CpuidRegs;

namespace {

// A processor described leaf by leaf; leaves it does not list read as zero.
struct FakeCpu {
  std::map<uint32_t, CpuidRegs> leaves;
};
// The CPUID hook is a plain function without a context argument, so the current processor has to
// be reached through a global.
FakeCpu* g_cpu = nullptr;

// The second argument, the subleaf, is ignored: each leaf has one answer here.
bool fakeCpuid(uint32_t leaf, uint32_t, CpuidRegs& r) {
  auto it = g_cpu->leaves.find(leaf);
  r = it == g_cpu->leaves.end() ? CpuidRegs() : it->second;
  return true;
}

// The prefix names the register of leaf 1 in which the bit stands.
enum : uint32_t {
  edxMmx = 1u << 23, edxSse = 1u << 25, edxSse2 = 1u << 26,
  ecxSse3 = 1u << 0, ecxPclmul = 1u << 1, ecxSsse3 = 1u << 9, ecxSse41 = 1u << 19, ecxSse42 = 1u << 20,
  ecxAes = 1u << 25, ecxOsxsave = 1u << 27, ecxAvx = 1u << 28,
};

// Leaf 0 reports 7 as the highest basic leaf, which makes leaf 7 with its AVX2 bit (EBX bit 5)
// valid to query. The brand flag decides whether any extended leaves exist beyond 0x80000000.
FakeCpu makeCpu(uint32_t ecx1, uint32_t edx1, bool avx2, bool brand) {
  FakeCpu cpu;
  CpuidRegs top;
  top.eax = 7;
  cpu.leaves[0] = top;
  CpuidRegs l1;
  l1.ecx = ecx1;
  l1.edx = edx1;
  cpu.leaves[1] = l1;
  CpuidRegs l7;
  l7.ebx = avx2 ? (1u << 5) : 0;
  cpu.leaves[7] = l7;
  CpuidRegs ext;
  ext.eax = brand ? 0x80000004u : 0x80000000u;
  cpu.leaves[0x80000000u] = ext;
  if (brand) {
    // Exactly 48 characters and the terminator: 32 visible ones and 16 spaces. Each of the three
    // brand leaves carries 16 bytes in the order EAX, EBX, ECX, EDX, so the third holds only
    // spaces.
    const char text[49] = "Test Processor Model 7 @ 3.00GHz                ";
    for (uint32_t i = 0; i < 3; ++i) {
      CpuidRegs b;
      std::memcpy(&b.eax, text + 16 * i, 4);
      std::memcpy(&b.ebx, text + 16 * i + 4, 4);
      std::memcpy(&b.ecx, text + 16 * i + 8, 4);
      std::memcpy(&b.edx, text + 16 * i + 12, 4);
      cpu.leaves[0x80000002u + i] = b;
    }
    // This leaf exists only together with the brand, which is why sse4a is absent from the cases
    // without extended leaves.
    CpuidRegs e1;
    e1.eax = 0;
    e1.ecx = 1u << 6; // sse4a
    cpu.leaves[0x80000001u] = e1;
  }
  return cpu;
}

const uint32_t allEdx = edxMmx | edxSse | edxSse2;
const uint32_t allEcx = ecxSse3 | ecxPclmul | ecxSsse3 | ecxSse41 | ecxSse42 | ecxAes | ecxOsxsave | ecxAvx;

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// The features text lists names in the order the checker reports them, joined by single spaces, so
// a change of that order fails the test too.
struct Case {
  const char* name;
  uint32_t ecx, edx;
  bool avx2, brand, pass;
  const char* features;
  const char* description;
};

class ProcessorCheckCases : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessorCheckCases, DetectsAndChecks) {
  const Case c = GetParam();
  FakeCpu cpu = makeCpu(c.ecx, c.edx, c.avx2, c.brand);
  g_cpu = &cpu;
  CProcessorCheck check(&fakeCpuid);
  EXPECT_EQ(c.pass, check.checkProcessor());
  EXPECT_EQ(c.features, joined(check.features()));
  EXPECT_EQ(c.description, check.description());
  // The brand is expected with its trailing spaces, untrimmed; the description text repeats it in
  // the same form.
  EXPECT_EQ(c.brand ? "Test Processor Model 7 @ 3.00GHz                " : "", check.brand());
}

const std::string brand = "Test Processor Model 7 @ 3.00GHz                ";

// A refusal reads as the brand, then " not support " and one feature. In sse3NoSsse3 the text
// names ssse3 alone, though sse4_1 and sse4_2 drop out of the list as well. avx2 falls together
// with avx: avxWithoutOsSupport sets the AVX2 bit, yet its list ends at pclmul. sse4a is not
// required, since noExtendedLeaves passes without it.
INSTANTIATE_TEST_SUITE_P(
    Processors, ProcessorCheckCases,
    ::testing::Values(
        Case{"everything", allEcx, allEdx, true, true, true,
             "mmx sse sse2 sse3 ssse3 sse4_1 sse4_2 sse4a aes pclmul avx avx2", ""},
        Case{"noAvx", allEcx & ~ecxAvx, allEdx, false, true, false, "mmx sse sse2 sse3 ssse3 sse4_1 sse4_2 sse4a aes pclmul",
             "Test Processor Model 7 @ 3.00GHz                 not support avx\n"},
        // SSE3 without SSSE3 ends the SSE level at 3 even though the SSE4 bits are set.
        Case{"sse3NoSsse3", allEcx & ~ecxSsse3, allEdx, true, true, false,
             "mmx sse sse2 sse3 sse4a aes pclmul avx avx2",
             "Test Processor Model 7 @ 3.00GHz                 not support ssse3\n"},
        Case{"noExtendedLeaves", allEcx, allEdx, true, false, true,
             "mmx sse sse2 sse3 ssse3 sse4_1 sse4_2 aes pclmul avx avx2", ""},
        Case{"noExtendedLeavesNoPclmul", allEcx & ~ecxPclmul, allEdx, true, false, false,
             "mmx sse sse2 sse3 ssse3 sse4_1 sse4_2 aes avx avx2", " not support pclmul\n"},
        // The AVX bit without the operating system saving the YMM state is no AVX.
        Case{"avxWithoutOsSupport", allEcx & ~ecxOsxsave, allEdx, true, true, false,
             "mmx sse sse2 sse3 ssse3 sse4_1 sse4_2 sse4a aes pclmul",
             "Test Processor Model 7 @ 3.00GHz                 not support avx\n"},
        Case{"noMmx", allEcx, allEdx & ~edxMmx, true, true, false,
             "sse sse2 sse3 ssse3 sse4_1 sse4_2 sse4a aes pclmul avx avx2",
             "Test Processor Model 7 @ 3.00GHz                 not support mmx\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessorCheck, PackedDescriptorReadsTheNamedField) {
  FakeCpu cpu = makeCpu(allEcx, allEdx, true, true);
  cpu.leaves[1].eax = 0x000306c3; // family/model/stepping word
  g_cpu = &cpu;
  CProcessorCheck check(&fakeCpuid);
  // The descriptor packs the start bit in bits 0 to 4, the width less one in bits 5 to 9, the
  // register in bits 10 and 11 (0 EAX, 1 EBX, 2 ECX, 3 EDX) and the leaf number from bit 20, with
  // bit 31 marking an extended leaf. 0x80100806 splits into 0x80000000, leaf 1, register 2 and bit
  // 6. With 3 in the width field four bits are read, so 0x000306c3 gives 3 at bit 0 and 0xc at bit
  // 4.
  EXPECT_EQ(1u, check.readField(0x80100806u));                  // leaf 0x80000001, ECX, bit 6
  EXPECT_EQ(0x3u, check.readField(0x00100000u | (3u << 5)));    // leaf 1, EAX, bits 0..3
  EXPECT_EQ(0xcu, check.readField(0x00100004u | (3u << 5)));    // leaf 1, EAX, bits 4..7
  EXPECT_EQ(1u, check.readField(0x00100000u | (3u << 10) | 23)); // leaf 1, EDX, bit 23
  EXPECT_EQ(0u, check.readField(0x00900000u | (1u << 10)));      // leaf 9 is past the highest leaf
}

// The real processor, compared with the kernel's own reading of its flags.
TEST(ProcessorCheck, AgreesWithTheKernelFlags) {
  std::ifstream in("/proc/cpuinfo");
  std::string line, flags;
  // The file repeats the flags for each logical processor; the first such line is enough.
  while (std::getline(in, line))
    if (line.rfind("flags", 0) == 0) {
      flags = line.substr(line.find(':') + 1);
      break;
    }
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  std::set<std::string> kernel;
  std::istringstream words(flags);
  for (std::string w; words >> w;) kernel.insert(w);
  // Maps the checker's names to the kernel's, which differ for sse3 (pni) and pclmul (pclmulqdq).
  const std::map<std::string, std::string> names = {
      {"mmx", "mmx"},       {"sse", "sse"},       {"sse2", "sse2"}, {"sse3", "pni"},   {"ssse3", "ssse3"},
      {"sse4_1", "sse4_1"}, {"sse4_2", "sse4_2"}, {"aes", "aes"},   {"pclmul", "pclmulqdq"}, {"avx", "avx"},
      {"avx2", "avx2"}};
  CProcessorCheck check;
  const bool pass = check.checkProcessor();
  bool kernelPass = true;
  for (auto& [ours, theirs] : names) {
    EXPECT_EQ(kernel.count(theirs) > 0, check.has(ours.c_str())) << ours;
  }
  // names.at throws for a name missing from the map, so a newly required feature needs an entry
  // above before this test can run through.
  for (auto& req : CProcessorCheck::requiredFeatures()) kernelPass = kernelPass && kernel.count(names.at(req));
  EXPECT_EQ(kernelPass, pass);
  // The free function must reach the same verdict as the class.
  EXPECT_EQ(pass, Orvex::Kelm::checkProcessor());
}

} // namespace
