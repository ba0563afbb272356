// Collectors on the tiles of a device panel: the disk quota check before each file, the
// overwrite of old recordings, the storage alarm the panel shows and the platform hears, and
// the priority tile that collects first.
#include "CollectEnv.h"
#include "PanelTestEnv.h"
#include "VkCollectRules.h"

#include <memory>

namespace {

constexpr qint64 MiB = qint64(1) << 20;

class Quota : public PanelFixture {
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        WriteNamedTexts(world, {}, kCollectTextKeys);
        env = std::make_unique<CollectWorld>(world, CollectWorld::kInPanel);
        env->volumes->Add(world.file("volD"), "8:1", 1 << 20);
        env->volumes->Add(world.file("volE"), "8:2", 1 << 20);
        env->volumes->Add(world.file("volX"), "8:3", 1 << 20);
        D = world.file("volD/rec/");
        E = world.file("volE/rec/");
        QDir().mkpath(D);
        QDir().mkpath(E);
        store->SetSavePath(D);
        loader = Tile(0)->Collector();
        VkFileLoaderProbe::SetRunning(*loader, true);
        Shown();
        TakePendingLog();
    }
    void TearDown() override
    {
        VkFileLoaderProbe::SetRunning(*loader, false);
        panel->OnAlarm(7);
        panel->OnAlarm(8);
        env.reset();
        PanelFixture::TearDown();
    }

    // One check as a collector makes it before a file; the folder it leaves.
    QString Check(qint64 size)
    {
        EXPECT_TRUE(loader->CheckStorage(size));
        return GetCurrentSaveFolder();
    }
    // A recording of the given size (sparse) with its row.
    void Recording(const QString &path, qint64 mib, int state)
    {
        QDir().mkpath(QFileInfo(path.section(';', 0, 0)).absolutePath());
        QFile f(path.section(';', 0, 0));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(mib * MiB));
        VkRecordRow row;
        row.filePath = path;
        row.fileName = path.section(';', 0, 0).section('/', -1);
        row.fileSize = mib * MiB;
        row.uploadStatus = state;
        ASSERT_TRUE(InsertRecordRow(GetRecordDatabase(), row));
    }
    QString RowNames() const { return env->Rows("FileName").replace('\n', ' '); }

    std::unique_ptr<CollectWorld> env;
    QString D, E;
    VkFileLoader *loader = nullptr;
};

TEST_F(Quota, AFileNeedsTwoGigabytesOfHeadroomOrItsSizeAndOne)
{
    struct Case {
        qint64 size;
        quint64 freeMiB;
        bool room;
    } cases[] = {
        {100 * MiB, 2049, true}, {100 * MiB, 2048, false}, {0, 2049, true},
        {1500 * MiB, 2524, false}, {1500 * MiB, 2525, true},
        {1024 * MiB, 2048, false}, {1024 * MiB, 2049, true}, {1025 * MiB, 2050, true},
    };
    for (const Case &c : cases) {
        env->volumes->SetCapacity("8:1", c.freeMiB);
        EXPECT_EQ(c.room ? D : QString(), Check(c.size)) << c.size << " " << c.freeMiB;
        const QStringList shown = c.room ? QStringList() : QStringList{"@", "AlarmStorage<T_storageinsuff>"};
        EXPECT_EQ(shown, Shown());
    }
}

TEST_F(Quota, TheChosenFolderStaysWhileItHasRoom)
{
    store->SetSavePath(D + ";" + E);
    env->volumes->SetCapacity("8:1", 100);
    EXPECT_EQ(E, Check(MiB));
    env->volumes->SetCapacity("8:1", 5000);
    EXPECT_EQ(E, Check(MiB)) << "D has room again, E is kept";
    env->volumes->SetCapacity("8:2", 100);
    EXPECT_EQ(D, Check(MiB));
    EXPECT_TRUE(Shown().isEmpty());
}

