// The device upgrade page: upgrades the camera the device panel has selected with a chosen
// package, shows the progress of manual and automatic upgrades and writes their outcome
// to the operation log.
#pragma once

#include <QMap>
#include <QMutex>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>

class QLabel;
class VkCheckBox;
class VkCopyFileThread;
class VkDeviceItem;
class VkLineEdit;
class VkPushButton;
class VkSessionMgr;
class VkSliderBar;
template <class W, int Color, int LowAlpha, int HighAlpha> class XGlowingWidgetWrapper;

// One running upgrade, with the versions its log entry names: the page's own fields follow
// the current device and are cleared at log-out while the upgrade runs on.
struct VkUpgradeInfo {
    QString serial;
    int kind = 3;
    long handle = 0;  // kind 0: the SDK's upgrade handle; kind 1: the device number
    QString current, upgrade;
};

class VkUpgradePage : public QWidget {
    Q_OBJECT
public:
    using Button = XGlowingWidgetWrapper<VkPushButton, -15369270, 0, 45>;

    VkUpgradePage(QWidget *parent, VkSessionMgr *session);
    ~VkUpgradePage() override;
    void SetSkinPath(const QString &skin);

    // Any thread: the automatic upgrade reads these before each camera.
    bool IsAutoChecked() const { return m_boxChecked; }
    bool IsAutoMode() const { return m_autoMode; }

    // The table key of a camera: kinds share one table, so the kind is part of the key.
    static long TableKey(int kind, long value) { return long((quint64(quint32(kind)) << 32) | quint32(value)); }

    // The package chooser (the platform's file dialog by default); tests replace it.
    using FileChooser = std::function<QString(QWidget *parent)>;
    static void SetFileChooser(FileChooser chooser);
    // The version a package's file name carries, as the page shows it.
    static QString UpgradeVersionOf(const QString &path);

    // For tests and the main window's wiring.
    VkCheckBox *AutoBox() const { return m_autoBox; }
    VkPushButton *SelectButton() const;
    VkPushButton *UpgradeButton() const;
    VkLineEdit *PathEdit() const { return m_path; }
    VkSliderBar *Progress() const { return m_progress; }
    QLabel *Status() const { return m_status; }
    QString CurrentVersion() const { return m_curVersion; }
    QString UpgradeVersion() const { return m_upgradeVersion; }
    int RunningCount() const;
    // The user logs out: the package chosen, the bar and the status line go; the upgrades
    // under way run on.
    void EndSession();

    static void UpgradePosCallBack(int32_t login, int32_t channel, int32_t total, int32_t sent, uintptr_t user);
    static void DsjUpgradePosCallBack(int device, int pos, uintptr_t user);

signals:
    void NotifyUpgradePos(QString strDevID, long nUpgradeHandle, int nPos);
    void IfCheckboxEnabled(bool);

public slots:
    void DealDevChangeMsg(VkDeviceItem *pCurentDevInfo);
    void DealDevRemoved(QString strDevID);
    void OnChangeLanguage();
    void OnIfCheckboxEnabled(bool ifcheckedbox);
    // Connected by the main window to the automatic upgrade.
    void OnAutoUpgradeProgress(QString strDevID, QString strDevVersion, int nType, int nPos, QString strUpgradeVersion);

private slots:
    void OnSelectFile();
    void OnUpgrade();
    void OnUpgradeProgress(QString strDevID, long lloginID, int nPos);
    void OnBtnChangeStatus();
    void OnCopyFileRet(QString strDisk, int nRet);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    void Log(const QString &serial, const char *resultKey, const QString &current, const QString &upgrade);
    void ShowProgress(int kind, const QString &serial, int pos, bool current);
    void ShowStatus(std::function<QString()> text);
    void StopByKind(const VkUpgradeInfo &info);
    VkDeviceItem *TileOfDevice(long devNo) const;

    VkSessionMgr *m_session;
    VkCheckBox *m_autoBox;
    std::atomic<bool> m_boxChecked{false};
    std::atomic<bool> m_autoMode{false};
    Button *m_select;
    Button *m_upgrade;
    VkLineEdit *m_path;
    VkSliderBar *m_progress;
    QLabel *m_status;
    // How the status line's text is made, so it is made again in a new language (GUI thread only).
    std::function<QString()> m_statusText;
    QPixmap m_header;

    VkDeviceItem *m_tile = nullptr;
    int m_kind = 3;
    QString m_serial, m_productType, m_drive;
    int m_loginId = 0;
    int m_devNo = 0;
    QString m_curVersion;
    QString m_upgradeVersion;

    VkCopyFileThread *m_copy;
    QMap<QString, VkUpgradeInfo> m_copies;  // drive -> the camera a copy was asked for; GUI thread only
    mutable QMutex m_tableLock;
    QMap<long, VkUpgradeInfo> m_running;
};
