// The handler pool. Each of its event threads runs an event loop of its own: an epoll set
// (level-triggered) of the sockets registered on it and a timerfd for their time-outs, and it
// dispatches what its set reports itself, with no handoff. Messages and close notices go to a
// shared queue that an eventfd in every set wakes one idle thread for. A thread held in one
// callback for long has its set lent to an idle thread (the set is added to the idle thread's
// own), so a slow handler does not hold up the sockets beside it. The media receiver workers
// run their loops on threads of their own.
//
// Lock order (outer first):
//   g_poolLock (create and destroy only)
//   CNList::tableLock -> NetEvent::lock -> Shard::timingLock, Shard::timedLock, CNList::freeLock,
//     Shard::dropLock
//   CNList::tableLock -> CNList::freeLock
//   (each of timingLock, timedLock, freeLock, dropLock a leaf; dropLock is also taken alone, when
//   a socket closes, and epoll_ctl is called under it)
//   CNList::workLock, a Directory stripe lock, Directory::m_overflowLock, CNList::jobLock,
//   CNList::watchLock: each taken alone (a handler's busy count is an atomic raised under a
//   directory lock or a NetEvent::lock)
//   IdAllocator::m_lock: a leaf, taken alone or under CNList::tableLock and a NetEvent::lock (a
//   timer's id freed)
// No callback runs with any of these held.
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
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <time.h>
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
void startWorkerLoop(long workerId);
} // namespace Detail

namespace {

enum : uint32_t { kDispatching = 0x10 };
enum : uint16_t { evRead = 1, evWrite = 4, evExcept = 8, evTimeout = 0x1000 };
const int64_t kRescan = 2000000;
const int kWatchMs = 5; // a callback seen running at two looks this far apart is taken as held up
const int kKeepLocal = 8; // a set takes new sockets from its own thread while within this of the least
const uint32_t kBusyDispatches = 16; // dispatches after which a socket on a busy thread may move
const size_t kSpare = 64;            // entries an event thread keeps for itself

std::atomic<CNetThread::Clock> g_clock{nullptr};
std::atomic<int> g_processors{0};
std::atomic<int> g_pollLimit{4096};
std::atomic<int> g_trace{0};
std::atomic<CNetThread::Cleanup> g_cleanup{nullptr};

int64_t now() {
  CNetThread::Clock c = g_clock.load();
  return c ? c() : Infra::CTime::getCurrentMicroSecond();
}

// The system's monotonic clock, whatever clock the pool is given: the timerfds count in it.
int64_t monotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Never destroyed: a program may return from main with the pool running, and its threads still
// take and give back ids and look handlers up while exit runs the static destructors.
Detail::IdAllocator& g_ids = *new Detail::IdAllocator;

struct Shard;

// One registration: a socket or a timer. Entries live in chunks that stay while the pool lives,
// so an epoll tag (index and generation) can always be looked at; the generation tells a tag of
// an earlier use of the entry from the current one.
struct NetEvent {
  std::mutex lock;
  uint32_t index = 0; // constant
  // Under lock:
  uint32_t gen = 0;           // raised when the entry is recycled or added to a set anew
  int key = 0;                // descriptor (above 0) or timer id (below 0)
  int fd = 0;                 // handed to the callbacks
  Shard* shard = nullptr;     // the event thread whose set and timer hold it
  bool valid = false;         // registered; cleared when removed
  bool dispatching = false;   // a thread owns it: running its callback or holding it as due
  uint32_t inSet = 0;         // the epoll events it stands in its set with (0: not in it)
  bool recheck = false;       // registered again during a dispatch: its set is checked after it
  uint16_t events = 0;        // a due time-out (evTimeout)
  uint32_t dispatches = 0;    // since it was registered or moved
  bool movable = false;       // a connection (an acceptor stays: its connections would follow it)
  uint32_t activeMask = 0;    // what the set and the time-out scan work with (0x10 while dispatched)
  uint32_t requestedMask = 0; // what the handler asked for; applied when no dispatch runs
  int64_t start = 0;
  int64_t timeout = 0;
  CNetHandler* handler = nullptr;
  long handlerId = 0;
  // Under CNList::tableLock: the handler's list of entries.
  NetEvent* hnext = nullptr;
  NetEvent* hprev = nullptr;
  // Written under the shard's timedLock: the slot in its list of timed entries (-1: not in it).
  // It turns from -1 or to -1 only under lock as well, so that is read there without timedLock.
  std::atomic<long> timedSlot{-1};
};

// One event thread's loop state.
struct Shard {
  int index = 0;     // constant
  int epfd = -1;     // constant while the threads run
  int timerFd = -1;  // constant while the threads run
  std::atomic<int> load{0};        // entries registered on it
  std::atomic<bool> waiting{false}; // its thread is in epoll_wait (a hint for moving sockets)
  int backlog = 0;                  // owning thread only: events left in the batch it works on
  bool saturated = false;           // owning thread only: it waited under a tenth of the last 10 ms
  int64_t windowStart = 0;          // owning thread only
  int64_t waited = 0;               // owning thread only: us in epoll_wait since windowStart

  std::mutex timingLock;
  int64_t nextTimeout = kRescan; // timingLock: us to the nearest time-out as of lastUpdate
  int64_t lastUpdate = 0;        // timingLock
  bool jumpPending = false;      // timingLock: the clock went back; every armed time-out is due
  int64_t armedAt = LLONG_MAX;   // timingLock: monotonic expiry the timerfd is set to

  std::mutex timedLock;
  std::vector<NetEvent*> timed; // timedLock: entries that had a time-out armed

  // Written by the owning thread only: twice the callbacks begun, plus 1 while one runs.
  alignas(64) std::atomic<uint64_t> state{0};
  // The shard whose thread watches this set for it: -1 none, -2 asked for.
  std::atomic<int> helper{-1};
  int depth = 0; // owning thread only: callbacks nested (handle_close after a callback)
  // Owning thread only: entries recycled here, for the registrations made here (a connection
  // accepted and closed on one thread takes no free-list lock).
  std::vector<NetEvent*> spare;

  // Descriptors whose registration ended on this thread and that still stand in its set: one
  // closed (on any thread) before this thread is back in its loop leaves the set with its close,
  // with no call; the rest are taken out then.
  std::mutex dropLock;
  std::vector<int> drops;         // dropLock
  std::atomic<int> dropCount{0};  // drops.size(), read without the lock
};

struct Message {
  long sender;
  long receiver;
  int msg;
  long attach;
};

// Work for any event thread: a due time-out, a close notice, a message, or a set to watch.
struct Work {
  enum Kind { entry, notice, message, help } kind;
  NetEvent* e;
  CNetHandler* h;
  Message m;
  int shard;
};

// Tags of the pool's own descriptors; entry tags never carry generation 0xFFFFFFFF.
const uint64_t kSpecial = 0xFFFFFFFF00000000ull;
const uint64_t kWakeTag = kSpecial | 1;
const uint64_t kStopTag = kSpecial | 2;
const uint64_t kTimerTag = kSpecial | 0x1000000; // | shard
const uint64_t kSetTag = kSpecial | 0x2000000;   // | shard: a lent set

thread_local Shard* t_shard = nullptr;

// Removals waiting in every set (the sum of the shards' dropCount), so that a socket's close
// looks at no set while none waits.
std::atomic<int> g_dropsWaiting{0};

} // namespace

