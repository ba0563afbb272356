#include "StreamApp/RtspClientSession.h"

#include "Infra/Time.h"
#include "NetFramework/StrParser.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/RtspRspParser.h"
#include "StreamSvr/StreamSeparator.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;
using StreamSvr::CMediaFrame;

namespace {

uint64_t systemClock() { return Infra::CTime::getCurrentMilliSecond(); }
// The wait after a BYE goes by the real time, whatever clock the liveness checks use.
uint64_t steadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
std::atomic<CRtspClientSessionImpl::Clock> g_clock{&systemClock};

std::atomic<int>& closingCount() {
  static std::atomic<int> n{0};
  return n;
}

// Status reason phrases for the error log line.
const char* reasonOf(int status) {
  static const struct {
    int status;
    const char* text;
  } table[] = {{400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
               {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
               {407, "Proxy Authentication Required"}, {408, "Request Time-out"}, {410, "Gone"},
               {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
               {414, "Request-URI Too Large"}, {415, "Unsupported Media Type"}, {451, "Parameter Not Understood"},
               {452, "Conference Not Found"}, {453, "Not Enough Bandwidth"}, {454, "Session Not Found"},
               {455, "Method Not Valid in This State"}, {456, "Header Field Not Valid for Resource"},
               {457, "Invalid Range"}, {458, "Parameter Is Read-Only"}, {459, "Aggregate operation not allowed"},
               {460, "Only aggregate operation allowed"}, {461, "Unsupported transport"},
               {462, "Destination unreachable"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
               {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Time-out"},
               {505, "RTSP Version not supported"}, {551, "Option not supported"}};
  for (const auto& e : table)
    if (e.status == status) return e.text;
  return nullptr;
}

} // namespace

void CRtspClientSessionImpl::setClock(Clock clock) { g_clock.store(clock ? clock : &systemClock); }
uint64_t CRtspClientSessionImpl::now() { return g_clock.load()(); }

CRtspClientSessionImpl::CRtspClientSessionImpl(int transKind)
    : m_transKind(transKind), m_info(new RtspSessionInfo), m_builder(new CRtspReqParser),
      m_tracker(new CRtspClientState(this)), m_sdp(new StreamSvr::CSdpParser), m_holdFrames(transKind != rtspClientTcp) {
  STREAMAPP_LOG(CModuleLog::levelInfo, "Rtsp client session create!\n");
  m_lastActivity = now();
}

int CRtspClientSessionImpl::closingSessions() { return closingCount().load(); }

CRtspClientSessionImpl::~CRtspClientSessionImpl() {
  delete m_info;
  delete m_builder;
  delete m_tracker;
  delete m_sdp;
  if (m_media) StreamSvr::CMediaSession::destroy(m_media);
  m_media = nullptr;
  if (m_frameAdapter) m_frameAdapter->destroy();
  m_frameAdapter = nullptr;
  STREAMAPP_LOG(CModuleLog::levelInfo, "Rtsp client session closed!\n");
  if (m_sock.GetHandle() >= 0) m_sock.Close();
  if (m_closing.load()) --closingCount();
}

// ---- owner messages ----

void CRtspClientSessionImpl::fail(int code) {
  long owner;
  {
    Infra::CMutexGuard g(m_ownerLock);
    owner = m_ownerId;
    m_ownerId = 0;
  }
  if (owner != 0) NetFramework::CNetThread::PostMessage(owner, MSG_RTSP_FAIL, GetID(), code);
}

void CRtspClientSessionImpl::notifyOwner(int msg, long attach) {
  long owner;
  {
    Infra::CMutexGuard g(m_ownerLock);
    owner = m_ownerId;
  }
  if (owner != 0) NetFramework::CNetThread::PostMessage(owner, msg, GetID(), attach);
}

void CRtspClientSessionImpl::observe(const char* text) {
  MessageObserver o;
  {
    Infra::CMutexGuard g(m_observerLock);
    o = m_observer;
  }
  if (!o.empty()) o(text);
}

// ---- base hooks ----

int CRtspClientSessionImpl::set_setup_info(int) { return 0; }
int CRtspClientSessionImpl::on_describe_rsp() { return 0; }
int CRtspClientSessionImpl::on_setup_rsp(int, int) { return 0; }
int CRtspClientSessionImpl::on_play_rtp_info(int, int) { return 0; }
int CRtspClientSessionImpl::stop_media() { return 0; }
int CRtspClientSessionImpl::on_trans_chn_create() { return 0; }
void CRtspClientSessionImpl::set_media_adapter(StreamSvr::IMediaAdapter*) {}

// ---- owner operations ----

int CRtspClientSessionImpl::SetAuthrization(const char* user, const char* password) {
  if (!user) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::SetAuthrization >>> invalid parameter.\n");
    return -1;
  }
  m_auth.setUserInfo(user, password ? password : "");
  return 0;
}

int CRtspClientSessionImpl::Init(const char* url, const MessageObserver& observer) {
  if (!url) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "invalid parameter\n");
    return -1;
  }
  if (!m_media) {
    m_media = StreamSvr::CMediaSession::create(this);
    if (!m_media) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::Init >>> create media session failed. \n");
      return -1;
    }
  }
  // Credentials in the authority part ("user:password@host") are taken out of the URL; an '@' in
  // the path or query is part of the stream name and splits nothing.
  std::string requestUrl = url;
  static const char scheme[] = "rtsp://";
  if (std::strncmp(url, scheme, 7) == 0) {
    const std::string rest = requestUrl.substr(7);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const size_t at = authority.find('@');
    const size_t colon = authority.find(':');
    if (at != std::string::npos && colon != std::string::npos && colon < at && colon > 0 && colon <= 127 &&
        at - colon - 1 <= 127) {
      const std::string user = authority.substr(0, colon);
      const std::string password = authority.substr(colon + 1, at - colon - 1);
      SetAuthrization(user.c_str(), password.c_str());
      requestUrl = scheme + rest.substr(at + 1);
    }
  }
  {
    Infra::CMutexGuard g(m_observerLock);
    m_observer = observer;
  }
  m_info->url = requestUrl;
  m_info->agent = userAgent();
  return 0;
}

int CRtspClientSessionImpl::Connect(const char* url, long ownerId, const MessageObserver& observer) {
  if (Init(url, observer) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "init_client_request failed\n");
    return -1;
  }
  NetFramework::CSockAddrStorage address;
  if (m_info->url.empty() || CRtspParser::parseUrl(this, m_info->url.c_str(), address) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "getIPFromUrl failed. \n");
    return -1;
  }
  m_family = NetFramework::SOCKADDR_TYPE_IPV4;
  Infra::CMutexGuard g(m_connLock);
  if (m_sock.Connect(address) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "Connect failed. \n");
    return -1;
  }
  {
    Infra::CMutexGuard o(m_ownerLock);
    m_ownerId = ownerId;
  }
  m_connState = stateConnecting;
  RegisterSock(m_sock, NetFramework::NET_MASK_OUTPUT | NetFramework::NET_MASK_TIMEOUT, connectTimeoutUs);
  return 0;
}

