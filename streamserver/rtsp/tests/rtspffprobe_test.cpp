// ffprobe as an outside RTSP client against a small server made of our grammar and server state
// machine: its requests must frame and parse, and our replies must carry it from OPTIONS through
// DESCRIBE and SETUP to PLAY, after which the H.264 packets sent on the channels our SETUP reply named
// must decode to the picture ffmpeg encoded. With an authentication module in front, ffprobe logs in
// with the credentials of its URL by Basic or Digest, as its own HTTP authentication computes them.
#include "AuthFixture.h"
#include "LogCapture.h"
#include "StreamApp/AuthModule.h"
#include "StreamApp/RtspRspParser.h"
#include "StreamApp/RtspStateMachine.h"

#include "NetFramework/NetHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::StreamApp;
using Orvex::NetFramework::CNetThread;

namespace {

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string rather
// than an error, so callers see the failure only through their own checks on the text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The address leaves the port at zero, so the kernel picks a free one and getsockname reads it
// back into port in host byte order. On failure the result is -1, no descriptor is left open and
// port is unchanged.
int boundSocket(int type, int& port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// send may accept only part of the data, so the loop advances by what was taken until nothing is
// left. MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
// without it SIGPIPE would end the whole test process.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One RTSP connection served by the grammar and the state machine, authenticated by auth when given.
class Harness : public CRtspSvrSession_IF {
public:
  // Takes over auth, which the destructor releases, but not fd or udpFd: those stay the caller's
  // to close and must outlive the harness.
  Harness(int fd, const std::string& sdp, const std::vector<std::string>& packets, int udpFd, int udpPort,
          CAuthModule* auth = nullptr)
      : m_fd(fd), m_sdp(sdp), m_packets(packets), m_udpFd(udpFd), m_udpPort(udpPort), m_auth(auth) {
    m_machine = new CServerStateMachine(this);
  }
  ~Harness() override {
    m_machine->close();
    m_machine->Close();
    if (m_auth) m_auth->release();
  }

  // Reads the connection until the client closes it; client RTCP ('$' packets) is skipped.
  void run() {
    // TCP keeps no message boundaries, so bytes gather here until they make a whole message; one
    // recv may bring half a request or several.
    std::string held;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      held.append(buf, static_cast<size_t>(n));
      // Drains every complete message already held before blocking in recv again, since the client
      // may be waiting for a reply to one of them.
      for (;;) {
        if (!held.empty() && held[0] == '$') {
          if (held.size() < 4) break;
          // An interleaved packet is '$', a channel byte and a 16-bit big-endian length before the
          // payload: length bytes 0x00 0x1C give 4 + 28 = 32 bytes to drop. The unsigned casts
          // keep bytes from 0x80 up from turning negative.
          const size_t len = 4 + ((static_cast<unsigned char>(held[2]) << 8) | static_cast<unsigned char>(held[3]));
          if (held.size() < len) break;
          held.erase(0, len);
          continue;
        }
        RtspMessageHead head;
        // Goes in as the number of bytes held; after preParse it is used as the length of the one
        // request at the front.
        int length = static_cast<int>(held.size());
        const int kind = m_framer.preParse(held.data(), length, head);
        if (kind == rtspIncomplete) break;
        // Anything that frames as neither incomplete nor a request ends the connection, and its
        // first 40 bytes go into the events, so a failed comparison in the test shows what
        // arrived.
        if (kind != rtspRequest) {
          record("bad:" + held.substr(0, 40));
          return;
        }
        // The copy holds exactly one request, so the text passed on through c_str() ends where the
        // request ends, even when the next one is already in held.
        const std::string message = held.substr(0, static_cast<size_t>(length));
        held.erase(0, static_cast<size_t>(length));
        m_machine->postRequest(message.c_str(), head.cseq, head.method);
      }
    }
  }

  // The status passes through parsing and authentication, each of which runs only while it is
  // still 200, so the first step to fail decides the reply. The outcome is recorded before the
  // reply is asked for, and the reply fields are filled only for a request that succeeded.
  int handleRequest(int cseq, int status, int method, const char* message) override {
    if (status == 200) status = m_parser.parseRequest(message, m_info, cseq, method);
    if (status == 200 && !authorised(method, message)) status = 401;
    record(std::string(Orvex::StreamSvr::getRtspMethodName(method)) + " " + std::to_string(status));
    if (status == 200 && method == rtspDescribe) {
      m_info.describeReply.contentType = "application/sdp";
      m_info.describeReply.body = m_sdp;
    }
    if (status == 200 && method == rtspSetup) {
      ReplyTrackEntry& track = m_info.replyTracks.back();
      // Kept for sendMedia, which needs the client's channels or ports once PLAY arrives.
      m_transport = track.transport;
      if (track.transport.type == rtspTransUdp) {
        // The RTP datagrams leave from m_udpFd, so the SETUP reply has to name the port that
        // socket is bound to.
        track.transport.serverPair[0] = m_udpPort;
        track.transport.serverPair[1] = m_udpPort + 1;
      }
      track.timeout = 60;
    }
    if (status == 200 && method == rtspPlay) m_info.playReply.rtpInfo = {{0, 0, 0}};
    m_machine->reply(cseq, method, status, 1);
    // Media starts only after the reply to PLAY has been handed to the state machine.
    if (status == 200 && method == rtspPlay) sendMedia();
    return 0;
  }

  // A 200 reply is built for its method from what handleRequest left in m_info; any other status
  // gets the generic form, which is given the same m_info and with it the challenge header set by
  // authorised.
  int sendResponse(int cseq, int method, int status) override {
    char* text = status == 200 ? m_parser.getReply(status, method, cseq, m_info)
                               : m_parser.getGenericReply(cseq, status, m_info);
    if (!text) return -1;
    // Held for the whole reply, so that no interleaved media frame can land in the middle of its
    // text.
    std::lock_guard<std::mutex> g(m_sendLock);
    sendAll(m_fd, text, std::strlen(text));
    delete[] text;
    return 0;
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_eventLock);
    return m_events;
  }
  RtspTransportInfo transport() {
    std::lock_guard<std::mutex> g(m_eventLock);
    return m_transport;
  }

private:
  // The module's checks in the order a server session makes them: the request's URL and channel, a
  // challenge while no credentials come, then their verification until one is accepted.
  bool authorised(int method, const char* message) {
    // One accepted login covers the rest of the connection, so credentials are not verified again
    // on later requests. TEARDOWN passes even without a login.
    if (!m_auth || m_authorised || method == rtspTeardown) return true;
    const std::string url = CRtspRspParser::requestUrl(message);
    CRtspUrlParser stream;
    stream.parseUrl(url.c_str());
    m_auth->setRequest(url, AuthChannelInfo::of(stream));
    const char* header = std::strstr(message, "Authorization:");
    if (!header) {
      std::string challenge;
      // A result of zero or less leaves no challenge to send, and the request goes through without
      // credentials.
      if (m_auth->challenge(challenge) <= 0) return true;
      m_info.commonHeaders = {{"WWW-Authenticate", challenge, 'a'}};
      return false;
    }
    // Skips the 14 characters of "Authorization:" and then the blanks, and stops at the line end:
    // "Authorization: Basic abc" followed by CRLF leaves "Basic abc".
    header += 14;
    header += std::strspn(header, " ");
    std::string value(header, std::strcspn(header, "\r\n"));
    // A Digest response is computed over the request method as well, which the header itself does
    // not carry, so it is added here for verify.
    if (value.find("Digest") != std::string::npos) {
      value += "Method=\"" + std::string(Orvex::StreamSvr::getRtspMethodName(method)) + "\"";
    }
    m_authorised = m_auth->verify(&value, "127.0.0.1") == 0;
    return m_authorised;
  }

