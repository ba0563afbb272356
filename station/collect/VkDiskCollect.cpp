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
#include "VkVolumes.h"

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

// Only a file of the camera's own volume is ever deleted.
bool removeCameraFile(const VkVolumeFence &fence, const QString &path)
{
    if (fence.Inside(path).isEmpty())
        return false;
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

QString VkFileLoader::DiskFolder(const VkVolumeFence &fence, const QString &name)
{
    const QString path = m_current.drive + QLatin1Char('/') + name;
    if (fence.Leaves(path)) {
        KeepOnCamera("T_filenamerefused", name);
        return QString();
    }
    const QString real = fence.Inside(path);
    return real.isEmpty() ? path : real;
}

void VkFileLoader::ImportDiskLogs(const VkVolumeFence &fence)
{
    const QString folder = DiskFolder(fence, QStringLiteral("LOG"));
    if (folder.isEmpty())
        return;
    for (const QFileInfo &e : listing(QDir(folder))) {
        if (e.isDir())
            continue;
        if (fence.Inside(e.filePath()).isEmpty()) {
            KeepOnCamera("T_filenamerefused", e.fileName());
            continue;
        }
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
        removeCameraFile(fence, e.filePath());
    }
}

void VkFileLoader::CollectDiskFiles()
{
    const QString drive = m_current.drive;
    const VkVolumeFence fence(drive);
    auto *tile = qobject_cast<VkDeviceItem *>(m_owner);
    if (tile && tile->GetProductType() == QLatin1String("DSJ-W3"))
        ImportDiskLogs(fence);

    auto exists = [&](const char *name) { return QFileInfo(drive + QLatin1Char('/') + QLatin1String(name)).isDir(); };
    QStringList names;
    if (exists("FILE")) {
        if (exists("FILE/100CHINA"))
            names << QStringLiteral("FILE/100CHINA");
        else if (exists("FILE/100RECOR"))
            names << QStringLiteral("FILE/100RECOR");
        else
            names << QStringLiteral("FILE/101CHINA");
    } else if (exists("DCIM/100MEDIA")) {
        names << QStringLiteral("DCIM/100MEDIA");
    } else if (exists("PHOTO") || exists("MOVIE") || exists("VIDEO")) {
        names << QStringLiteral("PHOTO") << QStringLiteral("MOVIE") << QStringLiteral("VIDEO");
    } else {
        names << QStringLiteral("DCIM/100RECOR");
    }
    // A folder that leads off the volume is refused before anything in it is measured.
    QStringList folders;
    for (const QString &name : names) {
        const QString folder = DiskFolder(fence, name);
        if (!folder.isEmpty())
            folders << folder;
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
        CopyDiskFolder(QDir(f), fence);
}

bool VkFileLoader::CopyDiskFolder(const QDir &source, const VkVolumeFence &fence)
{
    for (const QFileInfo &e : listing(source)) {
        if (e.isDir()) {
            if (!CopyDiskFolder(QDir(e.filePath()), fence))
                return false;
            continue;
        }
        const qint64 size = e.size();
        if (fence.Inside(e.filePath()).isEmpty()) {
            KeepOnCamera("T_filenamerefused", e.fileName());
            m_loadedSize += size;
            PostDiskProgress();
            continue;
        }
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
                removeCameraFile(fence, e.filePath());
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
                removeCameraFile(fence, e.filePath());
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
            removeCameraFile(fence, e.filePath());
        m_loadedSize += size;
        PostDiskProgress();
    }
    return true;
}
