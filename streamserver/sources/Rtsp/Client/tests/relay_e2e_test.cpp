// Relays with the real RTSP client behind them. A GStreamer RTSP server stands for a remote device's
// live view; our server session serves the relayed channel to ffmpeg, and every picture ffmpeg
// decodes must be one of the device's, in order. Our own server stands for a device's recordings,
// plain and encrypted: the relay's frames must be the recording's frames byte for byte.
#include "ClientTestKit.h"
#include "ConfigFakes.h"
#include "QzavFixture.h"
#include "ServerKit.h"
#include "SessionServer.h"
#include "Component/Factory.h"
#include "StreamApp/EncryptCreater.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/MediaAdapterFactory.h"
#include "StreamApp/QZEncryptVodStreamSource.h"
#include "StreamApp/RemoteLiveStreamSource.h"
#include "StreamApp/RtspClient.h"
#include "StreamApp/RtspClientProvider.h"
#include "StreamApp/RtspRealStream.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace ClientTest;
using SourcesTest::Bytes;

namespace {

const char kPsk[] = "relay site key 41c9";

// What a relay hands on: whole frames, and the empty frame of an end.
class PacketSink : public WholeFrames {
public:
  void onPacket(Memory::CPacket& packet) { take(packet); }
  Stream::IStreamSource::FrameProc proc() { return Stream::IStreamSource::FrameProc(&PacketSink::onPacket, this); }
};

// The recording cut into its frames.
std::vector<Bytes> framesOf(const Bytes& recording) {
  std::vector<Bytes> out;
  for (size_t at = 0; at + 24 <= recording.size();) {
    const uint32_t length = uint32_t(recording[at + 12]) | uint32_t(recording[at + 13]) << 8 |
                            uint32_t(recording[at + 14]) << 16 | uint32_t(recording[at + 15]) << 24;
    out.emplace_back(recording.begin() + long(at), recording.begin() + long(at + length));
    at += length;
  }
  return out;
}

// Where each received frame stands in the recording; -1 for a frame that is none of its frames.
std::vector<int> positions(const std::vector<Bytes>& recording, const std::vector<Bytes>& got) {
  std::vector<int> out;
  for (const Bytes& f : got) {
    auto it = std::find(recording.begin(), recording.end(), f);
    out.push_back(it == recording.end() ? -1 : int(it - recording.begin()));
  }
  return out;
}

StreamSvr::ILiveStreamSource* makeRemoteLive(const char*) { return CRemoteLiveStreamSource::create(1, 0); }

struct EncryptingVod {
  StreamSvr::IVodStreamSource* make(const char* content) {
    CQZEncryptVodStreamSource* s = CQZEncryptVodStreamSource::create(content);
    if (s) s->setPsk(kPsk);
    return s;
  }
};

class RelayEndToEnd : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    setUpNetwork();
    Media::registerLocalFileStreamFactory();
    initStreamAppRtspStreamSourceComponent();
    registerRtspClientProvider();
    dir = SourcesTest::makeTempDir("relayE2e");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, ::mkdir((dir + "/rec").c_str(), 0755));
    // Eight seconds of live view, a key picture every second.
    const std::string quiet = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
    ASSERT_EQ(0, std::system((quiet + "-f lavfi -i testsrc=size=320x240:rate=25 -t 8 -c:v libx264 -g 25 -bf 0 "
                              "-pix_fmt yuv420p " + dir + "/live.mp4").c_str()));
    ASSERT_EQ(0, std::system((quiet + "-i " + dir + "/live.mp4 -f framemd5 " + dir + "/live.md5").c_str()));
    SourcesTest::RecordingSpec spec;
    spec.videoFrames = 250; // ten seconds
    spec.fps = 25;
    spec.keyEvery = 25;
    spec.audioEvery = 5;
    recording = SourcesTest::makeRecording(spec);
    ASSERT_TRUE(SourcesTest::writeFile(dir + "/rec/relay.dav", recording));
  }
  static void TearDownTestSuite() {
    unregisterRtspClientProvider();
    std::system(("rm -rf " + dir).c_str());
  }
  void SetUp() override { setenv("FERRIN_MEDIA_ROOT", dir.c_str(), 1); }
  void TearDown() override { unsetenv("FERRIN_MEDIA_ROOT"); }

  // The recording of our server relayed as the file stream factory would for that device.
  static Stream::IStreamSource* fileRelay(const SessionTest::SessionServer& server, const char* name) {
    return CRtspFileStream::create(server.url(name), "viewer", "s3cret");
  }

  static std::string dir;
  static Bytes recording;
};
std::string RelayEndToEnd::dir;
Bytes RelayEndToEnd::recording;

} // namespace

