// Catalog messages: byte layouts, incremental decoding, edge cases of the parse and the dumps.
#include "CatalogMessages.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Orvex::Kelm;

namespace {

typedef std::vector<uint8_t> Bytes;

// Copies the encoding so that it can be compared after the message changes or goes away. A null
// result is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value, and an empty vector is returned.
Bytes encoded(CPacketBase& m) {
  const uint8_t* p = m.encode();
  EXPECT_NE(nullptr, p);
  return p ? Bytes(p, p + m.encodedSize()) : Bytes();
}

// Needs at least the 16 header bytes; a shorter vector would put the start iterator past the end.
Bytes body(const Bytes& whole) {
  return Bytes(whole.begin() + 16, whole.end());
}

// A response header for cmd with the given body length.
Bytes header(uint16_t cmd, uint32_t seq, uint32_t bodyLength, uint8_t type = 0x20) {
  // Numbers are stored low byte first: command at 2, sequence at 4, body length at 8, then four
  // fixed characters at 12. The casts are required, since a braced list does not allow narrowing.
  Bytes h = {1, type, uint8_t(cmd), uint8_t(cmd >> 8), uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16),
             uint8_t(seq >> 24), uint8_t(bodyLength), uint8_t(bodyLength >> 8), uint8_t(bodyLength >> 16),
             uint8_t(bodyLength >> 24), 'Q', 'Z', 'C', 'S'};
  return h;
}

// Low byte first, so 0x01020304 becomes 4, 3, 2, 1. Negative codes are passed as their unsigned
// two's complement value.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b.push_back(uint8_t(v >> (8 * i)));
  }
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    b.push_back(uint8_t(v >> (8 * i)));
  }
}
// The length counts the closing zero: "abc" is 4, 0, 0, 0, 'a', 'b', 'c', 0. An empty string is
// the exception, with a length of 0 and no closing zero.
void putString(Bytes& b, const std::string& s) {
  if (s.empty()) {
    put32(b, 0);
    return;
  }
  put32(b, uint32_t(s.size() + 1));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

// Takes the body length from the vector, so the header agrees with the body even when a test cuts
// the body short. The default sequence 9 is checked by the open file test.
Bytes withHeader(uint16_t cmd, const Bytes& b, uint32_t seq = 9) {
  Bytes whole = header(cmd, seq, uint32_t(b.size()));
  whole.insert(whole.end(), b.begin(), b.end());
  return whole;
}

// Feeds the header and then the body in chunks of `step` bytes; the last call's result.
bool feedInSteps(CPacketBase& m, const Bytes& whole, size_t step) {
  // The header always goes in as one piece. A 39-byte body with step 5 takes eight calls, the last
  // with 4 bytes. With no body the header's own result is returned. A step of 0 would never end.
  bool r = m.feed(whole.data(), 16);
  for (size_t at = 16; at < whole.size(); at += step) {
    r = m.feed(whole.data() + at, uint32_t(std::min(step, whole.size() - at)));
  }
  return r;
}

} // namespace

