#ifndef ORVEX_TESTKIT_CLOUDPROTO_FAKEPEER_H
#define ORVEX_TESTKIT_CLOUDPROTO_FAKEPEER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace CloudProtoKit {

typedef std::vector<uint8_t> Bytes;

// A scriptable peer of the cloud-store protocol on 127.0.0.1 with an ephemeral port. It cuts
// each connection's stream into messages with its own reading of the 16-byte header and asks the
// script what to answer; the answer goes back on the connection the message came on.
//
// Tests run side by side, and a program elsewhere may still connect to a port number it holds
// (a refused-port probe, a client retrying a server that has gone) that this peer now listens
// on. So every connection is served on its own, and a connection becomes a "client" only once it
// has sent a whole message: one that never sends a byte changes nothing the test sees.
//
// Lock: one lock, m_lock. Only the peer's thread accepts, reads and closes sockets, so a socket
// found in m_conns under the lock stays open while the lock is held.
class FakePeer {
public:
  struct Received {
    uint8_t type;
    uint16_t cmd;
    uint32_t seq;
    Bytes bytes; // header and body
    int connection; // the client it came from: 1 for the first connection that sent a message, 2 for the next...
  };
  // Returns the byte strings to send back (often one encoded response, or none).
  typedef std::function<std::vector<Bytes>(const Received&)> Script;

  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const { return m_port; }
  void setScript(const Script& script);
  // While false the peer reads from no connection (the receive buffers fill).
  void setReading(bool reading);
  // Closes the newest client still open (it sees a peer close); false when no client is open.
  bool closeClient();
  // Sends to the newest client still open; false when no client is open.
  bool sendRaw(const Bytes& bytes);

  // Connections that have sent a message (clients), closed ones included.
  int clients();
  std::vector<Received> received();
  // Wait up to 10 s (no timing is measured; the callers assert the result).
  bool waitReceived(size_t count);
  // Every client open at the time of the call has gone: closed by the peer or by the client.
  bool waitClientGone();
  bool waitClientGone(int connection);

private:
  struct Conn {
    explicit Conn(int f) : fd(f) {}
    const int fd;
    int client = 0; // m_lock; its number once it sent a message
    bool closeWanted = false; // m_lock
    Bytes pending; // peer's thread only: bytes of a message not yet whole
  };

  void loop();
  void readFrom(Conn& conn);
  Conn* newestClient(); // under m_lock
  bool clientOpen(int connection); // under m_lock
  void drop(Conn& conn); // under m_lock, peer's thread only
  void sendAll(int fd, const Bytes& bytes);

  int m_listen;
  uint16_t m_port;
  int m_clients; // m_lock
  bool m_reading; // m_lock
  Script m_script; // m_lock
  std::vector<Received> m_received; // m_lock
  std::vector<std::unique_ptr<Conn>> m_conns; // m_lock; changed by the peer's thread only
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::atomic<bool> m_stop;
  std::thread m_thread;
};

// A free TCP port on 127.0.0.1 with nothing listening on it.
uint16_t refusedPort();

// A connection from elsewhere to a port on 127.0.0.1 that never sends a byte: a port probe, or
// a program still retrying a server that had this port number before.
class StrayConnection {
public:
  explicit StrayConnection(uint16_t port);
  ~StrayConnection();
  StrayConnection(const StrayConnection&) = delete;
  StrayConnection& operator=(const StrayConnection&) = delete;
  bool connected() const { return m_connected; }

private:
  int m_fd;
  bool m_connected;
};

} // namespace CloudProtoKit

#endif
