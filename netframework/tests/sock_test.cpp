/*
 * Runs the socket wrappers against real kernel sockets: TCP streams and their acceptor, addresses,
 * datagrams, the WINPipe pair and host lookup. Stream and pipe reads share one convention: a
 * positive count is bytes moved, 0 means nothing can move now, and -1 means failure or a closed
 * peer. Loopback tests bind port 0 and read the chosen port back, and poll with eventually()
 * because non-blocking results arrive late.
 */
#include "NetFramework/Sock.h"
#include "NetFramework/WINPipe.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace Orvex::NetFramework;

namespace {
// A connected non-blocking pair on loopback TCP through the acceptor.
struct TcpPair {
  TcpPair() {
    CSockAddrIPv4 local("127.0.0.1", 0);
    EXPECT_EQ(0, acceptor.Open(local));
    CSockAddrIPv4 bound;
    EXPECT_EQ(0, acceptor.GetLocalAddr(bound));
    EXPECT_EQ(0, client.Connect(bound));
    // Accept answers non-zero while no connection waits; 1000 tries, 1 ms apart, give up after
    // about a second.
    for (int i = 0; i < 1000 && server.GetHandle() < 0; ++i) {
      if (acceptor.Accept(server) != 0) usleep(1000);
    }
    EXPECT_GE(server.GetHandle(), 0);
  }
  CSockAcceptor acceptor;
  CSockStream client, server;
};
} // namespace

TEST(Sock, StreamRecvAndSendReportWouldBlockAndPeerClose) {
  TcpPair p;
  char buf[16];
  EXPECT_EQ(0, p.server.Recv(buf, sizeof buf)); // nothing waiting
  EXPECT_EQ(5, p.client.Send("hello", 5));
  ASSERT_TRUE(eventually([&] {
    int n = p.server.Recv(buf, sizeof buf);
    return n == 5;
  }));
  EXPECT_EQ(-1, p.server.Recv(nullptr, 4));
  EXPECT_EQ(-1, p.client.Send(nullptr, 4));
  // Fill the socket: a full buffer answers 0, not -1.
  p.client.SetSockSendBuf(4096);
  std::vector<char> chunk(65536, 'z');
  int last = 1;
  // The server reads nothing meanwhile, so Send comes down to 0 once both sockets are full; the
  // count of 1000 only bounds the loop.
  for (int i = 0; i < 1000 && last > 0; ++i) last = p.client.Send(chunk.data(), static_cast<int>(chunk.size()));
  EXPECT_EQ(0, last);
  p.client.Close();
  EXPECT_TRUE(eventually([&] {
    int n;
    // Bytes still queued come before the close, so -1 shows up only after they are read. A 0 means
    // wait and try again.
    while ((n = p.server.Recv(chunk.data(), static_cast<int>(chunk.size()))) > 0) {
    }
    return n == -1;
  }));
  EXPECT_EQ(-1, p.client.Close()); // nothing held any more
}

TEST(Sock, RefusedConnectIsReportedByConnectStatus) {
  // A port that was just bound and released refuses connections.
  CSockAcceptor a;
  CSockAddrIPv4 local("127.0.0.1", 0);
  ASSERT_EQ(0, a.Open(local));
  CSockAddrIPv4 bound;
  a.GetLocalAddr(bound);
  a.Close();
  LogCapture log;
  CSockStream s;
  int rc = s.Connect(bound);
  // A non-blocking connect may fail at once or stay pending, so both outcomes are accepted. 111 is
  // ECONNREFUSED on Linux.
  if (rc == 0) {
    ASSERT_TRUE(eventually([&] { return s.GetConnectStatus() == -2; }));
    EXPECT_TRUE(log.has("error: 111\n"));
  } else {
    EXPECT_TRUE(log.has("connect faield! "));
    EXPECT_EQ(-1, s.GetHandle());
  }
}

TEST(Sock, AcceptIntoAStreamThatHoldsADescriptorLosesNoConnection) {
  TcpPair p;
  CSockStream again;
  CSockAddrIPv4 bound;
  p.acceptor.GetLocalAddr(bound);
  ASSERT_EQ(0, again.Connect(bound));
  EXPECT_EQ(-1, p.acceptor.Accept(p.server)); // refused before taking the connection
  CSockStream fresh;
  // Succeeds only if the refused Accept left the connection in the queue.
  EXPECT_TRUE(eventually([&] { return p.acceptor.Accept(fresh) == 0; }));
}

