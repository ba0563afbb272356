/*
 * Accepts RTSP clients, waits for each one's first request, and runs the resulting sessions until
 * they are deleted. A connection waits in m_pending until its request head is complete;
 * startSession then hands it to the HTTP tunnel manager or to a new session on m_live. A session
 * that ends passes through collect into a queue, and a timer deletes it some ticks later.
 * m_connLock guards the waiting connections, m_listLock the live list and m_configLock the record.
 * The first setConfig starts the timer and creates the tunnel manager, and stop leads to cleanup,
 * at once or from the timer once nothing is left.
 */
#include "StreamApp/RtspSvr.h"

#include "StreamApp/EventManager.h"
#include "StreamApp/OpenFileLimit.h"
#include "StreamApp/RtspLog.h"

#include "Component/Component.h"

#include <json/value.h>

#include <fcntl.h>
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

using NetFramework::CNetThread;
using NetFramework::CSockStream;

// A value outside the range from authTypeNone to authTypeDigest becomes digest, so a damaged
// setting can never end up as no authentication.
int effectiveAuthType(int configured) {
  return configured >= authTypeNone && configured <= authTypeDigest ? configured : authTypeDigest;
}

bool isTunnelRequest(const char* data, int length) {
  if (!data || length <= 0) return false;
  // Only the request line decides: a header value that happens to hold "GET /" stays RTSP.
  const char* end = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(length)));
  const size_t line = end ? static_cast<size_t>(end - data) : static_cast<size_t>(length);
  return (line >= 5 && ::strncasecmp(data, "GET /", 5) == 0) || (line >= 6 && ::strncasecmp(data, "POST /", 6) == 0);
}

namespace {

// In microseconds, and shared by all managers in the process. A waiting connection gets its
// deadline stamped when it is entered, so a changed value reaches only later ones; live sessions
// are measured against the current value at each timer run.
std::atomic<int64_t> g_firstRequestDeadlineUs{CSessionManager::firstRequestDeadlineUs};

bool headComplete(const char* data, int length) {
  // The text ends at its first zero byte, as the request is read as a string.
  const size_t n = ::strnlen(data, static_cast<size_t>(length));
  // memmem works on the counted length, so the buffer needs no terminating zero. Fewer than four
  // bytes cannot hold the blank line that ends a request head.
  return n >= 4 && ::memmem(data, n, "\r\n\r\n", 4) != nullptr;
}

// The authentication type is a separate argument because one record serves two kinds of sessions:
// setConfig calls this once with the RTSP type and once with the RTSP-over-HTTP type.
SvrSessionConfig sessionConfigOf(const RtspSvrSessionRecord& r, int authType) {
  SvrSessionConfig c = r.session;
  c.sessionTimeout = r.sessionTimeout;
  c.rtspAuthType = effectiveAuthType(authType);
  c.onvifAuthType = effectiveAuthType(r.onvifAuthType);
  // Channel rights are always checked: a switch that turns them off would open every channel to
  // every account.
  c.channelCheck = true;
  c.enableSvc = r.svcFlag != 0;
  c.udpSendStrategy = r.udpSendStrategy;
  c.tcpSndBufLen = r.tcpSndBufLen;
  c.onvifRecvInterval = r.onvifRecvInterval;
  c.packetSize = r.packetSize;
  c.timeZone = r.timeZone;
  c.subscribeState = r.subscribeRtspState;
  c.setMulticast(r.multicast);
  // A handler already set in the record's session part is kept; the default only fills an empty
  // one.
  if (!c.eventProc) c.eventProc = &CSessionEventHandler::handleEvent;
  return c;
}

// Compares element by element in table order, so the same addresses in another order count as a
// change. The sizes are compared first, which keeps the index within the used part of both tables.
bool sameRtpTable(const CMulticastConfig& a, const CMulticastConfig& b) {
  if (a.m_rtp_element_size != b.m_rtp_element_size) return false;
  for (int i = 0; i < a.m_rtp_element_size; ++i) {
    if (!(a.m_rtp_multicast[i] == b.m_rtp_multicast[i])) return false;
  }
  return true;
}

} // namespace

