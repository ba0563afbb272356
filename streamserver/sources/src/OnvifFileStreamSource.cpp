/*
 * Serves ONVIF playback of recordings whose description comes from an application callback.
 * create() checks the URL, then init() fetches the description by token, builds the file reader
 * from it, measures its time range and starts it. The first frames go through handleFrame() to
 * discoverStep() until enough is known; initSdp() then builds the SDP, reports the outcome as an
 * event and stops the reader. After start() the same handleFrame() passes frames on by track, with
 * m_initFlag telling the two phases apart. The playback controls are handed to the reader, so they
 * need init() to have created it.
 */
#include "StreamApp/OnvifFileStreamSource.h"

#include "Component/Factory.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/LocalVodStreamSource.h"
#include "StreamApp/RtspLog.h"

#include <atomic>
#include <new>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

#define ONVIF_LOG(level, ...) STREAMAPP_LOG_ID(this, (level), __VA_ARGS__)

namespace {

std::atomic<OnvifPlaybackSdpProc> g_onvifProc{nullptr};

// Elements past this count of the application's description are left as they are.
const Json::ArrayIndex kMaxAdjusted = 255;

} // namespace

void setRtspSvrConfigOnvifPlaybackSdpProc(OnvifPlaybackSdpProc proc) { g_onvifProc.store(proc); }
OnvifPlaybackSdpProc getRtspSvrConfigOnvifPlaybackSdpProc() { return g_onvifProc.load(); }

// Only checks the URL and keeps its key information; the reader is not opened before init(). The
// caller gets null for any refusal, otherwise an object to be given back through release().
COnvifFileStreamSource* COnvifFileStreamSource::create(const char* content) {
  if (!content) {
    STREAMAPP_LOG(CModuleLog::levelError, "%s: %d invalid content!\n", __FILE__, __LINE__);
    return nullptr;
  }
  CRtspUrlParser parser;
  if (!parser.parse(content)) {
    STREAMAPP_LOG(CModuleLog::levelError, "%s: %d parser url content failed!\n", __FILE__, __LINE__);
    return nullptr;
  }
  if (parser.getUrlType() != urlTypeVod) {
    STREAMAPP_LOG(CModuleLog::levelError, "%s: %d invalid url type:%d\n", __FILE__, __LINE__, parser.getUrlType());
    return nullptr;
  }
  UrlKeyInfo info;
  if (parser.getUrlInfo(info) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "%s: %d get playback info failed!\n", __FILE__, __LINE__);
    return nullptr;
  }
  // Lack of memory is answered with null like the other refusals, not with an exception.
  COnvifFileStreamSource* source = new (std::nothrow) COnvifFileStreamSource(content);
  if (!source) return nullptr;
  source->m_playbackInfo = info;
  STREAMAPP_LOG(CModuleLog::levelInfo, "%s: %d COnvifFileStreamSource::create end\n", __FILE__, __LINE__);
  return source;
}

COnvifFileStreamSource::COnvifFileStreamSource(const char* content)
    : m_duration(0), m_maxInitFrames(100), m_videoFrameCount(0), m_audioFrameCount(0), m_content(content),
      m_audioMediaIndex(trackNone), m_videoMediaIndex(trackNone), m_assistMediaIndex(trackNone) {
  // All tracks start switched off: handleFrame() drops a track's frames until enableOneMedia() has
  // set its flag.
  for (auto& e : m_mediaEnabled) e.store(false);
}

COnvifFileStreamSource::~COnvifFileStreamSource() { m_streamSource.reset(); }

void COnvifFileStreamSource::sendEvent(int code, const char* text) {
  if (m_eventProc.empty()) return;
  StreamSvr::StreamEventData data(0, text ? text : "");
  m_eventProc(code, data);
}

