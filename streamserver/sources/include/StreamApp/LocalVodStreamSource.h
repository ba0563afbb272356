// Playback of a local recording for an RTSP request: by channel and time window, or by a file name
// inside the media root. The recording is played by a "Local.MediaFileStream" component; the source
// learns the media from its first frames, builds the SDP, then relays the frames of enabled tracks.
#ifndef ORVEX_STREAMAPP_LOCALVODSTREAMSOURCE_H
#define ORVEX_STREAMAPP_LOCALVODSTREAMSOURCE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "Component/ComPtr.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/RtspUrlParser.h"
#include "StreamApp/StreamSource.h"
#include "StreamSvr/StreamSource.h"

namespace Orvex {
namespace StreamApp {

// The configured first channel number of the server (0 unless the configuration says otherwise).
int getRtspSvrConfigStartChannel();
void setRtspSvrConfigStartChannel(int channel);

// Folder that recordings named by a URL must lie in: FERRIN_MEDIA_ROOT, else the working folder.
std::string getMediaRoot();

class CLocalVodStreamSource : public StreamSvr::IVodStreamSource, public CStreamSource {
public:
  // Null when the content is not a playback URL.
  static CLocalVodStreamSource* create(const char* content);

  int init(const StreamSvr::StreamEventProc& proc) override;
  int start(const StreamSvr::StreamFrameProc& proc) override;
  int stop() override;
  int enableOneMedia(int index) override;
  int disableOneMedia(int index) override;
  void release() override;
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
  int getPacketType() override;
  int getPosition(int64_t& position) override;
  int seekByByte(int64_t position) override;

  struct FileInfo {
    int64_t duration = 0; // microseconds
    Infra::CTime fileBeginTime;
    Infra::CTime fileEndTime;
    int64_t beginByte = 0;
    int64_t endByte = INT64_MAX;
  };

  int initFlag() const { return m_initFlag; }
  const UrlKeyInfo& playbackInfo() const { return m_playbackInfo; }
  const char* sdp() const { return m_sdp->getSdp(); }

private:
  explicit CLocalVodStreamSource(const char* content);
  ~CLocalVodStreamSource() override;

  int getDataSource();
  int getFileRange();
  void handleFrame(Memory::CPacket& packet);
  // 0 continue, 1 finished, -1 failed.
  int discoverStep(StreamSvr::CMediaFrame& frame);
  // Takes the audio description from the component's encode format; true when it says no audio.
  bool fetchEncodeFormat();
  void initSdp(bool ok);
  void sendEvent(int code, const char* text);
  Stream::IStreamSource::FrameProc handler() { return Stream::IStreamSource::FrameProc(&CLocalVodStreamSource::handleFrame, this); }

  Component::TComPtr<Stream::IStreamSource> m_streamSource;
  UrlKeyInfo m_playbackInfo;
  std::string m_content;
  int m_maxInitFrames;
  int m_noAudioAfterFrames;
  int m_videoFrameCount;
  int m_audioFrameCount;
  FileInfo m_fileInfo;
  unsigned int m_videoMediaIndex;
  unsigned int m_audioMediaIndex;
  unsigned int m_assistMediaIndex;
  std::atomic<bool> m_mediaEnabled[8];
  int m_packetType;
  uint8_t m_formatFetched;
};

} // namespace StreamApp
} // namespace Orvex

#endif
