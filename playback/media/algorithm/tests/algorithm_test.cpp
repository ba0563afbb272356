/*
 * Checks the picture algorithms and the post processor on small pictures whose results can be
 * worked out by hand or produced by ffmpeg. Holder tests usually start a slot, set its parameters,
 * point a copy of the input descriptor at a work buffer with GetFreeBuffer, run Process and probe
 * single luma samples. The copy matters, because Process may point it back at the input when there
 * is nothing to do. Rotation and field tests compare whole pictures with the stride padding
 * removed. Success values differ: the split start, colour adjustment and post processing report 1,
 * while Process and the other starts report 0.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "AlgorithmLibs.h"
#include "MediaTestKit.h"
#include "PostProcess.h"
#include "VideoAlgorithm.h"

using namespace Vidrel;
using MediaTestKit::OwnPicture;

namespace {

class AlgorithmTest : public ::testing::Test
{
protected:
    // Runs once before the suite's first test, so the library folder is chosen before a test
    // creates a holder or post processor.
    static void SetUpTestSuite() { MediaTestKit::useLibraryFolder(); }
};

// Steps by the stride, not the width, so it reads input and output pictures alike. The position is
// not checked against the picture size.
uint8_t lumaAt(const DecodedPicture& p, int x, int y) { return p.planes[0][size_t(y) * p.strides[0] + x]; }

} // namespace

TEST_F(AlgorithmTest, SplitViewLayoutsAndFallbacks)
{
    // Left half dark, right half bright.
    OwnPicture in(350, 288, 50, 128, 128);
    for (int y = 0; y < 288; ++y)
        for (int x = 175; x < 350; ++x)
            in.set(x, y, 200);
    CVideoAlgorithmHolder holder;
    // Layout 6 is refused with 0 and leaves the slot empty; for this slot 1 means started.
    EXPECT_EQ(0, holder.Start(ALGORITHM_SPLIT, 6, 0, 0));
    EXPECT_EQ(0, holder.IsStart(ALGORITHM_SPLIT));
    ASSERT_EQ(1, holder.Start(ALGORITHM_SPLIT, 1, 0, 0));
    ASSERT_EQ(1, holder.IsStart(ALGORITHM_SPLIT));
    // Odd values are lowered to even ones.
    const PlayRect regions[3] = {{0, 0, 101, 101}, {250, 0, 350, 100}, {0, 188, 100, 288}};
    ASSERT_EQ(0, holder.SplitProc(regions));
    DecodedPicture out = in.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&out));
    // A different address shows that GetFreeBuffer redirected the copy, while the input descriptor
    // keeps its own planes.
    ASSERT_NE(in.picture.planes[0], out.planes[0]);
    ASSERT_EQ(0, holder.Process(ALGORITHM_SPLIT, &in.picture, &out));
    // The output is a two by two grid cut at y = 144 and x = 174, which is 350 / 2 = 175 lowered
    // to even. In the first cell x = 20 comes from 20 * 350 / 174 = 40.2, left of the bright half
    // that begins at 175, and x = 150 comes from 301.7, right of it.
    struct Probe
    {
        int x, y;
        uint8_t luma;
    } probes[] = {
        {20, 70, 50},    // whole picture in (0, 0, 174, 144): its left half
        {150, 70, 200},  // and its right half
        {260, 70, 50},   // region 0 in (174, 0, 350, 144)
        {80, 220, 200},  // region 1 in (0, 144, 174, 288)
        {260, 220, 50},  // region 2 in (174, 144, 350, 288)
    };
    for (const Probe& p : probes)
        EXPECT_EQ(p.luma, lumaAt(out, p.x, p.y)) << p.x << "," << p.y;

    // A region outside the picture: the picture passes unchanged.
    const PlayRect outside[3] = {{0, 0, 100, 100}, {250, 0, 352, 100}, {0, 188, 100, 288}};
    // SplitProc accepts the right edge 352 although the picture is 350 wide; the effect shows in
    // Process.
    ASSERT_EQ(0, holder.SplitProc(outside));
    DecodedPicture same = in.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&same));
    ASSERT_EQ(0, holder.Process(ALGORITHM_SPLIT, &in.picture, &same));
    // The picture is passed on by pointing the descriptor back at the input planes, so a caller
    // must read the result through the descriptor, not through the work buffer's address.
    EXPECT_EQ(in.picture.planes[0], same.planes[0]);
    EXPECT_EQ(0, holder.Stop(ALGORITHM_SPLIT));
    // The first Stop emptied the slot, so the second finds nothing to stop.
    EXPECT_EQ(-1, holder.Stop(ALGORITHM_SPLIT));
}

TEST_F(AlgorithmTest, WorkBuffersAlternateAwayFromTheInput)
{
    CVideoAlgorithmHolder holder;
    OwnPicture in(64, 48, 80, 128, 128);
    DecodedPicture a = in.picture, b = in.picture, c = in.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&a));
    b = a; // the next algorithm's input is the first output
    // The choice depends on the planes the descriptor holds on entry: b points at the first buffer
    // and gets the second, then c points at the second and gets the first again. Handing back the
    // input's own buffer would make an algorithm overwrite what it is still reading.
    ASSERT_EQ(0, holder.GetFreeBuffer(&b));
    EXPECT_NE(a.planes[0], b.planes[0]);
    c = b;
    ASSERT_EQ(0, holder.GetFreeBuffer(&c));
    EXPECT_EQ(a.planes[0], c.planes[0]);
    // The planes lie in one block. A chroma plane has half the stride and half the lines, so it
    // takes a quarter of the luma size: with a stride of 64, U would start at 3072 and V at 3840.
    const size_t luma = size_t(a.strides[0]) * 48;
    EXPECT_EQ(a.planes[0] + luma, a.planes[1]);
    EXPECT_EQ(a.planes[0] + luma + luma / 4, a.planes[2]);
}

TEST_F(AlgorithmTest, EdgeEnhanceLevelsAndEffect)
{
    // Levels are clamped to the range 0 to 6: 9 becomes 6, -2 becomes 0 and 3 stays.
    struct Case
    {
        int given, used;
    } cases[] = {{9, 6}, {-2, 0}, {3, 3}};
    for (const Case& c : cases)
    {
        CVideoAlgorithmHolder holder;
        ASSERT_EQ(0, holder.Start(ALGORITHM_EDGE_ENHANCE, c.given, 0, 0));
        EXPECT_EQ(c.used, holder.EdgeLevel());
        // A vertical edge gets steeper on both sides, except at level 0.
        OwnPicture in(32, 16, 100, 128, 128);
        for (int y = 0; y < 16; ++y)
            for (int x = 16; x < 32; ++x)
                in.set(x, y, 150);
        DecodedPicture out = in.picture;
        ASSERT_EQ(0, holder.GetFreeBuffer(&out));
        ASSERT_EQ(0, holder.Process(ALGORITHM_EDGE_ENHANCE, &in.picture, &out));
        if (c.used == 0)
            EXPECT_EQ(100, lumaAt(out, 15, 8));
        else
        {
            // Columns 15 and 16 are the two sides of the step from 100 to 150. Sharpening pushes
            // the dark side lower and the bright side higher; the direction is checked, not the
            // amount.
            EXPECT_LT(lumaAt(out, 15, 8), 100);
            EXPECT_GT(lumaAt(out, 16, 8), 150);
        }
        // Column 5 is ten columns from the edge, in a flat area that must stay as it was at every
        // level tested.
        EXPECT_EQ(100, lumaAt(out, 5, 8));
    }
}

TEST_F(AlgorithmTest, DehazeStretchesAndFollowsSizeChanges)
{
    CVideoAlgorithmHolder holder;
    // The strength can be set only on a started algorithm; before Start the call fails.
    EXPECT_EQ(-1, holder.SetDehazeParams(100, 1, 0, 0));
    ASSERT_EQ(0, holder.Start(ALGORITHM_DEHAZE, 64, 48, 0));
    EXPECT_EQ(-1, holder.Start(ALGORITHM_DEHAZE, 64, 48, 0)); // already started
    ASSERT_EQ(0, holder.SetDehazeParams(100, 1, 0, 0));
    // The algorithm was started for 64 by 48, so it must hear of the new size before it gets a 32
    // by 16 picture.
    ASSERT_EQ(0, holder.OnSizeChange(32, 16, 32));
    OwnPicture in(32, 16, 100, 128, 128);
    // One brighter sample gives the picture a luma range of 100 to 150, so a full stretch maps 100
    // to 0 and 150 to (150 - 100) * 255 / 50 = 255.
    in.set(3, 3, 150);
    DecodedPicture out = in.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&out));
    ASSERT_EQ(0, holder.Process(ALGORITHM_DEHAZE, &in.picture, &out));
    // The strength set before the size change still applies: the full range is used.
    EXPECT_EQ(0, lumaAt(out, 0, 0));
    EXPECT_EQ(255, lumaAt(out, 3, 3));
}

TEST(ColourAdjustTest, HueSaturationBrightnessContrast)
{
    // Neutral is brightness 0, contrast 128, saturation 64 and hue 0. The quarter turn moves U's
    // distance of 100 from the middle value 128 onto V with its sign reversed; 29 is one off the
    // exact 28. The lifted case gives 100 * 256 / 128 + 10 = 210. The last doubles the chroma
    // distances: U reaches 128 + 144 = 272 and is clamped to 255, V reaches 128 - 216 = -88 and is
    // clamped to 0.
    struct Case
    {
        int brightness, contrast, saturation, hue;
        uint8_t y, u, v;
        uint8_t y2, u2, v2;
    } cases[] = {
        {0, 128, 64, 90, 100, 228, 128, 100, 128, 29},   // a quarter turn of hue
        {0, 128, 64, 0, 100, 228, 28, 100, 228, 28},     // neutral: copied
        {10, 256, 64, 0, 100, 128, 128, 210, 128, 128},  // doubled contrast, lifted
        {0, 256, 64, 0, 200, 128, 128, 255, 128, 128},   // clamped
        {0, 128, 128, 0, 100, 200, 20, 100, 255, 0},     // doubled saturation, clamped
    };
    for (const Case& c : cases)
    {
        OwnPicture in(8, 8, c.y, c.u, c.v), out(8, 8, 0, 0, 0);
        ASSERT_EQ(1, adjustColour(&in.picture, &out.picture, c.brightness, c.contrast, c.saturation, c.hue));
        // The input is uniform, so the first sample of each plane can stand for the whole plane.
        EXPECT_EQ(c.y2, out.planes[0][0]) << c.hue;
        EXPECT_EQ(c.u2, out.planes[1][0]) << c.hue;
        EXPECT_EQ(c.v2, out.planes[2][0]) << c.hue;
    }
}

TEST_F(AlgorithmTest, StabilisationUndoesAWholePictureShift)
{
    CVideoAlgorithmHolder holder;
    ASSERT_EQ(0, holder.Start(ALGORITHM_STABLE, 64, 48, 64));
    // Draws the same 20 by 16 block at an offset, so the two pictures differ in nothing but the
    // shift.
    auto drawBlock = [](OwnPicture& p, int shiftX, int shiftY) {
        for (int y = 16; y < 32; ++y)
            for (int x = 20; x < 40; ++x)
                p.set(x + shiftX, y + shiftY, 220);
    };
    OwnPicture first(64, 48, 60, 128, 128), shaken(64, 48, 60, 128, 128);
    drawBlock(first, 0, 0);
    drawBlock(shaken, 3, -2);
    DecodedPicture out = first.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&out));
    // This picture sets the reference position, so it has to be processed before the shaken one.
    ASSERT_EQ(0, holder.Process(ALGORITHM_STABLE, &first.picture, &out));
    // The shaken block covers columns 23 to 42 and rows 14 to 29. Without the correction both (20,
    // 16) and (39, 31) would read the background, 60.
    ASSERT_EQ(0, holder.Process(ALGORITHM_STABLE, &shaken.picture, &out));
    // The bright block is back where the first picture had it.
    EXPECT_EQ(220, lumaAt(out, 20, 16));
    EXPECT_EQ(220, lumaAt(out, 39, 31));
    EXPECT_EQ(60, lumaAt(out, 41, 31));
    EXPECT_EQ(60, lumaAt(out, 20, 14));
}

TEST_F(AlgorithmTest, OverlayBlocksByKey)
{
    CVideoAlgorithmHolder holder;
    // The 7 is the key the block is stored under, and block[5] is the luma it is drawn with.
    // Entries not listed are zero.
    int32_t block[12] = {7, 2, 2, 10, 10, 250};
    EXPECT_EQ(-1, holder.SetIVSEParams(block, 1)); // not started
    ASSERT_EQ(0, holder.Start(ALGORITHM_IVSE, 32, 16, 32));
    // Switching off a key that was not stored fails; the same call further down succeeds because
    // the key is stored by then.
    EXPECT_EQ(-1, holder.SetIVSEParams(block, 0)); // never enabled
    ASSERT_EQ(0, holder.SetIVSEParams(block, 1));
    block[5] = 240; // the same key replaces the block
    ASSERT_EQ(0, holder.SetIVSEParams(block, 1));
    OwnPicture in(32, 16, 30, 128, 128);
    DecodedPicture out = in.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&out));
    ASSERT_EQ(0, holder.Process(ALGORITHM_IVSE, &in.picture, &out));
    EXPECT_EQ(240, lumaAt(out, 2, 2));
    // This point is three pixels inside the block's corner and keeps its 30, so the block is drawn
    // as an outline and not filled.
    EXPECT_EQ(30, lumaAt(out, 5, 5));
    EXPECT_EQ(30, lumaAt(in.picture, 2, 2)); // the input is left as it was
    ASSERT_EQ(0, holder.SetIVSEParams(block, 0));
    ASSERT_EQ(0, holder.Process(ALGORITHM_IVSE, &in.picture, &out));
    // Had the second enable added a block instead of replacing the first, one would be left after
    // a single disable and still show here.
    EXPECT_EQ(30, lumaAt(out, 2, 2));
}

namespace {

// A 4:2:0 picture read from raw bytes as ffmpeg wrote them, with lines longer than the picture.
struct RawPicture : OwnPicture
{
    // The raw bytes have no padding, so the read position advances by the width while the target
    // advances by the stride. For 176 by 144, U begins at byte 25344 and V at 31680. A line that
    // would run past the end of the data is skipped and stays zero.
    RawPicture(int width, int height, const MediaTestKit::Bytes& raw) : OwnPicture(width, height, 0, 0, 0)
    {
        size_t at = 0;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < picture.heights[p]; ++y, at += size_t(picture.widths[p]))
                if (at + size_t(picture.widths[p]) <= raw.size())
                    std::memcpy(&planes[p][size_t(y) * picture.strides[p]], &raw[at], size_t(picture.widths[p]));
    }
};

// A file that cannot be opened gives an empty result, the same as an empty file.
MediaTestKit::Bytes readFile(const std::string& path)
{
    MediaTestKit::Bytes bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb"))
    {
        // An int, because a byte of 255 stored in a char could be mistaken for EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            bytes.push_back(uint8_t(c));
        std::fclose(f);
    }
    return bytes;
}

// The planes of a picture, each line only its width, as ffmpeg writes raw 4:2:0.
MediaTestKit::Bytes packed(const DecodedPicture& p)
{
    // Leaving out the padding lets pictures with different strides be compared byte by byte.
    MediaTestKit::Bytes bytes;
    for (int i = 0; i < 3; ++i)
        for (int y = 0; y < p.heights[i]; ++y)
            bytes.insert(bytes.end(), p.planes[i] + size_t(y) * p.strides[i],
                         p.planes[i] + size_t(y) * p.strides[i] + p.widths[i]);
    return bytes;
}

// ffmpeg's test pattern as one raw 4:2:0 picture, through the given filters.
MediaTestKit::Bytes pattern(const MediaTestKit::TempDir& dir, int width, int height, const std::string& filters)
{
    const std::string out = dir.file("pattern.yuv");
    // The name is the same for each call within a folder, and ffmpeg does not overwrite an
    // existing file unless told to, so the previous picture has to go first.
    std::remove(out.c_str());
    const std::string vf = filters.empty() ? "" : " -vf " + filters;
    // The size is that of the source before the filters: a transposed 176 by 144 comes out as 144
    // by 176. The pattern is generated, so its first frame is the same on each call and filtered
    // and plain runs can be compared.
    if (!MediaTestKit::ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                              ":rate=1" + vf + " -frames:v 1 -pix_fmt yuv420p -f rawvideo '" + out + "'"))
        return {};
    return readFile(out);
}

// The unique_ptr takes over the raw pointer and outlives the local factory. A null result is
// passed on, so the tests assert the pointer first.
std::unique_ptr<CPostProcess> postProcess()
{
    CPlayMediaFactory factory;
    return std::unique_ptr<CPostProcess>(factory.CreatePostProcess());
}

} // namespace

TEST_F(AlgorithmTest, RotationMatchesTheOutsideTransform)
{
    MediaTestKit::TempDir dir;
    const int w = 176, h = 144;
    const MediaTestKit::Bytes source = pattern(dir, w, h, "");
    // 176 * 144 * 3 / 2 is 38016 bytes. A failed ffmpeg run gives an empty result and ends the
    // test here, before RawPicture would turn it into a picture of zeros.
    ASSERT_EQ(size_t(w * h * 3 / 2), source.size());
    RawPicture in(w, h, source);
    std::unique_ptr<CPostProcess> pp = postProcess();
    ASSERT_TRUE(pp);
    // Types 1, 2 and 3 turn the picture clockwise by 90, 180 and 270 degrees. The quarter turns
    // swap the sides, so 144 by 176 is expected, with a packed chroma stride of 72.
    struct Case
    {
        int type;
        const char* filters;
        int width, height;
    } cases[] = {
        {1, "transpose=clock", h, w},
        {2, "hflip,vflip", w, h},
        {3, "transpose=cclock", h, w},
    };
    for (const Case& c : cases)
    {
        OwnPicture target(w, h, 0, 0, 0);
        // A copy of the descriptor, because ppRotate changes sizes and strides in it while target
        // keeps its own.
        DecodedPicture out = target.picture;
        ASSERT_EQ(1, pp->ppRotate(&in.picture, &out, c.type)) << c.filters;
        EXPECT_EQ(c.width, out.widths[0]);
        EXPECT_EQ(c.height, out.heights[0]);
        EXPECT_EQ(c.width, out.strides[0]) << "packed";
        EXPECT_EQ(c.width / 2, out.strides[1]);
        EXPECT_TRUE(packed(out) == pattern(dir, w, h, c.filters)) << c.filters;
    }
    OwnPicture target(w, h, 0, 0, 0);
    DecodedPicture out = target.picture;
    EXPECT_EQ(-1, pp->ppRotate(&in.picture, &out, 4));
}

TEST_F(AlgorithmTest, FieldsWeaveBackIntoTheFrame)
{
    MediaTestKit::TempDir dir;
    const int w = 176, h = 144;
    RawPicture frame(w, h, pattern(dir, w, h, ""));
    const MediaTestKit::Bytes expected = packed(frame.picture);
    // Even lines and odd lines as two field pictures.
    DecodedPicture top = frame.picture, bottom = frame.picture;
    // No samples are copied: both fields look into the frame's memory with twice the stride and
    // half the height, and the bottom one starts one line lower. That gives 72 luma and 36 chroma
    // lines each. The frame must outlive both descriptors.
    for (int p = 0; p < 3; ++p)
    {
        top.strides[p] = bottom.strides[p] = frame.picture.strides[p] * 2;
        top.heights[p] = bottom.heights[p] = frame.picture.heights[p] / 2;
        bottom.planes[p] = frame.picture.planes[p] + frame.picture.strides[p];
    }
    std::unique_ptr<CPostProcess> pp = postProcess();
    ASSERT_TRUE(pp);
    // The swapped case puts the odd lines on the even rows, so it must differ from the frame.
    // Without it, a weave that ignored the argument order could pass.
    struct Case
    {
        const char* what;
        const DecodedPicture *first, *second;
        bool same;
    } cases[] = {
        {"in order", &top, &bottom, true},
        {"swapped", &bottom, &top, false},
    };
    for (const Case& c : cases)
    {
        OwnPicture target(w, h, 0, 0, 0);
        DecodedPicture out = target.picture;
        ASSERT_EQ(1, pp->ppInterpolateFields(c.first, c.second, &out)) << c.what;
        EXPECT_EQ(h, out.heights[0]);
        EXPECT_EQ(h / 2, out.heights[1]);
        EXPECT_EQ(c.same, packed(out) == expected) << c.what;
        // The first field's lines are the even lines.
        EXPECT_EQ(0, std::memcmp(out.planes[0] + out.strides[0] * 10, c.first->planes[0] + c.first->strides[0] * 5, w))
            << c.what;
    }
    DecodedPicture shorter = bottom;
    // 70 luma lines against the other field's 72: the pair must be refused and not woven in part.
    shorter.heights[0] -= 2;
    OwnPicture target(w, h, 0, 0, 0);
    DecodedPicture out = target.picture;
    EXPECT_EQ(-1, pp->ppInterpolateFields(&top, &shorter, &out)) << "fields of different sizes";
}

TEST_F(AlgorithmTest, LumaStretchSpreadsTheRangeAndKeepsChroma)
{
    std::unique_ptr<CPostProcess> pp = postProcess();
    ASSERT_TRUE(pp);
    struct Case
    {
        const char* what;
        int outStrideExtra; // the output's lines longer than the input's
    } cases[] = {{"same stride", 0}, {"other stride", 24}};
    for (const Case& c : cases)
    {
        // A dull ramp from 100 to 149 with coloured chroma.
        OwnPicture in(100, 20, 0, 90, 170);
        // Integer division gives neighbouring columns in pairs the same value, which is why the
        // order check below allows equal samples.
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 100; ++x)
                in.set(x, y, uint8_t(100 + x / 2));
        // The second case makes the target 124 wide, so its lines are spaced differently from the
        // input's. The result must still report the input's width of 100.
        OwnPicture target(100 + c.outStrideExtra, 20, 0, 0, 0);
        DecodedPicture out = target.picture;
        ASSERT_EQ(1, pp->ppStretchLuma(&in.picture, &out)) << c.what;
        EXPECT_EQ(100, out.widths[0]);
        // The ends are checked with a margin, so the stretch need not reach 0 and 255 exactly.
        EXPECT_LE(lumaAt(out, 0, 5), 20) << c.what;
        EXPECT_GE(lumaAt(out, 99, 5), 230) << c.what;
        for (int x = 1; x < 100; ++x)
            ASSERT_LE(lumaAt(out, x - 1, 7), lumaAt(out, x, 7)) << c.what << " order kept at " << x;
        // Chroma is 50 by 10 here, so row 9, column 49 is the last sample, where an error in line
        // spacing would have added up the most.
        EXPECT_EQ(90, out.planes[1][out.strides[1] * 9 + 49]) << c.what;
        EXPECT_EQ(170, out.planes[2][out.strides[2] * 9 + 49]) << c.what;
    }
}

namespace {

// A lens picture: the inscribed circle's four quarters in four lumas, counted clockwise from the
// right (the picture's y grows downwards), and bright spots at chosen places.
OwnPicture lensPicture(int size)
{
    OwnPicture p(size, size, 0, 128, 128);
    const double c = size / 2.0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
            // The half moves to the pixel's centre. With size 128 the middle is 64, so column 63
            // gives -0.5 and column 64 gives 0.5, and no pixel lies on a dividing line.
            const double dx = x + 0.5 - c, dy = y + 0.5 - c;
            // Lower right is quarter 0 with luma 40, lower left 1 with 90, upper left 2 with 140
            // and upper right 3 with 190. The corners outside the circle are filled as well.
            const int quarter = dy >= 0 ? (dx >= 0 ? 0 : 1) : (dx < 0 ? 2 : 3);
            p.set(x, y, uint8_t(40 + 50 * quarter));
        }
    return p;
}

// Draws a square of 2 * radius + 1 pixels a side around the centre cut to whole pixels: radius 4
// at 106.67 covers 102 to 110. The caller has to keep it inside the picture.
void spot(OwnPicture& p, double cx, double cy, int radius, uint8_t luma)
{
    for (int y = int(cy) - radius; y <= int(cy) + radius; ++y)
        for (int x = int(cx) - radius; x <= int(cx) + radius; ++x)
            p.set(x, y, luma);
}

const int kLensSize = 128;

// A grey lens picture with a bright spot 60 degrees off the lens axis straight down (two thirds
// of the radius) and a dimmer one 60 degrees off to the left.
OwnPicture spottedLens()
{
    // The angle grows evenly with the radius, 90 degrees at the rim, so 60 degrees lies 64 * 60 /
    // 90 = 42.67 pixels out. The spots land around row 106 and column 21.
    const double c = kLensSize / 2.0, r = kLensSize / 2.0;
    OwnPicture lens(kLensSize, kLensSize, 60, 128, 128);
    spot(lens, c, c + r * 60 / 90, 4, 230);
    spot(lens, c - r * 60 / 90, c, 4, 150);
    return lens;
}

FisheyeStartParam fisheyeStart(int size)
{
    // The values are matched to fields by position, so a change in the struct's field order must
    // be followed here.
    return FisheyeStartParam{size, size, 0, 0, nullptr, 0, 1280, 1024};
}

} // namespace

TEST_F(AlgorithmTest, FisheyePanoramaUnrollsTheCircle)
{
    CVideoAlgorithmHolder holder;
    FISHEYE_PARAM param = {};
    EXPECT_EQ(-1, holder.OptFisheyeParams(0, &param)) << "not started";
    const FisheyeStartParam start = fisheyeStart(128);
    ASSERT_EQ(0, holder.StartFisheye(&start));
    EXPECT_EQ(1, holder.IsStart(ALGORITHM_FISHEYE));
    // A repeated StartFisheye counts as success, unlike a second Start of the dehaze slot, which
    // returns -1.
    EXPECT_EQ(0, holder.StartFisheye(&start)) << "already started";

    // Nothing to correct yet: the picture goes on as it is.
    OwnPicture lens = lensPicture(128);
    DecodedPicture out = lens.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&out));
    ASSERT_EQ(0, holder.Process(ALGORITHM_FISHEYE, &lens.picture, &out));
    EXPECT_EQ(lens.picture.planes[0], out.planes[0]);

    // Operation 0 stores the parameters and 1 reads them back; 2 is refused, and so is a null
    // pointer.
    EXPECT_EQ(-1, holder.OptFisheyeParams(2, &param));
    EXPECT_EQ(-1, holder.OptFisheyeParams(0, nullptr));
    param.mode = FISHEYE_MODE_PANORAMA;
    param.outWidth = 128;
    param.outHeight = 64;
    // The call also writes to the caller's struct: width goes in as 0 and comes back as 128.
    ASSERT_EQ(0, holder.OptFisheyeParams(0, &param));
    EXPECT_EQ(128, param.width) << "an unset size is the started one";
    FISHEYE_PARAM read = {};
    ASSERT_EQ(0, holder.OptFisheyeParams(1, &read));
    EXPECT_EQ(FISHEYE_MODE_PANORAMA, read.mode);
    EXPECT_EQ(64, read.outHeight);

    // Each quarter of the circle becomes a quarter of the panorama's columns, then a size change
    // keeps the correction for the new picture size.
    for (int size : {128, 96})
    {
        holder.OnSizeChange(size, size, size + 8);
        OwnPicture picture = lensPicture(size);
        DecodedPicture o = picture.picture;
        ASSERT_EQ(0, holder.GetFreeBuffer(&o));
        ASSERT_EQ(0, holder.Process(ALGORITHM_FISHEYE, &picture.picture, &o)) << size;
        ASSERT_NE(picture.picture.planes[0], o.planes[0]) << size;
        // For the 96 pixel picture the expected width is 96, not the 128 asked for, while the 64
        // rows stay.
        EXPECT_EQ(size == 128 ? 128 : 96, o.widths[0]);
        EXPECT_EQ(size == 128 ? 64 : 64, o.heights[0]);
        // The middle of a quarter keeps clear of the borders between lumas. At width 128, columns
        // 16, 48, 80 and 112 read 40, 90, 140 and 190.
        const int quarter = o.widths[0] / 4;
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(40 + 50 * q, lumaAt(o, q * quarter + quarter / 2, 16)) << size << " quarter " << q;
        EXPECT_EQ(128, o.planes[1][o.strides[1] * 8 + 8]);
    }
    EXPECT_EQ(0, holder.Stop(ALGORITHM_FISHEYE));
    EXPECT_EQ(0, holder.IsStart(ALGORITHM_FISHEYE));
}

TEST_F(AlgorithmTest, FisheyeViewsLookWhereTheyArePointed)
{
    const int size = kLensSize;
    const double c = size / 2.0, r = size / 2.0;
    OwnPicture lens = spottedLens();
    spot(lens, c, c, 4, 100);
    CVideoAlgorithmHolder holder;
    const FisheyeStartParam start = fisheyeStart(size);
    ASSERT_EQ(0, holder.StartFisheye(&start));
    FISHEYE_PARAM param = {};
    param.mode = FISHEYE_MODE_VIEW;
    param.outWidth = param.outHeight = 64;
    param.view = {0, 60, 40};
    ASSERT_EQ(0, holder.OptFisheyeParams(0, &param));
    // Pan 0 with tilt 60 looks at the lower spot and pan 90 at the left one, so pan turns
    // clockwise in the picture. Tilt 0 looks along the axis whatever the pan. Pan 45 falls between
    // the two spots, on the grey 60.
    struct Case
    {
        int pan, tilt;
        uint8_t centre;
    } cases[] = {{0, 60, 230}, {90, 60, 150}, {0, 0, 100}, {45, 60, 60}};
    for (const Case& k : cases)
    {
        // Index 0 addresses the single view, and 40 is its full opening angle in degrees.
        FISHEYE_EPTZ move = {0, {k.pan, k.tilt, 40}};
        ASSERT_EQ(0, holder.FisheyeEptzUpdate(&move));
        DecodedPicture out = lens.picture;
        ASSERT_EQ(0, holder.GetFreeBuffer(&out));
        ASSERT_EQ(0, holder.Process(ALGORITHM_FISHEYE, &lens.picture, &out));
        EXPECT_EQ(64, out.widths[0]);
        EXPECT_EQ(k.centre, lumaAt(out, 32, 32)) << k.pan << "/" << k.tilt;
        EXPECT_EQ(60, lumaAt(out, 2, 2)) << k.pan << "/" << k.tilt;
    }
    FISHEYE_EPTZ bad = {5, {0, 0, 40}};
    EXPECT_EQ(-1, holder.FisheyeEptzUpdate(&bad)) << "no such view";
    EXPECT_EQ(-1, holder.FisheyeEptzUpdate(nullptr));

    // Straight ahead, a box 4 pixels (5.625 degrees) around the lens centre shows 32 / tan(20)
    // * tan(5.625) = 8.66 pixels around the output's centre.
    FISHEYE_EPTZ ahead = {0, {0, 0, 40}};
    ASSERT_EQ(0, holder.FisheyeEptzUpdate(&ahead));
    const int32_t box[4] = {int32_t(c) - 4, int32_t(c) - 4, int32_t(c) + 4, int32_t(c) + 4};
    int32_t shown[4] = {};
    // Both pointers travel as integers. The box goes in as lens pixels and comes back as output
    // pixels: 32 - 8.66 = 23.34 gives 23 and 32 + 8.66 = 40.66 gives 41.
    ASSERT_EQ(0, holder.FisheyeTransformTrackFrame(uintptr_t(box), uintptr_t(shown)));
    const int32_t expected[4] = {23, 23, 41, 41};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(expected[i], shown[i]) << i;
    // And the output's centre of a view pointed at the bright spot maps back onto it.
    FISHEYE_PARAM pointed = param;
    // The factory call is not given the holder, so the struct itself has to carry the lens size.
    pointed.width = pointed.height = size;
    pointed.view = {0, 60, 40};
    const int32_t centre[2] = {32, 32};
    int32_t at[2] = {};
    CPlayMediaFactory factory;
    ASSERT_EQ(0, factory.FisheyeTransformCoordinate(intptr_t(&pointed), intptr_t(centre), intptr_t(at)));
    // The result is in whole pixels while the expected row is 106.67, hence the tolerance of one.
    EXPECT_NEAR(c, at[0], 1);
    EXPECT_NEAR(c + r * 60 / 90, at[1], 1);
}

TEST_F(AlgorithmTest, FisheyeRegionViewsAndStartFailures)
{
    const int size = kLensSize;
    OwnPicture lens = spottedLens();
    CVideoAlgorithmHolder holder;
    FisheyeStartParam start = fisheyeStart(size);
    start.startType = 1;
    ASSERT_EQ(0, holder.StartFisheye(&start));
    FISHEYE_REGIONS regions = {};
    // The two views share the 128 by 64 output side by side, 64 columns each, so their centres are
    // at columns 32 and 96.
    regions.count = 2;
    regions.views[0] = {0, 60, 40};
    regions.views[1] = {90, 60, 40};
    FISHEYE_PARAM param = {};
    param.mode = FISHEYE_MODE_VIEW;
    param.outWidth = 128;
    param.outHeight = 64;
    param.regions = &regions;
    ASSERT_EQ(0, holder.OptFisheyeParams(0, &param));
    regions.count = 0; // the holder keeps its own copy
    DecodedPicture out = lens.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&out));
    ASSERT_EQ(0, holder.Process(ALGORITHM_FISHEYE, &lens.picture, &out));
    EXPECT_EQ(230, lumaAt(out, 32, 32));
    EXPECT_EQ(150, lumaAt(out, 96, 32));
    // Moving the second region's view.
    FISHEYE_EPTZ move = {2, {0, 60, 40}};
    // Index 2 moves the second region, so region views count from 1, while 0 addresses the single
    // view.
    ASSERT_EQ(0, holder.FisheyeEptzUpdate(&move));
    ASSERT_EQ(0, holder.Process(ALGORITHM_FISHEYE, &lens.picture, &out));
    EXPECT_EQ(230, lumaAt(out, 96, 32));
    // The slot must be empty for the failures below, since StartFisheye on a running algorithm
    // returns 0 and would hide the refusal.
    EXPECT_EQ(0, holder.Stop(ALGORITHM_FISHEYE));

    struct Failure
    {
        const char* what;
        int maxWidth;
    } failures[] = {{"more output than the library takes", 9000}};
    for (const Failure& f : failures)
    {
        FisheyeStartParam bad = fisheyeStart(size);
        bad.maxOutWidth = f.maxWidth;
        EXPECT_EQ(-1, holder.StartFisheye(&bad)) << f.what;
        // A refused start must leave the slot empty. Process then returns -1, whereas a started
        // algorithm without parameters passes the picture on and returns 0.
        EXPECT_EQ(0, holder.IsStart(ALGORITHM_FISHEYE)) << f.what;
        EXPECT_EQ(-1, holder.Process(ALGORITHM_FISHEYE, &lens.picture, &out)) << f.what;
    }
}
