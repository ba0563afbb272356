// The file index and its play cursor: filling, forward and backward delivery with seek flags, every
// seek, the key-frame queries and concurrent filling while reading.
#include "FileSource/FrameQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

using namespace Vidrel;

namespace {

// In UTC this second lies on the calendar day that add() writes into year, month and day, so
// recordTime and the date fields agree.
const uint32_t kBase = 1457000000; // seconds since 1970 of the first frame

// Records of a file at 25 frames per second: frame f plays at f * 40 ms and was recorded at
// kBase + f / 25. Each record's sequence number is its index, so deliveries name themselves.
struct IndexBuilder
{
    std::vector<PlayFrameRecord> recs;
    // Number the next video frame gets. Like offset it runs on from call to call, so several add()
    // and videos() calls describe one continuous file.
    uint32_t video = 0;
    uint64_t offset = 0;
    // Length of each record and distance to the next one, so record i starts at i * step. A test
    // that wants a large file raises it before the first record is added.
    uint64_t step = 1000;
    bool dated = true;

    void add(uint8_t type, uint8_t subtype, uint32_t validity = 0)
    {
        PlayFrameRecord r = PlayFrameRecord();
        r.info.size = kSourceFrameInfoSize;
        r.info.frameType = type;
        r.info.frameSubType = subtype;
        r.info.validity = validity;
        // Read before push_back, when the size is still the index this record is about to get.
        r.info.frameSeq = uint32_t(recs.size());
        r.info.frameLength = uint32_t(step);
        r.fileOffset = offset;
        offset += step;
        // Sound and data records share the number, and so the time, of the video frame before
        // them, or 0 if there is none. After video frames 0 to 3 an audio record gets f = 3 and
        // 120 ms.
        const uint32_t f = type == FRAME_TYPE_VIDEO ? video : (video ? video - 1 : 0);
        r.frameNumber = f;
        r.msFromStart = f * 40;
        if (dated)
        {
            // Integer division: frames 0 to 24 fall into second kBase, and frame 25 is the first
            // of kBase + 1.
            r.recordTime = kBase + f / 25;
            r.info.year = 2016;
            r.info.month = 3;
            r.info.day = 3;
        }
        if (type == FRAME_TYPE_VIDEO)
            ++video;
        recs.push_back(r);
    }
    // n video frames in groups of `gop`; positions inside a group listed in `anchored` are subtype 19;
    // an audio record after every `audioEvery` video frames (0: none).
    void videos(int n, int gop, std::set<int> anchored = {}, int audioEvery = 0)
    {
        for (int i = 0; i < n; ++i)
        {
            // Positions count from the start of this call, so each call opens with a key frame
            // even if the one before stopped inside a group. gop must not be 0.
            const int inGroup = i % gop;
            add(FRAME_TYPE_VIDEO, inGroup == 0 ? 0 : anchored.count(inGroup) ? kSubtypeKeyAnchoredP : 1);
            if (audioEvery && (i + 1) % audioEvery == 0)
                add(FRAME_TYPE_AUDIO, 0);
        }
    }
    void fill(CFrameQueue& q) const
    {
        for (const PlayFrameRecord& r : recs)
            q.Append(&r);
    }
    // Record index of video frame f.
    uint32_t indexOfFrame(uint32_t f) const
    {
        for (const PlayFrameRecord& r : recs)
            if (r.info.frameType == FRAME_TYPE_VIDEO && r.frameNumber == f)
                return r.info.frameSeq;
        return ~0u;
    }
};

// Counts the OnSeek calls a queue makes to its owner, which tells an accepted seek from a refused
// one. Tests declare it ahead of the queue, so it outlives the queue that was given its address.
struct SeekCounter : IFileSeek
{
    int seeks = 0;
    void OnSeek() override { ++seeks; }
};

typedef std::vector<std::pair<uint32_t, int>> Deliveries; // (record index, seek flag)

// Calls Next until max records are out or it returns null, and pairs each record's sequence number
// with its flag. Null means only that nothing is available now: while another thread appends, a
// later call can go on from there.
Deliveries drain(CFrameQueue& q, size_t max)
{
    Deliveries out;
    // No expected delivery has this value, so a first Next that left the flag unwritten would
    // show.
    int32_t flag = -1;
    while (out.size() < max)
    {
        const PlayFrameRecord* r = q.Next(&flag);
        if (!r)
            break;
        out.emplace_back(r->info.frameSeq, flag);
    }
    return out;
}

// Both ends are included. last must be below the largest uint32_t value, or i <= last would hold
// forever.
Deliveries range(uint32_t first, uint32_t last, int flag)
{
    Deliveries d;
    for (uint32_t i = first; i <= last; ++i)
        d.emplace_back(i, flag);
    return d;
}

Deliveries operator+(Deliveries a, const Deliveries& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(FrameQueue, AnIndexStartsAtItsFirstKeyFrameAndMapsTheLaterKeyOfASecond)
{
    SeekCounter owner;
    CFrameQueue q(&owner);
    IndexBuilder b;
    b.add(FRAME_TYPE_AUDIO, 0);
    b.add(FRAME_TYPE_VIDEO, 1);
    b.add(FRAME_TYPE_DATA, 0);
    b.videos(30, 10); // key frames 1, 11 and 21, all recorded in the first second
    b.fill(q);

    EXPECT_EQ(q.GetCount(), 31u) << "the leading P and data records are dropped, the sound is kept";
    EXPECT_EQ(q.GetAt(0)->info.frameType, FRAME_TYPE_AUDIO);
    EXPECT_EQ(q.GetAt(1)->info.frameSeq, 3u);
    EXPECT_EQ(q.GetAt(31), nullptr);
    EXPECT_EQ(q.GetKeyCount(), 3u);
    EXPECT_EQ(q.GetFrameCount(), 31u);
    // The dropped P frame used up number 0 and the kept frames are not renumbered: the last is
    // still frame 30, at 30 * 40 = 1200 ms, and 30 / 25 puts it one second after kBase.
    EXPECT_EQ(q.GetLastMs(), 30u * 40);
    EXPECT_EQ(q.GetFirstTime(), kBase);
    EXPECT_EQ(q.GetCurTime(), kBase + 1);
    const PlayFrameRecord* k = q.FindKeyFrameByTime(kBase);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->frameNumber, 21u) << "key frames in one second: the latest";

    // Clearing forgets the counts too: the next index starts again at a key frame.
    q.Clear();
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_EQ(q.GetKeyCount(), 0u);
    EXPECT_EQ(q.GetFrameCount(), 0u);
    EXPECT_EQ(q.GetLastMs(), 0u);
    q.Append(&b.recs[4]); // a P frame
    EXPECT_EQ(q.GetCount(), 0u);
    q.Append(&b.recs[3]);
    EXPECT_EQ(q.GetCount(), 1u);
    EXPECT_EQ(q.GetKeyCount(), 1u);
}

// Flag 1 marks frames needed only to decode the target, 2 the target itself and 0 normal play.
// Without anchors the way to frame 10 leads through 0 to 9. An anchored P frame refers straight to
// its key frame, so the last anchor before the target shortens the way: with anchors 3 and 6, key
// frame 0 is followed by 6, and 1 to 5 are left out.
TEST(FrameQueue, ForwardSeekHandsOutTheGroupUpToTheTarget)
{
    struct Case
    {
        std::set<int> anchored;
        Deliveries expect;
    } cases[] = {
        {{}, range(0, 9, 1) + range(10, 10, 2) + range(11, 12, 0)},
        {{6}, range(0, 0, 1) + range(6, 9, 1) + range(10, 10, 2) + range(11, 12, 0)},
        {{3, 6}, range(0, 0, 1) + range(6, 9, 1) + range(10, 10, 2) + range(11, 12, 0)},
    };
    for (const Case& c : cases)
    {
        SeekCounter owner;
        CFrameQueue q(&owner);
        IndexBuilder b;
        b.videos(40, 20, c.anchored);
        b.fill(q);
        ASSERT_EQ(q.SeekByFrameNum(10, 0), 1);
        EXPECT_EQ(owner.seeks, 1);
        EXPECT_EQ(q.IsSeekPending(), 1);
        // Stops two records past the target, enough to see the flag fall back to 0. Handing out
        // the target is also what ends the pending seek.
        EXPECT_EQ(drain(q, c.expect.size()), c.expect) << c.anchored.size();
        EXPECT_EQ(q.IsSeekPending(), 0);
    }
}

TEST(FrameQueue, BackwardPlayHandsOutWholeGroupsGoingBack)
{
    SeekCounter owner;
    CFrameQueue q(&owner);
    IndexBuilder b;
    b.videos(30, 10);
    b.fill(q);
    // Frame 25 needs its group from key frame 20 on, so delivery starts there and flag 2 sits on
    // record 20, not on 25. The groups go backward, but the records inside each one keep their
    // forward order.
    ASSERT_EQ(q.SeekByFrameNum(25, 1), 1);
    EXPECT_EQ(q.GetDirection(), 1);
    const Deliveries expect = range(20, 20, 2) + range(21, 25, 0) + range(10, 19, 0) + range(0, 9, 0);
    EXPECT_EQ(drain(q, 100), expect);
    int32_t flag = 0;
    EXPECT_EQ(q.Next(&flag), nullptr) << "the start of the file has been played";

    // Predicted frames anchored to their key frame cut each group: the key frame comes only as
    // the reference (flag 1), followed by the last anchored frame of the span.
    CFrameQueue cut(&owner);
    IndexBuilder c;
    c.videos(20, 10, {3, 6});
    c.fill(cut);
    ASSERT_EQ(cut.SeekByFrameNum(9, 1), 1);
    // The spans start at the last anchor and go back: 6 to 9, 3 to 5, then 0 to 2. The last span
    // holds the key frame itself, so frame 0 needs no extra reference there. That makes 12
    // deliveries from 10 records.
    const Deliveries expectCut = range(0, 0, 1) + range(6, 9, 0) + range(0, 0, 1) + range(3, 5, 0) + range(0, 2, 0);
    EXPECT_EQ(drain(cut, 100), expectCut);

    // Besides going back to record 0 this must also drop the backward direction.
    cut.ResetCursor();
    EXPECT_EQ(cut.GetDirection(), 0);
    EXPECT_EQ(drain(cut, 3), range(0, 2, 0));
}

TEST(FrameQueue, SeekByMillisecondsLandsOnAVideoFrame)
{
    SeekCounter owner;
    CFrameQueue q(&owner);
    IndexBuilder b;
    b.videos(40, 8, {}, 4); // audio records in between
    b.fill(q);

    // 410 ms lies between frame 10 (400 ms) and frame 11 (440 ms) and goes up to 11. The key frame
    // is the start of the group of eight: 8 for frames 10 and 11, 32 for frame 39.
    struct Case
    {
        int32_t ms;
        uint32_t targetFrame;
        uint32_t keyFrame;
    } cases[] = {{400, 10, 8}, {410, 11, 8}, {0, 0, 0}, {39 * 40, 39, 32}, {320, 8, 8}};
    // All cases share one queue. Each drain runs to the end, as 200 exceeds the 50 records, so the
    // next seek also has to bring the cursor back.
    for (const Case& c : cases)
    {
        ASSERT_EQ(q.SeekByMs(c.ms), 1) << c.ms;
        const Deliveries d = drain(q, 200);
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.front().first, b.indexOfFrame(c.keyFrame)) << c.ms;
        // The target is found by its flag 2, since the sound in between moves record indexes away
        // from frame numbers.
        uint32_t target = ~0u;
        for (const auto& e : d)
            if (e.second == 2)
                target = e.first;
        EXPECT_EQ(target, b.indexOfFrame(c.targetFrame)) << c.ms;
    }
    EXPECT_EQ(q.SeekByMs(-1), 0);
    EXPECT_EQ(q.SeekByMs(39 * 40 + 1), 0);
    CFrameQueue empty(&owner);
    EXPECT_EQ(empty.SeekByMs(0), 0);
}