  void record(const std::string& e) {
    std::lock_guard<std::mutex> g(m_eventLock);
    m_events.push_back(e);
  }
  // The packets on the channel or port the client asked for in its SETUP.
  void sendMedia() {
    for (const std::string& p : m_packets) {
      if (m_transport.type == rtspTransTcp) {
        // Builds the same frame that run skips on the way in: a 1200-byte packet is 0x04B0, so its
        // length bytes are 0x04 and 0xB0.
        std::string framed = "$";
        framed += static_cast<char>(m_transport.clientPair[0]);
        framed += static_cast<char>(p.size() >> 8);
        framed += static_cast<char>(p.size() & 0xFF);
        framed += p;
        // Taken for each frame rather than for the whole stream, so a reply can go out between two
        // packets but never inside one.
        std::lock_guard<std::mutex> g(m_sendLock);
        sendAll(m_fd, framed.data(), framed.size());
      } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(m_transport.clientPair[0]));
        ::sendto(m_udpFd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Spreads the datagrams out, because UDP drops what the receiver's buffer cannot hold and
        // nothing here sends it again.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }

  int m_fd;
  std::string m_sdp;
  std::vector<std::string> m_packets;
  int m_udpFd;
  int m_udpPort;
  // Used only by run to cut the byte stream into requests; m_parser reads their content and builds
  // the replies.
  CRtspParser m_framer;
  CRtspRspParser m_parser;
  // Carries what parsing and handleRequest set over to sendResponse, which builds the reply from
  // it.
  RtspSessionInfo m_info;
  CServerStateMachine* m_machine;
  // Guards writes to m_fd, which replies and interleaved media share.
  std::mutex m_sendLock;
  std::mutex m_eventLock;
  std::vector<std::string> m_events;
  RtspTransportInfo m_transport;
  CAuthModule* m_auth;
  bool m_authorised = false;
};

// What one ffprobe run left behind. rc stays -1 when the sockets could not be set up; otherwise it
// is the status std::system returned, 0 for success.
struct ProbeResult {
  int rc = -1;
  std::string output;
  std::string errors;
  std::vector<std::string> events;
  RtspTransportInfo transport;
};

// The parameter is the transport name, handed unchanged to ffprobe's -rtsp_transport option. The
// captured packets and their description are made once and replayed in every test.
class FfprobeClient : public ::testing::TestWithParam<const char*> {
protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(0, CNetThread::CreateThreadPool());
    char tmpl[] = "/tmp/rtspffXXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    s_dir = tmpl;
    // ffmpeg encodes a test picture and sends it as RTP to a port of ours; RTCP goes there too.
    int port = 0;
    // Bound before ffmpeg starts, so that its first packets already have somewhere to go.
    const int udp = boundSocket(SOCK_DGRAM, port);
    ASSERT_GE(udp, 0);
    // Nothing is read until ffmpeg has exited, so the whole stream has to wait in the socket's
    // buffer; 4 << 20 asks for 4 MiB.
    int big = 4 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Ten frames with a group size of ten make a short stream that a client can decode from its
    // first packet. Packets of at most 1200 bytes fit the 2048-byte read buffer below.
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 "
                            "-frames:v 10 -c:v libx264 -g 10 -f rtp -sdp_file " + s_dir + "/out.sdp "
                            "'rtp://127.0.0.1:" + std::to_string(port) + "?rtcpport=" + std::to_string(port) +
                            "&pkt_size=1200' 2>" + s_dir + "/err.txt";
    ASSERT_EQ(0, std::system(cmd.c_str())) << readFile(s_dir + "/err.txt");
    // With ffmpeg finished, 200 ms without a packet means that the queue is empty, and the
    // timed-out recv ends the loop.
    timeval tv{0, 200000};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    for (;;) {
      const ssize_t n = ::recv(udp, buf, sizeof buf, 0);
      if (n <= 0) break;
      // RTP and RTCP arrive on the same port and are told apart by the second byte. RTCP has its
      // packet type there, 200 to 204, while RTP has the marker bit and payload type: type 96
      // reads as 96, or as 224 with the marker set. Packets shorter than the 12-byte RTP header
      // are dropped too.
      const unsigned pt = static_cast<unsigned char>(buf[1]);
      if (n >= 12 && (pt < 200 || pt > 204)) s_packets.emplace_back(buf, static_cast<size_t>(n));
    }
    ::close(udp);
    // The session description names its track as our server does.
    s_sdp = readFile(s_dir + "/out.sdp");
    const size_t rtpmap = s_sdp.find("a=rtpmap:");
    ASSERT_NE(std::string::npos, rtpmap);
    // Inserted just before the rtpmap line, it falls inside the media section, where a client
    // looks for the name to add to the URL of its SETUP.
    s_sdp.insert(rtpmap, "a=control:trackID=0\r\n");
  }
  static void TearDownTestSuite() {
    CNetThread::DestroyThreadPool();
    std::system(("rm -rf " + s_dir).c_str());
  }

  static ProbeResult probe(const std::string& transport, const std::string& credentials, CAuthModule* auth);

  static std::string s_dir;
  static std::string s_sdp;
  static std::vector<std::string> s_packets;
};

std::string FfprobeClient::s_dir;
std::string FfprobeClient::s_sdp;
std::vector<std::string> FfprobeClient::s_packets;

} // namespace

