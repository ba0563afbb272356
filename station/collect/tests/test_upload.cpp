// The upload thread end to end on loopback: rows made by a real USB collection pass, the fake
// platform and the cloud store of testkit/, the stored objects read back through the cloud
// client, the rows checked with sqlite3; also when the platform or the cloud store goes away
// and when the session expires in the middle of a pass.
#include "UploadEnv.h"
#include "VkCollectRules.h"

#include <QBuffer>
#include <QImage>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

const QString kSerial = QStringLiteral("CAM01");
using web::json::value;

CamFile camFile(const char *name, const char *kind, const QByteArray &bytes, int second = 0)
{
    return CamFile{name, kind, fakeusb_time{2016, 3, 1, 8, 30, second}, bytes};
}

QByteArray Jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(20, 140, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

QString Text(const value &object, const char *key)
{
    return QString::fromStdString(object.at(key).as_string());
}

// The media report of a request: path, name, media type, "Delete"/"Undelete", thumbnail path.
QString Report(const value &request)
{
    const value &m = request.at("json").at(0);
    return QStringList{Text(m, "FilePath"), Text(m, "FileName"), Text(m, "MediaType"),
                       QString::fromStdString(m.at("FileProperty").at(1).as_string()), Text(m, "ThumbnailPath")}
        .join(' ');
}

QStringList Reports(const std::vector<value> &requests)
{
    QStringList out;
    for (const value &r : requests)
        out << Report(r);
    out.sort();
    return out;
}

bool TokenHeld()
{
    QMutexLocker lock(&g_platformTokenLock);
    return g_platformToken[0] != u'\0';
}

class Upload : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = std::make_unique<CollectWorld>(world);
        WriteUploadTexts(world);
        SetDevClock(clock);
        SetPcClock(pcClock);
        recorders = std::make_unique<FakeRecorders>();
        recorders->SetLogFolder(world.file("log"));
        store = MakeUsbStation(world, *env, kSerial);
        store->SetSvrAddress(platform.Address(), "8080");
        SetPlatformToken(QString());
        PauseUpload(false);
        TakePendingLog();
    }
    void TearDown() override
    {
        if (upload)
            upload->StopUpload();
        upload.reset();
        recorders.reset();
        store.reset();
        env.reset();
        SetPcClock(nullptr);
        SetPlatformToken(QString());
        PauseUpload(false);
        TakePendingLog();
    }

    void UseCloud(FakeCloudStore &cloud)
    {
        ASSERT_TRUE(cloud.Running());
        store->SetCloudInfo("127.0.0.1", cloud.Port(), "station", "secret");
    }
    // One collection pass of a recorder holding these files.
    void Collect(const std::vector<CamFile> &files)
    {
        const int device = recorders->Plug(files);
        ASSERT_GT(device, 0);
        VkFileLoader loader(nullptr, store.get());
        loader.StartUsbCollect(kSerial, device);
        ASSERT_TRUE(WaitUntil([&] { return loader.isFinished(); }, 60000));
        TakePendingLog();  // the collector's own lines
    }
    // Collects videos VIDZ0001.MP4 ... of size + n bytes each, their bytes made from seed + n.
    std::vector<CamFile> CollectVideos(int count, int size, int seed)
    {
        std::vector<CamFile> files;
        for (int n = 1; n <= count; ++n)
            files.push_back(camFile(qPrintable(QString("\\DCIM\\VIDZ000%1.MP4").arg(n)), "video",
                                    PatternBytes(size + n, seed + n), n));
        Collect(files);
        return files;
    }
    void Start()
    {
        upload = std::make_unique<VkUploadFileThread>(store.get());
        alarms.Attach(*upload);
        upload->StartUpload();
    }
    QString Saved(const CamFile &f) const { return world.file("volA/rec/" + kSerial + "/" + f.Day() + "/" + f.LocalName()); }
    static QString Stored(const QString &local) { return "8080/" + QString(local).remove(':'); }
    // Rows that still ask for work.
    int Pending()
    {
        QSqlQuery q(GetRecordDatabase());
        return q.exec("select count(*) from Records where UploadStatus in (0,1,4,5,6)") && q.next() ? q.value(0).toInt()
                                                                                                   : -1;
    }
    bool WaitDone(int ms = 60000)
    {
        return WaitUntil([&] { return Pending() == 0; }, ms);
    }
    // Lets the threads run for a stretch of virtual time.
    void RunFor(quint64 ms)
    {
        const quint64 until = clock->now + ms;
        WaitUntil([&] { return clock->now >= until; }, 60000);
    }
    QString Rows() const { return env->Rows("FilePath,UploadStatus"); }
    // Every file whole in the store and its row marked sent with its stored name.
    void ExpectAllUp(FakeCloudStore &cloud, const std::vector<CamFile> &files)
    {
        QStringList rows;
        for (const CamFile &f : files) {
            rows << Saved(f) + ";" + Stored(Saved(f)) + "|2";
            EXPECT_TRUE(cloud.Read(Stored(Saved(f))) == f.bytes) << f.name;
        }
        EXPECT_EQ(rows.join('\n'), Rows());
    }
    // Which of the files each media report named by its stored path, in the order they came
    // (-1: none of them).
    std::vector<int> ReportedFiles(const std::vector<CamFile> &files)
    {
        std::vector<int> order;
        for (const value &r : platform.Requests("MediaFiles")) {
            const QString path = Text(r.at("json").at(0), "FilePath");
            const auto f = std::find_if(files.begin(), files.end(), [&](const CamFile &c) { return Stored(Saved(c)) == path; });
            order.push_back(f == files.end() ? -1 : int(f - files.begin()));
        }
        return order;
    }
    QStringList Logged()
    {
        m_log += TakeLogLines();
        return m_log;
    }

    TempWorld world;
    std::unique_ptr<CollectWorld> env;
    std::shared_ptr<QuickClock> clock = std::make_shared<QuickClock>();
    std::shared_ptr<TestPcClock> pcClock = std::make_shared<TestPcClock>();
    UploadPlatform platform;
    std::unique_ptr<FakeRecorders> recorders;
    std::unique_ptr<VkSessionMgr> store;
    std::unique_ptr<VkUploadFileThread> upload;
    SignalLog alarms;

