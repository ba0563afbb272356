// Collection passes over USB recorders on the fake bus: what ends up in the save folder, in
// Records and on the camera, also when transfers break, the camera is busy or unplugged, and
// when a row cannot be written.
#include "CollectEnv.h"
#include "OneCore.h"
#include "PowerCutFiles.h"
#include "VkDeviceItem.h"
#include "VkSliderBar.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <memory>

namespace {

// Plugs recorders with known files into a simulated USB bus, lets VkFileLoader run passes over
// them, then compares the save folder, the Records table and what the camera still holds. A test
// goes from a list of CamFile through Plug, often a scripted fault, to Collect, and then rebuilds
// the expected paths and rows with Saved and Row. The loader, the station store and the progress
// sink are shared by all passes of one test, so loops over cases have to clear rows, copies or log
// lines that would spill into the next round. Log lines can be searched only after KeepLog has
// moved them into the fixture.
const QString kSerial = QStringLiteral("CAM01");

// Builds a camera file of `size` pattern bytes that starts in March 2016. The seed goes into the
// content and, modulo 60, into the start second: day 1 with seed 61 starts at 2016-03-01 08:30:01.
// Files whose seeds differ by 60 therefore share a start time.
CamFile file(const char *name, const char *kind, int day, int size, int seed)
{
    return CamFile{name, kind, fakeusb_time{2016, 3, day, 8, 30, seed % 60}, PatternBytes(size, seed)};
}

class UsbPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the station store is built from the world and env, and the loader
        // takes raw pointers to the sink and the store, so both must exist first.
        env = std::make_unique<CollectWorld>(world);
        recorders = std::make_unique<FakeRecorders>();
        recorders->SetLogFolder(world.file("log"));
        store = MakeUsbStation(world, *env, kSerial);
        VkFileLoaderProbe::Script(nullptr);
        loader = std::make_unique<VkFileLoader>(&sink, store.get());
        // Drops whatever set-up left pending, so that the log comparisons see the pass alone.
        TakePendingLog();
    }
    void TearDown() override
    {
        // A test that failed half way may leave a pass running. It is stopped first, and the
        // loader goes before the store and env it works on.
        loader->StopCollect();
        loader.reset();
        recorders.reset();
        store.reset();
        env.reset();
    }

    // Runs one pass to its end; a null `l` means the fixture's loader. True says that the thread
    // finished within 60 seconds, not that anything was collected, so callers still check the
    // files and rows.
    bool Collect(int device, VkFileLoader *l = nullptr)
    {
        if (!l)
            l = loader.get();
        l->StartUsbCollect(kSerial, device);
        return WaitUntil([l] { return l->isFinished(); }, 60000);
    }
    // Where a file lands if its name is free: A.MP4 of day 1 goes to
    // volA/rec/CAM01/20160301/A.MP4. A copy renamed after a clash, such as SAME_2.JPG, is not
    // covered.
    QString Saved(const CamFile &f) const
    {
        return world.file("volA/rec/" + kSerial + "/" + f.Day() + "/" + f.LocalName());
    }
    // The expected Records line of a collected file.
    QString Row(const CamFile &f, int type, int state) const
    {
        // The start time is used for both time columns, through the repeated %5. The first arg
        // call fills %1 and %2 together; each later one takes the lowest marker left, so type,
        // size, time and state must stay in this order.
        const QString time = QString::asprintf("2016-03-%02d 08:30:%02d", f.start.day, f.start.second);
        return QStringLiteral("%1|%2|%3|%4|%5|%5|CAM01|%6|null|null|null|3|P7|Lee")
            .arg(Saved(f), f.LocalName())
            .arg(type)
            .arg(f.bytes.size())
            .arg(time)
            .arg(state);
    }
    // Searches the kept lines only. Without a KeepLog call after the pass, the result misses that
    // pass, and an isEmpty check would hold for the wrong reason.
    QStringList Logged(const QString &pattern)
    {
        return m_log.filter(QRegularExpression(pattern));
    }
    // Appends, so counts add up over several passes of one test until ClearLog empties both the
    // pending and the kept lines.
    void KeepLog() { m_log += TakeLogLines(); }
    void ClearLog()
    {
        TakePendingLog();
        m_log.clear();
    }

    // Members are destroyed in reverse order, so the temporary folder outlives everything declared
    // below it.
    TempWorld world;
    std::unique_ptr<CollectWorld> env;
    std::unique_ptr<FakeRecorders> recorders;
    std::unique_ptr<VkSessionMgr> store;
    ProgressSink sink;
    std::unique_ptr<VkFileLoader> loader;

private:
    QStringList m_log;
};

// One file of each kind goes through a whole undisturbed pass. Sizes lie around the 16344-byte
// frame: 0 and 1 byte, exactly one frame, and 70000 bytes, which is four full frames and a rest of
// 4624.
TEST_F(UsbPath, EveryFileLandsByteIdenticalWithOneRowAndLeavesTheCamera)
{
    const std::vector<CamFile> files = {
        file("\\DCIM\\100MEDIA\\VID0001.MP4", "video", 1, 70000, 1),
        file("\\DCIM\\100MEDIA\\VIDZ002.MP4", "video", 1, 16344, 2),  // important, exactly one frame
        file("\\AUDIO\\REC0003.WAV", "audio", 2, 1, 3),
        file("\\PIC\\IMG0004.JPG", "image", 2, 0, 4),
        file("\\GPS\\TRK0005.TXT", "gps", 5, 2000, 5),
        file("\\MISC\\X0006.BIN", "misc", 5, 33000, 6),
    };
    int fake = 0;
    const int device = recorders->Plug(files, &fake);
    ASSERT_GT(device, 0);

    // Through a tile, as the panel starts it: the tile's bar shows the pass.
    VkDeviceItem tile(nullptr, store.get());
    tile.SetUsbDev(device, kSerial);
    tile.StartCollect();
    ASSERT_TRUE(WaitUntil([&] { return tile.Collector()->isFinished(); }, 60000));
    // Handles the events queued for this thread before the tile's bar is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(100, tile.ProgressBar()->GetValue());

    EXPECT_EQ(0, fakeusb_file_count(fake)) << "the camera is empty";
    // Record types in the order of the files: video 1, audio 2, image 9, gps 3. The unknown kind
    // "misc" is recorded as 1, like a video.
    const int types[] = {1, 1, 2, 9, 3, 1};
    QStringList expected;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].bytes, ReadAll(Saved(files[i]))) << files[i].name;
        // A Z in the local name marks an important file, so VIDZ002.MP4 is expected with state 1
        // and the others with 0.
        expected << Row(files[i], types[i], files[i].LocalName().contains('Z') ? 1 : 0);
    }
    EXPECT_EQ(expected.join('\n'), env->Rows());
    EXPECT_EQ(1, fakeusb_counter(fake, "reboot"));
    char clock[64] = {};
    EXPECT_EQ(1, fakeusb_get_param(fake, "time", clock, sizeof clock)) << "the camera's clock was set";
    KeepLog();
    // The pattern "." matches any line with text, so these two must be the whole log of the pass,
    // start and end.
    EXPECT_EQ((QStringList{"<T_devcollect> | <T_dev> CAM01 <T_startcollect>",
                           "<T_devcollect> | <T_dev> CAM01 <T_collectover>"}),
              Logged("."));
}

