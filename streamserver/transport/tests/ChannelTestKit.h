// Shared pieces of the channel and session tests: the network pool running for the whole binary,
// stream pairs and loopback UDP sockets.
#ifndef STREAMSVR_TRANSPORT_TESTS_CHANNELTESTKIT_H
#define STREAMSVR_TRANSPORT_TESTS_CHANNELTESTKIT_H

#include "LogCapture.h"
#include "MediaTools.h"
#include "NetFramework/NetHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ChannelTest {

// The module log's lines, collected under a lock: the pool's threads log too.
typedef StreamSvrTest::LogCapture LockedLog;

// Sockets lent to a transport that does not own them: closed once the pool's threads have ended,
// since a receive pass may still be running on them after the transport is released.
inline std::vector<int>& lentSockets() {
  static std::vector<int> fds;
  return fds;
}
inline int lend(int fd) {
  lentSockets().push_back(fd);
  return fd;
}

// The network pool, running while the binary runs: transports receive on its threads.
class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(0, Orvex::NetFramework::CNetThread::CreateThreadPool()); }
  void TearDown() override {
    Orvex::NetFramework::CNetThread::DestroyThreadPool();
    for (int fd : lentSockets()) ::close(fd);
    lentSockets().clear();
  }
};

inline bool eventually(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A connected stream pair: ours goes to the channel (which owns it), the test plays the client.
struct StreamPair {
  int ours = -1;
  int peer = -1;
  StreamPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~StreamPair() {
    if (peer >= 0) ::close(peer);
  }
  void closePeer() {
    ::close(peer);
    peer = -1;
  }
  // Reads until want bytes arrived or the time is up.
  std::string read(size_t want, int ms = 5000) const {
    std::string out;
    char buf[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        out.append(buf, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }
  void write(const std::string& bytes) const {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
};

// A UDP socket on a free loopback port.
struct UdpSocket {
  int fd = -1;
  int port = 0;
  UdpSocket() { fd = StreamSvrTest::openLoopbackUdp(port); }
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to a channel that owns it from now on.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
  // The datagrams that arrive within the time, stopping early once want arrived.
  std::vector<std::string> receive(size_t want, int ms = 3000) const {
    std::vector<std::string> out;
    char buf[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n >= 0)
        out.emplace_back(buf, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }
  void sendTo(int toPort, const std::string& bytes) const {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(toPort));
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

// '$', channel, 16-bit length, then the payload.
inline std::string interleaved(int channel, const std::string& payload) {
  std::string p = "$";
  p += static_cast<char>(channel);
  p += static_cast<char>(payload.size() >> 8);
  p += static_cast<char>(payload.size() & 0xFF);
  return p + payload;
}

inline std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 31 + i) % 251);
  return s;
}

} // namespace ChannelTest

#endif
