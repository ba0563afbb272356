// The device panel: where arriving cameras go, what is refused and told, what a leaving
// camera frees, the manual add, the collection queries and the settings dialog.
#include "PanelTestEnv.h"
#include "VkAddDev.h"
#include "VkDsjConfig.h"
#include "VkMessageBox.h"

#include <QTest>

namespace {

TEST(PanelSlots, UsbPortsOfTheDockMapToTheTwentySlots)
{
    struct Case {
        const char *controller;
        int parent, device, slot;
    } cases[] = {
        {"1A00", 3, 4, 0}, {"1A00", 3, 3, 1}, {"1A00", 3, 2, 2}, {"1A00", 3, 1, 3}, {"1A00", 3, 7, 3},
        {"1A00", 4, 2, 6}, {"1A00", 4, 1, 7}, {"1A00", 1, 4, -1}, {"1A00", 5, 4, -1},
        {"1D00", 4, 4, 8}, {"1D00", 6, 1, 11}, {"1D00", 3, 3, 13}, {"1D00", 5, 2, 14}, {"1D00", 2, 4, 16},
        {"1D00", 4, 9, 11}, {"1D00", 1, 4, -1}, {"1D00", 7, 4, -1},
        {"1D07", 4, 4, -2}, {"", 0, 0, -2}, {"1a00", 3, 4, -2},
    };
    for (const Case &c : cases) {
        const UsbPortLocation l{c.parent, c.device, c.controller};
        EXPECT_EQ(c.slot, VkDevicePanel::SlotFromUsbLocation(l)) << c.controller << " " << c.parent << "/" << c.device;
    }
    // The dock's tree of the tests maps one to one.
    for (int slot = 0; slot < 20; ++slot) {
        UsbPortLocation l;
        ReadLocationPath(UsbLocationPath("/sys/devices/" + DockPortPath(slot)), l);
        EXPECT_EQ(slot, VkDevicePanel::SlotFromUsbLocation(l));
    }
}

TEST(PanelSlots, SettingsDialogCapabilityFromModelAndVersion)
{
    struct Case {
        const char *model, *version;
        int capability;
    } cases[] = {
        {"DSJ-W4", "V9.9.9.9", 1},  {"DSJ-W5", "V0.0.2.3", 1}, {"DSJ-W5", "V0.0.2.4", 2},
        {"DSJ-W5", "V0.1.0.0", 2},  {"DSJ-W5", "V1.0.0.0", 2}, {"DSJ-W5", "V0.0.3.0", 2},
        {"DSJ-W5", "V0.0.1.9", 1},  {"DSJ-W5", "V0.0.2", 1},   {"DSJ-W5", "", 1},
        {"DSJ-W3", "V9.9.9.9", -1}, {"", "", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.capability, VkDevicePanel::DsjCapability(c.model, c.version, -1)) << c.model << " " << c.version;
}

using Panel = PanelFixture;

TEST_F(Panel, CamerasTakeTheirSlotAndTheFirstBecomesCurrent)
{
    Plug(6, "CAMUSB");
    Plug(11, "CAMADB");
    Bind("CAMUSB");
    ASSERT_TRUE(panel->AddUsbDev(1000001, "CAMUSB"));
    VkDeviceItem *usb = Tile(6);
    EXPECT_EQ(VkDeviceItem::kFromUsb, usb->GetDevFrom());
    EXPECT_EQ(1000001, usb->GetDevId());
    EXPECT_EQ("CAMUSB", usb->GetDevSerial());
    EXPECT_EQ(usb, panel->CurrentDevice());
    EXPECT_TRUE(usb->isChecked());
    EXPECT_EQ(QStringList{"DevChanged CAMUSB"}, TakeEvents());
    EXPECT_EQ((QStringList{"@", "CAMUSB <T_getin>"}), Shown());
    EXPECT_EQ("<T_connecteddev>:1,<T_curdev>:CAMUSB", panel->CountLine()->text());
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 1; })) << "a bound camera is collected";
    EXPECT_EQ("CAMUSB 3 0  1000001", HeldPasses().first());
    // The collector logs its start on its own thread: the rows are taken once it has begun.
    EXPECT_EQ((QStringList{"<T_devgetin> | <T_dev> CAMUSB <T_getinsuccess> | ",
                           "<T_devcollect> | <T_dev> CAMUSB <T_startcollect> | "}),
              TakeLogRows());

    // A linked camera goes by its port too, a network camera to the first free slot; neither
    // changes the current camera, and without an officer nothing is collected.
    const int32_t adb = Login("127.0.0.1", "CAMADB");
    ASSERT_TRUE(panel->AddAdbDev(2000001, "CAMADB", adb));
    EXPECT_EQ(VkDeviceItem::kFromNet, Tile(11)->GetDevFrom());
    EXPECT_EQ(adb, Tile(11)->GetLoginId());
    ASSERT_TRUE(panel->AddNetDev(200, "CAMNET", 77));
    EXPECT_EQ("CAMNET", Tile(0)->GetDevSerial());
    EXPECT_TRUE(TakeEvents().isEmpty());
    EXPECT_FALSE(Tile(0)->isChecked());
    EXPECT_EQ("<T_connecteddev>:3,<T_curdev>:CAMUSB", panel->CountLine()->text());
    EXPECT_FALSE(Tile(11)->BindButton()->isHidden() || Tile(0)->BindButton()->isHidden());
    QThread::msleep(50);
    EXPECT_EQ(1, HeldPasses().size());
}

