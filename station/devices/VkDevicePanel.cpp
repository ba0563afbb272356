/*
 * Brings in cameras from five kinds of source and gives an accepted one a tile that starts
 * collecting. The Add methods pack their data into an Arrival, which Arrive checks for save
 * folder, duplicate, capacity and slot, in that order. A refused login goes back through
 * DropLogin, or waits in m_waiting until UpdateStorageStatus finds a folder set. SetSkinPath has
 * to run before arrivals, since it fills the tile map that the free functions read by copy.
 * Messages from tiles and the storage watch pass through DealMsg, which turns storage alarms into
 * OnAlarm calls on the shared alarm bits.
 */
#include "VkDevicePanel.h"

#include "VkAddDev.h"
#include "VkAddLog.h"
#include "VkCheckStorageStatus.h"
#include "VkDevLibs.h"
#include "VkDeviceItem.h"
#include "VkDsjConfig.h"
#include "VkLabel.h"
#include "VkLanguage.h"
#include "VkMessageBox.h"
#include "VkSessionMgr.h"
#include "VkSliderBar.h"
#include "VkStorage.h"
#include "VkTrace.h"
#include "VkUsbPort.h"

#include <QDateTime>
#include <QDebug>
#include <QLabel>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPainter>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QWheelEvent>

#include <atomic>
#include <utility>

QMutex g_StorageWatchMutex;
QString g_StorageWatchText;

