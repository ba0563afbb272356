#ifndef ORVEX_KELM_TIMER_H
#define ORVEX_KELM_TIMER_H

#include "Infra/Function.h"

#include <atomic>
#include <cstdint>

namespace Orvex {
namespace Kelm {

// Called about every 500 ms with its timer id; the result is ignored.
typedef Infra::TFunction1<void, int64_t> TimerProc;

class CTimerInternal;

// The cloud client's coarse timer service: at most eight threads, ten buckets each visited every
// 50 ms. Timer id: bits 56..63 the thread, 48..55 the bucket, 0..47 a per-bucket number from 1.
class CTimer {
public:
  enum { maxThreads = 8, bucketCount = 10 };

  // The public manager (blocks, metrics, start-up) and the internal one (request channels).
  static CTimer* instance();
  static CTimer* internalInstance();

  // A manager of its own with the given processor count; tests use it with their own flag for
  // "destroyed" (null: the process-wide flag).
  explicit CTimer(int processors, std::atomic<bool>* destroyedFlag = nullptr);
  ~CTimer();
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // The new timer id; 0 once the managers are destroyed.
  int64_t attach(const TimerProc& proc);
  // False for 0 or an unknown id. With wait, returns only after a running call of this id on
  // another thread has finished.
  bool detach(int64_t id, bool wait);

  uint8_t threadCount() const { return m_threadCount; }
  // Stops every timer thread and marks the managers destroyed; the object stays usable (every
  // attach fails, every detach succeeds). Runs at process exit for the two process-wide managers.
  void shutdown();

  // Processors counted for a new manager; tests put in their own (0: the system's).
  static void setProcessorCountForTest(int count);

private:
  static void newTimer();
  static void newInternalTimer();
  static void destroyAtExit();
  static int processorCount();

  std::atomic<bool>* m_destroyed;
  uint8_t m_threadCount;
  uint8_t m_counter;
  CTimerInternal** m_threads;
  struct Lock;
  Lock* m_lock;
  bool m_shutDown;
};

} // namespace Kelm
} // namespace Orvex

#endif
