// The main window against recording neighbours: start-up and shutdown order, device
// events, close guard, simulator and upgrade service, tray, pages.
#include "FakeNeighbours.h"
#include "TestEnv.h"
#include "TestProcesses.h"
#include "VaskorDlg.h"
#include "VkAppTray.h"
#include "VkLogViewerPage.h"
#include "VkDevicePanel.h"
#include "VkLoginDialog.h"
#include "VkMessageBox.h"
#include "VkSessionMgr.h"
#include "VkTitleBar.h"
#include "VkVolumes.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimerEvent>

#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

const char kLang[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Language>
  <Chinese>
    <T_display value="显示"/><T_exit value="退出"/>
    <Msg_collectingfiletoforbidexit value="collecting"/>
    <Msg_deletingfiletoforbidexit value="deleting"/>
    <Msg_EditingFileinfo value="editing"/>
    <T_vaskorexit value="exited"/><T_loguserlogin value="login"/><T_loguserlogout value="logout"/>
    <T_loggedin value="in"/><T_loggedout value="out"/><Msg_pwderror value="wrong"/>
  </Chinese>
  <English><T_display value="Show"/><T_exit value="Exit"/></English>
</Language>
)";

class WindowTest : public ::testing::Test {
protected:
    TempWorld world;
    NamedProcesses procs{world.path()};
    // The helpers go by names of this test's own: programs of the real names belong to whatever
    // else runs on the machine, and an older station there ends them by name.
    const QString simulator = QStringLiteral("Mimora-%1").arg(getpid());
    const QString upgrader = QStringLiteral("Pellory-%1").arg(getpid());

    void SetUp() override
    {
        // The window finds and ends its neighbours by name. Other suites run programs of the
        // same names meanwhile: only this program's children count, detached ones included.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        SetProcessParentScope(getpid());
        world.write("vaskorlang.xml", kLang);
        VaskorDlg::SetHelperNames(simulator, upgrader);
        procs.Install(simulator);
        procs.Install(upgrader);
        FakeJournal::Get().Reset();
        VaskorDlg::SetUptimeSource([] { return qint64(3600000); });
    }
    void TearDown() override
    {
        FakeJournal::Get().Reset();
        SetProcessParentScope(0);
        VaskorDlg::SetHelperNames(QStringLiteral("Mimora"), QStringLiteral("Pellory"));
        VaskorDlg::SetUpgradeConfirm(nullptr);
    }
    std::unique_ptr<VaskorDlg> Open() { return std::make_unique<VaskorDlg>(); }
    QStringList Calls() { return FakeJournal::Get().Take(); }
};

TEST_F(WindowTest, StartAndStopInTheirOrder)
{
    auto dlg = Open();
    EXPECT_EQ(Calls(), (QStringList{
                           "FindDevFromNet::StartSearch",
                           "VkUploadFileThread::StartUpload",
                           "InitLinker set",
                           "CLIENT_Init set",
                           "CLIENT_SetConnectTime 6000 1",
                           "Dsj_Usbinit set",
                           "FindZYDev::StartFind",
                           "VkUpdateServiceThread::StartService",
                           "VkDevAutoUpgradeThread::StartAutoUpgrade",
                           // The skin of the program folder, whatever the working folder.
                           "VkDevicePanel::SetSkinPath " + world.file("Skin/"),
                           "VkFileMgrPage::SetSkinPath " + world.file("Skin/"),
                           "VkUpgradePage::SetSkinPath " + world.file("Skin/"),
                           "VkSettingDlg::SetSkinPath " + world.file("Skin/"),
                       }));
    EXPECT_TRUE(WaitForCount(simulator, 1)) << "the simulator is started";
    dlg.reset();
    EXPECT_EQ(Calls(), (QStringList{
                           "VkUploadFileThread::StopUpload",
                           "FindDevFromNet::StopSearch",
                           "DeInitLinker",
                           "CLIENT_Cleanup",
                           "FindZYDev::StopFind",
                           "Dsj_Usbuninit",
                           "VkUpdateServiceThread::StopService",
                           "VkDevAutoUpgradeThread::StopAutoUpgrade",
                       }));
    EXPECT_TRUE(WaitForCount(simulator, 0)) << "the simulator we started is ended";
    EXPECT_EQ(world.read("AddDevErr.txt"), "DeinitModels\nm_upLoader finished\nm_linker finished\n"
                                           "CLIENT_Cleanup finished\nm_ZyDevFinder finished\n"
                                           "Dsj_Usbuninit finished\n~VkSessionMgr\n");
    // Start and exit are in the operation log, written before the databases closed.
    EXPECT_EQ(Sqlite(world.file("LogInfo.sqlite"), "select count(*) from DevLogs;"), "2");
}

