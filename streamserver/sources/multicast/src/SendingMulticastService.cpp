/*
 * Turns a multicast table into channel objects, one for each row, held in m_channels under the
 * row's index. A new table is applied row by row through updateInfo, and remote-channel records
 * are passed on to each channel made so far. The makeChannel of the UDP and TS services picks the
 * channel type.
 */
#include "StreamApp/MulticastChannel.h"
#include "StreamApp/MulticastService.h"
#include "StreamApp/RtspLog.h"

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

bool CSendingMulticastService::updateMulticastConfig(const CMulticastConfig& config) {
  const bool ts = m_table == tableTs;
  const int count = ts ? config.m_ts_element_size : config.m_udp_element_size;
  if (count == 0) {
    STREAMAPP_LOG(CModuleLog::levelError, ts ? "multCfg.m_ts_element_size is 0!\n" : "multCfg.m_udp_element_size is 0!\n");
    return false;
  }
  // m_applied lets the first table through even when it equals the initial m_config. The caller
  // gets false for an unchanged table just as for an empty one.
  if (m_applied && config == m_config) {
    STREAMAPP_LOG(CModuleLog::levelWarn, ts ? "m_tsMulticastInfo is same as multCfg! no changed!\n"
                                            : "m_udpMulticastInfo is same as multCfg! no changed!\n");
    return false;
  }
  CMulticastServiceBase::updateMulticastConfig(config);
  m_applied = true;
  int n = 0;
  const MulticastEntry* table = entries(n);
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<CMulticastChannelBase>& c = m_channels[i];
    if (!c) c = makeChannel();
    c->updateInfo(table[i]);
  }
  return true;
}

bool CSendingMulticastService::updateRemoteChannels(const CRemoteChannelsConfig& config) {
  const bool governed = CMulticastServiceBase::updateRemoteChannels(config);
  for (auto& kv : m_channels) kv.second->updateConfig(config);
  return governed;
}

std::shared_ptr<CMulticastChannelBase> CSendingMulticastService::channel(int index) const {
  // A lookup must not leave an empty slot behind, since updateRemoteChannels dereferences each
  // value unchecked. An unknown index gives a null pointer.
  auto it = m_channels.find(index);
  return it == m_channels.end() ? std::shared_ptr<CMulticastChannelBase>() : it->second;
}

std::shared_ptr<CMulticastChannelBase> CUdpMulticastService::makeChannel() {
  return std::make_shared<CUdpMulticastChannel>();
}

std::shared_ptr<CMulticastChannelBase> CTsMulticastService::makeChannel() {
  return std::make_shared<CTsMulticastChannel>();
}

} // namespace StreamApp
} // namespace Orvex
