// The login page that covers the main window until a station user logs in.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class QComboBox;
class QLineEdit;
class VkCheckBox;
class VkPushButton;
class VkSessionMgr;

class VkLoginDialog : public QWidget {
    Q_OBJECT
public:
    VkLoginDialog(QWidget *parent, VkSessionMgr *session);
    void SetSkinPath(const QString &skin);
    QString ErrorText() const { return m_error; }

signals:
    void ShowMainDlg();
    void MinimizeWindow();
    void LanguageChange();

public slots:
    void OnOk();
    void OnCancel();
    void LangChanged();
    void OnChangeLanguage();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;
    void timerEvent(QTimerEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;

private:
    VkSessionMgr *m_session;
    QComboBox *m_lang;
    QLineEdit *m_user;
    QLineEdit *m_pwd;
    VkPushButton *m_ok;
    VkPushButton *m_cancel;
    VkCheckBox *m_autoLogin;
    QString m_error;
    QPixmap m_bg, m_logo;
    int m_timerId = 0;
    bool m_autoLoginFlag = false;
    int m_langIndex = 0;
};
