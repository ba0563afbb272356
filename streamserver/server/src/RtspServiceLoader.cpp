/*
 * Gathers the service's settings into one record, m_record, and hands it to the listeners. Values
 * come from two sides: onConfigChanged copies the watched configuration sections as they load or
 * change, and setConfig stores the numbered settings. initConfig has to finish before a listener
 * is opened through startService or Start, since it completes the record with limits, source
 * procedures and the URL mapping. From then on pushRecord sends the whole record to the running
 * session manager after a change. Connections accepted elsewhere are first judged by probeConnect
 * and then passed on by the addNew methods, which settle who closes the descriptor.
 */
#include "StreamApp/RtspServiceLoader.h"

#include "StreamApp/EventManager.h"
#include "StreamApp/HttpTalkback.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/LocalLiveStreamSource.h"
#include "StreamApp/MulticastService.h"
#include "StreamApp/OpenFileLimit.h"
#include "StreamApp/StreamSourceFactory.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/ServerSettings.h"
#include "StreamApp/StreamSource.h"
#include "StreamSvr/FrameState.h"
#include "StreamSvr/TransportStrategy.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// initConfig attaches to and loads these in this order; each name needs a matching branch in
// onConfigChanged, which ignores names it does not know.
const char* const kWatched[] = {"RTSP", "UserGlobal", "Encode", "Multicast", "NTP", "RemoteChannel"};

// The bytes come straight from a connection and need not end in a null, hence memmem with an
// explicit length. The match is case-sensitive and may lie anywhere in the data. The length must
// not be negative, as the cast would turn it into a huge one.
bool contains(const char* data, int length, const char* what) {
  return ::memmem(data, static_cast<size_t>(length), what, std::strlen(what)) != nullptr;
}

// One lock per kind, so that a slow creation of a recording source does not hold up live ones.
std::mutex g_vodLock;
std::mutex g_liveLock;

} // namespace

// The lock is held through the whole factory call, so requests for recordings create their sources
// one after another. A null id is turned away before the lock is taken.
StreamSvr::IVodStreamSource* createVodStreamSource(const char* sourceId) {
  if (!sourceId) return nullptr;
  std::lock_guard<std::mutex> g(g_vodLock);
  return CStreamSourceFactory::createVodStreamSource(sourceId);
}

StreamSvr::ILiveStreamSource* createLiveStreamSource(const char* sourceId) {
  if (!sourceId) return nullptr;
  std::lock_guard<std::mutex> g(g_liveLock);
  return CStreamSourceFactory::createLiveStreamSource(sourceId);
}

// The local static is built on the first call, and the language makes concurrent first calls wait
// for that one construction.
CRtspServiceLoader* CRtspServiceLoader::instance() {
  static CRtspServiceLoader loader;
  return &loader;
}

CRtspServiceLoader::CRtspServiceLoader() : m_encryptProcs(encryptProcCapacity) {
  // Bytes that initKtrbEncryptConfig may leave alone get a fixed value here, because setConfig
  // later compares the whole record with memcmp.
  std::memset(&m_encrypt, 0, sizeof m_encrypt);
  initKtrbEncryptConfig(m_encrypt);
  // The result may be null; initConfig tries once more and reports the failure.
  m_supplier = CConfigSupplier::create();
  StreamSvr::CTransportStrategy::globalInit(8, 1, 0, 5);
}

CRtspServiceLoader::~CRtspServiceLoader() {
  // The supplier holds callbacks bound to this object, and onConfigChanged can restart a listener,
  // so it goes before the listeners are taken down.
  if (m_supplier) CConfigSupplier::destroy(m_supplier);
  m_supplier = nullptr;
  if (m_svr) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "rtsp svr will stop...\n");
    CRtspSvr* svr = m_svr;
    m_svr = nullptr;
    CRtspSvr::stop(svr, true);
  }
  StreamSvr::CTransportStrategy::globalUninit();
  if (m_ssl) {
    m_ssl->stop(1);
    m_ssl->destroy();
    m_ssl = nullptr;
  }
}

// Returns 0 both when the listener runs and when the configuration disables the service, so a
// caller learns which from listener(). The port is chosen in rising priority: the argument, the
// RTSP section, the server setting. With 554 passed, 8554 configured and a setting of "70000", the
// setting is out of range and 8554 is used.
int CRtspServiceLoader::startService(int defaultPort) {
  if (initConfig() < 0) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "Init cfg failed\n");
    return -1;
  }
  // The encrypting sources read their settings from the sources' store, not from the loader.
  setRtspSvrConfigKTRBEncrypt(m_encrypt);
  if (!m_rtspConfig.Enable) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "rtsp service is disable\n");
    return 0;
  }
  int port = defaultPort;
  if (m_rtspConfig.Port >= 1 && m_rtspConfig.Port <= 65534) port = m_rtspConfig.Port;
  // An empty or non-numeric setting gives 0 from atoi, which the range check below drops, so it
  // needs no test of its own.
  const int chosen = std::atoi(getServerSetting(Setting::kRtspPort).c_str());
  if (chosen >= 1 && chosen <= 65534) port = chosen;
  return start(static_cast<unsigned>(port));
}

