/*
 * Turns media frames into RTP packets and sends them over UDP. initialize reads an SDP text and
 * sets up one encoder per media slot, Attach ties a slot to a socket and a remote address, and
 * input encodes a frame and passes the packets through send to the transport channel. The slot
 * number ties the steps together: it picks the encoder, is written into each packet header and
 * names the data channel, so the same number must be used throughout. Nothing but type 'A' frames
 * is sent until the first 'I' frame has come by.
 */
#include "StreamApp/UdpStreamSender.h"

#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/SdpParser.h"
#include "StreamSvr/TrackRandom.h"
#include "StreamSvr/TransportChannel.h"

#include <cstring>
#include <strings.h>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;
using StreamSvr::CTransportChannelIndepent;

namespace {

// Used as the channel pointer's deleter, since a plain delete would leave transports, adapter and
// strategy behind.
void destroyChannel(CTransportChannelIndepent* channel) { CTransportChannelIndepent::destroy(channel); }

// Encode type of a video rtpmap name, 0 (logged) for one the encoders do not know.
int videoEncodeType(const char* name) {
  if (!strcasecmp(name, "H264")) return StreamSvr::encodeH264;
  if (!strcasecmp(name, "MPEG4") || !strcasecmp(name, "MP4V-ES")) return StreamSvr::encodeMpeg4;
  if (!strcasecmp(name, "JPEG")) return StreamSvr::encodeJpeg;
  if (!strcasecmp(name, "MP2T")) return StreamSvr::encodeMp2t;
  STREAMSVR_LOG(CModuleLog::levelError, "Not Support Video ForMat:%s\n", name);
  return 0;
}

} // namespace

CUdpStreamSender* CUdpStreamSender::create(int type) { return new CUdpStreamSender(type); }

CUdpStreamSender::CUdpStreamSender(int type)
    : m_transport_channel_ind(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendRecv),
                              &destroyChannel),
      m_type(type),
      m_key_frame(false) {}

CUdpStreamSender::~CUdpStreamSender() {
  // The channel goes first, closing its data channels; the encoders after it.
  m_transport_channel_ind.reset();
  for (auto& e : m_encoders) e.reset();
}

void CUdpStreamSender::destroy() {
  STREAMSVR_LOG(CModuleLog::levelInfo, "CUdpStreamSender::destroy(). \n");
  delete this;
}

// Returns the number of media sections in the SDP, counting those skipped as unsupported. A sender
// type other than senderRtp returns 0 and creates no encoders.
int CUdpStreamSender::initialize(const char* sdpText) {
  StreamSvr::CSdpParser sdp;
  if (!sdpText || sdp.attach(sdpText) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "sdp invalid !\n %s \n", sdpText ? sdpText : "");
    return -1;
  }
  const int total = sdp.getMediaTotal();
  if (total <= 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "meidaNum invalid!\n");
    return -1;
  }
  if (m_type != senderRtp) {
    STREAMSVR_LOG(CModuleLog::levelError, "not support this type: %d\n", m_type);
    return 0;
  }
  StreamSvr::CSdpHelper helper(&sdp);
  for (int i = 0; i < total; ++i) {
    int encodeType;
    int slot;
    // The slot follows the kind of media, not its place in the SDP: with audio listed first and
    // video second, audio still gets slot 1 and video slot 0. Callers must pass these numbers to
    // Attach and input.
    switch (sdp.getMediaType(i)) {
      case StreamSvr::sdpAudio:
        encodeType = StreamSvr::encodeAudio;
        slot = 1;
        break;
      case StreamSvr::sdpVideo: {
        char name[64] = {0};
        sdp.getEncodeName(i, name, sizeof name);
        encodeType = videoEncodeType(name);
        slot = 0;
        break;
      }
      case StreamSvr::sdpApplication:
        encodeType = StreamSvr::encodeApplication;
        slot = 4;
        break;
      default:
        STREAMSVR_LOG(CModuleLog::levelError, "media type %d is not supported\n", sdp.getMediaType(i));
        continue;
    }
    StreamSvr::RtpPackParam rtp;
    std::memset(&rtp, 0, sizeof rtp);
    rtp.encodeType = encodeType;
    rtp.payloadType = static_cast<uint8_t>(sdp.getPayloadType(i));
    // Sequence, timestamp and ssrc start at random values, as is usual for RTP, so two streams are
    // unlikely to share an ssrc.
    rtp.sequence = static_cast<uint16_t>(StreamSvr::trackRandom());
    rtp.timestamp = StreamSvr::trackRandom();
    rtp.ssrc = StreamSvr::trackRandom();
    rtp.clockRate = static_cast<uint32_t>(helper.getClockRate(i));
    // A slot that already has an encoder keeps it and only receives the new parameters below.
    if (!m_encoders[slot]) {
      m_encoders[slot].reset(StreamSvr::CStreamParser::Create(StreamSvr::codecFrameAuto, StreamSvr::codecRtp));
      if (!m_encoders[slot]) {
        STREAMSVR_LOG(CModuleLog::levelError, "transformat QZ create streamparser failed!\n");
        return -1;
      }
    }
    StreamSvr::InterleaveParam packing;
    std::memset(&packing, 0, sizeof packing);
    // Asks for the '$' framing that the transport channel expects by default. sendBytes compares
    // the channel byte with the data channel number and rejects the frame if they differ, so it
    // has to be the slot.
    packing.enabled = 1;
    packing.magic = '$';
    packing.channel = static_cast<uint8_t>(slot);
    packing.wholeFrame = 1;
    packing.maxPacketSize = packetSize;
    m_encoders[slot]->SetParam(&rtp);
    m_encoders[slot]->SetParam(&packing);
  }
  return total;
}

