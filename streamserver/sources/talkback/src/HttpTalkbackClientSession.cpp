/*
 * Runs the client end of a talk over HTTP: it connects, hands the socket to an interleave channel,
 * sends the fixed request and exchanges audio on the same connection. start() only begins the
 * connect; handle_output() finishes it and builds the channel, and onReply() then sets m_talking,
 * without which sendMedia() refuses data. Received audio and failures both reach the user through
 * m_proc, where an empty frame stands for a failure. The session's methods share their state under
 * three mutexes: m_lock for m_talking, m_channelLock for the channel pointer and m_procLock for
 * the callback.
 */
#include "StreamApp/HttpTalkback.h"

#include "StreamApp/RtspLog.h"

#include <atomic>
#include <cstring>
#include <string>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {
// Five seconds, in microseconds. start() reads it when it registers the socket, so a change
// affects later starts only.
std::atomic<int> g_connectTimeoutUs(5 * 1000 * 1000);
}

void CHttpTalkbackClientSession::setConnectTimeoutUs(int us) { g_connectTimeoutUs = us; }

ITalkback* CHttpTalkbackClientSession::CFactory::create() { return new CHttpTalkbackClientSession; }

CHttpTalkbackClientSession::CHttpTalkbackClientSession() : m_channel(nullptr), m_talking(false) {}

// stopTalk() clears m_channel when it takes the channel over, so one is destroyed here only if no
// stopTalk() got to it first.
CHttpTalkbackClientSession::~CHttpTalkbackClientSession() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "~CHttpTalkbackClientSession()\n");
  if (m_channel) StreamSvr::CTransportChannelInterleave::destroy(m_channel);
  if (m_sock.GetHandle() >= 0) m_sock.Close();
}

void CHttpTalkbackClientSession::destroy() {
  // Connect events may still come until the framework closes the handler; the user who let the
  // session go hears of none of them.
  {
    // onAudio() and giveEmptyFrame() call m_proc with this lock held, so taking it waits for a
    // callback running on another thread before the user is forgotten.
    Infra::CMutexGuard g(m_procLock);
    m_proc = AudioProc();
  }
  Close();
}

Infra::CBuildVersion CHttpTalkbackClientSession::getVersion() {
  return Infra::CBuildVersion("CTaklbackImpl", 1, 0, 0, "$Rev$", "Jul 17 2015");
}

// The object ends here, so it has to come from new, as CFactory::create() makes it, and no member
// may be used afterwards.
int CHttpTalkbackClientSession::handle_close(NetFramework::CNetHandler*) {
  delete this;
  return -1;
}

bool CHttpTalkbackClientSession::talking() {
  Infra::CMutexGuard g(m_lock);
  return m_talking;
}

// A true result means only that the connect is under way. Its outcome arrives later in
// handle_output(), handle_output_timeout() or handle_exception(). The port is checked before the
// cast, which would turn 65536 into 0.
bool CHttpTalkbackClientSession::start(const char* address, int port) {
  if (!address || port <= 0 || port > 65535) {
    STREAMAPP_LOG(CModuleLog::levelError, "Invalid parameter!\n");
    return false;
  }
  NetFramework::CSockAddrStorage remote(address, static_cast<unsigned short>(port));
  if (!remote.IsValid() || m_sock.Connect(remote) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "connect failed! remote_ip: %s, port: %d\n", address, port);
    return false;
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "CHttpTalkbackClientSession::start\n");
  RegisterSock(m_sock, NetFramework::NET_MASK_OUTPUT | NetFramework::NET_MASK_EXCEPTION | NetFramework::NET_MASK_TIMEOUT,
               g_connectTimeoutUs.load());
  return true;
}

