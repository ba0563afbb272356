/*
 * Checks bitrate adaptation from the bottom up: the arithmetic of one adjuster, the arbitration
 * among the members of a group, and the managers that write a step to an encoder. An adjuster
 * edits an EncodeParam in place and reports 1, 0 or -1, while notifyAdjust answers 0 or -1 for
 * whether the group takes the request. A granted step is carried out on the group's own thread, so
 * tests that look at the encoder wait for it first; adjust and restore act on the calling thread.
 * Groups live in a process-wide manager, which is why the group and manager tests use separate
 * group numbers.
 */
#include <gtest/gtest.h>


#include "AdaptiveTestKit.h"
#include "DuzUzorOvazovu/Adjust.h"

using AdaptiveTest::FakeEncoder;
using AdaptiveTest::identity;
using AdaptiveTest::param;

using namespace Orvex::DuzUzorOvazovu;

namespace {

// Channels 1 and 2 of one group with bitrate adjustment, the group's algorithm bits set.
struct TwoMembers {
  // The initialisers of a and b read encA and encB, so the two pointers have to stay declared
  // before the managers: members are initialised in declaration order.
  TwoMembers(int group, int algorithm)
      : encA(new FakeEncoder(2000, 500)), encB(new FakeEncoder(2000, 500)),
        a(identity(1, group), 0x1, EncodeConfigPtr(encA)), b(identity(2, group), 0x1, EncodeConfigPtr(encB)) {
    // Set through a alone, yet b is bound by it too, because the bits belong to the group.
    a.setAlgorithm(algorithm);
  }
  FakeEncoder* encA;
  FakeEncoder* encB;
  CAdjustManager a;
  CAdjustManager b;
};

} // namespace

// A decrease takes the lower of 9/10 of the bitrate and 15/16 of the bandwidth: at 2000 with
// bandwidth 1600 that is min(1800, 1500) = 1500. An increase from 1000 adds 1500/50 + (2000 -
// 1000)/5 = 30 + 200, giving 1230; from 1990 it would reach 2022 and is cut to 2000.
TEST(BitrateAdjuster, StepsStayWithinTheRangeAndUnderTheLastDecreaseBandwidth) {
  struct Case {
    const char* name;
    int current;       // bitrate applied last (update)
    int lastDecrease;  // bandwidth of an earlier decrease, 0: none
    int op;            // 1 increase, 2 decrease
    int bandwidth;
    int bitrate;       // in the working configuration
    // 1 when the bitrate changed, 0 when a decrease would not help, -1 when the bitrate already
    // sits at the limit in that direction.
    int result;
    int newBitrate;
  };
  // Range 500..2000 (the nominal bitrate is the maximum).
  const Case cases[] = {
      {"decrease with bandwidth 0 goes to the minimum", 2000, 0, 2, 0, 2000, 1, 500},
      {"decrease to 9/10", 2000, 0, 2, 2000, 2000, 1, 1800},
      {"decrease to 15/16 of the bandwidth", 2000, 0, 2, 1600, 2000, 1, 1500},
      {"decrease not useful when the link carries more", 2000, 0, 2, 4000, 2000, 0, 2000},
      {"decrease at the minimum", 500, 0, 2, 0, 500, -1, 500},
      {"increase by range/50 + headroom/5", 1000, 0, 1, 0, 1000, 1, 1230},
      {"increase capped by the last decrease bandwidth", 1000, 1100, 1, 0, 1000, 1, 1100},
      {"last decrease bandwidth below the bitrate: no cap", 1000, 900, 1, 0, 1000, 1, 1230},
      {"increase capped at the maximum", 1990, 0, 1, 0, 1990, 1, 2000},
      {"increase at the maximum", 2000, 0, 1, 0, 2000, -1, 2000},
  };
  AdaptiveTest::LibLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBitrateAdjuster a(identity(1, 1));
    EncodeParam nominal = param(25, 2000);
    // The 99999 does not widen the range: the increases below still stop at the nominal 2000.
    ASSERT_EQ(0, a.setRange(&nominal, 500, 99999));
    if (c.lastDecrease) {
      // A separate configuration with a very high bitrate makes this earlier decrease count as
      // useful, so the adjuster remembers its bandwidth while the one under test stays untouched.
      EncodeParam high = param(25, 100000);
      ASSERT_EQ(1, a.decrease(c.lastDecrease, &high));
    }
    EncodeParam applied = param(25, c.current);
    a.update(&applied);
    EncodeParam work = param(25, c.bitrate);
    int r = c.op == 1 ? a.increase(c.bandwidth, &work) : a.decrease(c.bandwidth, &work);
    EXPECT_EQ(c.result, r);
    EXPECT_EQ(c.newBitrate, work.bitrate());
    // A step may change the bitrate but has to leave this other word of the configuration as it
    // was.
    EXPECT_EQ(77, work.word[14]);
  }
  EXPECT_GE(log.count("oldBitrate[2000]newBitrate[500]"), 1);
}

