// Camera upgrades: the copy thread, the upgrade page against the SDK's fake cameras and
// temporary camera drives, and the automatic upgrade over the device panel's tiles.
#include "UpgradeEnv.h"
#include "VkAddLog.h"
#include "VkCheckStorageStatus.h"
#include "VkCopyFileThread.h"
#include "VkDevLibs.h"
#include "VkDeviceItem.h"
#include "VkDevicePanel.h"
#include "VkLineEdit.h"
#include "VkSessionMgr.h"
#include "VkSliderBar.h"
#include "VkToneSink.h"
#include "VkUpgradePage.h"

#include "netsdk/NetSdkFake.h"

#include <QLabel>
#include <QMutex>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <climits>

#include <gtest/gtest.h>

namespace {

// Runs camera upgrades against temporary folders and a fake network SDK, then judges them by the
// files that arrive, the status line, the notices and the operation log. Texts come from a
// language file whose values are their own keys, so an expected string spells out the keys the
// page chose. PageTest builds a new store and page for each test; AutoTest adds the device panel
// and the upgrade thread and stops that thread before the objects it works on are destroyed. Lists
// filled from other threads are guarded by a mutex, and WaitFor polls while running the event
// loop.
QString Plain(const QLabel *label)
{
    // QString::remove edits in place, so it needs this copy; with the tags gone, a comparison
    // depends on the words and not on their colour.
    QString t = label->text();
    return t.remove(QRegularExpression("<[^>]*>"));
}

// Joins column 0, the kind of entry, and column 2, its text. The pending entries are taken out, so
// a second call gives just what was logged in between.
QStringList LogContents()
{
    QStringList out;
    for (const VkLogRow &row : TakePendingLog())
        out << row.value(0) + "|" + row.value(2);
    return out;
}

// ---------------------------------------------------------------- copy thread

TEST(CopyThread, OneResultPerDriveInDriveOrderWithTheLatestPackage)
{
    UpgradeWorld world;
    QTemporaryDir root;
    // No folder is made for drive c, and its source file does not exist either, so that task has
    // to report 0.
    for (const char *d : {"0", "a", "b"})
        QDir(root.path()).mkdir(d);
    const auto drive = [&root](const char *d) { return root.path() + "/" + d; };
    world.write("first.bin", PackageBytes(1 << 20));
    world.write("old.bin", "old");
    world.write("new.bin", "new package");
    {
        // Puts an older file of the same name on drive b, so the copy has to overwrite and not
        // merely create.
        QFile f(drive("b") + "/new.bin");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("stale");
    }
    VkCopyFileThread copy;
    // Results arrive on the copy thread. The first copy's result holds that thread until every
    // other task is queued, so they all wait in one batch whatever the scheduler does.
    QMutex lock;
    QStringList results;
    QSemaphore holding, queued;
    // A lambda connected without a context object runs directly on the emitting thread. That is
    // what lets the acquire() below hold up the copying itself.
    QObject::connect(&copy, &VkCopyFileThread::NotifyCopyRet, [&](QString d, int ret) {
        if (d == drive("0")) {
            holding.release();
            queued.acquire();
        }
        // Locked only after the wait above, so got() on the test's thread is never blocked by the
        // held copy.
        QMutexLocker l(&lock);
        results << d.mid(root.path().size() + 1) + "=" + QString::number(ret);
    });
    const auto got = [&] {
        QMutexLocker l(&lock);
        return results;
    };
    copy.AddCopyTask(world.file("first.bin"), drive("0"));
    const bool held = holding.tryAcquire(1, 30000);
    // Drive b is asked for twice. The later new.bin replaces this request, so five tasks give four
    // results.
    copy.AddCopyTask(world.file("old.bin"), drive("b"));
    copy.AddCopyTask(world.file("missing.bin"), drive("c"));
    copy.AddCopyTask(world.file("new.bin"), drive("b"));
    copy.AddCopyTask(world.file("new.bin"), drive("a"));
    // Released before held is asserted: a failed ASSERT returns at once and would leave the copy
    // thread waiting in queued.acquire().
    queued.release();
    ASSERT_TRUE(held);
    ASSERT_TRUE(WaitFor([&] { return got().size() >= 4; }, 30000));
    copy.StopCopy();
    // The waiting tasks were added as b, c, b, a but are reported as a, b, c. Drive 0 comes first
    // because it ran alone before the batch.
    EXPECT_EQ(got(), (QStringList{"0=1", "a=1", "b=1", "c=0"}));
    EXPECT_FALSE(QFile::exists(drive("b") + "/old.bin"));
    QFile nb(drive("b") + "/new.bin"), na(drive("a") + "/new.bin");
    ASSERT_TRUE(nb.open(QIODevice::ReadOnly) && na.open(QIODevice::ReadOnly));
    EXPECT_EQ(nb.readAll(), "new package");  // the stale file of that name was replaced
    EXPECT_EQ(na.readAll(), "new package");
}

TEST(CopyThread, RequestDuringACopyIsCopiedToo)
{
    UpgradeWorld world;
    QTemporaryDir a, b;
    world.write("p.bin", PackageBytes(1 << 20));
    VkCopyFileThread copy;
    QStringList results;
    QMutex lock;
    bool added = false;
    // Added from the copy thread itself while its batch runs: must not be stranded.
    QObject::connect(&copy, &VkCopyFileThread::NotifyCopyRet, &copy,
                     [&](QString drive, int ret) {
                         // The copy object lives on the test's thread, so it takes the direct
                         // connection to run this on the copy thread; an automatic one would be
                         // queued to the test's event loop.
                         QMutexLocker l(&lock);
                         results << QString::number(ret);
                         // Lets only the first result add a task, otherwise each result would
                         // start another copy. The lock is still held during AddCopyTask, which
                         // therefore must not emit a result from inside the call: QMutex is not
                         // recursive.
                         if (!added) {
                             added = true;
                             copy.AddCopyTask(world.file("p.bin"), b.path());
                         }
                         Q_UNUSED(drive);
                     },
                     Qt::DirectConnection);
    copy.AddCopyTask(world.file("p.bin"), a.path());
    ASSERT_TRUE(WaitFor([&] {
        QMutexLocker l(&lock);
        return results.size() == 2;
    }));
    EXPECT_TRUE(QFile::exists(b.path() + "/p.bin"));
}

// ---------------------------------------------------------------- the page

TEST(UpgradePageNames, UpgradeVersionOfAPackageName)
{
    // The folder and the last extension go, so V1.000.0000.0.bin keeps its inner dots. The
    // full_blaze-ota- prefix is cut in either case, and so is the DSJ-W4_A7LS35_ one, but a vo-ota
    // name stays whole: vo-ota-3.zip gives vo-ota-3. Short and empty names must come through
    // unharmed.
    struct Case {
        const char *path;
        const char *version;
    } cases[] = {
        {"/pkg/full_blaze-ota-V2.zip", "V2"},
        {"/pkg/FULL_BLAZE-OTA-V2.zip", "V2"},
        {"/p/DSJ-W4_A7LS35_V1.000.0000.0.bin", "V1.000.0000.0"},
        {"/p/vo-ota-3.zip", "vo-ota-3"},
        {"/p/abc", "abc"},
        {"/p/ab", "ab"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VkUpgradePage::UpgradeVersionOf(c.path), c.version) << c.path;
}

TEST(UpgradePageNames, NetworkProgressPositions)
{
    // With a positive total the bytes sent fill the first half of the bar: 500 of 1000 gives 25,
    // 1000 gives 50. A total of -1 makes sent a percentage of the second half: 0 gives 50, 100
    // gives 100. The results -1 and -2 pass through unchanged, and INT_MIN answers input that has
    // no position, such as 101 percent or a total of 0.
    struct Case {
        int total, sent, pos;
    } cases[] = {{-1, 100, 100}, {-1, 0, 50}, {-1, 101, INT_MIN}, {1000, 500, 25}, {1000, 1000, 50},
                 {1000, -1, -1}, {1000, -2, -2}, {0, 10, INT_MIN}};
    for (const Case &c : cases)
        EXPECT_EQ(VkAutoRules::NetPosition(c.total, c.sent), c.pos) << c.total << " " << c.sent;
    // Parts compare as numbers, so 10.0.0 beats 9.0.0. Both sides need at least three parts: 2.401
    // is not newer than 2.400.1, nor 3.0.0 than 2.999. A fourth part does not decide, so
    // 1.000.0001.9 is not newer than 1.000.0001.0.
    struct Cmp {
        const char *package, *camera;
        bool newer;
    } cmps[] = {{"2.400.0", "2.400.1", false}, {"2.401.0", "2.400.1", true}, {"2.401", "2.400.1", false},
                {"3.0.0", "2.999", false}, {"10.0.0", "9.0.0", true}, {"1.000.0002.0", "1.000.0001.9", true}, {"1.000.0001.9", "1.000.0001.0", false}};
    for (const Cmp &c : cmps)
        EXPECT_EQ(VkAutoRules::NetNewer(c.package, c.camera), c.newer) << c.package << " " << c.camera;
}

// Members are destroyed in reverse order, so the world and the store outlive the page and the
// tiles, which are built with a pointer to the store.
class PageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake keeps its cameras and planned failures in global state, so it is reset both
        // before and after each test.
        NetSdkFake_Reset();
        CLIENT_Init(nullptr, 0);
        store.SetCurrentUser("admin", "888888");
        page = std::make_unique<VkUpgradePage>(nullptr, &store);
        page->resize(1000, 600);
        // The chooser is static and captures this fixture, so TearDown must clear it before the
        // fixture is gone.
        VkUpgradePage::SetFileChooser([this](QWidget *) { return chosen; });
        // Drops entries left by the setup, so that a test finds only its own.
        TakePendingLog();
    }
    void TearDown() override
    {
        // The page has been handed raw tile pointers, so it goes before the tiles do.
        page.reset();
        tiles.clear();
        VkUpgradePage::SetFileChooser(nullptr);
        CLIENT_Cleanup();
        NetSdkFake_Reset();
        TakePendingLog();
    }
    VkDeviceItem *NetTile(const QString &serial, int devNo, int chunkDelayMs = 0)
    {
        const QByteArray json = QStringLiteral(R"({"address": "10.0.0.%1", "serial": "%2", "chunkSize": 1000, "chunkDelayMs": %3})")
                                    .arg(devNo).arg(serial).arg(chunkDelayMs).toUtf8();
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(0, NetSdkFake_Configure(json.constData()));
        NetSdkDeviceInfo info{};
        int error = 0;
        const int32_t login = CLIENT_Login(QStringLiteral("10.0.0.%1").arg(devNo).toUtf8().constData(), 37777, "u", "p", &info, &error);
        EXPECT_GT(login, 0);
        tiles.push_back(std::make_unique<VkDeviceItem>(nullptr, &store));
        tiles.back()->SetNetDev(devNo, serial, login);
        return tiles.back().get();
    }
    VkDeviceItem *DiskTile(const QString &serial, const QString &drive, const QString &type)
    {
        tiles.push_back(std::make_unique<VkDeviceItem>(nullptr, &store));
        tiles.back()->SetUDiskDev(150, serial, drive, type, "V1.0");
        return tiles.back().get();
    }
    void Choose(const QString &path)
    {
        // Set before the click, because the chooser reads it while the click is being handled. An
        // empty path acts as a cancelled dialog.
        chosen = path;
        page->SelectButton()->click();
    }

