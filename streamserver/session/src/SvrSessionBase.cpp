// The connection-independent half of a server session: admission, authentication, the method handlers
// and the media session's events.
#include "StreamApp/SvrSession.h"

#include "StreamApp/RtspLog.h"
#include "StreamApp/RtspReqParser.h"
#include "StreamApp/ServerSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

uint64_t nowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

const char* methodName(int method) {
  static const char* const names[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN",
                                      "SET_PARAMETER", "GET_PARAMETER", "ANNOUNCE"};
  return method >= 0 && method < 9 ? names[method] : "";
}

// The path behind "rtsp://host[:port]/", which is what the sources are named by.
bool defaultUrlMap(const std::string& url, std::string& out) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const size_t path = url.find('/', scheme + 3);
  if (path == std::string::npos || path + 1 >= url.size()) return false;
  out = url;
  return true;
}

} // namespace

CSvrSessionBase::CSvrSessionBase(IRtspSessionManager* manager, const SvrSessionConfig& config)
    : m_manager(manager), m_config(config), m_machine(new CServerStateMachine(this)) {
  if (!m_config.urlMap) m_config.urlMap = defaultUrlMap;
  if (m_config.sessionTimeout <= 0) m_config.sessionTimeout = 60;
  m_media = StreamSvr::CMediaSession::create(this);
}

CSvrSessionBase::~CSvrSessionBase() {
  if (m_aliveTimer) {
    m_aliveTimer->m_stateWord = CSessionAliveTimer::stateClosed;
    m_aliveTimer->Close();
    m_aliveTimer = nullptr;
  }
  if (m_machine) {
    m_machine->close();
    m_machine->Close();
    m_machine = nullptr;
  }
  if (m_media) {
    m_media->stopMedia(-1);
    StreamSvr::CMediaSession::destroy(m_media);
  }
  for (SvrTrack& t : m_tracks) {
    if (t.channelOwnsSocks) continue;
    if (t.rtpSock >= 0) ::close(t.rtpSock);
    if (t.rtcpSock >= 0) ::close(t.rtcpSock);
  }
  if (m_auth) m_auth->release();
}

int CSvrSessionBase::handleMessage(const char* data, int length) {
  if (!data || length <= 0) return -1;
  RtspMessageHead head;
  int len = length;
  const int kind = m_parser.preParse(data, len, head);
  if (kind == rtspIncomplete || kind == rtspBadMessage) {
    STREAMAPP_LOG(CModuleLog::levelError, "rtsp parser preParser failed!ret: %d\n", kind);
    return -1;
  }
  if (!m_aliveTimer) {
    m_aliveTimer = CSessionAliveTimer::create(0);
    if (!m_aliveTimer ||
        m_aliveTimer->start(2 * m_config.sessionTimeout / 3,
                            CSessionAliveTimer::ExpiryProc(&CSvrSessionBase::onAliveTimer, this)) != 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "start alive timer failed\n");
      return -1;
    }
  } else if (m_aliveTimer->m_stateWord != CSessionAliveTimer::stateClosed) {
    m_aliveTimer->m_tickCount = -1;
  }
  m_requestMs = nowMs();
  if (kind == rtspResponse) {
    m_probePending = false;
    return 0;
  }
  const char* text = nullptr;
  m_parser.getMessage(text);
  if (!text) return -1;
  return m_machine ? m_machine->postRequest(text, head.cseq, head.method) : -1;
}

int CSvrSessionBase::methodCseq(int method) const {
  switch (method) {
  case rtspOptions: return m_info.optionsRequest.cseq;
  case rtspDescribe: return m_info.describeRequest.cseq;
  case rtspSetup: return m_info.requestTracks.empty() ? 0 : m_info.requestTracks.back().cseq;
  case rtspPlay: return m_info.playRequest.cseq;
  case rtspPause: return m_info.pauseRequest.cseq;
  case rtspTeardown: return m_info.teardownRequest.cseq;
  default: return m_info.paramRequest.cseq;
  }
}

int CSvrSessionBase::fail(int cseq, int method, int status) {
  if (m_machine) m_machine->reply(cseq, method, status, 1);
  exitSession(true);
  return -1;
}