private:
    QStringList m_log;
};

TEST_F(Upload, ToTheCloudStoreEveryFileArrivesWholeAndEveryRowIsMarked)
{
    FakeCloudStore cloud;
    UseCloud(cloud);
    const QByteArray jpeg = Jpeg(640, 480);
    const std::vector<CamFile> files = {
        camFile("\\DCIM\\100MEDIA\\VIDZ0001.MP4", "video", PatternBytes(300000, 1), 1),  // sent
        camFile("\\PIC\\IMGZ0002.JPG", "image", jpeg, 2),                                  // sent as a small file
        camFile("\\AUDIO\\REC0003.WAV", "audio", PatternBytes(5000, 3), 3),                // reported only
        camFile("\\PIC\\IMG0004.JPG", "image", jpeg, 4),                                   // reported with a thumbnail
    };
    Collect(files);
    const QString v = Saved(files[0]), p = Saved(files[1]), a = Saved(files[2]), i = Saved(files[3]);
    ASSERT_EQ(QStringList({v + "|1", p + "|1", a + "|0", i + "|0"}).join('\n'), Rows());

    Start();
    ASSERT_TRUE(WaitDone());
    upload->StopUpload();

    EXPECT_EQ(QStringList({v + ";" + Stored(v) + "|2", p + ";" + Stored(p) + "|2", a + "|3", i + "|3"}).join('\n'),
              Rows());
    EXPECT_TRUE(cloud.Read(Stored(v)) == files[0].bytes);
    EXPECT_TRUE(cloud.Read(Stored(p)) == jpeg);
    EXPECT_EQ("<missing>", cloud.Read(Stored(a))) << "a reported file stays at the station";

    const QString thumbnail = QFileInfo(i).path() + "/ScaledImage.jpg";
    QStringList want = {Stored(v) + " VIDZ0001.MP4 Video Delete null", Stored(p) + " IMGZ0002.JPG Image Delete null",
                        "rtsp/" + a + " REC0003.WAV Audio Undelete null",
                        "http/" + i + " IMG0004.JPG Image Undelete " + QString(thumbnail).replace('/', '\\')};
    want.sort();
    EXPECT_EQ(want, Reports(platform.Requests("MediaFiles")));
    const value first = platform.Requests("MediaFiles").front().at("json").at(0);
    EXPECT_EQ("U1 P7 Lee D9 CAM01 null null 2016-03-01 08:30:01",
              QStringList({Text(first, "UserID"), Text(first, "PoliceID"), Text(first, "PoliceName"),
                           Text(first, "Department"), Text(first, "DeviceCode"), Text(first, "CaseID"),
                           Text(first, "CaseAddress"), Text(first, "StartTime")})
                  .join(' '));
    EXPECT_EQ(3, first.at("TempField1").as_integer());

    // The picture's thumbnail reached the platform and is gone from the station.
    const std::vector<value> images = platform.Requests("UploadImage");
    ASSERT_EQ(1u, images.size());
    const QImage sent = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(images[0].at("image_b64").as_string())));
    EXPECT_EQ(QSize(220, 165), sent.size());
    EXPECT_FALSE(QFile::exists(thumbnail));

    EXPECT_LE(1u, platform.Count("DiskInfo"));
    const QStringList log = Logged();
    for (const QString &line : {QString("<T_uploadstation> | <T_patformon>"), QString("<T_uploadcloud> | <T_CloudOn>"),
                                "<T_uploadcloud> |  <T_fileuploadtoCloud> " + v,
                                "<T_uploadcloud> |  <T_fileuploadtoCloud> " + p})
        EXPECT_TRUE(log.contains(line)) << line << log;
    EXPECT_EQ((QStringList{"5", "AlarmStorage<Msg_AlarmStorageFound>", "6"}), alarms.Seen());
}

