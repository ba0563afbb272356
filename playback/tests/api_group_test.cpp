// Play groups through the exports: handles, and members held in step by the group.
#include "ApiKit.h"
#include "ApiMedia.h"
#include "DoublesHook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace ApiKit;

namespace {

const MediaKit::Recording& ten()
{
    static const MediaKit::Recording r = [] {
        MediaKit::DavOptions o;
        o.seconds = 10;
        o.audio = false;
        return MediaKit::makeDav(mediaDir(), "ten.dav", o);
    }();
    return r;
}

// Plays at the recording's own pace.
PLAY_HWND const kRealTime = reinterpret_cast<PLAY_HWND>(~uintptr_t(0));

// Both ports play the ten-second recording, with pictures shown and their indexes complete (seeks
// by time need them).
bool playBoth(int a, int b)
{
    for (int port : {a, b})
        if (PLAY_OpenFile(port, ten().path.c_str()) != 1 || PLAY_Play(port, kRealTime) != 1)
            return false;
    // The file time is known from the file's ends before the index is; a seek by time waits for
    // the index to reach that time.
    const auto indexed = [](int port) {
        const unsigned frames = PLAY_GetFileTotalFrames(port);
        return frames > 0 && frames != 0xFFFFFFFFu;
    };
    return eventually([&] { return PLAY_GetPlayedTimeEx(a) > 0 && PLAY_GetPlayedTimeEx(b) > 0; }) &&
           eventually([&] { return indexed(a) && indexed(b); });
}

} // namespace

TEST(PlayGroup, OnlyHandlesOfLiveGroupsAreTaken)
{
    PLAY_GROUP g = PLAY_OpenPlayGroup();
    ASSERT_NE(g, nullptr);
    int notAGroup = 0;
    PlayGroupTime t = {};
    struct Case
    {
        PLAY_GROUP handle;
        const char* what;
    };
    const Case refused[] = {{nullptr, "null"}, {&notAGroup, "made up"}};
    for (const Case& k : refused)
    {
        EXPECT_EQ(PLAY_AddToPlayGroup(k.handle, 150), 0) << k.what;
        EXPECT_EQ(PLAY_DelFromPlayGroup(k.handle, 150), 0) << k.what;
        EXPECT_EQ(PLAY_SetPlayGroupDirection(k.handle, 0), 0) << k.what;
        EXPECT_EQ(PLAY_SetPlayGroupSpeed(k.handle, 1.0f), 0) << k.what;
        EXPECT_EQ(PLAY_PausePlayGroup(k.handle, 1), 0) << k.what;
        EXPECT_EQ(PLAY_StepPlayGroup(k.handle), 0) << k.what;
        EXPECT_EQ(PLAY_SeekPlayGroup(k.handle, &t), 0) << k.what;
        EXPECT_EQ(PLAY_QueryGroupPlayingTime(k.handle, &t), 0) << k.what;
        EXPECT_EQ(PLAY_ClosePlayGroup(k.handle), 0) << k.what;
    }
    EXPECT_EQ(PLAY_QueryGroupPlayingTime(g, &t), 0) << "no base time yet";
    EXPECT_EQ(PLAY_AddToPlayGroup(g, 512), 0);
    EXPECT_EQ(PLAY_AddToPlayGroup(g, 150), 1);
    EXPECT_EQ(PLAY_AddToPlayGroup(g, 150), 0) << "a member already";
    EXPECT_EQ(PLAY_DelFromPlayGroup(g, 150), 0) << "a free port";
    EXPECT_EQ(PLAY_ClosePlayGroup(g), 1);
    EXPECT_EQ(PLAY_ClosePlayGroup(g), 0) << "closed handles are stale";
    EXPECT_EQ(PLAY_AddToPlayGroup(g, 151), 0);
}

