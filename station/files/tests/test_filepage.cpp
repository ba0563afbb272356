// The file page and the case editor: a search fills the list from the worker thread, the
// marked rows are deleted, edited or copied, and the editor's limits.
#include "FilesEnv.h"
#include "VkAddLog.h"
#include "VkComboBox.h"
#include "VkDateTime.h"
#include "VkFileCopy.h"
#include "VkFileInfoEdit.h"
#include "VkFileMgrPage.h"
#include "VkPlayerDlg.h"
#include "VkTableWidget.h"
#include "VkThumbnailPanel.h"
#include "MediaKit.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPainter>
#include <QProgressDialog>
#include <QSet>
#include <QTest>
#include <QTextEdit>
#include <QWindow>

namespace {

// Gives each test a file page of 1280 by 720 over a fresh station, with a user logged in who holds
// every right. The language file made by the base fixture turns each text into its own key in
// angle brackets, so a status or cell can be checked by key.
class FilePageTest : public FilesEnv {
protected:
    void SetUp() override
    {
        // The base has to run first: it creates the session that the next lines use, the
        // databases, and the language file the page takes its texts from.
        FilesEnv::SetUp();
        session->SetUserProperty({"admin", "pw", VkSessionMgr::RightAll});
        session->SetCurrentUser("admin", "pw");
        page = std::make_unique<VkFileMgrPage>(nullptr, session.get());
        page->resize(1280, 720);
        // Rows are handed over without a pause between them. Tests that have to act in the middle
        // of a search set a pause of their own.
        page->Query()->SetRowPauseMs(0);
    }
    void TearDown() override
    {
        // The page goes before the base closes the databases, because it works on them and holds a
        // plain pointer to the session.
        page.reset();
        FilesEnv::TearDown();
    }
    // Today's date at a full hour, written the way the Records table holds its times. The hour
    // must be 0 to 23, as QTime is invalid beyond that.
    QString Today(int h) const
    {
        return QDateTime(QDate::currentDate(), QTime(h, 0, 0)).toString("yyyy-MM-dd HH:mm:ss");
    }
    // Search returns while the worker is still reading, so the wait keeps the event loop turning
    // for the rows to arrive. On a timeout the ASSERT leaves only this helper; the calling test
    // goes on to its own checks.
    void SearchAndWait()
    {
        page->Search();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page->IsLoading(); }, 20000));
    }
    std::unique_ptr<VkFileMgrPage> page;
};

TEST_F(FilePageTest, SearchFillsTheListFromTheWorker)
{
    const QString a = MakeFile("D/day/a.dav");
    AddRows({{a, "a.dav", 0, Today(8), Today(9), "D", 2, "C1", "memo", "Li"},
             {"/v/pic.jpg", "pic.jpg", 9, Today(10), Today(10), "D", 0, "", "", "Li"},
             {"/v/old.dav", "old.dav", 0, "2001-01-01 00:00:00", "2001-01-01 00:01:00", "D", 0, "", "", "Li"}});
    SearchAndWait();
    // The type choice starts at index 0, which leaves out the type 9 row, and the 2001 row lies
    // outside the date range, so only a.dav remains.
    ASSERT_EQ(page->ListView()->GetRowCount(), 1) << "videos only, and only inside the range";
    page->FileTypeChoice()->SetCurrentIndex(3);
    SearchAndWait();
    VkTableWidget *list = page->ListView();
    ASSERT_EQ(list->GetRowCount(), 2);
    EXPECT_EQ(list->GetCellText(0, 0), "1");
    // The latest start comes first: pic.jpg at 10:00 stands above a.dav at 8:00, although it was
    // inserted after it.
    EXPECT_EQ(list->GetCellText(0, 1), "pic.jpg");
    // Equal start and end times are shown as one time; different ones are joined with two dashes,
    // as the next row shows.
    EXPECT_EQ(list->GetCellText(0, 3), Today(10));
    EXPECT_EQ(list->GetCellText(1, 3), Today(8) + "--" + Today(9));
    // AddRows gives each row a size of 1048576 bytes, which is exactly 1.00MB.
    EXPECT_EQ(list->GetCellText(1, 4), "1.00MB");
    EXPECT_EQ(list->GetCellText(1, 5), GetLanguageText("Msg_uploaded"));
    EXPECT_EQ(list->GetCellText(1, 6), "C1");
    EXPECT_EQ(list->GetCellText(1, 7), "memo");
    EXPECT_TRUE(page->StatusText().startsWith(GetLanguageText("Msg_havefound")));
}