    UpgradeWorld world;
    VkSessionMgr store;
    std::unique_ptr<VkUpgradePage> page;
    std::vector<std::unique_ptr<VkDeviceItem>> tiles;
    QString chosen;
    NoticeLog notices;
};

TEST_F(PageTest, RefusalsInTheirOrder)
{
    // This user holds a right, just not the one for upgrading, so the refusal cannot come from
    // having no rights at all.
    VkSessionMgr::VkUserProperty op("op", "123456", VkSessionMgr::RightDelFile);
    store.SetUserProperty(op);
    store.SetCurrentUser("op", "123456");
    page->UpgradeButton()->click();
    EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_nopermission"});

    store.SetCurrentUser("admin", "888888");
    page->UpgradeButton()->click();
    EXPECT_EQ(Plain(page->Status()), "Msg_upgradefailedMsg_selectconnecteddev");

    QTemporaryDir drive;
    page->DealDevChangeMsg(DiskTile("DISK1", drive.path(), "DSJ-W4"));
    page->UpgradeButton()->click();  // refused before the package field is looked at
    EXPECT_EQ(Plain(page->Status()), "Msg_upgradefailedT_deviceDISK1Msg_devnotsupportupgrade");

    page->DealDevChangeMsg(NetTile("NET1", 3));
    Choose(QString());  // a cancelled dialog
    EXPECT_TRUE(page->UpgradeVersion().isEmpty());
    page->UpgradeButton()->click();
    EXPECT_EQ(Plain(page->Status()), "Msg_selupgradefile");
    // Only the missing permission raises a notice, and that one was taken above. The other
    // refusals appear on the status line alone, and none is logged.
    EXPECT_TRUE(notices.Take().isEmpty());
    EXPECT_TRUE(LogContents().isEmpty());
}