// Returns -1 at the first step that fails. A 0 says only that the reader has been started; whether
// an SDP could be made is told by the event initSdp() sends.
int COnvifFileStreamSource::init(const StreamSvr::StreamEventProc& proc) {
  if (proc.empty()) {
    ONVIF_LOG(CModuleLog::levelError, "invalid proc !\n");
    return -1;
  }
  // Kept before the reader starts, since the frames it delivers lead to events sent through this
  // proc.
  m_eventProc = proc;
  // Loaded once, so the pointer tested for null is the one called, even if another callback is
  // registered meanwhile.
  OnvifPlaybackSdpProc app = getRtspSvrConfigOnvifPlaybackSdpProc();
  if (!app) {
    ONVIF_LOG(CModuleLog::levelError, "onvif playback streamsource callback == 0. \n");
    return -1;
  }
  Json::Value description;
  if (app(m_playbackInfo.token, description) != 0) {
    ONVIF_LOG(CModuleLog::levelError, "callback failed, token=%s. \n", m_playbackInfo.token);
    return -1;
  }
  if (getDataSource(description) < 0) {
    ONVIF_LOG(CModuleLog::levelError, "get data source failed!\n");
    return -1;
  }
  if (getFileRange() < 0) {
    ONVIF_LOG(CModuleLog::levelError, "init data source failed.\n");
    return -1;
  }
  ONVIF_LOG(CModuleLog::levelInfo, "COnvifFileStreamSource init finished.\n");
  return 0;
}

int COnvifFileStreamSource::getDataSource(Json::Value& description) {
  if (description.isArray()) {
    // Channels in the description are moved from counting from 1 to counting from the configured
    // start channel: with start 0 the shift is -1 and channel 1 becomes 0, with start 1 nothing
    // changes.
    const int shift = getRtspSvrConfigStartChannel() - 1;
    for (Json::ArrayIndex i = 0; i < description.size() && i < kMaxAdjusted; ++i) {
      Json::Value& element = description[i];
      // Elements that are no objects are left alone, as indexing them by name would be an error in
      // jsoncpp. A missing "Channel" is added as null by the lookup, fails isInt() and stays null.
      if (element.isObject() && element["Channel"].isInt()) element["Channel"] = element["Channel"].asInt() + shift;
    }
  }
  m_streamSource = Component::createComponentObject<Stream::IStreamSource>(
      static_cast<const Json::Value&>(description), "Orvex", Component::ClassID(Media::CLocalFileStream::className()),
      Component::localServerInfo);
  if (!m_streamSource) {
    ONVIF_LOG(CModuleLog::levelError, " create streamsource failed\n\n");
    return -1;
  }
  return 0;
}

int COnvifFileStreamSource::getFileRange() {
  const char* content = m_content.c_str();
  bool ok = true;
  // The end is measured first and the beginning last, so that the reader is back at the start of
  // the recording when it is started below. Each step runs only if the one before it succeeded.
  if (!m_streamSource->seek(0, 2)) {
    ONVIF_LOG(CModuleLog::levelError, "content: %s seek fail\n", redactSecrets(content).c_str());
    ok = false;
  } else if (!m_streamSource->getCurrentTime(m_fileEndTime)) {
    ONVIF_LOG(CModuleLog::levelError, "content: %s getTime fail\n", redactSecrets(content).c_str());
    ok = false;
  } else if (!m_streamSource->seek(0, 0)) {
    ONVIF_LOG(CModuleLog::levelError, "content: %s seek fail\n", redactSecrets(content).c_str());
    ok = false;
  } else if (!m_streamSource->getCurrentTime(m_fileBeginTime)) {
    ONVIF_LOG(CModuleLog::levelError, "content: %s getTime fail\n", redactSecrets(content).c_str());
    // Equal times are accepted and give a duration of 0; only an end before the beginning is
    // refused.
    ok = false;
  } else if (m_fileEndTime < m_fileBeginTime) {
    ONVIF_LOG(CModuleLog::levelError, "invalid time !\n");
    ok = false;
  }
  if (!ok) {
    ONVIF_LOG(CModuleLog::levelError, "get file range failed!\n");
    return -1;
  }
  // The difference in seconds becomes the microseconds getDuration() hands out: 90 seconds give
  // 90000000.
  m_duration = (m_fileEndTime - m_fileBeginTime) * 1000000;
  // This start serves the discovery only. No frame proc is needed yet, because handleFrame() sends
  // nothing to it while m_initFlag says collecting.
  if (!m_streamSource->start(handler())) {
    ONVIF_LOG(CModuleLog::levelError, "IStreamSource start failed\n");
    return -1;
  }
  return 0;
}

