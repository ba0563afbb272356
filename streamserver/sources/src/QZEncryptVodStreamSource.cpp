/*
 * Plays a recording back as one video track, encrypting frames of type 'I' on the way to the
 * receiver. create parses the content text; init opens the reader, measures the recording and
 * builds the SDP with the MIKEY message, and start derives the key and sets the reader going. The
 * reader then calls handleFrame for each packet, which forwards the frame and reports the end of
 * playback as events. The calls must come in that order, since start needs both the reader and the
 * MIKEY object from init. Playback controls are passed to the reader through short-lived
 * CReaderControls objects.
 */
#include "StreamApp/QZEncryptVodStreamSource.h"

#include "EncryptSourceTools.h"
#include "PlaybackReader.h"
#include "Component/Factory.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/LocalVodStreamSource.h"
#include "StreamApp/RtspLog.h"
#include "StreamSvr/FrameEncrypt.h"
#include "StreamSvr/RecordingPath.h"

#include <cstring>
#include <json/json.h>
#include <new>
#include <openssl/crypto.h>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

#define EVOD_LOG(level, ...) STREAMAPP_LOG_ID(this, (level), __VA_ARGS__)

// Returns null both when the content cannot be parsed and when memory runs out. Parsing comes
// first, so a source exists only for content that was accepted, and m_playbackInfo is filled in
// before the caller sees the object.
CQZEncryptVodStreamSource* CQZEncryptVodStreamSource::create(const char* content) {
  UrlKeyInfo info;
  if (!parsePlaybackContent(content, info, true)) return nullptr;
  CQZEncryptVodStreamSource* source = new (std::nothrow) CQZEncryptVodStreamSource(content);
  if (source) source->m_playbackInfo = info;
  return source;
}

CQZEncryptVodStreamSource::CQZEncryptVodStreamSource(const char* content)
    : m_content(content), m_ssrc(0), m_duration(0), m_fileBeginTime(static_cast<int64_t>(0)),
      m_fileEndTime(static_cast<int64_t>(0)), m_mikey(nullptr), m_packetType(0) {
  std::memset(m_tek, 0, sizeof m_tek);
  EVOD_LOG(CModuleLog::levelInfo, "create encrypt vod streamsource ,content:%s create!\n",
           redactSecrets(content).c_str());
  m_sdp->addSessionAttr("packetization-supported", "QZ");
  drawSsrcs(&m_ssrc, 1);
}

// The keys are wiped before their memory is given back. The reader reference is dropped last in
// the body, after the log line.
CQZEncryptVodStreamSource::~CQZEncryptVodStreamSource() {
  delete m_mikey;
  OPENSSL_cleanse(m_tek, sizeof m_tek);
  if (!m_psk.empty()) OPENSSL_cleanse(&m_psk[0], m_psk.size());
  EVOD_LOG(CModuleLog::levelInfo, "destroy encrypt vod streamsource ,content:%s destroy!\n",
           redactSecrets(m_content.c_str()).c_str());
  m_streamSource.reset();
}

void CQZEncryptVodStreamSource::setPsk(const char* psk) { replacePsk(this, m_keyLock, m_psk, psk); }

void CQZEncryptVodStreamSource::sendEvent(int code, const char* text) {
  if (m_eventProc.empty()) return;
  StreamSvr::StreamEventData data(0, text ? text : "");
  m_eventProc(code, data);
}

// Opens the reader for the parsed playback request and leaves it in m_streamSource; the range,
// start and control methods work on that reader.
int CQZEncryptVodStreamSource::getDataSource() {
  // No end asked: to the end of the recording. The time type stops in 2038, so the text is written out.
  const std::string end =
      isUnsetTime(m_playbackInfo.endTime) ? std::string("2099-01-01 00:00:00") : readerTimeText(m_playbackInfo.endTime);
  m_streamSource = openPlaybackReader(this, m_playbackInfo, end);
  if (!m_streamSource) {
    EVOD_LOG(CModuleLog::levelError, "create stream source failed!\n");
    return -1;
  }
  return 0;
}

