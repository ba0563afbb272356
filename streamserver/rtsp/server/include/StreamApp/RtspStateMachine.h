// The RTSP protocol state of a session and the two machines built on it: the server's, which admits
// received requests and hands them to the session one at a time, and the client's, which holds a
// request back until the replies so far allow it and matches replies to requests.
//
// Server machine: m_queueLock, then m_listLock, always both and in that order, guard m_queue; the
// state's own lock guards the state alone and is never held with them. m_permission lets one handler
// run at a time; close() sets m_closed before it waits for the permission, and a handler checks
// m_closed once it holds it. No lock is held while the session is called.
#ifndef ORVEX_STREAMAPP_RTSPSTATEMACHINE_H
#define ORVEX_STREAMAPP_RTSPSTATEMACHINE_H

#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"
#include "NetFramework/NetHandler.h"

#include <atomic>
#include <list>
#include <string>

namespace Orvex {
namespace StreamApp {

enum RtspStateValue {
  rtspStateInit = 0,
  rtspStateDescribed = 1,
  rtspStateReady = 2,
  rtspStatePlaying = 3,
  rtspStateTeardown = 4 // final
};

class CRtspState {
public:
  CRtspState() = default;
  virtual ~CRtspState() = default;
  CRtspState(const CRtspState&) = delete;
  CRtspState& operator=(const CRtspState&) = delete;

  // Both with the lock held by the caller. isAllowed marks a first SETUP in the described state as
  // in progress, so a second one waits until it has completed.
  bool isAllowed(int method);
  void advance(int method);
  bool checkAndAdvance(int method);

  void lock() { m_lock.enter(); }
  void unlock() { m_lock.leave(); }
  // Readable without the lock (log lines, tests).
  int getState() const { return m_state.load(); }
  int getSetupProgress() const { return m_setupProgress.load(); }
  // Sets both fields; the caller holds the lock.
  void setState(int state, int setupProgress);

private:
  std::atomic<int> m_state{rtspStateInit};
  std::atomic<int> m_setupProgress{0}; // 0 none, 1 admitted, 2 completed
  Infra::CMutex m_lock;
};

struct RtspRequestItem {
  int cseq = 0;
  int status = 200; // decided at admission (server)
  int method = 0;
  std::string message; // the request (server); emptied once handed to the session
};

// What the server machine calls of its session.
class CRtspSvrSession_IF {
public:
  virtual ~CRtspSvrSession_IF() = default;
  virtual int handleRequest(int cseq, int status, int method, const char* message) = 0;
  virtual int sendResponse(int cseq, int method, int status) = 0;
};

class CServerStateMachine : public NetFramework::CNetHandler {
public:
  explicit CServerStateMachine(CRtspSvrSession_IF* owner);
  ~CServerStateMachine() override;

  // Deletes the machine.
  int handle_close(NetFramework::CNetHandler* self) override;
  // Hands the next queued request to the session.
  int handle_message(long from, int msg, long attach) override;

  // Admits a received request: queued with 200, or with 455 when the state refuses it (the state then
  // becomes final). Requests after that are dropped (0). Returns what handleNext returns.
  int postRequest(const char* message, int cseq, int method);
  // Gives the head of the queue to the session unless it is already there; the session's result or 0.
  int handleNext();
  // Sends the reply of the head request (nothing when method is not the head's). A reply other than
  // 200 and 401 with closeOnError makes the state final and keeps the queue blocked; otherwise the next
  // request is released.
  void reply(int cseq, int method, int status, int closeOnError);
  // Empties the queue, lets no further request reach the session and waits for a handler running on
  // another thread: at most closeWaitMs, or with untilDone for as long as it runs (before its session
  // is freed). The warning comes after closeWaitMs either way.
  void close(bool untilDone = false);

  int getState() const { return m_state.getState(); }

  // Time limit of close's wait, in milliseconds.
  enum { closeWaitMs = 2000 };

private:
  CRtspSvrSession_IF* m_owner;
  CRtspState m_state;
  Infra::CMutex m_queueLock;
  Infra::CMutex m_listLock;
  std::list<RtspRequestItem> m_queue;
  std::atomic<int> m_closed;
  Infra::CSemaphore m_permission;
  std::atomic<int> m_handlingThread;
};

// What the client machine calls of its client session.
class CRtspClientSession_IF {
public:
  virtual ~CRtspClientSession_IF() = default;
  virtual int SendRequest(int cseq, int method) = 0;
  virtual int OnResponse(int cseq, int status, int method, const char* extra) = 0;
};

class CRtspClientState {
public:
  explicit CRtspClientState(CRtspClientSession_IF* owner);
  ~CRtspClientState();
  CRtspClientState(const CRtspClientState&) = delete;
  CRtspClientState& operator=(const CRtspClientState&) = delete;

  // 0 when the request state allows method and the request was queued, -1 otherwise; then sends what
  // the replies so far allow.
  int pushRequest(int cseq, int method);
  // Sends the first pending request when the confirmed state allows it; 0.
  int sendNext();
  // 0 when the reply matched a sent request (older unanswered ones count as answered), -1 otherwise.
  int onResponse(int cseq, int status, const char* extra);
  // Back to the initial state with nothing pending; returns the request state before.
  int reset();

  int getConfirmedState() const { return m_confirmed.getState(); }
  int getRequestState() const { return m_requested.getState(); }

private:
  bool matchResponse(int cseq, RtspRequestItem& match);

  CRtspClientSession_IF* m_owner;
  Infra::CMutex m_sendLock;
  Infra::CMutex m_pendingLock;
  std::list<RtspRequestItem> m_pending;
  Infra::CMutex m_sentLock;
  std::list<RtspRequestItem> m_sent;
  CRtspState m_confirmed;
  CRtspState m_requested;
  Infra::CMutex m_resetLock;
};

} // namespace StreamApp
} // namespace Orvex

#endif
