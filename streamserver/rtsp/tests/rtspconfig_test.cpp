// The compiled-in configuration manager, the configuration supplier with its typed items, the server
// settings and the time-zone conversions.
#include "LogCapture.h"
#include "TestSupport.h"

#include "Manager/ConfigManager.h"
#include "Manager/DeviceComponents.h"
#include "StreamApp/ConfigSupplier.h"
#include "StreamApp/ServerSettings.h"
#include "StreamApp/TimeCovert.h"

#include "Infra/Error.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Orvex::StreamApp;
using Orvex::Component::TComPtr;
using Orvex::Manager::ConfigObserver;
using Orvex::Manager::IConfigManager;
using Orvex::Manager::MyConfigManager;
using Orvex::Memory::TSharedPtr;
// StreamSvrTest::LogCapture gets a name of its own because ::LogCapture is used here too. Some
// tests open both, and a message may be checked in one or the other.
typedef StreamSvrTest::LogCapture ModuleLog;

namespace {

// The reader's result is not looked at, so a mistyped literal shows up as a failed comparison in
// the test that uses it.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

// Sets an environment variable for the length of a scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once the variable is changed.
    if (const char* old = std::getenv(name)) m_old.reset(new std::string(old));
    // A null value removes the variable for the scope, which lets a test see the compiled-in
    // default whatever the calling shell has set.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Objects in one scope end in reverse order, so even two guards for the same variable would
  // leave the value found first.
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

private:
  // The pointer is kept, not the text, so the name has to outlive the guard. The tests pass string
  // literals.
  const char* m_name;
  // Null means that the variable did not exist before, and the destructor then removes it instead
  // of setting it.
  std::unique_ptr<std::string> m_old;
};

// Registration has to come before the lookup. Tests call this freely, as repeating the
// registration still leads to the same single manager.
TComPtr<IConfigManager> manager() {
  Orvex::Manager::registerConfigManager();
  return Orvex::Manager::getConfigManager();
}

// The items a supplier delivered, by section name.
struct Deliveries {
  // Keeps the shared pointers of everything delivered, so the raw pointers handed out by last()
  // stay valid until the list is cleared.
  std::map<std::string, std::vector<TSharedPtr<IConfigItems>>> items;
  void onChange(const char* name, TSharedPtr<IConfigItems> item) { items[name].push_back(item); }
  template <class T>
  const T* last(const std::string& name) {
    // Indexing creates an empty list for a name not seen before, so asking for a section also adds
    // it to the map. The cast gives null when the item is of another type, which makes a wrong
    // item class show up in the test.
    auto& v = items[name];
    return v.empty() ? nullptr : dynamic_cast<const T*>(v.back().get());
  }
  // The procedure is bound to this object, which must outlive its attachment to a supplier. Two
  // procedures made from the same object compare as equal for detaching, so no copy needs to be
  // kept.
  ConfigChangeProc proc() { return ConfigChangeProc(&Deliveries::onChange, this); }
};

// Sets up the manager before the supplier that reads from it. Items travel from the manager
// through the supplier into seen, at initConfig and again at each delivered change.
class Supplier : public ::testing::Test {
protected:
  void SetUp() override {
    mgr = manager();
    ASSERT_TRUE(mgr.valid());
    supplier = CConfigSupplier::create();
    ASSERT_NE(nullptr, supplier);
  }
  // Runs before the members are destroyed, so the supplier is gone before seen, to which its
  // procedures point.
  void TearDown() override { CConfigSupplier::destroy(supplier); }

  int init(const char* name) {
    // The procedure has to be attached first, because initConfig itself delivers the current
    // section; the other way round that first item would be missed.
    EXPECT_EQ(0, CConfigSupplier::attachConfigProc(supplier, name, seen.proc()));
    return CConfigSupplier::initConfig(name, supplier);
  }
  MyConfigManager* my() { return MyConfigManager::instance(); }

  TComPtr<IConfigManager> mgr;
  CConfigSupplier* supplier = nullptr;
  Deliveries seen;
};

} // namespace

// --- compiled-in configuration ------------------------------------------------------------------

TEST(ConfigManager, AnswersEverySectionWithItsCompiledInTree) {
  // Four of the variables feed the remote sections, so they are removed for this test; otherwise a
  // set variable would change the expected trees.
  ScopedEnv user("FERRIN_REMOTE_USER", nullptr);
  ScopedEnv password("FERRIN_REMOTE_PASSWORD", nullptr);
  ScopedEnv address("FERRIN_REMOTE_ADDRESS", nullptr);
  ScopedEnv channelDevice("FERRIN_REMOTE_CHANNEL_DEVICE", nullptr);
  TComPtr<IConfigManager> m = manager();
  ASSERT_TRUE(m.valid());
  const struct {
    const char* name;
    const char* tree;
  } sections[] = {
      {"RTSP", R"({"Enable":true,"Port":14988,"RTP":{"StartPort":40000,"EndPort":50000}})"},
      {"Qos", R"({"LiveVideo":1})"},
      {"UserGlobal", R"({"OnvifLoginCheck":true})"},
      {"Multicast",
       R"({"RTP":[{"Enable":true,"Channel":1,"StreamType":"Main","IPType":"IPV4","LocalAddr":"192.168.1.108",
                   "MulticastAddr":"239.0.1.0","Port":6000,"TTL":5}],
           "TS":[{"Enable":true,"Channel":1,"StreamType":"Main","IPType":"IPV4","LocalAddr":"192.168.1.109",
                  "MulticastAddr":"239.0.2.0","Port":7000,"TTL":5}]})"},
      {"RemoteChannel", R"([{"Enable":true,"Device":"Remote","Channel":1}])"},
      {"RemoteDevice", R"({"fds":{"UserName":"admin","Password":"pelth","Address":"192.168.1.110","Port":554,
                                  "ProtocolType":"Orvex3"}})"},
      {"Encode", R"([{"MainFormat":[{"VideoEnable":true,"AudioEnable":true}],
                      "ExtraFormat":[{"VideoEnable":true,"AudioEnable":true}]}])"},
  };
  for (const auto& s : sections) {
    // A new tree for each section matters because getConfig writes into the tree it is given and
    // would mix the sections.
    Json::Value tree;
    EXPECT_TRUE(m->getConfig(s.name, tree)) << s.name;
    EXPECT_EQ(parse(s.tree), tree) << s.name;
  }
  Json::Value rtsp;
  m->getConfig("RTSP", rtsp);
  // The built-in RTSP section has no MaxConnections, which the typed item later reports as 0.
  EXPECT_TRUE(rtsp["MaxConnections"].isNull());

  // NTP answers but writes nothing.
  Json::Value ntp;
  EXPECT_TRUE(m->getConfig("NTP", ntp));
  EXPECT_TRUE(ntp.isNull());
  // The success of NTP says nothing about content: a tree with TimeZone 13 must come back exactly
  // as it went in.
  Json::Value kept = parse(R"({"TimeZone":13})");
  EXPECT_TRUE(m->getConfig("NTP", kept));
  EXPECT_EQ(parse(R"({"TimeZone":13})"), kept);
}

