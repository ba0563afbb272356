/*
 * Delivers live frames to a receiver, encrypting those of type 'I', and announces the key exchange
 * in the SDP. initSdp builds the MIKEY object from the pre-shared key and publishes its message as
 * the key-mgmt attribute. start derives the track keys from that same object, so it fails while no
 * such object exists. After that the base class hands frames to onFrame, which encrypts or passes
 * them on. m_keyLock is held while these steps read or replace the MIKEY object, the track keys
 * and the receiver.
 */
#include "StreamApp/QZEncryptLiveStreamSource.h"

#include "EncryptSourceTools.h"
#include "StreamApp/EncryptHelper.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/RtspLog.h"
#include "StreamSvr/FrameEncrypt.h"

#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

#define ENC_LOG(level, ...) STREAMAPP_LOG_ID(this, (level), __VA_ARGS__)

CQZEncryptLiveStreamSource::CQZEncryptLiveStreamSource(int channel, int subtype, const char* srcId)
    : CLocalLiveStreamSource(channel, subtype), m_encChannel(channel), m_encSubtype(subtype),
      m_srcId(srcId ? srcId : ""), m_mikey(nullptr), m_configAttached(false) {
  ENC_LOG(CModuleLog::levelInfo, "create encrypt live streamsource: channel:%d, subtype:%d\n", channel, subtype);
  m_encrypt = 1;
  drawSsrcs(m_ssrc, trackCount);
  std::memset(m_tek, 0, sizeof m_tek);
}

// OPENSSL_cleanse is used because a memset just before the memory dies may be optimised away. An
// empty key has no bytes to wipe, hence the check before &m_psk[0].
CQZEncryptLiveStreamSource::~CQZEncryptLiveStreamSource() {
  delete m_mikey;
  OPENSSL_cleanse(m_tek, sizeof m_tek);
  if (!m_psk.empty()) OPENSSL_cleanse(&m_psk[0], m_psk.size());
  ENC_LOG(CModuleLog::levelInfo, "destroy encrypt live streamsource: channel:%d, subtype:%d\n", m_encChannel,
          m_encSubtype);
}

void CQZEncryptLiveStreamSource::setPsk(const char* psk) { replacePsk(this, m_keyLock, m_psk, psk); }

void CQZEncryptLiveStreamSource::onEncryptConfig(const RtspSvrConfigKTRBEncrypt& config) {
  ENC_LOG(CModuleLog::levelInfo, "encrypt config changed, key type:%d, level:%d\n", config.keyType, config.Level);
  // Without an event receiver the change is only logged. The event carries no details: its text is
  // zeroed so that it reads as an empty string.
  if (m_eventProc.empty()) return;
  StreamSvr::StreamEventData data;
  std::memset(data.text, 0, sizeof data.text);
  m_eventProc(StreamSvr::streamEventEncryptChange, data);
}

int CQZEncryptLiveStreamSource::init(const StreamSvr::StreamEventProc& proc) {
  const int ret = attachKtrbEncryptConfig(KtrbEncryptObserver(&CQZEncryptLiveStreamSource::onEncryptConfig, this));
  // A failed attach is logged but does not stop init. The flag stays false, so release will not
  // detach an observer that was never attached.
  if (ret < 0) {
    ENC_LOG(CModuleLog::levelError, "attachConfig RtspSvrConfigKTRBEncrypt error, ret=%d \n", ret);
  } else {
    m_configAttached = true;
  }
  return CLocalLiveStreamSource::init(proc);
}

void CQZEncryptLiveStreamSource::release() {
  // The observer is rebuilt from the same method and object as in init, and detached before the
  // base class releases its part.
  if (m_configAttached) {
    const int ret =
        detachKtrbEncryptConfig(KtrbEncryptObserver(&CQZEncryptLiveStreamSource::onEncryptConfig, this));
    if (ret < 0) ENC_LOG(CModuleLog::levelError, "detachConfig RtspSvrConfigKTRBEncrypt error, ret=%d \n", ret);
    m_configAttached = false;
  }
  CLocalLiveStreamSource::release();
}

