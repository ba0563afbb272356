// Every page and dialog of the station as a user meets it, in Chinese and in English, built from
// the program's own language file and skin: each text must fit the control that draws it and no
// two visible texts may lie over one another.
#include "DrawnTexts.h"
#include "TestEnv.h"
#include "VkBindPolice.h"
#include "VkAddDev.h"
#include "VkButtons.h"
#include "VkComboBox.h"
#include "VkDatabase.h"
#include "VkDateTime.h"
#include "VkDevicePanel.h"
#include "VkDsjConfig.h"
#include "VkFileInfoEdit.h"
#include "VkFileMgrPage.h"
#include "VkLoginDialog.h"
#include "VkLogViewerPage.h"
#include "VkMessageBox.h"
#include "VkPasswordMgrPage.h"
#include "VkPlayerDlg.h"
#include "VkSessionMgr.h"
#include "VkSettingDlg.h"
#include "VkStorageMgrPage.h"
#include "VkTableWidget.h"
#include "VkTitleBar.h"
#include "VkUpgradePage.h"
#include "VkUserMgrPage.h"
#include "VkThumbnailPanel.h"
#include "VkAddLog.h"
#include "VkDeviceItem.h"
#include "LoaderProbe.h"
#include "VkProcess.h"
#include "VkLabel.h"
#include "VkSettingsUi.h"
#include "VkSliderBar.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QDateTime>
#include <QFileDialog>
#include <QLabel>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <functional>
#include <memory>

namespace {

// The main window's size on the screen the station was made for, and its page area.
const QSize kScreen(1920, 1080);
const QRect kBody(0, 121, 1920, 1080 - 121);

QStringList Entries(VkComboBox *choice)
{
    QStringList out;
    for (int i = 0; i < choice->GetItemCount(); ++i)
        out << choice->GetOptionList()->GetItem(i);
    return out;
}

void Settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The first drawn text that reads exactly this, drawn by a widget of that class when one is named.
const DrawnText *Drawn(const std::vector<DrawnText> &texts, const QString &text, const QString &by = QString())
{
    for (const DrawnText &t : texts)
        if (t.text == text && (by.isEmpty() || t.widget.startsWith(by)))
            return &t;
    return nullptr;
}
// The answer points into the list: a list that ends with the call would leave it dangling.
const DrawnText *Drawn(std::vector<DrawnText> &&texts, const QString &text, const QString &by = QString()) = delete;

// Pixels darker than mid grey inside a widget's frame: the ink of what it shows.
int DarkPixels(QWidget *w)
{
    const QImage img = w->grab().toImage();
    int dark = 0;
    for (int y = 4; y < img.height() - 4; ++y)
        for (int x = 4; x < img.width() - 4; ++x)
            dark += img.pixelColor(x, y).lightness() < 128 ? 1 : 0;
    return dark;
}

class StationScreens : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        QFile::remove(world.file("vaskorlang.xml"));
        ASSERT_TRUE(QFile::copy(VK_LANG_FILE, world.file("vaskorlang.xml")));
        ASSERT_TRUE(QFile::link(VK_SKIN_DIR, world.file("Skin")));
        CloseLanguageFile();
        session = std::make_unique<VkSessionMgr>();
        session->SetLanguage(GetParam());
        session->SetUserProperty({"admin", "pw", VkSessionMgr::RightAll});
        session->SetCurrentUser("admin", "pw");
        session->SetSavePath(world.path() + "/");
        OpenStationDatabases();
        Sqlite(world.file("RecordInfo.sqlite"), RecordsCreateStatement());
        // The font a desktop session gives the program (the offscreen platform's own is larger).
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
        window = std::make_unique<QWidget>();
        window->setWindowFlags(Qt::FramelessWindowHint);
        window->resize(kScreen);
        window->show();
    }
    void TearDown() override
    {
        window.reset();
        CloseStationDatabases();
        session->SetLanguage(0);
    }
    // The faults of one screen, named for the failure message.
    void Check(const QString &name, QWidget *screen)
    {
        Settle();
        const QStringList faults = TextFaults(TextsOf(screen));
        EXPECT_TRUE(faults.isEmpty()) << (GetParam() ? "English " : "Chinese ") << name.toStdString() << ":\n  "
                                      << faults.join("\n  ").toStdString();
    }
    // A frameless dialog over the middle of the window it was opened from.
    void CheckCentred(const QString &name, QWidget *dialog)
    {
        Settle();
        const QPoint off = dialog->geometry().center() - window->geometry().center();
        EXPECT_LE(off.manhattanLength(), 2) << (GetParam() ? "English " : "Chinese ") << name.toStdString() << " is "
                                            << off.x() << "," << off.y() << " off the middle";
    }
    // A choice opened as a user opens it, its list drawn with the window.
    void CheckOpened(const QString &name, VkComboBox *choice)
    {
        QTest::mouseClick(choice, Qt::LeftButton, Qt::NoModifier, QPoint(choice->width() - 10, choice->height() / 2));
        Settle();
        Check(name + " list", choice->window());
        choice->GetOptionList()->hide();
    }
    template <class Page>
    Page *OnBody(Page *page)
    {
        page->setGeometry(kBody);
        page->show();
        return page;
    }
    void AddRecords()
    {
        const QString day = QDate::currentDate().toString("yyyy-MM-dd");
        QString sql = "begin;";
        const struct {
            const char *name;
            int type;
            qint64 size;
        } rows[] = {{"ROAD_083000.dav", 0, 52428800}, {"ROAD_084000.mp4", 0, 3145728}, {"ROAD_085000.jpg", 9, 5837},
                    {"ROAD_086000.wav", 2, 240000}};
        for (const auto &r : rows)
            sql += QString("insert into Records values('%1/%2','%2',%3,%4,'%5 08:30:00','%5 08:31:00','ROAD0001',0,"
                           "'C-2024-117','','Stolen bicycle, north gate',0,'P1','Lee');")
                       .arg(world.path(), r.name)
                       .arg(r.type)
                       .arg(r.size)
                       .arg(day);
        Sqlite(world.file("RecordInfo.sqlite"), sql + "commit;");
    }

    // A file page on the window, its search of every kind of file ended.
    VkFileMgrPage *SearchedFilePage()
    {
        auto *page = OnBody(new VkFileMgrPage(window.get(), session.get()));
        page->SetSkinPath(VkSkinDir());
        page->FileTypeChoice()->SetCurrentIndex(3);
        page->Search();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !page->IsLoading(); }, 20000)) << "the search never ended";
        return page;
    }

    TempWorld world;
    std::unique_ptr<VkSessionMgr> session;
    std::unique_ptr<QWidget> window;
};

