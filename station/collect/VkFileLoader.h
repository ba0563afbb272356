// The collector of one device tile: one collection pass at a time on its own thread, in the
// mode of the camera's source. It reaches its tile only through posted VKLoaderEvents and
// its NotifyMsg signal. Its one lock, m_textLock, is taken alone.
#pragma once

#include <QDir>
#include <QEvent>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include "VkCollectRules.h"

#include <atomic>
#include <cstdint>
#include <functional>

class VkSessionMgr;
class VkVolumeFence;
struct DSJ_FileInfo;

// The save folder every collector writes into now: one entry of the SavePath setting as
// written there, empty when none has room. Only the disk quota check changes it. Any thread.
QString GetCurrentSaveFolder();
// A save folder is there: an absolute folder that exists on a mounted volume. Any thread.
bool SaveFolderPresent(const QString &folder);

// Files in a folder's tree as the folder lists it (hidden and system entries excluded).
int CountFolderFiles(const QDir &folder);

// Progress of a pass, posted to the tile, whose event loop deletes it. The constructor takes
// the show-bar flag before the kind, the fields keep the kind first.
class VKLoaderEvent : public QEvent {
public:
    static constexpr QEvent::Type kType = QEvent::Type(QEvent::User + 3);  // 1003

    // Kinds: 3 a pass begins, 2 progress, 4 log phase, 5 listing phase; the tile also
    // understands 0 (bar only) and 1 (range only).
    enum { kBar = 0, kRange = 1, kProgress = 2, kBegin = 3, kLog = 4, kListing = 5 };

    VKLoaderEvent(qint32 rangeMin, qint32 rangeMax, qint32 value, bool showBar, qint32 kind)
        : QEvent(kType), nRangeMin(rangeMin), nRangeMax(rangeMax), nValue(value), nKind(kind), bShowBar(showBar)
    {
    }

    qint32 nRangeMin;
    qint32 nRangeMax;
    qint32 nValue;
    qint32 nKind;
    bool bShowBar;
};

class VkFileLoader : public QThread {
    Q_OBJECT
public:
    enum Mode { kModeNet = 1, kModeDisk = 2, kModeUsb = 3 };

    VkFileLoader(QObject *owner, VkSessionMgr *store);
    // Waits for a running pass without stopping it.
    ~VkFileLoader() override;

    // GUI thread. A start during a pass is served when the pass has ended; only the latest
    // such request is kept.
    void StartNetCollect(const QString &serial, qint32 loginHandle);
    void StartDiskCollect(const QString &serial, const QString &drivePath);
    void StartUsbCollect(const QString &serial, qint32 usbDevice);
    // Asks the pass to end at its next check and drops a waiting start; does not wait.
    void StopCollect();

    // Any thread.
    qint64 GetTotalFileSize() const { return m_totalSize; }
    qint64 GetLoadedFileSize() const { return m_loadedSize; }
    QString GetDevVersion() const;
    QString GetProductType() const;

    // The disk quota check before each file (collector thread): true when the caller is to
    // look at the current save folder (empty: no folder has room), false when it is to ask
    // again in 10 ms unless stopped. May delete old recordings when overwriting is on.
    bool CheckStorage(qint64 fileSize);
    // A file could not be written into the save folder: raises the storage alarm when the
    // folder's volume has gone.
    void ReportStorageLost(const QString &saveFolder);

    // Progress of a download, on the library's thread; the user value is the collector.
    static void OnUsbDownloadPos(int device, int percent, uintptr_t user);
    static void OnNetDownloadPos(int32_t download, uint32_t totalKb, int32_t downloadedKb, uintptr_t user);

signals:
    void NotifyMsg(QString strMsg);

protected:
    void run() override;
    void timerEvent(QTimerEvent *e) override;

private:
    struct Request {
        QString serial;
        qint32 mode = kModeDisk;
        qint32 loginHandle = 0;
        QString drive;
        qint32 usbDevice = 0;
    };

    void RequestStart(const Request &request);
    void BeginPass();
    void PostToOwner(qint32 rangeMin, qint32 rangeMax, qint32 value, bool showBar, qint32 kind);

    void ReadVersionAndModel();
    bool OldFirmwareRefused();

    // The paths of the three modes.
    void CollectNetFiles();
    void CollectDiskFiles();
    void CollectUsbFiles();

