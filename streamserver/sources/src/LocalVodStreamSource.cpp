/*
 * Plays a recording through a reader that pushes packets, in two phases. init opens the reader,
 * works out the time range and starts it; handleFrame then feeds packets to discoverStep until the
 * formats are known or a frame limit is passed, and initSdp stops the reader and reports the
 * outcome as an event. A later start runs the same reader again with a frame callback, and
 * handleFrame now sorts packets by type onto the enabled tracks. m_initFlag separates the phases,
 * so init has to come first and start has to wait for the event.
 */
#include "StreamApp/LocalVodStreamSource.h"

#include "PlaybackReader.h"

#include "Component/Factory.h"
#include "Manager/DeviceComponents.h"
#include "StreamApp/AudioCodecTables.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/ServerSettings.h"
#include "StreamSvr/RecordingPath.h"

#include <atomic>
#include <cstring>
#include <json/json.h>
#include <new>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

// Takes its log id from this, so it works in member functions but not in the free functions below.
#define VOD_LOG(level, ...) STREAMAPP_LOG_ID(this, (level), __VA_ARGS__)

namespace {

// Atomic, so the getter and setter below can run on different threads without a lock.
std::atomic<int> g_startChannel{0};

} // namespace

int getRtspSvrConfigStartChannel() { return g_startChannel.load(); }
void setRtspSvrConfigStartChannel(int channel) { g_startChannel.store(channel); }

// An empty setting becomes the working directory, because appending "/name" to an empty root would
// point at the top of the file system.
std::string getMediaRoot() {
  const std::string root = getServerSetting(Setting::kMediaRoot);
  return root.empty() ? std::string(".") : root;
}

// Parsing comes first, so content that does not parse yields nullptr without building an object. A
// failed allocation also yields nullptr, and the caller cannot tell the two apart. The object
// lives on the heap and ends with release().
CLocalVodStreamSource* CLocalVodStreamSource::create(const char* content) {
  UrlKeyInfo info;
  if (!parsePlaybackContent(content, info, false)) return nullptr;
  CLocalVodStreamSource* source = new (std::nothrow) CLocalVodStreamSource(content);
  if (source) source->m_playbackInfo = info;
  return source;
}

CLocalVodStreamSource::CLocalVodStreamSource(const char* content)
    : m_content(content), m_maxInitFrames(100), m_noAudioAfterFrames(50), m_videoFrameCount(0), m_audioFrameCount(0),
      m_videoMediaIndex(trackNone), m_audioMediaIndex(trackNone), m_assistMediaIndex(trackNone), m_packetType(0),
      m_formatFetched(0) {
  for (auto& e : m_mediaEnabled) e.store(false);
  // The content can carry credentials, so it reaches the log only through redactSecrets; new log
  // lines need the same treatment.
  VOD_LOG(CModuleLog::levelInfo, "create local vod streamsource ,content:%s create!\n", redactSecrets(content).c_str());
}

CLocalVodStreamSource::~CLocalVodStreamSource() {
  VOD_LOG(CModuleLog::levelInfo, "destroy local vod streamsource ,content:%s destroy!\n",
          redactSecrets(m_content.c_str()).c_str());
  // Gives up the reader while the other members still exist; it was opened with a pointer to this
  // object.
  m_streamSource.reset();
}

// Without a listener the event is dropped silently. A null text is sent as an empty one.
void CLocalVodStreamSource::sendEvent(int code, const char* text) {
  if (m_eventProc.empty()) return;
  StreamSvr::StreamEventData data(0, text ? text : "");
  m_eventProc(code, data);
}

// The end time has to be settled before the reader opens, since both the reader and the clamping
// in getFileRange use it. A request from 10:00:00 with no end becomes 10:00:00 to 12:00:00.
int CLocalVodStreamSource::getDataSource() {
  // No end asked: two hours from the start.
  if (m_playbackInfo.keyType == urlKeyTime && isUnsetTime(m_playbackInfo.endTime))
    m_playbackInfo.endTime = m_playbackInfo.startTime + 7200;
  m_streamSource = openPlaybackReader(this, m_playbackInfo, readerTimeText(m_playbackInfo.endTime));
  if (!m_streamSource) {
    VOD_LOG(CModuleLog::levelError, "create stream source failed!playbackType=%d\n", m_playbackInfo.keyType);
    return -1;
  }
  return 0;
}

