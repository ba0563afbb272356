// Multicast tracks: the groups, ports and TTLs of the configuration are the only destinations, the
// description and the SETUP replies name them, and the media reaches them.
#include "SessionClient.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <set>

using namespace SessionTest;

namespace {

// Checks a session's multicast tracks end to end over loopback, and the types beneath them on
// their own. The MulticastSession fixture builds a configuration with one usable entry, one
// disabled and one without an address; its tests start a SessionServer from it and drive that with
// RawClient. The main test reads the promised destination from the DESCRIBE and SETUP replies,
// binds a GroupReceiver there before PLAY and holds the datagrams against those replies. The last
// two tests need no server: they check how destinations are ordered and how a service counts the
// tracks that use one.
MulticastEntry entry(int channel, const char* type, const char* group, int port, int ttl, bool enabled = true) {
  MulticastEntry e;
  e.enable = enabled ? 1 : 0;
  e.channel = channel;
  e.streamType = type;
  e.localAddrType = "IPV4";
  e.multicastAddr = group;
  e.port = port;
  e.ttl = ttl;
  return e;
}

// A UDP socket on the address and port that the group entries of these tests name: another loopback
// address, since the sending socket of the group's port is connected from the first.
class GroupReceiver {
public:
  explicit GroupReceiver(int port) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    // A failed bind is only remembered here, so a test has to check bound() before it trusts an
    // empty take().
    m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~GroupReceiver() { ::close(m_fd); }
  bool bound() const { return m_bound; }
  // The datagrams that arrive within the time given.
  std::vector<std::string> take(int milliseconds) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Polls in slices of at most 50 ms, so the call ends close to the deadline even when nothing
    // comes, and keeps collecting until then when something does.
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Larger than any UDP payload, so no datagram is cut short; each one becomes its own string.
      char buf[65536];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }

private:
  int m_fd = -1;
  bool m_bound = false;
};

// Takes the text after the first match of key up to a semicolon or carriage return, or to the end
// of the reply: "ttl=" in ";ttl=5;ssrc=" gives "5". The match may begin inside a longer name, so
// "port=" is also found in "client_port=". A missing key gives an empty string.
std::string valueOf(const std::string& reply, const std::string& key) {
  const size_t at = reply.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return reply.substr(from, reply.find_first_of(";\r", from) - from);
}

class MulticastSession : public ServedSession {
protected:
  void SetUp() override {
    // The base points FERRIN_MEDIA_ROOT at the suite's directory, which holds the recording that
    // LiveMaker plays.
    ServedSession::SetUp();
    // An even base away from the ports the sessions hand out for unicast UDP.
    port = 52000 + 2 * (::getpid() % 2000);
    config.liveProc = StreamSvr::LiveStreamCreateProc(&LiveMaker::make, &maker);
    // Entries count channels from 0 and URLs from 1: channel=1 with subtype=0 meets the first
    // entry, channel=2 the disabled one, and channel=1 with subtype=1 the "Extra1" entry that has
    // no address.
    config.multicast = {entry(0, "Main", "127.0.0.2", port, 5), entry(1, "Main", "127.0.0.2", port + 100, 0, false),
                        entry(0, "Extra1", "", port + 200, 3)};
  }
  std::string live(SessionServer& server, int channel, int subtype) const {
    return server.url("cam/realmonitor?channel=" + std::to_string(channel) + "&subtype=" + std::to_string(subtype) +
                      "&unicast=false");
  }

  LiveMaker maker;
  SvrSessionConfig config;
  int port = 0;
};

} // namespace

TEST_F(MulticastSession, TracksGoOnlyToTheConfiguredGroup) {
  SessionServer server(config);
  const std::string url = live(server, 1, 0);
  RawClient client(server.port());
  const std::string described = client.ask(request("DESCRIBE", url, 1));
  ASSERT_EQ(200, statusOf(described)) << described;
  EXPECT_NE(std::string::npos, described.find("c=IN IP4 127.0.0.2")) << described;
  EXPECT_NE(std::string::npos, described.find("m=video " + std::to_string(port) + " ")) << described;
  // Each track takes a pair of ports, even for RTP and the next for RTCP, so with a base of 52000
  // video has 52000-52001 and audio 52002-52003.
  EXPECT_NE(std::string::npos, described.find("m=audio " + std::to_string(port + 2) + " ")) << described;
  EXPECT_NE(std::string::npos, described.find("a=rtppayload-supported")) << described;

  // A destination of the client's own choosing is replaced by the configured group.
  const std::string first = client.ask(
      request("SETUP", url + "/trackID=0", 2, "Transport: RTP/AVP;multicast;destination=10.1.2.3;port=7000-7001;ttl=127\r\n"));
  ASSERT_EQ(200, statusOf(first)) << first;
  EXPECT_EQ("127.0.0.2", valueOf(first, "destination=")) << first;
  EXPECT_EQ(std::to_string(port) + "-" + std::to_string(port + 1), valueOf(first, "port=")) << first;
  EXPECT_EQ("5", valueOf(first, "ttl=")) << first;
  const std::string session = "Session: " + sessionOf(first) + "\r\n";
  const std::string second = client.ask(request("SETUP", url + "/trackID=1", 3, "Transport: RTP/AVP;multicast\r\n" + session));
  ASSERT_EQ(200, statusOf(second)) << second;
  EXPECT_EQ(std::to_string(port + 2) + "-" + std::to_string(port + 3), valueOf(second, "port=")) << second;

  // Bound before PLAY, because datagrams sent to a port without a socket are lost.
  GroupReceiver video(port);
  ASSERT_TRUE(video.bound());
  ASSERT_EQ(200, statusOf(client.ask(request("PLAY", url, 4, session))));
  const std::vector<std::string> packets = video.take(600);
  ASSERT_FALSE(packets.empty());
  // The Transport header gives the SSRC in hexadecimal, hence base 16.
  const uint32_t ssrc = static_cast<uint32_t>(std::stoul(valueOf(first, "ssrc="), nullptr, 16));
  std::set<int> payloads;
  for (const std::string& p : packets) {
    // 12 bytes is the fixed RTP header, which the reads below rely on.
    ASSERT_GE(p.size(), 12u);
    EXPECT_EQ(0x80, static_cast<uint8_t>(p[0]) & 0xC0); // RTP without the interleave header
    // The SSRC lies in bytes 8 to 11 in network order.
    uint32_t got;
    std::memcpy(&got, p.data() + 8, 4);
    EXPECT_EQ(ssrc, ntohl(got));
    // The top bit is the marker, so it is masked off: 0xE0 and 0x60 both count as payload type 96.
    payloads.insert(static_cast<uint8_t>(p[1]) & 0x7F);
  }
  EXPECT_EQ(std::set<int>{96}, payloads); // the audio goes to its own port

  // The manager's check: nothing changed, then the group's TTL did.
  int checked = 0;
  // The function runs under the server's m_lock, so it must not call server methods that take that
  // lock, such as liveCount().
  server.forEachLive([&](CRtspSvrSession& s) {
    if (s.sessionId() != sessionOf(first)) return;
    ++checked;
    EXPECT_FALSE(s.is_multicast_addr_update());
    // A copy is changed, so the fixture's configuration keeps its TTL of 5 and only this session
    // sees 6.
    SvrSessionConfig changed = config;
    changed.multicast[0].ttl = 6;
    s.applyConfig(changed);
    EXPECT_TRUE(s.is_multicast_addr_update());
  });
  // Without this count the checks above would pass unnoticed if no live session had the id.
  EXPECT_EQ(1, checked);
}