TEST_F(Upload, WithoutACloudStoreFilesGoToThePlatformsObjectStore)
{
    store->SetAutoUpload(2);
    const std::vector<CamFile> files = {camFile("\\DCIM\\V0001.MP4", "video", PatternBytes(200000, 7)),
                                        camFile("\\AUDIO\\A0002.WAV", "audio", PatternBytes(3000, 8))};
    Collect(files);
    Start();
    ASSERT_TRUE(WaitDone());
    upload->StopUpload();

    // Merged objects by upload id.
    QMap<QString, QString> storedFiles;
    for (const value &r : platform.Requests("getFilePathAndMerge.do"))
        storedFiles[QString::fromStdString(r.at("body_text").as_string()).section('=', 1)] =
            QString::fromStdString(r.at("stored_file").as_string());
    QStringList rows;
    for (const CamFile &f : files) {
        const QString local = Saved(f);
        const QString name = "8080_" + QString(local).remove(':').replace('/', '_');
        QSqlQuery q(GetRecordDatabase());
        q.prepare("select FilePath from Records where FileName = ?");
        q.addBindValue(f.LocalName());
        ASSERT_TRUE(q.exec() && q.next());
        const QString stored = q.value(0).toString().section(';', 1);
        EXPECT_TRUE(stored.startsWith("/orvexFS/store/") && stored.endsWith("/" + name)) << stored;
        EXPECT_TRUE(ReadAll(storedFiles.value(stored.section('/', 3, 3))) == f.bytes) << stored;
        rows << local + ";" + stored + "|2";
        EXPECT_TRUE(Logged().contains("<T_uploadstation> |  <T_fileuploadtostation> " + local)) << Logged();
    }
    EXPECT_EQ(rows.join('\n'), Rows());
    EXPECT_EQ(2u, platform.Count("MediaFiles"));
}

