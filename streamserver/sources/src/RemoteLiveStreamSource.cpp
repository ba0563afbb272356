/*
 * Relays the live media of a remote device to a local user, after learning from the first frames
 * which media there are. init() takes the channel and device settings in through onConfig(),
 * builds the component for the device's protocol and starts it. Until the session description
 * exists, onFrame() hands frames to discoverStep(), and finishDiscovery() then writes the
 * description and reports the result as an event. start() is refused while discovery runs;
 * afterwards it names the receiver for frames and their track numbers. m_initFlag steers this
 * path, while m_lock guards m_started and m_frameProc.
 */
#include "StreamApp/RemoteLiveStreamSource.h"

#include "Component/Factory.h"
#include "Infra/Error.h"
#include "StreamApp/RtspLog.h"

#include <new>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

// Hands this to the log as the id, so it can be used only inside member functions.
#define REMOTE_LOG(level, ...) STREAMAPP_LOG_ID(this, (level), __VA_ARGS__)

// Gives null when memory runs out instead of throwing. The object is ended with release(), which
// deletes it.
CRemoteLiveStreamSource* CRemoteLiveStreamSource::create(int channel, int stream) {
  return new (std::nothrow) CRemoteLiveStreamSource(channel, stream);
}

// The two frame limits are starting values for discoverStep(): 60 video frames without audio,
// until a key frame brings a frame rate, and 30 audio frames without video. Both media indexes
// start at trackNone, which makes onFrame() drop a medium that did not get into the session
// description.
CRemoteLiveStreamSource::CRemoteLiveStreamSource(int channel, int stream)
    : m_channel(channel), m_stream(stream), m_configSupplier(nullptr), m_noAudioAfterFrames(60),
      m_audioOnlyAfterFrames(30), m_videoCount(0), m_audioCount(0), m_videoMediaIndex(trackNone),
      m_audioMediaIndex(trackNone), m_started(false) {
  m_remoteInfo.stream = stream;
  REMOTE_LOG(CModuleLog::levelInfo, "create remote live streamsource, channel=%d, stream=%d\n", channel, stream);
}

// The component is let go before the supplier and the other members. After release() the supplier
// pointer is already null, so it is not destroyed a second time.
CRemoteLiveStreamSource::~CRemoteLiveStreamSource() {
  m_streamSource.reset();
  if (m_configSupplier) CConfigSupplier::destroy(m_configSupplier);
  REMOTE_LOG(CModuleLog::levelInfo, "destroy remote live streamsource, chanel=%d, stream=%d\n", m_channel, m_stream);
}

// Chooses the component class by protocol name. The named aliases share two fixed classes; another
// type supplies its own, so "General" gives "General.MediaRealStream" with vendor "General". An
// empty protocolText is turned into a null protocol by getStreamSource().
void CRemoteLiveStreamSource::classOfProtocol(const std::string& type, std::string& componentClass,
                                              std::string& vendor, std::string& protocolText) {
  if (type == "Orvex2" || type == "Private" || type == "Private2") {
    componentClass = "Orvex2.MediaRealStream";
    vendor = "Orvex";
    protocolText = "Orvex2.0-TOLKA";
  } else if (type == "Orvex3" || type == "Didudad3") {
    componentClass = "Rtsp.MediaRealStream";
    vendor = "Orvex";
    protocolText = "Orvex3.0-RPC";
  } else {
    componentClass = type + ".MediaRealStream";
    vendor = type;
    protocolText.clear();
  }
}

// Does nothing until init() has stored a receiver. A null text is sent as an empty string, because
// a std::string must not be built from null.
void CRemoteLiveStreamSource::sendEvent(int code, const char* text) {
  if (m_eventProc.empty()) return;
  StreamSvr::StreamEventData data(0, text ? text : "");
  m_eventProc(code, data);
}

// Does nothing when no component was made. The handler has to be the same one init() started the
// component with.
void CRemoteLiveStreamSource::stopComponent() {
  if (m_streamSource) m_streamSource->stop(handler());
}

