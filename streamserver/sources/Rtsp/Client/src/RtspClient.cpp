/*
 * Drives one RTSP stream through a queue of play, pause and teardown commands. start creates the
 * session, queues the current play request and connects; the session answers through
 * handle_message, and each ready, play or pause answer lets handle_event send the next queued
 * command. Seeks and speed changes rewrite m_current, which is sent at once on a running stream
 * and otherwise kept for the next play or start. stop queues a teardown that displaces whatever is
 * waiting, then detaches and closes the session. m_lock guards the session pointer, the queue and
 * m_current, while m_procLock guards the data callback.
 */
#include "StreamApp/RtspClient.h"

#include "Infra/Error.h"
#include "Infra/Log.h"
#include "Infra/Thread.h"
#include "StreamApp/RtspLog.h"

#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// Milliseconds handle_event sleeps between looks at the phase while a teardown waits. One value
// serves all clients, and it is atomic because it may be changed during such a wait.
std::atomic<unsigned> g_waitStep{100};

} // namespace

// ---- commands ----

void PlayRequest::setNpt(float start, float end) {
  // Copies the bits of the float into an integer slot. A plain assignment would convert the value,
  // so 12.5 would come back as 12.
  std::memcpy(&range[0], &start, sizeof start);
  std::memcpy(&range[1], &end, sizeof end);
}

void PlayRequest::getNpt(float& start, float& end) const {
  std::memcpy(&start, &range[0], sizeof start);
  std::memcpy(&end, &range[1], sizeof end);
}

// Each 64-bit value fills two slots, so the end starts at range[2]; at range[1] it would overwrite
// half of the start.
void PlayRequest::setBytes(int64_t start, int64_t end) {
  std::memcpy(&range[0], &start, sizeof start);
  std::memcpy(&range[2], &end, sizeof end);
}

void PlayRequest::getBytes(int64_t& start, int64_t& end) const {
  std::memcpy(&start, &range[0], sizeof start);
  std::memcpy(&end, &range[2], sizeof end);
}

// Normal speed from 0 with an end of -1: what start queues unless a seek, speed change or pause
// has altered m_current before.
PlayRequest PlayRequest::initial() {
  PlayRequest r;
  r.kind = kindNpt;
  r.setNpt(0.0f, -1.0f);
  r.scale = 1.0f;
  r.scaleFlag = 0;
  return r;
}

// ---- session holder ----

CRtspClientSession* CRtspClientSession::create(int transKind) {
  // Kinds 0 to 2 pass; 3 or -1 is logged and gives null, so callers must test the result.
  if (transKind > 2 || transKind < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, " invalid param:%d\n", transKind);
    return nullptr;
  }
  CRtspClientSessionImpl* impl = createRtspTransportSession(transKind);
  if (!impl) return nullptr;
  STREAMAPP_LOG(CModuleLog::levelInfo, " create CRtspClientSession,transProtocol=%d\n", transKind);
  return new CRtspClientSession(impl);
}

void CRtspClientSession::attachDataProc(const CRtspClientSessionImpl::FrameProc& proc) { m_impl->SetFrameCallback(proc); }

void CRtspClientSession::setPlayRange(const RtspRangeInfo& range, double scale, uint8_t scaleFlag) {
  m_impl->setPlayRange(range, scale, scaleFlag);
}

// Expects two values, UDP size first, in the order CRtspClient::setRecvBufferSizes stores them.
// Only a null pointer is refused; the length cannot be checked here.
int CRtspClientSession::setRecvBufferSizes(const unsigned* sizes) {
  if (!sizes) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid udp buf parameter: len = %d\n", 0);
    return -1;
  }
  m_impl->setUdpBufferSize(static_cast<int>(sizes[0]));
  m_impl->setRecvBufferSize(static_cast<int>(sizes[1]));
  return 0;
}

// Detaches the frame callback before closing the session, then deletes this object, so the
// caller's pointer is dead once the call returns.
void CRtspClientSession::close() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "CRtspClientSession::close called!!!\n");
  m_impl->ClearFrameCallback();
  m_impl->Close();
  m_impl = nullptr;
  STREAMAPP_LOG(CModuleLog::levelInfo, " destroy CRtspClientSession\n");
  delete this;
}

// ---- client ----

void CRtspClient::setWaitStep(unsigned milliseconds) { g_waitStep.store(milliseconds); }

// The client must live on the heap because handle_close deletes it; end it with Close, not with
// delete.
CRtspClient* CRtspClient::create(const DataProc& proc) { return new CRtspClient(proc); }

CRtspClient::CRtspClient(const DataProc& proc) : m_proc(proc), m_current(PlayRequest::initial()) {}

CRtspClient::~CRtspClient() {}

