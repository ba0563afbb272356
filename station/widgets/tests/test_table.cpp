/*
 * Sends mouse and wheel events to a real VkTableWidget and checks the geometry, scroll offset,
 * marks and signals that result. Each test gets a fresh fixture: an 800 by 677 widget with three
 * columns of 100 pixels and no rows until Fill adds some. The point helpers turn row numbers into
 * widget coordinates using the table's current rectangles and scroll offset, and Click presses and
 * releases there. They have the 30 pixel row height built in, so a test that changes the widget's
 * height cannot use them afterwards.
 */
#include "VkTableWidget.h"
#include "VkTestUtil.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// 677 pixels high gives a body of 601 pixels: row height 30.
struct TableFixture : ::testing::Test {
    VkTableWidget table;
    void SetUp() override
    {
        table.resize(800, 677);
        table.show();
        table.AddColumn(0, "A", 100);
        table.AddColumn(1, "B", 100);
        table.AddColumn(2, "C", 100);
    }
    // Puts the text in column 0, so a row still shows its original index after others are removed:
    // "r4" names the fifth row even once it has moved up.
    void Fill(int n)
    {
        for (int i = 0; i < n; ++i)
            table.InsertRow(i, QString("r%1").arg(i));
    }
    // Middle of a row at the current scroll offset: row 5 unscrolled is at 70 + 0 + 150 + 15 =
    // 235. Scrolling makes earlier points stale, so take them again afterwards.
    QPoint RowPoint(int row, int x = 200) const
    {
        return QPoint(x, table.GetBodyRect().top() + table.GetScrollOffset().y() + row * 30 + 15);
    }
    // Mark boxes are 13 pixels square without skin images; 3 pixels from the cell's left.
    QPoint RowMark(int row) const
    {
        // The last 6 reaches the middle of the 13 pixel box, so row 1 unscrolled gives x = 10 + 1
        // + 3 + 6 = 20 and y = 115 + 1 = 116.
        return QPoint(table.GetBodyRect().left() + 1 + 3 + 6, RowPoint(row).y() + 1);
    }
    QPoint HeaderMark() const { return QPoint(table.GetHeaderRect().left() + 3 + 6, table.GetHeaderRect().top() + 20); }
    void Click(QPoint at)
    {
        VkPress(&table, at);
        VkRelease(&table, at);
    }
};

TEST_F(TableFixture, LayoutShowsExactlyTwentyRows)
{
    EXPECT_EQ(table.GetHeaderRect(), QRect(QPoint(10, 30), QPoint(757, 70)));
    EXPECT_EQ(table.GetRowHeight(), 30);
    // Both corners are inclusive, so the height is 670 - 70 + 1 = 601 and pixel row 70 belongs to
    // header and body alike. Twenty rows of 30 fill 600 of those pixels.
    EXPECT_EQ(table.GetBodyRect(), QRect(QPoint(10, 70), QPoint(757, 670)));
    EXPECT_EQ(table.GetScrollBar()->geometry(), QRect(767, 0, 33, 677));
}

TEST_F(TableFixture, EmptyTablePaintsTwentyStripes)
{
    const QImage img = VkGrab(&table);
    for (int i = 0; i < 20; ++i) {
        const QColor expected = (i % 2) ? QColor(0xBBC6CC) : QColor(0xD2D2D4);
        // Samples 10 pixels into each stripe, from y = 81 to y = 651. At x = 400 the point is
        // right of the columns, which end at 310, so the stripes must span the whole body.
        EXPECT_EQ(QColor(img.pixel(400, 70 + 1 + i * 30 + 10)), expected) << "stripe " << i;
    }
}

