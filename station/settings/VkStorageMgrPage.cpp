/*
 * Shows the station's storage and upload settings and writes them back to the session. Each time
 * the page is shown, the stored values are read into m_saved and from there into the fields. OK
 * checks the fields in turn and stops at the first bad one; when all pass, it logs the differences
 * from m_saved, stores the new values and makes them the new m_saved. Cancel puts m_saved back
 * into the fields. Three fields are hidden but still carry their stored values through a save.
 */
#include "VkStorageMgrPage.h"

#include "VkAddLog.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"
#include "VkSettingsUi.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIntValidator>
#include <QPainter>
#include <QRegularExpressionValidator>

namespace {

QString T(const char *key) { return GetLanguageText(QLatin1String(key)); }

// The operation log's months that the page accepts.
constexpr int kMinLogMonths = 3;
constexpr int kMaxLogMonths = 12;

// The position in this array is the combo box index and the stored upload value, so the order must
// not change.
const char *const kUploadKeys[3] = {"Msg_notupload", "Msg_keypointupload", "Msg_allupload"};

// Decimal number at the start of the text, 0 when it does not start with digits.
int LeadingNumber(const QString &text)
{
    // The bound on n stops the loop after nine significant digits, so the sum cannot overflow an
    // int: "12ab" gives 12, and ten nines give 999999999.
    int n = 0, i = 0;
    while (i < text.size() && text.at(i).isDigit() && n < 100000000)
        n = n * 10 + text.at(i++).digitValue();
    return n;
}

// One entry of the save-path list in the form it is stored: single slashes, final "/".
QString FolderKey(QString folder)
{
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // One pass only halves a run of slashes, so it repeats until none is left: "a////b" becomes
    // "a//b", then "a/b".
    while (folder.contains(QLatin1String("//")))
        folder.replace(QLatin1String("//"), QLatin1String("/"));
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

// One caption, drawn by paintEvent at x 20 and 30 pixels high.
struct LabelRow {
    int y, width;
    const char *key;
};
// The y values repeat those of the fields made in the constructor, 40 pixels apart, so moving a
// field means moving its row here too.
const LabelRow kLabels[] = {
    {10, 180, "T_dloadpath"},        {50, 180, "T_fulltocover"},    {90, 180, "T_logsavemonths"},
    {130, 190, "T_stationaddr"},     {170, 180, "T_stationnumber"}, {210, 180, "T_uploadchoice"},
    {250, 180, "T_uploadstarttime"}, {290, 180, "T_upcldstrgaddr"}, {330, 180, "T_upcldstrgport"},
    {370, 180, "T_upcldstrguser"},   {410, 185, "T_upcldstrgpwd"},  {450, 185, "T_simuser"},
    {490, 185, "T_simpwd"},
};

} // namespace

// Builds the fields, validators and buttons as children of the page, which deletes them with
// itself. The session is only kept as a pointer and must outlive its use here. No stored value is
// read yet; that waits for showEvent.
VkStorageMgrPage::VkStorageMgrPage(QWidget *parent, VkSessionMgr *session) : QWidget(parent), m_session(session)
{
    m_savePath = NewEdit(210, 10, 530, 32767);
    m_overWrite = new VkCheckBox(this);
    m_overWrite->setGeometry(208, 50, 120, 30);
    m_logMonths = NewEdit(210, 90, 200, 2);
    m_svrIp = NewEdit(210, 130, 200, 32767);
    m_station = NewEdit(210, 170, 200, 31);
    m_upload = new Combo(this);
    m_upload->setGeometry(210, 210, 200, 30);
    m_timeFrom = NewEdit(210, 250, 200, 2);
    m_timeTo = NewEdit(390, 250, 200, 2);
    // Hidden, yet ShowValues fills it and OnBtnOk stores it again, so the end hour survives a
    // save.
    m_timeTo->hide();
    m_cloudIp = NewEdit(210, 290, 200, 32767);
    m_cloudPort = NewEdit(210, 330, 200, 5);
    m_cloudUser = NewEdit(210, 370, 200, 32);
    m_securityKey = NewEdit(430, 370, 200, 16);
    m_securityKey->setEchoMode(QLineEdit::Password);
    // Hidden in the same way: its text is what OnBtnOk hands to SetSecurityKey, so it must stay
    // filled.
    m_securityKey->hide();
    m_cloudPwd = NewEdit(210, 410, 200, 32);
    m_cloudPwd->setEchoMode(QLineEdit::Password);
    // The simulator's account takes at most 16 bytes of each.
    m_simUser = NewEdit(210, 450, 200, 16);
    m_simPwd = NewEdit(210, 490, 200, 16);
    m_simPwd->setEchoMode(QLineEdit::Password);
    m_convert = new VkCheckBox(this);
    m_convert->setGeometry(208, 530, 120, 30);
    m_convert->hide();

    // InRange asks this validator, so its bounds decide what OK accepts. SetRange gets the same
    // pair, and the two have to stay equal.
    m_logMonths->setValidator(new QIntValidator(kMinLogMonths, kMaxLogMonths, this));
    m_logMonths->SetRange(kMinLogMonths, kMaxLogMonths);
    for (VkLineEdit *hour : {m_timeFrom, m_timeTo}) {
        hour->setValidator(new QIntValidator(0, 23, this));
        hour->SetRange(0, 23);
    }
    m_cloudPort->setValidator(new QIntValidator(0, 65535, this));
    m_cloudPort->SetRange(0, 65535);
    m_cloudIp->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral(
            "((2[0-4]\\d|25[0-5]|[01]?\\d\\d?)\\.){3}(2[0-4]\\d|25[0-4]|[01]?\\d\\d?)")),
        this));
    // One validator object can serve four fields because a line edit does not own its validator.
    auto *account = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[a-zA-Z0-9]+$")), this);
    m_cloudUser->setValidator(account);
    m_cloudPwd->setValidator(account);
    m_simUser->setValidator(account);
    m_simPwd->setValidator(account);

    m_chooser = new Button(this);
    m_ok = new Button(this);
    m_cancel = new Button(this);
    for (Button *b : {m_chooser, m_ok, m_cancel})
        b->SetTextColor(0x00FFFFFF);
    m_chooser->setText(T("T_select"));
    m_ok->setText(T("Btn_ok"));
    m_cancel->setText(T("Btn_cancel"));
    for (const char *key : kUploadKeys)
        m_upload->SetItems({T(key)});

    connect(m_chooser, &QPushButton::clicked, this, &VkStorageMgrPage::OnBtnFileChooser);
    connect(m_ok, &QPushButton::clicked, this, &VkStorageMgrPage::OnBtnOk);
    connect(m_cancel, &QPushButton::clicked, this, &VkStorageMgrPage::OnBtnCancel);
}

