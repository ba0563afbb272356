// Stream decoders: RTP packets (grouped into frames by time stamp and marker) and TS packets
// (collected per access unit) back into raw elementary frames or QZ frames.
#ifndef ORVEX_STREAMSVR_STREAMDEC_H
#define ORVEX_STREAMSVR_STREAMDEC_H

#include <cstdint>
#include <vector>

#include "StreamSvr/MpegSystems.h"
#include "StreamSvr/RtpPayload.h"
#include "StreamSvr/StreamCodec.h"

namespace Orvex {
namespace StreamSvr {

class IRtpNotify {
public:
  virtual ~IRtpNotify() {}
  virtual void onSsrcChanged(uint32_t oldSsrc, uint32_t newSsrc) = 0;
  virtual void onPacketLost(uint16_t lastSequence, uint16_t receivedSequence) = 0;
  virtual void onOther() {}
};

// Transport stream packets of the first stream of the first program, collected per frame.
class CTs2Frame {
public:
  enum { collectorSize = 0x80000 };

  CTs2Frame();
  ~CTs2Frame();
  CTs2Frame(const CTs2Frame&) = delete;
  CTs2Frame& operator=(const CTs2Frame&) = delete;

  // One 188-byte packet; last: the caller's final packet of a frame. -1 error, 0 collecting,
  // 1 frame complete including this packet, 2 frame complete before it (not collected).
  int PutPacket(const uint8_t* packet, int length, bool last);
  // Empties the collection; the tables and stream state are kept.
  void Reset();

  const uint8_t* data() const { return m_collector.buffer; }
  int size() const { return m_collector.size; }
  uint64_t stamp() const { return m_stamp; }
  int demuxType() const { return m_demuxType; }
  char frameType() const { return m_frameType; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  int progressive() const { return m_progressive; }

private:
  int collect(const uint8_t* packet);
  int probe();

  TsDemuxState m_demux;
  PesCollector m_collector;
  uint64_t m_stamp;
  int m_demuxType;
  char m_frameType;
  int m_width;
  int m_height;
  int m_progressive;
};

// Groups RTP packets into frames and rebuilds them through the payload formats.
class CRtp2Frame {
public:
  enum { maxPackets = 1024 };

  explicit CRtp2Frame(IRtpNotify* notify);
  ~CRtp2Frame();
  CRtp2Frame(const CRtp2Frame&) = delete;
  CRtp2Frame& operator=(const CRtp2Frame&) = delete;

  void SetParam(int encodeType, int payloadType, int clockRate, int channels);
  void SetConfig(const uint8_t* config, int length);
  void SetDropDamaged(bool drop) { m_dropDamaged = drop; }

  // One RTP packet (a leading interleave header is skipped); the bytes must stay valid until
  // Reset. -1 error, 0 more needed, 1 frame complete including this packet, 2 frame complete
  // before it (not taken: give it again after the frame was taken).
  int PutPacket(const uint8_t* data, int length);
  // Drops the frame being assembled; sequence, SSRC and stamp tracking stay.
  void Reset();

  int encodeType() const { return m_encodeType; }
  // Size of the ready frame and its bytes.
  int FrameSize() const;
  int CopyFrame(uint8_t* out, int capacity) const;
  // The first bytes of the ready frame (fewer when it is shorter).
  int CopyHead(uint8_t* out, int count) const;
  const CodecRecord& codec() const { return m_codec; }
  int subType() const { return m_subType; }
  uint64_t frameStamp() const { return m_frameStamp; }
  // NTP seconds of the last time extension, 0 when none came.
  uint64_t ntpTime() const { return m_ntpTime; }
  const CTs2Frame* tsFrame() const { return m_ts; }
  uint32_t ssrc() const { return m_ssrc; }
  uint16_t lastSequence() const { return m_sequence; }
  // The lost-packet counters; clear resets the one since the last query.
  void lostPackets(int* sinceQuery, int* total, bool clear);

private:
  int makeFrame();
  PayloadNode* nextNode();
  void dropNodes();

