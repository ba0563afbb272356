// Where a collected file is stored, how a clash with an earlier file is settled, the row that
// records it and its first upload state.
#include "CollectEnv.h"
#include "VkCollectRules.h"

#include <climits>
#include <memory>
#include <vector>

namespace {

class Naming : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = std::make_unique<CollectWorld>(world);
        save = world.file("save/");
        day = save + "CAM01/20160301";
        QDir().mkpath(day);
    }
    void TearDown() override { env.reset(); }

    void PutFile(const QString &name, const QByteArray &bytes = "old")
    {
        QFile f(day + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    void PutRow(const QString &filePath)
    {
        VkRecordRow row;
        row.filePath = filePath;
        row.fileName = filePath.section('/', -1);
        ASSERT_TRUE(InsertRecordRow(GetRecordDatabase(), row));
    }
    VkPlaceResult Place(const QString &name, VkLocalTarget &out, const QString &serial = "CAM01")
    {
        return PlaceCollectedFile(GetRecordDatabase(), save, serial, "20160301", name, out);
    }

    TempWorld world;
    std::unique_ptr<CollectWorld> env;
    QString save;
    QString day;
};

TEST_F(Naming, AClashTakesTheFirstFreeNumberAfterTheMatchingRows)
{
    struct Case {
        QStringList disk;  // files already in the day folder
        QStringList rows;  // FilePath of rows, relative to the day folder
        QString name;
        QString stored;
        bool oldFileKept;
    } cases[] = {
        {{"T.dav"}, {}, "T.dav", "T.dav", false},  // a copy nobody recorded is replaced
        {{}, {"T.dav"}, "T.dav", "T.dav", false},  // no file there: no clash
        {{"T.dav"}, {"T.dav", "T_2.dav"}, "T.dav", "T_3.dav", true},
        {{"T.dav", "T_3.dav"}, {"T.dav", "T_2.dav"}, "T.dav", "T_4.dav", true},  // T_3 is taken on disk
        {{"T.dav"}, {"T.dav", "T_3.dav"}, "T.dav", "T_4.dav", true},             // ... or by a row
        {{"T.dav"}, {"Ta.dav", "T_2.dav"}, "T.dav", "T_3.dav", true},            // the prefix counts both
        {{"T.dav"}, {"T.dav;kelm://8080/save/T.dav"}, "T.dav", "T_2.dav", true}, // a sent file's row
        // "_" and "%" are no wildcards and the case counts: none of these rows is A_1.dav's.
        {{"A_1.dav"}, {"AB1.dav", "a_1.dav", "A%1.dav"}, "A_1.dav", "A_1.dav", false},
        {{"AB"}, {"AB"}, "AB", "AB_2", true},  // a short name gets its number at the end
    };
    for (const Case &c : cases) {
        QDir(day).removeRecursively();
        QDir().mkpath(day);
        Sqlite(env->Db(), "delete from Records;");
        for (const QString &f : c.disk)
            PutFile(f);
        for (const QString &r : c.rows)
            PutRow(day + "/" + r);
        VkLocalTarget out;
        ASSERT_EQ(VkPlaceResult::Placed, Place(c.name, out)) << c.name;
        EXPECT_EQ(c.stored, out.fileName) << c.disk << c.rows;
        EXPECT_EQ(day + "/" + c.stored, out.localPath);
        EXPECT_EQ(c.oldFileKept, QFile::exists(day + "/" + c.name)) << c.disk << c.rows;
    }
}

// A recording the station holds whole already (its pass ended before the camera deleted it) is
// not stored again; another recording of the same name still gets its number.
TEST_F(Naming, ARecordingHeldWholeIsRecognisedAndNotStoredTwice)
{
    const VkRecordingId rec{3, RecordTimeText(2016, 3, 1, 8, 30, 0), RecordTimeText(2016, 3, 1, 8, 31, 0)};
    struct Held {
        QString name;      // stored copy in the day folder, with its row
        QByteArray bytes;  // what the copy holds
        QString start;     // of the row
        QString stored;    // location after "local;" in the row, if sent
    };
    struct Case {
        const char *what;
        std::vector<Held> held;
        VkPlaceResult result;
        QString name;  // of the copy named, or the name placed
    } cases[] = {
        {"the same recording", {{"T.dav", "abc", rec.startTime, ""}}, VkPlaceResult::Held, "T.dav"},
        {"sent since", {{"T.dav", "abc", rec.startTime, "kelm://8080/T.dav"}}, VkPlaceResult::Held, "T.dav"},
        {"stored under its number",
         {{"T.dav", "xyz", RecordTimeText(2016, 3, 1, 7, 0, 0), ""}, {"T_2.dav", "abc", rec.startTime, ""}},
         VkPlaceResult::Held, "T_2.dav"},
        {"another recording of the name", {{"T.dav", "abc", RecordTimeText(2016, 3, 1, 7, 0, 0), ""}},
         VkPlaceResult::Placed, "T_2.dav"},
        {"a copy that is not whole", {{"T.dav", "ab", rec.startTime, ""}}, VkPlaceResult::Placed, "T_2.dav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(day).removeRecursively();
        QDir().mkpath(day);
        Sqlite(env->Db(), "delete from Records;");
        for (const Held &h : c.held) {
            PutFile(h.name, h.bytes);
            VkRecordRow row;
            row.filePath = day + "/" + h.name + (h.stored.isEmpty() ? QString() : ";" + h.stored);
            row.fileName = h.name;
            row.fileSize = 3;
            row.startTime = h.start;
            row.endTime = rec.endTime;
            row.devSerial = "CAM01";
            ASSERT_TRUE(InsertRecordRow(GetRecordDatabase(), row));
        }
        VkLocalTarget out;
        EXPECT_EQ(c.result, PlaceCollectedFile(GetRecordDatabase(), save, "CAM01", "20160301", "T.dav", out, &rec));
        EXPECT_EQ(c.name, out.fileName);
        EXPECT_EQ(day + "/" + c.name, out.localPath);
        for (const Held &h : c.held)
            EXPECT_EQ(h.bytes, ReadAll(day + "/" + h.name)) << "an earlier copy is never touched";
    }
}

TEST_F(Naming, NamesAndSerialsFromTheCameraStayInsideTheSaveFolder)
{
    struct Case {
        QString serial;
        QString name;
        bool placed;
    } cases[] = {
        {"CAM01", "V0001.MP4", true},
        {"CAM01", "..", false},
        {"CAM01", ".", false},
        {"CAM01", "", false},
        {"CAM01", "a/../../x.MP4", false},
        {"CAM01", "a\\b.MP4", false},
        {"CAM01", QStringLiteral("a\nb.MP4"), false},
        {"CAM01", QString(256, 'n'), false},
        {"CAM01", QString(250, 'n') + ".dav", true},
        {"..", "V0001.MP4", false},
        {"../CAM01", "V0001.MP4", false},
        {"", "V0001.MP4", false},
        {QStringLiteral("\u8B66\u52A1CAM"), "V0001.MP4", true},
    };
    for (const Case &c : cases) {
        VkLocalTarget out;
        EXPECT_EQ(c.placed ? VkPlaceResult::Placed : VkPlaceResult::Refused, Place(c.name, out, c.serial))
            << c.serial << " " << c.name;
    }
    EXPECT_FALSE(QFile::exists(world.file("x.MP4")));

    // A save folder written without its last "/" still holds the camera folder.
    VkLocalTarget out;
    ASSERT_EQ(VkPlaceResult::Placed,
              PlaceCollectedFile(GetRecordDatabase(), world.file("save"), "CAM02", "20160301", "A.MP4", out));
    EXPECT_EQ(world.file("save/CAM02/20160301/A.MP4"), out.localPath);
    EXPECT_TRUE(QFileInfo(world.file("save/CAM02/20160301")).isDir());

    // A camera folder that links out of the save folder is not followed.
    QDir().mkpath(world.file("elsewhere/20160301"));
    ASSERT_TRUE(QFile::link(world.file("elsewhere"), save + "CAM03"));
    EXPECT_EQ(VkPlaceResult::Refused, Place("A.MP4", out, "CAM03"));
}

TEST_F(Naming, AClashThatCannotBeCountedSkipsTheFile)
{
    PutFile("T.dav");
    Sqlite(env->Db(), "drop table Records;");
    VkLocalTarget out;
    EXPECT_EQ(VkPlaceResult::CountFailed, Place("T.dav", out));
    EXPECT_TRUE(QFile::exists(day + "/T.dav"));
    EXPECT_EQ(VkPlaceResult::Placed, Place("U.dav", out)) << "no clash, no count";
}

TEST_F(Naming, FirstUploadStateFollowsTheSettingAndTheImportantMark)
{
    struct Case {
        int autoUpload;
        const char *name;
        int state;
    } cases[] = {
        {2, "T.dav", 1}, {2, "TZ.dav", 1}, {1, "TZ.dav", 1}, {1, "Tz.dav", 1},
        {1, "T.dav", 0}, {0, "TZ.dav", 0}, {3, "TZ.dav", 0}, {-1, "T.dav", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.state, InitialUploadStatus(c.autoUpload, c.name)) << c.autoUpload << " " << c.name;
}

TEST_F(Naming, TimeTextsAndDayNamesArePrintfsFieldsAlsoForClocksOutOfRange)
{
    // Whatever a recorder's clock says, the texts are those of the printf formats; a clock out of
    // range must not cut, pad or reorder a field.
    struct Case {
        int t[6];
        const char *time;
        const char *day;
    } cases[] = {
        {{2016, 3, 1, 8, 30, 5}, "2016-03-01 08:30:05", "20160301"},
        {{9999, 12, 31, 23, 59, 59}, "9999-12-31 23:59:59", "99991231"},
        {{0, 0, 0, 0, 0, 0}, "   0-00-00 00:00:00", "   00000"},
        {{999, 9, 10, 99, 0, 1}, " 999-09-10 99:00:01", " 9990910"},
        {{10000, 100, 7, 8, 9, 10}, "10000-100-07 08:09:10", "1000010007"},
        {{-1, -5, 3, 4, 5, -60}, "  -1--5-03 04:05:-60", "  -1-503"},
        {{INT_MIN, 1, 1, 1, 1, 1}, "-2147483648-01-01 01:01:01", "-21474836480101"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QString::fromLatin1(c.time), RecordTimeText(c.t[0], c.t[1], c.t[2], c.t[3], c.t[4], c.t[5]));
        EXPECT_EQ(QString::fromLatin1(c.day), DayFolderName(c.t[0], c.t[1], c.t[2]));
    }
}

TEST_F(Naming, RowsHoldBoundValuesOfTheirTypesAndLeaveTheOtherColumnsEmpty)
{
    VkRecordRow usb;
    usb.filePath = day + "/O'Brien\"; drop table Records; --.MP4";
    usb.fileName = "O'Brien\"; drop table Records; --.MP4";
    usb.recordType = 9;
    usb.fileSize = 5000000000;
    usb.startTime = RecordTimeText(2016, 3, 1, 8, 30, 0);
    usb.endTime = RecordTimeText(2016, 3, 1, 8, 31, 5);
    usb.devSerial = "CAM01";
    usb.uploadStatus = 1;
    usb.channelId = 65535;
    usb.policeId = "P7";
    usb.policeName = QStringLiteral("\u674E\u56DB");
    ASSERT_TRUE(InsertRecordRow(GetRecordDatabase(), usb));
    VkRecordRow net = usb;
    net.withCase = true;
    net.caseCode = "C-1";
    net.caseMemo = "memo";
    ASSERT_TRUE(InsertRecordRow(GetRecordDatabase(), net));

    const QString cols = "FileName,typeof(RecordType),RecordType,typeof(FileSize),FileSize,StartTime,EndTime,"
                         "typeof(UploadStatus),typeof(ChannelID),ChannelID,typeof(CaseCode),CaseCode,"
                         "typeof(CaseAddr),typeof(CaseMemo),CaseMemo,PoliceName";
    const QString common = QStringLiteral("O'Brien\"; drop table Records; --.MP4|integer|9|integer|5000000000|"
                                          "2016-03-01 08:30:00|2016-03-01 08:31:05|integer|integer|65535|");
    EXPECT_EQ(common + QStringLiteral("null||null|null||\u674E\u56DB\n") + common +
                  QStringLiteral("text|C-1|null|text|memo|\u674E\u56DB"),
              env->Rows(cols));
}

} // namespace
