// The pacer in virtual time: what each timer call hands back and when, at any speed and in both
// directions; its sound pacing and backlog rules; the picture buffers it lends and holds; reset,
// stop and start.
#include "MediaKit.h"
#include "PlayKit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace Vidrel;
using namespace PlayKit;

namespace {

// A 20-ms block of 8-kHz 16-bit sound whose bytes are its sequence number.
int queueAudio(CPlayMethod& p, uint32_t seq, int backward = 0, int bytes = 320)
{
    // The sample vector dies when this function returns, so the block is valid only during the
    // InputAudioFrame call. The default of 320 bytes is 160 samples of 2 bytes, 20 ms at 8000 a
    // second. The pacer's result goes back unchecked, because the backward test expects -1 here.
    SourceFrameInfo info;
    std::memset(&info, 0, sizeof info);
    info.frameType = FRAME_TYPE_AUDIO;
    info.frameSeq = seq;
    std::vector<uint8_t> pcm(static_cast<size_t>(bytes), static_cast<uint8_t>(seq));
    DecodedAudio a;
    std::memset(&a, 0, sizeof a);
    a.data = pcm.data();
    a.length = bytes;
    a.sampleRate = 8000;
    a.bitsPerSample = 16;
    a.channels = 1;
    return p.InputAudioFrame(&info, &a, backward);
}

// Fixture of one started pacer on port 7 in file mode, driven by hand: a test queues pictures and
// sound, calls tick() in place of the timer and compares what events() collected. Time moves only
// when a test advances the clock.
class Pacer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(pacer.Start(&graph), 1);
        ASSERT_EQ(pacer.SetFrameSize(64, 48), 1);
        pacer.SetStreamMode(STREAM_MODE_FILE);
    }

    // Subtype 0 stands for a key frame in these tests and 1 for a picture that depends on others.
    // Everything not set here is zero, and a nonzero validity marks a damaged picture.
    static PlayFrameRecord record(uint32_t seq, uint8_t subtype, uint32_t length = 1000, uint32_t validity = 0)
    {
        PlayFrameRecord r;
        std::memset(&r, 0, sizeof r);
        r.info.frameType = FRAME_TYPE_VIDEO;
        r.info.frameSubType = subtype;
        r.info.frameSeq = seq;
        r.info.frameLength = length;
        r.info.validity = validity;
        r.frameNumber = seq;
        return r;
    }

    // A picture decoded into one of the pacer's buffers.
    DecodedPicture picture(CPlayMethod& p, uint32_t seq)
    {
        // This call can block while the buffers are taken, and it gives null once the pacer is
        // stopped. On null the test is marked failed and a blank picture with index -1 goes back,
        // so no plane is touched.
        RefFrameEntry* e = p.GetRefFrame(nullptr);
        DecodedPicture pic;
        std::memset(&pic, 0, sizeof pic);
        pic.index = -1;
        EXPECT_NE(e, nullptr);
        if (!e)
            return pic;
        for (int i = 0; i < 3; ++i)
        {
            // The strides are the buffer's own padded widths, while the visible sizes stay 64x48
            // for the first plane and 32x24 for the other two. Rows therefore have to be stepped
            // by stride, not by width.
            pic.planes[i] = e->planes[i];
            pic.strides[i] = e->widths[i];
            pic.widths[i] = i ? 32 : 64;
            pic.heights[i] = i ? 24 : 48;
        }
        pic.isUseful = 1;
        // The index ties the picture to its pool buffer; the tests look at the same number through
        // IsInUse and GetCurrent to see who still holds it.
        pic.index = e->index;
        // The stamp puts the sequence number into the pixels, so a test can tell which picture it
        // got back from the bytes alone.
        stampPicture(&pic, seq);
        return pic;
    }

    void video(uint32_t seq, uint8_t subtype, int backward = 0, int duration = 40000, float exactRate = 0,
               uint32_t validity = 0)
    {
        // Durations are in microseconds, 40000 being one picture at 25 per second. A failed ASSERT
        // leaves only this helper, not the calling test. A damaged picture also has to return 1
        // here, although it is not queued.
        DecodedPicture pic = picture(pacer, seq);
        PlayFrameRecord r = record(seq, subtype, 1000, validity);
        r.info.exactFrameRate = exactRate;
        ASSERT_EQ(pacer.InputVideoFrame(&pic, backward, &r, duration, 0), 1);
    }

    int audio(uint32_t seq) { return queueAudio(pacer, seq); }

    int tick(int catchUp = 0)
    {
        // 12345 is a marker: if it is still there after the call, the pacer wrote no interval.
        interval = 12345;
        return pacer.OnTimer(catchUp, &interval);
    }

    // Taking the events empties the recorder, so each call returns only what happened since the
    // last one. The letters are V shown, T thrown, R redrawn, N an entry without a picture, A
    // sound played, D sound dropped and E the end of the data.
    std::vector<std::pair<char, int>> events()
    {
        std::vector<std::pair<char, int>> out;
        for (const Event& e : graph.take())
            out.emplace_back(e.kind, e.seq);
        return out;
    }

    // Members are destroyed in reverse order, so the pacer goes first, while the timer and the
    // graph it was given pointers to still exist. Keep it declared after them.
    VirtualClock clock;
    ManualTimer timer;
    RecordingPlayMethod graph;
    CPlayMethod pacer{7, &timer};
    int32_t interval = 0;
};