struct CNetHandler::Internal {
  std::atomic<uint16_t> magic{0x1219}; // turned to closed once, by Close
  // Twice the number of dispatches running, plus 1 once the handler is closed: whoever brings it
  // to exactly 1 delivers handle_close.
  std::atomic<uint32_t> busy{0};
  long id = 0;                 // constant
  long noticeKey = 0;          // written before the close bit is set, read by whoever delivers
  NetEvent* entries = nullptr; // CNList::tableLock
};

namespace {

// ---- handler directory ----
// A slot for each id's high part, which stands for one id at a time (see IdAllocator): a handler is
// entered with no lock and no allocation, and a look-up finds it only under the id it was entered
// with, so an id of a closed handler never reaches the one that got its slot. Look-ups and
// removals take the slot's stripe lock, so that a handler found is kept (busy) before it can go.
class Directory {
public:
  // Enters h; called once, from h's constructor.
  void enter(long id, CNetHandler* h) {
    if (!inRange(id)) {
      std::lock_guard<std::mutex> g(m_overflowLock);
      m_overflow[id] = h;
      return;
    }
    Slot* s = slot(id, true);
    s->id.store(id, std::memory_order_relaxed);
    s->h.store(h, std::memory_order_release); // read before id by find
  }
  void remove(long id) {
    if (!inRange(id)) {
      std::lock_guard<std::mutex> g(m_overflowLock);
      m_overflow.erase(id);
      return;
    }
    Slot* s = slot(id, false);
    if (!s) return;
    std::lock_guard<std::mutex> g(stripe(id));
    if (s->id.load(std::memory_order_relaxed) == id) s->h.store(nullptr, std::memory_order_relaxed);
  }
  // The handler entered under id, made busy (a dispatch begun), or null.
  CNetHandler* findBusy(long id) {
    CNetHandler* h = nullptr;
    if (!inRange(id)) {
      std::lock_guard<std::mutex> g(m_overflowLock);
      auto it = m_overflow.find(id);
      if (it != m_overflow.end()) h = it->second;
      if (h) h->internal()->busy.fetch_add(2, std::memory_order_acq_rel);
      return h;
    }
    Slot* s = slot(id, false);
    if (!s) return nullptr;
    std::lock_guard<std::mutex> g(stripe(id));
    h = s->h.load(std::memory_order_acquire);
    if (!h || s->id.load(std::memory_order_relaxed) != id) return nullptr;
    h->internal()->busy.fetch_add(2, std::memory_order_acq_rel);
    return h;
  }
  void clear() {
    for (uint32_t c = 0; c < kMaxChunks; ++c) {
      Slot* chunk = m_chunks[c].load(std::memory_order_acquire);
      if (!chunk) continue;
      for (uint32_t k = 0; k < kChunk; ++k) {
        std::lock_guard<std::mutex> g(m_stripes[k % kStripes]);
        chunk[k].h.store(nullptr, std::memory_order_relaxed);
      }
    }
    std::lock_guard<std::mutex> g(m_overflowLock);
    m_overflow.clear();
  }

private:
  struct Slot {
    std::atomic<long> id{0};
    std::atomic<CNetHandler*> h{nullptr};
  };
  static const uint32_t kChunkBits = 10;
  static const uint32_t kChunk = 1u << kChunkBits;
  static const uint32_t kMaxChunks = 1u << 13; // the ids a 32-bit key holds; more go to the map
  static const uint32_t kStripes = 64;

  // Ids handed out start at -25600: high part -100, slot 0.
  static long index(long id) { return -(id >> 8) - 100; }
  static bool inRange(long id) { return index(id) >= 0 && index(id) < static_cast<long>(kMaxChunks) * kChunk; }
  // In range: the slot, made with its chunk when make is set (else null while no chunk is made).
  Slot* slot(long id, bool make) {
    const long i = index(id);
    std::atomic<Slot*>& c = m_chunks[i >> kChunkBits];
    Slot* chunk = c.load(std::memory_order_acquire);
    if (!chunk && make) {
      Slot* fresh = new Slot[kChunk];
      if (c.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
        chunk = fresh;
      } else {
        delete[] fresh; // another constructor made it meanwhile
      }
    }
    return chunk ? &chunk[i & (kChunk - 1)] : nullptr;
  }
  std::mutex& stripe(long id) { return m_stripes[static_cast<unsigned long>(index(id)) % kStripes]; }

  std::unique_ptr<std::atomic<Slot*>[]> m_chunks{new std::atomic<Slot*>[kMaxChunks]()};
  std::mutex m_stripes[kStripes];
  std::mutex m_overflowLock;
  std::unordered_map<long, CNetHandler*> m_overflow; // m_overflowLock: ids beyond the slots
};

Directory& g_directory = *new Directory; // never destroyed, as g_ids

class CNList {
public:
  static const int kChunkBits = 10;
  static const uint32_t kChunk = 1u << kChunkBits;
  static const uint32_t kMaxChunks = 1u << 16;

  std::vector<std::unique_ptr<Shard>> shards; // constant while the threads run
  int wakeFd = -1, stopFd = -1;                // constant while the threads run
  std::atomic<bool> stopping{false};
  std::vector<Infra::CThreadLite*> threads; // g_poolLock
  std::atomic<int> nextThread{0};           // hands each starting thread its role

  std::mutex tableLock;
  std::vector<NetEvent*> byFd = std::vector<NetEvent*>(1024); // tableLock: sockets' entries by descriptor
  std::unordered_map<int, NetEvent*> timers;                    // tableLock: timers' entries by id
  int socketEntries = 2;                    // tableLock; the pool's own wake and timer count
  uint32_t entryCount = 0;                  // tableLock
  uint32_t spread = 0;                      // tableLock: where the next tie goes
  std::unique_ptr<std::atomic<NetEvent*>[]> chunks{new std::atomic<NetEvent*>[kMaxChunks]()};

  std::mutex freeLock;
  std::vector<NetEvent*> freeList; // freeLock

  std::mutex workLock;
  std::deque<Work> work;         // workLock
  int messages = 0;              // workLock: messages in work
  std::atomic<int> workCount{0}; // work.size(), read without the lock
  std::atomic<bool> wakePending{false};

  // The media workers' loops, each on a thread of its own.
  std::mutex jobLock;
  std::condition_variable jobCond;
  std::deque<long> jobs; // jobLock

  // The watch: looks at the event threads every kWatchMs while callbacks run.
  std::mutex watchLock;
  std::condition_variable watchCond;
  bool watchStop = false;                 // watchLock
  std::atomic<bool> watchAsleep{false};
  std::thread* watcher = nullptr;          // g_poolLock

  ~CNList() {
    for (uint32_t c = 0; c < kMaxChunks; ++c) {
      delete[] chunks[c].load();
    }
  }

  // ---- entries by key (tableLock) ----
  NetEvent* lookup(int key) const {
    if (key >= 0) return static_cast<size_t>(key) < byFd.size() ? byFd[static_cast<size_t>(key)] : nullptr;
    auto it = timers.find(key);
    return it == timers.end() ? nullptr : it->second;
  }
  void enterKey(int key, NetEvent* e) {
    if (key < 0) {
      timers[key] = e;
      return;
    }
    const size_t k = static_cast<size_t>(key);
    if (k >= byFd.size()) byFd.resize(std::max(k + 1, 2 * byFd.size()), nullptr);
    byFd[k] = e;
  }
  // True when e stood under its key.
  bool eraseKey(NetEvent* e) {
    if (lookup(e->key) != e) return false;
    if (e->key >= 0) {
      byFd[static_cast<size_t>(e->key)] = nullptr;
    } else {
      timers.erase(e->key);
    }
    return true;
  }

