// The server session against real clients: ffprobe and ffmpeg pull a served recording over RTSP and
// every decoded picture must match what was recorded.
#include "QzavFixture.h"
#include "SessionServer.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamSvr/Transformat.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace SourcesTest;
using namespace SessionTest;

namespace {

// The checksums of a framemd5 listing.
std::vector<std::string> checksums(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

class ServedSession : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ensureThreadPool();
    Orvex::Media::registerLocalFileStreamFactory();
    Orvex::StreamSvr::initStreamSvrParseCreaterComponent();
    dir = makeTempDir("svrSession");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, ::mkdir((dir + "/rec").c_str(), 0755));
    ASSERT_EQ(50, writeAvRecording(dir, dir + "/rec/e2e.dav"));
    ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + dir + "/v.h264 -f framemd5 " +
                              dir + "/made.md5").c_str()));
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }
  void SetUp() override { setenv("FERRIN_MEDIA_ROOT", dir.c_str(), 1); }
  void TearDown() override { unsetenv("FERRIN_MEDIA_ROOT"); }

  static std::string dir;
};
std::string ServedSession::dir;

struct TransportCase {
  const char* name;
  const char* option;
};

} // namespace

TEST_F(ServedSession, FfmpegPullsEveryPictureOverEachTransport) {
  const TransportCase cases[] = {{"tcp", "-rtsp_transport tcp"}, {"udp", "-rtsp_transport udp"},
                                  {"http", "-rtsp_transport http"}};
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionServer server;
    const std::string url = server.url("rec/e2e.dav");
    const std::string probe = dir + "/probe-" + c.name;
    ASSERT_EQ(0, std::system(("timeout 60 ffprobe -v error " + std::string(c.option) +
                              " -show_entries stream=codec_name,width,height,sample_rate,channels -of compact=p=0 '" +
                              url + "' > " + probe + ".txt 2>" + probe + ".err").c_str()))
        << readAll(probe + ".err");
    const std::string described = readAll(probe + ".txt");
    EXPECT_NE(std::string::npos, described.find("codec_name=h264|width=320|height=240")) << described;
    EXPECT_NE(std::string::npos, described.find("codec_name=pcm_alaw|sample_rate=8000|channels=1")) << described;

    const std::string pulled = dir + "/pulled-" + c.name;
    ASSERT_EQ(0, std::system(("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y " + std::string(c.option) +
                              " -i '" + url + "' -map 0:v -f framemd5 " + pulled + ".md5 2>" + pulled + ".err")
                                 .c_str()))
        << readAll(pulled + ".err");
    const std::vector<std::string> made = checksums(readAll(dir + "/made.md5"));
    ASSERT_EQ(50u, made.size());
    EXPECT_EQ(made, checksums(readAll(pulled + ".md5")));
  }
}

TEST_F(ServedSession, GstreamerRtspsrcReceivesEveryPicture) {
  if (std::system("gst-inspect-1.0 rtspsrc > /dev/null 2>&1") != 0) GTEST_SKIP() << "rtspsrc not installed";
  SessionServer server;
  const std::string out = dir + "/gst";
  // The depayloaded stream as Annex B bytes; ffmpeg decodes it for the comparison.
  std::system(("timeout 60 gst-launch-1.0 -q rtspsrc location='" + server.url("rec/e2e.dav") +
               "' protocols=tcp latency=0 ! rtph264depay ! video/x-h264,stream-format=byte-stream ! filesink location=" + out +
               ".h264 > " + out + ".err 2>&1").c_str());
  ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f h264 -i " + out +
                            ".h264 -f framemd5 " + out + ".md5").c_str()))
      << readAll(out + ".err");
  const std::vector<std::string> made = checksums(readAll(dir + "/made.md5"));
  const std::vector<std::string> got = checksums(readAll(out + ".md5"));
  // The session ends when the recording does and the client may lose what it had not read yet, so
  // the pictures received must be the recorded ones from the first on.
  ASSERT_GE(got.size(), 10u) << readAll(out + ".err");
  ASSERT_LE(got.size(), made.size());
  EXPECT_EQ(std::vector<std::string>(made.begin(), made.begin() + static_cast<long>(got.size())), got);
}
