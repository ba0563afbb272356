// The connection-independent half of a server session: admission, authentication, the method handlers
// and the media session's events.
#include "StreamApp/SvrSession.h"

#include "StreamApp/EncryptSettings.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/RtspReqParser.h"
#include "StreamApp/MediaAdapterFactory.h"
#include "StreamApp/ServerSettings.h"
#include "StreamApp/TimeCovert.h"
#include "StreamSvr/ResourceShortage.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// Taken from the steady clock, so setting the system time cannot make a session look idle. Only
// differences between two values have a meaning.
uint64_t nowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The table is indexed by method number, so its order has to follow the constants from rtspOptions
// to rtspAnnounce. An unknown number gives an empty text, not null.
const char* methodName(int method) {
  static const char* const names[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN",
                                      "SET_PARAMETER", "GET_PARAMETER", "ANNOUNCE"};
  return method >= 0 && method < 9 ? names[method] : "";
}

// Method names as the embedding program's procedures learn them.
const char* stateMethodName(int method) {
  // Differs from methodName on purpose of its readers: the first entry has no final S and ANNOUNCE
  // is absent. Null makes get_rtspsession_state refuse the method.
  static const char* const names[] = {"OPTION", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN",
                                      "SET_PARAMETER", "GET_PARAMETER"};
  return method >= 0 && method < 8 ? names[method] : nullptr;
}

// The feature tag a client names in "Require" to send audio back to the device.
const char kBackChannelTag[] = "www.onvif.org/ver20/backchannel";

// Counts constructed sessions, admitted or not.
std::atomic<int> g_liveSessions{0};
std::atomic<int> g_admittedSessions{0}; // sessions that hold a slot of the budget
// A negative value means no limit.
std::atomic<int> g_maxConnections{-1};

// One slot of the budget, taken at once: of sessions that ask together, as many as there are free
// slots get one, whatever the order their requests are handled in.
bool takeSlot() {
  // A failed exchange reloads the count, so the limit is tested again before the next try. With a
  // maximum of 3 and 2 taken, two threads may both read 2; one swaps in 3, the other fails, reads
  // 3 and is turned away.
  const int maximum = g_maxConnections.load();
  int taken = g_admittedSessions.load();
  do {
    if (maximum >= 0 && taken >= maximum) return false;
  } while (!g_admittedSessions.compare_exchange_weak(taken, taken + 1));
  return true;
}

// Allocated with new[], like the parser's replies, so that notify_rtsp_msg and its callers can
// free either kind with delete[].
char* copyText(const char* text) {
  const size_t n = std::strlen(text);
  char* out = new char[n + 1];
  std::memcpy(out, text, n + 1);
  return out;
}

// The request-target of a request line, as a client computes its Digest response over it.
std::string requestTarget(const char* message) {
  // The search stays within the first line: "OPTIONS * RTSP/1.0" gives "*". A line without a space
  // gives an empty text, and one without a second space gives everything after the first.
  const char* lineEnd = message + std::strcspn(message, "\r\n");
  const char* from = static_cast<const char*>(std::memchr(message, ' ', static_cast<size_t>(lineEnd - message)));
  if (!from) return std::string();
  ++from;
  const char* to = static_cast<const char*>(std::memchr(from, ' ', static_cast<size_t>(lineEnd - from)));
  return std::string(from, to ? to : lineEnd);
}

// The path behind "rtsp://host[:port]/", which is what the sources are named by.
bool defaultUrlMap(const std::string& url, std::string& out) {
  // Accepts a URL only if something follows the slash behind the host. What it returns is the
  // whole URL, unchanged; taking it apart is left to parseUrl.
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const size_t path = url.find('/', scheme + 3);
  if (path == std::string::npos || path + 1 >= url.size()) return false;
  out = url;
  return true;
}

// Whether the server's encryption settings hold a key exchange, as the encrypting sources need.
bool encryptionKeyed() {
  // Any key type other than 3 counts as keyed.
  RtspSvrConfigKTRBEncrypt settings;
  getRtspSvrConfigKTRBEncrypt(settings);
  const bool keyed = settings.keyType != 3;
  // Written through a volatile pointer, as the compiler could otherwise drop writes to a local
  // that is never read again, and the key would stay on the stack.
  volatile char* wipe = settings.psk;
  for (size_t i = 0; i < sizeof settings.psk; ++i) wipe[i] = 0;
  return keyed;
}

} // namespace

// Replaces the list with a copy of the entries. A null array or a size of zero leaves it empty,
// which means no group can be used.
void SvrSessionConfig::setMulticast(const CMulticastConfig& config) {
  multicast.clear();
  for (int i = 0; config.m_rtp_multicast && i < config.m_rtp_element_size; ++i) {
    multicast.push_back(config.m_rtp_multicast[i]);
  }
}

// Applies to sessions admitted from now on. Those that hold a slot keep it, even if the new
// maximum is lower.
void CSvrSessionBase::setMaxConnections(int maximum) { g_maxConnections = maximum; }

// INT_MAX stands for no limit. The result is negative when the maximum was lowered below the
// number of sessions already admitted.
int CSvrSessionBase::freeSlots() {
  const int maximum = g_maxConnections.load();
  return maximum < 0 ? INT_MAX : maximum - g_admittedSessions.load();
}

int CSvrSessionBase::liveSessions() { return g_liveSessions.load(); }

CSvrSessionBase::CSvrSessionBase(IRtspSessionManager* manager, const SvrSessionConfig& config)
    : m_manager(manager), m_config(config), m_machine(new CServerStateMachine(this)), m_createdMs(nowMs()) {
  // With a default in place mapStreamUrl can call urlMap without testing it.
  if (!m_config.urlMap) m_config.urlMap = defaultUrlMap;
  // The alive timer's interval and the idle limit are both derived from this value, so it must be
  // positive.
  if (m_config.sessionTimeout <= 0) m_config.sessionTimeout = 60;
  m_media = StreamSvr::CMediaSession::create(this);
  ++g_liveSessions;
}

// Frees what the derived destructor has left. The sink is closed while m_media may still be there
// to be detached from, and the timer and the state machine go before the media and the sockets.
CSvrSessionBase::~CSvrSessionBase() {
  quiesce(); // done by the derived destructor already; here for what the base alone frees
  closeStreamSink();
  if (m_aliveTimer) {
    // Marked closed before it is closed, so that code refreshing the timer leaves it alone.
    m_aliveTimer->m_stateWord = CSessionAliveTimer::stateClosed;
    m_aliveTimer->Close();
    m_aliveTimer = nullptr;
  }
  if (m_machine) {
    m_machine->Close();
    m_machine = nullptr;
  }
  if (m_media) {
    m_media->stopMedia(-1);
    StreamSvr::CMediaSession::destroy(m_media);
  }
  for (SvrTrack& t : m_tracks) {
    // Sockets handed to the UDP channel are not closed here; a second close could hit a descriptor
    // that has been reused.
    if (t.channelOwnsSocks) continue;
    if (t.rtpSock >= 0) ::close(t.rtpSock);
    if (t.rtcpSock >= 0) ::close(t.rtcpSock);
  }
  if (m_auth) m_auth->release();
  // A channel that took the adapter destroys it with itself.
  if (m_mediaAdapter && !m_adapterHandedOver) CMediaAdapterFactory::instance()->destoryMediaAdapter(m_mediaAdapter);
  --g_liveSessions;
  // Only a session that took a slot gives one back, which keeps the budget's count exact.
  if (m_admitted) --g_admittedSessions;
  // The logged number is the slots now free, with -1 for no limit.
  const int free = freeSlots();
  STREAMAPP_LOG(CModuleLog::levelInfo, "~CSvrSessionBase, maxConns=%d \n", free == INT_MAX ? -1 : free);
}