// Receives both configuration sections. The channel section must come first, because the device
// section is searched by the deviceId that the channel entry stores. An item of an unexpected type
// is ignored.
void CRemoteLiveStreamSource::onConfig(const char* name, Memory::TSharedPtr<IConfigItems> item) {
  const std::string section = name ? name : "";
  if (section == "RemoteChannel") {
    const CRemoteChannelsConfig* config = dynamic_cast<const CRemoteChannelsConfig*>(item.get());
    if (!config) return;
    // Channels count from 1; anything below has no entry.
    if (m_channel < 1 || m_channel - 1 >= config->count()) {
      REMOTE_LOG(CModuleLog::levelInfo, "remote channel config, config channel nums=%d, req channel=%d \n",
                 config->count(), m_channel);
      return;
    }
    // With 16 entries, channel 16 still passes the test above and reads index 15.
    const RemoteChannelEntry& e = config->m_entries[m_channel - 1];
    // Worked out before the next lines overwrite deviceId; afterwards the old and new device could
    // no longer be told apart.
    const bool movedOrOff = !e.Enable || e.Device != m_remoteInfo.deviceId;
    m_remoteInfo.deviceId = e.Device;
    m_remoteInfo.enable = e.Enable;
    m_remoteInfo.remoteChannel = e.Channel;
    m_remoteInfo.stream = m_stream;
    // Only a finished session has a description that a user may hold. During discovery the new
    // values are just stored for getStreamSource() to use.
    if (movedOrOff && m_initFlag == initDone) {
      if (!m_eventProc.empty()) {
        REMOTE_LOG(CModuleLog::levelInfo, "source (channel:%d) disabled.\n", m_channel);
        sendEvent(StreamSvr::streamEventInitSdpChange, "");
      }
      stopComponent();
    }
    return;
  }
  if (section == "RemoteDevice") {
    const CRemoteDevicesConfig* config = dynamic_cast<const CRemoteDevicesConfig*>(item.get());
    if (!config) return;
    const RemoteDeviceEntry* device = nullptr;
    // The loop runs to the end, so among entries with the same name the last one counts.
    for (const RemoteDeviceEntry& d : config->m_entries)
      if (d.name == m_remoteInfo.deviceId) device = &d;
    if (!device) {
      REMOTE_LOG(CModuleLog::levelWarn, "devicesId can't find DeviceId=%s, req channel=%d \n",
                 m_remoteInfo.deviceId.c_str(), m_channel - 1);
      return;
    }
    // Once the description is out, a new address, port or protocol is not taken over: the user is
    // told that the description changed, the component stops and m_remoteInfo keeps the old
    // values. A change of user name or password alone does not stop the session and is stored
    // below.
    if (m_initFlag == initDone &&
        (device->Address != m_remoteInfo.address || device->Port != m_remoteInfo.port ||
         device->ProtocolType != m_remoteInfo.protocolType)) {
      sendEvent(StreamSvr::streamEventInitSdpChange, "");
      stopComponent();
      return;
    }
    m_remoteInfo.userName = device->UserName;
    m_remoteInfo.password = device->Password;
    m_remoteInfo.address = device->Address;
    m_remoteInfo.port = static_cast<uint16_t>(device->Port);
    m_remoteInfo.protocolType = device->ProtocolType;
    m_remoteInfo.serviceType = device->ServiceType;
    classOfProtocol(device->ProtocolType, m_remoteInfo.componentClass, m_remoteInfo.vendor, m_protocolText);
    // Only this protocol carries complete stream addresses in its configuration: stream 0 takes
    // the main one, other numbers the extra one.
    if (device->ProtocolType == "General") m_remoteInfo.url = m_stream == 0 ? device->MainStreamUrl : device->ExtraStreamUrl;
  }
}

