// The settings dialog, the upgrade page, the upgrade-package listener and the automatic
// device upgrade.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QSemaphore>
#include <QThread>
#include <QWidget>

#include <atomic>

class VkSessionMgr;
class VkDevicePanel;
class VkDeviceItem;

class VkSettingDlg : public QDialog {
    Q_OBJECT
public:
    VkSettingDlg(QWidget *parent, VkSessionMgr *session);
    void SetSkinPath(const QString &skin);

signals:
    void UpdateStorageStatus();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    VkSessionMgr *m_session;
    QPixmap m_bg;
};

class VkUpgradePage : public QWidget {
    Q_OBJECT
public:
    VkUpgradePage(QWidget *parent, VkSessionMgr *session);
    void SetSkinPath(const QString &skin);

public slots:
    void DealDevChangeMsg(VkDeviceItem *item);
    void DealDevRemoved(QString serial);
    void OnAutoUpgradeProgress(QString serial, QString file, int step, int percent, QString text);
    void OnChangeLanguage();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    VkSessionMgr *m_session;
    QPixmap m_bg;
};

class VkUpdateServiceThread : public QThread {
    Q_OBJECT
public:
    VkUpdateServiceThread(VkDevicePanel *panel, VkSessionMgr *session);
    ~VkUpdateServiceThread() override;
    void StartService();
    void StopService();

signals:
    void UpgradeFileCollected(QString path);

protected:
    void run() override;

private:
    VkDevicePanel *m_panel;
    VkSessionMgr *m_session;
    std::atomic<bool> m_stop{true};
};

class VkDevAutoUpgradeThread : public QThread {
    Q_OBJECT
public:
    VkDevAutoUpgradeThread(VkDevicePanel *panel, VkUpgradePage *page);
    ~VkDevAutoUpgradeThread() override;
    void StartAutoUpgrade();
    void StopAutoUpgrade();

signals:
    void UpgradePageShowInfo(QString serial, QString file, int step, int percent, QString text);

protected:
    void run() override;

private:
    VkDevicePanel *m_panel;
    VkUpgradePage *m_page;
    QSemaphore m_wake;
    std::atomic<bool> m_stop{true};
};
