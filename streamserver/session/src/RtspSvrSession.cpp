// A server session on one TCP connection: RTSP and interleaved media on the connection, UDP tracks on
// pairs of their own. It ends exactly once, whoever ends it first.
#include "StreamApp/SvrSession.h"

#include "Infra/Error.h"
#include "Manager/ConfigManager.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/ServerSettings.h"
#include "StreamSvr/StreamSeparator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {
// Upper bound in milliseconds for the wait in drainMedia, shared by every session of the process.
// It is atomic because it can be set while sessions are draining; a drain reads it once at its
// start, so a new value affects later drains only.
std::atomic<int> g_drainLimitMs{10000};
} // namespace

void CRtspSvrSession::setDrainLimit(int milliseconds) { g_drainLimitMs = milliseconds; }

CRtspSvrSession::CRtspSvrSession(IRtspSessionManager* manager, const SvrSessionConfig& config)
    : CSvrSessionBase(manager, config) {
  STREAMAPP_LOG(CModuleLog::levelInfo, "create svrsession, manager is [%p]\n", static_cast<void*>(manager));
}

// The order of release matters. quiesce comes first, so no handler and no exit on another thread
// still uses the members freed below it. The base destructor runs afterwards and frees what is
// left, such as the timer, the state machine and the sockets no channel has taken.
CRtspSvrSession::~CRtspSvrSession() {
  quiesce();
  STREAMAPP_LOG(CModuleLog::levelInfo, "destroy svrsession \n");
  // The media goes first: it sends through the channels.
  if (m_media) {
    m_media->stopMedia(-1);
    StreamSvr::CMediaSession::destroy(m_media);
    // Cleared because the base destructor destroys m_media as well if it is still set.
    m_media = nullptr;
  }
  if (m_independent) StreamSvr::CTransportChannelIndepent::destroy(m_independent);
  if (m_interleave) StreamSvr::CTransportChannelInterleave::destroy(m_interleave);
  // Gives back each group that attachMulticast joined, by the destination stored at that time and
  // not by the present configuration, which may have changed since.
  if (m_multicastService)
    for (const auto& d : m_multicastDests) m_multicastService->detach(toGroupAddr(d.second));
  m_multicastDests.clear();
  STREAMAPP_LOG(CModuleLog::levelInfo, "destroy svrsession, manager is [%p]\n", static_cast<void*>(m_manager));
  m_multicastChannel.reset();
  m_multicastService.reset();
}

