/*
 * Draws the band above the pages and turns its buttons into signals. The four page buttons exclude
 * one another, and each reports its checked state, so a page switch sends a hide for the old page
 * and a show for the new one. resizeEvent lays out from the right edge; showEvent and UserRect
 * then build on the second separator to fit the user's name, so the layout has to come first. The
 * session is only read, for that name.
 */
#include "VkTitleBar.h"

#include "VkButtons.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>

VkTitleBar::VkTitleBar(QWidget *parent, VkSessionMgr *session) : QWidget(parent), m_session(session)
{
    m_setting = new GlowButton(this);
    m_logout = new GlowButton(this);
    m_file = new GlowButton(this);
    m_log = new GlowButton(this);
    m_upgrade = new GlowButton(this);
    m_dev = new GlowButton(this);
    m_alarm = new GlowButton(this);
    for (VkPushButton *b : {m_file, m_log, m_upgrade, m_dev}) {
        b->setCheckable(true);
        // Qt groups auto-exclusive buttons that share a parent: checking one unchecks the others,
        // and a click on the checked one leaves it checked.
        b->setAutoExclusive(true);
    }
    // Checked before the signals are connected, so building the bar emits no ShowDevPanel.
    m_dev->setChecked(true);
    m_logout->SetTextColor(0xFFFFFFFFu);
    m_alarm->SetTextColor(0xFFFFCC00u);
    m_alarm->hide();
    // Connected to toggled, not clicked, so that a button losing its check is reported too, as is
    // a check set by code.
    connect(m_file, &QPushButton::toggled, this, &VkTitleBar::OnBtnFileMgrClicked);
    connect(m_log, &QPushButton::toggled, this, &VkTitleBar::OnBtnLogViewerClicked);
    connect(m_upgrade, &QPushButton::toggled, this, &VkTitleBar::OnBtnUpgradeClicked);
    connect(m_dev, &QPushButton::toggled, this, &VkTitleBar::OnBtnDevClicked);
    connect(m_setting, &QPushButton::clicked, this, &VkTitleBar::OnBtnSettingClicked);
    connect(m_logout, &QPushButton::clicked, this, &VkTitleBar::OnCancelUser);
    connect(m_alarm, &QPushButton::clicked, this, &VkTitleBar::OnCancelAlarm);
}

void VkTitleBar::SetSkinPath(const QString &skin)
{
    // Plain joining again: skin must end with a path separator.
    auto pix = [&skin](const char *name) { return QPixmap(skin + QLatin1String(name)); };
    m_logo = pix("VkLogo.png");
    m_toolBg = pix("VkTitle_ToolBar_Bg.png");
    m_sep = pix("VkTitle_SysMenu_Separator.png");
    m_userIcon = pix("VkUsericon.png");
    m_pointer = pix("VkTitle_PageCheckedPointer.png");
    m_setting->SetNormalPixmap(pix("VkTitle_SysMenu_Setting.png"));
    m_setting->SetDownPixmap(pix("VkTitle_SysMenu_Setting_Down.png"));
    m_logout->SetDownPixmap(pix("VkTitle_SysMenu_Cancel_Down.png"));
    m_alarm->SetDownPixmap(pix("VkTitle_SysMenu_Cancel_Down.png"));
    const struct {
        VkPushButton *b;
        const char *normal, *checked;
    } pages[] = {{m_file, "VkTitle_BtnFile_Normal.png", "VkTitle_BtnFile_Checked.png"},
                 {m_log, "VkTitle_BtnLog_Normal.png", "VkTitle_BtnLog_Checked.png"},
                 {m_upgrade, "VkTitle_BtnUpgrade_Normal.png", "VkTitle_BtnUpgrade_Checked.png"},
                 {m_dev, "VkTitle_BtnDevice_Normal.png", "VkTitle_BtnDevice_Checked.png"}};
    for (const auto &pg : pages) {
        pg.b->SetNormalPixmap(pix(pg.normal));
        // The pressed picture equals the normal one, so only the checked state changes a page
        // button's look.
        pg.b->SetDownPixmap(pix(pg.normal));
        pg.b->SetCheckedNormalPixmap(pix(pg.checked));
        pg.b->SetCheckedDownPixmap(pix(pg.checked));
    }
    update();
}

void VkTitleBar::OnBtnSettingClicked()
{
    emit ChangeConfigure();
}

void VkTitleBar::OnBtnFileMgrClicked(bool bChecked)
{
    emit ShowFileMgrPage(bChecked);
    // The repaint moves the pointer under the newly checked button.
    update();
}

void VkTitleBar::OnBtnLogViewerClicked(bool bChecked)
{
    emit ShowLogViewerPage(bChecked);
    update();
}

void VkTitleBar::OnBtnUpgradeClicked(bool bChecked)
{
    emit ShowUpgradePage(bChecked);
    update();
}

void VkTitleBar::OnBtnDevClicked(bool bChecked)
{
    emit ShowDevPanel(bChecked);
    update();
}

void VkTitleBar::OnCancelUser()
{
    // Returns to the device page first; if another page was open, its hide and the device page's
    // show go out before CancelUser. If the device page is already checked, no page signal is
    // sent.
    m_dev->setChecked(true);
    emit CancelUser();
}

