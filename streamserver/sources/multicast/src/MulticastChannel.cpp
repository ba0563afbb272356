/*
 * Sends a camera channel's live stream to a configured multicast group, either as raw frames with
 * a port per medium or as one transport stream on one port. updateInfo stores the entry and, if it
 * is enabled, calls start, which opens the source through getLiveStreamSource but sends nothing
 * yet. Sending begins in handleEvent when the source's description arrives: setupMedia configures
 * the media and opens the group sockets, then playback starts. m_started covers the wait for that
 * description and m_running the sending, both under m_lock. stop replaces the media session but
 * keeps the transport channel for the next start.
 */
#include "StreamApp/MulticastChannel.h"

#include "NetFramework/Sock.h"
#include "StreamApp/MulticastService.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/StreamSourceFactory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;
using StreamSvr::CTransportChannelIndepent;

namespace {

std::mutex g_liveLock;
// Plain pointers that are never deleted here, so a registered source must stay alive until it is
// registered again as null.
std::map<std::string, StreamSvr::ILiveStreamSource*> g_namedSources;
StreamSvr::LiveStreamCreateProc g_creater;

} // namespace

// A source registered under the exact id wins over the installed creater, and the factory is used
// only when neither exists. The creater runs with g_liveLock held, and a std::mutex is not
// recursive, so it must not call back into these three functions.
StreamSvr::ILiveStreamSource* getLiveStreamSource(const char* sourceId) {
  if (!sourceId) return nullptr;
  std::lock_guard<std::mutex> g(g_liveLock);
  auto it = g_namedSources.find(sourceId);
  if (it != g_namedSources.end()) return it->second;
  return g_creater.empty() ? CStreamSourceFactory::createLiveStreamSource(sourceId) : g_creater(sourceId);
}

void registerLiveStreamSource(const char* sourceId, StreamSvr::ILiveStreamSource* source) {
  if (!sourceId) return;
  std::lock_guard<std::mutex> g(g_liveLock);
  // A null source removes the name, after which lookups fall through to the creater or the factory
  // again.
  if (source)
    g_namedSources[sourceId] = source;
  else
    g_namedSources.erase(sourceId);
}

void setLiveStreamSourceCreater(const StreamSvr::LiveStreamCreateProc& proc) {
  std::lock_guard<std::mutex> g(g_liveLock);
  g_creater = proc;
}

// The result becomes the subtype in the source id: "Main" gives 0 and "Extra2" gives 2. The match
// is exact, and an unknown name gives 4, one past the known streams.
int multicastStreamNumber(const std::string& streamType) {
  const char* names[] = {"Main", "Extra1", "Extra2", "Extra3"};
  for (int i = 0; i < 4; ++i)
    if (streamType == names[i]) return i;
  return 4;
}

// ---- the shared part ----

CMulticastChannelBase::CMulticastChannelBase(const char* kind)
    : m_kind(kind),
      m_transportChannel(CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly),
                         [](CTransportChannelIndepent* c) { CTransportChannelIndepent::destroy(c); }),
      m_running(false),
      m_started(false),
      m_dataChannelCount(0) {
  makeSession();
}

// If creation fails, m_mediaSession stays empty and start returns -1 until a later stop makes a
// new session.
void CMulticastChannelBase::makeSession() {
  StreamSvr::CMediaSession* session = StreamSvr::CMediaSession::create(this);
  if (!session)
    STREAMAPP_LOG(CModuleLog::levelError, "media session create failed! \n");
  else
    m_mediaSession.reset(session, [](StreamSvr::CMediaSession* s) { StreamSvr::CMediaSession::destroy(s); });
}

CMulticastChannelBase::~CMulticastChannelBase() {
  // The media session was given a raw pointer to the transport channel in start, so it is stopped
  // and released before the channel goes.
  if (m_mediaSession) m_mediaSession->stopMedia(-1);
  m_mediaSession.reset();
  m_transportChannel.reset();
}

bool CMulticastChannelBase::running() {
  Infra::CMutexGuard g(m_lock);
  return m_running;
}

void CMulticastChannelBase::updateInfo(const MulticastEntry& entry, bool force) {
  // An equal entry leaves a running stream undisturbed. restartLater passes force because it
  // restarts with the very entry already stored.
  if (entry == m_info && !force) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "%s multicast config is not change .\n", m_kind);
    return;
  }
  // updateConfig and restartLater pass m_info itself, which needs no copy.
  if (&entry != &m_info) m_info = entry;
  stopIfActive();
  if (m_info.enable) start();
}

void CMulticastChannelBase::stopIfActive() {
  m_lock.enter();
  // A channel still waiting for its source's description is stopped too, or it would start
  // sending once the description arrives.
  if (m_running || m_started) {
    // stop takes m_lock itself for the channel list, and the media session is torn down without
    // the lock held.
    m_lock.leave();
    stop();
    m_lock.enter();
    m_running = false;
    m_started = false;
  }
  m_lock.leave();
}