// The look before one file stands for the small files right after it, but not for long nor for
// much: a disk another program filled meanwhile is seen within a second, within 256 MiB of
// files, and at once after a write failed.
TEST_F(Quota, ADiskFilledSinceTheLastLookIsSeenSoon)
{
    struct Case {
        const char *what;
        int laterMs;
        qint64 filesMiB;
        bool writeFailed;
    } cases[] = {
        {"a second later", 1000, 0, false},
        {"after 256 MiB of files", 0, 256, false},
        {"after a failed write", 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        env->volumes->SetCapacity("8:1", 1 << 20);
        ASSERT_TRUE(VkFileLoaderProbe::WaitForStorage(*loader, MiB));
        ASSERT_EQ(D, GetCurrentSaveFolder());
        env->volumes->SetCapacity("8:1", 100);
        ASSERT_TRUE(VkFileLoaderProbe::WaitForStorage(*loader, MiB));
        ASSERT_EQ(D, GetCurrentSaveFolder()) << "at once, the last look still stands";
        DevClock()->SleepMs(c.laterMs);
        for (qint64 sent = 0; sent < c.filesMiB; sent += 4)
            ASSERT_TRUE(VkFileLoaderProbe::WaitForStorage(*loader, 4 * MiB));
        if (c.writeFailed)
            loader->ReportStorageLost(D);
        ASSERT_TRUE(VkFileLoaderProbe::WaitForStorage(*loader, MiB));
        EXPECT_EQ(QString(), GetCurrentSaveFolder());
        EXPECT_TRUE(Shown().contains("AlarmStorage<T_storageinsuff>"));
    }
}

TEST_F(Quota, AVolumeThatGoesAndComesRaisesAndEndsTheAlarmOnce)
{
    PlatformSession platform;
    store->SetSvrAddress(platform.Address(), "8080");
    store->SetSavePath(D + ";" + E);
    const QString lost = "{\"Info\":{\"AlarmType\":1}}", found = "{\"Info\":{\"AlarmType\":0}}";

    env->volumes->SetMounted("8:1", false);
    EXPECT_EQ(E, Check(MiB));
    EXPECT_EQ((QStringList{"@", "AlarmStorage<Msg_AlarmStorageLost>"}), Shown());
    EXPECT_TRUE(GetAlarmFlags() & 8);
    EXPECT_EQ(E, Check(MiB));
    EXPECT_TRUE(Shown().isEmpty()) << "raised once";
    EXPECT_EQ(QStringList{lost}, platform.Bodies("Alarm"));

    env->volumes->SetMounted("8:1", true);
    EXPECT_EQ(E, Check(MiB));
    EXPECT_EQ((QStringList{"@", "<Msg_AlarmStorageFound>"}), Shown());
    EXPECT_FALSE(GetAlarmFlags() & 8);
    EXPECT_EQ((QStringList{lost, found}), platform.Bodies("Alarm"));

    // A failed write into a folder that is there says nothing; into one that went, it raises.
    loader->ReportStorageLost(D);
    EXPECT_TRUE(Shown().isEmpty());
    env->volumes->SetMounted("8:1", false);
    loader->ReportStorageLost(D);
    EXPECT_EQ((QStringList{"@", "AlarmStorage<Msg_AlarmStorageLost>"}), Shown());
    EXPECT_EQ((QStringList{lost, found, lost}), platform.Bodies("Alarm"));

    // An empty entry (a trailing ";") is a volume that is never there.
    env->volumes->SetMounted("8:1", true);
    panel->OnAlarm(8);
    store->SetSavePath(D + ";");
    EXPECT_EQ(D, Check(MiB));
    EXPECT_EQ((QStringList{"@", "AlarmStorage<Msg_AlarmStorageLost>"}), Shown());
}

TEST_F(Quota, OverwriteDeletesTheOldestUnprotectedRecordingsUntilThereIsRoom)
{
    store->SetOverWrite(true);
    env->volumes->SetCapacity("8:1", 4096);
    const QString cam = D + "CAM01/";
    Recording(cam + "20160301/old_1.dav", 1024, 2);
    Recording(cam + "20160301/oldX1.dav", 1, 1);  // waits to be sent; LIKE "old_1.dav%" would take its row
    Recording(cam + "20160305/TZ.dav", 1024, 0);  // important
    Recording(cam + "20160305/p1.dav", 512, 4);   // waits to be sent
    Recording(world.file("volX/rec/CAM09/20160301/other.dav"), 10, 0);  // not a save volume
    Recording(cam + "20160302/old2.dav", 512, 3);
    Recording(cam + "20160303/old3.dav;kelm://8080/rec/old3.dav", 256, 2);

    // 767 MiB free: deleting old_1 leaves 1791, deleting old2 then 2303, enough for 2048.
    EXPECT_EQ(D, Check(100 * MiB));
    EXPECT_EQ("oldX1.dav TZ.dav p1.dav other.dav old3.dav", RowNames());
    EXPECT_FALSE(QFile::exists(cam + "20160301/old_1.dav"));
    EXPECT_TRUE(QFile::exists(cam + "20160301/oldX1.dav"));
    EXPECT_FALSE(QFileInfo::exists(cam + "20160302")) << "an emptied day folder goes";
    EXPECT_TRUE(QFile::exists(cam + "20160303/old3.dav"));
    EXPECT_TRUE(QFile::exists(world.file("volX/rec/CAM09/20160301/other.dav")));
    EXPECT_EQ((QStringList{"@", "AlarmStorage<T_storageinsuffCover>"}), Shown());
    EXPECT_EQ(QStringList{"<T_storage> | <T_storageinsuffCover>"}, TakeLogLines());

    // A sent recording whose row holds its stored location goes the same way, all its rows too.
    Recording(cam + "20160304/dup.dav", 1, 2);
    Sqlite(env->Db(), QStringLiteral("insert into Records(FilePath,FileName,FileSize,UploadStatus) "
                                     "values('%1;kelm://x','dup.dav',0,2);").arg(cam + "20160304/dup.dav"));
    // 1794 MiB in use: old3 (256) alone leaves exactly 2048 free, not enough; dup (1) then is.
    env->volumes->SetCapacity("8:1", 3586);
    EXPECT_EQ(D, Check(100 * MiB));
    EXPECT_EQ("oldX1.dav TZ.dav p1.dav other.dav", RowNames());
}

TEST_F(Quota, ProtectedRecordingsThatFillTheDiskAreReportedNotDeleted)
{
    store->SetOverWrite(true);
    env->volumes->SetCapacity("8:1", 4096);
    Recording(D + "CAM01/20160301/AZ.dav", 1024, 0);
    Recording(D + "CAM01/20160301/B.dav", 1024, 1);
    Recording(D + "CAM01/20160301/C.dav", 1024, 4);
    EXPECT_EQ(QString(), Check(100 * MiB));
    EXPECT_EQ("AZ.dav B.dav C.dav", RowNames());
    EXPECT_EQ((QStringList{"@", "AlarmStorage<T_storageinsuffCover>", "@", "<Msg_cantdelfile>"}), Shown());
}

void HoldPriorityElseCollect(VkFileLoader &l)
{
    if (VkFileLoaderProbe::Params(l).startsWith("PRIO "))
        HeldPass(l);
    else
        VkFileLoaderProbe::RunPath(l);
}

TEST_F(Quota, TheOtherCamerasWaitForThePriorityTile)
{
    auto clock = std::make_shared<FastClock>();
    SetDevClock(clock);
    VkFileLoaderProbe::SetRunning(*loader, false);
    VkFileLoaderProbe::Script(HoldPriorityElseCollect);
    FakeRecorders recorders;
    recorders.SetLogFolder(world.file("log"));
    Bind("PRIO", "P1");
    Bind("CAM01", "P2");
    store->SetPriorityPort(1);

    Tile(0)->SetNetDev(450, "PRIO", 77);
    Tile(0)->StartCollect();
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 1; }));
    int fake = 0;
    const int device = recorders.Plug({CamFile{"\\DCIM\\A.MP4", "video", {2016, 3, 1, 8, 0, 0}, "abc"}}, &fake);
    Tile(1)->SetUsbDev(device, "CAM01");
    Tile(1)->StartCollect();
    ASSERT_TRUE(WaitUntil([&] { return clock->slept >= 5000; }));
    EXPECT_EQ(-1, fakeusb_last_command(fake, 0x58)) << "no file is asked for while the priority tile collects";

    g_heldGate.release();
    ASSERT_TRUE(WaitUntil([&] { return Tile(1)->Collector()->isFinished(); }));
    EXPECT_EQ(0, fakeusb_file_count(fake));
    EXPECT_EQ("A.MP4", RowNames());
    Tile(1)->Reset();
}

