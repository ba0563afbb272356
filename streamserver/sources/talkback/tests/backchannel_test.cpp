/*
 * Runs the ONVIF backchannel's sink and source without real audio hardware. The sink tests build
 * QZAV frames, seal some with encryptFrame and take them through create, start, put and release,
 * while a fake decoder factory records what was played and given back in a journal shared by the
 * whole program. That journal is read under its lock and reset before each fixture test. The
 * source test uses no device and checks what the source reports around init, start and release.
 */
#include "StreamApp/OnvifBackChannel.h"

#include "QzavFixture.h"
#include "StreamApp/EncryptHelper.h"
#include "StreamSvr/FrameEncrypt.h"
#include "TalkFakes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Orvex;
using namespace Orvex::StreamApp;
using talkfakes::journal;

namespace {

StreamSvr::CMediaFrame frameOf(const SourcesTest::Bytes& bytes, char type) {
  StreamSvr::CMediaFrame f(static_cast<int>(bytes.size()), 0);
  std::memcpy(f.getBuffer(), bytes.data(), bytes.size());
  f.setType(type);
  return f;
}

// Takes the explicit size, so zero bytes inside a frame do not cut the text short.
std::string textOf(const StreamSvr::CMediaFrame& f) {
  return std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size());
}

class BackChannelSink : public ::testing::Test {
protected:
  // The journal outlives each test, so leftovers would upset exact checks such as three devices
  // released.
  void SetUp() override {
    std::lock_guard<std::mutex> g(journal().lock);
    journal().played.clear();
    journal().devicesMade = journal().devicesReleased = journal().started = journal().stopped = 0;
  }
  // Has to exist before a sink is created, since create gives null when no decoder is registered.
  talkfakes::FakeDecFactory dec;
};

TEST_F(BackChannelSink, DecryptsOnlyTheAudioOfEncryptedStreams) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const char* encryptedId = "cam/realmonitor?channel=1&subtype=0&encrypt=1";
  ASSERT_EQ(0, QZEncryptHelper::instance()->setTek(16, encryptedId, reinterpret_cast<const char*>(key)));

  SourcesTest::Bytes body(160);
  // Wraps at 256, for example i = 20 gives 260 and is stored as 4; as 13 is odd, the 160 bytes all
  // differ and a shifted or repeated block would show.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13);
  const SourcesTest::Bytes clearAudio =
      SourcesTest::qzavFrame(0xF0, SourcesTest::packTime(2026, 1, 2, 3, 4, 5), 0, 1, SourcesTest::audioExt(1, 14, 2), body);
  const SourcesTest::Bytes clearVideo = SourcesTest::qzavFrame(
      0xFD, SourcesTest::packTime(2026, 1, 2, 3, 4, 5), 0, 2, SourcesTest::videoExt(352, 288, 2, 25), SourcesTest::h264KeyBody());
  StreamSvr::CMediaFrame sealed;
  ASSERT_EQ(0, StreamSvr::encryptFrame(frameOf(clearAudio, 'A'), sealed, key, 1));
  // Without this check the second case could pass with no decryption taking place.
  ASSERT_NE(textOf(frameOf(clearAudio, 'A')), textOf(sealed)) << "the body is encrypted";
  sealed.setType('A');

  // Plain audio under a plain id, sealed audio under the encrypted id, and clear video under that
  // same id, which must come out unchanged although a key is stored for it.
  struct Case {
    const char* content;
    StreamSvr::CMediaFrame in;
    SourcesTest::Bytes want;
  } cases[] = {
      {"cam/realmonitor?channel=1&subtype=0", frameOf(clearAudio, 'A'), clearAudio},
      {encryptedId, sealed, clearAudio},
      {encryptedId, frameOf(clearVideo, 'I'), clearVideo},
  };
  for (Case& c : cases) {
    CLocalOnvifTalkStreamSink* sink = CLocalOnvifTalkStreamSink::create(c.content);
    ASSERT_NE(nullptr, sink);
    EXPECT_EQ(-1, sink->put(1, c.in)) << "before start";
    ASSERT_EQ(0, sink->start());
    ASSERT_EQ(0, sink->put(1, c.in)) << c.content;
    {
      std::lock_guard<std::mutex> g(journal().lock);
      ASSERT_FALSE(journal().played.empty());
      // The journal keeps growing over the three cases, so the newest entry belongs to this one.
      EXPECT_EQ(std::string(c.want.begin(), c.want.end()), journal().played.back()) << c.content;
    }
    sink->release();
  }
  std::lock_guard<std::mutex> g(journal().lock);
  // One device per case. The test never calls stop, so release has to stop the device as well as
  // give it back.
  EXPECT_EQ(3, journal().devicesReleased);
  EXPECT_EQ(3, journal().stopped);
}

