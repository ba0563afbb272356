/*
 * Checks three password rows while the user types and stores the new password once all of them
 * hold. Each textChanged handler recomputes its flags in m_valid and shows or hides the hints; the
 * editingFinished handlers also put a red reason into the hint of a failed row. OnBtnOk reads
 * those flags and either saves through the session or runs the finish handlers of the failed rows.
 * The hint's text and visibility double as state, because RowMark derives the painted mark from
 * them. Each show of the page starts with empty rows.
 */
#include "VkPasswordMgrPage.h"

#include "VkAddLog.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"

#include <QLabel>
#include <QPainter>
#include <QRegularExpressionValidator>

namespace {

QString T(const char *key) { return GetLanguageText(QLatin1String(key)); }

// Both tables are indexed by Row, so their order must follow OldRow, NewRow, ConfirmRow.
const char *const kGreyKeys[3] = {"Msg_oldpwd", "Msg_newpwd", "Msg_newpwdconfirm"};
const int kRowY[3] = {50, 90, 130};

} // namespace

VkPasswordMgrPage::VkPasswordMgrPage(QWidget *parent, VkSessionMgr *session) : QWidget(parent), m_session(session)
{
    m_user = new VkLineEdit(this);
    m_user->SetTextColor(Qt::black);
    m_user->setEnabled(false);
    m_user->setGeometry(120, 10, 300, 30);

    // One validator serves all three edits and belongs to the page. An empty text does not satisfy
    // "+", so QLineEdit emits no editingFinished for it; the finish handlers meet empty rows when
    // OnBtnOk calls them directly.
    m_validator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[a-zA-Z0-9]+$")), this);
    for (int i = 0; i < 3; ++i) {
        m_edits[i] = new Edit(this);
        m_edits[i]->SetTextColor(Qt::black);
        m_edits[i]->setEchoMode(QLineEdit::Password);
        m_edits[i]->setMaxLength(6);
        m_edits[i]->setValidator(m_validator);
        m_edits[i]->setGeometry(120, kRowY[i], 300, 30);
    }

    m_ok = new Button(this);
    m_cancel = new Button(this);
    m_ok->SetTextColor(0x00FFFFFF);
    m_cancel->SetTextColor(0x00FFFFFF);
    m_ok->setText(T("Btn_ok"));
    m_cancel->setText(T("Btn_cancel"));

    for (int i = 0; i < 3; ++i) {
        m_hints[i] = new QLabel(this);
        m_hints[i]->setTextFormat(Qt::RichText);
        m_hints[i]->setGeometry(457, kRowY[i], 400, 30);
        m_hints[i]->setText(VkGreyHint(QLatin1String(kGreyKeys[i])));
    }

    connect(m_ok, &QPushButton::clicked, this, &VkPasswordMgrPage::OnBtnOk);
    connect(m_cancel, &QPushButton::clicked, this, &VkPasswordMgrPage::OnBtnCancel);
    connect(m_edits[OldRow], &QLineEdit::editingFinished, this, &VkPasswordMgrPage::OnOldPswFinished);
    connect(m_edits[NewRow], &QLineEdit::editingFinished, this, &VkPasswordMgrPage::OnNewPswFinished);
    connect(m_edits[ConfirmRow], &QLineEdit::editingFinished, this, &VkPasswordMgrPage::OnPswConformedFinished);
    connect(m_edits[OldRow], &QLineEdit::textChanged, this, &VkPasswordMgrPage::OnOldPswTextChange);
    connect(m_edits[NewRow], &QLineEdit::textChanged, this, &VkPasswordMgrPage::OnNewPswTextChange);
    connect(m_edits[ConfirmRow], &QLineEdit::textChanged, this, &VkPasswordMgrPage::OnPswConfTextChange);
}

