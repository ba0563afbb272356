/*
 * Sends the frames of a device's local stream over RTP to a list of destinations, each connection
 * carrying either audio or video. addAddr and modifyAddr edit the list, and prev_send gives each
 * connection its SDP, a local socket and a track. Once start has enabled a medium, onLocalStreamEx
 * joins frame pieces and dispatch passes whole frames to the matching senders. A change of the
 * "Encode" configuration rebuilds the SDP and runs prev_send again. m_connLock guards the
 * connections and enable flags, m_avLock the SDP parts; where both are needed, m_connLock comes
 * first. The factory shares one sender among callers with equal arguments.
 */
#include "StreamApp/QuickMulticast.h"

#include "Infra/Error.h"
#include "Infra/Log.h"
#include "Manager/ConfigManager.h"
#include "NetFramework/R3Daemon.h"
#include "StreamApp/AudioCodecTables.h"
#include "StreamApp/RtspLog.h"
#include "StreamSvr/MediaFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

const char kSrc[] = "Src/QuickMulticast/QuickMulticast";
// Atomic because the console command writes it while the streaming code reads it without a lock.
std::atomic<int> g_debug(0);

void debugSwitch(int on) { g_debug = on; }

// The quick multicast's own audio table: (encode type, rate) -> payload and name.
struct AudioRow {
  int encodeType;
  int rate;
  int payload;
  const char* name;
};
// Row order matters: when no row has the configured rate, buildAudioPart takes the first row of
// the encode type, so type 9 falls back to 8000 and not 16000.
const AudioRow kAudioRows[] = {
    {7, 8000, 8, "PCMA"},   {8, 8000, 18, "G729"},       {9, 8000, 5, "DVI4"},      {9, 16000, 6, "DVI4"},
    {10, 8000, 0, "PCMU"},  {11, 8000, 2, "G721"},       {12, 8000, 97, "PCM8_VWIS"}, {13, 8000, 5, "MS_ADPCM"},
    {14, 8000, 8, "PCMA"},  {15, 8000, 97, "AMR-NB"},    {16, 16000, 97, "L16"},    {25, 8000, 97, "G723.1"},
    {26, 8000, 97, "AAC"},
};

// The last byte of ip is forced to zero because the address is later used as a C string, and the
// caller's array may be filled to the end.
void copyAddr(AddrInfo& to, const AddrInfo& from) {
  std::memcpy(&to, &from, sizeof to);
  to.ip[sizeof to.ip - 1] = 0;
}

// Type and ttl are left out on purpose of matching: audio and video to one address and port are
// two connections with the same destination.
bool sameDest(const AddrInfo& a, const AddrInfo& b) {
  return a.port == b.port && std::strncmp(a.ip, b.ip, sizeof a.ip) == 0;
}

} // namespace

// ---- interface bodies ----

bool IUdpMediaSender::start(int) {
  // The interface's own bodies only record errorNotImplemented and return false or 0, so a sender
  // that overrides part of the interface still links and reports the rest as missing.
  Infra::setLastError(Component::errorNotImplemented);
  return false;
}
bool IUdpMediaSender::stop(int) {
  Infra::setLastError(Component::errorNotImplemented);
  return false;
}
int IUdpMediaSender::addAddr(const AddrInfo*, int, int) {
  Infra::setLastError(Component::errorNotImplemented);
  return 0;
}
int IUdpMediaSender::removeAddr(const AddrInfo*, int, int) {
  Infra::setLastError(Component::errorNotImplemented);
  return 0;
}
int IUdpMediaSender::modifyAddr(const AddrInfo&, const AddrInfo&) {
  Infra::setLastError(Component::errorNotImplemented);
  return 0;
}
int IUdpMediaSender::clean(int) {
  Infra::setLastError(Component::errorNotImplemented);
  return 0;
}
int IUdpMediaSender::getState() {
  Infra::setLastError(Component::errorNotImplemented);
  return 0;
}

// ---- the sender ----

void CQuickMulticast::setDebug(int on) { g_debug = on; }