// Sets the session up on an accepted connection whose first bytes have already been read. It
// chooses the authentication, notes the peer's address, wires up the interleaved channel and
// handles the requests within those bytes on the calling thread. On -1 the session has already
// gone through exitSession, so it is on its way to the manager and needs no second ending by the
// caller.
int CRtspSvrSession::init(int fd, const char* firstBytes, int length, const int* mode) {
  if (fd < 0 || !firstBytes || length <= 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid parameter,preReadBuf=%p, sock.get()=%d\n",
                  static_cast<const void*>(firstBytes), fd);
    // No channel has the descriptor yet, so nothing else would close it. The later failure paths
    // leave it alone, because by then it has been handed to the interleaved channel.
    if (fd >= 0) ::close(fd);
    exitSession(true);
    return -1;
  }
  // The copy adds the terminating zero that the parsing and logging below rely on; the caller's
  // bytes come with a length only.
  const std::string first(firstBytes, static_cast<size_t>(length));
  int authType = authTypeNone;
  int account = authAccountRtsp;
  // Mode 1 switches authentication off whatever the URL or the configuration says.
  if (mode && *mode == 1) {
    authType = authTypeNone;
  } else if (CRtspRspParser::requestUrl(first.c_str()).find("proto=Onvif") != std::string::npos) {
    // Only the URL chooses it: a header naming it must not take the client to another type.
    account = authAccountOnvif;
    // A value of zero or more in the session's configuration overrides the server-wide setting; a
    // negative one means that the setting decides.
    authType = m_config.onvifAuthType >= 0 ? m_config.onvifAuthType : getAuthTypeSetting(Setting::kOnvifAuth);
  } else {
    authType = m_config.rtspAuthType >= 0 ? m_config.rtspAuthType : getAuthTypeSetting(Setting::kRtspAuth);
  }
  // Must run before the first handleMessage, which takes a session without an authentication
  // module as logged in and admits it at once.
  useAuthentication(account, authType);

  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  // If the address cannot be read the session goes on without it. A peer of another address family
  // leaves the text empty.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET) {
      const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      m_peerPort = ntohs(a->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      m_peerPort = ntohs(a->sin6_port);
      m_peerIpv6 = true;
      // An IPv4-mapped address reads as plain IPv4.
      if (std::strncmp(text, "::ffff:", 7) == 0 && std::strchr(text + 7, '.')) {
        // The prefix is 7 characters long; the added 1 moves the terminator along, and memmove is
        // needed because source and target overlap.
        std::memmove(text, text + 7, std::strlen(text + 7) + 1);
        // allocRtpPorts goes by this flag, so such a peer gets IPv4 sockets for its UDP tracks.
        m_peerIpv6 = false;
      }
    }
    m_peerAddress = text;
  }

  if (!m_interleave) m_interleave = StreamSvr::CTransportChannelInterleave::create();
  m_interleave->setInterleaveChannelSock(fd, true);
  m_interleave->setCommandCallback(
      StreamSvr::CTransportChannel::CommandProc(&CSvrSessionBase::onCommand, this));
  m_interleave->setExceptionCallback(
      StreamSvr::CTransportChannel::ExceptionProc(&CSvrSessionBase::onException, this));
  // Zero leaves the send buffer as it is.
  if (m_config.tcpSndBufLen != 0) {
    const int size = m_config.tcpSndBufLen;
    m_interleave->setOption("TransportOptSndBuffer", &size, sizeof size);
  }

  // Owned by this function until setStreamSeparator at the end, so each failure path before that
  // deletes it.
  StreamSvr::CRtspSeparator* separator = new StreamSvr::CRtspSeparator;
  int free = 0;
  char* buffer = separator->GetBuffer(free);
  if (!buffer || free < length) {
    STREAMAPP_LOG(CModuleLog::levelError, "insufficient buffer,left buf len=%d, data len=%d.\n", free, length);
    delete separator;
    exitSession(true);
    return -1;
  }
  // The bytes already read pass through the same separator that later serves the channel, so what
  // it holds after them is not lost when the socket brings more.
  std::memcpy(buffer, firstBytes, static_cast<size_t>(length));
  const int items = separator->separate(length);
  if (items < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "separate failed, preReadBuf=%s\n", redactSecrets(first.c_str()).c_str());
    delete separator;
    exitSession(true);
    return -1;
  }
  int count = 0;
  StreamSvr::IStreamSeparator::OutputItem* out = separator->getOutput(count);
  for (int k = 0; k < count; ++k) {
    if (out[k].channel >= 0) continue; // interleaved data before the first request is dropped
    const char* text = reinterpret_cast<const char*>(out[k].frame.getBuffer());
    // An item without a positive length of its own is taken to fill its whole frame.
    const int n = out[k].length > 0 ? out[k].length : static_cast<int>(out[k].frame.size());
    if (!text || handleMessage(text, n) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "handle request failed.\n");
      delete separator;
      // Does nothing if the handler has already ended the session, as a failed request does:
      // beginExit lets only the first end through.
      exitSession(true);
      return -1;
    }
  }
  m_interleave->setStreamSeparator(separator, true);
  return 0;
}

// Ends the session from within. Of several callers only the first gets past beginExit. endExit
// must follow offLine, because the destructor waits in quiesce until it is called.
void CRtspSvrSession::exitSession(bool exception) {
  if (!beginExit(exitBySession)) return;
  STREAMAPP_LOG(CModuleLog::levelWarn, "exit status,bException=%d\n", exception ? 1 : 0);
  offLine(exception);
  endExit();
}