TEST(FrameQueue, SeekByFrameNumberRefusesNumbersBeyondTheIndex)
{
    SeekCounter owner;
    CFrameQueue q(&owner);
    IndexBuilder b;
    b.videos(40, 8, {}, 3);
    b.fill(q);
    EXPECT_EQ(q.SeekByFrameNum(-1, 0), 0);
    EXPECT_EQ(q.SeekByFrameNum(41, 0), 0);
    EXPECT_EQ(q.SeekByFrameNum(40, 0), 0) << "no frame has that number";
    // A refused seek must not notify the owner.
    EXPECT_EQ(owner.seeks, 0);
    ASSERT_EQ(q.SeekByFrameNum(39, 0), 1);
    const Deliveries d = drain(q, 200);
    // With sound after every third video frame, frame 32 is record 32 + 10 = 42 and frame 39 is
    // record 39 + 13 = 52. That is the last record, which is why the target ends the drain.
    EXPECT_EQ(d.front().first, b.indexOfFrame(32));
    EXPECT_EQ(d.back(), std::make_pair(b.indexOfFrame(39), 2));
}

TEST(FrameQueue, SeekByTimeGoesToTheKeyFrameOfTheNearestEarlierSecond)
{
    SeekCounter owner;
    CFrameQueue q(&owner);
    IndexBuilder b;
    b.videos(250, 50); // a key frame every 2 s, 10 s in all
    b.fill(q);
    ASSERT_EQ(q.GetCurTime(), kBase + 9);

    // Second 3 begins at frame 3 * 25 = 75. The key frame before it is 50, so 25 lead-in frames
    // and the target make 26 records.
    ASSERT_EQ(q.SeekByTime(kBase + 3, 0), 1);
    Deliveries d = drain(q, 26);
    EXPECT_EQ(d, range(50, 74, 1) + range(75, 75, 2));

    EXPECT_EQ(q.SeekByTime(kBase + 9, 0), 0) << "forward play needs a time before the last";
    EXPECT_EQ(q.SeekByTime(kBase - 1, 0), 0);
    EXPECT_EQ(q.SeekByTime(kBase + 10, 1), 0);
    ASSERT_EQ(q.SeekByTime(kBase + 9, 1), 1) << "backward play may start at the last second";

    // Playing backward, a target on the key frame itself moves on to the next video frame.
    ASSERT_EQ(q.SeekByTime(kBase + 4, 1), 1);
    // Second 4 begins at frame 100, a key frame, so the target becomes 101. The group is played
    // only up to there, and then play drops to the group at 50.
    d = drain(q, 3);
    EXPECT_EQ(d, range(100, 100, 2) + range(101, 101, 0) + range(50, 50, 0));
}