// Finds the begin and end times by moving the reader to each end and asking for its current time.
// The end is visited first so that the reader is left at the beginning, ready for start.
int CQZEncryptVodStreamSource::getFileRange() {
  const std::string content = redactSecrets(m_content.c_str());
  if (!m_streamSource->seek(0, 2) || !m_streamSource->getCurrentTime(m_fileEndTime)) {
    EVOD_LOG(CModuleLog::levelError, "content: %s seek fail\n", content.c_str());
    return -1;
  }
  if (!m_streamSource->seek(0, 0)) {
    EVOD_LOG(CModuleLog::levelError, "content: %s seek fail\n", content.c_str());
    return -1;
  }
  if (!m_streamSource->getCurrentTime(m_fileBeginTime)) {
    EVOD_LOG(CModuleLog::levelError, "content: %s getTime fail\n", content.c_str());
    return -1;
  }
  if (m_fileEndTime < m_fileBeginTime) {
    EVOD_LOG(CModuleLog::levelError, "invalid time !\n");
    return -1;
  }
  // The difference is in seconds and the duration in microseconds: a recording of 90 seconds gives
  // 90000000, which initSdp prints as npt=0-90.000000.
  m_duration = (m_fileEndTime - m_fileBeginTime) * 1000000;
  return 0;
}

void CQZEncryptVodStreamSource::initSdp() {
  char range[64];
  std::snprintf(range, sizeof range, "npt=0-%f", static_cast<double>(m_duration) / 1000000.0);
  m_sdp->addSessionAttr("range", range);
  // The new media is the last one, so its index is the total less one. The attribute is skipped if
  // adding the media failed, as it would otherwise land on another media or on none.
  if (m_sdp->addMedia("video", 0, 1, "RTP/AVP", "96", trackVideo) == 0)
    m_sdp->addMediaAttr(m_sdp->getMediaTotal() - 1, "recvonly", "");

  bool ok = false;
  {
    std::lock_guard<std::mutex> guard(m_keyLock);
    delete m_mikey;
    m_mikey = new (std::nothrow) StreamSvr::CMikey();
    // The conditions run left to right and stop at the first failure, so key-mgmt is added only
    // when the object exists, has its key and knows the SSRC.
    if (m_mikey &&
        m_mikey->setMikeyConfig(StreamSvr::CMikey::exchangePsk, m_psk.c_str(), static_cast<int>(m_psk.size())) == 0 &&
        m_mikey->addCryptoSession(static_cast<int>(m_ssrc)) == 0) {
      const std::string keyMgmt = mikeyKeyMgmtText(*m_mikey);
      if (!keyMgmt.empty()) {
        m_sdp->addSessionAttr("key-mgmt", keyMgmt.c_str());
        ok = true;
      }
    }
  }
  EVOD_LOG(CModuleLog::levelInfo, "init sdp, sdpInitFlag: %d \n", ok ? 1 : 0);
  m_initFlag = ok ? initDone : initFailed;
  // Sent after the lock is released, because a receiver that calls start from inside the event
  // would otherwise deadlock on m_keyLock.
  sendEvent(ok ? StreamSvr::streamEventInitSdpSuccess : StreamSvr::streamEventInitFailed, m_sdp->getSdp());
}

// Stores the event receiver first because initSdp reports through it. A missing reader or a bad
// time range returns -1 without an event; a failed key setup still returns 0 and is reported by
// the event and m_initFlag.
int CQZEncryptVodStreamSource::init(const StreamSvr::StreamEventProc& proc) {
  if (proc.empty()) {
    EVOD_LOG(CModuleLog::levelError, "invalid proc !\n");
    return -1;
  }
  m_eventProc = proc;
  if (getDataSource() < 0) {
    EVOD_LOG(CModuleLog::levelError, "get data source failed!\n");
    return -1;
  }
  if (getFileRange() < 0) {
    EVOD_LOG(CModuleLog::levelError, "get file range failed!\n");
    return -1;
  }
  initSdp();
  return 0;
}

