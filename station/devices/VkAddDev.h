// Adding a network camera by its address: the dialog that asks for it and the one thread of
// the program that logs the camera in without blocking the interface.
#pragma once

#include "VkButtons.h"
#include "VkLineEdit.h"
#include "VkWrappers.h"

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QThread>

class VkDevInfoEdit : public QDialog {
    Q_OBJECT
public:
    using CloseButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>;
    using GlowButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;
    using GlowEdit = XGlowingWidgetWrapper<VkLineEdit, kVkGlowBlue, 0, 45>;

    VkDevInfoEdit(QWidget *parent, const QString &title);

    QString GetIp() const;
    // 0 when the port text is not a number.
    int GetPort() const;

    VkLineEdit *IpEdit() const { return m_ip; }
    VkLineEdit *PortEdit() const { return m_port; }
    VkPushButton *OkButton() const { return m_ok; }

public slots:
    void OnBtnOk();
    void OnBtnCancel();
    void OnBtnClose();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    QString m_title;
    QPixmap m_icon;
    GlowEdit *m_ip;
    GlowEdit *m_port;
    GlowButton *m_ok;
    GlowButton *m_cancel;
    CloseButton *m_close;
};

class VkAddDevThread : public QThread {
    Q_OBJECT
public:
    VkAddDevThread() = default;
    ~VkAddDevThread() override;

    // Dropped while a login runs.
    void Start(int devNo, const QString &ip, quint16 port, int slot);

signals:
    // Login handle 0 and a message on failure; serial and handle on success.
    void NotifyAddDevRet(int id, QString strIP, int nPort, QString strSeriel, int lLoginId, QString strMsg, int nIndex);

protected:
    void run() override;

private:
    int m_devNo = 0;
    QString m_ip;
    quint16 m_port = 0;
    int m_slot = 0;
};

// Process-wide: the one manual-add thread and the address last confirmed in the dialog
// (IP text, port text), shown again when the next dialog opens.
extern VkAddDevThread g_AddDevThread;
extern QString g_AddDevDlgText1;
extern QString g_AddDevDlgText2;