TEST(ConfigManager, WritesIntoTheCallersTreeAndRefusesUnknownNames) {
  TComPtr<IConfigManager> m = manager();
  // Port is in the section and changes from 1 to 14988, while Other is not and survives: the
  // section is merged into the caller's tree, not put in its place.
  Json::Value tree = parse(R"({"Port":1,"Other":"kept"})");
  EXPECT_TRUE(m->getConfig("RTSP", tree));
  EXPECT_EQ(14988, tree["Port"].asInt());
  EXPECT_EQ("kept", tree["Other"].asString());

  // A tree of the wrong kind is made over, never thrown on.
  Json::Value list = parse("[1,2]");
  EXPECT_TRUE(m->getConfig("Qos", list));
  EXPECT_EQ(parse(R"({"LiveVideo":1})"), list);

  ::LogCapture log;
  // Names are matched with their letter case, so Rtsp and ntp are refused although RTSP and NTP
  // exist. A refusal leaves the tree untouched. The null name is tested after the loop, since no
  // string can be built from it for the log text.
  for (const char* bad : {"Rtsp", "ntp", ""}) {
    Json::Value untouched = parse(R"({"a":1})");
    EXPECT_FALSE(m->getConfig(bad, untouched)) << bad;
    EXPECT_EQ(parse(R"({"a":1})"), untouched);
    EXPECT_TRUE(log.has("invalid key(" + std::string(bad) + ")\n")) << bad;
  }
  Json::Value t;
  EXPECT_FALSE(m->getConfig(nullptr, t));

  // Defaults are accepted and change nothing; queryConfig is not provided.
  EXPECT_TRUE(m->setDefault("RTSP", parse(R"({"Port":554})")));
  // getDefault reports success but fills in nothing, and the port offered through setDefault does
  // not reach getConfig, which still answers 14988.
  Json::Value d;
  EXPECT_TRUE(m->getDefault("RTSP", d));
  EXPECT_TRUE(d.isNull());
  Json::Value again;
  m->getConfig("RTSP", again);
  EXPECT_EQ(14988, again["Port"].asInt());
  // Clearing the last error first proves that the code checked below was set by queryConfig and is
  // not left over from an earlier call.
  Orvex::Infra::setLastError(0);
  EXPECT_FALSE(m->queryConfig("Encode", t));
  EXPECT_EQ(0x10030010, Orvex::Infra::getLastError());
}

TEST(ConfigManager, RemoteDeviceAccountAndAddressComeFromTheSettings) {
  TComPtr<IConfigManager> m = manager();
  {
    // The manager already exists when these variables change, so the values must be read at each
    // getConfig call and not just once at the start.
    ScopedEnv user("FERRIN_REMOTE_USER", "relay");
    ScopedEnv password("FERRIN_REMOTE_PASSWORD", "s3cret");
    ScopedEnv address("FERRIN_REMOTE_ADDRESS", "127.0.0.1");
    ScopedEnv channelDevice("FERRIN_REMOTE_CHANNEL_DEVICE", "fds");
    Json::Value tree;
    m->getConfig("RemoteDevice", tree);
    EXPECT_EQ("relay", tree["fds"]["UserName"].asString());
    EXPECT_EQ("s3cret", tree["fds"]["Password"].asString());
    EXPECT_EQ("127.0.0.1", tree["fds"]["Address"].asString());
    // The port has no variable in this list and keeps its built-in 554.
    EXPECT_EQ(554, tree["fds"]["Port"].asInt());
    // The channel now names the device above, so a relay finds it.
    Json::Value channels;
    m->getConfig("RemoteChannel", channels);
    EXPECT_EQ(parse(R"([{"Enable":true,"Device":"fds","Channel":1}])"), channels);
  }
  ScopedEnv empty("FERRIN_REMOTE_PASSWORD", "");
  Json::Value tree;
  m->getConfig("RemoteDevice", tree);
  EXPECT_EQ("", tree["fds"]["Password"].asString());
}

TEST(ConfigManager, FactoryHandsOutTheOneManager) {
  Orvex::Manager::registerConfigManager();
  // Each lookup prints its text once without a line end, so two lookups give it twice in a row.
  // Registration is done before the capture starts and is not part of the text.
  testing::internal::CaptureStdout();
  TComPtr<IConfigManager> a = Orvex::Manager::getConfigManager();
  TComPtr<IConfigManager> b = Orvex::Manager::getConfigManager();
  EXPECT_EQ("======test mgr instance======test mgr instance", testing::internal::GetCapturedStdout());
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), MyConfigManager::instance());
  const Orvex::Infra::CBuildVersion v = a->getVersion();
  EXPECT_STREQ("Local.ConfigManager", v.name);
  EXPECT_EQ(2015, v.year);
  // Both references are given up here. The manager must survive that, because it belongs to the
  // process and not to its users.
  a.reset();
  b.reset();
  Json::Value tree;
  EXPECT_TRUE(MyConfigManager::instance()->getConfig("Qos", tree)); // still there
}

namespace {
// Notes which handler ran, the value v from the tree and the word passed along, so second x0 means
// handler second, v equal to x and word 0.
struct Observed {
  std::vector<std::string> calls;
  IConfigManager* manager = nullptr;
  void first(const Json::Value& t, int& word) { calls.push_back("first " + t["v"].asString() + std::to_string(word)); }
  void second(const Json::Value& t, int& word) {
    calls.push_back("second " + t["v"].asString() + std::to_string(word));
  }
  // Leaves while its own change is delivered.
  void leaving(const Json::Value&, int&) {
    calls.push_back("leaving");
    // Detaches from inside the callback, with an observer built anew; manager must be set before
    // the change is delivered.
    manager->detach("Qos", ConfigObserver(&Observed::leaving, this), 0);
  }
};
} // namespace