// Applies to frames that arrive afterwards; one whose callback onFrame has already copied still
// goes to the old one.
void CRtspClient::setDataProc(const DataProc& proc) {
  Infra::CMutexGuard g(m_procLock);
  m_proc = proc;
}

// Only stores the sizes. start hands them to the session it creates, so a call on a running stream
// has no effect until the next start.
void CRtspClient::setRecvBufferSizes(unsigned udp, unsigned tcp) {
  m_bufferSizes[0] = udp;
  m_bufferSizes[1] = tcp;
}

CRtspClientSessionImpl* CRtspClient::sessionImpl() {
  Infra::CMutexGuard g(m_lock);
  return m_session ? m_session->impl() : nullptr;
}

// Copies the callback under the lock and calls it outside, so the callback may itself call
// setDataProc without blocking on m_procLock.
void CRtspClient::onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) {
  DataProc proc;
  {
    Infra::CMutexGuard g(m_procLock);
    proc = m_proc;
  }
  if (!proc.empty()) proc(mediaIndex, frame);
}

bool CRtspClient::start(const std::string& url, const std::string& transport, const std::string& user,
                        const std::string& password) {
  CRtspClientSession* session = nullptr;
  {
    Infra::CMutexGuard g(m_lock);
    if (m_session) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspClient::start already!, url=%s \n", redactSecrets(url.c_str()).c_str());
      return false;
    }
    m_url = url;
    m_user = user;
    m_password = password;
    m_phase = phaseIssuing;
    // The match is exact and case-sensitive; every other name, the empty one included, means UDP.
    m_transKind = transport == "RtpOverRtsp" ? rtspClientTcp
                  : transport == "MultiCast" ? rtspClientMulticast
                                             : rtspClientUdp;
    session = CRtspClientSession::create(m_transKind);
    if (!session) {
      STREAMAPP_LOG(CModuleLog::levelError, "CRtspClient::start, create session failed. \n");
      return false;
    }
    session->setRecvBufferSizes(m_bufferSizes);
    m_session = session;
    // A teardown left from before this start belongs to no session of it.
    m_queue.clear();
    // The first play request waits here until MSG_RTSP_READY, since handle_event sends it only
    // once the phase is answered.
    m_queue.push_back(m_current);
  }
  // Runs after the guard is gone, because startSession takes m_lock itself and connects without
  // holding it.
  startSession();
  m_lastError = -1;
  // A failed connect leaves the phase at issuing, which makes the result false.
  return m_state == stateStarted && m_playing && m_phase != phaseIssuing;
}

int CRtspClient::startSession() {
  CRtspClientSessionImpl* impl;
  {
    Infra::CMutexGuard g(m_lock);
    if (!m_session) m_session = CRtspClientSession::create(m_transKind);
    if (!m_session) return -1;
    impl = m_session->impl();
    // Set before Connect, so that handle_message recognises messages the session sends while it is
    // still connecting.
    m_sessionId = impl->GetID();
  }
  impl->SetAuthrization(m_user.c_str(), m_password.c_str());
  const int r = impl->Connect(m_url.c_str(), GetID(), CRtspClientSessionImpl::MessageObserver());
  if (r < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "CRtspClient start failured!!! error(%d)\n", r);
    // Detached under the lock and closed outside it; with the id at 0, late messages of this
    // session are dropped.
    CRtspClientSession* session;
    {
      Infra::CMutexGuard g(m_lock);
      session = m_session;
      m_session = nullptr;
      m_sessionId = 0;
    }
    if (session) session->close();
    return r;
  }
  m_state = stateStarted;
  m_playing = true;
  m_phase = phaseIssued;
  return r;
}

// A teardown displaces the commands still waiting, so it is next in line and nothing more is sent
// for a stream that is ending.
void CRtspClient::pushCommand(const PlayRequest& command) {
  Infra::CMutexGuard g(m_lock);
  if (command.kind == PlayRequest::kindTeardown) m_queue.clear();
  m_queue.push_back(command);
}

