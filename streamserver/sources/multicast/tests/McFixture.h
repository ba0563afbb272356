// What the multicast tests share: a network namespace of their own for the whole test program,
// stand-ins for the configuration manager and the device's live stream component, and real H.264
// and G.711 frames made by ffmpeg.
#ifndef ORVEX_MULTICAST_TESTS_MCFIXTURE_H
#define ORVEX_MULTICAST_TESTS_MCFIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "Manager/ConfigManager.h"
#include "QzavFixture.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamSvr/MediaFrame.h"

namespace mcfixture {

using namespace Orvex;

inline int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The program moves into a namespace of its own before its first thread starts, so that every
// socket it opens, and every receiver it starts, sees only that namespace's loopback with the
// multicast range routed onto it. The namespace goes when the program ends.
class NetnsEnvironment : public ::testing::Environment {
public:
  static bool& ready() {
    static bool r = false;
    return r;
  }
  static std::string& why() {
    static std::string w = "network namespace not set up";
    return w;
  }
  void SetUp() override {
    if (threadCount() != 1) {
      why() = "threads started before the namespace could be entered";
      return;
    }
    m_name = "orvex_mc_" + std::to_string(::getpid());
    if (std::system(("ip netns add " + m_name + " 2>/dev/null").c_str()) != 0) {
      why() = "cannot create a network namespace (needs root and iproute2)";
      return;
    }
    m_made = true;
    const int fd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      std::system(("ip netns delete " + m_name + " 2>/dev/null").c_str());
      m_made = false;
      why() = "cannot enter the network namespace";
      return;
    }
    ::close(fd);
    // Only its name is removed: the namespace lives while the program (and what it starts) is in
    // it, and no name is left behind by a program that dies.
    std::system(("ip netns delete " + m_name + " 2>/dev/null").c_str());
    m_made = false;
    if (std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") != 0) {
      why() = "cannot route multicast inside the namespace";
      return;
    }
    ready() = true;
  }
  void TearDown() override {
    if (m_made) std::system(("ip netns delete " + m_name + " 2>/dev/null").c_str());
  }

private:
  std::string m_name;
  bool m_made = false;
};

#define REQUIRE_NETNS()                                                                                    \
  do {                                                                                                     \
    if (!mcfixture::NetnsEnvironment::ready()) GTEST_SKIP() << mcfixture::NetnsEnvironment::why();         \
  } while (0)

// A configuration manager whose sections the test sets, and which delivers changes like the real one.
class FakeConfigManager : public Manager::IConfigManager {
public:
  void destroy() override {}
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeConfig", 1, 0, 0, "", ""); }
  bool getConfig(const char* name, Json::Value& tree) override {
    std::lock_guard<std::mutex> g(lock);
    if (!sections.isMember(name)) return false;
    tree = sections[name];
    return true;
  }
  bool getDefault(const char*, Json::Value&) override { return false; }
  bool setDefault(const char*, const Json::Value&) override { return false; }
  bool attach(const char* name, Manager::ConfigObserver o) override {
    std::lock_guard<std::mutex> g(lock);
    observers[name] = o;
    return true;
  }
  bool detach(const char* name, Manager::ConfigObserver, int) override {
    std::lock_guard<std::mutex> g(lock);
    return observers.erase(name) > 0;
  }
  void change(const char* name, const Json::Value& tree) {
    Manager::ConfigObserver o;
    {
      std::lock_guard<std::mutex> g(lock);
      sections[name] = tree;
      if (!observers.count(name)) return;
      o = observers[name];
    }
    int word = 0;
    o(tree, word);
  }
  std::mutex lock;
  Json::Value sections{Json::objectValue};
  std::map<std::string, Manager::ConfigObserver> observers;
};

class FakeConfigFactory : public Manager::IConfigManager::IFactory {
public:
  FakeConfigFactory() { registerFactory("ConfigManager"); }
  ~FakeConfigFactory() override { unregisterFactory("ConfigManager"); }
  const char* getClassID() override { return "Local"; }
  Manager::IConfigManager* create() override {
    manager.addRef();
    return &manager;
  }
  FakeConfigManager manager;
};

// The "Encode" section with one channel: its main stream's video and audio.
inline Json::Value encodeSection(const char* video, int fps, const char* audio, int rate) {
  Json::Value format(Json::objectValue);
  format["Video"]["Compression"] = video;
  format["Video"]["FPS"] = fps;
  format["Audio"]["Compression"] = audio;
  format["Audio"]["Frequency"] = rate;
  Json::Value ch(Json::objectValue);
  ch["MainFormat"].append(format);
  ch["ExtraFormat"].append(format);
  Json::Value encode(Json::arrayValue);
  encode.append(ch);
  return encode;
}