// ---- CSessionManager ----

CSessionManager::CSessionManager() { STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "create session manager\n"); }

CSessionManager::~CSessionManager() {
  std::lock_guard<std::mutex> g(m_connLock);
  // The sockets leave the event loop before their entries are destroyed, so that no event is
  // delivered for a socket that is gone.
  for (auto& p : m_pending) RemoveSock(*p.second->sock);
  m_pending.clear();
}

int CSessionManager::activeCount() {
  int n;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    n = static_cast<int>(m_live.size());
  }
  CRtspOverHttpSessionManager* tunnels = m_tunnels;
  if (tunnels) n += tunnels->tunnelCount();
  return n;
}

// Connections that still wait for their login take no slot; roomForLogins limits those separately.
// With a maximum of 10, 4 live sessions of which 1 awaits login, 2 pending connections and 1
// collected session, 7 are held and 10 - (7 - 1) = 4 are free. The result can be negative. The
// locks are taken one after another, so the figure is an estimate under load and not an exact
// reservation.
int CSessionManager::freeSlots() {
  int max;
  {
    std::lock_guard<std::mutex> g(m_configLock);
    max = m_record.maxConnections;
  }
  size_t pending;
  {
    std::lock_guard<std::mutex> g(m_connLock);
    pending = m_pending.size();
  }
  // Collected sessions still count, since they exist until the sweep deletes them.
  const int held = activeCount() + static_cast<int>(pending + m_collected.size());
  return max - (held - awaitingLogin());
}

int CSessionManager::awaitingLogin() {
  int n = static_cast<int>(m_collected.awaitingLogin());
  {
    std::lock_guard<std::mutex> g(m_listLock);
    for (const CRtspSvrSession* s : m_live) n += s->awaitingLogin() ? 1 : 0;
  }
  if (CRtspOverHttpSessionManager* tunnels = m_tunnels) n += tunnels->awaitingLoginCount();
  return n;
}

// Allows two waiting connections for each one that the open-file limit permits beyond the
// configured maximum: with 500 permitted and a maximum of 100, that is 2 * 400 = 800. When the
// difference is small or negative the result stays at -refuseBelowFree. The arithmetic is done in
// long long and capped at INT_MAX before it is narrowed.
int CSessionManager::loginAllowance() {
  long long max;
  {
    std::lock_guard<std::mutex> g(m_configLock);
    max = m_record.maxConnections;
  }
  const long long room = 2 * (static_cast<long long>(connectionsAllowedByOpenFiles()) - max);
  return static_cast<int>(std::min<long long>(INT_MAX, std::max<long long>(room, -refuseBelowFree)));
}

bool CSessionManager::roomForLogins() {
  const int waiting = awaitingLogin();
  if (waiting < loginAllowance()) return true;
  STREAMAPP_LOG_ID(this, CModuleLog::levelError, "%d connections wait for their login, no room for more\n", waiting);
  return false;
}

size_t CSessionManager::pendingCount() {
  std::lock_guard<std::mutex> g(m_connLock);
  return m_pending.size();
}

size_t CSessionManager::liveCount() {
  std::lock_guard<std::mutex> g(m_listLock);
  return m_live.size();
}

size_t CSessionManager::collectedCount() { return m_collected.size(); }

// The stamp is the current tick count, from which sweep works out how long the session has waited.
void CCollectQueue::add(CSvrSessionBase* session) {
  std::lock_guard<std::mutex> g(m_lock);
  m_queue.emplace_back(session, static_cast<int32_t>(m_ticks.load() & 0xFFFFFFFFu));
}

