// Shared pieces of the adaptive-sending tests: a frame with checkable bytes, the library's log
// lines collected, a virtual clock and an encoder whose bitrate can be changed.
#ifndef STREAMSVR_TRANSPORT_TESTS_ADAPTIVETESTKIT_H
#define STREAMSVR_TRANSPORT_TESTS_ADAPTIVETESTKIT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DuzUzorOvazovu/Adjust.h"
#include "DuzUzorOvazovu/Defs.h"

namespace AdaptiveTest {

using Orvex::DuzUzorOvazovu::IMediaFrame;
using Orvex::DuzUzorOvazovu::MediaFramePtr;

// A frame whose byte i is (id * 31 + i) mod 251, so a receiver can check every byte it got.
class TestFrame : public IMediaFrame {
public:
  TestFrame(int id, int level, int size, int64_t pushTime = 0)
      : m_id(id), m_level(level), m_pushTime(pushTime), m_pos(0), m_data(static_cast<size_t>(size)) {
    for (int i = 0; i < size; ++i) m_data[i] = expectedByte(id, i);
  }
  static uint8_t expectedByte(int id, int i) { return static_cast<uint8_t>((id * 31 + i) % 251); }

  const uint8_t* getBuffer() override { return m_data.data() + m_pos; }
  int getSize() override { return static_cast<int>(m_data.size()); }
  void setLevel(int level) override { m_level = level; }
  void setPushTime(int64_t t) override { m_pushTime = t; }
  void setSequence(int s) override { m_id = s; }
  int getLevel() override { return m_level; }
  int64_t getPushTime() override { return m_pushTime; }
  int getSequence() override { return m_id; }
  int consume(int n) override {
    m_pos = std::max(0, std::min(getSize(), m_pos + n));
    return m_pos;
  }
  bool isValid() override { return !m_data.empty(); }
  int position() const { return m_pos; }

private:
  int m_id;
  int m_level;
  int64_t m_pushTime;
  int m_pos;
  std::vector<uint8_t> m_data;
};

inline MediaFramePtr frame(int id, int level, int size = 100, int64_t pushTime = 0) {
  return MediaFramePtr(new TestFrame(id, level, size, pushTime));
}

// The library's log lines for the length of a test.
class LibLog {
public:
  LibLog() {
    lines().clear();
    m_old = Orvex::DuzUzorOvazovu::setLogSink(&collect);
  }
  ~LibLog() { Orvex::DuzUzorOvazovu::setLogSink(m_old); }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> g(lock());
    return lines();
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : all()) n += l.find(text) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock());
    lines().clear();
  }

private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static void collect(const char* line) {
    std::lock_guard<std::mutex> g(lock());
    lines().push_back(line);
  }
  Orvex::DuzUzorOvazovu::LogSink m_old;
};

// Microseconds of the library's clock while a test holds it.
class VirtualClock {
public:
  explicit VirtualClock(int64_t startMs = 1000000) {
    now().store(startMs * 1000);
    m_old = Orvex::DuzUzorOvazovu::setClock(&read);
  }
  ~VirtualClock() { Orvex::DuzUzorOvazovu::setClock(m_old); }
  void advanceMs(int64_t ms) { now().fetch_add(ms * 1000); }
  void advanceUs(int64_t us) { now().fetch_add(us); }
  int64_t ms() const { return now().load() / 1000; }
  int64_t us() const { return now().load(); }

private:
  static std::atomic<int64_t>& now() {
    static std::atomic<int64_t> t{0};
    return t;
  }
  static int64_t read() { return now().load(); }
  Orvex::DuzUzorOvazovu::Clock m_old;
};

// The encoder's record with a frame rate and a bitrate (and words the encoder owns).
inline Orvex::DuzUzorOvazovu::EncodeParam param(int frameRate, int bitrate) {
  Orvex::DuzUzorOvazovu::EncodeParam p;
  std::memset(&p, 0, sizeof p);
  p.word[Orvex::DuzUzorOvazovu::EncodeParam::frameRateWord] = frameRate;
  p.setBitrate(bitrate);
  p.word[0] = 1;
  p.word[14] = 77; // the encoder's own word, handed back unchanged
  return p;
}

// An encoder with a nominal bitrate and a range; setConfig changes what is in effect.
class FakeEncoder : public Orvex::DuzUzorOvazovu::IEncodeConfig {
public:
  FakeEncoder(int nominal, int minBitrate, int frameRate = 25)
      : m_nominal(param(frameRate, nominal)), m_current(m_nominal), m_min(minBitrate) {}

  int getTmpConfig(int, int, Orvex::DuzUzorOvazovu::EncodeParam* p) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_failTmp) return -1;
    *p = m_current;
    return 0;
  }
  int setConfig(int, int, Orvex::DuzUzorOvazovu::EncodeParam p) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_current = p;
    ++m_sets;
    return 0;
  }
  int getConfig(int, int, Orvex::DuzUzorOvazovu::EncodeParam* p) override {
    std::lock_guard<std::mutex> g(m_lock);
    *p = m_nominal;
    return 0;
  }
  int GetBitrateRange(int, int, int* minBitrate, int* maxBitrate) override {
    *minBitrate = m_min;
    *maxBitrate = 0;
    return 0;
  }

  int sets() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sets;
  }
  Orvex::DuzUzorOvazovu::EncodeParam current() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_current;
  }
  // Waits (real time) for the group thread to apply n configurations.
  bool waitSets(int n) {
    for (int i = 0; i < 400 && sets() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sets() >= n;
  }
  void failTmp() {
    std::lock_guard<std::mutex> g(m_lock);
    m_failTmp = true;
  }

private:
  std::mutex m_lock;
  Orvex::DuzUzorOvazovu::EncodeParam m_nominal;
  Orvex::DuzUzorOvazovu::EncodeParam m_current;
  int m_min;
  int m_sets = 0;
  bool m_failTmp = false;
};

} // namespace AdaptiveTest

#endif
