/*
 * Runs the UDP and TS multicast services end to end on loopback multicast. The services obtain
 * fake live sources through the creater, the tests push recorded frames into those sources, and
 * ffmpeg receivers or plain sockets check what arrives. The sources() registry is the shared
 * state: it holds the SDP for new sources, the ids requested and the sources alive. A test must
 * therefore set the SDP before it applies a configuration, and start its receivers before it
 * sends.
 */
#include "StreamApp/MulticastChannel.h"
#include "StreamApp/MulticastService.h"

#include "Manager/DeviceComponents.h"
#include "McFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace mcfixture;

namespace {

const char kSdpHead[] = "v=0\r\no=RTSP Session 0 0 IN IP4 0.0.0.0\r\ns=Media Server\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                        "a=control:*\r\n";
// As the server's sources describe their media: what they send is "recvonly" for the client.
const char kVideo[] = "m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\na=rtpmap:96 H264/90000\r\na=recvonly\r\n";
const char kAudio[] = "m=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\na=rtpmap:8 PCMA/8000\r\na=recvonly\r\n";
// Placed ahead of the others this takes position 0, so video moves to index 1 and audio to 2,
// whatever their trackID says.
const char kBackChannel[] = "m=audio 0 RTP/AVP 8\r\na=control:trackID=5\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\n";

// Live sources the channels get through the creater: each raises the SDP it was given shortly
// after init, and takes frames from the test.
class FakeLive : public StreamSvr::ILiveStreamSource {
public:
  FakeLive(const std::string& sdp) : m_sdp(sdp) {}
  // The callback is stored before the thread starts, because the thread reads it. init normally
  // returns well before the SDP event, so a channel has to cope with a description that comes
  // later, on another thread.
  int init(const StreamSvr::StreamEventProc& proc) override {
    m_events = proc;
    m_raiser = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      m_events(StreamSvr::streamEventInitSdpSuccess, StreamSvr::StreamEventData(0, m_sdp.c_str()));
    });
    return 0;
  }
  int start(const StreamSvr::StreamFrameProc& proc) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_frames = proc;
    return 0;
  }
  // frame() holds the same lock while it delivers, so once stop returns no delivery is still
  // running. Calling stop from inside the frame callback would lock m_lock twice on one thread.
  int stop() override {
    std::lock_guard<std::mutex> g(m_lock);
    m_frames = StreamSvr::StreamFrameProc();
    return 0;
  }
  int setIFrame() override { return 0; }
  int getPacketType() override { return 0; }
  int enableOneMedia(int) override { return 0; }
  int disableOneMedia(int) override { return 0; }
  void release() override;
  void raise(int event) { m_events(event, StreamSvr::StreamEventData(0, m_sdp.c_str())); }
  // The packet is built before the lock is taken; a source that is not started, or already
  // stopped, drops the frame.
  void frame(int index, const AvFrame& f) {
    Memory::CPacket p = framePacket(f);
    StreamSvr::CMediaFrame m(p);
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_frames.empty()) m_frames(index, m);
  }
  ~FakeLive() override {
    // Destroying a joinable std::thread ends the program, and the thread still uses m_events and
    // m_sdp. For the join to work, release must not run on that thread.
    if (m_raiser.joinable()) m_raiser.join();
  }

private:
  std::string m_sdp;
  StreamSvr::StreamEventProc m_events;
  std::mutex m_lock;
  StreamSvr::StreamFrameProc m_frames;
  std::thread m_raiser;
};