namespace {

// Guards the map itself, not the tiles its values point to. It is held just long enough to copy,
// replace or prune the map, so code that walks a copy may call back into GetDevMap without a
// deadlock.
QMutex g_devMapLock;
QMap<int, VkDeviceItem *> g_devMap;
std::atomic<int> g_alarmFlags{0};

// Manual cameras are numbered upward from here; AddDevByManul takes the first number that no
// occupied tile holds.
constexpr int kFirstManualDevNo = 400;

QString T(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

// A text key present in a message; a missing text matches nothing.
bool containsText(const QString &message, const QString &text)
{
    return !text.isEmpty() && message.contains(text);
}

} // namespace

// ---------------------------------------------------------------- the device map

QMap<int, VkDeviceItem *> GetDevMap()
{
    // The copy is cheap because QMap shares its data until one side changes. Callers get a
    // snapshot of the slots, but the pointers lead to the live tiles.
    QMutexLocker lock(&g_devMapLock);
    return g_devMap;
}

int GetDevIndex(VkDeviceItem *tile)
{
    const QMap<int, VkDeviceItem *> map = GetDevMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        if (it.value() == tile)
            return it.key();
    return 0;
}

bool HasDevId(int devNo)
{
    // Free tiles are passed over so that the number left in an empty tile does not count as taken.
    for (VkDeviceItem *tile : GetDevMap())
        if (!tile->IsFree() && tile->GetDevId() == devNo)
            return true;
    return false;
}

bool IsDevCollecting(int slot, VkDeviceItem *asking)
{
    if (!asking)
        return false;
    const QMap<int, VkDeviceItem *> map = GetDevMap();
    // The size test also covers the time before the tiles exist: the map is empty then, so slot 0
    // is already out of range.
    if (slot < 0 || slot >= map.size() || slot == GetDevIndex(asking))
        return false;
    VkDeviceItem *tile = map.value(slot);
    return tile && tile->IsCollecting();
}

quint64 GetPendingCollectSize()
{
    quint64 sum = 0;
    for (VkDeviceItem *tile : GetDevMap())
        if (!tile->IsFree())
            sum += quint64(tile->GetPendingSize());
    return sum;
}

bool IsAddDevThreadRunning()
{
    return g_AddDevThread.isRunning();
}

int GetAlarmFlags()
{
    return g_alarmFlags.load();
}

// Pending log rows count as work too, so the answer can be true with no tile collecting.
bool VkDevicePanel::HasCollectingDev()
{
    for (VkDeviceItem *tile : GetDevMap())
        if (tile->IsCollecting())
            return true;
    return HasPendingLog();
}

// ---------------------------------------------------------------- construction

VkDevicePanel::VkDevicePanel(QWidget *parent, VkSessionMgr *store)
    : QWidget(parent),
      m_scrollBar(new VkSliderBar(this, 1)),
      m_countLine(new QLabel(this)),
      m_storageLine(new QLabel(this)),
      m_msgArea(new VkLabel(this)),
      m_store(store),
      m_watch(new VkCheckStorageStatus(&m_watchSemaphore, store)),
      m_dsjConfig(new VkDsjConfig(this))
{
    m_scrollBar->hide();
    m_dsjConfig->hide();
    QFont f = m_storageLine->font();
    f.setPixelSize(14);
    m_storageLine->setFont(f);
    m_countLine->setFont(f);
    // The watch was given the address of m_watchSemaphore, which is declared after m_watch and so
    // is constructed later. Starting it here, in the body, means the semaphore exists by the time
    // the watch runs.
    m_watch->Start();
    // Slots run in the order they were connected: AlarmStoped goes out first, and OnCancelAlarm
    // clears the bits after it.
    connect(m_watch, &VkCheckStorageStatus::AlarmFinished, this, &VkDevicePanel::AlarmStoped);
    connect(m_watch, &VkCheckStorageStatus::AlarmFinished, this, &VkDevicePanel::OnCancelAlarm);
    connect(m_watch, &VkCheckStorageStatus::NotifyMsg, this, &VkDevicePanel::DealMsg);
    connect(&g_AddDevThread, &VkAddDevThread::NotifyAddDevRet, this, &VkDevicePanel::OnAddDevByManul);
    m_storageTimer = startTimer(kStorageTimerMs, Qt::CoarseTimer);
    // Fills the storage line at once; the timer would leave it blank for the first two minutes.
    UpdateStorageStatus();
}

VkDevicePanel::~VkDevicePanel()
{
    // The order matters: no more storage ticks, then a manual add still in progress is waited for,
    // then the watch is stopped before it is deleted. The tiles are child widgets and are
    // destroyed later, by the QWidget destructor, which is why they leave the map here.
    if (m_storageTimer)
        killTimer(m_storageTimer);
    g_AddDevThread.wait();
    m_watch->Stop();
    delete m_watch;
    m_watch = nullptr;
    {
        // The tiles go with the panel: no other thread may find them afterwards.
        QMutexLocker lock(&g_devMapLock);
        // Tiles with another parent stay in the map. The lock is held for the whole walk because
        // this one changes the shared map itself and not a copy.
        for (auto it = g_devMap.begin(); it != g_devMap.end();)
            it = it.value()->parent() == this ? g_devMap.erase(it) : it + 1;
    }
    AppendDevErr("~VkDevicePanel\n");
    qDebug().noquote() << "~VkDevicePanel";
}

void VkDevicePanel::SetSkinPath(const QString &dir)
{
    m_msgArea->SetSkinPath(dir);
    m_dsjConfig->SetSkinPath(dir);
    // An empty map marks the first call. The tiles are made and connected in the local copy and
    // published in one assignment under the lock, so another thread sees either no tiles or the
    // full set.
    QMap<int, VkDeviceItem *> map = GetDevMap();
    if (map.isEmpty()) {
        for (int slot = 0; slot < kTileCount; ++slot) {
            auto *tile = new VkDeviceItem(this, m_store);
            connect(tile, &VkDeviceItem::ItemClicked, this, &VkDevicePanel::CurrentDevChanged);
            connect(tile, &VkDeviceItem::NotifyMsg, this, &VkDevicePanel::DealMsg);
            connect(tile, &VkDeviceItem::PriorityPortChanged, this, &VkDevicePanel::OnPriorityPortChanged);
            connect(tile, &VkDeviceItem::AddDevByManul, this, &VkDevicePanel::AddDevByManul);
            connect(tile, qOverload<int>(&VkDeviceItem::OnDsjConfig), this, &VkDevicePanel::OnDsjConfig);
            map.insert(slot, tile);
        }
        QMutexLocker lock(&g_devMapLock);
        g_devMap = map;
    }
    for (VkDeviceItem *tile : map) {
        tile->SetSkinPath(dir);
        tile->show();
    }
    // New tiles have no geometry yet, and a resize that came before them could not place them.
    LayoutItems();
}

// ---------------------------------------------------------------- arrival

bool VkDevicePanel::AddUsbDev(int devNo, const QString &serial)
{
    // A USB arrival carries no login id, so it keeps the default 0; DropLogin logs it out by
    // device number instead.
    return Arrive(Arrival(Arrival::Usb, devNo, serial));
}

bool VkDevicePanel::AddAdbDev(int devNo, const QString &serial, int loginId)
{
    return Arrive(Arrival(Arrival::Adb, devNo, serial, loginId));
}

bool VkDevicePanel::AddNetDev(int devNo, const QString &serial, int loginId)
{
    return Arrive(Arrival(Arrival::Net, devNo, serial, loginId));
}

bool VkDevicePanel::AddManualDev(int devNo, const QString &serial, int loginId, int slot)
{
    Arrival a(Arrival::Manual, devNo, serial, loginId);
    a.slot = slot;
    return Arrive(a);
}

bool VkDevicePanel::AddUDiskDev(int devNo, const QString &serial, const QString &drive, const QString &productType,
                                const QString &version)
{
    Arrival a(Arrival::Disk, devNo, serial);
    a.drive = drive;
    a.productType = productType;
    a.version = version;
    return Arrive(a);
}

// Gives back the login of an arrival that gets no tile. USB cameras are logged out directly by
// device number, provided the library's Logout entry is present; the kinds with a login id go
// through the watch's queue; a drive has no login to return.
void VkDevicePanel::DropLogin(const Arrival &a)
{
    switch (a.kind) {
    case Arrival::Usb:
        if (UsbCalls().Logout)
            UsbCalls().Logout(a.devNo);
        break;
    case Arrival::Adb:
    case Arrival::Net:
    case Arrival::Manual:
        // The SDK's logout may block: the watch thread does it.
        m_watch->QueueLogout(a.loginId);
        break;
    case Arrival::Disk:
        break;
    }
}

// Runs the whole path of an arrival, from refusal checks to the start of collecting. From the
// folder check on, a return without a tile must either keep the arrival in m_waiting or pass it to
// DropLogin, otherwise its login stays open with no owner.
bool VkDevicePanel::Arrive(const Arrival &a)
{
    if (a.kind == Arrival::Disk && a.serial.isEmpty())
        return false;
    // The same camera again: this arrival stands for the one that waited.
    ForgetWaiting(a.devNo, &a);
    if (!m_store || m_store->GetSavePath().isEmpty()) {
        // By its serial: several cameras may be refused at once.
        ShowMsg(QStringLiteral("%1 %2").arg(a.serial, T("Msg_catalognotset")), true);
        ShowMsg(T("Msg_regetdevafterset"), false);
        // Their libraries offer USB and linked cameras once: those wait, logged in, for a save
        // folder. The network search finds its cameras again, the drive scan its drives.
        if (a.kind == Arrival::Usb || a.kind == Arrival::Adb)
            m_waiting.append(a);
        else
            DropLogin(a);
        return false;
    }
    const QMap<int, VkDeviceItem *> map = GetDevMap();
    // Serials are compared in upper case, so "ab12" and "AB12" are the same camera.
    const QString wanted = a.serial.toUpper();
    int shown = 0;
    for (VkDeviceItem *tile : map) {
        if (!tile->IsFree())
            ++shown;
        // A camera reachable in two ways, say by cable and by network, keeps its first tile and
        // the second login is given back. Just USB cameras and drives get a message about it; the
        // other kinds are turned away quietly.
        if (tile->GetDevSerial().toUpper() == wanted) {
            if (a.kind == Arrival::Usb || a.kind == Arrival::Disk)
                ShowMsg(QStringLiteral("%1 %2").arg(T("T_morethanOnce"), a.serial), true);
            DropLogin(a);
            return false;
        }
    }
    // Tested before the slot search so that a full panel gets its own message; a network camera
    // would otherwise find no free tile and be reported as an unknown error.
    if (shown >= kTileCount) {
        ShowMsg(T("Msg_abovemaxdev"), true);
        DropLogin(a);
        return false;
    }

    UsbPortLocation location;
    int slot = -1;
    // Cameras on a USB port go to the slot that belongs to that port, network cameras to the
    // lowest free slot, and manual ones to the slot they were added for.
    switch (a.kind) {
    case Arrival::Usb:
    case Arrival::Adb: {
        const bool usb = a.kind == Arrival::Usb;
        const UsbDevIdent ident{usb ? QStringLiteral("0002") : QStringLiteral("D002"),
                                usb ? QStringLiteral("4255") : QStringLiteral("18D1"), a.serial};
        GetUsbPortLocation(&ident, &location);
        slot = SlotFromUsbLocation(location);
        break;
    }
    case Arrival::Disk:
        GetDiskUsbPortLocation(a.drive, &location);
        slot = SlotFromUsbLocation(location);
        break;
    case Arrival::Net:
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (it.value()->IsFree()) {
                slot = it.key();
                break;
            }
        }
        break;
    case Arrival::Manual:
        slot = a.slot;
        break;
    }