// ffprobe over transport against one harness connection; auth (taken over) in front when given.
ProbeResult FfprobeClient::probe(const std::string& transport, const std::string& credentials, CAuthModule* auth) {
  ProbeResult r;
  int port = 0;
  const int listener = boundSocket(SOCK_STREAM, port);
  int udpPort = 0;
  const int udp = boundSocket(SOCK_DGRAM, udpPort);
  if (listener < 0 || udp < 0 || ::listen(listener, 1) != 0) {
    // probe owns auth until a harness takes it, so each way out without a harness has to release
    // it.
    if (auth) auth->release();
    return r;
  }
  Harness* harness = nullptr;
  // std::system blocks this thread until ffprobe exits, so the connection must be served from
  // another one.
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    // Allocated here but deleted by probe after the join, because its events and transport are
    // read once the connection is over.
    harness = new Harness(fd, s_sdp, s_packets, udp, udpPort, auth);
    harness->run();
    ::close(fd);
  });

  // Credentials come with their own '@', so "alice:wonder@" goes straight before the host and an
  // empty string gives a plain URL. The '&' in the query is why the command puts the URL in
  // quotes.
  const std::string url = "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port) +
                          "/cam/realmonitor?channel=1&subtype=0";
  const std::string out = s_dir + "/probe-" + transport + ".txt";
  const std::string cmd = "ffprobe -v error -rtsp_transport " + transport +
                          " -timeout 1500000 -show_entries stream=codec_name,width,height -of csv=p=0 '" + url +
                          "' >" + out + " 2>" + out + ".err";
  r.rc = std::system(cmd.c_str());
  // harness is written by the server thread and may be read only after this join.
  server.join();
  ::close(listener);
  ::close(udp);
  if (harness) {
    r.events = harness->events();
    r.transport = harness->transport();
    delete harness;
  } else if (auth) {
    // The accept failed, so no harness took the module over.
    auth->release();
  }
  r.output = readFile(out);
  r.errors = readFile(out + ".err");
  return r;
}