// Events read "kind:value". The pass opens with 3:0, sends a 2:percent per file and closes with
// one more 2:100. Two equal files thus give 50, 100 and the closing 100, while an empty camera
// gives just the closing one. The reboot needs at least two files.
TEST_F(UsbPath, FileCountDecidesTheClosingProgressAndTheReboot)
{
    struct Case {
        int files;
        QStringList events;
        int reboots;
    } cases[] = {
        {0, {"3:0", "2:100"}, 0},
        {1, {"3:0", "2:100", "2:100"}, 0},
        {2, {"3:0", "2:50", "2:100", "2:100"}, 1},
    };
    for (const Case &c : cases) {
        std::vector<CamFile> files;
        for (int i = 0; i < c.files; ++i)
            files.push_back(file(i ? "\\DCIM\\B.MP4" : "\\DCIM\\A.MP4", "video", 1, 5000, 10 + i));
        int fake = 0;
        const int device = recorders->Plug(files, &fake);
        ASSERT_TRUE(Collect(device));
        EXPECT_EQ(c.events, sink.Take()) << c.files;
        EXPECT_EQ(c.reboots, fakeusb_counter(fake, "reboot")) << c.files;
        // A last command of -1 means that none was sent, so the empty camera must see no delete
        // command and the other two must see one.
        EXPECT_EQ(c.files == 0, fakeusb_last_command(fake, 0x5B) == -1) << "deleted only what was collected";
        EXPECT_EQ(0, fakeusb_file_count(fake));
        // The next case lists A.MP4 again with the same day and content; it must not meet this
        // round's row.
        Sqlite(env->Db(), "delete from Records;");
        fakeusb_unplug(fake);
    }
}

// A file leaves the camera only once it is recorded, so a cable pulled in mid-transfer costs no
// recording, and a second pass completes the set.
TEST_F(UsbPath, UnplugInTheMiddleLosesNothing)
{
    // 40000 bytes take three transfers (two of 16344 and a rest of 7312). The days alternate, so
    // the copies are spread over two day folders.
    std::vector<CamFile> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(file(qPrintable(QStringLiteral("\\DCIM\\V%1.MP4").arg(i)), "video", 1 + i % 2, 40000, 20 + i));
    int fake = 0;
    const int device = recorders->Plug(files, &fake);
    // Three transfers a file: the cable goes in the middle of the third file.
    fakeusb_unplug_at(fake, FAKEUSB_OP_BULK_READ, 8);
    ASSERT_TRUE(Collect(device));

    // Two files were finished before the cut. The third, broken off, stays on the camera with the
    // three that were not started: 6 - 2 = 4.
    EXPECT_EQ(4, fakeusb_file_count(fake)) << "only recorded files left the camera";
    QStringList expected;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(files[size_t(i)].bytes, ReadAll(Saved(files[size_t(i)])));
        expected << Row(files[size_t(i)], 1, 0);
    }
    EXPECT_EQ(expected.join('\n'), env->Rows());

    // Back on the dock: the rest comes, the broken copy is replaced under its own name.
    const int again = recorders->Plug(std::vector<CamFile>(files.begin() + 2, files.end()), &fake);
    // The camera plugged in now holds files[2] to files[5], and `fake` refers to this one from
    // here on.
    ASSERT_TRUE(Collect(again));
    EXPECT_EQ(0, fakeusb_file_count(fake));
    // The two rows of the first pass are still in the table and the second pass adds four behind
    // them, so the listing order of all six holds.
    expected.clear();
    for (const CamFile &f : files) {
        EXPECT_EQ(f.bytes, ReadAll(Saved(f))) << f.name;
        expected << Row(f, 1, 0);
    }
    EXPECT_EQ(expected.join('\n'), env->Rows());
}

// The same station with its database files watched: what a power cut would leave of them.
class UsbPathPowerCut : public UsbPath {
protected:
    // The watcher has to exist before the base set-up opens the databases, or their first writes
    // would go unseen. TearDown goes the other way round and drops it last.
    void SetUp() override
    {
        disk = std::make_unique<testkit::PowerCutFiles>();
        UsbPath::SetUp();
    }
    void TearDown() override
    {
        UsbPath::TearDown();
        disk.reset();
    }
    std::unique_ptr<testkit::PowerCutFiles> disk;
};

