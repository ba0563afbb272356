// The Ferrin program as a user runs it: started as its own process, a recording played through it by
// ffmpeg over RTP/TCP and RTSP over HTTP, every picture compared with what was recorded.
#include "AuthFixture.h"
#include "FerrinProcess.h"
#include "ReservedPort.h"
#include "QzavFixture.h"
#include "ThreadSwitches.h"

#include "Component/Component.h"
#include "Infra/Error.h"
#include "NetFramework/NetHandler.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/RtspClientSeam.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/RtspServiceLoader.h"
#include "StreamApp/StreamApp.h"
#include "audiocodecs/G711.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace SourcesTest;

namespace {

using FerrinTest::FerrinProcess;

// A plain TCP connection to the local port, reads giving up after the given seconds.
int connectTo(int port, long timeoutSeconds = 5) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  timeval t{timeoutSeconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return s;
}

bool readExactly(int s, Bytes& out, size_t n) {
  out.resize(n);
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::recv(s, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int s, const Bytes& data) {
  return ::send(s, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// A talk packet: "$", channel, big-endian length, payload.
Bytes talkPacket(const Bytes& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  Bytes p{'$', 0, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

class FerrinProgram : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = makeTempDir("ferrin");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, ::mkdir((dir + "/rec").c_str(), 0755));
    ASSERT_EQ(50, writeAvRecording(dir, dir + "/rec/e2e.dav"));
    ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + dir + "/v.h264 -f framemd5 " +
                              dir + "/made.md5").c_str()));
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }

  // The pictures ffmpeg pulled from url, as framemd5 checksums; empty when ffmpeg failed.
  static std::vector<std::string> pull(const std::string& url, const std::string& transport, const std::string& tag) {
    const std::string out = dir + "/pulled-" + tag;
    const int rc = std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -rtsp_transport " +
                                transport + " -i '" + url + "' -map 0:v -f framemd5 " + out + ".md5 2>" + out + ".err")
                                   .c_str());
    if (rc != 0) return {};
    return frameChecksums(readAll(out + ".md5"));
  }

  static std::string dir;
};
std::string FerrinProgram::dir;

} // namespace

