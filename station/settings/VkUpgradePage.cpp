/*
 * Lets the user upgrade the selected camera by hand, and shows and logs how upgrades end.
 * DealDevChangeMsg copies the camera's data into the page, OnSelectFile takes the package, and
 * OnUpgrade checks both and starts one of three paths by m_kind: 0 the network library, 1 the USB
 * library, 2 a file copy to the camera's disk. Library progress finds its entry in m_running under
 * m_tableLock and travels by the NotifyUpgradePos signal to OnUpgradeProgress, while copies end in
 * OnCopyFileRet with their entry from m_copies. An entry has to be stored before its upgrade
 * starts, since progress without one is dropped. Entries carry their own serial and versions, so
 * an upgrade goes on and is logged correctly after another camera is selected.
 */
#include "VkUpgradePage.h"

#include "VkAddLog.h"
#include "VkButtons.h"
#include "VkChoosers.h"
#include "VkCopyFileThread.h"
#include "VkDevLibs.h"
#include "VkDeviceItem.h"
#include "VkDevicePanel.h"
#include "VkLanguage.h"
#include "VkLineEdit.h"
#include "VkSessionMgr.h"
#include "VkSettingsUi.h"
#include "VkSliderBar.h"
#include "VkTrace.h"
#include "VkUpdateThread.h"
#include "VkWrappers.h"

#include <QDebug>
#include <QFile>
#include <QLabel>
#include <QPainter>

#include <climits>