void VkPasswordMgrPage::SetSkinPath(const QString &skin)
{
    // The casts give the list a single element type, since the user edit and the password edits
    // differ in class.
    for (VkLineEdit *e : {m_user, static_cast<VkLineEdit *>(m_edits[0]), static_cast<VkLineEdit *>(m_edits[1]),
                          static_cast<VkLineEdit *>(m_edits[2])}) {
        e->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkSetting_Editline_Normal.png")));
        e->SetDownPixmap(QPixmap(skin + QStringLiteral("VkSetting_Editline_Down.png")));
    }
    m_pixCorrect = QPixmap(skin + QStringLiteral("VkSetting_InputCorrect.png"));
    m_pixInvalid = QPixmap(skin + QStringLiteral("VkSetting_InputInvalid.png"));
    for (VkPushButton *b : {static_cast<VkPushButton *>(m_ok), static_cast<VkPushButton *>(m_cancel)}) {
        b->SetNormalPixmap(VkSettingsSkin(skin, "VkSetting_BtnCommen_Normal.png", QSize(90, 30), false));
        b->SetDownPixmap(VkSettingsSkin(skin, "VkSetting_BtnCommen_Down.png", QSize(90, 30), true));
    }
    update();
}

QString VkPasswordMgrPage::GreyKey(Row row) const
{
    return QLatin1String(kGreyKeys[row]);
}

// ---------------------------------------------------------------- validity

void VkPasswordMgrPage::CheckOld()
{
    // The page only asks whether the typed text is the password; it never reads it.
    m_valid[OldRow] = m_session->CheckUserPassword(m_user->text(), m_edits[OldRow]->text());
}

void VkPasswordMgrPage::CheckNew()
{
    const QString pwd = m_edits[NewRow]->text();
    // The edits take at most six characters, so the new password must fill its row: "abc12" is
    // invalid, "abc123" valid. The confirmation depends on this text too, hence the second check.
    m_valid[NewRow] = !pwd.isEmpty() && pwd.size() == 6;
    CheckConfirm();
}

void VkPasswordMgrPage::CheckConfirm()
{
    // Two empty rows are equal but must not count as confirmed. The length is left to CheckNew:
    // "abc" typed twice makes this row valid while the new row stays invalid.
    const QString pwd = m_edits[NewRow]->text(), conf = m_edits[ConfirmRow]->text();
    m_valid[ConfirmRow] = !pwd.isEmpty() && !conf.isEmpty() && pwd == conf;
}

void VkPasswordMgrPage::ShowRow(Row row)
{
    // Only visibility changes here; the text keeps its last grey or red wording. A row that once
    // failed therefore shows its red hint again as soon as it turns invalid.
    m_hints[row]->setVisible(!m_valid[row]);
}

VkRowMark VkPasswordMgrPage::RowMark(Row row) const
{
    if (m_valid[row])
        return VkRowMark::Correct;
    // A grey hint is a prompt and not an error, so only a changed text earns the invalid mark.
    // isHidden() tells whether the label itself was hidden, even while the whole page is not on
    // screen.
    if (!m_hints[row]->isHidden() && m_hints[row]->text() != VkGreyHint(GreyKey(row)))
        return VkRowMark::Invalid;
    return VkRowMark::None;
}

void VkPasswordMgrPage::OnOldPswFinished()
{
    CheckOld();
    ShowRow(OldRow);
    if (!m_valid[OldRow])
        m_hints[OldRow]->setText(VkRedHint(QStringLiteral("Msg_oldpwderr")));
    update();
}

void VkPasswordMgrPage::OnOldPswTextChange(const QString &)
{
    // No red text is set while typing, so a first attempt is not called wrong before the field is
    // left.
    CheckOld();
    ShowRow(OldRow);
    update();
}

void VkPasswordMgrPage::OnNewPswFinished()
{
    CheckNew();
    ShowRow(NewRow);
    // CheckNew has also rechecked the confirmation: changing "abc123" to "abc124" here invalidates
    // a confirmation that matched before.
    ShowRow(ConfirmRow);
    const QString pwd = m_edits[NewRow]->text();
    if (pwd.isEmpty())
        m_hints[NewRow]->setText(VkRedHint(QStringLiteral("Msg_pwdempty")));
    else if (pwd.size() != 6)
        m_hints[NewRow]->setText(VkRedHint(QStringLiteral("Msg_pwdlength")));
    update();
}

void VkPasswordMgrPage::OnNewPswTextChange(const QString &)
{
    CheckNew();
    ShowRow(NewRow);
    ShowRow(ConfirmRow);
    update();
}