// Runs to its end once: m_configInited is set as the last step, so a failed attempt can be
// repeated while a call after success just returns 0. Both startService and Start rely on this and
// may come in either order.
int CRtspServiceLoader::initConfig() {
  if (m_configInited) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelWarn, "config has been inited \n");
    return 0;
  }
  if (!m_supplier) m_supplier = CConfigSupplier::create();
  if (!m_supplier) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "config supplier create failed\n");
    return -1;
  }
  for (const char* name : kWatched) {
    // Attaching comes before loading because the values read after this loop (m_rtspConfig,
    // m_timeZone, m_encode, m_multicast) are filled in by onConfigChanged alone. Loaded the other
    // way round, the record would be built from defaults.
    if (CConfigSupplier::attachConfigProc(m_supplier, name, ConfigChangeProc(&CRtspServiceLoader::onConfigChanged, this)) < 0) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "register config(%s) observe failed.\n", name);
      return -1;
    }
    if (CConfigSupplier::initConfig(name, m_supplier) < 0) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "init config (%s) failed.\n", name);
      return -1;
    }
  }
  m_record.rtpStartPort = m_rtspConfig.StartPort;
  m_record.rtpEndPort = m_rtspConfig.EndPort;
  // Three steps settle the limit: the configured value or 50 when it is not positive, then a
  // positive server setting in its place, then the cap by descriptors. A configured 0 with a
  // setting of "2000" and room for 476 ends as 50, 2000, 476.
  m_record.maxConnections = m_rtspConfig.MaxConnections > 0 ? m_rtspConfig.MaxConnections : defaultMaxConnections;
  // An installation may raise (or lower) the limit without a rebuild.
  const std::string limit = getServerSetting(Setting::kMaxConnections);
  if (!limit.empty() && std::atoi(limit.c_str()) > 0) m_record.maxConnections = std::atoi(limit.c_str());
  // A connection the descriptors cannot carry is better refused with 503 at its first request than
  // failed halfway for want of a file.
  const int allowed = connectionsAllowedByOpenFiles();
  if (allowed < m_record.maxConnections) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelWarn, "connection limit %d lowered to %d: the open-file limit allows no more\n",
                     m_record.maxConnections, allowed);
    m_record.maxConnections = allowed;
  }
  m_record.timeZone = m_timeZone;
  m_record.sessionTimeout = 60;
  // The lambda captures this and travels with each copy of the record, so the loader must outlive
  // the sessions that map URLs through it. The 2048 bytes bound the mapped URL, and false tells
  // the session that there is no mapping.
  m_record.session.urlMap = [this](const std::string& url, std::string& out) {
    std::vector<char> buf(2048);
    if (!mapUrl(url.c_str(), buf.data(), static_cast<int>(buf.size()))) return false;
    out = buf.data();
    return true;
  };
  m_record.session.vodProc = StreamSvr::VodStreamCreateProc(&createVodStreamSource);
  m_record.session.liveProc = StreamSvr::LiveStreamCreateProc(&createLiveStreamSource);
  m_record.session.transformatProc = StreamSvr::TransformatCreateProc(&TransformatFactory::createTransformat);
  m_record.session.eventProc = &CSessionEventHandler::handleEvent;
  m_record.svcFlag = m_encode.m_svcFlag;
  m_record.multicast = m_multicast;
  m_record.packetSize = 1460;
  Component::TComPtr<Manager::IConsole> console =
      Component::createComponentObject<Manager::IConsole>(Component::localClassID, Component::localServerInfo);
  // The console is optional: without that component the service starts all the same and merely
  // lacks the "rtsp" command.
  if (console) {
    console->registerCommand("rtsp", "rtsp operate!", Manager::IConsole::CommandProc(&CRtspServiceLoader::onConsole, this));
  }
  m_configInited = true;
  return 0;
}

// Does nothing while no listener is open; the values stay in m_record and start pushes them once
// it has one. The whole record is sent each time, so earlier changes that were only stored go
// along with it.
void CRtspServiceLoader::pushRecord() {
  if (!m_svr || !m_svr->sessionManager()) return;
  // The address kind belongs to the listener just opened, IPv6 or the IPv4 fallback, so it is read
  // again at each push and not kept from an earlier one.
  m_record.listenerKind = m_svr->addressKind();
  m_svr->sessionManager()->setConfig(m_record);
}

// The value 3 means not set. It is reported as an error but stops nothing, and the summary line is
// logged in either case.
void CRtspServiceLoader::logAuthTypes(const char* prefix) {
  if (m_record.rtspAuthType == 3 || m_record.rtspOverHttpAuthType == 3 || m_record.onvifAuthType == 3) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError,
                     "%s error! please set rtsp, http and onvif auth_type! cur auth config:rtsp=%d,http=%d,onvif=%d \n",
                     prefix, m_record.rtspAuthType, m_record.rtspOverHttpAuthType, m_record.onvifAuthType);
  }
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo,
                   "%s, rtsp_authtype=%d, onvif_auth_type=%d, http_auth_type=%d, channel_auth_type = %d\n", prefix,
                   m_record.rtspAuthType, m_record.onvifAuthType, m_record.rtspOverHttpAuthType, m_record.channelAuthType);
}