TEST_F(MulticastSession, StreamsWithoutAGroupAreRefused) {
  SessionServer server(config);
  const struct {
    const char* name;
    std::string url;
    std::string setupUrl; // empty: DESCRIBE is refused
    // The status expected of DESCRIBE when setupUrl is empty, otherwise of the multicast SETUP
    // that follows a successful DESCRIBE.
    int status;
  } cases[] = {
      {"channel without an entry", live(server, 3, 0), "", 404},
      {"disabled entry", live(server, 2, 0), "", 404},
      {"subtype outside the stream types", live(server, 1, 5), "", 404},
      {"entry without a group address", live(server, 1, 1), live(server, 1, 1) + "/trackID=0", 461},
      {"recording", server.url("rec/e2e.dav"), server.url("rec/e2e.dav") + "/trackID=0", 461},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own connection, and so its own session, so that one refusal cannot affect
    // the next case.
    RawClient client(server.port());
    const std::string described = client.ask(request("DESCRIBE", c.url, 1));
    if (c.setupUrl.empty()) {
      EXPECT_EQ(c.status, statusOf(described)) << described;
      continue;
    }
    ASSERT_EQ(200, statusOf(described)) << described;
    const std::string reply = client.ask(request("SETUP", c.setupUrl, 2, "Transport: RTP/AVP;multicast\r\n"));
    EXPECT_EQ(c.status, statusOf(reply)) << reply;
  }
}

TEST(MulticastDest, OrderOfAddressTextAndPort) {
  auto dest = [](const char* address, int port) {
    RtspMulticastDest d;
    d.address = address;
    d.port = port;
    return d;
  };
  EXPECT_TRUE(dest("239.1.1.1", 5000) < dest("239.1.1.1", 6000));
  // "239.1.1.15000" sorts after "239.1.1.100".
  EXPECT_TRUE(dest("239.1.1.10", 0) < dest("239.1.1.1", 5000));
  // A destination is not less than itself, as ordered containers require of their keys.
  EXPECT_FALSE(dest("239.1.1.1", 5000) < dest("239.1.1.1", 5000));
}

TEST(RtspMulticastService, DestinationsAreCountedAndClosedWithTheLastTrack) {
  RtspMulticastDest d;
  d.address = "127.0.0.1";
  d.port = 53000 + 2 * (::getpid() % 500);
  MulticastEntry configured;
  configured.enable = 1;
  configured.multicastAddr = d.address;
  configured.port = d.port;
  CRtspMulticastService service({configured});
  std::shared_ptr<StreamSvr::CTransportChannelIndepent> channel;
  // The channel id goes in and out by reference: the first track's 2 is kept for the destination,
  // and a later track that offers 6 gets 2 back.
  int first = 2;
  ASSERT_TRUE(service.attach(first, toGroupAddr(d), channel));
  EXPECT_TRUE(channel);
  EXPECT_EQ(2, service.lastChannelId());
  int again = 6;
  ASSERT_TRUE(service.attach(again, toGroupAddr(d), channel));
  EXPECT_EQ(2, again); // the destination keeps its data channel
  // Two tracks are attached, so the first detach leaves the group in place and the second removes
  // it, which also returns lastChannelId() to 0.
  EXPECT_TRUE(service.detach(toGroupAddr(d)));
  EXPECT_EQ(1, service.groupCount());
  EXPECT_TRUE(service.detach(toGroupAddr(d)));
  EXPECT_EQ(0, service.groupCount());
  EXPECT_EQ(0, service.lastChannelId());
  // The port is free again for a new sending socket.
  int next = 0;
  EXPECT_TRUE(service.attach(next, toGroupAddr(d), channel));
}
