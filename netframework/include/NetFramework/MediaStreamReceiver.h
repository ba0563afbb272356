#ifndef ORVEX_NETFRAMEWORK_MEDIASTREAMRECEIVER_H
#define ORVEX_NETFRAMEWORK_MEDIASTREAMRECEIVER_H

#include "NetFramework/NetHandler.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Orvex {
namespace NetFramework {

class CMediaRecvHandler;

// Locks: a worker's m_lock is taken before a receiver's m_lock (Attach); neither is held while a
// receiver is called.

// A source called on a 20-ms tick by one of the pool's receiver workers.
// Messages to the owner: 5 when removed and closed, 2 when a call failed.
class CMediaStreamReceiver : public CNetHandler {
public:
  enum { stateClosed = 0, stateIdle = 1, stateRunning = 2, stateStopped = 3, stateClosing = 4 };
  enum { modePolled = 0, modePaced = 1, modeFile = 2 };
  enum { msgFailed = 2, msgClosed = 5 };

  CMediaStreamReceiver();
  void Start(int64_t offsetUs, float speed);
  void Stop();
  void Close() override;
  virtual int OnPoll();
  // In polled mode, a descriptor whose readiness decides whether OnPoll is worth a call this tick
  // (its worker waits for all of them at once); -1 calls OnPoll every tick.
  virtual int PollHandle() { return -1; }
  // Stream time (us) of the next frame wanted, 0 for nothing, below 0 for an error.
  virtual int64_t OnPacedFrame();
  virtual int OnFilePoll();
  int State();
  void SetOwner(long owner) { m_owner = owner; }
  void SetMode(int mode) { m_mode = mode; }
  // One tick of this receiver (its worker calls it every period).
  void DoReceive();

protected:
  long m_owner = 0;
  int m_mode = modePolled;

private:
  friend class CMediaRecvHandler;
  // ticks passed since the last call; returns the ticks after which it wants the next one.
  int receive(int ticks);
  int64_t m_firstStamp = -1;       // m_lock
  int64_t m_startTime = 0;         // m_lock
  int64_t m_elapsed = 0;           // m_lock
  int64_t m_offset = 0;            // m_lock
  int m_countdown = 1;             // m_lock
  float m_speed = 1.0f;            // m_lock
  std::mutex m_lock;
  CMediaStreamReceiver* m_next = nullptr; // the worker's m_lock
  bool m_attached = false;                // m_lock (set under the worker's m_lock too)
  CMediaRecvHandler* m_worker = nullptr;  // m_lock, as m_attached
  // Written under m_lock; read without it by the worker's sweep. The last write of Close: once it
  // reads closed, the worker may end the receiver.
  std::atomic<int> m_state{stateIdle};
  // The worker's thread only: its slot, the descriptor it watches for the receiver (the handle last
  // seen; m_watched when it is in the worker's set), whether that is armed (one report each) or
  // has reported, and the worker's tick of the last look.
  int m_slot = -1;
  int m_pollFd = -1;
  bool m_watched = false;
  bool m_armed = false;
  bool m_ready = false;
  int64_t m_lastTick = -1; // -1: not running at the last look
  int64_t m_dueTick = -1;  // a paced receiver's next tick with work (from its last answer)
};

// Worker of one kind and index: keeps one pool thread busy while it has receivers. Between ticks
// it sleeps until the first tick at which one of them has work: a descriptor reported ready, a
// paced frame due, a receiver without a descriptor, or a change made by Attach, Start or Close.
class CMediaRecvHandler : public CNetHandler {
public:
  CMediaRecvHandler(int index, int kind, int count);
  ~CMediaRecvHandler() override;
  int handle_message(long from, int msg, long attach) override;
  int handle_close(CNetHandler* self) override;
  void Attach(CMediaStreamReceiver* r);
  int Number();
  int Index() const { return m_index; }
  void Close() override;
  // Brings the worker to its next tick (from any thread).
  void Wake();

private:
  friend class CMediaStreamReceiver;
  struct Slot {
    CMediaStreamReceiver* r;
    uint32_t gen;
  };
  void resetDeadline(int64_t now);
  // Takes closed receivers out of the list into removed and appends the running ones to running;
  // true when one is closing.
  bool sweep(std::vector<CMediaStreamReceiver*>& running, std::vector<CMediaStreamReceiver*>& removed);
  void release(CMediaStreamReceiver* r);
  void watch(CMediaStreamReceiver* r, int fd);
  void unwatch(CMediaStreamReceiver* r);
  void rearm(CMediaStreamReceiver* r);
  // Waits for the set's reports up to timeoutUs (-1: no limit); false when nothing came.
  bool waitEvents(int64_t timeoutUs);
  int64_t m_deadline = 0; // the loop's thread (and Attach before the loop starts, under m_lock)
  int m_index;
  int m_kind;
  int m_count;
  int64_t m_ticks = 0; // the loop's thread: the tick (from m_deadline) of the last pass
  int64_t m_period;
  void makeSet();
  // Made once, at the first Attach (under m_lock): the set of the polled receivers' descriptors and
  // of m_wakeFd, read by the loop's thread; m_wakeFd read by Wake on any thread.
  bool m_setMade = false; // m_lock
  int m_epfd = -1;
  std::atomic<int> m_wakeFd{-1};
  std::atomic<bool> m_wakePending{false};
  bool m_woken = false; // the loop's thread: a wake was taken since the last sweep
  // Bumped after every change a sweep has to see (a receiver attached, started, stopped or
  // closed); the loop sweeps its list only when it moved, and else keeps the last sweep's.
  std::atomic<uint32_t> m_changes{0};
  uint32_t m_swept = 0;    // the loop's thread: m_changes at the last sweep
  bool m_sweepAgain = true; // the loop's thread: the last sweep saw a receiver closing
  std::mutex m_lock;
  CMediaStreamReceiver* m_head = nullptr; // m_lock
  CMediaStreamReceiver* m_tail = nullptr; // m_lock
  int m_number = 0;                       // m_lock
  bool m_looping = false;                 // m_lock
  bool m_closing = false;                 // m_lock
  // The loop's thread only: receivers by slot (an epoll tag carries slot and generation, so a
  // report of a receiver gone is known as such) and which slot watches which descriptor.
  std::vector<Slot> m_slots;
  std::vector<int> m_freeSlots;
  std::unordered_map<int, int> m_fdOwner;
};

} // namespace NetFramework
} // namespace Orvex

#endif
