// The two carriages of a client session's media: interleaved on the control connection, or UDP
// socket pairs (unicast or a multicast group).
#include "StreamApp/RtspClientSession.h"
#include "StreamApp/RtspLog.h"

#include <vector>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

TrackEntry setupRecord(int mediaIndex, const char* control, int packetization, int type, int first, int second) {
  TrackEntry t;
  t.trackId = mediaIndex;
  t.control = control ? control : "";
  t.transport.kind = packetization == CRtspClientSessionImpl::packetizationQZ ? rtspTransportQZ : rtspTransportRtp;
  t.transport.type = type;
  t.transport.clientPair[0] = first;
  t.transport.clientPair[1] = second;
  return t;
}

// The host of an "rtsp://" URL, for replies that name no source.
std::string hostOf(const std::string& url) {
  NetFramework::CSockAddrStorage address;
  char host[128] = {0};
  if (CRtspParser::parseUrl(nullptr, url.c_str(), address) == 0 && address.GetHostName(host, sizeof host)) return host;
  return std::string();
}

} // namespace

CRtspClientSessionImpl* createRtspTransportSession(int kind) {
  if (kind == rtspClientTcp) return new CRtspTcpSession;
  return new CRtspUdpSession(kind);
}

// ---- TCP ----

CRtspTcpSession::CRtspTcpSession() : CRtspClientSessionImpl(rtspClientTcp) {
  STREAMAPP_LOG(CModuleLog::levelInfo, "create RtspTcpSession\n");
}

CRtspTcpSession::~CRtspTcpSession() { STREAMAPP_LOG(CModuleLog::levelInfo, "destroy RtspTcpSession\n"); }

int CRtspTcpSession::set_setup_info(int mediaIndex) {
  m_info->requestTracks.push_back(setupRecord(mediaIndex, m_sdp->getMediaByIndex(mediaIndex), m_packetization,
                                              rtspTransTcp, 2 * mediaIndex, 2 * mediaIndex + 1));
  return 0;
}

int CRtspTcpSession::on_trans_chn_create() {
  if (!m_chn) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspTcpSession::on_trans_chn_create >>> invalid parameter. \n");
    return -1;
  }
  if (!m_media) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspTcpSession::on_trans_chn_create >>> not initialized. \n");
    return -1;
  }
  if (m_media->setTransport(m_chn) != 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspTcpSession::on_trans_chn_create >>> setTransport failed. \n");
    return -1;
  }
  return 0;
}

int CRtspTcpSession::stop_media() {
  if (m_media) m_media->stopMedia(-1);
  if (m_chn) m_chn->stop();
  return 0;
}

int CRtspTcpSession::close_session() { return closeResources(); }

void CRtspTcpSession::set_media_adapter(StreamSvr::IMediaAdapter* adapter) {
  if (m_chn) m_chn->setMediaAdapter(adapter);
}

int CRtspTcpSession::handle_close(NetFramework::CNetHandler*) {
  destroyInterleave();
  delete this;
  return -1;
}

// ---- UDP ----

CRtspUdpSession::CRtspUdpSession(int kind) : CRtspClientSessionImpl(kind) {
  STREAMAPP_LOG(CModuleLog::levelInfo, "create RtspUdpSession,transProtocol=%d\n", kind);
}

CRtspUdpSession::~CRtspUdpSession() {
  release_socket_pairs();
  delete[] m_pairs;
  m_pairs = nullptr;
  STREAMAPP_LOG(CModuleLog::levelInfo, "destroy RtspUdpSession\n");
}

void CRtspUdpSession::release_socket_pairs() {
  Infra::CMutexGuard g(m_pairLock);
  if (!m_pairs) {
    STREAMAPP_LOG(CModuleLog::levelWarn, "m_sock_pairs is NULL!\n");
    return;
  }
  for (int i = 0; i < m_pairCount; ++i) {
    delete m_pairs[i].rtp;
    delete m_pairs[i].rtcp;
    m_pairs[i].rtp = nullptr;
    m_pairs[i].rtcp = nullptr;
  }
}