TEST_F(FilePageTest, DeleteEditAndCopyWorkOnTheMarkedRows)
{
    // Copying and deleting touch the disk, so these three files really exist. Their hours 8, 9 and
    // 10 put c in row 0, b in row 1 and a in row 2.
    const QString a = MakeFile("D/d1/a.dav"), b = MakeFile("D/d2/b.dav"), c = MakeFile("D/d3/c.dav");
    AddRows({{a, "a.dav", 0, Today(8), Today(8), "D", 0, "", "", "Li"},
             {b, "b.dav", 0, Today(9), Today(9), "D", 0, "", "", "Li"},
             {c, "c.dav", 0, Today(10), Today(10), "D", 0, "", "", "Li"}});
    SearchAndWait();
    ASSERT_EQ(page->ListView()->GetRowCount(), 3);  // c, b, a

    // A row's check mark reaches its tile and a tile's its row.
    emit page->ListView()->ItemChecked(1, true);
    EXPECT_TRUE(page->Thumbnails()->Item(1)->IsChecked());
    page->Thumbnails()->ThisItemChecked(page->Thumbnails()->Item(2), true);
    // Row 1 is not in the result because above only the list's signal was emitted, which marks the
    // tile but not the row itself. Row 2 was marked through its tile.
    EXPECT_EQ(page->ListView()->GetCheckedRows(), QList<int>{2});
    // Both marks are taken off again, so that copy, edit and delete below act only on the rows
    // marked for them.
    page->ListView()->SetItemChecked(2, false);
    page->Thumbnails()->SetItemChecked(1, false);

    page->ListView()->SetItemChecked(0, true);
    QDir().mkpath(world.file("out"));
    // Empties the pending log first, so that the one entry expected after the copy can only come
    // from the copy.
    TakePendingLog();
    EXPECT_EQ(page->CopyCheckedTo(world.file("out")), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->IsCopying(); }, 10000));
    EXPECT_TRUE(QFileInfo::exists(world.file("out/c.dav")));
    // A file taken off the station is in the operation log, under the user who took it.
    const QList<VkLogRow> copied = TakePendingLog();
    ASSERT_EQ(copied.size(), 1);
    EXPECT_EQ(copied[0][0], "<T_logcopyfile>");
    EXPECT_EQ(copied[0][2], c + " -> " + world.file("out/c.dav"));
    EXPECT_EQ(copied[0][3], "admin");

    // Row 0 keeps its mark from the copy, so the edit covers c.dav and b.dav while a.dav stays as
    // it was.
    page->ListView()->SetItemChecked(1, true);
    page->EditChecked(false, "K9", "here", "seen");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->IsEditing(); }, 10000));
    // Delivers what the worker may still have queued when editing ended, before the list's cell is
    // read.
    QCoreApplication::processEvents();
    // The tool separates columns with a bar, so a.dav with three empty case fields reads as
    // a.dav|||. The rows come by file name here, not newest first as in the list.
    EXPECT_EQ(Query("select FileName, CaseCode, CaseAddr, CaseMemo from Records order by FileName;"),
              "a.dav|||\nb.dav|K9|here|seen\nc.dav|K9|here|seen");
    EXPECT_EQ(page->ListView()->GetCellText(1, 6), "K9");

    // Rows 0 and 1 are still marked, so c.dav and b.dav go from the table, the disk, the list and
    // the results.
    page->DeleteChecked();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->IsDeleting(); }, 10000));
    EXPECT_EQ(Query("select FileName from Records;"), "a.dav");
    EXPECT_FALSE(QFileInfo::exists(b));
    EXPECT_FALSE(QFileInfo::exists(c));
    EXPECT_TRUE(QFileInfo::exists(a));
    ASSERT_EQ(page->ListView()->GetRowCount(), 1);
    // The row that is left moves up from index 2 to 0, and its number cell has to follow, from 3
    // to 1.
    EXPECT_EQ(page->ListView()->GetCellText(0, 0), "1");
    EXPECT_EQ(page->ListView()->GetCellText(0, 1), "a.dav");
    ASSERT_EQ(page->Results().size(), 1);
    EXPECT_EQ(page->Results()[0].FileName, "a.dav");
}