TEST_F(WindowTest, UsbHubIsRestartedOnlyAfterAColdStart)
{
    for (auto [uptime, restarts] : {std::pair{qint64(119999), true}, {qint64(120000), false}}) {
        VaskorDlg::SetUptimeSource([uptime = uptime] { return uptime; });
        auto dlg = Open();
        EXPECT_EQ(Calls().contains("RestartUsbHub"), restarts) << uptime;
    }
}

// A program of a helper's name that this station did not start is another's: never ended.
// (An end would come within the second waited for, so a pass on a slow machine proves less,
// but a failure is always real.)
TEST_F(WindowTest, RunningSimulatorIsNeitherStartedTwiceNorEnded)
{
    const qint64 stranger = procs.Start(simulator);
    const bool running = WaitForCount(simulator, 1);
    Open().reset();
    const bool ended = WaitForCount(simulator, 0, 1000);
    quint32 pid = 0;
    const int count = GetProcessCount(simulator, &pid);
    ASSERT_TRUE(running);
    EXPECT_FALSE(ended) << "the station ended a simulator it did not start";
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pid, quint32(stranger));
}

TEST_F(WindowTest, OnlyTheUpgradeServiceThisStationStartedIsEndedAtTheNextStart)
{
    const qint64 stranger = procs.Start(upgrader);
    const bool running = WaitForCount(upgrader, 1);
    Open().reset();
    const bool endedAtStart = WaitForCount(upgrader, 0, 1000);

    // A station package: the exit starts the service (an idle program here), the next start ends it.
    world.write("station.zip", "package");
    VaskorDlg::SetUpgradeConfirm([](QWidget *, const QString &) { return true; });
    {
        auto dlg = Open();
        dlg->OnFileCollected(world.file("station.zip"));
        ASSERT_EQ(dlg->UpgradeFlag(), 1);
    }
    const bool started = WaitForCount(upgrader, 2);
    Open().reset();
    const bool ours = WaitForCount(upgrader, 1);
    quint32 pid = 0;
    const int left = GetProcessCount(upgrader, &pid);
    const bool recordGone = !QFile::exists(world.file("Pellory.pid"));

    // A record whose process has gone, its pid now another's: that one stays.
    world.write("Pellory.pid", QByteArray::number(stranger) + " 1\n");
    Open().reset();
    const bool endedByStaleRecord = WaitForCount(upgrader, 0, 1000);

    ASSERT_TRUE(running);
    EXPECT_FALSE(endedAtStart) << "the station ended an upgrade service it did not start";
    ASSERT_TRUE(started) << "no upgrade service at exit";
    EXPECT_TRUE(ours) << "the service this station started is still running";
    EXPECT_EQ(left, 1);
    EXPECT_EQ(pid, quint32(stranger)) << "the stranger was ended instead";
    EXPECT_TRUE(recordGone);
    EXPECT_FALSE(endedByStaleRecord) << "ended by a stale record";
}

