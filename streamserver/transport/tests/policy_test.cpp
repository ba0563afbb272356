/*
 * Pushes media frames with chosen timestamps into a CNAAPolicyImp and checks what its queue keeps,
 * drops or refuses. Evaluations take their time from the frames, so pushing a later frame is what
 * raises the delay and moves the level, without any sleeping. An evaluation compares the delay
 * with a ladder of thresholds; the level reached leads to dropped frames or to a lower encoder
 * bitrate. Most tests build a PolicyFixture, push, and read level, counts and limits back. Popping
 * empties the queue and so brings the delay down.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "AdaptiveTestKit.h"
#include "DuzUzorOvazovu/Policy.h"

using namespace Orvex::DuzUzorOvazovu;
using AdaptiveTest::FakeEncoder;
using AdaptiveTest::frame;

namespace {

// Base time in milliseconds; the tests add offsets to it, so +600 lies 600 ms after a frame pushed
// at t0.
const int64_t t0 = 1000000;

UsrInfo identity(int group = 1) { return AdaptiveTest::identity(5, group); }

// A policy whose frame rate comes from an encoder (fps) or is the default 25 (fps 0).
struct PolicyFixture {
  // With fps 0 the policy gets an empty encoder pointer, which also rules out bitrate adjustment.
  explicit PolicyFixture(int fps = 0, int group = 1)
      : policy(identity(group), fps ? EncodeConfigPtr(new FakeEncoder(2000, 500, fps)) : EncodeConfigPtr()) {}

  int push(int id, int level, int64_t at, int size = 100) { return policy.pushFrame(frame(id, level, size, at)); }
  void popAll() {
    MediaFramePtr f;
    while (policy.popFrame(f) == 0) {
    }
  }

  AdaptiveTest::LibLog log;
  CNAAPolicyImp policy;
};

} // namespace

// Preset 1 has the thresholds 100, 212, 324, 436, 548, 660, 772 and 884. The level is the number
// of thresholds the delay has passed, so 600 gives level 5 in one jump, while the way down takes
// one evaluation per level.
TEST(Policy, LevelRisesAtOnceAndFallsOneStepPerEvaluation) {
  PolicyFixture p;
  p.push(0, 1, t0);
  p.push(1, 2, t0 + 50); // delay 50: level 0
  EXPECT_EQ(0, p.policy.getLevel());
  p.push(2, 2, t0 + 600); // delay 600 is within the sixth threshold (660)
  EXPECT_EQ(5, p.policy.getLevel());
  p.popAll();
  // Empty queue: delay 0, evaluations every 50 ms, one step down each.
  const struct {
    // The times +625 and +710 come less than 50 ms after the evaluations at +600 and +700, so the
    // level has to stand still there.
    int64_t at;
    int level;
  } steps[] = {{t0 + 625, 5}, {t0 + 650, 4}, {t0 + 700, 3}, {t0 + 710, 3}, {t0 + 750, 2}, {t0 + 800, 1},
               {t0 + 850, 0}, {t0 + 900, 0}};
  int id = 3;
  for (const auto& s : steps) {
    p.push(id++, 2, s.at);
    EXPECT_EQ(s.level, p.policy.getLevel()) << "at +" << s.at - t0;
    p.popAll();
  }
  // Past every threshold: level 8.
  p.push(id++, 1, t0 + 1000);
  p.push(id++, 2, t0 + 2100);
  EXPECT_EQ(8, p.policy.getLevel());
}

// A delay of 950 passes all eight thresholds. The 8 frames come out of the ten of level 3, which
// leaves 2; level 2 and the key frames are not touched.
TEST(Policy, LevelEightDropsTheDelayWorthOfFramesLeastImportantFirst) {
  PolicyFixture p(10); // 10 frames per second: (950 - 100) × 10 / 1000 = 8 frames
  p.push(0, 1, t0);
  int id = 1;
  for (int k = 1; k <= 10; ++k) {
    p.push(id++, 2, t0 + 10 * k);
    p.push(id++, 3, t0 + 10 * k + 5);
  }
  ASSERT_EQ(21, p.policy.getFrameCount(0));
  ASSERT_EQ(0, p.push(id++, 1, t0 + 950));
  EXPECT_EQ(8, p.policy.getLevel());
  EXPECT_EQ(2, p.policy.getFrameCount(3));
  EXPECT_EQ(10, p.policy.getFrameCount(2));
  EXPECT_EQ(2, p.policy.getFrameCount(1));
  EXPECT_EQ(1, p.log.count("dropFrame count:8, level:3"));
}

// Here the count to drop depends on how far the delay has gone past the upper threshold of the old
// level, not on the whole delay. For the second rise that threshold is 324, and 3.26 frames are
// cut to 3.
TEST(Policy, LevelRiseAlgorithmDropsByTheRiseOfTheDelay) {
  PolicyFixture p(10);
  p.policy.setAlgorithm(algorithmDropByLevelRise);
  EXPECT_EQ(1, p.log.count("setAlgorithm:8"));
  p.push(0, 1, t0);
  int id = 1;
  for (int k = 1; k <= 10; ++k) {
    p.push(id++, 2, t0 + 10 * k);
    p.push(id++, 3, t0 + 10 * k + 5);
  }
  // 0 → 2 at delay 300: (300 - 100) × 10 / 1000 = 2 frames.
  p.push(id++, 2, t0 + 300);
  EXPECT_EQ(2, p.policy.getLevel());
  EXPECT_EQ(8, p.policy.getFrameCount(3));
  // 2 → 5 at delay 650: (650 - 324) × 10 / 1000 = 3 frames.
  p.push(id++, 2, t0 + 650);
  EXPECT_EQ(5, p.policy.getLevel());
  EXPECT_EQ(5, p.policy.getFrameCount(3));
  EXPECT_EQ(12, p.policy.getFrameCount(2));
}

TEST(Policy, MeasuredFrameRateIsClampedAndResizesTheListOnlyOnLargeMoves) {
  PolicyFixture p;
  ASSERT_EQ(51, p.policy.getMaxSize()); // 2 × 25 + 1
  int id = 0;
  int64_t t = t0;
  // Pushes at the given spacing for a while (long enough that the last measurement covers this
  // spacing only); each frame leaves at once.
  auto run = [&](int spacing, int duration) {
    // Both t and id carry on from one run to the next, so timestamps keep rising and a new spacing
    // follows directly on the old one.
    for (int64_t end = t + duration; t < end; t += spacing) {
      p.push(id++, 1, t);
      p.popAll();
    }
  };
  run(10, 2200); // 100 per second, taken as 60
  EXPECT_EQ(60, p.policy.getFrameRate());
  EXPECT_EQ(122, p.policy.getMaxSize()); // 2 × (1000 × 60 / 1000 + 1)
  run(20, 2200);
  EXPECT_EQ(50, p.policy.getFrameRate());
  const int sized = p.policy.getMaxSize();
  // Compared with 122 and not with 2 × (50 + 1) = 102, which leaves room for a resize by a
  // measurement taken across both spacings.
  EXPECT_LT(sized, 122);
  run(19, 2200); // about 52: within 5 of 50, the list keeps its size
  EXPECT_NEAR(52, p.policy.getFrameRate(), 1);
  EXPECT_EQ(sized, p.policy.getMaxSize());
  run(500, 5000); // 2 per second, taken as 5
  EXPECT_EQ(5, p.policy.getFrameRate());
  // The 6 is raised to 10 and then doubled.
  EXPECT_EQ(20, p.policy.getMaxSize()); // 1000 × 5 / 1000 + 1 is below 10
}

TEST(Policy, FullListLetsOnlyKeyAndPriorityFramesInEachMakingRoom) {
  {
    SCOPED_TRACE("key frames");
    PolicyFixture p;
    p.push(0, 1, t0);
    // All 60 arrive 1 ms after the key frame, so the list can grow to 61 frames, past its size of
    // 51.
    for (int i = 1; i <= 60; ++i) ASSERT_EQ(0, p.push(i, 2, t0 + 1)); // no evaluation: no limit
    EXPECT_EQ(-1, p.push(61, 2, t0 + 60)) << "the evaluation finds the list full";
    EXPECT_FALSE(p.policy.listOk());
    EXPECT_EQ(-1, p.push(62, 2, t0 + 61));
    // The key frame gets in at the expense of level 2 frames; both key frames, 0 and 63, are in
    // the list afterwards.
    EXPECT_EQ(0, p.push(63, 1, t0 + 62));
    EXPECT_TRUE(p.policy.listOk());
    EXPECT_LT(p.policy.getFrameCount(0), 51);
    EXPECT_EQ(2, p.policy.getFrameCount(1));
  }
  {
    SCOPED_TRACE("priority frames");
    PolicyFixture p;
    for (int i = 0; i < 60; ++i) ASSERT_EQ(0, p.push(i, NAA_PRIORITY_LEVEL, t0));
    EXPECT_EQ(0, p.push(60, NAA_PRIORITY_LEVEL, t0 + 60));
    // Of the 61 frames pushed, sequences 0 to 9 go, and 10 to 60 make up the 51.
    EXPECT_EQ(51, p.policy.getFrameCount(NAA_PRIORITY_LEVEL));
    MediaFramePtr f;
    ASSERT_EQ(0, p.policy.popFrame(f));
    EXPECT_EQ(10, f->getSequence()) << "the oldest priority frames made room";
  }
}

TEST(Policy, WithoutAPolicyOnlyTheLimitsApply) {
  PolicyFixture p;
  PolicyConfig c = *presetPolicyConfig(1);
  c.policy = 0;
  ASSERT_EQ(0, p.policy.setPolicyConfig(&c));
  for (int i = 0; i < 51; ++i) ASSERT_EQ(0, p.push(i, 2, t0 + 1000 * i)) << i;
  // The oldest frame is 60 s old by now, yet no level rises and nothing is dropped. The 52nd frame
  // is refused although it is a key frame.
  EXPECT_EQ(-1, p.push(51, 1, t0 + 60000));
  EXPECT_EQ(0, p.policy.getLevel());

  // The byte limit too: 3072 KB.
  PolicyFixture q;
  ASSERT_EQ(0, q.policy.setPolicyConfig(&c));
  ASSERT_EQ(0, q.push(0, 1, t0, 3072 * 1024 - 1));
  // This byte would bring the total to exactly 3072 × 1024, so the total has to stay below the
  // limit.
  EXPECT_EQ(-1, q.push(1, 1, t0, 1));
}

TEST(Policy, ConfigurationIsValidatedAndApplied) {
  PolicyFixture p;
  PolicyConfig c = *presetPolicyConfig(1);
  c.policy = 0x2;
  EXPECT_EQ(-1, p.policy.setPolicyConfig(&c));
  EXPECT_EQ(1, p.log.count("[5][0]>>>Unsupported policy 0x2!"));
  c = *presetPolicyConfig(1);
  c.minDelay = 600;
  EXPECT_EQ(-1, p.policy.setPolicyConfig(&c));
  c = *presetPolicyConfig(1);
  c.policy = policyBitrate | policyDropFrame;
  EXPECT_EQ(-1, p.policy.setPolicyConfig(&c)) << "bitrate adjustment needs an encoder";
  PolicyConfig now;
  p.policy.getPolicyConfig(now);
  // The three refused configurations have left the one in force alone, which is preset 1 from the
  // start.
  EXPECT_EQ(0, std::memcmp(&now, presetPolicyConfig(1), sizeof now));

  // Preset 2: 3000 ms and 4096 KB; thresholds from 200 in steps of 350.
  ASSERT_EQ(0, p.policy.setPolicyConfig(presetPolicyConfig(2)));
  // 2 × (3000 × 25 / 1000 + 1) = 152, with the default frame rate.
  EXPECT_EQ(152, p.policy.getMaxSize());
  EXPECT_EQ(4096, p.policy.getMaxLen());
  p.push(0, 1, t0);
  p.push(1, 1, t0 + 50);
  p.push(2, 1, t0 + 200);
  // A delay equal to the first threshold, 200, has not passed it; 560 passes 200 and 550.
  EXPECT_EQ(0, p.policy.getLevel());
  p.push(3, 1, t0 + 560);
  EXPECT_EQ(2, p.policy.getLevel());

  EXPECT_EQ(nullptr, presetPolicyConfig(0));
  EXPECT_EQ(nullptr, presetPolicyConfig(5));
}

TEST(Policy, CountsDelayAndRates) {
  // getDelay goes by the clock and not by the newest frame: the clock stands at +30 while the
  // frames reach +50, so the delay is 30.
  AdaptiveTest::VirtualClock clock(t0 + 30);
  PolicyFixture p;
  EXPECT_EQ(0, p.policy.getDelay());
  MediaFramePtr f;
  EXPECT_EQ(-1, p.policy.peekFrame(f));
  // 1000 bytes every 10 ms.
  for (int i = 0; i <= 5; ++i) p.push(i, 1 + i % 2, t0 + 10 * i, 1000);
  EXPECT_EQ(6, p.policy.getFrameCount(0));
  EXPECT_EQ(3, p.policy.getFrameCount(2));
  EXPECT_EQ(-1, p.policy.getFrameCount(3));
  EXPECT_EQ(6000, p.policy.getFrameLen(0));
  EXPECT_EQ(3000, p.policy.getFrameLen(1));
  EXPECT_EQ(30, p.policy.getDelay());
  ASSERT_EQ(0, p.policy.peekFrame(f));
  EXPECT_EQ(0, f->getSequence());
  int in = -1;
  int out = -1;
  p.policy.getRates(in, out);
  // 48000 bits are 46.875 kbit; in 50 ms that makes 937.5 per second, cut to 937.
  EXPECT_EQ(937, in); // 6000 bytes in 50 ms, kbit/s of 1024 bits
  EXPECT_EQ(0, out);

  p.policy.reset();
  EXPECT_EQ(0, p.policy.getFrameCount(0));
  EXPECT_EQ(0, p.policy.getDelay());
}

TEST(Policy, StatusProcedureAddsDelayAndLimitsTheBandwidth) {
  struct Status {
    static void report(int user, StatusReport* r) {
      r->bandwidth = 100;
      // The number set with setStatusUser arrives here as user, so the delay becomes 50 + 2000 =
      // 2050, past all eight thresholds.
      r->extraDelay = user;
    }
  };
  PolicyFixture p;
  p.policy.setStatusUser(2000);
  EXPECT_EQ(2000, p.policy.getStatusUser());
  p.policy.setStatusProc(StatusProc(&Status::report));
  p.push(0, 1, t0);
  p.push(1, 1, t0 + 50);
  EXPECT_EQ(8, p.policy.getLevel()) << "2 s of reported delay";
}

TEST(Policy, PopProcedureTakesThePlaceOfTheList) {
  struct Source {
    static int pop(MediaFramePtr& f) {
      f = frame(99, 1);
      return 0;
    }
    static int broken(MediaFramePtr&) { return 0; }
  };
  PolicyFixture p;
  p.push(0, 1, t0);
  p.policy.setPopProc(PopProc(&Source::pop));
  MediaFramePtr f;
  ASSERT_EQ(0, p.policy.popFrame(f));
  EXPECT_EQ(99, f->getSequence());
  // The queued frame is still there: the procedure supplied frame 99 and the list was left alone.
  EXPECT_EQ(1, p.policy.getFrameCount(0));
  // A procedure claiming a frame it did not give is a failure, not a null frame.
  p.policy.setPopProc(PopProc(&Source::broken));
  MediaFramePtr none;
  EXPECT_EQ(-1, p.policy.popFrame(none));
}

TEST(Policy, RisingDelayAsksTheEncoderForLessAndResetRestoresIt) {
  FakeEncoder* enc = new FakeEncoder(2000, 500);
  AdaptiveTest::LibLog log;
  {
    CNAAPolicyImp policy(identity(31), EncodeConfigPtr(enc));
    PolicyConfig c = *presetPolicyConfig(1);
    c.policy = policyBitrate | policyDropFrame;
    ASSERT_EQ(0, policy.setPolicyConfig(&c));
    policy.pushFrame(frame(0, 1, 100, t0));
    policy.pushFrame(frame(1, 1, 100, t0 + 50));
    policy.pushFrame(frame(2, 1, 100, t0 + 300)); // level 0 → 2: decrease
    // The request is waited for, not assumed to have reached the encoder when pushFrame returns.
    ASSERT_TRUE(enc->waitSets(1));
    EXPECT_LT(enc->current().bitrate(), 2000);
    policy.reset();
    // Read without waiting, so reset has to restore the bitrate before it returns.
    EXPECT_EQ(2000, enc->current().bitrate());
  }
}
