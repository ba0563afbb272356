/*
 * Runs a loopback TCP server on one thread that polls the listener and its connections, cuts the
 * received bytes into messages and sends back what the script returns. Test threads change the
 * script, ask for closes or send bytes under m_lock, and the loop picks up their requests on its
 * next pass. Each recorded message and each dropped connection signals m_cv, which the wait
 * functions sleep on.
 */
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
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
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

// The predicate runs with the lock held, so it may read guarded fields but must not call a method
// that locks again.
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

StrayConnection::StrayConnection(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen backlog, so this can succeed before the
  // peer has accepted it.
  m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

StrayConnection::~StrayConnection() {
  ::close(m_fd);
}

FakePeer::FakePeer() : m_listen(-1), m_port(0), m_clients(0), m_reading(true), m_stop(false) {
  m_listen = listenLoopback(m_port);
  // Started last, because the loop uses m_listen at once.
  m_thread = std::thread(&FakePeer::loop, this);
}

FakePeer::~FakePeer() {
  m_stop = true;
  // Joined before any socket is closed, so the loop cannot poll or read a closed descriptor.
  m_thread.join();
  for (const auto& c : m_conns) {
    ::close(c->fd);
  }
  ::close(m_listen);
}

void FakePeer::setScript(const Script& script) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_script = script;
}

// Takes effect when the loop next builds its poll set, so a read already under way still
// completes. New connections are accepted in either state.
void FakePeer::setReading(bool reading) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_reading = reading;
}

FakePeer::Conn* FakePeer::newestClient() {
  Conn* newest = nullptr;
  for (const auto& c : m_conns) {
    // Connections already marked for closing are passed over: with clients 1, 2 and 3 open and 3
    // marked, the newest is 2.
    if (c->client > 0 && !c->closeWanted && (newest == nullptr || c->client > newest->client)) {
      newest = c.get();
    }
  }
  return newest;
}

bool FakePeer::clientOpen(int connection) {
  for (const auto& c : m_conns) {
    if (c->client == connection) {
      return true;
    }
  }
  return false;
}

bool FakePeer::closeClient() {
  std::lock_guard<std::mutex> guard(m_lock);
  Conn* c = newestClient();
  if (c == nullptr) {
    return false;
  }
  // The peer's thread closes it: it may be polling the socket right now.
  c->closeWanted = true;
  return true;
}

bool FakePeer::sendRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(m_lock);
  Conn* c = newestClient();
  if (c == nullptr) {
    return false;
  }
  // Sent under the lock so that the loop cannot close the socket midway. The true below means a
  // client was found, not that the bytes arrived.
  sendAll(c->fd, bytes);
  return true;
}

int FakePeer::clients() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_clients;
}

std::vector<FakePeer::Received> FakePeer::received() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_received;
}

bool FakePeer::waitReceived(size_t count) {
  return waitFor(m_lock, m_cv, [&] { return m_received.size() >= count; });
}

bool FakePeer::waitClientGone() {
  // The numbers are noted once, so clients that appear later do not prolong the wait; numbers are
  // not reused. With no client open it returns true at once.
  std::vector<int> open;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& c : m_conns) {
      if (c->client > 0) {
        open.push_back(c->client);
      }
    }
  }
  return waitFor(m_lock, m_cv, [&] {
    for (int n : open) {
      if (clientOpen(n)) {
        return false;
      }
    }
    return true;
  });
}

bool FakePeer::waitClientGone(int connection) {
  // A number not handed out yet does not count as gone: waiting for 2 while m_clients is 1 goes on
  // until client 2 has come and left.
  return waitFor(m_lock, m_cv, [&] { return connection <= m_clients && !clientOpen(connection); });
}

void FakePeer::sendAll(int fd, const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program.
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

// Frees the Conn, so the caller must not touch the reference afterwards.
void FakePeer::drop(Conn& conn) {
  ::close(conn.fd);
  for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
    if (it->get() == &conn) {
      m_conns.erase(it);
      break;
    }
  }
  m_cv.notify_all();
}

void FakePeer::loop() {
  std::vector<pollfd> fds;
  std::vector<Conn*> polled; // fds[i + 1] belongs to polled[i]
  while (!m_stop) {
    fds.assign(1, pollfd{m_listen, POLLIN, 0});
    polled.clear();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Goes backwards because drop erases from the vector: removing index 1 moves only entries
      // that were already looked at.
      for (size_t i = m_conns.size(); i-- > 0;) {
        if (m_conns[i]->closeWanted) {
          drop(*m_conns[i]);
        }
      }
      for (size_t i = 0; m_reading && i < m_conns.size(); ++i) {
        fds.push_back(pollfd{m_conns[i]->fd, POLLIN, 0});
        polled.push_back(m_conns[i].get());
      }
    }
    // The 10 ms limit bounds how long a stop, a wanted close or a change of m_reading waits when
    // no socket is active.
    if (poll(fds.data(), nfds_t(fds.size()), 10) <= 0) {
      continue;
    }
    if (fds[0].revents & POLLIN) {
      int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd >= 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        // It is polled from the next pass on. Conns are held by pointer, so growing the vector
        // leaves the pointers in polled valid.
        m_conns.push_back(std::unique_ptr<Conn>(new Conn(fd)));
      }
    }
    // Only this thread removes connections, and only in readFrom for the one it reads.
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 1].revents) {
        readFrom(*polled[i]);
      }
    }
  }
}

void FakePeer::readFrom(Conn& conn) {
  uint8_t buf[65536];
  ssize_t got = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
  // Saved before the lock is taken, since later calls may overwrite errno.
  const int error = got < 0 ? errno : 0;
  std::unique_lock<std::mutex> guard(m_lock);
  if (got <= 0) {
    if (got == 0 || (error != EAGAIN && error != EINTR)) {
      drop(conn);
    }
    return;
  }
  conn.pending.insert(conn.pending.end(), buf, buf + got);
  while (conn.pending.size() >= 16 && !conn.closeWanted) {
    // Only the low 22 bits of the length field count. Bytes 05 00 00 00 at offset 8 give a total
    // of 21; fewer bytes than that wait in pending for the next read.
    uint32_t total = 16 + (le32(&conn.pending[8]) & 0x3FFFFF);
    if (conn.pending.size() < total) {
      break;
    }
    if (conn.client == 0) {
      conn.client = ++m_clients;
    }
    Received r;
    r.type = conn.pending[1];
    r.cmd = uint16_t(conn.pending[2] | conn.pending[3] << 8);
    r.seq = le32(&conn.pending[4]);
    r.bytes.assign(conn.pending.begin(), conn.pending.begin() + total);
    r.connection = conn.client;
    conn.pending.erase(conn.pending.begin(), conn.pending.begin() + total);
    m_received.push_back(r);
    // Copied so that the script can run without the lock and may itself call methods that take it,
    // such as setScript. The message is already recorded, so waitReceived can return before the
    // answer is sent.
    Script script = m_script;
    m_cv.notify_all();
    if (script) {
      guard.unlock();
      std::vector<Bytes> replies = script(r);
      guard.lock();
      // A close asked for meanwhile comes before the answers.
      if (conn.closeWanted) {
        return;
      }
      for (const Bytes& b : replies) {
        sendAll(conn.fd, b);
      }
    }
  }
}

} // namespace CloudProtoKit