// Sends at most one queued command and returns 0 when none can go yet. The lock is handled by hand
// because it is released around the sleep and around execute.
int CRtspClient::handle_event() {
  m_lock.enter();
  if (!m_session || m_queue.empty()) {
    m_lock.leave();
    return 0;
  }
  const bool teardown = m_queue.front().kind == PlayRequest::kindTeardown;
  // Other commands wait for the previous answer. After a play is sent the phase is issued, so a
  // queued pause stays until MSG_RTSP_PLAY sets it to answered and calls this method again. A
  // teardown skips this test.
  if (!teardown && !(m_phase == phaseAnswered && m_state != stateStopped)) {
    m_lock.leave();
    return 0;
  }
  if (teardown) {
    // Another thread may be inside execute, using the session without the lock; closing it now
    // would delete it under that thread. At the initial step of 100 ms the warning comes about
    // once a second.
    int waits = 0;
    while (m_phase == phaseIssuing) {
      m_lock.leave();
      Infra::CThread::sleep(g_waitStep.load());
      m_lock.enter();
      if (++waits % 10 == 0) STREAMAPP_LOG(CModuleLog::levelWarn, "handle_event time out \n");
    }
    // The lock was free during the sleeps, so another thread may have taken the command or the
    // session meanwhile.
    if (!m_session || m_queue.empty()) {
      m_lock.leave();
      return 0;
    }
  }
  const PlayRequest command = m_queue.front();
  m_queue.pop_front();
  // Changed under the same lock as the pop, so that a second thread sees a command in progress and
  // holds back its own.
  m_phase = phaseIssuing;
  CRtspClientSession* session = m_session;
  // Taking the session out of the client before unlocking ensures that no other thread can fetch
  // and close it again.
  if (command.kind == PlayRequest::kindTeardown) {
    m_session = nullptr;
    m_sessionId = 0;
  }
  m_lock.leave();
  const int r = execute(command, session);
  m_phase = phaseIssued;
  return r;
}

// Needs a non-null session. A teardown deletes it, so neither session nor impl may be used after
// that case.
int CRtspClient::execute(const PlayRequest& command, CRtspClientSession* session) {
  CRtspClientSessionImpl* impl = session->impl();
  switch (command.kind) {
  case PlayRequest::kindClock: {
    RtspRangeInfo range;
    range.reset(rtspRangeClock);
    range.clockBegin.year = command.range[0];
    range.clockBegin.month = command.range[1];
    range.clockBegin.day = command.range[2];
    range.clockBegin.hour = command.range[3];
    range.clockBegin.minute = command.range[4];
    range.clockBegin.second = command.range[5];
    session->setPlayRange(range, command.scale, command.scaleFlag);
    return impl->Play();
  }
  case PlayRequest::kindNpt: {
    RtspRangeInfo range;
    range.reset(rtspRangeNpt);
    float start = 0, end = 0;
    command.getNpt(start, end);
    range.start = start;
    range.end = end;
    session->setPlayRange(range, command.scale, command.scaleFlag);
    return impl->Play();
  }
  case PlayRequest::kindByte: {
    RtspRangeInfo range;
    range.reset(rtspRangeByte);
    command.getBytes(range.byteStart, range.byteEnd);
    session->setPlayRange(range, command.scale, command.scaleFlag);
    return impl->Play();
  }
  case PlayRequest::kindPause:
    impl->clearPlayRange();
    impl->PostRequest(rtspPause);
    return 0;
  case PlayRequest::kindTeardown:
    session->close();
    return 0;
  default:
    Infra::logWarn("%s:%d event_type error event_type:%d\n", __FILE__, __LINE__, command.kind);
    return -1;
  }
}

// The change is stored in m_current even when nothing is sent: a seek to 30 on a paused stream
// queues nothing, and the later play starts at 30.
void CRtspClient::replay(const std::function<void(PlayRequest&)>& change) {
  PlayRequest request;
  {
    Infra::CMutexGuard g(m_lock);
    change(m_current);
    m_current.scaleFlag = 0;
    request = m_current;
  }
  // A running stream pauses and plays again with the new request.
  if (m_playing) {
    PlayRequest pause;
    pause.kind = PlayRequest::kindPause;
    pushCommand(pause);
    pushCommand(request);
  }
  // Sends the pause if the last command was answered; the play request follows when MSG_RTSP_PAUSE
  // arrives.
  handle_event();
}

// The speed stays in m_current, so setSpeed(2) followed by seekByOffset(30) plays from 30 at speed
// 2.
void CRtspClient::setSpeed(float speed) {
  replay([speed](PlayRequest& r) {
    r.scale = speed;
    r.kind = PlayRequest::kindNpt;
    r.setNpt(-1.0f, -1.0f);
  });
}

bool CRtspClient::seekByOffset(float seconds) {
  replay([seconds](PlayRequest& r) {
    r.kind = PlayRequest::kindNpt;
    r.setNpt(seconds, -1.0f);
  });
  return true;
}

bool CRtspClient::seekByTime(const Infra::CTime& time) {
  replay([&time](PlayRequest& r) {
    r.kind = PlayRequest::kindClock;
    std::memset(r.range, 0, sizeof r.range);
    // The order must match the slots execute reads for kindClock. Capturing time by reference is
    // fine because replay runs the change before it returns.
    const int32_t fields[6] = {time.year, time.month, time.day, time.hour, time.minute, time.second};
    std::memcpy(r.range, fields, sizeof fields);
  });
  return true;
}

