#include "Infra/ThreadSlot.h"
#include "Infra/ReentrantLock.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace Orvex {
namespace Infra {

namespace {
const uint32_t noIndex = 0xFFFFFFFFu;
}

struct CThreadSpecific::Internal {
  uint32_t index;
  pthread_key_t key;
};

CThreadSpecific::CThreadSpecific() : m_internal(new Internal) {
  m_internal->index = noIndex;
  if (pthread_key_create(&m_internal->key, nullptr) == 0) {
    m_internal->index = static_cast<uint32_t>(m_internal->key);
  }
}

CThreadSpecific::~CThreadSpecific() {
  if (isValid()) {
    pthread_key_delete(m_internal->key);
  }
  delete m_internal;
}

bool CThreadSpecific::isValid() const { return m_internal->index != noIndex; }

bool CThreadSpecific::setValue(uintptr_t value) {
  if (!isValid()) {
    return false;
  }
  return pthread_setspecific(m_internal->key, reinterpret_cast<void*>(value)) == 0;
}

bool CThreadSpecific::getValue(uintptr_t& value) const {
  if (!isValid()) {
    return false;
  }
  value = reinterpret_cast<uintptr_t>(pthread_getspecific(m_internal->key));
  return true;
}

bool CThreadSpecific::getValue(uint32_t& value) const {
  uintptr_t word = 0;
  if (!getValue(word)) {
    return false;
  }
  value = static_cast<uint32_t>(word);
  return true;
}

namespace {
uint32_t callingThreadId() {
  static thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}
} // namespace

struct CReentrantLock::Internal {
  pthread_mutex_t section;
  int32_t depth;
  std::atomic<uint32_t> owner;
};

CReentrantLock::CReentrantLock() : m_internal(new Internal()) {
  pthread_mutex_init(&m_internal->section, nullptr);
  m_internal->depth = 0;
  m_internal->owner.store(0);
}

CReentrantLock::~CReentrantLock() {
  pthread_mutex_destroy(&m_internal->section);
  delete m_internal;
}

void CReentrantLock::enter() {
  const uint32_t self = callingThreadId();
  // Only the owner itself can see its own id here, so a relaxed read is enough.
  if (m_internal->owner.load(std::memory_order_relaxed) == self) {
    ++m_internal->depth;
    return;
  }
  pthread_mutex_lock(&m_internal->section);
  m_internal->owner.exchange(self);
  m_internal->depth = 1;
}

bool CReentrantLock::leave() {
  if (--m_internal->depth == 0) {
    m_internal->owner.exchange(0);
    pthread_mutex_unlock(&m_internal->section);
  }
  return true;
}

} // namespace Infra
} // namespace Orvex