TEST_F(Panel, RefusedCamerasAreToldAndGiveTheirLoginBack)
{
    // No save folder: every camera is refused, by its serial. A network camera's login is
    // dropped (the search finds it again); a USB camera keeps it and waits for a folder.
    store->SetSavePath(QString());
    Plug(0, "CAMA");
    const int32_t net = Login("10.0.0.1", "CAMN");
    EXPECT_FALSE(panel->AddUsbDev(1000001, "CAMA"));
    EXPECT_TRUE(g_usbLogouts.empty());
    EXPECT_FALSE(panel->AddNetDev(200, "CAMN", net));
    EXPECT_TRUE(LoggedOut(net));
    EXPECT_FALSE(panel->AddUDiskDev(100, "CAMD", "/media/cam", "", ""));
    EXPECT_EQ((QStringList{"@", "CAMA <Msg_catalognotset>", "<Msg_regetdevafterset>", "@", "CAMN <Msg_catalognotset>",
                           "<Msg_regetdevafterset>", "@", "CAMD <Msg_catalognotset>", "<Msg_regetdevafterset>"}),
              Shown());
    EXPECT_EQ(1, panel->WaitingCount());
    EXPECT_TRUE(TakeLogRows().isEmpty());

    // Offered again, it stands for the one that waited.
    store->SetSavePath(world.file("save"));
    ASSERT_TRUE(panel->AddUsbDev(1000001, "CAMA"));
    EXPECT_EQ(0, panel->WaitingCount());
    Shown();
    TakeLogRows();
    g_usbLogouts.clear();

    // The same serial in any case: told for USB cameras and drives, silent for network ones.
    const int32_t again = Login("10.0.0.2", "cama");
    struct Refusal {
        std::function<bool()> arrive;
        QStringList shown;
    } refusals[] = {
        {[&] { return panel->AddUsbDev(1000002, "cama"); }, {"@", "<T_morethanOnce> cama"}},
        {[&] { return panel->AddNetDev(201, "cama", again); }, {}},
        {[&] { return panel->AddUDiskDev(100, "Cama", "/media/cam", "", ""); }, {"@", "<T_morethanOnce> Cama"}},
        // A camera without serial matches any free tile's empty serial.
        {[&] { return panel->AddNetDev(202, "", 88); }, {}},
        // A drive without serial is not even looked at.
        {[&] { return panel->AddUDiskDev(101, "", "/media/cam", "", ""); }, {}},
    };
    for (const Refusal &r : refusals) {
        EXPECT_FALSE(r.arrive());
        EXPECT_EQ(r.shown, Shown());
    }
    EXPECT_EQ(std::vector<int>{1000002}, g_usbLogouts);
    EXPECT_TRUE(LoggedOut(again));
    EXPECT_TRUE(TakeLogRows().isEmpty());
}

