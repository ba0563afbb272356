#ifndef ORVEX_INFRA_MUTEX_H
#define ORVEX_INFRA_MUTEX_H

namespace Orvex {
namespace Infra {

// Recursive lock: the holder may enter again and leaves once for each enter.
class CMutex {
public:
  CMutex();
  ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // True when the lock was acquired in the ordinary way; false otherwise (also when a thread
  // that held it ended without leaving: the caller then holds it, as with an abandoned lock).
  bool enter();
  bool tryEnter();
  // False when the calling thread does not hold the lock.
  bool leave();

private:
  struct Internal;
  Internal* m_internal;
};

// Holds a CMutex for a scope.
class CMutexGuard {
public:
  explicit CMutexGuard(CMutex& mutex) : m_mutex(mutex) { m_mutex.enter(); }
  ~CMutexGuard() { m_mutex.leave(); }
  CMutexGuard(const CMutexGuard&) = delete;
  CMutexGuard& operator=(const CMutexGuard&) = delete;

private:
  CMutex& m_mutex;
};

} // namespace Infra
} // namespace Orvex

#endif