TEST_F(PageTest, NetworkUpgradeRunsToItsEndAndIsLoggedOnce)
{
    world.write("vo-ota-2.zip", PackageBytes(20000));
    // 20000 bytes in chunks of 1000 with a 5 ms delay keep the upgrade running for about 100 ms,
    // long enough for the second click to meet it.
    VkDeviceItem *tile = NetTile("NET7", 7, 5);
    page->DealDevChangeMsg(tile);
    Choose(world.file("vo-ota-2.zip"));
    EXPECT_EQ(page->UpgradeVersion(), "vo-ota-2");
    page->UpgradeButton()->click();
    EXPECT_EQ(page->RunningCount(), 1);
    page->UpgradeButton()->click();  // a second start of the same camera
    EXPECT_EQ(Plain(page->Status()), "T_deviceNET7Msg_isupgrading");
    ASSERT_TRUE(WaitFor([this] { return page->RunningCount() == 0; }));
    // Delivers whatever was still queued when the count reached zero, before the final texts are
    // read.
    QCoreApplication::processEvents();
    EXPECT_EQ(Plain(page->Status()), "T_device NET7 Msg_upgradesuccedMsg_uitorebootupgrade");
    EXPECT_EQ(page->Progress()->GetValue(), 100);
    // Exactly one package's worth of bytes: the refused second click sent nothing.
    EXPECT_EQ(NetSdkFake_UpgradeBytes("10.0.0.7", 37777), 20000);
    // Nothing follows T_curversion because the tile was given no version for this network camera.
    EXPECT_EQ(LogContents(), QStringList{"T_logupgrade|NET7 Msg_upgradesucced T_curversion T_upgradeversionvo-ota-2"});
}

