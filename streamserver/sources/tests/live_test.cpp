// The local live source end to end over encoders that loop a recording: discovery and SDP, frame
// delivery per track, and the "Encode" changes that restart discovery.
#include "LoopRecording.h"
#include "QzavFixture.h"
#include "Manager/ConfigManager.h"
#include "Manager/DeviceComponents.h"
#include "Standin/LoopEncoder.h"
#include "StreamApp/LocalLiveStreamSource.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;

namespace {

// Reports a single video input for as long as the fixture lives. Registration is tied to
// construction and destruction, so the fixture member needs no further calls.
class OneVideoInput : public Media::IDevVideoIn::IFactory {
public:
  OneVideoInput() { registerFactory("DevVideoIn"); }
  ~OneVideoInput() override { unregisterFactory("DevVideoIn"); }
  const char* getClassID() override { return "Local"; }
  bool query(Media::VideoInCaps& caps) override {
    caps.channelCount = 1;
    return true;
  }
};

// Collects what the source reports through its two callbacks. One mutex guards both lists and each
// arrival wakes the waiters, so a test can wait for a count instead of sleeping. Frame bytes are
// copied out, which lets them be compared after the callback has returned.
struct LiveSink {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> events;
  std::vector<std::pair<int, Bytes>> frames;

  void onEvent(int code, const StreamSvr::StreamEventData& data) {
    std::lock_guard<std::mutex> g(lock);
    events.emplace_back(code, data.text);
    cv.notify_all();
  }
  void onFrame(int track, StreamSvr::CMediaFrame& f) {
    std::lock_guard<std::mutex> g(lock);
    frames.emplace_back(track, Bytes(f.getBuffer(), f.getBuffer() + f.size()));
    cv.notify_all();
  }
  // The text of the n-th event (counted from 1), once it has come.
  bool waitEvents(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    // The result is the state of the condition when the wait ends, so false means that fewer than
    // n events came within the time limit.
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return events.size() >= n; });
  }
  bool waitFrames(int track, size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    // Counts afresh on each wake-up and only for the given track; a flood of video frames can't
    // satisfy a wait for audio.
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      size_t c = 0;
      for (auto& f : frames) c += f.first == track;
      return c >= n;
    });
  }
};

// Builds the "Encode" tree for one channel with one main format. encodeTree(true, false, "[0]")
// parses [{"MainFormat":[{"VideoEnable":true,"AudioEnable":false,"Audio":{"Channels":[0]}}]}]. The
// channels argument is pasted in as JSON text, so it must be a valid JSON value.
Json::Value encodeTree(bool video, bool audio, const char* channels) {
  Json::Value tree;
  Json::Reader().parse(std::string(R"([{"MainFormat":[{"VideoEnable":)") + (video ? "true" : "false") +
                           R"(,"AudioEnable":)" + (audio ? "true" : "false") + R"(,"Audio":{"Channels":)" + channels +
                           R"(}}]}])",
                       tree);
  return tree;
}

class LiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    Manager::registerConfigManager();
    RecordingSpec spec;
    spec.videoFrames = 20;
    spec.audioEvery = 2;
    // A failed ASSERT here skips the test body, but TearDown still runs; that is one reason why it
    // has to cope with a null source.
    ASSERT_TRUE(loop.start(spec));
    recording = loop.bytes;
  }
  void TearDown() override {
    // The source goes first, while the encoders it takes frames from are still running.
    if (source) source->release();
    loop.stop();
  }
  // Delivers a change straight through the config manager, the way the source hears of new
  // settings, without touching any stored configuration here.
  void change(bool video, bool audio, const char* channels) {
    Manager::MyConfigManager::instance()->deliverChange("Encode", encodeTree(video, audio, channels));
  }
  OneVideoInput inputs;
  LoopRecording loop;
  Bytes recording;
  LiveSink sink;
  // A test that stores its source here leaves the release to TearDown, which also covers an ASSERT
  // that ends the test early.
  CLocalLiveStreamSource* source = nullptr;
};

TEST_F(LiveTest, WithoutEncodersInitFails) {
  // SetUp has registered the encoders through the loop recording, so they are taken away again
  // before the source is made.
  Standin::unregisterLoopEncoders();
  source = new CLocalLiveStreamSource(1, 0);
  EXPECT_EQ(-1, source->init(StreamSvr::StreamEventProc(&LiveSink::onEvent, &sink)));
  EXPECT_EQ(-1, source->start(StreamSvr::StreamFrameProc(&LiveSink::onFrame, &sink))) << "not initialised";
}

