// Local databases: schema upgrade of Records from every older layout (made and checked
// with the sqlite3 tool), the log table, per-thread connections, the operation log writer.
#include "TestEnv.h"
#include "VkAddLog.h"
#include "VkDatabase.h"
#include "VkSessionMgr.h"

#include <QSqlQuery>
#include <QThread>

#include <atomic>
#include <thread>

namespace {

// Tests the record and log databases mostly from outside: the sqlite3 tool prepares old files and
// reads the results, so the station's own code is not its only witness. DatabaseTest::upgrade()
// opens the databases, upgrades Records and closes them again before the tool looks. LogWriterTest
// keeps them open for the whole test instead, while a writer thread empties the queue that AddLog
// and AddLogList fill. That queue is reached through free functions and not through a writer, so
// rows can wait in it before any writer exists. The layout below is what each successful upgrade
// has to end with.
const char kCurrentLayout[] =
    "FilePath|text|FileName|text|RecordType|integer|FileSize|INT64|StartTime|text|EndTime|text|"
    "DevSeriel|text|UploadStatus|integer|CaseCode|text|CaseAddr|text|CaseMemo|TEXT|ChannelID|integer|"
    "PoliceID|TEXT|PoliceName|TEXT";

class DatabaseTest : public ::testing::Test {
protected:
    // Gives each test a new program folder, so neither database exists until the test prepares it
    // or the station opens it.
    TempWorld world;
    QString rec() const { return world.file("RecordInfo.sqlite"); }
    QString log() const { return world.file("LogInfo.sqlite"); }
    QString layout() const
    {
        // Column names and the first word of their declared types, in order.
        QStringList out;
        // The tool prints one name|type line per column. FilePath and RecordType, for example, end
        // up as FILEPATH|TEXT|RECORDTYPE|INTEGER, which is why the tests upper-case kCurrentLayout
        // before comparing.
        for (const QString &line : Sqlite(rec(), "select name, type from pragma_table_info('Records');").split('\n'))
            out << line.section('|', 0, 0) << line.section('|', 1, 1).section(' ', 0, 0);
        return out.join('|').toUpper();  // the tool prints declared types in its own case
    }
    bool upgrade()
    {
        // Closes the databases after a failed upgrade too, so that the tool and the next
        // QFile::remove() meet a file the station no longer holds.
        OpenStationDatabases();
        const bool ok = UpgradeRecordDatabase(GetRecordDatabase());
        CloseStationDatabases();
        return ok;
    }
};

// The columns field must equal the number of columns in create and of values in row, because the
// expected result is cut and padded by it.
struct OldLayout {
    int columns;
    const char *create;
    const char *row;
};

// Each layout adds to the end of the one before: 8 columns, then the three Case columns, then
// ChannelID, then PoliceID. PoliceName is new to all four. The file size is 2 to the power of 32,
// so a copy through 32 bits would show.
const OldLayout kOldLayouts[] = {
    {8,
     "create table Records(FilePath text NULL,FileName text NULL,RecordType integer,FileSize INT64,"
     "StartTime text NULL,EndTime text NULL,DevSeriel text NULL,UploadStatus integer);",
     "'/r/a.mp4','a.mp4',1,4294967296,'2017-01-02 03:04:05','2017-01-02 03:05:05','SN1',2"},
    {11,
     "create table Records(FilePath text NULL,FileName text NULL,RecordType integer,FileSize INT64,"
     "StartTime text NULL,EndTime text NULL,DevSeriel text NULL,UploadStatus integer,CaseCode text NULL,"
     "CaseAddr text NULL,CaseMemo TEXT NULL);",
     "'/r/a.mp4','a.mp4',1,4294967296,'2017-01-02 03:04:05','2017-01-02 03:05:05','SN1',2,'C1','Addr','Memo'"},
    {12,
     "create table Records(FilePath text NULL,FileName text NULL,RecordType integer,FileSize INT64,"
     "StartTime text NULL,EndTime text NULL,DevSeriel text NULL,UploadStatus integer,CaseCode text NULL,"
     "CaseAddr text NULL,CaseMemo TEXT NULL,ChannelID integer);",
     "'/r/a.mp4','a.mp4',1,4294967296,'2017-01-02 03:04:05','2017-01-02 03:05:05','SN1',2,'C1','Addr','Memo',7"},
    {13,
     "create table Records(FilePath text NULL,FileName text NULL,RecordType integer,FileSize INT64,"
     "StartTime text NULL,EndTime text NULL,DevSeriel text NULL,UploadStatus integer,CaseCode text NULL,"
     "CaseAddr text NULL,CaseMemo TEXT NULL,ChannelID integer,PoliceID TEXT NULL);",
     "'/r/a.mp4','a.mp4',1,4294967296,'2017-01-02 03:04:05','2017-01-02 03:05:05','SN1',2,'C1','Addr','Memo',7,'P9'"},
};

TEST_F(DatabaseTest, EveryOlderLayoutIsUpgradedWithoutLosingRows)
{
    // Thirteen values and an empty fourteenth for PoliceName, in the tool's own output form, where
    // NULL prints as nothing.
    const char *allValues = "/r/a.mp4|a.mp4|1|4294967296|2017-01-02 03:04:05|2017-01-02 03:05:05|SN1|2|C1|Addr|Memo|7|P9|";
    for (const OldLayout &old : kOldLayouts) {
        // Without this the create statement would meet the Records table upgraded in the round
        // before.
        QFile::remove(rec());
        // The two rows are identical, so a copy that merged duplicates would be noticed. The
        // DevLogs table does not belong in the record file and has to be gone after the upgrade.
        Sqlite(rec(), QString("%1 insert into Records values(%2); insert into Records values(%2);"
                              "create table DevLogs(LogType TEXT NULL);")
                          .arg(old.create, old.row));
        ASSERT_TRUE(upgrade()) << old.columns;
        EXPECT_EQ(layout().toStdString(), QString(kCurrentLayout).toUpper().toStdString()) << old.columns;
        // The row's old values unchanged, every new column NULL.
        const QString expected = QString(allValues).section('|', 0, old.columns - 1)
                                 + QString("|").repeated(14 - old.columns);
        // With 8 old columns the expected row is the first eight values, holding 7 separators,
        // plus 14 - 8 = 6 more: the 13 separators of a fourteen-column row.
        const QString rows = Sqlite(rec(), "select * from Records;");
        EXPECT_EQ(rows, expected + "\n" + expected) << old.columns;
        // NULL and empty text look the same in the tool's output, so the comparison above cannot
        // tell them apart; this query can.
        EXPECT_EQ(Sqlite(rec(), "select count(*) from Records where PoliceName is null;"), "2");
        EXPECT_EQ(Sqlite(rec(), "select count(*) from sqlite_master where name in ('Records_tmp','DevLogs');"), "0");
    }
    EXPECT_FALSE(world.read("AddDevErr.txt").contains("update database failed"));
}

TEST_F(DatabaseTest, FreshDatabasesGetTheirTables)
{
    // No file is prepared here, so opening and upgrading together have to create both tables from
    // nothing.
    ASSERT_TRUE(upgrade());
    EXPECT_EQ(layout().toStdString(), QString(kCurrentLayout).toUpper().toStdString());
    EXPECT_EQ(Sqlite(log(), "select group_concat(name || ' ' || type, ',') from pragma_table_info('DevLogs');"),
              "LogType TEXT,LogTime TEXT,LogContext TEXT,Operator TEXT,DevSeriel TEXT");
    EXPECT_FALSE(world.read("AddDevErr.txt").contains("update database failed")) << "no false alarm";
}

TEST_F(DatabaseTest, CurrentDatabaseIsLeftAlone)
{
    Sqlite(rec(), RecordsCreateStatement() + "insert into Records(FilePath) values('/x');");
    // sqlite_master keeps the text of the create statements, so an equal result means that no
    // table was added, dropped or redefined.
    const QString before = Sqlite(rec(), "select sql from sqlite_master;");
    ASSERT_TRUE(upgrade());
    EXPECT_EQ(Sqlite(rec(), "select sql from sqlite_master;"), before);
    EXPECT_EQ(Sqlite(rec(), "select FilePath from Records;"), "/x");
}

TEST_F(DatabaseTest, FailedCopyRollsBackEverything)
{
    // Nine columns without CaseCode: the eight-column copy cannot take them.
    Sqlite(rec(), "create table Records(FilePath text NULL,FileName text NULL,RecordType integer,FileSize INT64,"
                  "StartTime text NULL,EndTime text NULL,DevSeriel text NULL,UploadStatus integer,Extra text);"
                  "insert into Records values('/r/b.mp4','b.mp4',0,1,'s','e','SN2',0,'x');");
    const QString before = Sqlite(rec(), "select sql from sqlite_master;");
    EXPECT_FALSE(upgrade());
    // The equal schema also shows that no Records_tmp stayed behind from the attempt.
    EXPECT_EQ(Sqlite(rec(), "select sql from sqlite_master;"), before);
    EXPECT_EQ(Sqlite(rec(), "select FilePath, Extra from Records;"), "/r/b.mp4|x");
    EXPECT_TRUE(world.read("AddDevErr.txt").contains("update database failed!\n"));
}

TEST_F(DatabaseTest, RowsLeftInRecordsTmpByAnEarlierFailureComeBack)
{
    // A current Records stands beside a leftover eight-column Records_tmp, each with a row of its
    // own, and the upgrade has to bring both rows together.
    Sqlite(rec(), RecordsCreateStatement()
                      + "insert into Records(FilePath) values('/new');"
                        "create table Records_tmp(FilePath text NULL,FileName text NULL,RecordType integer,"
                        "FileSize INT64,StartTime text NULL,EndTime text NULL,DevSeriel text NULL,UploadStatus integer);"
                        "insert into Records_tmp values('/old','old.mp4',1,5,'s','e','SN3',2);");
    ASSERT_TRUE(upgrade());
    // The new row has no DevSeriel and prints it empty, while the old one brings SN3 along.
    // ChannelID does not exist in Records_tmp, so it must be NULL in both rows, printed as 1.
    EXPECT_EQ(Sqlite(rec(), "select FilePath, DevSeriel, ChannelID is null from Records order by FilePath;"),
              "/new||1\n/old|SN3|1");
    EXPECT_EQ(Sqlite(rec(), "select count(*) from sqlite_master where name = 'Records_tmp';"), "0");

    // Only Records_tmp left (the create was lost too): it becomes Records and is upgraded.
    QFile::remove(rec());
    // Changing the table name in the oldest create statement gives a file that has no Records at
    // all.
    Sqlite(rec(), QString(kOldLayouts[0].create).replace("Records(", "Records_tmp(")
                      + "insert into Records_tmp values(" + kOldLayouts[0].row + ");");
    ASSERT_TRUE(upgrade());
    EXPECT_EQ(layout().toStdString(), QString(kCurrentLayout).toUpper().toStdString());
    EXPECT_EQ(Sqlite(rec(), "select DevSeriel from Records;"), "SN1");
}

TEST_F(DatabaseTest, OpenFailureIsTracedAndStartGoesOn)
{
    ASSERT_TRUE(QDir().mkdir(rec()));  // a folder where the file should be
    OpenStationDatabases();
    EXPECT_FALSE(GetRecordDatabase().isOpen());
    EXPECT_TRUE(GetLogDatabase().isOpen());
    CloseStationDatabases();
    const QByteArray trace = world.read("AddDevErr.txt");
    // Only the fixed part of each line is looked for, because the error details depend on the
    // driver and the system.
    for (const char *line : {"open database err type", "open database err database", "open database err driver",
                             "open database err text"})
        EXPECT_TRUE(trace.contains(line)) << line;
}

TEST_F(DatabaseTest, EachThreadUsesItsOwnConnection)
{
    OpenStationDatabases();
    // Qt ties a database connection to the thread that created it, so the station needs a
    // separately named one for each thread.
    const QString mine = GetLogDatabase().connectionName();
    EXPECT_EQ(mine, "log_info");
    EXPECT_EQ(GetRecordDatabase().connectionName(), "Rec_info");
    QString theirs;
    bool inserted = false;
    std::thread t([&] {
        QSqlDatabase &db = GetLogDatabase();
        theirs = db.connectionName();
        QSqlQuery q(db);
        inserted = q.exec("insert into DevLogs(LogType) values('from worker');");
    });
    // Once the thread is joined, the plain variables it wrote can be read here without a lock.
    t.join();
    EXPECT_NE(theirs, mine);
    EXPECT_TRUE(inserted);
    QSqlQuery q(GetLogDatabase());
    // The row written by the worker is visible through this thread's connection, so both
    // connections lead to the same file.
    ASSERT_TRUE(q.exec("select count(*) from DevLogs;") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 1);
    CloseStationDatabases();
}

// ---------------------------------------------------------------- operation log

class LogWriterTest : public DatabaseTest {
protected:
    void SetUp() override { OpenStationDatabases(); }
    // Runs after the test body, so a writer local to the body is already destroyed when the
    // connections close.
    void TearDown() override { CloseStationDatabases(); }
};

TEST_F(LogWriterTest, RowsFromManyThreadsAreAllWrittenInProducerOrder)
{
    VkAddlogThread writer;
    // The tick stays at 0, so no purge comes due that could remove the row dated 2017. The sleep
    // only yields, which keeps the writer looping almost without pause.
    writer.SetClocks([] { return qint64(0); }, [] { return QDateTime::currentDateTime(); },
                     [](int) { QThread::yieldCurrentThread(); });
    writer.StartLog();
    AddLog("T", "start", QString());
    std::vector<std::thread> producers;
    // The lambda takes p by value, since the loop changes it while the threads run.
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([p] {
            for (int n = 0; n < 50; ++n)
                AddLog("T", QString("p%1-%2").arg(p).arg(n, 2, 10, QChar('0')), "op");
        });
    AddLogList({{"DevT", "2017-01-01 00:00:00", "dev row", "devop", "SN7"}});
    // The producers must be finished before StopLog, or a row queued after the writer's end would
    // stay in the queue.
    for (auto &t : producers)
        t.join();
    writer.StopLog();  // returns only when every queued row is written
    EXPECT_FALSE(HasPendingLog());
    // 1 start row + 4 producers with 50 rows each + 1 row from the list = 202.
    EXPECT_EQ(Sqlite(log(), "select count(*) from DevLogs;"), "202");
    for (int p = 0; p < 4; ++p) {
        // The rowid gives the order of insertion. Only the order within one producer is checked,
        // as the producers may interleave freely.
        const QString order = Sqlite(log(), QString("select group_concat(LogContext, ',') from (select LogContext from "
                                                     "DevLogs where LogContext like 'p%1-%' order by rowid);").arg(p));
        QStringList expected;
        for (int n = 0; n < 50; ++n)
            expected << QString("p%1-%2").arg(p).arg(n, 2, 10, QChar('0'));
        EXPECT_EQ(order, expected.join(',')) << p;
    }
    // No operator: empty texts, not NULL.
    EXPECT_EQ(Sqlite(log(), "select Operator is null, Operator, DevSeriel is null, DevSeriel, length(LogTime) "
                            "from DevLogs where LogContext = 'start';"),
              "0||0||19");
    // A row from AddLogList keeps the time it was given, while AddLog takes none and has it filled
    // in.
    EXPECT_EQ(Sqlite(log(), "select * from DevLogs where DevSeriel = 'SN7';"),
              "DevT|2017-01-01 00:00:00|dev row|devop|SN7");
}

TEST_F(LogWriterTest, PurgeCutsOffWholeMonthsClampedToTheMonthEnd)
{
    VkSessionMgr session;
    // PurgeOldLogs is not handed this session, only the database and the current time, so the
    // duration has to reach it through what the session manager stores.
    session.SetLogDuration(1);
    QSqlQuery q(GetLogDatabase());
    for (const char *t : {"2017-01-31 10:00:00", "2017-02-27 23:59:59", "2017-02-28 00:00:00", "2017-03-30 12:00:00"})
        ASSERT_TRUE(q.exec(QString("insert into DevLogs(LogTime) values('%1');").arg(t)));
    // One month before 31 March would be 31 February, which is clamped to 28 February 00:00:00.
    // The rows of 31 January and 27 February 23:59:59 go, and the one exactly on the limit stays.
    ASSERT_TRUE(PurgeOldLogs(GetLogDatabase(), QDateTime(QDate(2017, 3, 31), QTime(0, 0))));
    EXPECT_EQ(Sqlite(log(), "select group_concat(LogTime, ',') from DevLogs;"),
              "2017-02-28 00:00:00,2017-03-30 12:00:00");
}

TEST_F(LogWriterTest, FirstPurgeComesTwelveHoursAfterTheStart)
{
    // Both values are atomic because the writer's thread uses them while the test reads or changes
    // them. The tick starts at 1000 and not at 0, so the period has to count from the start of the
    // writer.
    std::atomic<qint64> tick{1000};
    std::atomic<int> loops{0};
    VkAddlogThread writer;
    // By the calendar, the row from the year 2000 is long overdue, so the tick alone decides when
    // it goes.
    writer.SetClocks([&] { return tick.load(); }, [] { return QDateTime(QDate(2030, 1, 1), QTime(0, 0)); },
                     [&](int) { ++loops; QThread::msleep(1); });
    QSqlQuery q(GetLogDatabase());
    ASSERT_TRUE(q.exec("insert into DevLogs(LogTime) values('2000-01-01 00:00:00');"));
    writer.StartLog();
    auto waitLoops = [&] {
        // Waits for three further sleeps, since the writer may be in the middle of a pass that
        // still uses the old tick.
        const int seen = loops.load();
        while (loops.load() < seen + 3)
            QThread::msleep(1);
    };
    waitLoops();
    tick = 1000 + VkAddlogThread::kPurgePeriodMs;  // exactly twelve hours: not yet
    waitLoops();
    EXPECT_EQ(Sqlite(log(), "select count(*) from DevLogs;"), "1");
    // One millisecond past the period, the purge is due.
    tick = 1000 + VkAddlogThread::kPurgePeriodMs + 1;
    waitLoops();
    writer.StopLog();
    EXPECT_EQ(Sqlite(log(), "select count(*) from DevLogs;"), "0");
}

TEST(LogQueue, PendingUntilWritten)
{
    TempWorld world;
    OpenStationDatabases();
    // Queued while no writer exists, so the row has to wait until one is started.
    AddLog("a", "b", "c");
    EXPECT_TRUE(HasPendingLog());
    {
        VkAddlogThread writer;
        writer.StartLog();
        // Stopping right after the start must still write the waiting row. The inner block then
        // destroys the writer before the connections close.
        writer.StopLog();
    }
    EXPECT_FALSE(HasPendingLog());
    CloseStationDatabases();
}

} // namespace
