// Typed configuration items: one record per configuration section, as the configuration supplier
// delivers them to the components' change procedures.
#ifndef ORVEX_STREAMAPP_CONFIGITEMS_H
#define ORVEX_STREAMAPP_CONFIGITEMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace Orvex {
namespace StreamApp {

class IConfigItems {
public:
  virtual ~IConfigItems() {}
};

// "RTSP"
struct CRtspConfig : public IConfigItems {
  uint8_t Enable = 0;
  int32_t Port = 0;
  int32_t StartPort = 0; // first RTP port
  int32_t EndPort = 0;   // last RTP port
  int32_t MaxConnections = 0;
};

// "Qos"
struct CQosConfig : public IConfigItems {
  int32_t LiveVideo = 0;
};

// "UserGlobal"
struct CUserGlobalConfig : public IConfigItems {
  uint8_t OnvifLoginCheck = 0;
};

// "NTP"
struct CNtpConfig : public IConfigItems {
  int32_t TimeZone = 0; // index into TimeZoneTable
};

struct MulticastEntry {
  uint8_t enable = 0;
  int32_t channel = 0;
  std::string streamType;
  std::string localAddrType; // "IPV4" or another address family name
  std::string localAddr;
  std::string multicastAddr;
  int32_t port = 0;
  int32_t ttl = 0;

  bool operator==(const MulticastEntry& o) const {
    return enable == o.enable && channel == o.channel && streamType == o.streamType &&
           localAddrType == o.localAddrType && localAddr == o.localAddr && multicastAddr == o.multicastAddr &&
           port == o.port && ttl == o.ttl;
  }
  bool operator!=(const MulticastEntry& o) const { return !(*this == o); }
};

// "Multicast": three owned tables, null when empty, with their counts.
struct CMulticastConfig : public IConfigItems {
  CMulticastConfig() = default;
  CMulticastConfig(const CMulticastConfig& other);
  CMulticastConfig& operator=(const CMulticastConfig& other);
  ~CMulticastConfig() override;

  // Deep copy into a record without tables.
  void assign(const CMulticastConfig& other);
  // Frees the tables; the counts become 0.
  void clear();
  // Logs the first difference (module log, error level).
  bool operator==(const CMulticastConfig& other) const;
  bool operator!=(const CMulticastConfig& other) const { return !(*this == other); }

  MulticastEntry* m_rtp_multicast = nullptr;
  MulticastEntry* m_ts_multicast = nullptr;
  MulticastEntry* m_udp_multicast = nullptr;
  int32_t m_rtp_element_size = 0;
  int32_t m_ts_element_size = 0;
  int32_t m_udp_element_size = 0;
};

struct RemoteChannelEntry {
  uint8_t Enable = 0;
  std::string Device; // a device of the "RemoteDevice" section
  int32_t Channel = 0;

  bool operator==(const RemoteChannelEntry& o) const {
    return Enable == o.Enable && Device == o.Device && Channel == o.Channel;
  }
};

// "RemoteChannel"
struct CRemoteChannelsConfig : public IConfigItems {
  CRemoteChannelsConfig() = default;
  CRemoteChannelsConfig(const CRemoteChannelsConfig& other) = default;
  // Leaves the entries alone when the two are equal.
  CRemoteChannelsConfig& operator=(const CRemoteChannelsConfig& other) {
    if (!(*this == other)) m_entries = other.m_entries;
    return *this;
  }
  bool operator==(const CRemoteChannelsConfig& other) const { return m_entries == other.m_entries; }
  int32_t count() const { return static_cast<int32_t>(m_entries.size()); }

  std::vector<RemoteChannelEntry> m_entries;
};

struct RemoteDeviceEntry {
  std::string name;
  std::string UserName;
  std::string Password; // never logged
  std::string Address;
  int32_t Port = 0;
  std::string ProtocolType;
  std::string ServiceType;
  std::string MainStreamUrl;
  std::string ExtraStreamUrl;
};

// "RemoteDevice", one entry per device in member-name order.
struct CRemoteDevicesConfig : public IConfigItems {
  int32_t count() const { return static_cast<int32_t>(m_entries.size()); }

  std::vector<RemoteDeviceEntry> m_entries;
};

struct StreamEnable {
  uint8_t audioEnable = 0;
  uint8_t videoEnable = 0;
};

// "Encode", one item per channel.
struct CEncodeConfig : public IConfigItems {
  // Stream numbers: 0 main, 1..n the extra streams, n + 1 the snapshot stream, 5 talk.
  enum { streamPairs = 7, talkStream = 5, maxAudioChannels = 5, maxExtraStreams = 5 };

  CEncodeConfig() {
    for (int32_t& c : m_audioChannels) c = -1;
  }

  int32_t m_channelNo = 0;
  int32_t m_extraStreamNum = 0;
  uint8_t m_svcFlag = 0; // the main stream has more than one SVC-T layer
  StreamEnable m_streamEnable[streamPairs];
  int32_t m_audioChannelNum = -1;
  int32_t m_audioChannels[maxAudioChannels];
};

} // namespace StreamApp
} // namespace Orvex

#endif
