#include "VkFileMgrPage.h"

#include <QPainter>

QThreadPool g_ThumbnailPool;
QSemaphore g_ThumbnailSemaphore(1);

VkFileMgrPage::VkFileMgrPage(QWidget *parent, VkSessionMgr *session) : QWidget(parent), m_session(session) {}

void VkFileMgrPage::SetSkinPath(const QString &skin)
{
    m_bg = QPixmap(skin + QStringLiteral("VkFileMgr_Bg.png"));
    update();
}

bool VkFileMgrPage::IsDeleting() const { return m_deleting; }
bool VkFileMgrPage::IsEditing() const { return m_editing; }

void VkFileMgrPage::DealDevChangeMsg(VkDeviceItem *) {}
void VkFileMgrPage::OnChangeLanguage() { update(); }

void VkFileMgrPage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (!m_bg.isNull())
        p.drawPixmap(QWidget::rect(), m_bg);
    else
        p.fillRect(QWidget::rect(), QColor(0xEE, 0xF1, 0xF5));
}

VkThumbnailPanelItem::VkThumbnailPanelItem(QWidget *parent) : QWidget(parent) {}

QRect VkThumbnailPanelItem::rect() const
{
    QRect r = QWidget::rect();
    r.setBottom(r.bottom() - 20);
    return r;
}

void VkThumbnailPanelItem::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), m_hover ? QColor(0x3A, 0x46, 0x56) : QColor(0x2B, 0x36, 0x45));
}

void VkThumbnailPanelItem::leaveEvent(QEvent *)
{
    m_hover = false;
}

VkVolumeCtrlPanel::VkVolumeCtrlPanel(QWidget *parent) : QWidget(parent) {}
