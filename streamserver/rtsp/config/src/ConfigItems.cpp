/*
 * Gives the multicast record its value semantics: it owns three heap tables of entries, and
 * copying, assigning and destroying go through a deep copy and a matching free. A table left null
 * by a copy or a clear has the count 0, and comparison relies on the counts to walk two records
 * side by side.
 */
#include "StreamApp/ConfigItems.h"

#include "StreamApp/RtspLog.h"

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// The caller owns the result and frees it with delete[]. A null source or a count of 0 or less
// gives null.
MulticastEntry* copyTable(const MulticastEntry* from, int32_t count) {
  if (!from || count <= 0) return nullptr;
  MulticastEntry* to = new MulticastEntry[static_cast<size_t>(count)];
  for (int32_t i = 0; i < count; ++i) to[i] = from[i];
  return to;
}

} // namespace

CMulticastConfig::CMulticastConfig(const CMulticastConfig& other) : IConfigItems() { assign(other); }

CMulticastConfig& CMulticastConfig::operator=(const CMulticastConfig& other) {
  // Self-assignment would otherwise free the very tables it is about to copy. The clear comes
  // first because assign overwrites the pointers without freeing them.
  if (this != &other) {
    clear();
    assign(other);
  }
  return *this;
}

CMulticastConfig::~CMulticastConfig() { clear(); }

void CMulticastConfig::assign(const CMulticastConfig& other) {
  m_rtp_multicast = copyTable(other.m_rtp_multicast, other.m_rtp_element_size);
  // The count follows the copied table: a source with count 3 but a null table gives null and 0
  // here.
  m_rtp_element_size = m_rtp_multicast ? other.m_rtp_element_size : 0;
  m_ts_multicast = copyTable(other.m_ts_multicast, other.m_ts_element_size);
  m_ts_element_size = m_ts_multicast ? other.m_ts_element_size : 0;
  m_udp_multicast = copyTable(other.m_udp_multicast, other.m_udp_element_size);
  m_udp_element_size = m_udp_multicast ? other.m_udp_element_size : 0;
}

void CMulticastConfig::clear() {
  delete[] m_rtp_multicast;
  delete[] m_ts_multicast;
  delete[] m_udp_multicast;
  // Nulled so that a later clear, such as the destructor's, deletes null, which does nothing.
  m_rtp_multicast = m_ts_multicast = m_udp_multicast = nullptr;
  m_rtp_element_size = m_ts_element_size = m_udp_element_size = 0;
}

bool CMulticastConfig::operator==(const CMulticastConfig& rhs) const {
  // Counts go first because the loops index both records by this one's count: with 2 entries here
  // and 1 there, index 1 would run past the other table.
  if (m_rtp_element_size != rhs.m_rtp_element_size || m_ts_element_size != rhs.m_ts_element_size ||
      m_udp_element_size != rhs.m_udp_element_size) {
    STREAMAPP_LOG(CModuleLog::levelError, "rtp_size=%d, rhs's=%d, ts_size=%d, rhs's=%d, udp_size=%d, rhs's=%d.\n",
                  m_rtp_element_size, rhs.m_rtp_element_size, m_ts_element_size, rhs.m_ts_element_size,
                  m_udp_element_size, rhs.m_udp_element_size);
    return false;
  }
  // Entries are compared by position, so the same entries in another order count as different.
  for (int32_t i = 0; i < m_rtp_element_size; ++i) {
    const MulticastEntry& a = m_rtp_multicast[i];
    const MulticastEntry& b = rhs.m_rtp_multicast[i];
    if (a != b) {
      STREAMAPP_LOG(CModuleLog::levelError,
                    "m_rtp_multicast[i] != rhs.m_rtp_multicast[i], enable=%d, rhs.enable=%d  channel=%d, "
                    "rhs.channel=%d, streamType=%s, rhs.streamType=%s, localAddrType=%s, rhs.localAddrType=%s, "
                    "localAddr=%s, rhs.localAddr=%s, multicastAddr=%s, rhs.multicastAddr=%s, port=%d, "
                    "rhs.port=%d, ttl=%d, rhs.ttl=%d\n",
                    a.enable, b.enable, a.channel, b.channel, a.streamType.c_str(), b.streamType.c_str(),
                    a.localAddrType.c_str(), b.localAddrType.c_str(), a.localAddr.c_str(), b.localAddr.c_str(),
                    a.multicastAddr.c_str(), b.multicastAddr.c_str(), a.port, b.port, a.ttl, b.ttl);
      return false;
    }
  }
  for (int32_t i = 0; i < m_ts_element_size; ++i) {
    if (m_ts_multicast[i] != rhs.m_ts_multicast[i]) {
      STREAMAPP_LOG(CModuleLog::levelError, "m_ts_multicast[%d] != rhs.m_ts_multicast[%d]\n", i, i);
      return false;
    }
  }
  for (int32_t i = 0; i < m_udp_element_size; ++i) {
    if (m_udp_multicast[i] != rhs.m_udp_multicast[i]) {
      STREAMAPP_LOG(CModuleLog::levelError, "m_udp_multicast[%d] != rhs.m_udp_multicast[%d]\n", i, i);
      return false;
    }
  }
  return true;
}

} // namespace StreamApp
} // namespace Orvex
