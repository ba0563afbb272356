// The RTSP-over-TLS listener. The network framework carries no TLS, so the listener cannot be
// opened: its creation reports that and fails, and connections of the TLS stream kind are refused
// rather than served in the clear.
#ifndef ORVEX_STREAMAPP_SSLSVR_H
#define ORVEX_STREAMAPP_SSLSVR_H

#include "Component/Component.h"
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"
#include "StreamApp/RtspSvr.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

namespace Orvex {
namespace StreamApp {

class ISslSvr : public Component::IUnknown {
public:
  static const char* interfaceName() { return "ISslSvr"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual ISslSvr* create(const char* certificatePath, const NetFramework::CSockAddrStorage& addr) = 0;
  };
  // The interface's own bodies set the last error 0x10030010 and fail.
  virtual bool setConfig(const RtspSvrSessionRecord& record);
  virtual bool stop(int force);
  virtual int addNewConnect(std::unique_ptr<NetFramework::CSslStream> sock, const char* firstBytes, int* mode);
};

class CSslSessionManager : public NetFramework::CNetHandler, public IRtspSessionManager {
public:
  enum { deleteAfterTicks = 3 };
  CSslSessionManager();
  int addNewConnect(std::unique_ptr<NetFramework::CSslStream> sock, const char* firstBytes, int* mode);
  int collect(CSvrSessionBase* session) override;
  void setConfig(const RtspSvrSessionRecord& record);
  void stop(bool force);
  int64_t handle_timeout(long id) override;
  int handle_close(NetFramework::CNetHandler* self) override;
  int state() const { return m_state.load(); }

private:
  ~CSslSessionManager() override;
  void cleanup();
  CCollectQueue m_collected{deleteAfterTicks};
  std::atomic<long> m_timer{0}; // set on the caller's thread, read by the timer's calls
  std::atomic<int> m_state{CSessionManager::stateRunning};
  std::mutex m_closeLock;
};

class CSslSvr : public NetFramework::CNetHandler, public ISslSvr {
public:
  CSslSvr();
  void destroy() override;
  Infra::CBuildVersion getVersion() override;
  bool setConfig(const RtspSvrSessionRecord& record) override;
  bool stop(int force) override;
  int addNewConnect(std::unique_ptr<NetFramework::CSslStream> sock, const char* firstBytes, int* mode) override;
  int handle_input(int fd) override;
  int handle_close(NetFramework::CNetHandler* self) override;

  // The two steps a TLS acceptor needs; both fail with this network framework.
  static int setCertificate(NetFramework::CSslAcceptor& acceptor, const char* path);
  static int openAcceptor(NetFramework::CSslAcceptor& acceptor, const NetFramework::CSockAddr& addr);

  int m_addrKind = 1;

private:
  friend class CSslSvrFactory;
  ~CSslSvr() override;
  std::unique_ptr<NetFramework::CSslAcceptor> m_acceptor;
  CSslSessionManager* m_manager;
};

class CSslSvrFactory : public ISslSvr::IFactory {
public:
  CSslSvrFactory();
  ~CSslSvrFactory() override;
  const char* getClassID() override { return "Local"; }
  ISslSvr* create(const char* certificatePath, const NetFramework::CSockAddrStorage& addr) override;
};

// Registers the "ISslSvr" factory once per process.
void initStreamAppSSlSvrComponent();

} // namespace StreamApp
} // namespace Orvex

#endif