// Entry for each complete text from the connection, called by init for the first bytes and by
// onCommand afterwards. It frames the text, admits the session if there is no authentication,
// keeps the alive timer going and passes requests to the state machine. A negative result makes
// init give the session up; onCommand ignores it.
int CSvrSessionBase::handleMessage(const char* data, int length) {
  if (!data || length <= 0) return -1;
  RtspMessageHead head;
  int len = length;
  const int kind = m_parser.preParse(data, len, head);
  if (kind == rtspIncomplete) {
    STREAMAPP_LOG(CModuleLog::levelError, "rtsp parser preParser failed!ret: %d\n", kind);
    return -1;
  }
  // Without authentication the budget admits a session at its first request; one admitted is not
  // turned away halfway because later clients went over the limit. A session that authenticates is
  // admitted by its first request that passes (handleRequest).
  if (!m_auth) m_loggedIn = true;
  // Tested before the state machine sees anything, so a session over the limit gets a 503 and
  // starts no media.
  if (!m_auth && !admit()) {
    const char* request = nullptr;
    m_parser.getMessage(request);
    // Parsed only to fill m_info for the refusal below; the request is not carried out.
    if (request && kind == rtspRequest) m_parser.parseRequest(request, m_info, head.cseq, head.method);
    char* reply = m_parser.packResponse(this, m_info, 503, head.cseq);
    if (reply) reply = CRtspParser::applyHeaderEdits(m_info.commonHeaders, reply, this);
    // Sent directly, as the state machine has not been given this request.
    if (reply) sendText(reply);
    delete[] reply;
    return -1;
  }
  if (kind == rtspBadMessage) {
    STREAMAPP_LOG(CModuleLog::levelError, "rtsp parser preParser failed!ret: %d\n", kind);
    return answerUnframed(data, length);
  }
  {
    // The timer pointer and its fields are also used by handleOtherEvent and offLine, which may
    // run on other threads.
    std::lock_guard<std::mutex> alive(m_aliveLock);
    if (!m_aliveTimer) {
      m_aliveTimer = CSessionAliveTimer::create(0);
      // The interval is two thirds of the session timeout, 40 for a timeout of 60, so onAliveTimer
      // gets to probe the client before its idle time exceeds the limit.
      if (!m_aliveTimer ||
          m_aliveTimer->start(2 * m_config.sessionTimeout / 3,
                              CSessionAliveTimer::ExpiryProc(&CSvrSessionBase::onAliveTimer, this)) != 0) {
        STREAMAPP_LOG(CModuleLog::levelError, "start alive timer failed\n");
        return -1;
      }
    } else if (m_aliveTimer->m_stateWord != CSessionAliveTimer::stateClosed) {
      // A message from the client starts the count afresh. A timer that is closed must not be
      // touched.
      m_aliveTimer->m_tickCount = -1;
    }
  }
  // The moment from which onAliveTimer measures how long the client has been silent.
  m_requestMs = nowMs();
  m_tookRequest = true;
  if (kind == rtspResponse) {
    // The client has answered the OPTIONS probe of onAliveTimer. Nothing is sent back to a
    // response.
    m_probePending = false;
    return 0;
  }
  const char* text = nullptr;
  m_parser.getMessage(text);
  if (!text) return -1;
  return m_machine ? m_machine->postRequest(text, head.cseq, head.method) : -1;
}

// True while the client has not both sent a message and logged in, once waitedMs have passed since
// the session was created. A client that keeps sending requests without logging in is therefore
// overdue too.
bool CSvrSessionBase::firstRequestOverdue(uint64_t waitedMs) const {
  return !(m_tookRequest.load() && m_loggedIn.load()) && nowMs() - m_createdMs >= waitedMs;
}

// Can be called for every request, as a session takes a slot once only. m_admitted tells the
// destructor to return it.
bool CSvrSessionBase::admit() {
  if (m_admitted) return true;
  if (!takeSlot()) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid connet: overload the device maxConns :%d\n", freeSlots());
    return false;
  }
  m_admitted = true;
  return true;
}

// Answers a text the parser could not frame, with a reply put together by hand from what can be
// picked out of it. Returns 0 if an answer was sent and -1 if the text does not look like a
// request or sending failed.
int CSvrSessionBase::answerUnframed(const char* data, int length) {
  const char* end = data + length;
  const char* lineEnd = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(length)));
  const char* space = static_cast<const char*>(std::memchr(data, ' ', static_cast<size_t>(length)));
  // A request has a space in its first line and does not start with the protocol name. Something
  // that starts with it is a response, and a broken response gets no answer.
  if (!lineEnd || !space || space > lineEnd || strncasecmp(data, "RTSP/", 5) == 0) return -1;
  // CSeq as a header name at a line start, not inside another header's value.
  int cseq = -1;
  // Goes through the header lines after the first one and stops at the blank line, so a CSeq
  // inside a body is not taken.
  for (const char* line = lineEnd + 1; line < end && *line != '\r' && *line != '\n';) {
    if (end - line > 5 && strncasecmp(line, "CSeq:", 5) == 0) {
      const char* p = line + 5;
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      // The mask keeps the number within a non-negative int, so that -1 goes on meaning "none
      // found". Where long has 64 bits, 2147483648 becomes 0.
      if (p < end && *p >= '0' && *p <= '9') cseq = static_cast<int>(std::strtol(p, nullptr, 10) & INT_MAX);
      break;
    }
    const char* next = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!next) break;
    line = next + 1;
  }
  bool known = false;
  // The length must match as well, so "PLAYX" is not taken for PLAY. Case does not matter.
  for (int m = rtspOptions; m <= rtspAnnounce && !known; ++m) {
    const char* name = methodName(m);
    const size_t n = std::strlen(name);
    known = static_cast<size_t>(space - data) == n && strncasecmp(data, name, n) == 0;
  }
  // An unknown method with CSeq 5 gets 501 and its CSeq back. A known method in a text that could
  // not be framed, or a text without CSeq, gets 400.
  const int status = cseq < 0 || known ? 400 : 501;
  char text[160];
  if (cseq < 0) {
    std::snprintf(text, sizeof text, "RTSP/1.0 400 Bad Request\r\n\r\n");
  } else {
    std::snprintf(text, sizeof text, "RTSP/1.0 %d %s\r\nCSeq: %d\r\n\r\n", status,
                  status == 501 ? "Not Implemented" : "Bad Request", cseq);
  }
  STREAMAPP_LOG(CModuleLog::levelWarn, "request not taken, answered %d\n", status);
  return sendText(text) == 0 ? 0 : -1;
}

// The CSeq of the last request of a method. For SETUP it is that of the newest track, or 0 if
// there is none; methods without a case share the parameter request's number.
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

// Replies first and ends the session second, because the end stops the channel that carries the
// reply. The constant -1 lets handlers return the call directly.
int CSvrSessionBase::fail(int cseq, int method, int status) {
  if (m_machine) m_machine->reply(cseq, method, status, 1);
  exitSession(true);
  return -1;
}

// A request that failed for want of descriptors or memory is answered 503: the stream may well be
// there, and the client may try again later.
int CSvrSessionBase::failUnlessShort(int cseq, int method, int status) {
  // Replaces the caller's status if something noted a shortage since handleRequest cleared the
  // note, for instance bindPortPair failing to open a socket.
  if (StreamSvr::takeShortage()) {
    STREAMAPP_LOG(CModuleLog::levelError, "out of descriptors or memory, request refused for now\n");
    status = 503;
  }
  return fail(cseq, method, status);
}

// Carries one request through parsing, authentication, admission and its handler. A status of 455
// on entry means that it was refused already because of the session's state, so it is answered
// without being parsed.
int CSvrSessionBase::handleRequest(int cseq, int status, int method, const char* message) {
  StreamSvr::takeShortage(); // what an earlier request on this thread noted is not this one's
  if (status != 455) {
    status = m_parser.parseRequest(message, m_info, cseq, method);
    if (status == 200) {
      // Mapped once: the URL whose channel right is checked is the one DESCRIBE opens.
      if (method == rtspDescribe) m_describeUrl = mapStreamUrl(m_info.url);
      // Refused requests have had their reply from refuseLogin. Returning 0 leaves the session
      // open, so that the client can repeat the request with credentials.
      if (checkAuthority(message, cseq, method) < 0) return 0;
      // Comes after the login check, so a client that has not logged in uses up no slot.
      if (m_loggedIn && !admit()) return fail(cseq, method, 503);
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
      // The request parsed well, but no case above handles its method.
      status = 551;
    }
  }
  STREAMAPP_LOG(CModuleLog::levelError, "invalid request:%d in rtsp state:%d\n", method, getRtspState());
  return fail(cseq, method, status);
}