int CRtspUdpSession::on_describe_rsp() {
  if (m_pairs && m_pairCount != 0) return -1;
  int count = m_sdp->getMediaTotal();
  if (count < 1) count = 1;
  if (generateSocketPairs(count) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "generateSocketPairs fail!\n");
    fail(rtspFailSockets);
  }
  return 0;
}

int CRtspUdpSession::openPair(SockPair& p, int rtpPort, int rtcpPort, const std::string& host) {
  NetFramework::CSockDgram* rtp = new NetFramework::CSockDgram;
  NetFramework::CSockDgram* rtcp = new NetFramework::CSockDgram;
  NetFramework::CSockAddrIPv4 rtpAddr(host.c_str(), static_cast<unsigned short>(rtpPort));
  NetFramework::CSockAddrIPv4 rtcpAddr(host.c_str(), static_cast<unsigned short>(rtcpPort));
  const bool rtpOk = rtp->Open(&rtpAddr, true) >= 0;
  const bool rtcpOk = rtpOk && rtcp->Open(&rtcpAddr, true) >= 0;
  {
    Infra::CMutexGuard g(m_pairLock);
    delete p.rtp;
    delete p.rtcp;
    p.rtp = rtp;
    p.rtcp = rtcp;
  }
  if (!rtpOk) return -1;
  if (!rtcpOk) return -2;
  p.rtpPort = rtpPort;
  p.rtcpPort = rtcpPort;
  return 0;
}

int CRtspUdpSession::generateSocketPairs(int count) {
  if (!m_pairs) {
    m_pairs = new SockPair[count];
    m_pairCount = count;
  }
  std::vector<StreamSvr::SdpConnection> session;
  m_sdp->getConnections(session);
  for (int i = 0; i < m_pairCount; ++i) {
    SockPair& p = m_pairs[i];
    std::vector<StreamSvr::SdpConnection> own;
    m_sdp->getMediaConnections(i, own);
    const StreamSvr::SdpConnection* c = !own.empty() ? &own.front() : (!session.empty() ? &session.front() : nullptr);
    if (!c) {
      STREAMAPP_LOG(CModuleLog::levelError, "no conn ip info in sdp!\n");
      return -1;
    }
    p.address = c->address;
    if (p.address == "0.0.0.0") p.address.clear();
    p.ttl = c->ttl;
    int rtpPort = m_sdp->getMediaPort(i);
    int rtcpPort = rtpPort + 1;
    if (rtpPort < 1 && StreamSvr::CTransportChannelIndepent::getContinuousPair(rtpPort, rtcpPort) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "getContinuousPair fail!\n");
      return -1;
    }
    std::string host = m_family == NetFramework::SOCKADDR_TYPE_IPV6 ? "::" : "0.0.0.0";
    if (m_transKind == rtspClientMulticast && !p.address.empty()) host = p.address;
    if (openPair(p, rtpPort, rtcpPort, host) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "open rtp or rtcp socket error!\n");
      return -1;
    }
  }
  return 0;
}

int CRtspUdpSession::set_setup_info(int mediaIndex) {
  if (!m_pairs) {
    STREAMAPP_LOG(CModuleLog::levelError, "m_sock_pairs is NULL!\n");
    fail(rtspFailSockets);
    return 0;
  }
  const int used = static_cast<int>(m_info->requestTracks.size());
  if (used >= m_pairCount) {
    STREAMAPP_LOG(CModuleLog::levelError, "too many setup channel!\n");
    return -1;
  }
  const SockPair& p = m_pairs[used];
  const bool multicast = m_transKind == rtspClientMulticast;
  TrackEntry t = setupRecord(mediaIndex, m_sdp->getMediaByIndex(mediaIndex), m_packetization,
                             multicast ? rtspTransMulticast : rtspTransUdp, p.rtpPort, p.rtcpPort);
  if (multicast) {
    t.transport.multicast = 1;
    t.transport.destination = p.address.substr(0, 127);
    t.transport.ttl = p.ttl == 0 ? 1 : p.ttl;
  }
  m_info->requestTracks.push_back(t);
  return 0;
}

