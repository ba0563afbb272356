// Data sources between hand-driven stream sources and the sessions that send their media: live
// sources shared by id with their counts, conversion once per packet type, late joiners; recorded
// sources played by time, normal play time and bytes, paused, stopped and replayed; the RTP
// packets of both carry the SSRCs their track information announces.
#include "CodecTools.h"
#include "LogCapture.h"
#include "StreamSourceDoubles.h"
#include "StreamSvr/DataSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

// The smallest description the tests need, with one video track. Sessions are expected to receive
// this text unchanged.
const char kSdp[] = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=live\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n";

// Hands out fake live streams and keeps the latest one, so that a test can raise events and frames
// by hand. The pointer is just for reaching it: the data source releases the stream, and the
// journal, which outlives it, records that.
struct LiveFactory {
  Journal journal;
  FakeLiveStream* last = nullptr;
  bool fail = false;
  int packetType = packetQz;
  ILiveStreamSource* make(const char*) {
    // Stands for a stream that cannot be opened; the data source then has to report failure from
    // initLive.
    if (fail) return nullptr;
    last = new FakeLiveStream(journal, packetType);
    return last;
  }
  LiveStreamCreateProc proc() { return LiveStreamCreateProc(&LiveFactory::make, this); }
};

// One client as the data source sees it: its event types in order, the text of the latest event,
// and its frames as text.
struct Session {
  int usrID;
  std::vector<int> events;
  std::string lastText;
  std::vector<std::string> frames;
  explicit Session(int id) : usrID(id) {}
  void onEvent(int type, const StreamEventData& d) {
    events.push_back(type);
    lastText = d.text;
  }
  void onFrame(int, CMediaFrame& f) { frames.push_back(textOf(f)); }
  // A new procedure is built on each call, yet registering twice is recognised and stop finds what
  // start was given. Procedures are therefore matched by object and method, not by instance.
  StreamEventProc eventProc() { return StreamEventProc(&Session::onEvent, this); }
  DataSourceProc frameProc() { return DataSourceProc(&Session::onFrame, this); }
};

// Makes transformats that prefix frames with "src>dst:", so a frame's text shows whether it was
// converted and between which types: "0>8:f1" went from type 0 to type 8.
struct UserTransformats {
  int made = 0;
  TaggingTransformat* last = nullptr;
  ITransformat* make(int src, int dst) {
    ++made;
    last = new TaggingTransformat(std::to_string(src) + ">" + std::to_string(dst) + ":");
    return last;
  }
  TransformatCreateProc proc() { return TransformatCreateProc(&UserTransformats::make, this); }
};

PacketAttr attr(int dst, UserTransformats* user = nullptr) {
  PacketAttr a;
  a.dstPacketType = dst;
  a.packetSize = 1316;
  // Without a user the creation procedure stays at its default, leaving any conversion to the
  // library.
  if (user) a.createProc = user->proc();
  return a;
}

CDataSourceManager& manager() { return *CDataSourceManager::instance(); }

} // namespace