    // One range test catches the -1 and -2 of SlotFromUsbLocation, the -1 of a search without
    // result and a bad manual slot. The tile may also be occupied, for instance when another
    // camera took it while a manual login was under way.
    VkDeviceItem *tile = slot >= 0 && slot < kTileCount ? map.value(slot) : nullptr;
    if (!tile || !tile->IsFree()) {
        // Both ports still at 0 are read as a failed port lookup, which gets its own message and
        // returns false. With a port found but its slot unknown or occupied, the result is true
        // although no tile was given.
        const bool portUnknown = a.byPort() && location.parentPort == 0 && location.devicePort == 0;
        const QString reason = T(portUnknown ? "T_getusbporterr" : "Msg_unknownerr");
        ShowMsg(reason, true);
        AddLog(T("T_devgetin"), QStringLiteral("%1 %2").arg(reason, a.serial), QString());
        DropLogin(a);
        // A drive whose port was found but has no slot is not offered again.
        return !portUnknown && a.byPort();
    }

    // The tile needs its camera before StartCollect below. Linked, network and manual cameras
    // share SetNetDev because all three come with a login id.
    switch (a.kind) {
    case Arrival::Usb:
        tile->SetUsbDev(a.devNo, a.serial);
        break;
    case Arrival::Disk:
        tile->SetUDiskDev(a.devNo, a.serial, a.drive, a.productType, a.version);
        break;
    default:
        tile->SetNetDev(a.devNo, a.serial, a.loginId);
        break;
    }
    // The first camera on an empty panel becomes the current one; later arrivals leave the
    // selection alone.
    if (!m_current) {
        tile->setChecked(true);
        m_current = tile;
        emit DevChanged(tile);
    }
    AddLog(T("T_devgetin"), QStringLiteral("%1 %2 %3").arg(T("T_dev"), a.serial, T("T_getinsuccess")), QString());
    tile->StartCollect();
    ShowMsg(QStringLiteral("%1 %2").arg(a.serial, T("T_getin")), true);
    RefreshCountLine();
    return true;
}

