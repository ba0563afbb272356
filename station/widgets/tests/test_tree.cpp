/*
 * Builds small trees in a VkTreeWidget, clicks and hovers over the rows' own child widgets, and
 * checks the layout, marks, signals and deletions that follow. Two states are easy to mix up:
 * isChecked on a row says it is the current row, while IsItemChecked says its mark is set.
 * SetCheckable picks how marks behave: with 0 parents and children influence each other, with 1 a
 * single top-level row holds the mark. Some tests swap in a message handler that fills g_debug,
 * and they must put the old one back before they end.
 */
#include "VkButtons.h"
#include "VkLineEdit.h"
#include "VkTreeWidget.h"
#include "VkTestUtil.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Collects what the tree writes to the debug stream.
QStringList g_debug;
// A plain function because Qt takes a function pointer here, which is why the result goes to a
// global. Messages of other types are dropped while it is installed.
void Collect(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtDebugMsg)
        g_debug << msg;
}

// The page is the tree's parent and deletes it, so the tests never do. At 200 pixels high the tree
// holds seven rows of 27 (189 pixels) without a scroll bar.
struct TreeFixture : ::testing::Test {
    QWidget page;
    VkTreeWidget* tree = nullptr;
    void SetUp() override
    {
        page.resize(400, 400);
        tree = new VkTreeWidget(&page);
        tree->setGeometry(0, 0, 300, 200);
        // Shown last because Qt does not show a child by itself when it is added to a parent
        // already visible.
        page.show();
    }
    // Officers a and b; a has devices a1, a2 (a2 has a3); b has b1.
    struct Rows {
        VkTreeItem *a, *a1, *a2, *a3, *b, *b1;
    };
    // The six rows take 162 pixels, so no scroll bar appears. The pointers are borrowed from the
    // tree and go stale once their row is deleted.
    Rows Build(int mode)
    {
        tree->SetCheckable(mode);
        Rows r{};
        r.a = tree->AddItem("a", nullptr, 0);
        r.a1 = tree->AddItem("a1", r.a, 1);
        r.a2 = tree->AddItem("a2", r.a, 1);
        r.a3 = tree->AddItem("a3", r.a2, 1);
        r.b = tree->AddItem("b", nullptr, 0);
        r.b1 = tree->AddItem("b1", r.b, 1);
        return r;
    }
    static void ClickMark(VkTreeItem* row) { QTest::mouseClick(row->GetCheckBox(), Qt::LeftButton); }
};

