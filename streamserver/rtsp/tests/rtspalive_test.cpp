// Session keep-alive timers on the shared ten-second tick, driven by hand.
#include "TestSupport.h"

#include "StreamApp/SessionAliveTimer.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace Orvex::StreamApp;
using Orvex::NetFramework::CNetHandler;
using Orvex::NetFramework::CNetThread;

namespace {

// Counts expiries and can close the timer from inside its own procedure. The procedure keeps a
// pointer to this object, which must therefore outlive the timer's use of it.
struct Expiries {
  int count = 0;
  CSessionAliveTimer* closeOnExpiry = nullptr;
  void onExpiry() {
    ++count;
    if (closeOnExpiry) closeOnExpiry->Close();
  }
  CSessionAliveTimer::ExpiryProc proc() { return CSessionAliveTimer::ExpiryProc(&Expiries::onExpiry, this); }
};

// The tick numbers (from 1) at which the procedure ran.
std::vector<int> expiriesOver(Expiries& e, int ticks) {
  std::vector<int> at;
  for (int t = 1; t <= ticks; ++t) {
    const int before = e.count;
    // One call is one tick for every timer still on the shared tick, not just the one under test.
    CSessionAliveTimer::sharedTick()->handle_timeout(0);
    if (e.count != before) at.push_back(t);
  }
  return at;
}

} // namespace

TEST(SessionAliveTimer, TimeOutsRoundUpToWholeTicks) {
  const struct {
    int seconds;
    int ticks;
  } cases[] = {{0, 1}, {1, 1}, {10, 1}, {11, 2}, {25, 3}, {60, 6}};
  for (const auto& c : cases) {
    CSessionAliveTimer* timer = CSessionAliveTimer::create(0);
    ASSERT_NE(nullptr, timer);
    EXPECT_EQ(CSessionAliveTimer::stateCreated, timer->m_stateWord.load());
    Expiries e;
    EXPECT_EQ(0, timer->start(c.seconds, e.proc()));
    EXPECT_EQ(CSessionAliveTimer::stateStarted, timer->m_stateWord.load());
    EXPECT_EQ(c.ticks, timer->ticksPerExpiry()) << c.seconds;
    std::vector<int> want;
    // For 25 seconds the period is 3 ticks, so the expected expiries in 12 ticks are 3, 6, 9 and
    // 12.
    for (int t = c.ticks; t <= 12; t += c.ticks) want.push_back(t);
    EXPECT_EQ(want, expiriesOver(e, 12)) << c.seconds;
    timer->Close();
  }
  CSessionAliveTimer::sharedTick()->handle_timeout(0); // takes the closed timers off
}

TEST(SessionAliveTimer, ActivityRestartsAFullPeriod) {
  CSessionAliveTimer* timer = CSessionAliveTimer::create(0);
  Expiries e;
  timer->start(30, e.proc());
  EXPECT_TRUE(expiriesOver(e, 2).empty());
  timer->m_tickCount = -1; // as the session does on each request
  // From -1 the four ticks count 0, 1, 2, 3, so the expiry comes on the fourth tick; from 0 it
  // would come on the third.
  EXPECT_EQ(std::vector<int>{4}, expiriesOver(e, 4));
  // Starting again keeps the ticks counted so far.
  expiriesOver(e, 2);
  timer->start(30, e.proc());
  // Two ticks were already counted, so the first one here makes three and expires; the next full
  // period ends on tick 4.
  EXPECT_EQ((std::vector<int>{1, 4}), expiriesOver(e, 4));
  // The procedure may close its own timer: no later expiry.
  e.closeOnExpiry = timer;
  e.count = 0;
  expiriesOver(e, 3);
  EXPECT_EQ(1, e.count);
  EXPECT_TRUE(expiriesOver(e, 6).empty());
}

namespace {
class Owner : public CNetHandler {
public:
  std::atomic<int> closedTimers{0};
  std::atomic<long> from{0};
  int handle_message(long sender, int msg, long attach) override {
    // Only the close notice counts: message 1 with nothing attached.
    if (msg == 1 && attach == 0) {
      from = sender;
      ++closedTimers;
    }
    return 0;
  }
  int handle_close(CNetHandler*) override { return 0; }
};
} // namespace

TEST(SessionAliveTimer, ClosingTellsTheOwnerEvenWhenItNeverExpired) {
  // The close notice is a posted message, so pool threads must be running to deliver it.
  CNetThread::SetProcessorCount(2);
  ASSERT_EQ(0, CNetThread::CreateThreadPool());
  Owner owner;
  CSessionAliveTimer* started = CSessionAliveTimer::create(static_cast<int>(owner.GetID()));
  CSessionAliveTimer* unstarted = CSessionAliveTimer::create(static_cast<int>(owner.GetID()));
  CSessionAliveTimer* ownerless = CSessionAliveTimer::create(0);
  Expiries e;
  started->start(60, e.proc());
  // The timer does not read this mark; the notice must come with it or, as for the next timer,
  // without it.
  started->m_stateWord = CSessionAliveTimer::stateClosed; // as the session marks it
  started->Close();
  unstarted->Close();
  ownerless->Close();
  CSessionAliveTimer::sharedTick()->handle_timeout(0);
  // Three timers closed but two notices: the one with owner id 0 posts none. Delivery happens on
  // another thread, hence the wait.
  EXPECT_TRUE(eventually([&] { return owner.closedTimers.load() == 2; }));
  EXPECT_EQ(0, e.count);
  owner.Close();
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
  CNetThread::SetProcessorCount(0);
}
