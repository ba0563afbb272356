// Settings store and station users: defaults, saving, the INI file as another reader sees
// it, protected values, rights.
#include "TestEnv.h"
#include "VkDataProtect.h"
#include "VkDatabase.h"
#include "VkSessionMgr.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlQuery>

#include <memory>
#include <sys/stat.h>

namespace {

// python3's configparser as an independent reader of the settings file.
QJsonObject ReadIni(const QString &file)
{
    // RawConfigParser leaves '%' alone, strict=False accepts a repeated section or key, and
    // optionxform = str keeps the case of the keys, which configparser would otherwise lower. A
    // value is unquoted only when it both starts and ends with a double quote, so a lone quote
    // stays. The raw literal ends at the first closing parenthesis followed by a double quote, so
    // the script must not contain that pair.
    const char *script = R"(
import configparser, json, sys
c = configparser.RawConfigParser(strict=False)
c.optionxform = str
c.read(sys.argv[1], encoding="utf-8")
def unquote(v):  # the INI writer quotes values holding '=' and the like
    return v[1:-1] if len(v) >= 2 and v[0] == v[-1] == '"' else v
print(json.dumps({s: {k: unquote(v) for k, v in c.items(s)} for s in c.sections()}))
)";
    const QString out = RunTool("python3", {"-c", script, file});
    return QJsonDocument::fromJson(out.toUtf8()).object();
}

// GoogleTest builds the fixture anew for each test, so a test starts with its own world. A restart
// of the station is played by letting one manager go out of scope and calling Open() again; what
// the second one reports is then meant to come from the files.
class SettingsTest : public ::testing::Test {
protected:
    TempWorld world;
    std::unique_ptr<VkSessionMgr> Open() { return std::make_unique<VkSessionMgr>(); }
};

// Nothing is set here, so the values are the defaults, and the file read after the block was
// written as the manager went away.
TEST_F(SettingsTest, FirstStartDefaultsAndTreeAfterExit)
{
    {
        auto s = Open();
        EXPECT_EQ(s->GetAutoUpload(), 2);
        EXPECT_EQ(VkSessionMgr::GetLogDuration(), 1);
        EXPECT_EQ(VkSessionMgr::GetLanguage(), 0);
        EXPECT_TRUE(s->GetSavePath().isEmpty());
        EXPECT_TRUE(s->GetSvrIp().isEmpty());
        EXPECT_EQ(s->GetUserList(), QStringList{"admin"});
        EXPECT_EQ(s->GetUserRights("admin"), 31);
        EXPECT_EQ(s->GetUserPassword("admin"), "888888");
        EXPECT_FALSE(QFile::exists(world.settingsFile())) << "nothing is written by the load";
    }
    const QJsonObject ini = ReadIni(world.settingsFile());
    const QJsonObject opts = ini["RecordSavePath"].toObject();
    // Groups count from 1, so size equals the number of the last option, 19\IfConvert.
    EXPECT_EQ(opts["size"].toString(), "19");
    EXPECT_EQ(opts["4\\AutoUpload"].toString(), "2");
    EXPECT_EQ(opts["8\\LogDuration"].toString(), "1");
    EXPECT_EQ(ini["VkUserInfo"].toObject()["size"].toString(), "1");
    EXPECT_FALSE(ini.contains("General") && ini["General"].toObject().contains("DefaultAdminPwd")
                 && ini["General"].toObject()["DefaultAdminPwd"].toString() == "888888")
        << "the administrator's first password is kept protected";
}