// Status 0 means connected and -2 failed; with any other value the socket stays registered and the
// next event asks again.
int CHttpTalkbackClientSession::handle_output(int fd) {
  if (fd != m_sock.GetHandle()) return 0;
  const int status = m_sock.GetConnectStatus();
  if (status == -2) {
    STREAMAPP_LOG(CModuleLog::levelError, "connect failed.\n");
    RemoveSock(m_sock);
    giveEmptyFrame();
    return -1;
  }
  if (status != 0) {
    STREAMAPP_LOG(CModuleLog::levelDebug, "connecting...\n");
    return 0;
  }
  // The channel watches the connection from here on.
  RemoveSock(m_sock);
  StreamSvr::CTransportChannelInterleave* channel = StreamSvr::CTransportChannelInterleave::create();
  channel->addInterleaveChannel(0);
  // The callbacks are in place before the channel gets the socket, so nothing it receives can find
  // them unset.
  channel->setMediaCallback(StreamSvr::CTransportChannel::MediaProc(&CHttpTalkbackClientSession::onAudio, this));
  channel->setCommandCallback(StreamSvr::CTransportChannel::CommandProc(&CHttpTalkbackClientSession::onReply, this));
  channel->setExceptionCallback(
      StreamSvr::CTransportChannel::ExceptionProc(&CHttpTalkbackClientSession::onException, this));
  const int sock = m_sock.GetHandle();
  m_sock.Detach();
  channel->setInterleaveChannelSock(sock, true);
  {
    // Other threads may be in sendMedia() or stopTalk(), hence the lock. The pointer must be set
    // before sendRequest(), which takes the channel from the member.
    Infra::CMutexGuard g(m_channelLock);
    m_channel = channel;
  }
  channel->setStreamSeparator(new CHttpTalkbackStreamSeparator, true);
  if (sendRequest() < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "send request to server failed\n");
    return -1;
  }
  return 0;
}

// The lock is held through sendCommand() so that stopTalk() cannot destroy the channel during the
// call. If it was taken away before, the result is -1.
int CHttpTalkbackClientSession::sendRequest() {
  const int n = static_cast<int>(std::strlen(kTalkRequest));
  StreamSvr::CMediaFrame request(n, 0);
  Infra::CMutexGuard g(m_channelLock);
  if (!request.valid() || !m_channel) {
    STREAMAPP_LOG(CModuleLog::levelError, "Invalid frame, maybe insufficient packet memory pool or NUll pointer(%p)\n",
                  static_cast<void*>(m_channel));
    return -1;
  }
  std::memcpy(request.getBuffer(), kTalkRequest, static_cast<size_t>(n));
  return m_channel->sendCommand(request) < 0 ? -1 : 0;
}

// The user's callback runs under m_procLock, so attachProc() and destroy() on another thread wait
// until it returns.
void CHttpTalkbackClientSession::giveEmptyFrame() {
  Infra::CMutexGuard g(m_procLock);
  if (m_proc.empty()) return;
  Stream::CMediaFrame empty;
  m_proc(empty);
}

int CHttpTalkbackClientSession::handle_output_timeout(int fd) {
  STREAMAPP_LOG(CModuleLog::levelError, "handle_output_timeout\n");
  if (fd != m_sock.GetHandle()) return -1;
  RemoveSock(m_sock);
  giveEmptyFrame();
  return 0;
}

int CHttpTalkbackClientSession::handle_exception(int fd) {
  STREAMAPP_LOG(CModuleLog::levelError, "handle_exception\n");
  if (fd != m_sock.GetHandle()) return -1;
  RemoveSock(m_sock);
  giveEmptyFrame();
  return 0;
}

