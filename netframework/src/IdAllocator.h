#ifndef ORVEX_NETFRAMEWORK_IDALLOCATOR_H
#define ORVEX_NETFRAMEWORK_IDALLOCATOR_H

#include <deque>
#include <mutex>

namespace Orvex {
namespace NetFramework {
namespace Detail {

// Handler ids, timer ids and close-notice keys: multiples of 256 from -25600 downwards. Freed ids
// wait in a ring; once more than 1024 wait, the oldest is handed out again with its low byte
// stepped, so that a recycled id differs from its previous use.
class IdAllocator {
public:
  long alloc() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_ring.size() > 1024) {
      long id = m_ring.front();
      m_ring.pop_front();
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
    if (m_ring.size() < 204800) {
      m_ring.push_back(id);
    }
  }

private:
  std::mutex m_lock;
  long m_counter = -100;
  std::deque<long> m_ring;
};

} // namespace Detail
} // namespace NetFramework
} // namespace Orvex

#endif
