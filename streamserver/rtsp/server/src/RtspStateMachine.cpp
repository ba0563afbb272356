/*
 * Keeps RTSP requests in a permitted order on the server and the client side, using one set of
 * state rules for both. The server side judges a request as it is posted, queues it with status
 * 200 or 455 and gives the owner one at a time; the head stays queued until its reply removes it
 * and wakes the next. The client side holds two states: one runs ahead as requests are queued, the
 * other follows the answers and decides when the next queued request may go out.
 */
#include "StreamApp/RtspStateMachine.h"

#include "StreamApp/RtspLog.h"
#include "StreamApp/RtspParser.h"

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

// ---- CRtspState ----

bool CRtspState::isAllowed(int method) {
  // The caller holds the state's lock, and asking can change the state: the first SETUP after
  // DESCRIBE moves m_setupProgress from 0 to 1, so a second is refused until advance() has taken
  // the first as done. Methods outside the range DESCRIBE to PAUSE pass in every state but
  // teardown.
  if (method >= rtspReply) return false;
  if (m_state == rtspStateTeardown) return false;
  if (method < rtspDescribe || method > rtspPause) return true;
  switch (m_state) {
  case rtspStateInit:
    return method == rtspDescribe;
  case rtspStateDescribed:
    if (method == rtspDescribe) return true;
    if (method != rtspSetup) return false;
    if (m_setupProgress == 0) {
      m_setupProgress = 1;
      return true;
    }
    return m_setupProgress == 2;
  case rtspStateReady:
    return method == rtspSetup || method == rtspPlay;
  case rtspStatePlaying:
    return method == rtspSetup || method == rtspPlay || method == rtspPause;
  default:
    return false;
  }
}

void CRtspState::advance(int method) {
  if (method == rtspTeardown) {
    m_state = rtspStateTeardown;
  } else if (m_state == rtspStateInit && method == rtspDescribe) {
    m_state = rtspStateDescribed;
  } else if (m_state == rtspStateDescribed && method == rtspSetup) {
    m_state = rtspStateReady;
    m_setupProgress = 2;
  } else if (m_state == rtspStateReady && method == rtspPlay) {
    m_state = rtspStatePlaying;
  } else if (m_state == rtspStatePlaying && method == rtspPause) {
    m_state = rtspStateReady;
  }
}

bool CRtspState::checkAndAdvance(int method) {
  // One hold of the lock covers the check and the change, so two threads cannot both pass on the
  // same state.
  Infra::CMutexGuard guard(m_lock);
  if (!isAllowed(method)) return false;
  advance(method);
  return true;
}

void CRtspState::setState(int state, int setupProgress) {
  m_state = state;
  m_setupProgress = setupProgress;
}

// ---- CServerStateMachine ----

CServerStateMachine::CServerStateMachine(CRtspSvrSession_IF* owner)
    : m_owner(owner), m_closed(0), m_permission(1), m_handlingThread(0) {}

CServerStateMachine::~CServerStateMachine() = default;

int CServerStateMachine::handle_close(NetFramework::CNetHandler*) {
  // The object frees itself, so it must come from new and must not be used after this.
  delete this;
  return -1;
}

int CServerStateMachine::handle_message(long, int, long) {
  handleNext();
  return 0;
}

int CServerStateMachine::postRequest(const char* message, int cseq, int method) {
  int status = 200;
  m_state.lock();
  const bool allowed = m_state.isAllowed(method);
  if (allowed) m_state.advance(method);
  if (!allowed) {
    // After teardown a request is dropped without a reply. The first refused request causes that
    // state itself: PLAY before DESCRIBE is queued with 455, and a DESCRIBE after it is dropped.
    if (m_state.getState() == rtspStateTeardown) {
      m_state.unlock();
      return 0;
    }
    m_state.setState(rtspStateTeardown, m_state.getSetupProgress());
    status = 455;
  }
  m_state.unlock();

  RtspRequestItem item;
  item.cseq = cseq;
  item.status = status;
  item.method = method;
  item.message = message ? message : "";
  {
    // Wherever both locks are needed they are taken in this order; the reverse could deadlock.
    Infra::CMutexGuard queue(m_queueLock);
    Infra::CMutexGuard list(m_listLock);
    m_queue.push_back(item);
  }
  return handleNext();
}

int CServerStateMachine::handleNext() {
  RtspRequestItem item;
  {
    Infra::CMutexGuard queue(m_queueLock);
    Infra::CMutexGuard list(m_listLock);
    // An emptied text marks the head as already taken. The entry itself stays, so nothing behind
    // it starts before reply() removes it.
    if (m_queue.empty() || m_queue.front().message.empty()) return 0;
    item = m_queue.front();
    m_queue.front().message.clear();
  }
  m_permission.pend();
  // Lets close() recognise a call from inside the handler, which would otherwise wait for the
  // permission its own thread holds.
  m_handlingThread.store(CModuleLog::currentThreadId());
  int result = 0;
  if (m_closed.load() != 1) result = m_owner->handleRequest(item.cseq, item.status, item.method, item.message.c_str());
  m_handlingThread.store(0);
  m_permission.post();
  return result;
}

