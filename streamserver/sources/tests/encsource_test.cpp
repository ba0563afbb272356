// The encrypting sources seen from a client that holds the pre-shared key: the SDP carries the
// MIKEY offer, video key frames leave with their body encrypted and everything else as it was, and
// what the client's MIKEY side recovers is the recording byte for byte.
#include "DeviceFakes.h"
#include "EncryptKit.h"
#include "LogCapture.h"
#include "LoopRecording.h"
#include "QzavFixture.h"
#include "VodFakes.h"
#include "Manager/ConfigManager.h"
#include "Manager/DeviceComponents.h"
#include "StreamApp/EncryptCreater.h"
#include "StreamApp/EncryptHelper.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/LocalVodStreamSource.h"
#include "StreamApp/MikeyAdapter.h"
#include "StreamApp/QZEncryptLiveStreamSource.h"
#include "StreamApp/QZEncryptVodStreamSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;
using StreamSvrTest::LogCapture;

namespace {

// Live tests run a source over a looping recording; playback tests run one over a scripted reader
// or a real file. In both, init brings the SDP, getSsrc the session numbers and start the frames,
// which a sink collects. The tests then rebuild the key as a client would, from SDP, pre-shared
// key and SSRC, and compare the decrypted frames with the original bytes. Factories, settings and
// the media root are process-wide, so tests that replace them put them back.
const char kPsk[] = "site key 7f3a";

bool inRecording(const Bytes& recording, const Bytes& frame) {
  // An empty frame has to be ruled out first, because std::search finds an empty pattern at once.
  // Without this, a frame that failed to decrypt and came back empty would count as found.
  return !frame.empty() && std::search(recording.begin(), recording.end(), frame.begin(), frame.end()) != recording.end();
}

// The clear part is 24 fixed bytes plus an extension whose length stands in byte 22: a value of 8
// there would give 32. The frame must hold at least 23 bytes.
size_t clearHeader(const Bytes& f) { return 24 + f[22]; }

// Frames the MIKEY adapter gives back for one received packet.
Bytes throughAdapter(CMikeyAdapter* adapter, int mediaIndex, const Bytes& packet) {
  StreamSvr::CMediaFrame f = mediaFrame(packet);
  // Any result other than one finished packet becomes an empty array, which no comparison with a
  // real frame accepts.
  if (adapter->adapt(mediaIndex, f) != 1) return Bytes();
  StreamSvr::CMediaFrame out;
  if (adapter->getOutput(mediaIndex, out) != 1) return Bytes();
  return bytesOf(out);
}

struct WaitingSink : Sink {
  // Counts key frames only, recognised by 0xFD in byte 4, and not all frames on the track. The
  // count is redone over the whole list at each wake-up, so frames that came before the wait are
  // included and a spurious wake-up does no harm. The result is false if the time runs out first.
  bool waitFrames(int track, size_t n, int ms = 8000) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      size_t c = 0;
      for (auto& f : frames) c += f.first == track && f.second.size() > 4 && f.second[4] == 0xFD;
      return c >= n;
    });
  }
  void onFrameNotify(int track, StreamSvr::CMediaFrame& f) {
    // The frame is stored before the waiters are woken, so the recount in waitFrames already sees
    // it.
    onFrame(track, f);
    cv.notify_all();
  }
  // waitFrames depends on the wake-up in onFrameNotify, so a test that waits for frames passes
  // this callback to start. It holds a plain pointer to the sink, which must therefore outlive the
  // running source.
  StreamSvr::StreamFrameProc notifyingProc() { return StreamSvr::StreamFrameProc(&WaitingSink::onFrameNotify, this); }
};

class EncryptLiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    Manager::registerConfigManager();
    registerClientEncryptCreaterFactory();
    RecordingSpec spec;
    // With 30 video frames and a key frame at every fifth, one round of the loop holds 6 key
    // frames, more than the 4 the live test waits for.
    spec.videoFrames = 30;
    spec.audioEvery = 3;
    spec.keyEvery = 5;
    ASSERT_TRUE(loop.start(spec));
    recording = loop.bytes;
  }
  void TearDown() override {
    // The source goes before the recording that feeds it is stopped. A test that releases it early
    // sets the pointer to null, so it isn't released twice.
    if (source) source->release();
    loop.stop();
    unregisterClientEncryptCreaterFactory();
  }
  FakeVideoIn inputs{1};
  LoopRecording loop;
  Bytes recording;
  WaitingSink sink;
  const std::string srcId = "cam/realmonitor?channel=1&subtype=0&encrypt=1";
  CQZEncryptLiveStreamSource* source = nullptr;
};

