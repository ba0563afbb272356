/*
 * Checks the message bodies: their lengths, field order, optional endings, refusals, ownership of
 * data and log text. Messages are encoded to bytes, which are compared directly or fed into a
 * second, empty message whose getters are then read. Feeding starts with a complete 16-byte
 * header, after which the body may come in pieces. An encoding is fixed once made, so setters have
 * to run before the first encode.
 */
#include "Protocol/DnMessages.h"

#include <gtest/gtest.h>

#include "Infra/Log.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace Orvex::Kelm;

namespace {

// A message that refuses to encode gives an empty vector instead of a range built from a null
// pointer.
std::vector<uint8_t> bytesOf(CPacketBase& msg) {
  const uint8_t* p = msg.encode();
  return p ? std::vector<uint8_t>(p, p + msg.encodedSize()) : std::vector<uint8_t>();
}

std::vector<uint8_t> header(uint8_t type, uint16_t cmd, uint32_t bodyLength) {
  PacketHeader h;
  h.init();
  h.setType(type);
  h.setCmd(cmd);
  h.setBodyLength(bodyLength);
  return std::vector<uint8_t>(h.bytes, h.bytes + 16);
}

// Header with the given body length, then the body bytes; fed as header + one piece.
bool feedWhole(CPacketBase& msg, const std::vector<uint8_t>& body) {
  // Type and command are taken from the target itself, so the header's identity always matches and
  // the result depends on the body.
  std::vector<uint8_t> h = header(msg.getType(), msg.getCmd(), uint32_t(body.size()));
  if (!msg.feed(h.data(), 16)) {
    return false;
  }
  // With an empty body the header alone completes the message, and feed is not called again with
  // zero bytes.
  return body.empty() || msg.feed(body.data(), uint32_t(body.size()));
}

// Only for messages that encode: an empty result from bytesOf has no 16 bytes to step over.
std::vector<uint8_t> bodyOf(CPacketBase& msg) {
  std::vector<uint8_t> all = bytesOf(msg);
  return std::vector<uint8_t>(all.begin() + 16, all.end());
}

} // namespace

TEST(MessageFeed, ByteByByteAndRefusals) {
  CResOc2mdsRequestLoginMessage sent;
  sent.setSeq(3);
  std::vector<uint8_t> bytes = bytesOf(sent);
  ASSERT_EQ(16u + 21u, bytes.size());

  CResOc2mdsRequestLoginMessage got;
  ASSERT_TRUE(got.feed(bytes.data(), 16));
  for (size_t i = 16; i < bytes.size(); ++i) {
    ASSERT_TRUE(got.feed(&bytes[i], 1)) << i;
  }
  EXPECT_EQ(3u, got.getSeq());
  EXPECT_FALSE(got.feed(bytes.data(), 1)); // everything is in already

  // The header is not collected across calls: the first feed must bring all 16 bytes.
  CResOc2mdsRequestLoginMessage shortFirst;
  EXPECT_FALSE(shortFirst.feed(bytes.data(), 15));
  EXPECT_FALSE(shortFirst.feed(nullptr, 16));

  CResOc2mdsRequestLoginMessage tooMuch;
  // One byte more than the header announces makes the whole call fail.
  std::vector<uint8_t> extra = bytes;
  extra.push_back(0);
  EXPECT_FALSE(tooMuch.feed(extra.data(), uint32_t(extra.size())));

  std::vector<uint8_t> foreign = header(pktResponse, mdsGetSystemStat, 0);
  CResOc2mdsRequestLoginMessage wrongCmd;
  EXPECT_FALSE(wrongCmd.feed(foreign.data(), 16));
  // Same command, but a request header offered to a response: the type is compared as well.
  std::vector<uint8_t> request = header(pktRequest, mdsRequestLogin, 0);
  EXPECT_FALSE(wrongCmd.feed(request.data(), 16));
}

