/*
 * Gives the rest of the program one component through which the streaming service is started,
 * configured and stopped, and brings the whole server up. CStreamApp keeps no state: its service
 * calls go to the single CRtspServiceLoader, with results passed on or reduced to a bool.
 * startStreamServer registers the component factories first, then fetches the application through
 * the component system, writes the settings into it and starts the service last. That order
 * matters, because the application can only be created once its factory is registered, and the
 * service should find its settings in place when it starts.
 */
#include "StreamApp/StreamApp.h"

#include "Infra/Error.h"
#include "Manager/ConfigManager.h"
#include "Manager/DeviceComponents.h"
#include "Manager/UserManager.h"
#include "StreamApp/EncryptCreater.h"
#include "StreamApp/HttpTalkback.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/MulticastService.h"
#include "StreamApp/QuickMulticast.h"
#include "StreamApp/RtspClientProvider.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/RtspRealStream.h"
#include "StreamApp/RtspServiceLoader.h"
#include "StreamApp/ServerSettings.h"
#include "StreamApp/SslSvr.h"
#include "StreamParser/ParserComponents.h"
#include "StreamSvr/Transformat.h"
#include "Standin/LoopEncoder.h"
#include "Standin/TalkAudio.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {
// Takes the value to return from the caller, so one helper serves both the int and the bool
// operations.
template <class R>
R notProvided(R result) {
  Infra::setLastError(Component::errorNotImplemented);
  return result;
}
} // namespace

int IStreamApp::StartSvr(int) { return notProvided(0); }
int IStreamApp::addUrlMap(int, int, const char*, int) { return notProvided(0); }
int IStreamApp::probeConnect(const char*, int) { return notProvided(0); }
int IStreamApp::addNewConnect(const std::shared_ptr<NetFramework::CSock>&, const char*, int, int*) { return notProvided(0); }
int IStreamApp::addNewConnect(int, const char*, int, int*) { return notProvided(0); }
int IStreamApp::addNewTalkConnect(int, const char*, int) { return notProvided(0); }
bool IStreamApp::setConfig(int, const void*) { return notProvided(false); }
int IStreamApp::reserved15(int, int) { return notProvided(0); }
bool IStreamApp::getConfig(int, void*) { return notProvided(false); }
int IStreamApp::StopSvr(int) { return notProvided(0); }
int IStreamApp::StartSslSvr(const char*, int) { return notProvided(0); }
bool IStreamApp::StopSslSvr(int) { return notProvided(false); }
// CStreamApp does not override this one, so a call on it ends here. The 0 looks the same as a
// successful result elsewhere; only the last error tells them apart, so a caller should clear that
// before the call.
int IStreamApp::reserved20() { return notProvided(0); }

CStreamApp* CStreamApp::instance() {
  // The language runs this initialisation once even when several threads arrive together, and the
  // private constructor keeps others from making a second object.
  static CStreamApp* app = new CStreamApp; // never deleted: sessions may call in until exit
  return app;
}

Infra::CBuildVersion CStreamApp::getVersion() { return Infra::CBuildVersion("StreamApp", 1, 0, 0, "", "Jul 17 2015"); }

int CStreamApp::StartSvr(int defaultPort) {
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "CStreamApp StartSvr. defalut port = %d.\n", defaultPort);
  return CRtspServiceLoader::instance()->startService(defaultPort);
}

// The fourth argument is dropped here; the loader's result goes back unchanged.
int CStreamApp::addUrlMap(int channel, int subtype, const char* path, int) {
  return CRtspServiceLoader::instance()->addUrlMap(channel, subtype, path);
}

int CStreamApp::probeConnect(const char* data, int length) {
  return CRtspServiceLoader::instance()->probeConnect(data, length);
}

int CStreamApp::addNewConnect(const std::shared_ptr<NetFramework::CSock>& sock, const char* firstBytes, int, int* mode) {
  return CRtspServiceLoader::instance()->addNewConnect(sock, firstBytes, mode);
}

int CStreamApp::addNewConnect(int fd, const char* firstBytes, int, int* mode) {
  return CRtspServiceLoader::instance()->addNewConnect(fd, firstBytes, mode);
}

int CStreamApp::addNewTalkConnect(int fd, const char* firstBytes, int length) {
  return CRtspServiceLoader::instance()->addNewTalkConnect(fd, firstBytes, length);
}

// The loader reports success as 0, which becomes true here; any other result, such as -1, becomes
// false. getConfig converts in the same way.
bool CStreamApp::setConfig(int id, const void* value) { return CRtspServiceLoader::instance()->setConfig(id, value) == 0; }

