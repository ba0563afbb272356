#include "Protocol/Connection.h"

#include "common/Log.h"

#include <cerrno>
#include <cstring>

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Locks, in the order they are taken: a connection's m_mutex (what it guards is said beside each
// field in Connection.h), then the send workers' m_lock (a connection is posted under its own
// lock; a worker leaves m_lock before it takes a connection's). Neither is held over a send or a
// callback to the owner.

namespace Orvex {
namespace Kelm {

using NetFramework::CSockAddr;
using NetFramework::CSockAddrIPv4;
using NetFramework::CSockAddrIPv6;
using NetFramework::CSockAddrStorage;

CConnection::CConnection(const ConnCallback& callback)
    : m_state(connInit), m_pktNum(0), m_bufferedSize(0), m_cur_sent(0),
      m_callback(callback), m_recvBufSize(CProtoParser::defaultBufSize), m_sendBufSize(minSendBufSize),
      m_noDelay(false), m_sendFull(false), m_blockingConnect(false), m_connectTimeout(2000), m_connectSem(0),
      m_remotePort(0) {
  m_remoteIp[0] = '\0';
}

CConnection::~CConnection() {
  m_sock.Close();
}

bool CConnection::setConnectTimeout(uint32_t timeoutMs, bool blocking) {
  Infra::CMutexGuard guard(m_mutex);
  if (m_state != connInit || m_sock.GetHandle() >= 0) {
    return false;
  }
  m_connectTimeout = timeoutMs;
  m_blockingConnect = blocking;
  return true;
}

bool CConnection::setSendBufSize(uint32_t size) {
  Infra::CMutexGuard guard(m_mutex);
  m_sendBufSize = size < minSendBufSize ? uint32_t(minSendBufSize) : size;
  if (m_sock.GetHandle() >= 0) {
    m_sock.SetSockSendBuf(int(m_sendBufSize));
  }
  return true;
}

bool CConnection::setRecvBufSize(uint32_t size) {
  Infra::CMutexGuard guard(m_mutex);
  m_recvBufSize = size;
  if (m_sock.GetHandle() >= 0) {
    if (m_sock.SetSockRecvBuf(int(size)) < 0) {
      logWarn("CConnection::setRecvBufSize %d error!\n", __LINE__);
      return false;
    }
    int got = m_sock.GetSockRecvBuf();
    if (got > 0) {
      m_recvBufSize = uint32_t(got);
    }
  }
  return true;
}

bool CConnection::setNoDelay(bool on) {
  Infra::CMutexGuard guard(m_mutex);
  m_noDelay = on;
  if (m_sock.GetHandle() >= 0) {
    m_sock.SetSockNoDelay(on ? 1 : 0);
  }
  return true;
}

int CConnection::getState() {
  Infra::CMutexGuard guard(m_mutex);
  return m_state;
}

uint32_t CConnection::getRecvBufSize() {
  Infra::CMutexGuard guard(m_mutex);
  return m_recvBufSize;
}

bool CConnection::isSendFull() {
  Infra::CMutexGuard guard(m_mutex);
  return m_sendFull;
}

uint32_t CConnection::queuedPkts() {
  Infra::CMutexGuard guard(m_mutex);
  return m_pktNum;
}

void CConnection::report(int event, const PacketPtr& pkt) {
  if (!m_callback.empty()) {
    m_callback(event, pkt);
  }
}

void CConnection::dropSocket() {
  if (m_sock.GetHandle() < 0) {
    return;
  }
  RemoveSock(m_sock);
  if (m_sending || m_receiving) {
    // A send or receive outside the lock still uses the descriptor: it fails from now on, and
    // the last of them closes it when it is back, so that the number cannot be reused under it.
    ::shutdown(m_sock.GetHandle(), SHUT_RDWR);
    m_dropDeferred = true;
    return;
  }
  m_dropDeferred = false;
  m_sock.Close();
}

void CConnection::closeDroppedSocket() {
  if (!m_dropDeferred || m_sending || m_receiving) {
    return;
  }
  m_dropDeferred = false;
  if (m_sock.GetHandle() >= 0) {
    m_sock.Close();
  }
}

int CConnection::connect(const CSockAddr* remote, const CSockAddr* local) {
  if (remote == nullptr) {
    return -1;
  }
  m_mutex.enter();
  switch (remote->GetType()) {
  case NetFramework::SOCKADDR_TYPE_IPV4: {
    const CSockAddrIPv4* a = static_cast<const CSockAddrIPv4*>(remote);
    a->GetIpStr(m_remoteIp, sizeof m_remoteIp);
    m_remotePort = a->GetPort();
    break;
  }
  case NetFramework::SOCKADDR_TYPE_IPV6: {
    const CSockAddrIPv6* a = static_cast<const CSockAddrIPv6*>(remote);
    a->GetIpStr(m_remoteIp, sizeof m_remoteIp);
    m_remotePort = a->GetPort();
    break;
  }
  default: {
    const CSockAddrStorage* a = static_cast<const CSockAddrStorage*>(remote);
    a->GetHostName(m_remoteIp, sizeof m_remoteIp);
    m_remotePort = a->GetPort();
    break;
  }
  }
  m_remoteIp[sizeof m_remoteIp - 1] = '\0';
  if (m_state != connInit || m_sock.GetHandle() >= 0) {
    logWarn("CConnection::connect %d error, the sock is valid or state is not connInit, remote ip:%s, remote port:%d!\n",
            __LINE__, m_remoteIp, int(m_remotePort));
    m_mutex.leave();
    return -1;
  }
  if (m_sock.Connect(*remote, local) < 0) {
    logError("CConnection::connect %d, connect error!\n", __LINE__);
    m_sock.Close();
    m_mutex.leave();
    return -1;
  }
  m_state = connConnecting;
  RegisterSock(m_sock, NetFramework::NET_MASK_OUTPUT | NetFramework::NET_MASK_EXCEPTION, int(m_connectTimeout * 1000));
  bool blocking = m_blockingConnect;
  m_mutex.leave();
  if (!blocking) {
    return 0;
  }
  m_connectSem.pend();
  Infra::CMutexGuard guard(m_mutex);
  return m_state == connConnected ? 0 : -1;
}

int CConnection::procconnconnConnecting() {
  m_mutex.enter();
  bool connected = m_sock.GetConnectStatus() == 0;
  if (connected) {
    m_state = connConnected;
    m_sock.SetSockNoDelay(m_noDelay ? 1 : 0);
    if (m_sendBufSize < minSendBufSize) {
      m_sendBufSize = minSendBufSize;
    }
    m_sock.SetSockSendBuf(int(m_sendBufSize));
    setRecvBufSize(m_recvBufSize);
    DisableSockOutput(m_sock);
    RegisterSock(m_sock, NetFramework::NET_MASK_INPUT, 0);
  } else {
    logWarn("CConnection::procconnconnConnecting %d, %p connect to:%s error!\n", __LINE__, static_cast<void*>(this),
            m_remoteIp);
    dropSocket();
    m_state = connBroken;
  }
  bool blocking = m_blockingConnect;
  m_mutex.leave();
  if (blocking) {
    m_connectSem.post();
  } else {
    report(connected ? connEventConnected : connEventBroken);
  }
  return -1;
}

int CConnection::handle_output(int fd) {
  m_mutex.enter();
  if (fd != m_sock.GetHandle()) {
    m_mutex.leave();
    return -1;
  }
  int state = m_state;
  m_mutex.leave();
  if (state == connConnected) {
    return sendPkt(nullptr) < 0 ? -1 : 0;
  }
  if (state == connConnecting) {
    return procconnconnConnecting();
  }
  return -1;
}

int CConnection::handle_output_timeout(int fd) {
  m_mutex.enter();
  bool notify = false;
  bool post = false;
  if (fd == m_sock.GetHandle()) {
    logWarn("CConnection::handle_output_timeout %d, %p connect to:%s timeout!\n", __LINE__, static_cast<void*>(this),
            m_remoteIp);
    dropSocket();
    if (m_state == connConnecting) {
      m_state = connBroken;
      post = m_blockingConnect;
      notify = !m_blockingConnect;
    }
  }
  m_mutex.leave();
  if (post) {
    m_connectSem.post();
  }
  if (notify) {
    report(connEventBroken);
  }
  return -1;
}

int CConnection::handle_exception(int fd) {
  m_mutex.enter();
  bool notify = false;
  bool post = false;
  if (fd == m_sock.GetHandle()) {
    if (m_state == connConnecting) {
      logWarn("CConnection::handle_exception %d, %p connect to:%s exception!\n", __LINE__, static_cast<void*>(this),
              m_remoteIp);
    }
    RemoveSock(m_sock);
    if (m_state == connConnecting && m_blockingConnect) {
      post = true;
    } else if (m_state != connBroken && m_state != connClosed && m_state != connClosing) {
      m_state = connBroken;
      notify = true;
    }
  }
  m_mutex.leave();
  if (post) {
    m_connectSem.post();
  }
  if (notify) {
    report(connEventBroken);
  }
  return 0;
}

int CConnection::handle_exception_timeout(int) {
  return 0;
}

int CConnection::handle_input(int fd) {
  m_mutex.enter();
  if (fd != m_sock.GetHandle() || m_dropDeferred) {
    m_mutex.leave();
    return 0;
  }
  // The receive runs outside the lock: a drop meanwhile only shuts the socket down, and the
  // descriptor is closed once this is back (closeDroppedSocket).
  m_receiving = true;
  const uint32_t wanted = m_recvBufSize;
  m_mutex.leave();
  if (wanted != m_parser.getBufSize()) {
    m_parser.setBufSize(wanted);
    Infra::CMutexGuard guard(m_mutex);
    m_recvBufSize = m_parser.getBufSize();
  }
  bool failed = false;
  for (;;) {
    uint32_t size = m_parser.getBufSize();
    int n = m_sock.Recv(reinterpret_cast<char*>(m_parser.getBuffer()), int(size));
    if (n > 0) {
      if (m_parser.parse(uint32_t(n)) < 0) {
        failed = true;
        break;
      }
      while (PacketPtr pkt = m_parser.popMessage()) {
        report(connEventMessage, pkt);
      }
      if (uint32_t(n) == size) {
        continue;
      }
      break;
    }
    failed = n < 0;
    break;
  }
  m_mutex.enter();
  m_receiving = false;
  if (!failed) {
    closeDroppedSocket();
    m_mutex.leave();
    return 0;
  }
  bool notify = false;
  dropSocket();
  if (m_state == connConnected) {
    m_state = connBroken;
    notify = true;
  }
  m_mutex.leave();
  if (notify) {
    report(connEventBroken);
  }
  return 0;
}

int CConnection::send(PacketPtr pkt) {
  if (!pkt) {
    logWarn("CConnection::send %d error, pkt = null\n", __LINE__);
    return -1;
  }
  return sendPkt(&pkt);
}

namespace {

// Sends what is left of a message's runs after its first `sent` bytes, in one call: the bytes
// taken, 0 when the socket takes nothing now, -1 on failure.
int sendRuns(int fd, const PacketSegment* runs, int count, uint32_t sent) {
  iovec parts[maxPacketSegments];
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (sent >= runs[i].length) {
      sent -= runs[i].length;
      continue;
    }
    parts[n].iov_base = const_cast<uint8_t*>(runs[i].data + sent);
    parts[n].iov_len = runs[i].length - sent;
    sent = 0;
    ++n;
  }
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = size_t(n);
  const ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
  if (w >= 0) {
    return int(w);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return 0;
  }
  logWarn("CConnection::sendRuns %d, send failed! %s\n", __LINE__, std::strerror(errno));
  return -1;
}

} // namespace

// Threads of the client's own that copy large messages into their sockets, so that pieces for
// several nodes are copied at once, whichever event threads their sockets are watched by. Only
// the first part of a message goes this way: once a socket is full, its event thread takes over.
//
// Waking a sleeping worker costs its waker more than the wake-up: the worker is often placed on
// the waker's processor and takes it for the whole copy, so that a writer handing out a strip is
// stopped for a piece's copy. So a worker whose queue ran dry keeps looking for a while, long
// enough to span the gap between the strips of a write, and a post wakes a sleeping worker only
// for a message that no looking worker will take. A worker looks by short sleeps, not by
// spinning: a strip is taken a little later, for a small share of a processor per worker.
class CConnection::SendWorkers {
public:
  static SendWorkers& instance() {
    static SendWorkers workers;
    return workers;
  }
  void post(CConnection* conn) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_ready.push_back(conn);
      m_queued.store(m_ready.size(), std::memory_order_relaxed);
      if (m_threads.empty()) {
        // Enough for the pieces of a strip (4 + 2, and more) to be copied at once where the
        // processors allow: with fewer, the last pieces of every strip wait for the first.
        const unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency() / 2));
        m_looking = n;
        for (unsigned i = 0; i < n; ++i) m_threads.emplace_back([this] { loop(); });
      }
      if (m_ready.size() > m_looking && m_asleep > 0) {
        --m_asleep;
        ++m_looking;
        ++m_woken;
        wake = true;
      }
    }
    if (wake) m_wake.notify_one();
  }
  ~SendWorkers() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
      m_stopping.store(true, std::memory_order_relaxed);
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
  }

