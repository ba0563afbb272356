#include "VkDevicePanel.h"

#include "VkAddLog.h"

#include <QDateTime>
#include <QPainter>
#include <QTextEdit>

QMap<int, QString> g_DevicePanelDevMap;
VkAddDevThread g_AddDevThread;
QMutex g_StorageWatchMutex;
QString g_StorageWatchText;
QString g_AddDevDlgText1;
QString g_AddDevDlgText2;

void RestartUsbHub()
{
    // The hub reset needs the device-node layer of the device discovery; nothing to do yet.
}

VkDeviceItem::VkDeviceItem(QWidget *parent, int devNo, const QString &serial, int loginId)
    : QWidget(parent), m_devNo(devNo), m_serial(serial), m_loginId(loginId)
{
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
    p.drawText(rect(), Qt::AlignCenter, m_serial);
}

VkDevicePanel::VkDevicePanel(QWidget *parent, VkSessionMgr *session)
    : QWidget(parent), m_session(session), m_msgArea(new QTextEdit(this))
{
    m_msgArea->setReadOnly(true);
}

void VkDevicePanel::SetSkinPath(const QString &skin)
{
    m_skin = skin;
    m_bg = QPixmap(skin + QStringLiteral("VkDevPanel_Bg.png"));
    m_tileBg = QPixmap(skin + QStringLiteral("VkDevPanel_Tile.png"));
    for (VkDeviceItem *t : qAsConst(m_tiles))
        t->SetSkinPath(skin);
    update();
}

void VkDevicePanel::addTile(int devNo, const QString &serial, int loginId)
{
    if (m_tiles.contains(devNo) || m_tiles.size() >= kTileCount)
        return;
    auto *tile = new VkDeviceItem(this, devNo, serial, loginId);
    tile->SetSkinPath(m_skin);
    m_tiles.insert(devNo, tile);
    layoutTiles();
    tile->show();
    emit DevChanged(tile);
}

void VkDevicePanel::AddUsbDev(int devNo, const QString &serial) { addTile(devNo, serial, -1); }
void VkDevicePanel::AddNetDev(int devNo, const QString &serial, int loginId) { addTile(devNo, serial, loginId); }
void VkDevicePanel::AddAdbDev(int devNo, const QString &serial, int loginId) { addTile(devNo, serial, loginId); }

bool VkDevicePanel::AddUDiskDev(int number, const QString &id, const QString &, const QString &, const QString &)
{
    if (id.isEmpty())
        return false;
    addTile(number, id, 0);
    return m_tiles.contains(number);
}

void VkDevicePanel::RemoveDev(int devNo)
{
    VkDeviceItem *tile = m_tiles.take(devNo);
    if (!tile)
        return;
    const QString serial = tile->Serial();
    tile->deleteLater();
    layoutTiles();
    emit DevRemoved(serial);
    emit DevChanged(nullptr);
}

int VkDevicePanel::FindDevIdByLoginId(int loginId)
{
    for (VkDeviceItem *t : qAsConst(m_tiles))
        if (t->LoginId() == loginId)
            return t->DevNo();
    return -1;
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
void VkDevicePanel::OnAlarm(int) { emit AlarmStarted(); }
void VkDevicePanel::OnCancelAlarm() { emit AlarmStoped(); }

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
    int i = 0;
    for (VkDeviceItem *t : qAsConst(m_tiles))
        t->setGeometry(tileRect(i++));
}
