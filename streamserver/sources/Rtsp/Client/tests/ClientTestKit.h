// What the client tests share: a peer process read line by line, an owner handler that records the
// session's messages, collectors of the frames a stream hands on, and the shared ten-second tick
// taken off the pool so tests drive it by hand.
#ifndef STREAMSVR_RTSPCLIENT_TESTS_CLIENTTESTKIT_H
#define STREAMSVR_RTSPCLIENT_TESTS_CLIENTTESTKIT_H

#include "NetFramework/NetHandler.h"
#include "NetFramework/NTimer.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/Transformat.h"
#include "StreamApp/EncryptCreater.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/RtspClient.h"
#include "StreamApp/RtspClientSession.h"
#include "StreamApp/SessionAliveTimer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
      // A test that dies (a sanitizer's abort) takes its peer with it: a peer left running keeps
      // ctest's output pipe open and the run waits for the time limit.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() == 1) ::_exit(127);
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

// An H.264 stream cut into its pictures, each from its access unit delimiter.
inline std::vector<std::string> picturesOf(const std::string& h264) {
  const std::string aud("\x00\x00\x00\x01\x09", 5);
  std::vector<size_t> cuts;
  for (size_t at = h264.find(aud); at != std::string::npos; at = h264.find(aud, at + 1)) cuts.push_back(at);
  cuts.push_back(h264.size());
  std::vector<std::string> pictures;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) pictures.push_back(h264.substr(cuts[i], cuts[i + 1] - cuts[i]));
  return pictures;
}

// The frames a stream hands on, and its ends (the empty frame), filled on network threads.
template <class Item>
class FrameStore {
public:
  std::vector<Item> frames() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_frames;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_frames.size();
  }
  int ends() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ends;
  }
  // How many frames had been handed on when the first end came.
  size_t framesAtEnd() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_framesAtEnd;
  }

protected:
  void addEnd() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_ends++ == 0) m_framesAtEnd = m_frames.size();
  }
  void add(Item item) {
    std::lock_guard<std::mutex> g(m_lock);
    m_frames.push_back(std::move(item));
  }

private:
  std::mutex m_lock;
  std::vector<Item> m_frames;
  size_t m_framesAtEnd = 0;
  int m_ends = 0;
};

// Whole frames, byte for byte: a client's media frames or a relay's packets.
class WholeFrames : public FrameStore<std::vector<uint8_t>> {
public:
  template <class Frame>
  void take(Frame& frame) {
    if (!frame.valid()) return addEnd();
    add(std::vector<uint8_t>(frame.getBuffer(), frame.getBuffer() + frame.size()));
  }
};

// What the RTSP client hands on: whole frames, and the empty frame of an end.
class ClientFrames : public WholeFrames {
public:
  void onFrame(int, StreamSvr::CMediaFrame& frame) { take(frame); }
  CRtspClient::DataProc proc() { return CRtspClient::DataProc(&ClientFrames::onFrame, this); }
};

struct Received {
  char type;
  std::vector<uint8_t> raw; // the frame without its QZAV header, extension and trailer
};

// The client's frames unwrapped from their QZAV framing; a frame too short or without the mark is
// counted as bad.
class Sink : public FrameStore<Received> {
public:
  void onFrame(int, StreamSvr::CMediaFrame& frame) {
    if (!frame.valid()) return addEnd();
    const uint8_t* b = frame.getBuffer();
    const size_t n = frame.size();
    if (n < 32 || std::memcmp(b, "QZAV", 4) != 0 || n < 32u + b[22]) {
      ++m_bad;
      return;
    }
    add(Received{frame.getType(), std::vector<uint8_t>(b + 24 + b[22], b + n - 8)});
  }
  CRtspClient::DataProc proc() { return CRtspClient::DataProc(&Sink::onFrame, this); }
  int videoCount() { return countOf(false); }
  int audioCount() { return countOf(true); }
  int bad() const { return m_bad; }

private:
  int countOf(bool audio) {
    int n = 0;
    for (const Received& r : frames()) n += (r.type == 'A') == audio;
    return n;
  }
  std::atomic<int> m_bad{0};
};

// Encryption keyed with a pre-shared key in the store the servers and the client's MIKEY responder
// read, and the client's decrypter registered, for one test; the settings from before are put back.
class PskEncryption {
public:
  explicit PskEncryption(const char* key) {
    getRtspSvrConfigKTRBEncrypt(m_before);
    RtspSvrConfigKTRBEncrypt settings;
    initKtrbEncryptConfig(settings);
    settings.Level = 1;
    settings.keyType = 0;
    std::strncpy(settings.psk, key, sizeof settings.psk - 1);
    settings.psklen = static_cast<int>(std::strlen(key));
    setRtspSvrConfigKTRBEncrypt(settings);
    registerClientEncryptCreaterFactory();
  }
  ~PskEncryption() {
    unregisterClientEncryptCreaterFactory();
    setRtspSvrConfigKTRBEncrypt(m_before);
  }
  PskEncryption(const PskEncryption&) = delete;
  PskEncryption& operator=(const PskEncryption&) = delete;

private:
  RtspSvrConfigKTRBEncrypt m_before;
};

} // namespace ClientTest

#endif
