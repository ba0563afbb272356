/*
 * Runs the main window of the station: it builds the pages and workers, wires their signals
 * together, and starts and stops the device libraries and helper programs. Device callbacks reach
 * it as posted events, which customEvent turns into tiles added to or removed from the device
 * panel, while a one-second timer finds removable drives by comparing the current volumes with
 * those remembered. Login and logout decide which pages show. A confirmed upgrade package sets a
 * flag and quits; the destructor then stops everything, starts the upgrade service and deletes the
 * parts. The static setters for helper names and uptime must run before construction, because the
 * constructor already uses both.
 */
#include "VaskorDlg.h"

#include "FindDevFromNet.h"
#include "FindZYDev.h"
#include "VkAddLog.h"
#include "VkAppTray.h"
#include "VkDatabase.h"
#include "VkDevCallbacks.h"
#include "VkDevLibs.h"
#include "VkDevicePanel.h"
#include "VkFileMgrPage.h"
#include "VkLanguage.h"
#include "VkLogViewerPage.h"
#include "VkLoginDialog.h"
#include "VkMessageBox.h"
#include "VkProcess.h"
#include "VkSessionMgr.h"
#include "VkSettingDlg.h"
#include "VkTitleBar.h"
#include "VkTrace.h"
#include "VkUpdateThread.h"
#include "VkUpgradePage.h"
#include "VkUsbPort.h"
#include "VkUploadFileThread.h"
#include "VkVolumes.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopWidget>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

namespace {

// The helper programs' names: found by them among the running programs, started from the
// program folder under them.
struct HelperNames {
    QString simulator = QStringLiteral("Mimora");
    QString upgradeService = QStringLiteral("Pellory");
};

// One shared, changeable set of names, so that the code that starts a helper and the code that
// later ends it look for the same program. Changing a name while a helper runs would make the two
// disagree.
HelperNames &helperNames()
{
    static HelperNames names;
    return names;
}

// The upgrade service outlives the station that starts it; the next start ends it by this
// record ("pid start-time"), so no other program of that name is ever ended.
QString UpgradeServiceRecord()
{
    // The record's file name is fixed and does not follow SetHelperNames, so a service started
    // under another name is still found through the same file.
    return VkProgramDir() + QStringLiteral("/Pellory.pid");
}

std::function<qint64()> &uptimeSource()
{
    static std::function<qint64()> source = SystemUptimeMs;
    return source;
}

// Writes the line to the error log first, then to the debug output, trimmed there because qDebug
// ends each message with its own line break.
void trace(const char *line, bool debugToo = true)
{
    AppendDevErr(line);
    if (debugToo)
        qDebug().noquote() << QString::fromLatin1(line).trimmed();
}

bool AskUser(QWidget *parent, const QString &package)
{
    VkMessageBox box(parent,
                     GetLanguageText(QStringLiteral("Msg_confirmstationupgrade")).arg(QFileInfo(package).fileName()),
                     GetLanguageText(QStringLiteral("T_notice")), true);
    // exec() runs its own event loop, so timer ticks and device events are still handled while the
    // question is open. Whatever closes the box other than acceptance counts as no, including the
    // reject() that OnShowLoginDlg sends to open dialogs.
    return box.exec() == QDialog::Accepted;
}

VaskorDlg::UpgradeConfirm &upgradeConfirm()
{
    static VaskorDlg::UpgradeConfirm confirm = AskUser;
    return confirm;
}

} // namespace

// An empty function restores AskUser, so OnFileCollected can call the stored function without
// testing it.
void VaskorDlg::SetUpgradeConfirm(UpgradeConfirm confirm)
{
    upgradeConfirm() = confirm ? std::move(confirm) : UpgradeConfirm(AskUser);
}

void VaskorDlg::SetHelperNames(const QString &simulator, const QString &upgradeService)
{
    helperNames() = {simulator, upgradeService};
}

// The source must be callable: InitModels calls it unchecked, once per window, during
// construction. A later change affects only windows built after it.
void VaskorDlg::SetUptimeSource(std::function<qint64()> source)
{
    uptimeSource() = std::move(source);
}

