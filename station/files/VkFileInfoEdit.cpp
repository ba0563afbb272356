/*
 * Shows a frameless dialog with an importance mark, a case number, a place and a note, and keeps
 * what is entered in its own child widgets. The constructor builds and skins these, resizeEvent
 * places them, and paintEvent draws the border, title and labels around them. The caller runs
 * exec(), goes on when it returns 1, and reads the Get methods while the dialog object still
 * exists.
 */
#include "VkFileInfoEdit.h"

#include "VkLanguage.h"
#include "VkMessageBox.h"
#include "VkTrace.h"

#include <QPainter>
#include <QShowEvent>
#include <QTextEdit>

// The window flags leave out the system frame, so the close button, border and title are the
// dialog's own work. The child widgets have the dialog as parent and are deleted with it.
VkFileInfoEdit::VkFileInfoEdit(QWidget *parent, const QString &title, int fileCount)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::FramelessWindowHint | Qt::Dialog),
      m_pixIcon(VkSkinDir() + QStringLiteral("VkPopuDlg_Info.png")),
      m_pClose(new RedButton(this)),
      m_pOk(new BlueButton(this)),
      m_pCancel(new BlueButton(this)),
      m_strTitle(title),
      m_pNumber(new GlowLine(this)),
      m_pPlace(new GlowLine(this)),
      m_pNote(new GlowText(this)),
      m_pImportant(new VkCheckBox(this)),
      m_nCount(fileCount)
{
    const QString skin = VkSkinDir();
    setModal(true);
    resize(701, 441);
    m_pClose->SetNormalPixmap(QPixmap(skin + "VkPopuDlg_BtnClose_Normal.png"));
    m_pClose->SetDownPixmap(QPixmap(skin + "VkPopuDlg_BtnClose_Down.png"));
    for (BlueButton *b : {m_pOk, m_pCancel}) {
        b->SetNormalPixmap(QPixmap(skin + "VkPopuDlg_Btn_Normal.png"));
        b->SetDownPixmap(QPixmap(skin + "VkPopuDlg_Btn_Down.png"));
        b->SetTextColor(0xFFFFFFFFu);
    }
    // The button texts are fetched once here, while the painted labels are looked up again at each
    // paint.
    m_pOk->setText(GetLanguageText(QStringLiteral("Btn_ok")));
    m_pCancel->setText(GetLanguageText(QStringLiteral("Btn_cancel")));
    for (GlowLine *e : {m_pNumber, m_pPlace}) {
        e->SetNormalPixmap(QPixmap(skin + "VkFileUpload_EditLine_Normal.png"));
        e->SetDownPixmap(QPixmap(skin + "VkFileUpload_EditLine_Down.png"));
        e->SetTextColor(Qt::black);
        e->setMaxLength(32);
    }
    m_pNote->SetNormalPixmap(QPixmap(skin + "VkFileUpload_EditText_Normal.png"));
    m_pNote->SetDownPixmap(QPixmap(skin + "VkFileUpload_EditText_Down.png"));
    m_pNote->SetTextColor(Qt::black);
    m_pNote->SetMaxLength(128);
    m_pImportant->setCheckable(true);
    m_pImportant->SetUncheckedPixmap(QPixmap(skin + "VkCheckBox_Normal.png"));
    m_pImportant->SetCheckedPixmap(QPixmap(skin + "VkCheckBox_Checked.png"));

    connect(m_pOk, &QPushButton::clicked, this, &VkFileInfoEdit::OnBtnOk);
    connect(m_pCancel, &QPushButton::clicked, this, &VkFileInfoEdit::OnBtnCancel);
    connect(m_pClose, &QPushButton::clicked, this, &VkFileInfoEdit::OnBtnClose);
}

QString VkFileInfoEdit::GetCaseNumber() const { return m_pNumber->text(); }
QString VkFileInfoEdit::GetCasePlace() const { return m_pPlace->text(); }
QString VkFileInfoEdit::GetCaseNote() const { return m_pNote->GetEditor()->toPlainText(); }
bool VkFileInfoEdit::IsMarkImportant() const { return m_pImportant->isChecked(); }

// A count of 3 puts "3" straight after the translated text, with no space between the two.
QString VkFileInfoEdit::CountLine() const
{
    return QStringLiteral("%1%2").arg(GetLanguageText(QStringLiteral("T_addfileinformation"))).arg(m_nCount);
}

// The value 1 equals QDialog::Accepted and is what EditFileInfo tests exec() against; the other
// two buttons end in reject(), which gives 0, and the entries are dropped.
void VkFileInfoEdit::OnBtnOk() { done(1); }
void VkFileInfoEdit::OnBtnCancel() { reject(); }
void VkFileInfoEdit::OnBtnClose() { reject(); }

void VkFileInfoEdit::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    // A spontaneous show comes from the window system and leaves the position alone; a show made
    // by the program centres the dialog.
    if (!e->spontaneous())
        VkCentreOverOwner(this);
}

void VkFileInfoEdit::resizeEvent(QResizeEvent *)
{
    // Just the three push buttons follow the window size: at 701 by 441 the OK button lands at
    // 493, 388. The fields have fixed places.
    const int w = width(), h = height();
    m_pImportant->setGeometry(120, 110, 120, 30);
    m_pNumber->setGeometry(123, 150, 555, 30);
    m_pPlace->setGeometry(123, 192, 555, 30);
    m_pNote->setGeometry(123, 236, 555, 120);
    m_pOk->setGeometry(w - 208, h - 53, 90, 30);
    m_pCancel->setGeometry(w - 108, h - 53, 90, 30);
    m_pClose->setGeometry(w - 52, 15, 30, 30);
}

void VkFileInfoEdit::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(rect(), QColor(83, 105, 119));
    // The inner panel leaves 8 pixels of the darker ground at the left, right and bottom: at
    // height 441 it runs from 60 to 433.
    p.fillRect(QRect(8, 60, w - 16, h - 68), QColor(255, 253, 250));
    p.setPen(Qt::white);
    p.drawRect(0, 0, w - 1, h - 1);
    p.drawPixmap(QRect(23, 15, 30, 28), m_pixIcon);
    QFont f = font();
    f.setPixelSize(20);
    p.setFont(f);
    p.drawText(QRect(62, 12, w - 130, 28), Qt::AlignLeft | Qt::AlignVCenter, m_strTitle);
    f.setPixelSize(18);
    p.setFont(f);
    p.setPen(QColor(0x33, 0x33, 0x33));
    p.drawText(QRect(23, 70, w - 46, 30), Qt::AlignLeft | Qt::AlignVCenter, CountLine());
    p.setPen(QColor(0xA7C1CE));
    p.drawLine(13, 105, w - 13, 105);
    p.setPen(QColor(0x33, 0x33, 0x33));
    f.setPixelSize(16);
    p.setFont(f);
    // Each y repeats the top of the matching field in resizeEvent, so the two must change
    // together.
    const struct {
        const char *key;
        int y;
    } labels[] = {{"T_MarkImportant", 110}, {"T_casenumber", 150}, {"T_casespot", 192}, {"T_casenote", 236}};
    for (const auto &l : labels)
        p.drawText(QRect(23, l.y, 100, 30), Qt::AlignLeft | Qt::AlignVCenter,
                   GetLanguageText(QLatin1String(l.key)));
    p.setPen(QColor(0xA7C1CE));
    p.drawLine(13, h - 68, w - 13, h - 68);
}
