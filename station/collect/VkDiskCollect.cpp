// The collection path of cameras that show up as a removable volume: the camera's media
// folders are copied into the save folder, every copy gets its Records row, and only then is
// the file deleted on the camera.
#include "VkFileLoader.h"

#include "VkAddLog.h"
#include "VkCameraLogs.h"
#include "VkCollectRules.h"
#include "VkDatabase.h"
#include "VkDeviceItem.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"
#include "VkStorage.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {

QString text(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

// The entries of a folder as it lists them by default: hidden and system ones left out,
// by name without regard to case. Symbolic links are left out too: a volume is outside input,
// and a link on it could lead the copy (and the delete after it) into the station's own files.
QFileInfoList listing(const QDir &folder)
{
    QFileInfoList out;
    for (const QFileInfo &e : folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase))
        if (!e.isSymLink())
            out << e;
    return out;
}

QString timeText(const QDateTime &t)
{
    const QDate d = t.date();
    const QTime c = t.time();
    return RecordTimeText(d.year(), d.month(), d.day(), c.hour(), c.minute(), c.second());
}

// A camera file that is a camera's own data file rather than a recording: removed from the
// camera without a copy, except "Info.dat", which the camera needs.
enum class DataFile { No, Keep, Remove };
DataFile dataFile(const QString &name)
{
    if (!name.endsWith(QLatin1String(".dat")))
        return DataFile::No;
    return name == QLatin1String("Info.dat") ? DataFile::Keep : DataFile::Remove;
}

int recordTypeOf(const QString &storedName)
{
    if (storedName.contains(QLatin1String(".WAV")) || storedName.contains(QLatin1String(".wav")))
        return 2;
    if (storedName.contains(QLatin1String(".JPG")) || storedName.contains(QLatin1String(".jpg")))
        return 9;
    return 1;
}

bool removeCameraFile(const QString &path)
{
    QFile::setPermissions(path, QFile::permissions(path) | QFile::WriteOwner | QFile::ReadOwner);
    return QFile::remove(path);
}

} // namespace

int CountFolderFiles(const QDir &folder)
{
    int n = 0;
    for (const QFileInfo &e : listing(folder))
        n += e.isDir() ? CountFolderFiles(QDir(e.filePath())) : 1;
    return n;
}

void VkFileLoader::PostDiskProgress()
{
    const qint64 total = m_totalSize;
    PostProgress(total == 0 ? 100 : qint32(qint64(m_loadedSize) * 100 / total));
}

void VkFileLoader::ImportDiskLogs()
{
    const QDir folder(m_current.drive + QStringLiteral("/LOG"));
    for (const QFileInfo &e : listing(folder)) {
        if (e.isDir())
            continue;
        QFile file(e.filePath());
        // Not in text mode: that would drop every 0x0D byte of the UTF-16 text.
        if (file.open(QIODevice::ReadOnly)) {
            // In the log before the file leaves the camera: queued rows would die with the
            // process. A file whose rows could not be written is read again next time.
            const bool stored = StoreCameraLog(GetLogDatabase(), ReadDiskLog(file, m_current.serial));
            file.close();
            if (!stored)
                continue;
        }
        removeCameraFile(e.filePath());
    }
}

