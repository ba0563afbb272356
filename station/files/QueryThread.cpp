/*
 * Runs one search, delete or edit of recorded files per thread start. The caller sets the
 * parameters, StartTask notes the task and starts the thread, and run() carries it out with
 * m_mutex held to the end. A search passes rows one by one through a single slot and waits on the
 * row semaphore after each, while m_current both reports the task and carries a cancel. Delete and
 * Edit find database rows by local path, and letters in the file name mark a file as important.
 * Each task sets m_current to idle before its closing signal.
 */
#include "QueryThread.h"

#include "VkAddLog.h"
#include "VkCollectRules.h"
#include "VkDatabase.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"
#include "VkUploadFileThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

QString SnapshotPathFor(const QString &fileName)
{
    // Without a separator lastIndexOf gives -1, so mid(0) keeps the whole name. Cutting at both
    // kinds turns "a/b\c.mp4" into "c.mp4", which ends up as "c.bmp".
    QString base = fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
    base = base.mid(base.lastIndexOf(QLatin1Char('\\')) + 1);
    if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
        return QString();
    // One naming rule for writing, showing and deleting a thumbnail.
    base.replace(QLatin1String(".dav"), QLatin1String(".bmp"));
    // The replacement is case-sensitive, so the upper-case ending needs its own line. A name with
    // none of these endings keeps its own.
    base.replace(QLatin1String(".mp4"), QLatin1String(".bmp"));
    base.replace(QLatin1String(".MP4"), QLatin1String(".bmp"));
    const QString dir = QDir::cleanPath(VkProgramDir() + QStringLiteral("/Snapshot"));
    const QString path = QDir::cleanPath(dir + QLatin1Char('/') + base);
    // The slash belongs to the compared prefix; without it a sibling folder whose name merely
    // begins with "Snapshot" would pass.
    if (!path.startsWith(dir + QLatin1Char('/')))
        return QString();
    return path;
}

// Matches anywhere in the name, so "Jazz.mp4" is protected too. The important-only filter in
// Search lists the same four patterns; change both together.
bool IsDeleteProtected(const QString &fileName)
{
    return fileName.contains(QLatin1Char('z')) || fileName.contains(QLatin1Char('Z')) ||
           fileName.contains(QLatin1String("IMP")) || fileName.contains(QLatin1String("imp"));
}

void ParseRecordTime(const QString &text, int out[6])
{
    // Pairs of offset and length. "2024-03-05 14:07:09" gives 2024, 3, 5, 14, 7, 9; a bare
    // "2024-03-05" leaves empty parts for the time, which read 0.
    static const int pos[6][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    const QString t = text.left(19);
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        const int v = t.mid(pos[i][0], pos[i][1]).toInt(&ok, 10);
        out[i] = ok ? v : 0;
    }
}

QString FormatRecordTime(const int t[6])
{
    return RecordTimeText(t[0], t[1], t[2], t[3], t[4], t[5]);
}

QueryThread::QueryThread(VkSessionMgr *session, VkTableWidget *list, QSemaphore *rowSem, QObject *parent)
    : QThread(parent), m_session(session), m_list(list), m_rowSem(rowSem)
{
}

QueryThread::~QueryThread()
{
    // A QThread must not be destroyed while it runs, so this waits for the task to end.
    Stop();
}

void QueryThread::SetCondition(int type, const int start[6], const int end[6])
{
    m_type = type;
    for (int i = 0; i < 6; ++i) {
        m_start[i] = start[i];
        m_end[i] = end[i];
    }
}

void QueryThread::SetEditInfo(const QList<int> &rows, const QList<FileRecord> &entries, bool markImportant,
                              const QString &caseNumber, const QString &casePlace, const QString &caseNote)
{
    // An empty text replaces the stored one; a null text would store NULL instead.
    auto nonNull = [](const QString &t) { return t.isNull() ? QStringLiteral("") : t; };
    m_editRows = rows;
    m_editEntries = entries;
    m_editImportant = markImportant;
    m_editNumber = nonNull(caseNumber);
    m_editPlace = nonNull(casePlace);
    m_editNote = nonNull(caseNote);
}