// Makes a child field 30 pixels high, like the caption rectangles. A maxLength of 32767 is Qt's
// own default, so those fields have no tighter limit.
VkLineEdit *VkStorageMgrPage::NewEdit(int x, int y, int width, int maxLength)
{
    auto *e = new VkLineEdit(this);
    e->SetTextColor(Qt::black);
    e->setMaxLength(maxLength);
    e->setGeometry(x, y, width, 30);
    return e;
}

// File names are appended to skin directly, so it must end with its separator.
void VkStorageMgrPage::SetSkinPath(const QString &skin)
{
    const QPixmap path(skin + QStringLiteral("VkSetting_EditLine_StoragePath.png"));
    m_savePath->SetNormalPixmap(path);
    m_savePath->SetDownPixmap(path);
    const QPixmap normal(skin + QStringLiteral("VkSetting_Editline_Normal.png"));
    const QPixmap down(skin + QStringLiteral("VkSetting_Editline_Down.png"));
    for (VkLineEdit *e : {m_logMonths, m_svrIp, m_station, m_timeFrom, m_timeTo, m_cloudIp, m_cloudPort, m_cloudUser,
                          m_securityKey, m_cloudPwd, m_simUser, m_simPwd}) {
        e->SetNormalPixmap(normal);
        e->SetDownPixmap(down);
    }
    for (Button *b : {m_chooser, m_ok, m_cancel}) {
        // The chooser's picture has the size that resizeEvent gives the button; the two others are
        // narrower.
        const QSize size = b == m_chooser ? QSize(140, 30) : QSize(90, 30);
        b->SetNormalPixmap(VkSettingsSkin(skin, "VkSetting_BtnCommen_Normal.png", size, false));
        b->SetDownPixmap(VkSettingsSkin(skin, "VkSetting_BtnCommen_Down.png", size, true));
    }
    for (VkCheckBox *box : {m_overWrite, m_convert}) {
        box->SetUncheckedPixmap(QPixmap(skin + QStringLiteral("VkCheckBox_Normal.png")));
        box->SetCheckedPixmap(QPixmap(skin + QStringLiteral("VkCheckBox_Checked.png")));
    }
    m_upload->SetSkinPath(skin);
    update();
}

