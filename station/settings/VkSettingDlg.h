// The settings dialog.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QWidget>

class VkSessionMgr;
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
    // The user logs out: the next one finds the dialog on its first page, as at the start.
    void EndSession();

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
