// The login page: what the fields accept, the answers to wrong input, the one automatic
// login and the language switch.
#include "PagesEnv.h"
#include "VkLanguage.h"
#include "VkLoginDialog.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimerEvent>

namespace {

// Types text key by key, also letters that have no key of their own on the test keyboard.
void Type(QWidget *w, const QString &text)
{
    // An ASCII character goes out as an ordinary key click. Anything from 128 up is sent as an
    // event that carries its text, so it is the field's own rule that has to refuse it.
    for (const QChar c : text) {
        if (c.unicode() < 128)
            QTest::keyClick(w, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Each test calls Prepare() first and Open() second. Prepare() writes the settings through a
// session manager that is gone when it returns, and Open() builds a new one, so the page sees only
// what was stored, as after a restart. Signal spies are attached after Open(), because they need
// the dialog it returns.
class LoginTest : public ::testing::Test {
protected:
    PagesWorld world;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<VkSessionMgr> session;

    // Settings as a previous run left them.
    void Prepare(bool autoLogin, const QString &curUser)
    {
        VkSessionMgr s;
        AddStationUsers(s);
        if (!curUser.isEmpty())
            s.SetCurrentUser(curUser, s.GetUserPassword(curUser));
        s.SetAutoLogin(autoLogin);
    }
    VkLoginDialog *Open()
    {
        window = std::make_unique<QWidget>();
        window->resize(1280, 1024);
        session = std::make_unique<VkSessionMgr>();
        // The window owns the dialog as its parent, so the returned pointer is valid until window
        // is reset.
        auto *dlg = new VkLoginDialog(window.get(), session.get());
        dlg->setGeometry(window->rect());
        window->show();
        return dlg;
    }
    void FireAutoLogin(VkLoginDialog *dlg)
    {
        // Delivers the timer event directly, so no test waits for the real delay. An ID of 0 means
        // that no automatic login is pending; the assertion then ends this helper but not the
        // calling test.
        ASSERT_NE(dlg->AutoLoginTimerId(), 0);
        QTimerEvent e(dlg->AutoLoginTimerId());
        QCoreApplication::sendEvent(dlg, &e);
    }
    void TearDown() override
    {
        // Deleting the window deletes the dialog too, which was given the session's raw pointer,
        // so the session goes last.
        window.reset();
        session.reset();
    }
};

TEST_F(LoginTest, FieldsTakeOnlyLettersAndDigitsUpToTheirLength)
{
    Prepare(false, "");
    VkLoginDialog *dlg = Open();
    // Refused characters are dropped while the rest is kept: "ab c_d" becomes "abcd". A name stops
    // at 36 of the 40 characters typed, a password at 6 of 7.
    struct {
        VkLineEdit *edit;
        QString typed, kept;
    } cases[] = {
        {dlg->UserEdit(), "ab c_d", "abcd"},
        {dlg->UserEdit(), QString::fromUtf8("xé1ü"), "x1"},
        {dlg->UserEdit(), QString(40, 'u'), QString(36, 'u')},
        {dlg->PasswordEdit(), "12 3_4", "1234"},
        {dlg->PasswordEdit(), "1234567", "123456"},
    };
    for (const auto &c : cases) {
        // Several cases share one field, so the text of the case before has to go first.
        c.edit->clear();
        c.edit->setFocus();
        Type(c.edit, c.typed);
        EXPECT_EQ(c.edit->text(), c.kept) << c.typed.toStdString();
    }
    EXPECT_EQ(dlg->PasswordEdit()->echoMode(), QLineEdit::Password);
}

TEST_F(LoginTest, WrongInputIsAnsweredOnThePageAndTheFieldToCorrectIsCleared)
{
    Prepare(false, "");
    VkLoginDialog *dlg = Open();
    QSignalSpy shown(dlg, &VkLoginDialog::ShowMainDlg);
    // An empty name is answered first, then an unknown name, then a wrong password. An unknown
    // name is cleared while the password stays; with a wrong password it is the other way round.
    const struct {
        const char *user, *pwd, *error;
        const char *userAfter, *pwdAfter;
    } cases[] = {
        {"", "abc123", "Msg_userempty", "", "abc123"},
        {"alice", "abc123", "Msg_usernotexist", "", "abc123"},  // names are case-sensitive
        {"Nobody", "abc123", "Msg_usernotexist", "", "abc123"},
        {"Alice", "ABC123", "Msg_pwderror", "Alice", ""},
        {"Alice", "", "Msg_pwderror", "Alice", ""},
    };
    for (const auto &c : cases) {
        dlg->UserEdit()->setText(c.user);
        dlg->PasswordEdit()->setText(c.pwd);
        QTest::mouseClick(dlg->LoginButton(), Qt::LeftButton);
        EXPECT_EQ(dlg->ErrorText(), GetLanguageText(c.error)) << c.user << "/" << c.pwd;
        EXPECT_EQ(dlg->UserEdit()->text(), c.userAfter) << c.user;
        EXPECT_EQ(dlg->PasswordEdit()->text(), c.pwdAfter) << c.user;
        EXPECT_TRUE(dlg->isVisible());
    }
    // None of the five attempts may have opened the main window or left a current user behind.
    EXPECT_EQ(shown.count(), 0);
    EXPECT_TRUE(session->GetCurrentUser().isEmpty());

    // Cancel clears everything and closes nothing.
    dlg->UserEdit()->setText("Al");
    QTest::mouseClick(dlg->CancelButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg->UserEdit()->text().isEmpty());
    EXPECT_TRUE(dlg->ErrorText().isEmpty());
    EXPECT_TRUE(dlg->isVisible());

    // Return answers in either field, also while the field is empty (a text the fields'
    // letters-and-digits rule does not accept yet) and once per press.
    for (VkLineEdit *field : {dlg->UserEdit(), dlg->PasswordEdit()}) {
        dlg->UserEdit()->clear();
        dlg->PasswordEdit()->clear();
        // Also removes the message of the round before, so the next one checked comes from this
        // key press.
        dlg->OnCancel();
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(dlg->ErrorText(), GetLanguageText("Msg_userempty")) << field->echoMode();
        // Key_Enter is the key on the number pad, which Qt reports separately from Key_Return.
        QTest::keyClick(field, Qt::Key_Enter);
        EXPECT_EQ(dlg->ErrorText(), GetLanguageText("Msg_userempty")) << field->echoMode();
    }
    // A second check of the same press would find the cleared name empty.
    dlg->UserEdit()->setText("Nobody");
    QTest::keyClick(dlg->UserEdit(), Qt::Key_Return);
    EXPECT_EQ(dlg->ErrorText(), GetLanguageText("Msg_usernotexist"));

    // Return in the password field logs in.
    dlg->UserEdit()->setText("Alice");
    dlg->PasswordEdit()->setText("abc123");
    QTest::keyClick(dlg->PasswordEdit(), Qt::Key_Return);
    EXPECT_EQ(shown.count(), 1);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(session->GetCurrentUser(), "Alice");
    EXPECT_EQ(session->GetCurUser(), "Alice");
}

TEST_F(LoginTest, AutomaticLoginHappensOnceWithTheStoredUser)
{
    Prepare(true, "Alice");
    VkLoginDialog *dlg = Open();
    QSignalSpy shown(dlg, &VkLoginDialog::ShowMainDlg);
    EXPECT_EQ(dlg->UserEdit()->text(), "Alice");
    EXPECT_EQ(dlg->PasswordEdit()->text(), "abc123");
    // displayText() is what the field paints, while text() still holds the real password.
    EXPECT_NE(dlg->PasswordEdit()->displayText(), "abc123") << "the stored password is never shown";
    EXPECT_TRUE(dlg->AutoLoginBox()->isChecked());
    FireAutoLogin(dlg);
    EXPECT_EQ(shown.count(), 1);
    EXPECT_EQ(session->GetCurrentUser(), "Alice");
    EXPECT_EQ(dlg->AutoLoginTimerId(), 0);

    // Logging out shows the page again, pre-filled, but no second automatic login follows.
    dlg->show();
    EXPECT_EQ(dlg->UserEdit()->text(), "Alice");
    EXPECT_EQ(dlg->AutoLoginTimerId(), 0);
    // A timer event with a foreign ID must not log in, even though the fields are filled with a
    // valid user.
    QTimerEvent stray(12345);
    QCoreApplication::sendEvent(dlg, &stray);
    EXPECT_EQ(shown.count(), 1);
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(LoginTest, AutomaticLoginOfADeletedUserEndsInNoSuchUser)
{
    Prepare(true, "Alice");
    {
        // Alice is removed by an administrator after the last run.
        VkSessionMgr s;
        // The administrator is logged in before the removal, and 0 is the answer for an accepted
        // name and password.
        ASSERT_EQ(s.CheckUser("admin", s.GetUserPassword("admin")), 0);
        s.RemoveUser("Alice");
        ASSERT_FALSE(s.HasUser("Alice"));
    }
    VkLoginDialog *dlg = Open();
    QSignalSpy shown(dlg, &VkLoginDialog::ShowMainDlg);
    // The name is still remembered as the last user, but its password went with the account, so
    // only the name is filled in.
    EXPECT_EQ(dlg->UserEdit()->text(), "Alice");
    EXPECT_TRUE(dlg->PasswordEdit()->text().isEmpty());
    FireAutoLogin(dlg);
    EXPECT_EQ(shown.count(), 0);
    EXPECT_EQ(dlg->ErrorText(), GetLanguageText("Msg_usernotexist"));
    EXPECT_TRUE(dlg->UserEdit()->text().isEmpty());
}

TEST_F(LoginTest, NoAutomaticLoginWhenTheBoxWasClearedAndTheChoiceIsKept)
{
    Prepare(true, "Alice");
    VkLoginDialog *dlg = Open();
    QSignalSpy shown(dlg, &VkLoginDialog::ShowMainDlg);
    // The box is cleared while the timer is still pending, as FireAutoLogin asserts, so the choice
    // has to be looked at when the timer fires.
    QTest::mouseClick(dlg->AutoLoginBox(), Qt::LeftButton);
    EXPECT_FALSE(dlg->AutoLoginBox()->isChecked());
    FireAutoLogin(dlg);
    EXPECT_EQ(shown.count(), 0);
    // The stored name and password are still in the fields, so the button alone is enough to log
    // in.
    QTest::mouseClick(dlg->LoginButton(), Qt::LeftButton);
    EXPECT_EQ(shown.count(), 1);
    EXPECT_FALSE(session->GetAutoLogin());
    // The page and its session are gone before the next manager is built, so it can only know the
    // choice from the settings.
    window.reset();
    session.reset();

    VkSessionMgr next;
    EXPECT_FALSE(next.GetAutoLogin()) << "the next start does not log in by itself";
    // Declared after next, so this dialog is destroyed before the session it points to.
    VkLoginDialog again(nullptr, &next);
    EXPECT_EQ(again.AutoLoginTimerId(), 0);
}

TEST_F(LoginTest, LanguageSwitch)
{
    Prepare(false, "");
    VkLoginDialog *dlg = Open();
    QSignalSpy changed(dlg, &VkLoginDialog::LanguageChange);
    VkComboBox *lang = dlg->LanguageBox();
    EXPECT_EQ(lang->GetCurrentText(), QString::fromUtf8("中文"));
    EXPECT_EQ(dlg->LoginButton()->text(), QString::fromUtf8("登录"));

    // The option already chosen changes nothing.
    lang->OnItemClicked(QString::fromUtf8("中文"));
    EXPECT_EQ(changed.count(), 0);

    // An error shown before keeps its language.
    QTest::mouseClick(dlg->LoginButton(), Qt::LeftButton);
    // Both fields are empty here, so this is the Chinese text for an empty name, and the switch
    // below must leave it as it is.
    const QString error = dlg->ErrorText();

    // The item is named by its text in the language shown at the moment, which is still Chinese.
    lang->OnItemClicked(QString::fromUtf8("英文"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(VkSessionMgr::GetLanguage(), 1);
    EXPECT_EQ(dlg->LoginButton()->text(), "Login");
    EXPECT_EQ(dlg->CancelButton()->text(), "Cancel");
    // The box's own items are translated too, and replaced instead of added to: there are still
    // two.
    EXPECT_EQ(lang->GetCurrentText(), "English");
    EXPECT_EQ(lang->GetItemCount(), 2);
    EXPECT_EQ(dlg->ErrorText(), error);
    window.reset();
    session.reset();
    VkSessionMgr next;
    EXPECT_EQ(VkSessionMgr::GetLanguage(), 1) << "saved at once";
}

TEST_F(LoginTest, DoubleClickAsksToMinimiseAndLayoutFollowsTheSize)
{
    Prepare(false, "");
    VkLoginDialog *dlg = Open();
    QSignalSpy minimise(dlg, &VkLoginDialog::MinimizeWindow);
    QTest::mouseDClick(dlg, Qt::LeftButton, Qt::NoModifier, QPoint(5, 100));
    EXPECT_EQ(minimise.count(), 1);
    // At 1280 x 1024 this is x = 640 - 95 = 545 and y = 394. The left edges of the field and the
    // login button are measured from the centre, that of the language box from the right edge:
    // 1280 - 482 = 798.
    EXPECT_EQ(dlg->UserEdit()->geometry(), QRect(1280 / 2 - 95, 1024 * 394 / 1024, 245, 40));
    EXPECT_EQ(dlg->LoginButton()->geometry(), QRect(1280 / 2 - 200, 634, 150, 40));
    EXPECT_EQ(dlg->LanguageBox()->geometry(), QRect(1280 - 482, 28, 250, 30));
}

} // namespace