// ---------------------------------------------------------------- checks

bool VkStorageMgrPage::IsFourPartAddress(const QString &address)
{
    // Empty parts are kept by the split, so "10.1.1." still counts four and fails on its empty
    // last part, while "10.1.1" has three and stops here.
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    // The conversion clears ok for text such as "host", so only a number can lead the address.
    bool ok = false;
    const qlonglong first = parts[0].toLongLong(&ok, 10);
    return ok && first != 0 && !parts[1].isEmpty() && !parts[2].isEmpty() && !parts[3].isEmpty();
}

QString VkStorageMgrPage::NormalizeSavePath(QString path)
{
    // Each replace is a single pass, so slash runs are folded from long to short:
    // "/data///a/;;/b/;" becomes "/data/a/;/b/".
    path.replace(QLatin1String(";;"), QLatin1String(";"));
    path.replace(QLatin1String("\\\\"), QLatin1String("/"));
    path.replace(QLatin1String("\\"), QLatin1String("/"));
    path.replace(QLatin1String("////"), QLatin1String("/"));
    path.replace(QLatin1String("///"), QLatin1String("/"));
    path.replace(QLatin1String("//"), QLatin1String("/"));
    // Only the separator is dropped. No closing slash is added to a folder, and OnBtnOk refuses an
    // entry without one.
    if (path.endsWith(QLatin1Char(';')))
        path.chop(1);
    return path;
}

// A number field's text is within its validator's bounds (the field itself lets a user
// type out-of-range digits, such as 99 in an hour field, while editing).
bool VkStorageMgrPage::InRange(const VkLineEdit *edit) const
{
    // The validator takes its text by non-const reference and may change it, hence the copy.
    QString text = edit->text();
    // LeadingNumber later turns an empty text into 0, so an empty hour or port is stored as 0.
    if (text.isEmpty())
        return true;
    int pos = 0;
    return edit->validator()->validate(text, pos) == QValidator::Acceptable;
}

// A negative index means that nothing is selected; the last stored choice then stands, so OK does
// not store -1.
int VkStorageMgrPage::UploadIndex() const
{
    const int index = m_upload->GetCurrentIndex();
    return index >= 0 ? index : m_saved.upload;
}

// ---------------------------------------------------------------- folder chooser

void VkStorageMgrPage::OnBtnFileChooser()
{
    const QString current = m_savePath->text();
    // An empty answer leaves the field as it is.
    const QString chosen = VkSettingsFolderChooser()(this, T("Msg_storagepath"));
    if (chosen.isEmpty())
        return;
    // Folders are compared as whole entries and with their case: on this system
    // "/data/Rec" and "/data/rec" are two folders, and "/data/a" is not part of "/data/ab".
    const QString key = FolderKey(chosen);
    // Both sides go through FolderKey, so "/data/a" is found in "/data/b/;/data/a/" and not added
    // twice.
    for (const QString &entry : current.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (FolderKey(entry) == key)
            return;
    }
    if (!QDir::isAbsolutePath(chosen))
        return;
    // "/data/a" becomes "/data/a/", while "/data/a/" first gets a second slash and then loses it
    // again. OnBtnOk asks for the closing slash.
    QString folder = chosen + QLatin1Char('/');
    folder.replace(QLatin1String("//"), QLatin1String("/"));
    // Only a definite denial stops here; any other probe result lets the folder in.
    if (VkProbeFolderWrite(folder) == VkWriteProbe::Denied) {
        VkSettingsNotice(this, T("Msg_nopritowrite"));
        return;
    }
    // Only the field changes; the session learns of the folder when OK is pressed.
    m_savePath->setText(current.isEmpty() ? folder : current + QLatin1Char(';') + folder);
}

