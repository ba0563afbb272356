#ifndef ORVEX_TESTKIT_CLOUDPROTO_FAKEPEER_H
#define ORVEX_TESTKIT_CLOUDPROTO_FAKEPEER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace CloudProtoKit {

typedef std::vector<uint8_t> Bytes;

// A scriptable peer of the cloud-store protocol on 127.0.0.1 with an ephemeral port. It cuts the
// client's stream into messages with its own reading of the 16-byte header and asks the script
// what to answer to each. One client at a time is served; a new connection replaces the old one.
class FakePeer {
public:
  struct Received {
    uint8_t type;
    uint16_t cmd;
    uint32_t seq;
    Bytes bytes; // header and body
    int connection; // 1 for the first accepted connection, 2 for the next...
  };
  // Returns the byte strings to send back (often one encoded response, or none).
  typedef std::function<std::vector<Bytes>(const Received&)> Script;

  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const { return m_port; }
  void setScript(const Script& script);
  // While false the peer leaves the client's bytes in the socket (its receive buffer fills).
  void setReading(bool reading);
  // Closes the current client connection (the client sees a peer close); when none is accepted
  // yet, the next one.
  void closeClient();
  void sendRaw(const Bytes& bytes);

  int accepted();
  std::vector<Received> received();
  // Waits up to 10 s (no timing is measured; the callers assert the result).
  bool waitReceived(size_t count);
  bool waitAccepted(int count);
  bool waitClientGone();

private:
  void loop();
  void serve(int fd);
  void sendAll(int fd, const Bytes& bytes);

  int m_listen;
  uint16_t m_port;
  int m_client;
  int m_accepted;
  bool m_reading;
  bool m_closeRequested;
  Bytes m_pending;
  Script m_script;
  std::vector<Received> m_received;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::atomic<bool> m_stop;
  std::thread m_thread;
};

// A free TCP port on 127.0.0.1 with nothing listening on it.
uint16_t refusedPort();

} // namespace CloudProtoKit

#endif
