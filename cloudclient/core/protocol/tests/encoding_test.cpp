/*
 * Pins down the byte layout that CSerializer and the records built on it produce and accept. Most
 * tests encode into a reserved buffer and compare bytes or sizes, or attach hand-made bytes and
 * check the result and the read position. Numbers are little-endian, strings and lists start with
 * a four-byte count, and BlockId starts with a length that includes itself. A changed expectation
 * here means a changed format between peers.
 */
#include "Protocol/Records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Orvex::Kelm;

namespace {

// Copies what has been written so far and leaves the serializer as it was, so it can be called
// again on the same one.
std::vector<uint8_t> written(CSerializer& s) {
  uint64_t n;
  uint8_t* p = s.getWriteBuffer(n);
  return std::vector<uint8_t>(p, p + n);
}

} // namespace

TEST(Serializer, StringsBothWays) {
  CSerializer w;
  // "abc" takes 4 + 3 + 1 = 8 bytes, its count including the terminator; the empty string is a
  // bare zero count of 4. Together they fill the 12 exactly.
  w.reserve(12);
  ASSERT_EQ(0, w.writeString("abc"));
  ASSERT_EQ(0, w.writeString(""));
  EXPECT_EQ((std::vector<uint8_t>{4, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0}), written(w));
  EXPECT_EQ(-1, w.writeU8(1)); // full

  struct Case {
    std::vector<uint8_t> bytes;
    int result;
    std::string text;
    uint64_t consumed;
  } cases[] = {
      {{1, 0, 0, 0, 0}, 0, "", 5},
      {{0, 0, 0, 0}, 0, "", 4},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0, "", 4}, // negative count: empty
      {{5, 0, 0, 0, 'a', 'b'}, -1, "", 4},  // too few bytes: the count is consumed
      {{3, 0, 0, 0, 'h', 'i', 0}, 0, "hi", 7},
      {{2, 0}, -1, "", 0},
  };
  for (const Case& c : cases) {
    CSerializer r;
    r.attach(c.bytes.data(), c.bytes.size());
    // The old content shows that a successful read of an empty string replaces the target; after a
    // failure the text is not checked.
    std::string text = "old";
    EXPECT_EQ(c.result, r.readString(text));
    if (c.result == 0) {
      EXPECT_EQ(c.text, text);
    }
    EXPECT_EQ(c.consumed, r.readPosition());
  }
}

TEST(Serializer, IntegersAndBounds) {
  CSerializer w;
  w.reserve(15);
  ASSERT_EQ(0, w.writeU64(0x0102030405060708ull));
  ASSERT_EQ(0, w.writeU32(0xA1B2C3D4u));
  ASSERT_EQ(0, w.writeU16(0xBEEF));
  // A write that does not fit must leave the position alone, since the single byte after it still
  // has to go in.
  ASSERT_EQ(-1, w.writeU16(1)); // one byte of room left
  ASSERT_EQ(0, w.writeU8(0x7F));
  EXPECT_EQ((std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1, 0xEF, 0xBE, 0x7F}), written(w));

  std::vector<uint8_t> bytes = written(w);
  CSerializer r;
  r.attach(bytes.data(), bytes.size());
  uint64_t v64;
  uint32_t v32;
  ASSERT_EQ(0, r.readU64(v64));
  EXPECT_EQ(0x0102030405060708ull, v64);
  ASSERT_EQ(0, r.readU32(v32));
  // 12 of 15 bytes are read, so 3 remain: skipping 4 is refused without moving, and skipping 3
  // lands exactly on the end.
  EXPECT_FALSE(r.skip(4));
  EXPECT_TRUE(r.skip(3));
  EXPECT_TRUE(r.isReadEnd());
  EXPECT_EQ(-1, r.readU8(*reinterpret_cast<uint8_t*>(&v32)));
  // Negative skips move back: 15 returns to the start, and one more is refused.
  EXPECT_TRUE(r.skip(-15));
  EXPECT_FALSE(r.skip(-1));

  // With neither reserve() nor attach() there is no buffer, so reads and writes both fail.
  CSerializer none;
  uint8_t b;
  EXPECT_EQ(-1, none.readU8(b));
  EXPECT_EQ(-1, none.writeU8(1));
}

