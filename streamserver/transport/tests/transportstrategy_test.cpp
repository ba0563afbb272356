/*
 * Runs CTransportStrategy against a simulated link on a virtual clock and checks pacing, frame
 * dropping, start and pause, presets and channel numbering. startStrategy() brings a strategy up
 * in the order init, callback, Start; stream() then pushes a frame every 40 ms, opens a link slot
 * and ticks the clock, and afterwards judges what the link recorded. Latencies are therefore
 * virtual milliseconds, and queued frames move when the test ticks. The last two tests do without
 * the fixture, as they need a strategy with no init and a pool that fails to start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AdaptiveTestKit.h"
#include "LogCapture.h"
#include "StreamSvr/TransportStrategy.h"

using namespace Orvex::DuzUzorOvazovu;
using Orvex::StreamSvr::CTransportStrategy;
using AdaptiveTest::frame;
using AdaptiveTest::SlowLink;

namespace {

// One handler in step with the virtual clock, 5-ms slots, as the server starts the pool.
class StrategyFixture : public ::testing::Test {
protected:
  StrategyFixture() : step(clock) { EXPECT_EQ(0, CTransportStrategy::globalInit(1, 64, 0, 5)); }
  ~StrategyFixture() override {
    step.release();
    CTransportStrategy::globalUninit();
  }

  // init with plain pacing, the callback set and the strategy started (as a transport channel does).
  void startStrategy(CTransportStrategy& s, SlowLink& link, int hdlPolicy = 0) {
    ASSERT_EQ(0, s.init(0, hdlPolicy, nullptr, nullptr));
    ASSERT_EQ(0, s.setFrameCallback(link.proc()));
    ASSERT_EQ(0, s.Start());
    ASSERT_TRUE(step.settle());
  }
  // Teardown as a transport channel does it: empty callback (refused, the last one stays), close.
  void finish(CTransportStrategy& s) {
    s.setFrameCallback(ConsumeProc());
    s.close();
    step.tick();
  }

  // Declared before step, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the clock outlives the lock step.
  AdaptiveTest::VirtualClock clock;
  AdaptiveTest::LockStep step;
};

// 25 frames a second in groups of 25: a 20000-byte key frame (level 1), then 4000-byte frames
// each depending on the one before (level 2). The link takes bytesPerSlot every 5 ms.
struct StreamRun {
  // Holds refused frames too, as the time is noted before the push; its size is therefore the
  // number of frames offered.
  std::map<int, int64_t> pushedAt;
  std::set<int> refused;
  int64_t maxLatency = 0;
  int delivered = 0;
  int corrupt = 0;
  bool inOrder = true;
  bool prefixPerGroup = true;
  int keyFramesLost = 0;
};

// Needs a link with nothing recorded yet, since all of link.done is counted and looked up by frame
// number. At 200 slots a second, 300 bytes per slot make 60000 bytes a second.
StreamRun stream(CTransportStrategy& s, SlowLink& link, AdaptiveTest::LockStep& step,
                 AdaptiveTest::VirtualClock& clock, int bytesPerSlot, int seconds) {
  StreamRun run;
  link.setRate(bytesPerSlot);
  const int slots = seconds * 200;
  for (int slot = 0; slot < slots; ++slot) {
    // Eight slots of 5 ms make the 40 ms between frames. In 12 s that is 2400 slots and 300
    // frames, with key frames at 0, 25, 50 and so on.
    if (slot % 8 == 0) {
      const int id = slot / 8;
      const bool key = id % 25 == 0;
      run.pushedAt[id] = clock.ms();
      if (s.pushFrame(frame(id, key ? 1 : 2, key ? 20000 : 4000)) != 0) run.refused.insert(id);
    }
    link.newSlot();
    EXPECT_TRUE(step.tick());
  }
  run.corrupt = link.corrupt;
  run.delivered = static_cast<int>(link.done.size());
  std::set<int> done;
  int last = -1;
  for (const SlowLink::Done& d : link.done) {
    run.maxLatency = std::max(run.maxLatency, d.ms - run.pushedAt[d.id]);
    run.inOrder = run.inOrder && d.id > last;
    last = d.id;
    done.insert(d.id);
  }
  // Judge only frames pushed at least two seconds before the end.
  const int judged = (slots - 400) / 8;
  // 400 slots are two seconds. A 12 s run gives (2400 - 400) / 8 = 250 frames, so ten whole groups
  // are judged; a 3 s run gives one. Frames still queued at the end thus do not count as gaps.
  for (int g = 0; g + 25 <= judged; g += 25) {
    if (!done.count(g)) ++run.keyFramesLost;
    bool gap = false;
    // Once a frame of the group is missing, a later one that did arrive breaks the rule. With 0 to
    // 9 and 12 delivered, 10 sets gap and 12 clears prefixPerGroup; with 0 to 9 alone it stays
    // true.
    for (int id = g; id < g + 25; ++id) {
      if (!done.count(id)) {
        gap = true;
      } else if (gap) {
        run.prefixPerGroup = false; // a frame whose predecessor never arrived
      }
    }
  }
  return run;
}

} // namespace

TEST_F(StrategyFixture, SlowLinkKeepsTheDelayBoundedByDroppingWholeDependentChains) {
  CTransportStrategy adaptive;
  SlowLink link;
  startStrategy(adaptive, link);
  // 116 KB/s of stream over a 60 KB/s link for 12 s.
  StreamRun run = stream(adaptive, link, step, clock, 300, 12);
  EXPECT_EQ(0, run.corrupt);
  EXPECT_TRUE(run.inOrder);
  EXPECT_TRUE(run.prefixPerGroup) << "only the tails of groups are dropped";
  EXPECT_EQ(0, run.keyFramesLost);
  // 300 frames were offered, so fewer than 225 and more than 60 must arrive. The link carries
  // about half the bytes, and both dropping too little and starving the stream fail.
  EXPECT_LT(run.delivered, static_cast<int>(run.pushedAt.size()) * 3 / 4);
  EXPECT_GT(run.delivered, 12 * 5);
  // A key frame of 20000 bytes takes 67 slots of 300 bytes, about 335 ms.
  EXPECT_LT(run.maxLatency, 1500) << "about the longest delay allowed plus one key frame's time";
  finish(adaptive);

  // The same stream with only the queue limits: the delay grows to seconds.
  CTransportStrategy limited;
  SlowLink slow;
  startStrategy(limited, slow);
  // Copied, so that clearing policy changes this strategy and not the preset itself. The limits of
  // preset 1 stay in force with no adaptation on top.
  PolicyConfig c = *presetPolicyConfig(1);
  c.policy = 0;
  ASSERT_EQ(0, limited.configTransStrategy(&c));
  StreamRun unadapted = stream(limited, slow, step, clock, 300, 12);
  EXPECT_EQ(0, unadapted.corrupt);
  EXPECT_GT(unadapted.maxLatency, 3000);
  EXPECT_GT(unadapted.keyFramesLost, 0) << "a full queue refuses key frames as well";
  finish(limited);
}

TEST_F(StrategyFixture, FastLinkDeliversEveryFrameInTheSlotAfterItsPush) {
  // Plain pacing must deliver within one 5 ms slot; smoothed pacing gets 40 ms, the gap between
  // two frames, so a key frame is through by the time the next frame is due.
  for (int hdlPolicy : {0, 1}) {
    SCOPED_TRACE(hdlPolicy ? "smoothed" : "plain");
    CTransportStrategy s;
    SlowLink link;
    startStrategy(s, link, hdlPolicy);
    // At 1 << 30 bytes per slot the link never limits, so the delay comes from the pacing. Three
    // seconds offer 75 frames.
    StreamRun run = stream(s, link, step, clock, 1 << 30, 3);
    EXPECT_EQ(static_cast<int>(run.pushedAt.size()), run.delivered);
    EXPECT_TRUE(run.refused.empty());
    EXPECT_EQ(0, run.corrupt);
    EXPECT_TRUE(run.inOrder);
    // Smoothed sending spreads a key frame over a few slots; several pieces go per slot.
    EXPECT_LE(run.maxLatency, hdlPolicy ? 40 : 5);
    finish(s);
  }
}

TEST_F(StrategyFixture, FramesAreTakenOnlyWhileStarted) {
  StreamSvrTest::LogCapture log;
  CTransportStrategy s;
  SlowLink link;
  ASSERT_EQ(0, s.init(0, 0, nullptr, nullptr));
  ASSERT_EQ(0, s.setFrameCallback(link.proc()));
  EXPECT_EQ(-1, s.pushFrame(frame(0, 1)));
  EXPECT_EQ(1, log.count("CTransportStrategy::pushFrame>>> channel is not start."));
  EXPECT_EQ(-1, s.Pause());
  EXPECT_EQ(1, log.count("CTransportStrategy::Pause>>> channel is not start."));

  ASSERT_EQ(0, s.Start());
  ASSERT_TRUE(step.settle());
  EXPECT_EQ(0, s.pushFrame(frame(1, 1)));
  ASSERT_EQ(0, s.Pause());
  log.clear();
  EXPECT_EQ(-1, s.pushFrame(frame(2, 1)));
  EXPECT_EQ(0, log.count("not start")) << "refused silently while paused";
  // Frame 1 stays queued through the pause and this tick, while frame 2 was refused and never
  // entered. After the restart one tick delivers 1 and 3 in push order.
  step.tick();
  EXPECT_EQ(0u, link.done.size()) << "a paused channel sends nothing";
  ASSERT_EQ(0, s.Start());
  EXPECT_EQ(0, s.pushFrame(frame(3, 1)));
  step.tick();
  ASSERT_EQ(2u, link.done.size());
  EXPECT_EQ(1, link.done[0].id);
  EXPECT_EQ(3, link.done[1].id);

  // A failed connection: pause and drop what is queued.
  s.Pause();
  s.Start();
  // No tick runs between these pushes and the Pause, so both frames are still queued when
  // resetbuffer() is called and the count of 0 shows they were dropped.
  s.pushFrame(frame(4, 1));
  s.pushFrame(frame(5, 2));
  s.Pause();
  EXPECT_EQ(0, s.resetbuffer());
  EXPECT_EQ(1, log.count("resetbuffer"));
  EXPECT_EQ(0, s.getPolicy()->getFrameCount(0));
  finish(s);
}

TEST_F(StrategyFixture, FrameOfLevelZeroIsQueuedAsKeyFrameStampedNow) {
  CTransportStrategy s;
  SlowLink link;
  ASSERT_EQ(0, s.init(0, 0, nullptr, nullptr));
  ASSERT_EQ(0, s.setFrameCallback(link.proc()));
  ASSERT_EQ(0, s.Start());
  step.settle();
  clock.advanceMs(3);
  MediaFramePtr f = frame(7, 0, 100, -5);
  ASSERT_EQ(0, s.pushFrame(f));
  MediaFramePtr queued;
  ASSERT_EQ(0, s.getPolicy()->peekFrame(queued));
  // The same object is queued, so pushFrame() writes the level and the time into the caller's own
  // frame.
  EXPECT_EQ(f.get(), queued.get());
  EXPECT_EQ(1, queued->getLevel());
  EXPECT_EQ(clock.ms(), queued->getPushTime());
  finish(s);
}

TEST_F(StrategyFixture, PresetsAlgorithmAndCallbackAreChecked) {
  StreamSvrTest::LogCapture log;
  CTransportStrategy s;
  SlowLink link;
  ASSERT_EQ(0, s.init(0, 0, nullptr, nullptr));
  EXPECT_EQ(1, log.count("chn_info.hdlPolicy=0"));
  PolicyConfig c;

  EXPECT_EQ(-1, s.setTransStrategy(5));
  EXPECT_EQ(-1, s.setTransStrategy(0));
  EXPECT_EQ(1, s.getTransStrategy());
  ASSERT_EQ(0, s.setTransStrategy(3));
  EXPECT_EQ(3, s.getTransStrategy());
  s.getPolicy()->getPolicyConfig(c);
  EXPECT_EQ(500, c.maxDelay);
  EXPECT_EQ(2048, c.maxBufKB);

  // Bitrate adjustment is accepted with the server's encoder, which then refuses every change.
  c.policy = policyBitrate | policyDropFrame;
  EXPECT_EQ(0, s.configTransStrategy(&c));
  c.policy = 0x10;
  EXPECT_EQ(-1, s.configTransStrategy(&c));

  AdaptiveTest::LibLog lib;
  EXPECT_EQ(-1, s.setAlgorithm(-1));
  EXPECT_EQ(1, log.count("CTransportStrategy::setAlgorithm>>> invalid parameter."));
  EXPECT_EQ(0, s.setAlgorithm(0));
  EXPECT_EQ(0, s.setAlgorithm(8));
  EXPECT_EQ(1, lib.count("setAlgorithm:8"));

  // An empty callback is refused and the one set before keeps working.
  ASSERT_EQ(0, s.setFrameCallback(link.proc()));
  EXPECT_EQ(-1, s.setFrameCallback(ConsumeProc()));
  ASSERT_EQ(0, s.Start());
  step.settle();
  s.pushFrame(frame(1, 1));
  step.tick();
  EXPECT_EQ(1u, link.done.size());

  // The pacing mode can change while the callback stays.
  ChnInfo info;
  std::memset(&info, 0, sizeof info);
  info.hdlPolicy = hdlSmooth;
  EXPECT_EQ(0, s.setChannelStrategy(&info));
  // With smoothing a 50000-byte frame leaves in pieces, one per turn, so a single tick cannot
  // finish it and the count stays at 1.
  s.pushFrame(frame(2, 1, 50000));
  step.tick();
  EXPECT_EQ(1u, link.done.size()) << "one piece per turn now";
  finish(s);
}

TEST_F(StrategyFixture, ChannelsAreNumberedInGroupOneUnlessAnIdentityIsGiven) {
  CTransportStrategy a;
  CTransportStrategy b;
  CTransportStrategy c;
  ASSERT_EQ(0, a.init(0, 0, nullptr, nullptr));
  ASSERT_EQ(0, b.init(0, 0, nullptr, nullptr));
  UsrInfo given = {};
  given.chn = 40;
  given.stream = 2;
  given.group = 6;
  ASSERT_EQ(0, c.init(0, 0, &given, new AdaptiveTest::FakeEncoder(2000, 500, 30)));
  UsrInfo ua;
  UsrInfo ub;
  UsrInfo uc;
  a.getPolicy()->getUsrInfo(ua);
  b.getPolicy()->getUsrInfo(ub);
  c.getPolicy()->getUsrInfo(uc);
  // The first number is not fixed, so the test demands just a start of at least 1 and consecutive
  // numbers for a and b.
  EXPECT_GE(ua.chn, 1);
  EXPECT_EQ(ua.chn + 1, ub.chn);
  EXPECT_EQ(1, ua.group);
  EXPECT_EQ(1, ub.group);
  EXPECT_EQ(0, std::memcmp(&given, &uc, sizeof given));
  EXPECT_EQ(30, c.getPolicy()->getFrameRate()) << "the frame rate of the encoder given";
  for (CTransportStrategy* s : {&a, &b, &c}) s->close();
}

TEST(TransportStrategy, EveryOperationWaitsForInit) {
  StreamSvrTest::LogCapture log;
  CTransportStrategy s;
  PolicyConfig c = *presetPolicyConfig(1);
  ChnInfo info = {};
  const struct {
    const char* message;
    // The lambdas capture the strategy and the two configurations by reference and run in the loop
    // below, where the loop's own c hides the PolicyConfig of that name.
    std::function<int()> call;
  } cases[] = {
      {"CTransportStrategy::setTransStrategy>>> not initialized.", [&] { return s.setTransStrategy(1); }},
      {"CTransportStrategy::configTransStrategy>>> not initialized.", [&] { return s.configTransStrategy(&c); }},
      {"CTransportStrategy::setChannelStrategy>>> not initialized.", [&] { return s.setChannelStrategy(&info); }},
      {"CTransportStrategy::setFrameCallback>>> not initialized.",
       [&] { return s.setFrameCallback(ConsumeProc()); }},
      {"CTransportStrategy::setAlgorithm>>> not initialized.", [&] { return s.setAlgorithm(0); }},
      {"CTransportStrategy::Start>>> not initialized.", [&] { return s.Start(); }},
      {"CTransportStrategy::Pause>>> not initialized.", [&] { return s.Pause(); }},
      {"CTransportStrategy::close>>> not initialized.", [&] { return s.close(); }},
      {"CTransportStrategy::resetbuffer>>> not initialized.", [&] { return s.resetbuffer(); }},
      {"CTransportStrategy::pushFrame>>> not initialized.", [&] { return s.pushFrame(frame(0, 1)); }},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(-1, c.call()) << c.message;
    EXPECT_EQ(1, log.count(c.message));
    EXPECT_NE(std::string::npos, log.all().find("|ERR")) << c.message;
  }
}

TEST(TransportStrategy, GlobalInitReportsAPoolThatCannotStart) {
  StreamSvrTest::LogCapture log;
  // Zero handlers make the pool fail. The count checked afterwards shows that none is left, and no
  // globalUninit() is called.
  EXPECT_EQ(-1, CTransportStrategy::globalInit(0, 1, 0, 5));
  EXPECT_EQ(1, log.count("globalInit>>>  CAssistance::init failed."));
  EXPECT_EQ(0, CAssistance::getHandlerCount());
}
