/*
 * Covers text entry: the number filter, the caret, the on-screen keyboard and the length limit,
 * plus the naming of operating system versions. Several keyboard tests replace the global hooks
 * with recording lambdas, so no process starts; the last test runs a real helper program instead.
 * A focus-in turns on the caret and asks for a keyboard unless one is running, and hiding the
 * field ends it. The length tests work on the inner editor and read the text through the outer
 * widget.
 */
#include "VkLineEdit.h"
#include "VkProcess.h"
#include "VkTestUtil.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QFocusEvent>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

namespace {

// Records what the keyboard control was asked to do; "running" keyboards are listed by pid.
struct KeyboardSpy {
    QList<quint32> running;
    QStringList started;
    QList<quint32> ended;
    QStringList namesAsked;
    QString program = "/opt/kbd/onscreen";
    KeyboardSpy()
    {
        VkKeyboardHooks& k = VkKeyboard();
        k.count = [this](const QString& name, quint32* pid) {
            namesAsked << name;
            // The caller may pass no pointer, and with an empty list the pid is left untouched. Of
            // several keyboards the last one's pid is reported, and that is the one that gets
            // ended.
            if (!running.isEmpty() && pid)
                *pid = running.last();
            return running.size();
        };
        k.start = [this](const QString& p) { started << p; };
        k.terminate = [this](quint32 pid, const QString&) {
            ended << pid;
            return true;
        };
        k.program = [this] { return program; };
    }
    // The hooks are global and capture this, so they must be replaced before the spy goes away. A
    // spy built later takes over from an earlier one.
    ~KeyboardSpy() { VkResetKeyboardHooks(); }
};

void SendFocus(QWidget* w, QEvent::Type t)
{
    // Sent directly, so the test does not depend on the window system giving the widget real
    // focus.
    QFocusEvent e(t, Qt::OtherFocusReason);
    QApplication::sendEvent(w, &e);
}

TEST(VkLineEdit, NumberFilterDropsPlusSignsAndLoneZeros)
{
    struct {
        int minimum;
        const char* typed;
        const char* result;
    } cases[] = {
        {0, "+1+2", "12"}, {3, "0", ""}, {3, "a", ""}, {0, "0", "0"},
        {3, "10", "10"},   // only a lone zero is cleared
        {3, "999", "999"}, // the maximum is the caller's validator's job
        {1, "+", ""},
    };
    for (const auto& c : cases) {
        VkLineEdit edit;
        edit.SetRange(c.minimum, 100);
        // Keys arrive one at a time: with minimum 3 the 1 on the way to 10 must survive, although
        // it is below the range.
        QTest::keyClicks(&edit, c.typed);
        EXPECT_EQ(edit.text(), QString(c.result)) << "min " << c.minimum << " typed " << c.typed;
    }
}

TEST(VkLineEdit, WithoutRangeNothingIsFiltered)
{
    VkLineEdit edit;
    QTest::keyClicks(&edit, "+0");
    EXPECT_EQ(edit.text(), QString("+0"));
}

TEST(VkLineEdit, FocusStartsCaretAndKeyboardOnce)
{
    KeyboardSpy kbd;
    VkLineEdit edit;
    SendFocus(&edit, QEvent::FocusIn);
    EXPECT_TRUE(edit.IsCaretOn());
    EXPECT_TRUE(edit.IsCaretBlinking());
    EXPECT_EQ(kbd.started, QStringList{"/opt/kbd/onscreen"});
    EXPECT_EQ(kbd.namesAsked, QStringList{"onscreen"});
    SendFocus(&edit, QEvent::FocusIn);  // caret already running: nothing more
    EXPECT_EQ(kbd.started.size(), 1);
    SendFocus(&edit, QEvent::FocusOut);
    EXPECT_FALSE(edit.IsCaretOn());
    EXPECT_FALSE(edit.IsCaretBlinking());
}

TEST(VkLineEdit, DisabledFieldShowsNoCaretAndStartsNoKeyboard)
{
    KeyboardSpy kbd;
    VkLineEdit edit;
    edit.setEnabled(false);
    SendFocus(&edit, QEvent::FocusIn);
    EXPECT_FALSE(edit.IsCaretOn());
    EXPECT_TRUE(kbd.started.isEmpty());
}

TEST(VkLineEdit, RunningKeyboardIsNotStartedAgainAndHidingEndsIt)
{
    KeyboardSpy kbd;
    kbd.running = {411, 977};
    QWidget page;
    VkLineEdit* edit = new VkLineEdit(&page);
    page.show();
    SendFocus(edit, QEvent::FocusIn);
    EXPECT_TRUE(kbd.started.isEmpty());
    edit->hide();
    EXPECT_EQ(kbd.ended, QList<quint32>{977});  // the last one listed

    // No keyboard configured: nothing is started, the default name is looked for.
    KeyboardSpy none;
    none.program.clear();
    VkLineEdit other;
    SendFocus(&other, QEvent::FocusIn);
    EXPECT_TRUE(none.started.isEmpty());
    EXPECT_EQ(none.namesAsked, QStringList{"osk"});
}

TEST(VkLineEdit, PasswordCaretFollowsTheEchoCharacters)
{
    VkLineEdit edit;
    edit.setEchoMode(QLineEdit::Password);
    edit.setText("abcdef");
    edit.setCursorPosition(3);
    // Measured on the displayed text, since echo characters may differ in width from the real
    // letters and the caret would then stand in the wrong place.
    EXPECT_EQ(edit.CaretX(), edit.fontMetrics().horizontalAdvance(edit.displayText().left(3)));
    EXPECT_NE(edit.displayText(), edit.text());
}

TEST(VkOsVersionName, WindowsNamesAndOthers)
{
    struct {
        VkOsVersionInfo v;
        const char* name;
    } cases[] = {
        {{false, 6, 1, 2, true, 0, false}, ""},
        {{true, 4, 0, 2, true, 0, false}, "Microsoft Windows NT 4.0"},
        {{true, 4, 0, 1, true, 0, false}, "Microsoft Windows 95"},
        {{true, 4, 10, 1, true, 0, false}, "Microsoft Windows 98"},
        {{true, 5, 2, 2, true, 9, false}, "Microsoft Windows XP Professional x64 Edition"},
        {{true, 5, 2, 2, false, 9, true}, "Microsoft Windows Server 2003 R2"},
        {{true, 5, 2, 2, false, 0, false}, "Microsoft Windows Server 2003"},
        {{true, 6, 1, 2, true, 0, false}, "Microsoft Windows 7"},
        {{true, 6, 1, 2, false, 0, false}, "Microsoft Windows Server 2008 R2"},
        {{true, 6, 3, 2, true, 0, false}, ""},
        {{true, 10, 0, 2, true, 0, false}, "未知系统"},
    };
    // Version 5.2 has three names here, told apart by the last three fields. Two results stand for
    // no name: an empty string, as for 6.3, and the fixed text for 10.0.
    for (const auto& c : cases)
        EXPECT_EQ(GetOSVersionName(c.v), QString::fromUtf8(c.name)) << c.name;
    EXPECT_EQ(GetOSVersionName(), QString::fromUtf8("未知系统"));
}

struct TextEditFixture : ::testing::Test {
    VkTextEdit edit;
    QTextEdit* editor = nullptr;
    void SetUp() override
    {
        edit.SetMaxLength(128);
        edit.resize(300, 100);
        edit.show();
        editor = edit.GetEditor();
    }
    void Fill(const QString& text, int cursor)
    {
        editor->setPlainText(text);
        QTextCursor c = editor->textCursor();
        c.setPosition(cursor);
        // textCursor() returns a copy, so the moved cursor takes effect only when it is set back.
        editor->setTextCursor(c);
    }
};

TEST_F(TextEditFixture, FullFieldRejectsTypingAnywhere)
{
    const QString full(128, QLatin1Char('a'));
    for (int at : {0, 64, 128}) {
        Fill(full, at);
        QTest::keyClick(editor, Qt::Key_X);
        // Comparing the text and not just its length matters: letting the letter in at 0 and
        // cutting the end would also leave 128 characters.
        EXPECT_EQ(edit.GetText(), full) << "cursor " << at;
        EXPECT_EQ(editor->textCursor().position(), at);
    }
}

TEST_F(TextEditFixture, PasteKeepsOnlyWhatFits)
{
    const QString start = QString(60, QLatin1Char('a')) + QString(60, QLatin1Char('b'));  // 120
    Fill(start, 60);
    QApplication::clipboard()->setText("0123456789");
    editor->paste();
    // 120 characters leave room for 8 of the 10 pasted, and the caret ends at 60 + 8 = 68. The
    // text after the cursor stays whole; it is the paste that is cut.
    EXPECT_EQ(edit.GetText(), QString(60, QLatin1Char('a')) + "01234567" + QString(60, QLatin1Char('b')));
    EXPECT_EQ(editor->textCursor().position(), 68);
}

TEST_F(TextEditFixture, TextSetFromCodeIsCutAtTheEnd)
{
    Fill(QString(200, QLatin1Char('z')), 0);
    EXPECT_EQ(edit.GetText().size(), 128);
}

}  // namespace

