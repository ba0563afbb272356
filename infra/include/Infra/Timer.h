#ifndef ORVEX_INFRA_TIMER_H
#define ORVEX_INFRA_TIMER_H

#include <cstdint>

#include "Infra/Function.h"

namespace Orvex {
namespace Infra {

// Calls a procedure once after a delay, or after a delay and then every period, on a pooled timer
// thread. A procedure never runs twice at the same time: a turn that comes while the previous call
// still runs is skipped; a periodic timer that falls behind resumes on its period grid.
class CTimer {
public:
  typedef TFunction1<void, uint32_t> Proc;

  explicit CTimer(const char* name = nullptr);
  virtual ~CTimer();
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // Delay, period and time-out in milliseconds; period 0 makes a one-shot timer. With delay 0 the
  // first call is handed out at once, and false means that turn was skipped (a call still runs).
  bool Start(const Proc& proc, uint32_t delay, uint32_t period = 0, uint32_t argument = 0, uint32_t timeout = 0);
  // Takes the timer off the schedule and waits for a call running on another thread.
  // From inside its own procedure it does not wait.
  bool Stop();
  // Takes the timer off the schedule without waiting; false when it was not started. With callNow a
  // one-shot timer is handed out at once and the result of that hand-out is returned.
  bool removeFromManager(bool callNow = false);
  bool setPeriod(uint32_t period);

  bool isStarted() const;
  bool isCalled() const;
  bool isRunning() const;

  void setName(const char* name);
  const char* getName() const;

  void enableStatistics(bool enable);

private:
  friend struct TimerManagerInternal;
  friend class CTimerThread;
  friend class CTimerManager;
  struct Record;
  Record* m_record;
};

struct TimerManagerInternal;

// The public front of the process's timer manager.
class CTimerManager {
public:
  static CTimerManager* instance();

  // The schedule, through the log at the info level.
  void printTimers();
  // Most idle pooled threads kept (below 1: no limit); applies when the next thread returns.
  void setMaxIdleThreads(int count);
  int getIdleThreadCount();

  // The manager's clock (milliseconds, never decreasing); by default the library's millisecond
  // counter. Tests install their own to run timers in virtual time. Returns the clock it replaces.
  typedef uint64_t (*Clock)();
  static Clock replaceClock(Clock clock);
  // Passes the manager has made so far; a test that moved its clock waits for two more.
  static uint64_t getPassCount();

private:
  CTimerManager();
  static void destroyInstance();
  TimerManagerInternal* m_internal;
};

} // namespace Infra
} // namespace Orvex

#endif
