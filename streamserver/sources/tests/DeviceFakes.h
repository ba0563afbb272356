// Device components a device program would register, standing in for them in the tests: the
// number of local video inputs ("DevVideoIn") and the product definitions ("MagicBox").
#ifndef STREAMSVR_SOURCES_TESTS_DEVICEFAKES_H
#define STREAMSVR_SOURCES_TESTS_DEVICEFAKES_H

#include "Component/Factory.h"
#include "Manager/DeviceComponents.h"

#include <json/value.h>

#include <string>

namespace SourcesTest {

using namespace Orvex;

// Is its own registration: the input count is available from construction until destruction, so a
// test keeps it in scope while the code under test asks.
class FakeVideoIn : public Media::IDevVideoIn::IFactory {
public:
  explicit FakeVideoIn(int n) : m_n(n) { registerFactory("DevVideoIn"); }
  ~FakeVideoIn() override { unregisterFactory("DevVideoIn"); }
  const char* getClassID() override { return "Local"; }
  bool query(Media::VideoInCaps& caps) override {
    caps.channelCount = m_n;
    return true;
  }
  int m_n;
};

class FakeBox : public Manager::IMagicBox {
public:
  FakeBox(int inputs, const char* device) : m_inputs(inputs), m_device(device) {}
  // Each box is made with new by the factory below, so whoever ends it frees it here.
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeBox", 1, 0, 0, "", ""); }
  bool getProductDefinition(const char* key, Json::Value& value) override {
    // A negative count makes this key undefined: -1 falls through to the final branch and returns
    // false, while 0 is a valid answer of no inputs.
    if (std::string(key) == "VideoInputChannels" && m_inputs >= 0) value = m_inputs;
    else if (std::string(key) == "Device") value = m_device;
    else return false;
    return true;
  }
  bool getDeviceClass(std::string&) override { return false; }
  bool getDeviceIdentity(std::string&) override { return false; }
  int m_inputs;
  // Only the pointer is kept, so the text must outlive the box.
  const char* m_device;
};

class FakeBoxFactory : public Manager::IMagicBox::IFactory {
public:
  FakeBoxFactory(int inputs, const char* device) : m_inputs(inputs), m_device(device) { registerFactory("MagicBox"); }
  ~FakeBoxFactory() override { unregisterFactory("MagicBox"); }
  const char* getClassID() override { return "Local"; }
  // Gives each caller a box of its own, filled with the values the test chose.
  Manager::IMagicBox* create() override { return new FakeBox(m_inputs, m_device); }
  int m_inputs;
  // Handed on to every box, so the text must stay valid as long as the factory and its boxes are
  // used.
  const char* m_device;
};

} // namespace SourcesTest

#endif