// Builds the reply, lets the message procedure see and perhaps replace it, then sends it. A failed
// send is only logged, and the result is 0 either way.
int CSvrSessionBase::sendResponse(int cseq, int method, int status) {
  char* reply = nullptr;
  if (status == 200) {
    reply = m_parser.getReply(200, method, cseq, m_info);
  } else {
    reply = m_parser.packResponse(this, m_info, status, cseq);
    // Adds the collected header lines, among them the WWW-Authenticate challenge from
    // checkAuthority.
    if (reply) reply = CRtspParser::applyHeaderEdits(m_info.commonHeaders, reply, this);
    STREAMAPP_LOG(CModuleLog::levelError, "request is invalid, status code=%d\n", status);
  }
  const char* request = nullptr;
  m_parser.getMessage(request);
  // The pointer is passed by reference and may come back pointing to another text. What is sent
  // and deleted below is whatever it then holds.
  if (reply) notify_rtsp_msg(request ? request : "", reply, method, cseq);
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

// mapped says that the mapping accepted the URL, not that it could be parsed. handleDescribe tests
// the two separately.
CSvrSessionBase::MappedUrl CSvrSessionBase::mapStreamUrl(const std::string& requestUrl) const {
  MappedUrl m;
  std::string mapped;
  if (requestUrl.empty() || !m_config.urlMap(requestUrl, mapped)) return m;
  m.mapped = true;
  m.url.parseUrl(mapped.c_str());
  return m;
}

// DESCRIBE is checked against the URL it is about to open. Once a stream has been opened the later
// requests are checked against that one, whatever URL they carry; before that, the URL in the
// message counts.
AuthChannelInfo CSvrSessionBase::requestedChannel(const char* message, int method) const {
  if (method == rtspDescribe) return AuthChannelInfo::of(m_describeUrl.url);
  if (m_streamUrl.isParsed()) return AuthChannelInfo::of(m_streamUrl);
  return AuthChannelInfo::of(mapStreamUrl(CRtspRspParser::requestUrl(message)).url);
}

// For authTypeNone no module is created. Without a module the session counts as logged in, and
// checkAuthority passes its requests through. A module that exists already is kept.
void CSvrSessionBase::useAuthentication(int account, int authType) {
  if (!m_auth && authType != authTypeNone) m_auth = createAuthModule(account, authType);
  if (m_auth && !m_config.channelCheck) m_auth->setChannelAuth(0);
  if (!m_auth) m_loggedIn = true;
}

// Sends 401 and returns -1 for checkAuthority to pass on. Refusals count only until the first
// login: a client that has logged in may be refused a channel repeatedly without losing its
// session.
int CSvrSessionBase::refuseLogin(int cseq, int method) {
  m_machine->reply(cseq, method, 401, 1);
  // A client that never logs in gets a few tries, not the connection for as long as it keeps asking.
  if (!m_loggedIn && ++m_refusedLogins >= refusedLoginsAllowed) {
    STREAMAPP_LOG(CModuleLog::levelWarn, "%d requests refused without a login, session ended\n", m_refusedLogins);
    exitSession(true);
  }
  return -1;
}

// Every request that names a URL is checked, so a client cannot pass the check with a harmless first
// request and then ask for a channel its account has no right to. The channel comes from the URL as
// the server maps and reads it, never from the rest of the request's text.
int CSvrSessionBase::checkAuthority(const char* message, int cseq, int method) {
  // TEARDOWN needs no login, as it only ends the client's own session.
  if (!m_auth || method == rtspTeardown) return 1;
  if (!message) {
    STREAMAPP_LOG(CModuleLog::levelError, "Invalid authorization info\n");
    return -1;
  }
  // The hook's consent holds for the rest of the session, and it is not asked again.
  if (m_hookAllowed) return 1;
  if (m_config.authHook) {
    // The hook decides when it answers other than 1; only its explicit allow lets the client in.
    int verdict = 0;
    if (m_config.authHook(&verdict, message, m_peerAddress.c_str(), "") != 1) {
      // A hook that returns 1 leaves the decision to the module below. With another result this
      // comparison is the only way in; every other verdict is refused.
      if (verdict == rtspAuthHookAllow) {
        STREAMAPP_LOG(CModuleLog::levelInfo, "authhookproc decide no process authority. \n");
        m_hookAllowed = true;
        m_authProgress = 4;
        m_loggedIn = true;
        return 1;
      }
      m_authProgress = 8;
      return refuseLogin(cseq, method);
    }
  }
  // Given to the module before verify, which otherwise has no knowledge of the target and the
  // channel this request is about.
  m_auth->setRequest(requestTarget(message), requestedChannel(message, method));
  std::string value;
  if (const char* at = std::strstr(message, "Authorization:")) {
    at += std::strlen("Authorization:");
    while (*at == ' ') ++at;
    const char* end = at;
    while (*end && *end != '\r' && *end != '\n') ++end;
    // Cut to at most 1023 characters, whatever the client sends.
    value.assign(at, static_cast<size_t>(std::min<long>(end - at, 1023)));
  }
  if (!value.empty()) {
    // A Digest response is computed over the method too, which the header does not contain. For a
    // PLAY request, Method="PLAY" is appended for the module to read.
    if (value.find("Digest") != std::string::npos) value += std::string("Method=\"") + methodName(method) + "\"";
    // A result of 1 is the refusal; any other lets the request through.
    if (m_auth->verify(&value, m_peerAddress) == 1) {
      m_authProgress = 8;
      return refuseLogin(cseq, method);
    }
    m_authProgress = 4;
    m_loggedIn = true;
    return 1;
  }
  std::string challenge;
  // The client sent no credentials. If the module has a challenge, it goes out with the 401.
  if (m_auth->challenge(challenge) > 0) {
    bool present = false;
    // The list may still hold the challenge of an earlier refusal, and a second header of that
    // name must not be added.
    for (const RtspHeaderLine& line : m_info.commonHeaders) present = present || line.name == "WWW-Authenticate";
    if (!present) m_info.commonHeaders.push_back({"WWW-Authenticate", challenge, 'a'});
    return refuseLogin(cseq, method);
  }
  m_loggedIn = true;
  return 1;
}

// Opens the stream but does not send the 200 itself. That follows from describeDone, when the
// media session reports its description through handleEvent.
int CSvrSessionBase::handleDescribe() {
  const int cseq = m_info.describeRequest.cseq;
  if (!m_describeUrl.mapped) {
    STREAMAPP_LOG(CModuleLog::levelError, "url map failed, url:%s \n", redactSecrets(m_info.url.c_str()).c_str());
    return fail(cseq, rtspDescribe, 404);
  }
  if (!m_describeUrl.url.isParsed()) {
    STREAMAPP_LOG(CModuleLog::levelError, "parser url failed! invalid url:%s\n", redactSecrets(m_info.url.c_str()).c_str());
    return fail(cseq, rtspDescribe, 404);
  }
  // Set only now that the URL has proved usable, as requestedChannel relies on it for the requests
  // that follow.
  m_streamUrl = m_describeUrl.url;
  STREAMAPP_LOG(CModuleLog::levelInfo, "request url:%s\n", redactSecrets(m_info.url.c_str()).c_str());
  m_streamUrl.getFilteredContent(m_sourceId);
  if (m_sourceId.find("&encrypt=1") != std::string::npos && !encryptionKeyed()) {
    // Told apart from a stream that does not exist: the stream is there, its encryption is not set up.
    STREAMAPP_LOG(CModuleLog::levelError, "encrypted stream asked for, but no encryption key is set up\n");
    return fail(cseq, rtspDescribe, 403);
  }
  if (m_streamUrl.getUrlType() == urlTypeLive) {
    // The value 2 stands for opened; offLine later reports the end with 0 or 1.
    const int opened = 2;
    notify_session_event(rtspEventLiveOpened, &opened);
  }
  StreamSvr::MediaInitInfo init;
  init.direction = StreamSvr::dataOut;
  for (const RtspHeaderLine& line : m_info.describeRequest.headers) {
    if (line.name.find("Require") != std::string::npos && line.value.find(kBackChannelTag) != std::string::npos) {
      // Besides opening the media in both directions, this keeps the back channel in the
      // description, makes PLAY create a stream sink and lets update_transport install the private
      // separator.
      init.direction = StreamSvr::dataOut | StreamSvr::dataIn;
      m_backChannel = true;
    }
  }
  notifyState(rtspDescribe);
  if (m_streamUrl.isMulticast()) {
    RtspMulticastDest dest;
    // Checked for the first track before the source is opened, so a channel without an enabled
    // group is refused with 404 here and not at SETUP.
    if (getMulticastDest(dest, m_streamUrl.getLiveChannel(), m_streamUrl.getLiveSubtype(), 0) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "Multicast of Stream is NOT enabled. <channel:%d, subtype:%d>\n",
                    m_streamUrl.getLiveChannel() - 1, m_streamUrl.getLiveSubtype());
      return fail(cseq, rtspDescribe, 404);
    }
  }
  init.sourceType = m_streamUrl.getUrlType() == urlTypeLive ? 0 : 1;
  std::snprintf(init.sourceId, sizeof init.sourceId, "%s", m_sourceId.c_str());
  init.liveProc = m_config.liveProc;
  init.vodProc = m_config.vodProc;
  if (!m_media || m_media->init(init) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "session: %s create media failed!\n", m_sourceId.c_str());
    // A failure for want of descriptors or memory becomes 503 here, so the client does not
    // conclude that the stream is missing.
    return failUnlessShort(cseq, rtspDescribe, 404);
  }
  return 0;
}