// The device answers on the RTSP port the relay dials (554), so the test runs itself again inside a
// network namespace of its own, where it may listen there.
TEST_F(RelayEndToEnd, LiveViewSharedByTwoFfmpegClientsOverOneDeviceConnection) {
  if (!haveGstServer()) GTEST_SKIP() << "GStreamer RTSP server bindings not installed";
  if (!std::getenv("RELAY_IN_NETNS")) {
    if (std::system("unshare -rn true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
    char self[4096] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string log = dir + "/netns.log";
    const std::string command = "unshare -rn sh -c 'ip link set lo up && RELAY_IN_NETNS=1 " + std::string(self) +
                                " --gtest_filter=RelayEndToEnd.LiveViewSharedByTwoFfmpegClientsOverOneDeviceConnection' > " +
                                log + " 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << SourcesTest::readAll(log);
    EXPECT_NE(std::string::npos, SourcesTest::readAll(log).find("[  PASSED  ] 1 test")) << SourcesTest::readAll(log);
    return;
  }
  setenv("GST_RTSP_PORT", "554", 1);
  const std::vector<std::string> made = SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/live.md5"));
  ASSERT_EQ(200u, made.size());
  Process device({"/usr/bin/python3", sourceDir() + "/gst_rtsp_server.py", dir + "/live.mp4", "digest", "relay",
                  "s3cret", "/cam/realmonitor"});
  unsetenv("GST_RTSP_PORT");
  std::string line;
  ASSERT_TRUE(device.waitLine("PORT ", line));
  ASSERT_EQ("PORT 554", line);

  SourcesTest::FakeConfigFactory config;
  Json::Value channels(Json::arrayValue);
  channels[0]["Enable"] = true;
  channels[0]["Device"] = "cam-north";
  channels[0]["Channel"] = 1;
  Json::Value devices(Json::objectValue);
  Json::Value& d = devices["cam-north"];
  d["UserName"] = "relay";
  d["Password"] = "s3cret";
  d["Address"] = "127.0.0.1";
  d["Port"] = 37777;
  d["ProtocolType"] = "Didudad3";
  config.manager.sections["RemoteChannel"] = channels;
  config.manager.sections["RemoteDevice"] = devices;

  SvrSessionConfig sc;
  sc.liveProc = StreamSvr::LiveStreamCreateProc(&makeRemoteLive);
  sc.rtspAuthType = authTypeNone;
  sc.channelCheck = false;
  {
    SessionTest::SessionServer server(sc);
    const std::string url = server.url("cam/realmonitor?channel=1&subtype=0");
    std::vector<std::thread> viewers;
    for (int i = 0; i < 2; ++i) {
      viewers.emplace_back([&, i] {
        std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -rtsp_transport tcp -i '" + url +
                     "' -t 3 -f framemd5 " + dir + "/viewer" + std::to_string(i) + ".md5")
                        .c_str());
      });
    }
    for (std::thread& t : viewers) t.join();
  }
  const std::vector<std::string> lines = device.lines();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), std::string("CLIENT"))) << "one relay for both viewers";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const std::vector<std::string> got =
        SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/viewer" + std::to_string(i) + ".md5"));
    ASSERT_GE(got.size(), 40u);
    const auto first = std::find(made.begin(), made.end(), got[0]);
    ASSERT_NE(made.end(), first) << "a picture the device never sent";
    ASSERT_LE(size_t(made.end() - first), made.size());
    ASSERT_GE(size_t(made.end() - first), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), first)) << "pictures lost, changed or out of order";
  }
}

TEST_F(RelayEndToEnd, RecordingPausedResumedSpedUpAndSought) {
  const std::vector<Bytes> frames = framesOf(recording);
  SessionTest::SessionServer server(privateTransformats());
  Stream::IStreamSource* relay = fileRelay(server, "rec/relay.dav");
  ASSERT_TRUE(relay);
  PacketSink sink;
  ASSERT_TRUE(relay->start(sink.proc()));
  ASSERT_TRUE(waitUntil([&] { return sink.count() >= 20; }, 15000));

  ASSERT_TRUE(relay->pause());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t paused = sink.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(paused, sink.count()) << "frames while paused";
  ASSERT_TRUE(relay->play());
  EXPECT_TRUE(waitUntil([&] { return sink.count() >= paused + 10; }, 10000)) << "not resumed";

  relay->setSpeed(2.0f);
  EXPECT_TRUE(waitUntil([&] {
    float speed = 0;
    return relay->getSpeed(speed) && speed == 2.0f;
  }));

  // Our server's recordings cannot seek by time: the seek is refused rather than answered while
  // the frames go on from where they were, and the relay ends with the failure.
  ASSERT_EQ(0, sink.ends());
  ASSERT_TRUE(relay->seekByOffset(6));
  EXPECT_TRUE(waitUntil([&] { return sink.ends() > 0; }, 10000)) << "the seek was not refused";
  int code = 0;
  ASSERT_TRUE(relay->getLastError(code));
  EXPECT_NE(-1, code);
  const size_t ended = sink.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ended, sink.count()) << "frames after the refused seek";

  const std::vector<int> at = positions(frames, sink.frames());
  EXPECT_EQ(0, std::count(at.begin(), at.end(), -1)) << "a frame that is not the recording's";
  EXPECT_TRUE(relay->stop(sink.proc()));
  relay->release();
}

