/*
 * Chooses and builds the stream source for a srcId, and the converter for a pair of format
 * numbers. A live request goes to the IMtsCreater component if there is one; otherwise the parsed
 * channel decides between remote, encrypted and local sources. A file request is sorted by markers
 * in the srcId text alone. Both encrypted paths create the source first, then read the settings,
 * and release the source again if the key type is refused. Failure reaches the caller as a null
 * pointer.
 */
#include "StreamApp/StreamSourceFactory.h"

#include "Infra/Log.h"
#include "Manager/DeviceComponents.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/LocalLiveStreamSource.h"
#include "StreamApp/LocalVodStreamSource.h"
#include "StreamApp/MulticastService.h"
#include "StreamApp/OnvifFileStreamSource.h"
#include "StreamApp/QZTransformat.h"
#include "StreamApp/RemoteLiveStreamSource.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/RtspUrlParser.h"

#include <cstring>
#include <mutex>
#include <new>
#include <openssl/crypto.h>
#include <string>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// Guards g_remoteCreater, which may be replaced while another thread is creating a source.
std::mutex g_remoteLock;
RemoteLiveSourceCreateProc g_remoteCreater;

// The encryption settings copied for one creation; the key is wiped when it goes.
struct EncryptSettingsCopy {
  RtspSvrConfigKTRBEncrypt value;
  EncryptSettingsCopy() {
    initKtrbEncryptConfig(value);
    getRtspSvrConfigKTRBEncrypt(value);
    // Forces an end to the string, so a key that fills the whole buffer loses its last character
    // instead of being read past the array.
    value.psk[sizeof value.psk - 1] = 0;
  }
  // A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
  // Being in the destructor, it covers the early returns as well.
  ~EncryptSettingsCopy() { OPENSSL_cleanse(value.psk, sizeof value.psk); }
};

StreamSvr::ILiveStreamSource* createRemoteLive(int channel, int subtype) {
  RemoteLiveSourceCreateProc proc;
  {
    // The callback is copied under the lock and called after it is dropped, so a slow callback
    // blocks nobody and one that calls setRemoteLiveStreamSourceCreater does not deadlock. A
    // callback replaced meanwhile may therefore still run once more.
    std::lock_guard<std::mutex> guard(g_remoteLock);
    proc = g_remoteCreater;
  }
  if (proc.empty()) return CRemoteLiveStreamSource::create(channel, subtype);
  return proc(channel, subtype);
}

} // namespace

// Passing an empty proc brings back the built-in CRemoteLiveStreamSource.
void setRemoteLiveStreamSourceCreater(const RemoteLiveSourceCreateProc& proc) {
  std::lock_guard<std::mutex> guard(g_remoteLock);
  g_remoteCreater = proc;
}

Component::TComPtr<IMtsCreater> getMtsCreater() {
  return Component::createComponentObject<IMtsCreater>(Component::localClassID, Component::localServerInfo);
}

Component::TComPtr<ISvrEncryptCreater> getSvrEncryptCreater() {
  return Component::createComponentObject<ISvrEncryptCreater>(Component::localClassID, Component::localServerInfo);
}

StreamSvr::ILiveStreamSource* CStreamSourceFactory::createLiveStreamSource(const char* srcId) {
  if (!srcId) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid parameter\n");
    return nullptr;
  }
  {
    Component::TComPtr<IMtsCreater> mts = getMtsCreater();
    // The component's answer is final: even a null is returned, without trying the local, remote
    // or encrypted sources below.
    if (mts) return mts->create(srcId);
  }
  CRtspUrlParser parser;
  if (!parser.parse(srcId)) {
    STREAMAPP_LOG(CModuleLog::levelError, "parse srcId(%s) failed\n", redactSecrets(srcId).c_str());
    return nullptr;
  }
  int channel = parser.getLiveChannel();
  const int subtype = parser.getLiveSubtype();
  // May rewrite channel to the remote device's own numbering, so the log and the creation below
  // see the new value. As this test comes first, a remote channel never reaches the encryption
  // branch.
  if (isRemoteChannel(channel)) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "create remote live stream source ,channel=%d, stream=%d\n", channel, subtype);
    return createRemoteLive(channel, subtype);
  }
  if (std::strstr(srcId, "&encrypt=1")) {
    Infra::logInfo("create encrypt live stream source, channel=%d, stream=%d\n", channel, subtype);
    Component::TComPtr<ISvrEncryptCreater> creater = getSvrEncryptCreater();
    if (!creater) {
      STREAMAPP_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> createComponentObject<ISvrEncryptCreater>  failed!\n",
                    channel, subtype);
      return nullptr;
    }
    StreamSvr::ILiveStreamSource* source = creater->createLiveStreamSource(channel, subtype, srcId);
    if (!source) {
      STREAMAPP_LOG(CModuleLog::levelError, "<channel:%d, subtype:%d> create encrypt live streamsource failed!\n",
                    channel, subtype);
      return nullptr;
    }
    EncryptSettingsCopy settings;
    // The source already exists at this point, so refusing the key type has to release it before
    // returning null.
    if (settings.value.keyType == 3) {
      STREAMAPP_LOG(CModuleLog::levelError, "unsupport encrypt for live streamsource<channel:%d, subtype:%d>\n", channel,
                    subtype);
      source->release();
      return nullptr;
    }
    // The key is handed over while settings is still alive, since its destructor wipes the buffer
    // on return. The first argument is 0 for live and 1 in createVodStreamSource.
    creater->SetEncryptInfo(0, settings.value.psk);
    return source;
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "create local live stream source, channel=%d, stream=%d\n", channel, subtype);
  // With nothrow, running out of memory gives null like the other failures, not an exception.
  return new (std::nothrow) CLocalLiveStreamSource(channel, subtype);
}