// Second half of DESCRIBE. It trims the description to what this client may use and sends it. If
// the description cannot be parsed the session ends.
int CSvrSessionBase::describeDone(const char* sdp) {
  if (!sdp || m_sdp.attach(sdp) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "parser sdp failed!sdp:%s\n", sdp ? sdp : "");
    exitSession(true);
    return -1;
  }
  // Removes one match and returns, so the loop does not go on with indexes that the removal has
  // shifted.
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
  for (int i = 0; !m_backChannel && i < m_sdp.getMediaTotal(); ++i) {
    // Direction 1 is media coming from the client, the same test handleSetup uses to configure a
    // track as incoming.
    if (m_sdp.getMediaDirection(i) == 1) {
      m_sdp.removeMedia(i);
      break;
    }
  }
  // These two kinds of track stay only for clients whose URL names the matching marker.
  if (m_info.url.find("Orvex3") == std::string::npos) removeFirst("stream-assist-frame");
  if (m_info.url.find("Onvif") == std::string::npos) removeFirst("vnd.onvif.metadata");
  if (m_streamUrl.isMulticast()) {
    // The description names the configured groups, the only ones the tracks are sent to.
    for (int i = 0; i < m_sdp.getMediaTotal(); ++i) {
      RtspMulticastDest dest;
      getMulticastDest(dest, m_streamUrl.getLiveChannel(), m_streamUrl.getLiveSubtype(), i);
      // The connection is set once for the whole session, because the tracks differ by port alone:
      // with a configured port of 30000 they get 30000, 30002 and so on.
      if (i == 0) {
        m_sdp.clearConnections();
        m_sdp.setConnection(dest.address.c_str(), dest.ttl, 0);
      }
      m_sdp.setMediaPort(i, dest.port);
    }
    // Left out for H.265, which handleSetup forces into the private packets on multicast.
    if (m_sdp.getVideoEncodeType(nullptr) != 2) m_sdp.addSessionAttr("rtppayload-supported", "");
  }
  // Kept for later: handleSetup passes it to incoming tracks, and handlePlay and handleEvent pass
  // it to the playback adapter.
  m_sdpText = m_sdp.getSdp();
  m_info.describeReply.body = m_sdpText;
  m_info.describeReply.contentType = "application/sdp";
  m_machine->reply(m_info.describeRequest.cseq, rtspDescribe, 200, 1);
  return 0;
}

// Picks a start between 20000 and 49999 and leaves the search to bindPortPair. An odd start does
// no harm, as the search works in pairs. On failure the caller's sockets and ports are unchanged.
int CSvrSessionBase::allocRtpPorts(int& rtpSock, int& rtcpSock, int& rtpPort, int& rtcpPort) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  if (bindPortPair(m_peerIpv6, 20000 + std::rand() % 30000, rtpSock, rtcpSock, rtpPort) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "error alloc port\n");
    return -1;
  }
  rtcpPort = rtpPort + 1;
  return 0;
}

// Binds two UDP sockets to neighbouring ports, an even one for RTP and the next for RTCP. The
// outputs are written only if both are bound; the result is -1 if no pair is free or sockets have
// run out.
int CSvrSessionBase::bindPortPair(bool ipv6, int first, int& rtpSock, int& rtcpSock, int& rtpPort) {
  // The range from 20000 up to 50000 holds 15000 pairs.
  enum { lowest = 20000, pairs = (50000 - lowest) / 2 };
  // Every session of one second starts at the same port, and a start near the top of the range
  // must not leave the pairs below it unused: the search goes round the whole range once.
  const int start = ((first - lowest) / 2 % pairs + pairs) % pairs;
  const int family = ipv6 ? AF_INET6 : AF_INET;
  for (int n = 0; n < pairs; ++n) {
    // A first of 20005 gives pair 2 and so port 20004. A first of 49999 gives the last pair,
    // 49998, and the next try wraps round to 20000.
    const int port = lowest + 2 * ((start + n) % pairs);
    int fds[2] = {-1, -1};
    bool ok = true;
    bool noSocket = false;
    for (int k = 0; k < 2 && ok; ++k) {
      // The close-on-exec flag keeps the sockets out of programs that the process starts.
      fds[k] = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fds[k] < 0) {
        noSocket = StreamSvr::isShortageError(errno);
        // Noted for failUnlessShort, which then answers 503 instead of the handler's own status.
        StreamSvr::noteFailure(errno);
        ok = false;
        break;
      }
      if (family == AF_INET) {
        // The zeroed address part binds the socket on all local interfaces.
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
      return 0;
    }
    // If only the first port was free its socket is closed too, so a failed attempt leaves nothing
    // open.
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    // Out of descriptors, no other port does better.
    if (noSocket) break;
  }
  return -1;
}

