// Media frames: the attribute record in the packet's extension area and the handle around it.
#include "LogCapture.h"
#include "StreamSvr/MediaFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using Orvex::StreamSvr::CMediaFrame;
using StreamSvrTest::LogCapture;
namespace Stream = Orvex::Stream;

namespace {

// Checks the attribute record that Stream::CMediaFrame keeps in the packet's 128-byte extension
// area, and then StreamSvr::CMediaFrame, the handle that shares such a packet. The layout tests
// write through the setters and read the raw bytes back with at(), which copies them so that no
// offset needs to be aligned. The handle tests show which state lives in the shared packet and
// which in the handle itself, and what a handle without a packet returns.
template <class T>
T at(const Stream::CMediaFrame& f, int off) {
  T v;
  std::memcpy(&v, f.getExtBuffer() + off, sizeof v);
  return v;
}

} // namespace

// Other units read the record by byte offset, so the offsets themselves are the contract.
TEST(MediaFrame, AttributeRecordLayout) {
  Stream::CMediaFrame f(64);
  ASSERT_TRUE(f.valid());
  ASSERT_EQ(128u, f.getExtSize());
  std::vector<uint8_t> expectZero(f.getExtBuffer(), f.getExtBuffer() + 128);
  EXPECT_EQ(1, expectZero[1]);
  EXPECT_EQ(1, expectZero[2]);
  EXPECT_EQ(64u, at<uint32_t>(f, 24));
  // The known non-zero bytes are blanked, so the comparison with 128 zeros catches any other
  // default. One byte is enough for the size, as 64 fits in the lowest.
  expectZero[1] = expectZero[2] = 0;
  expectZero[24] = 0;
  EXPECT_EQ(std::vector<uint8_t>(128, 0), expectZero);

  f.setType('I');
  f.setEncodeType(2);
  f.setInfo(6);
  // Stamp 0 lies apart at offset 8; stamps 1 to 5 follow each other from offset 32, so stamp 5 is
  // at 32 + 8 * 4 = 64.
  f.setStamp(0x1122334455667788ull, 0);
  for (int i = 1; i <= 5; ++i) f.setStamp(1000 + i, i);
  f.setFrameParam(4242);
  f.setFrameTime(1700000000.5);
  EXPECT_EQ('V', at<uint8_t>(f, 0));
  EXPECT_EQ(6u, at<uint32_t>(f, 4));
  EXPECT_EQ(0x1122334455667788ull, at<uint64_t>(f, 8));
  EXPECT_EQ(2, at<uint8_t>(f, 17));
  EXPECT_EQ('I', at<uint8_t>(f, 18));
  // The time is split: whole seconds at offset 28 and the milliseconds, here 500, at offset 76.
  EXPECT_EQ(1700000000u, at<uint32_t>(f, 28));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(1000u + i, at<uint64_t>(f, 32 + 8 * (i - 1)));
  EXPECT_EQ(1005u, at<uint64_t>(f, 64)); // the arrival stamp
  EXPECT_EQ(4242u, at<uint32_t>(f, 72));
  EXPECT_EQ(500, at<uint16_t>(f, 76));
}

TEST(MediaFrame, TypeAndEncodeTypeFollowTheMediaKind) {
  Stream::CMediaFrame f(16);
  f.setType('P');
  f.setType('A');
  EXPECT_EQ('A', f.getType());
  EXPECT_EQ('P', at<uint8_t>(f, 18)); // the video frame type is left alone
  // The frame is audio at this point, so the value goes to offset 16 and the video field at 17
  // stays 0.
  f.setEncodeType(10);
  EXPECT_EQ(10, at<uint8_t>(f, 16));
  EXPECT_EQ(0, at<uint8_t>(f, 17));
  f.setType('I'); // an audio frame given a picture type becomes video
  EXPECT_EQ('V', at<uint8_t>(f, 0));
  EXPECT_EQ('I', f.getType());
  f.setEncodeType(1);
  EXPECT_EQ(1, at<uint8_t>(f, 17));
}

TEST(MediaFrame, FrameTimeKeepsWholeMillisecondsTruncated) {
  // 7.0009 holds 0.9 ms beyond the second; that is cut and not rounded, so 7.0 comes back.
  struct Case {
    double in;
    uint32_t seconds;
    uint16_t millis;
    double out;
  } cases[] = {{7.25, 7, 250, 7.25}, {7.0009, 7, 0, 7.0}, {0.999, 0, 999, 0.999}, {1700000000.125, 1700000000, 125, 1700000000.125}};
  for (const Case& c : cases) {
    Stream::CMediaFrame f(8);
    f.setFrameTime(c.in);
    EXPECT_EQ(c.seconds, at<uint32_t>(f, 28)) << c.in;
    EXPECT_EQ(c.millis, at<uint16_t>(f, 76)) << c.in;
    EXPECT_DOUBLE_EQ(c.out, f.getFrameTime()) << c.in;
  }
}

TEST(MediaFrame, StampIndexOutsideZeroToFiveIsIgnored) {
  Stream::CMediaFrame f(8);
  const std::vector<uint8_t> before(f.getExtBuffer(), f.getExtBuffer() + 128);
  f.setStamp(99, 6);
  f.setStamp(99, -1);
  EXPECT_EQ(before, std::vector<uint8_t>(f.getExtBuffer(), f.getExtBuffer() + 128));
  // Reading a bad index gives 0, the same as a stamp never set.
  EXPECT_EQ(0u, f.getStamp(6));
}