// Registers for both sections, loads them in the order onConfig() needs and then asks for the
// component. The branches form a chain in which ok becomes true only at the very end, so a failing
// step skips the later ones and leads to the common -1.
int CRemoteLiveStreamSource::getStreamSource() {
  bool ok = false;
  if (!m_configSupplier) m_configSupplier = CConfigSupplier::create();
  if (m_configSupplier) {
    const ConfigChangeProc proc(&CRemoteLiveStreamSource::onConfig, this);
    if (CConfigSupplier::attachConfigProc(m_configSupplier, "RemoteChannel", proc) < 0) {
      REMOTE_LOG(CModuleLog::levelError, "register remote channel observer failed.\n");
    } else if (CConfigSupplier::attachConfigProc(m_configSupplier, "RemoteDevice", proc) < 0) {
      // Takes back the first registration, so that a failed attempt does not leave the source
      // observing just one section.
      CConfigSupplier::detachConfigProc(proc, "RemoteChannel", m_configSupplier);
      REMOTE_LOG(CModuleLog::levelError, "register remote device observer failed.\n");
    } else if (CConfigSupplier::initConfig("RemoteChannel", m_configSupplier) < 0 ||
               CConfigSupplier::initConfig("RemoteDevice", m_configSupplier) < 0) {
      REMOTE_LOG(CModuleLog::levelError, "init config failed.\n");
    } else if (!m_remoteInfo.enable) {
      REMOTE_LOG(CModuleLog::levelWarn, "channel[%d] is disable.\n", m_channel);
    } else {
      ok = true;
    }
  }
  if (!ok) {
    REMOTE_LOG(CModuleLog::levelError, "get server info failed\n");
    return -1;
  }
  Component::ServerInfo server;
  // The server description borrows its texts from m_remoteInfo and m_protocolText, so these
  // strings must stay unchanged until the component call below has returned.
  server.ip = m_remoteInfo.address.c_str();
  server.port = m_remoteInfo.port;
  server.userName = m_remoteInfo.userName.c_str();
  server.password = m_remoteInfo.password.c_str();
  server.option = 2000;
  server.protocol = m_protocolText.empty() ? nullptr : m_protocolText.c_str();
  server.url = m_remoteInfo.protocolType == "General" ? m_remoteInfo.url.c_str() : nullptr;
  server.stream = m_stream;
  // Only the exact text "UDP" selects 1; an empty or different service type gives 0.
  server.transport = m_remoteInfo.serviceType == "UDP" ? 1 : 0;
  // The component is asked for the device's own channel number from the configuration, not for
  // m_channel, which merely selects the local entry.
  m_streamSource = Component::getComponentInstance<Stream::IStreamSource>(
      m_remoteInfo.remoteChannel, m_stream, m_remoteInfo.vendor.c_str(),
      Component::ClassID(m_remoteInfo.componentClass.c_str()), server);
  REMOTE_LOG(CModuleLog::levelInfo, "streamsource paramters:channel=%d,subtype=%d, streamsourc=%p\n",
             m_remoteInfo.remoteChannel, m_stream, static_cast<void*>(m_streamSource.get()));
  if (!m_streamSource) {
    REMOTE_LOG(CModuleLog::levelError, "<channel1:%d, stream1:%d> get IStreamSource failed, error_no[%d]\n", m_channel,
               m_stream, Infra::getLastError());
    return -1;
  }
  return 0;
}

int CRemoteLiveStreamSource::init(const StreamSvr::StreamEventProc& proc) {
  if (proc.empty()) {
    REMOTE_LOG(CModuleLog::levelError, "<channel:%d, stream:%d> invalid param!\n", m_channel, m_stream);
    return -1;
  }
  // Stored before the component starts, since the first frame or a lost link may already cause an
  // event.
  m_eventProc = proc;
  if (getStreamSource() < 0) {
    REMOTE_LOG(CModuleLog::levelError, "get streamsource failed!\n");
    return -1;
  }
  if (!m_streamSource->start(handler())) {
    REMOTE_LOG(CModuleLog::levelError, "IStreamSource start failed\n");
    return -1;
  }
  return 0;
}

