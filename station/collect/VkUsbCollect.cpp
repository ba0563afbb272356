// The collection path of a camera of the USB recorder protocol: list, fetch, record and
// delete one file at a time, with bounded retries, resumed transfers and port resets.
#include "VkFileLoader.h"

#include "VkAddLog.h"
#include "VkCameraLogs.h"
#include "VkCollectRules.h"
#include "VkDatabase.h"
#include "VkDevClock.h"
#include "VkLanguage.h"
#include "VkPlatformText.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"

#include "caddow/Caddow.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr int kAttempts = 10;    // total size and search attempts
constexpr int kMaxResets = 10;   // port resets of one pass
constexpr int kMaxBusy = 10;     // "busy" answers to one download request
constexpr int kMaxResumes = 10;  // broken transfers of one file
constexpr int kFileResets = 1;   // of the pass's resets, what one file may take
// Files that come in one transfer of the recorder cost mostly what every file costs: their
// rows are committed together, this many at most, and no later than this after the first.
constexpr int64_t kBatchedFileBytes = 16344;
constexpr size_t kBatchFiles = 32;
constexpr quint64 kBatchMs = 1000;

QString text(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

void sleepMs(int ms)
{
    DevClock()->SleepMs(ms);
}

int recordTypeOf(int cameraType)
{
    switch (cameraType) {
    case DSJ_FILE_AUDIO:
        return 2;
    case DSJ_FILE_IMAGE:
        return 9;
    case DSJ_FILE_GPS:
        return 3;
    case DSJ_FILE_OPLOG:
        return 4;
    default:
        return 1;
    }
}

size_t cameraPathLength(const DSJ_FileInfo &info)
{
    size_t n = 0;
    while (n < DSJ_FILE_NAME_LEN && info.name[n])
        ++n;
    return n;
}

// The camera's name of a file: its path on the camera after the last "\\".
QString cameraFileName(const DSJ_FileInfo &info)
{
    const QString path = QString::fromUtf16(info.name, int(cameraPathLength(info)));
    return path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1);
}

// Bytes of a stored file, -1 when there is none.
qint64 StoredSize(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) ? qint64(st.st_size) : -1;
}

// A failure that a port reset may cure: the port is reset while the pass runs and has resets
// left; false when it has not.
bool resetPort(int device, const std::atomic<bool> &running, int &resets)
{
    if (!running || resets >= kMaxResets)
        return false;
    DSJ_ResetBus(device);
    ++resets;
    return true;
}

} // namespace

qint64 VkFileLoader::GetDeviceTotalSize(int device)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!m_running)
            return -3;
        int64_t size = 0;
        const int rc = DSJ_GetTotalFileSize(device, size);
        if (!m_running)
            return -3;
        if (rc == 0)
            return size;
        if (rc == 100)
            DSJ_ResetBus(device);
        else
            sleepMs(1000);
    }
    return -1;
}

bool VkFileLoader::ImportDevLog(const QString &localPath)
{
    QFile file(localPath);
    // Not in text mode: that would drop every 0x0D byte of the UTF-16 text.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // In the log before the camera is told to delete it: queued rows would die with the process.
    return StoreCameraLog(GetLogDatabase(), ReadUsbDeviceLog(file, m_current.serial));
}

void VkFileLoader::KeepOnCamera(const char *reasonKey, const QString &cameraName)
{
    const QString content =
        QStringLiteral("%1 %2 %3").arg(DevText("T_collectfilefailed"), text(reasonKey), PrintableName(cameraName));
    Log(content);
    emit NotifyMsg(content);
}

