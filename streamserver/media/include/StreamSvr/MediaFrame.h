// Media frames: a reference-counted packet with a 128-byte attribute record in its extension area,
// and the handle that the streaming library passes around.
#ifndef ORVEX_STREAMSVR_MEDIAFRAME_H
#define ORVEX_STREAMSVR_MEDIAFRAME_H

#include <cstddef>
#include <cstdint>

#include "Memory/Packet.h"

namespace Orvex {
namespace Stream {

// Copies share the packet, so the attribute record is seen by every holder.
class CMediaFrame : public Memory::CPacket {
public:
  enum { attributeSize = 128 };
  // Byte offsets of the attribute record (host byte order; it never leaves the process).
  enum AttributeOffset {
    offMediaKind = 0,       // 'V', 'A' ('X' private)
    offFirstPiece = 1,      // 1: this packet begins a frame
    offLastPiece = 2,       // 1: this packet ends a frame
    offEncodeCheck = 3,
    offMediaIndex = 4,      // u32
    offStamp0 = 8,          // u64 presentation stamp
    offAudioEncodeType = 16,
    offVideoEncodeType = 17,
    offVideoFrameType = 18, // 'I', 'P', 'B', 'J', 'M', 'W'
    offTotalFrameSize = 24, // u32
    offFrameTimeSeconds = 28, // u32
    offStamp1 = 32,         // stamps 1..5, u64 each
    offFrameSequence = 72,  // u32
    offFrameTimeMillis = 76 // u16
  };

  CMediaFrame() {}
  // A packet of that capacity and data size with a zeroed attribute record (whole frame, total
  // size = size); invalid when the packet cannot be made.
  explicit CMediaFrame(int size, int extSize = attributeSize);
  // Shares the packet.
  CMediaFrame(const Memory::CPacket& packet) : Memory::CPacket(packet) {}

  // 'A' for audio, else the video frame type.
  char getType() const;
  // 'A' marks audio only; any other value marks video with that frame type.
  void setType(char type);
  // Into the audio or the video encode type, by the media kind.
  void setEncodeType(int type);
  uint32_t getInfo() const;
  void setInfo(uint32_t mediaIndex);
  // Index 0 is the presentation stamp, 1 to 5 the stage times.
  uint64_t getStamp(int index) const;
  void setStamp(uint64_t value, int index);
  // Seconds since 1970 with whole milliseconds (the fraction is truncated).
  double getFrameTime() const;
  void setFrameTime(double seconds);
  uint32_t getFrameParam() const;
  void setFrameParam(uint32_t sequence);
  int getEncodeCheck() const;

private:
  // The record, or null when the packet has no room for it.
  uint8_t* attributes() const;
};

} // namespace Stream

namespace StreamSvr {

// A handle: memory-manager type, a user mark that stays with the handle, the frame packet and a
// header packet sent before it. Copies share the packets.
class CMediaFrame {
public:
  CMediaFrame();
  // Type 0 makes a frame of that size; any other type is refused (logged) and leaves no packets.
  CMediaFrame(int size, int memoryType);
  explicit CMediaFrame(const Memory::CPacket& packet);
  CMediaFrame(const CMediaFrame& other);
  CMediaFrame& operator=(const CMediaFrame& other);
  ~CMediaFrame();

  bool valid() const;
  uint8_t* getBuffer() const;
  size_t size() const;
  // Fails beyond the capacity.
  bool resize(size_t n);
  // Appends what the free capacity takes; returns that count.
  int putBuffer(const void* data, int length);

  char getType() const;
  void setType(char type);
  void setEncodeType(int type);
  int getInfo() const;
  void setInfo(int mediaIndex);
  uint64_t getStamp(int index) const;
  void setStamp(uint64_t value, int index);
  double getFrameTime() const;
  void setFrameTime(double seconds);
  int getFrameParam() const;
  void setFrameParam(int sequence);
  int getEncodeCheck() const;

  int getUserValue() const;
  void setUserValue(int value);
  int getMemoryType() const;

  // The frame packet, shared.
  Stream::CMediaFrame getStreamFrame() const;
  // The header packet: replaced by setPacket, read back (shared) by getFrame.
  void setPacket(const Memory::CPacket& packet);
  Stream::CMediaFrame getFrame() const;

private:
  struct Impl;
  Impl* m_impl;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
