// The client against real servers: a GStreamer RTSP server serving an ffmpeg-made H.264 file (with
// Basic and Digest logins of its own), and our own server session serving a recording. Every frame
// received is compared with what was served.
#include "AuthFixture.h"
#include "ClientTestKit.h"
#include "PeerKit.h"
#include "QzavFixture.h"
#include "ServerKit.h"
#include "SessionServer.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/QZTransformat.h"
#include "StreamApp/RtspClient.h"
#include "StreamSvr/Transformat.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>

using namespace ClientTest;
using SourcesTest::Bytes;

namespace {

// Plays url until count video frames or the end; the client is closed afterwards.
void pull(Sink& sink, const std::string& url, const char* transport, const char* user, const char* password,
          int count) {
  CRtspClient* client = CRtspClient::create(sink.proc());
  ASSERT_TRUE(client->start(url, transport, user, password));
  EXPECT_TRUE(waitUntil([&] { return sink.videoCount() >= count || sink.ends() > 0; }, 30000));
  client->setDataProc(CRtspClient::DataProc());
  client->Close();
  tick(2);
}

std::vector<std::string> decodedChecksums(const std::string& dir, const std::string& name, const Bytes& h264) {
  SourcesTest::writeFile(dir + "/" + name + ".h264", h264);
  std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f h264 -i " + dir + "/" + name +
               ".h264 -f framemd5 " + dir + "/" + name + ".md5").c_str());
  return SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/" + name + ".md5"));
}

class ClientAgainstServers : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    setUpNetwork();
    Media::registerLocalFileStreamFactory();
    StreamSvr::initStreamSvrParseCreaterComponent();
    dir = SourcesTest::makeTempDir("rtspClient");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, ::mkdir((dir + "/rec").c_str(), 0755));
    ASSERT_EQ(50, SourcesTest::writeAvRecording(dir, dir + "/rec/e2e.dav"));
    ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f h264 -i " + dir +
                              "/v.h264 -f framemd5 " + dir + "/made.md5").c_str()));
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }
  static std::string dir;
};
std::string ClientAgainstServers::dir;

} // namespace

