#ifndef ORVEX_NETFRAMEWORK_IDALLOCATOR_H
#define ORVEX_NETFRAMEWORK_IDALLOCATOR_H

#include <algorithm>
#include <mutex>
#include <vector>

namespace Orvex {
namespace NetFramework {
namespace Detail {

// Handler ids, timer ids and close-notice keys: multiples of 256 from -25600 downwards. Freed ids
// wait in a ring; once more than 1024 wait, the oldest is handed out again with its low byte
// stepped, so that a recycled id differs from its previous use. An id's high part (id >> 8) thus
// stands for one id at a time, live or waiting.
class IdAllocator {
public:
  long alloc() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_count > 1024) {
      const long id = m_ring[m_head];
      m_head = (m_head + 1) % m_ring.size();
      --m_count;
      return (id & ~0xFFL) | ((id + 1) & 0xFF);
    }
    long id = m_counter * 256;
    --m_counter;
    return id;
  }
  void release(long id) {
    if (id >= -25599) {
      return;
    }
    std::lock_guard<std::mutex> g(m_lock);
    put(id);
  }
  // As release(first) then release(second), in one step.
  void release(long first, long second) {
    std::lock_guard<std::mutex> g(m_lock);
    if (first < -25599) put(first);
    if (second < -25599) put(second);
  }

private:
  // Under m_lock.
  void put(long id) {
    if (m_count == m_ring.size()) {
      if (m_count >= kMaxRing) return; // dropped
      grow();
    }
    m_ring[(m_head + m_count) % m_ring.size()] = id;
    ++m_count;
  }
  static constexpr size_t kMaxRing = 204800;
  // Under m_lock, with the ring full: twice the slots (at most kMaxRing), the waiting ids in order.
  void grow() {
    std::vector<long> bigger(std::min(2 * m_ring.size(), kMaxRing));
    for (size_t i = 0; i < m_count; ++i) bigger[i] = m_ring[(m_head + i) % m_ring.size()];
    m_ring.swap(bigger);
    m_head = 0;
  }
  std::mutex m_lock;
  long m_counter = -100;              // m_lock
  std::vector<long> m_ring = std::vector<long>(2048); // m_lock: freed ids from m_head on, m_count of them
  size_t m_head = 0;                  // m_lock
  size_t m_count = 0;                 // m_lock
};

} // namespace Detail
} // namespace NetFramework
} // namespace Orvex

#endif