// USB and linked cameras, which their libraries offer once, wait logged in while no save folder
// is set and are taken in the order they came once one is saved; one that leaves meanwhile, or
// whose login ends, is not, and its login is given back.
TEST_F(Panel, CamerasRefusedForWantOfASaveFolderAreTakenOnceOneIsSaved)
{
    store->SetSavePath(QString());
    Plug(3, "CAMU1");
    Plug(4, "CAMGONE");
    Plug(11, "CAMADB");
    Plug(12, "CAMDROP");
    const int32_t adb = Login("127.0.0.1", "CAMADB");
    const int32_t dropped = Login("127.0.0.2", "CAMDROP");
    EXPECT_FALSE(panel->AddUsbDev(1000001, "CAMU1"));
    EXPECT_FALSE(panel->AddAdbDev(2000001, "CAMADB", adb));
    EXPECT_FALSE(panel->AddUsbDev(1000002, "CAMGONE"));
    EXPECT_FALSE(panel->AddAdbDev(2000002, "CAMDROP", dropped));
    EXPECT_EQ(4, panel->WaitingCount());
    panel->UpdateStorageStatus();  // still no folder
    EXPECT_EQ(4, panel->WaitingCount());

    panel->RemoveDev(1000002);
    EXPECT_EQ(2000002, panel->FindDevIdByLoginId(dropped));
    panel->RemoveDev(2000002);
    EXPECT_TRUE(LoggedOut(dropped));
    EXPECT_TRUE(NetSdkFake_LoginValid(adb)) << "a waiting camera keeps its login";
    EXPECT_TRUE(g_usbLogouts.empty());
    EXPECT_EQ(2, panel->WaitingCount());
    Shown();
    TakeEvents();

    store->SetSavePath(world.file("save"));
    panel->UpdateStorageStatus();
    EXPECT_EQ(0, panel->WaitingCount());
    EXPECT_EQ("CAMU1", Tile(3)->GetDevSerial());
    EXPECT_EQ(adb, Tile(11)->GetLoginId());
    EXPECT_TRUE(Tile(4)->IsFree() && Tile(12)->IsFree());
    EXPECT_EQ((QStringList{"@", "CAMU1 <T_getin>", "@", "CAMADB <T_getin>"}), Shown());
    EXPECT_EQ(QStringList{"DevChanged CAMU1"}, TakeEvents());
    EXPECT_TRUE(NetSdkFake_LoginValid(adb));
    EXPECT_TRUE(g_usbLogouts.empty());
}

TEST_F(Panel, CamerasWithoutAUsableSlotAreLoggedAndDropped)
{
    // The first network camera takes slot 0, the slot of an empty USB port.
    ASSERT_TRUE(panel->AddNetDev(200, "CAMNET", 77));
    Plug(0, "LATE");
    tree.AddDevice("pci0000:00/0000:00:1a.0/usb1/1-1/1-1.1", "OFFDOCK");
    Shown();
    TakeLogRows();

    struct Case {
        std::function<bool()> arrive;
        bool result;
        const char *reason, *serial;
    } cases[] = {
        // The port cannot be found: a drive there is offered again.
        {[&] { return panel->AddUsbDev(1000003, "NOPORT"); }, false, "<T_getusbporterr>", "NOPORT"},
        {[&] { return panel->AddUDiskDev(100, "DRIVE", "/media/none", "", ""); }, false, "<T_getusbporterr>",
         "DRIVE"},
        // Found, but no slot of the dock, or a slot that is taken: a drive is not offered again.
        {[&] { return panel->AddUsbDev(1000004, "OFFDOCK"); }, true, "<Msg_unknownerr>", "OFFDOCK"},
        {[&] { return panel->AddUsbDev(1000005, "LATE"); }, true, "<Msg_unknownerr>", "LATE"},
        {[&] { return panel->AddManualDev(400, "MAN", 99, 0); }, false, "<Msg_unknownerr>", "MAN"},
        {[&] { return panel->AddManualDev(401, "MAN", 99, 20); }, false, "<Msg_unknownerr>", "MAN"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.arrive()) << c.serial;
        EXPECT_EQ((QStringList{"@", c.reason}), Shown()) << c.serial;
        EXPECT_EQ(QStringList{QStringLiteral("<T_devgetin> | %1 %2 | ").arg(c.reason, c.serial)}, TakeLogRows());
    }
    EXPECT_EQ((std::vector<int>{1000003, 1000004, 1000005}), g_usbLogouts);
    EXPECT_EQ(200, Tile(0)->GetDevId()) << "the network camera keeps its slot";
}

