#include "NetFramework/MediaStreamReceiver.h"

#include <poll.h>

#include "Infra/Assert.h"
#include "NetLog.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace Orvex {
namespace NetFramework {

namespace {
std::mutex g_workersLock;
std::vector<CMediaRecvHandler*> g_workers[3]; // by kind (0 and 2)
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
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_offset = speed != 1.0f ? 0 : offsetUs;
    m_speed = speed;
    m_firstStamp = -1;
    if (m_state == stateStopped) {
      m_state = stateRunning;
    } else if (m_state == stateIdle) {
      m_state = stateRunning;
      attach = true;
    } else {
      NF_ERROR_THIS("this receiver already started!\n");
      ORVEX_ASSERT_MSG(false, "this receiver already started");
    }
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
  } else {
    NF_ERROR_THIS("Can't stop a receiver not in running state!\n");
  }
}

void CMediaStreamReceiver::Close() {
  bool idle;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_state == stateClosed || m_state == stateClosing) {
      return;
    }
    idle = m_state == stateIdle || !m_attached;
    m_state = idle ? stateClosing : stateClosed;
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
  }
}

void CMediaStreamReceiver::DoReceive() {
  int64_t r = 0;
  if (m_mode == modePolled) {
    r = OnPoll();
  } else if (m_mode == modeFile) {
    r = OnFilePoll();
  } else {
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (--m_countdown > 0) {
        return;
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
        break;
      }
    }
  }
  if (r < 0 && m_owner) {
    NF_WARN_THIS("MediaStreamReceiver do_receive socket exception!\n");
    CNetThread::PostMessage(m_owner, msgFailed, GetID(), 0);
  }
}

// ---- worker ----

CMediaRecvHandler::CMediaRecvHandler(int index, int kind, int count)
    : m_index(index), m_kind(kind), m_count(count), m_period(kind == 2 ? 40000 : 20000) {}

CMediaRecvHandler::~CMediaRecvHandler() {
  std::lock_guard<std::mutex> g(m_lock);
  while (m_head) {
    CMediaStreamReceiver* r = m_head;
    m_head = r->m_next;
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

int CMediaRecvHandler::Number() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_number;
}

void CMediaRecvHandler::resetDeadline(int64_t now) {
  m_deadline = now - now % 100000 + m_period * m_index / m_count;
}

void CMediaRecvHandler::Attach(CMediaStreamReceiver* r) {
  bool first;
  {
    std::lock_guard<std::mutex> g(m_lock);
    {
      std::lock_guard<std::mutex> rg(r->m_lock);
      if (r->m_state == CMediaStreamReceiver::stateClosed || r->m_state == CMediaStreamReceiver::stateClosing) {
        return; // closed while it was being started: already ended as an idle receiver
      }
      r->m_attached = true;
    }
    r->m_next = nullptr;
    if (m_tail) {
      m_tail->m_next = r;
    } else {
      m_head = r;
    }
    m_tail = r;
    first = ++m_number == 1 && !m_looping;
    if (first) {
      resetDeadline(CNetThread::Now());
      m_looping = true;
    }
  }
  // Kind 2 is served by the file threads, which this pool does not run. The loop's message 10
  // goes to a pool thread that holds no sockets, as the loop keeps it for as long as it runs.
  if (first && m_kind == 0) {
    Detail::startWorkerLoop(GetID());
  }
}

void CMediaRecvHandler::removeClosed() { sweep(nullptr); }

// One pass over the list per tick, reading each receiver's state without its lock: with thousands of
// receivers the locking of two passes per tick was a good part of the worker's time.
void CMediaRecvHandler::sweep(std::vector<CMediaStreamReceiver*>* running) {
  std::vector<CMediaStreamReceiver*> removed;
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
      removed.push_back(r);
      --m_number;
    } else {
      if (running && state == CMediaStreamReceiver::stateRunning) {
        running->push_back(r);
      }
      prev = r;
    }
    r = next;
  }
  for (CMediaStreamReceiver* d : removed) {
    if (d->m_owner) {
      CNetThread::PostMessage(d->m_owner, CMediaStreamReceiver::msgClosed, d->GetID(), 0);
    }
    d->CNetHandler::Close();
  }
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
  m_ticks = 0;
  std::vector<CMediaStreamReceiver*> running;
  std::vector<pollfd> fds;
  for (;;) {
    ++m_ticks;
    running.clear();
    {
      std::lock_guard<std::mutex> g(m_lock);
      sweep(&running);
      if (m_number == 0 || m_closing) {
        m_looping = false;
        break;
      }
    }
    // Polled receivers with a descriptor are asked only when it is ready: one poll for all of them
    // instead of a receive that finds nothing on each, every tick.
    fds.assign(running.size(), pollfd{-1, POLLIN, 0});
    bool anyHandle = false;
    for (size_t i = 0; i < running.size(); ++i) {
      if (running[i]->m_mode == CMediaStreamReceiver::modePolled) fds[i].fd = running[i]->PollHandle();
      anyHandle = anyHandle || fds[i].fd >= 0;
    }
    // poll() skips the entries of negative descriptors and clears their results.
    if (anyHandle && ::poll(fds.data(), fds.size(), 0) < 0) {
      for (pollfd& p : fds) p.revents = POLLIN; // cannot tell: ask them all
    }
    for (size_t i = 0; i < running.size(); ++i) {
      if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
      running[i]->DoReceive();
    }
    const int64_t t = CNetThread::Now();
    int64_t u = m_deadline + static_cast<int64_t>(m_ticks + 1) * m_period - t;
    if (u < -20 * m_period || u > 20 * m_period) {
      resetDeadline(t);
      m_ticks = 0;
      u = m_period;
    }
    if (u >= 1000) {
      usleep(static_cast<useconds_t>(u));
    }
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
  CNetHandler::Close();
}

int CMediaRecvHandler::handle_close(CNetHandler*) {
  delete this;
  return 0;
}

} // namespace NetFramework
} // namespace Orvex