TEST(Serializer, ReserveKeepsLargerBuffer) {
  CSerializer w;
  w.reserve(200);
  uint64_t n;
  uint8_t* first = w.getWriteBuffer(n);
  w.writeU32(1);
  w.reserve(100);
  // The smaller request keeps the same memory but starts writing afresh, so the four bytes written
  // before no longer count.
  EXPECT_EQ(first, w.getWriteBuffer(n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(-1, w.reserve(-1));
}

TEST(Records, BlockIdWireForm) {
  BlockId b;
  b.fileId = 0x1122334455667788ull;
  b.objectId = 0x0102;
  b.blockId = 9;
  CSerializer w;
  w.reserve(b.size());
  ASSERT_TRUE(b.encode(w));
  // The leading 15 counts itself: 4 + 8 + 2 + 1.
  EXPECT_EQ((std::vector<uint8_t>{15, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 2, 1, 9}), written(w));
}

TEST(Records, LengthFieldDecidesWhereTheRecordEnds) {
  const std::vector<uint8_t> fields = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3};
  struct Case {
    uint32_t length;
    size_t extra;
    bool ok;
    uint64_t endPos;
  } cases[] = {
      {15, 0, true, 15},
      {19, 4, true, 19},  // a newer peer's tail is skipped
      {14, 0, false, 0},  // shorter than the known fields: broken, never a step back
      {4, 0, false, 0},
      {40, 4, false, 0},  // beyond the body
  };
  for (const Case& c : cases) {
    // The 0xAB filler stands for the unknown tail; read as a field by mistake, it would show up in
    // the decoded values.
    std::vector<uint8_t> bytes(4 + fields.size() + c.extra, 0xAB);
    // Only the low byte of the length is set, so the cases must stay below 256.
    bytes[0] = uint8_t(c.length);
    bytes[1] = bytes[2] = bytes[3] = 0;
    std::copy(fields.begin(), fields.end(), bytes.begin() + 4);
    CSerializer r;
    r.attach(bytes.data(), bytes.size());
    BlockId b;
    EXPECT_EQ(c.ok, b.decode(r)) << c.length;
    if (c.ok) {
      EXPECT_EQ(c.endPos, r.readPosition());
      EXPECT_EQ(3, b.blockId);
    }
  }
}

TEST(Records, ListsAppendAndStopAtBrokenElement) {
  ShortTriple t;
  t.first = 1;
  std::vector<ShortTriple> two = {t, t};
  CSerializer w;
  w.reserve(listSize(two));
  ASSERT_TRUE(encodeList(w, two));
  std::vector<uint8_t> bytes = written(w);
  // 4 for the count and 10 for each of the two elements.
  ASSERT_EQ(24u, bytes.size());

  bytes[0] = 3; // claims three, holds two
  CSerializer r;
  r.attach(bytes.data(), bytes.size());
  std::vector<ShortTriple> out(1);
  EXPECT_FALSE(decodeList(r, out));
  // One element was there before and two were decoded; the third, which failed, is not left in the
  // list.
  EXPECT_EQ(3u, out.size()); // appended, not cleared

  for (int32_t count : {0, -5}) {
    // Spreads the count over four bytes, low byte first: -5 becomes FB FF FF FF.
    std::vector<uint8_t> b = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    CSerializer rr;
    rr.attach(b.data(), b.size());
    std::vector<ShortTriple> none;
    EXPECT_TRUE(decodeList(rr, none));
    EXPECT_TRUE(none.empty());
  }

  // A huge count costs nothing beyond the elements that follow.
  std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0x7F};
  CSerializer hr;
  hr.attach(huge.data(), huge.size());
  std::vector<ObjectInfo> objects;
  // The count claims 2147483647 elements with no bytes behind it, so decoding has to fail at the
  // first one.
  EXPECT_FALSE(decodeList(hr, objects));
}

TEST(Records, SizesOfNestedRecords) {
  NodeAddress a;
  a.addr = "10.0.0.1";
  EXPECT_EQ(25u, a.size());
  BlockLocation l;
  l.node = a;
  EXPECT_EQ(31u, l.size());
  ObjectInfo o;
  EXPECT_EQ(43u, o.size());
  // push_back copies, so the location must be in the object before the object goes into the file.
  o.blocks.push_back(l);
  FileObjects f;
  f.objects.push_back(o);
  // 43 for the object plus 31 for its one location gives the 74.
  EXPECT_EQ(17u + 74u, f.size());
  FileEntry e;
  EXPECT_EQ(24u, e.size());
  e.fileName = "ab";
  // Two letters add three bytes, because the terminator is written only for a non-empty string.
  EXPECT_EQ(27u, e.size());

  CSerializer w;
  w.reserve(f.size());
  ASSERT_TRUE(f.encode(w));
  std::vector<uint8_t> bytes = written(w);
  CSerializer r;
  r.attach(bytes.data(), bytes.size());
  FileObjects back;
  ASSERT_TRUE(back.decode(r));
  // Reaching the end shows that decoding consumed exactly the bytes size() had promised.
  EXPECT_TRUE(r.isReadEnd());
  ASSERT_EQ(1u, back.objects.size());
  EXPECT_EQ("10.0.0.1", back.objects[0].blocks[0].node.addr);
}

TEST(Records, Printers) {
  ObjectInfo o;
  // 0xFF is expected to print as -1, so the status is shown as a signed value.
  o.status = 0xFF;
  std::string text;
  o.print(text);
  EXPECT_NE(std::string::npos, text.find(" object status:-1 "));
  EXPECT_NE(std::string::npos, text.find("iblock info:empty\n"));
  FileAttr a;
  a.fileLength = 5;
  a.modifyTime = 6;
  text.clear();
  a.print(text);
  EXPECT_EQ("file length:5modify time:6create time:0is writing :0data num:0parity num:0\n", text);
}