// Age is counted in sweeps, not in clock time. With m_after at 3, a session added at tick 10
// survives the sweeps at ticks 10, 11 and 12 and is deleted by the one at 13. New entries go to
// the back with the latest stamp, so the loop can stop at the first entry that is too young.
bool CCollectQueue::sweep() {
  std::vector<CSvrSessionBase*> doomed;
  bool empty;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const int64_t now = static_cast<int64_t>(m_ticks.load());
    while (!m_queue.empty() && now - static_cast<int64_t>(m_queue.front().second) >= m_after) {
      doomed.push_back(m_queue.front().first);
      m_queue.pop_front();
    }
    empty = m_queue.empty();
    ++m_ticks;
  }
  // Deletion happens after the lock is released, so a destructor that takes long does not hold up
  // add, size or awaitingLogin.
  for (CSvrSessionBase* s : doomed) delete s;
  // What the sessions held goes back to the system, not only to the allocator: the process shrinks
  // again when its clients have left.
  if (!doomed.empty()) ::malloc_trim(0);
  return empty;
}

// Ignores the waiting time. The list is swapped out under the lock and deleted outside it, for use
// when no further sweep will come.
void CCollectQueue::deleteAll() {
  std::list<std::pair<CSvrSessionBase*, int32_t>> left;
  {
    std::lock_guard<std::mutex> g(m_lock);
    left.swap(m_queue);
  }
  for (auto& p : left) delete p.first;
}

size_t CCollectQueue::size() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_queue.size();
}

size_t CCollectQueue::awaitingLogin() {
  std::lock_guard<std::mutex> g(m_lock);
  size_t n = 0;
  for (const auto& p : m_queue) n += p.first->awaitingLogin() ? 1 : 0;
  return n;
}

// Takes ownership in every case: a refused socket goes with the pointer on return. Returning 0
// means only that the connection now waits for its first request.
int CSessionManager::addNewConnect(std::unique_ptr<CSockStream> sock) {
  if (!sock || sock->GetHandle() < 0) return -1;
  const int free = freeSlots();
  if (free < refuseBelowFree || !roomForLogins() || m_state.load() != stateRunning) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "addNewConnect failed! maxConns:%d \n", free);
    return -1;
  }
  std::lock_guard<std::mutex> g(m_connLock);
  const int fd = sock->GetHandle();
  std::unique_ptr<ConnectInfo> info(new ConnectInfo);
  info->sock = std::move(sock);
  info->deadline = CNetThread::Now() + g_firstRequestDeadlineUs.load();
  auto old = m_pending.find(fd);
  // A stale entry of a reused descriptor must not close the new connection.
  if (old != m_pending.end()) old->second->sock->Detach();
  // The entry is in the map before the socket is registered, and m_connLock is held across both
  // steps, so a first input event on another thread finds its entry.
  ConnectInfo& entry = *(m_pending[fd] = std::move(info));
  if (RegisterSock(*entry.sock, NetFramework::NET_MASK_INPUT | NetFramework::NET_MASK_TIMEOUT, acceptedWaitUs) < 0) {
    m_pending.erase(fd);
    return -1;
  }
  return 0;
}

