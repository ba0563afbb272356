// The device tile: its face per state, its menu, officer binding, the priority slot, the
// collector's events and the upgrade banner.
#include "PanelTestEnv.h"
#include "VkBindPolice.h"
#include "VkDevUpgradeNotice.h"
#include "VkMessageBox.h"
#include "VkSliderBar.h"
#include "VkTreeWidget.h"

#include <QAction>
#include <QImage>
#include <QTest>

namespace {

// One plain colour per skin file, so a grabbed tile tells which one it drew.
const struct {
    const char *file;
    QRgb colour;
} kFaces[] = {
    {"VkDevPanel_DevOfflineNew.png", 0xFF101010},       {"VkDevPanel_DevOnline_Rqv.png", 0xFF202020},
    {"VkDevPanel_DevSelected_Rqv.png", 0xFF303030},     {"VkDevPanel_DevOnline_Dsj.png", 0xFF404040},
    {"VkDevPanel_DevSelected_Dsj.png", 0xFF505050},     {"VkDevPanel_DevOfflineNewPri.png", 0xFF606060},
    {"VkDevPanel_DevOnline_RqvPri.png", 0xFF707070},    {"VkDevPanel_DevSelected_RqvPri.png", 0xFF808080},
    {"VkDevPanel_DevOnline_DsjPri.png", 0xFF909090},    {"VkDevPanel_DevSelected_DsjPri.png", 0xFFA0A0A0},
    {"VkDevPanel_PriorityChecked.png", 0xFFE8A317},
};

// A name missing from the table gives 0, which no entry uses since each colour has alpha 0xFF, so
// a misspelt file name can't be mistaken for a real face.
QRgb faceOf(const char *file)
{
    for (const auto &f : kFaces)
        if (qstrcmp(f.file, file) == 0)
            return f.colour;
    return 0;
}

QStringList texts(const QList<QAction *> &actions)
{
    QStringList out;
    for (QAction *a : actions)
        out << a->text();
    return out;
}

// Fixture for one tile, slot 3. It writes a skin of one-colour pictures and points the panel at
// it, so the tests can tell the drawn picture from a single pixel. It also adds two users with one
// right each, for the binding test.
class DeviceTile : public PanelFixture {
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        // The trailing slash is needed because file names are appended to this string directly.
        const QString skin = world.file("skin") + "/";
        QDir().mkpath(skin);
        for (const auto &f : kFaces) {
            // PNG is lossless and the picture is filled evenly, so the colour read back from the
            // tile equals the table value exactly.
            QImage img(22, 15, QImage::Format_ARGB32);
            img.fill(QColor::fromRgba(f.colour));
            ASSERT_TRUE(img.save(skin + f.file));
        }
        panel->SetSkinPath(skin);
        // Slots count from 0 but priority ports from 1, so this tile is the priority one when the
        // stored port is 4.
        tile = PanelFixture::Tile(3);
        store->SetUserProperty(VkSessionMgr::VkUserProperty("Binder", "pw1", VkSessionMgr::RightBindDev));
        store->SetUserProperty(VkSessionMgr::VkUserProperty("Viewer", "pw2", VkSessionMgr::RightLogMgr));
    }
    // Renders the tile off screen and samples one point near its corner. As the pictures are
    // uniform, the exact point doesn't matter as long as the face covers it.
    QRgb Face() const { return tile->grab().toImage().pixel(3, 3); }

    VkDeviceItem *tile = nullptr;
};

TEST_F(DeviceTile, FaceFollowsStateKindSelectionAndPriority)
{
    // The kinds only choose which setter the loop calls. Usb and Disk share the Dsj pictures, Net
    // has the Rqv ones, and Free has no selected face.
    enum { Free, Net, Usb, Disk };
    struct Case {
        int kind;
        bool checked, priority;
        const char *face;
    } cases[] = {
        {Free, false, false, "VkDevPanel_DevOfflineNew.png"},
        {Free, false, true, "VkDevPanel_DevOfflineNewPri.png"},
        {Net, false, false, "VkDevPanel_DevOnline_Rqv.png"},
        {Net, true, false, "VkDevPanel_DevSelected_Rqv.png"},
        {Usb, false, false, "VkDevPanel_DevOnline_Dsj.png"},
        {Usb, true, false, "VkDevPanel_DevSelected_Dsj.png"},
        {Disk, false, false, "VkDevPanel_DevOnline_Dsj.png"},
        {Disk, true, true, "VkDevPanel_DevSelected_DsjPri.png"},
        {Net, false, true, "VkDevPanel_DevOnline_RqvPri.png"},
        {Net, true, true, "VkDevPanel_DevSelected_RqvPri.png"},
        {Usb, false, true, "VkDevPanel_DevOnline_DsjPri.png"},
    };
    for (const Case &c : cases) {
        // The same tile serves all rows, so the camera of the row before must go first. The
        // priority port lives in the store and not in the tile, so it is written for each row too,
        // with 0 for none.
        tile->Reset();
        store->SetPriorityPort(c.priority ? 4 : 0);
        if (c.kind == Net)
            tile->SetNetDev(200, "CAM", 5);
        else if (c.kind == Usb)
            tile->SetUsbDev(1000001, "CAM");
        else if (c.kind == Disk)
            tile->SetUDiskDev(100, "CAM", "/media/cam", "", "");
        // Must follow the attach call: the tile is checkable only while it holds a camera, and Qt
        // ignores setChecked on a button that isn't checkable.
        tile->setChecked(c.checked);
        EXPECT_EQ(faceOf(c.face), Face()) << c.face;
        EXPECT_EQ(c.kind != Free, tile->isCheckable());
    }
}

