/*
 * Runs a client channel over a connection: it queues packets, matches responses to calls by
 * sequence number and ends calls that time out. CStream forwards to a CStreamCore, which can
 * outlive it until the connection has closed. A call waits in m_send_list, moves to m_callMap once
 * sent, and leaves on its response, its timeout or the close. A reconnect budget other than 0
 * turns on session mode: queued calls wait until the login steps are done, and a lost connection
 * is opened again by the timer.
 */
#include "Protocol/Stream.h"

#include "Protocol/Connection.h"
#include "common/Log.h"
#include "common/Timer.h"

#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"

#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Locks: CStreamCore::m_mutex, then the connection's; m_blockMutex is taken alone. The owner's
// callbacks run with neither held.

namespace Orvex {
namespace Kelm {

using NetFramework::CSockAddr;

namespace {

// Copies through the concrete class, since a copy of the base class would lose the address itself.
// The core owns the copy, so the caller's address is not needed after connect().
NetFramework::CSockAddr* cloneAddr(const CSockAddr* a) {
  if (a == nullptr) {
    return nullptr;
  }
  switch (a->GetType()) {
  case NetFramework::SOCKADDR_TYPE_IPV4:
    return new NetFramework::CSockAddrIPv4(*static_cast<const NetFramework::CSockAddrIPv4*>(a));
  case NetFramework::SOCKADDR_TYPE_IPV6:
    return new NetFramework::CSockAddrIPv6(*static_cast<const NetFramework::CSockAddrIPv6*>(a));
  default:
    return new NetFramework::CSockAddrStorage(*static_cast<const NetFramework::CSockAddrStorage*>(a));
  }
}

// One packet that is queued or awaits its response. An empty proc marks a notify, which is deleted
// as soon as it is sent. slots keeps the full timeout for the log, left counts down, and -1 means
// no timeout.
struct CallNode {
  PacketPtr m_pkt;
  StreamCallProc proc;
  int slots = -1;
  int left = -1;
};

// Lives on the stack of callSync(), so the pointer in m_block_call_map is good only while the
// entry is listed. place and stored are used under m_blockMutex.
struct BlockCall {
  Infra::CSemaphore sem{0};
  PacketPtr* place = nullptr;
  bool stored = false;
};

} // namespace

// The state machine behind a channel. Without a session it goes from init over connecting to
// connected; with one it goes on through the login to running, and after a loss from closed back
// to connecting. It deletes itself, so nothing may touch a member after the call that lets go of
// the last callback.
class CStreamCore {
public:
  enum State {
    streamConnected = 0,
    streamBroken = 2,
    streamClosed = 3,
    streamInit = 4,
    streamConnecting = 5,
    streamSessionInit = 6,
    streamRunning = 7,
    streamClosing = 8
  };
  // maxCalls limits the unsent queue, not the calls that await a response. Timeouts are counted in
  // whole slots of slotMs.
  enum { maxCalls = 50, maxNotifies = 30, slotMs = 500 };

  CStreamCore();
  ~CStreamCore();