TEST(ConfigManager, OneObserverPerSectionAndChangesAreRelayed) {
  TComPtr<IConfigManager> m = manager();
  MyConfigManager* my = MyConfigManager::instance();
  Observed o;
  o.manager = m.get();
  // An empty observer is refused by attach and detach alike, and a null section name by attach, so
  // nothing is registered when the real checks begin.
  EXPECT_FALSE(m->attach("UserGlobal", ConfigObserver()));
  EXPECT_FALSE(m->detach("UserGlobal", ConfigObserver(), 0));
  EXPECT_FALSE(m->attach(nullptr, ConfigObserver(&Observed::first, &o)));

  EXPECT_TRUE(m->attach("UserGlobal", ConfigObserver(&Observed::first, &o)));
  EXPECT_TRUE(m->attach("UserGlobal", ConfigObserver(&Observed::second, &o))); // replaces
  EXPECT_TRUE(my->deliverChange("UserGlobal", parse(R"({"v":"x"})")));
  EXPECT_FALSE(my->deliverChange("RTSP", parse("{}"))); // nobody follows it
  // One entry shows both rules at once: the first observer was replaced, not added to, and the
  // change for RTSP reached nobody.
  EXPECT_EQ(std::vector<std::string>{"second x0"}, o.calls);
  EXPECT_TRUE(m->detach("UserGlobal", ConfigObserver(&Observed::first, &o), 0)); // observer not compared
  // The detach above removed the entry by section name although it named the other observer, so
  // nothing is left for this one to remove.
  EXPECT_FALSE(m->detach("UserGlobal", ConfigObserver(&Observed::second, &o), 0));
  EXPECT_FALSE(my->deliverChange("UserGlobal", parse("{}")));

  // An observer may detach itself while its change is delivered.
  o.calls.clear();
  EXPECT_TRUE(m->attach("Qos", ConfigObserver(&Observed::leaving, &o)));
  // The delivery still counts as done although the observer left during it; the next one finds no
  // follower and returns false.
  EXPECT_TRUE(my->deliverChange("Qos", parse("{}")));
  EXPECT_EQ(std::vector<std::string>{"leaving"}, o.calls);
  EXPECT_FALSE(my->deliverChange("Qos", parse("{}")));
}

TEST(ConfigManager, ChangeSignalRefusesEmptyRelays) {
  ::LogCapture log;
  Orvex::Manager::CConfigSignal signal;
  // Both calls fail before anything is stored, which the registration count of 0 confirms.
  EXPECT_EQ(-1, signal.registerRelay("RTSP", Orvex::Manager::CConfigSignal::Relay()));
  EXPECT_EQ(-1, signal.unregisterRelay("RTSP", Orvex::Manager::CConfigSignal::Relay()));
  EXPECT_EQ(0, signal.registrationCount());
  EXPECT_TRUE(log.has("register observer failed, cb is empty.\n"));
  EXPECT_TRUE(log.has("unregister observer failed, cb is empty.\n"));
}

// --- configuration supplier ------------------------------------------------------------------

TEST_F(Supplier, DeliversTheCompiledInSectionsAsItems) {
  // Initialising a section delivers its current content at once as exactly one item. That holds
  // for NTP too, whose tree is empty, so its item carries TimeZone 0.
  for (const char* s : {"RTSP", "Qos", "UserGlobal", "Multicast", "RemoteChannel", "RemoteDevice", "NTP"}) {
    EXPECT_EQ(0, init(s)) << s;
    EXPECT_EQ(1u, seen.items[s].size()) << s;
  }
  const CRtspConfig* rtsp = seen.last<CRtspConfig>("RTSP");
  ASSERT_NE(nullptr, rtsp);
  EXPECT_EQ(1, rtsp->Enable);
  EXPECT_EQ(14988, rtsp->Port);
  EXPECT_EQ(40000, rtsp->StartPort);
  EXPECT_EQ(50000, rtsp->EndPort);
  EXPECT_EQ(0, rtsp->MaxConnections);
  EXPECT_EQ(1, seen.last<CQosConfig>("Qos")->LiveVideo);
  EXPECT_EQ(1, seen.last<CUserGlobalConfig>("UserGlobal")->OnvifLoginCheck);
  EXPECT_EQ(0, seen.last<CNtpConfig>("NTP")->TimeZone);

  const CMulticastConfig* mc = seen.last<CMulticastConfig>("Multicast");
  ASSERT_NE(nullptr, mc);
  ASSERT_EQ(1, mc->m_rtp_element_size);
  ASSERT_EQ(1, mc->m_ts_element_size);
  // A table missing from the tree is represented by size 0 together with a null pointer. Size and
  // pointer belong together and must be read that way.
  EXPECT_EQ(0, mc->m_udp_element_size);
  EXPECT_EQ(nullptr, mc->m_udp_multicast);
  EXPECT_EQ("239.0.1.0", mc->m_rtp_multicast[0].multicastAddr);
  EXPECT_EQ("192.168.1.108", mc->m_rtp_multicast[0].localAddr);
  EXPECT_EQ(6000, mc->m_rtp_multicast[0].port);
  EXPECT_EQ(7000, mc->m_ts_multicast[0].port);
  EXPECT_EQ(5, mc->m_ts_multicast[0].ttl);

  const CRemoteChannelsConfig* rc = seen.last<CRemoteChannelsConfig>("RemoteChannel");
  ASSERT_EQ(1, rc->count());
  EXPECT_EQ("Remote", rc->m_entries[0].Device);
  const CRemoteDevicesConfig* rd = seen.last<CRemoteDevicesConfig>("RemoteDevice");
  ASSERT_EQ(1, rd->count());
  EXPECT_EQ("fds", rd->m_entries[0].name);
  // The built-in device names no service type; the reader fills in AUTO.
  EXPECT_EQ("AUTO", rd->m_entries[0].ServiceType);
  EXPECT_EQ(554, rd->m_entries[0].Port);
  EXPECT_EQ("Orvex3", rd->m_entries[0].ProtocolType);

  // Without device input components no channel is delivered.
  EXPECT_EQ(0, init("Encode"));
  EXPECT_TRUE(seen.items["Encode"].empty());
  // Not a section: nothing at all.
  EXPECT_EQ(0, CConfigSupplier::initConfig("Bogus", supplier));
}

