#ifndef ORVEX_INFRA_READWRITEMUTEX_H
#define ORVEX_INFRA_READWRITEMUTEX_H

namespace Orvex {
namespace Infra {

enum RWPriority {
  priorityDefault = 0, // readers enter unless a writer holds or waits inside the lock
  priorityWriter = 1   // waiting writers go first and hand the lock to each other
};

// Reader-writer lock; not recursive and without owner tracking: a thread that takes it twice for
// writing, or for reading while it writes, blocks itself.
class CReadWriteMutex {
public:
  explicit CReadWriteMutex(int priority = priorityDefault);
  ~CReadWriteMutex();
  CReadWriteMutex(const CReadWriteMutex&) = delete;
  CReadWriteMutex& operator=(const CReadWriteMutex&) = delete;

  bool enterReading();
  bool enterWriting();
  // Releases one hold (read or write); false when nothing was held.
  bool leave();

private:
  struct Internal;
  Internal* m_internal;
};

} // namespace Infra
} // namespace Orvex

#endif
