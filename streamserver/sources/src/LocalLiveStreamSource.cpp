/*
 * Turns the output of a channel's local encoders into live tracks described by an SDP. init()
 * attaches to the "Encode" configuration, then creates and starts the enabled encoders. Their
 * first frames feed discovery, which builds the SDP and reports success or failure as an event;
 * after that start() can set the receiver, and frames reach it with a track index. A changed
 * format or configuration starts discovery again. Encoder and configuration threads share the
 * state under m_stateLock, which is released before events and frames are handed out.
 */
#include "StreamApp/LocalLiveStreamSource.h"

#include "Component/Factory.h"
#include "Infra/Time.h"
#include "StreamApp/FrameInfoParser.h"
#include "StreamApp/RtspLog.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

#define LIVE_LOG(level, ...) STREAMAPP_LOG_ID(this, (level), __VA_ARGS__)

namespace {

// One switch for all sources, atomic because encoder threads read it while it may be set. When on,
// takeVideo() stamps pieces with the current time and takeAudio() takes the frame parameter from
// the frame's own bytes.
std::atomic<bool> g_handleLostFrame{false};

// These follow video on track 0 and audio on tracks 1 and 2, as initSdp() hands them out.
const int kAssistTrack = 3;
const int kMetadataTrack = 4;


bool isVideoFrameType(char t) { return t == 'P' || t == 'I' || t == 'B' || t == 'J'; }


} // namespace

void setRtspSvrConfigHandleLostFrame(bool on) { g_handleLostFrame.store(on); }
bool getRtspSvrConfigHandleLostFrame() { return g_handleLostFrame.load(); }

// Callers count channels from 1, while encoders and configuration count from 0: channel 1 is
// stored as 0. Messages and dump names that show the caller's number add the 1 back.
CLocalLiveStreamSource::CLocalLiveStreamSource(int channel, int subtype)
    : m_encrypt(0), m_assistIndex(noTrack), m_assistCount(0), m_metadataIndex(noTrack), m_metadataCount(0),
      m_configSupplier(nullptr), m_encodeChanged(0), m_videoEnable(0), m_audioEnable(0), m_channel(channel - 1),
      m_subtype(subtype), m_svcenable(0) {
  // An open range starting now tells clients that this is a live stream without an end.
  // resetDiscovery() has to add it again to each new SDP.
  m_sdp->addSessionAttr("range", "npt=now-");
  LIVE_LOG(CModuleLog::levelInfo, "create local live streamsource: channel:%d, subtype:%d\n", channel, subtype);
}

// Drops the references without stopping the encoders, which is why release() calls stop() before
// it deletes the object.
CLocalLiveStreamSource::~CLocalLiveStreamSource() {
  LIVE_LOG(CModuleLog::levelInfo, "destroy local live streamsource: channel:%d, subtype:%d\n", m_channel + 1,
           m_subtype);
  m_encodeConfig = Memory::TSharedPtr<IConfigItems>();
  m_videoEnc.videoEnc.reset();
  for (AudioEncRecord& a : m_audioInfo) a.audioEnc.reset();
}

// Call this without m_stateLock held: the receiver may call back into methods that take it.
void CLocalLiveStreamSource::sendEvent(int code, const char* text) {
  if (m_eventProc.empty()) return;
  StreamSvr::StreamEventData data(0, text ? text : "");
  m_eventProc(code, data);
}

// Encoders are made on the configuration's thread and stored under the state lock, which the
// encoder threads hold while they look at them.
bool CLocalLiveStreamSource::createVideoEncoder() {
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    if (m_videoEnc.videoEnc) return true;
  }
  // Made without the lock, so encoder threads are not held up while the component is created.
  Component::TComPtr<Media::IDevVideoEnc> made = Component::createComponentObject<Media::IDevVideoEnc>(
      m_channel, 0, m_subtype, Component::localClassID, Component::localServerInfo);
  Media::IDevVideoEncoder* typed = dynamic_cast<Media::IDevVideoEncoder*>(made.get());
  if (!typed) return false;
  // The object is about to be held by a second pointer while made still holds it and lets go on
  // return, so the stored one gets a reference of its own.
  typed->addRef();
  std::lock_guard<std::mutex> state(m_stateLock);
  m_videoEnc.videoEnc = Component::TComPtr<Media::IDevVideoEncoder>(typed);
  return true;
}

