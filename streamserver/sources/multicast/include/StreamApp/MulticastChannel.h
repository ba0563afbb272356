// The channels of the UDP and TS multicast services: one configured entry each, a media session
// whose data source is the live source of the entry's channel and stream, sent without any
// request to the entry's group. UDP carries each medium's raw frames to port + its SDP index; TS
// multiplexes video and AAC audio into one transport stream on one port.
#ifndef ORVEX_STREAMAPP_MULTICASTCHANNEL_H
#define ORVEX_STREAMAPP_MULTICASTCHANNEL_H

#include <memory>
#include <string>

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "StreamApp/ConfigItems.h"
#include "StreamSvr/MediaEventObserver.h"
#include "StreamSvr/MediaSession.h"
#include "StreamSvr/SdpParser.h"
#include "StreamSvr/StreamSource.h"
#include "StreamSvr/Transformat.h"
#include "StreamSvr/TransportChannel.h"

namespace Orvex {
namespace StreamApp {

// The live source of a source id for every live session: a source registered under the id, else
// a new one from the creater; null for a null id or when none can be made. Serialised by one lock.
StreamSvr::ILiveStreamSource* getLiveStreamSource(const char* sourceId);
// Named sources the server registers (null removes the name).
void registerLiveStreamSource(const char* sourceId, StreamSvr::ILiveStreamSource* source);
// How getLiveStreamSource makes a new source (tests); an empty procedure restores the stream
// source factory.
void setLiveStreamSourceCreater(const StreamSvr::LiveStreamCreateProc& proc);

// Stream number of a configured stream type: "Main" 0, "Extra1".."Extra3" 1..3, else 4.
int multicastStreamNumber(const std::string& streamType);

class CMulticastChannelBase : public StreamSvr::IMediaEventObserver,
                              public std::enable_shared_from_this<CMulticastChannelBase> {
public:
  ~CMulticastChannelBase() override;

  // A changed entry stops a running channel and starts it again when enabled; force re-applies
  // an unchanged one.
  void updateInfo(const MulticastEntry& entry, bool force = false);
  // What a remote-channel record says of this channel: disabled stops it, enabled lets it run.
  void updateConfig(const CRemoteChannelsConfig& remote);
  int handleEvent(int event, const StreamSvr::StreamEventData* data) override;

  bool running();
  const MulticastEntry& info() const { return m_info; }

protected:
  CMulticastChannelBase(const char* kind);
  int start();
  void stop();
  // Stops a running or starting channel and clears its flags; the lock is not held during stop.
  void stopIfActive();
  // The media set-up on the source's SDP: 0, or -1 with the channel not running.
  virtual int setupMedia(const char* sdp) = 0;
  // Opens a socket on port and hands it to the transport channel as data channel id.
  int addGroupChannel(int id, int port);
  void restartLater();
  void makeSession();

  const char* m_kind; // "udp" or "ts", for the log lines
  std::shared_ptr<StreamSvr::CTransportChannelIndepent> m_transportChannel;
  std::shared_ptr<StreamSvr::CMediaSession> m_mediaSession;
  MulticastEntry m_info;
  StreamSvr::CSdpParser m_sdpParser;
  Infra::CMutex m_lock; // the flags
  bool m_running;
  bool m_started; // start called, stop not yet
  int m_dataChannels[StreamSvr::mediaSessionTracks];
  int m_dataChannelCount;
};

class CUdpMulticastChannel : public CMulticastChannelBase {
public:
  CUdpMulticastChannel();

protected:
  int setupMedia(const char* sdp) override;
};

class CTsMulticastChannel : public CMulticastChannelBase {
public:
  enum { tsPacketSize = 188, mtu = 1460 };
  CTsMulticastChannel();
  int handleEvent(int event, const StreamSvr::StreamEventData* data) override;

protected:
  int setupMedia(const char* sdp) override;
};

} // namespace StreamApp
} // namespace Orvex

#endif