// Sets up one track in steps: fill in its ports or channels, connect it through update_transport,
// configure the media and reply. It works on the newest request and reply entries, which parsing
// must have added.
int CSvrSessionBase::handleSetup() {
  TrackEntry& request = m_info.requestTracks.back();
  ReplyTrackEntry& reply = m_info.replyTracks.back();
  const int cseq = request.cseq;
  const int i = request.trackId;
  // The position of the track in the description. It can differ from the track number, because
  // describeDone may have removed media: if trackID=0 and trackID=2 are left, track 2 is found at
  // position 1. Without a match it stays 0.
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
  // Must come before m_tracks is indexed, as the number is the client's.
  if (i < 0 || i >= maxTracks) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid trackID:%d MediaTotal is %d \n", i, m_sdp.getMediaTotal());
    return fail(cseq, rtspSetup, 451);
  }
  notifyState(rtspSetup);
  // H.265 goes to multicast groups only in the private packets.
  if (m_streamUrl.isMulticast() && m_sdp.getVideoEncodeType(nullptr) == 2) request.transport.kind = rtspTransportQZ;
  SvrTrack& track = m_tracks[i];
  track.transType = request.transport.type;
  track.transKind = request.transport.kind;
  // The kind of the track set up last stands for the whole session when handleEvent and
  // notify_rtsp_msg tell private from plain RTP clients.
  m_transKind = track.transKind;
  switch (track.transType) {
  case rtspTransTcp:
    // Each track takes two neighbouring channels, so track 1 uses 2 and 3. The client's own
    // proposal is overridden in the reply.
    track.rtpChannel = 2 * i;
    track.rtcpChannel = 2 * i + 1;
    reply.transport.serverPair[0] = 2 * i;
    reply.transport.serverPair[1] = 2 * i + 1;
    break;
  case rtspTransUdp: {
    if (m_streamUrl.isMulticast()) STREAMAPP_LOG(CModuleLog::levelError, "checkMulticastAttr true !\n");
    track.rtpChannel = 2 * i;
    track.rtcpChannel = 2 * i + 1;
    if (track.rtpSock >= 0) {
      STREAMAPP_LOG(CModuleLog::levelWarn, "rtp and rtcp port has get already! index:%d, rtp_sock:%d, rtcp_sock:%d \n",
                    i, track.rtpSock, track.rtcpSock);
    } else if (allocRtpPorts(track.rtpSock, track.rtcpSock, track.serverPorts[0], track.serverPorts[1]) < 0) {
      return failUnlessShort(cseq, rtspSetup, 400);
    }
    // A repeated SETUP keeps its sockets and names their ports again.
    reply.transport.serverPair[0] = track.serverPorts[0];
    reply.transport.serverPair[1] = track.serverPorts[1];
    // Remembered for update_transport, which sends RTP to the first port and RTCP to the second.
    track.clientPorts[0] = request.transport.clientPair[0];
    track.clientPorts[1] = request.transport.clientPair[1];
    break;
  }
  case rtspTransMulticast: {
    if (m_streamUrl.getUrlType() == urlTypeVod) {
      STREAMAPP_LOG(CModuleLog::levelError, "VOD unsupport Multicast\n");
      return fail(cseq, rtspSetup, 461);
    }
    // Only the configured group, port and TTL are used: a client's own destination would let it aim
    // the stream at any host.
    RtspMulticastDest dest;
    // The result can be ignored: if no enabled group is found the address stays empty, which is
    // refused below.
    getMulticastDest(dest, m_streamUrl.getLiveChannel(), m_streamUrl.getLiveSubtype(), i);
    const RtspTransportInfo& asked = request.transport;
    // A different wish is only logged. The reply names the configured group, so the client learns
    // where to listen.
    if ((!asked.destination.empty() && asked.destination != dest.address) ||
        (asked.clientPair[0] != 0 && asked.clientPair[0] != dest.port) || (asked.ttl != 0 && asked.ttl != dest.ttl)) {
      STREAMAPP_LOG(CModuleLog::levelWarn, "multicast destination of the client replaced by the configured one\n");
    }
    if (dest.address.empty()) {
      STREAMAPP_LOG(CModuleLog::levelError, "not support multicast transport! [no ip addr]\n");
      return fail(cseq, rtspSetup, 461);
    }
    if (dest.port <= 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "not support multicast transport! [no port]\n");
      return fail(cseq, rtspSetup, 461);
    }
    // Datagrams with a TTL of 0 would not leave this host.
    if (dest.ttl == 0) dest.ttl = 1;
    // A proposal only; attachMulticast may change it.
    int first = 2 * i;
    if (attachMulticast(i, &dest, &first) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "update multicast transport error!\n");
      return fail(cseq, rtspSetup, 461);
    }
    track.rtpChannel = first;
    track.rtcpChannel = first + 1;
    request.transport.destination = dest.address;
    reply.transport.destination = dest.address;
    // The reply names the group's two ports through the client pair, RTP first and RTCP one above.
    reply.transport.clientPair[0] = dest.port;
    reply.transport.clientPair[1] = dest.port + 1;
    reply.transport.ttl = dest.ttl;
    break;
  }
  default:
    STREAMAPP_LOG(CModuleLog::levelError, "unsupported transport type!\n");
    return fail(cseq, rtspSetup, 461);
  }
  // Created once per session and never for a track in the private packets. It has to exist before
  // update_transport, which hands it to the channel.
  if (!m_mediaAdapter && m_transKind != rtspTransportQZ) {
    m_mediaAdapter = CMediaAdapterFactory::instance()->create(m_sourceId, CMediaAdapterFactory::sideServer);
  }
  if (update_transport(i) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "update transport info failed!\n");
    return failUnlessShort(cseq, rtspSetup, 461);
  }
  StreamSvr::MediaConfigInfo config;
  config.mediaIndex = i;
  config.dataDirection = StreamSvr::dataOut;
  // Uses the position in the description, while the media session is addressed by the track
  // number.
  if (m_sdp.getMediaDirection(described) == 1) {
    config.dataDirection = StreamSvr::dataIn;
    // The description is cut to at most 32767 characters.
    config.streamDesc = StreamSvr::StreamEventData(0, m_sdpText.substr(0, 32767).c_str());
  }
  config.dataChannel = track.rtpChannel;
  config.rtcpChannel = track.rtcpChannel;
  config.pkttype = track.transKind;
  if (track.transKind == rtspTransportQZ) {
    // The private packets come in two forms, 1 for a TCP track and 5 for the other transports.
    config.pkttype = track.transType == rtspTransTcp ? 1 : 5;
    STREAMAPP_LOG(CModuleLog::levelInfo, "transType(%d) change media packet type from QZ to %s. \n", track.transType,
                  config.pkttype == 1 ? "QZInterleaved" : "RtpQZ");
    config.transformatProc = m_config.transformatProc;
  }
  config.packetSize = m_config.packetSize;
  config.dataSinkTransformatProc = m_config.transformatProc;
  // No RTCP for multicast tracks, nor for packet types other than plain RTP and type 5.
  config.need_rtcp = track.transType != rtspTransMulticast &&
                     (config.pkttype == StreamSvr::packetRtp || config.pkttype == 5);
  StreamSvr::MediaConfigResult result{};
  if (m_media->configMedia(config, result) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "config media failed!\n");
    return failUnlessShort(cseq, rtspSetup, 461);
  }
  reply.transport.ssrc = result.ssrc;
  // Tells the client how often it must be heard from; onAliveTimer ends the session by the same
  // value.
  reply.timeout = m_config.sessionTimeout;
  m_machine->reply(cseq, rtspSetup, 200, 1);
  return 0;
}

namespace {

// A template because the date records are of different types. The fraction is left to the callers,
// as its unit differs between them.
template <class From, class To>
void copyDate(const From& from, To& to) {
  to.year = from.year;
  to.month = from.month;
  to.day = from.day;
  to.hour = from.hour;
  to.minute = from.minute;
  to.second = from.second;
}

// A clock time of the configured zone from one in UTC, or back; false for a zone outside the table.
bool toZone(int zone, const RtspClockTime& utc, StreamSvr::ClockRecord& out) {
  ZoneTimeRecord t;
  if (TimeCovert::utcToZoneTime(zone, utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, t) != 0) {
    return false;
  }
  copyDate(t, out);
  // Hundredths to milliseconds: 25 becomes 250.
  out.millisecond = utc.hundredths * 10;
  return true;
}

// The counterpart of toZone. The last digit of the milliseconds is lost, 259 becoming 25
// hundredths, and on failure out is left unchanged.
bool toUtc(int zone, const StreamSvr::ClockRecord& local, RtspClockTime& out) {
  ZoneTimeRecord t;
  if (TimeCovert::zoneTimeToUtc(zone, local.year, local.month, local.day, local.hour, local.minute, local.second, t) !=
      0) {
    return false;
  }
  copyDate(t, out);
  out.hundredths = local.millisecond / 10;
  return true;
}

} // namespace

