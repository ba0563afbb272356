// The media session: up to eight media of one presentation between a data source (sent) or a data
// sink (received) and one transport channel. It holds video back until the first key frame, routes
// received packets to the sink or to RTCP, reports RTCP every five seconds and tells its owner what
// happens through an IMediaEventObserver.
#ifndef ORVEX_STREAMSVR_MEDIASESSION_H
#define ORVEX_STREAMSVR_MEDIASESSION_H

#include <cstdint>

#include "Infra/Function.h"
#include "StreamSvr/DataSource.h"
#include "StreamSvr/MediaEventObserver.h"
#include "StreamSvr/StreamSource.h"
#include "StreamSvr/Transformat.h"

namespace Orvex {
namespace StreamSvr {

class CTransportChannel;
class CMediaSessionImpl;

enum DataDirection { dataIn = 1, dataOut = 2 };
enum { mediaSessionTracks = 8 };

struct MediaInitInfo {
  int direction = 0; // dataIn / dataOut bits
  uint8_t unused = 0;
  int sourceType = 0; // 0 live, 1 recorded file
  char sourceId[256] = {0};
  LiveStreamCreateProc liveProc;
  VodStreamCreateProc vodProc;
};

struct MediaConfigInfo {
  int mediaIndex = 0;
  int dataDirection = dataOut;
  int dataChannel = 0;
  int rtcpChannel = 1;
  int pkttype = packetRtp;
  int packetSize = defaultPacketSize;
  TransformatCreateProc transformatProc;
  TransformatCreateProc dataSinkTransformatProc;
  StreamEventData streamDesc; // the received stream's SDP
  bool need_rtcp = true;
};

struct MediaConfigResult {
  int mediaIndex;
  uint32_t ssrc;
};

enum RangeType { rangeNpt = 0, rangeClock = 1, rangeByte = 2 };

union MediaRange {
  struct {
    double start;
    double end; // 0: open
  } npt;
  struct {
    ClockRecord start;
    ClockRecord end;
  } clock;
  struct {
    int64_t start;
    int64_t end;
  } bytes;
  MediaRange() : clock() {}
};

struct MediaPlayInfo {
  int mediaIndex = -1; // -1: all
  double speed = 1.0;
  int rangeType = rangeNpt;
  MediaRange range;
};

struct MediaPlayResult {
  int mediaIndex;
  int rangeType;
  MediaRange range;
  TrackInfo tracks[mediaSessionTracks];
};

class CMediaSession {
public:
  // A frame on its way to the channel: (media index, frame).
  typedef Infra::TFunction2<void, int, CMediaFrame&> FrameHook;

  static CMediaSession* create(IMediaEventObserver* observer);
  // stopMedia must have run before.
  static void destroy(CMediaSession* session);

  int setTransport(CTransportChannel* channel);
  int init(const MediaInitInfo& info);
  int configMedia(const MediaConfigInfo& config, MediaConfigResult& result);
  int inputData(int packetType, const DataSourceProc& proc);
  int detachPacketType(int packetType);
  int startStreaming(const FrameHook& hook);
  int playMedia(const MediaPlayInfo& play, MediaPlayResult& result);
  int pauseMedia();
  int stopMedia(int mediaIndex);

  // One RTCP round as the five-second timer runs it (tests drive it directly).
  void sendReports();
  CDataSource* dataSource() const;

  CMediaSession(const CMediaSession&) = delete;
  CMediaSession& operator=(const CMediaSession&) = delete;

private:
  explicit CMediaSession(IMediaEventObserver* observer);
  ~CMediaSession();
  CMediaSessionImpl* m_impl;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
