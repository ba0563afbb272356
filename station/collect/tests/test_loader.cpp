// The collector's life: start requests during a pass, stop, and the two gates of a pass.
#include "CollectEnv.h"

#include "netsdk/NetSdkFake.h"
#include "VkAddLog.h"
#include "VkSessionMgr.h"

#include <memory>

namespace {

// Plain words for the tokens of a pass, so that the rows expected below read "Collect | Dev CAM1
// started".
const char kTexts[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Language><Chinese>
<T_dev value="Dev"/><T_devcollect value="Collect"/><T_startcollect value="started"/><T_collectover value="over"/>
</Chinese></Language>
)";

// Fields 0 and 2 of each entry. A missing field reads as empty text, and taking the entries
// empties the queue, so a second call returns only newer ones.
QStringList takeLogRows()
{
    QStringList out;
    for (const VkLogRow &r : TakePendingLog())
        out << r.value(0) + " | " + r.value(2);
    return out;
}

// The real pass is replaced by HeldPass, which notes its request in HeldPasses() and then blocks
// until g_heldGate is released or the collector is stopped. A test can so act while a pass is
// surely running. The save folder and the officer holding CAM1 are set up because a start without
// either is dropped.
class Loader : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.write("vaskorlang.xml", kTexts);
        store = std::make_unique<VkSessionMgr>();
        store->SetSavePath(world.file("save"));
        PoliceInfo officer;
        officer.policeId = "P7";
        officer.policeName = "Lee";
        officer.devSerials = QStringList{"CAM1"};
        store->AddPolice(officer);
        loader = std::make_unique<VkFileLoader>(&owner, store.get());
        // The notes of held passes are global and would otherwise still hold those of the test
        // before.
        ResetHeldPasses();
        VkFileLoaderProbe::Script(HeldPass);
        TakePendingLog();
    }
    void TearDown() override
    {
        // Ends a pass that a test left held, while the script and the store it uses are still in
        // place.
        loader->StopCollect();
        loader.reset();
        VkFileLoaderProbe::Script(nullptr);
        store.reset();
        TakePendingLog();
    }
    // A thread that was never started is not finished either, so a dropped start is recognised by
    // the second condition.
    bool Idle() { return WaitUntil([this] { return loader->isFinished() || !loader->isRunning(); }); }

    TempWorld world;
    QObject owner;
    std::unique_ptr<VkSessionMgr> store;
    std::unique_ptr<VkFileLoader> loader;
};

TEST_F(Loader, StartsDuringAPassLeadToOneMorePassWithTheLatestRequest)
{
    loader->StartUsbCollect("CAM1", 7);
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 1; }));
    // Two more requests during the held pass: the disk request replaces the network one, which
    // therefore never runs.
    loader->StartNetCollect("CAM1", 55);
    loader->StartDiskCollect("CAM1", "/media/cam");
    // A pass started too early would need a moment to show up, so the test waits before it counts.
    QThread::msleep(250);
    QCoreApplication::processEvents();
    EXPECT_EQ(1, HeldPasses().size()) << "the second start waits for the pass";

    // Each release lets one pass go, and the second begins only after that.
    g_heldGate.release();
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 2; }));
    g_heldGate.release();
    ASSERT_TRUE(Idle());
    QThread::msleep(250);
    QCoreApplication::processEvents();
    // Serial, kind, login, path and USB number: kind 3 is USB and 2 is disk. The empty path of the
    // USB pass leaves two spaces.
    EXPECT_EQ((QStringList{"CAM1 3 0  7", "CAM1 2 0 /media/cam 0"}), HeldPasses());
    EXPECT_EQ((QStringList{"Collect | Dev CAM1 started", "Collect | Dev CAM1 over", "Collect | Dev CAM1 started",
                           "Collect | Dev CAM1 over"}),
              takeLogRows());
    EXPECT_EQ(world.read("AddDevErr.txt"), "VkFileLoader CAM1\nVkFileLoader finished CAM1\n"
                                           "VkFileLoader CAM1\nVkFileLoader finished CAM1\n");
}

TEST_F(Loader, StopEndsThePassDropsTheWaitingStartAndForgetsTheCamera)
{
    loader->StartNetCollect("CAM1", 55);
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 1; }));
    // Values a stop has to clear; a pass held at the gate would leave them at 0 by itself and
    // prove nothing.
    VkFileLoaderProbe::SetSizes(*loader, 5000, 1200);
    VkFileLoaderProbe::SetModel(*loader, "V1.0", "RQV520");
    // Waits behind login 55 and must be dropped by the stop, so 56 may not appear among the
    // passes.
    loader->StartNetCollect("CAM1", 56);
    // The gate is not released here: the stop alone must end the held pass.
    loader->StopCollect();
    EXPECT_EQ(0, loader->GetTotalFileSize());
    EXPECT_EQ(0, loader->GetLoadedFileSize());
    EXPECT_EQ("", loader->GetDevVersion());
    EXPECT_EQ("", loader->GetProductType());
    ASSERT_TRUE(Idle());
    QThread::msleep(250);
    QCoreApplication::processEvents();
    EXPECT_EQ(QStringList{"CAM1 1 55  0"}, HeldPasses());

    // A later start runs again.
    loader->StartNetCollect("CAM1", 57);
    // This pass stays held until TearDown() stops it.
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 2; }));
    EXPECT_EQ("CAM1 1 57  0", HeldPasses().last());
}