// Takes one tile through its states and asks for the menu anew in each. Collection runs on another
// thread, so each state is waited for before the menu is compared; without the waits the list
// could still be that of the state before.
TEST_F(DeviceTile, MenuOffersWhatTheTileCanDoNow)
{
    const QString prio = "<T_collectprior>";
    EXPECT_EQ((QStringList{prio, "<T_AddDev>"}), texts(tile->MenuActions()));
    EXPECT_TRUE(tile->MenuActions().first()->icon().isNull());

    // An unbound USB camera: the bind button instead of collection.
    tile->SetUsbDev(1000001, "CAM3");
    tile->StartCollect();
    EXPECT_FALSE(tile->BindButton()->isHidden());
    EXPECT_EQ(QStringList{prio}, texts(tile->MenuActions()));

    Bind("CAM3");
    tile->StartCollect();
    EXPECT_TRUE(tile->BindButton()->isHidden());
    ASSERT_TRUE(WaitUntil([this] { return tile->IsCollecting(); }));
    EXPECT_EQ((QStringList{prio, "<T_DSJConfig>", "<T_StopCollect>"}), texts(tile->MenuActions()));

    // Stop turns into resume, resume collects again.
    tile->OnStop();
    ASSERT_TRUE(WaitUntil([this] { return !tile->IsCollecting(); }));
    // Unbinding is offered only while nothing is being collected: it appears here after the stop
    // and is gone again once collection resumes.
    EXPECT_EQ((QStringList{prio, "<T_DSJConfig>", "<T_unbindpoliceman>", "<T_ResumeCollect>"}),
              texts(tile->MenuActions()));
    tile->OnStop();
    ASSERT_TRUE(WaitUntil([this] { return tile->IsCollecting(); }));
    EXPECT_EQ((QStringList{prio, "<T_DSJConfig>", "<T_StopCollect>"}), texts(tile->MenuActions()));
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 2; }));
    EXPECT_EQ("CAM3 3 0  1000001", HeldPasses().last());

    // After the camera left the entries are gone.
    tile->Reset();
    // The collector may still be winding down after Reset. Waiting for its thread to stop keeps
    // the old pass from overlapping the one started for NET3 below.
    ASSERT_TRUE(WaitUntil([this] { return !tile->Collector()->isRunning(); }));
    EXPECT_EQ((QStringList{prio, "<T_AddDev>"}), texts(tile->MenuActions()));

    // A network camera whose pass is over offers unbinding, never the settings.
    Bind("NET3", "P2");
    tile->SetNetDev(200, "NET3", 5);
    tile->StartCollect();
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 3; }));
    // Lets the held pass end by itself instead of stopping it. That is why the menu below has no
    // resume entry, unlike the one after OnStop.
    g_heldGate.release();
    ASSERT_TRUE(WaitUntil([this] { return !tile->IsCollecting(); }));
    EXPECT_EQ((QStringList{prio, "<T_unbindpoliceman>"}), texts(tile->MenuActions()));

    store->SetPriorityPort(4);
    EXPECT_FALSE(tile->MenuActions().first()->icon().isNull()) << "the priority tile's entry is marked";
}

