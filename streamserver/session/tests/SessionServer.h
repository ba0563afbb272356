// A listener that hands each accepted connection to a server session, as the session manager does,
// and deletes the sessions that ended (never inside their own handlers).
#ifndef STREAMSVR_SESSION_TESTS_SESSIONSERVER_H
#define STREAMSVR_SESSION_TESTS_SESSIONSERVER_H

#include "StreamApp/LocalVodStreamSource.h"
#include "StreamApp/RtspOverHttp.h"
#include "StreamApp/SvrSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace SessionTest {

using namespace Orvex;
using namespace Orvex::StreamApp;

struct VodMaker {
  StreamSvr::IVodStreamSource* make(const char* content) { return CLocalVodStreamSource::create(content); }
};

class SessionServer : public IRtspSessionManager {
public:
  explicit SessionServer(SvrSessionConfig config = SvrSessionConfig()) : m_config(std::move(config)) {
    if (m_config.vodProc.empty()) m_config.vodProc = StreamSvr::VodStreamCreateProc(&VodMaker::make, &m_maker);
    if (m_config.rtspAuthType < 0) m_config.rtspAuthType = authTypeNone;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listener, 8);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    m_tunnels = new CRtspOverHttpSessionManager(m_config);
    m_thread = std::thread([this] { acceptLoop(); });
  }
  ~SessionServer() override {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
    std::vector<CRtspSvrSession*> all;
    {
      std::lock_guard<std::mutex> g(m_lock);
      all.assign(m_live.begin(), m_live.end());
    }
    for (CRtspSvrSession* s : all) s->exitByManagerRequest();
    reap();
    // The manager deletes itself once its sessions are gone; wait for it, or the program may end first.
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> done = gone->get_future();
    m_tunnels->shutdown(true, [gone] { gone->set_value(); });
    done.wait_for(std::chrono::seconds(30));
  }

  int collect(CSvrSessionBase* session) override {
    if (!session) return -1;
    std::lock_guard<std::mutex> g(m_lock);
    m_ended.insert(static_cast<CRtspSvrSession*>(session));
    return 0;
  }

  // Deletes the ended sessions; how many were ended so far.
  int reap() {
    std::set<CRtspSvrSession*> ended;
    int count;
    {
      std::lock_guard<std::mutex> g(m_lock);
      ended.swap(m_ended);
      for (CRtspSvrSession* s : ended) m_live.erase(s);
      m_endedCount += static_cast<int>(ended.size());
      count = m_endedCount;
    }
    for (CRtspSvrSession* s : ended) delete s;
    return count;
  }
  int liveCount() {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<int>(m_live.size());
  }

  // Runs f on every session still running.
  template <class F>
  void forEachLive(F f) {
    std::lock_guard<std::mutex> g(m_lock);
    for (CRtspSvrSession* s : m_live) {
      if (!m_ended.count(s)) f(*s);
    }
  }

  int port() const { return m_port; }
  std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path; }

private:
  void acceptLoop() {
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        reap();
        continue;
      }
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The first request as the manager reads it.
      std::string first;
      char buf[4096];
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (first.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        first.append(buf, static_cast<size_t>(n));
      }
      if (first.empty()) {
        ::close(fd);
        continue;
      }
      if (first.compare(0, 3, "GET") == 0 || first.compare(0, 4, "POST") == 0) {
        std::unique_ptr<NetFramework::CSockStream> sock(new NetFramework::CSockStream);
        sock->Attach(fd);
        if (m_tunnels->takeConnection(first.data(), static_cast<int>(first.size()), sock) < 0) sock.reset();
        continue;
      }
      CRtspSvrSession* session = new CRtspSvrSession(this, m_config);
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_live.insert(session);
      }
      session->init(fd, first.data(), static_cast<int>(first.size()));
    }
  }

  SvrSessionConfig m_config;
  VodMaker m_maker;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_lock;
  std::set<CRtspSvrSession*> m_live;
  std::set<CRtspSvrSession*> m_ended;
  int m_endedCount = 0;
  CRtspOverHttpSessionManager* m_tunnels = nullptr;
};

} // namespace SessionTest

#endif