TEST_F(EncryptLiveTest, ClientWithTheKeyRecoversTheLiveStream) {
  source = new CQZEncryptLiveStreamSource(1, 0, srcId.c_str());
  // The key is set before init because the offer in the SDP is built with it.
  source->setPsk(kPsk);
  LogCapture log;
  ASSERT_EQ(0, source->init(sink.eventProc()));
  ASSERT_TRUE(sink.waitEvent(StreamSvr::streamEventInitSdpSuccess));
  const std::string sdp = sink.sdp;
  EXPECT_NE(std::string::npos, sdp.find("a=audio-encrypt:supported\r\n")) << sdp;
  EXPECT_NE(std::string::npos, sdp.find("a=key-mgmt:mikey ")) << sdp;
  EXPECT_NE(std::string::npos, sdp.find("m=video")) << sdp;

  int ssrcs[8] = {0};
  int count = 8;
  ASSERT_EQ(0, source->getSsrc(ssrcs, &count));
  ASSERT_EQ(8, count);
  // Compares each pair once, 28 in all for 8 numbers. Two tracks sharing an SSRC would be
  // indistinguishable when keys are looked up by it.
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < i; ++k) EXPECT_NE(ssrcs[i], ssrcs[k]);

  ASSERT_EQ(0, source->start(sink.notifyingProc()));
  ASSERT_TRUE(sink.waitFrames(0, 4));
  source->stop();

  // The client's side: the MIKEY adapter of a relaying RTSP client, set up from the SDP alone.
  CMikeyAdapter* adapter = clientAdapter("rtsp://h/" + srcId, sdp, static_cast<uint32_t>(ssrcs[0]), kPsk);
  ASSERT_NE(nullptr, adapter);

  // Derives the key a second way, without the adapter, so that a fault in the adapter can't hide
  // behind its own key.
  const Bytes videoKey = responderTek(sdp, kPsk, static_cast<uint32_t>(ssrcs[0]));
  ASSERT_EQ(16u, videoKey.size());
  int keyFrames = 0;
  int others = 0;
  std::vector<std::pair<int, Bytes>> frames;
  {
    // The frames are copied under the sink's lock, so the checks below work on a list that no
    // callback can alter.
    std::lock_guard<std::mutex> g(sink.lock);
    frames = sink.frames;
  }
  for (const auto& f : frames) {
    const Bytes& b = f.second;
    // The checks below read byte 4, and clearHeader reads byte 22, so shorter frames have to stop
    // the test here.
    ASSERT_GT(b.size(), 24u);
    if (f.first == 0 && b[4] == 0xFD) {
      ++keyFrames;
      // Three checks belong together: the frame as sent is not in the recording, its decrypted
      // form is, and the header is the same in both. The first alone would also pass for damaged
      // data.
      EXPECT_FALSE(inRecording(recording, b)) << "a key frame left in clear";
      const Bytes clear = decrypted(b, videoKey);
      ASSERT_TRUE(inRecording(recording, clear)) << "key frame " << keyFrames;
      EXPECT_TRUE(std::equal(b.begin(), b.begin() + clearHeader(b), clear.begin())) << "header kept clear";
      EXPECT_EQ(clear, throughAdapter(adapter, 0, b));
    } else {
      ++others;
      EXPECT_TRUE(inRecording(recording, b)) << "track " << f.first << " type " << int(b[4]);
      // The adapter was set up with the video SSRC alone, so other tracks are compared with the
      // recording only.
      if (f.first == 0) {
        EXPECT_EQ(b, throughAdapter(adapter, 0, b));
      }
    }
  }
  // Guards against a loop that passes because it saw nothing: there must be key frames, and also
  // frames that were left alone.
  EXPECT_GE(keyFrames, 4);
  EXPECT_GT(others, 0);
  adapter->destroy();

  // The back channel's key went to the talkback key store under the source id.
  char talk[128];
  int talkLength = sizeof talk;
  ASSERT_EQ(0, QZEncryptHelper::instance()->getTek(srcId.c_str(), talk, &talkLength));
  // Index 5 is the talk track, so the stored key must equal the one derived from that track's
  // SSRC, in length as well as in bytes.
  EXPECT_EQ(responderTek(sdp, kPsk, static_cast<uint32_t>(ssrcs[5])), Bytes(talk, talk + talkLength));
  EXPECT_EQ(0, log.count(kPsk)) << "the key is never logged";

  // A change of the encryption settings is announced to the data source.
  RtspSvrConfigKTRBEncrypt before;
  getRtspSvrConfigKTRBEncrypt(before);
  RtspSvrConfigKTRBEncrypt changed = before;
  // Raising the level by one guarantees a value that differs from the current one, whatever that
  // is.
  changed.Level = before.Level + 1;
  setRtspSvrConfigKTRBEncrypt(changed);
  EXPECT_TRUE(sink.waitEvent(StreamSvr::streamEventEncryptChange, 100));
  setRtspSvrConfigKTRBEncrypt(before);
  source->release();
  source = nullptr;
  // A released source is no longer told.
  setRtspSvrConfigKTRBEncrypt(changed);
  setRtspSvrConfigKTRBEncrypt(before);
}

