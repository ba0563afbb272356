/*
 * Ties one camera slot together: attaching a camera fills the locked device fields, StartCollect
 * finds its officer and starts the collector, and the collector's events come back through
 * customEvent to drive the progress bar. Reset undoes all this when the camera leaves, so the tile
 * can take the next one. The device fields are shared with other threads under m_fieldLock, while
 * the officer, the listing flag and the widgets belong to the GUI thread. Painting and tooltips
 * read the same list of lines, and the menu is assembled from the current state each time it
 * opens.
 */
#include "VkDeviceItem.h"
#include "VkTextFit.h"

#include "VkAddLog.h"
#include "VkBindPolice.h"
#include "VkDevClock.h"
#include "VkDevUpgradeNotice.h"
#include "VkDevicePanel.h"
#include "VkLanguage.h"
#include "VkMessageBox.h"
#include "VkSessionMgr.h"
#include "VkSizeText.h"
#include "VkSliderBar.h"
#include "VkTrace.h"
#include "VkUploadFileThread.h"
#include "VkWrappers.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDebug>
#include <QMenu>
#include <QMutexLocker>
#include <QPainter>
#include <QToolTip>

#include <atomic>

namespace {

// Numbers the destroyed tiles in the trace, starting at 1.
std::atomic<int> g_traceCounter{1};

QString T(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

} // namespace

VkDeviceItem::VkDeviceItem(QWidget *parent, VkSessionMgr *store)
    : QPushButton(parent),
      m_progress(new VkSliderBar(this, 0)),
      m_loader(this, store),
      m_store(store),
      m_notice(new VkDevUpgradeNotice(this)),
      m_bind(new XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>(this)),
      m_actConfig(new QAction(T("T_DSJConfig"), this)),
      m_actPriority(new QAction(T("T_collectprior"), this)),
      m_actAddDev(new QAction(T("T_AddDev"), this)),
      m_actUnbind(new QAction(T("T_unbindpoliceman"), this)),
      m_actStop(new QAction(T("T_StopCollect"), this))
{
    m_progress->SetRange(0, 100);
    m_progress->SetValue(0);
    m_progress->hide();
    m_notice->hide();
    m_bind->SetTextColor(0xFFFFFFFFu);
    m_bind->setText(T("T_bindpoliceman"));
    m_bind->hide();
    connect(m_bind, &QPushButton::clicked, this, &VkDeviceItem::OnBindPolice);
    connect(m_actConfig, &QAction::triggered, this, qOverload<>(&VkDeviceItem::OnDsjConfig));
    connect(m_actPriority, &QAction::triggered, this, &VkDeviceItem::OnPriorityPort);
    connect(m_actAddDev, &QAction::triggered, this, &VkDeviceItem::OnAddDevByManul);
    connect(m_actUnbind, &QAction::triggered, this, &VkDeviceItem::OnUnbindDev);
    connect(m_actStop, &QAction::triggered, this, &VkDeviceItem::OnStop);

    // The base class's clicked signal is routed through OnClicked, which passes it on as
    // ItemClicked for a tile that holds a camera.
    connect(this, &QAbstractButton::clicked, this, &VkDeviceItem::OnClicked);
    connect(&m_loader, &VkFileLoader::NotifyMsg, this, &VkDeviceItem::NotifyMsg);
    connect(this, &VkDeviceItem::OnUpgradeNotice, this, &VkDeviceItem::OnSlotUpgradeNotice);
}

VkDeviceItem::~VkDeviceItem()
{
    // The stop request goes out before anything else, so the collector can already wind down while
    // the trace is written and its destructor has less to wait for.
    m_loader.StopCollect();
    const int n = g_traceCounter.fetch_add(1);
    const QString serial = GetDevSerial();
    qDebug().noquote() << QStringLiteral("~VkDeviceItem %1 %2").arg(n).arg(serial);
    AppendDevErr(QStringLiteral("~VkDeviceItem %1 %2\n").arg(n).arg(serial).toUtf8());
    // The collector's destructor waits for its pass.
}

// ---------------------------------------------------------------- attaching and freeing

void VkDeviceItem::Attach(int devNo, const QString &serial, int loginId, int devFrom, const QString &drive,
                          const QString &productType, const QString &version)
{
    {
        // The fields change under one lock, so another thread cannot see m_inUse set while the
        // serial or login still belongs to the empty tile. Battery level and time are not set
        // here: they are the zeros that Reset or construction left.
        QMutexLocker lock(&m_fieldLock);
        m_devNo = devNo;
        m_serial = serial;
        m_loginId = loginId;
        m_devFrom = devFrom;
        m_drive = drive;
        m_productType = productType;
        m_version = version;
        m_inUse = true;
    }
    setCheckable(true);
    // Auto-exclusive buttons under one parent behave like radio buttons, so selecting this tile
    // unselects its neighbour. Free tiles are neither checkable nor exclusive and stay out of that
    // group.
    setAutoExclusive(true);
    update();
}

void VkDeviceItem::SetNetDev(int devNo, const QString &serial, int loginId)
{
    Attach(devNo, serial, loginId, kFromNet, QString(), QString(), QString());
}

void VkDeviceItem::SetUsbDev(int devNo, const QString &serial)
{
    Attach(devNo, serial, 0, kFromUsb, QString(), QString(), QString());
}

void VkDeviceItem::SetUDiskDev(int devNo, const QString &serial, const QString &drive, const QString &productType,
                               const QString &version)
{
    Attach(devNo, serial, 0, kFromDisk, drive, productType, version);
}

void VkDeviceItem::Reset()
{
    m_notice->SetCollectFailed(false);
    m_notice->hide();
    // The collector is told to stop before the camera's fields are cleared. It may still be
    // running when Reset returns, which is why IsCollecting and customEvent also ask IsFree.
    m_loader.StopCollect();
    {
        QMutexLocker lock(&m_fieldLock);
        m_upgrading = false;
        m_devNo = 0;
        m_loginId = 0;
        m_battery = 0;
        m_batteryTime = 0;
        m_devFrom = kFree;
        m_serial.clear();
        m_productType.clear();
        m_version.clear();
        m_drive.clear();
        m_inUse = false;
    }
    // These members are read and written on the GUI thread, so they are cleared outside the lock.
    m_listing = false;
    m_policeName.clear();
    m_policeId.clear();
    m_departmentName.clear();
    setCheckable(false);  // also unchecks
    setAutoExclusive(false);
    m_progress->hide();
    m_bind->hide();
    // An empty text withdraws the resume offer: MenuActions compares this text, and the next
    // camera must not inherit a stop made for the last one.
    m_actStop->setText(QString());
    update();
}

// ---------------------------------------------------------------- collection

void VkDeviceItem::StartCollect()
{
    if (IsFree())
        return;
    const QString serial = GetDevSerial();
    // Without a store the officer stays empty, which leads to the same result as an unbound
    // camera: the bind button appears and nothing is collected.
    const PoliceInfo police = m_store ? m_store->GetPoliceByDev(serial) : PoliceInfo();
    m_policeName = police.policeName;
    m_policeId = police.policeId;
    m_departmentName = police.departmentName;
    if (m_policeId.isEmpty()) {
        m_bind->show();
        return;
    }
    m_bind->hide();
    // The source kind decides what the collector needs to reach the camera: a drive, a device
    // number or a login. Network cameras take the default branch; a free tile has already returned
    // above.
    switch (GetDevFrom()) {
    case kFromDisk:
        m_loader.StartDiskCollect(serial, GetDisk());
        break;
    case kFromUsb:
        m_loader.StartUsbCollect(serial, GetDevId());
        break;
    default:
        m_loader.StartNetCollect(serial, GetLoginId());
        break;
    }
}

void VkDeviceItem::StopCollect()
{
    m_loader.StopCollect();
}

void VkDeviceItem::customEvent(QEvent *e)
{
    if (e->type() != VKLoaderEvent::kType)
        return;
    const auto *ev = static_cast<VKLoaderEvent *>(e);
    switch (ev->nKind) {
    case VKLoaderEvent::kBegin:
        // An event posted before Reset can be delivered after it; without the IsFree test it would
        // bring the bar back on an empty tile.
        m_progress->setVisible(!IsFree() && ev->bShowBar);
        m_progress->SetRange(ev->nRangeMin, ev->nRangeMax);
        m_progress->SetValue(ev->nValue);
        break;
    case VKLoaderEvent::kProgress:
        m_progress->SetValue(ev->nValue);
        break;
    case VKLoaderEvent::kLog:
        break;
    case VKLoaderEvent::kListing:
        // A value of 0 means that listing is under way; other values end it. The flag switches the
        // size line between its calculating and its file count caption.
        m_listing = ev->nValue == 0;
        break;
    case VKLoaderEvent::kBar:
        m_progress->setVisible(!IsFree() && ev->bShowBar);
        break;
    case VKLoaderEvent::kRange:
        m_progress->SetRange(ev->nRangeMin, ev->nRangeMax);
        break;
    default:
        // An unknown kind changes nothing, so it also skips the repaint below.
        return;
    }
    update();
}

// ---------------------------------------------------------------- fields for every thread

#define VK_TILE_GET(type, name, expr) \
    type VkDeviceItem::name() const    \
    {                                  \
        QMutexLocker lock(&m_fieldLock); \
        return expr;                   \
    }
// Each getter takes the lock for its own field alone. Two calls in a row can therefore straddle a
// Reset and an Attach, and return values of two different cameras to a thread other than the GUI
// thread.
VK_TILE_GET(bool, IsFree, !m_inUse)
VK_TILE_GET(int, GetDevId, m_devNo)
VK_TILE_GET(int, GetLoginId, m_loginId)
VK_TILE_GET(int, GetDevFrom, m_devFrom)
VK_TILE_GET(QString, GetDevSerial, m_serial)
VK_TILE_GET(QString, GetDisk, m_drive)
VK_TILE_GET(bool, IsUpgrading, m_upgrading)
VK_TILE_GET(int, GetBattery, m_battery)
VK_TILE_GET(quint64, GetBatteryTime, m_batteryTime)
#undef VK_TILE_GET

QString VkDeviceItem::GetProductType() const
{
    {
        QMutexLocker lock(&m_fieldLock);
        // A disk's type and version came with Attach; for the other sources the collector is
        // asked. The inner block releases the field lock before that call, so the collector's code
        // does not run while it is held.
        if (m_devFrom == kFromDisk)
            return m_productType;
    }
    return m_loader.GetProductType();
}

QString VkDeviceItem::GetDevVersion() const
{
    {
        QMutexLocker lock(&m_fieldLock);
        if (m_devFrom == kFromDisk)
            return m_version;
    }
    return m_loader.GetDevVersion();
}

bool VkDeviceItem::IsCollecting() const
{
    // A collector still finishing its pass after Reset does not count, because the tile no longer
    // has a camera.
    return !IsFree() && m_loader.isRunning();
}

qint64 VkDeviceItem::GetPendingSize() const
{
    return m_loader.GetTotalFileSize() - m_loader.GetLoadedFileSize();
}

void VkDeviceItem::SetUpgrading(bool upgrading)
{
    QMutexLocker lock(&m_fieldLock);
    // A free tile ignores the call, so an upgrade that reports after its camera left cannot mark
    // the empty tile.
    if (m_inUse)
        m_upgrading = upgrading;
}

void VkDeviceItem::SetBattery(int percent)
{
    {
        QMutexLocker lock(&m_fieldLock);
        m_battery = percent;
        m_batteryTime = DevClock()->NowMs();
    }
    QMetaObject::invokeMethod(this, "update", Qt::QueuedConnection);
}

// ---------------------------------------------------------------- skin and painting

bool VkDeviceItem::IsPriorityTile() const
{
    // The stored port counts from 1 and the tile index from 0: port 3 marks the tile with index 2.
    // Port 0, stored when the priority is taken back, gives -1 and matches no index that counts
    // from 0.
    return m_store && GetDevIndex(const_cast<VkDeviceItem *>(this)) == m_store->GetPriorityPort() - 1;
}

const VkDeviceItem::PixmapSet &VkDeviceItem::CurrentSet() const
{
    return IsPriorityTile() ? m_priority : m_normal;
}

void VkDeviceItem::ApplyProgressPixmaps()
{
    const PixmapSet &set = CurrentSet();
    m_progress->SetBgPixmap(set.progressBg);
    m_progress->SetPercentPixmap(set.progressFill);
    m_progress->update();
}

void VkDeviceItem::SetSkinPath(const QString &dir)
{
    // The name is appended as it is, so dir has to end with a path separator.
    const auto load = [&dir](const char *name) { return QPixmap(dir + QLatin1String(name)); };
    // The pixmaps are listed in the member order of PixmapSet: offline, network pair, USB pair,
    // bar background, bar fill. Moving a member there without moving it here would swap pictures
    // without a compile error.
    m_normal = {load("VkDevPanel_DevOfflineNew.png"),     load("VkDevPanel_DevOnline_Rqv.png"),
                load("VkDevPanel_DevSelected_Rqv.png"),   load("VkDevPanel_DevOnline_Dsj.png"),
                load("VkDevPanel_DevSelected_Dsj.png"),   load("VkDevPanel_ProgressBg.png"),
                load("VkDevPanel_Progress.png")};
    m_priority = {load("VkDevPanel_DevOfflineNewPri.png"),   load("VkDevPanel_DevOnline_RqvPri.png"),
                  load("VkDevPanel_DevSelected_RqvPri.png"), load("VkDevPanel_DevOnline_DsjPri.png"),
                  load("VkDevPanel_DevSelected_DsjPri.png"), load("VkDevPanel_ProgressBg.png"),
                  load("VkDevPanel_ProgressPri.png")};
    m_priorityIcon = load("VkDevPanel_PriorityChecked.png");
    m_bind->SetNormalPixmap(load("VkUpgrade_BtnUpgrade_Normal.png"));
    m_bind->SetDownPixmap(load("VkUpgrade_BtnUpgrade_Down.png"));
    ApplyProgressPixmaps();
    update();
}

void VkDeviceItem::paintEvent(QPaintEvent *)
{
    const PixmapSet &set = CurrentSet();
    // The bar's pixmaps are chosen again at each paint, because OnPriorityPort updates the bar of
    // the clicked tile alone; the tile that lost the priority catches up here.
    m_progress->SetBgPixmap(set.progressBg);
    m_progress->SetPercentPixmap(set.progressFill);

    const int w = width(), h = height();
    const bool inUse = !IsFree();
    // Disk cameras share the USB pictures; the network pictures are kept for kFromNet.
    const bool usbLook = GetDevFrom() != kFromNet;
    const QPixmap &face = !inUse ? set.offline
                          : isChecked() ? (usbLook ? set.selectedUsb : set.selectedNet)
                                        : (usbLook ? set.onlineUsb : set.onlineNet);
    QPainter p(this);
    p.drawPixmap(rect(), face);

    QFont f = p.font();
    // The font shrinks with tiles lower than 150 pixels: at h = 100 it gets 100 * 14 / 150 = 9
    // pixels. Below h = 11 the result would be 0, which Qt refuses as a pixel size, so the default
    // size stays.
    if (h < 150 && h * 14 / 150 > 0)
        f.setPixelSize(h * 14 / 150);
    if (!inUse) {
        f.setPixelSize(qMax(1, h * 16 / 150));
        p.setFont(f);
        p.setPen(QColor(QRgb(0x848484)));
        p.drawText(QRect(0, h * 115 / 150, w, 20), Qt::AlignCenter, T("T_devunConnected"));
        return;
    }
    p.setFont(f);
    const Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter;
    // A text is fitted to its box, condensed or shortened with an ellipsis rather than cut
    // unseen; when one line of the column needs the condensed face, the lines beside it take
    // it too.
    QList<QPair<QRect, QString>> column = TextLines();
    // For a USB camera TextLines puts the battery last, so taking the last entry separates it from
    // the column. Both places test the same source kind and have to change together.
    const QPair<QRect, QString> battery = GetDevFrom() == kFromUsb ? column.takeLast() : QPair<QRect, QString>();
    for (const auto &line : column)
        if (p.fontMetrics().horizontalAdvance(line.second) > line.first.width()) {
            p.setFont(VkCondensed(f));
            break;
        }
    for (const auto &line : column)
        VkDrawFittedText(p, line.first, align, line.second);
    // The battery sits outside the column and gets the regular face back, even when the column
    // went condensed.
    p.setFont(f);
    if (!battery.second.isEmpty())
        VkDrawFittedText(p, battery.first, align, battery.second);
}

QList<QPair<QRect, QString>> VkDeviceItem::TextLines() const
{
    const int w = width(), h = height();
    const struct {
        int top;
        const char *key;
        QString value;
    } lines[] = {
        {h * 15 / 150, "T_DevID", GetDevSerial()},
        {h * 35 / 150, "T_policeman", m_policeName},
        {h * 55 / 150, "T_num", m_policeId},
        {h * 75 / 150, "T_department", m_departmentName},
    };
    // The line boxes reach past the tile's edge: a line has what the tile shows of its box.
    const int x = w * 82 / 220;
    // On a 220 x 150 tile a column box starts at x = 82 and is 182 wide, which would end at 264;
    // clipped to the first 214 pixels it keeps 132. The clipped width is what paintEvent measures
    // the text against.
    auto onTile = [&](const QRect &box) { return box.intersected(QRect(0, 0, w - 6, h)); };
    QList<QPair<QRect, QString>> out;
    for (const auto &l : lines)
        out << qMakePair(onTile(QRect(x, l.top, w - 38, 20)), QStringLiteral("%1:%2").arg(T(l.key), l.value));
    // The size line exists only while the bar is visible, so the column has four or five lines.
    if (m_progress->isVisible()) {
        const QString key = T(m_listing ? "T_calculating" : "T_filecount");
        out << qMakePair(onTile(QRect(x, h * 95 / 150, w - 30, 20)),
                         QStringLiteral("%1:%2").arg(key, VkSizeText(m_loader.GetTotalFileSize())));
    }
    if (GetDevFrom() == kFromUsb)
        out << qMakePair(QRect(18, 62, 60, 20), QStringLiteral("%1:%2%").arg(T("T_electricity")).arg(GetBattery()));
    return out;
}

// Each line of the face is read whole in its tooltip: the face shortens what does not fit.
bool VkDeviceItem::event(QEvent *e)
{
    if (e->type() != QEvent::ToolTip)
        return QPushButton::event(e);
    auto *help = static_cast<QHelpEvent *>(e);
    if (!IsFree())
        for (const auto &line : TextLines())
            if (line.first.contains(help->pos())) {
                // Passing the line's box makes Qt hide the tip when the pointer leaves that line,
                // so the next line can show its own.
                QToolTip::showText(help->globalPos(), line.second, this, line.first);
                return true;
            }
    QToolTip::hideText();
    // With the event ignored, Qt goes on to offer the tooltip to the parent widget.
    e->ignore();
    return true;
}

void VkDeviceItem::resizeEvent(QResizeEvent *)
{
    // Positions are scaled from a 220 x 150 tile, multiplying before dividing so that the integer
    // division loses little. The bar (y 115 to 135) and the bind button (y 105 to 130) overlap
    // there, so code that shows one has to hide the other, as OnUnbindDev does.
    const int w = width(), h = height();
    m_progress->setGeometry(w * 80 / 220, h * 115 / 150, w * 120 / 220, h * 20 / 150);
    m_bind->setGeometry(w * 80 / 220, h * 105 / 150, w * 130 / 220, h * 25 / 150);
}

// ---------------------------------------------------------------- menu and actions

QList<QAction *> VkDeviceItem::MenuActions()
{
    QList<QAction *> out;
    m_actPriority->setIcon(IsPriorityTile() ? QIcon(m_priorityIcon) : QIcon());
    out << m_actPriority;
    const int from = GetDevFrom();
    const bool collecting = IsCollecting();
    if (from == kFromUsb && !m_policeId.isEmpty())
        out << m_actConfig;
    else if (from == kFree && !IsAddDevThreadRunning())
        out << m_actAddDev;
    // Unbinding is withheld while collecting, so the officer is not taken away from files being
    // collected.
    if (from != kFree && !collecting && !m_policeId.isEmpty())
        out << m_actUnbind;
    if (collecting) {
        m_actStop->setText(T("T_StopCollect"));
        out << m_actStop;
    } else {
        // Offered only after the user stopped a collection.
        const QString resume = T("T_ResumeCollect");
        // The action's text doubles as the memory of a user's stop. The test for an empty text
        // matters because Reset leaves the action empty, and a missing translation would otherwise
        // match it.
        if (!resume.isEmpty() && m_actStop->text() == resume)
            out << m_actStop;
    }
    return out;
}

void VkDeviceItem::contextMenuEvent(QContextMenuEvent *e)
{
    auto *menu = new QMenu;
    menu->addActions(MenuActions());
    menu->exec(e->globalPos());
    // The actions belong to the tile, so deleting the menu leaves them alive for the next one.
    delete menu;
}

void VkDeviceItem::RetextActions()
{
    // Texts are fetched again at each show to follow a language change. m_actStop is left out,
    // since its text carries the stop or resume state.
    m_bind->setText(T("T_bindpoliceman"));
    m_actPriority->setText(T("T_collectprior"));
    m_actConfig->setText(T("T_DSJConfig"));
    m_actAddDev->setText(T("T_AddDev"));
    m_actUnbind->setText(T("T_unbindpoliceman"));
}

void VkDeviceItem::showEvent(QShowEvent *e)
{
    RetextActions();
    QPushButton::showEvent(e);
}

void VkDeviceItem::OnClicked(bool)
{
    // Reset makes a tile uncheckable, so a click on a free tile ends here and no ItemClicked goes
    // out.
    if (!isCheckable())
        return;
    setChecked(true);
    emit ItemClicked(this);
    update();
}

void VkDeviceItem::OnPriorityPort()
{
    if (!m_store)
        return;
    // A second choice on the priority tile stores 0 and so takes the priority back; otherwise
    // index 4 is stored as port 5.
    m_store->SetPriorityPort(IsPriorityTile() ? 0 : GetDevIndex(this) + 1);
    ApplyProgressPixmaps();
    emit PriorityPortChanged();
}

void VkDeviceItem::OnDsjConfig()
{
    // This emits the signal of the same name: the int argument selects it over this slot, just as
    // qOverload<> in the constructor selects the slot.
    emit OnDsjConfig(GetDevIndex(this));
}

void VkDeviceItem::OnAddDevByManul()
{
    emit AddDevByManul(GetDevIndex(this));
}

void VkDeviceItem::OnStop()
{
    if (IsCollecting()) {
        // The new text is what MenuActions later recognises as a user's stop; a collection that
        // ends by itself leaves the stop text and offers no resume.
        m_actStop->setText(T("T_ResumeCollect"));
        StopCollect();
    } else {
        m_actStop->setText(T("T_StopCollect"));
        StartCollect();
    }
}

bool VkDeviceItem::MayBind()
{
    // A missing store counts as a missing right, so callers may use m_store without a test once
    // this returns true.
    if (m_store && (m_store->GetUserRights(m_store->GetCurrentUser()) & VkSessionMgr::RightBindDev))
        return true;
    VkMessageBox(this, T("Msg_nopermission"), T("T_notice"), false).exec();
    return false;
}

void VkDeviceItem::OnBindPolice()
{
    if (!MayBind())
        return;
    RequestPoliceSync();
    // Selects the tile without emitting clicked, so no ItemClicked follows.
    setChecked(true);
    // The dialog runs its own event loop: the camera may leave, and another arrive here,
    // before it returns. Only the camera it was opened for is bound.
    const QString serial = GetDevSerial();
    VkBindPolice dlg(this, m_store, T("T_bindpoliceman"));
    if (dlg.exec() != 1 || IsFree() || GetDevSerial() != serial)
        return;
    m_store->BindDev(dlg.GetSelectedPolice(), serial);
    LogBinding("T_bindpoliceman", dlg.GetSelectedPolice());
    // Looks the officer up again, which now hides the bind button and starts the collector if the
    // binding was stored.
    StartCollect();
}

void VkDeviceItem::OnUnbindDev()
{
    if (IsFree() || !MayBind() || IsFree())
        return;
    m_store->UnbindDev(m_policeId, GetDevSerial());
    // Logged before StartCollect, which overwrites m_policeId with the result of its new lookup.
    LogBinding("T_unbindpoliceman", m_policeId);
    m_progress->hide();
    StartCollect();
}

// "Device SERIAL name(ID)" under the user who bound or unbound the officer.
void VkDeviceItem::LogBinding(const char *typeKey, const QString &policeId)
{
    const PoliceInfo police = [&] {
        for (const PoliceInfo &p : m_store->GetPoliceList())
            if (p.policeId == policeId)
                return p;
        // An officer who is not in the list is logged with an empty name, leaving just the ID in
        // brackets.
        return PoliceInfo();
    }();
    AddLog(T(typeKey), QStringLiteral("%1 %2 %3(%4)").arg(T("T_dev"), GetDevSerial(), police.policeName, policeId),
           m_store->GetCurrentUser());
}

void VkDeviceItem::OnSlotUpgradeNotice(bool ifUpgrading)
{
    // A notice emitted on another thread arrives queued, and the camera may have left by then.
    if (IsFree())
        return;
    // Clears an earlier failure text, so the banner starts again with the upgrading message.
    m_notice->SetCollectFailed(false);
    if (ifUpgrading) {
        m_notice->setVisible(true);
        m_notice->show();
    } else {
        m_notice->hide();
    }
}