// The next user finds nothing of the last one: the pages drop what they showed, every dialog
// still open is closed as cancelled; each login, the log-out and the exit are logged with
// the user who did them.
TEST_F(WindowTest, LogOutLeavesNothingForTheNextUserAndIsLogged)
{
    auto dlg = Open();
    dlg->Session()->SetUserProperty({"bob", "bob123", 0});
    VkLoginDialog *login = dlg->LoginPage();
    auto logIn = [&](const QString &user, const QString &pwd) {
        login->UserEdit()->setText(user);
        login->PasswordEdit()->setText(pwd);
        login->LoginButton()->click();
    };
    logIn("bob", "wrong1");
    logIn("bob", "bob123");
    ASSERT_FALSE(login->isVisible());
    auto *question = new VkMessageBox(dlg.get(), "left open", "title", true);
    question->show();
    Calls();
    dlg->TitleBar()->LogoutButton()->click();
    const QStringList calls = Calls();
    for (const char *page : {"VkFileMgrPage", "VkUpgradePage", "VkSettingDlg", "VkDevicePanel"})
        EXPECT_TRUE(calls.contains(QString(page) + "::EndSession")) << page;
    EXPECT_FALSE(question->isVisible());
    EXPECT_EQ(question->result(), QDialog::Rejected);
    EXPECT_TRUE(login->isVisible());
    logIn("admin", "888888");
    dlg.reset();
    EXPECT_EQ(Sqlite(world.file("LogInfo.sqlite"),
                     "select group_concat(LogType || '|' || LogContext || '|' || Operator, ';') from "
                     "(select * from DevLogs where LogType != '' order by rowid);"),
              "login|wrong|bob;login|in|bob;logout|out|bob;login|in|admin;退出|exited|admin");
}

TEST_F(WindowTest, DeviceEventsReachThePanel)
{
    auto dlg = Open();
    FakeJournal::Get().devByLogin.insert(7, 12);
    Calls();
    dlg->PostDevArrival(3, 0, "", "USB1", -1);
    dlg->PostDevArrival(5, 37777, "10.0.0.2", "NET1", 4);
    dlg->PostDevArrival(6, 5555, "127.0.0.1", "ADB1", 5);
    dlg->PostNetDevDisconnect(7);
    dlg->PostDevRemoval(9);
    dlg->PostDevArrival(0, 0, "", "", 0);
    QCoreApplication::postEvent(dlg.get(), new QEvent(QEvent::Type(QEvent::User + 2)));
    QCoreApplication::sendPostedEvents(dlg.get());
    EXPECT_EQ(Calls(), (QStringList{"AddUsbDev 3 USB1", "AddNetDev 5 NET1 4", "AddAdbDev 6 ADB1 5",
                                    "FindDevIdByLoginId 7", "RemoveDev 12", "UnconnectedDev 12", "RemoveDev 9",
                                    "RemoveDev 0"}));
}