TEST_F(Supplier, ChangesArriveAsFreshItemsUntilDetached) {
  ASSERT_EQ(0, init("RTSP"));
  // MaxConnections is deliberately a string here, and the RTP part is left out, to see how the
  // reader treats a wrong type and missing members.
  ASSERT_TRUE(my()->deliverChange("RTSP", parse(R"({"Enable":false,"Port":8554,"MaxConnections":"x"})")));
  ASSERT_EQ(2u, seen.items["RTSP"].size());
  // The change comes in a new object, so whoever still holds the first item keeps reading the old,
  // consistent values.
  EXPECT_NE(seen.items["RTSP"][0].get(), seen.items["RTSP"][1].get());
  const CRtspConfig* changed = seen.last<CRtspConfig>("RTSP");
  EXPECT_EQ(0, changed->Enable);
  EXPECT_EQ(8554, changed->Port);
  EXPECT_EQ(0, changed->StartPort); // missing members read as 0
  EXPECT_EQ(0, changed->MaxConnections); // so do members of another type

  // A section initialised without a procedure is followed but delivers nothing.
  EXPECT_EQ(0, CConfigSupplier::initConfig("Qos", supplier));
  EXPECT_TRUE(my()->deliverChange("Qos", parse("{}")));
  EXPECT_TRUE(seen.items["Qos"].empty());

  ::LogCapture infra;
  ModuleLog log;
  // Three detach attempts in order: a section that was not attached, an empty procedure, and the
  // matching pair. Just the last succeeds, and it also ends the supplier's registration with the
  // manager, so the next change for RTSP finds no follower.
  EXPECT_EQ(-1, CConfigSupplier::detachConfigProc(seen.proc(), "NTP", supplier));
  EXPECT_EQ(1, log.count("can't find configName=NTP\n"));
  EXPECT_EQ(-1, CConfigSupplier::detachConfigProc(ConfigChangeProc(), "RTSP", supplier));
  EXPECT_EQ(0, CConfigSupplier::detachConfigProc(seen.proc(), "RTSP", supplier));
  EXPECT_FALSE(my()->deliverChange("RTSP", parse("{}")));
  EXPECT_EQ(-1, CConfigSupplier::attachConfigProc(supplier, "", seen.proc()));
}

TEST_F(Supplier, RemoteSectionsAreDetachedTogether) {
  ASSERT_EQ(0, init("RemoteChannel"));
  ASSERT_EQ(0, init("RemoteDevice"));
  // The call names one section, but both observers go: after it a change to RemoteDevice is not
  // taken either. Whoever detaches one remote section has to attach and initialise the other again
  // to keep following it.
  ASSERT_EQ(0, CConfigSupplier::detachConfigProc(seen.proc(), "RemoteChannel", supplier));
  EXPECT_FALSE(my()->deliverChange("RemoteChannel", parse("[]")));
  EXPECT_FALSE(my()->deliverChange("RemoteDevice", parse("{}")));
}

TEST(SupplierLife, DestroyLeavesNoObserverBehind) {
  manager();
  CConfigSupplier* s = CConfigSupplier::create();
  ASSERT_NE(nullptr, s);
  Deliveries seen;
  CConfigSupplier::attachConfigProc(s, "RTSP", seen.proc());
  CConfigSupplier::initConfig("RTSP", s);
  CConfigSupplier::initConfig("NTP", s); // followed without a procedure
  // Destroying without detaching first must be enough. An observer left in the manager would point
  // to a freed supplier, including the one for NTP, which has no procedure.
  CConfigSupplier::destroy(s);
  EXPECT_FALSE(MyConfigManager::instance()->deliverChange("RTSP", parse("{}")));
  EXPECT_FALSE(MyConfigManager::instance()->deliverChange("NTP", parse("{}")));
}

TEST(SupplierLife, ReadersFailWithoutAManager) {
  manager();
  CConfigSupplier* s = CConfigSupplier::create();
  ASSERT_NE(nullptr, s);
  Deliveries seen;
  ::LogCapture infra;
  ModuleLog log;
  { Orvex::Manager::MyConfigManagerFactory gone; } // its end takes the name out of the registry
  // With the manager's name out of the registry, each of the eight sections must fail at
  // initConfig itself and deliver nothing.
  for (const char* name : {"RTSP", "Qos", "UserGlobal", "Multicast", "RemoteChannel", "RemoteDevice", "NTP", "Encode"}) {
    CConfigSupplier::attachConfigProc(s, name, seen.proc());
    EXPECT_EQ(-1, CConfigSupplier::initConfig(name, s)) << name;
  }
  // This looks at the map and not at a list in it, which works because nothing has indexed
  // seen.items before; one lookup by name would already add an entry.
  EXPECT_TRUE(seen.items.empty());
  // Eight sections fail but the module log counts seven lines; the same text is therefore looked
  // for in the other capture as well.
  EXPECT_EQ(7, log.count("get config manager fail, errno="));
  EXPECT_EQ(1, log.count("  get config manager fail, errno=")); // Encode's own text, with a leading blank
  EXPECT_TRUE(infra.has("get config manager fail, errno="));
  CConfigSupplier::destroy(s);
  // The manager must be known again for later tests. A plain local would undo its registration at
  // the end of this test, so the factory is static and lasts until the process ends.
  static Orvex::Manager::MyConfigManagerFactory back; // for the tests that follow in this process
}