// A log-out: the next user finds no package, bar or status line of the last one. An upgrade
// that runs across it ends as it would have, logged with the versions it was started with.
TEST_F(PageTest, EndOfSessionLeavesNothingAndTheUpgradeRunsOn)
{
    world.write("vo-ota-2.zip", PackageBytes(20000));
    page->DealDevChangeMsg(NetTile("NET7", 7));
    Choose(world.file("vo-ota-2.zip"));
    page->UpgradeButton()->click();
    ASSERT_EQ(page->RunningCount(), 1);
    // Together with the bar set to 50 below, this gives the end of the session something visible
    // to clear.
    page->UpgradeButton()->click();  // told on the status line that it runs
    ASSERT_FALSE(Plain(page->Status()).isEmpty());
    page->Progress()->SetValue(50);
    // Logged out before the page has heard any of the camera's progress: it all comes after.
    page->EndSession();
    EXPECT_TRUE(page->PathEdit()->text().isEmpty());
    EXPECT_TRUE(page->UpgradeVersion().isEmpty());
    EXPECT_EQ(page->Progress()->GetValue(), 0);
    EXPECT_TRUE(Plain(page->Status()).isEmpty());
    ASSERT_TRUE(WaitFor([this] { return page->RunningCount() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(NetSdkFake_UpgradeBytes("10.0.0.7", 37777), 20000);
    // The page's own version field is empty by now, so the entry shows that the running upgrade
    // kept its own copy.
    EXPECT_EQ(LogContents(), QStringList{"T_logupgrade|NET7 Msg_upgradesucced T_curversion T_upgradeversionvo-ota-2"});
}

TEST_F(PageTest, FailedNetworkUpgradeAndOtherCamerasEvents)
{
    world.write("vo-ota-2.zip", PackageBytes(5000));
    VkDeviceItem *other = NetTile("NET8", 8);
    VkDeviceItem *shown = NetTile("NET9", 9);
    NetSdkFake_Fail("10.0.0.8", 37777, "upgrade", 0, 1);
    page->DealDevChangeMsg(other);
    Choose(world.file("vo-ota-2.zip"));
    page->UpgradeButton()->click();
    page->DealDevChangeMsg(shown);  // the failure arrives while another camera is shown
    ASSERT_TRUE(WaitFor([this] { return page->RunningCount() == 0; }));
    QCoreApplication::processEvents();
    // The page shows NET9, so the failure of NET8 must not appear on its status line; the log
    // still has to name NET8.
    EXPECT_EQ(Plain(page->Status()), "");
    EXPECT_EQ(LogContents(), QStringList{"T_logupgrade|NET8 Msg_upgradesendfileerr T_curversion T_upgradeversionvo-ota-2"});
}

TEST_F(PageTest, DiskCameraGetsThePackageInItsRoot)
{
    QTemporaryDir drive;
    world.write("DSJ-W3_A7LS35_V1.000.0002.0.bin", "firmware bytes");
    page->DealDevChangeMsg(DiskTile("DISK3", drive.path(), "DSJ-W3"));
    Choose(world.file("DSJ-W3_A7LS35_V1.000.0002.0.bin"));
    page->UpgradeButton()->click();
    ASSERT_TRUE(WaitFor([this] { return page->Progress()->GetValue() == 100; }));
    QFile f(drive.path() + "/DSJ-W3_A7LS35_V1.000.0002.0.bin");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // A manual upgrade keeps the package's file name on the drive, whereas the automatic one
    // writes firmware.bin.
    EXPECT_EQ(f.readAll(), "firmware bytes");
    EXPECT_EQ(Plain(page->Status()), "T_device DISK3 Msg_upgradesuccedMsg_uitorebootupgrade");
    EXPECT_EQ(LogContents().size(), 1);
}

TEST_F(PageTest, AutomaticResultsOfDiskAndUsbCamerasKeepTheirMeaning)
{
    // The same position means different things by type: -1 is a failure for types 1 and 2 but
    // success for type 0, where -2 is the failure. A position in between, such as 60, logs
    // nothing.
    struct Case {
        int type, pos;
        const char *logged;  // empty: no entry
    } cases[] = {
        {2, 100, "Msg_upgradesucced"}, {2, -1, "Msg_upgradesendfileerr"}, {1, 100, "Msg_upgradesucced"},
        {1, -1, "Msg_upgradesendfileerr"}, {1, 60, ""}, {0, -1, "Msg_upgradesucced"},
        {0, -2, "Msg_upgradesendfileerr"}, {0, 60, ""},
    };
    for (const Case &c : cases) {
        // The slot is found by name and argument types at run time, so renaming it or changing a
        // parameter still compiles and only fails here. Page and test share a thread, so the slot
        // has finished when the call returns.
        QMetaObject::invokeMethod(page.get(), "OnAutoUpgradeProgress", Q_ARG(QString, "CAM"), Q_ARG(QString, "1.0"),
                                  Q_ARG(int, c.type), Q_ARG(int, c.pos), Q_ARG(QString, "V2.0"));
        const QStringList expected =
            *c.logged ? QStringList{QStringLiteral("T_logupgrade|CAM %1 T_curversion1.0 T_upgradeversionV2.0").arg(c.logged)}
                      : QStringList();
        EXPECT_EQ(LogContents(), expected) << c.type << " " << c.pos;
    }
    EXPECT_EQ(page->UpgradeVersion(), "V2.0");
}

TEST_F(PageTest, SwitchIsKeptInTheStoreAndLocksTheManualButtons)
{
    TakePendingLog();
    page->AutoBox()->click();
    // A settings change: in the operation log under the user.
    const QList<VkLogRow> logged = TakePendingLog();
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ((QStringList{logged[0][0], logged[0][2], logged[0][3]}), (QStringList{"T_logcofsave", "T_autoUpgrade: 1", "admin"}));
    EXPECT_TRUE(page->IsAutoMode());
    EXPECT_TRUE(store.GetAutoUpgrade());
    EXPECT_FALSE(page->UpgradeButton()->isEnabled());
    // A second page over the same store shows that the switch is read from the store and not
    // remembered by the first page.
    VkUpgradePage again(nullptr, &store);
    EXPECT_TRUE(again.IsAutoMode());
    EXPECT_FALSE(again.SelectButton()->isEnabled());
    emit page->IfCheckboxEnabled(false);
    EXPECT_FALSE(page->AutoBox()->isEnabled());
}

TEST_F(PageTest, OnlyAUserWhoMayUpgradeFlipsTheSwitch)
{
    // Every right except the one for upgrading, so that missing bit alone can cause the refusal.
    VkSessionMgr::VkUserProperty op("op", "123456", VkSessionMgr::RightAll & ~VkSessionMgr::RightUpgradeDev);
    store.SetUserProperty(op);
    // Both directions are tried, since a refused click must neither switch the mode on nor off.
    for (const bool stored : {false, true}) {
        store.SetCurrentUser("admin", "888888");
        if (page->IsAutoMode() != stored)
            page->AutoBox()->click();
        ASSERT_EQ(store.GetAutoUpgrade(), stored);
        // Discards what the administrator's own click logged; only the refused click may count
        // below.
        TakePendingLog();
        notices.Take();

        store.SetCurrentUser("op", "123456");
        page->AutoBox()->click();
        EXPECT_EQ(notices.Take(), QStringList{"T_notice|Msg_nopermission"}) << stored;
        // A click toggles the box before the page can object, so a refusal has to set it back to
        // the stored value.
        EXPECT_EQ(page->AutoBox()->isChecked(), stored);
        EXPECT_EQ(page->IsAutoMode(), stored);
        EXPECT_EQ(store.GetAutoUpgrade(), stored);
        EXPECT_EQ(page->UpgradeButton()->isEnabled(), !stored);
        EXPECT_TRUE(TakePendingLog().isEmpty());
    }
}

// ---------------------------------------------------------------- automatic upgrade

class AutoTest : public PageTest {
protected:
    void SetUp() override
    {
        // The base goes first: the panel needs the store, and the upgrade thread needs the page.
        PageTest::SetUp();
        panel = std::make_unique<VkDevicePanel>(nullptr, &store);
        panel->Watch()->SetToneSink(std::make_shared<VkNullToneSink>());
        panel->SetSkinPath(world.path() + "/");
        auto_ = std::make_unique<VkDevAutoUpgradeThread>(panel.get(), page.get());
        auto_->SetPassPauseMs(20);
        QObject::connect(auto_.get(), &VkDevAutoUpgradeThread::UpgradePageShowInfo, auto_.get(),
                         [this](QString serial, QString version, int type, int pos, QString up) {
                             // Runs directly on the emitting thread, hence the lock. A queued call
                             // would not arrive during Passes(), which sleeps without running the
                             // event loop.
                             QMutexLocker l(&lock);
                             shown << QStringLiteral("%1 %2 %3 %4 %5").arg(serial, version).arg(type).arg(pos).arg(up);
                         },
                         Qt::DirectConnection);
    }
    void TearDown() override
    {
        // The thread works with raw pointers to the panel and the page, so it is stopped and freed
        // before either of them.
        auto_->StopAutoUpgrade();
        auto_.reset();
        panel.reset();
        PageTest::TearDown();
    }
    QStringList Shown()
    {
        QMutexLocker l(&lock);
        return shown;
    }
    // A camera's drive that outlives the upgrade thread: a drive removed under a running pass is
    // copied to again between the removal of its files and of the folder, and the folder stays.
    QString NewDrive()
    {
        drives.push_back(std::make_unique<QTemporaryDir>());
        return drives.back()->path();
    }
    // A disk camera on the panel's tile of the slot (its port is not looked up).
    static void Attach(int slot, int devNo, const QString &serial, const QString &drive, const QString &version)
    {
        VkDeviceItem *tile = GetDevMap().value(slot);
        // A failed ASSERT leaves only this helper; the calling test goes on without the camera.
        ASSERT_TRUE(tile && tile->IsFree());
        tile->SetUDiskDev(devNo, serial, drive, "DSJ-W3", version);
    }
    // Allows 40 ms for each pass, twice the pause set in SetUp, so the default of 5 sleeps for 200
    // ms. It gives unwanted actions time to show up; it does not prove that a pass has ended.
    void Passes(int n = 5) { QThread::msleep(ulong(40 * n)); }

    std::unique_ptr<VkDevicePanel> panel;
    std::unique_ptr<VkDevAutoUpgradeThread> auto_;
    std::vector<std::unique_ptr<QTemporaryDir>> drives; // freed after TearDown has stopped auto_
    QMutex lock;
    QStringList shown;
};

TEST_F(AutoTest, DiskCameraGetsFirmwareOnceWhenSwitchedOn)
{
    const QString drive = NewDrive();
    world.write("DSJ-W3_A7LS35_V1.000.0002.0.bin", "w3 firmware");
    world.write("vo-ota-1.000.0001.0.zip", "wakes the walk");
    // The version is reported without its leading V and trailing R, as 1.000.0001.2. with the last
    // dot kept. The package's 0002 is above this camera's 0001, so the camera is due for an
    // upgrade.
    Attach(0, 120, "DISKA", drive, "V1.000.0001.2.R");
    auto_->StartAutoUpgrade();
    Passes();
    EXPECT_FALSE(QFile::exists(drive + "/firmware.bin"));  // the switch is off

    page->AutoBox()->click();
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(drive + "/firmware.bin"); }));
    // Further passes after the file has appeared, so that a repeated copy would add a second entry
    // to Shown().
    Passes();
    EXPECT_EQ(Shown(), QStringList{"DISKA 1.000.0001.2. 2 100 V1.000.0002.0"});  // once: the file is there now
    QFile f(drive + "/firmware.bin");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "w3 firmware");
}

