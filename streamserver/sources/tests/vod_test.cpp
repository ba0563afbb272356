// The local playback source: its request to the file-stream component, the file range, media
// discovery from the first frames, the SDP, track gating and the events; once over a stand-in
// component driven frame by frame, once end to end over the real one and a recording on disk.
#include "LogCapture.h"
#include "QzavFixture.h"
#include "VodFakes.h"
#include "Component/Factory.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/LocalVodStreamSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;

namespace {

// Puts a fake file-stream component behind the source, so a test can push single frames and read
// the request the source made. The teardown brings the real component back, because the
// registration outlives the fixture.
class VodFakeTest : public ::testing::Test {
protected:
  void SetUp() override { factory.registerFactory(Stream::IStreamSource::interfaceName()); }
  void TearDown() override {
    factory.unregisterFactory(Stream::IStreamSource::interfaceName());
    Media::registerLocalFileStreamFactory();
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result; after a failure the
  // caller gets null.
  CLocalVodStreamSource* made(const char* content) {
    CLocalVodStreamSource* s = CLocalVodStreamSource::create(content);
    EXPECT_NE(nullptr, s) << content;
    return s;
  }
  FakeFactory factory;
  Sink sink;
};

std::string timeText(const Infra::CTime& t) {
  char buf[64];
  t.format(buf, "yyyy-MM-dd HH:mm:ss", Infra::CTime::fmtKeepSeparators | Infra::CTime::fmtOrderFromFormat);
  return buf;
}

} // namespace

// The URL counts channels from 1 and the configured start channel is added: 2 - 1 + 4 = 5. Without
// a subtype the request asks for "Main"; subtype 1 is "Extra1".
TEST_F(VodFakeTest, RequestByChannelAndTime) {
  setRtspSvrConfigStartChannel(4);
  CLocalVodStreamSource* s = made("cam/playback?channel=2&subtype=1&starttime=2026_03_14_09_30_00");
  ASSERT_EQ(0, s->init(sink.eventProc()));
  // The start channel is a global setting that init reads, so it goes back to 0 before another
  // source is made.
  setRtspSvrConfigStartChannel(0);
  // Refers to the factory's record of the latest request, so these checks must come before the
  // next init overwrites it.
  const Json::Value& r = factory.lastRequest;
  EXPECT_EQ(5, r["Channel"].asInt());
  EXPECT_EQ("Extra1", r["VideoStream"].asString());
  EXPECT_EQ("2026-03-14 09:30:00", r["StartTime"].asString());
  EXPECT_EQ("2026-03-14 11:30:00", r["EndTime"].asString()); // two hours when no end is given
  EXPECT_FALSE(r.isMember("Count"));
  EXPECT_EQ(Infra::CTime(2026, 3, 14, 11, 30, 0), s->playbackInfo().endTime);
  EXPECT_EQ(1, factory.last->starts);
  s->release();

  CLocalVodStreamSource* counted = made("cam/playback?channel=1&starttime=2026_03_14_09_30_00&Count=1");
  ASSERT_EQ(0, counted->init(sink.eventProc()));
  EXPECT_EQ(1, factory.lastRequest["Count"].asInt());
  EXPECT_EQ("Main", factory.lastRequest["VideoStream"].asString());
  counted->release();

  EXPECT_EQ(nullptr, CLocalVodStreamSource::create("cam/realmonitor?channel=1&subtype=0"));
  EXPECT_EQ(nullptr, CLocalVodStreamSource::create(nullptr));
  // A bad subtype is found only by init, unlike a wrong path, which create refuses. The object
  // exists by then and still has to be released.
  CLocalVodStreamSource* badType = made("cam/playback?channel=1&subtype=7&starttime=2026_03_14_09_30_00");
  EXPECT_EQ(-1, badType->init(sink.eventProc()));
  badType->release();
}

// The fake recording covers 09:00 to 10:00, and the requested range is cut to it. A request for
// 08:00 to 12:00 becomes the full hour, while 08:00 to 08:30 lies wholly before it and shrinks to
// an empty range at 09:00.
TEST_F(VodFakeTest, RangeCutToTheRequest) {
  struct Case {
    const char* url;
    const char* begin;
    const char* end;
    // Microseconds: ten minutes are 600 * 1000000.
    int64_t duration;
  } cases[] = {
      {"cam/playback?channel=1&starttime=2026_03_14_09_30_00&endtime=2026_03_14_09_40_00", "2026-03-14 09:30:00",
       "2026-03-14 09:40:00", 600000000},
      {"cam/playback?channel=1&starttime=2026_03_14_08_00_00&endtime=2026_03_14_08_30_00", "2026-03-14 09:00:00",
       "2026-03-14 09:00:00", 0},
      {"cam/playback?channel=1&starttime=2026_03_14_08_00_00&endtime=2026_03_14_12_00_00", "2026-03-14 09:00:00",
       "2026-03-14 10:00:00", 3600000000},
  };
  for (const Case& c : cases) {
    CLocalVodStreamSource* s = made(c.url);
    ASSERT_EQ(0, s->init(sink.eventProc())) << c.url;
    Infra::CTime b, e;
    EXPECT_EQ(0, s->getTimeRange(b, e));
    EXPECT_EQ(c.begin, timeText(b)) << c.url;
    EXPECT_EQ(c.end, timeText(e)) << c.url;
    int64_t d = -1;
    EXPECT_EQ(0, s->getDuration(d));
    EXPECT_EQ(c.duration, d) << c.url;
    int64_t bb = -1, eb = -1;
    EXPECT_EQ(0, s->getByteRange(bb, eb));
    EXPECT_EQ(0, bb);
    // The byte range has no real upper end; the source reports the largest value instead of a file
    // size.
    EXPECT_EQ(INT64_MAX, eb);
    EXPECT_EQ(0, s->limitByTime(b, e));
    int64_t pos = -1;
    EXPECT_EQ(0, s->getPosition(pos));
    EXPECT_EQ(0, pos);
    s->release();
  }
}

// Discovery ends as soon as both video and audio are known. With only one of them it gives up
// waiting after more than 50 frames, so the 51st ends it. A non-zero second byte in tag 0x81
// replaces that limit: with 10, the 11th frame is enough. All outcomes here report success, and
// the SDP lists just the media that were found.
TEST_F(VodFakeTest, DiscoveryOutcomes) {
  struct Case {
    const char* what;
    int videoFrames; // the first a key frame
    int audioFrames; // after the video
    int kept;        // second byte of tag 0x81
    bool endEarly;   // the recording ends right after the frames
    const char* log;
    bool video, audio;
  } cases[] = {
      {"no audio after more than 50 video frames", 51, 0, 0, false, "No audio!url=", true, false},
      {"the tag value replaces 50", 11, 0, 10, false, "No audio!url=", true, false},
      {"audio only after 51 audio frames", 0, 51, 0, false, "No video!url=", false, true},
      {"video and audio", 3, 1, 0, false, "local vod streamsource init success!", true, true},
      {"a short recording ends during discovery", 5, 0, 0, true, "end of recording during discovery", true, false},
  };
  for (const Case& c : cases) {
    StreamSvrTest::LogCapture log;
    // Each row has its own sink, since the loops below stop at the first event and an old one
    // would keep them from pushing anything.
    Sink events;
    CLocalVodStreamSource* s = made("cam/playback?channel=1&starttime=2026_03_14_09_00_00");
    ASSERT_EQ(0, s->init(events.eventProc()));
    FakeFileStream* fake = factory.last;
    // The first picture is the key frame; the others are marked 'P'. Pushing stops once discovery
    // has reported.
    for (int i = 0; i < c.videoFrames && events.events.empty(); ++i) fake->push(videoFrame(i == 0, c.kept), i ? 'P' : 'I');
    for (int i = 0; i < c.audioFrames && events.events.empty(); ++i) fake->push(audioFrame(), 'A');
    // The end of the data during discovery is no error when a track has already been found: the
    // source still reports event 0.
    if (c.endEarly) fake->pushEnd();
    ASSERT_EQ(std::vector<int>{0}, events.events) << c.what << "\n" << log.all();
    EXPECT_EQ(1, log.count(c.log)) << c.what;
    EXPECT_EQ(initDone, s->initFlag());
    EXPECT_EQ(1, fake->stops) << c.what; // discovery stops the component
    const std::string& sdp = events.sdp;
    EXPECT_EQ(c.video, sdp.find("a=rtpmap:96 H264/90000") != std::string::npos) << c.what << sdp;
    EXPECT_EQ(c.audio, sdp.find("a=rtpmap:8 PCMA/8000") != std::string::npos) << c.what << sdp;
    EXPECT_NE(std::string::npos, sdp.find("m=application 0 RTP/AVP 100")) << c.what;
    // The recording's 09:00 to 10:00 is 3600 seconds, and the range line ends one second later.
    EXPECT_NE(std::string::npos, sdp.find("a=range:npt=0-3601.000000")) << c.what;
    s->release();
  }
}

TEST_F(VodFakeTest, AudioFromTheEncodeFormat) {
  Json::Value format;
  format["AudioEnable"] = true;
  format["Audio"]["Channels"].append(0);
  format["Audio"]["Compression"] = "G.711A";
  format["Audio"]["Frequency"] = 8000;
  // The format is static and shared by all fake streams, so it has to be set before init and
  // emptied again at the end of this test.
  FakeFileStream::format = format;
  CLocalVodStreamSource* s = made("cam/playback?channel=1&starttime=2026_03_14_09_00_00");
  ASSERT_EQ(0, s->init(sink.eventProc()));
  // The encode format already describes the audio, so the first key frame completes discovery.
  factory.last->push(videoFrame(true), 'I'); // no audio frame needed
  ASSERT_EQ(std::vector<int>{0}, sink.events);
  EXPECT_NE(std::string::npos, sink.sdp.find("m=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\na=rtpmap:8 PCMA/8000"));
  s->release();

  FakeFileStream::format = Json::Value();
}

// Follows one source from discovery through playback to its end. Track 0 is video and track 1 is
// audio; a frame reaches the sink only while its track is enabled, and frames pushed before that
// are dropped, not queued.
TEST_F(VodFakeTest, TracksAndEvents) {
  CLocalVodStreamSource* s = made("cam/playback?channel=1&starttime=2026_03_14_09_00_00");
  // Refused because start depends on the description that init and the first frames produce.
  EXPECT_EQ(-1, s->start(sink.frameProc())); // before discovery ended
  ASSERT_EQ(0, s->init(sink.eventProc()));
  FakeFileStream* fake = factory.last;
  fake->push(videoFrame(true), 'I');
  fake->push(audioFrame(), 'A');
  ASSERT_EQ(std::vector<int>{0}, sink.events);
  ASSERT_EQ(0, s->start(sink.frameProc()));
  // The component was started once by init for discovery, stopped when that ended, and is started
  // again here for playback.
  EXPECT_EQ(2, fake->starts);

  const Bytes v = videoFrame(false);
  const Bytes a = audioFrame();
  fake->push(v, 'P');
  fake->push(a, 'A');
  EXPECT_TRUE(sink.frames.empty()); // no track enabled
  // Enabling audio alone first lets the next pair show the gate: the picture is dropped and the
  // sound passes.
  EXPECT_EQ(0, s->enableOneMedia(1));
  fake->push(v, 'P');
  fake->push(a, 'A');
  EXPECT_EQ(0, s->enableOneMedia(0));
  fake->push(v, 'P');
  fake->push(Bytes(40, 1), 'M'); // the assist track is not enabled
  // Of the six frames pushed since start, only the second sound frame and the third picture met an
  // enabled track.
  ASSERT_EQ(2u, sink.frames.size());
  EXPECT_EQ(1, sink.frames[0].first);
  EXPECT_EQ(a, sink.frames[0].second);
  EXPECT_EQ(0, sink.frames[1].first);
  EXPECT_EQ(v, sink.frames[1].second);
  EXPECT_EQ(-1, s->enableOneMedia(8));
  // The gate also closes during play: the next picture leaves the count at 2.
  EXPECT_EQ(0, s->disableOneMedia(0));
  fake->push(v, 'P');
  EXPECT_EQ(2u, sink.frames.size());

  // The end of the recording as the local component reports it: an empty frame, a stream error.
  fake->pushEnd();
  EXPECT_EQ(4, sink.events.back());
  // A component that reports the end: play complete, then end of stream.
  fake->packetType = 1;
  fake->push(a, 'A');
  EXPECT_EQ(3, sink.events.back());
  fake->pushEnd();
  EXPECT_EQ(11, sink.events.back());
  s->release();
}

namespace {

// Runs the source over the real file component and a recording on disk. The media directory is a
// subdirectory of the temporary root, which leaves room beside it for files that a name must not
// reach.
class VodFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    ensureThreadPool();
    Media::registerLocalFileStreamFactory();
    root = makeTempDir("vodroot");
    // With an empty root the paths below would start at the top of the file system.
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(0, ::mkdir((root + "/media").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((root + "/media/rec").c_str(), 0755));
    // Set before any source is created, so that relative names such as "rec/a.dav" resolve under
    // this directory.
    setenv("FERRIN_MEDIA_ROOT", (root + "/media").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FERRIN_MEDIA_ROOT");
    std::system(("rm -rf " + root).c_str());
  }
  // A short recording of pictures and sound as "rec/a.dav"; empty when it could not be written.
  Bytes writeRecording() {
    RecordingSpec spec;
    // 40 pictures at 100 per second make 0.4 seconds of recording.
    spec.videoFrames = 40;
    spec.fps = 100;
    spec.audioEvery = 2;
    const Bytes file = makeRecording(spec);
    return writeFile(root + "/media/rec/a.dav", file) ? file : Bytes();
  }
  std::string root;
};

// Every frame of the recording, whole and in order, on its track.
void expectWholeRecording(const Bytes& file, Sink& got) {
  // Frames are delivered on the reader's thread, so the list is read under the sink's lock.
  std::lock_guard<std::mutex> g(got.lock);
  size_t at = 0;
  ASSERT_FALSE(got.frames.empty());
  for (const auto& f : got.frames) {
    // Must stop the check here, because the slice below would otherwise run past the end of the
    // file.
    ASSERT_LE(at + f.second.size(), file.size());
    EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + f.second.size()), f.second);
    // Byte 4 of a frame is its type; 0xF0 is audio and belongs to track 1, everything else to
    // track 0.
    EXPECT_EQ(file[at + 4] == 0xF0 ? 1 : 0, f.first);
    at += f.second.size();
  }
  EXPECT_EQ(file.size(), at);
}

} // namespace