// Applies the remote channel's Enable flag on top of the entry's own: both must be set for the
// channel to start. A channel without a record is left as it is. One that is already active goes
// to updateInfo with its own entry, which compares equal and changes nothing.
void CMulticastChannelBase::updateConfig(const CRemoteChannelsConfig& remote) {
  const RemoteChannelEntry* record = findRemoteChannel(remote, m_info.channel);
  if (!record) return;
  if (!record->Enable) {
    stopIfActive();
    return;
  }
  // Enabled again: a channel that a disabled record stopped runs again.
  bool idle;
  {
    Infra::CMutexGuard g(m_lock);
    idle = !m_running && !m_started;
  }
  if (idle && m_info.enable)
    start();
  else
    updateInfo(m_info);
}

// Returns once the source has been asked for; the sockets are opened later, from handleEvent. A
// negative result means no session or a failed init.
int CMulticastChannelBase::start() {
  if (!m_mediaSession) return -1;
  const int stream = multicastStreamNumber(m_info.streamType);
  m_mediaSession->setTransport(m_transportChannel.get());
  StreamSvr::MediaInitInfo init;
  init.direction = StreamSvr::dataOut;
  init.sourceType = 0;
  // Channels count from 0 in the entry and from 1 in the id: channel 0 with "Extra1" gives
  // "cam/realmonitor?channel=1&subtype=1".
  std::snprintf(init.sourceId, sizeof init.sourceId, "cam/realmonitor?channel=%d&subtype=%d", m_info.channel + 1,
                stream);
  init.liveProc = StreamSvr::LiveStreamCreateProc(&getLiveStreamSource);
  {
    Infra::CMutexGuard g(m_lock);
    // Set before init, because the description may be reported while init is still running and
    // handleEvent ignores it unless m_started is set.
    m_started = true;
  }
  const int r = m_mediaSession->init(init);
  if (r < 0) m_mediaSession->stopMedia(-1);
  return r;
}

void CMulticastChannelBase::stop() {
  // A stopped media session cannot take a source again: the next start gets a new one.
  if (m_mediaSession) m_mediaSession->stopMedia(-1);
  m_mediaSession.reset();
  makeSession();
  Infra::CMutexGuard g(m_lock);
  // The transport channel outlives the session, so the ids must be taken out here or the next
  // start would add them a second time.
  for (int i = 0; i < m_dataChannelCount; ++i) m_transportChannel->removeDataChannel(m_dataChannels[i]);
  m_dataChannelCount = 0;
}

// Opens a socket bound to the group's port, hands it to the transport channel as data channel id
// and sets the TTL. The range check comes before Open because the port is narrowed to 16 bits:
// 65537 would otherwise bind port 1.
int CMulticastChannelBase::addGroupChannel(int id, int port) {
  NetFramework::CSockDgram sock;
  NetFramework::CSockAddrIPv4 local("0.0.0.0", static_cast<unsigned short>(port));
  if (port <= 0 || port > 65535 || sock.Open(&local, true) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "CSockDgram sock Open fail! addr[%s:%d], ttl=%d\n",
                  m_info.multicastAddr.c_str(), port, m_info.ttl);
    return -1;
  }
  const int fd = sock.GetHandle();
  // The transport channel works with the bare descriptor from here on, so the local socket object
  // must let go of it before it is destroyed.
  sock.Detach();
  if (m_transportChannel->addDataChannel(fd, id, m_info.multicastAddr.c_str(), port, true) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError,
                  "m_transportChannel->addDataChannel error! fd:%d, chn:%d, mult ip:%s, port:%d\n", fd, id,
                  m_info.multicastAddr.c_str(), port);
    return -1;
  }
  m_transportChannel->setChannelOption(id, CTransportChannelIndepent::optTTL, m_info.ttl);
  Infra::CMutexGuard g(m_lock);
  // Remembered so that stop can remove the channel.
  if (m_dataChannelCount < StreamSvr::mediaSessionTracks) m_dataChannels[m_dataChannelCount++] = id;
  return 0;
}

int CMulticastChannelBase::handleEvent(int event, const StreamSvr::StreamEventData* data) {
  if (!data) {
    STREAMAPP_LOG(CModuleLog::levelError, " data is NULL!\n");
    return -1;
  }
  if (event != StreamSvr::streamEventInitSdpSuccess) return 0;
  STREAMAPP_LOG(CModuleLog::levelInfo, " streamEventInitSdpSuccess !!!\n");
  {
    Infra::CMutexGuard g(m_lock);
    // Drops a description that arrives after a stop, and a repeated one while already sending,
    // which would set the media up twice.
    if (!m_started || m_running) return 0;
  }
  // setupMedia reads the media from m_sdpParser, so the text has to be parsed first.
  if (m_sdpParser.attach(data->text) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "sdpparser attach  fail! sdp:%s\n", data->text);
    return -1;
  }
  // m_started stays set after a failure, so the next stopIfActive still removes the channels added
  // so far.
  if (setupMedia(data->text) < 0) return -1;
  StreamSvr::MediaPlayInfo play;
  StreamSvr::MediaPlayResult result;
  m_mediaSession->playMedia(play, result);
  m_mediaSession->startStreaming(StreamSvr::CMediaSession::FrameHook());
  Infra::CMutexGuard g(m_lock);
  m_running = true;
  return 0;
}

