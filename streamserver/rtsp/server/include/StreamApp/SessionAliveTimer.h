// What every server session needs from the layer that owns it: the interface through which a
// finished session hands itself back to its manager, and its keep-alive timer. All keep-alive
// timers of the process run on one shared ten-second tick, so time-outs are whole ticks.
#ifndef ORVEX_STREAMAPP_SESSIONALIVETIMER_H
#define ORVEX_STREAMAPP_SESSIONALIVETIMER_H

#include "Infra/Function.h"
#include "NetFramework/NTimer.h"

#include <atomic>
#include <mutex>

namespace Orvex {
namespace StreamApp {

class CSvrSessionBase;

class IRtspSessionManager {
public:
  virtual ~IRtspSessionManager() {}
  // Takes an ended session: 0, or -1 for a null pointer. The manager deletes it later, never inside
  // one of the session's own handlers.
  virtual int collect(CSvrSessionBase* session) = 0;
};

class CSessionAliveTimer : public NetFramework::CNTimerEvent {
public:
  typedef Infra::TFunction0<void> ExpiryProc;
  enum { tickPeriodUs = 10000000 };
  enum { stateCreated = 0, stateStarted = 1, stateClosed = 3 };

  // A new timer on the shared tick (made on first use, kept for the life of the process). The owner
  // ends it by closing it; its close notice posts message 1 to the owner when an owner id is set.
  static CSessionAliveTimer* create(int ownerId);
  // The shared tick, null before the first create; tests drive it by hand.
  static NetFramework::CNTimer* sharedTick();

  // Expires every (seconds + 9) / 10 ticks (one tick for 0). Returns 0.
  int start(int seconds, ExpiryProc proc);

  int OnTimer() override;
  int handle_close(NetFramework::CNetHandler* self) override;

  // Set to -1 by the session on activity, so that a full period starts again; start() keeps it.
  std::atomic<int> m_tickCount{0};
  // 1 after start; the owning session sets 3 before it closes the timer. Not read here.
  std::atomic<int> m_stateWord{stateCreated};

  int ticksPerExpiry() const { return m_ticksPerExpiry.load(); }
  int ownerId() const { return m_ownerId; }

private:
  explicit CSessionAliveTimer(int ownerId) : m_ownerId(ownerId) {}
  ~CSessionAliveTimer() override = default;

  std::mutex m_procLock;
  ExpiryProc m_proc;
  std::atomic<int> m_ticksPerExpiry{1};
  const int m_ownerId;
};

} // namespace StreamApp
} // namespace Orvex

#endif