VkFileLoader::Fetch VkFileLoader::FetchUsbFile(int device, DSJ_FileInfo &info, const QString &localPath,
                                               const QString &saveFolder, int &resets,
                                               const std::function<void()> &whileFetching,
                                               const std::function<void()> &onceWhole)
{
    bool worked = !whileFetching;
    const std::u16string target = ToU16(localPath);
    int fileResets = 0;
    m_done = false;
    int busy = 0;
    int resumes = 0;
    info.offset = 0;
    for (;;) {
        m_lastUsbProgress = 0;
        m_wake.tryAcquire(m_wake.available());
        const int rc = DSJ_DownloadFile(device, &info, target.c_str(), &VkFileLoader::OnUsbDownloadPos,
                                        reinterpret_cast<uintptr_t>(this));
        if (rc == 101) {
            // The camera still has a transfer under way.
            sleepMs(200);
            if (busy < kMaxBusy && m_running) {
                ++busy;
                continue;
            }
        }
        if (rc != 0) {
            Log(QStringLiteral("%1 ret = %2").arg(DevText("T_collectfilefailed")).arg(rc));
            busy = 0;
        } else {
            if (!worked) {
                worked = true;
                // The library's reader, woken by the command, often takes this processor first
                // and the work waits for it; done before the command, the work would instead add
                // to every file's time, which costs more.
                whileFetching();
            }
            m_wake.acquire(1);
            // The library still syncs and closes the file and ends its threads: commands of the
            // camera that wait may go meanwhile.
            if (m_done && onceWhole)
                onceWhole();
            DSJ_StopDownload(device);
            if (m_done)
                return Fetch::Whole;
            const int last = m_lastUsbProgress;
            if (last <= -2 && last >= -5) {
                // A broken transfer: go on from the last whole percent, which is in the file.
                sleepMs(100);
                info.offset = m_curFileBytes;
                if (resumes < kMaxResumes && m_running) {
                    ++resumes;
                    sleepMs(200);
                    continue;
                }
            }
            ReportStorageLost(saveFolder);
            Log(QStringLiteral("%1 err = %2").arg(DevText("T_collectfilefailed")).arg(last));
            resumes = 0;
        }
        // A failure that a port reset may cure: reset and try again while the pass and this
        // file have resets left. A file that had its share is given up, so that it strands no
        // other; a pass that has none left ends.
        if (fileResets >= kFileResets && m_running && resets < kMaxResets)
            return Fetch::GiveUp;
        if (!resetPort(device, m_running, resets))
            return Fetch::EndPath;
        ++fileResets;
    }
}