// Looks up the local stream and builds the SDP parts, but sends nothing until addAddr and start
// are called. If the stream component is not found, the object still exists and start leaves both
// media disabled.
CQuickMulticast::CQuickMulticast(int channel, int stream, int a, int b)
    : m_audio_enable(false),
      m_video_enable(false),
      m_audioEncodeType(0),
      m_audioSampleRate(0),
      m_videoEncodeType(0),
      m_frameRate(0),
      m_channel(channel),
      m_stream(stream),
      m_a(a),
      m_b(b),
      m_configAttached(false) {
  Infra::logInfo("%s :%d quickMulticast start \n", kSrc, __LINE__);
  m_sdpSession = "v=0\r\n";
  // The local live stream component of the device, found by name.
  Json::Value request(Json::objectValue);
  request["Channel"] = channel;
  request["Stream"] = stream;
  m_local_stream = Component::createComponentObject<Stream::IStreamSource>(
      static_cast<const Json::Value&>(request), "Orvex3", Component::ClassID("Local.MediaRealStream"),
      Component::localServerInfo);
  if (!m_local_stream) Infra::logError("%s %d m_local_stream == NULL\n", kSrc, __LINE__);
  refreshAvInfo();
}

CQuickMulticast::~CQuickMulticast() {
  // The stream is stopped before the connections are freed, since dispatch uses them for each
  // frame that arrives.
  stop(2);
  if (m_configAttached) {
    Component::TComPtr<Manager::IConfigManager> manager = Manager::getConfigManager();
    // The observer is built from the same method and object as in get_av_info, so that it names
    // the one attached there.
    if (manager) manager->detach("Encode", Manager::ConfigObserver(&CQuickMulticast::onEncodeConfigChange, this), 0);
  }
  Infra::CMutexGuard g(m_connLock);
  for (ConnInfo* c : m_vec_conninfo) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "~CQuickMulticast(), CleanOneConn\n");
    CleanOneConn(c);
  }
  m_vec_conninfo.clear();
}