// Maps controller, hub and hub port to a tile: "1A00" covers slots 0 to 7 and "1D00" slots 8 to
// 19. On "1A00", parent port 4 with device port 2 gives 4 + 2 = slot 6.
int VkDevicePanel::SlotFromUsbLocation(const UsbPortLocation &location)
{
    // The hub's ports 4, 3, 2 and any other take four slots from base.
    const auto onHub = [](int devicePort, int base) {
        switch (devicePort) {
        case 4:
            return base;
        case 3:
            return base + 1;
        case 2:
            return base + 2;
        default:
            return base + 3;
        }
    };
    int parent = location.parentPort;
    const int device = location.devicePort;
    if (location.controller == QLatin1String("1A00")) {
        if (parent == 3)
            return onHub(device, 0);
        if (parent == 4)
            return onHub(device, 4);
        return -1;
    }
    if (location.controller == QLatin1String("1D00")) {
        // Parent ports 5 and 6 stand for 3 and 4 here. Parent 6 with device port 3 becomes parent
        // 4, base 8, and so slot 9; parent 7 becomes 5 and ends at -1.
        if (parent > 4)
            parent -= 2;
        if (parent == 4)
            return onHub(device, 8);
        if (parent == 3)
            return onHub(device, 12);
        if (parent == 2)
            return onHub(device, 16);
        return -1;
    }
    return -2;
}

// ---------------------------------------------------------------- removal and current device