TEST_P(StationScreens, LoginAndTitleBar)
{
    auto *login = new VkLoginDialog(window.get(), session.get());
    login->SetSkinPath(VkSkinDir());
    login->setGeometry(QRect(QPoint(), kScreen));
    login->show();
    Check("login", window.get());
    {
        // The three labels in one face, the language's caption clear of its box.
        const std::vector<DrawnText> texts = TextsOf(window.get());
        QList<int> stretch;
        for (const char *key : {"T_user", "T_pwd", "T_autologin"})
            if (const DrawnText *t = Drawn(texts, GetLanguageText(key)))
                stretch << t->font.stretch();
        ASSERT_EQ(3, stretch.size());
        EXPECT_EQ(stretch[0], stretch[1]);
        EXPECT_EQ(stretch[0], stretch[2]);
        const DrawnText *caption = Drawn(texts, GetLanguageText("T_lang"));
        ASSERT_NE(nullptr, caption);
        VkComboBox *box = login->LanguageBox();
        const int value = box->mapTo(window.get(), box->rect().topLeft()).x();
        EXPECT_GE(value - caption->ink.right(), 3.0) << "the caption touches its box";
    }
    CheckOpened("login language", login->LanguageBox());
    login->UserEdit()->setText("admin");
    login->PasswordEdit()->setText("wrong");
    login->LoginButton()->click();
    Check("login, wrong password", window.get());
    login->UserEdit()->setText("nobody");
    login->LoginButton()->click();
    Check("login, unknown user", window.get());
    login->hide();

    auto *title = new VkTitleBar(window.get(), session.get());
    title->SetSkinPath(VkSkinDir());
    title->setGeometry(0, 0, kScreen.width(), 121);
    title->show();
    Check("title bar", window.get());
}