int CQZEncryptVodStreamSource::start(const StreamSvr::StreamFrameProc& proc) {
  // The receiver and the key are both set before the reader starts, since handleFrame uses them
  // without taking the lock.
  m_frameProc = proc;
  {
    std::lock_guard<std::mutex> guard(m_keyLock);
    int length = tekSlotSize;
    if (!m_mikey || m_mikey->generateTEK(static_cast<int>(m_ssrc), reinterpret_cast<char*>(m_tek), &length) != 0) {
      EVOD_LOG(CModuleLog::levelError, "generateTEK failed!\n");
      return -1;
    }
  }
  // The dump file is opened only when the option is on, a directory is set and the configured
  // content equals this source's content. The object address in the name keeps sources that exist
  // at the same time apart. An open failure turns the option off but does not stop playback.
  if (!m_dumpFile && getWriteOption()) {
    const std::string direct = getWriteDirect();
    if (!direct.empty() && getWriteContent() == m_content && makeDirectories((direct + "/").c_str())) {
      char path[512];
      std::snprintf(path, sizeof path, "%s/playback_enc_%p.dav", direct.c_str(), static_cast<void*>(this));
      m_dumpFile = std::fopen(path, "wb");
      if (!m_dumpFile) {
        EVOD_LOG(CModuleLog::levelError, "create debug file fail, path = %s \n", path);
        SetWriteOption(0);
      }
    }
  }
  if (!m_streamSource || !m_streamSource->start(handler())) {
    EVOD_LOG(CModuleLog::levelError, "IStreamSource start failed\n");
    return -1;
  }
  return 0;
}

int CQZEncryptVodStreamSource::stop() {
  EVOD_LOG(CModuleLog::levelInfo, "CQZEncryptVodStreamSource::stop \n");
  if (m_streamSource) m_streamSource->stop(handler());
  return 0;
}

int CQZEncryptVodStreamSource::enableOneMedia(int) {
  EVOD_LOG(CModuleLog::levelInfo, "content:%s enable media is not implemenet!\n",
           redactSecrets(m_content.c_str()).c_str());
  return 0;
}

int CQZEncryptVodStreamSource::disableOneMedia(int) {
  EVOD_LOG(CModuleLog::levelInfo, "content:%s disable media is not implemenet!\n",
           redactSecrets(m_content.c_str()).c_str());
  return 0;
}

// The object deletes itself, so the caller must not touch it after this call. Stopping comes first
// so that the reader is told to drop the handler before the object goes.
void CQZEncryptVodStreamSource::release() {
  stop();
  delete this;
}

// A null list is not treated as a failure here: the count becomes 0 and the result is still 0.
// Otherwise list needs room for one entry, whatever count held on entry.
int CQZEncryptVodStreamSource::getSsrc(int* list, int* count) {
  if (!list) {
    EVOD_LOG(CModuleLog::levelError, "invalid parameter\n");
    if (count) *count = 0;
    return 0;
  }
  list[0] = static_cast<int>(m_ssrc);
  if (count) *count = 1;
  return 0;
}

int CQZEncryptVodStreamSource::pause() { return CReaderControls(this, m_streamSource).pause(); }
int CQZEncryptVodStreamSource::resume() { return CReaderControls(this, m_streamSource).resume(); }
int CQZEncryptVodStreamSource::setSpeed(float speed) { return CReaderControls(this, m_streamSource).setSpeed(speed); }
int CQZEncryptVodStreamSource::seekByTime(const Infra::CTime& time) {
  return CReaderControls(this, m_streamSource).seekByTime(time);
}
int CQZEncryptVodStreamSource::stepFrame(int count, int direction) {
  return CReaderControls(this, m_streamSource).stepFrame(count, direction);
}
int CQZEncryptVodStreamSource::getCurTime(Infra::CTime& time) {
  return CReaderControls(this, m_streamSource).getCurTime(time);
}
int CQZEncryptVodStreamSource::getSpeed(float& speed) { return CReaderControls(this, m_streamSource).getSpeed(speed); }

