// The officer binding dialog: the officer tree, its filter, binding and the officer sync.
#include "PagesEnv.h"
#include "VkBindPolice.h"
#include "VkUploadFileThread.h"

#include <QTest>

namespace {

// Checks the officer dialog against a session of five officers, one of them without an ID. SetUp
// fills the session before it builds the dialog, and the tests then work the dialog through its
// fields and buttons. Rows() flattens the tree into one string per officer for comparison, while
// Row() picks an officer by position. Officers are listed in the order they were added, so row
// indexes follow the table in SetUp.
class BindPoliceTest : public ::testing::Test {
protected:
    PagesWorld world;
    std::unique_ptr<VkSessionMgr> session;
    std::unique_ptr<VkBindPolice> dlg;

    void SetUp() override
    {
        session = std::make_unique<VkSessionMgr>();
        // Each entry covers a case of its own: several devices, a lower-case name without devices,
        // a capitalised name, a name that itself holds parentheses, and an empty ID.
        const struct {
            const char *name, *id;
            QStringList devs;
        } officers[] = {
            {"张伟", "1001", {"CAM1", "CAM2"}},
            {"zhao", "1002", {}},
            {"Zed", "1003", {"CAM3"}},
            {"王(二)", "1004", {}},
            {"无号", "", {}},
        };
        for (const auto &o : officers) {
            PoliceInfo p;
            p.policeName = QString::fromUtf8(o.name);
            p.policeId = o.id;
            p.devSerials = o.devs;
            session->AddPolice(p);
        }
        dlg = std::make_unique<VkBindPolice>(nullptr, session.get(), "Bind officer");
    }
    void TearDown() override
    {
        // The dialog was given the session's raw pointer, so it goes first.
        dlg.reset();
        session.reset();
    }
    // Top-level rows, each with its device rows after a "/".
    QStringList Rows() const
    {
        QStringList out;
        for (VkTreeItem *top = dlg->Tree()->GetFirstItem(); top; top = top->GetNextSibling()) {
            QString row = top->GetText();
            for (VkTreeItem *c = top->GetFirstChild(); c; c = c->GetNextSibling()) {
                row += "/" + c->GetText();
                // isHidden() is true for a child that was hidden itself, not for one whose parent
                // is merely not shown yet.
                EXPECT_TRUE(c->GetCheckBox()->isHidden()) << "device rows carry no mark";
            }
            out << row;
        }
        return out;
    }
    VkTreeItem *Row(int index) const
    {
        // Counts from 0 over the rows now in the tree, so under a filter an index can mean another
        // officer. Past the end the result is null, which the callers do not check.
        VkTreeItem *it = dlg->Tree()->GetFirstItem();
        while (it && index-- > 0)
            it = it->GetNextSibling();
        return it;
    }
};

const QStringList kListed{QString::fromUtf8("张伟(1001)/CAM1/CAM2"), "zhao(1002)", "Zed(1003)/CAM3",
                          QString::fromUtf8("王(二)(1004)")};

TEST_F(BindPoliceTest, OfficersWithoutIdAreHiddenUntilAFilterWasTypedAndCleared)
{
    dlg->show();
    EXPECT_EQ(Rows(), kListed);
    EXPECT_EQ(dlg->size(), QSize(400, 500));
    EXPECT_EQ(dlg->PoliceOf(Row(2)).policeId, "1003");
    // The field ends up empty again, yet the refilled list now also holds the officer without an
    // ID, shown with empty parentheses.
    QTest::keyClicks(dlg->InitialsEdit(), "x");
    QTest::keyClick(dlg->InitialsEdit(), Qt::Key_Backspace);
    EXPECT_EQ(Rows(), QStringList(kListed) << QString::fromUtf8("无号()"));
}

TEST_F(BindPoliceTest, FilterByNameStartOrInitials)
{
    dlg->show();
    const struct {
        const char *filter;
        QStringList rows;
    } cases[] = {
        {"z", {QString::fromUtf8("张伟(1001)/CAM1/CAM2"), "zhao(1002)", "Zed(1003)/CAM3"}},  // zhao by name, 张伟 and Zed by initials
        {"zh", {"zhao(1002)"}},
        {"ze", {"Zed(1003)/CAM3"}},  // by initials only
        {"zw", {QString::fromUtf8("张伟(1001)/CAM1/CAM2")}},
        {"Ze", {"Zed(1003)/CAM3"}},
        {"q", {}},
    };
    for (const auto &c : cases) {
        // "ze" does not narrow "zh", so each filter has to search all officers and not just the
        // rows left by the one before.
        dlg->InitialsEdit()->setText(c.filter);
        EXPECT_EQ(Rows(), c.rows) << c.filter;
    }
}

TEST_F(BindPoliceTest, BindTakesTheCheckedOfficersId)
{
    dlg->show();
    QTest::mouseClick(dlg->BindButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg->isVisible()) << "nothing checked: the dialog stays";

    // A name holding "(": the ID is what follows the last "(".
    QTest::mouseClick(Row(3)->GetCheckBox(), Qt::LeftButton);
    EXPECT_TRUE(Row(3)->IsItemChecked());
    QTest::mouseClick(dlg->BindButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(dlg->GetSelectedPolice(), "1004");

    // Both buttons must reject although the dialog was accepted before and an officer's box has
    // just been clicked.
    for (VkPushButton *b : {dlg->CancelButton(), dlg->CloseBtn()}) {
        dlg->show();
        QTest::mouseClick(Row(0)->GetCheckBox(), Qt::LeftButton);
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(dlg->result(), QDialog::Rejected);
    }
}

TEST_F(BindPoliceTest, SyncAsksThePlatformAndRefillsWithoutTheFilter)
{
    dlg->show();
    dlg->InitialsEdit()->setText("Ze");
    // Checked before the click, so that the later true can only come from the button.
    EXPECT_FALSE(PoliceSyncRequested());
    QTest::mouseClick(dlg->SyncButton(), Qt::LeftButton);
    EXPECT_TRUE(PoliceSyncRequested());
    // This is the opening list again: "Ze" no longer applies, and the officer without an ID is
    // left out, unlike after clearing the field by hand.
    EXPECT_EQ(Rows(), kListed);
    EXPECT_TRUE(dlg->isVisible());
}

} // namespace