TEST_P(StationScreens, DevicePanel)
{
    // The tile's collection is held, not run: the screen is what matters here.
    VkFileLoaderProbe::Script(HeldPass);
    ResetHeldPasses();
    auto *panel = OnBody(new VkDevicePanel(window.get(), session.get()));
    panel->SetSkinPath(VkSkinDir());
    panel->ShowMsg(GetLanguageText("Msg_catalognotset"), true);
    panel->ShowMsg(GetLanguageText("Msg_regetdevafterset"), false);
    panel->UpdateStorageStatus();
    Check("device panel", window.get());

    // Notices longer than the column end in an ellipsis; once the column scrolls, clear of its
    // bar. (A scrolled column shows its top line in part: not looked at here.)
    {
        const QString longNotice = QStringLiteral("%1 %2 \\DCIM\\20160301\\ROAD_091000.mp4")
                                       .arg(GetLanguageText("T_collectfilefailed"), GetLanguageText("T_filenotwhole"));
        panel->ShowMsg(longNotice, true);
        Check("device panel, a long notice", window.get());
        VkLabel *column = panel->MessageArea();
        const VkSliderBar *bar = column->GetPositionBar();
        for (int i = 0; i < 100 && !bar->isVisibleTo(panel); ++i)
            panel->ShowMsg(longNotice, true);
        ASSERT_TRUE(bar->isVisibleTo(panel));
        const QPoint barAt = bar->mapTo(window.get(), QPoint());
        int elided = 0;
        QStringList underBar;
        for (const DrawnText &t : TextsOf(window.get()))
            if (t.widget.startsWith("VkLabel") && !t.shown.isEmpty() && t.ink.top() > barAt.y()) {
                if (t.extent.right() >= barAt.x())
                    underBar << t.text;
                elided += t.text.endsWith(QChar(0x2026)) ? 1 : 0;
            }
        EXPECT_TRUE(underBar.isEmpty()) << underBar.size() << " lines run under the bar, the first "
                                        << underBar.value(0).toStdString();
        EXPECT_GT(elided, 0) << "no long notice shortened";
        column->OnClear();
    }

    // A camera with the longest serial, a long officer's unit and a full battery: what does
    // not fit is shown shortened with an ellipsis, never cut at the tile's edge.
    PoliceInfo officer;
    officer.policeId = "P20231107";
    officer.policeName = "Konstantinopoulou";
    officer.departmentName = "North Gate Station Traffic Police Unit";
    officer.devSerials = QStringList{"ABCDEFGHIJKLMNO"};
    session->AddPolice(officer);
    VkDeviceItem *tile = GetDevMap().value(0);
    ASSERT_NE(nullptr, tile);
    tile->SetUsbDev(1000001, "ABCDEFGHIJKLMNO");
    tile->SetBattery(100);
    tile->StartCollect();
    Check("device panel, a camera", window.get());
    bool battery = false;
    QSet<int> faces;  // of the column of lines right of the camera
    const QRect column(tile->mapTo(window.get(), QPoint(tile->width() * 82 / 220 - 1, 0)), tile->size());
    for (const DrawnText &t : TextsOf(window.get())) {
        battery = battery || (t.widget.startsWith("VkDeviceItem") && t.text.endsWith(":100%"));
        if (t.widget.startsWith("VkDeviceItem") && column.contains(t.ink.topLeft().toPoint()))
            faces << t.font.stretch();
    }
    EXPECT_TRUE(battery) << "the battery in full";
    EXPECT_EQ(1, faces.size()) << "the tile's lines in one face";
    // The serial and the unit, shortened or not, are read whole in the tooltip of their line.
    {
        const std::vector<DrawnText> texts = TextsOf(window.get());
        int shortened = 0;
        for (const QString &whole : {GetLanguageText("T_DevID") + ":ABCDEFGHIJKLMNO",
                                     GetLanguageText("T_department") + ":North Gate Station Traffic Police Unit"}) {
            SCOPED_TRACE(whole.toStdString());
            // The line's last piece (a line may be drawn in pieces, one per script).
            const DrawnText *line = nullptr;
            for (const DrawnText &t : texts) {
                const QString piece = QString(t.text).remove(QChar(0x2026));
                if (t.widget.startsWith("VkDeviceItem") && piece.size() >= 4 && whole.contains(piece) &&
                    (!line || t.ink.right() > line->ink.right()))
                    line = &t;
            }
            ASSERT_NE(nullptr, line);
            shortened += line->text.endsWith(QChar(0x2026)) ? 1 : 0;
            QToolTip::hideText();
            const QPoint at = line->ink.center().toPoint();
            QHelpEvent help(QEvent::ToolTip, tile->mapFrom(window.get(), at), window->mapToGlobal(at));
            QApplication::sendEvent(tile, &help);
            EXPECT_EQ(whole.toStdString(), QToolTip::text().toStdString());
        }
        EXPECT_GT(shortened, 0) << "nothing was shortened: the tooltips show nothing hidden";
        QToolTip::hideText();
    }

    // What the camera holds, as the file list gives sizes: a few kilobytes are not "0M", nor
    // 3.7 megabytes "3M".
    ASSERT_TRUE(QTest::qWaitFor([&] { return !HeldPasses().isEmpty(); }, 10000));
    VkFileLoaderProbe::Post(*tile->Collector(), 0, 100, 0, true, 3);
    QCoreApplication::sendPostedEvents(tile, VKLoaderEvent::kType);
    const struct {
        qint64 bytes;
        const char *shown;
    } sizes[] = {{23 * 1024, ":23.00KB"},
                 {1024 * 1024 - 1, ":1024.00KB"},
                 {3879731, ":3.70MB"},
                 {5 * 1024 * 1024 + 300000, ":5.29MB"},
                 {5LL * 1024 * 1024 * 1024 / 2, ":2.50GB"},
                 {0, ":0.00MB"}};
    for (const auto &c : sizes) {
        VkFileLoaderProbe::SetSizes(*tile->Collector(), c.bytes, 0);
        tile->update();
        Check(QStringLiteral("device panel, a camera holding %1 bytes").arg(c.bytes), window.get());
        // A line may be drawn in pieces, one per script.
        QString drawn;
        for (const DrawnText &t : TextsOf(window.get()))
            if (t.widget.startsWith("VkDeviceItem"))
                drawn += t.text;
        EXPECT_TRUE(drawn.contains(GetLanguageText("T_filecount") + c.shown) ||
                    drawn.contains(GetLanguageText("T_calculating") + c.shown))
            << c.bytes << " bytes: " << drawn.toStdString();
    }
    tile->Reset();

    VkDsjConfig *camera = panel->DsjConfig();
    camera->SetSkinPath(VkSkinDir());
    camera->show();
    Check("camera settings", camera);
    CheckCentred("camera settings", camera);
    // The two auto-dial choices apart: the first one's words end clear of the second's mark.
    const std::vector<DrawnText> cameraTexts = TextsOf(camera);
    const DrawnText *start = Drawn(cameraTexts, GetLanguageText("T_start"));
    ASSERT_NE(nullptr, start);
    QAbstractButton *stop = camera->AutoDialGroup()->buttons().at(1);
    EXPECT_GE(stop->mapTo(camera, QPoint(3, 0)).x() - start->ink.right(), 8.0) << "the auto-dial choices touch";
    // Named apart from the station's settings; its set buttons say set.
    EXPECT_NE(nullptr, Drawn(cameraTexts, GetLanguageText("T_DSJConfig"), "VkDsjConfig"));
    EXPECT_NE(GetLanguageText("T_DSJConfig"), GetLanguageText("T_setting"));
    int setButtons = 0;
    for (QPushButton *b : camera->findChildren<QPushButton *>())
        setButtons += b->text() == (GetParam() ? QString("Set") : QString::fromUtf8("设置")) ? 1 : 0;
    EXPECT_EQ(5, setButtons);
    // A refused entry: the station's own notice over the dialog, its texts in the box.
    QString refusal;
    QTimer::singleShot(0, camera, [&] {
        auto *box = qobject_cast<VkMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            if (auto *other = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                other->reject();
            ADD_FAILURE() << "the refusal is not the station's notice";
            return;
        }
        refusal = box->GetTitle();
        Check("camera settings, a refusal", box);
        EXPECT_LE((box->geometry().center() - camera->geometry().center()).manhattanLength(), 2)
            << "the refusal is not over the middle of the dialog";
        box->accept();
    });
    camera->PasswordEdit()->setText("12345");
    camera->OnBtnModifypwd();
    EXPECT_EQ(GetLanguageText("T_notice").toStdString(), refusal.toStdString());
    camera->hide();
    VkDevInfoEdit add(window.get(), GetLanguageText("T_AddDev"));
    add.show();
    Check("add device", &add);
    CheckCentred("add device", &add);
    VkFileLoaderProbe::Script(nullptr);
}

