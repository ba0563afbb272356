// Lock order: Shared::lock, under which only Qt's and SQLite's own locks are taken (a thread's
// connections are opened under it). A connection and its kept statements belong to one thread
// and are used without a lock.
#include "VkDatabase.h"

#include "VkPrivateFiles.h"
#include "VkSharedNames.h"
#include "VkTrace.h"

#include <mutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QThreadStorage>

#include <atomic>
#include <map>
#include <memory>

namespace {

const QString kRecName = QStringLiteral("Rec_info");
const QString kLogName = QStringLiteral("log_info");
const QString kBusy = QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000");

// One connection and the statements prepared on it once and kept (by their text).
struct Conn {
    QSqlDatabase db;
    std::map<QString, std::unique_ptr<QSqlQuery>> kept;
};

struct Shared {
    std::mutex lock;
    QString dir;                // lock
    bool open = false;          // lock
    QThread *owner = nullptr;   // lock
    int generation = 0;         // lock
    Conn rec, log;              // the opening thread's connections; lock, and used by that thread only
};

Shared &shared()
{
    static Shared s;
    return s;
}

std::atomic<int> g_serial{0};

void dropConnection(Conn &c)
{
    c.kept.clear();  // a statement must not outlive its connection
    if (!c.db.isValid())
        return;
    const QString name = c.db.connectionName();
    c.db.close();
    c.db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

// A worker thread's own connections, removed when the thread ends.
struct ThreadConns {
    int generation = -1;
    Conn rec, log;
    ~ThreadConns()
    {
        dropConnection(rec);
        dropConnection(log);
    }
};

QThreadStorage<ThreadConns *> g_threadConns;

void traceOpenError(const QSqlDatabase &db)
{
    const QSqlError e = db.lastError();
    AppendDevErr("open database err type" + QByteArray::number(int(e.type())) + "\n");
    AppendDevErr("open database err database" + e.databaseText().toUtf8() + "\n");
    AppendDevErr("open database err driver" + e.driverText().toUtf8() + "\n");
    AppendDevErr("open database err text" + e.text().toUtf8() + "\n");
}

// The record database keeps a write-ahead log: a row costs one sync of the log, and readers
// (the simulator, the sqlite3 tool) go on reading while it is written. Every commit is synced
// before it returns, so a row is on disk before the camera is told to delete its file. EXTRA
// before the switch: the switch itself, made with a rollback journal, is on disk before rows
// go to the log (its journal's removal is synced too); in the log it costs what FULL does.
void useWriteAheadLog(QSqlDatabase &db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("PRAGMA synchronous=EXTRA;"));
    q.exec(QStringLiteral("PRAGMA journal_mode=WAL;"));
}

QSqlDatabase openOne(const QString &name, const QString &file, bool trace, bool record)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(file);
    db.setConnectOptions(kBusy);  // the writer and readers of other threads share the file
    if (!db.open()) {
        if (trace)
            traceOpenError(db);
    } else if (record) {
        useWriteAheadLog(db);
    }
    return db;
}

QString recordFile(const Shared &s)
{
    return s.dir + QLatin1Char('/') + QLatin1String(VkShared::kRecordDatabaseFile);
}

QString logFile(const Shared &s)
{
    return s.dir + QStringLiteral("/LogInfo.sqlite");
}

void ensureDevLogs(QSqlDatabase &db)
{
    // Nothing else creates the table; without it every log row would be lost.
    QSqlQuery q(db);
    q.exec(QStringLiteral("create table if not exists DevLogs(LogType TEXT NULL, LogTime TEXT NULL, "
                          "LogContext TEXT NULL, Operator TEXT NULL, DevSeriel TEXT NULL);"));
}

// A thread's own connections, other than the opening thread's: opened on its first use and
// again after the databases were opened anew. s.lock held.
ThreadConns *workerConns(Shared &s)
{
    if (!g_threadConns.hasLocalData())
        g_threadConns.setLocalData(new ThreadConns);
    ThreadConns *t = g_threadConns.localData();
    if (t->generation != s.generation) {
        dropConnection(t->rec);
        dropConnection(t->log);
        const QString suffix = QStringLiteral("#%1").arg(++g_serial);
        t->rec.db = openOne(kRecName + suffix, recordFile(s), false, true);
        t->log.db = openOne(kLogName + suffix, logFile(s), false, false);
        t->generation = s.generation;
    }
    return t;
}

Conn &threadConn(bool record)
{
    Shared &s = shared();
    std::lock_guard<std::mutex> lock(s.lock);
    if (QThread::currentThread() == s.owner || !s.open)
        return record ? s.rec : s.log;
    ThreadConns *t = workerConns(s);
    return record ? t->rec : t->log;
}

QStringList columnsOf(QSqlDatabase &db, const QString &table)
{
    QStringList cols;
    const QSqlRecord r = db.record(table);
    for (int i = 0; i < r.count(); ++i)
        cols << r.fieldName(i);
    return cols;
}

bool exec(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    return q.exec(sql);
}

} // namespace

QSqlDatabase &GetRecordDatabase() { return threadConn(true).db; }
QSqlDatabase &GetLogDatabase() { return threadConn(false).db; }

namespace {

// The calling thread's connection that db names; null when it is none of them.
Conn *ownConn(QSqlDatabase &db)
{
    Shared &s = shared();
    std::lock_guard<std::mutex> lock(s.lock);
    if (!s.open || !db.isValid())
        return nullptr;
    Conn *rec = &s.rec, *log = &s.log;
    if (QThread::currentThread() != s.owner) {
        ThreadConns *t = workerConns(s);
        rec = &t->rec;
        log = &t->log;
    }
    const QString name = db.connectionName();
    return name == rec->db.connectionName() ? rec : name == log->db.connectionName() ? log : nullptr;
}

} // namespace