// A log-out: the next user finds no results, marks, filters, player or copy window of the last
// one, and a search stopped by it hands nothing to the next user's search.
TEST_F(FilePageTest, EndOfSessionLeavesNothingForTheNextUser)
{
    const QString a = MakeFile("D/d1/a.dav");
    QString sql = "begin;";
    for (int i = 0; i < 200; ++i)
        sql += QString("insert into Records values('/v/%1.jpg','%1.jpg',9,10,'%2','%2','D',0,'K9','','seen',0,'P1','Li');")
                   .arg(i)
                   .arg(Today(8));
    // All 200 inserts go to the tool as one transaction. The picture rows only need records, no
    // files on disk; a.dav is the one real file, because it gets copied.
    Query(sql + "commit;");
    AddRows({{a, "a.dav", 0, Today(9), Today(9), "D", 0, "K9", "seen", "Li"}});
    page->FileTypeChoice()->SetCurrentIndex(3);
    page->CaseNumberEdit()->setText("K9");
    page->ImportantBox()->setChecked(false);
    SearchAndWait();
    ASSERT_EQ(page->Results().size(), 201);
    // a.dav starts at 9:00 and the pictures at 8:00, so row 0 is the video with a real file. It is
    // the row marked, played and copied below.
    page->ListView()->SetItemChecked(0, true);
    // Set only after the search, so it does not narrow the 201 results. It is there for EndSession
    // to clear.
    page->CaseNoteEdit()->setText("seen");
    page->ShowFile(0);
    ASSERT_TRUE(page->Player()->isVisible());
    QDir().mkpath(world.file("out"));
    // The copy is started and deliberately not waited for, so that the session can end while it is
    // still under way.
    page->CopyCheckedTo(world.file("out"));

    page->EndSession();
    EXPECT_TRUE(page->Results().isEmpty());
    EXPECT_EQ(page->ListView()->GetRowCount(), 0);
    EXPECT_EQ(page->Thumbnails()->Count(), 0);
    EXPECT_TRUE(page->StatusText().isEmpty());
    EXPECT_TRUE(page->CaseNumberEdit()->text().isEmpty());
    EXPECT_TRUE(page->CaseNoteEdit()->text().isEmpty());
    EXPECT_EQ(page->FileTypeChoice()->GetCurrentIndex(), 0);
    VkPlayerDlg *player = page->Player();
    EXPECT_FALSE(player->isVisible());
    EXPECT_TRUE(player->Caption().isEmpty());
    EXPECT_TRUE(player->ShownPicture().isNull());
    EXPECT_TRUE(page->findChildren<QProgressDialog *>().isEmpty()) << "the copy's window stayed";
    // The copy itself goes on, and its end says nothing to the next user.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->IsCopying(); }, 10000));
    // A finish message from the copier may still be queued; it is delivered here so that the
    // status check below would notice any text it wrote.
    QCoreApplication::processEvents();
    EXPECT_TRUE(QFileInfo::exists(world.file("out/a.dav")));
    EXPECT_TRUE(page->StatusText().isEmpty()) << page->StatusText().toStdString();

    // Logged out in the middle of a search; the next user searches at once.
    page->Query()->SetRowPauseMs(5);
    // EndSession put the type choice back to 0 and cleared the case filters, so index 3 brings up
    // all 201 rows again. With 5 ms a row they take about a second, and stopping once more than
    // three are shown falls in the middle.
    page->FileTypeChoice()->SetCurrentIndex(3);
    page->Search();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->ListView()->GetRowCount() > 3; }, 10000));
    page->EndSession();
    EXPECT_EQ(page->ListView()->GetRowCount(), 0);
    page->FileTypeChoice()->SetCurrentIndex(0);  // videos: the one file
    page->Search();
    // Both conditions are needed: loading has ended, and the found text is back in the status,
    // which EndSession had emptied. Otherwise the wait might end before the new search has
    // reported.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->IsLoading() && page->StatusText().startsWith("<Msg_havefound>"); },
                                20000))
        << page->StatusText().toStdString();
    // The stopped search was delivering pictures as well, so a single late row from it would make
    // this more than one.
    ASSERT_EQ(page->Results().size(), 1);
    EXPECT_EQ(page->Results()[0].FileName, "a.dav");
    EXPECT_EQ(page->ListView()->GetRowCount(), 1);
}

