// Receivers and their workers. Lock order (outer first): g_workersLock -> a worker's m_lock -> a
// receiver's m_lock; no receiver is called with any of them held, nor the pool's locks taken under
// a receiver's.
#include "NetFramework/MediaStreamReceiver.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "Infra/Assert.h"
#include "NetLog.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <ctime>
#include <vector>

namespace Orvex {
namespace NetFramework {

namespace {
std::mutex g_workersLock;
// g_workersLock; by kind (0 and 2). Never destroyed: pool threads may still run at exit.
std::vector<CMediaRecvHandler*>* const g_workers = new std::vector<CMediaRecvHandler*>[3];
} // namespace

namespace Detail {
void startWorkerLoop(long workerId);
void createMediaWorkers(int slots) {
  std::lock_guard<std::mutex> g(g_workersLock);
  for (int kind : {0, 2}) {
    for (int i = 0; i < slots; ++i) {
      g_workers[kind].push_back(new CMediaRecvHandler(i, kind, slots));
    }
  }
}
void closeMediaWorkers() {
  std::vector<CMediaRecvHandler*> all;
  {
    std::lock_guard<std::mutex> g(g_workersLock);
    for (int kind : {0, 2}) {
      all.insert(all.end(), g_workers[kind].begin(), g_workers[kind].end());
      g_workers[kind].clear();
    }
  }
  for (CMediaRecvHandler* w : all) {
    w->Close();
  }
}
} // namespace Detail

// ---- receiver ----

CMediaStreamReceiver::CMediaStreamReceiver() {}

int CMediaStreamReceiver::State() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_state;
}

int CMediaStreamReceiver::OnPoll() { return -1; }
int64_t CMediaStreamReceiver::OnPacedFrame() { return -1; }
int CMediaStreamReceiver::OnFilePoll() { return -1; }

void CMediaStreamReceiver::Start(int64_t offsetUs, float speed) {
  bool attach = false;
  CMediaRecvHandler* restarted = nullptr;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_offset = speed != 1.0f ? 0 : offsetUs;
    m_speed = speed;
    m_firstStamp = -1;
    if (m_state == stateStopped) {
      m_state = stateRunning;
      restarted = m_worker;
      if (m_worker) m_worker->m_changes.fetch_add(1, std::memory_order_release);
    } else if (m_state == stateIdle) {
      m_state = stateRunning;
      attach = true;
    } else {
      NF_ERROR_THIS("this receiver already started!\n");
      ORVEX_ASSERT_MSG(false, "this receiver already started");
    }
  }
  if (restarted) {
    restarted->Wake(); // its worker may be asleep with nothing else to do
  }
  if (!attach) {
    return;
  }
  const int kind = m_mode == modeFile ? 2 : 0;
  CMediaRecvHandler* best = nullptr;
  {
    std::lock_guard<std::mutex> g(g_workersLock);
    int fewest = 0;
    for (CMediaRecvHandler* w : g_workers[kind]) {
      int n = w->Number();
      if (!best || n < fewest) {
        best = w;
        fewest = n;
      }
    }
    if (best) {
      best->Attach(this);
    }
  }
  if (!best) {
    // Running, but nothing calls it until a pool's worker does; Close ends it at once.
    NF_ERROR_THIS("no receiver worker: the thread pool is not running\n");
  }
}

void CMediaStreamReceiver::Stop() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_state == stateRunning) {
    m_state = stateStopped;
    if (m_worker) m_worker->m_changes.fetch_add(1, std::memory_order_release);
  } else {
    NF_ERROR_THIS("Can't stop a receiver not in running state!\n");
  }
}

void CMediaStreamReceiver::Close() {
  bool idle;
  CMediaRecvHandler* worker;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_state == stateClosed || m_state == stateClosing) {
      return;
    }
    idle = m_state == stateIdle || !m_attached;
    worker = m_worker;
    m_state = stateClosing;
  }
  if (idle) {
    if (m_owner) {
      CNetThread::PostMessage(m_owner, msgClosed, GetID(), 0);
    }
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_state = stateClosed;
    }
    CNetHandler::Close();
    return;
  }
  // Outside the lock and the last touch of this object: once the worker reads it, the worker may
  // end the receiver, and its close notice may delete it.
  m_state.store(stateClosed, std::memory_order_release);
  worker->m_changes.fetch_add(1, std::memory_order_release);
  worker->Wake();
}

