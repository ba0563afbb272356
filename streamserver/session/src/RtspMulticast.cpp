/*
 * Compares multicast destinations as address-then-port text, so ttl plays no part in the order,
 * and copies a destination field by field into a MulticastGroupAddr.
 */
#include "StreamApp/RtspMulticast.h"

#include <string>

namespace Orvex {
namespace StreamApp {

bool RtspMulticastDest::operator<(const RtspMulticastDest& other) const {
  return address + std::to_string(port) < other.address + std::to_string(other.port);
}

MulticastGroupAddr toGroupAddr(const RtspMulticastDest& destination) {
  MulticastGroupAddr a;
  a.multicastAddr = destination.address;
  a.port = destination.port;
  a.ttl = destination.ttl;
  return a;
}

} // namespace StreamApp
} // namespace Orvex
