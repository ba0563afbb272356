/*
 * Keeps a logged-in session with the catalog server and turns bucket and file operations into one
 * request and one answer each. initialize() connects and waits for a two-step login; after that a
 * timer sends heartbeats, drops a session that stays silent and resends file closes that were not
 * delivered. Requests hold m_lock for reading while they use the stream, and stateProc deletes the
 * stream under the write lock, so it cannot vanish during a call. Requests made while the session
 * is being restored wait for a limited time. close() must be the last call, because it deletes the
 * object.
 */
#include "CatalogClient.h"

#include "CatalogMessages.h"
#include "Kelm/KelmError.h"

#include "common/Log.h"

#include "Infra/Error.h"
#include "Utils/Md5.h"

#include <chrono>
#include <cinttypes>
#include <thread>

namespace Orvex {
namespace Kelm {

// The text is joined to other literals, so it must be a string literal itself. Being a macro, it
// logs the function and line of the place that uses it.
#define CC_LOG(printer, code, text, ...)                                                                   \
  printer("#%d,CCatalogClient::%s%s %d, " text "\n", int(code), "Orvex::Kelm::CCatalogClient::", __func__, \
          __LINE__, ##__VA_ARGS__)
#define CC_ERROR(code, text, ...) CC_LOG(logError, code, text, ##__VA_ARGS__)
#define CC_WARN(code, text, ...) CC_LOG(logWarn, code, text, ##__VA_ARGS__)
#define CC_INFO(code, text, ...) CC_LOG(logInfo, code, text, ##__VA_ARGS__)
#define CC_DEBUG(code, text, ...) CC_LOG(logDebug, code, text, ##__VA_ARGS__)

namespace {

// Gives the 32 hex digits of the digest; the 33rd byte of the buffer holds the terminator and is
// left out of the result.
std::string md5Hex(const std::string& text) {
  Utils::CMd5 md5;
  md5.init();
  md5.update(reinterpret_cast<const unsigned char*>(text.data()), unsigned(text.size()));
  char out[33] = {0};
  md5.hex(out);
  return std::string(out, 32);
}

// Names may arrive as null, which neither a std::string nor a %s in a log line may be given; they
// are sent and logged as empty text.
const char* str(const char* p) {
  return p ? p : "";
}

bool empty(const char* p) {
  return p == nullptr || *p == 0;
}

// Length and times of a listed record; the names are split by the caller.
void copySizeAndTimes(const FileEntry& e, FileInfo& info) {
  info.length = e.fileLength;
  info.createTime = e.createTime;
  info.modifyTime = e.modifyTime;
}

} // namespace

// m_loginResult starts as an error, so a login wait that runs out without any report counts as a
// failure. m_connState 0 means that no login has succeeded yet.
CCatalogClient::CCatalogClient()
    : m_state(stateInit), m_stream(nullptr), m_lock(Infra::priorityWriter), m_loginSem(nullptr), m_closeSem(nullptr),
      m_loginResult(kelmErrCatalogServer), m_retryCount(0), m_seq(0), m_heartbeatLeft(heartbeatAllowance),
      m_timeout(0), m_timer("catalog_heart_beat"), m_connState(0) {}

// Runs at the end of close(), which has brought the state to stateClosed and waited for the stream
// to be deleted. Closes still in the retry list are dropped here.
CCatalogClient::~CCatalogClient() {
  KELM_ASSERT(m_state.load() == stateClosed);
  KELM_ASSERT(m_stream == nullptr);
  m_retry_list.clear();
  wipeSecret(m_password);
  wipeSecret(m_passwordEncry);
  wipeSecret(m_loginInfo.token);
}

// Callers run in parallel under the read lock, so the counter has a mutex of its own. The first
// number handed out is 1.
uint32_t CCatalogClient::nextSeq() {
  Infra::CMutexGuard guard(m_seqMutex);
  return ++m_seq;
}

int32_t CCatalogClient::heartbeatsLeft() {
  Infra::CMutexGuard guard(m_heartbeatMutex);
  return m_heartbeatLeft;
}

size_t CCatalogClient::retryListSize() {
  Infra::CMutexGuard guard(m_retryMutex);
  return m_retry_list.size();
}

// The semaphore lives on the stack of initialize(). Posting under m_semMutex keeps initialize()
// from clearing the pointer and leaving its frame during the post; a report that comes later finds
// null and does nothing.
void CCatalogClient::postLoginSem() {
  Infra::CMutexGuard guard(m_semMutex);
  if (m_loginSem != nullptr) {
    m_loginSem->post();
  }
}

// Starts the connection, then sleeps until the login callbacks or a stream error post the
// semaphore. From the first line on, the lock is held, so each failure leaves through fail(),
// which releases it.
bool CCatalogClient::initialize(const Config& cfg, uint32_t timeoutMs, MdsLoginInfo& out) {
  m_lock.enterWriting();
  if (empty(cfg.host) || empty(cfg.user) || empty(cfg.password)) {
    CC_ERROR(kelmErrParameter, "param error");
    return fail(kelmErrParameter);
  }
  // The state is checked before anything is stored: a refused second call must not replace the
  // credentials that every later re-login uses.
  if (m_state.load() != stateInit) {
    CC_ERROR(kelmErrUnsupported, "state is not init");
    return fail(kelmErrUnsupported);
  }
  // The mask also maps negative numbers into range: -1 becomes 65535.
  uint16_t port = uint16_t(cfg.port & 0xFFFF);
  CC_INFO(0, "catalog cfg: %s@%s:%d.", cfg.user, cfg.host, int(port));
  m_username = cfg.user;
  m_password = cfg.password;
  m_timeout.store(timeoutMs);

  if (m_addr.SetHost(cfg.host) != 0 || m_addr.SetPort(port) != 0 || !m_addr.IsValid()) {
    CC_ERROR(kelmErrParameter, "invalid address of catalog server");
    return fail(kelmErrParameter);
  }
  KELM_ASSERT(m_stream == nullptr);
  m_stream = new (std::nothrow) CStream();
  if (m_stream == nullptr) {
    CC_ERROR(kelmErrInternal, "stream new failed");
    return fail(kelmErrInternal);
  }
  // The stream drives the login itself through these two callbacks: one builds the request of a
  // step, the other judges its answer.
  m_stream->setSessionInit(-1, LoginRequestProc(&CCatalogClient::loginReqProc, this),
                           LoginResponseProc(&CCatalogClient::loginRspProc, this));
  m_stream->setConnectTimeout(m_timings.stepTimeoutMs, false);
  if (m_stream->connect(StreamStateProc(&CCatalogClient::stateProc, this), &m_addr) < 0) {
    CC_ERROR(kelmErrCatalogServer, "connected to catalog server fail, addr: %s:%u.", cfg.host, unsigned(port));
    // The stream reports its end later; it is deleted then, and close() waits for that.
    m_state.store(stateLoginFailed);
    m_stream->close();
    return fail(kelmErrCatalogServer);
  }

  Infra::CSemaphore sem(0);
  {
    Infra::CMutexGuard guard(m_semMutex);
    KELM_ASSERT(m_loginSem == nullptr);
    m_loginSem = &sem;
  }
  // The lock must be free during the wait. stateProc takes it for writing, and a connection error
  // could otherwise not be reported until the wait had run out.
  m_lock.leave();
  // Whether the semaphore was posted or the time ran out is not looked at; m_loginResult decides
  // below.
  sem.pend(m_timings.loginWaitMs);
  m_lock.enterWriting();
  {
    Infra::CMutexGuard guard(m_semMutex);
    // Cleared before the function returns, since the pointer refers to a local object.
    m_loginSem = nullptr;
  }

  int32_t result = m_loginResult.load();
  if (result == 0) {
    // The caller's record is filled on success only; on failure it keeps its old content.
    out = m_loginInfo;
    CC_INFO(0, "catalog initialize success. mds cfg: %s:%d.", m_loginInfo.addr.c_str(), int(m_loginInfo.port));
    if (m_timings.heartbeatTimer) {
      m_timer.Start(Infra::CTimer::Proc(&CCatalogClient::timerProc, this), m_timings.heartbeatMs, m_timings.heartbeatMs,
                    0, 60000);
    }
    m_lock.leave();
    return true;
  }
  CC_ERROR(result, "catalog login failed. errno = %d.", int(result));
  // Set before the stream is closed: stateProc then treats the end of the stream as final and
  // moves to stateClosed, and a late event cannot start a reconnect.
  m_state.store(stateLoginFailed);
  if (m_stream != nullptr) {
    m_stream->close();
  }
  return fail(result);
}

// Common failure exit for code that holds m_lock, for reading or writing. It must not be used
// before the lock is taken. The result is false so that callers can return it directly.
bool CCatalogClient::fail(int code) {
  Infra::setLastError(code);
  m_lock.leave();
  return false;
}

// Step 0 sends the user name alone, which makes the server answer with realm and random text. Step
// 1 repeats the name and adds the digest that loginRspProc computed from that answer.
bool CCatalogClient::loginReqProc(int step, PacketPtr& request) {
  CC_DEBUG(0, "catalog login request  step %d", step);
  KELM_ASSERT(step == 0 || step == 1);
  CFc2csLoginCatalogServiceMessage* msg = new CFc2csLoginCatalogServiceMessage(nextSeq());
  msg->setUserName(m_username);
  if (step == 1) {
    msg->setPassword(m_passwordEncry);
  }
  request = PacketPtr(msg);
  return true;
}

// False means that the login goes on with step 1; true ends it, whether it succeeded or failed.
// The outcome travels in m_loginResult, which is stored before the semaphore is posted so that
// initialize() reads the new value.
bool CCatalogClient::loginRspProc(int step, PacketPtr& response) {
  CC_DEBUG(0, "catalog login response step %d", step);
  KELM_ASSERT(step == 0 || step == 1);
  CResFc2csLoginCatalogServiceMessage* rsp = response.as<CResFc2csLoginCatalogServiceMessage>();
  if (rsp == nullptr) {
    // No answer in time, or an answer of another command.
    CC_ERROR(kelmErrCatalogServer, "catalog login timeout. step = %d.", step);
    Infra::setLastError(kelmErrCatalogServer);
    m_loginResult.store(kelmErrCatalogServer);
    postLoginSem();
    return true;
  }
  if (rsp->isError() != 0) {
    int32_t type = rsp->getErrorType();
    if (step == 0) {
      CC_ERROR(type, "first step login error");
    } else {
      CC_ERROR(type, "second step login error");
    }
    rsp->print();
    // This sets the error of the thread running the callback. The thread waiting in initialize()
    // has its own slot, which it fills from m_loginResult.
    Infra::setLastError(type);
    // A server that flags a failure with error type 0 must still fail the login.
    m_loginResult.store(type != 0 ? type : kelmErrCatalogServer);
    postLoginSem();
    return true;
  }
  // The digest is kept in m_passwordEncry for the request of step 1.
  if (step == 0) {
    encrypt(m_username, rsp->getRealm(), rsp->getEncryptType(), rsp->getRandom(), m_password, m_passwordEncry);
    return false;
  }
  m_loginInfo.token = rsp->getToken();
  m_loginInfo.addr = rsp->getAddr();
  m_loginInfo.port = rsp->getPort();
  m_loginInfo.userId = rsp->getUserId();
  CC_INFO(0, "catalog login success.");
  {
    // The allowance is restored before the state becomes connected. In the other order a timer
    // tick could find a connected session with no heartbeats left and disconnect it at once.
    Infra::CMutexGuard guard(m_heartbeatMutex);
    m_heartbeatLeft = heartbeatAllowance;
  }
  m_retryCount.store(0);
  // Stored before the waiter is woken, because initialize() may return at once and the caller's
  // first request must find the session connected.
  m_state.store(stateConnected);
  m_loginResult.store(0);
  postLoginSem();
  int32_t none = 0;
  // The first login moves 0 to 1 without calling the listener, as initialize() reports it by its
  // result. A later login finds 1 or 2 here and goes through the normal change report.
  if (!m_connState.compare_exchange_strong(none, 1)) {
    onConnectStateChanged(1);
  }
  CC_INFO(0, "catalog login success. return.");
  return true;
}

// With user "u", realm "r" and random text "x", h1 is the MD5 of the password, h2 the MD5 of
// "u:r:" plus h1, and the answer the MD5 of h2 plus ":x". All of them are hex text, so the
// password itself is not sent. The encryption type is not used.
int CCatalogClient::encrypt(const std::string& user, const std::string& realm, const std::string& /*encryType*/,
                            const std::string& randomKey, const std::string& password, std::string& answer) {
  std::string h1 = md5Hex(password);
  std::string h2 = md5Hex(user + ":" + realm + ":" + h1);
  answer = md5Hex(h2 + ":" + randomKey);
  wipeSecret(h1);
  return 0;
}

// Receives the stream's events: 0 starts a login, 1 is a packet nobody asked for, 2 is a
// connection error and 3 is the end of the stream. The write lock makes it wait until requests in
// progress have left the stream.
void CCatalogClient::stateProc(int streamState, PacketPtr /*packet*/) {
  CC_INFO(0, "STATE PROC. CStream state: %d", streamState);
  m_lock.enterWriting();
  int32_t state = m_state.load();
  // In these states the session is being given up, so events 0 and 2 must not overwrite them with
  // a state that waits for a new login.
  bool ending = state == stateLoginFailed || state == stateClosing || state == stateClosed;
  switch (streamState) {
  case 0:
    if (!ending) {
      CC_INFO(0, "prepare login to catalog");
      m_state.store(stateLogging);
    }
    break;
  case 1:
    CC_WARN(0, "unsolicited packet from catalog dropped");
    break;
  case 2:
    CC_ERROR(0, "connect to catalog error");
    if (!ending) {
      CC_ERROR(0, "prepare reconnect to catalog. retry count:%u", m_retryCount.load());
      ++m_retryCount;
      m_state.store(stateReconnecting);
    }
    // Wakes initialize() at once with a failure when the first connection breaks. During a later
    // reconnect nobody waits and the post does nothing.
    m_loginResult.store(kelmErrCatalogServer);
    postLoginSem();
    break;
  case 3:
    // The one place where the stream is deleted. Other code only closes or disconnects it and
    // leaves the deletion to this event.
    if (m_stream != nullptr) {
      delete m_stream;
      m_stream = nullptr;
    }
    // Judged by the state read at the top. A wanted close wakes close(), which must take the lock
    // again before it deletes this object and so cannot overtake the lines below.
    if (state == stateClosing) {
      m_state.store(stateClosed);
      if (m_closeSem != nullptr) {
        m_closeSem->post();
      }
    } else if (state == stateReconnecting) {
      m_state.store(stateDisconnected);
    } else if (state == stateLoginFailed) {
      m_state.store(stateClosed);
    }
    break;
  default:
    break;
  }
  m_lock.leave();
}

void CCatalogClient::timerProc(uint32_t /*argument*/) {
  heartbeatTick();
}

// Returns 0 when a heartbeat was tried and -1 when none is left or the session is not connected.
// With an allowance of 3, three unanswered ticks bring the count to 0 and the fourth returns -1.
int CCatalogClient::heartBeatToCatalog() {
  {
    Infra::CMutexGuard guard(m_heartbeatMutex);
    if (m_heartbeatLeft == 0) {
      CC_WARN(0, "heartbeat is 0");
      return -1;
    }
  }
  m_lock.enterReading();
  int32_t state = m_state.load();
  if (state != stateConnected) {
    if (state == stateLoginFailed) {
      CC_ERROR(0, "never connect to catalog, please check the net");
    } else {
      CC_WARN(0, "state %d is not connected", int(state));
    }
    m_lock.leave();
    return -1;
  }
  // Counted before the call: an answer can arrive before call() returns, and counting after
  // it would leave an answered heartbeat counted as missing.
  {
    Infra::CMutexGuard guard(m_heartbeatMutex);
    --m_heartbeatLeft;
  }
  PacketPtr request(new CFc2csHeartBeatMessage(nextSeq()));
  // A failed send is not given back to the count: it is one more heartbeat without an answer, so
  // repeated failures also end in a reset.
  if (m_stream->call(request, StreamCallProc(&CCatalogClient::handleHeartBeat, this), m_timeout.load()) <= 0) {
    CC_WARN(0, "send heartbeat to catalog server failed");
  }
  m_lock.leave();
  return 0;
}

// One timer tick. While the session is alive it also resends waiting closes, so a close that was
// queued during an outage goes out on a tick after the next login.
void CCatalogClient::heartbeatTick() {
  if (heartBeatToCatalog() == 0) {
    resendAllReq();
    return;
  }
  m_lock.enterWriting();
  // Still connected although no heartbeat was sent: the allowance is used up. The state changes
  // before the disconnect, so new requests wait for the next login instead of using the dying
  // session.
  if (m_state.load() == stateConnected) {
    m_state.store(stateReconnecting);
    CC_WARN(0, "heartbeats all timeout, reset the stream connect.");
    m_stream->disconnect();
  }
  // Copied under the lock and acted on after its release, because the listener may call back into
  // this client and need the lock itself.
  int32_t state = m_state.load();
  m_lock.leave();
  if (state == stateReconnecting) {
    // Ticks repeat this while the reconnect lasts, but onConnectStateChanged passes on the first
    // one alone.
    onConnectStateChanged(2);
  } else if (state == stateClosed) {
    m_timer.removeFromManager();
  }
}

// One answer restores the whole allowance, so only an unbroken run of silent heartbeats ends the
// session. A timeout changes nothing, since the heartbeat was counted when it was sent.
void CCatalogClient::handleHeartBeat(PacketPtr /*request*/, PacketPtr response) {
  Infra::CMutexGuard guard(m_heartbeatMutex);
  if (response) {
    m_heartbeatLeft = heartbeatAllowance;
    CC_DEBUG(0, "receive heart beat from catalog ok.");
  } else {
    CC_WARN(0, "receive heart beat from catalog timeout.");
  }
}

void CCatalogClient::onConnectStateChanged(int state) {
  // The atomic exchange lets exactly one of several threads see a given change. The reports 2, 2,
  // 1 after state 1 reach the listener as 2, 1.
  int32_t old = m_connState.exchange(state);
  if (old == state) {
    return;
  }
  CC_WARN(0, "catalog state changed: %d -> %d.", int(old), state);
  if (!m_stateListener.empty()) {
    m_stateListener(state);
  }
}

// Called with m_lock held for reading. The order, m_lock first and m_retryMutex second, is the
// same in resendAllReq and must stay so to avoid a deadlock.
void CCatalogClient::putRequest(const PacketPtr& request) {
  Infra::CMutexGuard guard(m_retryMutex);
  m_retry_list.push_back(request);
  CC_WARN(0, "retry list size:%u", unsigned(m_retry_list.size()));
}

void CCatalogClient::resendAllReq() {
  m_lock.enterReading();
  int32_t state = m_state.load();
  if (state != stateConnected) {
    CC_WARN(0, "state %d is not connected", int(state));
    m_lock.leave();
    return;
  }
  {
    Infra::CMutexGuard guard(m_retryMutex);
    // Each request gets a fresh sequence number, as its old one may belong to an attempt that
    // timed out. One that cannot be sent stays in its place, and the loop goes on with the next.
    for (auto it = m_retry_list.begin(); it != m_retry_list.end();) {
      (*it)->setSeq(nextSeq());
      // This form of call() returns before the answer comes and reports success with a positive
      // number, unlike the waiting form in exchange(), where 0 is success.
      if (m_stream->call(*it, StreamCallProc(&CCatalogClient::handleRsp, this), m_timeout.load()) <= 0) {
        CC_WARN(0, "failed to resend Message");
        ++it;
        continue;
      }
      (*it)->print();
      CC_INFO(0, "resend ok cmd %d type %d", int((*it)->getCmd()), int((*it)->getType()));
      // Taken out as soon as it is on its way; handleRsp puts it back when no answer comes. Left
      // in the list, it would be sent again on the next tick while the first attempt is still
      // open.
      it = m_retry_list.erase(it);
    }
  }
  m_lock.leave();
}

// Ends a resent close. Any answer settles it, also a refusal, and the request is then released.
void CCatalogClient::handleRsp(PacketPtr request, PacketPtr response) {
  m_lock.enterReading();
  int32_t state = m_state.load();
  // closeFile is the one method that puts new requests into the retry list, so no other command
  // can arrive here.
  KELM_ASSERT(request->getCmd() == csCloseFile);
  // A resent close that got no answer waits for the next session again, unless the client is
  // ending: dropping it would leave the entry unclosed with length 0.
  if (!response && state != stateClosing && state != stateClosed && state != stateLoginFailed) {
    putRequest(request);
  } else {
    CC_INFO(0, "close cmd %d return", int(request->getCmd()));
  }
  m_lock.leave();
}

// Ends the session and the object. A client that was never connected is just marked closed;
// otherwise the timer stops first, then the stream closes and its end is awaited.
void CCatalogClient::close() {
  CC_INFO(0, "begin close");
  m_lock.enterWriting();
  if (m_state.load() == stateInit) {
    m_state.store(stateClosed);
    CC_INFO(0, "init state close");
  } else {
    // The lock is released while the timer stops, because a tick that is running needs it to
    // finish. The stream may end in that gap, which is why it is tested again under the lock
    // below.
    m_lock.leave();
    if (m_timer.isStarted()) {
      m_timer.Stop();
    }
    CC_INFO(0, "close timer success");
    m_lock.enterWriting();
    if (m_stream != nullptr) {
      Infra::CSemaphore sem(0);
      m_closeSem = &sem;
      // Semaphore and state are set before the stream is closed: stateProc posts m_closeSem only
      // when it finds stateClosing.
      m_state.store(stateClosing);
      m_stream->close();
      m_lock.leave();
      // Waits without a limit for the end of the stream. The lock is free meanwhile, since
      // stateProc needs it to delete the stream.
      sem.pend();
      m_lock.enterWriting();
      m_closeSem = nullptr;
      CC_INFO(0, "close ok");
    } else {
      CC_INFO(0, "error state close");
      m_state.store(stateClosed);
    }
  }
  m_lock.leave();
  // The object must come from new, and no other thread may still be inside one of its methods or
  // use the pointer afterwards.
  delete this;
}

// ---- requests ----

void CCatalogClient::waitForConnect() {
  uint32_t waited = 0;
  for (;;) {
    int32_t state = m_state.load();
    // Only states that can still lead to a login are worth waiting for; in the others the request
    // fails at once.
    if (state != stateReconnecting && state != stateDisconnected && state != stateLogging) {
      return;
    }
    if (waited >= m_timeout.load()) {
      return;
    }
    // stateProc needs the write lock to record the progress this loop is waiting for, so holding
    // the read lock here would block it.
    m_lock.leave();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_timings.connectStepMs));
    m_lock.enterReading();
    waited += m_timings.connectStepMs;
  }
}

// On true the caller holds the read lock and must release it on each way out; on false it is
// released already. Name and line of the caller are passed in so that the log shows the request
// that failed.
bool CCatalogClient::enterConnected(int logCode, const char* fn, int line) {
  m_lock.enterReading();
  waitForConnect();
  int32_t state = m_state.load();
  if (state != stateConnected) {
    logError("#%d,CCatalogClient::Orvex::Kelm::CCatalogClient::%s %d, state %d is not connected\n", logCode, fn, line,
             int(state));
    return fail(kelmErrCatalogServer);
  }
  return true;
}

// Sends a request and waits for its answer. The returned pointer belongs to the packet in
// `response`, so the caller must keep that packet as long as it reads the answer.
template <class Rsp>
Rsp* CCatalogClient::exchange(const PacketPtr& request, PacketPtr& response) {
  if (m_stream == nullptr || m_stream->call(request, &response, m_timeout.load()) != 0 || !response) {
    return nullptr;
  }
  // An answer of another command counts as no answer.
  return response.as<Rsp>();
}

// Works only in functions returning bool, as it returns from the caller. It must come before any
// step that relies on the lock.
#define CC_ENTER(code)                                                                                     \
  if (!enterConnected(code, __func__, __LINE__)) {                                                         \
    return false;                                                                                          \
  }

// The round trip of a request under the read lock taken by CC_ENTER. No answer (or one of another
// command) and a refusal each log their line in the caller's name, release the lock, set the
// error and return false; past it `rsp` holds the answer.
#define CC_ROUND_TRIP(Rsp, rsp, request, noAnswerLog, refusedLog)                                          \
  PacketPtr rsp##Packet;                                                                                   \
  Rsp* rsp = exchange<Rsp>(request, rsp##Packet);                                                          \
  if (rsp == nullptr) {                                                                                    \
    noAnswerLog;                                                                                           \
    return fail(kelmErrCatalogServer);                                                                     \
  }                                                                                                        \
  if (rsp->isError()) {                                                                                    \
    refusedLog;                                                                                            \
    rsp->print();                                                                                          \
    return fail(rsp->getErrorType());                                                                      \
  }

// The PacketPtr keeps the message; the plain pointer is for filling in the typed fields and is
// valid while `request` holds it.
template <class Req>
Req* CCatalogClient::newRequest(PacketPtr& request) {
  Req* req = new Req(nextSeq());
  request = PacketPtr(req);
  return req;
}

// The pattern of most requests below: enter under the lock, fill the message, make the round trip,
// copy the answer, release the lock. The id is chosen by the caller and only registered here.
bool CCatalogClient::createBucket(const char* name, uint64_t bucketId) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csCreateBucketMessage* req = newRequest<CFc2csCreateBucketMessage>(request);
  req->setBucketName(str(name));
  req->setBucketId(bucketId);
  CC_ROUND_TRIP(
      CResFc2csCreateBucketMessage, rsp, request,
      (CC_ERROR(kelmErrCatalogServer, "deal CFc2csCreateBucketMessage not get response, name is %s, id is %" PRIu64,
                str(name), bucketId)),
      (CC_ERROR(rsp->getErrorType(), "deal CResFc2csCreateBucketMessage error")));
  CC_INFO(0, "deal CResFc2csCreateBucketMessage OK %s", str(name));
  m_lock.leave();
  return true;
}

bool CCatalogClient::removeBucket(const char* name) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csRemoveBucketMessage* req = newRequest<CFc2csRemoveBucketMessage>(request);
  req->setBucketName(str(name));
  CC_ROUND_TRIP(CResFc2csRemoveBucketMessage, rsp, request,
                (CC_ERROR(kelmErrCatalogServer, "remove bucket do not get response")),
                (CC_ERROR(rsp->getErrorType(), "remove bucker response is error")));
  CC_INFO(0, "reomove bucket %s OK", str(name));
  m_lock.leave();
  return true;
}