int CRtspClientSessionImpl::SetFrameCallback(const FrameProc& proc) {
  if (!m_media) {
    STREAMAPP_LOG(CModuleLog::levelError, "media layer not initialized \n");
    return -1;
  }
  {
    Infra::CMutexGuard g(m_frameLock);
    m_frameProc = proc;
  }
  return m_media->inputData(StreamSvr::packetQz, FrameProc(&CRtspClientSessionImpl::onFrame, this));
}

void CRtspClientSessionImpl::onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) {
  FrameProc proc;
  std::vector<std::pair<int, StreamSvr::CMediaFrame>> ready;
  {
    Infra::CMutexGuard g(m_frameLock);
    if (m_holdFrames && frame.valid()) {
      // A reply that never comes fails the session; meanwhile the wait is bounded.
      if (m_heldFrames.size() < heldFramesLimit) m_heldFrames.emplace_back(mediaIndex, frame);
      return;
    }
    proc = m_frameProc;
    ready.swap(m_heldFrames);
    ready.emplace_back(mediaIndex, frame);
    if (m_frameAdapter) {
      std::vector<std::pair<int, StreamSvr::CMediaFrame>> adapted;
      for (auto& f : ready) {
        // The end of the stream passes; a frame the adapter refuses (one it cannot decrypt) is
        // dropped.
        if (!f.second.valid()) {
          adapted.push_back(f);
          continue;
        }
        if (m_frameAdapter->adapt(f.first, f.second) != 1) continue;
        StreamSvr::CMediaFrame out;
        while (m_frameAdapter->getOutput(f.first, out) >= 0) adapted.emplace_back(f.first, out);
      }
      ready.swap(adapted);
    }
  }
  if (proc.empty()) return;
  for (auto& f : ready) proc(f.first, f.second);
}

