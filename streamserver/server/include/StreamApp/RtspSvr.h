// The RTSP listener and the session manager behind it: accepted connections wait, one fixed buffer
// each, until their first request is complete; then an HTTP tunnel request goes to the RTSP-over-HTTP
// manager and anything else becomes an RTSP server session. Ended sessions are deleted on the
// manager's one-second sweep, never inside one of their own handlers.
//
// Locks of CSessionManager, each taken alone (none is held while another is taken, nor while a
// session is called, but to read its login flag): m_connLock guards m_pending (a complete first
// request is taken out of it and answered after letting go); m_configLock m_record and m_haveRecord;
// m_listLock m_live (the sweep copies it and ends overdue sessions after letting go, then has the
// tunnel manager end its overdue ones with no lock of ours held); CCollectQueue::m_lock its queue.
// The sweep timer's handler is the only deleter of sessions.
#ifndef ORVEX_STREAMAPP_RTSPSVR_H
#define ORVEX_STREAMAPP_RTSPSVR_H

#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"
#include "StreamApp/ConfigItems.h"
#include "StreamApp/RtspOverHttp.h"
#include "StreamApp/SvrSession.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace Orvex {
namespace StreamApp {

// The server session configuration record: what the loader hands the listener's session manager.
struct RtspSvrSessionRecord {
  SvrSessionConfig session;    // urls, sources and the RTSP clients' authentication type
  int tcpSndBufLen = 0;
  int tcpRcvBufLen = 0;
  uint8_t needRtcp = 1;
  int rtspAuthType = 3;        // 0 none, 1 Basic, 2 Digest, 3 not set (taken as Digest)
  int rtspOverHttpAuthType = 3;
  int onvifAuthType = 3;
  int udpSendStrategy = 0;
  uint8_t playbackBlock = 0;
  int onvifRecvInterval = -1;
  int channelAuthType = 0;
  int subscribeRtspState = 0;
  int rtpStartPort = 0;
  int rtpEndPort = 0;
  int maxConnections = 50;     // RTSP sessions and tunnels at once (a few more are let through)
  int timeZone = 0;
  int sessionTimeout = 60;
  int listenerKind = 1;        // 1 IPv4, 2 IPv6
  uint8_t svcFlag = 0;
  int packetSize = 1460;
  CMulticastConfig multicast;
};

// An authentication type setting (3 = not set) as the sessions take it: unset means Digest.
int effectiveAuthType(int configured);

// True when the first line of a first request opens an HTTP tunnel ("GET /" or "POST /", any case).
bool isTunnelRequest(const char* data, int length);

// Ended sessions waiting for deletion, each stamped with the tick of its collect; a manager's
// one-second timer sweeps it, so a session is never deleted inside one of its own handlers.
class CCollectQueue {
public:
  explicit CCollectQueue(int deleteAfterTicks) : m_after(deleteAfterTicks) {}
  void add(CSvrSessionBase* session);
  // Deletes the sessions collected at least deleteAfterTicks sweeps ago and counts the tick; true
  // when none is left waiting.
  bool sweep();
  // Deletes every waiting session (the manager goes).
  void deleteAll();
  size_t size();
  // The waiting sessions none of whose requests passed authentication.
  size_t awaitingLogin();
  uint64_t ticks() const { return m_ticks.load(); }
  void resetTicks() { m_ticks = 0; }

private:
  const int m_after;
  std::mutex m_lock;
  std::list<std::pair<CSvrSessionBase*, int32_t>> m_queue;
  std::atomic<uint64_t> m_ticks{0};
};

class CSessionManager : public NetFramework::CNetHandler, public IRtspSessionManager {
public:
  enum { requestBufferSize = 2048 };
  enum { acceptedWaitUs = 5000000, handedOverWaitUs = 10000000, firstRequestDeadlineUs = 10000000 };
  enum { sweepPeriodUs = 1000000, deleteAfterTicks = 2, refuseBelowFree = -10 };
  enum { stateRunning = 0, stateStopping = 2, stateClosing = 3, stateCleaned = 4 };

  CSessionManager();

