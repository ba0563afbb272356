/*
 * Holds the two ends of an ONVIF talk: a sink that plays received frames on the local decoder
 * device, and a source that keeps an SDP text and the callbacks of its user. A sink goes from
 * create() through start() and put() to release(), which deletes it; frames put before a
 * successful start() are refused. A source needs setSdp() before init(), because init() reports
 * the stored text at once.
 */
#include "StreamApp/OnvifBackChannel.h"

#include "StreamApp/EncryptHelper.h"
#include "StreamApp/RtspLog.h"
#include "StreamSvr/FrameEncrypt.h"

#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {
// createDevice() is given an interrupt callback, and the sink has nothing to do on one.
void ignoreInterrupt() {}
} // namespace

CLocalOnvifTalkStreamSink* CLocalOnvifTalkStreamSink::create(const char* content) {
  if (!content) {
    STREAMAPP_LOG(CModuleLog::levelError, "create talk stream sink failed\n");
    return nullptr;
  }
  Component::TComPtr<Media::IAudioDec> dec =
      Component::createComponentObject<Media::IAudioDec>(Component::localClassID, Component::localServerInfo);
  if (!dec) {
    STREAMAPP_LOG(CModuleLog::levelError, "get audio decoder device pointer failed!\n");
    return nullptr;
  }
  Media::IAudioDecDevice* device = dec->createDevice("", 0, Media::IAudioDec::InterruptProc(&ignoreInterrupt));
  if (!device) {
    STREAMAPP_LOG(CModuleLog::levelError, "create audio decode device failed!\n");
    return nullptr;
  }
  CLocalOnvifTalkStreamSink* sink = new CLocalOnvifTalkStreamSink;
  sink->m_dec = dec;
  sink->m_device = device;
  const std::string shown = redactSecrets(content);
  STREAMAPP_LOG(CModuleLog::levelInfo, "CLocalOnvifTalkStreamSink::create, content:%s\n", shown.c_str());
  // Only the exact text with its ampersand counts: "a&encrypt=1" turns decryption on,
  // "a?encrypt=1" does not. The content itself is kept unmasked, since getTek() is asked with it.
  sink->m_encrypted = std::strstr(content, "&encrypt=1") != nullptr;
  sink->m_content = content;
  return sink;
}

IStreamSink* createTalkStreamSink(const char* content) { return CLocalOnvifTalkStreamSink::create(content); }

int CLocalOnvifTalkStreamSink::start() {
  Infra::CMutexGuard g(m_lock);
  if (m_device && m_device->start()) {
    m_started = true;
    return 0;
  }
  STREAMAPP_LOG(CModuleLog::levelError, "start audio dec failed\n");
  return -1;
}

// The key is fetched when the first encrypted audio frame needs it and then kept; a positive
// m_keyLength marks it as present. length goes in as the room in key and comes back as the key's
// size.
bool CLocalOnvifTalkStreamSink::haveKey() {
  if (m_keyLength > 0) return true;
  char key[maxKeyLength];
  int length = maxKeyLength;
  // A refusal leaves nothing to decrypt with: the next frame asks again.
  if (QZEncryptHelper::instance()->getTek(m_content.c_str(), key, &length) != 0 || length <= 0) return false;
  std::memcpy(m_key, key, static_cast<size_t>(length));
  m_keyLength = length;
  return true;
}

int CLocalOnvifTalkStreamSink::put(int mediaIndex, StreamSvr::CMediaFrame& frame) {
  if (!frame.valid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "put invalid frame.\n");
    return -1;
  }
  // out begins as the frame itself, so whatever is not decrypted below is played as it came.
  StreamSvr::CMediaFrame out(frame);
  STREAMAPP_LOG(CModuleLog::levelDebug, "mediaIndex=%d, Type=%d(%c) \n", mediaIndex, frame.getType(), frame.getType());
  if (m_encrypted && frame.getType() == 'A') {
    if (!haveKey()) {
      STREAMAPP_LOG(CModuleLog::levelError, "no talkback key for the stream yet, frame dropped\n");
      return -1;
    }
    if (StreamSvr::decryptFrame(frame, out, m_key, 1) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "decrypt talk frame failed\n");
      return -1;
    }
  }
  if (m_device && m_started) {
    m_device->play(out.getBuffer(), static_cast<int>(out.size()), 1.0f);
    return 0;
  }
  STREAMAPP_LOG(CModuleLog::levelError, "have't start talk yet, igore the frame\n");
  return -1;
}

// The inner block lets the guard release m_lock before the object, and the mutex in it, is
// deleted.
void CLocalOnvifTalkStreamSink::release() {
  {
    Infra::CMutexGuard g(m_lock);
    if (m_device) {
      m_started = false;
      m_device->stop();
      if (m_dec) m_dec->releaseDevice("", 0, m_device);
      m_device = nullptr;
    }
  }
  delete this;
}

// ---- the remote device's back channel ----

COnvifTalkStreamSource::COnvifTalkStreamSource() : m_packetType(0), m_started(false) {}

COnvifTalkStreamSource::~COnvifTalkStreamSource() {}

void COnvifTalkStreamSource::setSdp(const char* text) {
  Infra::CMutexGuard g(m_lock);
  // Replaces whatever was stored with a single entry, so a second call does not add to the first.
  m_sdp.assign(1, text);
}

int COnvifTalkStreamSource::init(const StreamSvr::StreamEventProc& proc) {
  Infra::CMutexGuard g(m_lock);
  if (proc.empty()) {
    STREAMAPP_LOG(CModuleLog::levelError, "init onvif talk source failed,invalid parameter\n");
    return -1;
  }
  m_eventProc = proc;
  // The callback runs with m_lock held, so other threads calling start(), stop() or started() wait
  // until it returns.
  m_eventProc(StreamSvr::streamEventInitSdpSuccess, m_sdp);
  return 0;
}

int COnvifTalkStreamSource::start(const StreamSvr::StreamFrameProc& proc) {
  if (proc.empty()) {
    STREAMAPP_LOG(CModuleLog::levelError, "start onvif talk source failed, invalid parameter\n");
    return -1;
  }
  Infra::CMutexGuard g(m_lock);
  m_frameProc = proc;
  m_started = true;
  return 0;
}

// Only the flag changes; m_frameProc stays stored until the next start() replaces it.
int COnvifTalkStreamSource::stop() {
  Infra::CMutexGuard g(m_lock);
  m_started = false;
  return 0;
}

bool COnvifTalkStreamSource::started() {
  Infra::CMutexGuard g(m_lock);
  return m_started;
}

} // namespace StreamApp
} // namespace Orvex