void CRtspClientSessionImpl::releaseHeldFrames() {
  Infra::CMutexGuard g(m_frameLock);
  m_holdFrames = false;
}

void CRtspClientSessionImpl::adaptWholeFrames(StreamSvr::IMediaAdapter* adapter) {
  Infra::CMutexGuard g(m_frameLock);
  if (m_frameAdapter && m_frameAdapter != adapter) m_frameAdapter->destroy();
  m_frameAdapter = adapter;
}

int CRtspClientSessionImpl::ClearFrameCallback() {
  if (!m_media) {
    STREAMAPP_LOG(CModuleLog::levelError, "not initialized yet\n");
    return -1;
  }
  const int r = m_media->detachPacketType(StreamSvr::packetQz);
  Infra::CMutexGuard g(m_frameLock);
  m_frameProc = FrameProc();
  return r;
}

void CRtspClientSessionImpl::Close() {
  if (!m_closing.exchange(true)) ++closingCount();
  {
    Infra::CMutexGuard g(m_connLock);
    if (m_sock.GetHandle() >= 0) {
      RemoveSock(m_sock);
      m_sock.Close();
    }
    m_connState = stateClosed;
  }
  PostRequest(rtspTeardown);
  {
    // The owner is gone once it closed the session: nothing more is posted to it.
    Infra::CMutexGuard g(m_ownerLock);
    m_ownerId = 0;
  }
  {
    Infra::CMutexGuard g(m_observerLock);
    m_observer = MessageObserver();
  }
  close_session();
}

// ---- connection ----

int CRtspClientSessionImpl::handle_output(int fd) {
  {
    Infra::CMutexGuard g(m_ownerLock);
    if (m_ownerId == 0) return -1;
  }
  Memory::TSharedPtr<NetFramework::CSock> stream;
  {
    Infra::CMutexGuard g(m_connLock);
    if (fd != m_sock.GetHandle() || fd < 0) return 0;
    if (m_sock.GetConnectStatus() == -2) {
      STREAMAPP_LOG(CModuleLog::levelError, "rtsp connect failed! url: %s\n", redactSecrets(m_info->url.c_str()).c_str());
      RemoveSock(m_sock);
      fail(rtspFailConnect);
      return -1;
    }
    RemoveSock(m_sock);
    const int handle = m_sock.GetHandle();
    m_sock.Detach();
    NetFramework::CSockStream* s = new NetFramework::CSockStream;
    s->Attach(handle);
    stream = Memory::TSharedPtr<NetFramework::CSock>(s);
    create_trans_channel(stream);
  }
  SendFirstCmd();
  return 0;
}

int CRtspClientSessionImpl::handle_output_timeout(int fd) {
  if (fd == m_sock.GetHandle()) {
    STREAMAPP_LOG(CModuleLog::levelError, "rtsp connect timeout! url: %s\n", redactSecrets(m_info->url.c_str()).c_str());
    fail(rtspFailTimeout);
  }
  return -1;
}

