/*
 * Keeps one record for each multicast address and port, so that callers sending to the same group
 * share one data channel. attach finds the record and counts another user, or else checks the
 * configuration, opens a socket and hands its descriptor to the single send-only transport
 * channel. detach undoes this when the count reaches zero, so each successful attach needs one
 * detach. m_lock guards the records and m_lastChannelId in the calls made after construction.
 */
#include "StreamApp/RtspMulticastService.h"

#include "StreamApp/RtspLog.h"

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;
using StreamSvr::CTransportChannelIndepent;

CRtspMulticastService::CRtspMulticastService(const std::vector<MulticastEntry>& configured)
    : m_lastChannelId(0),
      m_channel(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly),
                [](CTransportChannelIndepent* c) { CTransportChannelIndepent::destroy(c); }),
      m_configured(configured) {}

CRtspMulticastService::~CRtspMulticastService() {
  // The channel closes the descriptors of the groups still in it.
  m_channel.reset();
  m_groups.clear();
}

bool CRtspMulticastService::isConfigured(const MulticastGroupAddr& addr) const {
  for (const MulticastEntry& e : m_configured) {
    // The port range is half open: an entry at 5000 admits 5000 up to, but not including, 5000 +
    // portsPerEntry. A disabled entry admits nothing.
    if (e.enable && e.multicastAddr == addr.multicastAddr && addr.port >= e.port && addr.port < e.port + portsPerEntry)
      return true;
  }
  return false;
}

std::list<CRtspMulticastService::MulticastGroup>::iterator CRtspMulticastService::find(const MulticastGroupAddr& addr) {
  for (auto it = m_groups.begin(); it != m_groups.end(); ++it)
    if (it->multicastAddr == addr.multicastAddr && it->port == addr.port) return it;
  return m_groups.end();
}

// channelId is read as well as written: a new group is registered under the caller's value, while
// a group already present overwrites it with the id it was first given.
bool CRtspMulticastService::attach(int& channelId, const MulticastGroupAddr& addr,
                                   std::shared_ptr<CTransportChannelIndepent>& channel) {
  Infra::CMutexGuard g(m_lock);
  auto it = find(addr);
  if (it != m_groups.end()) {
    channelId = it->channelId;
    STREAMAPP_LOG(CModuleLog::levelInfo, "CRtspMulticastService::attach channelId :[%d].\n", channelId);
    ++it->refCount;
  } else {
    if (!isConfigured(addr)) {
      STREAMAPP_LOG(CModuleLog::levelError, "multicast group [%s:%d] is not configured\n", addr.multicastAddr.c_str(),
                    addr.port);
      return false;
    }
    std::shared_ptr<NetFramework::CSockDgram> sock(new NetFramework::CSockDgram);
    NetFramework::CSockAddrIPv4 local("0.0.0.0", static_cast<unsigned short>(addr.port));
    // The cast above wraps a port that is out of range (65536 becomes 0), so the original value is
    // tested before Open can run.
    if (addr.port <= 0 || addr.port > 65535 || sock->Open(&local, true) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "sock->Open fail! addr[%s:%d]\n", addr.multicastAddr.c_str(), addr.port);
      return false;
    }
    m_lastChannelId = channelId;
    // The descriptor passes to the transport channel, which closes it with the data channel.
    const int fd = sock->GetHandle();
    sock->Detach();
    m_channel->addDataChannel(fd, m_lastChannelId, addr.multicastAddr.c_str(), addr.port, true);
    m_channel->setChannelOption(m_lastChannelId, CTransportChannelIndepent::optTTL, addr.ttl);
    m_groups.push_back({addr.multicastAddr, addr.port, addr.ttl, sock, m_lastChannelId, 1});
  }
  channel = m_channel;
  return true;
}

bool CRtspMulticastService::detach(const MulticastGroupAddr& addr) {
  Infra::CMutexGuard g(m_lock);
  auto it = find(addr);
  if (it == m_groups.end()) return false;
  if (--it->refCount == 0) {
    m_channel->removeDataChannel(it->channelId);
    m_groups.erase(it);
    // The id is cleared only with the last group; while another group remains it keeps its value,
    // even if it names the group just removed.
    if (m_groups.empty()) m_lastChannelId = 0;
  }
  return true;
}

int CRtspMulticastService::lastChannelId() {
  Infra::CMutexGuard g(m_lock);
  return m_lastChannelId;
}

int CRtspMulticastService::groupCount() {
  Infra::CMutexGuard g(m_lock);
  return static_cast<int>(m_groups.size());
}

int CRtspMulticastService::refCount(const MulticastGroupAddr& addr) {
  Infra::CMutexGuard g(m_lock);
  auto it = find(addr);
  return it == m_groups.end() ? 0 : it->refCount;
}

} // namespace StreamApp
} // namespace Orvex
