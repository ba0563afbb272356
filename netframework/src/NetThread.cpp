#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"
#include "NetFramework/WINPipe.h"

#include "Infra/Assert.h"
#include "Infra/ThreadLite.h"
#include "Infra/Time.h"
#include "IdAllocator.h"
#include "NetLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <typeinfo>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace Orvex {
namespace NetFramework {

namespace Detail {
// Media receiver workers (created with the pool, closed at its teardown).
void createMediaWorkers(int slots);
void closeMediaWorkers();
} // namespace Detail

namespace {

enum : uint32_t { kDispatching = 0x10, kNotice = 0x20 };
enum : uint16_t { evRead = 1, evWrite = 4, evExcept = 8, evTimeout = 0x1000 };
const int64_t kRescan = 2000000;

std::atomic<CNetThread::Clock> g_clock{nullptr};
std::atomic<int> g_processors{0};
std::atomic<int> g_pollLimit{4096};
std::atomic<int> g_trace{0};
std::atomic<CNetThread::Cleanup> g_cleanup{nullptr};

int64_t now() {
  CNetThread::Clock c = g_clock.load();
  return c ? c() : Infra::CTime::getCurrentMicroSecond();
}

Detail::IdAllocator g_ids;

// ---- handler directory ----
std::mutex g_dirLock;
std::map<long, CNetHandler*> g_directory;

struct NetEvent {
  int key = 0;
  int fd = 0;
  bool valid = false;
  bool inSets = false;
  bool queued = false;
  bool dispatching = false;
  bool notice = false;
  uint16_t events = 0;
  uint32_t activeMask = 0;
  uint32_t requestedMask = 0;
  int64_t start = 0;
  int64_t timeout = 0;
  CNetHandler* handler = nullptr;
  long handlerId = 0;
};

struct Message {
  long sender;
  long receiver;
  int msg;
  long attach;
};

} // namespace

struct CNetHandler::Internal {
  std::mutex stateLock;
  uint16_t magic = 0x1219;
  std::atomic<int> busy{0};
  long id = 0;
};

namespace {

// The event list and everything a poll pass needs; one per process while the pool lives.
struct CNList {
  std::mutex lock; // table, poll set, ready queue, deferred notices, timing, free list
  std::condition_variable readyCond;
  std::unordered_map<int, NetEvent*> table;
  std::deque<NetEvent*> ready;
  std::deque<NetEvent*> deferred;
  std::vector<NetEvent*> freeList;
  std::vector<pollfd> pollSet;
  std::unordered_map<int, size_t> pollIndex;
  int socketEntries = 0;
  int64_t nextTimeout = kRescan;
  int64_t lastUpdate = 0;
  NetEvent* token = nullptr;
  NetEvent* msgEntry = nullptr;
  int wakeFds[2] = {-1, -1};
  int msgFds[2] = {-1, -1};
  std::mutex wakeLock;
  int wakeCounter = 0;
  std::mutex msgLock;
  std::deque<Message> messages;
  bool msgPending = false;
  std::atomic<bool> stopping{false};
  std::vector<Infra::CThreadLite*> threads;

  NetEvent* newEntry() {
    NetEvent* e;
    if (!freeList.empty()) {
      e = freeList.back();
      freeList.pop_back();
      *e = NetEvent();
    } else {
      e = new NetEvent;
    }
    return e;
  }
  void recycle(NetEvent* e) { freeList.push_back(e); }

  // Waits for the head of the ready queue. A dropped (invalid) entry yields null; a handler's
  // entry comes back marked as being dispatched, with the handler's busy count raised.
  NetEvent* PopEvent() {
    std::unique_lock<std::mutex> g(lock);
    readyCond.wait(g, [this] { return !ready.empty(); });
    NetEvent* e = ready.front();
    ready.pop_front();
    e->queued = false;
    if (e == token || e == msgEntry) {
      return e;
    }
    if (!e->valid) {
      e->events = 0;
      if (!e->dispatching) {
        recycle(e);
      }
      return nullptr;
    }
    e->dispatching = true;
    if (!e->notice) {
      ++e->handler->internal()->busy;
    }
    return e;
  }