// The device's live stream component: frames are pushed by the test into the attached procedure.
class FakeRealStream : public Stream::IStreamSource {
public:
  void destroy() override {}
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeRealStream", 1, 0, 0, "", ""); }
  bool start(const FrameProc& p) override {
    std::lock_guard<std::mutex> g(lock);
    proc = p;
    ++starts;
    return true;
  }
  bool stop(const FrameProc&) override {
    std::lock_guard<std::mutex> g(lock);
    proc = FrameProc();
    ++stops;
    return true;
  }
  void push(Memory::CPacket& p) {
    std::lock_guard<std::mutex> g(lock);
    if (!proc.empty()) proc(p);
  }
  std::mutex lock;
  FrameProc proc;
  int starts = 0, stops = 0;
};

class FakeRealStreamFactory : public Stream::IStreamSource::IFactory {
public:
  FakeRealStreamFactory() { registerFactory("StreamSource"); }
  ~FakeRealStreamFactory() override { unregisterFactory("StreamSource"); }
  const char* getClassID() override { return "Local.MediaRealStream"; }
  Stream::IStreamSource* create(const Json::Value& request, const char* maker) override {
    lastRequest = request;
    lastMaker = maker ? maker : "";
    stream.addRef();
    return &stream;
  }
  Stream::IStreamSource* create(const Infra::flex_string<char>&, const char*) override { return nullptr; }
  FakeRealStream stream;
  Json::Value lastRequest;
  std::string lastMaker;
};

// One frame of a QZAV recording: its type ('I', 'P' or 'A') and its bytes.
struct AvFrame {
  char type;
  SourcesTest::Bytes bytes;
  uint64_t stampMs; // presentation time from the start
};

inline std::vector<AvFrame> splitRecording(const std::string& file) {
  std::vector<AvFrame> out;
  size_t at = 0;
  while (at + 24 <= file.size()) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data() + at);
    const uint32_t len = p[12] | (p[13] << 8) | (p[14] << 16) | (static_cast<uint32_t>(p[15]) << 24);
    if (len < 32 || at + len > file.size()) break;
    const char type = p[4] == 0xFD ? 'I' : p[4] == 0xFC ? 'P' : 'A';
    // The recordings made here count milliseconds from the start in the header's millisecond word.
    out.push_back({type, SourcesTest::Bytes(p, p + len), static_cast<uint64_t>(p[20] | (p[21] << 8))});
    at += len;
  }
  return out;
}

// A whole frame as the live component hands it on: the bytes and the frame attributes.
inline Memory::CPacket framePacket(const AvFrame& f) {
  Stream::CMediaFrame m(static_cast<int>(f.bytes.size()));
  std::memcpy(m.getBuffer(), f.bytes.data(), f.bytes.size());
  m.setType(f.type);
  m.setEncodeType(f.type == 'A' ? 14 : 2);
  m.setStamp(f.stampMs, 0);
  return m;
}

// A receiver started by argument vector that ends by itself once it has what it was asked for; one
// that does not is interrupted, then killed.
class BackgroundRun {
public:
  explicit BackgroundRun(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      // The framework's threads block or ignore signals; the receiver must take SIGINT.
      sigset_t all;
      sigemptyset(&all);
      ::sigprocmask(SIG_SETMASK, &all, nullptr);
      ::signal(SIGINT, SIG_DFL);
      // A test program that dies takes its receivers with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~BackgroundRun() { finish(); }
  // Waits for the receiver to end by itself; the exit status, -1 when it had to be ended.
  int wait(int ms) {
    int status = 0;
    for (int waited = 0; m_pid > 0 && waited < ms; waited += 50) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      ::usleep(50000);
    }
    return m_pid > 0 ? finish() : m_status;
  }
  // The exit status, -1 when it had to be killed.
  int finish(int graceMs = 5000) {
    if (m_pid <= 0) return m_status;
    ::kill(m_pid, SIGINT);
    int status = 0;
    for (int waited = 0; waited < graceMs; waited += 50) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(50000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return m_status = -1;
  }

private:
  pid_t m_pid = -1;
  int m_status = -1;
};

} // namespace mcfixture

#endif
