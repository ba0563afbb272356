// IVS results in a recording's data frames drawn over the shown pictures by the overlay drawing
// library, read back from the window's pixels.
#include "ApiKit.h"
#include "ApiMedia.h"

#include "VideoSurface/VideoSurface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace ApiKit;

namespace {

// The window's pixels as B, G, R, 0xFF: the pens' own colours of rules, objects and tracks.
const uint32_t kRule = 0xFFFFFF00, kObject = 0xFF00FF00, kTrack = 0xFFFF0000;
const int kWidth = 352, kHeight = 288;

void le16(std::string& s, int v)
{
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void le32(std::string& s, uint32_t v)
{
    le16(s, int(v & 0xFFFF));
    le16(s, int(v >> 16));
}

// A track block of parse type 1: one object whose two points are boxes on its way.
std::string trackBlock()
{
    std::string s;
    le16(s, 1);
    s += char(1); // objects
    s += char(0);
    le32(s, 77);  // id
    s += char(1); // state: valid
    s += char(2); // points
    s += char(0);
    s += char(0); // extra words
    s += std::string(4, '\0');
    for (int v : {2048, 2048, 4096, 4096, 6144, 6144, 7168, 7168})
        le16(s, v);
    return s;
}

// A parse type 2 block: one common-object segment, one group, one vehicle with its rectangle
// and a speed attribute.
std::string objectBlock()
{
    std::string object;
    object += char(2); // kind
    object += char(0);
    le16(object, 32);
    le32(object, 901);
    for (int v : {4096, 1024, 6144, 3072})
        le16(object, v);
    object += std::string(4, '\0');
    object += char(0x86);
    object += std::string(11, '\0');
    std::string s;
    s += char(0x40);
    s += char(0);
    le16(s, int(32 + 8 + object.size()));
    s += char(1); // groups
    s += std::string(7, '\0');
    s += std::string(20, '\0');
    le32(s, 5);   // group id
    s += char(1); // objects
    s += std::string(3, '\0');
    return s + object;
}

// A line as drawn in the 352 x 288 window (coordinates x 352 / 8192, y x 288 / 8192).
struct Line
{
    int x0, y0, x1, y1;
    uint32_t colour;
};

std::vector<Line> boxOf(int left, int top, int right, int bottom, uint32_t colour)
{
    return {{left, top, right, top, colour},
            {right, top, right, bottom, colour},
            {right, bottom, left, bottom, colour},
            {left, bottom, left, top, colour}};
}

double distance(const Line& l, double x, double y)
{
    const double dx = l.x1 - l.x0, dy = l.y1 - l.y0;
    const double length2 = dx * dx + dy * dy;
    const double t = length2 > 0 ? std::max(0.0, std::min(1.0, ((x - l.x0) * dx + (y - l.y0) * dy) / length2)) : 0;
    return std::hypot(x - (l.x0 + t * dx), y - (l.y0 + t * dy));
}

bool isPen(uint32_t pixel) { return pixel == kRule || pixel == kObject || pixel == kTrack; }

struct Case
{
    const char* name;
    uint8_t code; // data frame kind as stored: 0 JSON, 5 tracks, 14 objects
    std::string payload;
    std::vector<Line> lines;
};

std::vector<Line> operator+(std::vector<Line> a, const std::vector<Line>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

VideoSurface::Picture playToEndIn(int port, const std::string& path, bool overlay)
{
    const VideoSurface::WindowHandle window = VideoSurface::CreateWindow({0, 0, kWidth, kHeight});
    Calls end;
    EXPECT_EQ(PLAY_RenderPrivateData(port, overlay ? 1 : 0, 0), 1);
    EXPECT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &end), 1);
    EXPECT_EQ(PLAY_OpenFile(port, path.c_str()), 1);
    EXPECT_EQ(PLAY_Play(port, reinterpret_cast<PLAY_HWND>(window)), 1);
    EXPECT_TRUE(eventually([&] { return end.count("end") == 1; }));
    // The renderer shows the last picture again from time to time after the end: a picture
    // shown after the end is the last one, with what was drawn over it.
    VideoSurface::Picture shown;
    VideoSurface::ReadWindow(window, &shown);
    const uint64_t atEnd = shown.presents;
    EXPECT_TRUE(eventually([&] { return VideoSurface::ReadWindow(window, &shown) && shown.presents > atEnd; }));
    EXPECT_EQ(PLAY_Stop(port), 1);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
    VideoSurface::DestroyWindow(window);
    return shown;
}

} // namespace

