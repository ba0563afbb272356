// The upload thread's storage check after a disk report, shown on a device panel and told to
// the platform.
#include "CollectEnv.h"
#include "PanelTestEnv.h"

#include <memory>

namespace {

class UploadStorageAlarm : public PanelFixture {
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        WriteNamedTexts(world, {}, kCollectTextKeys);
        env = std::make_unique<CollectWorld>(world, CollectWorld::kInPanel);
        env->volumes->Add(world.file("volD"), "8:1", 1 << 20);
        env->volumes->Add(world.file("volE"), "8:2", 1 << 20);
        D = world.file("volD/rec/");
        E = world.file("volE/rec/");
        QDir().mkpath(D);
        QDir().mkpath(E);
        store->SetSvrAddress(platform.Address(), "8080");
        store->SetSavePath(D + ";" + E);
        upload = std::make_unique<VkUploadFileThread>(store.get());
        QObject::connect(upload.get(), &VkUploadFileThread::NotifyMsg, [this](const QString &m) { sent << m; });
        QObject::connect(upload.get(), &VkUploadFileThread::NotifyMsg, panel.get(), &VkDevicePanel::DealMsg);
        Shown();
    }
    void TearDown() override
    {
        upload.reset();
        panel->OnAlarm(8);
        env.reset();
        PanelFixture::TearDown();
    }

    std::unique_ptr<CollectWorld> env;
    PlatformSession platform;
    std::unique_ptr<VkUploadFileThread> upload;
    QString D, E;
    QStringList sent;
};

TEST_F(UploadStorageAlarm, LostAndFoundVolumesAreToldOnceEachAndTheFirstCheckAlways)
{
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
        upload->CheckStorageAlarm();
        alarms += s.alarms;
        EXPECT_EQ(s.sent, sent) << "step " << n;
        EXPECT_EQ(s.shown, Shown()) << "step " << n;
        EXPECT_EQ(alarms, platform.Bodies("Alarm")) << "step " << n;
        ++n;
    }
}

} // namespace
