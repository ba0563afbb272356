/*
 * Runs the login form: it takes a name and password, has the session check them, stores the
 * accepted user there and then asks for the main window. A click on the login button, Return in a
 * field and the automatic-login timer all end in OnOk, which does the checking and storing.
 * Showing the form empties it, then fills it from the session if automatic login is on. A language
 * choice goes through LangChanged to the LanguageChange signal, which the form answers too. Labels
 * and the error text are painted; the inputs and buttons are child widgets.
 */
#include "VkLoginDialog.h"

#include "VkAddLog.h"
#include "VkButtons.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"
#include "VkTextFit.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QTimerEvent>
#include <QRegularExpressionValidator>

VkLoginDialog::VkLoginDialog(QWidget *parent, VkSessionMgr *session)
    : QWidget(parent), m_session(session), m_lang(new GlowCombo(this)), m_user(new GlowEdit(this)),
      m_pwd(new GlowEdit(this)), m_ok(new GlowButton(this)), m_cancel(new GlowButton(this)),
      m_autoLogin(new VkCheckBox(this))
{
    resize(193, 107);
    // Letters and digits only, in both fields.
    auto *validator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[a-zA-Z0-9]+$")), this);
    // The length limits also cut text set by code, so what showEvent fills in is held to 36 and 6
    // characters. The validator only judges typing; setText passes it by.
    m_user->setMaxLength(36);
    m_user->setValidator(validator);
    m_pwd->setMaxLength(6);
    m_pwd->setEchoMode(QLineEdit::Password);
    m_pwd->setValidator(validator);
    for (VkLineEdit *e : {static_cast<VkLineEdit *>(m_user), static_cast<VkLineEdit *>(m_pwd)}) {
        QFont f = e->font();
        f.setPixelSize(18);
        e->setFont(f);
    }

    // Any nonzero language becomes 1, because the index must match the order of the items below: 0
    // Chinese, 1 English.
    m_langIndex = VkSessionMgr::GetLanguage() != 0 ? 1 : 0;
    m_lang->SetText(GetLanguageText(QStringLiteral("T_lang")));
    m_lang->SetTextRect(QRect(0, 0, 80, 30));
    m_lang->SetItems({GetLanguageText(QStringLiteral("T_Chinese")), GetLanguageText(QStringLiteral("T_English"))});
    m_lang->SetCurrentIndex(m_langIndex);

    m_autoLogin->setCheckable(true);
    for (VkPushButton *b : {static_cast<VkPushButton *>(m_ok), static_cast<VkPushButton *>(m_cancel)})
        b->SetTextColor(0xFFFFFFFFu);
    m_ok->setText(GetLanguageText(QStringLiteral("Btn_login")));
    m_cancel->setText(GetLanguageText(QStringLiteral("Btn_cancel")));

    connect(m_ok, &QPushButton::clicked, this, &VkLoginDialog::OnOk);
    // Return in either field logs in, taken before the field: the field's own signal comes
    // only for text its letters-and-digits rule accepts, so an empty name got no answer.
    m_user->installEventFilter(this);
    m_pwd->installEventFilter(this);
    connect(m_cancel, &QPushButton::clicked, this, &VkLoginDialog::OnCancel);
    connect(m_lang, &VkComboBox::ItemClicked, this, &VkLoginDialog::LangChanged);
    // The form listens to its own signal, so its texts change by the same route as those of any
    // other listener.
    connect(this, &VkLoginDialog::LanguageChange, this, &VkLoginDialog::OnChangeLanguage);
    // Only this one timer, started once per run: the automatic login happens at most once.
    if (m_session->GetAutoLogin())
        m_timerId = startTimer(3000, Qt::CoarseTimer);
}

// File names are appended directly, so skin must end with a path separator. A picture that cannot
// be loaded stays a null pixmap, and paintEvent then leaves the background out.
void VkLoginDialog::SetSkinPath(const QString &skin)
{
    m_bg = QPixmap(skin + QStringLiteral("VkLoginDlg_Bg.jpg"));
    m_logo = QPixmap(skin + QStringLiteral("VkLogo.png"));
    for (VkLineEdit *e : {static_cast<VkLineEdit *>(m_user), static_cast<VkLineEdit *>(m_pwd)}) {
        e->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkLoginDlg_Edit_Normal.png")));
        e->SetDownPixmap(QPixmap(skin + QStringLiteral("VkLoginDlg_Edit_Down.png")));
    }
    m_lang->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkSetting_ComboBox_Normal.png")));
    m_lang->SetDownPixmap(QPixmap(skin + QStringLiteral("VkSetting_ComboBox_Down.png")));
    m_autoLogin->SetUncheckedPixmap(QPixmap(skin + QStringLiteral("VkCheckBox_Normal.png")));
    m_autoLogin->SetCheckedPixmap(QPixmap(skin + QStringLiteral("VkCheckBox_Checked.png")));
    for (VkPushButton *b : {static_cast<VkPushButton *>(m_ok), static_cast<VkPushButton *>(m_cancel)}) {
        b->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkLoginDlg_Button_Normal.png")));
        b->SetDownPixmap(QPixmap(skin + QStringLiteral("VkLoginDlg_Button_Down.png")));
    }
    update();
}