Infra::CBuildVersion CQuickMulticast::getVersion() {
  return Infra::CBuildVersion("StreamApp.UdpMediaSender", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015");
}

void CQuickMulticast::refreshAvInfo() {
  Infra::CMutexGuard g(m_avLock);
  // On failure the SDP parts are left as they were, which is empty when called from the
  // constructor.
  if (!get_av_info()) {
    Infra::logError("%s:%d get_av_info fail\n", kSrc, __LINE__);
    return;
  }
  m_sdpAudio.clear();
  m_sdpVideo.clear();
  buildAudioPart();
  buildVideoPart();
}

bool CQuickMulticast::get_av_info() {
  Component::TComPtr<Manager::IConfigManager> manager = Manager::getConfigManager();
  if (!manager) {
    Infra::logError("%s:%d getComponentInstance<Manager::IConfigManager> fail\n", kSrc, __LINE__);
    return false;
  }
  // Attached before the configuration is read, so a change made between the two steps still
  // reaches onEncodeConfigChange.
  m_configAttached = manager->attach("Encode", Manager::ConfigObserver(&CQuickMulticast::onEncodeConfigChange, this));
  Json::Value encode;
  if (!manager->getConfig("Encode", encode)) {
    Infra::logError("%s:%d getConfig Encode fail \n", kSrc, __LINE__);
    return false;
  }
  return applyFormat(encode);
}

// Picks this stream's format out of the configuration: stream 0 reads MainFormat[0], stream 2
// reads ExtraFormat[1]. A missing entry or unknown video compression returns false before any
// member is written, so the previous format stays in force. Callers hold m_avLock.
bool CQuickMulticast::applyFormat(const Json::Value& encode) {
  if (!encode.isArray() || m_channel < 0 || !encode.isValidIndex(static_cast<Json::ArrayIndex>(m_channel))) return false;
  const Json::Value& ch = encode[static_cast<Json::ArrayIndex>(m_channel)];
  if (!ch.isObject()) return false;
  const Json::Value& list = m_stream == 0 ? ch["MainFormat"] : ch["ExtraFormat"];
  const int index = m_stream == 0 ? 0 : m_stream - 1;
  if (!list.isArray() || index < 0 || !list.isValidIndex(static_cast<Json::ArrayIndex>(index))) return false;
  const Json::Value& format = list[static_cast<Json::ArrayIndex>(index)];
  const Json::Value& video = format["Video"];
  const Json::Value& audio = format["Audio"];
  const int fps = video["FPS"].isConvertibleTo(Json::intValue) ? video["FPS"].asInt() : 0;
  const std::string compression = video["Compression"].isString() ? video["Compression"].asString() : "";
  int videoType;
  if (compression == "H.264")
    videoType = 2;
  else if (compression == "MPEG4")
    videoType = 1;
  else if (compression == "MJPG" || compression == "JPEG")
    videoType = 5;
  else {
    Infra::logError("%s:%d video encode type unsurpport[%s]\n", kSrc, __LINE__, compression.c_str());
    return false;
  }
  m_frameRate = fps;
  m_videoEncodeType = videoType;
  // A name that is not text is an unknown name.
  int audioType = 7;
  audioEncodeTypeFromName(audioType, audio["Compression"].isString() ? audio["Compression"].asCString() : "");
  m_audioEncodeType = audioType;
  m_audioSampleRate = audio["Frequency"].isConvertibleTo(Json::intValue) ? audio["Frequency"].asInt() : 0;
  return true;
}

void CQuickMulticast::onEncodeConfigChange(const Json::Value& section, int&) {
  // Taken before m_avLock, the same order as in prev_send; the reverse order could deadlock the
  // two. It is held through prev_send, so no connection changes between the new SDP and its use.
  Infra::CMutexGuard c(m_connLock);
  {
    Infra::CMutexGuard g(m_avLock);
    if (!applyFormat(section)) return;
    m_sdpAudio.clear();
    m_sdpVideo.clear();
    buildAudioPart();
    buildVideoPart();
  }
  // Hands the new SDP to existing connections; sockets that are already open are kept.
  prev_send();
}

// Appends to m_sdpVideo, so callers clear it first. A video type without a case leaves the part
// empty.
void CQuickMulticast::buildVideoPart() {
  int payload;
  const char* name;
  switch (m_videoEncodeType) {
    case 2:
      payload = 96;
      name = "H264";
      break;
    case 1:
      payload = 26;
      name = "MP4V-ES";
      break;
    case 5:
      payload = 26;
      name = "JPEG";
      break;
    default:
      return;
  }
  char line[128];
  // The media line carries port 0, since the real destination is given to the sender through
  // Attach.
  std::snprintf(line, sizeof line, "m=video 0 RTP/AVP %d\r\n", payload);
  m_sdpVideo += line;
  // %f prints six decimals, so 25 frames become "a=framerate:25.000000".
  std::snprintf(line, sizeof line, "a=framerate:%f\r\n", static_cast<double>(m_frameRate));
  m_sdpVideo += line;
  std::snprintf(line, sizeof line, "a=rtpmap:%d %s/90000\r\n", payload, name);
  m_sdpVideo += line;
}

// Looks for the exact encode type and rate first, then for the type alone, taking that row's rate
// as well. Type 7 at 16000 has no exact row, so it is announced as "a=rtpmap:8 PCMA/8000". A type
// missing from the table leaves the audio part empty.
void CQuickMulticast::buildAudioPart() {
  const AudioRow* row = nullptr;
  for (const AudioRow& r : kAudioRows)
    if (r.encodeType == m_audioEncodeType && r.rate == m_audioSampleRate) {
      row = &r;
      break;
    }
  int rate = m_audioSampleRate;
  if (!row) {
    for (const AudioRow& r : kAudioRows)
      if (r.encodeType == m_audioEncodeType) {
        row = &r;
        rate = r.rate;
        break;
      }
  }
  if (!row || rate == 0) {
    Infra::logError("%s:%d get_audio_playload faile\n", kSrc, __LINE__);
    return;
  }
  char line[128];
  std::snprintf(line, sizeof line, "m=audio 0 RTP/AVP %d\r\n", row->payload);
  m_sdpAudio += line;
  std::snprintf(line, sizeof line, "a=rtpmap:%d %s/%d\r\n\r\n", row->payload, row->name, rate);
  m_sdpAudio += line;
}

std::string CQuickMulticast::sdpOf(int type) {
  Infra::CMutexGuard g(m_avLock);
  return m_sdpSession + (type == 1 ? m_sdpVideo : m_sdpAudio);
}

bool CQuickMulticast::isMulticastAddress(const char* ip) {
  if (!ip) return false;
  char first[4] = {0};
  for (int i = 0; i < 3 && ip[i] && ip[i] != '.'; ++i) first[i] = ip[i];
  const int n = std::atoi(first);
  return n >= 224 && n <= 239;
}

// Type 0 means audio, 1 video and 2 both, as in the address records. Without a local stream it
// returns true but enables nothing, so getState still gives -1.
bool CQuickMulticast::start(int type) {
  Infra::CMutexGuard g(m_connLock);
  if (g_debug) {
    NetFramework::netDebugPrint("quickmulticast start, m_local_stream is %s\r\n", m_local_stream ? "not NULL" : "NULL");
    STREAMAPP_LOG(CModuleLog::levelDebug, "m_local_stream is %s\r\n", m_local_stream ? "not NULL" : "NULL");
  }
  if (!m_local_stream) {
    NetFramework::netDebugPrint("%s:%d, _________________m_local_stream == NULL_____________\r\n", kSrc, __LINE__);
    return true;
  }
  m_local_stream->start(Stream::IStreamSource::FrameProc(&CQuickMulticast::onLocalStreamEx, this));
  // Set after the stream starts but under the same lock that dispatch takes, so a frame from
  // another thread waits until the flags are final.
  if (type == 0 || type == 2) m_audio_enable = true;
  if (type == 1 || type == 2) m_video_enable = true;
  return true;
}

bool CQuickMulticast::stop(int type) {
  Infra::CMutexGuard g(m_connLock);
  if (!m_audio_enable && !m_video_enable) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "m_audio_enable == false && m_video_enable == false, not need stop!\r\n");
    return true;
  }
  if (type == 2 || type == 0) m_audio_enable = false;
  if (type == 2 || type == 1) m_video_enable = false;
  // The stream serves both media, so it stops only when the second one is switched off: with both
  // on, stop(0) leaves video running.
  if (!m_audio_enable && !m_video_enable && m_local_stream)
    m_local_stream->stop(Stream::IStreamSource::FrameProc(&CQuickMulticast::onLocalStreamEx, this));
  return true;
}