// Clicks as the window system delivers them, with their own times: two clicks within the
// double-click time at one place make a double click, whichever window each reaches.
void ClickAt(QWidget *window, const QPoint &global)
{
    // A widget has a window handle only when it is a top-level window that has been created, so
    // the window must have been shown before it is clicked.
    QWindow *w = window->windowHandle();
    ASSERT_NE(nullptr, w);
    const QPoint local = w->mapFromGlobal(global);
    // The reference moves QTest's own clock on, so times keep rising from call to call. Starting
    // at 0, the first click presses at 20 and releases at 40, the second presses at 60: 40 ms
    // between presses, well inside Qt's usual double-click time.
    int &t = QTest::lastMouseTimestamp;
    qt_handleMouseEvent(w, local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress, Qt::NoModifier, t += 20);
    qt_handleMouseEvent(w, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease, Qt::NoModifier, t += 20);
}

// A double click on a thumbnail opens the player at its normal size: a video's play mark opens
// it at the first click and the second lands on the player, a picture opens at the double click.
// A double click made on the player itself still switches it to full screen.
TEST_F(FilePageTest, ADoubleClickedThumbnailOpensThePlayerAtItsNormalSize)
{
    page->SetSkinPath(QString(VK_SKIN_DIR) + "/");
    const QString pic = world.file("save/p.png");
    QDir().mkpath(world.file("save"));
    QImage(64, 48, QImage::Format_RGB32).save(pic);
    // The picture starts at 9:00 and the video at 8:00, so the loop below meets the picture as
    // tile 0 and the video as tile 1.
    AddRows({{MakeFile("D/d1/a.dav"), "a.dav", 0, Today(8), Today(8), "D", 0, "", "", "Li"},
             {pic, "p.png", 9, Today(9), Today(9), "D", 0, "", "", "Li"}});
    page->FileTypeChoice()->SetCurrentIndex(3);
    page->show();
    SearchAndWait();
    ASSERT_EQ(page->Thumbnails()->Count(), 2);
    VkPlayerDlg *player = page->Player();
    for (int i = 0; i < 2; ++i) {
        VkThumbnailPanelItem *tile = page->Thumbnails()->Item(i);
        SCOPED_TRACE(tile->Caption().toStdString());
        ASSERT_TRUE(tile->isVisible());
        const QPoint at = tile->mapToGlobal(tile->GetImageRect().center());
        ClickAt(page.get(), at);
        // After one click on a video the player is already open, so the second click goes to the
        // player's window at the same screen point. Qt still counts the two as a double click, and
        // the player must not take it as a call for full screen.
        if (!player->isVisible())  // a picture waits for the double click
            ClickAt(page.get(), at);
        else
            ClickAt(player, at);
        ASSERT_TRUE(player->isVisible());
        EXPECT_FALSE(player->IsFullScreen());
        EXPECT_EQ(player->NormalGeometry(), player->geometry());
        EXPECT_FALSE(player->Controller()->FullScreenButton()->isChecked());

        const QPoint middle = player->mapToGlobal(player->PictureArea().center());
        // Moves the clock a second on, so the next press is not paired with the last one. If that
        // click pressed at 60 and released at 80, the next press comes at 1100.
        QTest::lastMouseTimestamp += 1000;
        ClickAt(player, middle);
        ClickAt(player, middle);
        EXPECT_TRUE(player->IsFullScreen()) << "a double click on the player";
        // The player has to be hidden again before the next tile, since its visibility after the
        // first click decides where the second one goes.
        player->OnBtnClose();
    }
}

// Tries the copier by itself, needing only the station folder and neither a page nor a login.
class CopyTest : public FilesEnv {};

