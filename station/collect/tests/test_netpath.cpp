// Collection passes over network cameras of the SDK's fake: the camera's log, the listing
// with its case data, what lands in the save folder and in Records, and what the camera is
// asked to remove, also when downloads, removals or the log clearing fail.
#include "CollectEnv.h"
#include "VkNetRecords.h"

#include "netsdk/NetSdk.h"
#include "netsdk/NetSdkFake.h"
#include "netsdk/NetSdkRecords.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <memory>

namespace {

// Camera() configures the fake under this address and port, and Collect(), Requests() and the
// failure calls look it up by the same pair, so a changed value has to reach them all.
const char kAddress[] = "10.0.0.9";
const uint16_t kPort = 37777;
const QString kSerial = QStringLiteral("NET01");

// Builds the bytes a downloaded copy of this size must hold, taking each from the fake's own
// pattern function. Comparing content this way catches lost, doubled or reordered blocks, which a
// size check would miss.
QByteArray Pattern(int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char(NetSdkFake_PatternByte(uint64_t(i)));
    return b;
}

// Fixture for whole passes. A test describes the camera with Camera(), may script failures after
// that, runs Collect() and then compares the save folder, the Records rows, the log lines and the
// requests the camera received. One loader serves all passes of a test, so a second Collect()
// meets what the first one left behind.
class NetPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order follows the dependencies: the store is built from the environment and the
        // loader keeps a pointer to the store. The SDK is initialised before any test can log in.
        env = std::make_unique<CollectWorld>(world);
        store = MakeUsbStation(world, *env, kSerial);
        VkFileLoaderProbe::Script(nullptr);
        NetSdkFake_Reset();
        // An empty sleeper makes the fake's waits take no real time.
        NetSdkFake_SetSleeper([](unsigned) {});
        CLIENT_Init(nullptr, 0);
        loader = std::make_unique<VkFileLoader>(&sink, store.get());
    }
    void TearDown() override
    {
        // Undoes SetUp() backwards. The pass is stopped and the loader destroyed while the SDK,
        // the store and the database still exist, because its thread may be using them if a test
        // gave up early.
        loader->StopCollect();
        loader.reset();
        CLIENT_Cleanup();
        NetSdkFake_Reset();
        NetSdkFake_SetSleeper(nullptr);
        store.reset();
        env.reset();
    }

    // A camera with these files ("files" entries) and log entries.
    void Camera(const QString &files, const QString &log = QString())
    {
        // The files and log texts go in through one two-argument arg(), which fills both places in
        // a single pass. With two chained calls, a "%4" inside the files text would be taken for
        // the place of the log.
        const QByteArray json = QStringLiteral(R"({"address": "%1", "port": %2, "serial": "NET01", )"
                                               R"("model": "RQV520", "version": "V1.000.0000.2", )"
                                               R"("files": [%3], "log": [%4]})")
                                    .arg(kAddress)
                                    .arg(kPort)
                                    .arg(files, log)
                                    .toUtf8();
        // A failed assertion here leaves only Camera(); the calling test runs on with a camera
        // that was not configured.
        ASSERT_EQ(0, NetSdkFake_Configure(json.constData())) << NetSdkFake_ConfigError();
    }
    // Runs one pass; the NotifyMsg texts it emitted.
    QStringList Collect()
    {
        QStringList messages;
        // Connected before the pass starts, so that no early message is lost. Without a receiver
        // object the lambda runs in whichever thread emits, which is why the list is read only
        // after the loader has finished.
        QObject::connect(loader.get(), &VkFileLoader::NotifyMsg, [&](const QString &m) { messages << m; });
        NetSdkDeviceInfo info{};
        int error = 0;
        const int32_t login = CLIENT_Login(kAddress, kPort, "u", "p", &info, &error);
        // Only an expectation, so after a failed login the pass still starts with handle 0 and the
        // test shows the later failures too.
        EXPECT_NE(0, login);
        loader->StartNetCollect(kSerial, login);
        EXPECT_TRUE(WaitUntil([&] { return loader->isFinished(); }, 60000));
        // Delivers events still queued for this thread before the results are looked at.
        QCoreApplication::processEvents();
        // The lambda refers to the local list, so the connection must not outlive this call. It
        // also keeps a second pass from reporting to the first pass's lambda.
        loader->disconnect();
        return messages;
    }
    // Reduces each request to its method and, if it has a fileName array, the first entry of it,
    // for example "FileManager.removeFiles /mnt/sd/dav/a.dav". Further names in one request would
    // not show up in the result.
    QStringList Requests() const
    {
        QStringList out;
        const int n = NetSdkFake_RequestCount(kAddress, kPort);
        for (int i = 0; i < n; ++i) {
            char buf[4096] = {};
            NetSdkFake_Request(kAddress, kPort, i, buf, sizeof buf);
            const QJsonObject o = QJsonDocument::fromJson(buf).object();
            QString line = o.value("method").toString();
            const QJsonArray names = o.value("params").toObject().value("fileName").toArray();
            if (!names.isEmpty())
                line += " " + names.at(0).toString();
            out << line;
        }
        return out;
    }
    QString Day(const char *day) const { return world.file(QStringLiteral("volA/rec/NET01/") + day); }
    QStringList LogLines() { return TakeLogLines(); }

    TempWorld world;
    std::unique_ptr<CollectWorld> env;
    std::unique_ptr<VkSessionMgr> store;
    ProgressSink sink;
    std::unique_ptr<VkFileLoader> loader;
};