// The percentage is the position inside 500..2000: 1250 gives (1250 - 500) / 1500 = 50. A bitrate
// below the range, such as 400, counts as 100 and not as 0.
TEST(BitrateAdjuster, PercentOfTheRange) {
  CBitrateAdjuster a(identity(1, 1));
  EncodeParam nominal = param(25, 2000);
  a.setRange(&nominal, 500, 0);
  const struct {
    int current;
    int percent;
  } cases[] = {{1250, 50}, {2000, 100}, {500, 0}, {400, 100}};
  for (const auto& c : cases) {
    EncodeParam p = param(25, c.current);
    a.update(&p);
    EXPECT_EQ(c.percent, a.getPercent()) << c.current;
  }
  // An empty range counts as full.
  EncodeParam flat = param(25, 500);
  a.setRange(&flat, 500, 0);
  EXPECT_EQ(100, a.getPercent());
}

TEST(AdjustGroup, HoldAndAlternationKeepMembersFromRaisingTogether) {
  AdaptiveTest::LibLog log;
  // Time moves by advanceMs, so two requests without it in between fall on the same instant.
  AdaptiveTest::VirtualClock clock;
  TwoMembers m(21, 0x1);
  CAdjustManager& a = m.a;
  CAdjustManager& b = m.b;
  FakeEncoder* encA = m.encA;

  EXPECT_EQ(0, a.notifyAdjust(adjustIncrease, 1000));
  EXPECT_EQ(-1, a.notifyAdjust(adjustIncrease, 1000)) << "never twice in a row";
  EXPECT_EQ(-1, b.notifyAdjust(adjustIncrease, 1000)) << "same instant as the last grant";
  clock.advanceMs(1);
  EXPECT_EQ(0, b.notifyAdjust(adjustIncrease, 1000));

  // A decrease holds every member's increases for the hold time.
  EXPECT_EQ(0, a.notifyAdjust(adjustDecrease, 0));
  // Called on a, but it blocks b's increases as well, as the two refusals below show.
  a.hold(15000);
  // Carried out on the group thread (a newer request would replace it): the minimum.
  ASSERT_TRUE(encA->waitSets(1));
  EXPECT_EQ(500, encA->current().bitrate());
  clock.advanceMs(14999);
  EXPECT_EQ(-1, a.notifyAdjust(adjustIncrease, 1000));
  EXPECT_EQ(-1, b.notifyAdjust(adjustIncrease, 1000));
  // 14999 + 2 = 15001 ms, just past the hold. The last increase granted went to b, so the
  // alternation lets a go first.
  clock.advanceMs(2);
  EXPECT_EQ(0, a.notifyAdjust(adjustIncrease, 1000));
  EXPECT_GE(log.count("chn[1]stream[0]>>>bandwidth[0]op[2]"), 1);
}

TEST(AdjustGroup, IncreaseGoesToTheMemberLowestInItsRange) {
  AdaptiveTest::LibLog log;
  TwoMembers m(22, 0x2);
  CAdjustManager& a = m.a;
  CAdjustManager& b = m.b;
  FakeEncoder* encA = m.encA;
  // Neither has applied a bitrate (both count 100): the last member wins the tie.
  EXPECT_EQ(-1, a.notifyAdjust(adjustIncrease, 1000));
  EXPECT_EQ(0, b.notifyAdjust(adjustIncrease, 1000));

  // a comes down to its minimum (0 %) on the group thread.
  ASSERT_EQ(0, a.notifyAdjust(adjustDecrease, 0));
  // The choice compares applied bitrates, so a has to be at 500 before it asks again; until then
  // it would still count as 100.
  ASSERT_TRUE(encA->waitSets(1));
  EXPECT_EQ(500, encA->current().bitrate());
  EXPECT_EQ(77, encA->current().word[14]);
  // A step from 500 gives 500 + 30 + 300 = 830, or 22 % of the range, so a stays below b whether
  // or not the group thread has already carried it out.
  EXPECT_EQ(0, a.notifyAdjust(adjustIncrease, 1000));
  EXPECT_EQ(0, a.notifyAdjust(adjustIncrease, 1000)) << "bit 1 allows the same member again";
  EXPECT_EQ(-1, b.notifyAdjust(adjustIncrease, 1000));
}

