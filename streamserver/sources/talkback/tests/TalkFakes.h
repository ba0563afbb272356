// Stand-ins for the device's audio encoders and decoder as the talkback services find them by name.
#ifndef ORVEX_TALKBACK_TESTS_TALKFAKES_H
#define ORVEX_TALKBACK_TESTS_TALKFAKES_H

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Media/AudioDec.h"
#include "Media/DevEncoder.h"
#include "StreamSvr/MediaFrame.h"

namespace talkfakes {

using namespace Orvex;

// Everything the fakes saw, for the test to wait on.
struct Journal {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> played;
  int devicesMade = 0, devicesReleased = 0, started = 0, stopped = 0;
  int encStarts = 0, encStops = 0;

  template <class Pred>
  bool waitFor(Pred pred, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::milliseconds(ms), pred);
  }
  void touch() { changed.notify_all(); }
};

inline Journal& journal() {
  static Journal j;
  return j;
}

class FakeDevice : public Media::IAudioDecDevice {
public:
  bool start() override {
    std::lock_guard<std::mutex> g(journal().lock);
    ++journal().started;
    journal().touch();
    return true;
  }
  void stop() override {
    std::lock_guard<std::mutex> g(journal().lock);
    ++journal().stopped;
    journal().touch();
  }
  bool play(const uint8_t* data, int length, float volume) override {
    if (volume != 1.0f) return false;
    std::lock_guard<std::mutex> g(journal().lock);
    journal().played.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    journal().touch();
    return true;
  }
};

class FakeDec : public Media::IAudioDec {
public:
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeDec", 1, 0, 0, "", ""); }
  Media::IAudioDecDevice* createDevice(const char*, int, const InterruptProc&) override {
    std::lock_guard<std::mutex> g(journal().lock);
    ++journal().devicesMade;
    return new FakeDevice;
  }
  void releaseDevice(const char*, int, Media::IAudioDecDevice* device) override {
    delete device;
    std::lock_guard<std::mutex> g(journal().lock);
    ++journal().devicesReleased;
    journal().touch();
  }
};

class FakeDecFactory : public Media::IAudioDec::IFactory {
public:
  FakeDecFactory() { registerFactory("AudioDec"); }
  ~FakeDecFactory() override { unregisterFactory("AudioDec"); }
  const char* getClassID() override { return "Local"; }
  Media::IAudioDec* create() override { return new FakeDec; }
};

// One encoder per (channel, stream); the test pushes frames into whatever procedure is attached.
// Counted like the real components: the factory holds one reference, every user its own, and
// the last release deletes it (a session may end after the test that made it).
class FakeEnc : public Media::IDevAudioEncoder {
public:
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeEnc", 1, 0, 0, "", ""); }
  bool start(const Media::AudioEncProc& p) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_proc = p;
    std::lock_guard<std::mutex> j(journal().lock);
    ++journal().encStarts;
    journal().touch();
    return true;
  }
  bool stop(const Media::AudioEncProc& p) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_proc == p) m_proc = Media::AudioEncProc();
    std::lock_guard<std::mutex> j(journal().lock);
    ++journal().encStops;
    journal().touch();
    return true;
  }
  // A frame of that type ('A' audio) and payload to the attached procedure.
  void push(int channel, char type, const std::string& payload) {
    Stream::CMediaFrame f(static_cast<int>(payload.size()));
    std::memcpy(f.getBuffer(), payload.data(), payload.size());
    f.setType(type);
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_proc.empty()) m_proc(channel, f);
  }

private:
  std::mutex m_lock;
  Media::AudioEncProc m_proc;
};

class FakeEncFactory : public Media::IDevAudioEnc::IFactory {
public:
  explicit FakeEncFactory(int channels) : m_channels(channels) {
    for (FakeEnc*& e : m_enc) e = new FakeEnc;
    registerFactory("DevAudioEnc");
  }
  ~FakeEncFactory() override {
    unregisterFactory("DevAudioEnc");
    for (FakeEnc* e : m_enc) e->release();
  }
  const char* getClassID() override { return "Local"; }
  Media::IDevAudioEnc* create(int channel, int stream) override {
    if (stream != 5 || channel < 0 || channel >= m_channels) return nullptr;
    m_enc[channel]->addRef();
    return m_enc[channel];
  }
  FakeEnc* m_enc[2];
  int m_channels;
};

} // namespace talkfakes

#endif