bool CCatalogClient::getBucket(const char* name, uint64_t& bucketId) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csFindBucketMessage* req = newRequest<CFc2csFindBucketMessage>(request);
  req->setBucketName(str(name));
  CC_ROUND_TRIP(CResFc2csFindBucketMessage, rsp, request,
                (CC_ERROR(kelmErrCatalogServer, "getting bucket info from catalog server does not response")),
                (CC_ERROR(rsp->getErrorType(), "find bucket info error")));
  // Written after the answer was accepted, so a failed lookup leaves the caller's id unchanged.
  bucketId = rsp->getBucketId();
  CC_INFO(0, "find bucket info ok, bucket name is %s", str(name));
  m_lock.leave();
  return true;
}

bool CCatalogClient::createBigFile(const char* bucket, const char* file, uint64_t bucketId, uint64_t fileId) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csCreateFileMessage* req = newRequest<CFc2csCreateFileMessage>(request);
  req->setBucketName(str(bucket));
  req->setFileName(str(file));
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  // A big file has a collection of its own and so starts at 0. Type 0 marks it as big, which
  // openFile reads back the same way.
  req->setOffset(0);
  req->setFileType(0);
  CC_ROUND_TRIP(CResFc2csCreateFileMessage, rsp, request,
                (CC_ERROR(kelmErrCatalogServer, "create big file not get response, bucket name is %s, file name is %s",
                          str(bucket), str(file))),
                (CC_ERROR(rsp->getErrorType(), "create big file error")));
  CC_DEBUG(0, "create big file ok, bucket name:%s id:%" PRIu64 ", file name:%s id:%" PRIu64, str(bucket), bucketId,
           str(file), fileId);
  m_lock.leave();
  return true;
}

