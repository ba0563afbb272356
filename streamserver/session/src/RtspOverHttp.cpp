// The HTTP tunnel: GET/POST pairing by cookie, base64 requests on the POST side, replies and media on
// the GET side.
#include "StreamApp/RtspOverHttp.h"

#include "StreamApp/RtspLog.h"
#include "StreamApp/ServerSettings.h"
#include "StreamSvr/StreamSeparator.h"
#include "Utils/Base64.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {
const char kCookie[] = "x-sessioncookie: ";
// Kept as an array, not a pointer, because handleHttpRequest takes the reply's length from sizeof.
const char kGetReply[] =
    "HTTP/1.0 200 OK\r\nServer: Rtsp Server/3.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";

// An HTTP head as it may be logged: without the body (base64 requests whose credentials anyone can
// decode) and with credentials of the head masked.
std::string loggedHead(const char* data, int length) {
  // strnlen bounds the copy, so data need not be terminated; it also ends at an embedded zero
  // byte.
  if (!data || length <= 0) return "";
  std::string head(data, ::strnlen(data, static_cast<size_t>(length)));
  const size_t end = head.find("\r\n\r\n");
  if (end != std::string::npos) head.resize(end);
  if (head.size() > 512) head.resize(512);
  return redactSecrets(head.c_str());
}
} // namespace

// Splits the input into method, cookie and the bytes behind the head. One byte of m_buffer is kept
// for the terminator that strstr and strncmp rely on, hence the limit of bufferSize - 1. Once a
// call has failed, the getters must not be used, since members may be set only in part.
bool CHttpParser::parse(const char* data, int length) {
  if (!data || length <= 0 || length > bufferSize - 1) return false;
  std::memset(m_buffer, 0, sizeof m_buffer);
  std::memcpy(m_buffer, data, static_cast<size_t>(length));
  const char* end = std::strstr(m_buffer, "\r\n\r\n");
  if (!end) {
    STREAMAPP_LOG(CModuleLog::levelError, "http msg is not complete\n");
    return false;
  }
  if (std::strncmp(m_buffer, "GET", 3) == 0) {
    m_method = "GET";
  } else if (std::strncmp(m_buffer, "POST", 4) == 0) {
    m_method = "POST";
  } else {
    STREAMAPP_LOG(CModuleLog::levelError, "unexpected HTTP request (%s)\n",
                  loggedHead(m_buffer, static_cast<int>(end - m_buffer)).c_str());
    return false;
  }
  const char* cookie = std::strstr(m_buffer, kCookie);
  // The search runs over the whole buffer, so a match behind the blank line lies in the body and
  // does not count.
  if (!cookie || cookie > end) {
    STREAMAPP_LOG(CModuleLog::levelError, "no %s error\n", kCookie);
    return false;
  }
  cookie += std::strlen(kCookie);
  // This cannot come back null: the cookie line starts before the blank line, whose own \r\n ends
  // the value at the latest.
  const char* cookieEnd = std::strstr(cookie, "\r\n");
  m_cookie.assign(cookie, static_cast<size_t>(cookieEnd - cookie));
  // The 4 covers the blank line's \r\n\r\n. With 200 bytes received and the blank line at offset
  // 176, the head takes 180 bytes and 20 bytes of body move to the front of the buffer. Clearing
  // the remainder leaves that body terminated.
  const int headLength = static_cast<int>(end - m_buffer) + 4;
  m_recvLen = length - headLength;
  std::memmove(m_buffer, m_buffer + headLength, static_cast<size_t>(m_recvLen));
  std::memset(m_buffer + m_recvLen, 0, static_cast<size_t>(bufferSize - m_recvLen));
  return true;
}

// ---- session ----

CRtspOverHttpSession::CRtspOverHttpSession(CRtspOverHttpSessionManager* manager, const SvrSessionConfig& config)
    : CSvrSessionBase(manager, config), m_tunnels(manager) {}