  bool setConnectTimeout(uint32_t ms, bool blocking);
  bool setSendBufSize(uint32_t size);
  bool setRecvBufSize(uint32_t size);
  bool setSessionInit(int budget, const LoginRequestProc& req, const LoginResponseProc& res);
  int connect(const StreamStateProc& proc, const CSockAddr* remote, const CSockAddr* local);
  int call(PacketPtr pkt, const StreamCallProc* proc, uint32_t timeoutMs);
  int callSync(PacketPtr request, PacketPtr* response, uint32_t timeoutMs);
  void disconnect();
  void close(bool deleteWhenClosed);
  int getState() {
    Infra::CMutexGuard guard(m_mutex);
    return m_state;
  }

private:
  bool sessionMode() const { return m_reconnectBudget != 0; }
  // The private methods expect m_mutex to be held, except connStateProc() and timeSlotProc(),
  // which take it themselves, and onBlockCallResponse(), which uses m_blockMutex.
  bool initConnection(bool reconnect);
  void connStateProc(int event, PacketPtr pkt);
  bool handleConnected(bool notify);
  void handlePktArrive(PacketPtr pkt);
  bool putPkt(PacketPtr pkt, const StreamCallProc* proc, uint32_t timeoutMs);
  int sendPkt(bool notifyOnFail);
  void dropLastPkt(const PacketPtr& pkt);
  void onDisconnect(bool notify);
  void onConnectionClosed();
  void requeueCalls();
  void timeSlotProc(int64_t id);
  void onBlockCallResponse(PacketPtr request, PacketPtr response);
  void attachTimer();
  void notifyOwner(int event, const PacketPtr& pkt = PacketPtr());
  // The default 2000 ms give 2000 / 500 + 1 = 5 slots; the extra slot makes up for a first tick
  // that comes early.
  int initSlots() const { return int(m_connectTimeout / slotMs) + 1; }
  // Deletes the core once no callback of its connection runs in it any more (a timer callback is
  // waited for by the timer's detach); entered with the lock, leaves it.
  void deleteWhenIdle();
  // The end of such a callback: leaves the lock, and deletes the core when it was the last one due.
  void leaveCallback();