bool CCatalogClient::createSmallFile(const char* bucket, const char* file, uint64_t bucketId, uint64_t containerId,
                                     uint64_t offset) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csCreateFileMessage* req = newRequest<CFc2csCreateFileMessage>(request);
  req->setBucketName(str(bucket));
  req->setFileName(str(file));
  req->setBucketId(bucketId);
  // The file id field carries the container here, and the offset tells where the file starts in
  // it. openFile returns both in the same fields.
  req->setFileId(containerId);
  req->setOffset(offset);
  req->setFileType(1);
  CC_ROUND_TRIP(
      CResFc2csCreateFileMessage, rsp, request,
      (CC_ERROR(kelmErrCatalogServer, "create small file not get response, bucket name is %s, file name is %s",
                str(bucket), str(file))),
      (CC_ERROR(rsp->getErrorType(), "create small file error")));
  // The log shows only the low 32 bits of the offset: 4294967296 is printed as 0. The message
  // itself carries the full value.
  CC_DEBUG(0, "create small file ok, off %d bucket name:%s id:%" PRIu64 ", file name:%s container id:%" PRIu64,
           int(uint32_t(offset)), str(bucket), bucketId, str(file), containerId);
  m_lock.leave();
  return true;
}

// Fills names, ids, position, length and flags, but leaves the times as they were; getFileInfo
// supplies those.
bool CCatalogClient::openFile(const char* bucket, const char* file, FileInfo& info) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csOpenFileMessage* req = newRequest<CFc2csOpenFileMessage>(request);
  req->setBucketName(str(bucket));
  req->setFileName(str(file));
  CC_ROUND_TRIP(CResFc2csOpenFileMessage, rsp, request,
                (CC_WARN(kelmErrCatalogServer, "opening file dose not get response")),
                (CC_WARN(rsp->getErrorType(), "open file error")));
  info.bucketName = str(bucket);
  info.fileName = str(file);
  info.bucketId = rsp->getBucketId();
  info.fileId = rsp->getFileId();
  info.offset = rsp->getOffset();
  info.length = uint64_t(rsp->getLength());
  // Type 0 means a big file, so the flag is the reverse of the number.
  info.bigFile = rsp->getType() == 0 ? 1 : 0;
  info.closedState = rsp->isClosed() ? 1 : 0;
  CC_INFO(0, "open file ok off %d len %d bucket name:%s id:%" PRIu64 ", file name:%s id:%" PRIu64,
          int(uint32_t(info.offset)), int(uint32_t(info.length)), str(bucket), info.bucketId, str(file), info.fileId);
  m_lock.leave();
  return true;
}

