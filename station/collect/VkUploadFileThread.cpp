#include "VkUploadFileThread.h"

#include "VkAddLog.h"
#include "VkCloud.h"
#include "VkDatabase.h"
#include "VkDevClock.h"
#include "VkDevicePanel.h"
#include "VkFileConverter.h"
#include "VkFileLoader.h"
#include "VkLanguage.h"
#include "VkPcClock.h"
#include "VkPlatformText.h"
#include "VkSessionMgr.h"
#include "VkStorage.h"
#include "VkTrace.h"

#include "quillet/VkMgr.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMutexLocker>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

char16_t g_platformToken[16] = {};
QMutex g_platformTokenLock;
std::atomic<bool> g_uploadEnabled{true};
std::atomic<bool> g_newRecord{false};
QMutex g_uploadLock;

namespace {

constexpr int kIdleMs = 10;
constexpr int kNoPlatformMs = 1000;
constexpr int kAfterPassMs = 9000;
constexpr quint64 kDiskReportMs = 300000;
constexpr quint64 kFailureLogMs = 120000;
constexpr int kCloudOfflineMs = 100;
constexpr int kCloudFailureMs = 1000;
constexpr int kPathBytesMax = 511;  // the local path's buffer holds 512 bytes with the zero

// Alarm kinds towards the device panel.
constexpr int kAlarmCloudOff = 2;
constexpr int kAlarmPlatformOn = 5;
constexpr int kAlarmCloudOn = 6;
constexpr int kAlarmBitStorageLost = 8;

const QString kPendingQuery = QStringLiteral(
    "Select * from Records where (UploadStatus = 1 OR UploadStatus = 0 OR UploadStatus = 4 OR "
    "UploadStatus = 5 OR UploadStatus = 6) order by DevSeriel");

QString text(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

void clearToken()
{
    std::fill(std::begin(g_platformToken), std::end(g_platformToken), u'\0');
}

QString fieldText(const char16_t *field)
{
    return QString::fromUtf16(field);
}

QString mediaType(int recordType)
{
    switch (recordType) {
    case 0:
    case 1:
        return QStringLiteral("Video");
    case 9:
        return QStringLiteral("Image");
    case 2:
    case 18:
        return QStringLiteral("Audio");
    default:
        return QString();
    }
}

bool isImportant(const QString &name)
{
    return name.contains(QLatin1Char('z'), Qt::CaseInsensitive);
}

// How the platform refers to a file that stays at the station.
QString stationReference(int recordType, const QString &filePath)
{
    if (recordType == 9)
        return QStringLiteral("http/") + QString(filePath).remove(QLatin1Char(':'));
    return QStringLiteral("rtsp/") + filePath;
}

// A row holds the file (as its local path, alone or before ";").
bool isRecording(const QString &path)
{
    QSqlQuery q(GetRecordDatabase());
    q.prepare(QStringLiteral("select count(*) from Records where FilePath = ? or substr(FilePath, 1, length(?)) = ?"));
    q.addBindValue(path);
    q.addBindValue(path + QLatin1Char(';'));
    q.addBindValue(path + QLatin1Char(';'));
    return !q.exec() || !q.next() || q.value(0).toLongLong() > 0;
}

bool updateRow(const QString &filePath, int state, const QString *newPath)
{
    QSqlQuery q(GetRecordDatabase());
    if (newPath) {
        q.prepare(QStringLiteral("update Records set UploadStatus = ?, FilePath = ? where FilePath = ?"));
        q.addBindValue(state);
        q.addBindValue(*newPath);
    } else {
        q.prepare(QStringLiteral("update Records set UploadStatus = ? where FilePath = ?"));
        q.addBindValue(state);
    }
    q.addBindValue(filePath);
    return q.exec();
}

// How the work on a file handed to the finisher ended.
enum class Finish { Done, CommitFailed, RecordRefused };

// The commit of a file just written to the cloud store, then the platform's record of it and
// its row, made on a thread of their own while the upload thread sends the next file: one file
// at a time, in the order handed over. The upload thread waits for the one handed over before it
// calls the platform, writes a log line or tells the panel anything itself, and before a pass
// ends, so the platform, the rows and the log see what they saw when each file was finished
// before the next was taken.
//
// Lock: m_lock guards the job, the flags and their changes; the job runs without it.
class Finisher {
public:
    Finisher() : m_thread([this] { Loop(); }) {}
    ~Finisher()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Finisher(const Finisher &) = delete;
    Finisher &operator=(const Finisher &) = delete;

    // The one before must have been waited for.
    void Start(std::function<Finish()> job)
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_job = std::move(job);
            m_busy = true;
        }
        m_wake.notify_all();
    }
    // Waits for the job handed over last: how it ended, once; Done when none is left.
    Finish Wait()
    {
        std::unique_lock<std::mutex> l(m_lock);
        m_wake.wait(l, [this] { return !m_busy; });
        return std::exchange(m_end, Finish::Done);
    }
    // The job handed over last has ended with its record refused (no wait).
    bool Refused()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return !m_busy && m_end == Finish::RecordRefused;
    }
    // The job handed over last is still running (no wait).
    bool Busy()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_busy;
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> l(m_lock);
        for (;;) {
            m_wake.wait(l, [this] { return m_quit || m_job; });
            if (!m_job)
                return;
            std::function<Finish()> job = std::move(m_job);
            m_job = nullptr;
            l.unlock();
            const Finish end = job();
            job = nullptr;  // what it holds (a cloud file) goes on this thread, before the wait ends
            l.lock();
            m_end = end;
            m_busy = false;
            m_wake.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::function<Finish()> m_job;  // m_lock: handed over, not yet taken
    bool m_busy = false;            // m_lock: a job handed over has not ended
    Finish m_end = Finish::Done;    // m_lock: how the job that ended last ended, not yet waited for
    bool m_quit = false;            // m_lock
    std::thread m_thread;
};

} // namespace