// Measures the recording by moving the reader: it seeks to the end and reads the time, then does
// the same at the beginning. The end is taken first so that the reader is left at the beginning.
int CLocalVodStreamSource::getFileRange() {
  const char* content = m_content.c_str();
  if (!m_streamSource->seek(0, 2)) {
    VOD_LOG(CModuleLog::levelError, "content: %s seek end fail\n", redactSecrets(content).c_str());
    return -1;
  }
  if (!m_streamSource->getCurrentTime(m_fileInfo.fileEndTime)) {
    VOD_LOG(CModuleLog::levelError, "content: %s getTime end time fail\n", redactSecrets(content).c_str());
    return -1;
  }
  if (!m_streamSource->seek(0, 0)) {
    VOD_LOG(CModuleLog::levelError, "content: %s seek begin fail\n", redactSecrets(content).c_str());
    return -1;
  }
  if (!m_streamSource->getCurrentTime(m_fileInfo.fileBeginTime)) {
    VOD_LOG(CModuleLog::levelError, "content: %s getTime begin time fail\n", redactSecrets(content).c_str());
    return -1;
  }
  Infra::CTime& begin = m_fileInfo.fileBeginTime;
  Infra::CTime& end = m_fileInfo.fileEndTime;
  if (end < begin) {
    VOD_LOG(CModuleLog::levelError, "invalid time, end_time(%s) < begin_time(%s)!\n", readerTimeText(end).c_str(),
            readerTimeText(begin).c_str());
    return -1;
  }
  // For a request by time, the range shrinks to the part that was asked for. A recording from
  // 10:00 to 11:00 with a request from 10:30 to 12:30 gives 10:30 to 11:00, which is 1800 seconds
  // or 1800000000 microseconds. A requested end before the begin collapses to an empty range.
  if (m_playbackInfo.keyType == urlKeyTime) {
    if (begin < m_playbackInfo.startTime) begin = m_playbackInfo.startTime;
    if (end > m_playbackInfo.endTime) end = m_playbackInfo.endTime < begin ? begin : m_playbackInfo.endTime;
  }
  const int64_t seconds = end - begin;
  // A request that starts after the recording ends makes the difference negative: begin 11:30 and
  // end 11:00 give -1800, stored as a duration of 0.
  m_fileInfo.duration = (seconds > 0 ? seconds : 0) * 1000000;
  return 0;
}

// A return of 0 says only that the reader is running. Whether the recording can be described is
// told later through proc, which is why proc is stored before the reader starts.
int CLocalVodStreamSource::init(const StreamSvr::StreamEventProc& proc) {
  if (proc.empty()) {
    VOD_LOG(CModuleLog::levelError, "invalid proc !\n");
    return -1;
  }
  m_eventProc = proc;
  if (getDataSource() < 0) {
    VOD_LOG(CModuleLog::levelError, "get data source failed!\n");
    return -1;
  }
  if (getFileRange() < 0) {
    VOD_LOG(CModuleLog::levelError, "get file range failed!\n");
    return -1;
  }
  // With an unset begin time there is nothing to seek to, and the reader stays where getFileRange
  // left it, at the beginning.
  if (!isUnsetTime(m_fileInfo.fileBeginTime)) {
    VOD_LOG(CModuleLog::levelInfo, "VodStreamSource init, seekbytime to find first I frame.\n");
    seekByTime(m_fileInfo.fileBeginTime);
  } else {
    VOD_LOG(CModuleLog::levelInfo, "VodStreamSource init, fileInfo begin time is zero, not go to seekbytime.\n");
  }
  if (!m_streamSource->start(handler())) {
    VOD_LOG(CModuleLog::levelError, "IStreamSource start failed\n");
    return -1;
  }
  VOD_LOG(CModuleLog::levelInfo, "CLocalVodStreamSource::init success \n");
  return 0;
}

