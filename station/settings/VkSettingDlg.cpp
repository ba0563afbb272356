/*
 * Shows one of three settings pages at a time, chosen by exclusive page buttons whose toggled
 * signal drives the visibility of the matching page. Buttons, their texts and their skins are all
 * indexed by Page. The dialog only arranges and paints the frame around the pages; they receive
 * the session directly, and the storage page's status signal is passed on to whoever listens to
 * the dialog. Closing merely hides the window, so it can be shown again, and EndSession brings
 * back the first page.
 */
#include "VkSettingDlg.h"

#include "VkButtons.h"
#include "VkLanguage.h"
#include "VkPasswordMgrPage.h"
#include "VkStorageMgrPage.h"
#include "VkUserMgrPage.h"
#include "VkWrappers.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QKeyEvent>
#include <QPainter>

namespace {

// Both tables follow the order of Page; the skin names are stems that SetSkinPath completes with
// "_Normal.png" or "_Down.png".
const char *const kPageBtnKeys[3] = {"Btn_pwdmgr", "Btn_usermgr", "Btn_storagemgr"};
const char *const kPageBtnSkins[3] = {"VkSetting_BtnPwd", "VkSetting_BtnUserMgr", "VkSetting_BtnStorage"};
const QColor kFrame(83, 105, 119);

} // namespace

VkSettingDlg::VkSettingDlg(QWidget *parent, VkSessionMgr *session)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::CustomizeWindowHint), m_session(session)
{
    m_close = new CloseButton(this);
    // The reference to the pointer is needed so that the new button is stored in the array.
    for (PageButton *&b : m_pageBtns) {
        b = new PageButton(this);
        b->setCheckable(true);
        // Checking one button unchecks its sibling, so two toggled signals hide the old page and
        // show the new one.
        b->setAutoExclusive(true);
        b->SetFontSize(16);
    }
    m_pwdPage = new VkPasswordMgrPage(this, session);
    m_userPage = new VkUserMgrPage(this, session);
    m_storagePage = new VkStorageMgrPage(this, session);

    setModal(true);
    resize(1089, 680);
    for (int i = 0; i < 3; ++i)
        m_pageBtns[i]->setText(GetLanguageText(QLatin1String(kPageBtnKeys[i])));
    // The toggled connections do not exist yet, so this check moves no page; the other two are
    // hidden by hand to match it.
    m_pageBtns[PasswordPage]->setChecked(true);
    m_userPage->hide();
    m_storagePage->hide();

    connect(m_close, &QPushButton::clicked, this, &VkSettingDlg::OnBtnClose);
    connect(m_pageBtns[PasswordPage], &QPushButton::toggled, m_pwdPage, &QWidget::setVisible);
    connect(m_pageBtns[UserPage], &QPushButton::toggled, m_userPage, &QWidget::setVisible);
    connect(m_pageBtns[StoragePage], &QPushButton::toggled, m_storagePage, &QWidget::setVisible);
    connect(m_storagePage, &VkStorageMgrPage::UpdateStorageStatus, this, &VkSettingDlg::UpdateStorageStatus);
}

VkSettingDlg::~VkSettingDlg()
{
    // Pages go in the reverse order of their construction.
    delete m_storagePage;
    delete m_userPage;
    delete m_pwdPage;
    for (PageButton *b : m_pageBtns)
        delete b;
    delete m_close;
}

VkPushButton *VkSettingDlg::CloseBtn() const
{
    return m_close;
}

VkPushButton *VkSettingDlg::PageBtn(Page page) const
{
    return m_pageBtns[page];
}

void VkSettingDlg::SetSkinPath(const QString &skin)
{
    m_logo = QPixmap(skin + QStringLiteral("VkPopuDlg_SettingLogo.png"));
    m_close->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_BtnClose_Normal.png")));
    m_close->SetDownPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_BtnClose_Down.png")));
    for (int i = 0; i < 3; ++i) {
        const QString base = skin + QLatin1String(kPageBtnSkins[i]);
        const QPixmap normal(base + QStringLiteral("_Normal.png")), down(base + QStringLiteral("_Down.png"));
        m_pageBtns[i]->SetNormalPixmap(normal);
        // An unchecked button looks the same pressed or not, and so does a checked one: the
        // picture tells which page is open, not whether the mouse is down.
        m_pageBtns[i]->SetDownPixmap(normal);
        m_pageBtns[i]->SetCheckedNormalPixmap(down);
        m_pageBtns[i]->SetCheckedDownPixmap(down);
    }
    m_pwdPage->SetSkinPath(skin);
    m_userPage->SetSkinPath(skin);
    m_storagePage->SetSkinPath(skin);
    update();
}