TEST_F(TreeFixture, AddItemRefusals)
{
    VkTreeWidget other;
    // A valid row, but of another tree, so the refusals below depend on membership and not just on
    // null.
    VkTreeItem* stranger = other.AddItem("x", nullptr, 0);
    ASSERT_NE(stranger, nullptr);
    EXPECT_EQ(tree->AddItem("child", stranger, 1), nullptr);  // empty tree
    EXPECT_EQ(tree->AddItem("first", nullptr, 1), nullptr);   // first row must have level 0
    VkTreeItem* root = tree->AddItem("root", nullptr, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(tree->AddItem("child", stranger, 1), nullptr);  // parent outside the tree
    EXPECT_NE(tree->AddItem("child", root, 1), nullptr);
    EXPECT_NE(tree->AddItem("second", nullptr, 3), nullptr);  // later rows: any level
    EXPECT_FALSE(tree->SetItemText(stranger, "y"));
    EXPECT_FALSE(tree->SetItemText(nullptr, "y"));
    EXPECT_TRUE(tree->SetItemText(root, "renamed"));
    EXPECT_EQ(root->GetText(), QString("renamed"));
}

TEST_F(TreeFixture, RowsArePlacedDepthFirstAndCollapseHidesBranches)
{
    const Rows r = Build(0);
    // Depth first, 27 pixels a row: a3 comes fourth, at 81, ahead of b.
    const VkTreeItem* order[] = {r.a, r.a1, r.a2, r.a3, r.b, r.b1};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(order[i]->geometry().top(), i * 27) << order[i]->GetText().toStdString();
    // The indent follows the chain of parents, 45 for each: a3 is two below a top-level row and
    // gets 90 although it was added with level 1, like a1.
    EXPECT_EQ(r.a3->GetIndent(), 90);
    EXPECT_TRUE(r.a->GetExpandButton()->isVisibleTo(r.a));
    EXPECT_FALSE(r.a1->GetExpandButton()->isVisibleTo(r.a1));
    EXPECT_EQ(r.a->GetCheckBox()->geometry(), QRect(36, 5, 17, 16));
    EXPECT_EQ(r.a1->GetCheckBox()->geometry(), QRect(45 + 10, 5, 17, 16));

    QTest::mouseClick(r.a->GetExpandButton(), Qt::LeftButton);  // collapse a
    EXPECT_FALSE(r.a->IsExpanded());
    EXPECT_TRUE(r.a1->isHidden());
    // a3 is hidden although its own parent a2 was never collapsed; a collapsed ancestor at any
    // height is enough.
    EXPECT_TRUE(r.a3->isHidden());
    EXPECT_EQ(r.b->geometry().top(), 27);
    EXPECT_EQ(r.b1->geometry().top(), 54);
    EXPECT_EQ(tree->VisibleRowCount(), 3);
    QTest::mouseClick(r.a->GetExpandButton(), Qt::LeftButton);
    EXPECT_FALSE(r.a3->isHidden());
    // Four rows are back above b: 4 * 27 = 108.
    EXPECT_EQ(r.b->geometry().top(), 108);
}

TEST_F(TreeFixture, BarAppearsWhenRowsDoNotFit)
{
    for (int i = 0; i < 10; ++i)
        tree->AddItem(QString("o%1").arg(i), nullptr, 0);
    EXPECT_FALSE(tree->GetScrollBar()->isHidden());
    EXPECT_EQ(tree->GetScrollBar()->minimum(), 0);
    // Ten rows need 270 pixels and 200 are visible, which leaves 70 to scroll.
    EXPECT_EQ(tree->GetScrollBar()->maximum(), 70);
    EXPECT_EQ(tree->GetFirstItem()->width(), 300 - 17);
    // The bar takes the last 16 pixels, from 284, and the rows give up 17, so one pixel stays free
    // between them.
    EXPECT_EQ(tree->GetScrollBar()->geometry(), QRect(284, 0, 16, 200));

    // The wheel moves one row per notch and always reaches the parent too.
    EXPECT_FALSE(VkWheel(tree, QPoint(50, 50), -120));
    EXPECT_EQ(tree->GetScrollOffset().y(), -27);
    EXPECT_EQ(tree->GetFirstItem()->geometry().top(), -27);
    VkWheel(tree, QPoint(50, 50), -120);
    VkWheel(tree, QPoint(50, 50), -120);
    // The third notch would reach -81 and stops at -70. The notch back is a full row from there:
    // -70 + 27 = -43.
    EXPECT_EQ(tree->GetScrollOffset().y(), -70);
    VkWheel(tree, QPoint(50, 50), 120);
    EXPECT_EQ(tree->GetScrollOffset().y(), -43);

    // Collapsing to fit hides the bar; the wheel then does nothing.
    VkTreeItem* last = tree->GetFirstItem();
    while (last->GetNextSibling())
        last = last->GetNextSibling();
    // Leaves seven rows, 189 pixels, which fit in 200, so the scroll offset must go back to 0
    // along with the bar.
    for (int i = 0; i < 3; ++i)
        tree->DeleteItem(tree->GetFirstItem());
    EXPECT_TRUE(tree->GetScrollBar()->isHidden());
    EXPECT_EQ(tree->GetFirstItem()->geometry().top(), 0);
    EXPECT_FALSE(VkWheel(tree, QPoint(50, 50), -120));
    EXPECT_EQ(tree->GetScrollOffset().y(), 0);
}

TEST_F(TreeFixture, DeletingAParentDeletesDescendantsFirst)
{
    const Rows r = Build(0);
    // Makes b1 the current row, so that the check on b below shows the current row moving to the
    // first one.
    r.b1->setChecked(true);
    g_debug.clear();
    QtMessageHandler old = qInstallMessageHandler(Collect);
    EXPECT_TRUE(tree->RecurDeleteItem(r.a));
    qInstallMessageHandler(old);
    // Each row is written after all of its descendants, so a2 follows a3 and a comes last. The
    // inner quotes are there because qDebug quotes a QString.
    EXPECT_EQ(g_debug, (QStringList{"\"a1\"", "\"a3\"", "\"a2\"", "\"a\""}));
    EXPECT_EQ(tree->GetFirstItem(), r.b);
    EXPECT_TRUE(r.b->isChecked());  // the first row is current again
    EXPECT_FALSE(tree->RecurDeleteItem(nullptr));
}

TEST_F(TreeFixture, CheckModeKeepsParentAndChildMarksInStep)
{
    const Rows r = Build(0);
    ClickMark(r.a);
    for (VkTreeItem* row : {r.a, r.a1, r.a2, r.a3})
        EXPECT_TRUE(row->IsItemChecked()) << row->GetText().toStdString();
    EXPECT_FALSE(r.b->IsItemChecked());

    // Marking a row went down through every level, but unmarking goes up only one.
    ClickMark(r.a3);  // unmark a grandchild: its parent a2 follows, the grandparent does not
    EXPECT_FALSE(r.a2->IsItemChecked());
    EXPECT_TRUE(r.a->IsItemChecked());

    ClickMark(r.b1);  // the last unmarked child marks the parent
    EXPECT_TRUE(r.b->IsItemChecked());
    ClickMark(r.b1);
    EXPECT_FALSE(r.b->IsItemChecked());

    // Leaves a, a1, b and b1 marked. The top-level rows a and b are marked too, yet do not appear
    // in the result.
    ClickMark(r.b1);
    g_debug.clear();
    QtMessageHandler old = qInstallMessageHandler(Collect);
    const QVector<VkTreeItem*> chosen = tree->GetSelectedItems();
    qInstallMessageHandler(old);
    EXPECT_EQ(chosen, (QVector<VkTreeItem*>{r.a1, r.b1}));  // direct children only
    EXPECT_EQ(tree->GetCheckedItem(), nullptr);
}

TEST_F(TreeFixture, SingleChoiceModeAmongTopLevelRows)
{
    const Rows r = Build(1);
    ClickMark(r.a);
    ClickMark(r.b);
    // Choosing b took the mark from a.
    EXPECT_FALSE(r.a->IsItemChecked());
    EXPECT_TRUE(r.b->IsItemChecked());
    ClickMark(r.b);  // clicking a marked mark leaves it marked
    EXPECT_TRUE(r.b->IsItemChecked());
    EXPECT_EQ(tree->GetCheckedItem(), r.b);
    EXPECT_TRUE(r.b->isChecked());  // and makes the row current
    EXPECT_TRUE(tree->GetSelectedItems().isEmpty());
}

TEST_F(TreeFixture, HoverButtonsEditAndDelete)
{
    const Rows r = Build(0);
    // The number comes back in both signals, where it tells the receiver which row is meant.
    r.b->SetPoliceInfo(42);
    QSignalSpy del(tree, &VkTreeWidget::DelItem);
    QSignalSpy renamed(tree, &VkTreeWidget::ItemNameChanged);

    VkHover(r.b, QPoint(100, 10));
    EXPECT_TRUE(r.b->GetDeleteButton()->isHidden());
    // The buttons depend on where the pointer is in the row: 20 pixels from the right edge shows
    // them, x = 100 does not.
    VkHover(r.b, QPoint(r.b->width() - 20, 10));
    EXPECT_FALSE(r.b->GetDeleteButton()->isHidden());
    EXPECT_FALSE(r.b->GetEditButton()->isHidden());

    QTest::mouseClick(r.b->GetEditButton(), Qt::LeftButton);
    VkLineEdit* editor = r.b->GetNameEditor();
    EXPECT_FALSE(editor->isHidden());
    EXPECT_EQ(editor->text(), QString("b"));
    editor->setText("bravo");
    // Return commits the edit; only then do the row's text and the signal change.
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(r.b->GetText(), QString("bravo"));
    ASSERT_EQ(renamed.count(), 1);
    EXPECT_EQ(renamed.at(0).at(0).toUInt(), 42u);

    QTest::mouseClick(r.b->GetDeleteButton(), Qt::LeftButton);
    ASSERT_EQ(del.count(), 1);
    // The spy holds copies of the arguments, so they can be read after the row is gone. The name
    // is the edited one.
    EXPECT_EQ(del.at(0).at(0).toString(), QString("bravo"));
    EXPECT_EQ(del.at(0).at(1).toUInt(), 42u);
    EXPECT_EQ(r.a->GetNextSibling(), nullptr);
    // Runs deletions queued with deleteLater, which would otherwise wait for an event loop that
    // the test never enters.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Single-choice trees never show the hover buttons.
    VkTreeWidget radio;
    radio.SetCheckable(1);
    radio.resize(300, 200);
    VkTreeItem* row = radio.AddItem("r", nullptr, 0);
    VkHover(row, QPoint(row->width() - 20, 10));
    EXPECT_TRUE(row->GetDeleteButton()->isHidden());
}

}  // namespace
