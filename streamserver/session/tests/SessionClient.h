// What the served-session tests share: a recording in a media root of their own, a client driven by
// hand, and the helpers that read its replies.
#ifndef STREAMSVR_SESSION_TESTS_SESSIONCLIENT_H
#define STREAMSVR_SESSION_TESTS_SESSIONCLIENT_H

#include "QzavFixture.h"
#include "RawRtspClient.h"
#include "SessionServer.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamSvr/Transformat.h"
#include "StreamSvr/TransportStrategy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace SessionTest {

using namespace SourcesTest;

// Ends the network framework's pool after the last test, so that its workers are not left behind.
class PoolEnvironment : public ::testing::Environment {
public:
  void TearDown() override {
    if (threadPoolMade()) Orvex::NetFramework::CNetThread::DestroyThreadPool();
    threadPoolMade() = false;
  }
};
inline ::testing::Environment* const kPoolEnvironment = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

class ServedSession : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ensureThreadPool();
    // The process's sending handlers, so that live and UDP tracks go through their pacing.
    ASSERT_EQ(0, Orvex::StreamSvr::CTransportStrategy::globalInit(2, 1, 0, 5));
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

  static inline std::string dir;
};

// A live channel played from the test recording.
class RecordedLive : public Orvex::StreamSvr::ILiveStreamSource {
public:
  explicit RecordedLive(Orvex::StreamSvr::IVodStreamSource* vod) : m_vod(vod) {}
  int init(const Orvex::StreamSvr::StreamEventProc& proc) override { return m_vod->init(proc); }
  int start(const Orvex::StreamSvr::StreamFrameProc& proc) override { return m_vod->start(proc); }
  int stop() override { return m_vod->stop(); }
  int setIFrame() override { return 0; }
  int getPacketType() override { return m_vod->getPacketType(); }
  int enableOneMedia(int index) override { return m_vod->enableOneMedia(index); }
  int disableOneMedia(int index) override { return m_vod->disableOneMedia(index); }
  void release() override {
    m_vod->release();
    delete this;
  }

private:
  Orvex::StreamSvr::IVodStreamSource* m_vod;
};

struct LiveMaker {
  Orvex::StreamSvr::ILiveStreamSource* make(const char*) {
    Orvex::StreamSvr::IVodStreamSource* vod = Orvex::StreamApp::CLocalVodStreamSource::create("rec/e2e.dav");
    return vod ? new RecordedLive(vod) : nullptr;
  }
};

} // namespace SessionTest

#endif
