// The thumbnail panel: pictures are their own thumbnail, files without pictures get none, the
// BMP writer of decoded pictures, the grid and the select-all box follow the tiles, removal shifts like the list.
#include "FilesEnv.h"
#include "MediaKit.h"
#include "VkButtons.h"
#include "VkSliderBar.h"
#include "VkThumbnailPanel.h"

#include <QImage>
#include <QProcess>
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

// The first pictures of a video as ffmpeg decodes them (planar 4:2:0).
QByteArray PicturesByFfmpeg(const QString &source, int count)
{
    QProcess p;
    p.start("ffmpeg", {"-v", "error", "-i", source, "-frames:v", QString::number(count), "-f", "rawvideo", "-pix_fmt",
                       "yuv420p", "-"});
    p.waitForFinished(30000);
    return p.readAllStandardOutput();
}

// Mean difference of the pixel bytes of two BMP files of one size.
double MeanDifference(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size() || a.size() <= 54)
        return 1e9;
    double sum = 0;
    for (int i = 54; i < a.size(); ++i)
        sum += std::abs(int(uchar(a[i])) - int(uchar(b[i])));
    return sum / (a.size() - 54);
}

TEST_F(ThumbnailTest, VideosShowTheirFirstPicture)
{
    // A recording and an MP4 file written by our packager (176 x 144 test pictures), each with
    // the stream ffmpeg can decode for comparison.
    QDir().mkpath(world.file("Snapshot"));
    QDir().mkpath(world.file("save"));
    SetThumbnailWaitMs(5000);
    MediaKit::DavOptions o;
    o.seconds = 2;
    const std::string save = world.file("save").toStdString();
    struct Case {
        QString path, name, reference;
    } cases[] = {
        {QString::fromStdString(MediaKit::makeDav(save, "cam1.dav", o).path), "cam1.dav",
         QString::fromStdString(MediaKit::makeH264(o.seconds, o.rate, o.gop))},
        {QString::fromStdString(MediaKit::makePackagedMp4(save, "cam2.mp4", 2, 25, 25)), "cam2.mp4", QString()},
    };
    cases[1].reference = cases[1].path;

    VkThumbnailPanel panel(nullptr);
    panel.resize(1100, 600);
    for (const Case &c : cases)
        panel.AddItem(Record(c.path, c.name, 0), 0);
    panel.show();
    panel.ArrangeItems();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.Item(0)->HasThumbnail() && panel.Item(1)->HasThumbnail(); }, 30000));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString bmpPath = SnapshotPathFor(c.name);
        QFile f(bmpPath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bmp = f.readAll();
        const QImage img = QImage::fromData(bmp, "BMP");
        ASSERT_EQ(img.size(), QSize(176, 144));
        // A real picture: the test pattern's many colours, not one flat fill.
        QSet<QRgb> colours;
        for (int y = 0; y < img.height(); y += 4)
            for (int x = 0; x < img.width(); x += 4)
                colours.insert(img.pixel(x, y));
        EXPECT_GT(colours.size(), 20);
        // And the first picture, not a later one: of ffmpeg's first six pictures of the same
        // H.264 bytes, converted alike, the first is the nearest (the pattern's gradient moves
        // every picture; the two decoders' rounding differs by a little).
        const int frame = 176 * 144 * 3 / 2;
        const QByteArray yuv = PicturesByFfmpeg(c.reference, 6);
        ASSERT_EQ(yuv.size(), 6 * frame);
        QList<double> diff;
        for (int k = 0; k < 6; ++k)
            diff << MeanDifference(bmp, YuvToBmp(reinterpret_cast<const unsigned char *>(yuv.constData()) + k * frame, 176, 144));
        EXPECT_LT(diff[0], 4.0);
        EXPECT_EQ(std::min_element(diff.begin(), diff.end()) - diff.begin(), 0) << diff[0] << " " << diff[1];
    }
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

TEST_F(ThumbnailTest, ScrollingShowsTheLaterRows)
{
    VkThumbnailPanel panel(nullptr);
    panel.resize(1100, 610);
    for (int i = 0; i < 60; ++i)
        panel.AddItem(Record(QString("/v/%1.jpg").arg(i), QString("%1.jpg").arg(i), 9), 0);
    panel.show();
    panel.ArrangeItems();
    EXPECT_TRUE(panel.Item(0)->isVisible());
    EXPECT_FALSE(panel.Item(59)->isVisible()) << "tiles out of view are not drawn";

    // A click low on the scroll bar at the right edge moves the grid up.
    auto *bar = panel.findChild<VkScrollBar *>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->geometry(), QRect(1100 - 33, 0, 32, 610));
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(16, 600));
    EXPECT_GT(panel.ViewOffset(), 0);
    EXPECT_TRUE(panel.Item(59)->isVisible());
    EXPECT_FALSE(panel.Item(0)->isVisible());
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
    EXPECT_NEAR(c.red(), 1.164 * (81 - 16) + 1.596 * 72, 1.5);
    EXPECT_NEAR(c.green(), 1.164 * (81 - 16) + 0.392 * 38 - 0.813 * 72, 1.5);
    EXPECT_TRUE(YuvToBmp(nullptr, 3, 2).isEmpty());
    // Grey levels in video range span the whole byte: 16 is black, 235 white.
    struct Level {
        unsigned char y;
        int grey;
    } levels[] = {{16, 0}, {235, 255}, {126, 128}, {0, 0}, {255, 255}};
    for (const Level &l : levels) {
        const unsigned char flat[4 + 2] = {l.y, l.y, l.y, l.y, 128, 128};
        const QImage g = QImage::fromData(YuvToBmp(flat, 2, 2), "BMP");
        ASSERT_FALSE(g.isNull());
        EXPECT_EQ(g.pixelColor(1, 1), QColor(l.grey, l.grey, l.grey)) << int(l.y);
    }
}

} // namespace