// The slot is an audio input, 0 or 1, and not a track: with m_channel 0, slot 1 asks for the audio
// encoder of channel 1. Callers keep to these two values, as nothing here checks the index.
bool CLocalLiveStreamSource::createAudioEncoder(int slot) {
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    if (m_audioInfo[slot].audioEnc) return true;
  }
  Component::TComPtr<Media::IDevAudioEnc> made = Component::createComponentObject<Media::IDevAudioEnc>(
      m_channel + slot, m_subtype, Component::localClassID, Component::localServerInfo);
  Media::IDevAudioEncoder* typed = dynamic_cast<Media::IDevAudioEncoder*>(made.get());
  if (!typed) return false;
  typed->addRef();
  std::lock_guard<std::mutex> state(m_stateLock);
  m_audioInfo[slot].audioEnc = Component::TComPtr<Media::IDevAudioEncoder>(typed);
  return true;
}

int CLocalLiveStreamSource::init(const StreamSvr::StreamEventProc& proc) {
  if (proc.empty()) {
    LIVE_LOG(CModuleLog::levelError, "invalid proc !\n");
    return -1;
  }
  // Stored before any encoder starts, because discovery runs on the encoders' threads and may
  // raise its event before init() returns.
  m_eventProc = proc;
  if (init_local_encoder() < 0) {
    LIVE_LOG(CModuleLog::levelError, "init_local_encoder failed!\n");
    return -1;
  }
  if (m_videoEnc.videoEnc) {
    const bool ret = m_videoEnc.videoEnc->start(videoProc());
    LIVE_LOG(CModuleLog::levelInfo, "m_videoInfo.videoEnc->start, ret = %d!\n", ret ? 1 : 0);
    setIFrame();
  }
  for (int i = 0; i < 2; ++i) {
    if (!m_audioInfo[i].audioEnc) continue;
    const bool ret = m_audioInfo[i].audioEnc->start(audioProc());
    LIVE_LOG(CModuleLog::levelInfo, "m_audioInfo[%d].audioEnc->start, ret = %d!\n", i, ret ? 1 : 0);
  }
  return 0;
}

// Gets the configuration, makes the encoders it asks for and fails when none came into being.
// Starting them is left to init().
int CLocalLiveStreamSource::init_local_encoder() {
  CConfigSupplier* supplier = CConfigSupplier::create();
  if (!supplier) {
    LIVE_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> create config failed!\n", m_channel, m_subtype);
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(m_configLock);
    m_configSupplier = supplier;
  }
  // The enable flags and audio slots read below are filled by onEncode(), so it has to be attached
  // before initConfig() runs.
  CConfigSupplier::attachConfigProc(supplier, "Encode", ConfigChangeProc(&CLocalLiveStreamSource::onEncode, this));
  if (CConfigSupplier::initConfig("Encode", supplier) < 0) {
    LIVE_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> init config failed!\n", m_channel, m_subtype);
    return -1;
  }
  bool video = false;
  // The wishes are copied under the lock and acted on after it is released, since the create
  // functions lock m_stateLock themselves and a std::mutex cannot be locked twice by one thread.
  bool audioInputs[2] = {false, false};
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    video = m_videoEnable;
    for (int i = 0; m_audioEnable && i < m_audioCount && i < audioSlotCount; ++i) {
      const int c = m_audioSlots[i].channel;
      if (c == 0 || c == 1) audioInputs[c] = true;
    }
  }
  if (video) createVideoEncoder();
  for (int c = 0; c < 2; ++c)
    if (audioInputs[c]) createAudioEncoder(c);
  std::lock_guard<std::mutex> state(m_stateLock);
  if (!m_videoEnc.videoEnc && !m_audioInfo[0].audioEnc && !m_audioInfo[1].audioEnc) {
    LIVE_LOG(CModuleLog::levelError, "create encoder failed: channel:%d subtype:%d\n", m_channel, m_subtype);
    return -1;
  }
  // Just the inputs that got an encoder are awaited; another one would never deliver a frame.
  if (m_audioInfo[0].audioEnc) m_awaitedAudio[0] = true;
  if (m_audioInfo[1].audioEnc) m_awaitedAudio[1] = true;
  return 0;
}

