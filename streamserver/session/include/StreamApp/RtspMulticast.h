// Multicast tracks of the server sessions: the destination of one track, what a session hands the
// multicast service (its send-only channel and the destinations it sends to), and the service that
// opens one sending socket per destination and counts the tracks that use it.
#ifndef ORVEX_STREAMAPP_RTSPMULTICAST_H
#define ORVEX_STREAMAPP_RTSPMULTICAST_H

#include "StreamSvr/TransportChannel.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Orvex {
namespace StreamApp {

struct RtspMulticastDest {
  std::string address;
  int port = 0;
  int ttl = 64;

  // Ordered by the text of the address followed by the decimal port.
  bool operator<(const RtspMulticastDest& other) const;
  bool operator==(const RtspMulticastDest& other) const {
    return address == other.address && port == other.port && ttl == other.ttl;
  }
};

struct RtspMulticastHolder {
  RtspMulticastHolder();
  ~RtspMulticastHolder();
  RtspMulticastHolder(const RtspMulticastHolder&) = delete;
  RtspMulticastHolder& operator=(const RtspMulticastHolder&) = delete;

  struct Entry {
    int dataChannel = 0;
    int refs = 0;
  };
  // The data channel of the first destination; 0 again once the last one has gone.
  int channelId = 0;
  std::map<RtspMulticastDest, Entry> destinations;
  std::recursive_mutex lock;
  std::shared_ptr<StreamSvr::CTransportChannelIndepent> channel;
};

class CRtspMulticastService {
public:
  static CRtspMulticastService* instance();

  // Sends to destination on the holder's channel. firstChannel is the data channel to use for a new
  // destination, and on return the one the destination uses; channel gets the holder's channel.
  bool attach(const RtspMulticastDest& destination, int& firstChannel, const std::shared_ptr<RtspMulticastHolder>& holder,
              std::shared_ptr<StreamSvr::CTransportChannelIndepent>& channel);
  // One track less for destination; its socket closes with the last.
  void detach(const RtspMulticastDest& destination, const std::shared_ptr<RtspMulticastHolder>& holder);
};

} // namespace StreamApp
} // namespace Orvex

#endif