namespace {

QString T(const char *key) { return GetLanguageText(QLatin1String(key)); }

// The tag only carries the colour, so the label that shows this must be set to rich text, as the
// constructor does.
QString Red(const QString &body) { return QStringLiteral("<a  style=\"color:#FF0000\">%1</a>").arg(body); }

// R2 to R5 differ in where spaces go: R3 and R5 put them around the serial, R4 joins its parts
// directly, so there the translated texts must bring their own.
QString R2(const char *a, const char *b) { return Red(T(a) + T(b)); }
QString R3(const char *a, const QString &serial, const char *c) { return Red(T(a) + QLatin1Char(' ') + serial + QLatin1Char(' ') + T(c)); }
QString R4(const char *a, const char *b, const QString &serial, const char *d) { return Red(T(a) + T(b) + serial + T(d)); }
QString R5(const QString &serial, const char *c, const char *d)
{
    return Red(T("T_device") + QLatin1Char(' ') + serial + QLatin1Char(' ') + T(c) + T(d));
}

// Qt has no translation of these two: the station's texts have them.
QString DefaultChoose(QWidget *parent)
{
    return VkChooseFile(parent, QStringLiteral("upgrade package"), T("T_openfile"),
                        T("T_systemimage") + QStringLiteral(" (*.zip *.bin *.rar)"));
}

// A function-local static, so the chooser is built on first use and shared by the pages of the
// process.
VkUpgradePage::FileChooser &Chooser()
{
    static VkUpgradePage::FileChooser chooser = DefaultChoose;
    return chooser;
}

// Copies the text into a string of its own, so the pointer from c_str() stays good only as long as
// that copy, which for a temporary argument means until the call returns.
std::u16string U16(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

} // namespace

void VkUpgradePage::SetFileChooser(FileChooser chooser)
{
    // An empty function puts the default dialog back; stored as it is, it would throw when
    // OnSelectFile calls it.
    Chooser() = chooser ? std::move(chooser) : FileChooser(DefaultChoose);
}

QString VkUpgradePage::UpgradeVersionOf(const QString &path)
{
    // Without a slash lastIndexOf gives -1, so mid(0) takes the whole string as the file name.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty())
        return QString();
    // A name of three characters or fewer stays whole.
    QString version = name.size() < 4 ? name : name.left(name.size() - 4);
    // "full_blaze-ota-1.2.3.zip" first loses its last four characters, then the prefix, which
    // leaves "1.2.3". The prefix is matched in any case.
    if (name.startsWith(QLatin1String("full_blaze-ota-"), Qt::CaseInsensitive)) {
        version.remove(QStringLiteral("full_blaze-ota-"), Qt::CaseInsensitive);
    } else {
        const int at = name.indexOf(QLatin1String("A7LS35_V"));
        // The marker is 8 characters long and the cut starts at its 7th offset, so the version
        // keeps the "V": 13 characters from there, or fewer when the name ends earlier.
        if (at >= 0)
            version = name.mid(at + 7, 13);
    }
    return version;
}

VkUpgradePage::VkUpgradePage(QWidget *parent, VkSessionMgr *session)
    : QWidget(parent), m_session(session), m_copy(new VkCopyFileThread)
{
    m_autoBox = new VkCheckBox(this);
    m_autoBox->setCheckable(true);
    m_autoBox->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_select = new Button(this);
    m_upgrade = new Button(this);
    m_select->SetTextColor(0xFFFFFF);
    m_upgrade->SetTextColor(0xFFFFFF);
    m_path = new VkLineEdit(this);
    m_path->SetTextColor(Qt::black);
    // The field is disabled so that a path comes only from the chooser; OnUpgrade reads it back
    // from the field's text.
    m_path->setEnabled(false);
    m_progress = new VkSliderBar(this, 0 /* horizontal */);
    m_progress->SetRange(0, 100);
    m_progress->SetValue(0);
    m_status = new QLabel(this);
    QFont f = m_status->font();
    f.setPixelSize(18);
    f.setBold(false);
    m_status->setFont(f);
    m_status->setTextFormat(Qt::RichText);

    m_upgrade->setText(T("Btn_manualupgrade"));
    m_autoBox->setText(T("T_autoUpgrade"));
    m_select->setText(T("Btn_manualselupgradepacage"));

    connect(m_select, &QPushButton::clicked, this, &VkUpgradePage::OnSelectFile);
    connect(m_upgrade, &QPushButton::clicked, this, &VkUpgradePage::OnUpgrade);
    // An automatic connection: when a library calls back on a thread of its own, the signal is
    // queued and OnUpgradeProgress still runs on the page's thread, where widgets may be touched.
    connect(this, &VkUpgradePage::NotifyUpgradePos, this, &VkUpgradePage::OnUpgradeProgress);
    // The switch upgrades every camera plugged from then on, so it takes the right a manual upgrade
    // takes; a user without it finds the box as it was. A change is told in the operation log.
    connect(m_autoBox, &QPushButton::clicked, this, [this] {
        const QString user = m_session ? m_session->GetCurrentUser() : QString();
        if (!m_session || !(m_session->GetUserRights(user) & VkSessionMgr::RightUpgradeDev)) {
            // The click has already flipped the box by now. It is set back to the mode in force,
            // with its signals held so that nothing takes this for a change by the user.
            const QSignalBlocker quiet(m_autoBox);
            m_autoBox->setChecked(m_autoMode);
            VkSettingsNotice(this, T("Msg_nopermission"));
            return;
        }
        OnBtnChangeStatus();
        AddLog(T("T_logcofsave"), QStringLiteral("%1: %2").arg(T("T_autoUpgrade")).arg(int(m_autoBox->isChecked())), user);
    });
    connect(this, &VkUpgradePage::IfCheckboxEnabled, this, &VkUpgradePage::OnIfCheckboxEnabled);
    connect(m_copy, &VkCopyFileThread::NotifyCopyRet, this, &VkUpgradePage::OnCopyFileRet);

    // setChecked does not emit clicked, so the saved mode is applied by a direct call. That also
    // keeps the permission check and the log entry out of start-up.
    if (m_session && m_session->GetAutoUpgrade()) {
        m_autoBox->setChecked(true);
        OnBtnChangeStatus();
    }
}

// Copying is stopped before its thread object is deleted. The running upgrades hold this page's
// address as callback data, so they are stopped here as well. The table is swapped out first, so
// the library calls are made without the lock that the progress callbacks also take.
VkUpgradePage::~VkUpgradePage()
{
    m_copy->StopCopy();
    delete m_copy;
    QMap<long, VkUpgradeInfo> running;
    {
        QMutexLocker l(&m_tableLock);
        running.swap(m_running);
    }
    for (const VkUpgradeInfo &info : qAsConst(running))
        StopByKind(info);
}

VkPushButton *VkUpgradePage::SelectButton() const { return m_select; }
VkPushButton *VkUpgradePage::UpgradeButton() const { return m_upgrade; }

// Counts network and USB upgrades only; copies to a disk are kept in m_copies.
int VkUpgradePage::RunningCount() const
{
    QMutexLocker l(&m_tableLock);
    return m_running.size();
}

void VkUpgradePage::SetSkinPath(const QString &skin)
{
    // The names are appended directly, so the skin path has to end with its own separator.
    const auto pix = [&skin](const char *name) { return QPixmap(skin + QLatin1String(name)); };
    m_header = pix("VkFile_Search_Bg.png");
    m_path->SetNormalPixmap(pix("VkUpgrade_EditLine_Bg.png"));
    m_select->SetNormalPixmap(pix("VkUpgrade_BtnSelect_Normal.png"));
    m_select->SetDownPixmap(pix("VkUpgrade_BtnSelect_Down.png"));
    m_upgrade->SetNormalPixmap(pix("VkUpgrade_BtnUpgrade_Normal.png"));
    m_upgrade->SetDownPixmap(pix("VkUpgrade_BtnUpgrade_Down.png"));
    m_autoBox->SetUncheckedPixmap(pix("VkCheckBox_Normal.png"));
    m_autoBox->SetCheckedPixmap(pix("VkCheckBox_Checked.png"));
    m_progress->SetBgPixmap(pix("VkUpgrade_Progress_Bg.png"));
    m_progress->SetPercentPixmap(pix("VkUpgrade_Progress_Percent.png"));
    update();
}

// ---------------------------------------------------------------- drawing

void VkUpgradePage::resizeEvent(QResizeEvent *)
{
    // The right-hand parts follow the width: at 1000 the path field covers 41 to 750 and the
    // upgrade button 800 to 950, which keeps a gap of 50 between them. The progress bar has the
    // width of the path field.
    const int w = width();
    m_autoBox->setGeometry(460, 30, 160, 30);
    m_select->setGeometry(460, 61, 204, 38);
    m_path->setGeometry(41, 151, w - 291, 30);
    m_upgrade->setGeometry(w - 200, 151, 150, 30);
    m_progress->setGeometry(41, 209, w - 291, 20);
    // Under the progress bar, beside what the user just pressed (at the page's foot it went
    // unseen on a tall screen).
    m_status->resize(qMax(0, w - 82), 30);
    m_status->move(41, 239);
}

void VkUpgradePage::paintEvent(QPaintEvent *)
{
    // Read again on each paint, so update() is enough to show a version that has changed in the
    // tile.
    if (m_tile)
        m_curVersion = m_tile->GetDevVersion();
    const int w = width(), h = height();
    QPainter p(this);
    p.fillRect(rect(), QColor(QRgb(0xFFFFFF)));
    if (!m_header.isNull())
        p.drawPixmap(QRect(0, 0, w, 109), m_header);
    p.fillRect(QRect(0, 109, w, h - 109), QColor(QRgb(0x83A0AE)));
    QFont f = p.font();
    f.setPixelSize(18);
    p.setFont(f);
    const int align = Qt::AlignLeft | Qt::AlignVCenter;
    p.drawText(QRect(50, 20, 300, 20), align, QStringLiteral("%1ID: %2").arg(T("T_dev"), m_serial));
    p.drawText(QRect(50, 45, 300, 20), align, QStringLiteral("%1%2").arg(T("T_curversion"), m_curVersion));
    p.drawText(QRect(50, 70, 500, 20), align, QStringLiteral("%1%2").arg(T("T_upgradeversion"), m_upgradeVersion));
}

void VkUpgradePage::showEvent(QShowEvent *)
{
    m_autoBox->setText(T("T_autoUpgrade"));
    if (m_tile)
        m_curVersion = m_tile->GetDevVersion();
}

void VkUpgradePage::OnChangeLanguage()
{
    m_upgrade->setText(T("Btn_upgrade"));
    m_select->setText(T("Btn_manualselupgradepacage"));
    // Runs the stored function again, which fetches its texts in the new language. It is passed by
    // value, so handing the member to its own setter is harmless.
    ShowStatus(m_statusText);
}

// Takes a function rather than a finished text, so that OnChangeLanguage can build the message
// anew. Callers capture the serial by value, because m_serial may belong to another camera by
// then. A null function clears the label.
void VkUpgradePage::ShowStatus(std::function<QString()> text)
{
    m_statusText = std::move(text);
    m_status->setText(m_statusText ? m_statusText() : QString());
}

// ---------------------------------------------------------------- current device

void VkUpgradePage::DealDevChangeMsg(VkDeviceItem *tile)
{
    // Bar and message belong to the camera shown before, so they are reset. The chosen package
    // stays, and so do the entries in m_running: that camera's upgrade goes on, only without being
    // shown.
    m_progress->SetValue(0);
    ShowStatus(nullptr);
    m_tile = tile;
    if (tile) {
        m_kind = tile->GetDevFrom();
        m_serial = tile->GetDevSerial();
        m_loginId = tile->GetLoginId();
        m_devNo = tile->GetDevId();
        m_curVersion = tile->GetDevVersion();
        m_drive = tile->GetDisk();
        m_productType = tile->GetProductType();
    } else {
        // 3 stands for no camera and matches none of the paths in OnUpgrade, which already turns
        // back at the empty serial.
        m_kind = 3;
        m_serial.clear();
        m_drive.clear();
        m_productType.clear();
        m_loginId = m_devNo = 0;
        m_curVersion.clear();
    }
    update();
}

void VkUpgradePage::OnSelectFile()
{
    const QString path = Chooser()(this);
    m_path->setText(path);
    // A refusal for want of a package, or the news of the last one, is over.
    if (!path.isEmpty())
        ShowStatus(nullptr);
    m_upgradeVersion = UpgradeVersionOf(path);
    update();
}

// ---------------------------------------------------------------- manual upgrade

void VkUpgradePage::Log(const QString &serial, const char *resultKey, const QString &current, const QString &upgrade)
{
    AddLog(T("T_logupgrade"),
           // Apart as in the other rows: the camera, the result, each version after its label.
           QStringLiteral("%1 %2 %3%4 %5%6").arg(serial, T(resultKey), T("T_curversion"), current, T("T_upgradeversion"), upgrade),
           m_session ? m_session->GetCurrentUser() : QString());
}

// What the handle means depends on the kind: the upgrade handle of the network library for 0, the
// device number for 1. Call it without m_tableLock held, as the callers here do.
void VkUpgradePage::StopByKind(const VkUpgradeInfo &info)
{
    if (info.handle == 0)
        return;
    if (info.kind == 0)
        CLIENT_StopUpgrade(int32_t(info.handle));
    else if (info.kind == 1)
        DSJ_StopUpgrade(int(info.handle));
}

// The checks run from the user's right through camera and package to a busy camera, and each
// refusal returns before anything is stored or started. Success is not reported here; it arrives
// later through OnUpgradeProgress or OnCopyFileRet.
void VkUpgradePage::OnUpgrade()
{
    const QString user = m_session ? m_session->GetCurrentUser() : QString();
    // Without a session there is no user whose right could be checked, so that counts as a refusal
    // too.
    if (!m_session || !(m_session->GetUserRights(user) & VkSessionMgr::RightUpgradeDev)) {
        VkSettingsNotice(this, T("Msg_nopermission"));
        return;
    }
    if (m_serial.isEmpty()) {
        ShowStatus([] { return R2("Msg_upgradefailed", "Msg_selectconnecteddev"); });
        return;
    }
    // Of the cameras reached as a disk, only this product type takes a package by file copy.
    if (m_kind == 2 && m_productType != QLatin1String("DSJ-W3")) {
        ShowStatus([s = m_serial] { return R4("Msg_upgradefailed", "T_device", s, "Msg_devnotsupportupgrade"); });
        return;
    }
    const QString path = m_path->text();
    if (path.isEmpty()) {
        ShowStatus([] { return Red(T("Msg_selupgradefile")); });
        return;
    }
    {
        QMutexLocker l(&m_tableLock);
        // Compared by serial, not by key, so a camera is also found when its upgrade was started
        // over the other connection kind.
        for (const VkUpgradeInfo &info : qAsConst(m_running)) {
            if (info.serial == m_serial) {
                // Released before the label is touched, so no progress callback waits for the
                // drawing.
                l.unlock();
                ShowStatus([s = m_serial] { return Red(T("T_device") + s + T("Msg_isupgrading")); });
                return;
            }
        }
    }
    if (m_tile && m_tile->IsCollecting()) {
        ShowStatus([s = m_serial] { return R3("T_device", s, "Msg_devupldingtoupgradforbid"); });
        return;
    }
    // Stays true for product types not named below, so they take any package. Where a type is
    // named, the match is case-sensitive: "RQV140_1.bin" passes for a DSJ-W4 but not for a DSJ-W5,
    // and "RQV140(V2.0)_1.bin" the other way round.
    bool accepted = true;
    if (m_kind == 0 && m_productType == QLatin1String("RQV520"))
        accepted = path.contains(QLatin1String("full_blaze-ota-"));
    else if (m_kind == 0 && m_productType == QLatin1String("RQV530"))
        accepted = path.contains(QLatin1String("vo-ota-"));
    else if (m_kind == 1 && m_productType == QLatin1String("DSJ-W4"))
        accepted = path.contains(QLatin1String("DSJ-W4")) ||
                   (path.contains(QLatin1String("RQV140")) && !path.contains(QLatin1String("RQV140(V2.0)")));
    else if (m_kind == 1 && m_productType == QLatin1String("DSJ-W5"))
        accepted = path.contains(QLatin1String("DSJ-W5")) || path.contains(QLatin1String("RQV140(V2.0)"));
    if (!accepted) {
        VkSettingsNotice(this, T("Msg_upgradefileerr"));
        return;
    }

    if (m_kind == 0) {
        // The library gets the path in the system's file name encoding, at most 4095 bytes. The
        // array is a named local so that its data outlives the call.
        QByteArray ansi = QFile::encodeName(path).left(4095);
        const int32_t handle = CLIENT_StartUpgrade(m_loginId, ansi.constData(), UpgradePosCallBack, uintptr_t(this));
        // A handle of 0 means the upgrade could not be started; nothing is in the table yet, so
        // there is nothing to take back.
        if (handle == 0) {
            ShowStatus([s = m_serial] { return R3("T_device", s, "Msg_upgradeerr"); });
            Log(m_serial, "Msg_upgradeerr", m_curVersion, m_upgradeVersion);
            return;
        }
        // In the table before sending: the first progress may come at once.
        {
            QMutexLocker l(&m_tableLock);
            m_running.insert(TableKey(0, m_loginId),
                             VkUpgradeInfo{m_serial, 0, long(handle), m_curVersion, m_upgradeVersion});
        }
        // On failure the entry goes first and the handle is stopped after it, so progress that
        // still arrives finds no entry and cannot log a second result.
        if (!CLIENT_SendUpgrade(handle)) {
            {
                QMutexLocker l(&m_tableLock);
                m_running.remove(TableKey(0, m_loginId));
            }
            ShowStatus([s = m_serial] { return R3("T_device", s, "Msg_upgradesendfileerr"); });
            Log(m_serial, "Msg_upgradesendfileerr", m_curVersion, m_upgradeVersion);
            CLIENT_StopUpgrade(handle);
            return;
        }
        ShowStatus(nullptr);
    } else if (m_kind == 1) {
        {
            QMutexLocker l(&m_tableLock);
            // The device number serves as key and as handle here. The entry is stored before the
            // start, because this one call both starts and sends; anything but 0 from it is a
            // failure and takes the entry out again.
            m_running.insert(TableKey(1, m_devNo),
                             VkUpgradeInfo{m_serial, 1, long(m_devNo), m_curVersion, m_upgradeVersion});
        }
        if (DSJ_StartUpgrade(m_devNo, U16(path).c_str(), DsjUpgradePosCallBack, uintptr_t(this)) != 0) {
            {
                QMutexLocker l(&m_tableLock);
                m_running.remove(TableKey(1, m_devNo));
            }
            ShowStatus([s = m_serial] { return R3("T_device", s, "Msg_upgradesendfileerr"); });
            Log(m_serial, "Msg_upgradesendfileerr", m_curVersion, m_upgradeVersion);
            return;
        }
        // Tells the tile that its camera is being upgraded; OnUpgradeProgress sends the matching
        // false at either end.
        if (m_tile)
            emit m_tile->OnUpgradeNotice(true);
        ShowStatus(nullptr);
    } else if (m_kind == 2) {
        // Keyed by the drive, because the copy result names only the disk. Serial and versions are
        // kept with it, since another camera may be selected when the copy ends.
        m_copies.insert(m_drive, VkUpgradeInfo{m_serial, 2, 0, m_curVersion, m_upgradeVersion});
        m_copy->AddCopyTask(path, m_drive);
    }
}

// Called by the network library, with the page passed as user data when the upgrade was started.
// It touches no widget: it looks up the serial under the lock and passes the position on by
// signal.
void VkUpgradePage::UpgradePosCallBack(int32_t login, int32_t, int32_t total, int32_t sent, uintptr_t user)
{
    auto *self = reinterpret_cast<VkUpgradePage *>(user);
    if (!self)
        return;
    const int pos = VkAutoRules::NetPosition(total, sent);
    if (pos == INT_MIN)
        return;
    // The key is built from the login, as in OnUpgrade, and not from the upgrade handle. If the
    // entry is gone, the serial comes out empty and OnUpgradeProgress drops the event.
    const long key = TableKey(0, login);
    QString serial;
    {
        QMutexLocker l(&self->m_tableLock);
        serial = self->m_running.value(key).serial;
    }
    emit self->NotifyUpgradePos(serial, key, pos);
    if (total == -1 && sent >= 0)
        qDebug().noquote() << QStringLiteral("-----nSendSize %1 nTotalSize %2 pos：%3").arg(sent).arg(total).arg(pos);
}

void VkUpgradePage::DsjUpgradePosCallBack(int device, int pos, uintptr_t user)
{
    auto *self = reinterpret_cast<VkUpgradePage *>(user);
    if (!self)
        return;
    const long key = TableKey(1, device);
    QString serial;
    {
        QMutexLocker l(&self->m_tableLock);
        serial = self->m_running.value(key).serial;
    }
    emit self->NotifyUpgradePos(serial, key, pos);
}

// Null when no tile has this device number, for instance after the camera was unplugged, so
// callers must check the result.
VkDeviceItem *VkUpgradePage::TileOfDevice(long devNo) const
{
    const QMap<int, VkDeviceItem *> tiles = GetDevMap();
    for (VkDeviceItem *tile : tiles)
        if (tile && tile->GetDevId() == devNo)
            return tile;
    return nullptr;
}

// The label and bar for one progress event of kind 1 (USB, 100 ok, -1 failed) or kind 0
// (network, -1 ok, -2 failed); the log entries are the caller's.
void VkUpgradePage::ShowProgress(int kind, const QString &serial, int pos, bool current)
{
    // The page has one bar and one label, which belong to the selected camera; progress of others
    // must not appear there.
    if (!current)
        return;
    if (kind == 1) {
        if (pos == -1) {
            ShowStatus([serial] { return R3("T_device", serial, "Msg_upgradesendfileerr"); });
            return;
        }
        // At 30 the bar moves and the label speaks of sending, at 70 of the camera upgrading. At 0
        // only the bar moves and the old message stays.
        m_progress->SetValue(pos);
        if (pos >= 1 && pos <= 50)
            ShowStatus([] { return Red(T("Msg_sendupgradefile")); });
        else if (pos >= 51 && pos <= 99)
            ShowStatus([] { return Red(T("Msg_devupgrading")); });
        else if (pos == 100)
            ShowStatus([serial] { return R5(serial, "Msg_upgradesucced", "Msg_devtobereboot"); });
        return;
    }
    if (pos == -1) {
        m_progress->SetValue(100);
        ShowStatus([serial] { return R5(serial, "Msg_upgradesucced", "Msg_uitorebootupgrade"); });
    } else if (pos == -2) {
        ShowStatus([serial] { return R3("T_device", serial, "Msg_upgradesendfileerr"); });
    } else {
        m_progress->SetValue(pos);
    }
}

void VkUpgradePage::OnUpgradeProgress(QString serial, long key, int pos)
{
    VkUpgradeInfo info;
    {
        QMutexLocker l(&m_tableLock);
        auto it = m_running.find(key);
        // Events can still be queued after an upgrade has ended. The first final event removes the
        // entry, so later ones stop here and the result is logged once.
        if (it == m_running.end())
            return;
        info = it.value();
    }
    const bool current = serial == m_serial;
    // Takes the lock itself, so it may only be called after the scope above has released it.
    const auto drop = [this, key] {
        QMutexLocker l(&m_tableLock);
        m_running.remove(key);
    };
    if (info.kind == 1) {
        VkDeviceItem *tile = TileOfDevice(info.handle);
        if (pos == -1) {
            DSJ_StopUpgrade(int(info.handle));
            if (tile)
                emit tile->OnUpgradeNotice(false);
            drop();
            ShowProgress(1, serial, pos, current);
            Log(serial, "Msg_upgradesendfileerr", info.current, info.upgrade);
            return;
        }
        ShowProgress(1, serial, pos, current);
        // The upgrade is stopped before the camera is told to reboot. The log uses the copied
        // entry, because drop() has removed the one in the table.
        if (pos == 100) {
            if (tile)
                emit tile->OnUpgradeNotice(false);
            DSJ_StopUpgrade(int(info.handle));
            DSJ_Reboot(int(info.handle));
            drop();
            Log(serial, "Msg_upgradesucced", info.current, info.upgrade);
        }
        return;
    }
    // Both values end a network upgrade, -1 as success and -2 as failure. No reboot is ordered on
    // this path.
    if (pos == -1 || pos == -2) {
        CLIENT_StopUpgrade(int32_t(info.handle));
        drop();
        ShowProgress(0, serial, pos, current);
        Log(serial, pos == -1 ? "Msg_upgradesucced" : "Msg_upgradesendfileerr", info.current, info.upgrade);
        return;
    }
    ShowProgress(0, serial, pos, current);
}

// Automatic upgrades have no entry in m_running, so this slot only shows and logs; it stops
// nothing. A type 2 camera at 100 is logged as a success, and so is a type 0 camera at -1.
void VkUpgradePage::OnAutoUpgradeProgress(QString serial, QString devVersion, int type, int pos, QString upgradeVersion)
{
    // USB and disk cameras report 100 and -1 as their ends, network cameras -1 and -2.
    const int kind = (type == 1 || type == 2) ? 1 : 0;
    const bool current = serial == m_serial;
    ShowProgress(kind, serial, pos, current);
    if (kind == 1 && pos == -1)
        Log(serial, "Msg_upgradesendfileerr", devVersion, upgradeVersion);
    else if (kind == 1 && pos == 100)
        Log(serial, "Msg_upgradesucced", devVersion, upgradeVersion);
    else if (kind == 0 && (pos == -1 || pos == -2))
        Log(serial, pos == -1 ? "Msg_upgradesucced" : "Msg_upgradesendfileerr", devVersion, upgradeVersion);
    m_upgradeVersion = upgradeVersion;
    update();
}

void VkUpgradePage::OnCopyFileRet(QString disk, int ret)
{
    // The empty check matters: with no camera selected m_drive is empty too, and an empty disk
    // name would otherwise match it.
    const bool current = !disk.isEmpty() && disk == m_drive;
    // Takes the entry out, so the drive is free for a new task whatever the result. For an unknown
    // disk the entry comes back with empty texts.
    const VkUpgradeInfo asked = m_copies.take(disk);
    if (ret == 1) {
        if (current) {
            m_progress->SetValue(100);
            ShowStatus([s = m_serial] { return R5(s, "Msg_upgradesucced", "Msg_uitorebootupgrade"); });
        }
        Log(asked.serial, "Msg_upgradesucced", asked.current, asked.upgrade);
    } else if (current) {
        ShowStatus([s = m_serial] { return R3("T_device", s, "Msg_upgradesendfileerr"); });
    }
}

// Clears the chosen package and the last result for the next user. The selected camera and running
// upgrades are left alone.
void VkUpgradePage::EndSession()
{
    m_path->clear();
    m_upgradeVersion.clear();
    m_progress->SetValue(0);
    ShowStatus(nullptr);
    update();
}

void VkUpgradePage::DealDevRemoved(QString serial)
{
    VkUpgradeInfo info;
    bool found = false;
    {
        QMutexLocker l(&m_tableLock);
        for (auto it = m_running.begin(); it != m_running.end(); ++it) {
            if (it->serial == serial) {
                info = it.value();
                // Erasing makes the iterator invalid, so the entry is copied before and the loop
                // left right after.
                m_running.erase(it);
                found = true;
                break;
            }
        }
    }
    // Stopped only after the lock is released. With the entry gone, progress still on its way is
    // ignored and no result is logged.
    if (found)
        StopByKind(info);
}

// ---------------------------------------------------------------- automatic switch

void VkUpgradePage::OnBtnChangeStatus()
{
    // Manual buttons and automatic mode exclude each other, so both buttons follow the box. An
    // upgrade already running is not stopped.
    const bool on = m_autoBox->isChecked();
    m_select->setEnabled(!on);
    m_upgrade->setEnabled(!on);
    m_boxChecked = on;
    // The mode in force, to which a click without the needed right sets the box back.
    m_autoMode = on;
    if (m_session)
        m_session->SetAutoUpgrade(on);
    update();
}

void VkUpgradePage::OnIfCheckboxEnabled(bool enabled)
{
    // Only decides whether the box can be clicked; its state and the saved mode do not change.
    m_autoBox->setEnabled(enabled);
}