// Takes a new configuration in three stages: compare it with the held one under the lock, start or
// stop encoders without the lock, then lock again to restart discovery. The item parameter keeps
// next valid throughout.
void CLocalLiveStreamSource::onEncode(const char* name, Memory::TSharedPtr<IConfigItems> item) {
  if (!name || std::strcmp(name, "Encode") != 0) {
    LIVE_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> config invalid, expect:%s, actual:%s\n", m_channel,
             m_subtype, "Encode", name ? name : "");
    return;
  }
  const CEncodeConfig* next = dynamic_cast<const CEncodeConfig*>(item.get());
  // The subtype indexes m_streamEnable, so it is checked before the first access. An item of
  // another type gives null from the cast and is ignored.
  if (!next || m_subtype < 0 || m_subtype >= CEncodeConfig::streamPairs) return;
  const StreamEnable& pair = next->m_streamEnable[m_subtype];
  LIVE_LOG(CModuleLog::levelInfo, "newEncode->m_channelNo=%d, m_channel=%d, video enable=%d, audio enable=%d\n",
           next->m_channelNo, m_channel, pair.videoEnable, pair.audioEnable);
  if (next->m_channelNo != m_channel) {
    LIVE_LOG(CModuleLog::levelInfo, "channel is not same, m_channelNo=%d, m_channel=%d \n", next->m_channelNo,
             m_channel);
    return;
  }
  // Encoders start and stop outside the state lock: stopping one waits for its thread, which may
  // itself be waiting for the lock.
  bool videoChange = false;
  bool audioChange = false;
  bool videoOn = false;
  bool audioOn = false;
  int count = 0;
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    m_videoEnable = pair.videoEnable;
    m_audioEnable = pair.audioEnable;
    m_svcenable = next->m_svcFlag;
    LIVE_LOG(CModuleLog::levelInfo, "m_svcenable=%d \n", m_svcenable);
    count = next->m_audioChannelNum;
    // The count comes from the configuration and bounds loops over two arrays of separate sizes,
    // so it is cut to the smaller of both. A negative count becomes 0.
    if (count < 0) count = 0;
    if (count > audioSlotCount) count = audioSlotCount;
    if (count > CEncodeConfig::maxAudioChannels) count = CEncodeConfig::maxAudioChannels;
    m_audioCount = count;
    for (int i = 0; i < count; ++i) {
      m_audioSlots[i].channel = next->m_audioChannels[i];
      m_audioSlots[i].valid = true;
    }

    // The first configuration arrives while init_local_encoder() is still at work. It is just
    // stored, as that function creates the encoders afterwards from the values set above.
    const bool discovering = m_initFlag == initCollecting || m_initFlag == initCollecting1;
    if (discovering && !m_encodeConfig) {
      m_encodeConfig = item;
      LIVE_LOG(CModuleLog::levelInfo, "first set config .\n");
      return;
    }
    // The previous item stays alive until the comparison below is done.
    const Memory::TSharedPtr<IConfigItems> previous = m_encodeConfig;
    const CEncodeConfig* held = dynamic_cast<const CEncodeConfig*>(previous.get());
    m_encodeConfig = item;
    if (held) {
      const StreamEnable& old = held->m_streamEnable[m_subtype];
      if (old.videoEnable != pair.videoEnable) {
        videoChange = true;
        LIVE_LOG(CModuleLog::levelInfo, "<channel:%d,subtype:%d> video encode exchange, Enable=%d !\n", m_channel,
                 m_subtype, pair.videoEnable);
      }
      if (old.audioEnable != pair.audioEnable) {
        audioChange = true;
        LIVE_LOG(CModuleLog::levelInfo, "<channel:%d,subtype:%d> audio encode exchange!\n", m_channel, m_subtype);
      } else if (held->m_audioChannelNum != next->m_audioChannelNum) {
        audioChange = true;
        LIVE_LOG(CModuleLog::levelInfo, "<channel:%d,subtype:%d> the channelcount of audio channelinfo exchange!\n",
                 m_channel, m_subtype);
      } else {
        for (int i = 0; i < count; ++i) {
          if (held->m_audioChannels[i] != next->m_audioChannels[i]) {
            audioChange = true;
            LIVE_LOG(CModuleLog::levelInfo, "<channel:%d,subtype:%d> the channelinfo of audio channelinfo exchange!\n",
                     m_channel, m_subtype);
            break;
          }
        }
      }
    } else {
      // Nothing held to compare with: treat everything as new.
      videoChange = audioChange = true;
    }
    if (!videoChange && !audioChange) {
      LIVE_LOG(CModuleLog::levelInfo, "have not change. \n");
      return;
    }
    if (discovering)
      LIVE_LOG(CModuleLog::levelWarn, "<channel:%d,subtype:%d> encode exchange in init processing sdp!\n", m_channel,
               m_subtype);
    // Copied while the lock is held, because the encoder work below runs without it.
    videoOn = m_videoEnable;
    audioOn = m_audioEnable;
  }
  if (videoChange) {
    if (!videoOn) {
      if (m_videoEnc.videoEnc) {
        const bool ret = m_videoEnc.videoEnc->stop(videoProc());
        LIVE_LOG(CModuleLog::levelInfo, "video encode disable, ret = %d \n", ret ? 1 : 0);
      }
    } else if (createVideoEncoder()) {
      const bool ret = m_videoEnc.videoEnc->start(videoProc());
      LIVE_LOG(CModuleLog::levelInfo, "video encode enable, ret = %d \n", ret ? 1 : 0);
    }
  }
  if (audioChange) {
    for (int s = 0; s < 2; ++s) {
      bool wanted = false;
      // An input is wanted when audio is on and it appears in the channel list. With the list {1},
      // input 0 is stopped if it has an encoder and input 1 is created if needed and started.
      for (int i = 0; audioOn && i < count; ++i) wanted = wanted || next->m_audioChannels[i] == s;
      if (wanted) {
        if (createAudioEncoder(s)) {
          const bool ret = m_audioInfo[s].audioEnc->start(audioProc());
          LIVE_LOG(CModuleLog::levelInfo, "audio[%d] encode enable, ret = %d \n", s, ret ? 1 : 0);
        }
      } else if (m_audioInfo[s].audioEnc) {
        const bool ret = m_audioInfo[s].audioEnc->stop(audioProc());
        LIVE_LOG(CModuleLog::levelInfo, "audio[%d] encode disable, ret = %d \n", s, ret ? 1 : 0);
      }
    }
  }
  // Done after the encoders have changed, because the awaited inputs are derived from the encoders
  // that exist now. The next completed discovery is then reported as an SDP change.
  std::lock_guard<std::mutex> state(m_stateLock);
  resetDiscovery();
  m_initFlag = initRecollecting;
}