// Takes effect at the next timer tick. A null provider counts as no volumes, so that tick removes
// every drive remembered so far.
void VaskorDlg::SetVolumeProvider(std::shared_ptr<VkVolumeProvider> provider)
{
    m_volumes = std::move(provider);
}

VaskorDlg::VaskorDlg(QWidget *parent) : QDialog(parent), m_volumes(std::make_shared<VkSystemVolumes>())
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::CustomizeWindowHint);
    QApplication::setWindowIcon(QIcon(VkSkinDir() + QStringLiteral("vaskoricon.ico")));

    // The session store comes first because nearly all the parts below take its pointer in their
    // constructors.
    m_session = new VkSessionMgr(this);
    m_login = new VkLoginDialog(this, m_session);
    m_titleBar = new VkTitleBar(this, m_session);
    m_tray = new VkAppTray(this);
    m_devPanel = new VkDevicePanel(this, m_session);
    m_fileMgr = new VkFileMgrPage(this, m_session);
    m_netFinder = new FindDevFromNet(this);
    m_logViewer = new VkLogViewerPage(this, m_session);
    m_upgradePage = new VkUpgradePage(this, m_session);
    m_settingDlg = new VkSettingDlg(this, m_session);
    // The finder shares this semaphore with ScanRemovableDrives, which releases it once for each
    // new volume, after it has read and cleared the finder's data. The semaphore is a member, so
    // the finder has to be deleted in the destructor's body, before members are destroyed.
    m_ZyDevFinder = new FindZYDev(&m_driveSemaphore);
    m_updateService = new VkUpdateServiceThread(m_devPanel, m_session);
    m_autoUpgrade = new VkDevAutoUpgradeThread(m_devPanel, m_upgradePage);
    m_upLoader = new VkUploadFileThread(m_session);

    connect(m_tray, &VkAppTray::Quit, this, &VaskorDlg::OnCloseWindow);
    connect(m_tray, &VkAppTray::Show, this, &VaskorDlg::OnRestoreWindow);
    m_fileMgr->hide();
    m_settingDlg->hide();
    m_logViewer->hide();
    m_upgradePage->hide();
    m_devPanel->hide();
    m_titleBar->hide();
    connect(m_login, &VkLoginDialog::ShowMainDlg, this, &VaskorDlg::OnShowMaindlg);
    connect(m_login, &VkLoginDialog::MinimizeWindow, this, &VaskorDlg::OnMinimizeWindow);
    connect(m_login, &VkLoginDialog::LanguageChange, m_fileMgr, &VkFileMgrPage::OnChangeLanguage);
    connect(m_login, &VkLoginDialog::LanguageChange, m_logViewer, &VkLogViewerPage::OnChangeLanguage);
    connect(m_login, &VkLoginDialog::LanguageChange, m_upgradePage, &VkUpgradePage::OnChangeLanguage);
    connect(m_login, &VkLoginDialog::LanguageChange, m_tray, &VkAppTray::OnChangeLanguage);
    // The lines under the panel are text of the language they were made in: made again.
    connect(m_login, &VkLoginDialog::LanguageChange, m_devPanel, &VkDevicePanel::OnChangeLanguage);
    connect(m_titleBar, &VkTitleBar::MinimizeWindow, this, &VaskorDlg::OnMinimizeWindow);
    connect(m_titleBar, &VkTitleBar::ShowDevPanel, m_devPanel, &QWidget::setVisible);
    connect(m_titleBar, &VkTitleBar::ShowFileMgrPage, m_fileMgr, &QWidget::setVisible);
    connect(m_titleBar, &VkTitleBar::ShowLogViewerPage, m_logViewer, &QWidget::setVisible);
    connect(m_titleBar, &VkTitleBar::ShowUpgradePage, m_upgradePage, &QWidget::setVisible);
    connect(m_titleBar, &VkTitleBar::ChangeConfigure, this, &VaskorDlg::OnChangeConfigure);
    connect(m_titleBar, &VkTitleBar::CancelUser, this, &VaskorDlg::OnShowLoginDlg);
    // By signature: the window never needs the tile's class itself.
    connect(m_devPanel, SIGNAL(DevChanged(VkDeviceItem*)), m_fileMgr, SLOT(DealDevChangeMsg(VkDeviceItem*)));
    // Qt matches these strings at run time. A renamed signal or slot still compiles and leaves
    // only a warning in the output, while the page no longer hears of device changes.
    connect(m_devPanel, SIGNAL(DevChanged(VkDeviceItem*)), m_logViewer, SLOT(DealDevChangeMsg(VkDeviceItem*)));
    connect(m_devPanel, SIGNAL(DevChanged(VkDeviceItem*)), m_upgradePage, SLOT(DealDevChangeMsg(VkDeviceItem*)));
    connect(m_devPanel, &VkDevicePanel::DevRemoved, m_upgradePage, &VkUpgradePage::DealDevRemoved);
    connect(m_updateService, &VkUpdateServiceThread::UpgradeFileCollected, this, &VaskorDlg::OnFileCollected);
    connect(m_autoUpgrade, &VkDevAutoUpgradeThread::UpgradePageShowInfo, m_upgradePage,
            &VkUpgradePage::OnAutoUpgradeProgress);
    connect(m_settingDlg, &VkSettingDlg::UpdateStorageStatus, m_devPanel, &VkDevicePanel::UpdateStorageStatus);
    connect(m_upLoader, &VkUploadFileThread::NotifyMsg, m_devPanel, &VkDevicePanel::DealMsg);
    connect(m_upLoader, &VkUploadFileThread::TrigAlarm, m_devPanel, &VkDevicePanel::OnAlarm);
    connect(m_devPanel, &VkDevicePanel::AlarmStarted, m_titleBar, &VkTitleBar::OnAlarm);
    connect(m_titleBar, &VkTitleBar::CancelAlarm, m_devPanel, &VkDevicePanel::OnCancelAlarm);
    connect(m_devPanel, &VkDevicePanel::AlarmStoped, m_titleBar, &VkTitleBar::OnAlarmStoped);

    // Starts the workers and libraries only now, when all parts exist and are connected, so that
    // no early signal is lost or meets a missing page. The window is shown last, since resizeEvent
    // uses the page pointers unchecked.
    InitModels();
    SetSkinPath(VkSkinDir());
    OnRestoreWindow();
}

