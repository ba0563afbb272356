#ifndef ORVEX_INFRA_THREAD_H
#define ORVEX_INFRA_THREAD_H

#include <cstdint>

#include "Infra/String.h"

namespace Orvex {
namespace Infra {

// Scheduling levels a thread priority maps onto.
enum ThreadLevel {
  threadLevelIdle = -15,
  threadLevelLowest = -2,
  threadLevelBelowNormal = -1,
  threadLevelNormal = 0,
  threadLevelAboveNormal = 1,
  threadLevelHighest = 2,
  threadLevelTimeCritical = 15
};

enum ThreadPolicy { threadPolicyNormal = 0, threadPolicyRealtime = 1 };

// Priority 0 (highest) .. 127 (lowest) under a policy: the real-time policy is time critical; the
// normal policy runs a line from 15 at priority 1 to -15 at 127, snapped to the seven levels.
int threadPriorityLevel(int priority, int policy);
// The nice value a level is given on this platform.
int threadLevelNice(int level);

// A named, long-lived thread. A subclass supplies threadProc, which loops while isLooping() holds.
// A subclass whose body uses its own members must stop the thread (DestroyThread) in its own
// destructor: by the time ~CThread runs, those members are gone.
class CThread {
public:
  explicit CThread(const char* name = nullptr, int priority = 64, int policy = threadPolicyNormal,
                   int stackSize = 0);
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the body on a new thread; false while an earlier body still loops. A priority the
  // system refuses (no privilege) is logged; the thread runs all the same.
  bool createThread();
  // Asks the body to end and waits for it (from the thread itself: returns at once).
  bool DestroyThread();
  // Asks the body to end and lets go of the thread without waiting.
  bool cancelThread();

  bool isLooping() const;
  bool isThreadOver() const;
  int getThreadID() const;
  void setThreadName(const char* name);
  flex_string<char> getThreadName() const;

  // Marks the thread as timed out once the millisecond counter passes now + ms (0 clears the mark).
  void setTimeout(uint32_t milliseconds);
  void setTimeout(uint32_t milliseconds, uint64_t now);
  bool isTimeout() const;

  static void sleep(uint32_t milliseconds);
  // setTimeout for the calling thread's own record; false when it is no listed CThread.
  static bool setCurrentTimeout(uint32_t milliseconds);
  // Checks that percent lies in 1..100; nothing else.
  static void load(int percent);

protected:
  virtual void threadProc() = 0;

private:
  friend struct ThreadManagerInternal;
  friend class CThreadManager;
  struct Internal;
  static void* threadBody(void* arg);
  Internal* m_internal;
};

struct ThreadManagerInternal;

// The table of running thread bodies.
class CThreadManager {
public:
  static CThreadManager* instance();

  void registerMainThread();
  bool hasThread(int id);
  bool getThreadNameByID(int id, flex_string<char>& name);
  // Names and ids of the timed-out threads, as "name(id)" one after the other.
  bool getTimeoutThreads(flex_string<char>& names);
  // The thread table, through the log at the info level.
  void printThreads();

private:
  CThreadManager();
  ~CThreadManager() = default;
  static void destroyInstance();
  ThreadManagerInternal* m_internal;
};

// Keeps share counters for registered keys, counting them in the ratio of their two shares.
class CThreadLoadingController : public CThread {
public:
  static CThreadLoadingController* instance();

  void addThread(uint32_t key, int shareA, int shareB);
  void removeThread(uint32_t key);
  // The two counts of a key; false when the key is not registered.
  bool getCounts(uint32_t key, int& countA, int& countB);

protected:
  void threadProc() override;

private:
  CThreadLoadingController();
  ~CThreadLoadingController() override;
  static void destroyInstance();
  struct Shares;
  struct Internal;
  Internal* m_state;
};

} // namespace Infra
} // namespace Orvex

#endif