TEST_F(LiveTest, LiveChannelDescribedDeliveredAndFollowingEncodeChanges) {
  source = new CLocalLiveStreamSource(1, 0);
  ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&LiveSink::onEvent, &sink)));
  // A result of 0 from init only says that discovery has begun; the SDP arrives later as the first
  // event.
  ASSERT_TRUE(sink.waitEvents(1));
  EXPECT_EQ(StreamSvr::streamEventInitSdpSuccess, sink.events[0].first);
  const std::string first = sink.events[0].second;
  EXPECT_NE(std::string::npos, first.find("m=video")) << first;
  EXPECT_NE(std::string::npos, first.find("trackID=1")) << first;
  EXPECT_NE(std::string::npos, first.find("a=range:npt=now-")) << first;
  EXPECT_TRUE(source->hasVideoEncoder());
  EXPECT_TRUE(source->hasAudioEncoder(0));

  ASSERT_EQ(0, source->start(StreamSvr::StreamFrameProc(&LiveSink::onFrame, &sink)));
  ASSERT_TRUE(sink.waitFrames(0, 5));
  ASSERT_TRUE(sink.waitFrames(1, 3));
  {
    // Every delivered frame is one of the recording's frames, byte for byte, on its own track.
    std::lock_guard<std::mutex> g(sink.lock);
    for (auto& f : sink.frames) {
      ASSERT_TRUE(f.first == 0 || f.first == 1);
      // Byte 4 carries the frame type. Track 1 must hold 0xF0; on track 0 both 0xFD and 0xFC are
      // accepted, by folding 0xFC into 0xFD before the comparison.
      EXPECT_EQ(f.first == 1 ? 0xF0 : 0xFD, f.second[4] == 0xFC ? 0xFD : f.second[4]);
      EXPECT_NE(recording.end(), std::search(recording.begin(), recording.end(), f.second.begin(), f.second.end()));
    }
  }

  // The lock from the block above is released by now. It has to be, since waitEvents takes the
  // same mutex and std::mutex can't be locked twice by one thread.
  change(true, false, "[0]"); // audio off: rediscovery without the audio track
  ASSERT_TRUE(sink.waitEvents(2));
  EXPECT_EQ(StreamSvr::streamEventInitSdpChange, sink.events[1].first);
  EXPECT_NE(std::string::npos, sink.events[1].second.find("m=video")) << sink.events[1].second;
  EXPECT_EQ(std::string::npos, sink.events[1].second.find("trackID=1")) << sink.events[1].second;

  // If this repeat caused a rediscovery, its event would come in as the third, without trackID=1,
  // or push the final count past 3.
  change(true, false, "[0]"); // identical: nothing happens
  change(true, true, "[0]"); // audio back
  ASSERT_TRUE(sink.waitEvents(3));
  EXPECT_EQ(StreamSvr::streamEventInitSdpChange, sink.events[2].first);
  EXPECT_NE(std::string::npos, sink.events[2].second.find("trackID=1")) << sink.events[2].second;
  // Leaves time for a surplus fourth event to arrive before the count is checked; there is nothing
  // to wait on for an event that should not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(sink.lock);
  EXPECT_EQ(3u, sink.events.size());
}

// The encode settings enable audio in both cases; only the encoders decide whether a track is described.
TEST_F(LiveTest, AudioTrackDescribedOnlyWithAnAudioEncoder) {
  struct Case {
    bool audioEncoder;
    bool hasAudioTrack;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    // Registers encoders over the same recording again, replacing the fixture's settings, so the
    // two rows differ only in whether an audio encoder exists.
    Standin::LoopEncoderSettings s;
    s.recording = loop.dir + "/loop.dav";
    s.intervalMs = 2;
    s.audio = c.audioEncoder;
    Standin::registerLoopEncoders(s);
    // A new sink for each row keeps event 0 the first event of this source. The source holds
    // callbacks into it, so it is released before the sink goes out of scope.
    LiveSink events;
    CLocalLiveStreamSource* live = new CLocalLiveStreamSource(1, 0);
    ASSERT_EQ(0, live->init(StreamSvr::StreamEventProc(&LiveSink::onEvent, &events))) << c.audioEncoder;
    ASSERT_TRUE(events.waitEvents(1)) << c.audioEncoder;
    EXPECT_EQ(StreamSvr::streamEventInitSdpSuccess, events.events[0].first) << c.audioEncoder;
    const std::string sdp = events.events[0].second;
    EXPECT_NE(std::string::npos, sdp.find("m=video")) << sdp;
    EXPECT_EQ(c.hasAudioTrack, sdp.find("m=audio") != std::string::npos) << sdp;
    EXPECT_EQ(c.hasAudioTrack, sdp.find("trackID=1") != std::string::npos) << sdp;
    live->release();
  }
}

