// The settings dialog: page switching, keys that must not close it, reopening, and the
// storage status request reaching its listener once.
#include "SettingsEnv.h"
#include "VkPasswordMgrPage.h"
#include "VkSettingDlg.h"
#include "VkStorageMgrPage.h"
#include "VkUserMgrPage.h"

#include <QSignalSpy>

#include <memory>

namespace {

using Page = VkSettingDlg::Page;

// The dialog is driven through its own buttons, as a user would. The world is declared first, so
// it exists before SetUp makes the session and is destroyed after everything else.
class SettingDlgTest : public ::testing::Test {
protected:
    SettingsWorld world;
    NoticeLog notices;
    std::unique_ptr<VkSessionMgr> session;
    std::unique_ptr<QWidget> window;
    // Not deleted here: it goes with the window it was given as parent. TearDown therefore drops
    // the window before the session, to which the dialog was given a plain pointer.
    VkSettingDlg *dlg = nullptr;

    void SetUp() override
    {
        session = std::make_unique<VkSessionMgr>();
        ASSERT_EQ(session->CheckUser("admin", "888888"), 0);
        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        window->show();
        dlg = new VkSettingDlg(window.get(), session.get());
        dlg->hide();
    }
    void TearDown() override
    {
        window.reset();
        session.reset();
    }
    void Open()
    {
        // open() returns at once, unlike exec(), so the test can go on clicking while the dialog
        // is modal.
        dlg->show();
        dlg->open();
    }
    QWidget *PageWidget(Page p)
    {
        // Indexed by the enum value, so the order here must match that of Page.
        QWidget *pages[] = {dlg->PasswordMgrPage(), dlg->UserMgrPage(), dlg->StorageMgrPage()};
        return pages[p];
    }
    // Uses isHidden() rather than isVisible(), because a page's own state can then be read while
    // the dialog is still closed. With no page shown the result is Page(-1), which equals none of
    // the three.
    Page Shown()
    {
        int visible = -1, count = 0;
        for (Page p : {Page::PasswordPage, Page::UserPage, Page::StoragePage}) {
            EXPECT_EQ(dlg->PageBtn(p)->isChecked(), !PageWidget(p)->isHidden()) << p;
            if (!PageWidget(p)->isHidden()) {
                visible = p;
                ++count;
            }
        }
        EXPECT_EQ(count, 1);
        return Page(visible);
    }
};

TEST_F(SettingDlgTest, ExactlyOnePageFollowsTheCheckedButton)
{
    EXPECT_EQ(Shown(), Page::PasswordPage);
    EXPECT_EQ(dlg->size(), QSize(1089, 680));
    EXPECT_TRUE(dlg->isModal());
    EXPECT_TRUE(dlg->windowFlags() & Qt::FramelessWindowHint);
    Open();
    // StoragePage comes twice because a second click on the checked button must not uncheck it.
    const Page clicks[] = {Page::StoragePage, Page::StoragePage, Page::UserPage, Page::PasswordPage, Page::UserPage};
    for (Page p : clicks) {
        dlg->PageBtn(p)->click();
        EXPECT_EQ(Shown(), p);
    }
}

TEST_F(SettingDlgTest, EscapeAndReturnDoNothingOnlyTheCloseButtonCloses)
{
    Open();
    QSignalSpy finished(dlg, &QDialog::finished);
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(dlg, Qt::Key(key));
        // The second target is an input field: a key the field does not use travels up to the
        // dialog, where plain QDialog takes Escape as reject and Return as a press of the default
        // button.
        QTest::keyClick(dlg->PasswordMgrPage()->PasswordEdit(VkPasswordMgrPage::NewRow), Qt::Key(key));
        EXPECT_TRUE(dlg->isVisible()) << key;
    }
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(notices.Take().isEmpty()) << "Return pressed a page button";
    dlg->CloseBtn()->click();
    EXPECT_FALSE(dlg->isVisible());
}

TEST_F(SettingDlgTest, ReopeningShowsTheLastPageReset)
{
    Open();
    dlg->PageBtn(Page::UserPage)->click();
    VkUserMgrPage *users = dlg->UserMgrPage();
    users->AddButton()->click();
    ASSERT_TRUE(users->IsAddMode());
    Type(users->Field(VkUserMgrPage::UserRow), "dave");
    dlg->CloseBtn()->click();
    // Closing keeps the chosen page but drops add mode and the typed text. The return to the first
    // page is checked further down, after EndSession().
    Open();
    EXPECT_EQ(Shown(), Page::UserPage);
    EXPECT_FALSE(users->IsAddMode());
    users->AddButton()->click();
    EXPECT_EQ(users->Field(VkUserMgrPage::UserRow)->text(), "");

    // The password page, too, never keeps typed passwords.
    dlg->PageBtn(Page::PasswordPage)->click();
    auto *pwd = dlg->PasswordMgrPage();
    Type(pwd->PasswordEdit(VkPasswordMgrPage::OldRow), "888888");
    dlg->CloseBtn()->click();
    Open();
    EXPECT_EQ(pwd->PasswordEdit(VkPasswordMgrPage::OldRow)->text(), "");

    // After a log-out the next user finds it on its first page, as at the start.
    dlg->PageBtn(Page::StoragePage)->click();
    dlg->CloseBtn()->click();
    dlg->EndSession();
    Open();
    EXPECT_EQ(Shown(), Page::PasswordPage);
}

TEST_F(SettingDlgTest, StorageStatusRequestReachesTheListenerOnce)
{
    QObject listener;
    int requests = 0;
    // The listener is the context object. It dies with the test body, which cuts the connection
    // before the dialog goes in TearDown, so the lambda cannot touch a dead counter.
    QObject::connect(dlg, &VkSettingDlg::UpdateStorageStatus, &listener, [&requests] { ++requests; });
    const QString folder = world.path() + "/rec/";
    ASSERT_TRUE(QDir().mkpath(folder));
    Open();
    dlg->PageBtn(Page::StoragePage)->click();
    VkStorageMgrPage *storage = dlg->StorageMgrPage();
    Retype(storage->SavePathEdit(), folder);
    Retype(storage->LogMonthsEdit(), "3");
    Retype(storage->PlatformEdit(), "10.0.0.1");
    storage->OkButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"});
    EXPECT_EQ(requests, 1);
    // The path equals the one just saved, so this OK asks for nothing and the count stays at 1.
    storage->OkButton()->click();
    EXPECT_EQ(requests, 1);
}

TEST_F(SettingDlgTest, PageButtonsFollowALanguageChangeAtTheNextShow)
{
    Open();
    EXPECT_EQ(dlg->PageBtn(Page::UserPage)->text(), "Btn_usermgr");
    dlg->CloseBtn()->click();
    world.write("vaskorlang.xml", QByteArray(KeyLanguageFile()).replace("value=\"Btn_usermgr\"", "value=\"Users\""));
    CloseLanguageFile();
    Open();
    EXPECT_EQ(dlg->PageBtn(Page::UserPage)->text(), "Users");
}

} // namespace