// Callers hold m_stateLock and set m_initFlag to initRecollecting right afterwards. The awaited
// inputs are built anew, so one added by the last configuration is included.
void CLocalLiveStreamSource::resetDiscovery() {
  resetSdp();
  m_sdp->addSessionAttr("range", "npt=now-");
  m_awaitedAudio.clear();
  if (m_audioInfo[0].audioEnc) m_awaitedAudio[0] = true;
  if (m_audioInfo[1].audioEnc) m_awaitedAudio[1] = true;
}

int CLocalLiveStreamSource::start(const StreamSvr::StreamFrameProc& proc) {
  if (proc.empty()) {
    LIVE_LOG(CModuleLog::levelError, "invalid proc !\n");
    return -1;
  }
  // Until discovery has ended there are no settled track indexes to deliver under, so a receiver
  // is refused.
  if (m_initFlag == initCollecting || m_initFlag == initCollecting1) {
    LIVE_LOG(CModuleLog::levelError, "<channel:%d subtype:%d> stream source has not inited!!\n", m_channel,
             m_subtype);
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(m_procLock);
    m_frameProc = proc;
  }
  setIFrame();
  return 0;
}

void CLocalLiveStreamSource::stop_all_encoder() {
  LIVE_LOG(CModuleLog::levelInfo, "CLocalLiveStreamSource::stop_all_encoder. \n");
  if (m_videoEnc.videoEnc) m_videoEnc.videoEnc->stop(videoProc());
  for (AudioEncRecord& a : m_audioInfo)
    if (a.audioEnc) a.audioEnc->stop(audioProc());
}

// The supplier is taken out under its lock, so a second call finds null and does not destroy it
// again. The configuration is detached before the encoders stop; otherwise a late change could
// start one again.
int CLocalLiveStreamSource::stop() {
  CConfigSupplier* supplier = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_configLock);
    supplier = m_configSupplier;
    m_configSupplier = nullptr;
  }
  if (supplier) {
    CConfigSupplier::detachConfigProc(ConfigChangeProc(&CLocalLiveStreamSource::onEncode, this), "Encode", supplier);
    CConfigSupplier::destroy(supplier);
  }
  stop_all_encoder();
  return 0;
}

// Having no video encoder counts as success, since a source may carry audio alone.
int CLocalLiveStreamSource::setIFrame() {
  if (!m_videoEnc.videoEnc) return 0;
  if (m_videoEnc.videoEnc->setIFrame() != 1) {
    LIVE_LOG(CModuleLog::levelError, "set I frame failed! \n");
    return -1;
  }
  return 0;
}

// Counts the users of each track. The back channel has no counter and is simply accepted.
// takeVideo() drops private frames while both the assist and the metadata counts are 0.
int CLocalLiveStreamSource::enableOneMedia(int index) {
  LIVE_LOG(CModuleLog::levelInfo, "CLocalLiveStreamSource::enableOneMedia, mediaIndex:%d\n", index);
  if (index == backChannelTrack) {
    LIVE_LOG(CModuleLog::levelInfo, "enableOneMedia TrackBackAudioChan \n");
    return 0;
  }
  std::lock_guard<std::mutex> state(m_stateLock);
  if (index == m_videoEnc.mediaIndex) ++m_videoEnc.count;
  else if (index == m_audioInfo[0].meidaIndex) ++m_audioInfo[0].count;
  else if (index == m_audioInfo[1].meidaIndex) ++m_audioInfo[1].count;
  else if (index == m_assistIndex) ++m_assistCount;
  else if (index == m_metadataIndex) ++m_metadataCount;
  else {
    LIVE_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> can't find mediaIndex:%d\n", m_channel, m_subtype,
             index);
    return -1;
  }
  return 0;
}

