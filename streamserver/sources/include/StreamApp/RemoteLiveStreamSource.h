// The live stream of a local channel that stands for a channel of a configured remote device. The
// "RemoteChannel" and "RemoteDevice" sections say which device and channel; the relay component
// for the device's protocol type plays it, the first frames describe it, and every video and audio
// frame then goes to the data source. A change that disables the channel or moves it to another
// device (or another address, port or protocol) announces a changed SDP and stops the relay.
#ifndef ORVEX_STREAMAPP_REMOTELIVESTREAMSOURCE_H
#define ORVEX_STREAMAPP_REMOTELIVESTREAMSOURCE_H

#include <cstdint>
#include <string>

#include "Component/ComPtr.h"
#include "Component/ServerInfo.h"
#include "Infra/Mutex.h"
#include "Memory/SharedPtr.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/ConfigItems.h"
#include "StreamApp/ConfigSupplier.h"
#include "StreamApp/StreamSource.h"
#include "StreamSvr/StreamSource.h"

namespace Orvex {
namespace StreamApp {

class CRemoteLiveStreamSource : public StreamSvr::ILiveStreamSource, public CStreamSource {
public:
  struct RemoteInfo {
    uint8_t enable = 0;
    int remoteChannel = 0;
    int stream = 0;
    std::string address;
    uint16_t port = 0;
    std::string userName;
    std::string password; // never logged
    std::string protocolType;
    std::string vendor;
    std::string componentClass;
    std::string serviceType;
    std::string deviceId;
    std::string url;
  };

  // channel: the local channel (from 1); stream: 0 main, 1.. extra streams.
  static CRemoteLiveStreamSource* create(int channel, int stream);

  int init(const StreamSvr::StreamEventProc& proc) override;
  int start(const StreamSvr::StreamFrameProc& proc) override;
  int stop() override;
  int setIFrame() override;
  int getPacketType() override { return 0; }
  int enableOneMedia(int index) override;
  int disableOneMedia(int index) override;
  void release() override;

  const RemoteInfo& remoteInfo() const { return m_remoteInfo; }
  int initFlag() const { return m_initFlag; }

  // Relay component class and vendor of a protocol type, and the protocol text of the description.
  static void classOfProtocol(const std::string& protocolType, std::string& componentClass, std::string& vendor,
                              std::string& protocolText);

private:
  CRemoteLiveStreamSource(int channel, int stream);
  ~CRemoteLiveStreamSource() override;

  int getStreamSource();
  void onConfig(const char* name, Memory::TSharedPtr<IConfigItems> item);
  void onFrame(Memory::CPacket& packet);
  int discoverStep(StreamSvr::CMediaFrame& frame);
  void finishDiscovery();
  void sendEvent(int code, const char* text);
  void stopComponent();
  Stream::IStreamSource::FrameProc handler() {
    return Stream::IStreamSource::FrameProc(&CRemoteLiveStreamSource::onFrame, this);
  }

  Component::TComPtr<Stream::IStreamSource> m_streamSource;
  int m_channel;
  int m_stream;
  CConfigSupplier* m_configSupplier;
  RemoteInfo m_remoteInfo;
  std::string m_protocolText;
  int m_noAudioAfterFrames;
  int m_audioOnlyAfterFrames;
  int m_videoCount;
  int m_audioCount;
  int m_videoMediaIndex;
  int m_audioMediaIndex;
  bool m_started;
  Infra::CMutex m_lock;
};

} // namespace StreamApp
} // namespace Orvex

#endif
