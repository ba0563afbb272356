// The timer manager and its pooled threads. Lock order (outer first): the manager's lock ->
// wakeLock (a leaf); a pooled thread's semaphore is posted under the manager's lock. No procedure
// runs with either held.
#include "Infra/Timer.h"
#include "Infra/AtExit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "Infra/Assert.h"
#include "Infra/Log.h"
#include "Infra/ReentrantLock.h"
#include "Infra/Semaphore.h"
#include "Infra/Thread.h"
#include "Infra/Time.h"

namespace Orvex {
namespace Infra {

namespace {

const char* fileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void copyName(char (&dest)[32], const char* name) {
  std::strncpy(dest, name ? name : "", 31);
  dest[31] = '\0';
}

uint64_t defaultClock() { return CTime::getCurrentMilliSecond(); }

std::mutex g_managerLock; // one per singleton: the front creates the manager while holding its own
std::mutex g_frontLock;
std::atomic<TimerManagerInternal*> g_manager{nullptr};
std::atomic<CTimerManager*> g_managerFront{nullptr};
std::atomic<CTimerManager::Clock> g_clock{&defaultClock};
std::atomic<uint64_t> g_passes{0};
thread_local bool t_inTimerCall = false; // the calling thread is a pooled thread inside a procedure

} // namespace

class CTimerThread;

struct CTimer::Record {
  uint64_t runningTime = 0; // microseconds, summed while statistics are on
  uint64_t due = 0;
  uint64_t dispatch = 0;
  uint32_t period = 0;
  uint32_t timeout = 0;
  CTimer::Proc proc;
  uint32_t argument = 0;
  char name[32] = {0};
  bool started = false;
  bool called = false;
  Record* prev = nullptr;
  Record* next = nullptr;
  CTimerThread* thread = nullptr;
  bool statistics = false;
};

class CTimerThread : public CThread {
public:
  explicit CTimerThread(TimerManagerInternal* manager)
      : CThread("[Pooled]", 64, threadPolicyNormal, 0), m_manager(manager), m_semaphore(0) {}
  ~CTimerThread() override {
    if (isLooping()) {
      end();
    }
  }

  // Wakes an idle thread for good and waits until its body has returned.
  void end() {
    m_exit.store(true);
    m_semaphore.post();
    DestroyThread();
  }

  // Filled by the manager under its lock before the post.
  CTimer::Proc m_proc;
  uint32_t m_argument = 0;
  CTimer::Record* m_timer = nullptr;
  CTimerThread* m_nextIdle = nullptr;
  TimerManagerInternal* m_manager;
  CSemaphore m_semaphore;
  std::atomic<bool> m_exit{false};

protected:
  void threadProc() override;
};

struct TimerManagerInternal : public CThread {
  // Under lock:
  CTimerThread* idle = nullptr;
  uint64_t now = 0;
  int64_t clockOffset = 0; // keeps the manager's time continuous when the clock is replaced
  CTimer::Record* schedule = nullptr;
  CReentrantLock lock;
  int idleLimit = -1;
  int idleCount = 0;
  int busy = 0; // pooled threads running a call
  // Between passes the manager sleeps until the first timer is due (its 10-ms passes woke an idle
  // program a hundred times a second); what puts a timer at the head of the schedule wakes it.
  // On a clock replaced by a test it passes every 10 ms, as it cannot know when that clock moves.
  std::mutex wakeLock;
  std::condition_variable wakeCond;
  bool woken = false;    // wakeLock
  bool stopping = false; // wakeLock

  TimerManagerInternal() : CThread("TimerManager", 1, threadPolicyNormal, 0) {
    now = g_clock.load()();
  }

  ~TimerManagerInternal() override {
    {
      std::lock_guard<std::mutex> g(wakeLock);
      stopping = true;
    }
    wakeCond.notify_one();
    DestroyThread();
    // A call still running would return into this manager: wait for it.
    lock.enter();
    // A procedure that ends the program does not wait for itself.
    const int own = t_inTimerCall ? 1 : 0;
    for (int waits = 0; busy > own; ++waits) {
      if (waits % 500 == 0) {
        logInfo("[%s:%d] this:%p tid:%d, TimerManager wait %d callbacks exit!\n", fileName(__FILE__), __LINE__,
                (void*)this, int(gettid()), busy);
      }
      lock.leave();
      sleep(10);
      lock.enter();
    }
    CTimerThread* pool = idle;
    idle = nullptr;
    idleCount = 0;
    lock.leave();
    while (pool) {
      CTimerThread* next = pool->m_nextIdle;
      pool->end();
      delete pool;
      pool = next;
    }
  }