int CLocalVodStreamSource::start(const StreamSvr::StreamFrameProc& proc) {
  // Refused while discovery is collecting, because handleFrame would use the packets up for the
  // description and pass none of them to proc.
  if (m_initFlag == initCollecting || m_initFlag == initCollecting1 || !m_streamSource) {
    VOD_LOG(CModuleLog::levelError, "content:%s stream source has not inited!!\n", redactSecrets(m_content.c_str()).c_str());
    return -1;
  }
  m_frameProc = proc;
  // A dump is opened only when the configured content matches this source. The object's address in
  // the name keeps sources that exist together apart, and a second start goes on writing to the
  // file already open.
  if (!m_dumpFile) {
    const std::string direct = getWriteDirect();
    if (!direct.empty() && getWriteContent() == m_content && makeDirectories((direct + "/").c_str())) {
      char path[512];
      std::snprintf(path, sizeof path, "%s/playback_enc_%p.dav", direct.c_str(), static_cast<void*>(this));
      m_dumpFile = std::fopen(path, "wb");
      if (!m_dumpFile) {
        VOD_LOG(CModuleLog::levelError, "creat debug file error, path = %s \n", path);
        SetWriteOption(0);
      }
    }
  }
  if (!m_streamSource->start(handler())) {
    VOD_LOG(CModuleLog::levelError, "IStreamSource start failed\n");
    return -1;
  }
  VOD_LOG(CModuleLog::levelInfo, "CLocalVodStreamSource::start success \n");
  return 0;
}

// Harmless before a reader exists, so release can call it on a source whose init failed or never
// ran.
int CLocalVodStreamSource::stop() {
  VOD_LOG(CModuleLog::levelInfo, "CLocalVodStreamSource::stop success \n");
  if (m_streamSource) m_streamSource->stop(handler());
  return 0;
}

// Tracks start disabled, so a client gets no frames of a track until it is enabled here. The flags
// are atomic because handleFrame reads them while frames arrive, and index has to be 0 to 7.
int CLocalVodStreamSource::enableOneMedia(int index) {
  if (index < 0 || index > 7) return -1;
  m_mediaEnabled[index].store(true);
  return 0;
}

int CLocalVodStreamSource::disableOneMedia(int index) {
  if (index < 0 || index > 7) return -1;
  m_mediaEnabled[index].store(false);
  return 0;
}

// The object is gone after this call. The reader is stopped first, since it holds this object's
// handler.
void CLocalVodStreamSource::release() {
  stop();
  delete this;
}

// The playback controls share one pattern: a short-lived CReaderControls wraps the current reader
// for a single call.
int CLocalVodStreamSource::pause() { return CReaderControls(this, m_streamSource).pause(); }
int CLocalVodStreamSource::resume() { return CReaderControls(this, m_streamSource).resume(); }
int CLocalVodStreamSource::setSpeed(float speed) { return CReaderControls(this, m_streamSource).setSpeed(speed); }
int CLocalVodStreamSource::seekByTime(const Infra::CTime& time) {
  return CReaderControls(this, m_streamSource).seekByTime(time);
}
int CLocalVodStreamSource::stepFrame(int count, int direction) {
  return CReaderControls(this, m_streamSource).stepFrame(count, direction);
}
int CLocalVodStreamSource::getCurTime(Infra::CTime& time) { return CReaderControls(this, m_streamSource).getCurTime(time); }
int CLocalVodStreamSource::getSpeed(float& speed) { return CReaderControls(this, m_streamSource).getSpeed(speed); }

int CLocalVodStreamSource::getByteRange(int64_t& begin, int64_t& end) {
  begin = m_fileInfo.beginByte;
  end = m_fileInfo.endByte;
  return 0;
}

// For a request by time this is the clamped range from getFileRange, not the full extent of the
// recording.
int CLocalVodStreamSource::getTimeRange(Infra::CTime& begin, Infra::CTime& end) {
  begin = m_fileInfo.fileBeginTime;
  end = m_fileInfo.fileEndTime;
  return 0;
}

int CLocalVodStreamSource::getDuration(int64_t& microseconds) {
  microseconds = m_fileInfo.duration;
  return 0;
}