// Takes over a descriptor from which the caller may already have read some bytes. On -1 the
// descriptor stays the caller's to close; on 0 it belongs to this side. That is why the refusal
// paths detach the socket before it is destroyed.
int CSessionManager::addNewConnect(int fd, const char* firstBytes, int* mode) {
  const int length = firstBytes ? static_cast<int>(std::strlen(firstBytes)) : 0;
  const int free = freeSlots();
  if (fd < 0 || length > requestBufferSize || free < refuseBelowFree || !roomForLogins() ||
      m_state.load() != stateRunning) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "addNewConnect failed! sock:%d, maxConns:%d \n", fd, free);
    return -1;
  }
  std::unique_ptr<CSockStream> sock(new CSockStream);
  if (sock->Attach(fd) != 0) {
    sock->Detach();
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "attach sock failed!\n");
    return -1;
  }
  if (!firstBytes || !headComplete(firstBytes, length)) {
    std::lock_guard<std::mutex> g(m_connLock);
    std::unique_ptr<ConnectInfo> info(new ConnectInfo);
    info->sock = std::move(sock);
    // The mode is copied because the caller's variable may be gone when handle_input starts the
    // session later.
    if (mode) info->mode = *mode;
    info->deadline = CNetThread::Now() + g_firstRequestDeadlineUs.load();
    // The bytes passed are dropped: the request is read again from the socket, whole.
    auto old = m_pending.find(fd);
    if (old != m_pending.end()) old->second->sock->Detach();
    ConnectInfo& entry = *(m_pending[fd] = std::move(info));
    if (RegisterSock(*entry.sock, NetFramework::NET_MASK_INPUT | NetFramework::NET_MASK_TIMEOUT, handedOverWaitUs) < 0) {
      entry.sock->Detach(); // refused: the descriptor stays the caller's
      m_pending.erase(fd);
      return -1;
    }
    return 0;
  }
  if (!isTunnelRequest(firstBytes, length)) {
    // A session that fails closes the descriptor it was given, and the caller closes a refused one:
    // the session gets a copy, and the original goes once the session has taken over.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The socket object lets go of the original so that it can carry the copy. If starting fails,
    // only the copy is affected and the caller still holds fd.
    sock->Detach();
    if (copy < 0) return -1;
    if (sock->Attach(copy) != 0) {
      sock->Detach();
      ::close(copy);
      return -1;
    }
    if (startSession(sock, firstBytes, length, mode) < 0) return -1;
    ::close(fd);
    return 0;
  }
  if (startSession(sock, firstBytes, length, mode) < 0) {
    // The tunnel manager may have moved the socket out before it failed. Only a socket that is
    // still here is detached, which leaves the descriptor with the caller.
    if (sock) sock->Detach();
    return -1;
  }
  return 0;
}

// The socket is passed by reference so that the caller can see after a failure whether it was
// taken. The record is copied under its lock, so a setConfig running at the same time cannot mix
// old and new values within one session.
int CSessionManager::startSession(std::unique_ptr<CSockStream>& sock, const char* data, int length, int* mode) {
  RtspSvrSessionRecord record;
  {
    std::lock_guard<std::mutex> g(m_configLock);
    record = m_record;
  }
  if (isTunnelRequest(data, length)) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "HTTP Add New Connect!\n");
    CRtspOverHttpSessionManager* tunnels = m_tunnels;
    if (!tunnels || tunnels->takeConnection(data, length, sock) < 0) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "HTTP Adding New Connect failed\n");
      return -1;
    }
    return 0;
  }
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "RTSP Add New Connect!\n");
  CRtspSvrSession* session = new CRtspSvrSession(this, sessionConfigOf(record, record.rtspAuthType));
  bool listed = false;
  {
    // stop() sets the state before it copies the list under this lock: a session is either in its copy
    // or not started at all.
    std::lock_guard<std::mutex> g(m_listLock);
    if (m_state.load() == stateRunning) {
      m_live.push_back(session);
      listed = true;
    }
  }
  // The session was never on the list and never got a descriptor, so it is deleted directly
  // instead of going through collect. The socket stays with the caller.
  if (!listed) {
    delete session;
    return -1;
  }
  // Buffer sizes are set while the socket object still holds the descriptor; zero or less keeps
  // the system's default.
  if (record.tcpSndBufLen > 0) sock->SetSockSendBuf(record.tcpSndBufLen);
  if (record.tcpRcvBufLen > 0) sock->SetSockRecvBuf(record.tcpRcvBufLen);
  // From here the descriptor belongs to the session. Without the detach, the resets below would
  // act on a descriptor the session is using.
  const int fd = sock->Detach();
  if (session->init(fd, data, length, mode) < 0) {
    // The session has ended itself and handed itself to collect, which took it off the list.
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "init rtsp session failed\n");
    std::lock_guard<std::mutex> g(m_listLock);
    // remove compares pointer values only and does nothing when collect has already taken the
    // session off.
    m_live.remove(session);
    sock.reset();
    return -1;
  }
  sock.reset();
  return 0;
}