void VkDevicePanel::RemoveDev(int devNo)
{
    // Done before the tile search, because a camera still waiting for a save folder has no tile
    // and the method would return below without dropping it.
    ForgetWaiting(devNo, nullptr);
    const QMap<int, VkDeviceItem *> map = GetDevMap();
    VkDeviceItem *tile = nullptr;
    int slot = -1;
    // A free tile's number is 0: it never stands for a camera that leaves.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!it.value()->IsFree() && it.value()->GetDevId() == devNo) {
            tile = it.value();
            slot = it.key();
            break;
        }
    }
    if (!tile)
        return;
    // The settings dialog is tied to a slot, so it must not stay open on a tile whose camera is
    // gone.
    if (m_dsjConfig->isVisible() && m_dsjConfig->GetIndex() == slot)
        m_dsjConfig->hide();
    // Serial and login are copied out before Reset empties the tile, since the messages, the log
    // row and the logout need them afterwards. DevRemoved is emitted while the tile still holds
    // its camera.
    const QString serial = tile->GetDevSerial();
    const int login = tile->GetDevFrom() == VkDeviceItem::kFromNet ? tile->GetLoginId() : 0;
    ShowMsg(QStringLiteral("%1 %2").arg(serial, T("T_getout")), true);
    emit DevRemoved(serial);
    tile->Reset();
    if (login != 0)
        m_watch->QueueLogout(login);
    AddLog(T("T_devgetin"), QStringLiteral("%1 %2 %3").arg(T("T_dev"), serial, T("T_getout")), QString());
    // The selection moves to the first occupied tile in slot order. If none is left, m_current
    // stays null and DevChanged carries null, which receivers must expect.
    if (tile == m_current) {
        m_current = nullptr;
        for (VkDeviceItem *t : map) {
            if (!t->IsFree()) {
                m_current = t;
                t->setChecked(true);
                break;
            }
        }
        emit DevChanged(m_current);
    }
    RefreshCountLine();
}

// The lookup has a side effect: an unknown login is queued for logout, so a caller that gets -1
// must not go on using it.
int VkDevicePanel::FindDevIdByLoginId(int loginId)
{
    int found = -1;
    for (VkDeviceItem *tile : GetDevMap())
        if (tile->GetLoginId() == loginId)
            found = tile->GetDevId();
    // A linked camera waiting for a save folder still owns its login; without this loop the login
    // would be queued for logout as unclaimed.
    for (const Arrival &a : qAsConst(m_waiting))
        if (a.kind == Arrival::Adb && a.loginId == loginId)
            found = a.devNo;
    // A login no tile holds is given back.
    if (found == -1)
        m_watch->QueueLogout(loginId);
    return found;
}

void VkDevicePanel::CurrentDevChanged(VkDeviceItem *pCurentDevItem)
{
    if (pCurentDevItem == m_current)
        return;
    // Set before the signal, so a receiver that asks CurrentDevice gets the new tile.
    m_current = pCurentDevItem;
    RefreshCountLine();
    emit DevChanged(m_current);
}

void VkDevicePanel::OnChangeLanguage()
{
    RefreshCountLine();
    // Besides redrawing the line, this gives waiting cameras another try, as on a timer tick.
    UpdateStorageStatus();
}

void VkDevicePanel::RefreshCountLine()
{
    int count = 0;
    for (VkDeviceItem *tile : GetDevMap())
        if (!tile->IsFree())
            ++count;
    // The four texts go into one arg call, which replaces the markers in a single pass; a serial
    // containing "%1" is therefore shown as it is.
    if (m_current)
        m_countLine->setText(QStringLiteral("%1:%2,%3:%4")
                                 .arg(T("T_connecteddev"), QString::number(count), T("T_curdev"),
                                      m_current->GetDevSerial()));
    else
        m_countLine->setText(QStringLiteral("%1:%2").arg(T("T_connecteddev"), QString::number(count)));
}

// ---------------------------------------------------------------- manual add and settings dialog

void VkDevicePanel::AddDevByManul(int nIndex)
{
    VkDevInfoEdit dlg(this, T("T_AddDev"));
    if (dlg.exec() != QDialog::Accepted)
        return;
    // The number is chosen after the dialog closes, because cameras can arrive while its event
    // loop runs. With 400 and 401 on tiles, the new camera gets 402. The login runs on
    // g_AddDevThread and its result comes back to OnAddDevByManul.
    int devNo = kFirstManualDevNo;
    while (HasDevId(devNo))
        ++devNo;
    g_AddDevThread.Start(devNo, dlg.GetIp(), quint16(dlg.GetPort()), nIndex);
}

