/*
 * Runs callbacks roughly every 500 ms on at most eight threads. CTimer spreads new timers over its
 * threads, a CTimerInternal thread walks ten buckets with a 50 ms wait before each, and a
 * CTimersBucket holds the callbacks and calls them. The id carries the thread and bucket numbers,
 * so detach goes straight to the owning bucket without a search. A bucket's own lock is let go
 * during a callback, while CTimer's lock guards its counter and shutdown mark. Managers share one
 * destroyed flag unless given their own; once it is set, attach and detach answer without reaching
 * a thread.
 */
#include "common/Timer.h"

#include "common/Log.h"

#include "Infra/Semaphore.h"
#include "Infra/Thread.h"
#include "Infra/Time.h"

#include <cinttypes>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Orvex {
namespace Kelm {

// The client's once-only initialiser (stowen_kelm).
int kelm_pthread_once(uint32_t* control, void (*function)());

namespace {

// Shared by the managers that get no flag of their own, so shutting down one of them makes attach
// fail on the others too. Nothing here sets it back to false.
std::atomic<bool> processDestroyed{false};
std::atomic<int> processorsForTest{0};
CTimer* m_instance = nullptr;
CTimer* m_internal_instance = nullptr;
uint32_t instanceOnce = 0;
uint32_t internalOnce = 0;

// One timer's delegate, kept with its type name for the slow-call warning.
typedef std::map<int64_t, TimerProc> TimerMap;

} // namespace

// During a pass, active holds the timers still to be called and next those already called; between
// passes next is empty. init takes no lock because it runs before the thread is started.
class CTimersBucket {
public:
  CTimersBucket() : m_index(0), nextId(0), running(0), haveCallbackThread(false) {}

  void init(uint32_t index) {
    m_index = index;
    // Thread 1, bucket 2 has index 0x102, so its ids start at 0x0102000000000001. Counting from 1
    // keeps 0 free as the failure answer of CTimer::attach.
    nextId = (int64_t(index) << 48) + 1;
  }

  int64_t attach(const TimerProc& proc) {
    std::lock_guard<std::mutex> guard(lock);
    int64_t id = nextId++;
    KELM_ASSERT(m_index == uint32_t(uint64_t(id) >> 48));
    active[id] = proc;
    return id;
  }

  bool detach(int64_t id, bool wait) {
    std::unique_lock<std::mutex> guard(lock);
    KELM_ASSERT(m_index == uint32_t(uint64_t(id) >> 48));
    // The timer's turn is under way and its entry has moved to next; erasing it there keeps it out
    // of the following pass.
    if (id == running) {
      size_t ret = next.erase(id);
      KELM_ASSERT(ret == 1);
      // On the callback thread itself the wait would not end, since running changes only after the
      // callback returns. Other threads poll every millisecond with the lock released, because
      // handleTimeout needs the lock to move on.
      if (wait && !(haveCallbackThread && callbackThread == std::this_thread::get_id())) {
        while (running == id) {
          guard.unlock();
          usleep(1000);
          guard.lock();
        }
      }
      return true;
    }
    if (active.erase(id) == 1 || next.erase(id) == 1) {
      return true;
    }
    logError("Timer::%s %d,detach error, timer id:%lld is no exist!\n", "detach", __LINE__, (long long)id);
    return false;
  }

  // One pass: every timer due is called once, smallest id first.
  void handleTimeout() {
    std::unique_lock<std::mutex> guard(lock);
    if (!haveCallbackThread) {
      callbackThread = std::this_thread::get_id();
      haveCallbackThread = true;
    }
    for (;;) {
      TimerMap::iterator it = active.begin();
      if (it == active.end()) {
        break;
      }
      int64_t id = it->first;
      TimerProc proc = it->second;
      running = id;
      // The entry moves to next before the call, so that a detach meanwhile finds it there and the
      // loop does not pick it again. The local proc is what runs, as the entry itself may be
      // erased.
      next[id] = proc;
      active.erase(it);
      // Called without the lock, so that the callback may attach or detach timers of this same
      // bucket.
      guard.unlock();
      int64_t t0 = Infra::CTime::getCurrentMicroSecond();
      proc(id);
      int64_t cost = Infra::CTime::getCurrentMicroSecond() - t0;
      // Above 50 ms one callback costs more than the wait between two buckets and holds up the
      // later buckets of the thread.
      if (cost >= 50001) {
        logWarn("Timer::%s %d,timer id:%" PRIu64 " function:%s cost:%" PRIu64 " more then 50ms!\n", "handleTimeout",
                __LINE__, uint64_t(id), proc.typeName() ? proc.typeName() : "", uint64_t(cost));
      }
      guard.lock();
    }
    running = 0;
    for (auto& entry : active) {
      next.insert(entry);
    }
    active.clear();
    // Timers not detached during the pass become the due ones of the bucket's next visit.
    active.swap(next);
    running = 0;
  }