// The reader limits by time, so each byte position is turned into a time by seeking there and
// reading the clock. The call therefore moves the reader as a side effect.
int CLocalVodStreamSource::limitByByte(int64_t begin, int64_t end) {
  if (CReaderControls(this, m_streamSource).need() < 0) return -1;
  Infra::CTime times[2];
  const int64_t positions[2] = {begin, end};
  for (int i = 0; i < 2; ++i) {
    m_streamSource->seek(static_cast<int64_t>(static_cast<uint32_t>(positions[i])), 0);
    m_streamSource->getCurrentTime(times[i]);
  }
  VOD_LOG(CModuleLog::levelInfo, "starttime:%s, endtime:%s\n", readerTimeText(times[0]).c_str(), readerTimeText(times[1]).c_str());
  if (!m_streamSource->limit(times[0], times[1])) {
    VOD_LOG(CModuleLog::levelError, "limit Fail\n");
    return -1;
  }
  return 0;
}

int CLocalVodStreamSource::limitByTime(const Infra::CTime&, const Infra::CTime&) { return 0; }

int CLocalVodStreamSource::getPacketType() { return 0; }

int CLocalVodStreamSource::getPosition(int64_t& position) {
  VOD_LOG(CModuleLog::levelWarn, "getPosition() has not been implemented yet, set cur_pos to 0!\n");
  position = 0;
  return 0;
}

// Here 1 means the seek worked and 0 that the reader refused it; -1 means the need() check failed
// before any seek.
int CLocalVodStreamSource::seekByByte(int64_t position) {
  if (CReaderControls(this, m_streamSource).need() < 0) return -1;
  return m_streamSource->seek(static_cast<int64_t>(static_cast<uint32_t>(position)), 0) ? 1 : 0;
}

// True means one thing only: the recording's format says outright that audio is off. False covers
// both audio being on and a format that is missing or incomplete, so the caller must not read it
// as an error.
bool CLocalVodStreamSource::fetchEncodeFormat() {
  Json::Value format;
  if (!m_streamSource->getEncodeFormat(format)) {
    VOD_LOG(CModuleLog::levelWarn, "getEncodeFormat failed!\n");
    return false;
  }
  VOD_LOG(CModuleLog::levelInfo, "getEncodeFormat success!\nformat:\n%s\n", format.toStyledString().c_str());
  const Json::Value& audio = format["Audio"];
  if (format["AudioEnable"].isBool() && format["AudioEnable"].asBool()) {
    const Json::Value& channels = audio["Channels"];
    if (channels.isArray() && !channels.empty()) {
      // Channels beyond the slot array are ignored, which keeps the loop below inside
      // m_audioSlots.
      const int count = static_cast<int>(channels.size()) < audioSlotCount ? static_cast<int>(channels.size())
                                                                          : audioSlotCount;
      m_audioCount = count;
      int encodeType = 7;
      const Json::Value& compression = audio["Compression"];
      audioEncodeTypeFromName(encodeType, compression.isString() ? compression.asCString() : nullptr);
      int devChannels = 0;
      Manager::queryDevAudioIn(&devChannels);
      for (int i = 0; i < count; ++i) {
        AudioSlot& slot = m_audioSlots[i];
        slot.channel = channels[i].isInt() ? channels[i].asInt() : 0;
        slot.valid = true;
        slot.encodeType = encodeType;
        slot.sampleRate = audio["Frequency"].isInt() ? audio["Frequency"].asInt() : 0;
        slot.channels = devChannels;
      }
      m_audioReady = true;
    }
  } else if (format["AudioEnable"].isBool()) {
    VOD_LOG(CModuleLog::levelInfo, "audio unenable!\n");
    return true;
  }
  return false;
}