TEST_F(DeviceTile, PriorityEntryMovesOrClearsThePrioritySlot)
{
    int changed = 0;
    // Every tile is connected, not just the pressed ones, so the total shows one signal per press.
    // When the slot moves from 3 to 9, a second signal from the tile losing it would push the
    // count past 5.
    for (VkDeviceItem *t : GetDevMap())
        QObject::connect(t, &VkDeviceItem::PriorityPortChanged, [&changed] { ++changed; });
    // Rows build on each other: pressing slot 3 stores port 4, slot 9 takes over with port 10, and
    // pressing 9 again clears it to 0. Slot 0 then gives port 1, which shows that the first slot
    // isn't confused with "none".
    struct Step {
        int slot, priorityPort;
    } steps[] = {{3, 4}, {9, 10}, {9, 0}, {0, 1}, {0, 0}};
    for (const Step &s : steps) {
        PanelFixture::Tile(s.slot)->OnPriorityPort();
        EXPECT_EQ(s.priorityPort, store->GetPriorityPort()) << s.slot;
        EXPECT_EQ(s.priorityPort == s.slot + 1, PanelFixture::Tile(s.slot)->IsPriorityTile());
    }
    EXPECT_EQ(5, changed);
}

TEST_F(DeviceTile, BindingNeedsTheRightAndBindsOnlyTheCameraItWasAskedFor)
{
    PoliceInfo officer;
    officer.policeId = "P9";
    officer.policeName = "Nine";
    store->AddPolice(officer);
    tile->SetUsbDev(1000001, "CAM3");
    tile->StartCollect();

    // Without the right: told, nothing changes.
    store->SetCurrentUser("Viewer", "pw2");
    bool told = false;
    // The answer has to be arranged before the click, because the box is modal and the click
    // returns only once it is closed. The flag proves that the box really came up.
    AnswerModal<VkMessageBox>([&told](VkMessageBox *b) {
        told = true;
        QTest::mouseClick(b->GetOkButton(), Qt::LeftButton);
    });
    tile->BindButton()->click();
    EXPECT_TRUE(told);
    EXPECT_EQ("", store->GetPoliceByDev("CAM3").policeId);

    // The camera leaves and another takes the slot while the dialog is open: nobody is bound.
    store->SetCurrentUser("Binder", "pw1");
    // Swaps the camera from inside the open dialog, then binds as if nothing had happened. The
    // dialog was asked for CAM3 while the tile now holds OTHER, so neither may get the officer and
    // no pass may start.
    AnswerModal<VkBindPolice>([this](VkBindPolice *d) {
        tile->Reset();
        tile->SetUsbDev(1000002, "OTHER");
        QTest::mouseClick(d->Tree()->GetFirstItem()->GetCheckBox(), Qt::LeftButton);
        QTest::mouseClick(d->BindButton(), Qt::LeftButton);
    });
    tile->OnBindPolice();
    EXPECT_EQ("", store->GetPoliceByDev("CAM3").policeId);
    EXPECT_EQ("", store->GetPoliceByDev("OTHER").policeId);
    EXPECT_TRUE(HeldPasses().isEmpty());

    // Bound: collected at once.
    TakeLogRows();
    // The tile still holds OTHER from the swap above, so this binding is for that camera. No
    // StartCollect follows: the pass awaited below comes from the binding itself.
    AnswerModal<VkBindPolice>([](VkBindPolice *d) {
        QTest::mouseClick(d->Tree()->GetFirstItem()->GetCheckBox(), Qt::LeftButton);
        QTest::mouseClick(d->BindButton(), Qt::LeftButton);
    });
    tile->OnBindPolice();
    EXPECT_EQ("P9", store->GetPoliceByDev("OTHER").policeId);
    EXPECT_EQ("P9", tile->GetPoliceId());
    EXPECT_EQ("Nine", tile->GetPoliceName());
    EXPECT_TRUE(tile->BindButton()->isHidden());
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 1; }));

    // Unbinding hides the bar, shows the button and starts nothing.
    tile->OnStop();
    ASSERT_TRUE(WaitUntil([this] { return !tile->IsCollecting(); }));
    // Shown by hand so that the hidden check below proves that unbinding hides the bar, whatever
    // the stop left behind.
    tile->ProgressBar()->show();
    tile->OnUnbindDev();
    EXPECT_EQ("", store->GetPoliceByDev("OTHER").policeId);
    EXPECT_EQ("", tile->GetPoliceId());
    EXPECT_TRUE(tile->ProgressBar()->isHidden());
    EXPECT_FALSE(tile->BindButton()->isHidden());
    // That nothing starts can't be waited for, so a wrongly started pass gets a moment to show up.
    // The one entry counted is from the binding.
    QThread::msleep(50);
    EXPECT_EQ(1, HeldPasses().size());
    // Both are in the operation log, under the user who did them.
    EXPECT_EQ(TakeLogRows().filter("policeman>"),
              (QStringList{"<T_bindpoliceman> | <T_dev> OTHER Nine(P9) | Binder",
                           "<T_unbindpoliceman> | <T_dev> OTHER Nine(P9) | Binder"}));
}

