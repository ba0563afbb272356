/*
 * Drives a CFrameList through pushes, drops and pops and checks which frame ids survive, what the
 * counters say and which drop marker is left. Queues are mostly described as a list of levels:
 * pushLevels turns positions into ids, and popIds reads the survivors back in order. Popping
 * empties the list, so counters and marker have to be read first. expectConsistent derives byte
 * totals from frame counts, so tests that call it must push frames of 10 × level bytes, or 7 bytes
 * for priority frames. The last test looks at the format of the log lines instead.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "AdaptiveTestKit.h"
#include "DuzUzorOvazovu/FrameList.h"

using namespace Orvex::DuzUzorOvazovu;
using AdaptiveTest::frame;

namespace {

UsrInfo identity() { return AdaptiveTest::identity(3); }

// Frame i gets id i and, so byte counters can be checked, size 10 × level.
void pushLevels(CFrameList& list, const std::vector<int>& levels) {
  for (size_t i = 0; i < levels.size(); ++i) {
    // ASSERT_EQ returns only from this helper; the calling test goes on after a failure here.
    ASSERT_EQ(0, list.pushFrame(frame(static_cast<int>(i), levels[i], 10 * levels[i])));
  }
}

std::vector<int> popIds(CFrameList& list) {
  std::vector<int> ids;
  MediaFramePtr f;
  while (list.popFrame(f) == 0) ids.push_back(f->getSequence());
  return ids;
}

// Per-level counters against the totals.
void expectConsistent(const CFrameList& list) {
  // Priority frames belong to no numbered level but do count in the totals, so both sums start
  // with them.
  int frames = list.priorityCount();
  int bytes = 7 * list.priorityCount();
  for (int level = 1; level <= list.maxLevel(); ++level) {
    // Two queued frames of level 3, for example, must be counted as 60 bytes.
    EXPECT_EQ(10 * level * list.levelCount(level), list.levelLen(level)) << "level " << level;
    frames += list.levelCount(level);
    bytes += list.levelLen(level);
  }
  EXPECT_EQ(frames, list.listSize());
  EXPECT_EQ(bytes, list.listLen());
}

} // namespace

// dropLevel takes the oldest frames of the level, then the frames of that level or above that
// follow, until a lower level appears. In 1,2,3,2,1,3 dropping one frame of level 2 removes ids 1,
// 2 and 3, and the key frame 4 ends the chain. Level 1 differs: its dependants stay queued, so
// dropping both key frames of 1,2,1,2 leaves ids 1 and 3.
TEST(FrameList, DropLevelRemovesTheFramesThatDependOnTheDroppedOnes) {
  struct Case {
    const char* name;
    std::vector<int> levels;
    int level;
    int count;
    int removed;
    std::vector<int> remaining;
    int marker;
  };
  const Case cases[] = {
      {"level-2 chain up to the next key frame", {1, 2, 3, 2, 1, 3}, 2, 1, 3, {0, 4, 5}, 0},
      {"chain reaching the end sets the marker", {1, 2, 2}, 2, 1, 2, {0}, 2},
      {"a lower level ends the chain at once", {1, 3, 2, 3, 1}, 3, 1, 1, {0, 2, 3, 4}, 0},
      {"two of level 3, then the chain", {1, 2, 3, 3, 2, 3}, 3, 2, 2, {0, 1, 4, 5}, 0},
      {"every key frame dropped sets marker 1", {1, 2, 1, 2}, 1, 2, 2, {1, 3}, 1},
      {"some key frames dropped: no marker", {1, 2, 1, 2}, 1, 1, 1, {1, 2, 3}, 0},
      {"count above the frames of the level", {1, 2, 1}, 1, 9, 2, {1}, 1},
      {"level above the highest seen", {1, 2, 3}, 4, 1, 0, {0, 1, 2}, 0},
      {"count 0 drops nothing", {1, 2, 2}, 2, 0, 0, {0, 1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveTest::LibLog log;
    CFrameList list(51, identity());
    pushLevels(list, c.levels);
    EXPECT_EQ(c.removed, list.dropLevel(c.level, c.count));
    EXPECT_EQ(c.marker, list.dropMarker());
    expectConsistent(list);
    EXPECT_EQ(c.remaining, popIds(list));
    expectConsistent(list);
  }
}

// While the marker is set, pushFrame discards unprotected frames of that level or above. Marker 2
// is cleared by a level 1 frame, and marker 1 also by level 1, since no normal level is lower.
TEST(FrameList, DropMarkerDiscardsTheBrokenChainUntilALowerLevelArrives) {
  AdaptiveTest::LibLog log;
  {
    SCOPED_TRACE("marker 2");
    CFrameList list(51, identity());
    pushLevels(list, {1, 2, 2});
    list.dropLevel(2, 1);
    ASSERT_EQ(2, list.dropMarker());
    // A discarded frame still returns 0, so only the list size and the level counters show that it
    // was not queued.
    EXPECT_EQ(0, list.pushFrame(frame(10, 3, 30)));
    EXPECT_EQ(0, list.pushFrame(frame(11, 2, 20)));
    EXPECT_EQ(1, list.listSize());
    EXPECT_EQ(0, list.levelCount(2));
    EXPECT_EQ(0, list.levelCount(3));
    EXPECT_EQ(0, list.pushFrame(frame(12, 1, 10)));
    EXPECT_EQ(0, list.dropMarker());
    EXPECT_EQ(0, list.pushFrame(frame(13, 2, 20)));
    EXPECT_EQ((std::vector<int>{0, 12, 13}), popIds(list));
  }
  {
    SCOPED_TRACE("marker 1");
    CFrameList list(51, identity());
    pushLevels(list, {1, 2});
    list.dropLevel(1, 1);
    ASSERT_EQ(1, list.dropMarker());
    list.pushFrame(frame(10, 2, 20));
    list.pushFrame(frame(11, 5, 50));
    EXPECT_EQ(0, list.pushFrame(frame(12, 1, 10)));
    // Frame 1 was queued before the marker was set and stays; only the later frames 10 and 11 are
    // discarded.
    EXPECT_EQ((std::vector<int>{1, 12}), popIds(list));
  }
  {
    SCOPED_TRACE("protected level");
    CFrameList list(51, identity());
    list.protectLevel(3);
    pushLevels(list, {1, 2, 2});
    list.dropLevel(2, 1);
    ASSERT_EQ(2, list.dropMarker());
    list.pushFrame(frame(10, 3, 30)); // protected: queued, marker stays
    EXPECT_EQ(2, list.dropMarker());
    list.pushFrame(frame(11, 2, 20)); // discarded
    list.clear();
    EXPECT_EQ(2, list.dropMarker()) << "clear leaves the marker";
    EXPECT_EQ(0, list.listSize());
    EXPECT_EQ(0, list.listLen());
  }
}

TEST(FrameList, PriorityFramesGoFirstAndAreDroppedOnlyWhenAsked) {
  AdaptiveTest::LibLog log;
  CFrameList list(51, identity());
  list.pushFrame(frame(0, 1, 10));
  list.pushFrame(frame(1, NAA_PRIORITY_LEVEL, 7));
  list.pushFrame(frame(2, NAA_PRIORITY_LEVEL, 7));
  expectConsistent(list);

  // Three frames against a limit of one: the normal frame goes, the priority frames stay.
  EXPECT_EQ(-1, list.clearSpill(1, 100, false));
  EXPECT_EQ(2, list.priorityCount());
  // Two frames against a limit of two still count as over, so the older priority frame, id 1, is
  // dropped and one remains.
  EXPECT_EQ(0, list.clearSpill(2, 100, true));
  EXPECT_EQ(1, list.priorityCount());
  EXPECT_EQ(1, log.count("drop priority Frame count:1, listSize:1"));

  list.pushFrame(frame(3, 1, 10));
  EXPECT_EQ((std::vector<int>{2, 3}), popIds(list));
  MediaFramePtr f;
  EXPECT_EQ(-1, list.popFrame(f));
}

TEST(FrameList, ClearSpillDropsUnprotectedLevelsFirstAndStopsUnderTheLimits) {
  AdaptiveTest::LibLog log;
  CFrameList list(51, identity());
  list.protectLevel(3);
  pushLevels(list, {1, 3, 1, 2, 1, 3});
  // Exactly at the limit counts as over.
  EXPECT_EQ(0, list.clearSpill(5, 100, false));
  // Six frames are over the limit of 5. Dropping the level 2 frame leaves 5, which still counts as
  // over, so one key frame has to go as well.
  EXPECT_EQ(4, list.listSize());
  expectConsistent(list);
  // Level 2 went, then the oldest key frame; the protected frames stay.
  EXPECT_EQ((std::vector<int>{1, 2, 4, 5}), popIds(list));
  // One line per level in each of the two passes.
  EXPECT_EQ(6, log.count(",maxSize:51, listLen:"));
  EXPECT_EQ(1, log.count("dropFrame count:1, level:2, listSize:5,maxSize:51"));

  // The byte limit: 0 KB cannot be reached.
  pushLevels(list, {1, 2});
  // Even an empty list is at a limit of zero, so the call reports -1 after dropping everything.
  EXPECT_EQ(-1, list.clearSpill(100, 0, true));
  EXPECT_EQ(0, list.listSize());
  EXPECT_EQ(0, list.listLen());
}

TEST(FrameList, DropFrameTakesTheLeastImportantLevelFirst) {
  AdaptiveTest::LibLog log;
  CFrameList list(51, identity());
  pushLevels(list, {1, 2, 3, 3, 2, 1, 3});
  // Ids 2 and 3 are the oldest of level 3. The level 2 frame behind them ends the chain, so the
  // last level 3 frame, id 6, stays.
  EXPECT_EQ(2, list.dropFrame(2));
  EXPECT_EQ(1, log.count("dropFrame count:2, level:3, listSize:5"));
  expectConsistent(list);
  EXPECT_EQ((std::vector<int>{0, 1, 4, 5, 6}), popIds(list));

  // Protected levels only after all others, key frames included.
  CFrameList guarded(51, identity());
  guarded.protectLevel(2);
  pushLevels(guarded, {1, 2, 1, 1});
  // With level 2 protected, the two oldest key frames, ids 0 and 2, are dropped in its place.
  EXPECT_EQ(2, guarded.dropFrame(2));
  EXPECT_EQ((std::vector<int>{1, 3}), popIds(guarded));
}

TEST(FrameList, InvalidLevelIsRefusedAndLeavesTheListAlone) {
  AdaptiveTest::LibLog log;
  CFrameList list(51, identity());
  pushLevels(list, {1, 2});
  for (int level : {0, -1, -12}) {
    EXPECT_EQ(-1, list.pushFrame(frame(9, level, 10))) << level;
  }
  EXPECT_EQ(-1, list.pushFrame(MediaFramePtr()));
  EXPECT_EQ(1, log.count("assert invalid frame level[0]"));
  EXPECT_EQ(3, log.count("PushFrame, Invalid frame level!"));
  EXPECT_EQ(2, list.listSize());
  expectConsistent(list);
}

// If popFrame subtracted by the frame's current level, 7, the count and bytes of level 2 would
// never return to zero.
TEST(FrameList, LevelChangedAfterPushDoesNotBreakTheCounters) {
  CFrameList list(51, identity());
  MediaFramePtr f = frame(0, 2, 20);
  list.pushFrame(f);
  f->setLevel(7); // the frame is shared; the list counts it as pushed
  MediaFramePtr out;
  ASSERT_EQ(0, list.popFrame(out));
  EXPECT_EQ(0, list.levelCount(2));
  EXPECT_EQ(0, list.listLen());
}

TEST(FrameList, CountersStayConsistentUnderRandomOperations) {
  AdaptiveTest::LibLog log;
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  CFrameList list(51, identity());
  int id = 0;
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      int level = rng() % 8 == 0 ? NAA_PRIORITY_LEVEL : 1 + static_cast<int>(rng() % 4);
      // The sizes must follow the rule that expectConsistent checks after each step.
      list.pushFrame(frame(id++, level, level == NAA_PRIORITY_LEVEL ? 7 : 10 * level));
    } else if (op == 5) {
      list.dropLevel(1 + static_cast<int>(rng() % 4), 1 + static_cast<int>(rng() % 3));
    } else if (op == 6) {
      list.dropFrame(1 + static_cast<int>(rng() % 4));
    } else if (op == 7) {
      list.clearSpill(1 + static_cast<int>(rng() % 20), 1, rng() % 2 == 0);
    } else if (op == 8) {
      MediaFramePtr f;
      list.popFrame(f);
    } else if (rng() % 50 == 0) {
      list.protectLevel(1 + static_cast<int>(rng() % 4));
    }
    expectConsistent(list);
    // EXPECT failures do not stop a test, so this ends the run at the first step that breaks the
    // counters.
    if (HasFailure()) {
      FAIL() << "after step " << step;
    }
  }
  // What is left pops out in the counted numbers, priority frames first.
  std::vector<int> counted(5, 0);
  for (int level = 1; level <= 4; ++level) counted[level] = list.levelCount(level);
  const int priority = list.priorityCount();
  std::vector<int> popped(5, 0);
  int poppedPriority = 0;
  bool normalSeen = false;
  MediaFramePtr f;
  while (list.popFrame(f) == 0) {
    if (f->getLevel() == NAA_PRIORITY_LEVEL) {
      EXPECT_FALSE(normalSeen);
      ++poppedPriority;
    } else {
      normalSeen = true;
      ++popped[f->getLevel()];
    }
  }
  EXPECT_EQ(counted, popped);
  EXPECT_EQ(priority, poppedPriority);
}

TEST(LibraryLog, LineCarriesTimeLibraryAndQualifiedFunctionAndStaysWithin255Bytes) {
  AdaptiveTest::LibLog log;
  CFrameList list(51, identity());
  pushLevels(list, {1, 2});
  list.dropFrame(1);
  ASSERT_FALSE(log.all().empty());
  const std::string line = log.all().front();
  // Guards the indexing and the substr below, which throws when its start lies past the end.
  ASSERT_GT(line.size(), 10u);
  EXPECT_EQ('[', line[0]);
  EXPECT_EQ(':', line[3]);
  EXPECT_EQ(':', line[6]);
  // The time fills positions 1 to 8, so its closing bracket is at 9; the expected text is exactly
  // 63 characters long.
  EXPECT_EQ("][DuzUzorOvazovu][Orvex::DuzUzorOvazovu::CFrameList::dropFrame:", line.substr(9, 63));
  EXPECT_NE(std::string::npos, line.find("]dropFrame count:1, level:2, listSize:1\n\n"));

  log.clear();
  const std::string longText(400, 'x');
  NAA_LOG("%s", longText.c_str());
  ASSERT_EQ(1u, log.all().size());
  EXPECT_EQ(255u, log.all().front().size()) << "cut, and no room left for the line end";
}