TEST_P(StationScreens, FilePage)
{
    AddRecords();
    auto *page = SearchedFilePage();
    ASSERT_FALSE(page->IsLoading());
    Check("file page, thumbnails", window.get());
    CheckOpened("file page type", page->FileTypeChoice());
    CheckOpened("file page officer", page->OfficerChoice());
    page->ListView()->show();
    page->Thumbnails()->hide();
    Check("file page, list", window.get());

    // Each case search field has its label on its left, on its row, and shows what is
    // typed into it, also selected.
    const std::vector<DrawnText> texts = TextsOf(window.get());
    const struct {
        VkLineEdit *field;
        const char *label;
        QWidget *before;  // the control left of the label
    } fields[] = {{page->CaseNumberEdit(), "T_casenumber", page->OfficerChoice()},
                  {page->CaseNoteEdit(), "T_casenote", page->CaseNumberEdit()}};
    for (const auto &f : fields) {
        SCOPED_TRACE(f.label);
        const QRect field(f.field->mapTo(window.get(), QPoint()), f.field->size());
        const QRect before(f.before->mapTo(window.get(), QPoint()), f.before->size());
        const DrawnText *label = Drawn(texts, GetLanguageText(f.label), "VkFileMgrPage");
        ASSERT_NE(nullptr, label);
        EXPECT_LE(label->ink.right(), field.left() - 3);
        EXPECT_GE(label->ink.left(), before.right() + 3);
        EXPECT_TRUE(label->ink.center().y() > field.top() && label->ink.center().y() < field.bottom());
        const int empty = DarkPixels(f.field);
        f.field->setText("C2024117");
        EXPECT_GT(DarkPixels(f.field), empty + 20) << "typed text not seen";
        f.field->selectAll();
        EXPECT_GT(DarkPixels(f.field), empty + 20) << "selected text not seen";
        f.field->clear();
    }

    VkFileInfoEdit edit(window.get(), GetLanguageText("E_editfile"), 3);
    edit.show();
    Check("case editor", &edit);
    CheckCentred("case editor", &edit);
    edit.hide();
    VkPlayerDlg *player = page->Player();
    player->show();
    Check("player", player);
    // Each kind of file names its mode in the title strip in full.
    for (int i = 0; i < page->Results().size(); ++i) {
        player->PlayFile(page->Results(), i, 0);
        Check("player, " + page->Results().at(i).FileName, player);
    }
    player->OnBtnClose();
}