// The given type replaces the record's own, which lets one record of type 2 become two
// connections. The socket is created unopened; prev_send opens it and sets the track. Callers hold
// m_connLock.
void CQuickMulticast::addConn(const AddrInfo& info, int type) {
  ConnInfo* c = new ConnInfo;
  copyAddr(c->addr, info);
  c->addr.type = type;
  c->sender = CUdpStreamSender::create(CUdpStreamSender::senderRtp);
  c->sock = new NetFramework::CSockDgram;
  m_vec_conninfo.push_back(c);
}

int CQuickMulticast::addAddr(const AddrInfo* infos, int count, int) {
  Infra::CMutexGuard g(m_connLock);
  if (!infos || count <= 0) {
    Infra::logError("%s %d addr_info == NULL or size == 0\n", kSrc, __LINE__);
    return -1;
  }
  STREAMAPP_LOG(CModuleLog::levelInfo, "add IP:%s, port:%d!\r\n", infos[0].ip, infos[0].port);
  if (g_debug) {
    NetFramework::netDebugPrint("add IP:%s, port:%d!\r\n", infos[0].ip, infos[0].port);
    STREAMAPP_LOG(CModuleLog::levelDebug, "add IP:%s, port:%d!\r\n", infos[0].ip, infos[0].port);
  }
  // Removes the connections that the new records replace, before the new ones are added.
  AdjustAddrInfo(infos, count);
  for (int i = 0; i < count; ++i) {
    if (infos[i].type == 2) {
      addConn(infos[i], 0);
      addConn(infos[i], 1);
    } else {
      addConn(infos[i], infos[i].type);
    }
  }
  // prev_send takes m_connLock again while it is held here, so this code depends on the mutex
  // being recursive.
  prev_send();
  return 1;
}

int CQuickMulticast::removeAddr(const AddrInfo* infos, int count, int) {
  Infra::CMutexGuard g(m_connLock);
  if (!infos || count <= 0) {
    Infra::logError("%s %d addr_info == NULL or size == 0\n", kSrc, __LINE__);
    return -1;
  }
  if (g_debug) {
    NetFramework::netDebugPrint("remove IP:%s, port:%d!\r\n", infos[0].ip, infos[0].port);
    STREAMAPP_LOG(CModuleLog::levelDebug, "remove IP:%s, port:%d!\r\n", infos[0].ip, infos[0].port);
  }
  // The type in the record is ignored: both the audio and the video connection of that destination
  // go.
  for (int i = 0; i < count; ++i) CleanAddrInVec(infos[i]);
  return 1;
}

