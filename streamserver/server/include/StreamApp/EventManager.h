// The components the streaming application looks up but this system does not register itself: an
// event manager that takes session events, and a console that runs typed commands.
#ifndef ORVEX_STREAMAPP_EVENTMANAGER_H
#define ORVEX_STREAMAPP_EVENTMANAGER_H

#include "Component/Component.h"
#include "Infra/Function.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace Orvex {
namespace Manager {

class IEventManager : public Component::IUnknown {
public:
  static const char* interfaceName() { return "EventManager"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IEventManager* create() = 0;
  };
  // An event for a channel counted from 0; action 0 stop, 1 start, 4 pulse.
  virtual bool notify(const std::string& name, int channel, int action, int reserved, const Json::Value& data) = 0;
};

class IConsole : public Component::IUnknown {
public:
  static const char* interfaceName() { return "Console"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IConsole* create() = 0;
  };
  // The command's words after its name ("-p", "file", ...).
  typedef Infra::TFunction1<void, const std::vector<std::string>&> CommandProc;
  virtual bool registerCommand(const char* name, const char* help, CommandProc proc) = 0;
};

} // namespace Manager
} // namespace Orvex

#endif