void VkDevicePanel::OnAddDevByManul(int id, QString, int, QString strSeriel, int lLoginId, QString strMsg, int nIndex)
{
    // A login id of 0 means the login failed, and strMsg then holds the text to show. Otherwise
    // the camera goes through the same checks as other arrivals, since the slot may have been
    // filled in the meantime.
    if (lLoginId != 0)
        AddManualDev(id, strSeriel, lLoginId, nIndex);
    else
        VkMessageBox(this, strMsg, T("T_notice"), false).exec();
}

int VkDevicePanel::DsjCapability(const QString &productType, const QString &version, int current)
{
    if (productType == QLatin1String("DSJ-W4"))
        return 1;
    if (productType != QLatin1String("DSJ-W5"))
        return current;
    // Missing or unreadable parts count as 0.
    QStringList parts = version.split(QLatin1Char('.'));
    // The V is removed from the first part alone; left in place, it would make toInt fail and "V1"
    // would count as 0.
    if (!parts.isEmpty())
        parts[0].remove(QLatin1Char('V'));
    int v[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && i < parts.size(); ++i)
        v[i] = parts.at(i).toInt();
    return v[0] > 0 || v[1] > 0 || v[2] > 2 || (v[2] == 2 && v[3] >= 4) ? 2 : 1;
}

void VkDevicePanel::OnDsjConfig(int nIndex)
{
    VkDeviceItem *tile = GetDevMap().value(nIndex);
    if (!tile)
        return;
    m_dsjConfig->SetDevId(tile->GetDevId());
    m_dsjConfig->SetIndex(nIndex);
    if (tile->GetPoliceId().isEmpty())
        return;
    // The dialog's present capability is passed in, so a model other than the two known ones
    // leaves it unchanged.
    m_dsjConfig->SetCapability(DsjCapability(tile->GetProductType(), tile->GetDevVersion(), m_dsjConfig->GetCapability()));
    m_dsjConfig->show();
    m_dsjConfig->open();
}

// ---------------------------------------------------------------- messages and alarms

void VkDevicePanel::ShowMsg(const QString &text, bool withTime)
{
    if (withTime)
        m_msgArea->AppendMsg(FormatLogTime(QDateTime::currentDateTime()));
    m_msgArea->AppendMsg(text);
}

// Sorts incoming messages by their text. Storage lost and found act just on a change of bit 8, so
// a report repeated by the watch is shown and logged once; other storage messages are shown each
// time and raise bit 4.
void VkDevicePanel::DealMsg(QString strMsg)
{
    if (strMsg.contains(QLatin1String("AlarmStorage"))) {
        const QString lost = T("Msg_AlarmStorageLost");
        const QString found = T("Msg_AlarmStorageFound");
        if (containsText(strMsg, lost)) {
            if (!(GetAlarmFlags() & 8)) {
                ShowMsg(strMsg, true);
                OnAlarm(4);
                AddLog(T("T_Alarm"), lost, QString());
            }
        } else if (containsText(strMsg, found)) {
            if (GetAlarmFlags() & 8) {
                ShowMsg(found, true);
                OnAlarm(8);
                AddLog(T("T_Alarm"), found, QString());
            }
        } else {
            ShowMsg(strMsg, true);
            OnAlarm(3);
        }
        return;
    }
    const QString cantDelete = T("Msg_cantdelfile");
    // This text may itself hold two lines joined by a semicolon; they are shown separately, with
    // the time above the first.
    if (!cantDelete.isEmpty() && strMsg == cantDelete) {
        const QStringList parts = strMsg.split(QLatin1Char(';'));
        if (parts.size() == 2) {
            ShowMsg(parts.at(0), true);
            ShowMsg(parts.at(1), false);
        } else {
            ShowMsg(strMsg, true);
        }
        return;
    }
    const QString failed = T("T_collectfailed");
    if (containsText(strMsg, failed) && VkSessionMgr::GetLanguage() == 1) {
        ShowMsg(QString(strMsg).remove(failed), true);
        ShowMsg(failed, false);
        return;
    }
    ShowMsg(strMsg, true);
}

