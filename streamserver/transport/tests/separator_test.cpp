// Stream separators fed as a socket delivers: whole, or in pieces of any size.
#include "LogCapture.h"
#include "StreamSvr/StreamSeparator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Orvex::StreamSvr;

namespace {

// The channel is -1 for an RTSP message. The length is kept apart from the bytes because a message
// carries a terminating zero that its length does not count.
struct Unit {
  int channel;
  int length;
  std::string bytes;
  bool operator==(const Unit& o) const { return channel == o.channel && length == o.length && bytes == o.bytes; }
};

// Used by gtest when a comparison fails; it prints sizes in place of contents, as a packet can
// have 65539 bytes.
std::ostream& operator<<(std::ostream& os, const Unit& u) {
  return os << "{" << u.channel << ", " << u.length << ", " << u.bytes.size() << " bytes}";
}

// A feed has failed when the separator offers no buffer or reports a broken stream; the units are
// those that came out before that.
struct Fed {
  std::vector<Unit> units;
  bool failed = false;
};

// Copies the output of one separation, then takes what a full output left behind.
bool collect(IStreamSeparator& s, int n, Fed& fed) {
  for (;;) {
    if (n < 0) return false;
    int count = 0;
    IStreamSeparator::OutputItem* out = s.getOutput(count);
    EXPECT_EQ(n, count);
    for (int i = 0; i < count; ++i) {
      const CMediaFrame& f = out[i].frame;
      fed.units.push_back({out[i].channel, out[i].length,
                           std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size())});
    }
    // A full output may have cut the list short, so separate is called again with 0 new bytes
    // until a result below maxOutput says that nothing is left.
    if (n < IStreamSeparator::maxOutput) return true;
    n = s.separate(0);
  }
}

Fed feed(IStreamSeparator& s, const std::string& bytes, size_t piece) {
  Fed fed;
  size_t pos = 0;
  while (pos < bytes.size()) {
    int room = 0;
    char* buf = s.GetBuffer(room);
    if (!buf) {
      fed.failed = true;
      return fed;
    }
    // Bounded by the piece, by what is left and by the room offered, so one large piece can take
    // several rounds.
    const size_t n = std::min({piece, bytes.size() - pos, static_cast<size_t>(room)});
    std::memcpy(buf, bytes.data() + pos, n);
    pos += n;
    if (!collect(s, s.separate(static_cast<int>(n)), fed)) {
      fed.failed = true;
      return fed;
    }
  }
  return fed;
}

// An interleaved packet: $, channel, 16-bit length with the high byte first, payload. A payload of
// 1400 is announced as 05 78 and makes 1404 bytes.
std::string rtp(int channel, size_t payload, char fill = 'r') {
  std::string p = "$";
  p += static_cast<char>(channel);
  p += static_cast<char>(payload >> 8);
  p += static_cast<char>(payload & 0xFF);
  std::string body(payload, fill);
  if (payload >= 4) {
    body[0] = static_cast<char>(0x80);
    body[2] = static_cast<char>(payload & 0x7F); // distinct contents per packet
  }
  return p + body;
}

// Starts like rtp() but has a 32-bit length, which makes the header 6 bytes instead of 4.
std::string qz(int channel, size_t payload, char fill = 'q') {
  std::string p = "$";
  p += static_cast<char>(channel);
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((payload >> shift) & 0xFF);
  return p + std::string(payload, fill);
}

// The message as the separator hands it out: its bytes and a terminating zero.
Unit message(const std::string& text) { return {-1, static_cast<int>(text.size()), text + std::string(1, '\0')}; }
// An RTP packet comes out in one piece, so its length includes the 4 header bytes.
Unit packet(const std::string& bytes) { return {static_cast<uint8_t>(bytes[1]), static_cast<int>(bytes.size()), bytes}; }

const std::string kOptions = "OPTIONS rtsp://10.0.0.1/cam/realmonitor RTSP/1.0\r\nCSeq: 2\r\n\r\n";
// The 12 bytes announced are v=0 with its line end (5) and o=- 1 1 (7). The header name is in
// lower case, and has to be recognised that way too.
const std::string kReply = "RTSP/1.0 200 OK\r\nCSeq: 3\r\ncontent-length: 12\r\n\r\nv=0\r\no=- 1 1";

} // namespace

