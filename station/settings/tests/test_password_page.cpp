// The password page: what the fields take, the hints and marks while typing and leaving,
// and what OK stores.
#include "SettingsEnv.h"
#include "VkAddLog.h"
#include "VkPasswordMgrPage.h"

#include <memory>

namespace {

using Row = VkPasswordMgrPage::Row;

// Shows the page in a real window for a logged-in user, bob. Tests type into the rows, leave them
// or click the buttons, then compare three things: the row's hint and mark, the notices shown, and
// what the session accepts as the password afterwards.
class PasswordPageTest : public ::testing::Test {
protected:
    SettingsWorld world;
    NoticeLog notices;
    std::unique_ptr<VkSessionMgr> session;
    std::unique_ptr<QWidget> window;
    // Not deleted here: it is built with the window as parent and goes when the window is reset.
    VkPasswordMgrPage *page = nullptr;

    void SetUp() override
    {
        session = std::make_unique<VkSessionMgr>();
        // Two rights are given so that a later test can see whether a password change keeps them.
        session->SetUserProperty({"bob", "bob123", VkSessionMgr::RightDelFile | VkSessionMgr::RightLogMgr});
        // CheckUser() returns 0 on success. The login comes before the page is built, since the
        // page shows the session's user.
        ASSERT_EQ(session->CheckUser("bob", "bob123"), 0);
        window = std::make_unique<QWidget>();
        window->resize(860, 612);
        page = new VkPasswordMgrPage(window.get(), session.get());
        page->setGeometry(window->rect());
        window->show();
    }
    void TearDown() override
    {
        // The window goes first because its page holds a plain pointer to the session.
        window.reset();
        session.reset();
    }
    QLineEdit *Edit(Row r) { return page->PasswordEdit(r); }
    // Gives a hint as one string, colour and text such as "grey:Msg_newpwd", or "hidden".
    QString HintOf(Row r) { return Hint(page->HintLabel(r)); }
};

TEST_F(PasswordPageTest, FieldsTakeSixLettersOrDigitsAndNeverShowThem)
{
    // Characters other than letters and digits are dropped and do not count: "ab-c_1 2" keeps five
    // characters, and "abc1234" loses only its seventh.
    const struct {
        const char *typed, *kept;
    } cases[] = {{"abc123", "abc123"}, {"abc1234", "abc123"}, {"ab-c_1 2", "abc12"}, {"Zz09", "Zz09"}};
    for (Row r : {Row::OldRow, Row::NewRow, Row::ConfirmRow}) {
        EXPECT_EQ(Edit(r)->echoMode(), QLineEdit::Password);
        for (const auto &c : cases) {
            // Without this the six characters of the case before would leave no room for the next
            // ones.
            Edit(r)->clear();
            Type(Edit(r), c.typed);
            EXPECT_EQ(Edit(r)->text(), c.kept) << r << " " << c.typed;
            // displayText() is what the field draws, so it must differ from the real text.
            EXPECT_NE(Edit(r)->displayText(), c.kept) << "shown in the clear";
        }
    }
    EXPECT_EQ(page->UserEdit()->text(), "bob");
    EXPECT_FALSE(page->UserEdit()->isEnabled());
}

// The new password row while the user types and leaves the field; the confirmation follows.
TEST_F(PasswordPageTest, NewPasswordRowHintsAndMarks)
{
    EXPECT_EQ(HintOf(Row::NewRow), "grey:Msg_newpwd");
    EXPECT_EQ(page->RowMark(Row::NewRow), VkRowMark::None);

    Finish(Edit(Row::NewRow));  // leaving an empty field changes nothing
    EXPECT_EQ(HintOf(Row::NewRow), "grey:Msg_newpwd");

    // The steps build on each other, as hint and mark carry over: "abcde" stays red only because
    // "abc" was left before it. The sixth character makes the row valid at once, without leaving
    // the field.
    const struct {
        const char *text;
        bool finish;
        const char *hint;
        VkRowMark mark;
    } steps[] = {
        {"abc", true, "red:Msg_pwdlength", VkRowMark::Invalid},
        {"abcde", false, "red:Msg_pwdlength", VkRowMark::Invalid},  // typing keeps the last error
        {"abcdef", false, "hidden", VkRowMark::Correct},
        {"", false, "red:Msg_pwdlength", VkRowMark::Invalid},  // emptied: visible with its last text
        {"abcdef", true, "hidden", VkRowMark::Correct},
    };
    for (const auto &s : steps) {
        // Clearing is an edit of its own, and for the step with empty text it is the whole edit,
        // since Type() then adds nothing.
        Edit(Row::NewRow)->clear();
        Type(Edit(Row::NewRow), s.text);
        if (s.finish)
            Finish(Edit(Row::NewRow));
        EXPECT_EQ(HintOf(Row::NewRow), s.hint) << s.text;
        EXPECT_EQ(page->RowMark(Row::NewRow), s.mark) << s.text;
    }

    // Differs from the new password "abcdef" in the last letter only, so length cannot be the
    // reason for the error.
    Type(Edit(Row::ConfirmRow), "abcdeX");
    Finish(Edit(Row::ConfirmRow));
    EXPECT_EQ(HintOf(Row::ConfirmRow), "red:Msg_pwdconfirmerr");
    EXPECT_EQ(page->RowMark(Row::ConfirmRow), VkRowMark::Invalid);
    // Changing the new password to match makes the confirmation valid without touching it.
    Retype(Edit(Row::NewRow), "abcdeX");
    EXPECT_TRUE(page->IsRowValid(Row::ConfirmRow));
    EXPECT_EQ(HintOf(Row::ConfirmRow), "hidden");
}

TEST_F(PasswordPageTest, WrongOldPasswordBlocksOk)
{
    // Right length and one wrong digit, so the field's own rules let it through and only the
    // comparison with the stored password fails.
    Type(Edit(Row::OldRow), "bob124");
    Finish(Edit(Row::OldRow));
    EXPECT_EQ(HintOf(Row::OldRow), "red:Msg_oldpwderr");
    // The new password and its confirmation are valid and equal, leaving the old password as the
    // only reason for OK to refuse.
    Type(Edit(Row::NewRow), "newpw1");
    Type(Edit(Row::ConfirmRow), "newpw1");
    page->OkButton()->click();
    // A wrong row is answered in its hint, without a notice.
    EXPECT_TRUE(notices.Take().isEmpty());
    EXPECT_TRUE(session->CheckUserPassword("bob", "bob123"));
    EXPECT_FALSE(session->CheckUserPassword("bob", "newpw1"));

    // Letter case counts.
    Retype(Edit(Row::OldRow), "BOB123");
    EXPECT_FALSE(page->IsRowValid(Row::OldRow));
    Retype(Edit(Row::OldRow), "bob123");
    EXPECT_TRUE(page->IsRowValid(Row::OldRow));
    EXPECT_EQ(HintOf(Row::OldRow), "hidden");
    EXPECT_EQ(page->RowMark(Row::OldRow), VkRowMark::Correct);
}

TEST_F(PasswordPageTest, OkWithNothingNewSaysSoAndStoresNothing)
{
    Type(Edit(Row::OldRow), "bob123");
    page->OkButton()->click();
    // With the old password right and both new fields empty, OK answers with a notice. When the
    // old one is wrong too, as in the next test, it answers in the hints instead.
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_pwdempty"});
    EXPECT_TRUE(session->CheckUserPassword("bob", "bob123"));
}

// Fields never left still show their grey hints: OK says what each wrong field lacks.
TEST_F(PasswordPageTest, OkWithEmptyFieldsAnswersInTheHints)
{
    page->OkButton()->click();
    EXPECT_TRUE(notices.Take().isEmpty());
    EXPECT_EQ(HintOf(Row::OldRow), "red:Msg_oldpwderr");
    EXPECT_EQ(HintOf(Row::NewRow), "red:Msg_pwdempty");
    // Two empty fields do not differ: the confirmation asks to be typed.
    EXPECT_EQ(HintOf(Row::ConfirmRow), "red:Msg_newpwdconfirm");
    EXPECT_EQ(page->RowMark(Row::NewRow), VkRowMark::Invalid);
    EXPECT_EQ(page->RowMark(Row::ConfirmRow), VkRowMark::Invalid);
    EXPECT_TRUE(session->CheckUserPassword("bob", "bob123"));

    Type(Edit(Row::OldRow), "bob123");
    // Three characters are too short, while the confirmation is still empty, so each row gets a
    // different message from the same click.
    Type(Edit(Row::NewRow), "new");
    page->OkButton()->click();
    EXPECT_EQ(HintOf(Row::OldRow), "hidden");
    EXPECT_EQ(HintOf(Row::NewRow), "red:Msg_pwdlength");
    EXPECT_EQ(HintOf(Row::ConfirmRow), "red:Msg_newpwdconfirm");
    // Now the confirmation has text that differs from "new", which turns the request to confirm
    // into a mismatch error.
    Type(Edit(Row::ConfirmRow), "neu");
    page->OkButton()->click();
    EXPECT_EQ(HintOf(Row::ConfirmRow), "red:Msg_pwdconfirmerr");
    EXPECT_TRUE(session->CheckUserPassword("bob", "bob123"));
}

TEST_F(PasswordPageTest, OkStoresTheNewPasswordProtectedAndKeepsTheRights)
{
    // Drops what set-up may have logged, so the single row expected below can only come from this
    // change.
    TakePendingLog();
    Type(Edit(Row::OldRow), "bob123");
    Type(Edit(Row::NewRow), "Sec4et");
    Type(Edit(Row::ConfirmRow), "Sec4et");
    page->OkButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"});
    // The change is in the operation log under its user, without the password.
    const QList<VkLogRow> logged = TakePendingLog();
    // Fatal, because the next line indexes the first row.
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ((QStringList{logged[0][0], logged[0][2], logged[0][3]}), (QStringList{"T_logmodifypassword", "bob", "bob"}));
    EXPECT_TRUE(session->CheckUserPassword("bob", "Sec4et"));
    EXPECT_FALSE(session->CheckUserPassword("bob", "bob123"));
    // Storing a new password must not rewrite the user's rights.
    EXPECT_EQ(session->GetUserRights("bob"), VkSessionMgr::RightDelFile | VkSessionMgr::RightLogMgr);
    // The fields keep their state: OK again stores the same password again.
    EXPECT_EQ(Edit(Row::NewRow)->text(), "Sec4et");
    page->OkButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"});

    // Looks into the settings file itself, as the session's answers cannot show how the password
    // is stored.
    EXPECT_FALSE(world.read("config/Orvex Tech/Vaskor.conf").contains("Sec4et")) << "stored in the clear";
    // The second manager below must get the password from the stored settings and not from this
    // object. The page was built with this session, so it must not be used from here on.
    session.reset();
    VkSessionMgr again;
    EXPECT_TRUE(again.CheckUserPassword("bob", "Sec4et"));
}

TEST_F(PasswordPageTest, SameNewPasswordAsTheOldIsAccepted)
{
    Type(Edit(Row::OldRow), "bob123");
    // All three rows hold the same text: nothing requires the new password to differ from the old
    // one.
    Type(Edit(Row::NewRow), "bob123");
    Type(Edit(Row::ConfirmRow), "bob123");
    page->OkButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"});
}

TEST_F(PasswordPageTest, CancelAndShowEmptyTheFieldsAndRestoreGreyHints)
{
    // Round 0 leaves through Cancel and round 1 by hiding and showing the page; both must end in
    // the same state.
    for (int round = 0; round < 2; ++round) {
        Type(Edit(Row::OldRow), "bob123");
        // Two characters, and a confirmation that does not match, turn both rows red first, so the
        // reset has something to undo.
        Type(Edit(Row::NewRow), "ab");
        Finish(Edit(Row::NewRow));
        Type(Edit(Row::ConfirmRow), "x");
        Finish(Edit(Row::ConfirmRow));
        if (round == 0) {
            page->CancelButton()->click();
        } else {
            page->hide();
            page->show();
        }
        for (Row r : {Row::OldRow, Row::NewRow, Row::ConfirmRow}) {
            EXPECT_EQ(Edit(r)->text(), "") << round;
            // An emptied row is not valid, although its mark is back to None and its hint is grey
            // again.
            EXPECT_FALSE(page->IsRowValid(r));
            EXPECT_EQ(page->RowMark(r), VkRowMark::None);
        }
        EXPECT_EQ(HintOf(Row::OldRow), "grey:Msg_oldpwd");
        EXPECT_EQ(HintOf(Row::NewRow), "grey:Msg_newpwd");
        EXPECT_EQ(HintOf(Row::ConfirmRow), "grey:Msg_newpwdconfirm");
        EXPECT_EQ(page->UserEdit()->text(), "bob");
    }
}

} // namespace
