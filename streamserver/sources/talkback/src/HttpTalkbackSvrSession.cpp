/*
 * Serves one talk connection: the client's audio is played on a decoder device, and sound from the
 * local encoders goes back over the same channel. The factory equips a session with its devices,
 * handleConnection() attaches the socket, and deal_request() answers the request and starts the
 * devices. A request that arrives in pieces reaches deal_request() later, through the separator
 * and onRequest(). m_state, guarded by m_lock, settles how a session ends: a first stopTalk()
 * before the talk runs only leaves a mark for deal_request(), while later ones tear everything
 * down and delete the object.
 */
#include "StreamApp/HttpTalkback.h"

#include "StreamApp/RtspLog.h"
#include "StreamApp/ServerSettings.h"

#include <atomic>
#include <cstring>
#include <string>
#include <strings.h>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// The factory looks at this when asked for a session; switching it off does not end talks already
// running.
std::atomic<bool> g_serverEnabled(true);

// The component is created under one interface and used through another, so the cast can fail and
// then gives an empty pointer. The extra addRef() supplies the reference for the returned pointer,
// because made gives up its own on return.
Component::TComPtr<Media::IDevAudioEncoder> getDevAudioEnc(int channel, int stream) {
  Component::TComPtr<Media::IDevAudioEnc> made = Component::createComponentObject<Media::IDevAudioEnc>(
      channel, stream, Component::localClassID, Component::localServerInfo);
  Media::IDevAudioEncoder* typed = dynamic_cast<Media::IDevAudioEncoder*>(made.get());
  if (!typed) return Component::TComPtr<Media::IDevAudioEncoder>();
  typed->addRef();
  return Component::TComPtr<Media::IDevAudioEncoder>(typed);
}

Component::TComPtr<Media::IAudioDec> getAudioDec() {
  return Component::createComponentObject<Media::IAudioDec>(Component::localClassID, Component::localServerInfo);
}

// The head of a request as a log line shows it: printable, at most 256 bytes.
std::string shown(const char* text, int length) {
  // The copy is capped at 256 bytes and then cut at its first zero byte, so eight bytes with a
  // zero in fifth place leave four. Secrets are masked last.
  std::string s(text, static_cast<size_t>(length < 256 ? length : 256));
  s.resize(std::strlen(s.c_str()));
  return redactSecrets(s.c_str());
}

} // namespace

// A new session has no devices until the factory fills them in. Starting in stateInitiating makes
// an early stopTalk() wait for deal_request().
CHttpTalkbackSvrSession::CHttpTalkbackSvrSession() : m_channel(nullptr), m_device(nullptr), m_state(stateInitiating) {}

CHttpTalkbackSvrSession::~CHttpTalkbackSvrSession() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "CHttpTalkbackSvrSession::~CHttpTalkbackSvrSession()\n");
}