TEST_F(FerrinProgram, PlaysARecordingToFfmpegOverTcpAndHttp) {
  FerrinProcess ferrin(dir, {{"FERRIN_MEDIA_ROOT", dir},
                             {"FERRIN_RTSP_AUTH", "none"},
                             {"FERRIN_RTSP_OVER_HTTP_AUTH", "none"},
                             {"FERRIN_ONVIF_AUTH", "none"}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  const std::vector<std::string> made = frameChecksums(readAll(dir + "/made.md5"));
  ASSERT_EQ(50u, made.size());
  const char* const transports[] = {"tcp", "http"};
  for (const char* t : transports) {
    SCOPED_TRACE(t);
    EXPECT_EQ(made, pull(ferrin.url("rec/e2e.dav"), t, t)) << readAll(dir + "/pulled-" + std::string(t) + ".err");
  }
  const std::string log = ferrin.log();
  EXPECT_NE(std::string::npos, log.find("RTSP Add New Connect!")) << log;
  EXPECT_NE(std::string::npos, log.find("HTTP Add New Connect!")) << log;
}

namespace {

// Reads one RTSP reply (head and body) from s; empty when none came.
std::string readReply(int s) {
  std::string text;
  char c;
  while (text.find("\r\n\r\n") == std::string::npos) {
    if (::recv(s, &c, 1, 0) != 1) return std::string();
    text += c;
  }
  const size_t cl = text.find("Content-Length:");
  if (cl != std::string::npos) {
    Bytes body;
    if (!readExactly(s, body, std::strtoul(text.c_str() + cl + 15, nullptr, 10))) return std::string();
    text.append(body.begin(), body.end());
  }
  return text;
}

// Reads one RTSP reply head from s, skipping the interleaved packets before it; empty when none came.
std::string readReplyAmidMedia(int s) {
  Bytes head;
  while (readExactly(s, head, 1)) {
    if (head[0] == '$') {
      Bytes rest, packet;
      if (!readExactly(s, rest, 3) || !readExactly(s, packet, static_cast<size_t>(rest[1]) << 8 | rest[2])) break;
      continue;
    }
    std::string text(1, static_cast<char>(head[0]));
    char c;
    while (text.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1) text += c;
    return text;
  }
  return std::string();
}

// The switches of the program's channel-handler threads so far, and how many there are.
std::pair<long, int> handlerSwitches(pid_t pid) { return Testkit::threadSwitches(pid, Testkit::ThreadFilter{"ChannelHandler", 0, true}); }

// One client's start of a recording over RTP/TCP: what RTP-Info announced for the video track and
// the first packet that came on it.
struct StartResult {
  std::string failure; // empty when the start went through
  int status = 0;      // of the reply that refused it, 0 for none
  unsigned announcedSeq = 0, firstSeq = 0;
  unsigned long announcedTime = 0, firstTime = 0;
};

// Runs before a client's connection is closed, given the connection and the session id (empty when
// there is none): a client that keeps its session open, or goes on with it.
typedef std::function<void(int socket, const std::string& session)> Hold;

// A client's RTP and RTCP sockets on loopback, on an even port and the one after it.
struct UdpPair {
  int rtp = -1, rtcp = -1, port = 0;
  UdpPair() {
    for (int tries = 0; tries < 50 && rtcp < 0; ++tries) {
      close();
      rtp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(rtp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(rtp, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ntohs(a.sin_port) % 2 != 0) {
        continue;
      }
      port = ntohs(a.sin_port);
      a.sin_port = htons(static_cast<uint16_t>(port + 1));
      rtcp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(rtcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(rtcp);
        rtcp = -1;
      }
    }
  }
  ~UdpPair() { close(); }
  void close() {
    if (rtp >= 0) ::close(rtp);
    if (rtcp >= 0) ::close(rtcp);
    rtp = rtcp = -1;
  }
};

enum class Transport { tcp, udp };

StartResult startVideo(int port, const std::string& url, const Hold& hold = nullptr, Transport transport = Transport::tcp,
                       const std::function<void()>& beforePlay = nullptr) {
  StartResult r;
  std::string id;
  struct Closer {
    int s;
    const std::string& id;
    const Hold& hold;
    ~Closer() {
      if (hold) hold(s, id);
      if (s >= 0) ::close(s);
    }
  };
  std::unique_ptr<UdpPair> udp;
  if (transport == Transport::udp) {
    udp = std::make_unique<UdpPair>();
    if (udp->rtcp < 0) return r.failure = "no RTP port pair", r;
  }
  // All clients ask at once, so the last first request waits for the others' (each one scans the
  // recording): the read limit only guards against a server that never answers.
  const int s = connectTo(port, 30);
  const Closer closer{s, id, hold};
  if (s < 0) return r.failure = "connect", r;
  auto ask = [&](const std::string& request) {
    const Bytes b(request.begin(), request.end());
    const std::string reply = sendAll(s, b) ? readReply(s) : std::string();
    r.status = reply.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
    return reply;
  };
  const auto asked = std::chrono::steady_clock::now();
  const std::string described = ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
  const long waitedMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
  const size_t video = described.find("m=video");
  const size_t control = described.find("a=control:", video == std::string::npos ? 0 : video);
  if (described.compare(0, 12, "RTSP/1.0 200") != 0 || video == std::string::npos || control == std::string::npos) {
    return r.failure = "DESCRIBE (" + std::to_string(waitedMs) + " ms): " + described, r;
  }
  const std::string track = described.substr(control + 10, described.find('\r', control) - control - 10);
  const std::string spec = udp ? "RTP/AVP;unicast;client_port=" + std::to_string(udp->port) + "-" + std::to_string(udp->port + 1)
                               : std::string("RTP/AVP/TCP;unicast;interleaved=0-1");
  const std::string setUp = ask("SETUP " + url + "/" + track + " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + spec + "\r\n\r\n");
  const size_t session = setUp.find("Session: ");
  if (setUp.compare(0, 12, "RTSP/1.0 200") != 0 || session == std::string::npos) {
    return r.failure = "SETUP: " + setUp, r;
  }
  id = setUp.substr(session + 9, setUp.find_first_of(";\r", session) - session - 9);
  if (beforePlay) beforePlay();
  const std::string played = ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\nRange: npt=0.000-\r\n\r\n");
  const size_t seq = played.find("seq=");
  const size_t time = played.find("rtptime=");
  if (played.compare(0, 12, "RTSP/1.0 200") != 0 || seq == std::string::npos || time == std::string::npos) {
    return r.failure = "PLAY: " + played, r;
  }
  r.announcedSeq = static_cast<unsigned>(std::strtoul(played.c_str() + seq + 4, nullptr, 10));
  r.announcedTime = std::strtoul(played.c_str() + time + 8, nullptr, 10);
  auto first = [&r](const uint8_t* packet) {
    r.firstSeq = static_cast<unsigned>(packet[2]) << 8 | packet[3];
    r.firstTime = static_cast<unsigned long>(packet[4]) << 24 | static_cast<unsigned long>(packet[5]) << 16 |
                  static_cast<unsigned long>(packet[6]) << 8 | packet[7];
  };
  if (udp) {
    pollfd p{udp->rtp, POLLIN, 0};
    uint8_t packet[2048];
    const ssize_t n = ::poll(&p, 1, 30000) == 1 ? ::recv(udp->rtp, packet, sizeof packet, 0) : -1;
    if (n < 12) return r.failure = "no video packet", r;
    first(packet);
    return r;
  }
  for (Bytes head; readExactly(s, head, 4);) {
    if (head[0] != '$') {
      r.failure = "no interleaved packet";
      break;
    }
    Bytes packet;
    if (!readExactly(s, packet, static_cast<size_t>(head[2]) << 8 | head[3])) break;
    if (head[1] != 0 || packet.size() < 12) continue;
    first(packet.data());
    return r;
  }
  if (r.failure.empty()) r.failure = "no video packet";
  return r;
}

} // namespace

// Many clients starting one recording at once: every PLAY is accepted and every client's first video
// packet is the one RTP-Info announced, the recording's first picture.
TEST_F(FerrinProgram, ManySessionsStartingARecordingAtOnceEachGetItsFirstPicture) {
  const int clients = 120;
  FerrinProcess ferrin(dir, {{"FERRIN_MEDIA_ROOT", dir},
                             {"FERRIN_RTSP_AUTH", "none"},
                             {"FERRIN_MAX_CONNECTIONS", std::to_string(clients + 10)}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  std::vector<StartResult> results(clients);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < clients) std::this_thread::yield();
      results[static_cast<size_t>(i)] = startVideo(ferrin.port(), ferrin.url("rec/e2e.dav"));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < clients; ++i) {
    const StartResult& r = results[static_cast<size_t>(i)];
    SCOPED_TRACE(i);
    EXPECT_EQ("", r.failure.substr(0, 300));
    if (!r.failure.empty()) continue;
    EXPECT_EQ(r.announcedSeq, r.firstSeq);
    EXPECT_EQ(r.announcedTime, r.firstTime);
  }
  EXPECT_EQ(std::string::npos, ferrin.log().find("out of file range"));
}

// A paused recording leaves its channel's handler waiting: no wake-ups while nothing is to be sent.
TEST_F(FerrinProgram, APausedRecordingLeavesItsChannelHandlerAsleep) {
  FerrinProcess ferrin(dir, {{"FERRIN_MEDIA_ROOT", dir}, {"FERRIN_RTSP_AUTH", "none"}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  const std::string url = ferrin.url("rec/e2e.dav");
  std::string paused;
  std::pair<long, int> before{0, 0}, after{0, 0};
  const StartResult r = startVideo(ferrin.port(), url, [&](int s, const std::string& id) {
    if (id.empty()) return;
    const std::string pause = "PAUSE " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + id + "\r\n\r\n";
    if (!sendAll(s, Bytes(pause.begin(), pause.end()))) return;
    paused = readReplyAmidMedia(s);
    before = handlerSwitches(ferrin.pid());
    // A handler that woke every 5-ms slot would wake a hundred times in this while.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = handlerSwitches(ferrin.pid());
  });
  ASSERT_EQ("", r.failure);
  ASSERT_EQ(0u, paused.find("RTSP/1.0 200")) << paused;
  EXPECT_GE(before.second, 1) << "the session's channel has a handler thread";
  EXPECT_LE(after.first - before.first, 5) << "handler wake-ups while paused";
}

// With few descriptors, clients that hold their sessions either play or are refused at once (503,
// or closed unread when far more than the limit come together): never 404 for a recording that is
// there, never a 200 to PLAY that no media follows. The program raises its soft limit to the hard
// one and plans its connections by what that leaves; a session over RTP/UDP takes two sockets more
// than that plan counts, so with such clients the descriptor table fills.
TEST_F(FerrinProgram, OutOfDescriptorsClientsPlayOrAreToldToComeBackLater) {
  const int clients = 60;
  const struct {
    FerrinTest::OpenFiles files;
    Transport transport;
    const char* logged;
    bool allPlay;
  } cases[] = {
      {{100, 100}, Transport::tcp, "open-file limit 100 (the hard limit)", false},
      {{100, 256}, Transport::tcp, "open-file limit raised from 100 to 256", true},
      {{256, 256}, Transport::udp, "open-file limit 256 (the hard limit)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // The checker's dynamic-type test needs a free descriptor: where the table fills, the program is
    // its build without that test.
    FerrinProcess ferrin(dir, {{"FERRIN_MEDIA_ROOT", dir},
                               {"FERRIN_RTSP_AUTH", "none"},
                               {"FERRIN_MAX_CONNECTIONS", "400"}},
                         c.files, c.transport == Transport::udp ? FERRIN_PROGRAM_FULL_TABLE : FERRIN_PROGRAM);
    ASSERT_TRUE(ferrin.running()) << ferrin.log();
    const std::string limits = readAll("/proc/" + std::to_string(ferrin.pid()) + "/limits");
    const std::string hard = std::to_string(c.files.hard);
    EXPECT_NE(std::string::npos, limits.find("Max open files            " + hard + "                  " + hard)) << limits;
    std::vector<StartResult> results(clients);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0}, done{0};
    // Every client keeps its connection until all have their answer, so no one frees a descriptor.
    auto hold = [&](int, const std::string&) {
      ++done;
      while (done.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < clients) std::this_thread::yield();
        results[static_cast<size_t>(i)] = startVideo(ferrin.port(), ferrin.url("rec/e2e.dav"), hold, c.transport);
      });
    }
    for (std::thread& t : threads) t.join();
    int played = 0, refused = 0;
    for (int i = 0; i < clients; ++i) {
      const StartResult& r = results[static_cast<size_t>(i)];
      if (r.failure.empty()) {
        ++played;
        EXPECT_EQ(r.announcedSeq, r.firstSeq) << i;
      } else if (r.status == 503 || (r.failure.find("DESCRIBE") == 0 && r.status == 0)) {
        // 503, or a connection that came when far too many were there already: closed at once, unread.
        ++refused;
      } else {
        ADD_FAILURE() << "client " << i << ": " << r.failure.substr(0, 300);
      }
    }
    const std::string ended = ferrin.log();
    EXPECT_TRUE(ferrin.running()) << ended.substr(ended.size() > 4000 ? ended.size() - 4000 : 0);
    EXPECT_GT(played, 0);
    if (c.allPlay) EXPECT_EQ(clients, played);
    else EXPECT_GT(refused, 0) << "the limit did not bite";
    const std::string log = ferrin.log();
    EXPECT_NE(std::string::npos, log.find(c.logged)) << log.substr(0, 2000);
  }
}

// Over RTP/UDP ffmpeg reads a socket's RTCP before its RTP and ends at the BYE of the last track:
// every picture and every audio sample must have arrived by then.
TEST_F(FerrinProgram, PlaysARecordingToFfmpegOverUdpToItsLastFrame) {
  FerrinProcess ferrin(dir, {{"FERRIN_MEDIA_ROOT", dir}, {"FERRIN_RTSP_AUTH", "none"}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  const std::vector<std::string> made = frameChecksums(readAll(dir + "/made.md5"));
  ASSERT_EQ(50u, made.size());
  const std::string alaw = readAll(dir + "/a.alaw");
  ASSERT_EQ(16000u, alaw.size());
  const std::string out = dir + "/pulled-udp";
  const int rc = std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -rtsp_transport udp -i '" +
                              ferrin.url("rec/e2e.dav") + "' -map 0:v -f framemd5 " + out + ".md5 -map 0:a -c copy -f alaw " +
                              out + ".alaw 2>" + out + ".err")
                                 .c_str());
  ASSERT_EQ(0, rc) << readAll(out + ".err");
  EXPECT_EQ(made, frameChecksums(readAll(out + ".md5")));
  const std::string pulled = readAll(out + ".alaw");
  EXPECT_EQ(alaw.size(), pulled.size());
  EXPECT_TRUE(pulled == alaw) << "audio differs";
}

TEST_F(FerrinProgram, ServesARecordingLoopedAsTheLiveChannel) {
  FerrinProcess ferrin(dir, {{"FERRIN_LIVE_LOOP", dir + "/rec/e2e.dav"},
                             {"FERRIN_LIVE_LOOP_INTERVAL_MS", "10"},
                             {"FERRIN_RTSP_AUTH", "none"}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  const std::string out = dir + "/pulled-live";
  // A live stream has no end: 80 pictures take the loop round the recording at least once.
  const int rc = std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -rtsp_transport tcp -i '" +
                              ferrin.url("cam/realmonitor?channel=1&subtype=0") +
                              "' -map 0:v -frames:v 80 -f framemd5 " + out + ".md5 2>" + out + ".err")
                                 .c_str());
  ASSERT_EQ(0, rc) << readAll(out + ".err") << ferrin.log();
  const std::vector<std::string> made = frameChecksums(readAll(dir + "/made.md5"));
  const std::vector<std::string> pulled = frameChecksums(readAll(out + ".md5"));
  ASSERT_EQ(80u, pulled.size());
  for (size_t i = 0; i < pulled.size(); ++i)
    EXPECT_NE(made.end(), std::find(made.begin(), made.end(), pulled[i])) << "picture " << i << " is not the recording's";
}

// Viewers come to the live channel and go again, several at a time, each pausing a little between
// its SETUP and its PLAY as players do: every one told 200 gets its packets, also the one that set
// up before another left and played after.
TEST_F(FerrinProgram, ViewersComingAndGoingOnTheLiveChannelAllGetTheirPackets) {
  FerrinProcess ferrin(dir, {{"FERRIN_LIVE_LOOP", dir + "/rec/e2e.dav"},
                             {"FERRIN_LIVE_LOOP_INTERVAL_MS", "10"},
                             {"FERRIN_RTSP_AUTH", "none"},
                             {"FERRIN_MAX_CONNECTIONS", "400"}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  const std::string url = ferrin.url("cam/realmonitor?channel=1&subtype=0");
  const int viewers = 3, visits = 30;
  std::vector<std::vector<std::string>> failures(viewers);
  std::vector<std::thread> threads;
  for (int v = 0; v < viewers; ++v) {
    threads.emplace_back([&, v] {
      for (int k = 0; k < visits; ++k) {
        const StartResult r = startVideo(ferrin.port(), url, nullptr, Transport::tcp, [v, k] {
          std::this_thread::sleep_for(std::chrono::milliseconds((v + k) % 5 * 10));
        });
        if (!r.failure.empty()) failures[v].push_back("visit " + std::to_string(k) + ": " + r.failure.substr(0, 300));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int v = 0; v < viewers; ++v) EXPECT_EQ(std::vector<std::string>(), failures[v]) << "viewer " << v;
  EXPECT_EQ(std::string::npos, ferrin.log().find("channel_map is empty"));
}

TEST_F(FerrinProgram, AsksForADigestLoginUnlessTheSettingsSwitchItOff) {
  const std::string accounts = dir + "/accounts";
  {
    std::ofstream f(accounts);
    f << "viewer:Login to Ferrin:" << StreamAppTest::md5("viewer:Login to Ferrin:s3cret") << "\n";
  }
  ASSERT_EQ(0, ::chmod(accounts.c_str(), 0600));
  FerrinProcess ferrin(dir, {{"FERRIN_MEDIA_ROOT", dir}, {"FERRIN_ACCOUNTS_FILE", accounts}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  EXPECT_TRUE(pull(ferrin.url("rec/e2e.dav"), "tcp", "anonymous").empty());
  EXPECT_NE(std::string::npos, readAll(dir + "/pulled-anonymous.err").find("401"));
  EXPECT_TRUE(pull(ferrin.url("rec/e2e.dav", "viewer:wrong@"), "tcp", "wrong").empty());
  EXPECT_EQ(frameChecksums(readAll(dir + "/made.md5")), pull(ferrin.url("rec/e2e.dav", "viewer:s3cret@"), "tcp", "login"))
      << readAll(dir + "/pulled-login.err");
  // The password never reaches the log.
  EXPECT_EQ(std::string::npos, ferrin.log().find("s3cret"));
}

// Logins are checked against the accounts file, so the program does not start on one that another
// user could have written or put in its place: it names the file and the reason, and ends.
TEST_F(FerrinProgram, StartsOnlyOnAnAccountsFileOfItsOwn) {
  const std::string folder = dir + "/accounts.d";
  const std::string accounts = folder + "/accounts";
  const std::string real = folder + "/real";
  auto write = [](const std::string& path, mode_t mode) {
    std::ofstream(path) << StreamAppTest::AccountsFile::line("viewer", "s3cret");
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  };
  const struct {
    const char* name;
    std::function<void()> make;
    const char* why; // null: it starts
  } cases[] = {
      {"its own, mode 0600", [&] { write(accounts, 0600); }, nullptr},
      {"open to others", [&] { write(accounts, 0644); }, "is open to other users (make it mode 0600)"},
      {"a link to a file of its own",
       [&] {
         write(real, 0600);
         ASSERT_EQ(0, ::symlink(real.c_str(), accounts.c_str()));
       },
       "is a symbolic link"},
      {"another user's",
       [&] {
         write(accounts, 0600);
         ASSERT_EQ(0, ::chown(accounts.c_str(), 65534, 65534));
       },
       "is not a file of this user"},
      {"in a folder anyone may write",
       [&] {
         write(accounts, 0600);
         ASSERT_EQ(0, ::chmod(folder.c_str(), 01777));
       },
       "is in a folder other users can write to"},
      {"in a folder its group may write",
       [&] {
         write(accounts, 0600);
         ASSERT_EQ(0, ::chmod(folder.c_str(), 0770));
       },
       "is in a folder other users can write to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue; // needs the right to give files away
    std::system(("rm -rf " + folder).c_str());
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    c.make();
    FerrinProcess ferrin(dir, {{"FERRIN_MEDIA_ROOT", dir}, {"FERRIN_ACCOUNTS_FILE", accounts}});
    if (!c.why) {
      ASSERT_TRUE(ferrin.running()) << ferrin.log();
      EXPECT_EQ(frameChecksums(readAll(dir + "/made.md5")),
                pull(ferrin.url("rec/e2e.dav", "viewer:s3cret@"), "tcp", "own-accounts"))
          << readAll(dir + "/pulled-own-accounts.err");
      continue;
    }
    for (int i = 0; i < 200 && ferrin.exitStatus() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, ferrin.exitStatus()) << ferrin.log();
    EXPECT_NE(std::string::npos, ferrin.log().find("accounts file " + accounts + " " + c.why + ": not started"))
        << ferrin.log();
  }
  std::system(("rm -rf " + folder).c_str());
}

TEST(StreamAppComponent, RegistersOnceAndForwardsToTheService) {
  using namespace Orvex;
  StreamApp::InitStreamAppComponentLibrary();
  StreamApp::InitStreamAppComponentLibrary();
  // What the encrypting and relayed sources look up when a client asks for them.
  const char* const once[] = {"StreamApp", "ISslSvr", "IStreamSvrStreamParseCreater", "ISvrEncryptCreater",
                              "IClientEncryptCreater", "StreamApp.UdpMediaSender", "Talkback",
                              "HttpTalkbackSvrSession"};
  for (const char* iid : once) EXPECT_EQ(1u, Component::ClassIDList(iid).size()) << iid;
  // Relays of remote devices need the RTSP client behind them.
  EXPECT_NE(nullptr, StreamApp::getRtspClientProvider());
  EXPECT_EQ(2u, Component::ClassIDList("IMulticastService").size());
  EXPECT_LE(2u, Component::ClassIDList(Stream::IStreamSource::interfaceName()).size());

  Component::TComPtr<StreamApp::IStreamApp> app =
      Component::createComponentObject<StreamApp::IStreamApp>(Component::localClassID, Component::localServerInfo);
  ASSERT_TRUE(app);
  EXPECT_EQ("StreamApp", std::string(app->getVersion().name));
  // Reserved operations leave the not-implemented error.
  Infra::setLastError(0);
  EXPECT_EQ(0, app->reserved20());
  EXPECT_EQ(0x10030010, Infra::getLastError());
  EXPECT_EQ(0, app->StopSvr(1)); // nothing runs
  EXPECT_TRUE(app->StopSslSvr(1));
  EXPECT_EQ(-1, app->addUrlMap(-1, 0, "/x", 0));
  EXPECT_EQ(0, app->addUrlMap(2, 1, "/front", 0));
  const int digest = 2, bad = 5;
  EXPECT_TRUE(app->setConfig(1, &digest));
  EXPECT_FALSE(app->setConfig(1, &bad));
  int out = -1;
  EXPECT_TRUE(app->getConfig(1, &out));
  EXPECT_EQ(2, out);
}

TEST(StreamAppComponent, StartingHandsTheConfiguredEncryptionToTheSources) {
  using namespace Orvex;
  const TestKit::ReservedPort held;
  const int port = held.Port();
  setenv("FERRIN_RTSP_PORT", std::to_string(port).c_str(), 1);
  StreamApp::InitStreamAppComponentLibrary();
  Component::TComPtr<StreamApp::IStreamApp> app =
      Component::createComponentObject<StreamApp::IStreamApp>(Component::localClassID, Component::localServerInfo);
  ASSERT_TRUE(app);
  StreamApp::RtspSvrConfigKTRBEncrypt configured;
  ASSERT_TRUE(app->getConfig(StreamApp::RtspSvrConfigId::RtspSvrConfigKTRBEncrypt, &configured));
  // Someone else left other settings in the sources' store: starting puts the server's back.
  StreamApp::RtspSvrConfigKTRBEncrypt stale = configured;
  stale.keyType = configured.keyType == 1 ? 2 : 1;
  stale.psklen = 4;
  std::memcpy(stale.psk, "abcd", 4);
  StreamApp::setRtspSvrConfigKTRBEncrypt(stale);
  ASSERT_EQ(0, StreamApp::startStreamServer(port));
  StreamApp::RtspSvrConfigKTRBEncrypt seen;
  StreamApp::getRtspSvrConfigKTRBEncrypt(seen);
  EXPECT_EQ(0, std::memcmp(&seen, &configured, sizeof seen));
  EXPECT_EQ(0, app->StopSvr(1));
  unsetenv("FERRIN_RTSP_PORT");
}

// A talk connection handed to the program's streaming service, as an embedding application hands
// over what its own listener accepted: the talk is answered, the device's talk audio (PCM from a
// file) arrives as G.711 A-law frames, code for code, and what the client says, A-law and mu-law,
// is decoded sample for sample into the talk output.
TEST(StreamAppComponent, HandedTalkConnectionTalksG711BothWays) {
  using namespace Orvex;
  const std::string dir = makeTempDir("ferrinTalk");
  ASSERT_FALSE(dir.empty());
  // Every A-law code five times over, as the PCM they expand to.
  Bytes codes;
  for (int round = 0; round < 5; ++round)
    for (int c = 0; c < 256; ++c) codes.push_back(static_cast<uint8_t>(c));
  Bytes pcm;
  for (uint8_t c : codes) {
    const int16_t v = audiocodecs::alawToLinear(c);
    pcm.push_back(static_cast<uint8_t>(v & 0xFF));
    pcm.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  ASSERT_TRUE(writeFile(dir + "/talk-source.pcm", pcm));
  const std::string sink = dir + "/talk-sink.pcm";
  const TestKit::ReservedPort held;
  const int port = held.Port();
  setenv("FERRIN_RTSP_PORT", std::to_string(port).c_str(), 1);
  setenv("FERRIN_TALK_SOURCE", (dir + "/talk-source.pcm").c_str(), 1);
  setenv("FERRIN_TALK_SINK", sink.c_str(), 1);
  // The program's network threads, as its entry makes them.
  ASSERT_EQ(0, NetFramework::CNetThread::CreateThreadPool());
  StreamApp::InitStreamAppComponentLibrary();
  Component::TComPtr<StreamApp::IStreamApp> app =
      Component::createComponentObject<StreamApp::IStreamApp>(Component::localClassID, Component::localServerInfo);
  ASSERT_TRUE(app);
  ASSERT_EQ(0, StreamApp::startStreamServer(port));

  // The embedding application's listener.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(listener, 1));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen));
  const int s = connectTo(ntohs(a.sin_port));
  ASSERT_GE(s, 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(accepted, 0);

  const std::string request =
      "POST /videotalk HTTP/1.1\r\nHOST: Talk Server/1.0\r\nUser-Agent:Talk Client\r\nConnection: keep-alive\r\n"
      "Cache-Control: no-cache\r\nContent-Type: Auido/QZAV\r\n\r\n";
  ASSERT_TRUE(sendAll(s, Bytes(request.begin(), request.end())));
  Bytes first;
  ASSERT_TRUE(readExactly(accepted, first, request.size()));
  const std::string firstText(first.begin(), first.end());
  EXPECT_EQ(0, app->probeConnect(firstText.c_str(), static_cast<int>(firstText.size())));
  ASSERT_EQ(0, app->addNewTalkConnect(accepted, firstText.c_str(), static_cast<int>(firstText.size())));

  const std::string reply =
      "HTTP/1.1 200 OK\r\nHOST: Talk Server/1.0\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\n"
      "Content-Type:Audio/QZAV\r\n\r\n";
  Bytes got;
  ASSERT_TRUE(readExactly(s, got, reply.size()));
  ASSERT_EQ(reply, std::string(got.begin(), got.end()));

  // Device to client: whole A-law frames whose codes run on through the source from a frame's start.
  Bytes heard;
  for (int frame = 0; frame < 6; ++frame) {
    Bytes head, payload;
    ASSERT_TRUE(readExactly(s, head, 6));
    ASSERT_EQ('$', head[0]);
    const uint32_t n = uint32_t(head[2]) << 24 | uint32_t(head[3]) << 16 | uint32_t(head[4]) << 8 | head[5];
    ASSERT_GT(n, 32u);
    ASSERT_TRUE(readExactly(s, payload, n));
    ASSERT_EQ("QZAV", std::string(payload.begin(), payload.begin() + 4));
    ASSERT_EQ(0xF0, payload[4]);
    const size_t ext = payload[22];
    ASSERT_EQ(Bytes({0x83, 1, 14, 2}), Bytes(payload.begin() + 24, payload.begin() + 24 + long(ext)));
    heard.insert(heard.end(), payload.begin() + 24 + long(ext), payload.end() - 8);
  }
  ASSERT_FALSE(heard.empty());
  const size_t start = heard[0]; // the first code heard tells where in the source the talk began
  EXPECT_EQ(0u, start % 64) << "frames do not start on a frame boundary";
  Bytes expected;
  for (size_t i = 0; i < heard.size(); ++i) expected.push_back(codes[(start + i) % codes.size()]);
  EXPECT_EQ(expected, heard);

  // Client to device: an A-law frame and a mu-law frame, then the decoded samples in the output.
  Bytes alaw, ulaw;
  for (int c = 0; c < 256; ++c) {
    alaw.push_back(static_cast<uint8_t>(255 - c));
    ulaw.push_back(static_cast<uint8_t>(c));
  }
  const uint32_t packed = packTime(2026, 3, 14, 9, 0, 0);
  ASSERT_TRUE(sendAll(s, talkPacket(qzavFrame(0xF0, packed, 0, 1, audioExt(1, 14, 2), alaw))));
  ASSERT_TRUE(sendAll(s, talkPacket(qzavFrame(0xF0, packed, 40, 2, audioExt(1, 22, 2), ulaw))));
  Bytes samples;
  for (uint8_t c : alaw) {
    const int16_t v = audiocodecs::alawToLinear(c);
    samples.push_back(static_cast<uint8_t>(v & 0xFF));
    samples.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  for (uint8_t c : ulaw) {
    const int16_t v = audiocodecs::ulawToLinear(c);
    samples.push_back(static_cast<uint8_t>(v & 0xFF));
    samples.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  for (int i = 0; i < 100 && readAll(sink).size() < samples.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string out = readAll(sink);
  EXPECT_EQ(std::string(samples.begin(), samples.end()), out);
  // The client hangs up: the session ends itself, and stops the device's talk audio.
  ::close(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, app->StopSvr(1));
  NetFramework::CNetThread::DestroyThreadPool();
  unsetenv("FERRIN_RTSP_PORT");
  unsetenv("FERRIN_TALK_SOURCE");
  unsetenv("FERRIN_TALK_SINK");
  std::system(("rm -rf " + dir).c_str());
}
