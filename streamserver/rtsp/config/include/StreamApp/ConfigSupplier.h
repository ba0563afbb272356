// The configuration supplier: a component's typed view of the configuration sections. The owner
// registers one change procedure per section, then initialises the section; the supplier reads it
// from the configuration manager, delivers it as a fresh item and follows its changes.
#ifndef ORVEX_STREAMAPP_CONFIGSUPPLIER_H
#define ORVEX_STREAMAPP_CONFIGSUPPLIER_H

#include "StreamApp/ConfigItems.h"

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Memory/SharedPtr.h"

#include <json/value.h>

#include <map>
#include <set>
#include <string>

namespace Orvex {
namespace Manager {
class IConfigManager;
}

namespace StreamApp {

// (section name, the item made for this delivery); the receiver casts the item to its section's type.
typedef Infra::TFunction2<void, const char*, Memory::TSharedPtr<IConfigItems>> ConfigChangeProc;

class CConfigSupplier {
public:
  // Null when the process-wide defaults could not be offered (no configuration manager).
  static CConfigSupplier* create();
  // Detaches every section the supplier follows and frees it; change procedures are not called.
  static void destroy(CConfigSupplier* supplier);

  // 0, or -1 for an empty name or procedure. Replaces an earlier procedure of the name.
  static int attachConfigProc(CConfigSupplier* supplier, const char* name, ConfigChangeProc proc);
  // 0 when a procedure was registered under name (removed whatever it was, and the section is
  // detached from the manager); -1 otherwise.
  static int detachConfigProc(ConfigChangeProc proc, const char* name, CConfigSupplier* supplier);
  // Reads the section, follows it and delivers it once; -1 when the section's reader fails, 0
  // otherwise (also for a name that is no section).
  static int initConfig(const char* name, CConfigSupplier* supplier);

  // The defaults offered to a manager that keeps defaults: the "RTSP" tree and a "Multicast" entry
  // per channel and stream type that has an encoder. Done once per process by the first create.
  static bool offerDefaults(Manager::IConfigManager& manager);

private:
  CConfigSupplier() = default;
  ~CConfigSupplier() = default;

  typedef void (CConfigSupplier::*ApplyStep)(const Json::Value&, int&);
  struct Section {
    const char* name;
    ApplyStep apply;
  };
  static const Section* findSection(const char* name);

  int readSection(const Section& section);
  void detachSection(const char* name);

  void applyRtsp(const Json::Value& tree, int& word);
  void applyQos(const Json::Value& tree, int& word);
  void applyUserGlobal(const Json::Value& tree, int& word);
  void applyNtp(const Json::Value& tree, int& word);
  void applyMulticast(const Json::Value& tree, int& word);
  void applyRemoteChannel(const Json::Value& tree, int& word);
  void applyRemoteDevice(const Json::Value& tree, int& word);
  void applyEncode(const Json::Value& tree, int& word);

  template <class Item, class Fill>
  void applyItem(const char* name, Fill fill);
  // Calls the name's procedure with the item; false when none is registered (lock held by caller).
  bool deliver(const char* name, IConfigItems* item);
  bool hasProc(const char* name);

  Infra::CMutex m_lock;
  std::map<std::string, ConfigChangeProc> m_procs;
  // Sections attached to the manager, so that destroy leaves no observer behind.
  std::set<std::string> m_attached;

  static const Section s_sections[];
};

} // namespace StreamApp
} // namespace Orvex

#endif
