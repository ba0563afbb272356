/*
 * Drives a list of timer events from a single periodic timer. An event is created idle, joins the
 * list through AddEvent and has its OnTimer called on each tick while it is running. Closing a
 * listed event only marks it; the timer's next pass unlinks it and ends it. Where both locks are
 * held, the timer's is taken before the event's.
 */
#include "NetFramework/NTimer.h"

#include "Infra/Assert.h"
#include "NetLog.h"

#include <new>

namespace Orvex {
namespace NetFramework {

CNTimerEvent::CNTimerEvent() {}

int CNTimerEvent::State() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_state;
}

// Needs a prior AddEvent. It also resumes a stopped event, but leaves a closing one as it is.
void CNTimerEvent::Start() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_state == stateIdle) {
    NF_ERROR_THIS("this timer event not ready for start!\n");
  } else if (m_state == stateAttached || m_state == stateStopped) {
    m_state = stateRunning;
  } else if (m_state == stateRunning) {
    NF_ERROR_THIS("this timer event already started!\n");
    ORVEX_ASSERT_MSG(false, "this timer event already started");
  }
}

void CNTimerEvent::Stop() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_state == stateRunning) {
    m_state = stateStopped;
  } else {
    NF_ERROR_THIS("Can't stop a timer event not in running state!\n");
  }
}

// An idle event is in no list, so it ends here; otherwise the tick must unlink it first.
void CNTimerEvent::Close() {
  bool now;
  {
    std::lock_guard<std::mutex> g(m_lock);
    now = m_state == stateIdle;
    if (!now) {
      m_state = stateClosing;
    }
  }
  if (now) {
    CNetHandler::Close();
  }
}

int CNTimerEvent::OnTimer() { return -1; }

CNTimer* CNTimer::Create(int64_t periodUs) { return new (std::nothrow) CNTimer(periodUs); }

CNTimer::CNTimer(int64_t periodUs) : m_start(CNetThread::Now()), m_period(periodUs) {
  if (!IsClosed()) {
    m_timerId = SetTimer(periodUs);
  }
}

CNTimer::~CNTimer() {
  std::lock_guard<std::mutex> g(m_lock);
  while (m_head) {
    CNTimerEvent* e = m_head;
    m_head = e->m_next;
    closeEvent(e);
  }
  m_tail = nullptr;
  if (m_timerId < 0 && m_timerId != -1) {
    KillTimer(m_timerId);
  }
}

void CNTimer::closeEvent(CNTimerEvent* e) {
  {
    std::lock_guard<std::mutex> g(e->m_lock);
    e->m_state = CNTimerEvent::stateClosing;
    e->m_next = nullptr;
  }
  // The base version is called because the event's own Close would only mark it again. The event
  // may be gone afterwards, so callers read m_next beforehand.
  e->CNetHandler::Close();
}

int CNTimer::AddEvent(CNTimerEvent* event) {
  std::lock_guard<std::mutex> g(m_lock);
  std::lock_guard<std::mutex> eg(event->m_lock);
  if (event->m_state != CNTimerEvent::stateIdle) {
    NF_ERROR_THIS("this timer event already started!\n");
    ORVEX_ASSERT_MSG(false, "this timer event already started");
  }
  ORVEX_ASSERT_MSG(m_tail != nullptr || m_head == nullptr, "m_head == NULL");
  event->m_state = CNTimerEvent::stateAttached;
  event->m_next = nullptr;
  if (m_tail) {
    m_tail->m_next = event;
  } else {
    m_head = event;
  }
  m_tail = event;
  return 0;
}

int64_t CNTimer::handle_timeout(long) {
  ++m_ticks;
  std::unique_lock<std::mutex> g(m_lock);
  auto closing = [](CNTimerEvent* e) {
    std::lock_guard<std::mutex> eg(e->m_lock);
    return e->m_state == CNTimerEvent::stateClosing;
  };
  while (m_head && closing(m_head)) {
    CNTimerEvent* e = m_head;
    m_head = e->m_next;
    if (!m_head) {
      m_tail = nullptr;
    }
    closeEvent(e);
  }
  CNTimerEvent* e = m_head;
  while (e) {
    while (e->m_next && closing(e->m_next)) {
      CNTimerEvent* dead = e->m_next;
      e->m_next = dead->m_next;
      if (m_tail == dead) {
        m_tail = e;
      }
      closeEvent(dead);
    }
    bool running;
    {
      std::lock_guard<std::mutex> eg(e->m_lock);
      running = e->m_state == CNTimerEvent::stateRunning;
    }
    // Unlocked so that OnTimer may call AddEvent or Close. The event stays linked meanwhile, since
    // closed events are unlinked only by this pass or the destructor.
    g.unlock();
    if (running) {
      e->OnTimer();
    }
    g.lock();
    e = e->m_next;
  }
  g.unlock();
  const int64_t t = CNetThread::Now();
  // Measured from m_start, so callback time does not add up as drift: with period 40000, m_ticks 3
  // and 125000 elapsed, u is 160000 - 125000 = 35000.
  int64_t u = m_start + static_cast<int64_t>(m_ticks + 1) * m_period - t;
  // More than 20 periods off, the grid restarts from now instead of catching up tick by tick.
  if (u < -20 * m_period || u > 20 * m_period) {
    m_start = t;
    m_ticks = 0;
    u = m_period;
  }
  return u < 2000 ? 2000 : u;
}

int CNTimer::handle_close(CNetHandler*) {
  delete this;
  return 0;
}

} // namespace NetFramework
} // namespace Orvex
