// What the client tests share: a peer process read line by line, an owner handler that records the
// session's messages, and the shared ten-second tick taken off the pool so tests drive it by hand.
#ifndef STREAMSVR_RTSPCLIENT_TESTS_CLIENTTESTKIT_H
#define STREAMSVR_RTSPCLIENT_TESTS_CLIENTTESTKIT_H

#include "NetFramework/NetHandler.h"
#include "NetFramework/NTimer.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/Transformat.h"
#include "StreamApp/RtspClientSession.h"
#include "StreamApp/SessionAliveTimer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ClientTest {

using namespace Orvex;
using namespace Orvex::StreamApp;

inline std::string sourceDir() { return RTSPCLIENT_TEST_DIR; }

inline bool& networkUp() {
  static bool up = false;
  return up;
}

// The pool runs; the shared tick exists but only the tests make it tick.
inline void setUpNetwork() {
  if (networkUp()) return;
  networkUp() = true;
  NetFramework::CNetThread::CreateThreadPool();
  // RTSPCLIENT_TEST_LOG=1 keeps every line of the module log.
  if (!std::getenv("RTSPCLIENT_TEST_LOG")) StreamSvr::CModuleLog::instance()->setLevel(StreamSvr::CModuleLog::levelWarn);
  StreamSvr::initStreamSvrParseCreaterComponent();
  CSessionAliveTimer* t = CSessionAliveTimer::create(0);
  NetFramework::CNTimer* tick = CSessionAliveTimer::sharedTick();
  tick->KillTimer(tick->TimerId());
  t->Close();
}

inline void tick(int n = 1) {
  for (int i = 0; i < n; ++i) CSessionAliveTimer::sharedTick()->handle_timeout(0);
}

// Ends the pool after the last test, so that no worker still logs while the program exits. A session
// closed by the last test is still ending (its timers go on the next tick, then it goes on a network
// thread): it must be gone before the pool's end frees the receiver its channel still holds.
class NetworkEnvironment : public ::testing::Environment {
public:
  void TearDown() override {
    if (!networkUp()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CRtspClientSessionImpl::closingSessions() > 0 && std::chrono::steady_clock::now() < deadline) {
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(0, CRtspClientSessionImpl::closingSessions()) << "closed client sessions never ended";
    NetFramework::CNetThread::DestroyThreadPool();
    networkUp() = false;
  }
};

// A stepped clock for the liveness checks.
struct FakeClock {
  static std::atomic<uint64_t>& value() {
    static std::atomic<uint64_t> v{1000000};
    return v;
  }
  static uint64_t now() { return value().load(); }
  FakeClock() { CRtspClientSessionImpl::setClock(&FakeClock::now); }
  ~FakeClock() { CRtspClientSessionImpl::setClock(nullptr); }
  void advance(uint64_t ms) { value() += ms; }
};

template <class Pred>
bool waitUntil(Pred pred, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A child process whose standard output is read into lines.
class Process {
public:
  explicit Process(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    m_fd = fds[0];
    m_reader = std::thread([this] { readLoop(); });
  }
  ~Process() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) ::close(m_fd);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }
  // The first line beginning with prefix, waited for.
  bool waitLine(const std::string& prefix, std::string& line, int ms = 15000) {
    return waitUntil(
        [&] {
          for (const std::string& l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0) {
              line = l;
              return true;
            }
          return false;
        },
        ms);
  }

private:
  void readLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t at;
      while ((at = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.push_back(partial.substr(0, at));
        partial.erase(0, at + 1);
      }
    }
  }
  pid_t m_pid = -1;
  int m_fd = -1;
  std::thread m_reader;
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

struct Message {
  long from;
  int msg;
  long attach;
};

// Records what a session posts. Lives on the heap until its close notice.
class Owner : public NetFramework::CNetHandler {
public:
  static Owner* create() { return new Owner; }
  int handle_message(long from, int msg, long attach) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_messages.push_back(Message{from, msg, attach});
    return 0;
  }
  int handle_close(NetFramework::CNetHandler*) override {
    delete this;
    return -1;
  }
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_messages;
  }
  int count(int msg) {
    int n = 0;
    for (const Message& m : messages()) n += m.msg == msg;
    return n;
  }
  bool waitFor(int msg, int ms = 10000) {
    return waitUntil([&] { return count(msg) > 0; }, ms);
  }
  long attachOf(int msg) {
    for (const Message& m : messages())
      if (m.msg == msg) return m.attach;
    return -1;
  }

private:
  std::mutex m_lock;
  std::vector<Message> m_messages;
};

} // namespace ClientTest

#endif
