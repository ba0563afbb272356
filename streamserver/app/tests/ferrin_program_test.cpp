// The Ferrin program as a user runs it: started as its own process, a recording played through it by
// ffmpeg over RTP/TCP and RTSP over HTTP, every picture compared with what was recorded.
#include "AuthFixture.h"
#include "FerrinProcess.h"
#include "FreePort.h"
#include "QzavFixture.h"

#include "Component/Component.h"
#include "Infra/Error.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/RtspClientSeam.h"
#include "StreamApp/EncryptSettings.h"
#include "StreamApp/RtspServiceLoader.h"
#include "StreamApp/StreamApp.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace SourcesTest;

namespace {

using FerrinTest::FerrinProcess;
using ServerTest::freePort;

class FerrinProgram : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = makeTempDir("ferrin");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, ::mkdir((dir + "/rec").c_str(), 0755));
    ASSERT_EQ(50, writeAvRecording(dir, dir + "/rec/e2e.dav"));
    ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + dir + "/v.h264 -f framemd5 " +
                              dir + "/made.md5").c_str()));
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }

  // The pictures ffmpeg pulled from url, as framemd5 checksums; empty when ffmpeg failed.
  static std::vector<std::string> pull(const std::string& url, const std::string& transport, const std::string& tag) {
    const std::string out = dir + "/pulled-" + tag;
    const int rc = std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -rtsp_transport " +
                                transport + " -i '" + url + "' -map 0:v -f framemd5 " + out + ".md5 2>" + out + ".err")
                                   .c_str());
    if (rc != 0) return {};
    return frameChecksums(readAll(out + ".md5"));
  }

  static std::string dir;
};
std::string FerrinProgram::dir;

} // namespace