TEST(CatalogMessages, RequestBodiesAreByteExact) {
  CFc2csFindBucketMessage find(3);
  find.setBucketName("abc");
  Bytes f = encoded(find);
  // Four length bytes, three letters and the closing zero.
  EXPECT_EQ(8u, find.getBodyLength());
  EXPECT_EQ((Bytes{4, 0, 0, 0, 'a', 'b', 'c', 0}), body(f));
  EXPECT_EQ((Bytes{1, 0x10, 0x16, 0x52, 3, 0, 0, 0, 8, 0, 0, 0, 'Q', 'Z', 'C', 'S'}), Bytes(f.begin(), f.begin() + 16));

  CFc2csFindBucketMessage unnamed(1);
  EXPECT_EQ((Bytes{0, 0, 0, 0}), body(encoded(unnamed)));

  CFc2csListBucketMessage list(2);
  list.setPageIndex(1);
  list.setPageSize(0x01020304);
  EXPECT_EQ((Bytes{1, 0, 0, 0, 4, 3, 2, 1}), body(encoded(list)));

  // CloseFile carries the length where CreateFile carries the offset: one layout.
  CFc2csCreateFileMessage create(5);
  CFc2csCloseFileMessage close(5);
  create.setBucketName("b");
  create.setFileName("f");
  create.setBucketId(7);
  create.setFileId(8);
  create.setFileType(0);
  create.setOffset(5000000000ull);
  close.setBucketName("b");
  close.setFileName("f");
  close.setBucketId(7);
  close.setFileId(8);
  close.setLength(5000000000ll);
  close.setFileType(0);
  Bytes c1 = encoded(create);
  Bytes c2 = encoded(close);
  // Two 8-byte ids, the 8-byte offset and the type byte make 25. Each one-letter name adds 4 + 1 +
  // 1 = 6.
  EXPECT_EQ(25u + 6 + 6, create.getBodyLength());
  EXPECT_EQ(body(c1), body(c2));
  // Byte 2 is the low byte of the command, which is what tells the two messages apart when their
  // bodies are equal.
  EXPECT_NE(c1[2], c2[2]);

  // UpdateFile: file type before the length, then the modify time.
  CFc2csUpdateFileMessage update(6);
  update.setFileType(1);
  update.setLength(-2);
  update.setModifyTime(0x0A0B0C0D);
  Bytes u = body(encoded(update));
  // The fixed part is 8 + 8 + 1 + 8 + 4 = 29, and the two names left unset add 4 zero bytes each.
  ASSERT_EQ(29u + 8, u.size());
  // The type follows two empty names and two ids: 4 + 4 + 8 + 8 = 24. The length fills 25 to 32,
  // where -2 is 0xFE followed by seven 0xFF, and the modify time starts at 33 with its low byte.
  EXPECT_EQ(1, u[24]);
  EXPECT_EQ(0xFE, u[25]);
  EXPECT_EQ(0xFF, u[32]);
  EXPECT_EQ(0x0D, u[33]);

  // ListFilePrefix without a delimiter sends an empty string in third place.
  CFc2csListFilePrefixMessage prefix(7);
  prefix.setBucketName("b");
  prefix.setPrefixName("b/d/");
  prefix.setBeginName("b/d/x");
  prefix.setPageSize(3);
  prefix.setWantAttr(true);
  Bytes p = body(encoded(prefix));
  Bytes want;
  putString(want, "b");
  putString(want, "b/d/");
  // The delimiter's place has to be kept even when it is unset; leaving it out would make a reader
  // take the begin name for the delimiter.
  put32(want, 0);
  putString(want, "b/d/x");
  put64(want, 0);
  put32(want, 3);
  want.push_back(1);
  EXPECT_EQ(want, p);
}

TEST(CatalogMessages, ResponsesDecodeWholeOrByteByByte) {
  // Response bodies here start with one error byte and a 4-byte error code, both zero on success.
  Bytes b = {0};
  put32(b, 0);
  put64(b, 0x1122334455667788ull); // bucket id
  put64(b, 99);                    // file id
  put64(b, uint64_t(-5));          // length
  put64(b, 4096);                  // offset
  b.push_back(0);                  // type: big
  b.push_back(7);                  // isclosed: any nonzero value
  ASSERT_EQ(39u, b.size());
  Bytes whole = withHeader(csOpenFile, b);
  // Step 1 splits every wider field, step 5 puts cuts inside the 8-byte fields, and step 39 hands
  // over the body at once. Each step needs a new message, because a complete one refuses more
  // input.
  for (size_t step : {size_t(1), size_t(5), size_t(39)}) {
    CResFc2csOpenFileMessage m;
    EXPECT_TRUE(feedInSteps(m, whole, step)) << step;
    EXPECT_EQ(0x1122334455667788ull, m.getBucketId());
    EXPECT_EQ(99u, m.getFileId());
    EXPECT_EQ(-5, m.getLength());
    EXPECT_EQ(4096u, m.getOffset());
    EXPECT_EQ(0, m.getType());
    EXPECT_TRUE(m.isClosed());
    EXPECT_EQ(9u, m.getSeq());
    EXPECT_FALSE(m.feed(whole.data() + 16, 1)) << "a complete message takes nothing more";
  }

  // GetFileInfo: the modify time comes before the create time.
  Bytes g = {0};
  put32(g, 0);
  put64(g, 10);
  put64(g, 20);
  // Different values for the two times, so that reading them in the wrong order fails.
  put32(g, 111);
  put32(g, 222);
  g.push_back(1);
  g.push_back(0);
  CResFc2csGetFileInfoMessage info;
  Bytes gw = withHeader(csGetFileInfo, g);
  // Passes if one call may hold header and body together, or else if the header and the 31-byte
  // body are accepted as separate calls.
  EXPECT_TRUE(info.feed(gw.data(), uint32_t(gw.size())) || feedInSteps(info, gw, 31));
  EXPECT_EQ(111u, info.getModifyTime());
  EXPECT_EQ(222u, info.getCreateTime());
  EXPECT_FALSE(info.isClosed());
}