// The accepted indexes are not contiguous: 0, 1, 3, 4 and 5 are tracks, 2 lies between them and is
// refused like 7 and -1. Enabling and disabling in pairs brings each track's count back to 0
// before the next row.
TEST_F(LiveTest, TracksCountConsumersAndRefuseUnknownIndexes) {
  source = new CLocalLiveStreamSource(1, 0);
  ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&LiveSink::onEvent, &sink)));
  ASSERT_TRUE(sink.waitEvents(1));
  struct Case {
    int index;
    int result;
  } cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 0}, {5, 0}, {2, -1}, {7, -1}, {-1, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, source->enableOneMedia(c.index)) << c.index;
    EXPECT_EQ(c.result, source->disableOneMedia(c.index)) << c.index;
  }
  EXPECT_EQ(0, source->disableOneMedia(3)) << "a count at 0 stays there";
}

} // namespace

namespace {

// Wraps a 0xF1 frame with a 20-byte body into one packet, in the form on_video_proc takes. The
// subtype in byte 5 is what tells the two private kinds apart; the rest of the frame is the same
// for both.
Memory::CPacket privatePacket(uint8_t subtype) {
  Bytes q = qzavFrame(0xF1, packTime(2026, 3, 14, 9, 0, 0), 0, 0, Bytes{}, Bytes(20, 0x11));
  q[5] = subtype;
  Stream::CMediaFrame f(static_cast<int>(q.size()));
  std::memcpy(f.getBuffer(), q.data(), q.size());
  uint8_t* ext = f.getExtBuffer();
  ext[Stream::CMediaFrame::offMediaKind] = 'X';
  ext[Stream::CMediaFrame::offVideoFrameType] = 'W';
  // Marked as first and last piece at once: the packet carries the whole frame, so the source has
  // nothing further to wait for.
  ext[Stream::CMediaFrame::offFirstPiece] = 1;
  ext[Stream::CMediaFrame::offLastPiece] = 1;
  return f;
}

TEST_F(LiveTest, PrivateFramesOnlyReachConsumersOfTheirTrack) {
  Standin::LoopEncoderSettings slow;
  slow.recording = loop.dir + "/loop.dav";
  slow.intervalMs = 60000; // one frame per encoder, then the test drives the source
  Standin::registerLoopEncoders(slow);
  source = new CLocalLiveStreamSource(1, 0);
  ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&LiveSink::onEvent, &sink)));
  ASSERT_TRUE(sink.waitEvents(1));
  ASSERT_EQ(initDone, source->initFlag());
  ASSERT_EQ(0, source->start(StreamSvr::StreamFrameProc(&LiveSink::onFrame, &sink)));

  Memory::CPacket assist = privatePacket(6);
  Memory::CPacket metadata = privatePacket(0x0D);
  source->on_video_proc(assist);
  source->on_video_proc(metadata);
  {
    // The block ends the lock before the next on_video_proc calls. Those deliver to onFrame, which
    // takes this mutex, so holding it across them could block for good.
    std::lock_guard<std::mutex> g(sink.lock);
    for (auto& f : sink.frames) EXPECT_LT(f.first, 3) << "no consumer of the private tracks yet";
  }
  // Only track 3 is enabled, yet frames on track 4 are expected too: one consumer here opens both
  // private tracks.
  ASSERT_EQ(0, source->enableOneMedia(3));
  source->on_video_proc(assist);
  source->on_video_proc(metadata);
  std::lock_guard<std::mutex> g(sink.lock);
  std::vector<int> tracks;
  for (auto& f : sink.frames)
    if (f.first >= 3) tracks.push_back(f.first);
  // Exact equality also proves that the two packets pushed before the enable were dropped and not
  // kept for later. Subtype 6 lands on track 3 and 0x0D on track 4, in push order.
  EXPECT_EQ((std::vector<int>{3, 4}), tracks);
}

} // namespace
