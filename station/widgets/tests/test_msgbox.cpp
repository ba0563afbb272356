/*
 * Runs a modal message box and checks its results, layout, painting without skin images and place
 * over its parent's window. exec() blocks in its own event loop until the box closes, so clicks
 * are queued with a zero timer beforehand and carried out inside that loop. The layout and
 * painting tests need no answer and just show or grab the box.
 */
#include "VkMessageBox.h"
#include "VkTestUtil.h"
#include "VkTrace.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

TEST(VkMessageBox, ButtonsGiveTheirResults)
{
    enum Which { Ok, Cancel, Close, Escape };
    struct {
        Which button;
        int result;
    } cases[] = {{Ok, QDialog::Accepted}, {Cancel, QDialog::Rejected}, {Close, QDialog::Rejected}, {Escape, QDialog::Rejected}};
    for (const auto& c : cases) {
        VkMessageBox box(nullptr, "message", "title", true);
        QTimer::singleShot(0, &box, [&] {
            switch (c.button) {
            case Ok: QTest::mouseClick(box.GetOkButton(), Qt::LeftButton); break;
            case Cancel: QTest::mouseClick(box.GetCancelButton(), Qt::LeftButton); break;
            case Close: QTest::mouseClick(box.GetCloseButton(), Qt::LeftButton); break;
            case Escape: QTest::keyClick(&box, Qt::Key_Escape); break;
            }
        });
        EXPECT_EQ(box.exec(), c.result) << c.button;
    }
}

TEST(VkMessageBox, LayoutWithAndWithoutCancel)
{
    VkMessageBox plain(nullptr, "m", "t", false);
    VkMessageBox asking(nullptr, "m", "t", true);
    plain.show();
    asking.show();
    EXPECT_EQ(plain.size(), QSize(480, 215));
    EXPECT_TRUE(plain.isModal());
    EXPECT_TRUE(plain.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(plain.GetOkButton()->geometry(), QRect(372, 157, 90, 30));
    EXPECT_FALSE(plain.GetCancelButton()->isVisible());
    // With a Cancel button, OK moves left by 100, its 90 pixels of width and a gap of 10, and
    // Cancel takes the corner place at x = 372.
    EXPECT_EQ(asking.GetOkButton()->geometry(), QRect(272, 157, 90, 30));
    EXPECT_EQ(asking.GetCancelButton()->geometry(), QRect(372, 157, 90, 30));
    EXPECT_TRUE(asking.GetCancelButton()->isVisible());
    EXPECT_EQ(asking.GetCloseButton()->geometry(), QRect(428, 15, 30, 30));
    EXPECT_EQ(asking.GetOkButton()->text(), QString::fromUtf8("确定"));
    EXPECT_EQ(asking.GetCancelButton()->text(), QString::fromUtf8("取消"));
}

TEST(VkMessageBox, PaintsItsFrameWithoutSkin)
{
    const QString program = VkProgramDir();
    QTemporaryDir empty;
    // Only the constructor runs with the empty directory, so the box finds no images there; the
    // real one is put back before painting, so later tests are not affected.
    VkSetProgramDir(empty.path());
    VkMessageBox box(nullptr, "a message far too long to fit into the single line of the body of the box", "t", false);
    VkSetProgramDir(program);
    const QImage img = VkGrab(&box);
    EXPECT_EQ(QColor(img.pixel(240, 30)), QColor(83, 105, 119));    // header
    EXPECT_EQ(QColor(img.pixel(4, 120)), QColor(83, 105, 119));     // left border
    EXPECT_EQ(QColor(img.pixel(240, 140)), QColor(255, 253, 250));  // body
    EXPECT_EQ(QColor(img.pixel(240, 215 - 73)), QColor(0xA7C1CE));  // separator
    EXPECT_EQ(QColor(img.pixel(0, 100)), QColor(Qt::white));        // outline
    // The OK face stands in for its missing image, so the white text stays readable.
    EXPECT_EQ(QColor(img.pixel(372 + 5, 157 + 15)), QColor(83, 105, 119));
}

}  // namespace

// Shown over the middle of its parent's window, not where the screen begins.
TEST(VkMessageBox, StandsOverTheMiddleOfItsParentsWindow)
{
    QWidget window;
    window.setGeometry(100, 80, 600, 420);
    // The page starts 100 pixels down and ends with the window, so its own middle lies 50 pixels
    // below the window's; centring on the direct parent would miss the limit of 2.
    QWidget page(&window);
    page.setGeometry(0, 100, 600, 320);
    window.show();
    VkMessageBox box(&page, "message", "title", false);
    QPoint centre;
    QTimer::singleShot(0, [&] {
        // Read while the box is open, as exec() has to show it before its place is final.
        centre = box.geometry().center();
        box.accept();
    });
    box.exec();
    EXPECT_LE((centre - window.geometry().center()).manhattanLength(), 2)
        << centre.x() << "," << centre.y();
}
