// What a client session does with each reply, and the set-up of its media.
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/MediaAdapterFactory.h"
#include "StreamApp/MikeyAdapter.h"
#include "StreamApp/QZTransformat.h"
#include "StreamApp/RtspClientSession.h"
#include "StreamApp/RtspLog.h"
#include "StreamSvr/StreamSeparator.h"

#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// A received private frame back to the server's frame form; the one conversion of a receiving
// session that the library does not make itself.
StreamSvr::ITransformat* makeSinkTransformat(int srcType, int dstType) {
  // Any other pair of types gets null, which leaves the conversion to the library.
  if (srcType == StreamSvr::packetQzInterleave && dstType == StreamSvr::packetQz)
    return new CQZTransformat(srcType, dstType);
  return nullptr;
}

} // namespace

// Asks for the description only while the session is in its initial state; a good options reply in
// a later state starts nothing.
void CRtspClientSessionImpl::deal_options_rsp(int status) {
  if (status != 200) {
    STREAMAPP_LOG(CModuleLog::levelError, "options response code error!\n");
    fail(rtspFailReply);
    return;
  }
  if (m_tracker->getRequestState() == rtspStateInit) PostRequest(rtspDescribe);
}

// Prepares all that a setup needs: the parsed SDP, the media object and the packetization. Only
// then is the owner told that the session is ready, and each earlier failure ends in fail instead.
void CRtspClientSessionImpl::deal_describe_rsp(int status) {
  // Zero means the reply was a 301 or 302 and has been dealt with, so this reply must not be used
  // further.
  if (HandleRedirect(status) == 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "deal describe rsp failed.\n");
    return;
  }
  if (status >= 303 && status <= 399) {
    STREAMAPP_LOG(CModuleLog::levelError, "describe response code between 300 and 400 is not supported temporarily!\n");
    fail(rtspFailReply);
    return;
  }
  const std::string& sdp = m_info->describeReply.body;
  if (sdp.empty()) {
    STREAMAPP_LOG(CModuleLog::levelError, "sdp len is 0. \n");
    fail(rtspFailReply);
    return;
  }
  m_sdp->attach(sdp.c_str());
  // A bounded copy, at most sdpCopyLimit - 1 characters, which deal_setup_rsp later passes to the
  // media configuration.
  m_sdpCopy = sdp.substr(0, sdpCopyLimit - 1);
  // The other methods ask m_sdp for its media total only while this is set.
  m_sdpValid = true;
  if (create_media() < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "create_media failed. \n");
    fail(rtspFailRequest);
    return;
  }
  // A packetization chosen beforehand is kept. Otherwise a result of 0 selects QZ and anything
  // else RTP. Off TCP, QZ also needs getRtpPayloadSupported to return 1: on UDP, results 0 and 0
  // first choose QZ and then fall back to RTP.
  if (m_packetization == packetizationNone) {
    int chosen = m_sdp->getPacketizationSupported() == 0 ? packetizationQZ : packetizationRtp;
    if (m_transKind != rtspClientTcp && chosen == packetizationQZ && m_sdp->getRtpPayloadSupported() != 1)
      chosen = packetizationRtp;
    m_packetization = chosen;
  }
  if (m_packetization == packetizationQZ) {
    StreamSvr::IStreamSeparator* separator = new StreamSvr::CQZSeparator;
    // The channel takes over the separator on success; it is deleted here only when there is no
    // channel or the channel refused it.
    if (!m_chn || m_chn->setStreamSeparator(separator, true) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "setStreamSeparator failed. \n");
      delete separator;
      fail(rtspFailRequest);
      return;
    }
  } else if (m_packetization != packetizationRtp) {
    STREAMAPP_LOG(CModuleLog::levelError, "unsupported packet type %d \n", m_packetization.load());
    fail(rtspFailRequest);
    return;
  }
  if (on_describe_rsp() == 0) {
    // Comes last because the owner answers it with a play request, whose setups rely on the
    // packetization chosen above.
    notifyOwner(MSG_RTSP_READY, 0);
  } else {
    STREAMAPP_LOG(CModuleLog::levelError, "on_describe_rsp failed \n");
    fail(rtspFailInternal);
  }
}

// Sets the media object up for receiving; a negative result makes deal_describe_rsp fail the
// session.
int CRtspClientSessionImpl::create_media() {
  if (!m_media) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::create_media >>> not initialized. \n");
    return -1;
  }
  StreamSvr::MediaInitInfo init;
  init.direction = StreamSvr::dataIn;
  return m_media->init(init);
}