// Returns 0 if this call ended the session and -1 if it was ending or had ended already.
int CRtspSvrSession::exitByManagerRequest() {
  if (!beginExit(exitByManager)) return -1;
  // Runs before the connection is shut down, as it may still send the client a closing notice.
  offLine(true);
  // The client learns of the end now, not when the manager deletes the session a few sweeps later.
  if (m_interleave) m_interleave->shutdownConnection();
  endExit();
  return 0;
}

// Last step of offLine. It stops the sources of work in turn, first the receiver of the client's
// audio, then the connection, the state machine and the media. Nothing is freed here; that is left
// to the destructors.
void CRtspSvrSession::destroy_session() {
  bool backStream;
  {
    std::lock_guard<std::mutex> g(m_sinkLock);
    backStream = m_streamSink != nullptr;
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "CRtspSvrSession::destroy_session,media_session is %p, has back stream=%d\n",
                static_cast<void*>(m_media), backStream ? 1 : 0);
  if (m_media) {
    closeStreamSink();
    if (m_interleave) m_interleave->stop();
    if (m_machine) m_machine->close();
    m_media->stopMedia(-1);
  }
  // Last, because it hands the session to the manager. The ending thread still has endExit to run,
  // which is why a destructor on another thread waits in quiesce.
  CSvrSessionBase::destroy_session();
}

// Connects one track to the channel that carries it, after handleSetup has filled in the track's
// type and channel numbers. A multicast track was connected by attachMulticast already and passes
// through to the final return of 0.
int CRtspSvrSession::update_transport(int mediaIndex) {
  if (mediaIndex < 0 || mediaIndex >= maxTracks || !m_interleave) {
    STREAMAPP_LOG(CModuleLog::levelError, "update transport failed, mediaIndex[%d] is out of range\n", mediaIndex);
    return -1;
  }
  SvrTrack& track = m_tracks[mediaIndex];
  STREAMAPP_LOG(CModuleLog::levelInfo, "update_transport:mediaIndex %d, packetType %d, transType %d \n", mediaIndex,
                track.transKind, track.transType);
  if (track.transKind == rtspTransportQZ && m_backChannel) {
    // The client's talk comes in the private packets on the same connection.
    if (m_separatorKind != 1) {
      if (m_interleave->setStreamSeparator(new StreamSvr::CQZSeparator, true) < 0) {
        STREAMAPP_LOG(CModuleLog::levelError, "set StreamSeparator failed ! \n");
        return -1;
      }
      m_separatorKind = 1;
    }
    if (m_config.onvifRecvInterval > 10) {
      const int interval = m_config.onvifRecvInterval;
      m_interleave->setOption("RecvInteval", &interval, sizeof interval);
    }
  }
  // Multicast tracks get no strategy, and as the flag belongs to the session, tracks set up later
  // get none either.
  if (track.transType != rtspTransTcp && track.transType != rtspTransUdp) m_strategyPending = false;
  StreamSvr::CTransportStrategy* strategy = nullptr;
  // Without the process's sending handlers a strategy would keep every frame; the channel then sends
  // directly.
  if (m_strategyPending && DuzUzorOvazovu::CAssistance::getHandlerCount() > 0) {
    // Pacing applies to UDP tracks only, and only if udpSendStrategy is 1.
    const int pacing = m_config.udpSendStrategy == 1 && track.transType == rtspTransUdp ? 1 : 0;
    strategy = new StreamSvr::CTransportStrategy;
    if (strategy->init(0, pacing, nullptr, nullptr) < 0) {
      // The channel then sends without a strategy. m_strategyPending stays set, so the next SETUP
      // tries again.
      delete strategy;
      strategy = nullptr;
    } else {
      bool svc;
      {
        // applyConfig may change enableSvc while the session runs, so it is read under the lock.
        std::lock_guard<std::mutex> g(m_configLock);
        svc = m_config.enableSvc;
      }
      STREAMAPP_LOG(CModuleLog::levelInfo, "mediaIndex=%d, handlePolicy=%d, enableSvc=%d \n", mediaIndex, pacing,
                    svc ? 1 : 0);
      strategy->setTransStrategy(1);
      strategy->setAlgorithm(svc ? 8 : 0);
    }
  }
  if (track.transType == rtspTransTcp) {
    m_interleave->addInterleaveChannel(track.rtpChannel);
    m_interleave->addInterleaveChannel(track.rtcpChannel);
    m_media->setTransport(m_interleave);
    equipChannel(m_interleave, strategy, false);
    if (m_streamUrl.getUrlType() == urlTypeVod) {
      const uint8_t direct = 1;
      m_interleave->setStrategy(1, &direct);
    }
    return 0;
  }
  if (track.transType == rtspTransUdp) {
    // Created by the first UDP track and shared by those that follow.
    if (!m_independent) m_independent = StreamSvr::CTransportChannelIndepent::create(0);
    if (!m_independent) {
      delete strategy;
      return -1;
    }
    checkLiveVideoQos(); // read, applied nowhere
    if (!track.channelOwnsSocks) {
      const char* host = m_peerAddress.c_str();
      // From here on the sockets are the channel's affair, and the base destructor no longer
      // closes them.
      track.channelOwnsSocks = true;
      if (m_independent->addDataChannel(track.rtpSock, track.rtpChannel, host, track.clientPorts[0], true) < 0 ||
          m_independent->addDataChannel(track.rtcpSock, track.rtcpChannel, host, track.clientPorts[1], true) < 0) {
        delete strategy;
        return -1;
      }
    }
    const int r = m_media->setTransport(m_independent);
    // Called even if setTransport failed, because equipChannel either finds the strategy an owner
    // or deletes it.
    equipChannel(m_independent, strategy, true);
    return r;
  }
  if (strategy) {
    STREAMAPP_LOG(CModuleLog::levelError, "mediaIndex:%d invalid transType:%d \n", mediaIndex, track.transType);
    delete strategy;
    return -1;
  }
  return 0;
}