// Follows one live source through its whole life: three sessions create it under the same id, one
// stream feeds them all, and it is destroyed with the last of them. The order per session is
// create, register, initLive, setPacketAttr, start, and at the end release, unregister, stop,
// destroy.
TEST(LiveDataSource, SharedByIdConvertedOncePerTypeAndReleasedByTheLastUser) {
  LogCapture log;
  LiveFactory factory;
  UserTransformats user;
  Session a(101), b(102), c(103);
  const char* id = "cam/realmonitor?channel=1&subtype=0";

  CDataSource* sa = manager().create(CDataSource::sourceLive, id);
  ASSERT_NE(nullptr, sa);
  EXPECT_EQ(1, log.count("refcnt=1 "));
  ASSERT_EQ(0, sa->registerEventProc(a.eventProc()));
  EXPECT_EQ(0, sa->registerEventProc(a.eventProc())); // already there
  // Returns before the stream description is known; the session learns of it through the event
  // raised next.
  ASSERT_EQ(0, sa->initLive(factory.proc()));
  EXPECT_TRUE(a.events.empty());
  factory.last->raise(streamEventInitSdpSuccess, kSdp);
  EXPECT_EQ(std::vector<int>{0}, a.events);
  EXPECT_EQ(kSdp, a.lastText);

  // A later session of the same id joins the running source and gets the SDP at once.
  CDataSource* sb = manager().create(CDataSource::sourceLive, id);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(1, log.count("refcnt=2 "));
  ASSERT_EQ(0, sb->registerEventProc(b.eventProc()));
  // Finds the stream already there: no second one is made, and the stored description is delivered
  // during this call. That is why b registers its event procedure first.
  ASSERT_EQ(0, sb->initLive(factory.proc()));
  EXPECT_EQ(std::vector<int>{0}, b.events);
  EXPECT_EQ(kSdp, b.lastText);
  EXPECT_EQ(1, factory.journal.made);
  CDataSource* sc = manager().create(CDataSource::sourceLive, id);
  sc->registerEventProc(c.eventProc());
  sc->initLive(factory.proc());

  // a and b want the source's own packets, c a type the user's transformat makes.
  ASSERT_EQ(0, sa->setPacketAttr(attr(packetQz)));
  ASSERT_EQ(0, sb->setPacketAttr(attr(packetQz)));
  // The transformat is made when the attributes are set, before anything is started.
  ASSERT_EQ(0, sc->setPacketAttr(attr(8, &user)));
  EXPECT_EQ(1, user.made);
  ASSERT_EQ(0, sa->start(packetQz, a.frameProc()));
  ASSERT_EQ(0, sb->start(packetQz, b.frameProc()));
  ASSERT_EQ(0, sc->start(8, c.frameProc()));
  // Three sessions start, but the stream underneath starts once.
  EXPECT_EQ(1, factory.journal.count("start"));
  EXPECT_EQ(2, factory.journal.count("setIFrame")); // late joiners ask for a key frame
  factory.last->frame(0, "f1");
  factory.last->frame(1, "f2");
  EXPECT_EQ((std::vector<std::string>{"f1", "f2"}), a.frames);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ((std::vector<std::string>{"0>8:f1", "0>8:f2"}), c.frames);
  // The transformat got both the stream's description and the packet size from the session's
  // attributes.
  EXPECT_EQ(kSdp, user.last->description);
  EXPECT_EQ(1316, user.last->packetSize);

  TrackInfo info = {};
  // The SSRC is the one the stream source names for track 1.
  EXPECT_EQ(0, sa->getTrackInfo(&info, 1, packetQz));
  EXPECT_EQ(0x5001u, info.ssrc);

  // Sessions release before they stop; the stream runs until the last of them.
  for (Session* s : {&a, &b, &c}) {
    CDataSource* src = s == &a ? sa : s == &b ? sb : sc;
    const int dst = s == &c ? 8 : packetQz;
    // Release gives up the session's hold on the source and stop ends its delivery. The stream may
    // stop just when c, the last holder, has done both.
    EXPECT_EQ(0, manager().release(CDataSource::sourceLive, src, s->usrID));
    src->unRegisterEventProc(s->eventProc());
    EXPECT_EQ(0, src->stop(dst, s->frameProc()));
    EXPECT_EQ(s == &c ? 1 : 0, factory.journal.count("stop"));
  }
  factory.last->frame(0, "after");
  EXPECT_EQ(2u, a.frames.size());
  // Only the last releaser's id holds the source; the others find nothing.
  EXPECT_EQ(0, manager().destroy(CDataSource::sourceLive, sa, a.usrID));
  EXPECT_EQ(0, manager().destroy(CDataSource::sourceLive, sb, b.usrID));
  EXPECT_EQ(0, factory.journal.released);
  EXPECT_EQ(0, manager().destroy(CDataSource::sourceLive, sc, c.usrID));
  EXPECT_EQ(1, factory.journal.released);
  EXPECT_EQ(1, log.count("destroy live data source"));

  // The id starts afresh.
  CDataSource* again = manager().create(CDataSource::sourceLive, id);
  // The second creation in this test that starts the count at 1: the earlier source has left the
  // map, so this one is new and makes a stream of its own.
  EXPECT_EQ(2, log.count("refcnt=1 "));
  again->initLive(factory.proc());
  EXPECT_EQ(2, factory.journal.made);
  manager().release(CDataSource::sourceLive, again, 104);
  again->stop(packetQz, a.frameProc());
  EXPECT_EQ(0, manager().destroy(CDataSource::sourceLive, again, 104));
  EXPECT_EQ(2, factory.journal.released);
}

// A session joins while the only other one of its packet type leaves: set up (the channel of its
// type configured) before the other's stop and started after it, it still gets the frames; the
// channel goes with the last session that holds the source, and the stream with it.
TEST(LiveDataSource, ASessionSetUpBeforeAnotherLeftStartsAfterIt) {
  LogCapture log;
  LiveFactory factory;
  Session leaver(401), joiner(402);
  const char* id = "cam/realmonitor?channel=4&subtype=0";
  CDataSource* s = manager().create(CDataSource::sourceLive, id);
  ASSERT_EQ(0, s->initLive(factory.proc()));
  factory.last->raise(streamEventInitSdpSuccess, kSdp);
  ASSERT_EQ(0, s->setPacketAttr(attr(packetQz)));
  ASSERT_EQ(0, s->start(packetQz, leaver.frameProc()));

  // The joiner takes its hold while the leaver is still playing, so the count does not fall to
  // zero in between.
  ASSERT_EQ(s, manager().create(CDataSource::sourceLive, id));
  ASSERT_EQ(0, s->initLive(factory.proc()));
  // Configures a channel that already exists for this type. The leaver's stop must not take it
  // away, or the joiner's start below would find none.
  ASSERT_EQ(0, s->setPacketAttr(attr(packetQz)));
  EXPECT_EQ(0, manager().release(CDataSource::sourceLive, s, leaver.usrID));
  EXPECT_EQ(0, s->stop(packetQz, leaver.frameProc()));
  // The leaver was the only one receiving, yet the stream runs on because the joiner still holds
  // the source.
  EXPECT_EQ(0, factory.journal.count("stop"));

  EXPECT_EQ(0, s->start(packetQz, joiner.frameProc()));
  EXPECT_EQ(0, log.count("channel_map is empty"));
  factory.last->frame(0, "f1");
  EXPECT_EQ(std::vector<std::string>{"f1"}, joiner.frames);
  // The only frame came after the leaver had stopped, so it must not have reached it.
  EXPECT_TRUE(leaver.frames.empty());

  EXPECT_EQ(0, manager().release(CDataSource::sourceLive, s, joiner.usrID));
  EXPECT_EQ(0, s->stop(packetQz, joiner.frameProc()));
  // Now no session holds the source any more, and the stream stops with its last channel.
  EXPECT_EQ(1, factory.journal.count("stop"));
  EXPECT_EQ(0, manager().destroy(CDataSource::sourceLive, s, joiner.usrID));
  EXPECT_EQ(1, factory.journal.released);
}