// The caller must hold m_connLock. An unknown descriptor is ignored, as its entry may already have
// moved on to a session.
void CSessionManager::dropPending(int fd, const char* what) {
  auto it = m_pending.find(fd);
  if (it == m_pending.end()) return;
  // Saved first, because the logging below may change errno.
  const int err = errno;
  STREAMAPP_LOG_ID(this, CModuleLog::levelError, "%s error, socket(fd:%d) status:%d(%s)\n \n", what, fd, err,
                   std::strerror(err));
  RemoveSock(*it->second->sock);
  m_pending.erase(it);
}

// Gathers the request head over as many events as it needs. The deadline is checked only when
// bytes arrive and the head is still incomplete, so a head completed late is still served; a
// silent client ends through handle_input_timeout.
int CSessionManager::handle_input(int fd) {
  std::unique_ptr<ConnectInfo> complete;
  {
    std::lock_guard<std::mutex> g(m_connLock);
    auto it = m_pending.find(fd);
    if (it == m_pending.end()) return 0;
    ConnectInfo& info = *it->second;
    // A head that fills the whole buffer without its blank line is dropped at the next input
    // event, before Recv could be asked for zero bytes.
    if (info.fill >= requestBufferSize) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "request buffer is overflow, fd:%d \n", fd);
      RemoveSock(*info.sock);
      m_pending.erase(it);
      return -1;
    }
    const int n = info.sock->Recv(info.buffer + info.fill, requestBufferSize - info.fill);
    if (n == 0) return 0;
    if (n < 0) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "sock recv failed, fd:%d \n", fd);
      RemoveSock(*info.sock);
      m_pending.erase(it);
      return 0;
    }
    info.fill += n;
    if (!headComplete(info.buffer, info.fill)) {
      // A client that trickles its request is held no longer than the first-request deadline.
      if (CNetThread::Now() > info.deadline) {
        STREAMAPP_LOG_ID(this, CModuleLog::levelError, "first request not complete in time, fd:%d \n", fd);
        RemoveSock(*info.sock);
        m_pending.erase(it);
        return -1;
      }
      return 0;
    }
    // The socket leaves the event loop before the lock is released, so no further input for it
    // comes here while the session starts.
    RemoveSock(*info.sock);
    complete = std::move(it->second);
    m_pending.erase(it);
  }
  // The first request is answered with no lock held: it may take long (a DESCRIBE opens and scans its
  // recording), and the other clients' connections and first requests go on meanwhile. The socket
  // stays open in the entry taken, so its descriptor cannot be reused before the session has it.
  const int rc = startSession(complete->sock, complete->buffer, complete->fill, &complete->mode);
  if (rc < 0 && isTunnelRequest(complete->buffer, complete->fill)) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "adding http connect failed !\n");
  }
  return rc < 0 ? -1 : 0;
}

int CSessionManager::handle_exception(int fd) {
  std::lock_guard<std::mutex> g(m_connLock);
  dropPending(fd, "handle_exception");
  return -1;
}

int CSessionManager::handle_input_timeout(int fd) {
  std::lock_guard<std::mutex> g(m_connLock);
  dropPending(fd, "handle_input_timeout");
  return -1;
}

// The session leaves m_live before it enters the queue. In the other order the sweep could delete
// a session that setConfig or awaitingLogin still reaches through the list.
int CSessionManager::collect(CSvrSessionBase* session) {
  if (!session) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "collect session[%p] to queue\n", static_cast<void*>(session));
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(m_listLock);
    m_live.remove(static_cast<CRtspSvrSession*>(session));
  }
  m_collected.add(session);
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "SessionManager::collect, session=%p\n", static_cast<void*>(session));
  return 0;
}

void CSessionManager::setFirstRequestDeadline(int64_t microseconds) { g_firstRequestDeadlineUs = microseconds; }

