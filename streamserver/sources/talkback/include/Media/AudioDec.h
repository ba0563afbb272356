// What the talkback services need of the device's audio decoder ("AudioDec"): decode devices that
// are started, fed with encoded audio and stopped. No file of the server registers the component.
#ifndef ORVEX_MEDIA_AUDIODEC_H
#define ORVEX_MEDIA_AUDIODEC_H

#include <cstdint>

#include "Component/Factory.h"
#include "Component/Unknown.h"
#include "Infra/Function.h"

namespace Orvex {
namespace Media {

class IAudioDecDevice {
public:
  virtual ~IAudioDecDevice() {}
  virtual bool start() = 0;
  virtual void stop() = 0;
  // One frame of encoded audio at the given volume (1.0 unchanged).
  virtual bool play(const uint8_t* data, int length, float volume) = 0;
};

class IAudioDec : public Component::IUnknown {
public:
  static const char* interfaceName() { return "AudioDec"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IAudioDec* create() = 0;
  };
  // Called when the device is interrupted.
  typedef Infra::TFunction0<void> InterruptProc;

  virtual IAudioDecDevice* createDevice(const char* name, int index, const InterruptProc& proc) = 0;
  virtual void releaseDevice(const char* name, int index, IAudioDecDevice* device) = 0;
};

} // namespace Media
} // namespace Orvex

#endif
