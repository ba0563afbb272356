// One local recording sent encrypted, chosen by a playback URL: a fixed video description, a random
// SSRC, a MIKEY initiator message (pre-shared-key mode) in the SDP, and the body of every video key
// frame AES-encrypted with the traffic key of that SSRC. The recording is read by a
// "Local.MediaFileStream" component from its start; byte positions are not offered.
#ifndef ORVEX_STREAMAPP_QZENCRYPTVODSTREAMSOURCE_H
#define ORVEX_STREAMAPP_QZENCRYPTVODSTREAMSOURCE_H

#include <cstdint>
#include <mutex>
#include <string>

#include "Component/ComPtr.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/RtspUrlParser.h"
#include "StreamApp/StreamSource.h"
#include "StreamSvr/Mikey.h"
#include "StreamSvr/StreamSource.h"

namespace Orvex {
namespace StreamApp {

class CQZEncryptVodStreamSource : public StreamSvr::IVodStreamSource, public CStreamSource {
public:
  enum { tekSlotSize = 128 };

  // Null for a content that is not a playback URL by file name or by channel and time.
  static CQZEncryptVodStreamSource* create(const char* content);

  int init(const StreamSvr::StreamEventProc& proc) override;
  int start(const StreamSvr::StreamFrameProc& proc) override;
  int stop() override;
  int enableOneMedia(int index) override;
  int disableOneMedia(int index) override;
  void release() override;
  int getSsrc(int* list, int* count) override;
  int pause() override;
  int resume() override;
  int setSpeed(float speed) override;
  int seekByTime(const Infra::CTime& time) override;
  int stepFrame(int count, int direction) override;
  int getCurTime(Infra::CTime& time) override;
  int getSpeed(float& speed) override;
  int getByteRange(int64_t& begin, int64_t& end) override;
  int getTimeRange(Infra::CTime& begin, Infra::CTime& end) override;
  int getDuration(int64_t& microseconds) override;
  int limitByByte(int64_t begin, int64_t end) override;
  int limitByTime(const Infra::CTime& begin, const Infra::CTime& end) override;
  int getPacketType() override { return 0; }
  bool restart() override { return false; }
  int getPosition(int64_t& position) override;
  int seekByByte(int64_t position) override;

  // The pre-shared key text (up to its zero); null is refused and leaves the key as it was.
  void setPsk(const char* psk);

  uint32_t ssrc() const { return m_ssrc; }
  const UrlKeyInfo& playbackInfo() const { return m_playbackInfo; }
  const char* sdp() const { return m_sdp->getSdp(); }

private:
  explicit CQZEncryptVodStreamSource(const char* content);
  ~CQZEncryptVodStreamSource() override;

  int getDataSource();
  int getFileRange();
  void initSdp();
  void handleFrame(Memory::CPacket& packet);
  void sendEvent(int code, const char* text);
  Stream::IStreamSource::FrameProc handler() {
    return Stream::IStreamSource::FrameProc(&CQZEncryptVodStreamSource::handleFrame, this);
  }

  Component::TComPtr<Stream::IStreamSource> m_streamSource;
  UrlKeyInfo m_playbackInfo;
  std::string m_content;
  uint32_t m_ssrc;
  int64_t m_duration; // microseconds
  Infra::CTime m_fileBeginTime;
  Infra::CTime m_fileEndTime;
  std::mutex m_keyLock; // the key and the MIKEY session
  std::string m_psk;
  StreamSvr::CMikey* m_mikey;
  unsigned char m_tek[tekSlotSize];
  int m_packetType;
};

} // namespace StreamApp
} // namespace Orvex

#endif