// The media goes before the interleave channel, because update_transport gave the media that
// channel as its transport.
CRtspOverHttpSession::~CRtspOverHttpSession() {
  quiesce();
  if (m_post) RemoveSock(*m_post);
  if (m_media) {
    m_media->stopMedia(-1);
    StreamSvr::CMediaSession::destroy(m_media);
    m_media = nullptr;
  }
  if (m_interleave) StreamSvr::CTransportChannelInterleave::destroy(m_interleave);
}

// Takes over both connections of a tunnel. Each failure ends the session through exitSession
// before -1 is returned, so the caller must not delete it. It runs while handleHttpRequest holds
// the manager's table.
int CRtspOverHttpSession::init(std::unique_ptr<NetFramework::CSockStream> post,
                               std::unique_ptr<NetFramework::CSockStream> get, const char* body, int length) {
  if (!post || !get) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid parameter.\n");
    exitSession(true);
    return -1;
  }
  const std::string text(body ? body : "", body && length > 0 ? static_cast<size_t>(length) : 0);
  int account = authAccountRtsp;
  // A type of zero or more in the session config wins; a negative one leaves the choice to the
  // server setting.
  int authType = m_config.rtspAuthType >= 0 ? m_config.rtspAuthType : getAuthTypeSetting(Setting::kRtspOverHttpAuth);
  if (text.find("proto=Onvif") != std::string::npos) {
    account = authAccountOnvif;
    authType = m_config.onvifAuthType >= 0 ? m_config.onvifAuthType : getAuthTypeSetting(Setting::kOnvifAuth);
  }
  useAuthentication(account, authType);

  m_getPeer = peerHost(get->GetHandle());
  // The empty check matters: peerHost returns "" on failure, and two failed lookups would
  // otherwise compare as the same host.
  m_peerAddress = m_getPeer;
  // Requests are taken only from the host that opened the tunnel: the cookie is the client's choice
  // and may be known to others.
  if (m_getPeer.empty() || peerHost(post->GetHandle()) != m_getPeer) {
    STREAMAPP_LOG(CModuleLog::levelError, "POST from another host than its GET refused\n");
    exitSession(true);
    return -1;
  }

  m_post = std::move(post);
  if (!m_interleave) m_interleave = StreamSvr::CTransportChannelInterleave::create();
  m_interleave->setCommandCallback(StreamSvr::CTransportChannel::CommandProc(&CSvrSessionBase::onCommand, this));
  m_interleave->setExceptionCallback(
      StreamSvr::CTransportChannel::ExceptionProc(&CSvrSessionBase::onException, this));
  // The GET descriptor leaves its stream object here, so its peer had to be read earlier.
  const int getFd = get->Detach();
  m_interleave->setInterleaveChannelSock(getFd, true);
  m_interleave->setStreamSeparator(new StreamSvr::CRtspSeparator, true);
  // Body bytes that came along with the POST head are handled before the socket is registered.
  // Otherwise handle_input could add later bytes to the base64 text ahead of them.
  if (length > 0 && takePostData(body, length) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "parse request failed ! request msg(%d)\n", length);
    exitSession(true);
    return -1;
  }
  RegisterSock(*m_post, NetFramework::NET_MASK_INPUT);
  return 0;
}

