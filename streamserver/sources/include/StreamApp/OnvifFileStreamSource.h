// Replay of a recording named by an ONVIF token: the embedding application turns the token into
// a description of the recording, a "Local.MediaFileStream" component plays it, and the SDP
// carries the ONVIF track tokens.
#ifndef ORVEX_STREAMAPP_ONVIFFILESTREAMSOURCE_H
#define ORVEX_STREAMAPP_ONVIFFILESTREAMSOURCE_H

#include <atomic>
#include <cstdint>
#include <string>

#include <json/value.h>

#include "Component/ComPtr.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/RtspUrlParser.h"
#include "StreamApp/StreamSource.h"
#include "StreamSvr/StreamSource.h"

namespace Orvex {
namespace StreamApp {

// The application's answer for a token: fills an array of objects, each with a "Channel" and
// what else the file-stream component needs; 0 for success.
typedef int (*OnvifPlaybackSdpProc)(const char* token, Json::Value& description);
void setRtspSvrConfigOnvifPlaybackSdpProc(OnvifPlaybackSdpProc proc);
OnvifPlaybackSdpProc getRtspSvrConfigOnvifPlaybackSdpProc();

class COnvifFileStreamSource : public StreamSvr::IVodStreamSource, public CStreamSource {
public:
  // Null when the content is not a playback URL.
  static COnvifFileStreamSource* create(const char* content);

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
  bool restart() override;
  int getPosition(int64_t& position) override;
  int seekByByte(int64_t position) override;

  int initFlag() const { return m_initFlag; }
  const char* sdp() const { return m_sdp->getSdp(); }

private:
  explicit COnvifFileStreamSource(const char* content);
  ~COnvifFileStreamSource() override;

  int getDataSource(Json::Value& description);
  int getFileRange();
  void handleFrame(Memory::CPacket& packet);
  // 0 continue, 1 finished, -1 failed.
  int discoverStep(StreamSvr::CMediaFrame& frame);
  void initSdp(bool ok);
  void sendEvent(int code, const char* text);
  Stream::IStreamSource::FrameProc handler() {
    return Stream::IStreamSource::FrameProc(&COnvifFileStreamSource::handleFrame, this);
  }

  int64_t m_duration;
  Infra::CTime m_fileBeginTime;
  Infra::CTime m_fileEndTime;
  int m_maxInitFrames;
  int m_videoFrameCount;
  int m_audioFrameCount;
  Component::TComPtr<Stream::IStreamSource> m_streamSource;
  UrlKeyInfo m_playbackInfo;
  std::string m_content;
  unsigned int m_audioMediaIndex;
  unsigned int m_videoMediaIndex;
  unsigned int m_assistMediaIndex;
  std::atomic<bool> m_mediaEnabled[8];
};

} // namespace StreamApp
} // namespace Orvex

#endif
