// The panel's face: messages routed by their content, the alarm bits with sound and light,
// the storage line, and the layout and painting of the panel.
#include "PanelTestEnv.h"
#include "VkSliderBar.h"
#include "VkStorage.h"

namespace {

using PanelFace = PanelFixture;

// The steps run on one panel and build on each other, so their order matters. Types 1 to 4 raise
// bits 1, 2, 4 and 8, and 5, 7 and 8 clear bits 1, 4 and 8. A raise from 2 with type 3 gives 6,
// and type 7 brings it back to 2. AlarmStoped comes only when a clearing event leaves no bit set,
// so the cancel row expects none.
TEST_F(PanelFace, AlarmBitsFollowTheAlarmEvents)
{
    struct Step {
        int type;  // 0: the user cancels
        int flags;
        QStringList shown;
        QStringList events;
        // The bits the message area blinks for. They equal the flags except after a cancel, which
        // darkens the light while bit 8 stays set. The next alarm event, here type 6, lights it
        // again with 8.
        int light;
    } steps[] = {
        {1, 1, {"@", "AlarmPatform<T_patformoff>"}, {"AlarmStarted"}, 1},
        {5, 0, {"@", "<T_patformon>"}, {"AlarmStoped"}, 0},
        {1, 1, {"@", "AlarmPatform<T_patformoff>"}, {"AlarmStarted"}, 1},
        {2, 3, {"@", "AlarmCloud<T_CloudOff>"}, {"AlarmStarted"}, 3},
        {5, 2, {"@", "<T_patformon>"}, {}, 2},  // the cloud still blinks
        {3, 6, {}, {"AlarmStarted"}, 6},
        {7, 2, {}, {}, 2},
        {9, 2, {}, {}, 2},  // no such alarm
        {4, 10, {}, {"AlarmStarted"}, 10},
        {0, 8, {}, {}, 0},  // a cancel keeps only the storage-lost bit
        {6, 8, {"@", "<T_CloudOn>"}, {}, 8},
        {8, 0, {}, {"AlarmStoped"}, 0},
    };
    for (const Step &s : steps) {
        if (s.type == 0)
            panel->OnCancelAlarm();
        else
            panel->OnAlarm(s.type);
        EXPECT_EQ(s.flags, GetAlarmFlags()) << s.type;
        // Shown() and TakeEvents() hand out only what was added since their last call, so a step
        // that expects empty lists proves that it added nothing.
        EXPECT_EQ(s.shown, Shown()) << s.type;
        EXPECT_EQ(s.events, TakeEvents()) << s.type;
        EXPECT_EQ(s.light, panel->MessageArea()->GetAlarmBits()) << s.type;
        EXPECT_EQ(s.light != 0, panel->MessageArea()->IsBlinking()) << s.type;
    }
}

// Storage alarms arrive as text, and DealMsg picks the bit by content: the lost text sets 8, the
// found text clears it, and other text after "AlarmStorage" sets 4. Lost and found are shown and
// logged only when they change bit 8, so the repeated rows expect nothing. The found line is shown
// without its "AlarmStorage" prefix.
TEST_F(PanelFace, StorageMessagesRaiseAndClearTheirAlarmOnce)
{
    struct Step {
        QString message;
        int flags;
        QStringList shown;
        QStringList log;
    } steps[] = {
        {"AlarmStorage /save <Msg_AlarmStorageLost>", 8, {"@", "AlarmStorage /save <Msg_AlarmStorageLost>"},
         {"<T_Alarm> | <Msg_AlarmStorageLost> | "}},
        {"AlarmStorage /save <Msg_AlarmStorageLost>", 8, {}, {}},  // told once
        {"AlarmStorage <Msg_AlarmStorageFound>", 0, {"@", "<Msg_AlarmStorageFound>"},
         {"<T_Alarm> | <Msg_AlarmStorageFound> | "}},
        {"AlarmStorage <Msg_AlarmStorageFound>", 0, {}, {}},  // nothing was lost
        {"AlarmStorage disk nearly full", 4, {"@", "AlarmStorage disk nearly full"}, {}},
    };
    for (const Step &s : steps) {
        panel->DealMsg(s.message);
        EXPECT_EQ(s.flags, GetAlarmFlags()) << s.message;
        EXPECT_EQ(s.shown, Shown()) << s.message;
        EXPECT_EQ(s.log, TakeLogRows()) << s.message;
    }
    // The last row leaves bit 4 set. A cancel drops it, as it keeps only bit 8.
    panel->OnCancelAlarm();
}

// A message is split at its semicolon only when it equals the "Msg_cantdelfile" text and holds
// exactly one: "x;y" fails the first condition, "a;b;c" the second. In language 1 a collection
// failure is also broken before its failure text, and the file name keeps its trailing space.
TEST_F(PanelFace, OtherMessagesAreShownWithATimeLineOrSplit)
{
    struct Case {
        QString cantDelete;  // the text of "Msg_cantdelfile"
        int language;
        QString message;
        QStringList shown;
    } cases[] = {
        {"gone;delete by hand", 0, "gone;delete by hand", {"@", "gone", "delete by hand"}},
        {"gone;", 0, "gone;", {"@", "gone", ""}},
        {"gone", 0, "gone", {"@", "gone"}},
        {"a;b;c", 0, "a;b;c", {"@", "a;b;c"}},
        {"a;b", 0, "x;y", {"@", "x;y"}},
        {"a;b", 1, "CAM7/20240501/1.dav <T_collectfailed>", {"@", "CAM7/20240501/1.dav ", "<T_collectfailed>"}},
        {"a;b", 0, "CAM7/20240501/1.dav <T_collectfailed>", {"@", "CAM7/20240501/1.dav <T_collectfailed>"}},
        {"a;b", 1, "plain", {"@", "plain"}},
    };
    for (const Case &c : cases) {
        WriteNamedTexts(world, {{"Msg_cantdelfile", c.cantDelete}});
        store->SetLanguage(c.language);
        panel->DealMsg(c.message);
        EXPECT_EQ(c.shown, Shown()) << c.message << " " << c.language;
    }
    EXPECT_EQ(0, GetAlarmFlags());
    store->SetLanguage(0);
}

// Gives each known path a device of its own, so the two save folders count as two volumes and
// their sizes add up. An unlisted path has no device and reads as zero bytes.
class FixedSpace : public VkSpaceSource {
public:
    QMap<QString, QPair<quint64, quint64>> volumes;  // path -> total, free
    QList<Volume> DataVolumes() const override { return {}; }
    QString DeviceOf(const QString &path) const override { return volumes.contains(path) ? path : QString(); }
    bool Space(const QString &path, quint64 &total, quint64 &available) const override
    {
        total = volumes.value(path).first;
        available = volumes.value(path).second;
        return true;
    }
};

// Sizes are summed over the save folders and cut to whole gigabytes. One byte short of 1024 GB
// therefore shows as 1023G in red, while 1000 + 24 = 1024 GB is no longer below the limit and
// stays plain.
TEST_F(PanelFace, StorageLineShowsWholeGigabytesAndFreeSpaceInRedBelowATerabyte)
{
    const quint64 GB = quint64(1) << 30;
    auto space = std::make_shared<FixedSpace>();
    SetSpaceSource(space);
    const QString colon(QChar(0xFF1A)), comma(QChar(0xFF0C));
    struct Case {
        quint64 totalA, freeA, totalB, freeB;
        QString line;
    } cases[] = {
        {4000 * GB, 1023 * GB + GB - 1, 0, 0,
         "<T_storageTotal>" + colon + "4000G" + comma + "<a  style=\"color:#FF0000\"><T_storageFree>" + colon + "1023G</a>"},
        {3000 * GB, 1000 * GB, 1000 * GB, 24 * GB,
         "<T_storageTotal>" + colon + "4000G" + comma + "<T_storageFree>" + colon + "1024G"},
        {0, 0, 0, 0,
         "<T_storageTotal>" + colon + "0G" + comma + "<a  style=\"color:#FF0000\"><T_storageFree>" + colon + "0G</a>"},
    };
    for (const Case &c : cases) {
        space->volumes = {{"/a", {c.totalA, c.freeA}}, {"/b", {c.totalB, c.freeB}}};
        store->SetSavePath("/a;/b");
        panel->UpdateStorageStatus();
        EXPECT_EQ(c.line, panel->StorageLine()->text());
    }
    SetSpaceSource(nullptr);
}

// Each tile is centred in its cell and then moved 10 pixels right. At width 1400 the cell is 285
// wide and the tile 220, so x = (285 - 220) / 2 + 10 = 42. Twenty tiles make five rows, so the
// grid height is 5 * 192 = 960. That fits into 1000, and the scroll bar stays hidden.
TEST_F(PanelFace, TilesFillAGridOfFourColumnsBesideTheMessageArea)
{
    struct Case {
        int w, h;
        QRect first, last;
        int grid;
    } cases[] = {
        {1140, 786, QRect(12, 2, 215, 145), QRect(3 * 220 + 12, 4 * 150 + 2, 215, 145), 750},
        {1400, 1000, QRect(42, 21, 220, 150), QRect(3 * 285 + 42, 4 * 192 + 21, 220, 150), 960},
    };
    for (const Case &c : cases) {
        panel->resize(c.w, c.h);
        EXPECT_EQ(c.first, Tile(0)->geometry()) << c.w;
        EXPECT_EQ(c.last, Tile(19)->geometry()) << c.w;
        EXPECT_EQ(c.grid, panel->GridHeight());
        EXPECT_EQ(QRect(c.w - 235, 13, 215, c.h - 62), panel->MessageArea()->geometry());
        EXPECT_EQ(QRect(20, c.h - 24, c.w / 2, 24), panel->CountLine()->geometry());
        EXPECT_EQ(QRect(c.w - 285, c.h - 24, 285, 24), panel->StorageLine()->geometry());
        EXPECT_EQ(QRect(c.w - 7, 0, 6, c.h), panel->ScrollBar()->geometry());
        EXPECT_TRUE(panel->ScrollBar()->isHidden());
        EXPECT_EQ(c.grid, panel->ScrollBar()->GetMaximum());
        EXPECT_EQ(c.h, panel->ScrollBar()->GetValue());
    }

    // The panel still has the last case's size, 1400 by 1000, which the sample points rely on. x =
    // 5 lies left of the count line, so only the panel's own painting is probed.
    const QImage face = panel->grab().toImage();
    EXPECT_EQ(QColor(225, 228, 233), face.pixelColor(5, 5));
    EXPECT_EQ(QColor(193, 194, 196), face.pixelColor(5, 1000 - 10));
    EXPECT_EQ(QColor(Qt::white), face.pixelColor(5, 1000 - 29));
}

} // namespace
