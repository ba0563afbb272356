// A file-stream component the test drives frame by frame, its factory, and a sink for the events
// and frames a playback source hands out.
#ifndef STREAMSVR_SOURCES_TESTS_VODFAKES_H
#define STREAMSVR_SOURCES_TESTS_VODFAKES_H

#include "QzavFixture.h"
#include "Component/Factory.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamSvr/StreamSource.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

namespace SourcesTest {

using namespace Orvex;

// A file-stream component whose recording lies 09:00 to 10:00 and whose frames the test pushes.
class FakeFileStream : public Stream::IStreamSource {
public:
  // Deletes the object itself, so it must come from new, as the factory does. The factory's last
  // pointer must not be used afterwards.
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("Fake", 1, 0, 0, "", "Jan 1 2026"); }
  bool start(const FrameProc& proc) override {
    // One delegate is held, and a later start replaces it. stop() just counts and leaves it in
    // place.
    this->proc = proc;
    ++starts;
    return true;
  }
  bool stop(const FrameProc&) override {
    ++stops;
    return true;
  }
  bool seek(int64_t offset, int whence) override {
    // Just the two ends of the recording can be reached. A caller learns the range by seeking and
    // then asking getCurrentTime(): seek(0, 2) gives 10:00:00, and seek(0, 0) gives 09:00:00.
    if (offset != 0) return false;
    current = whence == 2 ? Infra::CTime(2026, 3, 14, 10, 0, 0) : Infra::CTime(2026, 3, 14, 9, 0, 0);
    return true;
  }
  bool getCurrentTime(Infra::CTime& t) override {
    t = current;
    return true;
  }
  bool getPacketType(int& type) override {
    type = packetType;
    return true;
  }
  bool getEncodeFormat(Json::Value& out) override {
    // While no format is set, the base class answers, so a test can exercise the path of a
    // component without its own description.
    if (format.isNull()) return Stream::IStreamSource::getEncodeFormat(out);
    out = format;
    return true;
  }
  void push(const Bytes& qzav, char type) {
    Stream::CMediaFrame f(static_cast<int>(qzav.size()));
    std::memcpy(f.getBuffer(), qzav.data(), qzav.size());
    // The type letter is set on the media frame before it becomes the plain packet that the
    // delegate takes. The delegate runs inside push(), on the test's own thread.
    f.setType(type);
    Memory::CPacket p = f;
    proc(p);
  }
  void pushEnd() {
    // An empty packet marks the end of the recording.
    Memory::CPacket none;
    proc(none);
  }

  FrameProc proc;
  Infra::CTime current;
  int starts = 0;
  int stops = 0;
  int packetType = 0;
  // Static, so a test can set it before the source under test creates its component. It keeps its
  // value between tests, so a test that sets it must clear it again.
  inline static Json::Value format; // given to every fake when set
};

// Stands in for the local file component. Both create() forms hand out a new fake and note what
// was asked, by JSON request or by name.
struct FakeFactory : Stream::IStreamSource::IFactory {
  const char* getClassID() override { return "Local.MediaFileStream"; }
  Stream::IStreamSource* create(const Json::Value& request, const char*) override {
    lastRequest = request;
    last = new FakeFileStream;
    last->format = FakeFileStream::format;
    return last;
  }
  Stream::IStreamSource* create(const Infra::flex_string<char>& name, const char*) override {
    lastName = name.c_str();
    last = new FakeFileStream;
    return last;
  }
  Json::Value lastRequest;
  std::string lastName;
  // Not owned: the fake ends through its own destroy().
  FakeFileStream* last = nullptr;
};

// Events and frames a source hands out.
struct Sink {
  // Guards events, sdp and frames; hold it when reading them while a source is still running.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<int> events;
  std::string sdp;
  std::vector<std::pair<int, Bytes>> frames;

  void onEvent(int code, const StreamSvr::StreamEventData& data) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(code);
    // Code 0 brings the SDP text. It is stored before the waiters wake, so it is ready once
    // waitEvent(0) returns true.
    if (code == 0) sdp = data.text;
    cv.notify_all();
  }
  void onFrame(int track, StreamSvr::CMediaFrame& f) {
    std::lock_guard<std::mutex> g(lock);
    // Copies the bytes, so they stay readable after the source lets go of the frame. No waiter is
    // woken, as waitEvent() looks at events alone.
    frames.emplace_back(track, Bytes(f.getBuffer(), f.getBuffer() + f.size()));
  }
  // The delegates hold this pointer, so the sink must outlive the source that uses them.
  StreamSvr::StreamEventProc eventProc() { return StreamSvr::StreamEventProc(&Sink::onEvent, this); }
  StreamSvr::StreamFrameProc frameProc() { return StreamSvr::StreamFrameProc(&Sink::onFrame, this); }
  bool waitEvent(int code, int ms = 8000) {
    std::unique_lock<std::mutex> g(lock);
    // Searches the whole history, so an event that came before the call counts, and a second wait
    // for the same code returns at once. False after ms milliseconds without it.
    return cv.wait_for(g, std::chrono::milliseconds(ms),
                       [&] { return std::find(events.begin(), events.end(), code) != events.end(); });
  }
};

// A key frame is 24 + 12 + 27 + 8 = 71 bytes, the other kind 24 + 12 + 6 + 8 = 50. Time and
// sequence number are the same in each, so tests must not rely on them for order.
inline Bytes videoFrame(bool key, int kept = 0, int rate = 25) {
  return qzavFrame(key ? 0xFD : 0xFC, packTime(2026, 3, 14, 9, 0, 0), 0, 0, videoExt(352, 288, 2, rate, kept),
                   key ? h264KeyBody() : Bytes{0, 0, 0, 1, 0x41, 0x9A});
}

// 24 + 4 + 16 + 8 = 52 bytes.
inline Bytes audioFrame() { return qzavFrame(0xF0, packTime(2026, 3, 14, 9, 0, 0), 0, 0, audioExt(1, 14, 2), Bytes(16, 0xD5)); }

} // namespace SourcesTest

#endif
