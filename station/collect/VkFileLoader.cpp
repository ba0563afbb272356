/*
 * Runs a camera's collection passes on a thread of their own. A start stores its request on the
 * GUI thread and copies it for the pass just before the thread begins, so a request made during a
 * pass waits on a retry timer. The pass finds the save folder and the officer, binds the camera on
 * the platform when there is a token, reads version and model, and hands over to the path of its
 * mode. Download callbacks record their outcome in atomics and release m_wake, on which the
 * network path sleeps. A stop clears the running flag and releases the same semaphore.
 */
#include "VkFileLoader.h"

#include "VkAddLog.h"
#include "VkCollectRules.h"
#include "VkDatabase.h"
#include "VkDevClock.h"
#include "VkDeviceItem.h"
#include "VkDevicePanel.h"
#include "VkLanguage.h"
#include "VkPlatformText.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"
#include "VkUploadFileThread.h"

#include "caddow/Caddow.h"
#include "netsdk/NetSdk.h"
#include "netsdk/NetSdkRecords.h"
#include "quillet/VkMgr.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QTimerEvent>

#include <cstring>

std::atomic<void (*)(VkFileLoader &)> VkFileLoader::s_scriptedPath{nullptr};

namespace {
constexpr int kRetryMs = 100;
constexpr quint64 kProgressEveryMs = 2000;

QString text(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

// Text at a byte offset of an SDK answer, NUL-terminated or cut at the buffer's end.
QString utf8At(const char *buffer, int size, int offset)
{
    // The scan stops at size - offset bytes: offset 100 in a 1024-byte answer leaves 924, so an
    // answer without a terminator is not read past its end. The offset must not exceed size, or
    // the unsigned difference wraps to a huge length.
    const char *p = buffer + offset;
    return QString::fromUtf8(p, int(strnlen(p, size_t(size - offset))));
}

// The camera and its officer, as the binding and the version report name them.
template <class Report>
void PutCamera(Report &report, const PoliceInfo &police, const QString &serial)
{
    PutField(report.DeviceID, serial);
    PutField(report.UserID, police.userId);
    PutField(report.PoliceID, police.policeId);
    PutField(report.PoliceName, police.policeName);
    PutField(report.Department, police.department);
}

// Models whose firmware must be upgraded before the camera is collected.
const QString kUpgradeFirstModel = QStringLiteral("DSJ-W4");
const QString kFirstCollectableVersion = QStringLiteral("V1.000.0000.0");
} // namespace

VkFileLoader::VkFileLoader(QObject *owner, VkSessionMgr *store) : m_owner(owner), m_store(store) {}

VkFileLoader::~VkFileLoader()
{
    wait();
}

void VkFileLoader::StartNetCollect(const QString &serial, qint32 loginHandle)
{
    // The fields are positional: serial, mode, login handle, drive, USB device. Those a mode does
    // not use stay zero or empty.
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
    // m_current belongs to the running pass and is read there without a lock, so a new request may
    // only wait in m_requested until the thread has ended.
    if (!isRunning())
        BeginPass();
    else if (m_retryTimer == 0)
        m_retryTimer = startTimer(kRetryMs, Qt::CoarseTimer);
}

void VkFileLoader::BeginPass()
{
    // Set here and not in run(): a stop that comes before the thread gets going is then not undone
    // by the thread itself.
    m_running = true;
    m_current = m_requested;
    start(QThread::InheritPriority);
}

void VkFileLoader::timerEvent(QTimerEvent *e)
{
    // While the pass still runs the timer is left alive, so the same check comes again 100 ms
    // later.
    if (m_retryTimer == 0 || e->timerId() != m_retryTimer || isRunning())
        return;
    killTimer(m_retryTimer);
    m_retryTimer = 0;
    // The thread may have left run() and still be winding up; it has to be over before BeginPass
    // overwrites m_current.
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
    // Wakes a path that sleeps until its download ends. With m_done still false, the network path
    // then takes the file as not fetched and removes the partial copy.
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

void VkFileLoader::Log(const QString &content)
{
    AddLog(text("T_devcollect"), content, QString());
}

QString VkFileLoader::DevText(const char *key) const
{
    // One arg call with three texts replaces the places in a single pass, so a serial that
    // happened to contain "%3" would not be expanded again.
    return QStringLiteral("%1 %2 %3").arg(text("T_dev"), m_current.serial, text(key));
}

void VkFileLoader::PostProgress(qint32 percent)
{
    PostToOwner(0, 0, percent, false, VKLoaderEvent::kProgress);
}

void VkFileLoader::run()
{
    const QString base = m_store ? QStringLiteral("http://") + m_store->GetSvrIp() : QString();
    const std::u16string base16 = ToU16(base);
    // Read once for the pass: without a token here both the binding and the version report are
    // left out, even if a login succeeds while the pass runs.
    const std::u16string token = ToU16(GetPlatformToken());
    m_loadedSize = 0;
    m_done = false;
    m_dayFolder.Forget();  // each pass makes and checks its folders afresh
    m_room.folder.clear();
    // Neither gate leaves a trace: a camera without a save folder or an officer is simply
    // not collected.
    if (!m_store || m_store->GetSavePath().isEmpty())
        return;
    const PoliceInfo police = m_store->GetPoliceByDev(m_current.serial);
    if (police.policeId.isEmpty())
        return;
    // Copied for the record rows written later, so the network path's files of one pass carry the
    // officer found at its start.
    m_channelId = police.channelId;
    m_policeId = police.policeId;
    m_policeName = police.policeName;

    if (!token.empty()) {
        VkBindInfo bind{};
        PutCamera(bind, police, m_current.serial);
        // The platform's answer is not looked at: collection goes on whether or not the binding
        // succeeded.
        VkMgrBindDev(base16.c_str(), token.c_str(), bind);
    }

    // Has to come before the firmware gate and the version report, which both use the texts it
    // stores.
    ReadVersionAndModel();
    if (OldFirmwareRefused())
        return;
    if (!token.empty()) {
        VkDevJoinInfo report{};
        PutCamera(report, police, m_current.serial);
        PutField(report.DeviceVersion, GetDevVersion());
        VkMgrUploadDevVersion(base16.c_str(), token.c_str(), report);
    }

    const QByteArray serial = m_current.serial.toUtf8();
    AppendDevErr("VkFileLoader " + serial + "\n");
    Log(DevText("T_startcollect"));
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
    // Reached also when the path gave up or was stopped: this line and the log entry after it mark
    // the end of a pass, not its success.
    AppendDevErr("VkFileLoader finished " + serial + "\n");
    Log(DevText("T_collectover"));
}

void VkFileLoader::ReadVersionAndModel()
{
    if (m_current.mode == kModeNet) {
        // A query that fails leaves its text as the last pass read it.
        QString version = GetDevVersion();
        QString name = GetProductType();
        char state[NETSDK_VERSION_STATE_SIZE] = {};
        int length = 0;
        if (CLIENT_QueryDevState(m_current.loginHandle, NETSDK_STATE_VERSION, state, sizeof state, &length, 1000))
            version = utf8At(state, sizeof state, int(netsdk::kVersionText));
        char model[NETSDK_MODEL_STATE_SIZE] = {};
        if (CLIENT_QueryDevState(m_current.loginHandle, NETSDK_STATE_MODEL, model, sizeof model, &length, 1000)) {
            name = utf8At(model, sizeof model, int(netsdk::kModelText));
            // An answer other than RQV530 is stored as RQV520, and its version loses each ".0000":
            // "2.0000.3" becomes "2.3".
            if (name != QLatin1String("RQV530")) {
                version.remove(QStringLiteral(".0000"), Qt::CaseSensitive);
                name = QStringLiteral("RQV520");
            }
        }
        // Taken only after both queries, which may take a second each, so readers of the texts are
        // not held up. GetDevVersion and GetProductType take this non-recursive lock themselves
        // and would deadlock if called below it.
        QMutexLocker lock(&m_textLock);
        m_version = version;
        m_model = name;
    } else if (m_current.mode == kModeUsb) {
        char16_t version[1024] = {};
        char16_t model[1024] = {};
        // The results are not checked. The buffers start zeroed, so a call that writes nothing
        // leaves an empty text, not the last pass's text as in network mode.
        DSJ_GetVersion(m_current.usbDevice, version);
        DSJ_GetProductType(m_current.usbDevice, model);
        QMutexLocker lock(&m_textLock);
        m_version = QString::fromUtf16(version);
        m_model = QString::fromUtf16(model);
    }
}

bool VkFileLoader::OldFirmwareRefused()
{
    if (m_current.mode != kModeUsb)
        return false;
    const QString version = GetDevVersion();
    // The versions are compared as text, character by character, so the order holds only while
    // their fields keep the same width. An empty version sorts below the limit and is refused too.
    if (GetProductType() != kUpgradeFirstModel || QString::compare(version, kFirstCollectableVersion) >= 0)
        return false;
    emit NotifyMsg(QStringLiteral("%1%2%3").arg(text("T_dev"), m_current.serial, text("Msg_waitforupgrade")));
    return true;
}

// ---------------------------------------------------------------- progress callbacks

bool VkFileLoader::ProgressDue()
{
    if (!m_running)
        return false;
    const quint64 now = DevClock()->NowMs();
    // A gap of exactly 2000 ms is still too short. The time is kept across files, so a run of
    // small files does not post more often than one large file.
    if (now - m_lastProgressTime <= kProgressEveryMs)
        return false;
    m_lastProgressTime = now;
    return true;
}

void VkFileLoader::OnUsbDownloadPos(int, int percent, uintptr_t user)
{
    auto *self = reinterpret_cast<VkFileLoader *>(user);
    if (!self || self->m_lastUsbProgress < 0)
        return;  // a failed download reports nothing more until the next attempt
    self->m_done = false;
    self->m_lastUsbProgress = percent;
    if (percent < 0) {
        self->m_wake.release(1);
        return;
    }
    // m_done is set before the semaphore is released, because the woken path reads it to tell a
    // whole file from a failed one.
    if (percent == 100) {
        self->m_done = true;
        self->m_wake.release(1);
        return;
    }
    const qint64 size = self->m_curFileSize;
    self->m_curFileBytes = size * percent / 100;
    // A stop clears the running flag before the sizes: sizes read before a flag that is still
    // set are the pass's own, not the zeroes that would show a stopped pass as complete.
    const qint64 total = self->m_totalSize;
    const qint64 loaded = self->m_loadedSize;
    // Percent of the whole pass, multiplied before dividing to keep precision: with 100 bytes
    // loaded of 200 and a 50-byte file at 50 percent, (100 * 100 + 50 * 50) / 200 gives 62.
    if (self->ProgressDue())
        self->PostProgress(total == 0 ? 100 : qint32((loaded * 100 + size * percent) / total));
}

void VkFileLoader::OnNetDownloadPos(int32_t, uint32_t, int32_t downloadedKb, uintptr_t user)
{
    auto *self = reinterpret_cast<VkFileLoader *>(user);
    if (!self)
        return;
    // Here -1 means the file is whole and -2 that it failed. On failure m_done simply stays false,
    // as the path set it before asking for the download.
    if (downloadedKb == -1) {
        self->m_done = true;
        self->m_wake.release(1);
        return;
    }
    if (downloadedKb == -2) {
        self->m_wake.release(1);
        return;
    }
    const qint64 total = self->m_totalSize;
    const qint64 loaded = self->m_loadedSize;
    // Kilobytes are widened to 64 bits before the multiplication, since 2097152 KB would already
    // overflow 32 bits. With 1048576 bytes loaded of 4194304, a count of 512 KB gives 37 percent.
    if (self->ProgressDue() && total != 0)
        self->PostProgress(qint32((qint64(downloadedKb) * 1024 + loaded) * 100 / total));
}

// ---------------------------------------------------------------- per-file steps

bool VkFileLoader::WaitForPriority(const std::function<void()> &beforeWait)
{
    // Only a tile can be the priority camera or wait for it.
    auto *tile = qobject_cast<VkDeviceItem *>(m_owner);
    for (bool first = true;; first = false) {
        // The port counts from 1 and the collecting check from 0: port 3 asks about index 2, and a
        // value below 1 means there is nobody to wait for. The port is read again each round, so a
        // changed setting takes effect within about a second.
        const int port = m_store->GetPriorityPort();
        if (port < 1 || !IsDevCollecting(port - 1, tile))
            return true;
        // A stop is looked at only when there is something to wait for. A true result therefore
        // does not prove that the pass is still running, and callers check the flag themselves.
        if (!m_running)
            return false;
        if (first && beforeWait)
            beforeWait();
        DevClock()->SleepMs(1000);
        if (!m_running)
            return false;
    }
}


VkFileLoader::Target VkFileLoader::PrepareTarget(const QString &saveFolder, const QString &dayName,
                                                 const QString &fileName, const VkRecordingId &recording,
                                                 VkLocalTarget &out)
{
    // The size and times in the recording let the station recognise a file it already holds, which
    // comes back as Held and needs no second download. The folder memo is shared by the files of
    // one pass and forgotten when the next begins.
    switch (PlaceCollectedFile(GetRecordDatabase(), saveFolder, m_current.serial, dayName, fileName, out, &recording,
                               &m_dayFolder)) {
    case VkPlaceResult::Placed:
        return Target::Ready;
    case VkPlaceResult::Held:
        return Target::Held;
    case VkPlaceResult::Refused:
        Log(QStringLiteral("%1 %2 %3").arg(DevText("T_collectfilefailed"), text("T_filenamerefused"),
                                           PrintableName(fileName)));
        return Target::Skip;
    case VkPlaceResult::CountFailed:
        break;
    }
    return Target::Skip;
}

