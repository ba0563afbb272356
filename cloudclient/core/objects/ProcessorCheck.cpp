#include "objects/ProcessorCheck.h"

#include "common/Log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KELM_HAVE_CPUID 1
#endif

namespace Orvex {
namespace Kelm {

namespace {

bool realCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegs& r) {
#ifdef KELM_HAVE_CPUID
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return true;
#else
  (void)leaf;
  (void)subleaf;
  r = CpuidRegs();
  return false;
#endif
}

uint64_t realXcr() {
#ifdef KELM_HAVE_CPUID
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return ((uint64_t)hi << 32) | lo;
#else
  return 0;
#endif
}

const char* const sseNames[] = {"sse", "sse2", "sse3", "ssse3", "sse4_1", "sse4_2"};

} // namespace

CProcessorCheck::CProcessorCheck(CpuidProc cpuid, XcrProc xcr)
    : m_cpuid(cpuid ? cpuid : &realCpuid), m_xcr(cpuid ? xcr : &realXcr) {}

const std::vector<std::string>& CProcessorCheck::requiredFeatures() {
  static const std::vector<std::string> list = {"mmx", "sse", "sse2", "ssse3", "sse4_1", "sse4_2", "pclmul", "avx"};
  return list;
}

bool CProcessorCheck::cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegs& regs) const {
  regs = CpuidRegs();
  // A leaf past the highest one the processor reports returns another leaf's data.
  CpuidRegs top;
  const uint32_t base = leaf & 0x80000000u;
  if (!m_cpuid(base, 0, top) || top.eax < leaf) return false;
  return m_cpuid(leaf, subleaf, regs);
}

uint32_t CProcessorCheck::readField(uint32_t d) const {
  const uint32_t bit = d & 31, width = ((d >> 5) & 31) + 1, reg = (d >> 10) & 3, subleaf = (d >> 12) & 0xff;
  const uint32_t leaf = ((d >> 20) & 0xff) | ((d >> 28) << 28);
  CpuidRegs r;
  if (!cpuid(leaf, subleaf, r)) return 0;
  const uint32_t value[4] = {r.eax, r.ebx, r.ecx, r.edx};
  const uint32_t mask = width >= 32 ? 0xffffffffu : ((1u << width) - 1);
  return (value[reg] >> bit) & mask;
}

void CProcessorCheck::detect() {
  m_features.clear();
  m_description.str(std::string());
  m_description.clear();
  m_brand.clear();

  CpuidRegs r;
  if (m_cpuid(0x80000000u, 0, r) && r.eax >= 0x80000004u) {
    char text[49];
    for (uint32_t i = 0; i < 3; ++i) {
      CpuidRegs b;
      m_cpuid(0x80000002u + i, 0, b);
      std::memcpy(text + 16 * i, &b.eax, 4);
      std::memcpy(text + 16 * i + 4, &b.ebx, 4);
      std::memcpy(text + 16 * i + 8, &b.ecx, 4);
      std::memcpy(text + 16 * i + 12, &b.edx, 4);
    }
    text[48] = 0;
    m_brand = text;
  }

  CpuidRegs l1;
  const bool haveLeaf1 = cpuid(1, 0, l1);
  // On x86-64 the operating system always saves the MMX and SSE state, so the cpuid bits are
  // the whole answer; no probe instruction has to be tried.
  if (haveLeaf1 && (l1.edx >> 23 & 1)) m_features.push_back("mmx");

  int sse = 0;
  if (haveLeaf1) {
    const bool steps[6] = {bool(l1.edx >> 25 & 1), bool(l1.edx >> 26 & 1), bool(l1.ecx & 1),
                           bool(l1.ecx >> 9 & 1),  bool(l1.ecx >> 19 & 1), bool(l1.ecx >> 20 & 1)};
    while (sse < 6 && steps[sse]) ++sse;
  }
  for (int i = 0; i < sse; ++i) m_features.push_back(sseNames[i]);

  if (readField(0x80100806u)) m_features.push_back("sse4a"); // leaf 0x80000001 ECX bit 6
  if (readField(0x00100819u)) m_features.push_back("aes");   // leaf 1 ECX bit 25
  if (readField(0x00100801u)) m_features.push_back("pclmul"); // leaf 1 ECX bit 1

  int avx = 0;
  if (readField(0x0010081cu)) { // leaf 1 ECX bit 28
    // AVX also needs the operating system to save the YMM state (OSXSAVE and XCR0 bits 1, 2);
    // without it the first AVX instruction faults.
    bool osSaves = readField(0x0010081bu) != 0; // leaf 1 ECX bit 27
    if (osSaves && m_xcr) osSaves = (m_xcr() & 6) == 6;
    if (osSaves) {
      avx = 1;
      if (readField(0x00700405u)) avx = 2; // leaf 7 EBX bit 5
    }
  }
  if (avx >= 1) m_features.push_back("avx");
  if (avx >= 2) m_features.push_back("avx2");
}

bool CProcessorCheck::has(const char* name) const {
  return std::find(m_features.begin(), m_features.end(), name) != m_features.end();
}

bool CProcessorCheck::check() {
  for (const std::string& name : requiredFeatures()) {
    if (!has(name.c_str())) {
      m_description << m_brand << " not support " << name << "\n";
      return false;
    }
  }
  return true;
}

bool CProcessorCheck::checkProcessor() {
  detect();
  if (check()) return true;
  logWarn("check sse %s\n", description().c_str());
  return false;
}

bool checkProcessor() {
  CProcessorCheck check;
  return check.checkProcessor();
}

void backtraceInit() {
  static std::once_flag once;
  std::call_once(once, [] { logInfo("Orvex Backtrace init\n"); });
}

} // namespace Kelm
} // namespace Orvex
