// The streaming application's face: the "StreamApp" component, whose every operation goes to the RTSP
// service loader, and the registration of the application's components.
#ifndef ORVEX_STREAMAPP_STREAMAPP_H
#define ORVEX_STREAMAPP_STREAMAPP_H

#include "Component/Component.h"
#include "NetFramework/Sock.h"

#include <memory>

namespace Orvex {
namespace StreamApp {

class IStreamApp : public Component::IUnknown {
public:
  static const char* interfaceName() { return "StreamApp"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IStreamApp* create() = 0;
  };
  // The interface's own bodies (operations an implementation does not provide) set the last error
  // 0x10030010 and return 0 or false.
  virtual int StartSvr(int defaultPort);
  virtual int addUrlMap(int channel, int subtype, const char* path, int reserved);
  virtual int probeConnect(const char* data, int length);
  virtual int addNewConnect(const std::shared_ptr<NetFramework::CSock>& sock, const char* firstBytes, int reserved,
                            int* mode);
  virtual int addNewConnect(int fd, const char* firstBytes, int reserved, int* mode);
  virtual int addNewTalkConnect(int fd, const char* firstBytes, int length);
  virtual bool setConfig(int id, const void* value);
  virtual int reserved15(int a, int b);
  virtual bool getConfig(int id, void* out);
  virtual int StopSvr(int force);
  virtual int StartSslSvr(const char* certificatePath, int port);
  virtual bool StopSslSvr(int force);
  virtual int reserved20();
};

class CStreamApp : public IStreamApp {
public:
  static CStreamApp* instance();
  void destroy() override {} // lives for the whole process
  Infra::CBuildVersion getVersion() override;
  int StartSvr(int defaultPort) override;
  int addUrlMap(int channel, int subtype, const char* path, int reserved) override;
  int probeConnect(const char* data, int length) override;
  int addNewConnect(const std::shared_ptr<NetFramework::CSock>& sock, const char* firstBytes, int reserved,
                    int* mode) override;
  int addNewConnect(int fd, const char* firstBytes, int reserved, int* mode) override;
  int addNewTalkConnect(int fd, const char* firstBytes, int length) override;
  bool setConfig(int id, const void* value) override;
  int reserved15(int, int) override { return 0; }
  bool getConfig(int id, void* out) override;
  int StopSvr(int force) override;
  int StartSslSvr(const char* certificatePath, int port) override;
  bool StopSslSvr(int force) override;

  class CFactory : public IStreamApp::IFactory {
  public:
    CFactory();
    ~CFactory() override;
    const char* getClassID() override { return "Local"; }
    IStreamApp* create() override;
  };

private:
  CStreamApp() = default;
};

// Registers the application's component factories, each once per process.
void InitStreamAppComponentLibrary();

// When FERRIN_LIVE_LOOP names a recording, registers encoders that loop it as the local live channel
// (a frame every FERRIN_LIVE_LOOP_INTERVAL_MS, default 40 ms); a machine without the device's encoders
// can then serve live requests. False, nothing registered, when the variable is unset.
bool registerLiveLoopFromEnvironment();

// The start-up of the Ferrin program after its thread pool: registrations, the authentication types
// from the settings, and the RTSP service on the configured port. 0 when the service runs; -1 also
// when logins are asked for and the accounts file is one that others could have written.
int startStreamServer(int defaultPort);

} // namespace StreamApp
} // namespace Orvex

#endif