  // ---- poll set ----
  void addToSets(NetEvent* e) {
    short want = 0;
    if (e->activeMask & NET_MASK_INPUT) want |= POLLIN;
    if (e->activeMask & NET_MASK_OUTPUT) want |= POLLOUT;
    if (e->activeMask & NET_MASK_EXCEPTION) want |= POLLPRI;
    if (e->key <= 0 || want == 0) {
      removeFromSets(e);
      return;
    }
    auto it = pollIndex.find(e->fd);
    if (it != pollIndex.end()) {
      pollSet[it->second].events = want;
    } else {
      pollIndex[e->fd] = pollSet.size();
      pollSet.push_back(pollfd{e->fd, want, 0});
    }
    e->inSets = true;
  }
  void removeFromSets(NetEvent* e) {
    auto it = pollIndex.find(e->fd);
    if (it != pollIndex.end()) {
      size_t i = it->second;
      pollIndex.erase(it);
      if (i + 1 != pollSet.size()) {
        pollSet[i] = pollSet.back();
        pollIndex[pollSet[i].fd] = i;
      }
      pollSet.pop_back();
    }
    e->inSets = false;
  }

  void queue(NetEvent* e) {
    if (e->queued) {
      return;
    }
    e->queued = true;
    ready.push_back(e);
    readyCond.notify_one();
  }

  // Drops an entry from the table; it is recycled now or when its queue slot or dispatch ends.
  void invalidate(NetEvent* e) {
    e->valid = false;
    auto it = table.find(e->key);
    if (it != table.end() && it->second == e) {
      table.erase(it);
      if (e->key > 0) {
        --socketEntries;
      }
    }
    if (e->key > 0) {
      removeFromSets(e);
    }
    if (!e->queued && !e->dispatching) {
      recycle(e);
    }
  }

  // ---- timing (under lock) ----
  // True when the clock went back so far that the nearest time-out lies more than 3 s ahead.
  bool updateTiming(int64_t t) {
    if (t == 0) {
      return false;
    }
    nextTimeout -= t - lastUpdate;
    lastUpdate = t;
    if (nextTimeout > 3000000) {
      nextTimeout = 1000;
      return true;
    }
    return false;
  }
  void fireAllArmed(int64_t t) {
    for (auto& kv : table) {
      NetEvent* e = kv.second;
      if (e->activeMask & NET_MASK_TIMEOUT) {
        e->start = t - e->timeout;
      }
    }
    nextTimeout = 1000;
  }
  // Lowers the nearest time-out; true when that changed it (the poller must wake).
  bool lowerNextTimeout(int64_t timeout) {
    int64_t t = now();
    if (updateTiming(t)) {
      fireAllArmed(t);
      return true;
    }
    if (timeout < nextTimeout) {
      nextTimeout = timeout;
      return true;
    }
    return false;
  }

  // ---- wake channel ----
  void wake() {
    std::lock_guard<std::mutex> g(wakeLock);
    if (wakeCounter <= 0 && wakeFds[1] >= 0) {
      int n = CWINPipe::Write(wakeFds[1], "M", 1);
      if (n > 0) {
        wakeCounter += n;
      }
    }
  }
  void drainWake() {
    std::lock_guard<std::mutex> g(wakeLock);
    char buf[256];
    for (;;) {
      int n = CWINPipe::Read(wakeFds[0], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      wakeCounter -= n;
    }
    if (wakeCounter < 0) {
      wakeCounter = 0;
    }
  }
};

std::mutex g_poolLock; // create and destroy
int g_useCount = 0;
std::atomic<CNList*> g_pool{nullptr};
int g_threadNum = 0;

// One poll pass by the thread that holds the token.
void pollPass(CNList& p, bool stopping) {
  int64_t wait;
  {
    std::lock_guard<std::mutex> g(p.lock);
    int64_t t = now();
    if (p.updateTiming(t)) {
      p.fireAllArmed(t);
      wait = 1000;
    } else {
      if (p.nextTimeout < 1000) {
        p.nextTimeout = 1000;
      }
      wait = p.nextTimeout > 2000 ? p.nextTimeout - 1000 : p.nextTimeout;
    }
  }
  // A wake still in the pipe is left there: it may stand for a close notice deferred after the
  // last pass looked, which only the part after the poll hands on. Drained here, it was lost and
  // the notice waited for the poll's time-out (up to the 2-s rescan).
  std::vector<pollfd> fds;
  {
    std::lock_guard<std::mutex> g(p.lock);
    fds = p.pollSet;
  }
  fds.push_back(pollfd{p.wakeFds[0], POLLIN, 0});
  int ready = 0;
  if (!stopping) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(wait / 1000000);
    ts.tv_nsec = static_cast<long>((wait % 1000000) * 1000);
    ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (ready < 0) {
      if (errno != EINTR) {
        char errText[256];
        NF_ERROR("poll failed!%d,%s\n", errno, NF_ERRNO_TEXT());
      }
      return;
    }
  }
  if (fds.back().revents & POLLIN) {
    p.drainWake();
    --ready;
  }
  fds.pop_back();

