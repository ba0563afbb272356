// The storage and server page: the checks of OK, what it saves, when it asks for new storage
// figures, Cancel, and the folder chooser with its write test.
#include "SettingsEnv.h"
#include "VkAddLog.h"
#include "VkStorageMgrPage.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <memory>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds the page over a session whose stored values are known, so a test can tell a kept value
// from a changed one. The values differ from row to row, which shows up any two rows that get
// mixed.
class StoragePageTest : public ::testing::Test {
protected:
    SettingsWorld world;
    NoticeLog notices;
    std::unique_ptr<VkSessionMgr> session;
    std::unique_ptr<QWidget> window;
    VkStorageMgrPage *page = nullptr;
    // Both end in "/", the form in which the store holds them. Tests take chopped(1) when they
    // need the same folder without its closing slash.
    QString a, b;  // two save folders

    void SetUp() override
    {
        a = world.path() + "/a/";
        b = world.path() + "/b/";
        ASSERT_TRUE(QDir().mkpath(a) && QDir().mkpath(b) && QDir().mkpath(world.path() + "/rel"));
        session = std::make_unique<VkSessionMgr>();
        // The values are stored before the page is made and shown, because the page takes its
        // fields from the store when it is shown.
        session->SetSavePath(a);
        session->SetSvrAddress("10.0.0.1", "ST01");
        session->SetLogDuration(6);
        session->SetAutoUpload(2);
        session->SetTimeRange(3, 20);
        session->SetCloudInfo("192.168.1.9", 9000, "cloud", "cl0ud");
        session->SetSecurityKey("k3y");
        session->SetIfConvert(true);
        // The admin holds the right that OK asks for. A failed check here ends SetUp, and the test
        // body is then not run.
        ASSERT_EQ(session->CheckUser("admin", "888888"), 0);
        window = std::make_unique<QWidget>();
        window->resize(860, 612);
        page = new VkStorageMgrPage(window.get(), session.get());
        page->setGeometry(window->rect());
        window->show();
    }
    void TearDown() override
    {
        // The chooser function is shared by the whole process, so one installed by Choose() would
        // otherwise still answer in the next test.
        VkResetSettingsFolderChooser();
        window.reset();
        session.reset();
    }
    // The settings file as raw bytes. Tests compare it to prove that nothing was written, and
    // search it for passwords that must not be readable.
    QByteArray Conf() { return world.read("config/Orvex Tech/Vaskor.conf"); }
    void Choose(const QString &folder)
    {
        // Stands in for the folder dialog and answers at once; an empty folder means the user
        // cancelled. The folder is captured by value because the function stays installed after
        // this call returns.
        VkSettingsFolderChooser() = [folder](QWidget *, const QString &title) {
            EXPECT_EQ(title, "Msg_storagepath");
            return folder;
        };
        page->ChooserButton()->click();
    }
};

TEST(StorageRules, PlatformAddressNeedsFourPartsAndANonZeroFirst)
{
    // Four non-empty parts are needed and the first must be a number other than zero; the later
    // ones are not checked for digits. So "010.0.0.x" passes, its first part reading as 10, while
    // "10.1.1." fails on its empty fourth part. A port simply stays attached to the fourth part.
    const struct {
        const char *address;
        bool ok;
    } cases[] = {{"10.1.1.5", true},  {"10.1.1.5:8080", true}, {"0.1.2.3", false}, {"10.1.1", false},
                 {"", false},         {"10..1.1", false},      {"a.b.c.d", false}, {"10.1.1.1.1", false},
                 {"010.0.0.x", true}, {"10.1.1.", false}};
    for (const auto &c : cases)
        EXPECT_EQ(VkStorageMgrPage::IsFourPartAddress(c.address), c.ok) << c.address;
}

TEST(StorageRules, SavePathListIsNormalised)
{
    // Backslashes become slashes, runs of slashes shrink to one, and empty entries disappear with
    // their semicolons. "E:/x//;;F:/y/" thus loses one slash and one semicolon. In these C
    // literals each "\\" is a single backslash.
    const struct {
        const char *in, *out;
    } cases[] = {{"E:/x//;;F:/y/", "E:/x/;F:/y/"},
                 {"/data/rec//", "/data/rec/"},
                 {"/data\\\\rec\\", "/data/rec/"},
                 {"/a/////b/;", "/a/b/"},
                 {"C:\\rec\\;;D:/x/;", "C:/rec/;D:/x/"}};
    for (const auto &c : cases)
        EXPECT_EQ(VkStorageMgrPage::NormalizeSavePath(c.in), c.out) << c.in;
}