// Takes an image of the database at the instant of each delete command. Looking after the pass
// would not do: by then the rows are there whichever came first, commit or delete.
TEST_F(UsbPathPowerCut, EveryRowIsOnDiskBeforeTheCameraIsToldToDeleteItsFile)
{
    // Files of one transfer are recorded together before the first of them is deleted; a
    // larger one alone, after them.
    struct Case {
        std::vector<CamFile> files;
        // One entry per delete command, in listing order. 16344 bytes still fit one transfer, so
        // D, E and F form a batch and all three rows are there at D's delete. G with 16345 bytes
        // needs two transfers and is recorded alone, and H follows in a batch of its own.
        QStringList rowsAtEachDelete;
    } cases[] = {
        {{file("\\DCIM\\A.MP4", "video", 1, 3000, 1), file("\\DCIM\\B.MP4", "video", 1, 70000, 2),
          file("\\DCIM\\C.MP4", "video", 1, 3000, 3)},
         {"A.MP4", "A.MP4,B.MP4", "A.MP4,B.MP4,C.MP4"}},
        {{file("\\DCIM\\D.MP4", "video", 1, 3000, 4), file("\\DCIM\\E.MP4", "video", 1, 16344, 5),
          file("\\DCIM\\F.MP4", "video", 1, 1, 6), file("\\DCIM\\G.MP4", "video", 1, 16345, 7),
          file("\\DCIM\\H.MP4", "video", 1, 2000, 8)},
         {"A.MP4,B.MP4,C.MP4,D.MP4,E.MP4,F.MP4", "A.MP4,B.MP4,C.MP4,D.MP4,E.MP4,F.MP4",
          "A.MP4,B.MP4,C.MP4,D.MP4,E.MP4,F.MP4", "A.MP4,B.MP4,C.MP4,D.MP4,E.MP4,F.MP4,G.MP4",
          "A.MP4,B.MP4,C.MP4,D.MP4,E.MP4,F.MP4,G.MP4,H.MP4"}},
    };
    // The rows of each case follow those of the one before.
    for (const Case &c : cases) {
        int fake = 0;
        const int device = recorders->Plug(c.files, &fake);
        ASSERT_GT(device, 0);
        // At each delete command: the rows of the record database as the disk would hold it
        // after a power cut at that moment.
        struct Watch {
            QString dir;  // the program folder, where the databases are
            testkit::PowerCutFiles *disk;
            QStringList deletes;
            QStringList rows;
        } watch{QFileInfo(world.path()).canonicalFilePath(), disk.get(), {}, {}};
        // The hook takes a plain function pointer, so the lambda captures nothing and reaches its
        // state through the user pointer.
        fakeusb_on_command(
            fake, 0x5B,
            [](int, const char *text, void *user) {
                auto *w = static_cast<Watch *>(user);
                // Numbered by the deletes seen so far, before this one is added: the first image
                // goes to cut0, the second to cut1.
                const QString cut = w->dir + QStringLiteral("/cut%1").arg(w->deletes.size());
                // The count starts at 0 again in the second case, so cut0 to cut2 already exist
                // then. Database files left in them would mix with the new image.
                QDir(cut).removeRecursively();
                QDir().mkpath(cut);
                w->deletes << QString::fromUtf8(text);
                // A failed image puts "no image" in the list, so the comparison below fails
                // instead of silently skipping that delete.
                w->rows << (w->disk->WriteImage(QFile::encodeName(w->dir).toStdString(),
                                                QFile::encodeName(cut).toStdString())
                                ? Sqlite(cut + "/RecordInfo.sqlite", "select group_concat(FileName) from Records;")
                                : QStringLiteral("no image"));
            },
            &watch);
        ASSERT_TRUE(Collect(device));
        // `watch` lives for one round of the loop, so the hook must be removed before it goes.
        fakeusb_on_command(fake, 0x5B, nullptr, nullptr);
        EXPECT_EQ(0, fakeusb_file_count(fake));
        QStringList deletes;
        // Expects one command per file with its full camera path, such as filenames=\DCIM\A.MP4;
        // files of a batch are recorded together but deleted one by one.
        for (const CamFile &f : c.files)
            deletes << "filenames=" + QString::fromStdString(f.name);
        EXPECT_EQ(deletes, watch.deletes);
        EXPECT_EQ(c.rowsAtEachDelete, watch.rows);
        fakeusb_unplug(fake);
    }
}

// One refused row must not take its neighbours along: the three files fit one transfer each and so
// share a batch, yet A and C are recorded and deleted.
TEST_F(UsbPath, AFileWhoseRowCannotBeWrittenStaysOnTheCamera)
{
    const std::vector<CamFile> files = {file("\\DCIM\\A.MP4", "video", 1, 3000, 1),
                                        file("\\DCIM\\B.MP4", "video", 1, 3000, 2),
                                        file("\\DCIM\\C.MP4", "video", 1, 3000, 3)};
    // In SQLite raise(abort) undoes the failing statement but leaves the open transaction and its
    // earlier inserts in place, so B's refusal alone does not remove A's row.
    Sqlite(env->Db(), "create trigger refuse before insert on Records when NEW.FileName = 'B.MP4' "
                      "begin select raise(abort, 'refused'); end;");
    int fake = 0;
    ASSERT_TRUE(Collect(recorders->Plug(files, &fake)));
    EXPECT_EQ(1, fakeusb_file_count(fake));
    EXPECT_EQ(Row(files[0], 1, 0) + "\n" + Row(files[2], 1, 0), env->Rows());
    EXPECT_EQ(files[1].bytes, ReadAll(Saved(files[1]))) << "the copy stays too";
    EXPECT_EQ(1, fakeusb_counter(fake, "reboot")) << "two or more files: rebooted";
}

// 163440 bytes are ten frames, so a frame is ten percent. Four frames arrive before the single
// failure, and the next request starts at 4 * 16344 = 65376, which is 40 percent. One failed read
// is mended without a port reset or a log line.
TEST_F(UsbPath, BrokenTransferResumesFromTheLastWholePercent)
{
    const CamFile f = file("\\DCIM\\A.MP4", "video", 1, 163440, 7);  // ten frames
    int fake = 0;
    const int device = recorders->Plug({f}, &fake);
    fakeusb_fail(fake, FAKEUSB_OP_BULK_READ, 4, 1);
    ASSERT_TRUE(Collect(device));
    char command[256] = {};
    // The last download command is the resumed one; the first, from the start of the file, came
    // before it.
    fakeusb_request_text(fake, fakeusb_last_command(fake, 0x59), command, sizeof command);
    EXPECT_STREQ("filename=\\DCIM\\A.MP4,offset=65376", command);
    EXPECT_EQ(f.bytes, ReadAll(Saved(f)));
    EXPECT_EQ(Row(f, 1, 0), env->Rows());
    EXPECT_EQ(0, fakeusb_counter(fake, "reset"));
    KeepLog();
    EXPECT_TRUE(Logged("collectfilefailed").isEmpty());
}