TEST(IvsOverlayPixels, RulesBoxesAndTracksAreDrawnInTheirPensOverTheShownPicture)
{
    const Case cases[] = {
        {"rules.dav", 0,
         R"({"rules":[{"points":[[1024,1024],[7168,1024]]}],"objects":[{"rect":[2048,4096,4096,6144]}],)"
         R"("tracks":[{"points":[[5120,2048],[5120,7168]]}]})",
         std::vector<Line>{{44, 36, 308, 36, kRule}, {220, 72, 220, 252, kTrack}} + boxOf(88, 144, 176, 216, kObject)},
        // The box of the first point, and the track from its centre to the second box's.
        {"tracks.dav", 5, trackBlock(), boxOf(88, 72, 176, 144, kObject) + std::vector<Line>{{132, 108, 286, 234, kTrack}}},
        {"objects.dav", 14, objectBlock(), boxOf(176, 36, 264, 108, kObject)},
    };
    MediaKit::DavOptions o;
    o.seconds = 2;
    o.audio = false;
    o.videoFilter = "hue=s=0"; // grey pictures: none of the pens' colours
    o.dataEvery = 10;
    o.dataCode = cases[0].code;
    o.dataPayload = cases[0].payload;
    const VideoSurface::Picture plain = playToEndIn(260, MediaKit::makeDav(mediaDir(), "plain.dav", o).path, false);
    ASSERT_EQ(plain.width, kWidth);
    ASSERT_EQ(plain.height, kHeight);
    // The pictures hold none of the pens' colours, so each such pixel was drawn.
    size_t penColoured = 0;
    for (uint32_t pixel : plain.pixels)
        penColoured += isPen(pixel);
    ASSERT_EQ(penColoured, 0u);

    int port = 261;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        o.dataCode = c.code;
        o.dataPayload = c.payload;
        const VideoSurface::Picture drawn = playToEndIn(port++, MediaKit::makeDav(mediaDir(), c.name, o).path, true);
        ASSERT_EQ(drawn.width, kWidth);
        ASSERT_EQ(drawn.height, kHeight);
        // Each line is there along its whole length, in its pen's colour.
        for (const Line& l : c.lines)
            for (int i = 0; i <= 8; ++i) {
                const int x = l.x0 + (l.x1 - l.x0) * i / 8, y = l.y0 + (l.y1 - l.y0) * i / 8;
                bool found = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        found = found || drawn.at(std::min(kWidth - 1, std::max(0, x + dx)),
                                                  std::min(kHeight - 1, std::max(0, y + dy))) == l.colour;
                EXPECT_TRUE(found) << "no line at " << x << "," << y;
            }
        // And nothing is drawn anywhere else: every pen-coloured pixel lies on a line of that pen.
        size_t drawnPixels = 0, stray = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const uint32_t pixel = drawn.at(x, y);
                if (!isPen(pixel))
                    continue;
                ++drawnPixels;
                bool onLine = false;
                for (const Line& l : c.lines)
                    onLine = onLine || (l.colour == pixel && distance(l, x, y) <= 1.0);
                stray += !onLine;
            }
        EXPECT_GT(drawnPixels, 200u);
        EXPECT_EQ(stray, 0u) << "pen-coloured pixels off the lines";
    }
}
