// The Ferrin program as a user runs it: started as its own process, a recording played through it by
// ffmpeg over RTP/TCP and RTSP over HTTP, every picture compared with what was recorded.
#include "AuthFixture.h"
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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

using ServerTest::freePort;

bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// One Ferrin process with the given settings, working in dir; stopped by the destructor.
class FerrinProcess {
public:
  FerrinProcess(const std::string& dir, const std::map<std::string, std::string>& env) : m_port(freePort()) {
    m_log = dir + "/ferrin-" + std::to_string(m_port) + ".log";
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setpgid(0, 0);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setenv("FERRIN_RTSP_PORT", std::to_string(m_port).c_str(), 1);
      for (const auto& e : env) ::setenv(e.first.c_str(), e.second.c_str(), 1);
      ::execl(FERRIN_PROGRAM, "Ferrin", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !accepts(m_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FerrinProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0 && accepts(m_port); }
  std::string url(const std::string& path, const std::string& login = "") const {
    return "rtsp://" + login + "127.0.0.1:" + std::to_string(m_port) + "/" + path;
  }
  std::string log() const { return readAll(m_log); }

private:
  int m_port;
  pid_t m_pid = -1;
  std::string m_log;
};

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