TEST_F(VodFileTest, RecordingNamedByUrlPlaysWhole) {
  const Bytes file = writeRecording();
  ASSERT_FALSE(file.empty());

  Sink got;
  CLocalVodStreamSource* s = CLocalVodStreamSource::create("rec/a.dav");
  ASSERT_NE(nullptr, s);
  ASSERT_EQ(0, s->init(got.eventProc()));
  // Discovery runs on another thread, so init returns before the SDP exists; the SDP may be read
  // only after event 0.
  ASSERT_TRUE(got.waitEvent(0));
  EXPECT_NE(std::string::npos, got.sdp.find("a=rtpmap:96 H264/90000"));
  // The parameter sets have to come out of the recording's own pictures, since the URL names only
  // a file.
  EXPECT_NE(std::string::npos, got.sdp.find("sprop-parameter-sets=Z01AHpWg,aO48gA=="));
  EXPECT_NE(std::string::npos, got.sdp.find("m=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\na=rtpmap:8 PCMA/8000"));
  s->enableOneMedia(0);
  s->enableOneMedia(1);
  ASSERT_EQ(0, s->start(got.frameProc()));
  ASSERT_TRUE(got.waitEvent(4)); // the end of the recording
  expectWholeRecording(file, got);
  s->release();
}

// A session may start playing from inside the event that hands it the description, on the reader's
// own thread: the frame that ended discovery must not reach it ahead of the recording's first.
TEST_F(VodFileTest, StartFromInsideTheDescriptionEventPlaysWhole) {
  const Bytes file = writeRecording();
  ASSERT_FALSE(file.empty());

  struct StartOnDescription : Sink {
    CLocalVodStreamSource* source = nullptr;
    // Starts at 1, so a 0 later proves both that start was called from the event and that it
    // succeeded.
    std::atomic<int> started{1};
    void onDescription(int code, const StreamSvr::StreamEventData& data) {
      // Playback starts before the event is passed on, because onEvent is what lets the waiting
      // test continue and read the result.
      if (code == 0) started = source->start(frameProc());
      onEvent(code, data);
    }
  } got;
  CLocalVodStreamSource* s = CLocalVodStreamSource::create("rec/a.dav");
  ASSERT_NE(nullptr, s);
  // Source and tracks must be ready before init: the event may arrive on the reader's thread at
  // once, and it uses both.
  got.source = s;
  s->enableOneMedia(0);
  s->enableOneMedia(1);
  ASSERT_EQ(0, s->init(StreamSvr::StreamEventProc(&StartOnDescription::onDescription, &got)));
  ASSERT_TRUE(got.waitEvent(0));
  EXPECT_EQ(0, got.started.load());
  ASSERT_TRUE(got.waitEvent(4));
  expectWholeRecording(file, got);
  s->release();
}