void QueryThread::StartTask(int task)
{
    {
        QMutexLocker lock(&m_mutex);
        // Set before the thread starts, so CurrentTask() already reports the task when StartTask
        // returns.
        m_current.store(task);
        m_task = task;
    }
    // QThread::start does nothing while the previous run is still finishing, so the caller must
    // have waited for it.
    start(QThread::InheritPriority);
}

void QueryThread::Stop()
{
    {
        QMutexLocker lock(&m_mutex);
        // Nothing here clears the flag again: after Stop, a later start makes run() return without
        // doing its task.
        m_stop = true;
    }
    wait();
}

QStringList QueryThread::CaseNoteWords(const QString &note)
{
    // Empty parts would match every row, so a double blank must not widen the search.
    QStringList words = note.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // "a  b c d e f" gives a, b, c, d, e: the double blank adds no word and the sixth is ignored.
    return words.mid(0, 5);
}

void QueryThread::run()
{
    QMutexLocker lock(&m_mutex);
    if (m_stop)
        return;
    switch (m_task) {
    case TaskSearch:
        Search();
        break;
    case TaskDelete:
        Delete();
        break;
    case TaskEdit:
        Edit();
        break;
    default:
        break;
    }
    // The tasks have already stored idle themselves; this covers a task number that no case
    // handles.
    m_current.store(TaskIdle);
}

void QueryThread::Search()
{
    const QString s = FormatRecordTime(m_start);
    const QString e = FormatRecordTime(m_end);

    QString sql = QStringLiteral("select * from Records where ");
    // Values are bound by position, so each must be appended in the same order as its "?" enters
    // the text.
    QVariantList binds;
    switch (m_type) {
    case 0:
        sql += QStringLiteral("(RecordType = 0 or RecordType = 1)");
        break;
    case 1:
        sql += QStringLiteral("RecordType = 9");
        break;
    case 2:
        sql += QStringLiteral("(RecordType = 18 or RecordType = 2)");
        break;
    default:
        sql += QStringLiteral("RecordType in (0, 1, 2, 9, 18)");
        break;
    }
    if (m_important)
        sql += QStringLiteral(" and (FileName like '%Z%' or FileName like '%z%' or FileName like '%IMP%' "
                              "or FileName like '%imp%')");
    // The page's "all" entry is recognised by its text in the current language; any other text,
    // even an empty one, becomes a filter.
    if (m_device != GetLanguageText(QStringLiteral("T_alldev"))) {
        sql += QStringLiteral(" and DevSeriel = ?");
        binds << m_device;
    }
    if (m_police != GetLanguageText(QStringLiteral("T_allpolice"))) {
        sql += QStringLiteral(" and PoliceName = ?");
        binds << m_police;
    }
    // Finds records that overlap the window. For 10:00 to 11:00, 10:20-10:30 matches by its start,
    // 09:50-10:10 by its end, and 09:00-12:00 only by the last part, which covers the whole
    // window.
    sql += QStringLiteral(" and ((StartTime >= ? and StartTime <= ?) or (EndTime >= ? and EndTime <= ?) or "
                          "(StartTime < ? and EndTime > ?))");
    binds << s << e << s << e << s << e;
    if (!m_caseCode.isEmpty()) {
        sql += QStringLiteral(" and CaseCode like '%' || ? || '%'");
        binds << m_caseCode;
    }
    const QStringList words = CaseNoteWords(m_caseMemo);
    if (!words.isEmpty()) {
        QStringList ors;
        for (const QString &w : words) {
            ors << QStringLiteral("CaseMemo like '%' || ? || '%'");
            binds << w;
        }
        // The brackets keep the "or" among the words; without them one matching word would bypass
        // the other conditions.
        sql += QStringLiteral(" and (") + ors.join(QStringLiteral(" or ")) + QLatin1Char(')');
    }
    sql += QStringLiteral(" order by StartTime desc");

    QSqlQuery q(GetRecordDatabase());
    // Rows are read once with next(), so the query need not keep earlier ones in memory.
    q.setForwardOnly(true);
    bool ok = q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    // On failure -1 is the only signal; NotifyAllLoaderDown does not follow.
    if (!ok || !q.exec()) {
        m_current.store(TaskIdle);
        emit NotifyQueryInfo(-1);
        return;
    }

    int row = 0;
    while (q.next()) {
        FileRecord r;
        // Values are read by position from "select *", so the column order of Records matters
        // here.
        const QString path = q.value(0).toString();
        const int semi = path.indexOf(QLatin1Char(';'));
        r.FilePath = semi >= 0 ? path.left(semi) : path;
        r.FileName = q.value(1).toString();
        r.RecordType = quint8(q.value(2).toInt());
        r.FileSize = q.value(3).toLongLong();
        ParseRecordTime(q.value(4).toString(), r.Start);
        ParseRecordTime(q.value(5).toString(), r.End);
        r.DevSeriel = m_device;
        r.UploadStatus = q.value(7).toInt();
        r.CaseCode = q.value(8).toString();
        r.CaseMemo = q.value(10).toString();
        r.Stored = 1;
        // Permits left by a cancel go first; the check after it sees a cancel whose permit it
        // took, so the wait below is always for the page's answer to this row or a later cancel.
        m_rowSem->acquire(m_rowSem->available());
        if (m_current.load() == TaskIdle)
            break;
        {
            QMutexLocker hand(&m_rowLock);
            m_rowIndex = row;
            m_row = r;
        }
        // Sent after m_rowLock is released, because TakeRow takes that same non-recursive lock.
        emit NotifyQueryInfo(row);
        m_rowSem->acquire();
        ++row;
        // row is already the count of rows handed over, so the last index a search can announce is
        // kMaxRows - 1.
        if (m_current.load() == TaskIdle || row >= kMaxRows)
            break;
        if (m_rowPauseMs > 0)
            msleep(m_rowPauseMs);
    }
    q.finish();
    // A cancelled search comes through here as well: it still waits for the loaders and sends the
    // closing signal.
    m_current.store(TaskWaitLoaders);
    g_ThumbnailPool.waitForDone();
    m_current.store(TaskIdle);
    emit NotifyAllLoaderDown();
}

