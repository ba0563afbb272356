/*
 * Holds the multicast settings of the UDP and TS services and decides whether a table entry may
 * stream. One base class serves both: m_table selects which half of the stored configuration
 * counts, the update methods store new settings and report whether they concern that table, and
 * entryEnabled() joins an entry's own switch with that of a remote channel. Remote channels are
 * numbered after the device's own inputs, which mapRemoteChannel() asks for on each call. The two
 * factories register under the same interface name and hand out static services; the product name
 * that turns the numbering offset off is shared by the process under its own mutex.
 */
#include "StreamApp/MulticastService.h"

#include "Infra/Error.h"
#include "Manager/DeviceComponents.h"
#include "StreamApp/RtspLog.h"

#include <json/value.h>
#include <mutex>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

std::mutex g_modelLock;
std::string g_singleNumberingModel;

} // namespace

bool IMulticastService::updateRemoteChannels(const CRemoteChannelsConfig&) {
  Infra::setLastError(Component::errorNotImplemented);
  return false;
}

bool IMulticastService::updateMulticastConfig(const CMulticastConfig&) {
  Infra::setLastError(Component::errorNotImplemented);
  return false;
}

const MulticastEntry* CMulticastServiceBase::entries(int& count) const {
  if (m_table == tableTs) {
    count = m_config.m_ts_element_size;
    return m_config.m_ts_multicast;
  }
  count = m_config.m_udp_element_size;
  return m_config.m_udp_multicast;
}

bool CMulticastServiceBase::updateMulticastConfig(const CMulticastConfig& config) {
  int before = 0;
  const MulticastEntry* old = entries(before);
  const bool ts = m_table == tableTs;
  const int after = ts ? config.m_ts_element_size : config.m_udp_element_size;
  const MulticastEntry* now = ts ? config.m_ts_multicast : config.m_udp_multicast;
  // A different count settles it at once, so the loop runs only when both tables have the same
  // length and old[i] stays within the old count.
  bool changed = before != after;
  for (int i = 0; !changed && i < after; ++i) changed = old[i] != now[i];
  // Stored only after the comparison, because old was taken from m_config.
  m_config = config;
  return changed;
}

// True means that at least one entry of the own table refers to a remote channel of the new
// configuration, not that something differs from the previous one.
bool CMulticastServiceBase::updateRemoteChannels(const CRemoteChannelsConfig& config) {
  m_remote = config;
  int count = 0;
  const MulticastEntry* table = entries(count);
  for (int i = 0; i < count; ++i)
    if (findRemoteChannel(m_remote, table[i].channel)) return true;
  return false;
}

bool CMulticastServiceBase::entryEnabled(int index) const {
  int count = 0;
  const MulticastEntry* table = entries(count);
  if (index < 0 || index >= count || !table[index].enable) return false;
  const RemoteChannelEntry* remote = findRemoteChannel(m_remote, table[index].channel);
  // A channel without a remote entry counts as local and needs no more than its own switch.
  return !remote || remote->Enable;
}

Infra::CBuildVersion CUdpMulticastService::getVersion() {
  return Infra::CBuildVersion("UdpMulticastService", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015");
}

Infra::CBuildVersion CTsMulticastService::getVersion() {
  return Infra::CBuildVersion("TsMulticastService", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015");
}

CUdpMulticastServiceFactory::CUdpMulticastServiceFactory() { registerFactory(IMulticastService::interfaceName()); }
CUdpMulticastServiceFactory::~CUdpMulticastServiceFactory() { unregisterFactory(IMulticastService::interfaceName()); }

IMulticastService* CUdpMulticastServiceFactory::create() {
  // Created on the first call and kept until the program ends; callers share this one object and
  // must not delete it.
  static CUdpMulticastService service;
  return &service;
}

CTsMulticastServiceFactory::CTsMulticastServiceFactory() { registerFactory(IMulticastService::interfaceName()); }
CTsMulticastServiceFactory::~CTsMulticastServiceFactory() { unregisterFactory(IMulticastService::interfaceName()); }

IMulticastService* CTsMulticastServiceFactory::create() {
  static CTsMulticastService service;
  return &service;
}

void initStreamAppTsMulticastServiceComponent() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppTsMulticastServiceComponent \n");
  // The factory registers in its constructor, so only the first call registers; later calls just
  // log.
  static CTsMulticastServiceFactory factory;
}

void initStreamAppUdpMulticastServiceComponent() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppUdpMulticastServiceComponent \n");
  static CUdpMulticastServiceFactory factory;
}

void setSingleNumberingModel(const std::string& productName) {
  std::lock_guard<std::mutex> guard(g_modelLock);
  g_singleNumberingModel = productName;
}

std::string getSingleNumberingModel() {
  std::lock_guard<std::mutex> guard(g_modelLock);
  return g_singleNumberingModel;
}

int mapRemoteChannel(int remoteChannel) {
  Media::VideoInCaps caps;
  // With 4 own inputs, remote channel 2 becomes 6. The single numbering model is looked at only
  // when this query fails.
  if (Manager::queryDevVideoIn(caps)) return remoteChannel + caps.channelCount;
  Component::TComPtr<Manager::IMagicBox> box = Manager::getMagicBox();
  if (!box) {
    STREAMAPP_LOG(CModuleLog::levelError, "get IMagicBox failed \n");
    return 0;
  }
  Json::Value inputs;
  if (!box->getProductDefinition("VideoInputChannels", inputs) || !inputs.isConvertibleTo(Json::intValue)) {
    STREAMAPP_LOG(CModuleLog::levelError, "getProductDefinition failed \n");
    return 0;
  }
  Json::Value device;
  box->getProductDefinition("Device", device);
  const std::string product = device.isString() ? device.asString() : std::string();
  const std::string single = getSingleNumberingModel();
  // The test for an empty name keeps an unset model from matching a device whose product name
  // could not be read, which is empty too.
  if (!single.empty() && product == single) return remoteChannel;
  return remoteChannel + inputs.asInt();
}

// The first matching entry wins when two map to the same channel. The result points into config
// and lasts only as long as its entries stay unchanged.
const RemoteChannelEntry* findRemoteChannel(const CRemoteChannelsConfig& config, int localChannel) {
  for (const RemoteChannelEntry& e : config.m_entries)
    if (mapRemoteChannel(e.Channel) == localChannel) return &e;
  return nullptr;
}

} // namespace StreamApp
} // namespace Orvex