QString GetPlatformToken()
{
    if (!g_platformTokenLock.tryLock())
        return QString();
    const QString token = QString::fromUtf16(g_platformToken);
    g_platformTokenLock.unlock();
    return token;
}

void SetPlatformToken(const QString &token)
{
    QMutexLocker lock(&g_platformTokenLock);
    const int n = qMin(token.size(), 15);
    clearToken();
    std::copy(token.utf16(), token.utf16() + n, g_platformToken);
}

void NoteNewRecord()
{
    g_newRecord = true;
}

void PauseUpload(bool pause)
{
    g_uploadEnabled = !pause;
    // Returns once a running pass has let go of the rows.
    g_uploadLock.lock();
    g_uploadLock.unlock();
}

// ---------------------------------------------------------------- the thread

struct VkUploadFileThread::Row {
    QString filePath;
    QString fileName;
    int recordType = 0;
    qint64 fileSize = 0;
    QString startTime;
    QString endTime;
    QString devSerial;
    int state = 0;
    QString caseCode;
    QString caseAddr;
    QString caseMemo;
};

// What one run of the body keeps.
struct VkUploadFileThread::Body {
    VkCloud cloud;
    std::u16string base;
    std::u16string token;
    quint64 lastDiskReport = 0;
    quint64 lastFailureLog = 0;  // 0: none logged yet
    int lastCloudState = 0;
    bool cloudStartAllowed = true;
    // The row and stored name of the file handed to the finisher last (upload thread).
    QString finishingPath;
    QString finishingName;
    Finisher finisher;  // last: it ends before the rest goes
};

VkUploadFileThread::VkUploadFileThread(VkSessionMgr *session)
    : m_session(session), m_keepAlive(session, g_platformToken, &g_platformTokenLock)
{
    connect(&m_keepAlive, &VkKeepAliveThread::TrigAlarm, this, &VkUploadFileThread::TrigAlarm);
    m_converter = std::make_unique<VkFileConverter>(&m_convertWake);
}

VkUploadFileThread::~VkUploadFileThread()
{
    if (isRunning() || m_keepAlive.isRunning())
        StopUpload();
    const QDateTime now = QDateTime::currentDateTime();
    AppendDevErr(QStringLiteral("Destroy VkUploadFileThread %1\n").arg(FormatLogTime(now)).toUtf8());
}

void VkUploadFileThread::SetConverter(std::unique_ptr<VkUploadConverter> converter)
{
    m_converter = std::move(converter);
}

void VkUploadFileThread::StartUpload()
{
    m_running = true;
    start(QThread::InheritPriority);
    m_keepAlive.StartKeepAlive();
}

void VkUploadFileThread::StopUpload()
{
    m_running = false;
    g_uploadEnabled = false;
    m_convertWake.release(1);
    m_keepAlive.StopKeepAlive();
    wait();
}