// A usable port becomes the new default, and an unusable one falls back to the last default. After
// start(8554), start(0) listens on 8554 again. A negative port handed on by restart turns into a
// very large unsigned number and takes the same fallback. m_svr is overwritten on success, so a
// running listener has to be stopped first, as restart does.
int CRtspServiceLoader::start(unsigned port) {
  if (port < 1 || port > 65534) {
    port = static_cast<unsigned>(m_defaultPort);
  } else {
    m_defaultPort = static_cast<int>(port);
  }
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "start rtsp service , port=%d, defalut port=%d\n", port, m_defaultPort);
  CRtspSvr* svr = CRtspSvr::open(NetFramework::CSockAddrStorage("::", static_cast<unsigned short>(port)));
  // The IPv4 wildcard is tried only when the IPv6 one cannot be opened, for instance on a host
  // without IPv6.
  if (!svr) svr = CRtspSvr::open(NetFramework::CSockAddrStorage("0.0.0.0", static_cast<unsigned short>(port)));
  if (!svr) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "create rtspsvr failed, port=%d.\n", port);
    return -1;
  }
  m_svr = svr;
  // This has to follow the assignment of m_svr, since pushRecord returns at once while it is null.
  pushRecord();
  logAuthTypes("CRtspServiceLoader::start");
  return 0;
}

// Without a listener this is a no-op that still returns 0. m_defaultPort is kept, so a later start
// with port 0 comes back on the same port.
int CRtspServiceLoader::stop(int force) {
  if (m_svr) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "rtsp svr will stop...\n");
    CRtspSvr* svr = m_svr;
    // The member is cleared before the shutdown begins, so that pushRecord, probeConnect and
    // addNewConnect already find no listener while the old one is stopping.
    m_svr = nullptr;
    CRtspSvr::stop(svr, force != 0);
  }
  return 0;
}

// The old listener is stopped, without force, before the new one is opened, because both may want
// the same port. When the opening fails there is no listener left and the result is -1.
int CRtspServiceLoader::restart(int port) {
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "restart rtsp service now,rtsp_port=%d\n", port);
  stop(0);
  return start(static_cast<unsigned>(port));
}

// Opens the TLS listener beside the plain one and can be called without startService, as it runs
// initConfig itself. Unlike start, it refuses a port outside 1 to 65534 and has no default to fall
// back on.
int CRtspServiceLoader::Start(const char* certificatePath, int port) {
  if (initConfig() < 0) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "Init cfg failed\n");
    return -1;
  }
  if (port < 1 || port > 65534) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "ssl svr port:%d is invalid! \n", port);
    return -1;
  }
  const char* const hosts[] = {"::", "0.0.0.0"};
  for (const char* host : hosts) {
    // This can be true on the first pass only, for a listener left from an earlier call: a
    // successful creation ends the loop, so the second host is tried with m_ssl null.
    if (m_ssl) {
      m_ssl->destroy();
      m_ssl = nullptr;
    }
    Component::IClient* client = nullptr;
    // When no factory is registered, or one of another type, the cast gives null and m_ssl stays
    // null, which is reported after both hosts have been tried.
    auto* factory = dynamic_cast<ISslSvr::IFactory*>(Component::getComponentFactory(
        ISslSvr::interfaceName(), Component::localClassID, Component::localServerInfo, client));
    if (factory) m_ssl = factory->create(certificatePath, NetFramework::CSockAddrStorage(host, static_cast<unsigned short>(port)));
    if (m_ssl) break;
  }
  if (!m_ssl) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "create SSLSvr failed, port=%d.\n", port);
    return -1;
  }
  m_sslPort = port;
  m_ssl->setConfig(m_record);
  logAuthTypes("CRtspServiceLoader::Start SSLSvr");
  return 0;
}

int CRtspServiceLoader::stopSsl(int force) {
  if (m_ssl) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "ssl rtsp svr will stop, force:%d \n", force & 0xFF);
    // The member is cleared first, so that addNewConnect stops handing over TLS connections before
    // the object is stopped and destroyed.
    ISslSvr* ssl = m_ssl;
    m_ssl = nullptr;
    ssl->stop(force);
    ssl->destroy();
  }
  return 0;
}

// Judges the first bytes of a connection accepted elsewhere: 0 means it belongs here, -1 that it
// does not, -2 that the caller should ask again with more data or later. "GET /a HTTP/1.1" without
// a blank line gives -2; with its headers complete it gives 0 when they name the tunnel type and
// -1 when neither marker is found.
int CRtspServiceLoader::probeConnect(const char* data, int length) {
  if (!data || length <= 0) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid parameter,len=%d\n", length);
    return -1;
  }
  if (length < 16) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "insufficient data in buffer,datalen=%d, less than min DataLen", length);
    return -2;
  }
  // An RTSP request is recognised by its opening alone, without waiting for the end of its
  // headers. While no listener is open the answer is -2, not a refusal, so the connection can
  // still be taken later.
  if (contains(data, length, "OPTIONS rtsp://") || contains(data, length, "DESCRIBE rtsp://")) {
    if (m_svr) return 0;
    STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "rtsp server is not ready.\n");
    return -2;
  }
  // The markers that decide about an HTTP request may stand in any header, so no verdict is given
  // before the blank line has arrived.
  if (!contains(data, length, "\r\n\r\n")) return -2;
  if (!contains(data, length, "GET /") && !contains(data, length, "POST /")) return -1;
  if (contains(data, length, "application/x-rtsp-tunnelled")) return 0;
  return contains(data, length, "/videotalk HTTP/1.1") ? 0 : -1;
}

