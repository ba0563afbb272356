// How a media session reports its events to its owner.
#ifndef ORVEX_STREAMSVR_MEDIAEVENTOBSERVER_H
#define ORVEX_STREAMSVR_MEDIAEVENTOBSERVER_H

namespace Orvex {
namespace StreamSvr {

// The stream description a data source hands on with its events (defined with the data sources).
struct StreamEventData;

// Session events (one numbering for both observer operations).
enum MediaEventType {
  streamEventInitSdpSuccess = 0,
  streamEventInitFailed = 1,
  streamEventInitSdpChange = 2,
  streamEventFilePlayComplete = 3,
  streamEventInternalError = 4,
  streamEventReceiveRtcpBYE = 5,
  streamEventRtcpOfSender = 6,
  streamEventRtcpOfReceiver = 7,
  streamEventEncryptChange = 8,
  streamEventFrameLost = 9,
  streamEventDataReceived = 10,
  streamEventPlayOver = 11
};

// Argument of the session's own events: the media index and up to 1032 bytes copied in.
struct MediaEventRecord {
  enum { maxData = 1032 };
  int mediaIndex;
  int length;
  char data[maxData];
};

// Operations in slot order; the base answers -1 and does nothing.
class IMediaEventObserver {
public:
  virtual ~IMediaEventObserver() {}
  // Events relayed from the data source; data may be null.
  virtual int handleEvent(int, const StreamEventData*) { return -1; }
  // Events of the session itself; record may be null.
  virtual int handleOtherEvent(int, const MediaEventRecord*) { return -1; }
  // Before the session's RTCP BYE at the end of the media: returns once what was sent before has
  // left, so a peer that reads its RTCP first still gets every packet.
  virtual void beforeBye() {}
};

} // namespace StreamSvr
} // namespace Orvex

#endif