TEST_F(DeviceTile, CollectorEventsDriveTheProgressBar)
{
    Bind("CAM3");
    tile->SetUsbDev(1000001, "CAM3");
    tile->StartCollect();
    ASSERT_TRUE(WaitUntil([] { return HeldPasses().size() == 1; }));
    VkFileLoader &loader = *tile->Collector();
    VkSliderBar *bar = tile->ProgressBar();
    // The first five fields are the event, the rest the expected state, which carries over from
    // row to row. Kind 3 sets visibility, range and value; kind 2 only the value, so its 0 maximum
    // leaves 100 in place; kind 1 takes the maximum 50 but not the value 7. Kind 5 switches
    // listing on at 0 of 100 and off at 100 of 100, and kind 0 hides the bar but keeps 50 and 42.
    struct Step {
        qint32 min, max, value;
        bool showBar;
        qint32 kind;
        bool visible;
        int rangeMax, shown;
        bool listing;
    } steps[] = {
        {0, 100, 0, true, 3, true, 100, 0, false},
        {0, 0, 42, false, 2, true, 100, 42, false},
        {0, 100, 0, true, 5, true, 100, 42, true},
        {0, 100, 100, true, 5, true, 100, 42, false},
        {0, 100, 0, true, 4, true, 100, 42, false},
        {0, 50, 7, false, 1, true, 50, 42, false},
        {0, 100, 9, false, 0, false, 50, 42, false},
        {0, 100, 9, true, 9, false, 50, 42, false},  // unknown kinds change nothing
        {0, 80, 5, false, 3, false, 80, 5, false},
    };
    for (const Step &s : steps) {
        VkFileLoaderProbe::Post(loader, s.min, s.max, s.value, s.showBar, s.kind);
        // Delivers the posted event at once and only this event type, so the checks need no
        // waiting and no other pending event of the tile runs in between.
        QCoreApplication::sendPostedEvents(tile, VKLoaderEvent::kType);
        EXPECT_EQ(s.visible, !bar->isHidden()) << s.kind;
        EXPECT_EQ(s.rangeMax, bar->GetMaximum()) << s.kind;
        EXPECT_EQ(s.shown, bar->GetValue()) << s.kind;
        EXPECT_EQ(s.listing, tile->IsListing()) << s.kind;
    }
    // A free tile never shows the bar.
    tile->Reset();
    // The same event as the table's first row, which did show the bar while a camera was attached.
    VkFileLoaderProbe::Post(loader, 0, 100, 0, true, 3);
    QCoreApplication::sendPostedEvents(tile, VKLoaderEvent::kType);
    EXPECT_TRUE(bar->isHidden());
}

TEST_F(DeviceTile, UpgradeBannerAndMarkOnlyWhileACameraIsAttached)
{
    VkDevUpgradeNotice *notice = tile->UpgradeNotice();
    emit tile->OnUpgradeNotice(true);
    tile->SetUpgrading(true);
    EXPECT_TRUE(notice->isHidden());
    EXPECT_FALSE(tile->IsUpgrading());

    tile->SetUDiskDev(100, "DISK", "/media/cam", "DSJ-W3", "V2");
    // The failure text is set first so that the upgrade notice has to replace it. The block
    // further down does it in the opposite order: the later message wins both times.
    notice->SetCollectFailed(true);
    emit tile->OnUpgradeNotice(true);
    tile->SetUpgrading(true);
    EXPECT_FALSE(notice->isHidden());
    EXPECT_EQ("<Msg_devupgrading>", notice->Text());
    EXPECT_EQ(QRect(15, 82, 200, 30), notice->geometry());
    EXPECT_TRUE(tile->IsUpgrading());
    emit tile->OnUpgradeNotice(false);
    EXPECT_TRUE(notice->isHidden());

    emit tile->OnUpgradeNotice(true);
    notice->SetCollectFailed(true);
    EXPECT_EQ("<T_collectfilefailed>", notice->Text());
    // The failure flag and the upgrading mark are both still set here, so Reset itself has to
    // clear them along with the banner.
    tile->Reset();
    EXPECT_TRUE(notice->isHidden());
    EXPECT_FALSE(notice->IsCollectFailed());
    EXPECT_FALSE(tile->IsUpgrading());
    EXPECT_EQ("", tile->GetProductType());
}

} // namespace