TEST_F(Upload, RowsAreTakenAndLeftByTheirState)
{
    // An officer known by police number only is enough.
    PoliceInfo officer = store->GetPoliceByDev(kSerial);
    store->RemovePolice(officer.policeId);
    officer.userId.clear();
    store->AddPolice(officer);

    std::vector<CamFile> files;
    for (int n = 1; n <= 6; ++n)
        files.push_back(camFile(qPrintable(QString("\\DCIM\\VID000%1.MP4").arg(n)), "video", PatternBytes(3000 + n, n), n));
    // A picture beside a recording that bears the thumbnail's name.
    const QByteArray jpeg = Jpeg(64, 48);
    files.push_back(camFile("\\PIC\\IMG0007.JPG", "image", jpeg, 7));
    files.push_back(camFile("\\PIC\\ScaledImage.jpg", "image", jpeg, 8));
    Collect(files);
    QStringList local;
    for (const CamFile &f : files)
        local << Saved(f);
    const QString other = QFileInfo(local[0]).path() + "/OTHER.MP4";
    ASSERT_TRUE(QFile::copy(local[0], other));
    // What the file manager leaves in the rows, and a camera no officer holds.
    const QString db = env->Db();
    Sqlite(db, QString("update Records set UploadStatus = 4 where FileName = 'VID0001.MP4';"
                       "update Records set UploadStatus = 5 where FileName = 'VID0002.MP4';"
                       "update Records set UploadStatus = 6, FilePath = FilePath || ';8080//old/VID0003.MP4' "
                       "where FileName = 'VID0003.MP4';"
                       "update Records set UploadStatus = 6 where FileName = 'VID0004.MP4';"
                       "update Records set UploadStatus = 1 where FileName = 'VID0005.MP4';"
                       "update Records set FileName = 'VIDz0006Z.MP4' where FileName = 'VID0006.MP4';"
                       "insert into Records(FilePath,FileName,RecordType,FileSize,DevSeriel,UploadStatus) "
                       "values('%1','OTHER.MP4',1,3001,'CAM02',1);")
                   .arg(other));
    ASSERT_TRUE(QFile::remove(local[4]));

    Start();
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 2; }));
    RunFor(30000);  // further passes leave the two
    upload->StopUpload();

    const QString sent = Sqlite(db, "select FilePath from Records where FileName = 'VID0001.MP4';").section(';', 1);
    EXPECT_TRUE(sent.startsWith("/orvexFS/store/")) << sent;
    EXPECT_EQ(QStringList({local[0] + ";" + sent + "|2", local[1] + "|3", local[2] + ";8080//old/VID0003.MP4|2",
                           local[3] + "|2", local[4] + "|1", local[5] + "|3", local[6] + "|3", local[7] + "|3",
                           other + "|1"})
                  .join('\n'),
              Rows());

    const auto paths = [](const value &r) {
        const value &m = r.at("json").at(0);
        return Text(m, "FilePath") + " <- " + Text(m, "OldPath");
    };
    QStringList updates;
    for (const value &r : platform.Requests("UpdateMediaFiles"))
        updates << paths(r);
    updates.sort();
    QStringList want = {sent + " <- rtsp/" + local[0], "rtsp/" + local[1] + " <- rtsp/" + local[1],
                        "8080//old/VID0003.MP4 <- 8080//old/VID0003.MP4", " <- "};
    want.sort();
    EXPECT_EQ(want, updates);
    // The name the camera gave, reported without its marks; the mark still counts.
    // The recording named like a thumbnail is neither replaced nor sent as one.
    want = QStringList{"rtsp/" + local[5] + " VID0006.MP4 Video Delete null",
                       "http/" + local[6] + " IMG0007.JPG Image Undelete null",
                       "http/" + local[7] + " ScaledImage.jpg Image Undelete null"};
    want.sort();
    EXPECT_EQ(want, Reports(platform.Requests("MediaFiles")));
    EXPECT_EQ(0u, platform.Count("UploadImage"));
    EXPECT_TRUE(ReadAll(local[7]) == jpeg);
    EXPECT_EQ("", Text(platform.Requests("MediaFiles").front().at("json").at(0), "UserID"));
}