void CMediaStreamReceiver::DoReceive() { receive(1); }

int CMediaStreamReceiver::receive(int ticks) {
  int64_t r = 0;
  int next = 1;
  if (m_mode == modePolled) {
    r = OnPoll();
  } else if (m_mode == modeFile) {
    r = OnFilePoll();
  } else {
    {
      std::lock_guard<std::mutex> g(m_lock);
      // A receiver that wants nothing is asked every tick: its countdown must not run away.
      m_countdown = static_cast<int>(std::max<int64_t>(int64_t(m_countdown) - ticks, -(1 << 30)));
      if (m_countdown > 0) {
        return m_countdown;
      }
    }
    for (int i = 0; i < 8; ++i) {
      r = OnPacedFrame();
      std::lock_guard<std::mutex> g(m_lock);
      if (r <= 0 || m_state != stateRunning) {
        break;
      }
      const int64_t x = static_cast<int64_t>(static_cast<double>(r) / m_speed);
      const int64_t t = CNetThread::Now();
      if (m_firstStamp < 0) {
        m_firstStamp = x;
        m_startTime = t;
      }
      m_elapsed = t + m_offset - m_startTime;
      m_countdown = static_cast<int>((x - m_elapsed - m_firstStamp + 20000) / 20000);
      if (m_countdown > 0) {
        next = m_countdown;
        break;
      }
    }
  }
  if (r < 0 && m_owner) {
    NF_WARN_THIS("MediaStreamReceiver do_receive socket exception!\n");
    CNetThread::PostMessage(m_owner, msgFailed, GetID(), 0);
  }
  return next;
}

// ---- worker ----

namespace {
const uint64_t kWakeTag = ~0ull; // slot tags never carry generation 0xFFFFFFFF
const int kNoNeed = INT_MAX;     // a receiver that waits for its descriptor

int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
} // namespace

CMediaRecvHandler::CMediaRecvHandler(int index, int kind, int count)
    : m_index(index), m_kind(kind), m_count(count), m_period(kind == 2 ? 40000 : 20000) {}

// Under m_lock, at the first Attach: workers that never get a receiver hold no descriptors.
void CMediaRecvHandler::makeSet() {
  m_setMade = true;
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epfd < 0 || wakeFd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
    // Without them the worker passes every period and asks every receiver, as a plain tick does.
    char errText[256];
    NF_ERROR_THIS("receiver worker without its poll set: %s\n", NF_ERRNO_TEXT());
    if (epfd >= 0) ::close(epfd);
    if (wakeFd >= 0) ::close(wakeFd);
    return;
  }
  m_epfd = epfd;
  m_wakeFd.store(wakeFd);
}

CMediaRecvHandler::~CMediaRecvHandler() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    while (m_head) {
      CMediaStreamReceiver* r = m_head;
      m_head = r->m_next;
      release(r);
      if (r->m_owner) {
        CNetThread::PostMessage(r->m_owner, CMediaStreamReceiver::msgClosed, r->GetID(), 0);
      }
      {
        std::lock_guard<std::mutex> rg(r->m_lock);
        r->m_state = CMediaStreamReceiver::stateClosed;
      }
      r->CNetHandler::Close();
      --m_number;
    }
    ORVEX_ASSERT_MSG(m_number == 0, "m_number == 0");
  }
  if (m_epfd >= 0) ::close(m_epfd);
  if (m_wakeFd.load() >= 0) ::close(m_wakeFd.load());
}

int CMediaRecvHandler::Number() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_number;
}

void CMediaRecvHandler::resetDeadline(int64_t now) {
  m_deadline = now - now % 100000 + m_period * m_index / m_count;
}

