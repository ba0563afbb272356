// The server session against real clients: ffprobe and ffmpeg pull a served recording over RTSP and
// every decoded picture must match what was recorded.
#include "AuthFixture.h"
#include "LogCapture.h"
#include "SessionClient.h"
#include "Utils/Base64.h"

#include <sstream>

using namespace SourcesTest;
using namespace SessionTest;

namespace {

struct TransportCase {
  const char* name;
  const char* option;
};

} // namespace

TEST_F(ServedSession, FfmpegPullsEveryPictureOverEachTransport) {
  const TransportCase cases[] = {{"tcp", "-rtsp_transport tcp"}, {"udp", "-rtsp_transport udp"},
                                  {"http", "-rtsp_transport http"}};
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionServer server;
    const std::string url = server.url("rec/e2e.dav");
    const std::string probe = dir + "/probe-" + c.name;
    ASSERT_EQ(0, std::system(("timeout 60 ffprobe -v error " + std::string(c.option) +
                              " -show_entries stream=codec_name,width,height,sample_rate,channels -of compact=p=0 '" +
                              url + "' > " + probe + ".txt 2>" + probe + ".err").c_str()))
        << readAll(probe + ".err");
    const std::string described = readAll(probe + ".txt");
    EXPECT_NE(std::string::npos, described.find("codec_name=h264|width=320|height=240")) << described;
    EXPECT_NE(std::string::npos, described.find("codec_name=pcm_alaw|sample_rate=8000|channels=1")) << described;

    const std::string pulled = dir + "/pulled-" + c.name;
    ASSERT_EQ(0, std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y " + std::string(c.option) +
                              " -i '" + url + "' -map 0:v -f framemd5 " + pulled + ".md5 2>" + pulled + ".err")
                                 .c_str()))
        << readAll(pulled + ".err");
    const std::vector<std::string> made = frameChecksums(readAll(dir + "/made.md5"));
    ASSERT_EQ(50u, made.size());
    EXPECT_EQ(made, frameChecksums(readAll(pulled + ".md5")));
  }
}

TEST_F(ServedSession, GstreamerRtspsrcReceivesEveryPicture) {
  if (std::system("gst-inspect-1.0 rtspsrc > /dev/null 2>&1") != 0) GTEST_SKIP() << "rtspsrc not installed";
  SessionServer server;
  const std::string out = dir + "/gst";
  // The depayloaded stream as Annex B bytes; ffmpeg decodes it for the comparison.
  std::system(("timeout 60 gst-launch-1.0 -q rtspsrc location='" + server.url("rec/e2e.dav") +
               "' protocols=tcp latency=0 ! rtph264depay ! video/x-h264,stream-format=byte-stream ! filesink location=" + out +
               ".h264 > " + out + ".err 2>&1").c_str());
  ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f h264 -i " + out +
                            ".h264 -f framemd5 " + out + ".md5").c_str()))
      << readAll(out + ".err");
  const std::vector<std::string> made = frameChecksums(readAll(dir + "/made.md5"));
  const std::vector<std::string> got = frameChecksums(readAll(out + ".md5"));
  // The recording's end must not cut what the client has not read yet.
  EXPECT_EQ(made, got) << readAll(out + ".err");
}