namespace {

// Polls until cond holds or a generous deadline passes; no fixed sleeps.
template <class F>
bool WaitFor(F cond)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > 10000)
            return false;
        QTest::qWait(20);
    }
    return true;
}

TEST(VkLineEdit, StartsAndEndsTheConfiguredKeyboardProgram)
{
    QTemporaryDir dir;
    // The test's own process id in the name keeps the count apart from keyboards of another test
    // run on the same machine.
    const QString name = QString("vkosk%1").arg(QCoreApplication::applicationPid());
    const QString program = dir.filePath(name);
    ASSERT_TRUE(QFile::copy(VK_FAKE_KEYBOARD, program));
    QFile(program).setPermissions(QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    // Set before the hooks are reset, so they can find it whenever they read the environment.
    qputenv("VASKOR_OSK", program.toLocal8Bit());
    VkResetKeyboardHooks();

    QWidget page;
    auto* first = new VkLineEdit(&page);
    auto* second = new VkLineEdit(&page);
    page.show();
    quint32 pid = 0;
    SendFocus(first, QEvent::FocusIn);
    EXPECT_TRUE(WaitFor([&] { return GetProcessCount(name, &pid) == 1; }));
    SendFocus(second, QEvent::FocusIn);
    // That nothing starts cannot be polled for, so a fixed time is given for a second process to
    // turn up.
    QTest::qWait(200);
    EXPECT_EQ(GetProcessCount(name, &pid), 1);  // running already: not started twice
    // The second field ends the keyboard that the first one started: it is found by name, not by
    // who started it.
    second->hide();
    EXPECT_TRUE(WaitFor([&] { return GetProcessCount(name, &pid) == 0; }));
    qunsetenv("VASKOR_OSK");
    VkResetKeyboardHooks();
}

}  // namespace