int COnvifFileStreamSource::start(const StreamSvr::StreamFrameProc& proc) {
  // Refused during discovery, as initSdp() ends that phase by stopping the reader with the same
  // handler, which would also end a play begun here.
  if (m_initFlag == initCollecting || m_initFlag == initCollecting1 || !m_streamSource) {
    ONVIF_LOG(CModuleLog::levelError, "content:%s stream source has not inited!!\n",
              redactSecrets(m_content.c_str()).c_str());
    return -1;
  }
  // Set before the reader starts, so that the first frame already finds its receiver.
  m_frameProc = proc;
  ONVIF_LOG(CModuleLog::levelInfo, " onvif playback Istreamsource start!\n\n");
  if (!m_streamSource->start(handler())) {
    ONVIF_LOG(CModuleLog::levelError, "IStreamSource start failed\n");
    return -1;
  }
  return 0;
}

int COnvifFileStreamSource::stop() {
  ONVIF_LOG(CModuleLog::levelInfo, "onvif playback IStreamSource stop.\n");
  if (!m_streamSource) {
    ONVIF_LOG(CModuleLog::levelError, "invalid streamsource ptr!\n");
    return -1;
  }
  return m_streamSource->stop(handler()) ? 1 : 0;
}

// Takes 0 to 7, the range handleFrame() checks before it looks up a flag; 8 or -1 is answered with
// -1. The flags are atomic, so tracks can be switched while frames arrive on another thread.
int COnvifFileStreamSource::enableOneMedia(int index) {
  if (index < 0 || index > 7) return -1;
  m_mediaEnabled[index].store(true);
  return 0;
}

int COnvifFileStreamSource::disableOneMedia(int index) {
  if (index < 0 || index > 7) return -1;
  m_mediaEnabled[index].store(false);
  return 0;
}

// Ends the object's life: it was allocated by create(), and the pointer must not be used after
// this call.
void COnvifFileStreamSource::release() {
  // The component goes with the source; stop it first so its thread no longer calls in.
  if (m_streamSource) m_streamSource->stop(handler());
  delete this;
}

// Leaves the calling method with -1 when there is no reader. The methods using it then answer 1 if
// the reader agrees and 0 if it refuses, except seekByTime(). The do-while makes the macro a
// single statement, so it also works after an if without braces.
#define ONVIF_NEED_COMPONENT()                                                                                         \
  do {                                                                                                                 \
    if (!m_streamSource) {                                                                                             \
      ONVIF_LOG(CModuleLog::levelError, "invalid streamsource ptr!\n");                                                \
      return -1;                                                                                                       \
    }                                                                                                                  \
  } while (0)

int COnvifFileStreamSource::pause() {
  ONVIF_NEED_COMPONENT();
  return m_streamSource->pause() ? 1 : 0;
}

int COnvifFileStreamSource::resume() {
  ONVIF_NEED_COMPONENT();
  return m_streamSource->play() ? 1 : 0;
}

int COnvifFileStreamSource::setSpeed(float speed) {
  ONVIF_NEED_COMPONENT();
  return m_streamSource->setSpeed(speed) ? 1 : 0;
}

int COnvifFileStreamSource::seekByTime(const Infra::CTime& time) {
  ONVIF_NEED_COMPONENT();
  // A refused seek fails the play rather than being acknowledged.
  return m_streamSource->seekByTime(time) ? 1 : -1;
}

int COnvifFileStreamSource::stepFrame(int count, int direction) {
  ONVIF_NEED_COMPONENT();
  return m_streamSource->stepFrame(count, direction) ? 1 : 0;
}

int COnvifFileStreamSource::getCurTime(Infra::CTime& time) {
  ONVIF_NEED_COMPONENT();
  return m_streamSource->getCurrentTime(time) ? 1 : 0;
}

int COnvifFileStreamSource::getSpeed(float& speed) {
  ONVIF_NEED_COMPONENT();
  return m_streamSource->getSpeed(speed) ? 1 : 0;
}

// This source is addressed by time. The byte range, byte limit, byte seek and position calls
// answer -1 and leave their output arguments untouched.
int COnvifFileStreamSource::getByteRange(int64_t&, int64_t&) { return -1; }

// Gives the range getFileRange() measured during init(); a later limitByTime() goes to the reader
// and narrows neither this range nor the duration.
int COnvifFileStreamSource::getTimeRange(Infra::CTime& begin, Infra::CTime& end) {
  begin = m_fileBeginTime;
  end = m_fileEndTime;
  return 0;
}