StreamSvr::IVodStreamSource* CStreamSourceFactory::createVodStreamSource(const char* srcId) {
  if (!srcId) {
    Infra::logError("%s:%d, invalid parameter\n", __FILE__, __LINE__);
    return nullptr;
  }
  // The redacted text is for the logs only; the creators get the original srcId.
  const std::string shown = redactSecrets(srcId);
  // Tested before the token marker, so a srcId carrying both gets the encrypted source.
  if (std::strstr(srcId, "&encrypt=1")) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "create encrypt vod stream source, srcId=%s\n", shown.c_str());
    Component::TComPtr<ISvrEncryptCreater> creater = getSvrEncryptCreater();
    if (!creater) {
      STREAMAPP_LOG(CModuleLog::levelError, "<srcId=%s> createComponentObject<ISvrEncryptCreater>  failed!\n",
                    shown.c_str());
      return nullptr;
    }
    StreamSvr::IVodStreamSource* source = creater->createVodStreamSource(srcId);
    if (!source) {
      STREAMAPP_LOG(CModuleLog::levelError, "create encrypt vod stream source failed, srcId=%s\n", shown.c_str());
      return nullptr;
    }
    EncryptSettingsCopy settings;
    if (settings.value.keyType == 3) {
      STREAMAPP_LOG(CModuleLog::levelError, "unsupport encrypt for live streamsource, srcId=%s\n", shown.c_str());
      source->release();
      return nullptr;
    }
    creater->SetEncryptInfo(1, settings.value.psk);
    return source;
  }
  if (std::strstr(srcId, "token=")) return COnvifFileStreamSource::create(srcId);
  STREAMAPP_LOG(CModuleLog::levelInfo, "create local vod stream source, srcId=%s\n", shown.c_str());
  return CLocalVodStreamSource::create(srcId);
}

// Tells whether channel belongs to a remote device, and may change it. When the local input count
// or the device manager cannot be had, it answers false and the caller goes on as for a local
// channel.
bool CStreamSourceFactory::isRemoteChannel(int& channel) {
  int localInputs = 0;
  std::string model;
  Media::VideoInCaps caps;
  if (Manager::queryDevVideoIn(caps)) {
    localInputs = caps.channelCount;
  } else {
    Component::TComPtr<Manager::IMagicBox> box = Manager::getMagicBox();
    if (!box) {
      STREAMAPP_LOG(CModuleLog::levelError, "get IMagicBox failed \n");
      return false;
    }
    Json::Value inputs;
    if (!box->getProductDefinition("VideoInputChannels", inputs) || !inputs.isConvertibleTo(Json::intValue)) {
      STREAMAPP_LOG(CModuleLog::levelError, "getProductDefinition failed \n");
      return false;
    }
    localInputs = inputs.asInt();
    Json::Value device;
    // The model is read only in this fallback. When queryDevVideoIn succeeds it stays empty, which
    // selects the plain numbering below.
    if (box->getProductDefinition("Device", device) && device.isString()) model = device.asString();
  }
  const std::string single = getSingleNumberingModel();
  // The empty test is needed because an unknown model would otherwise equal an empty
  // single-numbering model.
  if (model.empty() || model != single) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "local_channel_num:%d, req_channel:%d\n", localInputs, channel);
    // Remote channels follow the local ones: with 16 local inputs, channel 18 becomes remote
    // channel 2, while 16 stays local and unchanged.
    if (channel > localInputs) {
      channel -= localInputs;
      return true;
    }
    return false;
  }
  // From here on channel is only compared, never renumbered, unlike in the branch above.
  Component::TComPtr<Media::ILogicDeviceManager> manager = Media::getLogicDeviceManager();
  if (!manager) {
    STREAMAPP_LOG(CModuleLog::levelError, "Get Logic Device Manager Failed\n");
    return false;
  }
  Media::LogicChannelCounts counts;
  manager->getChannelCount(counts);
  const int total = counts.local + counts.remote;
  int firstLocal = 0;
  for (int i = 0; i < total; ++i) {
    Json::Value description;
    // The type is checked to be a string before it is read, and a channel whose description cannot
    // be fetched is passed over.
    if (manager->getChannelDescription(i, description) && description["Type"].isString() &&
        description["Type"].asString() == "Local") {
      firstLocal = i;
      break;
    }
  }
  return channel <= firstLocal + 1;
}

// Supports 0 to 1, 1 to 0 and 0 to 8; any other pair, equal numbers included, is logged and gives
// null. A failed allocation also gives null, but without a log line.
StreamSvr::ITransformat* TransformatFactory::createTransformat(int srcType, int dstType) {
  StreamSvr::ITransformat* made = nullptr;
  if ((srcType == 0 && dstType == 1) || (srcType == 1 && dstType == 0)) {
    made = new (std::nothrow) CQZTransformat(srcType, dstType);
  } else if (srcType == 0 && dstType == 8) {
    made = new (std::nothrow) CQZ2RawTransformat(srcType, dstType);
  } else {
    STREAMAPP_LOG(CModuleLog::levelError, "UNSUPPORTED!,src=%d, dst=%d\n", srcType, dstType);
    return nullptr;
  }
  if (made) STREAMAPP_LOG(CModuleLog::levelInfo, "create transformat, src=%d, dst=%d\n", srcType, dstType);
  return made;
}

} // namespace StreamApp

namespace Media {

Component::TComPtr<ILogicDeviceManager> getLogicDeviceManager() {
  return Component::getComponentInstance<ILogicDeviceManager>(Component::localClassID, Component::localServerInfo);
}

} // namespace Media
} // namespace Orvex