TEST_F(Supplier, ReadsMulticastAndRemoteDeviceForms) {
  // Both sections have to be initialised before deliverChange finds a follower. The compiled-in
  // items arrive first, and last() then picks the changed ones.
  ASSERT_EQ(0, init("Multicast"));
  ASSERT_EQ(0, init("RemoteDevice"));
  my()->deliverChange("Multicast", parse(R"({
      "RTP":[{"Enable":true,"IPType":"IPV6","LocalAddr":"10.0.0.1","IPV6":"fe80::1"},
             {"Enable":false,"IPType":"ipv4","LocalAddr":"10.0.0.2","IPV6":"fe80::2","Port":"6000"}],
      "TS":"not a table","UDP":[{"Channel":3,"TTL":1}]})"));
  const CMulticastConfig* mc = seen.last<CMulticastConfig>("Multicast");
  // Size 2 shows that a disabled entry is still kept. Port given as text reads as 0, and a string
  // in place of the TS table gives an empty table instead of a failure.
  ASSERT_EQ(2, mc->m_rtp_element_size);
  EXPECT_EQ("fe80::1", mc->m_rtp_multicast[0].localAddr);
  EXPECT_EQ("fe80::2", mc->m_rtp_multicast[1].localAddr); // only "IPV4" exactly reads LocalAddr
  EXPECT_EQ(0, mc->m_rtp_multicast[1].port);
  EXPECT_EQ(0, mc->m_ts_element_size);
  ASSERT_EQ(1, mc->m_udp_element_size);
  EXPECT_EQ(3, mc->m_udp_multicast[0].channel);

  // Entries come out sorted by name (alpha, mid, zeta), not in the order of the text, and a member
  // that is no object still takes a place. The port depends on the protocol: Onvif takes HttpPort,
  // 8080 instead of 554, and General takes RtspPort, 8554 instead of 1. Service type and stream
  // URLs come from VideoInputs.
  my()->deliverChange("RemoteDevice", parse(R"({
      "zeta":{"ProtocolType":"General","Port":1,"RtspPort":8554,
              "VideoInputs":[{"ServiceType":"TCP","MainStreamUrl":"rtsp://a/main","ExtraStreamUrl":"rtsp://a/sub"}]},
      "alpha":{"ProtocolType":"Onvif","Port":554,"HttpPort":8080,"UserName":"u","Password":"p"},
      "mid":"not an object"})"));
  const CRemoteDevicesConfig* rd = seen.last<CRemoteDevicesConfig>("RemoteDevice");
  ASSERT_EQ(3, rd->count());
  const RemoteDeviceEntry& alpha = rd->m_entries[0];
  EXPECT_EQ("alpha", alpha.name);
  EXPECT_EQ(8080, alpha.Port);
  EXPECT_EQ("AUTO", alpha.ServiceType);
  EXPECT_EQ("p", alpha.Password);
  EXPECT_EQ("mid", rd->m_entries[1].name);
  const RemoteDeviceEntry& zeta = rd->m_entries[2];
  EXPECT_EQ(8554, zeta.Port);
  EXPECT_EQ("TCP", zeta.ServiceType);
  EXPECT_EQ("rtsp://a/main", zeta.MainStreamUrl);
  EXPECT_EQ("rtsp://a/sub", zeta.ExtraStreamUrl);
}

namespace {

using Orvex::Component::IFactoryUnknown;

// Device components a device program would register.
class VideoInFactory : public Orvex::Media::IDevVideoIn::IFactory {
public:
  // The component exists exactly as long as this object: a test declares it as a local and the
  // destructor withdraws it. Left behind, it would break the tests that expect no device channels.
  explicit VideoInFactory(int n) : count(n) { registerFactory("DevVideoIn"); }
  ~VideoInFactory() override { unregisterFactory("DevVideoIn"); }
  const char* getClassID() override { return "Local"; }
  // The channel count reported here limits how many Encode items are delivered and how many
  // multicast entries are offered.
  bool query(Orvex::Media::VideoInCaps& caps) override {
    caps.channelCount = count;
    return true;
  }
  int count;
};

class MagicBox : public Orvex::Manager::IMagicBox {
public:
  void destroy() override { delete this; }
  Orvex::Infra::CBuildVersion getVersion() override { return Orvex::Infra::CBuildVersion(); }
  bool getProductDefinition(const char* key, Json::Value& v) override {
    // A null talk value stands for a device that does not define HasTalk, so the query fails
    // instead of returning null.
    if (std::string(key) != "HasTalk" || talk.isNull()) return false;
    v = talk;
    return true;
  }
  bool getDeviceClass(std::string& t) override {
    t = deviceClass;
    return true;
  }
  bool getDeviceIdentity(std::string& t) override {
    t = "cam-7";
    return true;
  }
  // The factory creates the boxes out of the test's reach, so their answers are static and can be
  // set beforehand. They outlast a test, so a test that changes them must think of the next one.
  static std::string deviceClass;
  static Json::Value talk;
};
std::string MagicBox::deviceClass;
Json::Value MagicBox::talk;

class MagicBoxFactory : public Orvex::Manager::IMagicBox::IFactory {
public:
  MagicBoxFactory() { registerFactory("MagicBox"); }
  ~MagicBoxFactory() override { unregisterFactory("MagicBox"); }
  const char* getClassID() override { return "Local"; }
  Orvex::Manager::IMagicBox* create() override { return new MagicBox; }
};

// Does no encoding; that create() returns an object at all is what tells the caller the stream
// exists.
class VideoEnc : public Orvex::Media::IDevVideoEnc {
public:
  void destroy() override { delete this; }
  Orvex::Infra::CBuildVersion getVersion() override { return Orvex::Infra::CBuildVersion(); }
};

// Encoders for the main and the first extra stream of every channel.
class VideoEncFactory : public Orvex::Media::IDevVideoEnc::IFactory {
public:
  VideoEncFactory() { registerFactory("DevVideoEnc"); }
  ~VideoEncFactory() override { unregisterFactory("DevVideoEnc"); }
  const char* getClassID() override { return "Local"; }
  Orvex::Media::IDevVideoEnc* create(int, int, int streamType) override {
    // Types 0 and 1 exist, higher ones give null, so each channel has two streams.
    return streamType < 2 ? new VideoEnc : nullptr;
  }
};

// Four channels: the first has the full set of members, the second an audio list with a negative
// number, the third six extra streams, which is too many, and the fourth is valid but comes after
// the bad one.
const char kEncode[] = R"([
  {"MainFormat":[{"AudioEnable":true,"VideoEnable":true,"Audio":{"Channels":[1,2,3,4,5,6,7]},"Video":{"SVCTLayer":2}}],
   "ExtraFormat":[{"AudioEnable":false,"VideoEnable":true}],
   "SnapFormat":[{"VideoEnable":true}]},
  {"MainFormat":[{"AudioEnable":true,"VideoEnable":false,"Audio":{}}],
   "ExtraFormat":[{"AudioEnable":true,"VideoEnable":true,"Audio":{"Channels":[4,-1,6]}}]},
  {"MainFormat":[{"VideoEnable":true}],"ExtraFormat":[{},{},{},{},{},{}]},
  {"MainFormat":[{"VideoEnable":true}]}])";

} // namespace