namespace {
void decrementIfPositive(std::atomic<int>& count) {
  int v = count.load();
  // A failed exchange loads the current value into v and the test runs again, so the count cannot
  // fall below 0. Two calls on a count of 1 leave 0, not -1.
  while (v > 0 && !count.compare_exchange_weak(v, v - 1)) {
  }
}
} // namespace

int CLocalLiveStreamSource::disableOneMedia(int index) {
  LIVE_LOG(CModuleLog::levelInfo, "CLocalLiveStreamSource::disableOneMedia, mediaIndex:%d\n", index);
  if (index == backChannelTrack) {
    LIVE_LOG(CModuleLog::levelInfo, "disableOneMedia TrackBackAudioChan \n");
    return 0;
  }
  std::lock_guard<std::mutex> state(m_stateLock);
  if (index == m_videoEnc.mediaIndex) decrementIfPositive(m_videoEnc.count);
  else if (index == m_audioInfo[0].meidaIndex) decrementIfPositive(m_audioInfo[0].count);
  else if (index == m_audioInfo[1].meidaIndex) decrementIfPositive(m_audioInfo[1].count);
  else if (index == m_assistIndex) decrementIfPositive(m_assistCount);
  else if (index == m_metadataIndex) decrementIfPositive(m_metadataCount);
  else {
    LIVE_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> can't find mediaIndex:%d\n", m_channel, m_subtype,
             index);
    return -1;
  }
  return 0;
}

// The object is gone when this returns, so it must have been made with new and may not be used by
// the caller afterwards.
void CLocalLiveStreamSource::release() {
  stop();
  delete this;
}

int CLocalLiveStreamSource::discoverStep(const StreamSvr::CMediaFrame& frame) {
  const char type = frame.getType();
  if (type == 'I' || type == 'J') {
    if (!m_videoEnable) {
      LIVE_LOG(CModuleLog::levelWarn, "<channel:%d subtype:%d> video enable false!\n", m_channel, m_subtype);
      return -1;
    }
    if (!m_videoInfo.ready && initVideoInfo(frame) < 0) {
      LIVE_LOG(CModuleLog::levelError, "<channel:%d subtype:%d> init video failed!\n", m_channel, m_subtype);
      return -1;
    }
  } else if (type == 'A') {
    if (!m_audioEnable) {
      LIVE_LOG(CModuleLog::levelWarn, "<channel:%d subtype:%d> audio enable false!\n", m_channel, m_subtype);
      return -1;
    }
    if (!m_audioReady && initAudioInfo(frame) < 0) {
      LIVE_LOG(CModuleLog::levelError, "<channel:%d subtype:%d> init audio failed!\n", m_channel, m_subtype);
      return -1;
    }
  }
  // Audio that no encoder delivers (enabled without a configured input) would hold discovery forever.
  const bool audioExpected = m_audioEnable && (m_audioInfo[0].audioEnc || m_audioInfo[1].audioEnc);
  if (m_videoEnable && audioExpected) return m_videoInfo.ready && m_audioReady ? 1 : 0;
  if (m_videoEnable) return m_videoInfo.ready ? 1 : 0;
  if (audioExpected) return m_audioReady ? 1 : 0;
  return 0;
}

// Does nothing until discoverStep() reports 1, then writes the media sections and assigns their
// track indexes. The order matters: video, audio, assist, metadata, back channel.
int CLocalLiveStreamSource::initSdp(const StreamSvr::CMediaFrame& frame) {
  const int step = discoverStep(frame);
  if (step != 1) return step;
  int result = 1;
  bool videoOk = true;
  if (m_videoEnable) {
    if (initVideoSdp() < 0) {
      LIVE_LOG(CModuleLog::levelError, "<channel:%d subtype:%d> init video sdp failed!\n", m_channel, m_subtype);
      result = -1;
      videoOk = false;
    } else {
      m_videoEnc.mediaIndex = 0;
    }
  }
  if (videoOk && m_audioEnable) {
    for (int i = 0; i < m_audioCount && i < audioSlotCount; ++i) {
      const AudioSlot& slot = m_audioSlots[i];
      const int c = slot.channel;
      // An input without an encoder (a channel without sound) has no track, as discovery awaits none.
      if (slot.valid && (c == 0 || c == 1) && i <= 1 && m_audioInfo[c].audioEnc) {
        if (initAudioSdp(i, c) < 0) {
          LIVE_LOG(CModuleLog::levelError, "<channel:%d subtype:%d> init audio sdp failed!\n", m_channel, m_subtype);
          result = -1;
          break;
        }
        // The track follows the position in the slot list, while the record belongs to the input.
        // With slots naming inputs 1 and 0, input 1 gets track 1 and input 0 gets track 2.
        m_audioInfo[c].meidaIndex = i + 1;
        LIVE_LOG(CModuleLog::levelInfo, "<m_audioInfo[%d].meidaIndex:%d > \n", c, i + 1);
      } else {
        LIVE_LOG(CModuleLog::levelWarn, "<channel:%d subtype:%d> init audio sdp warning !, audio=%d, i=%d \n",
                 m_channel, m_subtype, c, i);
      }
    }
  }
  initAssistSdp();
  m_assistIndex = kAssistTrack;
  initMetadataSdp();
  m_metadataIndex = kMetadataTrack;
  initBackChannelSdp();
  return result;
}

