/*
 * Checks the slider, scroll and progress bars by setting numbers, sending mouse events straight to
 * the widget and reading back positions, signals and pixels. Throughout, a length in range units
 * maps to pixels as units * track length / range, and a click maps back the other way. For the
 * slider and scroll bars the value is the handle's length and the scroll position its start. The
 * expected numbers follow from the widget sizes set in each test or fixture, so a changed size
 * changes them too.
 */
#include "VkSliderBar.h"
#include "VkTestUtil.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// The first four fields are the input, in range units; expected is the position read back after
// the limits.
struct PosCase {
    int min, max, value, pos, expected;
};

// The position is first lowered to max - value, then raised to min, and that order decides the
// last case: 100 - 120 = -20, which the minimum lifts to 0. In the first case 90 is lowered to 100
// - 20 = 80.
TEST(VkSliderBar, ScrollPosIsLimitedByValueThenByMinimum)
{
    const PosCase cases[] = {
        {0, 100, 20, 90, 80},   // handle would run past the end
        {0, 100, 20, 50, 50},
        {0, 100, 20, -5, 0},
        {10, 100, 0, 5, 10},    // raised to the minimum
        {0, 100, 120, 10, 0},   // value above the range: lowered below 0, raised to 0
    };
    for (const auto& c : cases) {
        // A new bar for each case, so no position carries over from the one before.
        VkSliderBar bar(nullptr, 1);
        bar.SetRange(c.min, c.max);
        bar.SetValue(c.value);
        bar.SetScrollPos(c.pos);
        EXPECT_EQ(bar.GetScrollPos(), c.expected) << c.min << ".." << c.max << " value " << c.value << " pos " << c.pos;
    }
}

// A value equal to the whole range still counts as valid. Invalid are a value above the range, an
// empty range, a negative minimum and a minimum above the maximum.
TEST(VkSliderBar, HandleShownOnlyForConsistentValues)
{
    struct {
        int min, max, value, pos;
        bool valid;
    } cases[] = {
        {0, 100, 20, 80, true}, {0, 100, 100, 0, true}, {0, 100, 120, 0, false},
        {50, 50, 0, 50, false}, {-1, 100, 10, 0, false}, {10, 5, 0, 10, false},
    };
    for (const auto& c : cases) {
        VkSliderBar bar(nullptr, 0);
        bar.SetRange(c.min, c.max);
        bar.SetValue(c.value);
        bar.SetScrollPos(c.pos);
        EXPECT_EQ(bar.IsValid(), c.valid) << c.min << ".." << c.max << " value " << c.value;
    }
}

TEST(VkSliderBar, HandleGeometryUsesInclusiveEdges)
{
    VkSliderBar v(nullptr, 1);
    v.SetRange(0, 100);
    v.SetValue(100);
    // The whole range gives a handle exactly as long as the track.
    EXPECT_EQ(v.HandleRect(QRect(0, 0, 10, 100)), QRect(0, 0, 10, 100));
    v.SetValue(20);
    v.SetScrollPos(30);
    // QRect built from two points includes both corners, so a handle from 30 to 30 + 20 = 50 is 21
    // pixels long. Only at the end of the track is it cut to fit, as in the full-range case above.
    EXPECT_EQ(v.HandleRect(QRect(0, 0, 10, 100)), QRect(QPoint(0, 30), QPoint(9, 50)));

    VkSliderBar h(nullptr, 0);
    h.SetRange(0, 200);
    h.SetValue(50);
    h.SetScrollPos(100);
    // 100 of 200 starts at pixel 100, and 50 more ends at pixel 150, again inclusive.
    EXPECT_EQ(h.HandleRect(QRect(0, 0, 200, 8)), QRect(QPoint(100, 0), QPoint(150, 7)));
}

TEST(VkSliderBar, FlatPaintDrawsHandleOverTrack)
{
    VkSliderBar bar(nullptr, 1);
    bar.resize(10, 100);
    bar.SetRange(0, 100);
    bar.SetValue(20);
    bar.SetScrollPos(30);
    const QImage img = VkGrab(&bar);
    // The handle covers y = 30 to 50, so y = 40 shows its colour and y = 80 the bare track.
    EXPECT_EQ(QColor(img.pixel(5, 40)), QColor(130, 160, 174));
    EXPECT_EQ(QColor(img.pixel(5, 80)), QColor(0xC1C2C4));
    // Minimum equal to maximum: track only.
    bar.SetRange(0, 0);
    EXPECT_EQ(QColor(VkGrab(&bar).pixel(5, 40)), QColor(0xC1C2C4));
}