TEST(RtspSeparator, MessagesAndPacketsComeOutWholeWhateverThePieces) {
  StreamSvrTest::LogCapture log;
  // 65535 is the largest payload a 16-bit length can announce. With its header the packet exceeds
  // two pieces of 32768, so it is gathered over at least three reads.
  const std::string big = rtp(2, 65535, 'b');
  const std::string stream =
      kOptions + rtp(0, 1400) + kReply + big + rtp(1, 28) + rtp(3, 20000) + "PLAY x RTSP/1.0\r\nCSeq: 4\r\n\r\n";
  const std::vector<Unit> want = {message(kOptions),
                                  packet(rtp(0, 1400)),
                                  message(kReply),
                                  packet(big),
                                  packet(rtp(1, 28)),
                                  packet(rtp(3, 20000)),
                                  message("PLAY x RTSP/1.0\r\nCSeq: 4\r\n\r\n")};
  // Pieces of 1 put a break at every byte, inside lengths and blank lines alike; the largest bring
  // several units in one read.
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(1000), size_t(32768)}) {
    CRtspSeparator s;
    const Fed fed = feed(s, stream, piece);
    EXPECT_FALSE(fed.failed) << piece;
    EXPECT_EQ(want, fed.units) << "pieces of " << piece;
  }
  EXPECT_EQ(65539, static_cast<int>(big.size()));
}

TEST(RtspSeparator, BodyNotYetThereWaitsForTheNextRead) {
  StreamSvrTest::LogCapture log;
  CRtspSeparator s;
  // The cut leaves the header whole and 7 of the 12 body bytes, so nothing may come out until the
  // last 5 arrive.
  const std::string head = kReply.substr(0, kReply.size() - 5);
  Fed fed = feed(s, head, 4096);
  EXPECT_TRUE(fed.units.empty());
  fed = feed(s, kReply.substr(head.size()), 4096);
  EXPECT_EQ(std::vector<Unit>{message(kReply)}, fed.units);
}

TEST(RtspSeparator, SmallTailsWaitForMoreBytes) {
  StreamSvrTest::LogCapture log;
  // A whole 13-byte packet is not parsed by the RTSP separator; a 12-byte one not by the QZ one.
  const struct {
    bool qz;
    std::string bytes;
    // rtp(0, 9) makes 13 bytes and stays in the buffer, rtp(0, 10) makes 14 and comes out. qz(0,
    // 7) makes 13 and counts as 2 units, header and body.
    size_t units;
  } cases[] = {
      {false, rtp(0, 9), 0}, {false, rtp(0, 10), 1}, {true, qz(0, 6), 0}, {true, qz(0, 7), 2},
  };
  for (const auto& c : cases) {
    std::unique_ptr<IStreamSeparator> s(c.qz ? static_cast<IStreamSeparator*>(new CQZSeparator)
                                              : new CRtspSeparator);
    const Fed fed = feed(*s, c.bytes, 4096);
    EXPECT_FALSE(fed.failed);
    EXPECT_EQ(c.units, fed.units.size()) << c.bytes.size() << (c.qz ? " qz" : " rtsp");
  }
}

TEST(StreamSeparator, BrokenStreams) {
  StreamSvrTest::LogCapture log;
  std::string zeroLength = rtp(0, 20);
  zeroLength[2] = zeroLength[3] = 0;
  std::string qzZero = qz(0, 20);
  qzZero[2] = qzZero[3] = qzZero[4] = qzZero[5] = 0;
  std::string qzNegative = qz(0, 20);
  qzNegative[2] = static_cast<char>(0x80);
  // Two gigabytes announced: refused rather than allocated.
  std::string qzHuge = qz(0, 20);
  // The length becomes 0x7F000014, which is 2130706452: still positive as a signed number, so a
  // test for negative lengths alone would let it through.
  qzHuge[2] = 0x7F;
  // Garbage ends differently by separator: the RTSP one logs it once and finds the next packet,
  // the QZ one gives up. The content length 4294967296 is 2^32, which cut to 32 bits would be 0
  // and pass for an empty body.
  const struct {
    const char* name;
    bool qz;
    std::string bytes;
    bool fails;
    const char* logged;
  } cases[] = {
      {"zero length", false, zeroLength, true, "rtp over rtsp stream error, len:0"},
      {"garbage before a packet", false, "xxxxxxxxxx" + rtp(4, 100) + kOptions, false, "rtp over rtsp stream error, buf:"},
      {"qz zero length", true, qzZero, true, nullptr},
      {"qz negative length", true, qzNegative, true, nullptr},
      {"qz length beyond any frame", true, qzHuge, true, nullptr},
      {"qz garbage", true, "xxxxxxxxxx" + qz(4, 100), true, "stream error, buf:"},
      // A body that cannot fit the buffer can never complete: the stream is broken, not short.
      {"huge content length", false, "RTSP/1.0 200 OK\r\nContent-Length: 4294967296\r\n\r\n", true, nullptr},
      {"content length past buffer", false, "RTSP/1.0 200 OK\r\nContent-Length: 40000\r\n\r\nabc", true, nullptr},
  };
  for (const auto& c : cases) {
    log.clear();
    std::unique_ptr<IStreamSeparator> s(c.qz ? static_cast<IStreamSeparator*>(new CQZSeparator)
                                              : new CRtspSeparator);
    const Fed fed = feed(*s, c.bytes, 4096);
    EXPECT_EQ(c.fails, fed.failed) << c.name;
    if (c.logged) {
      EXPECT_EQ(1, log.count(c.logged)) << c.name;
    }
  }
  // A stream that lost its framing mid-request: the error line keeps the credentials out.
  {
    log.clear();
    CRtspSeparator s;
    // The credentials sit in two places, a header and the authbasic value of a query, and both
    // have to be masked.
    const std::string lost = "ent\r\nAuthorization: Basic dXNlcjpwYXNz\r\nX-Url: /a?authbasic=c2VjcmV0&x=1\r\n";
    feed(s, lost + rtp(0, 40), 4096);
    EXPECT_EQ(std::string::npos, log.all().find("dXNlcjpwYXNz"));
    EXPECT_EQ(std::string::npos, log.all().find("c2VjcmV0"));
    EXPECT_NE(std::string::npos, log.all().find("Authorization:***"));
  }
  // What follows the garbage still comes out.
  CRtspSeparator s;
  const Fed fed = feed(s, "xxxxxxxxxx" + rtp(4, 100) + kOptions, 4096);
  EXPECT_EQ((std::vector<Unit>{packet(rtp(4, 100)), message(kOptions)}), fed.units);
}

