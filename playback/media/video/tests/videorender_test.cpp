// The rendering front and its renderers over memory windows: the automatic choice, the display
// regions with their parts of the picture, what each renderer shows and hands its draw callback,
// and how each recovers from screens, sizes and devices that change under it.
#include "MediaKit.h"
#include "MediaTestKit.h"
#include "VideoRender/D3DRender.h"
#include "VideoRender/DDrawRender.h"
#include "VideoRender/GDIRender.h"
#include "VideoRender/SurfaceCopy.h"
#include "VideoRender/VideoRender.h"

#include "VideoSurface/VideoSurface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <typeinfo>

using namespace Vidrel;
using namespace Vidrel::Media;
using namespace MediaTestKit;
namespace vs = VideoSurface;

namespace {

// Samples are in limited range, with 128 as neutral chroma. The initialisers below depend on the
// field order y, u, v.
struct Yuv
{
    uint8_t y, u, v;
};

// Run through expectColour, kRed gives red 254 with green and blue just under zero: 1.164 * (81 -
// 16) = 75.7 and 75.7 + 1.596 * 112 = 254.4. The other colours likewise land next to 0 or 255 in
// each channel, so swapped chroma planes show up as a large error.
const Yuv kRed{81, 90, 240};
const Yuv kGreen{145, 54, 34};
const Yuv kBlue{41, 240, 110};
const Yuv kWhite{235, 128, 128};

// A picture of four quarters: top left, top right, bottom left, bottom right.
OwnPicture quarters(int w, int h, const Yuv q[4])
{
    OwnPicture p(w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            // The lower half adds 2 and the right half adds 1, the same numbering expectQuarters
            // uses. In a 64 x 48 picture, (40, 10) gives 0 + 1, the top right colour.
            const Yuv& c = q[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
            p.planes[0][size_t(y) * size_t(p.picture.strides[0]) + size_t(x)] = c.y;
            // Up to four luma pixels share one chroma sample and the last one written wins. At
            // width 90 the halves meet at x = 45, so chroma column 22 (x = 44 and 45) takes the
            // right-hand colour. That seam is far from the points expectQuarters samples.
            p.planes[1][size_t(y / 2) * size_t(p.picture.strides[1]) + size_t(x / 2)] = c.u;
            p.planes[2][size_t(y / 2) * size_t(p.picture.strides[2]) + size_t(x / 2)] = c.v;
        }
    return p;
}

// B, G, R of BT.601 limited range.
void expectColour(uint32_t pixel, const Yuv& c, int tolerance, const std::string& where)
{
    const double y = 1.164 * (c.y - 16);
    const double r = y + 1.596 * (c.v - 128);
    const double g = y - 0.392 * (c.u - 128) - 0.813 * (c.v - 128);
    const double b = y + 2.017 * (c.u - 128);
    // The ideal result can lie outside a byte: kRed gives about -0.5 for green and -1 for blue,
    // where a renderer can store no less than 0.
    const auto clamp = [](double v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    // Window pixels are read as 0xRRGGBB in the low 24 bits; the top byte is not looked at.
    EXPECT_NEAR(double(pixel >> 16 & 0xFF), clamp(r), tolerance) << where << " red";
    EXPECT_NEAR(double(pixel >> 8 & 0xFF), clamp(g), tolerance) << where << " green";
    EXPECT_NEAR(double(pixel & 0xFF), clamp(b), tolerance) << where << " blue";
}

vs::Picture readWindow(vs::WindowHandle w)
{
    // The result of the read is not tested here. Callers that need a real picture check its size,
    // as expectQuarters does.
    vs::Picture p;
    vs::ReadWindow(w, &p);
    return p;
}

// Each quarter of the window shows its quarter of the picture.
void expectQuarters(vs::WindowHandle window, const Yuv q[4], int tolerance, const std::string& what)
{
    const vs::Picture p = readWindow(window);
    // A fatal assertion returns from this helper and not from the test that called it, so the test
    // goes on after the failure. It also requires the helper to return void.
    ASSERT_GT(p.width, 0);
    // The samples are the centres of the quarters, away from the seams where stretching may blend
    // neighbours. A 320 x 240 window is read at x = 80 and 240, y = 60 and 180.
    const int xs[2] = {p.width / 4, p.width * 3 / 4};
    const int ys[2] = {p.height / 4, p.height * 3 / 4};
    for (int i = 0; i < 4; ++i)
        expectColour(p.at(xs[i % 2], ys[i / 2]), q[i], tolerance, what + " quarter " + std::to_string(i));
}

// The context is a copy taken during the draw. Tests read its width and height afterwards and
// leave its pixels alone.
struct DrawCall
{
    PlayWindowHandle window;
    int user;
    vs::DeviceContext context;
};

// Records each draw and marks the drawable's top-left pixel pure magenta.
class DrawRecorder : public ISFVideoRenderCallback
{
public:
    // The renderers pass their drawable as a vs::DeviceContext behind the void pointer. A null
    // pointer is still recorded, with an empty context, so a test can count the call.
    int OnDraw(PlayWindowHandle window, void* deviceContext, int userValue) override
    {
        vs::DeviceContext* dc = static_cast<vs::DeviceContext*>(deviceContext);
        calls.push_back(DrawCall{window, userValue, dc ? *dc : vs::DeviceContext{}});
        if (dc && dc->bits)
        {
            // The three bytes read the same in B, G, R and R, G, B order, so the mark is 0xFF00FF
            // either way. It matches none of the test colours.
            dc->bits[0] = 0xFF;
            dc->bits[1] = 0;
            dc->bits[2] = 0xFF;
        }
        return 1;
    }
    std::vector<DrawCall> calls;
};

class VideoRenderTest : public ::testing::Test
{
protected:
    // The window is 320 x 240, from (100, 100) to (420, 340). Tests rely on that size when they
    // check back surfaces and work out sample points.
    void SetUp() override
    {
        useLibraryFolder();
        vs::ResetSettings();
        window = vs::CreateWindow(vs::Rect{100, 100, 420, 340});
    }
    // Runs after the test body's locals are gone, so renderers declared there are destroyed before
    // their windows. It also runs when a fatal assertion ends the body early, which keeps
    // simulated faults from reaching the next test.
    void TearDown() override
    {
        vs::ResetSettings();
        for (vs::WindowHandle w : {window, other})
            if (w)
                vs::DestroyWindow(w);
    }

    vs::WindowHandle window = 0;
    // Zero means no window. A test that needs a second one stores it here, and TearDown destroys
    // it.
    vs::WindowHandle other = 0;
};

// Four different colours, so a mirrored, flipped or shifted picture fails in at least one quarter.
const Yuv kQuarters[4] = {kRed, kGreen, kBlue, kWhite};

// ---------------------------------------------------------------------------------------------
// Choice of renderer

TEST_F(VideoRenderTest, AutomaticTypeFallsBackFromDirectDrawToDirect3DToGdi)
{
    // Each case breaks the simulated machine a little further, and the expected type is the first
    // one that still works. The log text, where given, comes from the last renderer that was tried
    // and refused.
    struct
    {
        const char* name;
        std::function<void()> machine;
        int type;
        const std::type_info& render;
        const char* log;
    } cases[] = {
        {"everything works", [] {}, RENDER_DDRAW, typeid(CDDrawRender), nullptr},
        {"no FOURCC blits",
         [] {
             vs::AdapterSettings a;
             a.caps.fourccBlt = false;
             vs::SetAdapterSettings(0, a);
         },
         RENDER_D3D, typeid(CD3DRender), "CDDrawRender Check Caps Failed."},
        {"no 2D device, no 3D runtime",
         [] {
             vs::AdapterSettings a;
             a.displayFails = true;
             vs::SetAdapterSettings(0, a);
             vs::SetRuntime3DMissing(true);
         },
         RENDER_GDI, typeid(CGDIRender), "Direct3DCreate9 Failed."},
    };
    for (const auto& c : cases)
    {
        // Settings outlive an iteration, so without this reset one case's faults would add to
        // those of the next.
        vs::ResetSettings();
        c.machine();
        // The capture has to exist before the renderer does, because the choice and its failure
        // messages come before the first picture.
        MediaKit::LogCapture log;
        Media::CVideoRender render;
        ASSERT_EQ(render.SetRegion(window, DISPLAY_REGION_MAIN, nullptr), 0);
        // No picture has been rendered yet, so this pins the automatic choice to SetRegion.
        EXPECT_EQ(render.GetRenderType(), c.type) << c.name;
        // Must be fatal: typeid on a dereferenced null pointer throws in the next check.
        ASSERT_NE(render.GetRegionRender(DISPLAY_REGION_MAIN), nullptr) << c.name;
        EXPECT_EQ(typeid(*render.GetRegionRender(DISPLAY_REGION_MAIN)), c.render) << c.name;
        if (c.log)
        {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
        OwnPicture picture = quarters(64, 48, kQuarters);
        EXPECT_EQ(render.Render(&picture.picture, DISPLAY_REGION_MAIN), 0) << c.name;
        // GDI is allowed one step more of rounding error per channel than the other two.
        expectQuarters(window, kQuarters, c.type == RENDER_GDI ? 3 : 2, c.name);
    }
}

TEST_F(VideoRenderTest, APictureIsRefusedWithoutWindowSizeOrRenderer)
{
    Media::CVideoRender render;
    OwnPicture picture = quarters(64, 48, kQuarters);
    EXPECT_EQ(render.Render(&picture.picture, 0), -1) << "no window";
    render.SetRegion(window, DISPLAY_REGION_MAIN, nullptr);
    EXPECT_EQ(render.Render(nullptr, 0), -1);
    EXPECT_EQ(render.Render(&picture.picture, 0), 0);
    OwnPicture empty = quarters(64, 48, kQuarters);
    // The planes stay valid and just the luma width is cleared, so the refusal must come from the
    // size check.
    empty.picture.widths[0] = 0;
    EXPECT_EQ(render.Render(&empty.picture, 0), -1);
    int w = 0, h = 0;
    // The size still belongs to the last accepted picture. The null picture and the empty one were
    // refused without disturbing it.
    render.GetLastPictureSize(&w, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    // The window is still set here, so what refuses the picture is the lack of a renderer.
    render.SetRenderType(RENDER_NONE);
    EXPECT_EQ(render.Render(&picture.picture, 0), -1);
}

TEST_F(VideoRenderTest, AFixedTypeThatCannotBeMadeIsTriedWithEachPicture)
{
    // The runtime goes missing before the region is set, so no Direct3D renderer can be left over
    // from an earlier success.
    vs::SetRuntime3DMissing(true);
    Media::CVideoRender render;
    render.SetRenderType(RENDER_D3D);
    render.SetRegion(window, DISPLAY_REGION_MAIN, nullptr);
    OwnPicture picture = quarters(64, 48, kQuarters);
    // A renderer that cannot be made gives -2, apart from the -1 for a missing window or a bad
    // picture. The second call shows that a failure neither sticks nor changes the answer.
    EXPECT_EQ(render.Render(&picture.picture, 0), -2);
    EXPECT_EQ(render.Render(&picture.picture, 0), -2);
    vs::SetRuntime3DMissing(false);
    // The next picture alone brings the renderer up, with no new SetRegion. The type check after
    // it shows that a fixed type does not fall back to another.
    EXPECT_EQ(render.Render(&picture.picture, 0), 0);
    EXPECT_EQ(render.GetRenderType(), RENDER_D3D);
}

// ---------------------------------------------------------------------------------------------
// What each renderer shows

TEST_F(VideoRenderTest, EachRendererAndSurfaceFormatShowsThePicture)
{
    struct
    {
        int type;
        vs::Format format;
    } cases[] = {
        {RENDER_DDRAW, vs::FORMAT_UYVY}, {RENDER_DDRAW, vs::FORMAT_YUY2}, {RENDER_DDRAW, vs::FORMAT_YV12},
        {RENDER_D3D, vs::FORMAT_YV12},   {RENDER_D3D, vs::FORMAT_YUY2},   {RENDER_D3D, vs::FORMAT_UYVY},
        {RENDER_GDI, vs::FORMAT_RGB32},
    };
    for (const auto& c : cases)
    {
        // The lists for display, offscreen and conversion are all narrowed to one format, so a
        // renderer cannot pick another that happens to work. The settings are replaced whole in
        // each round, which makes a reset needless here.
        vs::AdapterSettings a;
        a.displayFormats = {c.format};
        a.offscreenFormats = {c.format};
        a.conversionFormats = {c.format};
        vs::SetAdapterSettings(0, a);
        Media::CVideoRender render;
        render.SetRenderType(c.type);
        render.SetRegion(window, DISPLAY_REGION_MAIN, nullptr);
        // A picture of odd width, stretched over a larger window.
        OwnPicture picture = quarters(90, 60, kQuarters);
        ASSERT_EQ(render.Render(&picture.picture, 0), 0) << c.type << " " << vs::FormatName(c.format);
        if (c.type == RENDER_DDRAW)
        {
            // The downcast is sound because the type was fixed above, and a fixed type is not
            // swapped for another class.
            EXPECT_EQ(static_cast<CDDrawRender*>(render.GetRegionRender(0))->GetSurfaceFormat(), c.format);
        }
        if (c.type == RENDER_D3D)
        {
            EXPECT_EQ(static_cast<CD3DRender*>(render.GetRegionRender(0))->GetSurfaceFormat(), c.format);
        }
        expectQuarters(window, kQuarters, 3, std::to_string(c.type) + " " + vs::FormatName(c.format));
    }
}

// Packed surfaces: every pixel's own luma and its pair's chroma in the format's byte order, at
// widths around the sixteen-pixel steps and odd ones, and nothing written past the row.
TEST(SurfaceCopy, PackedFormatsKeepEveryPixelInItsPlace)
{
    for (vs::Format format : {vs::FORMAT_YUY2, vs::FORMAT_UYVY})
        for (int width : {1, 2, 15, 16, 17, 31, 32, 33, 90, 101})
        {
            // With an odd height the last row has no partner: y = 4 reads chroma row 2 alone.
            const int height = 5;
            OwnPicture picture(width, height, 0, 0, 0);
            // The seed comes from the width, so a failure repeats exactly. Unsigned arithmetic
            // wraps by definition.
            uint32_t seed = uint32_t(width) * 2654435761u;
            // The top byte of the generator is used because the low bits of such a sequence repeat
            // after short periods.
            for (Bytes& plane : picture.planes)
                for (uint8_t& b : plane)
                    b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
            // Two pixels share four bytes and an odd last pixel still takes a whole pair. Width 17
            // gives 9 pairs, 36 bytes, plus 12 spare bytes to catch overruns: pitch 48.
            const int32_t pitch = ((width + 1) / 2) * 4 + 12;
            Bytes surface(size_t(pitch) * size_t(height), 0xEE);
            ASSERT_TRUE(copyPictureToSurface(format, &picture.picture, surface.data(), pitch, width, height));
            const bool yuy2 = format == vs::FORMAT_YUY2;
            const std::string what = std::string(vs::FormatName(format)) + " width " + std::to_string(width);
            for (int y = 0; y < height; ++y)
            {
                const uint8_t* row = surface.data() + size_t(y) * size_t(pitch);
                for (int x = 0; x < width; ++x)
                {
                    const uint8_t* pair = row + 4 * (x / 2);
                    const uint8_t luma = picture.planes[0][size_t(y) * size_t(picture.picture.strides[0]) + size_t(x)];
                    const size_t c = size_t(y / 2) * size_t(picture.picture.strides[1]) + size_t(x / 2);
                    // YUY2 stores Y U Y V and UYVY stores U Y V Y. For x = 5 the pair starts at
                    // byte 8 and the luma sits at byte 10 in YUY2, 11 in UYVY. At odd widths the
                    // unused second luma of the last pair is not checked.
                    ASSERT_EQ(pair[(yuy2 ? 0 : 1) + 2 * (x % 2)], luma) << what << " luma " << x << "," << y;
                    ASSERT_EQ(pair[yuy2 ? 1 : 0], picture.planes[1][c]) << what << " U " << x << "," << y;
                    ASSERT_EQ(pair[yuy2 ? 3 : 2], picture.planes[2][c]) << what << " V " << x << "," << y;
                }
                // The spare bytes must still hold the fill value. At width 1 the pixels take bytes
                // 0 to 3, and bytes 4 to 15 are checked.
                for (int b = ((width + 1) / 2) * 4; b < pitch; ++b)
                    ASSERT_EQ(row[b], 0xEE) << what << " past the row, byte " << b;
            }
        }
}

TEST_F(VideoRenderTest, GdiConvertsMidGreyAndEveryColumn)
{
    OwnPicture grey(13, 4, 128, 128, 128);
    std::vector<uint8_t> rgb(size_t(CGDIRender::RowPitch(13)) * 4, 0);
    std::vector<uint8_t> line(13 * 3 + 4);
    CGDIRender::ConvertPicture(&grey.picture, rgb.data(), CGDIRender::RowPitch(13), line.data());
    // Neutral chroma leaves luma alone to decide: 1.164 * (128 - 16) = 130.4, so each of the 39
    // colour bytes in a row is 130. Padding after them is not checked.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 13 * 3; ++x)
            ASSERT_EQ(rgb[size_t(y) * size_t(CGDIRender::RowPitch(13)) + size_t(x)], 130) << "row " << y << " byte " << x;
    // Rows are stored bottom-up: a bright last row comes first.
    OwnPicture ramp(13, 4, 16, 128, 128);
    for (int x = 0; x < 13; ++x)
        ramp.set(x, 3, 235);
    CGDIRender::ConvertPicture(&ramp.picture, rgb.data(), CGDIRender::RowPitch(13), line.data());
    // Byte 36 starts column 12, the last of 13, so the tail of the row is covered too. Luma 235
    // gives 254.9, stored as 255, and luma 16 gives 0 in the row that follows.
    EXPECT_EQ(rgb[12 * 3], 255);
    EXPECT_EQ(rgb[size_t(CGDIRender::RowPitch(13)) + 12 * 3], 0);
}

TEST_F(VideoRenderTest, GdiWithoutWindowDrawsNothing)
{
    MediaKit::LogCapture log;
    CGDIRender gdi;
    OwnPicture picture = quarters(64, 48, kQuarters);
    // Having no window is no error and returns 0, while a missing device context or bitmap returns
    // 8. The three messages differ, so one capture can serve them all without an earlier line
    // satisfying a later check.
    EXPECT_EQ(gdi.Render(&picture.picture, nullptr), 0);
    EXPECT_TRUE(log.contains("GDI Render Failed, hWnd is NULL."));
    vs::SetGdiSettings(vs::GdiSettings{true, false, false});
    gdi.SetWindow(window);
    EXPECT_EQ(gdi.Render(&picture.picture, nullptr), 8);
    EXPECT_TRUE(log.contains("GDI Render Failed, hDC is NULL."));
    vs::SetGdiSettings(vs::GdiSettings{false, false, true});
    EXPECT_EQ(gdi.Render(&picture.picture, nullptr), 8);
    EXPECT_TRUE(log.contains("GDI Render Failed, hBitMap is NULL."));
    EXPECT_EQ(vs::PresentCount(window), 0u);
}

// ---------------------------------------------------------------------------------------------
// Regions

TEST_F(VideoRenderTest, ARegionShowsItsPartAndKeepsItsRenderer)
{
    Media::CVideoRender render;
    render.SetRegion(window, DISPLAY_REGION_MAIN, nullptr);
    other = vs::CreateWindow(vs::Rect{500, 100, 660, 220});
    // The two rectangles split the 64-pixel picture at x = 32, exactly where the red and blue
    // halves meet, so each should show a single colour.
    const PlayRect left{0, 0, 32, 48}, right{32, 0, 64, 48};
    ASSERT_EQ(render.SetRegion(other, 3, &left), 0);
    // Kept to compare addresses: a new rectangle for an open region must not replace its renderer.
    ISFVideoRender* made = render.GetRegionRender(3);
    ASSERT_NE(made, nullptr);
    const Yuv halves[4] = {kRed, kBlue, kRed, kBlue};
    OwnPicture picture = quarters(64, 48, halves);
    // Rendering the main region also feeds region 3, which cuts its own part out of the same
    // picture.
    ASSERT_EQ(render.Render(&picture.picture, 0), 0);
    const Yuv allRed[4] = {kRed, kRed, kRed, kRed};
    expectQuarters(other, allRed, 3, "left half");
    ASSERT_EQ(render.SetRegion(other, 3, &right), 0);
    EXPECT_EQ(render.GetRegionRender(3), made);
    ASSERT_EQ(render.Render(&picture.picture, 0), 0);
    const Yuv allBlue[4] = {kBlue, kBlue, kBlue, kBlue};
    expectQuarters(other, allBlue, 3, "right half");
    expectQuarters(window, halves, 3, "the main window shows all");
    // A closed region shows nothing more.
    ASSERT_EQ(render.CloseRegion(3), 0);
    EXPECT_EQ(render.GetRegionRender(3), nullptr);
    // The window itself stays open after its region is closed, so its count of presents can prove
    // that nothing more arrives.
    const uint64_t shown = vs::PresentCount(other);
    render.Render(&picture.picture, 0);
    EXPECT_EQ(vs::PresentCount(other), shown);
}

TEST_F(VideoRenderTest, TheSecondFisheyePictureGoesOnlyToRegion16)
{
    Media::CVideoRender render;
    render.SetRegion(window, DISPLAY_REGION_MAIN, nullptr);
    other = vs::CreateWindow(vs::Rect{500, 100, 660, 220});
    ASSERT_EQ(render.SetRegion(other, DISPLAY_REGION_SECOND, nullptr), 0);
    OwnPicture main = quarters(64, 48, kQuarters);
    const Yuv green[4] = {kGreen, kGreen, kGreen, kGreen};
    OwnPicture second = quarters(64, 48, green);
    // Region 16 is left out of the main picture, unlike region 3 in the test above. The counts
    // after each call show that neither picture reaches the other's window.
    ASSERT_EQ(render.Render(&main.picture, DISPLAY_REGION_MAIN), 0);
    EXPECT_EQ(vs::PresentCount(window), 1u);
    EXPECT_EQ(vs::PresentCount(other), 0u);
    ASSERT_EQ(render.Render(&second.picture, DISPLAY_REGION_SECOND), 0);
    EXPECT_EQ(vs::PresentCount(window), 1u);
    EXPECT_EQ(vs::PresentCount(other), 1u);
    expectQuarters(other, green, 3, "region 16");
}

TEST_F(VideoRenderTest, OutsideRenderChecksTheRegion)
{
    MediaKit::LogCapture log;
    Media::CVideoRender render;
    // Here 0 is the refusal and 1 the acceptance, the reverse of the calls that return 0 for
    // success. Region 2 is accepted although it was never set up.
    EXPECT_EQ(render.OutsideRender(17, 0, 0, 10, 10), 0);
    EXPECT_TRUE(log.contains("nRegionNum Wrong!"));
    EXPECT_EQ(render.OutsideRender(2, 0, 0, 10, 10), 1);
}

TEST_F(VideoRenderTest, DrawCallbacksSeeTheirRegionAndDrawOnThePicture)
{
    for (int type : {RENDER_DDRAW, RENDER_D3D, RENDER_GDI})
    {
        // Declared before the renderer so that it is destroyed after it; the renderer holds a
        // pointer to the recorder.
        DrawRecorder recorder;
        Media::CVideoRender render;
        render.SetRenderType(type);
        render.SetRegion(window, DISPLAY_REGION_MAIN, nullptr);
        vs::WindowHandle fifth = vs::CreateWindow(vs::Rect{500, 100, 660, 220});
        ASSERT_EQ(render.SetRegion(fifth, 5, nullptr), 0);
        ASSERT_EQ(render.SetRegionCallback(&recorder, 5), 0);
        OwnPicture picture = quarters(64, 48, kQuarters);
        ASSERT_EQ(render.Render(&picture.picture, 0), 0) << type;
        // Two regions were drawn but one call arrived, since the callback belongs to region 5
        // alone. The region number comes back as the user value.
        ASSERT_EQ(recorder.calls.size(), 1u) << type;
        EXPECT_EQ(recorder.calls[0].window, fifth);
        EXPECT_EQ(recorder.calls[0].user, 5);
        EXPECT_EQ(readWindow(fifth).at(0, 0) & 0xFFFFFF, 0xFF00FFu) << "drawn before it was shown, type " << type;
        EXPECT_NE(readWindow(window).at(0, 0) & 0xFFFFFF, 0xFF00FFu);
        // Without the callback nothing more is drawn.
        render.SetRegionCallback(nullptr, 5);
        render.Render(&picture.picture, 0);
        EXPECT_EQ(recorder.calls.size(), 1u);
        // The regions let go of the window before it is destroyed. This window is local to the
        // loop, so TearDown does not know of it.
        render.CloseAll();
        vs::DestroyWindow(fifth);
    }
}

// ---------------------------------------------------------------------------------------------
// DirectDraw: screens, minimised windows, lost surfaces, the back surface

TEST_F(VideoRenderTest, DirectDrawFollowsTheWindowAcrossScreens)
{
    vs::SetMonitors({vs::Rect{0, 0, 1920, 1080}, vs::Rect{1920, 0, 3840, 1080}});
    CDDrawRender dd;
    dd.Init();
    ASSERT_EQ(dd.SetWindow(window), 0);
    OwnPicture picture = quarters(64, 48, kQuarters);
    ASSERT_EQ(dd.Render(&picture.picture, nullptr), 0);
    // Counted after the first picture, so a display made by either SetWindow or Render is already
    // included.
    const uint64_t made = vs::GetStatistics().displaysCreated;
    ASSERT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_EQ(vs::GetStatistics().displaysCreated, made);
    // The size stays 320 x 240 and just the screen changes, from the first to the one starting at
    // x = 1920. A new set-up can therefore not be put down to resizing.
    vs::MoveWindow(window, vs::Rect{2000, 100, 2320, 340});
    ASSERT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_EQ(vs::GetStatistics().displaysCreated, made + 1) << "set up again on the second screen";
    expectQuarters(window, kQuarters, 3, "on the second screen");
}

TEST_F(VideoRenderTest, DirectDrawSkipsMinimisedWindowsAndComesBackFromLostSurfaces)
{
    CDDrawRender dd;
    dd.Init();
    ASSERT_EQ(dd.SetWindow(window), 0);
    OwnPicture picture = quarters(64, 48, kQuarters);
    ASSERT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_EQ(vs::PresentCount(window), 1u);
    vs::MinimizeWindow(window, true);
    // A minimised window counts as success with nothing to do, so callers see no error while it
    // lasts.
    EXPECT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_EQ(vs::PresentCount(window), 1u) << "nothing drawn";
    vs::MinimizeWindow(window, false);
    ASSERT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_EQ(vs::PresentCount(window), 2u);

    vs::LoseSurfaces(false); // restored in place
    const uint64_t made = vs::GetStatistics().displaysCreated;
    // Surfaces that can be restored cost no picture: the same call restores them and presents,
    // taking the count to 3.
    EXPECT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_EQ(vs::GetStatistics().displaysCreated, made);
    EXPECT_EQ(vs::PresentCount(window), 3u);
    vs::LoseSurfaces(true); // only a new set-up helps
    // The call succeeds and sets up anew, but this call and the next add one present between them,
    // from 3 to 4. Callers must not take 0 to mean that the picture was shown.
    EXPECT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_EQ(vs::GetStatistics().displaysCreated, made + 1);
    ASSERT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_EQ(vs::PresentCount(window), 4u);
}

TEST_F(VideoRenderTest, DirectDrawMakesABackSurfaceOnlyForACallback)
{
    DrawRecorder recorder;
    CDDrawRender dd;
    dd.Init();
    ASSERT_EQ(dd.SetWindow(window), 0);
    OwnPicture picture = quarters(64, 48, kQuarters);
    dd.Render(&picture.picture, nullptr);
    EXPECT_FALSE(dd.HasBackSurface());
    // The back surface is checked after the next Render and not after this call, and the same
    // holds when the callback is removed below.
    dd.SetCallback(&recorder, 7);
    ASSERT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_TRUE(dd.HasBackSurface());
    ASSERT_EQ(recorder.calls.size(), 1u);
    // The window's 320 x 240 and not the picture's 64 x 48, so callbacks draw in window
    // coordinates.
    EXPECT_EQ(recorder.calls[0].context.width, 320) << "the back surface has the window's size";
    EXPECT_EQ(recorder.calls[0].context.height, 240);
    dd.SetCallback(nullptr, 0);
    ASSERT_EQ(dd.Render(&picture.picture, nullptr), 0);
    EXPECT_FALSE(dd.HasBackSurface());
    EXPECT_EQ(recorder.calls.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Direct3D: sizes, lost devices, source rectangles, formats

TEST_F(VideoRenderTest, Direct3DFollowsPictureAndWindowSizes)
{
    CD3DRender d3d;
    d3d.Init();
    ASSERT_EQ(d3d.SetWindow(window), 0);
    // Taken after SetWindow, so devices made up to then are not counted against the pictures.
    const uint64_t made = vs::GetStatistics().devicesCreated;
    OwnPicture hd = quarters(1280, 720, kQuarters);
    ASSERT_EQ(d3d.Render(&hd.picture, nullptr), 0);
    EXPECT_EQ(vs::GetStatistics().devicesCreated, made + 1) << "made anew at 1280 x 720";
    ASSERT_EQ(d3d.Render(&hd.picture, nullptr), 0);
    EXPECT_EQ(vs::GetStatistics().devicesCreated, made + 1);
    // Grows the window to 640 x 480 with the same picture, which separates the window's effect on
    // the device from the picture's.
    vs::MoveWindow(window, vs::Rect{100, 100, 740, 580});
    ASSERT_EQ(d3d.Render(&hd.picture, nullptr), 0);
    EXPECT_EQ(vs::GetStatistics().devicesCreated, made + 2) << "the back buffer follows the window";
    EXPECT_EQ(readWindow(window).width, 640);
    expectQuarters(window, kQuarters, 3, "resized");
}

TEST_F(VideoRenderTest, Direct3DSkipsPicturesWhileLostAndRemakesWhenItMay)
{
    CD3DRender d3d;
    d3d.Init();
    ASSERT_EQ(d3d.SetWindow(window), 0);
    OwnPicture picture = quarters(720, 576, kQuarters);
    ASSERT_EQ(d3d.Render(&picture.picture, nullptr), 0);
    // Taken after the first picture, so a remake for the 720 x 576 size is already in the count.
    const uint64_t made = vs::GetStatistics().devicesCreated;
    vs::SetDeviceState(vs::VS_DEVICE_LOST);
    MediaKit::LogCapture log;
    EXPECT_EQ(d3d.Render(&picture.picture, nullptr), -1);
    EXPECT_EQ(d3d.Render(&picture.picture, nullptr), -1);
    // The text must match the renderer's message letter for letter, so the two have to change
    // together.
    EXPECT_TRUE(log.contains("ETestCooperativeLeval returned D3DERR_DEVICELOST"));
    EXPECT_EQ(vs::GetStatistics().devicesCreated, made) << "no new device while lost";
    EXPECT_EQ(vs::PresentCount(window), 1u);
    vs::SetDeviceState(vs::VS_DEVICE_NOT_RESET);
    // Once a reset is allowed, one call both makes the new device and shows its picture.
    EXPECT_EQ(d3d.Render(&picture.picture, nullptr), 0);
    EXPECT_EQ(vs::GetStatistics().devicesCreated, made + 1);
    EXPECT_EQ(vs::PresentCount(window), 2u);
}

TEST_F(VideoRenderTest, Direct3DRaisesOddRectangleValuesInTheRegion)
{
    Media::CVideoRender render;
    render.SetRenderType(RENDER_D3D);
    const PlayRect odd{1, 1, 101, 51};
    render.SetRegion(window, DISPLAY_REGION_MAIN, &odd);
    OwnPicture picture = quarters(200, 100, kQuarters);
    ASSERT_EQ(render.Render(&picture.picture, 0), 0);
    // Read after Render, which writes the raised values back into the region. Each odd edge moves
    // up by one, so the part keeps its size of 100 x 50.
    const PlayRect now = render.GetRegionRect(0);
    EXPECT_EQ(now.left, 2);
    EXPECT_EQ(now.top, 2);
    EXPECT_EQ(now.right, 102);
    EXPECT_EQ(now.bottom, 52);
    // (2, 2)-(102, 52) of a picture whose quarters meet at (100, 50): mostly the top left.
    expectColour(readWindow(window).at(20, 20), kRed, 3, "top left");
}

TEST_F(VideoRenderTest, Direct3DWithoutAUsableSurfaceFormatFails)
{
    vs::AdapterSettings a;
    a.conversionFormats = {};
    vs::SetAdapterSettings(0, a);
    MediaKit::LogCapture log;
    CD3DRender d3d;
    d3d.Init();
    // The result names the step that failed: -2 capabilities, -3 display mode, -4 device, -5
    // surface. Every case starts from fresh default settings, so a single step is broken at a
    // time.
    EXPECT_EQ(d3d.Create(window, 720, 576), -5);
    EXPECT_TRUE(log.contains("D3D CreateMainSurface Failed."));
    a = vs::AdapterSettings();
    // Hardware and reference capabilities are both switched off, so neither can stand in for the
    // other.
    a.hardwareCaps = a.referenceCaps = false;
    vs::SetAdapterSettings(0, a);
    EXPECT_EQ(d3d.Create(window, 720, 576), -2);
    a = vs::AdapterSettings();
    a.displayModeFails = true;
    vs::SetAdapterSettings(0, a);
    EXPECT_EQ(d3d.Create(window, 720, 576), -3);
    a = vs::AdapterSettings();
    a.createDeviceFails = true;
    vs::SetAdapterSettings(0, a);
    EXPECT_EQ(d3d.Create(window, 720, 576), -4);
}

// ---------------------------------------------------------------------------------------------
// The fast hardware engine with its surface renderer

TEST_F(VideoRenderTest, FastEngineDecodesIntoTheWindow)
{
    TempDir dir;
    const std::string path = dir.file("a.h264");
    // One second at 25 frames a second, without B-frames, so pictures come out in the order they
    // go in. The loop below counts on a picture for each packet.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx264 -bf 0 -pix_fmt yuv420p -f h264 '" +
                       path + "'"));
    const Packets packets = readPackets(path);
    ASSERT_FALSE(packets.frames.empty());
    // The pool is declared before the decoder and the renderer, so its buffers outlive both.
    BufferPool buffers(packets.width, packets.height);
    Media::CVideoDecode front;
    ASSERT_EQ(front.SetDecodeEngine(DECODE_HW_FAST), 1);
    front.SetResolution(packets.width, packets.height);
    Media::CVideoRender render;
    // The fast renderer is paired with the fast engine chosen above, whose decoded pictures go to
    // it unchanged.
    render.SetRenderType(RENDER_D3D_FAST);
    render.SetRegion(window, DISPLAY_REGION_MAIN, nullptr);
    EXPECT_EQ(render.Refresh(), -1) << "nothing shown yet";
    VideoDecodeInfo* info = new VideoDecodeInfo();
    for (const Bytes& f : packets.frames)
    {
        // Each frame gets the next entry of the pool as its target, while the one info object is
        // reused throughout.
        RefFrameEntry* ref = buffers.next();
        DEC_INPUT_PARAM input{ref, f.data(), int32_t(f.size()), 1, 1, kDecodeNormalSpeed, 0};
        DecodedPicture picture{};
        ASSERT_GT(front.DecodeEx(&input, 2, &picture, info), 0);
        ASSERT_EQ(render.Render(&picture, 0), 0);
    }
    delete info;
    EXPECT_EQ(vs::PresentCount(window), packets.frames.size());
    // Refresh shows the last picture again without a new one being passed in, so the count grows
    // by exactly one.
    EXPECT_EQ(render.Refresh(), 1);
    EXPECT_EQ(vs::PresentCount(window), packets.frames.size() + 1);
    // testsrc2's picture is not black.
    const vs::Picture shown = readWindow(window);
    EXPECT_NE(shown.at(shown.width / 2, shown.height / 2) & 0xFFFFFF, 0u);
}

} // namespace
