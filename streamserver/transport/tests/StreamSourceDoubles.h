// Stream sources that tests drive by hand: events and frames are raised when the test says, and
// every call the data source makes is recorded in a journal that outlives the source.
#ifndef STREAMSVR_TESTS_STREAMSOURCEDOUBLES_H
#define STREAMSVR_TESTS_STREAMSOURCEDOUBLES_H

#include "StreamSvr/DataSource.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace StreamSvrTest {

using Orvex::Infra::CTime;
using Orvex::StreamSvr::CMediaFrame;
using Orvex::StreamSvr::StreamEventData;
using Orvex::StreamSvr::StreamEventProc;
using Orvex::StreamSvr::StreamFrameProc;

// Sources hold this by reference and delete themselves on release, so it must be declared before
// them and outlive them. After a teardown, comparing made with released shows whether each source
// was given back.
struct Journal {
  std::vector<std::string> calls;
  int made = 0;
  int released = 0;
  // Matches the whole recorded string, arguments included: a recorded "setSpeed 2.000000" is not
  // counted under "setSpeed".
  int count(const std::string& call) const {
    int n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }
};

// Each frame is marked 'I', whatever its bytes are.
inline CMediaFrame frameOf(const std::string& bytes) {
  CMediaFrame f(static_cast<int>(bytes.size()), 0);
  std::memcpy(f.getBuffer(), bytes.data(), bytes.size());
  f.setType('I');
  return f;
}

// An invalid frame reads as an empty string, so its buffer is never touched.
inline std::string textOf(const CMediaFrame& f) {
  return f.valid() ? std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size()) : std::string();
}

// Must be created with new, because release() deletes it. init and start only store the callbacks;
// raise and frame later run them on the test's own thread, so init has to come before raise and
// start before frame.
class FakeLiveStream : public Orvex::StreamSvr::ILiveStreamSource {
public:
  explicit FakeLiveStream(Journal& j, int packetType) : m_journal(j), m_packetType(packetType) { ++j.made; }
  int init(const StreamEventProc& proc) override {
    m_journal.calls.push_back("init");
    m_events = proc;
    // The callback is stored even when initResult reports a failure, so raise still works after a
    // failed init.
    return initResult;
  }
  int start(const StreamFrameProc& proc) override {
    m_journal.calls.push_back("start");
    m_frames = proc;
    return 0;
  }
  int stop() override {
    m_journal.calls.push_back("stop");
    return 0;
  }
  int setIFrame() override {
    m_journal.calls.push_back("setIFrame");
    return 0;
  }
  int getPacketType() override { return m_packetType; }
  // On entry *count is the room in list, on return the number written, at most two: room for 4
  // gives 0x5000 and 0x5001 with *count 2, room for 1 gives only 0x5000.
  int getSsrc(int* list, int* count) override {
    const int n = *count < 2 ? *count : 2;
    for (int i = 0; i < n; ++i) list[i] = 0x5000 + i;
    *count = n;
    return 0;
  }
  int enableOneMedia(int) override { return 0; }
  int disableOneMedia(int) override { return 0; }
  void release() override {
    ++m_journal.released;
    delete this;
  }

  void raise(int type, const char* text) { m_events(type, StreamEventData(1, text)); }
  void frame(int index, const std::string& bytes) {
    CMediaFrame f = frameOf(bytes);
    m_frames(index, f);
  }

  int initResult = 0;

private:
  Journal& m_journal;
  int m_packetType;
  StreamEventProc m_events;
  StreamFrameProc m_frames;
};

