/*
 * Checks HTTP talkback at three levels: the separator that cuts a byte stream into texts and
 * channel packets, the server session that plays incoming audio and sends encoded audio, and the
 * client session. Sockets are real loopback connections, while decoders and encoders are fakes
 * that report to a shared journal. Sessions work on network threads, so a thread pool runs for the
 * whole program and the tests wait on conditions instead of reading results at once. Most server
 * tests follow one path: get a session from the factory, hand it a connection with the bytes
 * already read, then close the peer and wait for the device to be released.
 */
#include "StreamApp/HttpTalkback.h"

#include "NetFramework/NetHandler.h"
#include "TalkFakes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Orvex;
using namespace Orvex::StreamApp;
using talkfakes::journal;

namespace {

// Registered by a static initialiser, so the pool is up before the first test and goes down after
// the last. The test framework owns and deletes the object.
class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(0, NetFramework::CNetThread::CreateThreadPool()); }
  void TearDown() override { NetFramework::CNetThread::DestroyThreadPool(); }
};
::testing::Environment* const g_pool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

// Builds a six-byte header and the payload: a dollar sign, the channel, then the length with its
// highest byte first. packet(2, "abc") gives 24 02 00 00 00 03 in hex, followed by abc.
std::string packet(int channel, const std::string& payload) {
  std::string p = "$";
  p += static_cast<char>(channel);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  p += static_cast<char>(n >> 24);
  p += static_cast<char>(n >> 16);
  p += static_cast<char>(n >> 8);
  p += static_cast<char>(n);
  return p + payload;
}

// Channel -1 marks a text message; other values are the channel byte of a packet.
struct Item {
  int channel;
  std::string data;
  bool operator==(const Item& o) const { return channel == o.channel && data == o.data; }
};

// Lets a failed comparison print sizes instead of raw audio bytes.
std::ostream& operator<<(std::ostream& os, const Item& i) { return os << "{" << i.channel << ", " << i.data.size() << "B}"; }

// Feeds one read into the separator; false when it reported a broken stream.
bool feed(CHttpTalkbackStreamSeparator& s, const std::string& bytes, std::vector<Item>& out, int* lastCount = nullptr) {
  int room = 0;
  char* buf = s.GetBuffer(room);
  // Bytes beyond the offered room are dropped, so a test that needs its whole read must keep it
  // within the free buffer.
  const int n = static_cast<int>(bytes.size()) < room ? static_cast<int>(bytes.size()) : room;
  if (buf && n > 0) std::memcpy(buf, bytes.data(), static_cast<size_t>(n));
  // With no buffer to fill, the count is one more than the read, so even an empty read passes at
  // least 1.
  const int r = s.separate(buf ? n : static_cast<int>(bytes.size()) + 1);
  if (lastCount) *lastCount = r;
  if (r < 0) return false;
  int count = 0;
  StreamSvr::IStreamSeparator::OutputItem* items = s.getOutput(count);
  // Copies each payload, so the results stay usable after the separator takes its next read.
  for (int i = 0; i < count; ++i)
    out.push_back({items[i].channel, std::string(reinterpret_cast<const char*>(items[i].frame.getBuffer()),
                                                 items[i].frame.size())});
  return true;
}

// Other tests pass 150 and 116 as plain numbers, so a change to either text has to show here.
TEST(TalkbackWire, FixedTextsKeepTheirLengths) {
  EXPECT_EQ(150u, std::strlen(kTalkRequest));
  EXPECT_EQ(116u, std::strlen(kTalkReply));
  EXPECT_TRUE(isTalkRequest(kTalkRequest, 150));
  EXPECT_FALSE(isTalkReply(kTalkRequest, 150)) << "a request names the server host too";
  EXPECT_TRUE(isTalkReply(kTalkReply, 116));
  // Leaves out only the last byte, which belongs to the closing blank line.
  EXPECT_FALSE(isTalkRequest(kTalkRequest, 149)) << "no blank line yet";
}

