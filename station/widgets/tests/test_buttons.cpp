/*
 * Checks the glow and drop-down wrappers, the push button and the check box by sending events and
 * reading the pixels of rendered widgets. Animations are moved by setting their current time, so
 * nothing waits for a real clock. Faces are drawn from one-colour pictures, which lets a single
 * pixel tell which picture was used.
 */
#include "VkButtons.h"
#include "VkComboBox.h"
#include "VkTestUtil.h"
#include "VkWrappers.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// One colour survives any scaling unchanged, so the default 4 x 4 size is enough for a face
// stretched over a button.
QPixmap Solid(QColor c, QSize s = QSize(4, 4))
{
    QPixmap p(s);
    p.fill(c);
    return p;
}

using BlueButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;
// The full glow strength, about 0.176; it must match the 45 in the wrapper's template arguments.
constexpr double kTop = 45 / 255.0;

TEST(VkGlow, TemplateColoursAreTheNamedOnes)
{
    EXPECT_EQ(BlueButton::GlowColor().rgba(), 0xFF157BCAu);
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>::GlowColor().rgba()), 0xFFFF0000u);
}

TEST(VkGlow, FadeRestartsFromItsFixedStartValue)
{
    BlueButton b;
    QPropertyAnimation* a = b.GlowAnimation();
    EXPECT_EQ(a->duration(), 500);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&b, &enter);
    a->setCurrentTime(250);
    // Halfway through the 500 ms the opacity is half of the top, so the fade is linear.
    EXPECT_NEAR(b.GlowOpacity(), kTop / 2, 1e-6);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&b, &leave);
    a->setCurrentTime(0);
    EXPECT_NEAR(b.GlowOpacity(), kTop, 1e-6);  // jumps to full strength, then fades out
    a->setCurrentTime(500);
    EXPECT_NEAR(b.GlowOpacity(), 0.0, 1e-6);
    QApplication::sendEvent(&b, &enter);
    a->setCurrentTime(500);
    EXPECT_NEAR(b.GlowOpacity(), kTop, 1e-6);  // never above 45/255
}

// Channel value of the veil over a base colour.
int Veiled(int base, int glow)
{
    // Adding 0.5 rounds to the nearest whole number. For white under glow channel 0x15 (21): 210 +
    // 3.7 = 213.7, which gives 214.
    return int(base * (1 - kTop) + glow * kTop + 0.5);
}

TEST(VkGlow, VeilCoversTheControlOrTheComboValueAreaOnly)
{
    using BlueCombo = XGlowingWidgetWrapper<VkComboBox, kVkGlowBlue, 0, 45>;
    BlueCombo combo;
    combo.resize(300, 30);
    combo.SetTextRect(QRect(0, 0, 100, 30));
    combo.SetNormalPixmap(Solid(Qt::white, QSize(60, 30)));
    combo.show();
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&combo, &enter);
    // Runs the fade to its end, so the veil is at full strength when the picture is taken.
    VkFinishAnimations(&combo);
    const QImage img = VkGrab(&combo);
    // The label takes x = 0 to 99, so x = 150 is in the value area and x = 50 in the label, which
    // must keep the plain window colour.
    const QColor value(img.pixel(150, 15));
    EXPECT_NEAR(value.red(), Veiled(255, 0x15), 2);
    EXPECT_NEAR(value.green(), Veiled(255, 0x7B), 2);
    EXPECT_NEAR(value.blue(), Veiled(255, 0xCA), 2);
    const QColor label(img.pixel(50, 2));
    EXPECT_EQ(label, QColor(combo.palette().color(QPalette::Window)));
}

// Adds nothing to QWidget, so whatever the next test sees comes from the wrapper.
struct Plain : QWidget {
    explicit Plain(QWidget* parent) : QWidget(parent) {}
};

TEST(VkDropDown, UnrollsFromAOnePixelStripEachTime)
{
    QWidget host;
    host.resize(300, 300);
    host.show();
    auto* down = new XDroppingDownWidgetWrapper<Plain, 1>(&host);
    auto* up = new XDroppingDownWidgetWrapper<Plain, 0>(&host);
    down->hide();
    up->hide();
    down->setGeometry(10, 20, 100, 50);
    up->setGeometry(10, 200, 100, 50);
    // The second round shows that the full geometry survives the first unroll and is not replaced
    // by the one-pixel strip.
    for (int round = 0; round < 2; ++round) {
        down->show();
        up->show();
        EXPECT_EQ(down->DropAnimation()->startValue().toRect(), QRect(10, 20, 100, 1));
        // The upward list keeps its bottom row: 200 + 50 - 1 = 249.
        EXPECT_EQ(up->DropAnimation()->startValue().toRect(), QRect(10, 249, 100, 1));  // bottom edge stays
        EXPECT_EQ(down->DropAnimation()->endValue().toRect(), QRect(10, 20, 100, 50));
        EXPECT_EQ(down->DropAnimation()->easingCurve().type(), QEasingCurve::OutElastic);
        VkFinishAnimations(&host);
        EXPECT_EQ(down->geometry(), QRect(10, 20, 100, 50));
        down->hide();
        up->hide();
    }
}