private:
  // How long a worker whose queue ran dry keeps looking, and how often it looks meanwhile.
  static constexpr auto lookFor = std::chrono::microseconds(2000);
  static constexpr auto lookEvery = std::chrono::microseconds(100);

  void loop() {
    pthread_setname_np(pthread_self(), "ConnSend");
#ifdef PR_SET_TIMERSLACK
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); // its looks come when due, not up to 50 us late
#endif
    std::unique_lock<std::mutex> g(m_lock);
    auto lookUntil = std::chrono::steady_clock::now() + lookFor;
    for (;;) {
      if (!m_ready.empty()) {
        CConnection* conn = m_ready.front();
        m_ready.pop_front();
        m_queued.store(m_ready.size(), std::memory_order_relaxed);
        --m_looking;
        g.unlock();
        conn->workerDrain(); // a posted connection stays alive until this has run
        lookUntil = std::chrono::steady_clock::now() + lookFor;
        g.lock();
        ++m_looking;
        continue;
      }
      if (m_stop) return;
      if (std::chrono::steady_clock::now() < lookUntil) {
        g.unlock();
        while (m_queued.load(std::memory_order_relaxed) == 0 && !m_stopping.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < lookUntil) {
          std::this_thread::sleep_for(lookEvery);
        }
        g.lock();
        continue;
      }
      --m_looking;
      ++m_asleep;
      m_wake.wait(g, [this] { return m_woken > 0 || m_stop; });
      if (m_woken > 0) {
        --m_woken;
      } else {
        --m_asleep;
        ++m_looking;
      }
      lookUntil = std::chrono::steady_clock::now() + lookFor;
    }
  }
  std::mutex m_lock;                  // guards the fields below but the atomics
  std::condition_variable m_wake;
  std::deque<CConnection*> m_ready;
  std::vector<std::thread> m_threads;
  unsigned m_looking = 0;             // workers not asleep and not sending: each takes a message soon
  unsigned m_asleep = 0;              // workers waiting on m_wake and not yet told to wake
  unsigned m_woken = 0;               // told to wake, not yet up (counted in m_looking)
  bool m_stop = false;
  std::atomic<size_t> m_queued{0};    // m_ready's size, written under m_lock, for the looking workers
  std::atomic<bool> m_stopping{false}; // m_stop, for them
};

