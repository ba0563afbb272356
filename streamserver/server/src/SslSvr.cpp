#include "StreamApp/SslSvr.h"

#include "Infra/Error.h"
#include "StreamApp/RtspLog.h"

#include <cstring>
#include <vector>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {
const char kNoSsl[] = "The NetFramework version is not support ssl!\n";
}

bool ISslSvr::setConfig(const RtspSvrSessionRecord&) {
  Infra::setLastError(Component::errorNotImplemented);
  return false;
}

bool ISslSvr::stop(int) {
  Infra::setLastError(Component::errorNotImplemented);
  return false;
}

int ISslSvr::addNewConnect(std::unique_ptr<NetFramework::CSslStream>, const char*, int*) {
  Infra::setLastError(Component::errorNotImplemented);
  return -1;
}

// ---- CSslSessionManager ----

CSslSessionManager::CSslSessionManager() { STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "create sslsession manager\n"); }

CSslSessionManager::~CSslSessionManager() { STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "destory sslsession manager\n"); }

int CSslSessionManager::addNewConnect(std::unique_ptr<NetFramework::CSslStream> sock, const char* firstBytes, int*) {
  const int length = firstBytes ? static_cast<int>(std::strlen(firstBytes)) : 0;
  if (!sock || length > CSessionManager::requestBufferSize) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "addNewConnect failed!len: %d\n", length);
    return -1;
  }
  // Without TLS a session on this socket would answer in the clear a client that believes it is
  // encrypted: refused.
  STREAMAPP_LOG_ID(this, CModuleLog::levelError, "%s", kNoSsl);
  STREAMAPP_LOG_ID(this, CModuleLog::levelError, "sock recv failed, fd:%d \n", sock->GetHandle());
  return -1;
}

int CSslSessionManager::collect(CSvrSessionBase* session) {
  if (!session) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "collect session[%p] to queue\n", static_cast<void*>(session));
    return -1;
  }
  m_collected.add(session);
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "SslSessionManager::collect, session=%p\n", static_cast<void*>(session));
  return 0;
}

int64_t CSslSessionManager::handle_timeout(long id) {
  if (id != m_timer) return 0;
  if (m_collected.sweep() && m_state.load() == CSessionManager::stateClosing) cleanup();
  return 0;
}

void CSslSessionManager::setConfig(const RtspSvrSessionRecord&) {
  const int state = m_state.load();
  if (state != CSessionManager::stateRunning) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "session status(%d) is invalid \n", state);
    return;
  }
  if (m_timer == 0) {
    m_timer = SetTimer(1000000);
    m_collected.resetTicks();
  }
}

void CSslSessionManager::stop(bool) {
  m_state = CSessionManager::stateStopping;
  if (m_collected.size() == 0) {
    cleanup();
  } else {
    m_state = CSessionManager::stateClosing;
    if (m_timer == 0) m_timer = SetTimer(1000000);
  }
}

void CSslSessionManager::cleanup() {
  std::lock_guard<std::mutex> g(m_closeLock);
  if (m_state.load() == CSessionManager::stateCleaned) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelWarn, "sslsession manager is cleanup \n");
    return;
  }
  m_state = CSessionManager::stateCleaned;
  if (m_timer != 0) KillTimer(m_timer);
  Close();
}

int CSslSessionManager::handle_close(NetFramework::CNetHandler*) {
  m_collected.deleteAll();
  delete this;
  return -1;
}

// ---- CSslSvr ----

CSslSvr::CSslSvr() : m_acceptor(new NetFramework::CSslAcceptor), m_manager(new CSslSessionManager) {
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "create CSslSvr\n");
}

CSslSvr::~CSslSvr() {
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "destory CSslSvr \n");
  if (CSslSessionManager* m = m_manager) {
    m_manager = nullptr;
    m->stop(true);
  }
  m_acceptor->Close();
}

void CSslSvr::destroy() { Close(); }

Infra::CBuildVersion CSslSvr::getVersion() { return Infra::CBuildVersion("CSslSvr", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015"); }

int CSslSvr::setCertificate(NetFramework::CSslAcceptor&, const char*) {
  STREAMAPP_LOG(CModuleLog::levelWarn, "%s", kNoSsl);
  return -1;
}

int CSslSvr::openAcceptor(NetFramework::CSslAcceptor&, const NetFramework::CSockAddr&) {
  STREAMAPP_LOG(CModuleLog::levelWarn, "%s", kNoSsl);
  return -1;
}

bool CSslSvr::setConfig(const RtspSvrSessionRecord& record) {
  RtspSvrSessionRecord copy = record;
  copy.listenerKind = m_addrKind;
  if (m_manager) m_manager->setConfig(copy);
  return true;
}

bool CSslSvr::stop(int force) {
  RemoveSock(*m_acceptor);
  if (CSslSessionManager* m = m_manager) {
    m_manager = nullptr;
    m->stop(force != 0);
  }
  return true;
}

int CSslSvr::addNewConnect(std::unique_ptr<NetFramework::CSslStream> sock, const char* firstBytes, int* mode) {
  return m_manager ? m_manager->addNewConnect(std::move(sock), firstBytes, mode) : -1;
}

int CSslSvr::handle_input(int) {
  // A TLS stream cannot be made here: whatever waits is taken off the queue and dropped.
  NetFramework::CSockStream dropped;
  m_acceptor->Accept(dropped);
  STREAMAPP_LOG_ID(this, CModuleLog::levelWarn, "%s", kNoSsl);
  return 0;
}

int CSslSvr::handle_close(NetFramework::CNetHandler*) {
  delete this;
  return -1;
}

// ---- CSslSvrFactory ----

CSslSvrFactory::CSslSvrFactory() { registerFactory(ISslSvr::interfaceName()); }

CSslSvrFactory::~CSslSvrFactory() { unregisterFactory(ISslSvr::interfaceName()); }

ISslSvr* CSslSvrFactory::create(const char* certificatePath, const NetFramework::CSockAddrStorage& addr) {
  if (!certificatePath) {
    STREAMAPP_LOG(CModuleLog::levelError, "create sslsvr failed, pempath invalid.\n");
    return nullptr;
  }
  CSslSvr* svr = new CSslSvr;
  const unsigned short port = addr.GetPort();
  int rc = CSslSvr::setCertificate(*svr->m_acceptor, certificatePath);
  if (rc == 0) {
    NetFramework::CSockAddrStorage any;
    if (addr.Kind() == 1) {
      svr->m_addrKind = 1;
      any = NetFramework::CSockAddrStorage("0.0.0.0", port);
    } else {
      svr->m_addrKind = 2;
      any = NetFramework::CSockAddrStorage("::", port);
    }
    rc = CSslSvr::openAcceptor(*svr->m_acceptor, any);
  }
  if (rc != 0) {
    STREAMAPP_LOG_ID(svr, CModuleLog::levelError, "open ssl listen failed, port:%d\n", port);
    svr->Close();
    return nullptr;
  }
  svr->RegisterSock(*svr->m_acceptor, NetFramework::NET_MASK_INPUT);
  return svr;
}

void initStreamAppSSlSvrComponent() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppSSlSvrComponent \n");
  static CSslSvrFactory factory;
  (void)factory;
}

} // namespace StreamApp
} // namespace Orvex