// The first call posts one setup per medium and then the play: with two media, setup 0, setup 1,
// play. Later calls, after a pause or a seek, find tracks already requested and post the play
// alone. The lock keeps two calls from both doing the setups.
int CRtspClientSessionImpl::Play() {
  Infra::CMutexGuard g(m_requestLock);
  if (!m_media) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::Play >>> not initialized. \n");
    return -1;
  }
  if (m_info->requestTracks.empty()) {
    const int total = m_sdpValid ? m_sdp->getMediaTotal() : 0;
    if (total <= 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "invalid sdp, media num is 0!\n");
      return -1;
    }
    for (int i = 0; i < total; ++i) {
      // A medium that cannot be set up is skipped, so the remaining ones can still play.
      if (send_setup_request(i) < 0)
        STREAMAPP_LOG(CModuleLog::levelError, "setup of media %d skipped\n", i);
    }
  }
  PostRequest(rtspPlay);
  return 0;
}

// Returns 0 when the medium may be set up. A track already requested is refused, and without a
// valid SDP only index -1 gets through. The upper bound is not tested here; Play passes 0 to total
// - 1.
int CRtspClientSessionImpl::CheckMediaIndex(int mediaIndex) {
  if (mediaIndex != -1 && (!m_sdpValid || m_sdp->getMediaTotal() <= 0)) return -1;
  for (const TrackEntry& t : m_info->requestTracks)
    if (t.trackId == mediaIndex) return -1;
  return 0;
}

int CRtspClientSessionImpl::send_setup_request(int mediaIndex) {
  if (CheckMediaIndex(mediaIndex) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError,
                  "CRtspClientSessionImpl::send_setup_request >>> check media index failed. \n");
    return -1;
  }
  if (m_packetization == packetizationNone) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::send_setup_request >>> packet_type error. \n");
    // Falls back to RTP so that the setup does not go out without a packet form.
    m_packetization = packetizationRtp;
  }
  // The track's setup data has to be in place before the request is posted.
  if (set_setup_info(mediaIndex) == -1) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::send_setup_request >>> set setup info failed. \n");
    return -1;
  }
  PostRequest(rtspSetup);
  return 0;
}

// Configures the receiving side of one track from the server's reply. A negative result covers a
// handled redirect as well as a failure.
int CRtspClientSessionImpl::deal_setup_rsp(int cseq, int status) {
  if (HandleRedirect(status) == 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "deal setup rsp failed.\n");
    return -1;
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "deal_setup_rsp packet_type %d \n", m_packetization.load());
  if (m_info->replyTracks.empty()) return -1;
  // The last entry belongs to the reply being handled; the emptiness test above makes back()
  // valid.
  const ReplyTrackEntry& reply = m_info->replyTracks.back();
  const int index = reply.trackId;
  StreamSvr::MediaConfigInfo config;
  config.mediaIndex = index;
  config.dataDirection = StreamSvr::dataIn;
  // TCP uses the interleaved channel numbers of the reply. Otherwise the pair is derived from the
  // track, so track 1 gets 2 for data and 3 for RTCP; deal_play_rsp gives the adapter the same
  // numbers.
  if (m_transKind == rtspClientTcp) {
    config.dataChannel = reply.transport.clientPair[0];
    config.rtcpChannel = reply.transport.clientPair[1];
  } else {
    config.dataChannel = 2 * index;
    config.rtcpChannel = 2 * index + 1;
  }
  if (m_packetization == packetizationRtp) {
    config.pkttype = StreamSvr::packetRtp;
  } else {
    // QZ packets travel interleaved on the TCP connection, but inside RTP on UDP and multicast.
    switch (m_transKind) {
    case rtspClientTcp: config.pkttype = StreamSvr::packetQzInterleave; break;
    case rtspClientUdp:
    case rtspClientMulticast: config.pkttype = StreamSvr::packetQzInRtp; break;
    default:
      STREAMAPP_LOG(CModuleLog::levelError, "deal setup rsp trans_type = %d failed.\n", m_transKind);
      return -1;
    }
  }
  config.packetSize = 1460;
  // RTCP needs an RTP-based packet type, a transport other than multicast and the session's own
  // setting. Interleaved QZ thus goes without it.
  config.need_rtcp = (config.pkttype == StreamSvr::packetRtp || config.pkttype == StreamSvr::packetQzInRtp) &&
                     m_transKind != rtspClientMulticast && m_needRtcp != 0;
  config.streamDesc.assign(m_sdpValid ? 1 : 0, m_sdpCopy.c_str());
  config.dataSinkTransformatProc = StreamSvr::TransformatCreateProc(&makeSinkTransformat);
  if (!m_media) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::deal_setup_rsp >>> not initialized. \n");
    return -1;
  }
  StreamSvr::MediaConfigResult result;
  if (m_media->configMedia(config, result) != 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::deal_setup_rsp >>> configMedia failed. \n");
    return -1;
  }
  // Both channels are announced only after configMedia has accepted the track, so their packets
  // have a place to go.
  if (m_transKind == rtspClientTcp && m_chn) {
    m_chn->addInterleaveChannel(config.dataChannel);
    m_chn->addInterleaveChannel(config.rtcpChannel);
  }
  return on_setup_rsp(cseq, index);
}