TEST(CatalogMessages, ParseEdgeCases) {
  // A heartbeat response of 16 bytes is complete with the first call.
  CResFc2csHeartBeatMessage hb;
  Bytes h = header(csHeartBeat, 4, 0);
  EXPECT_TRUE(hb.feed(h.data(), 16));

  // The login response's user id is optional.
  Bytes login = {0};
  put32(login, 0);
  for (const char* s : {"md5", "kelm", "nonce", "tok", "10.0.0.1"}) {
    putString(login, s);
  }
  // The first body ends after the port, so the user id stays 0. Appending 42 to the same bytes
  // then gives the longer form, and withHeader() works out the new body length.
  put32(login, 9100);
  CResFc2csLoginCatalogServiceMessage withoutId;
  EXPECT_TRUE(feedInSteps(withoutId, withHeader(csLoginCatalogService, login), 1000));
  EXPECT_EQ(0u, withoutId.getUserId());
  EXPECT_EQ(9100u, withoutId.getPort());
  put32(login, 42);
  CResFc2csLoginCatalogServiceMessage withId;
  EXPECT_TRUE(feedInSteps(withId, withHeader(csLoginCatalogService, login), 1000));
  EXPECT_EQ(42u, withId.getUserId());

  // Bucket list: empty, and a count beyond the names present.
  Bytes empty = {0};
  put32(empty, 0);
  put32(empty, 0);
  CResFc2csListBucketMessage none;
  EXPECT_TRUE(feedInSteps(none, withHeader(csListBucket, empty), 9));
  // The old entry shows that the getter replaces the caller's list and does not append to it.
  std::vector<std::string> names{"stale"};
  none.getBucketNameList(names);
  EXPECT_TRUE(names.empty());
  Bytes shortList = {0};
  put32(shortList, 0);
  // Announces three names while only one follows, so the parser runs out of body and has to fail.
  put32(shortList, 3);
  putString(shortList, "a");
  CResFc2csListBucketMessage cut;
  EXPECT_FALSE(feedInSteps(cut, withHeader(csListBucket, shortList), 100));

  // A header of another command leaves the message untouched.
  CResFc2csRemoveBucketMessage remove;
  Bytes other = header(csFindBucket, 3, 13);
  EXPECT_FALSE(remove.feed(other.data(), 16));
  EXPECT_EQ(0, remove.isError());
  // The command is right this time, but 15 bytes are less than a header, and a null pointer is
  // refused whatever length is given.
  Bytes fewer = header(csRemoveBucket, 3, 5);
  EXPECT_FALSE(remove.feed(fewer.data(), 15));
  EXPECT_FALSE(remove.feed(nullptr, 16));

  // Only the response head: the parse fails but the error survives for the caller.
  Bytes head = {0xFF};
  put32(head, uint32_t(-80004));
  CResFc2csGetBucketInfoMessage bucketInfo;
  EXPECT_FALSE(feedInSteps(bucketInfo, withHeader(csGetBucketInfo, head), 5));
  EXPECT_NE(0, bucketInfo.isError());
  EXPECT_EQ(-80004, bucketInfo.getErrorType());

  // More bytes than announced are refused.
  CResFc2csCreateBucketMessage create;
  // The body is announced as 5 bytes, so offering 6 has to fail.
  Bytes created = withHeader(csCreateBucket, head);
  EXPECT_TRUE(create.feed(created.data(), 16));
  EXPECT_FALSE(create.feed(created.data() + 16, 6));
}