// Does not use CC_ENTER, which would return before the request could be queued. False may
// therefore also mean that the close is waiting to be resent; only a refusal by the server is
// final.
bool CCatalogClient::closeFile(const char* bucket, const char* file, uint64_t bucketId, uint64_t fileId,
                               uint64_t length, bool type) {
  // Built first: a close that cannot be delivered now waits in the retry list.
  PacketPtr request;
  CFc2csCloseFileMessage* req = newRequest<CFc2csCloseFileMessage>(request);
  req->setBucketName(str(bucket));
  req->setFileName(str(file));
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  req->setLength(int64_t(length));
  // True stands for a big file and is sent as type 0, in line with the create requests.
  req->setFileType(type ? 0 : 1);
  m_lock.enterReading();
  waitForConnect();
  int32_t state = m_state.load();
  if (state != stateConnected) {
    CC_ERROR(kelmErrCatalogServer, "state %d is not connected", int(state));
    // Queued before fail(), which releases the read lock.
    putRequest(request);
    return fail(kelmErrCatalogServer);
  }
  PacketPtr response;
  CResFc2csCloseFileMessage* rsp = exchange<CResFc2csCloseFileMessage>(request, response);
  if (rsp == nullptr) {
    CC_ERROR(kelmErrCatalogServer, "close file error, bucket name is %s, file name is %s", str(bucket), str(file));
    // The server may have handled the request and only the answer was lost, so it can receive the
    // same close a second time.
    putRequest(request);
    return fail(kelmErrCatalogServer);
  }
  // A refusal is an answer, and sending the same request again would not change it, so it is not
  // queued.
  if (rsp->isError()) {
    CC_ERROR(rsp->getErrorType(), "close file error");
    rsp->print();
    return fail(rsp->getErrorType());
  }
  CC_DEBUG(0, "close file ok, bucket name:%s id:%" PRIu64 ", file name:%s id:%" PRIu64 " size:%" PRIu64 " type:%d",
           str(bucket), bucketId, str(file), fileId, length, int(type));
  m_lock.leave();
  return true;
}