TEST(LiveDataSource, StartNeedsTheSdpEventAsTheLastWord) {
  LogCapture log;
  // Each row gives the events raised before start, whether start is then allowed, and what the
  // session saw. {0, 2} starts since 2 leaves the last word at 0; {0, 4} does not; 7 reaches the
  // session as 1.
  const struct {
    std::vector<int> events;
    bool starts;
    std::vector<int> seen;
  } cases[] = {
      {{0}, true, {0}},
      {{0, 2}, true, {0, 2}}, // an SDP change keeps the last event type
      {{0, 4}, false, {0, 4}},
      {{}, false, {}},
      {{7}, false, {1}}, // unknown events are failed initialisations for the sessions
  };
  int n = 0;
  for (const auto& k : cases) {
    LiveFactory factory;
    Session s(200 + n);
    // A new id per row gives a new source, so no event of an earlier row carries over.
    const std::string id = "start-case-" + std::to_string(n++);
    CDataSource* src = manager().create(CDataSource::sourceLive, id.c_str());
    src->registerEventProc(s.eventProc());
    ASSERT_EQ(0, src->initLive(factory.proc()));
    for (int e : k.events) factory.last->raise(e, kSdp);
    EXPECT_EQ(k.seen, s.events) << id;
    src->setPacketAttr(attr(packetQz));
    // Cleared so that the count below belongs to this start alone.
    log.clear();
    EXPECT_EQ(k.starts ? 0 : -1, src->start(packetQz, s.frameProc())) << id;
    if (!k.starts) {
      EXPECT_EQ(1, log.count("live data source user process crushed!"));
    }
    // Also done for the rows whose start failed: the hold from create has to be returned in any
    // case.
    manager().release(CDataSource::sourceLive, src, s.usrID);
    src->stop(packetQz, s.frameProc());
    EXPECT_EQ(0, manager().destroy(CDataSource::sourceLive, src, s.usrID));
  }
}

// Two sessions share a source whose stream cannot be made. The one calling initLive learns of it
// from the result, the other from event 1; the source itself stays usable for another attempt.
TEST(LiveDataSource, AFailedStreamTellsItsSessionsAndTheNextOneRetries) {
  LogCapture log;
  LiveFactory factory;
  factory.fail = true;
  Session first(301), joined(302);
  const char* id = "cam/realmonitor?channel=9";
  CDataSource* s1 = manager().create(CDataSource::sourceLive, id);
  CDataSource* s2 = manager().create(CDataSource::sourceLive, id);
  s1->registerEventProc(first.eventProc());
  s2->registerEventProc(joined.eventProc());
  EXPECT_EQ(-1, s1->initLive(factory.proc()));
  EXPECT_EQ(1, log.count("create stream failed, stream id:cam/realmonitor?channel=9"));
  // Nobody is left waiting for an event that cannot come.
  EXPECT_EQ(std::vector<int>{1}, joined.events);
  factory.fail = false;
  // Same source as s1, since both were created with one id. As the first attempt left no stream,
  // this call makes one.
  ASSERT_EQ(0, s2->initLive(factory.proc()));
  factory.last->raise(0, kSdp);
  EXPECT_EQ((std::vector<int>{1, 0}), joined.events);
  for (auto* s : {&first, &joined}) {
    manager().release(CDataSource::sourceLive, s1, s->usrID);
    s1->stop(packetQz, s->frameProc());
  }
  // The joined session released last, so the source is kept under its id.
  EXPECT_EQ(0, manager().destroy(CDataSource::sourceLive, s1, joined.usrID));
  EXPECT_EQ(1, factory.journal.released);
}

