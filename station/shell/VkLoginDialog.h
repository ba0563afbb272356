// The login page that covers the main window until a station user logs in.
#pragma once

#include "VkButtons.h"
#include "VkComboBox.h"
#include "VkLineEdit.h"
#include "VkWrappers.h"

#include <QPixmap>
#include <QString>
#include <QWidget>

class VkSessionMgr;

// The child widgets get this form as their Qt parent, which deletes them with it. The accessors
// hand out pointers that remain the form's own.
class VkLoginDialog : public QWidget {
    Q_OBJECT
public:
    VkLoginDialog(QWidget *parent, VkSessionMgr *session);
    using GlowCombo = XGlowingWidgetWrapper<VkComboBox, kVkGlowBlue, 0, 45>;
    using GlowEdit = XGlowingWidgetWrapper<VkLineEdit, kVkGlowBlue, 0, 45>;
    using GlowButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;

    void SetSkinPath(const QString &skin);
    QString ErrorText() const { return m_error; }
    int AutoLoginTimerId() const { return m_timerId; }
    VkComboBox *LanguageBox() const { return m_lang; }
    VkLineEdit *UserEdit() const { return m_user; }
    VkLineEdit *PasswordEdit() const { return m_pwd; }
    VkPushButton *LoginButton() const { return m_ok; }
    VkPushButton *CancelButton() const { return m_cancel; }
    VkCheckBox *AutoLoginBox() const { return m_autoLogin; }

signals:
    // Emitted once the session holds the new user, just before the form hides.
    void ShowMainDlg();
    void MinimizeWindow();
    // Emitted after the session has taken the new language, so listeners can fetch their texts at
    // once.
    void LanguageChange();

public slots:
    void OnOk();
    void OnCancel();
    void LangChanged();
    void OnChangeLanguage();

protected:
    bool eventFilter(QObject *watched, QEvent *e) override;
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;
    void timerEvent(QTimerEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;

private:
    // Not owned. The constructor already calls it without a null test, so it must be valid from
    // the start.
    VkSessionMgr *m_session;
    GlowCombo *m_lang;
    GlowEdit *m_user;
    GlowEdit *m_pwd;
    GlowButton *m_ok;
    GlowButton *m_cancel;
    VkCheckBox *m_autoLogin;
    // Painted, not held in a label, so a change while the form is visible needs update().
    QString m_error;
    QPixmap m_bg, m_logo, m_btnNormal, m_btnDown;
    // 0 means no automatic login is pending.
    int m_timerId = 0;
    bool m_autoLoginFlag = false;
    // The language last applied, 0 or 1; LangChanged compares against it to spot a real change.
    int m_langIndex = 0;
};