TEST_P(StationScreens, LogPage)
{
    for (int i = 0; i < 5; ++i)
        AddLog(GetLanguageText("T_logadduser"), QString("bob%1").arg(i), "admin");
    auto *page = OnBody(new VkLogViewerPage(window.get(), session.get()));
    page->SetSkinPath(VkSkinDir());
    page->LogKindBox()->SetCurrentIndex(1);
    Check("log page", window.get());
    CheckOpened("log page kind", page->LogKindBox());
    CheckOpened("log page range", page->RangeBox());
}

// After a log-out the next user sees nothing of the last one's search: no file names, no case
// numbers, no player; the log page shows rows written in the other language in this one.
TEST_P(StationScreens, AfterALogOutAndInTheLanguageOfNow)
{
    AddRecords();
    auto *page = SearchedFilePage();
    ASSERT_FALSE(page->IsLoading());
    page->Thumbnails()->Item(0)->SetChecked(true);
    page->ShowFile(0);
    page->EndSession();
    Check("file page after a log-out", window.get());
    EXPECT_FALSE(page->Player()->isVisible());
    for (const DrawnText &t : TextsOf(window.get()))
        EXPECT_FALSE(t.text.contains("ROAD_") || t.text.contains("C-2024-117")) << t.text.toStdString();
    page->hide();

    // Rows of a login and a log-out, written in the other language.
    const int other = GetParam() ? 0 : 1;
    session->SetLanguage(other);
    const QStringList written = {GetLanguageText("T_loguserlogin"), GetLanguageText("T_loggedin"),
                                 GetLanguageText("T_loguserlogout"), GetLanguageText("T_loggedout")};
    session->SetLanguage(GetParam());
    const QStringList now = {GetLanguageText("T_loguserlogin"), GetLanguageText("T_loggedin"),
                             GetLanguageText("T_loguserlogout"), GetLanguageText("T_loggedout")};
    const QString when = QDate::currentDate().toString("yyyy-MM-dd");
    Sqlite(world.file("LogInfo.sqlite"),
           QString("insert into DevLogs values('%1','%5 08:00:00','%2','admin',''); "
                   "insert into DevLogs values('%3','%5 09:00:00','%4','admin','');")
               .arg(written[0], written[1], written[2], written[3], when));
    qint64 tick = 1000000;
    VkLogViewerPage::SetTickSource([&tick] { return tick += 5000; });
    auto *logs = OnBody(new VkLogViewerPage(window.get(), session.get()));
    logs->SetSkinPath(VkSkinDir());
    logs->LogKindBox()->SetCurrentIndex(1);
    logs->SearchButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !logs->IsSearching() && logs->Table()->GetRowCount() == 2; }, 20000));
    Check("log page, rows of the other language", window.get());
    QStringList drawn;
    for (const DrawnText &t : TextsOf(window.get()))
        drawn << t.text;
    for (const QString &text : now)
        EXPECT_TRUE(drawn.contains(text)) << text.toStdString();
    for (const QString &text : written)
        EXPECT_FALSE(drawn.contains(text)) << text.toStdString();
    VkLogViewerPage::SetTickSource(SystemUptimeMs);
}