// Seeks and limits are only journaled: they leave cur, position and the ranges as they are, so a
// test sets those fields itself to change what the getters answer. Like the live double, it lives
// on the heap and ends in release().
class FakeVodStream : public Orvex::StreamSvr::IVodStreamSource {
public:
  explicit FakeVodStream(Journal& j) : m_journal(j) { ++j.made; }
  int init(const StreamEventProc& proc) override {
    m_events = proc;
    return 0;
  }
  int start(const StreamFrameProc& proc) override {
    note("start");
    // Has to be stored before frameOnStart is delivered, since frame() calls through it.
    m_frames = proc;
    // A reader thread may hand its first frame on before start has returned.
    if (!frameOnStart.empty()) frame(0, frameOnStart);
    return 0;
  }
  int stop() override { return note("stop"); }
  void release() override {
    ++m_journal.released;
    delete this;
  }
  int pause() override { return note("pause"); }
  int resume() override { return note("resume"); }
  int setSpeed(float s) override {
    const int r = note("setSpeed " + std::to_string(s));
    // A refused change keeps the old speed, so getSpeed goes on reporting the value last accepted.
    if (r == 0) speed = s;
    return r;
  }
  int getSpeed(float& s) override {
    s = speed;
    return 0;
  }
  int seekByTime(const CTime& t) override { return note("seekByTime " + text(t)); }
  int getCurTime(CTime& t) override {
    t = cur;
    return 0;
  }
  int getByteRange(int64_t& b, int64_t& e) override {
    b = firstByte;
    e = lastByte;
    return 0;
  }
  int getTimeRange(CTime& b, CTime& e) override {
    b = begin;
    e = end;
    return 0;
  }
  int limitByByte(int64_t b, int64_t e) override {
    return note("limitByByte " + std::to_string(b) + " " + std::to_string(e));
  }
  int limitByTime(const CTime& b, const CTime& e) override { return note("limitByTime " + text(b) + " " + text(e)); }
  int getPacketType() override { return packetType; }
  bool restart() override {
    note("restart");
    return true;
  }
  int getPosition(int64_t& p) override {
    p = position;
    return 0;
  }
  int seekByByte(int64_t p) override { return note("seekByByte " + std::to_string(p)); }
  // With ssrcs empty this succeeds and sets *count to 0; otherwise it writes as many entries as
  // fit.
  int getSsrc(int* list, int* count) override {
    const int n = std::min(*count, static_cast<int>(ssrcs.size()));
    for (int i = 0; i < n; ++i) list[i] = ssrcs[static_cast<size_t>(i)];
    *count = n;
    return 0;
  }

  // Only the time of day is written, so journal entries for the same time on different dates look
  // alike: begin gives "10:00:00".
  static std::string text(const CTime& t) {
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return b;
  }
  void raise(int type, const char* sdp) { m_events(type, StreamEventData(1, sdp)); }
  void frame(int index, const std::string& bytes) {
    CMediaFrame f = frameOf(bytes);
    m_frames(index, f);
  }

  CTime begin{2026, 3, 1, 10, 0, 0};
  CTime end{2026, 3, 1, 10, 30, 0};
  CTime cur;
  int64_t firstByte = 0;
  int64_t lastByte = 1000000;
  int64_t position = 0;
  int packetType = Orvex::StreamSvr::packetQz;
  float speed = 1.0f;
  // Operations (first word of the call) that answer -1, as a stream that cannot do them.
  std::set<std::string> refuse;
  std::vector<int> ssrcs; // none: the interface's own answer
  std::string frameOnStart; // delivered from within start when set

private:
  // The call is journaled before refuse is consulted, so refused operations are recorded too. The
  // lookup uses the text up to the first space: "seekByByte 500" is refused by "seekByByte", and a
  // call without arguments is looked up whole.
  int note(const std::string& call) {
    m_journal.calls.push_back(call);
    return refuse.count(call.substr(0, call.find(' '))) ? -1 : 0;
  }
  Journal& m_journal;
  StreamEventProc m_events;
  StreamFrameProc m_frames;
};

// A transformat of the user's kind: every frame comes out once, tagged.
class TaggingTransformat : public Orvex::StreamSvr::ITransformat {
public:
  explicit TaggingTransformat(std::string tag) : m_tag(std::move(tag)) {}
  // Holds a single frame: a second put before getPacket replaces the first.
  int putFrame(int, CMediaFrame& frame) override {
    m_pending = m_tag + textOf(frame);
    m_ready = true;
    return 1;
  }
  int getPacket(int, CMediaFrame& frame) override {
    // Clearing the flag below makes the next call answer -1 until another frame is put, which ends
    // a caller's loop that drains packets.
    if (!m_ready) return -1;
    m_ready = false;
    frame = frameOf(m_pending);
    return 0;
  }
  void destroy() override { delete this; }
  // Takes the stream description (a 32-bit word, then the SDP).
  int setParameter(const void* block) override {
    // Skips the 4 bytes of the leading word and copies up to the terminating NUL, so the text must
    // be NUL-terminated.
    description = static_cast<const char*>(block) + 4;
    return 0;
  }
  int setOption(const char* name, const int32_t* value, int size) override {
    // The size is checked before value is read as 32 bits; other options are ignored yet still
    // answered with 0.
    if (std::strcmp(name, "PKTSIZE") == 0 && size == 4) packetSize = *value;
    return 0;
  }
  int packetSize = 0;
  std::string description;

private:
  std::string m_tag;
  std::string m_pending;
  bool m_ready = false;
};

} // namespace StreamSvrTest

#endif
