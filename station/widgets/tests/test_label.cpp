/*
 * Checks a scrolling message label that keeps 200 lines and lets alarm lines blink. A marker at
 * the start of a line ties it to an alarm bit: while that bit is on, each paint switches the line
 * between red and yellow, and a paint with the bit off strips the marker from the stored line for
 * good. Painting thus changes state, so the number and order of grabs in a test matter. The scroll
 * offset is 0 at the top and negative further down.
 */
#include "VkLabel.h"
#include "VkSliderBar.h"
#include "VkTestUtil.h"

#include <gtest/gtest.h>

namespace {

enum class Ink { White, Red, Yellow, None };

// Colour of the text drawn on line i (first strong pixel found), read from a fresh paint.
Ink LineInk(VkLabel& label, int i)
{
    // This grab is itself a paint: it moves a blinking line to its other colour and may strip a
    // marker, so calls cannot be added or dropped freely.
    const QImage img = VkGrab(&label);
    const QRect area = label.GetTextArea();
    const int top = area.top() + label.GetScrollOffset().y() + i * label.GetLineHeight();
    bool white = false;
    // Only the visible part of the line is searched. White is just remembered, so a red or yellow
    // pixel found later still decides.
    for (int y = qMax(top, area.top()); y < top + label.GetLineHeight() && y <= area.bottom(); ++y) {
        for (int x = area.left(); x < area.right() - 12; ++x) {
            const QColor c(img.pixel(x, y));
            if (c.red() > 230 && c.green() < 60 && c.blue() < 60)
                return Ink::Red;
            if (c.red() > 230 && c.green() > 230 && c.blue() < 60)
                return Ink::Yellow;
            if (c.red() > 230 && c.green() > 230 && c.blue() > 230)
                white = true;
        }
    }
    return white ? Ink::White : Ink::None;
}

struct LabelFixture : ::testing::Test {
    VkLabel label;
    void SetUp() override
    {
        label.resize(215, 300);
        label.show();
    }
};

TEST_F(LabelFixture, KeepsTheNewestTwoHundredLinesAndFollowsThem)
{
    for (int i = 0; i < 200; ++i)
        label.AppendMsg(QString("line %1").arg(i));
    const int content = 200 * label.GetLineHeight();
    EXPECT_TRUE(label.GetPositionBar()->isVisibleTo(&label));
    EXPECT_EQ(label.GetScrollOffset().y(), label.GetTextArea().height() - content);  // newest line in view
    label.AppendMsg("line 200");
    ASSERT_EQ(label.GetLines().size(), 200);
    EXPECT_EQ(label.GetLines().first(), QString("line 1"));
    EXPECT_EQ(label.GetLines().last(), QString("line 200"));
    EXPECT_EQ(label.GetScrollOffset().y(), label.GetTextArea().height() - content);
}

TEST_F(LabelFixture, WheelAndDragStayWithinTheContent)
{
    label.AppendMsg("one");
    label.AppendMsg("two");
    EXPECT_FALSE(VkWheel(&label, QPoint(100, 100), 120));  // passed on
    EXPECT_EQ(label.GetScrollOffset().y(), 0);
    VkWheel(&label, QPoint(100, 100), -120);
    EXPECT_EQ(label.GetScrollOffset().y(), 0);

    for (int i = 0; i < 40; ++i)
        label.AppendMsg(QString("more %1").arg(i));
    const int lowest = label.GetTextArea().height() - 42 * label.GetLineHeight();
    EXPECT_EQ(label.GetScrollOffset().y(), lowest);
    VkWheel(&label, QPoint(100, 100), 120);
    EXPECT_EQ(label.GetScrollOffset().y(), lowest + label.GetLineHeight());
    // Dragging across the whole text area moves the whole content.
    VkPress(&label, QPoint(100, 80));
    VkDragTo(&label, QPoint(100, 80 + label.GetTextArea().height()));
    // The drag is scaled from the area's height to the content's, more than the part hidden above,
    // so it stops at 0.
    EXPECT_EQ(label.GetScrollOffset().y(), 0);
}

TEST_F(LabelFixture, AppendWhileTooSmallOnlyStores)
{
    label.resize(215, 70);  // text area under 10 pixels
    label.AppendMsg("quiet");
    EXPECT_EQ(label.GetLines().size(), 1);
    EXPECT_EQ(label.GetScrollOffset().y(), 0);
    EXPECT_FALSE(label.GetPositionBar()->isVisibleTo(&label));
}

TEST_F(LabelFixture, ClearKeepsTheBarUntilTheNextLine)
{
    for (int i = 0; i < 30; ++i)
        label.AppendMsg("x");
    label.OnLight(1);
    label.OnClear();
    EXPECT_TRUE(label.GetLines().isEmpty());
    EXPECT_EQ(label.GetAlarmBits(), 0);
    EXPECT_FALSE(label.IsBlinking());
    EXPECT_TRUE(label.GetPositionBar()->isVisibleTo(&label));
    label.AppendMsg("fresh");
    EXPECT_FALSE(label.GetPositionBar()->isVisibleTo(&label));
}

TEST_F(LabelFixture, MarkersChooseTheAlarmBitAndGoOnceTheAlarmIsOff)
{
    struct {
        const char* line;
        int bits;         // alarm bits while painting
        const char* kept; // stored line after the paint
        Ink ink;          // first paint: red when blinking
    } cases[] = {
        {"AlarmPatformplatform off", 1, "AlarmPatformplatform off", Ink::Red},
        {"AlarmPatformplatform off", 2, "platform off", Ink::White},
        {"AlarmCloudcloud off", 2, "AlarmCloudcloud off", Ink::Red},
        {"AlarmCloudcloud off", 1, "cloud off", Ink::White},
        {"AlarmStorage存储丢失 D:", 8, "AlarmStorage存储丢失 D:", Ink::Red},
        {"AlarmStorage存储丢失 D:", 4, "存储丢失 D:", Ink::White},
        {"AlarmStoragefull", 4, "AlarmStoragefull", Ink::Red},
        {"AlarmStoragefull", 8, "full", Ink::White},
        {"Alarm without marker", 1, "Alarm without marker", Ink::White},
        {"plain", 1, "plain", Ink::White},
    };
    // Storage lines depend on their text as well: with 存储丢失 after the marker they answer to bit 8,
    // otherwise to bit 4. With only the other bit on, the marker goes and the line is white.
    for (const auto& c : cases) {
        label.OnClear();
        label.AppendMsg(QString::fromUtf8(c.line));
        label.OnLight(c.bits);
        // Must come before the check of the stored line, since the paint done here is what removes
        // the marker.
        EXPECT_EQ(LineInk(label, 0), c.ink) << c.line << " bits " << c.bits;
        EXPECT_EQ(label.GetLines().value(0), QString::fromUtf8(c.kept)) << c.line << " bits " << c.bits;
    }
}

TEST_F(LabelFixture, BlinkingAlternatesAndFollowsTheAlarmBits)
{
    label.AppendMsg("AlarmPatformplatform");
    label.AppendMsg("AlarmCloudcloud");
    label.OnLight(3);
    EXPECT_TRUE(label.IsBlinking());
    // Every paint toggles the colour; both lines blink together.
    const QImage first = VkGrab(&label);
    Q_UNUSED(first);
    // The grab above painted red, this second paint gives yellow, and the check of the other line
    // is the third and gives red again.
    EXPECT_EQ(LineInk(label, 0), Ink::Yellow);
    EXPECT_EQ(LineInk(label, 1), Ink::Red);
    label.OnLight(1);
    EXPECT_EQ(LineInk(label, 1), Ink::White);
    EXPECT_EQ(label.GetLines().value(1), QString("cloud"));
    EXPECT_TRUE(label.IsBlinking());
    // A line that arrives while its bit is clear never blinks, even when the bit comes later.
    label.AppendMsg("AlarmCloudlater");
    // This paint strips the marker while bit 2 is off, so setting the bit again finds a plain
    // line.
    VkGrab(&label);
    label.OnLight(3);
    EXPECT_EQ(LineInk(label, 2), Ink::White);
    label.OnLight(0);
    EXPECT_FALSE(label.IsBlinking());
    VkGrab(&label);
    for (const QString& l : label.GetLines())
        EXPECT_FALSE(l.contains("Alarm")) << l.toStdString();
}

TEST_F(LabelFixture, BlinkTimerStopsWhenNoAlarmLineIsLeft)
{
    label.AppendMsg("nothing to see");
    label.OnLight(2);
    EXPECT_TRUE(label.IsBlinking());
    // OnLight started the blinking although no line is marked; it is the paint that finds none and
    // stops it.
    VkGrab(&label);
    EXPECT_FALSE(label.IsBlinking());
}

}  // namespace