TEST_F(Supplier, EncodeDeliversOneItemPerDeviceChannel) {
  // The device has four inputs, yet the compiled-in tree describes one channel, so initConfig
  // delivers one item: both limits apply.
  VideoInFactory inputs(4);
  MagicBoxFactory box;
  MagicBox::deviceClass = "IPC";
  ModuleLog log;
  ASSERT_EQ(0, CConfigSupplier::attachConfigProc(supplier, "Encode", seen.proc()));
  // Attaching a procedure does not yet follow the section; the supplier registers with the manager
  // in initConfig.
  my()->deliverChange("Encode", parse(kEncode)); // not followed yet
  EXPECT_TRUE(seen.items["Encode"].empty());
  ASSERT_EQ(0, CConfigSupplier::initConfig("Encode", supplier)); // the compiled-in tree: one channel
  ASSERT_EQ(1u, seen.items["Encode"].size());
  // Drops the item and log lines of the compiled-in tree, so the counts below belong to the
  // changed tree alone.
  seen.items.clear();
  log.clear();

  ASSERT_TRUE(my()->deliverChange("Encode", parse(kEncode)));
  // The third channel has six extra streams: it and every later one are dropped.
  EXPECT_EQ(1, log.count("the streamnum(6) is invalid, check please !\n"));
  ASSERT_EQ(2u, seen.items["Encode"].size());
  const CEncodeConfig* c0 = dynamic_cast<const CEncodeConfig*>(seen.items["Encode"][0].get());
  const CEncodeConfig* c1 = dynamic_cast<const CEncodeConfig*>(seen.items["Encode"][1].get());
  ASSERT_TRUE(c0 && c1);
  EXPECT_EQ(0, c0->m_channelNo);
  // The SVCTLayer of 2 in the first channel sets the flag; the second channel has no such member
  // and gets 0.
  EXPECT_EQ(1, c0->m_svcFlag);
  EXPECT_EQ(1, c0->m_extraStreamNum);
  // The first number of a pair is audio, the second video. Row 0 is the main stream with both,
  // rows 1 and 2 have video alone like the extra and snap streams in the tree, and row 5, audio
  // alone, is the talk stream.
  const int pairs0[][2] = {{1, 1}, {0, 1}, {0, 1}, {0, 0}, {0, 0}, {1, 0}, {0, 0}};
  for (int i = 0; i < CEncodeConfig::streamPairs; ++i) {
    EXPECT_EQ(pairs0[i][0], c0->m_streamEnable[i].audioEnable) << i;
    EXPECT_EQ(pairs0[i][1], c0->m_streamEnable[i].videoEnable) << i;
  }
  // Channel 0 talks: one audio channel, number 0.
  EXPECT_EQ(1, c0->m_audioChannelNum);
  EXPECT_EQ(0, c0->m_audioChannels[0]);
  EXPECT_EQ(1, log.count("talk stream enable\r\n"));

  EXPECT_EQ(1, c1->m_channelNo);
  EXPECT_EQ(0, c1->m_svcFlag);
  EXPECT_EQ(0, c1->m_streamEnable[5].audioEnable); // talk only on channel 0
  EXPECT_EQ(1, log.count("talk stream disable\r\n"));
  // The extra stream was read last: three numbers, the negative one ends the reading.
  EXPECT_EQ(3, c1->m_audioChannelNum);
  EXPECT_EQ(0, c1->m_audioChannels[0]);
  EXPECT_EQ(-1, c1->m_audioChannels[1]);
}

TEST_F(Supplier, TalkDecisionFollowsTheDeviceClass) {
  VideoInFactory inputs(1);
  MagicBoxFactory box;
  ASSERT_EQ(0, CConfigSupplier::attachConfigProc(supplier, "Encode", seen.proc()));
  // The section must be followed before the loop, or its changes would reach nobody. The item from
  // this call is cleared with the first case.
  ASSERT_EQ(0, CConfigSupplier::initConfig("Encode", supplier));
  // In the hasTalk column null means that the device does not define it. An IPC talks even so, an
  // NVR needs the boolean true and does not accept the number 1, and an ITS does not talk even
  // with true. The main stream's AudioEnable is false throughout, so it plays no part.
  const struct {
    const char* deviceClass;
    const char* hasTalk;
    int talk;
  } cases[] = {
      {"IPC", "null", 1}, {"NVR", "null", 0}, {"NVR", "true", 1}, {"NVR", "1", 0}, {"ITS", "true", 0}, {"EVS", "null", 0},
  };
  for (const auto& c : cases) {
    MagicBox::deviceClass = c.deviceClass;
    MagicBox::talk = parse(c.hasTalk);
    seen.items.clear();
    my()->deliverChange("Encode", parse(R"([{"MainFormat":[{"AudioEnable":false}]}])"));
    const CEncodeConfig* e = seen.last<CEncodeConfig>("Encode");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c.talk, e->m_streamEnable[CEncodeConfig::talkStream].audioEnable) << c.deviceClass << c.hasTalk;
  }
  // Put back because talk is static and would otherwise decide the result of later tests.
  MagicBox::talk = Json::Value();
}

namespace {
// A manager that keeps what it is offered.
class KeepingManager : public IConfigManager {
public:
  // Empty on purpose: the test keeps this manager on the stack, so it must not delete itself.
  void destroy() override {}
  Orvex::Infra::CBuildVersion getVersion() override { return Orvex::Infra::CBuildVersion(); }
  bool getConfig(const char*, Json::Value&) override { return false; }
  bool getDefault(const char* name, Json::Value& t) override {
    // A name not offered before yields a null tree and still success, as the map creates the
    // entry.
    t = defaults[name];
    return true;
  }
  bool setDefault(const char* name, const Json::Value& t) override {
    defaults[name] = t;
    return true;
  }
  bool attach(const char*, ConfigObserver) override { return true; }
  bool detach(const char*, ConfigObserver, int) override { return true; }
  std::map<std::string, Json::Value> defaults;
};
} // namespace

