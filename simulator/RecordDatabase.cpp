/*
 * Looks up recordings in a SQLite file through Qt's SQL classes, opening it read-only throughout.
 * OpenRecordDatabase tests the file on the default connection and then publishes its path under a
 * mutex. FindRecord copies that path and queries on a connection belonging to the calling thread,
 * so threads share the path but no connection. CloseRecordDatabase clears the path, after which
 * lookups answer -1 until the next successful open.
 */
#include "RecordDatabase.h"

#include "VkSharedNames.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// The row is read by position, so the column order of Records must agree with the VkShared::Rec...
// positions. The two placeholders are bound in this order: start time, then channel.
constexpr char kStatement[] = "select * from Records where StartTime = ? and ChannelID = ?";

// Guards g_databasePath, which opening and closing write while query threads read it.
std::mutex g_pathLock;
QString g_databasePath;

QString DatabasePath()
{
    // Returns a copy made under the lock, so a lookup goes on with one path even if the database
    // is closed meanwhile.
    std::lock_guard<std::mutex> lock(g_pathLock);
    return g_databasePath;
}

// This thread's read-only connection, made on first use and removed when the thread ends.
class ThreadConnection {
public:
    ~ThreadConnection() { Drop(); }

    // Null-named (invalid) when the database cannot be opened.
    QSqlDatabase Get(const QString &path)
    {
        // After a reopening on another path the old connection is dropped first; with the same
        // path it is kept.
        if (!m_name.isEmpty() && m_path != path)
            Drop();
        if (m_name.isEmpty()) {
            // Connection names are shared by the whole process, so the thread id keeps those of
            // running threads apart. A later thread may get the same id, but Drop has removed the
            // name by then.
            std::ostringstream id;
            id << std::this_thread::get_id();
            m_name = QStringLiteral("MimoraRecords-") + QString::fromStdString(id.str());
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            m_path = path;
        }
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        // A database that could not be opened (not there yet) is tried again next time.
        if (!db.isOpen())
            db.open();
        return db;
    }

private:
    void Drop()
    {
        if (m_name.isEmpty())
            return;
        {
            // The inner block ends this handle before removeDatabase, which Qt requires: a
            // connection still referred to counts as in use.
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
        m_name.clear();
    }

    QString m_name;
    QString m_path;
};

thread_local ThreadConnection t_connection;

void AppendOpenError(const QString &folder, const QSqlError &error)
{
    QFile file(folder + QStringLiteral("/AddDevErr.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    char line[1024];
    std::snprintf(line, sizeof line, "open database err type%d\n", int(error.type()));
    file.write(line);
    file.write("open database err database" + error.databaseText().toUtf8() + "\n");
    file.write("open database err driver" + error.driverText().toUtf8() + "\n");
    file.write("open database err text" + error.text().toUtf8() + "\n");
}

} // namespace

bool OpenRecordDatabase(const QString &folder)
{
    if (folder.isEmpty())
        return false;
    const QString path = folder + QLatin1Char('/') + QLatin1String(VkShared::kRecordDatabaseFile);
    // Opening again reuses the default connection, since adding the same name twice would replace
    // it. The false keeps database() from opening it before the path and options are set.
    QSqlDatabase db = QSqlDatabase::contains(QLatin1String(QSqlDatabase::defaultConnection))
                          ? QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(path);
    // The station owns the file: never created or written here.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!QFileInfo::exists(path)) {
        // No recordings until the station writes its first; the queries look again each time.
        std::printf("no record database %s: no recordings\n", path.toUtf8().constData());
        std::fflush(stdout);
    } else {
        bool opened = db.open();
        QSqlError error = db.lastError();
        if (opened) {
            // Opened read-only, a file that is no database fails only at its first statement.
            QSqlQuery probe(db);
            // The schema table exists in every SQLite database, so this passes without a Records
            // table too; such a file then fails in FindRecord at prepare, with -1.
            opened = probe.exec(QStringLiteral("select count(*) from sqlite_master"));
            if (!opened)
                error = probe.lastError();
        }
        if (!opened) {
            AppendOpenError(folder, error);
            db.close();
            return false;
        }
    }
    // Reached only on success or with a file not there yet; a failed open returns earlier and
    // leaves the former path in place.
    std::lock_guard<std::mutex> lock(g_pathLock);
    g_databasePath = path;
    return true;
}

void CloseRecordDatabase()
{
    {
        // Cleared first, so that new lookups stop before the default connection goes. The
        // connections of query threads are not touched here.
        std::lock_guard<std::mutex> lock(g_pathLock);
        g_databasePath.clear();
    }
    {
        QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

QString RecordsTimeText(int year, int month, int day, int hour, int minute, int second)
{
    // The query compares text for equality, so this must give exactly the form stored in
    // StartTime: 2024, 3, 5, 9, 7, 2 becomes "2024-03-05 09:07:02".
    return QString::asprintf(VkShared::kRecordTimeFormat, year, month, day, hour, minute, second);
}

int FindRecord(const QString &startTime, int channelId, RecordRow &row)
{
    std::printf("%s [StartTime=%s ChannelID=%d]\n", kStatement, startTime.toUtf8().constData(), channelId);
    std::fflush(stdout);
    const QString path = DatabasePath();
    if (path.isEmpty())
        return -1;
    // Missing: no recordings (said once, at the start), not a failed query.
    if (!QFileInfo::exists(path))
        return 0;
    QSqlDatabase db = t_connection.Get(path);
    if (!db.isOpen())
        return -1;
    QSqlQuery query(db);
    // SQLite compiles the statement here, so a missing table or column already shows as a failure.
    if (!query.prepare(QLatin1String(kStatement)))
        return -1;
    query.addBindValue(startTime);
    query.addBindValue(channelId);
    if (!query.exec())
        return -1;
    if (!query.next())
        return 0;
    // Only a found row is written to the caller's struct; with 0 or -1 it stays as it was.
    row.filePath = query.value(VkShared::RecFilePath).toString();
    row.fileSize = query.value(VkShared::RecFileSize).toLongLong();
    row.startTime = query.value(VkShared::RecStartTime).toString();
    row.endTime = query.value(VkShared::RecEndTime).toString();
    return 1;
}

bool ResolveRecordPath(const QString &stored, std::string &resolved)
{
    // A relative name would be resolved against the process's working directory, so only names
    // from the root are accepted.
    const std::string path = stored.toStdString();
    if (path.empty() || path[0] != '/')
        return false;
    char real[PATH_MAX];
    // Follows symbolic links and removes "..", and fails when the file does not exist:
    // "/rec/a/../b.dav" gives "/rec/b.dav" if the directory a and the file are there.
    if (!realpath(path.c_str(), real))
        return false;
    resolved = real;
    return true;
}