int CRtspClientSessionImpl::handle_exception(int fd) {
  if (fd == m_sock.GetHandle()) {
    STREAMAPP_LOG(CModuleLog::levelError, "rtsp_socket exception!\n");
    fail(rtspFailConnect);
  }
  return -1;
}

int CRtspClientSessionImpl::create_trans_channel(const Memory::TSharedPtr<NetFramework::CSock>& stream) {
  if (!stream) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::create_trans_channel >>> args invalid.\n");
    return -1;
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "create_trans_channel with fd %d \n", stream->GetHandle());
  if (!m_chn) {
    m_chn = StreamSvr::CTransportChannelInterleave::create();
    if (!m_chn) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::create_trans_channel >>> create  failed.\n");
      return -1;
    }
  }
  if (m_chn->setInterleaveChannelSock(stream, true) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError,
                  "CRtspClientSession::create_trans_channel >>> setInterleaveChannelSock failed.\n");
    return -1;
  }
  if (m_chn->setCommandCallback(
          StreamSvr::CTransportChannel::CommandProc(&CRtspClientSessionImpl::recv_message, this)) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::create_trans_channel >>> setCommandCallback failed.\n");
    return -1;
  }
  if (m_chn->setExceptionCallback(
          StreamSvr::CTransportChannel::ExceptionProc(&CRtspClientSessionImpl::exception_callback, this)) < 0)
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::create_trans_channel >>> setExceptionCallback failed.\n");
  StreamSvr::IStreamSeparator* separator = new StreamSvr::CRtspSeparator;
  if (m_chn->setStreamSeparator(separator, true) < 0) {
    delete separator;
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::create_trans_channel >>> setStreamSeparator failed.\n");
    return -1;
  }
  if (m_recvBufferSize != 0) m_chn->setOption("TransportOptRecvBuffer", &m_recvBufferSize, 4);
  on_trans_chn_create();
  return 0;
}
int CRtspClientSessionImpl::exception_callback(int) {
  STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::exception_callback:url:%s\n",
                redactSecrets(m_info->url.c_str()).c_str());
  fail(rtspFailRequest);
  return 0;
}

void CRtspClientSessionImpl::SendFirstCmd() {
  PostRequest(rtspOptions);
  {
    Infra::CMutexGuard g(m_connLock);
    if (m_connState != stateClosed) {
      if (!m_msgTimer) {
        m_msgTimer = CSessionAliveTimer::create(static_cast<int>(GetID()));
        if (m_msgTimer) {
          m_msgTimerId = m_msgTimer->GetID();
          m_msgTimer->start(0, CSessionAliveTimer::ExpiryProc(&CRtspClientSessionImpl::OnMessageTimer, this));
          STREAMAPP_LOG(CModuleLog::levelInfo, "SendFirstCmd, message_timeoutid:%ld \n", m_msgTimerId);
        }
      }
      m_connState = stateRequested;
    }
  }
  m_lastActivity = now();
}

// ---- requests ----

void CRtspClientSessionImpl::setPlayRange(const RtspRangeInfo& range, double scale, uint8_t scaleFlag) {
  Infra::CMutexGuard g(m_requestLock);
  m_info->playRequest.range = range;
  m_info->playRequest.scale = scale;
  m_info->playRequest.scaleFlag = scaleFlag;
}

void CRtspClientSessionImpl::clearPlayRange() {
  Infra::CMutexGuard g(m_requestLock);
  m_info->playRequest.range.kind = rtspRangeNone;
}

int CRtspClientSessionImpl::PostRequest(int method) {
  Infra::CMutexGuard g(m_requestLock);
  const int cseq = m_cseq.fetch_add(1);
  if (m_tracker->pushRequest(cseq, method) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "state machine fail! seq:%u, method:%d last_state:%d\n",
                  static_cast<unsigned>(cseq), method, m_tracker->getRequestState());
    fail(rtspFailRequest);
  }
  return cseq;
}