TEST_F(TableFixture, WheelMovesOneRowWithinTheLimits)
{
    Fill(25);
    const int lowest = table.GetBodyRect().height() - 25 * 30;  // 601 - 750
    const struct {
        // The fifth step down stops at 601 - 750 = -149 instead of -150, which puts the last row's
        // end on the body's end. The step back up adds a plain 30 to give -119, without snapping
        // to a whole row.
        int delta, expected;
    } steps[] = {{120, 0}, {-120, -30}, {-120, -60}, {-120, -90}, {-120, -120}, {-120, lowest}, {-120, lowest}, {120, lowest + 30}};
    for (const auto& s : steps) {
        EXPECT_FALSE(VkWheel(&table, RowPoint(1), s.delta));  // passed on to the parent
        EXPECT_EQ(table.GetScrollOffset().y(), s.expected);
    }
}

TEST_F(TableFixture, DraggedRowsSnapToWholeRows)
{
    Fill(25);
    const struct {
        // Snapping rounds towards zero, except that a drag one pixel short of a row counts as that
        // row: -28 gives 0 but -29 gives -30, and -59 gives -60.
        int drag, expected;
    } cases[] = {{-45, -30}, {-10, 0}, {-28, 0}, {-29, -30}, {-59, -60}, {-61, -60}, {-95, -90}};
    for (const auto& c : cases) {
        // Each case starts from the top again, and this must come before RowPoint, which reads the
        // scroll offset.
        table.OnValueChanged(0);
        const QPoint at = RowPoint(5);
        VkPress(&table, at);
        VkDragTo(&table, at + QPoint(0, c.drag));
        VkRelease(&table, at + QPoint(0, c.drag));
        EXPECT_EQ(table.GetScrollOffset().y(), c.expected) << "drag " << c.drag;
    }
}

TEST_F(TableFixture, ScrollBarValueScrollsBySnappedRows)
{
    Fill(25);
    table.OnValueChanged(45);
    EXPECT_EQ(table.GetScrollOffset().y(), -30);
    // The bar is moved back from 45 to the snapped 30, so its position and the table's offset stay
    // opposite numbers.
    EXPECT_EQ(table.GetScrollBar()->GetScrollPos(), 30);
}

TEST_F(TableFixture, ColumnBorderDragResizesWithAThreePixelMinimum)
{
    const QPoint border(10 + 100, 50);
    EXPECT_EQ(table.GetColumnBorderAt(border), 0);
    // A border can be grabbed up to 5 pixels away; at 6 the point belongs to no border.
    EXPECT_EQ(table.GetColumnBorderAt(border + QPoint(5, 0)), 0);
    EXPECT_EQ(table.GetColumnBorderAt(border + QPoint(6, 0)), -1);
    EXPECT_EQ(table.GetColumnBorderAt(QPoint(210, 50)), 1);
    EXPECT_EQ(table.GetColumnBorderAt(QPoint(110, 100)), -1);  // below the header

    VkHover(&table, border);
    EXPECT_EQ(table.cursor().shape(), Qt::SplitHCursor);
    VkPress(&table, border);
    VkDragTo(&table, border + QPoint(20, 0));
    EXPECT_EQ(table.GetColumnWidth(0), 120);
    // Column 0 starts at x = 10, so this would make it -10 wide; the minimum of 3 holds instead.
    VkDragTo(&table, QPoint(0, 50));
    EXPECT_EQ(table.GetColumnWidth(0), 3);
    VkRelease(&table, QPoint(0, 50));
    EXPECT_EQ(table.cursor().shape(), Qt::ArrowCursor);
    // Resizing a column shifts its neighbour and leaves the neighbour's width alone.
    EXPECT_EQ(table.GetColumnWidth(1), 100);
}

TEST_F(TableFixture, HeaderMarkFlipsEveryRowInOrder)
{
    Fill(3);
    QSignalSpy spy(&table, &VkTableWidget::ItemChecked);
    Click(HeaderMark());
    // One signal per row, carrying the row and its new state; there is no separate signal for the
    // header mark.
    ASSERT_EQ(spy.count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(spy.at(i).at(0).toInt(), i);
        EXPECT_TRUE(spy.at(i).at(1).toBool());
    }
    EXPECT_TRUE(table.IsAllChecked());
    EXPECT_EQ(table.GetCheckedRows(), (QList<int>{0, 1, 2}));
    spy.clear();
    Click(HeaderMark());
    EXPECT_EQ(spy.count(), 3);
    EXPECT_TRUE(table.GetCheckedRows().isEmpty());
}