bool CStreamApp::getConfig(int id, void* out) { return CRtspServiceLoader::instance()->getConfig(id, out) == 0; }

int CStreamApp::StopSvr(int force) {
  CRtspServiceLoader* loader = CRtspServiceLoader::instance();
  STREAMAPP_LOG_ID(loader, CModuleLog::levelInfo, "stop rtsp svr now...force=%d \n", force & 0xFF);
  // Only the low byte of force counts: 1 stays 1, 256 becomes 0 and -1 becomes 255. The log line
  // above masks it too, so it shows the value that is passed on.
  loader->stop(force & 0xFF);
  return 0;
}

int CStreamApp::StartSslSvr(const char* certificatePath, int port) {
  return CRtspServiceLoader::instance()->Start(certificatePath, port);
}

// The result is true whatever the loader did, so it says nothing about whether an SSL service was
// running.
bool CStreamApp::StopSslSvr(int force) {
  CRtspServiceLoader::instance()->stopSsl(force);
  return true;
}

// Registration is tied to the factory's lifetime: the name can be looked up from construction
// until the destructor takes it out again.
CStreamApp::CFactory::CFactory() { registerFactory(IStreamApp::interfaceName()); }
CStreamApp::CFactory::~CFactory() { unregisterFactory(IStreamApp::interfaceName()); }
// Hands out the shared object, not a new one, so settings made through one pointer are seen
// through every other. Its destroy() is empty, so a holder that destroys it leaves it working for
// the rest.
IStreamApp* CStreamApp::CFactory::create() { return CStreamApp::instance(); }

void InitStreamAppComponentLibrary() {
  static std::once_flag once;
  // A second caller arriving during the first run waits until it is finished, so on return the
  // factories are registered for either of them.
  std::call_once(once, [] {
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] register all Component \n");
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppServerComponent \n");
    // Static because the factory unregisters itself when destroyed; as a plain local it would be
    // gone again when this lambda returns.
    static CStreamApp::CFactory appFactory;
    (void)appFactory;
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppQZEncryptComponent \n");
    registerSvrEncryptCreaterFactory();
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppRtspStreamSourceComponent \n");
    initStreamAppRtspStreamSourceComponent();
    // The relays reach remote devices through the RTSP client.
    registerRtspClientProvider();
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppQuickMulticastComponent \n");
    initStreamAppQuickMulticastComponent();
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppHttpTalkClientComponent \n");
    registerTalkbackFactory();
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppTsMulticastServiceComponent \n");
    initStreamAppTsMulticastServiceComponent();
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppUdpMulticastServiceComponent \n");
    initStreamAppUdpMulticastServiceComponent();
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppHttpTalkbackSvrComponent \n");
    registerHttpTalkbackSvrFactory();
    STREAMSVR_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamSvrParseCreaterComponent \n");
    StreamSvr::initStreamSvrParseCreaterComponent();
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppQZEncryptClientComponent \n");
    registerClientEncryptCreaterFactory();
    STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppSSlSvrComponent \n");
    initStreamAppSSlSvrComponent();
  });
}

namespace {
// The looped channels stand for the device's video inputs, so the encode settings cover them.
class CLoopVideoInputs : public Media::IDevVideoIn::IFactory {
public:
  explicit CLoopVideoInputs(int channels) : m_channels(channels) {}
  const char* getClassID() override { return "Local"; }
  // Fills in the channel count alone; the other fields of caps keep what the caller put there.
  bool query(Media::VideoInCaps& caps) override {
    caps.channelCount = m_channels;
    return true;
  }

private:
  int m_channels;
};
} // namespace

bool registerLiveLoopFromEnvironment() {
  const char* path = std::getenv("FERRIN_LIVE_LOOP");
  // A variable set to an empty string counts as unset.
  if (!path || !*path) return false;
  Standin::LoopEncoderSettings settings;
  settings.recording = path;
  settings.audio = Standin::recordingHasAudio(path);
  const char* interval = std::getenv("FERRIN_LIVE_LOOP_INTERVAL_MS");
  // Text that does not start with a positive number keeps the default: "25" gives 25, while "abc"
  // (read as 0) and "-5" are ignored.
  if (interval && std::atoi(interval) > 0) settings.intervalMs = std::atoi(interval);
  Standin::registerLoopEncoders(settings);
  // Built on the first call that gets this far, so the channel count of that call stays for the
  // process. It is static so that the registered factory outlives this function.
  static CLoopVideoInputs inputs(settings.channels);
  inputs.registerFactory(Media::IDevVideoIn::interfaceName());
  STREAMAPP_LOG(CModuleLog::levelInfo, "live channel 1 loops %s every %d ms\n", path, settings.intervalMs);
  return true;
}

