// Remote streams relayed through the RTSP client: one shared live relay per URL and credentials,
// the recorded relay with its playback control, the lookup through the component client of the
// device, and the remote live source that describes and hands on what the relay brings.
#include "LogCapture.h"
#include "RelayFakes.h"
#include "VodFakes.h"
#include "Component/Client.h"
#include "Component/Factory.h"
#include "Manager/ConfigManager.h"
#include "StreamApp/RemoteLiveStreamSource.h"
#include "StreamApp/RtspRealStream.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <memory>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;
using StreamSvrTest::LogCapture;

namespace {

// Needs no lock, unlike the collector of the reader tests: the fake client calls it during
// deliver, and the tests read the results right after that call.
struct Receiver {
  std::vector<Bytes> frames;
  int empties = 0;
  void on(Memory::CPacket& p) {
    if (!p.valid()) ++empties;
    else frames.emplace_back(p.getBuffer(), p.getBuffer() + p.size());
  }
  // Builds a new procedure on each call, but over the same object and method, and the streams
  // treat these as equal. That is what lets stop(r.proc()) undo an earlier start(r.proc()).
  Stream::IStreamSource::FrameProc proc() { return Stream::IStreamSource::FrameProc(&Receiver::on, this); }
};

// Address and user are fixed, so the password alone decides whether two keys name the same stream.
RtspRealStreamKey key(const char* password) { return RtspRealStreamKey{"rtsp://10.0.0.5:554/live", "admin", password}; }

TEST(RtspRealStream, SharedPerUrlAndCredentials) {
  // Has to exist before getInstance, since the stream gets its RTSP client from it when it is
  // created.
  FakeRtspProvider provider;
  CRtspRealStream* a = CRtspRealStream::getInstance(key("one"));
  CRtspRealStream* b = CRtspRealStream::getInstance(key("one"));
  CRtspRealStream* c = CRtspRealStream::getInstance(key("two"));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(2u, provider.clients.size()) << "one RTSP client per stream";
  // a and b are one object holding two references, so both have to be released before it goes; c
  // is a stream of its own with one.
  a->release();
  b->release();
  c->release();
  EXPECT_EQ(2u, provider.closedCount()) << "the last release ends the stream and its client";
  CRtspRealStream* again = CRtspRealStream::getInstance(key("one"));
  // The number of clients is checked rather than the pointers, because a new stream may be given
  // the address of the freed one.
  EXPECT_EQ(3u, provider.clients.size()) << "a released stream is not handed out again";
  again->release();
}

TEST(RtspRealStream, FirstStartsLastStopsAndFailure) {
  FakeRtspProvider provider;
  CRtspRealStream* s = CRtspRealStream::getInstance(key("pw"));
  FakeRtspClient* client = provider.last();
  Receiver r1, r2, never;
  LogCapture log;
  ASSERT_TRUE(s->start(r1.proc()));
  EXPECT_EQ(1, client->starts);
  EXPECT_EQ("rtsp://10.0.0.5:554/live", client->lastUrl);
  EXPECT_EQ("RtpOverRtsp", client->lastTransport);
  EXPECT_EQ("admin", client->lastUser);
  EXPECT_EQ("pw", client->lastPassword);
  // A repeated start succeeds but does not attach the procedure twice: the delivery below reaches
  // r1 once. The local file stream answers the same case with false.
  EXPECT_TRUE(s->start(r1.proc())) << "again: nothing changes";
  // A procedure that was never attached must not count as the last user leaving, so the client
  // keeps running for r1.
  EXPECT_FALSE(s->stop(never.proc())) << "never attached";
  EXPECT_EQ(0, client->stops);
  ASSERT_TRUE(s->start(r2.proc()));
  // The second user joins the running client; it is started by the first user only.
  EXPECT_EQ(1, client->starts);

  client->deliver(videoFrame(true), 'I', 1773478800.25);
  ASSERT_EQ(1u, r1.frames.size());
  ASSERT_EQ(1u, r2.frames.size());
  EXPECT_EQ(videoFrame(true), r1.frames[0]);
  Infra::CTime now;
  ASSERT_TRUE(s->getCurrentTime(now));
  // The stamp carries a quarter of a second, and the current time is cut down to the whole second
  // 1773478800.
  EXPECT_EQ(Infra::CTime(static_cast<int64_t>(1773478800)), now);

  EXPECT_TRUE(s->stop(r1.proc()));
  EXPECT_EQ(0, client->stops) << "one user left";
  EXPECT_TRUE(s->stop(r2.proc()));
  EXPECT_EQ(1, client->stops);
  EXPECT_EQ(CRtspRealStream::statusStopped, s->status());

  // A stopped stream starts its client again; a failure shows as one empty frame.
  ASSERT_TRUE(s->start(r1.proc()));
  EXPECT_EQ(2, client->starts);
  // Set before the empty frame is delivered, because that delivery turns the stream to failed and
  // the code must be there when it is asked for.
  client->error = 0x1009012E;
  client->deliver(Bytes(), 0);
  EXPECT_EQ(1, r1.empties);
  EXPECT_EQ(CRtspRealStream::statusFailed, s->status());
  int code = 0;
  ASSERT_TRUE(s->getLastError(code));
  EXPECT_EQ(0x1009012E, code);
  // r1 is still attached, so the failure stands and a newcomer is refused. Stopping r1 empties the
  // list of users and clears the way for a new start.
  EXPECT_FALSE(s->start(r2.proc())) << "refused while failed";
  EXPECT_TRUE(s->stop(r1.proc()));
  EXPECT_TRUE(s->start(r2.proc())) << "every user gone: it may start again";
  // The three starts are the first one, the one after the normal stop and the one after the
  // failure; the refused start did not reach the client.
  EXPECT_EQ(3, client->starts);
  s->stop(r2.proc());
  EXPECT_EQ(0, log.count("pw")) << "the password is never logged";
  s->release();
}

TEST(RtspRealStream, Configuration) {
  FakeRtspProvider provider;
  // One configuration with the result expected from setConfig, the transport kept afterwards, and
  // whether the URL given to the client carries "&unicast=false". The last is checked only for
  // accepted configurations. Multicast needs RtpOverUdp and a real boolean: over RtpOverRtsp it is
  // refused, though the transport is still taken, and the string "yes" is ignored.
  struct Case {
    const char* json;
    bool result;
    const char* transport;
    bool unicastFalse;
  } cases[] = {
      {R"({"TransType":"RtpOverRtsp","Multicast":true})", false, "RtpOverRtsp", true},
      {R"({"TransType":"RtpOverUdp","Multicast":true})", true, "MultiCast", true},
      {R"({"TransType":"RtpOverUdp","Multicast":"yes"})", true, "RtpOverUdp", false},
      {R"({"SockRecvBufSize":4096,"TcpSockRecvBufSize":65536})", true, "", false},
  };
  for (const Case& c : cases) {
    CRtspRealStream* s = CRtspRealStream::getInstance(key(c.json)); // a stream of its own per case
    Json::Value config;
    ASSERT_TRUE(Json::Reader().parse(c.json, config));
    LogCapture log;
    EXPECT_EQ(c.result, s->setConfig(config)) << c.json;
    EXPECT_EQ(c.transport, s->transport()) << c.json;
    Receiver r;
    // A refused configuration is not started, so its row is done after the two checks above.
    if (c.result) {
      ASSERT_TRUE(s->start(r.proc()));
      FakeRtspClient* client = provider.last();
      EXPECT_EQ(c.unicastFalse, client->lastUrl.find("&unicast=false") != std::string::npos) << c.json;
      EXPECT_EQ(c.transport, client->lastTransport);
      s->stop(r.proc());
      // Matches just the row with buffer sizes. SockRecvBufSize goes to UDP and TcpSockRecvBufSize
      // to TCP; the 4096 is logged as too low but still handed on unchanged.
      if (std::string(c.json).find("SockRecvBufSize") != std::string::npos) {
        EXPECT_EQ(4096u, client->udpSize);
        EXPECT_EQ(65536u, client->tcpSize);
        EXPECT_EQ(1, log.count("m_udp_buf_size(4096) is too low"));
      }
    }
    s->release();
  }
}

TEST(RtspRealStream, WithoutAnRtspClientStartFails) {
  // No provider is made in this test, so the stream exists but has no client. Its start fails, and
  // getLastError has no code to give.
  CRtspRealStream* s = CRtspRealStream::getInstance(key("x"));
  Receiver r;
  LogCapture log;
  EXPECT_FALSE(s->start(r.proc()));
  EXPECT_EQ(1, log.count("rtsp client start: failured!!!"));
  int code = 0;
  EXPECT_FALSE(s->getLastError(code));
  s->release();
}

TEST(RtspFileStream, PlaybackControl) {
  FakeRtspProvider provider;
  CRtspFileStream* s = CRtspFileStream::create("rtsp://10.0.0.5/rec.dav", "admin", "pw");
  CRtspFileStream* other = CRtspFileStream::create("rtsp://10.0.0.5/rec.dav", "admin", "pw");
  EXPECT_NE(s, other) << "recordings are not shared";
  EXPECT_EQ(2u, provider.clients.size());
  other->release();
  // The first client belongs to s, which was created before other; provider.last() would return
  // the client of the stream just released.
  FakeRtspClient* client = provider.clients[0];
  Receiver r;
  // The client now refuses to start, which leaves the stream failed with r still attached. Another
  // start is refused until that procedure is stopped, even though the client might accept by then.
  client->startResult = false;
  EXPECT_FALSE(s->start(r.proc()));
  EXPECT_EQ(1, s->status());
  EXPECT_FALSE(s->start(r.proc())) << "failed until every procedure is stopped";
  EXPECT_TRUE(s->stop(r.proc()));
  client->startResult = true;
  ASSERT_TRUE(s->start(r.proc()));
  EXPECT_EQ("RtpOverRtsp", client->lastTransport);

  // A seek relative to the end is refused, while one from the start passes its offset to the
  // client as it is.
  EXPECT_FALSE(s->seek(0, 2));
  EXPECT_TRUE(s->seek(4096, 0));
  EXPECT_EQ(4096, client->position);
  const Infra::CTime target(2026, 3, 14, 9, 30, 0);
  ASSERT_TRUE(s->seekByTime(target));
  Infra::CTime now;
  // No frame has arrived yet, so there is no stamp to report, and the time sought stands in for
  // it.
  ASSERT_TRUE(s->getCurrentTime(now)) << "the target before any frame";
  EXPECT_EQ(target, now);
  EXPECT_FALSE(s->stepFrame(1, 0));
  EXPECT_TRUE(s->setSpeed(2.0f));
  float speed = 0;
  ASSERT_TRUE(s->getSpeed(speed));
  EXPECT_EQ(2.0f, speed);
  EXPECT_TRUE(s->pause());
  EXPECT_TRUE(s->play());
  EXPECT_TRUE(s->seekByOffset(30));
  // The whole number of seconds given to seekByOffset reaches the client as a float.
  EXPECT_EQ(30.0f, client->offset);

  // With error 0 an empty frame means the end and not a failure. getLastError still succeeds, and
  // code starts at -1 so that the 0 is known to come from the call.
  client->error = 0;
  client->deliver(Bytes(), 0);
  EXPECT_EQ(1, r.empties) << "the end of the recording";
  int code = -1;
  ASSERT_TRUE(s->getLastError(code));
  EXPECT_EQ(0, code);
  EXPECT_TRUE(s->stop(r.proc()));
  EXPECT_EQ(2, client->stops) << "once after the failed start, once now";
  s->release();
}

// The device's component client and the two stream factories, as the server registers them.
class RelayLookupTest : public ::testing::Test {
protected:
  // Registers the factories that the lookups below go through. The provider is a member and so is
  // already constructed when this runs.
  void SetUp() override { initStreamAppRtspStreamSourceComponent(); }
  Component::ServerInfo device(const char* ip) {
    Component::ServerInfo si;
    si.ip = ip;
    si.port = 554;
    si.userName = "admin";
    si.password = "pw";
    si.option = 2000;
    return si;
  }
  FakeRtspProvider provider;
};

TEST_F(RelayLookupTest, LiveRelayThroughTheDevicesClient) {
  const Component::ServerInfo si = device("10.0.0.7");
  // The two leading numbers are channel and subtype and go into the URL unchanged: 2 and 1 become
  // channel=2&subtype=1. The rest of the key comes from the server info.
  Component::TComPtr<Stream::IStreamSource> a = Component::getComponentInstance<Stream::IStreamSource>(
      2, 1, "Orvex", Component::ClassID("Rtsp.MediaRealStream"), si);
  ASSERT_TRUE(a);
  // The interface has no access to the key, so the test casts to the concrete relay to see what
  // the lookup built.
  CRtspRealStream* stream = dynamic_cast<CRtspRealStream*>(a.get());
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ("rtsp://10.0.0.7:554/cam/realmonitor?channel=2&subtype=1", stream->getKey().url);
  EXPECT_EQ("admin", stream->getKey().userName);
  EXPECT_EQ("pw", stream->getKey().password);
  EXPECT_EQ("Orvex", provider.lastProtocol);
  // The same device, channel and subtype lead to the same key, so the lookup returns the relay
  // that a still holds.
  Component::TComPtr<Stream::IStreamSource> b = Component::getComponentInstance<Stream::IStreamSource>(
      2, 1, "Orvex", Component::ClassID("Rtsp.MediaRealStream"), si);
  EXPECT_EQ(a.get(), b.get()) << "one relay for one remote stream";
}

TEST_F(RelayLookupTest, RecordedRelayByRequestAndByName) {
  const Component::ServerInfo si = device("10.0.0.8");
  Json::Value request;
  // Channels count from 0 in a recording request and from 1 in the URL, so 0 becomes channel=1.
  // The times are copied as written, and the port is left out, unlike in the live URL.
  request["Channel"] = 0;
  request["StartTime"] = "2026_03_14_09_00_00";
  request["EndTime"] = "2026_03_14_10_00_00";
  Component::TComPtr<Stream::IStreamSource> byRequest = Component::createComponentObject<Stream::IStreamSource>(
      static_cast<const Json::Value&>(request), "Orvex", Component::ClassID("Rtsp.MediaFileStream"), si);
  ASSERT_TRUE(byRequest);
  CRtspFileStream* f = dynamic_cast<CRtspFileStream*>(byRequest.get());
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("rtsp://10.0.0.8/cam/playback?channel=1&subtype=0&starttime=2026_03_14_09_00_00&endtime=2026_03_14_10_00_00",
            f->url());
  Component::TComPtr<Stream::IStreamSource> byName = Component::createComponentObject<Stream::IStreamSource>(
      Infra::flex_string<char>("2026-03-14/001.dav"), "Orvex", Component::ClassID("Rtsp.MediaFileStream"), si);
  ASSERT_TRUE(byName);
  // A name is used as the path right behind the device's address, with nothing added.
  EXPECT_EQ("rtsp://10.0.0.8/2026-03-14/001.dav", dynamic_cast<CRtspFileStream*>(byName.get())->url());
}

// A configuration manager holding the remote sections the test writes.
class FakeConfigManager : public Manager::IConfigManager {
public:
  // Nothing to free: the manager is a member of FakeConfigFactory and lives as long as that does.
  void destroy() override {}
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("FakeConfig", 1, 0, 0, "", ""); }
  // A null name is looked up as the empty string, and an unknown section returns false with tree
  // left untouched.
  bool getConfig(const char* name, Json::Value& tree) override {
    auto it = sections.find(name ? name : "");
    if (it == sections.end()) return false;
    tree = it->second;
    return true;
  }
  bool getDefault(const char*, Json::Value&) override { return true; }
  bool setDefault(const char*, const Json::Value&) override { return true; }
  // Keeps one observer per section; attaching a second one to the same name replaces the first.
  bool attach(const char* name, Manager::ConfigObserver o) override {
    observers[name] = o;
    return true;
  }
  // Removes whatever observer the section has, without comparing it with the one passed, and
  // returns false if there was none.
  bool detach(const char* name, Manager::ConfigObserver, int) override { return observers.erase(name) > 0; }
  // Stores the section before telling the observer, so an observer that reads the configuration
  // again finds the new values. The call is direct, and a test can check the effects as soon as
  // this returns.
  void change(const char* name, const Json::Value& tree) {
    sections[name] = tree;
    int word = 0;
    if (observers.count(name)) observers[name](tree, word);
  }
  std::map<std::string, Json::Value> sections;
  std::map<std::string, Manager::ConfigObserver> observers;
};
struct FakeConfigFactory : Manager::IConfigManager::IFactory {
  // From here on whoever asks for the configuration manager gets the fake, so the factory has to
  // be constructed before a source is set up.
  FakeConfigFactory() { registerFactory(Manager::IConfigManager::interfaceName()); }
  ~FakeConfigFactory() override {
    unregisterFactory(Manager::IConfigManager::interfaceName());
    // The server's own manager again for later tests.
    static Manager::MyConfigManagerFactory restored;
    // The factory is static because it has to be there after this destructor has returned.
    restored.registerFactory(Manager::IConfigManager::interfaceName());
  }
  const char* getClassID() override { return "Local"; }
  // Hands out the one member manager on each call, so sections written by the test are what the
  // source reads.
  Manager::IConfigManager* create() override { return &manager; }
  FakeConfigManager manager;
};

