#include "VkFileLoader.h"

#include "VkAddLog.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QTimerEvent>

std::atomic<void (*)(VkFileLoader &)> VkFileLoader::s_scriptedPath{nullptr};

namespace {
constexpr int kRetryMs = 100;

QString text(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}
} // namespace

VkFileLoader::VkFileLoader(QObject *owner, VkSessionMgr *store) : m_owner(owner), m_store(store) {}

VkFileLoader::~VkFileLoader()
{
    wait();
}

void VkFileLoader::StartNetCollect(const QString &serial, qint32 loginHandle)
{
    RequestStart({serial, kModeNet, loginHandle, QString(), 0});
}

void VkFileLoader::StartDiskCollect(const QString &serial, const QString &drivePath)
{
    RequestStart({serial, kModeDisk, 0, drivePath, 0});
}

void VkFileLoader::StartUsbCollect(const QString &serial, qint32 usbDevice)
{
    RequestStart({serial, kModeUsb, 0, QString(), usbDevice});
}

void VkFileLoader::RequestStart(const Request &request)
{
    m_requested = request;
    m_wake.tryAcquire(m_wake.available());
    if (!isRunning())
        BeginPass();
    else if (m_retryTimer == 0)
        m_retryTimer = startTimer(kRetryMs, Qt::CoarseTimer);
}

void VkFileLoader::BeginPass()
{
    m_running = true;
    m_current = m_requested;
    start(QThread::InheritPriority);
}

void VkFileLoader::timerEvent(QTimerEvent *e)
{
    if (m_retryTimer == 0 || e->timerId() != m_retryTimer || isRunning())
        return;
    killTimer(m_retryTimer);
    m_retryTimer = 0;
    wait();
    BeginPass();
}

void VkFileLoader::StopCollect()
{
    if (m_retryTimer != 0) {
        killTimer(m_retryTimer);
        m_retryTimer = 0;
    }
    m_running = false;
    m_wake.release(1);
    m_loadedSize = 0;
    m_totalSize = 0;
    m_done = false;
    QMutexLocker lock(&m_textLock);
    m_version.clear();
    m_model.clear();
}

QString VkFileLoader::GetDevVersion() const
{
    QMutexLocker lock(&m_textLock);
    return m_version;
}

QString VkFileLoader::GetProductType() const
{
    QMutexLocker lock(&m_textLock);
    return m_model;
}

void VkFileLoader::PostToOwner(qint32 rangeMin, qint32 rangeMax, qint32 value, bool showBar, qint32 kind)
{
    if (m_owner)
        QCoreApplication::postEvent(m_owner, new VKLoaderEvent(rangeMin, rangeMax, value, showBar, kind));
}

void VkFileLoader::run()
{
    m_loadedSize = 0;
    m_done = false;
    // Neither gate leaves a trace: a camera without a save folder or an officer is simply
    // not collected.
    if (!m_store || m_store->GetSavePath().isEmpty())
        return;
    const PoliceInfo police = m_store->GetPoliceByDev(m_current.serial);
    if (police.policeId.isEmpty())
        return;
    m_channelId = police.channelId;
    m_policeId = police.policeId;
    m_policeName = police.policeName;

    const QByteArray serial = m_current.serial.toUtf8();
    AppendDevErr("VkFileLoader " + serial + "\n");
    AddLog(text("T_devcollect"),
           QStringLiteral("%1 %2 %3").arg(text("T_dev"), m_current.serial, text("T_startcollect")), QString());
    if (void (*scripted)(VkFileLoader &) = s_scriptedPath.load()) {
        scripted(*this);
    } else {
        switch (m_current.mode) {
        case kModeNet:
            CollectNetFiles();
            break;
        case kModeDisk:
            CollectDiskFiles();
            break;
        case kModeUsb:
            CollectUsbFiles();
            break;
        default:
            break;
        }
    }
    AppendDevErr("VkFileLoader finished " + serial + "\n");
    AddLog(text("T_devcollect"),
           QStringLiteral("%1 %2 %3").arg(text("T_dev"), m_current.serial, text("T_collectover")), QString());
}

void VkFileLoader::CollectNetFiles() {}

void VkFileLoader::CollectDiskFiles() {}

void VkFileLoader::CollectUsbFiles() {}