int CRtspUdpSession::on_setup_rsp(int cseq, int mediaIndex) {
  const ReplyTrackEntry* reply = nullptr;
  for (const ReplyTrackEntry& r : m_info->replyTracks)
    if (r.cseq == cseq) reply = &r;
  if (!reply) return -1;
  if (!m_pairs) {
    STREAMAPP_LOG(CModuleLog::levelError, "m_sock_pairs is NULL!\n");
    return -1;
  }
  SockPair* p = nullptr;
  for (int i = 0; i < m_pairCount && !p; ++i)
    if (m_pairs[i].owner == 0) p = &m_pairs[i];
  if (!p) {
    STREAMAPP_LOG(CModuleLog::levelError, "too many setup channel!\n");
    fail(rtspFailSockets);
    return 0;
  }
  p->owner = cseq;
  p->ssrc = reply->transport.ssrc;
  const RtspTransportInfo& t = reply->transport;
  const bool multicast = t.multicast != 0;
  if (t.clientPair[0] != p->rtpPort || t.clientPair[1] != p->rtcpPort) {
    STREAMAPP_LOG(CModuleLog::levelError, "rtsp setup response port %d is different with request %d!\n", t.clientPair[0],
                  p->rtpPort);
    std::string host = multicast ? t.destination : std::string();
    if (!multicast || host.empty()) host = m_family == NetFramework::SOCKADDR_TYPE_IPV6 ? "::" : "0.0.0.0";
    const int r = openPair(*p, t.clientPair[0], t.clientPair[1], host);
    if (r < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, r == -1 ? "Open rtp Addr fail!\n" : "Open rtcp Addr fail!\n");
      fail(rtspFailSockets);
      return 0;
    }
  }
  if (!m_indChn) {
    m_indChn = StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendRecv);
    if (!m_indChn) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspUdpSession::on_setup_rsp >>> create failed.");
      return -1;
    }
    if (!m_media) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspUdpSession::on_setup_rsp >>> not initialized. \n");
      return -1;
    }
    if (m_media->setTransport(m_indChn) != 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspUdpSession::on_setup_rsp >>> setTransport failed. \n");
      return -1;
    }
  }
  // A group's senders are not known beforehand: a multicast track takes datagrams from any of them.
  std::string remote = t.source;
  if (remote.empty() && !multicast) remote = hostOf(m_info->url);
  const int rtpChannel = 2 * mediaIndex;
  {
    Infra::CMutexGuard g(m_pairLock);
    if (m_indChn->addDataChannel(p->rtp->GetHandle(), rtpChannel, remote.c_str(), t.serverPair[0], true) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "addDataChannel for rtp channel %d failed. \n", rtpChannel);
    } else {
      p->rtp->Detach();
    }
  }
  if (m_udpBufferSize != 0)
    m_indChn->setChannelOption(rtpChannel, StreamSvr::CTransportChannelIndepent::optRecvBuffer, m_udpBufferSize);
  m_indChn->setChannelOption(rtpChannel, StreamSvr::CTransportChannelIndepent::optSSRC, static_cast<int>(p->ssrc));
  if (!multicast) {
    Infra::CMutexGuard g(m_pairLock);
    if (m_indChn->addDataChannel(p->rtcp->GetHandle(), rtpChannel + 1, remote.c_str(), t.serverPair[1], true) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "addDataChannel for rtcp channel %d failed. remoteip is %s:%d !\n",
                    rtpChannel + 1, remote.c_str(), t.serverPair[1]);
    } else {
      p->rtcp->Detach();
      STREAMAPP_LOG(CModuleLog::levelInfo, "add udp rtcp channel %d with port %d \n", rtpChannel + 1, t.serverPair[1]);
    }
  }
  return 0;
}

int CRtspUdpSession::stop_media() {
  if (m_media) m_media->stopMedia(-1);
  if (m_chn) m_chn->stop();
  return 0;
}

int CRtspUdpSession::close_session() { return closeResources(); }

// A datagram holds one RTP packet, a piece of a frame at most; the adapter needs whole frames.
void CRtspUdpSession::set_media_adapter(StreamSvr::IMediaAdapter* adapter) { adaptWholeFrames(adapter); }

int CRtspUdpSession::handle_close(NetFramework::CNetHandler*) {
  destroyInterleave();
  if (m_indChn) StreamSvr::CTransportChannelIndepent::destroy(m_indChn);
  m_indChn = nullptr;
  delete this;
  return -1;
}

} // namespace StreamApp
} // namespace Orvex
