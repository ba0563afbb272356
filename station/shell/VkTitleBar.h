// The 121-pixel band at the top of the main window: page buttons, user, log-out,
// settings and alarm cancel. It only emits signals; the window wires them.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QWidget>

class VkPushButton;
class VkSessionMgr;

class VkTitleBar : public QWidget {
    Q_OBJECT
public:
    VkTitleBar(QWidget *parent, VkSessionMgr *session);
    void SetSkinPath(const QString &skin);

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
    VkPushButton *m_setting, *m_logout, *m_file, *m_log, *m_upgrade, *m_dev, *m_alarm;
    QRect m_sep1, m_sep2, m_sep3;
    QPixmap m_logo, m_toolBg, m_sep, m_userIcon, m_pointer;
};
