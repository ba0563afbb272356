/*
 * Provides live and recorded RTSP streams as stream sources and registers the factories that make
 * them. A factory finds the component client of the running call, has the installed provider build
 * a URL from its server description and creates a stream for that URL. Frames come from the RTSP
 * client into handle_frame(), which first updates the stream's status and then passes the packet
 * to the users in m_table. Live streams with the same key are shared, and their first and last
 * user start and stop the session. The provider has to be installed before a stream is
 * constructed, because the client is made only there.
 */
#include "StreamApp/RtspRealStream.h"

#include "Component/ObjectTable.h"
#include "Infra/Error.h"
#include "Infra/Log.h"
#include "StreamApp/RtspLog.h"

#include <chrono>
#include <functional>
#include <cstdio>
#include <json/value.h>
#include <mutex>
#include <new>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

#define RELAY_LOG(level, ...) STREAMAPP_LOG_ID(this, (level), __VA_ARGS__)

namespace {

// Borrowed, not owned: nothing here deletes the provider, so whoever installs it must keep it
// alive while streams are being made.
std::atomic<IRtspClientProvider*> g_provider{nullptr};
std::atomic<int> g_clientIdentity{0};

// Gives null when no provider is installed. The streams keep that null and refuse to start, so
// installing a provider later does not help streams that already exist.
IRtspStreamClient* newClient(const IRtspStreamClient::DataProc& proc) {
  IRtspClientProvider* provider = g_provider.load();
  return provider ? provider->createClient(proc) : nullptr;
}

Component::Detail::CObjectTable& realStreams() {
  // Built on first use, so the table exists no matter in which order other static objects are set
  // up.
  static Component::Detail::CObjectTable table;
  return table;
}

// Leaves out untouched unless the member exists and fits, so a caller keeps its former value. A
// negative number or a text is refused; 65536 is taken as it is.
bool readUnsigned(const Json::Value& config, const char* name, unsigned& out) {
  if (!config.isObject() || !config.isMember(name)) return false;
  const Json::Value& v = config[name];
  if (!v.isConvertibleTo(Json::uintValue)) return false;
  out = v.asUInt();
  return true;
}

// The server description of the component client through which the running lookup came; the
// caller releases the client.
Component::IClient* callingClient(Component::ServerInfo& server, const char* who) {
  Component::IClient* client =
      Component::ClientFactory::getClientObject(Component::ClassID("Rtsp"), Component::clientCurrentCallId());
  if (!client) {
    Infra::logError("%s: get rtsp component client failed!!! errer(0x%X)\n", who,
                    static_cast<unsigned>(Infra::getLastError()));
    return nullptr;
  }
  if (!client->getServerInfo(server)) {
    Infra::logError("%s: get server info failed!!! errer(0x%X)\n", who, static_cast<unsigned>(Infra::getLastError()));
    Component::releaseObject(client);
    return nullptr;
  }
  return client;
}

// Server descriptions may hold null texts, and neither a std::string nor a %s may be given one.
const char* orEmpty(const char* s) { return s ? s : ""; }

} // namespace

void setRtspClientProvider(IRtspClientProvider* provider) { g_provider.store(provider); }
IRtspClientProvider* getRtspClientProvider() { return g_provider.load(); }

// --- common part -----------------------------------------------------------------------------

CRtspStreamBase::CRtspStreamBase() : m_client(nullptr), m_inCallback(0) {
  // The client gets a callback bound to this object, which is why closeClient() has to cut it off
  // before the object goes.
  m_client = newClient(IRtspStreamClient::DataProc(&CRtspStreamBase::handle_frame, this));
}

CRtspStreamBase::~CRtspStreamBase() { closeClient(); }