TEST(FrameQueue, SeekByFileOffsetComparesOffsetsBeyondTwoGigabytesUnsigned)
{
    SeekCounter owner;
    CFrameQueue q(&owner);
    IndexBuilder b;
    // Record 30 then starts at 3,000,000,000. A signed 32-bit number ends at 2,147,483,647, so
    // there the offset would turn negative and compare below all the others.
    b.step = 100000000;
    b.videos(41, 8); // a 4.1 GB file
    b.fill(q);
    ASSERT_EQ(q.SeekByFileOffset(3000000000ull, 0.73f), 1);
    EXPECT_EQ(drain(q, 7), range(24, 29, 1) + range(30, 30, 2));
    // The estimate 0.1 is far from the true place, 31 of 41 records, yet the offset decides the
    // result.
    ASSERT_EQ(q.SeekByFileOffset(3050000000ull, 0.1f), 1) << "between frames: the next one";
    EXPECT_EQ(drain(q, 8), range(24, 30, 1) + range(31, 31, 2));

    EXPECT_EQ(q.SeekByFileOffset(0, -0.5f), 0);
    CFrameQueue one(&owner);
    one.Append(&b.recs[0]);
    EXPECT_EQ(one.SeekByFileOffset(0, 0.0f), 0) << "fewer than two records";
}

