#ifndef ORVEX_INFRA_SEMAPHORE_H
#define ORVEX_INFRA_SEMAPHORE_H

#include <cstdint>

namespace Orvex {
namespace Infra {

// Counting semaphore with the maximum count 0x7fffffff. A post that comes before the pend is kept.
// Timed waits run on the monotonic clock, so setting the calendar clock does not stretch them.
class CSemaphore {
public:
  explicit CSemaphore(int initialCount = 0);
  ~CSemaphore();
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  // 0 when a unit was taken, -1 on failure or time-out.
  int pend();
  int pend(uint32_t milliseconds);
  int tryPend();
  // 0 on success, -1 when the count would pass the maximum.
  int post();

private:
  struct Internal;
  Internal* m_internal;
};

} // namespace Infra
} // namespace Orvex

#endif
