/*
 * Any thread appends log rows to one queue under a mutex, and a worker thread takes the whole
 * queue at a time and inserts it into DevLogs through its own database connection. The queue is
 * global, not part of the worker, so rows added before StartLog wait there until the worker runs.
 * Clocks must be set before StartLog, because run() reads them without a lock.
 */
#include "VkAddLog.h"

#include "VkDatabase.h"
#include "VkSessionMgr.h"

#include <QElapsedTimer>
#include <mutex>
#include <QSqlQuery>
#include <QVariant>

namespace {
std::mutex g_logLock;
QList<VkLogRow> g_logQueue;

qint64 monotonicMs()
{
    static QElapsedTimer t = [] { QElapsedTimer e; e.start(); return e; }();
    return t.elapsed();
}
} // namespace

QString FormatLogTime(const QDateTime &t)
{
    const QDate d = t.date();
    const QTime h = t.time();
    // Zero-padded fields make text order equal time order, which the LogTime compare in
    // PurgeOldLogs relies on.
    return QString::asprintf("%4d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), h.hour(),
                             h.minute(), h.second());
}

void AddLog(const QString &type, const QString &content, const QString &oper)
{
    VkLogRow row{type, FormatLogTime(QDateTime::currentDateTime()), content, oper, QString()};
    std::lock_guard<std::mutex> lock(g_logLock);
    g_logQueue.append(std::move(row));
}

void AddLogList(const QList<VkLogRow> &rows)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_logQueue.append(rows);
}

bool HasPendingLog()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    return !g_logQueue.isEmpty();
}

QList<VkLogRow> TakePendingLog()
{
    QList<VkLogRow> rows;
    std::lock_guard<std::mutex> lock(g_logLock);
    rows.swap(g_logQueue);
    return rows;
}

bool PurgeOldLogs(QSqlDatabase &db, const QDateTime &now)
{
    // addMonths keeps the day within the target month (31 March - 1 month = 28 February).
    const QString cutOff = FormatLogTime(now.addMonths(-VkSessionMgr::GetLogDuration()));
    QSqlQuery q(db);
    q.prepare(QStringLiteral("delete from DevLogs where LogTime < ?;"));
    q.addBindValue(cutOff);
    return q.exec();
}

VkAddlogThread::VkAddlogThread()
    : m_tick(monotonicMs),
      m_now([] { return QDateTime::currentDateTime(); }),
      m_sleep([](int ms) { QThread::msleep(ulong(ms)); })
{
}

VkAddlogThread::~VkAddlogThread()
{
    // run() uses the members, so it must have ended before they are destroyed.
    StopLog();
}

void VkAddlogThread::SetClocks(TickFn tick, NowFn now, SleepFn sleep)
{
    m_tick = std::move(tick);
    m_now = std::move(now);
    m_sleep = std::move(sleep);
}

void VkAddlogThread::StartLog()
{
    // Set before start(): a run() that saw false and an empty queue would end at once.
    m_running = true;
    start(QThread::InheritPriority);
}

void VkAddlogThread::StopLog()
{
    m_running = false;
    wait();
}

void VkAddlogThread::run()
{
    QSqlDatabase &db = GetLogDatabase();  // this thread's own connection
    qint64 lastPurge = m_tick();
    for (;;) {
        const bool last = !m_running;  // read before taking: rows queued before the stop are written
        const QList<VkLogRow> rows = TakePendingLog();
        if (rows.isEmpty() && last)
            break;
        if (rows.isEmpty())
            m_sleep(100);
        // lastPurge begins at the thread's start, so the first purge comes after 12 hours of
        // running, not at start-up.
        if (m_tick() - lastPurge > kPurgePeriodMs) {
            PurgeOldLogs(db, m_now());
            lastPurge = m_tick();
        }
        for (const VkLogRow &r : rows) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("insert into DevLogs(LogType,LogTime,LogContext,Operator,DevSeriel) "
                                     "values(?,?,?,?,?);"));
            // A row of three fields is padded to five; fields past the fifth are not stored.
            for (int i = 0; i < 5; ++i)
                q.addBindValue(i < r.size() && !r.at(i).isNull() ? r.at(i) : QStringLiteral(""));  // empty, not NULL
            q.exec();
            // The pause also applies while stopping: with the default clock, 200 rows left hold
            // StopLog for at least a second.
            m_sleep(5);
        }
    }
}