bool VkUploadFileThread::Pause(int ms)
{
    const std::shared_ptr<VkDevClock> clock = DevClock();
    for (int waited = 0; waited < ms && m_running && !g_newRecord.exchange(false); waited += kIdleMs)
        clock->SleepMs(kIdleMs);
    return m_running;
}

void VkUploadFileThread::run()
{
    const std::shared_ptr<VkDevClock> clock = DevClock();
    Body body;
    body.lastDiskReport = clock->NowMs();
    while (m_running) {
        if (!g_uploadEnabled) {
            clock->SleepMs(kIdleMs);
            continue;
        }
        const QString address = m_session->GetSvrIp();
        body.base = ToU16(QStringLiteral("http://") + address);
        if (address.isEmpty()) {
            QMutexLocker lock(&g_platformTokenLock);
            if (g_platformToken[0] != u'\0') {
                VkMgrLogout(body.base.c_str(), g_platformToken);
                clearToken();
            }
            lock.unlock();
            clock->SleepMs(kNoPlatformMs);
            continue;
        }
        if (!HoldSession(body.base, body.token)) {
            Pause(kAfterPassMs);
            continue;
        }
        if (m_firstCycle || clock->NowMs() - body.lastDiskReport > kDiskReportMs) {
            body.lastDiskReport = clock->NowMs();
            ReportDisk(body.base, body.token);
            CheckStorageAlarm();
        }
        if (PcClock()->LocalNow().time().hour() < m_session->GetTimeFrom()) {
            clock->SleepMs(kIdleMs);
            continue;
        }
        if (!RunPass(body))
            break;
        Pause(kAfterPassMs);
    }
    // Leaving closes the cloud store with the body.
}

// Logs in when no session is held; the token copy of this cycle. False: no session.
bool VkUploadFileThread::HoldSession(const std::u16string &base, std::u16string &token)
{
    QMutexLocker lock(&g_platformTokenLock);
    if (g_platformToken[0] == u'\0') {
        VkloginInfo info{};
        PutField(info.URL, QString::fromStdU16String(base));
        PutField(info.ClientID, m_session->GetSvrPort());
        // Room for a longer token than the session keeps, so that one that does not fit is
        // seen and refused instead of being cut.
        char16_t got[256] = {};
        if (VkMgrlogin(info, got, 256) != 0)
            return false;
        const std::u16string fresh(got);
        if (fresh.empty() || fresh.size() >= std::size(g_platformToken)) {
            if (!fresh.empty())
                VkMgrLogout(base.c_str(), got);
            return false;
        }
        clearToken();
        std::copy(fresh.begin(), fresh.end(), g_platformToken);
        AddLog(text("T_uploadstation"), text("T_patformon"), QString());
        emit TrigAlarm(kAlarmPlatformOn);
    }
    token = g_platformToken;
    return true;
}

void VkUploadFileThread::ReportDisk(const std::u16string &base, const std::u16string &token)
{
    quint64 total = 0, free = 0;
    GetStationDiskSpace(total, free);
    VkMgrUploadDiskInfo(base.c_str(), token.c_str(), double(total >> 20) / 1024.0, double(free >> 20) / 1024.0);
}

void VkUploadFileThread::CheckStorageAlarm()
{
    const QStringList parts = m_session->GetSavePath().split(QLatin1Char(';'));
    const int alarms = GetAlarmFlags();
    const std::u16string base = ToU16(QStringLiteral("http://") + m_session->GetSvrIp());
    const std::u16string token = ToU16(GetPlatformToken());
    bool missing = false;
    for (const QString &part : parts) {
        if (SaveFolderPresent(part))
            continue;
        missing = true;
        if (!(alarms & kAlarmBitStorageLost) || m_firstCycle) {
            m_firstCycle = false;
            emit NotifyMsg(QStringLiteral("AlarmStorage") + text("Msg_AlarmStorageLost"));
            VkMgrAlarm(base.c_str(), token.c_str(), 1);
        }
    }
    if (!missing && ((alarms & kAlarmBitStorageLost) || m_firstCycle)) {
        m_firstCycle = false;
        emit NotifyMsg(QStringLiteral("AlarmStorage") + text("Msg_AlarmStorageFound"));
        VkMgrAlarm(base.c_str(), token.c_str(), 0);
    }
}

