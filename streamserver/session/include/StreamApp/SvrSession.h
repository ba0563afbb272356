// The server side of one RTSP client: requests taken through the state machine, the parser and the
// authentication, the method handlers on the media session, and the transport of the session's tracks
// (interleaved on the RTSP connection, or UDP pairs). CSvrSessionBase holds what does not depend on how
// the client is connected; CRtspSvrSession binds it to one accepted TCP connection.
//
// Locks of CSvrSessionBase: m_configLock, m_aliveLock and m_sinkLock are leaves, each taken alone with
// no other lock of the session held; nothing is waited for under them but a received frame's input to
// the back channel's receiver. m_sinkLock is taken inside the media session's data-sink lock (which
// hands the received frames on), so nothing of the media session is called under it. m_endLock is
// taken inside m_exitLock (beginExit) or alone. A tunnelled session takes its requests on the POST
// connection's thread and learns of the GET connection's end on another.
#ifndef ORVEX_STREAMAPP_SVRSESSION_H
#define ORVEX_STREAMAPP_SVRSESSION_H

#include "StreamApp/AuthModule.h"
#include "StreamApp/ConfigItems.h"
#include "StreamApp/RtspMulticast.h"
#include "StreamApp/RtspRspParser.h"
#include "StreamApp/RtspStateMachine.h"
#include "StreamApp/RtspUrlParser.h"
#include "StreamApp/SessionAliveTimer.h"
#include "StreamSvr/MediaEventObserver.h"
#include "StreamSvr/MediaSession.h"
#include "StreamSvr/SdpParser.h"
#include "StreamSvr/TransportChannel.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Orvex {
namespace StreamApp {

// What the embedding program learns of a session in its message and event procedures.
struct RtspSessionStateInfo {
  char clientAddress[32];
  int channel;
  int subtype;
  int state;
  void* session;
  char userAgent[1024];
  char streamKind[24]; // "talk", "live" or "vod"
  char url[256];
  char method[24];
};

struct RtspMsgProcRequest {
  const char* request;
  const char* reply;
  const RtspSessionStateInfo* state;
};

// A zero-terminated text written into buffer replaces the reply; else a status other than 0 answers
// with that status; else the action "OffLine" on a session of the private kind ends it with a notice
// carrying userCode.
struct RtspMsgProcResult {
  char* buffer;
  int capacity;
  int status;
  char action[24];
  int userCode;
};

// Events of the event procedure.
enum { rtspEventLiveOpened = 1, rtspEventLiveClosed = 2, rtspEventState = 3 };

// The embedding program's own admission. It returns 1 to leave the decision to the server; anything
// else decides, and then only a verdict of rtspAuthHookAllow lets the client in.
enum { rtspAuthHookAllow = 1 };
typedef uint8_t (*RtspAuthHookProc)(int* verdict, const char* message, const char* clientAddress, const char* extra);

// Receives a client's back channel.
class IRtspStreamSink {
public:
  virtual ~IRtspStreamSink() {}
  virtual int start() = 0; // 0 when it runs
  virtual int input(int index, StreamSvr::CMediaFrame& frame) = 0;
  virtual int getPacketType() = 0;
  virtual void close() = 0; // stops and deletes
};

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
  // The multicast groups of the live channels; multicast tracks go only to these.
  std::vector<MulticastEntry> multicast;
  bool enableSvc = false;     // the senders drop by temporal layers
  int udpSendStrategy = 0;    // 1: UDP tracks are paced smoothly
  int tcpSndBufLen = 0;       // send buffer of the RTSP connection; 0 the system's
  int onvifRecvInterval = 0;  // receive interval of a back channel's connection, above 10
  int packetSize = StreamSvr::defaultPacketSize;
  int timeZone = 0;           // index of the time zone the recordings' clock times are in
  int subscribeState = 0;     // state events of sessions of kind bit 1 talk, 2 live, 4 vod
  std::function<void(int event, const RtspSessionStateInfo* info)> eventProc;
  std::function<int(const RtspMsgProcRequest* request, RtspMsgProcResult* result)> msgProc;
  RtspAuthHookProc authHook = nullptr;
  // Makes the receiver of a back channel for a source id; null when none can be made.
  std::function<IRtspStreamSink*(const char* sourceId)> streamSinkProc;

  // The RTP multicast table of a multicast configuration.
  void setMulticast(const CMulticastConfig& config);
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

  // The connection budget of the process (negative: none). A session takes a slot with its first
  // request that passed authentication (with its first request when none is asked), or answers it
  // 503 and ends when none is free; its slot comes back when it is deleted. Sessions that were
  // refused, or never logged in, hold none, however long they wait for their deletion.
  static void setMaxConnections(int maximum);
  static int freeSlots();
  // Sessions made and not yet deleted, admitted or not.
  static int liveSessions();

  // What the manager may change while the session runs: the multicast table and the sending
  // algorithm. is_multicast_addr_update and setAlgorithm then compare and apply.
  void applyConfig(const SvrSessionConfig& config);