// A fill image on a bar of more than 1600 pixels (end caps wider than a small fill) covers
// the filled part only, in both orientations.
TEST(VkSliderBar, ImageFillCoversTheValueOnLongBars)
{
    for (int orientation : {0, 1}) {
        const QSize along = orientation ? QSize(20, 1700) : QSize(1700, 20);
        QPixmap fill(orientation ? QSize(20, 200) : QSize(200, 20));
        fill.fill(Qt::red);
        for (int value : {0, 1, 5, 50}) {
            VkSliderBar bar(nullptr, orientation);
            bar.resize(along);
            // Background and border are both white, so the red pixels counted below can come only
            // from the fill.
            bar.SetBgColor(Qt::white);
            bar.SetBorderColor(Qt::white);
            bar.SetPercentPixmap(fill);
            bar.SetRange(0, 100);
            bar.SetValue(value);
            const QImage img = VkGrab(&bar);
            int red = 0;
            for (int i = 0; i < 1700; ++i) {  // along an edge, clear of the printed percentage
                const QColor c = orientation ? img.pixelColor(1, i) : img.pixelColor(i, 1);
                red += c.red() > 200 && c.green() < 80 ? 1 : 0;
            }
            // The extra 1 is the inclusive last pixel: value 5 gives 1700 * 5 / 100 + 1 = 86. Even
            // value 0 may leave up to 3 red pixels.
            EXPECT_NEAR(red, 1700 * value / 100 + 1, 2) << "orientation " << orientation << " value " << value;
        }
    }
}

// bar is declared before spy because members are constructed in that order and the spy connects to
// the bar.
struct ScrollFixture : ::testing::Test {
    VkScrollBar bar{nullptr, 1};
    QSignalSpy spy{&bar, &VkScrollBar::CurrentVal};
    void SetUp() override
    {
        bar.resize(16, 200);
        bar.SetRange(0, 400);
        // 100 / 400 of the 200 pixel track.
        bar.SetValue(100);  // handle 50 pixels long
    }
};

// A click at y asks for y / 200 * 400: y = 150 gives 300, but with value 200 the limit is 400 -
// 200 = 200. The clicks at 20 and 0 land on the handle itself and, without a move between press
// and release, still jump.
TEST_F(ScrollFixture, TrackClickJumpsAsFarAsTheValueAllows)
{
    struct {
        int y, value, expected;
    } cases[] = {{150, 100, 300}, {150, 200, 200}, {20, 100, 40}, {0, 100, 0}};
    for (const auto& c : cases) {
        bar.SetValue(c.value);
        bar.SetScrollPos(0);
        // Cleared after the setup calls, so that only the click is counted.
        spy.clear();
        const QPoint at(8, c.y);
        VkPress(&bar, at);
        VkRelease(&bar, at);
        EXPECT_EQ(bar.GetScrollPos(), c.expected) << "click at " << c.y;
        // An ASSERT, because reading entry 0 of an empty spy would be out of range.
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), c.expected);
    }
}

// Uses its own horizontal bar, not the fixture's. x = 100 of 200 gives position 200, and no
// CurrentVal is emitted, unlike on the vertical bar.
TEST_F(ScrollFixture, HorizontalTrackClickMovesSilently)
{
    VkScrollBar h(nullptr, 0);
    QSignalSpy hs(&h, &VkScrollBar::CurrentVal);
    h.resize(200, 16);
    h.SetRange(0, 400);
    h.SetValue(100);
    VkPress(&h, QPoint(100, 8));
    VkRelease(&h, QPoint(100, 8));
    EXPECT_EQ(h.GetScrollPos(), 200);
    EXPECT_EQ(hs.count(), 0);
}

TEST_F(ScrollFixture, DraggingTheHandleScrollsAndReleaseDoesNotJump)
{
    bar.SetScrollPos(0);
    VkPress(&bar, QPoint(8, 10));  // on the handle (0..50)
    VkDragTo(&bar, QPoint(8, 30));
    EXPECT_EQ(bar.GetScrollPos(), 40);  // 20 px of 200 = a tenth of 400
    VkDragTo(&bar, QPoint(8, 400));
    EXPECT_EQ(bar.GetScrollPos(), 300);  // limited by the value
    VkRelease(&bar, QPoint(8, 400));
    EXPECT_EQ(bar.GetScrollPos(), 300);
    // One signal for each of the two moves and none for the release.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 40);
}