// Builds one "files" entry for Camera(). The end time is fixed, so a file that starts on a later
// day ends before it starts. The properties text is placed as raw JSON between the brackets and
// needs its own commas. The arg() calls are chained, so a path must not contain a marker such as
// "%2".
QString File(const char *path, const char *start, int size, int kind = 0, const char *properties = "")
{
    return QStringLiteral(R"({"path": "%1", "kind": %2, "start": "%3", "end": "2016-03-01 09:00:00", )"
                          R"("size": %4, "drive": 18, "cluster": 7, "properties": [%5]})")
        .arg(QLatin1String(path))
        .arg(kind)
        .arg(QLatin1String(start))
        .arg(size)
        .arg(QLatin1String(properties));
}

} // namespace

// Stored names come from the start time: 2016-03-01 08:30:00 gives 20160301083000 in folder
// 20160301. The file from the "da" folder gets an "a" before its extension and the one tagged
// important a "Z".
TEST_F(NetPath, FilesLandWithTheirCaseDataAndAreRemovedFromTheCamera)
{
    // The two PoliceCase properties on one file settle which counts: the row below must carry C-17
    // and theft, from the first.
    Camera(File("/mnt/sd/dav/001.dav", "2016-03-01 08:30:00", 70000, 0,
                R"({"name": "PoliceCase", "value": {"ID": "C-17", "Detail": "theft"}},
                   {"name": "PoliceCase", "value": {"ID": "second", "Detail": "ignored"}})") +
               "," +
               File("/mnt/sd/da/002.dav", "2016-03-01 08:31:00", 1000) + "," +
               File("/mnt/sd/pic/003.jpg", "2016-03-02 10:00:05", 5, 1,
                    R"({"name": "Tags", "value": [{"Name": "other", "Time": "null\n"},
                                                  {"Name": "important", "Time": "null\n"}]})"));
    EXPECT_TRUE(Collect().isEmpty());

    EXPECT_EQ(0, NetSdkFake_FileCount(kAddress, kPort)) << "the camera is empty";
    const QString dav = Day("20160301/20160301083000.dav");
    const QString audio = Day("20160301/20160301083100a.dav");
    const QString picture = Day("20160302/20160302100005Z.jpg");
    EXPECT_EQ(Pattern(70000), ReadAll(dav));
    EXPECT_EQ(Pattern(1000), ReadAll(audio));
    EXPECT_EQ(Pattern(5), ReadAll(picture));
    // The mode bits: the user bits follow access(), which a root user always passes.
    const QFile::Permissions anyWrite = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
    EXPECT_FALSE(QFile::permissions(picture) & anyWrite) << "an important copy is read-only";
    EXPECT_TRUE(QFile::permissions(dav) & QFile::WriteOwner);
    // One line per row, with the columns in the order of the query. The important picture has type
    // 9 and upload state 1, the other two state 0. Its end time lies before its start and is
    // stored as listed.
    EXPECT_EQ(QStringList({dav + "|20160301083000.dav|0|70000|2016-03-01 08:30:00|2016-03-01 09:00:00|NET01|0|C-17|theft|3|P7|Lee",
                           audio + "|20160301083100a.dav|18|1000|2016-03-01 08:31:00|2016-03-01 09:00:00|NET01|0|||3|P7|Lee",
                           picture + "|20160302100005Z.jpg|9|5|2016-03-02 10:00:05|2016-03-01 09:00:00|NET01|1|||3|P7|Lee"})
                  .join('\n'),
              env->Rows("FilePath,FileName,RecordType,FileSize,StartTime,EndTime,DevSeriel,UploadStatus,CaseCode,"
                        "CaseMemo,ChannelID,PoliceID,PoliceName"));
    // One file manager serves the whole pass, each file is removed by a request of its own in
    // listing order, and the release comes last.
    EXPECT_EQ((QStringList{"FileManager.factory.instance", "FileManager.removeFiles /mnt/sd/dav/001.dav",
                           "FileManager.removeFiles /mnt/sd/da/002.dav", "FileManager.removeFiles /mnt/sd/pic/003.jpg",
                           "FileManager.destroy"}),
              Requests());
    const QStringList events = sink.Take();
    // The first four events are fixed. For the "5:" and "2:" series only the tail is compared, so
    // the number of steps in between may change freely.
    EXPECT_EQ((QStringList{"4:0", "4:100", "5:0", "3:0"}), events.mid(0, 4));
    EXPECT_EQ("5:100", events.filter(QRegularExpression("^5:")).last());
    const QStringList progress = events.filter(QRegularExpression("^2:"));
    EXPECT_EQ((QStringList{"2:98", "2:99", "2:100"}), progress.mid(progress.size() - 3)) << "after each file";
}