TEST_F(TableFixture, RowMarkFlipsOneRowAndAllCheckedFollows)
{
    Fill(3);
    QSignalSpy spy(&table, &VkTableWidget::ItemChecked);
    Click(RowMark(1));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 1);
    EXPECT_TRUE(spy.at(0).at(1).toBool());
    EXPECT_EQ(table.GetCurrentRow(), 1);
    EXPECT_FALSE(table.IsAllChecked());
    table.SetItemChecked(0, true);
    table.SetItemChecked(2, true);
    EXPECT_TRUE(table.IsAllChecked());
    // A click on the row beside the mark only makes it current.
    Click(RowPoint(2));
    // Still 1 after the two SetItemChecked calls as well: marks set from code do not emit
    // ItemChecked, only clicked ones do.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(table.GetCurrentRow(), 2);
    // Hidden marks do not react.
    table.SetShowCheckBox(false);
    Click(RowMark(0));
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(TableFixture, SetCellTextReportsWhatWasWrong)
{
    Fill(3);
    const struct {
        int row, column, result;
        // A negative row returns 0 just as a success does, so the cell's text has to be read back
        // to tell them apart.
        bool changed;
    } cases[] = {{-1, 0, 0, false}, {5, 0, 3, false}, {1, -1, 3, false}, {1, 4, 3, false}, {1, 2, 0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(table.SetCellText(c.row, c.column, "x"), c.result) << c.row << "," << c.column;
        EXPECT_EQ(table.GetCellText(c.row, c.column) == "x", c.changed);
    }
    // A row from before a column was added takes text in the new column.
    table.AddColumn(3, "D", 50);
    EXPECT_EQ(table.SetCellText(0, 3, "late"), 0);
    EXPECT_EQ(table.GetCellText(0, 3), QString("late"));
}

TEST_F(TableFixture, RemoveRowsCountsIndexesFromBeforeTheCall)
{
    Fill(5);
    table.SetItemChecked(3, true);
    // Index 3 means "r3" although removing row 1 first would shift it to 2, and 9, past the end,
    // is ignored.
    table.RemoveRows({1, 3, 9});
    ASSERT_EQ(table.GetRowCount(), 3);
    EXPECT_EQ(table.GetCellText(0, 0), QString("r0"));
    EXPECT_EQ(table.GetCellText(1, 0), QString("r2"));
    EXPECT_EQ(table.GetCellText(2, 0), QString("r4"));
    EXPECT_TRUE(table.GetCheckedRows().isEmpty());  // the mark went with its row
    table.RemoveRows({0, 1, 2});
    EXPECT_EQ(table.GetRowCount(), 0);
    // A table without rows does not count as all checked.
    EXPECT_FALSE(table.IsAllChecked());
}

TEST_F(TableFixture, DoubleClickNeedsACurrentRow)
{
    Fill(3);
    QSignalSpy spy(&table, &VkTableWidget::ItemClicked);
    // The double click does not choose a row itself, so without a current row nothing is emitted.
    VkDoubleClick(&table, RowPoint(2));
    EXPECT_EQ(spy.count(), 0);
    Click(RowPoint(2));
    VkDoubleClick(&table, RowPoint(2));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 2);
    table.Clear();
    EXPECT_EQ(table.GetCurrentRow(), -1);
}

}  // namespace

namespace {

TEST_F(TableFixture, ResizeKeepsTheScrolledShare)
{
    Fill(40);
    table.OnValueChanged(300);
    ASSERT_EQ(table.GetScrollOffset().y(), -300);
    // The offset is kept in rows, not pixels: 300 / 30 = 10 rows before, 10 * 15 = 150 pixels
    // after.
    table.resize(800, 377);  // body 301 pixels: row height 15
    EXPECT_EQ(table.GetRowHeight(), 15);
    EXPECT_EQ(table.GetScrollOffset().y(), -150);
}

}  // namespace
