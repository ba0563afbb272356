// Shared pieces of the adaptive-sending tests: a frame with checkable bytes, the library's log
// lines collected, a virtual clock, channel handlers run in step with it, and an encoder whose
// bitrate can be changed.
#ifndef STREAMSVR_TRANSPORT_TESTS_ADAPTIVETESTKIT_H
#define STREAMSVR_TRANSPORT_TESTS_ADAPTIVETESTKIT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DuzUzorOvazovu/Adjust.h"
#include "DuzUzorOvazovu/Defs.h"
#include "DuzUzorOvazovu/StreamChannel.h"

namespace AdaptiveTest {

using Orvex::DuzUzorOvazovu::IMediaFrame;
using Orvex::DuzUzorOvazovu::MediaFramePtr;

inline Orvex::DuzUzorOvazovu::UsrInfo identity(int chn, int group = 1) {
  Orvex::DuzUzorOvazovu::UsrInfo u = {};
  u.chn = chn;
  u.group = group;
  return u;
}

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


// The receiving end of a link that takes at most a number of bytes per slot. Every byte is checked
// against the frame it belongs to; completed frames are noted with the clock's time.
class SlowLink {
public:
  struct Call {
    int id;
    int maxBytes;
    bool last;
  };
  struct Done {
    int id;
    int64_t ms;
  };
  explicit SlowLink(int bytesPerSlot = 1 << 30) : m_perSlot(bytesPerSlot), m_left(bytesPerSlot) {}

  Orvex::DuzUzorOvazovu::ConsumeProc proc() { return Orvex::DuzUzorOvazovu::ConsumeProc(&SlowLink::consume, this); }
  void newSlot() { m_left = m_perSlot; }
  void setRate(int bytesPerSlot) { m_perSlot = m_left = bytesPerSlot; }

  int consume(MediaFramePtr& f, int maxBytes, bool last, const Orvex::DuzUzorOvazovu::UsrInfo*) {
    const int id = f->getSequence();
    calls.push_back(Call{id, maxBytes, last});
    const int n = std::min(maxBytes, m_left);
    if (n <= 0) return 0;
    const uint8_t* p = f->getBuffer();
    int& got = received[id];
    for (int k = 0; k < n; ++k) corrupt += p[k] != TestFrame::expectedByte(id, got + k);
    got += n;
    m_left -= n;
    bytes += n;
    if (got == f->getSize()) {
      done.push_back(Done{id, Orvex::DuzUzorOvazovu::currentMilliSecond()});
      ++completed;
    }
    return n;
  }

  std::vector<Call> calls;
  std::map<int, int> received;
  std::vector<Done> done;
  int corrupt = 0;
  int64_t bytes = 0;
  // Frames completed, for tests that watch a free-running handler.
  std::atomic<int> completed{0};

private:
  int m_perSlot;
  int m_left;
};

// One channel handler (one processor, one thread) that waits between passes only until the test
// moves the virtual clock on by a slot: each tick is exactly one pass over the channels with work. A
// handler whose channels have nothing to send waits for a frame instead, and a tick passes it by.
class LockStep {
public:
  explicit LockStep(VirtualClock& clock, int slotMs = 5) : m_clock(clock), m_slotMs(slotMs) {
    std::lock_guard<std::mutex> g(lock());
    state() = State();
    m_oldSlot = Orvex::DuzUzorOvazovu::CAssistance::getSlot();
    Orvex::DuzUzorOvazovu::CAssistance::setProcessorCount(1);
    m_oldSleeper = Orvex::DuzUzorOvazovu::CAssistance::setSleeper(&sleeper);
  }
  ~LockStep() {
    release();
    Orvex::DuzUzorOvazovu::CAssistance::setSleeper(m_oldSleeper);
    Orvex::DuzUzorOvazovu::CAssistance::setProcessorCount(0);
    Orvex::DuzUzorOvazovu::CAssistance::setSlot(m_oldSlot);
  }
  // From here on the handler does not wait for the clock (before the pool is ended).
  void release() {
    {
      std::lock_guard<std::mutex> g(lock());
      state().released = true;
    }
    wake().notify_all();
  }
  // Waits until the handler has made its pass and waits for the clock or for work.
  bool settle() { return waitIdle(); }
  // The clock moves one slot on; a handler waiting for the clock makes one pass.
  bool tick() {
    // A handler just woken for work is on its way to its wait for the next slot.
    if (!waitIdle()) return false;
    m_clock.advanceMs(m_slotMs);
    {
      std::lock_guard<std::mutex> g(lock());
      if (!state().inSleep) return true;
      ++state().allowed;
    }
    wake().notify_all();
    return waitIdle();
  }

private:
  struct State {
    int64_t sleeps = 0;
    int64_t allowed = 0;
    bool inSleep = false;
    bool released = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& wake() {
    static std::condition_variable c;
    return c;
  }
  static void sleeper(int) {
    std::unique_lock<std::mutex> l(lock());
    const int64_t mine = ++state().sleeps;
    state().inSleep = true;
    wake().notify_all();
    wake().wait(l, [mine] { return state().released || state().allowed >= mine; });
    state().inSleep = false;
  }
  // The handler is back in its wait for the clock, it waits for work, or it has no channel left (its
  // thread then ends).
  bool waitIdle() {
    for (int i = 0; i < 5000; ++i) {
      {
        std::unique_lock<std::mutex> l(lock());
        if (wake().wait_for(l, std::chrono::milliseconds(1),
                            [] { return state().inSleep && state().sleeps > state().allowed; })) {
          return true;
        }
        if (!state().inSleep && Orvex::DuzUzorOvazovu::CAssistance::isHandlerWaiting(0)) return true;
      }
      if (Orvex::DuzUzorOvazovu::CAssistance::getChannelCount(0) <= 0) return true;
    }
    return false;
  }

  VirtualClock& m_clock;
  int m_slotMs;
  int m_oldSlot;
  Orvex::DuzUzorOvazovu::CAssistance::Sleeper m_oldSleeper;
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