// Translates the request into the media session's terms, starts playing and builds the reply's
// range and RTP-Info. Frames begin to flow only from sendResponse, after the reply has gone out.
int CSvrSessionBase::handlePlay() {
  const int cseq = m_info.playRequest.cseq;
  // Tells the adapter that a playback starts, with 0 where handleEvent passes 1 once the file has
  // ended.
  if (m_mediaAdapter && isPlaybackToken()) {
    m_playComplete = 0;
    StreamSvr::COnvifFilePlaybackMediaAdapterParameter param(StreamSvr::StreamEventData(0, m_sdpText.c_str()), cseq, 0,
                                                             m_config.timeZone);
    m_mediaAdapter->setParameter(&param);
  }
  notifyState(rtspPlay);
  StreamSvr::MediaPlayInfo play;
  // If the URL contains the control name of a track, the request is for that track; otherwise
  // mediaIndex keeps its default.
  for (int k = 0; k < m_sdp.getMediaTotal(); ++k) {
    const char* c = m_sdp.getMediaAttr(k, "control");
    if (c && *c && m_info.playRequest.url.find(c) != std::string::npos) {
      play.mediaIndex = k;
      break;
    }
  }
  play.speed = m_info.playRequest.scale;
  const RtspRangeInfo& range = m_info.playRequest.range;
  const bool clock = range.kind == rtspRangeClock;
  if (clock) {
    // The client names clock times in UTC; the recordings keep the configured zone's local time.
    play.rangeType = StreamSvr::rangeClock;
    // A bound without a date is skipped and stays unset, so an open range is passed on as such.
    if (range.clockBegin.hasDate() && !toZone(m_config.timeZone, range.clockBegin, play.range.clock.start)) {
      return fail(cseq, rtspPlay, 500);
    }
    if (range.clockEnd.hasDate() && !toZone(m_config.timeZone, range.clockEnd, play.range.clock.end)) {
      return fail(cseq, rtspPlay, 500);
    }
  } else if (range.kind == rtspRangeByte) {
    play.rangeType = StreamSvr::rangeByte;
    play.range.bytes.start = range.byteStart;
    play.range.bytes.end = range.byteEnd;
  } else {
    // Also used when the request names no range, which then reads as 0.0 to 0.0. An end that is
    // missing or not positive is passed on as 0.0.
    play.rangeType = StreamSvr::rangeNpt;
    play.range.npt.start = range.kind == rtspRangeNpt ? range.start : 0.0;
    play.range.npt.end = range.kind == rtspRangeNpt && range.end > 0 ? range.end : 0.0;
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "reqest range type=%d,playRequest.rangeInfo=%d, speed =%lf\n", play.rangeType,
                range.kind, play.speed);
  StreamSvr::MediaPlayResult result{};
  // Marks each entry as unused, so that the loop below can tell the tracks playMedia has filled
  // in.
  for (StreamSvr::TrackInfo& t : result.tracks) t.trackId = -1;
  if (m_media->playMedia(play, result) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "play media failed!\n");
    return failUnlessShort(cseq, rtspPlay, 500);
  }
  if (clock && result.rangeType == StreamSvr::rangeClock) {
    RtspRangeInfo answered;
    answered.reset(rtspRangeClock);
    // A year of 0 marks a bound the media session has not set; it is left out of the reply.
    if (result.range.clock.start.year != 0) toUtc(m_config.timeZone, result.range.clock.start, answered.clockBegin);
    if (result.range.clock.end.year != 0) toUtc(m_config.timeZone, result.range.clock.end, answered.clockEnd);
    m_info.playReply.range = answered;
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "play rsp, range type=%d\n", m_info.playReply.range.kind);
  // Without this a second PLAY would repeat the entries of the first.
  m_info.playReply.rtpInfo.clear();
  for (int k = 0; k < StreamSvr::mediaSessionTracks; ++k) {
    if (result.tracks[k].trackId == -1) continue;
    RtpInfoEntry entry;
    entry.trackId = k;
    // Local copies, since the playback adapter gets their addresses and may put its own values in
    // before they go into the reply.
    uint32_t rtpTime = result.tracks[k].rtpTimestamp;
    uint16_t seq = static_cast<uint16_t>(result.tracks[k].sequence);
    if (m_mediaAdapter && isPlaybackToken()) m_mediaAdapter->setRtpInfo(k, &seq, &rtpTime, result.tracks[k].ssrc);
    entry.rtpTime = rtpTime;
    entry.seq = seq;
    m_info.playReply.rtpInfo.push_back(entry);
  }
  bool haveSink;
  {
    // Only the test is made under the lock. The sink is created and started without it, so frames
    // and an end on other threads are not held up meanwhile.
    std::lock_guard<std::mutex> g(m_sinkLock);
    haveSink = m_streamSink != nullptr;
  }
  if (m_config.streamSinkProc && m_backChannel && !haveSink) {
    IRtspStreamSink* sink = m_config.streamSinkProc(m_sourceId.c_str());
    if (!sink || sink->start() != 0) {
      STREAMAPP_LOG(CModuleLog::levelWarn, "session: %s create stream sink failed!\n", m_sourceId.c_str());
      // The session has not stored the sink yet, so closeStreamSink would not find it.
      if (sink) sink->close();
      return failUnlessShort(cseq, rtspPlay, 404);
    }
    {
      std::lock_guard<std::mutex> g(m_sinkLock);
      // A session that ended meanwhile has closed its receiver already and would not close this one.
      if (m_exitState.load() != exitRunning) {
        sink->close();
        return -1;
      }
      m_streamSink = sink;
    }
    // Connected after m_streamSink is set, because onSinkData drops frames while there is no sink.
    if (m_media->inputData(sink->getPacketType(),
                           StreamSvr::DataSourceProc(&CSvrSessionBase::onSinkData, this)) != 0) {
      STREAMAPP_LOG(CModuleLog::levelWarn, "session: %s attach failed!\n", m_sourceId.c_str());
      // The sink is stored by now, so the end of the session closes it.
      return fail(cseq, rtspPlay, 404);
    }
  }
  for (const RtspHeaderLine& line : m_info.playRequest.headers) {
    // Read by handleEvent: such a client is disconnected when the description changes, even if it
    // uses the private packets.
    if (line.name.find("EncodeChange") != std::string::npos && line.value.find("Disconnect") != std::string::npos) {
      m_disconnectOnEncodeChange = true;
    }
  }
  m_machine->reply(cseq, rtspPlay, 200, 1);
  return 0;
}

int CSvrSessionBase::handlePause() {
  const int cseq = m_info.pauseRequest.cseq;
  notifyState(rtspPause);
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

// Ends one track or the whole session. If the URL names a track and others remain set up, only
// that track stops. With two tracks, the first such request leaves the session running; the second
// empties the list and ends it.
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
  // Sent before exitSession, which stops the channel. The -1 tells the caller that the session is
  // over.
  m_machine->reply(cseq, rtspTeardown, 200, 1);
  exitSession(false);
  return -1;
}

// The one parameter acted on is the request for a key frame, and its body must match exactly. All
// others are answered with 200 and have no effect.
int CSvrSessionBase::handleSetParameter() {
  if (m_info.paramRequest.contentType == "text/parameters" && m_info.paramRequest.body == "Request:Force IFrame") {
    m_media->startStreaming(StreamSvr::CMediaSession::FrameHook());
  }
  m_machine->reply(m_info.paramRequest.cseq, rtspSetParameter, 200, 1);
  return 0;
}

// Events of the media session. A result of -1 means that the session has ended, 0 that it goes on.
// An event without a case ends the session.
int CSvrSessionBase::handleEvent(int event, const StreamSvr::StreamEventData* data) {
  switch (event) {
  case StreamSvr::streamEventInitSdpSuccess:
    return describeDone(data ? data->text : nullptr);
  case StreamSvr::streamEventInitFailed:
    // The stream could not be opened after handleDescribe had returned, so the DESCRIBE still
    // awaits its reply.
    m_machine->reply(m_info.describeRequest.cseq, rtspDescribe, 404, 1);
    exitSession(true);
    return -1;
  // The end of a file does not end the session by itself; the adapter is only told of it.
  case StreamSvr::streamEventFilePlayComplete:
    STREAMAPP_LOG(CModuleLog::levelWarn, "rtsp session:%s play complete!\n", m_sourceId.c_str());
    if (m_mediaAdapter && isPlaybackToken()) {
      m_playComplete = 1;
      StreamSvr::COnvifFilePlaybackMediaAdapterParameter param(StreamSvr::StreamEventData(0, m_sdpText.c_str()),
                                                               m_info.playRequest.cseq, 1, m_config.timeZone);
      m_mediaAdapter->setParameter(&param);
    }
    return 0;
  case StreamSvr::streamEventInitSdpChange:
    STREAMAPP_LOG(CModuleLog::levelWarn, "rtsp session:%s sdp change!, disconnect:%d, proto=%s\n", m_sourceId.c_str(),
                  m_disconnectOnEncodeChange ? 1 : 0, m_transKind != 0 ? "rtsp" : "qz");
    // A client of plain RTP is cut off when the description changes, as it works by the old one. A
    // client of the private packets stays, unless it asked in PLAY to be disconnected.
    if (m_transKind != 0 || m_disconnectOnEncodeChange) {
      exitSession(true);
      return -1;
    }
    return 0;
  case StreamSvr::streamEventPlayOver:
    STREAMAPP_LOG(CModuleLog::levelInfo, "rtsp session:%s play over!\n", m_sourceId.c_str());
    // What is still queued for the client belongs to the recording too.
    drainMedia();
    // Must be set before exitSession: offLine reads it to tell the client that the file is over.
    // Only clients of the private packets get this notice.
    if (m_transKind == 0) m_offlineReason = 1;
    exitSession(true);
    return -1;
  case StreamSvr::streamEventInternalError:
    STREAMAPP_LOG(CModuleLog::levelError, "rtsp session:%s internal error!\n", m_sourceId.c_str());
    // A recording that ends other than through its own end of file reports it so; what was sent on
    // its way before still goes out.
    drainMedia();
    // As above, with 2 for an end caused by an error.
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

// Looks for signs of life other than requests. RTCP from the client always counts; received data
// counts only while a probe is unanswered. The result is -1 for every event.
int CSvrSessionBase::handleOtherEvent(int event, const StreamSvr::MediaEventRecord*) {
  auto refresh = [this] {
    // Both have to be renewed, the time that decides about the end and the count that triggers the
    // next check.
    m_requestMs = nowMs();
    std::lock_guard<std::mutex> alive(m_aliveLock);
    if (m_aliveTimer && m_aliveTimer->m_stateWord != CSessionAliveTimer::stateClosed) m_aliveTimer->m_tickCount = -1;
  };
  if (event == StreamSvr::streamEventDataReceived && m_probePending) {
    m_probePending = false;
    refresh();
  } else if (event == StreamSvr::streamEventRtcpOfSender || event == StreamSvr::streamEventRtcpOfReceiver) {
    refresh();
  } else if (event == StreamSvr::streamEventReceiveRtcpBYE) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "receive streamEventReceiveRtcpBYE \n");
    // The client has said goodbye itself, so this is reported as an ordinary end and not as an
    // exception.
    exitSession(false);
  }
  return -1;
}