bool QueryThread::TakeRow(int index, FileRecord *row)
{
    QMutexLocker hand(&m_rowLock);
    // A request for another index leaves the slot as it is, so a late call cannot take a newer
    // row.
    if (index < 0 || index != m_rowIndex)
        return false;
    *row = m_row;
    m_row = FileRecord();
    // Emptying the slot makes a second take of the same index return false.
    m_rowIndex = -1;
    return true;
}

// Rows of one file: its local path alone, or the path followed by ";" and the remote
// location once uploaded. Compared exactly, so "_" or "%" in a path never match other files.
static const char kSameFile[] = "(FilePath = ? or substr(FilePath, 1, length(?) + 1) = ? || ';')";

void QueryThread::Delete()
{
    for (const FileRecord &r : m_toDelete) {
        if (IsDeleteProtected(r.FileName))
            continue;
        const bool removed = !r.FilePath.isEmpty() && QFile::remove(r.FilePath);
        const QString snap = SnapshotPathFor(r.FileName);
        if (!snap.isEmpty())
            QFile::remove(snap);
        // The row goes only when the file is gone, whether just removed or already missing. If
        // removal fails and the file remains, its row stays, so it can still be found.
        if (!r.FilePath.isEmpty() && (removed || !QFileInfo::exists(r.FilePath))) {
            QSqlQuery q(GetRecordDatabase());
            q.prepare(QStringLiteral("delete from Records where ") + QLatin1String(kSameFile));
            // kSameFile has three placeholders, all for the same path. For "/d/a.mp4" the first 9
            // characters of a stored value must equal "/d/a.mp4;".
            q.addBindValue(r.FilePath);
            q.addBindValue(r.FilePath);
            q.addBindValue(r.FilePath);
            if (!q.exec())
                AppendDevErr("delete of record rows failed: " + q.lastError().text().toUtf8());
            AddLog(GetLanguageText(QStringLiteral("T_delfile")), r.FilePath, m_operator);
            // Only the day folder that held the file, and only when nothing is left in it.
            QDir day = QFileInfo(r.FilePath).absoluteDir();
            // Hidden and system entries count too, so a folder holding only a dot file is kept.
            if (day.exists() &&
                day.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()) {
                const QString name = day.dirName();
                // The folder is removed by name from its parent, and rmdir refuses one that has
                // filled up since the check.
                if (day.cdUp())
                    day.rmdir(name);
            }
        }
        msleep(1);
    }
    m_current.store(TaskIdle);
    emit FilesRemoved();
}

