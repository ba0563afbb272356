// Play groups through the exports: handles, and members held in step by the group.
#include "ApiKit.h"
#include "ApiMedia.h"
#include "DoublesHook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