int CRtspClientSessionImpl::SendRequest(int cseq, int method) {
  if (!m_chn) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::SendRequest >>> trans_chn_tcp is NULL!\n");
    return -1;
  }
  char* built = m_builder->getRequest(method, cseq, m_info);
  if (!built) {
    STREAMAPP_LOG(CModuleLog::levelError, "req is NULL.\n");
    fail(rtspFailRequest);
    return -1;
  }
  std::string text(built);
  delete[] built;
  m_info->currentMethod = method;
  if (m_auth.scheme() == CRtspClientAuth::schemeDigest && method != rtspTeardown) {
    text = add_digest_auth(text);
    if (text.empty()) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::SendRequest >>> add_digest_auth failed.\n");
      fail(rtspFailRequest);
      return -1;
    }
  }
  if (method == rtspPlay && m_media) {
    StreamSvr::MediaPlayInfo play;
    StreamSvr::MediaPlayResult result;
    if (m_media->playMedia(play, result) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSessionImpl::Play >>> playMedia failed. \n");
      return -1;
    }
  }
  CMediaFrame frame(static_cast<int>(text.size()), 0);
  if (!frame.valid()) {
    fail(rtspFailRequest);
    return -1;
  }
  std::memcpy(frame.getBuffer(), text.data(), text.size());
  observe(text.c_str());
  STREAMAPP_LOG(CModuleLog::levelInfo, "CRtspClientSession::SendRequest >>> \n%s \n", redactSecrets(text.c_str()).c_str());
  if (!m_chn || m_chn->sendCommand(frame) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError,
                  "CRtspClientSession::SendRequest >>> m_trans_chn_tcp is nil or sendCommand failed.\n");
    fail(rtspFailRequest);
    return -1;
  }
  return 0;
}

std::string CRtspClientSessionImpl::add_digest_auth(const std::string& request) {
  const size_t first = request.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : request.find(' ', first + 1);
  if (second == std::string::npos) return std::string();
  m_auth.setMethodText(request.substr(0, first));
  m_auth.setUri(request.substr(first + 1, second - first - 1));
  std::string value;
  if (!m_auth.makeAuthorization(value) || value.empty()) return std::string();
  const size_t blank = request.find("\r\n\r\n");
  if (blank == std::string::npos) return std::string();
  std::string out = request;
  out.replace(blank, 2, "\r\nAuthorization: " + value + "\r\n");
  return out;
}

int CRtspClientSessionImpl::send_text(const std::string& text) {
  if (text.empty()) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid poniter ! \n");
    return -1;
  }
  CMediaFrame frame(static_cast<int>(text.size()), 0);
  if (!frame.valid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "alloc frame failed reslen = %d\n", static_cast<int>(text.size()));
    return -1;
  }
  std::memcpy(frame.getBuffer(), text.data(), text.size());
  return m_chn ? m_chn->sendCommand(frame) : -1;
}

// ---- received messages ----

int CRtspClientSessionImpl::recv_message(CMediaFrame& frame) {
  if (!frame.valid() || !frame.getBuffer()) {
    STREAMAPP_LOG(CModuleLog::levelError, "recv invalid frame, igored...\n");
    return -1;
  }
  const std::string text(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
  STREAMAPP_LOG(CModuleLog::levelInfo, "RtspClient recv message:\n%s\n", redactSecrets(text.c_str()).c_str());
  recv_rtsp_msg(text.c_str(), static_cast<int>(text.size()));
  return 0;
}

void CRtspClientSessionImpl::recv_rtsp_msg(const char* text, int length) {
  if (!text) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::recv_rtsp_msg >>> invalid parameter.\n");
    fail(rtspFailInternal);
    return;
  }
  if (length == 0) return;
  Infra::CMutexGuard g(m_requestLock);
  RtspMessageHead head;
  CRtspParser framer;
  int framed = length;
  const int kind = framer.preParse(text, framed, head);
  if (kind == rtspIncomplete) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "In CRtspClientSessionImpl::recv_rtsp_msg >>> preParse return NONE. \n");
    return;
  }
  if (kind == rtspBadMessage) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::recv_rtsp_msg >>> preParse return WRONG.\n");
    fail(rtspFailInternal);
    return;
  }
  const std::string message(text, static_cast<size_t>(framed > 0 && framed <= length ? framed : length));
  if (kind == rtspResponse) {
    if (head.status == 401) {
      on_unauthorized(message.c_str());
      return;
    }
    if (m_tracker->onResponse(head.cseq, head.status, message.c_str()) < 0) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::recv_rtsp_msg >>> response is not valid\n ");
      fail(rtspFailInternal);
    }
    return;
  }
  on_server_request(message.c_str(), head.method);
}