TEST(CatalogMessages, StatusRecordsSkipNewerFieldsAndRefuseShortLengths) {
  // Builds one status record. Its length field counts itself, hence fields.size() + 4. A nonzero
  // declared value replaces that length to make a false record, and extra appends filler bytes
  // that stand for fields a reader does not know.
  auto record = [](const std::string& name, uint64_t length, uint32_t extra, uint32_t declared = 0) {
    Bytes r;
    Bytes fields;
    putString(fields, name);
    put64(fields, length);
    put32(fields, 1);
    put32(fields, 2);
    fields.insert(fields.end(), extra, 0xEE);
    put32(r, declared ? declared : uint32_t(fields.size() + 4));
    r.insert(r.end(), fields.begin(), fields.end());
    return r;
  };
  // Record length 4, empty name 4, file length 8 and two times of 4 each make 24. A name adds its
  // letters and a closing zero, so "abc" gives 28.
  EXPECT_EQ(24u, record("", 0, 0).size());
  EXPECT_EQ(25u + 3, record("abc", 0, 0).size());

  Bytes b = {0};
  put32(b, 0);
  put32(b, 0); // no names
  put32(b, 2);
  // The first record has 8 unknown bytes at its end. The second one is read correctly only if the
  // parser moves on by the declared length and not by the fields it knows.
  Bytes r1 = record("b/one", 5, 8);
  Bytes r2 = record("b/two", 6, 0);
  b.insert(b.end(), r1.begin(), r1.end());
  b.insert(b.end(), r2.begin(), r2.end());
  CResFc2csListFileRangeMessage ok;
  EXPECT_TRUE(feedInSteps(ok, withHeader(csListFileRange, b), 3));
  std::vector<FileEntry> status;
  ok.getStatusList(status);
  ASSERT_EQ(2u, status.size());
  EXPECT_EQ("b/two", status[1].fileName);
  EXPECT_EQ(6u, status[1].fileLength);

  Bytes bad = {0};
  put32(bad, 0);
  put32(bad, 0);
  put32(bad, 1);
  // Declares 8 bytes where the record really takes 30.
  Bytes shortRecord = record("b/one", 5, 0, 8); // length smaller than its own fields
  bad.insert(bad.end(), shortRecord.begin(), shortRecord.end());
  CResFc2csListFilePrefixMessage refused;
  EXPECT_FALSE(feedInSteps(refused, withHeader(csListFilePrefix, bad), 1000));

  // Both counts zero is a valid, empty listing: 1 + 4 + 4 + 4 = 13 bytes.
  CResFc2csListFileRangeMessage empty;
  Bytes e = {0};
  put32(e, 0);
  put32(e, 0);
  put32(e, 0);
  EXPECT_EQ(13u, e.size());
  EXPECT_TRUE(feedInSteps(empty, withHeader(csListFileRange, e), 13));
}

// Prints messages that hold a password or a token and searches the captured log for them. The
// positive checks matter as much: without them, a dump that printed nothing would pass.
TEST(CatalogMessages, DumpsKeepSecretsOut) {
  // Has to exist before the first print() so that the output lands in it.
  LogCapture capture;
  CFc2csLoginCatalogServiceMessage login(1);
  login.setUserName("station01");
  login.setPassword("d47674ac2c7e54972b55dccb0338e717");
  login.encode();
  login.print();

  CResFc2csLoginCatalogServiceMessage ok;
  ok.setToken("SECRET-TOKEN");
  ok.setAddr("10.9.8.7");
  ok.print();
  CResFc2csLoginCatalogServiceMessage refused;
  // The error byte 0xFF appears in the dump as -1, which the expected text below relies on.
  refused.setError(0xFF, -60001);
  refused.setToken("SECRET-TOKEN");
  refused.print();

  CFc2csSetBucketCapacityMessage capacity(4);
  capacity.setBucketName("cam");
  capacity.setCapacity(1024);
  capacity.encode();
  capacity.print();
  CResFc2csGetBucketInfoMessage info;
  info.setError(0xFF, -80004);
  info.print();
  CResFc2csRemoveBucketMessage removed;
  removed.setError(0xFF, -80006);
  removed.print();

  std::string text = capture.get();
  EXPECT_EQ(std::string::npos, text.find("d47674ac2c7e54972b55dccb0338e717"));
  EXPECT_EQ(std::string::npos, text.find("SECRET-TOKEN"));
  // Type 16 is 0x10, a request. The body length is 51: 4 + 9 + 1 for the user name and 4 + 32 + 1
  // for the password.
  EXPECT_NE(std::string::npos, text.find("CFc2csLoginCatalogServiceMessage: type:16 cmd:21010 seq:1 bodyLength:51\n"));
  EXPECT_NE(std::string::npos, text.find("station01"));
  EXPECT_NE(std::string::npos, text.find("10.9.8.7"));
  EXPECT_NE(std::string::npos, text.find("is error:-1 error type:-60001\n"));
  EXPECT_NE(std::string::npos,
            text.find("#0, CFc2csSetBucketCapacityMessage: type:16, cmd:21020 seq:4 bodyLength:16 bucket:cam capacity:1024\n"));
  // The match stops before the number, so the body length of this dump is left open.
  EXPECT_NE(std::string::npos, text.find("#0, CResFc2csGetBucketInfoMessage: type:32, cmd:21022 seq:1 bodyLength:"));
  EXPECT_NE(std::string::npos, text.find("is error:-1 error type:-80004\n"));
  // The separators differ between dumps: this one has a comma after is error:-1, the bucket info
  // dump a space. The length 5 is the error byte and its code.
  EXPECT_NE(std::string::npos, text.find("CResFc2csRemoveBucketMessage: type:32, cmd:21013 seq:1 bodyLength:5\nis error:-1,error type:-80006\n"));
}
