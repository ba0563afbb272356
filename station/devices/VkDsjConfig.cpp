/*
 * Runs a fixed-size dialog that shows and sets one USB camera. The camera number and capability
 * have to be in place before the dialog opens, because showEvent reads the ID and dial state from
 * that camera and resets the other fields. The button slots check what was typed, make one DSJ_
 * call with the same number, take 0 as success and report in the status line. Labels and hints are
 * painted rather than being widgets, so the coordinates in paintEvent and its tables have to move
 * together with those in resizeEvent.
 */
#include "VkDsjConfig.h"

#include "VkLanguage.h"
#include "VkMessageBox.h"
#include "VkSessionMgr.h"

#include "caddow/Caddow.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QPainter>
#include <QShowEvent>

#include <string>

namespace {

// The text is looked up at each call, so painted labels follow a language change at the next
// repaint, while widgets keep their old text until it is set again.
QString T(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

// Removes spaces inside the text as well as at its ends: "12 34 56" becomes "123456". Tabs and
// other white space stay and are left to the callers' character checks.
QString stripped(const QString &text)
{
    QString out = text;
    out.remove(QLatin1Char(' '));
    return out;
}

// QString already holds UTF-16, so the units are copied without conversion. The result owns its
// storage and ends in a zero, which lets callers pass c_str() for as long as their local string
// lives.
std::u16string u16(const QString &text)
{
    return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size()));
}

// Size of the ID and serial buffers in char16_t units, not bytes: 63 units of text plus the
// closing zero that the readers force.
constexpr int kTextUnits = 64;

// The labels and hints painted beside the controls: key, x, y, width.
struct PaintedText {
    const char *key;
    int x, y, w;
};
// Each y repeats the top of its control's row in resizeEvent: the password label at 60 stands
// beside m_pwd, also at 60. The height is a fixed 30 in paintEvent.
const PaintedText kLabels[] = {
    {"T_DevicePWD", 20, 60, 80},      {"T_devicenum", 20, 100, 80},  {"T_deviceserial", 20, 140, 80},
    {"T_DevTime", 20, 180, 80},       {"Msg_AutoDialStrategy", 20, 220, 80},
    {"T_Enable", 90, 280, 30},        {"T_DevID", 20, 330, 80},      {"T_RemotePort", 20, 380, 90},
    {"T_LocalPort", 190, 380, 80},    {"T_Authmode", 20, 480, 100},  {"T_DialNum", 20, 520, 100},
    {"T_user", 20, 560, 100},         {"T_pwd", 20, 600, 100},
};
// The hints fill the gap between field and button. At x 230 they start 10 pixels after a field
// that ends at 220 (100 + 120), and a width of 200 ends them at 430, before the buttons at 440.
const PaintedText kHints[] = {
    {"T_PWDNumsEqualsSix", 230, 60, 200}, {"T_LenLessfifteen", 230, 140, 200}, {"T_LenLessTwleve", 230, 330, 200},
    {"T_LenLessSeven", 255, 440, 180},    {"T_LenLessSeven", 255, 480, 180},    {"T_LenLessSeven", 255, 520, 180},
    {"T_LenLessEight", 255, 560, 180},    {"T_LenLessEight", 255, 600, 180},
};

} // namespace