void CMediaRecvHandler::Wake() {
  const int fd = m_wakeFd.load();
  if (fd >= 0 && !m_wakePending.exchange(true)) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

void CMediaRecvHandler::Attach(CMediaStreamReceiver* r) {
  bool first;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_setMade && m_kind == 0) {
      makeSet();
    }
    {
      std::lock_guard<std::mutex> rg(r->m_lock);
      if (r->m_state == CMediaStreamReceiver::stateClosed || r->m_state == CMediaStreamReceiver::stateClosing) {
        return; // closed while it was being started: already ended as an idle receiver
      }
      r->m_attached = true;
      r->m_worker = this;
    }
    r->m_next = nullptr;
    if (m_tail) {
      m_tail->m_next = r;
    } else {
      m_head = r;
    }
    m_tail = r;
    m_changes.fetch_add(1, std::memory_order_release);
    first = ++m_number == 1 && !m_looping;
    if (first) {
      resetDeadline(CNetThread::Now());
      m_looping = true;
    }
  }
  // Kind 2 is served by the file threads, which this pool does not run. The loop's message 10
  // goes to a pool thread that holds no sockets, as the loop keeps it for as long as it runs.
  if (m_kind == 0) {
    if (first) {
      Detail::startWorkerLoop(GetID());
    } else {
      Wake();
    }
  }
}

// Under m_lock, on the loop's thread: one pass over the list, reading each receiver's state
// without its lock (with thousands of receivers, the locking of each was a good part of the
// worker's time). Closed receivers leave the list into removed.
bool CMediaRecvHandler::sweep(std::vector<CMediaStreamReceiver*>& running,
                              std::vector<CMediaStreamReceiver*>& removed) {
  bool closing = false;
  CMediaStreamReceiver* prev = nullptr;
  CMediaStreamReceiver* r = m_head;
  while (r) {
    CMediaStreamReceiver* next = r->m_next;
    const int state = r->m_state.load(std::memory_order_acquire);
    if (state == CMediaStreamReceiver::stateClosed) {
      (prev ? prev->m_next : m_head) = next;
      if (m_tail == r) {
        m_tail = prev;
      }
      --m_number;
      r->m_next = nullptr;
      removed.push_back(r);
    } else {
      if (state == CMediaStreamReceiver::stateRunning) {
        running.push_back(r);
      } else {
        r->m_lastTick = -1;
        closing = closing || state == CMediaStreamReceiver::stateClosing;
      }
      prev = r;
    }
    r = next;
  }
  return closing;
}

// The loop's thread: the receiver leaves the poll set and its slot.
void CMediaRecvHandler::release(CMediaStreamReceiver* r) {
  unwatch(r);
  if (r->m_slot >= 0) {
    Slot& s = m_slots[r->m_slot];
    s.r = nullptr;
    if (++s.gen == 0xFFFFFFFFu) s.gen = 0;
    m_freeSlots.push_back(r->m_slot);
    r->m_slot = -1;
  }
}

void CMediaRecvHandler::watch(CMediaStreamReceiver* r, int fd) {
  r->m_pollFd = fd;
  if (r->m_slot < 0) {
    if (m_freeSlots.empty()) {
      m_slots.push_back(Slot{nullptr, 0});
      r->m_slot = static_cast<int>(m_slots.size() - 1);
    } else {
      r->m_slot = m_freeSlots.back();
      m_freeSlots.pop_back();
    }
    m_slots[r->m_slot].r = r;
  }
  auto owner = m_fdOwner.find(fd);
  if (owner != m_fdOwner.end() && owner->second != r->m_slot) {
    return; // another receiver here watches that number: this one is asked every tick
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = (uint64_t(m_slots[r->m_slot].gen) << 32) | uint32_t(r->m_slot);
  int rc = epoll_ctl(m_epfd, EPOLL_CTL_ADD, fd, &ev);
  if (rc != 0 && errno == EEXIST) rc = epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev);
  if (rc != 0) {
    return; // not pollable: asked every tick
  }
  m_fdOwner[fd] = r->m_slot;
  r->m_watched = true;
  r->m_armed = true;
}

