// Frame packetisers: one compressed frame in, the packets of one wire format out one by one
// (RTP packets, groups of transport stream packets, or program stream pieces).
#ifndef ORVEX_STREAMSVR_FRAME2PACKET_H
#define ORVEX_STREAMSVR_FRAME2PACKET_H

#include <cstdint>

#include "StreamSvr/MpegSystems.h"
#include "StreamSvr/RtpPayload.h"

namespace Orvex {
namespace StreamSvr {

class IFrame2Packet {
public:
  virtual ~IFrame2Packet() {}
  // stamp: presentation stamp in milliseconds; frameType: the frame's type character (the
  // sub-type for auxiliary frames). 0 when the frame was packetised, -1 otherwise.
  virtual int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t stamp, int frameType) = 0;
  virtual int GetPacketCount() = 0;
  // Size of the next packet, 0 when none is left.
  virtual int GetPacketSize() = 0;
  // Writes the next packet; bytes written.
  virtual int GetPacket(uint8_t* buffer) = 0;
  virtual int NextPacket() = 0;
  // Bytes still to be handed out.
  virtual int GetRemainSize() = 0;
};

class CFrame2Rtp : public IFrame2Packet {
public:
  enum { rtpHeaderSize = 12, extensionSize = 16 };

  CFrame2Rtp();
  ~CFrame2Rtp() override;
  CFrame2Rtp(const CFrame2Rtp&) = delete;
  CFrame2Rtp& operator=(const CFrame2Rtp&) = delete;

  int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t stamp, int frameType) override;
  int GetPacketCount() override;
  // RTP header and payload; the header extension of a frame's first packet is not counted.
  int GetPacketSize() override;
  int GetPacket(uint8_t* buffer) override;
  int NextPacket() override;
  int GetRemainSize() override;

  // The configured header extension the next packet carries (16, 20 for JPEG, or 0).
  int GetExtensionSize() const;
  // Also restarts the stamps: the next frame goes out with the time-stamp base.
  void SetStreamParam(uint32_t ssrc, uint8_t payloadType, uint16_t sequence, uint32_t timestampBase,
                      uint32_t clockRate);
  // Flags are ORed in; with bit 0 set the 16 bytes become the header extension.
  void SetExtension(uint32_t flags, const uint8_t* extension);
  // Time stamp of the current frame; null pointers are skipped.
  void GetStreamParam(uint32_t* ssrc, uint8_t* payloadType, uint16_t* sequence, uint32_t* timestamp,
                      uint32_t* clockRate) const;

private:
  uint32_t currentTimestamp() const;

  PayloadNode m_first;
  int m_encodeType;
  uint32_t m_ssrc;
  uint8_t m_payloadType;
  uint16_t m_sequence;
  uint32_t m_timestampBase;
  uint32_t m_clockRate;
  bool m_haveFirstStamp;
  uint64_t m_firstStamp;
  int64_t m_elapsed;
  int m_packetCount;
  int m_packetIndex;
  PayloadNode* m_current;
  uint32_t m_extensionFlags;
  uint8_t m_extension[extensionSize];
  uint8_t m_auxiliaryPrefix[8];
  bool m_h265Warned;
};

class CFrame2Ts : public IFrame2Packet {
public:
  enum { bufferSize = 0x80000 };

  CFrame2Ts();
  ~CFrame2Ts() override;
  CFrame2Ts(const CFrame2Ts&) = delete;
  CFrame2Ts& operator=(const CFrame2Ts&) = delete;

  int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t stamp, int frameType) override;
  int GetPacketCount() override;
  int GetPacketSize() override;
  int GetPacket(uint8_t* buffer) override;
  int NextPacket() override;
  int GetRemainSize() override;

  // Mux stream codes (-1: none); output packets of packetsPerOutput TS packets.
  void SetStreamParam(int videoMuxCode, int audioMuxCode, int packetsPerOutput);

private:
  uint8_t* m_buffer;
  int m_capacity;
  int m_packetsPerOutput;
  uint32_t m_frameCounter;
  int m_produced;
  int m_readPosition;
  TsMuxDesc m_desc;
};

class CFrame2Ps : public IFrame2Packet {
public:
  enum { bufferSize = 0x80000, maxPieces = 528 };

  CFrame2Ps();
  ~CFrame2Ps() override;
  CFrame2Ps(const CFrame2Ps&) = delete;
  CFrame2Ps& operator=(const CFrame2Ps&) = delete;

  int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t stamp, int frameType) override;
  int GetPacketCount() override;
  int GetPacketSize() override;
  int GetPacket(uint8_t* buffer) override;
  int NextPacket() override;
  int GetRemainSize() override;

  // bitRate in bits per second.
  void SetStreamParam(int videoMuxCode, int audioMuxCode, int maxPesPayload, int bitRate);

private:
  static void onPiece(const uint8_t* piece, int size, void* user);

  uint8_t* m_buffer;
  int m_capacity;
  int m_maxPesPayload;
  PsMuxDesc m_desc;
  int m_pieces[maxPieces];
  int m_pieceCount;
  bool m_pieceOverflow;
  int m_readIndex;
  int m_readOffset;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