TEST(MessageFeed, FailureEndingAfterPrefix) {
  // The flag 0xFF, then the code with its low byte first: 40 63 FF FF is 0xFFFF6340, or -40128.
  const std::vector<uint8_t> prefix = {0xFF, 0x40, 0x63, 0xFF, 0xFF};
  CResOc2mdsRequestLoginMessage login;
  // feed reports false because the fields after the prefix are missing, yet the flag and code have
  // been read. A caller must therefore look at isError() even after a refused body.
  EXPECT_FALSE(feedWhole(login, prefix));
  EXPECT_EQ(0xFF, login.isError());
  EXPECT_EQ(int32_t(0xFFFF6340), login.getErrorCode());

  CResOc2mdsCreateObjectBucketMessage bucket;
  EXPECT_FALSE(feedWhole(bucket, prefix));
  EXPECT_EQ(0xFF, bucket.isError());

  CResOc2mdsFindObjectBucketMessage find; // status-only: the prefix is the whole answer
  EXPECT_TRUE(feedWhole(find, prefix));
  EXPECT_EQ(0xFF, find.isError());
  EXPECT_EQ(-40128, find.getErrorCode());

  CResOc2dnPrepareBlockMessage prep; // announced 5 body bytes, sent 6
  std::vector<uint8_t> h = header(pktResponse, dnPrepareBlock, 5);
  std::vector<uint8_t> six = prefix;
  six.push_back(0);
  ASSERT_TRUE(prep.feed(h.data(), 16));
  // The piece that is too long is refused without being used up, so the exact five bytes still
  // complete the message.
  EXPECT_FALSE(prep.feed(six.data(), 6));
  EXPECT_TRUE(prep.feed(six.data(), 5));
}

TEST(MessageBodies, LengthsOfTheWorkedCases) {
  COc2mdsReportBadBlockNofity bad(1);
  bad.setBadBlocks(std::vector<BadBlockInfo>(2));
  COc2mdsAllocStorageMessage allocNone(1);
  COc2mdsAllocStorageMessage allocOne(1);
  NodeAddress n;
  n.addr = "10.0.0.1";
  allocOne.setExcludeNodes({n});
  CResOc2mdsGetObjectLocationsMessage locations;
  COc2mdsCreateObjectBucketMessage createBucket(1);
  COc2dnWriteBlockMessage writeNone;
  COc2dnWriteBlockMessage writeEmpty;
  uint8_t one = 0;
  // A non-null pointer with length 0 means data that is present but empty. It costs one byte more
  // than no data at all: 45 against 44.
  writeEmpty.setData(&one, 0, 0, 0);
  COc2dnPrepareBlockMessage prepare;
  CResOc2mdsGetSystemStatMessage stat;
  COc2mdsRequestLoginMessage login(1);
  CResOc2dnReadBlockMessage read;

  // Body lengths without the header. One excluded node with an eight-character address adds 53 -
  // 28 = 25 bytes, and a request without fields has a body of 0.
  struct Case {
    CPacketBase* msg;
    uint32_t body;
  } cases[] = {{&bad, 70},       {&allocNone, 28},  {&allocOne, 53},  {&locations, 33}, {&createBucket, 0},
               {&writeNone, 44}, {&writeEmpty, 45}, {&prepare, 51},   {&stat, 53},      {&login, 12},
               {&read, 14}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b = bytesOf(*c.msg);
    EXPECT_EQ(16u + c.body, b.size()) << static_cast<CMessage*>(c.msg)->className();
    EXPECT_EQ(c.body, c.msg->getBodyLength());
  }
  // AllocStorage without exclusions ends with a zero count.
  std::vector<uint8_t> b = bytesOf(allocNone);
  EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(b.end() - 4, b.end()));
}

TEST(MessageBodies, OptionalTails) {
  CResOc2mdsGetSystemStatMessage full;
  full.m_total_nodes = 4;
  full.m_space_left = 9;
  std::vector<uint8_t> body = bodyOf(full);
  // The full body here is 53 bytes, so the cuts drop its last 12 and last 8. The fields before the
  // cut must survive and the missing ones keep their defaults.
  for (size_t cut : {41u, 45u}) {
    CResOc2mdsGetSystemStatMessage got;
    ASSERT_TRUE(feedWhole(got, std::vector<uint8_t>(body.begin(), body.begin() + cut))) << cut;
    EXPECT_EQ(4u, got.m_total_nodes);
    EXPECT_EQ(9u, got.m_space_left);
    EXPECT_EQ("", got.m_mds_uuid);
    EXPECT_EQ(0u, got.m_reserved_capacity);
  }

  COc2dnPrepareBlockMessage prep;
  prep.setCurrentOffset(77);
  std::vector<uint8_t> pbody = bodyOf(prep);
  COc2dnPrepareBlockMessage got;
  // 43 of 51 bytes: the eight bytes of the current offset are left out, so it reads 0 and not 77.
  ASSERT_TRUE(feedWhole(got, std::vector<uint8_t>(pbody.begin(), pbody.begin() + 43)));
  EXPECT_EQ(0u, got.getCurrentOffset());

  CResOc2mdsGetSupportECMessage ec;
  ASSERT_TRUE(feedWhole(ec, {0, 0, 0, 0}));
  EXPECT_EQ(0, ec.isError());
  // Starts with one element to show that the getter replaces the old content instead of adding to
  // it.
  std::vector<ShortTriple> layouts(1);
  ec.getEcLayouts(layouts);
  EXPECT_TRUE(layouts.empty());
}