Infra::CBuildVersion CHttpTalkbackSvrSession::getVersion() {
  return Infra::CBuildVersion("CHttpTalkbackSvrSession", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015");
}

int CHttpTalkbackSvrSession::state() {
  Infra::CMutexGuard g(m_lock);
  return m_state;
}

// Takes over a socket from which bytes have already been read. True means that the talk runs or
// that the rest of the head is awaited. When false follows a failed deal_request(), the session
// has been deleted and the caller must not touch it; the earlier refusals leave it in existence.
bool CHttpTalkbackSvrSession::handleConnection(int sock, const char* bytes, int length) {
  if (sock <= 0 || !bytes || length <= 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "Invalid parameter, sock=%d, buf=%p, len=%d\n", sock,
                  static_cast<const void*>(bytes), length);
    return false;
  }
  if (!m_channel) {
    m_channel = StreamSvr::CTransportChannelInterleave::create();
    m_channel->addInterleaveChannel(0);
    m_channel->setMediaCallback(StreamSvr::CTransportChannel::MediaProc(&CHttpTalkbackSvrSession::onAudioData, this));
    m_channel->setCommandCallback(StreamSvr::CTransportChannel::CommandProc(&CHttpTalkbackSvrSession::onRequest, this));
    m_channel->setExceptionCallback(
        StreamSvr::CTransportChannel::ExceptionProc(&CHttpTalkbackSvrSession::onException, this));
  }
  if (m_channel->setInterleaveChannelSock(sock, true) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, " set interleave channel sock faild\n");
    return false;
  }
  CHttpTalkbackStreamSeparator* separator = new CHttpTalkbackStreamSeparator;
  // The bytes need not end in a zero, which strstr() requires, hence the copy into a string.
  const bool whole = std::strstr(std::string(bytes, static_cast<size_t>(length)).c_str(), "\r\n\r\n") != nullptr;
  if (!whole) {
    // The head arrives in pieces: what was read already goes to the separator, which then cuts the
    // whole request once the rest arrives.
    int room = 0;
    char* buffer = separator->GetBuffer(room);
    if (!buffer || room < length) {
      delete separator;
      STREAMAPP_LOG(CModuleLog::levelError, "set streamseparator failed\n");
      return false;
    }
    std::memcpy(buffer, bytes, static_cast<size_t>(length));
    // This adds the bytes to the separator's count, so that later pieces complete the same head.
    separator->separate(length);
  }
  // Until this call succeeds the separator still belongs to this method, which therefore deletes
  // it on failure.
  if (m_channel->setStreamSeparator(separator, true) < 0) {
    delete separator;
    STREAMAPP_LOG(CModuleLog::levelError, "set streamseparator failed\n");
    return false;
  }
  if (!whole) return true;
  // A stop meanwhile may end the session inside deal_request: keep what the failure line needs.
  const int stateBefore = state();
  const int r = deal_request(bytes, length);
  if (r < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "status[%d]: deal request [%s] failed\n", stateBefore,
                  shown(bytes, length).c_str());
    // With -2 the session was already deleted inside deal_request(), so even taking m_lock would
    // touch freed memory; only -1 may go on.
    if (r == -1) {
      // Refused before the talk began: nothing else would ever end the session, its connection
      // and its devices.
      {
        Infra::CMutexGuard g(m_lock);
        // In stateInitiating stopTalk() would merely leave its mark, and no deal_request() would
        // follow to act on it. Posing as a running talk makes it tear down at once.
        if (m_state == stateInitiating || m_state == stateStopPending) m_state = stateTalking;
      }
      stopTalk();
    }
    return false;
  }
  return true;
}

// Returns 0 once the talk runs, -1 if the request was refused before any device was started, and
// -2 if a pending stop has deleted the session.
int CHttpTalkbackSvrSession::deal_request(const char* text, int length) {
  STREAMAPP_LOG(CModuleLog::levelInfo, "deal_request:%s\n", shown(text, length).c_str());
  if (!isTalkRequest(text, length)) {
    STREAMAPP_LOG(CModuleLog::levelError, "unknown request : %s\n", shown(text, length).c_str());
    return -1;
  }
  const int n = static_cast<int>(std::strlen(kTalkReply));
  StreamSvr::CMediaFrame reply(n, 0);
  if (!reply.valid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid media frame, maybe packet pool's memory is unsufficient\n");
    return -1;
  }
  std::memcpy(reply.getBuffer(), kTalkReply, static_cast<size_t>(n));
  STREAMAPP_LOG(CModuleLog::levelInfo, "send response:%s\n", kTalkReply);
  // The reply is sent before the encoders start, so no audio can precede it.
  m_channel->sendCommand(reply);
  for (auto& enc : m_enc)
    if (enc) enc->start(Media::AudioEncProc(&CHttpTalkbackSvrSession::onEncodedAudio, this));
  if (m_device) m_device->start();
  m_lock.enter();
  // A stop that came during the start is carried out now. stopTalk() takes m_lock itself and
  // deletes the object that holds it, so the lock is left first; a guard still in scope would
  // unlock a dead mutex.
  if (m_state == stateStopPending) {
    m_lock.leave();
    stopTalk();
    return -2; // the session is gone
  }
  m_state = stateTalking;
  m_lock.leave();
  return 0;
}