typedef std::vector<std::pair<char, int>> Events;

} // namespace

TEST_F(Pacer, OneStepShowsOnePictureAndTheSoundBeforeTheNextKeyFrame)
{
    video(0, 0);
    audio(100);
    audio(101);
    video(1, 1);
    audio(102);
    video(2, 0);
    EXPECT_EQ(pacer.GetVideoCount(), 3);
    EXPECT_EQ(pacer.GetAudioCount(), 3);
    // Three pictures of 40000 us; the three sound blocks add nothing to the queued duration.
    EXPECT_EQ(pacer.GetQueuedDuration(), 120000);

    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(interval, 40000);
    // Block 102 was queued after picture 1 yet goes out with picture 0, because sound runs ahead
    // up to the next key frame, picture 2. The next two steps therefore have no sound left.
    EXPECT_EQ(events(), (Events{{'V', 0}, {'A', 100}, {'A', 101}, {'A', 102}}));
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(events(), (Events{{'V', 1}}));
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(events(), (Events{{'V', 2}}));
    // Nothing queued: the timer's default interval stays.
    EXPECT_EQ(tick(), -1);
    EXPECT_EQ(interval, 12345);

    EXPECT_EQ(pacer.GetFrameNum(), 3);
    EXPECT_EQ(pacer.GetPlayedTime(), 120);
    EXPECT_EQ(pacer.GetPlayedBytes(), 3000);
    EXPECT_EQ(pacer.GetVideoCount(), 0);
    EXPECT_EQ(pacer.GetQueuedDuration(), 0);
    // Two frames of 1000 bytes over 80 ms up to the second key frame.
    EXPECT_DOUBLE_EQ(pacer.GetBitRate(), 2000 * 8000000.0 / 80000 / 1024);
    int sequence = 0;
    DecodedAudio last;
    ASSERT_EQ(pacer.GetLastAudioInfo(&last, &sequence), 1);
    EXPECT_EQ(sequence, 102);
}

// Every picture lasts 40000 us, so the interval is 40000 divided by the speed that counts: 20000
// at 2, 10000 at 4, 5000 at 8. The cases decide whether that is the speed at queuing or the
// present one.
TEST_F(Pacer, IntervalFollowsTheSpeedThePictureWasQueuedAt)
{
    struct Case
    {
        float queuedSpeed;
        int queuedKeyOnly;
        int backward;
        float speedNow;
        int keyOnlyNow;
        int32_t interval;
    } cases[] = {
        {1.0f, 0, 0, 2.0f, 0, 20000}, // the speed now
        {4.0f, 1, 0, 1.0f, 0, 10000}, // queued key-only: its own speed
        {4.0f, 1, 0, 8.0f, 1, 5000},  // both key-only: the speed now
        {2.0f, 0, 0, 8.0f, 1, 20000}, // key-only now, queued before: its own speed
        {2.0f, 0, 1, 8.0f, 1, 5000},  // ... unless played backward
    };
    for (const Case& c : cases)
    {
        pacer.SetSpeed(c.queuedSpeed);
        pacer.SetKeyFrameOnly(c.queuedKeyOnly);
        // Subtype 8 lets even the backward case come out on the single tick below; had nothing
        // been played, interval would still hold 12345.
        video(1, 8, c.backward);
        pacer.SetSpeed(c.speedNow);
        pacer.SetKeyFrameOnly(c.keyOnlyNow);
        tick();
        EXPECT_EQ(interval, c.interval) << c.queuedSpeed << " " << c.backward;
        events();
    }
}

