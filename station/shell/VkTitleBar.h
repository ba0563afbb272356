// The 121-pixel band at the top of the main window: page buttons, user, log-out,
// settings and alarm cancel. It only emits signals; the window wires them.
#pragma once

#include "VkButtons.h"
#include "VkWrappers.h"

#include <QPixmap>
#include <QRect>
#include <QWidget>

class VkSessionMgr;

class VkTitleBar : public QWidget {
    Q_OBJECT
public:
    using GlowButton = XGlowingWidgetWrapper<VkPushButton, -15369270, 0, 45>;

    VkTitleBar(QWidget *parent, VkSessionMgr *session);
    void SetSkinPath(const QString &skin);

    VkPushButton *SettingButton() const { return m_setting; }
    VkPushButton *LogoutButton() const { return m_logout; }
    VkPushButton *FilePageButton() const { return m_file; }
    VkPushButton *LogPageButton() const { return m_log; }
    VkPushButton *UpgradePageButton() const { return m_upgrade; }
    VkPushButton *DevicePageButton() const { return m_dev; }
    VkPushButton *AlarmCancelButton() const { return m_alarm; }
    QRect SeparatorRect(int index) const { return index == 0 ? m_sep1 : index == 1 ? m_sep2 : m_sep3; }
    // Where the current user's ID is drawn (its icon sits 38 pixels left of it).
    QRect UserRect() const;
    // The checked page button (the first of device, file, log, upgrade) and the left edge
    // of the pointer under it (-1 when none is checked).
    VkPushButton *CheckedPageButton() const;
    int PointerX() const;

signals:
    void MinimizeWindow();
    void ChangeConfigure();
    void ShowFileMgrPage(bool bVisible);
    void ShowLogViewerPage(bool bVisible);
    void ShowUpgradePage(bool bVisible);
    void ShowDevPanel(bool bVisible);
    void CancelUser();
    void CancelAlarm();

public slots:
    void OnBtnSettingClicked();
    void OnBtnFileMgrClicked(bool bChecked);
    void OnBtnLogViewerClicked(bool bChecked);
    void OnBtnUpgradeClicked(bool bChecked);
    void OnBtnDevClicked(bool bChecked);
    void OnCancelUser();
    void OnCancelAlarm();
    void OnAlarm();
    void OnAlarmStoped();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;

private:
    VkSessionMgr *m_session;
    GlowButton *m_setting, *m_logout, *m_file, *m_log, *m_upgrade, *m_dev, *m_alarm;
    QRect m_sep1, m_sep2, m_sep3;
    QPixmap m_logo, m_toolBg, m_sep, m_userIcon, m_pointer;
};