// Sends length and modification time together. Unlike closeFile it does not queue an undelivered
// request, so the caller has to repeat it.
bool CCatalogClient::updateAndCloseBigFile(const char* bucket, const char* file, uint64_t bucketId, uint64_t fileId,
                                           uint64_t length, uint32_t modifyTime) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csUpdateFileMessage* req = newRequest<CFc2csUpdateFileMessage>(request);
  req->setBucketName(str(bucket));
  req->setFileName(str(file));
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  req->setLength(int64_t(length));
  req->setFileType(1);
  req->setModifyTime(modifyTime);
  CC_ROUND_TRIP(
      CResFc2csUpdateFileMessage, rsp, request,
      (CC_ERROR(kelmErrCatalogServer, "not get response, bucket name is %s, file name is %s", str(bucket), str(file))),
      (CC_ERROR(rsp->getErrorType(), "error")));
  CC_DEBUG(0, "update big file ok, bucket name:%s id:%" PRIu64 ", file name:%s id:%" PRIu64, str(bucket), bucketId,
           str(file), fileId);
  m_lock.leave();
  return true;
}

bool CCatalogClient::removeFile(const char* bucket, const char* file) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csDeleteFileMessage* req = newRequest<CFc2csDeleteFileMessage>(request);
  req->setBucketName(str(bucket));
  req->setFileName(str(file));
  CC_ROUND_TRIP(CResFc2csDeleteFileMessage, rsp, request, (CC_WARN(kelmErrCatalogServer, "do not get response")),
                (CC_WARN(rsp->getErrorType(), "remove file error")));
  CC_INFO(0, "remove file ok, bucket name is %s, file name is %s", str(bucket), str(file));
  m_lock.leave();
  return true;
}

