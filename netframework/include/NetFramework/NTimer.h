#ifndef ORVEX_NETFRAMEWORK_NTIMER_H
#define ORVEX_NETFRAMEWORK_NTIMER_H

#include "NetFramework/NetHandler.h"

#include <mutex>

namespace Orvex {
namespace NetFramework {

class CNTimer;

// One coarse periodic job of a CNTimer; derived classes override OnTimer.
class CNTimerEvent : public CNetHandler {
public:
  enum { stateClosing = 0, stateIdle = 1, stateAttached = 2, stateRunning = 3, stateStopped = 4 };
  CNTimerEvent();
  void Start();
  void Stop();
  // Idle: closed at once; otherwise closed by its timer at the next tick.
  void Close() override;
  virtual int OnTimer();
  int State();

private:
  friend class CNTimer;
  std::mutex m_lock;
  CNTimerEvent* m_next = nullptr;
  int m_state = stateIdle;
};

// Many events on one pool timer; the period is kept on average. Deletes itself in handle_close.
class CNTimer : public CNetHandler {
public:
  static CNTimer* Create(int64_t periodUs);
  int AddEvent(CNTimerEvent* event);
  int64_t handle_timeout(long id) override;
  int handle_close(CNetHandler* self) override;
  long TimerId() const { return m_timerId; }

protected:
  explicit CNTimer(int64_t periodUs);
  ~CNTimer() override;

private:
  void closeEvent(CNTimerEvent* e);
  int64_t m_start;
  long m_timerId = -1;
  uint64_t m_ticks = 0;
  CNTimerEvent* m_head = nullptr;
  CNTimerEvent* m_tail = nullptr;
  std::mutex m_lock;
  int64_t m_period;
};

} // namespace NetFramework
} // namespace Orvex

#endif
