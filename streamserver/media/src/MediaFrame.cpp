/*
 * Keeps media frames as packets whose extension area holds a record of attributes: media kind,
 * encode type, stamps, frame time and sequence. The Stream class reads and writes that record by
 * byte offset, and its accessors share one size check, so a packet with too small an extension
 * reads as zeros and ignores attribute writes. The StreamSvr class wraps such a frame in a private
 * Impl and passes frame calls on only while its memory type is 0. The media kind has to be set
 * before the encode type, because it picks the byte that receives it.
 */
#include "StreamSvr/MediaFrame.h"

#include "StreamSvr/ModuleLog.h"

#include <cstring>

namespace Orvex {
namespace Stream {

namespace {

// Copies bytes instead of casting the pointer, since a record offset need not be aligned for T.
// Values are in host byte order, and the caller must ensure that off plus the size of T stays
// inside the record.
template <class T>
T readAt(const uint8_t* rec, int off) {
  T v;
  std::memcpy(&v, rec + off, sizeof v);
  return v;
}

template <class T>
void writeAt(uint8_t* rec, int off, T v) {
  std::memcpy(rec + off, &v, sizeof v);
}

// Stamp 0 has its own place, while stamps 1 to 5 lie 8 bytes apart from offStamp1, so index 3
// gives offStamp1 + 16. No range check happens here; getStamp and setStamp do it first.
int stampOffset(int index) { return index == 0 ? CMediaFrame::offStamp0 : CMediaFrame::offStamp1 + 8 * (index - 1); }

} // namespace

CMediaFrame::CMediaFrame(int size, int extSize) {
  if (size < 0 || extSize < 0) return;
  Memory::CPacket packet(static_cast<size_t>(size), static_cast<size_t>(extSize));
  // The packet is adopted only once it proves valid, so a negative size or a failed allocation
  // leaves the base packet as it was default-constructed.
  if (!packet.valid()) return;
  Memory::CPacket::operator=(packet);
  if (uint8_t* ext = getExtBuffer()) std::memset(ext, 0, getExtSize());
  if (uint8_t* rec = attributes()) {
    // A new frame counts as complete in itself: it is both the first and the last piece, and the
    // total equals its own size. Code that splits a frame has to rewrite these three fields.
    rec[offFirstPiece] = 1;
    rec[offLastPiece] = 1;
    writeAt<uint32_t>(rec, offTotalFrameSize, static_cast<uint32_t>(size));
  }
}

// Gate for every access to the record: null unless the extension can hold all of attributeSize.
// Callers test the result once and then use fixed offsets without further checks.
uint8_t* CMediaFrame::attributes() const {
  uint8_t* ext = getExtBuffer();
  return (ext && getExtSize() >= attributeSize) ? ext : nullptr;
}

char CMediaFrame::getType() const {
  const uint8_t* rec = attributes();
  if (!rec) return 0;
  // For anything but audio the stored frame type byte is returned as it is, so a fresh, zeroed
  // record yields 0 until setType is called.
  return rec[offMediaKind] == 'A' ? 'A' : static_cast<char>(rec[offVideoFrameType]);
}

void CMediaFrame::setType(char type) {
  uint8_t* rec = attributes();
  if (!rec) return;
  if (type == 'A') {
    rec[offMediaKind] = 'A';
  } else {
    rec[offMediaKind] = 'V';
    rec[offVideoFrameType] = static_cast<uint8_t>(type);
  }
}

void CMediaFrame::setEncodeType(int type) {
  uint8_t* rec = attributes();
  if (!rec) return;
  // Audio and video codes live in separate bytes chosen by the current media kind. Calling this
  // before setType on a fresh record fills the video byte, where audio readers would not look.
  rec[rec[offMediaKind] == 'A' ? offAudioEncodeType : offVideoEncodeType] = static_cast<uint8_t>(type);
}

uint32_t CMediaFrame::getInfo() const {
  const uint8_t* rec = attributes();
  return rec ? readAt<uint32_t>(rec, offMediaIndex) : 0;
}

void CMediaFrame::setInfo(uint32_t mediaIndex) {
  if (uint8_t* rec = attributes()) writeAt(rec, offMediaIndex, mediaIndex);
}

uint64_t CMediaFrame::getStamp(int index) const {
  const uint8_t* rec = attributes();
  if (!rec || index < 0 || index > 5) return 0;
  return readAt<uint64_t>(rec, stampOffset(index));
}

void CMediaFrame::setStamp(uint64_t value, int index) {
  uint8_t* rec = attributes();
  if (!rec || index < 0 || index > 5) return;
  writeAt(rec, stampOffset(index), value);
}

double CMediaFrame::getFrameTime() const {
  const uint8_t* rec = attributes();
  if (!rec) return 0;
  return readAt<uint32_t>(rec, offFrameTimeSeconds) + readAt<uint16_t>(rec, offFrameTimeMillis) * 0.001;
}

void CMediaFrame::setFrameTime(double seconds) {
  uint8_t* rec = attributes();
  if (!rec) return;
  // Through 64 bits: a value outside the 32-bit range must not reach an unsigned conversion.
  int64_t whole = 0;
  int64_t millis = 0;
  // NaN fails both comparisons, so it is stored as zero just like an out-of-range value. For 12.5
  // the whole part is 12 and the rest gives 500 milliseconds; the fraction is cut, not rounded.
  if (seconds > -9.2e18 && seconds < 9.2e18) {
    whole = static_cast<int64_t>(seconds);
    millis = static_cast<int64_t>((seconds - static_cast<double>(whole)) * 1000);
  }
  writeAt<uint32_t>(rec, offFrameTimeSeconds, static_cast<uint32_t>(whole));
  writeAt<uint16_t>(rec, offFrameTimeMillis, static_cast<uint16_t>(millis));
}

uint32_t CMediaFrame::getFrameParam() const {
  const uint8_t* rec = attributes();
  return rec ? readAt<uint32_t>(rec, offFrameSequence) : 0;
}

void CMediaFrame::setFrameParam(uint32_t sequence) {
  if (uint8_t* rec = attributes()) writeAt(rec, offFrameSequence, sequence);
}

int CMediaFrame::getEncodeCheck() const {
  const uint8_t* rec = attributes();
  return rec ? rec[offEncodeCheck] : 0;
}

} // namespace Stream

namespace StreamSvr {

// The frame and the header are two independent packets: most calls work on frame, while setPacket
// and getFrame use only header.
struct CMediaFrame::Impl {
  int memoryType = 0;
  int userValue = 0;
  Stream::CMediaFrame frame;
  Memory::CPacket header;
};

CMediaFrame::CMediaFrame() : m_impl(new Impl) {}

CMediaFrame::CMediaFrame(int size, int memoryType) : m_impl(new Impl) {
  m_impl->memoryType = memoryType;
  // An unknown memory type is kept rather than replaced by 0, so valid() stays false and the frame
  // accessors return their fallback values.
  if (memoryType != 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "Unknown memory manager type!type:%d \n", memoryType);
    return;
  }
  m_impl->frame = Stream::CMediaFrame(size);
}

CMediaFrame::CMediaFrame(const Memory::CPacket& packet) : m_impl(new Impl) { m_impl->frame = packet; }

// Each wrapper owns its own Impl, so the destructor can delete it without regard to copies.
CMediaFrame::CMediaFrame(const CMediaFrame& other) : m_impl(new Impl(*other.m_impl)) {}

CMediaFrame& CMediaFrame::operator=(const CMediaFrame& other) {
  if (this == &other) return *this;
  // Assignment is refused if either side has a foreign memory type, and the target keeps its old
  // content. The copy constructor has no such test and takes over the type as well.
  if (m_impl->memoryType != 0 || other.m_impl->memoryType != 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "Unknown memory manager type!type:%d \n", other.m_impl->memoryType);
    return *this;
  }
  *m_impl = *other.m_impl;
  return *this;
}

