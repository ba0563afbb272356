#ifndef ORVEX_INFRA_REENTRANTLOCK_H
#define ORVEX_INFRA_REENTRANTLOCK_H

namespace Orvex {
namespace Infra {

// A lock that its owning thread may take again without blocking: a plain lock plus the owner's
// thread id and a depth count. Only the owner calls leave(), once per enter().
class CReentrantLock {
public:
  CReentrantLock();
  ~CReentrantLock();
  CReentrantLock(const CReentrantLock&) = delete;
  CReentrantLock& operator=(const CReentrantLock&) = delete;

  void enter();
  bool leave();

private:
  struct Internal;
  Internal* m_internal;
};

} // namespace Infra
} // namespace Orvex

#endif