TEST(TalkbackSeparator, CutsTextsAndPacketsAcrossReads) {
  const std::string req(kTalkRequest), rep(kTalkReply);
  // Comes out as the fixed request although its own text differs. The separator must still skip
  // the length really received, or the packet behind it would be cut at the wrong place.
  const std::string longer = "POST /videotalk HTTP/1.1\r\nHOST: Talk Server/1.0\r\nX-Extra: 1234567890\r\n"
                             "User-Agent:Talk Client\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\n"
                             "Content-Type: Auido/QZAV\r\n\r\n";
  // Only 28 bytes; skipping the fixed 150 would swallow the packet that follows.
  const std::string shorter = "POST /videotalk HTTP/1.1\r\n\r\n";
  // Strings holding zero bytes are given an explicit length, or they would end at the first zero.
  // In the case with pieces the length field is split over two reads and adds up to 00 00 00 04,
  // so the payload is xyzw. Channel 0x85 is 133, which as a signed byte is 133 - 256 = -123.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Item> want;
  } cases[] = {
      {"request split over two reads", {req.substr(0, 70), req.substr(70)}, {{-1, req}}},
      {"reply then a packet in one read", {rep + packet(2, "abc")}, {{-1, rep}, {2, "abc"}}},
      {"packet in pieces of 1, 2 and 3 bytes", {"$", "\x01", std::string("\0\0", 2), std::string("\0\x04xy", 4), "zw"},
       {{1, "xyzw"}}},
      {"longer request keeps the packet behind it", {longer + packet(0, "pcm")}, {{-1, req}, {0, "pcm"}}},
      {"shorter request keeps the packet behind it", {shorter + packet(0, "pcm")}, {{-1, req}, {0, "pcm"}}},
      {"each short request in one read is the whole fixed request",
       {shorter + shorter + packet(1, "ab")},
       {{-1, req}, {-1, req}, {1, "ab"}}},
      {"channel byte is signed", {packet(0x85, "q")}, {{-123, "q"}}},
      {"empty payload", {packet(4, "") + packet(4, "z")}, {{4, ""}, {4, "z"}}},
      {"unknown text waits and hides what follows", {"GET / HTTP/1.1\r\n\r\n" + packet(0, "a")}, {}},
  };
  for (const Case& c : cases) {
    // A fresh separator for each case, as unfinished bytes stay inside it between reads.
    CHttpTalkbackStreamSeparator s;
    std::vector<Item> got;
    for (const std::string& r : c.reads) ASSERT_TRUE(feed(s, r, got)) << c.name;
    EXPECT_EQ(c.want, got) << c.name;
  }
}

TEST(TalkbackSeparator, FortyPacketsComeOutThirtyTwoAtATime) {
  CHttpTalkbackStreamSeparator s;
  std::string burst;
  // Letters repeat after 26, so packet 26 carries a again; the order is still checked one by one.
  for (int i = 0; i < 40; ++i) burst += packet(0, std::string(1, static_cast<char>('a' + i % 26)));
  std::vector<Item> got;
  int n = 0;
  ASSERT_TRUE(feed(s, burst, got, &n));
  EXPECT_EQ(32, n);
  // An empty read fetches the remaining 8, so a caller has to call again even when no new bytes
  // arrive.
  ASSERT_TRUE(feed(s, "", got, &n));
  EXPECT_EQ(8, n);
  ASSERT_EQ(40u, got.size());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(std::string(1, static_cast<char>('a' + i % 26)), got[i].data) << i;
}

TEST(TalkbackSeparator, WhatNeverCompletesOverflowsTheBuffer) {
  // In the first case the length bytes 00 00 80 00 make 32768. The second ends in a blank line,
  // yet it is neither a request nor a reply, so it is never handed out.
  struct Case {
    const char* name;
    std::string start;
  } cases[] = {
      {"packet longer than the buffer", std::string("$\0\0\0\x80\0", 6)}, // 32768 + 6 bytes cannot fit
      {"text that is no talk message", "HELLO there\r\n\r\n"},
  };
  for (const Case& c : cases) {
    CHttpTalkbackStreamSeparator s;
    std::vector<Item> got;
    ASSERT_TRUE(feed(s, c.start, got)) << c.name;
    bool broken = false;
    // Up to 40 x 1024 = 40960 bytes, more than the 32774 the announced packet would need, so the
    // buffer must run out before the loop does.
    for (int i = 0; i < 40 && !broken; ++i) broken = !feed(s, std::string(1024, 'x'), got);
    EXPECT_TRUE(broken) << c.name;
    EXPECT_TRUE(got.empty()) << c.name;
  }
}

