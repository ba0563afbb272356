/*
 * Pushes frames into a policy queue and checks what a channel hands to its consume procedure, and
 * when. Some tests call filterHandler themselves, so a turn is one call on the test thread; others
 * start channels on the handler pool and let its threads take the turns. SlowLink stands at the
 * receiving end and records offers, finished frames and corrupt bytes. Slot length, processor
 * count and pool are process-wide, so they are set before init and the pool is taken down before
 * the next test. A channel needs its consume procedure before start, and its link must outlive the
 * handler's use of it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "AdaptiveTestKit.h"
#include "DuzUzorOvazovu/StreamChannel.h"

using namespace Orvex::DuzUzorOvazovu;
using AdaptiveTest::frame;
using AdaptiveTest::SlowLink;

namespace {

PolicyPtr newPolicy() { return PolicyPtr(new CNAAPolicyImp(AdaptiveTest::identity(9), EncodeConfigPtr())); }

// The memset leaves at zero whatever fields are not set here, so a test states just the settings
// it depends on.
ChnInfo chnInfo(int hdlPolicy, int options = 0, int bitrate = 0, int keyLevel = 1) {
  ChnInfo c;
  std::memset(&c, 0, sizeof c);
  c.hdlPolicy = hdlPolicy;
  c.options = options;
  c.bitrate = bitrate;
  c.keyLevel = keyLevel;
  return c;
}

// Pieces the link was offered for one frame, in order.
std::vector<int> pieces(const SlowLink& link, int id) {
  std::vector<int> sizes;
  for (const SlowLink::Call& c : link.calls) {
    // Offers are listed, not bytes accepted, so a piece that is offered twice appears twice.
    if (c.id == id) sizes.push_back(c.maxBytes);
  }
  return sizes;
}

// Waits in real time even where a test runs on a virtual clock, because the handlers are real
// threads. After 1000 sleeps of 2 ms it asks once more, so a condition met during the last sleep
// still counts. The condition is evaluated repeatedly and must bear that.
bool waitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return ready();
}

} // namespace

TEST(Assistance, HandlersAreAMultipleOfTheProcessorCount) {
  // The thread count is rounded up to a multiple of the processors: 8 threads on 6 processors give
  // 12 handlers, 9 on 4 give 12, and 8 on 16 give 16.
  const struct {
    int processors;
    int threads;
    int handlers;
  } cases[] = {{4, 8, 8}, {6, 8, 12}, {16, 8, 16}, {1, 8, 8}, {4, 3, 4}, {4, 9, 12}, {1, 100, 100}};
  for (const auto& c : cases) {
    CAssistance::setProcessorCount(c.processors);
    ASSERT_EQ(0, CAssistance::init(c.threads));
    EXPECT_EQ(c.handlers, CAssistance::getHandlerCount()) << c.processors << " processors, " << c.threads;
    // The pool must be gone before the next case, since an init on top of a running pool keeps the
    // old size.
    ASSERT_EQ(0, CAssistance::uninit());
    EXPECT_EQ(0, CAssistance::getHandlerCount());
  }
  // 0 and 101 lie just outside the accepted range; 100 is accepted in the table above.
  EXPECT_EQ(-1, CAssistance::init(0));
  EXPECT_EQ(-1, CAssistance::init(101));

  // Calls are counted: the pool ends with the last matching uninit.
  CAssistance::setProcessorCount(2);
  CAssistance::init(2);
  // The second init asks for 8 handlers but just raises the count; the pool keeps the 2 it was
  // made with.
  CAssistance::init(8);
  EXPECT_EQ(2, CAssistance::getHandlerCount());
  CAssistance::uninit();
  EXPECT_EQ(2, CAssistance::getHandlerCount());
  CAssistance::uninit();
  EXPECT_EQ(0, CAssistance::getHandlerCount());
  CAssistance::uninit(); // nothing left to count down
  CAssistance::setProcessorCount(0);
}

TEST(Assistance, SlotIsClampedToOneToFortyMilliseconds) {
  const int old = CAssistance::getSlot();
  const struct {
    int asked;
    int slot;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {5, 5}, {40, 40}, {100, 40}};
  for (const auto& c : cases) {
    // A value out of range is not refused: the call still returns 0 and the nearest limit is used,
    // so -5 becomes 1 and 100 becomes 40.
    EXPECT_EQ(0, CAssistance::setSlot(c.asked));
    EXPECT_EQ(c.slot, CAssistance::getSlot()) << c.asked;
  }
  CAssistance::setSlot(old);
}

TEST(Assistance, ChannelsGoToTheLeastBusyHandlerAndLeaveWhenClosed) {
  AdaptiveTest::LibLog log;
  SlowLink link;
  StreamChannelPtr early = CStreamChannel::create(newPolicy());
  ASSERT_EQ(0, early->setChnInfo(chnInfo(0), link.proc()));
  EXPECT_EQ(-1, early->start(early)) << "no pool yet";
  EXPECT_EQ(CStreamChannel::stateCreated, early->getState());
  EXPECT_EQ(1, log.count("Please initialize Assistance first"));

  CAssistance::setProcessorCount(3);
  ASSERT_EQ(0, CAssistance::init(3));
  StreamChannelPtr a = CStreamChannel::create(newPolicy());
  StreamChannelPtr b = CStreamChannel::create(newPolicy());
  ASSERT_EQ(0, a->setChnInfo(chnInfo(0), link.proc()));
  ASSERT_EQ(0, b->setChnInfo(chnInfo(0), link.proc()));
  // All three handlers are empty here, so the tie goes to handler 0. When b starts, handler 0 has
  // one channel and the next empty one, handler 1, takes it.
  ASSERT_EQ(0, a->start(a));
  ASSERT_EQ(0, b->start(b));
  EXPECT_EQ(1, CAssistance::getChannelCount(0));
  EXPECT_EQ(1, CAssistance::getChannelCount(1));
  EXPECT_EQ(0, CAssistance::getChannelCount(2));
  // An index beyond the last handler gives -1, which keeps it apart from a handler with no
  // channels.
  EXPECT_EQ(-1, CAssistance::getChannelCount(3));
  // Starting a running channel again counts as success and leaves just a log line.
  EXPECT_EQ(0, a->start(a));
  EXPECT_EQ(1, log.count("This channel already started!"));

  a->close();
  b->close();
  // close() does not take the channel off its handler at once; the handler does that on its own
  // thread, hence the wait.
  EXPECT_TRUE(waitFor([] { return CAssistance::getChannelCount(0) == 0 && CAssistance::getChannelCount(1) == 0; }));
  // A use count of one means the test holds the last pointer, so the reference kept by the handler
  // has gone as well as its place in the count.
  EXPECT_TRUE(waitFor([&] { return a.use_count() == 1 && b.use_count() == 1; })) << "the handlers let go";
  EXPECT_EQ(-1, a->start(a)) << "closed is final";
  EXPECT_EQ(1, log.count("assert This channel already closed!"));

  // An idle handler starts again with its next channel.
  PolicyPtr policy = newPolicy();
  StreamChannelPtr c = CStreamChannel::create(policy);
  ASSERT_EQ(0, c->setChnInfo(chnInfo(0), link.proc()));
  // Queued before start, so the frame has to be found by the handler without a push to announce
  // it.
  policy->pushFrame(frame(1, 1, 500, currentMilliSecond()));
  ASSERT_EQ(0, c->start(c));
  EXPECT_TRUE(waitFor([&] { return link.completed.load() == 1; }));
  c->close();
  CAssistance::uninit();
  CAssistance::setProcessorCount(0);
}

TEST(StreamChannel, ConsumeProcedureIsRequired) {
  AdaptiveTest::LibLog log;
  EXPECT_FALSE(CStreamChannel::create(PolicyPtr()));
  StreamChannelPtr a = CStreamChannel::create(newPolicy());
  StreamChannelPtr b = CStreamChannel::create(newPolicy());
  EXPECT_EQ(-1, a->setChnInfo(chnInfo(0), ConsumeProc()));
  EXPECT_EQ(-1, a->start(a));
  SlowLink link;
  ASSERT_EQ(0, b->setChnInfo(chnInfo(0), link.proc()));
  EXPECT_EQ(-1, b->start(a)) << "only with its own pointer";
  EXPECT_EQ(2, log.count("consume proc is empty!"));
  // Pausing a channel that is not running changes nothing and still returns 0; the log line is the
  // one sign of it.
  EXPECT_EQ(0, a->pause());
  EXPECT_EQ(1, log.count("Can't pause a channel not in running state!"));
}

TEST(StreamChannel, SmoothedSendingSpreadsLargeFramesOverTurns) {
  const int oldSlot = CAssistance::getSlot();
  CAssistance::setSlot(5);
  PolicyPtr policy = newPolicy();
  StreamChannelPtr channel = CStreamChannel::create(policy);
  SlowLink link;
  ASSERT_EQ(0, channel->setChnInfo(chnInfo(hdlSmooth), link.proc()));
  int64_t pushTime = 0;
  // A group of 50 frames teaches the smoother the group length; the strategy is then set again.
  int id = 0;
  // The loop runs 51 times so that frames 0 and 50 are both level 1: the second one closes the
  // group and fixes its length at 50. Draining after each push keeps the queue empty for the
  // measured frames.
  for (int i = 0; i <= 50; ++i) {
    policy->pushFrame(frame(id++, i % 50 == 0 ? 1 : 2, 100, 1000 + i));
    while (channel->filterHandler(pushTime) > 0) {
    }
  }
  ASSERT_EQ(0, channel->setChnInfo(chnInfo(hdlSmooth), link.proc()));

  // 25 fps, group 50, 5-ms slot: 185 ms; the key level in 32 pieces, the others in 7.
  const struct {
    int level;
    int size;
    int count;
    int piece;
  } cases[] = {{1, 100000, 32, 3125}, {2, 14000, 7, 2000}, {2, 2000, 1, 2000}, {3, 1400, 1, 1400}, {2, 9000, 6, 1400}};
  // A piece is the size divided by the level's piece count, but the table has none below 1400
  // bytes. 9000 / 7 would be 1285, so 1400 is used: six pieces, five of 1400 and a last one of
  // 2000, because the odd 600 bytes join it instead of making a seventh. In the same way 2000
  // bytes go as one piece.
  for (const auto& c : cases) {
    const int frameId = id++;
    policy->pushFrame(frame(frameId, c.level, c.size, 5000));
    int turns = 0;
    while (channel->filterHandler(pushTime) > 0) ++turns;
    EXPECT_EQ(5000, pushTime);
    std::vector<int> got = pieces(link, frameId);
    // One turn sends one piece, so the number of successful turns must match the number of offers.
    EXPECT_EQ(c.count, turns) << c.size;
    ASSERT_EQ(static_cast<size_t>(c.count), got.size()) << c.size;
    for (int i = 0; i + 1 < c.count; ++i) EXPECT_EQ(c.piece, got[i]) << c.size << " piece " << i;
    EXPECT_EQ(c.size - (c.count - 1) * c.piece, got.back()) << "the last piece carries the rest";
    EXPECT_TRUE(link.calls.back().last);
    EXPECT_EQ(c.size, link.received[frameId]);
  }
  EXPECT_EQ(0, link.corrupt);
  CAssistance::setSlot(oldSlot);
}

TEST(StreamChannel, SmoothedPieceNotTakenWholeIsOfferedAgain) {
  PolicyPtr policy = newPolicy();
  StreamChannelPtr channel = CStreamChannel::create(policy);
  // The link takes 1000 bytes per slot, less than a smoothed piece, so pieces are left partly
  // sent.
  SlowLink link(1000);
  ASSERT_EQ(0, channel->setChnInfo(chnInfo(hdlSmooth), link.proc()));
  policy->pushFrame(frame(1, 1, 30000, 1));
  int64_t pushTime = 0;
  // 30000 bytes at 1000 a slot need at least 30 turns; the limit of 200 ends the loop if sending
  // gets stuck.
  for (int turn = 0; turn < 200 && link.received[1] < 30000; ++turn) {
    link.newSlot();
    channel->filterHandler(pushTime);
  }
  EXPECT_EQ(30000, link.received[1]);
  EXPECT_EQ(0, link.corrupt);
  EXPECT_EQ(1u, link.done.size());
}

TEST(StreamChannel, FixedRateLetsABudgetOutPerHalfSecond) {
  AdaptiveTest::VirtualClock clock;
  PolicyPtr policy = newPolicy();
  StreamChannelPtr channel = CStreamChannel::create(policy);
  SlowLink link;
  ASSERT_EQ(0, channel->setChnInfo(chnInfo(hdlFixedRate, 0, 1000), link.proc()));
  for (int i = 0; i < 10; ++i) policy->pushFrame(frame(i, 1, 20000, clock.ms()));
  int64_t pushTime = 0;
  // Runs turns until one sends nothing, which here means that the budget or the queue is used up,
  // and returns the bytes sent.
  auto drain = [&] {
    int64_t sent = 0;
    for (int n; (n = channel->filterHandler(pushTime)) > 0;) sent += n;
    return sent;
  };
  EXPECT_EQ(64000, drain()); // 1000 kbit/s × 64 bytes
  clock.advanceMs(400);
  EXPECT_EQ(0, drain());
  // 400 + 101 ms passes the half second and opens a whole new budget. At 400 ms nothing was let
  // out, so the budget does not grow in proportion to the time.
  clock.advanceMs(101);
  EXPECT_EQ(64000, drain());
  clock.advanceMs(501);
  EXPECT_EQ(64000, drain());
  EXPECT_EQ(0, link.corrupt);
  // Three budgets make 192000 bytes: nine frames of 20000 and 12000 bytes of the tenth. The budget
  // may therefore run out in the middle of a frame.
  EXPECT_EQ(9u, link.done.size());
}

// One channel served by one handler in step with the virtual clock (5-ms slots).
class SteppedChannel : public ::testing::Test {
protected:
  SteppedChannel() : step(clock), policy(newPolicy()), channel(CStreamChannel::create(policy)) {
    CAssistance::setSlot(5);
    EXPECT_EQ(0, CAssistance::init(1));
  }
  ~SteppedChannel() override {
    // The order matters. The handler needs a tick after close() to make the pass that drops the
    // channel, and it is released from the lock step before uninit so that it is not held while
    // the pool ends.
    channel->close();
    EXPECT_TRUE(step.tick());
    EXPECT_EQ(0, CAssistance::getChannelCount(0)) << "the handler let go of the closed channel";
    step.release();
    CAssistance::uninit();
  }

  // Declared first because step is built from it, and members are built in declaration order.
  AdaptiveTest::VirtualClock clock;
  AdaptiveTest::LockStep step;
  PolicyPtr policy;
  StreamChannelPtr channel;
  SlowLink link;
};

TEST_F(SteppedChannel, PausedChannelKeepsItsFrameAndGoesOnFromThere) {
  link.setRate(1000);
  ASSERT_EQ(0, channel->setChnInfo(chnInfo(0), link.proc()));
  policy->pushFrame(frame(1, 1, 2500, clock.ms()));
  policy->pushFrame(frame(2, 2, 500, clock.ms()));
  // The first pass comes right after start, so the link needs its allowance beforehand.
  link.newSlot();
  ASSERT_EQ(0, channel->start(channel));
  ASSERT_TRUE(step.settle());
  EXPECT_EQ(1000, link.bytes) << "the first pass runs at once";

  channel->pause();
  // The link has room in all five slots, so an unchanged total shows that the pause alone holds
  // the frame back.
  for (int i = 0; i < 5; ++i) {
    link.newSlot();
    ASSERT_TRUE(step.tick());
  }
  EXPECT_EQ(1000, link.bytes);
  ASSERT_EQ(0, channel->start(channel));
  // The first frame has 1500 bytes left, which take two slots: 1000, then 500. The second frame
  // waits for the third slot although the link still had room in the second, because without
  // multi-send a turn does not go on to another frame.
  const int64_t expected[] = {2000, 2500, 3000};
  for (int64_t total : expected) {
    link.newSlot();
    ASSERT_TRUE(step.tick());
    EXPECT_EQ(total, link.bytes);
  }
  ASSERT_EQ(2u, link.done.size());
  EXPECT_EQ(1, link.done[0].id);
  EXPECT_EQ(2, link.done[1].id);
  EXPECT_EQ(0, link.corrupt);
}

TEST_F(SteppedChannel, MultiSendTakesSeveralPiecesInOneTurn) {
  ASSERT_EQ(0, channel->setChnInfo(chnInfo(0, optionMultiSend), link.proc()));
  for (int i = 0; i < 12; ++i) policy->pushFrame(frame(i, 1, 100, clock.ms()));
  ASSERT_EQ(0, channel->start(channel));
  ASSERT_TRUE(step.settle());
  EXPECT_EQ(10u, link.done.size()) << "at most ten in one turn";
  ASSERT_TRUE(step.tick());
  EXPECT_EQ(12u, link.done.size());
}

TEST(SlotGrid, HandlersKeepTheirOffsetAndStartANewGridWhenFarBehind) {
  const int slot = 5000;
  SlotGrid grid = {0, 0};
  // Times are in microseconds. The start is a whole number of slots, so the base comes out exactly
  // a quarter slot later.
  const int64_t start = 1000000000;
  // No base yet: a new grid, handler 1 of 4 a quarter slot on; the first wait is one slot.
  EXPECT_EQ(slot, grid.nextWait(start, slot, 1, 4));
  EXPECT_EQ(start + slot / 4, grid.base);
  int64_t now = start + slot / 4;
  for (int pass = 1; pass <= 3; ++pass) {
    ++grid.passes;
    now += slot + 300; // each pass late by 0.3 ms
    // The next pass is due at base + (passes + 1) * slot. Pass 2 happens at base + 10600 and the
    // next is due at base + 15000, which leaves 4400.
    EXPECT_EQ(slot - 300 * pass, grid.nextWait(now, slot, 1, 4)) << "catching up on the same grid";
  }
  // Ten slots behind: still the same grid (negative wait, no sleep).
  ++grid.passes;
  now += 11 * slot;
  // The clock stands at base + 70900 and the pass was due at base + 25000, so the wait is -45900.
  EXPECT_LT(grid.nextWait(now, slot, 1, 4), -9 * slot);
  // More than twenty behind: a new grid instead of many passes back to back.
  ++grid.passes;
  now += 30 * slot + 123;
  EXPECT_EQ(slot, grid.nextWait(now, slot, 1, 4));
  EXPECT_EQ(0, grid.passes);
  // The new base is again a slot boundary plus the handler's offset: 1000222273 rounds down to
  // 1000220000 and gives 1000221250. Handlers thus stay apart even after a restart of the grid.
  EXPECT_EQ((now / slot) * slot + slot / 4, grid.base);
}

namespace {

// A handler's waits between passes, counted; each moves the virtual clock on by what was asked and
// returns at once, so a handler that waited by the clock alone would pass again and again.
struct CountedWaits {
  explicit CountedWaits(AdaptiveTest::VirtualClock& c) {
    // The clock and count are in place before the sleeper is installed, since a handler may call
    // it from then on. Both are static because wait() has no object to work on, so just one
    // CountedWaits may exist at a time.
    clock() = &c;
    count() = 0;
    old = CAssistance::setSleeper(&wait);
  }
  ~CountedWaits() { CAssistance::setSleeper(old); }
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
  static AdaptiveTest::VirtualClock*& clock() {
    static AdaptiveTest::VirtualClock* c = nullptr;
    return c;
  }
  static void wait(int ms) {
    ++count();
    clock()->advanceMs(ms);
  }
  CAssistance::Sleeper old;
};

// Counts the turns a channel got: every turn asks its policy for a frame.
class CountedPolicy : public CNAAPolicyImp {
public:
  CountedPolicy() : CNAAPolicyImp(AdaptiveTest::identity(9), EncodeConfigPtr()) {}
  int popFrame(MediaFramePtr& f) override {
    // Counted before the queue is asked, so a turn that finds no frame shows up too. The counter
    // is atomic because the handler's thread raises it while the test reads it.
    ++turns;
    return CNAAPolicyImp::popFrame(f);
  }
  std::atomic<int> turns{0};
};

// One handler on one processor, 5-ms slots.
struct OneHandler {
  OneHandler() : oldSlot(CAssistance::getSlot()) {
    CAssistance::setSlot(5);
    CAssistance::setProcessorCount(1);
    EXPECT_EQ(0, CAssistance::init(1));
  }
  ~OneHandler() {
    // The pool goes first, so no handler is running when the processor count and slot change back.
    CAssistance::uninit();
    CAssistance::setProcessorCount(0);
    CAssistance::setSlot(oldSlot);
  }
  int oldSlot;
};

} // namespace

// A handler whose channels have nothing to send waits for a frame instead of waking every slot; a
// queued frame then costs it one wait, for its next slot, and is sent whole.
TEST(ChannelHandler, WaitsForAFrameInsteadOfWakingEverySlot) {
  AdaptiveTest::VirtualClock clock;
  CountedWaits waits(clock);
  // Built after waits and so destroyed before it: the pool has ended by the time the old sleeper
  // returns and the clock goes.
  OneHandler pool;
  PolicyPtr policy = newPolicy();
  StreamChannelPtr channel = CStreamChannel::create(policy);
  SlowLink link;
  ASSERT_EQ(0, channel->setChnInfo(chnInfo(0), link.proc()));
  ASSERT_EQ(0, channel->start(channel));
  ASSERT_TRUE(waitFor([] { return CAssistance::isHandlerWaiting(0); }));
  const int before = CountedWaits::count();
  for (int i = 1; i <= 20; ++i) {
    policy->pushFrame(frame(i, 1, 3000, clock.ms()));
    // Completion alone is not enough, because the handler may still be on its way back to waiting
    // and its count of waits not yet settled.
    ASSERT_TRUE(waitFor([&] { return link.completed.load() == i && CAssistance::isHandlerWaiting(0); })) << i;
    EXPECT_EQ(i, CountedWaits::count() - before) << "frame " << i;
  }
  EXPECT_EQ(0, link.corrupt);
  channel->close();
  // The link is destroyed before the pool, so the handler must have dropped the channel by now.
  EXPECT_TRUE(waitFor([] { return CAssistance::getChannelCount(0) == 0; }));
}

// Of many channels on one handler, only those that have a frame get turns.
TEST(ChannelHandler, GivesTurnsOnlyToChannelsWithFrames) {
  AdaptiveTest::VirtualClock clock;
  CountedWaits waits(clock);
  OneHandler pool;
  const int n = 100;
  std::vector<CountedPolicy*> policies;
  std::vector<StreamChannelPtr> channels;
  // Held by pointer so that a link keeps its address while the vector grows; the consume
  // procedures refer to it.
  std::vector<std::unique_ptr<SlowLink>> links;
  for (int i = 0; i < n; ++i) {
    policies.push_back(new CountedPolicy);
    channels.push_back(CStreamChannel::create(PolicyPtr(policies.back())));
    links.emplace_back(new SlowLink);
    ASSERT_EQ(0, channels.back()->setChnInfo(chnInfo(0), links.back()->proc()));
    ASSERT_EQ(0, channels.back()->start(channels.back()));
  }
  ASSERT_TRUE(waitFor([] { return CAssistance::isHandlerWaiting(0); }));
  // Starting the channels may have cost turns already; the count begins again once the handler is
  // idle. The raw pointers stay valid because the channels were given the owning ones.
  for (CountedPolicy* p : policies) p->turns = 0;
  const int withFrames[] = {3, 50, 97};
  for (int i : withFrames) policies[static_cast<size_t>(i)]->pushFrame(frame(i, 1, 2000, clock.ms()));
  ASSERT_TRUE(waitFor([&] {
    int done = 0;
    for (int i : withFrames) done += links[static_cast<size_t>(i)]->completed.load();
    return done == 3 && CAssistance::isHandlerWaiting(0);
  }));
  for (int i = 0; i < n; ++i) {
    const bool has = std::find(std::begin(withFrames), std::end(withFrames), i) != std::end(withFrames);
    EXPECT_EQ(has ? 1 : 0, policies[static_cast<size_t>(i)]->turns.load()) << "channel " << i;
  }
  for (StreamChannelPtr& c : channels) c->close();
  EXPECT_TRUE(waitFor([] { return CAssistance::getChannelCount(0) == 0; }));
}

// Frames pushed from several threads while the handlers run, wait and wake: none is lost or sent
// twice, and every byte arrives in order.
TEST(ChannelHandler, EveryFramePushedWhileHandlersRunIsSentOnce) {
  const int oldSlot = CAssistance::getSlot();
  CAssistance::setSlot(1);
  CAssistance::setProcessorCount(2);
  ASSERT_EQ(0, CAssistance::init(2));
  const int channels = 6;
  const int frames = 1500;
  std::vector<PolicyPtr> policies;
  std::vector<StreamChannelPtr> chans;
  std::vector<std::unique_ptr<SlowLink>> links;
  // No frame is dropped for its age: a loaded machine may hold the handlers back for longer than a
  // live queue keeps its frames, and here every frame must come out once.
  PolicyConfig keepAll = *presetPolicyConfig(1);
  keepAll.policy = 0;
  for (int c = 0; c < channels; ++c) {
    policies.push_back(newPolicy());
    ASSERT_EQ(0, policies.back()->setPolicyConfig(&keepAll));
    chans.push_back(CStreamChannel::create(policies.back()));
    links.emplace_back(new SlowLink);
    // Half the channels send in pieces over several turns.
    ASSERT_EQ(0, chans.back()->setChnInfo(chnInfo(c % 2 ? hdlSmooth : 0), links.back()->proc()));
    ASSERT_EQ(0, chans.back()->start(chans.back()));
  }
  std::vector<std::thread> pushers;
  for (int c = 0; c < channels; ++c) {
    pushers.emplace_back([&, c] {
      SlowLink& link = *links[static_cast<size_t>(c)];
      for (int i = 0; i < frames; ++i) {
        // A few frames ahead of the sender, so that the queue never refuses one.
        while (i - link.completed.load() > 8) std::this_thread::yield();
        // Ids do not repeat across channels: frame 7 of channel 2 is 3007. A frame that came out
        // on the wrong channel would fail the check below.
        const int id = c * frames + i;
        // Sizes run from 100 to 5500 bytes, so the smoothed channels get frames that go whole as
        // well as frames that are split.
        ASSERT_EQ(0, policies[static_cast<size_t>(c)]->pushFrame(frame(id, i % 25 == 0 ? 1 : 2, 100 + (i % 7) * 900,
                                                                         currentMilliSecond())));
        // The short rest gives the handlers a chance to run out of frames and wait, so that later
        // pushes have to wake them.
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (std::thread& t : pushers) t.join();
  for (int c = 0; c < channels; ++c) {
    SlowLink& link = *links[static_cast<size_t>(c)];
    EXPECT_TRUE(waitFor([&] { return link.completed.load() == frames; })) << "channel " << c << ": "
                                                                          << link.completed.load();
  }
  for (int c = 0; c < channels; ++c) {
    SlowLink& link = *links[static_cast<size_t>(c)];
    EXPECT_EQ(0, link.corrupt);
    ASSERT_EQ(static_cast<size_t>(frames), link.done.size());
    // The exact id at each place, together with the exact count, rules out loss, repetition and a
    // change of order at once.
    for (int i = 0; i < frames; ++i) EXPECT_EQ(c * frames + i, link.done[static_cast<size_t>(i)].id);
  }
  for (StreamChannelPtr& c : chans) c->close();
  EXPECT_TRUE(waitFor([] { return CAssistance::getChannelCount(0) == 0 && CAssistance::getChannelCount(1) == 0; }));
  CAssistance::uninit();
  CAssistance::setProcessorCount(0);
  CAssistance::setSlot(oldSlot);
}
