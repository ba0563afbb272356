/*
 * Checks how packets are framed on a byte stream: the header layout, the counted packet handle,
 * the table of message creators and the stream parser. Expected bytes come from encoded messages
 * or from rawHeader, which builds headers by hand and so can also make broken ones. ParserTest
 * copies a stream into the parser's own buffer piece by piece, parses after each piece and pops
 * the finished messages in arrival order. Creators must be registered before parsing, and their
 * table is shared by the whole process.
 */
#include "Protocol/DnMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Orvex::Kelm;

namespace {

// Copies the encoding out, so the result outlives the message. The message must be encodable,
// since a null from encode() is not handled here.
std::vector<uint8_t> bytesOf(CPacketBase& msg) {
  const uint8_t* p = msg.encode();
  return std::vector<uint8_t>(p, p + msg.encodedSize());
}

// Writes the 16 header bytes by hand, low byte first, independently of PacketHeader: cmd 1006
// (0x03EE) becomes EE 03. The word holds the body length in its low 22 bits.
std::vector<uint8_t> rawHeader(uint8_t version, uint8_t type, uint16_t cmd, uint32_t seq, uint32_t word,
                               const char* magic = "QZCS") {
  std::vector<uint8_t> h = {version, type, uint8_t(cmd), uint8_t(cmd >> 8)};
  for (int i = 0; i < 4; ++i) {
    h.push_back(uint8_t(seq >> (8 * i)));
  }
  for (int i = 0; i < 4; ++i) {
    h.push_back(uint8_t(word >> (8 * i)));
  }
  h.insert(h.end(), magic, magic + 4);
  return h;
}

class ParserTest : public ::testing::Test {
protected:
  void SetUp() override {
    registerMdsResponses();
    registerDnResponses();
  }

  // Feeds the stream through the parser's own buffer in pieces of the given sizes (cycled).
  int feedInPieces(const std::vector<uint8_t>& stream, const std::vector<size_t>& pieces) {
    return feedInto(parser, stream, pieces);
  }
  // Returns the result of the last parse call, or the first negative one. The piece list must not
  // be empty or hold only zeros: the modulo or the loop would break. Pieces of 1, 7 and 8 repeat
  // as 1, 7, 8, 1 and so on, the last one cut to what is left.
  static int feedInto(CProtoParser& parser, const std::vector<uint8_t>& stream, const std::vector<size_t>& pieces) {
    size_t pos = 0;
    size_t k = 0;
    int last = 0;
    while (pos < stream.size()) {
      size_t n = std::min(pieces[k++ % pieces.size()], stream.size() - pos);
      std::memcpy(parser.getBuffer(), stream.data() + pos, n);
      last = parser.parse(uint32_t(n));
      if (last < 0) {
        return last;
      }
      pos += n;
    }
    return last;
  }

  CProtoParser parser;
};

} // namespace

TEST(PacketHeader, LayoutAndReservedBits) {
  COc2mdsDeleteObjectCollectionMessage msg(0x01020304);
  std::vector<uint8_t> b = bytesOf(msg);
  ASSERT_EQ(32u, b.size());
  EXPECT_EQ(rawHeader(1, 0x10, 1006, 0x01020304, 16), std::vector<uint8_t>(b.begin(), b.begin() + 16));

  PacketHeader h;
  h.init();
  // 0xFFC00000 sets just the ten bits above the length. 0x7FFFFFF cut to 22 bits is 0x3FFFFF,
  // which together with them gives 0xFFFFFFFF.
  h.setLengthWord(0xFFC00000u);
  h.setBodyLength(0x7FFFFFF); // only 22 bits are taken
  EXPECT_EQ(0xFFFFFFFFu, h.lengthWord());
  EXPECT_EQ(uint32_t(maxBodyLength), h.bodyLength());
  // A smaller length must clear the old low bits and still leave the upper ten alone.
  h.setBodyLength(5);
  EXPECT_EQ(0xFFC00005u, h.lengthWord());
}

TEST(PacketPtrTest, CountsAndContext) {
  PacketPtr a(new COc2mdsHeartBeatMessage(1));
  EXPECT_EQ(1, a->refCount());
  {
    PacketPtr b = a;
    PacketPtr c;
    c = b;
    EXPECT_EQ(3, a->refCount());
    c = c; // self-assignment keeps the count
    EXPECT_EQ(3, a->refCount());
  }
  EXPECT_EQ(1, a->refCount());
  a->setContext(uintptr_t(&a)); // a pointer must survive: the word is pointer-sized
  EXPECT_EQ(uintptr_t(&a), a->takeContext());
  // Taking the context also resets it, so a second take finds zero.
  EXPECT_EQ(0u, a->takeContext());
  EXPECT_TRUE(a.as<COc2mdsHeartBeatMessage>() != nullptr);
  EXPECT_TRUE(a.as<CResOc2mdsHeartBeatMessage>() == nullptr);
}

TEST(Registry, CreatorsByTypeAndCommand) {
  registerMdsResponses();
  registerDnResponses();
  const uint16_t mds[] = {1001, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016, 1017};
  for (uint16_t cmd : mds) {
    PacketPtr p = createMessage(pktResponse, cmd);
    ASSERT_TRUE(p) << cmd;
    EXPECT_EQ(cmd, p->getCmd());
    EXPECT_EQ(pktResponse, p->getType());
  }
  for (uint16_t cmd = 2001; cmd <= 2005; ++cmd) {
    EXPECT_EQ(cmd, createMessage(pktResponse, cmd)->getCmd());
  }
  EXPECT_FALSE(createMessage(pktResponse, 1002));
  // 1008 is registered as a response only, so the type has to be part of the lookup key.
  EXPECT_FALSE(createMessage(pktRequest, 1008));
  EXPECT_FALSE(createMessage(pktNotify, 6001));

  // A second registration replaces the first.
  CProtoParser::registerPacket(pktResponse, 1999, &CResOc2mdsHeartBeatMessage::create);
  // 1999 lies outside the commands checked above; the entry stays in the shared table after this
  // test.
  CProtoParser::registerPacket(pktResponse, 1999, &CResOc2dnHeartBeatMessage::create);
  PacketPtr p = createMessage(pktResponse, 1999);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p.as<CResOc2dnHeartBeatMessage>() != nullptr);
}