QSqlQuery *KeptStatement(QSqlDatabase &db, const QString &sql)
{
    Conn *c = ownConn(db);
    // The connection and its statements are this thread's alone from here on.
    if (!c || !c->db.isOpen())
        return nullptr;
    std::unique_ptr<QSqlQuery> &q = c->kept[sql];
    if (!q) {
        auto fresh = std::make_unique<QSqlQuery>(c->db);
        if (!fresh->prepare(sql)) {
            c->kept.erase(sql);
            return nullptr;
        }
        q = std::move(fresh);
    }
    return q.get();
}

void DropKeptStatement(QSqlDatabase &db, const QString &sql)
{
    if (Conn *c = ownConn(db))
        c->kept.erase(sql);
}

void OpenStationDatabases()
{
    Shared &s = shared();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.open)
        return;
    s.dir = VkProgramDir();
    s.owner = QThread::currentThread();
    // Officers' names and what every user did: the user's alone. SQLite makes its journal and
    // log files with the mode of the database file.
    for (const QString &file : {recordFile(s), logFile(s)}) {
        VkKeepFilePrivate(file, true);
        for (const char *side : {"-journal", "-wal", "-shm"})
            VkKeepFilePrivate(file + QLatin1String(side), false);
    }
    s.rec.db = openOne(kRecName, recordFile(s), true, true);
    s.log.db = openOne(kLogName, logFile(s), true, false);
    if (s.log.db.isOpen())
        ensureDevLogs(s.log.db);
    s.open = true;
    ++s.generation;
}

void CloseStationDatabases()
{
    Shared &s = shared();
    QSqlDatabase rec;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (QThread::currentThread() == s.owner)
            rec = s.rec.db;
    }
    // Every row into the database file itself: what copies or reads the file alone finds them
    // all, also while another program keeps the log open. Outside the lock: it may wait for
    // readers.
    if (rec.isOpen())
        exec(rec, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"));
    rec = QSqlDatabase();
    std::lock_guard<std::mutex> lock(s.lock);
    dropConnection(s.rec);
    dropConnection(s.log);
    s.open = false;
    s.owner = nullptr;
    ++s.generation;
    if (g_threadConns.hasLocalData()) {
        ThreadConns *t = g_threadConns.localData();
        dropConnection(t->rec);
        dropConnection(t->log);
    }
}

const QStringList &RecordColumns()
{
    static const QStringList cols = [] {
        QStringList list;
        for (const char *name : VkShared::kRecordColumns)
            list << QLatin1String(name);
        return list;
    }();
    return cols;
}

QString RecordsCreateStatement()
{
    return QStringLiteral(
        "create table Records(FilePath text NULL,FileName text NULL,RecordType integer,FileSize INT64,"
        "StartTime text NULL,EndTime text NULL,DevSeriel text NULL,UploadStatus integer,"
        "CaseCode text NULL,CaseAddr text NULL,CaseMemo TEXT NULL,ChannelID integer,"
        "PoliceID TEXT NULL,PoliceName TEXT NULL);");
}

bool UpgradeRecordDatabase(QSqlDatabase &db)
{
    if (!db.isOpen())
        return false;
    if (!columnsOf(db, QStringLiteral("DevLogs")).isEmpty())
        exec(db, QStringLiteral("drop table DevLogs;"));

    // Everything below is one transaction: a failed copy leaves the old table as it was.
    if (!db.transaction())
        return false;
    const QStringList current = RecordColumns();
    QStringList have = columnsOf(db, QStringLiteral("Records"));
    const QStringList tmp = columnsOf(db, QStringLiteral("Records_tmp"));
    bool ok = true;

    if (!tmp.isEmpty()) {
        // An earlier start left rows in Records_tmp; bring them back before anything else.
        if (have.isEmpty()) {
            ok = exec(db, QStringLiteral("Alter table Records_tmp rename to Records;"));
            have = tmp;
        } else if (have.contains(QStringLiteral("PoliceName")) && tmp.size() <= current.size()
                   && current.mid(0, tmp.size()) == tmp) {
            const QString list = tmp.join(QLatin1Char(','));
            ok = exec(db, QStringLiteral("insert into Records(%1) select %1 from Records_tmp;").arg(list))
                 && exec(db, QStringLiteral("drop table Records_tmp;"));
        } else {
            ok = false;  // both tables in an unknown state: touch nothing
        }
    }

    if (ok && have.isEmpty()) {
        ok = exec(db, RecordsCreateStatement());
    } else if (ok && !have.contains(QStringLiteral("PoliceName"))) {
        int n;
        if (!have.contains(QStringLiteral("CaseCode")))
            n = 8;
        else if (!have.contains(QStringLiteral("ChannelID")))
            n = 11;
        else if (!have.contains(QStringLiteral("PoliceID")))
            n = 12;
        else
            n = 13;
        const QString copy = QStringLiteral("insert into Records(%1) select * from Records_tmp;")
                                 .arg(current.mid(0, n).join(QLatin1Char(',')));
        ok = exec(db, QStringLiteral("Alter table Records rename to Records_tmp;"))
             && exec(db, RecordsCreateStatement()) && exec(db, copy)
             && exec(db, QStringLiteral("drop table Records_tmp;"));
    }

    if (ok && db.commit())
        return true;
    db.rollback();
    AppendDevErr("update database failed!\n");
    return false;
}
