// The user management page: who may do what, the cap on users, the new user's fields and
// rights, deletion and rights changes as the store holds them afterwards.
#include "SettingsEnv.h"
#include "VkAddLog.h"
#include "VkUserMgrPage.h"

#include <functional>
#include <memory>

namespace {

using Row = VkUserMgrPage::Row;
// The rights that have a tick box. RightAll, which admin holds in the store, is not compared with
// the boxes, since the right to add and delete users has none.
constexpr int kAll4 = VkSessionMgr::RightUpgradeDev | VkSessionMgr::RightDelFile | VkSessionMgr::RightLogMgr
                      | VkSessionMgr::RightBindDev;

// Every test starts with three users: admin and the two made in SetUp. The page is built later by
// Open(), so that each test decides who is logged in.
class UserPageTest : public ::testing::Test {
protected:
    SettingsWorld world;
    NoticeLog notices;
    std::unique_ptr<VkSessionMgr> session;
    std::unique_ptr<QWidget> window;
    VkUserMgrPage *page = nullptr;

    void SetUp() override
    {
        session = std::make_unique<VkSessionMgr>();
        // Bob and carl hold different rights, so a page that still shows the user picked before is
        // noticed.
        session->SetUserProperty({"bob", "bob123", VkSessionMgr::RightDelFile | VkSessionMgr::RightBindDev});
        session->SetUserProperty({"carl", "carl12", VkSessionMgr::RightLogMgr});
    }
    void Open(const QString &user, const QString &password)
    {
        // A failed ASSERT leaves only this helper and not the calling test, and page would then
        // still be null.
        ASSERT_EQ(session->CheckUser(user, password), 0);
        window = std::make_unique<QWidget>();
        window->resize(860, 612);
        page = new VkUserMgrPage(window.get(), session.get());
        page->setGeometry(window->rect());
        window->show();
    }
    void OpenAsAdmin() { Open("admin", "888888"); }
    void TearDown() override
    {
        window.reset();
        session.reset();
    }
    // Calls the list's own click handler, so no popup has to be opened.
    void Pick(const QString &id) { page->UserList()->OnItemClicked(id); }
    int BoxRights()
    {
        int r = 0;
        // Box i stands for the value 2 << i, that is 2, 4, 8 and 16 in the order upgrade, delete
        // files, log, bind. Bob's boxes 1 and 3 give 4 + 16 = 20. No box yields the value 1.
        for (int i = 0; i < VkUserMgrPage::kRightBoxes; ++i)
            r |= page->RightBox(i)->isChecked() ? 2 << i : 0;
        return r;
    }
    bool BoxesEnabled()
    {
        // The boxes must be enabled or disabled together. A mixed state fails the test here,
        // whatever the caller expects, and the select-all box has to follow the others.
        bool any = false, all = true;
        for (int i = 0; i < VkUserMgrPage::kRightBoxes; ++i) {
            any = any || page->RightBox(i)->isEnabled();
            all = all && page->RightBox(i)->isEnabled();
        }
        EXPECT_EQ(any, all) << "boxes enabled unevenly";
        EXPECT_EQ(page->SelectAllBox()->isEnabled(), all);
        return all;
    }
    // Works only in add mode, as the three fields are hidden otherwise.
    void FillNewUser(const QString &name, const QString &pwd, const QString &conf)
    {
        Type(page->Field(Row::UserRow), name);
        Type(page->Field(Row::NewRow), pwd);
        Type(page->Field(Row::ConfirmRow), conf);
    }
};

TEST_F(UserPageTest, AnOrdinaryUserSeesOnlyItsOwnRights)
{
    Open("bob", "bob123");
    EXPECT_FALSE(page->UserList()->isEnabled());
    EXPECT_EQ(page->UserList()->GetCurrentText(), "bob");
    EXPECT_EQ(BoxRights(), VkSessionMgr::RightDelFile | VkSessionMgr::RightBindDev);
    EXPECT_FALSE(BoxesEnabled());

    // Even when driven past the disabled controls nothing changes.
    page->RightBox(0)->setChecked(true);
    page->OkButton()->click();
    EXPECT_TRUE(notices.Take().isEmpty());
    EXPECT_EQ(session->GetUserRights("bob"), VkSessionMgr::RightDelFile | VkSessionMgr::RightBindDev);
    // The two buttons look pressable, and are: pressed, they say why nothing happens.
    for (VkPushButton *button : {page->AddButton(), page->DeleteButton()}) {
        EXPECT_TRUE(button->isEnabled());
        button->click();
        EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_nopermission"}) << button->text().toStdString();
        // The buttons stay down while their mode is on, so a refused press must also let the
        // button come up again.
        EXPECT_FALSE(page->IsAddMode() || page->IsDeleteMode());
        EXPECT_FALSE(button->isChecked());
    }
}

TEST_F(UserPageTest, AdministratorPicksUsersButNeverEditsAdminOrDeletesItself)
{
    OpenAsAdmin();
    EXPECT_TRUE(page->UserList()->isEnabled());
    EXPECT_EQ(page->UserList()->GetCurrentText(), "admin");
    EXPECT_FALSE(BoxesEnabled());

    // For admin the four boxes are ticked but locked. Its Delete press is answered at once by a
    // notice, without entering delete mode.
    const struct {
        const char *pick;
        bool canDelete, boxes;
        int rights;
    } cases[] = {{"bob", true, true, VkSessionMgr::RightDelFile | VkSessionMgr::RightBindDev},
                 {"admin", false, false, kAll4},
                 {"carl", true, true, VkSessionMgr::RightLogMgr}};
    for (const auto &c : cases) {
        Pick(c.pick);
        EXPECT_EQ(BoxesEnabled(), c.boxes) << c.pick;
        EXPECT_EQ(BoxRights(), c.rights) << c.pick;
        // Delete asks only about a user that may go; for admin itself it says why not.
        page->DeleteButton()->click();
        EXPECT_EQ(page->IsDeleteMode(), c.canDelete) << c.pick;
        EXPECT_EQ(notices.Take(), c.canDelete ? QStringList() : QStringList{"T_notice|Msg_cannotdeleteuser"}) << c.pick;
        // Delete mode locks the user list, so it is left before the next user is picked.
        page->CancelButton()->click();
    }

    // OK on "admin" says and stores nothing.
    Pick("admin");
    page->OkButton()->click();
    EXPECT_TRUE(notices.Take().isEmpty());
    EXPECT_EQ(session->GetUserRights("admin"), VkSessionMgr::RightAll);
}

TEST_F(UserPageTest, RightsChangeKeepsThePasswordAndCancelDropsTicks)
{
    OpenAsAdmin();
    Pick("carl");
    // Carl holds only the log right, 8. The two clicks turn that into 2 on the page, and Cancel
    // must bring back 8 there while the store has never changed.
    page->RightBox(0)->click();  // upgrade
    page->RightBox(2)->click();  // log: off
    page->CancelButton()->click();
    EXPECT_EQ(BoxRights(), VkSessionMgr::RightLogMgr);
    EXPECT_EQ(session->GetUserRights("carl"), VkSessionMgr::RightLogMgr);

    page->RightBox(0)->click();
    page->OkButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"});
    EXPECT_EQ(session->GetUserRights("carl"), VkSessionMgr::RightUpgradeDev | VkSessionMgr::RightLogMgr);
    // The page asks for no password when it changes rights, so the old one has to survive the
    // rewriting of the user.
    EXPECT_TRUE(session->CheckUserPassword("carl", "carl12"));
}

TEST_F(UserPageTest, SelectAllAndSingleBoxesAgree)
{
    OpenAsAdmin();
    Pick("carl");
    VkCheckBox *all = page->SelectAllBox();
    EXPECT_FALSE(all->isChecked());
    // Clicking it ticks all four, 2 + 4 + 8 + 16 = 30. Taking away the last box leaves 14 and must
    // clear select-all without touching the other three; ticking that box again sets it.
    all->click();
    EXPECT_EQ(BoxRights(), kAll4);
    page->RightBox(3)->click();
    EXPECT_FALSE(all->isChecked());
    EXPECT_EQ(BoxRights(), kAll4 & ~VkSessionMgr::RightBindDev);
    page->RightBox(3)->click();
    EXPECT_TRUE(all->isChecked());
    all->click();
    EXPECT_EQ(BoxRights(), 0);
}

TEST_F(UserPageTest, AddingStopsAtTwentyOneUsers)
{
    OpenAsAdmin();
    // Three users exist already, so the loop adds u3 to u19 and stops at 20. At 20 there is room
    // for one more; u20 makes 21, and Add is then refused.
    for (int i = session->GetUserCount(); i < 20; ++i)
        session->SetUserProperty({QString("u%1").arg(i), "pw1234", 0});
    ASSERT_EQ(session->GetUserCount(), 20);
    page->AddButton()->click();
    EXPECT_TRUE(page->IsAddMode());
    EXPECT_TRUE(page->AddButton()->isChecked());
    page->CancelButton()->click();
    EXPECT_FALSE(page->IsAddMode());

    session->SetUserProperty({"u20", "pw1234", 0});
    page->AddButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|T_uptomaxusernum"});
    EXPECT_FALSE(page->IsAddMode());
    EXPECT_FALSE(page->AddButton()->isChecked());
}

TEST_F(UserPageTest, NewUserNameRow)
{
    OpenAsAdmin();
    page->AddButton()->click();
    ASSERT_TRUE(page->IsAddMode());
    EXPECT_FALSE(page->UserList()->isEnabled());
    // Hint() gives "hidden", or the colour and the text key of the hint. The grey one is the rule
    // for passwords, shown before anything is typed.
    EXPECT_EQ(Hint(page->HintLabel(Row::UserRow)), "hidden");
    EXPECT_EQ(Hint(page->HintLabel(Row::NewRow)), "grey:Msg_newpwd");

    QLineEdit *name = page->Field(Row::UserRow);
    // The rows run on one field, so each also checks that the result before is cleared: the red
    // hint for "bob" must vanish at "Admin". The empty name counts as a fault once something has
    // been typed and removed.
    const struct {
        const char *typed, *hint;
        VkRowMark mark;
    } cases[] = {{"admin", "red:Msg_userexists", VkRowMark::Invalid},
                 {"bob", "red:Msg_userexists", VkRowMark::Invalid},
                 {"Admin", "hidden", VkRowMark::Correct},  // another user: IDs are exact
                 {"", "red:Msg_userempty", VkRowMark::Invalid},
                 {"dave", "hidden", VkRowMark::Correct}};
    for (const auto &c : cases) {
        Retype(name, c.typed);
        EXPECT_EQ(Hint(page->HintLabel(Row::UserRow)), c.hint) << c.typed;
        EXPECT_EQ(page->RowMark(Row::UserRow), c.mark) << c.typed;
    }
    // 40 letters are typed, and the field keeps no more than 36 characters in all.
    Type(name, QString(40, 'x'));
    EXPECT_EQ(name->text().size(), 36);
}

TEST_F(UserPageTest, InvalidNewUserStoresNothingAndStaysInAddMode)
{
    OpenAsAdmin();
    // Each case names the row that must show the fault. A password of five characters leaves the
    // grey rule in place, where an empty one turns its hint red; "abc123", with six, is long
    // enough in the other cases.
    const struct {
        const char *name, *pwd, *conf;
        Row row;
        const char *hint;
    } cases[] = {{"", "abc123", "abc123", Row::UserRow, "red:Msg_userempty"},
                 {"dave", "", "", Row::NewRow, "red:Msg_pwdempty"},
                 {"dave", "abc123", "", Row::ConfirmRow, "red:Msg_pwdconfirmerr"},
                 {"bob", "abc123", "abc123", Row::UserRow, "red:Msg_userexists"},
                 {"dave", "abc12", "abc12", Row::NewRow, "grey:Msg_newpwd"}};
    for (const auto &c : cases) {
        // Add mode is still on from the case before, and pressing Add again must not leave it.
        page->AddButton()->click();
        FillNewUser(c.name, c.pwd, c.conf);
        page->OkButton()->click();
        EXPECT_TRUE(page->IsAddMode()) << c.name << "/" << c.pwd;
        EXPECT_EQ(Hint(page->HintLabel(c.row)), c.hint) << c.name << "/" << c.pwd;
        EXPECT_EQ(session->GetUserCount(), 3);
        // Storing an existing ID would overwrite that user. The count alone would not show it, so
        // bob's old password is tried too.
        EXPECT_TRUE(session->CheckUserPassword("bob", "bob123"));
    }
    EXPECT_TRUE(notices.Take().isEmpty());
}

TEST_F(UserPageTest, AddedUserHasExactlyTheTickedRights)
{
    OpenAsAdmin();
    const struct {
        const char *name;
        std::vector<int> boxes;
        int rights;
    } cases[] = {{"dave", {}, 0},
                 {"erin", {1, 3}, VkSessionMgr::RightDelFile | VkSessionMgr::RightBindDev},
                 {"Admin", {0, 1, 2, 3}, kAll4}};
    for (const auto &c : cases) {
        page->AddButton()->click();
        // The user added before is still selected at this point, and its ticks must not carry over
        // to the new one.
        EXPECT_EQ(BoxRights(), 0);
        EXPECT_TRUE(BoxesEnabled());
        FillNewUser(c.name, "pw1234", "pw1234");
        for (int b : c.boxes)
            page->RightBox(b)->click();
        page->OkButton()->click();
        EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_addusersucceed"}) << c.name;
        EXPECT_FALSE(page->IsAddMode());
        // An exact comparison, so a right nobody ticked fails it. "Admin" with all four boxes
        // still gets no right to manage users.
        EXPECT_EQ(session->GetUserRights(c.name), c.rights) << c.name << ": never the add/delete right";
        EXPECT_TRUE(session->CheckUserPassword(c.name, "pw1234"));
        // The new user becomes the selected one, with its boxes open for changes.
        EXPECT_EQ(page->UserList()->GetCurrentText(), c.name);
        EXPECT_EQ(BoxRights(), c.rights);
        EXPECT_TRUE(BoxesEnabled());
    }
    // All three users share this password, so one search of the settings file covers them.
    EXPECT_FALSE(world.read("config/Orvex Tech/Vaskor.conf").contains("pw1234")) << "stored in the clear";
}

TEST_F(UserPageTest, DeletionRemovesThePickedUser)
{
    OpenAsAdmin();
    Pick("bob");
    page->DeleteButton()->click();
    EXPECT_TRUE(page->IsDeleteMode());
    EXPECT_FALSE(page->UserList()->isEnabled());
    // Deleting takes two steps: Delete only enters the mode, and this OK removes the user. The
    // list then falls back to the user logged in.
    page->OkButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_deleteusersucceed"});
    EXPECT_FALSE(session->HasUser("bob"));
    EXPECT_FALSE(page->IsDeleteMode());
    EXPECT_EQ(page->UserList()->GetCurrentText(), "admin");
    EXPECT_FALSE(page->UserList()->HasItem("bob"));

    // Cancel leaves delete mode and deletes nothing.
    Pick("carl");
    page->DeleteButton()->click();
    page->CancelButton()->click();
    EXPECT_FALSE(page->IsDeleteMode());
    EXPECT_TRUE(session->HasUser("carl"));
}

// The user logged in cannot be deleted; the page must not report success then.
TEST_F(UserPageTest, RefusedDeletionIsNotReportedAsDone)
{
    OpenAsAdmin();
    page->DeleteButton()->click();  // the list shows "admin", the current user
    // Delete mode was refused, so this OK finds nothing to delete. Exactly one notice is expected,
    // the one from the Delete press.
    page->OkButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_cannotdeleteuser"});
    EXPECT_TRUE(session->HasUser("admin"));
    EXPECT_TRUE(TakePendingLog().isEmpty()) << "a refused deletion was logged";
}

// Each change of the users is an operation-log row under the administrator's name, the
// rights by their names and no password anywhere.
TEST_F(UserPageTest, UserChangesAreLoggedUnderTheAdministrator)
{
    OpenAsAdmin();
    // Empties the waiting rows, so the comparison below sees only the three changes made here.
    TakePendingLog();
    page->AddButton()->click();
    FillNewUser("dave", "pw1234", "pw1234");
    page->RightBox(1)->click();
    page->OkButton()->click();
    Pick("carl");
    // Carl keeps the log right and gains the upgrade right, so his row must list both, in the
    // order of the boxes and not in the order given.
    page->RightBox(0)->click();
    page->OkButton()->click();
    Pick("bob");
    page->DeleteButton()->click();
    page->OkButton()->click();
    QStringList rows;
    // Column 1 is left out of the comparison. The others are the operation, the user concerned
    // with any rights, the user who did it, and a last column that stays empty here.
    for (const VkLogRow &r : TakePendingLog())
        rows << QStringList{r[0], r[2], r[3], r[4]}.join('|');
    EXPECT_EQ(rows, (QStringList{"T_logadduser|dave (T_delfile)|admin|", "T_logmodifyuser|carl (T_upgradedev,T_logmgr)|admin|",
                                 "T_logdeleteuser|bob|admin|"}));
    EXPECT_FALSE(rows.join(' ').contains("pw1234"));
}

TEST_F(UserPageTest, ShowingThePageAgainLeavesAddModeWithEmptyFields)
{
    OpenAsAdmin();
    page->AddButton()->click();
    // Left unfinished on purpose: the password is too short and the confirmation empty, so nothing
    // could have been stored.
    FillNewUser("dave", "abc", "");
    page->hide();
    page->show();
    EXPECT_FALSE(page->IsAddMode());
    EXPECT_FALSE(page->AddButton()->isChecked());
    for (Row r : {Row::UserRow, Row::NewRow, Row::ConfirmRow})
        EXPECT_TRUE(page->Field(r)->isHidden());
    // Hidden fields could still hold the old text, so Add is pressed again to see what a user
    // would find in them.
    page->AddButton()->click();
    for (Row r : {Row::UserRow, Row::NewRow, Row::ConfirmRow})
        EXPECT_EQ(page->Field(r)->text(), "");
}

} // namespace