int COnvifFileStreamSource::getDuration(int64_t& microseconds) {
  microseconds = m_duration;
  return 0;
}

int COnvifFileStreamSource::limitByByte(int64_t, int64_t) { return -1; }

int COnvifFileStreamSource::limitByTime(const Infra::CTime& begin, const Infra::CTime& end) {
  ONVIF_NEED_COMPONENT();
  ONVIF_LOG(CModuleLog::levelInfo, "limit startTime: %04d%02d%02dT%02d%02d%02d\n", begin.year, begin.month, begin.day,
            begin.hour, begin.minute, begin.second);
  ONVIF_LOG(CModuleLog::levelInfo, "limit endTime: %04d%02d%02dT%02d%02d%02d\n", end.year, end.month, end.day,
            end.hour, end.minute, end.second);
  return m_streamSource->limit(begin, end) ? 1 : 0;
}

int COnvifFileStreamSource::getPacketType() { return 0; }

// Answers with a bool, so a missing reader is false here and not -1 as in the controls above.
bool COnvifFileStreamSource::restart() {
  if (!m_streamSource) {
    ONVIF_LOG(CModuleLog::levelError, "invalid streamsource ptr!\n");
    return false;
  }
  return m_streamSource->restart();
}

int COnvifFileStreamSource::getPosition(int64_t&) { return -1; }

int COnvifFileStreamSource::seekByByte(int64_t) { return -1; }

// Counts and examines one frame of the discovery phase. The result is 0 while more frames are
// needed, 1 when the SDP can be built from what has been found, and -1 when a frame needed for it
// could not be read.
int COnvifFileStreamSource::discoverStep(StreamSvr::CMediaFrame& frame) {
  const std::string content = redactSecrets(m_content.c_str());
  const char type = frame.getType();
  if (type == 'I') {
    if (!m_videoInfo.ready && initVideoInfo(frame) < 0) {
      ONVIF_LOG(CModuleLog::levelError, "content:%s init video failed!\n", content.c_str());
      return -1;
    }
    // The limit on all frames drops from 100 to the frame rate, about a second of video. At 25
    // frames a second the 26th frame, audio and video together, ends the discovery at the latest.
    m_maxInitFrames = static_cast<int>(m_videoInfo.frameRate);
    ++m_videoFrameCount;
  } else if (type == 'P' || type == 'B') {
    ++m_videoFrameCount;
  } else if (type == 'A') {
    if (!m_audioReady && initAudioInfo(frame) < 0) {
      ONVIF_LOG(CModuleLog::levelError, "content:%s init audio failed!\n", content.c_str());
      return -1;
    }
    ++m_audioFrameCount;
  }
  const int v = m_videoFrameCount;
  const int a = m_audioFrameCount;
  // From the 51st audio frame without any video the recording is taken as audio only.
  if (v == 0 && a > 50) {
    ONVIF_LOG(CModuleLog::levelInfo, "No video!url=%s \n", content.c_str());
    return 1;
  }
  if (v >= 1 && !m_videoInfo.ready && v > 50) {
    ONVIF_LOG(CModuleLog::levelInfo, "No video, acount=%d, ainitflag=%d,url=%s \n", a, m_audioReady ? 1 : 0,
              content.c_str());
    return 1;
  }
  // Bounds the wait for audio once the video is known: the 16th video frame ends it for encodeType
  // 5, the 26th for the others.
  if (v >= 1 && m_videoInfo.ready && v > (m_videoInfo.encodeType == 5 ? 15 : 25)) {
    ONVIF_LOG(CModuleLog::levelInfo, "No audio!url=%s \n", content.c_str());
    return 1;
  }
  if (m_videoInfo.ready && m_audioReady) {
    ONVIF_LOG(CModuleLog::levelInfo, "content:%s onvif streamsource init success!\n", content.c_str());
    return 1;
  }
  // The last resort still answers 1, so initSdp() works with whichever of video and audio is
  // ready.
  if (a + v > m_maxInitFrames) {
    ONVIF_LOG(CModuleLog::levelInfo, "content:%s frame count reach max[%d], we think init finished!\n",
              content.c_str(), m_maxInitFrames);
    return 1;
  }
  return 0;
}

