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

class VkPushButton;
template <class W, int Color, int LowAlpha, int HighAlpha> class XGlowingWidgetWrapper;
class VkPasswordMgrPage;
class VkUserMgrPage;
class VkStorageMgrPage;

// The one window for changing settings: three page buttons beside the password page, the
// user page and the storage page. Changes go through the session store, never here.
class VkSettingDlg : public QDialog {
    Q_OBJECT
public:
    using CloseButton = XGlowingWidgetWrapper<VkPushButton, -65536, 0, 45>;
    using PageButton = XGlowingWidgetWrapper<VkPushButton, -15369270, 0, 45>;
    enum Page { PasswordPage = 0, UserPage = 1, StoragePage = 2 };

    VkSettingDlg(QWidget *parent, VkSessionMgr *session);
    ~VkSettingDlg() override;
    void SetSkinPath(const QString &skin);

    VkPushButton *CloseBtn() const;
    VkPushButton *PageBtn(Page page) const;
    VkPasswordMgrPage *PasswordMgrPage() const { return m_pwdPage; }
    VkUserMgrPage *UserMgrPage() const { return m_userPage; }
    VkStorageMgrPage *StorageMgrPage() const { return m_storagePage; }

signals:
    void UpdateStorageStatus();

public slots:
    void OnBtnClose();

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *e) override;
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;

private:
    QPixmap m_logo;
    CloseButton *m_close = nullptr;
    PageButton *m_pageBtns[3] = {nullptr, nullptr, nullptr};
    VkPasswordMgrPage *m_pwdPage = nullptr;
    VkUserMgrPage *m_userPage = nullptr;
    VkStorageMgrPage *m_storagePage = nullptr;
    VkSessionMgr *m_session;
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
