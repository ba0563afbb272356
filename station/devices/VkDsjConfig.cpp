#include "VkDsjConfig.h"

VkDsjConfig::VkDsjConfig(QWidget *parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::FramelessWindowHint),
      m_close(new XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>(this))
{
    setFixedSize(540, 700);
    connect(m_close, &QPushButton::clicked, this, &VkDsjConfig::OnBtnClose);
}

void VkDsjConfig::SetSkinPath(const QString &dir)
{
    m_close->SetNormalPixmap(QPixmap(dir + QStringLiteral("VkPopuDlg_BtnClose_Normal.png")));
    m_close->SetDownPixmap(QPixmap(dir + QStringLiteral("VkPopuDlg_BtnClose_Down.png")));
}

void VkDsjConfig::OnBtnClose()
{
    hide();
}

void VkDsjConfig::resizeEvent(QResizeEvent *)
{
    m_close->setGeometry(width() - 52, 15, 30, 30);
}