// Takes over the strategy, which may be null: either the channel accepts it or it is deleted here.
// m_strategy is kept only to watch the queue in drainMedia and to pick the channel in
// setAlgorithm.
void CRtspSvrSession::equipChannel(StreamSvr::CTransportChannel* channel, StreamSvr::CTransportStrategy* strategy,
                                   bool udp) {
  if (strategy) {
    STREAMAPP_LOG(CModuleLog::levelInfo, udp ? "udpstrategy \n" : "tcpstrategy \n");
    if (channel->setTransStrategyProcessor(strategy) < 0) {
      delete strategy; // the channel did not take it
    } else {
      m_strategy = strategy;
      m_strategyOnUdp = udp;
    }
    // Cleared even if the channel refused, so a session offers a strategy to a channel once at
    // most.
    m_strategyPending = false;
  }
  // One channel owns the adapter and destroys it with itself.
  if (m_mediaAdapter && !m_adapterHandedOver) m_adapterHandedOver = channel->setMediaAdapter(m_mediaAdapter) == 0;
}

// Joins the track to its group and makes the group's channel the track's transport. firstChannel
// goes in as the number the caller proposes and is read back by handleSetup, which uses it for RTP
// and the next one for RTCP.
int CRtspSvrSession::attachMulticast(int mediaIndex, const RtspMulticastDest* destination, int* firstChannel) {
  if (!destination || !firstChannel || !m_media) return -1;
  if (!m_multicastService) {
    // Only the configured groups can be joined, whatever the client's request named.
    std::vector<MulticastEntry> configured;
    {
      std::lock_guard<std::mutex> g(m_configLock);
      configured = m_config.multicast;
    }
    // Built by the first multicast track from the groups configured at that moment; a later
    // applyConfig does not reach it.
    m_multicastService = std::make_shared<CRtspMulticastService>(configured);
  }
  if (!m_multicastService->attach(*firstChannel, toGroupAddr(*destination), m_multicastChannel)) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspMulticastService::instance::attach fail!\n");
    return -1;
  }
  // Stored only after a successful attach. The destructor detaches by this entry, and
  // is_multicast_addr_update compares it with the configuration.
  m_multicastDests[mediaIndex] = *destination;
  return m_media->setTransport(m_multicastChannel.get());
}