void VkSettingDlg::EndSession()
{
    // Goes through the button so that the pages switch with it. If the first page is already
    // chosen, no signal is sent and nothing changes.
    m_pageBtns[PasswordPage]->setChecked(true);
}

void VkSettingDlg::OnBtnClose()
{
    // The chosen page stays chosen. When the dialog is shown again that page gets its own
    // showEvent, which on the password page empties the rows.
    hide();
}

// Every key that no control takes ends here and does nothing: Escape must not reject the
// dialog and Return must not press a default button; only the close button closes it.
void VkSettingDlg::keyPressEvent(QKeyEvent *e)
{
    e->accept();
}

void VkSettingDlg::resizeEvent(QResizeEvent *e)
{
    const int w = width(), h = height();
    QRect frame(QPoint(0, 0), size());
    // Each resize places the window anew, slightly right of and below the desktop's centre. For
    // 1089 x 680 on a 1920 x 1080 desktop the centred corner is (415, 200), and the window goes to
    // (425, 235).
    frame.moveCenter(QApplication::desktop()->geometry().center());
    move(frame.topLeft() + QPoint(10, 35));
    m_close->setGeometry(w - 52, 15, 30, 30);
    // The left edge 221 is the 8-pixel frame, the 210-pixel button column and the 3-pixel divider
    // that paintEvent draws. At 1089 x 680 a page measures 860 x 612, leaving 8 pixels of frame at
    // the right and bottom.
    for (QWidget *page : {static_cast<QWidget *>(m_pwdPage), static_cast<QWidget *>(m_userPage),
                          static_cast<QWidget *>(m_storagePage)})
        page->setGeometry(221, 60, w - 229, h - 68);
    for (int i = 0; i < 3; ++i)
        m_pageBtns[i]->setGeometry(18, 70 + 40 * i, 190, 30);
    QDialog::resizeEvent(e);
}

void VkSettingDlg::showEvent(QShowEvent *e)
{
    // Texts are fetched again on each show so that a changed language appears.
    for (int i = 0; i < 3; ++i)
        m_pageBtns[i]->setText(GetLanguageText(QLatin1String(kPageBtnKeys[i])));
    setFocus();
    QDialog::showEvent(e);
}

void VkSettingDlg::hideEvent(QHideEvent *e)
{
    // Returns the keyboard focus to the parent, if the dialog has one.
    if (parentWidget())
        parentWidget()->setFocus();
    QDialog::hideEvent(e);
}

void VkSettingDlg::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(QRect(0, 0, w, 60), kFrame);
    p.fillRect(QRect(0, 60, 8, h - 68), kFrame);
    p.fillRect(QRect(w - 8, 60, 8, h - 68), kFrame);
    p.fillRect(QRect(8, 60, 210, h - 68), QColor(255, 253, 250));
    p.fillRect(QRect(0, h - 8, w, 8), kFrame);
    p.fillRect(QRect(218, 60, 3, h - 68), QColor(0x83A0AE));
    if (!m_logo.isNull())
        p.drawPixmap(QRect(24, 16, 28, 28), m_logo);
    QFont f = p.font();
    f.setPixelSize(20);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(62, 12, 100, 36), Qt::AlignCenter, GetLanguageText(QStringLiteral("T_setting")));
    // The outline comes last, over the filled frame; the last pixel column and row are w - 1 and h
    // - 1.
    p.drawLine(0, 0, w - 1, 0);
    p.drawLine(w - 1, 0, w - 1, h - 1);
    p.drawLine(w - 1, h - 1, 0, h - 1);
    p.drawLine(0, h - 1, 0, 0);
}