    // USB path.
    qint64 GetDeviceTotalSize(int device);
    bool ImportDevLog(const QString &localPath);
    // How a file's download ended: whole, given up for this file, or the path is to end.
    enum class Fetch { Whole, GiveUp, EndPath };
    // resets: the pass's port resets so far. whileFetching: station work that needs no command
    // of the camera, done once while the transfer runs. onceWhole: work done once the file is
    // whole and the camera sends nothing more, while the library still closes the download;
    // only for a file whose data ends with its last transfer.
    Fetch FetchUsbFile(int device, DSJ_FileInfo &info, const QString &localPath, const QString &saveFolder,
                       int &resets, const std::function<void()> &whileFetching = {},
                       const std::function<void()> &onceWhole = {});
    // A file that stays on the camera this time, with why, in the log and on the tile.
    void KeepOnCamera(const char *reasonKey, const QString &cameraName);

    // Network path: the camera's log first, then its files; false when it gave up.
    bool LoadRqv520File(qint32 login);
    bool CollectDeviceLog();
    bool ClearDeviceLog();
    // The camera's file-manager object for removals; 0 on any failure.
    qint64 CreateFileManager(qint32 login);
    void DestroyFileManager(qint32 login, qint64 object);
    bool RemoveDeviceFile(qint32 login, qint64 object, const QString &cameraPath);

    // Mass-storage path. Nothing is read or deleted off the camera's volume.
    bool CopyDiskFolder(const QDir &source, const VkVolumeFence &fence);
    void ImportDiskLogs(const VkVolumeFence &fence);
    // The folder of that name on the camera's volume, as its canonical path when it is there;
    // empty, with the refusal logged and shown, when it leads off the volume.
    QString DiskFolder(const VkVolumeFence &fence, const QString &name);
    void PostDiskProgress();

    // Per-file steps every path takes before it fetches a file; false: told to stop. The quota
    // check that kept the current folder a moment ago stands for the small files right after it.
    // beforeWait: what to finish before the first pause, should there be one.
    bool WaitForPriority(const std::function<void()> &beforeWait = {});
    bool WaitForStorage(qint64 fileSize, const std::function<void()> &beforeWait = {});
    // The quota check's look stands for this file (and now counts it); false: a check is due.
    bool RoomStillHeld(qint64 fileSize);
    // No save volume that is there could hold a file of this size even were it empty (false
    // while none is there: the quota check reports that).
    bool TooLargeForEverySaveVolume(qint64 fileSize);
    // The file needs more room than the smallest file does: where it finds none, a smaller
    // file may still find some.
    static bool NeedsMoreThanLeastRoom(qint64 fileSize);
    // The path of a file in the current save folder. Skip: the file is to stay on the camera
    // this time (logged); Held: the station holds this recording whole already (out names its
    // copy), only the camera's deletion is left.
    enum class Target { Ready, Skip, Held };
    Target PrepareTarget(const QString &saveFolder, const QString &dayName, const QString &fileName,
                         const VkRecordingId &recording, VkLocalTarget &out);
    // A purge of old recordings until a folder has room; the current folder when it worked.
    void PurgeOldRecordings(const QStringList &folders, quint64 needMiB);

    void Log(const QString &content);
    QString DevText(const char *key) const;  // "T_dev" text, serial, the key's text
    void PostProgress(qint32 percent);
    // A download callback may post progress now: the pass runs and the last post is more
    // than 2000 ms old (the time is then taken). Read the sizes before asking: a stop clears
    // the running flag before it zeroes them.
    bool ProgressDue();

    QObject *m_owner;
    std::atomic<bool> m_running{false};
    QSemaphore m_wake{0};
    Request m_requested;  // GUI thread only
    Request m_current;    // written before the thread starts, then read by the pass
    std::atomic<bool> m_done{false};
    quint8 m_uploadState = 0;
    std::atomic<qint64> m_curFileSize{0};
    std::atomic<qint64> m_curFileBytes{0};
    std::atomic<qint32> m_lastUsbProgress{0};
    std::atomic<qint64> m_totalSize{0};
    std::atomic<qint64> m_loadedSize{0};
    VkSessionMgr *m_store;
    mutable QMutex m_textLock;  // version and model are read by the GUI and upgrade threads
    QString m_version;
    QString m_model;
    QString m_policeId;
    QString m_policeName;
    std::atomic<quint64> m_lastProgressTime{0};
    quint16 m_channelId = 0;
    int m_retryTimer = 0;
    VkDayFolderMemo m_dayFolder;  // the pass's thread only
    // What the last quota check found where it kept the current folder, for the files right
    // after it (the pass's thread only): the folder, its free mebibytes then, when, and the bytes
    // of the files let through on that look since.
    struct RoomSeen {
        QString folder;
        quint64 freeMiB = 0;
        quint64 sinceBytes = 0;
        quint64 atMs = 0;
    } m_room;

    // Tests run scripted passes in place of the mode's path.
    friend struct VkFileLoaderProbe;
    static std::atomic<void (*)(VkFileLoader &)> s_scriptedPath;
};
