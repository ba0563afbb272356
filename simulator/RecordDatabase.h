// The station's record database as the simulator reads it (never writes): the application's
// default connection, opened when the playback module starts, and one read-only connection per
// thread for the queries (a connection may only be used on the thread that made it). Records is
// read by column position; the values of a query are bound, never written into its text.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>

struct RecordRow {
    QString filePath; // column 0
    qint64 fileSize = 0; // column 3
    QString startTime; // column 4, "%4d-%02d-%02d %02d:%02d:%02d"
    QString endTime; // column 5
};

// Opens the default connection on "<folder>/RecordInfo.sqlite", read-only. A missing file means
// no recordings (said once on the trace output; the queries look for it again). On failure
// appends the four lines of the database's last error to "<folder>/AddDevErr.txt" and returns
// false.
bool OpenRecordDatabase(const QString &folder);
void CloseRecordDatabase();

// Records of one start second and channel; the first row the database returns.
// 1 found, 0 no row, -1 the query failed (no database, no table ...).
int FindRecord(const QString &startTime, int channelId, RecordRow &row);

// "%4d-%02d-%02d %02d:%02d:%02d"
QString RecordsTimeText(int year, int month, int day, int hour, int minute, int second);

// A recording's path from Records as the simulator opens it: the real path of an existing file
// named absolutely. False (and nothing opened) for a relative or missing one.
bool ResolveRecordPath(const QString &stored, std::string &resolved);