  // One whole received RTSP message (request or reply). 0, or -1 when it was refused.
  int handleMessage(const char* data, int length);

  // State machine slots.
  int handleRequest(int cseq, int status, int method, const char* message) override;
  int sendResponse(int cseq, int method, int status) override;

  // Media session events.
  int handleEvent(int event, const StreamSvr::StreamEventData* data) override;
  int handleOtherEvent(int event, const StreamSvr::MediaEventRecord* record) override;
  // The queued media is sent, the UDP tracks' sockets have let their last packets go, and a short
  // interval has passed.
  void beforeBye() override;

  // Sends on the session's interleaved channel; 0 or -1.
  virtual int sendText(const char* text);
  virtual void destroy_session();
  virtual int update_transport(int mediaIndex) = 0;
  virtual void exitSession(bool exception) = 0;
  // Joins one track to its multicast destination; firstChannel in: the track's channel, out: the one
  // the destination uses. 0 or -1.
  virtual int attachMulticast(int mediaIndex, const RtspMulticastDest* destination, int* firstChannel);

  int getRtspState() const { return m_machine ? m_machine->getState() : rtspStateTeardown; }
  // True while no request has been taken that passed authentication, whatever arrived, since the
  // session began nowMs - waitedMs or earlier: the first-request deadline of the listener holds for
  // it too, and a client that keeps asking without logging in is no exception.
  bool firstRequestOverdue(uint64_t waitedMs) const;
  // No request of the session has passed authentication yet (it may never have sent one).
  bool awaitingLogin() const { return !m_loggedIn.load(); }
  // Requests answered 401 before a login, after which the session ends.
  enum { refusedLoginsAllowed = 4 };
  const std::string& sessionId() const { return m_info.sessionId; }
  const std::string& peerAddress() const { return m_peerAddress; }

  // The channel's procedures: one received RTSP message; a network failure.
  int onCommand(StreamSvr::CMediaFrame& frame);
  int onException(int code);

  // Ends the session's media and keep-alive once; then hands the session to its manager.
  void offLine(bool exception);
  // A pair of UDP sockets on consecutive ports (even first) for one track; 0 or -1.
  int allocRtpPorts(int& rtpSock, int& rtcpSock, int& rtpPort, int& rtcpPort);
  // The first free pair of ports in 20000-49999 from `first` on, round the range; 0 or -1.
  static int bindPortPair(bool ipv6, int first, int& rtpSock, int& rtcpSock, int& rtpPort);
  // The configured multicast destination of a live channel (counted from 1) and subtype for one
  // track; 0, or -1 when the channel has no enabled multicast.
  int getMulticastDest(RtspMulticastDest& out, int channel, int subtype, int mediaIndex) const;

  // The embedding program's procedures: a reply before it goes out, and the session's events.
  void notify_rtsp_msg(const char* request, char*& reply, int method, int cseq);
  int get_rtspsession_state(RtspSessionStateInfo& info, int method, int state);
  void notify_session_event(int event, const int* argument);
  // Received back-channel data.
  void onSinkData(int index, StreamSvr::CMediaFrame& frame);
  // Detaches and closes the back channel's receiver, once; when the session ends, not only when it
  // is deleted, so that the receiver is free again before the manager has the session.
  void closeStreamSink();

protected:
  // A request URL through the URL map and the stream URL grammar.
  struct MappedUrl {
    bool mapped = false;
    CRtspUrlParser url; // parsed when the map gave a URL of the grammar
  };
  MappedUrl mapStreamUrl(const std::string& requestUrl) const;
  // The channel right a request asks for: that of the stream DESCRIBE opens, or has opened for the
  // requests after it; before any DESCRIBE, that of the request's own URL.
  AuthChannelInfo requestedChannel(const char* message, int method) const;
  int checkAuthority(const char* message, int cseq, int method);
  // Chooses the session's authentication (account kind and type) at its start. Without one there is
  // no login to wait for, and the session counts as logged in from there.
  void useAuthentication(int account, int authType);
  // Answers 401; the session ends once it has been refused too often without a login. -1.
  int refuseLogin(int cseq, int method);
  // Takes a slot of the budget unless the session holds one; false when none is free.
  bool admit();
  int handleDescribe();
  int describeDone(const char* sdp);
  int handleSetup();
  int handlePlay();
  int handlePause();
  int handleTeardown();
  int handleSetParameter();
  // Answers through the state machine; a failure also ends the session and gives -1.
  int fail(int cseq, int method, int status);
  // fail, with 503 in place of status when a shortage of descriptors or memory was noted.
  int failUnlessShort(int cseq, int method, int status);
  void onAliveTimer();
  int methodCseq(int method) const;
  // A request that cannot be framed as one the server takes (unknown method, no CSeq): answered
  // beside the state machine, the session goes on. 0 when answered, -1 when the text is no request.
  int answerUnframed(const char* data, int length);
  bool stateEventsWanted() const { return m_config.subscribeState != 0; }
  void notifyState(int method) {
    if (stateEventsWanted()) notify_session_event(rtspEventState, &method);
  }
  // The media queued for the client is sent (or the wait gave up); before a recording's end ends the
  // session.
  virtual void drainMedia() {}
  bool isPlaybackToken() const { return m_sourceId.find("cam/playback?token=") != std::string::npos; }
  // Moves the exit state from running to state; false when the session had ended already. The caller
  // told true ends the session and then calls endExit, once it touches the session no more.
  bool beginExit(int state);
  void endExit();
  // What may still use the session on other threads has finished: a request being handled, and the
  // end under way (a deletion at once after exitByManagerRequest meets either); no further request
  // reaches it. Each derived destructor calls it first, before it frees anything those use.
  void quiesce();