// Gives the numeric address without the port, since the two connections of one client come from
// different ports. The result is empty for a bad descriptor, a failed lookup or a family other
// than IPv4 and IPv6.
std::string CRtspOverHttpSession::peerHost(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {0};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Base64 may be cut anywhere by the reads: whole quanta are decoded and the rest waits for the next
// read. Every complete request in the text is handled; a partial one stays.
int CRtspOverHttpSession::takePostData(const char* data, int length) {
  std::string b64 = m_base64Tail;
  for (int k = 0; k < length; ++k) {
    if (data[k] != '\r' && data[k] != '\n') b64 += data[k];
  }
  // With 10 characters at hand, 8 are decoded now and 2 wait in m_base64Tail, where the next call
  // puts them in front of its own data.
  const size_t whole = b64.size() / 4 * 4;
  m_base64Tail = b64.substr(whole);
  b64.resize(whole);
  if (m_base64Tail.size() >= textSize) return -1;
  // Padding ends one encoded block; a client may send the next request's block right behind it.
  size_t at = 0;
  while (at < b64.size()) {
    // The end is rounded up to the full quantum holding the first '='. In "AAAABB==CCCC" that '='
    // is at index 6, so end is (6 / 4 + 1) * 4 = 8; the second '=' stays in the block and the next
    // block starts at "CCCC".
    size_t end = b64.find('=', at);
    end = end == std::string::npos ? b64.size() : std::min(b64.size(), (end / 4 + 1) * 4);
    const std::string block = b64.substr(at, end - at);
    at = end;
    const int need = Utils::base64DecodedLength(block.c_str());
    // Room is measured against what m_text already holds, so a request that never reaches its
    // blank line is refused here instead of growing without limit.
    if (need >= textSize - static_cast<int>(m_text.size())) {
      STREAMAPP_LOG(CModuleLog::levelError, "request is too long ,will overflow the recv buf \n");
      return -1;
    }
    std::vector<unsigned char> decoded(static_cast<size_t>(need) + 1, 0);
    const int n = Utils::base64Decode(decoded.data(), block.c_str());
    if (n > 0) m_text.append(reinterpret_cast<const char*>(decoded.data()), static_cast<size_t>(n));
  }
  // One read may complete several requests. Each is copied and cut from m_text before it is
  // handled, so the next search starts at the request behind it.
  for (size_t end = m_text.find("\r\n\r\n"); end != std::string::npos; end = m_text.find("\r\n\r\n")) {
    const std::string request = m_text.substr(0, end + 4);
    m_text.erase(0, end + 4);
    if (handleMessage(request.c_str(), static_cast<int>(request.size())) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "handle rtsp request failed\n");
      return -1;
    }
  }
  return 0;
}

int CRtspOverHttpSession::handle_input(int fd) {
  // Only the POST socket is read here; any other descriptor is ignored.
  if (!m_post || fd != m_post->GetHandle()) return 0;
  char buf[2048];
  const int n = m_post->Recv(buf, sizeof buf - 1);
  if (n < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "m_post_stream Recv -1,errno=%d\n", errno);
    RemoveSock(*m_post);
    exitSession(true);
    return -1;
  }
  if (n == 0) return 0;
  {
    // Bytes that arrive after an exit has begun are dropped. The lock covers only this check and
    // is released before requests are handled.
    std::lock_guard<std::recursive_mutex> g(m_exitLock);
    if (m_exitState != exitRunning) return 0;
  }
  if (takePostData(buf, n) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "parse request failed\n");
    // The socket is unregistered before the exit starts, as in the branch for a failed read.
    RemoveSock(*m_post);
    exitSession(true);
    return -1;
  }
  return 0;
}

// The session deletes itself, so it must come from new, as in handleHttpRequest, and nothing may
// touch it after this call.
int CRtspOverHttpSession::handle_close(NetFramework::CNetHandler*) {
  delete this;
  return 0;
}

// The session's own way out, while kill is the manager's. Both must pass beginExit, and when that
// refuses, offLine and endExit are not run.
void CRtspOverHttpSession::exitSession(bool exception) {
  if (!beginExit(exitBySession)) return;
  STREAMAPP_LOG(CModuleLog::levelWarn, "exit status,exceptionCause=%d\n", exception ? 1 : 0);
  offLine(exception);
  endExit();
}

void CRtspOverHttpSession::kill() {
  if (!beginExit(exitByManager)) return;
  STREAMAPP_LOG(CModuleLog::levelWarn, "session was killed,  cleanup....\n");
  offLine(true);
  // Both connections end for the client now, not at the deletion a few collect ticks later. The POST
  // handler sees the end as a closed connection.
  if (m_interleave) m_interleave->shutdownConnection();
  // shutdown ends the connection but keeps the descriptor open, so its number cannot be reused
  // while m_post still refers to it.
  if (m_post) ::shutdown(m_post->GetHandle(), SHUT_RDWR);
  endExit();
}