TEST_F(UsbPath, FilesOfWholeFramesOnlyAreFetchedOnceAndSoIsTheFileAfterThem)
{
    // A file of whole frames ends with an empty transfer that the camera keeps until it is
    // read: on one core the file is whole before the library reads again, and the next file's
    // download must not take that empty transfer for its own end.
    const int frames[] = {1, 2, 1, 3};
    // What follows a file of whole frames: less than a frame, several frames with a rest, exactly
    // one frame, and a single byte.
    const int after[] = {3000, 70000, 16344, 1};
    std::vector<CamFile> all;
    for (int round = 0; round < 25; ++round)
        for (int i = 0; i < 4; ++i) {
            // Keeps the names apart: round 24 with i = 3 gives 243, and no two pairs share a
            // number since i stays below 10. With 25 rounds of four pairs the camera holds 200
            // files.
            const int seed = round * 10 + i;
            all.push_back(file(qPrintable(QStringLiteral("\\DCIM\\W%1.MP4").arg(seed)), "video", 1,
                               16344 * frames[i], seed));
            all.push_back(file(qPrintable(QStringLiteral("\\PIC\\N%1.JPG").arg(seed)), "image", 1, after[i], seed));
        }
    int fake = 0;
    const int device = recorders->Plug(all, &fake);
    ASSERT_GT(device, 0);
    fakeusb_set_pace(fake, 1);  // every thread waits for the next frame, as on a real cable
    {
        Testkit::OneCore oneCore;
        ASSERT_TRUE(Collect(device));
    }

    EXPECT_EQ(0, fakeusb_file_count(fake));
    int downloads = 0;
    fakeusb_request r{};
    // The loop ends when the fake has no request with that index. A download taken for finished
    // too early would be asked for again and push the count above 200.
    for (int i = 0; fakeusb_get_request(fake, i, &r); ++i)
        downloads += r.requestType == 0x40 && r.request == 0x59;
    EXPECT_EQ(int(all.size()), downloads) << "each file is asked for once";
    for (const CamFile &f : all)
        EXPECT_EQ(f.bytes, ReadAll(world.file("volA/rec/" + kSerial + "/" + f.Day() + "/" + f.LocalName())))
            << f.name;
    KeepLog();
    EXPECT_TRUE(Logged("collectfilefailed").isEmpty());
}

// A refused download is repeated up to ten times. Three refusals are therefore followed by a
// successful fourth request; eleven use up the first try and its ten repeats, so a failure is
// logged, the port is reset and the twelfth request succeeds. The file arrives in both cases.
TEST_F(UsbPath, BusyCameraIsAskedAgainThenItsPortIsReset)
{
    struct Case {
        int busy;
        int requests;
        int resets;
        QStringList failures;
    } cases[] = {
        {3, 4, 0, {}},
        {11, 12, 1, {"<T_devcollect> | <T_dev> CAM01 <T_collectfilefailed> ret = 101"}},
    };
    for (const Case &c : cases) {
        const CamFile f = file("\\DCIM\\A.MP4", "video", 1, 20000, c.busy);
        int fake = 0;
        const int device = recorders->Plug({f}, &fake);
        fakeusb_script_reply(fake, 0x59, "ret=error,errcode=1", c.busy);
        // The slept time adds up over the cases, so the difference is taken: at least 600 for
        // three refusals and 2200 for eleven. Other waits may be in it, hence the lower bound.
        const quint64 before = env->clock->slept;
        ASSERT_TRUE(Collect(device));
        int requests = 0;
        for (int i = 0; i < fakeusb_request_count(fake); ++i) {
            fakeusb_request r{};
            fakeusb_get_request(fake, i, &r);
            requests += r.requestType == 0x40 && r.request == 0x59;
        }
        EXPECT_EQ(c.requests, requests) << c.busy;
        EXPECT_EQ(c.resets, fakeusb_counter(fake, "reset")) << c.busy;
        EXPECT_GE(env->clock->slept - before, quint64(200 * c.busy)) << "200 ms between the requests";
        EXPECT_EQ(f.bytes, ReadAll(Saved(f)));
        KeepLog();
        EXPECT_EQ(c.failures, Logged("collectfilefailed")) << c.busy;
        ClearLog();
        // Both cases use the name A.MP4 on the same day with different content, so the row and the
        // copy must go or the second case would start with a clash.
        Sqlite(env->Db(), "delete from Records;");
        QFile::remove(Saved(f));
        fakeusb_unplug(fake);
    }
}

TEST_F(UsbPath, TenPortResetsAPassThenThePathEnds)
{
    // Every transfer fails: each file takes one reset and is given up, until the tenth, whose
    // failure after the tenth reset ends the path.
    std::vector<CamFile> files;
    // Pads the number to two digits, V00 to V11, as the log pattern below expects.
    for (int i = 0; i < 12; ++i)
        files.push_back(file(qPrintable(QStringLiteral("\\DCIM\\V%1.MP4").arg(i, 2, 10, QLatin1Char('0'))), "video", 1,
                             40000, i));
    int fake = 0;
    const int device = recorders->Plug(files, &fake);
    fakeusb_fail(fake, FAKEUSB_OP_BULK_READ, 0, 1 << 30);
    ASSERT_TRUE(Collect(device));
    // Files V00 to V08 take one reset each and are given up; V09 takes the tenth, fails again and
    // ends the path. V10 and V11 are not tried.
    EXPECT_EQ(10, fakeusb_counter(fake, "reset"));
    EXPECT_EQ(1, fakeusb_counter(fake, "reboot")) << "the closing step still runs";
    EXPECT_EQ(12, fakeusb_file_count(fake));
    EXPECT_EQ("", env->Rows());
    // isEmpty also holds if the day folder does not exist, so either outcome is accepted.
    EXPECT_TRUE(QDir(world.file("volA/rec/CAM01/20160301")).isEmpty()) << "no part of a file is left";
    KeepLog();
    // Each round: the first try and ten resumed ones, then a reset; two rounds a file.
    EXPECT_EQ(20, Logged("<T_collectfilefailed> err = -5$").size());
    // Nine and not ten: V09 ends the path instead of being given up as not whole. Its two rounds
    // do count above, which makes 10 * 2 = 20 transfer errors.
    EXPECT_EQ(9, Logged("<T_collectfilefailed> <T_filenotwhole> V\\d\\d.MP4$").size());
    // The reboot still happens, but the progress must not claim a complete pass.
    EXPECT_TRUE(sink.Take().filter(QRegularExpression("^2:100$")).isEmpty());
}

