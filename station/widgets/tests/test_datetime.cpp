/*
 * Checks a date and time button and the panel it drops down, which holds a calendar and a time
 * edit. Checking the button moves the panel into the page below it; unchecking, leaving the panel
 * or hiding the page closes it and gives it back to the button. A chosen day or a changed time
 * reaches the selector, which then emits dateTimeChanged.
 */
#include "VkCalendar.h"
#include "VkDateTime.h"
#include "VkTestUtil.h"

#include <QSignalSpy>
#include <QTimeEdit>
#include <gtest/gtest.h>

namespace {

struct SelectorFixture : ::testing::Test {
    QWidget page;
    VkDateTimeSelector* sel = nullptr;
    VkDateTimePanel* panel = nullptr;
    void SetUp() override
    {
        page.resize(600, 500);
        sel = new VkDateTimeSelector(&page);
        sel->setGeometry(20, 30, 260, 30);
        panel = sel->GetPanel();
        sel->SetDateTime(QDateTime(QDate(2017, 3, 1), QTime(8, 5, 9)));
        page.show();
    }
    void Open()
    {
        sel->setChecked(true);
        VkFinishAnimations(&page);
    }
};

TEST_F(SelectorFixture, OpensBelowTheButtonAndShowsTheMoment)
{
    EXPECT_EQ(sel->DisplayText(), QString::fromUtf8("2017年03月01 08:05:09"));
    Open();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->parentWidget(), &page);
    // The selector's last pixel row is 30 + 29 = 59 and the panel starts two further down; its 300
    // x 250 size does not follow the selector's width of 260.
    EXPECT_EQ(panel->geometry(), QRect(20, 30 + 29 + 2, 300, 250));
    EXPECT_EQ(panel->GetCalendar()->GetShownDate(), QDate(2017, 3, 1));
    // Moving the selector moves the open panel along.
    sel->move(40, 50);
    EXPECT_EQ(panel->geometry().topLeft(), QPoint(40, 81));
}

TEST_F(SelectorFixture, ChoosingADayEmitsOnceAndKeepsThePanelOpen)
{
    Open();
    QSignalSpy spy(sel, &VkDateTimeSelector::dateTimeChanged);
    VkCalendar* cal = panel->GetCalendar();
    const QPoint day(42 * 4 + 20, 25 + 25 * 3 + 12);  // March 2017 starts on a Wednesday: third row, Thursday = 16th
    VkPress(cal, day);
    VkRelease(cal, day);
    ASSERT_EQ(spy.count(), 1);
    // Only the date is replaced; the 08:05:09 set by the fixture stays.
    EXPECT_EQ(spy.at(0).at(0).toDateTime(), QDateTime(QDate(2017, 3, 16), QTime(8, 5, 9)));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(sel->DisplayText(), QString::fromUtf8("2017年03月16 08:05:09"));
}

TEST_F(SelectorFixture, EveryTimeEditEmits)
{
    QSignalSpy spy(sel, &VkDateTimeSelector::dateTimeChanged);
    panel->GetTimeEdit()->setTime(QTime(9, 0, 0));
    panel->GetTimeEdit()->setTime(QTime(9, 0, 1));
    EXPECT_EQ(spy.count(), 2);
    // A new date alone emits nothing but is what the panel opens on.
    sel->SetDateTime(QDateTime(QDate(2018, 7, 4), QTime(9, 0, 1)));
    // The time is still 09:00:01, so nothing is emitted; the next call also changes the time and
    // is counted.
    EXPECT_EQ(spy.count(), 2);
    sel->SetDateTime(QDateTime(QDate(2018, 7, 4), QTime(10, 0, 0)));
    EXPECT_EQ(spy.count(), 3);
    Open();
    EXPECT_EQ(panel->GetCalendar()->GetShownDate(), QDate(2018, 7, 4));
}

TEST_F(SelectorFixture, PanelClosesOnLeaveToggleAndHide)
{
    Open();
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(panel, &leave);
    EXPECT_FALSE(sel->isChecked());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->parentWidget(), sel);

    Open();
    sel->setChecked(false);
    EXPECT_FALSE(panel->isVisible());

    Open();
    page.hide();
    // Hiding the page must uncheck the selector too, or it would count as open while its panel is
    // gone.
    EXPECT_FALSE(sel->isChecked());
    EXPECT_EQ(panel->parentWidget(), sel);
}

}  // namespace