// The accepted descriptor comes in the stream's blocking mode (non-blocking unless the stream asks
// otherwise), closed on exec.
TEST(Sock, AcceptedStreamIsInItsBlockingMode) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking stream" : "non-blocking stream");
    TcpPair p;
    CSockStream again;
    CSockAddrIPv4 bound;
    p.acceptor.GetLocalAddr(bound);
    ASSERT_EQ(0, again.Connect(bound));
    CSockStream accepted;
    // Set before Accept, which applies the mode to the new descriptor.
    accepted.SetBlocking(blocking);
    ASSERT_TRUE(eventually([&] { return p.acceptor.Accept(accepted) == 0; }));
    const int fl = fcntl(accepted.GetHandle(), F_GETFL);
    // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so the flag must come
    // from the stream's mode.
    EXPECT_EQ(!blocking, (fl & O_NONBLOCK) != 0);
    EXPECT_NE(0, fcntl(accepted.GetHandle(), F_GETFD) & FD_CLOEXEC);
  }
}

namespace {
// True on whatever event poll reports, so a hang-up or error counts as ready too; an ms of 0 only
// looks.
bool readyWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}
} // namespace

// Out of descriptors, a waiting connection was left in the queue: the listener stayed ready and
// its handler was called again at once, round after round, until a descriptor came free. It is
// taken and closed instead, each time descriptors run out, and the next is served once they are back.
TEST(Sock, OutOfDescriptorsAWaitingConnectionIsClosedNotLeftReady) {
  CSockAcceptor a;
  ASSERT_EQ(0, a.Open(CSockAddrIPv4("127.0.0.1", 0)));
  CSockAddrIPv4 bound;
  ASSERT_EQ(0, a.GetLocalAddr(bound));
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  // The second round shows that the first left the acceptor able to do it again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CSockStream refused, served;
    ASSERT_EQ(0, refused.Connect(bound));
    // Makes sure a connection waits, so that the failing Accept below can't be put down to an
    // empty queue.
    ASSERT_TRUE(readyWithin(a.GetHandle(), 5000));

    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = saved;
    // open returns the lowest free number, so all below probe are taken. With probe 10 the limit
    // is 14 and at most 10 to 13 can still be opened, which the filler uses up.
    low.rlim_cur = static_cast<rlim_t>(probe + 4);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    CSockStream s;
    // EXPECT, not ASSERT, while the limit is low: an early return would leave it low for later
    // tests.
    EXPECT_EQ(-1, a.Accept(s));
    EXPECT_FALSE(readyWithin(a.GetHandle(), 0)) << "the listener is still ready";
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));

    char c;
    ASSERT_TRUE(readyWithin(refused.GetHandle(), 5000));
    // Either an end of stream (0) or a reset (-1) will do.
    EXPECT_LE(::recv(refused.GetHandle(), &c, 1, 0), 0) << "closed unserved";
    ASSERT_EQ(0, served.Connect(bound));
    CSockStream taken;
    EXPECT_TRUE(eventually([&] { return a.Accept(taken) == 0; }));
  }
}

TEST(SockAddr, IPv4ValidityAndTexts) {
  // The broadcast address is invalid with port 0 yet valid with port 1, and an empty text is
  // accepted.
  const struct {
    const char* ip;
    unsigned short port;
    int setResult;
    bool valid;
  } cases[] = {
      {"255.255.255.255", 0, 0, false}, {"255.255.255.255", 1, 0, true}, {"0.0.0.0", 0, 0, true},
      {"::1", 80, -1, true},            {"", 80, 0, true},               {"127.0.0.1", 554, 0, true},
  };
  for (const auto& c : cases) {
    CSockAddrIPv4 a;
    EXPECT_EQ(c.setResult, a.SetAddr(c.ip, c.port)) << c.ip;
    if (c.setResult == 0) {
      EXPECT_EQ(c.valid, a.IsValid()) << c.ip;
    }
  }
  CSockAddrIPv4 a("10.1.2.3", 80);
  char buf[8];
  EXPECT_STREQ("10.1.2", a.GetIpStr(buf, 7)); // truncated to len - 1
  EXPECT_EQ(nullptr, a.GetIpStr(nullptr, 7));
  EXPECT_EQ(16, a.GetAddrLen());
}