// A TCP socket bound to a free loopback port (listening when asked); the port in port.
int loopbackSocket(int& port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system for a free one; getsockname then tells which it
  // chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Without this step the port is reserved but refuses connections.
  if (listening) ::listen(fd, 1);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Exactly n bytes from fd, or what arrived before the peer closed.
std::string readExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Blocks with no time-out, so the peer must send n bytes or close. One recv may return fewer
    // than asked, hence the loop.
    const ssize_t r = ::recv(fd, &out[got], n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// A connected loopback pair: the test's end and the end handed to the code under test.
struct TcpPair {
  // The test owns peer. The other end is handed to a session, so the destructor does not close it.
  int peer = -1, mine = -1;
  TcpPair() {
    int port = 0;
    const int l = loopbackSocket(port, true);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Connect and accept can run one after the other on a single thread, because the system
    // completes the connection in the listen queue.
    mine = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  ~TcpPair() {
    // Tests that close peer themselves set it to -1, so a descriptor number already reused
    // elsewhere is not closed here.
    if (peer >= 0) ::close(peer);
  }
  // Exactly n bytes, or what arrived before the time-out.
  std::string read(size_t n, int ms = 3000) {
    std::string out;
    while (out.size() < n) {
      pollfd p{peer, POLLIN, 0};
      // The time-out counts for each wait, not for the whole read. A result shorter than n is how
      // the tests see silence.
      if (::poll(&p, 1, ms) <= 0) break;
      char buf[4096];
      // Asks for no more than is still missing, so bytes after the first n stay in the socket for
      // the next read.
      const ssize_t r = ::recv(peer, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // One send has to take everything. MSG_NOSIGNAL turns a closed connection into a failed check
  // instead of a signal that ends the program.
  void write(const std::string& s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::send(peer, s.data(), s.size(), MSG_NOSIGNAL)); }
};

class TalkServer : public ::testing::Test {
protected:
  void SetUp() override {
    std::lock_guard<std::mutex> g(journal().lock);
    journal().played.clear();
    journal().devicesMade = journal().devicesReleased = journal().started = journal().stopped = 0;
    journal().encStarts = journal().encStops = 0;
  }
  talkfakes::FakeDecFactory dec;
  // Two encoders, so each answered request adds two to encStarts.
  talkfakes::FakeEncFactory enc{2};
};

TEST_F(TalkServer, AnswersPlaysAndSendsUntilThePeerCloses) {
  CHttpTalkbackSvrFactory factory;
  IHttpTalkbackSvrSession* session = factory.instance();
  ASSERT_NE(nullptr, session);
  TcpPair pair;
  // The session gets the connection together with the request bytes, as if a caller had already
  // read them from the socket.
  ASSERT_TRUE(session->handleConnection(pair.mine, kTalkRequest, 150));
  EXPECT_EQ(std::string(kTalkReply), pair.read(116));
  // The reply alone does not prove that the devices are running, so this waits for both encoders
  // and the decoder.
  ASSERT_TRUE(journal().waitFor([] { return journal().encStarts == 2 && journal().started == 1; }));

  enc.m_enc[0]->push(0, 'A', "first-audio");
  enc.m_enc[0]->push(0, 'I', "a picture"); // dropped with a warning
  enc.m_enc[1]->push(1, 'A', std::string("\0\x01\x02", 3));
  // Two headers of 6 bytes and payloads of 11 and 3 make 26 bytes. A picture sent by mistake would
  // appear between the two packets.
  EXPECT_EQ(packet(0, "first-audio") + packet(1, std::string("\0\x01\x02", 3)), pair.read(6 + 11 + 6 + 3));

  // Audio from the peer in small pieces, and a second request on the same connection.
  const std::string in = packet(7, "speaker-bytes") + kTalkRequest + packet(0, "more");
  // Five-byte pieces split the first header after its length's third byte, cut through the request
  // text and leave the dollar sign of the last packet at the end of a piece.
  for (size_t i = 0; i < in.size(); i += 5) pair.write(in.substr(i, 5));
  // The two packets came on channels 7 and 0, and both are played.
  ASSERT_TRUE(journal().waitFor([] { return journal().played.size() == 2; }));
  EXPECT_EQ("speaker-bytes", journal().played[0]);
  EXPECT_EQ("more", journal().played[1]);
  EXPECT_EQ(std::string(kTalkReply), pair.read(116)) << "a second request is answered again";
  // The second request starts both encoders again, 2 + 2 = 4, while the end of the connection is
  // expected to bring only two stops.
  EXPECT_TRUE(journal().waitFor([] { return journal().encStarts == 4; }));

  ::close(pair.peer);
  pair.peer = -1;
  EXPECT_TRUE(journal().waitFor([] { return journal().devicesReleased == 1 && journal().encStops == 2; }));
  EXPECT_EQ(1, journal().stopped);
}

TEST_F(TalkServer, ARequestInPiecesIsAnsweredOnceWhole) {
  CHttpTalkbackSvrFactory factory;
  IHttpTalkbackSvrSession* session = factory.instance();
  ASSERT_NE(nullptr, session);
  TcpPair pair;
  // 26 bytes are the request line with its line end. An unfinished request is accepted and the
  // session waits for the rest.
  ASSERT_TRUE(session->handleConnection(pair.mine, kTalkRequest, 26)) << "only the request line so far";
  EXPECT_EQ("", pair.read(1, 200));
  pair.write(std::string(kTalkRequest + 26));
  EXPECT_EQ(std::string(kTalkReply), pair.read(116));
  ::close(pair.peer);
  pair.peer = -1;
  EXPECT_TRUE(journal().waitFor([] { return journal().devicesReleased == 1; }));
}

TEST_F(TalkServer, OtherRequestsAndBadArgumentsAreRefused) {
  CHttpTalkbackSvrFactory factory;
  IHttpTalkbackSvrSession* session = factory.instance();
  ASSERT_NE(nullptr, session);
  // The same session is tried again after each refusal, so bad arguments must not use it up.
  EXPECT_FALSE(session->handleConnection(0, kTalkRequest, 150));
  EXPECT_FALSE(session->handleConnection(5, nullptr, 150));
  TcpPair pair;
  const char other[] = "POST /othertalk HTTP/1.1\r\nHOST: Talk Server/1.0\r\n\r\n";
  // Leaves out the terminating zero, which is not part of the request.
  EXPECT_FALSE(session->handleConnection(pair.mine, other, sizeof other - 1));
  EXPECT_EQ("", pair.read(1, 200)) << "no reply";
  ::close(pair.peer);
  pair.peer = -1;
  // The decoder is given back although the session never talked.
  EXPECT_TRUE(journal().waitFor([] { return journal().devicesReleased == 1; }));
}

TEST(TalkServerFactory, NeedsTheDecoderAndAnEncoder) {
  CHttpTalkbackSvrFactory factory;
  EXPECT_EQ(nullptr, factory.instance()) << "nothing registered";
  {
    talkfakes::FakeDecFactory dec;
    EXPECT_EQ(nullptr, factory.instance()) << "no encoder";
    std::lock_guard<std::mutex> g(journal().lock);
    // The two counts are compared with each other because this test does not reset the journal.
    EXPECT_EQ(journal().devicesMade, journal().devicesReleased) << "the device made on the way is given back";
  }
  // The decoder went out of scope with the block above, so only an encoder is registered now.
  talkfakes::FakeEncFactory enc(1);
  EXPECT_EQ(nullptr, factory.instance()) << "no decoder";
}

TEST_F(TalkServer, ASwitchedOffServerAnswersNobody) {
  CHttpTalkbackSvrFactory factory;
  setHttpTalkbackServerEnabled(false);
  EXPECT_EQ(nullptr, factory.instance());
  // The switch holds for the whole process, so leaving it off would make the later server tests
  // fail.
  setHttpTalkbackServerEnabled(true);
  // The setting switches it off too; unset or "on" it answers.
  const struct {
    const char* setting; // null: unset
    bool answers;
  } cases[] = {{"off", false}, {"OFF", false}, {"0", false}, {"on", true}, {nullptr, true}};
  int ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    if (c.setting) {
      setenv("FERRIN_TALKBACK", c.setting, 1);
    } else {
      unsetenv("FERRIN_TALKBACK");
    }
    IHttpTalkbackSvrSession* session = factory.instance();
    if (!c.answers) {
      EXPECT_EQ(nullptr, session);
      continue;
    }
    ASSERT_NE(nullptr, session);
    TcpPair pair;
    ASSERT_TRUE(session->handleConnection(pair.mine, kTalkRequest, 150));
    EXPECT_EQ(std::string(kTalkReply), pair.read(116));
    ::close(pair.peer);
    pair.peer = -1;
    ++ended;
    // Only answered cases count, so "on" expects 1 and unset expects 2; a device used by a refused
    // case would push the count ahead.
    EXPECT_TRUE(journal().waitFor([ended] { return journal().devicesReleased == ended; }));
  }
}

// The user's side of a client session: frames as they arrive.
struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Item> frames;
  int empties = 0;
  void onFrame(Stream::CMediaFrame& f) {
    std::lock_guard<std::mutex> g(lock);
    // An invalid frame carries no audio and is counted apart, as that is how a failed connection
    // reaches the user.
    if (!f.valid())
      ++empties;
    else if (f.getType() == 'A')
      frames.push_back({static_cast<int>(f.getInfo()), std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size())});
    changed.notify_all();
  }
  // The condition runs with the lock held, so it may read the fields directly but must not lock
  // again.
  template <class Pred>
  bool waitFor(Pred p, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::milliseconds(ms), p);
  }
};

// The factory ends on return while the session lives on; the caller closes it with destroy.
ITalkback* newClient() {
  CHttpTalkbackClientSession::CFactory factory;
  return factory.create();
}

// Polls up to 500 times at 10 ms, about five seconds. The cast holds only for sessions made by
// newClient.
bool waitTalking(ITalkback* t) {
  for (int i = 0; i < 500; ++i) {
    if (static_cast<CHttpTalkbackClientSession*>(t)->talking()) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(TalkClient, TalksWithAnIndependentPeer) {
  const char* dir = std::getenv("TALKBACK_PEER_DIR");
  const std::string script = std::string(dir ? dir : ".") + "/talkback_peer.py";
  // Payloads in hex, two digits a byte: five bytes, one byte, and 300 bytes of 0xAA.
  const std::vector<std::string> fromPeer = {"0102030405", "ff", std::string(600, 'a')};
  std::string cmd = "python3 " + script;
  for (const std::string& h : fromPeer) cmd += " " + h;
  FILE* peer = ::popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, peer);
  char first[32] = {0};
  // Blocks until the script prints its port, so the client does not connect too early.
  ASSERT_NE(nullptr, std::fgets(first, sizeof first, peer));
  const int port = std::atoi(first);
  ASSERT_GT(port, 0);

  Received got;
  ITalkback* client = newClient();
  EXPECT_FALSE(client->sendMedia("x", 1)) << "before the reply";
  EXPECT_FALSE(client->attachProc(ITalkback::AudioProc()));
  ASSERT_TRUE(client->attachProc(ITalkback::AudioProc(&Received::onFrame, &got)));
  ASSERT_TRUE(client->start("127.0.0.1", port));
  ASSERT_TRUE(waitTalking(client));
  ASSERT_TRUE(got.waitFor([&] { return got.frames.size() == 3; }));
  for (size_t i = 0; i < fromPeer.size(); ++i) {
    std::string bytes;
    for (size_t k = 0; k + 1 < fromPeer[i].size(); k += 2) bytes += static_cast<char>(std::stoi(fromPeer[i].substr(k, 2), nullptr, 16));
    // The script is expected to send on channel 3, in the order of its arguments.
    EXPECT_EQ((Item{3, bytes}), got.frames[i]) << i;
  }
  ASSERT_TRUE(client->sendMedia("\x10\x20\x30", 3));
  std::string big(2000, '\0');
  // Wraps at 256, for example i = 37 gives 259 and is stored as 3, so the data also holds zero
  // bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(client->sendMedia(big.data(), static_cast<int>(big.size())));
  ::usleep(100000);
  EXPECT_TRUE(client->stopTalk());
  EXPECT_FALSE(client->sendMedia("x", 1)) << "after the stop";
  client->destroy();

  std::string lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, peer)) lines += buf;
  ::pclose(peer);
  std::string bigHex;
  // The unsigned type matters: a negative char would be widened and print more than two digits.
  for (unsigned char c : big) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", c);
    bigHex += h;
  }
  // The client sends on channel 0, and the big block must arrive as one packet, not split.
  EXPECT_TRUE(lines == "0 102030\n0 " + bigHex + "\nEND\n") << lines.substr(0, 200);
}