// A file that cannot be collected stays on the camera with its reason in the log and on the
// tile, and the files after it are collected.
TEST_F(UsbPath, AFileThatCannotBeCollectedStrandsNoOther)
{
    // The cast comes first because shifting a plain int by 40 bits would overflow.
    const qint64 tib4 = qint64(4) << 40;
    struct Case {
        const char *what;
        qint64 listed;  // -1: what it holds
        int holds;
        int cut;        // -1: it sends all it holds
        const char *reason;
        bool fetched;   // a download was asked for
    } cases[] = {
        {"listed larger than any volume", tib4, 40000, -1, "T_filetoolarge", false},
        {"fewer bytes than listed", 60000, 40000, -1, "T_filenotwhole", true},
        {"more bytes than listed", 40000, 60000, -1, "T_filenotwhole", true},
        {"every download stops half way", -1, 60000, 30000, "T_filenotwhole", true},
    };
    // Overwriting is on, and an old recording that it may delete lies in the save folder.
    store->SetOverWrite(true);
    const QString old = world.file("volA/rec/CAM01/20150101/OLD.MP4");
    QDir().mkpath(QFileInfo(old).absolutePath());
    world.write("volA/rec/CAM01/20150101/OLD.MP4", "old");
    Sqlite(env->Db(), QStringLiteral("insert into Records(FilePath,FileName,FileSize,UploadStatus) values('%1','OLD.MP4',3,2);")
                          .arg(old));
    // Taken before the passes as the fixed first line of each expected table; it would be missing
    // if the loader deleted the old recording to make room.
    const QString oldRow = env->Rows();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const CamFile bad = file("\\DCIM\\BAD.MP4", "video", 1, c.holds, 1);
        const CamFile good = file("\\DCIM\\GOOD.MP4", "video", 1, 20000, 2);
        int fake = 0;
        const int device = recorders->Plug({bad, good}, &fake);
        // The listed size is changed apart from the content, so the listing can promise more or
        // less than a download delivers.
        if (c.listed >= 0)
            fakeusb_set_listed_size(fake, bad.name.c_str(), c.listed);
        if (c.cut >= 0)
            fakeusb_cut_downloads(fake, bad.name.c_str(), c.cut);
        QStringList messages;
        // With no context object given, Qt runs the lambda in the thread that emits. The list is
        // therefore read only after the pass has finished.
        auto connection = QObject::connect(loader.get(), &VkFileLoader::NotifyMsg, [&](QString m) { messages << m; });
        ASSERT_TRUE(Collect(device));
        QCoreApplication::processEvents();
        // The lambda refers to this round's list while the loader lives on, so the link must be
        // cut before the list goes out of scope.
        QObject::disconnect(connection);

        EXPECT_EQ(1, fakeusb_file_count(fake)) << "the bad file stays, the good one left";
        EXPECT_FALSE(QFile::exists(Saved(bad))) << "nothing that passes for the bad file";
        EXPECT_EQ(good.bytes, ReadAll(Saved(good)));
        EXPECT_EQ(oldRow + "\n" + Row(good, 1, 0), env->Rows());
        const QString why = QStringLiteral("<T_dev> CAM01 <T_collectfilefailed> <%1> BAD.MP4").arg(c.reason);
        EXPECT_TRUE(messages.contains(why)) << messages.join('\n');
        KeepLog();
        // Exactly one line may name the file, however often it was fetched, and it carries the
        // same text as the message to the tile.
        EXPECT_EQ(QStringList{"<T_devcollect> | " + why}, Logged("BAD.MP4$"));
        int requests = 0;
        for (int i = 0; i < fakeusb_request_count(fake); ++i) {
            char command[256] = {};
            fakeusb_request r{};
            fakeusb_get_request(fake, i, &r);
            // Counts downloads of the bad file alone. None is expected when the listed size rules
            // it out beforehand; in the other cases the mismatch shows only by fetching.
            if (r.requestType == 0x40 && r.request == 0x59 && fakeusb_request_text(fake, i, command, sizeof command) > 0)
                requests += QString(command).contains("BAD.MP4");
        }
        EXPECT_EQ(c.fetched, requests > 0);
        EXPECT_LE(fakeusb_counter(fake, "reset"), 1) << "one reset of the pass for the bad file at most";
        ClearLog();
        // Deletes the good file's row by name, because the old recording's row has to stay for the
        // next case.
        Sqlite(env->Db(), "delete from Records where FileName = 'GOOD.MP4';");
        QFile::remove(Saved(good));
        fakeusb_unplug(fake);
    }
    EXPECT_EQ("old", world.read("volA/rec/CAM01/20150101/OLD.MP4")) << "no room was made for a file that cannot fit";
}

// A stop is neither a transfer error to recover from nor a finished pass, so there is no port
// reset, no reboot, no closing progress, no row and no deletion.
TEST_F(UsbPath, StopDuringADownloadEndsThePathWithoutClosing)
{
    const std::vector<CamFile> files = {file("\\DCIM\\A.MP4", "video", 1, 100000, 1),
                                        file("\\DCIM\\B.MP4", "video", 1, 100000, 2)};
    int fake = 0;
    const int device = recorders->Plug(files, &fake);
    fakeusb_stall_bulk(fake, 2);
    loader->StartUsbCollect(kSerial, device);
    // Waiting until the transfer really hangs puts the stop inside a download; 100000 bytes take
    // seven transfers, so the stalled one belongs to A.
    ASSERT_TRUE(WaitUntil([&] { return fakeusb_counter(fake, "stalled") > 0; }));
    loader->StopCollect();
    ASSERT_TRUE(WaitUntil([&] { return loader->isFinished(); }));
    fakeusb_stall_bulk(fake, -1);
    EXPECT_EQ(2, fakeusb_file_count(fake));
    EXPECT_EQ(0, fakeusb_counter(fake, "reboot"));
    EXPECT_EQ(0, fakeusb_counter(fake, "reset"));
    EXPECT_EQ("", env->Rows());
    KeepLog();
    // The stop leaves a single failure line. The pattern accepts any number, since the code of an
    // interrupted transfer is not what is tested.
    EXPECT_EQ(1, Logged("<T_collectfilefailed> err = -?\\d+$").size()) << Logged(".").join("\n");
    EXPECT_TRUE(sink.Take().filter(QRegularExpression("^2:100$")).isEmpty());
}