TEST_F(WindowTest, CloseGuard)
{
    auto dlg = Open();
    dlg->show();
    FakeJournal::Get().collecting = true;
    FakeJournal::Get().deleting = true;
    Calls();
    dlg->OnCloseWindow();  // tray exit: the first reason only
    EXPECT_EQ(Calls(), QStringList{"ShowMsg collecting 1"});
    dlg->close();  // window system: every reason
    EXPECT_EQ(Calls(), (QStringList{"ShowMsg collecting 1", "ShowMsg deleting 1"}));
    EXPECT_TRUE(dlg->isVisible());
    FakeJournal::Get().collecting = false;
    FakeJournal::Get().deleting = false;
    FakeJournal::Get().editing = true;
    dlg->OnCloseWindow();
    EXPECT_EQ(Calls(), QStringList{"ShowMsg editing 1"});
    EXPECT_TRUE(dlg->isVisible());
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_TRUE(dlg->isVisible()) << "Escape does nothing";
    FakeJournal::Get().editing = false;
    dlg->OnCloseWindow();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(WindowTest, UpgradePackageOnlyFromTheProgramFolderAndStartedWithOneArgument)
{
    // The upgrade service records its arguments, one per line.
    world.write(upgrader, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.tmp\"\n"
                          "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/pellory-args.txt\"\n");
    QFile::setPermissions(world.file(upgrader), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString package = "Vaskor pkg \"1\"; rm -rf x.bin";
    world.write(package, "package");
    world.write("outside.bin", "");
    QStringList asked;
    VaskorDlg::SetUpgradeConfirm([&asked](QWidget *, const QString &path) {
        asked << path;
        return true;
    });
    {
        auto dlg = Open();
        for (const QString &refused : {QString("/etc/passwd"), QString("../outside.bin"), world.path() + "/missing.bin",
                                       world.path() + "/sub/../../etc/hosts"}) {
            dlg->OnFileCollected(refused);
            EXPECT_EQ(dlg->UpgradeFlag(), 0) << refused.toStdString();
        }
        dlg->OnFileCollected(package);  // a bare name: a downloaded package in the program folder
        EXPECT_EQ(dlg->UpgradeFlag(), 1);
        EXPECT_EQ(dlg->UpgradePackagePath(), world.file(package));
        EXPECT_EQ(asked, QStringList{world.file(package)});  // refused paths are never offered
    }
    QByteArray args;
    for (int i = 0; i < 500 && args.isEmpty(); ++i, QThread::msleep(10))
        args = world.read("pellory-args.txt");
    EXPECT_EQ(QString::fromUtf8(args), world.file(package) + "\n");
}

TEST_F(WindowTest, StationPackageDeclinedByTheUserIsNotInstalled)
{
    world.write(upgrader, "#!/bin/sh\ntouch \"$(dirname \"$0\")/pellory-ran\"\n");
    QFile::setPermissions(world.file(upgrader), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    world.write("station.zip", "package");
    VaskorDlg::SetUpgradeConfirm([](QWidget *, const QString &) { return false; });
    {
        auto dlg = Open();
        dlg->OnFileCollected(world.file("station.zip"));
        EXPECT_EQ(dlg->UpgradeFlag(), 0);
        EXPECT_TRUE(dlg->UpgradePackagePath().isEmpty());
    }
    QThread::msleep(100);
    EXPECT_FALSE(QFile::exists(world.file("pellory-ran")));
}

TEST_F(WindowTest, NoUpgradeServiceWithoutAPackage)
{
    world.write(upgrader, "#!/bin/sh\ntouch \"$(dirname \"$0\")/pellory-ran\"\n");
    QFile::setPermissions(world.file(upgrader), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Open().reset();
    QThread::msleep(100);
    EXPECT_FALSE(QFile::exists(world.file("pellory-ran")));
}

TEST_F(WindowTest, TrayShowsOnSingleClickAndRetextsItsMenu)
{
    auto dlg = Open();
    VkAppTray *tray = dlg->Tray();
    QSignalSpy shown(tray, &VkAppTray::Show);
    for (auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context})
        tray->OnActive(reason);
    EXPECT_EQ(shown.count(), 0);
    tray->OnActive(QSystemTrayIcon::Trigger);
    EXPECT_EQ(shown.count(), 1);

    const QList<QAction *> actions = tray->Menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QString::fromUtf8("显示"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QString::fromUtf8("退出"));
    dlg->Session()->SetLanguage(1);
    tray->OnChangeLanguage();
    EXPECT_EQ(actions[0]->text(), "Show");
    EXPECT_EQ(actions[2]->text(), "Exit");
    dlg->Session()->SetLanguage(0);

    QSignalSpy quit(tray, &VkAppTray::Quit);
    actions[2]->trigger();
    EXPECT_EQ(quit.count(), 1);
}

TEST_F(WindowTest, LoginAndLogoutSwitchThePagesAndLayoutFollowsTheSize)
{
    auto dlg = Open();
    dlg->showNormal();
    dlg->resize(1200, 800);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dlg->LoginPage()->isVisible());
    EXPECT_FALSE(dlg->TitleBar()->isVisible());
    EXPECT_EQ(dlg->LoginPage()->geometry(), QRect(0, 0, 1200, 800));
    EXPECT_EQ(dlg->TitleBar()->geometry(), QRect(0, 0, 1200, 121));
    EXPECT_EQ(dlg->DevicePanel()->geometry(), QRect(0, 121, 1200, 679));
    dlg->OnShowMaindlg();
    EXPECT_FALSE(dlg->LoginPage()->isVisible());
    EXPECT_TRUE(dlg->TitleBar()->isVisible());
    EXPECT_TRUE(dlg->DevicePanel()->isVisible());
    emit dlg->TitleBar()->CancelUser();
    EXPECT_TRUE(dlg->LoginPage()->isVisible());
    EXPECT_FALSE(dlg->DevicePanel()->isVisible());
}

TEST_F(WindowTest, PagesShowOnlyAfterTheLoginWhichIsAutomaticOnce)
{
    {
        VkSessionMgr s;
        s.SetUserProperty(VkSessionMgr::VkUserProperty("Alice", "abc123", VkSessionMgr::RightAll));
        s.SetCurrentUser("Alice", "abc123");
        s.SetAutoLogin(true);
    }
    auto dlg = Open();
    dlg->showNormal();
    QCoreApplication::processEvents();
    VkLoginDialog *login = dlg->LoginPage();
    EXPECT_TRUE(login->isVisible());
    EXPECT_FALSE(dlg->TitleBar()->isVisible());
    EXPECT_FALSE(dlg->DevicePanel()->isVisible());

    // The automatic login's moment comes.
    ASSERT_NE(login->AutoLoginTimerId(), 0);
    QTimerEvent due(login->AutoLoginTimerId());
    QCoreApplication::sendEvent(login, &due);
    EXPECT_FALSE(login->isVisible());
    EXPECT_TRUE(dlg->TitleBar()->isVisible());
    EXPECT_TRUE(dlg->DevicePanel()->isVisible());
    EXPECT_EQ(dlg->Session()->GetCurrentUser(), "Alice");

    // Log-out from the log page: the device page is chosen again and the login page shows,
    // pre-filled, with no automatic login left.
    QTest::mouseClick(dlg->TitleBar()->LogPageButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg->LogViewerPage()->isVisible());
    QTest::mouseClick(dlg->TitleBar()->LogoutButton(), Qt::LeftButton);
    EXPECT_TRUE(login->isVisible());
    EXPECT_FALSE(dlg->TitleBar()->isVisible());
    EXPECT_FALSE(dlg->LogViewerPage()->isVisible());
    EXPECT_EQ(login->UserEdit()->text(), "Alice");
    EXPECT_EQ(login->AutoLoginTimerId(), 0);
    QTest::mouseClick(login->LoginButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg->DevicePanel()->isVisible());
}

// Temporary folders handed in as removable volumes.
class FolderVolumes : public VkVolumeProvider {
public:
    QStringList RemovableVolumes() const override { return list; }
    QStringList list;
};

TEST_F(WindowTest, DriveScanNumbersVolumesAndHandsThemToThePanel)
{
    QTemporaryDir camA, camB, stick, camC;
    QDir(camA.path()).mkpath("DCIM/100MEDIA");
    QFile a(camA.path() + "/DCIM/100MEDIA/Info.dat");
    ASSERT_TRUE(a.open(QIODevice::WriteOnly));
    a.write("AB12;x;CD34;rest");
    a.close();
    QDir(stick.path()).mkpath("LOG");
    QFile own(stick.path() + "/LOG/holiday.txt");
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.write("not a camera\n");
    own.close();

    auto volumes = std::make_shared<FolderVolumes>();
    auto dlg = Open();
    dlg->SetVolumeProvider(volumes);
    FakeJournal::Get().acceptUDisk = true;
    Calls();

    // A new volume gets a record and number 100; the panel is asked at the next pass.
    volumes->list = QStringList{camA.path()};
    FakeJournal::Get().zyId = "";
    dlg->ScanRemovableDrives();
    EXPECT_EQ(Calls(), QStringList{"FindZYDev::ClearDevInfo"});
    EXPECT_EQ(dlg->DriveSemaphore().available(), 1) << "one permit per newly seen volume";
    ASSERT_EQ(dlg->ProbedDrives().keys(), QList<qint32>{100});
    EXPECT_EQ(dlg->ProbedDrives()[100].id, "AB12CD34");
    dlg->ScanRemovableDrives();
    EXPECT_EQ(Calls(), QStringList{"AddUDiskDev 100 AB12CD34 " + camA.path() + "  "});
    EXPECT_TRUE(dlg->ProbedDrives()[100].added);
    dlg->ScanRemovableDrives();
    EXPECT_EQ(Calls(), QStringList{}) << "an added drive costs nothing more";

    // The other-vendor thread's data goes with the next new volume; a stick that is not a
    // camera gets a number too and is offered every second, its files untouched.
    FakeJournal::Get().zyId = "ZY1";
    FakeJournal::Get().zyText2 = "V2";
    FakeJournal::Get().zyText3 = "P3";
    volumes->list = QStringList{camA.path(), camB.path(), stick.path()};
    dlg->ScanRemovableDrives();
    EXPECT_EQ(dlg->ProbedDrives().keys(), (QList<qint32>{100, 101, 102}));
    EXPECT_EQ(dlg->ProbedDrives()[101].id, "ZY1");
    EXPECT_EQ(dlg->ProbedDrives()[102].id, "");
    EXPECT_EQ(dlg->DriveSemaphore().available(), 3);
    Calls();
    for (int pass = 0; pass < 2; ++pass) {
        dlg->ScanRemovableDrives();
        QStringList expected{"AddUDiskDev 102  " + stick.path() + "  "};
        if (pass == 0)
            expected.prepend("AddUDiskDev 101 ZY1 " + camB.path() + " P3 V2");
        EXPECT_EQ(Calls(), expected) << pass;
    }
    EXPECT_TRUE(QFile::exists(stick.path() + "/LOG/holiday.txt"));

    // Unplugging removes the device; the freed number is the next one given out.
    volumes->list = QStringList{camB.path(), stick.path()};
    dlg->ScanRemovableDrives();
    EXPECT_EQ(Calls(), (QStringList{"RemoveDev 100", "AddUDiskDev 102  " + stick.path() + "  "}));
    volumes->list = QStringList{camB.path(), stick.path(), camC.path()};
    dlg->ScanRemovableDrives();
    EXPECT_EQ(dlg->ProbedDrives().keys(), (QList<qint32>{100, 101, 102}));
    EXPECT_EQ(dlg->ProbedDrives()[100].drive, camC.path());
}

TEST(SingleInstance, SecondStartEndsAtOnceWithCodeZero)
{
    TempWorld world;
    NamedProcesses procs(world.path());
    procs.Start("Vaskor");
    SetProcessParentScope(getpid()); // the wait counts our copy only, not other suites' programs
    const bool started = WaitForCount("Vaskor", 1);
    SetProcessParentScope(0);
    ASSERT_TRUE(started);
    QProcess second;
    second.setWorkingDirectory(world.path());
    second.start(VK_VASKOR_PATH, QStringList());
    ASSERT_TRUE(second.waitForStarted(10000));
    const bool ended = second.waitForFinished(15000);
    if (!ended)
        second.kill();
    EXPECT_TRUE(ended);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(world.file("LogInfo.sqlite"))) << "no window, nothing opened";
}

// A station told its own program folder counts the copies run from there only, so the stations
// that other tests run at the same time from elsewhere do not keep it from starting.
TEST(SingleInstance, AStationScopedToItsFolderStartsWhileOneRunsElsewhere)
{
    TempWorld world;
    NamedProcesses procs(world.path());
    procs.Start("Vaskor");
    SetProcessParentScope(getpid());
    const bool started = WaitForCount("Vaskor", 1);
    SetProcessParentScope(0);
    ASSERT_TRUE(started);
    const QString prog = world.file("prog");
    ASSERT_TRUE(QDir().mkpath(prog));
    ASSERT_TRUE(QFile::copy(VK_VASKOR_PATH, prog + "/Vaskor"));
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VASKOR_PROCESS_FOLDER", prog);
    env.insert("HOME", world.path());
    env.insert("XDG_CONFIG_HOME", world.file("config"));
    station.setProcessEnvironment(env);
    station.setWorkingDirectory(prog);
    station.start(prog + "/Vaskor", QStringList());
    ASSERT_TRUE(station.waitForStarted(10000));
    // It opens its databases in its working folder once it goes on past the check.
    bool opened = false;
    for (int i = 0; i < 6000 && !opened && station.state() == QProcess::Running; ++i) {
        opened = QFile::exists(prog + "/LogInfo.sqlite");
        if (!opened)
            station.waitForFinished(10);
    }
    station.kill();
    station.waitForFinished(10000);
    EXPECT_TRUE(opened) << "the station left while a copy ran from another folder";
}

} // namespace