// The values differ from the defaults checked in the first test, such as 1 for AutoUpload against
// 2 and 6 for LogDuration against 1, so a value that was not stored would show. The file is
// examined first through the independent reader, then through a second manager.
TEST_F(SettingsTest, RoundTripThroughTheIniFile)
{
    {
        auto s = Open();
        s->SetSavePath("/srv/records");
        s->SetSvrAddress("10.1.2.3", "8080");
        s->SetAutoUpload(1);
        s->SetTimeRange(6, 22);
        s->SetSecurityKey("k3y-secret");
        s->SetOverWrite(true);
        s->SetPriorityPort(4);
        s->SetCloudInfo("10.9.9.9", 9000, "cloudy", "pw-secret");
        s->SetAutoUpgrade(true);
        s->SetLogDuration(6);
        s->SetLanguage(1);
    }
    const QJsonObject opts = ReadIni(world.settingsFile())["RecordSavePath"].toObject();
    // Index i lives in group i + 1; the simulator reads SvrIp and SvrPort there.
    const std::pair<const char *, const char *> expected[] = {
        {"1\\SavePath", "/srv/records"}, {"2\\SvrIp", "10.1.2.3"}, {"3\\SvrPort", "8080"},
        {"4\\AutoUpload", "1"},          {"5\\TimeFrom", "6"},     {"6\\TimeTo", "22"},
        {"8\\LogDuration", "6"},         {"9\\OverWrite", "true"}, {"10\\PriorityPort", "4"},
        {"11\\CloudIp", "10.9.9.9"},     {"12\\CloudPort", "9000"}, {"13\\CloudUser", "cloudy"},
        {"17\\Language", "1"},           {"18\\AutoUpgrade", "true"}, {"19\\IfConvert", "false"},
        {"size", "19"}};
    for (const auto &e : expected)
        EXPECT_EQ(opts[e.first].toString().toStdString(), e.second) << e.first;
    // Secrets are not in the clear.
    EXPECT_TRUE(opts["7\\SecurityKey"].toString().startsWith("vkp1:"));
    EXPECT_TRUE(opts["14\\CloudUserPwd"].toString().startsWith("vkp1:"));
    const QByteArray raw = [&] { QFile f(world.settingsFile()); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    EXPECT_FALSE(raw.contains("k3y-secret"));
    EXPECT_FALSE(raw.contains("pw-secret"));

    auto s = Open();
    EXPECT_EQ(s->GetSavePath(), "/srv/records");
    EXPECT_EQ(s->GetSvrIp(), "10.1.2.3");
    EXPECT_EQ(s->GetSvrPort(), "8080");
    EXPECT_EQ(s->GetAutoUpload(), 1) << "not a first start any more";
    EXPECT_EQ(s->GetTimeFrom(), 6);
    EXPECT_EQ(s->GetTimeTo(), 22);
    EXPECT_EQ(s->GetSecurityKey(), "k3y-secret");
    EXPECT_TRUE(s->GetOverWrite());
    EXPECT_EQ(s->GetPriorityPort(), 4);
    QString ip, user, pwd;
    int port = 0;
    s->GetCloudInfo(ip, port, user, pwd);
    EXPECT_EQ(ip, "10.9.9.9");
    EXPECT_EQ(port, 9000);
    EXPECT_EQ(user, "cloudy");
    EXPECT_EQ(pwd, "pw-secret");
    EXPECT_TRUE(s->GetAutoUpgrade());
    EXPECT_EQ(VkSessionMgr::GetLogDuration(), 6);
    EXPECT_EQ(VkSessionMgr::GetLanguage(), 1);
    // GetLanguage is static and needs no manager, so the language goes back to 0 lest a later test
    // in this process starts in 1.
    s->SetLanguage(0);
}

// The file's existence tells whether a setter wrote. The first call must have written at once, or
// remove() would fail; the same address and port again leave the file absent; changing the port
// alone, 80 to 81, brings it back while the manager is still open.
TEST_F(SettingsTest, SettersWriteOnlyWhenSomethingChanged)
{
    auto s = Open();
    s->SetSvrAddress("1.2.3.4", "80");
    ASSERT_TRUE(QFile::remove(world.settingsFile()));
    s->SetSvrAddress("1.2.3.4", "80");
    EXPECT_FALSE(QFile::exists(world.settingsFile()));
    s->SetSvrAddress("1.2.3.4", "81");
    EXPECT_TRUE(QFile::exists(world.settingsFile()));
}

// Values under 1 are raised to 1 and the others pass unchanged: 0 and -3 give 1, 5 stays 5.
TEST_F(SettingsTest, LogDurationNeverBelowOne)
{
    auto s = Open();
    for (auto [in, out] : {std::pair{5, 5}, {0, 1}, {7, 7}, {-3, 1}}) {
        s->SetLogDuration(in);
        EXPECT_EQ(VkSessionMgr::GetLogDuration(), out) << in;
    }
}

// The setter's value goes to the file, yet the getter answers false, so the file must be read to
// see the stored true.
TEST_F(SettingsTest, IfConvertIsStoredButReportedOff)
{
    {
        auto s = Open();
        s->SetIfConvert(true);
        EXPECT_FALSE(s->GetIfConvert());
    }
    EXPECT_EQ(ReadIni(world.settingsFile())["RecordSavePath"].toObject()["19\\IfConvert"].toString(), "true");
}

TEST_F(SettingsTest, ClearValueOfAnEarlierVersionIsTakenAndProtectedAtTheNextSave)
{
    QDir().mkpath(world.path() + "/config/Orvex Tech");
    QFile f(world.settingsFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Neither value carries the "vkp1:" prefix, and the manager takes such a value as it stands.
    f.write("[RecordSavePath]\n7\\SecurityKey=oldkey\n14\\CloudUserPwd=oldpw\nsize=19\n");
    f.close();
    {
        auto s = Open();
        EXPECT_EQ(s->GetSecurityKey(), "oldkey");
        QString ip, user, pwd;
        int port;
        s->GetCloudInfo(ip, port, user, pwd);
        EXPECT_EQ(pwd, "oldpw");
    }
    // No setter was called above; closing the manager is enough to rewrite the clear value in
    // protected form.
    const QJsonObject opts = ReadIni(world.settingsFile())["RecordSavePath"].toObject();
    EXPECT_TRUE(opts["7\\SecurityKey"].toString().startsWith("vkp1:"));
    QString plain;
    ASSERT_TRUE(VkUnprotect(opts["7\\SecurityKey"].toString(), plain));
    EXPECT_EQ(plain, "oldkey");
}

TEST_F(SettingsTest, ProtectionKeyIsPrivateAndTamperingIsDetected)
{
    const QString sealed = VkProtect("value");
    struct stat st;
    const QByteArray key = QFile::encodeName(world.path() + "/config/Orvex Tech/Vaskor.key");
    ASSERT_EQ(::stat(key.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(VkProtect("value"), sealed) << "a fresh nonce every time";
    QString plain;
    EXPECT_TRUE(VkUnprotect(sealed, plain));
    // mid(5) drops the five characters of "vkp1:" and leaves the base64 part. Flipping the lowest
    // bit of the last byte keeps the length and the encoding valid, so the refusal has to come
    // from a check of the content.
    QByteArray raw = QByteArray::fromBase64(sealed.mid(5).toLatin1());
    raw[raw.size() - 1] = char(raw[raw.size() - 1] ^ 1);
    EXPECT_FALSE(VkUnprotect("vkp1:" + QString::fromLatin1(raw.toBase64()), plain));
    EXPECT_FALSE(VkUnprotect("plain text", plain));
}

// The databases (officers' names, what users did), the settings with their key: the station
// user's alone whatever the umask, and narrowed at the next start when they were left open.
TEST_F(SettingsTest, FilesOfAccountsAndSecretsAreTheUsersAlone)
{
    // With a umask of 0 a new file gets exactly the mode its creator asked for, so a mode of 600
    // cannot be owed to the tester's umask. The destructor restores the old mask even when an
    // ASSERT leaves the test early.
    struct Umask {
        mode_t old = ::umask(0);
        ~Umask() { ::umask(old); }
    } permissive;
    const QString folder = world.path() + "/config/Orvex Tech";
    const QString record = world.file("RecordInfo.sqlite");
    const QStringList files = {record, world.file("LogInfo.sqlite"), world.settingsFile(), folder + "/Vaskor.key",
                               world.file("VkPoliceNotes.xml")};
    // Masking with 07777 keeps the set-id and sticky bits too, and base 8 turns 0600 into "600". A
    // file that is absent becomes "missing", so the comparison names it.
    auto modeOf = [](const QString &path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? QString::number(st.st_mode & 07777, 8)
                                                                     : QStringLiteral("missing");
    };
    auto modes = [&](const QStringList &paths) {
        QStringList out;
        for (const QString &p : paths)
            out << QFileInfo(p).fileName() + " " + modeOf(p);
        return out.join(", ").toStdString();
    };
    const std::string owner =
        "RecordInfo.sqlite 600, LogInfo.sqlite 600, Vaskor.conf 600, Vaskor.key 600, VkPoliceNotes.xml 600";
    {
        auto s = Open();
        s->SetCloudInfo("10.0.0.9", 9000, "cloud", "secret");
        PoliceInfo officer;
        officer.policeId = "P1";
        officer.policeName = "Officer One";
        s->AddPolice(officer);
        Sqlite(world.file("LogInfo.sqlite"), "insert into DevLogs values('t','2016-01-05 08:30:12','c','admin','');");
        // Reads through the open connection before the modes of its -wal and -shm files are
        // checked. The query is declared after the manager, so it is destroyed before it.
        QSqlQuery read(GetRecordDatabase());
        ASSERT_TRUE(read.exec("select count(*) from sqlite_master;"));
        EXPECT_EQ(modes(files), owner);
        // The record database's log files, made by SQLite while it is open.
        EXPECT_EQ(modes({record + "-wal", record + "-shm"}), "RecordInfo.sqlite-wal 600, RecordInfo.sqlite-shm 600");
        EXPECT_EQ(modes({folder, world.path() + "/config"}), "Orvex Tech 700, config 700");
    }
    EXPECT_EQ(modes(files), owner);

    // Left open to everyone by an earlier version or a copy.
    auto chmod = [](const QString &path, mode_t mode) { return ::chmod(QFile::encodeName(path).constData(), mode) == 0; };
    // An empty log holds no transactions, so it changes nothing in the database and serves only to
    // have its mode narrowed.
    world.write("RecordInfo.sqlite-wal", "");
    for (const QString &f : files + QStringList{record + "-wal"})
        ASSERT_TRUE(chmod(f, 0644)) << f.toStdString();
    ASSERT_TRUE(chmod(folder, 0755));
    // Taken after the chmod and before the restart, so a difference later means that the start
    // rewrote content and did not merely change modes.
    const QString sums = RunTool("md5sum", files);
    {
        auto s = Open();
        EXPECT_EQ(modes(files), owner);
        EXPECT_EQ(modes({record + "-wal", folder}), "RecordInfo.sqlite-wal 600, Orvex Tech 700");
        EXPECT_EQ(RunTool("md5sum", files), sums) << "the files stay as they were";
        QString ip, user, password;
        int port = 0;
        s->GetCloudInfo(ip, port, user, password);
        EXPECT_EQ(password.toStdString(), "secret");
        QStringList names;
        s->GetPoliceNameList(names);
        EXPECT_EQ(names.join(",").toStdString(), "Officer One");
    }
    EXPECT_EQ(Sqlite(world.file("LogInfo.sqlite"), "select LogType, Operator from DevLogs;"), "t|admin");
}

// ---------------------------------------------------------------- station users

TEST_F(SettingsTest, AdministratorAlwaysHasEveryRightAndKeepsItsPassword)
{
    {
        auto s = Open();
        // The lowered rights hold while this manager lives; the next start puts them back to 31
        // and leaves the password alone.
        s->SetUserProperty({"admin", "123456", 2});
        // 0 differs from the first-start default of 2, which the next manager would show if it
        // took itself for a first start.
        s->SetAutoUpload(0);
        EXPECT_EQ(s->GetUserRights("admin"), 2);
    }
    auto s = Open();
    EXPECT_EQ(s->GetUserRights("admin"), 31);
    EXPECT_EQ(s->GetUserPassword("admin"), "123456");
    EXPECT_EQ(s->GetAutoUpload(), 0) << "admin existed: not a first start";
}

TEST_F(SettingsTest, DefaultAdministratorPasswordIsASetting)
{
    QDir().mkpath(world.path() + "/config/Orvex Tech");
    QFile f(world.settingsFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[General]\nDefaultAdminPwd=246810\n");
    f.close();
    auto s = Open();
    EXPECT_EQ(s->CheckUser("admin", "246810"), 0);
}

// A list value whose count no memory could hold makes Qt throw while the file is read.
TEST_F(SettingsTest, UnreadableFileIsKeptAsideAndTheStationStartsWithDefaults)
{
    QDir().mkpath(world.path() + "/config/Orvex Tech");
    // The doubled backslashes put the escapes into the file as text, for QSettings to decode on
    // reading. The readable DefaultAdminPwd line shows later that nothing of the file is used: the
    // password that works is 888888, not 246810.
    const QByteArray damaged = "[General]\nDefaultAdminPwd=246810\n\n[VkUserInfo]\n"
                               "1\\VkUser=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\nsize=1\n";
    QFile f(world.settingsFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(damaged);
    f.close();
    auto s = Open();
    EXPECT_EQ(s->CheckUser("admin", "888888"), 0);
    EXPECT_EQ(s->GetAutoUpload(), 2) << "as on a first start";
    QFile kept(world.settingsFile() + ".unreadable");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
}

// The record count is the file's: a huge one must not make the start read (or wait for)
// records that are not there.
TEST_F(SettingsTest, UserCountOfTheFileIsNotTrusted)
{
    QDir().mkpath(world.path() + "/config/Orvex Tech");
    {
        auto s = Open();
        s->SetUserProperty({"bob", "Pw12", 4});
    }
    QSettings raw(world.settingsFile(), QSettings::IniFormat);
    raw.setValue("VkUserInfo/size", 2000000000);
    raw.sync();
    QElapsedTimer clock;
    clock.start();
    auto s = Open();
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(s->GetUserList(), (QStringList{"admin", "bob"}));
    EXPECT_EQ(s->CheckUser("bob", "Pw12"), 0);
}

TEST_F(SettingsTest, CameraPasswordsAreSettingsKeptProtected)
{
    QString usbDefault, linkDefault;
    {
        auto s = Open();
        usbDefault = VkSessionMgr::GetUsbCameraPassword();
        linkDefault = VkSessionMgr::GetLinkPassword();
        EXPECT_EQ(usbDefault.size(), 6);
        EXPECT_EQ(linkDefault.size(), 6);
    }
    QFile f(world.settingsFile());
    // The first manager has written the file on closing, so the lines are appended; QSettings
    // merges a section that appears twice.
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("[General]\nUsbCameraPwd=qwerty\nLinkCameraPwd=246802\n");
    f.close();
    {
        auto s = Open();
        EXPECT_EQ(VkSessionMgr::GetUsbCameraPassword(), "qwerty");
        EXPECT_EQ(VkSessionMgr::GetLinkPassword(), "246802");
        // SaveAll writes without any setter having been called, which replaces the clear
        // passwords. The next block then shows that the protected ones can be read back.
        s->SaveSettings(VkSessionMgr::SaveAll);
    }
    const QByteArray stored = world.read("config/Orvex Tech/Vaskor.conf");
    EXPECT_FALSE(stored.contains("qwerty") || stored.contains("246802")) << "not kept in the clear";
    EXPECT_TRUE(stored.contains("UsbCameraPwd") && stored.contains("LinkCameraPwd")) << "and not lost by a save";
    {
        auto s = Open();
        EXPECT_EQ(VkSessionMgr::GetUsbCameraPassword(), "qwerty");
        EXPECT_EQ(VkSessionMgr::GetLinkPassword(), "246802");
    }
    // The getters are static, so this also shows that the values of the former manager do not
    // linger once the file is gone.
    QFile::remove(world.settingsFile());
    auto s = Open();
    EXPECT_EQ(VkSessionMgr::GetUsbCameraPassword(), usbDefault);
    EXPECT_EQ(VkSessionMgr::GetLinkPassword(), linkDefault);
}

// Results are 0 for a match, 1 for an unknown ID and 2 for a wrong password, with case significant
// in both: "Admin" gives 1 and "pw12" gives 2.
TEST_F(SettingsTest, LoginCheckIsExact)
{
    auto s = Open();
    s->SetUserProperty({"bob", "Pw12", 4});
    const struct {
        const char *id, *pwd;
        int result;
    } cases[] = {{"Admin", "888888", 1}, {"nobody", "", 1}, {"bob", "pw12", 2},
                 {"bob", "", 2},         {"bob", "Pw12", 0}, {"admin", "888888", 0}};
    // The four failing cases bring no signal, nor does bob's login, the first to succeed; admin's
    // login after it brings the one counted.
    QSignalSpy changed(s.get(), &VkSessionMgr::UserChanged);
    for (const auto &c : cases)
        EXPECT_EQ(s->CheckUser(c.id, c.pwd), c.result) << c.id << "/" << c.pwd;
    EXPECT_EQ(s->GetCurrentUser(), "admin");
    EXPECT_EQ(changed.count(), 1) << "only the switch from bob to admin";
}

// RemoveUser reports nothing here, so its effect is read through HasUser. It acts for the user
// whom the last successful CheckUser made current, which is why logins come between the removals.
TEST_F(SettingsTest, RemovingUsersNeedsTheRightAndNeverRemovesTheCurrentUser)
{
    auto s = Open();
    s->SetUserProperty({"bob", "1", 4});
    s->SetUserProperty({"carl", "2", 8});
    s->CheckUser("bob", "1");
    s->RemoveUser("carl");
    EXPECT_TRUE(s->HasUser("carl")) << "bob lacks the right";
    s->CheckUser("admin", "888888");
    s->RemoveUser("admin");
    EXPECT_TRUE(s->HasUser("admin")) << "the current user stays";
    s->RemoveUser("carl");
    EXPECT_FALSE(s->HasUser("carl"));
    EXPECT_EQ(s->GetUserRights("carl"), 0);
    EXPECT_EQ(s->GetUserPassword("carl"), "");
}

// zed is added before bob, yet the records come out as admin, bob, zed. The current user set here
// is stored too, as the last manager reports bob without a login.
TEST_F(SettingsTest, UsersAreStoredInIdOrderWithProtectedPasswords)
{
    {
        auto s = Open();
        s->SetUserProperty({"zed", "zzz999", 2});
        s->SetUserProperty({"bob", "bbb111", 4});
        s->SetCurrentUser("bob", "bbb111");
        EXPECT_EQ(s->GetCurUser(), "bob");
    }
    // Read back past the store: the records hold the passwords protected.
    QSettings raw("Orvex Tech", "Vaskor");
    // beginReadArray returns the stored size; index 0 stands for group 1 in the file.
    const int n = raw.beginReadArray("VkUserInfo");
    QStringList ids;
    for (int i = 0; i < n; ++i) {
        raw.setArrayIndex(i);
        const auto u = raw.value("VkUser").value<VkSessionMgr::VkUserProperty>();
        ids << u.userId;
        EXPECT_TRUE(u.password.startsWith("vkp1:")) << u.userId.toStdString();
        QString plain;
        EXPECT_TRUE(VkUnprotect(u.password, plain));
    }
    raw.endArray();
    EXPECT_EQ(ids, (QStringList{"admin", "bob", "zed"}));
    auto s = Open();
    EXPECT_EQ(s->GetUserPassword("zed"), "zzz999");
    EXPECT_EQ(s->GetCurUser(), "bob");
}

} // namespace