// Looks at one frame and returns 1 when discovery is finished, -1 when it failed and 0 when more
// frames are needed. The format is asked for once, on the first call.
int CLocalVodStreamSource::discoverStep(StreamSvr::CMediaFrame& frame) {
  const char* content = m_content.c_str();
  if (!m_formatFetched) {
    m_formatFetched = 1;
    // A recording without audio needs nothing more than its video.
    if (fetchEncodeFormat() && m_videoInfo.ready) return 1;
  }
  const char type = frame.getType();
  if (type == 'A') {
    if (!m_audioReady && initAudioInfo(frame) < 0) {
      VOD_LOG(CModuleLog::levelError, "content:%s init audio failed!\n", redactSecrets(content).c_str());
      return -1;
    }
    ++m_audioFrameCount;
  } else if (type == 'I' || type == 'P' || type == 'B') {
    if (type == 'I' && !m_videoInfo.ready) {
      if (initVideoInfo(frame) < 0) {
        VOD_LOG(CModuleLog::levelError, "content:%s init video failed!\n", redactSecrets(content).c_str());
        return -1;
      }
      // A non-zero keptByte replaces the default patience of 50 video frames; with 10, the
      // eleventh video frame without audio ends the wait.
      if (m_videoInfo.keptByte != 0) m_noAudioAfterFrames = m_videoInfo.keptByte;
      // At 25 frames a second this gives 2 * 25 + 50 = 100, the same as the default; a faster
      // recording gets more frames before discovery gives up.
      if (m_videoInfo.frameRate != 0) m_maxInitFrames = 2 * static_cast<int>(m_videoInfo.frameRate) + 50;
    }
    ++m_videoFrameCount;
  }
  const int v = m_videoFrameCount;
  const int a = m_audioFrameCount;
  const bool vr = m_videoInfo.ready;
  const bool ar = m_audioReady;
  // Audio only: the 51st audio frame without any video ends the wait.
  if (v == 0 && a > 50) {
    VOD_LOG(CModuleLog::levelInfo, "No video!url=%s \n", redactSecrets(content).c_str());
    return 1;
  }
  // Video frames came, but none of them gave usable parameters.
  if (v >= 1 && !vr && v > m_noAudioAfterFrames) {
    VOD_LOG(CModuleLog::levelInfo, "No video, acount=%d, ainitflag=%d,url=%s \n", a, ar ? 1 : 0,
            redactSecrets(content).c_str());
    return 1;
  }
  if (v >= 1 && vr && v > m_noAudioAfterFrames && a == 0) {
    VOD_LOG(CModuleLog::levelInfo, "No audio!url=%s \n", redactSecrets(content).c_str());
    return 1;
  }
  if (vr && ar) {
    VOD_LOG(CModuleLog::levelInfo, "content:%s local vod streamsource init success!\n", redactSecrets(content).c_str());
    return 1;
  }
  if (a + v > m_maxInitFrames) {
    VOD_LOG(CModuleLog::levelInfo, "content:%s frame count reach max[%d], we think init finished!\n",
            redactSecrets(content).c_str(), m_maxInitFrames);
    return 1;
  }
  return 0;
}

// Ends discovery. A track whose description fails keeps trackNone while the others go ahead, so
// one bad track does not fail the recording.
void CLocalVodStreamSource::initSdp(bool ok) {
  const char* content = m_content.c_str();
  if (ok) {
    char range[64];
    // The recording's times are whole seconds: its last second holds frames up to that second's end,
    // and a client that stops at the announced end would lose them.
    std::snprintf(range, sizeof range, "npt=0-%f", static_cast<double>(m_fileInfo.duration) / 1000000.0 + 1.0);
    m_sdp->addSessionAttr("range", range);
    if (m_videoInfo.ready) {
      if (initVideoSdp() < 0) {
        VOD_LOG(CModuleLog::levelError, "content:%s init video sdp failed!\n", redactSecrets(content).c_str());
      } else {
        m_videoMediaIndex = trackVideo;
      }
    }
    if (m_audioReady) {
      if (initAudioSdp(0, 0) < 0) {
        VOD_LOG(CModuleLog::levelError, "content:%s init audio sdp failed!\n", redactSecrets(content).c_str());
      } else {
        m_audioMediaIndex = trackAudio;
      }
    }
    initAssistSdp();
    m_assistMediaIndex = trackAssist;
  }
  VOD_LOG(CModuleLog::levelInfo, "CLocalVodStreamSource::init_sdp  m_streamSource->stop\n");
  // Stopped before the event goes out, so that a listener that calls start from inside the event
  // does not have its playback stopped again here.
  m_streamSource->stop(handler());
  if (!ok) {
    VOD_LOG(CModuleLog::levelError, "init sdp failed\n");
    m_initFlag = initFailed;
    sendEvent(StreamSvr::streamEventInitFailed, "");
  } else {
    VOD_LOG(CModuleLog::levelInfo, "init sdp success\n");
    // Set before the event for the same listener: start refuses as long as the flag says
    // collecting.
    m_initFlag = initDone;
    sendEvent(StreamSvr::streamEventInitSdpSuccess, m_sdp->getSdp());
  }
  VOD_LOG(CModuleLog::levelInfo, "CLocalVodStreamSource::init_sdp  m_streamSource->stop end\n");
}

