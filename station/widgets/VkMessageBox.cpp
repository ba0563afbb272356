/*
 * Builds a modal notice box whose buttons end it through QDialog's result: OK accepts, Cancel and
 * the close cross reject. The constructor creates the buttons and loads their faces, resizeEvent
 * pins them to the right edge, showEvent moves the box over its owner, and paintEvent draws the
 * frame and both texts by hand. The centring helper and the translucent pop-up frame are free
 * functions, so other dialogs can share them.
 */
#include "VkMessageBox.h"

#include <QPainter>
#include <QShowEvent>

#include "VkLanguage.h"
#include "VkTrace.h"

VkMessageBox::VkMessageBox(QWidget* parent, const QString& message, const QString& title, bool withCancel)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::CustomizeWindowHint),
      m_strTitle(title),
      m_strMessage(message),
      m_bCancel(withCancel)
{
    m_pClose = new RedButton(this);
    m_pOk = new BlueButton(this);
    // Created even when withCancel is false and then just hidden, so GetCancelButton returns a
    // real button either way.
    m_pCancel = new BlueButton(this);
    setModal(true);
    resize(480, 215);
    m_pOk->SetTextColor(0x00FFFFFF);
    m_pOk->setText(GetLanguageText(QStringLiteral("Btn_ok")));
    m_pCancel->SetTextColor(0x00FFFFFF);
    m_pCancel->setText(GetLanguageText(QStringLiteral("Btn_cancel")));
    m_pCancel->setVisible(withCancel);
    connect(m_pOk, &QPushButton::clicked, this, &VkMessageBox::OnBtnOk);
    connect(m_pCancel, &QPushButton::clicked, this, &VkMessageBox::OnBtnCancel);
    connect(m_pClose, &QPushButton::clicked, this, &VkMessageBox::OnBtnClose);

    const QString dir = VkSkinDir();
    // The icon has no drawn substitute: if the file cannot be loaded, the pixmap stays null and
    // paintEvent draws nothing there.
    m_pixIcon = QPixmap(dir + "VkPopuDlg_Info.png");
    // Without the skin the white button texts would vanish on the light body: plain faces
    // in the frame colour stand in.
    const QColor frame(83, 105, 119);
    for (VkPushButton* b : {static_cast<VkPushButton*>(m_pOk), static_cast<VkPushButton*>(m_pCancel)}) {
        b->SetNormalPixmap(VkLoadSkin(dir + "VkPopuDlg_Btn_Normal.png", VkGlyph::Face, QSize(90, 30), frame, Qt::white));
        b->SetDownPixmap(VkLoadSkin(dir + "VkPopuDlg_Btn_Down.png", VkGlyph::Face, QSize(90, 30), frame.darker(140), Qt::white));
    }
    m_pClose->SetNormalPixmap(
        VkLoadSkin(dir + "VkPopuDlg_BtnClose_Normal.png", VkGlyph::Cross, QSize(30, 30), Qt::transparent, Qt::white));
    m_pClose->SetDownPixmap(
        VkLoadSkin(dir + "VkPopuDlg_BtnClose_Down.png", VkGlyph::Cross, QSize(30, 30), QColor(0xB3261E), Qt::white));
}

void VkMessageBox::OnBtnOk()
{
    accept();
}

void VkMessageBox::OnBtnCancel()
{
    reject();
}

// Gives the same result as Cancel, so a caller of exec() cannot tell the two apart.
void VkMessageBox::OnBtnClose()
{
    reject();
}

void VkMessageBox::resizeEvent(QResizeEvent*)
{
    const int w = width(), h = height();
    if (m_bCancel) {
        // At 480 x 215 OK sits at x 272 and Cancel at x 372, both at y 157, with 10 pixels between
        // them and 18 left to the right edge.
        m_pOk->setGeometry(w - 208, h - 58, 90, 30);
        m_pCancel->setGeometry(w - 108, h - 58, 90, 30);
    } else {
        m_pOk->setGeometry(w - 108, h - 58, 90, 30);
    }
    m_pClose->setGeometry(w - 52, 15, 30, 30);
}

void VkCentreOverOwner(QWidget* dialog)
{
    if (!dialog->parentWidget())
        return;
    // A top-level window's geometry() and a dialog's move() both use screen coordinates, so
    // nothing is mapped. An owner of 1920 x 1080 at 0,0 has its centre at 959,539, which puts a
    // 480 x 215 box at 719,432.
    const QRect owner = dialog->parentWidget()->window()->geometry();
    dialog->move(owner.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
}

void VkMessageBox::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // A spontaneous show comes from the window system, for instance after restoring a minimised
    // window; the box then stays where it is.
    if (!e->spontaneous())
        VkCentreOverOwner(this);
}

void VkMessageBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int w = width(), h = height();
    const QColor frame(83, 105, 119);
    p.fillRect(QRect(0, 0, w, 60), frame);
    p.fillRect(QRect(0, 60, 8, h - 68), frame);
    p.fillRect(QRect(w - 8, 60, 8, h - 68), frame);
    p.fillRect(QRect(8, 60, w - 16, h - 68), QColor(255, 253, 250));
    p.fillRect(QRect(0, h - 8, w, 8), frame);
    p.drawPixmap(QRect(23, 15, 30, 28), m_pixIcon);
    const QRect r = rect();
    p.setPen(QColor(0xFF, 0xFF, 0xFF));
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topRight(), r.bottomRight());
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    QFont f = p.font();
    f.setPixelSize(20);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(62, 12, w - 18, 28), Qt::AlignLeft | Qt::AlignVCenter, m_strTitle);
    p.setPen(QColor(qRed(m_rgbMessage), qGreen(m_rgbMessage), qBlue(m_rgbMessage)));
    f.setPixelSize(18);
    p.setFont(f);
    p.drawText(QRect(23, 85, w - 18, 30), Qt::AlignLeft | Qt::AlignVCenter, m_strMessage);
    p.setPen(QColor(0xA7C1CE));
    p.drawLine(13, h - 73, w - 13, h - 73);
}

void VkPaintPopupFrame(QPainter& p, int w, int h, const QPixmap& icon, const QString& title)
{
    // The translucent pieces meet without overlapping; an overlap would blend twice and show as a
    // darker patch.
    const QColor band(83, 105, 119, 185);
    p.fillRect(QRect(0, 0, w, 60), band);
    p.fillRect(QRect(0, 60, 8, h - 68), band);
    p.fillRect(QRect(w - 8, 60, 8, h - 68), band);
    p.fillRect(QRect(0, h - 8, w, 8), band);
    p.fillRect(QRect(8, 60, w - 16, h - 68), QColor(255, 253, 250, 175));
    p.drawPixmap(QRect(23, 15, 30, 28), icon);
    p.setPen(Qt::white);
    p.drawLine(0, 0, w - 1, 0);
    p.drawLine(0, 0, 0, h - 1);
    p.drawLine(w - 1, 0, w - 1, h - 1);
    p.drawLine(0, h - 1, w - 1, h - 1);
    QFont f = p.font();
    f.setPixelSize(20);
    p.setFont(f);
    p.drawText(QRect(62, 12, w - 18, 28), Qt::AlignLeft | Qt::AlignVCenter, title);
}
