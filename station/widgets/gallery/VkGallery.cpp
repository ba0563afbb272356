// One of each kit control in a window, skinned from the program folder's Skin/. With --selftest it renders the
// window once, checks that the controls painted, and exits (used by ctest).
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>

#include "VkButtons.h"
#include "VkCalendar.h"
#include "VkComboBox.h"
#include "VkDateTime.h"
#include "VkLabel.h"
#include "VkLineEdit.h"
#include "VkMessageBox.h"
#include "VkSliderBar.h"
#include "VkTableWidget.h"
#include "VkTrace.h"
#include "VkTreeWidget.h"
#include "VkWrappers.h"
#include "QtLeaks.h"

namespace {

// The name is appended straight to VkSkinDir(), with no separator added here. QPixmap reports no
// error for a file it can't load: it stays null. Pixmaps need a QApplication, so call this only
// after main has built one.
QPixmap Skin(const char* name)
{
    return QPixmap(VkSkinDir() + name);
}

// The label becomes a child of parent, which deletes it, so callers may ignore the result.
QLabel* Caption(QWidget* parent, const QString& text, int x, int y)
{
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->move(x, y);
    // The size is taken after the bold font is set, because bold text is wider. No layout manages
    // these labels, so without this call a longer caption would be cut off.
    l->adjustSize();
    return l;
}

}  // namespace

// Under the leak checker: what Qt keeps until the process ends, by the functions that own it.
extern "C" const char* __lsan_default_suppressions()
{
    // The LeakSanitizer runtime finds this hook by its plain C name. With C++ name mangling it
    // would not be found, and the suppressions would have no effect.
    return kQtLeakSuppressions;
}

extern "C" const char* __lsan_default_options()
{
    return kQtLeakOptions;
}