TEST_F(StoragePageTest, ShowsTheStoredValuesAndKeepsPasswordsHidden)
{
    EXPECT_EQ(page->SavePathEdit()->text(), a);
    EXPECT_EQ(page->PlatformEdit()->text(), "10.0.0.1");
    EXPECT_EQ(page->StationEdit()->text(), "ST01");
    EXPECT_EQ(page->LogMonthsEdit()->text(), "6");
    // The stored upload mode is also the index of the choice, so the 2 set in SetUp shows the
    // third text.
    EXPECT_EQ(page->UploadChoice()->GetCurrentText(), "Msg_allupload");
    EXPECT_EQ(page->StartHourEdit()->text(), "3");
    EXPECT_EQ(page->CloudPortEdit()->text(), "9000");
    EXPECT_EQ(page->CloudPasswordEdit()->text(), "cl0ud");
    EXPECT_EQ(page->CloudPasswordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page->SecurityKeyEdit()->echoMode(), QLineEdit::Password);
    // The casts give the list one element type, as the three controls are of different classes.
    for (QWidget *hidden : {static_cast<QWidget *>(page->EndHourEdit()), static_cast<QWidget *>(page->SecurityKeyEdit()),
                            static_cast<QWidget *>(page->ConvertBox())})
        EXPECT_TRUE(hidden->isHidden());
}

// A fresh station stores one month (the store's floor), the page asks for 3 to 12: shown as it
// is, the page could not be saved. Values outside are shown, and saved, as the nearest accepted.
TEST_F(StoragePageTest, AStoredLogPeriodOutsideThePagesRangeIsShownAndSavedAsTheNearestAccepted)
{
    // The first element is spelled out as std::pair so that the compiler can deduce the type of
    // the list. 3 and 12 are the limits themselves and must pass unchanged.
    for (auto [stored, shown] : {std::pair{1, 3}, {2, 3}, {3, 3}, {12, 12}}) {
        session->SetLogDuration(stored);
        // Hiding and showing makes the page read the store again; a changed setting does not reach
        // the fields by itself.
        page->hide();
        page->show();
        EXPECT_EQ(page->LogMonthsEdit()->text(), QString::number(shown)) << stored;
        page->OkButton()->click();
        EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"}) << stored;
        EXPECT_EQ(VkSessionMgr::GetLogDuration(), shown) << stored;
    }
}

