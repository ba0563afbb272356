/*
 * Clicks and hovers over a calendar widget and checks its hit tests, paging, zooming between days,
 * months and years, and painting in mid-transition. The fixture opens a 300 x 200 widget on 31
 * March 2016, and the helpers turn a grid row and column into a point for exactly that size. The
 * shown date and the selected date are separate state: arrows and zooming move the first, choosing
 * a day sets both, and reopening copies the selected one back. A step that animates is settled
 * before its result is read.
 */
#include "VkCalendar.h"
#include "VkTestUtil.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// 300 x 200: header rows 0..25, body 25..199; day cells 42 x 25, month/year cells 75 x 58.
struct CalendarFixture : ::testing::Test {
    VkCalendar cal;
    void SetUp() override
    {
        cal.resize(300, 200);
        // Selected before show(), because opening is what takes the shown month from the
        // selection; tests that select another date later hide and show the widget again for the
        // same reason.
        cal.SetSelectedDate(QDate(2016, 3, 31));
        cal.show();  // days view of the selected date
    }
    // The + 1 steps over the weekday row: row 0 gives y = 25 + 25 + 12 = 62, the middle of the
    // band that starts at 50.
    static QPoint DayCell(int row, int col) { return QPoint(42 * col + 20, 25 + 25 * (row + 1) + 12); }
    static QPoint GridCell(int row, int col) { return QPoint(75 * col + 37, 25 + 58 * row + 29); }
    void Click(QPoint at)
    {
        VkPress(&cal, at);
        VkRelease(&cal, at);
    }
    void Settle()
    {
        VkFinishAnimations(&cal);
        EXPECT_FALSE(cal.IsAnimating());
    }
    const QPoint left{15, 12}, right{285, 12}, title{150, 12};
};

TEST_F(CalendarFixture, Geometry)
{
    // Built from two corner points, which QRect counts as inside, so the header is 300 x 26 and
    // shares pixel row 25 with the body.
    EXPECT_EQ(cal.GetHeaderRect(), QRect(QPoint(0, 0), QPoint(299, 25)));
    EXPECT_EQ(cal.GetLeftArrowRect(), QRect(QPoint(0, 0), QPoint(30, 25)));
    EXPECT_EQ(cal.GetRightArrowRect(), QRect(QPoint(269, 0), QPoint(299, 25)));
    EXPECT_EQ(cal.GetBodyRect(), QRect(QPoint(0, 25), QPoint(299, 199)));
}

TEST_F(CalendarFixture, DateHitTestsFollowTheFirstWeekday)
{
    struct {
        QDate shown;
        int row, col;
        QDate expected;
    } cases[] = {
        {QDate(2017, 1, 1), 0, 0, QDate(2017, 1, 1)},    // day 1 a Sunday: first column
        {QDate(2017, 1, 1), 5, 6, QDate(2017, 2, 11)},   // 42nd cell, grey
        {QDate(2016, 3, 1), 0, 0, QDate(2016, 2, 28)},   // a Tuesday: two leading days
        {QDate(2016, 3, 1), 0, 2, QDate(2016, 3, 1)},
        {QDate(2016, 3, 1), 4, 4, QDate(2016, 3, 31)},
        {QDate(2016, 3, 1), 5, 0, QDate(2016, 4, 3)},
    };
    // March 2016 begins in column 2, so cell (4, 4), index 32, is day 32 - 2 + 1 = 31, and cell
    // (5, 0) would be day 34, which runs over to 3 April.
    for (const auto& c : cases) {
        cal.SetSelectedDate(c.shown);
        cal.hide();
        cal.show();
        EXPECT_EQ(cal.DateAt(DayCell(c.row, c.col)), c.expected) << c.shown.toString().toStdString();
    }
    // The weekday row maps to the first date row; outside the body the shown date.
    EXPECT_EQ(cal.DateAt(QPoint(20, 30)), cal.DateAt(DayCell(0, 0)));
    EXPECT_EQ(cal.DateAt(QPoint(20, 5)), cal.GetShownDate());
    // Both grids answer from the point alone, although the days view is showing. Cell (2, 3) has
    // index 11: month 12, or year 2011 + 11 = 2022, with the page starting five years before the
    // selected 2016.
    EXPECT_EQ(cal.MonthAt(GridCell(2, 3)), 12);
    EXPECT_EQ(cal.MonthAt(QPoint(5, 5)), -1);
    EXPECT_EQ(cal.YearAt(GridCell(0, 0)), 2011);
    EXPECT_EQ(cal.YearAt(GridCell(2, 3)), 2022);
}

