// Stream codecs: encoders that turn media frames into RTP, TS or PS packets and decoders that turn
// RTP or TS packets back into frames, all behind one interface and made by (source, destination)
// packet type.
#ifndef ORVEX_STREAMSVR_STREAMCODEC_H
#define ORVEX_STREAMSVR_STREAMCODEC_H

#include <cstddef>
#include <cstdint>
#include <set>

#include "Infra/Mutex.h"
#include "StreamSvr/MediaFrame.h"

namespace Orvex {
namespace StreamSvr {

class IFrame2Packet;
class CFrame2Rtp;

// Source and destination types of the codecs.
enum CodecPacketType {
  codecUnknown = 0,
  codecRtp = 1,
  codecTs = 2,
  codecPs = 3,
  codecPrivate = 4,
  codecRawFrame = 5,
  codecPrivateFrame = 6,
  codecFrameAuto = 7
};

// "Unknown" for any value outside 1 to 7.
const char* getCodecPacketTypeName(int type);

// Encode type of whole QZ frames carried in RTP (set by the private flag, never by an SDP).
enum { encodeQzFrame = 13 };

// Codec results.
enum CodecResult {
  codecNeedMore = 0,
  codecNoWorker = 2,    // no packetiser or reassembler
  codecNoData = 3,
  codecRefused = 4,
  codecNotTaken = 5,    // a ready TS frame was not taken first
  codecReady = 1000
};

// Mux stream code of a stream encode type (TS and PS).
int encodeTypeToMuxCode(int encodeType);

struct RtpPackParam {
  enum { flagExtension = 1, flagPrivate = 2 };
  int32_t encodeType;
  uint8_t payloadType;
  uint8_t reserved1;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t clockRate;
  uint32_t flags;
  uint32_t reserved2;
  const uint8_t* extension; // 16 bytes: profile, length and 12 data bytes
};

struct TsPackParam {
  int32_t videoEncodeType; // -1: no video
  int32_t audioEncodeType; // -1: no audio
  int32_t packetsPerOutput;
};

struct PsPackParam {
  int32_t videoEncodeType;
  int32_t audioEncodeType;
  int32_t maxPesPayload;
  int32_t bitRate; // bits per second
};

struct InterleaveParam {
  int32_t enabled; // every RTP packet behind a 4-byte interleave header
  uint8_t magic;
  uint8_t channel;
  uint8_t wholeFrame; // all packets of a frame in one output
  uint8_t reserved;
  uint32_t maxPacketSize; // the transformats pass their packet size; the codecs do not use it
};

struct RtpDecodeParam {
  int32_t encodeType;
  uint8_t payloadType;
  uint8_t mediaIndex;    // set on every output frame, the channel of QZ frames
  uint8_t qzEncodeType;  // encode-type byte of QZ frames
  uint8_t reserved1;
  uint8_t frameRate;     // written into QZ key frames while none has been measured
  uint8_t audioEntry;    // position of the track among the audio media
  uint8_t audioChannels;
  uint8_t audioRateIndex; // 1..9; any other value means 8000 Hz and is rewritten to 2
  const uint8_t* config;  // H.264: the SPS; MPEG-4: the decoder configuration
  int32_t configLength;
  const uint8_t* config2; // H.264: the PPS
  int32_t config2Length;
  uint8_t dropDamaged;
  uint8_t reserved2[3];
};

struct StreamStatis {
  float bitRate;   // bits per second
  float frameRate; // frames per second
  uint32_t ssrc;
  int32_t lostSinceQuery;
  int32_t lostTotal;
  int32_t lastSequence;
};

// Frame and bit rate measured over windows of at least one second of frame stamps.
struct StreamStatRecord {
  float frameRate;
  float bitRate;
  uint64_t windowStart;
  int32_t frames;
  int32_t bytes;
  uint32_t lastSequence;
  int32_t previousWholeRate;
  float carry;

  StreamStatRecord() { clear(); }
  void clear();
  void update(uint64_t stamp, uint32_t sequence, int size);
  void update(const CMediaFrame& frame);
};

// Keeps every live object of T in one process-wide list.
template <class T>
class CObjectCount {
public:
  CObjectCount() {
    Infra::CMutexGuard guard(lock());
    objects().insert(this);
  }
  CObjectCount(const CObjectCount&) : CObjectCount() {}
  CObjectCount& operator=(const CObjectCount&) { return *this; }
  ~CObjectCount() {
    Infra::CMutexGuard guard(lock());
    objects().erase(this);
  }
  static size_t liveCount() {
    Infra::CMutexGuard guard(lock());
    return objects().size();
  }

private:
  static Infra::CMutex& lock() {
    static Infra::CMutex m;
    return m;
  }
  static std::set<const CObjectCount*>& objects() {
    static std::set<const CObjectCount*> s;
    return s;
  }
};

// The codec interface; operations a codec does not provide log and fail.
class CStreamParser : public CObjectCount<CStreamParser> {
public:
  // Null for an unsupported pair; the caller owns the codec.
  static CStreamParser* Create(int srcType, int dstType);

  virtual ~CStreamParser() {}
  virtual void ShowInfo(CStreamParser* codec);
  // codecReady when a frame was taken (or is ready), codecNeedMore, or a refusal code.
  virtual int InputFrame(CMediaFrame& frame);
  // The next output, or an empty handle when nothing is left.
  virtual CMediaFrame OutputFrame();
  virtual void Reset() {}
  virtual int SetParam(RtpDecodeParam* param);
  virtual int SetParam(const PsPackParam* param);
  virtual int SetParam(const TsPackParam* param);
  virtual int SetParam(const RtpPackParam* param);
  virtual int SetParam(const InterleaveParam* param);
  virtual int GetParam(RtpPackParam* param);
  virtual int GetStatis(StreamStatis* statis);
  virtual int PrintInfo();
};

// Frames ("Frame Auto") into RTP, TS or PS packets through a frame packetiser.
class CStreamEnc : public CStreamParser {
public:
  static CStreamEnc* Create(int srcType, int dstType);

  CStreamEnc(int srcType, int dstType);
  ~CStreamEnc() override;
  CStreamEnc(const CStreamEnc&) = delete;
  CStreamEnc& operator=(const CStreamEnc&) = delete;

  int InputFrame(CMediaFrame& frame) override;
  CMediaFrame OutputFrame() override;
  void Reset() override {}
  int SetParam(RtpDecodeParam* param) override { return CStreamParser::SetParam(param); }
  int SetParam(const PsPackParam* param) override;
  int SetParam(const TsPackParam* param) override;
  int SetParam(const RtpPackParam* param) override;
  int SetParam(const InterleaveParam* param) override;
  int GetParam(RtpPackParam* param) override;
  int GetStatis(StreamStatis* statis) override;
  int PrintInfo() override { return 0; }

private:
  CMediaFrame outputPacket();
  CMediaFrame outputWholeFrame();
  int extensionSize() const;

  int m_srcType;
  int m_dstType;
  InterleaveParam m_interleave;
  RtpPackParam m_rtp;
  TsPackParam m_ts;
  PsPackParam m_ps;
  IFrame2Packet* m_packetiser;
  CFrame2Rtp* m_rtpPacketiser; // m_packetiser when it makes RTP
  // The packetiser reads the payload in place; the frame stays held until the next one.
  CMediaFrame m_input;
  StreamStatRecord m_stat;
};

// Common base of the decoders.
class CStreamDec : public CStreamParser {
public:
  static CStreamDec* Create(int srcType, int dstType);
};

} // namespace StreamSvr
} // namespace Orvex

#endif
