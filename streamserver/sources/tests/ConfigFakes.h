// A configuration manager holding the sections a test writes, registered in place of the server's
// own for as long as the factory lives.
#ifndef STREAMSVR_SOURCES_TESTS_CONFIGFAKES_H
#define STREAMSVR_SOURCES_TESTS_CONFIGFAKES_H

#include "Manager/ConfigManager.h"

#include <json/json.h>

#include <map>
#include <string>

namespace SourcesTest {

using namespace Orvex;

// Answers from the sections map and calls observers only when a test calls change.
class FakeConfigManager : public Manager::IConfigManager {
public:
  // Does nothing, because the factory holds the manager as a member and deleting it would be
  // wrong.
  void destroy() override {}
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeConfig", 1, 0, 0, "", ""); }
  bool getConfig(const char* name, Json::Value& tree) override {
    auto it = sections.find(name ? name : "");
    // An unknown section leaves tree untouched.
    if (it == sections.end()) return false;
    tree = it->second;
    return true;
  }
  bool getDefault(const char*, Json::Value&) override { return true; }
  bool setDefault(const char*, const Json::Value&) override { return true; }
  // Keeps one observer for each section, so a second attach replaces the first.
  bool attach(const char* name, Manager::ConfigObserver o) override {
    observers[name] = o;
    return true;
  }
  bool detach(const char* name, Manager::ConfigObserver, int) override { return observers.erase(name) > 0; }
  // Stores the section before calling the observer, so an observer that reads it back gets the new
  // values. The call runs on the caller's thread.
  void change(const char* name, const Json::Value& tree) {
    sections[name] = tree;
    int word = 0;
    if (observers.count(name)) observers[name](tree, word);
  }
  std::map<std::string, Json::Value> sections;
  std::map<std::string, Manager::ConfigObserver> observers;
};
struct FakeConfigFactory : Manager::IConfigManager::IFactory {
  FakeConfigFactory() { registerFactory(Manager::IConfigManager::interfaceName()); }
  ~FakeConfigFactory() override {
    unregisterFactory(Manager::IConfigManager::interfaceName());
    // The server's own manager again for later tests.
    static Manager::MyConfigManagerFactory restored;
    // The static object is built once but registered on each teardown, and it outlives this
    // factory.
    restored.registerFactory(Manager::IConfigManager::interfaceName());
  }
  const char* getClassID() override { return "Local"; }
  // Every caller gets the same manager, so sections set by the test are seen everywhere.
  Manager::IConfigManager* create() override { return &manager; }
  FakeConfigManager manager;
};

} // namespace SourcesTest

#endif
