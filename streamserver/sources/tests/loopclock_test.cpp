// The loop encoders keep a frame clock: a minute of the live channel holds a minute's frames,
// stamped at their due times, however late each wake-up comes.
#include "QzavFixture.h"
#include "Manager/DeviceComponents.h"
#include "Standin/LoopEncoder.h"
#include "StreamSvr/MediaFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace Orvex;
using namespace SourcesTest;

namespace {

using std::chrono::milliseconds;

// Every wake-up comes 3 ms after it was due, as a busy machine wakes a sleeper; the time moves
// only when the loop sleeps, so a minute passes at once.
class LateClock : public Standin::LoopClock {
public:
  Time now() override {
    std::lock_guard<std::mutex> g(m_lock);
    return m_now;
  }
  void sleepUntil(Time until) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_now = std::max(m_now, until) + milliseconds(3);
  }

private:
  std::mutex m_lock;
  Time m_now = Time() + std::chrono::hours(5);
};

struct Delivered {
  std::shared_ptr<LateClock> clock = std::make_shared<LateClock>();
  Standin::LoopClock::Time first{};
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, uint64_t>> frames; // (ms after the first frame, stamp)
  size_t wanted = 0;

  void onVideo(Memory::CPacket& packet) { add(packet); }
  void onAudio(int, Memory::CPacket& packet) { add(packet); }
  void add(Memory::CPacket& packet) {
    const Stream::CMediaFrame frame(packet);
    const auto at = clock->now();
    std::lock_guard<std::mutex> g(lock);
    if (frames.empty()) first = at;
    if (frames.size() < wanted)
      frames.emplace_back(std::chrono::duration_cast<milliseconds>(at - first).count(), frame.getStamp(0));
    if (frames.size() == wanted) cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(60), [this] { return frames.size() == wanted; });
  }
};

} // namespace

TEST(LoopEncoderClock, AMinuteOfTheLiveChannelHoldsAMinutesFramesAtTheirDueTimes) {
  RecordingSpec spec;
  spec.audioEvery = 1;
  const std::string dir = makeTempDir("loop-clock-");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/loop.dav";
  ASSERT_TRUE(writeFile(path, makeRecording(spec)));

  for (const char* kind : {"video", "audio"}) {
    SCOPED_TRACE(kind);
    Delivered got;
    got.wanted = 60 * 25 + 1; // a minute at 40 ms, both ends
    Standin::LoopEncoderSettings s;
    s.recording = path;
    s.clock = got.clock;
    Standin::registerLoopEncoders(s);
    bool started = false;
    Component::TComPtr<Media::IDevVideoEnc> video;
    Component::TComPtr<Media::IDevAudioEnc> audio;
    Media::IDevVideoEncoder* v = nullptr;
    Media::IDevAudioEncoder* a = nullptr;
    if (std::string(kind) == "video") {
      video = Component::createComponentObject<Media::IDevVideoEnc>(0, 0, 0, Component::localClassID,
                                                                     Component::localServerInfo);
      v = dynamic_cast<Media::IDevVideoEncoder*>(video.get());
      ASSERT_NE(v, nullptr);
      started = v->start(Media::VideoEncProc(&Delivered::onVideo, &got));
    } else {
      audio = Component::createComponentObject<Media::IDevAudioEnc>(0, 0, Component::localClassID,
                                                                     Component::localServerInfo);
      a = dynamic_cast<Media::IDevAudioEncoder*>(audio.get());
      ASSERT_NE(a, nullptr);
      started = a->start(Media::AudioEncProc(&Delivered::onAudio, &got));
    }
    ASSERT_TRUE(started);
    const bool all = got.wait();
    if (v) v->stop(Media::VideoEncProc(&Delivered::onVideo, &got));
    if (a) a->stop(Media::AudioEncProc(&Delivered::onAudio, &got));
    Standin::unregisterLoopEncoders();
    ASSERT_TRUE(all);
    // The last frame of the minute comes at 60 s, not a frame's lateness per frame later.
    EXPECT_LE(got.frames.back().first, 60000 + 3);
    for (size_t n = 0; n < got.frames.size(); ++n) {
      ASSERT_EQ(got.frames[n].second, n * 40) << "frame " << n;
      ASSERT_GE(got.frames[n].first, int64_t(n * 40)) << "frame " << n << " came early";
      ASSERT_LE(got.frames[n].first, int64_t(n * 40 + 3)) << "frame " << n;
    }
  }
  std::remove(path.c_str());
  rmdir(dir.c_str());
}
