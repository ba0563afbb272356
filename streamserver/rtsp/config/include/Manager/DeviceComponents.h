// Device components the server looks up by name when a device program embeds it: device information
// ("MagicBox"), video and audio inputs ("DevVideoIn", "DevAudioIn") and encoders ("DevVideoEnc",
// "DevAudioEnc"). The streaming server registers none of them and works without each; only the
// operations the server calls are declared.
#ifndef ORVEX_MANAGER_DEVICECOMPONENTS_H
#define ORVEX_MANAGER_DEVICECOMPONENTS_H

#include "Component/Component.h"

#include <json/value.h>

#include <string>

namespace Orvex {
namespace Manager {

class IMagicBox : public Component::IUnknown {
public:
  static const char* interfaceName() { return "MagicBox"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IMagicBox* create() = 0;
  };
  // Product capabilities by key, such as "HasTalk", "VideoInputChannels" or "Device".
  virtual bool getProductDefinition(const char* key, Json::Value& value) = 0;
  // "NVR", "ITS", "EVS" or another class.
  virtual bool getDeviceClass(std::string& text) = 0;
  virtual bool getDeviceIdentity(std::string& text) = 0;
};

// The registered one (class kind "Local"); empty when none is registered.
Component::TComPtr<IMagicBox> getMagicBox();

} // namespace Manager

namespace Media {

struct VideoInCaps {
  int channelCount = 0; // local video inputs
};

// The input components answer through their factories.
class IDevVideoIn : public Component::IUnknown {
public:
  static const char* interfaceName() { return "DevVideoIn"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual bool query(VideoInCaps& caps) = 0;
  };
};

class IDevAudioIn : public Component::IUnknown {
public:
  static const char* interfaceName() { return "DevAudioIn"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual bool query(int* channelCount) = 0;
  };
};

// Stream types: 0 main, 1 and 2 the first two extra streams, 5 talk.
class IDevVideoEnc : public Component::IUnknown {
public:
  static const char* interfaceName() { return "DevVideoEnc"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    // Null when the channel has no such stream.
    virtual IDevVideoEnc* create(int channel, int reserved, int streamType) = 0;
  };
};

class IDevAudioEnc : public Component::IUnknown {
public:
  static const char* interfaceName() { return "DevAudioEnc"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IDevAudioEnc* create(int channel, int streamType) = 0;
  };
};

} // namespace Media

namespace Manager {

// False, caps untouched, when no "DevVideoIn" is registered.
bool queryDevVideoIn(Media::VideoInCaps& caps);
// 0 and the value untouched when no "DevAudioIn" is registered.
int queryDevAudioIn(int* channelCount);
// Whether a video or audio encoder exists for the channel (from 0) and stream type.
bool hasDevVideoEnc(int channel, int streamType);
bool hasDevAudioEnc(int channel, int streamType);

} // namespace Manager
} // namespace Orvex

#endif