void CConnection::workerDrain() {
  m_mutex.enter();
  m_posted = false;
  if (m_sending || m_state != connConnected) {
    if (m_closeDeferred && !m_sending && m_reporting == 0) {
      finishClose(); // leaves the lock; the owner may delete this connection
      return;
    }
    m_mutex.leave();
    return;
  }
  drainQueue(false); // leaves the lock
}

void CConnection::wantOutput(bool on) {
  // Each change wakes the pool's poll: made only when the interest really changes.
  if (on == m_outputWanted) {
    return;
  }
  m_outputWanted = on;
  if (on) {
    RegisterSock(m_sock, NetFramework::NET_MASK_OUTPUT, 0);
  } else {
    DisableSockOutput(m_sock);
  }
}

bool CConnection::Queued::encode(const PacketPtr& p) {
  pkt = p;
  count = p->encodeSegments(runs);
  size = 0;
  for (int i = 0; i < count; ++i) {
    size += runs[i].length;
  }
  return count > 0 && size > 0;
}

int CConnection::sendPkt(PacketPtr* pkt) {
  m_mutex.enter();
  if (m_state != connConnected) {
    m_mutex.leave();
    return -1;
  }
  if (pkt != nullptr) {
    if (!m_queue.empty() &&
        (m_sendFull || m_pktNum >= maxQueuedPkts || m_bufferedSize > maxQueuedBytes)) {
      logInfo("CConnection::sendPkt %d error, %p too many packet is buffered,remote ip:%s, pkt num:%u, size:%u!\n",
              __LINE__, static_cast<void*>(this), m_remoteIp, m_pktNum, m_bufferedSize);
      m_sendFull = true;
      m_mutex.leave();
      return 0;
    }
    Queued q;
    if (!q.encode(*pkt)) {
      m_mutex.leave();
      return -1;
    }
    const bool wasEmpty = m_queue.empty();
    const uint32_t size = q.size;
    m_bufferedSize += size;
    m_queue.push_back(std::move(q));
    ++m_pktNum;
    // Behind other messages, or while a send runs, the one sending takes it. A large message is
    // left to a send worker, so that the caller (which may hand pieces to several connections
    // in turn) does not copy it into the socket itself.
    if (!wasEmpty || m_sending) {
      m_mutex.leave();
      return 1;
    }
    if (size > directSendMax) {
      if (!m_posted) {
        m_posted = true;
        SendWorkers::instance().post(this);
      }
      m_mutex.leave();
      return 1;
    }
  } else if (m_sending || m_posted) {
    // The thread that sends (or a send worker, soon) goes on until the queue is empty or the
    // socket is full, and then asks for output again itself.
    wantOutput(false);
    m_mutex.leave();
    return 1;
  }
  return drainQueue(pkt != nullptr); // leaves the lock
}