TEST_F(Loader, NoSaveFolderOrNoOfficerMeansNoPassAtAll)
{
    struct Case {
        // CAM2 belongs to no officer; the other two lack only the save folder, in both spellings
        // of the serial.
        const char *serial;
        bool savePath;
    } cases[] = {{"CAM2", true}, {"CAM1", false}, {"cam1", false}};
    for (const Case &c : cases) {
        store->SetSavePath(c.savePath ? world.file("save") : QString());
        loader->StartUsbCollect(c.serial, 3);
        // No thread is started, so this returns at once, and the empty list after it shows that
        // the start was dropped rather than delayed.
        ASSERT_TRUE(Idle());
        EXPECT_TRUE(HeldPasses().isEmpty()) << c.serial;
    }
    EXPECT_TRUE(takeLogRows().isEmpty());
    EXPECT_EQ(world.read("AddDevErr.txt"), "");

    // The officer's device list matches the serial in upper case too.
    store->SetSavePath(world.file("save"));
    loader->StartUsbCollect("cam1", 3);
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 1; }));
}

TEST_F(Loader, APassReportsBindingAndFirmwareWhileASessionExists)
{
    PlatformSession platform;
    store->SetSvrAddress(platform.Address(), "8080");
    // A changed copy is put in place of the old entry: the reports need the user and department,
    // which SetUp() leaves empty.
    PoliceInfo officer = store->GetPoliceByDev("CAM1");
    officer.userId = "U1";
    officer.department = "D1";
    store->RemovePolice("P7");
    store->AddPolice(officer);
    NetSdkFake_Reset();
    CLIENT_Init(nullptr, 0);
    // The pass does nothing and ends by itself, so only what is sent around it is tested. The plus
    // sign turns the lambda into a plain function pointer.
    VkFileLoaderProbe::Script(+[](VkFileLoader &) {});
    const QString who = R"("UserID":"U1","DeviceID":"CAM1","PoliceID":"P7","PoliceName":"Lee","Department":"D1")";

    // Network cameras other than the RQV530 count as RQV520 and drop ".0000" from the version.
    // A model query that fails leaves both texts as read.
    struct Case {
        const char *model;
        const char *version;
        QString reportedVersion;
        QString model2;
        bool modelFails;
    } cases[] = {
        {"RQV530", "V1.000.0000.2", "V1.000.0000.2", "RQV530", false},
        {"RQV520", "V1.000.0000.2", "V1.000.2", "RQV520", false},
        {"X9", "V2.0000.0000.1", "V2.1", "RQV520", false},
        {"X9", "V3.0000.1", "V3.0000.1", "RQV520", true},
    };
    for (const Case &c : cases) {
        const QByteArray camera = QStringLiteral(R"({"address": "10.0.0.5", "port": 37777, "serial": "CAM1", )"
                                                 R"("model": "%1", "version": "%2"})")
                                      .arg(c.model, c.version)
                                      .toUtf8();
        ASSERT_EQ(0, NetSdkFake_Configure(camera.constData()));
        if (c.modelFails)
            NetSdkFake_Fail("10.0.0.5", 37777, "state", 1, 1);
        NetSdkDeviceInfo info{};
        int error = 0;
        const int32_t login = CLIENT_Login("10.0.0.5", 37777, "u", "p", &info, &error);
        loader->StartNetCollect("CAM1", login);
        ASSERT_TRUE(Idle());
        EXPECT_EQ(c.reportedVersion, loader->GetDevVersion()) << c.model;
        EXPECT_EQ(c.model2, loader->GetProductType()) << c.model;
        // The newest report is the one of this case. With none sent the index is -1, for which
        // value() returns empty text, so the check fails instead of crashing.
        EXPECT_EQ("{\"Info\":{" + who + ",\"DeviceVersion\":\"" + c.reportedVersion + "\"}}",
                  platform.Bodies("DevVersionInfo").value(-1 + int(platform.Bodies("DevVersionInfo").size())));
    }
    const QString binding = "{\"Info\":{" + who + "}}";
    EXPECT_EQ((QStringList{binding, binding, binding, binding}), platform.Bodies("Binding"));

    // Without a session nothing is sent; the pass runs all the same.
    SetPlatformToken(QString());
    loader->StartNetCollect("CAM1", 1);
    ASSERT_TRUE(Idle());
    // Still the four from the table, so the pass without a session has added none.
    EXPECT_EQ(4, platform.Bodies("Binding").size());
    EXPECT_EQ(4, platform.Bodies("DevVersionInfo").size());
    CLIENT_Cleanup();
    NetSdkFake_Reset();
}

