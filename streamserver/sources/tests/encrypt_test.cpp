// The receiving half of media encryption and its registry: the talkback key store, the MIKEY
// adapter against an independent initiator (keys, modes, decrypting and encrypting packets), and
// the two creater components.
#include "EncryptKit.h"
#include "LogCapture.h"
#include "VodFakes.h"
#include "Component/Factory.h"
#include "StreamApp/EncryptCreater.h"
#include "StreamApp/EncryptHelper.h"
#include "StreamApp/MikeyAdapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;
using StreamSvrTest::LogCapture;

namespace {

// The tests feed hand-built keys, SDP texts and frames to the code and compare what comes out byte
// for byte. For the adapter, the fixture's initiator writes the key offer, the SDP carries it into
// setParameter, and keys taken from the same initiator then check what adapt and getOutput
// produce. The key store and the adapter factory are reached through instance(), so their state
// outlives a single test. That is why creaters are unregistered, and adapters destroyed, by the
// test or fixture that made them.
TEST(TalkbackKeyStore, StoresReplacesAndRefuses) {
  QZEncryptHelper* store = QZEncryptHelper::instance();
  const std::string id = "cam/realmonitor?channel=7&subtype=0&encrypt=1";
  Bytes full(128);
  // The bytes run from 1 to 128, all different and none zero, so a shifted or shortened copy shows
  // up in the memcmp below.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(0, store->setTek(128, id.c_str(), reinterpret_cast<const char*>(full.data())));
  // One byte over the limit. The filler 0xEE is 238, outside the 1 to 128 of the stored key, so
  // even a partial overwrite would be noticed.
  Bytes tooLong(129, 0xEE);
  {
    LogCapture log;
    EXPECT_EQ(-1, store->setTek(129, id.c_str(), reinterpret_cast<const char*>(tooLong.data())));
    EXPECT_EQ(1, log.count("lower tek buffer size, need:129 actual:128"));
  }
  char out[128];
  // The length works both ways: the buffer's capacity goes in and the key's length comes out.
  int length = sizeof out;
  ASSERT_EQ(0, store->getTek(id.c_str(), out, &length));
  EXPECT_EQ(128, length) << "a refused key leaves the earlier one";
  EXPECT_EQ(0, std::memcmp(out, full.data(), 128));

  // The replacement is shorter than the first key, so the stored length has to shrink from 128 to
  // 16 along with the bytes.
  const char second[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(0, store->setTek(16, id.c_str(), second));
  struct Case {
    int capacity;
    int result;
    int lengthAfter;
  } cases[] = {{16, 0, 16}, {15, -1, 15}, {128, 0, 16}};
  // An exact fit of 16 succeeds. At 15 the key is refused and the length stays 15, so the caller
  // doesn't learn the size needed. With 128 the length drops to 16, the key's own size rather than
  // the buffer's.
  for (const Case& c : cases) {
    char buf[128] = {0};
    int n = c.capacity;
    EXPECT_EQ(c.result, store->getTek(id.c_str(), buf, &n)) << c.capacity;
    EXPECT_EQ(c.lengthAfter, n) << c.capacity;
    if (c.result == 0) {
      EXPECT_EQ(0, std::memcmp(buf, second, 16));
    }
  }

  LogCapture log;
  char buf[16];
  int n = sizeof buf;
  EXPECT_EQ(-1, store->getTek("cam/realmonitor?channel=99&subtype=0&encrypt=1", buf, &n));
  EXPECT_EQ(1, log.count("can find srcid:"));
  // The length is set afresh because getTek may write to it. The second lookup of the same id
  // would succeed if the first, failed one had inserted an empty record.
  n = sizeof buf;
  EXPECT_EQ(-1, store->getTek("cam/realmonitor?channel=99&subtype=0&encrypt=1", buf, &n)) << "no record was made";
}

// A device offering encrypted video, a plain received audio and a talk channel.
class MikeyAdapterTest : public ::testing::Test {
protected:
  // One SSRC per track. The same number names the initiator's crypto session, stands in the setup
  // reply and later selects the key to check with, so the three must stay in step.
  enum : uint32_t { videoSsrc = 0x11111111u, listenSsrc = 0x22222222u, talkSsrc = 0x33333333u };

  void SetUp() override {
    registerClientEncryptCreaterFactory();
    initiator.setMikeyConfig(0, psk.c_str(), static_cast<int>(psk.size()));
    // The crypto sessions are added before the message is created, because the message has to
    // describe them to the responder.
    for (uint32_t s : {videoSsrc, listenSsrc, talkSsrc}) initiator.addCryptoSession(static_cast<int>(s));
    char text[1024];
    int capacity = sizeof text;
    ASSERT_EQ(0, initiator.createInitiatorMessage(text, &capacity));
    keyMgmt = std::string("mikey ") + text;
    // The last argument is the track's first interleaved channel. Half of it is the media index
    // the tests use: 2 gives 1 for video, 4 gives 2 for received audio, 10 gives 5 for talk.
    info.replyTracks.push_back(setupReply(0, videoSsrc, 2));
    info.replyTracks.push_back(setupReply(1, listenSsrc, 4));
    info.replyTracks.push_back(setupReply(2, talkSsrc, 10));
    std::memset(&settings, 0, sizeof settings);
    settings.Level = 1;
    settings.keyType = 0;
    std::strcpy(settings.psk, psk.c_str());
    settings.psklen = static_cast<int>(psk.size());
  }
  void TearDown() override {
    // Tests that destroy the adapter themselves set the pointer back to null, which keeps this
    // from destroying it twice.
    if (adapter) adapter->destroy();
    unregisterClientEncryptCreaterFactory();
  }

  // The three media sections stand in the same order as the reply tracks in SetUp. The talk
  // section comes third although its control says trackID=5, so position and track number differ
  // there.
  std::string sdp(bool withKey, bool audioEncrypt) const {
    std::string s = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=Media Server\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n";
    if (withKey) s += "a=key-mgmt:" + keyMgmt + "\r\n";
    if (audioEncrypt) s += "a=audio-encrypt:supported\r\n";
    s += "m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\na=rtpmap:96 H264/90000\r\n"
         "m=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\na=recvonly\r\n"
         "m=audio 0 RTP/AVP 8\r\na=control:trackID=5\r\na=sendonly\r\n";
    return s;
  }
  CMikeyAdapter* made() {
    StreamSvr::IMediaAdapter* a =
        CMediaAdapterFactory::instance()->create("rtsp://10.0.0.9/cam/realmonitor?channel=1&subtype=0&encrypt=1", 1);
    // The cast yields null both when the factory made nothing and when it made another adapter
    // type. EXPECT only records that and the null is still returned, so callers assert on the
    // result before using it.
    adapter = dynamic_cast<CMikeyAdapter*>(a);
    EXPECT_NE(nullptr, adapter);
    return adapter;
  }
  // The parameter block only points at the reply tracks, the text and the settings, which all
  // outlive the call. The settings pointer may be null, and one of the cases below relies on that.
  int init(const std::string& text, const RtspSvrConfigKTRBEncrypt* s) {
    AdapterParameterInfo p;
    p.rtspInfo = &info;
    p.sdp = text.c_str();
    p.encrypt = s;
    return adapter->setParameter(&p);
  }
  // Derives the key on the initiator's side, without asking the adapter, so a match shows that
  // both ends agree on it.
  Bytes initiatorTek(uint32_t ssrc) {
    char tek[64];
    int n = sizeof tek;
    EXPECT_EQ(0, initiator.generateTEK(static_cast<int>(ssrc), tek, &n));
    return Bytes(tek, tek + n);
  }

  const std::string psk = "shared secret of the site";
  StreamSvr::CMikey initiator;
  std::string keyMgmt;
  RtspSessionInfo info;
  RtspSvrConfigKTRBEncrypt settings;
  CMikeyAdapter* adapter = nullptr;
};

TEST_F(MikeyAdapterTest, InitOutcomes) {
  RtspSvrConfigKTRBEncrypt clear = settings;
  clear.Level = 0;
  RtspSvrConfigKTRBEncrypt wrongKey = settings;
  std::strcpy(wrongKey.psk, "another key");
  // The length has to change with the text: "another key" has 11 characters, and the copied value
  // of 25 would still cover the tail of the longer key left behind the terminator.
  wrongKey.psklen = 11;
  struct Case {
    const char* what;
    bool withKey;
    const RtspSvrConfigKTRBEncrypt* settings;
    int result;
    const char* line;
  } cases[] = {
      {"no settings, as the RTSP client hands it", true, nullptr, -1, "invalid parameter"},
      {"level 0 leaves media in clear", false, &clear, 0, "data unvarnished(0)"},
      {"no key-mgmt in the SDP", false, &settings, -1, "get mikey msg failed"},
      {"another pre-shared key", true, &wrongKey, -1, "mikey responder authenticate failed"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ASSERT_NE(nullptr, made());
    EXPECT_EQ(c.result, init(sdp(c.withKey, false), c.settings)) << c.what;
    EXPECT_EQ(1, log.count(c.line)) << c.what << "\n" << log.all();
    EXPECT_EQ(0, log.count(psk)) << "the key is never logged";
    EXPECT_EQ(0, log.count("another key"));
    // All eight media indexes are checked, since neither a failed setup nor level 0 may leave a
    // mode half set.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(0, adapter->mode(i)) << c.what;
    // Nothing decided: packets pass unchanged through the outgoing result.
    const Bytes key = videoFrame(true);
    StreamSvr::CMediaFrame f = mediaFrame(key);
    ASSERT_EQ(1, adapter->adapt(1, f));
    StreamSvr::CMediaFrame out;
    ASSERT_EQ(1, adapter->getOutput(1, out));
    EXPECT_EQ(key, bytesOf(out));
    // The single packet has been taken, and an empty queue answers -1.
    EXPECT_EQ(-1, adapter->getOutput(1, out));
    adapter->destroy();
    adapter = nullptr;
  }
  // A count of zero shows that each destroy() also took its adapter off the factory's books.
  EXPECT_EQ(0u, CMediaAdapterFactory::instance()->adapterCount());
}

TEST_F(MikeyAdapterTest, ModesFollowTheTracks) {
  struct Case {
    bool audioEncrypt;
    int talkMode;
  } cases[] = {{true, CMikeyAdapter::outAll}, {false, CMikeyAdapter::outPlain}};
  // Only the talk mode depends on the audio-encrypt line. Received audio stays plain in both rows,
  // and index 0, which has no track set up, reports outPlain.
  for (const Case& c : cases) {
    ASSERT_NE(nullptr, made());
    ASSERT_EQ(0, init(sdp(true, c.audioEncrypt), &settings));
    EXPECT_EQ(CMikeyAdapter::inKeyFrames, adapter->mode(1)) << "video on channels 2 and 3";
    EXPECT_EQ(CMikeyAdapter::inPlain, adapter->mode(2)) << "audio the device sends";
    EXPECT_EQ(c.talkMode, adapter->mode(5)) << "the talk channel";
    EXPECT_EQ(CMikeyAdapter::outPlain, adapter->mode(0));
    adapter->destroy();
    adapter = nullptr;
  }
}

TEST_F(MikeyAdapterTest, DecryptsReceivedVideoBehindItsHeader) {
  ASSERT_NE(nullptr, made());
  ASSERT_EQ(0, init(sdp(true, true), &settings));
  const Bytes key = initiatorTek(videoSsrc);
  const Bytes clearFrame = videoFrame(true);
  StreamSvr::CMediaFrame encrypted;
  StreamSvr::CMediaFrame in = mediaFrame(clearFrame);
  ASSERT_EQ(0, StreamSvr::encryptFrame(in, encrypted, key.data(), 0));
  ASSERT_NE(clearFrame, bytesOf(encrypted));

  StreamSvr::CMediaFrame header = mediaFrame(Bytes{'$', 2, 0, 0, 0, 0});
  // The interleaved header comes as a packet of its own. The 0 means there is nothing to collect
  // yet: the header is held until its frame arrives, because its length can only be filled in
  // then.
  EXPECT_EQ(0, adapter->adapt(1, header));
  ASSERT_EQ(1, adapter->adapt(1, encrypted));
  StreamSvr::CMediaFrame out;
  ASSERT_EQ(0, adapter->getOutput(1, out));
  const size_t n = clearFrame.size();
  // The header comes out first, marked by result 0, with the clear frame's size in big-endian
  // order in place of the zeros. A frame of 300 bytes, for example, would give 0, 0, 1, 44.
  EXPECT_EQ((Bytes{'$', 2, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n)}),
            bytesOf(out));
  ASSERT_EQ(1, adapter->getOutput(1, out));
  EXPECT_EQ(clearFrame, bytesOf(out));
  EXPECT_EQ(-1, adapter->getOutput(1, out));

  // A P frame passes as it came; audio on its plain track too.
  const Bytes p = videoFrame(false);
  StreamSvr::CMediaFrame pf = mediaFrame(p);
  ASSERT_EQ(1, adapter->adapt(1, pf));
  ASSERT_EQ(1, adapter->getOutput(1, out));
  EXPECT_EQ(p, bytesOf(out));
  const Bytes a = audioFrame();
  StreamSvr::CMediaFrame af = mediaFrame(a);
  ASSERT_EQ(1, adapter->adapt(2, af));
  ASSERT_EQ(1, adapter->getOutput(2, out));
  EXPECT_EQ(a, bytesOf(out));

  LogCapture log;
  StreamSvr::CMediaFrame again = mediaFrame(p);
  // Valid indexes are 0 to 7, so 8 is the first one refused. adapt and getOutput each log it once,
  // which makes two lines.
  EXPECT_EQ(-1, adapter->adapt(8, again));
  EXPECT_EQ(-1, adapter->getOutput(8, out));
  EXPECT_EQ(2, log.count("media index[8] out of range[8]"));
  EXPECT_EQ(-1, adapter->getOutput(1, out)) << "the refused packet left nothing behind";
}

TEST_F(MikeyAdapterTest, EncryptsTalkAudioForTheDevice) {
  ASSERT_NE(nullptr, made());
  ASSERT_EQ(0, init(sdp(true, true), &settings));
  const Bytes talk = audioFrame();
  StreamSvr::CMediaFrame f = mediaFrame(talk);
  StreamSvr::CMediaFrame header = mediaFrame(Bytes{'$', 10, 0, 0, 0, static_cast<uint8_t>(talk.size())});
  // Here the header travels attached to the frame instead of ahead of it, so one adapt call yields
  // one output with the header still attached. The length byte set above holds only sizes below
  // 256, which the last check of this test depends on.
  f.setPacket(header.getStreamFrame());
  ASSERT_EQ(1, adapter->adapt(5, f));
  StreamSvr::CMediaFrame out;
  ASSERT_EQ(1, adapter->getOutput(5, out));
  const Bytes sent = bytesOf(out);
  EXPECT_NE(talk, sent);
  EXPECT_EQ(0, std::memcmp(sent.data(), talk.data(), 24)) << "the QZAV header stays clear";
  EXPECT_EQ(talk, decrypted(sent, initiatorTek(talkSsrc), 1));
  const Stream::CMediaFrame attached = out.getFrame();
  ASSERT_TRUE(attached.valid());
  const uint8_t* h = attached.getBuffer();
  EXPECT_EQ('$', h[0]);
  EXPECT_EQ(10, h[1]);
  // The length must be that of the encrypted frame, not of the talk frame that went in.
  EXPECT_EQ(sent.size(), (size_t(h[2]) << 24) | (size_t(h[3]) << 16) | (size_t(h[4]) << 8) | h[5]);
  EXPECT_EQ(talk.size(), header.getBuffer()[5]) << "the caller's header is left as it was";
}

TEST(EncryptCreaters, RegistryVersionsAndEncryptInfo) {
  {
    LogCapture log;
    EXPECT_FALSE(Component::createComponentObject<ISvrEncryptCreater>(Component::localClassID,
                                                                      Component::localServerInfo));
  }
  registerSvrEncryptCreaterFactory();
  Component::TComPtr<ISvrEncryptCreater> creater =
      Component::createComponentObject<ISvrEncryptCreater>(Component::localClassID, Component::localServerInfo);
  ASSERT_TRUE(creater);
  EXPECT_STREQ("CSVRQZEncryptCreater", creater->getVersion().name);
  {
    LogCapture log;
    EXPECT_FALSE(creater->SetEncryptInfo(0, "k")) << "nothing made yet";
    EXPECT_EQ(1, log.count("SetEncryptInfo error, type:0"));
  }
  // A refused URL leaves the creater without a playback source, which is why type 1 still fails
  // further down after type 0 has begun to work.
  StreamSvr::IVodStreamSource* vod = creater->createVodStreamSource("cam/realmonitor?channel=1&subtype=0");
  EXPECT_EQ(nullptr, vod) << "a live URL is no playback";
  StreamSvr::ILiveStreamSource* live = creater->createLiveStreamSource(1, 0, "cam/realmonitor?channel=1&subtype=0");
  ASSERT_NE(nullptr, live);
  EXPECT_TRUE(creater->SetEncryptInfo(0, "k"));
  {
    LogCapture log;
    EXPECT_FALSE(creater->SetEncryptInfo(1, "k"));
    // "(nil)" is how glibc prints a null pointer, so this expectation is tied to that C library.
    EXPECT_EQ(1, log.count("m_vodstreamsource:(nil)")) << log.all();
  }
  live->release();
  // The source and the creater are let go before the registration that produced them is withdrawn.
  creater.reset();
  unregisterSvrEncryptCreaterFactory();

  // The interface's own bodies answer "not provided".
  struct Bare : ISvrEncryptCreater {
    void destroy() override {}
    Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion(); }
  } bare;
  EXPECT_EQ(nullptr, bare.createLiveStreamSource(1, 0, "x"));
  EXPECT_EQ(nullptr, bare.createVodStreamSource("x"));
  EXPECT_FALSE(bare.SetEncryptInfo(0, "k"));

  CClientEncryptCreater client;
  EXPECT_STREQ("CClientEncryptCreater", client.getVersion().name);
}

} // namespace