// Types are not bit values: types 1 to 4 set bits 1, 2, 4 and 8, and types 5 to 8 clear the same
// bits in that order. Type 3 thus sets bit 4, and type 7 clears it.
void VkDevicePanel::OnAlarm(int nType)
{
    // The load here and the store further down are separate steps, which holds as long as the bits
    // are written on the GUI thread alone. The old value is kept to notice when the last alarm
    // ends.
    const int before = g_alarmFlags.load();
    int bits = before;
    bool show = true;
    QString line;
    switch (nType) {
    case 1:
        bits |= 1;
        line = QStringLiteral("AlarmPatform") + T("T_patformoff");
        break;
    case 2:
        bits |= 2;
        line = QStringLiteral("AlarmCloud") + T("T_CloudOff");
        break;
    case 3:
        bits |= 4;
        show = false;
        break;
    case 4:
        bits |= 8;
        show = false;
        break;
    case 5:
        bits &= ~1;
        line = T("T_patformon");
        break;
    case 6:
        bits &= ~2;
        line = T("T_CloudOn");
        break;
    case 7:
        bits &= ~4;
        show = false;
        break;
    case 8:
        bits &= ~8;
        show = false;
        break;
    default:
        show = false;
        break;
    }
    // Stored before the signals go out, so receivers that call GetAlarmFlags see the new state.
    g_alarmFlags = bits;
    if (show)
        ShowMsg(line, true);
    // A raised alarm turns the sound on again even if its bit was already set. When bits 1 and 4
    // are set, type 5 leaves 4 and just updates the light; type 7 then reaches 0 and ends the
    // alarm with AlarmStoped.
    if (nType >= 1 && nType <= 4) {
        m_watch->SetAlarmSound(true);
        m_msgArea->OnLight(bits);
        emit AlarmStarted();
    } else if (bits == 0 && before != 0) {
        OnCancelAlarm();
        emit AlarmStoped();
    } else {
        m_msgArea->OnLight(bits);
    }
}

void VkDevicePanel::OnCancelAlarm()
{
    // Storage lost outlives a cancel: only its own all-clear ends it.
    g_alarmFlags &= 8;
    m_watch->SetAlarmSound(false);
    m_msgArea->OnLight(0);
}

void VkDevicePanel::UpdateStorageStatus()
{
    // Comes first, so the timer also serves as the retry for waiting cameras: once a folder is
    // saved, they get tiles within about two minutes even if nothing else calls this.
    TakeWaitingCameras();
    quint64 total = 0, free = 0;
    SumDiskSpace(m_store ? m_store->GetSavePath() : QString(), total, free);
    // Bytes are shifted to MiB and divided down to whole GiB, dropping the remainder.
    const QString totalG = QString::number((total >> 20) / 1024);
    const quint64 freeG = (free >> 20) / 1024;
    const QString colon(QChar(0xFF1A)), comma(QChar(0xFF0C));
    QString freePart = T("T_storageFree") + colon + QString::number(freeG) + QLatin1Char('G');
    // Free space below 1024 G is shown in red: 1023 is red, 1024 is not. The tag makes the label
    // render its text as rich text.
    if (freeG < 1024)
        freePart = QStringLiteral("<a  style=\"color:#FF0000\">") + freePart + QStringLiteral("</a>");
    m_storageLine->setText(T("T_storageTotal") + colon + totalG + QLatin1Char('G') + comma + freePart);
}

// Takes out the waiting cameras of the number (of its kind, when it arrives again) and gives back
// the linked logins that a new arrival does not hold. A USB camera's login is its number's: held
// by the new arrival, or gone with the camera.
void VkDevicePanel::ForgetWaiting(int devNo, const Arrival *again)
{
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->devNo != devNo || (again && it->kind != again->kind)) {
            ++it;
            continue;
        }
        if (it->kind == Arrival::Adb && (!again || it->loginId != again->loginId))
            m_watch->QueueLogout(it->loginId);
        it = m_waiting.erase(it);
    }
}

