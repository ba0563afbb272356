#include "VkSettingDlg.h"

#include <QPainter>

VkSettingDlg::VkSettingDlg(QWidget *parent, VkSessionMgr *session) : QDialog(parent), m_session(session)
{
    resize(800, 560);
}

void VkSettingDlg::SetSkinPath(const QString &skin)
{
    m_bg = QPixmap(skin + QStringLiteral("VkSettingDlg_Bg.png"));
    update();
}

void VkSettingDlg::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (!m_bg.isNull())
        p.drawPixmap(rect(), m_bg);
    else
        p.fillRect(rect(), Qt::white);
}

VkUpgradePage::VkUpgradePage(QWidget *parent, VkSessionMgr *session) : QWidget(parent), m_session(session) {}

void VkUpgradePage::SetSkinPath(const QString &skin)
{
    m_bg = QPixmap(skin + QStringLiteral("VkUpgrade_Bg.png"));
    update();
}

void VkUpgradePage::DealDevChangeMsg(VkDeviceItem *) {}
void VkUpgradePage::DealDevRemoved(QString) {}
void VkUpgradePage::OnAutoUpgradeProgress(QString, QString, int, int, QString) {}
void VkUpgradePage::OnChangeLanguage() { update(); }

void VkUpgradePage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (!m_bg.isNull())
        p.drawPixmap(rect(), m_bg);
    else
        p.fillRect(rect(), QColor(0xEE, 0xF1, 0xF5));
}

VkUpdateServiceThread::VkUpdateServiceThread(VkDevicePanel *panel, VkSessionMgr *session)
    : m_panel(panel), m_session(session)
{
}

VkUpdateServiceThread::~VkUpdateServiceThread()
{
    StopService();
}

void VkUpdateServiceThread::StartService()
{
    m_stop = false;
    start(QThread::InheritPriority);
}

void VkUpdateServiceThread::StopService()
{
    m_stop = true;
    wait();
}

void VkUpdateServiceThread::run()
{
    // No package listener yet: idle until stopped.
    while (!m_stop)
        QThread::msleep(50);
}

VkDevAutoUpgradeThread::VkDevAutoUpgradeThread(VkDevicePanel *panel, VkUpgradePage *page)
    : m_panel(panel), m_page(page)
{
}

VkDevAutoUpgradeThread::~VkDevAutoUpgradeThread()
{
    if (isRunning())
        StopAutoUpgrade();
}

void VkDevAutoUpgradeThread::StartAutoUpgrade()
{
    m_stop = false;
    start(QThread::InheritPriority);
}

void VkDevAutoUpgradeThread::StopAutoUpgrade()
{
    m_stop = true;
    m_wake.release(1);
    wait();
}

void VkDevAutoUpgradeThread::run()
{
    while (!m_stop)
        m_wake.tryAcquire(1, 1000);
}
