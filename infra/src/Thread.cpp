#include "Infra/Thread.h"
#include "Infra/AtExit.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Infra/Assert.h"
#include "Infra/Log.h"
#include "Infra/Mutex.h"
#include "Infra/Time.h"

namespace Orvex {
namespace Infra {

namespace {

const char* fileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int currentTid() { return int(gettid()); }

#define THREAD_LOG(printer, text, ...)                                                                \
  printer("[%s:%d] this:%p tid:%d, " text, fileName(__FILE__), __LINE__, (void*)this, currentTid(), \
          ##__VA_ARGS__)

void copyName(char (&dest)[32], const char* name) {
  if (!name) {
    name = "Nonamed";
  }
  std::strncpy(dest, name, 31);
  dest[31] = '\0';
}

} // namespace

// ---- priorities --------------------------------------------------------------------------------

int threadPriorityLevel(int priority, int policy) {
  if (policy == threadPolicyRealtime) {
    return threadLevelTimeCritical;
  }
  int level = 15 + (30 - 30 * priority) / 126;
  if (level <= -15) {
    return threadLevelIdle;
  }
  if (level <= -2) {
    return threadLevelLowest;
  }
  if (level >= 15) {
    return threadLevelTimeCritical;
  }
  if (level >= 2) {
    return threadLevelHighest;
  }
  return level; // -1, 0, 1 are levels of their own
}

int threadLevelNice(int level) {
  switch (level) {
  case threadLevelTimeCritical:
    return -20;
  case threadLevelHighest:
    return -10;
  case threadLevelAboveNormal:
    return -5;
  case threadLevelBelowNormal:
    return 5;
  case threadLevelLowest:
    return 10;
  case threadLevelIdle:
    return 19;
  default:
    return 0;
  }
}

// ---- records and the table ---------------------------------------------------------------------

struct CThread::Internal {
  pthread_t handle{};
  bool hasHandle = false;
  std::atomic<bool> running{false};
  int policy = 0;
  int priority = 64;
  int stackSize = 0;
  std::atomic<int> threadId{-1};
  char name[32] = {0};
  Internal* prev = nullptr;
  Internal* next = nullptr;
  std::atomic<uint64_t> timeoutMark{0};
  std::atomic<bool> looping{false};
  bool destroyed = false;
  bool orphaned = false; // the owner was deleted by its own body; the body frees the record
  CThread* owner = nullptr;
  CMutex lock;

  bool timedOut() const {
    uint64_t mark = timeoutMark.load(std::memory_order_relaxed);
    return mark != 0 && CTime::getCurrentMilliSecond() > mark;
  }
};

struct ThreadManagerInternal {
  CMutex listLock;
  CThread::Internal* head = nullptr;
  std::atomic<int> mainThreadId{-1};

  static ThreadManagerInternal* instance();
  static void destroyAtExit();