TEST_F(Panel, TwentyCamerasFillThePanelAndTheTwentyFirstIsRefused)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(panel->AddNetDev(200 + i, QStringLiteral("NET%1").arg(i), 1000 + i));
    for (int slot = 0; slot < 20; ++slot)
        EXPECT_EQ(200 + slot, Tile(slot)->GetDevId());
    Shown();
    const int32_t extra = Login("10.0.0.9", "NET20");
    EXPECT_FALSE(panel->AddNetDev(220, "NET20", extra));
    EXPECT_FALSE(panel->AddUDiskDev(100, "DRIVE", "/media/cam", "", ""));
    EXPECT_EQ((QStringList{"@", "<Msg_abovemaxdev>", "@", "<Msg_abovemaxdev>"}), Shown());
    EXPECT_TRUE(LoggedOut(extra));
    EXPECT_EQ("<T_connecteddev>:20,<T_curdev>:NET0", panel->CountLine()->text());
}

TEST_F(Panel, LeavingCameraFreesItsTileAndTheCurrentCameraMoves)
{
    Plug(5, "USB5");
    Plug(2, "USB2");
    const int32_t net = Login("10.0.0.3", "NET0");
    ASSERT_TRUE(panel->AddUsbDev(1000005, "USB5"));
    ASSERT_TRUE(panel->AddNetDev(200, "NET0", net));
    ASSERT_TRUE(panel->AddUsbDev(1000002, "USB2"));
    TakeEvents();
    Shown();
    TakeLogRows();

    // Unknown numbers, and 0 (the number of every free tile), change nothing.
    panel->RemoveDev(12345);
    panel->RemoveDev(0);
    EXPECT_TRUE(Shown().isEmpty());
    EXPECT_TRUE(TakeEvents().isEmpty());
    EXPECT_TRUE(TakeLogRows().isEmpty());

    // A click moves the current camera; a free tile takes no click.
    Tile(2)->click();
    EXPECT_EQ(QStringList{"DevChanged USB2"}, TakeEvents());
    EXPECT_EQ("<T_connecteddev>:3,<T_curdev>:USB2", panel->CountLine()->text());
    EXPECT_FALSE(Tile(5)->isChecked());
    Tile(7)->click();
    EXPECT_TRUE(TakeEvents().isEmpty());
    EXPECT_FALSE(Tile(7)->isChecked());

    // The current camera leaves: the lowest remaining slot becomes current.
    panel->RemoveDev(1000002);
    EXPECT_EQ((QStringList{"DevRemoved USB2", "DevChanged NET0"}), TakeEvents());
    EXPECT_EQ((QStringList{"@", "USB2 <T_getout>"}), Shown());
    EXPECT_EQ(QStringList{"<T_devgetin> | <T_dev> USB2 <T_getout> | "}, TakeLogRows());
    EXPECT_TRUE(Tile(2)->IsFree());
    EXPECT_EQ(VkDeviceItem::kFree, Tile(2)->GetDevFrom());
    EXPECT_FALSE(Tile(2)->isCheckable());
    EXPECT_TRUE(Tile(0)->isChecked());
    EXPECT_EQ("<T_connecteddev>:2,<T_curdev>:NET0", panel->CountLine()->text());

    // Another camera leaves: the current one stays; a network login is given back.
    panel->RemoveDev(200);
    EXPECT_EQ((QStringList{"DevRemoved NET0", "DevChanged USB5"}), TakeEvents());
    EXPECT_TRUE(LoggedOut(net));
    panel->RemoveDev(1000005);
    EXPECT_EQ((QStringList{"DevRemoved USB5", "DevChanged null"}), TakeEvents());
    EXPECT_EQ(nullptr, panel->CurrentDevice());
    EXPECT_EQ("<T_connecteddev>:0", panel->CountLine()->text());
    EXPECT_TRUE(g_usbLogouts.empty()) << "a USB camera that leaves is gone already";
}

