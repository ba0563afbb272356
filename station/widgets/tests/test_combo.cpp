/*
 * Tests a drop-down control together with the option list it opens. The checked state is the open
 * state: checking the combo moves the list into the window under the value area, while unchecking,
 * taking an option or leaving the list hides it again. Press, wheel and hover events go straight
 * to the list in its own coordinates, so opening is run to its end first. Options, current text
 * and scroll offset live on between steps, which makes the order of steps matter.
 */
#include "VkComboBox.h"
#include "VkTestUtil.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

QStringList Numbered(int n, const QString& prefix = "opt")
{
    QStringList l;
    for (int i = 0; i < n; ++i)
        l << QString("%1%2").arg(prefix).arg(i);
    return l;
}

struct ComboFixture : ::testing::Test {
    QWidget window;
    VkComboBox* combo = nullptr;
    VkListWidget* list = nullptr;
    void SetUp() override
    {
        window.resize(600, 1600);
        combo = new VkComboBox(&window);
        combo->setGeometry(10, 10, 300, 30);
        combo->SetText("Type");
        combo->SetTextRect(QRect(0, 0, 100, 30));
        list = combo->GetOptionList();
        window.show();
    }
    void Open()
    {
        combo->setChecked(true);
        VkFinishAnimations(&window);
    }
    // Counts rows on screen and leaves out the scroll offset, so the row equals the option's index
    // only while the list stands at offset 0.
    QPoint RowCentre(int row) const { return QPoint(list->width() / 2, row * list->GetRowHeight() + list->GetRowHeight() / 2); }
};