TEST_F(EncryptLiveTest, SsrcCountsAndStartBeforeTheSdp) {
  source = new CQZEncryptLiveStreamSource(1, 0, srcId.c_str());
  struct Case {
    int asked;
    int given;
  } cases[] = {{9, 8}, {2, 2}, {-1, 8}, {0, 0}};
  // The count goes in as the list's capacity and comes out as the number written. Asking for 9 is
  // cut to 8, and -1 is also taken as 8. 2 and 0 are honoured as they are. A line is logged only
  // when the request was changed, and the list has room for 8 in every case.
  for (const Case& c : cases) {
    int list[8] = {0};
    int n = c.asked;
    LogCapture log;
    EXPECT_EQ(0, source->getSsrc(list, &n));
    EXPECT_EQ(c.given, n) << c.asked;
    for (int i = 0; i < c.given; ++i) EXPECT_EQ(static_cast<int>(source->ssrc(i)), list[i]);
    EXPECT_EQ(c.asked == c.given ? 0 : 1, log.count("ssrcNum = ")) << c.asked;
  }
  LogCapture log;
  // start needs a key, and the key comes from the session that init sets up, so without init it
  // fails instead of sending frames in clear.
  EXPECT_EQ(-1, source->start(sink.frameProc())) << "no MIKEY session before the SDP";
  EXPECT_EQ(1, log.count("generateTEK failed!"));
}

class EncryptVodTest : public ::testing::Test {
protected:
  // The fake factory takes the name under which the source looks for its reader, so the tests can
  // see the request and push frames by hand.
  void SetUp() override { factory.registerFactory(Stream::IStreamSource::interfaceName()); }
  void TearDown() override {
    factory.unregisterFactory(Stream::IStreamSource::interfaceName());
    // Puts the real reader's factory back under the same name, since later tests in the process
    // may need it.
    Media::registerLocalFileStreamFactory();
    setRtspSvrConfigStartChannel(0);
  }
  CQZEncryptVodStreamSource* made(const char* content) {
    CQZEncryptVodStreamSource* s = CQZEncryptVodStreamSource::create(content);
    EXPECT_NE(nullptr, s) << content;
    if (s) s->setPsk(kPsk);
    return s;
  }
  FakeFactory factory;
  Sink sink;
};

TEST_F(EncryptVodTest, RequestToTheReader) {
  struct Case {
    const char* url;
    int startChannel;
    int channel;
    const char* stream;
    const char* endTime;
  } cases[] = {
      {"cam/playback?channel=1&subtype=0&starttime=2026_03_14_09_00_00&encrypt=1", 0, 0, "Main", "2099-01-01 00:00:00"},
      {"cam/playback?channel=1&subtype=2&starttime=2026_03_14_09_00_00&encrypt=1", 1, 1, "Extra2", "2099-01-01 00:00:00"},
      {"cam/playback?channel=3&subtype=0&starttime=2026_03_14_09_00_00&endtime=2026_03_14_09_10_00&encrypt=1", 0, 2,
       "Main", "2026-03-14 09:10:00"},
  };
  // The reader's channel is the URL's channel minus one plus the configured start channel: channel
  // 1 gives 0 with start 0 and 1 with start 1, and channel 3 gives 2 with start 0. A URL without
  // an end time asks for everything up to 2099.
  for (const Case& c : cases) {
    setRtspSvrConfigStartChannel(c.startChannel);
    CQZEncryptVodStreamSource* s = made(c.url);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, s->init(sink.eventProc())) << c.url;
    const Json::Value& r = factory.lastRequest;
    EXPECT_EQ(c.channel, r["Channel"].asInt()) << c.url;
    EXPECT_EQ(c.stream, r["VideoStream"].asString()) << c.url;
    EXPECT_EQ("2026-03-14 09:00:00", r["StartTime"].asString()) << c.url;
    EXPECT_EQ(c.endTime, r["EndTime"].asString()) << c.url;
    s->release();
  }
  // Neither a live URL nor a null one yields a source, so callers have to check what create
  // returns.
  EXPECT_EQ(nullptr, CQZEncryptVodStreamSource::create("cam/realmonitor?channel=1&subtype=0&encrypt=1"));
  EXPECT_EQ(nullptr, CQZEncryptVodStreamSource::create(nullptr));
}

