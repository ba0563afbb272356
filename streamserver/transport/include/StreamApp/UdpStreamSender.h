// Pushes the frames of one stream as RTP over UDP to fixed destinations, one per media, without any
// RTSP session: each media gets its own frame-to-RTP encoder, and an independent transport channel
// sends one datagram per packet.
#ifndef ORVEX_STREAMAPP_UDPSTREAMSENDER_H
#define ORVEX_STREAMAPP_UDPSTREAMSENDER_H

#include <memory>

#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/StreamCodec.h"

namespace Orvex {
namespace StreamSvr {
class CTransportChannelIndepent;
}

namespace StreamApp {

// Operations in slot order.
class IUdpStreamSender {
public:
  virtual void destroy() = 0;
  // Sends media index's packets from the socket to host:port (socket not owned).
  virtual bool Attach(int fd, int mediaIndex, const char* host, int port) = 0;
  virtual bool detach(int mediaIndex) = 0;
  virtual bool input(int mediaIndex, StreamSvr::CMediaFrame& frame) = 0;
  // The number of media configured, 0 for an unsupported sender type, -1 for a bad SDP.
  virtual int initialize(const char* sdp) = 0;
  virtual ~IUdpStreamSender() {}
};

class CUdpStreamSender : public IUdpStreamSender {
public:
  enum { senderRtp = 2, mediaCount = 8, packetSize = 1500 };

  static CUdpStreamSender* create(int type);

  void destroy() override;
  bool Attach(int fd, int mediaIndex, const char* host, int port) override;
  bool detach(int mediaIndex) override;
  bool input(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  int initialize(const char* sdp) override;

private:
  explicit CUdpStreamSender(int type);
  ~CUdpStreamSender() override;
  void send(int mediaIndex, StreamSvr::CMediaFrame& frame);

  std::shared_ptr<StreamSvr::CStreamParser> m_encoders[mediaCount];
  std::shared_ptr<StreamSvr::CTransportChannelIndepent> m_transport_channel_ind;
  int m_type;
  bool m_key_frame;
};

} // namespace StreamApp
} // namespace Orvex

#endif