// DeinitModels must run before the deletes, because it stops the workers and still uses the
// session for the exit log. The parts are deleted by hand although many are children of this
// window: Qt would delete children only after this body and not in the order needed here. A
// deleted child leaves its parent's list, so none is deleted twice.
VaskorDlg::~VaskorDlg()
{
    m_settingDlg->accept();
    DeinitModels();
    // Set only by OnFileCollected. The service starts after DeinitModels, when the device
    // libraries have been shut down and the simulator ended.
    if (m_upgradeFlag == 1)
        StartUpgradeService();

    // Reverse order of construction; the session store last, after every worker that
    // could still use it has stopped.
    delete m_upLoader;
    delete m_autoUpgrade;
    delete m_updateService;
    delete m_ZyDevFinder;
    delete m_settingDlg;
    delete m_upgradePage;
    delete m_logViewer;  // drains the operation-log queue
    delete m_netFinder;
    delete m_fileMgr;
    delete m_devPanel;
    delete m_tray;
    delete m_titleBar;
    delete m_login;
    delete m_session;
}

// ---------------------------------------------------------------- device events

void VaskorDlg::PostDevArrival(qint32 devNo, quint16 port, const QString &ip, const QString &serial, qint32 loginId)
{
    ::PostDevArrival(this, devNo, port, ip, serial, loginId);
}

void VaskorDlg::PostDevRemoval(qint32 devNo)
{
    ::PostDevRemoval(this, devNo);
}

void VaskorDlg::PostNetDevDisconnect(qint32 loginId)
{
    ::PostNetDevDisconnect(this, loginId);
}