// Every child has the dialog as parent, so Qt deletes them with it. The creation order is also
// Qt's default Tab order, so reordering these members changes how the keyboard moves through the
// fields.
VkDsjConfig::VkDsjConfig(QWidget *parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::FramelessWindowHint),
      m_close(new CloseButton(this)),
      m_pwd(new GlowEdit(this)),
      m_pwdConfirm(new QPushButton(this)),
      m_pwdModify(new QPushButton(this)),
      m_id(new GlowEdit(this)),
      m_serial(new GlowEdit(this)),
      m_setId(new QPushButton(this)),
      m_getSn(new QPushButton(this)),
      m_time(new GlowTime(this)),
      m_autoDial(new QButtonGroup(this)),
      m_dialStart(new VkRadioButton(this)),
      m_dialStop(new VkRadioButton(this)),
      m_setTime(new QPushButton(this)),
      m_platform(new VkCheckBox(this)),
      m_platformId(new GlowEdit(this)),
      m_serverIp(new GlowEdit(this)),
      m_platformGet(new QPushButton(this)),
      m_platformSet(new QPushButton(this)),
      m_remotePort(new GlowEdit(this)),
      m_localPort(new GlowEdit(this)),
      m_vpn(new GlowEdit(this)),
      m_authMode(new GlowEdit(this)),
      m_dialNum(new GlowEdit(this)),
      m_user(new GlowEdit(this)),
      m_dialPwd(new GlowEdit(this)),
      m_dialGet(new QPushButton(this)),
      m_dialSet(new QPushButton(this)),
      m_netSet(new QPushButton(this)),
      m_netGet(new QPushButton(this)),
      m_format(new QPushButton(this)),
      m_reboot(new QPushButton(this)),
      m_status(new GlowEdit(this))
{
    // The painted texts and nearly all control positions are constants that fit only this size.
    setFixedSize(540, 700);
    for (GlowEdit *e : {m_pwd, m_id, m_serial, m_platformId, m_serverIp, m_remotePort, m_localPort, m_vpn, m_authMode,
                        m_dialNum, m_user, m_dialPwd, m_status})
        e->SetTextColor(QColor(0, 0, 0, 255));
    // A new camera password is a secret: it is not shown while typed.
    m_pwd->setEchoMode(QLineEdit::Password);
    // Output only: SetStatus writes here and StatusText reads it back.
    m_status->setReadOnly(true);
    // A button group is exclusive by default, so ticking one choice unticks the other.
    m_autoDial->addButton(m_dialStart);
    m_autoDial->addButton(m_dialStop);
    for (VkRadioButton *r : {m_dialStart, m_dialStop})
        r->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A child hidden explicitly stays hidden when the dialog itself is shown.
    m_pwdConfirm->hide();
    m_format->hide();
    // Rows laid out for later use; nothing of them reaches the camera yet.
    for (QPushButton *b : {m_platformGet, m_platformSet, m_dialGet, m_dialSet, m_netSet, m_netGet, m_reboot})
        b->setEnabled(false);
    RetranslateButtons();

    // The slots run directly on the GUI thread, so the dialog does not react until the camera
    // library has returned.
    connect(m_close, &QPushButton::clicked, this, &VkDsjConfig::OnBtnClose);
    connect(m_pwdModify, &QPushButton::clicked, this, &VkDsjConfig::OnBtnModifypwd);
    connect(m_setId, &QPushButton::clicked, this, &VkDsjConfig::OnBtnsetdevid);
    connect(m_getSn, &QPushButton::clicked, this, &VkDsjConfig::OnBtnGetDeviceSN);
    connect(m_setTime, &QPushButton::clicked, this, &VkDsjConfig::OnBtnsettime);
}

// Buttons keep a copy of their text, unlike the painted labels, so showEvent calls this again at
// each opening to pick up a changed language.
void VkDsjConfig::RetranslateButtons()
{
    m_pwdConfirm->setText(T("T_PWDConfirm"));
    m_pwdModify->setText(T("T_PWDModify"));
    m_setId->setText(T("T_set"));
    m_getSn->setText(T("T_Get"));
    m_dialStart->setText(T("T_start"));
    m_dialStop->setText(T("T_stop"));
    m_setTime->setText(T("T_set"));
    m_platformGet->setText(T("T_Get"));
    m_platformSet->setText(T("T_set"));
    m_dialGet->setText(T("T_Get"));
    m_dialSet->setText(T("T_set"));
    m_netSet->setText(T("T_set"));
    m_netGet->setText(T("T_Get"));
    m_format->setText(T("T_FormatSD"));
    m_reboot->setText(T("T_RebootDev"));
}