// Sorts a socket object by its type. Once a type is accepted the descriptor is detached and the
// caller's object no longer holds it, whatever the result; on a null or unsupported socket nothing
// is detached.
int CRtspServiceLoader::addNewConnect(const std::shared_ptr<NetFramework::CSock>& sock, const char* firstBytes, int* mode) {
  if (!sock) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "AddNewConnect args Failed!\n");
    return -1;
  }
  const int kind = sock->GetType();
  // A TLS socket without a TLS listener fails this test and the next one, and so ends in the error
  // below instead of being served as a plain stream.
  if (kind == NetFramework::sockSslStream && m_ssl) {
    // The TLS listener takes its own stream object; ours keeps no descriptor afterwards.
    std::unique_ptr<NetFramework::CSslStream> ssl(new NetFramework::CSslStream);
    ssl->Attach(sock->Detach());
    return m_ssl->addNewConnect(std::move(ssl), firstBytes, mode);
  }
  if (kind == NetFramework::sockStream) return addNewConnect(sock->Detach(), firstBytes, mode);
  STREAMAPP_LOG_ID(this, CModuleLog::levelError, "addNewConnect Failed!, streamtype:%d \n", kind);
  return -1;
}

// Takes over any positive descriptor: it ends up with the session manager or is closed here, so
// the caller must not close it after a -1. A descriptor of 0 or less is refused and left
// untouched.
int CRtspServiceLoader::addNewConnect(int fd, const char* firstBytes, int* mode) {
  if (fd <= 0) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "AddNewConnect args Failed!\n");
    return -1;
  }
  if (m_svr && m_svr->sessionManager()) {
    const int rc = m_svr->sessionManager()->addNewConnect(fd, firstBytes, mode);
    // The session manager leaves a refused descriptor to its caller, which is this method.
    if (rc < 0) ::close(fd);
    return rc;
  }
  ::close(fd);
  return -1;
}

// Routes a complete "/videotalk" request to the talk service and anything else to the RTSP session
// manager. Once the arguments are accepted the descriptor is used up on each path; only the
// argument error leaves it with the caller.
int CRtspServiceLoader::addNewTalkConnect(int fd, const char* firstBytes, int length) {
  if (fd < 0 || !firstBytes || length <= 0) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "AddNewConnect args Failed!\n");
    return -1;
  }
  int rc = -1;
  if (contains(firstBytes, length, "\r\n\r\n") && contains(firstBytes, length, "/videotalk HTTP/1.1")) {
    Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<IHttpTalkbackSvrSession::IFactory*>(Component::getComponentFactory(
        IHttpTalkbackSvrSession::interfaceName(), Component::localClassID, Component::localServerInfo, client));
    IHttpTalkbackSvrSession* talk = factory ? factory->instance() : nullptr;
    if (!talk) {
      // The request may carry credentials in its URL or headers, so it is passed through
      // redactSecrets before it is logged.
      STREAMAPP_LOG_ID(this, CModuleLog::levelWarn,
                       "Component::createComponentObject<IHttpTalkbackSvrSession> error!  buf:[%s] \n",
                       redactSecrets(std::string(firstBytes, static_cast<size_t>(length)).c_str()).c_str());
      ::close(fd);
      return -1;
    }
    rc = talk->handleConnection(fd, firstBytes, length) ? 0 : -1;
    STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "talksvr init ret = %d\n", rc);
    // The session owns the descriptor and itself from here, refused or not: it closes both when it
    // ends, which may already have happened.
    return rc;
  }
  if (m_svr && m_svr->sessionManager()) {
    // The null mode means that the caller asks for no particular connection mode, so an exemption
    // from authentication is not requested on this path.
    rc = m_svr->sessionManager()->addNewConnect(fd, firstBytes, nullptr);
  }
  if (rc < 0) ::close(fd);
  return rc;
}

// Checks and stores one authentication type; field refers to the member of m_record that belongs
// to the setting. A refused value leaves the field as it was, and the unset state 3 cannot be put
// back through here.
int CRtspServiceLoader::setAuthType(int& field, const void* value, const char* name, bool push) {
  const int v = *static_cast<const int*>(value);
  // The cast lets one comparison cover both ends of the range: -1 becomes 4294967295 and is
  // refused just as 3 is.
  if (static_cast<unsigned>(v) >= 3) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "unsupport %s = %d \n", name, v);
    return -1;
  }
  field = v;
  if (push) pushRecord();
  return 0;
}