TEST_F(CalendarFixture, PagingAcrossMonthEndsClampsTheDay)
{
    const struct {
        bool back;
        QDate shown;
    } steps[] = {{true, QDate(2016, 2, 29)}, {true, QDate(2016, 1, 29)}, {false, QDate(2016, 2, 29)}, {false, QDate(2016, 3, 29)}};
    // The clamped day becomes the new starting point: 31 March falls to 29 February, and the way
    // back ends on 29 March, not on the 31st.
    for (const auto& s : steps) {
        Click(s.back ? left : right);
        EXPECT_TRUE(cal.IsAnimating());
        Settle();
        EXPECT_EQ(cal.GetShownDate(), s.shown);
    }
    EXPECT_EQ(cal.GetSelectedDate(), QDate(2016, 3, 31));  // paging selects nothing
    cal.SetSelectedDate(QDate(2015, 3, 31));
    cal.hide();
    cal.show();
    Click(left);
    Settle();
    EXPECT_EQ(cal.GetShownDate(), QDate(2015, 2, 28));
}

TEST_F(CalendarFixture, ChoosingADayEmitsAndAGreyDayShowsItsMonthAtOnce)
{
    QSignalSpy spy(&cal, &VkCalendar::clicked);
    Click(DayCell(2, 3));  // March 2016 starts on a Tuesday
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toDate(), QDate(2016, 3, 16));
    Click(DayCell(5, 0));
    EXPECT_EQ(cal.GetSelectedDate(), QDate(2016, 4, 3));
    EXPECT_EQ(cal.GetShownDate(), QDate(2016, 4, 3));
    EXPECT_FALSE(cal.IsAnimating());
    EXPECT_EQ(cal.GetView(), VkCalendar::Days);
}

TEST_F(CalendarFixture, TitleZoomsOutAndCellsZoomIn)
{
    EXPECT_EQ(cal.TitleText(), QString::fromUtf8("2016年三月"));
    Click(title);
    EXPECT_TRUE(cal.IsAnimating());
    Settle();
    EXPECT_EQ(cal.GetView(), VkCalendar::Months);
    EXPECT_EQ(cal.TitleText(), QString::fromUtf8("2016年"));
    Click(right);  // a year on
    Settle();
    EXPECT_EQ(cal.GetShownDate().year(), 2017);
    Click(title);
    Settle();
    EXPECT_EQ(cal.GetView(), VkCalendar::Years);
    // Counted from the selected year, not the shown one.
    EXPECT_EQ(cal.TitleText(), QString::fromUtf8("2011年-2022年"));

    // Years view: arrows page by 12 years without animation; the title does nothing.
    Click(right);
    EXPECT_FALSE(cal.IsAnimating());
    EXPECT_EQ(cal.GetYearPage(), 1);
    EXPECT_EQ(cal.TitleText(), QString::fromUtf8("2023年-2034年"));
    Click(title);
    EXPECT_EQ(cal.GetView(), VkCalendar::Years);
    EXPECT_EQ(cal.GetYearPage(), 1);

    Click(GridCell(1, 2));  // 2023 + 6
    Settle();
    EXPECT_EQ(cal.GetView(), VkCalendar::Months);
    EXPECT_EQ(cal.GetShownDate(), QDate(2029, 1, 1));
    Click(GridCell(2, 1));  // October
    Settle();
    EXPECT_EQ(cal.GetView(), VkCalendar::Days);
    // Index 9 in the month grid is October; zooming in goes to the first of the month and leaves
    // the selection alone.
    EXPECT_EQ(cal.GetShownDate(), QDate(2029, 10, 1));
    EXPECT_EQ(cal.GetSelectedDate(), QDate(2016, 3, 31));

    // A title click on the way back resets the year page.
    Click(title);
    Settle();
    Click(title);
    Settle();
    EXPECT_EQ(cal.GetYearPage(), 0);
}

TEST_F(CalendarFixture, ReopeningReturnsToTheSelectedMonth)
{
    Click(title);
    Settle();
    Click(left);
    Settle();
    cal.hide();
    cal.show();
    EXPECT_EQ(cal.GetView(), VkCalendar::Days);
    EXPECT_EQ(cal.GetShownDate(), QDate(2016, 3, 31));
    EXPECT_EQ(cal.GetHoverDate(), QDate(2016, 3, 31));
}

TEST_F(CalendarFixture, HoverFollowsThePointer)
{
    VkHover(&cal, DayCell(1, 1));
    EXPECT_EQ(cal.GetHoverDate(), QDate(2016, 3, 7));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&cal, &leave);
    EXPECT_EQ(cal.GetHoverDate(), cal.GetSelectedDate());
}

TEST_F(CalendarFixture, TransitionsPaintEveryStep)
{
    // Paint the middle of each kind of transition: slide both ways and zoom both ways.
    const QPoint clicks[] = {left, right, title, GridCell(0, 1), title, title, GridCell(1, 1)};
    for (const QPoint& at : clicks) {
        Click(at);
        if (cal.IsAnimating()) {
            // Sets the transition to its halfway point by hand, so the in-between picture is
            // painted without depending on timing.
            cal.SetFactor(0.5);
            EXPECT_FALSE(VkGrab(&cal).isNull());
        }
        Settle();
    }
    EXPECT_EQ(VkCalendar::MonthName(13), QString());
    EXPECT_EQ(VkCalendar::MonthName(12), QString::fromUtf8("十二月"));
}

}  // namespace
