// The scripted RTSP peer (rtsp_peer.py) seen from a test: its port and the requests it received.
#ifndef STREAMSVR_RTSPCLIENT_TESTS_PEERKIT_H
#define STREAMSVR_RTSPCLIENT_TESTS_PEERKIT_H

#include "ClientTestKit.h"

#include <json/json.h>

#include <memory>
#include <sstream>

namespace ClientTest {

// Keeps no record of its own beyond the port: each query goes again through all lines the script
// has printed so far, so counts cover the peer's whole life.
class Peer {
public:
  explicit Peer(const std::string& scenario = "{}")
      : m_proc(new Process({"python3", sourceDir() + "/rtsp_peer.py", scenario})) {
    // Blocks until the script names its port, so url() is usable once the constructor returns;
    // "PORT 8554" gives 8554. Without that line in time the port stays 0.
    std::string line;
    if (m_proc->waitLine("PORT ", line)) m_port = std::stoi(line.substr(5));
  }
  int port() const { return m_port; }
  std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path; }

  std::vector<Json::Value> requests() { return parsed("REQ "); }
  std::vector<Json::Value> replies() { return parsed("RSP "); }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const Json::Value& r : requests()) out.push_back(r["method"].asString());
    return out;
  }
  int count(const std::string& method) {
    int n = 0;
    for (const Json::Value& r : requests()) n += r["method"].asString() == method;
    return n;
  }
  // nth counts from the peer's start, not from this call: waiting for the second PLAY returns at
  // once if two have already come.
  bool waitRequest(const std::string& method, int nth = 1, int ms = 10000) {
    return waitUntil([&] { return count(method) >= nth; }, ms);
  }
  // Whether a rule's "send" text has gone out.
  bool waitSent(int ms = 10000) {
    return waitUntil(
        [&] {
          for (const std::string& l : m_proc->lines())
            if (l.compare(0, 5, "SENT ") == 0) return true;
          return false;
        },
        ms);
  }
  // Looks once, without waiting. The whole line is compared, so connection 1 doesn't match "CLOSED
  // 10".
  bool closed(int connection) {
    for (const std::string& l : m_proc->lines())
      if (l == "CLOSED " + std::to_string(connection)) return true;
    return false;
  }

private:
  // Lines that aren't valid JSON after the prefix are dropped, and so are missing from the counts
  // too.
  std::vector<Json::Value> parsed(const std::string& prefix) {
    std::vector<Json::Value> out;
    for (const std::string& l : m_proc->lines()) {
      if (l.compare(0, prefix.size(), prefix) != 0) continue;
      Json::Value v;
      std::istringstream in(l.substr(prefix.size()));
      std::string errors;
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors)) out.push_back(v);
    }
    return out;
  }

  std::unique_ptr<Process> m_proc;
  int m_port = 0;
};

// One client session and its owner, closed and released at the end of a test.
class Road {
public:
  explicit Road(int kind) : owner(Owner::create()), session(createRtspTransportSession(kind)) {}
  ~Road() {
    // The session goes before the owner it posts to. A test may have called close() already; the
    // null check makes this second call do nothing.
    close();
    owner->Close();
  }
  void close() {
    if (!session) return;
    session->Close();
    session = nullptr;
    tick(2); // the timers end at a tick, then the session deletes itself
  }
  int connect(const std::string& url,
              const CRtspClientSessionImpl::MessageObserver& observer = CRtspClientSessionImpl::MessageObserver()) {
    return session->Connect(url.c_str(), owner->GetID(), observer);
  }

  // A plain pointer, because the owner deletes itself in handle_close.
  Owner* owner;
  CRtspClientSessionImpl* session;
};

} // namespace ClientTest

#endif