TEST(MediaFrame, PacketWithoutAttributeRoomIsLeftAlone) {
  // The extension area has 8 bytes, too few for the record, so setters must write nothing and
  // getters return 0.
  Stream::CMediaFrame f(Orvex::Memory::CPacket(16, 8));
  const std::vector<uint8_t> before(f.getExtBuffer(), f.getExtBuffer() + 8);
  f.setType('I');
  f.setStamp(5, 0);
  f.setFrameTime(3.5);
  EXPECT_EQ(0, f.getType());
  EXPECT_EQ(0u, f.getStamp(0));
  EXPECT_EQ(before, std::vector<uint8_t>(f.getExtBuffer(), f.getExtBuffer() + 8));
}

TEST(MediaFrameHandle, PutBufferAppendsWhatTheCapacityTakes) {
  CMediaFrame f(64, 0);
  ASSERT_TRUE(f.valid());
  ASSERT_TRUE(f.resize(10));
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // 10 of the 64 bytes are in use, so 54 of the 100 fit. The return value is the number taken; a
  // caller must check it, as the rest is dropped without an error.
  EXPECT_EQ(54, f.putBuffer(data.data(), 100));
  EXPECT_EQ(64u, f.size());
  EXPECT_EQ(0, std::memcmp(f.getBuffer() + 10, data.data(), 54));
  EXPECT_EQ(0, f.putBuffer(data.data(), 1));
  // The size cannot go beyond the capacity; the packet does not grow.
  EXPECT_FALSE(f.resize(65));
}

TEST(MediaFrameHandle, UnknownMemoryTypeIsRefused) {
  LogCapture cap;
  CMediaFrame f(64, 1);
  EXPECT_EQ(1, cap.count("Unknown memory manager type!type:1 \n"));
  EXPECT_FALSE(f.valid());
  EXPECT_EQ(0u, f.size());
  EXPECT_EQ(nullptr, f.getBuffer());
  // Even a size of 0 fails, because there is no packet to resize.
  EXPECT_FALSE(f.resize(0));
  const char data[4] = {1, 2, 3, 4};
  EXPECT_EQ(0, f.putBuffer(data, 4));
  EXPECT_EQ(1, cap.count("unknow type, type:1, buffer("));
  // Without a packet the type and the stamps read as 0, while the other getters give -1.
  EXPECT_EQ(0, f.getType());
  EXPECT_EQ(-1, f.getInfo());
  EXPECT_EQ(-1, f.getFrameParam());
  EXPECT_EQ(-1, f.getEncodeCheck());
  EXPECT_EQ(-1.0, f.getFrameTime());
  EXPECT_EQ(0u, f.getStamp(0));
  EXPECT_FALSE(f.getStreamFrame().valid());

  // Neither direction of assignment mixes the types.
  CMediaFrame good(16, 0);
  good.setType('I');
  cap.clear();
  // The assignment is refused as a whole: the target keeps its packet and its type.
  good = f;
  EXPECT_EQ(1, cap.count("Unknown memory manager type!type:1 \n"));
  EXPECT_TRUE(good.valid());
  EXPECT_EQ('I', good.getType());
}

TEST(MediaFrameHandle, NullDataIsRefusedWithTheMessage) {
  LogCapture cap;
  CMediaFrame f(8, 0);
  EXPECT_EQ(0, f.putBuffer(nullptr, 4));
  // Null data shares the message for an unknown type, although type 0 is the known one.
  EXPECT_EQ(1, cap.count("unknow type, type:0, buffer("));
}

TEST(MediaFrameHandle, CopiesShareThePacketButNotTheUserMark) {
  CMediaFrame a(32, 0);
  a.setUserValue(1);
  CMediaFrame b(a);
  CMediaFrame c;
  c = a;
  // Set after the copies were made, so seeing these values through b and c proves that the packet
  // is shared. The user mark was copied as 1 and does not follow the later 5.
  a.setType('B');
  a.setStamp(77, 3);
  a.setFrameParam(9);
  a.setInfo(4);
  a.setUserValue(5);
  for (const CMediaFrame* h : {&b, &c}) {
    EXPECT_EQ(a.getBuffer(), h->getBuffer());
    EXPECT_EQ('B', h->getType());
    EXPECT_EQ(77u, h->getStamp(3));
    EXPECT_EQ(9, h->getFrameParam());
    EXPECT_EQ(4, h->getInfo());
    EXPECT_EQ(1, h->getUserValue());
  }
  EXPECT_EQ(a.getBuffer(), a.getStreamFrame().getBuffer());
  // Self-assignment must not release the packet before taking it again.
  c = c;
  EXPECT_EQ(a.getBuffer(), c.getBuffer());
}

TEST(MediaFrameHandle, HeaderPacketTravelsBesideTheFrame) {
  CMediaFrame f(8, 0);
  EXPECT_FALSE(f.getFrame().valid());
  Orvex::Memory::CPacket header(4, 0);
  // The header contains a zero byte, so it is copied by length and not as a string.
  std::memcpy(header.getBuffer(), "$\x01\x00\x08", 4);
  f.setPacket(header);
  CMediaFrame copy(f);
  EXPECT_EQ(header.getBuffer(), copy.getFrame().getBuffer());
  EXPECT_EQ(4u, copy.getFrame().size());
  // The header stays a packet of its own; the frame's data is not moved to make room for it.
  EXPECT_NE(copy.getFrame().getBuffer(), copy.getBuffer());
}

TEST(MediaFrameHandle, SharesAGivenPacket) {
  Stream::CMediaFrame frame(16);
  frame.setType('J');
  // Takes a share in the existing packet, so the buffer address and the type are those of the
  // frame.
  CMediaFrame h(frame);
  EXPECT_TRUE(h.valid());
  EXPECT_EQ(frame.getBuffer(), h.getBuffer());
  EXPECT_EQ('J', h.getType());
  EXPECT_FALSE(CMediaFrame().valid());
}
