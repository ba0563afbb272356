// RTSP tunnelled through HTTP for clients behind proxies: a GET connection that carries everything
// from the server (after one HTTP reply) and a POST connection whose body is the client's requests
// in base64, paired by their "x-sessioncookie" header. The pair is the tunnel's for its life: a
// further POST with the cookie of a running tunnel is refused, since the cookie is the client's
// choice and may be known to others, who would take over the requests and the login with it.
//
// Manager locks: m_tableLock (the tunnel table) before m_collectLock (the ended sessions and their
// timer), never the other way round. A session may end, and be collected, inside a call the manager
// makes with the table held; collect then leaves the entry to the holder, which removes it before it
// lets the table go. The overdue sweep copies the sessions with the table held, marks m_sweeping
// (m_collectLock, taken after the table) and ends them with neither lock held; while it is marked no
// collected session is deleted, so the copies stay valid.
#ifndef ORVEX_STREAMAPP_RTSPOVERHTTP_H
#define ORVEX_STREAMAPP_RTSPOVERHTTP_H

#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"
#include "StreamApp/SvrSession.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Orvex {
namespace StreamApp {

// The first request of a tunnel connection.
class CHttpParser {
public:
  enum { bufferSize = 4096 };
  // false when the bytes are not a whole GET or POST head with a session cookie.
  bool parse(const char* data, int length);
  const std::string& method() const { return m_method; }
  const std::string& cookie() const { return m_cookie; }
  // What followed the head (the start of a POST body).
  const char* rest() const { return m_buffer; }
  int restLength() const { return m_recvLen; }

private:
  char m_buffer[bufferSize] = {0};
  int m_recvLen = 0;
  std::string m_method;
  std::string m_cookie;
};

class CRtspOverHttpSessionManager;

class CRtspOverHttpSession : public CSvrSessionBase, public NetFramework::CNetHandler {
public:
  enum { textSize = 4096 };

  CRtspOverHttpSession(CRtspOverHttpSessionManager* manager, const SvrSessionConfig& config);

  // The POST connection (its body start in body) and the GET connection the replies go out on.
  int init(std::unique_ptr<NetFramework::CSockStream> post, std::unique_ptr<NetFramework::CSockStream> get,
           const char* body, int length);
  void kill();

  void destroy_session() override;
  int update_transport(int mediaIndex) override;
  void exitSession(bool exception) override;

  int handle_input(int fd) override;
  int handle_close(NetFramework::CNetHandler* self) override;

  // The host text of a connection's peer; empty when unknown.
  static std::string peerHost(int fd);

private:
  ~CRtspOverHttpSession() override;
  // Base64 text of one read: decoded, appended and the first whole request handled. -1 on failure.
  int takePostData(const char* data, int length);

  CRtspOverHttpSessionManager* m_tunnels;
  std::unique_ptr<NetFramework::CSockStream> m_post;
  std::string m_text; // decoded request text not yet handled
  std::string m_base64Tail; // characters of an incomplete base64 quantum, kept for the next read
  std::string m_getPeer; // host of the GET connection: POSTs must come from it
};

class CRtspOverHttpSessionManager : public NetFramework::CNetHandler, public IRtspSessionManager {
public:
  explicit CRtspOverHttpSessionManager(const SvrSessionConfig& config);

  // A first request that the session manager found to be HTTP; the manager owns sock from here on when
  // it returns 0.
  int takeConnection(const char* data, int length, std::unique_ptr<NetFramework::CSockStream>& sock);
  // Kills the sessions (when asked) and closes the manager once nothing is left; onGone runs when
  // the manager is deleted, for a caller that must not end before it.
  void shutdown(bool killSessions, std::function<void()> onGone = {});
  // The configuration new tunnel sessions get (authentication type, sources, multicast table); running
  // ones take the multicast table and sending choice.
  void setConfig(const SvrSessionConfig& config);
  int collect(CSvrSessionBase* session) override;
  // Ends the tunnel sessions that have taken no request within waitedMs of their start (the session
  // manager's sweep calls it, with none of its own locks held).
  void endOverdueSessions(uint64_t waitedMs);

  int handle_input(int fd) override;
  int handle_input_timeout(int fd) override;
  int64_t handle_timeout(long id) override;
  int handle_close(NetFramework::CNetHandler* self) override;

  // Tunnels that wait for their POST or carry a session.
  int tunnelCount();
  // Tunnel sessions none of whose requests has passed authentication yet.
  int awaitingLoginCount();
  enum { getWaitUs = 5000000, collectPeriodUs = 1000000, collectAfterTicks = 3 };

private:
  ~CRtspOverHttpSessionManager() override;
  struct Tunnel {
    std::unique_ptr<NetFramework::CSockStream> get;
    CRtspOverHttpSession* session = nullptr;
  };
  int handleHttpRequest(const CHttpParser& parser, std::unique_ptr<NetFramework::CSockStream>& sock);
  void dropWaitingGet(int fd);
  // Closes the manager once it is shutting down and nothing is left; whether it did.
  bool closeWhenDone();

  struct TableHold;
  SvrSessionConfig m_config;
  std::mutex m_tableLock; // taken before m_collectLock, never the other way round
  std::map<std::string, Tunnel> m_tunnels; // m_tableLock
  std::vector<CRtspOverHttpSession*> m_endedWhileHeld; // m_tableLock, by its holding thread
  std::mutex m_collectLock;
  std::list<std::pair<CRtspOverHttpSession*, uint64_t>> m_collected; // m_collectLock
  bool m_sweeping = false; // m_collectLock: an overdue sweep is ending sessions, nothing is deleted
  long m_collectTimer = 0;
  uint64_t m_ticks = 0;
  std::atomic<bool> m_closing{false};
  std::atomic<bool> m_selfClosed{false};
  std::function<void()> m_onGone;
};

} // namespace StreamApp
} // namespace Orvex

#endif
