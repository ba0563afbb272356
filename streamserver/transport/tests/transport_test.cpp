// TCP and UDP transports over real sockets: what the data callback sees, the order of replies and
// media on the wire, the stall that breaks a connection, and the release of the socket.
#include "LogCapture.h"
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"
#include "StreamSvr/Transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Orvex::StreamSvr;
using Orvex::NetFramework::CNetThread;
using Orvex::NetFramework::CSockAddrIPv4;

namespace {

// Collects what a transport delivers. The two vectors grow together, and emptyFrames tells an
// invalid frame from a valid one without bytes, which look alike in units. The lock is needed when
// pool threads deliver while the test polls size().
struct Received {
  std::mutex lock;
  std::vector<std::pair<int, std::string>> units; // data id, bytes ("" for an empty frame)
  std::vector<bool> emptyFrames;
  void onData(int id, CMediaFrame& frame) {
    std::lock_guard<std::mutex> g(lock);
    // The bytes are copied out, so the test does not depend on the frame after the callback has
    // returned.
    units.emplace_back(id, frame.valid() ? std::string(reinterpret_cast<const char*>(frame.getBuffer()), frame.size())
                                         : std::string());
    emptyFrames.push_back(!frame.valid());
  }
  // Binds this object's address, so a Received must stay in place for as long as its transport may
  // still deliver.
  CTransport::DataProc proc() { return CTransport::DataProc(&Received::onData, this); }
  size_t size() {
    std::lock_guard<std::mutex> g(lock);
    return units.size();
  }
};

// Polls in real time, every 5 ms, and asks once more after the last sleep. The condition runs many
// times over.
bool eventually(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Repeats until the socket has taken all bytes, as one write may take fewer. The peer's end
// blocks, so a test that writes and reads on one thread must keep to what the socket buffer holds.
// A failed assertion leaves just this helper, not the test that called it.
void writeAll(int fd, const std::string& bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + pos, bytes.size() - pos);
    ASSERT_GT(n, 0);
    pos += static_cast<size_t>(n);
  }
}

// Everything readable now, without blocking.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Nothing waiting, end of stream and an error all stop the loop alike; a caller who needs to
    // tell them apart has to call recv itself.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Builds an interleaved packet: a dollar sign, the channel, a two-byte length with the high byte
// first, then the payload. 1200 bytes of payload give the length bytes 04 B0 and 1204 bytes in
// all. The payload must stay below 65536 to fit the length.
std::string rtp(int channel, size_t payload, char fill) {
  std::string p = "$";
  p += static_cast<char>(channel);
  p += static_cast<char>(payload >> 8);
  p += static_cast<char>(payload & 0xFF);
  return p + std::string(payload, fill);
}

const std::string kReply = "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: 1234\r\n\r\n";

