// The port table as callers meet it: port numbers, free ports, the state machine of a port and
// operations on many ports from many threads.
#include "ApiKit.h"
#include "ApiMedia.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ApiKit;

namespace {

PLAY_HWND const kNoWindow = reinterpret_cast<PLAY_HWND>(-1);

} // namespace

TEST(Ports, NumbersOutsideTheTableFailWithOnlyTheEntryLine)
{
    const std::string file = dav4().path;
    float ratio = 0;
    int value = 0;
    char buffer[64];
    unsigned char byte = 0;
    const std::vector<std::pair<const char*, std::function<int(int)>>> calls = {
        {"OpenFile", [&](int p) { return PLAY_OpenFile(p, file.c_str()); }},
        {"CloseFile", [](int p) { return PLAY_CloseFile(p); }},
        {"OpenStream", [](int p) { return PLAY_OpenStream(p, nullptr, 0, 1 << 20); }},
        {"InputData", [&](int p) { return PLAY_InputData(p, &byte, 1); }},
        {"Play", [](int p) { return PLAY_Play(p, kNoWindow); }},
        {"Stop", [](int p) { return PLAY_Stop(p); }},
        {"SetPlayPos", [](int p) { return PLAY_SetPlayPos(p, 0.5f); }},
        {"GetPlayPos", [](int p) { return PLAY_GetPlayPos(p) == 0.0f ? 0 : 1; }},
        {"GetFileTime", [](int p) { return int(PLAY_GetFileTime(p)); }},
        {"GetPlayedTime", [](int p) { return int(PLAY_GetPlayedTime(p)); }},
        {"QueryInfo", [&](int p) { return PLAY_QueryInfo(p, 3, buffer, sizeof buffer, &value); }},
        {"PlaySoundShare", [](int p) { return PLAY_PlaySoundShare(p); }},
        {"PlaySound", [](int p) { return PLAY_PlaySound(p); }},
        {"SetVolume", [](int p) { return PLAY_SetVolume(p, 100); }},
        {"GetVolume", [](int p) { return int(PLAY_GetVolume(p)); }},
        {"GetAudioRenderScaling", [&](int p) { return PLAY_GetAudioRenderScaling(p, &ratio); }},
        {"SetDecCallBack", [](int p) { return PLAY_SetDecCallBack(p, nullptr); }},
        {"SetFileEndCallBack", [](int p) { return PLAY_SetFileEndCallBack(p, nullptr, nullptr); }},
        {"SetDecCBStream", [](int p) { return PLAY_SetDecCBStream(p, 3); }},
        {"RigisterDrawFunEx", [](int p) { return PLAY_RigisterDrawFunEx(p, 0, nullptr, nullptr); }},
        {"ReleasePort", [](int p) { return PLAY_ReleasePort(p); }},
    };
    for (int port : {512, -1, 100000})
    {
        LogTail log;
        for (const auto& c : calls)
            EXPECT_EQ(c.second(port), 0) << c.first << " on port " << port;
        // Only entry lines (and the leave lines of traced exports) name the port.
        for (const std::string& line : log.lines())
            if (line.find(std::to_string(port)) != std::string::npos)
            {
                EXPECT_TRUE(line.find("Enter") != std::string::npos || line.find("Entry") != std::string::npos ||
                            line.find("Leave") != std::string::npos)
                    << line;
            }
        EXPECT_FALSE(log.contains("PlayGraph is null")) << log.text();
        EXPECT_FALSE(log.contains("state.port")) << log.text();
    }
}

TEST(Ports, FreePortsAreHandedOutFrom101To511AndReleaseFreesNothing)
{
    EXPECT_EQ(PLAY_GetSdkVersion(), 0x33500u);
    EXPECT_EQ(PLAY_GetFreePort(nullptr), 0);
    std::vector<int> got;
    int port = -7;
    while (PLAY_GetFreePort(&port))
        got.push_back(port);
    ASSERT_EQ(got.size(), 411u);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], int(101 + i));
    // None left: the value is untouched.
    port = -7;
    EXPECT_EQ(PLAY_GetFreePort(&port), 0);
    EXPECT_EQ(port, -7);

    // A reserved port stays reserved until a close frees it.
    EXPECT_EQ(PLAY_ReleasePort(101), 0);
    EXPECT_EQ(PLAY_GetFreePort(&port), 0);
    EXPECT_EQ(PLAY_CloseFile(101), 1);
    EXPECT_EQ(PLAY_ReleasePort(101), 1);
    EXPECT_EQ(PLAY_GetFreePort(&port), 1);
    EXPECT_EQ(port, 101);

    // Ports below 101 are only used by number.
    for (int p : got)
        EXPECT_EQ(PLAY_CloseStream(p), 1) << p;
    EXPECT_EQ(PLAY_ReleasePort(511), 1);
}