bool CCatalogClient::rename(const char* bucket, const char* oldFile, const char* newFile) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csRenameFileMessage* req = newRequest<CFc2csRenameFileMessage>(request);
  // The message has room for one bucket name, so a rename stays inside its bucket.
  req->setBucketName(str(bucket));
  req->setFileName(str(oldFile));
  req->setNewFileName(str(newFile));
  CC_ROUND_TRIP(CResFc2csRenameFileMessage, rsp, request,
                (CC_WARN(kelmErrCatalogServer, "renaming file dose not get response")),
                (CC_WARN(rsp->getErrorType(), "rename file error")));
  CC_INFO(0, "rename file ok, bucket_name is %s, old_file_name is %s, new file name is %s", str(bucket), str(oldFile),
          str(newFile));
  m_lock.leave();
  return true;
}

// Adds the times that openFile does not deliver, but leaves the ids and the bigFile flag of the
// record untouched.
bool CCatalogClient::getFileInfo(const char* bucket, const char* file, FileInfo& info) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csGetFileInfoMessage* req = newRequest<CFc2csGetFileInfoMessage>(request);
  req->setBucketName(str(bucket));
  req->setFileName(str(file));
  CC_ROUND_TRIP(CResFc2csGetFileInfoMessage, rsp, request,
                (CC_WARN(kelmErrCatalogServer, "getting file info does not get response")),
                (CC_WARN(rsp->getErrorType(), "get file info error")));
  info.bucketName = str(bucket);
  info.fileName = str(file);
  info.offset = rsp->getOffset();
  info.length = uint64_t(rsp->getLength());
  info.createTime = rsp->getCreateTime();
  info.modifyTime = rsp->getModifyTime();
  info.closedState = rsp->isClosed() ? 1 : 0;
  CC_INFO(0, "get file info from catalog server ok, bucket name is %s, file name is %s", str(bucket), str(file));
  m_lock.leave();
  return true;
}

