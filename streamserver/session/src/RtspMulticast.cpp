#include "StreamApp/RtspMulticast.h"

#include "StreamApp/RtspLog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

bool RtspMulticastDest::operator<(const RtspMulticastDest& other) const {
  return address + std::to_string(port) < other.address + std::to_string(other.port);
}

RtspMulticastHolder::RtspMulticastHolder()
    : channel(StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendOnly),
              [](StreamSvr::CTransportChannelIndepent* c) {
                if (c) StreamSvr::CTransportChannelIndepent::destroy(c);
              }) {}

RtspMulticastHolder::~RtspMulticastHolder() {
  channel.reset();
  destinations.clear();
}

CRtspMulticastService* CRtspMulticastService::instance() {
  static CRtspMulticastService service;
  return &service;
}

bool CRtspMulticastService::attach(const RtspMulticastDest& destination, int& firstChannel,
                                   const std::shared_ptr<RtspMulticastHolder>& holder,
                                   std::shared_ptr<StreamSvr::CTransportChannelIndepent>& channel) {
  if (!holder || !holder->channel) return false;
  std::lock_guard<std::recursive_mutex> g(holder->lock);
  auto known = holder->destinations.find(destination);
  if (known != holder->destinations.end()) {
    ++known->second.refs;
    firstChannel = known->second.dataChannel;
    channel = holder->channel;
    return true;
  }
  // The group's port is also the sending port; other sessions may send to the same group.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(destination.port));
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "sock->Open fail! addr[%s:%d]\n", destination.address.c_str(),
                  destination.port);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (holder->channel->addDataChannel(fd, firstChannel, destination.address.c_str(), destination.port, true) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "sock->Open fail! addr[%s:%d]\n", destination.address.c_str(),
                  destination.port);
    return false;
  }
  holder->channel->setChannelOption(firstChannel, StreamSvr::CTransportChannelIndepent::optTTL, destination.ttl);
  RtspMulticastHolder::Entry entry;
  entry.dataChannel = firstChannel;
  entry.refs = 1;
  if (holder->destinations.empty()) holder->channelId = firstChannel;
  holder->destinations[destination] = entry;
  channel = holder->channel;
  return true;
}

void CRtspMulticastService::detach(const RtspMulticastDest& destination,
                                   const std::shared_ptr<RtspMulticastHolder>& holder) {
  if (!holder) return;
  std::lock_guard<std::recursive_mutex> g(holder->lock);
  auto it = holder->destinations.find(destination);
  if (it == holder->destinations.end()) return;
  if (--it->second.refs > 0) return;
  if (holder->channel) holder->channel->removeDataChannel(it->second.dataChannel);
  holder->destinations.erase(it);
  if (holder->destinations.empty()) holder->channelId = 0;
}

} // namespace StreamApp
} // namespace Orvex