  int m_state;                                      // m_mutex
  std::list<CallNode*> m_send_list;                 // m_mutex
  std::map<uint32_t, CallNode*> m_callMap;          // m_mutex
  std::map<uint32_t, BlockCall*> m_block_call_map;  // m_blockMutex
  std::mutex m_blockMutex;
  StreamStateProc m_stateProc;                      // m_mutex
  LoginRequestProc m_getLoginRequest;               // m_mutex
  LoginResponseProc m_onLoginResponse;              // m_mutex
  // 0 means no session. A positive value loses one at each connection attempt, the first included;
  // a negative one is never used up.
  int m_reconnectBudget;                            // m_mutex
  CConnection* m_conn;                              // m_mutex
  Infra::CMutex m_mutex;
  int64_t m_timer_id;                               // m_mutex
  bool m_blockingConnect;                           // m_mutex
  uint32_t m_connectTimeout;                        // m_mutex
  uint32_t m_sendBufSize;                           // m_mutex
  uint32_t m_recvBufSize;                           // m_mutex
  bool m_noDelay;                                   // m_mutex
  CSockAddr* m_remote;                              // m_mutex
  CSockAddr* m_local;                               // m_mutex
  bool m_closing;                                   // m_mutex
  bool m_deleteWhenClosed;                          // m_mutex
  int m_closeCount;                                 // m_mutex
  int m_initStep;                                   // m_mutex
  int m_initSlots;                                  // m_mutex
  // Slots left until the next reconnect; 0 means none is due.
  int m_reconnectSlots;                             // m_mutex
  uint32_t m_notifyCount;                           // m_mutex
  // A callback may leave the lock to tell the owner, who may then close and delete the channel
  // from another thread: the core goes only when the last callback in it is back.
  int m_callbacks = 0;                              // m_mutex: connection callbacks running in the core
  bool m_deletePending = false;                     // m_mutex: deleted when m_callbacks falls to 0
};

CStreamCore::CStreamCore()
    : m_state(streamInit), m_reconnectBudget(0), m_conn(nullptr), m_timer_id(0), m_blockingConnect(false),
      m_connectTimeout(2000), m_sendBufSize(32768), m_recvBufSize(32768), m_noDelay(true), m_remote(nullptr),
      m_local(nullptr), m_closing(false), m_deleteWhenClosed(false), m_closeCount(0), m_initStep(0), m_initSlots(0),
      m_reconnectSlots(0), m_notifyCount(0) {}

CStreamCore::~CStreamCore() {
  for (CallNode* n : m_send_list) {
    delete n;
  }
  for (auto& e : m_callMap) {
    delete e.second;
  }
  delete m_conn;
  delete m_remote;
  delete m_local;
}

void CStreamCore::deleteWhenIdle() {
  if (m_callbacks > 0) {
    m_deletePending = true;
    m_mutex.leave();
    return;
  }
  m_mutex.leave();
  delete this;
}

void CStreamCore::leaveCallback() {
  // Worked out under the lock, as the members may change once it is left. The mutex is itself a
  // member, so it must be left before the delete.
  const bool last = --m_callbacks == 0 && m_deletePending;
  m_mutex.leave();
  if (last) {
    delete this;
  }
}

void CStreamCore::notifyOwner(int event, const PacketPtr& pkt) {
  // The owner's callback runs on a copy and without the lock, so it may call back into the
  // channel. The state can be different when this returns, and callers have to check it again.
  StreamStateProc proc = m_stateProc;
  if (proc.empty()) {
    return;
  }
  m_mutex.leave();
  proc(event, pkt);
  m_mutex.enter();
}

bool CStreamCore::setConnectTimeout(uint32_t ms, bool blocking) {
  Infra::CMutexGuard guard(m_mutex);
  if (m_state != streamInit) {
    return false;
  }
  m_connectTimeout = ms;
  m_blockingConnect = blocking;
  return true;
}

bool CStreamCore::setSendBufSize(uint32_t size) {
  Infra::CMutexGuard guard(m_mutex);
  // Kept as well as passed on, so that a connection opened later by a reconnect gets the same
  // size.
  m_sendBufSize = size;
  if (m_conn) {
    m_conn->setSendBufSize(size);
  }
  return true;
}

bool CStreamCore::setRecvBufSize(uint32_t size) {
  Infra::CMutexGuard guard(m_mutex);
  m_recvBufSize = size;
  if (m_conn) {
    m_conn->setRecvBufSize(size);
  }
  return true;
}

bool CStreamCore::setSessionInit(int budget, const LoginRequestProc& req, const LoginResponseProc& res) {
  if (req.empty() || res.empty()) {
    return false;
  }
  Infra::CMutexGuard guard(m_mutex);
  m_reconnectBudget = budget;
  m_getLoginRequest = req;
  m_onLoginResponse = res;
  return true;
}

void CStreamCore::attachTimer() {
  // Connects, calls with a timeout and lost sessions all come here; the id check keeps them on one
  // timer.
  if (m_timer_id == 0) {
    m_timer_id = CTimer::internalInstance()->attach(TimerProc(&CStreamCore::timeSlotProc, this));
  }
}

int CStreamCore::connect(const StreamStateProc& proc, const CSockAddr* remote, const CSockAddr* local) {
  if (proc.empty() || remote == nullptr) {
    return -1;
  }
  Infra::CMutexGuard guard(m_mutex);
  // The state never returns to streamInit, so a core accepts one connect() in its life, even if
  // that one failed.
  if (m_state != streamInit || m_conn != nullptr) {
    logError("CStreamCore::connect %d error, can not connect again!\n", __LINE__);
    return -1;
  }
  // Reconnects use these copies long after the caller's addresses may be gone.
  m_remote = cloneAddr(remote);
  m_local = cloneAddr(local);
  m_stateProc = proc;
  if (!initConnection(false)) {
    m_state = streamBroken;
    logError("CStreamCore::connect %d error, init connection error!\n", __LINE__);
    return -1;
  }
  return 0;
}

bool CStreamCore::initConnection(bool reconnect) {
  if (m_reconnectBudget > 0) {
    --m_reconnectBudget;
  }
  m_initStep = 0;
  m_conn = new CConnection(ConnCallback(&CStreamCore::connStateProc, this));
  // A reconnect runs in the timer callback and must not hold it up, so it ignores the blocking
  // setting.
  bool blocking = reconnect ? false : m_blockingConnect;
  if (!m_conn->setConnectTimeout(m_connectTimeout, blocking) || !m_conn->setSendBufSize(m_sendBufSize) ||
      !m_conn->setRecvBufSize(m_recvBufSize) || !m_conn->setNoDelay(m_noDelay)) {
    return false;
  }
  if (!blocking) {
    m_state = streamConnecting;
    attachTimer();
  }
  if (m_conn->connect(m_remote, m_local) < 0) {
    return false;
  }
  if (blocking) {
    // In blocking mode the result of connect() tells the owner about success, so no event is sent.
    return handleConnected(false);
  }
  return true;
}

void CStreamCore::connStateProc(int event, PacketPtr pkt) {
  m_mutex.enter();
  // Counted before a handler can leave the lock, so a deletion asked for in that window waits for
  // leaveCallback().
  ++m_callbacks;
  // Handled even in streamClosing, because this event is what completes a close.
  if (event == connEventClosed) {
    onConnectionClosed();
  } else if (m_state != streamClosing) { // a connection being closed reports nothing more that matters
    switch (event) {
    case connEventConnected:
      handleConnected(true);
      break;
    case connEventMessage:
      handlePktArrive(pkt);
      break;
    case connEventBroken:
      onDisconnect(true);
      break;
    case connEventRoom:
      sendPkt(true);
      break;
    default:
      break;
    }
  }
  leaveCallback(); // the core may be gone afterwards
}

bool CStreamCore::handleConnected(bool notify) {
  m_state = streamConnected;
  if (notify) {
    notifyOwner(0);
  }
  // The owner may have disconnected or closed during the notification, so the state decides
  // whether the login still starts.
  if (!sessionMode() || m_state != streamConnected) {
    return m_state == streamConnected;
  }
  PacketPtr request;
  LoginRequestProc getRequest = m_getLoginRequest;
  int step = m_initStep;
  // The login request comes from the owner's code, which runs without the lock; the state is
  // checked again below for the same reason.
  m_mutex.leave();
  bool have = getRequest(step, request);
  m_mutex.enter();
  if (!have || !request) {
    logInfo("CStreamCore::connStateProc %d, session init step:%d get req error!\n", __LINE__, step);
    logFatal("Assert fail:%s, file %s, function %s, line %d\n", "req", __FILE__, __FUNCTION__, __LINE__);
    onDisconnect(notify);
    return false;
  }
  if (m_state != streamConnected || m_conn == nullptr) {
    return false;
  }
  m_state = streamSessionInit;
  // A result of 0 also ends the login attempt here, unlike in sendPkt(), where the packet stays
  // queued until there is room.
  if (m_conn->send(request) <= 0) {
    onDisconnect(notify);
    return false;
  }
  // Set while the lock that covered the change to streamSessionInit is still held, so the timer
  // cannot count down an old value.
  m_initSlots = initSlots();
  return true;
}

void CStreamCore::handlePktArrive(PacketPtr pkt) {
  // During the login each packet goes to the login callback, whatever its type. The callback
  // returns true when the login is complete and false when another step follows.
  if (m_state == streamSessionInit) {
    LoginResponseProc onResponse = m_onLoginResponse;
    int step = m_initStep;
    m_mutex.leave();
    bool done = onResponse(step, pkt);
    m_mutex.enter();
    if (m_state != streamSessionInit) {
      return;
    }
    if (done) {
      m_state = streamRunning;
      // Calls left unanswered by the previous connection go in front of those queued since, so
      // this must come before the send.
      requeueCalls();
      sendPkt(true);
      return;
    }
    ++m_initStep;
    PacketPtr request;
    LoginRequestProc getRequest = m_getLoginRequest;
    step = m_initStep;
    m_mutex.leave();
    bool have = getRequest(step, request);
    m_mutex.enter();
    if (m_state != streamSessionInit) {
      return;
    }
    if (have && request && m_conn != nullptr && m_conn->send(request) > 0) {
      // Each login step gets the full number of slots again.
      m_initSlots = initSlots();
    } else {
      onDisconnect(true);
    }
    return;
  }
  switch (pkt->getType()) {
  case pktResponse: {
    auto it = m_callMap.find(pkt->getSeq());
    if (it == m_callMap.end()) {
      return; // late, duplicate or unknown
    }
    CallNode* node = it->second;
    // Taken out under the lock before the callback runs, so that a timeout or a close cannot
    // complete the same call a second time.
    m_callMap.erase(it);
    m_mutex.leave();
    node->proc(node->m_pkt, pkt);
    delete node;
    m_mutex.enter();
    break;
  }
  case pktRequest:
    logInfo("++++++CStreamCore::handlePktArrive %d, a request pkt arrived!\n", __LINE__);
    notifyOwner(1, pkt);
    break;
  case pktNotify:
    logInfo("++++++CStreamCore::handlePktArrive %d, a notify pkt arrived, but there is no handle!\n", __LINE__);
    notifyOwner(1, pkt);
    break;
  default:
    break;
  }
}

bool CStreamCore::putPkt(PacketPtr pkt, const StreamCallProc* proc, uint32_t timeoutMs) {
  bool notify = proc == nullptr;
  // Notifies may fill 30 of the 50 places. A further notify is then refused, while calls can still
  // use the other 20.
  if (m_send_list.size() >= maxCalls || (notify && m_notifyCount >= maxNotifies)) {
    logInfo("CStreamCore::putPkt %d, the buffer is full, can not send any pkt now!\n", __LINE__);
    return false;
  }
  CallNode* node = new CallNode;
  node->m_pkt = pkt;
  if (proc) {
    node->proc = *proc;
    if (timeoutMs > 0) {
      // Rounded down, but at least one slot: 1200 ms become 2 and 300 ms become 1. A 0 would be
      // taken as no timeout by the countdown.
      node->slots = node->left = int(timeoutMs / slotMs) > 1 ? int(timeoutMs / slotMs) : 1;
      attachTimer();
    }
  } else {
    ++m_notifyCount;
  }
  m_send_list.push_back(node);
  return true;
}

// Sends from the front of the queue while the connection takes packets. 1 means sent or kept for
// later; -1 means the channel has no session and is not connected or has just failed.
int CStreamCore::sendPkt(bool notifyOnFail) {
  if (!sessionMode()) {
    if (m_state != streamConnected) {
      logWarn("CStreamCore::sendPkt %d error, state is not connected!\n", __LINE__);
      return -1;
    }
  } else if (m_state != streamRunning) {
    logDebug("CStreamCore::sendPkt %d, the session is not running, pkt cached!\n", __LINE__);
    return 1;
  }
  while (!m_send_list.empty() && m_conn != nullptr) {
    CallNode* node = m_send_list.front();
    int r = m_conn->send(node->m_pkt);
    // No room at present: the node stays in front, and connEventRoom calls this method again.
    if (r == 0) {
      return 1;
    }
    if (r < 0) {
      // Read first, since onDisconnect() may leave the lock. With a session the packet stays
      // queued for the next connection, so the caller gets 1 and not a failure.
      bool session = sessionMode();
      onDisconnect(notifyOnFail);
      return session ? 1 : -1;
    }
    m_send_list.pop_front();
    if (node->proc.empty()) {
      --m_notifyCount;
      delete node;
    } else {
      // The lock has been held since before the send, so even a very fast response is looked up
      // only after the node is in the map.
      m_callMap[node->m_pkt->getSeq()] = node;
    }
  }
  return 1;
}

void CStreamCore::dropLastPkt(const PacketPtr& pkt) {
  if (m_send_list.empty()) {
    return;
  }
  // The new packet is still the last one, because sendPkt(false) does not notify the owner and so
  // keeps the lock throughout.
  CallNode* node = m_send_list.back();
  KELM_ASSERT(node->m_pkt->getSeq() == pkt->getSeq());
  m_send_list.pop_back();
  if (node->proc.empty()) {
    --m_notifyCount;
  }
  delete node;
}

// Returns 1 when the packet is sent or queued, 0 when the queue is full and -1 on failure. After 0
// or -1 the callback will not be called for it.
int CStreamCore::call(PacketPtr pkt, const StreamCallProc* proc, uint32_t timeoutMs) {
  Infra::CMutexGuard guard(m_mutex);
  if (!putPkt(pkt, proc, timeoutMs)) {
    return 0;
  }
  int r = sendPkt(false);
  if (r == -1) {
    dropLastPkt(pkt);
    return -1;
  }
  return r;
}

int CStreamCore::callSync(PacketPtr request, PacketPtr* response, uint32_t timeoutMs) {
  if (!request || response == nullptr) {
    return -1;
  }
  BlockCall block;
  block.place = response;
  uint32_t seq = request->getSeq();
  {
    std::lock_guard<std::mutex> guard(m_blockMutex);
    // Entered before the call is made, as the response may arrive before this thread starts to
    // wait; the semaphore keeps that early post.
    m_block_call_map[seq] = &block;
  }
  StreamCallProc proc(&CStreamCore::onBlockCallResponse, this);
  int64_t remaining = timeoutMs;
  for (;;) {
    int r = call(request, &proc, uint32_t(remaining));
    if (r > 0) {
      if (timeoutMs == 0) {
        block.sem.pend();
      } else {
        block.sem.pend(uint32_t(remaining));
      }
      break;
    }
    if (r < 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A full queue is tried again every 50 ms, and the waiting comes off the timeout: 200 ms allow
    // four attempts, with 200, 150, 100 and 50 ms remaining.
    if (remaining <= 50) {
      break;
    }
    remaining -= 50;
  }
  bool stored;
  {
    std::lock_guard<std::mutex> guard(m_blockMutex);
    // Must happen before block goes out of scope. A late response then finds no entry and cannot
    // write to the caller's stack.
    m_block_call_map.erase(seq);
    stored = block.stored;
  }
  // A timeout or a close also stores a result, but an empty one, which counts as failure here.
  return stored && *response ? 0 : -1;
}

void CStreamCore::onBlockCallResponse(PacketPtr request, PacketPtr response) {
  std::lock_guard<std::mutex> guard(m_blockMutex);
  auto it = m_block_call_map.find(request->getSeq());
  if (it == m_block_call_map.end()) {
    return;
  }
  *it->second->place = response;
  it->second->stored = true;
  // Posted under the lock: the waiting thread needs the same lock to remove its entry, so the
  // semaphore still exists until this returns.
  it->second->sem.post();
}

void CStreamCore::timeSlotProc(int64_t id) {
  std::vector<CallNode*> expired;
  {
    Infra::CMutexGuard guard(m_mutex);
    if (m_closing) {
      return;
    }
    // The countdown runs only in streamClosed, and the attempt is made on the tick that brings it
    // to 0.
    if (m_state == streamClosed && m_reconnectSlots > 0 && --m_reconnectSlots == 0) {
      if (!initConnection(true)) {
        if (sessionMode()) {
          m_state = streamClosing;
          // The closed event that follows sets the countdown again, so a failed attempt leads to
          // the next one.
          m_conn->close();
        } else {
          m_state = streamBroken;
        }
      }
    }
    if (m_state == streamSessionInit && --m_initSlots <= 0) {
      logWarn("CStream::timeSlotProc %d, session init timeout, step:%d\n", __LINE__, m_initStep);
      onDisconnect(true);
    }
    // Telling the owner leaves the lock for a while: a close in that window has taken the
    // timer away and completes the open calls itself.
    if (m_closing || id != m_timer_id) {
      return;
    }
    KELM_ASSERT(id == m_timer_id);
    for (auto it = m_send_list.begin(); it != m_send_list.end();) {
      CallNode* n = *it;
      // Calls that were never sent expire too. Notifies have no timeout, so m_notifyCount needs no
      // change here.
      if (!n->proc.empty() && n->left > 0 && --n->left == 0) {
        expired.push_back(n);
        it = m_send_list.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = m_callMap.begin(); it != m_callMap.end();) {
      CallNode* n = it->second;
      if (n->left > 0 && --n->left == 0) {
        expired.push_back(n);
        it = m_callMap.erase(it);
      } else {
        ++it;
      }
    }
    for (CallNode* n : expired) {
      logWarn("CStream::timeSlotProc %d call timeout,type:%d,cmd:%d, remote ip:%s, seq:%u, timeout:%d slots!\n",
              __LINE__, int(n->m_pkt->getType()), int(n->m_pkt->getCmd()), m_conn ? m_conn->remoteText() : "",
              n->m_pkt->getSeq(), n->slots);
    }
  }
  // The owner may close or delete the channel from a completion: no member is touched below.
  for (CallNode* n : expired) {
    n->m_pkt->print();
    // An empty response tells the caller that the call has ended without an answer. The lock is
    // free here, so the callback may make new calls.
    n->proc(n->m_pkt, PacketPtr());
    delete n;
  }
}

void CStreamCore::onDisconnect(bool notify) {
  m_state = streamBroken;
  if (notify) {
    notifyOwner(2);
  }
  // Checked again because the owner may have closed the channel when told. Without a session the
  // broken connection stays until the owner disconnects or closes.
  if (sessionMode() && m_conn != nullptr && m_state != streamClosing && m_state != streamClosed) {
    m_state = streamClosing;
    m_conn->close();
  }
}

// Ends in one of two ways. After close() the open calls are completed and the owner is told; after
// a lost session a reconnect is scheduled.
void CStreamCore::onConnectionClosed() {
  delete m_conn;
  m_conn = nullptr;
  m_state = streamClosed;
  if (m_closing) {
    int64_t timer = m_timer_id;
    // With the id cleared, a timer callback already under way sees the difference and leaves the
    // calls alone.
    m_timer_id = 0;
    std::vector<CallNode*> open;
    for (auto& e : m_callMap) {
      open.push_back(e.second);
    }
    m_callMap.clear();
    for (CallNode* n : m_send_list) {
      open.push_back(n);
    }
    m_send_list.clear();
    m_notifyCount = 0;
    StreamStateProc proc = m_stateProc;
    bool deleteCore = m_deleteWhenClosed;
    // The lock must be free for the detach, which waits for a running timer callback that may
    // itself be waiting for this lock.
    m_mutex.leave();
    if (timer != 0) {
      CTimer::internalInstance()->detach(timer, true);
    }
    for (CallNode* n : open) {
      if (!n->proc.empty()) {
        // Open calls end with an empty response before the owner gets event 3, so no call is left
        // when that event arrives.
        n->proc(n->m_pkt, PacketPtr());
      }
      delete n;
    }
    if (!proc.empty()) {
      proc(3, PacketPtr());
    }
    m_mutex.enter(); // the callback that runs this keeps the core
    if (deleteCore) {
      m_deletePending = true;
    }
    return;
  }
  if (sessionMode()) {
    attachTimer();
    // The next connection is tried on the second tick, not at once.
    m_reconnectSlots = 2;
  }
}

void CStreamCore::requeueCalls() {
  // These calls go out again with the same sequence number, and what is left of their timeout
  // keeps running.
  for (auto& e : m_callMap) {
    m_send_list.push_front(e.second); // ascending walk, so the highest seq ends up first
  }
  m_callMap.clear();
}

void CStreamCore::disconnect() {
  Infra::CMutexGuard guard(m_mutex);
  if (m_closing || m_state == streamClosing || m_state == streamClosed || m_conn == nullptr) {
    return;
  }
  // m_closing stays false, so with a session the closed event leads to a reconnect; close() is the
  // call that ends the channel for good.
  m_state = streamClosing;
  m_conn->close();
}

void CStreamCore::close(bool deleteWhenClosed) {
  m_mutex.enter();
  bool first = !m_closing;
  m_closing = true;
  m_deleteWhenClosed = deleteWhenClosed;
  ++m_closeCount;
  // A close is already on its way. Its closed event reads the flags set above and finishes the
  // work, including the deletion.
  if (m_state == streamClosing) {
    m_mutex.leave();
    return;
  }
  if (m_state == streamClosed || (m_state == streamInit && m_conn == nullptr && deleteWhenClosed)) {
    if (first && !deleteWhenClosed && !m_stateProc.empty()) {
      // No connection is left to report the end, so a new one is made just to be closed. The owner
      // then gets event 3 and open calls are completed on the usual path.
      m_conn = new CConnection(ConnCallback(&CStreamCore::connStateProc, this));
      m_state = streamClosing;
      CConnection* conn = m_conn;
      m_mutex.leave();
      conn->close();
      return;
    }
    int64_t timer = m_timer_id;
    m_timer_id = 0;
    m_mutex.leave();
    if (deleteWhenClosed) {
      // Detached without the lock, since timeSlotProc() takes it; after the wait no timer callback
      // can touch the core that is about to go.
      if (timer != 0) {
        CTimer::internalInstance()->detach(timer, true);
      }
      m_mutex.enter();
      deleteWhenIdle(); // leaves the lock
    }
    return;
  }
  m_state = streamClosing;
  // The core may not have connected yet; closing an unused connection still brings the closed
  // event that completes the close.
  if (m_conn == nullptr) {
    m_conn = new CConnection(ConnCallback(&CStreamCore::connStateProc, this));
  }
  CConnection* conn = m_conn;
  m_mutex.leave();
  conn->close();
}

CStream::CStream() : m_core(new CStreamCore) {}

CStream::~CStream() {
  // The core is not deleted here but deletes itself, at once if it is idle or otherwise when the
  // connection has closed and its last callback is back.
  m_core->close(true);
}

bool CStream::setConnectTimeout(uint32_t timeoutMs, bool blocking) {
  return m_core->setConnectTimeout(timeoutMs, blocking);
}

bool CStream::setSendBufSize(uint32_t size) {
  return m_core->setSendBufSize(size);
}

bool CStream::setRecvBufSize(uint32_t size) {
  return m_core->setRecvBufSize(size);
}

bool CStream::setSessionInit(int budget, const LoginRequestProc& req, const LoginResponseProc& res) {
  return m_core->setSessionInit(budget, req, res);
}

int CStream::connect(const StreamStateProc& proc, const CSockAddr* remote, const CSockAddr* local) {
  return m_core->connect(proc, remote, local);
}

int CStream::call(PacketPtr pkt) {
  if (!pkt) {
    logWarn("CStream::call %d error, pkt = null\n", __LINE__);
    return -1;
  }
  // Without a callback the packet is treated as a notify: no response is awaited and no timeout
  // applies.
  return m_core->call(pkt, nullptr, 0);
}

int CStream::call(PacketPtr request, const StreamCallProc& proc, uint32_t timeoutMs) {
  if (!request || proc.empty()) {
    logWarn("CStream::call %d error, pkt = null or proc is empty\n", __LINE__);
    return -1;
  }
  return m_core->call(request, &proc, timeoutMs);
}

int CStream::call(PacketPtr request, PacketPtr* response, uint32_t timeoutMs) {
  return m_core->callSync(request, response, timeoutMs);
}

void CStream::disconnect() {
  m_core->disconnect();
}

void CStream::close() {
  // Keeps the core, so getState() and the other methods can still be used until the channel is
  // destroyed.
  m_core->close(false);
}

int CStream::getState() const {
  return m_core->getState();
}

} // namespace Kelm
} // namespace Orvex