TEST_F(Upload, APlatformThatIsDownIsWaitedForAndASessionItDropsIsOpenedAgain)
{
    FakeCloudStore cloud;
    UseCloud(cloud);
    const std::vector<CamFile> files = {camFile("\\DCIM\\VIDZ0001.MP4", "video", PatternBytes(100000, 11))};
    Collect(files);
    platform.Down(true);
    Start();
    RunFor(60000);
    EXPECT_EQ(1, Pending());
    EXPECT_EQ("0", cloud.catalog.command("conns")) << "no session, no upload";
    EXPECT_TRUE(alarms.Seen().isEmpty());
    EXPECT_TRUE(Logged().isEmpty()) << "a refused login is retried silently";

    platform.Down(false);
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(cloud.Read(Stored(Saved(files[0]))) == files[0].bytes);
    EXPECT_TRUE(alarms.Has("5"));

    // Gone again: the keep-alive ends the session and raises the alarm ...
    platform.Down(true);
    ASSERT_TRUE(WaitUntil([&] { return alarms.Has("1") && !TokenHeld(); }));
    WaitUntil([&] { return Logged().contains("<T_uploadstation> | <T_patformoff>"); });
    EXPECT_TRUE(Logged().contains("<T_uploadstation> | <T_patformoff>")) << Logged();
    // ... and the upload thread logs in again once it is back.
    platform.Down(false);
    ASSERT_TRUE(WaitUntil([&] { return alarms.Seen().count("5") == 2; }));
    EXPECT_EQ(2u, platform.Count("Login"));
}

TEST_F(Upload, RowsWaitWhileTheCloudStoreIsAwayAndGoUpOnceItIsBack)
{
    FakeCloudStore cloud;
    UseCloud(cloud);
    cloud.catalog.command("down");  // away from the start: the store cannot be started
    const CamFile first = camFile("\\DCIM\\VIDZ0001.MP4", "video", PatternBytes(120000, 21), 1);
    Collect({first});
    Start();
    RunFor(30000);
    EXPECT_EQ(1, Pending());
    EXPECT_EQ(0u, platform.Count("MediaFiles"));

    cloud.catalog.command("up");
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(cloud.Read(Stored(Saved(first))) == first.bytes);

    // Away while started: the change is told once and new rows wait.
    cloud.catalog.command("down");
    const CamFile second = camFile("\\DCIM\\VIDZ0002.MP4", "video", PatternBytes(90000, 22), 2);
    Collect({second});
    ASSERT_TRUE(WaitUntil([&] { return alarms.Has("2"); }, 30000));
    RunFor(30000);
    EXPECT_EQ(1, Pending());
    EXPECT_TRUE(Logged().contains("<T_uploadcloud> | <T_CloudOff>")) << Logged();

    cloud.catalog.command("up");
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(cloud.Read(Stored(Saved(second))) == second.bytes);
    const QStringList seen = alarms.Seen();
    EXPECT_EQ((QStringList{"5", "AlarmStorage<Msg_AlarmStorageFound>", "6", "2"}), seen.mid(0, 4));
    EXPECT_EQ("6", seen.last());
}

// Counts the waits of one thread on top of the quick clock.
class ThreadSleepClock : public QuickClock {
public:
    void SleepMs(int ms) override
    {
        if (QThread::currentThread() == watched.load())
            watchedSlept += quint64(ms);
        QuickClock::SleepMs(ms);
    }
    std::atomic<QThread *> watched{nullptr};
    std::atomic<quint64> watchedSlept{0};
};

