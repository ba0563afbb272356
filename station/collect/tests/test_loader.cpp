// The collector's life: start requests during a pass, stop, and the two gates of a pass.
#include "LoaderProbe.h"
#include "TestEnv.h"
#include "VkAddLog.h"
#include "VkSessionMgr.h"

#include <memory>

namespace {

const char kTexts[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Language><Chinese>
<T_dev value="Dev"/><T_devcollect value="Collect"/><T_startcollect value="started"/><T_collectover value="over"/>
</Chinese></Language>
)";

QStringList takeLogRows()
{
    QStringList out;
    for (const VkLogRow &r : TakePendingLog())
        out << r.value(0) + " | " + r.value(2);
    return out;
}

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
        ResetHeldPasses();
        VkFileLoaderProbe::Script(HeldPass);
        TakePendingLog();
    }
    void TearDown() override
    {
        loader->StopCollect();
        loader.reset();
        VkFileLoaderProbe::Script(nullptr);
        store.reset();
        TakePendingLog();
    }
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
    loader->StartNetCollect("CAM1", 55);
    loader->StartDiskCollect("CAM1", "/media/cam");
    QThread::msleep(250);
    QCoreApplication::processEvents();
    EXPECT_EQ(1, HeldPasses().size()) << "the second start waits for the pass";

    g_heldGate.release();
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 2; }));
    g_heldGate.release();
    ASSERT_TRUE(Idle());
    QThread::msleep(250);
    QCoreApplication::processEvents();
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
    VkFileLoaderProbe::SetSizes(*loader, 5000, 1200);
    VkFileLoaderProbe::SetModel(*loader, "V1.0", "RQV520");
    loader->StartNetCollect("CAM1", 56);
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
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 2; }));
    EXPECT_EQ("CAM1 1 57  0", HeldPasses().last());
}

TEST_F(Loader, NoSaveFolderOrNoOfficerMeansNoPassAtAll)
{
    struct Case {
        const char *serial;
        bool savePath;
    } cases[] = {{"CAM2", true}, {"CAM1", false}, {"cam1", false}};
    for (const Case &c : cases) {
        store->SetSavePath(c.savePath ? world.file("save") : QString());
        loader->StartUsbCollect(c.serial, 3);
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

} // namespace
