// The ONVIF replay source over a file-stream component the test drives: the application hook, the
// channel shift of its description, discovery limits, the SDP's track tokens and the controls.
#include "QzavFixture.h"
#include "VodFakes.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/LocalVodStreamSource.h"
#include "StreamApp/OnvifFileStreamSource.h"

#include <gtest/gtest.h>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;

namespace {

const char* const kUrl = "cam/playback?token=rec-0042";

// The hook is a plain function pointer without a context argument, so the test shares the received
// token and the answer to give through globals.
std::string g_token;
int g_answer = 0;

// Describes channels 1 and 3 whatever it answers. The description is filled in even when g_answer
// is negative, so a refusal by init rests on the return value alone.
int appHook(const char* token, Json::Value& out) {
  g_token = token;
  out = Json::Value(Json::arrayValue);
  for (int c : {1, 3}) {
    Json::Value e(Json::objectValue);
    e["Channel"] = c;
    e["StartTime"] = "2026-03-14 09:00:00";
    out.append(e);
  }
  return g_answer;
}

class OnvifTest : public ::testing::Test {
protected:
  void SetUp() override {
    factory.registerFactory(Stream::IStreamSource::interfaceName());
    setRtspSvrConfigOnvifPlaybackSdpProc(appHook);
    // The hook's first channel is 1, so a start channel of 1 leaves the description unshifted
    // unless a test changes it.
    setRtspSvrConfigStartChannel(1);
    g_answer = 0;
  }
  void TearDown() override {
    // The source is released while the fake factory, which made its stream, is still registered.
    // After that the local file-stream factory is registered again, for tests that need the real
    // one.
    if (source) source->release();
    factory.unregisterFactory(Stream::IStreamSource::interfaceName());
    Media::registerLocalFileStreamFactory();
    setRtspSvrConfigOnvifPlaybackSdpProc(nullptr);
    setRtspSvrConfigStartChannel(0);
  }
  COnvifFileStreamSource* made() {
    source = COnvifFileStreamSource::create(kUrl);
    EXPECT_NE(nullptr, source);
    return source;
  }
  FakeFactory factory;
  Sink sink;
  COnvifFileStreamSource* source = nullptr;
};

TEST_F(OnvifTest, InitNeedsTheApplicationToResolveTheToken) {
  setRtspSvrConfigOnvifPlaybackSdpProc(nullptr);
  EXPECT_EQ(-1, made()->init(sink.eventProc()));
  // No stream object was made, so init gave up before it asked the file-stream component for
  // anything.
  EXPECT_EQ(nullptr, factory.last);
  // Released by hand because the pointer is overwritten below; TearDown releases only the last
  // source stored.
  source->release();

  setRtspSvrConfigOnvifPlaybackSdpProc(appHook);
  g_answer = -5;
  source = COnvifFileStreamSource::create(kUrl);
  EXPECT_EQ(-1, source->init(sink.eventProc()));
  EXPECT_EQ("rec-0042", g_token);
  EXPECT_EQ(nullptr, factory.last);
}

// The channels move by the start channel minus 1: with 4, the hook's 1 and 3 become 4 and 6; with
// 0, they become 0 and 2. Other fields, such as StartTime, pass through unchanged.
TEST_F(OnvifTest, DescriptionChannelsFollowTheStartChannel) {
  struct Case {
    int startChannel;
    int first, second;
  } cases[] = {{1, 1, 3}, {0, 0, 2}, {4, 4, 6}};
  for (const Case& c : cases) {
    setRtspSvrConfigStartChannel(c.startChannel);
    COnvifFileStreamSource* s = COnvifFileStreamSource::create(kUrl);
    ASSERT_EQ(0, s->init(sink.eventProc()));
    EXPECT_EQ(c.first, factory.lastRequest[0]["Channel"].asInt()) << c.startChannel;
    EXPECT_EQ(c.second, factory.lastRequest[1]["Channel"].asInt()) << c.startChannel;
    EXPECT_EQ("2026-03-14 09:00:00", factory.lastRequest[0]["StartTime"].asString());
    int64_t duration = 0;
    s->getDuration(duration);
    // One hour in microseconds.
    EXPECT_EQ(3600LL * 1000000, duration);
    s->release();
  }
}

TEST_F(OnvifTest, SdpCarriesTrackTokensAndFramesFollowEnabledTracks) {
  ASSERT_EQ(0, made()->init(sink.eventProc()));
  FakeFileStream* fs = factory.last;
  fs->push(videoFrame(true), 'I');
  EXPECT_EQ(-1, source->start(sink.frameProc())) << "discovery not finished";
  // Video alone leaves discovery open; the first audio frame completes it, and only then does
  // start succeed.
  fs->push(audioFrame(), 'A');
  ASSERT_EQ(initDone, source->initFlag());
  const std::string sdp = sink.sdp;
  const size_t video = sdp.find("m=video");
  const size_t audio = sdp.find("m=audio");
  const size_t assist = sdp.find("m=application");
  // Stops here if a section is missing. npos is the largest size_t value, so the position
  // comparisons below would mean nothing with it.
  ASSERT_TRUE(video != std::string::npos && audio != std::string::npos && assist != std::string::npos) << sdp;
  const size_t videoToken = sdp.find("a=x-onvif-track:VIDEO001");
  const size_t audioToken = sdp.find("a=x-onvif-track:AUDIO001");
  // Each token has to stand inside its own media section: after that section's m= line and before
  // the next one.
  EXPECT_TRUE(videoToken > video && videoToken < audio) << sdp;
  EXPECT_TRUE(audioToken > audio && audioToken < assist) << sdp;
  EXPECT_NE(std::string::npos, sdp.find("trackID=3")) << sdp;

  ASSERT_EQ(0, source->start(sink.frameProc()));
  source->enableOneMedia(0);
  fs->push(videoFrame(false), 'P');
  fs->push(audioFrame(), 'A'); // audio track not enabled
  fs->push(videoFrame(false), 'Q'); // unknown kind
  source->enableOneMedia(1);
  fs->push(audioFrame(), 'A');
  // Of the four frames pushed since start, the first P frame and the last audio frame remain: the
  // other audio frame came before its track was enabled, and the 'Q' frame has no known kind.
  ASSERT_EQ(2u, sink.frames.size());
  EXPECT_EQ(0, sink.frames[0].first);
  EXPECT_EQ(videoFrame(false), sink.frames[0].second);
  EXPECT_EQ(1, sink.frames[1].first);

  // The packet type, not the frame content, signals the end of the file: an ordinary P frame
  // pushed with type 1 raises the completion event.
  fs->packetType = 1;
  fs->push(videoFrame(false), 'P');
  EXPECT_TRUE(sink.waitEvent(StreamSvr::streamEventFilePlayComplete, 0));
}

// With no audio frame ever arriving, discovery ends after a number of video frames that depends on
// the encode type: 16 for type 5, 26 for type 2.
TEST_F(OnvifTest, VideoOnlyRecordingsFinishDiscoveryByEncodeType) {
  struct Case {
    int encodeType;
    int framesNeeded;
  } cases[] = {{5, 16}, {2, 26}};
  for (const Case& c : cases) {
    Sink s;
    COnvifFileStreamSource* src = COnvifFileStreamSource::create(kUrl);
    ASSERT_EQ(0, src->init(s.eventProc()));
    FakeFileStream* fs = factory.last;
    const Bytes key = qzavFrame(0xFD, packTime(2026, 3, 14, 9, 0, 0), 0, 0, videoExt(352, 288, c.encodeType, 60),
                                c.encodeType == 5 ? Bytes{0xFF, 0xD8, 0xFF, 0xD9} : h264KeyBody());
    const Bytes p = qzavFrame(0xFC, packTime(2026, 3, 14, 9, 0, 0), 0, 0, videoExt(352, 288, c.encodeType, 60),
                              Bytes{0, 0, 0, 1, 0x41, 0x9A});
    fs->push(key, 'I');
    // The key frame counts as the first. For 16 needed frames the loop adds 14, making 15 and
    // still collecting; the single push after the check is the 16th and completes discovery.
    for (int i = 1; i < c.framesNeeded - 1; ++i) fs->push(p, 'P');
    EXPECT_EQ(initCollecting, src->initFlag()) << c.encodeType;
    fs->push(p, 'P');
    EXPECT_EQ(initDone, src->initFlag()) << c.encodeType;
    EXPECT_EQ(std::string::npos, s.sdp.find("m=audio"));
    src->release();
  }
}

TEST_F(OnvifTest, ByteControlsAreRefusedAndTimeLimitsForwarded) {
  ASSERT_EQ(0, made()->init(sink.eventProc()));
  EXPECT_EQ(-1, source->limitByByte(0, 100));
  EXPECT_EQ(-1, source->seekByByte(10));
  int64_t b = 0, e = 0;
  EXPECT_EQ(-1, source->getByteRange(b, e));
  Infra::CTime begin, end;
  EXPECT_EQ(0, source->getTimeRange(begin, end));
  // The range comes from the fake stream, 09:00 to 10:00, the same hour that the duration check
  // expects.
  EXPECT_TRUE(begin == Infra::CTime(2026, 3, 14, 9, 0, 0));
  EXPECT_TRUE(end == Infra::CTime(2026, 3, 14, 10, 0, 0));
}

} // namespace
