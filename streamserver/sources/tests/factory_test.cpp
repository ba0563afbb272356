// Which concrete source a source id gets, with and without the device components, and the
// transformats the sessions are offered.
#include "DeviceFakes.h"
#include "LogCapture.h"
#include "StreamApp/EncryptCreater.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/LocalLiveStreamSource.h"
#include "StreamApp/LocalVodStreamSource.h"
#include "StreamApp/MulticastService.h"
#include "StreamApp/OnvifFileStreamSource.h"
#include "StreamApp/QZEncryptLiveStreamSource.h"
#include "StreamApp/QZEncryptVodStreamSource.h"
#include "StreamApp/QZTransformat.h"
#include "StreamApp/RemoteLiveStreamSource.h"
#include "StreamApp/StreamSourceFactory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;
using StreamSvrTest::LogCapture;

namespace {

// The server's encryption settings for one test, the default ones restored after it.
struct EncryptSettingsScope {
  // Saves the settings in force before replacing them, so the destructor can put back exactly what
  // this scope found. Scopes can therefore be nested as long as they end in reverse order.
  explicit EncryptSettingsScope(int keyType) {
    getRtspSvrConfigKTRBEncrypt(saved);
    RtspSvrConfigKTRBEncrypt s;
    initKtrbEncryptConfig(s);
    s.keyType = keyType;
    // The length is set by hand beside the copy and must follow the text: "factory key" has 11
    // characters, the terminating zero not counted.
    std::strcpy(s.psk, "factory key");
    s.psklen = 11;
    setRtspSvrConfigKTRBEncrypt(s);
  }
  ~EncryptSettingsScope() { setRtspSvrConfigKTRBEncrypt(saved); }
  RtspSvrConfigKTRBEncrypt saved;
};

// Keeps the encryption creaters registered for one test. LiveSources also unregisters them by hand
// halfway through, so there the destructor's call is a second one.
struct CreatersScope {
  CreatersScope() { registerSvrEncryptCreaterFactory(); }
  ~CreatersScope() { unregisterSvrEncryptCreaterFactory(); }
};

// Null gives false instead of a crash. dynamic_cast also accepts classes derived from T, so a true
// answer alone does not rule out a more specific source; the tests pair it with a check that must
// fail.
template <class T, class S>
bool madeAs(S* source) {
  return source && dynamic_cast<T*>(source) != nullptr;
}

TEST(StreamSourceFactory, LiveSources) {
  CreatersScope creaters;
  {
    LogCapture log;
    StreamSvr::ILiveStreamSource* s = CStreamSourceFactory::createLiveStreamSource("cam/realmonitor?channel=1&subtype=0");
    EXPECT_TRUE(madeAs<CLocalLiveStreamSource>(s));
    EXPECT_FALSE(madeAs<CQZEncryptLiveStreamSource>(s));
    EXPECT_EQ(1, log.count("get IMagicBox failed")) << "no device components on this machine";
    EXPECT_EQ(1, log.count("create local live stream source, channel=1, stream=0"));
    if (s) s->release();
  }
  const char* encrypted = "cam/realmonitor?channel=1&subtype=0&encrypt=1";
  {
    // The same encrypted request runs under two key types: 3 is refused with a null source, 0
    // yields the encrypting source. Only the settings differ between the two blocks.
    EncryptSettingsScope settings(3);
    LogCapture log;
    EXPECT_EQ(nullptr, CStreamSourceFactory::createLiveStreamSource(encrypted));
    EXPECT_EQ(1, log.count("unsupport encrypt for live streamsource<channel:1, subtype:0>"));
  }
  {
    EncryptSettingsScope settings(0);
    LogCapture log;
    StreamSvr::ILiveStreamSource* s = CStreamSourceFactory::createLiveStreamSource(encrypted);
    EXPECT_TRUE(madeAs<CQZEncryptLiveStreamSource>(s));
    // The scope above installed this text as the key, so finding it in the log would mean that
    // creating the source had written the key out.
    EXPECT_EQ(0, log.count("factory key"));
    if (s) s->release();
  }
  // From here the request and key type 0 are the ones that have just succeeded, so the failure
  // below can only come from the missing creater.
  unregisterSvrEncryptCreaterFactory();
  {
    EncryptSettingsScope settings(0);
    LogCapture log;
    EXPECT_EQ(nullptr, CStreamSourceFactory::createLiveStreamSource(encrypted));
    EXPECT_EQ(1, log.count("createComponentObject<ISvrEncryptCreater>  failed!"));
  }
  LogCapture log;
  EXPECT_EQ(nullptr, CStreamSourceFactory::createLiveStreamSource(nullptr));
  EXPECT_EQ(1, log.count("invalid parameter"));
}

TEST(StreamSourceFactory, PlaybackSources) {
  CreatersScope creaters;
  // Key type 0 holds for the whole table. The second scope further down saves this state and
  // restores it first, then this one restores the settings from before the test.
  EncryptSettingsScope settings(0);
  struct Case {
    const char* srcId;
    const char* kind;
  } cases[] = {
      {"cam/playback?token=rec-17&encrypt=1", nullptr}, // encrypt is asked first, and a token is no playback by time
      {"cam/playback?channel=1&starttime=2026_03_14_09_00_00&encrypt=1", "encrypt"},
      {"cam/playback?token=rec-17", "onvif"},
      {"cam/playback?channel=1&subtype=0&starttime=2026_03_14_09_00_00&endtime=2026_03_14_10_00_00", "local"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    StreamSvr::IVodStreamSource* s = CStreamSourceFactory::createVodStreamSource(c.srcId);
    // A null kind means refusal: no source, and one log line from the encrypt path showing that
    // the request did not fall through to the token source.
    if (!c.kind) {
      EXPECT_EQ(nullptr, s) << c.srcId;
      EXPECT_EQ(1, log.count("create encrypt vod stream source failed")) << c.srcId;
      continue;
    }
    const std::string kind = c.kind;
    // Exactly one of the three checks expects true, so a source of the wrong kind fails twice. A
    // null source makes all three casts false and fails the one for the expected kind.
    EXPECT_EQ(kind == "encrypt", madeAs<CQZEncryptVodStreamSource>(s)) << c.srcId;
    EXPECT_EQ(kind == "onvif", madeAs<COnvifFileStreamSource>(s)) << c.srcId;
    EXPECT_EQ(kind == "local", madeAs<CLocalVodStreamSource>(s)) << c.srcId;
    if (s) s->release();
  }
  EncryptSettingsScope none(3);
  LogCapture log;
  // This id produced an encrypting source in the loop; under key type 3 it must be refused.
  EXPECT_EQ(nullptr, CStreamSourceFactory::createVodStreamSource(cases[1].srcId));
  EXPECT_EQ(1, log.count("unsupport encrypt for live streamsource, srcId="));
  EXPECT_EQ(nullptr, CStreamSourceFactory::createVodStreamSource(nullptr));
}

// A logical channel table whose first local channel is at index 1.
class FakeLogicManager : public Media::ILogicDeviceManager {
public:
  // The manager is a member of its factory and not a heap object, so destroying it through the
  // interface must leave it alone.
  void destroy() override {}
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeLogic", 1, 0, 0, "", ""); }
  bool getChannelCount(Media::LogicChannelCounts& counts) override {
    counts.local = 2;
    counts.remote = 2;
    return true;
  }
  // Channels 1 and 2 are local, matching the count of 2 above; every other number, 0 included, is
  // described as remote. No channel number is refused.
  bool getChannelDescription(int channel, Json::Value& description) override {
    description["Type"] = channel == 1 || channel == 2 ? "Local" : "Remote";
    return true;
  }
};
// Hands out its own member, so the pointer is good only while the factory lives. The member is
// built before the constructor registers and dies after the destructor unregisters, so a lookup
// can't reach a manager that is not there.
struct FakeLogicFactory : Media::ILogicDeviceManager::IFactory {
  FakeLogicFactory() { registerFactory(Media::ILogicDeviceManager::interfaceName()); }
  ~FakeLogicFactory() override { unregisterFactory(Media::ILogicDeviceManager::interfaceName()); }
  const char* getClassID() override { return "Local"; }
  Media::ILogicDeviceManager* getInstance() override { return &manager; }
  FakeLogicManager manager;
};

TEST(StreamSourceFactory, RemoteChannels) {
  struct Case {
    const char* what;
    int videoIn;        // -1: no "DevVideoIn"
    int boxInputs;      // -1: no "MagicBox"
    const char* model;
    bool logicManager;
    int channel;
    bool remote;
    // isRemoteChannel takes the channel by reference and rewrites it. With 4 inputs, channel 6
    // becomes remote channel 2 (6 - 4), while channel 4 is still local and keeps its number. Under
    // single numbering a remote channel also keeps its number.
    int after;
  } cases[] = {
      {"inputs from DevVideoIn", 4, -1, "", false, 6, true, 2},
      {"a local input", 4, -1, "", false, 4, false, 4},
      {"inputs from the product", -1, 4, "NVR-8", false, 5, true, 1},
      {"single numbering, first local at 1", -1, 4, "Single", true, 2, true, 2},
      {"single numbering, past it", -1, 4, "Single", true, 3, false, 3},
      {"single numbering without the manager", -1, 4, "Single", false, 2, false, 2},
      {"nothing registered", -1, -1, "", false, 9, false, 9},
  };
  setSingleNumberingModel("Single");
  for (const Case& c : cases) {
    // A value of -1 leaves that component unregistered for the row. The fakes unregister when the
    // iteration ends, so no row sees the components of the one before.
    std::unique_ptr<FakeVideoIn> videoIn(c.videoIn >= 0 ? new FakeVideoIn(c.videoIn) : nullptr);
    std::unique_ptr<FakeBoxFactory> box(c.boxInputs >= 0 ? new FakeBoxFactory(c.boxInputs, c.model) : nullptr);
    std::unique_ptr<FakeLogicFactory> logic(c.logicManager ? new FakeLogicFactory : nullptr);
    // A copy, because the call changes its argument and the table is read through a const
    // reference.
    int channel = c.channel;
    EXPECT_EQ(c.remote, CStreamSourceFactory::isRemoteChannel(channel)) << c.what;
    EXPECT_EQ(c.after, channel) << c.what;
  }
  setSingleNumberingModel("");

  // A remote channel gets the remote live source for its channel among the remote devices.
  FakeVideoIn videoIn(1);
  {
    LogCapture log;
    // With one video input, channel 3 is remote channel 2 (3 - 1). The two expected log lines
    // differ in spacing and wording, and each must appear once with the shifted number.
    StreamSvr::ILiveStreamSource* remote = CStreamSourceFactory::createLiveStreamSource("cam/realmonitor?channel=3&subtype=1");
    EXPECT_TRUE(madeAs<CRemoteLiveStreamSource>(remote));
    EXPECT_EQ(1, log.count("create remote live stream source ,channel=2, stream=1"));
    EXPECT_EQ(1, log.count("create remote live streamsource, channel=2, stream=1"));
    if (remote) remote->release();
  }
  // Records what the factory passes to an installed maker, which shows that the channel has
  // already been shifted from 3 to 2 by then.
  struct Relay {
    int channel = 0, subtype = 0;
    StreamSvr::ILiveStreamSource* make(int ch, int st) {
      channel = ch;
      subtype = st;
      return new CLocalLiveStreamSource(ch, st); // any live source will do here
    }
  } relay;
  setRemoteLiveStreamSourceCreater(RemoteLiveSourceCreateProc(&Relay::make, &relay));
  StreamSvr::ILiveStreamSource* s = CStreamSourceFactory::createLiveStreamSource("cam/realmonitor?channel=3&subtype=1");
  // The installed callback points at the local relay, so it is cleared before the relay goes away.
  // This comes ahead of the ASSERT, which would leave the test early and keep the callback
  // installed.
  setRemoteLiveStreamSourceCreater(RemoteLiveSourceCreateProc());
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(2, relay.channel);
  EXPECT_EQ(1, relay.subtype);
  s->release();
}

// A device program's own maker serves every live request.
struct FakeMts : IMtsCreater {
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeMts", 1, 0, 0, "", ""); }
  StreamSvr::ILiveStreamSource* create(const char* srcId) override {
    // Kept in a static because the factory makes the object and the test never holds it; the id
    // can still be read after the object has deleted itself.
    asked = srcId;
    return nullptr;
  }
  static std::string asked;
};
std::string FakeMts::asked;
struct FakeMtsFactory : IMtsCreater::IFactory {
  FakeMtsFactory() { registerFactory(IMtsCreater::interfaceName()); }
  ~FakeMtsFactory() override { unregisterFactory(IMtsCreater::interfaceName()); }
  const char* getClassID() override { return "Local"; }
  IMtsCreater* create() override { return new FakeMts; }
};

// The maker answers null, and that null must be the final result: the log check shows that no
// local source was created as a fallback.
TEST(StreamSourceFactory, DeviceMakerTakesEveryLiveRequest) {
  FakeMtsFactory mts;
  LogCapture log;
  EXPECT_EQ(nullptr, CStreamSourceFactory::createLiveStreamSource("cam/realmonitor?channel=1&subtype=0&encrypt=1"));
  EXPECT_EQ("cam/realmonitor?channel=1&subtype=0&encrypt=1", FakeMts::asked);
  EXPECT_EQ(0, log.count("create local live stream source"));
}

// Pairs are directional: 0 to 8 is supported while 8 to 0 is refused.
TEST(TransformatFactory, Pairs) {
  struct Case {
    int src, dst;
    const char* type; // null: refused
  } cases[] = {{0, 1, typeid(CQZTransformat).name()},
               {1, 0, typeid(CQZTransformat).name()},
               {0, 8, typeid(CQZ2RawTransformat).name()},
               {0, 2, nullptr},
               {8, 0, nullptr}};
  for (const Case& c : cases) {
    LogCapture log;
    StreamSvr::ITransformat* t = TransformatFactory::createTransformat(c.src, c.dst);
    if (!c.type) {
      EXPECT_EQ(nullptr, t);
      EXPECT_EQ(1, log.count("UNSUPPORTED!,src=" + std::to_string(c.src) + ", dst=" + std::to_string(c.dst)));
      continue;
    }
    ASSERT_NE(nullptr, t);
    // typeid on the dereferenced pointer names the exact dynamic class, so a derived transformat
    // would not pass here as it would with madeAs.
    EXPECT_STREQ(c.type, typeid(*t).name());
    EXPECT_EQ(1, log.count("create transformat, src=" + std::to_string(c.src) + ", dst=" + std::to_string(c.dst)));
    t->destroy();
  }
}

} // namespace
