// The collection path of network cameras and of linked Android cameras, both reached through
// the network device SDK: import and clear the camera's own log, list its files with their
// case data, fetch, record and remove one file at a time.
#include "VkFileLoader.h"

#include "VkAddLog.h"
#include "VkCameraLogs.h"
#include "VkCollectRules.h"
#include "VkDatabase.h"
#include "VkDevCallbacks.h"
#include "VkDevClock.h"
#include "VkDevLog.h"
#include "VkLanguage.h"
#include "VkNetRecords.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"

#include "netsdk/NetSdk.h"
#include "netsdk/NetSdkRecords.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

using namespace netsdk;

namespace {

// Also the end mark of a listing: a page with fewer records than this is the last.
constexpr int kPageRecords = 10;
constexpr int kLogPage = 100;
// Tested before each page, not within one: with full pages a fetch still starts at 10300, and the
// import ends at 10400 entries.
constexpr int kLogCap = 10340;             // entries of one import
constexpr int kReplySize = 2048000;
constexpr int kLogBufferSize = 422000;
constexpr int kMaxRequest = 1023;
constexpr uint32_t kFileDamaged = 2147483655u;  // the SDK's error 7 with the top bit
constexpr int kRemoveAttempts = 3;

QString text(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

void putWindow(void *base, size_t startAt, size_t endAt)
{
    putTime(base, startAt, Time{2000, 1, 1, 0, 0, 0});
    putTime(base, endAt, Time{2037, 1, 1, 0, 0, 0});
}

// One remote call; false when it was not transmitted. reply is the parsed answer, an empty
// object when it did not parse.
bool transmit(qint32 login, const QJsonObject &request, QJsonObject &reply, bool &parsed)
{
    const QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Indented);
    parsed = false;
    // Cleared first, so a caller that reuses its object never reads the answer of an earlier call.
    reply = QJsonObject();
    // The indentation counts towards the limit. A request that is too long is not sent and looks
    // to the caller like a failed transmission.
    if (body.size() > kMaxRequest)
        return false;
    std::vector<char> answer(kReplySize, '\0');
    if (!CLIENT_TransmitInfoForWeb(login, body.constData(), uint32_t(body.size()), answer.data(), kReplySize,
                                   nullptr, 10000))
        return false;
    // The library may fill the buffer to its last byte; the parser needs a terminated text.
    answer.back() = '\0';
    // A garbled answer still returns true, since the request did go out; callers that need the
    // content check parsed as well.
    parsed = ReadNetAnswer(answer.data(), reply);
    return true;
}

QJsonObject call(const char *method, const QJsonValue &object = QJsonValue::Undefined,
                 const QJsonValue &params = QJsonValue::Null)
{
    QJsonObject r;
    // A call without an object leaves the key out altogether, while missing params are sent as
    // null.
    if (!object.isUndefined())
        r.insert(QStringLiteral("object"), object);
    r.insert(QStringLiteral("method"), QLatin1String(method));
    r.insert(QStringLiteral("params"), params);
    return r;
}

} // namespace

void VkFileLoader::CollectNetFiles()
{
    if (m_current.loginHandle == 0)
        return;
    // A stopped pass also returns false, so the message appears after a stop too.
    if (!LoadRqv520File(m_current.loginHandle))
        emit NotifyMsg(DevText("T_collectfailed"));
}

qint64 VkFileLoader::CreateFileManager(qint32 login)
{
    QJsonObject reply;
    bool parsed = false;
    if (!transmit(login, call("FileManager.factory.instance"), reply, parsed) || !parsed)
        return 0;
    // A reply without a result converts to 0, the same value as a failed call, so callers need one
    // test only.
    return reply.value(QStringLiteral("result")).toVariant().toLongLong();
}

void VkFileLoader::DestroyFileManager(qint32 login, qint64 object)
{
    QJsonObject reply;
    bool parsed = false;
    transmit(login, call("FileManager.destroy", QJsonValue(object)), reply, parsed);
}