TEST(AdjustGroup, PendingRequestsAreReplacedCancelledAndHeld) {
  // A group nobody joined runs no thread, so pending requests stay where they are.
  FakeEncoder* enc = new FakeEncoder(2000, 500);
  CAdjustManager m(identity(1, 23), 0x1, EncodeConfigPtr(enc));
  // This group is separate from group 23, which m joined by itself; here m just identifies whose
  // request is pending.
  CGroup group;
  AdjustRequest r;
  ASSERT_EQ(0, group.postRequest(&m, AdjustRequest{adjustDecrease, 100}));
  // A member has one pending request, and the newer one replaces it: 200 is found below, not 100.
  ASSERT_EQ(0, group.postRequest(&m, AdjustRequest{adjustDecrease, 200}));
  ASSERT_TRUE(group.getPending(&m, r));
  EXPECT_EQ(200, r.bandwidth);
  ASSERT_EQ(0, group.postRequest(&m, AdjustRequest{adjustCancel, 0}));
  EXPECT_FALSE(group.getPending(&m, r));

  ASSERT_EQ(0, group.postRequest(&m, AdjustRequest{adjustIncrease, 300}));
  group.hold(1000);
  EXPECT_FALSE(group.getPending(&m, r)) << "hold drops pending increases";
  ASSERT_EQ(0, group.postRequest(&m, AdjustRequest{adjustDecrease, 300}));
  group.hold(1000);
  EXPECT_TRUE(group.getPending(&m, r)) << "and keeps decreases";
}

// Constructing a manager joins its group and destroying it leaves. The nested scopes remove b
// before a, so the group has to survive the first departure and go with the second; a later member
// brings the number back.
TEST(AdjustGroup, LastMemberLeavingEndsTheGroup) {
  CGroupManager* groups = CGroupManager::instance();
  {
    CAdjustManager a(identity(1, 24), 0x1, EncodeConfigPtr(new FakeEncoder(2000, 500)));
    {
      CAdjustManager b(identity(2, 24), 0x1, EncodeConfigPtr(new FakeEncoder(2000, 500)));
      ASSERT_NE(nullptr, groups->findGroup(24));
    }
    EXPECT_NE(nullptr, groups->findGroup(24));
  }
  EXPECT_EQ(nullptr, groups->findGroup(24));
  EXPECT_EQ(-1, groups->leaveGroup(nullptr, 24));
  CAdjustManager c(identity(3, 24), 0x1, EncodeConfigPtr(new FakeEncoder(2000, 500)));
  EXPECT_NE(nullptr, groups->findGroup(24));
}

TEST(AdjustManager, FailingEncoderEndsEveryAdjustment) {
  AdaptiveTest::LibLog log;
  {
    SCOPED_TRACE("an encoder that refuses everything");
    CAdjustManager m(identity(1, 25), 0x1, EncodeConfigPtr(new IEncodeConfig));
    EXPECT_EQ(-1, m.notifyAdjust(adjustDecrease, 100));
    EXPECT_EQ(-1, m.restore());
    EXPECT_EQ(-1, m.adjust(AdjustRequest{adjustDecrease, 100}));
  }
  {
    SCOPED_TRACE("configuration in effect unavailable");
    FakeEncoder* enc = new FakeEncoder(2000, 500);
    CAdjustManager m(identity(1, 26), 0x1, EncodeConfigPtr(enc));
    // Done before failTmp, so the failure is met by adjust itself and not while the nominal
    // configuration is being learned.
    m.updateConfig();
    enc->failTmp();
    EXPECT_EQ(-1, m.adjust(AdjustRequest{adjustDecrease, 0}));
    // When the present configuration cannot be read, nothing may be written to the encoder.
    EXPECT_EQ(0, enc->sets());
  }
  {
    SCOPED_TRACE("no adjuster, unknown op");
    FakeEncoder* enc = new FakeEncoder(2000, 500);
    CAdjustManager plain(identity(1, 27), 0x100, EncodeConfigPtr(enc));
    EXPECT_EQ(-1, plain.adjust(AdjustRequest{adjustDecrease, 0}));
    CAdjustManager m(identity(2, 27), 0x1, EncodeConfigPtr(new FakeEncoder(2000, 500)));
    m.updateConfig();
    EXPECT_EQ(-1, m.adjust(AdjustRequest{3, 0}));
  }
}

TEST(AdjustManager, RestoreWritesTheNominalConfigurationBack) {
  FakeEncoder* enc = new FakeEncoder(2000, 500);
  CAdjustManager m(identity(1, 28), 0x1, EncodeConfigPtr(enc));
  m.updateConfig();
  ASSERT_EQ(0, m.adjust(AdjustRequest{adjustDecrease, 0}));
  EXPECT_EQ(500, enc->current().bitrate());
  EXPECT_EQ(0, m.restore());
  EXPECT_EQ(2000, enc->current().bitrate());
}