TEST(SockAddr, StorageOfAnUnresolvableNameStaysInvalid) {
  // The .invalid domain is reserved and never resolves.
  CSockAddrStorage s("no-such-host.invalid", 80);
  EXPECT_EQ(0, s.Kind());
  EXPECT_FALSE(s.IsValid());
  char buf[64];
  EXPECT_EQ(nullptr, s.GetHostName(buf, sizeof buf));
  CSockAddrStorage ok("127.0.0.1", 8554);
  EXPECT_TRUE(ok.IsValid());
  EXPECT_EQ(8554, ok.GetPort());
  EXPECT_STREQ("127.0.0.1", ok.GetHostName(buf, sizeof buf));
  // The text takes 9 characters plus the terminator, so 9 is one short. GetIpStr truncates in such
  // a case; this returns null.
  EXPECT_EQ(nullptr, ok.GetHostName(buf, 9)); // does not fit
  // This build refuses IPv6 texts.
  CSockAddrStorage v6("::1", 80);
  EXPECT_FALSE(v6.IsValid());
}

TEST(Dgram, UnicastExchangeAndMulticastGroup) {
  CSockDgram a, b;
  CSockAddrIPv4 la("127.0.0.1", 0);
  ASSERT_EQ(0, a.Open(&la));
  ASSERT_EQ(0, b.Open(&la));
  CSockAddrIPv4 aAddr;
  a.GetLocalAddr(aAddr);
  EXPECT_EQ(-1, b.SendTo("x", 1)); // no remote yet
  EXPECT_EQ(0, b.SetRemote(aAddr));
  EXPECT_EQ(4, b.SendTo("ping", 4));
  char buf[16];
  CSockAddrStorage from;
  ASSERT_TRUE(eventually([&] { return a.RecvFrom(buf, sizeof buf, &from) == 4; }));
  EXPECT_TRUE(from.IsValid());
  EXPECT_EQ(-1, a.SetMulticastTTL(4)); // no group joined
  EXPECT_EQ(-1, a.Open(nullptr, true)); // reuse needs a local address

  CSockDgram m;
  CSockAddrIPv4 group("239.1.2.3", 0);
  // Joining a group can fail on a host without multicast, so these checks run only if it worked.
  if (m.Open(&group) == 0) {
    CSockAddrIPv4 bound;
    m.GetLocalAddr(bound);
    EXPECT_EQ(0u, bound.GetIp()); // bound to the any-address
    ASSERT_NE(nullptr, m.GetGroup());
    EXPECT_EQ(0, m.SetMulticastTTL(4));
  }
  CSockDgram sender;
  ASSERT_EQ(0, sender.Open());
  CSockAddrIPv4 remoteGroup("239.1.2.3", 5000);
  EXPECT_EQ(0, sender.SetRemote(remoteGroup)); // stored, nothing connected
  CSockAddrIPv4 peer;
  EXPECT_EQ(-1, sender.GetPeerAddr(peer));
}

TEST(WINPipe, PairCarriesBytesAndReportsAClosedPeer) {
  int fds[2];
  ASSERT_TRUE(CWINPipe::Create(fds));
  char buf[8];
  // An empty pipe answers 0 without blocking, unlike read(2), where 0 is end of file.
  EXPECT_EQ(0, CWINPipe::Read(fds[0], buf, sizeof buf));
  EXPECT_EQ(1, CWINPipe::Write(fds[1], "M", 1));
  EXPECT_EQ(1, CWINPipe::Read(fds[0], buf, sizeof buf));
  LogCapture log;
  ::close(fds[1]);
  EXPECT_EQ(-1, CWINPipe::Read(fds[0], buf, sizeof buf));
  EXPECT_TRUE(log.has("socket disconnected\n"));
  ::close(fds[0]);
}

TEST(HostLookup, DottedAddressesNeedNoResolver) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_port = htons(99);
  ASSERT_TRUE(CGetHostByName::instance()->GetAddressInfo("127.0.0.1", AF_INET, &sin, sizeof sin));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), sin.sin_addr.s_addr);
  EXPECT_EQ(htons(99), sin.sin_port); // left alone
  sockaddr_in6 sin6;
  // An IPv4 text asked for as AF_INET6 comes back as a mapped address. sin6 is not cleared
  // beforehand, so only sin6_addr is read.
  ASSERT_TRUE(CGetHostByName::instance()->GetAddressInfo("127.0.0.1", AF_INET6, &sin6, sizeof sin6));
  char text[64];
  inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
  EXPECT_STREQ("::ffff:127.0.0.1", text);
  LogCapture log;
  EXPECT_FALSE(CGetHostByName::instance()->GetAddressInfo("no-such-host.invalid", AF_INET6, &sin6, sizeof sin6));
  EXPECT_TRUE(log.has("getaddrinfo error:"));
}
