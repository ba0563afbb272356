#include "VkLogViewerPage.h"

#include "VkAddLog.h"
#include "VkLanguage.h"

#include <QPainter>

VkLogViewerPage::VkLogViewerPage(QWidget *parent, VkSessionMgr *session)
    : QWidget(parent), m_session(session), m_writer(new VkAddlogThread)
{
    m_writer->StartLog();
}

VkLogViewerPage::~VkLogViewerPage()
{
    m_writer->StopLog();
    delete m_writer;
}

void VkLogViewerPage::SetSkinPath(const QString &skin)
{
    m_toolBg = QPixmap(skin + QStringLiteral("VkFile_ToolBar_Bg.png"));
    update();
}

void VkLogViewerPage::DealDevChangeMsg(VkDeviceItem *item)
{
    m_curDev = item;
}

void VkLogViewerPage::OnChangeLanguage()
{
    update();
}

void VkLogViewerPage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0xEE, 0xF1, 0xF5));
    p.drawPixmap(QRect(0, 0, width(), 60), m_toolBg);
}