  static TimerManagerInternal* instance() {
    TimerManagerInternal* m = g_manager.load(std::memory_order_acquire);
    if (m) {
      return m;
    }
    std::lock_guard<std::mutex> guard(g_managerLock);
    m = g_manager.load(std::memory_order_relaxed);
    if (!m) {
      m = new TimerManagerInternal;
      m->createThread();
      g_manager.store(m, std::memory_order_release);
      if (atModuleExit(&TimerManagerInternal::destroyInstance) != 0) {
        logInfo("%s:%s atexit failed, line : %d\n", fileName(__FILE__), "Orvex::Infra::TimerManagerInternal::instance",
                __LINE__);
      }
    }
    return m;
  }

  static TimerManagerInternal* existing() { return g_manager.load(std::memory_order_acquire); }

  static void destroyInstance() {
    TimerManagerInternal* m = g_manager.load(std::memory_order_acquire);
    delete m;
    g_manager.store(nullptr, std::memory_order_release);
  }

  uint64_t readClock() const { return uint64_t(int64_t(g_clock.load()()) + clockOffset); }
  static bool ownClock() { return g_clock.load() == &defaultClock; }

  // Under the lock: the manager's time is taken from the clock where the manager may have slept
  // since its last pass (on a test's clock it stays that of the last pass).
  void refreshNow() {
    if (ownClock()) {
      const uint64_t t = readClock();
      if (t > now) now = t;
    }
  }

  void wake() {
    {
      std::lock_guard<std::mutex> g(wakeLock);
      woken = true;
    }
    wakeCond.notify_one();
  }

  // ---- the schedule (under the lock) ----

  void unlink(CTimer::Record* r) {
    if (r->prev) {
      r->prev->next = r->next;
    } else if (schedule == r) {
      schedule = r->next;
    }
    if (r->next) {
      r->next->prev = r->prev;
    }
    r->prev = r->next = nullptr;
  }

  // Ahead of every timer due at the same time or later.
  void insert(CTimer::Record* r) {
    CTimer::Record* prev = nullptr;
    CTimer::Record* at = schedule;
    while (at && at->due < r->due) {
      prev = at;
      at = at->next;
    }
    r->prev = prev;
    r->next = at;
    if (prev) {
      prev->next = r;
    } else {
      schedule = r;
    }
    if (at) {
      at->prev = r;
    }
    if (!prev && t_managerThread != this) {
      wake(); // a new first timer: the manager may sleep past it
    }
  }

  CTimerThread* takeThread() {
    CTimerThread* t = idle;
    if (t) {
      idle = t->m_nextIdle;
      t->m_nextIdle = nullptr;
      --idleCount;
      return t;
    }
    t = new CTimerThread(this);
    t->createThread();
    return t;
  }

  bool handOut(CTimer::Record* r) {
    unlink(r);
    if (r->period != 0) {
      if (r->due <= now) {
        // The first point of the period grid after now: missed turns are skipped, not made up.
        r->due += ((now - r->due) / r->period + 1) * r->period;
      }
      insert(r);
    } else {
      r->started = false;
      r->called = true;
    }
    if (r->thread) {
      return false;
    }
    r->dispatch = now;
    CTimerThread* t = takeThread();
    t->setThreadName(r->name);
    t->setTimeout(r->timeout);
    t->m_proc = r->proc;
    t->m_argument = r->argument;
    t->m_timer = r;
    r->thread = t;
    ++busy;
    t->m_semaphore.post();
    return true;
  }

  // A pooled thread is done with its call: detach it from the timer and put it back in the pool.
  void finishCall(CTimerThread* t, uint64_t startMicros) {
    CTimerThread* cut = nullptr;
    lock.enter();
    if (CTimer::Record* r = t->m_timer) {
      if (r->statistics) {
        r->runningTime += CTime::getMicroSecondCount() - startMicros;
      }
      r->thread = nullptr;
    }
    t->m_timer = nullptr;
    t->m_proc = CTimer::Proc();
    --busy;
    t->m_nextIdle = idle;
    idle = t;
    ++idleCount;
    if (idleLimit >= 1 && idleCount > idleLimit) {
      CTimerThread* last = idle;
      for (int i = 1; i < idleLimit; ++i) {
        last = last->m_nextIdle;
      }
      cut = last->m_nextIdle;
      last->m_nextIdle = nullptr;
      idleCount = idleLimit;
    }
    lock.leave();
    while (cut) {
      CTimerThread* next = cut->m_nextIdle;
      cut->end();
      delete cut;
      cut = next;
    }
  }

protected:
  void threadProc() override {
    t_managerThread = this;
    while (isLooping()) {
      waitForPass();
      lock.enter();
      uint64_t t = readClock();
      setTimeout(10000);
      ORVEX_ASSERT(t >= now);
      now = t;
      // now may have been taken from the clock since the last pass (refreshNow): a timer due
      // meanwhile is still handed out here.
      while (schedule && schedule->due < now) {
        handOut(schedule);
      }
      lock.leave();
      g_passes.fetch_add(1, std::memory_order_release);
    }
  }

private:
  static thread_local TimerManagerInternal* t_managerThread;