void CSessionManager::endOverdueSessions() {
  // The sessions measure in milliseconds: 1500000 microseconds become 1500, and a fraction of a
  // millisecond is cut off.
  const uint64_t limitMs = static_cast<uint64_t>(g_firstRequestDeadlineUs.load() / 1000);
  std::list<CRtspSvrSession*> overdue;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    for (CRtspSvrSession* s : m_live) {
      // Only noted here and ended after the lock is released, because a session that ends goes
      // through collect, which takes m_listLock itself.
      if (s->firstRequestOverdue(limitMs)) overdue.push_back(s);
    }
  }
  // Sessions are deleted only by this timer's sweep, so the copies stay valid while they end.
  for (CRtspSvrSession* s : overdue) {
    if (s->exitByManagerRequest() == 0) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "no request taken in time, session %p ended\n", static_cast<void*>(s));
    }
  }
  if (CRtspOverHttpSessionManager* tunnels = m_tunnels) tunnels->endOverdueSessions(limitMs);
}

// One timer does three jobs in order: end overdue sessions, delete collected ones, and finish a
// shutdown. The last happens only in stateClosing with both the queue and m_live empty.
int64_t CSessionManager::handle_timeout(long id) {
  if (id != m_timer) return 0;
  if (m_state.load() == stateRunning) endOverdueSessions();
  bool empty = m_collected.sweep();
  if (empty) {
    std::lock_guard<std::mutex> g(m_listLock);
    empty = m_live.empty();
  }
  // Must stay the last step, because cleanup closes the handler and handle_close deletes the
  // manager.
  if (empty && m_state.load() == stateClosing) cleanup();
  return 0;
}

// Has an effect only while the manager is running. New sessions use the whole new record, whereas
// live ones are touched only when the SVC flag or the multicast settings change.
void CSessionManager::setConfig(const RtspSvrSessionRecord& record) {
  const int state = m_state.load();
  if (state != stateRunning) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "session status(%d) is invalid \n", state);
    return;
  }
  if (m_timer == 0) {
    m_timer = SetTimer(sweepPeriodUs);
    m_collected.resetTicks();
  }
  RtspSvrSessionRecord previous;
  bool hadRecord;
  {
    std::lock_guard<std::mutex> g(m_configLock);
    previous = m_record;
    hadRecord = m_haveRecord;
    m_record = record;
    m_haveRecord = true;
  }
  // The sessions' own budget answers 503 beyond the same limit the intake counts against.
  CSvrSessionBase::setMaxConnections(record.maxConnections);
  const SvrSessionConfig sessions = sessionConfigOf(record, record.rtspAuthType);
  const SvrSessionConfig tunnelConfig = sessionConfigOf(record, record.rtspOverHttpAuthType);
  if (CRtspOverHttpSessionManager* tunnels = m_tunnels) {
    tunnels->setConfig(tunnelConfig);
  } else {
    m_tunnels = new CRtspOverHttpSessionManager(tunnelConfig);
  }
  // The first record has no earlier one to compare with, so it only sets the multicast baseline
  // for later calls.
  if (!hadRecord) {
    m_appliedMulticast = record.multicast;
    return;
  }
  if (record.multicast == m_appliedMulticast) {
    // With multicast unchanged, a new SVC flag is the only reason to touch live sessions; a change
    // in, say, the packet size waits for the next session.
    if (record.svcFlag == previous.svcFlag) return;
    std::lock_guard<std::mutex> g(m_listLock);
    for (CRtspSvrSession* s : m_live) {
      s->applyConfig(sessions);
      s->setAlgorithm();
    }
    return;
  }
  // Compared before the baseline is overwritten, as afterwards the two tables would be equal.
  const bool sameTable = sameRtpTable(record.multicast, m_appliedMulticast);
  m_appliedMulticast = record.multicast;
  std::list<CRtspSvrSession*> copy;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    for (CRtspSvrSession* s : m_live) s->applyConfig(sessions);
    // The multicast settings differ somewhere outside the RTP table, so no session has lost its
    // destination and none has to end.
    if (sameTable) return;
    copy = m_live;
  }
  // A session whose multicast destination moved cannot follow it: it ends and the client sets up again.
  for (CRtspSvrSession* s : copy) {
    if (s->is_multicast_addr_update() && s->exitByManagerRequest() == 0) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelWarn, "session was killed,  cleanup....\n");
    }
  }
}