TEST_F(Panel, DisconnectedLoginFindsItsCameraOrIsGivenBack)
{
    const int32_t held = Login("10.0.0.4", "NETA");
    const int32_t stray = Login("10.0.0.5", "NETB");
    ASSERT_TRUE(panel->AddNetDev(203, "NETA", held));
    EXPECT_EQ(203, panel->FindDevIdByLoginId(held));
    EXPECT_EQ(-1, panel->FindDevIdByLoginId(stray));
    EXPECT_TRUE(LoggedOut(stray));
    EXPECT_TRUE(NetSdkFake_LoginValid(held));
}

TEST_F(Panel, DrivesAreTracedToTheirPortAndKeepModelAndVersion)
{
    tree.AddDisk(tree.AddDevice(DockPortPath(9), "DISKSN"), "sdb", "8:16", "8:17");
    world.write("mountinfo", "30 28 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "41 28 8:17 / /media/cam rw - vfat /dev/sdb1 rw\n");
    Bind("DISKSN");
    ASSERT_TRUE(panel->AddUDiskDev(100, "DISKSN", "/media/cam", "DSJ-W3", "V1.2"));
    VkDeviceItem *t = Tile(9);
    EXPECT_EQ(VkDeviceItem::kFromDisk, t->GetDevFrom());
    EXPECT_EQ("/media/cam", t->GetDisk());
    EXPECT_EQ("DSJ-W3", t->GetProductType());
    EXPECT_EQ("V1.2", t->GetDevVersion());
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 1; }));
    EXPECT_EQ("DISKSN 2 0 /media/cam 0", HeldPasses().first());
}

TEST_F(Panel, ManualAddLogsInOffTheGuiThreadAndTakesTheChosenSlot)
{
    ASSERT_EQ(0, NetSdkFake_Configure(R"({"address": "10.1.1.5", "serial": "NETMAN"})"));
    NetSdkFake_SetSleeper([](unsigned) {});
    ASSERT_TRUE(panel->AddManualDev(401, "M401", 91, 2));
    ASSERT_TRUE(panel->AddManualDev(400, "M400", 92, 5));

    AnswerModal<VkDevInfoEdit>([](VkDevInfoEdit *d) {
        d->IpEdit()->setText("10.1.1.5");
        d->PortEdit()->setText("37777");
        QTest::mouseClick(d->OkButton(), Qt::LeftButton);
    });
    panel->AddDevByManul(7);
    ASSERT_TRUE(WaitUntil([this] { return !Tile(7)->IsFree(); }));
    EXPECT_EQ(402, Tile(7)->GetDevId());
    EXPECT_EQ("NETMAN", Tile(7)->GetDevSerial());
    EXPECT_TRUE(NetSdkFake_LoginValid(Tile(7)->GetLoginId()));
    EXPECT_EQ("10.1.1.5", g_AddDevDlgText1);
    EXPECT_EQ("37777", g_AddDevDlgText2);

    // Nobody at the address: the thread's message in a box, no tile.
    bool told = false;
    AnswerModal<VkDevInfoEdit>([](VkDevInfoEdit *d) {
        d->IpEdit()->setText("10.1.1.6");
        QTest::mouseClick(d->OkButton(), Qt::LeftButton);
    });
    AnswerModal<VkMessageBox>([&told](VkMessageBox *b) {
        told = true;
        QTest::mouseClick(b->GetOkButton(), Qt::LeftButton);
    });
    panel->AddDevByManul(8);
    ASSERT_TRUE(WaitUntil([&told] { return told; }));
    EXPECT_TRUE(Tile(8)->IsFree());

    // A cancelled dialog starts nothing.
    ASSERT_TRUE(g_AddDevThread.wait(10000));
    const int logins = NetSdkFake_CallCount("CLIENT_Login");
    AnswerModal<VkDevInfoEdit>([](VkDevInfoEdit *d) { d->OnBtnCancel(); });
    panel->AddDevByManul(9);
    EXPECT_FALSE(IsAddDevThreadRunning());
    EXPECT_EQ(logins, NetSdkFake_CallCount("CLIENT_Login"));
    NetSdkFake_SetSleeper(nullptr);

    // After a log-out the next user's dialog opens empty.
    panel->EndSession();
    VkDevInfoEdit next(panel.get(), "title");
    next.show();
    EXPECT_TRUE(next.IpEdit()->text().isEmpty());
    EXPECT_TRUE(next.PortEdit()->text().isEmpty());
}

