/*
 * Feeds hand-built frames to the two transformers and compares what comes out with the bytes and
 * fields that went in. A case makes the bytes, wraps them with frameOf, hands them to putFrame and
 * collects the result with getPacket on the same index. putFrame answers 1 when a packet is ready,
 * 0 when the input yields none and -1 when it is refused; getPacket answers 0 once and then -1. A
 * transformer keeps only the latest unfetched frame.
 */
#include "StreamApp/QZTransformat.h"

#include "Infra/Time.h"
#include "QzavFixture.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace Orvex;
using namespace SourcesTest;

namespace {

// The bytes are copied into the frame's own buffer, so a temporary may be passed in.
StreamSvr::CMediaFrame frameOf(const Bytes& bytes) {
  StreamSvr::CMediaFrame f(static_cast<int>(bytes.size()), 0);
  std::memcpy(f.getBuffer(), bytes.data(), bytes.size());
  return f;
}

// A 1000-byte frame with an 8-byte extension.
Bytes thousandBytes(uint8_t type = 0xFD, uint8_t subtype = 0) {
  // 24 header, 8 extension, 960 body and 8 trailer bytes add up to 1000.
  Bytes body(1000 - 24 - 8 - 8);
  // Steps of 7 repeat only after 256 bytes, so a body cut at a slightly wrong offset does not
  // compare equal.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  Bytes f = qzavFrame(type, packTime(2024, 3, 5, 12, 0, 0), 250, 77, Bytes(8, 0x5A), body);
  f[5] = subtype;
  return f;
}

TEST(QZTransformat, InterleaveHeaderGoesAheadOfTheUntouchedFrame) {
  StreamApp::CQZTransformat t(0, 1);
  Bytes src = thousandBytes();
  StreamSvr::CMediaFrame in = frameOf(src);
  ASSERT_EQ(1, t.putFrame(1, in));
  StreamSvr::CMediaFrame out;
  ASSERT_EQ(0, t.getPacket(1, out));
  Stream::CMediaFrame header = out.getFrame();
  ASSERT_EQ(6u, header.size());
  // The last four bytes are the frame length, high byte first: 1000 is 0x03E8. The 2 goes with
  // index 1.
  const uint8_t want[6] = {'$', 2, 0, 0, 0x03, 0xE8};
  EXPECT_EQ(0, std::memcmp(want, header.getBuffer(), 6));
  EXPECT_EQ(in.getBuffer(), out.getBuffer()) << "the frame must not be copied";
  EXPECT_EQ(0, std::memcmp(src.data(), out.getBuffer(), src.size()));
  EXPECT_EQ('I', out.getType());
  // The 77 was written into the frame bytes by thousandBytes, never set on the input object, so it
  // has to be parsed out.
  EXPECT_EQ(77, out.getFrameParam());
  EXPECT_EQ(-1, t.getPacket(1, out));
}

TEST(QZTransformat, RawBodyIsCutOutOfHeaderExtensionAndTrailer) {
  StreamApp::CQZ2RawTransformat t(0, 8);
  Bytes src = thousandBytes();
  StreamSvr::CMediaFrame in = frameOf(src);
  // Type and user value are set on the object here, because the raw transformer must carry them
  // over to the packet it cuts out.
  in.setType('I');
  in.setUserValue(-11);
  ASSERT_EQ(1, t.putFrame(0, in));
  StreamSvr::CMediaFrame out;
  ASSERT_EQ(0, t.getPacket(0, out));
  ASSERT_EQ(960u, out.size());
  // The body starts at 24 + 8 = 32.
  EXPECT_EQ(0, std::memcmp(src.data() + 32, out.getBuffer(), 960));
  EXPECT_EQ('I', out.getType());
  EXPECT_EQ(-11, out.getUserValue());
  EXPECT_EQ(-1, t.getPacket(0, out));
}

TEST(QZTransformat, RefusesWhatIsNoFrame) {
  StreamSvr::CMediaFrame empty;
  Bytes shortOne = thousandBytes();
  shortOne.resize(40);
  // 24 + 200 is far beyond the 40 bytes left.
  shortOne[22] = 200; // extension longer than the frame
  StreamSvr::CMediaFrame bad = frameOf(shortOne);
  StreamApp::CQZ2RawTransformat raw(0, 8);
  StreamApp::CQZTransformat qz(0, 1);
  EXPECT_EQ(-1, raw.putFrame(0, empty));
  EXPECT_EQ(-1, raw.putFrame(0, bad));
  EXPECT_EQ(-1, qz.putFrame(0, empty));
  StreamSvr::CMediaFrame out;
  EXPECT_EQ(-1, raw.getPacket(0, out));
}

// For type 0xF1 the subtype decides the letter: 6 is 'W', 0 is 'M' and 5 is 'X'.
TEST(QZTransformat, ReceivedFramesGetTypeSequenceAndTime) {
  struct Case {
    uint8_t type, subtype;
    char want;
  } cases[] = {{0xF0, 0, 'A'}, {0xFC, 0, 'P'}, {0xFD, 0, 'I'}, {0xFB, 0, 'J'},
               {0xF1, 6, 'W'}, {0xF1, 0, 'M'}, {0xF1, 5, 'X'}};
  for (const Case& c : cases) {
    StreamApp::CQZTransformat t(1, 0);
    StreamSvr::CMediaFrame in = frameOf(thousandBytes(c.type, c.subtype));
    ASSERT_EQ(1, t.putFrame(0, in));
    StreamSvr::CMediaFrame out;
    ASSERT_EQ(0, t.getPacket(0, out));
    EXPECT_EQ(c.want, out.getType()) << int(c.type) << "/" << int(c.subtype);
    EXPECT_EQ(77, out.getFrameParam());
    EXPECT_TRUE(out.getFrame().size() == 0 || !out.getFrame().valid()) << "no header on the way in";
    const int64_t noon = Infra::CTime(2024, 3, 5, 12, 0, 0).makeTime();
    const uint64_t stamp = out.getStamp(0);
    EXPECT_EQ(250u, stamp & 0xFFFF);
    // The latest millisecond time not after the frame's second whose low 16 bits are the counter.
    const uint64_t ceiling = static_cast<uint64_t>(noon) * 1000 + 999;
    EXPECT_LE(stamp, ceiling);
    // Together with the low 16 bits, a window of 0x10000 below the ceiling leaves exactly one
    // possible stamp.
    EXPECT_GT(stamp + 0x10000, ceiling);
    EXPECT_DOUBLE_EQ(static_cast<double>(noon), out.getFrameTime());
  }
}

TEST(QZTransformat, InterleaveHeaderInputYieldsNothingAndUnfetchedFramesAreReplaced) {
  StreamApp::CQZTransformat t(1, 0);
  StreamSvr::CMediaFrame dollar = frameOf(Bytes{'$', 0, 0, 0, 0, 40});
  EXPECT_EQ(0, t.putFrame(0, dollar));
  StreamSvr::CMediaFrame out;
  EXPECT_EQ(-1, t.getPacket(0, out));

  StreamSvr::CMediaFrame first = frameOf(thousandBytes(0xFD));
  StreamSvr::CMediaFrame second = frameOf(thousandBytes(0xFC));
  EXPECT_EQ(1, t.putFrame(0, first));
  EXPECT_EQ(1, t.putFrame(0, second));
  ASSERT_EQ(0, t.getPacket(0, out));
  EXPECT_EQ(second.getBuffer(), out.getBuffer());
  EXPECT_EQ(-1, t.getPacket(0, out));
}

} // namespace
