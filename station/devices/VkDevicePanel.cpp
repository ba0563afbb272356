#include "VkDevicePanel.h"

#include "VkAddLog.h"
#include "VkCheckStorageStatus.h"
#include "VkDevClock.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QPainter>
#include <QTextEdit>

QMap<int, QString> g_DevicePanelDevMap;
VkAddDevThread g_AddDevThread;
QMutex g_StorageWatchMutex;
QString g_StorageWatchText;
QString g_AddDevDlgText1;
QString g_AddDevDlgText2;

namespace {
QMutex g_devMapLock;
QMap<int, VkDeviceItem *> g_devMap;
} // namespace

QMap<int, VkDeviceItem *> GetDevMap()
{
    QMutexLocker lock(&g_devMapLock);
    return g_devMap;
}

// ---------------------------------------------------------------- tile

VkDeviceItem::VkDeviceItem(QWidget *parent) : QWidget(parent) {}

void VkDeviceItem::Attach(int devNo, const QString &serial, int loginId, int devFrom)
{
    {
        QMutexLocker lock(&m_fieldLock);
        m_devNo = devNo;
        m_serial = serial;
        m_loginId = loginId;
        m_devFrom = devFrom;
        m_battery = 0;
        m_batteryTime = 0;
    }
    update();
}

void VkDeviceItem::Reset()
{
    Attach(0, QString(), 0, kFree);
}

bool VkDeviceItem::IsFree() const
{
    return GetDevFrom() == kFree;
}

#define VK_TILE_GET(type, name, field)      \
    type VkDeviceItem::name() const         \
    {                                       \
        QMutexLocker lock(&m_fieldLock);    \
        return field;                       \
    }
VK_TILE_GET(int, GetDevId, m_devNo)
VK_TILE_GET(int, GetLoginId, m_loginId)
VK_TILE_GET(int, GetDevFrom, m_devFrom)
VK_TILE_GET(QString, GetSerial, m_serial)
VK_TILE_GET(int, GetBattery, m_battery)
VK_TILE_GET(quint64, GetBatteryTime, m_batteryTime)
#undef VK_TILE_GET

void VkDeviceItem::SetBattery(int percent)
{
    {
        QMutexLocker lock(&m_fieldLock);
        m_battery = percent;
        m_batteryTime = DevClock()->NowMs();
    }
    QMetaObject::invokeMethod(this, "update", Qt::QueuedConnection);
}

void VkDeviceItem::SetSkinPath(const QString &skin)
{
    m_bg = QPixmap(skin + QStringLiteral("VkDevPanel_Tile.png"));
    update();
}

void VkDeviceItem::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (!m_bg.isNull())
        p.drawPixmap(rect(), m_bg);
    else
        p.fillRect(rect(), QColor(0x2B, 0x36, 0x45));
    p.setPen(Qt::white);
    QString text = GetSerial();
    if (GetDevFrom() == kFromUsb)
        text += QStringLiteral("\n%1%").arg(GetBattery());
    p.drawText(rect(), Qt::AlignCenter, text);
}

// ---------------------------------------------------------------- panel

VkDevicePanel::VkDevicePanel(QWidget *parent, VkSessionMgr *session)
    : QWidget(parent), m_session(session), m_msgArea(new QTextEdit(this))
{
    m_msgArea->setReadOnly(true);
    m_watch = new VkCheckStorageStatus(&m_watchSemaphore, session);
    connect(m_watch, &VkCheckStorageStatus::AlarmFinished, this, &VkDevicePanel::AlarmStoped);
    connect(m_watch, &VkCheckStorageStatus::AlarmFinished, this, &VkDevicePanel::OnCancelAlarm);
    connect(m_watch, &VkCheckStorageStatus::NotifyMsg, this, &VkDevicePanel::DealMsg);
    m_watch->Start();
}

VkDevicePanel::~VkDevicePanel()
{
    m_watch->Stop();
    delete m_watch;
    QMutexLocker lock(&g_devMapLock);
    g_devMap.clear();
}

void VkDevicePanel::SetSkinPath(const QString &skin)
{
    m_skin = skin;
    m_bg = QPixmap(skin + QStringLiteral("VkDevPanel_Bg.png"));
    m_tileBg = QPixmap(skin + QStringLiteral("VkDevPanel_Tile.png"));
    for (VkDeviceItem *t : GetDevMap())
        t->SetSkinPath(skin);
    update();
}

bool VkDevicePanel::addTile(int devNo, const QString &serial, int loginId, int devFrom)
{
    const QMap<int, VkDeviceItem *> map = GetDevMap();
    VkDeviceItem *tile = nullptr;
    for (VkDeviceItem *t : map) {
        if (!t->IsFree() && t->GetDevId() == devNo)
            return false;
        if (!tile && t->IsFree())
            tile = t;
    }
    if (!tile) {
        if (map.size() >= kTileCount)
            return false;
        tile = new VkDeviceItem(this);
        tile->SetSkinPath(m_skin);
        QMutexLocker lock(&g_devMapLock);
        g_devMap.insert(map.size(), tile);
    }
    tile->Attach(devNo, serial, loginId, devFrom);
    layoutTiles();
    tile->show();
    emit DevChanged(tile);
    return true;
}

