// The record database "RecordInfo.sqlite" (table Records) and the log database
// "LogInfo.sqlite" (table DevLogs) in the program folder.
#pragma once

#include <QSqlDatabase>
#include <QStringList>

class QSqlQuery;

// Handles for the calling thread. The thread that opened the databases gets the
// connections "Rec_info" and "log_info"; every other thread gets a connection of its
// own to the same files, so that no connection is used by two threads.
QSqlDatabase &GetRecordDatabase();
QSqlDatabase &GetLogDatabase();

// A statement prepared once on db, one of the calling thread's connections above, and kept
// with it until the connection closes; null when db is none of them or the statement does not
// prepare. Dropped, it is prepared anew at its next use.
QSqlQuery *KeptStatement(QSqlDatabase &db, const QString &sql);
void DropKeptStatement(QSqlDatabase &db, const QString &sql);

// Opens both databases in the program folder (on the calling thread) and makes sure the
// log database holds DevLogs. Failures go to the trace file; start-up goes on. The record
// database keeps a write-ahead log, each commit synced; closing moves every row into its file.
void OpenStationDatabases();
void CloseStationDatabases();

// The current layout of Records; the column order is read by position by other programs.
const QStringList &RecordColumns();
QString RecordsCreateStatement();

// Brings Records to the current layout in one transaction, keeping every row; also
// finishes an earlier upgrade that left its rows in Records_tmp. False on failure
// (the database is then as before).
bool UpgradeRecordDatabase(QSqlDatabase &db);