CMediaFrame::~CMediaFrame() { delete m_impl; }

bool CMediaFrame::valid() const { return m_impl->memoryType == 0 && m_impl->frame.valid(); }

uint8_t* CMediaFrame::getBuffer() const { return m_impl->memoryType == 0 ? m_impl->frame.getBuffer() : nullptr; }

size_t CMediaFrame::size() const { return m_impl->memoryType == 0 ? m_impl->frame.size() : 0; }

bool CMediaFrame::resize(size_t n) { return m_impl->memoryType == 0 && m_impl->frame.resize(n); }

int CMediaFrame::putBuffer(const void* data, int length) {
  if (!data || m_impl->memoryType != 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "unknow type, type:%d, buffer(%p)\n", m_impl->memoryType, data);
    return 0;
  }
  if (length <= 0) return 0;
  return static_cast<int>(m_impl->frame.append(data, static_cast<size_t>(length)));
}

char CMediaFrame::getType() const { return m_impl->memoryType == 0 ? m_impl->frame.getType() : 0; }

void CMediaFrame::setType(char type) {
  if (m_impl->memoryType == 0) m_impl->frame.setType(type);
}

void CMediaFrame::setEncodeType(int type) {
  if (m_impl->memoryType == 0) m_impl->frame.setEncodeType(type);
}