TEST_F(ComboFixture, SetItemsKeepsEachOptionOnceInFirstSeenOrder)
{
    struct {
        QStringList first, second, expected;
    } cases[] = {
        {{"a", "b"}, {"a", "b"}, {"a", "b"}},
        {{"a", "b"}, {"c", "a", "d"}, {"a", "b", "c", "d"}},
        {{"a", "a"}, {}, {"a"}},
    };
    // SetItems adds to what is there, so {a, b} followed by {c, a, d} gives a, b, c, d; without
    // Clear() one case's options would carry over into the next.
    for (const auto& c : cases) {
        combo->Clear();
        combo->SetItems(c.first);
        combo->SetItems(c.second);
        QStringList got;
        for (int i = 0; i < combo->GetItemCount(); ++i)
            got << list->GetItem(i);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ComboFixture, CurrentTextSettersAndTheirSignals)
{
    combo->SetItems({"red", "green"});
    QSignalSpy changed(combo, &VkComboBox::ItemChanged);
    struct {
        const char* text;
        const char* current;
        int emits;
    } cases[] = {{"green", "green", 1}, {"green", "green", 1}, {"blue", "", 0}, {"red", "red", 1}};
    // The cases run in order on one combo: setting green again still emits, while the unknown blue
    // empties the current text without a signal.
    for (const auto& c : cases) {
        changed.clear();
        combo->SetCurrentText(c.text);
        EXPECT_EQ(combo->GetCurrentText(), QString(c.current)) << c.text;
        EXPECT_EQ(changed.count(), c.emits) << c.text;
    }
    changed.clear();
    combo->SetCurrentIndex(5);
    EXPECT_EQ(combo->GetCurrentText(), QString());
    EXPECT_EQ(combo->GetCurrentIndex(), -1);
    EXPECT_EQ(changed.count(), 0);
    combo->SetCurrentIndex(1);
    EXPECT_EQ(combo->GetCurrentIndex(), 1);
    EXPECT_EQ(changed.count(), 1);
    // Unchecked and silent.
    combo->SetSelectedText("not an option");
    EXPECT_EQ(combo->GetSelectedText(), QString("not an option"));
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ComboFixture, ListOpensAtMostThirtyRowsHighBelowTheValueArea)
{
    struct {
        int items;
        int rows;  // -1: 30 pixels for an empty list
        bool indicator;
    } cases[] = {{0, -1, false}, {5, 5, false}, {30, 30, false}, {40, 30, true}};
    for (const auto& c : cases) {
        combo->Clear();
        combo->SetItems(Numbered(c.items));
        Open();
        ASSERT_TRUE(list->isVisible());
        // Qt clips a child to its parent, so the open list has to belong to the window; as a child
        // of the 30 pixel high combo nothing below its edge would show.
        EXPECT_EQ(list->parentWidget(), &window);
        const int expected = c.rows < 0 ? 30 : c.rows * list->GetRowHeight();
        // The label rectangle is 100 wide, so its right edge is 99: x = 10 + 99 = 109, width 300 -
        // 99 = 201, and y = 10 + 29 + 2 = 41, just under the combo.
        EXPECT_EQ(list->geometry(), QRect(QPoint(10 + 99, 10 + 29 + 2), QSize(201, expected))) << c.items << " items";
        EXPECT_EQ(list->GetIndicator()->isVisible(), c.indicator);
        combo->setChecked(false);
        EXPECT_FALSE(list->isVisible());
        EXPECT_EQ(list->parentWidget(), combo);
    }
}

TEST_F(ComboFixture, ClickingAnOptionTakesItAndClosesTheList)
{
    combo->SetItems({"one", "two", "three"});
    QSignalSpy selected(combo, &VkComboBox::SelectedChanged);
    QSignalSpy clicked(combo, &VkComboBox::ItemClicked);
    QSignalSpy changed(combo, &VkComboBox::ItemChanged);
    for (int round = 0; round < 2; ++round) {
        Open();
        VkPress(list, RowCentre(1));
        VkRelease(list, RowCentre(1));
        EXPECT_EQ(combo->GetCurrentText(), QString("two"));
        EXPECT_FALSE(combo->isChecked());
        EXPECT_FALSE(list->isVisible());
    }
    // Three signals with different triggers: ItemClicked comes with each click, SelectedChanged
    // only when the choice differs, and ItemChanged, which the setters emit, not at all.
    EXPECT_EQ(selected.count(), 1);  // the second click chose the current option again
    EXPECT_EQ(clicked.count(), 2);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(ComboFixture, PressReleaseTravellingMoreThanFivePixelsIsADrag)
{
    combo->SetItems(Numbered(10));
    QSignalSpy clicked(list, &VkListWidget::ItemClicked);
    const struct {
        int travel;
        bool chosen;
    } cases[] = {{0, true}, {5, true}, {-5, true}, {6, false}, {-6, false}, {40, false}};
    Open();
    // The distance from press to release decides, with no move event between: 5 pixels either way
    // still choose, 6 do not. A chosen option closes the list, yet the later cases go on sending
    // events to the same object.
    for (const auto& c : cases) {
        clicked.clear();
        const QPoint at = RowCentre(4);
        VkPress(list, at);
        VkRelease(list, at + QPoint(0, c.travel));
        EXPECT_EQ(clicked.count(), c.chosen ? 1 : 0) << "travel " << c.travel;
    }
}

TEST_F(ComboFixture, PressOnTheLabelDoesNotOpen)
{
    combo->SetItems({"a"});
    QTest::mouseClick(combo, Qt::LeftButton, Qt::NoModifier, QPoint(50, 15));
    EXPECT_FALSE(combo->isChecked());
    QTest::mouseClick(combo, Qt::LeftButton, Qt::NoModifier, QPoint(200, 15));
    EXPECT_TRUE(combo->isChecked());
}

TEST_F(ComboFixture, LongListScrollsByWheelAndDragWithinLimits)
{
    combo->SetItems(Numbered(40));
    Open();
    const int rh = list->GetRowHeight();
    const int view = list->height() - 1;
    // With 30 rows in view this is 30 * rh - 1 - 40 * rh = -10 * rh - 1.
    const int bottom = view - 40 * rh;  // most negative offset
    // Opening does not reset the offset the add call left: first option out of view.
    EXPECT_EQ(list->GetScrollOffset().y(), -rh);
    list->AddItem("extra");
    EXPECT_EQ(list->GetScrollOffset().y(), -2 * rh);
    list->RemoveItem("extra");

    EXPECT_FALSE(VkWheel(list, RowCentre(2), 120));  // always passed on
    // Removing the option left the offset at -2 * rh, so one step up of a row gives -rh; of the
    // next two steps the second stops at 0.
    EXPECT_EQ(list->GetScrollOffset().y(), -rh);
    VkWheel(list, RowCentre(2), 120);
    VkWheel(list, RowCentre(2), 120);
    EXPECT_EQ(list->GetScrollOffset().y(), 0);
    for (int i = 0; i < 20; ++i)
        VkWheel(list, RowCentre(2), -120);
    EXPECT_EQ(list->GetScrollOffset().y(), bottom);

    // Dragging: the pointer travel is scaled by items / 30 and moves the rows the other way.
    for (int i = 0; i < 20; ++i)
        VkWheel(list, RowCentre(2), 120);
    VkPress(list, RowCentre(3));
    VkDragTo(list, RowCentre(3) + QPoint(0, 30));
    // 30 pixels * 40 items / 30 = 40, with the sign turned round as on a scroll bar: pointer down,
    // rows up.
    EXPECT_EQ(list->GetScrollOffset().y(), -40);
    VkRelease(list, RowCentre(3) + QPoint(0, 30));
    EXPECT_EQ(list->GetScrollOffset().y(), -40);
}

TEST_F(ComboFixture, ShortListIgnoresTheWheelAndHoverFollowsThePointer)
{
    combo->SetItems(Numbered(5));
    Open();
    EXPECT_FALSE(VkWheel(list, RowCentre(1), -120));
    EXPECT_EQ(list->GetScrollOffset().y(), 0);
    VkHover(list, RowCentre(3));
    EXPECT_EQ(list->GetHoverText(), QString("opt3"));
    // Leaving the list closes it.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list, &leave);
    EXPECT_FALSE(combo->isChecked());
    EXPECT_FALSE(list->isVisible());
}

}  // namespace