TEST_F(Pacer, AnIdlePacerRedrawsItsLastPicture)
{
    video(0, 0);
    tick();
    events();
    // The redraw is due 500 ms after the picture was shown, so 499 ms gives nothing and one more
    // gives the redraw. The paused limit below is counted from that redraw in the same way, 99 and
    // then 100 ms.
    clock.advance(499);
    tick();
    EXPECT_TRUE(events().empty());
    clock.advance(1);
    tick();
    EXPECT_EQ(events(), (Events{{'R', 0}}));
    // Paused, every 100 ms.
    pacer.Pause(1);
    clock.advance(99);
    tick();
    EXPECT_TRUE(events().empty());
    clock.advance(1);
    tick();
    EXPECT_EQ(events(), (Events{{'R', 0}}));
    // Refresh draws at once, with no clock step and no timer call.
    EXPECT_EQ(pacer.Refresh(), 1);
    ASSERT_EQ(graph.take().back().flag, 1);
}

TEST_F(Pacer, AfterASeekOnePictureIsShownWhilePaused)
{
    pacer.Pause(1);
    video(5, 0);
    audio(105);
    video(6, 1);
    // The clock stands still throughout, so no paused redraw can mix with the events and an empty
    // list really means that nothing was shown.
    tick();
    EXPECT_EQ(events(), Events{});
    // The show count lets that many pictures through a pause. It is used up by picture 5, so
    // picture 6 stays queued on the following tick.
    pacer.SetShowCount(1);
    EXPECT_EQ(tick(), 1);
    // Shown, its sound not heard.
    EXPECT_EQ(events(), (Events{{'V', 5}, {'D', 105}}));
    EXPECT_EQ(pacer.GetShowCount(), 0);
    tick();
    EXPECT_EQ(events(), Events{});
}

TEST_F(Pacer, CatchUpCallsThrowPicturesExceptKeyFrameOnlyOnes)
{
    video(0, 0);
    audio(100);
    // A catch-up call drops the sound along with the picture, since playing it would not make up
    // any time.
    tick(1);
    EXPECT_EQ(events(), (Events{{'T', 0}, {'D', 100}}));
    pacer.SetKeyFrameOnly(1);
    video(1, 0);
    tick(1);
    EXPECT_EQ(events(), (Events{{'V', 1}}));
    // A thrown picture's buffer is free again; the shown one is on screen and is not.
    CRefFramePool* pool = pacer.GetRefFramePool();
    for (int i = 0; i < CRefFramePool::kCapacity; ++i)
        EXPECT_FALSE(pool->IsInUse(i));
    EXPECT_NE(pool->GetCurrent(), -1);
}

TEST_F(Pacer, ALiveStreamWithAnExactRateShowsPicturesAsTheyCome)
{
    for (int mode : {STREAM_MODE_REALTIME, STREAM_MODE_FILE})
    {
        pacer.SetStreamMode(mode);
        video(1, 0, 0, 40000, 25.0f);
        tick();
        // 25 pictures a second is also 40000 us, so the mode alone makes the difference. An
        // interval of 0 leaves the slot due, and the timer calls again on its next pass.
        EXPECT_EQ(interval, mode == STREAM_MODE_REALTIME ? 0 : 40000);
    }
}

// The port is fixed at construction and changes the backlog rule, so each case builds its own
// pacer instead of using the fixture. For the first case, 70 blocks of 20 ms are 1.4 s, and 20000
// / 1.4 is cut to 14285.
TEST(PacerSound, SoundAlonePacesItselfAndLiveBacklogsAreCut)
{
    struct Case
    {
        int port;
        int mode;
        int blocks; // of 20 ms
        int32_t interval;
        int left;
    } cases[] = {
        {7, STREAM_MODE_REALTIME, 70, 14285, 69}, // 1.4 s queued: 1.4 times faster
        {7, STREAM_MODE_FILE, 70, 20000, 69},
        {99, STREAM_MODE_REALTIME, 40, 20000, 0}, // 0.8 s on a live port 99: all dropped
        {100, STREAM_MODE_REALTIME, 20, 20000, 19},
        {100, STREAM_MODE_FILE, 40, 20000, 39},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.port);
        VirtualClock clock;
        ManualTimer timer;
        RecordingPlayMethod graph;
        MediaKit::LogCapture log;
        CPlayMethod pacer(c.port, &timer);
        pacer.Start(&graph);
        pacer.SetStreamMode(c.mode);
        for (int i = 0; i < c.blocks; ++i)
            ASSERT_EQ(queueAudio(pacer, uint32_t(i)), 1);
        int32_t interval = 0;
        EXPECT_EQ(pacer.OnTimer(0, &interval), 1);
        EXPECT_EQ(interval, c.interval);
        EXPECT_EQ(pacer.GetAudioCount(), c.left);
        EXPECT_EQ(log.contains("Enter AutoClearAudioFrame."), c.left == 0);
        // Also on port 99 only the one played block reaches the graph: the other 39 of 40 are
        // discarded without a D event, unlike the sound of a thrown picture.
        EXPECT_EQ(graph.kinds(), "A");
    }
}