// Sorts an event by its two numbers. A loginId of -1 is a USB arrival; a loginId and devNo both of
// at least 1 are a network arrival; a loginId with devNo 0 is a lost connection. The rest is a
// removal by device number: loginId 0 with devNo 7 removes device 7. The order of the tests
// matters, as the last branch takes whatever the others leave.
void VaskorDlg::customEvent(QEvent *e)
{
    if (e->type() != XDealDevEvent::kType)
        return;
    const auto *ev = static_cast<XDealDevEvent *>(e);
    if (ev->loginId == -1) {
        m_devPanel->AddUsbDev(ev->devNo, ev->serial);
    } else if (ev->loginId >= 1 && ev->devNo >= 1) {
        // A device reached through this machine's own loopback address is added as an ADB device,
        // any other address as a network device.
        if (ev->ip != QLatin1String("127.0.0.1"))
            m_devPanel->AddNetDev(ev->devNo, ev->serial, ev->loginId);
        else
            m_devPanel->AddAdbDev(ev->devNo, ev->serial, ev->loginId);
    } else if (ev->loginId >= 1 && ev->devNo == 0) {
        // A lost connection is known only by its login, so the device number is looked up first,
        // while the panel still has the entry; the panel and the linker are then both told that
        // number.
        const int n = m_devPanel->FindDevIdByLoginId(ev->loginId);
        m_devPanel->RemoveDev(n);
        g_RQV520Linker.UnconnectedDev(n);
    } else {
        m_devPanel->RemoveDev(ev->devNo);
    }
}

// ---------------------------------------------------------------- start and stop

void VaskorDlg::InitModels()
{
    AddLog(GetLanguageText(QStringLiteral("T_act")), GetLanguageText(QStringLiteral("T_vaskoract")), QString());
    QFile::remove(VkProgramDir() + QStringLiteral("/AddDevErr.txt"));
    QFile::remove(VkProgramDir() + QStringLiteral("/dsjdlerr.txt"));
    // Within the first two minutes after the system started (120000 ms), the USB hub is restarted:
    // an uptime of 90000 does it, 120000 does not. This has to come before Dsj_Usbinit below
    // starts reporting devices.
    if (uptimeSource()() < 120000)
        RestartUsbHub();
    UpdateDatabase();
    m_netFinder->StartSearch();
    m_upLoader->StartUpload();
    // The callbacks post their events to this window, given to them as a QObject.
    const uintptr_t self = reinterpret_cast<uintptr_t>(static_cast<QObject *>(this));
    g_RQV520Linker.InitLinker(OnLinkDevChange, self);
    CLIENT_Init(OnNetDevDisconnect, self);
    CLIENT_SetConnectTime(6000, 1);
    Dsj_Usbinit(OnUsbDevChange, self);
    // Drives ScanRemovableDrives. A coarse timer may be off by about 5 percent, which does not
    // matter for polling.
    m_timerId = startTimer(1000, Qt::CoarseTimer);
    m_ZyDevFinder->StartFind();
    StartSimulator();
    m_upgradeFlag = 0;
    // Ends the upgrade service that an earlier run left behind, before the update thread below can
    // collect another package.
    EndUpgradeService();
    m_updateService->StartService();
    m_autoUpgrade->StartAutoUpgrade();
}

// Stops what InitModels started. A trace line follows most steps, so if the exit hangs, the last
// line in the log narrows down the step that did not return.
void VaskorDlg::DeinitModels()
{
    AddLog(GetLanguageText(QStringLiteral("T_exit")), GetLanguageText(QStringLiteral("T_vaskorexit")),
           m_loggedIn ? m_session->GetCurrentUser() : QString());
    trace("DeinitModels\n");
    m_upLoader->StopUpload();
    trace("m_upLoader finished\n");
    m_netFinder->StopSearch();
    g_RQV520Linker.DeInitLinker();
    trace("m_linker finished\n");
    CLIENT_Cleanup();
    trace("CLIENT_Cleanup finished\n");
    // Zeroing the id keeps a second call from killing a timer twice.
    if (m_timerId) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
    m_ZyDevFinder->StopFind();
    trace("m_ZyDevFinder finished\n", false);
    Dsj_Usbuninit();
    trace("Dsj_Usbuninit finished\n");
    EndSimulator();
    m_updateService->StopService();
    m_autoUpgrade->StopAutoUpgrade();
}