// File names are appended to dir as it stands, so it has to end with a slash. An image that fails
// to load gives a null pixmap; for the logo, paintEvent then draws nothing.
void VkDsjConfig::SetSkinPath(const QString &dir)
{
    m_logo = QPixmap(dir + QStringLiteral("VkPopuDlg_SettingLogo.png"));
    m_close->SetNormalPixmap(QPixmap(dir + QStringLiteral("VkPopuDlg_BtnClose_Normal.png")));
    m_close->SetDownPixmap(QPixmap(dir + QStringLiteral("VkPopuDlg_BtnClose_Down.png")));
    m_time->SetSkinPath(dir);
    m_platform->SetUncheckedPixmap(QPixmap(dir + QStringLiteral("VkCheckBox_Normal.png")));
    m_platform->SetCheckedPixmap(QPixmap(dir + QStringLiteral("VkCheckBox_Checked.png")));
    // Loaded once and handed to all the fields, since copies of a QPixmap share their data.
    const QPixmap editNormal(dir + QStringLiteral("VkSetting_Editline_Normal.png"));
    const QPixmap editDown(dir + QStringLiteral("VkSetting_Editline_Down.png"));
    for (GlowEdit *e : {m_pwd, m_id, m_serial, m_platformId, m_serverIp, m_remotePort, m_localPort, m_vpn, m_authMode,
                        m_dialNum, m_user, m_dialPwd, m_status}) {
        e->SetNormalPixmap(editNormal);
        e->SetDownPixmap(editDown);
    }
    for (VkRadioButton *r : {m_dialStart, m_dialStop}) {
        r->SetUncheckedPixmap(QPixmap(dir + QStringLiteral("VkRadio_UnChecked.png")));
        r->SetCheckedPixmap(QPixmap(dir + QStringLiteral("VkRadio_Checked.png")));
    }
}

// exec() runs its own event loop and returns once the box is closed. The callers then leave
// without having called the camera.
void VkDsjConfig::Warn(const char *key)
{
    VkMessageBox box(this, T(key), T("T_notice"), false);
    box.exec();
}

void VkDsjConfig::SetStatus(const char *key)
{
    m_status->setText(T(key));
}

// Only hides: the same dialog is used for the next opening, where showEvent resets the fields.
void VkDsjConfig::OnBtnClose()
{
    hide();
}

// Accepts either the station's own camera password, unchecked, or exactly six digits. A refused
// entry brings up a box and the camera is not called; an accepted one ends in a status message.
void VkDsjConfig::OnBtnModifypwd()
{
    const QString pwd = stripped(m_pwd->text());
    // The station's own login password may be given back to a camera as it is.
    if (pwd != VkSessionMgr::GetUsbCameraPassword()) {
        // Counted after the spaces are gone: "123 456" passes as six, "12345" does not.
        if (pwd.size() != 6) {
            Warn("Msg_pwdlength");
            return;
        }
        // Compared with '0' and '9' directly because QChar::isDigit would also accept the digits
        // of other scripts.
        for (const QChar c : pwd) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                Warn("T_PWDNumsEqualsSix");
                return;
            }
        }
    }
    const std::u16string text = u16(pwd);
    SetStatus(DSJ_SetPwd(m_devNo, text.c_str()) == 0 ? "Msg_SetPasswdSucceed" : "Msg_SetPasswdFailed");
}

// Takes 1 to 15 characters out of ASCII letters, digits, '_' and '@', and sends them in upper
// case: "cam_01" goes to the camera as "CAM_01". The field itself keeps what was typed.
void VkDsjConfig::OnBtnsetdevid()
{
    QString id = stripped(m_id->text());
    if (id.isEmpty() || id.size() > 15) {
        Warn("Msg_DevidLenthErr");
        return;
    }
    for (const QChar c : id) {
        const char l = c.toLatin1();
        // toLatin1 gives 0 for a character outside Latin-1, and the 0x80 bound keeps out accented
        // Latin-1 letters whether char is signed or not.
        const bool ok = c.unicode() < 0x80 && (l == '_' || l == '@' || (l >= 'a' && l <= 'z') ||
                                                (l >= 'A' && l <= 'Z') || (l >= '0' && l <= '9'));
        if (!ok) {
            Warn("Msg_Devidillegal");
            return;
        }
    }
    // Done after the check: with only ASCII left, upper-casing cannot lengthen the text, as it
    // would by turning "ß" into "SS".
    id = id.toUpper();
    const std::u16string text = u16(id);
    SetStatus(DSJ_SetID(m_devNo, text.c_str()) == 0 ? "Msg_SetSNSucceed" : "Msg_SetSNFailed");
}