// Each refused OK names its reason and writes no setting at all.
TEST_F(StoragePageTest, RefusedInputSavesNothing)
{
    // Taken once and compared after the last case, so a write by any one of the refused inputs is
    // noticed.
    const QByteArray before = Conf();
    struct Case {
        // The edit is kept as a function because it must run after the fields have been put back,
        // not while the table is built.
        std::function<void()> edit;
        QString message;  // the notice starts with it
    };
    // Field and text are captured by value, since the parameters are gone by the time the returned
    // function runs.
    auto typeInto = [](VkLineEdit *e, const QString &text) { return [e, text] { Retype(e, text); }; };
    // Each entry spoils one thing. The save folder without its closing slash exists and is still
    // refused, so OK does not add the slash. In the last entry a good folder stands beside a
    // missing one, and the whole list is refused.
    const Case cases[] = {
        {typeInto(page->SavePathEdit(), ""), "T_notice|Msg_chossavepath"},
        {typeInto(page->LogMonthsEdit(), ""), "T_notice|Msg_inputlogsavemonth"},
        {typeInto(page->LogMonthsEdit(), "1"), "T_notice|Msg_inputlogsavemonth"},
        {typeInto(page->LogMonthsEdit(), "13"), "T_notice|Msg_inputlogsavemonth"},
        {typeInto(page->PlatformEdit(), "0.1.2.3"), "T_notice|Msg_SvrIpErr"},
        {typeInto(page->PlatformEdit(), "10.1.1"), "T_notice|Msg_SvrIpErr"},
        {[this] {
             // An incomplete cloud address is refused with upload choice 1; AcceptedEdgeInputs
             // shows the same address passing with choice 0.
             page->UploadChoice()->SetCurrentIndex(1);
             Retype(page->CloudIpEdit(), "10.0.0");
         },
         "T_notice|Msg_CloudIpErr"},
        {typeInto(page->StartHourEdit(), "99"), "T_notice|Msg_uploadhourerr"},
        {typeInto(page->CloudPortEdit(), "99999"), "T_notice|Msg_CloudPortErr"},
        {typeInto(page->SavePathEdit(), a.chopped(1)), "T_notice|Msg_pathwrong"},
        {typeInto(page->SavePathEdit(), "rel/"), "T_notice|Msg_pathwrong"},
        {typeInto(page->SavePathEdit(), a + ";" + world.path() + "/none/"), "T_notice|Msg_pathwrong"},
    };
    for (const Case &c : cases) {
        // Puts back the stored values, so the fault of the case before cannot cause this refusal.
        page->OnBtnCancel();
        c.edit();
        const QString typed = page->SavePathEdit()->text();
        page->OkButton()->click();
        const QStringList got = notices.Take();
        ASSERT_EQ(got.size(), 1) << c.message.toStdString();
        // Only the start is compared because the notice about a wrong path goes on with the
        // folder's name.
        EXPECT_TRUE(got[0].startsWith(c.message)) << got[0].toStdString();
        EXPECT_EQ(page->SavePathEdit()->text(), typed) << "a refused OK leaves the typed text";
    }
    EXPECT_EQ(Conf(), before);
    EXPECT_EQ(session->GetSavePath(), a);
}

// Anyone may look at the page; only a user holding the administrator's right saves it. A refused
// OK writes no setting and no log row and asks for no new storage figures; the passwords stay
// hidden from every user.
TEST_F(StoragePageTest, OnlyTheAdministratorsRightSavesThePage)
{
    // One spy counts across all four users. The saving user must stay last in the table, or the
    // zero expected after each refusal would no longer hold.
    QSignalSpy status(page, &VkStorageMgrPage::UpdateStorageStatus);
    // Four other rights together must not be enough, which shows that the page asks for the one
    // right and not for just some right.
    const int allButAdministration = VkSessionMgr::RightUpgradeDev | VkSessionMgr::RightDelFile |
                                     VkSessionMgr::RightLogMgr | VkSessionMgr::RightBindDev;
    const struct {
        int rights;
        bool saves;
    } users[] = {{0, false},
                 {VkSessionMgr::RightLogMgr, false},
                 {allButAdministration, false},
                 {VkSessionMgr::RightAddDelUser, true}};
    for (const auto &u : users) {
        SCOPED_TRACE(u.rights);
        // Storing the same ID again replaces the clerk's rights, and the login that follows makes
        // the session work with the new ones.
        session->SetUserProperty({"clerk", "c1234", u.rights});
        ASSERT_EQ(session->CheckUser("clerk", "c1234"), 0);
        page->hide();
        page->show();
        EXPECT_EQ(page->LogMonthsEdit()->text(), "6");
        EXPECT_EQ(page->CloudPasswordEdit()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(page->SimulatorPasswordEdit()->echoMode(), QLineEdit::Password);
        // Throws away rows that are already waiting, so the ones counted below come from this OK
        // alone.
        TakePendingLog();
        const QByteArray before = Conf();
        // All four new values are acceptable, so a refusal can only come from the user's rights.
        // They also differ from the stored ones, which makes the comparison with the old settings
        // meaningful.
        Retype(page->SavePathEdit(), b);
        Retype(page->LogMonthsEdit(), "9");
        Retype(page->PlatformEdit(), "10.9.8.7");
        Retype(page->CloudPasswordEdit(), "n3wpwd");
        page->OkButton()->click();
        if (!u.saves) {
            EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_nopermission"});
            EXPECT_EQ(Conf(), before);
            EXPECT_EQ(session->GetSavePath(), a);
            EXPECT_EQ(VkSessionMgr::GetLogDuration(), 6);
            EXPECT_EQ(session->GetSvrIp(), "10.0.0.1");
            EXPECT_TRUE(TakePendingLog().isEmpty());
            EXPECT_EQ(status.count(), 0);
            continue;
        }
        EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"});
        EXPECT_EQ(session->GetSavePath(), b);
        EXPECT_EQ(VkSessionMgr::GetLogDuration(), 9);
        EXPECT_EQ(session->GetSvrIp(), "10.9.8.7");
        EXPECT_EQ(TakePendingLog().size(), 1);
        EXPECT_EQ(status.count(), 1);
    }
}

// A station without a platform, as at its first start: its save folder is saved.
TEST_F(StoragePageTest, AStationWithoutAPlatformSavesItsSaveFolder)
{
    session->SetSvrAddress("", "");
    // The stored folder is emptied too, so that the folder saved below is a real change.
    session->SetSavePath("");
    page->hide();
    page->show();
    ASSERT_TRUE(page->PlatformEdit()->text().isEmpty());
    // An empty platform address is let through, although a partly typed one such as "10.1.1" is
    // refused.
    Retype(page->SavePathEdit(), b);
    page->OkButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"});
    EXPECT_EQ(session->GetSavePath(), b);
    EXPECT_TRUE(session->GetSvrIp().isEmpty());
}

// One operation-log row per saving OK that changed something, under the user, naming what
// changed: values, but a password by its name only; the folders last.
TEST_F(StoragePageTest, ChangedSettingsAreLoggedWithoutPasswords)
{
    TakePendingLog();
    page->OkButton()->click();
    EXPECT_TRUE(TakePendingLog().isEmpty()) << "nothing changed, nothing logged";
    Retype(page->PlatformEdit(), "10.0.0.9");
    Retype(page->CloudPasswordEdit(), "n3wpwd");
    Retype(page->SavePathEdit(), b);
    page->OkButton()->click();
    // Looks at the last notice because the first OK, which changed nothing, left a success notice
    // as well.
    ASSERT_EQ(notices.Take().last(), "T_notice|Msg_setsucceed");
    const QList<VkLogRow> rows = TakePendingLog();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][0], "T_logcofsave");
    // The rows were edited in the order platform, password, folder. The password appears by its
    // key alone, without a colon or value, and the folder stands at the end.
    EXPECT_EQ(rows[0][2], "T_stationaddr: 10.0.0.9; T_upcldstrgpwd; T_dloadpath: " + b);
    EXPECT_EQ(rows[0][3], "admin");
}