void VaskorDlg::UpdateDatabase()
{
    UpgradeRecordDatabase(GetRecordDatabase());
}

void VaskorDlg::StartSimulator()
{
    // One that runs already is another program's: it is neither started twice nor ended.
    if (GetProcessCount(helperNames().simulator, nullptr) != 0)
        return;
    // By absolute path from the program folder, never through a search path or a shell.
    qint64 pid = 0;
    // On success the pid is kept together with the process's start time, since the system may give
    // the same pid to another program later. If the start fails, or another simulator was running,
    // m_simulator stays empty.
    if (StartDetachedProcess(VkProgramDir() + QLatin1Char('/') + helperNames().simulator, QStringList(),
                                QDir::currentPath(), &pid))
        m_simulator = StartedProcess(pid);
    else
        AppendDevErr("simulator not started\n");
}

void VaskorDlg::EndSimulator()
{
    TerminateStartedProcess(m_simulator, helperNames().simulator);
    // Forgets the process, so that a later call cannot aim at a pid that has been reused.
    m_simulator = VkStartedProcess();
}

// Called from the destructor with the path that OnFileCollected stored. The service is left
// running, so its pid and start time are written to a file for the next start to read.
void VaskorDlg::StartUpgradeService()
{
    // One program path and one package argument, no shell: the package path cannot
    // add arguments or commands.
    qint64 pid = 0;
    if (!StartDetachedProcess(VkProgramDir() + QLatin1Char('/') + helperNames().upgradeService, {m_upgradePath},
                                 QString(), &pid)) {
        AppendDevErr("upgrade service not started\n");
        return;
    }
    const VkStartedProcess started = StartedProcess(pid);
    QFile record(UpgradeServiceRecord());
    // Writes one line such as "4242 81733". Without a valid pid no record is written, as there
    // would be nothing to identify.
    if (started.pid != 0 && record.open(QIODevice::WriteOnly | QIODevice::Truncate))
        record.write(QByteArray::number(started.pid) + ' ' + QByteArray::number(started.startTime) + '\n');
}

void VaskorDlg::EndUpgradeService()
{
    QFile record(UpgradeServiceRecord());
    // No record means no service was left to end.
    if (!record.open(QIODevice::ReadOnly))
        return;
    // Reads the line back: "4242 81733" gives pid 4242 and start time 81733. Missing or unreadable
    // fields become 0, because value() returns an empty array past the end and the conversions
    // return 0 on failure.
    const QList<QByteArray> fields = record.readAll().simplified().split(' ');
    record.close();
    VkStartedProcess started;
    started.pid = fields.value(0).toUInt();
    started.startTime = fields.value(1).toULongLong();
    TerminateStartedProcess(started, helperNames().upgradeService);
    // The record goes after one attempt, so the same pid is not tried again at every start.
    record.remove();
}

void VaskorDlg::OnFileCollected(QString svPathFileName)
{
    // Only a package lying in the program folder is handed to the upgrade service.
    const QString programDir = QDir(VkProgramDir()).canonicalPath();
    // A bare file name is looked up in the program folder; a name with a slash is used as given
    // and has to pass the folder test below.
    QFileInfo info(svPathFileName.contains(QLatin1Char('/')) ? svPathFileName
                                                              : VkProgramDir() + QLatin1Char('/') + svPathFileName);
    // The canonical path has links and ".." resolved and is empty if the file does not exist. A
    // link in the program folder that points elsewhere is therefore judged by its target and
    // refused, and so is a file in a subfolder, because the direct parent folder must match.
    const QString path = info.canonicalFilePath();
    if (path.isEmpty() || !info.isFile() || QFileInfo(path).absolutePath() != programDir) {
        AppendDevErr("upgrade package refused: not in the program folder\n");
        return;
    }
    // A package that arrived over the network is installed only when a user says so.
    if (!upgradeConfirm()(this, path)) {
        AppendDevErr("upgrade package declined by the user\n");
        return;
    }
    // Only notes the upgrade and leaves the event loop; the service itself is started by the
    // destructor. The stored path is the resolved one that was checked and shown to the user.
    m_upgradeFlag = 1;
    m_upgradePath = path;
    QCoreApplication::quit();
}

