// The receiving side of media encryption: an RTSP client session relaying an "encrypt" URL gets
// this adapter. From the remote SDP it plays MIKEY responder to the device's initiator message with
// the configured pre-shared key, derives a key for every set-up track, and then decrypts the video
// the device sends and encrypts the talk audio sent back when the device asks for it.
#ifndef ORVEX_STREAMAPP_MIKEYADAPTER_H
#define ORVEX_STREAMAPP_MIKEYADAPTER_H

#include <cstdint>

#include "StreamApp/AudioCodecTables.h"
#include "StreamApp/RtspSessionInfo.h"
#include "StreamSvr/MediaAdapter.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/Mikey.h"

namespace Orvex {
namespace StreamApp {

// What the RTSP client hands the adapter once its tracks are set up. Every SETUP reply record of the
// request information names its track by trackId, which the client sets to the track's index in
// the remote SDP, and carries the track's SSRC and its interleaved channel pair (clientPair).
class AdapterParameterInfo : public StreamSvr::IMediaAdapterParameter {
public:
  const RtspSessionInfo* rtspInfo = nullptr;
  const char* sdp = nullptr;                          // the remote SDP text
  const RtspSvrConfigKTRBEncrypt* encrypt = nullptr;  // null: the session has no settings
  int reserved1 = -1;
  int reserved2 = -1;
};

class CMikeyAdapter : public StreamSvr::IMediaAdapter {
public:
  enum { mediaCount = 8, tekSize = 64, headerSize = 6, mikeyTextSize = 1024 };
  // Per media index: 0 out as it is, 1 out with I frames encrypted, 2 out all encrypted,
  // 3 in as it is, 4 in with I frames decrypted, 5 in all decrypted.
  enum Mode { outPlain = 0, outKeyFrames = 1, outAll = 2, inPlain = 3, inKeyFrames = 4, inAll = 5 };

  CMikeyAdapter();

  // 0 ready (also when the settings leave the media in clear), -1 failed.
  int setParameter(const StreamSvr::IMediaAdapterParameter* parameter) override;
  // 1 a result is ready, 0 an interleave header was kept for the next frame, -1 failed.
  int adapt(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  // 0 the kept header (now carrying the length of the result), 1 the result, -1 nothing left.
  int getOutput(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  // Gives the adapter back to the media adapter factory, which deletes it.
  void destroy() override;

  int mode(int mediaIndex) const { return mediaIndex >= 0 && mediaIndex < mediaCount ? m_mode[mediaIndex] : -1; }

private:
  ~CMikeyAdapter() override;

  StreamSvr::CMikey* m_mikey;
  unsigned char m_tek[mediaCount][tekSize];
  int m_mode[mediaCount];
  StreamSvr::CMediaFrame m_header;
  StreamSvr::CMediaFrame m_outgoing;
  StreamSvr::CMediaFrame m_incoming;
};

} // namespace StreamApp
} // namespace Orvex

#endif