TEST_F(ServedSession, RequestsAreAnsweredByTheirHandlers) {
  SessionServer server;
  const std::string url = server.url("rec/e2e.dav");
  const std::string tcp01 = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
  const struct {
    const char* name;
    std::string setupUrl;
    std::string transport;
    int status;
    const char* inReply;
  } cases[] = {
      {"track 8", url + "/trackID=8", tcp01, 451, ""},
      {"no track number", url, tcp01, 451, ""},
      {"private UDP profile", url + "/trackID=0", "Transport: RTP/AVP/QZTP;unicast;client_port=5000-5001\r\n", 461, ""},
      // The reply names the server's channels for the track, whatever the client asked for.
      {"channels of track 1", url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n", 200,
       "interleaved=2-3"},
      {"udp pair", url + "/trackID=0", "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n", 200, "server_port="},
  };
  const std::string udp = "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    const std::string described = client.ask(request("DESCRIBE", url, 1));
    ASSERT_EQ(200, statusOf(described)) << described;
    EXPECT_NE(std::string::npos, described.find("application/sdp"));
    const std::string reply = client.ask(request("SETUP", c.setupUrl, 2, c.transport));
    EXPECT_EQ(c.status, statusOf(reply)) << reply;
    EXPECT_NE(std::string::npos, reply.find(c.inReply)) << reply;
  }

  // A repeated UDP SETUP of a track keeps its even pair and names it again.
  {
    RawClient client(server.port());
    ASSERT_EQ(200, statusOf(client.ask(request("DESCRIBE", url, 1))));
    const std::string first = client.ask(request("SETUP", url + "/trackID=0", 2, udp));
    const std::string second =
        client.ask(request("SETUP", url + "/trackID=0", 3, udp + "Session: " + sessionOf(first) + "\r\n"));
    const size_t at = first.find("server_port=");
    ASSERT_NE(std::string::npos, at) << first;
    const std::string ports = first.substr(at, first.find_first_of(";\r", at) - at);
    EXPECT_EQ(0, std::atoi(ports.c_str() + 12) % 2) << ports;
    EXPECT_NE(std::string::npos, second.find(ports)) << second;
  }

  // Unknown recordings, and the rest of a session's life: PAUSE of a recording, then TEARDOWN.
  RawClient missing(server.port());
  EXPECT_EQ(404, statusOf(missing.ask(request("DESCRIBE", server.url("rec/none.dav"), 1))));

  RawClient client(server.port());
  ASSERT_EQ(200, statusOf(client.ask(request("DESCRIBE", url, 1))));
  const std::string setup = client.ask(request("SETUP", url + "/trackID=0", 2, tcp01));
  ASSERT_EQ(200, statusOf(setup)) << setup;
  const std::string session = "Session: " + sessionOf(setup) + "\r\n";
  EXPECT_EQ(200, statusOf(client.ask(request("PLAY", url, 3, session))));
  EXPECT_EQ(200, statusOf(client.ask(request("PAUSE", url, 4, session))));
  EXPECT_EQ(200, statusOf(client.ask(request("SET_PARAMETER", url, 5, session))));
  EXPECT_EQ(200, statusOf(client.ask(request("TEARDOWN", url, 6, session))));
  EXPECT_EQ("", client.ask(request("OPTIONS", url, 7))); // the connection has ended
}


// Clients that let the recording end on its own get every packet of it: one that reads nothing while
// it plays and keeps talking to the server, and one whose UDP track is paced by the server.
TEST_F(ServedSession, TheRecordingsEndCutsNothingShort) {
  SvrSessionConfig config;
  config.udpSendStrategy = 1; // smoothed pacing for UDP tracks
  SessionServer server(config);
  const std::string url = server.url("rec/e2e.dav");
  // The video packets a client receives; -1 when the exchange failed.
  auto pull = [&](const char* how) {
    const std::string mode = how;
    RawClient client(server.port());
    if (statusOf(client.ask(request("DESCRIBE", url, 1))) != 200) return -1;
    int udp = -1;
    std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    if (mode == "udp") {
      udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        return -1;
      }
      const int port = ntohs(a.sin_port);
      transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) +
                  "\r\n";
    }
    const std::string setup = client.ask(request("SETUP", url + "/trackID=0", 2, transport));
    const std::string session = "Session: " + sessionOf(setup) + "\r\n";
    if (statusOf(client.ask(request("PLAY", url, 3, session))) != 200) return -1;
    if (mode == "slow") {
      // A receiver report and a keep-alive the server may never read, then nothing until the end.
      const char rr[] = {'$', 1, 0, 8, char(0x80), char(201), 0, 1, 0, 0, 0, 1};
      client.put(std::string(rr, sizeof rr));
      std::this_thread::sleep_for(std::chrono::milliseconds(2600));
      client.put(request("GET_PARAMETER", url, 4, session));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::string bytes = client.rest(); // until the server ends the session
    if (bytes.find("<error>") != std::string::npos) return -2;
    if (udp < 0) return packetsOn(bytes, 0);
    int count = 0;
    char buf[2048];
    timeval tv{0, 300000};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (::recv(udp, buf, sizeof buf, 0) > 0) ++count;
    ::close(udp);
    return count;
  };
  const int whole = pull("fast");
  ASSERT_GT(whole, 50);
  for (const char* how : {"slow", "udp"}) EXPECT_EQ(whole, pull(how)) << how;
}

TEST_F(ServedSession, EveryRequestNamingAChannelIsCheckedAgainstTheAccount) {
  StreamAppTest::AccountsFile accounts;
  accounts.write(StreamAppTest::AccountsFile::line("carol", "secret", "Monitor_02,Replay_01"));
  SvrSessionConfig config;
  config.rtspAuthType = authTypeBasic;
  SessionServer server(config);
  const std::string mine = server.url("cam/realmonitor?channel=2&subtype=0");
  const std::string other = server.url("cam/realmonitor?channel=1&subtype=0");
  const std::string carol = "Authorization: Basic Y2Fyb2w6c2VjcmV0\r\n"; // carol:secret

  RawClient anonymous(server.port());
  const std::string challenge = anonymous.ask(request("OPTIONS", mine, 1));
  EXPECT_EQ(401, statusOf(challenge));
  EXPECT_NE(std::string::npos, challenge.find("WWW-Authenticate: Basic")) << challenge;

  // A first request on her own channel does not open another channel to her.
  RawClient client(server.port());
  EXPECT_EQ(200, statusOf(client.ask(request("OPTIONS", mine, 1, carol))));
  EXPECT_EQ(401, statusOf(client.ask(request("DESCRIBE", other, 2, carol))));
}