TEST(SupplierDefaults, OfferAMulticastEntryPerEncodedStream) {
  KeepingManager m;
  m.defaults["Multicast"] = parse(R"({"UDP":[{"Port":1}]})");
  {
    // Without device components only the RTSP default changes.
    EXPECT_TRUE(CConfigSupplier::offerDefaults(m));
    EXPECT_EQ(parse(R"({"Enable":true,"Port":554,"RTP":{"StartPort":20000,"EndPort":40000}})"), m.defaults["RTSP"]);
    EXPECT_EQ(parse(R"({"UDP":[{"Port":1}]})"), m.defaults["Multicast"]);
  }
  VideoInFactory inputs(2);
  VideoEncFactory encoders;
  // Two inputs with two encoders each make four streams, and both the TS and the RTP table get one
  // entry per stream.
  EXPECT_TRUE(CConfigSupplier::offerDefaults(m));
  const Json::Value& mc = m.defaults["Multicast"];
  ASSERT_EQ(4u, mc["TS"].size());
  ASSERT_EQ(4u, mc["RTP"].size());
  // Entries run channel by channel with the main stream first, so index 3 is channel 1, Extra1,
  // and index 1 is channel 0, Extra1. The ports agree with a distance of 16 per entry: 20000 + 3 *
  // 16 = 20048 and 40000 + 1 * 16 = 40016.
  EXPECT_EQ(parse(R"({"Enable":false,"MulticastAddr":"224.1.2.3","Port":20048,"LocalAddr":"0.0.0.0",
                      "Channel":1,"StreamType":"Extra1"})"),
            mc["TS"][3]);
  EXPECT_EQ(parse(R"({"Enable":true,"MulticastAddr":"224.1.2.4","Port":40016,"LocalAddr":"0.0.0.0",
                      "Channel":0,"StreamType":"Extra1"})"),
            mc["RTP"][1]);
  // The UDP table that was in the default before must survive the two added tables.
  EXPECT_EQ(1, mc["UDP"][0]["Port"].asInt());
}

// --- items --------------------------------------------------------------------------------------

namespace {
// Fills the members the comparisons depend on; channel and ttl are parameters because the tests
// tell entries apart by them.
MulticastEntry entry(int channel, int ttl) {
  MulticastEntry e;
  e.enable = 1;
  e.channel = channel;
  e.streamType = "Main";
  e.localAddrType = "IPV4";
  e.multicastAddr = "239.0.0.1";
  e.ttl = ttl;
  return e;
}
// Pointer and size are changed together, since the item reads the table by that size. The old
// table is released with delete[], so the new one must come from new[].
void setTable(MulticastEntry*& table, int32_t& size, std::vector<MulticastEntry> entries) {
  delete[] table;
  size = static_cast<int32_t>(entries.size());
  table = new MulticastEntry[entries.size()];
  std::copy(entries.begin(), entries.end(), table);
}
} // namespace

TEST(ConfigItems, MulticastConfigCopiesDeeplyAndNamesTheFirstDifference) {
  CMulticastConfig a;
  setTable(a.m_rtp_multicast, a.m_rtp_element_size, {entry(1, 5)});
  setTable(a.m_ts_multicast, a.m_ts_element_size, {entry(1, 5), entry(2, 5)});
  CMulticastConfig b(a);
  // Different pointers with equal content prove a deep copy. A shared table would be changed
  // through both objects and released twice.
  EXPECT_NE(a.m_ts_multicast, b.m_ts_multicast);
  EXPECT_TRUE(a == b);
  CMulticastConfig& self = b;
  // An assignment that released its own tables before copying would read freed memory here.
  b = self; // self-assignment keeps the tables
  EXPECT_TRUE(a == b);

  ModuleLog log;
  // Changing one entry of the copy must make the objects differ, name the entry by its index in
  // the log, and leave the original at ttl 5.
  b.m_ts_multicast[1].ttl = 6;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(1, log.count("m_ts_multicast[1] != rhs.m_ts_multicast[1]\n"));
  EXPECT_EQ(5, a.m_ts_multicast[1].ttl);

  b = a;
  EXPECT_TRUE(a == b);
  b.m_rtp_multicast[0].channel = 9;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(1, log.count("m_rtp_multicast[i] != rhs.m_rtp_multicast[i], enable=1, rhs.enable=1  channel=1, "
                         "rhs.channel=9"));

  // Different table sizes already decide the comparison, and the log line shows the three pairs of
  // sizes, 1 and 0, 2 and 0, 0 and 0.
  CMulticastConfig empty;
  EXPECT_FALSE(a == empty);
  EXPECT_EQ(1, log.count("rtp_size=1, rhs's=0, ts_size=2, rhs's=0, udp_size=0, rhs's=0.\n"));
  // Assigning an empty item has to release the old tables and leave null pointers, not tables of
  // length 0.
  a = empty;
  EXPECT_EQ(nullptr, a.m_rtp_multicast);
  EXPECT_TRUE(a == empty);
}

TEST(ConfigItems, RemoteChannelsCompareByEntry) {
  CRemoteChannelsConfig a;
  a.m_entries = {{1, "Remote", 1}, {0, "Other", 2}};
  CRemoteChannelsConfig b(a);
  EXPECT_TRUE(a == b);
  // A difference in letter case alone is enough to make two device names unequal.
  b.m_entries[1].Device = "other";
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
  CEncodeConfig e;
  // A new item holds -1 as the count and in each channel slot, which keeps not yet read apart from
  // 0, a valid channel number.
  EXPECT_EQ(-1, e.m_audioChannelNum);
  for (int32_t c : e.m_audioChannels) EXPECT_EQ(-1, c);
}

// --- settings -----------------------------------------------------------------------------------