bool VkFileLoader::RemoveDeviceFile(qint32 login, qint64 object, const QString &cameraPath)
{
    if (cameraPath.isEmpty())
        return false;
    const quint64 started = DevClock()->NowMs();
    QJsonObject params;
    params.insert(QStringLiteral("fileName"), QJsonArray{cameraPath});
    QJsonObject reply;
    bool parsed = false;
    if (!transmit(login, call("FileManager.removeFiles", QJsonValue(object), params), reply, parsed)) {
        Log(QStringLiteral("%1, err=%2,timeGap=%3")
                .arg(DevText("T_deletefilefailed"))
                .arg(CLIENT_GetLastError())
                .arg(DevClock()->NowMs() - started));
        return false;
    }
    // Only an explicit false counts as a refusal; a reply that did not parse passes as removed.
    // Should the file still be there, the next pass finds it held by the station and asks for its
    // removal again.
    if (parsed && reply.value(QStringLiteral("result")) == QJsonValue(false)) {
        Log(DevText("T_deletefilefailed") + QStringLiteral(", result=false"));
        return false;
    }
    return true;
}

bool VkFileLoader::ClearDeviceLog()
{
    const qint32 login = m_current.loginHandle;
    QJsonObject reply;
    bool parsed = false;
    bool sent = transmit(login, call("log.factory.instance"), reply, parsed);
    if (!sent || !parsed)
        return sent;
    const QJsonValue object = reply.value(QStringLiteral("result"));
    QJsonObject ignored;
    // The outcome of the clearing is not looked at, so that the log object is destroyed in either
    // case.
    transmit(login, call("log.clear", object), ignored, parsed);
    return transmit(login, call("log.destroy", object), ignored, parsed);
}

bool VkFileLoader::CollectDeviceLog()
{
    QList<VkLogRow> rows;
    const QString flag = text("T_flog");
    std::vector<unsigned char> query(NETSDK_LOG_QUERY_SIZE);
    std::vector<char> buffer(kLogBufferSize, '\0');
    int fetched = 0;
    bool ok = true;
    while (fetched < kLogCap) {
        if (!m_running)
            return false;
        std::fill(query.begin(), query.end(), 0);
        putWindow(query.data(), kLogQueryStart, kLogQueryEnd);
        put32(query.data(), kLogQueryFirst, uint32_t(fetched));
        // Both ends are inclusive: the first page asks for 0 to 99, and after a page of only 40
        // entries the next asks for 40 to 139.
        put32(query.data(), kLogQueryLast, uint32_t(fetched + kLogPage - 1));
        query[kLogQueryFlag] = 1;
        int count = 0;
        ok = CLIENT_QueryDeviceLog(m_current.loginHandle, query.data(), buffer.data(), kLogBufferSize, &count, 10000);
        // A failed page drops the rows read so far. Nothing was stored or cleared yet, so the next
        // pass reads the log from its beginning.
        if (!ok)
            return false;
        if (count < 1)
            break;
        // Never more entries than the buffer holds, whatever the count says.
        count = qMin(count, kLogBufferSize / NETSDK_LOG_ENTRY_SIZE);
        // Counted before entries are filtered out, because the next query's position is in the
        // camera's numbering, skipped entries included.
        fetched += count;
        for (int i = 0; i < count; ++i) {
            if (!m_running)
                return false;
            const auto *entry = reinterpret_cast<const unsigned char *>(buffer.data()) + size_t(i) * NETSDK_LOG_ENTRY_SIZE;
            const QString user = DecodeDeviceText(entry + kLogUser, kLogUserLen).left(64);
            // The station's own link login leaves entries of every collection.
            if (user == QLatin1String(kLinkCameraUser))
                continue;
            QString type, time, content;
            AddDeviceLog(entry, type, time, content);
            // Every text contains the empty text, so without the first test a missing translation
            // would blank the content of each row. A match blanks only the content; the row itself
            // is kept.
            if (!flag.isEmpty() && content.contains(flag, Qt::CaseSensitive))
                content.clear();
            rows.append(VkLogRow{type, time, content, user, m_current.serial});
        }
        std::fill(buffer.begin(), buffer.end(), 0);
    }
    if (ok && fetched > 0) {
        // In the log before the camera lets go of them, since queued rows would die with the
        // process; a log the camera keeps is read again next pass, and what is in already is
        // not written twice.
        if (!StoreCameraLog(GetLogDatabase(), rows))
            return false;
        return ClearDeviceLog();
    }
    return ok;
}