void VkFileLoader::CollectUsbFiles()
{
    const int device = m_current.usbDevice;
    const QString &serial = m_current.serial;

    const qint64 total = GetDeviceTotalSize(device);
    if (total < 0) {
        const QString content = QStringLiteral("%1 %2 %3").arg(text("T_connectdev"), serial, text("T_failed"));
        AddLog(text("T_devgetin"), content, QString());
        emit NotifyMsg(content);
        return;
    }
    m_totalSize = total;

    const QDateTime now = QDateTime::currentDateTime();
    const DSJ_Time clock{now.date().year(), now.date().month(), now.date().day(),
                         now.time().hour(), now.time().minute(), now.time().second()};
    DSJ_SetTime(device, &clock);

    if (!IsSafePathComponent(serial)) {
        // Every file would leave the save folder: the camera keeps them all.
        Log(QStringLiteral("%1 %2 %3").arg(DevText("T_collectfilefailed"), text("T_filenamerefused"),
                                           PrintableName(serial)));
        emit NotifyMsg(DevText("T_collectfailed"));
        return;
    }

    const DSJ_SearchCondition condition{5, {2000, 1, 1, 0, 0, 0}, {2037, 1, 1, 0, 0, 0}};
    int resets = 0;
    int count = 0;
    for (;;) {
        int rc = -1;
        for (int attempt = 0; attempt < kAttempts && m_running; ++attempt) {
            rc = DSJ_SearchFile(device, condition, count);
            if (rc == 0)
                break;
            sleepMs(1000);
        }
        if (rc == 0)
            break;
        if (rc != -1)
            Log(QStringLiteral("%1 ret = %2").arg(DevText("T_searchfileerr")).arg(rc));
        if (!resetPort(device, m_running, resets))
            return;
    }

    if (count <= 0) {
        PostToOwner(0, 100, 0, true, VKLoaderEvent::kBegin);
        PostProgress(100);
        return;
    }
    const int fileCount = count;
    int remaining = count;
    PostToOwner(0, 100, 0, true, VKLoaderEvent::kBegin);

    // One file handled, whatever became of it.
    qint32 shown = -1;  // what the last file's progress event said
    auto fileDone = [&](qint64 size) {
        --remaining;
        const qint64 loaded = m_loadedSize += size;
        const qint64 all = m_totalSize;
        const qint32 percent = all == 0 ? 100 : qint32(loaded * 100 / all);
        // A stop zeroes the sizes: no bar of a stopped pass reads 100. Of many small files most
        // leave the whole percent as it was: the tile is not woken for those.
        if (m_running && (percent != shown || percent == 100)) {
            PostProgress(percent);
            shown = percent;
        }
    };

    // Fetched files, whole and synced, that wait for their rows. Their rows are committed in one
    // transaction, and only then is the camera told to delete them, each whose row is in. A
    // kill before the commit leaves copies without rows, which the next pass replaces under
    // their own names; a kill after it leaves recorded files on the camera, which the next pass
    // only deletes. A file of another kind is recorded alone, after the batch.
    // The station's own work on a small file (its size check, its row, the commit) is done while
    // the next file's transfer runs; the camera hears no command during a transfer.
    struct Fetched {
        VkRecordRow row;
        std::u16string cameraPath;
        QString cameraName;
    };
    std::optional<Fetched> unchecked;  // whole and synced, its size not yet looked at
    std::vector<VkRecordRow> batchRows;
    std::vector<std::u16string> batchNames;  // their paths on the camera
    std::vector<std::u16string> recorded;    // rows in, the camera's delete not yet sent
    quint64 batchSince = 0;
    auto commitBatch = [&] {
        if (batchRows.empty())
            return;
        QSqlDatabase &db = GetRecordDatabase();
        std::vector<bool> in = InsertRecordRows(db, batchRows);
        // A batch whose transaction failed goes row by row, so that only a row refused alone
        // is left out.
        if (batchRows.size() > 1 && std::find(in.begin(), in.end(), true) == in.end())
            for (size_t i = 0; i < batchRows.size(); ++i)
                in[i] = InsertRecordRow(db, batchRows[i]);
        for (size_t i = 0; i < batchRows.size(); ++i) {
            if (in[i])
                recorded.push_back(std::move(batchNames[i]));
            else
                AppendDevErr("insert Records failed " + batchRows[i].filePath.toUtf8() + "\n");
        }
        batchRows.clear();
        batchNames.clear();
    };
    // The size check and the row of the waiting file; the commit when the batch is full or old.
    auto checkUnchecked = [&] {
        if (!unchecked)
            return;
        Fetched f = std::move(*unchecked);
        unchecked.reset();
        // What arrived of a file that is not whole must not pass for it.
        const qint64 stored = StoredSize(f.row.filePath);
        if (stored != f.row.fileSize) {
            QFile::remove(f.row.filePath);
            KeepOnCamera("T_filesizediffers", f.cameraName);
            return;
        }
        f.row.uploadStatus = InitialUploadStatus(m_store->GetAutoUpload(), f.row.fileName);
        if (batchRows.empty())
            batchSince = DevClock()->NowMs();
        batchRows.push_back(std::move(f.row));
        batchNames.push_back(std::move(f.cameraPath));
        if (batchRows.size() >= kBatchFiles || DevClock()->NowMs() - batchSince >= kBatchMs)
            commitBatch();
    };
    // Only a file that is recorded leaves the camera. A stopped pass ends without a command per
    // file: the next pass finds those recorded and only deletes them.
    auto sendDeletes = [&] {
        if (m_running)
            for (const std::u16string &name : recorded)
                DSJ_DeleteFile(device, name.c_str());
        recorded.clear();
    };
    const std::function<void()> settleBatch = [&] {
        checkUnchecked();
        commitBatch();
        sendDeletes();
    };
    struct AtEnd {
        const std::function<void()> &run;
        ~AtEnd() { run(); }
    } settleAtEnd{settleBatch};

    // The next small file is listed before this one's transfer, or, once the transfer before it
    // is over, while the library closes that download; its local place is found while the
    // transfer before it runs, when that needs neither a wait nor a command of the camera.
    struct Next {
        int rc = 0;
        DSJ_FileInfo info{};
        bool placed = false;  // the fields below hold
        QString cameraName;
        QString saveFolder;
        VkRecordingId recording;
        VkLocalTarget target;
        Target where = Target::Skip;
    };
    std::deque<Next> ahead;  // listed, in listing order: at most the two files after this one
    const auto named = [](const QString &name) {
        return [&name](const VkRecordRow &r) { return r.fileName == name; };
    };
    const auto timesOf = [](const DSJ_FileInfo &info, VkRecordingId &recording) {
        recording.size = info.size;
        recording.startTime = RecordTimeText(info.start.year, info.start.month, info.start.day, info.start.hour,
                                             info.start.minute, info.start.second);
        recording.endTime = RecordTimeText(info.end.year, info.end.month, info.end.day, info.end.hour,
                                           info.end.minute, info.end.second);
    };
    auto isBatched = [](const DSJ_FileInfo &info) {
        return info.size <= kBatchedFileBytes && info.type != DSJ_FILE_OPLOG;
    };
    // While that file is fetched: the next file's place, unless its name is that of a file
    // without its row yet, or the quota check is due. The fetched file may not be there yet: a
    // place that would be its own is found again after the transfer.
    auto placeNext = [&](const VkLocalTarget &fetching) {
        if (ahead.empty() || ahead.front().rc != 0 || !isBatched(ahead.front().info) || !m_running)
            return;
        Next &n = ahead.front();
        n.cameraName = cameraFileName(n.info);
        if (n.cameraName == fetching.fileName || (unchecked && named(n.cameraName)(unchecked->row)) ||
            std::any_of(batchRows.begin(), batchRows.end(), named(n.cameraName)))
            return;
        n.saveFolder = GetCurrentSaveFolder();
        if (n.saveFolder.isEmpty() || !RoomStillHeld(n.info.size))
            return;
        timesOf(n.info, n.recording);
        n.where = PrepareTarget(n.saveFolder, DayFolderName(n.info.start.year, n.info.start.month, n.info.start.day),
                                n.cameraName, n.recording, n.target);
        n.placed = n.where != Target::Ready || n.target.localPath != fetching.localPath;
    };

    // A place found before a pause for the priority camera is found again: the quota check
    // that let it through stands for a moment only.
    bool paused = false;
    const std::function<void()> pause = [&] {
        paused = true;
        settleBatch();
    };
    while (m_running && remaining > 0) {
        paused = false;
        if (!WaitForPriority(pause))
            return;
        if (paused)
            for (Next &n : ahead)
                n.placed = false;
        DSJ_FileInfo info{};
        int rc;
        bool placed = false;
        QString cameraName, saveFolder;
        VkRecordingId recording;
        VkLocalTarget target;
        Target where = Target::Skip;
        if (!ahead.empty()) {
            Next &next = ahead.front();
            rc = next.rc;
            info = next.info;
            if ((placed = next.placed)) {
                cameraName = std::move(next.cameraName);
                saveFolder = std::move(next.saveFolder);
                recording = std::move(next.recording);
                target = std::move(next.target);
                where = next.where;
            }
            ahead.pop_front();
        } else {
            rc = DSJ_GetNextFile(device, &info);
        }
        if (rc != 0 && m_running) {
            sleepMs(1000);
            info = DSJ_FileInfo{};
            rc = DSJ_GetNextFile(device, &info);
        }
        if (rc != 0) {
            Log(QStringLiteral("%1 ret = %2").arg(DevText("T_getfileinfofailed")).arg(rc));
            if (!m_running)
                break;
            if (rc == 100 && resetPort(device, m_running, resets))
                continue;
            settleBatch();
            DSJ_Reboot(device);
            break;
        }

        m_curFileSize = info.size;
        m_curFileBytes = 0;
        const bool batched = isBatched(info);
        if (!placed) {
            cameraName = cameraFileName(info);
            // No room would ever be made for it, while smaller files may find some: neither a
            // wait nor a purge of old recordings for it.
            if (NeedsMoreThanLeastRoom(info.size) && TooLargeForEverySaveVolume(info.size)) {
                KeepOnCamera("T_filetoolarge", cameraName);
                fileDone(info.size);
                continue;
            }
            if (!WaitForStorage(info.size, settleBatch))
                return;
            saveFolder = GetCurrentSaveFolder();
            if (saveFolder.isEmpty() && NeedsMoreThanLeastRoom(info.size)) {
                KeepOnCamera("T_storageinsufftocollecterr", cameraName);
                fileDone(info.size);
                continue;
            }
            if (saveFolder.isEmpty()) {
                // Not even the smallest file would fit.
                emit NotifyMsg(DevText("T_collectfailed"));
                Log(DevText("T_storageinsufftocollecterr"));
                return;
            }
            timesOf(info, recording);
            // A copy that no row knows yet is taken for a leftover and replaced: a waiting file
            // gets its row before a file of its name is placed. A file not batched comes after
            // the batch.
            if (!batched || (unchecked && named(cameraName)(unchecked->row)) ||
                std::any_of(batchRows.begin(), batchRows.end(), named(cameraName)))
                settleBatch();
            where = PrepareTarget(saveFolder, DayFolderName(info.start.year, info.start.month, info.start.day),
                                  cameraName, recording, target);
        }
        if (where == Target::Held) {
            // Stored and recorded by a pass that ended before the camera deleted it.
            DSJ_DeleteFile(device, info.name);
            fileDone(info.size);
            continue;
        }
        if (where == Target::Skip) {
            // Stays on the camera; counted, so that the listing is not asked past its end.
            fileDone(info.size);
            continue;
        }

        if (batched && ahead.empty() && remaining > 1) {
            Next &n = ahead.emplace_back();
            n.rc = DSJ_GetNextFile(device, &n.info);
        }
        // A file shorter than one transfer's data ends with that transfer: once it is whole the
        // camera sends nothing more, and the file after the next is listed and the deletes due
        // are sent while the library closes the download.
        const bool endsWithItsTransfer = info.size > 0 && info.size < kBatchedFileBytes;
        const auto onceWhole = [&] {
            if (m_running && ahead.size() == 1 && ahead.front().rc == 0 && isBatched(ahead.front().info) &&
                remaining > 2) {
                Next &n = ahead.emplace_back();
                n.rc = DSJ_GetNextFile(device, &n.info);
            }
            if (!recorded.empty())
                sendDeletes();
        };
        // The row is made while the transfer runs: it holds nothing the transfer tells.
        VkRecordRow row;
        bool rowMade = false;
        const auto makeRow = [&] {
            row.filePath = target.localPath;
            row.fileName = target.fileName;
            row.recordType = recordTypeOf(info.type);
            row.fileSize = info.size;
            row.startTime = recording.startTime;
            row.endTime = recording.endTime;
            row.devSerial = serial;
            row.channelId = m_channelId;
            row.policeId = m_policeId;
            row.policeName = m_policeName;
            rowMade = true;
        };
        const Fetch fetched = FetchUsbFile(
            device, info, target.localPath, saveFolder, resets,
            [&] {
                checkUnchecked();
                placeNext(target);
                makeRow();
            },
            endsWithItsTransfer ? std::function<void()>(onceWhole) : std::function<void()>());
        // The deletes of the rows committed meanwhile, now that the transfer is over.
        if (!recorded.empty())
            sendDeletes();
        if (fetched != Fetch::Whole)
            QFile::remove(target.localPath);
        if (fetched == Fetch::EndPath)
            break;
        if (fetched == Fetch::GiveUp) {
            KeepOnCamera("T_filenotwhole", cameraName);
            fileDone(info.size);
            continue;
        }

        if (!rowMade)
            makeRow();
        if (batched) {
            unchecked = Fetched{std::move(row), std::u16string(info.name, cameraPathLength(info)), cameraName};
            fileDone(info.size);
            continue;
        }

        const qint64 stored = StoredSize(target.localPath);
        if (stored != info.size) {
            QFile::remove(target.localPath);
            KeepOnCamera("T_filesizediffers", cameraName);
            fileDone(info.size);
            continue;
        }
        if (info.type == DSJ_FILE_OPLOG) {
            const bool imported = ImportDevLog(target.localPath);
            QFile::remove(target.localPath);
            if (imported)
                DSJ_DeleteFile(device, info.name);
        } else {
            row.uploadStatus = InitialUploadStatus(m_store->GetAutoUpload(), target.fileName);
            if (InsertRecordRow(GetRecordDatabase(), row)) {
                if (m_running)
                    DSJ_DeleteFile(device, info.name);
            } else {
                AppendDevErr("insert Records failed " + row.filePath.toUtf8() + "\n");
            }
        }
        fileDone(info.size);
    }
    settleBatch();

    if (!m_running)
        return;
    if (remaining == 0)
        PostProgress(100);
    if (fileCount > 1)
        DSJ_Reboot(device);
}