TEST(TalkClient, ConnectFailuresReachTheUserAsAnEmptyFrame) {
  ITalkback* client = newClient();
  EXPECT_FALSE(client->start("127.0.0.1", 0));
  EXPECT_FALSE(client->start(nullptr, 80));
  // A port nobody listens on.
  int closedPort = 0;
  ::close(loopbackSocket(closedPort, false));
  Received got;
  ASSERT_TRUE(client->attachProc(ITalkback::AudioProc(&Received::onFrame, &got)));
  // A refused connection may show at once, when start returns false and no frame comes, or later,
  // when start has returned true and exactly one empty frame follows.
  if (client->start("127.0.0.1", closedPort)) EXPECT_TRUE(got.waitFor([&] { return got.empties == 1; }));
  else
    EXPECT_EQ(0, got.empties);
  client->stopTalk();
  client->destroy();
}

TEST(TalkClient, AReplyWithoutTheServerHostNeverStartsTalking) {
  int port = 0;
  const int l = loopbackSocket(port, true);
  ITalkback* client = newClient();
  ASSERT_TRUE(client->start("127.0.0.1", port));
  const int conn = ::accept(l, nullptr, nullptr);
  EXPECT_EQ(std::string(kTalkRequest), readExactly(conn, 150));
  // A complete and successful HTTP reply that lacks only what marks it as coming from a talk
  // server.
  const char reply[] = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n";
  ::send(conn, reply, sizeof reply - 1, MSG_NOSIGNAL);
  ::usleep(200000);
  // Nothing signals that a reply was ignored, so the test pauses for 200 ms and then checks that
  // sending is still refused.
  EXPECT_FALSE(client->sendMedia("x", 1));
  client->stopTalk();
  client->destroy();
  ::close(conn);
  ::close(l);
}

