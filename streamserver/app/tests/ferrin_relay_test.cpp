// The Ferrin program relaying a remote device's live view. A GStreamer RTSP server on loopback stands
// for the device; Ferrin is told of it only through its settings; two ffmpeg viewers pull the relayed
// channel from Ferrin, and each picture they decode must be one the device serves when pulled
// directly, in order, with both viewers fed over a single connection to the device.
#include "FerrinProcess.h"
#include "QzavFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace SourcesTest;
using FerrinTest::FerrinProcess;

namespace {

const char kInNamespace[] = "FERRIN_RELAY_IN_NETNS";
const char kQuiet[] = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

bool haveGstServer() {
  return std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\"); "
                     "from gi.repository import GstRtspServer' > /dev/null 2>&1") == 0;
}

// The device: gst_rtsp_server.py serving path at /cam/realmonitor on port 554 behind a Digest login;
// what it prints goes to a file read back as lines.
class DeviceProcess {
public:
  DeviceProcess(const std::string& dir, const std::string& path) : m_out(dir + "/device.out") {
    m_pid = ::fork();
    if (m_pid == 0) {
      const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setenv("GST_RTSP_PORT", "554", 1);
      ::execl("/usr/bin/python3", "python3", GST_RTSP_SERVER_SCRIPT, path.c_str(), "digest", "relay", "s3cret",
              "/cam/realmonitor", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~DeviceProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(readAll(m_out));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool listening() const {
    for (int i = 0; i < 300; ++i) {
      for (const std::string& l : lines())
        if (l.compare(0, 5, "PORT ") == 0) return l == "PORT 554";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  long connections() const {
    const std::vector<std::string> all = lines();
    return std::count(all.begin(), all.end(), std::string("CLIENT"));
  }
  std::string output() const { return readAll(m_out); }

private:
  std::string m_out;
  pid_t m_pid = -1;
};

// A folder of its own, removed with everything in it however the test ends.
struct ScratchDir {
  explicit ScratchDir(const char* prefix) : path(makeTempDir(prefix)) {}
  ~ScratchDir() {
    if (!path.empty()) std::system(("rm -rf " + path).c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string path;
};

// The pictures ffmpeg decodes from url (at most frames of them), as framemd5 checksums.
std::vector<std::string> pull(const std::string& url, int frames, const std::string& out) {
  std::system(("timeout 60 " + std::string(kQuiet) + "-rtsp_transport tcp -i '" + url + "' -map 0:v -frames:v " +
               std::to_string(frames) + " -f framemd5 " + out + ".md5 2>" + out + ".err")
                  .c_str());
  return frameChecksums(readAll(out + ".md5"));
}

} // namespace

// The device answers on the RTSP port the relay dials (554), so the test runs itself again inside a
// network namespace of its own, where it may listen there.
TEST(FerrinRelay, RemoteLiveViewReachesTwoViewersOverOneDeviceConnection) {
  if (!haveGstServer()) GTEST_SKIP() << "GStreamer RTSP server Python bindings (GstRtspServer) not installed";
  if (!std::getenv(kInNamespace)) {
    ASSERT_EQ(0, std::system("unshare -rn true > /dev/null 2>&1"))
        << "needs a network namespace (unshare -rn) for the device to listen on port 554";
    const ScratchDir scratch("ferrin-relay-outer");
    const std::string& dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    char self[4096] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string log = dir + "/netns.log";
    const std::string command = "unshare -rn sh -c 'ip link set lo up && " + std::string(kInNamespace) + "=1 " +
                                self + " --gtest_filter=FerrinRelay.*' > " + log + " 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << readAll(log);
    EXPECT_NE(std::string::npos, readAll(log).find("[  PASSED  ] 1 test")) << readAll(log);
    return;
  }

  const ScratchDir scratch("ferrin-relay");
  const std::string& dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(0, ::mkdir((dir + "/rec").c_str(), 0755));
  // Eight seconds of the device's live view, a key picture every second.
  ASSERT_EQ(0, std::system((kQuiet + std::string("-f lavfi -i testsrc=size=320x240:rate=25 -t 8 -c:v libx264 -g 25 "
                                                 "-bf 0 -pix_fmt yuv420p ") + dir + "/live.mp4").c_str()));
  // Ferrin's own channel 1 loops a recording, so the relayed channel comes after it as channel 2.
  ASSERT_EQ(50, writeAvRecording(dir, dir + "/rec/loop.dav"));

  DeviceProcess device(dir, dir + "/live.mp4");
  ASSERT_TRUE(device.listening()) << device.output();
  FerrinProcess ferrin(dir, {{"FERRIN_RTSP_AUTH", "none"},
                             {"FERRIN_LIVE_LOOP", dir + "/rec/loop.dav"},
                             {"FERRIN_REMOTE_ADDRESS", "127.0.0.1"},
                             {"FERRIN_REMOTE_CHANNEL_DEVICE", "fds"},
                             {"FERRIN_REMOTE_USER", "relay"},
                             {"FERRIN_REMOTE_PASSWORD", "s3cret"}});
  ASSERT_TRUE(ferrin.running()) << ferrin.log();

  // What the device serves, pulled directly, and the relayed channel by two viewers at once.
  std::vector<std::string> direct;
  std::vector<std::string> viewers[2];
  {
    std::vector<std::thread> pulls;
    pulls.emplace_back([&] { direct = pull("rtsp://relay:s3cret@127.0.0.1:554/cam/realmonitor", 200, dir + "/direct"); });
    for (int i = 0; i < 2; ++i)
      pulls.emplace_back([&, i] {
        viewers[i] = pull(ferrin.url("cam/realmonitor?channel=2&subtype=0"), 50, dir + "/viewer" + std::to_string(i));
      });
    for (std::thread& t : pulls) t.join();
  }
  ASSERT_EQ(200u, direct.size()) << readAll(dir + "/direct.err");
  EXPECT_EQ(2, device.connections()) << "the direct pull and one relay for both viewers\n" << device.output();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const std::vector<std::string>& got = viewers[i];
    ASSERT_EQ(50u, got.size()) << readAll(dir + "/viewer" + std::to_string(i) + ".err") << ferrin.log();
    const auto first = std::find(direct.begin(), direct.end(), got[0]);
    ASSERT_NE(direct.end(), first) << "a picture the device never served";
    ASSERT_GE(direct.end() - first, long(got.size())) << "more pictures than the device served after the first";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), first)) << "pictures lost, changed or out of order";
  }
  EXPECT_EQ(std::string::npos, ferrin.log().find("s3cret")) << "the device password reached the log";
}