// The text is copied because the log line needs a terminating zero. A message that is no talk
// reply is logged and leaves m_talking as it was; the result is 0 either way.
int CHttpTalkbackClientSession::onReply(StreamSvr::CMediaFrame& frame) {
  if (!frame.valid()) return 0;
  const std::string text(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
  STREAMAPP_LOG(CModuleLog::levelInfo, "recv msg from server:%s\n", text.c_str());
  if (isTalkReply(text.data(), static_cast<int>(text.size()))) {
    Infra::CMutexGuard g(m_lock);
    m_talking = true;
  }
  return 0;
}

// An invalid frame is not swallowed: out stays empty and the user gets the same sign as for a
// failure.
int CHttpTalkbackClientSession::onAudio(int channel, StreamSvr::CMediaFrame& frame) {
  Stream::CMediaFrame out;
  if (frame.valid()) {
    frame.setType('A');
    frame.setInfo(channel);
    out = frame.getStreamFrame();
  }
  Infra::CMutexGuard g(m_procLock);
  if (!m_proc.empty()) m_proc(out);
  return 0;
}

// m_talking falls before the user is told, so a sendMedia() made in answer to the empty frame is
// already refused.
int CHttpTalkbackClientSession::onException(int code) {
  STREAMAPP_LOG(CModuleLog::levelError, "on_exception : err = %d\n", code);
  {
    Infra::CMutexGuard g(m_lock);
    m_talking = false;
  }
  giveEmptyFrame();
  return 0;
}

// An empty procedure is refused and the one attached before stays in use.
bool CHttpTalkbackClientSession::attachProc(const AudioProc& proc) {
  if (proc.empty()) {
    STREAMAPP_LOG(CModuleLog::levelError, " attach invalid proc\n");
    return false;
  }
  Infra::CMutexGuard g(m_procLock);
  m_proc = proc;
  return true;
}

bool CHttpTalkbackClientSession::sendMedia(const void* data, int length) {
  {
    Infra::CMutexGuard g(m_lock);
    if (!m_talking) {
      STREAMAPP_LOG(CModuleLog::levelDebug,
                    "since talk have't been started or talk has been stopped, data will be dropped\n");
      return false;
    }
  }
  if (!data || length <= 0) return false;
  StreamSvr::CMediaFrame body(length, 0);
  Stream::CMediaFrame header(6, 0);
  if (!body.valid() || !header.valid()) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid pkt, packet pool is insufficient\n");
    return false;
  }
  std::memcpy(body.getBuffer(), data, static_cast<size_t>(length));
  uint8_t* h = header.getBuffer();
  const uint32_t n = static_cast<uint32_t>(length);
  h[0] = '$';
  h[1] = 0;
  // The length goes out highest byte first and leaves out the six header bytes: 320 bytes of audio
  // give 0, 0, 1, 64.
  h[2] = static_cast<uint8_t>(n >> 24);
  h[3] = static_cast<uint8_t>(n >> 16);
  h[4] = static_cast<uint8_t>(n >> 8);
  h[5] = static_cast<uint8_t>(n);
  // Header and body go out as one unit so that no other packet lands between them.
  body.setPacket(header);
  Infra::CMutexGuard g(m_channelLock);
  // stopTalk() may have taken the channel since m_talking was checked; the data is then dropped
  // and the call still returns true.
  if (!m_channel) return true;
  if (m_channel->sendMedia(body, 0) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "sendMedia: %p, send audio data failed\n", static_cast<void*>(m_channel));
    return false;
  }
  return true;
}

// The pointer is taken out under the lock, but stop() and destroy() run outside it, so senders do
// not wait for them. A second call finds no channel and does nothing more.
bool CHttpTalkbackClientSession::stopTalk() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "end the talk now..\n");
  {
    Infra::CMutexGuard g(m_lock);
    m_talking = false;
  }
  StreamSvr::CTransportChannelInterleave* channel;
  {
    Infra::CMutexGuard g(m_channelLock);
    channel = m_channel;
    m_channel = nullptr;
  }
  if (channel) {
    channel->stop();
    StreamSvr::CTransportChannelInterleave::destroy(channel);
  }
  return true;
}

void registerTalkbackFactory() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppHttpTalkClientComponent \n");
  struct Registered {
    Registered() { factory.registerFactory(ITalkback::interfaceName()); }
    ~Registered() { factory.unregisterFactory(ITalkback::interfaceName()); }
    CHttpTalkbackClientSession::CFactory factory;
  };
  // A local static is built on the first call only, so repeated calls register once; the
  // destructor unregisters when the program ends.
  static Registered registered;
}

} // namespace StreamApp
} // namespace Orvex