TEST_F(EncryptVodTest, KeyFramesEncryptedOthersAsTheyAre) {
  CQZEncryptVodStreamSource* s = made("cam/playback?channel=1&subtype=0&starttime=2026_03_14_09_00_00&encrypt=1");
  ASSERT_NE(nullptr, s);
  LogCapture log;
  ASSERT_EQ(0, s->init(sink.eventProc()));
  // The wait time is 0 because the SDP event must already be there when init returns.
  ASSERT_TRUE(sink.waitEvent(StreamSvr::streamEventInitSdpSuccess, 0));
  const std::string sdp = sink.sdp;
  for (const char* line : {"a=packetization-supported:QZ\r\n", "a=range:npt=0-3600.000000\r\n",
                           "m=video 0 RTP/AVP 96\r\n", "a=recvonly\r\n", "a=key-mgmt:mikey "})
    EXPECT_NE(std::string::npos, sdp.find(line)) << line << "\n" << sdp;

  int ssrc = 0;
  int count = 5;
  ASSERT_EQ(0, s->getSsrc(&ssrc, &count));
  // Playback has a single track, so a request for 5 comes back as 1. With no list to write to, the
  // count becomes 0.
  EXPECT_EQ(1, count);
  count = 5;
  s->getSsrc(nullptr, &count);
  EXPECT_EQ(0, count);
  EXPECT_EQ(0, s->enableOneMedia(3));
  EXPECT_EQ(0, s->disableOneMedia(0));
  int64_t b = 0, e = 0;
  EXPECT_EQ(-1, s->getByteRange(b, e));
  int64_t d = 0;
  EXPECT_EQ(0, s->getDuration(d));
  // The duration is in microseconds: 3600 seconds times 1,000,000, the same hour that the SDP's
  // range line gives.
  EXPECT_EQ(3600000000LL, d);

  ASSERT_EQ(0, s->start(sink.frameProc()));
  const Bytes key = videoFrame(true), p = videoFrame(false), a = audioFrame();
  factory.last->push(key, 'I');
  factory.last->push(p, 'P');
  factory.last->push(a, 'A');
  // The frames are counted straight after the pushes, with no wait, because the fake reader
  // delivers them within the call. Audio shares track 0 with the video.
  ASSERT_EQ(3u, sink.frames.size());
  for (const auto& f : sink.frames) EXPECT_EQ(0, f.first) << "one track";
  const Bytes sent = sink.frames[0].second;
  EXPECT_NE(key, sent);
  EXPECT_TRUE(std::equal(key.begin(), key.begin() + clearHeader(key), sent.begin()));
  EXPECT_EQ(key, decrypted(sent, responderTek(sdp, kPsk, static_cast<uint32_t>(ssrc))));
  EXPECT_EQ(p, sink.frames[1].second);
  EXPECT_EQ(a, sink.frames[2].second);
  EXPECT_EQ(0, log.count(kPsk));

  struct End {
    int packetType;
    int event;
  } ends[] = {{0, StreamSvr::streamEventInternalError}, {1, StreamSvr::streamEventPlayOver}};
  // How the end is reported depends on the packet type last seen: 0 gives an internal error, 1 a
  // normal end of playback.
  for (const End& end : ends) {
    sink.events.clear();
    factory.last->packetType = end.packetType;
    factory.last->push(p, 'P'); // the source learns the reader's state with each frame
    // Cleared a second time so that only the event raised by the end itself is counted.
    sink.events.clear();
    factory.last->pushEnd();
    ASSERT_EQ(1u, sink.events.size());
    EXPECT_EQ(end.event, sink.events[0]);
  }
  s->release();
}