// One entry at index 0, which serves the source's channel 1. The 3 is the channel on the remote
// device and shows up as channel=3 in the relay's URL.
Json::Value channels(bool enable, const char* device) {
  Json::Value tree(Json::arrayValue);
  tree[0]["Enable"] = enable;
  tree[0]["Device"] = device;
  tree[0]["Channel"] = 3;
  return tree;
}

// The key "cam-north" is the name that the "Device" field of a channel entry refers to; without a
// match between the two the source would find no address.
Json::Value devices(const char* address, const char* protocol, const char* password) {
  Json::Value tree(Json::objectValue);
  Json::Value& d = tree["cam-north"];
  d["UserName"] = "relay";
  d["Password"] = password;
  d["Address"] = address;
  d["Port"] = 554;
  d["ProtocolType"] = protocol;
  return tree;
}

class RemoteLiveTest : public RelayLookupTest {
protected:
  void SetUp() override {
    // The base class registers the stream factories; this override would skip that if it did not
    // call it.
    RelayLookupTest::SetUp();
    // Written straight into sections instead of through change, as no source is observing yet.
    // Both sections must be in place before init reads them.
    config.manager.sections["RemoteChannel"] = channels(true, "cam-north");
    config.manager.sections["RemoteDevice"] = devices("10.0.0.9", "Didudad3", "pw");
  }
  void TearDown() override {
    // Released here, while the sink and the configuration it was connected to still exist; as
    // members of the fixture they are destroyed after TearDown.
    if (source) source->release();
  }
  FakeConfigFactory config;
  Sink sink;
  CRemoteLiveStreamSource* source = nullptr;
};