// A collection and its upload run side by side: a new row does not wait out the pause
// between passes (nine seconds of the upload thread's own waiting).
TEST_F(Upload, ANewRowIsTakenWithoutWaitingForTheNextPass)
{
    FakeCloudStore cloud;
    UseCloud(cloud);
    auto counting = std::make_shared<ThreadSleepClock>();
    SetDevClock(counting);
    Start();
    counting->watched = upload.get();
    const quint64 start = counting->now;
    WaitUntil([&] { return counting->now >= start + 20000; }, 60000);  // idle passes and their pauses
    // A file as a collector leaves it, and its row.
    const QByteArray bytes = PatternBytes(70000, 23);
    const QString local = world.file("volA/rec/" + kSerial + "/20160301/LATE0001.MP4");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(local).path()));
    QFile out(local);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
    out.close();
    VkRecordRow row;
    row.filePath = local;
    row.fileName = "LATE0001.MP4";
    row.recordType = 1;
    row.fileSize = bytes.size();
    row.startTime = row.endTime = "2016-03-01 08:00:00";
    row.devSerial = kSerial;
    row.uploadStatus = 1;
    const quint64 before = counting->watchedSlept;
    ASSERT_TRUE(InsertRecordRow(GetRecordDatabase(), row));
    ASSERT_TRUE(WaitDone());
    EXPECT_LT(counting->watchedSlept - before, 1000u) << "the new row waited for the next pass";
    EXPECT_TRUE(cloud.Read(Stored(local)) == bytes);
}

TEST_F(Upload, ASessionThatExpiresInThePassIsOpenedAgainAndThePassFinished)
{
    FakeCloudStore cloud;
    UseCloud(cloud);
    const std::vector<CamFile> files = CollectVideos(3, 50000, 30);
    // The second report waits until the session is gone.
    platform.fake.script("MediaFiles", value::parse(R"([{}, {"hold": true}])"));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return platform.Count("MediaFiles") == 2; }));
    platform.Set(R"({"expire": true})");
    platform.fake.release();
    ASSERT_TRUE(WaitDone());
    upload->StopUpload();

    ExpectAllUp(cloud, files);
    EXPECT_LE(4u, platform.Count("MediaFiles")) << "the refused report is made again";
    EXPECT_EQ(2u, platform.Count("Login"));
    EXPECT_EQ(1, alarms.Seen().count("1"));
    EXPECT_EQ(2, alarms.Seen().count("5"));
    EXPECT_TRUE(Logged().contains("<T_uploadstation> | <T_uploadstructinfofailed>")) << Logged();
}

// The next file goes to the cloud store while the platform answers the record of the one before;
// the platform still gets the records in file order, a row is marked only once its record was
// taken, and a refused record ends the pass: the file sent meanwhile keeps its row as it was and
// is sent again with the rest in the next pass.
TEST_F(Upload, TheNextFileGoesWhileARecordIsAnsweredAndARefusedRecordEndsThePass)
{
    FakeCloudStore cloud;
    UseCloud(cloud);
    const std::vector<CamFile> files = CollectVideos(3, 40000, 50);
    const QString pending = Rows();
    platform.fake.script("MediaFiles", value::parse(R"([{"hold": true, "status": 500}])"));
    const int committed = cloud.catalog.count(21003);
    Start();
    // The first record is held: the second file is sent and committed meanwhile, its record waits.
    ASSERT_TRUE(WaitUntil([&] { return platform.Count("MediaFiles") == 1 && cloud.catalog.count(21003) == committed + 2; }));
    EXPECT_TRUE(cloud.Read(Stored(Saved(files[1]))) == files[1].bytes);
    RunFor(2000);
    EXPECT_EQ(1u, platform.Count("MediaFiles")) << "a record went before the one ahead of it was answered";
    EXPECT_EQ(committed + 2, cloud.catalog.count(21003)) << "a third file went while a record was unanswered";
    EXPECT_EQ(pending, Rows()) << "a row was marked before its record was taken";
    platform.fake.release();
    ASSERT_TRUE(WaitDone());
    upload->StopUpload();

    ExpectAllUp(cloud, files);
    EXPECT_EQ(std::vector<int>({0, 0, 1, 2}), ReportedFiles(files)) << "records in file order";
    // The refused pass committed the first two files, the next pass all three.
    EXPECT_EQ(committed + 5, cloud.catalog.count(21003));
    EXPECT_EQ(1, Logged().count("<T_uploadstation> | <T_uploadstructinfofailed>")) << Logged();
}