TEST_F(ServedSession, AnIdleClientIsProbedAndThenDropped) {
  SvrSessionConfig config;
  config.sessionTimeout = 1;
  SessionServer server(config);
  RawClient client(server.port());
  ASSERT_EQ(200, statusOf(client.ask(request("OPTIONS", server.url("rec/e2e.dav"), 1))));
  ASSERT_NE(nullptr, CSessionAliveTimer::sharedTick());
  // Within the time-out the expiry asks the client whether it is still there.
  CSessionAliveTimer::sharedTick()->handle_timeout(0);
  const std::string probe = client.ask("");
  EXPECT_EQ(0u, probe.find("OPTIONS rtsp://127.0.0.1:")) << probe;
  EXPECT_NE(std::string::npos, probe.find("User-Agent: Rtsp Server/3.0")) << probe;
  // No answer within the time-out ends the session and its connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  CSessionAliveTimer::sharedTick()->handle_timeout(0);
  // Probes the shared tick sent on its own in between may come first.
  int probes = 0;
  for (std::string more = client.ask(""); !more.empty() && probes < 5; more = client.ask("")) {
    EXPECT_EQ(0u, more.find("OPTIONS ")) << more;
    ++probes;
  }
  EXPECT_LT(probes, 5);
  EXPECT_GE(server.reap(), 1);
}