  // Until the first timer is strictly past due (its due time plus 1 ms), or without limit when
  // none is scheduled; 10 ms on a test's clock.
  void waitForPass() {
    lock.enter();
    const bool own = ownClock();
    const bool none = own && !schedule;
    int64_t waitMs = 10;
    if (own && schedule) {
      waitMs = std::max<int64_t>(0, int64_t(schedule->due) + 1 - int64_t(readClock()));
    }
    if (none || waitMs > 10) {
      setTimeout(0); // asleep between passes, not held in one
    }
    lock.leave();
    std::unique_lock<std::mutex> g(wakeLock);
    if (stopping) {
      g.unlock();
      sleep(1);
      return;
    }
    if (none) {
      wakeCond.wait(g, [this] { return woken || stopping; });
    } else if (waitMs > 0) {
      // A test's clock: every 10 ms whatever wakes it.
      wakeCond.wait_for(g, std::chrono::milliseconds(waitMs), [this, own] { return (own && woken) || stopping; });
    }
    woken = false;
  }
};

thread_local TimerManagerInternal* TimerManagerInternal::t_managerThread = nullptr;

void CTimerThread::threadProc() {
  while (isLooping()) {
    m_semaphore.pend();
    if (m_exit.load()) {
      // Ended by end(): stay until DestroyThread has taken the loop flag, so it finds a running body.
      while (isLooping()) {
        m_semaphore.pend(1);
      }
      break;
    }
    CTimer::Proc proc;
    uint32_t argument;
    bool statistics;
    m_manager->lock.enter();
    proc = m_proc;
    argument = m_argument;
    statistics = m_timer && m_timer->statistics;
    m_manager->lock.leave();
    uint64_t start = statistics ? CTime::getMicroSecondCount() : 0;
    t_inTimerCall = true;
    proc(argument);
    t_inTimerCall = false;
    setTimeout(0);
    setThreadName("[Pooled]");
    m_manager->finishCall(this, start);
  }
}

// ---- CTimer ------------------------------------------------------------------------------------

CTimer::CTimer(const char* name) : m_record(new Record) { copyName(m_record->name, name); }

CTimer::~CTimer() {
  TimerManagerInternal* m = TimerManagerInternal::existing();
  if (!m) {
    delete m_record;
    return;
  }
  m->lock.enter();
  bool active = m_record->started || m_record->thread;
  m->lock.leave();
  if (active) {
    Stop();
  }
  m->lock.enter();
  if (m_record->thread) {
    // Deleted inside its own procedure: that call finishes without its timer.
    m_record->thread->m_timer = nullptr;
  }
  m->unlink(m_record);
  delete m_record;
  m->lock.leave();
}

bool CTimer::Start(const Proc& proc, uint32_t delay, uint32_t period, uint32_t argument, uint32_t timeout) {
  TimerManagerInternal* m = TimerManagerInternal::instance();
  Record* r = m_record;
  m->lock.enter();
  m->refreshNow();
  r->proc = proc;
  r->due = m->now + delay;
  r->period = period;
  r->timeout = timeout;
  r->argument = argument;
  r->called = false;
  r->statistics = false;
  if (r->started) {
    m->unlink(r);
  }
  m->insert(r);
  r->started = true;
  bool result = true;
  if (delay == 0) {
    result = m->handOut(r);
  }
  m->lock.leave();
  return result;
}

bool CTimer::Stop() {
  removeFromManager(false);
  TimerManagerInternal* m = TimerManagerInternal::instance();
  const int self = int(gettid());
  m->lock.enter();
  for (int waits = 0; m_record->thread && m_record->thread->getThreadID() != self; ++waits) {
    if (waits % 500 == 0) {
      logInfo("[%s:%d] this:%p tid:%d, CTimer::Stop '%s' wait callback exit!\n", fileName(__FILE__), __LINE__,
              (void*)this, self, m_record->name);
    }
    m->lock.leave();
    CThread::sleep(10);
    m->lock.enter();
  }
  m->lock.leave();
  return true;
}

bool CTimer::removeFromManager(bool callNow) {
  TimerManagerInternal* m = TimerManagerInternal::instance();
  Record* r = m_record;
  m->lock.enter();
  if (!r->started) {
    m->lock.leave();
    return false;
  }
  m->unlink(r);
  r->started = false;
  bool result = true;
  if (callNow && r->period == 0) {
    m->refreshNow();
    result = m->handOut(r);
  }
  m->lock.leave();
  return result;
}

bool CTimer::setPeriod(uint32_t period) {
  TimerManagerInternal* m = TimerManagerInternal::instance();
  Record* r = m_record;
  m->lock.enter();
  int64_t due = int64_t(r->due) + int64_t(period) - int64_t(r->period);
  r->due = due < 0 ? 0 : uint64_t(due);
  r->period = period;
  if (r->started) {
    m->unlink(r);
    m->insert(r);
  }
  m->lock.leave();
  return true;
}

namespace {
// Reads a timer field under the manager's lock; before the manager exists nothing else writes it.
template <class F>
auto readLocked(F read) -> decltype(read()) {
  TimerManagerInternal* m = TimerManagerInternal::existing();
  if (!m) {
    return read();
  }
  m->lock.enter();
  auto value = read();
  m->lock.leave();
  return value;
}
} // namespace

bool CTimer::isStarted() const {
  return readLocked([this] { return m_record->started; });
}

bool CTimer::isCalled() const {
  return readLocked([this] { return m_record->called; });
}

bool CTimer::isRunning() const {
  return readLocked([this] { return m_record->thread != nullptr; });
}

void CTimer::setName(const char* name) { copyName(m_record->name, name); }

const char* CTimer::getName() const { return m_record->name; }

void CTimer::enableStatistics(bool enable) {
  TimerManagerInternal* m = TimerManagerInternal::instance();
  m->lock.enter();
  m_record->statistics = enable;
  m->lock.leave();
}

// ---- CTimerManager -----------------------------------------------------------------------------

CTimerManager::CTimerManager() : m_internal(nullptr) {
  logTrace("[%s:%d] this:%p tid:%d, CTimerManager::CTimerManager()>>>>>>>>>\n", fileName(__FILE__), __LINE__,
           (void*)this, int(gettid()));
  m_internal = TimerManagerInternal::instance();
}

CTimerManager* CTimerManager::instance() {
  CTimerManager* m = g_managerFront.load(std::memory_order_acquire);
  if (m) {
    return m;
  }
  std::lock_guard<std::mutex> guard(g_frontLock);
  m = g_managerFront.load(std::memory_order_relaxed);
  if (!m) {
    m = new CTimerManager;
    g_managerFront.store(m, std::memory_order_release);
    if (atModuleExit(&CTimerManager::destroyInstance) != 0) {
      logInfo("%s:%s atexit failed, line : %d\n", fileName(__FILE__), "Orvex::Infra::CTimerManager::instance", __LINE__);
    }
  }
  return m;
}

void CTimerManager::destroyInstance() { delete g_managerFront.exchange(nullptr); }

void CTimerManager::printTimers() {
  TimerManagerInternal* m = TimerManagerInternal::instance();
  m->lock.enter();
  m->refreshNow();
  logInfo("Timers: ( %" PRIu64 " Milli-Seconds Elapsed )\n", m->now);
  logInfo("            Name            NextTime RunningTime Period   Used/Timeout State\n");
  logInfo("____________________________________________________________________________\n");
  for (CTimer::Record* r = m->schedule; r; r = r->next) {
    bool running = r->thread != nullptr;
    logInfo("%24s %11" PRIu64 " %11" PRIu64 " %6lu %6d/%6lu %s\n", r->name, r->due, r->runningTime / 1000,
            (unsigned long)r->period, running ? int(m->now - r->dispatch) : 0, (unsigned long)r->timeout,
            running ? "Running" : "Idle");
  }
  logInfo("\n");
  m->lock.leave();
}

void CTimerManager::setMaxIdleThreads(int count) {
  TimerManagerInternal* m = TimerManagerInternal::instance();
  m->lock.enter();
  m->idleLimit = count;
  m->lock.leave();
}

int CTimerManager::getIdleThreadCount() {
  TimerManagerInternal* m = TimerManagerInternal::instance();
  m->lock.enter();
  int count = m->idleCount;
  m->lock.leave();
  return count;
}

CTimerManager::Clock CTimerManager::replaceClock(Clock clock) {
  if (!clock) {
    clock = &defaultClock;
  }
  TimerManagerInternal* m = TimerManagerInternal::existing();
  if (!m) {
    return g_clock.exchange(clock);
  }
  m->lock.enter();
  Clock old = g_clock.exchange(clock);
  m->clockOffset = int64_t(m->now) - int64_t(clock());
  m->lock.leave();
  m->wake(); // it sleeps by the clock it had
  return old;
}

uint64_t CTimerManager::getPassCount() { return g_passes.load(std::memory_order_acquire); }

} // namespace Infra
} // namespace Orvex