// Meant to be called after the event that reports the finished description. A later call replaces
// the receiver, and the lock keeps onFrame() from copying it half written.
int CRemoteLiveStreamSource::start(const StreamSvr::StreamFrameProc& proc) {
  if (m_initFlag == initCollecting || m_initFlag == initCollecting1 || !m_streamSource) {
    REMOTE_LOG(CModuleLog::levelWarn, "<channel:%d, stream:%d> has not init!\n", m_channel, m_stream);
    return -1;
  }
  Infra::CMutexGuard guard(m_lock);
  m_started = true;
  m_frameProc = proc;
  REMOTE_LOG(CModuleLog::levelInfo, "CRemoteLiveStreamSource::start\n");
  return 0;
}

// The component is stopped before the lock is taken, so a frame thread waiting for m_lock in
// onFrame() is not held up by the stop.
int CRemoteLiveStreamSource::stop() {
  stopComponent();
  Infra::CMutexGuard guard(m_lock);
  m_started = false;
  return 0;
}

// Reports success although nothing is asked of the device, so callers cannot count on a key frame
// following.
int CRemoteLiveStreamSource::setIFrame() {
  REMOTE_LOG(CModuleLog::levelInfo, "<channel:%d stream:%d> remote channel is not implement setIFrame!\n", m_channel,
             m_stream);
  return 0;
}

int CRemoteLiveStreamSource::enableOneMedia(int) {
  REMOTE_LOG(CModuleLog::levelInfo, "<channel:%d, stream:%d> enable media is not implemenet!\n", m_channel, m_stream);
  return 0;
}

int CRemoteLiveStreamSource::disableOneMedia(int) {
  REMOTE_LOG(CModuleLog::levelInfo, "<channel:%d, stream:%d> disable media is not implemenet!\n", m_channel, m_stream);
  return 0;
}

// The object deletes itself as the last step, so it must come from create() and must not be
// touched after this call.
void CRemoteLiveStreamSource::release() {
  stop();
  if (m_configSupplier) {
    // No configuration call may reach a source that is going.
    CConfigSupplier::destroy(m_configSupplier);
    m_configSupplier = nullptr;
  }
  delete this;
}

// Looks at one frame during discovery: 1 means enough is known to write the description, 0 means
// more frames are needed, -1 means a header could not be read. Parsing stops for a medium once it
// is ready, while the counting goes on.
int CRemoteLiveStreamSource::discoverStep(StreamSvr::CMediaFrame& frame) {
  const char type = frame.getType();
  if (type == 'I' || type == 'J') {
    if (!m_videoInfo.ready && initVideoInfo(frame) < 0) {
      REMOTE_LOG(CModuleLog::levelError, "<channel:%d stream:%d> init video failed!\n", m_channel, m_stream);
      return -1;
    }
    // A rate of 0 would make the wait for audio end at the first video frame, so the earlier limit
    // is kept.
    if (m_videoInfo.frameRate != 0) m_noAudioAfterFrames = static_cast<int>(m_videoInfo.frameRate);
    ++m_videoCount;
  } else if (type == 'P' || type == 'B') {
    ++m_videoCount;
  } else if (type == 'A') {
    if (!m_audioReady && initAudioInfo(frame) < 0) {
      REMOTE_LOG(CModuleLog::levelError, "<channel:%d, stream:%d> init audio failed!\n", m_channel, m_stream);
      return -1;
    }
    ++m_audioCount;
  }
  const bool video = m_videoInfo.ready;
  const bool audio = m_audioReady;
  // At 25 frames a second and without audio, the 26th video frame ends the wait, provided a key
  // frame was among them. Without video the 31st audio frame ends it, but a single counted video
  // frame rules this ending out, since a key frame may still follow.
  if ((video && audio) || (video && !audio && m_videoCount > m_noAudioAfterFrames) ||
      (audio && !video && m_audioCount > m_audioOnlyAfterFrames && m_videoCount == 0)) {
    REMOTE_LOG(CModuleLog::levelInfo,
               "remote live streamsource init success! m_initInfo.video_count=%d,m_initInfo.audio_count=%d \n",
               m_videoCount, m_audioCount);
    return 1;
  }
  return 0;
}

