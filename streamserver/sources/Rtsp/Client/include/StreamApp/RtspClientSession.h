// One client-side RTSP session to one remote URL: the control connection, requests in protocol order
// through the client state machine, authentication, liveness timers and the media set-up. Progress
// and failures reach the owner only as network messages; the session deletes itself after Close.
#ifndef ORVEX_STREAMAPP_RTSPCLIENTSESSION_H
#define ORVEX_STREAMAPP_RTSPCLIENTSESSION_H

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Memory/SharedPtr.h"
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"
#include "StreamApp/RtspClientAuth.h"
#include "StreamApp/RtspReqParser.h"
#include "StreamApp/RtspSessionInfo.h"
#include "StreamApp/RtspStateMachine.h"
#include "StreamApp/SessionAliveTimer.h"
#include "StreamSvr/DataSource.h"
#include "StreamSvr/MediaEventObserver.h"
#include "StreamSvr/MediaSession.h"
#include "StreamSvr/SdpParser.h"
#include "StreamSvr/TransportChannel.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Orvex {
namespace StreamApp {

// Messages a client session posts to its owner.
enum RtspClientMessage {
  MSG_RTSP_FAIL = 0x1000,
  MSG_RTSP_READY = 0x1001,
  MSG_RTSP_PAUSE = 0x1002,
  MSG_RTSP_PLAY = 0x1003,
  MSG_RTSP_FINISH = 0x1004,
  MSG_RTSP_AUTH = 0x1005,
  MSG_RTSP_USRMSG = 0x1006
};

// Failure codes attached to MSG_RTSP_FAIL.
enum RtspClientFailure {
  rtspFailInternal = 0x110A0001,
  rtspFailConnect = 0x110A0002,
  rtspFailRequest = 0x110A0003,
  rtspFailTimeout = 0x110A0004,
  rtspFailReply = 0x10090190,
  rtspFailStatus = 0x10090193,
  rtspFailUnavailable = 0x100901F7,
  rtspFailServerError = 0x100901F4,
  rtspFailRedirect = 0x1009012E,
  rtspFailSockets = 0
};

// Transport kinds of a client session.
enum { rtspClientUdp = 0, rtspClientTcp = 1, rtspClientMulticast = 2 };

class CRtspClientSessionImpl : public CRtspClientSession_IF,
                               public StreamSvr::IMediaEventObserver,
                               public NetFramework::CNetHandler {
public:
  typedef Infra::TFunction1<void, const char*> MessageObserver;
  typedef StreamSvr::DataSourceProc FrameProc;

  enum { connectTimeoutUs = 5000000, inactivityLimitMs = 10000, maxAuthTries = 2, defaultSessionTimeout = 30 };
  enum { stateConnecting = 0, stateRequested = 1, stateClosed = 2, stateNew = 3 };
  enum { packetizationQZ = 0, packetizationRtp = 2, packetizationNone = 9 };
  enum { sdpCopyLimit = 32768 };
  // Over UDP an RTCP BYE comes on a socket of its own, and the server's off-line notice on the RTSP
  // connection, and either can be read while the last data packets still wait on theirs: the end is
  // reported once the data has been quiet this long, or at the limit.
  enum { byeQuietMs = 300, byeLingerLimitMs = 3000, byeCheckUs = 50000 };
  static const char* userAgent() { return "Rtsp Client/3.0"; }

  ~CRtspClientSessionImpl() override;

  // Request tracker side.
  int SendRequest(int cseq, int method) override;
  int OnResponse(int cseq, int status, int method, const char* extra) override;

  // Hooks of the transport kinds.
  virtual int set_setup_info(int mediaIndex);
  virtual int on_describe_rsp();
  virtual int on_setup_rsp(int cseq, int mediaIndex);
  virtual int on_play_rtp_info(int mediaIndex, int sequence);
  virtual int close_session() = 0;
  virtual int stop_media();
  virtual int on_trans_chn_create();
  virtual void set_media_adapter(StreamSvr::IMediaAdapter* adapter);

  // Media session events.
  int handleEvent(int type, const StreamSvr::StreamEventData* data) override;
  int handleOtherEvent(int type, const StreamSvr::MediaEventRecord* record) override;

  int handle_output(int fd) override;
  int handle_exception(int fd) override;
  int handle_output_timeout(int fd) override;
  int handle_message(long from, int msg, long attach) override;
  int64_t handle_timeout(long id) override;

  // Owner side.
  int SetAuthrization(const char* user, const char* password);
  int Connect(const char* url, long ownerId, const MessageObserver& observer);
  int Play();
  int PostRequest(int method);
  int SetFrameCallback(const FrameProc& proc);
  int ClearFrameCallback();
  // Ends the session; the owner must not touch it afterwards.
  void Close() override;
  void setRecvBufferSize(int bytes) { m_recvBufferSize = bytes; }
  void setUdpBufferSize(int bytes) { m_udpBufferSize = bytes; }
  // The range and speed of the next PLAY.
  void setPlayRange(const RtspRangeInfo& range, double scale, uint8_t scaleFlag);
  // The next PLAY carries no range.
  void clearPlayRange();
  // The exchange record (tests and diagnostics; the network threads change it).
  RtspSessionInfo& requestInfo() { return *m_info; }

  int transportKind() const { return m_transKind; }
  int packetization() const { return m_packetization; }
  int connectionState() const { return m_connState; }
  int keepAliveInterval() const { return m_keepAliveInterval; }
  const CSessionAliveTimer* aliveTimer() const { return m_aliveTimer; }
  const CSessionAliveTimer* messageTimer() const { return m_msgTimer; }
  const std::string& requestUrl() const { return m_info->url; }
  CRtspClientAuth& auth() { return m_auth; }

  // Milliseconds of the liveness checks (tests replace it).
  typedef uint64_t (*Clock)();
  static void setClock(Clock clock);
  static uint64_t now();
  // Sessions closed but not yet deleted. One ends on a network thread after Close, so whoever ends
  // the pool waits for 0 first: the pool's end frees the receivers their channels still hold.
  static int closingSessions();

protected:
  explicit CRtspClientSessionImpl(int transKind);

  // Session failure: the owner gets one MSG_RTSP_FAIL with code, nothing after it.
  void fail(int code);
  void notifyOwner(int msg, long attach);
  // The closing steps both kinds share: timers closed, then the session's own close notice.
  int closeResources();
  // What the close notification of both kinds does before the session is deleted.
  void destroyInterleave();
  // The adapter then works on the whole frames the media session puts together, not on the
  // packets the transport receives; the session destroys it.
  void adaptWholeFrames(StreamSvr::IMediaAdapter* adapter);
  // Frames held since they came ahead of the PLAY reply go on with the next frame, through the
  // adapter the reply brought, if any.
  void releaseHeldFrames();

  Infra::CMutex m_ownerLock;
  long m_ownerId = 0;
  // The exchange record and the request tracker are reached from the owner's thread, the timers and
  // the receiving thread: every change of them goes under this lock, always taken before the
  // tracker's own locks.
  Infra::CMutex m_requestLock;
  Infra::CMutex m_connLock;
  std::atomic<int> m_connState{stateNew};
  NetFramework::CSockStream m_sock;
  int m_family = NetFramework::SOCKADDR_TYPE_IPV4;
  StreamSvr::CTransportChannelInterleave* m_chn = nullptr;
  int m_transKind;
  std::atomic<int> m_packetization{packetizationNone};
  uint8_t m_needRtcp = 1;
  RtspSessionInfo* m_info;
  CRtspReqParser* m_builder;
  CRtspClientState* m_tracker;
  StreamSvr::CSdpParser* m_sdp;
  std::string m_sdpCopy;
  bool m_sdpValid = false;
  bool m_adapterHanded = false; // the channel keeps the first adapter; later PLAY replies make none
  CRtspClientAuth m_auth;
  int m_authTries = 0;
  std::string m_lastChallenge;
  StreamSvr::CMediaSession* m_media = nullptr;
  std::atomic<uint64_t> m_lastActivity{0};
  int m_keepAliveMethod = rtspOptions;
  std::atomic<int> m_keepAliveInterval{-1};
  std::atomic<bool> m_keepAlivePending{false};
  CSessionAliveTimer* m_msgTimer = nullptr;
  long m_msgTimerId = 0;
  CSessionAliveTimer* m_aliveTimer = nullptr;
  long m_aliveTimerId = 0;
  std::atomic<bool> m_closing{false};
  std::atomic<int> m_resources{0};
  // Steady milliseconds of the last received packet and of the first BYE (0: none yet).
  std::atomic<uint64_t> m_lastPacketAt{0};
  std::atomic<uint64_t> m_byeAt{0};
  std::atomic<long> m_byeTimerId{0};
  std::atomic<int> m_cseq{1}; // sequence counter of the requests
  Infra::CMutex m_observerLock;
  MessageObserver m_observer;
  Infra::CMutex m_frameLock; // m_frameProc, m_frameAdapter and the held frames
  FrameProc m_frameProc;
  StreamSvr::IMediaAdapter* m_frameAdapter = nullptr;
  // Datagrams may overtake the PLAY reply that decides the adapter: until then frames wait.
  bool m_holdFrames = false;
  static constexpr size_t heldFramesLimit = 512;
  std::vector<std::pair<int, StreamSvr::CMediaFrame>> m_heldFrames;
  int m_recvBufferSize = 0;
  int m_udpBufferSize = 0;

private:
  void onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
  int Init(const char* url, const MessageObserver& observer);
  int create_trans_channel(const Memory::TSharedPtr<NetFramework::CSock>& stream);
  int exception_callback(int channel);
  int recv_message(StreamSvr::CMediaFrame& frame);
  void recv_rtsp_msg(const char* text, int length);
  void on_server_request(const char* text, int method);
  void on_unauthorized(const char* text);
  int send_text(const std::string& text);
  void SendFirstCmd();
  std::string add_digest_auth(const std::string& request);
  void OnMessageTimer();
  void OnAliveTimer();
  void SendKeepAlive();
  void observe(const char* text);
  void stopTimer(CSessionAliveTimer*& timer, int bit);
  // The server's end (an RTCP BYE, or its notice of an internal error): reported at once over TCP,
  // after the data has gone quiet over UDP.
  void endAfterTheData();

  // Replies and media set-up.
  void deal_options_rsp(int status);
  void deal_describe_rsp(int status);
  int deal_setup_rsp(int cseq, int status);
  void deal_play_rsp();
  void deal_pause_rsp(int status);
  void deal_teardown_rsp();
  int send_setup_request(int mediaIndex);
  int CheckMediaIndex(int mediaIndex);
  int create_media();
  int HandleRedirect(int status);
  int session_reset();
};

// TCP: media interleaved on the control connection.
class CRtspTcpSession : public CRtspClientSessionImpl {
public:
  CRtspTcpSession();
  ~CRtspTcpSession() override;
  int set_setup_info(int mediaIndex) override;
  int close_session() override;
  int stop_media() override;
  int on_trans_chn_create() override;
  void set_media_adapter(StreamSvr::IMediaAdapter* adapter) override;
  int handle_close(NetFramework::CNetHandler* self) override;
};

// UDP: one socket pair per track, unicast or multicast.
class CRtspUdpSession : public CRtspClientSessionImpl {
public:
  struct SockPair {
    std::string address; // the track's connection address; the group for multicast
    int owner = 0;       // CSeq of the SETUP reply that took the pair
    uint32_t ssrc = 0;
    int rtpPort = 0;
    int rtcpPort = 0;
    int ttl = 0;
    NetFramework::CSockDgram* rtp = nullptr;
    NetFramework::CSockDgram* rtcp = nullptr;
  };

  explicit CRtspUdpSession(int kind);
  ~CRtspUdpSession() override;
  int set_setup_info(int mediaIndex) override;
  int on_describe_rsp() override;
  int on_setup_rsp(int cseq, int mediaIndex) override;
  int close_session() override;
  int stop_media() override;
  void set_media_adapter(StreamSvr::IMediaAdapter* adapter) override;
  int handle_close(NetFramework::CNetHandler* self) override;

  int generateSocketPairs(int count);
  int pairCount() const { return m_pairCount; }
  const SockPair* pair(int i) const { return (m_pairs && i >= 0 && i < m_pairCount) ? &m_pairs[i] : nullptr; }

private:
  int openPair(SockPair& p, int rtpPort, int rtcpPort, const std::string& host);
  void release_socket_pairs();

  SockPair* m_pairs = nullptr;
  int m_pairCount = 0;
  Infra::CMutex m_pairLock;
  StreamSvr::CTransportChannelIndepent* m_indChn = nullptr;
};

// kind 1 TCP, any other kind UDP of that kind (0 unicast, 2 multicast).
CRtspClientSessionImpl* createRtspTransportSession(int kind);

} // namespace StreamApp
} // namespace Orvex

#endif
