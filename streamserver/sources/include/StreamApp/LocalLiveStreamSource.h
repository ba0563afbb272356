// The live stream of one local channel and stream type, taken from the device's own encoders. The
// source follows the channel's "Encode" configuration, learns the media from the first frames,
// builds the SDP and hands every frame of a described track on; a change of configuration or of
// the encoders' output re-runs the discovery and announces the new SDP.
#ifndef ORVEX_STREAMAPP_LOCALLIVESTREAMSOURCE_H
#define ORVEX_STREAMAPP_LOCALLIVESTREAMSOURCE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Component/ComPtr.h"
#include "Media/DevEncoder.h"
#include "Memory/SharedPtr.h"
#include "StreamApp/ConfigItems.h"
#include "StreamApp/ConfigSupplier.h"
#include "StreamApp/StreamSource.h"
#include "StreamSvr/StreamSource.h"

namespace Orvex {
namespace StreamApp {

// Live frames take the server's clock as their stamp when the server handles lost frames.
void setRtspSvrConfigHandleLostFrame(bool on);
bool getRtspSvrConfigHandleLostFrame();

class CLocalLiveStreamSource : public StreamSvr::ILiveStreamSource, public CStreamSource {
public:
  enum { noTrack = -1987, backChannelTrack = 5 };

  // channel counted from 1; subtype 0 main, 1.. extra streams.
  CLocalLiveStreamSource(int channel, int subtype);

  int init(const StreamSvr::StreamEventProc& proc) override;
  int start(const StreamSvr::StreamFrameProc& proc) override;
  int stop() override;
  int setIFrame() override;
  int getPacketType() override { return 0; }
  int enableOneMedia(int index) override;
  int disableOneMedia(int index) override;
  void release() override;
  // One discovery step with the frame and, once finished, the track descriptions: 0 continue,
  // 1 SDP built, -1 failed.
  virtual int initSdp(const StreamSvr::CMediaFrame& frame);

  // Encoder threads.
  void on_video_proc(Memory::CPacket& packet);
  void on_audio_proc(int index, Memory::CPacket& packet);

  int initFlag() const { return m_initFlag; }
  const char* sdp() const { return m_sdp->getSdp(); }
  bool hasVideoEncoder() const { return static_cast<bool>(m_videoEnc.videoEnc); }
  bool hasAudioEncoder(int i) const { return static_cast<bool>(m_audioInfo[i].audioEnc); }

protected:
  ~CLocalLiveStreamSource() override;
  uint8_t m_encrypt;

private:
  struct VideoEncRecord {
    Component::TComPtr<Media::IDevVideoEncoder> videoEnc;
    int mediaIndex = noTrack;
    std::atomic<int> count{0};
  };
  struct AudioEncRecord {
    Component::TComPtr<Media::IDevAudioEncoder> audioEnc;
    int meidaIndex = noTrack;
    std::atomic<int> count{0};
  };

  int init_local_encoder();
  void onEncode(const char* name, Memory::TSharedPtr<IConfigItems> item);
  bool createVideoEncoder();
  bool createAudioEncoder(int slot);
  void resetDiscovery();
  void stop_all_encoder();
  // 0 nothing changed, -1 the encoders' format changed.
  int checkFormat(const StreamSvr::CMediaFrame& frame, bool audio);
  int discoverStep(const StreamSvr::CMediaFrame& frame);
  void discoverAndAnnounce(const StreamSvr::CMediaFrame& frame);
  int get_video_level(const uint8_t* attributes) const;
  void dumpFrame(const StreamSvr::CMediaFrame& frame);
  void deliver(int index, StreamSvr::CMediaFrame& frame);
  void sendEvent(int code, const char* text);
  Media::VideoEncProc videoProc() { return Media::VideoEncProc(&CLocalLiveStreamSource::on_video_proc, this); }
  Media::AudioEncProc audioProc() { return Media::AudioEncProc(&CLocalLiveStreamSource::on_audio_proc, this); }

  VideoEncRecord m_videoEnc; // the base's m_videoInfo describes the media
  AudioEncRecord m_audioInfo[2];
  int m_assistIndex;
  std::atomic<int> m_assistCount;
  int m_metadataIndex;
  std::atomic<int> m_metadataCount;
  CConfigSupplier* m_configSupplier;
  Memory::TSharedPtr<IConfigItems> m_encodeConfig;
  uint8_t m_encodeChanged;
  uint8_t m_videoEnable;
  uint8_t m_audioEnable;
  std::mutex m_configLock;
  int m_channel;
  int m_subtype;
  uint8_t m_svcenable;
  // The frame procedure is read on the encoder threads while start replaces it.
  std::mutex m_procLock;
};

} // namespace StreamApp
} // namespace Orvex

#endif