TEST(FrameQueue, LocateFileOffsetPutsTheCursorWithoutATarget)
{
    SeekCounter owner;
    CFrameQueue q(&owner);
    IndexBuilder b;
    b.videos(40, 8);
    b.fill(q);

    // Record 17 lies inside the group that starts at 16. It still comes first and with flag 0,
    // because locating adds no lead-in from the key frame.
    ASSERT_EQ(q.LocateFileOffset(17000, nullptr, 0.1f), 1);
    EXPECT_EQ(drain(q, 1), range(17, 17, 0));
    EXPECT_EQ(q.IsSeekPending(), 0);

    // No record starts at the offset: the reference frame is looked for instead.
    const SourceFrameInfo ref = b.recs[23].info;
    ASSERT_EQ(q.LocateFileOffset(17500, &ref, 0.5f), 1);
    EXPECT_EQ(drain(q, 1), range(23, 23, 0));
    SourceFrameInfo missing = ref;
    // The sequence number alone is changed, which is enough for the reference to match no record.
    missing.frameSeq = 1000;
    EXPECT_EQ(q.LocateFileOffset(17500, &missing, 0.5f), 0);
    EXPECT_EQ(q.LocateFileOffset(17500, nullptr, 0.5f), 0);

    ASSERT_EQ(q.LocateFileOffset(0, nullptr, 1.0f), 1) << "an estimate past the end takes the last record";
    EXPECT_EQ(drain(q, 5), range(39, 39, 0));
    CFrameQueue empty(&owner);
    EXPECT_EQ(empty.LocateFileOffset(0, nullptr, 1.0f), 0);
    EXPECT_EQ(owner.seeks, 0) << "locating is no seek";
}

