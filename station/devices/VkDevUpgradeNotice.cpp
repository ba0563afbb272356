/*
 * Paints a translucent yellow banner with a red frame and one line of bold text, which is looked
 * up again at each paint and so follows the failure flag and the current language.
 */
#include "VkDevUpgradeNotice.h"

#include "VkLanguage.h"

#include <QPainter>

VkDevUpgradeNotice::VkDevUpgradeNotice(QWidget *parentTile) : QWidget(parentTile)
{
    setGeometry(15, 82, 200, 30);
}

void VkDevUpgradeNotice::SetCollectFailed(bool failed)
{
    m_collectFailed = failed;
    update();
}

QString VkDevUpgradeNotice::Text() const
{
    return GetLanguageText(m_collectFailed ? QStringLiteral("T_collectfilefailed") : QStringLiteral("Msg_devupgrading"));
}

void VkDevUpgradeNotice::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(rect(), QColor(255, 255, 0, 100));
    p.setPen(Qt::red);
    p.drawLine(0, 0, w - 1, 0);
    p.drawLine(0, h - 1, w - 1, h - 1);
    p.drawLine(0, 0, 0, h - 1);
    p.drawLine(w - 1, 0, w - 1, h - 1);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(14);
    p.setFont(f);
    // At the 200 pixel width set in the constructor the text box is 160 wide and leaves 15 free at
    // the right.
    p.drawText(QRect(25, 5, w - 40, 20), Qt::AlignLeft | Qt::AlignVCenter, Text());
}
