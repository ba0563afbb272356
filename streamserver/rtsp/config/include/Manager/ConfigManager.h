// The configuration manager: every configuration section the streaming server's components ask for,
// built in code, and one observer per section name for those that follow changes.
#ifndef ORVEX_MANAGER_CONFIGMANAGER_H
#define ORVEX_MANAGER_CONFIGMANAGER_H

#include "Component/Component.h"
#include "Infra/Function.h"
#include "Infra/Mutex.h"

#include <json/value.h>

#include <atomic>
#include <map>
#include <string>

namespace Orvex {
namespace Manager {

// Called with the section tree and a word that carries nothing (always 0).
typedef Infra::TFunction2<void, const Json::Value&, int&> ConfigObserver;

class IConfigManager : public Component::IUnknown {
public:
  static const char* interfaceName() { return "ConfigManager"; }

  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IConfigManager* create() = 0;
  };

  // Fills tree with the section; members of the same name are replaced, others stay.
  virtual bool getConfig(const char* name, Json::Value& tree) = 0;
  virtual bool getDefault(const char* name, Json::Value& tree) = 0;
  virtual bool setDefault(const char* name, const Json::Value& tree) = 0;
  // One observer per name; a later one replaces the earlier.
  virtual bool attach(const char* name, ConfigObserver observer) = 0;
  // Removes the name's observer whatever observer is passed; false when none was attached.
  virtual bool detach(const char* name, ConfigObserver observer, int reserved) = 0;
  // Not provided by the compiled-in manager: last error 0x10030010, false.
  virtual bool queryConfig(const char* name, Json::Value& tree);
};

// Relays delivered changes to the manager, one relay per section name.
class CConfigSignal {
public:
  typedef Infra::TFunction2<void, const char*, const Json::Value&> Relay;

  CConfigSignal() = default;
  CConfigSignal(const CConfigSignal&) = delete;
  CConfigSignal& operator=(const CConfigSignal&) = delete;

  // -1 (logged) for an empty relay.
  int registerRelay(const char* name, Relay relay);
  int unregisterRelay(const char* name, Relay relay);
  // Calls the relay of the name; false when none is registered.
  bool deliver(const char* name, const Json::Value& tree);

  void setActive(bool on) { m_active.store(on ? 1 : 0); }
  // Waits until no delivery runs, unless the caller is the delivering thread itself.
  void waitIdle();
  int registrationCount() const { return m_count.load(); }

private:
  Infra::CMutex m_lock;
  std::map<std::string, Relay> m_relays;
  std::atomic<uint8_t> m_active{0};
  std::atomic<int> m_busy{0}; // deliveries running
  std::atomic<int32_t> m_count{0};
};

class MyConfigManager : public IConfigManager {
public:
  // The one process-wide manager, built on first use and destroyed at exit.
  static MyConfigManager* instance();

  void destroy() override {} // lives until process exit
  Infra::CBuildVersion getVersion() override;
  bool getConfig(const char* name, Json::Value& tree) override;
  bool getDefault(const char* name, Json::Value& tree) override;
  bool setDefault(const char* name, const Json::Value& tree) override;
  bool attach(const char* name, ConfigObserver observer) override;
  bool detach(const char* name, ConfigObserver observer, int reserved) override;

  // Delivers a changed section to its observer through the change signal; false when nobody
  // follows the name. Nothing in the server changes a section while it runs.
  bool deliverChange(const char* name, const Json::Value& tree);

  ~MyConfigManager() override;

private:
  MyConfigManager();
  void relay(const char* name, const Json::Value& tree);

  CConfigSignal* m_signal;
  Infra::CMutex m_lock;
  std::map<std::string, ConfigObserver> m_observers;
};

class MyConfigManagerFactory : public IConfigManager::IFactory {
public:
  MyConfigManagerFactory();
  ~MyConfigManagerFactory() override;
  const char* getClassID() override { return "Local"; }
  // The same manager for every request, with a reference for the caller.
  IConfigManager* create() override;
};

// Registers the manager's factory once per process.
void registerConfigManager();

// The registered manager, empty when none is registered.
Component::TComPtr<IConfigManager> getConfigManager();

} // namespace Manager
} // namespace Orvex

#endif