// With force, live sessions are told to end; without it they run until they end themselves. Either
// way the manager outlives this call while sessions remain, and the timer completes the shutdown.
void CSessionManager::stop(bool force) {
  {
    std::lock_guard<std::mutex> g(m_connLock);
    // Only unregistered here; the entries themselves stay in the map until the destructor clears
    // it.
    for (auto& p : m_pending) RemoveSock(*p.second->sock);
  }
  m_state = stateStopping;
  // The exchange gives the tunnel manager to exactly one caller and makes later readers of
  // m_tunnels find null.
  if (CRtspOverHttpSessionManager* tunnels = m_tunnels.exchange(nullptr)) {
    tunnels->shutdown(force);
  }
  std::list<CRtspSvrSession*> copy;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    copy = m_live;
  }
  if (force) {
    for (CRtspSvrSession* s : copy) {
      if (s->exitByManagerRequest() == 0) {
        STREAMAPP_LOG_ID(this, CModuleLog::levelWarn, "session was killed,  cleanup....\n");
      }
    }
  }
  // The copy dates from before the forced exits, so sessions that were just ended still lead to
  // the closing state and are deleted by the timer.
  if (copy.empty() && m_collected.size() == 0) {
    cleanup();
  } else {
    m_state = stateClosing;
    // Without a timer nothing would ever sweep the sessions that are left.
    if (m_timer == 0) m_timer = SetTimer(sweepPeriodUs);
  }
}

// Can be reached from stop and from the timer. The state is tested and set under m_closeLock, so
// only the first call kills the timer and closes the handler.
void CSessionManager::cleanup() {
  std::lock_guard<std::mutex> g(m_closeLock);
  if (m_state.load() == stateCleaned) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelWarn, "session manager is cleanup \n");
    return;
  }
  m_state = stateCleaned;
  if (m_timer != 0) KillTimer(m_timer);
  Close();
}

int CSessionManager::handle_close(NetFramework::CNetHandler*) {
  m_collected.deleteAll(); // sessions still waiting go with the manager
  // Requires that the manager was created with new, as CRtspSvr does. Nothing may use it after
  // this.
  delete this;
  return -1;
}

// ---- CRtspSvr ----

CRtspSvr::CRtspSvr() : m_manager(new CSessionManager) { STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "create rtspsvr\n"); }

// The manager is still set only if CRtspSvr::stop did not run; its sessions are then ended by
// force.
CRtspSvr::~CRtspSvr() {
  if (m_manager) {
    CSessionManager* m = m_manager;
    m_manager = nullptr;
    m->stop(true);
  }
  m_acceptor.Close();
}

// Reads the port from the listening socket rather than from the requested address. An IPv6
// listener is asked for an IPv6 address first, and IPv4 is the fallback.
unsigned short CRtspSvr::port() const {
  NetFramework::CSockAddrIPv6 a6;
  if (m_addrKind == 2 && m_acceptor.GetLocalAddr(a6) == 0) return a6.GetPort();
  NetFramework::CSockAddrIPv4 a4;
  if (m_acceptor.GetLocalAddr(a4) == 0) return a4.GetPort();
  return 0;
}