namespace {

// A live stream that sends numbered frames from its own thread between start and stop.
class ThreadedLiveStream : public ILiveStreamSource {
public:
  // Raises the SDP event from inside init, so a session may call start as soon as initLive has
  // returned.
  int init(const StreamEventProc& proc) override {
    proc(streamEventInitSdpSuccess, StreamEventData(1, kSdp));
    return 0;
  }
  int start(const StreamFrameProc& proc) override {
    // Set before the thread exists; otherwise its loop could read false and end without sending a
    // frame.
    m_run = true;
    // The procedure is captured by value because start returns while the thread is still using it.
    m_thread = std::thread([this, proc] {
      for (int n = 0; m_run.load(); ++n) {
        CMediaFrame f = frameOf(std::to_string(n));
        proc(0, f);
        std::this_thread::yield();
      }
    });
    return 0;
  }
  // Joins the thread, so no frame is delivered after it returns. The joinable test allows a second
  // call, as when release follows a stop.
  int stop() override {
    m_run = false;
    if (m_thread.joinable()) m_thread.join();
    return 0;
  }
  int setIFrame() override { return 0; }
  int getPacketType() override { return packetQz; }
  int enableOneMedia(int) override { return 0; }
  int disableOneMedia(int) override { return 0; }
  // The stream deletes itself and so has to come from new. Stopping first is necessary: destroying
  // a std::thread that is still joinable ends the program.
  void release() override {
    stop();
    delete this;
  }
private:
  // Written by the thread that starts and stops the stream and read by the frame thread, hence
  // atomic.
  std::atomic<bool> m_run{false};
  std::thread m_thread;
};

// Collects the frame numbers. They arrive on the stream's thread while the test thread looks at
// them, so access goes through the lock.
struct CountingSession {
  std::mutex lock;
  std::vector<int> numbers;
  void onFrame(int, CMediaFrame& f) {
    std::lock_guard<std::mutex> g(lock);
    numbers.push_back(std::stoi(textOf(f)));
  }
  DataSourceProc proc() { return DataSourceProc(&CountingSession::onFrame, this); }
};

ThreadedLiveStream* g_threaded = nullptr;
ILiveStreamSource* makeThreaded(const char*) { return g_threaded = new ThreadedLiveStream; }

} // namespace