TEST_P(StationScreens, UpgradePage)
{
    auto *page = OnBody(new VkUpgradePage(window.get(), session.get()));
    page->SetSkinPath(VkSkinDir());
    Check("upgrade page", window.get());
    {
        VkDeviceItem camera(window.get(), session.get());
        camera.SetUsbDev(1000001, "WALK0001");
        page->DealDevChangeMsg(&camera);
        Check("upgrade page, a camera", window.get());
        // A line may be drawn in pieces, one per script.
        QString drawn;
        for (const DrawnText &t : TextsOf(window.get()))
            if (t.widget.startsWith("VkUpgradePage"))
                drawn += t.text;
        EXPECT_TRUE(drawn.contains(GetLanguageText("T_dev") + "ID: WALK0001")) << drawn.toStdString();
        page->DealDevChangeMsg(nullptr);
    }
    // The package chooser in the language of the station.
    QStringList chooser;
    QTimer::singleShot(0, page, [&] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            chooser << dialog->windowTitle() << dialog->nameFilters();
            dialog->reject();
        }
    });
    page->SelectButton()->click();
    ASSERT_EQ(2, chooser.size()) << chooser.join(" | ").toStdString();
    EXPECT_EQ((GetParam() ? QString("Open File") : QString::fromUtf8("打开文件")).toStdString(), chooser[0].toStdString());
    EXPECT_EQ((GetParam() ? QString("System Image (*.zip *.bin *.rar)") : QString::fromUtf8("系统镜像 (*.zip *.bin *.rar)"))
                  .toStdString(),
              chooser[1].toStdString());
    page->UpgradeButton()->click();
    Check("upgrade page, no package", window.get());
    // The refusal shows where the user looks: just under the path, the button and the bar.
    EXPECT_FALSE(page->Status()->text().isEmpty());
    EXPECT_LE(page->Status()->geometry().top(), page->Progress()->geometry().bottom() + 40);
    EXPECT_GE(page->Status()->geometry().top(), page->Progress()->geometry().bottom());

    // Half way: the filled half stands out from the rest of the bar and from the page.
    page->Progress()->SetValue(50);
    const QImage shot = page->grab().toImage();
    const QRect bar = page->Progress()->geometry();
    auto at = [&](int x, int y) { return shot.pixelColor(x, y); };
    auto apart = [](const QColor &a, const QColor &b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    const QColor filled = at(bar.left() + bar.width() / 4, bar.center().y());
    const QColor rest = at(bar.left() + bar.width() * 3 / 4, bar.center().y());
    const QColor around = at(bar.left() + bar.width() / 4, bar.bottom() + 6);
    EXPECT_GT(apart(filled, rest), 90) << filled.name().toStdString() << " against " << rest.name().toStdString();
    EXPECT_GT(apart(filled, around), 90) << filled.name().toStdString() << " against " << around.name().toStdString();

    // An upgrade that failed, in the operation log: its parts apart, as in the other rows.
    TakePendingLog();
    QMetaObject::invokeMethod(page, "OnAutoUpgradeProgress", Q_ARG(QString, "WALK0001"), Q_ARG(QString, "V2.0.0.7"),
                              Q_ARG(int, 1), Q_ARG(int, -1), Q_ARG(QString, "DSJ_V2.0.0.8"));
    const QList<VkLogRow> logged = TakePendingLog();
    ASSERT_EQ(1, logged.size());
    EXPECT_EQ((GetParam() ? QString("WALK0001 sending the package failed Current version: V2.0.0.7 Upgrade version: "
                                    "DSJ_V2.0.0.8")
                          : QString::fromUtf8("WALK0001 发送升级文件失败 当前版本：V2.0.0.7 升级版本：DSJ_V2.0.0.8"))
                  .toStdString(),
              logged[0].value(2).toStdString());
}

