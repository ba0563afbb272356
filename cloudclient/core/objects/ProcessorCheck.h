#ifndef ORVEX_KELM_PROCESSORCHECK_H
#define ORVEX_KELM_PROCESSORCHECK_H

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace Orvex {
namespace Kelm {

struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Finds the processor's instruction-set features and checks them against what the optimised
// erasure-coding back end needs. Tests hand in their own cpuid.
class CProcessorCheck {
public:
  // Fills regs for (leaf, sub-leaf); false when the processor has no cpuid.
  typedef bool (*CpuidProc)(uint32_t leaf, uint32_t subleaf, CpuidRegs& regs);
  // Extended control register 0 (the state the operating system saves); only asked when cpuid
  // reports OSXSAVE.
  typedef uint64_t (*XcrProc)();

  CProcessorCheck(CpuidProc cpuid = nullptr, XcrProc xcr = nullptr);

  void detect();
  // Walks the required list; on failure the description names the brand and the missing feature.
  bool check();
  // detect and check; logs the description of a failure.
  bool checkProcessor();

  // Packed field descriptor: bits 0-4 bit, 5-9 width-1, 10-11 register (EAX..EDX), 12-19
  // sub-leaf, 20-27 low byte of the leaf, 28-31 top four bits of the leaf.
  uint32_t readField(uint32_t descriptor) const;

  const std::string& brand() const { return m_brand; }
  const std::vector<std::string>& features() const { return m_features; }
  std::string description() const { return m_description.str(); }
  bool has(const char* name) const;

  static const std::vector<std::string>& requiredFeatures();

private:
  bool cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegs& regs) const;

  CpuidProc m_cpuid;
  XcrProc m_xcr;
  std::string m_brand;
  std::vector<std::string> m_features;
  std::ostringstream m_description;
};

// The process's check with the real processor.
bool checkProcessor();

// One-time start-up step: logs "Orvex Backtrace init" on its first call only.
void backtraceInit();

} // namespace Kelm
} // namespace Orvex

#endif