  void clear() {
    std::lock_guard<std::mutex> guard(lock);
    active.clear();
    next.clear();
  }

  std::mutex lock;
  uint32_t m_index;
  int64_t nextId;
  int64_t running;
  bool haveCallbackThread;
  std::thread::id callbackThread;
  TimerMap active;
  TimerMap next;
};

class CTimerInternal : public Infra::CThread {
public:
  explicit CTimerInternal(uint8_t index) : CThread("Large-Scale Timer", 64), m_index(index), current(0) {
    for (uint32_t b = 0; b < CTimer::bucketCount; ++b) {
      buckets[b].init(uint32_t(index) << 8 | b);
    }
  }

  // Runs before the members are destroyed, since threadProc works on buckets and pause.
  ~CTimerInternal() override { DestroyThread(); }

  int64_t attach(const TimerProc& proc) {
    // current is one above the bucket visited last, so current 3 gives 12 % 10 = 2, that very
    // bucket. Before the first visit current is 0 and the result is 9.
    uint8_t bucket = uint8_t((current.load() + 9) % CTimer::bucketCount);
    int64_t ret = buckets[bucket].attach(proc);
    KELM_ASSERT(m_index == uint8_t(uint64_t(ret) >> 56));
    return ret;
  }

  bool detach(int64_t id, bool wait) {
    KELM_ASSERT(m_index == uint8_t(uint64_t(id) >> 56));
    uint32_t bucket = uint32_t(uint64_t(id) >> 48) & 0xFF;
    // The bucket byte of an id can hold up to 255, and values from 10 on would index past the
    // array.
    if (bucket >= CTimer::bucketCount) {
      logError("Timer::%s %d,detach error, timer id:%lld is no exist!\n", "detach", __LINE__, (long long)id);
      return false;
    }
    return buckets[bucket].detach(id, wait);
  }

protected:
  void threadProc() override {
    while (isLooping()) {
      int64_t t0 = Infra::CTime::getCurrentMicroSecond();
      for (uint32_t b = 0; b < CTimer::bucketCount && isLooping(); ++b) {
        pause.pend(50);
        current = uint8_t(b + 1);
        buckets[b].handleTimeout();
      }
      uint64_t elapsed = uint64_t(Infra::CTime::getCurrentMicroSecond() - t0);
      // Ten waits of 50 ms make a round of about 500 ms; under 400 or over 1000 ms is reported. A
      // round cut short by the stop is not, hence the isLooping test.
      if (isLooping() && (elapsed / 1000 < 400 || elapsed / 1000 > 1000)) {
        logWarn("Timer::%s %d, Timer Thread loops not on time, one loop using:%" PRIu64 " microsecond!\n", "threadProc",
                __LINE__, elapsed);
      }
    }
    for (CTimersBucket& b : buckets) {
      b.clear();
    }
  }

private:
  uint8_t m_index;
  std::atomic<uint8_t> current;
  CTimersBucket buckets[CTimer::bucketCount];
  Infra::CSemaphore pause; // never posted: a plain 50-ms wait
};

struct CTimer::Lock {
  std::mutex mutex;
};

void CTimer::setProcessorCountForTest(int count) {
  processorsForTest = count;
}

int CTimer::processorCount() {
  int n = processorsForTest.load();
  if (n > 0) {
    return n;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? int(online) : 1;
}

CTimer::CTimer(int processors, std::atomic<bool>* destroyedFlag)
    : m_destroyed(destroyedFlag ? destroyedFlag : &processDestroyed), m_counter(0), m_lock(new Lock), m_shutDown(false) {
  if (processors < 1) {
    processors = 1;
  }
  if (processors > maxThreads) {
    processors = maxThreads;
    logInfo("CTimer::CTimer %d, timer threads reach to max num:%d!\n", __LINE__, processors);
  }
  m_threadCount = uint8_t(processors);
  m_threads = new CTimerInternal*[m_threadCount];
  for (uint8_t i = 0; i < m_threadCount; ++i) {
    m_threads[i] = new CTimerInternal(i);
    m_threads[i]->createThread();
  }
}

CTimer::~CTimer() {
  logInfo("CTimer::~CTimer %d, timer manager(%p) destroy!\n", __LINE__, static_cast<void*>(this));
  shutdown();
  for (uint8_t i = 0; i < m_threadCount; ++i) {
    delete m_threads[i];
  }
  delete[] m_threads;
  delete m_lock;
}

// The flag is set before the lock is taken, so that new attach calls already fail while the
// threads are being stopped.
void CTimer::shutdown() {
  m_destroyed->store(true);
  std::lock_guard<std::mutex> guard(m_lock->mutex);
  // The object's own mark decides here, not the flag: when two managers share the flag, the first
  // shutdown has set it, yet the second manager still has threads to stop.
  if (m_shutDown) {
    return;
  }
  m_shutDown = true;
  for (uint8_t i = 0; i < m_threadCount; ++i) {
    m_threads[i]->DestroyThread();
  }
}

int64_t CTimer::attach(const TimerProc& proc) {
  if (m_destroyed->load()) {
    logError("CTimer::%s %d, timer manager is destroyed!\n", "attach", __LINE__);
    return 0;
  }
  uint8_t thread;
  {
    std::lock_guard<std::mutex> guard(m_lock->mutex);
    ++m_counter;
    // With 4 threads the mask is 3, so counters 1, 2, 3, 4 give threads 1, 2, 3, 0. The result
    // cannot exceed m_threadCount - 1.
    thread = uint8_t((m_threadCount - 1) & m_counter);
  }
  return m_threads[thread]->attach(proc);
}

bool CTimer::detach(int64_t id, bool wait) {
  if (m_destroyed->load()) {
    logError("CTimer::%s %d, timer manager is destroyed!\n", "detach", __LINE__);
    return true;
  }
  if (id == 0) {
    return false;
  }
  uint8_t owner = uint8_t(uint64_t(id) >> 56);
  uint8_t thread = uint8_t((m_threadCount - 1) & owner);
  if (thread != owner || owner >= m_threadCount) {
    // Not an id of this manager (the masked thread would fail the internal check).
    logError("Timer::%s %d,detach error, timer id:%lld is no exist!\n", "detach", __LINE__, (long long)id);
    return false;
  }
  return m_threads[thread]->detach(id, wait);
}

void CTimer::destroyAtExit() {
  // The objects stay allocated: callers that still hold them after exit handlers ran get the
  // "destroyed" answers instead of freed memory.
  if (m_internal_instance) {
    logInfo("CTimer::~CTimer %d, timer manager(%p) destroy!\n", __LINE__, static_cast<void*>(m_internal_instance));
    m_internal_instance->shutdown();
  }
  if (m_instance) {
    logInfo("CTimer::~CTimer %d, timer manager(%p) destroy!\n", __LINE__, static_cast<void*>(m_instance));
    m_instance->shutdown();
  }
}

void CTimer::newTimer() {
  if (m_instance != nullptr) {
    assertFailed("m_instance == 0", __FILE__, __FUNCTION__, __LINE__);
  }
  m_instance = new CTimer(processorCount());
  if (m_internal_instance == nullptr) {
    std::atexit(&destroyAtExit);
  }
  logInfo("CTimer::newTimer %d, timer manager(%p) create!\n", __LINE__, static_cast<void*>(m_instance));
}

void CTimer::newInternalTimer() {
  if (m_internal_instance != nullptr) {
    assertFailed("m_internal_instance == 0", __FILE__, __FUNCTION__, __LINE__);
  }
  m_internal_instance = new CTimer(processorCount());
  if (m_instance == nullptr) {
    std::atexit(&destroyAtExit);
  }
  logInfo("CTimer::newInternalTimer %d, timer manager(%p) create!\n", __LINE__, static_cast<void*>(m_internal_instance));
}

CTimer* CTimer::instance() {
  kelm_pthread_once(&instanceOnce, &newTimer);
  return m_instance;
}

CTimer* CTimer::internalInstance() {
  kelm_pthread_once(&internalOnce, &newInternalTimer);
  return m_internal_instance;
}

} // namespace Kelm
} // namespace Orvex