TEST_F(Pacer, BackwardPlayShowsEachGroupNewestFirst)
{
    video(10, 0, 1);
    video(11, 1, 1);
    video(12, 1, 1);
    video(13, 1, 1, 40000, 0, 5); // damaged: never queued
    // Nothing is shown before the group is closed, and the parked pictures hold no buffer.
    EXPECT_EQ(tick(), -1);
    for (int i = 0; i < CRefFramePool::kCapacity; ++i)
        EXPECT_FALSE(pacer.GetRefFramePool()->IsInUse(i));
    EXPECT_EQ(pacer.GetVideoCount(), 3);
    // Key frame 14 opens a new group and so closes the one of 10 to 12. The end entry below does
    // the same for 14, which otherwise would stay parked.
    video(14, 0, 1);
    PlayFrameRecord end = record(9, 0);
    ASSERT_EQ(pacer.InputVideoFrame(nullptr, 1, &end, 0, 1), 1);
    // Sound is not played backward.
    EXPECT_EQ(queueAudio(pacer, 100, 1), -1);
    pacer.SetDirection(1);
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(events(), (Events{{'V', 12}, {'V', 11}, {'V', 10}, {'V', 14}, {'E', -1}}));
    // Frames played backward count down from zero, one for each of the four pictures; the end is
    // not counted.
    EXPECT_EQ(pacer.GetFrameNum(), -4);
    EXPECT_EQ(pacer.GetVideoCount(), 0);
    // The last picture keeps its block until the next one is shown or the pacer resets.
    EXPECT_EQ(pacer.GetFreeBlockCount(), CPlayMethod::kUsableBlocks - 1);
    CYuvConvert copy;
    ASSERT_EQ(pacer.GetLastPicture(&copy), 1);
    uint32_t stamp;
    // The copy's first four bytes are the stamp, which shows that the last picture can still be
    // read after its turn.
    std::memcpy(&stamp, copy.GetBuffer(), 4);
    EXPECT_EQ(stamp, 14u);
    pacer.Reset();
    EXPECT_EQ(pacer.GetFreeBlockCount(), CPlayMethod::kUsableBlocks);
}

TEST_F(Pacer, PicturelessEntriesAndTheEndWaitTheirTurn)
{
    PlayFrameRecord empty = record(3, 1);
    pacer.InputVideoFrame(nullptr, 0, &empty, 0, 0);
    tick();
    EXPECT_EQ(events(), (Events{{'N', 3}}));
    video(4, 0);
    video(5, 1);
    PlayFrameRecord end = record(5, 1);
    pacer.InputVideoFrame(nullptr, 0, &end, 0, 1);
    tick();
    EXPECT_EQ(events(), (Events{{'V', 4}}));
    tick();
    // The end comes out in the same step as the last picture and not with picture 4, though it was
    // queued before either was shown.
    EXPECT_EQ(events(), (Events{{'V', 5}, {'E', -1}}));
    PlayFrameRecord last;
    pacer.GetLastPlayedRecord(&last);
    EXPECT_EQ(last.info.frameSeq, 5u);
}

TEST_F(Pacer, ResetLeavesNothingQueuedOrHeld)
{
    video(0, 0);
    audio(100);
    video(1, 1);
    tick();
    // Forward and backward pictures are left queued together, so Reset has to empty both the
    // normal queue and the parked group.
    video(20, 0, 1);
    video(21, 1, 1);
    audio(101);
    // Discards the events of the tick above, so that the loop after Reset sees only what Reset
    // itself sent.
    graph.take();
    PlayFrameRecord lastBefore;
    pacer.GetLastPlayedRecord(&lastBefore);
    ASSERT_EQ(pacer.Reset(), 1);
    // Everything left went out thrown or dropped, without an end.
    for (const Event& e : graph.take())
        EXPECT_TRUE(e.kind == 'T' || e.kind == 'D') << e.kind;
    EXPECT_EQ(pacer.GetVideoCount(), 0);
    EXPECT_EQ(pacer.GetAudioCount(), 0);
    EXPECT_EQ(pacer.GetQueuedDuration(), 0);
    CRefFramePool* pool = pacer.GetRefFramePool();
    for (int i = 0; i < CRefFramePool::kCapacity; ++i)
        EXPECT_FALSE(pool->IsInUse(i)) << i;
    EXPECT_EQ(pool->GetCurrent(), -1);
    EXPECT_EQ(pacer.GetFreeBlockCount(), CPlayMethod::kUsableBlocks);
    SourceFrameInfo info;
    // Reset forgets the last frame's info but keeps the last played record, which still reads the
    // same as before.
    EXPECT_EQ(pacer.GetLastFrameInfo(&info), 0);
    PlayFrameRecord lastAfter;
    pacer.GetLastPlayedRecord(&lastAfter);
    EXPECT_EQ(lastAfter.info.frameSeq, lastBefore.info.frameSeq);
    EXPECT_EQ(tick(), -1);
}