// Matches the reply's RTP info to the requested tracks, installs the media adapter once, starts
// the keep-alive timer and finally tells the owner that the stream plays.
void CRtspClientSessionImpl::deal_play_rsp() {
  for (const RtpInfoEntry& entry : m_info->playReply.rtpInfo) {
    // An entry without a track id cannot be matched and is passed over; one with an unknown id
    // fails the session.
    if (entry.trackId == -1) continue;
    const TrackEntry* found = nullptr;
    for (const TrackEntry& t : m_info->requestTracks) {
      STREAMAPP_LOG(CModuleLog::levelInfo, " deal_play_rsp index is %d mediaIndex is %d\n", entry.trackId, t.trackId);
      if (t.trackId == entry.trackId) {
        found = &t;
        break;
      }
    }
    if (!found) {
      STREAMAPP_LOG(CModuleLog::levelError, "can not find this trackid in setup requset!\n");
      fail(rtspFailReply);
      return;
    }
    if (on_play_rtp_info(found->trackId, entry.seq) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "handle play response msg failed \n");
      fail(rtspFailInternal);
      return;
    }
  }
  // Play replies also follow seeks and resumes, so the flag keeps the first adapter in use instead
  // of creating another.
  StreamSvr::IMediaAdapter* adapter = m_adapterHanded ? nullptr
                                                     : CMediaAdapterFactory::instance()->create(
                                                           m_info->url, CMediaAdapterFactory::sideClient);
  if (adapter) {
    // The adapter finds a track's packets by its channel pair: the interleaved pair on TCP, and on
    // UDP the pair the transport channel files the track under, not the socket ports.
    RtspSessionInfo tracks = *m_info;
    if (m_transKind != rtspClientTcp) {
      // Changes the copy only, so m_info keeps the pairs from the reply. Track 2 becomes 4 and 5
      // here.
      for (ReplyTrackEntry& reply : tracks.replyTracks) {
        reply.transport.clientPair[0] = 2 * reply.trackId;
        reply.transport.clientPair[1] = 2 * reply.trackId + 1;
      }
    }
    RtspSvrConfigKTRBEncrypt settings;
    getRtspSvrConfigKTRBEncrypt(settings);
    // The parameter holds pointers to locals, so this string, the track copy and the settings must
    // live until setParameter returns.
    const std::string sdp = m_sdp->getSdp() ? m_sdp->getSdp() : "";
    AdapterParameterInfo parameter;
    parameter.rtspInfo = &tracks;
    parameter.sdp = sdp.c_str();
    parameter.encrypt = &settings;
    if (adapter->setParameter(&parameter) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "set adapter parameter failed\n");
      // Not handed to the session yet, so it goes back to the factory here.
      CMediaAdapterFactory::instance()->destoryMediaAdapter(adapter);
      fail(rtspFailRequest);
      return;
    }
    set_media_adapter(adapter);
    m_adapterHanded = true;
  }
  // Comes after the adapter is installed, so that frames held until now do not pass ahead of it.
  releaseHeldFrames();
  // The value -1 means not chosen yet: the server's timeout is taken, or the default if the server
  // gave 0.
  if (m_keepAliveInterval == -1)
    m_keepAliveInterval = m_info->sessionTimeout != 0 ? m_info->sessionTimeout : int(defaultSessionTimeout);
  {
    Infra::CMutexGuard g(m_connLock);
    // Checked under the connection lock, so that repeated play replies do not create a second
    // timer and a closed session gets none.
    if (!m_aliveTimer && m_connState != stateClosed) {
      m_aliveTimer = CSessionAliveTimer::create(static_cast<int>(GetID()));
      if (m_aliveTimer) {
        m_aliveTimerId = m_aliveTimer->GetID();
        const int t = m_keepAliveInterval;
        // Fires after two thirds of the interval, ahead of the session's expiry: 60 gives 40.
        // Multiplying first keeps precision, as 50 gives 33 where 50 / 3 * 2 would give 32.
        m_aliveTimer->start(2 * t / 3, CSessionAliveTimer::ExpiryProc(&CRtspClientSessionImpl::OnAliveTimer, this));
        STREAMAPP_LOG(CModuleLog::levelInfo, "alive_timerid:%ld, alive_interval:%d \n", m_aliveTimerId, t);
      }
    }
    if (m_msgTimer && m_msgTimer->State() == NetFramework::CNTimerEvent::stateRunning) m_msgTimer->Stop();
  }
  // Sent after m_connLock is released, because the owner may answer with another command.
  notifyOwner(MSG_RTSP_PLAY, 0);
}

