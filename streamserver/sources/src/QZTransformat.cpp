/*
 * Converts QZAV frames between transports one at a time: putFrame checks and holds a frame,
 * getPacket hands it over and empties the slot. putFrame returns 1 when a frame is ready, 0 when
 * the input was swallowed and -1 on failure. CQZTransformat adds or drops the interleave header
 * and fills the attributes from the QZAV header, while CQZ2RawTransformat cuts the frame down to
 * its body.
 */
#include "StreamApp/QZTransformat.h"

#include "Infra/Time.h"
#include "StreamSvr/ModuleLog.h"

#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

enum { qzavHeader = 24, qzavTrailer = 8, extLengthAt = 22 };

// Each byte is widened before the shift, since shifting a promoted int left by 24 could overflow.
// The bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The frame type attribute of a QZAV frame type and subtype; 0 leaves the attribute alone.
char frameTypeOf(uint8_t type, uint8_t subtype) {
  switch (type) {
  case 0xF0: return 'A';
  case 0xFC: return 'P';
  case 0xFD: return 'I';
  case 0xFB: return 'J';
  case 0xF1:
    if (subtype == 6) return 'W';
    if (subtype == 0) return 'M';
    if (subtype == 5) return 'X';
    return 0;
  default: return 0;
  }
}

// The packed local date and time of a frame header as seconds since 1970 (UTC).
int64_t packedToUtc(uint32_t packed) {
  // From the low end the fields take 6, 6, 5, 5, 4 and 6 bits. 0x60DEA51E unpacks to second 30,
  // minute 20, hour 10, day 15, month 3 and year 24, so 2024-03-15 10:20:30. Six bits of year
  // reach 2063.
  const int second = static_cast<int>(packed & 0x3F);
  const int minute = static_cast<int>((packed >> 6) & 0x3F);
  const int hour = static_cast<int>((packed >> 12) & 0x1F);
  const int day = static_cast<int>((packed >> 17) & 0x1F);
  const int month = static_cast<int>((packed >> 22) & 0x0F);
  const int year = static_cast<int>(packed >> 26) + 2000;
  return Infra::CTime(year, month, day, hour, minute, second).makeTime();
}

} // namespace

CQZHeldFrameTransformat::CQZHeldFrameTransformat(int srcType, int dstType) : m_srcType(srcType), m_dstType(dstType) {
  STREAMSVR_LOG(CModuleLog::levelWarn, "CQZTransformat create! src_type:%d >> dst_type:%d\n", srcType, dstType);
}

int CQZTransformat::putFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) {
  if (!frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "frame is invalid\n");
    return -1;
  }
  if (m_frame.valid()) STREAMSVR_LOG(CModuleLog::levelWarn, "frame has't been fetched yet, will be dropped\n");
  if (m_srcType == 0 && m_dstType == 1) {
    Stream::CMediaFrame header(headerSize);
    if (!header.valid() || header.size() != headerSize) {
      STREAMSVR_LOG(CModuleLog::levelInfo, "frame is invalid, Packet Memory is unsufficient\n");
      return -1;
    }
    uint8_t* h = header.getBuffer();
    const uint32_t length = static_cast<uint32_t>(frame.size());
    // A '$', the channel, then the length as four bytes, high byte first. Media index 1 with 70000
    // bytes gives 24 02 00 01 11 70 in hex.
    h[0] = '$';
    h[1] = static_cast<uint8_t>(mediaIndex * 2);
    h[2] = static_cast<uint8_t>(length >> 24);
    h[3] = static_cast<uint8_t>(length >> 16);
    h[4] = static_cast<uint8_t>(length >> 8);
    h[5] = static_cast<uint8_t>(length);
    m_header = header;
    m_frame = frame;
    return 1;
  }
  if (frame.size() > 0 && frame.getBuffer()[0] == '$') {
    // The interleave header itself carries no media.
    m_frame = StreamSvr::CMediaFrame();
    return 0;
  }
  m_frame = frame;
  return 1;
}

int CQZTransformat::getPacket(int, StreamSvr::CMediaFrame& out) {
  if (!m_frame.valid()) return -1;
  out = m_frame;
  // Emptying the slot makes a second call return -1 instead of repeating the frame. The header is
  // cleared below for the same reason, so it goes with one frame only.
  m_frame = StreamSvr::CMediaFrame();
  if (m_header.valid()) {
    out.setPacket(m_header);
    m_header = Stream::CMediaFrame();
  }
  // Attributes come from the QZAV header; a frame too short to hold one keeps its own.
  if (out.size() < qzavHeader) return 0;
  const uint8_t* b = out.getBuffer();
  if (char type = frameTypeOf(b[4], b[5])) out.setType(type);
  out.setFrameParam(static_cast<int>(le32(b + 8)));
  if (!(m_srcType == 0 && m_dstType == 1)) {
    const int64_t seconds = packedToUtc(le32(b + 16));
    const uint64_t millis = static_cast<uint64_t>(b[20]) | (static_cast<uint64_t>(b[21]) << 8);
    // Yields the latest time not after the end of that second whose low 16 bits equal the counter.
    // With 100 seconds and a counter of 35000, 100999 - 35000 = 65999 is rounded down to 65536,
    // and adding 35000 gives 100536.
    const uint64_t stamp = ((static_cast<uint64_t>(seconds) * 1000 + 999 - millis) & ~static_cast<uint64_t>(0xFFFF)) + millis;
    out.setStamp(stamp, 0);
    out.setFrameTime(static_cast<double>(seconds));
  }
  return 0;
}

int CQZ2RawTransformat::putFrame(int, StreamSvr::CMediaFrame& frame) {
  // This check must come first: it makes the extension length byte readable.
  if (!frame.valid() || frame.size() < qzavHeader + qzavTrailer) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "frame is invalid\n");
    return -1;
  }
  const uint8_t* b = frame.getBuffer();
  const size_t ext = b[extLengthAt];
  // An extension longer than the frame would leave a negative body.
  if (frame.size() < qzavHeader + qzavTrailer + ext) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "frame is invalid\n");
    return -1;
  }
  // With 1000 bytes and an extension of 16, the body is 1000 - 16 - 24 - 8 = 952 bytes, copied
  // from offset 40.
  const size_t raw = frame.size() - ext - qzavHeader - qzavTrailer;
  StreamSvr::CMediaFrame out(static_cast<int>(raw), 0);
  if (!out.valid()) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "frame is invalid\n");
    return -1;
  }
  if (raw) std::memcpy(out.getBuffer(), b + qzavHeader + ext, raw);
  // The body goes into a new frame, so the type and user value have to be carried over by hand.
  out.setType(frame.getType());
  out.setUserValue(frame.getUserValue());
  m_frame = out;
  return 1;
}

int CQZ2RawTransformat::getPacket(int, StreamSvr::CMediaFrame& out) {
  if (!m_frame.valid()) return -1;
  out = m_frame;
  m_frame = StreamSvr::CMediaFrame();
  return 0;
}

} // namespace StreamApp
} // namespace Orvex