// The device's talk audio: G.711 from FERRIN_TALK_SOURCE (16-bit PCM, 8000 Hz, mono; silence
// when unset) to the talk peer, and the peer's audio decoded into FERRIN_TALK_SINK (dropped when unset).
static void registerTalkAudioFromEnvironment() {
  Standin::TalkAudioSettings settings;
  if (const char* source = std::getenv("FERRIN_TALK_SOURCE")) settings.source = source;
  if (const char* sink = std::getenv("FERRIN_TALK_SINK")) settings.sink = sink;
  Standin::registerTalkAudio(settings);
}

// The pre-shared key of the key-file setting goes into the configuration's encryption record, as a
// configuration change would bring it; without the setting no key is set and encrypted playback is refused.
static void applyEncryptKeySetting(IStreamApp& app) {
  const std::string path = getServerSetting(Setting::kEncryptKeyFile);
  if (path.empty()) return;
  std::string key;
  // A key file that cannot be read leaves the configuration as it was; the function returns
  // nothing, so start-up goes on without this key.
  if (readEncryptKeyFile(path, key) < 0) return;
  KTRBEncryptRecord record;
  initKtrbEncryptConfig(record);
  // Starting from the stored record keeps the fields not set below. When it cannot be read, the
  // record is initialised again, in case the failed call wrote part of it.
  if (!app.getConfig(RtspSvrConfigId::RtspSvrConfigKTRBEncrypt, &record)) initKtrbEncryptConfig(record);
  record.keyType = 0; // MIKEY with a pre-shared key
  // Clears the whole array first, so a shorter key leaves no tail of a longer one: an 8-byte key
  // over a 16-byte one would otherwise keep the old bytes 8 to 15.
  std::memset(record.psk, 0, sizeof record.psk);
  std::memcpy(record.psk, key.data(), key.size());
  record.psklen = static_cast<int32_t>(key.size());
  app.setConfig(RtspSvrConfigId::RtspSvrConfigKTRBEncrypt, &record);
  // Must follow setConfig, which reads the key from this record. The volatile pointer keeps the
  // compiler from dropping writes to an object that is not read again.
  volatile char* wipe = record.psk;
  for (size_t i = 0; i < sizeof record.psk; ++i) wipe[i] = 0;
  for (char& c : key) c = 0;
  STREAMAPP_LOG(CModuleLog::levelInfo, "encrypted playback keyed from %s\n", path.c_str());
}

int startStreamServer(int defaultPort) {
  InitStreamAppComponentLibrary();
  registerLiveLoopFromEnvironment();
  registerTalkAudioFromEnvironment();
  StreamParser::registerFactories();
  static std::once_flag once;
  std::call_once(once, [] {
    Manager::registerConfigManager();
    Manager::registerUserManager();
    Media::registerLocalFileStreamFactory();
  });
  // Needs the factory registered by InitStreamAppComponentLibrary above, whose create() returns
  // the CStreamApp singleton.
  Component::TComPtr<IStreamApp> app =
      Component::createComponentObject<IStreamApp>(Component::localClassID, Component::localServerInfo);
  if (!app) return -1;
  // Authentication is off only where the installation says so; unset means Digest.
  const int rtsp = getAuthTypeSetting(Setting::kRtspAuth);
  const int http = getAuthTypeSetting(Setting::kRtspOverHttpAuth);
  const int onvif = getAuthTypeSetting(Setting::kOnvifAuth);
  // The three types are set before StartSvr, so the service does not begin with other ones.
  // setConfig takes an untyped pointer, so each value must be an int variable whose address can be
  // passed.
  app->setConfig(RtspSvrConfigId::RtspSvrConfigRtspAuthType, &rtsp);
  app->setConfig(RtspSvrConfigId::RtspSvrConfigRtspOverHttpAuthType, &http);
  app->setConfig(RtspSvrConfigId::RtspSvrConfigOnvifAuthType, &onvif);
  // Logins are checked against the accounts file: one that others could have written is no reason
  // to trust anybody, so the server does not start on it (the line says which file and why).
  if ((rtsp != authTypeNone || http != authTypeNone || onvif != authTypeNone) && !Manager::accountsFileUsable()) {
    // One type other than none is enough to require the file. This returns before the service is
    // started, and main turns the -1 into exit status 1.
    return -1;
  }
  applyEncryptKeySetting(*app.get());
  // Any negative result becomes -1 and everything else 0, so callers need only test the sign.
  return app->StartSvr(defaultPort) < 0 ? -1 : 0;
}

} // namespace StreamApp
} // namespace Orvex