// Stops the parts without freeing the channel or the media; their pointers stay set until the
// destructor destroys them. The base class comes last.
void CRtspOverHttpSession::destroy_session() {
  if (m_interleave) m_interleave->stop();
  if (m_machine) m_machine->close();
  if (m_media) m_media->stopMedia(-1);
  STREAMAPP_LOG(CModuleLog::levelInfo, "CRtspOverHttpSession::destroy_session \n");
  CSvrSessionBase::destroy_session();
}

// Makes a TCP track use the tunnel's GET connection. Tracks with another transport succeed without
// any change. For a TCP track m_media must already exist.
int CRtspOverHttpSession::update_transport(int mediaIndex) {
  if (mediaIndex < 0 || mediaIndex >= maxTracks || !m_interleave) {
    STREAMAPP_LOG(CModuleLog::levelError, "update transport failed, mediaIndex[%d] is out of range\n", mediaIndex);
    return -1;
  }
  const SvrTrack& track = m_tracks[mediaIndex];
  if (track.transType != rtspTransTcp) return 0;
  // Each track adds its own channel pair, for example 0 and 1 for one and 2 and 3 for the next, to
  // the one channel object that all tracks of the session share.
  m_interleave->addInterleaveChannel(track.rtpChannel);
  m_interleave->addInterleaveChannel(track.rtcpChannel);
  return m_media->setTransport(m_interleave) < 0 ? -1 : 0;
}

// ---- manager ----

CRtspOverHttpSessionManager::CRtspOverHttpSessionManager(const SvrSessionConfig& config) : m_config(config) {}

// Runs the callback given to shutdown while the manager's members still exist; without a shutdown
// there may be none to run.
CRtspOverHttpSessionManager::~CRtspOverHttpSessionManager() {
  if (m_onGone) m_onGone();
}

// Sessions already running are updated at once. A GET still waiting for its POST has no session
// yet and gets the new config from m_config when one is created.
void CRtspOverHttpSessionManager::setConfig(const SvrSessionConfig& config) {
  std::lock_guard<std::mutex> g(m_tableLock);
  m_config = config;
  for (auto& t : m_tunnels) {
    if (t.second.session) t.second.session->applyConfig(config);
  }
}

// On success sock has been moved away. On -1 the caller usually still owns it, but a POST that got
// as far as the session's init is gone even then, so sock must be checked before further use.
int CRtspOverHttpSessionManager::takeConnection(const char* data, int length,
                                                std::unique_ptr<NetFramework::CSockStream>& sock) {
  if (length > CHttpParser::bufferSize - 1) {
    STREAMAPP_LOG(CModuleLog::levelError, "insufficient buffer, data len=%d, buf len=%d\n", length,
                  static_cast<int>(CHttpParser::bufferSize));
    return -1;
  }
  // The parser carries its whole receive buffer as a member, so it is placed on the heap.
  std::unique_ptr<CHttpParser> parser(new CHttpParser);
  if (!parser->parse(data, length)) {
    STREAMAPP_LOG(CModuleLog::levelError, "http parse failed, req:%s\n", loggedHead(data, length).c_str());
    return -1;
  }
  if (handleHttpRequest(*parser, sock) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "handle_http_request failed, req:%s\n", loggedHead(data, length).c_str());
    return -1;
  }
  return 0;
}

namespace {
// The manager whose table this thread holds: a session that ends inside a call made with the table
// held is forgotten by the holder, on its way out.
thread_local CRtspOverHttpSessionManager* t_tableHolder = nullptr;
} // namespace