TEST(FrameQueue, KeyFramePositionsCountValidVideoFrames)
{
    SeekCounter owner;
    CFrameQueue q(&owner);
    IndexBuilder b;
    b.videos(1636, 5); // 65,400 ms
    b.fill(q);
    ASSERT_EQ(q.GetLastMs(), 65400u);
    PlayFrameRecord r;

    struct Case
    {
        int32_t kind;
        uint32_t value;
        int ok;
        uint32_t key, next;
    } cases[] = {
        {KEY_POS_BY_MS, 32500, 1, 815, 820}, // 32,500 / 65,000 of 1,635 frames: frame 817
        {KEY_POS_BY_FRAME, 817, 1, 815, 820},
        {KEY_POS_BY_FRAME, 0, 1, 0, 5},
        {KEY_POS_BY_FRAME, 1635, 1, 1635, 1635}, // no key frame after the last one
        {KEY_POS_BY_FRAME, 1636, 0, 0, 0},
        {KEY_POS_BY_MS, 65401, 0, 0, 0},
        {3, 0, 0, 0, 0},
    };
    // The same cases run through both queries: with groups of 5, frame 817 lies between key frames
    // 815 and 820. The last frame, 1635 = 327 * 5, is a key frame itself and so answers both.
    for (const Case& c : cases)
    {
        EXPECT_EQ(q.GetKeyFramePos(c.kind, c.value, &r), c.ok) << c.kind << " " << c.value;
        if (c.ok)
        {
            EXPECT_EQ(r.frameNumber, c.key) << c.value;
        }
        EXPECT_EQ(q.GetNextKeyFramePos(c.kind, c.value, &r), c.ok);
        if (c.ok)
        {
            EXPECT_EQ(r.frameNumber, c.next) << c.value;
        }
    }

    // A frame marked invalid is not counted, which moves the count past the next key frame.
    CFrameQueue v(&owner);
    IndexBuilder iv;
    iv.videos(3, 5);
    iv.add(FRAME_TYPE_VIDEO, 1, 2);
    iv.add(FRAME_TYPE_VIDEO, 1);
    iv.videos(15, 5); // key frame at record 5
    iv.fill(v);
    // The valid frames are records 0, 1, 2, 4 and 5, so number 4, counted from 0, is record 5.
    // Counting the invalid record 3 too would stop at record 4 and give key frame 0.
    ASSERT_EQ(v.GetKeyFramePos(KEY_POS_BY_FRAME, 4, &r), 1);
    EXPECT_EQ(r.info.frameSeq, 5u);

    // Below one second of duration there is no whole second to divide by.
    CFrameQueue shortFile(&owner);
    IndexBuilder s;
    s.videos(10, 5);
    s.fill(shortFile);
    // The last frame plays at 9 * 40 = 360 ms, which is 0 whole seconds. The query must still
    // succeed, and it gives the first key frame.
    ASSERT_EQ(shortFile.GetKeyFramePos(KEY_POS_BY_MS, 100, &r), 1);
    EXPECT_EQ(r.frameNumber, 0u);
    CFrameQueue empty(&owner);
    EXPECT_EQ(empty.GetKeyFramePos(KEY_POS_BY_FRAME, 0, &r), 0);
}