void VkLoginDialog::showEvent(QShowEvent *)
{
    m_user->clear();
    m_pwd->clear();
    m_error.clear();
    // Read again at each show, because a login may have changed the setting since the form was
    // last hidden.
    m_autoLoginFlag = m_session->GetAutoLogin();
    m_autoLogin->setChecked(m_autoLoginFlag);
    if (m_autoLoginFlag) {
        m_user->setText(m_session->GetCurUser());
        m_pwd->setText(m_session->GetUserPassword(m_session->GetCurUser()));
    }
}

// Handles the single automatic login, due 3 seconds after construction, not after the form is
// shown. It submits whatever the fields hold at that moment, and only if the box is still ticked.
void VkLoginDialog::timerEvent(QTimerEvent *e)
{
    if (e->timerId() != m_timerId || m_timerId == 0)
        return;
    // A timer from startTimer repeats until killed; without this the login would be tried every 3
    // seconds. The id is zeroed before OnOk, which then finds no timer left to stop.
    killTimer(m_timerId);
    m_timerId = 0;
    if (!m_session->GetCurUser().isEmpty() && m_autoLogin->isChecked())
        OnOk();
}

void VkLoginDialog::OnOk()
{
    // An attempt by hand, even a failed one, ends the pending automatic login, which would
    // otherwise submit the form a second time.
    if (m_timerId) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
    const QString user = m_user->text();
    const QString pwd = m_pwd->text();
    // An empty name stops here, before the check and the log entry. An empty password goes on to
    // CheckUser.
    if (user.isEmpty()) {
        m_error = GetLanguageText(QStringLiteral("Msg_userempty"));
        m_user->setFocus();
        update();
        return;
    }
    // 1 is an unknown user and 2 a wrong password; every other value counts as a login. The log
    // text and the switch both rely on this, so a new failure code has to be added in both.
    const int checked = m_session->CheckUser(user, pwd);
    // Every attempt is in the operation log, under the name it was made with.
    AddLog(GetLanguageText(QStringLiteral("T_loguserlogin")),
           GetLanguageText(checked == 1   ? QStringLiteral("Msg_usernotexist")
                           : checked == 2 ? QStringLiteral("Msg_pwderror")
                                          : QStringLiteral("T_loggedin")),
           user);
    switch (checked) {
    case 1:
        m_error = GetLanguageText(QStringLiteral("Msg_usernotexist"));
        m_user->clear();
        m_user->setFocus();
        update();
        return;
    case 2:
        m_error = GetLanguageText(QStringLiteral("Msg_pwderror"));
        // Only the password is cleared, so the user can retype it under the same name; an unknown
        // name is cleared instead.
        m_pwd->clear();
        m_pwd->setFocus();
        update();
        return;
    default:
        break;
    }
    // The session gets the user before ShowMainDlg is emitted, so that whoever answers the signal
    // already reads the new name.
    m_session->SetCurrentUser(user, pwd);
    m_session->SetAutoLogin(m_autoLogin->isChecked());
    m_autoLoginFlag = m_autoLogin->isChecked();
    emit ShowMainDlg();
    hide();
}