  NetEvent* entryAt(uint32_t index) {
    NetEvent* chunk = chunks[(index >> kChunkBits) % kMaxChunks].load(std::memory_order_acquire);
    return chunk ? &chunk[index & (kChunk - 1)] : nullptr;
  }

  // Under tableLock.
  NetEvent* newEntry() {
    if (t_shard && !t_shard->spare.empty()) {
      NetEvent* e = t_shard->spare.back();
      t_shard->spare.pop_back();
      return e;
    }
    {
      std::lock_guard<std::mutex> g(freeLock);
      if (!freeList.empty()) {
        NetEvent* e = freeList.back();
        freeList.pop_back();
        return e;
      }
    }
    const uint32_t i = entryCount++;
    if ((i & (kChunk - 1)) == 0) {
      NetEvent* chunk = new NetEvent[kChunk];
      for (uint32_t k = 0; k < kChunk; ++k) chunk[k].index = i + k;
      chunks[i >> kChunkBits].store(chunk, std::memory_order_release);
    }
    return entryAt(i);
  }
  // Under tableLock and e->lock, for a fresh or recycled entry.
  void reset(NetEvent* e, int key, CNetHandler* h) {
    e->key = e->fd = key;
    e->valid = true;
    e->dispatching = false;
    e->inSet = 0;
    e->recheck = false;
    e->events = 0;
    e->activeMask = e->requestedMask = 0;
    e->start = 0; // set by whoever arms a time-out: an untimed socket reads no clock
    e->timeout = 0;
    e->handler = h;
    e->handlerId = h ? h->GetID() : 0;
    e->dispatches = 0;
    e->movable = false;
    e->shard = pickShard();
    e->shard->load.fetch_add(1, std::memory_order_relaxed);
    enterKey(key, e);
    linkToHandler(e, h);
  }
  // Under tableLock: the calling event thread's own set (a connection accepted there is served
  // where its first bytes are, with no thread woken for them) while it holds not many more than
  // the least loaded, else the least loaded, ties in turn. Busy sockets move later (moveBusy).
  Shard* pickShard() {
    // Within kKeepLocal of the least whatever the others hold: no need to look at them.
    if (t_shard && t_shard->load.load(std::memory_order_relaxed) <= kKeepLocal) return t_shard;
    int least = INT_MAX;
    for (auto& s : shards) least = std::min(least, s->load.load(std::memory_order_relaxed));
    if (t_shard && t_shard->load.load(std::memory_order_relaxed) <= least + kKeepLocal) return t_shard;
    const size_t n = shards.size();
    for (size_t k = 0; k < n; ++k) {
      Shard* s = shards[(spread + k) % n].get();
      if (s->load.load(std::memory_order_relaxed) == least) {
        spread = static_cast<uint32_t>((spread + k + 1) % n);
        return s;
      }
    }
    return shards[0].get();
  }
  static void bumpGen(NetEvent* e) {
    if (++e->gen == 0xFFFFFFFFu) e->gen = 0;
  }
  // Under e->lock, once it is invalid and no thread owns it.
  void recycle(NetEvent* e) {
    bumpGen(e);
    untrack(e);
    if (t_shard && t_shard->spare.size() < kSpare) {
      t_shard->spare.push_back(e);
      return;
    }
    std::lock_guard<std::mutex> g(freeLock);
    freeList.push_back(e);
  }

  // ---- the handler's list (tableLock) ----
  static void linkToHandler(NetEvent* e, CNetHandler* h) {
    e->hprev = nullptr;
    e->hnext = nullptr;
    if (!h) return;
    CNetHandler::Internal* in = h->internal();
    e->hnext = in->entries;
    if (in->entries) in->entries->hprev = e;
    in->entries = e;
  }
  static void unlinkFromHandler(NetEvent* e) {
    if (!e->handler) return;
    CNetHandler::Internal* in = e->handler->internal();
    if (e->hprev) {
      e->hprev->hnext = e->hnext;
    } else if (in->entries == e) {
      in->entries = e->hnext;
    }
    if (e->hnext) e->hnext->hprev = e->hprev;
    e->hnext = e->hprev = nullptr;
  }

  // Under tableLock and e->lock: the registration ends; recycled now or when its owner lets go.
  void invalidate(NetEvent* e) {
    e->valid = false;
    if (eraseKey(e) && e->key > 0) --socketEntries;
    e->shard->load.fetch_sub(1, std::memory_order_relaxed);
    leaveSetLater(e);
    unlinkFromHandler(e);
    if (!e->dispatching) recycle(e);
  }

  // ---- the epoll set (under e->lock) ----
  static uint64_t tag(const NetEvent* e) { return (uint64_t(e->gen) << 32) | e->index; }
  void leaveSet(NetEvent* e) {
    if (e->inSet) {
      epoll_ctl(e->shard->epfd, EPOLL_CTL_DEL, e->fd, nullptr);
      e->inSet = 0;
    }
  }
  // As leaveSet, but on the set's own thread the call waits for the thread to be back in its loop,
  // so that a close meanwhile makes it needless (the common end of a connection: its handler
  // closes, then its socket goes).
  void leaveSetLater(NetEvent* e) {
    Shard* s = e->shard;
    if (!e->inSet || s != t_shard) {
      leaveSet(e);
      return;
    }
    std::lock_guard<std::mutex> g(s->dropLock);
    s->drops.push_back(e->fd);
    s->dropCount.store(static_cast<int>(s->drops.size()), std::memory_order_relaxed);
    g_dropsWaiting.fetch_add(1, std::memory_order_relaxed);
    e->inSet = 0;
  }
  // Under s->dropLock: fd no longer waits to leave s's set.
  static void forgetDrop(Shard* s, int fd) {
    auto it = std::find(s->drops.begin(), s->drops.end(), fd);
    if (it == s->drops.end()) return;
    *it = s->drops.back();
    s->drops.pop_back();
    s->dropCount.store(static_cast<int>(s->drops.size()), std::memory_order_release);
    g_dropsWaiting.fetch_sub(1, std::memory_order_release);
  }
  // On s's thread, back in its loop: what still waits leaves the set.
  static void flushDrops(Shard* s) {
    std::lock_guard<std::mutex> g(s->dropLock);
    for (int fd : s->drops) epoll_ctl(s->epfd, EPOLL_CTL_DEL, fd, nullptr);
    g_dropsWaiting.fetch_sub(static_cast<int>(s->drops.size()), std::memory_order_release);
    s->drops.clear();
    s->dropCount.store(0, std::memory_order_release); // see descriptorClosing
  }

