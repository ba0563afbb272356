#include "StreamApp/ConfigSupplier.h"

#include "Manager/ConfigManager.h"
#include "Manager/DeviceComponents.h"
#include "StreamApp/RtspLog.h"

#include "Infra/Error.h"
#include "Infra/Log.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

namespace Orvex {
namespace StreamApp {

using Manager::ConfigObserver;
using Manager::IConfigManager;
using StreamSvr::CModuleLog;

namespace {

// Readers that never throw: a member of an unexpected type reads as 0, false or the empty text.
const Json::Value& none() {
  static const Json::Value v;
  return v;
}

const Json::Value& member(const Json::Value& v, const char* key) { return v.isObject() ? v[key] : none(); }

const Json::Value& element(const Json::Value& v, unsigned i) {
  return v.isArray() && i < v.size() ? v[i] : none();
}

int32_t toInt(const Json::Value& v) {
  if (v.isInt()) return v.asInt();
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isNumeric()) {
    const double d = v.asDouble();
    if (d >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (d <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(d);
  }
  return 0;
}

bool toBool(const Json::Value& v) {
  if (v.isBool()) return v.asBool();
  if (v.isNumeric()) return v.asDouble() != 0;
  return false;
}

std::string toText(const Json::Value& v) {
  if (v.isString() || v.isBool() || v.isNumeric()) return v.asString();
  return std::string();
}

unsigned arraySize(const Json::Value& v) { return v.isArray() ? v.size() : 0; }

bool isNamed(const char* name, const char* section) { return name && std::strcmp(name, section) == 0; }

const char* const kStreamTypes[] = {"Main", "Extra1", "Extra2"};

} // namespace

const CConfigSupplier::Section CConfigSupplier::s_sections[] = {
    {"RTSP", &CConfigSupplier::applyRtsp},
    {"Qos", &CConfigSupplier::applyQos},
    {"UserGlobal", &CConfigSupplier::applyUserGlobal},
    {"Multicast", &CConfigSupplier::applyMulticast},
    {"RemoteChannel", &CConfigSupplier::applyRemoteChannel},
    {"RemoteDevice", &CConfigSupplier::applyRemoteDevice},
    {"NTP", &CConfigSupplier::applyNtp},
    {"Encode", &CConfigSupplier::applyEncode},
    {nullptr, nullptr},
};

const CConfigSupplier::Section* CConfigSupplier::findSection(const char* name) {
  if (!name) return nullptr;
  for (const Section* s = s_sections; s->name; ++s) {
    if (std::strcmp(s->name, name) == 0) return s;
  }
  return nullptr;
}

// --- life -------------------------------------------------------------------------------------

bool CConfigSupplier::offerDefaults(IConfigManager& manager) {
  Json::Value rtsp(Json::objectValue);
  rtsp["Enable"] = true;
  rtsp["Port"] = 554;
  rtsp["RTP"]["StartPort"] = 20000;
  rtsp["RTP"]["EndPort"] = 40000;
  manager.setDefault("RTSP", rtsp);

  Json::Value m;
  manager.getDefault("Multicast", m);
  if (!m.isNull() && !m.isObject()) m = Json::Value();
  for (const char* table : {"TS", "RTP"}) {
    if (m.isMember(table) && !m[table].isArray()) m[table] = Json::Value(Json::arrayValue);
  }
  Media::VideoInCaps video;
  Manager::queryDevVideoIn(video);
  int audio = 0;
  Manager::queryDevAudioIn(&audio);
  const int n = std::max(video.channelCount, audio);
  Json::ArrayIndex k = 0;
  for (int c = 0; c < n; ++c) {
    for (int st = 0; st < 3; ++st) {
      if (!Manager::hasDevVideoEnc(c, st) && !Manager::hasDevAudioEnc(c, st)) continue;
      Json::Value ts(Json::objectValue);
      ts["Enable"] = false;
      ts["MulticastAddr"] = "224.1.2.3";
      ts["Port"] = 20000 + 16 * static_cast<int>(k);
      ts["LocalAddr"] = "0.0.0.0";
      ts["Channel"] = c;
      ts["StreamType"] = kStreamTypes[st];
      Json::Value rtp = ts;
      rtp["Enable"] = true;
      rtp["MulticastAddr"] = "224.1.2.4";
      rtp["Port"] = 40000 + 16 * static_cast<int>(k);
      m["TS"][k] = ts;
      m["RTP"][k] = rtp;
      ++k;
    }
  }
  manager.setDefault("Multicast", m);
  return true;
}

CConfigSupplier* CConfigSupplier::create() {
  // Offered once per process; later calls, even while the first still works, go on at once.
  static std::atomic<int> s_offers{0};
  if (s_offers.fetch_add(1) == 0) {
    Component::TComPtr<IConfigManager> manager = Manager::getConfigManager();
    bool offered = false;
    if (!manager) {
      STREAMAPP_LOG(CModuleLog::levelError, "get config manager fail\n");
    } else {
      offered = offerDefaults(*manager.get());
    }
    if (!offered) {
      STREAMAPP_LOG(CModuleLog::levelError, "set default config failed\n");
      return nullptr;
    }
  }
  return new CConfigSupplier;
}

void CConfigSupplier::destroy(CConfigSupplier* supplier) {
  if (!supplier) return;
  std::vector<std::string> names;
  supplier->m_lock.enter();
  for (const auto& p : supplier->m_procs) names.push_back(p.first);
  for (const std::string& a : supplier->m_attached) {
    if (!supplier->m_procs.count(a)) names.push_back(a);
  }
  supplier->m_lock.leave();
  // Without the lock, so that a delivery running on another thread can finish.
  for (const std::string& n : names) supplier->detachSection(n.c_str());
  delete supplier;
}

int CConfigSupplier::attachConfigProc(CConfigSupplier* supplier, const char* name, ConfigChangeProc proc) {
  if (!supplier || !name || !*name || proc.empty()) return -1;
  Infra::CMutexGuard g(supplier->m_lock);
  supplier->m_procs[name] = proc;
  return 0;
}

int CConfigSupplier::detachConfigProc(ConfigChangeProc proc, const char* name, CConfigSupplier* supplier) {
  if (!supplier || !name || !*name || proc.empty()) return -1;
  supplier->m_lock.enter();
  auto it = supplier->m_procs.find(name);
  if (it == supplier->m_procs.end()) {
    STREAMAPP_LOG(CModuleLog::levelError, "can't find configName=%s\n", name);
    supplier->m_lock.leave();
    return -1;
  }
  supplier->m_procs.erase(it);
  supplier->m_lock.leave();
  supplier->detachSection(name);
  return 0;
}

void CConfigSupplier::detachSection(const char* name) {
  std::vector<const Section*> sections;
  if (isNamed(name, "RemoteChannel") || isNamed(name, "RemoteDevice")) {
    sections = {findSection("RemoteChannel"), findSection("RemoteDevice")};
  } else if (const Section* s = findSection(name)) {
    sections = {s};
  }
  if (sections.empty()) return;
  Component::TComPtr<IConfigManager> manager = Manager::getConfigManager();
  if (!manager) return;
  for (const Section* s : sections) {
    manager->detach(s->name, ConfigObserver(s->apply, this), 0);
    Infra::CMutexGuard g(m_lock);
    m_attached.erase(s->name);
  }
}

// --- reading a section --------------------------------------------------------------------------

int CConfigSupplier::initConfig(const char* name, CConfigSupplier* supplier) {
  const Section* s = findSection(name);
  if (!s) return 0;
  if (!supplier) return -1;
  return supplier->readSection(*s);
}

int CConfigSupplier::readSection(const Section& s) {
  const char* name = s.name;
  Component::TComPtr<IConfigManager> manager = Manager::getConfigManager();
  if (!manager) {
    const int err = Infra::getLastError();
    if (isNamed(name, "NTP")) {
      Infra::logError("%s:%d get config manager fail, errno=%d \n", __FILE__, __LINE__, err);
    } else if (isNamed(name, "Encode")) {
      STREAMAPP_LOG(CModuleLog::levelError, " get config manager fail, errno=%d \n", err);
    } else {
      STREAMAPP_LOG(CModuleLog::levelError, "get config manager fail, errno=%d \n", err);
    }
    return -1;
  }
  Json::Value tree;
  const ConfigObserver observer(s.apply, this);
  auto attach = [&] {
    manager->attach(name, observer);
    Infra::CMutexGuard g(m_lock);
    m_attached.insert(name);
  };
  auto apply = [&] {
    int word = 0;
    (this->*s.apply)(tree, word);
  };
  bool got;
  if (isNamed(name, "Encode")) {
    got = manager->queryConfig(name, tree) || manager->getConfig(name, tree);
  } else {
    got = manager->getConfig(name, tree);
  }

  if (isNamed(name, "RemoteChannel") || isNamed(name, "RemoteDevice")) {
    if (got) {
      apply();
    } else {
      STREAMAPP_LOG(CModuleLog::levelError, isNamed(name, "RemoteChannel") ? " get RemoteChannel config failed \n"
                                                                           : " get RemoteDevice config failed \n");
    }
    attach();
    return 0;
  }
  if (got) {
    attach();
    apply();
    return 0;
  }
  if (isNamed(name, "UserGlobal")) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "get UserGlobal config failed ,it may be no this config yet. \n");
    if (!tree.isObject()) tree = Json::Value(Json::objectValue);
    tree["OnvifLoginCheck"] = false;
    apply();
    return 0;
  }
  if (isNamed(name, "Multicast")) {
    STREAMAPP_LOG(CModuleLog::levelError, "get Multicast config failed \n");
    attach();
    apply();
    return 0;
  }
  if (isNamed(name, "NTP")) {
    Infra::logError("%s:%d get NTP config failed \n", __FILE__, __LINE__);
  } else if (isNamed(name, "Encode")) {
    STREAMAPP_LOG(CModuleLog::levelError, " get encode config failed \n");
  } else if (isNamed(name, "RTSP")) {
    STREAMAPP_LOG(CModuleLog::levelError, "get RTSP config failed \n");
  } else {
    STREAMAPP_LOG(CModuleLog::levelError, "get Qos config failed \n");
  }
  return -1;
}

// --- apply steps ------------------------------------------------------------------------------

bool CConfigSupplier::hasProc(const char* name) { return m_procs.count(name) != 0; }

bool CConfigSupplier::deliver(const char* name, IConfigItems* item) {
  auto it = m_procs.find(name);
  if (it == m_procs.end()) {
    delete item;
    return false;
  }
  // A copy: the procedure may replace itself.
  const ConfigChangeProc proc = it->second;
  proc(name, Memory::TSharedPtr<IConfigItems>(item));
  return true;
}

// Builds the section's item and hands it to the section's procedure, under the lock; nothing when
// no procedure is registered.
template <class Item, class Fill>
void CConfigSupplier::applyItem(const char* name, Fill fill) {
  Infra::CMutexGuard g(m_lock);
  if (!hasProc(name)) return;
  Item* item = new Item;
  fill(*item);
  deliver(name, item);
}

void CConfigSupplier::applyRtsp(const Json::Value& tree, int&) {
  applyItem<CRtspConfig>("RTSP", [&](CRtspConfig& item) {
    item.Enable = toBool(member(tree, "Enable")) ? 1 : 0;
    item.Port = toInt(member(tree, "Port"));
    item.StartPort = toInt(member(member(tree, "RTP"), "StartPort"));
    item.EndPort = toInt(member(member(tree, "RTP"), "EndPort"));
    item.MaxConnections = toInt(member(tree, "MaxConnections"));
  });
}

void CConfigSupplier::applyQos(const Json::Value& tree, int&) {
  applyItem<CQosConfig>("Qos", [&](CQosConfig& item) { item.LiveVideo = toInt(member(tree, "LiveVideo")); });
}

void CConfigSupplier::applyUserGlobal(const Json::Value& tree, int&) {
  applyItem<CUserGlobalConfig>("UserGlobal", [&](CUserGlobalConfig& item) {
    item.OnvifLoginCheck = toBool(member(tree, "OnvifLoginCheck")) ? 1 : 0;
  });
}

void CConfigSupplier::applyNtp(const Json::Value& tree, int&) {
  applyItem<CNtpConfig>("NTP", [&](CNtpConfig& item) { item.TimeZone = toInt(member(tree, "TimeZone")); });
}

void CConfigSupplier::applyMulticast(const Json::Value& tree, int&) {
  applyItem<CMulticastConfig>("Multicast", [&](CMulticastConfig& item) {
    struct Table {
      const char* key;
      MulticastEntry*& entries;
      int32_t& size;
    } tables[] = {
        {"RTP", item.m_rtp_multicast, item.m_rtp_element_size},
        {"TS", item.m_ts_multicast, item.m_ts_element_size},
        {"UDP", item.m_udp_multicast, item.m_udp_element_size},
    };
    for (Table& t : tables) {
      const Json::Value& list = member(tree, t.key);
      const unsigned n = arraySize(list);
      if (n == 0) continue;
      t.entries = new MulticastEntry[n];
      t.size = static_cast<int32_t>(n);
      for (unsigned i = 0; i < n; ++i) {
        const Json::Value& e = list[i];
        MulticastEntry& m = t.entries[i];
        m.enable = toBool(member(e, "Enable")) ? 1 : 0;
        m.channel = toInt(member(e, "Channel"));
        m.streamType = toText(member(e, "StreamType"));
        m.localAddrType = toText(member(e, "IPType"));
        m.localAddr = toText(member(e, m.localAddrType == "IPV4" ? "LocalAddr" : "IPV6"));
        m.multicastAddr = toText(member(e, "MulticastAddr"));
        m.port = toInt(member(e, "Port"));
        m.ttl = toInt(member(e, "TTL"));
      }
    }
  });
}

void CConfigSupplier::applyRemoteChannel(const Json::Value& tree, int&) {
  applyItem<CRemoteChannelsConfig>("RemoteChannel", [&](CRemoteChannelsConfig& item) {
    for (unsigned i = 0; i < arraySize(tree); ++i) {
      RemoteChannelEntry e;
      e.Enable = toBool(member(tree[i], "Enable")) ? 1 : 0;
      e.Device = toText(member(tree[i], "Device"));
      e.Channel = toInt(member(tree[i], "Channel"));
      item.m_entries.push_back(e);
    }
  });
}

void CConfigSupplier::applyRemoteDevice(const Json::Value& tree, int&) {
  applyItem<CRemoteDevicesConfig>("RemoteDevice", [&](CRemoteDevicesConfig& item) {
    if (!tree.isObject()) return;
    // Member names come sorted.
    for (const std::string& d : tree.getMemberNames()) {
      const Json::Value& o = tree[d];
      const Json::Value& input = element(member(o, "VideoInputs"), 0);
      RemoteDeviceEntry e;
      e.name = d;
      e.UserName = toText(member(o, "UserName"));
      e.Password = toText(member(o, "Password"));
      e.Address = toText(member(o, "Address"));
      e.ProtocolType = toText(member(o, "ProtocolType"));
      e.Port = toInt(member(o, "Port"));
      const Json::Value& service = member(input, "ServiceType");
      e.ServiceType = service.isNull() ? std::string("AUTO") : toText(service);
      if (e.ProtocolType == "Onvif") {
        e.Port = toInt(member(o, "HttpPort"));
      } else if (e.ProtocolType == "General") {
        e.Port = toInt(member(o, "RtspPort"));
        e.MainStreamUrl = toText(member(input, "MainStreamUrl"));
        e.ExtraStreamUrl = toText(member(input, "ExtraStreamUrl"));
      }
      item.m_entries.push_back(e);
    }
  });
}

namespace {

// The same item fields serve every stream: the stream read last wins.
void readAudioChannels(const Json::Value& audio, CEncodeConfig& item) {
  if (!audio.isObject() || !audio.isMember("Channels")) {
    item.m_audioChannelNum = 1;
    item.m_audioChannels[0] = 0;
    return;
  }
  const Json::Value& channels = audio["Channels"];
  const unsigned n = arraySize(channels);
  item.m_audioChannelNum = n < 2 ? 1 : std::min<int32_t>(static_cast<int32_t>(n), CEncodeConfig::maxAudioChannels);
  for (unsigned i = 0; i < n && i < CEncodeConfig::maxAudioChannels; ++i) {
    const int32_t c = toInt(channels[i]);
    if (c < 0) {
      item.m_audioChannels[0] = 0;
      break;
    }
    item.m_audioChannels[i] = c;
  }
}

} // namespace

void CConfigSupplier::applyEncode(const Json::Value& tree, int&) {
  Infra::CMutexGuard g(m_lock);
  if (!hasProc("Encode")) return;
  Media::VideoInCaps video;
  Manager::queryDevVideoIn(video);
  int audio = 0;
  Manager::queryDevAudioIn(&audio);
  const unsigned channels = std::min<unsigned>(static_cast<unsigned>(std::max({video.channelCount, audio, 0})),
                                               arraySize(tree));
  for (unsigned i = 0; i < channels; ++i) {
    const Json::Value& e = tree[i];
    const Json::Value& main = element(member(e, "MainFormat"), 0);
    CEncodeConfig* item = new CEncodeConfig;
    item->m_channelNo = static_cast<int32_t>(i);
    item->m_streamEnable[0].audioEnable = toBool(member(main, "AudioEnable")) ? 1 : 0;
    if (item->m_streamEnable[0].audioEnable) readAudioChannels(member(main, "Audio"), *item);
    item->m_streamEnable[0].videoEnable = toBool(member(main, "VideoEnable")) ? 1 : 0;
    item->m_svcFlag = toInt(member(member(main, "Video"), "SVCTLayer")) > 1 ? 1 : 0;

    const Json::Value& extra = member(e, "ExtraFormat");
    const int extraCount = static_cast<int>(arraySize(extra));
    if (extraCount > CEncodeConfig::maxExtraStreams) {
      STREAMAPP_LOG(CModuleLog::levelError, "the streamnum(%d) is invalid, check please !\n", extraCount);
      delete item;
      return;
    }
    item->m_extraStreamNum = extraCount;
    for (int j = 0; j < extraCount; ++j) {
      StreamEnable& pair = item->m_streamEnable[j + 1];
      pair.audioEnable = toBool(member(extra[j], "AudioEnable")) ? 1 : 0;
      if (pair.audioEnable) readAudioChannels(member(extra[j], "Audio"), *item);
      pair.videoEnable = toBool(member(extra[j], "VideoEnable")) ? 1 : 0;
    }
    StreamEnable& snap = item->m_streamEnable[extraCount + 1];
    snap.audioEnable = 0;
    snap.videoEnable = toBool(member(element(member(e, "SnapFormat"), 0), "VideoEnable")) ? 1 : 0;

    Component::TComPtr<Manager::IMagicBox> box = Manager::getMagicBox();
    if (!box) {
      STREAMAPP_LOG(CModuleLog::levelError, "%s:%d get IMagicBox failed \n", __FILE__, __LINE__);
    } else {
      Json::Value hasTalk;
      const bool defined = box->getProductDefinition("HasTalk", hasTalk);
      std::string deviceClass;
      box->getDeviceClass(deviceClass);
      const bool nvr = deviceClass == "NVR";
      const bool talk = i == 0 && ((!nvr && deviceClass != "ITS" && deviceClass != "EVS") ||
                                   (nvr && defined && hasTalk.isBool() && hasTalk.asBool()));
      StreamEnable& pair = item->m_streamEnable[CEncodeConfig::talkStream];
      if (talk) {
        pair.audioEnable = 1;
        pair.videoEnable = 0;
        item->m_audioChannelNum = 1;
        item->m_audioChannels[0] = 0;
        STREAMAPP_LOG(CModuleLog::levelInfo, "%s:%d, talk stream enable\r\n", __FILE__, __LINE__);
      } else {
        pair.audioEnable = 0;
        pair.videoEnable = 0;
        STREAMAPP_LOG(CModuleLog::levelInfo, "%s:%d, talk stream disable\r\n", __FILE__, __LINE__);
      }
    }
    deliver("Encode", item);
  }
}

} // namespace StreamApp
} // namespace Orvex