bool VkUploadFileThread::RunPass(Body &body)
{
    QList<Row> rows;
    {
        // Read whole before the rows change under the pass.
        QSqlQuery q(GetRecordDatabase());
        if (q.exec(kPendingQuery)) {
            while (q.next()) {
                Row r;
                r.filePath = q.value(0).toString();
                r.fileName = q.value(1).toString();
                r.recordType = q.value(2).toInt();
                r.fileSize = q.value(3).toLongLong();
                r.startTime = q.value(4).toString();
                r.endTime = q.value(5).toString();
                r.devSerial = q.value(6).toString();
                r.state = q.value(7).toInt();
                r.caseCode = q.value(8).toString();
                r.caseAddr = q.value(9).toString();
                r.caseMemo = q.value(10).toString();
                rows.append(r);
            }
        }
    }
    body.cloudStartAllowed = true;
    QMutexLocker pass(&g_uploadLock);
    RowEnd end = RowEnd::Next;
    for (const Row &row : rows) {
        if (!g_uploadEnabled)
            break;
        end = TakeRow(body, row);
        if (end != RowEnd::Next)
            break;
    }
    // The last file's commit, record and row belong to this pass.
    Settle(body);
    return end != RowEnd::LeaveBody;
}

VkUploadFileThread::RowEnd VkUploadFileThread::TakeRow(Body &body, const Row &row)
{
    DevClock()->SleepMs(1);
    const QString local = row.filePath.section(QLatin1Char(';'), 0, 0);
    if (!QFileInfo(local).isFile())
        return RowEnd::Next;
    const PoliceInfo officer = m_session->GetPoliceByDev(row.devSerial);
    if (officer.userId.isEmpty() && officer.policeId.isEmpty())
        return RowEnd::Next;
    {
        QMutexLocker lock(&g_platformTokenLock);
        if (g_platformToken[0] == u'\0')
            return RowEnd::EndPass;
        if (!m_running)
            return RowEnd::LeaveBody;
    }

    VkFileInfo info{};
    info.FileProperty = isImportant(row.fileName) ? 2 : 0;
    QString reportedName = row.fileName;
    if (!row.filePath.contains(row.fileName))
        reportedName.remove(QLatin1Char('z'), Qt::CaseInsensitive);
    PutField(info.FileName, reportedName);
    PutField(info.MediaType, mediaType(row.recordType));
    info.FileSize = double(row.fileSize);
    PutField(info.FileTime, row.startTime);
    PutField(info.StartTime, row.startTime);
    PutField(info.EndTime, row.endTime);
    PutField(info.UserID, officer.userId);
    PutField(info.PoliceID, officer.policeId);
    PutField(info.PoliceName, officer.policeName);
    PutField(info.Department, officer.department);
    PutField(info.DeviceCode, row.devSerial);
    const QString null = QStringLiteral("null");
    PutField(info.CaseID, null);
    PutField(info.CaseAddress, null);
    PutField(info.InformationID, row.caseCode);
    PutField(info.InformationName, row.caseMemo);
    info.TempField1 = officer.channelId;
    PutField(info.TempField2, row.caseAddr);
    PutField(info.Longitude, null);
    PutField(info.Latitude, null);
    PutField(info.ThumbnailFileName, null);
    info.ThumbnailFileSize = 0;
    PutField(info.ThumbnailPath, null);

    if (row.state == 1 || row.state == 4)
        return SendFile(body, row, info);
    return ReportOnly(body, row, info);
}

bool VkUploadFileThread::Settle(Body &body)
{
    const Finish end = body.finisher.Wait();
    body.finishingName.clear();
    if (end == Finish::CommitFailed) {
        // As a file whose upload failed on this thread.
        LogFailure(body, "T_uploadcloud", body.finishingPath);
        DevClock()->SleepMs(kCloudFailureMs);
    }
    return end != Finish::RecordRefused;
}

void VkUploadFileThread::LogFailure(Body &body, const char *typeKey, const QString &filePath)
{
    const quint64 now = DevClock()->NowMs();
    if (body.lastFailureLog != 0 && now - body.lastFailureLog <= kFailureLogMs)
        return;
    body.lastFailureLog = now;
    AddLog(text(typeKey),
           QStringLiteral(" %1 %2").arg(text("T_fileuploadfailed"), filePath), QString());
}