TEST_F(BackChannelSink, AudioWaitsForTheStreamsKeyInsteadOfPlayingGarbage) {
  // Differs from the id in the test above, because the key helper is a shared instance and a key
  // stored there must not serve this stream.
  const char* id = "cam/realmonitor?channel=7&subtype=1&encrypt=1";
  const unsigned char key[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};
  const SourcesTest::Bytes clear = SourcesTest::qzavFrame(0xF0, SourcesTest::packTime(2026, 1, 2, 3, 4, 5), 0, 1,
                                                          SourcesTest::audioExt(1, 14, 2), SourcesTest::Bytes(64, 0x5A));
  StreamSvr::CMediaFrame sealed;
  ASSERT_EQ(0, StreamSvr::encryptFrame(frameOf(clear, 'A'), sealed, key, 1));
  sealed.setType('A');
  CLocalOnvifTalkStreamSink* sink = CLocalOnvifTalkStreamSink::create(id);
  ASSERT_NE(nullptr, sink);
  ASSERT_EQ(0, sink->start());
  EXPECT_EQ(-1, sink->put(1, sealed)) << "no key stored yet: dropped";
  {
    std::lock_guard<std::mutex> g(journal().lock);
    EXPECT_TRUE(journal().played.empty());
  }
  ASSERT_EQ(0, QZEncryptHelper::instance()->setTek(16, id, reinterpret_cast<const char*>(key)));
  // The same sink is used without a restart, so a key stored after start still has to be picked up
  // by a later put.
  ASSERT_EQ(0, sink->put(1, sealed)) << "the key is fetched again";
  {
    std::lock_guard<std::mutex> g(journal().lock);
    // Exactly one entry: the frame dropped earlier is not kept and played later.
    ASSERT_EQ(1u, journal().played.size());
    EXPECT_EQ(std::string(clear.begin(), clear.end()), journal().played[0]);
  }
  sink->release();
}

// Uses no fixture, so that the first create runs with no decoder registered; the factory made on
// the next line then leaves the null content as the only reason to refuse.
TEST(BackChannelSinkCreate, NeedsContentAndADecoder) {
  EXPECT_EQ(nullptr, CLocalOnvifTalkStreamSink::create("cam/realmonitor?channel=1&subtype=0")) << "no decoder";
  talkfakes::FakeDecFactory dec;
  EXPECT_EQ(nullptr, CLocalOnvifTalkStreamSink::create(nullptr));
  IStreamSink* sink = createTalkStreamSink("cam/realmonitor?channel=1&subtype=0");
  ASSERT_NE(nullptr, sink);
  sink->release();
}

struct Events {
  std::vector<std::pair<int, std::string>> got;
  // Copies the text, so it can be compared after the callback has returned.
  void onEvent(int type, const StreamSvr::StreamEventData& d) { got.emplace_back(type, d.text); }
  void onFrame(int, StreamSvr::CMediaFrame&) {}
};

TEST(BackChannelSource, HandsItsDescriptionOverDuringInit) {
  // Lives on the stack and is asked for its state after release, so release must not delete it.
  COnvifTalkStreamSource source;
  const char sdp[] = "m=audio 0 RTP/AVP 0\r\na=control:trackID=5\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";
  source.setSdp(sdp);
  Events e;
  // An init without a callback is refused and must not spoil the valid one that follows.
  EXPECT_EQ(-1, source.init(StreamSvr::StreamEventProc()));
  ASSERT_EQ(0, source.init(StreamSvr::StreamEventProc(&Events::onEvent, &e)));
  // Checked with no waiting, so the event has to be delivered on the way through init.
  ASSERT_EQ(1u, e.got.size()) << "before init returns";
  EXPECT_EQ(StreamSvr::streamEventInitSdpSuccess, e.got[0].first);
  EXPECT_EQ(sdp, e.got[0].second);
  EXPECT_EQ(0, source.getPacketType());
  EXPECT_EQ(-1, source.start(StreamSvr::StreamFrameProc()));
  // A start refused for lack of a callback must leave the source unstarted.
  EXPECT_FALSE(source.started());
  EXPECT_EQ(0, source.start(StreamSvr::StreamFrameProc(&Events::onFrame, &e)));
  EXPECT_TRUE(source.started());
  source.release();
  EXPECT_FALSE(source.started());
}

} // namespace