void CMulticastChannelBase::restartLater() {
  // The source reports on its own thread, inside the session that the restart takes down.
  std::shared_ptr<CMulticastChannelBase> self = shared_from_this();
  // The captured pointer keeps the channel alive until the detached thread has finished.
  std::thread([self] { self->updateInfo(self->m_info, true); }).detach();
}

// ---- UDP: raw frames, medium i to port + i ----

CUdpMulticastChannel::CUdpMulticastChannel() : CMulticastChannelBase("udp") {
  const int noHeader = 0;
  m_transportChannel->setOption("PKTHDR", &noHeader);
}

// Each medium uses its index as data channel and port offset: with base port 20000, medium 0 goes
// to 20000 and medium 1 to 20001. A skipped medium leaves its port unused, so the others keep
// theirs. One failing medium fails the whole setup.
int CUdpMulticastChannel::setupMedia(const char*) {
  const int total = m_sdpParser.getMediaTotal();
  for (int i = 0; i < total && i < StreamSvr::mediaSessionTracks; ++i) {
    const int type = m_sdpParser.getMediaType(i);
    if ((type != StreamSvr::sdpVideo && type != StreamSvr::sdpAudio) || m_sdpParser.getMediaDirection(i) == 1) continue;
    StreamSvr::MediaConfigInfo config;
    config.mediaIndex = i;
    config.dataDirection = StreamSvr::dataOut;
    config.dataChannel = i;
    config.rtcpChannel = 0;
    config.pkttype = 8;
    config.packetSize = 0;
    config.need_rtcp = false;
    config.transformatProc = StreamSvr::TransformatCreateProc(&TransformatFactory::createTransformat);
    StreamSvr::MediaConfigResult result;
    if (m_mediaSession->configMedia(config, result) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, " m_mediaSession configMedia  fail! i:%d\n", i);
      return -1;
    }
    if (addGroupChannel(i, m_info.port + i) < 0) return -1;
  }
  return 0;
}

// ---- TS: one stream, one port ----

CTsMulticastChannel::CTsMulticastChannel() : CMulticastChannelBase("ts") {
  const int size = tsPacketSize, noHeader = 0, mtuValue = mtu;
  m_transportChannel->setOption("PKTSIZE", &size);
  m_transportChannel->setOption("PKTHDR", &noHeader);
  m_transportChannel->setOption("MTU", &mtuValue);
}

int CTsMulticastChannel::handleEvent(int event, const StreamSvr::StreamEventData* data) {
  if (data && event == StreamSvr::streamEventInitSdpChange) {
    STREAMAPP_LOG(CModuleLog::levelInfo, " streamEventInitSdpChange !!!\n");
    // A changed description needs a full stop and start, as the media were configured from the old
    // one.
    restartLater();
    return 0;
  }
  return CMulticastChannelBase::handleEvent(event, data);
}

// All accepted media are multiplexed into data channel 0. Audio is taken only when its encode type
// is 2. Unlike the UDP case, a medium that cannot be configured is skipped and the rest go on.
int CTsMulticastChannel::setupMedia(const char* sdp) {
  const bool aac = m_sdpParser.getAudioEncodeType(nullptr) == 2;
  bool first = true;
  const int total = m_sdpParser.getMediaTotal();
  for (int i = 0; i < total; ++i) {
    const int type = m_sdpParser.getMediaType(i);
    if (m_sdpParser.getMediaDirection(i) == 1) continue;
    if (type != StreamSvr::sdpVideo && !(type == StreamSvr::sdpAudio && aac)) continue;
    const char* control = m_sdpParser.getMediaByIndex(i);
    const char* at = control ? std::strstr(control, "trackID=") : nullptr;
    // Skips the eight characters of "trackID=", so "trackID=3" gives 3. The track number, not the
    // position in the description, is the media index here.
    const int track = at ? std::atoi(at + 8) : -1;
    if (!at || track < 0 || track > 7) {
      STREAMAPP_LOG(CModuleLog::levelError, "index: %d trackID not find, sdp: %s \n", i, sdp);
      continue;
    }
    StreamSvr::MediaConfigInfo config;
    config.mediaIndex = track;
    config.dataDirection = StreamSvr::dataOut;
    config.dataChannel = 0;
    config.rtcpChannel = 0;
    config.pkttype = StreamSvr::packetTs;
    config.packetSize = tsPacketSize;
    config.need_rtcp = false;
    config.transformatProc = StreamSvr::TransformatCreateProc(&TransformatFactory::createTransformat);
    StreamSvr::MediaConfigResult result;
    if (m_mediaSession->configMedia(config, result) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, " m_mediaSession configMedia  fail! i:%d\n", i);
      continue;
    }
    // Only the first configured medium opens the socket; later ones share it through data channel
    // 0.
    if (first) {
      first = false;
      if (addGroupChannel(0, m_info.port + i) < 0) return -1;
    }
  }
  return 0;
}

} // namespace StreamApp
} // namespace Orvex