TEST_F(ParserTest, SameMessagesWhateverTheSplit) {
  CResOc2mdsGetObjectBucketCapacityMessage cap;
  cap.m_capacity = 77;
  cap.setSeq(5);
  CResOc2mdsHeartBeatMessage beat; // empty body: queued once its header is complete
  beat.setSeq(6);
  CResOc2dnGetBlockInfoMessage info;
  info.setNumBytes(123);
  info.setSeq(7);
  std::vector<uint8_t> stream = bytesOf(cap);
  for (auto* m : std::vector<CPacketBase*>{&beat, &info}) {
    std::vector<uint8_t> b = bytesOf(*m);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  // The pieces 1, 7 and 8 add up to 16 and end exactly on the header's edge, while 20 carries a
  // header together with the first body bytes.
  const std::vector<std::vector<size_t>> splits = {{stream.size()}, {1}, {1, 7, 8}, {3, 16, 5}, {20}};
  for (const auto& split : splits) {
    CProtoParser p;
    // Nothing is popped while feeding, so the last call reports all three queued messages, even
    // when it brought a single byte.
    EXPECT_EQ(3, feedInto(p, stream, split));
    PacketPtr a = p.popMessage();
    PacketPtr b = p.popMessage();
    PacketPtr c = p.popMessage();
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(p.popMessage());
    EXPECT_EQ(77u, a.as<CResOc2mdsGetObjectBucketCapacityMessage>()->getCapacity());
    EXPECT_EQ(6u, b->getSeq());
    EXPECT_EQ(123u, c.as<CResOc2dnGetBlockInfoMessage>()->getNumBytes());
  }
}

TEST_F(ParserTest, ReservedBitsKeptAndLengthFromLowBits) {
  std::vector<uint8_t> msg = rawHeader(1, 0x20, 2004, 9, 0xFFC00000u | 9);
  // Five bytes of error flag and code, then the count 0x10 with its low byte first.
  const uint8_t body[] = {0, 0, 0, 0, 0, 0x10, 0, 0, 0};
  msg.insert(msg.end(), body, body + 9);
  EXPECT_EQ(1, feedInPieces(msg, {msg.size()}));
  PacketPtr p = parser.popMessage();
  EXPECT_EQ(0xFFC00009u, p->header().lengthWord());
  EXPECT_EQ(0x10u, p.as<CResOc2dnGetBlockInfoMessage>()->getNumBytes());
}

TEST_F(ParserTest, BrokenVersionOrMagicFails) {
  EXPECT_EQ(-1, feedInPieces(rawHeader(2, 0x20, 1010, 1, 0), {16}));
  // A second parser, so that this failure comes from the magic alone and not from the earlier one.
  CProtoParser other;
  std::vector<uint8_t> h = rawHeader(1, 0x20, 1010, 1, 0, "QZCT");
  std::memcpy(other.getBuffer(), h.data(), 16);
  EXPECT_EQ(-1, other.parse(16));
}

TEST_F(ParserTest, UnknownMessageBodySkipped) {
  // No creator exists for request 1008. The stream is 16 + 100 + 16 = 132 bytes, four pieces of
  // 33; the last piece holds the final 17 skipped bytes and the whole heartbeat behind them.
  std::vector<uint8_t> stream = rawHeader(1, 0x10, 1008, 3, 100);
  stream.resize(stream.size() + 100, 0xEE);
  CResOc2mdsHeartBeatMessage beat;
  beat.setSeq(4);
  std::vector<uint8_t> b = bytesOf(beat);
  stream.insert(stream.end(), b.begin(), b.end());
  EXPECT_EQ(1, feedInPieces(stream, {33}));
  EXPECT_EQ(4u, parser.popMessage()->getSeq());
  EXPECT_FALSE(parser.popMessage());
}

TEST_F(ParserTest, ShortFailureResponseIsQueuedAll) {
  // A creation answer that carries only its prefix still reaches the caller with its failure.
  std::vector<uint8_t> msg = rawHeader(1, 0x20, 1001, 8, 5);
  const uint8_t prefix[] = {0xFF, 0x10, 0x63, 0xFF, 0xFF}; // -40176
  msg.insert(msg.end(), prefix, prefix + 5);
  EXPECT_EQ(1, feedInPieces(msg, {msg.size()}));
  PacketPtr p = parser.popMessage();
  auto* res = p.as<CResOc2mdsCreateObjectCollectionMessage>();
  ASSERT_NE(nullptr, res);
  EXPECT_EQ(0xFF, res->isError());
  EXPECT_EQ(-40176, res->getErrorCode());
}

TEST_F(ParserTest, BufferSizeClamped) {
  struct Case {
    // Below the range, above it and inside it: 8192 and 163840 are the limits, and 65536 is taken
    // as asked.
    uint32_t asked, got;
  } cases[] = {{4096, 8192}, {1048576, 163840}, {65536, 65536}};
  for (const Case& c : cases) {
    parser.setBufSize(c.asked);
    EXPECT_EQ(c.got, parser.getBufSize());
    parser.getBuffer()[c.got - 1] = 1; // the buffer really has that size
  }
}