int CSvrSessionBase::handleRequest(int cseq, int status, int method, const char* message) {
  if (status != 455) {
    status = m_parser.parseRequest(message, m_info, cseq, method);
    if (status == 200) {
      if (checkAuthority(message, cseq, method) < 0) return 0;
      switch (method) {
      case rtspOptions:
      case rtspGetParameter:
        m_machine->reply(cseq, method, 200, 1);
        return 0;
      case rtspDescribe: return handleDescribe();
      case rtspSetup: return handleSetup();
      case rtspPlay: return handlePlay();
      case rtspPause: return handlePause();
      case rtspTeardown: return handleTeardown();
      case rtspSetParameter: return handleSetParameter();
      default: break;
      }
      status = 551;
    }
  }
  STREAMAPP_LOG(CModuleLog::levelError, "invalid request:%d in rtsp state:%d\n", method, getRtspState());
  return fail(cseq, method, status);
}

int CSvrSessionBase::sendResponse(int cseq, int method, int status) {
  char* reply = nullptr;
  if (status == 200) {
    reply = m_parser.getReply(200, method, cseq, m_info);
  } else {
    reply = m_parser.packResponse(this, m_info, status, cseq);
    if (reply) reply = CRtspParser::applyHeaderEdits(m_info.commonHeaders, reply, this);
    STREAMAPP_LOG(CModuleLog::levelError, "request is invalid, status code=%d\n", status);
  }
  if (reply && sendText(reply) == 0) {
    // Media never goes out before the PLAY reply.
    if (method == rtspPlay && status == 200 && m_media) m_media->startStreaming(StreamSvr::CMediaSession::FrameHook());
  } else {
    STREAMAPP_LOG(CModuleLog::levelError, "send response to client fail!rsp=%p, response=%p\n",
                  static_cast<void*>(reply), static_cast<void*>(reply));
  }
  delete[] reply;
  return 0;
}

// Every request that names a URL is checked, so a client cannot pass the check with a harmless first
// request and then ask for a channel its account has no right to.
int CSvrSessionBase::checkAuthority(const char* message, int cseq, int method) {
  if (!m_auth || method == rtspTeardown) return 1;
  if (!message) {
    STREAMAPP_LOG(CModuleLog::levelError, "Invalid authorization info\n");
    return -1;
  }
  m_auth->parseChannel(message, static_cast<int>(std::strlen(message)));
  std::string value;
  if (const char* at = std::strstr(message, "Authorization:")) {
    at += std::strlen("Authorization:");
    while (*at == ' ') ++at;
    const char* end = at;
    while (*end && *end != '\r' && *end != '\n') ++end;
    value.assign(at, static_cast<size_t>(std::min<long>(end - at, 1023)));
  }
  if (!value.empty()) {
    if (value.find("Digest") != std::string::npos) value += std::string("Method=\"") + methodName(method) + "\"";
    if (m_auth->verify(&value, m_peerAddress) == 1) {
      m_authProgress = 8;
      m_machine->reply(cseq, method, 401, 1);
      return -1;
    }
    m_authProgress = 4;
    return 1;
  }
  std::string challenge;
  if (m_auth->challenge(challenge) > 0) {
    bool present = false;
    for (const RtspHeaderLine& line : m_info.commonHeaders) present = present || line.name == "WWW-Authenticate";
    if (!present) m_info.commonHeaders.push_back({"WWW-Authenticate", challenge, 'a'});
    m_machine->reply(cseq, method, 401, 1);
    return -1;
  }
  return 1;
}

