// The thumbnail panel: pictures are their own thumbnail, files without pictures get none, the
// BMP writer of decoded pictures, the grid and the select-all box follow the tiles, removal shifts like the list.
#include "FilesEnv.h"
#include "VkButtons.h"
#include "VkThumbnailPanel.h"

#include <QImage>
#include <QTest>

namespace {

class ThumbnailTest : public FilesEnv {
protected:
    FileRecord Record(const QString &path, const QString &name, int type)
    {
        FileRecord r;
        r.FilePath = path;
        r.FileName = name;
        r.RecordType = quint8(type);
        return r;
    }
};

TEST_F(ThumbnailTest, TilesGetTheirPictures)
{
    QDir().mkpath(world.file("Snapshot"));
    QImage pic(320, 240, QImage::Format_RGB32);
    pic.fill(Qt::red);
    ASSERT_TRUE(pic.save(world.file("shot.jpg"), "JPG"));
    const QString junk = MakeFile("D/junk.dav");
    QFile stale(world.file("Snapshot/old.bmp"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();

    VkThumbnailPanel panel(nullptr);
    panel.resize(1100, 600);
    panel.AddItem(Record(world.file("shot.jpg"), "shot.jpg", 9), 0);
    panel.AddItem(Record(junk, "junk.dav", 0), 0);
    panel.AddItem(Record(world.file("none.dav"), "none.dav", 0), 0);
    panel.show();
    panel.ArrangeItems();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.Item(0)->HasThumbnail(); }, 20000));
    g_ThumbnailPool.waitForDone();
    EXPECT_FALSE(panel.Item(1)->HasThumbnail()) << "a file without pictures has none";
    EXPECT_FALSE(panel.Item(2)->HasThumbnail()) << "a file that does not open has none";
    EXPECT_FALSE(QFileInfo::exists(world.file("Snapshot/junk.bmp")));

    // Clearing empties the snapshot folder.
    panel.Clear();
    EXPECT_TRUE(QDir(world.file("Snapshot")).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(panel.Count(), 0);
}

TEST_F(ThumbnailTest, GridSelectionAndRemoval)
{
    VkThumbnailPanel panel(nullptr);
    panel.resize(1100, 610);
    QList<int> signalled;
    QObject::connect(&panel, &VkThumbnailPanel::ItemChecked, [&](int i, bool) { signalled << i; });
    for (int i = 0; i < 8; ++i)
        panel.AddItem(Record(QString("/v/%1.jpg").arg(i), QString("%1Z.jpg").arg(i), 9), 0);
    panel.show();
    panel.ArrangeItems();
    // Six to a row: cells of (1100-32)/6 = 178 x (610-50)/4 = 140, tiles 173 x 133 centred.
    EXPECT_EQ(panel.Item(0)->geometry(), QRect(2, 3, 173, 133));
    EXPECT_EQ(panel.Item(7)->geometry(), QRect(178 + 2, 140 + 3, 173, 133));
    EXPECT_EQ(panel.Item(0)->Caption(), "0.jpg") << "marker letters of a renamed file are not shown";

    panel.SetItemChecked(2, true);
    EXPECT_TRUE(panel.SelectAllBox()->text().endsWith("(1/8)"));
    panel.SelectAllBox()->click();
    EXPECT_EQ(signalled.size(), 8);
    EXPECT_TRUE(panel.SelectAllBox()->text().endsWith("(8/8)"));

    panel.SetItemChecked(5, false);
    EXPECT_FALSE(panel.SelectAllBox()->isChecked());
    EXPECT_EQ(signalled.size(), 8) << "setting the box from code re-checks nothing";

    panel.DeleteItems({1, 2, 9});
    ASSERT_EQ(panel.Count(), 6);
    EXPECT_EQ(panel.Item(1)->Caption(), "3.jpg");
    EXPECT_TRUE(panel.SelectAllBox()->text().endsWith("(5/6)"));
}

TEST_F(ThumbnailTest, BmpRowsArePaddedAndColoursFollowTheStandard)
{
    // 3 x 2 picture: rows of 9 bytes padded to 12.
    const unsigned char yuv[3 * 2 + 2 * 2 * 1] = {81, 81, 81, 81, 81, 81, 90, 90, 200, 200};
    const QByteArray bmp = YuvToBmp(yuv, 3, 2);
    ASSERT_EQ(bmp.size(), 54 + 12 * 2);
    QImage img = QImage::fromData(bmp, "BMP");
    ASSERT_EQ(img.size(), QSize(3, 2));
    const QColor c = img.pixelColor(2, 1);  // Y 81, U 90, V 200: red
    EXPECT_NEAR(c.red(), 81 + 1.596 * 72, 1.5);
    EXPECT_NEAR(c.green(), 81 + 0.392 * 38 - 0.813 * 72, 1.5);
    EXPECT_TRUE(YuvToBmp(nullptr, 3, 2).isEmpty());
}

} // namespace