void VkDevicePanel::AddUsbDev(int devNo, const QString &serial)
{
    addTile(devNo, serial, -1, VkDeviceItem::kFromUsb);
}

void VkDevicePanel::AddNetDev(int devNo, const QString &serial, int loginId)
{
    // A camera that gets no tile gives its login back.
    if (!addTile(devNo, serial, loginId, VkDeviceItem::kFromNet))
        m_watch->QueueLogout(loginId);
}

void VkDevicePanel::AddAdbDev(int devNo, const QString &serial, int loginId)
{
    AddNetDev(devNo, serial, loginId);
}

bool VkDevicePanel::AddUDiskDev(int number, const QString &id, const QString &, const QString &, const QString &)
{
    if (id.isEmpty())
        return false;
    addTile(number, id, 0, VkDeviceItem::kFromDisk);
    for (VkDeviceItem *t : GetDevMap())
        if (!t->IsFree() && t->GetDevId() == number)
            return true;
    return false;
}

void VkDevicePanel::RemoveDev(int devNo)
{
    for (VkDeviceItem *t : GetDevMap()) {
        if (t->IsFree() || t->GetDevId() != devNo)
            continue;
        const QString serial = t->GetSerial();
        if (t->GetDevFrom() == VkDeviceItem::kFromNet && t->GetLoginId() > 0)
            m_watch->QueueLogout(t->GetLoginId());
        t->Reset();
        t->hide();
        layoutTiles();
        emit DevRemoved(serial);
        emit DevChanged(nullptr);
        return;
    }
}

int VkDevicePanel::FindDevIdByLoginId(int loginId)
{
    int found = -1;
    for (VkDeviceItem *t : GetDevMap())
        if (!t->IsFree() && t->GetLoginId() == loginId)
            found = t->GetDevId();
    // A login no tile holds is given back.
    if (found == -1)
        m_watch->QueueLogout(loginId);
    return found;
}

bool VkDevicePanel::HasCollectingDev()
{
    return HasPendingLog();
}

void VkDevicePanel::ShowMsg(const QString &text, bool withTime)
{
    if (withTime)
        m_msgArea->append(FormatLogTime(QDateTime::currentDateTime()));
    m_msgArea->append(text);
}

void VkDevicePanel::UpdateStorageStatus() {}
void VkDevicePanel::DealMsg(QString msg) { ShowMsg(msg, true); }

void VkDevicePanel::OnAlarm(int kind)
{
    if (kind >= 1 && kind <= 4) {
        m_watch->SetAlarmSound(true);
        emit AlarmStarted();
    }
}

void VkDevicePanel::OnCancelAlarm()
{
    m_watch->SetAlarmSound(false);
    emit AlarmStoped();
}

void VkDevicePanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (!m_bg.isNull())
        p.drawPixmap(rect(), m_bg);
    else
        p.fillRect(rect(), QColor(0xEE, 0xF1, 0xF5));
    // Free places of the twenty tiles.
    p.setOpacity(0.35);
    for (int i = 0; i < kTileCount; ++i) {
        const QRect r = tileRect(i);
        if (!m_tileBg.isNull())
            p.drawPixmap(r, m_tileBg);
        else
            p.fillRect(r, QColor(0x2B, 0x36, 0x45));
    }
    p.setOpacity(1.0);
    p.setPen(QColor(0x4A, 0x5D, 0x6B));
    for (int i = 0; i < kTileCount; ++i)
        p.drawText(tileRect(i).adjusted(8, 6, -8, -6), Qt::AlignLeft | Qt::AlignTop, QString::number(i + 1));
}

QRect VkDevicePanel::tileRect(int i) const
{
    // Twenty tiles in five columns; the message area to the right.
    const int msgW = qMax(200, width() / 4);
    const int cols = 5, rows = 4, gap = 10;
    const int w = qMax(1, (width() - msgW - 20 - gap * (cols + 1)) / cols);
    const int h = qMax(1, (height() - gap * (rows + 1)) / rows);
    return QRect(gap + (i % cols) * (w + gap), gap + (i / cols) * (h + gap), w, h);
}

void VkDevicePanel::resizeEvent(QResizeEvent *)
{
    layoutTiles();
}

void VkDevicePanel::layoutTiles()
{
    const int msgW = qMax(200, width() / 4);
    m_msgArea->setGeometry(width() - msgW - 10, 10, msgW, qMax(0, height() - 20));
    const QMap<int, VkDeviceItem *> map = GetDevMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        it.value()->setGeometry(tileRect(it.key()));
}