// Files that came whole before the stop keep their value: P0 to P2 are recorded though not
// deleted, and the second pass must clear them from the camera without recording them twice.
TEST_F(UsbPath, StopInsideABatchRecordsWhatCameWholeAndTheNextPassOnlyDeletesIt)
{
    std::vector<CamFile> files;
    for (int i = 0; i < 5; ++i)
        files.push_back(file(qPrintable(QStringLiteral("\\PIC\\P%1.JPG").arg(i)), "image", 1, 4000 + i, 30 + i));
    int fake = 0;
    const int device = recorders->Plug(files, &fake);
    // One transfer a file: the fourth download stalls.
    fakeusb_stall_bulk(fake, 3);
    loader->StartUsbCollect(kSerial, device);
    ASSERT_TRUE(WaitUntil([&] { return fakeusb_counter(fake, "stalled") > 0; }));
    loader->StopCollect();
    ASSERT_TRUE(WaitUntil([&] { return loader->isFinished(); }));
    fakeusb_stall_bulk(fake, -1);
    EXPECT_EQ(5, fakeusb_file_count(fake)) << "a stopped pass sends no deletes";
    QStringList expected;
    for (int i = 0; i < 3; ++i)
        expected << Row(files[size_t(i)], 9, 0);
    EXPECT_EQ(expected.join('\n'), env->Rows());

    // The camera was not replugged and still lists all five files. The three with rows just need
    // deleting, while P3 and P4 still have to be fetched.
    ASSERT_TRUE(Collect(device));
    EXPECT_EQ(0, fakeusb_file_count(fake));
    expected.clear();
    for (const CamFile &f : files) {
        EXPECT_EQ(f.bytes, ReadAll(Saved(f))) << f.name;
        expected << Row(f, 9, 0);
    }
    EXPECT_EQ(expected.join('\n'), env->Rows()) << "each file once";
}

// With 150 files of at most 2043 bytes, each fits one transfer and the pass consists of many
// batches. Saving and deleting may overlap, which is what the slow row of P40 puts to the test.
TEST_F(UsbPath, ManyBatchesOfSmallFilesLeaveTheCameraInListingOrderBehindTheirRows)
{
    // The deletes of many batches follow in listing order. One row takes a second or so to go in:
    // its batch's deletes wait for its commit.
    std::vector<CamFile> files;
    for (int i = 0; i < 150; ++i)
        files.push_back(file(qPrintable(QStringLiteral("\\PIC\\P%1.JPG").arg(i)), "image", 1, 1000 + 7 * i, i));
    int fake = 0;
    const int device = recorders->Plug(files, &fake);
    ASSERT_GT(device, 0);
    Sqlite(env->Db(), SlowRowInsert(QStringLiteral("P40.JPG")));
    struct Watch {
        QString db;
        QStringList deletes;
        int withoutRow = 0;
    } watch{env->Db(), {}, 0};
    fakeusb_on_command(
        fake, 0x5B,
        [](int, const char *text, void *user) {
            auto *w = static_cast<Watch *>(user);
            // Takes what follows the last backslash: filenames=\PIC\P40.JPG gives P40.JPG.
            const QString name = QString::fromUtf8(text).section(QLatin1Char('\\'), -1);
            // Asks the database while the delete command is being handled. Anything but exactly
            // one row counts, so a doubled row is caught as well as a missing one.
            w->withoutRow += Sqlite(w->db, "select count(*) from Records where FileName = '" + name + "';") != "1";
            w->deletes << QString::fromUtf8(text);
        },
        &watch);
    ASSERT_TRUE(Collect(device));
    fakeusb_on_command(fake, 0x5B, nullptr, nullptr);
    EXPECT_EQ(0, fakeusb_file_count(fake));
    // Deletes of finished batches go out while later files are still to be fetched, so they have
    // to fit between the transfers.
    EXPECT_EQ(0, fakeusb_counter(fake, "command in transfer"));
    EXPECT_EQ(0, watch.withoutRow) << "deleted before its row was committed";
    QStringList deletes, rows;
    for (const CamFile &f : files) {
        EXPECT_EQ(f.bytes, ReadAll(Saved(f))) << f.name;
        deletes << "filenames=" + QString::fromStdString(f.name);
        rows << Row(f, 9, 0);
    }
    EXPECT_EQ(deletes, watch.deletes);
    EXPECT_EQ(rows.join('\n'), env->Rows());
}