// Goes through log import, waiting for the camera, listing, and then one file at a time. True also
// covers a camera without files; false means that the pass was stopped or gave up.
bool VkFileLoader::LoadRqv520File(qint32 login)
{
    PostToOwner(0, 100, 0, true, VKLoaderEvent::kLog);
    // The result is ignored on purpose of the flow: files are collected even when the log could
    // not be read, and a stop is caught by the loop below.
    CollectDeviceLog();
    PostToOwner(0, 100, 100, true, VKLoaderEvent::kLog);
    PostToOwner(0, 100, 0, true, VKLoaderEvent::kListing);
    PostToOwner(0, 100, 0, true, VKLoaderEvent::kBegin);

    qint64 total = 0;
    std::vector<unsigned char> condition(NETSDK_CONDITION_SIZE, 0);
    put32(condition.data(), 0, NETSDK_CONDITION_SIZE);
    put32(condition.data(), kConditionChannel, uint32_t(-1));
    putWindow(condition.data(), kConditionStart, kConditionEnd);

    // The camera answers a listing only once it is ready: wait for a count.
    while (m_running) {
        // This search only tests readiness: its count is not used, and it is closed before the
        // real listing opens its own.
        const int32_t search = CLIENT_FindFileEx(login, NETSDK_QUERY_MEDIA, condition.data(), nullptr, 10000);
        if (search != 0) {
            int count = 0;
            const bool counted = CLIENT_GetTotalFileCount(search, &count, nullptr, 1000);
            CLIENT_FindCloseEx(search);
            if (counted)
                break;
        }
        // Five seconds between tries, in slices of 100 ms, so a stop does not have to wait for the
        // whole pause.
        for (int i = 0; i < 50 && m_running; ++i)
            DevClock()->SleepMs(100);
        DevClock()->SleepMs(10);
    }
    if (!m_running)
        return false;

    std::vector<VkNetFile> files;
    std::vector<unsigned char> page(size_t(kPageRecords) * NETSDK_MEDIA_RECORD_SIZE, 0);
    quint64 lastPost = DevClock()->NowMs();
    const int32_t search = CLIENT_FindFileEx(login, NETSDK_QUERY_MEDIA, condition.data(), nullptr, 10000);
    if (search != 0) {
        while (m_running) {
            // The page is reused, so old records are wiped and each record's size is written again
            // before the library fills it.
            std::fill(page.begin(), page.end(), 0);
            for (int i = 0; i < kPageRecords; ++i)
                put32(page.data(), size_t(i) * NETSDK_MEDIA_RECORD_SIZE, NETSDK_MEDIA_RECORD_SIZE);
            const int got = CLIENT_FindNextFileEx(search, kPageRecords, page.data(), int(page.size()), nullptr, 10000);
            if (DevClock()->NowMs() - lastPost > 500) {
                lastPost = DevClock()->NowMs();
                PostToOwner(0, 100, 0, true, VKLoaderEvent::kListing);
            }
            for (int i = 0; i < qMin(got, kPageRecords); ++i) {
                files.push_back(ReadNetFile(page.data() + size_t(i) * NETSDK_MEDIA_RECORD_SIZE));
                total += files.back().size;
            }
            // With 23 files the pages bring 10, 10 and 3; with 20 files a third, empty page ends
            // the listing. A negative result also ends it, and the loop above then reads no
            // record.
            if (got < kPageRecords)
                break;
        }
        PostToOwner(0, 100, 0, true, VKLoaderEvent::kListing);
        CLIENT_FindCloseEx(search);
    }
    if (!m_running)
        return false;
    PostToOwner(0, 100, 100, true, VKLoaderEvent::kListing);
    if (search == 0) {
        Log(DevText("T_searchfileerr"));
        return false;
    }
    // Published only when the listing is complete, since the download callback divides by it.
    m_totalSize = total;
    if (files.empty()) {
        PostProgress(100);
        Log(DevText("T_nofile"));
        return true;
    }

    DevClock()->SleepMs(1000);
    // Made before the first download: without it files could be copied but not removed. From here
    // on each way out has to destroy the object again.
    const qint64 object = CreateFileManager(login);
    if (object == 0) {
        Log(DevText("T_deletefilefailed"));
        return false;
    }
    auto giveUp = [&] {
        DestroyFileManager(login, object);
        return false;
    };
    // Up to three attempts, 500 ms apart.
    auto removeFromCamera = [&](const QString &cameraPath) {
        bool removed = false;
        for (int attempt = 0; attempt < kRemoveAttempts && !removed; ++attempt) {
            if (attempt > 0)
                DevClock()->SleepMs(500);
            removed = RemoveDeviceFile(login, object, cameraPath);
        }
        return removed;
    };
    // Counted as handled, also when the file stays on the camera.
    auto fileDone = [&](quint32 size) {
        // Works with the local total, because a stop zeroes m_totalSize. For files of 300 and 100
        // bytes, the first one done posts 75.
        const qint64 loaded = m_loadedSize += size;
        if (total != 0)
            PostProgress(qint32(loaded * 100 / total));
    };

    for (const VkNetFile &f : files) {
        if (!m_running)
            return giveUp();
        if (!WaitForPriority())
            return giveUp();
        if (!WaitForStorage(f.size))
            return giveUp();
        // Read anew for each file, after the storage wait, because the quota check may have moved
        // collection to another folder.
        const QString saveFolder = GetCurrentSaveFolder();
        if (saveFolder.isEmpty()) {
            DestroyFileManager(login, object);
            Log(DevText("T_storageinsufftocollecterr"));
            return false;
        }
        const QString cameraPath = QString::fromUtf8(f.cameraPath);
        int recordType = 0;
        QString suffix = QStringLiteral(".dav");
        if (f.kind == 1) {
            recordType = 9;
            suffix = QStringLiteral(".jpg");
        } else if (cameraPath.contains(QLatin1String("/da/"))) {
            recordType = 18;
            suffix = QStringLiteral("a.dav");
        }
        // A start of 2024-03-05 14:07:09 gives "20240305140709.dav", or "20240305140709a.dav" for
        // a path with "/da/".
        QString name = QString::asprintf("%4d%02d%02d%02d%02d%02d", f.start[0], f.start[1], f.start[2], f.start[3],
                                         f.start[4], f.start[5]) +
                       suffix;
        // Both extensions take four characters with the dot, so the mark lands just before it:
        // "20240305140709Z.dav", or "20240305140709aZ.dav".
        if (f.info.important)
            name.insert(name.size() - 4, QLatin1Char('Z'));
        VkRecordingId recording;
        recording.size = f.size;
        recording.startTime = RecordTimeText(f.start[0], f.start[1], f.start[2], f.start[3], f.start[4], f.start[5]);
        recording.endTime = RecordTimeText(f.end[0], f.end[1], f.end[2], f.end[3], f.end[4], f.end[5]);
        VkLocalTarget target;
        const Target placed = PrepareTarget(saveFolder, DayFolderName(f.start[0], f.start[1], f.start[2]), name,
                                            recording, target);
        if (placed == Target::Skip) {
            // A skipped file counts towards progress, or the bar would stop short of 100 although
            // the pass went through the list.
            fileDone(f.size);
            continue;
        }
        if (placed == Target::Held) {
            // Recorded by a pass that ended before the camera removed it: only the removal is left.
            fileDone(f.size);
            if (!removeFromCamera(cameraPath))
                return giveUp();
            continue;
        }

        m_done = false;
        const QByteArray localPath = QFile::encodeName(target.localPath);
        // A permit left from an earlier download would let the wait below return before this file
        // has arrived.
        m_wake.tryAcquire(m_wake.available());
        const int32_t download = CLIENT_DownloadByRecordFile(login, f.record.data(), localPath.constData(),
                                                             &VkFileLoader::OnNetDownloadPos,
                                                             reinterpret_cast<uintptr_t>(this));
        // The SDK keeps its last error across successful calls: only a refused request tells
        // why it was refused, or one damaged file would skip every file after it.
        if (download == 0 && CLIENT_GetLastError() == kFileDamaged) {
            // The camera cannot read this file: it stays there, the others go on.
            Log(QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(text("T_dev"), m_current.serial, text("T_downloadfile"), PrintableName(cameraPath),
                         text("T_madeerr")));
            continue;
        }
        // Any other refusal ends the pass, unlike a damaged file, which is passed over alone.
        if (download == 0) {
            DestroyFileManager(login, object);
            Log(QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(text("T_dev"), m_current.serial, text("T_downloadfile"), PrintableName(cameraPath),
                         text("T_failed")));
            return false;
        }
        // Woken by a whole file, a failed one or a stop; m_done tells the first from the other
        // two.
        m_wake.acquire(1);
        // The download is closed in each of these cases, and before a partial copy is deleted.
        CLIENT_StopDownload(download);
        if (!m_done) {
            ReportStorageLost(saveFolder);
            // The partial copy is deleted and no row was written, so a later pass fetches the file
            // again from the start.
            QFile::remove(target.localPath);
            DestroyFileManager(login, object);
            Log(QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(text("T_dev"), m_current.serial, text("T_downloadfile"), PrintableName(cameraPath),
                         text("T_madeerr")));
            return false;
        }

        m_uploadState = quint8(InitialUploadStatus(m_store->GetAutoUpload(), target.fileName));
        VkRecordRow row;
        row.filePath = target.localPath;
        row.fileName = target.fileName;
        row.recordType = recordType;
        row.fileSize = f.size;
        row.startTime = recording.startTime;
        row.endTime = recording.endTime;
        row.devSerial = m_current.serial;
        row.uploadStatus = m_uploadState;
        row.withCase = true;
        row.caseCode = f.info.caseId;
        row.caseMemo = f.info.caseDetail;
        row.channelId = m_channelId;
        row.policeId = m_policeId;
        row.policeName = m_policeName;
        // The row is written before the camera is asked to remove its file, so a pass that ends in
        // between leaves a recording the next one recognises as held.
        const bool recorded = InsertRecordRow(GetRecordDatabase(), row);
        fileDone(f.size);
        if (!recorded) {
            // Only a recorded file leaves the camera.
            qDebug() << "database err ---------------";
            continue;
        }
        // Clears the four write bits and leaves the others as they are: rw-r--r-- becomes
        // r--r--r--.
        if (f.info.important)
            QFile::setPermissions(target.localPath,
                                  QFile::permissions(target.localPath) &
                                      ~(QFile::WriteOwner | QFile::WriteUser | QFile::WriteGroup | QFile::WriteOther));
        // A camera that refuses the removal three times ends the pass. The copy and its row stay,
        // so next time only the removal is left.
        if (!removeFromCamera(cameraPath))
            return giveUp();
    }
    DestroyFileManager(login, object);
    return true;
}
