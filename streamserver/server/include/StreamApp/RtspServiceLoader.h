// The RTSP service of the streaming server: its settings (set by number), the configuration sections
// it follows, the server session record built from both, the RTSP and TLS listeners, connections
// handed over by other components, and the "rtsp" console command.
#ifndef ORVEX_STREAMAPP_RTSPSERVICELOADER_H
#define ORVEX_STREAMAPP_RTSPSERVICELOADER_H

#include "Memory/SharedPtr.h"
#include "NetFramework/Sock.h"
#include "StreamApp/AudioCodecTables.h"
#include "StreamApp/ConfigSupplier.h"
#include "StreamApp/RtspSvr.h"
#include "StreamApp/SslSvr.h"
#include "StreamApp/UrlFilter.h"
#include "StreamSvr/TransformatChannel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Orvex {
namespace StreamApp {

class IMulticastService;

// Setting 14's record (1044 bytes), the one the encrypting sources read.
typedef RtspSvrConfigKTRBEncrypt KTRBEncryptRecord;
static_assert(sizeof(KTRBEncryptRecord) == 1044, "encryption record size");

// The settings by number. In their own namespace: the sources name setting 14's record
// RtspSvrConfigKTRBEncrypt too.
namespace RtspSvrConfigId {
enum : int {
  RtspSvrConfigRtspAuthType = 1,
  RtspSvrConfigRtspOverHttpAuthType = 2,
  RtspSvrConfigOnvifPlaybackSdpProc = 11,
  RtspSvrConfigStartChannel = 13,
  RtspSvrConfigKTRBEncrypt = 14,
  RtspSvrConfigNeedRtcp = 15,
  RtspSvrConfigTcpSndBufLen = 16,
  RtspSvrConfigTcpRcvBufLen = 17,
  RtspSvrConfigRtspMsgProc = 18,
  RtspSvrConfigExtUrlMapProc = 19,
  RtspSvrConfigOnvifAuthType = 20,
  RtspSvrConfigUdpSendStrategy = 21,
  RtspSvrConfigPlaybackBlock = 22,
  RtspSvrConfigHandleLostFrame = 23,
  RtspSvrConfigOnvifRecvInterval = 24,
  RtspSvrConfigSubcribeRtspState = 25,
  RtspSvrConfigChannelAuthType = 26,
  RtspSvrConfigAuthHookProc = 27,
};
} // namespace RtspSvrConfigId



// Setting 18: the sessions' message procedure (a request and its reply; what replaces the reply);
// setting 19: (request URL, output, output size), non-zero when it wrote the output.
typedef Infra::TFunction2<int, const RtspMsgProcRequest*, RtspMsgProcResult*> RtspMsgProc;
typedef Infra::TFunction3<int, const char*, char*, int> ExtUrlMapProc;
typedef Infra::TFunction1<void, const KTRBEncryptRecord*> EncryptChangeProc;

class CRtspServiceLoader {
public:
  enum { encryptProcCapacity = 256, defaultMaxConnections = 50 };

  static CRtspServiceLoader* instance();
  // Tests make their own; the process uses instance().
  CRtspServiceLoader();
  ~CRtspServiceLoader();
  CRtspServiceLoader(const CRtspServiceLoader&) = delete;
  CRtspServiceLoader& operator=(const CRtspServiceLoader&) = delete;

  int startService(int defaultPort);
  int initConfig();
  int start(unsigned port);
  int stop(int force);
  int restart(int port);
  int Start(const char* certificatePath, int port);
  int stopSsl(int force);

  int probeConnect(const char* data, int length);
  int addNewConnect(const std::shared_ptr<NetFramework::CSock>& sock, const char* firstBytes, int* mode);
  int addNewConnect(int fd, const char* firstBytes, int* mode);
  int addNewTalkConnect(int fd, const char* firstBytes, int length);

  int setConfig(int id, const void* value);
  int getConfig(int id, void* out);
  int attachProc(const EncryptChangeProc& proc);
  int detachProc(const EncryptChangeProc& proc);
  int addUrlMap(int channel, int subtype, const char* path);

  // The URL the sources are asked for; null when the request URL cannot be mapped.
  char* mapUrl(const char* requestUrl, char* output, int capacity);
  void onConfigChanged(const char* name, Memory::TSharedPtr<IConfigItems> item);
  void dumpConfig();
  void onConsole(const std::vector<std::string>& args);

  CRtspSvr* listener() const { return m_svr; }
  bool hasSslListener() const { return m_ssl != nullptr; }
  int defaultPort() const { return m_defaultPort; }
  int sslPort() const { return m_sslPort; }
  RtspSvrSessionRecord record() const { return m_record; }
  const std::string& debugFile() const { return m_debugFile; }
  const std::string& debugProc() const { return m_debugProc; }

private:
  void pushRecord();
  // The TS and then the UDP multicast service, each when registered (a warning otherwise).
  void forEachMulticastService(const std::function<void(IMulticastService&)>& apply);
  void logAuthTypes(const char* prefix);
  int setAuthType(int& field, const void* value, const char* name, bool push);

  int m_defaultPort = 554;
  int m_startChannel = 0;
  CRtspSvr* m_svr = nullptr;
  CUrlFilter m_urlFilter;
  uint8_t m_lostFrame = 0;
  CConfigSupplier* m_supplier = nullptr;
  CRtspConfig m_rtspConfig;
  CUserGlobalConfig m_userGlobal;
  CEncodeConfig m_encode;
  CMulticastConfig m_multicast;
  CRemoteChannelsConfig m_remoteChannels;
  RtspSvrSessionRecord m_record;
  int m_timeZone = 0;
  const void* m_onvifPlaybackSdpProc = nullptr;
  RtspMsgProc m_rtspMsgProc;
  ExtUrlMapProc m_extUrlMapProc;
  RtspAuthHookProc m_authHookProc = nullptr;
  KTRBEncryptRecord m_encrypt;
  StreamSvr::CProcList<EncryptChangeProc> m_encryptProcs;
  int m_sslPort = 0;
  ISslSvr* m_ssl = nullptr;
  bool m_configInited = false;
  std::string m_debugFile;
  std::string m_debugProc;
};

// The record's source procedures, each under its own lock: the stream source factory's sources.
StreamSvr::IVodStreamSource* createVodStreamSource(const char* sourceId);
StreamSvr::ILiveStreamSource* createLiveStreamSource(const char* sourceId);

} // namespace StreamApp
} // namespace Orvex

#endif