// Without checked pictures a checked button falls back to the normal and down ones. The last case
// is checkable but unchecked and so uses the plain down picture.
TEST(VkPushButton, FaceFollowsCheckedAndPressed)
{
    struct {
        bool checkable, checked, down, withChecked;
        QColor face;
    } cases[] = {
        {false, false, false, true, Qt::red},  {false, false, true, true, Qt::green},
        {true, true, false, true, Qt::blue},   {true, true, true, true, Qt::yellow},
        {true, true, false, false, Qt::red},   {true, true, true, false, Qt::green},
        {true, false, true, true, Qt::green},
    };
    for (const auto& c : cases) {
        VkPushButton b;
        b.resize(40, 20);
        b.SetNormalPixmap(Solid(Qt::red));
        b.SetDownPixmap(Solid(Qt::green));
        if (c.withChecked) {
            b.SetCheckedNormalPixmap(Solid(Qt::blue));
            b.SetCheckedDownPixmap(Solid(Qt::yellow));
        }
        b.setCheckable(c.checkable);
        b.setChecked(c.checked);
        b.setDown(c.down);
        EXPECT_EQ(QColor(VkGrab(&b).pixel(20, 10)), c.face) << c.checked << c.down << c.withChecked;
    }
}

// Looks for an exact match, so a blended edge pixel of nearly the same colour does not count.
bool HasPixel(const QImage& img, QColor c)
{
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (QColor(img.pixel(x, y)) == c)
                return true;
    return false;
}

// A checked button writes white whatever colour was set, even green. Unchecked, the set colour
// counts and its alpha byte is ignored. The dark grey face holds no white, so a white pixel can
// only come from the text.
TEST(VkPushButton, TextPen)
{
    struct {
        QRgb colour;
        bool checked;
        bool white;
    } cases[] = {{0xFF000000u, false, false}, {0x00FFFFFFu, false, true}, {0xFF000000u, true, true}, {0xFF00FF00u, true, true}};
    for (const auto& c : cases) {
        VkPushButton b;
        b.resize(160, 40);
        b.setText("MMMM");
        b.setCheckable(true);
        b.setChecked(c.checked);
        b.SetNormalPixmap(Solid(QColor(40, 40, 40)));
        b.SetTextColor(c.colour);
        EXPECT_EQ(HasPixel(VkGrab(&b), Qt::white), c.white) << std::hex << c.colour << " checked " << c.checked;
    }
}

TEST(VkPushButton, DoubleClickIsOneClickAndReleaseOutsideIsNone)
{
    VkPushButton b;
    b.resize(80, 30);
    b.show();
    QSignalSpy clicked(&b, &QPushButton::clicked);
    // What the window system delivers for a double click.
    const QPoint at(40, 15);
    VkPress(&b, at);
    VkRelease(&b, at);
    VkDoubleClick(&b, at);
    VkRelease(&b, at);
    // Only the first press and release make a click; the double-click event and its release add
    // none.
    EXPECT_EQ(clicked.count(), 1);
    clicked.clear();
    VkPress(&b, QPoint(40, 15));
    VkDragTo(&b, QPoint(200, 15));
    // A plain QPushButton would pop up again once the pointer leaves it.
    EXPECT_TRUE(b.isDown());  // the pressed look stays while off the button
    VkRelease(&b, QPoint(200, 15));
    EXPECT_EQ(clicked.count(), 0);
}

TEST(VkCheckBox, MarkBoxIsTheUncheckedPictureThreePixelsIn)
{
    VkCheckBox box;
    box.resize(100, 30);
    box.SetUncheckedPixmap(Solid(Qt::red, QSize(10, 10)));
    box.SetCheckedPixmap(Solid(Qt::blue, QSize(20, 20)));
    // The unchecked picture sets the size, 10 x 10, and the box is centred in height: (30 - 10) /
    // 2 = 10.
    EXPECT_EQ(box.MarkRect(), QRect(3, 10, 10, 10));
    EXPECT_TRUE(box.isCheckable());
    box.setChecked(true);
    const QImage img = VkGrab(&box);
    EXPECT_EQ(QColor(img.pixel(8, 15)), QColor(Qt::blue));  // the larger mark shrunk into the box
    // x = 16 lies right of the box, which ends at 12, and y = 22 below its last row, 19; a 20 x 20
    // mark drawn unscaled would reach beyond them.
    EXPECT_NE(QColor(img.pixel(16, 15)), QColor(Qt::blue));
    EXPECT_NE(QColor(img.pixel(8, 22)), QColor(Qt::blue));
}

}  // namespace
