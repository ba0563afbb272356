/*
 * Provides an MD5 helper, a heap-held read-write lock and a stall detector for the network
 * threads. The detector arms its timer on construction, and each expiry is judged by the gap since
 * the previous one. Shutdown goes through stop, which handle_close releases by way of a semaphore.
 */
#include "object/Utilities.h"

#include "Infra/Time.h"
#include "Utils/Md5.h"
#include "common/Log.h"

#include <atomic>
#include <new>

namespace Orvex {
namespace Kelm {

std::string md5Hex(const std::string& text) {
  Utils::CMd5* md5 = new Utils::CMd5();
  md5->init();
  md5->update(reinterpret_cast<const unsigned char*>(text.data()), (unsigned int)text.size());
  char out[33] = {};
  md5->hex(out);
  delete md5;
  return std::string(out, 32);
}

// A failed allocation leaves m_lock null; entering then returns false, so callers must check the
// result before touching guarded data.
CRWLockPtr::CRWLockPtr() : m_lock(new (std::nothrow) Infra::CReadWriteMutex(Infra::priorityWriter)) {}

CRWLockPtr::~CRWLockPtr() { delete m_lock; }

bool CRWLockPtr::enterReading() { return m_lock && m_lock->enterReading(); }

bool CRWLockPtr::enterWriting() { return m_lock && m_lock->enterWriting(); }

bool CRWLockPtr::leave() { return m_lock && m_lock->leave(); }

namespace {
std::atomic<CTestNetFramework::Clock> testClock{nullptr};
}

void CTestNetFramework::setClock(Clock clock) { testClock.store(clock); }

uint64_t CTestNetFramework::now() {
  Clock c = testClock.load();
  return c ? c() : Infra::CTime::getMicroSecondCount();
}

CTestNetFramework::CTestNetFramework() {
  m_timer_id = SetTimer((int64_t)m_period);
  m_last = now();
}

CTestNetFramework::~CTestNetFramework() {}

int64_t CTestNetFramework::handle_timeout(long id) {
  const uint64_t t = now();
  const uint64_t elapsed = t - m_last.load();
  if (id != m_timer_id) logError("NetFrameworkTimer id(%ld) is error my id(%ld)\n", id, m_timer_id);
  // With the period at 1000000, a gap of 2500000 us counts as blocked, while exactly 2000000 still
  // counts as ok.
  if (elapsed > 2 * m_period) {
    logError("NetFramework Thread is all blocked id(%ld)cost %llu us\n", id, (unsigned long long)elapsed);
    ++m_blocked;
  } else {
    logDebug("NetFramework timer ok id(%ld)cost %llu us\n", id, (unsigned long long)elapsed);
    ++m_ok;
  }
  // Restarting the measurement here makes one long stall count once.
  m_last = t;
  return 0;
}

int CTestNetFramework::handle_close(CNetHandler* /*self*/) {
  m_sem.post();
  return 0;
}

void CTestNetFramework::stop() {
  KillTimer(m_timer_id);
  Close();
  // The semaphore starts at 0 and keeps a post, so a handle_close that runs before this wait is
  // not missed.
  m_sem.pend();
}

} // namespace Kelm
} // namespace Orvex