// The file component cannot seek by time: the source says so rather than answering as if it had.
TEST_F(VodFileTest, SeekByTimeTheReaderCannotDoIsAFailure) {
  ASSERT_TRUE(writeFile(root + "/media/rec/b.dav", makeRecording(RecordingSpec())));
  Sink got;
  CLocalVodStreamSource* s = CLocalVodStreamSource::create("rec/b.dav");
  ASSERT_NE(nullptr, s);
  ASSERT_EQ(0, s->init(got.eventProc()));
  ASSERT_TRUE(got.waitEvent(0));
  Orvex::Infra::CTime begin, end;
  ASSERT_EQ(0, s->getTimeRange(begin, end));
  // The target comes from the source's own range, so the time itself is no reason for the failure.
  EXPECT_LT(s->seekByTime(end), 0);
  s->release();
}

TEST_F(VodFileTest, NamesOutsideTheMediaRootAreRefused) {
  // A complete recording, so its content cannot be what makes init fail.
  ASSERT_TRUE(writeFile(root + "/secret.dav", makeRecording(RecordingSpec())));
  ASSERT_EQ(0, ::symlink((root + "/secret.dav").c_str(), (root + "/media/rec/link.dav").c_str()));
  // Two names climb out with "..", one is a link inside the media directory that points outside
  // it, and one does not exist. create accepts all four; init turns them down with the same
  // message, so a caller cannot tell an outside file from a missing one.
  for (const char* content : {"../secret.dav", "rec/../../secret.dav", "rec/link.dav", "rec/none.dav"}) {
    StreamSvrTest::LogCapture log;
    Sink events;
    CLocalVodStreamSource* s = CLocalVodStreamSource::create(content);
    ASSERT_NE(nullptr, s) << content;
    EXPECT_EQ(-1, s->init(events.eventProc())) << content;
    EXPECT_EQ(1, log.count("create stream source failed!playbackType=0")) << content;
    s->release();
  }
}
