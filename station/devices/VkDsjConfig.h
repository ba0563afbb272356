// Settings of one USB camera (password, ID, clock, serial), opened from a tile's menu. The
// panel owns one, sets the camera before each opening and hides it when the camera leaves.
// Every action is one call of the USB camera library on the GUI thread.
#pragma once

#include "VkButtons.h"
#include "VkDateTime.h"
#include "VkLineEdit.h"
#include "VkWrappers.h"

#include <QDialog>
#include <QPixmap>
#include <QString>

class QButtonGroup;

class VkDsjConfig : public QDialog {
    Q_OBJECT
public:
    using CloseButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>;
    using GlowEdit = XGlowingWidgetWrapper<VkLineEdit, kVkGlowBlue, 0, 45>;
    using GlowTime = XGlowingWidgetWrapper<VkDateTimeSelector, kVkGlowBlue, 0, 45>;

    explicit VkDsjConfig(QWidget *parent);

    void SetSkinPath(const QString &dir);
    void SetDevId(int devNo) { m_devNo = devNo; }
    int GetDevId() const { return m_devNo; }
    void SetIndex(int slot) { m_index = slot; }
    int GetIndex() const { return m_index; }
    // 1 or 2 from the camera's model and version; -1 until set.
    void SetCapability(int capability) { m_capability = capability; }
    int GetCapability() const { return m_capability; }
    // The user logs out: a serial read from a camera is not shown to the next one.
    void EndSession();

    VkLineEdit *PasswordEdit() const { return m_pwd; }
    VkLineEdit *IdEdit() const { return m_id; }
    VkLineEdit *SerialEdit() const { return m_serial; }
    VkDateTimeSelector *TimeSelector() const { return m_time; }
    QPushButton *GetSerialButton() const { return m_getSn; }
    QButtonGroup *AutoDialGroup() const { return m_autoDial; }
    QString StatusText() const { return m_status->text(); }

public slots:
    void OnBtnClose();
    void OnBtnModifypwd();
    void OnBtnsetdevid();
    void OnBtnGetDeviceSN();
    void OnBtnsettime();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    void Warn(const char *key);
    void SetStatus(const char *key);
    void RetranslateButtons();

    int m_devNo = 0;
    int m_shownDevNo = 0;  // the camera of the last opening
    int m_index = -1;
    int m_autoDialValue = -1;
    int m_capability = -1;
    QPixmap m_logo;
    CloseButton *m_close;
    GlowEdit *m_pwd;
    QPushButton *m_pwdConfirm;
    QPushButton *m_pwdModify;
    GlowEdit *m_id;
    GlowEdit *m_serial;
    QPushButton *m_setId;
    QPushButton *m_getSn;
    GlowTime *m_time;
    QButtonGroup *m_autoDial;
    VkRadioButton *m_dialStart;
    VkRadioButton *m_dialStop;
    QPushButton *m_setTime;
    VkCheckBox *m_platform;
    GlowEdit *m_platformId;
    GlowEdit *m_serverIp;
    QPushButton *m_platformGet;
    QPushButton *m_platformSet;
    GlowEdit *m_remotePort;
    GlowEdit *m_localPort;
    GlowEdit *m_vpn;
    GlowEdit *m_authMode;
    GlowEdit *m_dialNum;
    GlowEdit *m_user;
    GlowEdit *m_dialPwd;
    QPushButton *m_dialGet;
    QPushButton *m_dialSet;
    QPushButton *m_netSet;
    QPushButton *m_netGet;
    QPushButton *m_format;
    QPushButton *m_reboot;
    GlowEdit *m_status;
};