TEST(PlayGroup, ASeekSetsTheBaseTimeOfAPausedGroup)
{
    const int a = 152, b = 153;
    ASSERT_TRUE(playBoth(a, b));
    PLAY_GROUP g = PLAY_OpenPlayGroup();
    ASSERT_EQ(PLAY_AddToPlayGroup(g, a), 1);
    ASSERT_EQ(PLAY_AddToPlayGroup(g, b), 1);
    ASSERT_EQ(PLAY_PausePlayGroup(g, 1), 1);
    // 2016-03-03 12:35:01 UTC, five seconds into the recordings.
    PlayGroupTime at = {2016, 3, 3, 12, 35, 1, 99};
    ASSERT_EQ(PLAY_SeekPlayGroup(g, &at), 1);
    PlayGroupTime now = {};
    ASSERT_EQ(PLAY_QueryGroupPlayingTime(g, &now), 1);
    EXPECT_EQ(std::vector<int>({now.year, now.month, now.day, now.hour, now.minute, now.second, now.reserved}),
              std::vector<int>({2016, 3, 3, 12, 35, 1, 0}));
    // Both members were placed at the time and play on from it.
    EXPECT_TRUE(eventually([&] { return PLAY_GetPlayedTimeEx(a) >= 5000 && PLAY_GetPlayedTimeEx(b) >= 5000; }));
    EXPECT_EQ(PLAY_ClosePlayGroup(g), 1);
    PLAY_CloseFile(a);
    PLAY_CloseFile(b);
}

TEST(PlayGroup, TheFirstPassBringsAMemberThatRunsAheadBackToTheOthers)
{
    const int a = 154, b = 155;
    ASSERT_TRUE(playBoth(a, b));
    ASSERT_EQ(PLAY_SetPlayedTimeEx(a, 5000), 1);
    ASSERT_TRUE(eventually([&] { return PLAY_GetPlayedTimeEx(a) >= 5000; }));
    PLAY_GROUP g = PLAY_OpenPlayGroup();
    ASSERT_EQ(PLAY_AddToPlayGroup(g, a), 1);
    ASSERT_EQ(PLAY_AddToPlayGroup(g, b), 1);
    PlayGroupTime base = {};
    ASSERT_TRUE(eventually([&] { return PLAY_QueryGroupPlayingTime(g, &base) == 1; }));
    // The base is the slower member's time, and the faster one is sought back to it.
    EXPECT_EQ(base.minute * 60 + base.second < 35 * 60 + 1, true) << base.minute << ":" << base.second;
    EXPECT_TRUE(eventually([&] {
        return std::abs(int(PLAY_GetPlayedTimeEx(a)) - int(PLAY_GetPlayedTimeEx(b))) < 1500;
    }));
    EXPECT_EQ(PLAY_ClosePlayGroup(g), 1);
    PLAY_CloseFile(a);
    PLAY_CloseFile(b);
}