// Frames flow on the source's thread while other sessions join and leave on this one: the
// session that stays sees every frame once and in order.
TEST(LiveDataSource, SessionsComeAndGoWhileFramesFlow) {
  LogCapture log;
  const char* id = "cam/realmonitor?channel=3&subtype=1";
  CountingSession stay;
  CDataSource* s = manager().create(CDataSource::sourceLive, id);
  ASSERT_EQ(0, s->initLive(LiveStreamCreateProc(&makeThreaded)));
  ASSERT_EQ(0, s->setPacketAttr(attr(packetQz)));
  // Started before any visitor, so stay receives the stream from number 0 on.
  ASSERT_EQ(0, s->start(packetQz, stay.proc()));
  for (int i = 0; i < 30; ++i) {
    // Lives for one round only. Once stop has returned, the source must not call it again, or a
    // frame would reach a destroyed object.
    CountingSession visitor;
    CDataSource* v = manager().create(CDataSource::sourceLive, id);
    ASSERT_EQ(s, v);
    v->initLive(LiveStreamCreateProc(&makeThreaded));
    v->setPacketAttr(attr(packetQz));
    v->start(packetQz, visitor.proc());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Different user ids keep the visitors apart from each other and from 699, the session that
    // stays.
    EXPECT_EQ(0, manager().release(CDataSource::sourceLive, v, 700 + i));
    EXPECT_EQ(0, v->stop(packetQz, visitor.proc()));
  }
  // The frame thread may have been starved while the visitors came and went.
  const auto seen = [&] {
    std::lock_guard<std::mutex> g(stay.lock);
    return stay.numbers.size();
  };
  // Waits up to about 10 seconds in steps of 1 ms for more than 30 frames, so a slow machine
  // delays the test instead of failing it.
  for (int waited = 0; seen() <= 30u && waited < 10000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  manager().release(CDataSource::sourceLive, s, 699);
  s->stop(packetQz, stay.proc());
  EXPECT_EQ(0, manager().destroy(CDataSource::sourceLive, s, 699));
  // Read without the lock: destroying the source has ended the frame thread.
  ASSERT_GT(stay.numbers.size(), 30u);
  // Frame n carries the number n, so a lost, repeated or swapped frame shows at the first index
  // where the two differ.
  for (size_t i = 0; i < stay.numbers.size(); ++i) ASSERT_EQ(static_cast<int>(i), stay.numbers[i]);
}

TEST(DataSourceManager, Refusals) {
  LogCapture log;
  // The calls run while this table is being initialised, so the log capture has to be declared
  // before it. Create returns a pointer, which is turned into -1 for null to fit the other rows.
  const struct {
    int result;
    const char* logged;
  } cases[] = {
      {manager().create(0, nullptr) == nullptr ? -1 : 0, "createDataSource invalid parameter,NULL dataSourceID"},
      {manager().create(3, "x") == nullptr ? -1 : 0, "invalid parameter, dataSourceType=3."},
      {manager().release(0, nullptr, 1), "releaseDataSource invalid parameter,NULL dataSource"},
      {manager().destroy(0, nullptr, 1), "destroyDataSource invalid parameter,NULL dataSource"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(-1, c.result);
    EXPECT_EQ(1, log.count(c.logged)) << c.logged;
  }
  // A live source that no longer is in the map.
  CDataSource* s = manager().create(0, "gone");
  // The only hold is given back and the id leaves the map, so the second release finds nothing
  // under it.
  EXPECT_EQ(0, manager().release(0, s, 9));
  EXPECT_EQ(-1, manager().release(0, s, 9));
  EXPECT_EQ(1, log.count("can't find live data src:gone."));
  // Stop accepts an empty procedure for a source that was never started, and destroy then still
  // succeeds.
  s->stop(packetQz, DataSourceProc());
  EXPECT_EQ(0, manager().destroy(0, s, 9));
}

namespace {

struct VodFactory {
  Journal journal;
  FakeVodStream* last = nullptr;
  IVodStreamSource* make(const char*) {
    last = new FakeVodStream(journal);
    return last;
  }
  VodStreamCreateProc proc() { return VodStreamCreateProc(&VodFactory::make, this); }
};

// A time on the day of the fake recording, which runs from 10:00:00 to 10:30:00.
ClockRecord at(int h, int m, int s) {
  ClockRecord r;
  r.year = 2026;
  r.month = 3;
  r.day = 1;
  r.hour = h;
  r.minute = m;
  r.second = s;
  return r;
}

// A recorded source ready to play. With sdp false the SDP event is left to the test, for cases
// where something has to happen before it.
struct Vod {
  VodFactory factory;
  CVodDataSource* src = nullptr;
  explicit Vod(const char* id = "/recordings/ch1/2026-03-01/10.00.00-10.30.00.dav", bool sdp = true) {
    src = static_cast<CVodDataSource*>(manager().create(CDataSource::sourceVod, id));
    src->initVod(factory.proc());
    if (sdp) factory.last->raise(0, kSdp);
  }
  // Destroys the source without a release before it, as recorded sources are not shared by id. It
  // runs in the destructor's body, while the factory and the journal the stream writes to still
  // exist.
  ~Vod() { manager().destroy(CDataSource::sourceVod, src, 0); }
  std::vector<std::string>& calls() { return factory.journal.calls; }
};

} // namespace

TEST(VodDataSource, PlayRangesAreClampedToTheFile) {
  LogCapture log;
  const ClockRecord none;
  // Normal play times are in microseconds: 90500000 is 90.5 s, and with the fraction dropped the
  // seek goes to 10:01:30. An end of -1 or an empty record leaves that side at the file's limit.
  // Speed is set before the range is checked, so the refused row still shows a setSpeed call.
  const struct {
    const char* name;
    int how; // 0 clock time, 1 normal play time
    ClockRecord start, end;
    int64_t nptStart, nptEnd;
    float speed;
    int result;
    std::vector<std::string> calls;
  } cases[] = {
      {"clock beyond both ends", 0, at(9, 50, 0), at(10, 40, 0), 0, 0, 1.0f, 0,
       {"setSpeed 1.000000", "limitByTime 10:00:00 10:30:00", "seekByTime 10:00:00"}},
      {"npt from 60 s to open", 1, none, none, 60000000, -1, 1.0f, 0,
       {"setSpeed 1.000000", "limitByTime 10:01:00 10:30:00", "seekByTime 10:01:00"}},
      {"npt fraction of a second", 1, none, none, 90500000, 120000000, 2.0f, 0,
       {"setSpeed 2.000000", "limitByTime 10:01:30 10:02:00", "seekByTime 10:01:30"}},
      {"reverse seeks to the end", 0, at(10, 5, 0), none, 0, 0, -1.0f, 0,
       {"setSpeed -1.000000", "limitByTime 10:05:00 10:30:00", "seekByTime 10:30:00"}},
      {"speed 0 does not seek", 0, none, none, 0, 0, 0.0f, 0, {"setSpeed 0.000000", "limitByTime 10:00:00 10:30:00"}},
      {"start after end", 0, at(10, 20, 0), at(10, 10, 0), 0, 0, 1.0f, -1, {"setSpeed 1.000000"}},
  };
  for (const auto& c : cases) {
    Vod v;
    // Drops what creating the source logged, so the count below covers the play alone.
    log.clear();
    const int r = c.how == 0 ? v.src->playByAbsTime(c.start, c.end, c.speed, false)
                             : v.src->playByNpt(c.nptStart, c.nptEnd, c.speed, false);
    EXPECT_EQ(c.result, r) << c.name;
    EXPECT_EQ(c.calls, v.calls()) << c.name;
    if (c.result < 0) {
      EXPECT_EQ(1, log.count("out of file range")) << c.name;
    }
  }
}

// A stream that cannot seek by time: the first play from the file's beginning, where the stream
// starts anyway, goes ahead; a play that needs a seek fails, and the stream keeps its range, limit
// and speed.
TEST(VodDataSource, ARefusedSeekFailsThePlayAndLeavesTheStreamAsItWas) {
  LogCapture log;
  Vod v;
  FakeVodStream& stream = *v.factory.last;
  // Makes the fake refuse seekByTime; the attempt is still written to the journal.
  stream.refuse = {"seekByTime"};
  // The refusal is tolerated here, since a stream that has not moved is already at 10:00:00.
  EXPECT_EQ(0, v.src->playByNpt(0, -1, 1.0f, false));
  EXPECT_EQ((std::vector<std::string>{"setSpeed 1.000000", "limitByTime 10:00:00 10:30:00", "seekByTime 10:00:00"}),
            v.calls());
  EXPECT_EQ(0, log.count("seekByTime failed!"));

  v.calls().clear();
  // 8000000 microseconds lead to 10:00:08, where the stream is not, so the refusal counts. Speed
  // and limit were already changed by then and are put back in reverse order, limit first and
  // speed second.
  EXPECT_EQ(-1, v.src->playByNpt(8000000, -1, 2.0f, false));
  EXPECT_EQ((std::vector<std::string>{"setSpeed 2.000000", "limitByTime 10:00:08 10:30:00", "seekByTime 10:00:08",
                                      "limitByTime 10:00:00 10:30:00", "setSpeed 1.000000"}),
            v.calls());
  EXPECT_EQ(1, log.count("seekByTime failed!"));
  // The source's own record of the range has to match the restored limit, not the failed request.
  const CVodDataSource::PlayInfo p = v.src->playInfo();
  EXPECT_EQ(Orvex::Infra::CTime(2026, 3, 1, 10, 0, 0), p.playBeginTime);
  EXPECT_EQ(Orvex::Infra::CTime(2026, 3, 1, 10, 30, 0), p.playEndTime);
  int64_t position = 0, end = 0;
  ASSERT_EQ(0, v.src->getCurTime(position, end, true));
  EXPECT_EQ(0, position);
}

TEST(VodDataSource, ByteRangesReadTheFileExtentAfterTheSdp) {
  LogCapture log;
  Vod v("/recordings/ch1/a.dav", false);
  // A byte play asked before the SDP makes the source read the byte extent.
  EXPECT_EQ(0, v.src->playByByte(0, 0, 1.0f, false));
  v.calls().clear();
  v.factory.last->raise(0, kSdp);
  // The end is cut from 2000000 to the file's 1000000 bytes. Reverse play begins at the end of the
  // range, so the seek goes to 1000000 and not to 100.
  EXPECT_EQ(0, v.src->playByByte(100, 2000000, -1.0f, true));
  EXPECT_EQ((std::vector<std::string>{"setSpeed -1.000000", "limitByByte 100 1000000", "seekByByte 1000000"}), v.calls());
  EXPECT_EQ(1, log.count("IFrameOnly:TRUE"));
  int64_t b = 0, e = 0;
  EXPECT_EQ(0, v.src->getByteRange(b, e));
  EXPECT_EQ(100, b);
  EXPECT_EQ(1000000, e);
  v.calls().clear();
  // Refused like a time range that starts after its end: the speed has been set, but neither limit
  // nor seek follows.
  EXPECT_EQ(-1, v.src->playByByte(5000, 4000, 1.0f, false));
  EXPECT_EQ(std::vector<std::string>{"setSpeed 1.000000"}, v.calls());
}

// Walks through the states of a recorded source. What start does depends on the state: it begins,
// is refused while playing, resumes after a pause, restarts after the end of the file, and is
// refused again once stopped.
TEST(VodDataSource, StartPauseStopAndReplay) {
  LogCapture log;
  Vod v;
  Session s(400);
  v.src->registerEventProc(s.eventProc());
  EXPECT_EQ(-1, v.src->start(packetQz, s.frameProc())); // no packet attributes yet
  ASSERT_EQ(0, v.src->setPacketAttr(attr(packetQz)));
  ASSERT_EQ(0, v.src->start(packetQz, s.frameProc()));
  v.factory.last->frame(0, "r1");
  EXPECT_EQ(std::vector<std::string>{"r1"}, s.frames);
  EXPECT_EQ(-1, v.src->start(packetQz, s.frameProc()));
  EXPECT_EQ(1, log.count("vod stream has already been started"));
  ASSERT_EQ(0, v.src->pause());
  EXPECT_EQ(CVodDataSource::statePaused, v.src->state());
  // Reaches the stream as a resume, so playing goes on from where it was paused.
  ASSERT_EQ(0, v.src->start(packetQz, s.frameProc()));
  EXPECT_EQ(1, v.factory.journal.count("resume"));
  // The file plays to its end; a start plays it again.
  v.factory.last->raise(streamEventFilePlayComplete, "");
  EXPECT_EQ(CVodDataSource::stateComplete, v.src->state());
  EXPECT_EQ((std::vector<int>{streamEventFilePlayComplete}), s.events);
  ASSERT_EQ(0, v.src->start(packetQz, s.frameProc()));
  EXPECT_EQ(1, v.factory.journal.count("restart"));
  // The replay went through restart; the stream's own start was called just the first time.
  EXPECT_EQ(1, v.factory.journal.count("start"));
  v.factory.last->frame(0, "r2");
  EXPECT_EQ((std::vector<std::string>{"r1", "r2"}), s.frames);
  ASSERT_EQ(0, v.src->stop(packetQz, s.frameProc()));
  // Stopping is final for a recorded source, unlike reaching the end of the file.
  EXPECT_EQ(-1, v.src->start(packetQz, s.frameProc()));
  EXPECT_EQ(1, log.count("vod stream has already been stopped"));
}

// What a session does at once: play on the SDP event, take the frames from the first one on.
TEST(VodDataSource, ASessionPlaysOnTheSdpEventAndGetsTheFirstFrame) {
  LogCapture log;
  VodFactory factory;
  CVodDataSource* src =
      static_cast<CVodDataSource*>(manager().create(CDataSource::sourceVod, "/recordings/ch1/first.dav"));
  ASSERT_EQ(0, src->initVod(factory.proc()));
  // Session::onEvent is not virtual, so the player's own handler has to be registered explicitly
  // below; eventProc() would bind the base version and no play would follow.
  struct Player : Session {
    CVodDataSource* src;
    // Neither of the results 0 and -1, so the check below also fails if the event does not arrive.
    int played = 1;
    Player(CVodDataSource* s) : Session(401), src(s) {}
    void onEvent(int type, const StreamEventData& d) {
      Session::onEvent(type, d);
      // The play is asked from inside the event, so the source must know the file's range before
      // it tells its sessions about the SDP.
      if (type == streamEventInitSdpSuccess) played = src->playByNpt(0, -1, 1.0f, false);
    }
  } player(src);
  src->registerEventProc(StreamEventProc(&Player::onEvent, &player));
  factory.last->raise(streamEventInitSdpSuccess, kSdp);
  EXPECT_EQ(0, player.played);
  EXPECT_EQ(0, log.count("out of file range"));
  ASSERT_EQ(0, src->setPacketAttr(attr(packetQz)));
  // The fake delivers this frame during its own start. It reaches the player only if the source
  // has attached the session before starting the stream.
  factory.last->frameOnStart = "picture 0";
  ASSERT_EQ(0, src->start(packetQz, player.frameProc()));
  factory.last->frame(0, "picture 1");
  EXPECT_EQ((std::vector<std::string>{"picture 0", "picture 1"}), player.frames);
  ASSERT_EQ(0, src->stop(packetQz, player.frameProc()));
  manager().destroy(CDataSource::sourceVod, src, 0);
}

TEST(VodDataSource, PositionsCountFromTheFileBegin) {
  LogCapture log;
  Vod v;
  ASSERT_EQ(0, v.src->playByAbsTime(at(10, 2, 0), at(10, 12, 0), 1.0f, false));
  int64_t pos = 0, end = 0;
  // Before start the position is the beginning of the play range: 10:02:00 is 120 s after the file
  // begins, 10:12:00 is 720 s.
  ASSERT_EQ(0, v.src->getCurTime(pos, end, false));
  EXPECT_EQ(120000000, pos);
  EXPECT_EQ(720000000, end);
  v.src->setPacketAttr(attr(packetQz));
  Session s(401);
  v.src->start(packetQz, s.frameProc());
  // Moves the fake stream to 10:05:30, which is 5 * 60 + 30 = 330 s into the file.
  v.factory.last->cur = Orvex::Infra::CTime(2026, 3, 1, 10, 5, 30);
  ASSERT_EQ(0, v.src->getCurTime(pos, end, false));
  EXPECT_EQ(330000000, pos);
  // With true the answer is where the play range begins, still 120 s, and not where the stream is
  // now.
  ASSERT_EQ(0, v.src->getCurTime(pos, end, true));
  EXPECT_EQ(120000000, pos);
  ClockRecord b, e;
  ASSERT_EQ(0, v.src->getTimeRange(b, e));
  EXPECT_EQ(2, b.minute);
  EXPECT_EQ(12, e.minute);
  // A play without a start while playing continues from where the stream is: no seek.
  v.calls().clear();
  // Two empty records ask for no particular range: the start becomes the present 10:05:30 and the
  // end goes back to 10:30:00, dropping the earlier 10:12:00.
  ASSERT_EQ(0, v.src->playByAbsTime(ClockRecord(), ClockRecord(), 1.0f, false));
  EXPECT_EQ((std::vector<std::string>{"setSpeed 1.000000", "limitByTime 10:05:30 10:30:00"}), v.calls());
  v.src->stop(packetQz, s.frameProc());
}

TEST(VodDataSource, TokenPlaybackKeepsItsOwnPackets) {
  LogCapture log;
  // With a token in the id, an RTP session gets the stream's packets untouched and the user's
  // transformat is not asked for. Other target types are converted, and so is the id without a
  // token.
  const struct {
    const char* id;
    int dst;
    int userMade;
    const char* frame;
  } cases[] = {
      {"cam/playback?token=8f2a&channel=1", packetRtp, 0, "p"},
      {"cam/playback?token=8f2a&channel=1", packetQzInterleave, 1, "0>1:p"},
      {"cam/playback?channel=1&starttime=2026_03_01_10_00_00", packetQzInterleave, 1, "0>1:p"},
  };
  for (const auto& c : cases) {
    Vod v(c.id);
    UserTransformats user;
    ASSERT_EQ(0, v.src->setPacketAttr(attr(c.dst, &user))) << c.id;
    EXPECT_EQ(c.userMade, user.made) << c.id;
    Session s(500);
    ASSERT_EQ(0, v.src->start(c.dst, s.frameProc()));
    v.factory.last->frame(0, "p");
    EXPECT_EQ(std::vector<std::string>{c.frame}, s.frames) << c.id;
    v.src->stop(c.dst, s.frameProc());
  }
}

// A stream source that names its own SSRCs (an encrypting one keys its media by them) has them
// announced in the track information, and every RTP packet its sessions get carries the one
// announced for its track, live or recorded; a track the source names none for keeps the
// transformat's own, announced and sent alike.
TEST(DataSources, RtpPacketsCarryTheAnnouncedSsrc) {
  LogCapture log;
  initStreamSvrParseCreaterComponent();
  // Two PCMA tracks with a control name each, so that an SSRC given to the wrong track would be
  // noticed.
  const char sdp[] =
      "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=two\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=0\r\na=sendonly\r\n"
      "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\na=sendonly\r\n";
  QzSource writer;
  std::vector<Bytes> frames;
  // Three frames of 320 bytes. At 8000 one-byte samples a second that is 40 ms of sound, which
  // matches the time step of 40 between them.
  for (int i = 0; i < 3; ++i) frames.push_back(writer.make(Bytes(320, static_cast<uint8_t>(i)), 2, 0, 14, 40u * i));
  struct Sent {
    std::vector<std::pair<int, Bytes>> packets;
    void onFrame(int index, CMediaFrame& f) { packets.emplace_back(index, bytesOf(f)); }
    DataSourceProc proc() { return DataSourceProc(&Sent::onFrame, this); }
  };
  const struct {
    const char* name;
    bool live;
    // May be shorter than the number of tracks; those beyond its end keep the SSRC of the
    // transformat.
    std::vector<int> named; // the source's SSRCs by track
  } cases[] = {
      {"live, both tracks named", true, {0x5000, 0x5001}},
      {"recorded, first track named", false, {static_cast<int>(0x84CFB42Bu)}},
      {"recorded, none named", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFactory live;
    VodFactory vod;
    CDataSource* src = nullptr;
    if (c.live) {
      src = manager().create(CDataSource::sourceLive, "cam/realmonitor?channel=7&subtype=0");
      ASSERT_EQ(0, src->initLive(live.proc()));
      live.last->raise(streamEventInitSdpSuccess, sdp);
    } else {
      src = manager().create(CDataSource::sourceVod, "/recordings/ch7/a.dav");
      ASSERT_EQ(0, src->initVod(vod.proc()));
      // Set before the SDP event, so the names are in place when the source begins to set up its
      // tracks.
      vod.last->ssrcs = c.named;
      vod.last->raise(streamEventInitSdpSuccess, sdp);
    }
    // As a SETUP per track: packet attributes, then the track information the reply announces.
    uint32_t announced[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      PacketAttr a = attr(packetRtp);
      a.mediaIndex = i;
      // Channels 0 and 2, following the RTSP custom of an even channel for RTP and the odd one
      // after it for RTCP.
      a.interleavedChannel = 2 * i;
      ASSERT_EQ(0, src->setPacketAttr(a));
      TrackInfo info = {};
      ASSERT_EQ(0, src->getTrackInfo(&info, i, packetRtp));
      announced[i] = info.ssrc;
      // A track without a name has no fixed value to compare with; for it the test relies on the
      // packets below matching what was announced.
      if (static_cast<size_t>(i) < c.named.size()) {
        EXPECT_EQ(static_cast<uint32_t>(c.named[static_cast<size_t>(i)]), info.ssrc) << "track " << i;
      }
    }
    Sent sent;
    ASSERT_EQ(0, src->start(packetRtp, sent.proc()));
    for (size_t k = 0; k < frames.size(); ++k) {
      const std::string bytes(frames[k].begin(), frames[k].end());
      // Frames 0, 1 and 2 go to tracks 0, 1 and 0, so both tracks send at least one packet.
      const int track = static_cast<int>(k % 2);
      if (c.live)
        live.last->frame(track, bytes);
      else
        vod.last->frame(track, bytes);
    }
    // One packet per frame: 320 bytes of sound fit well into the packet size of 1316.
    ASSERT_EQ(frames.size(), sent.packets.size());
    for (const auto& p : sent.packets) {
      RtpPacket rtp;
      // The packets come with the 4-byte interleaving header in front, which has to be skipped to
      // reach the RTP header.
      ASSERT_TRUE(readRtp(Bytes(p.second.begin() + 4, p.second.end()), &rtp));
      EXPECT_EQ(announced[p.first], rtp.ssrc) << "track " << p.first;
    }
    // What later reports announce has not moved.
    for (int i = 0; i < 2; ++i) {
      // Asked again after sending: an SSRC that changed with the start would make a client's later
      // reports refer to an unknown source.
      TrackInfo info = {};
      ASSERT_EQ(0, src->getTrackInfo(&info, i, packetRtp));
      EXPECT_EQ(announced[i], info.ssrc) << "track " << i;
    }
    // A live source is counted and needs its release before stop and destroy; the recorded one
    // belongs to this test alone and goes without.
    if (c.live) {
      EXPECT_EQ(0, manager().release(CDataSource::sourceLive, src, 700));
      EXPECT_EQ(0, src->stop(packetRtp, sent.proc()));
      EXPECT_EQ(0, manager().destroy(CDataSource::sourceLive, src, 700));
    } else {
      src->stop(packetRtp, sent.proc());
      manager().destroy(CDataSource::sourceVod, src, 0);
    }
  }
}