void VkDsjConfig::OnBtnGetDeviceSN()
{
    char16_t sn[kTextUnits] = {};
    if (DSJ_GetSN(m_devNo, sn) == 0) {
        // fromUtf16 without a length reads up to a zero, so the last unit is forced to 0 to keep
        // it inside the buffer even when the answer fills it.
        sn[kTextUnits - 1] = 0;
        m_serial->setText(QString::fromUtf16(sn));
        SetStatus("Msg_SucceedGetSN");
    } else {
        SetStatus("Msg_FailedGetSN");
    }
}

// Sends the time chosen in the selector, not the present time. A year out of range is reported in
// the status line without a box, and the camera is not called.
void VkDsjConfig::OnBtnsettime()
{
    const QDateTime t = m_time->GetDateTime();
    // Filled by position, so the order year, month, day, hour, minute, second has to match the
    // library's structure.
    const DSJ_Time clock{t.date().year(), t.date().month(), t.date().day(),
                         t.time().hour(), t.time().minute(), t.time().second()};
    // Both limits are allowed: 2008 and 2037 pass, 2007 and 2038 are refused.
    if (clock.year < 2008 || clock.year > 2037) {
        SetStatus("Msg_SetTimeYearErr");
        return;
    }
    SetStatus(DSJ_SetTime(m_devNo, &clock) == 0 ? "Msg_SetTimeSucceed" : "Msg_SetTimeFailed");
}

void VkDsjConfig::EndSession()
{
    m_serial->clear();
    m_shownDevNo = 0;
}

// Brings the dialog in line with m_devNo at each opening. The ID is read afresh, while the serial
// survives if the same camera is opened again: after camera 3, reopening 3 keeps it and opening 5
// clears it.
void VkDsjConfig::showEvent(QShowEvent *e)
{
    for (GlowEdit *edit : {m_pwd, m_platformId, m_serverIp, m_remotePort, m_localPort, m_vpn, m_authMode, m_dialNum,
                           m_user, m_dialPwd, m_status})
        edit->clear();
    m_platform->setChecked(false);
    // The clock to set starts at the time of this opening, not of the dialog's construction.
    m_time->SetDateTime(QDateTime::currentDateTime());
    // A serial read from another camera is not this one's.
    if (m_devNo != m_shownDevNo)
        m_serial->clear();
    // Stored only after the comparison above, which would otherwise find the two numbers equal
    // each time.
    m_shownDevNo = m_devNo;
    RetranslateButtons();

    // Zeroed because the call's result is not looked at: if nothing is written, the ID field
    // simply becomes empty.
    char16_t id[kTextUnits] = {};
    DSJ_GetID(m_devNo, id);
    id[kTextUnits - 1] = 0;
    m_id->setText(QString::fromUtf16(id));

    int value = -1;
    if (DSJ_GetAutodial(m_devNo, value) == 0) {
        m_autoDialValue = value;
        // Both unticked needs the group's exclusivity off for a moment.
        m_autoDial->setExclusive(false);
        // 0 ticks the first choice and 1 the second; any other value, such as 2, leaves both
        // clear.
        m_dialStart->setChecked(value == 0);
        m_dialStop->setChecked(value == 1);
        m_autoDial->setExclusive(true);
    }
    if (m_capability == 1)
        m_getSn->setEnabled(false);
    else if (m_capability == 2)
        m_getSn->setEnabled(true);
    QDialog::showEvent(e);
    // A spontaneous show comes from the window system, for instance when a minimised window is
    // restored; the dialog then stays where the user had it.
    if (!e->spontaneous())
        VkCentreOverOwner(this);
}