void CMediaRecvHandler::unwatch(CMediaStreamReceiver* r) {
  if (r->m_watched) {
    auto owner = m_fdOwner.find(r->m_pollFd);
    if (owner != m_fdOwner.end() && owner->second == r->m_slot) {
      epoll_ctl(m_epfd, EPOLL_CTL_DEL, r->m_pollFd, nullptr);
      m_fdOwner.erase(owner);
    }
  }
  r->m_watched = false;
  r->m_armed = false;
  r->m_pollFd = -1;
}

// One more report of the receiver's descriptor (each report disarms it).
void CMediaRecvHandler::rearm(CMediaStreamReceiver* r) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = (uint64_t(m_slots[r->m_slot].gen) << 32) | uint32_t(r->m_slot);
  if (epoll_ctl(m_epfd, EPOLL_CTL_MOD, r->m_pollFd, &ev) == 0) {
    r->m_armed = true;
    return;
  }
  // Closed meanwhile (and the number perhaps taken again): watched anew under its current handle.
  const int fd = r->m_pollFd;
  unwatch(r);
  watch(r, fd);
}

bool CMediaRecvHandler::waitEvents(int64_t timeoutUs) {
  if (m_epfd < 0) {
    if (timeoutUs > 0) usleep(static_cast<useconds_t>(std::min<int64_t>(timeoutUs, m_period)));
    return false;
  }
  epoll_event evs[64];
  timespec ts{};
  if (timeoutUs >= 0) {
    ts.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    ts.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
  }
  const int n = epoll_pwait2(m_epfd, evs, 64, timeoutUs >= 0 ? &ts : nullptr, nullptr);
  if (n < 0) {
    return true; // interrupted (or failing): taken as a wake, which makes at most one pass a period
  }
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = evs[i].data.u64;
    if (tag == kWakeTag) {
      // Drained before the flag is cleared: a wake that wrote between the two would have its
      // count read and its flag left set, and every later wake would skip its write.
      uint64_t count;
      (void)!::read(m_wakeFd.load(), &count, sizeof count);
      m_wakePending.store(false);
      m_woken = true;
      continue;
    }
    const uint32_t slot = static_cast<uint32_t>(tag);
    if (slot < m_slots.size() && m_slots[slot].r && m_slots[slot].gen == static_cast<uint32_t>(tag >> 32)) {
      m_slots[slot].r->m_ready = true;
      m_slots[slot].r->m_armed = false;
    }
  }
  return n > 0;
}