// Registry of the fake sources. frame and raise hold its lock while they call into the sources, so
// a callback that made or released a source on the same thread would block on it. The lock order
// is this one first, then a source's m_lock.
struct Sources {
  std::mutex lock;
  std::string sdp;
  // Grows with each source made and does not shrink on release, so made() counts creations rather
  // than sources alive.
  std::vector<std::string> ids;
  std::set<FakeLive*> live;
  StreamSvr::ILiveStreamSource* make(const char* id) {
    std::lock_guard<std::mutex> g(lock);
    ids.push_back(id);
    // The source copies the SDP here; changing sdp afterwards affects only sources made later.
    FakeLive* f = new FakeLive(sdp);
    live.insert(f);
    return f;
  }
  void gone(FakeLive* f) {
    std::lock_guard<std::mutex> g(lock);
    live.erase(f);
  }
  void frame(int index, const AvFrame& f) {
    std::lock_guard<std::mutex> g(lock);
    for (FakeLive* l : live) l->frame(index, f);
  }
  void raise(int event) {
    std::lock_guard<std::mutex> g(lock);
    for (FakeLive* l : live) l->raise(event);
  }
  size_t made() {
    std::lock_guard<std::mutex> g(lock);
    return ids.size();
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

void FakeLive::release() {
  // Leaving the registry comes first: once gone() has returned, no frame or raise loop can still
  // reach this object, and it can be deleted.
  sources().gone(this);
  delete this;
}

MulticastEntry entry(int channel, const char* type, const char* group, int port, bool enable = true) {
  MulticastEntry e;
  e.enable = enable;
  e.channel = channel;
  e.streamType = type;
  e.localAddrType = "IPV4";
  e.multicastAddr = group;
  e.port = port;
  e.ttl = 3;
  return e;
}

// With ts set the same rows fill the TS table instead of the UDP one. The size is stored with the
// pointer because the service takes its row count, and its test for an empty table, from it.
CMulticastConfig udpConfig(std::initializer_list<MulticastEntry> list, bool ts = false) {
  CMulticastConfig c;
  MulticastEntry* t = new MulticastEntry[list.size()];
  int i = 0;
  for (const MulticastEntry& e : list) t[i++] = e;
  if (ts) {
    c.m_ts_multicast = t;
    c.m_ts_element_size = static_cast<int32_t>(list.size());
  } else {
    c.m_udp_multicast = t;
    c.m_udp_element_size = static_cast<int32_t>(list.size());
  }
  return c;
}

bool waitRunning(CSendingMulticastService& s, int index, bool want) {
  // 200 tries 10 ms apart give about two seconds. A channel that does not exist yet counts as
  // neither running nor stopped, so waiting for false also needs the channel to be there.
  for (int i = 0; i < 200; ++i) {
    std::shared_ptr<CMulticastChannelBase> c = s.channel(index);
    if (c && c->running() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A socket joined to a group, to see what arrives there.
struct GroupSocket {
  int fd;
  GroupSocket(const char* group, int port) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Zeroed fields mean any local address, both for the bind and for the join below, where
    // routing picks the interface. SO_REUSEADDR has to precede the bind so that an ffmpeg receiver
    // can share the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr(group);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  ~GroupSocket() { ::close(fd); }
  std::vector<int> sizes(int ms) {
    std::vector<int> out;
    pollfd p{fd, POLLIN, 0};
    // ms is the silence that ends the collection, not its total length: the timeout starts again
    // after each datagram.
    while (::poll(&p, 1, ms) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.push_back(static_cast<int>(n));
    }
    return out;
  }
};

class MulticastChannels : public ::testing::Test {
protected:
  void SetUp() override {
    StreamSvr::initStreamSvrParseCreaterComponent();
    // The creater is bound to the static registry, and must be in place before a service starts
    // its first channel.
    setLiveStreamSourceCreater(StreamSvr::LiveStreamCreateProc(&Sources::make, &sources()));
    std::lock_guard<std::mutex> g(sources().lock);
    sources().ids.clear();
    sources().sdp = std::string(kSdpHead) + kVideo + kAudio;
  }
  void TearDown() override { setLiveStreamSourceCreater(StreamSvr::LiveStreamCreateProc()); }
};

TEST_F(MulticastChannels, EntriesStartStopAndRestartAsTheConfigurationSays) {
  REQUIRE_NETNS();
  CUdpMulticastService udp;
  EXPECT_FALSE(udp.updateMulticastConfig(CMulticastConfig())) << "an empty table";
  // Two entries for one channel: two channels of one source; "main" is not a stream name.
  ASSERT_TRUE(udp.updateMulticastConfig(udpConfig({entry(0, "Main", "239.2.0.1", 17100),
                                                   entry(0, "Main", "239.2.0.2", 17110),
                                                   entry(1, "main", "239.2.0.3", 17120, false)})));
  EXPECT_TRUE(waitRunning(udp, 0, true));
  EXPECT_TRUE(waitRunning(udp, 1, true));
  // The disabled row still has its channel object, so the pointer can be used without a check.
  EXPECT_FALSE(udp.channel(2)->running());
  {
    std::lock_guard<std::mutex> g(sources().lock);
    // Local channel 0 is requested as channel=1 and "Main" as subtype=0. Two enabled rows give one
    // id, and the disabled row requests nothing.
    EXPECT_EQ(std::vector<std::string>{"cam/realmonitor?channel=1&subtype=0"}, sources().ids) << "one shared source";
  }
  EXPECT_FALSE(udp.updateMulticastConfig(udpConfig({entry(0, "Main", "239.2.0.1", 17100),
                                                    entry(0, "Main", "239.2.0.2", 17110),
                                                    entry(1, "main", "239.2.0.3", 17120, false)})))
      << "unchanged";
  ASSERT_TRUE(udp.updateMulticastConfig(udpConfig({entry(0, "Main", "239.2.0.1", 17100, false),
                                                   entry(0, "Main", "239.2.0.2", 17110),
                                                   entry(1, "main", "239.2.0.3", 17120)})));
  EXPECT_TRUE(waitRunning(udp, 0, false)) << "a disabled entry stops";
  EXPECT_TRUE(waitRunning(udp, 2, true));
  {
    std::lock_guard<std::mutex> g(sources().lock);
    // The lower-case "main" matches no stream name and is requested as subtype=4; channel 1
    // becomes channel=2.
    EXPECT_EQ("cam/realmonitor?channel=2&subtype=4", sources().ids.back());
  }
  // Remote-channel records govern the entries of the local channel they map to (no device
  // components: every remote channel is local channel 0).
  CRemoteChannelsConfig remote;
  RemoteChannelEntry r;
  r.Enable = 0;
  r.Device = "Remote";
  r.Channel = 1;
  remote.m_entries = {r};
  udp.updateRemoteChannels(remote);
  EXPECT_TRUE(waitRunning(udp, 1, false));
  EXPECT_TRUE(udp.channel(2)->running()) << "another channel";
  remote.m_entries[0].Enable = 1;
  udp.updateRemoteChannels(remote);
  EXPECT_TRUE(waitRunning(udp, 1, true)) << "enabled again, it runs again";
  // Row 0 belongs to the same local channel, but enabling the remote record does not override the
  // row's own disabled flag.
  EXPECT_FALSE(udp.channel(0)->running()) << "its entry is still disabled";
}

// What ffmpeg decodes from a group, compared with what it decodes from the source files.
struct Expected {
  std::string dir;
  std::vector<AvFrame> frames;
  std::vector<std::string> pictures;
  std::string audio;
  bool make() {
    dir = SourcesTest::makeTempDir("mcchan");
    if (SourcesTest::writeAvRecording(dir, dir + "/av.dav") <= 0) return false;
    frames = splitRecording(SourcesTest::readAll(dir + "/av.dav"));
    const std::string quiet = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
    // The references come from the same ffmpeg decoders the receivers use, so the tests can
    // compare checksums instead of pictures and samples.
    if (std::system((quiet + "-i " + dir + "/v.h264 -f framemd5 " + dir + "/want.md5").c_str()) != 0 ||
        std::system((quiet + "-f alaw -ar 8000 -ac 1 -i " + dir + "/a.alaw -f md5 " + dir + "/wanta.md5").c_str()) != 0)
      return false;
    pictures = SourcesTest::frameChecksums(SourcesTest::readAll(dir + "/want.md5"));
    audio = SourcesTest::readAll(dir + "/wanta.md5");
    return pictures.size() == 50 && !audio.empty();
  }
  ~Expected() {
    // The receivers write into this directory too. The tests declare Expected before them, so that
    // it is destroyed after them.
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
  // The recording twice over, video frames to videoIndex, audio to audioIndex (-1: none).
  void send(int videoIndex, int audioIndex) {
    for (int round = 0; round < 2; ++round) {
      for (AvFrame f : frames) {
        // The second round continues the clock: a frame stamped 40 goes out as 2040. Fifty
        // pictures at 40 ms each make up the 2000.
        f.stampMs += 2000 * static_cast<uint64_t>(round);
        if (f.type == 'A') {
          if (audioIndex >= 0) sources().frame(audioIndex, f);
        } else {
          sources().frame(videoIndex, f);
          // Only video is paced; audio goes out at once between the pictures, keeping its place in
          // the recording.
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
      }
    }
  }
};

// Receivers analyse half a second of a live input: the default five would outlast the stream.
std::vector<std::string> ffmpegArgs(std::initializer_list<const char*> in, const std::string& out) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  for (const char* s : in) a.push_back(s);
  a.push_back(out);
  return a;
}

TEST_F(MulticastChannels, UdpSendsEachMediumsRawFramesToItsOwnPort) {
  REQUIRE_NETNS();
  Expected want;
  ASSERT_TRUE(want.make());
  {
    // The back channel comes first: it is skipped but still counts for the ports.
    std::lock_guard<std::mutex> g(sources().lock);
    // Position is added to the entry's port 17000: the back channel takes 17000, video 17001 and
    // audio 17002.
    sources().sdp = std::string(kSdpHead) + kBackChannel + kVideo + kAudio;
  }
  BackgroundRun video(ffmpegArgs({"-f", "h264", "-analyzeduration", "500000", "-i", "udp://239.2.2.2:17001", "-frames:v", "50", "-f", "framemd5"},
                                 want.dir + "/got.md5"));
  BackgroundRun audio(ffmpegArgs({"-f", "alaw", "-ar", "8000", "-ac", "1", "-i", "udp://239.2.2.2:17002", "-t", "2",
                                  "-f", "md5"},
                                 want.dir + "/gota.md5"));
  GroupSocket nothing("239.2.2.2", 17000);
  // Datagrams sent before a receiver has joined are lost, so both get time to start before the
  // service exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  CUdpMulticastService udp;
  ASSERT_TRUE(udp.updateMulticastConfig(udpConfig({entry(0, "Main", "239.2.2.2", 17000)})));
  ASSERT_TRUE(waitRunning(udp, 0, true));
  // The session's media indexes are the description's positions.
  want.send(1, 2);
  // The receivers must have ended before their output files are read.
  EXPECT_EQ(0, video.wait(10000));
  EXPECT_EQ(0, audio.wait(10000));
  EXPECT_EQ(want.pictures, SourcesTest::frameChecksums(SourcesTest::readAll(want.dir + "/got.md5")));
  EXPECT_EQ(want.audio, SourcesTest::readAll(want.dir + "/gota.md5"));
  // A short wait is enough: the socket was open throughout, so a stray datagram would already be
  // queued.
  EXPECT_TRUE(nothing.sizes(10).empty()) << "nothing on the skipped medium's port";
}

TEST_F(MulticastChannels, TsCarriesVideoAndLeavesOtherAudioOut) {
  REQUIRE_NETNS();
  Expected want;
  ASSERT_TRUE(want.make());
  GroupSocket watch("239.3.3.3", 18000);
  BackgroundRun rx(ffmpegArgs({"-f", "mpegts", "-analyzeduration", "500000", "-i", "udp://239.3.3.3:18000", "-frames:v", "50", "-f", "framemd5"},
                              want.dir + "/got.md5"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  CTsMulticastService ts;
  ASSERT_TRUE(ts.updateMulticastConfig(udpConfig({entry(0, "Main", "239.3.3.3", 18000)}, true)));
  ASSERT_TRUE(waitRunning(ts, 0, true));
  want.send(0, 1);
  EXPECT_EQ(0, rx.wait(10000));
  const std::string listing = SourcesTest::readAll(want.dir + "/got.md5");
  EXPECT_EQ(want.pictures, SourcesTest::frameChecksums(listing));
  // Each framemd5 line begins with its stream index, so a line starting with "1," would mean a
  // second stream.
  EXPECT_EQ(std::string::npos, listing.find("\n1,")) << "G.711 audio is not carried";
  const std::vector<int> sizes = watch.sizes(200);
  ASSERT_FALSE(sizes.empty());
  int full = 0;
  for (int n : sizes) {
    EXPECT_EQ(0, n % 188);
    // Seven packets of 188 bytes make 1316; the comparison below adds 1 for each datagram of
    // exactly that size.
    EXPECT_LE(n, 1316);
    full += n == 1316;
  }
  // Small pictures fill a datagram or two; the key frames fill several to the brim.
  EXPECT_GE(full, 4) << "seven TS packets a datagram while a frame lasts";
}

TEST_F(MulticastChannels, TsPortFollowsTheFirstCarriedMediumAndRestartsOnANewDescription) {
  REQUIRE_NETNS();
  Expected want;
  ASSERT_TRUE(want.make());
  {
    // The back channel is not carried but counts for the port.
    std::lock_guard<std::mutex> g(sources().lock);
    // Video is at position 1, so its port is 18100 + 1 = 18101 and the base port stays silent.
    sources().sdp = std::string(kSdpHead) + kBackChannel + kVideo;
  }
  GroupSocket base("239.4.4.4", 18100), used("239.4.4.4", 18101);
  CTsMulticastService ts;
  ASSERT_TRUE(ts.updateMulticastConfig(udpConfig({entry(0, "Main", "239.4.4.4", 18100)}, true)));
  ASSERT_TRUE(waitRunning(ts, 0, true));
  for (size_t i = 0; i < 5; ++i) sources().frame(0, want.frames[i]);
  EXPECT_FALSE(used.sizes(300).empty());
  EXPECT_TRUE(base.sizes(10).empty());

  // A new description from the source: the channel starts over with the same entry.
  const size_t before = sources().made();
  sources().raise(StreamSvr::streamEventInitSdpChange);
  // Waiting for a new source comes first, because waitRunning alone could be satisfied by the
  // channel before it restarts.
  for (int i = 0; i < 200 && sources().made() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(before + 1, sources().made()) << "the source was taken again";
  ASSERT_TRUE(waitRunning(ts, 0, true));
  // Drains what is left from before the restart, so that the last check can only see new
  // datagrams.
  used.sizes(10);
  for (size_t i = 0; i < 5; ++i) sources().frame(0, want.frames[i]);
  EXPECT_FALSE(used.sizes(300).empty()) << "sending again";
}

} // namespace