void CServerStateMachine::reply(int cseq, int method, int status, int closeOnError) {
  bool hasHead = false;
  int headMethod = rtspReply;
  {
    Infra::CMutexGuard queue(m_queueLock);
    Infra::CMutexGuard list(m_listLock);
    hasHead = !m_queue.empty();
    if (hasHead) headMethod = m_queue.front().method;
  }
  if (!hasHead || headMethod != method) return;
  m_owner->sendResponse(cseq, method, status);
  // A 401 keeps the session open for another try. With closeOnError set, a 404 ends the state
  // instead and leaves the head in place, so no later request is taken.
  if (status != 200 && status != 401 && closeOnError) {
    m_state.checkAndAdvance(rtspTeardown);
  } else {
    Infra::CMutexGuard queue(m_queueLock);
    Infra::CMutexGuard list(m_listLock);
    if (!m_queue.empty()) m_queue.pop_front();
  }
  // Posted, not called: a reply given from within handleRequest still holds the permission that
  // handleNext() would wait for.
  NetFramework::CNetThread::PostMessage(GetID(), 0, GetID(), 0);
}

void CServerStateMachine::close(bool untilDone) {
  // Closed first: a handler that has taken a request but not yet the permission must see it, or it
  // would call a session that is going away.
  m_closed.store(1);
  {
    Infra::CMutexGuard queue(m_queueLock);
    Infra::CMutexGuard list(m_listLock);
    m_queue.clear();
  }
  if (m_handlingThread.load() == CModuleLog::currentThreadId()) return;
  // Waits for a handler running on another thread, or one about to start. Only a permission actually
  // taken is given back: a handler that outlived the wait returns its own.
  bool taken = m_permission.pend(closeWaitMs) == 0;
  if (!taken) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelWarn, "spend too many time on handling msg !\n");
    if (untilDone) taken = m_permission.pend() == 0;
  }
  if (taken) m_permission.post();
}

// ---- CRtspClientState ----

CRtspClientState::CRtspClientState(CRtspClientSession_IF* owner) : m_owner(owner) {}

CRtspClientState::~CRtspClientState() = default;

int CRtspClientState::pushRequest(int cseq, int method) {
  int result = -1;
  // This state assumes success, so DESCRIBE, SETUP and PLAY can be queued in a row without waiting
  // for answers.
  if (m_requested.checkAndAdvance(method)) {
    RtspRequestItem item;
    item.cseq = cseq;
    item.method = method;
    Infra::CMutexGuard guard(m_pendingLock);
    m_pending.push_back(item);
    result = 0;
  }
  sendNext();
  return result;
}

int CRtspClientState::sendNext() {
  Infra::CMutexGuard outer(m_sendLock);
  RtspRequestItem head;
  {
    Infra::CMutexGuard guard(m_pendingLock);
    if (m_pending.empty()) return 0;
    head = m_pending.front();
  }
  m_confirmed.lock();
  // SETUP queued behind an unanswered DESCRIBE stops here and stays queued; onResponse() tries
  // again after a status up to 299.
  const bool allowed = m_confirmed.isAllowed(head.method);
  m_confirmed.unlock();
  if (!allowed) return 0;
  {
    Infra::CMutexGuard guard(m_sentLock);
    // Recorded before sending, so that a quick answer finds its request.
    m_sent.push_back(head);
  }
  m_owner->SendRequest(head.cseq, head.method);
  Infra::CMutexGuard guard(m_pendingLock);
  // Looked at again because reset() can empty the list during the send.
  if (!m_pending.empty()) m_pending.pop_front();
  return 0;
}

bool CRtspClientState::matchResponse(int cseq, RtspRequestItem& match) {
  for (;;) {
    RtspRequestItem item;
    {
      Infra::CMutexGuard guard(m_sentLock);
      if (m_sent.empty()) return false;
      item = m_sent.front();
      // Relies on ascending numbers. With 3, 4 and 5 sent, an answer to 5 takes off 3 and 4 as
      // done and matches 5; a late answer to 3 then matches nothing.
      if (cseq < item.cseq) return false;
      m_sent.pop_front();
    }
    if (cseq == item.cseq) {
      match = item;
      return true;
    }
    // Never answered: its effect on the state is taken as done.
    m_confirmed.lock();
    m_confirmed.advance(item.method);
    m_confirmed.unlock();
  }
}

int CRtspClientState::onResponse(int cseq, int status, const char* extra) {
  RtspRequestItem match;
  if (!matchResponse(cseq, match)) return -1;
  m_owner->OnResponse(cseq, status, match.method, extra);
  if (status >= 1 && status <= 299) {
    m_confirmed.lock();
    m_confirmed.advance(match.method);
    m_confirmed.unlock();
    sendNext();
  }
  return 0;
}

int CRtspClientState::reset() {
  Infra::CMutexGuard guard(m_resetLock);
  m_requested.lock();
  const int before = m_requested.getState();
  m_requested.unlock();
  {
    Infra::CMutexGuard pending(m_pendingLock);
    m_pending.clear();
  }
  {
    Infra::CMutexGuard sent(m_sentLock);
    m_sent.clear();
  }
  for (CRtspState* state : {&m_confirmed, &m_requested}) {
    state->lock();
    state->setState(rtspStateInit, 0);
    state->unlock();
  }
  return before;
}

} // namespace StreamApp
} // namespace Orvex