// Probes a silent client or gives it up. With a timeout of 60, a silence of 40000 ms sends an
// OPTIONS request, and one of 80000 ms ends the session.
void CSvrSessionBase::onAliveTimer() {
  const uint64_t idle = nowMs() - m_requestMs.load();
  if (idle <= static_cast<uint64_t>(m_config.sessionTimeout) * 1000) {
    // Set before the request is sent, so that a quick answer is not missed.
    m_probePending = true;
    RtspSessionInfo probe;
    probe.url = "rtsp://" + m_peerAddress + ":" + std::to_string(m_peerPort) + "/" + m_sourceId;
    probe.agent = "Rtsp Server/3.0";
    // A builder of its own keeps the probe from disturbing the parser's state for the client's
    // requests.
    CRtspReqParser builder;
    char* text = builder.getRequest(rtspOptions, ++m_aliveCseq, &probe);
    if (text) sendText(text);
    delete[] text;
    return;
  }
  STREAMAPP_LOG(CModuleLog::levelError, "wait_rsp_timeout!time interval is %llu\n", static_cast<unsigned long long>(idle));
  exitSession(true);
}

// The common part of every end, run by whoever got through beginExit. It informs the embedding
// program, stops the timer, sends a last notice if there is a reason for one and finally calls
// destroy_session. The exchange makes sure that this happens once.
void CSvrSessionBase::offLine(bool exception) {
  if (m_offline.exchange(true)) return;
  if (m_streamUrl.getUrlType() == urlTypeLive) {
    const int closed = exception ? 1 : 0;
    notify_session_event(rtspEventLiveClosed, &closed);
  }
  {
    // The message procedure learns of the end; it cannot answer it.
    char* none = copyText("");
    // Needs an allocated text, because notify_rtsp_msg may delete it and put another in its place.
    // The empty reply also marks this call as an end instead of a client's TEARDOWN.
    notify_rtsp_msg("TEARDOWN", none, rtspTeardown, 1);
    delete[] none;
  }
  notifyState(rtspTeardown);
  CSessionAliveTimer* alive = nullptr;
  {
    std::lock_guard<std::mutex> g(m_aliveLock);
    // Only copied, so that the timer is stopped without holding the lock. m_aliveTimer stays set
    // for the destructor to close.
    alive = m_aliveTimer;
  }
  if (alive) {
    alive->Stop();
    alive->m_stateWord = 2;
  }
  const int reason = m_offlineReason.load();
  // The notice has to go out before destroy_session, which stops the connection's channel.
  if (reason == 1 || reason == 2) {
    RtspSessionInfo notice;
    notice.paramRequest.cseq = 1;
    notice.paramRequest.contentType = "text/parameters";
    notice.paramRequest.body = reason == 1 ? "OffLine:File Over" : "OffLine:Internal Error";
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

// Moves the session from running to the given way of ending. Only one caller ever gets true, and
// it must call endExit when done, or the destructor waits forever.
bool CSvrSessionBase::beginExit(int state) {
  std::lock_guard<std::recursive_mutex> g(m_exitLock);
  if (m_exitState != exitRunning) return false;
  m_exitState = state;
  // Under the exit lock: whoever finds the session ended also finds its end under way.
  std::lock_guard<std::mutex> end(m_endLock);
  m_endingThread = std::this_thread::get_id();
  return true;
}

void CSvrSessionBase::endExit() {
  // Told under the lock: the waiting destructor frees the condition only after this has let go.
  std::lock_guard<std::mutex> g(m_endLock);
  // An empty id means that no end is under way; quiesce waits for exactly this.
  m_endingThread = std::thread::id();
  m_endDone.notify_all();
}

// Waits until no other thread is working in the session. Both destructors call it before they free
// anything.
void CSvrSessionBase::quiesce() {
  {
    std::unique_lock<std::mutex> g(m_endLock);
    const std::thread::id self = std::this_thread::get_id();
    // A thread that is itself ending the session may pass, as it would otherwise wait for its own
    // endExit.
    m_endDone.wait(g, [&] { return m_endingThread == std::thread::id() || m_endingThread == self; });
  }
  // Without a time limit: a handler that outlives the usual wait would meet freed memory.
  if (m_machine) m_machine->close(true);
}

// Gives the media already queued time to leave before the RTCP BYE: first the paced queue, then
// the kernel's send queue of each UDP track, then a short pause. Any end of the session cuts it
// short.
void CSvrSessionBase::beforeBye() {
  drainMedia();
  bool udp = false;
  // One deadline for all tracks together, so more tracks do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(byeSendLimitMs);
  for (const SvrTrack& t : m_tracks) {
    if (t.transType != rtspTransUdp || t.rtpSock < 0) continue;
    udp = true;
    int queued = 0;
    // SIOCOUTQ reports the bytes the socket has not yet sent. If the call fails the wait for this
    // track is over.
    while (m_exitState.load() == exitRunning && std::chrono::steady_clock::now() < until &&
           ::ioctl(t.rtpSock, SIOCOUTQ, &queued) == 0 && queued > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A peer reading a socket's RTCP before its RTP would end at the BYE with the last packets unread.
  if (udp && m_exitState.load() == exitRunning) std::this_thread::sleep_for(std::chrono::milliseconds(byeDelayMs));
}

// Called by the channel for each command it receives. After the session has ended, messages are
// logged without their secrets and dropped.
int CSvrSessionBase::onCommand(StreamSvr::CMediaFrame& frame) {
  const char* text = reinterpret_cast<const char*>(frame.getBuffer());
  const int n = static_cast<int>(frame.size());
  {
    // Released again before handleMessage, so a long request does not block the manager or the
    // network from ending the session.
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

// The end caused by the connection. It calls beginExit itself to record that cause; if the session
// is ending already nothing happens.
int CSvrSessionBase::onException(int code) {
  if (!beginExit(exitByNetwork)) return 0;
  STREAMAPP_LOG(CModuleLog::levelWarn, "net exception occurs, exception code(%d)\n", code);
  offLine(true);
  endExit();
  return 0;
}

// Sends a complete RTSP text over the connection, also for sessions whose media goes by UDP.
// Returns 0 or -1; the caller keeps ownership of the text.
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
  // Emptied first, so that putBuffer writes from the start of the space just allocated.
  frame.resize(0);
  frame.putBuffer(text, static_cast<int>(n));
  return m_interleave && m_interleave->sendCommand(frame) >= 0 ? 0 : -1;
}

// Hands the session to its manager, if it has one. Deriving classes stop their own parts first and
// then call this.
void CSvrSessionBase::destroy_session() {
  if (m_manager) m_manager->collect(this);
}

// The base has no multicast; handleSetup turns this result into a 461.
int CSvrSessionBase::attachMulticast(int, const RtspMulticastDest*, int*) { return -1; }

// Only these two settings change in a running session, which is why they alone are read under
// m_configLock. A new setting added here needs the same care where it is read.
void CSvrSessionBase::applyConfig(const SvrSessionConfig& config) {
  std::lock_guard<std::mutex> g(m_configLock);
  m_config.multicast = config.multicast;
  m_config.enableSvc = config.enableSvc;
}

// Finds the enabled group for a channel and stream type. Channels in URLs count from 1 and those
// in the entries from 0, so channel 1 matches entry 0. If nothing matches, out is left untouched
// and the result is -1.
int CSvrSessionBase::getMulticastDest(RtspMulticastDest& out, int channel, int subtype, int mediaIndex) const {
  static const char* const types[] = {"Main", "Extra1", "Extra2", "Extra3"};
  std::lock_guard<std::mutex> g(m_configLock);
  if (subtype >= 0 && subtype <= 3) {
    for (const MulticastEntry& e : m_config.multicast) {
      if (e.channel + 1 == channel && e.streamType == types[subtype] && e.enable) {
        out.address = e.multicastAddr;
        // Two ports per track: with a configured port of 30000, track 1 gets 30002 and leaves
        // 30003 for its RTCP.
        out.port = e.port + 2 * mediaIndex;
        out.ttl = e.ttl;
        return 0;
      }
    }
  }
  STREAMAPP_LOG(CModuleLog::levelError, "Multicast of Media[%d] is NOT enabled!\n", mediaIndex);
  return -1;
}

// Describes the session for the embedding program's procedures. Returns -1 if the kind of stream
// or the method has no name; the record is then only partly filled and must not be passed on.
int CSvrSessionBase::get_rtspsession_state(RtspSessionStateInfo& info, int method, int state) {
  std::memset(&info, 0, sizeof info);
  if (m_streamUrl.isParsed() && m_streamUrl.getLiveChannel() >= 0) {
    info.channel = m_streamUrl.getLiveChannel();
    info.subtype = m_streamUrl.getLiveSubtype();
  } else {
    if (!m_streamUrl.isParsed()) STREAMAPP_LOG(CModuleLog::levelError, "parser url failed!\n");
    info.channel = 0;
    info.subtype = -1;
  }
  info.state = state;
  info.session = this;
  const char* kind = nullptr;
  // A session with a back channel counts as talk, whatever type its URL has.
  if (m_backChannel) {
    kind = "talk";
  } else if (m_streamUrl.getUrlType() == urlTypeLive) {
    kind = "live";
  } else if (m_streamUrl.getUrlType() == urlTypeVod) {
    kind = "vod";
  } else {
    STREAMAPP_LOG(CModuleLog::levelError, "unsupport urltype:%d \n", m_streamUrl.getUrlType());
    return -1;
  }
  std::snprintf(info.streamKind, sizeof info.streamKind, "%s", kind);
  std::snprintf(info.url, sizeof info.url, "%s", m_info.url.c_str());
  const char* name = stateMethodName(method);
  if (!name) {
    STREAMAPP_LOG(CModuleLog::levelError, "unsupport method:%d \n", method);
    return -1;
  }
  std::snprintf(info.method, sizeof info.method, "%s", name);
  // Taken from the DESCRIBE request, so it stays empty for a client that sent none.
  for (const RtspHeaderLine& line : m_info.describeRequest.headers) {
    if (line.name.find("User-Agent") != std::string::npos) {
      const size_t from = line.value.find_first_not_of(" \t");
      std::snprintf(info.userAgent, sizeof info.userAgent, "%s",
                    from == std::string::npos ? "" : line.value.c_str() + from);
      break;
    }
  }
  // An address that is missing or too long for the field is replaced by the all-zero one instead
  // of being cut.
  if (!m_peerAddress.empty() && m_peerAddress.size() < sizeof info.clientAddress) {
    std::snprintf(info.clientAddress, sizeof info.clientAddress, "%s", m_peerAddress.c_str());
  } else {
    std::snprintf(info.clientAddress, sizeof info.clientAddress, "0.0.0.0");
  }
  return 0;
}

// Shows request and reply to the message procedure and lets it change the reply. In order of
// precedence these are a text in the buffer, a status, and the OffLine action; with none of them
// the reply stays. A replaced reply is deleted here, so it must come from new[].
void CSvrSessionBase::notify_rtsp_msg(const char* request, char*& reply, int method, int cseq) {
  if (!request || !reply) {
    STREAMAPP_LOG(CModuleLog::levelError, "notify rtsp msg to upper failed, req or rsp is null. \n");
    return;
  }
  // Nothing is reported until a DESCRIBE has given the session a URL of a known type.
  if (!m_config.msgProc || m_streamUrl.getUrlType() == urlTypeUnknown) return;
  std::unique_ptr<RtspSessionStateInfo> info(new RtspSessionStateInfo);
  // State 1 marks the end announced by offLine, recognised by its empty reply; a real request has
  // state 0.
  if (get_rtspsession_state(*info, method, !*reply && method == rtspTeardown ? 1 : 0) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "get_rtspsession_state failed. \n");
    return;
  }
  enum { capacity = 4096 };
  std::vector<char> buffer(capacity, 0);
  RtspMsgProcResult result;
  std::memset(&result, 0, sizeof result);
  result.buffer = buffer.data();
  result.capacity = capacity;
  const RtspMsgProcRequest asked = {request, reply, info.get()};
  STREAMAPP_LOG(CModuleLog::levelInfo, "notify_rtsp_msg, req=%p, rsp=%s \n", static_cast<const void*>(request),
                redactSecrets(reply).c_str());
  // Any result but 0 leaves the reply as it is, whatever was written into the buffer.
  if (m_config.msgProc(&asked, &result) != 0) return;
  // Forces a terminator, so copyText cannot read past a buffer that was filled completely.
  buffer[capacity - 1] = 0;
  char* replaced = nullptr;
  if (buffer[0]) {
    replaced = copyText(buffer.data());
  } else if (result.status != 0) {
    replaced = m_parser.getGenericReply(cseq, result.status, m_info);
  } else if ((m_transKind == -1 || m_transKind == rtspTransportQZ) &&
             std::strncmp(result.action, "OffLine", sizeof result.action) == 0) {
    RtspSessionInfo notice;
    notice.paramRequest.cseq = 1;
    notice.paramRequest.contentType = "text/parameters";
    // The client gets this notice with the procedure's own code in place of the reply.
    notice.paramRequest.body = "OffLine:UserCode:" + std::to_string(result.userCode);
    CRtspReqParser builder;
    replaced = builder.packParameter(rtspGetParameter, notice);
  }
  if (replaced) {
    delete[] reply;
    reply = replaced;
  }
}

// What argument means depends on the event: a method number for rtspEventState, otherwise 2 for an
// opened live stream and 0 or 1 for a closed one.
void CSvrSessionBase::notify_session_event(int event, const int* argument) {
  STREAMAPP_LOG(CModuleLog::levelInfo, "notify_session_event, event = %d, arg = %p \n", event,
                static_cast<const void*>(argument));
  if (!m_config.eventProc) {
    STREAMAPP_LOG(CModuleLog::levelError, "eventProc is empty \n");
    return;
  }
  if (event != rtspEventLiveOpened && event != rtspEventLiveClosed && event != rtspEventState) return;
  if (!argument) {
    STREAMAPP_LOG(CModuleLog::levelError, "arg null point \n");
    return;
  }
  RtspSessionStateInfo info;
  if (event == rtspEventState) {
    if (get_rtspsession_state(info, *argument, *argument == rtspTeardown ? 1 : 2) < 0) return;
    // One bit per kind: talk 1, live 2, vod 4. A subscribeState of 5 therefore reports talk and
    // vod sessions but no live ones.
    const int bit = std::strcmp(info.streamKind, "talk") == 0 ? 1 : std::strcmp(info.streamKind, "live") == 0 ? 2 : 4;
    if (m_config.subscribeState & bit) m_config.eventProc(event, &info);
    return;
  }
  // Opening is reported under DESCRIBE and closing under TEARDOWN, with the argument itself as the
  // state.
  if (get_rtspsession_state(info, *argument == 2 ? rtspDescribe : rtspTeardown, *argument) == 0) {
    m_config.eventProc(event, &info);
  }
}

// Passes the client's media to the stream sink. The lock is held during input, so once
// closeStreamSink has taken the pointer no frame is still on its way into the sink.
void CSvrSessionBase::onSinkData(int index, StreamSvr::CMediaFrame& frame) {
  if (!frame.valid()) return;
  std::lock_guard<std::mutex> g(m_sinkLock);
  if (m_streamSink) m_streamSink->input(index, frame);
}

// Taking the pointer under the lock makes repeated calls harmless, since the second finds none.
// Detaching and closing happen without the lock, so a frame arriving meanwhile is not blocked but
// finds no sink and is dropped.
void CSvrSessionBase::closeStreamSink() {
  IRtspStreamSink* sink;
  {
    std::lock_guard<std::mutex> g(m_sinkLock);
    sink = m_streamSink;
    m_streamSink = nullptr;
  }
  if (!sink) return;
  // Detached first: the data sink hands no frame on after that.
  if (m_media) m_media->detachPacketType(sink->getPacketType());
  sink->close();
}

} // namespace StreamApp
} // namespace Orvex