// The upload thread's storage check after each disk report.
TEST_F(Quota, TheUploadThreadTellsLostAndFoundFoldersOnceEachAndAlwaysAfterItsStart)
{
    PlatformSession platform;
    store->SetSvrAddress(platform.Address(), "8080");
    VkUploadFileThread upload(store.get());
    QStringList sent;
    QObject::connect(&upload, &VkUploadFileThread::NotifyMsg, [&](const QString &m) { sent << m; });
    QObject::connect(&upload, &VkUploadFileThread::NotifyMsg, panel.get(), &VkDevicePanel::DealMsg);
    const QString lost = "{\"Info\":{\"AlarmType\":1}}", found = "{\"Info\":{\"AlarmType\":0}}";
    const QString L = "AlarmStorage<Msg_AlarmStorageLost>", F = "AlarmStorage<Msg_AlarmStorageFound>";
    const QStringList lostLine = {"@", L}, foundLine = {"@", "<Msg_AlarmStorageFound>"};
    struct Step {
        bool dMounted, eMounted;
        bool trailingEntry;   // the save path ends in ";": an empty entry, never there
        QStringList sent;     // messages to the panel
        QStringList shown;    // what the panel shows of them
        QStringList alarms;   // alarm reports to the platform
    } steps[] = {
        {true, true, false, {F}, {}, {found}},  // the first check says where things stand
        {true, true, false, {}, {}, {}},
        {false, true, false, {L}, lostLine, {lost}},
        {false, true, false, {}, {}, {}},  // told once
        {true, true, false, {F}, foundLine, {found}},
        {false, false, false, {L, L}, lostLine, {lost, lost}},  // one message and report a missing folder
        {true, true, false, {F}, foundLine, {found}},
        {true, true, true, {L}, lostLine, {lost}},
    };
    QStringList alarms;
    int n = 0;
    for (const Step &s : steps) {
        env->volumes->SetMounted("8:1", s.dMounted);
        env->volumes->SetMounted("8:2", s.eMounted);
        store->SetSavePath(s.trailingEntry ? D + ";" : D + ";" + E);
        sent.clear();
        upload.CheckStorageAlarm();
        alarms += s.alarms;
        EXPECT_EQ(s.sent, sent) << "step " << n;
        EXPECT_EQ(s.shown, Shown()) << "step " << n;
        EXPECT_EQ(alarms, platform.Bodies("Alarm")) << "step " << n;
        ++n;
    }
}

} // namespace