TEST_F(ServedSession, TunnelConnectionsArePairedByTheirCookie) {
  SessionServer server;
  auto head = [](const char* method, const char* cookie) {
    return std::string(method) + " /rec/e2e.dav HTTP/1.0\r\nx-sessioncookie: " + cookie +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
  };
  // A POST that no GET announced, and a second GET with a cookie in use, get nothing and are closed.
  RawClient stray(server.port());
  EXPECT_EQ("", stray.ask(head("POST", "nobody")));
  RawClient get(server.port());
  const std::string opened = get.ask(head("GET", "c1"));
  EXPECT_EQ(0u, opened.find("HTTP/1.0 200 OK\r\n")) << opened;
  EXPECT_NE(std::string::npos, opened.find("application/x-rtsp-tunnelled")) << opened;
  RawClient again(server.port());
  EXPECT_EQ("", again.ask(head("GET", "c1")));

  // The POST body is the request in base64; its reply comes back on the GET connection.
  auto encoded = [&](int cseq) {
    const std::string options = request("OPTIONS", server.url("rec/e2e.dav"), cseq);
    std::vector<char> b64(options.size() * 2 + 8);
    Orvex::Utils::base64Encode(b64.data(), reinterpret_cast<const unsigned char*>(options.data()),
                               static_cast<int>(options.size()));
    return std::string(b64.data());
  };
  // A POST from another host with the right cookie is refused and the tunnel is gone with it.
  {
    SessionServer other;
    RawClient otherGet(other.port());
    ASSERT_EQ(0u, otherGet.ask(head("GET", "c2")).find("HTTP/1.0 200 OK"));
    RawClient intruder(other.port(), "127.0.0.2");
    intruder.put(head("POST", "c2") + encoded(1));
    EXPECT_EQ("", otherGet.ask(""));
  }

  RawClient post(server.port());
  post.put(head("POST", "c1") + encoded(1)); // nothing comes back on the POST side
  const std::string reply = get.ask("");
  EXPECT_EQ(200, statusOf(reply)) << reply;
  EXPECT_NE(std::string::npos, reply.find("Public: OPTIONS, DESCRIBE")) << reply;

  // Two requests in one body, cut in the middle of a base64 quantum: both are answered.
  const std::string two = encoded(2) + encoded(3);
  post.put(two.substr(0, 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  post.put(two.substr(7));
  EXPECT_NE(std::string::npos, get.ask("").find("CSeq: 2\r\n"));
  EXPECT_NE(std::string::npos, get.ask("").find("CSeq: 3\r\n"));
}


// A POST whose request ends the tunnel's session (here a SETUP before any DESCRIBE) ends the tunnel:
// its cookie is free again, and no later POST of it reaches the ended session. While the tunnel runs
// a second POST of its cookie is refused and reaches nothing.
TEST_F(ServedSession, ATunnelWhoseSessionEndsIsForgotten) {
  SessionServer server;
  auto head = [](const char* method, const char* cookie) {
    return std::string(method) + " /rec/e2e.dav HTTP/1.0\r\nx-sessioncookie: " + cookie +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
  };
  auto encoded = [&](const std::string& text) {
    std::vector<char> b64(text.size() * 2 + 8);
    Orvex::Utils::base64Encode(b64.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
    return std::string(b64.data());
  };
  RawClient get(server.port());
  ASSERT_EQ(0u, get.ask(head("GET", "c7")).find("HTTP/1.0 200 OK"));
  RawClient post(server.port());
  post.put(head("POST", "c7") + encoded(request("OPTIONS", server.url("rec/e2e.dav"), 1)));
  ASSERT_EQ(200, statusOf(get.ask("")));
  RawClient second(server.port());
  second.put(head("POST", "c7") + encoded(request("OPTIONS", server.url("rec/e2e.dav"), 2)));
  EXPECT_TRUE(second.closedWithin(5000)); // refused
  post.put(encoded(request("SETUP", server.url("rec/e2e.dav/trackID=0"), 3)));
  const std::string ended = get.ask("");
  EXPECT_EQ(455, statusOf(ended)) << ended; // the refused POST's OPTIONS got no answer
  EXPECT_EQ(std::string::npos, ended.find("CSeq: 2\r\n")) << ended;
  // The reply may come before the ended session has handed itself back; a GET until then is refused.
  bool reopened = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !reopened && std::chrono::steady_clock::now() < until;) {
    RawClient next(server.port());
    reopened = next.ask(head("GET", "c7")).find("HTTP/1.0 200 OK") == 0;
  }
  EXPECT_TRUE(reopened);
}

// Refused tunnel requests are logged by their head alone: the base64 body holds the client's requests
// with their credentials, and a credential in the head is masked.
TEST_F(ServedSession, RefusedTunnelRequestsLogNoCredentials) {
  SessionServer server;
  const std::string basic = "Y2Fyb2w6c2VjcmV0"; // carol:secret
  const std::string options =
      request("OPTIONS", server.url("rec/e2e.dav"), 1, "Authorization: Basic " + basic + "\r\n");
  std::vector<char> b64(options.size() * 2 + 8);
  Orvex::Utils::base64Encode(b64.data(), reinterpret_cast<const unsigned char*>(options.data()),
                             static_cast<int>(options.size()));
  const std::string body(b64.data());
  auto head = [&](const char* method, const char* cookie) {
    std::string h = std::string(method) + " /rec/e2e.dav HTTP/1.0\r\n";
    if (cookie) h += std::string("x-sessioncookie: ") + cookie + "\r\n";
    return h + "Authorization: Basic " + basic + "\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
  };
  StreamSvrTest::LogCapture log;
  const struct {
    const char* name;
    std::string text;
    const char* logged;
  } cases[] = {
      {"POST without its GET", head("POST", "nobody") + body, "handle_http_request failed"},
      {"POST without a cookie", head("POST", nullptr) + body, "http parse failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    EXPECT_EQ("", client.ask(c.text));
    for (int i = 0; i < 100 && log.count(c.logged) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(log.count(c.logged), 1);
  }
  // A POST from another host fails the session it would have opened.
  RawClient get(server.port());
  ASSERT_EQ(0u, get.ask(head("GET", "c3")).find("HTTP/1.0 200 OK"));
  RawClient intruder(server.port(), "127.0.0.2");
  intruder.put(head("POST", "c3") + body);
  EXPECT_EQ("", get.ask(""));
  for (int i = 0; i < 100 && log.count("init failed for mesg") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(log.count("init failed for mesg"), 1);
  const std::string all = log.all();
  EXPECT_EQ(std::string::npos, all.find(basic)) << all;
  EXPECT_EQ(std::string::npos, all.find(body.substr(0, 24))) << all;
}

// A SETUP over UDP takes a free pair wherever its search starts: a start at the top of the range,
// where the ports above it are few or taken, goes round to the free pairs below.
TEST(ServerPortPair, AnyStartFindsAFreePairInTheRange) {
  auto boundPort = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
  };
  // The top pair is held, whether by this test or by another socket of the machine.
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in top{};
  top.sin_family = AF_INET;
  top.sin_port = htons(49998);
  ::bind(held, reinterpret_cast<sockaddr*>(&top), sizeof top);
  for (const int first : {20000, 34567, 49998, 49999, 50000}) {
    SCOPED_TRACE(first);
    int rtp = -1, rtcp = -1, port = 0;
    ASSERT_EQ(0, CSvrSessionBase::bindPortPair(false, first, rtp, rtcp, port));
    EXPECT_EQ(0, port % 2);
    EXPECT_GE(port, 20000);
    EXPECT_LT(port, 50000);
    EXPECT_NE(49998, port);
    EXPECT_EQ(port, boundPort(rtp));
    EXPECT_EQ(port + 1, boundPort(rtcp));
    ::close(rtp);
    ::close(rtcp);
  }
  ::close(held);
}
