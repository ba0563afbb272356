// A listener that hands each accepted connection to a server session, as the session manager does,
// and deletes the sessions that ended (never inside their own handlers).
//
// Locks: m_reapLock before m_lock; m_lock is a leaf, no session is called or deleted under it except
// by forEachLive's function.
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
    // A session that was ending on its own (a TEARDOWN, its client gone) hands itself to collect later,
    // on its own thread: the manager has to outlive that, as the real one waits for its sessions.
    if (!waitEnded(std::chrono::seconds(60))) {
      std::fprintf(stderr, "SessionServer: %d sessions did not end within 60 s\n", liveCount());
      std::abort();
    }
    // The manager deletes itself once its sessions are gone; wait for it, or the program may end first.
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> done = gone->get_future();
    m_tunnels->shutdown(true, [gone] { gone->set_value(); });
    done.wait_for(std::chrono::seconds(30));
  }

  int collect(CSvrSessionBase* session) override {
    if (!session) return -1;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_ended.insert(static_cast<CRtspSvrSession*>(session));
    }
    m_collected.notify_all();
    return 0;
  }

  // Deletes the ended sessions; how many were ended so far. A session counts as live until its
  // destructor (which closes what it opened, such as a back channel's receiver) has returned.
  int reap() {
    std::lock_guard<std::mutex> r(m_reapLock);
    std::set<CRtspSvrSession*> ended;
    {
      std::lock_guard<std::mutex> g(m_lock);
      ended.swap(m_ended);
      m_dying = ended;
    }
    for (CRtspSvrSession* s : ended) delete s;
    std::lock_guard<std::mutex> g(m_lock);
    for (CRtspSvrSession* s : ended) m_live.erase(s);
    m_dying.clear();
    m_endedCount += static_cast<int>(ended.size());
    m_collected.notify_all(); // a waitEnded beside this reap sees the deletions
    return m_endedCount;
  }
  int liveCount() {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<int>(m_live.size());
  }
  // While held, ended sessions wait undeleted until reap() is called or the server ends.
  void holdEnded(bool hold) { m_hold = hold; }
  // The next n connections' sessions are all made before the first of them handles its first
  // request, as when the server's threads take several clients at once.
  void gatherFirstRequests(int n) { m_gather = n; }
  // Waits until every session the server has has ended and handed itself to collect; false if some
  // still ran after limit.
  bool waitCollected(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_collected.wait_for(g, limit, [this] {
      for (CRtspSvrSession* s : m_live) {
        if (!m_ended.count(s) && !m_dying.count(s)) return false;
      }
      return true;
    });
  }
  // Reaps until every session the server had has ended and is deleted; false if some still ran
  // after limit.
  bool waitEnded(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      reap();
      std::unique_lock<std::mutex> g(m_lock);
      if (m_live.empty()) return true;
      if (!m_collected.wait_until(g, until, [this] { return !m_ended.empty() || m_live.empty(); })) return false;
    }
  }

  // Runs f on every session still running.
  template <class F>
  void forEachLive(F f) {
    std::lock_guard<std::mutex> g(m_lock);
    for (CRtspSvrSession* s : m_live) {
      if (!m_ended.count(s) && !m_dying.count(s)) f(*s);
    }
  }

  int port() const { return m_port; }
  std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path; }

private:
  void acceptLoop() {
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (!m_hold) reap();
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
      m_gathered.push_back(Gathered{session, fd, first});
      if (static_cast<int>(m_gathered.size()) < m_gather) continue;
      m_gather = 0;
      for (Gathered& s : m_gathered) s.session->init(s.fd, s.first.data(), static_cast<int>(s.first.size()));
      m_gathered.clear();
    }
  }

  struct Gathered {
    CRtspSvrSession* session;
    int fd;
    std::string first;
  };
  std::atomic<int> m_gather{0};
  std::vector<Gathered> m_gathered; // the accept loop's

  SvrSessionConfig m_config;
  VodMaker m_maker;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_hold{false};
  std::thread m_thread;
  std::mutex m_reapLock; // one reap at a time, so a session is deleted once
  std::mutex m_lock;
  std::condition_variable m_collected; // with m_lock: a session was collected or deleted
  std::set<CRtspSvrSession*> m_live;   // by m_lock: made and not yet deleted
  std::set<CRtspSvrSession*> m_ended;  // by m_lock: collected, not yet reaped
  std::set<CRtspSvrSession*> m_dying;  // by m_lock: being deleted by reap
  int m_endedCount = 0;                // by m_lock
  CRtspOverHttpSessionManager* m_tunnels = nullptr;
};

} // namespace SessionTest

#endif
