#include "Infra/ThreadLite.h"

namespace Orvex {
namespace Infra {

CThreadLite::CThreadLite(const ThreadProc& proc, const char* name, int priority, int policy, int stackSize)
    : CThread(name, priority, policy, stackSize), m_proc(proc) {}

CThreadLite::~CThreadLite() {
  // The body uses m_proc: it must be over before this object's members go.
  if (!isThreadOver()) {
    DestroyThread();
  }
  m_proc.reset();
}

void CThreadLite::threadProc() {
  if (!m_proc.empty()) {
    m_proc(*this);
  }
}

} // namespace Infra
} // namespace Orvex
