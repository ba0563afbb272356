// The player dialog: picture paging and turning, the speed steps and their label, audio and a
// file that does not open.
#include "FilesEnv.h"
#include "VkPlayerDlg.h"

#include <QTest>

namespace {

class PlayerTest : public FilesEnv {
protected:
    FileRecord Picture(const QString &name, QSize size)
    {
        QImage img(size, QImage::Format_RGB32);
        img.fill(QColor(200, 80, 40));
        const QString path = world.file(name);
        img.save(path);
        FileRecord r;
        r.FilePath = path;
        r.FileName = name;
        r.RecordType = 9;
        return r;
    }
};

TEST_F(PlayerTest, PicturesArePagedAndTurned)
{
    VkPlayerDlg dlg(nullptr);
    const QList<FileRecord> list = {Picture("a.png", {40, 20}), Picture("b.png", {30, 30}), Picture("c.png", {10, 50})};
    dlg.PlayFile(list, 0, 0);
    EXPECT_EQ(dlg.ShownPicture().size(), QSize(40, 20));
    dlg.OnBtnTurnRight();
    EXPECT_EQ(dlg.ShownPicture().size(), QSize(20, 40));
    dlg.OnBtnTurnRight();
    dlg.OnBtnTurnLeft();
    EXPECT_EQ(dlg.ShownPicture().size(), QSize(20, 40)) << "turns add up";
    dlg.OnBtnPrePhoto();
    EXPECT_EQ(dlg.CurrentIndex(), 2) << "back from the first goes to the last";
    EXPECT_EQ(dlg.Caption(), "c.png");
    EXPECT_EQ(dlg.ShownPicture().size(), QSize(10, 50)) << "a new picture starts unturned";
    dlg.OnBtnNextPhoto();
    EXPECT_EQ(dlg.CurrentIndex(), 0);
    dlg.PlayFile(list, 3, 0);
    EXPECT_EQ(dlg.CurrentIndex(), 0) << "an index past the list changes nothing";
}

TEST_F(PlayerTest, SpeedStepsFollowTheTable)
{
    VkPlayerDlg dlg(nullptr);
    struct Step {
        bool fast;
        int want;
        const char *label;
    } steps[] = {{true, 2, "<T_playrate> : 2 X"},   {true, 4, "<T_playrate> : 4 X"},  {true, 8, "<T_playrate> : 8 X"},
                 {true, 1, ""},                     {false, -2, "<T_playrate> : 1/2 X"}, {false, -4, "<T_playrate> : 1/4 X"},
                 {false, -8, "<T_playrate> : 1/8 X"}, {false, 1, ""},                    {false, -2, ""},
                 {true, 1, ""},                     {true, 2, ""},                       {false, 1, ""}};
    for (const Step &s : steps) {
        s.fast ? dlg.OnBtnFast() : dlg.OnBtnSlow();
        EXPECT_EQ(dlg.Speed(), s.want);
        if (*s.label) {
            EXPECT_EQ(dlg.RateText(), s.label);
        }
    }
}

TEST_F(PlayerTest, TimesAndFilesThatDoNotPlay)
{
    struct Case {
        int seconds;
        const char *text;
    } cases[] = {{0, "00:00:00"}, {61, "00:01:01"}, {3600 * 25 + 2, "01:00:02"}, {-5, "00:00:00"}};
    for (const Case &c : cases)
        EXPECT_EQ(VkPlayerDlg::TimeText(c.seconds), c.text);

    VkPlayerDlg dlg(nullptr);
    FileRecord r;
    r.FilePath = world.file("missing.dav");
    r.FileName = "missing.dav";
    const int s[6] = {2026, 3, 10, 10, 0, 0}, e[6] = {2026, 3, 10, 10, 2, 5};
    std::copy(s, s + 6, r.Start);
    std::copy(e, e + 6, r.End);
    dlg.PlayFile({r}, 0, 0);
    EXPECT_EQ(dlg.TotalTime(), 125);
    dlg.OnSetPlayPos();  // nothing opened: the position stays
    EXPECT_EQ(dlg.Position(), 0);
    dlg.OnBtnClose();
    EXPECT_FALSE(dlg.isVisible());
}

} // namespace