TEST_F(RelayEndToEnd, EncryptedRecordingRelayedAndDecryptedByteForByte) {
  const PskEncryption encryption(kPsk);

  const std::vector<Bytes> frames = framesOf(recording);
  EncryptingVod maker;
  SvrSessionConfig sc = privateTransformats();
  sc.vodProc = StreamSvr::VodStreamCreateProc(&EncryptingVod::make, &maker);
  {
    SessionTest::SessionServer server(sc);
    Stream::IStreamSource* relay = fileRelay(server, "rec/relay.dav&encrypt=1");
    ASSERT_TRUE(relay);
    PacketSink sink;
    ASSERT_TRUE(relay->start(sink.proc()));
    relay->setSpeed(8.0f);
    EXPECT_TRUE(waitUntil([&] { return sink.ends() > 0; }, 30000)) << sink.count() << " frames, no end";
    EXPECT_TRUE(relay->stop(sink.proc()));
    relay->release();
    // One adapter for the session, however many PLAY replies the speed change brought, and none
    // left once the session is gone.
    EXPECT_TRUE(waitUntil([] {
      tick();
      return CMediaAdapterFactory::instance()->adapterCount() == 0;
    }))
        << CMediaAdapterFactory::instance()->adapterCount() << " adapters left";
    const std::vector<Bytes> got = sink.frames();
    EXPECT_EQ(frames.size(), got.size());
    const std::vector<int> at = positions(frames, got);
    for (size_t i = 0; i < at.size(); ++i) {
      EXPECT_EQ(int(i), at[i]) << "frame " << i << " not decrypted to the recording's";
      if (at[i] != int(i)) break;
    }
  }
}

// Over UDP the client keeps only the datagrams of the SSRC its SETUP reply announced, and an
// encrypting source announces its own, keyed SSRC: its packets must carry that one. The frames are
// put together from their RTP packets before they are decrypted, and the first ones may overtake
// the PLAY reply. Tracks travel on sockets of their own, so only the order within a track is kept;
// the stream is left before its end, whose notice may overtake the last datagrams.
TEST_F(RelayEndToEnd, EncryptedRecordingOverUdpArrivesWholeAndDecrypted) {
  const PskEncryption encryption(kPsk);

  const std::vector<Bytes> frames = framesOf(recording);
  const size_t taken = 2 * frames.size() / 3;
  const int whole = static_cast<int>(frames.size() / 2); // every frame before this one must be there
  EncryptingVod maker;
  SvrSessionConfig sc = privateTransformats();
  sc.vodProc = StreamSvr::VodStreamCreateProc(&EncryptingVod::make, &maker);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SessionTest::SessionServer server(sc);
    ClientFrames sink;
    CRtspClient* client = CRtspClient::create(sink.proc());
    ASSERT_TRUE(client);
    client->setRecvBufferSizes(8u << 20, 0);
    ASSERT_TRUE(client->start(server.url("rec/relay.dav&encrypt=1"), "RtpOverUdp", "viewer", "s3cret"));
    client->setSpeed(4.0f);
    const bool arrived = waitUntil([&] { return sink.count() >= taken; }, 30000);
    EXPECT_TRUE(arrived) << sink.count() << " of " << frames.size() << " frames, " << sink.ends() << " ends";
    client->setDataProc(CRtspClient::DataProc());
    client->Close();
    std::vector<int> at = positions(frames, sink.frames());
    EXPECT_EQ(0, std::count(at.begin(), at.end(), -1)) << "a frame not decrypted to the recording's";
    int last[2] = {-1, -1};
    for (const int p : at) {
      if (p < 0) continue;
      int& previous = last[frames[size_t(p)][4] == 0xF0 ? 1 : 0];
      EXPECT_LT(previous, p) << "frame " << p << " out of its track's order";
      previous = p;
    }
    std::sort(at.begin(), at.end());
    at.erase(std::remove(at.begin(), at.end(), -1), at.end());
    EXPECT_EQ(at.end(), std::unique(at.begin(), at.end())) << "a frame came twice";
    for (int p = 0; p < whole; ++p) {
      EXPECT_TRUE(std::binary_search(at.begin(), at.end(), p)) << "frame " << p << " lost";
    }
    // The adapter goes with the session.
    EXPECT_TRUE(waitUntil([] {
      tick();
      return CMediaAdapterFactory::instance()->adapterCount() == 0;
    }))
        << CMediaAdapterFactory::instance()->adapterCount() << " adapters left";
    if (!arrived) break;
  }
}
