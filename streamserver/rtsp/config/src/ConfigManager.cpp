/*
 * Builds each configuration section in code when it is asked for, by looking its name up in a
 * table of writer functions that fill the caller's tree. A change takes another path:
 * deliverChange hands it to the signal, which finds the relay of the name and calls back into the
 * manager, which calls the observer. Signal and manager each have a lock, and the signal releases
 * its own before the relay takes the manager's. Components reach the one manager through its
 * factory, so registerConfigManager has to run before getConfigManager can find it.
 */
#include "Manager/ConfigManager.h"

#include "StreamApp/ServerSettings.h"

#include "Infra/Error.h"
#include "Infra/Log.h"
#include "Infra/Thread.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace Orvex {
namespace Manager {

namespace {

// Deliveries running on this thread; a detach from inside an observer must not wait for itself.
thread_local int t_delivering = 0;

// A tree of the wanted kind: members go into an object (or a null tree), elements into an array.
void makeObject(Json::Value& tree) {
  // An object is kept so that the caller's other members survive; a text or an array is reset to
  // null, which turns into an object at the first named member.
  if (!tree.isNull() && !tree.isObject()) tree = Json::Value(Json::nullValue);
}
void makeArray(Json::Value& tree) {
  if (!tree.isNull() && !tree.isArray()) tree = Json::Value(Json::nullValue);
}

void writeRtsp(Json::Value& tree) {
  makeObject(tree);
  tree["Enable"] = true;
  tree["Port"] = 14988;
  // RTP is replaced as a whole: a caller's own members inside it are lost, while top-level ones
  // such as MaxConnections stay.
  Json::Value rtp(Json::objectValue);
  rtp["StartPort"] = 40000;
  rtp["EndPort"] = 50000;
  tree["RTP"] = rtp;
}

void writeQos(Json::Value& tree) {
  makeObject(tree);
  tree["LiveVideo"] = 1;
}

void writeUserGlobal(Json::Value& tree) {
  makeObject(tree);
  tree["OnvifLoginCheck"] = true;
}

Json::Value multicastEntry(const char* localAddr, const char* group, int port) {
  Json::Value e(Json::objectValue);
  e["Enable"] = true;
  e["Channel"] = 1;
  e["StreamType"] = "Main";
  e["IPType"] = "IPV4";
  e["LocalAddr"] = localAddr;
  e["MulticastAddr"] = group;
  e["Port"] = port;
  e["TTL"] = 5;
  return e;
}

// Writes no UDP table; one already in the caller's tree stays.
void writeMulticast(Json::Value& tree) {
  makeObject(tree);
  Json::Value rtp(Json::arrayValue);
  rtp.append(multicastEntry("192.168.1.108", "239.0.1.0", 6000));
  Json::Value ts(Json::arrayValue);
  // An administratively scoped group: the stream stays inside the site.
  ts.append(multicastEntry("192.168.1.109", "239.0.2.0", 7000));
  tree["RTP"] = rtp;
  tree["TS"] = ts;
}

void writeRemoteChannel(Json::Value& tree) {
  makeArray(tree);
  Json::Value e(Json::objectValue);
  e["Enable"] = true;
  e["Device"] = StreamApp::getServerSetting(StreamApp::Setting::kRemoteChannelDevice);
  e["Channel"] = 1;
  // Sets element 0 only; further elements of a caller's array are left as they are.
  tree[0] = e;
}

void writeRemoteDevice(Json::Value& tree) {
  makeObject(tree);
  Json::Value d(Json::objectValue);
  // The account and the address are the installation's, not the program's.
  d["UserName"] = StreamApp::getServerSetting(StreamApp::Setting::kRemoteUser);
  d["Password"] = StreamApp::getServerSetting(StreamApp::Setting::kRemotePassword);
  d["Address"] = StreamApp::getServerSetting(StreamApp::Setting::kRemoteAddress);
  d["Port"] = 554;
  d["ProtocolType"] = "Orvex3";
  // The member name is the device's name, which a remote channel's Device must match to refer to
  // it.
  tree["fds"] = d;
}

void writeEncode(Json::Value& tree) {
  makeArray(tree);
  Json::Value stream(Json::objectValue);
  stream["VideoEnable"] = true;
  stream["AudioEnable"] = true;
  Json::Value main(Json::arrayValue);
  main.append(stream);
  Json::Value extra(Json::arrayValue);
  extra.append(stream);
  Json::Value channel(Json::objectValue);
  channel["MainFormat"] = main;
  channel["ExtraFormat"] = extra;
  tree[0] = channel;
}

// For a section that is known but has no values: getConfig returns true with the tree untouched,
// whereas an unknown name is logged and gives false.
void writeNothing(Json::Value&) {}

struct SectionWriter {
  const char* name;
  void (*write)(Json::Value&);
};

// A new section needs a writer and an entry here; getConfig compares names exactly, including
// case.
const SectionWriter kSections[] = {
    {"RTSP", &writeRtsp},
    {"Qos", &writeQos},
    {"UserGlobal", &writeUserGlobal},
    {"Multicast", &writeMulticast},
    {"RemoteChannel", &writeRemoteChannel},
    {"RemoteDevice", &writeRemoteDevice},
    {"Encode", &writeEncode},
    {"NTP", &writeNothing},
};

} // namespace

bool IConfigManager::queryConfig(const char*, Json::Value&) {
  Infra::setLastError(Component::errorNotImplemented);
  return false;
}

// --- change signal ----------------------------------------------------------------------------

int CConfigSignal::registerRelay(const char* name, Relay relay) {
  if (relay.empty()) {
    Infra::logError("%s:%d, register observer failed, cb is empty.\n", __FILE__, __LINE__);
    return -1;
  }
  m_count.fetch_add(1);
  Infra::CMutexGuard g(m_lock);
  m_relays[name ? name : ""] = relay;
  // Switches delivery back on after the last detach has switched it off.
  m_active.store(1);
  return 0;
}

int CConfigSignal::unregisterRelay(const char* name, Relay relay) {
  if (relay.empty()) {
    Infra::logError("%s:%d, unregister observer failed, cb is empty.\n", __FILE__, __LINE__);
    return -1;
  }
  m_count.fetch_sub(1);
  Infra::CMutexGuard g(m_lock);
  m_relays.erase(name ? name : "");
  return 0;
}

bool CConfigSignal::deliver(const char* name, const Json::Value& tree) {
  Relay relay;
  {
    Infra::CMutexGuard g(m_lock);
    if (!m_active.load()) return false;
    auto it = m_relays.find(name ? name : "");
    if (it == m_relays.end()) return false;
    relay = it->second;
    // Raised under the same lock as the lookup: once unregisterRelay has erased a name, a delivery
    // that found its relay earlier is already counted, so waitIdle sees it.
    m_busy.fetch_add(1);
  }
  // The relay takes the manager's lock: never while this one is held.
  ++t_delivering;
  relay(name, tree);
  --t_delivering;
  m_busy.fetch_sub(1);
  return true;
}

// With one delivery running, another thread compares 1 > 0 and sleeps, while the delivering thread
// compares 1 > 1 and returns at once.
void CConfigSignal::waitIdle() {
  while (m_busy.load() > t_delivering) Infra::CThread::sleep(1);
}

// --- manager ----------------------------------------------------------------------------------

MyConfigManager* MyConfigManager::instance() {
  static MyConfigManager manager;
  return &manager;
}

// Without a signal the manager still serves sections and accepts observers, but deliverChange
// returns false; hence the null tests before each use.
MyConfigManager::MyConfigManager() : m_signal(new (std::nothrow) CConfigSignal) {
  if (!m_signal) Infra::logError("%s:%d, CConfigSignal init failed.\n", __FILE__, __LINE__);
}

MyConfigManager::~MyConfigManager() {
  if (m_signal) {
    Infra::logInfo("%s:%d, destory pcs:%p\n", __FILE__, __LINE__, static_cast<void*>(m_signal));
    // A relay still registered may yet be called: the signal then stays.
    if (m_signal->registrationCount() == 0) delete m_signal;
  }
}

Infra::CBuildVersion MyConfigManager::getVersion() {
  return Infra::CBuildVersion("Local.ConfigManager", 1, 0, 0, "$Rev: 0 $", "Jul 24 2015");
}

bool MyConfigManager::getConfig(const char* name, Json::Value& tree) {
  if (name && std::strcmp(name, "Encode") == 0) {
    writeEncode(tree);
    return true;
  }
  if (name) {
    for (const SectionWriter& s : kSections) {
      if (std::strcmp(s.name, name) == 0) {
        s.write(tree);
        return true;
      }
    }
  }
  Infra::logError("invalid key(%s)\n", name ? name : "(null)");
  return false;
}

// Defaults are not kept: this reports success without filling the tree, and setDefault drops what
// it is given.
bool MyConfigManager::getDefault(const char*, Json::Value&) { return true; }

bool MyConfigManager::setDefault(const char*, const Json::Value&) { return true; }

bool MyConfigManager::attach(const char* name, ConfigObserver observer) {
  if (!name || observer.empty()) return false;
  // Every name gets the same relay method, which finds the observer by name. A change delivered
  // before the observer is stored below reaches relay, finds nobody and is dropped.
  if (m_signal) m_signal->registerRelay(name, CConfigSignal::Relay(&MyConfigManager::relay, this));
  Infra::CMutexGuard g(m_lock);
  m_observers[name] = observer;
  return true;
}

bool MyConfigManager::detach(const char* name, ConfigObserver, int) {
  if (!name) return false;
  // The relay passed here is only tested for being empty; the entry is removed by name.
  if (m_signal) m_signal->unregisterRelay(name, CConfigSignal::Relay(&MyConfigManager::relay, this));
  bool nowEmpty;
  {
    Infra::CMutexGuard g(m_lock);
    auto it = m_observers.find(name);
    if (it == m_observers.end()) return false;
    m_observers.erase(it);
    // Decided under the lock but acted on after its release, because a delivery on another thread
    // needs this lock to finish and waitIdle waits for it.
    nowEmpty = m_observers.empty();
  }
  if (nowEmpty && m_signal) {
    // Off before the wait, so that no new delivery starts meanwhile.
    m_signal->setActive(false);
    m_signal->waitIdle();
  }
  return true;
}

bool MyConfigManager::deliverChange(const char* name, const Json::Value& tree) {
  return m_signal && m_signal->deliver(name, tree);
}

void MyConfigManager::relay(const char* name, const Json::Value& tree) {
  // Held while the observer runs, so an attach or detach from another thread waits for the
  // observer to return.
  Infra::CMutexGuard g(m_lock);
  auto it = m_observers.find(name ? name : "");
  if (it == m_observers.end()) return;
  int word = 0;
  // A copy: the observer may detach itself (the lock is recursive).
  ConfigObserver observer = it->second;
  observer(tree, word);
}

// --- factory ----------------------------------------------------------------------------------

MyConfigManagerFactory::MyConfigManagerFactory() { registerFactory(IConfigManager::interfaceName()); }

MyConfigManagerFactory::~MyConfigManagerFactory() { unregisterFactory(IConfigManager::interfaceName()); }

IConfigManager* MyConfigManagerFactory::create() {
  std::fputs("======test mgr instance", stdout);
  std::fflush(stdout);
  MyConfigManager* m = MyConfigManager::instance();
  m->addRef();
  return m;
}

// The first call builds the factory, whose constructor registers it under the interface name;
// later calls do nothing, and its destructor unregisters it at exit.
void registerConfigManager() { static MyConfigManagerFactory factory; }

Component::TComPtr<IConfigManager> getConfigManager() {
  return Component::createComponentObject<IConfigManager>(Component::localClassID, Component::localServerInfo);
}

} // namespace Manager
} // namespace Orvex
