#include "VkCameraLogs.h"

#include <QHash>
#include <QSqlQuery>
#include <QTextStream>
#include <QVariant>

QList<VkLogRow> ReadUsbDeviceLog(QIODevice &in, const QString &serial)
{
    QTextStream text(&in);
    text.setCodec("UTF-16");
    QList<VkLogRow> rows;
    while (!text.atEnd()) {
        const QString line = text.readLine();
        const QStringList parts = line.split(QLatin1Char('#'));
        // A line without all four fields (a blank last line) says nothing.
        if (parts.size() < 4)
            continue;
        rows.append(VkLogRow{parts.at(0), parts.at(1), parts.at(2), parts.at(3), serial});
    }
    return rows;
}

QList<VkLogRow> ReadDiskLog(QIODevice &in, const QString &serial)
{
    QTextStream text(&in);
    text.setCodec("UTF-16");  // without a byte-order mark: little-endian
    QList<VkLogRow> rows;
    while (!text.atEnd()) {
        QString line = text.readLine();
        line.remove(QLatin1Char('\n'));
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() < 3)
            continue;
        rows.append(VkLogRow{fields.at(2), fields.at(0) + QLatin1Char(' ') + fields.at(1), fields.at(2), QString(), serial});
    }
    return rows;
}

namespace {

// The five texts as the log writer stores them: empty, never NULL.
VkLogRow stored(const VkLogRow &row)
{
    VkLogRow out;
    for (int i = 0; i < 5; ++i)
        out << (i < row.size() && !row.at(i).isNull() ? row.at(i) : QStringLiteral(""));
    return out;
}

QString keyOf(const VkLogRow &row)
{
    return row.join(QChar(0));
}

bool run(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    return q.exec(sql);
}

// How often each row of this camera within [from, to] is in DevLogs already.
bool countPresent(QSqlDatabase &db, const QString &serial, const QString &from, const QString &to,
                  QHash<QString, int> &present)
{
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("select LogType, LogTime, LogContext, Operator, count(*) from DevLogs "
                                  "where DevSeriel=? and LogTime>=? and LogTime<=? "
                                  "group by LogType, LogTime, LogContext, Operator")))
        return false;
    q.addBindValue(serial);
    q.addBindValue(from);
    q.addBindValue(to);
    if (!q.exec())
        return false;
    while (q.next()) {
        VkLogRow row;
        for (int i = 0; i < 4; ++i)
            row << q.value(i).toString();
        row << serial;
        present[keyOf(stored(row))] += q.value(4).toInt();
    }
    return true;
}

} // namespace

bool StoreCameraLog(QSqlDatabase &db, const QList<VkLogRow> &rows)
{
    if (rows.isEmpty())
        return true;
    QList<VkLogRow> wanted;
    QHash<QString, QPair<QString, QString>> spans;  // per camera: first and last time
    for (const VkLogRow &r : rows) {
        const VkLogRow row = stored(r);
        wanted << row;
        auto it = spans.find(row.at(4));
        if (it == spans.end())
            spans.insert(row.at(4), {row.at(1), row.at(1)});
        else
            *it = {qMin(it->first, row.at(1)), qMax(it->second, row.at(1))};
    }
    // Taken at once for writing: a shared lock first would meet another writer half way.
    if (!run(db, QStringLiteral("begin immediate;")))
        return false;
    bool ok = true;
    QHash<QString, int> present;
    for (auto it = spans.cbegin(); ok && it != spans.cend(); ++it)
        ok = countPresent(db, it.key(), it->first, it->second, present);
    QSqlQuery insert(db);
    ok = ok && insert.prepare(QStringLiteral("insert into DevLogs(LogType,LogTime,LogContext,Operator,DevSeriel) "
                                             "values(?,?,?,?,?);"));
    for (int i = 0; ok && i < wanted.size(); ++i) {
        int &left = present[keyOf(wanted.at(i))];
        if (left > 0) {
            --left;  // this one came with the earlier import
            continue;
        }
        for (int c = 0; c < 5; ++c)
            insert.bindValue(c, wanted.at(i).at(c));
        ok = insert.exec();
    }
    insert.finish();
    if (ok && run(db, QStringLiteral("commit;")))
        return true;
    run(db, QStringLiteral("rollback;"));
    return false;
}
