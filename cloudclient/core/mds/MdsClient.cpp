/*
 * Keeps one login session with the metadata server from initialize to close. initialize opens the
 * stream and waits for a two-step login, whose requests and answers pass through loginReqProc and
 * loginRspProc while stateProc follows the connection. After that one timer sends heartbeats and
 * resets a silent connection, and another renews the lease. m_state drives it all and changes
 * mostly under m_stateLock; m_channel repeats the stream pointer for code that runs without that
 * lock. close must be the last call, as it deletes the object.
 */
#include "mds/MdsClient.h"

#include "Infra/Error.h"
#include "Infra/Thread.h"
#include "Infra/Time.h"
#include "Utils/Md5.h"
#include "mds/MdsLog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <sys/time.h>
#include <unistd.h>

namespace Orvex {
namespace Kelm {

namespace {

enum { errParameter = -10003, errUnsupported = -10005, errMdsNetwork = -10010, errInternal = -10011 };

std::string md5Hex(const std::string& text) {
  Utils::CMd5 md5;
  md5.init();
  md5.update(reinterpret_cast<const unsigned char*>(text.data()), (unsigned)text.size());
  // 32 hex digits and the terminating zero.
  char out[33] = {};
  md5.hex(out);
  return std::string(out, 32);
}

// Joins host name, process id, time and a random number into a name such as
// user_host_42_1700000000123000_99. Without a host name or a time the result is empty.
std::string makeClientName() {
  char host[257] = {};
  std::string hostText;
  // Only 256 of the 257 bytes are offered, so the last one stays zero and a cut-off name is still
  // terminated.
  if (gethostname(host, 256) == 0) hostText = host;
  char pid[32];
  snprintf(pid, sizeof pid, "%u", (unsigned)getpid());
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t now = tv.tv_sec;
  struct tm local;
  std::string timeText;
  if (localtime_r(&now, &local)) {
    local.tm_isdst = -1;
    char t[64];
    // The microseconds are cut to whole milliseconds and follow the seconds without a separator:
    // 123456 becomes 123000.
    snprintf(t, sizeof t, "%ld%ld", (long)mktime(&local), (long)(tv.tv_usec / 1000) * 1000);
    timeText = t;
  }
  char r[32];
  snprintf(r, sizeof r, "%ld", (long)rand());
  if (hostText.empty() || timeText.empty()) return std::string();
  return "user_" + hostText + "_" + pid + "_" + timeText + "_" + r;
}

struct ReadLock {
  explicit ReadLock(Infra::CReadWriteMutex& m) : mutex(m) { mutex.enterReading(); }
  ~ReadLock() { mutex.leave(); }
  Infra::CReadWriteMutex& mutex;
};

} // namespace

// The name is made once per client, so every login after a reconnection shows the server the same
// one.
CMDSClient::CMDSClient() : m_clientName(makeClientName()) {
  MDS_LOG(logInfo, 0, "CMDSClient", "client_name:%s", m_clientName.c_str());
}

// close brings about all three conditions before it deletes the object, so a client has to end
// through close.
CMDSClient::~CMDSClient() {
  KELM_ASSERT(m_stream == nullptr);
  KELM_ASSERT(m_retry_list.empty());
  KELM_ASSERT(m_state.load() == closed);
}

void CMDSClient::setListener(const StateListener& listener) {
  Infra::CMutexGuard guard(m_listenerMutex);
  m_listener = listener;
}

// The values are read in initialize, when it waits for the login and starts the timers, so they
// must be set before it.
void CMDSClient::setPeriods(uint32_t keepAliveMs, uint32_t renewMs, uint32_t loginWaitMs) {
  m_keepAliveMs = keepAliveMs;
  m_renewMs = renewMs;
  m_loginWaitMs = loginWaitMs;
}

uint32_t CMDSClient::nextSeq() {
  Infra::CMutexGuard guard(m_seqMutex);
  return ++m_seq;
}

// The digest is MD5(MD5(userId:realm:token):randomKey); user 7, realm r and token t give the inner
// text 7:r:t. Another encryType is only logged and the same formula is used.
int CMDSClient::encrypt(uint32_t userId, const std::string& realm, const std::string& encryType,
                        const std::string& randomKey, const std::string& token, std::string& out) {
  if (encryType != "default")
    MDS_LOG(logWarn, 0, "encrypt", "MDS login is error, encryType %s is error", encryType.c_str());
  const std::string a = md5Hex(std::to_string(userId) + ":" + realm + ":" + token);
  out = md5Hex(a + ":" + randomKey);
  return 0;
}

// Blocks until the login is decided or m_loginWaitMs has passed. On false the last error is set,
// and the client still has to be ended with close.
bool CMDSClient::initialize(const ObjectSystemConfig* config, uint32_t timeout) {
  m_stateLock.enterWriting();
  if (!config || !config->host || !*config->host || !config->user || !*config->user || !config->password ||
      !*config->password) {
    MDS_LOG(logError, errParameter, "initialize", "param error");
    Infra::setLastError(errParameter);
    m_stateLock.leave();
    return false;
  }
  MDS_LOG(logInfo, 0, "initialize", "mds cfg: %s:%d@%s:%d.", config->user, (int)config->userId, config->host,
          (int)config->port);
  m_userId = config->userId;
  m_token = config->token ? config->token : "";
  m_timeout = timeout;
  m_host = config->host;
  m_port = config->port;
  // Works only on a client still in its first state; a session that has ended cannot be started
  // again on the same object.
  if (m_state.load() != init) {
    MDS_LOG(logError, errUnsupported, "initialize", "state is not init");
    Infra::setLastError(errUnsupported);
    m_stateLock.leave();
    return false;
  }
  if (m_mdsAddr.SetHost(config->host) != 0 || m_mdsAddr.SetPort((unsigned short)(config->port & 0xffff)) != 0 ||
      !m_mdsAddr.IsValid()) {
    MDS_LOG(logError, errParameter, "initialize", "invalid address of MDS");
    Infra::setLastError(errParameter);
    m_stateLock.leave();
    return false;
  }
  m_stream = new (std::nothrow) CStream();
  if (!m_stream) {
    MDS_LOG(logError, errInternal, "initialize", "stream new failed");
    Infra::setLastError(errInternal);
    m_stateLock.leave();
    return false;
  }
  m_channel.store(m_stream);
  m_stream->setSessionInit(-1, LoginRequestProc(&CMDSClient::loginReqProc, this),
                           LoginResponseProc(&CMDSClient::loginRspProc, this));
  m_stream->setConnectTimeout(5000, false);
  {
    Infra::CMutexGuard guard(m_semMutex);
    // Created before connect, since the login may be decided on another thread before connect
    // returns.
    m_loginSem = new Infra::CSemaphore(0);
  }
  if (m_stream->connect(StreamStateProc(&CMDSClient::stateProc, this), &m_mdsAddr) < 0) {
    MDS_LOG(logError, errMdsNetwork, "initialize", "connected to MDS fail, addr: %s:%u.", config->host,
            (unsigned)config->port);
    {
      // The state is still init here and the stream is gone again, so close takes its short way.
      Infra::CMutexGuard guard(m_semMutex);
      delete m_loginSem;
      m_loginSem = nullptr;
    }
    m_channel.store(nullptr);
    delete m_stream;
    m_stream = nullptr;
    Infra::setLastError(errMdsNetwork);
    m_stateLock.leave();
    return false;
  }
  // The lock is released for the wait because stateProc takes it for writing; the login could not
  // go on otherwise.
  m_stateLock.leave();
  m_loginSem->pend(m_loginWaitMs);
  m_stateLock.enterWriting();
  {
    // Deleted under the mutex with which the posting side checks the pointer. From here on a null
    // semaphore tells loginRspProc that nobody waits and the login is a repeated one.
    Infra::CMutexGuard guard(m_semMutex);
    delete m_loginSem;
    m_loginSem = nullptr;
  }
  const int result = m_loginResult.load();
  if (result != 0) {
    MDS_LOG(logError, result, "initialize", "MDS login failed.");
    // Set before the stream is closed, so that stateProc treats the session as ended and does not
    // go back to logging in or reconnecting.
    m_state.store(loginFailed);
    CStream* stream = m_stream;
    m_stateLock.leave();
    // Closed outside the lock: the channel's closed event takes it for writing.
    if (stream) stream->close();
    Infra::setLastError(result);
    return false;
  }
  MDS_LOG(logInfo, 0, "initialize", "mds initialize success");
  m_stateLock.leave();
  // Started only after a successful login, so a failed initialize leaves no timer running.
  m_keepAliveTimer.Start(Infra::CTimer::Proc(&CMDSClient::timerProc, this), m_keepAliveMs, m_keepAliveMs, 0, 60000);
  m_renewTimer.Start(Infra::CTimer::Proc(&CMDSClient::renewProc, this), m_renewMs, m_renewMs, 0, 60000);
  return true;
}

// The first step sends just the user id. The second adds the client name and the digest that
// loginRspProc worked out from the first answer, so the steps depend on their order.
bool CMDSClient::loginReqProc(int step, PacketPtr& out) {
  auto* msg = new COc2mdsRequestLoginMessage(nextSeq());
  msg->setUsername(m_userId);
  if (step == 0) {
    MDS_LOG(logDebug, 0, "loginReqProc", "mds login request  step %d", step);
    MDS_LOG(logInfo, 0, "loginReqProc", "userId:%u", m_userId);
  } else {
    msg->setPassword(m_tokenEncry);
    msg->setClientname(m_clientName);
    MDS_LOG(logInfo, 0, "loginReqProc", "mds login request step %d, userId:%u, clientname:%s", step, m_userId,
            m_clientName.c_str());
  }
  out = PacketPtr(msg);
  return true;
}

// Returns false after the first step to have the second one sent, and true once the login is over,
// whether it succeeded or failed.
bool CMDSClient::loginRspProc(int step, PacketPtr& response) {
  auto* rsp = response.as<CResOc2mdsRequestLoginMessage>();
  int failure = 0;
  if (!rsp) {
    MDS_LOG(logError, errMdsNetwork, "loginRspProc", "mds login timeout. step = %d.", step);
    failure = errMdsNetwork;
  } else if (rsp->isError()) {
    failure = rsp->getErrorCode();
    if (failure == 0) failure = errMdsNetwork; // a failed answer without a code still fails
    if (step == 0)
      MDS_LOG(logError, rsp->getErrorCode(), "loginRspProc", "first step login error");
    else
      MDS_LOG(logError, rsp->getErrorCode(), "loginRspProc", "second step login error.");
    rsp->print();
  }
  if (failure != 0) {
    Infra::setLastError(failure);
    m_loginResult.store(failure);
    bool waiting;
    {
      Infra::CMutexGuard guard(m_semMutex);
      waiting = m_loginSem != nullptr;
      // Posted under m_semMutex, as initialize deletes the semaphore under it.
      if (waiting) m_loginSem->post();
    }
    // A failed login after a reconnection: the channel would take the ended login as a session
    // and the client would stay logging in for good. Drop the connection so the channel retries.
    if (!waiting && m_state.load() == loggingIn) {
      MDS_LOG(logWarn, failure, "loginRspProc", "re-login failed, reset the stream connect.");
      if (CStream* channel = m_channel.load()) channel->disconnect();
    }
    return true;
  }
  if (step == 0) {
    const std::string encryType = rsp->getEncryptType(), realm = rsp->getRealm(), random = rsp->getRandom();
    MDS_LOG(logInfo, 0, "loginRspProc", "encryType:%s, realm:%s, randomKey:%s", encryType.c_str(), realm.c_str(),
            random.c_str());
    encrypt(m_userId, realm, encryType, random, m_token, m_tokenEncry);
    return false;
  }
  {
    Infra::CMutexGuard guard(m_rulesMutex);
    // Each login replaces the whole table, so rules the server no longer offers do not linger.
    m_ecRules.clear();
    std::vector<ShortTriple> layouts;
    rsp->getEcLayouts(layouts);
    for (const ShortTriple& t : layouts) {
      // The two numbers share one key, the first in the upper 16 bits: 4+2 gives 4 * 65536 + 2 =
      // 262146.
      m_ecRules[((uint32_t)t.first << 16) + t.second] = t.third;
      MDS_LOG(logInfo, 0, "loginRspProc", "support ec %u: %u+%u", (unsigned)t.third, (unsigned)t.first,
              (unsigned)t.second);
    }
  }
  MDS_LOG(logInfo, 0, "loginRspProc", "mds login success.");
  {
    Infra::CMutexGuard guard(m_creditMutex);
    // Each heartbeat sent takes one off and an answer restores 5. With no answers, five timer
    // ticks bring it to 0 and the sixth finds it spent and resets the connection.
    m_heartbeatCredit = 5;
  }
  m_reconnectCount.store(0);
  const int s = m_state.load();
  if (s != loginFailed && s != closing && s != closed) m_state.store(connected);
  // Stored before the post, because initialize reads it as soon as it wakes up.
  m_loginResult.store(0);
  {
    Infra::CMutexGuard guard(m_semMutex);
    if (m_loginSem) m_loginSem->post();
  }
  int expected = 0;
  // The first login turns 0 into 1 without calling the listener, since initialize reports it by
  // its return value. After a reported loss the value is 2, the exchange fails and the listener
  // hears of the new connection.
  if (!m_reportedState.compare_exchange_strong(expected, 1)) onConnectStateChanged(1);
  sendRenewal();
  MDS_LOG(logInfo, 0, "loginRspProc", "mds login success. return.");
  return true;
}

// Handles the stream's events with the state lock held for writing: 0 is a connection ready for
// login, 2 a connection error, 3 the end of the stream. An ended session keeps its state on 0 and
// 2, so no late event revives it.
void CMDSClient::stateProc(int event, PacketPtr pkt) {
  MDS_LOG(logInfo, 0, "stateProc", "STATE PROC. CStream state: %d", event);
  m_stateLock.enterWriting();
  const int s = m_state.load();
  const bool ended = s == loginFailed || s == closing || s == closed;
  switch (event) {
  case 0:
    if (!ended) {
      MDS_LOG(logInfo, 0, "stateProc", "prepare login to mds");
      m_state.store(loggingIn);
    }
    break;
  case 2: {
    MDS_LOG(logError, errMdsNetwork, "stateProc", "connect to mds error");
    if (!ended) {
      MDS_LOG(logError, errMdsNetwork, "stateProc", "prepare reconnect to mds. retry count:%u", m_reconnectCount.load());
      m_reconnectCount.fetch_add(1);
      m_state.store(disconnected);
    }
    // Wakes a waiting initialize at once with the error, instead of letting it sit out the whole
    // login wait.
    m_loginResult.store(errMdsNetwork);
    Infra::CMutexGuard guard(m_semMutex);
    if (m_loginSem) m_loginSem->post();
    break;
  }
  case 3:
    // Cleared before the delete, so that m_channel no longer hands out the pointer when the stream
    // goes.
    m_channel.store(nullptr);
    delete m_stream;
    m_stream = nullptr;
    // Only a close in progress has someone waiting on m_closeSem. After a failed initialize the
    // state becomes closed by itself, and a later close finds no stream and skips the wait.
    if (s == closing) {
      m_state.store(closed);
      if (m_closeSem) m_closeSem->post();
    } else if (s == disconnected) {
      m_state.store(lost);
    } else if (s == loginFailed) {
      m_state.store(closed);
    }
    break;
  default:
    // The server sends nothing on its own to this client; anything that comes is only logged.
    MDS_LOG(logWarn, 0, "stateProc", "unexpected message from mds, cmd %d", pkt ? (int)pkt->getCmd() : -1);
    break;
  }
  m_stateLock.leave();
  pkt.reset();
}

// Returns 0 when connected with credit left, even if the send fails, and -1 otherwise; timerProc
// chooses between resending and expiring by it.
int CMDSClient::heartBeatToMds() {
  {
    Infra::CMutexGuard guard(m_creditMutex);
    if (m_heartbeatCredit == 0) {
      MDS_LOG(logWarn, 0, "heartBeatToMds", "heartbeat is 0");
      return -1;
    }
  }
  ReadLock lock(m_stateLock);
  const int s = m_state.load();
  if (s != connected) {
    if (s == loginFailed)
      MDS_LOG(logError, errMdsNetwork, "heartBeatToMds", "never connect to mds, please check the net");
    else
      MDS_LOG(logWarn, 0, "heartBeatToMds", "state %d is not connected", s);
    return -1;
  }
  PacketPtr hb(new COc2mdsHeartBeatMessage(nextSeq()));
  if (!m_stream || m_stream->call(hb, StreamCallProc(&CMDSClient::handleHeartBeat, this), m_timeout) <= 0)
    MDS_LOG(logWarn, 0, "heartBeatToMds", "send heartbeat to mds failed");
  Infra::CMutexGuard guard(m_creditMutex);
  MDS_LOG(logDebug, 0, "heartBeatToMds", "heartbeat to mds success %d", m_heartbeatCredit);
  // Taken off for a failed send as well, so that a connection on which nothing can be sent is also
  // reset in the end.
  --m_heartbeatCredit;
  return 0;
}

// A timeout leaves the credit as it is, because the heartbeat was already charged when it was
// sent; one answer makes up for all earlier losses.
void CMDSClient::handleHeartBeat(PacketPtr, PacketPtr response) {
  Infra::CMutexGuard guard(m_creditMutex);
  if (response.as<CResOc2mdsHeartBeatMessage>()) {
    m_heartbeatCredit = 5;
    MDS_LOG(logDebug, 0, "handleHeartBeat", "receive heart beat from mds ok.");
  } else {
    MDS_LOG(logWarn, 0, "handleHeartBeat", "receive heart beat from mds timeout.");
  }
}

void CMDSClient::timerProc(uint32_t) {
  if (heartBeatToMds() == 0) {
    resendAllReq();
    return;
  }
  checkAllReq();
  m_stateLock.enterWriting();
  CStream* toReset = nullptr;
  if (m_state.load() == connected) {
    MDS_LOG(logWarn, 0, "timerProc", "heartbeats all timeout, reset the stream connect.");
    // Changed at once and not by a later stream event, so that new allocations go to the retry
    // list from now on.
    m_state.store(disconnected);
    toReset = m_stream;
  }
  // Stays true on each tick while disconnected; onConnectStateChanged lets only the first through
  // to the listener.
  const bool down = m_state.load() == disconnected;
  m_stateLock.leave();
  // The channel is reset outside the lock: its events take the lock for writing. It stays alive
  // here, since only close() ends it and close() stops this timer first.
  if (toReset) toReset->disconnect();
  if (down) onConnectStateChanged(2);
}

// Reaches the stream through m_channel because loginRspProc calls it without the state lock. No
// response handler is given, so a lost renewal shows only when sending fails.
void CMDSClient::sendRenewal() {
  PacketPtr notify(new COc2mdsRenewLeaseNotify(nextSeq()));
  CStream* channel = m_channel.load();
  if (channel && channel->call(notify) >= 0)
    MDS_LOG(logInfo, 0, "renewProc", "renew success");
  else
    MDS_LOG(logError, errMdsNetwork, "renewProc", "send renew error");
}

void CMDSClient::renewProc(uint32_t) {
  ReadLock lock(m_stateLock);
  const int s = m_state.load();
  if (s != connected) {
    nextSeq();
    MDS_LOG(logError, 0, "renewProc", "state %d is not connected", s);
    return;
  }
  sendRenewal();
}

void CMDSClient::onConnectStateChanged(int state) {
  // The exchange lets one caller see the change when several report the same state: 1 to 2 calls
  // the listener, a second 2 returns.
  const int old = m_reportedState.exchange(state);
  if (old == state) return;
  MDS_LOG(logWarn, 0, "onConnectStateChanged", "state changed: %d -> %d.", old, state);
  StateListener listener;
  {
    Infra::CMutexGuard guard(m_listenerMutex);
    // Copied and then called without the mutex, so that the listener may itself call setListener.
    listener = m_listener;
  }
  if (!listener.empty()) listener(state);
}

// Ends the session, answers what is still waiting and frees the client. The object must come from
// new, and nobody may use it afterwards.
void CMDSClient::close() {
  MDS_LOG(logInfo, 0, "close", "begin close");
  popAllReq();
  m_stateLock.enterWriting();
  if (m_state.load() == init) {
    m_state.store(closed);
    m_stateLock.leave();
    MDS_LOG(logInfo, 0, "close", "init state close");
  } else {
    m_stateLock.leave();
    // Stopped without the state lock, since timerProc and renewProc take it themselves, and before
    // the stream ends, since timerProc uses the stream outside the lock.
    if (m_keepAliveTimer.isStarted()) m_keepAliveTimer.Stop();
    if (m_renewTimer.isStarted()) m_renewTimer.Stop();
    MDS_LOG(logInfo, 0, "close", "close timer success");
    m_stateLock.enterWriting();
    if (m_stream) {
      Infra::CSemaphore sem(0);
      m_closeSem = &sem;
      // A failed initialize has closed the channel already; its closed event, which deletes the
      // channel, may come any moment, so the channel is not touched again, only waited for.
      const bool closedBefore = m_state.load() == loginFailed;
      // Set before the stream is closed: stateProc posts m_closeSem on event 3 only in this state,
      // and the wait below would not end otherwise.
      m_state.store(closing);
      CStream* stream = m_stream;
      m_stateLock.leave();
      if (!closedBefore) stream->close();
      sem.pend();
      // stateProc posts while it holds the lock, so taking it here waits until that handler has
      // let go. Only then may sem leave its scope and the client be deleted.
      m_stateLock.enterWriting();
      m_closeSem = nullptr;
      MDS_LOG(logInfo, 0, "close", "close ok");
    } else {
      MDS_LOG(logInfo, 0, "close", "error state close");
      m_state.store(closed);
    }
    m_stateLock.leave();
  }
  // Whatever still waits in the retry list is answered now (allocations with null), so that no
  // caller waits for good and the list is empty when the client goes.
  finishPending();
  delete this;
}

// ---- CObjectRedundanceCaps ----

CObjectRedundanceCaps::CObjectRedundanceCaps() : m_keys(new (std::nothrow) std::vector<uint32_t>()) {}
CObjectRedundanceCaps::~CObjectRedundanceCaps() { delete m_keys; }

// False when the constructor could not allocate the vector; the keys are then not stored.
bool CObjectRedundanceCaps::setMap(const std::vector<uint32_t>& keys) {
  if (!m_keys) return false;
  *m_keys = keys;
  return true;
}

// Returns a copy, or an empty list when there is no vector, so a caller cannot tell a failed
// allocation from an empty map.
std::vector<uint32_t> CObjectRedundanceCaps::getMap() const { return m_keys ? *m_keys : std::vector<uint32_t>(); }

} // namespace Kelm
} // namespace Orvex
