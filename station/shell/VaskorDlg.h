// The station's one window: owns the session store, every page and every long-lived
// worker, starts and stops them in a fixed order and routes device events to the panel.
#pragma once

#include <QDialog>
#include <QEvent>
#include <QMap>
#include <QSemaphore>
#include <QString>

#include "VkProcess.h"
#include "XDealDevEvent.h"

#include <functional>
#include <memory>

class VkSessionMgr;
class VkLoginDialog;
class VkTitleBar;
class VkAppTray;
class VkDevicePanel;
class VkFileMgrPage;
class FindDevFromNet;
class VkLogViewerPage;
class VkUpgradePage;
class VkSettingDlg;
class FindZYDev;
class VkUpdateServiceThread;
class VkDevAutoUpgradeThread;
class VkUploadFileThread;
class VkVolumeProvider;

// A removable volume seen by the drive scan (the drive is the volume's mount point).
struct ZYDevInfo {
    qint32 number = 0;  // device number, 100 or more
    QString id;         // the camera's ID
    QString drive;
    QString text2;
    QString text3;
    bool added = false;  // the device panel has taken it
};

class VaskorDlg : public QDialog {
    Q_OBJECT
public:
    explicit VaskorDlg(QWidget *parent = nullptr);
    ~VaskorDlg() override;

    // Any thread.
    void PostDevArrival(qint32 devNo, quint16 port, const QString &ip, const QString &serial, qint32 loginId);
    void PostDevRemoval(qint32 devNo);
    void PostNetDevDisconnect(qint32 loginId);

    void InitModels();
    void DeinitModels();
    void UpdateDatabase();
    void SetSkinPath(const QString &skin);
    bool CheckBusy();

    // The names of the simulator and the upgrade service ("Mimora", "Pellory"); replaceable
    // before the window is built, so that a test's programs are no other station's helpers.
    static void SetHelperNames(const QString &simulator, const QString &upgradeService);
    // Milliseconds since the system started; replaceable before the window is built.
    static void SetUptimeSource(std::function<qint64()> source);
    // Asks the user whether a station package may be installed at exit (a modal notice with
    // OK and Cancel by default); replaceable for tests.
    using UpgradeConfirm = std::function<bool(QWidget *parent, const QString &package)>;
    static void SetUpgradeConfirm(UpgradeConfirm confirm);
    // Where the drive scan finds removable volumes (the system's by default).
    void SetVolumeProvider(std::shared_ptr<VkVolumeProvider> provider);

    // One pass of the removable-drive scan; the window timer runs it every second.
    void ScanRemovableDrives();
    const QMap<qint32, ZYDevInfo> &ProbedDrives() const { return m_probedDrives; }
    QSemaphore &DriveSemaphore() { return m_driveSemaphore; }

    VkSessionMgr *Session() const { return m_session; }
    VkDevicePanel *DevicePanel() const { return m_devPanel; }
    VkFileMgrPage *FileMgrPage() const { return m_fileMgr; }
    VkLoginDialog *LoginPage() const { return m_login; }
    VkTitleBar *TitleBar() const { return m_titleBar; }
    VkLogViewerPage *LogViewerPage() const { return m_logViewer; }
    VkUpgradePage *UpgradePage() const { return m_upgradePage; }
    VkSettingDlg *SettingDlg() const { return m_settingDlg; }
    VkAppTray *Tray() const { return m_tray; }
    int UpgradeFlag() const { return m_upgradeFlag; }
    QString UpgradePackagePath() const { return m_upgradePath; }

public slots:
    void OnRestoreWindow();
    void OnCloseWindow();
    void OnMinimizeWindow();
    void OnChangeConfigure();
    void OnShowMaindlg();
    void OnShowLoginDlg();
    void OnFileCollected(QString svPathFileName);

protected:
    void customEvent(QEvent *e) override;
    void timerEvent(QTimerEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

private:
    void StartSimulator();
    void EndSimulator();
    void StartUpgradeService();
    void EndUpgradeService();

    VkSessionMgr *m_session = nullptr;
    VkLoginDialog *m_login = nullptr;
    VkTitleBar *m_titleBar = nullptr;
    VkAppTray *m_tray = nullptr;
    VkDevicePanel *m_devPanel = nullptr;
    VkFileMgrPage *m_fileMgr = nullptr;
    FindDevFromNet *m_netFinder = nullptr;
    VkLogViewerPage *m_logViewer = nullptr;
    VkUpgradePage *m_upgradePage = nullptr;
    VkSettingDlg *m_settingDlg = nullptr;
    FindZYDev *m_ZyDevFinder = nullptr;
    QSemaphore m_driveSemaphore{0};
    VkUpdateServiceThread *m_updateService = nullptr;
    VkDevAutoUpgradeThread *m_autoUpgrade = nullptr;
    QString m_upgradePath;
    QMap<qint32, ZYDevInfo> m_probedDrives;
    std::shared_ptr<VkVolumeProvider> m_volumes;
    VkUploadFileThread *m_upLoader = nullptr;

    qint32 m_upgradeFlag = 0;
    bool m_loggedIn = false;  // a user is logged in (the login page is not shown)
    qint32 m_timerId = 0;
    VkStartedProcess m_simulator;  // the simulator this window started; pid 0 when none
};