TEST_P(FfprobeClient, PlaysTheStreamThroughOurReplies) {
  StreamSvrTest::LogCapture quiet;
  // Stops here if the capture brought too little, before a poor stream could look like a fault in
  // the replies.
  ASSERT_GT(s_packets.size(), 10u);
  const ProbeResult r = probe(GetParam(), "", nullptr);
  const std::vector<std::string>& events = r.events;
  const RtspTransportInfo& transport = r.transport;

  EXPECT_EQ(0, r.rc) << r.errors;
  // The picture decoded from the packets on the channels our SETUP reply confirmed.
  EXPECT_EQ("h264,320,240\n", r.output) << r.errors;
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ("OPTIONS 200", events[0]);
  EXPECT_EQ("DESCRIBE 200", events[1]);
  EXPECT_EQ("SETUP 200", events[2]);
  EXPECT_EQ("PLAY 200", events[3]);
  // TEARDOWN is optional here, as a client may simply close the connection, but when it comes it
  // must succeed.
  if (events.size() > 4) {
    EXPECT_EQ("TEARDOWN 200", events[4]);
  }
  EXPECT_EQ(std::string(GetParam()) == "tcp" ? rtspTransTcp : rtspTransUdp, transport.type);
  // RTP and RTCP use neighbouring channels or ports, such as 0 and 1 over TCP.
  EXPECT_EQ(transport.clientPair[0] + 1, transport.clientPair[1]);
}

TEST_P(FfprobeClient, LogsInWithTheCredentialsOfItsUrl) {
  StreamSvrTest::LogCapture quiet;
  StreamAppTest::AccountsFile accounts;
  // Each row sets the scheme, the user part of the URL, the rights stored for alice and whether
  // the stream should play. Her stored password is "wonder" throughout, so "wander" is the wrong
  // one.
  const struct {
    int type;
    const char* credentials;
    const char* rights;
    bool plays;
  } cases[] = {
      {authTypeDigest, "alice:wonder@", "", true},
      {authTypeDigest, "alice:wander@", "", false},
      {authTypeDigest, "alice:wonder@", "Monitor_02", false}, // no right on channel 1
      {authTypeDigest, "", "", false},
      {authTypeBasic, "alice:wonder@", "Monitor_01", true},
      {authTypeBasic, "alice:wander@", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.credentials + " " + c.rights);
    // The account is rewritten before the module for this case is created, so the rights of the
    // previous row do not carry over.
    accounts.write(StreamAppTest::AccountsFile::line("alice", "wonder", c.rights));
    const ProbeResult r = probe(GetParam(), c.credentials, createAuthModule(authAccountRtsp, c.type));
    ASSERT_GE(r.events.size(), 2u) << r.errors;
    // The first request is challenged; ffprobe answers it with its credentials when it has some.
    EXPECT_EQ("OPTIONS 401", r.events[0]);
    if (c.plays) {
      EXPECT_EQ(0, r.rc) << r.errors;
      EXPECT_EQ("h264,320,240\n", r.output) << r.errors;
      EXPECT_EQ("OPTIONS 200", r.events[1]);
      // The challenged OPTIONS moves everything on by one: OPTIONS 401, OPTIONS 200, DESCRIBE,
      // SETUP, then PLAY at index 4. The size check turns a shorter run into a failed comparison
      // instead of a read past the end.
      EXPECT_EQ("PLAY 200", r.events.size() > 4 ? r.events[4] : "") << r.errors;
    } else {
      EXPECT_NE(0, r.rc);
      EXPECT_EQ("", r.output);
      // Searches all events, because a refused client may stop after a different number of
      // requests; what matters is that it was never given the session description.
      for (const std::string& e : r.events) EXPECT_NE("DESCRIBE 200", e);
    }
  }
}

// Runs both tests over each transport, so interleaved frames and separate datagrams are both
// covered.
INSTANTIATE_TEST_SUITE_P(Transports, FfprobeClient, ::testing::Values("tcp", "udp"));
