#include "Infra/Function.h"
#include "Infra/ThreadSlot.h"

#include <cstdio>

namespace Orvex {
namespace Infra {

namespace {
CThreadSpecific& delegateKindSlot() {
  static CThreadSpecific slot;
  return slot;
}
// Made while the program starts, before any thread of the library runs.
const bool delegateKindSlotReady = (delegateKindSlot(), true);
} // namespace

void setCurrentDelegateKind(uint32_t kind) { delegateKindSlot().setValue(kind); }

uint32_t getCurrentDelegateKind() {
  uint32_t kind = 0;
  delegateKindSlot().getValue(kind);
  return kind;
}

namespace Detail {
void reportInvalidDelegate(uint32_t kind, const char* typeName) {
  std::printf("FUNCTION_FUNCTION::operator() invalid function type : %u, typeid : %s\n", kind,
              typeName ? typeName : "(null)");
}
} // namespace Detail

} // namespace Infra
} // namespace Orvex