// The pause message is what lets the client send the play request queued behind a seek; any status
// but 200 fails the session.
void CRtspClientSessionImpl::deal_pause_rsp(int status) {
  if (status == 200) {
    notifyOwner(MSG_RTSP_PAUSE, 0);
    return;
  }
  STREAMAPP_LOG(CModuleLog::levelError, "pause response code error! %d\n", status);
  fail(rtspFailReply);
}

// Finds the torn-down track by looking for its control text in the teardown URL. While other
// tracks remain the session state is kept: with tracks 0 and 1, a URL naming track 0 removes it
// and returns. The state is reset once no track is left or when no control text matched.
void CRtspClientSessionImpl::deal_teardown_rsp() {
  const int total = m_sdpValid ? m_sdp->getMediaTotal() : 0;
  for (int i = 0; i < total; ++i) {
    const char* control = m_sdp->getMediaAttr(i, "control");
    if (!control || !*control || m_info->teardownRequest.url.find(control) == std::string::npos) continue;
    for (auto it = m_info->requestTracks.begin(); it != m_info->requestTracks.end(); ++it) {
      if (it->trackId == i) {
        m_info->requestTracks.erase(it);
        if (m_info->nextTrackIndex > 0) --m_info->nextTrackIndex;
        // The erase has invalidated the iterator, so the search must stop here.
        break;
      }
    }
    if (!m_info->requestTracks.empty()) return;
  }
  if (m_tracker->reset() == rtspStateTeardown)
    STREAMAPP_LOG(CModuleLog::levelInfo, "deal_teardown_rsp RtspState::S_FINISH!\n");
}

// Returns 1 for a status that is no redirect, and the caller goes on. For 301 and 302 it returns 0
// whatever the outcome of the reconnect, and the caller must leave the reply alone.
int CRtspClientSessionImpl::HandleRedirect(int status) {
  if (status != 301 && status != 302) return 1;
  // Copied first because the reset below clears and refills m_info.
  const std::string url = m_info->url.substr(0, 256);
  if (session_reset() == 0) {
    // The new connection reports to the same owner; the id is copied so that Connect runs without
    // the owner lock.
    long owner;
    {
      Infra::CMutexGuard g(m_ownerLock);
      owner = m_ownerId;
    }
    if (Connect(url.c_str(), owner, MessageObserver()) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "redirect fail! url:%s\n", redactSecrets(m_info->url.c_str()).c_str());
      fail(rtspFailRedirect);
    }
  }
  return 0;
}

// Brings the session back to the point before its first request, keeping only the URL from m_info.
// Returns -1, with nothing else touched, when the tracker reports the teardown state.
int CRtspClientSessionImpl::session_reset() {
  if (m_tracker->reset() == rtspStateTeardown) {
    STREAMAPP_LOG(CModuleLog::levelError, "session_reset failed. \n");
    return -1;
  }
  destroyInterleave();
  const std::string url = m_info->url;
  m_info->reset();
  m_info->url = url;
  // Request numbering starts over, since the next connection is a new RTSP conversation.
  m_cseq = 1;
  stop_media();
  return 0;
}

} // namespace StreamApp
} // namespace Orvex