// Builds the controls by hand at fixed positions, shows them, drives a few into a given state,
// then enters the event loop. The exit code comes from that loop, so a failed self-test returns 1.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Read through the application object, so it has to come after app is constructed.
    const bool selftest = app.arguments().contains("--selftest");

    // Declared after app and so destroyed before it, as Qt requires of widgets. The controls below
    // are created with new and this window as parent, and the window deletes them.
    QWidget window;
    window.setWindowTitle("Widget kit gallery");
    // The self-test compares the grabbed picture with this size, so change both together.
    window.resize(1580, 980);
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, QColor(0xE6, 0xEB, 0xEF));
    window.setPalette(pal);

    // Buttons
    Caption(&window, "Buttons", 20, 10);
    // The two numbers bound the glow's opacity in 255ths: it fades between 0 and 45/255, about
    // 0.18.
    auto* push = new XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>(&window);
    push->setGeometry(20, 35, 120, 36);
    push->SetNormalPixmap(Skin("VkKit_Button_Normal.png"));
    push->SetDownPixmap(Skin("VkKit_Button_Down.png"));
    // The alpha byte is zero, yet the text paints solid white; the TextPen test in
    // test_buttons.cpp holds the button to that.
    push->SetTextColor(0x00FFFFFF);
    push->SetFontSize(16);
    push->setText("Search");
    auto* toggle = new VkPushButton(&window);
    toggle->setGeometry(150, 35, 120, 36);
    // Must come before setChecked, which Qt ignores on a button that is not checkable.
    toggle->setCheckable(true);
    toggle->setChecked(true);
    toggle->SetNormalPixmap(Skin("VkKit_Button_Normal.png"));
    toggle->SetCheckedNormalPixmap(Skin("VkKit_Button_Checked.png"));
    toggle->SetFontSize(16);
    toggle->setText("Checked");
    // No setCheckable call is needed here: a VkCheckBox is checkable from the start.
    auto* check = new VkCheckBox(&window);
    check->setGeometry(280, 35, 130, 36);
    check->SetUncheckedPixmap(Skin("VkTree_CheckBox_UnChecked.png"));
    check->SetCheckedPixmap(Skin("VkTree_CheckBox_Checked.png"));
    check->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    check->setChecked(true);
    check->setText("Auto upload");
    for (int i = 0; i < 2; ++i) {
        auto* radio = new VkRadioButton(&window);
        radio->setGeometry(420 + i * 110, 35, 105, 36);
        radio->SetUncheckedPixmap(Skin("VkKit_Radio_UnChecked.png"));
        radio->SetCheckedPixmap(Skin("VkKit_Radio_Checked.png"));
        radio->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        radio->setText(i ? "English" : "Chinese");
        // Only the second button, "English", starts chosen.
        radio->setChecked(i == 1);
    }
    auto* icon = new VkIconButton(&window);
    icon->setGeometry(640, 35, 150, 36);
    icon->SetPixmap(Skin("VkKit_Icon.png"));
    icon->SetIconRect(QRect(2, 2, 32, 32));
    // The text starts 10 pixels right of the picture, which ends at 32 + 2, rounded out to 42, and
    // runs to the button's right edge: 42 + 108 = 150.
    icon->SetTextRect(QRect(42, 0, 108, 36));
    icon->setText("Cameras");
    auto* close = new XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>(&window);
    close->setGeometry(800, 38, 30, 30);
    // The same picture serves both states, so a press does not change the face.
    close->SetNormalPixmap(Skin("VkPopuDlg_BtnClose_Down.png"));
    close->SetDownPixmap(Skin("VkPopuDlg_BtnClose_Down.png"));

    // Edits
    Caption(&window, "Line edit, password, number field, text edit", 20, 85);
    auto* edit = new XGlowingWidgetWrapper<VkLineEdit, kVkGlowBlue, 0, 45>(&window);
    edit->setGeometry(20, 110, 200, 32);
    edit->SetNormalPixmap(Skin("VkSetting_Editline_Normal.png"));
    edit->SetDownPixmap(Skin("VkSetting_Editline_Down.png"));
    edit->SetTextColor(QColor(0x22, 0x33, 0x44));
    edit->setText("192.168.1.20");
    auto* pwd = new VkLineEdit(&window);
    pwd->setGeometry(230, 110, 150, 32);
    pwd->SetNormalPixmap(Skin("VkSetting_Editline_Normal.png"));
    pwd->SetTextColor(QColor(0x22, 0x33, 0x44));
    pwd->setEchoMode(QLineEdit::Password);
    pwd->setText("secret");
    auto* number = new VkLineEdit(&window);
    number->setGeometry(390, 110, 80, 32);
    number->SetTextColor(QColor(0x22, 0x33, 0x44));  // no image: plain outline
    number->SetRange(1, 65535);
    number->setText("+8080");
    auto* text = new VkTextEdit(&window);
    text->setGeometry(480, 110, 350, 70);
    text->SetNormalPixmap(Skin("VkSetting_Editline_Normal.png"));
    // The sample note below has 57 characters and stays well under this limit.
    text->SetMaxLength(128);
    text->GetEditor()->setPlainText("Case notes: traffic stop on the ring road, two witnesses.");

    // Combo box (open) and date-time selector
    Caption(&window, "Combo box (open), date-time selector", 20, 195);
    auto* combo = new XGlowingWidgetWrapper<VkComboBox, kVkGlowBlue, 0, 45>(&window);
    combo->setGeometry(20, 220, 330, 32);
    combo->SetText("Log type");
    // The label takes the left 100 of the 330 pixels and the value area the rest. The glow covers
    // the value area only.
    combo->SetTextRect(QRect(0, 0, 100, 32));
    combo->SetSkinPath(VkSkinDir());
    QStringList kinds;
    // The self-test expects the open list to be exactly eight rows high, so its factor of 8 must
    // follow the number of entries here.
    for (const char* k : {"All", "Login", "Logout", "Collect", "Upload", "Delete", "Upgrade", "Bind officer"})
        kinds << k;
    combo->SetItems(kinds);
    combo->SetCurrentText("Collect");
    auto* when = new XGlowingWidgetWrapper<VkDateTimeSelector, kVkGlowBlue, 0, 45>(&window);
    when->setGeometry(480, 220, 260, 32);
    when->SetSkinPath(VkSkinDir());
    // A fixed moment rather than the current time keeps the picture the same from run to run.
    when->SetDateTime(QDateTime(QDate(2017, 3, 1), QTime(8, 5, 9)));

    // Calendar and date-time panel
    Caption(&window, "Calendar", 480, 270);
    auto* cal = new VkCalendar(&window);
    cal->setGeometry(480, 295, 300, 200);
    cal->SetSelectedDate(QDate(2017, 3, 16));
    // A second calendar, switched to its years view by the mouse events sent after the window is
    // shown.
    auto* years = new VkCalendar(&window);
    years->setGeometry(800, 295, 300, 200);
    years->SetSelectedDate(QDate(2016, 5, 1));

    // Bars
    Caption(&window, "Slider (percent), progress, scroll bars", 860, 10);
    // The second argument of the bar classes is the orientation: 0 is horizontal, 1 is vertical.
    auto* gauge = new VkSliderBar(&window, 0);
    gauge->setGeometry(860, 35, 300, 22);
    // QColor ignores the alpha byte of a plain RGB number, so this grey is opaque.
    gauge->SetBgColor(QColor(0xD2D2D4));
    gauge->SetBorderColor(QColor(0xD2D2D4));
    gauge->SetPercentPixmap(Skin("VkKit_Progress_Percent.png"));
    gauge->SetRange(0, 200);
    // 50 of 200 is 25 percent, so about 75 of the 300 pixels are filled.
    gauge->SetValue(50);
    auto* progress = new VkProgressBar(&window, 0);
    progress->setGeometry(860, 70, 300, 20);
    progress->SetBgPixmap(Skin("VkKit_Progress_Bg.png"));
    progress->SetPercentPixmap(Skin("VkKit_Progress_Percent.png"));
    progress->SetThumbPixmap(Skin("VkKit_Progress_Thumb.png"));
    progress->SetThumbDownPixmap(Skin("VkKit_Progress_ThumbHot.png"));
    progress->SetRange(0, 1000);
    progress->SetProgress(620);
    auto* flat = new VkProgressBar(&window, 0);  // no images: flat fallback
    flat->setGeometry(860, 100, 300, 20);
    flat->SetRange(0, 100);
    flat->SetProgress(35);
    auto* hscroll = new VkScrollBar(&window, 0);
    hscroll->setGeometry(860, 130, 300, 14);
    hscroll->SetRange(0, 400);
    hscroll->SetValue(100);
    // On a scroll bar the value is the handle's length and the position its start, both in range
    // units. Here the handle is 100 / 400 of 300 = 75 pixels long. The position is limited by
    // range and value (at most 400 - 100 = 300), so it is set last.
    hscroll->SetScrollPos(150);
    auto* vscroll = new VkScrollBar(&window, 1);
    vscroll->setGeometry(1180, 35, 14, 150);
    vscroll->SetRange(0, 300);
    // Vertically the same sum gives a handle of 90 / 300 of 150 = 45 pixels, starting 60 / 300 of
    // 150 = 30 pixels down.
    vscroll->SetValue(90);
    vscroll->SetScrollPos(60);
    auto* vprog = new VkProgressBar(&window, 1);
    vprog->setGeometry(1210, 35, 20, 150);
    vprog->SetRange(0, 100);
    vprog->SetProgress(70);
    vprog->SetThumbPixmap(Skin("VkKit_Progress_Thumb.png"));

    // Table
    Caption(&window, "Table", 20, 510);
    auto* table = new VkTableWidget(&window);
    table->setGeometry(20, 505, 760, 457);
    table->SetSkinPath(VkSkinDir());
    table->AddColumn(0, "Type", 120);
    table->AddColumn(1, "Time", 180);
    table->AddColumn(2, "Content", 260);
    table->AddColumn(3, "Operator", 110);
    // Each row lists its texts in column order 0 to 3. The loops below use the literal bounds 6
    // and 4, which must follow this array.
    const char* rows[][4] = {{"Login", "2017-03-01 08:05:09", "admin logged in", "admin"},
                             {"Collect", "2017-03-01 08:10:44", "camera 1002 collected", "admin"},
                             {"Upload", "2017-03-01 08:12:03", "12 files uploaded", "system"},
                             {"Delete", "2017-03-01 09:00:17", "3 files deleted", "lee"},
                             {"Bind", "2017-03-01 09:30:55", "camera 1002 bound", "lee"},
                             {"Logout", "2017-03-01 10:02:00", "admin logged out", "admin"}};
    for (int i = 0; i < 6; ++i) {
        // InsertRow sets the text of column 0, so the inner loop starts at column 1.
        table->InsertRow(i, rows[i][0]);
        for (int k = 1; k < 4; ++k)
            table->SetCellText(i, k, rows[i][k]);
    }
    // Rows count from 0, so these are the "Collect" and "Upload" rows.
    table->SetItemChecked(1, true);
    table->SetItemChecked(2, true);

    // Tree
    Caption(&window, "Tree (check marks)", 800, 510);
    auto* tree = new VkTreeWidget(&window);
    tree->setGeometry(800, 535, 300, 220);
    tree->SetCheckable(0);
    // A null parent makes a top-level item. The last argument is the depth: 0 here, 1 for the
    // cameras below a person.
    VkTreeItem* a = tree->AddItem("Wang Lei (P1024)", nullptr, 0);
    tree->AddItem("CAM-0001", a, 1);
    VkTreeItem* a2 = tree->AddItem("CAM-0002", a, 1);
    a2->SetWarning(true);
    VkTreeItem* b = tree->AddItem("Li Na (P2048)", nullptr, 0);
    VkTreeItem* b1 = tree->AddItem("CAM-0107", b, 1);
    tree->AddItem("Zhao Min (P4096)", nullptr, 0);
    b1->GetCheckBox()->setChecked(true);
    // The mark was set on the item's check box directly, so the tree's handler is called by hand
    // for the same item.
    tree->OnCkChanged(b1);
    Caption(&window, "Tree (single choice)", 800, 765);
    auto* radioTree = new VkTreeWidget(&window);
    radioTree->setGeometry(800, 790, 300, 110);
    radioTree->SetCheckable(1);
    VkTreeItem* r1 = radioTree->AddItem("Wang Lei (P1024)", nullptr, 0);
    radioTree->AddItem("CAM-0001", r1, 1);
    VkTreeItem* r2 = radioTree->AddItem("Li Na (P2048)", nullptr, 0);
    r2->SetItemChecked(true);

    // Notice strip
    auto* notice = new VkLabel(&window);
    notice->setGeometry(1350, 10, 215, 470);
    notice->SetSkinPath(VkSkinDir());
    // Gives "08:10 camera 1000 online" up to "08:17 camera 1007 online".
    for (int i = 0; i < 8; ++i)
        notice->AppendMsg(QString("08:%1 camera %2 online").arg(10 + i).arg(1000 + i));
    notice->AppendMsg("AlarmPatformPlatform offline");
    notice->AppendMsg("AlarmCloudCloud store offline");
    notice->AppendMsg("Collecting camera 1002");
    notice->OnLight(1);

    window.show();
    // Checking the combo opens its list. This follows show() because a child counts as visible
    // only when its window is, and the self-test asks for a visible list.
    combo->setChecked(true);
    // Second calendar: two title clicks lead to the years view.
    for (int i = 0; i < 2; ++i) {
        // A release alone counts as a click on the title; x = 150 is the middle of the 300 pixel
        // wide calendar.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(150, 10), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(years, &release);
    }

    // The message box, placed beside the other controls.
    VkMessageBox box(&window, "Delete the 3 selected files?", "Notice", true);
    // A top-level window is moved in screen coordinates, hence the mapping, done once the window
    // has been shown.
    box.move(window.mapToGlobal(QPoint(1100, 520)));
    // show() returns at once, so the code below still runs; a blocking exec() would hold up the
    // self-test.
    box.show();

    if (selftest) {
        // The delay lets the event loop show and paint everything first. Capturing by reference is
        // sound because the timer fires inside app.exec(), while the locals of main still exist.
        QTimer::singleShot(600, [&] {
            const QImage img = window.grab().toImage();
            const QImage dlg = box.grab().toImage();
            // Sizes and pixel positions are in image pixels, so these checks expect a display
            // scale of 1. The point (240, 30) lies on the vertical middle line of the 480 pixel
            // wide box and must match the colour exactly.
            const bool ok = img.size() == QSize(1580, 980) && dlg.size() == QSize(480, 215) &&
                            QColor(dlg.pixel(240, 30)) == QColor(83, 105, 119) && combo->GetOptionList()->isVisible() &&
                            combo->GetOptionList()->height() == 8 * combo->GetOptionList()->GetRowHeight();
            std::printf("gallery %s\n", ok ? "ok" : "FAILED");
            // Ends app.exec() below with this code, which main returns to ctest.
            app.exit(ok ? 0 : 1);
        });
    }
    return app.exec();
}