TEST_F(NetPath, TheCamerasLogIsInTheStationsLogBeforeItIsClearedAndNeverTwice)
{
    // Of these three entries two are imported. The second, from another user, is left out; the
    // third keeps its row but loses its "Flag set" text.
    const QString log = R"({"code": 1280, "time": "2016-03-01 08:00:00", "user": "officer7", "name": "User.Login", "content": "login ok"},
                           {"code": 1280, "time": "2016-03-01 08:01:00", "user": "AkjmnopLmdq", "name": "User.Login", "content": "station"},
                           {"code": 1280, "time": "2016-03-01 08:02:00", "user": "officer7", "name": "User.Login", "content": "Flag set"})";
    const QStringList imported = {"2016-03-01 08:00:00|login ok|officer7|NET01", "2016-03-01 08:02:00||officer7|NET01"};
    struct Case {
        const char *fail;  // remote call that is not transmitted
        int left;          // log entries still on the camera
    } cases[] = {
        {"transmit:log.factory.instance", 3},
        {nullptr, 0},  // the same log once more, now cleared: nothing twice
    };
    // Configured once, outside the loop, so the second pass reads the same three entries that the
    // first pass failed to clear.
    Camera(QString(), log);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail ? c.fail : "cleared");
        // The last argument is how many calls fail and the one before it how many are let through
        // first. Here the first call fails, and the next pass gets through.
        if (c.fail)
            NetSdkFake_Fail(kAddress, kPort, c.fail, 0, 1);
        EXPECT_TRUE(Collect().isEmpty());
        QStringList rows;
        // Drops the first column, which the expected rows do not list.
        for (const QString &r : env->CameraLogRows(kSerial))
            rows << r.section('|', 1);
        EXPECT_EQ(imported, rows);
        EXPECT_TRUE(TakeLogLines().filter(QRegularExpression(" \\| NET01$")).isEmpty()) << "written, not queued";
        EXPECT_EQ(c.left, NetSdkFake_LogCount(kAddress, kPort));
    }
}

// With two refusals the third try removes a.dav and the pass goes on to b.dav, leaving 0 files.
// With three the tries are used up and the pass ends as failed before b.dav is removed, leaving 2.
TEST_F(NetPath, RemovalIsTriedThreeTimes)
{
    struct Case {
        int refusals;
        bool failed;
        int left;
    } cases[] = {{2, false, 0}, {3, true, 2}};
    for (const Case &c : cases) {
        Camera(File("/mnt/sd/dav/a.dav", "2016-03-01 08:30:00", 10) + "," +
               File("/mnt/sd/dav/b.dav", "2016-03-01 08:31:00", 10));
        NetSdkFake_Fail(kAddress, kPort, "remove", 0, c.refusals);
        const QStringList messages = Collect();
        EXPECT_EQ(c.failed ? QStringList{"<T_dev> NET01 <T_collectfailed>"} : QStringList(), messages);
        EXPECT_EQ(c.left, NetSdkFake_FileCount(kAddress, kPort)) << c.refusals;
        const QString refused = "<T_devcollect> | <T_dev> NET01 <T_deletefilefailed>, result=false";
        // Reading the lines also empties the log, so the second case counts its own 3 refusals and
        // not 5.
        EXPECT_EQ(c.refusals, LogLines().filter("deletefilefailed").count(refused)) << "each refusal is logged";
        EXPECT_EQ("FileManager.destroy", Requests().last()) << "the file manager is released on every exit";
        // The next case uses the same names and times. Leftover rows or copies would bring the
        // handling of name clashes into it, and the fake's reset drops its files and recorded
        // requests, so this has to follow the checks.
        Sqlite(env->Db(), "delete from Records;");
        QDir(world.file("volA/rec/NET01")).removeRecursively();
        NetSdkFake_Reset();
    }
}