// A socket is required here, although addDataChannel could also work from a host alone. Port 0 is
// let through and leaves the remote address unset.
bool CUdpStreamSender::Attach(int fd, int mediaIndex, const char* host, int port) {
  if (fd < 0 || port < 0 || !host || mediaIndex < 0 || mediaIndex > mediaCount) return false;
  if (!m_transport_channel_ind) {
    STREAMSVR_LOG(CModuleLog::levelError, "CUdpStreamSender::Attach >>> create failed. \n");
    return false;
  }
  m_transport_channel_ind->addDataChannel(fd, mediaIndex, host, port, false);
  return true;
}

bool CUdpStreamSender::detach(int mediaIndex) {
  if (!m_transport_channel_ind) return false;
  STREAMSVR_LOG(CModuleLog::levelInfo, "CUdpStreamSender::detach ,mediaindex[%d]\n", mediaIndex);
  m_transport_channel_ind->removeDataChannel(mediaIndex);
  return true;
}

// Needs an encoder made by initialize for this index. True means the frame was encoded and handed
// to send, which may still hold it back while waiting for a key frame.
bool CUdpStreamSender::input(int mediaIndex, StreamSvr::CMediaFrame& frame) {
  if (mediaIndex < 0 || mediaIndex >= mediaCount || !frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "Mediaframe put parameter is bad, igored. mediaIndex :[%d]\n", mediaIndex);
    return false;
  }
  StreamSvr::CStreamParser* encoder = m_encoders[mediaIndex].get();
  if (!encoder) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "media index %d has no stream parser create. \n", mediaIndex);
    return false;
  }
  const int ret = encoder->InputFrame(frame);
  if (ret != StreamSvr::codecReady) {
    STREAMSVR_LOG(CModuleLog::levelError, "MediaFrame Input fail, ret:%d, frame_type() = %c \n", ret, frame.getType());
    return false;
  }
  StreamSvr::CMediaFrame packets = encoder->OutputFrame();
  if (!packets.valid()) return false;
  // The type is copied from the source frame because send decides by it whether the packets may go
  // out.
  packets.setType(frame.getType());
  packets.setUserValue(frame.getUserValue());
  send(mediaIndex, packets);
  return true;
}

void CUdpStreamSender::send(int mediaIndex, StreamSvr::CMediaFrame& frame) {
  // Other frames are dropped until an 'I' frame opens the gate, so a receiver does not start with
  // pictures it cannot decode. For types P, A, I, P the first P is dropped and the rest are sent;
  // the gate then stays open.
  if (!m_key_frame) {
    const char type = frame.getType();
    if (type == 'I')
      m_key_frame = true;
    else if (type != 'A')
      return;
  }
  if (!frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "frame.valid() == NULL .\n");
    return;
  }
  if (!m_transport_channel_ind) {
    STREAMSVR_LOG(CModuleLog::levelError, "m_transport_channel_ind is null . media index=%d \n", mediaIndex);
    return;
  }
  // A failed send is only logged, so one lost frame does not stop the stream.
  if (m_transport_channel_ind->sendMedia(frame, mediaIndex) < 0)
    STREAMSVR_LOG(CModuleLog::levelError, "send media data failed, media index=%d \n", mediaIndex);
}

} // namespace StreamApp
} // namespace Orvex