// The id decides what value must point at: an int, a single byte, the encryption record or a
// procedure object. Nothing checks this, so a wrong pairing reads foreign memory. Settings either
// push the record at once or only store their value.
int CRtspServiceLoader::setConfig(int id, const void* value) {
  if (!value) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "set config failed, invalid parameter\n");
    return -1;
  }
  switch (id) {
  case RtspSvrConfigId::RtspSvrConfigRtspAuthType:
    return setAuthType(m_record.rtspAuthType, value, "RtspSvrConfigRtspAuthType", true);
  case RtspSvrConfigId::RtspSvrConfigRtspOverHttpAuthType:
    return setAuthType(m_record.rtspOverHttpAuthType, value, "RtspSvrConfigRtspAuthType", true);
  case RtspSvrConfigId::RtspSvrConfigOnvifAuthType:
    return setAuthType(m_record.onvifAuthType, value, "RtspSvrConfigRtspAuthType", true);
  case RtspSvrConfigId::RtspSvrConfigChannelAuthType:
    return setAuthType(m_record.channelAuthType, value, "RtspSvrConfigChannelAuthType", true);
  // Keeps the pointer itself, where the other settings read what it points at; getConfig gives the
  // same pointer back.
  case RtspSvrConfigId::RtspSvrConfigOnvifPlaybackSdpProc: m_onvifPlaybackSdpProc = value; return 0;
  case RtspSvrConfigId::RtspSvrConfigStartChannel: m_startChannel = *static_cast<const int*>(value); return 0;
  case RtspSvrConfigId::RtspSvrConfigKTRBEncrypt: {
    const auto* rec = static_cast<const KTRBEncryptRecord*>(value);
    // An identical record is dropped here, so the attached procedures hear of real changes only.
    if (std::memcmp(rec, &m_encrypt, sizeof m_encrypt) != 0) {
      std::memcpy(&m_encrypt, rec, sizeof m_encrypt);
      setRtspSvrConfigKTRBEncrypt(m_encrypt); // the encrypting sources take their key from here
      const KTRBEncryptRecord* stored = &m_encrypt;
      // Dispatch comes last, so that a procedure finds the new settings in the loader and in the
      // sources' store alike. It receives a pointer to m_encrypt, not to a copy of its own.
      m_encryptProcs.dispatch(stored);
    }
    return 0;
  }
  // Stored without a push, like the buffer lengths, the message procedure and the playback flag: a
  // running session manager sees these with the next pushRecord, for instance after a change of an
  // authentication type.
  case RtspSvrConfigId::RtspSvrConfigNeedRtcp: m_record.needRtcp = *static_cast<const uint8_t*>(value); return 0;
  case RtspSvrConfigId::RtspSvrConfigTcpSndBufLen: m_record.tcpSndBufLen = *static_cast<const int*>(value); return 0;
  case RtspSvrConfigId::RtspSvrConfigTcpRcvBufLen: m_record.tcpRcvBufLen = *static_cast<const int*>(value); return 0;
  case RtspSvrConfigId::RtspSvrConfigRtspMsgProc: {
    m_rtspMsgProc = *static_cast<const RtspMsgProc*>(value);
    // Cleared first, so that setting an empty procedure removes the hook instead of installing a
    // wrapper with nothing to call.
    m_record.session.msgProc = nullptr;
    if (!m_rtspMsgProc.empty()) {
      // The lambda holds its own copy, so records already handed out keep their procedure when
      // m_rtspMsgProc is replaced later.
      const RtspMsgProc proc = m_rtspMsgProc;
      m_record.session.msgProc = [proc](const RtspMsgProcRequest* request, RtspMsgProcResult* result) {
        return proc(request, result);
      };
    }
    return 0;
  }
  case RtspSvrConfigId::RtspSvrConfigExtUrlMapProc: m_extUrlMapProc = *static_cast<const ExtUrlMapProc*>(value); return 0;
  case RtspSvrConfigId::RtspSvrConfigUdpSendStrategy: {
    const int v = *static_cast<const int*>(value);
    if (static_cast<unsigned>(v) >= 2) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "unsupport RtspSvrConfigUdpSendStrategy = %d \n", v);
      return -1;
    }
    m_record.udpSendStrategy = v;
    pushRecord();
    return 0;
  }
  case RtspSvrConfigId::RtspSvrConfigPlaybackBlock: m_record.playbackBlock = *static_cast<const uint8_t*>(value); return 0;
  case RtspSvrConfigId::RtspSvrConfigHandleLostFrame:
    // Remembered besides being applied to the frame code and the sources, because the console's -f
    // command must know whether this setting already holds the global frame flag.
    m_lostFrame = *static_cast<const uint8_t*>(value);
    StreamSvr::setGlobalFrameFlag(m_lostFrame != 0);
    setRtspSvrConfigHandleLostFrame(m_lostFrame != 0);
    return 0;
  case RtspSvrConfigId::RtspSvrConfigOnvifRecvInterval:
    m_record.onvifRecvInterval = *static_cast<const int*>(value);
    pushRecord();
    return 0;
  case RtspSvrConfigId::RtspSvrConfigSubcribeRtspState:
    m_record.subscribeRtspState = *static_cast<const int*>(value);
    pushRecord();
    return 0;
  case RtspSvrConfigId::RtspSvrConfigAuthHookProc:
    // A typed procedure, not an address in an int: the sessions call it and read its verdict.
    m_authHookProc = *static_cast<const RtspAuthHookProc*>(value);
    m_record.session.authHook = m_authHookProc;
    pushRecord();
    return 0;
  default:
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "unsupport config = %d \n", id);
    return -1;
  }
}