TEST(MessageBodies, LongerRecordAcceptedInsideResponse) {
  CResOc2mdsGetObjectCollectionInfoMessage res;
  FileAttr attr;
  attr.fileLength = 42;
  attr.parityNum = 2;
  res.setCollectionInfo(attr);
  std::vector<uint8_t> body = bodyOf(res);
  // Offset 5 is the first byte after the error flag and code. The record now claims more bytes
  // than its known fields need, and the four appended ones must be stepped over without disturbing
  // those fields.
  body[5] = 27; // the record's length field
  body.insert(body.end(), {1, 2, 3, 4});
  CResOc2mdsGetObjectCollectionInfoMessage got;
  ASSERT_TRUE(feedWhole(got, body));
  FileAttr back;
  got.getCollectionInfo(back);
  EXPECT_EQ(42u, back.fileLength);
  EXPECT_EQ(2, back.parityNum);
}

// Looks at raw offsets because a round trip cannot notice two swapped fields when encoder and
// decoder swap them alike.
TEST(MessageBodies, WireOrderTraps) {
  COc2mdsDeleteObjectCollectionMessage del(1);
  del.setBucketId(0x11);
  del.setFileId(0x22);
  std::vector<uint8_t> b = bodyOf(del);
  // Bucket id first, file id eight bytes later, each with its low byte first.
  EXPECT_EQ(0x11, b[0]);
  EXPECT_EQ(0x22, b[8]);

  COc2dnReadBlockMessage read;
  read.setReadLength(0x33);
  read.setStartOffset(0x44);
  b = bodyOf(read);
  // The read length comes before the start offset on the wire, four bytes apart.
  EXPECT_EQ(0x33, b[15]);
  EXPECT_EQ(0x44, b[19]);

  COc2mdsGetObjectLocationsMessage loc(1);
  // Any non-zero value would do as "true"; the setter stores 5 as 1.
  loc.setIsFirst(5);
  EXPECT_EQ(1, loc.getIsFirst());

  // Data-node requests carry seq 1 until stamped; GetBlockInfo takes its own.
  EXPECT_EQ(1u, COc2dnWriteBlockMessage().getSeq());
  EXPECT_EQ(1u, COc2dnHeartBeatMessage().getSeq());
  EXPECT_EQ(9u, COc2dnGetBlockInfoMessage(9).getSeq());
  EXPECT_EQ(1, CResOc2mdsCreateObjectCollectionMessage().getEcType());
}

TEST(WriteBlock, EncodedOnceAndOwnsItsBytes) {
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = uint8_t(i * 3);
  }
  COc2dnWriteBlockMessage w;
  w.setData(data.data(), 4096, 10, 1);
  std::vector<uint8_t> first = bytesOf(w);
  // 44 fixed bytes, 4096 of data and one more byte that goes with present data: 4141.
  ASSERT_EQ(16u + 4141u, first.size());
  // The data count sits at body offset 24 and the data itself at 28.
  const uint8_t* count = first.data() + 16 + 24;
  // The count includes the extra byte: 4097 is 0x1001, sent as 01 10, so two bytes are enough to
  // read it back.
  EXPECT_EQ(4097u, uint32_t(count[0] | count[1] << 8));
  EXPECT_EQ(0, first[16 + 28 + 4096]);

  data.assign(4096, 0); // the caller reuses its buffer
  EXPECT_EQ(uint8_t(3), w.getData().data[1]); // points into the message's own bytes
  EXPECT_EQ(first, bytesOf(w));
  // The message is already encoded, so this setter must not alter the bytes that go out.
  uint8_t other = 7;
  w.setData(&other, 1, 0, 0);
  EXPECT_EQ(first, bytesOf(w));

  // Decoding hands out references into the receive buffer, without a copy.
  COc2dnWriteBlockMessage got;
  ASSERT_TRUE(got.feed(first.data(), uint32_t(first.size())));
  EXPECT_EQ(4096u, got.getData().length);
  EXPECT_EQ(0, std::memcmp(first.data() + 16 + 28, got.getData().data, 4096));
  EXPECT_EQ(nullptr, got.getKey().data);
  EXPECT_EQ(1, got.getIsLastPacket());
}