TEST_F(RemoteLiveTest, RelayedDescribedAndHandedOn) {
  // Channel 1 selects the first entry of the configuration, and the 0 is the subtype asked of the
  // device.
  source = CRemoteLiveStreamSource::create(1, 0);
  LogCapture log;
  ASSERT_EQ(0, source->init(sink.eventProc()));
  // This protocol is relayed through the RTSP client. A vendor without such a mapping gets a class
  // made from its own name, such as "Acme.MediaRealStream".
  EXPECT_EQ("Rtsp.MediaRealStream", source->remoteInfo().componentClass);
  FakeRtspClient* client = provider.last();
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(1, client->starts);
  EXPECT_EQ("rtsp://10.0.0.9:554/cam/realmonitor?channel=3&subtype=0", client->lastUrl);
  EXPECT_EQ("relay", client->lastUser);
  EXPECT_EQ("Orvex", provider.lastProtocol);
  EXPECT_EQ(-1, source->start(sink.frameProc())) << "before the SDP";

  // Video only: described once more than a second of frames (25 a second) went by.
  client->deliver(videoFrame(true), 'I');
  // With the key frame before it that makes 25 frames, exactly one second, which is not yet
  // enough. The 26th, delivered next, brings the event with the SDP.
  for (int i = 0; i < 24; ++i) client->deliver(videoFrame(false), 'P');
  EXPECT_TRUE(sink.events.empty());
  client->deliver(videoFrame(false), 'P');
  ASSERT_EQ(1u, sink.events.size());
  EXPECT_EQ(StreamSvr::streamEventInitSdpSuccess, sink.events[0]);
  EXPECT_NE(std::string::npos, sink.sdp.find("m=video")) << sink.sdp;
  client->deliver(videoFrame(false), 'P');
  EXPECT_TRUE(sink.frames.empty()) << "not started yet";

  ASSERT_EQ(0, source->start(sink.frameProc()));
  client->deliver(videoFrame(true), 'I');
  client->deliver(audioFrame(), 'A'); // no audio track described
  ASSERT_EQ(1u, sink.frames.size());
  // first is the track a frame belongs to: 0 for video, and 1 for audio as the audio test shows.
  EXPECT_EQ(0, sink.frames[0].first);
  EXPECT_EQ(videoFrame(true), sink.frames[0].second);

  // A lost device: one error event per empty frame.
  client->deliver(Bytes(), 0);
  client->deliver(Bytes(), 0);
  EXPECT_EQ(2, static_cast<int>(std::count(sink.events.begin(), sink.events.end(), StreamSvr::streamEventInternalError)));

  // A new password is taken quietly; a new address ends the relay with a changed SDP.
  config.manager.change("RemoteDevice", devices("10.0.0.9", "Didudad3", "new"));
  EXPECT_EQ(0, static_cast<int>(std::count(sink.events.begin(), sink.events.end(), StreamSvr::streamEventInitSdpChange)));
  // The source takes over the new password, but the running client is not stopped, as the stream
  // itself stays the same.
  EXPECT_EQ("new", source->remoteInfo().password);
  EXPECT_EQ(0, client->stops);
  config.manager.change("RemoteDevice", devices("10.0.0.10", "Didudad3", "new"));
  EXPECT_EQ(1, static_cast<int>(std::count(sink.events.begin(), sink.events.end(), StreamSvr::streamEventInitSdpChange)));
  // The changed address means another stream, so the source reports the change and stops the old
  // client.
  EXPECT_EQ(1, client->stops);
  EXPECT_EQ(0, log.count("\"pw\"")) ;
}