// The counterpart of setConfig: out must point at storage of the setting's own type. The values
// come from the loader, so they may be newer than what the session manager was last given.
int CRtspServiceLoader::getConfig(int id, void* out) {
  if (!out) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid parameter\n");
    return -1;
  }
  switch (id) {
  case RtspSvrConfigId::RtspSvrConfigRtspAuthType: *static_cast<int*>(out) = m_record.rtspAuthType; return 0;
  case RtspSvrConfigId::RtspSvrConfigRtspOverHttpAuthType: *static_cast<int*>(out) = m_record.rtspOverHttpAuthType; return 0;
  case RtspSvrConfigId::RtspSvrConfigOnvifAuthType: *static_cast<int*>(out) = m_record.onvifAuthType; return 0;
  case RtspSvrConfigId::RtspSvrConfigChannelAuthType: *static_cast<int*>(out) = m_record.channelAuthType; return 0;
  case RtspSvrConfigId::RtspSvrConfigOnvifPlaybackSdpProc: *static_cast<const void**>(out) = m_onvifPlaybackSdpProc; return 0;
  case RtspSvrConfigId::RtspSvrConfigStartChannel: *static_cast<int*>(out) = m_startChannel; return 0;
  // The caller needs room for the full 1044 bytes, and what it gets includes the key material.
  case RtspSvrConfigId::RtspSvrConfigKTRBEncrypt: std::memcpy(out, &m_encrypt, sizeof m_encrypt); return 0;
  case RtspSvrConfigId::RtspSvrConfigNeedRtcp: *static_cast<uint8_t*>(out) = m_record.needRtcp; return 0;
  case RtspSvrConfigId::RtspSvrConfigTcpSndBufLen: *static_cast<int*>(out) = m_record.tcpSndBufLen; return 0;
  case RtspSvrConfigId::RtspSvrConfigTcpRcvBufLen: *static_cast<int*>(out) = m_record.tcpRcvBufLen; return 0;
  case RtspSvrConfigId::RtspSvrConfigExtUrlMapProc: *static_cast<ExtUrlMapProc*>(out) = m_extUrlMapProc; return 0;
  case RtspSvrConfigId::RtspSvrConfigPlaybackBlock: *static_cast<uint8_t*>(out) = m_record.playbackBlock; return 0;
  case RtspSvrConfigId::RtspSvrConfigHandleLostFrame: *static_cast<uint8_t*>(out) = m_lostFrame; return 0;
  case RtspSvrConfigId::RtspSvrConfigOnvifRecvInterval: *static_cast<int*>(out) = m_record.onvifRecvInterval; return 0;
  case RtspSvrConfigId::RtspSvrConfigSubcribeRtspState: *static_cast<int*>(out) = m_record.subscribeRtspState; return 0;
  case RtspSvrConfigId::RtspSvrConfigAuthHookProc: *static_cast<RtspAuthHookProc*>(out) = m_authHookProc; return 0;
  default:
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "unsupport config = %d \n", id);
    return -1;
  }
}

int CRtspServiceLoader::attachProc(const EncryptChangeProc& proc) {
  if (proc.empty()) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid parameter\n");
    return -1;
  }
  return m_encryptProcs.attach(proc);
}

int CRtspServiceLoader::detachProc(const EncryptChangeProc& proc) {
  if (proc.empty()) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid parameter\n");
    return -1;
  }
  // The list's result is reduced to 0 or -1 here, whereas attachProc passes it on unchanged.
  return m_encryptProcs.detach(proc) < 0 ? -1 : 0;
}

int CRtspServiceLoader::addUrlMap(int channel, int subtype, const char* path) {
  if (channel < 0 || subtype < 0 || !path) return -1;
  return m_urlFilter.addUrlMap(path, channel, subtype);
}

// The external procedure goes first, and a non-zero result means that it wrote the output. With 0,
// or with no procedure set, the built-in filter decides, and its null makes the record's urlMap
// report failure.
char* CRtspServiceLoader::mapUrl(const char* requestUrl, char* output, int capacity) {
  if (!m_extUrlMapProc.empty() && m_extUrlMapProc(requestUrl, output, capacity) != 0) return output;
  return m_urlFilter.filter(this, requestUrl, output, capacity);
}

void CRtspServiceLoader::forEachMulticastService(const std::function<void(IMulticastService&)>& apply) {
  const char* const kinds[] = {"TsMulticast", "UdpMulticast"};
  for (const char* kind : kinds) {
    // The service is looked up anew on each call, so one that registers late still gets the next
    // change. A missing service costs a warning and does not keep the other from being served.
    Component::TComPtr<IMulticastService> s =
        Component::createComponentObject<IMulticastService>(Component::ClassID(kind), Component::localServerInfo);
    if (s) {
      apply(*s.get());
    } else {
      STREAMAPP_LOG_ID(this, CModuleLog::levelWarn, "Component::getComponentInstance<I%sService> failed! \n", kind);
    }
  }
}