// Both encoders deliver here. Frames that come between their start and stateTalking, or after a
// stop has begun, are dropped.
void CHttpTalkbackSvrSession::onEncodedAudio(int channel, Memory::CPacket& packet) {
  {
    Infra::CMutexGuard g(m_lock);
    if (m_state != stateTalking) {
      STREAMAPP_LOG(CModuleLog::levelDebug,
                    "talk have't been started or have't been stopped, data will be dropped\n");
      return;
    }
  }
  Stream::CMediaFrame frame(packet);
  if (!frame.valid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid audio data, igored.\n");
    return;
  }
  if (frame.getType() != 'A') {
    STREAMAPP_LOG(CModuleLog::levelWarn, "filter data, packet [type=%c] is not audio,  will be dropped\n",
                  frame.getType());
    return;
  }
  sendAudio(channel, frame);
}

int CHttpTalkbackSvrSession::sendAudio(int channel, const Stream::CMediaFrame& frame) {
  Stream::CMediaFrame header(6, 0);
  if (!header.valid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "send audio failed, insufficient packet pool's memory\n");
    return -1;
  }
  const uint32_t size = static_cast<uint32_t>(frame.size());
  uint8_t* h = header.getBuffer();
  h[0] = '$';
  // The header names the encoder's channel, while sendMedia() below uses interleave channel 0, the
  // one handleConnection() added. The size follows highest byte first: 1000 bytes give 0, 0, 3,
  // 232.
  h[1] = static_cast<uint8_t>(channel);
  h[2] = static_cast<uint8_t>(size >> 24);
  h[3] = static_cast<uint8_t>(size >> 16);
  h[4] = static_cast<uint8_t>(size >> 8);
  h[5] = static_cast<uint8_t>(size);
  StreamSvr::CMediaFrame packet(frame);
  packet.setPacket(header);
  return m_channel ? m_channel->sendMedia(packet, 0) : -1;
}

int CHttpTalkbackSvrSession::onAudioData(int, StreamSvr::CMediaFrame& frame) {
  if (!frame.valid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "recv invalid audio data\n");
    return -1;
  }
  if (m_device) m_device->play(frame.getBuffer(), static_cast<int>(frame.size()), 1.0f);
  return 0;
}

// For a request the separator has put kTalkRequest itself into the frame, not the client's own
// bytes. The session may be gone when deal_request() returns, so its result is passed on without
// touching a member.
int CHttpTalkbackSvrSession::onRequest(StreamSvr::CMediaFrame& frame) {
  if (!frame.valid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid request\n");
    return -1;
  }
  return deal_request(reinterpret_cast<const char*>(frame.getBuffer()), static_cast<int>(frame.size()));
}

int CHttpTalkbackSvrSession::onException(int code) {
  STREAMAPP_LOG(CModuleLog::levelError, "recv exception [%d], ready to stop talk and release resource\n", code);
  // This may delete the session, so nothing after it uses a member.
  stopTalk();
  return 0;
}

void CHttpTalkbackSvrSession::onInterrupt() { STREAMAPP_LOG(CModuleLog::levelInfo, "recv interrupt signal\n"); }