// Cameras that waited for a save folder arrive again once one is set, in the order they came.
void VkDevicePanel::TakeWaitingCameras()
{
    if (m_waiting.isEmpty() || !m_store || m_store->GetSavePath().isEmpty())
        return;
    // The list is emptied before the loop because Arrive calls ForgetWaiting and may append to
    // m_waiting, which would upset a walk over the live list.
    const QList<Arrival> waiting = std::exchange(m_waiting, QList<Arrival>());
    for (const Arrival &a : waiting)
        Arrive(a);
}

void VkDevicePanel::EndSession()
{
    m_dsjConfig->EndSession();
    g_AddDevDlgText1.clear();
    g_AddDevDlgText2.clear();
}

void VkDevicePanel::timerEvent(QTimerEvent *e)
{
    if (e->timerId() == m_storageTimer)
        UpdateStorageStatus();
}

// ---------------------------------------------------------------- layout and painting

void VkDevicePanel::resizeEvent(QResizeEvent *e)
{
    const int w = width(), h = height();
    m_scrollBar->setGeometry(w - 7, 0, 6, h);
    m_countLine->setGeometry(20, h - 24, w / 2, 24);
    m_msgArea->setGeometry(w - 235, 13, 215, h - 62);
    const int left = m_msgArea->x();
    m_storageLine->setGeometry(left - 50, h - 24, w - left + 50, 24);
    // Keeps the scroll position in proportion to the height: offset 100 at height 500 becomes 150
    // at height 750. The first resize has no valid old height and is skipped, which also avoids
    // dividing by zero. The product is formed in 64 bits so that it cannot overflow.
    const int oldHeight = e->oldSize().height();
    if (oldHeight > 0)
        m_scrollOffset = int(qint64(h) * m_scrollOffset / oldHeight);
    LayoutItems();
}

void VkDevicePanel::LayoutItems()
{
    const int w = width(), h = height();
    // Four columns share the width left of the message area and five rows the height above the
    // bottom strip. At 1260 by 836 a cell is 250 by 160 and the tile is capped at 220 by 150; in a
    // tiny window its size stops at 0 and does not turn negative.
    const int cw = (w - 260) / 4;
    const int ch = (h - 36) / 5;
    const int tw = qMax(0, qMin(cw - 5, 220));
    const int th = qMax(0, qMin(ch - 5, 150));
    const QMap<int, VkDeviceItem *> map = GetDevMap();
    int i = 0, row = 0;
    for (VkDeviceItem *tile : map) {
        if (tile->parent() != this)
            continue;
        // Places follow the count of this panel's own tiles. In the 250 by 160 grid, the sixth
        // tile (i = 5) is in row 1, column 1: its cell starts at 260, 160 and the centred tile at
        // 275, 165, less the scroll offset.
        row = i / 4;
        const int column = i % 4;
        const QRect cell(column * cw + 10, row * ch, cw, ch);
        tile->setGeometry(cell.x() + (cw - tw) / 2, cell.y() + (ch - th) / 2 - m_scrollOffset, tw, th);
        ++i;
    }
    m_gridHeight = i > 0 ? (row + 1) * ch : 0;
    m_scrollBar->SetRange(0, m_gridHeight);
    m_scrollBar->SetValue(h);
    m_scrollBar->SetScrollPos(m_scrollOffset);
}

void VkDevicePanel::paintEvent(QPaintEvent *)
{
    const int w = width(), h = height();
    QPainter p(this);
    p.fillRect(QRect(0, 0, w, h - 29), QColor(225, 228, 233));
    p.fillRect(QRect(0, h - 29, w, 29), QColor(193, 194, 196));
    p.setPen(Qt::white);
    p.drawLine(0, h - 29, w, h - 29);
}

void VkDevicePanel::OnPriorityPortChanged()
{
    // Every tile repaints with or without the priority pixmaps.
    update();
    for (VkDeviceItem *tile : GetDevMap())
        tile->update();
}

// The panel keeps its mouse input from the window behind it.
void VkDevicePanel::mousePressEvent(QMouseEvent *e) { e->accept(); }
void VkDevicePanel::mouseReleaseEvent(QMouseEvent *e) { e->accept(); }
void VkDevicePanel::mouseMoveEvent(QMouseEvent *e) { e->accept(); }
void VkDevicePanel::wheelEvent(QWheelEvent *e) { e->accept(); }
void VkDevicePanel::showEvent(QShowEvent *) {}