TEST_F(UsbPath, SmallFilesOfOneNameEachKeepTheirOwnCopyAndNoCommandCutsIntoATransfer)
{
    // The next small file is placed while the one before it is fetched: a name it shares with
    // that file, or a clash number that file is taking, must not make the two one copy.
    std::vector<CamFile> files;
    for (int i = 0; i < 4; ++i)
        files.push_back(file(qPrintable(QStringLiteral("\\PIC\\P%1.JPG").arg(i)), "image", 1, 3000 + i, 10 + i));
    for (int i = 0; i < 3; ++i)
        files.push_back(file(qPrintable(QStringLiteral("\\PIC\\D%1\\SAME.JPG").arg(i)), "image", 1, 2000 + 100 * i, 20 + i));
    files.push_back(file("\\DCIM\\V0001.MP4", "video", 1, 70000, 30));
    // A fourth SAME.JPG after a large file: the clash number must go on from the three before it,
    // although other files came in between.
    files.push_back(file("\\PIC\\D3\\SAME.JPG", "image", 1, 2500, 31));
    files.push_back(file("\\PIC\\P9.JPG", "image", 1, 1500, 32));  // small files up to the end of the listing
    int fake = 0;
    const int device = recorders->Plug(files, &fake);
    ASSERT_GT(device, 0);
    ASSERT_TRUE(Collect(device));

    EXPECT_EQ(0, fakeusb_file_count(fake));
    EXPECT_EQ(0, fakeusb_counter(fake, "command in transfer"));
    // Listed ahead or not, each file is asked for once: never past the end of the listing.
    int listings = 0;
    fakeusb_request r{};
    for (int i = 0; fakeusb_get_request(fake, i, &r); ++i)
        listings += r.requestType == 0x40 && r.request == 0x58;
    // Ten files, ten listing requests. Looking ahead for the next small file must neither repeat a
    // request nor run past P9, the last one.
    EXPECT_EQ(int(files.size()), listings);
    const QStringList same = {"SAME.JPG", "SAME_2.JPG", "SAME_3.JPG", "SAME_4.JPG"};
    QStringList names;
    for (size_t i = 0; i < files.size(); ++i) {
        const bool shared = files[i].LocalName() == QLatin1String("SAME.JPG");
        // The shared names sit at indexes 4, 5, 6 and 8. The first three map to 0, 1 and 2 by
        // subtracting 4; index 8 would give 4, so it is set to 3, SAME_4.JPG.
        const QString local = shared ? same[int(i < 7 ? i - 4 : 3)] : files[i].LocalName();
        EXPECT_EQ(files[i].bytes, ReadAll(world.file("volA/rec/" + kSerial + "/" + files[i].Day() + "/" + local)))
            << files[i].name;
        names << local;
    }
    EXPECT_EQ(names.join('\n'), env->Rows("FileName"));
}

// A camera log is turned into DevLogs rows and leaves neither a Records row nor a copy. Like a
// recording, it stays on the camera until its rows are written.
TEST_F(UsbPath, CameraLogBecomesOperationLogRowsAndIsNotKept)
{
    // The camera did the first thing twice in one second: both stay.
    const QString text = QStringLiteral("T1#2016-03-01 08:30:00#boot#op7\r\nshort#line\r\n"
                                        "T2#2016-03-01 08:31:00#\u4E0D\u0D0A#op8\r\nT1#2016-03-01 08:30:00#boot#op7\r\n");
    // FF FE marks little-endian UTF-16. The character U+0D0A is stored as 0A 0D, the byte values
    // of a line break, so the text must be decoded before it is split into lines; splitting raw
    // bytes would tear the second entry apart.
    QByteArray utf16("\xFF\xFE", 2);
    utf16.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    const CamFile log{"\\LOG\\OP0001.LOG", "oplog", fakeusb_time{2016, 3, 1, 9, 0, 0}, utf16};
    // Fields split at # become columns with the serial added. "short#line" has too few fields and
    // gives no row.
    const QStringList rows = {"T1|2016-03-01 08:30:00|boot|op7|CAM01",
                              QStringLiteral("T2|2016-03-01 08:31:00|\u4E0D\u0D0A|op8|CAM01"),
                              "T1|2016-03-01 08:30:00|boot|op7|CAM01"};
    const QString logDb = world.file("LogInfo.sqlite");
    struct Case {
        const char *what;
        QString before;  // done to the log database first
        int left;            // files on the camera after the pass
        QStringList rows;
    } cases[] = {
        {"the log database cannot take the rows",
         "create trigger refuse before insert on DevLogs begin select raise(abort, 'refused'); end;", 1, {}},
        {"rows written", "drop trigger refuse;", 0, rows},
        // The camera offers it again, as when it never saw the deletion: nothing twice.
        {"the same log once more", "", 0, rows},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.before.isEmpty())
            Sqlite(logDb, c.before);
        int fake = 0;
        ASSERT_TRUE(Collect(recorders->Plug({log}, &fake)));
        EXPECT_EQ(c.left, fakeusb_file_count(fake));
        EXPECT_EQ("", env->Rows());
        EXPECT_FALSE(QFile::exists(Saved(log)));
        // The repeated line inside the file counts as two events, while offering the whole file
        // again adds none: still three rows after the last case.
        EXPECT_EQ(c.rows, env->CameraLogRows("CAM01"));
        EXPECT_TRUE(TakeLogLines().filter(QRegularExpression(" \\| CAM01$")).isEmpty()) << "written, not queued";
        fakeusb_unplug(fake);
    }
}

// Model and version decide together: the old version is refused on the first model but collected
// from the other one. A refused camera keeps its file and the panel is told that it waits for an
// upgrade.
TEST_F(UsbPath, OldFirmwareOfTheFirstModelIsNotCollected)
{
    struct Case {
        const char *model;
        const char *version;
        bool collected;
    } cases[] = {
        {"DSJ-W4", "V0.900.0000.0", false},
        {"DSJ-W4", "V1.000.0000.0", true},
        {"DSJ-W5", "V0.900.0000.0", true},
    };
    for (const Case &c : cases) {
        int fake = 0;
        const int device = recorders->Plug({file("\\DCIM\\A.MP4", "video", 1, 100, 1)}, &fake);
        fakeusb_set_param(fake, "product_type", c.model);
        fakeusb_set_param(fake, "version", c.version);
        QStringList messages;
        auto connection = QObject::connect(loader.get(), &VkFileLoader::NotifyMsg, [&](QString m) { messages << m; });
        ASSERT_TRUE(Collect(device));
        QCoreApplication::processEvents();
        QObject::disconnect(connection);
        EXPECT_EQ(c.collected ? 0 : 1, fakeusb_file_count(fake)) << c.model << c.version;
        EXPECT_EQ(c.collected ? QStringList{} : QStringList{"<T_dev>CAM01<Msg_waitforupgrade>"}, messages);
        EXPECT_EQ(c.collected, !TakePendingLog().isEmpty()) << "no log entry for a refused camera";
        // Both values must be readable after the pass even if the camera was refused.
        EXPECT_EQ(c.version, loader->GetDevVersion());
        EXPECT_EQ(c.model, loader->GetProductType());
        Sqlite(env->Db(), "delete from Records;");
        // Each case offers the same A.MP4, so the folder is emptied along with the table.
        QDir(world.file("volA/rec/CAM01")).removeRecursively();
        fakeusb_unplug(fake);
    }
}