// ---------------------------------------------------------------- OK and Cancel

void VkStorageMgrPage::OnBtnOk()
{
    // Where recordings go and whom the station trusts with them is the administrator's to say;
    // anyone may look.
    if (!(m_session->GetUserRights(m_session->GetCurrentUser()) & VkSessionMgr::RightAddDelUser)) {
        VkSettingsNotice(this, T("Msg_nopermission"));
        return;
    }
    // Read once, so the log, the session and m_saved all get the same choice.
    const int upload = UploadIndex();
    if (m_savePath->text().isEmpty()) {
        VkSettingsNotice(this, T("Msg_chossavepath"));
        return;
    }
    // InRange lets an empty field pass, so the months need their own test for it.
    if (m_logMonths->text().isEmpty() || !InRange(m_logMonths)) {
        VkSettingsNotice(this, T("Msg_inputlogsavemonth"));
        return;
    }
    // An empty address: the station works without a platform.
    if (!m_svrIp->text().isEmpty() && !IsFourPartAddress(m_svrIp->text())) {
        VkSettingsNotice(this, T("Msg_SvrIpErr"));
        return;
    }
    // The form of the cloud address matters only when something is to be uploaded: with choice 0,
    // or with no address at all, it is not checked.
    const QString cloudIp = m_cloudIp->text();
    if (!IsFourPartAddress(cloudIp) && upload != 0 && !cloudIp.isEmpty()) {
        VkSettingsNotice(this, T("Msg_CloudIpErr"));
        return;
    }
    if (!InRange(m_timeFrom)) {
        VkSettingsNotice(this, T("Msg_uploadhourerr"));
        return;
    }
    if (!InRange(m_cloudPort)) {
        VkSettingsNotice(this, T("Msg_CloudPortErr"));
        return;
    }

    // Normalised before the check, so the folders tested below are exactly the text that gets
    // stored.
    const QString path = NormalizeSavePath(m_savePath->text());
    // Each entry must pass on its own, and the first bad one ends the save before anything has
    // been written to the session. An empty entry is not absolute, so it fails too.
    for (const QString &folder : path.split(QLatin1Char(';'))) {
        // Save folders are absolute: the record database and the simulator rely on it.
        if (QDir::isAbsolutePath(folder) && folder.endsWith(QLatin1Char('/')) && QFileInfo(folder).isDir())
            continue;
        // The folder is cut one character at a time until it fits 200 pixels in the label font;
        // the dots come on top of that.
        const QFontMetrics fm(QApplication::font("QLabel"));
        QString shown = folder;
        bool shortened = false;
        while (!shown.isEmpty() && fm.horizontalAdvance(shown) > 200) {
            shown.chop(1);
            shortened = true;
        }
        if (shortened)
            shown += QLatin1String("...");
        VkSettingsNotice(this, QStringLiteral("%1%2").arg(T("Msg_pathwrong"), shown));
        return;
    }
    m_savePath->setText(path);

    const int logMonths = LeadingNumber(m_logMonths->text());
    const int cloudPort = LeadingNumber(m_cloudPort->text());
    const int timeFrom = LeadingNumber(m_timeFrom->text());
    const int timeTo = LeadingNumber(m_timeTo->text());
    // Must run before m_saved is updated below, because the log row is built from the differences
    // between the two.
    LogChanges(path, upload, logMonths, cloudIp, cloudPort, timeFrom);
    m_session->SetSavePath(path);
    m_session->SetOverWrite(m_overWrite->isChecked());
    // The store reports this flag as off whatever it holds: write it only when the box was
    // changed, so that saving the page keeps the stored value.
    if (m_convert->isChecked() != m_saved.ifConvert)
        m_session->SetIfConvert(m_convert->isChecked());
    // The station number is passed along with the platform address; showEvent reads it back
    // through GetSvrPort.
    m_session->SetSvrAddress(m_svrIp->text(), m_station->text());
    m_session->SetAutoUpload(upload);
    m_session->SetSecurityKey(m_securityKey->text());
    m_session->SetLogDuration(logMonths);
    m_session->SetCloudInfo(cloudIp, cloudPort, m_cloudUser->text(), m_cloudPwd->text());
    m_saved.cloudIp = cloudIp;
    m_saved.cloudPort = cloudPort;
    m_saved.cloudUser = m_cloudUser->text();
    m_saved.cloudPwd = m_cloudPwd->text();
    m_session->SetSimulatorAccount(m_simUser->text(), m_simPwd->text());
    m_saved.simUser = m_simUser->text();
    m_saved.simPwd = m_simPwd->text();

    // Compared before m_saved.savePath is replaced, and emitted after SetSavePath, so a directly
    // connected slot runs with the new path already handed to the session.
    if (path != m_saved.savePath)
        emit UpdateStorageStatus();

    // From here on m_saved matches what was stored, so Cancel returns to this state and a second
    // OK logs no change.
    m_saved.savePath = path;
    m_saved.overWrite = m_overWrite->isChecked();
    m_saved.ifConvert = m_convert->isChecked();
    m_saved.svrIp = m_svrIp->text();
    m_saved.securityKey = m_securityKey->text();
    m_saved.svrPort = m_station->text();
    m_saved.timeFrom = timeFrom;
    m_saved.timeTo = timeTo;
    m_saved.logMonths = logMonths;
    m_saved.upload = upload;
    m_session->SetTimeRange(timeFrom, timeTo);
    VkSettingsNotice(this, T("Msg_setsucceed"));
}