// Records the outcome in news instead of sending it, because the caller holds m_stateLock. A
// result of 0 leaves both the flag and news as they were, and the next frame tries again.
void CLocalLiveStreamSource::discover(const StreamSvr::CMediaFrame& frame, Announcement& news) {
  // Read before m_initFlag is overwritten below; it decides between the first-success event and
  // the change event.
  const bool again = m_initFlag == initRecollecting;
  const int r = initSdp(frame);
  if (r < 0) {
    if (again) LIVE_LOG(CModuleLog::levelError, "update sdp error !\n");
    m_initFlag = initFailed;
    news.code = StreamSvr::streamEventInitFailed;
    news.text.clear();
  } else if (r == 1) {
    m_initFlag = initDone;
    news.code = again ? StreamSvr::streamEventInitSdpChange : StreamSvr::streamEventInitSdpSuccess;
    news.text = m_sdp->getSdp();
  }
}

void CLocalLiveStreamSource::announce(const Announcement& news) {
  if (news.code != Announcement::none) sendEvent(news.code, news.text.c_str());
}

// Compares a frame's own header with the format the SDP was built from and returns -1 when they
// differ or the header cannot be read. The caller then restarts discovery. For video the codec,
// width and height count: going from 1920x1080 to 1280x720 is a change, a new frame rate alone is
// not.
int CLocalLiveStreamSource::checkFormat(const StreamSvr::CMediaFrame& frame, bool audio) {
  const unsigned char* data = frame.getBuffer();
  const int length = headerLength(frame);
  if (audio) {
    AudioDescription parsed;
    if (length < 0 || parseAudioInfo(this, data, length, parsed) < 0) {
      LIVE_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> parser audio failed!\n", m_channel, m_subtype);
      m_encodeChanged = 1;
    } else {
      for (int i = 0; i < m_audioCount && i < audioSlotCount; ++i) {
        for (int k = 0; k < parsed.count && k < audioSlotCount; ++k) {
          const AudioSlot& p = parsed.entries[k];
          // Entries are matched by channel number, as their positions in the two lists may differ.
          // A slot the frame does not mention is left unjudged.
          if (p.channel != m_audioSlots[i].channel) continue;
          if (p.encodeType != m_audioSlots[i].encodeType || p.sampleRate != m_audioSlots[i].sampleRate) {
            LIVE_LOG(CModuleLog::levelWarn, " <channel:%d, subtype:%d> audio encode exchange!\n", m_channel,
                     m_subtype);
            m_encodeChanged = 1;
          }
        }
      }
    }
  } else {
    VideoDescription parsed;
    if (length < 0 || parseVideoInfo(data, parsed, this, length) < 0) {
      LIVE_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> parser video failed!\n", m_channel, m_subtype);
      m_encodeChanged = 1;
    } else if (parsed.encodeType != m_videoInfo.encodeType || parsed.width != m_videoInfo.width ||
               parsed.height != m_videoInfo.height) {
      LIVE_LOG(CModuleLog::levelWarn, "<channel:%d, subtype:%d> video encode exchange!\n", m_channel, m_subtype);
      m_encodeChanged = 1;
    }
  }
  if (m_encodeChanged) {
    // Cleared at once, so that one difference does not condemn the next frame as well.
    m_encodeChanged = 0;
    return -1;
  }
  return 0;
}

// B and P frames get 2, or with m_svcenable their layer plus 1: layers 0 to 3 give 1 to 4, and a
// higher layer falls back to 2. Everything else, missing attributes included, gets 1.
int CLocalLiveStreamSource::get_video_level(const uint8_t* attributes) const {
  if (!attributes) return 1;
  const char kind = static_cast<char>(attributes[Stream::CMediaFrame::offMediaKind]);
  const char type = static_cast<char>(attributes[Stream::CMediaFrame::offVideoFrameType]);
  if (kind == 'V' && (type == 'B' || type == 'P')) {
    if (!m_svcenable) return 2;
    const int layer = attributes[Media::attrScalableLayer];
    return layer <= 3 ? layer + 1 : 2;
  }
  return 1;
}