void COnvifFileStreamSource::initSdp(bool ok) {
  const std::string content = redactSecrets(m_content.c_str());
  // Counts only the media sections really added, in the order video, audio. Audio therefore gets
  // position 1 after video but 0 in a recording without video, and the track attribute lands on
  // the right section.
  int position = 0;
  if (ok && m_videoInfo.ready) {
    if (initVideoSdp() < 0) {
      ONVIF_LOG(CModuleLog::levelError, "content:%s init video sdp failed!\n", content.c_str());
      ok = false;
    } else {
      m_sdp->addMediaAttr(position++, "x-onvif-track", "VIDEO001");
      m_videoMediaIndex = trackVideo;
    }
  }
  if (ok && m_audioReady) {
    if (initAudioSdp(0, 0) < 0) {
      ONVIF_LOG(CModuleLog::levelError, "content:%s init audio sdp failed!\n", content.c_str());
      ok = false;
    } else {
      m_sdp->addMediaAttr(position++, "x-onvif-track", "AUDIO001");
      m_audioMediaIndex = trackAudio;
    }
  }
  // The assist section is added last, and also when neither video nor audio was found; only a
  // failure above leaves it out.
  if (ok) {
    initAssistSdp();
    m_assistMediaIndex = trackAssist;
  }
  if (!ok) {
    ONVIF_LOG(CModuleLog::levelWarn, "init sdp failed\n");
    // The flag leaves the collecting state before the event goes out, on both paths, so whoever
    // reacts to the event finds the discovery over.
    m_initFlag = initFailed;
    sendEvent(StreamSvr::streamEventInitFailed, "");
  } else {
    ONVIF_LOG(CModuleLog::levelInfo, "init sdp success\n");
    m_initFlag = initDone;
    sendEvent(StreamSvr::streamEventInitSdpSuccess, m_sdp->getSdp());
  }
  // Runs after failure as well as success, since the reader was started only to look at the first
  // frames.
  m_streamSource->stop(handler());
}

// Entry point for the reader's frames. During discovery they are examined and not passed on;
// afterwards each is matched to its track and handed to the frame proc.
void COnvifFileStreamSource::handleFrame(Memory::CPacket& packet) {
  if (!packet.valid()) {
    ONVIF_LOG(CModuleLog::levelError, "packet is not valid. \n");
    return;
  }
  StreamSvr::CMediaFrame frame(packet);
  const char type = frame.getType();
  if (m_initFlag == initCollecting || m_initFlag == initCollecting1) {
    if (type == 'A' && m_awaitedAudio.empty()) m_awaitedAudio[0] = true;
    const int step = discoverStep(frame);
    // With -1 from discoverStep() initSdp(false) builds nothing and just reports the failure and
    // stops the reader.
    if (step != 0) initSdp(step == 1);
    return;
  }
  // The reader is asked with each frame whether the recording has ended, shown by packet type 1.
  // Neither event returns from here, so the frame that came with it is still passed on below.
  int packetType = 0;
  if (!m_streamSource->getPacketType(packetType)) {
    ONVIF_LOG(CModuleLog::levelError, "IStreamSource do not implement getPacketType()!\n");
    sendEvent(StreamSvr::streamEventInternalError, "");
  } else if (packetType == 1) {
    ONVIF_LOG(CModuleLog::levelInfo, "content:%s play complete!\n", redactSecrets(m_content.c_str()).c_str());
    sendEvent(StreamSvr::streamEventFilePlayComplete, "");
  }
  unsigned int track;
  switch (type) {
  case 'A': track = m_audioMediaIndex; break;
  case 'P':
  case 'I':
  case 'B':
  case 'J': track = m_videoMediaIndex; break;
  default:
    ONVIF_LOG(CModuleLog::levelWarn, "Unknown frame type:%c, will be droped\n", type);
    return;
  }
  // track is unsigned, so a negative index would turn into a huge number and fail the comparison
  // with 8, like any other index without a flag. The frame is also dropped when the track is off
  // or start() has not given a proc.
  if (track < 8 && m_mediaEnabled[track].load() && !m_frameProc.empty()) m_frameProc(static_cast<int>(track), frame);
}

} // namespace StreamApp
} // namespace Orvex