void CLocalVodStreamSource::handleFrame(Memory::CPacket& packet) {
  if (m_initFlag == initFailed) {
    VOD_LOG(CModuleLog::levelError, "m_initFlag failed!\n");
    return;
  }
  const bool discovering = m_initFlag == initCollecting || m_initFlag == initCollecting1;
  if (!packet.valid()) {
    if (discovering) {
      // The recording ended before discovery decided: describe what its frames showed.
      VOD_LOG(CModuleLog::levelInfo, "end of recording during discovery\n");
      initSdp(m_videoInfo.ready || m_audioReady);
      return;
    }
    // An invalid packet after discovery is the normal end only if the last delivered frame was
    // marked 1 by the reader. Without that mark it is reported as an internal error.
    if (m_packetType == 1) {
      VOD_LOG(CModuleLog::levelInfo, "VOD StreamSource playback completed\n");
      sendEvent(StreamSvr::streamEventPlayOver, "");
      return;
    }
    VOD_LOG(CModuleLog::levelError, "invalid packet!\n");
    sendEvent(StreamSvr::streamEventInternalError, "");
    return;
  }
  StreamSvr::CMediaFrame frame(packet);
  const char type = frame.getType();
  if (discovering) {
    VOD_LOG(CModuleLog::levelDebug, "have't init sdp yet\n");
    // Runs ahead of discoverStep, so on the very first packet m_audioCount does not yet reflect
    // the recording's format.
    if (type == 'A' && m_awaitedAudio.empty() && !m_audioReady && m_audioCount == 0) m_awaitedAudio[0] = true;
    const int step = discoverStep(frame);
    if (step != 0) initSdp(step == 1);
    return;
  }
  unsigned int track;
  switch (type) {
  case 'A': track = m_audioMediaIndex; break;
  case 'P':
  case 'I':
  case 'B':
  case 'J': track = m_videoMediaIndex; break;
  case 'X':
  case 'W':
  case 'M': track = m_assistMediaIndex; break;
  default: return;
  }
  // The range test guards the array access, and since track is unsigned it also catches a negative
  // index. Frames of a disabled track stop here and leave m_packetType as it was.
  if (track > 7 || !m_mediaEnabled[track].load()) return;
  // A short write switches the option off, and the next delivered frame then closes the file
  // through the other branch.
  if (getWriteOption() && m_dumpFile) {
    if (std::fwrite(frame.getBuffer(), 1, frame.size(), m_dumpFile) != frame.size()) {
      VOD_LOG(CModuleLog::levelError, "write debug file fail \n");
      SetWriteOption(0);
    }
    std::fflush(m_dumpFile);
  } else if (!getWriteOption()) {
    closeDumpFile();
  }
  // The frame goes out before the completion check, so the last frame reaches the client ahead of
  // the event that ends the file.
  if (!m_frameProc.empty()) m_frameProc(static_cast<int>(track), frame);
  // Cleared first so that a 1 from an earlier frame cannot outlive a failed query and make a later
  // invalid packet look like a normal end.
  m_packetType = 0;
  if (!m_streamSource->getPacketType(m_packetType)) {
    VOD_LOG(CModuleLog::levelError, "IStreamSource do not implement getPacketType()!\n");
    sendEvent(StreamSvr::streamEventInternalError, "");
  } else if (m_packetType == 1) {
    VOD_LOG(CModuleLog::levelInfo, "content:%s play complete!\n", redactSecrets(m_content.c_str()).c_str());
    sendEvent(StreamSvr::streamEventFilePlayComplete, "");
  }
}

} // namespace StreamApp
} // namespace Orvex