// The user's own cancel: unlike OnAlarmStoped, which just hides the button, it also emits
// CancelAlarm.
void VkTitleBar::OnCancelAlarm()
{
    m_alarm->hide();
    update();
    emit CancelAlarm();
}

void VkTitleBar::OnAlarm()
{
    m_alarm->show();
    update();
}

void VkTitleBar::OnAlarmStoped()
{
    m_alarm->hide();
    update();
}

// Each position builds on the one before, so the order matters. With W = 1280 the device button is
// at 1118, upgrade at 788, log at 618 and file at 448, clear of the 410-pixel logo.
void VkTitleBar::resizeEvent(QResizeEvent *)
{
    const int W = width();
    m_setting->setGeometry(W - 58, 2, 36, 36);
    m_sep1 = QRect(W - 82, 5, 2, 30);
    m_logout->setGeometry(W - 187, 5, 105, 30);
    m_sep2 = QRect(m_logout->x() - 2, 5, 2, 30);
    m_dev->setGeometry(W - 162, 44, 138, 63);
    m_upgrade->setGeometry(m_dev->x() - 330, 54, 130, 43);
    m_log->setGeometry(m_upgrade->x() - 170, 54, 130, 43);
    m_file->setGeometry(m_log->x() - 170, 54, 130, 43);
}

void VkTitleBar::showEvent(QShowEvent *)
{
    m_alarm->setText(GetLanguageText(QStringLiteral("T_cancelalarm")));
    m_logout->setText(GetLanguageText(QStringLiteral("T_logoutuser")));
    QFont f = font();
    f.setPixelSize(18);
    const int w = QFontMetrics(f).horizontalAdvance(m_session->GetCurrentUser());
    // The left edge of the user icon: 22 pixels of gap and 38 for the icon, beyond the name. With
    // the separator at 1091 and a name 80 wide, a is 951, the third separator 927, and the alarm
    // button fills 817 to 926.
    const int a = m_sep2.left() - (w + 60);
    m_sep3 = QRect(a - 24, 5, 2, 30);
    m_alarm->setGeometry(a - 134, 5, 110, 30);
    update();
}

QRect VkTitleBar::UserRect() const
{
    QFont f = font();
    // The same 18-pixel size as in showEvent and paintEvent; if they differ, name, icon and alarm
    // button no longer line up.
    f.setPixelSize(18);
    const int tw = QFontMetrics(f).horizontalAdvance(m_session->GetCurrentUser());
    return QRect(m_sep2.left() - 22 - tw, m_sep2.top(), tw, m_sep2.height());
}

VkPushButton *VkTitleBar::CheckedPageButton() const
{
    for (VkPushButton *b : {m_dev, m_file, m_log, m_upgrade})
        if (b->isChecked())
            return b;
    return nullptr;
}

// For the file button at 448, 130 wide, right() is 577, so the pointer starts at 458.
int VkTitleBar::PointerX() const
{
    const VkPushButton *b = CheckedPageButton();
    return b ? b->geometry().right() - 119 : -1;
}

void VkTitleBar::paintEvent(QPaintEvent *)
{
    const int W = width();
    QPainter p(this);
    p.fillRect(rect(), QColor(QRgb(0xFFFFFF)));
    p.fillRect(QRect(0, 0, W, 40), QColor(QRgb(0x536977)));
    p.drawPixmap(QRect(0, 40, W, 81), m_toolBg);
    p.drawPixmap(QRect(0, 40, 410, 70), m_logo);
    for (VkPushButton *b : {m_file, m_log, m_upgrade})
        b->SetTextColor(0xFFFFFFFFu);
    // Looked up at every paint, so a language change shows at the next repaint; the log-out and
    // alarm texts are renewed in showEvent.
    m_file->setText(GetLanguageText(QStringLiteral("T_file")));
    m_log->setText(GetLanguageText(QStringLiteral("T_log")));
    m_upgrade->setText(GetLanguageText(QStringLiteral("Btn_upgrade")));
    p.drawPixmap(m_sep1, m_sep);
    p.drawPixmap(m_sep2, m_sep);
    // This separator belongs to the alarm button, which is why showing or hiding the button also
    // calls for a repaint.
    if (m_alarm->isVisible())
        p.drawPixmap(m_sep3, m_sep);
    p.setPen(Qt::black);
    p.setFont(QFont(QStringLiteral("Times"), 18, QFont::Bold, true));
    p.drawText(QRect(170, 60, 260, 25), Qt::AlignLeft | Qt::AlignVCenter, GetLanguageText(QStringLiteral("T_vaskor")));
    QFont f = font();
    f.setPixelSize(18);
    p.setFont(f);
    p.setPen(Qt::white);
    const QRect userRect = UserRect();
    p.drawText(userRect, Qt::AlignCenter, m_session->GetCurrentUser());
    p.drawPixmap(QRect(userRect.left() - 38, 2, 36, 36), m_userIcon);
    if (CheckedPageButton())
        p.drawPixmap(QRect(PointerX(), height() - 11, 119, 11), m_pointer);
}

void VkTitleBar::mouseDoubleClickEvent(QMouseEvent *)
{
    emit MinimizeWindow();
}

void VkTitleBar::keyPressEvent(QKeyEvent *e)
{
    // An ignored key press is passed by Qt to the parent widget, so the bar does not swallow keys.
    e->ignore();
}