// ---------------------------------------------------------------- closing

bool VaskorDlg::CheckBusy()
{
    // Stays null while nothing is in the way. The first match wins, so a single message is shown
    // even when files are being collected and deleted at once.
    const char *key = nullptr;
    if (m_devPanel->HasCollectingDev())
        key = "Msg_collectingfiletoforbidexit";
    else if (m_fileMgr->IsDeleting())
        key = "Msg_deletingfiletoforbidexit";
    else if (m_fileMgr->IsEditing())
        key = "Msg_EditingFileinfo";
    if (!key)
        return false;
    m_devPanel->ShowMsg(GetLanguageText(QLatin1String(key)), true);
    return true;
}

// Needs its own busy check, because accept() ends the dialog without a close event and so does not
// pass through closeEvent.
void VaskorDlg::OnCloseWindow()
{
    if (CheckBusy())
        return;
    accept();
}

// Handles a close request from the system. Unlike CheckBusy it shows a message for each reason
// that applies, and ignoring the event keeps the window open.
void VaskorDlg::closeEvent(QCloseEvent *e)
{
    bool busy = false;
    if (m_devPanel->HasCollectingDev()) {
        m_devPanel->ShowMsg(GetLanguageText(QStringLiteral("Msg_collectingfiletoforbidexit")), true);
        busy = true;
    }
    if (m_fileMgr->IsDeleting()) {
        m_devPanel->ShowMsg(GetLanguageText(QStringLiteral("Msg_deletingfiletoforbidexit")), true);
        busy = true;
    }
    if (m_fileMgr->IsEditing()) {
        m_devPanel->ShowMsg(GetLanguageText(QStringLiteral("Msg_EditingFileinfo")), true);
        busy = true;
    }
    if (busy)
        e->ignore();
    else
        QDialog::closeEvent(e);
}

void VaskorDlg::keyPressEvent(QKeyEvent *e)
{
    e->ignore();  // Escape must not close the window
}

// ---------------------------------------------------------------- window state

void VaskorDlg::OnRestoreWindow()
{
    // Without a window manager the full-screen request alone leaves the size unchanged.
    if (QScreen *s = QGuiApplication::primaryScreen())
        setGeometry(s->geometry());
    showFullScreen();
}

// Works as a switch: from full screen to a normal window filling the area that task bars leave
// free, and back to full screen at the next call. The geometry is set after showNormal(), which
// would otherwise bring back the earlier size.
void VaskorDlg::OnMinimizeWindow()
{
    if (!isFullScreen()) {
        OnRestoreWindow();
    } else {
        showNormal();
        if (QScreen *s = QGuiApplication::primaryScreen())
            setGeometry(s->availableGeometry());
    }
}

void VaskorDlg::OnChangeConfigure()
{
    m_settingDlg->show();
    m_settingDlg->open();
}

// Only the device panel and the title bar appear; the other pages wait for the title bar's
// signals. The flag set here decides whether logout and exit entries name a user.
void VaskorDlg::OnShowMaindlg()
{
    m_loggedIn = true;
    m_login->hide();
    m_devPanel->show();
    m_titleBar->show();
}

void VaskorDlg::OnShowLoginDlg()
{
    // Logged before the flag is cleared and the pages are reset, while the session still names the
    // user who is leaving.
    if (m_loggedIn)
        AddLog(GetLanguageText(QStringLiteral("T_loguserlogout")), GetLanguageText(QStringLiteral("T_loggedout")),
               m_session->GetCurrentUser());
    m_loggedIn = false;
    // Nothing of this user's session stays for the next: what the pages found, and every
    // dialog still open (a question left open answers no).
    m_fileMgr->EndSession();
    m_logViewer->EndSession();
    m_upgradePage->EndSession();
    m_settingDlg->EndSession();
    m_devPanel->EndSession();
    for (QWidget *w : QApplication::topLevelWidgets()) {
        // This also rejects an open upgrade question, which then counts as declined. The login
        // dialog is shown only after the loop, so that the loop cannot reject it.
        if (auto *dialog = qobject_cast<QDialog *>(w); dialog && dialog != this && dialog->isVisible())
            dialog->reject();
    }
    m_devPanel->hide();
    m_titleBar->hide();
    m_login->show();
}

