// Transformats: a data source's frames turned track by track into the packets a session sends,
// through one stream codec per track, configured from the session's SDP; and the component that
// makes the library's own transformats.
#ifndef ORVEX_STREAMSVR_TRANSFORMAT_H
#define ORVEX_STREAMSVR_TRANSFORMAT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "Component/Component.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/StreamCodec.h"

namespace Orvex {
namespace StreamSvr {

// Source and destination types of the transformats.
enum TransformatPacketType {
  packetQz = 0,
  packetQzInterleave = 1,
  packetRtp = 2,
  packetQzInRtp = 5,
  packetTs = 7
};

enum { transformatTracks = 8, defaultPacketSize = 1460 };

struct TrackInfo {
  uint8_t interleaveChannel;
  uint8_t reserved1[3];
  int32_t trackId; // -1 until setTrack
  uint32_t rtpTimestamp;
  uint32_t byteCount;
  uint32_t packetCount; // packet-size units
  uint32_t ssrc;
  uint32_t lostSinceQuery;
  uint32_t lostTotal;
  uint16_t sequence;
  uint16_t reserved2;
};
static_assert(sizeof(TrackInfo) == 36, "the track record is 36 bytes");

// The parameter block of setParameter: a 32-bit data direction (1 or 0), then the SDP text
// with its terminating NUL.
std::vector<uint8_t> makeTransformatParameter(int direction, const char* sdp);

class ITransformat {
public:
  virtual ~ITransformat() {}
  virtual int setParameter(const void* block) {
    (void)block;
    return -1;
  }
  // 1 when packets are ready, 0 when the frame was taken without output (or dropped), -1 on error.
  virtual int putFrame(int mediaIndex, CMediaFrame& frame) = 0;
  // 0 when a packet was placed in frame, -1 when there is none.
  virtual int getPacket(int mediaIndex, CMediaFrame& frame) = 0;
  virtual int getTrackInfo(int trackId, TrackInfo* info) {
    (void)trackId;
    (void)info;
    return -1;
  }
  virtual int setTrack(int trackId, uint8_t interleaveChannel) {
    (void)trackId;
    (void)interleaveChannel;
    return -1;
  }
  virtual void destroy() = 0;
  virtual int resetTrack(int trackId) {
    (void)trackId;
    return -1;
  }
  virtual int setOption(const char* name, const int32_t* value, int size) {
    (void)name;
    (void)value;
    (void)size;
    return -1;
  }
  // The SSRC a track's packets carry from now on, when a stream source names its own; -1 when
  // the transformat cannot carry it.
  virtual int setSsrc(int trackId, uint32_t ssrc) {
    (void)trackId;
    (void)ssrc;
    return -1;
  }
};

// What the library's transformats share.
class CTransformat : public ITransformat {
public:
  explicit CTransformat(int dstType);
  ~CTransformat() override;
  CTransformat(const CTransformat&) = delete;
  CTransformat& operator=(const CTransformat&) = delete;

  int putFrame(int mediaIndex, CMediaFrame& frame) override;
  int getPacket(int mediaIndex, CMediaFrame& frame) override;
  int getTrackInfo(int trackId, TrackInfo* info) override;
  int setTrack(int trackId, uint8_t interleaveChannel) override;
  void destroy() override { delete this; }
  int setOption(const char* name, const int32_t* value, int size) override;
  int setSsrc(int trackId, uint32_t ssrc) override;

  int packetSize() const { return m_packetSize; }

protected:
  // 0 when made or already there, -1 when the codec cannot be made.
  int createStreamParser(int track, int srcType, int dstType);
  int codecTrack(int mediaIndex) const;

  int m_dstType;
  std::shared_ptr<CStreamParser> m_parsers[transformatTracks];
  TrackInfo m_tracks[transformatTracks];
  int m_packetSize;
};

// QZ frames into RTP (standard payloads or whole QZ frames) or TS.
class CTransformatQZ : public CTransformat {
public:
  explicit CTransformatQZ(int dstType);
  ~CTransformatQZ() override;

  int setParameter(const void* block) override;
  int getPacket(int mediaIndex, CMediaFrame& frame) override;
  int getTrackInfo(int trackId, TrackInfo* info) override;
  int resetTrack(int trackId) override;
  int setSsrc(int trackId, uint32_t ssrc) override;

  bool initialised() const { return m_initialised; }

private:
  RtpPackParam m_rtpParams[transformatTracks];
  bool m_initialised;
};

// QZ frames of the interleaved transport: its 6-byte frames carry no media.
class CTransformatQZInterleave : public CTransformatQZ {
public:
  explicit CTransformatQZInterleave(int dstType) : CTransformatQZ(dstType) {}
  int putFrame(int mediaIndex, CMediaFrame& frame) override;
};

// RTP from a relayed device back into QZ frames.
class CTransformatRtpRaw : public CTransformat {
public:
  CTransformatRtpRaw(int srcType, int dstType);

  int setParameter(const void* block) override;
  int getTrackInfo(int trackId, TrackInfo* info) override;

private:
  int m_srcType;
  bool m_parameterSet;
};

// The component that makes the library's own transformats.
class IStreamParseCreater : public Component::IUnknown {
public:
  static const char* interfaceName() { return "IStreamSvrStreamParseCreater"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IStreamParseCreater* create() = 0;
  };

  // Null when the pair is not served; the caller destroys the transformat.
  virtual ITransformat* create(int srcType, int dstType);
};

class CStreamParseCreater : public IStreamParseCreater {
public:
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override;
  ITransformat* create(int srcType, int dstType) override;
};

class CStreamParseCreaterFactory : public IStreamParseCreater::IFactory {
public:
  CStreamParseCreaterFactory();
  ~CStreamParseCreaterFactory() override;
  const char* getClassID() override { return "Local"; }
  IStreamParseCreater* create() override;
};

// Registers the component once per process; the factory goes at exit.
void initStreamSvrParseCreaterComponent();

} // namespace StreamSvr
} // namespace Orvex

#endif