TEST_F(StoragePageTest, WrongFolderIsNamedShortened)
{
    // This folder does not exist, so OK refuses it, and its 80 letters make the name too long for
    // the notice. The good folder before it must not be the one named.
    const QString deep = world.path() + "/" + QString(80, 'x') + "/";
    Retype(page->SavePathEdit(), a + ";" + deep);
    page->OkButton()->click();
    const QStringList got = notices.Take();
    ASSERT_EQ(got.size(), 1);
    // What follows the message key is the folder's name. Without its three dots it must be an
    // unchanged beginning of the real path.
    const QString named = got[0].mid(QString("T_notice|Msg_pathwrong").size());
    EXPECT_TRUE(named.endsWith("...")) << named.toStdString();
    EXPECT_TRUE(deep.startsWith(named.chopped(3))) << named.toStdString();
    // The limit is 200 pixels in the label font, measured without the dots, so the number of
    // letters kept depends on the font.
    EXPECT_LE(QFontMetrics(QApplication::font("QLabel")).horizontalAdvance(named.chopped(3)), 200);
}

TEST_F(StoragePageTest, AcceptedEdgeInputs)
{
    // The cloud address may be incomplete with upload choice 0 and empty with choice 2. A platform
    // may carry a port or be left out. Each value must be stored exactly as typed.
    const struct {
        int upload;
        const char *cloudIp, *platform;
    } cases[] = {{0, "10.0.0", "10.1.1.5:8080"}, {2, "", "10.1.1.5"}, {1, "10.0.0.2", "172.16.0.1"},
                 {0, "", ""}};  // no platform at all
    for (const auto &c : cases) {
        page->OnBtnCancel();
        page->UploadChoice()->SetCurrentIndex(c.upload);
        Retype(page->CloudIpEdit(), c.cloudIp);
        Retype(page->PlatformEdit(), c.platform);
        page->OkButton()->click();
        EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"}) << c.cloudIp;
        QString ip, user, pwd;
        int port = 0;
        session->GetCloudInfo(ip, port, user, pwd);
        EXPECT_EQ(ip, c.cloudIp);
        EXPECT_EQ(session->GetSvrIp(), c.platform);
        EXPECT_EQ(session->GetAutoUpload(), c.upload);
    }
}