  // Puts the descriptor in its set for the interest of activeMask (while no thread owns it);
  // a set already standing so is left alone, so that a steady interest costs no call, unless
  // recheck asks (a registration again, which may name a new socket under a reused number).
  void arm(NetEvent* e, bool recheck = false) {
    if (e->key <= 0) return;
    uint32_t want = 0;
    if (e->activeMask & NET_MASK_INPUT) want |= EPOLLIN;
    if (e->activeMask & NET_MASK_OUTPUT) want |= EPOLLOUT;
    if (e->activeMask & NET_MASK_EXCEPTION) want |= EPOLLPRI;
    if (want == e->inSet && !(recheck && want)) return;
    if (want == 0) {
      // Hang-ups and errors would still report: out of the set, as out of the poll sets.
      leaveSet(e);
      return;
    }
    epoll_event ev{};
    ev.events = want;
    if (e->inSet) {
      ev.data.u64 = tag(e);
      if (epoll_ctl(e->shard->epfd, EPOLL_CTL_MOD, e->fd, &ev) == 0) {
        e->inSet = want;
        return;
      }
      // The descriptor was closed and its number reused without RemoveSock: add the new one.
      e->inSet = 0;
    }
    bumpGen(e); // a tag of the old registration, still on its way, is no longer taken for this one
    ev.data.u64 = tag(e);
    Shard* s = e->shard;
    int rc;
    {
      // A removal of the same number waiting on this set must not take this registration out.
      std::unique_lock<std::mutex> dg(s->dropLock, std::defer_lock);
      if (s->dropCount.load(std::memory_order_relaxed) > 0 || s != t_shard) {
        dg.lock();
        forgetDrop(s, e->fd);
      }
      rc = epoll_ctl(s->epfd, EPOLL_CTL_ADD, e->fd, &ev);
      if (rc != 0 && errno == EEXIST) rc = epoll_ctl(s->epfd, EPOLL_CTL_MOD, e->fd, &ev);
    }
    if (rc == 0) {
      e->inSet = want;
    } else {
      char errText[256];
      NF_ERROR("poll failed!%d,%s\n", errno, NF_ERRNO_TEXT());
    }
  }

  // ---- timed entries and timing ----
  // Under e->lock: an entry with a time-out armed joins the list its shard's scan walks.
  static void track(NetEvent* e) {
    Shard* s = e->shard;
    std::lock_guard<std::mutex> g(s->timedLock);
    if (e->timedSlot.load(std::memory_order_relaxed) < 0) {
      e->timedSlot.store(static_cast<long>(s->timed.size()), std::memory_order_relaxed);
      s->timed.push_back(e);
    }
  }
  static void untrack(NetEvent* e) {
    Shard* s = e->shard;
    if (!s || e->timedSlot.load(std::memory_order_relaxed) < 0) return; // never timed: no lock
    std::lock_guard<std::mutex> g(s->timedLock);
    const long slot = e->timedSlot.load(std::memory_order_relaxed);
    if (slot >= 0) {
      NetEvent* last = s->timed.back();
      s->timed[slot] = last;
      last->timedSlot.store(slot, std::memory_order_relaxed);
      s->timed.pop_back();
      e->timedSlot.store(-1, std::memory_order_relaxed);
    }
  }
  // Under the shard's timingLock. True when the clock went back so far that the nearest
  // time-out lies more than 3 s ahead.
  static bool updateTiming(Shard* s, int64_t t) {
    if (t == 0) return false;
    s->nextTimeout -= t - s->lastUpdate;
    s->lastUpdate = t;
    if (s->nextTimeout > 3000000) {
      s->nextTimeout = 1000;
      s->jumpPending = true; // the next scan makes every armed time-out due
      return true;
    }
    return false;
  }
  // Under the shard's timingLock: the timerfd to the nearest time-out, aimed 1 ms early, unless
  // it is set sooner already.
  static void armTimer(Shard* s) {
    const int64_t n = s->nextTimeout;
    const int64_t wait = n < 1000 ? 1000 : n > 2000 ? n - 1000 : n;
    const int64_t at = monotonicUs() + wait;
    if (at >= s->armedAt) return;
    s->armedAt = at;
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(wait / 1000000);
    its.it_value.tv_nsec = static_cast<long>((wait % 1000000) * 1000);
    timerfd_settime(s->timerFd, 0, &its, nullptr);
  }
  // A time-out of timeout us from now was armed on the shard.
  static void lowerNextTimeout(Shard* s, int64_t timeout) {
    std::lock_guard<std::mutex> g(s->timingLock);
    const int64_t t = now();
    if (s->armedAt == LLONG_MAX) {
      // The shard's timer was idle: its count starts anew rather than from the last time-out.
      s->lastUpdate = t;
      s->nextTimeout = std::min(kRescan, s->nextTimeout);
    } else {
      updateTiming(s, t);
    }
    if (timeout < s->nextTimeout) s->nextTimeout = timeout;
    armTimer(s);
  }