int CConnection::drainQueue(bool callersOwn) {
  int result = 1;
  bool reportBroken = false;
  bool reportRoom = false;
  // Messages taken off the queue, let go of outside the lock: the last handle of one may tell
  // the owner of its bytes that they are free.
  std::vector<PacketPtr> done;
  m_sending = true;
  while (m_state == connConnected && !m_queue.empty()) {
    // The bytes are read outside the lock, so that queueing never waits for a send; the queue
    // entry holds the message meanwhile, and a close waits for the sender (dropSocket,
    // handle_close).
    const Queued& front = m_queue.front();
    const PacketSegment* runs = front.runs; // stays put: only the sender takes the front off
    const int count = front.count;
    const uint32_t size = front.size;
    const int fd = m_sock.GetHandle();
    const uint32_t sent = m_cur_sent;
    m_mutex.leave();
    const int n = sendRuns(fd, runs, count, sent);
    m_mutex.enter();
    if (m_state != connConnected) {
      break;
    }
    if (n > 0) {
      m_cur_sent += uint32_t(n);
      if (m_cur_sent < size) {
        continue;
      }
      m_bufferedSize -= size;
      done.push_back(std::move(m_queue.front().pkt));
      m_queue.pop_front();
      --m_pktNum;
      m_cur_sent = 0;
      if (m_queue.empty()) {
        wantOutput(false);
        if (m_sendFull) {
          m_sendFull = false;
          reportRoom = true;
        }
      } else if (m_sendFull && m_pktNum <= roomPkts && m_bufferedSize <= roomBytes) {
        m_sendFull = false;
        reportRoom = true;
      }
      if (callersOwn && !m_queue.empty()) {
        // What others queued meanwhile goes with a pool thread, which reports its failures.
        wantOutput(true);
        break;
      }
    } else if (n == 0) {
      wantOutput(true);
      break;
    } else {
      logError("CConnection::sendPkt %d error, num is %d, m_cur_pkt is %llu, m_cur_pkt_total_size is %d\n", __LINE__, n,
               (unsigned long long)(uintptr_t)runs[0].data, int(size));
      m_state = connBroken;
      m_sending = false;
      dropSocket();
      result = -1;
      if (callersOwn) {
        // The caller hears of it from the result and takes its message back: it is not kept.
        m_bufferedSize -= size;
        done.push_back(std::move(m_queue.front().pkt));
        m_queue.pop_front();
        --m_pktNum;
        m_cur_sent = 0;
      } else {
        reportBroken = true;
      }
      break;
    }
  }
  m_sending = false;
  closeDroppedSocket();
  if (m_closeDeferred && !m_posted && m_reporting == 0) {
    finishClose(); // leaves the lock; the owner may delete this connection
    return result;
  }
  if (!reportBroken && !reportRoom) {
    m_mutex.leave();
    return result;
  }
  // The owner hears of it outside the lock; a close meanwhile waits for that (handle_close), as
  // its closed report lets the owner delete this connection.
  ++m_reporting;
  m_mutex.leave();
  done.clear();
  report(reportBroken ? connEventBroken : connEventRoom);
  m_mutex.enter();
  --m_reporting;
  if (m_closeDeferred && !m_sending && !m_posted && m_reporting == 0) {
    finishClose(); // leaves the lock; the owner may delete this connection
    return result;
  }
  m_mutex.leave();
  return result;
}

int CConnection::handle_close(NetFramework::CNetHandler*) {
  m_mutex.enter();
  dropSocket();
  if (m_sending || m_posted || m_reporting > 0) {
    // The sender (or the send worker this connection waits for) finishes the close: until then
    // the queued bytes, and the buffers they are read from, are still in use. So does one that
    // still tells the owner of a break or of room.
    m_closeDeferred = true;
    m_mutex.leave();
    return 0;
  }
  finishClose();
  return 0;
}

void CConnection::finishClose() {
  std::deque<Queued> dropped;
  m_closeDeferred = false;
  dropped.swap(m_queue);
  m_pktNum = 0;
  m_bufferedSize = 0;
  m_cur_sent = 0;
  m_state = connClosed;
  m_mutex.leave();
  dropped.clear();
  report(connEventClosed);
}

void CConnection::close() {
  m_mutex.enter();
  if (m_state == connClosing || m_state == connClosed) {
    m_mutex.leave();
    return;
  }
  m_state = connClosing;
  m_mutex.leave();
  Close();
}

} // namespace Kelm
} // namespace Orvex