// One operation-log row naming each setting that OK changes, with its new value; passwords by
// name only. The save folders come last: the log shows paths as written.
void VkStorageMgrPage::LogChanges(const QString &path, int upload, int logMonths, const QString &cloudIp,
                                  int cloudPort, int timeFrom)
{
    const Values &was = m_saved;
    QStringList changed;
    // A null value means that it must not be written out: the entry is then the label alone, as
    // for the two passwords.
    auto note = [&changed](bool differs, const char *label, const QString &value) {
        if (differs)
            changed << (value.isNull() ? T(label) : QStringLiteral("%1: %2").arg(T(label), value));
    };
    note(m_overWrite->isChecked() != was.overWrite, "T_fulltocover", QString::number(m_overWrite->isChecked()));
    note(logMonths != was.logMonths, "T_logsavemonths", QString::number(logMonths));
    note(m_svrIp->text() != was.svrIp, "T_stationaddr", m_svrIp->text());
    note(m_station->text() != was.svrPort, "T_stationnumber", m_station->text());
    // The bound keeps the index inside the three keys: a value of 5 would be named by the last
    // one.
    note(upload != was.upload, "T_uploadchoice", T(kUploadKeys[qBound(0, upload, 2)]));
    note(timeFrom != was.timeFrom, "T_uploadstarttime", QString::number(timeFrom));
    note(cloudIp != was.cloudIp, "T_upcldstrgaddr", cloudIp);
    note(cloudPort != was.cloudPort, "T_upcldstrgport", QString::number(cloudPort));
    note(m_cloudUser->text() != was.cloudUser, "T_upcldstrguser", m_cloudUser->text());
    note(m_cloudPwd->text() != was.cloudPwd, "T_upcldstrgpwd", QString());
    note(m_simUser->text() != was.simUser, "T_simuser", m_simUser->text());
    note(m_simPwd->text() != was.simPwd, "T_simpwd", QString());
    note(path != was.savePath, "T_dloadpath", path);
    changed.removeDuplicates();
    // With nothing changed, no row is written.
    if (!changed.isEmpty())
        AddLog(T("T_logcofsave"), changed.join(QStringLiteral("; ")), m_session->GetCurrentUser());
}

