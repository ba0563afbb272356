/*
 * Runs CQuickMulticast against a fake configuration and a fake real-time stream, and checks the
 * SDP it builds, its connection list, its start and stop state and the packets it sends. The
 * fixture fills the Encode section before a test makes its sender. In the tests that look at
 * packets, a destination is added and the medium started first; frames are then pushed into the
 * fake stream and read back by a loopback socket or by ffmpeg processes. The last test reaches the
 * sender through the component factory instead.
 */
#include "StreamApp/QuickMulticast.h"

#include "McFixture.h"
#include "NetFramework/NetHandler.h"
#include "NetFramework/R3Daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>


using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace mcfixture;

namespace {

// As the tests below use it, type 0 is audio, 1 is video and 2 is both. The memset also clears the
// bytes no assignment reaches, and snprintf cuts an overlong ip but still terminates it.
AddrInfo addr(const char* ip, int port, int type, int ttl = 5) {
  AddrInfo a;
  std::memset(&a, 0, sizeof a);
  std::snprintf(a.ip, sizeof a.ip, "%s", ip);
  a.port = port;
  a.ttl = ttl;
  a.type = type;
  return a;
}

// The fakes are members, so they outlive the senders, which are locals of the test bodies.
class QuickMulticastTest : public ::testing::Test {
protected:
  void SetUp() override {
    config.manager.change("Encode", encodeSection("H.264", 25, "G.711A", 8000));
  }
  // The caller owns the result; the tests put it in a unique_ptr at once.
  CQuickMulticast* make() { return new CQuickMulticast(0, 0, 0, 0); }
  FakeConfigFactory config;
  FakeRealStreamFactory stream;
};

TEST_F(QuickMulticastTest, DescribesTheConfiguredEncodersInItsOwnSdp) {
  struct Case {
    const char* video;
    const char* audio;
    int rate;
    const char* wantVideo;
    const char* wantAudio;
  } cases[] = {
      {"H.264", "G.711A", 8000, "m=video 0 RTP/AVP 96\r\na=framerate:25.000000\r\na=rtpmap:96 H264/90000\r\n",
       "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n\r\n"},
      {"MPEG4", "PCM", 16000, "m=video 0 RTP/AVP 26\r\na=framerate:25.000000\r\na=rtpmap:26 MP4V-ES/90000\r\n",
       "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/16000\r\n\r\n"},
      // No row for 11025: the first row of the type gives the rate.
      {"MJPG", "ADPCM", 11025, "m=video 0 RTP/AVP 26\r\na=framerate:25.000000\r\na=rtpmap:26 JPEG/90000\r\n",
       "m=audio 0 RTP/AVP 5\r\na=rtpmap:5 DVI4/8000\r\n\r\n"},
      {"H.265", "G.711A", 8000, "", ""}, // an unsupported video type fails the whole reading
  };
  // Each row replaces the section before it makes a new sender, so no row sees the encoders of the
  // one before.
  for (const Case& c : cases) {
    config.manager.change("Encode", encodeSection(c.video, 25, c.audio, c.rate));
    std::unique_ptr<CQuickMulticast> q(make());
    // The version line is there even when the part behind it is empty, so the H.265 row expects
    // just that line for both media, although its audio codec is a supported one.
    EXPECT_EQ(std::string("v=0\r\n") + c.wantVideo, q->sdpOf(1)) << c.video;
    EXPECT_EQ(std::string("v=0\r\n") + c.wantAudio, q->sdpOf(0)) << c.audio;
  }
  // A later change of the section rebuilds both parts.
  config.manager.change("Encode", encodeSection("H.264", 25, "G.711A", 8000));
  // The sender is made before the section changes, so the checks below fail if it holds on to what
  // it read when it was built.
  std::unique_ptr<CQuickMulticast> q(make());
  config.manager.change("Encode", encodeSection("H.264", 30, "G.711Mu", 8000));
  EXPECT_EQ("v=0\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n\r\n", q->sdpOf(0));
  EXPECT_NE(std::string::npos, q->sdpOf(1).find("a=framerate:30.000000"));
  EXPECT_EQ(0, stream.lastRequest["Channel"].asInt());
  EXPECT_EQ("Orvex3", stream.lastMaker);
}

// Walks one sender through a chain of adds and changes; each step starts from the connections the
// step before it left.
TEST_F(QuickMulticastTest, KeepsOneConnectionPerDestinationAndMedium) {
  REQUIRE_NETNS();
  std::unique_ptr<CQuickMulticast> q(make());
  EXPECT_EQ(-1, q->addAddr(nullptr, 1, 0));
  const AddrInfo both = addr("239.1.1.1", 15000, 2);
  // One address of type 2 becomes two connections, audio first. The track numbers run the other
  // way from the types: audio (0) has track 1 and video (1) has track 0.
  ASSERT_EQ(1, q->addAddr(&both, 1, 0));
  auto conns = q->connections();
  ASSERT_EQ(2u, conns.size());
  EXPECT_EQ(0, conns[0].type);
  EXPECT_EQ(1, conns[0].trackID);
  EXPECT_EQ(1, conns[1].type);
  EXPECT_EQ(0, conns[1].trackID);
  EXPECT_EQ(5, conns[0].ttl) << "a multicast destination gets its TTL";

  const AddrInfo video = addr("239.1.1.1", 15000, 1);
  ASSERT_EQ(1, q->addAddr(&video, 1, 0));
  conns = q->connections();
  ASSERT_EQ(2u, conns.size()) << "the video connection was replaced, not doubled";
  EXPECT_EQ(0, conns[0].type);
  EXPECT_EQ(1, conns[1].type);

  EXPECT_EQ(-1, q->modifyAddr(video, video)) << "nothing to change";
  const AddrInfo unicast = addr("127.0.0.2", 15002, 1, 9);
  // modifyAddr takes the new address first and the old one second. Going from both media to video
  // alone must also drop the audio connection, hence one entry afterwards.
  ASSERT_EQ(1, q->modifyAddr(unicast, both));
  conns = q->connections();
  ASSERT_EQ(1u, conns.size());
  EXPECT_EQ("127.0.0.2", conns[0].ip);
  // The new address asked for a TTL of 9, which must not be taken over here.
  EXPECT_EQ(1, conns[0].ttl) << "a unicast destination keeps the default TTL";
  // Single type to both, then both back to a single type.
  ASSERT_EQ(1, q->modifyAddr(addr("127.0.0.2", 15002, 2), unicast));
  EXPECT_EQ(2u, q->connections().size());
  ASSERT_EQ(1, q->modifyAddr(addr("127.0.0.2", 15002, 0), addr("127.0.0.2", 15002, 2)));
  conns = q->connections();
  ASSERT_EQ(1u, conns.size());
  EXPECT_EQ(0, conns[0].type);
  // An old destination that is not found gives 0, unlike the -1 for a change that changes nothing.
  EXPECT_EQ(0, q->modifyAddr(unicast, addr("10.0.0.1", 1, 1))) << "unknown old destination";

  EXPECT_EQ(1, q->clean(0));
  EXPECT_TRUE(q->connections().empty());
}

TEST_F(QuickMulticastTest, LocalPortsAreSearchedFrom20000) {
  REQUIRE_NETNS();
  int held[2];
  // Occupies 20000 and 20001 on the wildcard address without address reuse, so a bind to either
  // port fails and the search has to go on to 20002.
  for (int i = 0; i < 2; ++i) {
    held[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(20000 + i));
    ASSERT_EQ(0, ::bind(held[i], reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  std::unique_ptr<CQuickMulticast> q(make());
  const AddrInfo a = addr("127.0.0.1", 15010, 1);
  ASSERT_EQ(1, q->addAddr(&a, 1, 0));
  EXPECT_EQ(20002, q->connections()[0].localPort);
  for (int fd : held) ::close(fd);
}

// Opens no connection, so it needs no network namespace. The state is -1 with nothing started, 3
// with both media and 1 with video alone.
TEST_F(QuickMulticastTest, StateFollowsStartAndStop) {
  std::unique_ptr<CQuickMulticast> q(make());
  EXPECT_EQ(-1, q->getState());
  q->start(0);
  q->start(1);
  EXPECT_EQ(3, q->getState());
  q->stop(0);
  EXPECT_EQ(1, q->getState());
  EXPECT_EQ(0, stream.stream.stops);
  q->stop(1);
  EXPECT_EQ(-1, q->getState());
  EXPECT_EQ(1, stream.stream.stops) << "the stream stops with the last medium";
}

// A UDP socket on loopback that the sender is told to send to.
struct Receiver {
  int fd;
  int port;
  // Binding to port 0 lets the kernel pick a free port; getsockname then reads back which one, so
  // that a test can pass it on as the destination.
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Receiver() { ::close(fd); }
  // The timeout applies to the wait for each packet, not to the whole call: the loop ends after ms
  // milliseconds of silence. An empty datagram or a receive error ends it too.
  std::vector<std::string> drain(int ms) {
    std::vector<std::string> out;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST_F(QuickMulticastTest, AFrameInPiecesGoesOutOnceWhole) {
  REQUIRE_NETNS();
  Receiver rx;
  std::unique_ptr<CQuickMulticast> q(make());
  const AddrInfo a = addr("127.0.0.1", rx.port, 1);
  ASSERT_EQ(1, q->addAddr(&a, 1, 0));
  q->start(1);
  // A 4-byte start code, the NAL header byte 0x65 and 300 bytes of payload, 305 bytes in all. The
  // explicit length 5 is needed because the literal begins with zero bytes.
  const std::string nal = std::string("\x00\x00\x00\x01\x65", 5) + std::string(300, '\x42');
  // The cuts give pieces of 100, 120 and 85 bytes.
  const size_t cut[] = {0, 100, 220, nal.size()};
  for (int i = 0; i < 3; ++i) {
    Stream::CMediaFrame piece(static_cast<int>(cut[i + 1] - cut[i]));
    std::memcpy(piece.getBuffer(), nal.data() + cut[i], cut[i + 1] - cut[i]);
    piece.setType('I');
    piece.setEncodeType(2);
    uint8_t* attr = piece.getExtBuffer();
    attr[Stream::CMediaFrame::offFirstPiece] = i == 0;
    attr[Stream::CMediaFrame::offLastPiece] = i == 2;
    // Each piece carries the size of the whole frame, 305, and not its own length.
    const uint32_t total = static_cast<uint32_t>(nal.size());
    std::memcpy(attr + Stream::CMediaFrame::offTotalFrameSize, &total, 4);
    stream.stream.push(piece);
    if (i < 2) {
      EXPECT_TRUE(rx.drain(50).empty()) << "nothing before the last piece";
    }
  }
  const std::vector<std::string> got = rx.drain(500);
  ASSERT_EQ(1u, got.size());
  // A 12-byte RTP header plus the NAL unit without its start code: 12 + 305 - 4 = 313 bytes.
  ASSERT_EQ(12u + nal.size() - 4, got[0].size());
  // The mask removes the marker bit, which shares this byte with the payload type.
  EXPECT_EQ(96, static_cast<uint8_t>(got[0][1]) & 0x7F);
  EXPECT_EQ(nal.substr(4), got[0].substr(12)) << "the whole NAL unit in one RTP packet";
}

// Sends a recording to a multicast group, lets ffmpeg receive it, and compares checksums with
// those of the elementary streams in the same directory, decoded without the network.
TEST_F(QuickMulticastTest, FfmpegDecodesEveryPictureFromTheGroup) {
  REQUIRE_NETNS();
  const std::string dir = SourcesTest::makeTempDir("quickmc");
  ASSERT_GT(SourcesTest::writeAvRecording(dir, dir + "/av.dav"), 0);
  const std::vector<AvFrame> frames = splitRecording(SourcesTest::readAll(dir + "/av.dav"));
  ASSERT_FALSE(frames.empty());
  std::FILE* sdp = std::fopen((dir + "/in.sdp").c_str(), "w");
  // Written by hand and not taken from the sender: the receivers need the group and the ports,
  // which must match the addresses given to addAddr below.
  std::fprintf(sdp, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=q\r\nc=IN IP4 239.7.7.7/5\r\nt=0 0\r\n"
                    "m=video 16000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                    "m=audio 16002 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
  std::fclose(sdp);
  // Two receivers join the group first; each ends once it has what it counts: every picture, and
  // two seconds of sound. The stream is sent twice over so that neither waits for a packet that
  // never comes.
  const std::vector<std::string> in = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                       "-protocol_whitelist", "file,udp,rtp", "-analyzeduration", "500000", "-i",
                                       dir + "/in.sdp"};
  std::vector<std::string> video = in, audio = in;
  for (const char* a : {"-map", "0:v", "-frames:v", "50", "-f", "framemd5"}) video.push_back(a);
  video.push_back(dir + "/got.md5");
  for (const char* a : {"-map", "0:a", "-t", "2", "-f", "md5"}) audio.push_back(a);
  audio.push_back(dir + "/gota.md5");
  // The pause after this gives both processes time to join the group; UDP keeps nothing for a
  // member that comes late.
  BackgroundRun videoRx(video), audioRx(audio);
  ::usleep(1500000);
  std::unique_ptr<CQuickMulticast> q(make());
  const AddrInfo a[] = {addr("239.7.7.7", 16000, 1), addr("239.7.7.7", 16002, 0)};
  ASSERT_EQ(1, q->addAddr(a, 2, 0));
  q->start(2);
  for (int round = 0; round < 2; ++round) {
    for (AvFrame f : frames) {
      // The second round is shifted by 2000 ms, the length of 50 pictures at 40 ms, so the
      // timestamps go on rising instead of jumping back.
      f.stampMs += 2000 * static_cast<uint64_t>(round);
      Memory::CPacket p = framePacket(f);
      stream.stream.push(p);
      // Pictures set the pace at 25 a second; audio frames go out without a wait of their own.
      if (f.type != 'A') ::usleep(40000);
    }
  }
  // Both receivers must have ended before their output files are read.
  EXPECT_EQ(0, videoRx.wait(10000));
  EXPECT_EQ(0, audioRx.wait(10000));
  ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + dir + "/v.h264 -f framemd5 " + dir +
                            "/want.md5").c_str()));
  const auto want = SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/want.md5"));
  const auto got = SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/got.md5"));
  ASSERT_EQ(50u, want.size());
  EXPECT_EQ(want.size(), got.size());
  // A differing count does not stop the test, so the loop is bounded by both sizes.
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) EXPECT_EQ(want[i], got[i]) << "picture " << i;
  // The audio as a whole: the same samples that were made.
  ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f alaw -ar 8000 -ac 1 -i " + dir +
                            "/a.alaw -f md5 " + dir + "/wanta.md5").c_str()));
  const std::string wantAudio = SourcesTest::readAll(dir + "/wanta.md5");
  // Two empty results would compare as equal, so an empty reference is ruled out first.
  EXPECT_FALSE(wantAudio.empty());
  EXPECT_EQ(wantAudio, SourcesTest::readAll(dir + "/gota.md5"));
  std::system(("rm -rf " + dir).c_str());
}

} // namespace

namespace {

// Objects made with the same arguments are one shared instance, and another channel gives another
// one. Initialising the component twice must not disturb that.
TEST(QuickMulticastComponent, OneInstancePerKeyAndTheConsoleSwitch) {
  FakeConfigFactory config;
  config.manager.change("Encode", encodeSection("H.264", 25, "G.711A", 8000));
  initStreamAppQuickMulticastComponent();
  initStreamAppQuickMulticastComponent();
  auto make = [](int channel) {
    return Component::createComponentObject<IUdpMediaSender>(channel, 0, 0, 0, Component::ClassID("Local"),
                                                             Component::localServerInfo);
  };
  Component::TComPtr<IUdpMediaSender> a = make(0), b = make(0), c = make(1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_STREQ("StreamApp.UdpMediaSender", a->getVersion().name);
  EXPECT_EQ(0, NetFramework::CR3Daemon::Call("QuickMulticastDebug", 0));
}

} // namespace