int CQZEncryptLiveStreamSource::initSdp(const StreamSvr::CMediaFrame& frame) {
  int result = CLocalLiveStreamSource::initSdp(frame);
  // Only a base result of 1 goes on to the encryption attributes; other results reach the caller
  // unchanged.
  if (result != 1) return result;
  m_sdp->addSessionAttr("audio-encrypt", "supported");

  std::lock_guard<std::mutex> guard(m_keyLock);
  // Starting from a new object on each call keeps the SSRCs of an earlier call from being added
  // again. If the allocation fails the pointer is null, which start checks for.
  delete m_mikey;
  m_mikey = new (std::nothrow) StreamSvr::CMikey();
  if (!m_mikey) {
    ENC_LOG(CModuleLog::levelError, "new StreamSvr::CMikey() error \n");
    return -1;
  }
  if (m_mikey->setMikeyConfig(StreamSvr::CMikey::exchangePsk, m_psk.c_str(), static_cast<int>(m_psk.size())) != 0) {
    ENC_LOG(CModuleLog::levelError, "<channel:%d,subtype:%d> set mikey config failed!\n", m_encChannel, m_encSubtype);
    return -1;
  }
  for (const StreamSvr::SdpMedia& media : m_sdp->session().media) {
    const int track = media.trackId;
    if (track < 0 || track > 7) {
      ENC_LOG(CModuleLog::levelError, "track id error! trackid=%d \n", track);
      return -1;
    }
    // The track id selects the SSRC, and start uses the same index for the key: track 2 registers
    // m_ssrc[2], whose key is later stored in m_tek[2].
    if (m_mikey->addCryptoSession(static_cast<int>(m_ssrc[track])) != 0) {
      ENC_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> add mikey sener failed!\n", m_encChannel,
              m_encSubtype);
      return -1;
    }
  }
  const std::string keyMgmt = mikeyKeyMgmtText(*m_mikey);
  if (keyMgmt.empty()) {
    ENC_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> mikey create message failed!\n", m_encChannel,
            m_encSubtype);
    result = -1;
  } else {
    m_sdp->addSessionAttr("key-mgmt", keyMgmt.c_str());
  }
  ENC_LOG(CModuleLog::levelInfo, "encrypt live sdp:\n%s\n", m_sdp->getSdp());
  return result;
}

int CQZEncryptLiveStreamSource::start(const StreamSvr::StreamFrameProc& proc) {
  {
    std::lock_guard<std::mutex> guard(m_keyLock);
    for (int i = 0; i < 5; ++i) {
      // The length is passed by pointer, so it is set back to the slot size for each key.
      int length = tekSlotSize;
      if (!m_mikey ||
          m_mikey->generateTEK(static_cast<int>(m_ssrc[i]), reinterpret_cast<char*>(m_tek[i]), &length) != 0) {
        ENC_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> generateTEK failed!\n", m_encChannel, m_encSubtype);
        return -1;
      }
    }
    m_receiver = proc;
  }
  // The keys and the receiver are in place and the lock is released before the base class starts.
  // onFrame takes the same std::mutex, so a frame delivered from within this call would deadlock
  // if the lock were still held.
  if (CLocalLiveStreamSource::start(StreamSvr::StreamFrameProc(&CQZEncryptLiveStreamSource::onFrame, this)) < 0) {
    ENC_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> CLocalLiveStreamSource::start error! \n", m_encChannel,
            m_encSubtype);
    return -1;
  }
  char backKey[tekSlotSize];
  int length = sizeof backKey;
  int ret;
  {
    std::lock_guard<std::mutex> guard(m_keyLock);
    ret = m_mikey ? m_mikey->generateTEK(static_cast<int>(m_ssrc[backChannelTrack]), backKey, &length) : -1;
  }
  if (ret != 0) {
    ENC_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> back channel generateTEK failed!\n", m_encChannel,
            m_encSubtype);
    return -1;
  }
  // The back channel key is handed to the shared helper under the source id, and the stack copy is
  // wiped afterwards.
  QZEncryptHelper::instance()->setTek(length, m_srcId.c_str(), backKey);
  OPENSSL_cleanse(backKey, sizeof backKey);
  return 0;
}

void CQZEncryptLiveStreamSource::onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) {
  if (mediaIndex < 0 || mediaIndex >= trackCount) return;
  StreamSvr::StreamFrameProc receiver;
  unsigned char key[StreamSvr::CMikey::tekLength];
  {
    // The receiver and the key are copied under the lock and used after it is released, so a slow
    // receiver does not block setPsk, and one that calls back into this object does not deadlock.
    std::lock_guard<std::mutex> guard(m_keyLock);
    receiver = m_receiver;
    std::memcpy(key, m_tek[mediaIndex], sizeof key);
  }
  if (receiver.empty()) return;
  if (frame.getType() != 'I') {
    receiver(mediaIndex, frame);
  } else {
    // A frame that cannot be encrypted must not leave in clear: the receiver gets an empty one.
    StreamSvr::CMediaFrame out;
    if (StreamSvr::encryptFrame(frame, out, key, 0) != 0) out = StreamSvr::CMediaFrame();
    receiver(mediaIndex, out);
  }
  OPENSSL_cleanse(key, sizeof key);
}

int CQZEncryptLiveStreamSource::getSsrc(int* list, int* count) {
  if (!list || !count) {
    ENC_LOG(CModuleLog::levelError, "invalid parameter\n");
    return -1;
  }
  // A count outside 0 to trackCount is replaced by trackCount, so list must then have room for
  // that many. A count within the range is kept: 2 fills list[0] and list[1].
  if (*count > trackCount || *count < 0) {
    ENC_LOG(CModuleLog::levelError, "ssrcNum = %d \n", *count);
    *count = trackCount;
  }
  for (int i = 0; i < *count; ++i) {
    list[i] = static_cast<int>(m_ssrc[i]);
    ENC_LOG(CModuleLog::levelInfo, "get ssrc, mediaIndex:%d, ssrc:0x%x\n", i, m_ssrc[i]);
  }
  return 0;
}

} // namespace StreamApp
} // namespace Orvex