int CSvrSessionBase::handleDescribe() {
  const int cseq = m_info.describeRequest.cseq;
  std::string mapped;
  if (!m_config.urlMap(m_info.url, mapped)) {
    STREAMAPP_LOG(CModuleLog::levelError, "url map failed, url:%s \n", redactSecrets(m_info.url.c_str()).c_str());
    return fail(cseq, rtspDescribe, 404);
  }
  if (!m_streamUrl.parseUrl(mapped.c_str())) {
    STREAMAPP_LOG(CModuleLog::levelError, "parser url failed! invalid url:%s\n", redactSecrets(m_info.url.c_str()).c_str());
    return fail(cseq, rtspDescribe, 404);
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "request url:%s\n", redactSecrets(m_info.url.c_str()).c_str());
  m_streamUrl.getFilteredContent(m_sourceId);
  StreamSvr::MediaInitInfo init;
  init.direction = StreamSvr::dataOut;
  init.sourceType = m_streamUrl.getUrlType() == urlTypeLive ? 0 : 1;
  std::snprintf(init.sourceId, sizeof init.sourceId, "%s", m_sourceId.c_str());
  init.liveProc = m_config.liveProc;
  init.vodProc = m_config.vodProc;
  if (!m_media || m_media->init(init) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "session: %s create media failed!\n", m_sourceId.c_str());
    return fail(cseq, rtspDescribe, 404);
  }
  return 0;
}

int CSvrSessionBase::describeDone(const char* sdp) {
  if (!sdp || m_sdp.attach(sdp) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "parser sdp failed!sdp:%s\n", sdp ? sdp : "");
    exitSession(true);
    return -1;
  }
  auto removeFirst = [this](const char* name) {
    char enc[128];
    for (int i = 0; i < m_sdp.getMediaTotal(); ++i) {
      if (m_sdp.getEncodeName(i, enc, sizeof enc) >= 0 && std::strstr(enc, name)) {
        m_sdp.removeMedia(i);
        return;
      }
    }
  };
  // No back channel is offered to a client that did not ask for one.
  for (int i = 0; i < m_sdp.getMediaTotal(); ++i) {
    if (m_sdp.getMediaDirection(i) == 1) {
      m_sdp.removeMedia(i);
      break;
    }
  }
  if (m_info.url.find("Orvex3") == std::string::npos) removeFirst("stream-assist-frame");
  if (m_info.url.find("Onvif") == std::string::npos) removeFirst("vnd.onvif.metadata");
  m_sdpText = m_sdp.getSdp();
  m_info.describeReply.body = m_sdpText;
  m_info.describeReply.contentType = "application/sdp";
  m_machine->reply(m_info.describeRequest.cseq, rtspDescribe, 200, 1);
  return 0;
}

int CSvrSessionBase::allocRtpPorts(int& rtpSock, int& rtcpSock, int& rtpPort, int& rtcpPort) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  int port = 20000 + std::rand() % 30000;
  if (port & 1) ++port;
  for (; port < 50000; port += 2) {
    int fds[2] = {-1, -1};
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
      const int family = m_peerIpv6 ? AF_INET6 : AF_INET;
      fds[k] = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fds[k] < 0) {
        ok = false;
        break;
      }
      if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port + k));
        ok = ::bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port + k));
        ok = ::bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      }
    }
    if (ok) {
      rtpSock = fds[0];
      rtcpSock = fds[1];
      rtpPort = port;
      rtcpPort = port + 1;
      return 0;
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  STREAMAPP_LOG(CModuleLog::levelError, "error alloc port\n");
  return -1;
}