// The callback is removed before the client is closed, so that frames released by the closing no
// longer come here. When the call comes from inside a frame callback, the wait below is skipped,
// as the thread would be waiting for itself. A second call finds m_client null and only repeats
// the wait.
void CRtspStreamBase::closeClient() {
  if (m_client) {
    m_client->setDataProc(IRtspStreamClient::DataProc());
    m_client->close();
    m_client = nullptr;
  }
  // A hand-on still running on another thread must finish before the table goes.
  while (m_inCallback.load() > 0 && m_callbackThread.load() != std::this_thread::get_id())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The counter goes up before anything else and down as the very last step, because closeClient()
// takes zero to mean that no frame is being handed on. The status is updated before the emit, so a
// user who receives the empty frame and asks status() sees the failure already.
void CRtspStreamBase::handle_frame(int, StreamSvr::CMediaFrame& frame) {
  ++m_inCallback;
  m_callbackThread.store(std::this_thread::get_id());
  RELAY_LOG(CModuleLog::levelDebug, "frame type=%c, valid=%d \n", frame.valid() ? frame.getType() : ' ',
            frame.valid() ? 1 : 0);
  onFrameStatus(frame.valid(), frame.valid() ? frame.getFrameTime() : 0.0);
  // Users learn of a failure or the end from the empty frame.
  Memory::CPacket packet = frame.valid() ? Memory::CPacket(frame.getStreamFrame()) : Memory::CPacket();
  m_table.emit(packet);
  m_callbackThread.store(std::thread::id());
  --m_inCallback;
}

// Zero means that no frame time is known yet, and time is then left untouched. Fractions are cut
// off: 12.9 seconds becomes 12.
bool CRtspStreamBase::currentTimeOf(double seconds, Infra::CTime& time) const {
  if (seconds <= 0) return false;
  time = Infra::CTime(static_cast<int64_t>(seconds));
  return true;
}

// --- live stream -------------------------------------------------------------------------------

CRtspRealStream* CRtspRealStream::getInstance(const RtspRealStreamKey& key) {
  Component::Detail::CObjectTable& table = realStreams();
  table.lock();
  // Serves only as the search key; the object inserted below is the stream itself.
  Component::Detail::key_wrapper<CRtspRealStream, RtspRealStreamKey> wanted(key);
  CRtspRealStream* stream = dynamic_cast<CRtspRealStream*>(table.find(wanted));
  if (!stream) {
    stream = new (std::nothrow) CRtspRealStream(key);
    if (stream) table.insert(stream);
  }
  table.unlock();
  return stream;
}

// The status begins as running although no session exists yet. start() accepts that value, and the
// session itself begins with the first user.
CRtspRealStream::CRtspRealStream(const RtspRealStreamKey& key)
    : m_key(key), m_lastFrameTime(0.0), m_transport("RtpOverRtsp"), m_udpBufferSize(0), m_tcpBufferSize(0),
      m_status(statusRunning), m_multicast(false) {}

CRtspRealStream::~CRtspRealStream() {
  RELAY_LOG(CModuleLog::levelInfo, "CRtspRealStream destroy \n");
  // Must happen here and not just in the base destructor: a frame arriving in between would call
  // onFrameStatus() on a part that is already gone.
  closeClient();
}

Infra::CBuildVersion CRtspRealStream::getVersion() {
  return Infra::CBuildVersion("Rtsp.MediaRealStream", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015");
}

int CRtspRealStream::status() {
  Infra::CMutexGuard guard(m_lock);
  return m_status;
}

// Adds a user and opens the session for the first one. A failed stream is refused, and a user who
// is already attached gets true without being counted again.
bool CRtspRealStream::start(const FrameProc& proc) {
  Infra::CMutexGuard guard(m_lock);
  RELAY_LOG(CModuleLog::levelInfo, "rtsp real stream start, status=%d \n", m_status);
  if (m_status != statusRunning && m_status != statusStopped) return false;
  RELAY_LOG(CModuleLog::levelInfo, "CRtspRealStream::start\n");
  if (m_table.isAttached(proc)) return true;
  // The result is used as the number of users: below 1 the attach failed, 1 means this user must
  // open the session, 2 or more means it was opened for an earlier one. Attaching comes before the
  // client starts, so the first frames already find their receiver.
  const int n = m_table.attach(proc);
  RELAY_LOG(CModuleLog::levelInfo, "CRtspRealStream::start ret=%d \n", n);
  if (n < 1) return false;
  if (n > 1) return true;
  std::string url = m_key.url;
  if (m_multicast) url += "&unicast=false";
  RELAY_LOG(CModuleLog::levelInfo, "rtsp client start, url=%s, user=%s, transport=%s\n", redactSecrets(url.c_str()).c_str(),
            m_key.userName.c_str(), m_transport.c_str());
  if (!m_client) RELAY_LOG(CModuleLog::levelError, "no rtsp client installed\n");
  // Sizes and transport are handed over only here, so a setConfig() during a session takes effect
  // when the next one opens.
  if (m_client) m_client->setRecvBufferSizes(m_udpBufferSize, m_tcpBufferSize);
  if (!m_client ||
      !m_client->start(url.c_str(), m_transport.c_str(), m_key.userName.c_str(), m_key.password.c_str())) {
    // Without this the failed user would stay counted, and the next start() would get 2 and report
    // success with no session open.
    m_table.detach(proc);
    RELAY_LOG(CModuleLog::levelError, "rtsp client start: failured!!!\n");
    return false;
  }
  m_status = statusRunning;
  RELAY_LOG(CModuleLog::levelInfo, "CRtspRealStream::start finish, state=%d \n", m_status);
  return true;
}

bool CRtspRealStream::stop(const FrameProc& proc) {
  RELAY_LOG(CModuleLog::levelInfo, "CRtspRealStream::stop  \n");
  const int n = m_table.detach(proc);
  RELAY_LOG(CModuleLog::levelInfo, "CRtspRealStream::stop ret=%d \n", n);
  // A negative result means the detach failed, a positive one that other users remain and the
  // session goes on. Only 0, the last user leaving, gets past this line.
  if (n != 0) return n > 0;
  // Called without m_lock, because an empty frame sent during the stop goes through
  // onFrameStatus(), which takes that lock.
  if (m_client) m_client->stop_session();
  Infra::CMutexGuard guard(m_lock);
  // Written after the session has ended, so that a failure noted from an empty frame in the
  // meantime is replaced by stopped, which start() accepts again.
  m_status = statusStopped;
  RELAY_LOG(CModuleLog::levelInfo, "CRtspRealStream::stop finish, state=%d \n", m_status);
  return true;
}

// A valid frame just stores its time, without the lock. An empty frame marks the stream as failed
// unless it was stopped before, since the end of a stopped stream is expected.
void CRtspRealStream::onFrameStatus(bool valid, double frameTime) {
  if (valid) {
    m_lastFrameTime.store(frameTime);
    return;
  }
  Infra::CMutexGuard guard(m_lock);
  if (m_status != statusStopped) {
    m_status = statusFailed;
    RELAY_LOG(CModuleLog::levelWarn, "Null frame \n");
  }
}

// Needs no lock, because the frame thread writes the time as an atomic value.
bool CRtspRealStream::getCurrentTime(Infra::CTime& time) { return currentTimeOf(m_lastFrameTime.load(), time); }

bool CRtspRealStream::getLastError(int& code) {
  if (!m_client) {
    RELAY_LOG(CModuleLog::levelError, "m_rtsp_client is null! \n");
    return false;
  }
  code = m_client->lastError();
  return true;
}

// Stores transport, multicast and buffer sizes for the next session. A missing "Multicast" or size
// keeps the former value, while a "Multicast" that is present but not a boolean counts as false.
bool CRtspRealStream::setConfig(const Json::Value& config) {
  Infra::CMutexGuard guard(m_lock);
  const Json::Value& trans = config.isObject() ? config["TransType"] : Json::Value::nullSingleton();
  m_transport = trans.isString() ? trans.asString() : std::string();
  if (config.isObject() && config.isMember("Multicast")) {
    const Json::Value& m = config["Multicast"];
    m_multicast = m.isBool() && m.asBool();
  }
  // Multicast needs UDP, so it cannot be combined with RTP carried inside the RTSP connection.
  if (m_transport == "RtpOverRtsp" && m_multicast) {
    RELAY_LOG(CModuleLog::levelError, "tcp transtype do not support multicast! \n");
    return false;
  }
  // The client is told of multicast through the transport name: "RtpOverUdp" with multicast on
  // becomes "MultiCast".
  if (m_transport == "RtpOverUdp" && m_multicast) m_transport = "MultiCast";
  unsigned size = 0;
  if (readUnsigned(config, "SockRecvBufSize", size)) {
    // This only warns; the size is used all the same. 8191 gives the warning, while 8192 and 0 do
    // not.
    if (size >= 1 && size <= 8191)
      RELAY_LOG(CModuleLog::levelWarn, "Maybe the m_udp_buf_size(%d) is too low, please confirm !!!\n", size);
    m_udpBufferSize = size;
  }
  if (readUnsigned(config, "TcpSockRecvBufSize", size)) {
    if (size >= 1 && size <= 8191)
      RELAY_LOG(CModuleLog::levelWarn, "Maybe the tcp sock buf(%d) too low, please confirm !\n", size);
    m_tcpBufferSize = size;
  }
  return true;
}

// --- recorded stream ---------------------------------------------------------------------------

CRtspFileStream* CRtspFileStream::create(const std::string& url, const std::string& userName,
                                         const std::string& password) {
  return new (std::nothrow) CRtspFileStream(url, userName, password);
}

// Status 0 lets start() go ahead, and 1 stands for a failed start or an ended stream.
CRtspFileStream::CRtspFileStream(const std::string& url, const std::string& userName, const std::string& password)
    : m_url(url), m_userName(userName), m_password(password), m_lastFrameTime(0), m_status(0), m_tcpBufferSize(0) {}

// Closes the client while this class is still whole, because frames call its onFrameStatus() and
// that uses m_lock.
CRtspFileStream::~CRtspFileStream() { closeClient(); }

Infra::CBuildVersion CRtspFileStream::getVersion() {
  return Infra::CBuildVersion("Rtsp.MediaFileStream", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015");
}

int CRtspFileStream::status() {
  Infra::CMutexGuard guard(m_lock);
  return m_status;
}

// Only the first user opens the session, later ones join it. Recorded streams always use RTP
// inside the RTSP connection, so no UDP buffer size is passed.
bool CRtspFileStream::start(const FrameProc& proc) {
  Infra::CMutexGuard guard(m_lock);
  if (m_status != 0) return false;
  const int n = m_table.attach(proc);
  if (n == 1) {
    if (m_client) m_client->setRecvBufferSizes(0, m_tcpBufferSize);
    if (!m_client ||
        !m_client->start(m_url.c_str(), "RtpOverRtsp", m_userName.c_str(), m_password.c_str())) {
      Infra::logTrace("%s:%d rtsp client start: failured!!!\n", __FILE__, __LINE__);
      // Blocks further calls of start() until stop() for the last user sets the status back to 0.
      m_status = 1;
      return false;
    }
  }
  return n > 0;
}

bool CRtspFileStream::stop(const FrameProc& proc) {
  {
    Infra::CMutexGuard guard(m_lock);
    const int n = m_table.detach(proc);
    // Other users remain or the detach failed, so neither the status nor the session is touched.
    if (n != 0) return n > 0;
    m_status = 0;
  }
  // Outside the lock: the client's answers come back through the hand-on, which takes it.
  if (m_client) m_client->stop_session();
  return true;
}

// Leaves the calling method with false when there is no client. The argument must be a string
// literal, because it is joined to the texts around it, and the loop that runs once makes the
// macro act as a single statement.
#define FILE_NEED_CLIENT(what)                                                                                         \
  do {                                                                                                                 \
    if (!m_client) {                                                                                                   \
      Infra::logTrace("%s:%d rtsp client " what ": failured!!!\n", __FILE__, __LINE__);                               \
      return false;                                                                                                    \
    }                                                                                                                  \
  } while (0)

// The lock is taken before the client is checked; if the macro returns early, the guard releases
// it.
bool CRtspFileStream::pause() {
  Infra::CMutexGuard guard(m_lock);
  FILE_NEED_CLIENT("pause");
  if (!m_client->pause()) {
    Infra::logTrace("%s:%d rtsp client pause: failured!!!\n", __FILE__, __LINE__);
    return false;
  }
  return true;
}

bool CRtspFileStream::play() {
  Infra::CMutexGuard guard(m_lock);
  FILE_NEED_CLIENT("play");
  if (!m_client->play()) {
    Infra::logTrace("%s:%d rtsp client play: failured!!!\n", __FILE__, __LINE__);
    return false;
  }
  return true;
}

// The client's setSpeed() gives no result to check, so true only means that the request was passed
// on.
bool CRtspFileStream::setSpeed(float speed) {
  Infra::CMutexGuard guard(m_lock);
  FILE_NEED_CLIENT("setSpeed");
  m_client->setSpeed(speed);
  return true;
}

// Accepts positions with whence 0 only; other kinds fail in the same way as a missing client.
bool CRtspFileStream::seek(int64_t offset, int whence) {
  Infra::CMutexGuard guard(m_lock);
  if (whence != 0 || !m_client) {
    Infra::logTrace("%s:%d rtsp client seek: failured!!!\n", __FILE__, __LINE__);
    return false;
  }
  m_client->seek(offset);
  return true;
}

bool CRtspFileStream::seekByTime(const Infra::CTime& time) {
  Infra::CMutexGuard guard(m_lock);
  FILE_NEED_CLIENT("seekByTime");
  m_client->seekByTime(time);
  // The current time reports the target at once, before the first frame from there arrives.
  m_lastFrameTime = static_cast<double>(time.makeTime());
  return true;
}

// Single steps are not supported, so this fails whatever the arguments are.
bool CRtspFileStream::stepFrame(int, int) {
  Infra::logTrace("%s:%d rtsp client stepFrame: failured!!!\n", __FILE__, __LINE__);
  return false;
}

// The client takes a float, which holds whole seconds exactly up to 16777216; larger offsets may
// be rounded.
bool CRtspFileStream::seekByOffset(int64_t seconds) {
  Infra::CMutexGuard guard(m_lock);
  FILE_NEED_CLIENT("seekByOffset");
  m_client->seekByOffset(static_cast<float>(seconds));
  return true;
}

// Fails until a first frame or a seekByTime() has set a time.
bool CRtspFileStream::getCurrentTime(Infra::CTime& time) {
  Infra::CMutexGuard guard(m_lock);
  return currentTimeOf(m_lastFrameTime, time);
}

// Asks the client for its scale instead of returning the value last given to setSpeed().
bool CRtspFileStream::getSpeed(float& speed) {
  Infra::CMutexGuard guard(m_lock);
  FILE_NEED_CLIENT("getSpeed");
  speed = m_client->scale();
  return true;
}

bool CRtspFileStream::getLastError(int& code) {
  Infra::CMutexGuard guard(m_lock);
  FILE_NEED_CLIENT("getLastError");
  code = m_client->lastError();
  return true;
}

// Reads only the TCP buffer size, since start() uses no other transport. The new size counts from
// the next session.
bool CRtspFileStream::setConfig(const Json::Value& config) {
  Infra::CMutexGuard guard(m_lock);
  unsigned size = 0;
  if (readUnsigned(config, "TcpSockRecvBufSize", size)) {
    if (size >= 1 && size <= 8191) Infra::logTrace("Maybe the tcp sock buf(%d) too low for vod !\n", size);
    m_tcpBufferSize = size;
  }
  return true;
}

// Runs on the client's callback and takes m_lock, so a method that holds the lock must not wait
// for a frame to come through. An empty frame sets status 1, the normal end of a recording
// included.
void CRtspFileStream::onFrameStatus(bool valid, double frameTime) {
  Infra::CMutexGuard guard(m_lock);
  if (valid) m_lastFrameTime = frameTime;
  else m_status = 1;
}

// --- factories and the component client -------------------------------------------------------------

namespace {

// A relay for the device of the calling component client: the URL made from its description by
// the installed RTSP client side, then the stream for it; none (logged) when a step fails.
Stream::IStreamSource* relayForCaller(
    const char* who, const std::function<std::string(IRtspClientProvider&, const Component::ServerInfo&)>& makeUrl,
    const std::function<Stream::IStreamSource*(const std::string&, const Component::ServerInfo&)>& make) {
  Component::ServerInfo server;
  Component::IClient* client = callingClient(server, who);
  if (!client) return nullptr;
  IRtspClientProvider* provider = g_provider.load();
  // An empty URL is the single sign of failure here. It covers a missing provider as well as a
  // makeUrl step that refused the request.
  const std::string url = provider ? makeUrl(*provider, server) : std::string();
  Stream::IStreamSource* made = nullptr;
  if (url.empty()) {
    Infra::logError("%s: get rtsp url failed!!! errer(0x%X)\n", who, static_cast<unsigned>(Infra::getLastError()));
  } else {
    made = make(url, server);
  }
  // Reached with or without a stream, so the client obtained by callingClient() is released
  // exactly once on both ways out.
  Component::releaseObject(client);
  return made;
}

// Makes a new stream for each request: unlike live streams, recordings are not shared, because
// pausing or seeking would affect the other viewers.
Stream::IStreamSource* newFileStream(const std::string& url, const Component::ServerInfo& server) {
  return CRtspFileStream::create(url, orEmpty(server.userName), orEmpty(server.password));
}

} // namespace

// Withdraws the registration, so the registry does not keep an entry for a factory that is gone.
CRtspRealStreamFactory::~CRtspRealStreamFactory() { unregisterFactory(Stream::IStreamSource::interfaceName()); }

// The lambdas capture by reference, which works because relayForCaller() runs them before it
// returns. The URL is logged with its secrets removed.
Stream::IStreamSource* CRtspRealStreamFactory::getInstance(int channel, int stream, const char* protocol) {
  return relayForCaller(
      "CRtspRealStreamFactory",
      [&](IRtspClientProvider& p, const Component::ServerInfo& server) {
        const std::string url = p.makeRealUrl(protocol, server, channel, stream);
        STREAMAPP_LOG(CModuleLog::levelInfo, "CRtspRealStreamFactory::instance, channe=%d, stream=%d, url is:%s\n",
                      channel, stream, redactSecrets(url.c_str()).c_str());
        return url;
      },
      [](const std::string& url, const Component::ServerInfo& server) -> Stream::IStreamSource* {
        // User name and password are part of the key, so callers with different logins do not
        // share a stream even for the same URL.
        return CRtspRealStream::getInstance(RtspRealStreamKey{url, orEmpty(server.userName), orEmpty(server.password)});
      });
}

CRtspFileStreamFactory::~CRtspFileStreamFactory() { unregisterFactory(Stream::IStreamSource::interfaceName()); }

// Builds a playback URL from the request's time range, channel and stream name. A missing or
// wrongly typed value falls back to an empty text or 0 instead of failing the request.
Stream::IStreamSource* CRtspFileStreamFactory::create(const Json::Value& request, const char* protocol) {
  return relayForCaller(
      "CRtspFileStreamFactory",
      [&](IRtspClientProvider& p, const Component::ServerInfo& server) {
        // Members may be looked up only in a JSON object. The empty string makes relayForCaller()
        // report the failure.
        if (!request.isObject()) return std::string();
        const Json::Value& name = request["VideoStream"];
        const Json::Value& start = request["StartTime"];
        const Json::Value& end = request["EndTime"];
        return p.makePlaybackUrl(start.isString() ? start.asCString() : "", protocol, server,
                                 request["Channel"].isInt() ? request["Channel"].asInt() : 0,
                                 name.isString() ? p.streamIndexOf(name.asCString()) : 0,
                                 end.isString() ? end.asCString() : "");
      },
      &newFileStream);
}

Stream::IStreamSource* CRtspFileStreamFactory::create(const Infra::flex_string<char>& name, const char* protocol) {
  return relayForCaller(
      "CRtspFileStreamFactory",
      [&](IRtspClientProvider& p, const Component::ServerInfo& server) {
        return p.makeFileUrl(name.c_str(), server, protocol);
      },
      &newFileStream);
}

// The increment is atomic, so clients made at the same time on different threads get different
// numbers, beginning with 1.
CRtspComponentClient::CRtspComponentClient() : m_identity(++g_clientIdentity) {}

Infra::CBuildVersion CRtspComponentClient::getVersion() {
  return Infra::CBuildVersion("CRtspComponentClient", 1, 0, 0, "$Rev$", "Jul 17 2015");
}

CRtspComponentClientFactory::~CRtspComponentClientFactory() { unregisterFactory(Component::IClient::interfaceName()); }

Component::IClient* CRtspComponentClientFactory::create(const Component::ServerInfo& server) {
  std::printf("create client component, si.ip=%s, port=%d\n", orEmpty(server.ip), server.port);
  return new (std::nothrow) CRtspComponentClient();
}

// May be called repeatedly and from several threads. The factories are static, so they outlive
// this call and stay registered until the program ends.
void initStreamAppRtspStreamSourceComponent() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppRtspStreamSourceComponent \n");
  static CRtspComponentClientFactory clients;
  static CRtspRealStreamFactory realStreams;
  static CRtspFileStreamFactory fileStreams;
  static std::once_flag once;
  // The lambda needs no capture, as the factories have static storage. A second thread waits here
  // until the registration is complete.
  std::call_once(once, [] {
    clients.registerFactory(Component::IClient::interfaceName());
    realStreams.registerFactory(Stream::IStreamSource::interfaceName());
    std::printf("real stream factory, %s:%d, iid=%s\n", __FILE__, __LINE__, Stream::IStreamSource::interfaceName());
    fileStreams.registerFactory(Stream::IStreamSource::interfaceName());
  });
}

} // namespace StreamApp
} // namespace Orvex
