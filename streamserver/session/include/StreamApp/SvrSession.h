// The server side of one RTSP client: requests taken through the state machine, the parser and the
// authentication, the method handlers on the media session, and the transport of the session's tracks
// (interleaved on the RTSP connection, or UDP pairs). CSvrSessionBase holds what does not depend on how
// the client is connected; CRtspSvrSession binds it to one accepted TCP connection.
#ifndef ORVEX_STREAMAPP_SVRSESSION_H
#define ORVEX_STREAMAPP_SVRSESSION_H

#include "StreamApp/AuthModule.h"
#include "StreamApp/RtspRspParser.h"
#include "StreamApp/RtspStateMachine.h"
#include "StreamApp/RtspUrlParser.h"
#include "StreamApp/SessionAliveTimer.h"
#include "StreamSvr/MediaEventObserver.h"
#include "StreamSvr/MediaSession.h"
#include "StreamSvr/SdpParser.h"
#include "StreamSvr/TransportChannel.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace Orvex {
namespace StreamApp {

// What the server hands every session: how request URLs map to source ids and how sources are made.
struct SvrSessionConfig {
  // Request URL to the stream URL the sources understand; false when the URL names nothing served.
  std::function<bool(const std::string& requestUrl, std::string& streamUrl)> urlMap;
  StreamSvr::LiveStreamCreateProc liveProc;
  StreamSvr::VodStreamCreateProc vodProc;
  // Makes the transformats to the private packet kinds (the library converts only to RTP itself).
  StreamSvr::TransformatCreateProc transformatProc;
  int sessionTimeout = 60;    // seconds, announced in SETUP replies and used by the keep-alive
  int rtspAuthType = -1;      // -1: the FERRIN_RTSP_AUTH setting; else authTypeNone/Basic/Digest
  int onvifAuthType = -1;     // -1: the FERRIN_ONVIF_AUTH setting
  bool channelCheck = true;   // the account's channel rights are checked
};

struct SvrTrack {
  int transType = -1;
  int transKind = -1;
  int rtpChannel = 0;
  int rtcpChannel = 1;
  int rtpSock = -1;
  int rtcpSock = -1;
  int clientPorts[2] = {0, 0};
  int serverPorts[2] = {0, 0};
  bool channelOwnsSocks = false; // handed to the UDP channel, which closes them
};

class CSvrSessionBase : public CRtspSvrSession_IF, public StreamSvr::IMediaEventObserver {
public:
  enum { maxTracks = StreamSvr::mediaSessionTracks };

  CSvrSessionBase(IRtspSessionManager* manager, const SvrSessionConfig& config);
  ~CSvrSessionBase() override;
  CSvrSessionBase(const CSvrSessionBase&) = delete;
  CSvrSessionBase& operator=(const CSvrSessionBase&) = delete;

  // One whole received RTSP message (request or reply). 0, or -1 when it was refused.
  int handleMessage(const char* data, int length);

  // State machine slots.
  int handleRequest(int cseq, int status, int method, const char* message) override;
  int sendResponse(int cseq, int method, int status) override;

  // Media session events.
  int handleEvent(int event, const StreamSvr::StreamEventData* data) override;
  int handleOtherEvent(int event, const StreamSvr::MediaEventRecord* record) override;

  // Sends on the session's interleaved channel; 0 or -1.
  virtual int sendText(const char* text);
  virtual void destroy_session();
  virtual int update_transport(int mediaIndex) = 0;
  virtual void exitSession(bool exception) = 0;

  int getRtspState() const { return m_machine ? m_machine->getState() : rtspStateTeardown; }
  const std::string& sessionId() const { return m_info.sessionId; }
  const std::string& peerAddress() const { return m_peerAddress; }

  // The channel's procedures: one received RTSP message; a network failure.
  int onCommand(StreamSvr::CMediaFrame& frame);
  int onException(int code);

  // Ends the session's media and keep-alive once; then hands the session to its manager.
  void offLine(bool exception);
  // A pair of UDP sockets on consecutive ports (even first) for one track; 0 or -1.
  int allocRtpPorts(int& rtpSock, int& rtcpSock, int& rtpPort, int& rtcpPort);

protected:
  int checkAuthority(const char* message, int cseq, int method);
  int handleDescribe();
  int describeDone(const char* sdp);
  int handleSetup();
  int handlePlay();
  int handlePause();
  int handleTeardown();
  int handleSetParameter();
  // Answers through the state machine; a failure also ends the session and gives -1.
  int fail(int cseq, int method, int status);
  void onAliveTimer();
  int methodCseq(int method) const;
  // Moves the exit state from running to state; false when the session had ended already.
  bool beginExit(int state);

  enum { exitRunning = 0, exitBySession = 1, exitByNetwork = 3, exitByManager = 4 };
  StreamSvr::CTransportChannelInterleave* m_interleave = nullptr; // owned by the derived session
  std::recursive_mutex m_exitLock;
  std::atomic<int> m_exitState{exitRunning};

  IRtspSessionManager* m_manager;
  SvrSessionConfig m_config;
  CServerStateMachine* m_machine;
  CRtspRspParser m_parser;
  RtspSessionInfo m_info;
  CAuthModule* m_auth = nullptr;
  int m_authProgress = 0;
  std::string m_peerAddress;
  int m_peerPort = 0;
  bool m_peerIpv6 = false;

  StreamSvr::CMediaSession* m_media = nullptr;
  StreamSvr::CSdpParser m_sdp;
  std::string m_sdpText;
  CRtspUrlParser m_streamUrl;
  std::string m_sourceId;
  SvrTrack m_tracks[maxTracks];
  int m_transKind = -1;

  CSessionAliveTimer* m_aliveTimer = nullptr;
  std::atomic<uint64_t> m_requestMs{0};
  int m_aliveCseq = 0;
  std::atomic<bool> m_probePending{false};
  std::atomic<bool> m_offline{false};
  // Why a private-kind session ends: 1 the recording is over, 2 an internal error; the client is told.
  int m_offlineReason = 0;
};

// A session on one accepted TCP connection: RTSP messages and interleaved media share the connection.
class CRtspSvrSession : public CSvrSessionBase {
public:
  using CSvrSessionBase::exitRunning;
  using CSvrSessionBase::exitBySession;
  using CSvrSessionBase::exitByNetwork;
  using CSvrSessionBase::exitByManager;

  CRtspSvrSession(IRtspSessionManager* manager, const SvrSessionConfig& config);
  ~CRtspSvrSession() override;

  // Takes the connection over (the session owns fd from now on) with the bytes already read from it.
  // 0, or -1 after the session has ended itself.
  int init(int fd, const char* firstBytes, int length, const int* mode = nullptr);

  void destroy_session() override;
  int update_transport(int mediaIndex) override;
  void exitSession(bool exception) override;

  // Ending by the manager: 0 when it was the first end, -1 when the session had ended already.
  int exitByManagerRequest();
  int exitState() const { return m_exitState.load(); }

private:
  StreamSvr::CTransportChannelIndepent* m_independent = nullptr;
};

} // namespace StreamApp
} // namespace Orvex

#endif