TEST_F(RemoteLiveTest, AudioOnlyStreamDescribedAfterThirtyOneFrames) {
  source = CRemoteLiveStreamSource::create(1, 0);
  ASSERT_EQ(0, source->init(sink.eventProc()));
  FakeRtspClient* client = provider.last();
  // Without video there is no frame rate to count a second by; 30 audio frames bring no
  // description and the next one does.
  for (int i = 0; i < 30; ++i) client->deliver(audioFrame(), 'A');
  EXPECT_TRUE(sink.events.empty());
  client->deliver(audioFrame(), 'A');
  ASSERT_EQ(1u, sink.events.size());
  EXPECT_EQ(StreamSvr::streamEventInitSdpSuccess, sink.events[0]);
  EXPECT_NE(std::string::npos, sink.sdp.find("m=audio")) << sink.sdp;
  EXPECT_EQ(std::string::npos, sink.sdp.find("m=video")) << sink.sdp;
  ASSERT_EQ(0, source->start(sink.frameProc()));
  client->deliver(audioFrame(), 'A');
  ASSERT_EQ(1u, sink.frames.size());
  // Audio keeps track 1 even though the SDP has no video, so a track number does not depend on
  // which media are present.
  EXPECT_EQ(1, sink.frames[0].first);
}

TEST_F(RemoteLiveTest, RefusedChannelsAndRelayClasses) {
  struct Case {
    // what names the row in a failure message, and line is the log text that init must write once.
    // An enabled channel gets as far as choosing a component class, but no factory is found for it
    // here, so init fails all the same.
    const char* what;
    bool enable;
    const char* protocol;
    const char* line;
    const char* componentClass;
  } cases[] = {
      {"disabled channel", false, "Didudad3", "channel[1] is disable.", ""},
      {"private protocol", true, "Private", "get IStreamSource failed", "Orvex2.MediaRealStream"},
      {"another vendor", true, "Acme", "get IStreamSource failed", "Acme.MediaRealStream"},
  };
  for (const Case& c : cases) {
    // init reads the sections when it is called, so both are replaced before each new source.
    config.manager.sections["RemoteChannel"] = channels(c.enable, "cam-north");
    config.manager.sections["RemoteDevice"] = devices("10.0.0.9", c.protocol, "pw");
    CRemoteLiveStreamSource* s = CRemoteLiveStreamSource::create(1, 0);
    LogCapture log;
    EXPECT_EQ(-1, s->init(sink.eventProc())) << c.what;
    EXPECT_EQ(1, log.count(c.line)) << c.what << "\n" << log.all();
    // The class is compared only where the channel is enabled; a disabled one is refused for that
    // reason alone.
    if (c.enable) {
      EXPECT_EQ(c.componentClass, s->remoteInfo().componentClass) << c.what;
    }
    s->release();
  }
  // A channel number below 1 has no entry.
  CRemoteLiveStreamSource* s = CRemoteLiveStreamSource::create(0, 0);
  LogCapture log;
  EXPECT_EQ(-1, s->init(sink.eventProc()));
  EXPECT_EQ(1, log.count("remote channel config, config channel nums=1, req channel=0"));
  s->release();
}

} // namespace
