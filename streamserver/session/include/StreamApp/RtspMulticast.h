// Multicast tracks of the server sessions: the destination of one track. The groups a session
// sends to are kept by its multicast service (StreamApp/RtspMulticastService.h).
#ifndef ORVEX_STREAMAPP_RTSPMULTICAST_H
#define ORVEX_STREAMAPP_RTSPMULTICAST_H

#include "StreamApp/RtspMulticastService.h"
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

// A track's destination as the multicast service of the session takes it.
MulticastGroupAddr toGroupAddr(const RtspMulticastDest& destination);

} // namespace StreamApp
} // namespace Orvex

#endif