int CSvrSessionBase::handleSetup() {
  TrackEntry& request = m_info.requestTracks.back();
  ReplyTrackEntry& reply = m_info.replyTracks.back();
  const int cseq = request.cseq;
  const int i = request.trackId;
  int described = 0;
  char control[32];
  std::snprintf(control, sizeof control, "trackID=%d", i);
  for (int k = 0; i >= 0 && k < m_sdp.getMediaTotal(); ++k) {
    const char* c = m_sdp.getMediaAttr(k, "control");
    if (c && std::strcmp(c, control) == 0) {
      described = k;
      break;
    }
  }
  if (i < 0 || i >= maxTracks) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid trackID:%d MediaTotal is %d \n", i, m_sdp.getMediaTotal());
    return fail(cseq, rtspSetup, 451);
  }
  SvrTrack& track = m_tracks[i];
  track.transType = request.transport.type;
  track.transKind = request.transport.kind;
  m_transKind = track.transKind;
  switch (track.transType) {
  case rtspTransTcp:
    track.rtpChannel = 2 * i;
    track.rtcpChannel = 2 * i + 1;
    reply.transport.serverPair[0] = 2 * i;
    reply.transport.serverPair[1] = 2 * i + 1;
    break;
  case rtspTransUdp: {
    track.rtpChannel = 2 * i;
    track.rtcpChannel = 2 * i + 1;
    if (track.rtpSock >= 0) {
      STREAMAPP_LOG(CModuleLog::levelWarn, "rtp and rtcp port has get already! index:%d, rtp_sock:%d, rtcp_sock:%d \n",
                    i, track.rtpSock, track.rtcpSock);
    } else if (allocRtpPorts(track.rtpSock, track.rtcpSock, track.serverPorts[0], track.serverPorts[1]) < 0) {
      return fail(cseq, rtspSetup, 400);
    }
    // A repeated SETUP keeps its sockets and names their ports again.
    reply.transport.serverPair[0] = track.serverPorts[0];
    reply.transport.serverPair[1] = track.serverPorts[1];
    track.clientPorts[0] = request.transport.clientPair[0];
    track.clientPorts[1] = request.transport.clientPair[1];
    break;
  }
  default:
    STREAMAPP_LOG(CModuleLog::levelError, "unsupported transport type!\n");
    return fail(cseq, rtspSetup, 461);
  }
  if (update_transport(i) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "update transport info failed!\n");
    return fail(cseq, rtspSetup, 461);
  }
  StreamSvr::MediaConfigInfo config;
  config.mediaIndex = i;
  config.dataDirection = StreamSvr::dataOut;
  if (m_sdp.getMediaDirection(described) == 1) {
    config.dataDirection = StreamSvr::dataIn;
    config.streamDesc = StreamSvr::StreamEventData(0, m_sdpText.substr(0, 32767).c_str());
  }
  config.dataChannel = track.rtpChannel;
  config.rtcpChannel = track.rtcpChannel;
  config.pkttype = track.transKind;
  if (track.transKind == rtspTransportQZ) {
    config.pkttype = track.transType == rtspTransTcp ? 1 : 5;
    STREAMAPP_LOG(CModuleLog::levelInfo, "transType(%d) change media packet type from QZ to %s. \n", track.transType,
                  config.pkttype == 1 ? "QZInterleaved" : "RtpQZ");
    config.transformatProc = m_config.transformatProc;
  }
  config.need_rtcp = config.pkttype == StreamSvr::packetRtp || config.pkttype == 5;
  StreamSvr::MediaConfigResult result{};
  if (m_media->configMedia(config, result) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "config media failed!\n");
    return fail(cseq, rtspSetup, 461);
  }
  reply.transport.ssrc = result.ssrc;
  reply.timeout = m_config.sessionTimeout;
  m_machine->reply(cseq, rtspSetup, 200, 1);
  return 0;
}

int CSvrSessionBase::handlePlay() {
  const int cseq = m_info.playRequest.cseq;
  StreamSvr::MediaPlayInfo play;
  for (int k = 0; k < m_sdp.getMediaTotal(); ++k) {
    const char* c = m_sdp.getMediaAttr(k, "control");
    if (c && *c && m_info.playRequest.url.find(c) != std::string::npos) {
      play.mediaIndex = k;
      break;
    }
  }
  play.speed = m_info.playRequest.scale;
  const RtspRangeInfo& range = m_info.playRequest.range;
  play.rangeType = StreamSvr::rangeNpt;
  play.range.npt.start = range.kind == rtspRangeNpt ? range.start : 0.0;
  play.range.npt.end = range.kind == rtspRangeNpt && range.end > 0 ? range.end : 0.0;
  StreamSvr::MediaPlayResult result{};
  for (StreamSvr::TrackInfo& t : result.tracks) t.trackId = -1;
  if (m_media->playMedia(play, result) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "play media failed!\n");
    return fail(cseq, rtspPlay, 500);
  }
  m_info.playReply.rtpInfo.clear();
  for (int k = 0; k < StreamSvr::mediaSessionTracks; ++k) {
    if (result.tracks[k].trackId == -1) continue;
    RtpInfoEntry entry;
    entry.trackId = k;
    entry.rtpTime = result.tracks[k].rtpTimestamp;
    entry.seq = static_cast<uint16_t>(result.tracks[k].sequence);
    m_info.playReply.rtpInfo.push_back(entry);
  }
  m_machine->reply(cseq, rtspPlay, 200, 1);
  return 0;
}