TEST(FrameQueue, AbsoluteTimeQueriesAndByteRanges)
{
    SeekCounter owner;
    CFrameQueue q(&owner);
    IndexBuilder b;
    b.videos(250, 50); // key frames at seconds 0, 2, 4, 6 and 8
    b.fill(q);
    PlayFrameRecord r;

    struct Case
    {
        uint32_t t;
        int ok;
        uint32_t key, next;
    } cases[] = {{kBase + 3, 1, 50, 100}, {kBase, 1, 0, 50}, {kBase + 8, 1, 200, 200}, {kBase + 30, 1, 200, 200},
                 {kBase - 1, 0, 0, 0}};
    // Second 3 lies between key frames 50 and 100. From second 8 on no later key frame exists, so
    // the next-frame query repeats 200. A time past the end is accepted, one before the first
    // frame is refused.
    for (const Case& c : cases)
    {
        EXPECT_EQ(q.GetKeyFrameByAbsTime(c.t, &r), c.ok) << c.t - kBase;
        if (c.ok)
        {
            EXPECT_EQ(r.frameNumber, c.key);
        }
        EXPECT_EQ(q.GetNextKeyFrameByAbsTime(c.t, &r), c.ok);
        if (c.ok)
        {
            EXPECT_EQ(r.frameNumber, c.next);
        }
    }
    ASSERT_NE(q.FindKeyFrameByTime(kBase + 3), nullptr);
    EXPECT_EQ(q.FindKeyFrameByTime(kBase + 3)->frameNumber, 50u);
    // Unlike GetKeyFrameByAbsTime, this lookup refuses a time after the last recorded second,
    // kBase + 9.
    EXPECT_EQ(q.FindKeyFrameByTime(kBase + 10), nullptr);
    EXPECT_EQ(q.FindKeyFrameByTime(kBase - 1), nullptr);

    uint64_t start = 0, length = 0;
    // The range opens at the key frame that serves second 3, at offset 50,000, and closes behind
    // frame 125, the first of second 5, at 126,000. That gives 76,000 bytes.
    ASSERT_EQ(q.GetRangeBytes(kBase + 3, kBase + 5, &start, &length), 1);
    EXPECT_EQ(start, 50u * 1000);
    EXPECT_EQ(length, 125u * 1000 + 1000 - 50000) << "up to the end of the first frame of the end second";
    // A start before the recording begins at the first record, and an end of 0 stands for the end
    // of the file.
    ASSERT_EQ(q.GetRangeBytes(kBase - 5, 0, &start, &length), 1);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 250u * 1000) << "the whole file";
    CFrameQueue empty(&owner);
    EXPECT_EQ(empty.GetRangeBytes(0, 0, &start, &length), 0);
}

TEST(FrameQueue, ReaderTakesRecordsWhileTheIndexIsStillFilled)
{
    CFrameQueue q(nullptr);
    IndexBuilder b;
    b.videos(3000, 25, {}, 2);
    const size_t total = b.recs.size();
    std::thread filler([&] { b.fill(q); });
    Deliveries got;
    // An empty drain means the reader has caught up with the filler, so the loop tries again until
    // all 4500 records are in. The limit on spins turns a lost record into a failed comparison
    // instead of an endless loop.
    for (int spins = 0; got.size() < total && spins < 2000000; ++spins)
    {
        const Deliveries d = drain(q, total);
        got.insert(got.end(), d.begin(), d.end());
        if (d.empty())
            std::this_thread::yield();
    }
    // No ASSERT may return from the test before this line: destroying a std::thread that is still
    // joinable ends the program.
    filler.join();
    EXPECT_EQ(got, range(0, uint32_t(total) - 1, 0));
}