// Writes video first and audio second, and sets a media index only when its description was added.
// A failure in either one fails the whole source, so audio is not tried after a video failure.
void CRemoteLiveStreamSource::finishDiscovery() {
  bool ok = true;
  if (m_videoInfo.ready) {
    if (initVideoSdp() < 0) {
      REMOTE_LOG(CModuleLog::levelError, "<channel:%d, stream:%d> init video sdp failed!\n", m_channel, m_stream);
      ok = false;
    } else {
      m_videoMediaIndex = trackVideo;
    }
  }
  if (ok && m_audioReady) {
    if (initAudioSdp(0, 0) < 0) {
      REMOTE_LOG(CModuleLog::levelError, "<channel:%d, stream:%d> init audio sdp failed!\n", m_channel, m_stream);
      ok = false;
    } else {
      m_audioMediaIndex = trackAudio;
    }
  }
  if (!ok) {
    REMOTE_LOG(CModuleLog::levelWarn, "init sdp failed\n");
    m_initFlag = initFailed;
    sendEvent(StreamSvr::streamEventInitFailed, "");
    return;
  }
  REMOTE_LOG(CModuleLog::levelInfo, "init sdp success\n");
  // Set before the event goes out, because a receiver that calls start() from inside the event
  // would be refused while the flag still says collecting.
  m_initFlag = initDone;
  sendEvent(StreamSvr::streamEventInitSdpSuccess, m_sdp->getSdp());
}

void CRemoteLiveStreamSource::onFrame(Memory::CPacket& packet) {
  if (m_initFlag == initFailed) return;
  // An invalid packet stands for a lost link. During discovery the user hears of a failed init,
  // later of an internal error.
  if (!packet.valid()) {
    REMOTE_LOG(CModuleLog::levelWarn, "maybe remote streamsource disconnect!\n");
    if (m_initFlag == initCollecting || m_initFlag == initCollecting1)
      sendEvent(StreamSvr::streamEventInitFailed, "");
    else if (m_initFlag == initDone)
      sendEvent(StreamSvr::streamEventInternalError, "");
    return;
  }
  StreamSvr::CMediaFrame frame(packet);
  const char type = frame.getType();
  if (m_initFlag == initDone) {
    int track = trackNone;
    if (type == 'A') track = m_audioMediaIndex;
    else if (type == 'P' || type == 'I' || type == 'B' || type == 'J') track = m_videoMediaIndex;
    // Reached for frames of other types and for a medium that first showed up after discovery,
    // which has no track in the description.
    if (track == trackNone) return;
    StreamSvr::StreamFrameProc proc;
    {
      Infra::CMutexGuard guard(m_lock);
      if (!m_started) return;
      // Copied under the lock and called outside it, so the receiver runs without m_lock held and
      // may itself call start() or stop().
      proc = m_frameProc;
    }
    if (!proc.empty()) proc(track, frame);
    return;
  }
  // initAudioInfo() reports audio as ready only on striking the last awaited channel off this map,
  // so an empty map would never lead there. Channel 0 is therefore entered before the first audio
  // frame is parsed.
  if (type == 'A' && m_awaitedAudio.empty()) m_awaitedAudio[0] = true;
  const int step = discoverStep(frame);
  if (step < 0) {
    m_initFlag = initFailed;
    sendEvent(StreamSvr::streamEventInitFailed, "");
  } else if (step == 1) {
    finishDiscovery();
  }
}

} // namespace StreamApp
} // namespace Orvex
