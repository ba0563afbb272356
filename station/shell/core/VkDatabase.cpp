#include "VkDatabase.h"

#include "VkSharedNames.h"
#include "VkTrace.h"

#include <mutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QThreadStorage>

#include <atomic>

namespace {

const QString kRecName = QStringLiteral("Rec_info");
const QString kLogName = QStringLiteral("log_info");
const QString kBusy = QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000");

struct Shared {
    std::mutex lock;
    QString dir;
    bool open = false;
    QThread *owner = nullptr;
    int generation = 0;
    QSqlDatabase rec, log;  // the opening thread's connections
};

Shared &shared()
{
    static Shared s;
    return s;
}

std::atomic<int> g_serial{0};

void dropConnection(QSqlDatabase &db)
{
    if (!db.isValid())
        return;
    const QString name = db.connectionName();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

// A worker thread's own connections, removed when the thread ends.
struct ThreadConns {
    int generation = -1;
    QSqlDatabase rec, log;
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

QSqlDatabase openOne(const QString &name, const QString &file, bool trace)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(file);
    db.setConnectOptions(kBusy);  // the writer and readers of other threads share the file
    if (!db.open() && trace)
        traceOpenError(db);
    return db;
}

void ensureDevLogs(QSqlDatabase &db)
{
    // Nothing else creates the table; without it every log row would be lost.
    QSqlQuery q(db);
    q.exec(QStringLiteral("create table if not exists DevLogs(LogType TEXT NULL, LogTime TEXT NULL, "
                          "LogContext TEXT NULL, Operator TEXT NULL, DevSeriel TEXT NULL);"));
}

QSqlDatabase &threadHandle(bool record)
{
    Shared &s = shared();
    std::lock_guard<std::mutex> lock(s.lock);
    if (QThread::currentThread() == s.owner || !s.open)
        return record ? s.rec : s.log;
    if (!g_threadConns.hasLocalData())
        g_threadConns.setLocalData(new ThreadConns);
    ThreadConns *t = g_threadConns.localData();
    if (t->generation != s.generation) {
        dropConnection(t->rec);
        dropConnection(t->log);
        const QString suffix = QStringLiteral("#%1").arg(++g_serial);
        t->rec = openOne(kRecName + suffix, s.dir + QLatin1Char('/') + QLatin1String(VkShared::kRecordDatabaseFile), false);
        t->log = openOne(kLogName + suffix, s.dir + QStringLiteral("/LogInfo.sqlite"), false);
        t->generation = s.generation;
    }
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

QSqlDatabase &GetRecordDatabase() { return threadHandle(true); }
QSqlDatabase &GetLogDatabase() { return threadHandle(false); }

void OpenStationDatabases()
{
    Shared &s = shared();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.open)
        return;
    s.dir = VkProgramDir();
    s.owner = QThread::currentThread();
    s.rec = openOne(kRecName, s.dir + QLatin1Char('/') + QLatin1String(VkShared::kRecordDatabaseFile), true);
    s.log = openOne(kLogName, s.dir + QStringLiteral("/LogInfo.sqlite"), true);
    if (s.log.isOpen())
        ensureDevLogs(s.log);
    s.open = true;
    ++s.generation;
}

void CloseStationDatabases()
{
    Shared &s = shared();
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