  void add(CThread::Internal* r) {
    CMutexGuard guard(listLock);
    r->prev = nullptr;
    r->next = head;
    if (head) {
      head->prev = r;
    }
    head = r;
  }
  void remove(CThread::Internal* r) {
    CMutexGuard guard(listLock);
    if (r->prev) {
      r->prev->next = r->next;
    } else if (head == r) {
      head = r->next;
    }
    if (r->next) {
      r->next->prev = r->prev;
    }
    r->prev = r->next = nullptr;
  }
};

namespace {
// One per singleton (constant-initialised, usable before any other static is built): a front
// creates the table while holding its own.
std::mutex g_tableLock;
std::mutex g_frontLock;
std::mutex g_controllerLock;
std::atomic<ThreadManagerInternal*> g_threadManager{nullptr};
std::atomic<CThreadManager*> g_threadManagerFront{nullptr};
std::atomic<CThreadLoadingController*> g_loadingController{nullptr};
} // namespace

ThreadManagerInternal* ThreadManagerInternal::instance() {
  ThreadManagerInternal* m = g_threadManager.load(std::memory_order_acquire);
  if (m) {
    return m;
  }
  std::lock_guard<std::mutex> guard(g_tableLock);
  m = g_threadManager.load(std::memory_order_relaxed);
  if (!m) {
    m = new ThreadManagerInternal;
    g_threadManager.store(m, std::memory_order_release);
    if (atModuleExit(&ThreadManagerInternal::destroyAtExit) != 0) {
      logInfo("%s:%s atexit failed, line : %d\n", fileName(__FILE__), "Orvex::Infra::ThreadManagerInternal::instance",
              __LINE__);
    }
  }
  return m;
}

void ThreadManagerInternal::destroyAtExit() {
  ThreadManagerInternal* m = g_threadManager.load(std::memory_order_acquire);
  if (!m) {
    return;
  }
  {
    // Bodies that still run at exit unlink themselves when they end: keep the table for them.
    CMutexGuard guard(m->listLock);
    if (m->head) {
      return;
    }
  }
  g_threadManager.store(nullptr, std::memory_order_release);
  delete m;
}

// ---- CThread -----------------------------------------------------------------------------------

CThread::CThread(const char* name, int priority, int policy, int stackSize) : m_internal(new Internal) {
  copyName(m_internal->name, name);
  m_internal->priority = priority;
  m_internal->policy = policy;
  m_internal->stackSize = stackSize;
  m_internal->owner = this;
  ThreadManagerInternal::instance();
}

CThread::~CThread() {
  Internal* r = m_internal;
  if (r->looping.load()) {
    DestroyThread();
  }
  const int self = currentTid();
  uint64_t tries = 0;
  for (;;) {
    r->lock.enter();
    bool running = r->running.load();
    if (!running) {
      r->lock.leave();
      break;
    }
    if (r->threadId.load() == self) {
      // Deleted by its own body: the body frees the record when it ends.
      r->orphaned = true;
      if (r->hasHandle) {
        pthread_detach(r->handle);
        r->hasHandle = false;
      }
      r->lock.leave();
      m_internal = nullptr;
      return;
    }
    bool ended = false;
    if (r->hasHandle && pthread_tryjoin_np(r->handle, nullptr) == 0) {
      r->hasHandle = false; // ended without clearing its flag
      ended = true;
    }
    r->lock.leave();
    if (ended) {
      break;
    }
    sleep(1);
    if (++tries % 100 == 0) {
      THREAD_LOG(logDebug, "CThread::~CThread %s wait for thread over, times : %llu\n", r->name,
                 (unsigned long long)tries);
    }
  }
  if (r->hasHandle) {
    pthread_join(r->handle, nullptr);
    r->hasHandle = false;
  }
  delete r;
}

void* CThread::threadBody(void* arg) {
  Internal* r = static_cast<Internal*>(arg);
  const int tid = currentTid();
  int level = threadPriorityLevel(r->priority, r->policy);
  bool levelRefused = setpriority(PRIO_PROCESS, id_t(tid), threadLevelNice(level)) != 0;
  int levelError = errno;

  char name[32];
  {
    CMutexGuard guard(r->lock);
    r->running.store(true);
    r->threadId.store(tid);
    std::memcpy(name, r->name, sizeof name);
  }
  if (levelRefused) {
    // Raising the priority needs a privilege; the thread runs at the level it has.
    logError("[%s:%d] this:%p tid:%d, create thread failed,errno=%d\n", fileName(__FILE__), __LINE__,
             (void*)r->owner, tid, levelError);
  }
  ThreadManagerInternal::instance()->add(r);
  int onStack = 0;
  logDebug("ThreadBody Enter name = %s, id = %d, prior = %s%d, stack = %p \n", name, tid,
           r->policy == threadPolicyRealtime ? "R" : "N", r->priority, (void*)&onStack);

  r->owner->threadProc();

  {
    CMutexGuard guard(r->lock);
    std::memcpy(name, r->name, sizeof name);
  }
  logDebug("ThreadBody leave name = %s, id = %d \n", name, tid);
  ThreadManagerInternal::instance()->remove(r);
  r->lock.enter();
  r->looping.store(false);
  r->running.store(false);
  bool orphaned = r->orphaned;
  r->lock.leave();
  if (orphaned) {
    delete r;
  }
  return nullptr;
}

bool CThread::createThread() {
  Internal* r = m_internal;
  r->lock.enter();
  if (r->looping.load()) {
    r->lock.leave();
    THREAD_LOG(logWarn, "CThread::CreateThread() thread '%s' is still running!\n", r->name);
    return false;
  }
  while (r->running.load()) {
    r->lock.leave();
    sleep(1);
    r->lock.enter();
  }
  if (r->looping.load()) {
    r->lock.leave();
    THREAD_LOG(logWarn, "CThread::CreateThread() thread '%s' is still running!\n", r->name);
    return false;
  }
  if (r->hasHandle) {
    // An earlier body that ended on its own: it has cleared its flags and only exits.
    pthread_join(r->handle, nullptr);
    r->hasHandle = false;
  }
  r->looping.store(true);
  r->threadId.store(-1);
  r->destroyed = false;
  r->timeoutMark.store(0);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (r->stackSize > 0) {
    size_t size = size_t(r->stackSize) < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : size_t(r->stackSize);
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &CThread::threadBody, r);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    r->looping.store(false);
    r->lock.leave();
    THREAD_LOG(logError, "create thread failed,errno=%d\n", rc);
    return false;
  }
  r->handle = handle;
  r->hasHandle = true;
  r->running.store(true);
  r->lock.leave();
  return true;
}

bool CThread::DestroyThread() {
  Internal* r = m_internal;
  r->lock.enter();
  if (r->destroyed) {
    r->lock.leave();
    THREAD_LOG(logWarn, "CThread::DestroyThread() thread '%s' has been destroyed!\n", r->name);
    return false;
  }
  if (!r->running.load() && !r->looping.load()) {
    r->lock.leave();
    THREAD_LOG(logWarn, "CThread::DestroyThread() thread '%s' has exited!\n", r->name);
    return false;
  }
  r->looping.store(false);
  r->destroyed = true;
  if (!r->hasHandle) {
    r->lock.leave();
    THREAD_LOG(logWarn, "CThread::DestroyThread() thread handle has been invalid!\n");
    return false;
  }
  pthread_t handle = r->handle;
  r->hasHandle = false;
  if (r->threadId.load() == currentTid()) {
    pthread_detach(handle);
    r->lock.leave();
    return true;
  }
  r->lock.leave();
  pthread_join(handle, nullptr);
  return true;
}

bool CThread::cancelThread() {
  Internal* r = m_internal;
  r->lock.enter();
  if (r->looping.load()) {
    r->looping.store(false);
    if (r->hasHandle) {
      pthread_detach(r->handle);
      r->hasHandle = false;
    }
    r->lock.leave();
    return true;
  }
  r->lock.leave();
  THREAD_LOG(logWarn, "CThread::cancelThread() thread '%s' not exist!\n", r->name);
  return false;
}

bool CThread::isLooping() const { return m_internal->looping.load(std::memory_order_acquire); }

bool CThread::isThreadOver() const { return !m_internal->running.load() && !m_internal->looping.load(); }

int CThread::getThreadID() const { return m_internal->threadId.load(); }

void CThread::setThreadName(const char* name) {
  CMutexGuard guard(m_internal->lock);
  copyName(m_internal->name, name);
}

flex_string<char> CThread::getThreadName() const {
  CMutexGuard guard(m_internal->lock);
  return flex_string<char>(m_internal->name);
}

void CThread::setTimeout(uint32_t milliseconds) { setTimeout(milliseconds, CTime::getCurrentMilliSecond()); }

void CThread::setTimeout(uint32_t milliseconds, uint64_t now) {
  CMutexGuard guard(m_internal->lock);
  m_internal->timeoutMark.store(milliseconds ? now + milliseconds : 0);
}

bool CThread::isTimeout() const { return m_internal->timedOut(); }

void CThread::sleep(uint32_t milliseconds) {
  timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool CThread::setCurrentTimeout(uint32_t milliseconds) {
  ThreadManagerInternal* m = ThreadManagerInternal::instance();
  const int self = currentTid();
  Internal* found = nullptr;
  {
    CMutexGuard guard(m->listLock);
    for (Internal* r = m->head; r; r = r->next) {
      if (r->threadId.load() == self) {
        found = r;
        break;
      }
    }
  }
  if (!found) {
    return false;
  }
  // The record is the calling thread's own: it stays while this body runs.
  uint64_t now = CTime::getCurrentMilliSecond();
  CMutexGuard guard(found->lock);
  found->timeoutMark.store(milliseconds ? now + milliseconds : 0);
  return true;
}

void CThread::load(int percent) { ORVEX_ASSERT(percent >= 1 && percent <= 100); }

// ---- CThreadManager ----------------------------------------------------------------------------

CThreadManager::CThreadManager() : m_internal(ThreadManagerInternal::instance()) {}

CThreadManager* CThreadManager::instance() {
  CThreadManager* m = g_threadManagerFront.load(std::memory_order_acquire);
  if (m) {
    return m;
  }
  std::lock_guard<std::mutex> guard(g_frontLock);
  m = g_threadManagerFront.load(std::memory_order_relaxed);
  if (!m) {
    m = new CThreadManager;
    g_threadManagerFront.store(m, std::memory_order_release);
    if (atModuleExit(&CThreadManager::destroyInstance) != 0) {
      logInfo("%s:%s atexit failed, line : %d\n", fileName(__FILE__), "Orvex::Infra::CThreadManager::instance",
              __LINE__);
    }
  }
  return m;
}

void CThreadManager::destroyInstance() { delete g_threadManagerFront.exchange(nullptr); }

void CThreadManager::registerMainThread() { ThreadManagerInternal::instance()->mainThreadId.store(currentTid()); }

bool CThreadManager::hasThread(int id) {
  ThreadManagerInternal* m = ThreadManagerInternal::instance();
  CMutexGuard guard(m->listLock);
  for (CThread::Internal* r = m->head; r; r = r->next) {
    if (r->threadId.load() == id) {
      return true;
    }
  }
  return false;
}

bool CThreadManager::getThreadNameByID(int id, flex_string<char>& name) {
  ThreadManagerInternal* m = ThreadManagerInternal::instance();
  CMutexGuard guard(m->listLock);
  for (CThread::Internal* r = m->head; r; r = r->next) {
    if (r->threadId.load() == id) {
      CMutexGuard recordGuard(r->lock);
      name = r->name;
      return true;
    }
  }
  return false;
}

bool CThreadManager::getTimeoutThreads(flex_string<char>& names) {
  names.clear();
  bool any = false;
  ThreadManagerInternal* m = ThreadManagerInternal::instance();
  CMutexGuard guard(m->listLock);
  for (CThread::Internal* r = m->head; r; r = r->next) {
    CMutexGuard recordGuard(r->lock);
    if (r->timedOut()) {
      char id[8];
      std::snprintf(id, sizeof id, "(%d)", r->threadId.load());
      names.append(r->name);
      names.append(id);
      any = true;
    }
  }
  return any;
}

void CThreadManager::printThreads() {
  static const char* const kLine = "%24s   %8d  %3d  %s\n";
  ThreadManagerInternal* m = ThreadManagerInternal::instance();
  flex_string<char> lines;
  {
    CMutexGuard guard(m->listLock);
    for (CThread::Internal* r = m->head; r; r = r->next) {
      char line[128];
      char name[32];
      {
        // The name changes while pooled timer threads take calls.
        CMutexGuard recordGuard(r->lock);
        std::memcpy(name, r->name, sizeof name);
      }
      std::snprintf(line, sizeof line, kLine, name, r->threadId.load(), r->priority,
                    r->timedOut() ? "Timeout" : "Normal");
      lines.append(line);
    }
  }
  char mainLine[128];
  std::snprintf(mainLine, sizeof mainLine, kLine, "Main", m->mainThreadId.load(), 64, "Normal");
  logInfo("Threads:\n");
  logInfo("               Name            TID  Prior State\n");
  logInfo("_______________________________________________________\n");
  logInfo("%s", mainLine);
  if (!lines.empty()) {
    logInfo("%s", lines.c_str());
  }
  logInfo("\n");
}

// ---- CThreadLoadingController ------------------------------------------------------------------

struct CThreadLoadingController::Shares {
  int shareA;
  int shareB;
  int countA;
  int countB;
};

struct CThreadLoadingController::Internal {
  CMutex lock;
  std::map<uint32_t, Shares> keys;
};

CThreadLoadingController::CThreadLoadingController()
    : CThread("ThreadLoadingControl", 1, threadPolicyRealtime, 0), m_state(new Internal) {}

CThreadLoadingController::~CThreadLoadingController() {
  if (isLooping()) {
    DestroyThread();
  }
  delete m_state;
}

CThreadLoadingController* CThreadLoadingController::instance() {
  CThreadLoadingController* c = g_loadingController.load(std::memory_order_acquire);
  if (c) {
    return c;
  }
  std::lock_guard<std::mutex> guard(g_controllerLock);
  c = g_loadingController.load(std::memory_order_relaxed);
  if (!c) {
    c = new CThreadLoadingController;
    g_loadingController.store(c, std::memory_order_release);
    if (atModuleExit(&CThreadLoadingController::destroyInstance) != 0) {
      logInfo("%s:%s atexit failed, line : %d\n", fileName(__FILE__),
              "Orvex::Infra::CThreadLoadingController::instance", __LINE__);
    }
  }
  return c;
}

void CThreadLoadingController::destroyInstance() { delete g_loadingController.exchange(nullptr); }

void CThreadLoadingController::addThread(uint32_t key, int shareA, int shareB) {
  {
    CMutexGuard guard(m_state->lock);
    m_state->keys[key] = Shares{shareA, shareB, 0, 0};
  }
  if (isThreadOver()) {
    createThread();
  }
}

void CThreadLoadingController::removeThread(uint32_t key) {
  bool empty;
  {
    CMutexGuard guard(m_state->lock);
    m_state->keys.erase(key);
    empty = m_state->keys.empty();
  }
  if (empty && !isThreadOver()) {
    DestroyThread();
  }
}

bool CThreadLoadingController::getCounts(uint32_t key, int& countA, int& countB) {
  CMutexGuard guard(m_state->lock);
  auto it = m_state->keys.find(key);
  if (it == m_state->keys.end()) {
    return false;
  }
  countA = it->second.countA;
  countB = it->second.countB;
  return true;
}

void CThreadLoadingController::threadProc() {
  while (isLooping()) {
    {
      CMutexGuard guard(m_state->lock);
      for (auto& entry : m_state->keys) {
        Shares& s = entry.second;
        if (int64_t(s.shareA) * s.countB > int64_t(s.shareB) * s.countA) {
          ++s.countA;
        } else {
          ++s.countB;
        }
        if (s.countA == s.shareA && s.countB == s.shareB) {
          s.countA = 0;
          s.countB = 0;
        }
      }
    }
    sleep(1);
  }
}

} // namespace Infra
} // namespace Orvex