void CRtspClientSessionImpl::on_server_request(const char* text, int method) {
  RtspMessageHead head;
  CRtspRspParser parser;
  RtspSessionInfo request;
  int length = static_cast<int>(std::strlen(text));
  if (parser.preParse(text, length, head) != rtspRequest) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "In CRtspClientSessionImpl::recv_rtsp_msg >>> preParse return Fail. \n");
    return;
  }
  if (method == rtspOptions) {
    char* reply = parser.packResponse(this, request, 405, head.cseq);
    if (reply) {
      send_text(reply);
      delete[] reply;
    } else {
      send_text(std::string());
    }
    return;
  }
  if (method != rtspGetParameter) return;
  NetFramework::CStrParser cursor;
  cursor.Attach(text);
  RtspContent content;
  if (CRtspParser::getContent(cursor, content) < 0 || content.type != "text/parameters") return;
  const std::string& body = content.body;
  const size_t colon = body.find(':');
  if (colon == std::string::npos) return;
  const std::string key = body.substr(0, colon < 126 ? colon : 126);
  const size_t end = body.find_first_of(";\r\n", colon + 1);
  std::string value = body.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
  if (value.size() > 254) value.resize(254);
  if (key.empty() || strncasecmp(key.c_str(), "OffLine", key.size()) != 0) return;
  auto matches = [&value](const char* word) { return strncasecmp(value.c_str(), word, std::strlen(word)) == 0; };
  if (matches("File Over")) {
    notifyOwner(MSG_RTSP_FINISH, 0);
  } else if (matches("Internal Error")) {
    endAfterTheData();
  } else if (matches("UserCode:")) {
    const char* digits = value.c_str() + 9;
    char* stop = nullptr;
    const long code = std::strtol(digits, &stop, 10);
    if (stop != digits && code >= 0 && code <= 999) {
      STREAMAPP_LOG(CModuleLog::levelInfo, "CRtspClientSession::MSG_RTSP_USRMSG >>> usrcode: %d \n", static_cast<int>(code));
      notifyOwner(MSG_RTSP_USRMSG, code);
    } else {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspClientSession::MSG_RTSP_USRMSG >>> usrcode: %d is not valid \n",
                    static_cast<int>(code));
    }
  }
}

