// IVS results in a recording's data frames drawn over the shown pictures by the overlay drawing
// library, read back from the window's pixels.
#include "ApiKit.h"
#include "ApiMedia.h"

#include "VideoSurface/VideoSurface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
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

struct Mark
{
    int x, y;
    uint32_t colour;
};

struct Case
{
    const char* name;
    uint8_t code; // data frame kind as stored: 0 JSON, 5 tracks, 14 objects
    std::string payload;
    std::vector<Mark> marks; // in the 352 x 288 window: coordinate x 352 / 8192
};

VideoSurface::Picture playToEndIn(int port, const std::string& path, bool overlay)
{
    const VideoSurface::WindowHandle window = VideoSurface::CreateWindow({0, 0, kWidth, kHeight});
    Calls end;
    EXPECT_EQ(PLAY_RenderPrivateData(port, overlay ? 1 : 0, 0), 1);
    EXPECT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &end), 1);
    EXPECT_EQ(PLAY_OpenFile(port, path.c_str()), 1);
    EXPECT_EQ(PLAY_Play(port, reinterpret_cast<PLAY_HWND>(window)), 1);
    EXPECT_TRUE(eventually([&] { return end.count("end") == 1; }));
    // The last picture stays shown until the stop.
    VideoSurface::Picture shown;
    uint64_t presents = 0;
    eventually([&] {
        const uint64_t before = presents;
        VideoSurface::ReadWindow(window, &shown);
        presents = shown.presents;
        return presents > 0 && presents == before;
    });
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
         {{176, 36, kRule}, {60, 36, kRule}, {88, 180, kObject}, {176, 180, kObject}, {130, 144, kObject},
          {130, 216, kObject}, {220, 100, kTrack}, {220, 240, kTrack}}},
        // The box of the first point, and the track from its centre to the second box's.
        {"tracks.dav", 5, trackBlock(),
         {{88, 100, kObject}, {176, 100, kObject}, {130, 72, kObject}, {130, 144, kObject}, {132, 108, kTrack},
          {286, 234, kTrack}}},
        {"objects.dav", 14, objectBlock(), {{176, 54, kObject}, {264, 54, kObject}, {220, 36, kObject}, {220, 108, kObject}}},
    };
    MediaKit::DavOptions o;
    o.seconds = 2;
    o.audio = false;
    o.dataEvery = 10;
    o.dataCode = cases[0].code;
    o.dataPayload = cases[0].payload;
    const VideoSurface::Picture plain = playToEndIn(260, MediaKit::makeDav(mediaDir(), "plain.dav", o).path, false);
    ASSERT_EQ(plain.width, kWidth);
    ASSERT_EQ(plain.height, kHeight);

    int port = 261;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        o.dataCode = c.code;
        o.dataPayload = c.payload;
        const VideoSurface::Picture drawn = playToEndIn(port++, MediaKit::makeDav(mediaDir(), c.name, o).path, true);
        ASSERT_EQ(drawn.width, kWidth);
        ASSERT_EQ(drawn.height, kHeight);
        std::set<uint32_t> pens;
        for (const Mark& m : c.marks) {
            pens.insert(m.colour);
            EXPECT_EQ(drawn.at(m.x, m.y), m.colour) << m.x << "," << m.y;
            EXPECT_NE(plain.at(m.x, m.y), m.colour) << m.x << "," << m.y << " has that colour without the overlay";
        }
        // Nothing else changed: every other pixel is the picture's.
        size_t changed = 0, stray = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if (drawn.at(x, y) != plain.at(x, y)) {
                    ++changed;
                    stray += pens.count(drawn.at(x, y)) == 0;
                }
        EXPECT_GT(changed, 100u);
        EXPECT_EQ(stray, 0u) << "pixels changed to no pen's colour";
    }
}