struct CRtspOverHttpSessionManager::TableHold {
  explicit TableHold(CRtspOverHttpSessionManager* m) : manager(m) { t_tableHolder = m; }
  // Runs while m_tableLock is still held. A session may have no entry left, because a failed init
  // erases it by cookie first; the search then simply finds nothing.
  ~TableHold() {
    t_tableHolder = nullptr;
    for (CRtspOverHttpSession* ended : manager->m_endedWhileHeld) {
      for (auto it = manager->m_tunnels.begin(); it != manager->m_tunnels.end(); ++it) {
        if (it->second.session == ended) {
          manager->m_tunnels.erase(it);
          break;
        }
      }
    }
    manager->m_endedWhileHeld.clear();
  }
  CRtspOverHttpSessionManager* manager;
};

// The first GET of a cookie gets the reply and waits in the table; the POST with the same cookie
// then turns that entry into a session. A POST without an entry and a second GET are refused and
// leave the table as it was.
int CRtspOverHttpSessionManager::handleHttpRequest(const CHttpParser& parser,
                                                   std::unique_ptr<NetFramework::CSockStream>& sock) {
  if (!sock) {
    STREAMAPP_LOG(CModuleLog::levelError, "handle http request failed, invalid parameter.\n");
    return -1;
  }
  std::lock_guard<std::mutex> g(m_tableLock);
  // Declared after the lock guard, so it is destroyed first and clears ended sessions out of the
  // table before the mutex is released.
  const TableHold hold(this);
  auto it = m_tunnels.find(parser.cookie());
  if (it == m_tunnels.end()) {
    if (parser.method() != "GET") {
      STREAMAPP_LOG(CModuleLog::levelError, "POST Request,no cookie match, cookie:%s\n", parser.cookie().c_str());
      return -1;
    }
    int sent = 0;
    const int total = static_cast<int>(sizeof kGetReply - 1);
    // Send may take only part of the reply. The entry is made after the last byte is out, so a GET
    // whose reply fails leaves no tunnel behind.
    while (sent < total) {
      const int n = sock->Send(kGetReply + sent, total - sent);
      if (n < 0) {
        STREAMAPP_LOG(CModuleLog::levelError, "new_sock->Send failed ret<0, errno=%d\n", errno);
        return -1;
      }
      sent += n;
    }
    Tunnel& t = m_tunnels[parser.cookie()];
    t.get = std::move(sock);
    // The manager itself watches the waiting GET: handle_input notices its end, and
    // handle_input_timeout drops it when no POST has come within getWaitUs.
    RegisterSock(*t.get, NetFramework::NET_MASK_INPUT | NetFramework::NET_MASK_TIMEOUT, getWaitUs);
    return 0;
  }
  if (parser.method() != "POST") {
    STREAMAPP_LOG(CModuleLog::levelError, "multicast GET with same cookie not supported, cookie:%s\n",
                  parser.cookie().c_str());
    return -1;
  }
  Tunnel& t = it->second;
  if (t.session) {
    // Neither its requests nor its login go to another connection: the tunnel keeps its POST.
    STREAMAPP_LOG(CModuleLog::levelError, "POST for a tunnel that has its POST refused, cookie:%s\n",
                  parser.cookie().c_str());
    return -1;
  }
  // The manager must let go of the GET socket before the session uses it, or its handle_input
  // would go on reading from that connection.
  RemoveSock(*t.get);
  CRtspOverHttpSession* session = new CRtspOverHttpSession(this, m_config);
  // Set before init, because a request in the POST body can already end the session, and the
  // holder finds the entry by this pointer.
  t.session = session;
  if (session->init(std::move(sock), std::move(t.get), parser.rest(), parser.restLength()) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "init failed for mesg(len:%d) \n", parser.restLength());
    // The session handed itself to collect, which removed the entry.
    m_tunnels.erase(parser.cookie());
    return -1;
  }
  return 0;
}

// Entries with a session are passed over, so a late event for a GET that has just been paired does
// no harm to its tunnel.
void CRtspOverHttpSessionManager::dropWaitingGet(int fd) {
  std::lock_guard<std::mutex> g(m_tableLock);
  for (auto it = m_tunnels.begin(); it != m_tunnels.end(); ++it) {
    if (!it->second.session && it->second.get && it->second.get->GetHandle() == fd) {
      // The socket is unregistered before the erase destroys its stream.
      RemoveSock(*it->second.get);
      m_tunnels.erase(it);
      return;
    }
  }
}