int CSvrSessionBase::handlePause() {
  const int cseq = m_info.pauseRequest.cseq;
  if (m_media->pauseMedia() < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "pause media failed!\n");
    return fail(cseq, rtspPause, 400);
  }
  // A live stream cannot pause; it goes on streaming.
  if (m_streamUrl.getUrlType() == urlTypeLive) {
    m_machine->reply(cseq, rtspPause, 455, 0);
    return 0;
  }
  m_machine->reply(cseq, rtspPause, 200, 1);
  return 0;
}

int CSvrSessionBase::handleTeardown() {
  const int cseq = m_info.teardownRequest.cseq;
  for (int k = 0; k < m_sdp.getMediaTotal(); ++k) {
    const char* c = m_sdp.getMediaAttr(k, "control");
    if (!c || !*c || m_info.teardownRequest.url.find(c) == std::string::npos) continue;
    m_info.requestTracks.remove_if([k](const TrackEntry& t) { return t.trackId == k; });
    if (!m_info.requestTracks.empty()) {
      STREAMAPP_LOG(CModuleLog::levelInfo, "stopMedia a media! , mediaIndex:%d\n", k);
      m_media->stopMedia(k);
      m_machine->reply(cseq, rtspTeardown, 200, 1);
      return 0;
    }
    break;
  }
  m_machine->reply(cseq, rtspTeardown, 200, 1);
  exitSession(false);
  return -1;
}

int CSvrSessionBase::handleSetParameter() {
  if (m_info.paramRequest.contentType == "text/parameters" && m_info.paramRequest.body == "Request:Force IFrame") {
    m_media->startStreaming(StreamSvr::CMediaSession::FrameHook());
  }
  m_machine->reply(m_info.paramRequest.cseq, rtspSetParameter, 200, 1);
  return 0;
}

int CSvrSessionBase::handleEvent(int event, const StreamSvr::StreamEventData* data) {
  switch (event) {
  case StreamSvr::streamEventInitSdpSuccess:
    return describeDone(data ? data->text : nullptr);
  case StreamSvr::streamEventInitFailed:
    m_machine->reply(m_info.describeRequest.cseq, rtspDescribe, 404, 1);
    exitSession(true);
    return -1;
  case StreamSvr::streamEventFilePlayComplete:
    STREAMAPP_LOG(CModuleLog::levelWarn, "rtsp session:%s play complete!\n", m_sourceId.c_str());
    return 0;
  case StreamSvr::streamEventInitSdpChange:
    STREAMAPP_LOG(CModuleLog::levelWarn, "rtsp session:%s sdp change!, disconnect:%d, proto=%s\n", m_sourceId.c_str(), 0,
                  m_transKind != 0 ? "rtsp" : "qz");
    if (m_transKind != 0) {
      exitSession(true);
      return -1;
    }
    return 0;
  case StreamSvr::streamEventPlayOver:
    STREAMAPP_LOG(CModuleLog::levelInfo, "rtsp session:%s play over!\n", m_sourceId.c_str());
    if (m_transKind == 0) m_offlineReason = 1;
    exitSession(true);
    return -1;
  case StreamSvr::streamEventInternalError:
    STREAMAPP_LOG(CModuleLog::levelError, "rtsp session:%s internal error!\n", m_sourceId.c_str());
    if (m_transKind == 0) m_offlineReason = 2;
    exitSession(true);
    return -1;
  case StreamSvr::streamEventEncryptChange:
    STREAMAPP_LOG(CModuleLog::levelInfo, "rtsp session:%s encrypt config Change!\n", m_sourceId.c_str());
    exitSession(true);
    return -1;
  default:
    STREAMAPP_LOG(CModuleLog::levelError, "rtsp session: %s recv unknown eventType:%d!\n", m_sourceId.c_str(), event);
    exitSession(true);
    return -1;
  }
}