int CQZEncryptVodStreamSource::getByteRange(int64_t&, int64_t&) { return -1; }

// When the reader check fails, -1 is returned and both outputs keep their old values. The times
// are those measured during init, so the reader is not moved.
int CQZEncryptVodStreamSource::getTimeRange(Infra::CTime& begin, Infra::CTime& end) {
  if (CReaderControls(this, m_streamSource).need() < 0) return -1;
  begin = m_fileBeginTime;
  end = m_fileEndTime;
  return 0;
}

int CQZEncryptVodStreamSource::getDuration(int64_t& microseconds) {
  if (CReaderControls(this, m_streamSource).need() < 0) return -1;
  microseconds = m_duration;
  return 0;
}

int CQZEncryptVodStreamSource::limitByByte(int64_t, int64_t) { return -1; }
int CQZEncryptVodStreamSource::limitByTime(const Infra::CTime&, const Infra::CTime&) { return -1; }
int CQZEncryptVodStreamSource::getPosition(int64_t&) { return -1; }
int CQZEncryptVodStreamSource::seekByByte(int64_t) { return -1; }

void CQZEncryptVodStreamSource::handleFrame(Memory::CPacket& packet) {
  if (!packet.valid()) {
    // An invalid packet is judged by the type stored after the previous valid one. If that was 1
    // the recording has ended and play-over is sent; otherwise the gap counts as an internal
    // error.
    if (m_packetType == 1) {
      EVOD_LOG(CModuleLog::levelInfo, "VOD StreamSource playback completed\n");
      sendEvent(StreamSvr::streamEventPlayOver, "");
    } else {
      EVOD_LOG(CModuleLog::levelInfo, "invalid packet!\n");
      sendEvent(StreamSvr::streamEventInternalError, "");
    }
    return;
  }
  StreamSvr::CMediaFrame frame(packet);
  const char type = frame.getType();
  EVOD_LOG(CModuleLog::levelDebug, "frame_type=%c, size=%d, pts=%llu, sequence=%d \n", type,
           static_cast<int>(frame.size()), static_cast<unsigned long long>(frame.getStamp(0)), frame.getFrameParam());
  // The dump receives the frame as read, ahead of the encryption below. A short write turns the
  // option off, and the next valid packet then takes the other branch and closes the file.
  if (getWriteOption() && m_dumpFile) {
    if (std::fwrite(frame.getBuffer(), 1, frame.size(), m_dumpFile) != frame.size()) {
      EVOD_LOG(CModuleLog::levelError, "write debug file fail \n");
      SetWriteOption(0);
    }
    std::fflush(m_dumpFile);
  } else if (!getWriteOption()) {
    closeDumpFile();
  }
  if (type == 'I') {
    // The key is written by start before the reader runs; a frame that cannot be encrypted must not
    // leave in clear, so the receiver gets an empty one.
    StreamSvr::CMediaFrame out;
    if (StreamSvr::encryptFrame(frame, out, m_tek, 0) != 0) out = StreamSvr::CMediaFrame();
    if (!m_frameProc.empty()) m_frameProc(trackVideo, out);
  } else if (!m_frameProc.empty()) {
    m_frameProc(trackVideo, frame);
  }
  // Asked after the frame is delivered, so the file-complete event follows the last frame. The
  // reset to 0 keeps a stale 1 from surviving a failed query and making a later invalid packet
  // look like a normal end.
  m_packetType = 0;
  if (!m_streamSource->getPacketType(m_packetType)) {
    EVOD_LOG(CModuleLog::levelError, "IStreamSource do not implement getPacketType()!\n");
    sendEvent(StreamSvr::streamEventInternalError, "");
  } else if (m_packetType == 1) {
    EVOD_LOG(CModuleLog::levelInfo, "content:%s play complete!\n", redactSecrets(m_content.c_str()).c_str());
    sendEvent(StreamSvr::streamEventFilePlayComplete, "");
  }
}

} // namespace StreamApp
} // namespace Orvex