TEST_F(FerrinProgram, PlaysARecordingToFfmpegOverTcpAndHttp) {
  FerrinProcess ferrin(dir, {{"FERRIN_MEDIA_ROOT", dir},
                             {"FERRIN_RTSP_AUTH", "none"},
                             {"FERRIN_RTSP_OVER_HTTP_AUTH", "none"},
                             {"FERRIN_ONVIF_AUTH", "none"}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  const std::vector<std::string> made = frameChecksums(readAll(dir + "/made.md5"));
  ASSERT_EQ(50u, made.size());
  const char* const transports[] = {"tcp", "http"};
  for (const char* t : transports) {
    SCOPED_TRACE(t);
    EXPECT_EQ(made, pull(ferrin.url("rec/e2e.dav"), t, t)) << readAll(dir + "/pulled-" + std::string(t) + ".err");
  }
  const std::string log = ferrin.log();
  EXPECT_NE(std::string::npos, log.find("RTSP Add New Connect!")) << log;
  EXPECT_NE(std::string::npos, log.find("HTTP Add New Connect!")) << log;
}

TEST_F(FerrinProgram, ServesARecordingLoopedAsTheLiveChannel) {
  FerrinProcess ferrin(dir, {{"FERRIN_LIVE_LOOP", dir + "/rec/e2e.dav"},
                             {"FERRIN_LIVE_LOOP_INTERVAL_MS", "10"},
                             {"FERRIN_RTSP_AUTH", "none"}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  const std::string out = dir + "/pulled-live";
  // A live stream has no end: 80 pictures take the loop round the recording at least once.
  const int rc = std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -rtsp_transport tcp -i '" +
                              ferrin.url("cam/realmonitor?channel=1&subtype=0") +
                              "' -map 0:v -frames:v 80 -f framemd5 " + out + ".md5 2>" + out + ".err")
                                 .c_str());
  ASSERT_EQ(0, rc) << readAll(out + ".err") << ferrin.log();
  const std::vector<std::string> made = frameChecksums(readAll(dir + "/made.md5"));
  const std::vector<std::string> pulled = frameChecksums(readAll(out + ".md5"));
  ASSERT_EQ(80u, pulled.size());
  for (size_t i = 0; i < pulled.size(); ++i)
    EXPECT_NE(made.end(), std::find(made.begin(), made.end(), pulled[i])) << "picture " << i << " is not the recording's";
}

TEST_F(FerrinProgram, AsksForADigestLoginUnlessTheSettingsSwitchItOff) {
  const std::string accounts = dir + "/accounts";
  {
    std::ofstream f(accounts);
    f << "viewer:Login to Ferrin:" << StreamAppTest::md5("viewer:Login to Ferrin:s3cret") << "\n";
  }
  ASSERT_EQ(0, ::chmod(accounts.c_str(), 0600));
  FerrinProcess ferrin(dir, {{"FERRIN_MEDIA_ROOT", dir}, {"FERRIN_ACCOUNTS_FILE", accounts}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();
  EXPECT_TRUE(pull(ferrin.url("rec/e2e.dav"), "tcp", "anonymous").empty());
  EXPECT_NE(std::string::npos, readAll(dir + "/pulled-anonymous.err").find("401"));
  EXPECT_TRUE(pull(ferrin.url("rec/e2e.dav", "viewer:wrong@"), "tcp", "wrong").empty());
  EXPECT_EQ(frameChecksums(readAll(dir + "/made.md5")), pull(ferrin.url("rec/e2e.dav", "viewer:s3cret@"), "tcp", "login"))
      << readAll(dir + "/pulled-login.err");
  // The password never reaches the log.
  EXPECT_EQ(std::string::npos, ferrin.log().find("s3cret"));
}

TEST(StreamAppComponent, RegistersOnceAndForwardsToTheService) {
  using namespace Orvex;
  StreamApp::InitStreamAppComponentLibrary();
  StreamApp::InitStreamAppComponentLibrary();
  // What the encrypting and relayed sources look up when a client asks for them.
  const char* const once[] = {"StreamApp", "ISslSvr", "IStreamSvrStreamParseCreater", "ISvrEncryptCreater",
                              "IClientEncryptCreater", "StreamApp.UdpMediaSender", "Talkback",
                              "HttpTalkbackSvrSession"};
  for (const char* iid : once) EXPECT_EQ(1u, Component::ClassIDList(iid).size()) << iid;
  // Relays of remote devices need the RTSP client behind them.
  EXPECT_NE(nullptr, StreamApp::getRtspClientProvider());
  EXPECT_EQ(2u, Component::ClassIDList("IMulticastService").size());
  EXPECT_LE(2u, Component::ClassIDList(Stream::IStreamSource::interfaceName()).size());

  Component::TComPtr<StreamApp::IStreamApp> app =
      Component::createComponentObject<StreamApp::IStreamApp>(Component::localClassID, Component::localServerInfo);
  ASSERT_TRUE(app);
  EXPECT_EQ("StreamApp", std::string(app->getVersion().name));
  // Reserved operations leave the not-implemented error.
  Infra::setLastError(0);
  EXPECT_EQ(0, app->reserved20());
  EXPECT_EQ(0x10030010, Infra::getLastError());
  EXPECT_EQ(0, app->StopSvr(1)); // nothing runs
  EXPECT_TRUE(app->StopSslSvr(1));
  EXPECT_EQ(-1, app->addUrlMap(-1, 0, "/x", 0));
  EXPECT_EQ(0, app->addUrlMap(2, 1, "/front", 0));
  const int digest = 2, bad = 5;
  EXPECT_TRUE(app->setConfig(1, &digest));
  EXPECT_FALSE(app->setConfig(1, &bad));
  int out = -1;
  EXPECT_TRUE(app->getConfig(1, &out));
  EXPECT_EQ(2, out);
}

TEST(StreamAppComponent, StartingHandsTheConfiguredEncryptionToTheSources) {
  using namespace Orvex;
  const int port = freePort();
  setenv("FERRIN_RTSP_PORT", std::to_string(port).c_str(), 1);
  StreamApp::InitStreamAppComponentLibrary();
  Component::TComPtr<StreamApp::IStreamApp> app =
      Component::createComponentObject<StreamApp::IStreamApp>(Component::localClassID, Component::localServerInfo);
  ASSERT_TRUE(app);
  StreamApp::RtspSvrConfigKTRBEncrypt configured;
  ASSERT_TRUE(app->getConfig(StreamApp::RtspSvrConfigId::RtspSvrConfigKTRBEncrypt, &configured));
  // Someone else left other settings in the sources' store: starting puts the server's back.
  StreamApp::RtspSvrConfigKTRBEncrypt stale = configured;
  stale.keyType = configured.keyType == 1 ? 2 : 1;
  stale.psklen = 4;
  std::memcpy(stale.psk, "abcd", 4);
  StreamApp::setRtspSvrConfigKTRBEncrypt(stale);
  ASSERT_EQ(0, StreamApp::startStreamServer(port));
  StreamApp::RtspSvrConfigKTRBEncrypt seen;
  StreamApp::getRtspSvrConfigKTRBEncrypt(seen);
  EXPECT_EQ(0, std::memcmp(&seen, &configured, sizeof seen));
  EXPECT_EQ(0, app->StopSvr(1));
  unsetenv("FERRIN_RTSP_PORT");
}