  std::lock_guard<std::mutex> g(p.lock);
  // Close notices whose handler has no dispatch running go to the ready queue.
  size_t notices = p.deferred.size();
  for (size_t i = 0; i < notices; ++i) {
    NetEvent* n = p.deferred.front();
    p.deferred.pop_front();
    if (n->handler->internal()->busy.load() > 0) {
      p.deferred.push_back(n);
    } else {
      n->events = evTimeout;
      p.queue(n);
    }
  }
  int64_t t = now();
  bool jump = p.updateTiming(t);
  bool rescan = p.nextTimeout <= 2000;
  if (rescan) {
    p.nextTimeout = kRescan;
  }
  if (jump) {
    for (auto& kv : p.table) {
      if (kv.second->activeMask & NET_MASK_TIMEOUT) {
        kv.second->start = t - kv.second->timeout;
      }
    }
    rescan = true;
    p.nextTimeout = kRescan;
  }
  if (!rescan && ready <= 0) {
    return;
  }
  if (rescan) {
    for (auto& kv : p.table) {
      NetEvent* e = kv.second;
      if (!e->valid || !(e->activeMask & NET_MASK_TIMEOUT)) {
        continue;
      }
      int64_t remaining = e->timeout - (t - e->start);
      if (remaining <= 2000) {
        if (e->events == 0 && !e->queued) {
          if (e->key > 0) {
            e->activeMask |= kDispatching;
            p.removeFromSets(e);
          }
          e->events = evTimeout;
          p.queue(e);
        }
        e->activeMask &= ~uint32_t(NET_MASK_TIMEOUT);
        e->requestedMask = e->activeMask & ~uint32_t(NET_MASK_TIMEOUT | kDispatching);
      } else if (remaining < p.nextTimeout) {
        p.nextTimeout = remaining;
      }
    }
  }
  for (const pollfd& pf : fds) {
    if (ready <= 0) {
      break;
    }
    if (!pf.revents) {
      continue;
    }
    auto it = p.table.find(pf.fd);
    if (it == p.table.end()) {
      continue;
    }
    NetEvent* e = it->second;
    --ready;
    if (e == p.msgEntry) {
      char buf[256];
      int n = CWINPipe::Read(pf.fd, buf, sizeof buf);
      if (n > 0 && buf[0] == 'M') {
        std::lock_guard<std::mutex> mg(p.msgLock);
        if (!p.msgPending) {
          p.msgPending = true;
          e->events = evRead;
          p.queue(e);
        }
      }
      continue;
    }
    if (!e->valid || e->events != 0 || e->queued || (e->activeMask & kDispatching)) {
      continue;
    }
    uint32_t m = e->activeMask;
    uint16_t ev = 0;
    if ((pf.revents & POLLPRI) && (m & NET_MASK_EXCEPTION)) {
      ev = evExcept;
    } else {
      if ((pf.revents & (POLLIN | POLLHUP | POLLERR)) && (m & NET_MASK_INPUT)) ev |= evRead;
      if ((pf.revents & (POLLOUT | POLLHUP | POLLERR)) && (m & NET_MASK_OUTPUT)) ev |= evWrite;
      if (ev == 0 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // Hang-ups and errors always report; give them to the interest the handler has.
        ev = (m & NET_MASK_INPUT) ? evRead : (m & NET_MASK_OUTPUT) ? evWrite : evExcept;
      }
    }
    if (ev) {
      e->events = ev;
      e->activeMask = (e->activeMask & ~uint32_t(NET_MASK_TIMEOUT)) | kDispatching;
      p.removeFromSets(e);
      p.queue(e);
    }
  }
}

void afterDispatch(CNList& p, NetEvent* e, int64_t r) {
  bool jump = false;
  bool doWake = false;
  {
    std::unique_lock<std::mutex> g(p.lock);
    e->dispatching = false;
    if (!e->valid) {
      if (!e->queued) {
        p.recycle(e);
      }
      // A close notice may be waiting for this dispatch to end: let the poller look again now
      // rather than at its next time-out.
      const bool notices = !p.deferred.empty();
      g.unlock();
      if (notices) {
        p.wake();
      }
      return;
    }
    const bool isTimer = e->key < 0;
    if (r < 0) {
      if (isTimer) {
        long id = e->key;
        p.invalidate(e);
        g_ids.release(id);
        return;
      }
      e->requestedMask &= ~uint32_t(NET_MASK_TIMEOUT);
      e->timeout = 0;
    } else {
      bool arm = isTimer || (e->requestedMask & 7) != 0;
      if (r > 0 && arm) {
        e->timeout = r;
      }
      if (e->timeout > 0 && arm) {
        e->requestedMask |= NET_MASK_TIMEOUT;
      }
    }
    if (!isTimer && !(e->requestedMask & (NET_MASK_INPUT | NET_MASK_OUTPUT))) {
      e->requestedMask &= ~uint32_t(NET_MASK_TIMEOUT);
      e->timeout = 0;
    }
    e->activeMask = e->requestedMask;
    int64_t t = now();
    e->start = t;
    if (!isTimer && (e->activeMask & 7)) {
      p.addToSets(e);
      doWake = true;
    }
    if (e->timeout > 0 && (e->activeMask & NET_MASK_TIMEOUT)) {
      jump = p.updateTiming(t);
      if (jump) {
        p.fireAllArmed(t);
        doWake = true;
      } else if (e->timeout < p.nextTimeout) {
        p.nextTimeout = e->timeout;
        doWake = true;
      }
    }
  }
  if (doWake) {
    p.wake();
  }
}

void deliverMessage(CNList& p) {
  Message m;
  bool more;
  {
    std::lock_guard<std::mutex> g(p.msgLock);
    if (p.messages.empty()) {
      p.msgPending = false;
      return;
    }
    more = p.messages.size() >= 2;
    m = p.messages.front();
    p.messages.pop_front();
    if (!more) {
      p.msgPending = false;
    }
  }
  if (more) {
    // Still pending, so the poller does not queue the channel meanwhile; another thread may
    // deliver the next message in parallel.
    std::lock_guard<std::mutex> lg(p.lock);
    p.msgEntry->events = evRead;
    p.queue(p.msgEntry);
  }
  CNetHandler* h = nullptr;
  {
    std::lock_guard<std::mutex> g(g_dirLock);
    auto it = g_directory.find(m.receiver);
    if (it != g_directory.end()) {
      h = it->second;
      ++h->internal()->busy;
    }
  }
  if (!h) {
    return;
  }
  if (g_trace.load()) {
    Infra::logInfo("%s handle message,msg:%d,attach:%d\n", typeid(*h).name(), m.msg, static_cast<int>(m.attach));
  }
  h->handle_message(m.sender, m.msg, m.attach);
  --h->internal()->busy;
  bool notices;
  {
    std::lock_guard<std::mutex> g(p.lock);
    notices = !p.deferred.empty();
  }
  if (notices) {
    p.wake(); // a close notice may have waited for this call
  }
}

void dispatch(CNList& p, NetEvent* e) {
  // Taken off the ready queue under the lock by the caller: e->dispatching set, snapshot here.
  uint16_t events;
  uint32_t mask;
  CNetHandler* h;
  int fd;
  bool notice;
  int64_t timeout;
  {
    std::lock_guard<std::mutex> g(p.lock);
    timeout = e->timeout;
    events = e->events;
    mask = e->activeMask & ~uint32_t(kDispatching);
    h = e->handler;
    fd = e->fd;
    notice = e->notice;
    e->events = 0;
  }
  if (notice) {
    long key = e->key;
    long hid = e->handlerId;
    {
      std::lock_guard<std::mutex> g(p.lock);
      e->dispatching = false;
      p.recycle(e);
    }
    g_ids.release(key);
    h->handle_close(h);
    g_ids.release(hid);
    return;
  }
  int64_t r;
  const bool trace = g_trace.load() != 0;
  if (events & evTimeout) {
    if (trace) {
      Infra::logInfo("object:%s handle any timeout,fd:%d,mask:%x,timeout:%lld\n", typeid(*h).name(), fd, mask,
                     static_cast<long long>(timeout));
    }
    if ((mask & 7) == 0) {
      r = h->handle_timeout(fd);
    } else if (mask & NET_MASK_INPUT) {
      r = h->handle_input_timeout(fd);
    } else if (mask & NET_MASK_OUTPUT) {
      r = h->handle_output_timeout(fd);
    } else {
      r = h->handle_exception_timeout(fd);
    }
  } else {
    int64_t t0 = trace ? now() : 0;
    int traced = 1;
    if (events & evExcept) {
      r = h->handle_exception(fd);
      traced = 3;
    } else {
      r = 0;
      if (events & evRead) {
        r = h->handle_input(fd);
      }
      if (events & evWrite) {
        r = h->handle_output(fd);
        traced = (events & evRead) ? 1 : 2;
      }
    }
    if (trace) {
      Infra::logInfo("the loop using:%lld microsecond,obj:%s,fd:%d,mask:%x\n", static_cast<long long>(now() - t0),
                     typeid(*h).name(), fd, traced);
    }
  }
  --h->internal()->busy;
  afterDispatch(p, e, r);
}

void poolLoop(Infra::CThreadLite& self) {
  CNList& p = *g_pool.load();
  for (;;) {
    NetEvent* e = p.PopEvent();
    if (!e) {
      continue;
    }
    if (e == p.msgEntry) {
      deliverMessage(p);
      continue;
    }
    if (e != p.token) {
      dispatch(p, e);
      if (p.stopping.load() || !self.isLooping()) {
        break;
      }
      continue;
    }
    const bool stop = p.stopping.load() || !self.isLooping();
    pollPass(p, stop);
    {
      std::lock_guard<std::mutex> g(p.lock);
      p.queue(p.token);
    }
    if (stop) {
      break;
    }
  }
  p.wake();
}

} // namespace

// ---- CNetThread ----

int CNetThread::GetProcessorCount() {
  int n = g_processors.load();
  if (n > 0) {
    return n;
  }
  long c = sysconf(_SC_NPROCESSORS_ONLN);
  return c > 0 ? static_cast<int>(c) : 1;
}

int CNetThread::ThreadCount(int n, int base) {
  int count = (n <= 1) ? base : (base + n - 1) / n * n;
  return count + std::max(n, 4);
}

int CNetThread::GetThreadNum() { return g_threadNum; }
void CNetThread::SetTrace(int on) { g_trace.store(on); }
void CNetThread::SetClock(Clock clock) { g_clock.store(clock); }
void CNetThread::SetProcessorCount(int n) { g_processors.store(n); }
void CNetThread::SetCleanup(Cleanup cleanup) { g_cleanup.store(cleanup); }
void CNetThread::SetPollSetLimit(int n) { g_pollLimit.store(n > 0 ? n : 4096); }
int64_t CNetThread::Now() { return now(); }

namespace {
int createPool(int base, bool fileThreads) {
  std::lock_guard<std::mutex> g(g_poolLock);
  if (g_useCount++ > 0) {
    return 0;
  }
  if (g_pool.load()) {
    NF_ERROR("Thread pool already created!\n");
    return -1;
  }
  CNList* p = new CNList;
  p->lastUpdate = now();
  p->token = p->newEntry();
  p->token->key = static_cast<int>(g_ids.alloc());
  p->token->valid = true;
  if (!CWINPipe::Create(p->wakeFds) || !CWINPipe::Create(p->msgFds)) {
    NF_ERROR("CreatePipe failed!\n");
    for (int fd : {p->wakeFds[0], p->wakeFds[1], p->msgFds[0], p->msgFds[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    delete p->token;
    delete p;
    return -1;
  }
  p->msgEntry = p->newEntry();
  NetEvent* m = p->msgEntry;
  m->key = m->fd = p->msgFds[0];
  m->valid = true;
  m->activeMask = m->requestedMask = NET_MASK_INPUT;
  p->table[m->key] = m;
  p->socketEntries = 2; // the wake read end is watched by every pass
  p->addToSets(m);
  p->queue(p->token);
  g_pool.store(p);

  const int n = CNetThread::GetProcessorCount();
  g_threadNum = CNetThread::ThreadCount(n, base);
  for (int i = 0; i < g_threadNum; ++i) {
    Infra::CThreadLite* t =
        new Infra::CThreadLite(Infra::CThreadLite::ThreadProc(&poolLoop), "NetFramework", 64);
    p->threads.push_back(t);
    t->createThread();
  }
  if (fileThreads) {
    // Nothing here queues file jobs; the threads only live as long as the pool.
    for (int i = 0; i < 2 * n; ++i) {
      Infra::CThreadLite* t = new Infra::CThreadLite(
          Infra::CThreadLite::ThreadProc(+[](Infra::CThreadLite& self) {
            while (self.isLooping() && !g_pool.load()->stopping.load()) {
              Infra::CThread::sleep(10);
            }
          }),
          "NetFramework::FileThread", 64);
      p->threads.push_back(t);
      t->createThread();
    }
  }
  Detail::createMediaWorkers(std::max(n, 4));
  return 0;
}

#if ORVEX_NETFW_CLOUD
#define NF_STAGE(n) Infra::logError("%s:%d : destroy Thread pool [stage %d],m_threadnum=%d!!\n\n", Detail::base(__FILE__), __LINE__, n, g_threadNum)
#else
#define NF_STAGE(n) ((void)0)
#endif
} // namespace

int CNetThread::CreateThreadPool() { return createPool(4, false); }

int CNetThread::CreateThreadPool(int threadNum, bool fileThreads) {
  if (threadNum == 0) {
    NF_ERROR("Invalid thread num 0\n");
    return -1;
  }
  return createPool(threadNum, fileThreads);
}

int CNetThread::DestroyThreadPool() {
  std::lock_guard<std::mutex> g(g_poolLock);
  if (g_useCount <= 0 || --g_useCount > 0) {
    return 0;
  }
  CNList* p = g_pool.load();
  if (!p) {
    return 0;
  }
  Detail::closeMediaWorkers();
  CGetHostByName::destroyInstance();
  NF_STAGE(1);
  p->stopping.store(true);
  NF_STAGE(2);
  p->wake();
  NF_STAGE(3);
  for (Infra::CThreadLite* t : p->threads) {
    if (!t->isThreadOver()) {
      t->DestroyThread();
    }
  }
  NF_STAGE(4);
  for (Infra::CThreadLite* t : p->threads) {
    delete t;
  }
  p->threads.clear();
  NF_STAGE(5);
  // Close notices still waiting: no thread runs any more, so their handlers get handle_close here.
  std::vector<NetEvent*> notices;
  {
    std::lock_guard<std::mutex> lg(p->lock);
    for (NetEvent* e : p->deferred) notices.push_back(e);
    for (NetEvent* e : p->ready) {
      if (e->notice) notices.push_back(e);
    }
    p->deferred.clear();
    p->ready.clear();
  }
  NF_STAGE(6);
  g_pool.store(nullptr);
  for (NetEvent* n : notices) {
    n->handler->handle_close(n->handler);
  }
  NF_STAGE(7);
  std::vector<NetEvent*> all;
  for (auto& kv : p->table) all.push_back(kv.second);
  for (NetEvent* e : all) delete e;
  for (NetEvent* e : p->freeList) delete e;
  for (NetEvent* e : notices) delete e;
  delete p->token;
  NF_STAGE(8);
  {
    std::lock_guard<std::mutex> dg(g_dirLock);
    g_directory.clear();
  }
  NF_STAGE(9);
  for (int fd : {p->wakeFds[0], p->wakeFds[1], p->msgFds[0], p->msgFds[1]}) {
    ::close(fd);
  }
  NF_STAGE(10);
  NF_STAGE(11);
  NF_STAGE(12);
  delete p;
  NF_STAGE(13);
  // The socket library's clean-up step; nothing to undo on this platform unless a test puts one in.
  CNetThread::Cleanup cleanup = g_cleanup.load();
  if (cleanup && cleanup() != 0) {
    NF_STAGE(14);
    return -1;
  }
  NF_STAGE(15);
  return 0;
}

int CNetThread::RegisterSock(CSock& sock, CNetHandler* handler, int mask, int64_t timeoutUs) {
  CNList* p = g_pool.load();
  if (!p) {
    return -1;
  }
  const int d = sock.GetHandle();
  bool doWake = true;
  {
    std::lock_guard<std::mutex> g(p->lock);
    auto it = p->table.find(d);
    NetEvent* e = it == p->table.end() ? nullptr : it->second;
    if (d < 0 && e) {
      NF_ERROR("RegisterSock sock id error, id: %d\n", d);
      return -1;
    }
    if (d >= 0 && d <= 2) {
      NF_WARN("RegisterSock sock id specially with standard stream value: %d\n", d);
    }
    const long hid = handler ? handler->GetID() : 0;
    if (e && e->handlerId != hid) {
      // The descriptor was closed and reused without RemoveSock: the old registration is stale
      // and must not receive the new owner's events.
      p->invalidate(e);
      e = nullptr;
    }
    const uint32_t timed = timeoutUs > 0 ? NET_MASK_TIMEOUT : 0;
    if (e) {
      e->requestedMask = (e->requestedMask & ~uint32_t(NET_MASK_TIMEOUT)) | uint32_t(mask) | timed;
      if (timeoutUs > 0) {
        e->start = now();
        e->timeout = timeoutUs;
      }
      if (!e->dispatching && !(e->activeMask & kDispatching) && !e->queued) {
        e->activeMask = e->requestedMask;
        if (d > 0) {
          p->addToSets(e);
        }
      }
    } else {
      if (d > 0 && p->socketEntries >= g_pollLimit.load()) {
        NF_ERROR("RegisterSock poll set full (%d sockets), fd: %d not watched\n", p->socketEntries, d);
        return -1;
      }
      e = p->newEntry();
      e->key = e->fd = d;
      e->valid = true;
      e->activeMask = e->requestedMask = uint32_t(mask) | timed;
      e->start = now();
      e->timeout = timeoutUs;
      e->handler = handler;
      e->handlerId = hid;
      p->table[d] = e;
      if (d > 0) {
        ++p->socketEntries;
        p->addToSets(e);
      }
    }
    if (timeoutUs > 0) {
      p->lowerNextTimeout(timeoutUs);
    }
  }
  if (doWake) {
    p->wake();
  }
  return 0;
}

long CNetThread::SetTimer(CNetHandler* handler, int64_t periodUs) {
  CNList* p = g_pool.load();
  if (!p) {
    return -1;
  }
  long id = g_ids.alloc();
  {
    std::lock_guard<std::mutex> g(p->lock);
    NetEvent* e = p->newEntry();
    e->key = e->fd = static_cast<int>(id);
    e->valid = true;
    e->activeMask = e->requestedMask = NET_MASK_TIMEOUT;
    e->start = now();
    e->timeout = periodUs;
    e->handler = handler;
    e->handlerId = handler ? handler->GetID() : 0;
    p->table[e->key] = e;
    p->lowerNextTimeout(periodUs);
  }
  p->wake();
  return id;
}

int CNetThread::PostMessage(long receiverId, int msg, long senderId, long attach) {
  CNList* p = g_pool.load();
  if (!p) {
    return -1;
  }
  size_t before;
  {
    std::lock_guard<std::mutex> g(p->msgLock);
    before = p->messages.size();
    p->messages.push_back(Message{senderId, receiverId, msg, attach});
    if (before > 0) {
      return static_cast<int>(before + 1);
    }
  }
  return CWINPipe::Write(p->msgFds[1], "M", 1);
}

// ---- CNetHandler ----

CNetHandler::CNetHandler() : m_internal(new Internal) {
  m_internal->id = g_ids.alloc();
  std::lock_guard<std::mutex> g(g_dirLock);
  g_directory[m_internal->id] = this;
}

CNetHandler::~CNetHandler() {
  ORVEX_ASSERT_MSG(m_internal->magic == 0x8012, "__m_magic == 0x8012");
  delete m_internal;
}

int CNetHandler::handle_input(int) { return -1; }
int CNetHandler::handle_output(int) { return -1; }
int CNetHandler::handle_exception(int) { return -1; }
int CNetHandler::handle_input_timeout(int) { return -1; }
int CNetHandler::handle_output_timeout(int) { return -1; }
int CNetHandler::handle_exception_timeout(int) { return -1; }
int64_t CNetHandler::handle_timeout(long) { return -1; }
int CNetHandler::handle_close(CNetHandler*) { return -1; }
int CNetHandler::handle_message(long, int, long) { return -1; }

long CNetHandler::GetID() const { return m_internal->id; }

bool CNetHandler::IsClosed() const {
  std::lock_guard<std::mutex> g(m_internal->stateLock);
  return m_internal->magic != 0x1219;
}

void CNetHandler::Close() {
  {
    std::lock_guard<std::mutex> g(m_internal->stateLock);
    if (m_internal->magic != 0x1219) {
      return;
    }
    m_internal->magic = 0x8012;
  }
  UnregisterAll();
}

int CNetHandler::RegisterSock(CSock& sock, int mask, int timeoutUs) {
  if (IsClosed() || sock.GetHandle() < 0) {
    return -1;
  }
  return CNetThread::RegisterSock(sock, this, mask, timeoutUs);
}

int CNetHandler::RemoveSock(CSock& sock) {
  CNList* p = g_pool.load();
  if (!p) {
    return -1;
  }
  int rc = -1;
  {
    std::lock_guard<std::mutex> g(p->lock);
    auto it = p->table.find(sock.GetHandle());
    if (it != p->table.end() && it->second->handlerId == GetID()) {
      p->invalidate(it->second);
      rc = 0;
    }
  }
  p->wake();
  return rc;
}

int CNetHandler::DisableSockOutput(CSock& sock) { return DisableSockOutput(sock, NET_MASK_OUTPUT); }

int CNetHandler::DisableSockOutput(CSock& sock, int bits) {
  CNList* p = g_pool.load();
  if (!p) {
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(p->lock);
    auto it = p->table.find(sock.GetHandle());
    if (it != p->table.end() && it->second->handlerId == GetID()) {
      NetEvent* e = it->second;
      e->requestedMask &= ~uint32_t(bits);
      if (!(e->requestedMask & (NET_MASK_INPUT | NET_MASK_OUTPUT))) {
        e->requestedMask &= ~uint32_t(NET_MASK_TIMEOUT);
        e->timeout = 0;
      }
      if (!e->dispatching && !(e->activeMask & kDispatching) && !e->queued) {
        e->activeMask = e->requestedMask;
        p->addToSets(e);
      }
    }
  }
  p->wake();
  return 0;
}

long CNetHandler::SetTimer(int64_t periodUs) {
  if (IsClosed()) {
    return -1;
  }
  return CNetThread::SetTimer(this, periodUs);
}

void CNetHandler::KillTimer(long id) {
  if (id >= 0) {
    NF_ERROR_THIS("Invalid timer id:%ld\n", id);
    return;
  }
  CNList* p = g_pool.load();
  if (!p) {
    return;
  }
  std::lock_guard<std::mutex> g(p->lock);
  auto it = p->table.find(static_cast<int>(id));
  if (it != p->table.end() && it->second->handlerId == GetID()) {
    p->invalidate(it->second);
    g_ids.release(id);
  }
}

void CNetHandler::UnregisterAll() {
  const long id = GetID();
  CNList* p = g_pool.load();
  if (p) {
    std::lock_guard<std::mutex> g(p->lock);
    std::vector<NetEvent*> mine;
    for (auto& kv : p->table) {
      if (kv.second->handlerId == id && kv.second != p->msgEntry) {
        mine.push_back(kv.second);
      }
    }
    for (NetEvent* e : mine) {
      if (e->key < 0) {
        g_ids.release(e->key);
      }
      p->invalidate(e);
    }
  }
  if (p) {
    std::lock_guard<std::mutex> g(p->msgLock);
    p->messages.erase(std::remove_if(p->messages.begin(), p->messages.end(),
                                     [id](const Message& m) { return m.receiver == id; }),
                      p->messages.end());
  }
  {
    std::lock_guard<std::mutex> g(g_dirLock);
    g_directory.erase(id);
  }
  if (!p) {
    // No pool to deliver the notice: the close completes here.
    handle_close(this);
    return;
  }
  {
    std::lock_guard<std::mutex> g(p->lock);
    NetEvent* n = p->newEntry();
    n->key = n->fd = static_cast<int>(g_ids.alloc());
    n->valid = true;
    n->notice = true;
    n->handler = this;
    n->handlerId = id;
    n->activeMask = n->requestedMask = kNotice;
    p->deferred.push_back(n);
  }
  p->wake();
}

} // namespace NetFramework
} // namespace Orvex
