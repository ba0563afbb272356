/*
 * Checks how CRtspMulticastService gives tracks their transport channels: tracks with the same
 * address and port share a group, and the group goes when its last track detaches. The first test
 * runs a table of attaches and detaches against one service, so the counts in a row depend on the
 * rows before it and their order matters. The others check that a failed bind leaves no group
 * behind, and that a packet sent through a channel reaches a socket that joined the group.
 */
#include "StreamApp/RtspMulticastService.h"

#include "McFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace Orvex;
using namespace Orvex::StreamApp;

namespace {

MulticastEntry rtpEntry(const char* group, int port, bool enable = true) {
  MulticastEntry e;
  e.enable = enable;
  e.channel = 0;
  e.streamType = "Main";
  e.localAddrType = "IPV4";
  e.multicastAddr = group;
  e.port = port;
  e.ttl = 5;
  return e;
}

MulticastGroupAddr group(const char* a, int port, int ttl = 5) {
  MulticastGroupAddr g;
  g.multicastAddr = a;
  g.port = port;
  g.ttl = ttl;
  return g;
}

// The third entry is disabled: its group is known but must be refused like an unknown one.
const std::vector<MulticastEntry> kConfigured = {rtpEntry("239.1.1.1", 15000), rtpEntry("239.1.1.11", 5000),
                                                 rtpEntry("239.9.9.9", 7000, false)};

TEST(RtspMulticastService, TracksShareGroupsByAddressAndPort) {
  REQUIRE_NETNS();
  CRtspMulticastService service(kConfigured);
  std::shared_ptr<StreamSvr::CTransportChannelIndepent> channel;
  struct Step {
    const char* what;
    bool attach; // else detach
    MulticastGroupAddr addr;
    // The channel id the caller offers. A new group takes it, while a group that exists answers
    // with its own: the second track offers 2 and gets 0.
    int propose;
    bool ok;
    int wantChannel; // after an attach
    int groups;
    // Rises with a new group and stays when another one goes: it is still 4 after group 0 is
    // dropped, and returns to 0 with the last group.
    int last;
  } steps[] = {
      {"first track", true, group("239.1.1.1", 15000), 0, true, 0, 1, 0},
      {"second track, same group", true, group("239.1.1.1", 15000), 2, true, 0, 1, 0},
      {"same address, other port", true, group("239.1.1.1", 15002), 2, true, 2, 2, 2},
      {"similar text, other group", true, group("239.1.1.11", 5000), 4, true, 4, 3, 4},
      {"first detach keeps the shared group", false, group("239.1.1.1", 15000), 0, true, 0, 3, 4},
      {"second detach drops it", false, group("239.1.1.1", 15000), 0, true, 0, 2, 4},
      {"a group not attached", false, group("239.1.1.1", 15000), 0, false, 0, 2, 4},
      {"a group nobody configured", true, group("239.6.6.6", 15000), 6, false, 0, 2, 4},
      {"a port outside the entry's range", true, group("239.1.1.1", 15016), 6, false, 0, 2, 4},
      {"a disabled entry", true, group("239.9.9.9", 7000), 6, false, 0, 2, 4},
      {"detach", false, group("239.1.1.1", 15002), 0, true, 0, 1, 4},
      {"the last detach resets the channel id", false, group("239.1.1.11", 5000), 0, true, 0, 0, 0},
  };
  for (const Step& s : steps) {
    if (s.attach) {
      // attach may overwrite the id, so it gets a copy and the table keeps its value.
      int id = s.propose;
      EXPECT_EQ(s.ok, service.attach(id, s.addr, channel)) << s.what;
      // After a refusal neither the id nor the channel is looked at, as the channel may still be
      // the one from an earlier row.
      if (s.ok) {
        EXPECT_EQ(s.wantChannel, id) << s.what;
        EXPECT_TRUE(channel) << s.what;
      }
    } else {
      EXPECT_EQ(s.ok, service.detach(s.addr)) << s.what;
    }
    EXPECT_EQ(s.groups, service.groupCount()) << s.what;
    EXPECT_EQ(s.last, service.lastChannelId()) << s.what;
  }
}

TEST(RtspMulticastService, APortThatCannotBeBoundLeavesNothingBehind) {
  REQUIRE_NETNS();
  // A socket bound without address reuse holds the port.
  const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15004);
  ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a));
  CRtspMulticastService service(kConfigured);
  std::shared_ptr<StreamSvr::CTransportChannelIndepent> channel;
  int id = 6;
  EXPECT_FALSE(service.attach(id, group("239.1.1.1", 15004), channel));
  EXPECT_EQ(0, service.groupCount());
  // The offered id 6 must not be remembered when the attach fails.
  EXPECT_EQ(0, service.lastChannelId());
  ::close(held);
}

TEST(RtspMulticastService, WhatTheChannelSendsReachesTheGroup) {
  REQUIRE_NETNS();
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The receiver has to share port 15000 with the service, so address reuse must be set before the
  // bind.
  const int yes = 1;
  ::setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15000);
  ASSERT_EQ(0, ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // The interface stays zero, which leaves the choice to the kernel.
  ip_mreq m{};
  m.imr_multiaddr.s_addr = inet_addr("239.1.1.1");
  ASSERT_EQ(0, ::setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m));

  CRtspMulticastService service(kConfigured);
  std::shared_ptr<StreamSvr::CTransportChannelIndepent> channel;
  int id = 0;
  ASSERT_TRUE(service.attach(id, group("239.1.1.1", 15000, 3), channel));
  // An RTP packet as the transformats hand it on: behind a 4-byte interleave header.
  const std::string rtp = std::string("\x80\x60\x00\x01", 4) + std::string(200, '\x33');
  // The header is '$', channel 0 and the length in two bytes, high byte first: 204 bytes of RTP
  // give 0x00 0xCC.
  const std::string framed = std::string("$\x00", 2) + static_cast<char>(rtp.size() >> 8) + static_cast<char>(rtp.size() & 0xFF) + rtp;
  StreamSvr::CMediaFrame f(static_cast<int>(framed.size()), 0);
  std::memcpy(f.getBuffer(), framed.data(), framed.size());
  ASSERT_GE(channel->sendMedia(f, id), 0);
  pollfd p{rx, POLLIN, 0};
  // Waiting with a limit keeps a lost packet from blocking recv for good.
  ASSERT_EQ(1, ::poll(&p, 1, 2000));
  char buf[2048];
  const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
  // The interleave header must be gone on the wire. The check on n keeps a failed recv from
  // becoming a huge length.
  EXPECT_EQ(rtp, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  ::close(rx);
}

} // namespace