TEST_P(StationScreens, SettingsAndOfficerDialogs)
{
    VkSettingDlg settings(window.get(), session.get());
    settings.SetSkinPath(VkSkinDir());
    settings.show();
    for (auto page : {VkSettingDlg::PasswordPage, VkSettingDlg::UserPage, VkSettingDlg::StoragePage}) {
        settings.PageBtn(page)->click();
        Check(QString("settings page %1").arg(int(page)), &settings);
    }
    settings.hide();

    VkBindPolice bind(window.get(), session.get(), GetLanguageText("T_bindpolice"));
    bind.show();
    Check("officer binding", &bind);
    CheckCentred("officer binding", &bind);
    // Buttons with nothing to do answer on the dialog itself.
    bind.BindButton()->click();
    EXPECT_EQ(GetLanguageText("Msg_choosepolice"), bind.Hint());
    EXPECT_TRUE(bind.isVisible());
    Check("officer binding, none chosen", &bind);
    bind.SyncButton()->click();
    EXPECT_EQ(GetLanguageText("Msg_policesyncasked"), bind.Hint());
    Check("officer binding, sync asked", &bind);

    VkMessageBox notice(window.get(), GetLanguageText("Msg_nopermission"), GetLanguageText("T_notice"), true);
    notice.show();
    Check("notice", &notice);
    notice.hide();

    // The user page's two buttons answer every user: an ordinary one has no right, and the
    // administrator has not picked a user that may go. Each answer fits its notice.
    QStringList answers;
    VkSettingsNoticeSink() = [&answers](QWidget *, const QString &, const QString &text) { answers << text; };
    session->SetUserProperty({"bob", "bob123", VkSessionMgr::RightDelFile});
    for (const char *user : {"bob", "admin"}) {
        session->SetCurrentUser(user, user == QString("bob") ? "bob123" : "pw");
        settings.show();
        settings.PageBtn(VkSettingDlg::UserPage)->click();
        auto *users = settings.findChild<VkUserMgrPage *>();
        ASSERT_TRUE(users);
        users->hide();
        users->show();
        users->DeleteButton()->click();
        if (user == QString("bob"))
            users->AddButton()->click();
        settings.hide();
    }
    VkResetSettingsNoticeSink();
    EXPECT_EQ(answers, (QStringList{GetLanguageText("Msg_nopermission"), GetLanguageText("Msg_nopermission"),
                                    GetLanguageText("Msg_cannotdeleteuser")}));
    for (const QString &text : answers) {
        VkMessageBox answer(window.get(), text, GetLanguageText("T_notice"), false);
        answer.show();
        Check("user page answer " + text, &answer);
    }
}

// A user who picks English at the login meets the file page in English only: its lists refilled
// with the first entry chosen, and what the last search found told again.
class LanguageChange : public StationScreens {};