TEST(ServerSettings, EnvironmentOverridesTheCompiledInDefaults) {
  // The variables are removed for the whole test, so the first checks see the defaults. The guards
  // further down set them for a shorter scope and then return to this state.
  ScopedEnv unset1("FERRIN_REMOTE_PASSWORD", nullptr);
  ScopedEnv unset2("FERRIN_RTSP_AUTH", nullptr);
  ScopedEnv unset3("FERRIN_DEVICE_ID", nullptr);
  EXPECT_EQ("pelth", getServerSetting(Setting::kRemotePassword));
  EXPECT_EQ("admin", getServerSetting(Setting::kRemoteUser));
  EXPECT_EQ("Ferrin", getServerSetting(Setting::kDeviceId));
  EXPECT_EQ("", getServerSetting("FERRIN_NOT_A_SETTING"));
  EXPECT_EQ(2, getAuthTypeSetting(Setting::kRtspAuth));

  ModuleLog log;
  // The numbers are 0 for none, 1 for basic and 2 for digest. Names are accepted in either letter
  // case and 0 also means none. An unknown value falls back to digest, the strictest of the three,
  // which the last two rows do, hence two log lines.
  const struct {
    const char* value;
    int type;
  } auth[] = {{"none", 0}, {"NONE", 0}, {"0", 0}, {"basic", 1}, {"Basic", 1}, {"digest", 2}, {"", 2}, {"off", 2}};
  for (const auto& a : auth) {
    ScopedEnv v("FERRIN_RTSP_AUTH", a.value);
    EXPECT_EQ(a.type, getAuthTypeSetting(Setting::kRtspAuth)) << a.value;
  }
  EXPECT_EQ(2, log.count("FERRIN_RTSP_AUTH is neither none, basic nor digest; digest is used\n"));

  {
    // A path given directly is used as it stands. Once this scope ends and the variable is
    // removed, the path is built from XDG_CONFIG_HOME with ferrin/accounts appended.
    ScopedEnv file("FERRIN_ACCOUNTS_FILE", "/srv/ferrin/accounts");
    EXPECT_EQ("/srv/ferrin/accounts", getAccountsFilePath());
  }
  ScopedEnv noFile("FERRIN_ACCOUNTS_FILE", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/cfg");
  EXPECT_EQ("/tmp/cfg/ferrin/accounts", getAccountsFilePath());
}

// --- time zones -------------------------------------------------------------------------------

TEST(TimeCovert, TableHoldsThirtyThreeZonesInIndexOrder) {
  for (int i = 0; i < timeZoneCount; ++i) {
    const TimeZoneEntry& z = TimeZoneTable[i];
    // Callers use the index directly as the position in the table, so the two must agree.
    EXPECT_EQ(i, z.index);
    // The sign is taken off first because division and remainder of a negative offset would both
    // be negative. Offset 20700 gives 345 minutes and GMT+05:45; -12600 gives 210 minutes and
    // GMT-03:30.
    const int minutes = (z.offset < 0 ? -z.offset : z.offset) / 60;
    char name[16];
    std::snprintf(name, sizeof name, "GMT%c%02d:%02d", z.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    EXPECT_STREQ(name, z.name) << i;
  }
  EXPECT_EQ(20700, TimeZoneTable[9].offset);
  EXPECT_EQ(-12600, TimeZoneTable[23].offset);
}

TEST(TimeCovert, ConvertsBetweenUtcAndAZone) {
  // Zone 9 is 5:45 ahead, so 23:00 on 31 December becomes 4:45 in the next year. Zone 32 is twelve
  // hours behind, so 5:00 on 1 March 2016 falls back to 17:00 on the leap day. Zone 20 is one hour
  // behind, so its 10:00 is 11:00 UTC.
  const struct {
    bool toZone;
    int index;
    int in[6];
    int out[6];
  } cases[] = {
      {true, 13, {2015, 7, 24, 2, 0, 0}, {2015, 7, 24, 10, 0, 0}},
      {true, 9, {2015, 12, 31, 23, 0, 0}, {2016, 1, 1, 4, 45, 0}},
      {true, 32, {2016, 3, 1, 5, 0, 0}, {2016, 2, 29, 17, 0, 0}},
      {false, 20, {2015, 7, 24, 10, 0, 0}, {2015, 7, 24, 11, 0, 0}},
      {false, 13, {2015, 7, 24, 2, 0, 0}, {2015, 7, 23, 18, 0, 0}},
      {false, 13, {1970, 1, 1, 0, 0, 0}, {1970, 1, 1, 0, 0, 0}}, // the UTC origin stays
  };
  for (const auto& c : cases) {
    ZoneTimeRecord r;
    // A value other than 0 beforehand shows that the conversion itself clears this field.
    r.reserved = 7;
    const int rc = c.toZone ? TimeCovert::utcToZoneTime(c.index, c.in[0], c.in[1], c.in[2], c.in[3], c.in[4], c.in[5], r)
                            : TimeCovert::zoneTimeToUtc(c.index, c.in[0], c.in[1], c.in[2], c.in[3], c.in[4], c.in[5], r);
    ASSERT_EQ(0, rc);
    const int got[6] = {r.year, r.month, r.day, r.hour, r.minute, r.second};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.out[i], got[i]) << c.index << " field " << i;
    EXPECT_EQ(0, r.reserved);
  }
  Orvex::Infra::CTime t;
  // The overloads with CTime must agree with the field version. Zone 28 is eight hours behind:
  // 3:00 becomes 19:00 of the previous day and year, and the way back gives hour 3 again.
  ASSERT_EQ(0, TimeCovert::utcToZoneTime(28, 2020, 1, 1, 3, 0, 0, t));
  EXPECT_EQ(Orvex::Infra::CTime(2019, 12, 31, 19, 0, 0), t);
  ZoneTimeRecord back;
  ASSERT_EQ(0, TimeCovert::zoneTimeToUtc(t, 28, back));
  EXPECT_EQ(3, back.hour);
}

TEST(TimeCovert, YearZeroGivesTheOriginAndBadIndexesFail) {
  // Year 0 marks a time that is not set. The result is 1970-01-01 00:00:00 in each zone, without
  // the offset and without the other fields passed in.
  for (int i = 0; i < timeZoneCount; ++i) {
    ZoneTimeRecord r;
    ASSERT_EQ(0, TimeCovert::utcToZoneTime(i, 0, 5, 5, 5, 5, 5, r));
    EXPECT_EQ(1970, r.year);
    EXPECT_EQ(1, r.day);
    EXPECT_EQ(0, r.hour + r.minute + r.second) << i;
  }
  ModuleLog log;
  ZoneTimeRecord r;
  // A marker value: the failing calls must leave the caller's record as it was, which is checked
  // after them.
  r.year = 1234;
  Orvex::Infra::CTime t;
  // Valid indexes run from 0 to 32, so 33 is the first one past the table and -1 the first one
  // before it. Both directions and both kinds of overload are tried, with one log line for each of
  // the four calls.
  EXPECT_EQ(-1, TimeCovert::utcToZoneTime(33, 2015, 7, 24, 2, 0, 0, r));
  EXPECT_EQ(-1, TimeCovert::utcToZoneTime(-1, 2015, 7, 24, 2, 0, 0, t));
  EXPECT_EQ(-1, TimeCovert::zoneTimeToUtc(t, 40, r));
  EXPECT_EQ(-1, TimeCovert::zoneTimeToUtc(33, 2015, 7, 24, 2, 0, 0, r));
  EXPECT_EQ(1234, r.year);
  EXPECT_EQ(4, log.count("Time Zone Error!\n"));
}
