#ifndef ORVEX_NETFRAMEWORK_MEDIASTREAMRECEIVER_H
#define ORVEX_NETFRAMEWORK_MEDIASTREAMRECEIVER_H

#include "NetFramework/NetHandler.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace Orvex {
namespace NetFramework {

class CMediaRecvHandler;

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
  // (its worker polls all of them at once); -1 calls OnPoll every tick.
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
  int64_t m_firstStamp = -1;
  int64_t m_startTime = 0;
  int64_t m_elapsed = 0;
  int64_t m_offset = 0;
  int m_countdown = 1;
  float m_speed = 1.0f;
  std::mutex m_lock;
  CMediaStreamReceiver* m_next = nullptr;
  bool m_attached = false;
  std::atomic<int> m_state{stateIdle}; // written under m_lock; read without it by the worker's sweep
};

// Worker of one kind and index: keeps one pool thread busy while it has receivers.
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

private:
  void resetDeadline(int64_t now);
  void removeClosed();
  // Drops closed receivers and, when running is given, appends the running ones to it.
  void sweep(std::vector<CMediaStreamReceiver*>* running);
  int64_t m_deadline = 0;
  int m_index;
  int m_kind;
  int m_count;
  uint64_t m_ticks = 0;
  int64_t m_period;
  std::mutex m_lock;
  CMediaStreamReceiver* m_head = nullptr;
  CMediaStreamReceiver* m_tail = nullptr;
  int m_number = 0;
  bool m_looping = false;
  bool m_closing = false;
};

} // namespace NetFramework
} // namespace Orvex

#endif
