#include "Protocol/Connection.h"

#include "common/Log.h"

#include <cstring>

namespace Orvex {
namespace Kelm {

using NetFramework::CSockAddr;
using NetFramework::CSockAddrIPv4;
using NetFramework::CSockAddrIPv6;
using NetFramework::CSockAddrStorage;

CConnection::CConnection(const ConnCallback& callback)
    : m_state(connInit), m_pktNum(0), m_bufferedSize(0), m_cur_pkt(nullptr), m_cur_pkt_total_size(0), m_cur_sent(0),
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
  if (m_sock.GetHandle() >= 0) {
    RemoveSock(m_sock);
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
  if (fd != m_sock.GetHandle()) {
    return 0;
  }
  uint32_t wanted = getRecvBufSize();
  if (wanted != m_parser.getBufSize()) {
    m_parser.setBufSize(wanted);
    Infra::CMutexGuard guard(m_mutex);
    m_recvBufSize = m_parser.getBufSize();
  }
  for (;;) {
    uint32_t size = m_parser.getBufSize();
    int n = m_sock.Recv(reinterpret_cast<char*>(m_parser.getBuffer()), int(size));
    if (n > 0) {
      if (m_parser.parse(uint32_t(n)) < 0) {
        break;
      }
      while (PacketPtr pkt = m_parser.popMessage()) {
        report(connEventMessage, pkt);
      }
      if (uint32_t(n) == size) {
        continue;
      }
      return 0;
    }
    if (n == 0) {
      return 0;
    }
    break;
  }
  m_mutex.enter();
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

int CConnection::sendPkt(PacketPtr* pkt) {
  m_mutex.enter();
  if (m_state != connConnected) {
    m_mutex.leave();
    return -1;
  }
  int result = 1;
  bool reportBroken = false;
  bool reportRoom = false;
  if (pkt == nullptr) {
    while (m_cur_pkt != nullptr) {
      int n = m_sock.Send(reinterpret_cast<const char*>(m_cur_pkt) + m_cur_sent, int(m_cur_pkt_total_size - m_cur_sent));
      if (n > 0) {
        m_cur_sent += uint32_t(n);
        if (m_cur_sent < m_cur_pkt_total_size) {
          continue;
        }
        m_bufferedSize -= m_cur_pkt_total_size;
        m_queue.pop_front();
        --m_pktNum;
        m_cur_pkt = nullptr;
        m_cur_pkt_total_size = 0;
        m_cur_sent = 0;
        if (m_queue.empty()) {
          DisableSockOutput(m_sock);
          m_sendFull = false;
          reportRoom = true;
          break;
        }
        const PacketPtr& head = m_queue.front();
        m_cur_pkt = head->encode();
        m_cur_pkt_total_size = head->encodedSize();
        if (m_sendFull && m_pktNum <= roomPkts && m_bufferedSize <= roomBytes) {
          m_sendFull = false;
          reportRoom = true;
        }
      } else if (n == 0) {
        break;
      } else {
        m_state = connBroken;
        dropSocket();
        result = -1;
        reportBroken = true;
        break;
      }
    }
  } else if (m_queue.empty()) {
    const uint8_t* bytes = (*pkt)->encode();
    uint32_t size = (*pkt)->encodedSize();
    if (bytes == nullptr || size == 0) {
      m_mutex.leave();
      return -1;
    }
    int n = m_sock.Send(reinterpret_cast<const char*>(bytes), int(size));
    if (n < 0) {
      logError("CConnection::sendPkt %d error, num is %d, m_cur_pkt is %llu, m_cur_pkt_total_size is %d\n", __LINE__,
               n, (unsigned long long)(uintptr_t)bytes, int(size));
      m_state = connBroken;
      dropSocket();
      m_mutex.leave();
      return -1;
    }
    if (uint32_t(n) < size) {
      m_cur_pkt = bytes;
      m_cur_pkt_total_size = size;
      m_cur_sent = uint32_t(n);
      m_queue.push_back(*pkt);
      ++m_pktNum;
      m_bufferedSize += size;
      RegisterSock(m_sock, NetFramework::NET_MASK_OUTPUT, 0);
    }
  } else {
    if (!m_sendFull && m_pktNum < maxQueuedPkts && m_bufferedSize <= maxQueuedBytes) {
      if ((*pkt)->encode() == nullptr) {
        m_mutex.leave();
        return -1;
      }
      m_queue.push_back(*pkt);
      ++m_pktNum;
      m_bufferedSize += (*pkt)->encodedSize();
    } else {
      logInfo("CConnection::sendPkt %d error, %p too many packet is buffered,remote ip:%s, pkt num:%u, size:%u!\n",
              __LINE__, static_cast<void*>(this), m_remoteIp, m_pktNum, m_bufferedSize);
      m_sendFull = true;
      m_mutex.leave();
      return 0;
    }
  }
  m_mutex.leave();
  if (reportBroken) {
    report(connEventBroken);
  } else if (reportRoom) {
    report(connEventRoom);
  }
  return result;
}

int CConnection::handle_close(NetFramework::CNetHandler*) {
  std::deque<PacketPtr> dropped;
  m_mutex.enter();
  dropSocket();
  dropped.swap(m_queue);
  m_pktNum = 0;
  m_bufferedSize = 0;
  m_cur_pkt = nullptr;
  m_cur_pkt_total_size = 0;
  m_cur_sent = 0;
  m_state = connClosed;
  m_mutex.leave();
  dropped.clear();
  report(connEventClosed);
  return 0;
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