void CRtspClientSessionImpl::on_unauthorized(const char* text) {
  if (m_authTries >= 1) notifyOwner(MSG_RTSP_AUTH, 0);
  const int method = m_info->currentMethod;
  RtspHeaderList headers;
  CRtspParser::collectHeaders(text, headers);
  if (headers.empty()) {
    STREAMAPP_LOG(CModuleLog::levelError, "rtspclient paraserResponse failed!\n");
    fail(rtspFailInternal);
    return;
  }
  if (method == rtspOptions || method == rtspDescribe) {
    for (const RtspHeaderLine& line : headers) {
      if (line.name == "WWW-Authenticate") {
        size_t skip = line.value.find_first_not_of(' ');
        m_lastChallenge = skip == std::string::npos ? std::string() : line.value.substr(skip);
        break;
      }
    }
  }
  if (m_authTries >= maxAuthTries) {
    STREAMAPP_LOG(CModuleLog::levelWarn, "Authenticate failed! aready tried %d times, this:%p\n", m_authTries,
                  static_cast<void*>(this));
    return;
  }
  if (method == rtspTeardown) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "now is teardown, no need to get auth..\n");
    return;
  }
  m_auth.setChallenge(m_lastChallenge);
  m_auth.setMethodName(method);
  std::string value;
  if (!m_auth.makeAuthorization(value) || value.empty()) {
    STREAMAPP_LOG(CModuleLog::levelWarn, "RtspClient get Authorization failed!\n");
    ++m_authTries;
    PostRequest(rtspOptions);
    return;
  }
  if (m_auth.scheme() != CRtspClientAuth::schemeDigest) {
    bool replaced = false;
    for (RtspHeaderLine& line : m_info->commonHeaders) {
      if (line.name == "Authorization") {
        line.value = value;
        replaced = true;
      }
    }
    if (!replaced) m_info->commonHeaders.push_back(RtspHeaderLine{"Authorization", value, 'r'});
  }
  ++m_authTries;
  PostRequest(method);
}

int CRtspClientSessionImpl::OnResponse(int cseq, int status, int method, const char* extra) {
  STREAMAPP_LOG(CModuleLog::levelInfo, " seq %d res_code %d method(RtspMethod) %d \n", cseq, status, method);
  if (extra) observe(extra);
  if (status < 400) {
    // A DESCRIBE reply without a description reads as a failed parse; its handler tells the owner
    // what was missing.
    const int parsed = extra ? m_builder->parseResponse(method, extra, cseq, m_info) : -1;
    if (parsed < 0 && method == rtspDescribe && extra) m_info->describeReply.body.clear();
    if (parsed < 0 && !(method == rtspDescribe && extra)) {
      STREAMAPP_LOG(CModuleLog::levelError, "Rtsp response parse error!\n");
      fail(rtspFailInternal);
      return -1;
    }
    m_lastActivity = now();
    switch (method) {
    case rtspOptions: deal_options_rsp(status); break;
    case rtspDescribe: deal_describe_rsp(status); break;
    case rtspSetup: deal_setup_rsp(cseq, status); break;
    case rtspPlay: deal_play_rsp(); break;
    case rtspPause: deal_pause_rsp(status); break;
    case rtspTeardown: deal_teardown_rsp(); break;
    default: break;
    }
    return 0;
  }
  if (const char* reason = reasonOf(status)) STREAMAPP_LOG(CModuleLog::levelError, "Rtsp response code error : %s!\n", reason);
  fail(status == 503 ? rtspFailUnavailable : rtspFailStatus);
  return 0;
}

// ---- media events ----

int CRtspClientSessionImpl::handleEvent(int type, const StreamSvr::StreamEventData*) {
  if (type == StreamSvr::streamEventInitSdpSuccess || type == StreamSvr::streamEventInitSdpChange) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "receive sdp event. \n");
    return 0;
  }
  return handleOtherEvent(type, nullptr);
}

int CRtspClientSessionImpl::handleOtherEvent(int type, const StreamSvr::MediaEventRecord*) {
  switch (type) {
  case StreamSvr::streamEventInternalError:
    STREAMAPP_LOG(CModuleLog::levelError, "receive event exception. \n");
    fail(rtspFailInternal);
    break;
  case StreamSvr::streamEventReceiveRtcpBYE:
    STREAMAPP_LOG(CModuleLog::levelInfo, "receive rtcp bye. \n");
    endAfterTheData();
    break;
  case StreamSvr::streamEventRtcpOfReceiver: m_lastActivity = now(); break;
  case StreamSvr::streamEventFrameLost: break;
  case StreamSvr::streamEventDataReceived:
    m_lastPacketAt = steadyMs();
    if (m_keepAlivePending.exchange(false)) m_lastActivity = now();
    break;
  default:
    STREAMAPP_LOG(CModuleLog::levelInfo, "receive other event %d. \n", type);
    m_lastActivity = now();
    break;
  }
  return 0;
}

