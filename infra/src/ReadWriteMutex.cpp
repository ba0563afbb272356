#include "Infra/ReadWriteMutex.h"

#include "Infra/Assert.h"
#include "Infra/Log.h"
#include "Infra/Semaphore.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Orvex {
namespace Infra {

namespace {
const char* baseName(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}
int tid() { return static_cast<int>(syscall(SYS_gettid)); }

// Manual-reset event. A set releases every thread waiting at that moment, even when the event is
// reset again before they run.
class CEvent {
public:
  void set() {
    std::lock_guard<std::mutex> g(m_lock);
    m_set = true;
    ++m_generation;
    m_cond.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_set = false;
  }
  // A waiter that decides to wait under a lock of its own takes the count under that lock and
  // then waits for any later set, one made before waitPast() is reached included.
  unsigned long generation() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_generation;
  }
  void waitPast(unsigned long seen) {
    std::unique_lock<std::mutex> g(m_lock);
    m_cond.wait(g, [this, seen] { return m_generation != seen; });
  }

private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_set = false;
  unsigned long m_generation = 0;
};
} // namespace

struct CReadWriteMutex::Internal {
  int policy = priorityDefault;
  // policy 0
  std::atomic<int> readers{0};
  std::atomic<int> writer{0};
  std::mutex section;
  // policy 1 (under section)
  int waitingWriters = 0;
  int waitingReaders = 0;
  unsigned state = 0; // low 16 bits: active readers; 0x10000: a writer holds it
  CEvent readersGo;
  CSemaphore writersGo{0};
};

CReadWriteMutex::CReadWriteMutex(int priority) : m_internal(new (std::nothrow) Internal) {
  ORVEX_ASSERT_MSG(m_internal != nullptr, "m_internal");
  if (priority != priorityDefault && priority != priorityWriter) {
    logWarn("[%s:%d] this:%p tid:%d, Input rwpriority level error, priorityDefault used!\n", baseName(__FILE__),
            __LINE__, (void*)this, tid());
    priority = priorityDefault;
  }
  m_internal->policy = priority;
}

CReadWriteMutex::~CReadWriteMutex() {
  Internal* r = m_internal;
  if (r->policy == priorityDefault) {
    if (r->readers.load() > 0) {
      logError("has lock Read count(%d), maybe err\n", r->readers.load());
    }
    if (r->writer.load()) {
      logError("has lock write, maybe err\n");
      r->writer.store(0);
      r->section.unlock();
    }
  }
  delete r;
}

bool CReadWriteMutex::enterReading() {
  Internal* r = m_internal;
  if (r->policy == priorityDefault) {
    r->section.lock();
    r->readers.fetch_add(1);
    r->section.unlock();
    return true;
  }
  std::unique_lock<std::mutex> g(r->section);
  if (r->waitingWriters > 0 || (r->state & 0x10000)) {
    ++r->waitingReaders;
    while (r->waitingWriters > 0 || (r->state & 0x10000)) {
      // Reset, unlock, wait lost the wake-up when the set (and another thread's reset) came
      // between the unlock and the wait: that reader slept on with the lock free.
      const unsigned long seen = r->readersGo.generation();
      g.unlock();
      r->readersGo.waitPast(seen);
      g.lock();
    }
    --r->waitingReaders;
  }
  ++r->state;
  bool wakeOthers = (r->state & 0xFFFF) == 1 && r->waitingReaders > 0;
  g.unlock();
  if (wakeOthers) {
    r->readersGo.set();
  }
  return true;
}

bool CReadWriteMutex::enterWriting() {
  Internal* r = m_internal;
  if (r->policy == priorityDefault) {
    r->section.lock();
    while (r->readers.load() != 0) {
      sched_yield();
    }
    r->writer.store(1);
    return true;
  }
  std::unique_lock<std::mutex> g(r->section);
  if (r->state == 0) {
    r->state = 0x10000;
    return true;
  }
  ++r->waitingWriters;
  g.unlock();
  // The thread that releases makes this writer the holder before it posts.
  r->writersGo.pend();
  return true;
}

bool CReadWriteMutex::leave() {
  Internal* r = m_internal;
  if (r->policy == priorityDefault) {
    int n = r->readers.load();
    while (n > 0) {
      if (r->readers.compare_exchange_weak(n, n - 1)) {
        return true;
      }
    }
    if (r->writer.load()) {
      r->writer.store(0);
      r->section.unlock();
      return true;
    }
    logError("No lock, maybe err\n");
    return false;
  }
  std::unique_lock<std::mutex> g(r->section);
  if (r->state == 0x10000) {
    if (r->waitingWriters > 0) {
      --r->waitingWriters;
      g.unlock();
      r->writersGo.post();
      return true;
    }
    r->state = 0;
    bool readers = r->waitingReaders > 0;
    g.unlock();
    if (readers) {
      r->readersGo.set();
    }
    return true;
  }
  if (r->state == 0) {
    return false;
  }
  --r->state;
  if (r->state == 0) {
    r->readersGo.reset();
    if (r->waitingWriters > 0) {
      --r->waitingWriters;
      r->state = 0x10000;
      g.unlock();
      r->writersGo.post();
    }
  }
  return true;
}

} // namespace Infra
} // namespace Orvex