// Turns one destination record into another. A different address or port replaces the old
// destination entirely; with the same one, only the set of media changes. Returns 1 when something
// changed, 0 when the old destination is unknown and -1 when the types are equal.
int CQuickMulticast::modifyAddr(const AddrInfo& newInfo, const AddrInfo& oldInfo) {
  Infra::CMutexGuard g(m_connLock);
  ConnInfo* found = nullptr;
  for (ConnInfo* c : m_vec_conninfo)
    if (sameDest(c->addr, oldInfo)) {
      found = c;
      break;
    }
  if (!found) {
    Infra::logError("%s %d old_info not found!\n", kSrc, __LINE__);
    return 0;
  }
  if (!sameDest(newInfo, oldInfo)) {
    CleanAddrInVec(oldInfo);
    addAddr(&newInfo, 1, 0);
    return 1;
  }
  if (newInfo.type == oldInfo.type) return -1;
  AddrInfo changed;
  copyAddr(changed, newInfo);
  if (newInfo.type == 2) {
    // Only the missing medium is added: going from audio (0) to both adds type 1, and the existing
    // connection keeps running.
    changed.type = 1 - oldInfo.type;
    addAddr(&changed, 1, 0);
    return 1;
  }
  if (oldInfo.type == 2) {
    // The reverse case removes the medium no longer wanted: going from both to video (1) deletes
    // type 0.
    changed.type = 1 - newInfo.type;
    delAddrofType(&changed);
    return 1;
  }
  found->addr.type = found->addr.type == 0 ? 1 : 0;
  prev_send();
  return 1;
}