TEST_F(StoragePageTest, OkSavesEveryRowAndKeepsTheHiddenOnes)
{
    // With W for the world's path, the typed text is "W/a//;;W/b\" and becomes "W/a/;W/b/". The
    // field shows the cleaned form after OK, and the store holds the same.
    Retype(page->SavePathEdit(), a + "/;;" + b.chopped(1) + "\\");
    page->OverWriteBox()->click();
    Retype(page->LogMonthsEdit(), "12");
    Retype(page->PlatformEdit(), "10.9.8.7:8080");
    Retype(page->StationEdit(), "Station 7");
    page->UploadChoice()->SetCurrentIndex(1);
    Retype(page->StartHourEdit(), "23");
    Retype(page->CloudIpEdit(), "10.0.0.254");
    Retype(page->CloudPortEdit(), "65535");
    Retype(page->CloudUserEdit(), "bucket1");
    Retype(page->CloudPasswordEdit(), "Zx9Secret");
    Retype(page->SimulatorUserEdit(), "dev1");
    Retype(page->SimulatorPasswordEdit(), "Dv7Secret");
    page->OkButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"});
    EXPECT_EQ(page->SavePathEdit()->text(), a + ";" + b);

    // A new session has to read everything back from the settings file, so values held only in
    // memory would be missed. The page was built on the old session, so from here on only its
    // widgets are read.
    session.reset();
    VkSessionMgr s;
    EXPECT_EQ(s.GetSavePath(), a + ";" + b);
    EXPECT_TRUE(s.GetOverWrite());
    EXPECT_EQ(VkSessionMgr::GetLogDuration(), 12);
    EXPECT_EQ(s.GetSvrIp(), "10.9.8.7:8080");
    // The station text is the second argument of SetSvrAddress() and comes back through
    // GetSvrPort(), so it need not be a number.
    EXPECT_EQ(s.GetSvrPort(), "Station 7");
    EXPECT_EQ(s.GetAutoUpload(), 1);
    EXPECT_EQ(s.GetTimeFrom(), 23);
    QString ip, user, pwd;
    int port = 0;
    s.GetCloudInfo(ip, port, user, pwd);
    EXPECT_EQ(ip, "10.0.0.254");
    EXPECT_EQ(port, 65535);
    EXPECT_EQ(user, "bucket1");
    EXPECT_EQ(pwd, "Zx9Secret");
    // Rows without a visible control keep their values.
    EXPECT_EQ(s.GetTimeTo(), 20);
    // OK must not clear or reset what the page keeps hidden; these are still the values from
    // SetUp.
    EXPECT_EQ(s.GetSecurityKey(), "k3y");
    EXPECT_TRUE(Conf().contains("IfConvert=true"));
    EXPECT_FALSE(Conf().contains("Zx9Secret")) << "cloud password stored in the clear";
    // The simulator reads its account under these names; the password only protected.
    s.GetSimulatorAccount(user, pwd);
    EXPECT_EQ(user, "dev1");
    EXPECT_EQ(pwd, "Dv7Secret");
    EXPECT_TRUE(Conf().contains("SimulatorUser=dev1"));
    EXPECT_TRUE(Conf().contains("SimulatorPwd="));
    EXPECT_FALSE(Conf().contains("Dv7Secret")) << "device password stored in the clear";
    EXPECT_EQ(page->SimulatorPasswordEdit()->echoMode(), QLineEdit::Password);
}