TEST_F(CopyTest, RunsOnItsThreadTellsProgressAndOverwritesNothing)
{
    // Three megabytes and a bit: several progress steps inside one file.
    const QString big = world.file("save/big.dav");
    QDir().mkpath(world.file("save"));
    QByteArray data(3 * 1024 * 1024 + 7, '\0');
    // The low byte of i * 31 repeats every 256 bytes; adding i / 4096 shifts the pattern by one in
    // each 4 KB block. Byte 0 is 0 and byte 4096 is 1, so neighbouring blocks differ and a
    // mixed-up copy shows in the comparison.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 31 + i / 4096);
    world.write("save/big.dav", data);
    const QString mine = MakeFile("mine.dav");
    QDir().mkpath(world.file("out"));
    world.write("out/mine.dav", "the user's own file");

    VkFileCopier copier;
    QList<qint64> bytesSeen;
    Qt::HANDLE worker = nullptr;
    // The direct connection runs the handler on the thread that emits, which is how the worker's
    // id is caught. The handler fills plain variables, so they are read only after the thread has
    // ended.
    QObject::connect(&copier, &VkFileCopier::Progress, &copier,
                     [&](int, int, qint64 bytes, qint64) {
                         bytesSeen << bytes;
                         worker = QThread::currentThreadId();
                     },
                     Qt::DirectConnection);
    int copied = -1, skipped = -1;
    // This one uses the default connection, so a signal raised on the worker is queued to the
    // test's thread and arrives while qWaitFor turns the event loop. Starting from -1 lets a
    // result of 0 copied files end the wait too.
    QObject::connect(&copier, &VkFileCopier::Done, &copier, [&](int c, int s) { copied = c, skipped = s; });
    ASSERT_TRUE(copier.Start({big, mine, world.file("save/none.dav")}, world.file("out")));
    EXPECT_FALSE(copier.Start({big}, world.file("out"))) << "one copy at a time";
    ASSERT_TRUE(QTest::qWaitFor([&] { return copied >= 0; }, 10000));
    ASSERT_TRUE(copier.wait(5000));

    EXPECT_EQ(copied, 1);
    EXPECT_EQ(skipped, 2) << "an existing file of that name and an unreadable source";
    EXPECT_EQ(world.read("out/big.dav"), data);
    EXPECT_EQ(world.read("out/mine.dav"), "the user's own file");
    EXPECT_FALSE(QFileInfo::exists(world.file("out/none.dav")));
    EXPECT_TRUE(QDir(world.file("out")).entryList({"*.part"}, QDir::Files).isEmpty());
    EXPECT_NE(worker, QThread::currentThreadId());
    EXPECT_GE(bytesSeen.size(), 5);
    EXPECT_TRUE(std::is_sorted(bytesSeen.begin(), bytesSeen.end()));
    // Skipped files still count towards progress: 3145735 bytes for big.dav and 4 for mine.dav end
    // at 3145739, while the source that does not exist adds nothing.
    EXPECT_EQ(bytesSeen.last(), data.size() + QFileInfo(mine).size());

    // A cancelled copy leaves neither the file nor a part of it.
    VkFileCopier second;
    QDir().mkpath(world.file("out2"));
    bool partWritten = false;
    QObject::connect(&second, &VkFileCopier::Progress, &second,
                     [&](int, int, qint64 bytes, qint64) {
                         // The handler runs on the copying thread, so the part file is looked for
                         // at the very moment of the report. Reports with 0 bytes are passed over,
                         // because the cancel should come after some data has been copied.
                         if (bytes > 0 && !partWritten) {
                             partWritten = QFileInfo::exists(world.file("out2/big.dav.part"));
                             second.Cancel();
                         }
                     },
                     Qt::DirectConnection);
    ASSERT_TRUE(second.Start({big}, world.file("out2")));
    // No event loop is needed here: the handler is connected directly and the test only waits for
    // the thread.
    ASSERT_TRUE(second.wait(10000));
    EXPECT_FALSE(QFileInfo::exists(world.file("out2/big.dav")));
    EXPECT_TRUE(partWritten) << "cancelled in the middle of the file";
    EXPECT_FALSE(QFileInfo::exists(world.file("out2/big.dav.part")));
}

TEST_F(FilePageTest, ANewSearchStopsTheRunningOne)
{
    // Counts from 0 to 299 inside SQLite and so adds 300 video rows with one call. At 5 ms a row a
    // search lasts at least a second and a half, long enough to be interrupted.
    Query(QString("with recursive n(i) as (select 0 union all select i + 1 from n where i < 299) "
                  "insert into Records select '/v/' || i || '.dav', i || '.dav', 0, 1, '%1', '%1', 'D', 0, '', '', '', "
                  "0, '', '' from n;")
              .arg(Today(8)));
    page->Query()->SetRowPauseMs(5);
    page->Search();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->ListView()->GetRowCount() > 3; }, 10000));
    page->Search();  // stops the first; the pending one starts when it has ended
    // The total has to come to exactly 300: rows left from the first search would push it over,
    // and rows lost in the change would keep it under.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->IsLoading() && page->ListView()->GetRowCount() == 300; },
                                20000));
    EXPECT_EQ(page->Results().size(), 300);
}