// The real reader on a recording named by the URL: what a client decrypts through its MIKEY adapter,
// frame after frame, is the recording byte for byte.
TEST(EncryptVodEndToEnd, ClientRecoversTheRecording) {
  ensureThreadPool();
  Media::registerLocalFileStreamFactory();
  registerClientEncryptCreaterFactory();
  const std::string dir = makeTempDir("enc-vod-");
  ASSERT_FALSE(dir.empty());
  RecordingSpec spec;
  spec.videoFrames = 40;
  spec.audioEvery = 4;
  spec.keyEvery = 8;
  const Bytes recording = makeRecording(spec);
  ASSERT_TRUE(writeFile(dir + "/rec.dav", recording));
  // The URL gives only a bare file name, so the media root must point at the temporary directory
  // before the source is created.
  setenv("FERRIN_MEDIA_ROOT", dir.c_str(), 1);

  CQZEncryptVodStreamSource* s = CQZEncryptVodStreamSource::create("rec.dav&encrypt=1");
  ASSERT_NE(nullptr, s);
  s->setPsk(kPsk);
  WaitingSink sink;
  ASSERT_EQ(0, s->init(sink.eventProc()));
  ASSERT_TRUE(sink.waitEvent(StreamSvr::streamEventInitSdpSuccess, 0));
  int ssrc = 0, count = 1;
  ASSERT_EQ(0, s->getSsrc(&ssrc, &count));
  ASSERT_EQ(0, s->start(sink.notifyingProc()));
  // With a file the end arrives as an internal error, so here this event means that the whole
  // recording has been delivered.
  EXPECT_TRUE(sink.waitEvent(StreamSvr::streamEventInternalError)) << "the reader's end";
  // Released before the file is deleted. From here on nothing adds to the sink, so its frames are
  // read below without the lock.
  s->release();
  unsetenv("FERRIN_MEDIA_ROOT");
  std::remove((dir + "/rec.dav").c_str());
  rmdir(dir.c_str());

  CMikeyAdapter* adapter = clientAdapter("rtsp://h/rec.dav&encrypt=1", sink.sdp, static_cast<uint32_t>(ssrc), kPsk);
  ASSERT_NE(nullptr, adapter);
  Bytes joined;
  int keyFrames = 0;
  for (const auto& f : sink.frames) {
    if (f.second[4] == 0xFD) {
      ++keyFrames;
      EXPECT_FALSE(inRecording(recording, f.second)) << "a key frame left in clear";
    }
    const Bytes clear = throughAdapter(adapter, f.first, f.second);
    // The pieces are joined in order of arrival, so a frame that is lost, repeated, out of place
    // or not decrypted breaks the final comparison.
    joined.insert(joined.end(), clear.begin(), clear.end());
  }
  adapter->destroy();
  unregisterClientEncryptCreaterFactory();
  // 40 video frames with a key frame at every eighth make 5.
  EXPECT_EQ(5, keyFrames);
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of both byte
  // arrays.
  EXPECT_TRUE(joined == recording) << joined.size() << " of " << recording.size() << " bytes";
}

// A recording whose last frame is older than its first.
struct BackwardsStream : FakeFileStream {
  bool seek(int64_t, int whence) override {
    // A seek with whence 2, from the end, lands at 08:00 and any other at 09:00, so the range
    // comes out as minus one hour.
    current = whence == 2 ? Infra::CTime(2026, 3, 14, 8, 0, 0) : Infra::CTime(2026, 3, 14, 9, 0, 0);
    return true;
  }
};
struct BackwardsFactory : FakeFactory {
  Stream::IStreamSource* create(const Json::Value& request, const char*) override {
    lastRequest = request;
    // Hands out the backwards reader but still records the request and the reader, as tests using
    // the base class expect.
    last = new BackwardsStream;
    return last;
  }
};

TEST(EncryptVodRange, EndBeforeBeginFailsInit) {
  BackwardsFactory factory;
  factory.registerFactory(Stream::IStreamSource::interfaceName());
  CQZEncryptVodStreamSource* s =
      CQZEncryptVodStreamSource::create("cam/playback?channel=1&starttime=2026_03_14_09_00_00&encrypt=1");
  ASSERT_NE(nullptr, s);
  Sink sink;
  {
    LogCapture log;
    // init must fail before anything is announced: no SDP and no other event reaches the client.
    // The source still exists after the failure and has to be released.
    EXPECT_EQ(-1, s->init(sink.eventProc()));
    EXPECT_EQ(1, log.count("invalid time !"));
    EXPECT_EQ(1, log.count("get file range failed!"));
  }
  EXPECT_TRUE(sink.events.empty());
  s->release();
  factory.unregisterFactory(Stream::IStreamSource::interfaceName());
  Media::registerLocalFileStreamFactory();
}

} // namespace