// Whatever the client sends on a waiting GET is read and thrown away. The loop ends when nothing
// more is pending, which keeps the tunnel, or when recv reports the end or an error, which drops
// it.
int CRtspOverHttpSessionManager::handle_input(int fd) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    STREAMAPP_LOG(CModuleLog::levelWarn, "http GET connection disconnected\n");
    dropWaitingGet(fd);
    return 0;
  }
}

int CRtspOverHttpSessionManager::handle_input_timeout(int fd) {
  STREAMAPP_LOG(CModuleLog::levelWarn, "http GET Request Timeout\n");
  dropWaitingGet(fd);
  return -1;
}

// Takes an ended session out of the table and queues it; handle_timeout closes it some ticks
// later. The cast relies on this manager creating only CRtspOverHttpSession objects.
int CRtspOverHttpSessionManager::collect(CSvrSessionBase* session) {
  if (!session) return -1;
  CRtspOverHttpSession* tunnelled = static_cast<CRtspOverHttpSession*>(session);
  // m_tableLock is not recursive, so locking it again on the thread that holds it would deadlock.
  if (t_tableHolder == this) {
    // Inside handleHttpRequest (a failed init, a POST whose request ended the session): the table is
    // held by this thread, which forgets the session before it lets go.
    m_endedWhileHeld.push_back(tunnelled);
  } else {
    // Always forgotten: an entry left behind would hand a later POST of its cookie a deleted session.
    std::lock_guard<std::mutex> g(m_tableLock);
    for (auto it = m_tunnels.begin(); it != m_tunnels.end(); ++it) {
      if (it->second.session == tunnelled) {
        STREAMAPP_LOG(CModuleLog::levelInfo, "collect, session=%p \n", static_cast<void*>(session));
        m_tunnels.erase(it);
        break;
      }
    }
  }
  // Where both locks are held together, m_tableLock is taken first, here inside handleHttpRequest
  // and likewise in endOverdueSessions. The opposite order could deadlock.
  std::lock_guard<std::mutex> g(m_collectLock);
  // Zero means no timer is running. handle_timeout resets it only when the queue is empty, so
  // restarting the tick count cannot upset the stamp of a queued session.
  if (m_collectTimer == 0) {
    m_ticks = 0;
    m_collectTimer = SetTimer(collectPeriodUs);
  }
  m_collected.emplace_back(tunnelled, m_ticks);
  return 0;
}

// Sessions are picked under the table lock but killed after its release, because a killed session
// comes back through collect, which takes that lock. m_sweeping keeps handle_timeout from closing
// the copied pointers meanwhile.
void CRtspOverHttpSessionManager::endOverdueSessions(uint64_t waitedMs) {
  std::vector<CRtspOverHttpSession*> overdue;
  {
    std::lock_guard<std::mutex> g(m_tableLock);
    for (auto& t : m_tunnels) {
      if (t.second.session && t.second.session->firstRequestOverdue(waitedMs)) overdue.push_back(t.second.session);
    }
    if (overdue.empty()) return;
    // Marked before the table goes: a copied session collected from here on waits for the mark's end.
    std::lock_guard<std::mutex> c(m_collectLock);
    m_sweeping = true;
  }
  for (CRtspOverHttpSession* s : overdue) {
    STREAMAPP_LOG(CModuleLog::levelError, "no request taken in time, tunnel session %p ended\n", static_cast<void*>(s));
    s->kill();
  }
  std::lock_guard<std::mutex> c(m_collectLock);
  m_sweeping = false;
}

