// The ONVIF back channel: audio that an RTSP client sends towards the device. As a server, the
// talk sink plays what the server's clients send back, decrypted with the stream's talkback key
// when the stream is encrypted; as a client of a remote device, the talk source describes the
// device's back-channel track to the client session's media session.
#ifndef ORVEX_STREAMAPP_ONVIFBACKCHANNEL_H
#define ORVEX_STREAMAPP_ONVIFBACKCHANNEL_H

#include <cstdint>
#include <string>

#include "Component/ComPtr.h"
#include "Infra/Mutex.h"
#include "Media/AudioDec.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/StreamSource.h"

namespace Orvex {
namespace StreamApp {

// What the server's data sink hands received media to; operations in slot order.
class IStreamSink {
public:
  virtual ~IStreamSink() {}
  virtual int start() = 0;
  virtual int put(int mediaIndex, StreamSvr::CMediaFrame& frame) = 0;
  virtual int reserved3() { return 0; }
  virtual int reserved4() { return 0; }
  virtual int reserved5() { return 0; }
  // Stops and deletes the sink.
  virtual void release() = 0;
};

class CLocalOnvifTalkStreamSink : public IStreamSink {
public:
  enum { maxKeyLength = 128 };

  // Null without content, decoder or decode device.
  static CLocalOnvifTalkStreamSink* create(const char* content);

  int start() override;
  int put(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  void release() override;
  bool encrypted() const { return m_encrypted; }

private:
  CLocalOnvifTalkStreamSink() = default;
  ~CLocalOnvifTalkStreamSink() override = default;
  // The stream's talkback key, fetched once it is there; false while the store has none.
  bool haveKey();

  Component::TComPtr<Media::IAudioDec> m_dec;
  Media::IAudioDecDevice* m_device = nullptr;
  Infra::CMutex m_lock;
  std::string m_content;
  bool m_encrypted = false;
  unsigned char m_key[maxKeyLength] = {0};
  int m_keyLength = 0;
  bool m_started = false;
};

// The stream-sink callback of the RTSP service: the talk sink of a stream's content.
IStreamSink* createTalkStreamSink(const char* content);

class COnvifTalkStreamSource : public StreamSvr::ILiveStreamSource {
public:
  COnvifTalkStreamSource();
  ~COnvifTalkStreamSource() override;

  // The back-channel media description, set by the client session before init.
  void setSdp(const char* text);

  int init(const StreamSvr::StreamEventProc& proc) override;
  int start(const StreamSvr::StreamFrameProc& proc) override;
  int stop() override;
  int setIFrame() override { return -1; }
  int getPacketType() override { return m_packetType; }
  int enableOneMedia(int) override { return 0; }
  int disableOneMedia(int) override { return 0; }
  // Only stops: the client session that made the source deletes it.
  void release() override { stop(); }
  bool started();

private:
  StreamSvr::StreamEventProc m_eventProc;
  StreamSvr::StreamFrameProc m_frameProc;
  int m_packetType;
  bool m_started;
  StreamSvr::StreamEventData m_sdp;
  Infra::CMutex m_lock;
};

} // namespace StreamApp
} // namespace Orvex

#endif
