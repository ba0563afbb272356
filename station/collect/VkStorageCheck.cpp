// Disk quota, overwrite of old recordings and the storage alarm. A save folder's "drive" is
// the volume that holds it: present while the folder exists and its file system answers.
// Lock order: g_storageLock, then g_currentFolderLock or the session store's own; nothing is
// taken while g_currentFolderLock is held.
#include "VkFileLoader.h"

#include "VkAddLog.h"
#include "VkCollectRules.h"
#include "VkDatabase.h"
#include "VkDevClock.h"
#include "VkDevicePanel.h"
#include "VkLanguage.h"
#include "VkPlatformText.h"
#include "VkSessionMgr.h"
#include "VkStorage.h"
#include "VkUploadFileThread.h"

#include "quillet/VkMgr.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>
#include <QVector>

namespace {

QMutex g_storageLock;        // one check or purge at a time, never waited for
QMutex g_currentFolderLock;  // readers copy the folder while a check may change it
QString g_currentSaveFolder; // g_currentFolderLock

constexpr int kAlarmStorageLost = 8;

void setCurrentSaveFolder(const QString &folder)
{
    QMutexLocker lock(&g_currentFolderLock);
    g_currentSaveFolder = folder;
}

QString text(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

QString alarmText(const char *key)
{
    return QStringLiteral("AlarmStorage") + text(key);
}

// Whole mebibytes a file needs to be written: 2 GiB of head room, or its size + 1 GiB for a
// file above 1 GiB.
quint64 needMiB(qint64 size)
{
    const quint64 mib = size > 0 ? quint64(size) >> 20 : 0;
    return mib > 1024 ? mib + 1024 : 2048;
}

bool present(const VkSpaceSource &space, const QString &folder)
{
    const QFileInfo info(folder);
    return !folder.isEmpty() && info.isAbsolute() && info.isDir() && !space.DeviceOf(folder).isEmpty();
}

// Free mebibytes of the folder's volume, when it answers and they are more than the need.
bool hasRoom(const VkSpaceSource &space, const QString &folder, quint64 need, quint64 *freeMiB = nullptr)
{
    quint64 total = 0, available = 0;
    if (!space.Space(folder, total, available) || (available >> 20) <= need)
        return false;
    if (freeMiB)
        *freeMiB = available >> 20;
    return true;
}

// How long a check's room is taken as it was for the files that follow, and what part of it they
// may take meanwhile: far less than the head room every file keeps, so that not even twenty
// cameras and other programs together could fill it unseen.
constexpr quint64 kRoomHoldsMs = 1000;
constexpr quint64 kRoomShareMiB = 256;

// The first save folder, in list order, that is present and has room; empty for none.
// there: whether each folder is present, when the caller has looked already.
QString firstWithRoom(const VkSpaceSource &space, const QStringList &folders, quint64 need,
                      const QVector<bool> *there = nullptr, quint64 *freeMiB = nullptr)
{
    for (int i = 0; i < folders.size(); ++i) {
        const QString &f = folders[i];
        if ((there ? (*there)[i] : present(space, f)) && hasRoom(space, f, need, freeMiB))
            return f;
    }
    return QString();
}

struct Platform {
    std::u16string base;
    std::u16string token;
    void Alarm(int type) const
    {
        if (!token.empty())
            VkMgrAlarm(base.c_str(), token.c_str(), type);
    }
};

Platform platformOf(const VkSessionMgr &store)
{
    return {ToU16(QStringLiteral("http://") + store.GetSvrIp()), ToU16(GetPlatformToken())};
}

} // namespace

bool SaveFolderPresent(const QString &folder)
{
    return present(*SpaceSource(), folder);
}

QString GetCurrentSaveFolder()
{
    QMutexLocker lock(&g_currentFolderLock);
    return g_currentSaveFolder;
}

bool VkFileLoader::TooLargeForEverySaveVolume(qint64 fileSize)
{
    const quint64 need = needMiB(fileSize);
    const std::shared_ptr<VkSpaceSource> space = SpaceSource();
    bool anyPresent = false;
    for (const QString &f : m_store->GetSavePath().split(QLatin1Char(';'))) {
        quint64 total = 0, available = 0;
        if (!present(*space, f) || !space->Space(f, total, available))
            continue;
        anyPresent = true;
        if ((total >> 20) > need)
            return false;
    }
    return anyPresent;
}

bool VkFileLoader::RoomStillHeld(qint64 fileSize)
{
    const quint64 bytes = quint64(qMax<qint64>(fileSize, 0));
    const quint64 taken = (m_room.sinceBytes + bytes) >> 20;
    if (!m_room.folder.isEmpty() && !NeedsMoreThanLeastRoom(fileSize) && taken < kRoomShareMiB &&
        DevClock()->NowMs() - m_room.atMs < kRoomHoldsMs && m_room.freeMiB > needMiB(fileSize) + kRoomShareMiB &&
        m_room.folder == GetCurrentSaveFolder()) {
        m_room.sinceBytes += bytes;
        return true;
    }
    return false;
}

bool VkFileLoader::WaitForStorage(qint64 fileSize, const std::function<void()> &beforeWait)
{
    if (RoomStillHeld(fileSize))
        return true;
    m_room.folder.clear();
    for (bool first = true; !CheckStorage(fileSize); first = false) {
        if (!m_running)
            return false;
        if (first && beforeWait)
            beforeWait();
        DevClock()->SleepMs(10);
    }
    return true;
}

bool VkFileLoader::NeedsMoreThanLeastRoom(qint64 fileSize)
{
    return needMiB(fileSize) > needMiB(0);
}

bool VkFileLoader::CheckStorage(qint64 fileSize)
{
    if (!g_storageLock.tryLock())
        return false;
    struct Unlock {
        ~Unlock() { g_storageLock.unlock(); }
    } unlock;

    const quint64 need = needMiB(fileSize);
    const QStringList folders = m_store->GetSavePath().split(QLatin1Char(';'));
    const std::shared_ptr<VkSpaceSource> space = SpaceSource();
    const int alarms = GetAlarmFlags();
    // Each folder is looked at once per check.
    QVector<bool> there(folders.size());
    for (int i = 0; i < folders.size(); ++i)
        there[i] = present(*space, folders[i]);

    const bool anyLost = there.contains(false);
    if (anyLost && !(alarms & kAlarmStorageLost)) {
        const Platform platform = platformOf(*m_store);
        for (int i = 0; i < folders.size(); ++i) {
            if (there[i])
                continue;
            emit NotifyMsg(alarmText("Msg_AlarmStorageLost"));
            platform.Alarm(1);
        }
    }
    if (!anyLost && (alarms & kAlarmStorageLost)) {
        emit NotifyMsg(alarmText("Msg_AlarmStorageFound"));
        platformOf(*m_store).Alarm(0);
    }

    const QString current = GetCurrentSaveFolder();
    const int at = folders.indexOf(current);
    // With every folder there and no alarm to clear, the files right after this one may take
    // this look's answer.
    const bool lasts = !anyLost && !(alarms & kAlarmStorageLost);
    quint64 freeMiB = 0;
    if (at >= 0 && there[at] && hasRoom(*space, current, need, &freeMiB)) {
        if (lasts)
            m_room = {current, freeMiB, quint64(qMax<qint64>(fileSize, 0)), DevClock()->NowMs()};
        return true;
    }
    const QString chosen = firstWithRoom(*space, folders, need, &there, &freeMiB);
    if (!chosen.isEmpty()) {
        setCurrentSaveFolder(chosen);
        if (lasts)
            m_room = {chosen, freeMiB, quint64(qMax<qint64>(fileSize, 0)), DevClock()->NowMs()};
        return m_running;
    }
    setCurrentSaveFolder(QString());
    if (!m_store->GetOverWrite()) {
        emit NotifyMsg(alarmText("T_storageinsuff"));
        return true;
    }
    emit NotifyMsg(alarmText("T_storageinsuffCover"));
    AddLog(text("T_storage"), text("T_storageinsuffCover"), QString());
    PurgeOldRecordings(folders, need);
    return m_running;
}

void VkFileLoader::PurgeOldRecordings(const QStringList &folders, quint64 need)
{
    const std::shared_ptr<VkSpaceSource> space = SpaceSource();
    const quint64 target = GetPendingCollectSize();
    quint64 freed = 0;
    quint64 kept = 0;

    // The file systems of the save folders that are there: only recordings on them are
    // deleted, never those on other volumes.
    QSet<QString> saveVolumes;
    for (const QString &f : folders)
        if (present(*space, f))
            saveVolumes.insert(space->DeviceOf(f));

    struct Row {
        QString path;
        QString name;
        qint64 size;
        int state;
    };
    QList<Row> rows;
    QSqlDatabase &db = GetRecordDatabase();
    {
        // Oldest first; read whole before any deletion changes the table.
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("select FilePath,FileName,FileSize,UploadStatus from Records order by rowid"))) {
            while (q.next())
                rows.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toLongLong(), q.value(3).toInt()});
        }
    }

    for (const Row &row : rows) {
        if (!m_running)
            break;
        const QString local = row.path.section(QLatin1Char(';'), 0, 0);
        const bool onSaveVolume = QFileInfo(local).isAbsolute() && saveVolumes.contains(space->DeviceOf(local));
        // Files still waiting to be sent and important recordings stay.
        const bool keep = !onSaveVolume || row.state == 1 || row.state == 4 || IsImportantName(row.name);
        if (keep) {
            if (onSaveVolume)
                kept += quint64(qMax<qint64>(row.size, 0));
            continue;
        }
        if (QFile::remove(local)) {
            DeleteRowsWithPathPrefix(db, local);
            freed += quint64(qMax<qint64>(row.size, 0));
            const QString dayFolder = QFileInfo(local).absolutePath();
            QDir day(dayFolder);
            if (day.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
                QDir().rmdir(dayFolder);
        }
        if (freed >= target) {
            const QString chosen = firstWithRoom(*space, folders, need);
            if (!chosen.isEmpty()) {
                setCurrentSaveFolder(chosen);
                return;
            }
            freed = 0;  // the next deletions must free the whole target again
        }
        DevClock()->SleepMs(1);
    }

    if (!GetCurrentSaveFolder().isEmpty())
        return;
    const QString chosen = firstWithRoom(*space, folders, need);
    if (!chosen.isEmpty())
        setCurrentSaveFolder(chosen);
    else if ((kept >> 20) > need)
        emit NotifyMsg(text("Msg_cantdelfile"));
}

void VkFileLoader::ReportStorageLost(const QString &saveFolder)
{
    m_room.folder.clear();  // the next file asks again
    const std::shared_ptr<VkSpaceSource> space = SpaceSource();
    if (present(*space, saveFolder))
        return;
    if (GetAlarmFlags() & kAlarmStorageLost)
        return;
    emit NotifyMsg(alarmText("Msg_AlarmStorageLost"));
    platformOf(*m_store).Alarm(1);
}