VkUploadFileThread::RowEnd VkUploadFileThread::SendFile(Body &body, const Row &row, VkFileInfo &info)
{
    QString cloudIp, cloudUser, cloudPassword;
    int cloudPort = 0;
    m_session->GetCloudInfo(cloudIp, cloudPort, cloudUser, cloudPassword);
    const bool toCloud = !cloudIp.isEmpty();
    VkCloud &cloud = body.cloud;
    // The platform's object store hears of this file after the record of the one before.
    if (!toCloud && !Settle(body))
        return RowEnd::EndPass;
    if (toCloud) {
        const QByteArray address = cloudIp.toUtf8();
        if (cloud.IsInitialized() && address != cloud.GetAddress()) {
            if (!Settle(body))
                return RowEnd::EndPass;
            const bool closed = cloud.Close();
            if (body.lastCloudState == 1)
                AddLog(text("T_uploadcloud"), text("T_CloudOff"), QString());
            body.lastCloudState = 0;
            // Never send to the store that is no longer configured.
            if (!closed)
                return RowEnd::Next;
        }
        if (!cloud.IsInitialized()) {
            if (!body.cloudStartAllowed)
                return RowEnd::Next;
            if (!cloud.Init(address.constData(), cloudPort, cloudUser.toUtf8().constData(),
                            cloudPassword.toUtf8().constData())) {
                body.cloudStartAllowed = false;
                return RowEnd::Next;
            }
        }
        const int state = cloud.GetState();
        if (state != body.lastCloudState) {
            if (!Settle(body))
                return RowEnd::EndPass;
            body.lastCloudState = state;
            if (state == 1) {
                AddLog(text("T_uploadcloud"), text("T_CloudOn"), QString());
                emit TrigAlarm(kAlarmCloudOn);
            } else {
                AddLog(text("T_uploadcloud"), text("T_CloudOff"), QString());
                emit TrigAlarm(kAlarmCloudOff);
            }
        }
        if (body.lastCloudState != 1) {
            DevClock()->SleepMs(kCloudOfflineMs);
            return RowEnd::Next;
        }
    }

    // States 1 and 4 hold only the local path.
    const QString source = row.filePath.section(QLatin1Char(';'), 0, 0);
    QString sendPath = source;
    QString converted;
    qint64 sendSize = row.fileSize;
    if (m_session->GetIfConvert() && m_converter && (row.recordType == 0 || row.recordType == 1)) {
        converted = source.left(source.size() - 4) + QStringLiteral("s.mp4");
        const qint64 size = m_converter->Convert(source, converted, 320, 240);
        if (!g_uploadEnabled) {
            QFile::remove(converted);
            return RowEnd::EndPass;
        }
        if (m_converter->IsFinished()) {
            sendPath = converted;
            sendSize = size;
            info.FileSize = double(size);
        }
    }
    const QString svrPort = m_session->GetSvrPort();
    info.FileProperty += 1;

    QString stored;
    if (!toCloud) {
        const QString storedName =
            svrPort + QLatin1Char('_') + QString(source).remove(QLatin1Char(':')).replace(QLatin1Char('/'), QLatin1Char('_'));
        const std::u16string name16 = ToU16(storedName), path16 = ToU16(sendPath);
        const int r = VkMgrUploadFile(body.base.c_str(), name16.c_str(), path16.c_str(), double(sendSize), info.FilePath,
                                      g_uploadEnabled);
        if (!converted.isEmpty())
            QFile::remove(converted);
        if (!g_uploadEnabled)
            return RowEnd::EndPass;
        if (r != 0) {
            LogFailure(body, "T_uploadstation", row.filePath);
            return RowEnd::EndPass;
        }
        stored = fieldText(info.FilePath);
    } else {
        const QString storedName = svrPort + QLatin1Char('/') + QString(source).remove(QLatin1Char(':'));
        const QByteArray local8 = QFile::encodeName(sendPath);
        // No file is sent once the record of the one before was refused, and none replaces a
        // file of its name that is still being committed.
        if ((body.finisher.Refused() || storedName == body.finishingName) && !Settle(body))
            return RowEnd::EndPass;
        // Written while the file before is committed and recorded; this one's commit waits.
        Orvex::Kelm::CFile written;
        const bool sent = local8.size() <= kPathBytesMax &&
                          cloud.WriteFile(local8.constData(), storedName.toUtf8().constData(), row.recordType != 9,
                                          g_uploadEnabled, written);
        if (!converted.isEmpty())
            QFile::remove(converted);
        // While the file before is not finished (its record unanswered), this one is committed
        // here, so that it waits only for the record.
        const bool committedHere = sent && body.finisher.Busy();
        const bool committed = committedHere && cloud.CommitFile(written);
        // A refused record of the file before ends the pass; this file's row stays as it is, but
        // a file written whole is committed as an upload of its own would be.
        if (!Settle(body) || !g_uploadEnabled) {
            if (sent && !committedHere)
                cloud.CommitFile(written);
            return RowEnd::EndPass;
        }
        if (!sent || (committedHere && !committed)) {
            LogFailure(body, "T_uploadcloud", row.filePath);
            DevClock()->SleepMs(kCloudFailureMs);
            return RowEnd::Next;
        }
        PutField(info.FilePath, storedName);
        const std::u16string base = body.base, token = body.token;
        body.finishingPath = row.filePath;
        body.finishingName = storedName;
        body.finisher.Start([&cloud, written, committedHere, base, token, row, info, storedName]() mutable {
            if (!committedHere && !cloud.CommitFile(written))
                return Finish::CommitFailed;
            return ReportSent(base, token, row, info, storedName, true) ? Finish::Done : Finish::RecordRefused;
        });
        return RowEnd::Next;
    }
    return ReportSent(body.base, body.token, row, info, stored, false) ? RowEnd::Next : RowEnd::EndPass;
}