// The first call in stateInitiating only changes the state to stateStopPending. From
// stateStopPending or stateTalking the call tears down and deletes the session, which must
// therefore come from new.
void CHttpTalkbackSvrSession::stopTalk() {
  m_lock.enter();
  if (m_state == stateStopped) {
    m_lock.leave();
    STREAMAPP_LOG(CModuleLog::levelInfo, "CHttpTalkbackSvrSession has stoped \n");
    return;
  }
  if (m_state == stateInitiating) {
    m_state = stateStopPending;
    m_lock.leave();
    STREAMAPP_LOG(CModuleLog::levelInfo, "CHttpTalkbackSvrSession initiating now \n");
    return;
  }
  // Set before the teardown, so that encoded frames arriving meanwhile are dropped and a second
  // stopTalk() running alongside returns early.
  m_state = stateStopped;
  m_lock.leave();
  const char* names[] = {"audio_enc", "audio_enc1"};
  for (int i = 0; i < 2; ++i) {
    if (!m_enc[i]) continue;
    // The encoders stop first because their callback sends through m_channel. The procedure is
    // built like the one given to start(), so the encoder can tell whose to remove.
    m_enc[i]->stop(Media::AudioEncProc(&CHttpTalkbackSvrSession::onEncodedAudio, this));
    STREAMAPP_LOG(CModuleLog::levelInfo, "%s:%d stop %s:%p\n", __FUNCTION__, __LINE__, names[i],
                  static_cast<void*>(m_enc[i].get()));
  }
  if (m_channel) {
    // The channel goes before the device, since its media callback plays on m_device.
    m_channel->stop();
    StreamSvr::CTransportChannelInterleave::destroy(m_channel);
    m_channel = nullptr;
  }
  if (m_device) {
    m_device->stop();
    STREAMAPP_LOG(CModuleLog::levelInfo, "%s:%d stop audio_dec:%p\n", __FUNCTION__, __LINE__,
                  static_cast<void*>(m_device));
    Media::IAudioDecDevice* device = m_device;
    m_device = nullptr;
    // The device goes back to the decoder that made it, which is why the session holds m_dec as
    // well.
    if (m_dec) m_dec->releaseDevice("", 0, device);
  }
  delete this;
}

void setHttpTalkbackServerEnabled(bool on) { g_serverEnabled = on; }
bool httpTalkbackServerEnabled() { return g_serverEnabled.load(); }

// The setting refuses talks when it is "off" in any letter case or exactly "0"; a value such as
// "1" does not. Null is also returned when the decoder, its device or both encoders are lacking; a
// single encoder is enough.
IHttpTalkbackSvrSession* CHttpTalkbackSvrFactory::instance() {
  const std::string setting = getServerSetting(Setting::kTalkback);
  if (!g_serverEnabled.load() || strcasecmp(setting.c_str(), "off") == 0 || setting == "0") {
    STREAMAPP_LOG(CModuleLog::levelWarn, "http talkback is switched off, talk connection refused\n");
    return nullptr;
  }
  Component::TComPtr<Media::IDevAudioEncoder> enc0 = getDevAudioEnc(0, 5);
  Component::TComPtr<Media::IDevAudioEncoder> enc1 = getDevAudioEnc(1, 5);
  Component::TComPtr<Media::IAudioDec> dec = getAudioDec();
  if (!dec) {
    STREAMAPP_LOG(CModuleLog::levelError, "get audio decode failed\n");
    return nullptr;
  }
  CHttpTalkbackSvrSession* session = new CHttpTalkbackSvrSession;
  // The interrupt callback carries the session's address, so the session must exist before the
  // device is made.
  Media::IAudioDecDevice* device =
      dec->createDevice("", 0, Media::IAudioDec::InterruptProc(&CHttpTalkbackSvrSession::onInterrupt, session));
  if ((enc0 || enc1) && device) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "%s:%d get audio_enc:%p, audio_enc1:%p, audio_dec:%p\n", __FUNCTION__,
                  __LINE__, static_cast<void*>(enc0.get()), static_cast<void*>(enc1.get()),
                  static_cast<void*>(device));
    // From here the session holds the devices, and its stopTalk() stops and releases them.
    session->m_enc[0] = enc0;
    session->m_enc[1] = enc1;
    session->m_dec = dec;
    session->m_device = device;
    return session;
  }
  STREAMAPP_LOG(CModuleLog::levelError, "audio_dec : %p, audio_enc : %p, audio_enc1 : %p\n",
                static_cast<void*>(device), static_cast<void*>(enc0.get()), static_cast<void*>(enc1.get()));
  // The device goes first, as its interrupt callback still points at the session.
  if (device) dec->releaseDevice("", 0, device);
  delete session;
  return nullptr;
}

void registerHttpTalkbackSvrFactory() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppHttpTalkbackSvrComponent \n");
  struct Registered {
    Registered() { factory.registerFactory(IHttpTalkbackSvrSession::interfaceName()); }
    ~Registered() { factory.unregisterFactory(IHttpTalkbackSvrSession::interfaceName()); }
    CHttpTalkbackSvrFactory factory;
  };
  static Registered registered;
}

} // namespace StreamApp
} // namespace Orvex