TEST(Ports, AFilePortGoesThroughItsStates)
{
    const int port = 5;
    const std::string file = dav4().path;
    LogTail log;
    // Free: nothing to stop, position or close; a play is refused but leaves the graph it made.
    EXPECT_EQ(PLAY_Stop(port), 0);
    EXPECT_EQ(PLAY_Play(port, kNoWindow), 0);
    EXPECT_TRUE(log.contains("error port state.port:5"));
    EXPECT_EQ(PLAY_SetPlayPos(port, 0.5f), 0);
    EXPECT_EQ(PLAY_CloseFile(port), 0);
    EXPECT_TRUE(log.contains("closed state.port:5"));
    // Opened: the graph the play made is reused.
    ASSERT_EQ(PLAY_OpenFile(port, file.c_str()), 1);
    EXPECT_EQ(log.count("new one port 5"), 1u) << log.text();
    EXPECT_EQ(PLAY_OpenFile(port, file.c_str()), 0);
    EXPECT_TRUE(log.contains("already in used.port:5"));
    EXPECT_EQ(PLAY_OpenStream(port, nullptr, 0, 1 << 20), 0);
    EXPECT_EQ(PLAY_Stop(port), 0);
    EXPECT_EQ(PLAY_SetPlayPos(port, 0.25f), 1);
    // Playing, stopped, playing again.
    EXPECT_EQ(PLAY_Play(port, kNoWindow), 1);
    EXPECT_EQ(PLAY_SetStreamOpenMode(port, 1), 0);
    EXPECT_EQ(PLAY_Stop(port), 1);
    EXPECT_EQ(PLAY_Stop(port), 0);
    const size_t refusals = log.count("error port state.port:5");
    EXPECT_EQ(PLAY_SetPlayPos(port, 0.5f), 0);
    EXPECT_EQ(log.count("error port state.port:5"), refusals + 1);
    EXPECT_EQ(PLAY_Play(port, kNoWindow), 1);
    EXPECT_EQ(PLAY_ReleasePort(port), 0);
    // Closed: free again.
    EXPECT_EQ(PLAY_CloseFile(port), 1);
    EXPECT_EQ(PLAY_ReleasePort(port), 1);
    EXPECT_EQ(PLAY_CloseFile(port), 0);
    EXPECT_EQ(PLAY_Stop(port), 0);
}

TEST(Ports, AFailedOpenLeavesThePortFree)
{
    LogTail log;
    int port = 0;
    ASSERT_EQ(PLAY_GetFreePort(&port), 1);
    const std::string missing = mediaDir() + "/missing.dav";
    EXPECT_EQ(PLAY_OpenFile(port, missing.c_str()), 0);
    EXPECT_TRUE(log.contains("open file failed. port:" + std::to_string(port)));
    EXPECT_EQ(PLAY_ReleasePort(port), 1);

    EXPECT_EQ(PLAY_OpenStream(port, nullptr, 0, 0), 0);
    EXPECT_TRUE(log.contains("open stream failed.port:" + std::to_string(port)));
    EXPECT_EQ(PLAY_ReleasePort(port), 1);

    // The create pair gives the port it tried back.
    EXPECT_EQ(PLAY_CreateFile(missing.c_str()), 0u);
    EXPECT_EQ(PLAY_CreateStream(0), 0u);
    int again = 0;
    ASSERT_EQ(PLAY_GetFreePort(&again), 1);
    EXPECT_EQ(again, port);
    EXPECT_EQ(PLAY_CloseFile(again), 1);
}

TEST(Ports, CreatedPortsAreDestroyedWithTheirSource)
{
    const unsigned file = PLAY_CreateFile(dav4().path.c_str());
    ASSERT_GE(file, 101u);
    ASSERT_LE(file, 511u);
    const unsigned stream = PLAY_CreateStream(1 << 20);
    ASSERT_GE(stream, 101u);
    EXPECT_NE(stream, file);
    EXPECT_EQ(PLAY_GetStreamOpenMode(int(stream)), 0);
    EXPECT_EQ(PLAY_GetStreamOpenMode(int(file)), -1);
    EXPECT_EQ(PLAY_DestroyFile(int(file)), 1);
    EXPECT_EQ(PLAY_DestroyStream(int(stream)), 1);
    EXPECT_EQ(PLAY_ReleasePort(int(file)), 1);
    EXPECT_EQ(PLAY_ReleasePort(int(stream)), 1);
    EXPECT_EQ(PLAY_DestroyFile(int(file)), 0);
}

TEST(Ports, PathPasswordsNeverReachTheLog)
{
    LogTail log;
    const char* cloud = "kelm://officer:Pa55word@127.0.0.1:1/cam/a.dav";
    EXPECT_EQ(PLAY_OpenFile(7, cloud), 0);
    EXPECT_EQ(PLAY_CreateFile(cloud), 0u);
    EXPECT_TRUE(log.contains("Enter PLAY_OpenFile.port:7,file:kelm://officer:"));
    EXPECT_TRUE(log.contains("Enter PLAY_CreateFile.filename:kelm://officer:"));
    EXPECT_FALSE(log.contains("Pa55word")) << log.text();
}

TEST(Ports, OnePortIsSerialisedWhileOthersPlayAlongside)
{
    // Each worker opens, plays and closes its own port over and over while a reader polls every
    // port's position and counters: a close must never delete a graph under another call.
    const std::string file = dav4().path;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int port = 20; port < 24; ++port)
    {
        threads.emplace_back([&, port] {
            for (int round = 0; round < 15; ++round)
            {
                if (PLAY_OpenFile(port, file.c_str()) != 1 || PLAY_Play(port, nullptr) != 1)
                    ++failures;
                PLAY_GetPlayedFrames(port);
                if (PLAY_CloseFile(port) != 1)
                    ++failures;
            }
        });
    }
    std::thread reader([&] {
        while (!stop)
            for (int port = 20; port < 24; ++port)
            {
                PLAY_GetPlayPos(port);
                PLAY_GetPlayedTimeEx(port);
                PLAY_GetFileTotalFrames(port);
            }
    });
    for (std::thread& t : threads)
        t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    for (int port = 20; port < 24; ++port)
        EXPECT_EQ(PLAY_ReleasePort(port), 1) << port;
}
