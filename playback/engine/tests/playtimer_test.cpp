// The shared play timer in virtual time: due times, intervals, catch-up, resynchronisation, the
// slot table's limits, its threads; and the reference-frame pool's hand-out rules.
#include "PlayKit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <thread>

using namespace Vidrel;
using namespace PlayKit;

namespace {

// Writes a scripted interval (or nothing) and records each call's catch-up flag.
struct Owner : IPlayTimer
{
    int32_t answer;  // written when writes is set
    bool writes;
    std::mutex lock;
    std::vector<int> flags;
    std::vector<int32_t> seen; // the interval handed in

    explicit Owner(int32_t a = 0, bool w = true) : answer(a), writes(w) {}
    int OnTimer(int catchUp, int32_t* interval) override
    {
        std::lock_guard<std::mutex> g(lock);
        flags.push_back(catchUp);
        seen.push_back(*interval);
        if (writes)
            *interval = answer;
        return 0;
    }
    size_t calls()
    {
        std::lock_guard<std::mutex> g(lock);
        return flags.size();
    }
    std::vector<int> take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<int> out;
        out.swap(flags);
        return out;
    }
};

} // namespace

TEST(PlayTimer, DueTimesFollowTheOwnersIntervals)
{
    struct Case
    {
        const char* name;
        int32_t answer;
        bool writes;
        uint32_t firstStep, secondStep; // ms moved before two further passes
        std::vector<int> calls;         // catch-up flags of all calls, over the three passes
    } cases[] = {
        // Called at once on the first visit, then every 8000 us when it never answers.
        {"default interval", 0, false, 7, 1, {0, 0}},
        {"own interval", 40000, true, 39, 1, {0, 0}},
        // 0 keeps the due time: called at every pass.
        {"zero interval", 0, true, 0, 0, {0, 0, 0}},
        {"negative interval", -5, true, 0, 0, {0, 0, 0}},
        // 45 ms on with 10 ms intervals: one visit calls until the slot is ahead of the clock
        // again, the late calls flagged.
        {"catch-up", 10000, true, 45, 0, {0, 0, 1, 1, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        ManualTimer timer;
        Owner owner(c.answer, c.writes);
        ASSERT_GE(timer.AddTimer(&owner), 0);
        timer.pass();
        clock.advance(c.firstStep);
        timer.pass();
        clock.advance(c.secondStep);
        timer.pass();
        EXPECT_EQ(owner.take(), c.calls);
    }
}

TEST(PlayTimer, AnOwnerThatNeverAnswersRepeatsTheLastInterval)
{
    VirtualClock clock;
    ManualTimer timer;
    Owner owner(0, false);
    timer.AddTimer(&owner);
    timer.pass();
    clock.advance(20);
    timer.pass();
    // 8000 handed in, kept, and handed again to the catch-up call.
    std::lock_guard<std::mutex> g(owner.lock);
    EXPECT_EQ(owner.seen, (std::vector<int32_t>{8000, 8000, 8000}));
    EXPECT_EQ(owner.flags, (std::vector<int>{0, 0, 1}));
}

TEST(PlayTimer, AStallOrAClockWrapResynchronisesInsteadOfCatchingUp)
{
    // A stall of 100 s; the millisecond clock wrapping past zero.
    const std::pair<uint32_t, uint32_t> cases[] = {{0x10000u, 100000u}, {0xFFFFFFFFu - 1000u, 2000u}};
    for (const auto& c : cases)
    {
        const uint32_t jump = c.second;
        VirtualClock clock(c.first);
        ManualTimer timer;
        Owner owner(40000, true);
        timer.AddTimer(&owner);
        timer.pass();
        owner.take();
        clock.advance(jump);
        timer.pass();
        EXPECT_EQ(owner.take(), std::vector<int>{0}) << jump;
        clock.advance(39);
        timer.pass();
        EXPECT_TRUE(owner.take().empty()) << jump;
        clock.advance(1);
        timer.pass();
        EXPECT_EQ(owner.take(), std::vector<int>{0}) << jump;
    }
}

TEST(PlayTimer, APassServesOneDueSlot)
{
    VirtualClock clock;
    ManualTimer timer;
    Owner a(40000), b(40000);
    timer.AddTimer(&a);
    timer.AddTimer(&b);
    timer.pass();
    EXPECT_EQ(a.calls() + b.calls(), 1u);
    timer.pass();
    EXPECT_EQ(a.calls(), 1u);
    EXPECT_EQ(b.calls(), 1u);
}

// However many threads there are, every slot is visited on every pass of the thread whose share
// it is in, so it is called when it falls due; between passes a thread waits only until the
// earliest due time of its share.
TEST(PlayTimer, EachThreadServesItsShareAndWaitsUntilItsNextSlotIsDue)
{
    VirtualClock clock;
    ManualTimer timer(2);
    Owner a(40000), b(40000), c(0);
    ASSERT_EQ(timer.AddTimer(&a), 0);
    ASSERT_EQ(timer.AddTimer(&b), 1);
    // Slot 0 is the first thread's, slot 1 the second's.
    EXPECT_EQ(timer.pass(0), 40000u);
    EXPECT_EQ(a.calls(), 1u);
    EXPECT_EQ(b.calls(), 0u);
    EXPECT_EQ(timer.pass(1), 40000u);
    EXPECT_EQ(b.calls(), 1u);
    clock.advance(15);
    EXPECT_EQ(timer.pass(0), 25000u);
    EXPECT_EQ(a.calls(), 1u);
    clock.advance(25);
    EXPECT_EQ(timer.pass(0), 40000u);
    EXPECT_EQ(a.take(), (std::vector<int>{0, 0})) << "on time: no catch-up";
    // A slot that asks to be called again waits one pass period; two due slots of one share are
    // served one pass after the other, without a wait between.
    ASSERT_EQ(timer.AddTimer(&c), 2);
    clock.advance(40);
    EXPECT_EQ(timer.pass(0), 0u);
    EXPECT_EQ(timer.pass(0), uint64_t(CPlayTimer::kPassWaitMs) * 1000);
    EXPECT_GE(c.calls(), 1u);
    EXPECT_EQ(a.calls(), 1u);
    // A share without slots waits until one is added.
    EXPECT_EQ(timer.RemoveTimer(1), 1);
    EXPECT_EQ(timer.pass(1), CPlayTimer::kEmptyWaitMicros);
    timer.RemoveTimer(0);
    timer.RemoveTimer(2);
}

TEST(PlayTimer, SlotTableLimits)
{
    VirtualClock clock;
    ManualTimer timer;
    std::vector<Owner> owners(CPlayTimer::kSlotCount + 1);
    for (int i = 0; i < CPlayTimer::kSlotCount; ++i)
        ASSERT_EQ(timer.AddTimer(&owners[size_t(i)]), i);
    EXPECT_EQ(timer.AddTimer(&owners.back()), -1);
    EXPECT_EQ(timer.AddTimer(nullptr), -1);
    EXPECT_EQ(timer.RemoveTimer(-1), -1);
    EXPECT_EQ(timer.RemoveTimer(CPlayTimer::kSlotCount), -1);
    EXPECT_EQ(timer.RemoveTimer(7), 1);
    EXPECT_EQ(timer.RemoveTimer(7), -1);
    // The freed slot is the first one taken again.
    EXPECT_EQ(timer.AddTimer(&owners.back()), 7);
    EXPECT_EQ(timer.GetUserCount(), CPlayTimer::kSlotCount);
    EXPECT_EQ(timer.starts, 1);
}

TEST(PlayTimer, ThreadsStopWithTheLastUserAndStartWithTheNext)
{
    VirtualClock clock;
    CPlayTimer timer(3);
    Owner owner(40000);
    const int slot = timer.AddTimer(&owner);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(timer.GetThreadCount(), 3);
    ASSERT_TRUE(eventually([&] { return owner.calls() == 1; }));
    ASSERT_EQ(timer.RemoveTimer(slot), 1);
    EXPECT_EQ(timer.GetThreadCount(), 0);
    EXPECT_EQ(timer.AddTimer(&owner), slot);
    EXPECT_EQ(timer.GetThreadCount(), 3);
    ASSERT_TRUE(eventually([&] { return owner.calls() == 2; }));
    EXPECT_EQ(timer.RemoveTimer(slot), 1);
}

TEST(PlayTimer, RemovingASlotWaitsForItsRunningCall)
{
    VirtualClock clock;
    CPlayTimer timer(2);
    struct Slow : IPlayTimer
    {
        std::mutex lock;
        std::condition_variable cv;
        bool inside = false, release = false, returned = false;
        int OnTimer(int, int32_t* interval) override
        {
            std::unique_lock<std::mutex> g(lock);
            inside = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
            returned = true;
            *interval = 40000;
            return 0;
        }
    } slow;
    const int slot = timer.AddTimer(&slow);
    {
        std::unique_lock<std::mutex> g(slow.lock);
        ASSERT_TRUE(slow.cv.wait_for(g, std::chrono::seconds(10), [&] { return slow.inside; }));
    }
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        timer.RemoveTimer(slot);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(removed.load());
    {
        std::lock_guard<std::mutex> g(slow.lock);
        slow.release = true;
        slow.cv.notify_all();
    }
    remover.join();
    std::lock_guard<std::mutex> g(slow.lock);
    EXPECT_TRUE(slow.returned);
    EXPECT_EQ(timer.GetThreadCount(), 0);
}

// ---------------------------------------------------------------------------------------------

TEST(RefFramePool, InitAndFrameSize)
{
    CRefFramePool pool;
    EXPECT_EQ(pool.Init(27), -1);
    ASSERT_EQ(pool.Init(26), 1);
    EXPECT_EQ(pool.Init(26), -1);
    EXPECT_EQ(pool.SetFrameSize(0, 576), -1);
    EXPECT_EQ(pool.SetFrameSize(704, -1), -1);
    ASSERT_EQ(pool.SetFrameSize(1920, 1080), 1);
    EXPECT_EQ(pool.GetWidth(), 1920);
    EXPECT_EQ(pool.GetHeight(), 1120);
    ASSERT_EQ(pool.SetFrameSize(175, 143), 1);
    EXPECT_EQ(pool.GetWidth(), 176);
    EXPECT_EQ(pool.GetHeight(), 176);
    pool.clear();
    EXPECT_EQ(pool.GetCount(), 0);
    EXPECT_EQ(pool.Init(4), 1);
}

TEST(RefFramePool, BuffersHoldTheirPaddedPlanes)
{
    CRefFramePool pool;
    pool.Init(26);
    pool.SetFrameSize(352, 288);
    RefFrameEntry* e = pool.GetFrame(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uintptr_t(e->planes[0]) % 64, 0u);
    EXPECT_EQ(e->widths[0], 352 + 32);
    EXPECT_EQ(e->widths[1], 176 + 32);
    EXPECT_EQ(e->heights[0], 320 + 32);
    EXPECT_EQ(e->heights[2], 160 + 32);
    // Every byte of the three planes as the decoder sees them is the pool's (checked by the
    // address sanitizer when it runs).
    for (int p = 0; p < 3; ++p)
        std::memset(e->planes[p], 0x80, size_t(e->widths[p]) * size_t(e->heights[p]));
    // The same size hands the same memory back; a new size replaces it.
    uint8_t* before = e->planes[0];
    EXPECT_EQ(pool.GetFrame(nullptr)->planes[0], before);
    pool.SetFrameSize(1920, 1080);
    e = pool.GetFrame(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->widths[0], 1952);
    for (int p = 0; p < 3; ++p)
        std::memset(e->planes[p], 0x10, size_t(e->widths[p]) * size_t(e->heights[p]));
}

TEST(RefFramePool, BusyBuffersAreNeverHandedOut)
{
    CRefFramePool pool;
    pool.Init(4);
    pool.SetFrameSize(64, 64);
    RefFrameEntry* e[4];
    for (int i = 0; i < 4; ++i)
    {
        e[i] = pool.GetFrame(nullptr);
        ASSERT_NE(e[i], nullptr);
        ASSERT_EQ(e[i]->index, i);
        pool.SetInUse(i, 1); // queued for showing
    }
    EXPECT_EQ(pool.GetFrame(nullptr), nullptr);
    // Shown: buffer 0 is the picture on screen, buffer 1 the decoder's reference.
    pool.SetInUse(0, 0);
    pool.SetCurrent(0);
    pool.SetInUse(1, 0);
    e[1]->state->store(REF_FRAME_REFERENCE);
    pool.SetInUse(2, 0);
    EXPECT_EQ(pool.GetFrame(e[2]->planes[0]), nullptr);
    EXPECT_EQ(pool.GetFrame(nullptr), e[2]);
    // A released buffer is free again.
    pool.SetInUse(2, 1);
    e[1]->state->store(REF_FRAME_RELEASED);
    EXPECT_EQ(pool.GetFrame(nullptr), e[1]);
    EXPECT_EQ(pool.GetState(1), REF_FRAME_FREE);
}

TEST(RefFramePool, GrowsWhenTheDecoderKeepsTooMany)
{
    CRefFramePool pool;
    pool.Init(2);
    pool.SetFrameSize(64, 64);
    for (int i = 0; i < 2; ++i)
        pool.GetFrame(nullptr)->state->store(REF_FRAME_REFERENCE);
    // None left: the call fails but the pool takes one more buffer, up to its capacity.
    EXPECT_EQ(pool.GetFrame(nullptr), nullptr);
    EXPECT_EQ(pool.GetCount(), 3);
    RefFrameEntry* third = pool.GetFrame(nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->index, 2);
    third->state->store(REF_FRAME_REFERENCE);
    for (int i = 0; i < 60; ++i)
    {
        if (RefFrameEntry* more = pool.GetFrame(nullptr))
            more->state->store(REF_FRAME_REFERENCE);
    }
    EXPECT_EQ(pool.GetCount(), CRefFramePool::kCapacity);
}