TEST_F(NetPath, FailedDownloadsKeepTheFileOnTheCamera)
{
    // An unreadable file is skipped and the pass goes on, also past it; a transfer that breaks
    // leaves no partial copy and ends the pass.
    Camera(R"({"path": "/mnt/sd/dav/bad.dav", "start": "2016-03-01 08:00:00", "size": 10, "downloadError": 2147483655},)" +
           File("/mnt/sd/dav/good.dav", "2016-03-01 08:10:00", 300) + "," +
           R"({"path": "/mnt/sd/dav/cut.dav", "start": "2016-03-01 08:20:00", "size": 4000, "failAt": 1000},)" +
           File("/mnt/sd/dav/never.dav", "2016-03-01 08:30:00", 10));
    EXPECT_EQ(QStringList{"<T_dev> NET01 <T_collectfailed>"}, Collect());
    // Of four files only good.dav is removed. bad.dav and cut.dav failed, and never.dav was not
    // reached, as the log lines below show by not naming it.
    EXPECT_EQ(3, NetSdkFake_FileCount(kAddress, kPort));
    // The broken transfer stopped at 1000 of 4000 bytes and must leave neither a row nor a file in
    // the day folder.
    EXPECT_EQ(Day("20160301/20160301081000.dav") + "|300", env->Rows("FilePath,FileSize"));
    EXPECT_EQ(QStringList{"20160301081000.dav"}, QDir(Day("20160301")).entryList(QDir::Files));
    EXPECT_EQ((QStringList{"<T_devcollect> | <T_dev> NET01 <T_downloadfile> /mnt/sd/dav/bad.dav <T_madeerr>",
                           "<T_devcollect> | <T_dev> NET01 <T_downloadfile> /mnt/sd/dav/cut.dav <T_madeerr>"}),
              LogLines().filter("downloadfile"));
    EXPECT_EQ((QStringList{"FileManager.factory.instance", "FileManager.removeFiles /mnt/sd/dav/good.dav",
                           "FileManager.destroy"}),
              Requests());
}

TEST_F(NetPath, AFileWhoseRowCannotBeWrittenStaysOnTheCamera)
{
    Camera(File("/mnt/sd/dav/a.dav", "2016-03-01 08:30:00", 10) + "," +
           File("/mnt/sd/dav/b.dav", "2016-03-01 08:31:00", 10));
    // The pattern matches 20160301083000.dav, the stored name of a.dav, so just that insert is
    // aborted while the row of b.dav goes through.
    Sqlite(env->Db(), "create trigger refuse before insert on Records when NEW.FileName like '%083000%' "
                      "begin select raise(abort, 'refused'); end;");
    // Unlike a broken transfer, a refused row does not fail the pass: no message comes and b.dav
    // is still collected and removed.
    EXPECT_TRUE(Collect().isEmpty());
    EXPECT_EQ(1, NetSdkFake_FileCount(kAddress, kPort));
    EXPECT_EQ("20160301083100.dav", env->Rows("FileName"));
    EXPECT_EQ((QStringList{"FileManager.factory.instance", "FileManager.removeFiles /mnt/sd/dav/b.dav",
                           "FileManager.destroy"}),
              Requests());
}

