#include "objects/Buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <vector>

#include "Infra/Log.h"

using namespace Orvex::Kelm;

namespace {

std::vector<char> pattern(size_t n, size_t from = 0) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (char)((from + i) * 131 + 7);
  return v;
}

TEST(WriteBuffer, FullRingTakesWhatFitsAndMoreAfterConsume) {
  CWriteBuffer buf(4096, 4, 8);
  buf.setOffset(0);
  auto data = pattern(40000);
  EXPECT_EQ(32768u, buf.putData(data.data(), 40000));
  StripPieces s1, s2, s3;
  ASSERT_TRUE(buf.getStrip(s1));
  ASSERT_TRUE(buf.getStrip(s2));
  EXPECT_FALSE(buf.getStrip(s3));
  ASSERT_EQ(4u, s1.size());
  // The pieces carry the caller's bytes in order with their file offsets.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(4096u * i, s1[i]->fileOffset);
    EXPECT_EQ(4096u * (i + 4), s2[i]->fileOffset);
    EXPECT_EQ(0, memcmp(s1[i]->buf, data.data() + 4096 * i, 4096));
  }
  EXPECT_EQ(0u, buf.putData(data.data() + 32768, 7232)); // still full
  buf.consume(16384);
  auto more = pattern(20000, 32768);
  EXPECT_EQ(16384u, buf.putData(more.data(), 20000));
  StripPieces s4;
  ASSERT_TRUE(buf.getStrip(s4));
  EXPECT_EQ(32768u, s4[0]->fileOffset);
  EXPECT_EQ(0, memcmp(s4[0]->buf, more.data(), 4096));
  EXPECT_EQ(s1[0], s4[0]); // the ring's records are reused
}

// The ring filled up, then every strip was acknowledged before the caller wrote again (a flush, or a
// slow caller): the next bytes go into the next strip in order, none is skipped or sent empty.
TEST(WriteBuffer, BytesAfterAFullRingWasConsumedWholeStayInOrder) {
  CWriteBuffer buf(4096, 4, 8);
  auto data = pattern(32768);
  ASSERT_EQ(32768u, buf.putData(data.data(), 32768));
  StripPieces s1, s2;
  ASSERT_TRUE(buf.getStrip(s1));
  ASSERT_TRUE(buf.getStrip(s2));
  EXPECT_FALSE(buf.isEmpty()); // the tail's full piece is still out
  buf.consume(16384);
  buf.consume(16384);
  EXPECT_EQ(0, buf.validPieceCnt());
  EXPECT_TRUE(buf.isEmpty()); // the tail's piece was consumed where it lay
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t at = 32768 + 16384 * (uint64_t)round;
    auto more = pattern(16384, at);
    ASSERT_EQ(16384u, buf.putData(more.data(), 16384));
    StripPieces s;
    ASSERT_TRUE(buf.getStrip(s));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(4096u, s[i]->len);
      EXPECT_EQ(at + 4096u * i, s[i]->fileOffset);
      EXPECT_EQ(0, memcmp(s[i]->buf, more.data() + 4096 * i, 4096));
    }
    buf.consume(16384);
  }
}

TEST(WriteBuffer, EndOfDataHandsOutAShortStrip) {
  CWriteBuffer buf(4096, 4, 8);
  auto data = pattern(1000);
  EXPECT_EQ(1000u, buf.putData(data.data(), 1000));
  StripPieces s;
  EXPECT_FALSE(buf.getStrip(s)); // not a whole strip yet
  EXPECT_FALSE(buf.isEmpty());
  buf.setEOF();
  ASSERT_TRUE(buf.getStrip(s));
  ASSERT_EQ(4u, s.size());
  EXPECT_EQ(1000u, s[0]->len);
  EXPECT_EQ(0u, s[1]->len + s[2]->len + s[3]->len);
  for (auto* p : s) EXPECT_NE(nullptr, p->buf);
  EXPECT_EQ(0, buf.noServicePieceCnt());
  buf.consume(1000);
  EXPECT_TRUE(buf.isEmpty());
  EXPECT_EQ(0, buf.validPieceCnt());
}

TEST(WriteBuffer, ConsumeReleasesPiecesOfThePartialTail) {
  CWriteBuffer buf(4096, 4, 8);
  auto data = pattern(16384);
  ASSERT_EQ(16384u, buf.putData(data.data(), 16384));
  StripPieces s;
  ASSERT_TRUE(buf.getStrip(s));
  EXPECT_EQ(4, buf.validPieceCnt());
  buf.consume(5000);
  EXPECT_EQ(2, buf.validPieceCnt());
}

// A small write goes into the piece being filled without the ring's bookkeeping, and only where
// that piece neither starts nor fills; what it put there counts once the piece is settled.
TEST(WriteBuffer, SmallWritesIntoTheOpenPieceCountOnceSettled) {
  CWriteBuffer buf(4096, 4, 8);
  auto data = pattern(3 * 4096);
  EXPECT_FALSE(buf.putOpen(data.data(), 10)); // no piece started yet
  ASSERT_EQ(1000u, buf.putData(data.data(), 1000));
  EXPECT_TRUE(buf.putOpen(data.data() + 1000, 3000));
  EXPECT_FALSE(buf.putOpen(data.data() + 4000, 96)); // would fill the piece
  EXPECT_TRUE(buf.putOpen(data.data() + 4000, 95));
  EXPECT_EQ(4095u, buf.offset());
  EXPECT_FALSE(buf.isEmpty());
  // putData settles first: the piece fills with the next byte and the rest starts the next one.
  ASSERT_EQ(4098u, buf.putData(data.data() + 4095, 4098));
  EXPECT_EQ(2, buf.noServicePieceCnt());
  EXPECT_TRUE(buf.putOpen(data.data() + 8193, 3999));
  buf.setEOF(); // settles too, and takes no more small writes
  EXPECT_FALSE(buf.putOpen(data.data() + 12192, 1));
  StripPieces s;
  ASSERT_TRUE(buf.getStrip(s));
  ASSERT_EQ(4u, s.size());
  const uint32_t lens[] = {4096, 4096, 4000, 0};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lens[i], s[i]->len);
    if (lens[i]) {
      EXPECT_EQ(4096u * i, s[i]->fileOffset);
      EXPECT_EQ(0, memcmp(s[i]->buf, data.data() + 4096 * i, lens[i]));
    }
  }
}