TEST_P(LanguageChange, FilePageListsAndStatusAreRefilled)
{
    AddRecords();
    session->SetLanguage(0);
    auto *page = SearchedFilePage();
    ASSERT_FALSE(page->IsLoading());
    page->Thumbnails()->Item(0)->SetChecked(true);
    page->Thumbnails()->CalcuateCheckedFiles();
    page->FileTypeChoice()->SetCurrentIndex(2);
    page->RangeChoice()->OnItemClicked(page->RangeChoice()->GetOptionList()->GetItem(3));
    const QDateTime from = page->StartSelector()->GetDateTime();

    session->SetLanguage(1);
    page->OnChangeLanguage();
    // The period still names the range its dates were set from.
    EXPECT_EQ(GetLanguageText("T_latestmon"), page->RangeChoice()->GetCurrentText());
    EXPECT_EQ(from, page->StartSelector()->GetDateTime());
    page->hide();
    page->show();  // a log-out and log-in shows the page again
    const QStringList types = {GetLanguageText("T_record"), GetLanguageText("T_image"), GetLanguageText("T_audio"),
                               GetLanguageText("T_all")};
    EXPECT_EQ(types, Entries(page->FileTypeChoice()));
    EXPECT_EQ(0, page->FileTypeChoice()->GetCurrentIndex());
    const QStringList officers = session->GetPoliceNameList() << GetLanguageText("T_allpolice");
    EXPECT_EQ(officers, Entries(page->OfficerChoice()));
    EXPECT_EQ(GetLanguageText("T_allpolice"), page->OfficerChoice()->GetCurrentText());
    for (const QString &t : Entries(page->FileTypeChoice()) + Entries(page->OfficerChoice()))
        EXPECT_FALSE(t.contains(QRegularExpression("[\\x{4e00}-\\x{9fff}]"))) << t.toStdString();

    // The search's summary and the select-all count, in English and with their words apart.
    const QString status = page->StatusText();
    EXPECT_TRUE(status.startsWith("Found All Count:4")) << status.toStdString();
    EXPECT_TRUE(status.contains("Period " + QDate::currentDate().toString("yyyy-MM-dd"))) << status.toStdString();
    EXPECT_FALSE(status.contains(QRegularExpression("[\\x{4e00}-\\x{9fff}]"))) << status.toStdString();
    EXPECT_EQ(GetLanguageText("T_selectall") + "(1/4)", page->Thumbnails()->SelectAllBox()->text());
    QString pictureSize;
    for (int row = 0; row < page->ListView()->GetRowCount(); ++row) {
        if (page->ListView()->GetCellText(row, 1) == "ROAD_085000.jpg")
            pictureSize = page->ListView()->GetCellText(row, 4);
    }
    EXPECT_EQ("5.70KB", pictureSize) << "a picture of 5837 bytes";
}

TEST_P(LanguageChange, PanelLinesAreMadeAgain)
{
    session->SetLanguage(0);
    auto *panel = OnBody(new VkDevicePanel(window.get(), session.get()));
    panel->SetSkinPath(VkSkinDir());
    panel->UpdateStorageStatus();
    session->SetLanguage(1);
    panel->OnChangeLanguage();
    const QRegularExpression chinese("[\\x{4e00}-\\x{9fff}]");
    EXPECT_FALSE(panel->StorageLine()->text().contains(chinese)) << panel->StorageLine()->text().toStdString();
    EXPECT_TRUE(panel->StorageLine()->text().startsWith(GetLanguageText("T_storageTotal")));
    EXPECT_FALSE(panel->CountLine()->text().contains(chinese)) << panel->CountLine()->text().toStdString();
}

// The upgrade page's status line tells its latest news in today's language, and a refusal
// for want of a package goes once one is chosen.
TEST_P(LanguageChange, UpgradeStatusFollowsTheLanguageAndThePackage)
{
    session->SetLanguage(0);
    auto *page = OnBody(new VkUpgradePage(window.get(), session.get()));
    page->SetSkinPath(VkSkinDir());
    VkDeviceItem camera(window.get(), session.get());
    camera.SetUsbDev(1000001, "CAM1");
    page->DealDevChangeMsg(&camera);
    page->UpgradeButton()->click();
    const QString chinese = page->Status()->text();
    ASSERT_TRUE(chinese.contains(GetLanguageText("Msg_selupgradefile"))) << chinese.toStdString();
    session->SetLanguage(1);
    page->OnChangeLanguage();
    EXPECT_TRUE(page->Status()->text().contains(GetLanguageText("Msg_selupgradefile"))) << page->Status()->text().toStdString();
    EXPECT_FALSE(page->Status()->text().contains(QRegularExpression("[\\x{4e00}-\\x{9fff}]")));

    const QString package = world.file("DSJ-W4_V2.0.1.bin");
    VkUpgradePage::SetFileChooser([package](QWidget *) { return package; });
    page->SelectButton()->click();
    VkUpgradePage::SetFileChooser(nullptr);
    EXPECT_EQ(package, page->PathEdit()->text());
    EXPECT_FALSE(page->Status()->text().contains(GetLanguageText("Msg_selupgradefile"))) << page->Status()->text().toStdString();
    page->DealDevChangeMsg(nullptr);
}

INSTANTIATE_TEST_SUITE_P(ToEnglish, LanguageChange, ::testing::Values(1));

INSTANTIATE_TEST_SUITE_P(Languages, StationScreens, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param ? "English" : "Chinese"; });

} // namespace