// Fills the hidden fields as well, because OnBtnOk reads them too. Neither m_saved nor the session
// is touched.
void VkStorageMgrPage::ShowValues(const Values &v)
{
    m_savePath->setText(v.savePath);
    m_overWrite->setChecked(v.overWrite);
    m_convert->setChecked(v.ifConvert);
    m_svrIp->setText(v.svrIp);
    m_station->setText(v.svrPort);
    m_timeFrom->setText(QStringLiteral("%1").arg(v.timeFrom));
    m_timeTo->setText(QStringLiteral("%1").arg(v.timeTo));
    m_upload->SetCurrentIndex(v.upload);
    m_securityKey->setText(v.securityKey);
    m_logMonths->setText(QStringLiteral("%1").arg(v.logMonths));
    m_cloudIp->setText(v.cloudIp);
    m_cloudPort->setText(QStringLiteral("%1").arg(v.cloudPort));
    m_cloudUser->setText(v.cloudUser);
    m_cloudPwd->setText(v.cloudPwd);
    m_simUser->setText(v.simUser);
    m_simPwd->setText(v.simPwd);
}

// Edits live only in the fields until OK, so there is nothing to undo in the session.
void VkStorageMgrPage::OnBtnCancel()
{
    ShowValues(m_saved);
}

// ---------------------------------------------------------------- events

void VkStorageMgrPage::showEvent(QShowEvent *e)
{
    // The captions are fetched again at each showing, so a language changed in the meantime is
    // picked up.
    m_ok->setText(T("Btn_ok"));
    m_cancel->setText(T("Btn_cancel"));
    m_chooser->setText(T("T_select"));
    // The list is refilled before ShowValues selects the stored index, which needs the items to be
    // there.
    m_upload->Clear();
    for (const char *key : kUploadKeys)
        m_upload->SetItems({T(key)});

    Values v;
    v.savePath = m_session->GetSavePath();
    v.svrIp = m_session->GetSvrIp();
    v.svrPort = m_session->GetSvrPort();
    v.timeFrom = m_session->GetTimeFrom();
    v.timeTo = m_session->GetTimeTo();
    v.upload = m_session->GetAutoUpload();
    v.securityKey = m_session->GetSecurityKey();
    // The store keeps a month at least, this page asks for 3 to 12: a stored value outside is
    // shown (and saved by OK) as the nearest one the page accepts, so the page saves as shown.
    v.logMonths = qBound(kMinLogMonths, VkSessionMgr::GetLogDuration(), kMaxLogMonths);
    v.overWrite = m_session->GetOverWrite();
    v.ifConvert = m_session->GetIfConvert();
    m_session->GetCloudInfo(v.cloudIp, v.cloudPort, v.cloudUser, v.cloudPwd);
    m_session->GetSimulatorAccount(v.simUser, v.simPwd);
    // Edits not confirmed by OK are lost here, since the fields and m_saved both start again from
    // the session.
    m_saved = v;
    ShowValues(v);
    QWidget::showEvent(e);
}

// The path field starts at 210 and ends 10 pixels before the chooser, which sits 155 from the
// right edge. At width 800 it gets 800 - 375 = 425 pixels; at 1000 it stays at 530.
void VkStorageMgrPage::resizeEvent(QResizeEvent *e)
{
    const int w = width(), h = height();
    m_chooser->setGeometry(w - 155, 10, 140, 30);
    // The path field stops short of the chooser button on a narrow page.
    m_savePath->resize(qBound(100, w - 155 - 10 - 210, 530), 30);
    VkPlaceOkCancel(m_ok, m_cancel, w, h);
    QWidget::resizeEvent(e);
}

// The captions are painted text, not widgets, and are looked up at each paint.
void VkStorageMgrPage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int w = width(), h = height();
    VkPaintPageBody(p, w, h);
    for (const LabelRow &row : kLabels)
        p.drawText(QRect(20, row.y, row.width, 30), Qt::AlignLeft | Qt::AlignVCenter, T(row.key));
}
