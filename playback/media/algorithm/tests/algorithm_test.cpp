#include <gtest/gtest.h>

#include "MediaTestKit.h"
#include "PostProcess.h"
#include "VideoAlgorithm.h"

using namespace Vidrel;
using MediaTestKit::OwnPicture;

namespace {

class AlgorithmTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { MediaTestKit::useLibraryFolder(); }
};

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
    EXPECT_EQ(0, holder.Start(ALGORITHM_SPLIT, 6, 0, 0));
    EXPECT_EQ(0, holder.IsStart(ALGORITHM_SPLIT));
    ASSERT_EQ(1, holder.Start(ALGORITHM_SPLIT, 1, 0, 0));
    ASSERT_EQ(1, holder.IsStart(ALGORITHM_SPLIT));
    // Odd values are lowered to even ones.
    const PlayRect regions[3] = {{0, 0, 101, 101}, {250, 0, 350, 100}, {0, 188, 100, 288}};
    ASSERT_EQ(0, holder.SplitProc(regions));
    DecodedPicture out = in.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&out));
    ASSERT_NE(in.picture.planes[0], out.planes[0]);
    ASSERT_EQ(0, holder.Process(ALGORITHM_SPLIT, &in.picture, &out));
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
    ASSERT_EQ(0, holder.SplitProc(outside));
    DecodedPicture same = in.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&same));
    ASSERT_EQ(0, holder.Process(ALGORITHM_SPLIT, &in.picture, &same));
    EXPECT_EQ(in.picture.planes[0], same.planes[0]);
    EXPECT_EQ(0, holder.Stop(ALGORITHM_SPLIT));
    EXPECT_EQ(-1, holder.Stop(ALGORITHM_SPLIT));
}

TEST_F(AlgorithmTest, WorkBuffersAlternateAwayFromTheInput)
{
    CVideoAlgorithmHolder holder;
    OwnPicture in(64, 48, 80, 128, 128);
    DecodedPicture a = in.picture, b = in.picture, c = in.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&a));
    b = a; // the next algorithm's input is the first output
    ASSERT_EQ(0, holder.GetFreeBuffer(&b));
    EXPECT_NE(a.planes[0], b.planes[0]);
    c = b;
    ASSERT_EQ(0, holder.GetFreeBuffer(&c));
    EXPECT_EQ(a.planes[0], c.planes[0]);
    const size_t luma = size_t(a.strides[0]) * 48;
    EXPECT_EQ(a.planes[0] + luma, a.planes[1]);
    EXPECT_EQ(a.planes[0] + luma + luma / 4, a.planes[2]);
}

TEST_F(AlgorithmTest, EdgeEnhanceLevelsAndEffect)
{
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
            EXPECT_LT(lumaAt(out, 15, 8), 100);
            EXPECT_GT(lumaAt(out, 16, 8), 150);
        }
        EXPECT_EQ(100, lumaAt(out, 5, 8));
    }
}

TEST_F(AlgorithmTest, DehazeStretchesAndFollowsSizeChanges)
{
    CVideoAlgorithmHolder holder;
    EXPECT_EQ(-1, holder.SetDehazeParams(100, 1, 0, 0));
    ASSERT_EQ(0, holder.Start(ALGORITHM_DEHAZE, 64, 48, 0));
    EXPECT_EQ(-1, holder.Start(ALGORITHM_DEHAZE, 64, 48, 0)); // already started
    ASSERT_EQ(0, holder.SetDehazeParams(100, 1, 0, 0));
    ASSERT_EQ(0, holder.OnSizeChange(32, 16, 32));
    OwnPicture in(32, 16, 100, 128, 128);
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
        EXPECT_EQ(c.y2, out.planes[0][0]) << c.hue;
        EXPECT_EQ(c.u2, out.planes[1][0]) << c.hue;
        EXPECT_EQ(c.v2, out.planes[2][0]) << c.hue;
    }
}

TEST_F(AlgorithmTest, StabilisationUndoesAWholePictureShift)
{
    CVideoAlgorithmHolder holder;
    ASSERT_EQ(0, holder.Start(ALGORITHM_STABLE, 64, 48, 64));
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
    ASSERT_EQ(0, holder.Process(ALGORITHM_STABLE, &first.picture, &out));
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
    int32_t block[12] = {7, 2, 2, 10, 10, 250};
    EXPECT_EQ(-1, holder.SetIVSEParams(block, 1)); // not started
    ASSERT_EQ(0, holder.Start(ALGORITHM_IVSE, 32, 16, 32));
    EXPECT_EQ(-1, holder.SetIVSEParams(block, 0)); // never enabled
    ASSERT_EQ(0, holder.SetIVSEParams(block, 1));
    block[5] = 240; // the same key replaces the block
    ASSERT_EQ(0, holder.SetIVSEParams(block, 1));
    OwnPicture in(32, 16, 30, 128, 128);
    DecodedPicture out = in.picture;
    ASSERT_EQ(0, holder.GetFreeBuffer(&out));
    ASSERT_EQ(0, holder.Process(ALGORITHM_IVSE, &in.picture, &out));
    EXPECT_EQ(240, lumaAt(out, 2, 2));
    EXPECT_EQ(30, lumaAt(out, 5, 5));
    EXPECT_EQ(30, lumaAt(in.picture, 2, 2)); // the input is left as it was
    ASSERT_EQ(0, holder.SetIVSEParams(block, 0));
    ASSERT_EQ(0, holder.Process(ALGORITHM_IVSE, &in.picture, &out));
    EXPECT_EQ(30, lumaAt(out, 2, 2));
}