namespace {

int secondsOf(const PlayGroupTime& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

// The played time of both ports, read together.
std::pair<int, int> playedOf(int a, int b) { return {int(PLAY_GetPlayedTimeEx(a)), int(PLAY_GetPlayedTimeEx(b))}; }

} // namespace

// After the first pass a member that runs ahead is held where it is until the others have
// reached it, and then the group plays on together.
TEST(PlayGroup, AMemberThatRunsAheadIsHeldUntilTheOthersReachIt)
{
    const int a = 156, b = 157;
    ASSERT_TRUE(playBoth(a, b));
    PLAY_GROUP g = PLAY_OpenPlayGroup();
    ASSERT_EQ(PLAY_AddToPlayGroup(g, a), 1);
    ASSERT_EQ(PLAY_AddToPlayGroup(g, b), 1);
    PlayGroupTime base = {};
    ASSERT_TRUE(eventually([&] { return PLAY_QueryGroupPlayingTime(g, &base) == 1; }));
    ASSERT_LT(int(PLAY_GetPlayedTimeEx(b)), 4000);
    // Later passes never seek: the member ahead waits.
    ASSERT_EQ(PLAY_SetPlayedTimeEx(a, 6000), 1);
    ASSERT_TRUE(eventually([&] { return PLAY_GetPlayedTimeEx(b) >= 5000; }));
    EXPECT_LT(int(PLAY_GetPlayedTimeEx(a)), 8000) << "held while the other played on";
    EXPECT_TRUE(eventually([&] {
        const auto t = playedOf(a, b);
        return t.second >= 7000 && std::abs(t.first - t.second) < 1500;
    })) << PLAY_GetPlayedTimeEx(a) << " " << PLAY_GetPlayedTimeEx(b);
    EXPECT_EQ(PLAY_ClosePlayGroup(g), 1);
    PLAY_CloseFile(a);
    PLAY_CloseFile(b);
}

// Faster play makes the passes come sooner: at speed 4 every 250 ms, so the base time moves on
// by about one second of the recordings per pass instead of four.
TEST(PlayGroup, PassesComeSoonerAtHigherSpeeds)
{
    const int a = 158, b = 159;
    ASSERT_TRUE(playBoth(a, b));
    PLAY_GROUP g = PLAY_OpenPlayGroup();
    ASSERT_EQ(PLAY_AddToPlayGroup(g, a), 1);
    ASSERT_EQ(PLAY_AddToPlayGroup(g, b), 1);
    PlayGroupTime t = {};
    ASSERT_TRUE(eventually([&] { return PLAY_QueryGroupPlayingTime(g, &t) == 1; }));
    ASSERT_EQ(PLAY_SetPlayGroupSpeed(g, 4.0f), 1);
    // Each base time the group took, as often as it can be seen.
    std::vector<int> bases;
    EXPECT_TRUE(eventually([&] {
        if (PLAY_QueryGroupPlayingTime(g, &t) == 1 && (bases.empty() || secondsOf(t) != bases.back()))
            bases.push_back(secondsOf(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return bases.size() >= 6 || PLAY_GetPlayedTimeEx(a) >= 9000;
    }));
    ASSERT_GE(bases.size(), 4u);
    std::vector<int> steps;
    for (size_t i = 2; i < bases.size(); ++i)
        steps.push_back(bases[i] - bases[i - 1]);
    std::sort(steps.begin(), steps.end());
    EXPECT_LE(steps[steps.size() / 2], 2) << "seconds the base moves per pass";
    EXPECT_EQ(PLAY_ClosePlayGroup(g), 1);
    PLAY_CloseFile(a);
    PLAY_CloseFile(b);
}

namespace {

// The stamps of the pictures a decode callback got (the media doubles stamp each picture with the
// number of its decode call), in the order they came.
struct Stamps
{
    std::vector<uint32_t> get() const
    {
        std::lock_guard<std::mutex> g(lock);
        return values;
    }
    mutable std::mutex lock;
    std::vector<uint32_t> values;
};

void onStamp(int, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int)
{
    if (info->type != 3 || size < 4)
        return;
    uint32_t v;
    std::memcpy(&v, buffer, 4);
    Stamps& s = *static_cast<Stamps*>(user);
    std::lock_guard<std::mutex> g(s.lock);
    s.values.push_back(v);
}

} // namespace

// A seek of a group of streams drops what each member holds, its decoder's held pictures too, and
// lets every member play what comes next, paused group or not.
TEST(PlayGroup, ASeekOfStreamsStartsEveryMemberAfresh)
{
    const int ports[] = {160, 161};
    Stamps stamps[2];
    PlayKit::PortDoubles doubles[2];
    for (int i = 0; i < 2; ++i)
    {
        const int port = ports[i];
        ASSERT_EQ(PLAY_SetStreamOpenMode(port, 1), 1);
        ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 << 20), 1);
        ASSERT_EQ(VidrelDoubles_Port(port, &doubles[i]), 1);
        // Each decoder holds pictures back, as one that reorders does.
        doubles[i].videoDecode->holdBack = 3;
        ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onStamp, &stamps[i]), 1);
        ASSERT_EQ(PLAY_Play(port, kRealTime), 1);
        unsigned char* data = const_cast<unsigned char*>(ten().bytes.data());
        ASSERT_EQ(PLAY_InputData(port, data, unsigned(ten().bytes.size())), 1);
    }
    PLAY_GROUP g = PLAY_OpenPlayGroup();
    for (int port : ports)
        ASSERT_EQ(PLAY_AddToPlayGroup(g, port), 1);
    PlayGroupTime at = {};
    // A pass has seen the members as streams.
    ASSERT_TRUE(eventually([&] { return PLAY_QueryGroupPlayingTime(g, &at) == 1; }));
    ASSERT_EQ(PLAY_PausePlayGroup(g, 1), 1);
    for (int port : ports)
        ASSERT_GT(PLAY_GetSourceBufferRemain(port), 0u) << port;
    at.second += 3;
    ASSERT_EQ(PLAY_SeekPlayGroup(g, &at), 1);
    PlayGroupTime now = {};
    ASSERT_EQ(PLAY_QueryGroupPlayingTime(g, &now), 1);
    EXPECT_EQ(secondsOf(now), secondsOf(at));
    unsigned before[2];
    size_t seen[2];
    uint32_t calls[2];
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(PLAY_GetSourceBufferRemain(ports[i]), 0u) << ports[i];
        before[i] = PLAY_GetPlayedFrames(ports[i]);
        seen[i] = stamps[i].get().size();
        calls[i] = uint32_t(doubles[i].videoDecode->calls().size());
        // What the caller sends from the new position plays.
        unsigned char* data = const_cast<unsigned char*>(ten().bytes.data());
        ASSERT_EQ(PLAY_InputData(ports[i], data, unsigned(ten().bytes.size() / 4)), 1);
    }
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_TRUE(eventually([&] { return PLAY_GetPlayedFrames(ports[i]) >= before[i] + 10; })) << ports[i];
        // Every picture after the seek was decoded from what came after it.
        const std::vector<uint32_t> got = stamps[i].get();
        ASSERT_GT(got.size(), seen[i]) << ports[i];
        for (size_t k = seen[i]; k < got.size(); ++k)
            EXPECT_GE(got[k], calls[i]) << ports[i] << ": picture " << k - seen[i] << " after the seek";
    }
    EXPECT_EQ(PLAY_ClosePlayGroup(g), 1);
    for (int port : ports)
        PLAY_CloseStream(port);
}

