/*
 * Checks which pairs of URL and side make the media adapter factory hand out an adapter, and that
 * an adapter given back more than once is deleted once. The factory is a single shared instance,
 * so the first test compares adapterCount() with the count it found at the start. The second
 * registers a component factory whose creater returns an adapter that counts its own destruction.
 */
#include "StreamApp/MediaAdapterFactory.h"

#include <gtest/gtest.h>

using namespace Orvex;
using StreamApp::CMediaAdapterFactory;

namespace {

// Global because the count has to outlive the adapter that raises it.
int g_deleted = 0;

class CountingAdapter : public StreamSvr::IMediaAdapter {
public:
  ~CountingAdapter() override { ++g_deleted; }
  int adapt(int, StreamSvr::CMediaFrame&) override { return 0; }
  int getOutput(int, StreamSvr::CMediaFrame&) override { return -1; }
  // Goes back through the factory rather than deleting itself, so the factory's count and the
  // deletion stay in step.
  void destroy() override { CMediaAdapterFactory::instance()->destoryMediaAdapter(this); }
};

class TestCreater : public StreamApp::IClientEncryptCreater {
public:
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override { return Infra::CBuildVersion("TestCreater", 1, 0, 0, "", ""); }
  StreamSvr::IMediaAdapter* createMediaAdapter() override { return new CountingAdapter; }
};

class TestCreaterFactory : public StreamApp::IClientEncryptCreater::IFactory {
public:
  const char* getClassID() override { return "Local"; }
  StreamApp::IClientEncryptCreater* create() override { return new TestCreater; }
};

TEST(MediaAdapterFactory, AdapterOnlyWhereTheUrlAndSideAskForOne) {
  CMediaAdapterFactory* f = CMediaAdapterFactory::instance();
  const size_t before = f->adapterCount();
  struct Case {
    const char* url;
    int side;
  } none[] = {{"rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0", 0},
              {"rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0&encrypt=1", 0},
              {"rtsp://127.0.0.1/cam/playback?token=abc", 1},
              {"rtsp://127.0.0.1/cam/playback?token=abc", 2},
              // no encrypting component registered
              {"rtsp://127.0.0.1/cam/realmonitor?channel=1&encrypt=1", 1}};
  // The same URL can differ by side: the playback URL with a token gives nothing for sides 1 and
  // 2, but an adapter for side 0 below.
  for (const Case& c : none) EXPECT_EQ(nullptr, f->create(c.url, c.side)) << c.url << " side " << c.side;
  EXPECT_EQ(before, f->adapterCount());

  StreamSvr::IMediaAdapter* replay = f->create("rtsp://127.0.0.1/cam/playback?token=abc", 0);
  ASSERT_NE(nullptr, replay);
  EXPECT_NE(nullptr, dynamic_cast<StreamSvr::COnvifFilePlaybackMediaAdapter*>(replay));
  EXPECT_EQ(before + 1, f->adapterCount());
  f->destoryMediaAdapter(replay);
  EXPECT_EQ(before, f->adapterCount());
}

TEST(MediaAdapterFactory, ClientSideEncryptAdapterIsDeletedOnce) {
  TestCreaterFactory factory;
  factory.registerFactory("IClientEncryptCreater");
  CMediaAdapterFactory* f = CMediaAdapterFactory::instance();
  StreamSvr::IMediaAdapter* a = f->create("rtsp://127.0.0.1/cam/realmonitor?channel=1&encrypt=1", 1);
  // Must come before the ASSERT, which leaves the test on failure and would let the local factory
  // go out of scope while still registered.
  factory.unregisterFactory("IClientEncryptCreater");
  ASSERT_NE(nullptr, dynamic_cast<CountingAdapter*>(a));
  g_deleted = 0;
  a->destroy();
  EXPECT_EQ(1, g_deleted);
  f->destoryMediaAdapter(a); // unknown now: only a warning
  f->destoryMediaAdapter(nullptr);
  EXPECT_EQ(1, g_deleted);
}

} // namespace