int CSvrSessionBase::handleOtherEvent(int event, const StreamSvr::MediaEventRecord*) {
  auto refresh = [this] {
    m_requestMs = nowMs();
    if (m_aliveTimer && m_aliveTimer->m_stateWord != CSessionAliveTimer::stateClosed) m_aliveTimer->m_tickCount = -1;
  };
  if (event == StreamSvr::streamEventDataReceived && m_probePending) {
    m_probePending = false;
    refresh();
  } else if (event == StreamSvr::streamEventRtcpOfSender || event == StreamSvr::streamEventRtcpOfReceiver) {
    refresh();
  } else if (event == StreamSvr::streamEventReceiveRtcpBYE) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "receive streamEventReceiveRtcpBYE \n");
    exitSession(false);
  }
  return -1;
}

void CSvrSessionBase::onAliveTimer() {
  const uint64_t idle = nowMs() - m_requestMs.load();
  if (idle <= static_cast<uint64_t>(m_config.sessionTimeout) * 1000) {
    m_probePending = true;
    RtspSessionInfo probe;
    probe.url = "rtsp://" + m_peerAddress + ":" + std::to_string(m_peerPort) + "/" + m_sourceId;
    probe.agent = "Rtsp Server/3.0";
    CRtspReqParser builder;
    char* text = builder.getRequest(rtspOptions, ++m_aliveCseq, &probe);
    if (text) sendText(text);
    delete[] text;
    return;
  }
  STREAMAPP_LOG(CModuleLog::levelError, "wait_rsp_timeout!time interval is %llu\n", static_cast<unsigned long long>(idle));
  exitSession(true);
}

void CSvrSessionBase::offLine(bool) {
  if (m_offline.exchange(true)) return;
  if (m_aliveTimer) {
    m_aliveTimer->Stop();
    m_aliveTimer->m_stateWord = 2;
  }
  if (m_offlineReason == 1 || m_offlineReason == 2) {
    RtspSessionInfo notice;
    notice.paramRequest.cseq = 1;
    notice.paramRequest.contentType = "text/parameters";
    notice.paramRequest.body = m_offlineReason == 1 ? "OffLine:File Over" : "OffLine:Internal Error";
    CRtspReqParser builder;
    char* text = builder.packParameter(rtspGetParameter, notice);
    if (text) {
      STREAMAPP_LOG(CModuleLog::levelInfo, "send get parameter:%s\n", text);
      sendText(text);
    }
    delete[] text;
  }
  destroy_session();
}

bool CSvrSessionBase::beginExit(int state) {
  std::lock_guard<std::recursive_mutex> g(m_exitLock);
  if (m_exitState != exitRunning) return false;
  m_exitState = state;
  return true;
}

int CSvrSessionBase::onCommand(StreamSvr::CMediaFrame& frame) {
  const char* text = reinterpret_cast<const char*>(frame.getBuffer());
  const int n = static_cast<int>(frame.size());
  {
    std::lock_guard<std::recursive_mutex> g(m_exitLock);
    if (m_exitState != exitRunning) {
      const std::string shown = redactSecrets(std::string(text ? text : "", text ? static_cast<size_t>(n) : 0).c_str());
      STREAMAPP_LOG(CModuleLog::levelWarn, "recv req:%s\n", shown.c_str());
      return 0;
    }
  }
  if (text) handleMessage(text, n);
  return 0;
}

int CSvrSessionBase::onException(int code) {
  if (!beginExit(exitByNetwork)) return 0;
  STREAMAPP_LOG(CModuleLog::levelWarn, "net exception occurs, exception code(%d)\n", code);
  offLine(true);
  return 0;
}

int CSvrSessionBase::sendText(const char* text) {
  if (!text) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid paramtert\n");
    return -1;
  }
  const size_t n = std::strlen(text);
  StreamSvr::CMediaFrame frame(static_cast<int>(n), 0);
  if (!frame.valid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "media frame alloc failed, alloc size=%u \n", static_cast<unsigned>(n));
    return -1;
  }
  frame.resize(0);
  frame.putBuffer(text, static_cast<int>(n));
  return m_interleave && m_interleave->sendCommand(frame) >= 0 ? 0 : -1;
}

void CSvrSessionBase::destroy_session() {
  if (m_manager) m_manager->collect(this);
}

} // namespace StreamApp
} // namespace Orvex