TEST_F(ClientAgainstServers, GstreamerServerEveryPictureWithEachLogin) {
  if (!haveGstServer()) GTEST_SKIP() << "GStreamer RTSP server bindings not installed";
  const std::vector<std::string> made = SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/made.md5"));
  ASSERT_EQ(50u, made.size());
  const struct {
    const char* login;
    const char* transport;
  } cases[] = {{"none", "RtpOverRtsp"}, {"none", ""}, {"basic", "RtpOverRtsp"}, {"digest", ""}, {"digest", "RtpOverRtsp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.login) + "/" + c.transport);
    Process server({"/usr/bin/python3", sourceDir() + "/gst_rtsp_server.py", dir + "/v.h264", c.login, "viewer",
                    "s3cret"});
    std::string line;
    ASSERT_TRUE(server.waitLine("PORT ", line));
    const std::string url = "rtsp://127.0.0.1:" + line.substr(5) + "/test";
    Sink sink;
    pull(sink, url, c.transport, "viewer", "s3cret", 50);
    EXPECT_EQ(0, sink.bad());
    Bytes h264;
    for (const Received& r : sink.frames()) {
      EXPECT_NE('A', r.type);
      h264.insert(h264.end(), r.raw.begin(), r.raw.end());
    }
    const std::vector<std::string> got = decodedChecksums(dir, std::string("gst-") + c.login + c.transport, h264);
    EXPECT_EQ(made.size(), got.size());
    EXPECT_EQ(made, got);
  }
}

TEST_F(ClientAgainstServers, GstreamerServerRefusesAWrongPassword) {
  if (!haveGstServer()) GTEST_SKIP() << "GStreamer RTSP server bindings not installed";
  Process server({"/usr/bin/python3", sourceDir() + "/gst_rtsp_server.py", dir + "/v.h264", "digest", "viewer", "s3cret"});
  std::string line;
  ASSERT_TRUE(server.waitLine("PORT ", line));
  Sink sink;
  CRtspClient* client = CRtspClient::create(sink.proc());
  ASSERT_TRUE(client->start("rtsp://127.0.0.1:" + line.substr(5) + "/test", "RtpOverRtsp", "viewer", "wrong"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(sink.frames().empty());
  client->setDataProc(CRtspClient::DataProc());
  client->Close();
  tick(2);
}

// A media sender of our own for the scripted peer: H.264 access units as RTP (FU-A where a NAL unit
// is large) and an RTCP BYE, from the server ports the peer announced.
class RtpSender {
public:
  // On free ports of its own (the peer is told them), sending to the client's port set later.
  RtpSender() : m_rtp(bound(0)), m_rtcp(bound(0)) {
    m_to.sin_family = AF_INET;
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~RtpSender() {
    if (m_rtp >= 0) ::close(m_rtp);
    if (m_rtcp >= 0) ::close(m_rtcp);
  }
  void setClient(int clientRtp) { m_clientRtp = clientRtp; }
  int rtpPort() const { return portOf(m_rtp); }
  int rtcpPort() const { return portOf(m_rtcp); }
  bool ok() const { return m_rtp >= 0 && m_rtcp >= 0; }
  void picture(const std::string& au, uint32_t timestamp) {
    std::vector<std::pair<size_t, size_t>> nals; // begin, end of each NAL unit without start code
    size_t at = au.find(std::string("\x00\x00\x01", 3));
    while (at != std::string::npos) {
      const size_t begin = at + 3;
      size_t next = au.find(std::string("\x00\x00\x01", 3), begin);
      size_t end = next == std::string::npos ? au.size() : next;
      while (end > begin && au[end - 1] == 0) --end;
      nals.emplace_back(begin, end);
      at = next;
    }
    for (size_t i = 0; i < nals.size(); ++i) {
      const std::string nal = au.substr(nals[i].first, nals[i].second - nals[i].first);
      const bool last = i + 1 == nals.size();
      if (nal.size() <= 1200) {
        send(nal, timestamp, last);
        continue;
      }
      for (size_t off = 1; off < nal.size(); off += 1200) {
        const size_t n = std::min<size_t>(1200, nal.size() - off);
        std::string fu(2, '\0');
        fu[0] = char((nal[0] & 0xE0) | 28);
        fu[1] = char((nal[0] & 0x1F) | (off == 1 ? 0x80 : 0) | (off + n == nal.size() ? 0x40 : 0));
        send(fu + nal.substr(off, n), timestamp, last && off + n == nal.size());
      }
    }
  }
  void bye() {
    // A receiver report without blocks, then the BYE of the sender's source.
    const uint8_t packet[16] = {0x80, 201, 0, 1, 0, 0, 0, 1, 0x81, 203, 0, 1, 0x12, 0x34, 0x56, 0x78};
    m_to.sin_port = htons(uint16_t(m_clientRtp + 1));
    ::sendto(m_rtcp, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to);
  }

private:
  static int portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
  }
  static int bound(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void send(const std::string& payload, uint32_t timestamp, bool marker) {
    uint8_t h[12] = {0x80, uint8_t((marker ? 0x80 : 0) | 96), uint8_t(m_seq >> 8), uint8_t(m_seq), uint8_t(timestamp >> 24),
                     uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp), 0x12, 0x34, 0x56, 0x78};
    ++m_seq;
    std::string packet(reinterpret_cast<const char*>(h), sizeof h);
    packet += payload;
    m_to.sin_port = htons(uint16_t(m_clientRtp));
    ::sendto(m_rtp, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to);
    std::this_thread::sleep_for(std::chrono::microseconds(300)); // paced, as a server sends
  }

  int m_rtp, m_rtcp;
  int m_clientRtp = 0;
  uint16_t m_seq = 1;
  sockaddr_in m_to{};
};

// A client of the scripted peer plays one H.264 track over UDP from the sender's ports: all but
// the last three pictures, then `early` ends the session before its data (a BYE, a notice), then
// the last three. The client is closed; the sink holds what it handed on.
void playWithAnEarlyEnd(const std::string& name, const std::string& rules, const std::vector<std::string>& pictures,
                        const std::function<void(Peer&, RtpSender&)>& early, Sink& sink) {
  const std::string sdp = "v=0\\r\\no=- 0 0 IN IP4 127.0.0.1\\r\\ns=" + name +
                          "\\r\\nc=IN IP4 0.0.0.0\\r\\nt=0 0\\r\\na=control:*\\r\\n"
                          "m=video 0 RTP/AVP 96\\r\\na=rtpmap:96 H264/90000\\r\\na=fmtp:96 packetization-mode=1\\r\\n"
                          "a=control:trackID=0\\r\\n";
  RtpSender sender;
  ASSERT_TRUE(sender.ok());
  // The peer's SETUP reply names the sender's ports.
  Peer peer("{\"sdp\":\"" + sdp + "\",\"serverPorts\":[" + std::to_string(sender.rtpPort()) + "," +
            std::to_string(sender.rtcpPort()) + "]" + rules + "}");
  ASSERT_NE(0, peer.port());
  CRtspClient* client = CRtspClient::create(sink.proc());
  ASSERT_TRUE(client->start(peer.url(name), "", "", ""));
  ASSERT_TRUE(peer.waitRequest("PLAY"));
  int clientRtp = 0;
  for (const Json::Value& r : peer.requests())
    if (r["method"].asString() == "SETUP") {
      const std::string t = r["headers"]["Transport"].asString();
      clientRtp = std::stoi(t.substr(t.find("client_port=") + 12));
    }
  ASSERT_NE(0, clientRtp);
  sender.setClient(clientRtp);
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the PLAY reply reaches the client
  const size_t late = pictures.size() - 3;
  for (size_t i = 0; i < late; ++i) sender.picture(pictures[i], uint32_t(i * 3600));
  ASSERT_TRUE(waitUntil([&] { return sink.videoCount() >= int(late) - 1; }, 10000));
  early(peer, sender);
  for (size_t i = late; i < pictures.size(); ++i) sender.picture(pictures[i], uint32_t(i * 3600));
  EXPECT_TRUE(waitUntil([&] { return sink.ends() > 0; }, 10000));
  client->setDataProc(CRtspClient::DataProc());
  client->Close();
  tick(2);
}

// Over UDP the BYE travels on its own socket: here it is even read before the last pictures are
// sent. The client hands on every picture the server sent before it reports the end.
TEST_F(ClientAgainstServers, PicturesAfterAnEarlyByeAreHandedOnBeforeTheEnd) {
  const std::vector<std::string> pictures = picturesOf(SourcesTest::readAll(dir + "/v.h264"));
  ASSERT_EQ(50u, pictures.size());
  Sink sink;
  ASSERT_NO_FATAL_FAILURE(playWithAnEarlyEnd("bye", "", pictures, [](Peer&, RtpSender& sender) {
    sender.bye();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }, sink));
  EXPECT_EQ(1, sink.ends());
  EXPECT_EQ(pictures.size(), sink.framesAtEnd());
  Bytes got;
  for (const Received& r : sink.frames()) got.insert(got.end(), r.raw.begin(), r.raw.end());
  EXPECT_EQ(SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/made.md5")), decodedChecksums(dir, "bye", got));
}

// Over UDP the server's notice of an internal error comes on the RTSP connection and can be read
// before the last pictures on the track's socket (here it even goes out before they are sent): the
// client hands on every picture before it reports the end.
TEST_F(ClientAgainstServers, PicturesAfterAnEarlyOffLineNoticeAreHandedOnBeforeTheEnd) {
  const std::vector<std::string> pictures = picturesOf(SourcesTest::readAll(dir + "/v.h264"));
  ASSERT_EQ(50u, pictures.size());
  const std::string notice = "GET_PARAMETER {url} RTSP/1.0\\r\\nCSeq: 1\\r\\nContent-Type: text/parameters\\r\\n"
                             "Content-Length: 22\\r\\n\\r\\nOffLine:Internal Error";
  // The notice follows the PLAY reply once the test has made the file that lets it go.
  const std::string go = dir + "/offline-go";
  std::remove(go.c_str());
  Sink sink;
  ASSERT_NO_FATAL_FAILURE(playWithAnEarlyEnd(
      "offline", ",\"rules\":[{\"method\":\"PLAY\",\"send\":\"" + notice + "\",\"sendWhen\":\"" + go + "\"}]",
      pictures,
      [&](Peer& peer, RtpSender&) {
        SourcesTest::writeFile(go, Bytes());
        ASSERT_TRUE(peer.waitSent());
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the client reads the notice first
      },
      sink));
  EXPECT_EQ(1, sink.ends());
  EXPECT_EQ(pictures.size(), sink.framesAtEnd());
}

// Our server hands out the recording's own frames: every video and audio body arrives unchanged and
// in order, over the private packets on TCP and RTP-carried private packets on UDP.
TEST_F(ClientAgainstServers, OwnServerEveryFrameByteForByte) {
  setenv("FERRIN_MEDIA_ROOT", dir.c_str(), 1);
  const std::string h264 = SourcesTest::readAll(dir + "/v.h264");
  const std::string alaw = SourcesTest::readAll(dir + "/a.alaw");
  std::vector<Bytes> video;
  for (const std::string& p : picturesOf(h264)) video.emplace_back(p.begin(), p.end());
  ASSERT_EQ(50u, video.size());

  // Our server's own logins as well: the accounts file holds the user, the client answers the challenge.
  StreamAppTest::AccountsFile accounts;
  accounts.write(StreamAppTest::AccountsFile::line("viewer", "s3cret"));
  const struct {
    const char* transport;
    int auth;
  } cases[] = {{"RtpOverRtsp", authTypeNone}, {"", authTypeNone}, {"RtpOverRtsp", authTypeDigest}, {"", authTypeBasic}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + "/" + std::to_string(c.auth));
    SessionTest::SessionServer server(privateTransformats(c.auth));
    Sink sink;
    pull(sink, server.url("rec/e2e.dav"), c.transport, "viewer", "s3cret", 50);
    std::vector<Bytes> gotVideo, gotAudio;
    for (const Received& r : sink.frames()) (r.type == 'A' ? gotAudio : gotVideo).push_back(r.raw);
    ASSERT_EQ(video.size(), gotVideo.size());
    for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i], gotVideo[i]) << "video frame " << i;
    ASSERT_GE(gotAudio.size(), 40u);
    for (size_t i = 0; i < gotAudio.size(); ++i)
      EXPECT_EQ(Bytes(alaw.begin() + long(i * 320), alaw.begin() + long(i * 320 + 320)), gotAudio[i]) << "audio " << i;
  }
  unsetenv("FERRIN_MEDIA_ROOT");
}

// A real multicast group, inside a network namespace of its own so that nothing leaves this host:
// the test runs itself again under unshare, with loopback up and the multicast route on it. The
// scripted peer describes the group and starts ffmpeg sending RTP to it after PLAY.
TEST_F(ClientAgainstServers, MulticastGroupInANetworkNamespace) {
  if (!std::getenv("RTSPCLIENT_IN_NETNS")) {
    if (std::system("unshare -rn true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
    char self[4096] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string log = dir + "/netns.log";
    const std::string command = "unshare -rn sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && "
                                "RTSPCLIENT_IN_NETNS=1 " + std::string(self) +
                                " --gtest_filter=ClientAgainstServers.MulticastGroupInANetworkNamespace' > " + log +
                                " 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << SourcesTest::readAll(log);
    EXPECT_NE(std::string::npos, SourcesTest::readAll(log).find("[  PASSED  ] 1 test")) << SourcesTest::readAll(log);
    return;
  }
  const std::string sdp = "v=0\\r\\no=- 0 0 IN IP4 127.0.0.1\\r\\ns=mc\\r\\nt=0 0\\r\\nm=video 45700 RTP/AVP 96\\r\\n"
                          "c=IN IP4 239.1.2.3/1\\r\\na=rtpmap:96 H264/90000\\r\\na=fmtp:96 packetization-mode=1\\r\\n"
                          "a=control:trackID=0\\r\\n";
  const std::string sender = "ffmpeg -hide_banner -loglevel error -nostdin -re -f h264 -i " + dir +
                             "/v.h264 -c copy -f rtp rtp://239.1.2.3:45700?ttl=1";
  Process peer({"python3", sourceDir() + "/rtsp_peer.py",
                "{\"sdp\":\"" + sdp + "\",\"rules\":[{\"method\":\"PLAY\",\"status\":200,\"headers\":{\"Session\":\"9\"},"
                "\"spawn\":\"" + sender + "\"}]}"});
  std::string line;
  ASSERT_TRUE(peer.waitLine("PORT ", line));
  Sink sink;
  CRtspClient* client = CRtspClient::create(sink.proc());
  ASSERT_TRUE(client->start("rtsp://127.0.0.1:" + line.substr(5) + "/mc", "MultiCast", "", ""));
  // ffmpeg needs a moment to start; the stream lasts two seconds.
  waitUntil([&] { return sink.videoCount() >= 50; }, 15000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_NE(nullptr, client->sessionImpl());
  auto* udp = static_cast<CRtspUdpSession*>(client->sessionImpl());
  ASSERT_EQ(1, udp->pairCount());
  EXPECT_EQ("239.1.2.3", udp->pair(0)->address);
  client->setDataProc(CRtspClient::DataProc());
  client->Close();
  tick(2);
  Bytes h264;
  for (const Received& r : sink.frames()) h264.insert(h264.end(), r.raw.begin(), r.raw.end());
  // The group gave every picture of the file.
  EXPECT_EQ(SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/made.md5")), decodedChecksums(dir, "multicast", h264));
}