int CQuickMulticast::clean(int type) {
  Infra::CMutexGuard g(m_connLock);
  if (type == 2) {
    for (ConnInfo* c : m_vec_conninfo) {
      STREAMAPP_LOG(CModuleLog::levelInfo, "Clean CleanOneConn [%d], [%p]\n", 0, static_cast<void*>(c));
      CleanOneConn(c);
    }
    m_vec_conninfo.clear();
    return 1;
  }
  // The index moves on only when nothing is erased, because erase shifts the next connection into
  // the current position.
  for (size_t i = 0; i < m_vec_conninfo.size();) {
    if (m_vec_conninfo[i]->addr.type == type) {
      STREAMAPP_LOG(CModuleLog::levelInfo, "Clean CleanOneConn [%d]\n", static_cast<int>(i));
      CleanOneConn(m_vec_conninfo[i]);
      m_vec_conninfo.erase(m_vec_conninfo.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  return 1;
}

// These numbers are not the type codes of start and stop: 3 is both, 2 audio, 1 video, and -1
// neither.
int CQuickMulticast::getState() {
  Infra::CMutexGuard g(m_connLock);
  if (m_audio_enable && m_video_enable) return 3;
  if (m_audio_enable) return 2;
  if (m_video_enable) return 1;
  return -1;
}

std::vector<CQuickMulticast::ConnView> CQuickMulticast::connections() {
  Infra::CMutexGuard g(m_connLock);
  std::vector<ConnView> out;
  for (ConnInfo* c : m_vec_conninfo) {
    // Port and TTL are read back from the socket itself, so they show what is really in effect; -1
    // means not open or not readable.
    int localPort = -1;
    int ttl = -1;
    if (c->sock && c->sock->GetHandle() >= 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(c->sock->GetHandle(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
        localPort = ntohs(local.sin_port);
      unsigned char t = 0;
      socklen_t tlen = sizeof t;
      if (::getsockopt(c->sock->GetHandle(), IPPROTO_IP, IP_MULTICAST_TTL, &t, &tlen) == 0) ttl = t;
    }
    out.push_back({c->addr.ip, c->addr.port, c->addr.type, c->trackID, localPort, ttl});
  }
  return out;
}

// Makes every connection ready to send and may be repeated: the SDP is set each time, while
// socket, TTL and Attach are done only for a connection whose socket is not open yet. It returns
// false at the first SDP the sender rejects, and the connections after that one are not reached.
bool CQuickMulticast::prev_send() {
  Infra::CMutexGuard c(m_connLock);
  for (size_t i = 0; i < m_vec_conninfo.size(); ++i) {
    ConnInfo* conn = m_vec_conninfo[i];
    std::string text;
    {
      Infra::CMutexGuard g(m_avLock);
      if (conn->addr.type == 1) {
        text = m_sdpSession + m_sdpVideo;
        conn->videoTrackId = 0;
        // Video is track 0 and audio track 1. dispatch feeds frames by these numbers and
        // CleanOneConn detaches by trackID, so they must be set before either runs.
        conn->trackID = 0;
      } else {
        text = m_sdpSession + m_sdpAudio;
        conn->audioTrackId = 1;
        conn->trackID = 1;
      }
    }
    STREAMAPP_LOG(CModuleLog::levelInfo, "prev_send,>>>>m_vec_conninfo[%d]->trackID :[%d].\n", static_cast<int>(i),
                  conn->trackID);
    const int ret = conn->sender->initialize(text.c_str());
    if (ret < 1) {
      Infra::logError("%s:%d Parse Sdp Info Failed, ret:%d\n", kSrc, __LINE__, ret);
      return false;
    }
    if (conn->sock->GetHandle() < 0) {
      guess_local_port(*conn->sock);
      if (isMulticastAddress(conn->addr.ip) && conn->sock->GetHandle() >= 0) {
        // The option is passed as one byte, so only the low eight bits count: 64 stays 64, but 300
        // becomes 44.
        const unsigned char ttl = static_cast<unsigned char>(conn->addr.ttl & 0xFF);
        ::setsockopt(conn->sock->GetHandle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
      }
      if (!conn->sender->Attach(conn->sock->GetHandle(), conn->trackID, conn->addr.ip, conn->addr.port))
        Infra::logError("%s:%d Attach Failed \n", kSrc, __LINE__);
    } else {
      STREAMAPP_LOG(CModuleLog::levelInfo, "prev_send, m_vec_conninfo[%d]->sock->IsValid(), and hanldefd = %d\n",
                    static_cast<int>(i), conn->sock->GetHandle());
    }
  }
  return true;
}

// Tries the ports from firstLocalPort to lastLocalPort in order and keeps the first that opens. If
// none does, the socket stays closed and false is returned.
bool CQuickMulticast::guess_local_port(NetFramework::CSockDgram& sock) {
  for (int port = firstLocalPort; port <= lastLocalPort; ++port) {
    NetFramework::CSockAddrIPv4 local("0.0.0.0", static_cast<unsigned short>(port));
    if (sock.Open(&local, false) >= 0) {
      STREAMAPP_LOG(CModuleLog::levelInfo, "guess_local_port, sock.Open:[%p]\n", static_cast<void*>(&sock));
      return true;
    }
    STREAMAPP_LOG(CModuleLog::levelInfo, "guess_local_port, sock>close :[%p]\n", static_cast<void*>(&sock));
    // Clears what the failed attempt left, so the next Open starts from a closed socket.
    sock.Close();
  }
  Infra::logError("%s:%d error alloc port\n", kSrc, __LINE__);
  return false;
}

void CQuickMulticast::AdjustAddrInfo(const AddrInfo* infos, int count) {
  // Every connection the new record covers goes, not only the first of its destination: a
  // destination sent both media holds two connections, and keeping one would send twice.
  for (int k = 0; k < count; ++k) {
    for (size_t i = 0; i < m_vec_conninfo.size();) {
      const ConnInfo* c = m_vec_conninfo[i];
      // A record of type 2 replaces both connections of its destination; one of type 0 replaces
      // the audio connection and leaves video alone.
      if (sameDest(c->addr, infos[k]) && (infos[k].type == 2 || infos[k].type == c->addr.type)) {
        STREAMAPP_LOG(CModuleLog::levelInfo, "AdjustAddrInfo CleanOneConn [%d]\n", static_cast<int>(i));
        CleanOneConn(m_vec_conninfo[i]);
        m_vec_conninfo.erase(m_vec_conninfo.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
}

// Removes every connection of the destination whatever its medium, unlike delAddrofType. Callers
// hold m_connLock.
void CQuickMulticast::CleanAddrInVec(const AddrInfo& info) {
  for (size_t i = 0; i < m_vec_conninfo.size();) {
    if (sameDest(m_vec_conninfo[i]->addr, info)) {
      STREAMAPP_LOG(CModuleLog::levelInfo, "CleanAddrInVec CleanOneConn [%d]\n", static_cast<int>(i));
      CleanOneConn(m_vec_conninfo[i]);
      m_vec_conninfo.erase(m_vec_conninfo.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void CQuickMulticast::delAddrofType(const AddrInfo* info) {
  Infra::CMutexGuard g(m_connLock);
  if (!info) {
    Infra::logError("%s %d addr_info == NULL or size == 0\n", kSrc, __LINE__);
    return;
  }
  // Stops at the first match, so the index need not be adjusted after the erase.
  for (size_t i = 0; i < m_vec_conninfo.size(); ++i) {
    ConnInfo* c = m_vec_conninfo[i];
    if (sameDest(c->addr, *info) && c->addr.type == info->type) {
      STREAMAPP_LOG(CModuleLog::levelInfo, "delAddrofType CleanOneConn [%d]\n", static_cast<int>(i));
      CleanOneConn(c);
      m_vec_conninfo.erase(m_vec_conninfo.begin() + static_cast<long>(i));
      return;
    }
  }
}

// Frees a connection but does not take it out of m_vec_conninfo; the caller must erase the
// pointer, or it dangles.
void CQuickMulticast::CleanOneConn(ConnInfo* conn) {
  if (!conn) return;
  // The track is detached and the sender destroyed before the socket is closed, because the sender
  // was given its handle. A trackID of -1 marks a connection without a track to detach.
  if (conn->trackID != -1 && conn->sender) conn->sender->detach(conn->trackID);
  if (conn->sender) conn->sender->destroy();
  STREAMAPP_LOG(CModuleLog::levelInfo, "conn->sock:[%p]\n", static_cast<void*>(conn->sock));
  if (conn->sock) {
    if (conn->sock->GetHandle() >= 0) conn->sock->Close();
    delete conn->sock;
  }
  delete conn;
}

// Receives a frame whole or in pieces, as marked in the packet's attribute bytes, and dispatches
// only whole ones. Pieces must come in order and one call at a time, since the partial frame is
// kept without a lock. A 3000-byte frame in pieces of 1400, 1400 and 200 is collected over three
// calls and dispatched on the third.
void CQuickMulticast::onLocalStreamEx(Memory::CPacket& packet) {
  if (g_debug) {
    NetFramework::netDebugPrint("frame arrvies at onlocalstreamEx!\r\n");
    STREAMAPP_LOG(CModuleLog::levelDebug, "frame arrvies at onlocalstreamEx!\r\n");
  }
  const uint8_t* attr = packet.valid() ? packet.getExtBuffer() : nullptr;
  // The fixed offsets read below lie in the attribute block, so a packet with a shorter one is
  // dropped.
  if (!attr || packet.getExtSize() < Stream::CMediaFrame::attributeSize) return;
  const bool first = attr[Stream::CMediaFrame::offFirstPiece] == 1;
  const bool last = attr[Stream::CMediaFrame::offLastPiece] == 1;
  if (first && last) {
    m_m_cur_video_frame_packet = packet;
    dispatch(m_m_cur_video_frame_packet);
    return;
  }
  if (first) {
    uint32_t total = 0;
    // Copied bytewise because the field need not be aligned inside the attribute block.
    std::memcpy(&total, attr + Stream::CMediaFrame::offTotalFrameSize, sizeof total);
    // A frame announcing less than its first piece is damaged; it is dropped with its pieces.
    if (total < packet.size() || total > 64u * 1024 * 1024) {
      // Leaves no partial frame, so the later pieces of this one are refused by the valid check
      // further down.
      m_m_cur_video_frame_packet.reset();
      Infra::logError("%s:%d %s m_m_cur_video_frame_packet invalid, len:%d\n", kSrc, __LINE__,
                      "Orvex::StreamApp::CQuickMulticast::onLocalStreamEx", static_cast<int>(total));
      return;
    }
    m_m_cur_video_frame_packet = Memory::CPacket(total, packet.getExtSize());
    if (!m_m_cur_video_frame_packet.valid()) {
      Infra::logError("%s:%d %s m_m_cur_video_frame_packet invalid, len:%d\n", kSrc, __LINE__,
                      "Orvex::StreamApp::CQuickMulticast::onLocalStreamEx", static_cast<int>(total));
      return;
    }
    // The packet is created with room for the whole frame; setting its size to 0 makes append
    // start at the beginning.
    m_m_cur_video_frame_packet.resize(0);
    m_m_cur_video_frame_packet.append(packet.getBuffer(), packet.size());
    std::memcpy(m_m_cur_video_frame_packet.getExtBuffer(), attr, packet.getExtSize());
    // The attributes come from the first piece, which is not marked as last. The joined frame is
    // whole, so it must carry both marks.
    m_m_cur_video_frame_packet.getExtBuffer()[Stream::CMediaFrame::offLastPiece] = 1;
    return;
  }
  // Reached by a middle or last piece whose first piece was lost or rejected; without the start,
  // the frame is of no use.
  if (!m_m_cur_video_frame_packet.valid()) {
    Infra::logError("%s:%d %s m_m_cur_video_frame_packet invalid\n", kSrc, __LINE__,
                    "Orvex::StreamApp::CQuickMulticast::onLocalStreamEx");
    return;
  }
  // What does not fit the announced size is cut off rather than written past the packet.
  m_m_cur_video_frame_packet.append(packet.getBuffer(), packet.size());
  if (last) {
    dispatch(m_m_cur_video_frame_packet);
    m_m_cur_video_frame_packet.reset();
  }
}

// Frame type 'A' goes to audio connections and 'B', 'I' and 'P' to video ones, if that medium is
// enabled; other types are dropped. The lock is held while sending, so no connection can be freed
// during the loop.
void CQuickMulticast::dispatch(Memory::CPacket& packet) {
  Infra::CMutexGuard g(m_connLock);
  if (!m_audio_enable && !m_video_enable) return;
  const char type = Stream::CMediaFrame(packet).getType();
  int wanted;
  if (type == 'A' && m_audio_enable)
    wanted = 0;
  else if ((type == 'B' || type == 'I' || type == 'P') && m_video_enable)
    wanted = 1;
  else
    return;
  for (ConnInfo* c : m_vec_conninfo) {
    if (c->addr.type != wanted) continue;
    if (g_debug) {
      NetFramework::netDebugPrint("dispatch frame to sender!\r\n");
      STREAMAPP_LOG(CModuleLog::levelDebug, "dispatch frame to sender!\r\n");
    }
    StreamSvr::CMediaFrame frame(packet);
    // The track must be the one prev_send announced to this sender.
    c->sender->input(wanted == 0 ? c->audioTrackId : c->videoTrackId, frame);
  }
}

// ---- factory ----

QuickMulticastFactory::QuickMulticastFactory() { registerFactory(IUdpMediaSender::interfaceName()); }

QuickMulticastFactory::~QuickMulticastFactory() {
  // Unregistered first, so the factory is no longer offered while it gives up its instances.
  unregisterFactory(IUdpMediaSender::interfaceName());
  std::lock_guard<std::mutex> g(m_lock);
  // Drops only the factory's own reference; callers release theirs themselves.
  for (auto& kv : m_instances) kv.second->release();
  m_instances.clear();
}

// Equal arguments return the same object, so those callers share its connections and its start and
// stop state. Building it under the lock keeps two simultaneous calls from making two.
IUdpMediaSender* QuickMulticastFactory::create(int channel, int stream, int a, int b) {
  std::lock_guard<std::mutex> g(m_lock);
  const auto key = std::make_tuple(channel, stream, a, b);
  auto it = m_instances.find(key);
  if (it == m_instances.end()) it = m_instances.emplace(key, new CQuickMulticast(channel, stream, a, b)).first;
  // The factory keeps the first reference; the caller gets one of its own.
  it->second->addRef();
  return it->second;
}

void initStreamAppQuickMulticastComponent() {
  STREAMAPP_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamAppQuickMulticastComponent \n");
  // Function-local statics are initialised once, so a repeated call registers neither the factory
  // nor the debug command again.
  static QuickMulticastFactory factory;
  static const int registered =
      NetFramework::CR3Daemon::Register(&debugSwitch, "QuickMulticastDebug", "调试打印开关(0-关闭，非零-开启)");
  (void)registered;
}

} // namespace StreamApp
} // namespace Orvex