bool CCatalogClient::listBucket(uint32_t pageIndex, uint32_t pageSize, std::vector<std::string>& names) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csListBucketMessage* req = newRequest<CFc2csListBucketMessage>(request);
  req->setPageIndex(pageIndex);
  req->setPageSize(pageSize);
  CC_ROUND_TRIP(CResFc2csListBucketMessage, rsp, request,
                (CC_WARN(kelmErrCatalogServer, "listing bucket dose not get response")),
                (CC_WARN(rsp->getErrorType(), "list bucket error")));
  // Cleared only now, so a failed request leaves the caller's names alone.
  names.clear();
  rsp->getBucketNameList(names);
  m_lock.leave();
  return true;
}

// Shared part of the two overloads below. On success it returns with the read lock still held, and
// the overload must release it; on failure the lock is already free.
bool CCatalogClient::listBucketFile(const char* bucket, uint64_t bucketId, const char* begin, const char* end,
                                    uint32_t pageSize, bool wantAttr, PacketPtr& answer) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csListFileRangeMessage* req = newRequest<CFc2csListFileRangeMessage>(request);
  req->setBucketName(str(bucket));
  req->setBeginName(str(begin));
  req->setEndName(str(end));
  req->setBucketId(bucketId);
  req->setPageSize(pageSize);
  req->setWantAttr(wantAttr);
  CC_ROUND_TRIP(CResFc2csListFileRangeMessage, rsp, request,
                (CC_WARN(kelmErrCatalogServer, "listing bucket file dose not get response")),
                (CC_WARN(rsp->getErrorType(), "list bucket file error")));
  // Hands the packet to the caller, whose PacketPtr keeps the answer alive after this function's
  // own one is gone.
  answer = rspPacket;
  return true;
}

bool CCatalogClient::listBucketFile(const char* bucket, uint64_t bucketId, const char* begin, const char* end,
                                    uint32_t pageSize, std::vector<std::string>& names) {
  PacketPtr answer;
  if (!listBucketFile(bucket, bucketId, begin, end, pageSize, false, answer)) {
    return false;
  }
  // The cast needs no null test, since the exchange has already checked the answer for this type.
  // The names come with their bucket in front.
  answer.as<CResFc2csListFileRangeMessage>()->getFileList(names);
  CC_INFO(0, "list bucket file ok, bucket name is %s size:%u", str(bucket), unsigned(names.size()));
  m_lock.leave();
  return true;
}

bool CCatalogClient::listBucketFile(const char* bucket, uint64_t bucketId, const char* begin, const char* end,
                                    uint32_t pageSize, std::vector<FileInfo>& files) {
  PacketPtr answer;
  if (!listBucketFile(bucket, bucketId, begin, end, pageSize, true, answer)) {
    return false;
  }
  std::vector<FileEntry> records;
  answer.as<CResFc2csListFileRangeMessage>()->getStatusList(records);
  files.clear();
  for (const FileEntry& e : records) {
    FileInfo info;
    // Split at the first slash, since file names may contain more: "logs/a/b.txt" becomes bucket
    // "logs" and file "a/b.txt". A name without a slash fills both fields.
    size_t slash = e.fileName.find('/');
    if (slash == std::string::npos) {
      info.bucketName = e.fileName;
      info.fileName = e.fileName;
    } else {
      info.bucketName = e.fileName.substr(0, slash);
      info.fileName = e.fileName.substr(slash + 1);
    }
    copySizeAndTimes(e, info);
    files.push_back(std::move(info));
  }
  CC_INFO(0, "list bucket file ok, bucket name is %s %u", str(bucket), unsigned(files.size()));
  m_lock.leave();
  return true;
}