// A write sent in place goes out as runs whose bytes are those of the copied encoding, with the
// data run reading the caller's buffer itself; what the setters do afterwards changes nothing.
TEST(WriteBlock, SentInPlaceTheRunsCarryTheCopiedBytes) {
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = uint8_t(i * 7 + 1);
  }
  const uint8_t key[] = {'k', 'e', 'y'};
  const uint8_t value[] = {'v', 'a', 'l', 'u', 'e'};
  struct Case {
    const char* name;
    uint32_t length;
    bool withKey;
  } cases[] = {{"one byte", 1, false}, {"a piece", 4096, false}, {"present but empty", 0, false},
               {"data and an attribute", 4096, true}, {"attribute only", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills both messages alike, so the in-place switch is the only difference between them.
    auto fill = [&](COc2dnWriteBlockMessage& w) {
      BlockId b;
      b.fileId = 77;
      b.objectId = 3;
      b.blockId = 5;
      w.setSeq(9);
      w.setBlockIndex(b);
      w.setData(data.data(), c.length, 8192, 0);
      if (c.withKey) {
        w.setKeyValue(key, sizeof key, value, sizeof value);
      }
    };
    COc2dnWriteBlockMessage copied;
    fill(copied);
    const std::vector<uint8_t> want = bytesOf(copied);
    ASSERT_FALSE(want.empty());

    COc2dnWriteBlockMessage inPlace;
    fill(inPlace);
    // Has to come before the first encoding, which settles where the data is read from.
    inPlace.setDataInPlace(true);
    PacketSegment runs[maxPacketSegments];
    // The data run points at the caller's buffer, so that buffer must stay alive and unchanged
    // until the runs have been used.
    const int n = inPlace.encodeSegments(runs);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> got;
    bool readsCallersBuffer = false;
    for (int i = 0; i < n; ++i) {
      got.insert(got.end(), runs[i].data, runs[i].data + runs[i].length);
      readsCallersBuffer = readsCallersBuffer || runs[i].data == data.data();
    }
    EXPECT_EQ(want, got);
    EXPECT_EQ(want.size(), inPlace.encodedSize());
    // Empty data has no bytes to point at, so then no run may start at the caller's buffer.
    EXPECT_EQ(c.length > 0, readsCallersBuffer);
    // Key and value are the message's own copies, as after any encode.
    auto ownCopies = [&] {
      if (!c.withKey) {
        return inPlace.getKey().data == nullptr && inPlace.getValue().data == nullptr;
      }
      return inPlace.getKey().data != key && std::memcmp(inPlace.getKey().data, key, sizeof key) == 0 &&
             inPlace.getValue().data != value && std::memcmp(inPlace.getValue().data, value, sizeof value) == 0;
    };
    EXPECT_TRUE(ownCopies());

    // Encoded once: later setters and a second call give the same runs.
    uint8_t other = 0;
    inPlace.setData(&other, 1, 0, 1);
    inPlace.setKeyValue(nullptr, 0, nullptr, 0);
    PacketSegment again[maxPacketSegments];
    ASSERT_EQ(n, inPlace.encodeSegments(again));
    for (int i = 0; i < n; ++i) {
      // Comparing addresses as well as lengths shows that the second call hands out the same runs
      // and does not build new ones.
      EXPECT_EQ(runs[i].data, again[i].data);
      EXPECT_EQ(runs[i].length, again[i].length);
    }
    // The contiguous encoding of the same message still gives the same bytes, and its copies.
    EXPECT_EQ(want, bytesOf(inPlace));
    EXPECT_TRUE(ownCopies());
  }
  // Too large a body is not encoded in runs either.
  std::vector<uint8_t> big(maxBodyLength);
  COc2dnWriteBlockMessage tooLarge;
  tooLarge.setData(big.data(), uint32_t(big.size()), 0, 0);
  tooLarge.setDataInPlace(true);
  PacketSegment none[maxPacketSegments];
  EXPECT_EQ(0, tooLarge.encodeSegments(none));
  EXPECT_EQ(0u, tooLarge.encodedSize());
}

TEST(WriteBlock, TooLargeIsNotEncoded) {
  std::vector<uint8_t> big(maxBodyLength);
  COc2dnWriteBlockMessage w;
  w.setData(big.data(), uint32_t(big.size()), 0, 0);
  // A refused encode leaves no trace: no bytes, size 0 and the message still counted as not
  // encoded.
  EXPECT_EQ(nullptr, w.encode());
  EXPECT_EQ(0u, w.encodedSize());
  EXPECT_FALSE(w.isEncoded());
}

