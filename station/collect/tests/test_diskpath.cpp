// Collection passes over cameras seen as removable volumes (temporary folders here): which
// folders are taken, what is copied, recorded and deleted on the camera, and the camera's log
// files of the model that keeps them.
#include "CollectEnv.h"
#include "VkDeviceItem.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>

namespace {

// The serial also names the camera's folder below the save volume and appears in the messages, and
// the tests spell it out as DISK01 there, so both must change together.
const QString kSerial = QStringLiteral("DISK01");

// A folder named cam inside the temporary world plays the camera's volume. Put() fills it,
// Collect() runs one whole pass over it, and the tests then compare three places: what is left on
// the camera, the rows in the database and the files below the save volume.
class DiskPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The station is built on this environment, so env has to exist before the store is made.
        env = std::make_unique<CollectWorld>(world);
        store = MakeUsbStation(world, *env, kSerial);
        // The scripted pass is set through a static call and so is shared by all loaders. Clearing
        // it makes the real pass run here.
        VkFileLoaderProbe::Script(nullptr);
        // Entries queued while the station was set up are thrown away, so a test reads only what
        // its own pass logged.
        TakePendingLog();
    }
    void TearDown() override
    {
        // Reverse order of SetUp(): the store was made from env and goes first.
        store.reset();
        env.reset();
    }

    // The path is appended as it is, so it must begin with a slash; without an argument the result
    // is the volume's root.
    QString Cam(const QString &path = QString()) const { return world.file("cam" + path); }
    void Put(const QString &path, const QByteArray &bytes = "x")
    {
        const QString full = Cam(path);
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        // A failed assertion leaves only this helper, not the calling test, which then goes on
        // without the file.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // One pass through a tile of this model, as the panel starts it; the messages it showed.
    QStringList Collect(const QString &model = QStringLiteral("DSJ-W1"), const QString &drive = QString())
    {
        // Each call has its own tile and collector, so nothing kept in them carries over from one
        // pass to the next; the store and the camera folder do carry over.
        VkDeviceItem tile(nullptr, store.get());
        tile.SetUDiskDev(100, kSerial, drive.isEmpty() ? Cam() : drive, model, QString());
        QStringList messages;
        // Without a receiver object the lambda runs directly in the thread that emits the signal.
        // The list is therefore read only after the wait for the end of the pass.
        QObject::connect(tile.Collector(), &VkFileLoader::NotifyMsg, [&](const QString &m) { messages << m; });
        tile.StartCollect();
        // An ASSERT cannot be used in a function that returns a value, so a pass that hangs is
        // reported here and the caller still gets its list.
        EXPECT_TRUE(WaitUntil([&] { return tile.Collector()->isFinished(); }, 60000));
        // Events the pass queued for this thread are delivered while the tile still exists.
        QCoreApplication::processEvents();
        return messages;
    }
    // Files still on the camera, relative to its root.
    QStringList OnCamera() const
    {
        QStringList out;
        // Hidden files count as left over too. Linked folders are listed by neither name nor
        // content, because the iterator does not follow links and only files are asked for; empty
        // folders do not show up either.
        QDirIterator it(Cam(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next().mid(Cam().size());
        // The order of a directory walk is not defined, so the list is sorted to be comparable.
        out.sort();
        return out;
    }
    QString Saved(const QString &name, const QDate &day) const
    {
        // Day folders are written as in 20160105; the day is that of the recording's creation, not
        // of the pass.
        return world.file("volA/rec/DISK01/" + day.toString("yyyyMMdd") + "/" + name);
    }

    // Members are destroyed in reverse order, so the temporary folder outlives the environment and
    // the store that use it.
    TempWorld world;
    std::unique_ptr<CollectWorld> env;
    std::unique_ptr<VkSessionMgr> store;
};

} // namespace

// Each case puts two rival folders side by side, and only the one of higher rank is emptied. In
// the second case FILE/100CHINA wins, so a.mp4 gives the one row and b.mp4 in FILE/100RECOR stays;
// the third case drops 100CHINA, and now b.mp4 is taken before anything in DCIM.
TEST_F(DiskPath, TheLayoutDecidesWhichFoldersAreCollected)
{
    struct Case {
        QStringList files;  // on the camera before the pass
        QStringList left;   // on the camera after it
        int rows;
    } cases[] = {
        // FILE without either first choice: 101CHINA is measured, empty.
        {{"/FILE/other/a.mp4"}, {"/FILE/other/a.mp4"}, 0},
        {{"/FILE/100CHINA/a.mp4", "/FILE/100RECOR/b.mp4"}, {"/FILE/100RECOR/b.mp4"}, 1},
        {{"/FILE/100RECOR/b.mp4", "/DCIM/100MEDIA/c.mp4"}, {"/DCIM/100MEDIA/c.mp4"}, 1},
        {{"/DCIM/100MEDIA/c.mp4", "/VIDEO/d.mp4"}, {"/VIDEO/d.mp4"}, 1},
        // Only VIDEO of the third layout, with a sub-folder walked depth first.
        {{"/VIDEO/d.mp4", "/VIDEO/sub/e.mp4", "/DCIM/100RECOR/f.mp4"}, {"/DCIM/100RECOR/f.mp4"}, 2},
        {{"/DCIM/100RECOR/f.mp4", "/misc/g.mp4"}, {"/misc/g.mp4"}, 1},
        // No known folder and no DCIM: nothing to collect, no message.
        {{"/misc/g.mp4"}, {"/misc/g.mp4"}, 0},
    };
    for (const Case &c : cases) {
        // Camera and rows start afresh for each case, while saved copies stay. They cannot meet,
        // because no file name is collected in more than one case.
        QDir(Cam()).removeRecursively();
        Sqlite(env->Db(), "delete from Records;");
        for (const QString &f : c.files)
            Put(f);
        // A pass that finds nothing to collect is no failure, so the cases with 0 rows must be
        // silent as well.
        EXPECT_TRUE(Collect().isEmpty()) << c.files.join(' ').toStdString();
        EXPECT_EQ(c.left, OnCamera()) << c.files.join(' ').toStdString();
        EXPECT_EQ(QString::number(c.rows), env->Rows("count(*)")) << c.files.join(' ').toStdString();
    }
}

TEST_F(DiskPath, NamesDecideWhatIsCopiedRecordedAndDeleted)
{
    // Eleven names give eight rows. Info.dat stays on the camera, while info.dat and Setup.dat are
    // deleted without a row. Case matters for the type as well: REC001.Wav is recorded as 1, but
    // .WAV and .wav as 2. Both spellings of Info.dat need a file system that tells case apart.
    const QStringList names = {"Info.dat", "info.dat", "Setup.dat", "data.txt", "update_01.mp4", "CLIP.DAT",
                               "REC001.Wav", "REC002.WAV", "rec003.wav", "IMG001.JPG", "VIDZ01.MP4"};
    // Each file holds its own name, so the expected FileSize is the length of the name: CLIP.DAT
    // gives 8, update_01.mp4 gives 13.
    for (const QString &n : names)
        Put("/DCIM/100MEDIA/" + n, n.toUtf8());
    // A read-only recording is deleted all the same once its row is in.
    QFile::setPermissions(Cam("/DCIM/100MEDIA/CLIP.DAT"), QFile::ReadOwner);
    const QDateTime modified(QDate(2016, 1, 5), QTime(8, 30, 12));
    {
        // ReadWrite does not truncate the file, so its ten bytes are still there after the time is
        // changed.
        QFile f(Cam("/DCIM/100MEDIA/IMG001.JPG"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    // Read before the pass, since the pass deletes the file, and after the block above has closed
    // it, so the changed time is seen.
    const QFileInfo picture(Cam("/DCIM/100MEDIA/IMG001.JPG"));
    // Some file systems keep no creation time. The expected start and day folder then fall back to
    // the modification time, 2016-01-05.
    const QDateTime created = picture.birthTime().isValid() ? picture.birthTime() : picture.lastModified();

    EXPECT_TRUE(Collect().isEmpty());

    EXPECT_EQ(QStringList{"/DCIM/100MEDIA/Info.dat"}, OnCamera());
    const QStringList rows = env->Rows("FileName,RecordType,FileSize,UploadStatus").split('\n');
    EXPECT_EQ((QStringList{"CLIP.DAT|1|8|0", "data.txt|1|8|0", "IMG001.JPG|9|10|0", "REC001.Wav|1|10|0",
                           "REC002.WAV|2|10|0", "rec003.wav|2|10|0", "update_01.mp4|1|13|0", "VIDZ01.MP4|1|10|1"}),
              rows);
    const QString img = Saved("IMG001.JPG", created.date());
    EXPECT_EQ("IMG001.JPG", ReadAll(img));
    // StartTime comes from the creation time and EndTime from the modification time, which is why
    // only the latter is fixed by the test.
    EXPECT_EQ(created.toString("yyyy-MM-dd hh:mm:ss") + "|2016-01-05 08:30:12",
              Sqlite(env->Db(), "select StartTime, EndTime from Records where FileName='IMG001.JPG';"));
    // Gone from the camera and not saved either: this name is dropped, not collected.
    EXPECT_FALSE(QFile::exists(Saved("info.dat", created.date())));
}

TEST_F(DiskPath, LinksOnTheVolumeAreNeitherFollowedNorDeleted)
{
    // Files of the station that a link on the camera's volume points at.
    QDir().mkpath(world.file("station"));
    world.write("station/precious.mp4", "keep");
    world.write("station/LOG.txt", "2016-01-05 08:30:12 Secret\n");
    // An ordinary file beside the links proves that the pass did reach this folder; without it the
    // checks below would also hold for a pass that did nothing.
    Put("/VIDEO/real.mp4");
    QDir().mkpath(Cam("/LOG"));
    // A linked folder inside a collected one would be walked like a sub-folder if links were
    // followed, and precious.mp4 would then get a row.
    ASSERT_TRUE(QFile::link(world.file("station"), Cam("/VIDEO/linked")));
    ASSERT_TRUE(QFile::link(world.file("station/precious.mp4"), Cam("/VIDEO/other.mp4")));
    ASSERT_TRUE(QFile::link(world.file("station/LOG.txt"), Cam("/LOG/a.log")));

    // This model also reads the LOG folder, so one pass meets all three links.
    Collect("DSJ-W3");
    EXPECT_EQ("real.mp4", env->Rows("FileName"));
    EXPECT_EQ("keep", world.read("station/precious.mp4"));
    EXPECT_TRUE(QFile::exists(world.file("station/LOG.txt")));
    // Asked of the link itself: it must still be on the camera, not just its target at the
    // station.
    EXPECT_TRUE(QFileInfo(Cam("/VIDEO/other.mp4")).isSymLink());
    // The linked log must leave no trace in the queued entries, nor in the stored camera log
    // checked next.
    for (const VkLogRow &r : TakePendingLog())
        EXPECT_FALSE(r.join(' ').contains("Secret"));
    EXPECT_TRUE(env->CameraLogRows(kSerial).isEmpty());
}

// Here the collected folder itself, or one above it, is a link. Leading off the volume, it ends
// the pass with one message and one log entry, nothing saved and the target unchanged to the byte;
// leading elsewhere on the same volume, it is collected normally.
TEST_F(DiskPath, AFolderThatLeadsOffTheVolumeIsRefusedAndWhatItLeadsToIsLeftAlone)
{
    struct Case {
        const char *folder;  // made a link on the camera
        const char *target;  // "out": the station's folder; else a folder of the volume
        const char *model;
        // The collected folder is named, not the link: with /DCIM linked, the refusal still says
        // DCIM/100MEDIA.
        const char *refused;  // the folder the refusal names; empty: collected
    } cases[] = {
        {"/DCIM/100MEDIA", "out", "DSJ-W1", "DCIM/100MEDIA"},
        {"/VIDEO", "out", "DSJ-W1", "VIDEO"},
        {"/FILE/100CHINA", "out", "DSJ-W1", "FILE/100CHINA"},
        {"/LOG", "out", "DSJ-W3", "LOG"},
        // A folder on the way to the collected one.
        {"/DCIM", "out", "DSJ-W1", "DCIM/100MEDIA"},
        {"/DCIM/100MEDIA", "../stash", "DSJ-W1", ""},
    };
    auto utf16 = [](const QString &text) {
        QByteArray out("\xFF\xFE", 2);
        // The low byte goes first: the digit 2 is U+0032 and is written as 32 00.
        for (const QChar c : text)
            out += char(c.unicode() & 0xFF), out += char(c.unicode() >> 8);
        return out;
    };
    // Files, sizes, modes and md5 sums of a tree, as the system's tools see them.
    auto fingerprint = [](const QString &dir) {
        QStringList files;
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        files.sort();
        // The listing from find includes folders and modes, so a removed folder or a changed
        // permission shows even where no file content differs; md5sum covers the contents.
        return RunTool("find", {dir, "-printf", "%P %y %s %m\n"}).split('\n').join('|') +
               RunTool("md5sum", files);
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.folder) + " -> " + c.target;
        QDir(Cam()).removeRecursively();
        QDir(world.file("home")).removeRecursively();
        QDir(world.file("volA/rec/DISK01")).removeRecursively();
        Sqlite(env->Db(), "delete from Records;");
        Sqlite(world.file("LogInfo.sqlite"), "delete from DevLogs;");
        // The log lines of the case before would otherwise be counted by the check for the
        // refusal.
        TakePendingLog();
        // The station's own folder, laid out as the folder of a camera would be.
        const QString station = world.file("home/Orvex Tech");
        QDir().mkpath(station + "/100MEDIA");
        // One bait for each way a pass treats a file: a recording that would be copied and
        // deleted, a Setup.dat that would be deleted without a copy, and a log that would be
        // imported.
        world.write("home/Orvex Tech/100MEDIA/REC0001.mp4", "evidence of another camera");
        world.write("home/Orvex Tech/100MEDIA/Vaskor.conf", "[General]\n");
        world.write("home/Orvex Tech/100MEDIA/Setup.dat", "data");
        world.write("home/Orvex Tech/100MEDIA/20160105.log", utf16("2016-01-05 08:30:12 Secret\n"));
        const QString before = fingerprint(station);

        const QString cam = Cam();
        // The stash is present in every case, but only the last link leads to it: ../stash is
        // resolved from cam/DCIM, the link's own folder, and so ends at cam/stash.
        QDir().mkpath(cam + "/stash");
        world.write("cam/stash/REC0002.mp4", "this camera's own");
        const QString link = cam + c.folder;
        // Only the parent is created, because the link can be made only while its own name is
        // still free.
        QDir().mkpath(QFileInfo(link).path());
        const bool out = QLatin1String(c.target) == QLatin1String("out");
        // A link to a parent folder holds the collected folder beneath it.
        const QString target = !out ? QString::fromLatin1(c.target)
                               : QLatin1String(c.folder) == QLatin1String("/DCIM") ? station
                                                                                  : station + "/100MEDIA";
        ASSERT_TRUE(QFile::link(target, link)) << what;

        VkDeviceItem tile(nullptr, store.get());
        tile.SetUDiskDev(100, kSerial, cam, c.model, QString());
        QStringList messages;
        QObject::connect(tile.Collector(), &VkFileLoader::NotifyMsg, [&](const QString &m) { messages << m; });
        tile.StartCollect();
        // Unlike in Collect(), a pass that hangs ends the whole test, so the next case does not
        // clear the folders under a running pass.
        ASSERT_TRUE(WaitUntil([&] { return tile.Collector()->isFinished(); }, 60000)) << what;
        QCoreApplication::processEvents();

        EXPECT_EQ(before, fingerprint(station)) << what;
        EXPECT_TRUE(env->CameraLogRows(kSerial).isEmpty()) << what;
        const QString saved = RunTool("find", {world.file("volA/rec"), "-type", "f"}).trimmed();
        if (*c.refused) {
            const QString line = QStringLiteral("<T_dev> DISK01 <T_collectfilefailed> <T_filenamerefused> ") + c.refused;
            EXPECT_EQ(QStringList{line}, messages) << what;
            EXPECT_EQ(QStringList{"<T_devcollect> | " + line}, TakeLogLines().filter("refused")) << what;
            EXPECT_EQ("0", env->Rows("count(*)")) << what;
            EXPECT_EQ("", saved) << what;
        } else {
            // Inside the volume a link is followed as any folder.
            EXPECT_TRUE(messages.isEmpty()) << what;
            EXPECT_EQ("REC0002.mp4", env->Rows("FileName")) << what;
            EXPECT_TRUE(saved.endsWith("/REC0002.mp4")) << what;
            EXPECT_FALSE(QFile::exists(world.file("cam/stash/REC0002.mp4"))) << what;
        }
    }
}

TEST_F(DiskPath, CameraLogFilesOfTheLoggingModelBecomeOperationLogRows)
{
    // Four lines, three rows: only the first word of the text is kept, so "Record start" becomes
    // Record; a line with nothing after the time gives no row; two spaces after the time give a
    // row with an empty action.
    const QString log = "2016-01-05 08:30:12 PowerOn\n"
                        "2016-01-05 08:31:00 Record start\n"
                        "2016-01-05 08:32:00\n"
                        "2016-01-05 08:33:00  tail\n";
    // Little-endian UTF-16, with or without a byte-order mark.
    auto utf16 = [](const QString &text, bool bom) {
        QByteArray out = bom ? QByteArray("\xFF\xFE", 2) : QByteArray();
        for (const QChar c : text)
            out += char(c.unicode() & 0xFF), out += char(c.unicode() >> 8);
        return out;
    };
    Put("/LOG/20160105.log", utf16(log, true));
    Put("/LOG/nobom.log", utf16("2016-01-06 09:00:00 PowerOff\n", false));
    Put("/LOG/sub/keep.log", utf16("2016-01-06 09:00:00 Inner\n", true));
    // Taking the queued lines first shows that the rows went straight to the camera log table and
    // not through the station's own log queue.
    auto imported = [&] {
        EXPECT_TRUE(TakeLogLines().filter(QRegularExpression(" \\| DISK01$")).isEmpty()) << "written, not queued";
        return env->CameraLogRows(kSerial);
    };

    // Another model leaves the LOG folder alone.
    Collect("DSJ-W1");
    EXPECT_TRUE(imported().isEmpty());
    // All three files are still there, so a model without logs neither imports nor deletes them.
    EXPECT_EQ(3, OnCamera().size());

    Collect("DSJ-W3");
    EXPECT_EQ((QStringList{"PowerOn|2016-01-05 08:30:12|PowerOn||DISK01", "Record|2016-01-05 08:31:00|Record||DISK01",
                           "|2016-01-05 08:33:00|||DISK01", "PowerOff|2016-01-06 09:00:00|PowerOff||DISK01"}),
              imported());
    EXPECT_EQ(QStringList{"/LOG/sub/keep.log"}, OnCamera()) << "sub-folders are not read";
}

TEST_F(DiskPath, AGoneVolumeOrAFullStationStopsThePath)
{
    // The path does not exist, so the pass ends with a failed connection and touches no files.
    EXPECT_EQ(QStringList{"<T_connectdev> DISK01 <T_failed>"}, Collect("DSJ-W1", world.file("nowhere/cam")));
    EXPECT_EQ(QStringList{"<T_devgetin> | <T_connectdev> DISK01 <T_failed>"}, TakeLogLines().filter("connectdev"));

    // The only save volume fills up: the files stay on the camera.
    Put("/VIDEO/a.mp4");
    Put("/VIDEO/b.mp4");
    env->volumes->SetCapacity("8:1", 2048);
    // Two messages in this order: first the storage warning, then the failed pass. The log entry
    // checked below gives the reason, which the second message leaves out.
    EXPECT_EQ((QStringList{"AlarmStorage<T_storageinsuff>", "<T_dev> DISK01 <T_collectfailed>"}), Collect());
    EXPECT_EQ((QStringList{"/VIDEO/a.mp4", "/VIDEO/b.mp4"}), OnCamera());
    EXPECT_EQ(QStringList{"<T_devcollect> | <T_dev> DISK01 <T_storageinsufftocollecterr>"},
              TakeLogLines().filter("storageinsufftocollecterr"));
}

TEST_F(DiskPath, AFileWhoseRowCannotBeWrittenStaysOnTheCameraAndProgressEndsAt100)
{
    // 300 and 100 bytes make 400 in all, so the bar stands at 75 after a.mp4. It still reaches 100
    // although b.mp4 fails.
    Put("/VIDEO/a.mp4", QByteArray(300, 'a'));
    Put("/VIDEO/b.mp4", QByteArray(100, 'b'));
    // The trigger lets a.mp4 through and aborts the insert for b.mp4 alone, so the failure comes
    // after the choice of files and only for one of them.
    Sqlite(env->Db(), "create trigger refuse before insert on Records when NEW.FileName = 'b.mp4' "
                      "begin select raise(abort, 'refused'); end;");
    // The sink takes the tile's place as receiver of the progress and is declared first, so it
    // outlives the loader.
    ProgressSink sink;
    VkFileLoader loader(&sink, store.get());
    loader.StartDiskCollect(kSerial, Cam());
    ASSERT_TRUE(WaitUntil([&] { return loader.isFinished(); }, 60000));
    EXPECT_EQ((QStringList{"3:0", "2:75", "2:100"}), sink.Take());
    // Deleting depends on the row: without one, the camera keeps what may be the only recorded
    // copy.
    EXPECT_EQ(QStringList{"/VIDEO/b.mp4"}, OnCamera());
    EXPECT_EQ("a.mp4", env->Rows("FileName"));
}