// A file's commit waits for the servers while the next file is sent. A commit refused after the
// next file began is a failed upload of that file: it is logged, its row stays as it was and is
// not reported, the files after it go on in their order, and the next pass sends it again.
TEST_F(Upload, ACommitRefusedWhileTheNextFileGoesLeavesItsRowForTheNextPass)
{
    FakeCloudStore cloud;
    UseCloud(cloud);
    const std::vector<CamFile> files = CollectVideos(3, 40000, 70);
    const QString pending = Rows();
    const int created = cloud.catalog.count(21001), committed = cloud.catalog.count(21003);
    cloud.catalog.command("hold 21003 on");
    Start();
    // The first commit waits: the second file is created, written and its commit asked for (that
    // one may reach the catalog first).
    ASSERT_TRUE(WaitUntil([&] { return cloud.catalog.count(21001) == created + 2 && cloud.catalog.count(21003) == committed + 2; }));
    RunFor(2000);
    EXPECT_EQ(created + 2, cloud.catalog.count(21001)) << "a third file went while two commits were unanswered";
    EXPECT_EQ(0u, platform.Count("MediaFiles")) << "a record went before its file was committed";
    EXPECT_EQ(pending, Rows()) << "a row was marked before its file was committed";
    // The first file's commit is refused, the second's taken, in whichever order they came.
    cloud.catalog.command("error 21003 -80002 1 " + Saved(files[0]).toStdString());
    cloud.catalog.command("hold 21003 off");
    ASSERT_TRUE(WaitDone());
    upload->StopUpload();

    ExpectAllUp(cloud, files);
    EXPECT_EQ(std::vector<int>({1, 2, 0}), ReportedFiles(files)) << "the refused file is reported once, in the next pass";
    EXPECT_EQ(committed + 4, cloud.catalog.count(21003));
    EXPECT_EQ(1, Logged().count("<T_uploadcloud> |  <T_fileuploadfailed> " + Saved(files[0]))) << Logged();
}

TEST_F(Upload, BeforeTheStartHourOnlyTheSessionRunsAndAnEmptyAddressEndsIt)
{
    store->SetAutoUpload(2);
    const CamFile first = camFile("\\DCIM\\V0001.MP4", "video", PatternBytes(4000, 41), 1);
    Collect({first});
    store->SetTimeRange(11, 12);
    pcClock->SetNow(QDateTime(QDate(2024, 5, 1), QTime(10, 59, 0)));
    Start();
    RunFor(30000);
    EXPECT_EQ(1u, platform.Count("Login"));
    EXPECT_LE(1u, platform.Count("DiskInfo"));
    EXPECT_EQ(1, Pending());

    pcClock->SetNow(QDateTime(QDate(2024, 5, 1), QTime(23, 30, 0)));  // the end hour does not end passes
    ASSERT_TRUE(WaitDone());

    store->SetSvrAddress(QString(), "8080");
    ASSERT_TRUE(WaitUntil([] { return !TokenHeld(); }));
    Collect({camFile("\\DCIM\\V0002.MP4", "video", PatternBytes(4000, 42), 2)});
    RunFor(30000);
    EXPECT_EQ(1, Pending());
    EXPECT_EQ(1u, platform.Count("Login"));
}

} // namespace