// Runs for each frame with m_stateLock held, which also guards m_dumpFile. The file is opened at
// the first matching frame and closed at the first frame after the option is turned off.
void CLocalLiveStreamSource::dumpFrame(const StreamSvr::CMediaFrame& frame) {
  if (!getWriteOption()) {
    closeDumpFile();
    return;
  }
  if (!m_dumpFile) {
    // The selector names the stream to dump: this channel, this stream type, encrypted or not.
    const std::string content = getWriteContent();
    const size_t at = content.find("cam/realmonitor?");
    char channel[32];
    char subtype[32];
    std::snprintf(channel, sizeof channel, "channel=%d", m_channel + 1);
    std::snprintf(subtype, sizeof subtype, "subtype=%d", m_subtype);
    // Each search starts where the one before matched, so the selector must name the channel
    // before the subtype, as in "cam/realmonitor?channel=1&subtype=0". A missing part leaves npos,
    // and nothing is dumped.
    const size_t c = at == std::string::npos ? std::string::npos : content.find(channel, at);
    const size_t s = c == std::string::npos ? std::string::npos : content.find(subtype, c);
    const bool encrypt = content.find("encrypt") != std::string::npos;
    if (s == std::string::npos || encrypt != (m_encrypt != 0)) return;
    const std::string direct = getWriteDirect();
    char path[512];
    // The object's address is part of the name, so two live sources of the same channel and
    // subtype write to separate files.
    std::snprintf(path, sizeof path, "%s/realmonitor_%d_%d_%p.dav", direct.c_str(), m_channel + 1, m_subtype,
                  static_cast<void*>(this));
    if (direct.empty() || !makeDirectories((direct + "/").c_str()) || !(m_dumpFile = std::fopen(path, "wb"))) {
      LIVE_LOG(CModuleLog::levelError, "creat debug file error, path = %s \n", path);
      // Turning the option off here keeps a bad path from being tried and logged again with each
      // frame.
      SetWriteOption(0);
      return;
    }
  }
  if (std::fwrite(frame.getBuffer(), 1, frame.size(), m_dumpFile) != frame.size()) {
    LIVE_LOG(CModuleLog::levelError, "write debug file fail \n");
    SetWriteOption(0);
  }
  std::fflush(m_dumpFile);
}

// The receiver is copied under m_procLock and called after the lock is released, so it may call
// start() itself without blocking. A frame already on its way can still reach the previous
// receiver.
void CLocalLiveStreamSource::deliver(int index, StreamSvr::CMediaFrame& frame) {
  StreamSvr::StreamFrameProc proc;
  {
    std::lock_guard<std::mutex> guard(m_procLock);
    proc = m_frameProc;
  }
  if (proc.empty()) return;
  if (index >= 8) {
    LIVE_LOG(CModuleLog::levelError, "mediaIndex(%d) is too large \n", index);
    return;
  }
  if (index < 0) return;
  proc(index, frame);
}

// The event goes out before the frame, so a receiver learns of a changed SDP before it gets the
// first frame that belongs to it.
void CLocalLiveStreamSource::on_video_proc(Memory::CPacket& packet) {
  StreamSvr::CMediaFrame frame;
  Announcement news;
  const int index = takeVideo(packet, frame, news);
  announce(news);
  if (index != noTrack) deliver(index, frame);
}