void VkPasswordMgrPage::OnPswConformedFinished()
{
    CheckConfirm();
    ShowRow(ConfirmRow);
    // An empty confirmation (reached from OK) differs from nothing: it is asked for.
    if (!m_valid[ConfirmRow])
        m_hints[ConfirmRow]->setText(VkRedHint(m_edits[ConfirmRow]->text().isEmpty() ? QStringLiteral("Msg_newpwdconfirm")
                                                                                     : QStringLiteral("Msg_pwdconfirmerr")));
    update();
}

void VkPasswordMgrPage::OnPswConfTextChange(const QString &)
{
    CheckConfirm();
    ShowRow(ConfirmRow);
    update();
}

// ---------------------------------------------------------------- buttons

void VkPasswordMgrPage::OnBtnOk()
{
    const QString pwd = m_edits[NewRow]->text();
    // With the old password right and both new rows empty, one modal notice replaces the red
    // hints. In the other failing cases the rows explain themselves.
    if (m_valid[OldRow] && pwd.isEmpty() && m_edits[ConfirmRow]->text().isEmpty()) {
        VkSettingsNotice(this, T("Msg_pwdempty"));
        return;
    }
    if (!m_valid[OldRow] || !m_valid[NewRow] || !m_valid[ConfirmRow]) {
        // A field never left still shows its grey hint: each wrong one says what it lacks, as
        // leaving it would have, so OK is never without an answer.
        if (!m_valid[OldRow])
            OnOldPswFinished();
        // This call rechecks the confirmation as well, so the flag tested next is current.
        if (!m_valid[NewRow])
            OnNewPswFinished();
        if (!m_valid[ConfirmRow])
            OnPswConformedFinished();
        return;
    }
    const QString id = m_user->text();
    // The user's present rights are read and handed back with the new password, so that this page
    // changes only the password.
    m_session->SetUserProperty(VkSessionMgr::VkUserProperty(id, pwd, m_session->GetUserRights(id)));
    AddLog(T("T_logmodifypassword"), id, m_session->GetCurrentUser());  // never the password
    VkSettingsNotice(this, T("Msg_setsucceed"));
}

void VkPasswordMgrPage::ResetRows()
{
    // Clearing a filled edit emits textChanged, whose handler rewrites flags and hint visibility.
    // The reset below must come afterwards to have the last word.
    for (Edit *e : m_edits)
        e->clear();
    for (int i = 0; i < 3; ++i) {
        m_valid[i] = false;
        m_hints[i]->setText(VkGreyHint(GreyKey(Row(i))));
        m_hints[i]->setVisible(true);
    }
    update();
}

void VkPasswordMgrPage::OnBtnCancel()
{
    ResetRows();
}

// ---------------------------------------------------------------- events

void VkPasswordMgrPage::showEvent(QShowEvent *e)
{
    // Runs on each show, also when switching back from another page: the user and the language may
    // have changed, and typed passwords do not survive.
    m_user->setText(m_session->GetCurrentUser());
    m_ok->setText(T("Btn_ok"));
    m_cancel->setText(T("Btn_cancel"));
    ResetRows();
    QWidget::showEvent(e);
}

void VkPasswordMgrPage::resizeEvent(QResizeEvent *e)
{
    const int w = width(), h = height();
    VkPlaceOkCancel(m_ok, m_cancel, w, h);
    QWidget::resizeEvent(e);
}

void VkPasswordMgrPage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int w = width(), h = height();
    VkPaintPageBody(p, w, h);
    const char *const captions[4] = {"T_username", "T_oldpwd", "T_newpwd", "T_newpwdconfirm"};
    // The 40-pixel step gives tops 10, 50, 90 and 130: the user edit first, then the rows of
    // kRowY.
    for (int i = 0; i < 4; ++i)
        p.drawText(QRect(20, 10 + 40 * i, 100, 30), Qt::AlignLeft | Qt::AlignVCenter, T(captions[i]));
    // An 18-pixel mark in a 30-pixel row needs 6 pixels above it to be centred. It spans x 435 to
    // 453, between the edits ending at 420 and the hints starting at 457.
    for (int i = 0; i < 3; ++i)
        VkDrawRowMark(p, 435, kRowY[i] + 6, RowMark(Row(i)), m_pixCorrect, m_pixInvalid);
}