struct Pair {
  int ours = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  // Closes the peer's end alone. The other descriptor belongs to the transport created with it, or
  // is closed by the test when it was merely lent. A test that closes the peer early sets it to -1
  // to prevent a second close.
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // A small send buffer, so that a large frame is only partly taken.
  void shrinkSendBuffer() {
    // The kernel may round or adjust this size, so the tests depend just on a large frame not
    // fitting, not on a particular number of bytes.
    int size = 4096;
    ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
};

// Queued commands go out with the next send; an empty command nudges them while the peer reads.
std::string flushCommands(CTransport* t, int peer, size_t want, std::string wire) {
  // Stops as soon as the wanted length has arrived. If it never does, the short wire is returned
  // after 1000 rounds and the caller's comparison fails instead of the test hanging.
  for (int i = 0; i < 1000 && wire.size() < want; ++i) {
    t->send("", 0, CTransport::sendCommand);
    wire += drain(peer);
    if (wire.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return wire;
}

// Time for the stall test, in milliseconds. It moves when the test sets it, so fifteen seconds
// pass without waiting.
uint64_t g_now = 1000;
uint64_t testClock() { return g_now; }

// Without a running pool the close notice, and so the deletion, comes inside close().
void release(CTransport* t) { t->close(); }

} // namespace

TEST(TransportTcp, UnitsReachTheCallbackWithTheirChannelAndLossEndsIt) {
  StreamSvrTest::LogCapture log;
  Pair p;
  CTransport* t = CTransport::create(CTransport::sockTcp, p.ours, true);
  ASSERT_NE(nullptr, t);
  // No pool runs in this test, so the receive pass that a pool would make is called by hand, and
  // what it delivers is there when it returns.
  CTransportTcp* tcp = static_cast<CTransportTcp*>(t);
  Received got;
  // Without a callback or separator the pass refuses.
  EXPECT_EQ(-1, tcp->handle_stream_input());
  t->setDataProc(got.proc());
  ASSERT_EQ(0, t->setStreamSeparator(new CRtspSeparator, true));

  const std::string first = rtp(0, 1200, 'a');
  const std::string half = rtp(3, 5000, 'c');
  // The reply and the first packet are complete, while the third stops after 2000 of its 5004
  // bytes and must stay in the receive buffer.
  writeAll(p.peer, kReply + first + half.substr(0, 2000));
  EXPECT_EQ(2, tcp->handle_stream_input());
  // The connection moves to the QZ transport with a packet half received.
  ASSERT_EQ(0, t->setStreamSeparator(new CQZSeparator, true));
  // Sends the missing 3004 bytes. They make a whole packet only if the bytes received under the
  // earlier separator were carried over to the new one.
  writeAll(p.peer, half.substr(2000) + kReply);
  tcp->handle_stream_input();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(-1, got.units[0].first);
  // A reply is delivered under id -1 with a zero byte added that was not on the wire, while
  // packets carry their channel number and exactly their own bytes.
  EXPECT_EQ(kReply + std::string(1, '\0'), got.units[0].second);
  EXPECT_EQ(0, got.units[1].first);
  EXPECT_EQ(first, got.units[1].second);
  EXPECT_EQ(3, got.units[2].first);
  EXPECT_EQ(half, got.units[2].second);
  EXPECT_EQ(-1, got.units[3].first);

  ::close(p.peer);
  p.peer = -1;
  // The closed peer is read as end of stream: the pass fails and one invalid frame with a negative
  // id tells the callback.
  EXPECT_EQ(-1, tcp->handle_stream_input());
  ASSERT_EQ(5u, got.size());
  EXPECT_TRUE(got.emptyFrames[4]);
  EXPECT_LT(got.units[4].first, 0);
  // Nothing further after the loss.
  EXPECT_EQ(-1, tcp->handle_stream_input());
  EXPECT_EQ(5u, got.size());
  CQZSeparator* refused = new CQZSeparator;
  EXPECT_EQ(-1, t->setStreamSeparator(refused, true));
  // A separator that was refused still belongs to the caller; the accepted ones went over to the
  // transport.
  delete refused;
  EXPECT_EQ(1, log.count("setStreamSeparator error,m_exception occur"));
  release(t);
}

TEST(TransportTcp, RepliesNeverEnterAPacketOnTheWire) {
  StreamSvrTest::LogCapture log;
  Pair p;
  p.shrinkSendBuffer();
  CTransport* t = CTransport::create(CTransport::sockTcp, p.ours, true);
  ASSERT_NE(nullptr, t);

  std::string frame(400000, 0);
  // The pattern repeats every 23 bytes, so lost, doubled or shifted bytes show up in the final
  // comparison.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>('A' + i % 23);
  const std::string reply2 = "RTSP/1.0 200 OK\r\nCSeq: 8\r\n\r\n";
  std::string wire;
  // The frame goes out in two pieces; the replies come while it is on its way.
  const size_t cut = 150000;
  size_t sent = 0;
  bool repliesQueued = false;
  while (sent < frame.size()) {
    const bool firstPiece = sent < cut;
    const size_t end = firstPiece ? cut : frame.size();
    // The first 150000 bytes go as a piece, which keeps the frame open; the rest is marked as its
    // end. The call returns how much was taken, possibly 0, so the loop goes on from there.
    const int r = t->send(frame.data() + sent, static_cast<int>(end - sent),
                          firstPiece ? CTransport::sendFramePiece : CTransport::sendFrameEnd);
    ASSERT_GE(r, 0);
    sent += static_cast<size_t>(r);
    // Queued once, after the first bytes of the frame have been taken, so that the replies arrive
    // in the middle of it.
    if (!repliesQueued && sent > 0) {
      // Taken whole and queued behind the frame.
      EXPECT_EQ(static_cast<int>(kReply.size()), t->send(kReply.data(), static_cast<int>(kReply.size()), CTransport::sendCommand));
      EXPECT_EQ(static_cast<int>(reply2.size()), t->send(reply2.data(), static_cast<int>(reply2.size()), CTransport::sendCommand));
      repliesQueued = true;
    }
    // Sender and reader share this thread: without reading here the small socket buffer would stay
    // full and the loop would not end.
    wire += drain(p.peer);
  }
  wire = flushCommands(t, p.peer, frame.size() + kReply.size() + reply2.size(), wire);
  EXPECT_EQ(frame + kReply + reply2, wire);
  release(t);
}

TEST(TransportTcp, AReplyThatCannotBeQueuedWholeIsRefused) {
  StreamSvrTest::LogCapture log;
  Pair p;
  p.shrinkSendBuffer();
  CTransport* t = CTransport::create(CTransport::sockTcp, p.ours, true);
  const std::string piece(200000, 'm');
  const int r = t->send(piece.data(), static_cast<int>(piece.size()), CTransport::sendFramePiece);
  ASSERT_GT(r, 0);
  // The frame must be left unfinished, otherwise the replies below could go straight out instead
  // of being queued.
  ASSERT_LT(r, static_cast<int>(piece.size()));
  const std::string small = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
  const std::string huge(CTransportTcp::cmdBufferSize, 'x');
  EXPECT_EQ(static_cast<int>(small.size()), t->send(small.data(), static_cast<int>(small.size()), CTransport::sendCommand));
  // The 28 bytes of the small reply are already waiting, so 32768 more exceed the buffer by just
  // those 28. The reply is refused as a whole with 0, since half a reply on the wire would spoil
  // the stream.
  EXPECT_EQ(0, t->send(huge.data(), static_cast<int>(huge.size()), CTransport::sendCommand));
  EXPECT_EQ(1, log.count("send data error, dataLen=32768, m_cmd_buf_len="));
  // The frame's end flushes the one reply that was queued.
  const std::string rest = piece.substr(static_cast<size_t>(r));
  std::string wire = drain(p.peer);
  size_t sent = 0;
  while (sent < rest.size()) {
    const int n = t->send(rest.data() + sent, static_cast<int>(rest.size() - sent), CTransport::sendFrameEnd);
    ASSERT_GE(n, 0);
    sent += static_cast<size_t>(n);
    wire += drain(p.peer);
  }
  wire = flushCommands(t, p.peer, piece.size() + small.size(), wire);
  // None of the refused reply may appear, not even its first bytes.
  EXPECT_EQ(piece + small, wire);
  release(t);
}

TEST(TransportTcp, ACommandLeftOverGoesBeforeTheNextFrame) {
  StreamSvrTest::LogCapture log;
  Pair p;
  p.shrinkSendBuffer();
  CTransport* t = CTransport::create(CTransport::sockTcp, p.ours, true);
  // Fill the socket so that a reply is only partly taken.
  const std::string filler(300000, 'f');
  const int taken = t->send(filler.data(), static_cast<int>(filler.size()), CTransport::sendFrameEnd);
  ASSERT_GT(taken, 0);
  std::string wire = drain(p.peer);
  std::string restOfFiller = filler.substr(static_cast<size_t>(taken));
  // Finish the filler, keeping the socket as full as possible.
  size_t sent = 0;
  while (sent < restOfFiller.size()) {
    const int n = t->send(restOfFiller.data() + sent, static_cast<int>(restOfFiller.size() - sent), CTransport::sendFrameEnd);
    ASSERT_GE(n, 0);
    sent += static_cast<size_t>(n);
    // The last round does not read, so the socket still holds the end of the filler when the reply
    // comes and may have room for just a part of it.
    if (sent < restOfFiller.size()) wire += drain(p.peer);
  }
  const std::string reply(20000, 'R');
  // The full length is reported even if the socket took less; the transport keeps the remainder
  // and sends it later.
  EXPECT_EQ(static_cast<int>(reply.size()), t->send(reply.data(), static_cast<int>(reply.size()), CTransport::sendCommand));
  const std::string next = rtp(0, 3000, 'n');
  sent = 0;
  while (sent < next.size()) {
    const int n = t->send(next.data() + sent, static_cast<int>(next.size() - sent), CTransport::sendFrameEnd);
    // Zero is allowed here: the remainder of the reply goes first and may use up all the room.
    ASSERT_GE(n, 0);
    sent += static_cast<size_t>(n);
    wire += drain(p.peer);
  }
  wire += drain(p.peer);
  EXPECT_EQ(filler + reply + next, wire);
  release(t);
}

TEST(TransportTcp, ASendThatStallsFifteenSecondsBreaksTheConnection) {
  StreamSvrTest::LogCapture log;
  // Set before the transport exists, so the times it keeps come from the test clock from the
  // start.
  CTransportTcp::setClock(&testClock);
  Pair p;
  p.shrinkSendBuffer();
  CTransport* t = CTransport::create(CTransport::sockTcp, p.ours, true);
  Received got;
  t->setDataProc(got.proc());
  t->setStreamSeparator(new CRtspSeparator, true);
  const std::string frame(1 << 20, 's');
  size_t sent = static_cast<size_t>(t->send(frame.data(), static_cast<int>(frame.size()), CTransport::sendFramePiece));
  // The stall is measured from 1000, when the socket filled up. The warnings come at 5000 and
  // 10000 ms of it, that is at 6000 and 11000. At 15999 it has lasted 14999 ms, one short of the
  // limit, and 16000 reaches it.
  const struct {
    uint64_t at;
    const char* logged;
  } steps[] = {{1000, nullptr}, {6000, "net warnning 5000!"}, {11000, "net warnning 10000!"},
               {15999, nullptr}, {16000, "socket exception for timeout!"}};
  for (const auto& s : steps) {
    g_now = s.at;
    log.clear();
    // Nothing reads from the peer, so no byte is taken. Even the call that finds the timeout
    // returns 0, so a sender does not learn of the break from this result.
    EXPECT_EQ(0, t->send(frame.data() + sent, static_cast<int>(frame.size() - sent), CTransport::sendFramePiece));
    if (s.logged) {
      EXPECT_EQ(1, log.count(s.logged)) << s.at;
    }
  }
  EXPECT_EQ(1, log.count("send data time out error"));
  g_now = 40000;
  log.clear();
  t->send(frame.data() + sent, 100, CTransport::sendFramePiece);
  EXPECT_EQ(0, log.count("send data time out error")); // reported once
  // The connection is ended: the client sees its end, and the next input poll reads it as lost
  // and tells the channel.
  drain(p.peer);
  char byte;
  // Once the waiting bytes are drained, 0 means end of stream, whereas a connection that was
  // merely idle would give -1.
  EXPECT_EQ(0, ::recv(p.peer, &byte, 1, MSG_DONTWAIT));
  EXPECT_EQ(-1, static_cast<CTransportTcp*>(t)->handle_stream_input());
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got.emptyFrames[0]);
  EXPECT_EQ(-1, got.units[0].first);
  // The clock is shared by all TCP transports, so the test clock is taken out again before later
  // tests run.
  CTransportTcp::setClock(nullptr);
  release(t);
}

TEST(TransportTcp, Options) {
  StreamSvrTest::LogCapture log;
  Pair p;
  CTransport* t = CTransport::create(CTransport::sockTcp, p.ours, true);
  const int size = 65536;
  // Rows without a log text are options that a TCP transport refuses; for them just the result is
  // checked. The last row shows that a null value is refused even for an option that is supported.
  const struct {
    int option;
    const void* value;
    int result;
    const char* logged;
  } cases[] = {
      {CTransport::transportOptSndBuffer, &size, 0, "CTransportTcp::setOption transportOptSndBuffer:65536"},
      {CTransport::transportOptRecvBuffer, &size, 0, "CTransportTcp::setOption transportOptRecvBuffer:65536"},
      {CTransport::transportOptLowSpeedRecv, &size, 0, "CTransportTcp::setOption transportOptLowSpeedRecv:65536"},
      {CTransport::transportOptRemoteAddr, &size, -1, nullptr},
      {CTransport::transportOptSSRC, &size, -1, nullptr},
      {CTransport::transportOptSndBuffer, nullptr, -1, "optValue == NULL, invalid parameter."},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(c.result, t->setOption(c.option, c.value, sizeof(int))) << c.option;
    if (c.logged) {
      EXPECT_EQ(1, log.count(c.logged)) << c.option;
    }
  }
  EXPECT_EQ(-1, t->setDataId(3));
  // A null buffer with a length above zero is refused with -1, unlike the empty command of length
  // 0 that the tests above use to flush.
  EXPECT_EQ(-1, t->send(nullptr, 3, CTransport::sendCommand));
  release(t);

  EXPECT_EQ(nullptr, CTransport::create(2, 0, true));
  EXPECT_EQ(1, log.count("create failed, unsupport sockType[2]."));
  EXPECT_EQ(nullptr, CTransport::create(Orvex::Memory::TSharedPtr<Orvex::NetFramework::CSock>(), true));
}

namespace {

int udpSocket(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which.
  // Tests running side by side therefore do not collide on a port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string datagram(uint32_t ssrc, size_t size) {
  std::string d(size, 'd');
  // The SSRC takes bytes 8 to 11, high byte first, so 0x11223344 is written as 11 22 33 44. A
  // datagram of 11 bytes or fewer cannot hold it and is left as plain filler.
  if (size > 11) {
    d[0] = static_cast<char>(0x80);
    for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
  }
  return d;
}

} // namespace

TEST(TransportUdp, SsrcFilterAndDataId) {
  StreamSvrTest::LogCapture log;
  unsigned short ourPort = 0, peerPort = 0;
  const int ours = udpSocket(ourPort);
  const int peer = udpSocket(peerPort);
  CTransport* t = CTransport::create(CTransport::sockUdp, ours, true);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(ourPort, static_cast<CTransportUdp*>(t)->localPort());
  Received got;
  t->setDataProc(got.proc());
  EXPECT_EQ(0, t->setDataId(6));
  const uint32_t wanted = 0x11223344;
  EXPECT_EQ(0, t->setOption(CTransport::transportOptSSRC, &wanted, 4));
  EXPECT_EQ(-1, t->setOption(CTransport::transportOptLowSpeedRecv, &wanted, 4));
  EXPECT_EQ(1, log.count("setOption failed, unimplement, optName=5."));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(ourPort);
  // The two with another SSRC are dropped, even the one that differs in a single bit. The 11-byte
  // datagram is delivered, because the filter cannot judge one that ends before the SSRC does; 12
  // bytes is the shortest it can check.
  const std::vector<std::string> sent = {datagram(wanted, 172), datagram(0x55667788, 172), datagram(0, 11),
                                         datagram(wanted, 12), datagram(0x11223345, 40)};
  for (const std::string& d : sent) {
    ::sendto(peer, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Lets all five datagrams arrive first, since a single pass is made and has to find them
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0, static_cast<CTransportUdp*>(t)->handle_stream_input());
  ASSERT_EQ(3u, got.size());
  // UDP units carry the id given to setDataId, not something read from the datagram.
  EXPECT_EQ((std::pair<int, std::string>(6, sent[0])), got.units[0]);
  EXPECT_EQ((std::pair<int, std::string>(6, sent[2])), got.units[1]);
  EXPECT_EQ((std::pair<int, std::string>(6, sent[3])), got.units[2]);

  // Sending goes to the remote address set as an option.
  CSockAddrIPv4 remote("127.0.0.1", peerPort);
  ASSERT_EQ(0, t->setOption(CTransport::transportOptRemoteAddr, &remote, sizeof remote));
  const std::string out = datagram(9, 300);
  EXPECT_EQ(300, t->send(out.data(), static_cast<int>(out.size()), CTransport::sendCommand));
  char buf[4096];
  const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
  EXPECT_EQ(out, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  release(t);
  ::close(peer);
}

TEST(TransportPool, ReceivesOnThePoolAndLeavesABorrowedSocketOpen) {
  CNetThread::SetProcessorCount(2);
  ASSERT_EQ(0, CNetThread::CreateThreadPool());
  Pair owned;
  Pair borrowed;
  CTransport* a = CTransport::create(CTransport::sockTcp, owned.ours, true);
  // The last argument decides who owns the descriptor: true lets the transport close it, false
  // leaves that to the caller.
  CTransport* b = CTransport::create(CTransport::sockTcp, borrowed.ours, false);
  Received gotA, gotB;
  a->setDataProc(gotA.proc());
  b->setDataProc(gotB.proc());
  a->setStreamSeparator(new CRtspSeparator, true);
  b->setStreamSeparator(new CRtspSeparator, true);
  // The callbacks and separators are in place by now, as the pool's threads may deliver as soon as
  // receiving starts.
  a->startReceive();
  b->startReceive();
  writeAll(owned.peer, kReply + rtp(1, 500, 'p'));
  writeAll(borrowed.peer, rtp(2, 700, 'q') + kReply);
  EXPECT_TRUE(eventually([&] { return gotA.size() == 2 && gotB.size() == 2; }));
  a->stopReceive();
  b->stopReceive();
  // Neither pointer may be used after its close(), because the transport deletes itself, here on
  // the pool's side and at a later moment.
  b->close();
  a->close();
  // The owned descriptor closes with its transport; the borrowed one stays usable.
  EXPECT_TRUE(eventually([&] { return ::fcntl(owned.ours, F_GETFD) == -1; }));
  // Gives the borrowed transport time to be deleted too; checked too early, its descriptor would
  // be open whatever the transport does with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(-1, ::fcntl(borrowed.ours, F_GETFD));
  writeAll(borrowed.ours, "still open");
  // drain() takes the bytes away on each try, so the text has to come out in a single read; it was
  // sent in one small write.
  EXPECT_TRUE(eventually([&] { return drain(borrowed.peer) == "still open"; }));
  ::close(borrowed.ours);
  // Ended inside the test body, so the pool is down before gotA and gotB, which the callbacks
  // point to, are destroyed.
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
  CNetThread::SetProcessorCount(0);
}
