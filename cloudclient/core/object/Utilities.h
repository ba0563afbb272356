#ifndef ORVEX_KELM_UTILITIES_H
#define ORVEX_KELM_UTILITIES_H

#include "Infra/ReadWriteMutex.h"
#include "Infra/Semaphore.h"
#include "NetFramework/NetHandler.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Orvex {
namespace Kelm {

// Lowercase hexadecimal MD5 digest of the text's bytes.
std::string md5Hex(const std::string& text);

// An owned read-write lock in which waiting writers go first.
class CRWLockPtr {
public:
  CRWLockPtr();
  ~CRWLockPtr();
  CRWLockPtr(const CRWLockPtr&) = delete;
  CRWLockPtr& operator=(const CRWLockPtr&) = delete;
  bool enterReading();
  bool enterWriting();
  bool leave();

private:
  Infra::CReadWriteMutex* m_lock;
};

// Watchdog on the network framework: a one-second timer whose late expiries show that every
// framework thread was held.
class CTestNetFramework : public NetFramework::CNetHandler {
public:
  // Microseconds; tests put in their own clock (null: the infrastructure library's).
  typedef uint64_t (*Clock)();
  static void setClock(Clock clock);

  CTestNetFramework();
  ~CTestNetFramework() override;
  int64_t handle_timeout(long id) override;
  int handle_close(CNetHandler* self) override;
  // Kills the timer, closes the handler and waits for its handle_close.
  void stop();

  long timerId() const { return m_timer_id; }
  int okCount() const { return m_ok.load(); }
  int blockedCount() const { return m_blocked.load(); }

private:
  static uint64_t now();

  long m_timer_id = 0;
  std::atomic<uint64_t> m_last{0};
  uint64_t m_period = 1000000;
  Infra::CSemaphore m_sem{0};
  std::atomic<int> m_ok{0};
  std::atomic<int> m_blocked{0};
};

} // namespace Kelm
} // namespace Orvex

#endif