TEST_F(Panel, CollectionQueriesForTheCollectorsAndTheWindow)
{
    Plug(3, "USB3");
    Bind("USB3");
    Bind("NETB", "P2");
    ASSERT_TRUE(panel->AddUsbDev(1000003, "USB3"));
    ASSERT_TRUE(panel->AddNetDev(200, "NETB", 71));  // slot 0
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 2; }));
    VkFileLoaderProbe::SetSizes(*Tile(3)->Collector(), 5000, 1500);
    VkFileLoaderProbe::SetSizes(*Tile(0)->Collector(), 700, 200);
    VkFileLoaderProbe::SetSizes(*Tile(1)->Collector(), 999, 0);  // a free tile counts nothing
    EXPECT_EQ(4000u, GetPendingCollectSize());
    EXPECT_TRUE(VkDevicePanel::HasCollectingDev());

    struct Case {
        int slot;
        VkDeviceItem *asking;
        bool collecting;
    } cases[] = {
        {3, Tile(0), true}, {0, Tile(3), true}, {3, Tile(3), false}, {1, Tile(3), false},
        {-1, Tile(3), false}, {20, Tile(3), false}, {3, nullptr, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.collecting, IsDevCollecting(c.slot, c.asking)) << c.slot;
    EXPECT_TRUE(HasDevId(200));
    EXPECT_FALSE(HasDevId(201));

    panel->RemoveDev(1000003);
    panel->RemoveDev(200);
    ASSERT_TRUE(WaitUntil([] {
        TakePendingLog();  // no log writer runs here
        return !VkDevicePanel::HasCollectingDev();
    }));
    EXPECT_FALSE(IsDevCollecting(3, Tile(0)));
    EXPECT_EQ(0u, GetPendingCollectSize());
    AddLog("T", "queued", "");
    EXPECT_TRUE(VkDevicePanel::HasCollectingDev()) << "unwritten log rows keep the station busy";
}

TEST_F(Panel, SettingsDialogOpensForABoundUsbCameraAndClosesWhenItLeaves)
{
    Plug(4, "DSJ4");
    ASSERT_TRUE(panel->AddUsbDev(1000004, "DSJ4"));
    VkDsjConfig *dlg = panel->DsjConfig();
    panel->OnDsjConfig(4);
    EXPECT_FALSE(dlg->isVisible()) << "no officer: no dialog";
    EXPECT_EQ(1000004, dlg->GetDevId());
    EXPECT_EQ(4, dlg->GetIndex());

    Bind("DSJ4");
    Tile(4)->StartCollect();
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 1; }));
    VkFileLoaderProbe::SetModel(*Tile(4)->Collector(), "V0.0.2.4", "DSJ-W5");
    panel->OnDsjConfig(4);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(2, dlg->GetCapability());

    // A serial read from the camera is not shown to the next user after a log-out.
    dlg->SerialEdit()->setText("SN0000000000004");
    dlg->OnBtnClose();
    panel->OnDsjConfig(4);
    EXPECT_EQ("SN0000000000004", dlg->SerialEdit()->text()) << "the same user sees it again";
    dlg->OnBtnClose();
    panel->EndSession();
    panel->OnDsjConfig(4);
    EXPECT_TRUE(dlg->SerialEdit()->text().isEmpty());

    panel->RemoveDev(1000004);
    EXPECT_FALSE(dlg->isVisible());
}

} // namespace
