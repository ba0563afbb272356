// One RTSP connection driven by hand from a test, and the helpers that read its replies.
#ifndef STREAMSVR_SESSION_TESTS_RAWRTSPCLIENT_H
#define STREAMSVR_SESSION_TESTS_RAWRTSPCLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace SessionTest {

// Calls f(channel, packet, length) for each whole interleaved RTP packet in a stretch of received
// bytes, passing over the RTSP messages between them.
template <class F>
void forEachInterleaved(const std::string& bytes, F f) {
  for (size_t at = 0; at + 4 <= bytes.size();) {
    if (bytes[at] != '$') {
      const size_t end = bytes.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      at = end + 4;
      continue;
    }
    const size_t len = (static_cast<uint8_t>(bytes[at + 2]) << 8) | static_cast<uint8_t>(bytes[at + 3]);
    if (at + 4 + len > bytes.size()) break;
    f(int(bytes[at + 1]), reinterpret_cast<const uint8_t*>(bytes.data() + at + 4), len);
    at += 4 + len;
  }
}

// The interleaved RTP packets of one channel in a stretch of received bytes.
inline int packetsOn(const std::string& bytes, int channel) {
  int count = 0;
  forEachInterleaved(bytes, [&](int on, const uint8_t*, size_t) { count += on == channel; });
  return count;
}

// One plain RTSP connection driven by hand.
class RawClient {
public:
  // from: the local address to connect from (another loopback address stands for another host).
  explicit RawClient(int port, const char* from = nullptr) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(m_fd); }

  void put(const std::string& data) { ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL); }

  // Everything the server sends until it ends the connection, after what ask() held back.
  std::string rest() {
    std::string all;
    all.swap(m_held);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return n < 0 && errno != EAGAIN ? all + "<error>" : all;
      all.append(buf, static_cast<size_t>(n));
    }
  }

  // True once the server has ended the connection, within ms (what came before is dropped).
  bool closedWithin(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
      char buf[8192];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }

  // Reads until a whole interleaved packet of channel has come (after what ask() held back); false
  // when the connection ended or ms passed first.
  bool waitPacket(int channel, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (packetsOn(m_held, channel) > 0) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
      char buf[8192];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      m_held.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends a request and returns its reply head and body; empty when the connection ended first.
  std::string ask(const std::string& request) {
    if (!m_ok || ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return "";
    }
    for (;;) {
      // Interleaved media before the reply is skipped.
      while (m_held.size() >= 4 && m_held[0] == '$') {
        const size_t len = 4 + ((static_cast<uint8_t>(m_held[2]) << 8) | static_cast<uint8_t>(m_held[3]));
        if (m_held.size() < len) break;
        m_held.erase(0, len);
      }
      const size_t end = m_held.find("\r\n\r\n");
      if (!m_held.empty() && m_held[0] != '$' && end != std::string::npos) {
        size_t total = end + 4;
        const size_t cl = m_held.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) total += std::strtoul(m_held.c_str() + cl + 16, nullptr, 10);
        if (m_held.size() >= total) {
          const std::string reply = m_held.substr(0, total);
          m_held.erase(0, total);
          return reply;
        }
      }
      char buf[8192];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      m_held.append(buf, static_cast<size_t>(n));
    }
  }

private:
  int m_fd = -1;
  bool m_ok = false;
  std::string m_held;
};

inline int statusOf(const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0; }

inline std::string request(const std::string& method, const std::string& url, int cseq, const std::string& extra = "") {
  return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

inline std::string sessionOf(const std::string& reply) {
  const size_t at = reply.find("Session: ");
  if (at == std::string::npos) return "";
  const size_t from = at + 9;
  return reply.substr(from, reply.find_first_of(";\r", from) - from);
}


// DESCRIBE and a SETUP of track 0 over the connection: the Session line for later requests, empty
// when either was refused.
inline std::string describeAndSetUp(RawClient& client, const std::string& url, const std::string& describeExtra = "") {
  if (statusOf(client.ask(request("DESCRIBE", url, 1, describeExtra))) != 200) return "";
  const std::string setup =
      client.ask(request("SETUP", url + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
  if (statusOf(setup) != 200) return "";
  return "Session: " + sessionOf(setup) + "\r\n";
}

} // namespace SessionTest

#endif
