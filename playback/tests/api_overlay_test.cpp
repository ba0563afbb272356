// IVS results drawn over a port's pictures by the overlay drawing library beside the playback
// library (our recording stand-in), through the exports.
#include "ApiKit.h"
#include "ApiMedia.h"
#include "DoublesHook.h"
#include "VideoSurface/VideoSurface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace ApiKit;

namespace {

const uintptr_t kWindow = 0x1234;

// The drawing library's calls, one per line, from this process.
class TracelLog
{
public:
    TracelLog() : m_path(mediaDir() + "/tracel.log") { ::setenv("TRACEL_LOG", m_path.c_str(), 1); }
    std::vector<std::string> lines() const
    {
        std::ifstream in(m_path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::vector<std::string> linesFor(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

private:
    std::string m_path;
};

const MediaKit::Recording& withIvs(uint8_t code, const char* name)
{
    static std::map<std::string, MediaKit::Recording> made;
    auto it = made.find(name);
    if (it == made.end())
    {
        MediaKit::DavOptions o;
        o.seconds = 2;
        o.audio = false;
        o.dataEvery = 10;
        o.dataCode = code;
        it = made.emplace(name, MediaKit::makeDav(mediaDir(), name, o)).first;
    }
    return it->second;
}

} // namespace

TEST(IvsOverlay, OpenFeedDrawAndCloseReachTheDrawingLibraryInOrder)
{
    TracelLog tracel;
    LogTail log;
    const int port = 170;
    const std::string p = std::to_string(port);
    ASSERT_EQ(PLAY_RenderPrivateData(port, 1, 0), 1);
    EXPECT_EQ(tracel.linesFor("Open " + p), std::vector<std::string>({"Open " + p}));
    EXPECT_EQ(tracel.linesFor("SetPen " + p),
              std::vector<std::string>({"SetPen " + p + " 1 -1 0 0", "SetPen " + p + " 2 -1 0 0", "SetPen " + p + " 3 -1 0 0"}));

    Calls calls;
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, withIvs(0, "json.dav").path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(port, reinterpret_cast<PLAY_HWND>(kWindow)), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    // The rule data of every tenth picture once pictures are shown, with the number of the picture
    // shown at the time; data decoded ahead of the first shown picture has no number to go with.
    const std::vector<std::string> json = tracel.linesFor("InputJsonData " + p);
    ASSERT_GE(json.size(), 1u);
    EXPECT_EQ(json.back().find("InputJsonData " + p + " data 40 "), 0u) << json.back();
    EXPECT_EQ(json.size() + log.count("PLAY_QueryInfo failed"), 5u);

    PlayKit::PortDoubles d = {};
    ASSERT_EQ(VidrelDoubles_Port(port, &d), 1);
    ASSERT_TRUE(d.videoRender->callback);
    // A drawable with no rows: the call is passed on, nothing is drawn.
    VideoSurface::DeviceContext deviceContext = {};
    d.videoRender->callback->OnDraw(kWindow, &deviceContext, 0);
    const std::vector<std::string> lines = tracel.lines();
    ASSERT_GE(lines.size(), 2u);
    // Objects live three seconds of the 25 frames per second.
    EXPECT_EQ(lines[lines.size() - 2], "SetLifeCount " + p + " 2 75");
    EXPECT_EQ(lines.back().rfind("Draw " + p + " ", 0), 0u);
    char shown[4] = {};
    int returned = 0;
    ASSERT_EQ(PLAY_QueryInfo(port, 4, shown, 4, &returned), 1);
    int32_t number = 0;
    std::memcpy(&number, shown, 4);
    const std::string tail = " 0x1234 " + std::to_string(number);
    EXPECT_EQ(lines.back().substr(lines.back().size() - tail.size()), tail) << lines.back();

    ASSERT_EQ(PLAY_RenderPrivateData(port, 0, 0), 1);
    const std::vector<std::string> after = tracel.lines();
    EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
              std::vector<std::string>({"Clean " + p + " 0", "Close " + p}));
    // Closed, and with no draw function of the caller's, the renderer no longer reports its
    // drawing.
    EXPECT_EQ(d.videoRender->callback, nullptr);
    EXPECT_EQ(tracel.lines().size(), after.size());
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

TEST(IvsOverlay, KindsTheOverlayDoesNotDrawAreNamedInTheLog)
{
    TracelLog tracel;
    LogTail log;
    const int port = 171;
    Calls calls;
    ASSERT_EQ(PLAY_RenderPrivateData(port, 1, 0), 1);
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, withIvs(9, "kind9.dav").path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    EXPECT_GE(log.count("IVS info not support 9"), 1u);
    // A stop closes the overlay.
    ASSERT_EQ(PLAY_Stop(port), 1);
    EXPECT_EQ(tracel.linesFor("Close " + std::to_string(port)).size(), 1u);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}