TEST_F(ScrollFixture, PressOffTheHandleDoesNotDragAndDoubleClickDoesNothing)
{
    bar.SetScrollPos(0);
    VkPress(&bar, QPoint(8, 120));
    VkDragTo(&bar, QPoint(8, 140));
    EXPECT_EQ(bar.GetScrollPos(), 0);
    EXPECT_EQ(spy.count(), 0);
    VkDoubleClick(&bar, QPoint(8, 150));
    EXPECT_EQ(bar.GetScrollPos(), 0);
    VkRelease(&bar, QPoint(8, 140));
    // The release point counts like a track click: 140 / 200 * 400 = 280, below the limit of 300.
    EXPECT_EQ(bar.GetScrollPos(), 280);  // a jump, not a drag
}

// A horizontal bar at half its range, so the small red thumb sits around the middle of the 200
// pixels.
struct ProgressFixture : ::testing::Test {
    VkProgressBar bar{nullptr, 0};
    void SetUp() override
    {
        bar.resize(200, 20);
        QPixmap thumb(10, 10);
        thumb.fill(Qt::red);
        bar.SetThumbPixmap(thumb);
        bar.SetRange(0, 1000);
        bar.SetProgress(500);
    }
};

TEST_F(ProgressFixture, SetProgressLimitsToRange)
{
    const int cases[][2] = {{-5, 0}, {0, 0}, {700, 700}, {1000, 1000}, {1001, 1000}};
    for (const auto& c : cases) {
        bar.SetProgress(c[0]);
        EXPECT_EQ(bar.GetProgress(), c[1]);
    }
}

TEST_F(ProgressFixture, DraggingTheThumbByATenthRaisesValueByATenth)
{
    QSignalSpy down(&bar, &VkProgressBar::LeftbuttonDown);
    QSignalSpy up(&bar, &VkProgressBar::LeftbuttonUp);
    QSignalSpy cap(&bar, &VkProgressBar::ReleaseCapture);
    ASSERT_TRUE(bar.IsOnThumb(QPoint(99, 10)));
    VkHover(&bar, QPoint(99, 10));  // the pointer reaches the thumb before the press
    EXPECT_TRUE(bar.IsThumbHot());
    VkPress(&bar, QPoint(99, 10));
    EXPECT_EQ(down.count(), 1);
    VkDragTo(&bar, QPoint(119, 10));
    EXPECT_TRUE(bar.IsThumbHot());
    // 20 pixels of 200 are a tenth of the range, added to the starting 500.
    EXPECT_EQ(bar.GetProgress(), 600);
    VkRelease(&bar, QPoint(119, 10));
    // The release sets the value from the pointer alone, 119 / 200 * 1000 = 595, and drops the
    // grip offset the drag had kept.
    EXPECT_EQ(bar.GetProgress(), 595);  // the release point's share of the range
    EXPECT_EQ(cap.count(), 1);
    EXPECT_EQ(up.count(), 1);
}

// The drag needs a press on the thumb; x = 20 is far from it, so the moves leave the value at 500.
TEST_F(ProgressFixture, PressOutsideTheThumbDoesNotDrag)
{
    VkHover(&bar, QPoint(20, 10));
    VkPress(&bar, QPoint(20, 10));
    VkDragTo(&bar, QPoint(60, 10));
    EXPECT_EQ(bar.GetProgress(), 500);
    EXPECT_FALSE(bar.IsThumbHot());
    // A right-button release changes nothing.
    VkRelease(&bar, QPoint(60, 10), Qt::RightButton);
    EXPECT_EQ(bar.GetProgress(), 500);
}

TEST(VkProgressBar, VerticalReleaseCountsFromTheBottom)
{
    VkProgressBar bar(nullptr, 1);
    bar.resize(20, 100);
    bar.SetRange(0, 50);
    VkPress(&bar, QPoint(10, 20));
    VkRelease(&bar, QPoint(10, 20));
    // Vertical bars fill upwards: (100 - 20) / 100 * 50 = 40.
    EXPECT_EQ(bar.GetProgress(), 40);
}

}  // namespace