// Under the state lock: the audio encoders' threads and configuration changes share it.
int CLocalLiveStreamSource::takeVideo(Memory::CPacket& packet, StreamSvr::CMediaFrame& frame, Announcement& news) {
  std::lock_guard<std::mutex> state(m_stateLock);
  if (m_initFlag == initFailed) return noTrack;
  // The attribute offsets read below lie in the extension buffer, so a packet with a missing or
  // short one is dropped first.
  if (!packet.valid() || !packet.getExtBuffer() || packet.getExtSize() < Stream::CMediaFrame::attributeSize) {
    LIVE_LOG(CModuleLog::levelWarn, "invalid frame, igored.\n");
    return noTrack;
  }
  Stream::CMediaFrame piece(packet);
  if (getRtspSvrConfigHandleLostFrame()) piece.setStamp(Infra::CTime::getCurrentMilliSecond(), 0);
  const uint8_t* attributes = packet.getExtBuffer();
  const char kind = static_cast<char>(attributes[Stream::CMediaFrame::offMediaKind]);
  const char type = static_cast<char>(attributes[Stream::CMediaFrame::offVideoFrameType]);
  if (kind != 'V' && kind != 'X') {
    LIVE_LOG(CModuleLog::levelWarn, "invalid video type:%c\n", kind);
    return noTrack;
  }
  // Private data is dropped before assembly while nobody has enabled the assist or metadata track.
  if (m_assistCount.load() == 0 && m_metadataCount.load() == 0 &&
      (kind == 'X' || type == 'W' || type == 'M' || type == 'G'))
    return noTrack;
  // A packet may be just a piece of a frame; anything but 1 means there is no whole frame to pass
  // on yet.
  if (assembleFrame(attributes, piece) != 1) return noTrack;
  frame = m_videoInfo.assembled;
  dumpFrame(frame);
  // During the first discovery frames serve to build the SDP and are not delivered. In a later one
  // they go on through the checks below, unless discovery fails.
  if (m_initFlag == initCollecting || m_initFlag == initCollecting1) {
    discover(frame, news);
    return noTrack;
  }
  if (m_initFlag == initRecollecting) discover(frame, news);
  if (m_initFlag == initFailed) return noTrack;
  // Private frames carry no video description: checking them would restart discovery each time.
  const bool privateFrame = kind == 'X' || type == 'W' || type == 'M' || type == 'G';
  if (!privateFrame && checkFormat(frame, false) < 0) {
    resetDiscovery();
    m_initFlag = initRecollecting;
    m_videoInfo.ready = false;
    LIVE_LOG(CModuleLog::levelWarn, "video encode format exchange!\n");
    return noTrack;
  }
  // The attributes of the assembled frame are preferred, as those at hand belong to its last piece
  // alone.
  const uint8_t* whole = frame.getStreamFrame().getExtBuffer();
  frame.setUserValue(get_video_level(whole ? whole : attributes));
  const char frameType = frame.getType();
  if (isVideoFrameType(frameType)) return m_videoEnc.mediaIndex;
  // Private frames are split by byte 5: 0x0D goes to the metadata track, the rest to the assist
  // track. The size test comes first, so a short frame is not read past its end.
  return frame.size() > 5 && frame.getBuffer()[5] == 0x0D ? m_metadataIndex : m_assistIndex;
}

void CLocalLiveStreamSource::on_audio_proc(int input, Memory::CPacket& packet) {
  StreamSvr::CMediaFrame frame;
  Announcement news;
  const int index = takeAudio(input, packet, frame, news);
  announce(news);
  if (index != noTrack) deliver(index, frame);
}

// The audio counterpart of takeVideo(), under the same lock and with the same discovery states,
// but each packet is taken as a whole frame.
int CLocalLiveStreamSource::takeAudio(int input, Memory::CPacket& packet, StreamSvr::CMediaFrame& frame,
                                      Announcement& news) {
  std::lock_guard<std::mutex> state(m_stateLock);
  if (m_initFlag == initFailed) return noTrack;
  if (!packet.valid()) {
    LIVE_LOG(CModuleLog::levelWarn, "invalid frame, igored\n");
    return noTrack;
  }
  frame = StreamSvr::CMediaFrame(packet);
  if (getRtspSvrConfigHandleLostFrame() && frame.size() >= 12) {
    const uint8_t* b = frame.getBuffer();
    // Four bytes, low byte first: 78 56 34 12 gives 0x12345678. The top byte is made unsigned
    // before the shift, since a value of 0x80 or more would not fit a signed int.
    frame.setFrameParam(static_cast<int>(b[8] | (b[9] << 8) | (b[10] << 16) | (static_cast<uint32_t>(b[11]) << 24)));
  }
  dumpFrame(frame);
  if (frame.getType() != 'A') return noTrack;
  if (m_initFlag == initCollecting || m_initFlag == initCollecting1) {
    discover(frame, news);
    return noTrack;
  }
  if (m_initFlag == initRecollecting) discover(frame, news);
  if (m_initFlag == initFailed) return noTrack;
  if (checkFormat(frame, true) < 0) {
    resetDiscovery();
    m_initFlag = initRecollecting;
    // Lets initAudioInfo() run again on the next audio frame, so that the new format is taken
    // over.
    m_audioReady = false;
    LIVE_LOG(CModuleLog::levelWarn, "audio encode format exchange!\n");
    return noTrack;
  }
  frame.setUserValue(-11);
  // The two inputs are told apart on the first channel alone; on other channels the frame goes to
  // the track of record 0.
  const int k = m_channel == 0 && (input == 0 || input == 1) ? input : 0;
  return m_audioInfo[k].meidaIndex;
}

} // namespace StreamApp
} // namespace Orvex