// Return and the keypad's Enter are consumed by returning true, so the field does not handle them
// as well. All other events go on to the field.
bool VkLoginDialog::eventFilter(QObject *watched, QEvent *e)
{
    if ((watched == m_user || watched == m_pwd) && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OnOk();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

// Empties the form but leaves it open, with the language and the automatic-login box as they were.
void VkLoginDialog::OnCancel()
{
    m_user->clear();
    m_pwd->clear();
    m_error.clear();
    m_user->setFocus();
    update();
}

void VkLoginDialog::LangChanged()
{
    const int index = m_lang->GetCurrentIndex();
    // Picking the current language again changes nothing and emits no signal.
    if (index == m_langIndex)
        return;
    // Stored before the signal, because OnChangeLanguage selects the item by m_langIndex.
    m_langIndex = index;
    m_session->SetLanguage(index != 0 ? 1 : 0);
    emit LanguageChange();
}

void VkLoginDialog::OnChangeLanguage()
{
    m_lang->SetText(GetLanguageText(QStringLiteral("T_lang")));
    m_lang->Clear();
    const QString chinese = GetLanguageText(QStringLiteral("T_Chinese"));
    const QString english = GetLanguageText(QStringLiteral("T_English"));
    m_lang->SetItems({chinese, english});
    // The refilled list has translated names, so the choice is carried over by m_langIndex and not
    // by the old text.
    m_lang->SetCurrentText(m_langIndex != 0 ? english : chinese);
    m_session->SetLanguage(m_langIndex);
    m_ok->setText(GetLanguageText(QStringLiteral("Btn_login")));
    m_cancel->setText(GetLanguageText(QStringLiteral("Btn_cancel")));
    update();
}

void VkLoginDialog::mouseDoubleClickEvent(QMouseEvent *)
{
    emit MinimizeWindow();
}

// Columns are fixed offsets from the middle; rows are fractions of a 1024-pixel height, rounded
// down. With h = 768 the name field is at 394 * 768 / 1024 = 295. paintEvent repeats these
// fractions for its labels, so change both together.
void VkLoginDialog::resizeEvent(QResizeEvent *)
{
    const int w = width(), h = height();
    m_user->setGeometry(w / 2 - 95, h * 394 / 1024, 245, 40);
    m_pwd->setGeometry(w / 2 - 95, h * 465 / 1024, 245, 40);
    m_autoLogin->setGeometry(w / 2 - 95, h * 544 / 1024, 120, 30);
    m_ok->setGeometry(w / 2 - 200, h * 634 / 1024, 150, 40);
    m_cancel->setGeometry(w / 2 - 30, h * 634 / 1024, 150, 40);
    m_lang->setGeometry(w - 482, 28, 250, 30);
}

void VkLoginDialog::paintEvent(QPaintEvent *)
{
    const int w = width(), h = height();
    QPainter p(this);
    p.fillRect(rect(), QColor(QRgb(0xFFFFFF)));
    p.drawPixmap(QRect(0, 0, 410, 70), m_logo);
    // Ends at h - 10, exactly where the bottom strip begins.
    p.fillRect(QRect(0, 70, w, h - 80), QColor(QRgb(0xE1E4E9)));
    p.fillRect(QRect(0, h - 10, w, 10), QColor(QRgb(0x83A0AE)));
    if (!m_bg.isNull())
        p.drawPixmap(QRect(39, 130, w - 78, h - 200), m_bg);

    QFont title(QStringLiteral("Times"), 18, QFont::Bold, true);
    p.setFont(title);
    p.drawText(QRect(180, 20, 300, 25), Qt::AlignLeft | Qt::AlignVCenter, GetLanguageText(QStringLiteral("T_vaskor")));

    QFont f = font();
    f.setPixelSize(20);
    p.setFont(f);
    p.setPen(QColor(Qt::black));
    // When one label is wider than its box, all three take the condensed face of the same
    // size, so they stay alike.
    const struct {
        QRect box;
        QString text;
    } labels[] = {{QRect(w / 2 - 200, h * 394 / 1024, 90, 40), GetLanguageText(QStringLiteral("T_user"))},
                  {QRect(w / 2 - 200, h * 465 / 1024, 90, 40), GetLanguageText(QStringLiteral("T_pwd"))},
                  {QRect(w / 2 - 200, h * 544 / 1024, 100, 40), GetLanguageText(QStringLiteral("T_autologin"))}};
    // The face is settled in a full pass before any label is drawn, since the last label may be
    // the one that is too wide.
    QFont labelFont = f;
    for (const auto &l : labels)
        if (QFontMetrics(f).horizontalAdvance(l.text) > l.box.width())
            labelFont = VkCondensed(f);
    p.setFont(labelFont);
    for (const auto &l : labels)
        VkDrawFittedText(p, l.box, Qt::AlignLeft | Qt::AlignVCenter, l.text);
    p.setFont(f);
    p.setPen(QColor(QRgb(0x90ACBA)));
    // A rule 504 pixels long between the automatic-login row and the buttons: with w = 1280 it
    // runs from 385 to 889.
    p.drawLine((w - 510) / 2, h * 600 / 1024, w - 6 - (w - 510) / 2, h * 600 / 1024);
    p.setPen(QColor(QRgb(0x315062)));
    p.drawText(QRect(w - 439, h - 70, 400, 30), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("%1%2").arg(GetLanguageText(QStringLiteral("T_version")), QStringLiteral("V1.000.0002.4.R")));
    p.drawText(QRect(w - 239, h - 40, 200, 30), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("2017-02-28 27087"));
    p.setPen(Qt::red);
    // In the gap between the password and the automatic-login row: a fixed distance from the
    // bottom put it over the automatic-login text on screens taller than 1000 pixels.
    const int errorTop = h * 465 / 1024 + 40;
    p.drawText(QRect(w / 2 - 160, errorTop, 400, qMax(24, h * 544 / 1024 - errorTop)), Qt::AlignLeft | Qt::AlignVCenter,
               m_error);
}