CRtspSvr* CRtspSvr::open(const NetFramework::CSockAddrStorage& addr) {
  if (!addr.IsValid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "listen_addr is invalid \n");
    return nullptr;
  }
  CRtspSvr* svr = new CRtspSvr;
  if (svr->m_acceptor.Open(addr) != 0) {
    STREAMAPP_LOG_ID(svr, CModuleLog::levelError, "open listen failed, port:%d\n", addr.GetPort());
    // Released through Close and not with delete, because handle_close does the deleting.
    svr->Close();
    return nullptr;
  }
  svr->m_addrKind = addr.Kind() == 1 ? 1 : 2;
  STREAMAPP_LOG_ID(svr, CModuleLog::levelInfo, "Start RTSP Server success! listen port: %d\n", svr->port());
  svr->RegisterSock(svr->m_acceptor, NetFramework::NET_MASK_INPUT);
  return svr;
}

// The listener is unregistered first so that no new client arrives during the shutdown. Clearing
// m_manager before stopping it keeps the destructor from stopping it a second time. The server
// object must not be used after this call.
void CRtspSvr::stop(CRtspSvr* svr, bool force) {
  if (!svr) return;
  svr->RemoveSock(svr->m_acceptor);
  if (CSessionManager* m = svr->m_manager) {
    svr->m_manager = nullptr;
    m->stop(force);
  }
  svr->Close();
}

int CRtspSvr::handle_input(int) {
  // Takes what is waiting (a bounded batch), so a burst of clients is not served one poll at a time.
  for (int i = 0; i < 64; ++i) {
    std::unique_ptr<CSockStream> sock(new CSockStream);
    if (m_acceptor.Accept(*sock) != 0) break;
    // The result is ignored because the manager owns the socket either way. Without a manager, the
    // accepted socket goes with its pointer at the end of the pass.
    if (m_manager) m_manager->addNewConnect(std::move(sock));
  }
  return 0;
}

int CRtspSvr::handle_close(NetFramework::CNetHandler*) {
  delete this;
  return -1;
}

// ---- CSessionEventHandler ----

void CSessionEventHandler::handleEvent(int event, const RtspSessionStateInfo* info) {
  STREAMAPP_LOG(CModuleLog::levelInfo, "notify Event = %d start \n", event);
  Component::TComPtr<Manager::IEventManager> events =
      Component::createComponentObject<Manager::IEventManager>(Component::localClassID, Component::localServerInfo);
  if (!events) {
    STREAMAPP_LOG(CModuleLog::levelError, "get event manager failed\n");
    return;
  }
  if (!info) return;
  Json::Value body;
  body["Device"] = info->clientAddress;
  body["UserAgent"] = info->userAgent;
  if (event == 1 || event == 2) {
    static const char* const kinds[] = {"Main", "Extra1", "Extra2"};
    // The subtype indexes the three names above, so anything outside 0 to 2 is rejected before the
    // lookup.
    if (info->subtype < 0 || info->subtype > 2) {
      STREAMAPP_LOG(CModuleLog::levelError, "Unrecongenized StreamType %d \n", info->subtype);
      return;
    }
    body["StreamType"] = kinds[info->subtype];
    // Channels count from 1 in the session info and from 0 in the notification, so channel 1 is
    // sent as 0. Events 1 and 2 share this name; the next argument is 1 for state 2 and 0 for any
    // other state.
    events->notify("RtspSessionDisconnect", info->channel - 1, info->state == 2 ? 1 : 0, 0, body);
  } else if (event == 3) {
    // A client's URL can carry credentials, so it is redacted before it goes to event subscribers.
    body["Url"] = redactSecrets(info->url);
    char id[32];
    // The session's address, written in decimal, serves as the id, so events of one session carry
    // the same text. Once a session is deleted, a later one may get the same id.
    std::snprintf(id, sizeof id, "%ld", reinterpret_cast<long>(info->session));
    body["SessionId"] = id;
    body["UrlType"] = info->streamKind;
    body["State"] = info->method;
    events->notify("RtspSessionState", info->channel - 1, 4, 0, body);
  } else {
    STREAMAPP_LOG(CModuleLog::levelWarn, "unknown Event, igored.\n");
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "notify Event = %d end \n", event);
}

} // namespace StreamApp
} // namespace Orvex