TEST(ReadBlockResponse, DataReferencesAndBoundedLengths) {
  CResOc2dnReadBlockMessage eof;
  eof.setEndOfFile(1);
  CResOc2dnReadBlockMessage got;
  ASSERT_TRUE(feedWhole(got, bodyOf(eof)));
  EXPECT_TRUE(got.isEndOfFile());
  EXPECT_EQ(nullptr, got.getData());

  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  CResOc2dnReadBlockMessage withData;
  withData.setData(bytes, 5);
  std::vector<uint8_t> body = bodyOf(withData);
  CResOc2dnReadBlockMessage ok;
  ASSERT_TRUE(feedWhole(ok, body));
  EXPECT_EQ(5u, ok.getBufferLen());
  EXPECT_EQ(4, ok.getData()[3]);

  // A length field larger than the bytes that follow must not hand out foreign memory.
  struct Case {
    // Five bytes were sent. 6 claims one too many and fails, while 2 is accepted and reported as
    // 2.
    uint32_t length;
    bool ok;
  } cases[] = {{6, false}, {1000000, false}, {5, true}, {2, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b = body;
    // The length starts at offset 6, low byte first: 1000000 is 0x0F4240, stored as 40 42 0F. The
    // fourth byte is still 0 from the encoding of 5.
    b[6] = uint8_t(c.length);
    b[7] = uint8_t(c.length >> 8);
    b[8] = uint8_t(c.length >> 16);
    CResOc2dnReadBlockMessage m;
    EXPECT_EQ(c.ok, feedWhole(m, b)) << c.length;
    if (c.ok) {
      EXPECT_EQ(c.length, m.getBufferLen());
    }
  }
  CResOc2dnReadBlockMessage absent; // length without any bytes
  std::vector<uint8_t> none = {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(feedWhole(absent, none));
}

namespace {
// Guards the text below, as log lines may arrive from other threads while the test runs.
std::mutex printLock;
std::string printed;
void capturePrint(const char* text) {
  std::lock_guard<std::mutex> guard(printLock);
  printed += text;
}
} // namespace

TEST(MessagePrint, LinesOfTheLog) {
  Orvex::Infra::setLogLevel(6);
  Orvex::Infra::PrintProc observer(&capturePrint);
  Orvex::Infra::attachPrint(observer);
  COc2mdsRequestLoginMessage login(4);
  login.setClientname("user_a");
  login.setPassword("secret-answer");
  CResOc2mdsGetSupportECMessage ec;
  CResOc2mdsRemoveObjectBucketMessage removed;
  // The flag byte 0xFF shows up as -1 in the log, since it is printed as a signed value.
  removed.setError(0xFF, -40016);
  CResOc2mdsCreateObjectBucketMessage created;
  created.setBucketId(12);
  COc2mdsDeleteObjectCollectionMessage del(2);
  del.setBucketId(1);
  del.setFileId(9);
  struct Case {
    CPacketBase* msg;
    const char* line;
  } cases[] = {
      {&login, "COc2mdsRequestLoginMessage: type:16 cmd:1008 seq:4 bodyLength:"},
      {&ec, "CResOc2mdsGetSupportECMessage: type:32 cmd:1017 seq:0 bodyLength:4\nis error:0 error type:0\n"},
      {&removed, "CResOc2mdsRemoveObjectBucketMessage: type:32, cmd:1012 seq:0 bodyLength:5\nis error:-1,error type:-40016\n"},
      {&created, "bucket id12\n"},
      {&del, "delete file id:9,bucket id:1"},
  };
  for (const Case& c : cases) {
    // The printed lines quote the body length, so the message is encoded first.
    c.msg->encode();
    c.msg->print();
  }
  // Detached before the text is examined, so later log output no longer reaches it.
  Orvex::Infra::detachPrint(observer);
  std::lock_guard<std::mutex> guard(printLock);
  for (const Case& c : cases) {
    // Searches for a fragment, because the captured text holds the other messages too. The login
    // fragment stops before its length, which leaves that number open.
    EXPECT_NE(std::string::npos, printed.find(c.line)) << c.line << "\n---\n" << printed;
  }
  EXPECT_EQ(std::string::npos, printed.find("secret-answer")); // the challenge answer stays out of logs
}
