#include "FakePeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CloudProtoKit {

namespace {

int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

template <class Pred>
bool waitFor(std::mutex& lock, std::condition_variable& cv, Pred pred) {
  std::unique_lock<std::mutex> guard(lock);
  return cv.wait_for(guard, std::chrono::seconds(10), pred);
}

} // namespace

uint16_t refusedPort() {
  uint16_t port = 0;
  int fd = listenLoopback(port);
  ::close(fd);
  return port;
}

FakePeer::FakePeer()
    : m_listen(-1), m_port(0), m_client(-1), m_accepted(0), m_reading(true), m_closeRequested(false), m_stop(false) {
  m_listen = listenLoopback(m_port);
  m_thread = std::thread(&FakePeer::loop, this);
}

FakePeer::~FakePeer() {
  m_stop = true;
  m_thread.join();
  if (m_client >= 0) {
    ::close(m_client);
  }
  ::close(m_listen);
}

void FakePeer::setScript(const Script& script) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_script = script;
}

void FakePeer::setReading(bool reading) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_reading = reading;
}

void FakePeer::closeClient() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_closeRequested = true;
}

void FakePeer::sendRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_client >= 0) {
    sendAll(m_client, bytes);
  }
}

int FakePeer::accepted() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_accepted;
}

std::vector<FakePeer::Received> FakePeer::received() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_received;
}

bool FakePeer::waitReceived(size_t count) {
  return waitFor(m_lock, m_cv, [&] { return m_received.size() >= count; });
}

bool FakePeer::waitAccepted(int count) {
  return waitFor(m_lock, m_cv, [&] { return m_accepted >= count; });
}

bool FakePeer::waitClientGone() {
  return waitFor(m_lock, m_cv, [&] { return m_client < 0; });
}

void FakePeer::sendAll(int fd, const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      return;
    }
  }
}

void FakePeer::loop() {
  while (!m_stop) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {m_listen, POLLIN, 0};
    bool reading;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // A close asked for before the client was accepted waits for it.
      if (m_closeRequested && m_client >= 0) {
        m_closeRequested = false;
        ::close(m_client);
        m_client = -1;
        m_pending.clear();
        m_cv.notify_all();
      }
      reading = m_reading;
      if (m_client >= 0 && reading) {
        fds[n++] = {m_client, POLLIN, 0};
      }
    }
    if (poll(fds, nfds_t(n), 10) <= 0) {
      continue;
    }
    if (fds[0].revents & POLLIN) {
      int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd >= 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_client >= 0) {
          ::close(m_client);
        }
        m_client = fd;
        m_pending.clear();
        ++m_accepted;
        m_cv.notify_all();
      }
    }
    if (n > 1 && fds[1].revents) {
      serve(fds[1].fd);
    }
  }
}

void FakePeer::serve(int fd) {
  uint8_t buf[65536];
  ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  std::unique_lock<std::mutex> guard(m_lock);
  if (fd != m_client) {
    return;
  }
  if (got <= 0) {
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(m_client);
      m_client = -1;
      m_pending.clear();
      m_cv.notify_all();
    }
    return;
  }
  m_pending.insert(m_pending.end(), buf, buf + got);
  while (m_pending.size() >= 16) {
    uint32_t total = 16 + (le32(&m_pending[8]) & 0x3FFFFF);
    if (m_pending.size() < total) {
      break;
    }
    Received r;
    r.type = m_pending[1];
    r.cmd = uint16_t(m_pending[2] | m_pending[3] << 8);
    r.seq = le32(&m_pending[4]);
    r.bytes.assign(m_pending.begin(), m_pending.begin() + total);
    r.connection = m_accepted;
    m_pending.erase(m_pending.begin(), m_pending.begin() + total);
    m_received.push_back(r);
    Script script = m_script;
    m_cv.notify_all();
    if (script) {
      guard.unlock();
      std::vector<Bytes> replies = script(r);
      guard.lock();
      if (fd != m_client) {
        return;
      }
      for (const Bytes& b : replies) {
        sendAll(fd, b);
      }
    }
  }
}

} // namespace CloudProtoKit
