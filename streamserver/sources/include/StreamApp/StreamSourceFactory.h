// Which source serves a source id. Live: a channel of a relayed remote device, an encrypting local
// channel ("&encrypt=1") or a plain local channel; playback: an encrypting playback ("&encrypt=1"),
// ONVIF replay by token, or a local recording. The caller owns what it gets and ends it with
// release. Also the transformats the server's sessions offer their data sources.
#ifndef ORVEX_STREAMAPP_STREAMSOURCEFACTORY_H
#define ORVEX_STREAMAPP_STREAMSOURCEFACTORY_H

#include <cstdint>

#include <json/value.h>

#include "Component/Factory.h"
#include "Infra/Function.h"
#include "StreamApp/EncryptCreater.h"
#include "StreamSvr/StreamSource.h"
#include "StreamSvr/Transformat.h"

namespace Orvex {
namespace StreamApp {

// A device program's own maker of live sources; when registered it serves every live request.
class IMtsCreater : public Component::IUnknown {
public:
  static const char* interfaceName() { return "IMtsCreater"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IMtsCreater* create() = 0;
  };
  virtual StreamSvr::ILiveStreamSource* create(const char* srcId) = 0;
};

// Makes the live source of a remote device's channel (renumbered among the remote devices) and
// stream type, or null, in place of the remote live source; an empty procedure restores that.
typedef Infra::TFunction2<StreamSvr::ILiveStreamSource*, int, int> RemoteLiveSourceCreateProc;
void setRemoteLiveStreamSourceCreater(const RemoteLiveSourceCreateProc& proc);

class CStreamSourceFactory {
public:
  static StreamSvr::ILiveStreamSource* createLiveStreamSource(const char* srcId);
  static StreamSvr::IVodStreamSource* createVodStreamSource(const char* srcId);
  // True when the channel belongs to a relayed device; it is then renumbered among the remote
  // devices, unless the device numbers its channels as one list.
  static bool isRemoteChannel(int& channel);
};

class TransformatFactory {
public:
  // (0, 1) and (1, 0): QZAV frames to and from the interleaved form; (0, 8): to raw frames. Null,
  // logged, for any other pair. The caller ends it with its destroy.
  static StreamSvr::ITransformat* createTransformat(int srcType, int dstType);
};

// Component look-ups (class kind "Local"); empty when nothing is registered.
Component::TComPtr<IMtsCreater> getMtsCreater();
Component::TComPtr<ISvrEncryptCreater> getSvrEncryptCreater();

} // namespace StreamApp

namespace Media {

// Channel counts of the logic device manager: the logical channels are local + remote.
struct LogicChannelCounts {
  int32_t local = 0;
  int32_t reserved = 0;
  int32_t remote = 0;
  int32_t other = 0;
};

// The device platform's table of logical channels.
class ILogicDeviceManager : public Component::IUnknown {
public:
  static const char* interfaceName() { return "Media::ILogicDeviceManager"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual ILogicDeviceManager* getInstance() = 0;
  };
  virtual bool getChannelCount(LogicChannelCounts& counts) = 0;
  // A key/value object whose "Type" is "Local" for a local channel.
  virtual bool getChannelDescription(int channel, Json::Value& description) = 0;
};

Component::TComPtr<ILogicDeviceManager> getLogicDeviceManager();

} // namespace Media
} // namespace Orvex

#endif
