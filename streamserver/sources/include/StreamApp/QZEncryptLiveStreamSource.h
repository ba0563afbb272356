// A local live channel sent encrypted: every track gets a random SSRC, the SDP carries a MIKEY
// initiator message (pre-shared-key mode) from which a client holding the same key derives one
// traffic key per SSRC, and the body of every video key frame is AES-encrypted before it leaves.
// The key of the back channel goes to the talkback key store under the source id.
#ifndef ORVEX_STREAMAPP_QZENCRYPTLIVESTREAMSOURCE_H
#define ORVEX_STREAMAPP_QZENCRYPTLIVESTREAMSOURCE_H

#include <cstdint>
#include <mutex>
#include <string>

#include "StreamApp/AudioCodecTables.h"
#include "StreamApp/LocalLiveStreamSource.h"
#include "StreamSvr/Mikey.h"

namespace Orvex {
namespace StreamApp {

class CQZEncryptLiveStreamSource : public CLocalLiveStreamSource {
public:
  enum { trackCount = 8, tekSlotSize = 128 };

  CQZEncryptLiveStreamSource(int channel, int subtype, const char* srcId);

  int init(const StreamSvr::StreamEventProc& proc) override;
  // Derives the traffic keys from the MIKEY session of the last SDP; -1 before there is one.
  int start(const StreamSvr::StreamFrameProc& proc) override;
  int getSsrc(int* list, int* count) override;
  void release() override;
  int initSdp(const StreamSvr::CMediaFrame& frame) override;

  // The pre-shared key text (up to its zero); null is refused and leaves the key as it was.
  void setPsk(const char* psk);

  uint32_t ssrc(int track) const { return m_ssrc[track]; }
  const std::string& srcId() const { return m_srcId; }

private:
  ~CQZEncryptLiveStreamSource() override;
  void onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
  void onEncryptConfig(const RtspSvrConfigKTRBEncrypt& config);

  int m_encChannel;
  int m_encSubtype;
  std::string m_srcId;
  uint32_t m_ssrc[trackCount];
  // Guards the key, the MIKEY session, the traffic keys and the kept receiver: the SDP is built on
  // an encoder thread while start and the frames may run on others.
  std::mutex m_keyLock;
  std::string m_psk;
  StreamSvr::CMikey* m_mikey;
  unsigned char m_tek[trackCount][tekSlotSize];
  StreamSvr::StreamFrameProc m_receiver;
  bool m_configAttached;
};

} // namespace StreamApp
} // namespace Orvex

#endif