void CRtspClientSessionImpl::endAfterTheData() {
  if (m_transKind == rtspClientTcp) {
    // Interleaved, the end comes after every data packet on the one connection.
    fail(rtspFailServerError);
    return;
  }
  uint64_t none = 0;
  if (!m_byeAt.compare_exchange_strong(none, steadyMs())) return;
  const long id = SetTimer(byeCheckUs);
  if (id == -1) {
    fail(rtspFailServerError); // closing already
    return;
  }
  m_byeTimerId = id;
}

// The one timer of the session: the wait after the server's end. The data counts as quiet only from
// the end on, as packets still waiting in their socket are not seen before.
int64_t CRtspClientSessionImpl::handle_timeout(long) {
  const uint64_t t = steadyMs();
  const uint64_t since = std::max(m_lastPacketAt.load(), m_byeAt.load());
  if (t - since < byeQuietMs && t - m_byeAt.load() < byeLingerLimitMs) return 0;
  m_byeTimerId = 0;
  fail(rtspFailServerError);
  return -1;
}

// ---- liveness ----

void CRtspClientSessionImpl::OnMessageTimer() {
  if (now() - m_lastActivity.load() >= static_cast<uint64_t>(inactivityLimitMs)) {
    STREAMAPP_LOG(CModuleLog::levelError, "Message alive failed!\n");
    fail(rtspFailTimeout);
  }
}

void CRtspClientSessionImpl::OnAliveTimer() { SendKeepAlive(); }

void CRtspClientSessionImpl::SendKeepAlive() {
  const int t = m_keepAliveInterval.load();
  if (now() - m_lastActivity.load() > static_cast<uint64_t>(t) * 1000u) {
    STREAMAPP_LOG(CModuleLog::levelError, "wait_rsp_timeout!\n");
    STREAMAPP_LOG(CModuleLog::levelError, "keep alive failed!\n");
    fail(rtspFailTimeout);
    return;
  }
  m_keepAlivePending = true;
  PostRequest(m_keepAliveMethod);
}

// ---- closing ----

void CRtspClientSessionImpl::stopTimer(CSessionAliveTimer*& timer, int bit) {
  if (!timer) return;
  const int state = timer->State();
  if (state != NetFramework::CNTimerEvent::stateClosing && state != NetFramework::CNTimerEvent::stateStopped)
    timer->Stop();
  m_resources |= bit;
  timer->m_stateWord = CSessionAliveTimer::stateClosed;
  timer->Close();
  timer = nullptr;
}

int CRtspClientSessionImpl::closeResources() {
  if (const long bye = m_byeTimerId.exchange(0)) KillTimer(bye);
  stop_media();
  // The session's own bit first: a timer's close notice must never find the set empty early.
  m_resources |= 1;
  stopTimer(m_aliveTimer, 4);
  stopTimer(m_msgTimer, 2);
  NetFramework::CNetThread::PostMessage(GetID(), 1, GetID(), 0);
  return -1;
}

int CRtspClientSessionImpl::handle_message(long from, int msg, long) {
  if (msg != 1) return 0;
  int bits;
  if (from == m_msgTimerId && m_msgTimerId != 0) {
    bits = m_resources &= ~2;
  } else if (from == m_aliveTimerId && m_aliveTimerId != 0) {
    bits = m_resources &= ~4;
  } else if (from == GetID()) {
    bits = m_resources &= ~1;
  } else {
    return 0;
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "from_id:%ld, session_resource:%#x \n", from, bits);
  if (bits == 0) NetFramework::CNetHandler::Close();
  return 0;
}

void CRtspClientSessionImpl::destroyInterleave() {
  if (m_chn) StreamSvr::CTransportChannelInterleave::destroy(m_chn);
  m_chn = nullptr;
}

} // namespace StreamApp
} // namespace Orvex