int CMediaRecvHandler::handle_message(long, int msg, long) {
  if (msg != 10) {
    return 0;
  }
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  cpu_set_t pin;
  CPU_ZERO(&pin);
  CPU_SET((m_index % m_count) % 32, &pin);
  pthread_setaffinity_np(pthread_self(), sizeof pin, &pin);
  std::vector<CMediaStreamReceiver*> running;
  std::vector<CMediaStreamReceiver*> removed;
  m_ticks = std::max<int64_t>(1, floorDiv(CNetThread::Now() - m_deadline, m_period));
  m_sweepAgain = true;
  bool woken = true; // the pass after a wake asks every receiver, due or not
  for (;;) {
    removed.clear();
    bool closing = false;
    woken = woken || m_woken;
    m_woken = false;
    // With thousands of receivers the sweep was much of the worker's time: a pass after no change
    // works on the last sweep's list.
    const uint32_t changes = m_changes.load(std::memory_order_acquire);
    const bool swept = m_sweepAgain || changes != m_swept;
    if (swept) {
      running.clear();
      m_swept = changes;
      std::lock_guard<std::mutex> g(m_lock);
      closing = sweep(running, removed);
      m_sweepAgain = closing;
    }
    // Only this thread ends its receivers, and before the loop may end: a loop started anew by
    // a later Attach finds the slots and the set as this one left them.
    for (CMediaStreamReceiver* d : removed) {
      release(d);
      if (d->m_owner) {
        CNetThread::PostMessage(d->m_owner, CMediaStreamReceiver::msgClosed, d->GetID(), 0);
      }
      d->CNetHandler::Close();
    }
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_number == 0 || m_closing) {
        m_looping = false;
        break;
      }
    }
    int next = closing ? 1 : kNoNeed;
    // Polled receivers with a descriptor are asked only when it is ready.
    for (CMediaStreamReceiver* r : running) {
      if (r->m_mode != CMediaStreamReceiver::modePolled) continue;
      const int fd = m_epfd >= 0 ? r->PollHandle() : -1;
      if (fd != r->m_pollFd) {
        unwatch(r);
        if (fd >= 0) watch(r, fd);
      } else if (r->m_watched && !r->m_armed && !r->m_ready) {
        rearm(r);
      }
    }
    if (m_epfd >= 0) waitEvents(0);
    // A wake taken here came after the sweep: what it announced is seen at the next pass.
    if (m_woken) next = 1;
    for (CMediaStreamReceiver* r : running) {
      if (r->m_mode == CMediaStreamReceiver::modePaced && !swept && !woken && r->m_lastTick >= 0 &&
          r->m_dueTick > m_ticks) {
        // Not due yet: asked at its tick, with the ticks passed until then.
        next = static_cast<int>(std::min<int64_t>(next, r->m_dueTick - m_ticks));
        continue;
      }
      const int64_t elapsed = r->m_lastTick < 0 ? 1 : m_ticks - r->m_lastTick;
      r->m_lastTick = m_ticks;
      int need;
      if (r->m_mode == CMediaStreamReceiver::modePolled && r->m_watched) {
        if (!r->m_ready) continue;
        r->m_ready = false;
        r->receive(1);
        if (r->PollHandle() == r->m_pollFd) {
          rearm(r);
          continue;
        }
        need = 1; // its handle changed: looked at again at the next tick
      } else {
        need = r->receive(static_cast<int>(std::min<int64_t>(elapsed, 1 << 20)));
        r->m_dueTick = m_ticks + need;
      }
      next = std::min(next, need);
    }
    woken = false;
    if (m_epfd < 0) next = 1;

    // The next tick with work: u from now, -1 for none until a descriptor or a wake reports.
    int64_t t = CNetThread::Now();
    const int64_t nearest = m_deadline + (m_ticks + 1) * m_period - t;
    if (nearest < -20 * m_period || nearest > 20 * m_period) {
      // The clock jumped (or this thread was held very long): the grid starts again from now.
      const int64_t old = m_ticks;
      resetDeadline(t);
      m_ticks = floorDiv(t - m_deadline, m_period);
      for (CMediaStreamReceiver* r : running) {
        if (r->m_lastTick >= 0) r->m_lastTick += m_ticks - old;
        r->m_dueTick += m_ticks - old;
      }
    }
    const int64_t planned = next == kNoNeed ? -1 : m_ticks + next;
    const int64_t u = planned < 0 ? -1 : m_deadline + planned * m_period - t;
    bool early = false;
    if (u < 0 ? planned < 0 : u >= 1000) {
      early = waitEvents(u);
      t = CNetThread::Now();
    }
    int64_t tick = std::max(m_ticks + 1, floorDiv(t - m_deadline, m_period));
    if (early) {
      // Woken before the planned tick: served at once when this tick has had no pass yet, else
      // at the next one, so that a worker makes at most one pass a period.
      if (tick == m_ticks + 1 && floorDiv(t - m_deadline, m_period) <= m_ticks) {
        const int64_t wait = m_deadline + tick * m_period - t;
        if (wait >= 1000) usleep(static_cast<useconds_t>(wait));
      }
    } else if (planned > tick) {
      tick = planned;
    }
    m_ticks = tick;
  }
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int i = 0; i < cpus && i < CPU_SETSIZE; ++i) {
    CPU_SET(i, &all);
  }
  pthread_setaffinity_np(pthread_self(), sizeof all, &all);
  return 0;
}

void CMediaRecvHandler::Close() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_closing = true;
  }
  Wake();
  CNetHandler::Close();
}

int CMediaRecvHandler::handle_close(CNetHandler*) {
  delete this;
  return 0;
}

} // namespace NetFramework
} // namespace Orvex
