// The multicast groups of one RTSP server session: one socket and one data channel of a shared
// send-only transport channel per group, counted by the tracks that use it. Groups come only from
// the configured RTP multicast table; a client's request cannot name a destination of its own.
#ifndef ORVEX_STREAMAPP_RTSPMULTICASTSERVICE_H
#define ORVEX_STREAMAPP_RTSPMULTICASTSERVICE_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Infra/Mutex.h"
#include "NetFramework/Sock.h"
#include "StreamApp/ConfigItems.h"
#include "StreamSvr/TransportChannel.h"

namespace Orvex {
namespace StreamApp {

// A group as the session names it for one track.
struct MulticastGroupAddr {
  std::string multicastAddr;
  int32_t port = 0;
  int32_t ttl = 0;
};

class CRtspMulticastService {
public:
  // Each configured (enabled) entry allows its group address with the ports from its base port
  // up to the eight tracks' RTP and RTCP ports above it.
  enum { portsPerEntry = 16 };

  explicit CRtspMulticastService(const std::vector<MulticastEntry>& configured);
  ~CRtspMulticastService();
  CRtspMulticastService(const CRtspMulticastService&) = delete;
  CRtspMulticastService& operator=(const CRtspMulticastService&) = delete;

  // channelId in: the data channel proposed for a new group; out: the one the track now uses.
  bool attach(int& channelId, const MulticastGroupAddr& addr,
              std::shared_ptr<StreamSvr::CTransportChannelIndepent>& channel);
  bool detach(const MulticastGroupAddr& addr);

  // Observers (tests and the session's checks).
  int lastChannelId();
  int groupCount();
  int refCount(const MulticastGroupAddr& addr);
  bool isConfigured(const MulticastGroupAddr& addr) const;

private:
  struct MulticastGroup {
    std::string multicastAddr;
    int32_t port;
    int32_t ttl;
    std::shared_ptr<NetFramework::CSockDgram> sock;
    int32_t channelId;
    int32_t refCount;
  };
  std::list<MulticastGroup>::iterator find(const MulticastGroupAddr& addr);

  int32_t m_lastChannelId;
  std::list<MulticastGroup> m_groups;
  Infra::CMutex m_lock;
  std::shared_ptr<StreamSvr::CTransportChannelIndepent> m_channel;
  std::vector<MulticastEntry> m_configured;
};

} // namespace StreamApp
} // namespace Orvex

#endif
