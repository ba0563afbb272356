// Two-way talk audio over one TCP connection that opens like an HTTP exchange: the caller sends a
// fixed request, the answering side a fixed reply, then both send audio as packets of
// '$', channel (signed byte), 32-bit big-endian length and payload.
#ifndef ORVEX_STREAMAPP_HTTPTALKBACK_H
#define ORVEX_STREAMAPP_HTTPTALKBACK_H

#include <cstdint>

#include "Component/ComPtr.h"
#include "Component/Factory.h"
#include "Component/Unknown.h"
#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Media/AudioDec.h"
#include "Media/DevEncoder.h"
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/StreamSeparator.h"
#include "StreamSvr/TransportChannel.h"

namespace Orvex {
namespace StreamApp {

extern const char kTalkRequest[]; // 150 bytes
extern const char kTalkReply[];   // 116 bytes

// Whether the first length bytes of text hold a whole talk request or reply.
bool isTalkRequest(const char* text, int length);
bool isTalkReply(const char* text, int length);

class CHttpTalkbackStreamSeparator : public StreamSvr::IStreamSeparator {
public:
  CHttpTalkbackStreamSeparator();
  ~CHttpTalkbackStreamSeparator() override;
  int separate(int received) override;

protected:
  Step ownUnit(int& pos, int& count) override;

private:
  // Items cut from the buffer start; -1 when a frame cannot be made.
  int cutMessages(int& consumed);
};

class IHttpTalkbackSvrSession : public Component::IUnknown {
public:
  static const char* interfaceName() { return "HttpTalkbackSvrSession"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IHttpTalkbackSvrSession* instance() = 0;
  };
  // Takes the connection and the bytes already read from it.
  virtual bool handleConnection(int sock, const char* bytes, int length) = 0;
};

class CHttpTalkbackSvrSession : public IHttpTalkbackSvrSession {
public:
  enum State { stateInitiating = 0, stateTalking = 1, stateStopPending = 2, stateStopped = 3 };

  CHttpTalkbackSvrSession();
  // The session ends itself when the talk stops.
  void destroy() override {}
  Infra::CBuildVersion getVersion() override;
  bool handleConnection(int sock, const char* bytes, int length) override;
  void stopTalk();
  int state();

private:
  friend class CHttpTalkbackSvrFactory;
  ~CHttpTalkbackSvrSession() override;
  int deal_request(const char* text, int length);
  int sendAudio(int channel, const Stream::CMediaFrame& frame);
  void onEncodedAudio(int channel, Memory::CPacket& packet);
  int onAudioData(int channel, StreamSvr::CMediaFrame& frame);
  int onRequest(StreamSvr::CMediaFrame& frame);
  int onException(int code);
  void onInterrupt();

  StreamSvr::CTransportChannelInterleave* m_channel;
  Component::TComPtr<Media::IDevAudioEncoder> m_enc[2];
  Component::TComPtr<Media::IAudioDec> m_dec;
  Media::IAudioDecDevice* m_device;
  Infra::CMutex m_lock;
  int m_state;
};

class CHttpTalkbackSvrFactory : public IHttpTalkbackSvrSession::IFactory {
public:
  const char* getClassID() override { return "Local"; }
  IHttpTalkbackSvrSession* instance() override;
};

// Registers the server factory once; unregistered at exit.
void registerHttpTalkbackSvrFactory();

// Whether talk connections are answered at all. The talk request carries no credentials (peers
// send it as it stands), so any peer that reaches the port gets the device's microphone and
// speaker; an installation that does not want that switches the server off, here or with the
// setting FERRIN_TALKBACK=off (ServerSettings.h). On by default.
void setHttpTalkbackServerEnabled(bool on);
bool httpTalkbackServerEnabled();

class ITalkback : public Component::IUnknown {
public:
  static const char* interfaceName() { return "Talkback"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual ITalkback* create() = 0;
  };
  // Audio from the peer; an empty frame when the talk could not start or broke.
  typedef Infra::TFunction1<void, Stream::CMediaFrame&> AudioProc;

  virtual bool stopTalk() = 0;
  virtual bool start(const char* address, int port) = 0;
  virtual bool attachProc(const AudioProc& proc) = 0;
  virtual bool sendMedia(const void* data, int length) = 0;
};

class CHttpTalkbackClientSession : public ITalkback, public NetFramework::CNetHandler {
public:
  class CFactory : public ITalkback::IFactory {
  public:
    const char* getClassID() override { return "Local"; }
    ITalkback* create() override;
  };

  CHttpTalkbackClientSession();
  // Closes the handler; the session is deleted on the framework's close notification.
  void destroy() override;
  Infra::CBuildVersion getVersion() override;
  bool stopTalk() override;
  bool start(const char* address, int port) override;
  bool attachProc(const AudioProc& proc) override;
  bool sendMedia(const void* data, int length) override;
  bool talking();

  int handle_output(int fd) override;
  int handle_exception(int fd) override;
  int handle_output_timeout(int fd) override;
  int handle_close(NetFramework::CNetHandler* self) override;

  // The connect time-out (tests shorten it).
  static void setConnectTimeoutUs(int us);

private:
  ~CHttpTalkbackClientSession() override;
  int sendRequest();
  int onAudio(int channel, StreamSvr::CMediaFrame& frame);
  int onReply(StreamSvr::CMediaFrame& frame);
  int onException(int code);
  void giveEmptyFrame();

  StreamSvr::CTransportChannelInterleave* m_channel;
  NetFramework::CSockStream m_sock;
  AudioProc m_proc;
  Infra::CMutex m_lock;         // the talking flag
  Infra::CMutex m_channelLock;  // the channel pointer against a concurrent stop
  Infra::CMutex m_procLock;
  bool m_talking;
};

// Registers the client factory once; unregistered at exit.
void registerTalkbackFactory();

} // namespace StreamApp
} // namespace Orvex

#endif