// Called by the supplier with one section at a time, during initConfig and on later changes. Each
// branch casts the item to its own type and drops it when the type does not match, then keeps a
// copy, so nothing depends on the item afterwards.
void CRtspServiceLoader::onConfigChanged(const char* name, Memory::TSharedPtr<IConfigItems> item) {
  if (!name || !item) return;
  if (std::strcmp(name, "RTSP") == 0) {
    const auto* c = dynamic_cast<const CRtspConfig*>(item.get());
    if (!c) return;
    m_rtspConfig = *c;
    // Compared with the port last used by start. With 554 in use, a configured 8554 restarts the
    // listener and makes 8554 the default, so the same section arriving again changes nothing.
    // Before a listener exists the value is only kept, and startService picks it up. Of this
    // section, only the port acts on a running service.
    if (c->Port >= 1 && c->Port <= 65534 && c->Port != m_defaultPort) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "new rtsp port=%d, old rtsp port=%d\n", c->Port, m_defaultPort);
      if (m_svr) restart(c->Port);
    }
  } else if (std::strcmp(name, "UserGlobal") == 0) {
    if (const auto* c = dynamic_cast<const CUserGlobalConfig*>(item.get())) m_userGlobal = *c;
  } else if (std::strcmp(name, "Encode") == 0) {
    const auto* c = dynamic_cast<const CEncodeConfig*>(item.get());
    if (!c) return;
    // Worked out before the copy below, after which the two flags would be equal and no change
    // could be seen.
    const bool changed = c->m_svcFlag != m_encode.m_svcFlag;
    m_encode = *c;
    if (changed) {
      m_record.svcFlag = c->m_svcFlag;
      pushRecord();
    }
  } else if (std::strcmp(name, "NTP") == 0) {
    if (const auto* c = dynamic_cast<const CNtpConfig*>(item.get())) m_timeZone = c->TimeZone;
  } else if (std::strcmp(name, "Multicast") == 0) {
    const auto* c = dynamic_cast<const CMulticastConfig*>(item.get());
    if (!c) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid multicast configuration\n");
      return;
    }
    // An unchanged section ends here, which spares the session manager and both multicast services
    // a needless update.
    if (*c == m_multicast) return;
    m_multicast = *c;
    // Before the first listener exists, initConfig copies the section into the record itself. The
    // multicast services are told in either case, since they do not depend on the listener.
    if (m_svr) {
      m_record.multicast = m_multicast;
      pushRecord();
    }
    forEachMulticastService([this](IMulticastService& s) { s.updateMulticastConfig(m_multicast); });
  } else if (std::strcmp(name, "RemoteChannel") == 0) {
    const auto* c = dynamic_cast<const CRemoteChannelsConfig*>(item.get());
    if (!c) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid RemoteChannel configuration\n");
      return;
    }
    if (*c == m_remoteChannels) return;
    m_remoteChannels = *c;
    // The remote channels are not part of the session record, so only the multicast services are
    // told and nothing is pushed.
    forEachMulticastService([this](IMulticastService& s) { s.updateRemoteChannels(m_remoteChannels); });
  }
}

// Prints the loader's own values, including those stored but not yet pushed, so a running session
// manager may still be working with older ones.
void CRtspServiceLoader::dumpConfig() {
  std::printf("RtspSvrConfigStartChannel: %d \n", m_startChannel);
  // The key itself is never printed.
  std::printf("RtspSvrConfigKTRBEncrypt  : Level=%d, Alg=%d, keyType=%d, psklen=%d, dataUnvarnished=%d \n",
              m_encrypt.Level, m_encrypt.Alg, m_encrypt.keyType, m_encrypt.psklen, m_encrypt.dataUnvarnished & 0xFF);
  std::printf("RtspSvrConfigNeedRtcp     : %d \n", m_record.needRtcp);
  std::printf("RtspSvrConfigTcpSndBufLen : %d \n", m_record.tcpSndBufLen);
  std::printf("RtspSvrConfigTcpRcvBufLen : %d \n", m_record.tcpRcvBufLen);
  std::printf("RtspSvrConfigRtspAuthType        (None-0, Basic-1, Digest-2) : %d \n", m_record.rtspAuthType);
  std::printf("RtspSvrConfigRtspOverHttpAuthType(None-0, Basic-1, Digest-2) : %d \n", m_record.rtspOverHttpAuthType);
  std::printf("RtspSvrConfigOnvifAuthType       (None-0, Basic-1, Digest-2) : %d \n", m_record.onvifAuthType);
  std::printf("RtspSvrConfigRtspMsgProc   : empty(%d) \n", m_rtspMsgProc.empty() ? 1 : 0);
  std::printf("RtspSvrConfigExtUrlMapProc : empty(%d) \n", m_extUrlMapProc.empty() ? 1 : 0);
  std::printf("RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1): %d \n", m_record.udpSendStrategy);
  std::printf("RtspSvrConfigOnvifPlaybackSdpProc: %p \n", m_onvifPlaybackSdpProc);
  std::printf("RtspSvrConfigPlaybackBlock(NotUsed-0, Used-1):  %d \n", m_record.playbackBlock);
  std::printf("RtspSvrConfigHandleLostFrame:   %d \n", m_lostFrame);
  std::printf("RtspSvrConfigOnvifRecvInterval: %d \n", m_record.onvifRecvInterval);
  std::printf("RtspSvrConfigSubcribeRtspState: %#x \n", static_cast<unsigned>(m_record.subscribeRtspState));
  std::printf("RtspSvrConfigChannelAuth         (Close-0, Unclose-else)    : %d \n", m_record.channelAuthType);
  std::printf("RtspSvrConfigAuthHookProc : %p \n", reinterpret_cast<void*>(m_authHookProc));
  std::fflush(stdout);
}