int64_t CRtspOverHttpSessionManager::handle_timeout(long) {
  bool stop = false;
  {
    std::lock_guard<std::mutex> g(m_collectLock);
    // Sessions are queued in tick order, so looking at the front is enough. One stamped at tick 5
    // is closed once m_ticks reaches 5 + collectAfterTicks. Ticks go on counting during a sweep,
    // so sessions that came due meanwhile are closed on the first tick after it.
    while (!m_sweeping && !m_collected.empty() && m_ticks - m_collected.front().second >= collectAfterTicks) {
      m_collected.front().first->Close();
      m_collected.pop_front();
    }
    if (!m_collected.empty()) {
      ++m_ticks;
    } else if (m_collectTimer != 0) {
      // Cleared under the same lock that collect uses to test it, so a session queued afterwards
      // starts a new timer.
      m_collectTimer = 0;
      stop = true;
    }
  }
  closeWhenDone();
  // closeWhenDone may have closed the manager, so only the local flag is read from here on.
  return stop ? -1 : 0;
}

// Closes the manager once shutdown was requested and both the table and the queue are empty. After
// a true result the caller must not touch the manager again.
bool CRtspOverHttpSessionManager::closeWhenDone() {
  if (!m_closing) return false;
  {
    std::lock_guard<std::mutex> g(m_tableLock);
    if (!m_tunnels.empty()) return false;
  }
  {
    // Ended sessions still waiting to be deleted would be lost with the manager.
    std::lock_guard<std::mutex> g(m_collectLock);
    if (!m_collected.empty()) return false;
  }
  // The exchange lets only the first caller close, even if a timer tick and shutdown arrive here
  // together.
  if (!m_selfClosed.exchange(true)) Close();
  return true;
}

// Waiting GETs are dropped at once. Sessions are killed on request; otherwise they run on until
// they end, and the manager stays until the last one has been collected and closed.
void CRtspOverHttpSessionManager::shutdown(bool killSessions, std::function<void()> onGone) {
  // Stored before m_closing is set, because from then on a timer tick may close the manager, whose
  // destructor calls this.
  m_onGone = std::move(onGone);
  m_closing = true;
  std::vector<CRtspOverHttpSession*> sessions;
  {
    std::lock_guard<std::mutex> g(m_tableLock);
    for (auto& t : m_tunnels) {
      if (t.second.session) {
        sessions.push_back(t.second.session);
      } else if (t.second.get) {
        RemoveSock(*t.second.get);
      }
    }
    for (auto it = m_tunnels.begin(); it != m_tunnels.end();) {
      it = it->second.session ? std::next(it) : m_tunnels.erase(it);
    }
  }
  if (killSessions) {
    // Killed outside the table lock for the same reason as in endOverdueSessions.
    for (CRtspOverHttpSession* s : sessions) s->kill();
  }
  if (sessions.empty()) {
    std::unique_lock<std::mutex> g(m_collectLock);
    const bool idle = m_collected.empty() && m_collectTimer == 0;
    // The lock was released above because closeWhenDone takes it itself.
    g.unlock();
    // Nothing to wait for: the manager goes now.
    if (idle && closeWhenDone()) return;
  }
  std::lock_guard<std::mutex> g(m_collectLock);
  // The timer's ticks call closeWhenDone, which finishes the shutdown later. It may already be
  // running if a killed session was collected.
  if (m_collectTimer == 0) {
    m_ticks = 0;
    m_collectTimer = SetTimer(collectPeriodUs);
  }
}

int CRtspOverHttpSessionManager::handle_close(NetFramework::CNetHandler*) {
  delete this;
  return 0;
}

// Counts waiting GETs as well as paired tunnels, but not ended sessions that are only queued for
// closing.
int CRtspOverHttpSessionManager::tunnelCount() {
  std::lock_guard<std::mutex> g(m_tableLock);
  return static_cast<int>(m_tunnels.size());
}

int CRtspOverHttpSessionManager::awaitingLoginCount() {
  std::lock_guard<std::mutex> g(m_tableLock);
  int n = 0;
  // A GET without its POST has no session and is not counted.
  for (const auto& t : m_tunnels) n += t.second.session && t.second.session->awaitingLogin() ? 1 : 0;
  return n;
}

} // namespace StreamApp
} // namespace Orvex