TEST_F(StoragePageTest, StorageStatusIsAskedForOnlyWhenThePathChanges)
{
    QSignalSpy status(page, &VkStorageMgrPage::UpdateStorageStatus);
    // The second number is the running total of requests. The path with a doubled slash is cleaned
    // to the stored one and asks for nothing; adding the second folder gives 1, repeating the list
    // leaves 1, and dropping the first folder gives 2.
    const struct {
        QString path;
        int emitted;
    } steps[] = {{a, 0}, {a.chopped(1) + "//", 0}, {a + ";" + b, 1}, {a + ";" + b, 1}, {b, 2}};
    for (const auto &s : steps) {
        Retype(page->SavePathEdit(), s.path);
        // The port is 9000 in the first three steps and 9001 in the last two. In the fourth step
        // it is therefore the port alone that changes, and no request may follow.
        Retype(page->CloudPortEdit(), QString::number(9000 + status.count()));  // other rows change freely
        page->OkButton()->click();
        EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_setsucceed"}) << s.path.toStdString();
        EXPECT_EQ(status.count(), s.emitted) << s.path.toStdString();
    }
}

TEST_F(StoragePageTest, CancelRestoresWhatWasShownOrLastSaved)
{
    auto snapshot = [this] {
        return QStringList{page->SavePathEdit()->text(),  page->LogMonthsEdit()->text(),
                           page->PlatformEdit()->text(),  page->StationEdit()->text(),
                           page->StartHourEdit()->text(), page->CloudIpEdit()->text(),
                           page->CloudPortEdit()->text(), page->CloudUserEdit()->text(),
                           page->CloudPasswordEdit()->text(), page->UploadChoice()->GetCurrentText(),
                           page->OverWriteBox()->isChecked() ? "on" : "off"};
    };
    // Touches every row that snapshot reads, so a row forgotten by Cancel shows up in the
    // comparison. A row added to one of the two belongs in the other as well.
    auto scribble = [this] {
        Retype(page->SavePathEdit(), "/nowhere/");
        Retype(page->LogMonthsEdit(), "4");
        Retype(page->PlatformEdit(), "1.1.1.1");
        Retype(page->StationEdit(), "zz");
        Retype(page->StartHourEdit(), "7");
        Retype(page->CloudIpEdit(), "1.2.3.4");
        Retype(page->CloudPortEdit(), "1");
        Retype(page->CloudUserEdit(), "u");
        Retype(page->CloudPasswordEdit(), "p");
        page->UploadChoice()->SetCurrentIndex(0);
        page->OverWriteBox()->click();
    };
    const QStringList shown = snapshot();
    scribble();
    page->CancelButton()->click();
    EXPECT_EQ(snapshot(), shown);
    EXPECT_TRUE(notices.Take().isEmpty());

    Retype(page->SavePathEdit(), b);
    Retype(page->LogMonthsEdit(), "5");
    page->OkButton()->click();
    notices.Take();
    // After a saving OK this is the new state to return to: Cancel must bring back 5 months,
    // neither the 4 just typed nor the 6 first shown.
    const QStringList saved = snapshot();
    scribble();
    page->CancelButton()->click();
    EXPECT_EQ(snapshot(), saved);
}

TEST_F(StoragePageTest, ChooserAddsEachFolderOnceAndLeavesNoTestFile)
{
    Retype(page->SavePathEdit(), "");
    // The names are picked to mislead a careless comparison: "a" is the beginning of "ab", and
    // "AB" differs from "ab" only in case.
    const QString ab = world.path() + "/ab", abUpper = world.path() + "/AB";
    ASSERT_TRUE(QDir().mkpath(ab) && QDir().mkpath(abUpper));
    // The steps build on each other, and each field is the whole text expected after that choice.
    // A listed folder is recognised with or without its closing slash and with doubled ones; a
    // relative name is dropped without a notice.
    const struct {
        QString chosen, field;
    } steps[] = {
        {"", ""},                      // cancelled
        {ab, ab + "/"},                // first folder
        {a.chopped(1), ab + "/;" + a}, // second one after ";"
        {a, ab + "/;" + a},            // already listed
        {ab + "//", ab + "/;" + a},    // already listed, other spelling
        {world.path() + "/a" , ab + "/;" + a},
        {abUpper, ab + "/;" + a + ";" + abUpper + "/"},  // another folder on this system
        {"rel", ab + "/;" + a + ";" + abUpper + "/"},    // not absolute
    };
    for (const auto &s : steps) {
        Choose(s.chosen);
        EXPECT_EQ(page->SavePathEdit()->text(), s.field) << s.chosen.toStdString();
    }
    // "/x/a" is not a part of "/x/ab/".
    Retype(page->SavePathEdit(), ab + "/");
    Choose(world.path() + "/a");
    EXPECT_EQ(page->SavePathEdit()->text(), ab + "/;" + a);
    EXPECT_TRUE(notices.Take().isEmpty());
    // The write test uses a file of this name, and none may remain in a folder that was accepted.
    for (const QString &dir : {a, b, ab, abUpper})
        EXPECT_FALSE(QFile::exists(QDir(dir).filePath("rqv.txt"))) << dir.toStdString();
}