// Expects the directory with the bucket in front and a slash at the end, such as "logs/a/", as
// CBucketInternal builds it.
bool CCatalogClient::listDirFile(const char* bucket, uint64_t bucketId, const char* dir, const char* begin,
                                 uint32_t pageSize, std::vector<FileInfo>& files) {
  CC_ENTER(kelmErrCatalogServer);
  PacketPtr request;
  CFc2csListFilePrefixMessage* req = newRequest<CFc2csListFilePrefixMessage>(request);
  req->setBucketName(str(bucket));
  req->setPrefixName(str(dir));
  req->setBeginName(str(begin));
  req->setBucketId(bucketId);
  req->setPageSize(pageSize);
  req->setWantAttr(true);
  CC_ROUND_TRIP(CResFc2csListFilePrefixMessage, rsp, request,
                (CC_WARN(kelmErrCatalogServer, "listing bucket file dose not get response")),
                (CC_WARN(rsp->getErrorType(), "list bucket file error")));
  std::vector<FileEntry> records;
  rsp->getStatusList(records);
  const std::string prefix = str(dir);
  const std::string bucketName = str(bucket);
  files.clear();
  for (const FileEntry& e : records) {
    const std::string& name = e.fileName;
    // For bucket "logs" and directory "logs/a/", the slash of "logs/a/x.txt" is at 4, the length
    // of the bucket name, so it passes. The record "logs/a/" itself is dropped, since no name
    // would be left.
    size_t slash = name.find('/');
    // A record outside the asked directory breaks the server's contract: skipped, not trusted.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 || slash == std::string::npos ||
        name.compare(0, slash, bucketName) != 0 || slash != bucketName.size()) {
      CC_WARN(0, "record %s outside dir %s skipped", name.c_str(), prefix.c_str());
      continue;
    }
    FileInfo info;
    info.bucketName = name.substr(0, slash);
    info.dirName = prefix;
    // What follows the prefix: "logs/a/x.txt" under "logs/a/" gives "x.txt", with "logs/a/" kept
    // as dirName.
    info.fileName = name.substr(prefix.size());
    copySizeAndTimes(e, info);
    files.push_back(std::move(info));
  }
  CC_INFO(0, "list dir file ok, bucket name is %s %u,dir name is %s", str(bucket), unsigned(files.size()),
          prefix.c_str());
  m_lock.leave();
  return true;
}

// The log lines of the capacity and privilege requests carry code 0 and name the error in their
// text; the caller still gets the real code through fail().
bool CCatalogClient::setCapacity(const char* bucket, uint64_t capacity) {
  CC_ENTER(0);
  PacketPtr request;
  CFc2csSetBucketCapacityMessage* req = newRequest<CFc2csSetBucketCapacityMessage>(request);
  req->setBucketName(str(bucket));
  req->setCapacity(capacity);
  CC_ROUND_TRIP(CResFc2csSetBucketCapacityMessage, rsp, request, (CC_ERROR(0, "not get response")),
                (CC_WARN(0, "set capacity error, error type is %d", int(rsp->getErrorType()))));
  CC_INFO(0, "set bucket capacity success");
  m_lock.leave();
  return true;
}

// Capacity and privilege come from the same bucket info request, so reading both costs two round
// trips. The outputs are written on success only.
bool CCatalogClient::getCapacity(const char* bucket, uint64_t& capacity, uint64_t& usedCapacity) {
  CC_ENTER(0);
  PacketPtr request;
  CFc2csGetBucketInfoMessage* req = newRequest<CFc2csGetBucketInfoMessage>(request);
  req->setBucketName(str(bucket));
  CC_ROUND_TRIP(CResFc2csGetBucketInfoMessage, rsp, request, (CC_ERROR(0, "not get response")),
                (CC_ERROR(0, "error, error type is %d", int(rsp->getErrorType()))));
  capacity = rsp->getCapacity();
  usedCapacity = rsp->getUsedCapacity();
  m_lock.leave();
  return true;
}

bool CCatalogClient::setPrivilege(const char* bucket, AccessPrivilege privilege) {
  // Tested before the lock is taken, which is why this exit sets the error itself: fail() would
  // release a lock that is not held. The test also ensures that the value fits the byte it is sent
  // in.
  if (uint32_t(privilege) > 2) {
    CC_ERROR(0, "permission invalid, value is %d", int(privilege));
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  CC_ENTER(0);
  PacketPtr request;
  CFc2csSetBucketPrivilegeMessage* req = newRequest<CFc2csSetBucketPrivilegeMessage>(request);
  req->setBucketName(str(bucket));
  req->setPrivilege(uint8_t(privilege));
  CC_ROUND_TRIP(CResFc2csSetBucketPrivilegeMessage, rsp, request,
                (CC_WARN(0, "set bucket privilege dose not get response")),
                (CC_WARN(0, "set %s privilege error, error type is %d", str(bucket), int(rsp->getErrorType()))));
  CC_INFO(0, "set bucket permission success");
  m_lock.leave();
  return true;
}

bool CCatalogClient::getPrivilege(const char* bucket, AccessPrivilege& privilege) {
  CC_ENTER(0);
  PacketPtr request;
  CFc2csGetBucketInfoMessage* req = newRequest<CFc2csGetBucketInfoMessage>(request);
  req->setBucketName(str(bucket));
  CC_ROUND_TRIP(CResFc2csGetBucketInfoMessage, rsp, request, (CC_WARN(0, "getPrivilege dose not get response")),
                (CC_WARN(0, "get permission error, error type is %d", int(rsp->getErrorType()))));
  privilege = AccessPrivilege(rsp->getPrivilege());
  CC_INFO(0, "get bucket permission success");
  m_lock.leave();
  return true;
}

} // namespace Kelm
} // namespace Orvex