// Read: one strip of 4 x 4096 handed out; the object's result arrives through putStrip.
struct ReadFixture : ::testing::Test {
  CReadBuffer buf{4096, 4, 8};
  std::vector<char> file = pattern(1 << 16);
  void fill(const StripPieces& s, uint64_t from, uint32_t bytes) {
    for (uint32_t i = 0; i < s.size() && bytes; ++i) {
      uint32_t n = bytes < 4096 ? bytes : 4096;
      memcpy(s[i]->buf, file.data() + from + 4096 * i, n);
      bytes -= n;
    }
  }
  uint32_t readStrip(uint64_t from, uint32_t bytes, bool confirmed) {
    StripPieces s;
    if (!buf.getStrip(s)) return 0;
    fill(s, from, bytes);
    buf.putStrip(bytes, confirmed);
    return 1;
  }
};

TEST_F(ReadFixture, UnconfirmedBytesWaitForTheFileLength) {
  buf.setOffset(0, false);
  ASSERT_EQ(1u, readStrip(0, 6000, false));
  EXPECT_EQ(6000u, buf.readOffset());
  EXPECT_EQ(6000u, buf.unconfirmedLen());
  EXPECT_EQ(2, buf.validPieceCnt()); // the two empty pieces were dropped
  char out[8192];
  EXPECT_EQ(0u, buf.getData(out, sizeof out));
  buf.setClosed(2000);
  EXPECT_EQ(2000u, buf.readOffset());
  EXPECT_EQ(0u, buf.unconfirmedLen());
  EXPECT_EQ(2000u, buf.getData(out, sizeof out));
  EXPECT_EQ(0, memcmp(out, file.data(), 2000));
  EXPECT_EQ(0u, buf.getData(out, sizeof out));
}

TEST_F(ReadFixture, ConfirmedStripsAreServedInOrderAcrossStrips) {
  buf.setOffset(0, false);
  ASSERT_EQ(1u, readStrip(0, 16384, true));
  ASSERT_EQ(1u, readStrip(16384, 10000, true));
  std::vector<char> out(30000);
  uint32_t got = 0;
  while (uint32_t n = buf.getData(out.data() + got, 3000)) got += n;
  EXPECT_EQ(26384u, got);
  EXPECT_EQ(0, memcmp(out.data(), file.data(), got));
  // A null destination skips.
  EXPECT_EQ(0u, buf.getData(nullptr, 100));
}

TEST_F(ReadFixture, SeekBackServesKeptPiecesAgain) {
  buf.setOffset(0, false);
  ASSERT_EQ(1u, readStrip(0, 16384, true));
  char out[6000];
  ASSERT_EQ(6000u, buf.getData(out, 6000)); // header now in the second piece
  const int32_t validBefore = buf.validPieceCnt();
  EXPECT_EQ(16384u, buf.setOffset(0, false)); // no reset: the read offset stays
  EXPECT_EQ(validBefore + 1, buf.validPieceCnt());
  char again[16384];
  uint32_t got = 0;
  while (uint32_t n = buf.getData(again + got, sizeof again - got)) got += n;
  EXPECT_EQ(16384u, got);
  EXPECT_EQ(0, memcmp(again, file.data(), 16384));
}

TEST_F(ReadFixture, SeekPastTheNewestPieceResets) {
  buf.setOffset(0, false);
  ASSERT_EQ(1u, readStrip(0, 16384, true));
  char out[100];
  ASSERT_EQ(100u, buf.getData(out, 100));
  EXPECT_EQ(16384u, buf.setOffset(16384, false)); // beyond the start of the newest piece (12288)
  EXPECT_EQ(0, buf.validPieceCnt());
  EXPECT_EQ(16384u, buf.readOffset());
  // Reading goes on from there with new strips.
  ASSERT_EQ(1u, readStrip(16384, 4096, true));
  char next[4096];
  ASSERT_EQ(4096u, buf.getData(next, 4096));
  EXPECT_EQ(0, memcmp(next, file.data() + 16384, 4096));
}

TEST_F(ReadFixture, RingHandsOutNoMoreThanItHolds) {
  StripPieces a, b, c;
  ASSERT_TRUE(buf.getStrip(a));
  ASSERT_TRUE(buf.getStrip(b));
  EXPECT_FALSE(buf.getStrip(c));
}

void toStderr(const char* line) { fputs(line, stderr); }

TEST(BufferDeath, RingOnlyGrowsAndOnlyWhileEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&toStderr));
        CWriteBuffer buf(4096, 4, 8);
        buf.setSize(4);
      },
      "m_maxPieces <= maxPieceCnt");
  EXPECT_DEATH(
      {
        Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&toStderr));
        CWriteBuffer buf(4096, 4, 8);
        auto d = pattern(9000);
        buf.putData(d.data(), 9000);
        buf.setSize(16);
      },
      "BufferIsNULL");
  CWriteBuffer grown(4096, 4, 8);
  grown.setSize(16);
  EXPECT_EQ(16u, grown.maxPieces());
  auto d = pattern(70000);
  EXPECT_EQ(65536u, grown.putData(d.data(), 70000));
}

} // namespace
