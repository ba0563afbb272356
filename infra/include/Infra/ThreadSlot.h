#ifndef ORVEX_INFRA_THREADSLOT_H
#define ORVEX_INFRA_THREADSLOT_H

#include <cstdint>

namespace Orvex {
namespace Infra {

// One word of thread-local storage. Every thread sees its own value, 0 until it sets one.
// When the system has no slot left the object is invalid and refuses to store or read.
// The word is pointer-sized so that a slot can carry a pointer on 64-bit builds.
class CThreadSpecific {
public:
  CThreadSpecific();
  ~CThreadSpecific();
  CThreadSpecific(const CThreadSpecific&) = delete;
  CThreadSpecific& operator=(const CThreadSpecific&) = delete;

  bool isValid() const;
  bool setValue(uintptr_t value);
  bool getValue(uintptr_t& value) const;
  bool getValue(uint32_t& value) const;

private:
  struct Internal;
  Internal* m_internal;
};

} // namespace Infra
} // namespace Orvex

#endif