// The fallback here is -1, not the 0 of the inner class. A stored index of 0xFFFFFFFF also comes
// back as -1, so the value alone does not prove a foreign memory type.
int CMediaFrame::getInfo() const {
  return m_impl->memoryType == 0 ? static_cast<int>(m_impl->frame.getInfo()) : -1;
}

void CMediaFrame::setInfo(int mediaIndex) {
  if (m_impl->memoryType == 0) m_impl->frame.setInfo(static_cast<uint32_t>(mediaIndex));
}

uint64_t CMediaFrame::getStamp(int index) const { return m_impl->memoryType == 0 ? m_impl->frame.getStamp(index) : 0; }

void CMediaFrame::setStamp(uint64_t value, int index) {
  if (m_impl->memoryType == 0) m_impl->frame.setStamp(value, index);
}

double CMediaFrame::getFrameTime() const { return m_impl->memoryType == 0 ? m_impl->frame.getFrameTime() : -1.0; }

void CMediaFrame::setFrameTime(double seconds) {
  if (m_impl->memoryType == 0) m_impl->frame.setFrameTime(seconds);
}

int CMediaFrame::getFrameParam() const {
  return m_impl->memoryType == 0 ? static_cast<int>(m_impl->frame.getFrameParam()) : -1;
}

void CMediaFrame::setFrameParam(int sequence) {
  if (m_impl->memoryType == 0) m_impl->frame.setFrameParam(static_cast<uint32_t>(sequence));
}

int CMediaFrame::getEncodeCheck() const { return m_impl->memoryType == 0 ? m_impl->frame.getEncodeCheck() : -1; }

// The user value belongs to the wrapper, not to the attribute record, so it works with any memory
// type and does not travel with the packet.
int CMediaFrame::getUserValue() const { return m_impl->userValue; }
void CMediaFrame::setUserValue(int value) { m_impl->userValue = value; }
int CMediaFrame::getMemoryType() const { return m_impl->memoryType; }

Stream::CMediaFrame CMediaFrame::getStreamFrame() const {
  return m_impl->memoryType == 0 ? m_impl->frame : Stream::CMediaFrame();
}

void CMediaFrame::setPacket(const Memory::CPacket& packet) { m_impl->header = packet; }

Stream::CMediaFrame CMediaFrame::getFrame() const { return Stream::CMediaFrame(m_impl->header); }

} // namespace StreamSvr
} // namespace Orvex