// Tells whether a group this session sends to is now configured differently. Without multicast
// tracks, or before a URL has been parsed, the answer is false.
bool CRtspSvrSession::is_multicast_addr_update() {
  if (!m_streamUrl.isParsed()) {
    STREAMAPP_LOG(CModuleLog::levelError, "parser url failed!\n");
    STREAMAPP_LOG(CModuleLog::levelError, "Function is_multicast_addr_update getKeyInfo fail!\n");
    return false;
  }
  for (const auto& d : m_multicastDests) {
    RtspMulticastDest now;
    // The result is not needed: a group that is no longer enabled leaves the fresh destination
    // empty, which differs from the stored one.
    getMulticastDest(now, m_streamUrl.getLiveChannel(), m_streamUrl.getLiveSubtype(), d.first);
    if (now.address != d.second.address || now.port != d.second.port || now.ttl != d.second.ttl) return true;
  }
  return false;
}

// Passes the current enableSvc on to the running channel, with the same values 8 and 0 that
// update_transport gives a new strategy.
int CRtspSvrSession::setAlgorithm() {
  if (!m_interleave && !m_independent) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspSvrSession::setAlgorithm fail!\n");
    return -1;
  }
  int algorithm;
  {
    std::lock_guard<std::mutex> g(m_configLock);
    algorithm = m_config.enableSvc ? 8 : 0;
  }
  // The channel that holds the session's strategy, whichever kind of track came first.
  if (m_independent && (m_strategyOnUdp || !m_strategy)) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "setAlgorithm udp, algorithm=%#x \n", algorithm);
    return m_independent->setStrategy(0, &algorithm);
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "setAlgorithm tcp, algorithm=%#x \n", algorithm);
  // m_interleave is set whenever this is reached: either there is no UDP channel, and the check at
  // the top then requires this one, or the strategy was given to the TCP channel.
  return m_interleave->setStrategy(0, &algorithm);
}

int CRtspSvrSession::checkLiveVideoQos() {
  Component::TComPtr<Manager::IConfigManager> manager = Manager::getConfigManager();
  if (!manager) {
    STREAMAPP_LOG(CModuleLog::levelError, "get config manager fail, errno=%d \n", Infra::getLastError());
    return -1;
  }
  Json::Value qos;
  if (!manager->getConfig("Qos", qos)) {
    STREAMAPP_LOG(CModuleLog::levelError, "get Qos config failed \n");
    return -1;
  }
  if (qos.isObject() && qos.isMember("LiveVideo") && qos["LiveVideo"].isInt()) {
    (void)qos["LiveVideo"].asInt(); // read, not applied to the media sockets
    return 0;
  }
  STREAMAPP_LOG(CModuleLog::levelError, "Set Qos Failed. config LiveVideo error \n");
  return -1;
}

// Waits until the strategy's queue is empty, the limit has passed or the session has ended. It has
// to be called before exitSession: once the exit state has changed it returns at once. Without a
// strategy there is no queue to wait for.
void CRtspSvrSession::drainMedia() {
  // The paced queue first, then what the connection's socket still holds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_drainLimitMs.load());
  // Checked before each pause of 10 ms, so an end by the manager or the network cuts the wait
  // short. With the initial limit of 10000 ms that makes about 1000 rounds at most.
  auto running = [&] { return m_exitState.load() == exitRunning && std::chrono::steady_clock::now() < until; };
  if (m_strategy) {
    DuzUzorOvazovu::PolicyPtr policy = m_strategy->getPolicy();
    while (policy && policy->getFrameCount(0) > 0 && running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

} // namespace StreamApp
} // namespace Orvex