  enum { exitRunning = 0, exitBySession = 1, exitByNetwork = 3, exitByManager = 4 };
  // The wait for the UDP sockets' queues and the interval after it, before the BYE.
  enum { byeSendLimitMs = 1000, byeDelayMs = 100 };
  StreamSvr::CTransportChannelInterleave* m_interleave = nullptr; // owned by the derived session
  std::recursive_mutex m_exitLock;
  std::atomic<int> m_exitState{exitRunning};
  std::mutex m_endLock;
  std::condition_variable m_endDone;     // with m_endLock: the end under way has finished
  std::thread::id m_endingThread;        // by m_endLock: the thread ending the session, none when idle

  IRtspSessionManager* m_manager;
  SvrSessionConfig m_config;
  mutable std::mutex m_configLock; // the fields applyConfig changes
  CServerStateMachine* m_machine;
  CRtspRspParser m_parser;
  RtspSessionInfo m_info;
  CAuthModule* m_auth = nullptr;
  int m_authProgress = 0;
  bool m_hookAllowed = false;
  // Set once a request passed authentication (at the first message when none is asked) by the
  // thread handling requests; read by the manager's counts and sweep.
  std::atomic<bool> m_loggedIn{false};
  int m_refusedLogins = 0; // by the thread handling requests
  MappedUrl m_describeUrl; // the DESCRIBE being handled: checked, then opened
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

  std::mutex m_aliveLock; // m_aliveTimer: made on the receiving thread, stopped on whichever ends the session
  CSessionAliveTimer* m_aliveTimer = nullptr; // by m_aliveLock; freed only by the destructor
  std::atomic<uint64_t> m_requestMs{0};
  const uint64_t m_createdMs; // set once, read by the manager's sweep
  std::atomic<bool> m_tookRequest{false}; // set by the receiving thread, read by the sweep
  // Holds a slot of the budget: set by the thread handling requests at the first request that
  // passed authentication, read by the destructor after the session has ended.
  std::atomic<bool> m_admitted{false};
  int m_aliveCseq = 0;
  std::atomic<bool> m_probePending{false};
  std::atomic<bool> m_offline{false};
  // Why a private-kind session ends: 1 the recording is over, 2 an internal error; the client is told.
  // Set by the source's thread, read by whichever thread ends the session (a TEARDOWN may come first).
  std::atomic<int> m_offlineReason{0};
  bool m_backChannel = false;
  std::mutex m_sinkLock; // m_streamSink: set at PLAY, used by received data, closed by whichever ends the session
  IRtspStreamSink* m_streamSink = nullptr; // by m_sinkLock
  bool m_disconnectOnEncodeChange = false;
  StreamSvr::IMediaAdapter* m_mediaAdapter = nullptr;
  bool m_adapterHandedOver = false;
  int m_playComplete = -1;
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
  int attachMulticast(int mediaIndex, const RtspMulticastDest* destination, int* firstChannel) override;

  // Whether the configured destinations of the session's multicast tracks differ from those in use.
  bool is_multicast_addr_update();
  // Hands the configuration's choice of sending algorithm to the session's channel.
  int setAlgorithm();
  // Whether the "Qos" configuration holds a live-video priority; 0 or -1.
  int checkLiveVideoQos();

  // Ending by the manager: 0 when it was the first end, -1 when the session had ended already.
  int exitByManagerRequest();
  int exitState() const { return m_exitState.load(); }

  // How long drainMedia waits at most for the queued media (tests).
  static void setDrainLimit(int milliseconds);

protected:
  void drainMedia() override;

private:
  // Gives the channel of a track just set up the strategy made for it (if any) and the media adapter.
  void equipChannel(StreamSvr::CTransportChannel* channel, StreamSvr::CTransportStrategy* strategy, bool udp);

  StreamSvr::CTransportChannelIndepent* m_independent = nullptr;
  // The first TCP or UDP track still has to give its channel a pacing strategy.
  bool m_strategyPending = true;
  StreamSvr::CTransportStrategy* m_strategy = nullptr; // owned by the channel it was handed to
  bool m_strategyOnUdp = false;
  int m_separatorKind = 0; // 1 once the private separator replaced the RTSP one
  std::shared_ptr<StreamSvr::CTransportChannelIndepent> m_multicastChannel;
  std::map<int, RtspMulticastDest> m_multicastDests;
  std::shared_ptr<CRtspMulticastService> m_multicastService;
};

} // namespace StreamApp
} // namespace Orvex

#endif
