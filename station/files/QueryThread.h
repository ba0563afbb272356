// Worker thread of the file page: searches the record database, deletes chosen files and
// writes case information, one task at a time, so the page never waits on the database.
//
// The thread never touches the page's result list: it leaves each found row in a one-row
// hand-over slot and the page takes it from there in its NotifyQueryInfo slot; an edit works
// on a copy of the list taken when it starts.
//
// Lock order: m_mutex (held by a running task for the whole task) -> m_rowLock, and m_mutex ->
// the locks of what a task calls (the database, AddLog, the upload pause). m_rowLock is held
// only to put or take one row, never across the row semaphore. A task holding m_mutex waits on
// the row semaphore for the page, so the page takes m_mutex (StartTask, Stop) only once no
// search waits for it: after wait(), or after cancelling with -1 and a permit.
#pragma once

#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QThreadPool>

#include <atomic>

class VkSessionMgr;
class VkTableWidget;

struct FileRecord {
    QString FileName;
    qint64 FileSize = 0;
    int Start[6] = {0, 0, 0, 0, 0, 0};  // year, month, day, hour, minute, second
    int End[6] = {0, 0, 0, 0, 0, 0};
    quint8 RecordType = 0;  // 0 and 1 video, 2 and 18 audio, 9 picture
    QString FilePath;
    QString DevSeriel;
    quint8 Stored = 0;
    qint32 UploadStatus = 0;
    QString SecurityKey;
    QString CaseCode;
    QString CaseMemo;
};

// Where the thumbnail of a file lives: "<program folder>/Snapshot/<base name>.bmp". Only the
// base name of the stored name is used, so a name holding "/" or ".." never leaves the folder;
// empty when nothing usable is left.
QString SnapshotPathFor(const QString &fileName);

// Important files carry z, Z, IMP or imp in their name and are never deleted here.
bool IsDeleteProtected(const QString &fileName);

// "year-month-day hour:minute:second" read from fixed positions; a bad part reads 0.
void ParseRecordTime(const QString &text, int out[6]);
QString FormatRecordTime(const int t[6]);

class QueryThread : public QThread {
    Q_OBJECT
public:
    enum Task { TaskIdle = -1, TaskWaitLoaders = 1, TaskDelete = 2, TaskSearch = 3, TaskEdit = 4 };
    static constexpr int kMaxRows = 5000;

    QueryThread(VkSessionMgr *session, VkTableWidget *list, QSemaphore *rowSem, QObject *parent = nullptr);
    ~QueryThread() override;

    void SetCondition(int type, const int start[6], const int end[6]);
    void SetImportantOnly(bool on) { m_important = on; }
    void SetDeviceText(const QString &t) { m_device = t; }
    void SetPoliceName(const QString &t) { m_police = t; }
    void SetCaseCode(const QString &t) { m_caseCode = t; }
    void SetCaseMemo(const QString &t) { m_caseMemo = t; }
    void SetOperator(const QString &t) { m_operator = t; }
    void SetFilesToDelete(const QList<FileRecord> &files) { m_toDelete = files; }
    // rows index entries, a copy of the page's result list taken as the edit starts.
    void SetEditInfo(const QList<int> &rows, const QList<FileRecord> &entries, bool markImportant,
                     const QString &caseNumber, const QString &casePlace, const QString &caseNote);
    // Pause after each handed-over row (10 ms in use; tests and the benchmark shorten it).
    void SetRowPauseMs(int ms) { m_rowPauseMs = ms; }

    void StartTask(int task);
    void Stop();
    int CurrentTask() const { return m_current.load(); }
    // The page cancels a search with -1.
    void SetCurrentTask(int task) { m_current.store(task); }

    // The row that NotifyQueryInfo(index) announced, moved out of the hand-over slot; false when
    // the slot holds no row of that index.
    bool TakeRow(int index, FileRecord *row);

    // The search words of a case note: blank-separated, empty parts dropped, at most five.
    static QStringList CaseNoteWords(const QString &note);

signals:
    // Row index waits in the hand-over slot (TakeRow), or -1: the search failed.
    void NotifyQueryInfo(int index);
    void NotifyAllLoaderDown();
    void FilesRemoved();
    void EditingDone();
    // Changes that belong to the GUI thread during an edit.
    void CellChanged(int row, int column, const QString &text);
    void EntryRenamed(int index, const QString &name);

protected:
    void run() override;

private:
    void Search();
    void Delete();
    void Edit();

    // Set at construction, never changed.
    VkSessionMgr *m_session;
    VkTableWidget *m_list;
    QSemaphore *m_rowSem;  // the page releases one permit per shown row, or to cancel

    QMutex m_mutex;  // held by the running task; StartTask and Stop take it between tasks
    bool m_stop = false;  // m_mutex
    std::atomic<int> m_current{TaskIdle};  // atomic: the page cancels a search by storing -1
    int m_task = TaskIdle;  // m_mutex

    QMutex m_rowLock;  // the hand-over slot: the search puts a row, the page takes it
    int m_rowIndex = -1;  // m_rowLock; -1 when the slot is empty
    FileRecord m_row;  // m_rowLock

    // Task parameters: set by the page (GUI thread) only while no task runs, after wait();
    // start() publishes them to the task, which only reads them.
    int m_rowPauseMs = 10;
    int m_type = 0;
    int m_start[6] = {0, 0, 0, 0, 0, 0};
    int m_end[6] = {0, 0, 0, 0, 0, 0};
    bool m_important = false;
    QString m_device, m_police, m_caseCode, m_caseMemo, m_operator;
    QList<FileRecord> m_toDelete;
    QList<int> m_editRows;
    QList<FileRecord> m_editEntries;
    bool m_editImportant = false;
    QString m_editNumber, m_editPlace, m_editNote;
};

// Thumbnail loaders run on this pool, one at a time; a finished search waits for it to go idle.
extern QThreadPool g_ThumbnailPool;
extern QSemaphore g_ThumbnailSemaphore;