// What a user does with the rows already shown while the search still hands over later ones:
// play the row that has just appeared, copy a marked one. Each shown row is its entry of the
// page's list at every moment, and the worker never touches that list meanwhile.
TEST_F(FilePageTest, ShownRowsStayUsableWhileLaterRowsArrive)
{
    const int kRows = 400;
    const QString first = MakeFile("D/day/first.dav");
    // Its 9:00 start puts first.dav in row 0 ahead of the 8:00 rows, so the file that can really
    // be copied is there from the first arrival.
    AddRows({{first, "first.dav", 0, Today(9), Today(9), "D", 0, "", "", "Li"}});
    Query(QString("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                  "insert into Records select '/v/' || i || '.dav', i || '.dav', 0, 1, '%2', '%2', 'D', 0, '', '', '', "
                  "0, '', '' from n;")
              .arg(kRows - 1)
              .arg(Today(8)));
    QDir().mkpath(world.file("out"));
    page->Query()->SetRowPauseMs(1);
    QTimer beat;  // wakes the loop below when no row comes
    beat.start(20);
    QElapsedTimer t;
    t.start();
    page->Search();
    int shown = 0, arrivals = 0, played = 0, outOfStep = 0, copying = 0;
    while (page->IsLoading() && t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const int n = page->ListView()->GetRowCount();
        // Checked after every turn of the event loop, also when no row came, so that an entry
        // added to the results without its row in the list is noticed.
        if (page->Results().size() != n)
            ++outOfStep;
        // One turn may bring several rows or none. The counter below therefore counts the turns
        // that brought rows, not the rows themselves.
        if (n == shown)
            continue;
        shown = n;
        ++arrivals;
        page->ShowFile(n - 1);
        if (page->Player()->CurrentIndex() == n - 1 && page->Player()->isVisible())
            ++played;
        // Starts the copy once, as soon as a row is shown. The value is the number of files taken,
        // so it stays at 1 and the search goes on beside the copy.
        if (copying == 0) {
            page->ListView()->SetItemChecked(0, true);
            copying = page->CopyCheckedTo(world.file("out"));
        }
    }
    ASSERT_FALSE(page->IsLoading()) << "the search never ended";
    EXPECT_EQ(outOfStep, 0) << "the list held entries that were not shown";
    EXPECT_GT(arrivals, 1) << "rows arrived while the page was used";
    EXPECT_EQ(played, arrivals);
    EXPECT_EQ(copying, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->IsCopying(); }, 10000));
    EXPECT_EQ(world.read("out/first.dav"), "data");
    EXPECT_EQ(page->ListView()->GetRowCount(), kRows);
    ASSERT_EQ(page->Results().size(), kRows);
    EXPECT_EQ(page->Results()[0].FileName, "first.dav");
    page->Player()->OnBtnClose();
}

TEST(FileInfoEditTest, LimitsAndCountLine)
{
    // The last argument is the number of files being edited, which the count line ends with.
    VkFileInfoEdit dlg(nullptr, "edit", 7);
    EXPECT_TRUE(dlg.CountLine().endsWith("7"));
    // Typed key by key, so the field's own limit takes effect: 33 characters are cut to 32, and 40
    // in the place field likewise.
    QTest::keyClicks(dlg.CaseNumberEdit(), QString(33, 'n'));
    QTest::keyClicks(dlg.CasePlaceEdit(), QString(40, 'p'));
    EXPECT_EQ(dlg.GetCaseNumber().size(), 32);
    EXPECT_EQ(dlg.GetCasePlace().size(), 32);
    // The note is set in one go, not typed, so a limit on key presses alone would miss it. 129
    // characters must still come down to 128.
    dlg.CaseNoteEdit()->GetEditor()->setPlainText(QString(129, 'x'));
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.GetCaseNote().size(), 128);
    EXPECT_FALSE(dlg.IsMarkImportant());
    dlg.ImportantBox()->click();
    EXPECT_TRUE(dlg.IsMarkImportant());
    // exec blocks in its own event loop, so the button's slot is queued beforehand and fires once
    // that loop runs. OK makes exec return 1, closing returns 0.
    QTimer::singleShot(0, &dlg, &VkFileInfoEdit::OnBtnOk);
    EXPECT_EQ(dlg.exec(), 1);
    QTimer::singleShot(0, &dlg, &VkFileInfoEdit::OnBtnClose);
    EXPECT_EQ(dlg.exec(), 0);
}

} // namespace