// Qt's own folder chooser speaks the station's language and opens in the user's home folder,
// then in the folder chosen last.
TEST_F(StoragePageTest, QtChooserSpeaksTheStationsLanguageAndOpensAtHomeThenWhereLastChosen)
{
    // The other chooser tests replace the dialog; this one needs the real one.
    VkResetSettingsFolderChooser();
    // HOME belongs to the whole process and is put back at the end. The ASSERT stands before the
    // change, so leaving early there does not affect later tests.
    const QByteArray home = qgetenv("HOME");
    const QString myHome = world.path() + "/home", rec = myHome + "/rec";
    ASSERT_TRUE(QDir().mkpath(rec));
    qputenv("HOME", myHome.toUtf8());
    const struct {
        int language;
        QString cancel, at;
    } opens[] = {{0, QString::fromUtf8("取消"), myHome}, {1, "Cancel", rec}};
    for (const auto &o : opens) {
        session->SetLanguage(o.language);
        QString cancel, at;
        // The click below does not return until the dialog is closed, so the answer has to come
        // from inside the dialog's own event loop. The timer fires every 5 ms and does nothing
        // until the dialog is up.
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!d)
                return;
            // Stopped before the answer is given, so that the dialog is accepted only once.
            answer.stop();
            // Read before setDirectory() changes it: the first round must report the home folder,
            // the second the folder chosen in the first.
            at = d->directory().absolutePath();
            if (auto *buttons = d->findChild<QDialogButtonBox *>())
                cancel = buttons->button(QDialogButtonBox::Cancel)->text();
            d->setDirectory(rec);
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(d, "accept");
        });
        answer.start(5);
        page->ChooserButton()->click();
        EXPECT_EQ(o.at, at) << o.language;
        EXPECT_TRUE(cancel.contains(o.cancel)) << cancel.toStdString();
    }
    EXPECT_TRUE(page->SavePathEdit()->text().endsWith(rec + "/")) << page->SavePathEdit()->text().toStdString();
    qputenv("HOME", home);
}

TEST_F(StoragePageTest, ChooserNeverRemovesAUsersFile)
{
    const QString c = world.path() + "/c";
    ASSERT_TRUE(QDir().mkpath(c));
    // Has the same name as the file of the write test. The folder must still be accepted, and the
    // file must keep its content.
    world.write("c/rqv.txt", "the user's notes");
    Choose(c);
    EXPECT_EQ(page->SavePathEdit()->text(), a + ";" + c + "/");
    EXPECT_EQ(world.read("c/rqv.txt"), "the user's notes");
}

TEST_F(StoragePageTest, ChooserRefusesAFolderWithoutWriteRight)
{
    QString denied = world.path() + "/ro";
    ASSERT_TRUE(QDir().mkpath(denied));
    ::chmod(QFile::encodeName(denied).constData(), 0555);
    // Permission bits do not stop the superuser, so the folder is first probed with the same
    // function that reports write rights. If neither it nor /sys refuses, there is nothing to test
    // and the test is skipped.
    if (VkProbeFolderWrite(denied + "/") != VkWriteProbe::Denied)
        denied = "/sys";  // the administrator writes anywhere but in the kernel's folders
    if (VkProbeFolderWrite(denied + "/") != VkWriteProbe::Denied)
        GTEST_SKIP() << "no folder refuses writing here";
    Choose(denied);
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_nopritowrite"});
    // The refused folder is not added, and the one already listed stays.
    EXPECT_EQ(page->SavePathEdit()->text(), a);
    EXPECT_FALSE(QFile::exists(denied + "/rqv.txt"));
    ::chmod(QFile::encodeName(world.path() + "/ro").constData(), 0755);
}

} // namespace