TEST_F(TalkServer, OurClientAndServerTalkBothWays) {
  int port = 0;
  const int l = loopbackSocket(port, true);
  Received got;
  ITalkback* client = newClient();
  ASSERT_TRUE(client->attachProc(ITalkback::AudioProc(&Received::onFrame, &got)));
  ASSERT_TRUE(client->start("127.0.0.1", port));
  const int conn = ::accept(l, nullptr, nullptr);
  ::close(l);
  // What the RTSP service does: read the first bytes, hand over the connection.
  const std::string first = readExactly(conn, 150);
  CHttpTalkbackSvrFactory factory;
  IHttpTalkbackSvrSession* session = factory.instance();
  ASSERT_NE(nullptr, session);
  ASSERT_TRUE(session->handleConnection(conn, first.data(), static_cast<int>(first.size())));
  ASSERT_TRUE(waitTalking(client));
  ASSERT_TRUE(journal().waitFor([] { return journal().encStarts == 2; }));
  enc.m_enc[1]->push(1, 'A', "to-the-client");
  ASSERT_TRUE(got.waitFor([&] { return got.frames.size() == 1; }));
  // The channel given to the encoder's push is the one the client reports.
  EXPECT_EQ((Item{1, "to-the-client"}), got.frames[0]);
  ASSERT_TRUE(client->sendMedia("to-the-speaker", 14));
  ASSERT_TRUE(journal().waitFor([] { return journal().played.size() == 1; }));
  EXPECT_EQ("to-the-speaker", journal().played[0]);
  client->stopTalk();
  client->destroy();
  EXPECT_TRUE(journal().waitFor([] { return journal().devicesReleased == 1; })) << "the server ends with the connection";
}

} // namespace