// The platform's record of a file sent, then its row and the log line; false when the platform
// refused the record (logged; the row stays as it is).
bool VkUploadFileThread::ReportSent(const std::u16string &base, const std::u16string &token, const Row &row,
                                    VkFileInfo &info, const QString &stored, bool toCloud)
{
    int r;
    if (row.state == 1) {
        r = VkMgrUploadFileinfo(base.c_str(), token.c_str(), info);
    } else {
        PutField(info.OldPath, stationReference(row.recordType, row.filePath));
        r = VkMgrUpdateFileinfo(base.c_str(), token.c_str(), info);
    }
    if (r != 0) {
        AddLog(text("T_uploadstation"), QStringLiteral("%1").arg(text("T_uploadstructinfofailed")), QString());
        return false;
    }
    const QString newPath = row.filePath + QLatin1Char(';') + stored;
    updateRow(row.filePath, 2, &newPath);
    if (toCloud)
        AddLog(text("T_uploadcloud"), QStringLiteral(" %1 %2").arg(text("T_fileuploadtoCloud"), row.filePath), QString());
    else
        AddLog(text("T_uploadstation"), QStringLiteral(" %1 %2").arg(text("T_fileuploadtostation"), row.filePath),
               QString());
    return true;
}

VkUploadFileThread::RowEnd VkUploadFileThread::ReportOnly(Body &body, const Row &row, VkFileInfo &info)
{
    if (!Settle(body))
        return RowEnd::EndPass;
    const QString reference = stationReference(row.recordType, row.filePath);
    int r;
    if (row.state == 0) {
        PutField(info.FilePath, reference);
        QString thumbnail;
        bool madeThumbnail = false;
        if (row.recordType == 9) {
            const QString folder = row.filePath.endsWith(row.fileName)
                                       ? row.filePath.left(row.filePath.size() - row.fileName.size())
                                       : QString(row.filePath).remove(row.fileName);
            thumbnail = folder + QStringLiteral("ScaledImage.jpg");
            // A recording of that name is neither replaced, deleted nor sent as the thumbnail; a
            // thumbnail left by an earlier report is replaced.
            if (!isRecording(thumbnail)) {
                const QImage picture(row.filePath);
                madeThumbnail = !picture.isNull() &&
                                picture.scaled(220, 165, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                                    .save(thumbnail, "JPG");
                PutField(info.ThumbnailPath, QString(thumbnail).replace(QLatin1Char('/'), QLatin1Char('\\')));
            }
        }
        r = VkMgrUploadFileinfo(body.base.c_str(), body.token.c_str(), info);
        if (madeThumbnail)
            QFile::remove(thumbnail);
    } else if (row.state == 6) {
        const QStringList parts = row.filePath.split(QLatin1Char(';'));
        if (parts.size() == 2) {
            PutField(info.FilePath, parts[1]);
            PutField(info.OldPath, parts[1]);
        }
        r = VkMgrUpdateFileinfo(body.base.c_str(), body.token.c_str(), info);
    } else {
        PutField(info.FilePath, reference);
        PutField(info.OldPath, reference);
        r = VkMgrUpdateFileinfo(body.base.c_str(), body.token.c_str(), info);
    }
    if (r != 0) {
        AddLog(text("T_uploadstation"), QStringLiteral("%1").arg(text("T_uploadstructinfofailed")), QString());
        return RowEnd::EndPass;
    }
    updateRow(row.filePath, row.state == 6 ? 2 : 3, nullptr);
    return RowEnd::Next;
}
