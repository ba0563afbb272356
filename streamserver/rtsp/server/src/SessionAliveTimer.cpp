/*
 * Counts shared ticks for each timer and runs its procedure when the count reaches the period.
 * create() puts a timer on the tick, start() gives it procedure and period, and closing drops the
 * procedure, notifies the owner and frees the timer.
 */
#include "StreamApp/SessionAliveTimer.h"

namespace Orvex {
namespace StreamApp {

namespace {

std::mutex s_tickLock;
NetFramework::CNTimer* s_tick = nullptr;

} // namespace

CSessionAliveTimer* CSessionAliveTimer::create(int ownerId) {
  std::lock_guard<std::mutex> g(s_tickLock);
  if (!s_tick) s_tick = NetFramework::CNTimer::Create(tickPeriodUs);
  if (!s_tick) return nullptr;
  CSessionAliveTimer* timer = new CSessionAliveTimer(ownerId);
  s_tick->AddEvent(timer);
  return timer;
}

NetFramework::CNTimer* CSessionAliveTimer::sharedTick() {
  std::lock_guard<std::mutex> g(s_tickLock);
  return s_tick;
}

int CSessionAliveTimer::start(int seconds, ExpiryProc proc) {
  {
    std::lock_guard<std::mutex> g(m_procLock);
    m_proc = proc;
  }
  // Rounds up: 25 seconds give 34 / 10 = 3 ticks.
  m_ticksPerExpiry.store(seconds == 0 ? 1 : (seconds + 9) / 10);
  // Started again, it keeps running with the ticks it has counted.
  if (State() != stateRunning) Start();
  m_stateWord.store(stateStarted);
  return 0;
}

int CSessionAliveTimer::OnTimer() {
  // A count set to -1 becomes 0 on the next tick, so a 3-tick period then ends on the fourth.
  if (m_tickCount.fetch_add(1) + 1 != m_ticksPerExpiry.load()) return 0;
  m_tickCount.store(0);
  ExpiryProc proc;
  {
    std::lock_guard<std::mutex> g(m_procLock);
    proc = m_proc;
  }
  // Not under the lock: the procedure may close this timer.
  if (!proc.empty()) proc();
  return 0;
}

int CSessionAliveTimer::handle_close(NetFramework::CNetHandler*) {
  {
    std::lock_guard<std::mutex> g(m_procLock);
    m_proc.reset();
  }
  if (m_ownerId != 0) NetFramework::CNetThread::PostMessage(m_ownerId, 1, GetID(), 0);
  delete this;
  return -1;
}

} // namespace StreamApp
} // namespace Orvex
