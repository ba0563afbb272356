#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"
#include "Infra/Assert.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <new>

#include <sys/syscall.h>
#include <unistd.h>

namespace Orvex {
namespace Infra {

namespace {
int callingThreadId() {
  static thread_local int id = static_cast<int>(syscall(SYS_gettid));
  return id;
}
} // namespace

// The owner and depth are kept beside the system lock so that a leave by a thread that does not
// hold it is refused before it reaches the system.
struct CMutex::Internal {
  pthread_mutex_t handle;
  bool m_handle;
  std::atomic<int> owner;
  int depth;
};

CMutex::CMutex() : m_internal(new (std::nothrow) Internal) {
  ORVEX_ASSERT(NULL != m_internal);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  m_internal->m_handle = pthread_mutex_init(&m_internal->handle, &attr) == 0;
  m_internal->owner.store(0);
  m_internal->depth = 0;
  pthread_mutexattr_destroy(&attr);
  ORVEX_ASSERT(m_internal->m_handle);
}

CMutex::~CMutex() {
  ORVEX_ASSERT(m_internal->m_handle);
  pthread_mutex_destroy(&m_internal->handle);
  delete m_internal;
}

namespace {
// Records the caller as holder after the system lock was taken. A holder that ended without
// leaving left its own id and depth behind: they are replaced.
void taken(std::atomic<int>& owner, int& depth, bool abandoned) {
  const int self = callingThreadId();
  if (!abandoned && owner.load(std::memory_order_relaxed) == self) {
    ++depth;
  } else {
    owner.store(self, std::memory_order_relaxed);
    depth = 1;
  }
}
} // namespace

bool CMutex::enter() {
  const int rc = pthread_mutex_lock(&m_internal->handle);
  if (rc == EOWNERDEAD) {
    // The previous holder ended without leaving: we hold it now, but not in the ordinary way.
    pthread_mutex_consistent(&m_internal->handle);
    taken(m_internal->owner, m_internal->depth, true);
    return false;
  }
  if (rc != 0) {
    return false;
  }
  taken(m_internal->owner, m_internal->depth, false);
  return true;
}

bool CMutex::tryEnter() {
  const int rc = pthread_mutex_trylock(&m_internal->handle);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&m_internal->handle);
    taken(m_internal->owner, m_internal->depth, true);
    return false;
  }
  if (rc != 0) {
    return false;
  }
  taken(m_internal->owner, m_internal->depth, false);
  return true;
}

bool CMutex::leave() {
  if (m_internal->owner.load(std::memory_order_relaxed) != callingThreadId()) {
    return false;
  }
  if (--m_internal->depth == 0) {
    m_internal->owner.store(0, std::memory_order_relaxed);
  }
  return pthread_mutex_unlock(&m_internal->handle) == 0;
}

struct CSemaphore::Internal {
  sem_t handle;
  bool m_handle;
};

CSemaphore::CSemaphore(int initialCount) : m_internal(new Internal) {
  m_internal->m_handle =
      initialCount >= 0 && sem_init(&m_internal->handle, 0, static_cast<unsigned>(initialCount)) == 0;
  ORVEX_ASSERT(m_internal->m_handle);
}

CSemaphore::~CSemaphore() {
  sem_destroy(&m_internal->handle);
  delete m_internal;
}

int CSemaphore::pend() {
  ORVEX_ASSERT(m_internal->m_handle);
  int rc;
  do {
    rc = sem_wait(&m_internal->handle);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int CSemaphore::pend(uint32_t milliseconds) {
  ORVEX_ASSERT(m_internal->m_handle);
  if (milliseconds == 0) {
    return sem_trywait(&m_internal->handle) == 0 ? 0 : -1;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do {
    rc = sem_clockwait(&m_internal->handle, CLOCK_MONOTONIC, &deadline);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int CSemaphore::tryPend() {
  ORVEX_ASSERT(m_internal->m_handle);
  return sem_trywait(&m_internal->handle) == 0 ? 0 : -1;
}

int CSemaphore::post() { return sem_post(&m_internal->handle) == 0 ? 0 : -1; }

} // namespace Infra
} // namespace Orvex
