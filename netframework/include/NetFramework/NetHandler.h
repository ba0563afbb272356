#ifndef ORVEX_NETFRAMEWORK_NETHANDLER_H
#define ORVEX_NETFRAMEWORK_NETHANDLER_H

#include <cstdint>

namespace Orvex {
namespace NetFramework {

class CSock;

// Interest mask bits of a registration.
enum {
  NET_MASK_INPUT = 1,
  NET_MASK_OUTPUT = 2,
  NET_MASK_EXCEPTION = 4,
  NET_MASK_TIMEOUT = 8
};

// Base of every user object of the framework. Callbacks run on pool threads; results of slots 1..7:
// below 0 cancels the time-out (kills a timer), 0 keeps it, above 0 is the next time-out in us.
// A handler is ended with Close() and must stay alive until its handle_close.
class CNetHandler {
public:
  CNetHandler();
  virtual ~CNetHandler();
  CNetHandler(const CNetHandler&) = delete;
  CNetHandler& operator=(const CNetHandler&) = delete;

  virtual int handle_input(int fd);
  virtual int handle_output(int fd);
  virtual int handle_exception(int fd);
  virtual int handle_input_timeout(int fd);
  virtual int handle_output_timeout(int fd);
  virtual int handle_exception_timeout(int fd);
  virtual int64_t handle_timeout(long id);
  virtual int handle_close(CNetHandler* self);
  virtual int handle_message(long from, int msg, long attach);
  virtual void Close();

  long GetID() const;
  bool IsClosed() const;
  int RegisterSock(CSock& sock, int mask, int timeoutUs = 0);
  int RemoveSock(CSock& sock);
  // Clears output interest; with no input interest left the time-out goes too.
  int DisableSockOutput(CSock& sock);
  // Clears the given bits of the requested mask.
  int DisableSockOutput(CSock& sock, int bits);
  long SetTimer(int64_t periodUs);
  void KillTimer(long id);
  void UnregisterAll();

  struct Internal;
  Internal* internal() const { return m_internal; }

private:
  Internal* m_internal;
};

// The process-wide pool of threads: event threads that each poll their own sockets and timers and
// dispatch them, and threads for the media receiver workers' loops.
class CNetThread {
public:
  // The streaming server's pool (base count 4).
  static int CreateThreadPool();
  // The cloud client's pool: threadNum in place of 4, optional file threads.
  static int CreateThreadPool(int threadNum, bool fileThreads);
  static int DestroyThreadPool();
  static int RegisterSock(CSock& sock, CNetHandler* handler, int mask, int64_t timeoutUs);
  static long SetTimer(CNetHandler* handler, int64_t periodUs);
  // Queue length, or the wake write's result when the queue was empty.
  static int PostMessage(long receiverId, int msg, long senderId, long attach);

  // Pool size for n processors and a base count.
  static int ThreadCount(int processors, int base);
  static int GetThreadNum();
  static int GetProcessorCount();
  // Trace lines of dispatches (console command "threadpool").
  static void SetTrace(int on);

  // Hooks for tests and tuning: the microsecond clock (null: the monotonic one), the processor
  // count (0: the system's), the most sockets the poll watches (default 4096).
  typedef int64_t (*Clock)();
  static void SetClock(Clock clock);
  static void SetProcessorCount(int n);
  static void SetPollSetLimit(int n);
  // The socket library's clean-up at teardown (none on this platform): non-zero fails the teardown.
  typedef int (*Cleanup)();
  static void SetCleanup(Cleanup cleanup);
  static int64_t Now();
};

} // namespace NetFramework
} // namespace Orvex

#endif