namespace {

TEST(TalkComponents, BothSidesAreFoundByName) {
  {
    std::lock_guard<std::mutex> g(journal().lock);
    // No fixture resets the journal here, and the last check needs both counts to start from zero.
    journal().encStops = journal().devicesReleased = 0;
  }
  registerTalkbackFactory();
  registerHttpTalkbackSvrFactory();
  Component::TComPtr<ITalkback> client =
      Component::createComponentObject<ITalkback>(Component::ClassID("Local"), Component::localServerInfo);
  ASSERT_TRUE(client);
  EXPECT_STREQ("CTaklbackImpl", client->getVersion().name);
  // Port 0 is refused, so the found object is exercised without opening a connection.
  EXPECT_FALSE(client->start("127.0.0.1", 0));
  client.reset(); // the last reference closes the session
  talkfakes::FakeDecFactory dec;
  talkfakes::FakeEncFactory enc(1);
  Component::IClient* lookup = nullptr;
  // The lookup returns a general factory, and the cast gives null if another kind is registered
  // under this name.
  auto* factory = dynamic_cast<IHttpTalkbackSvrSession::IFactory*>(Component::getComponentFactory(
      IHttpTalkbackSvrSession::interfaceName(), Component::ClassID("Local"), Component::localServerInfo, lookup));
  ASSERT_NE(nullptr, factory);
  IHttpTalkbackSvrSession* session = factory->instance();
  ASSERT_NE(nullptr, session);
  EXPECT_STREQ("CHttpTalkbackSvrSession", session->getVersion().name);
  TcpPair pair;
  ASSERT_TRUE(session->handleConnection(pair.mine, kTalkRequest, 150));
  EXPECT_EQ(std::string(kTalkReply), pair.read(116));
  ::close(pair.peer);
  pair.peer = -1;
  // One encoder is registered here, so a single stop is expected.
  EXPECT_TRUE(journal().waitFor([] { return journal().encStops == 1 && journal().devicesReleased == 1; }));
}

} // namespace