// The callbacks are called directly, with no pass and no camera. Handover() shows what the waiting
// pass would see: whether the file is done, how often it was woken, and the bytes and last percent
// of the current file.
TEST_F(Loader, DownloadCallbacksHandTheEndToThePassAndThrottleTheProgress)
{
    auto clock = std::make_shared<FastClock>();
    SetDevClock(clock);
    ProgressSink tile;
    VkFileLoader l(&tile, store.get());
    // The SDK hands back only a number with each call, so the collector travels as its own
    // address.
    const uintptr_t user = reinterpret_cast<uintptr_t>(&l);
    VkFileLoaderProbe::SetRunning(l, true);

    // USB: percent of the current file; the bar shows the whole pass.
    VkFileLoaderProbe::SetSizes(l, 4000, 1000);
    // 37 percent of 1000 bytes are 370, and with the 1000 already loaded that is 1370 of 4000,
    // shown as 34. At 60 percent it is 1600 of 4000, shown as 40.
    VkFileLoaderProbe::SetCurrentFile(l, 1000);
    VkFileLoader::OnUsbDownloadPos(1, 37, user);
    VkFileLoader::OnUsbDownloadPos(1, 50, user);  // within 2000 ms: not shown
    // One millisecond beyond the pause of 2000, so the next report is shown again.
    clock->now += 2001;
    VkFileLoader::OnUsbDownloadPos(1, 60, user);
    EXPECT_EQ((QStringList{"2:34", "2:40"}), tile.Take());
    EXPECT_EQ("done=0 wake=0 bytes=600 last=60", VkFileLoaderProbe::Handover(l));
    // Reaching 100 wakes the pass; the byte count stays at 600, and no progress is shown for this
    // call.
    VkFileLoader::OnUsbDownloadPos(1, 100, user);
    EXPECT_EQ("done=1 wake=1 bytes=600 last=100", VkFileLoaderProbe::Handover(l));
    // A failure wakes the pass once; the calls after it say nothing.
    VkFileLoaderProbe::SetCurrentFile(l, 1000);
    // A negative position is a failure: it wakes the pass without marking the file done. The wake
    // count runs on across files, hence 2.
    VkFileLoader::OnUsbDownloadPos(1, -3, user);
    VkFileLoader::OnUsbDownloadPos(1, 100, user);
    EXPECT_EQ("done=0 wake=2 bytes=0 last=-3", VkFileLoaderProbe::Handover(l));
    // Nothing found yet: the bar is full rather than divided by zero.
    VkFileLoaderProbe::SetSizes(l, 0, 0);
    VkFileLoaderProbe::SetCurrentFile(l, 1000);
    clock->now += 2001;
    VkFileLoader::OnUsbDownloadPos(1, 10, user);
    EXPECT_EQ(QStringList{"2:100"}, tile.Take());

    // Network: kilobytes of the current file; no total, no progress.
    clock->now += 2001;
    VkFileLoader::OnNetDownloadPos(5, 100, 10, user);
    EXPECT_TRUE(tile.Take().isEmpty());
    // 10 KB are 10240 bytes, with 10240 already loaded that is 20480 of 102400, shown as 20. The
    // second call comes at the same moment and is held back.
    VkFileLoaderProbe::SetSizes(l, 102400, 10240);
    clock->now += 2001;
    VkFileLoader::OnNetDownloadPos(5, 100, 10, user);
    VkFileLoader::OnNetDownloadPos(5, 100, 20, user);
    EXPECT_EQ(QStringList{"2:20"}, tile.Take());
    VkFileLoaderProbe::SetCurrentFile(l, 0);
    // For the network -2 is a failure and -1 the end of the file; both wake the pass, but only -1
    // marks it done.
    VkFileLoader::OnNetDownloadPos(5, 100, -2, user);
    EXPECT_EQ("done=0 wake=3 bytes=0 last=0", VkFileLoaderProbe::Handover(l));
    VkFileLoader::OnNetDownloadPos(5, 100, -1, user);
    EXPECT_EQ("done=1 wake=4 bytes=0 last=0", VkFileLoaderProbe::Handover(l));
    VkFileLoader::OnNetDownloadPos(5, 100, -1, 0);  // no collector: ignored

    // A late report after a stop (the sizes are 0 then) does not fill the bar.
    l.StopCollect();
    VkFileLoaderProbe::SetCurrentFile(l, 1000);
    clock->now += 2001;
    VkFileLoader::OnUsbDownloadPos(1, 40, user);
    EXPECT_TRUE(tile.Take().isEmpty());
    SetDevClock(nullptr);
}

} // namespace
