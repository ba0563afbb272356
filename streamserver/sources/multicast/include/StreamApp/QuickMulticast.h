// The quick multicast sender: the live audio and video of one local channel and stream pushed as
// RTP over UDP to destinations its user lists at run time (unicast or multicast), described by a
// small SDP built from the "Encode" configuration. No RTSP, no media session.
#ifndef ORVEX_STREAMAPP_QUICKMULTICAST_H
#define ORVEX_STREAMAPP_QUICKMULTICAST_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include "Component/ComPtr.h"
#include "Component/Factory.h"
#include "Component/Unknown.h"
#include "Infra/Mutex.h"
#include "Memory/Packet.h"
#include "NetFramework/Sock.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/UdpStreamSender.h"

namespace Orvex {
namespace StreamApp {

// One destination as the caller passes it (a fixed 76-byte record).
struct AddrInfo {
  char ip[64];  // dotted IPv4, NUL-terminated
  int32_t port;
  int32_t ttl;  // its low byte is used
  int32_t type; // 0 audio, 1 video, 2 both
};
static_assert(sizeof(AddrInfo) == 76, "the destination record is 76 bytes");

class IUdpMediaSender : public Component::IUnknown {
public:
  static const char* interfaceName() { return "StreamApp.UdpMediaSender"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IUdpMediaSender* create(int channel, int stream, int a, int b) = 0;
  };
  // The interface's own bodies leave the not-implemented error and fail.
  virtual bool start(int type);
  virtual bool stop(int type);
  virtual int addAddr(const AddrInfo* infos, int count, int unused);
  virtual int removeAddr(const AddrInfo* infos, int count, int unused);
  virtual int modifyAddr(const AddrInfo& newInfo, const AddrInfo& oldInfo);
  virtual int clean(int type);
  virtual int getState();
};

class CQuickMulticast : public IUdpMediaSender {
public:
  enum { firstLocalPort = 20000, lastLocalPort = 39999 };

  CQuickMulticast(int channel, int stream, int a, int b);
  ~CQuickMulticast() override;

  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override;
  bool start(int type) override;
  bool stop(int type) override;
  int addAddr(const AddrInfo* infos, int count, int unused) override;
  int removeAddr(const AddrInfo* infos, int count, int unused) override;
  int modifyAddr(const AddrInfo& newInfo, const AddrInfo& oldInfo) override;
  int clean(int type) override;
  int getState() override;

  void onLocalStreamEx(Memory::CPacket& packet);
  void onEncodeConfigChange(const Json::Value& section, int& unused);

  // What a connection looks like from outside (tests).
  struct ConnView {
    std::string ip;
    int port;
    int type;
    int trackID;
    int localPort; // -1 without a socket
    int ttl;       // the socket's multicast TTL, -1 without a socket
  };
  std::vector<ConnView> connections();
  std::string sdpOf(int type);

  static bool isMulticastAddress(const char* ip);
  // Debug prints of the console switch.
  static void setDebug(int on);

private:
  struct ConnInfo {
    AddrInfo addr;
    CUdpStreamSender* sender = nullptr;
    NetFramework::CSockDgram* sock = nullptr;
    int audioTrackId = -1;
    int videoTrackId = -1;
    int trackID = -1;
  };

  bool get_av_info();
  bool applyFormat(const Json::Value& encode);
  void refreshAvInfo();
  void buildAudioPart();
  void buildVideoPart();
  bool prev_send();
  bool guess_local_port(NetFramework::CSockDgram& sock);
  void AdjustAddrInfo(const AddrInfo* infos, int count);
  void CleanAddrInVec(const AddrInfo& info);
  void delAddrofType(const AddrInfo* info);
  void CleanOneConn(ConnInfo* conn);
  void addConn(const AddrInfo& info, int type);
  void dispatch(Memory::CPacket& frame);

  bool m_audio_enable;
  bool m_video_enable;
  Component::TComPtr<Stream::IStreamSource> m_local_stream;
  Infra::CMutex m_avLock;   // encode values and SDP texts
  Infra::CMutex m_connLock; // flags, connections, senders; always taken before m_avLock
  int m_audioEncodeType;
  int m_audioSampleRate;
  int m_videoEncodeType;
  int m_frameRate;
  int m_channel, m_stream, m_a, m_b;
  std::string m_sdpSession, m_sdpVideo, m_sdpAudio;
  Memory::CPacket m_m_cur_video_frame_packet;
  std::vector<ConnInfo*> m_vec_conninfo;
  bool m_configAttached;
};

class QuickMulticastFactory : public IUdpMediaSender::IFactory {
public:
  QuickMulticastFactory();
  ~QuickMulticastFactory() override;
  const char* getClassID() override { return "Local"; }
  // The instance of an equal key, else a new one; the factory keeps a reference to each.
  IUdpMediaSender* create(int channel, int stream, int a, int b) override;

private:
  std::mutex m_lock;
  std::map<std::tuple<int, int, int, int>, CQuickMulticast*> m_instances;
};

void initStreamAppQuickMulticastComponent();

} // namespace StreamApp
} // namespace Orvex

#endif