// Without the total size the pass ends before it searches for files. The failure goes to the panel
// and to the log, and the file stays where it is.
TEST_F(UsbPath, UnreadableTotalSizeEndsThePathWithAMessage)
{
    int fake = 0;
    const int device = recorders->Plug({file("\\DCIM\\A.MP4", "video", 1, 100, 1)}, &fake);
    // Version and model read first; then ten attempts at the total size.
    fakeusb_script_reply(fake, 0x5E, "ret=error,errcode=7", 12);
    QStringList messages;
    QObject::connect(loader.get(), &VkFileLoader::NotifyMsg, [&](QString m) { messages << m; });
    ASSERT_TRUE(Collect(device));
    QCoreApplication::processEvents();
    EXPECT_EQ(QStringList{"<T_connectdev> CAM01 <T_failed>"}, messages);
    KeepLog();
    EXPECT_EQ(QStringList{"<T_devgetin> | <T_connectdev> CAM01 <T_failed>"}, Logged("devgetin"));
    EXPECT_EQ(1, fakeusb_file_count(fake));
    EXPECT_EQ(-1, fakeusb_last_command(fake, 0x57)) << "no search";
}

// The local name is what follows the last backslash. "..", an empty name and one with slashes are
// refused one by one, and the good file after them is still collected.
TEST_F(UsbPath, NamesThatWouldLeaveTheSaveFolderStayOnTheCamera)
{
    const std::vector<CamFile> files = {
        file("\\DCIM\\..", "video", 1, 100, 1),
        file("\\DCIM\\", "video", 1, 100, 2),
        file("\\DCIM\\a/../../../escape.MP4", "video", 1, 100, 3),
        file("\\DCIM\\GOOD.MP4", "video", 1, 100, 4),
    };
    int fake = 0;
    ASSERT_TRUE(Collect(recorders->Plug(files, &fake)));
    EXPECT_EQ(3, fakeusb_file_count(fake));
    EXPECT_EQ(Row(files[3], 1, 0), env->Rows());
    EXPECT_FALSE(QFile::exists(world.file("escape.MP4")));
    EXPECT_FALSE(QFile::exists(world.file("volA/escape.MP4")));
    KeepLog();
    EXPECT_EQ(3, Logged("<T_filenamerefused>").size());

    // A serial that is no folder name: nothing is fetched at all.
    const QString bad = QStringLiteral("..");
    // Bound to an officer like a regular recorder, so that the serial itself is the one thing
    // wrong with this pass. Collect cannot be used here because it always passes kSerial.
    store->BindDev("P7", bad);
    ASSERT_EQ("P7", store->GetPoliceByDev(bad).policeId);
    const int device = recorders->Plug({file("\\DCIM\\B.MP4", "video", 1, 100, 5)}, &fake);
    loader->StartUsbCollect(bad, device);
    ASSERT_TRUE(WaitUntil([&] { return loader->isFinished(); }));
    EXPECT_EQ(1, fakeusb_file_count(fake));
    EXPECT_NE(-1, fakeusb_last_command(fake, 0x5F)) << "the camera was reached (its clock set)";
    EXPECT_EQ(-1, fakeusb_last_command(fake, 0x59));
    KeepLog();
    // KeepLog appends, so this is the three refused names from the first pass plus one for the
    // serial.
    EXPECT_EQ(4, Logged("<T_filenamerefused>").size());
}

// An empty file already lies where A should go, and without the Records table the loader cannot
// look up whom it belongs to. A is skipped, but it must still be counted, or the loop would ask
// for a third file of two.
TEST_F(UsbPath, AFileSkippedForAnUncountableClashStillCountsAgainstTheListing)
{
    const std::vector<CamFile> files = {file("\\DCIM\\A.MP4", "video", 1, 3000, 1),
                                        file("\\DCIM\\B.MP4", "video", 1, 3000, 2)};
    // The day folder does not exist before the first pass, and opening a file for writing does not
    // create it.
    QDir().mkpath(QFileInfo(Saved(files[0])).absolutePath());
    QFile stale(Saved(files[0]));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    Sqlite(env->Db(), "drop table Records;");
    int fake = 0;
    ASSERT_TRUE(Collect(recorders->Plug(files, &fake)));
    int listings = 0;
    for (int i = 0; i < fakeusb_request_count(fake); ++i) {
        fakeusb_request r{};
        fakeusb_get_request(fake, i, &r);
        listings += r.requestType == 0x40 && r.request == 0x58;
    }
    EXPECT_EQ(2, listings) << "never asked past the end of the list";
    // A was skipped and B has no table to be recorded in, so neither may be deleted.
    EXPECT_EQ(2, fakeusb_file_count(fake)) << "neither file is recorded";
    EXPECT_EQ(1, fakeusb_counter(fake, "reboot"));
    KeepLog();
    EXPECT_TRUE(Logged("getfileinfofailed").isEmpty());
}

// The volume is given 2048 bytes, less than either file of 3000. The pass gives up before the
// first download, with a storage alarm first and then the failure of this camera.
TEST_F(UsbPath, NoFolderWithRoomEndsThePathAndKeepsTheFiles)
{
    env->volumes->SetCapacity("8:1", 2048);
    const std::vector<CamFile> files = {file("\\DCIM\\A.MP4", "video", 1, 3000, 1),
                                        file("\\DCIM\\B.MP4", "video", 1, 3000, 2)};
    int fake = 0;
    const int device = recorders->Plug(files, &fake);
    QStringList messages;
    QObject::connect(loader.get(), &VkFileLoader::NotifyMsg, [&](QString m) { messages << m; });
    ASSERT_TRUE(Collect(device));
    QCoreApplication::processEvents();
    EXPECT_EQ((QStringList{"AlarmStorage<T_storageinsuff>", "<T_dev> CAM01 <T_collectfailed>"}), messages);
    KeepLog();
    EXPECT_EQ(QStringList{"<T_devcollect> | <T_dev> CAM01 <T_storageinsufftocollecterr>"}, Logged("insuff"));
    EXPECT_EQ(2, fakeusb_file_count(fake));
    EXPECT_EQ(-1, fakeusb_last_command(fake, 0x59));
    // Unlike the path that ends after ten port resets, this one skips the closing step, although
    // two files are listed.
    EXPECT_EQ(0, fakeusb_counter(fake, "reboot")) << "no closing step";
}

} // namespace