// Like the other seeks, a running stream moves to the new position at once.
bool CRtspClient::seek(int64_t position) {
  replay([position](PlayRequest& r) {
    r.kind = PlayRequest::kindByte;
    std::memset(r.range, 0, sizeof r.range);
    r.setBytes(position, INT64_MAX);
  });
  return true;
}

// Replaces the stored position by -1, as otherwise a play after the pause would jump back to the
// last seek target.
bool CRtspClient::pause() {
  if (!m_playing) return false;
  m_playing = false;
  {
    Infra::CMutexGuard g(m_lock);
    m_current.kind = PlayRequest::kindNpt;
    m_current.setNpt(-1.0f, -1.0f);
    m_current.scaleFlag = 0;
  }
  PlayRequest pause;
  pause.kind = PlayRequest::kindPause;
  pushCommand(pause);
  handle_event();
  return true;
}

// Only resumes a started, paused stream. True means the request was queued, not that the device
// answered.
bool CRtspClient::play() {
  if (m_playing || m_state != stateStarted) return false;
  m_playing = true;
  PlayRequest request;
  {
    Infra::CMutexGuard g(m_lock);
    request = m_current;
  }
  pushCommand(request);
  handle_event();
  return true;
}

void CRtspClient::stop_session() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "stop_session \n");
  stop();
}

void CRtspClient::stop() {
  if (m_state == stateStopped) return;
  // Set before the teardown is queued: from here handle_event sends nothing but a teardown, and a
  // late ready message attaches no callback.
  m_state = stateStopped;
  m_playing = false;
  PlayRequest teardown;
  teardown.kind = PlayRequest::kindTeardown;
  pushCommand(teardown);
  handle_event();
}

// Tells the owner of the error by calling the data callback with an empty frame, after setting the
// thread-visible error code through Infra.
void CRtspClient::report_error(int code) {
  STREAMAPP_LOG(CModuleLog::levelWarn, "report_error, error=%d \n", code);
  DataProc proc;
  {
    Infra::CMutexGuard g(m_procLock);
    proc = m_proc;
  }
  if (proc.empty()) return;
  int expected = -1;
  // Only the first error after a start passes, since the exchange needs -1 and start puts that
  // value back.
  if (!m_lastError.compare_exchange_strong(expected, code)) return;
  Infra::setLastError(code);
  StreamSvr::CMediaFrame empty;
  proc(m_errorMediaIndex, empty);
}

int CRtspClient::handle_message(long from, int msg, long attach) {
  // Messages of a session that was torn down already belong to no stream of this client.
  if (from != m_sessionId.load() || from == 0) return 0;
  switch (msg) {
  case MSG_RTSP_FAIL:
  case MSG_RTSP_FINISH:
    if (msg == MSG_RTSP_FAIL)
      STREAMAPP_LOG(CModuleLog::levelError, "MSG_RTSP_FAIL \n");
    else
      STREAMAPP_LOG(CModuleLog::levelWarn, "MSG_RTSP_FINISH \n");
    // Must precede stop, whose teardown waits as long as the phase is issuing.
    m_phase = phaseAnswered;
    m_playing = false;
    stop();
    report_error(static_cast<int>(attach));
    break;
  case MSG_RTSP_READY: {
    STREAMAPP_LOG(CModuleLog::levelInfo, "MSG_RTSP_READY \n");
    m_phase = phaseAnswered;
    // Read under its own lock, which is released before m_lock is taken, so the two are not held
    // together here.
    bool haveProc;
    {
      Infra::CMutexGuard g(m_procLock);
      haveProc = !m_proc.empty();
    }
    {
      Infra::CMutexGuard g(m_lock);
      if (m_session && m_state != stateStopped && haveProc)
        m_session->attachDataProc(DataProc(&CRtspClient::onFrame, this));
    }
    // Sends the first play request, after the frame callback is attached, so that no frame of it
    // arrives without a receiver.
    handle_event();
    break;
  }
  case MSG_RTSP_PAUSE:
    m_phase = phaseAnswered;
    handle_event();
    break;
  case MSG_RTSP_PLAY:
    STREAMAPP_LOG(CModuleLog::levelInfo, "MSG_RTSP_PLAY \n");
    m_phase = phaseAnswered;
    handle_event();
    break;
  default: break;
  }
  return 0;
}

// Ends the stream before the handler itself is closed; the object is deleted later, in
// handle_close.
void CRtspClient::Close() {
  if (m_state != stateStopped) stop();
  NetFramework::CNetHandler::Close();
}

int CRtspClient::handle_close(NetFramework::CNetHandler*) {
  delete this;
  return -1;
}

} // namespace StreamApp
} // namespace Orvex