// args[0] is the option and its values follow. Only the character after the dash is looked at, so
// "-config" acts like "-c"; an unknown letter does nothing, and a missing or malformed option
// prints the usage.
void CRtspServiceLoader::onConsole(const std::vector<std::string>& args) {
  if (args.empty() || args[0].size() < 2 || args[0][0] != '-') {
    std::printf("----------------------------------------------------------------\n");
    std::printf("rtsp command usage:\n");
    std::printf("rtsp -p [file] [function] : Open file or funtion print \n");
    std::printf("rtsp -v                   : Show streamsvr and streamapp version  \n");
    std::printf("rtsp -s [stream]          : Open [stream] print, stream support [live][vod][evod][talksink] \n");
    std::printf("rtsp -l [level]           : Set log print level(Default level info, 2-debug, 4-info, 5-warn, 6-error) \n");
    std::printf("rtsp -c                   : Dump rtsp config  \n");
    std::printf("rtsp -w [content] [direct]: Save stream file, content[cam/realmonitor?...] direct[/home]\n");
    std::printf("rtsp -b [choice]\t\t  : Begin or end save stream file, 1---begin, other---end\n");
    std::printf("rtsp -f [arg]             : eg: rtsp -f open:  opend fstat debug \n");
    std::printf("                                rtsp -f close: close fstat debug \n");
    std::printf("                                rtsp -f /home: directory[/home] will create a file to write fstat, directory[//] will close to write \n");
    std::printf("                                rtsp -f 20 20 40 40 50 60: set the threshold of fstat \n");
    std::fflush(stdout);
    return;
  }
  const size_t values = args.size() - 1;
  // Missing values become empty strings, so the branches below can test v1 and v2 without checking
  // the count.
  const std::string v1 = values >= 1 ? args[1] : std::string();
  const std::string v2 = values >= 2 ? args[2] : std::string();
  switch (args[0][1]) {
  case 'p':
    std::printf("__FUNCTION__=%s, argc=%d, \n", "Orvex::StreamApp::CRtspServiceLoader::onConsole", static_cast<int>(args.size()));
    // Each name is cut to 63 characters. A bare "-p" therefore clears both filters.
    m_debugFile = v1.substr(0, 63);
    m_debugProc = v2.substr(0, 63);
    std::printf("Debugfile=%s, Debugproc=%s \n", m_debugFile.c_str(), m_debugProc.c_str());
    break;
  case 's':
    if (v1.empty()) {
      std::printf("close stream print. \n");
      m_debugFile.clear();
    } else {
      std::printf("stream = %s \n", v1.c_str());
      // A name that is none of these four leaves the earlier file filter in place.
      if (v1 == "live") m_debugFile = "LocalLiveStreamSource.cpp";
      else if (v1 == "vod") m_debugFile = "LocalVodStreamSource.cpp";
      else if (v1 == "talksink") m_debugFile = "LocalOnvifTalkStreamSink.cpp";
      else if (v1 == "evod") m_debugFile = "QZEncryptVodStreamSource.cpp";
    }
    break;
  case 'l': {
    // A missing or non-numeric level becomes 0, which the range check ignores, so the current
    // level stays.
    const int level = std::atoi(v1.c_str());
    if (level >= 2 && level <= 6) {
      std::printf("loglevel = %d. \n", level);
      CModuleLog::instance()->setLevel(level);
    }
    break;
  }
  case 'c': dumpConfig(); break;
  case 'w':
    // The console takes the content first and the directory second, while SetWriteConfig expects
    // them the other way round.
    if (!CStreamSource::SetWriteConfig(v2.c_str(), v1.c_str())) STREAMAPP_LOG_ID(this, CModuleLog::levelError, "Args error\n");
    break;
  // Only an exact "1" begins saving; anything else, including no value at all, ends it.
  case 'b': CStreamSource::SetWriteOption(v1 == "1" ? 1 : 0); break;
  case 'f':
    if (values < 1 || values > 7) break;
    if (v1 == "open") {
      // When setting 23 has already switched the global flag on, it is left alone here and below,
      // so that ending the debug output does not switch off the lost-frame handling.
      if (!m_lostFrame) StreamSvr::setGlobalFrameFlag(true);
      StreamSvr::CFrameState::loadConfig(0, "on");
    } else if (v1 == "close") {
      if (!m_lostFrame) StreamSvr::setGlobalFrameFlag(false);
      StreamSvr::CFrameState::loadConfig(0, nullptr);
    } else if (v1[0] == '/') {
      StreamSvr::CFrameState::loadConfig(1, v1.c_str());
    } else {
      std::string joined;
      // Builds exactly seven fields parted by bars, with 0 for each one missing or unusable: "-f
      // 20 20 40 40 50 60" gives "20|20|40|40|50|60|0". The index starts at 1 because args[0] is
      // the option.
      for (size_t i = 1; i <= 7; ++i) {
        const std::string v = i <= values ? args[i] : std::string();
        // atoi alone would read "20ms" as 20, so a value must consist of digits throughout; "20ms"
        // and "-5" both become 0.
        const bool positive = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos && std::atoi(v.c_str()) > 0;
        if (i > 1) joined += "|";
        joined += positive ? v : "0";
      }
      StreamSvr::CFrameState::loadConfig(2, joined.c_str());
    }
    break;
  default: break;
  }
  std::fflush(stdout);
}

} // namespace StreamApp
} // namespace Orvex