  // ---- work queue ----
  void wake() {
    if (!wakePending.exchange(true)) {
      const uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
  }
  void push(const Work& w) {
    {
      std::lock_guard<std::mutex> g(workLock);
      work.push_back(w);
      if (w.kind == Work::message) ++messages;
      workCount.store(static_cast<int>(work.size()), std::memory_order_release);
    }
    wake();
  }
  bool take(Work& w) {
    if (workCount.load(std::memory_order_acquire) == 0) return false;
    bool more;
    {
      std::lock_guard<std::mutex> g(workLock);
      if (work.empty()) return false;
      w = work.front();
      work.pop_front();
      if (w.kind == Work::message) --messages;
      more = !work.empty();
      workCount.store(static_cast<int>(work.size()), std::memory_order_release);
    }
    if (more) wake(); // another thread may take the next item meanwhile
    return true;
  }

  // ---- the watch ----
  void wakeWatch() {
    if (watchAsleep.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> g(watchLock);
      watchAsleep.store(false);
      watchCond.notify_one();
    }
  }
};

std::mutex g_poolLock; // create and destroy
int g_useCount = 0;    // g_poolLock
std::atomic<CNList*> g_pool{nullptr};
std::atomic<int> g_threadNum{0};

// ---- callbacks ----

// Marks the calling event thread as being in a callback, for the watch.
struct InCallback {
  explicit InCallback(CNList* p) : m_p(p), m_s(p ? t_shard : nullptr) {
    if (m_s && m_s->depth++ == 0) {
      m_s->state.store(m_s->state.load(std::memory_order_relaxed) + 3, std::memory_order_seq_cst);
      p->wakeWatch();
    }
  }
  ~InCallback() {
    if (m_s && --m_s->depth == 0) {
      m_s->state.store(m_s->state.load(std::memory_order_relaxed) - 1, std::memory_order_release);
      if (m_s->helper.load(std::memory_order_acquire) != -1) reclaim();
    }
  }
  // Back from a callback: the set lent while it ran comes back.
  void reclaim() {
    const int h = m_s->helper.exchange(-1);
    if (h >= 0) epoll_ctl(m_p->shards[h]->epfd, EPOLL_CTL_DEL, m_s->epfd, nullptr);
  }
  CNList* m_p;
  Shard* m_s;
};

void deliverNotice(CNList* p, CNetHandler* h) {
  InCallback mark(p);
  CNetHandler::Internal* in = h->internal();
  const long hid = in->id;
  const long key = in->noticeKey;
  h->handle_close(h);
  // Both after the close: the handler keeps its id until it is told, and the notice's key is
  // freed with it, in one step.
  g_ids.release(key, hid);
}

// A dispatch of h ended: the last one after its close delivers handle_close here.
void releaseBusy(CNList& p, CNetHandler* h) {
  if (h->internal()->busy.fetch_sub(2, std::memory_order_acq_rel) == 3) {
    deliverNotice(&p, h);
  }
}

// Under e->lock, at the end of its dispatch on its own thread: a socket dispatched often while its
// thread is saturated and has more events waiting goes to a thread that waits, so that busy
// sockets spread over the threads, and short-lived ones, or any on a thread with time to spare,
// stay where they came in.
void moveBusy(CNList& p, NetEvent* e) {
  Shard* from = e->shard;
  if (!e->movable || from != t_shard || ++e->dispatches < kBusyDispatches) return;
  if (!from->saturated || from->backlog == 0) {
    e->dispatches = 0;
    return;
  }
  const size_t n = p.shards.size();
  const size_t first = static_cast<size_t>(e->index) % n;
  for (size_t k = 0; k < n; ++k) {
    Shard* to = p.shards[(first + k) % n].get();
    if (to == from || !to->waiting.load(std::memory_order_relaxed) ||
        (to->state.load(std::memory_order_relaxed) & 1)) {
      continue;
    }
    p.leaveSet(e); // arm adds it to the new set
    CNList::untrack(e);
    from->load.fetch_sub(1, std::memory_order_relaxed);
    to->load.fetch_add(1, std::memory_order_relaxed);
    e->shard = to;
    e->dispatches = 0;
    to->waiting.store(false, std::memory_order_relaxed); // one at a time for each waiting thread
    return;
  }
  e->dispatches = 0;
}

void afterDispatch(CNList& p, NetEvent* e, int64_t r) {
  std::unique_lock<std::mutex> g(e->lock);
  e->dispatching = false;
  if (!e->valid) {
    p.recycle(e);
    return;
  }
  const bool isTimer = e->key < 0;
  if (r < 0 && isTimer) {
    // Killed: the table comes first in the lock order. Kept owned meanwhile, so that a
    // KillTimer or a close in between does not recycle it under this thread.
    e->dispatching = true;
    g.unlock();
    std::lock_guard<std::mutex> tg(p.tableLock);
    g.lock();
    e->dispatching = false;
    if (!e->valid) {
      p.recycle(e);
      return;
    }
    const long id = e->key;
    p.invalidate(e);
    g_ids.release(id);
    return;
  }
  if (r < 0) {
    e->requestedMask &= ~uint32_t(NET_MASK_TIMEOUT);
    e->timeout = 0;
  } else {
    const bool arm = isTimer || (e->requestedMask & 7) != 0;
    if (r > 0 && arm) e->timeout = r;
    if (e->timeout > 0 && arm) e->requestedMask |= NET_MASK_TIMEOUT;
  }
  if (!isTimer && !(e->requestedMask & (NET_MASK_INPUT | NET_MASK_OUTPUT))) {
    e->requestedMask &= ~uint32_t(NET_MASK_TIMEOUT);
    e->timeout = 0;
  }
  e->activeMask = e->requestedMask;
  moveBusy(p, e);
  p.arm(e, e->recheck);
  e->recheck = false;
  if (e->timeout > 0 && (e->activeMask & NET_MASK_TIMEOUT)) {
    e->start = now();
    CNList::track(e);
    CNList::lowerNextTimeout(e->shard, e->timeout);
  }
}

// True when the handler's close completed after its dispatch was begun: the call is left out.
bool closedMeanwhile(CNetHandler* h) { return (h->internal()->busy.load(std::memory_order_acquire) & 1) != 0; }

int64_t callHandler(CNetHandler* h, int fd, uint16_t events, uint32_t mask, int64_t timeout) {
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
    return r;
  }
  const int64_t t0 = trace ? now() : 0;
  int traced = 1;
  if (events & evExcept) {
    r = h->handle_exception(fd);
    traced = 3;
  } else {
    r = 0;
    if (events & evRead) r = h->handle_input(fd);
    // A handler that closed in its input call is called no more, output included.
    if ((events & evWrite) && !((events & evRead) && closedMeanwhile(h))) {
      r = h->handle_output(fd);
      traced = (events & evRead) ? 1 : 2;
    }
  }
  if (trace) {
    Infra::logInfo("the loop using:%lld microsecond,obj:%s,fd:%d,mask:%x\n", static_cast<long long>(now() - t0),
                   typeid(*h).name(), fd, traced);
  }
  return r;
}

// Taken under e->lock, with the entry valid and owned by this thread; the handler is busy from
// here until runCall has ended.
struct Call {
  CNetHandler* h;
  int fd;
  uint16_t events;
  uint32_t mask;
  int64_t timeout;
};
Call beginCall(NetEvent* e, uint16_t events) {
  Call c{e->handler, e->fd, events, e->activeMask & ~uint32_t(kDispatching), e->timeout};
  c.h->internal()->busy.fetch_add(2, std::memory_order_acq_rel);
  return c;
}

void runCall(CNList& p, NetEvent* e, const Call& c) {
  {
    InCallback mark(&p);
    const int64_t r = closedMeanwhile(c.h) ? -1 : callHandler(c.h, c.fd, c.events, c.mask, c.timeout);
    afterDispatch(p, e, r);
  }
  releaseBusy(p, c.h);
}

// A socket a set reported.
void onReady(CNList& p, uint64_t tagged, uint32_t revents) {
  NetEvent* e = p.entryAt(static_cast<uint32_t>(tagged));
  if (!e) return;
  Call c;
  {
    std::lock_guard<std::mutex> g(e->lock);
    if (e->gen != static_cast<uint32_t>(tagged >> 32) || !e->valid) return;
    if (e->dispatching || !e->handler) {
      // Another thread owns it (a lent set, or its time-out is due): out of the set, so that the
      // level it reports does not come back meanwhile; the owner's dispatch puts it back. A socket
      // registered with no handler has nobody to tell and leaves the set too.
      p.leaveSet(e);
      return;
    }
    const uint32_t m = e->activeMask;
    uint16_t ev = 0;
    if ((revents & EPOLLPRI) && (m & NET_MASK_EXCEPTION)) {
      ev = evExcept;
    } else {
      if ((revents & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (m & NET_MASK_INPUT)) ev |= evRead;
      if ((revents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && (m & NET_MASK_OUTPUT)) ev |= evWrite;
      if (ev == 0 && (revents & (EPOLLHUP | EPOLLERR))) {
        // Hang-ups and errors always report; give them to the interest the handler has.
        ev = (m & NET_MASK_INPUT) ? evRead : (m & NET_MASK_OUTPUT) ? evWrite : evExcept;
      }
    }
    if (ev == 0) {
      p.arm(e); // the interest changed after the set reported: watch what is asked for now
      return;
    }
    e->dispatching = true;
    e->activeMask = (m & ~uint32_t(NET_MASK_TIMEOUT)) | kDispatching;
    c = beginCall(e, ev);
  }
  runCall(p, e, c);
}

// A due time-out: the entry was marked as owned when it was found due.
void runDue(CNList& p, NetEvent* e) {
  Call c;
  {
    std::lock_guard<std::mutex> g(e->lock);
    const uint16_t events = e->events;
    e->events = 0;
    if (!e->valid || !e->handler) {
      e->dispatching = false;
      if (!e->valid) p.recycle(e);
      return;
    }
    c = beginCall(e, events);
  }
  runCall(p, e, c);
}

void deliverMessage(CNList& p, const Message& m) {
  CNetHandler* h = g_directory.findBusy(m.receiver);
  if (!h) return;
  {
    InCallback mark(&p);
    if (g_trace.load()) {
      Infra::logInfo("%s handle message,msg:%d,attach:%d\n", typeid(*h).name(), m.msg, static_cast<int>(m.attach));
    }
    if (!closedMeanwhile(h)) h->handle_message(m.sender, m.msg, m.attach);
  }
  releaseBusy(p, h);
}

// The timerfd of shard s fired: time-outs within 2 ms are due; the timer is set to the next one.
void timerPass(CNList& p, Shard* s) {
  uint64_t expirations;
  (void)!::read(s->timerFd, &expirations, sizeof expirations);
  int64_t t;
  bool jump, rescan;
  {
    std::lock_guard<std::mutex> g(s->timingLock);
    s->armedAt = LLONG_MAX;
    t = now();
    CNList::updateTiming(s, t);
    jump = s->jumpPending;
    s->jumpPending = false;
    rescan = jump || s->nextTimeout <= 2000;
    if (rescan) s->nextTimeout = kRescan;
  }
  std::vector<NetEvent*> due;
  int64_t nearest = LLONG_MAX;
  bool armed = !rescan; // nothing looked at: keep the timer going
  if (rescan) {
    std::vector<NetEvent*> timed;
    {
      std::lock_guard<std::mutex> g(s->timedLock);
      timed = s->timed;
    }
    for (NetEvent* e : timed) {
      std::lock_guard<std::mutex> g(e->lock);
      if (e->shard != s) continue;
      if (!e->valid || !(e->activeMask & NET_MASK_TIMEOUT)) {
        if (!e->dispatching) CNList::untrack(e); // a dispatch that arms one again tracks it again
        continue;
      }
      armed = true;
      if (jump) e->start = t - e->timeout;
      const int64_t remaining = e->timeout - (t - e->start);
      if (remaining <= 2000) {
        if (!e->dispatching && e->events == 0) {
          e->dispatching = true;
          if (e->key > 0) e->activeMask |= kDispatching;
          e->events = evTimeout;
          due.push_back(e);
        }
        e->activeMask &= ~uint32_t(NET_MASK_TIMEOUT);
        e->requestedMask = e->activeMask & ~uint32_t(NET_MASK_TIMEOUT | kDispatching);
      } else if (remaining < nearest) {
        nearest = remaining;
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(s->timingLock);
    if (nearest != LLONG_MAX) {
      nearest -= s->lastUpdate - t; // nextTimeout counts from lastUpdate
      if (nearest < s->nextTimeout) s->nextTimeout = nearest;
    }
    // With nothing timed left the shard sleeps until a time-out is armed again.
    if (armed) CNList::armTimer(s);
  }
  // The first runs here; others go to whichever threads are free.
  for (size_t i = 1; i < due.size(); ++i) p.push(Work{Work::entry, due[i], nullptr, Message{}, 0});
  if (!due.empty()) runDue(p, due[0]);
}

// Serves one shard's set for its thread while that thread is held in a callback.
void lendSet(CNList& p, int owner) {
  Shard* self = t_shard;
  if (!self || owner == self->index) return;
  Shard* o = p.shards[owner].get();
  int asked = -2;
  if (!o->helper.compare_exchange_strong(asked, self->index)) return; // back meanwhile
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kSetTag | static_cast<uint64_t>(owner);
  if (epoll_ctl(self->epfd, EPOLL_CTL_ADD, o->epfd, &ev) != 0 && errno != EEXIST) {
    int mine = self->index;
    o->helper.compare_exchange_strong(mine, -1);
  }
}

void runWork(CNList& p, const Work& w) {
  switch (w.kind) {
  case Work::entry:
    runDue(p, w.e);
    break;
  case Work::notice:
    deliverNotice(&p, w.h);
    break;
  case Work::message:
    deliverMessage(p, w.m);
    break;
  case Work::help:
    lendSet(p, w.shard);
    break;
  }
}

// One event of the set of shard via (the thread's own, or one lent to it); false when the pool
// stops.
bool handleEvent(CNList& p, Shard* via, uint64_t tagged, uint32_t revents) {
  if ((tagged & kSpecial) != kSpecial) {
    onReady(p, tagged, revents);
    return true;
  }
  if (tagged == kStopTag) return false;
  if (tagged == kWakeTag) {
    uint64_t count;
    if (::read(p.wakeFd, &count, sizeof count) > 0) p.wakePending.store(false);
    return true; // the queue is looked at next
  }
  const uint64_t low = tagged & 0xFFFFFFFFull;
  const int s = static_cast<int>(low & 0xFFFFFF);
  if (s >= static_cast<int>(p.shards.size())) return true;
  if ((low & 0xFF000000) == (kTimerTag & 0xFF000000)) {
    timerPass(p, p.shards[s].get());
    return true;
  }
  // A lent set: take one of its events while its thread is still held, else give it back.
  Shard* o = p.shards[s].get();
  if (o->helper.load() != via->index) {
    epoll_ctl(via->epfd, EPOLL_CTL_DEL, o->epfd, nullptr);
    return true;
  }
  epoll_event ev;
  if (epoll_wait(o->epfd, &ev, 1, 0) == 1) return handleEvent(p, o, ev.data.u64, ev.events);
  return true;
}

void eventLoop(CNList& p, Infra::CThreadLite& self, Shard* s) {
  t_shard = s;
  s->windowStart = monotonicUs();
  epoll_event evs[32];
  while (!p.stopping.load(std::memory_order_acquire) && self.isLooping()) {
    Work w;
    if (p.take(w)) {
      runWork(p, w);
      if (s->dropCount.load(std::memory_order_relaxed) > 0) CNList::flushDrops(s);
      continue;
    }
    s->waiting.store(true, std::memory_order_relaxed);
    const int64_t t0 = monotonicUs();
    const int n = epoll_wait(s->epfd, evs, 32, -1);
    const int64_t t1 = monotonicUs();
    s->waiting.store(false, std::memory_order_relaxed);
    s->waited += t1 - t0;
    if (t1 - s->windowStart >= 10000) {
      s->saturated = s->waited * 10 < t1 - s->windowStart;
      s->windowStart = t1;
      s->waited = 0;
    }
    if (n < 0 && errno != EINTR) {
      char errText[256];
      NF_ERROR("poll failed!%d,%s\n", errno, NF_ERRNO_TEXT());
      sched_yield();
    }
    for (int i = 0; i < n; ++i) {
      s->backlog = n - 1 - i;
      if (!handleEvent(p, s, evs[i].data.u64, evs[i].events)) return;
      if (s->dropCount.load(std::memory_order_relaxed) > 0) CNList::flushDrops(s);
    }
    s->backlog = 0;
  }
}

void jobLoop(CNList& p, Infra::CThreadLite& self) {
  for (;;) {
    long id;
    {
      std::unique_lock<std::mutex> g(p.jobLock);
      p.jobCond.wait(g, [&] { return !p.jobs.empty() || p.stopping.load() || !self.isLooping(); });
      if (p.jobs.empty()) return;
      id = p.jobs.front();
      p.jobs.pop_front();
    }
    deliverMessage(p, Message{id, id, 10, 0});
  }
}

void poolThread(Infra::CThreadLite& self) {
  CNList& p = *g_pool.load();
  const int k = p.nextThread.fetch_add(1);
  if (k < static_cast<int>(p.shards.size())) {
    eventLoop(p, self, p.shards[k].get());
  } else {
    jobLoop(p, self);
  }
}

// Every kWatchMs while callbacks run: a thread seen in the same callback at two looks has its set
// lent to an idle thread. Asleep while none runs; the first callback to begin wakes it.
void watchLoop(CNList* p) {
  const size_t n = p->shards.size();
  std::vector<uint64_t> seen(n);
  for (;;) {
    bool active = false;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t st = p->shards[i]->state.load(std::memory_order_seq_cst);
      if (st != seen[i]) active = true;
      if ((st & 1) && st == seen[i]) {
        int none = -1;
        if (p->shards[i]->helper.compare_exchange_strong(none, -2)) {
          p->push(Work{Work::help, nullptr, nullptr, Message{}, static_cast<int>(i)});
        }
      }
      if (st & 1) active = true;
      seen[i] = st;
    }
    std::unique_lock<std::mutex> g(p->watchLock);
    if (!active) {
      p->watchAsleep.store(true, std::memory_order_seq_cst);
      bool changed = false;
      for (size_t i = 0; i < n; ++i) {
        if (p->shards[i]->state.load(std::memory_order_seq_cst) != seen[i]) changed = true;
      }
      if (!changed) {
        p->watchCond.wait(g, [&] { return p->watchStop || !p->watchAsleep.load(); });
      }
      p->watchAsleep.store(false);
    } else {
      p->watchCond.wait_for(g, std::chrono::milliseconds(kWatchMs), [&] { return p->watchStop; });
    }
    if (p->watchStop) return;
  }
}

} // namespace

namespace Detail {
// A socket of the framework is about to be closed, on any thread: a removal from a set still
// waiting for its number is needless after the close (the descriptor leaves every set with it)
// and ends here, so that it never meets the number once it is closed, perhaps reused.
void descriptorClosing(int fd) {
  CNList* p = g_pool.load();
  // Acquire: a removal made meanwhile was a call made before this close.
  if (!p || g_dropsWaiting.load(std::memory_order_acquire) == 0) return;
  if (Shard* own = t_shard) {
    // Closed on the thread that ended its registration, as a connection's end mostly is: when
    // that was the only removal waiting, no other set need be looked at.
    if (own->dropCount.load(std::memory_order_relaxed) > 0) {
      std::lock_guard<std::mutex> g(own->dropLock);
      CNList::forgetDrop(own, fd);
    }
    if (g_dropsWaiting.load(std::memory_order_acquire) == 0) return;
  }
  for (auto& sp : p->shards) {
    Shard* s = sp.get();
    if (s == t_shard || s->dropCount.load(std::memory_order_acquire) == 0) continue;
    std::lock_guard<std::mutex> g(s->dropLock);
    CNList::forgetDrop(s, fd);
  }
}

// The media receiver worker's loop, on a thread that holds no sockets.
void startWorkerLoop(long workerId) {
  CNList* p = g_pool.load();
  if (!p) return;
  std::lock_guard<std::mutex> g(p->jobLock);
  p->jobs.push_back(workerId);
  p->jobCond.notify_one();
}
} // namespace Detail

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

int CNetThread::GetThreadNum() { return g_threadNum.load(); }
void CNetThread::SetTrace(int on) { g_trace.store(on); }
void CNetThread::SetClock(Clock clock) { g_clock.store(clock); }
void CNetThread::SetProcessorCount(int n) { g_processors.store(n); }
void CNetThread::SetCleanup(Cleanup cleanup) { g_cleanup.store(cleanup); }
void CNetThread::SetPollSetLimit(int n) { g_pollLimit.store(n > 0 ? n : 4096); }
int64_t CNetThread::Now() { return now(); }

namespace {
void closeFds(CNList* p) {
  for (auto& s : p->shards) {
    if (s->epfd >= 0) ::close(s->epfd);
    if (s->timerFd >= 0) ::close(s->timerFd);
  }
  if (p->wakeFd >= 0) ::close(p->wakeFd);
  if (p->stopFd >= 0) ::close(p->stopFd);
}

bool watchFd(int epfd, int fd, uint32_t events, uint64_t tagged) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tagged;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

int createPool(int base, bool fileThreads) {
  std::lock_guard<std::mutex> g(g_poolLock);
  if (g_useCount++ > 0) {
    return 0;
  }
  if (g_pool.load()) {
    NF_ERROR("Thread pool already created!\n");
    return -1;
  }
  const int n = CNetThread::GetProcessorCount();
  const int total = CNetThread::ThreadCount(n, base);
  const int workers = std::max(n, 4); // media receiver workers of the 20-ms kind, a thread each
  CNList* p = new CNList;
  (void)g_ids.alloc(); // the first id stands for the poll token, as handler ids always have
  p->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  p->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool ok = p->wakeFd >= 0 && p->stopFd >= 0;
  for (int i = 0; ok && i < total - workers; ++i) {
    std::unique_ptr<Shard> s(new Shard);
    s->index = i;
    s->lastUpdate = now();
    s->epfd = epoll_create1(EPOLL_CLOEXEC);
    s->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ok = s->epfd >= 0 && s->timerFd >= 0 && watchFd(s->epfd, s->timerFd, EPOLLIN, kTimerTag | uint64_t(i)) &&
         // one idle thread wakes for queued work, every thread for the stop
         watchFd(s->epfd, p->wakeFd, EPOLLIN | EPOLLEXCLUSIVE, kWakeTag) &&
         watchFd(s->epfd, p->stopFd, EPOLLIN, kStopTag);
    p->shards.push_back(std::move(s));
  }
  if (!ok) {
    NF_ERROR("CreatePipe failed!\n");
    closeFds(p);
    delete p;
    return -1;
  }
  g_dropsWaiting.store(0); // what waited in an earlier pool's sets went with them
  g_pool.store(p);

  g_threadNum.store(total);
  for (int i = 0; i < total; ++i) {
    Infra::CThreadLite* t = new Infra::CThreadLite(Infra::CThreadLite::ThreadProc(&poolThread), "NetFramework", 64);
    p->threads.push_back(t);
    t->createThread();
  }
  p->watcher = new std::thread(watchLoop, p);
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
  Detail::createMediaWorkers(workers);
  return 0;
}

#if ORVEX_NETFW_CLOUD
#define NF_STAGE(n) Infra::logError("%s:%d : destroy Thread pool [stage %d],m_threadnum=%d!!\n\n", Detail::base(__FILE__), __LINE__, n, g_threadNum.load())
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
  const uint64_t one = 1;
  (void)!::write(p->stopFd, &one, sizeof one); // level-triggered: every event thread sees it
  {
    std::lock_guard<std::mutex> jg(p->jobLock);
    p->jobCond.notify_all();
  }
  {
    std::lock_guard<std::mutex> wg(p->watchLock);
    p->watchStop = true;
    p->watchCond.notify_all();
  }
  NF_STAGE(3);
  for (Infra::CThreadLite* t : p->threads) {
    if (!t->isThreadOver()) {
      t->DestroyThread();
    }
  }
  p->watcher->join();
  delete p->watcher;
  NF_STAGE(4);
  for (Infra::CThreadLite* t : p->threads) {
    delete t;
  }
  p->threads.clear();
  NF_STAGE(5);
  // Close notices still waiting: no thread runs any more, so their handlers get handle_close here.
  std::vector<CNetHandler*> notices;
  {
    std::lock_guard<std::mutex> wg(p->workLock);
    for (const Work& w : p->work) {
      if (w.kind == Work::notice) notices.push_back(w.h);
    }
    p->work.clear();
  }
  NF_STAGE(6);
  g_pool.store(nullptr);
  for (CNetHandler* h : notices) {
    deliverNotice(nullptr, h);
  }
  NF_STAGE(7);
  {
    // Handlers still open outlive the entries that go with the pool.
    std::lock_guard<std::mutex> tg(p->tableLock);
    for (NetEvent* e : p->byFd) {
      if (e && e->handler) e->handler->internal()->entries = nullptr;
    }
    for (auto& kv : p->timers) {
      if (kv.second->handler) kv.second->handler->internal()->entries = nullptr;
    }
  }
  NF_STAGE(8);
  g_directory.clear();
  NF_STAGE(9);
  closeFds(p);
  NF_STAGE(10);
  NF_STAGE(11);
  NF_STAGE(12);
  delete p; // every entry with it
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
  const long hid = handler ? handler->GetID() : 0;
  const uint32_t timed = timeoutUs > 0 ? NET_MASK_TIMEOUT : 0;
  std::unique_lock<std::mutex> tg(p->tableLock);
  if (handler && handler->IsClosed()) {
    // Closed since its own check: its UnregisterAll has run or waits for this lock, and would not
    // meet a registration made now.
    return -1;
  }
  NetEvent* e = p->lookup(d);
  if (d < 0 && e) {
    NF_ERROR("RegisterSock sock id error, id: %d\n", d);
    return -1;
  }
  if (d >= 0 && d <= 2) {
    NF_WARN("RegisterSock sock id specially with standard stream value: %d\n", d);
  }
  std::unique_lock<std::mutex> eg;
  if (e) {
    eg = std::unique_lock<std::mutex>(e->lock);
    if (e->handlerId != hid) {
      // The descriptor was closed and reused without RemoveSock: the old registration is stale
      // and must not receive the new owner's events.
      p->invalidate(e);
      eg.unlock();
      e = nullptr;
    }
  }
  if (e) {
    tg.unlock();
    e->requestedMask = (e->requestedMask & ~uint32_t(NET_MASK_TIMEOUT)) | uint32_t(mask) | timed;
    if (timeoutUs > 0) {
      e->start = now();
      e->timeout = timeoutUs;
    }
    if (!e->dispatching) {
      e->activeMask = e->requestedMask;
      if (d > 0) p->arm(e, true);
    } else {
      e->recheck = true;
    }
  } else {
    if (d > 0 && p->socketEntries >= g_pollLimit.load()) {
      NF_ERROR("RegisterSock poll set full (%d sockets), fd: %d not watched\n", p->socketEntries, d);
      return -1;
    }
    e = p->newEntry();
    eg = std::unique_lock<std::mutex>(e->lock);
    p->reset(e, d, handler);
    e->movable = d > 0 && sock.GetType() != sockAcceptor && sock.GetType() != sockTimer;
    e->activeMask = e->requestedMask = uint32_t(mask) | timed;
    e->timeout = timeoutUs;
    if (timeoutUs > 0) e->start = now();
    if (d > 0) ++p->socketEntries;
    tg.unlock();
    if (d > 0) p->arm(e);
  }
  if (timeoutUs > 0) {
    CNList::track(e);
    CNList::lowerNextTimeout(e->shard, timeoutUs);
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
    std::unique_lock<std::mutex> tg(p->tableLock);
    if (handler && handler->IsClosed()) { // as in RegisterSock
      tg.unlock();
      g_ids.release(id);
      return -1;
    }
    NetEvent* e = p->newEntry();
    std::lock_guard<std::mutex> eg(e->lock);
    p->reset(e, static_cast<int>(id), handler);
    e->activeMask = e->requestedMask = NET_MASK_TIMEOUT;
    e->timeout = periodUs;
    e->start = now();
    tg.unlock();
    CNList::track(e);
    CNList::lowerNextTimeout(e->shard, periodUs);
  }
  return id;
}

int CNetThread::PostMessage(long receiverId, int msg, long senderId, long attach) {
  CNList* p = g_pool.load();
  if (!p) {
    return -1;
  }
  int queued;
  {
    std::lock_guard<std::mutex> g(p->workLock);
    p->work.push_back(Work{Work::message, nullptr, nullptr, Message{senderId, receiverId, msg, attach}, 0});
    queued = ++p->messages;
    p->workCount.store(static_cast<int>(p->work.size()), std::memory_order_release);
  }
  p->wake();
  return queued;
}

// ---- CNetHandler ----

CNetHandler::CNetHandler() : m_internal(new Internal) {
  m_internal->id = g_ids.alloc();
  g_directory.enter(m_internal->id, this);
}

CNetHandler::~CNetHandler() {
  ORVEX_ASSERT_MSG(m_internal->magic.load() == 0x8012, "__m_magic == 0x8012");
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

bool CNetHandler::IsClosed() const { return m_internal->magic.load() != 0x1219; }

void CNetHandler::Close() {
  uint16_t open = 0x1219;
  if (!m_internal->magic.compare_exchange_strong(open, 0x8012)) {
    return;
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
  std::lock_guard<std::mutex> g(p->tableLock);
  NetEvent* e = p->lookup(sock.GetHandle());
  if (!e) {
    return -1;
  }
  std::lock_guard<std::mutex> eg(e->lock);
  if (e->handlerId != GetID()) {
    return -1;
  }
  p->invalidate(e);
  return 0;
}

int CNetHandler::DisableSockOutput(CSock& sock) { return DisableSockOutput(sock, NET_MASK_OUTPUT); }

int CNetHandler::DisableSockOutput(CSock& sock, int bits) {
  CNList* p = g_pool.load();
  if (!p) {
    return 0;
  }
  std::unique_lock<std::mutex> tg(p->tableLock);
  NetEvent* e = p->lookup(sock.GetHandle());
  if (!e) {
    return 0;
  }
  std::lock_guard<std::mutex> eg(e->lock);
  tg.unlock();
  if (e->handlerId == GetID()) {
    e->requestedMask &= ~uint32_t(bits);
    if (!(e->requestedMask & (NET_MASK_INPUT | NET_MASK_OUTPUT))) {
      e->requestedMask &= ~uint32_t(NET_MASK_TIMEOUT);
      e->timeout = 0;
    }
    if (!e->dispatching) {
      e->activeMask = e->requestedMask;
      p->arm(e);
    }
  }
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
  std::lock_guard<std::mutex> g(p->tableLock);
  NetEvent* e = p->lookup(static_cast<int>(id));
  if (!e) {
    return;
  }
  std::lock_guard<std::mutex> eg(e->lock);
  if (e->handlerId == GetID()) {
    p->invalidate(e);
    g_ids.release(id);
  }
}

void CNetHandler::UnregisterAll() {
  const long id = GetID();
  CNList* p = g_pool.load();
  if (p) {
    std::lock_guard<std::mutex> g(p->tableLock);
    while (NetEvent* e = m_internal->entries) {
      std::lock_guard<std::mutex> eg(e->lock);
      if (e->key < 0) {
        g_ids.release(e->key);
      }
      p->invalidate(e); // unlinks it from the list
    }
  }
  if (p && p->workCount.load(std::memory_order_acquire) > 0) {
    // With nothing queued nothing is dropped: a message posted later meets the directory or the
    // closed mark below, as one posted after the drop does.
    std::lock_guard<std::mutex> g(p->workLock);
    auto end = std::remove_if(p->work.begin(), p->work.end(),
                              [id](const Work& w) { return w.kind == Work::message && w.m.receiver == id; });
    p->messages -= static_cast<int>(p->work.end() - end);
    p->work.erase(end, p->work.end());
    p->workCount.store(static_cast<int>(p->work.size()), std::memory_order_release);
  }
  g_directory.remove(id);
  if (!p) {
    // No pool to deliver the notice: the close completes here.
    handle_close(this);
    return;
  }
  if (m_internal->busy.load(std::memory_order_acquire) & 1) {
    return; // closed before: its notice is owed or delivered already
  }
  m_internal->noticeKey = g_ids.alloc();
  if (m_internal->busy.fetch_or(1, std::memory_order_acq_rel) == 0) {
    // No dispatch runs: a pool thread delivers it. Otherwise the last dispatch to end does.
    p->push(Work{Work::notice, nullptr, this, Message{}, 0});
  }
}

} // namespace NetFramework
} // namespace Orvex