TEST_F(Pacer, StopAndStartAgain)
{
    MediaKit::LogCapture log;
    // This pacer was not started and holds no timer slot, hence the id of -1 in the log and a user
    // count that reaches 0 once the fixture's pacer stops.
    CPlayMethod idle(8, &timer);
    EXPECT_EQ(idle.Stop(), -1);
    EXPECT_TRUE(log.contains("stop failed. invalid timeid:-1"));
    EXPECT_EQ(idle.Pause(1), 0);
    EXPECT_EQ(idle.Start(nullptr), -1);
    EXPECT_TRUE(log.contains("IPlayMethod.pPlayMethod Create Failed!"));

    video(0, 0);
    ASSERT_EQ(pacer.Stop(), 1);
    EXPECT_EQ(timer.GetUserCount(), 0);
    PlayFrameRecord r = record(1, 0);
    EXPECT_EQ(pacer.InputVideoFrame(nullptr, 0, &r, 0, 0), -1);
    EXPECT_TRUE(log.contains("m_bStop Is SF_TRUE"));
    EXPECT_EQ(pacer.GetRefFrame(nullptr), nullptr);
    ASSERT_EQ(pacer.Start(&graph), 1);
    EXPECT_EQ(pacer.GetFreeBlockCount(), CPlayMethod::kUsableBlocks);
    video(1, 0);
    tick();
    EXPECT_EQ(graph.kinds().back(), 'V');
    {
        CPlayMethod gone(9, &timer);
        gone.Start(&graph);
        // One slot belongs to the fixture's pacer and one to this one, which is destroyed without
        // a Stop call.
        EXPECT_EQ(timer.GetUserCount(), 2);
    }
    // A pacer that goes away gives its timer slot back.
    EXPECT_EQ(timer.GetUserCount(), 1);
}

TEST_F(Pacer, TheDecoderWaitsWhileEveryBufferIsQueued)
{
    // Queues as many pictures as the pool can ever have, so it can't grow to serve the decoder and
    // the next request has to wait.
    for (uint32_t i = 0; i < CRefFramePool::kCapacity; ++i)
        video(i, i == 0 ? 0 : 1);
    std::atomic<RefFrameEntry*> got{nullptr};
    std::atomic<bool> back{false};
    std::thread decoder([&] {
        got = pacer.GetRefFrame(nullptr);
        back = true;
    });
    // This is real time, as the decoder is a real thread. Too short a sleep can only let the check
    // pass early, not make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(back.load());
    // The first picture shown stays on screen; the second one frees the first's buffer.
    tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(back.load());
    tick();
    decoder.join();
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(got.load()->index, 0);

    // Stopped, a waiting decoder gets nothing.
    got.load()->state->store(REF_FRAME_REFERENCE);
    back = false;
    std::thread waiting([&] {
        got = pacer.GetRefFrame(nullptr);
        back = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(back.load());
    pacer.Stop();
    waiting.join();
    EXPECT_EQ(got.load(), nullptr);
}

TEST_F(Pacer, BackwardDecodingStaysAFewGroupsAhead)
{
    pacer.SetBackwardDecode(1);
    // Key frames 10, 9, 8 and 7 each begin a group of their own. Backward pictures hold no pool
    // buffer, so the wait below comes from the number of groups and not from a lack of buffers.
    for (uint32_t i = 0; i < 4; ++i)
        video(10 - i, 0, 1);
    std::atomic<bool> back{false};
    std::thread decoder([&] {
        pacer.GetRefFrame(nullptr);
        back = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(back.load());
    pacer.SetDirection(1);
    // Showing one picture is enough to let the decoder go on. If it weren't, join would hang
    // rather than report a failure.
    tick();
    decoder.join();
    EXPECT_TRUE(back.load());
}