TEST_F(AutoTest, FamilyThreePackageAloneWakesNothingAndNewerCamerasAreLeft)
{
    const QString drive = NewDrive(), newer = NewDrive();
    world.write("DSJ-W3_A7LS35_V1.000.0002.0.bin", "w3 firmware");
    Attach(0, 120, "DISKB", drive, "V1.000.0001.0");
    page->AutoBox()->click();
    auto_->StartAutoUpgrade();
    Passes();
    EXPECT_FALSE(QFile::exists(drive + "/firmware.bin"));

    world.write("full_blaze-ota-1.000.0001.0.zip", "wakes the walk");
    Attach(1, 121, "DISKC", newer, "V1.000.0002.0");
    // Waiting for the older camera's file shows that a pass has copied something, so the missing
    // file on the newer camera is not just a thread that did nothing.
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(drive + "/firmware.bin"); }));
    Passes();
    EXPECT_FALSE(QFile::exists(newer + "/firmware.bin"));  // equal versions
}

TEST_F(AutoTest, UsbOutcomeIsReportedEvenRightAfterProgress)
{
    // A clock the test moves by hand. The upgrade thread is not started here and the callbacks run
    // on the test's own thread, so a plain variable will do.
    qint64 now = 50000;
    auto_->SetTick([&now] { return now; });
    // The callback receives its object as an integer, so the address is passed this way; 0 stands
    // for no object.
    const uintptr_t user = uintptr_t(auto_.get());
    VkDevAutoUpgradeThread::UsbUpgradePosCallBack(1, 10, user);
    now += 200;
    VkDevAutoUpgradeThread::UsbUpgradePosCallBack(1, 30, user);  // too soon: dropped
    now += 200;
    VkDevAutoUpgradeThread::UsbUpgradePosCallBack(1, 100, user);  // the outcome is never dropped
    VkDevAutoUpgradeThread::UsbUpgradePosCallBack(1, 50, 0);      // no user: nothing
    QStringList positions;
    // Field 3 is the position in the order serial, version, type, position, package version.
    // section() counts empty fields too, so a blank serial or version does not shift it.
    for (const QString &s : Shown())
        positions << s.section(' ', 3, 3);
    EXPECT_EQ(positions, (QStringList{"10", "100"}));
}

} // namespace