void VaskorDlg::SetSkinPath(const QString &skin)
{
    m_login->SetSkinPath(skin);
    m_titleBar->SetSkinPath(skin);
    m_devPanel->SetSkinPath(skin);
    m_fileMgr->SetSkinPath(skin);
    m_logViewer->SetSkinPath(skin);
    m_upgradePage->SetSkinPath(skin);
    m_settingDlg->SetSkinPath(skin);
}

// The title bar takes the top 121 pixels and the four pages share the rest, with visibility
// deciding which is seen: at 1920 x 1080 the body starts at y 121 and is 959 high. In a window
// lower than 121 the body's height is 0, not negative. The login page covers the whole window.
void VaskorDlg::resizeEvent(QResizeEvent *)
{
    const QRect body(0, 121, width(), qMax(0, height() - 121));
    m_titleBar->setGeometry(0, 0, width(), 121);
    m_devPanel->setGeometry(body);
    m_fileMgr->setGeometry(body);
    m_logViewer->setGeometry(body);
    m_upgradePage->setGeometry(body);
    m_login->setGeometry(rect());
}

void VaskorDlg::paintEvent(QPaintEvent *)
{
    // QColor ignores the alpha byte of a QRgb, so this white is opaque although that byte is 0.
    QPainter(this).fillRect(rect(), QColor(QRgb(0xFFFFFF)));
}

void VaskorDlg::timerEvent(QTimerEvent *e)
{
    if (e->timerId() == m_timerId)
        ScanRemovableDrives();
}

// Compares the volumes present now with m_probedDrives, which is keyed by device number. Vanished
// drives go first, which frees their numbers for new ones. A new volume is only remembered in the
// tick that finds it; it is offered to the panel from the next tick on, about a second later, and
// again at each tick until the panel accepts it.
void VaskorDlg::ScanRemovableDrives()
{
    const QStringList volumes = m_volumes ? m_volumes->RemovableVolumes() : QStringList();

    for (auto it = m_probedDrives.begin(); it != m_probedDrives.end();) {
        if (!volumes.contains(it->drive)) {
            m_devPanel->RemoveDev(it.key());
            // erase() returns the next entry, so the iterator moves on by itself here and is
            // advanced only in the other branch.
            it = m_probedDrives.erase(it);
        } else {
            ++it;
        }
    }

    for (const QString &volume : volumes) {
        bool known = false;
        for (ZYDevInfo &info : m_probedDrives) {
            if (info.drive != volume)
                continue;
            known = true;
            if (info.added)
                continue;
            // A refused drive stays unadded and is tried again at the next tick. If its id is
            // still empty, it is read from the volume once more, so the next try may have one.
            if (m_devPanel->AddUDiskDev(info.number, info.id, info.drive, info.text3, info.text2))
                info.added = true;
            else if (info.id.isEmpty())
                info.id = ReadDriveId(volume);
        }
        if (known)
            continue;
        ZYDevInfo info;
        // Reads the finder's data, clears it so that the next volume does not take the same
        // values, and only then releases the semaphore. Releasing earlier could let the finder
        // work on data that is still being read.
        info.id = m_ZyDevFinder->GetDevId();
        info.text2 = m_ZyDevFinder->GetDevText2();
        info.text3 = m_ZyDevFinder->GetDevText3();
        m_ZyDevFinder->ClearDevInfo();
        m_driveSemaphore.release(1);
        if (info.id.isEmpty())
            info.id = ReadDriveId(volume);
        // Takes the lowest free number from 100 up: with 100 and 102 in use, the new drive gets
        // 101.
        qint32 number = 100;
        while (m_probedDrives.contains(number))
            ++number;
        info.number = number;
        info.drive = volume;
        m_probedDrives.insert(number, info);
    }
}
