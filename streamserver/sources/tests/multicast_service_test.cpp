/*
 * Checks how remote channels are mapped to local numbers and how the two multicast services react
 * to new tables and remote channel records. Small builders make entries, tables and records that
 * differ only in what a test varies. Fake device components supply the input count on which the
 * mapping rests, and that mapping then decides which table entry a remote record switches off. A
 * service keeps its last table, so the order of the update calls within a test matters.
 */
#include "StreamApp/MulticastService.h"

#include "DeviceFakes.h"

#include "Infra/Error.h"
#include "Manager/DeviceComponents.h"

#include <gtest/gtest.h>
#include <json/value.h>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;

namespace {

MulticastEntry entry(int channel, bool enable = true) {
  MulticastEntry e;
  e.enable = enable ? 1 : 0;
  e.channel = channel;
  e.streamType = "Main";
  e.localAddrType = "IPV4";
  e.multicastAddr = "239.0.1.0";
  e.port = 7000;
  e.ttl = 5;
  return e;
}

// Fills the TS table only and leaves the rest of the config as constructed, so a service that
// reads another table finds nothing new in it. The list order becomes the entry index that
// entryEnabled takes.
CMulticastConfig tsConfig(std::initializer_list<MulticastEntry> list) {
  CMulticastConfig c;
  c.m_ts_element_size = static_cast<int32_t>(list.size());
  c.m_ts_multicast = new MulticastEntry[list.size()];
  int i = 0;
  for (const MulticastEntry& e : list) c.m_ts_multicast[i++] = e;
  return c;
}

RemoteChannelEntry remote(int channel, bool enable) {
  RemoteChannelEntry r;
  r.Enable = enable ? 1 : 0;
  r.Device = "Remote";
  r.Channel = channel;
  return r;
}

TEST(MulticastService, RemoteChannelsMapByWhatTheDeviceComponentsAnswer) {
  EXPECT_EQ(0, mapRemoteChannel(3)) << "no device components at all";
  {
    FakeVideoIn inputs(4);
    FakeBoxFactory box(8, "Single"); // the video inputs' answer comes first
    // 3 + 4 inputs gives 7; had the box's 8 been used, the result would be 11.
    EXPECT_EQ(7, mapRemoteChannel(3));
  }
  // The mapping adds the inputs, 3 + 2 = 5, unless the box's device name equals the
  // single-numbering model, which leaves 3 as it is. A negative input count gives 0.
  struct Case {
    int inputs;
    const char* device;
    const char* singleModel;
    int want;
  } cases[] = {{2, "Box", "", 5}, {2, "Single", "Single", 3}, {2, "Box", "Single", 5}, {-1, "Box", "", 0}};
  for (const Case& c : cases) {
    FakeBoxFactory box(c.inputs, c.device);
    setSingleNumberingModel(c.singleModel);
    EXPECT_EQ(c.want, mapRemoteChannel(3)) << c.device << " " << c.singleModel << " " << c.inputs;
  }
  setSingleNumberingModel("");
}

TEST(MulticastService, RegisteredServicesAreOneObjectEach) {
  initStreamAppTsMulticastServiceComponent();
  initStreamAppUdpMulticastServiceComponent();
  // Registering the same service again must do no harm: the lookups below still return one shared
  // object.
  initStreamAppTsMulticastServiceComponent();
  const char* names[] = {"TsMulticast", "UdpMulticast"};
  const char* versions[] = {"TsMulticastService", "UdpMulticastService"};
  for (int i = 0; i < 2; ++i) {
    Component::TComPtr<IMulticastService> a =
        Component::createComponentObject<IMulticastService>(Component::ClassID(names[i]), Component::localServerInfo);
    Component::TComPtr<IMulticastService> b =
        Component::createComponentObject<IMulticastService>(Component::ClassID(names[i]), Component::localServerInfo);
    ASSERT_TRUE(a && b) << names[i];
    EXPECT_EQ(a.get(), b.get());
    EXPECT_STREQ(versions[i], a->getVersion().name);
  }
}

TEST(MulticastService, InterfaceBodiesReportNotImplemented) {
  struct Bare : IMulticastService {
    void destroy() override {}
    Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("Bare", 1, 0, 0, "", ""); }
  } bare;
  // Cleared before each call, so the error read afterwards was set by that call and is not left
  // over from the one before.
  Infra::setLastError(0);
  EXPECT_FALSE(bare.updateMulticastConfig(CMulticastConfig()));
  EXPECT_EQ(Component::errorNotImplemented, Infra::getLastError());
  Infra::setLastError(0);
  EXPECT_FALSE(bare.updateRemoteChannels(CRemoteChannelsConfig()));
  EXPECT_EQ(Component::errorNotImplemented, Infra::getLastError());
}

TEST(MulticastService, TableChangesAndRemoteRecordsDecideWhatIsSent) {
  FakeVideoIn inputs(2); // remote channel r is local channel r + 2
  CTsMulticastService ts;
  EXPECT_TRUE(ts.updateMulticastConfig(tsConfig({entry(0), entry(3)})));
  EXPECT_FALSE(ts.updateMulticastConfig(tsConfig({entry(0), entry(3)})));
  EXPECT_TRUE(ts.updateMulticastConfig(tsConfig({entry(3), entry(0)}))) << "same entries, other order";

  CRemoteChannelsConfig unrelated;
  unrelated.m_entries = {remote(5, false)}; // local 7: no entry
  EXPECT_FALSE(ts.updateRemoteChannels(unrelated));
  EXPECT_TRUE(ts.entryEnabled(0));
  EXPECT_TRUE(ts.entryEnabled(1));

  CRemoteChannelsConfig off;
  // Remote channel 1 is local channel 3, and after the reordering above that is entry 0, so entry
  // 0 goes off and entry 1 (channel 0) stays on. Index 2 is past the table and counts as disabled.
  off.m_entries = {remote(1, false), remote(1, true)}; // the first matching record governs
  EXPECT_TRUE(ts.updateRemoteChannels(off));
  EXPECT_FALSE(ts.entryEnabled(0));
  EXPECT_TRUE(ts.entryEnabled(1));
  EXPECT_FALSE(ts.entryEnabled(2));

  CUdpMulticastService udp; // reads its own table only
  EXPECT_FALSE(udp.updateMulticastConfig(tsConfig({entry(3)})));
  EXPECT_FALSE(udp.entryEnabled(0));
}

} // namespace
