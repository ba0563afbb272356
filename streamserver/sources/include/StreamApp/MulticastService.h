// The multicast services as components: the interface the RTSP service loader calls when the
// "Multicast" or "RemoteChannel" sections change, the UDP and TS services registered under it,
// and the rule that turns a remote channel number into a local one.
#ifndef ORVEX_STREAMAPP_MULTICASTSERVICE_H
#define ORVEX_STREAMAPP_MULTICASTSERVICE_H

#include <map>
#include <memory>
#include <string>

#include "Component/Component.h"
#include "Component/Factory.h"
#include "StreamApp/ConfigItems.h"

namespace Orvex {
namespace StreamApp {

class IMulticastService : public Component::IUnknown {
public:
  static const char* interfaceName() { return "IMulticastService"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IMulticastService* create() = 0;
  };
  // Both leave the not-implemented error and return false unless a service overrides them.
  virtual bool updateRemoteChannels(const CRemoteChannelsConfig& config);
  virtual bool updateMulticastConfig(const CMulticastConfig& config);
};

// What both services keep: the last applied configuration, one table of it.
class CMulticastServiceBase : public IMulticastService {
public:
  enum Table { tableTs, tableUdp };
  // False when the table is unchanged (the copy is kept either way).
  bool updateMulticastConfig(const CMulticastConfig& config) override;
  // True when some entry of the table is governed by a remote-channel record.
  bool updateRemoteChannels(const CRemoteChannelsConfig& config) override;
  const CMulticastConfig& config() const { return m_config; }
  // Whether the entry of the table at index is to be sent, after the last remote-channel record.
  bool entryEnabled(int index) const;
  void destroy() override {}

protected:
  explicit CMulticastServiceBase(Table table) : m_table(table) {}
  const MulticastEntry* entries(int& count) const;

  Table m_table;
  CMulticastConfig m_config;
  CRemoteChannelsConfig m_remote;
};

class CMulticastChannelBase;

// The services that send: one channel per entry index of their table, made on the first
// configuration that names the index and kept while the service lives. updateMulticastConfig
// fails only for an empty table; an unchanged configuration changes nothing.
class CSendingMulticastService : public CMulticastServiceBase {
public:
  bool updateMulticastConfig(const CMulticastConfig& config) override;
  bool updateRemoteChannels(const CRemoteChannelsConfig& config) override;
  // The channel of an entry index, empty when none was made.
  std::shared_ptr<CMulticastChannelBase> channel(int index) const;

protected:
  explicit CSendingMulticastService(Table table) : CMulticastServiceBase(table) {}
  virtual std::shared_ptr<CMulticastChannelBase> makeChannel() = 0;
  std::map<int, std::shared_ptr<CMulticastChannelBase>> m_channels;
  bool m_applied = false;
};

class CUdpMulticastService : public CSendingMulticastService {
public:
  CUdpMulticastService() : CSendingMulticastService(tableUdp) {}
  Infra::CBuildVersion getVersion() override;

protected:
  std::shared_ptr<CMulticastChannelBase> makeChannel() override;
};

class CTsMulticastService : public CSendingMulticastService {
public:
  CTsMulticastService() : CSendingMulticastService(tableTs) {}
  Infra::CBuildVersion getVersion() override;

protected:
  std::shared_ptr<CMulticastChannelBase> makeChannel() override;
};

class CUdpMulticastServiceFactory : public IMulticastService::IFactory {
public:
  CUdpMulticastServiceFactory();
  ~CUdpMulticastServiceFactory() override;
  const char* getClassID() override { return "UdpMulticast"; }
  // The one service of the process.
  IMulticastService* create() override;
};

class CTsMulticastServiceFactory : public IMulticastService::IFactory {
public:
  CTsMulticastServiceFactory();
  ~CTsMulticastServiceFactory() override;
  const char* getClassID() override { return "TsMulticast"; }
  IMulticastService* create() override;
};

// Registration at server start-up: TS first, then UDP; each registers once per process.
void initStreamAppTsMulticastServiceComponent();
void initStreamAppUdpMulticastServiceComponent();

// The model whose remote channels are numbered without the local-input offset (empty: none).
void setSingleNumberingModel(const std::string& productName);
std::string getSingleNumberingModel();

// The local channel of a remote channel: 0 when neither "DevVideoIn" nor "MagicBox" answers.
int mapRemoteChannel(int remoteChannel);

// The first record that maps onto the local channel, or null.
const RemoteChannelEntry* findRemoteChannel(const CRemoteChannelsConfig& config, int localChannel);

} // namespace StreamApp
} // namespace Orvex

#endif