// Returns the status to store after an edit and the text for the upload column; an empty column
// means the cell stays as it is. Stored 3 becomes 4 with the waiting text when the file is marked
// and auto upload is on, otherwise 5 with no text.
static int NewUploadStatus(int stored, bool markAndAuto, QString &column)
{
    column.clear();
    const QString wait = GetLanguageText(QStringLiteral("Msg_waitforupload"));
    const QString done = GetLanguageText(QStringLiteral("Msg_uploaded"));
    switch (stored) {
    case 0:
        if (markAndAuto)
            column = wait;
        return markAndAuto ? 1 : 0;
    case 1:
        if (markAndAuto)
            column = wait;
        return 1;
    case 2:
    case 6:
        column = done;
        return 6;
    case 3:
        if (markAndAuto)
            column = wait;
        return markAndAuto ? 4 : 5;
    case 4:
        if (markAndAuto)
            column = wait;
        return 4;
    case 5:
        if (markAndAuto)
            column = wait;
        return markAndAuto ? 4 : 5;
    default:
        return 0;
    }
}

void QueryThread::Edit()
{
    // Held over the whole loop, since each status is read, converted and written back in separate
    // steps. The skips below use continue, so the matching release is still reached.
    PauseUpload(true);
    const int autoUpload = m_session ? m_session->GetAutoUpload() : 0;
    for (int idx : m_editRows) {
        if (idx < 0 || idx >= m_editEntries.size())
            continue;
        const QString path = m_editEntries.at(idx).FilePath;
        QSqlQuery find(GetRecordDatabase());
        find.prepare(QStringLiteral("select FileName, UploadStatus, FilePath from Records where ") +
                     QLatin1String(kSameFile) + QStringLiteral(" limit 1"));
        find.addBindValue(path);
        find.addBindValue(path);
        find.addBindValue(path);
        // A path without a row is skipped before any signal, so the page shows no change for it.
        if (!find.exec() || !find.next())
            continue;
        QString name = find.value(0).toString();
        const int status = find.value(1).toInt();
        // The stored path may carry ";" and a remote location, so the update uses this exact value
        // rather than the local path.
        const QString key = find.value(2).toString();
        find.finish();

        if (m_editImportant && !name.contains(QLatin1Char('z')) && !name.contains(QLatin1Char('Z'))) {
            // Puts the mark before a three-letter ending: "rec1.mp4" has 8 characters, so Z goes
            // in at 4 and gives "rec1Z.mp4". Names shorter than four characters get it in front.
            // IsDeleteProtected then matches the new name.
            name.insert(qMax(0, name.size() - 4), QLatin1Char('Z'));
            emit EntryRenamed(idx, name);
        }
        QString column;
        const int newStatus = NewUploadStatus(status, m_editImportant && autoUpload == 1, column);
        if (!column.isEmpty())
            emit CellChanged(idx, 5, column);
        emit CellChanged(idx, 6, m_editNumber);
        emit CellChanged(idx, 7, m_editNote);

        QSqlQuery up(GetRecordDatabase());
        up.prepare(QStringLiteral("update Records set FileName = ?, CaseCode = ?, CaseAddr = ?, CaseMemo = ?, "
                                  "UploadStatus = ? where FilePath = ?"));
        up.addBindValue(name);
        up.addBindValue(m_editNumber);
        up.addBindValue(m_editPlace);
        up.addBindValue(m_editNote);
        up.addBindValue(newStatus);
        up.addBindValue(key);
        // A failed update is only logged, and the loop goes on with the next row.
        if (!up.exec())
            AppendDevErr("update of record row failed: " + up.lastError().text().toUtf8());
    }
    PauseUpload(false);
    m_current.store(TaskIdle);
    emit EditingDone();
}