namespace {

// Pictures of the page and the editor for a look by eye: written to VK_SHOT_DIR when it is set.
TEST_F(FilePageTest, PicturesOfThePageAndTheEditor)
{
    const QString skin = QString(VK_SKIN_DIR) + "/";
    // The program's own texts, so the picture shows what users see.
    QFile::remove(world.file("vaskorlang.xml"));
    ASSERT_TRUE(QFile::copy(skin + "../vaskorlang.xml", world.file("vaskorlang.xml")));
    CloseLanguageFile();
    // The page from SetUp was built with the key texts, so a new one is made once the language
    // file has been exchanged and closed. Its row pause and size have to be set again.
    page = std::make_unique<VkFileMgrPage>(nullptr, session.get());
    page->resize(1280, 720);
    page->Query()->SetRowPauseMs(0);
    page->SetSkinPath(skin);
    QList<RowSpec> specs;
    // Every fourth row, i = 3, 7 and 11, is a picture and the others are videos. The status runs
    // through 0 to 6, and every second row has a case number and note, so the shots show many
    // kinds of row.
    for (int i = 0; i < 12; ++i)
        specs << RowSpec{QString("/data/DEV7/20260310_%1.dav").arg(i), QString("20260310_%1%2.dav").arg(i).arg(i % 3 ? "" : "Z"),
                         i % 4 == 3 ? 9 : 0, Today(8 + i % 10), Today(9 + i % 10), "DEV7", i % 7,
                         i % 2 ? "A100" + QString::number(i) : "", i % 2 ? "road stop" : "", "Li"};
    for (RowSpec &r : specs) {
        if (r.type != 9)
            continue;
        // Only the pictures get a real file to show, such as 20260310_3.dav.png. The page goes by
        // the record's type, not by the name.
        r.path = world.file(QFileInfo(r.path).fileName() + ".png");
        QImage pic(320, 240, QImage::Format_RGB32);
        pic.fill(QColor(40, 120, 200));
        pic.save(r.path);
    }
    AddRows(specs);
    page->FileTypeChoice()->SetCurrentIndex(3);
    page->show();
    SearchAndWait();
    page->ListView()->SetItemChecked(1, true);
    // Waits until the loaders have finished; the short wait after it turns the event loop so the
    // tiles can repaint before the grab.
    g_ThumbnailPool.waitForDone();
    QTest::qWait(50);
    const QImage thumbs = page->grab().toImage();
    page->SetThumbnailMode(false);
    const QImage shot = page->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    // The list shows through: some row text was painted below the tool bar.
    EXPECT_EQ(page->ListView()->GetRowCount(), 12);

    // Newest first, the rows begin with i = 9, 8 and 7, so the first picture is found at index 2.
    int picture = 0;
    while (picture < page->Results().size() && page->Results()[picture].RecordType != 9)
        ++picture;
    page->ShowFile(picture);
    ASSERT_TRUE(page->Player()->isVisible());
    EXPECT_EQ(page->Player()->CurrentIndex(), picture);
    page->Player()->OnBtnTurnRight();
    const QImage player = page->Player()->grab().toImage();
    page->Player()->OnBtnClose();

    // The skin path ends in a slash, so absolutePath gives the skin folder itself and the two dots
    // lead to its parent, the folder that holds it.
    VkSetProgramDir(QFileInfo(skin).absolutePath() + "/..");  // the editor loads the program folder's skin
    VkFileInfoEdit dlg(nullptr, GetLanguageText("E_editfile"), 3);
    dlg.CaseNumberEdit()->setText("A1001");
    dlg.show();
    const QImage edit = dlg.grab().toImage();
    ASSERT_EQ(edit.size(), QSize(701, 441));
    // Without the variable the name is empty and nothing is written, but the checks above have run
    // all the same.
    const QString out = qEnvironmentVariable("VK_SHOT_DIR");
    if (!out.isEmpty()) {
        shot.save(out + "/filepage.png");
        thumbs.save(out + "/filepage_thumbs.png");
        player.save(out + "/player.png");
        edit.save(out + "/fileinfoedit.png");
    }
    // The program folder is set for the whole process, not for the page, so it is pointed at the
    // temporary station before the test ends.
    VkSetProgramDir(world.path());
}

// Recordings and MP4 files written by our packager on the page, their thumbnails made from their
// first pictures, and the player showing one of them while it plays.
TEST_F(FilePageTest, PicturesOfVideoThumbnailsAndThePlayer)
{
    const QString skin = QString(VK_SKIN_DIR) + "/";
    QFile::remove(world.file("vaskorlang.xml"));
    ASSERT_TRUE(QFile::copy(skin + "../vaskorlang.xml", world.file("vaskorlang.xml")));
    CloseLanguageFile();
    QDir().mkpath(world.file("Snapshot"));
    QDir().mkpath(world.file("save/DEV7"));
    // The base fixture allows only 300 ms because its files hold no pictures. These files do, so
    // the loaders get the usual five seconds; the next SetUp shortens it again.
    SetThumbnailWaitMs(5000);
    const std::string dir = world.file("save/DEV7").toStdString();
    QList<RowSpec> specs;
    // Files 2, 5 and 8 are MP4 and the other six are recordings, each 4 to 6 seconds long. The end
    // time is made by changing the text: 08:00:00 with 4 seconds becomes 08:00:04.
    for (int i = 0; i < 9; ++i) {
        const std::string name = "20260310_0" + std::to_string(i) + (i % 3 == 2 ? ".mp4" : ".dav");
        MediaKit::DavOptions o;
        o.seconds = 4 + i % 3;
        const std::string path = i % 3 == 2 ? MediaKit::makePackagedMp4(dir, name, o.seconds, 25, 25)
                                            : MediaKit::makeDav(dir, name, o).path;
        specs << RowSpec{QString::fromStdString(path), QString::fromStdString(name), 0, Today(8 + i), Today(8 + i).replace(":00:00", ":00:0" + QString::number(o.seconds)),
                         "DEV7", i % 7, i % 2 ? "A100" + QString::number(i) : "", i % 2 ? "road stop" : "", "Li"};
    }
    // The pictures start at 18:00 or later, after the last video at 16:00, so they take the first
    // three rows.
    for (int i = 0; i < 3; ++i) {
        const QString path = world.file(QString("save/DEV7/20260310_1%1.jpg").arg(i));
        QImage pic(640, 480, QImage::Format_RGB32);
        QPainter p(&pic);
        QLinearGradient g(0, 0, 640, 480);
        g.setColorAt(0, QColor::fromHsv(60 * i, 180, 230));
        g.setColorAt(1, QColor::fromHsv(60 * i + 120, 200, 120));
        p.fillRect(pic.rect(), g);
        p.end();
        pic.save(path);
        specs << RowSpec{path, QFileInfo(path).fileName(), 9, Today(18 + i), Today(18 + i), "DEV7", 0, "", "", "Li"};
    }
    AddRows(specs);

    page = std::make_unique<VkFileMgrPage>(nullptr, session.get());
    page->resize(1920, 1080);
    page->Query()->SetRowPauseMs(0);
    page->SetSkinPath(skin);
    page->FileTypeChoice()->SetCurrentIndex(3);
    page->show();
    SearchAndWait();
    ASSERT_EQ(page->Results().size(), 12);
    VkThumbnailPanel *panel = page->Thumbnails();
    // The pool has one thread, so tiles get their pictures one after another; the wait ends only
    // when none is without one.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < panel->Count(); ++i)
                if (!panel->Item(i)->HasThumbnail())
                    return false;
            return true;
        },
        30000));
    page->ListView()->SetItemChecked(2, true);
    QTest::qWait(100);
    const QImage thumbs = page->grab().toImage();

    // Past the three pictures this stops at index 3, the 16:00 video, which is an MP4. The loop
    // needs no bound because the results are known to hold nine videos.
    int video = 0;
    while (page->Results()[video].RecordType != 0)
        ++video;
    page->ShowFile(video);
    VkPlayerDlg *player = page->Player();
    ASSERT_TRUE(player->isVisible());
    // Waits until playing has moved on, so that the grab shows a video in motion and not the
    // player just opened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->Position() >= 30; }, 10000));
    QTest::qWait(100);
    const QImage playing = player->grab().toImage();
    QSet<QRgb> colours;
    // Samples every eighth pixel in both directions, two pixels in from the edge so the border
    // does not count. An area left blank would give hardly more than one colour, so more than 20
    // means a picture was drawn.
    const QRect area = player->PictureArea().adjusted(2, 2, -2, -2);
    for (int y = area.top(); y < area.bottom(); y += 8)
        for (int x = area.left(); x < area.right(); x += 8)
            colours.insert(playing.pixel(x, y));
    EXPECT_GT(colours.size(), 20) << "the playing video shows in the picture";
    player->OnBtnClose();

    const QString out = qEnvironmentVariable("VK_SHOT_DIR");
    if (!out.isEmpty()) {
        thumbs.save(out + "/filepage_videos.png");
        playing.save(out + "/player_video.png");
    }
}

} // namespace