namespace {

// Three seconds without sound, beginning `offset` seconds after the usual start.
MediaKit::Recording threeSeconds(const std::string& name, uint32_t offset)
{
    MediaKit::DavOptions o;
    o.seconds = 3;
    o.audio = false;
    o.begin += offset;
    return MediaKit::makeDav(mediaDir(), name, o);
}

void noteEnd(int, void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

} // namespace

// When every member has run out of recorded time, the group goes on with the members whose
// recordings begin at or after where it stood: they are rewound, and the earliest beginning
// becomes the base.
TEST(PlayGroup, WhenEveryMemberHasRunOutTheGroupGoesOnWithTheLaterRecording)
{
    static const MediaKit::Recording early = threeSeconds("early.dav", 0), late = threeSeconds("late.dav", 14);
    const int a = 162, b = 163;
    std::atomic<int> endsA{0}, endsB{0};
    ASSERT_EQ(PLAY_SetFileEndCallBack(b, &noteEnd, &endsB), 1);
    ASSERT_EQ(PLAY_OpenFile(b, late.path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(b, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return endsB > 0; })) << "the later recording played to its end first";
    ASSERT_EQ(PLAY_SetFileEndCallBack(a, &noteEnd, &endsA), 1);
    ASSERT_EQ(PLAY_OpenFile(a, early.path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(a, kRealTime), 1);
    ASSERT_TRUE(eventually([&] { return PLAY_GetPlayedTimeEx(a) > 0; }));
    PLAY_GROUP g = PLAY_OpenPlayGroup();
    ASSERT_EQ(PLAY_AddToPlayGroup(g, a), 1);
    ASSERT_EQ(PLAY_AddToPlayGroup(g, b), 1);
    ASSERT_TRUE(eventually([&] { return endsA > 0; }));
    // 2016-03-03 12:35:10, the later recording's beginning.
    PlayGroupTime t = {};
    EXPECT_TRUE(eventually([&] { return PLAY_QueryGroupPlayingTime(g, &t) == 1 && secondsOf(t) == 12 * 3600 + 35 * 60 + 10; }))
        << t.minute << ":" << t.second;
    EXPECT_TRUE(eventually([&] { return PLAY_GetPlayedTimeEx(b) < 1500; })) << "rewound";
    EXPECT_EQ(PLAY_ClosePlayGroup(g), 1);
    PLAY_CloseFile(a);
    PLAY_CloseFile(b);
}
