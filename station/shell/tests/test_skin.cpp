// The skin files the program loads under other suffixes are readable images.
#include "TestEnv.h"

#include <QIcon>
#include <QImage>

namespace {

TEST(SkinExtras, IconAndBackgroundLoadUnderTheirOwnNames)
{
    TempWorld world;
    // Two small PNG files as the skin generator writes them.
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(QColor(31, 111, 178));
    ASSERT_TRUE(icon.save(world.file("vaskoricon.png")));
    QImage bg(64, 40, QImage::Format_ARGB32);
    bg.fill(QColor(244, 247, 250));
    ASSERT_TRUE(bg.save(world.file("VkLoginDlg_Bg.png")));

    RunTool("python3", {VK_SKIN_EXTRAS, world.path()});

    const QImage ico(world.file("vaskoricon.ico"));
    ASSERT_FALSE(ico.isNull());
    EXPECT_EQ(ico.size(), QSize(32, 32));
    EXPECT_EQ(ico.pixelColor(5, 5), QColor(31, 111, 178));
    EXPECT_FALSE(QIcon(world.file("vaskoricon.ico")).isNull());
    const QImage jpg(world.file("VkLoginDlg_Bg.jpg"));
    EXPECT_EQ(jpg.size(), QSize(64, 40));
}

} // namespace
