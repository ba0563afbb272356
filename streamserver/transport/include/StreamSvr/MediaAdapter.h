// Media adapters: what a transport channel runs every outgoing (and received) frame through. The
// channel gives the adapter a frame and a media index and takes back the frames to send. The replay
// adapter turns the QZ frames of a recorded file into interleaved RTP carrying the replay header
// extension (profile 0xABAC: the frame's NTP time, clean-point, end and discontinuity flags, CSeq).
#ifndef ORVEX_STREAMSVR_MEDIAADAPTER_H
#define ORVEX_STREAMSVR_MEDIAADAPTER_H

#include <cstdint>
#include <memory>

#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/StreamCodec.h"
#include "StreamSvr/StreamSource.h"

namespace Orvex {
namespace StreamSvr {

class IMediaAdapterParameter {
public:
  virtual ~IMediaAdapterParameter() {}
};

// Operations in slot order.
class IMediaAdapter {
public:
  enum { mediaCount = 8 };
  virtual ~IMediaAdapter() {}
  virtual int setParameter(const IMediaAdapterParameter* parameter) {
    (void)parameter;
    return 0;
  }
  // 1: output frames are ready, 0: nothing to send, -1: failure.
  virtual int adapt(int mediaIndex, CMediaFrame& frame) = 0;
  // 1: a frame was handed out, 0: an interleave header kept for the frame after it, -1: none
  // left. Callers take packets until -1 and send them in that order.
  virtual int getOutput(int mediaIndex, CMediaFrame& frame) = 0;
  virtual void setRtpInfo(int mediaIndex, uint16_t* sequence, uint32_t* timestamp, uint32_t ssrc) {
    (void)mediaIndex;
    (void)sequence;
    (void)timestamp;
    (void)ssrc;
  }
  // Ends the adapter and deletes it.
  virtual void destroy() = 0;
};

class CMediaAdapter {
public:
  // The replay adapter for a URL naming a recording by token; null (logged) for any other URL.
  static IMediaAdapter* checkUrl(const char* url);
};

class COnvifFilePlaybackMediaAdapterParameter : public IMediaAdapterParameter {
public:
  COnvifFilePlaybackMediaAdapterParameter() : cseq(-1), endFlag(-1), timeZone(-1) {}
  COnvifFilePlaybackMediaAdapterParameter(const StreamEventData& desc, int cseqValue, int end, int zone)
      : streamDesc(desc), cseq(cseqValue), endFlag(end), timeZone(zone) {}

  StreamEventData streamDesc; // its text is the recording's SDP
  int cseq;                   // low byte into every extension
  int endFlag;                // 0 or 1: the E bit of every following frame; else E is left alone
  int timeZone;               // zone of the recorded frame times; negative: GMT+08:00
};

class COnvifFilePlaybackMediaAdapter : public IMediaAdapter {
public:
  enum { extensionSize = 16, extensionProfile = 0xABAC, defaultZone = 13, packetSize = 1500 };
  enum { flagClean = 0x80, flagEnd = 0x40, flagDiscontinuity = 0x20 };
  enum { rtpImposed = 0x80000000u };

  COnvifFilePlaybackMediaAdapter();

  int setParameter(const IMediaAdapterParameter* parameter) override;
  int adapt(int mediaIndex, CMediaFrame& frame) override;
  int getOutput(int mediaIndex, CMediaFrame& frame) override;
  void setRtpInfo(int mediaIndex, uint16_t* sequence, uint32_t* timestamp, uint32_t ssrc) override;
  void destroy() override;

  // The extension the next packet of a track carries (tests, diagnostics).
  const uint8_t* extension(int mediaIndex) const { return m_RtpOnvifExtra[mediaIndex]; }

  // Frame-time trace of the console's "-p" option: on while text is part of this unit's file name.
  static void setTraceFile(const char* text);

private:
  ~COnvifFilePlaybackMediaAdapter() override;
  bool tracing() const;

  std::shared_ptr<CStreamParser> m_parsers[mediaCount];
  double m_preframe_video_utctime;
  double m_preframe_audio_utctime;
  RtpPackParam m_rtp[mediaCount];
  InterleaveParam m_packing;
  uint8_t m_RtpOnvifExtra[mediaCount][extensionSize];
  COnvifFilePlaybackMediaAdapterParameter m_param;
  bool m_started;
  bool m_inited;
  CMediaFrame m_output;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