  // A connection accepted by the listener; 0, or -1 (refused: the socket closes with its object).
  int addNewConnect(std::unique_ptr<NetFramework::CSockStream> sock);
  // A connection accepted elsewhere, with the bytes already read from it (or none) and the connection
  // mode (1: no authentication). 0, or -1: the descriptor then stays the caller's.
  int addNewConnect(int fd, const char* firstBytes, int* mode);
  int collect(CSvrSessionBase* session) override;
  void setConfig(const RtspSvrSessionRecord& record);
  void stop(bool force);

  int handle_input(int fd) override;
  int handle_exception(int fd) override;
  int handle_input_timeout(int fd) override;
  int64_t handle_timeout(long id) override;
  int handle_close(NetFramework::CNetHandler* self) override;

  int state() const { return m_state.load(); }
  // How long a connection may go without a request the server takes, from its acceptance (default
  // firstRequestDeadlineUs); for tests.
  static void setFirstRequestDeadline(int64_t microseconds);
  size_t pendingCount();
  size_t liveCount();
  size_t collectedCount();
  uint64_t tickCount() const { return m_collected.ticks(); }
  // Sessions and tunnels that hold a slot now.
  int activeCount();

private:
  ~CSessionManager() override;
  struct ConnectInfo {
    std::unique_ptr<NetFramework::CSockStream> sock;
    char buffer[requestBufferSize] = {0};
    int fill = 0;
    int mode = 2;
    int64_t deadline = 0;
  };
  // Free slots for a new connection: the configured maximum less every connection the manager holds
  // open: waiting for its first request, running as a session or tunnel, or ended and waiting for
  // its deletion. (Counting only the running ones let a burst of clients beyond the limit take every
  // descriptor, so that not even the sessions within it could open their recordings.) Sessions that
  // have not logged in are counted apart (awaitingLogin), or clients that never log in would keep
  // out those that do.
  int freeSlots();
  // Sessions and tunnel sessions, running or ended, none of whose requests passed authentication.
  int awaitingLogin();
  // How many of those may be open at once: they open no recording, so they may have the descriptors
  // that the slots leave, one each (at least the allowance of refuseBelowFree).
  int loginAllowance();
  // Whether another connection that may not log in fits the allowance (logged when it does not).
  bool roomForLogins();
  // Hands a complete first request on; 0, or -1 when it was refused. The socket is taken when used.
  int startSession(std::unique_ptr<NetFramework::CSockStream>& sock, const char* data, int length, int* mode);
  void dropPending(int fd, const char* what);
  // Ends the sessions and tunnel sessions that have taken no request within the first-request deadline.
  void endOverdueSessions();
  void cleanup();

  std::mutex m_connLock;
  std::map<int, std::unique_ptr<ConnectInfo>> m_pending; // m_connLock
  std::atomic<CRtspOverHttpSessionManager*> m_tunnels{nullptr};
  std::mutex m_configLock;
  RtspSvrSessionRecord m_record;
  bool m_haveRecord = false;
  CMulticastConfig m_appliedMulticast; // set-up and record calls only (one caller at a time)
  std::mutex m_listLock;
  std::list<CRtspSvrSession*> m_live; // m_listLock
  CCollectQueue m_collected{deleteAfterTicks};
  // Set by setConfig or stop on the caller's thread, read by the timer's own calls on the
  // manager's handler thread.
  std::atomic<long> m_timer{0};
  std::atomic<int> m_state{stateRunning};
  std::mutex m_closeLock;
};

class CRtspSvr : public NetFramework::CNetHandler {
public:
  // A running listener on the address, or null (logged).
  static CRtspSvr* open(const NetFramework::CSockAddrStorage& addr);
  // Stops accepting, stops the session manager and closes the listener (deleted by the framework).
  static void stop(CRtspSvr* svr, bool force);

  CSessionManager* sessionManager() const { return m_manager; }
  int addressKind() const { return m_addrKind; }
  unsigned short port() const;

  int handle_input(int fd) override;
  int handle_close(NetFramework::CNetHandler* self) override;

private:
  CRtspSvr();
  ~CRtspSvr() override;
  NetFramework::CSockAcceptor m_acceptor;
  CSessionManager* m_manager;
  int m_addrKind = 1;
};

class CSessionEventHandler {
public:
  // Reports a session's end (events 1, 2) or state change (3) to the "EventManager" component.
  static void handleEvent(int event, const RtspSessionStateInfo* info);
};

} // namespace StreamApp
} // namespace Orvex

#endif
