// The operation log: rows queued by any thread, written to DevLogs by one worker.
#pragma once

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>

// One row: LogType, LogTime, LogContext, Operator, DevSeriel (the column order of DevLogs).
using VkLogRow = QStringList;

// "%4d-%02d-%02d %02d:%02d:%02d" of a local time.
QString FormatLogTime(const QDateTime &t);

void AddLog(const QString &type, const QString &content, const QString &oper);
void AddLogList(const QList<VkLogRow> &rows);
bool HasPendingLog();
// Takes every queued row, leaving the queue empty (the log writer's side of the queue).
QList<VkLogRow> TakePendingLog();

// Deletes DevLogs rows older than LogDuration months before now; true when it ran.
bool PurgeOldLogs(QSqlDatabase &db, const QDateTime &now);

class VkAddlogThread : public QThread {
    Q_OBJECT
public:
    // Clocks are replaceable so that tests run the 12-hour purge period in virtual time.
    using TickFn = std::function<qint64()>;        // milliseconds, never decreasing
    using NowFn = std::function<QDateTime()>;      // local date and time
    using SleepFn = std::function<void(int ms)>;

    VkAddlogThread();
    ~VkAddlogThread() override;

    void SetClocks(TickFn tick, NowFn now, SleepFn sleep);
    void StartLog();
    void StopLog();  // returns when every queued row is written

    static constexpr qint64 kPurgePeriodMs = 43200000;

protected:
    void run() override;

private:
    std::atomic<bool> m_running{false};
    TickFn m_tick;
    NowFn m_now;
    SleepFn m_sleep;
};