  IRtpNotify* m_notify;
  int m_encodeType;
  int m_payloadType;
  int m_clockRate;
  int m_channels;
  PayloadNode m_first;
  PayloadNode* m_last; // the last filled node
  int m_nodeCount;
  uint64_t m_frameStamp;
  uint64_t m_ntpTime;
  uint32_t m_timestamp;
  uint32_t m_ssrc;
  uint16_t m_sequence;
  uint64_t m_packets;
  CodecRecord m_codec;
  bool m_dropDamaged;
  bool m_damaged;
  bool m_otherSeen;
  bool m_otherDecided;
  bool m_otherShares;
  uint16_t m_otherSequence;
  int m_lostSinceQuery;
  int m_lostTotal;
  int m_subType;
  bool m_replay; // the packet that returned 2 comes again
  CTs2Frame* m_ts;
};

// What a QZ frame says of itself and its picture or sound.
struct QZFrameDesc {
  char type;           // frame type character
  uint8_t subType;     // auxiliary frames
  uint8_t channel;
  uint32_t sequence;
  int64_t wallClock;   // seconds since 1970, written as local date and time
  uint64_t stamp;      // milliseconds; the low 16 bits are written
  uint8_t encodeType;
  uint8_t frameRate;
  int interlaced;
  int width;
  int height;
  uint8_t audioChannels;
  uint8_t audioRateIndex;
  uint8_t audioFrameRate; // the parameter's frame-rate byte of audio tracks
  uint8_t audioEntry;
};

// Writes QZ frames around a body: header, extension items, body, trailer.
class CQZFrameWriter {
public:
  enum { headerSize = 24, trailerSize = 8, maxExtension = 32 };
  typedef int (*BodyWriter)(uint8_t* out, int capacity, const void* source);

  // A new frame of the whole QZ frame, or an empty handle when it cannot be made.
  static CMediaFrame write(const QZFrameDesc& desc, int bodySize, BodyWriter body, const void* source);
  static uint8_t typeCode(char type);
  // The frame-type character of a QZ frame type code (and sub-type for auxiliary frames).
  static char typeOfCode(uint8_t code, uint8_t subType);
  static uint32_t packDate(int64_t wallClock);
  static int64_t unpackDate(uint32_t packed);
};

class CStreamDecRtp;

class CStreamDecRtpNotify : public IRtpNotify {
public:
  explicit CStreamDecRtpNotify(CStreamDecRtp* owner) : m_owner(owner) {}
  void onSsrcChanged(uint32_t, uint32_t) override {}
  void onPacketLost(uint16_t lastSequence, uint16_t receivedSequence) override;

private:
  CStreamDecRtp* m_owner;
};

class CStreamDecRtp : public CStreamDec {
public:
  CStreamDecRtp(int srcType, int dstType);
  ~CStreamDecRtp() override;
  CStreamDecRtp(const CStreamDecRtp&) = delete;
  CStreamDecRtp& operator=(const CStreamDecRtp&) = delete;

  // One RTP packet, or several each behind a 4-byte '$' interleave header.
  int InputFrame(CMediaFrame& frame) override;
  CMediaFrame OutputFrame() override;
  void Reset() override;
  int SetParam(RtpDecodeParam* param) override;
  int SetParam(const PsPackParam* param) override { return CStreamParser::SetParam(param); }
  int SetParam(const TsPackParam* param) override { return CStreamParser::SetParam(param); }
  int SetParam(const RtpPackParam* param) override { return CStreamParser::SetParam(param); }
  int SetParam(const InterleaveParam* param) override { return CStreamParser::SetParam(param); }
  int GetStatis(StreamStatis* statis) override;
  int PrintInfo() override { return 0; }

private:
  friend class CStreamDecRtpNotify;
  struct Stored {
    CMediaFrame frame;
    int offset;
    int length;
  };
  // What every output of one frame carries.
  struct Attributes {
    char type;
    uint64_t stamp;
    double frameTime;
    uint32_t sequence;
  };

  // Feeds the rest of the held input; codecReady, codecNeedMore or codecRefused.
  int feed();
  // Drops the frame being assembled, keeping the input still to be fed.
  void resetFrame();
  Attributes frameAttributes() const;
  void apply(const Attributes& a, CMediaFrame& frame) const;
  CMediaFrame storedPacket(const Stored& s);
  CMediaFrame wholeFrame(const Attributes& a);
  // After a frame was taken: reset, then the rest of the input.
  void finishFrame();

  int m_srcType;
  int m_dstType;
  CStreamDecRtpNotify m_notify;
  CRtp2Frame* m_rtp;
  std::vector<Stored> m_stored;
  int m_result;
  int m_outputIndex;
  Attributes m_attributes; // of the frame being handed out packet by packet
  CMediaFrame m_input; // the input still to be fed from m_inputOffset
  int m_inputOffset;
  StreamStatRecord m_stat;
  RtpDecodeParam m_param;
  uint32_t m_frameCounter;
};

class CStreamDecTs : public CStreamDec {
public:
  CStreamDecTs(int srcType, int dstType);
  ~CStreamDecTs() override;
  CStreamDecTs(const CStreamDecTs&) = delete;
  CStreamDecTs& operator=(const CStreamDecTs&) = delete;

  // One 188-byte TS packet.
  int InputFrame(CMediaFrame& frame) override;
  CMediaFrame OutputFrame() override;
  void Reset() override;
  int GetStatis(StreamStatis*) override { return 0; }
  int PrintInfo() override { return 0; }

private:
  int m_srcType;
  int m_dstType;
  CTs2Frame* m_ts;
  CMediaFrame m_kept;
  int m_result;
  StreamStatRecord m_stat;
  uint32_t m_frameCounter;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