TEST(QZSeparator, HeaderAndBodyAreTwoItems) {
  StreamSvrTest::LogCapture log;
  // The body is larger than the largest piece below, so it is gathered over several reads and
  // still has to come out as one item.
  const std::string a = qz(0, 50000, 'a');
  const std::string b = qz(1, 100, 'b');
  const std::string stream = kOptions + a + b + kOptions;
  const std::vector<Unit> want = {message(kOptions),
                                  {0, 6, a.substr(0, 6)},
                                  {0, 50000, a.substr(6)},
                                  {1, 6, b.substr(0, 6)},
                                  {1, 100, b.substr(6)},
                                  message(kOptions)};
  for (size_t piece : {size_t(1), size_t(3), size_t(5000), size_t(32768)}) {
    CQZSeparator s;
    const Fed fed = feed(s, stream, piece);
    EXPECT_FALSE(fed.failed);
    EXPECT_EQ(want, fed.units) << "pieces of " << piece;
  }
}

TEST(StreamSeparator, FullOutputKeepsTheRestForTheNextCall) {
  StreamSvrTest::LogCapture log;
  std::string stream;
  std::vector<Unit> want;
  // The growing payload makes each packet different, so a lost, repeated or swapped one shows.
  // With the message there are 41 units in 1801 bytes, handed over in one read.
  for (int i = 0; i < 40; ++i) {
    stream += rtp(i % 4, 20 + i);
    want.push_back(packet(rtp(i % 4, 20 + i)));
  }
  stream += kOptions;
  want.push_back(message(kOptions));
  CRtspSeparator s;
  int room = 0;
  std::memcpy(s.GetBuffer(room), stream.data(), stream.size());
  EXPECT_EQ(IStreamSeparator::maxOutput, s.separate(static_cast<int>(stream.size())));
  Fed fed;
  ASSERT_TRUE(collect(s, IStreamSeparator::maxOutput, fed));
  EXPECT_EQ(want, fed.units);
}

TEST(StreamSeparator, TakeOverKeepsBufferedBytesAndAHalfPacket) {
  StreamSvrTest::LogCapture log;
  // The connection switches to the QZ transport while an RTP packet is half received and the
  // reply to the next request is partly buffered.
  const std::string half = rtp(0, 3000);
  CRtspSeparator rtsp;
  Fed fed = feed(rtsp, half.substr(0, 1000), 4096);
  EXPECT_TRUE(fed.units.empty());
  CQZSeparator q;
  // The status has to move before q gets any bytes: the next 2004 are the rest of a 3004-byte RTP
  // packet and could not be placed without it.
  ASSERT_EQ(0, q.setStatus(rtsp.getStatus()));
  // An empty status is refused and leaves the one just taken in place, as the units below show.
  EXPECT_EQ(-1, q.setStatus(IStreamSeparator::StatusPtr()));
  const std::string rest = half.substr(1000) + kOptions + qz(2, 300);
  fed = feed(q, rest, 4096);
  const std::string body = qz(2, 300);
  EXPECT_EQ((std::vector<Unit>{{0, 3004, half}, message(kOptions), {2, 6, body.substr(0, 6)}, {2, 300, body.substr(6)}}),
            fed.units);
}

TEST(StreamSeparator, AFullBufferWithoutAUnitLeavesNoRoom) {
  StreamSvrTest::LogCapture log;
  CRtspSeparator s;
  // A header without its blank line never completes.
  std::string endless = "DESCRIBE rtsp://h/ RTSP/1.0\r\n" + std::string(40000, 'h');
  const Fed fed = feed(s, endless, 32768);
  EXPECT_TRUE(fed.failed);
  EXPECT_EQ(1, log.count("StreamSeparator have not enouth buffer to recv!"));
}