TEST_F(NetPath, EmptyCameraOrUnopenedListing)
{
    Camera(QString());
    EXPECT_TRUE(Collect().isEmpty());
    // Progress must reach 100 even with nothing to collect, and no file manager is requested for
    // an empty camera.
    EXPECT_EQ("2:100", sink.Take().last());
    EXPECT_EQ(QStringList{"<T_devcollect> | <T_dev> NET01 <T_nofile>"}, LogLines().filter("nofile"));
    EXPECT_TRUE(Requests().filter("FileManager").isEmpty());

    // The camera answers the count, then refuses to open the listing.
    Camera(File("/mnt/sd/dav/a.dav", "2016-03-01 08:30:00", 10));
    // Lets one "find" call through, the count, and fails the next, which opens the listing.
    NetSdkFake_Fail(kAddress, kPort, "find", 1, 1);
    EXPECT_EQ(QStringList{"<T_dev> NET01 <T_collectfailed>"}, Collect());
    EXPECT_EQ(QStringList{"<T_devcollect> | <T_dev> NET01 <T_searchfileerr>"}, LogLines().filter("searchfileerr"));
    EXPECT_EQ(1, NetSdkFake_FileCount(kAddress, kPort));
}

// Works on raw record bytes alone and so needs neither the fixture nor a camera. It checks which
// listing fields reach the download record, and how strictly the properties are read.
TEST(NetRecords, ListedFileBecomesDownloadRecordAndCaseData)
{
    using namespace netsdk;
    std::vector<unsigned char> media(NETSDK_MEDIA_RECORD_SIZE, 0);
    const std::string longPath = "/mnt/sd/" + std::string(192, 'p');  // 200 characters
    putText(media.data(), kMediaPath, kMediaPathLen, longPath);
    // Above 2147483647, so a size that passed through a signed 32-bit value would come out wrong.
    put32(media.data(), kMediaSize, 4000000000u);
    media[kMediaKind] = 1;
    media[kMediaDriveHigh] = 3;
    media[kMediaDriveLow] = 5;
    put32(media.data(), kMediaCluster, 77);
    putTime(media.data(), kMediaStart, Time{2016, 3, 1, 8, 30, 0});
    const VkNetFile f = ReadNetFile(media.data());
    EXPECT_EQ(longPath.substr(0, 123), getText(f.record.data(), kFilePath, kFilePathLen));
    EXPECT_EQ(0, f.record[kFilePath + 123]) << "cut so that the NUL fits";
    // The two drive bytes are packed into one number, the high one times 16: 3 * 16 + 5 = 53.
    EXPECT_EQ(3u * 16 + 5, get32(f.record.data(), kFileDrive));
    EXPECT_EQ(4000000000u, get32(f.record.data(), kFileSize));
    EXPECT_EQ(77u, get32(f.record.data(), kFileCluster));
    EXPECT_EQ(1, f.record[kFileKind]);
    EXPECT_EQ(2016, getTime(f.record.data(), kFileStart).year);

    // Property names and tag names must match in case, the ID must be a JSON string, and Tags must
    // be an array. Time must be "null" plus a newline: in the raw string \n stays two characters,
    // which the JSON parser turns into one line break.
    struct Case {
        const char *name;
        const char *value;
        QString id;
        bool important;
    } cases[] = {
        {"PoliceCase", R"({"ID": "A1", "Detail": "d"})", "A1", false},
        {"PoliceCase", R"({"ID": 17})", "", false},
        {"policecase", R"({"ID": "A1"})", "", false},
        {"Tags", R"([{"Name": "important", "Time": "null\n"}])", "", true},
        {"Tags", R"([{"Name": "important", "Time": "null"}])", "", false},
        {"Tags", R"([{"Name": "important", "Time": ""}])", "", false},
        {"Tags", R"([{"Name": "important"}])", "", false},
        {"Tags", R"([{"Name": "Important", "Time": "null\n"}])", "", false},
        {"Tags", R"({"Name": "important", "Time": "null\n"})", "", false},
        {"Tags", "not json", "", false},
    };
    for (const Case &c : cases) {
        // A new zeroed record for each case, so no text from a longer earlier value is left behind
        // the current one.
        std::vector<unsigned char> m(NETSDK_MEDIA_RECORD_SIZE, 0);
        put32(m.data(), kMediaPropCount, 1);
        putText(m.data(), kMediaProps, kPropNameLen, c.name);
        putText(m.data(), kMediaProps + kPropValue, kPropSize - kPropValue, c.value);
        const VkCaseInfo info = ReadCaseInfo(m.data());
        EXPECT_EQ(c.id, info.caseId) << c.name << " " << c.value;
        EXPECT_EQ(c.important, info.important) << c.name << " " << c.value;
    }
    // A property count past the record's room reads only what the record holds.
    std::vector<unsigned char> m(NETSDK_MEDIA_RECORD_SIZE, 0);
    put32(m.data(), kMediaPropCount, 0x7FFFFFFF);
    EXPECT_FALSE(ReadCaseInfo(m.data()).important);
}