void VkDsjConfig::resizeEvent(QResizeEvent *)
{
    const int w = width();
    m_close->setGeometry(w - 36, 10, 30, 30);
    m_pwd->setGeometry(100, 60, 120, 30);
    m_pwdConfirm->setGeometry(260, 60, 80, 30);
    m_pwdModify->setGeometry(440, 60, 80, 30);
    m_id->setGeometry(100, 100, 120, 30);
    m_setId->setGeometry(440, 100, 80, 30);
    m_serial->setGeometry(100, 140, 120, 30);
    m_getSn->setGeometry(440, 140, 80, 30);
    m_time->setGeometry(100, 180, 180, 30);
    m_setTime->setGeometry(440, 180, 80, 30);
    m_dialStart->setGeometry(100, 225, 80, 22);
    // Clear of the first one's box (at 170 the two overlapped and their words met).
    m_dialStop->setGeometry(190, 225, 80, 22);
    m_dialGet->setGeometry(320, 220, 80, 30);
    m_dialSet->setGeometry(440, 220, 80, 30);
    m_platform->setGeometry(40, 280, 40, 30);
    m_serverIp->setGeometry(150, 280, 140, 30);
    m_platformGet->setGeometry(440, 290, 80, 30);
    m_platformId->setGeometry(100, 330, 120, 30);
    m_platformSet->setGeometry(440, 350, 80, 30);
    m_remotePort->setGeometry(110, 380, 70, 30);
    m_localPort->setGeometry(270, 380, 70, 30);
    // The five rows fall at 440, 480, 520, 560 and 600, level with the painted "VPN" and the last
    // four entries of kLabels.
    int y = 440;
    for (GlowEdit *e : {m_vpn, m_authMode, m_dialNum, m_user, m_dialPwd}) {
        e->setGeometry(120, y, 127, 30);
        y += 40;
    }
    m_netGet->setGeometry(440, 470, 80, 30);
    m_netSet->setGeometry(440, 530, 80, 30);
    m_reboot->setGeometry(440, 590, 80, 30);
    m_format->setGeometry(20, 640, 80, 30);
    m_status->setGeometry(20, 650, 480, 40);
}

// Paints from back to front: frame, white body, title, then the texts. The pen is white for the
// border and title and has to turn black before anything is written on the white body.
void VkDsjConfig::paintEvent(QPaintEvent *)
{
    const int w = width(), h = height();
    QPainter p(this);
    const QColor band(83, 105, 119);
    p.fillRect(0, 0, w, 50, band);
    p.fillRect(0, 50, 8, h - 50, band);
    p.fillRect(w - 8, 50, 8, h - 50, band);
    p.fillRect(8, h - 8, w - 16, 8, band);
    p.fillRect(8, 50, w - 16, h - 58, Qt::white);
    p.setPen(Qt::white);
    // A one-pixel outline reaches one pixel beyond the given width and height, hence the - 1 to
    // keep it inside.
    p.drawRect(0, 0, w - 1, h - 1);
    if (!m_logo.isNull())
        p.drawPixmap(QRect(24, 16, 28, 28), m_logo);
    QFont title = p.font();
    title.setPixelSize(20);
    p.setFont(title);
    // Named for the camera, apart from the station's own settings.
    p.drawText(QRect(62, 12, w - 62 - 46, 36), Qt::AlignLeft | Qt::AlignVCenter, T("T_DSJConfig"));

    QFont small = p.font();
    small.setPixelSize(12);
    p.setFont(small);
    p.setPen(Qt::black);
    for (const PaintedText &t : kLabels)
        p.drawText(QRect(t.x, t.y, t.w, 30), Qt::AlignLeft | Qt::AlignVCenter, T(t.key));
    p.drawText(QRect(20, 440, 100, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("VPN"));
    p.drawText(QRect(120, 280, 30, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("IP"));
    p.drawText(QRect(230, 100, 200, 30), Qt::AlignLeft | Qt::AlignVCenter,
               T(m_capability == 2 ? "T_LenLessfifteen" : "T_LenLessEight"));
    for (const PaintedText &t : kHints)
        p.drawText(QRect(t.x, t.y, t.w, 30), Qt::AlignLeft | Qt::AlignVCenter, T(t.key));
    p.drawText(QRect(350, 380, 120, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("(1024-65535)"));
    // Starts from the 12-pixel font, so the section titles differ from the labels only in weight.
    QFont section = small;
    section.setBold(true);
    p.setFont(section);
    p.drawText(QRect(20, 250, 300, 30), Qt::AlignLeft | Qt::AlignVCenter, T("T_PlatformConnect"));
    p.drawText(QRect(20, 410, 300, 30), Qt::AlignLeft | Qt::AlignVCenter, T("T_NetConnect"));
}