void VkFileLoader::CollectDiskFiles()
{
    auto *tile = qobject_cast<VkDeviceItem *>(m_owner);
    if (tile && tile->GetProductType() == QLatin1String("DSJ-W3"))
        ImportDiskLogs();

    const QString drive = m_current.drive;
    auto at = [&](const char *name) { return drive + QLatin1String(name); };
    auto exists = [](const QString &path) { return QFileInfo(path).isDir(); };
    QStringList folders;
    if (exists(at("/FILE"))) {
        if (exists(at("/FILE/100CHINA")))
            folders << at("/FILE/100CHINA");
        else if (exists(at("/FILE/100RECOR")))
            folders << at("/FILE/100RECOR");
        else
            folders << at("/FILE/101CHINA");
    } else if (exists(at("/DCIM/100MEDIA"))) {
        folders << at("/DCIM/100MEDIA");
    } else if (exists(at("/PHOTO")) || exists(at("/MOVIE")) || exists(at("/VIDEO"))) {
        folders << at("/PHOTO") << at("/MOVIE") << at("/VIDEO");
    } else {
        folders << at("/DCIM/100RECOR");
    }

    qint64 total = 0;
    bool gone = false;
    int count = 0;
    for (const QString &f : folders) {
        const qint64 size = qint64(GetFolderSize(QDir(f)));
        // A missing parent means a lost volume only when the volume itself has gone: a
        // camera without a DCIM folder simply has nothing to collect.
        if (size < 0)
            gone = gone || !QFileInfo(drive).isDir();
        else
            total += size;
        count += CountFolderFiles(QDir(f));
    }
    if (gone) {
        const QString content = QStringLiteral("%1 %2 %3").arg(text("T_connectdev"), m_current.serial, text("T_failed"));
        emit NotifyMsg(content);
        AddLog(text("T_devgetin"), content, QString());
        return;
    }
    m_totalSize = total;
    PostToOwner(0, 100, 0, true, VKLoaderEvent::kBegin);
    if (count == 0) {
        PostProgress(100);
        return;
    }
    for (const QString &f : folders)
        CopyDiskFolder(QDir(f));
}

bool VkFileLoader::CopyDiskFolder(const QDir &source)
{
    for (const QFileInfo &e : listing(source)) {
        if (e.isDir()) {
            if (!CopyDiskFolder(QDir(e.filePath())))
                return false;
            continue;
        }
        const qint64 size = e.size();
        if (!WaitForPriority() || !WaitForStorage(size))
            return false;
        const QString saveFolder = GetCurrentSaveFolder();
        if (saveFolder.isEmpty()) {
            emit NotifyMsg(DevText("T_collectfailed"));
            Log(DevText("T_storageinsufftocollecterr"));
            return false;
        }
        // Only the camera's own data files: a recording whose name merely holds "dat" is
        // collected like any other.
        const DataFile data = dataFile(e.fileName());
        if (data != DataFile::No) {
            if (data == DataFile::Remove)
                removeCameraFile(e.filePath());
            m_loadedSize += size;
            PostDiskProgress();
            continue;
        }
        QDateTime created = e.birthTime();
        if (!created.isValid())
            created = e.lastModified();  // a file system that keeps no creation time
        const QDate day = created.date();
        VkRecordingId recording;
        recording.size = size;
        recording.startTime = timeText(created);
        recording.endTime = timeText(e.lastModified());
        VkLocalTarget target;
        const Target placed =
            PrepareTarget(saveFolder, DayFolderName(day.year(), day.month(), day.day()), e.fileName(), recording, target);
        if (placed != Target::Ready) {
            // Held: copied and recorded by a pass that ended before it removed the file here.
            if (placed == Target::Held)
                removeCameraFile(e.filePath());
            m_loadedSize += size;
            PostDiskProgress();
            continue;
        }
        if (!QFile::copy(e.filePath(), target.localPath)) {
            ReportStorageLost(saveFolder);
            emit NotifyMsg(DevText("T_collectfailed"));
            Log(DevText("T_collectfilefailed"));
            return false;
        }
        m_uploadState = quint8(InitialUploadStatus(m_store->GetAutoUpload(), target.fileName));
        VkRecordRow row;
        row.filePath = target.localPath;
        row.fileName = target.fileName;
        row.recordType = recordTypeOf(target.fileName);
        row.fileSize = size;
        row.startTime = recording.startTime;
        row.endTime = recording.endTime;
        row.devSerial = m_current.serial;
        row.uploadStatus = m_uploadState;
        row.channelId = m_channelId;
        row.policeId = m_policeId;
        row.policeName = m_policeName;
        // Only a recorded file leaves the camera.
        if (InsertRecordRow(GetRecordDatabase(), row))
            removeCameraFile(e.filePath());
        m_loadedSize += size;
        PostDiskProgress();
    }
    return true;
}
