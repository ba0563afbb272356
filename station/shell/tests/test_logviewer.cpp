// The log page: search by period, kind and device on the query thread, the limits, the
// click guard, a search restarted while running, refusals and the language change.
#include "PagesEnv.h"
#include "VkDatabase.h"
#include "VkLanguage.h"
#include "VkLogViewerPage.h"
#include "VkProcess.h"
#include "VkTableWidget.h"

#include <QLabel>
#include <QSemaphore>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

namespace {

struct LogRow {
    QString type, time, content, oper, serial;
};

// The click guard's clock: it only moves forward, also from one test to the next (the
// last accepted click is process-wide).
qint64 g_tick = 100000;

class LogViewerTest : public ::testing::Test {
protected:
    PagesWorld world;
    std::unique_ptr<VkSessionMgr> session;
    std::unique_ptr<VkLogViewerPage> page;
    qint64 &tick = g_tick;
    QStringList messages;

    void SetUp() override
    {
        VkLogViewerPage::SetTickSource([] { return g_tick; });
        VkLogViewerPage::SetMessageSink(
            [this](QWidget *, const QString &title, const QString &text) { messages << title + "|" + text; });
        session = std::make_unique<VkSessionMgr>();
        session->SetLanguage(1);
        AddStationUsers(*session);
        PoliceInfo p;
        p.policeName = "Li";
        p.policeId = "P1";
        p.devSerials = QStringList{"CAM1", "CAM2"};
        session->AddPolice(p);
    }
    void TearDown() override
    {
        page.reset();
        session.reset();
        VkLogViewerPage::SetTickSource(SystemUptimeMs);
    }
    void Login(const QString &user, const QString &pwd) { ASSERT_EQ(session->CheckUser(user, pwd), 0); }
    void Insert(const QList<LogRow> &rows)
    {
        QSqlDatabase &db = GetLogDatabase();
        ASSERT_TRUE(db.transaction());
        QSqlQuery q(db);
        q.prepare("insert into DevLogs(LogType,LogTime,LogContext,Operator,DevSeriel) values(?,?,?,?,?);");
        // Empty texts as the writer stores them: text, not NULL.
        auto text = [](const QString &v) { return v.isEmpty() ? QStringLiteral("") : v; };
        for (const LogRow &r : rows) {
            q.addBindValue(text(r.type));
            q.addBindValue(text(r.time));
            q.addBindValue(text(r.content));
            q.addBindValue(text(r.oper));
            q.addBindValue(text(r.serial));
            ASSERT_TRUE(q.exec());
        }
        ASSERT_TRUE(db.commit());
    }
    void Open()
    {
        page = std::make_unique<VkLogViewerPage>(nullptr, session.get());
        page->QueryThread()->SetSleeper([](int) {});
        page->resize(1600, 900);
        page->show();
    }
    void SetPeriod(const QDateTime &from, const QDateTime &to)
    {
        page->StartField()->SetDateTime(from);
        page->EndField()->SetDateTime(to);
    }
    void ChooseKind(int index)
    {
        page->LogKindBox()->OnItemClicked(page->LogKindBox()->GetOptionList()->GetItem(index));
    }
    // One click on the search button, later than the click guard.
    void Click()
    {
        tick += 3000;
        page->SearchButton()->click();
    }
    bool Finish() { return SpinUntil([this] { return !page->IsSearching() && !page->IsRestarting(); }); }
    QStringList Column(int c) const
    {
        QStringList out;
        for (int r = 0; r < page->Table()->GetRowCount(); ++r)
            out << page->Table()->GetCellText(r, c);
        return out;
    }
};

const QDateTime kFrom(QDate(2026, 3, 1), QTime(0, 0, 0));
const QDateTime kTo(QDate(2026, 3, 2), QTime(23, 59, 59));

TEST_F(LogViewerTest, StationAndDeviceLogsWithinThePeriodNewestFirst)
{
    Insert({{"start", "2026-03-01 00:00:00", "first second", "Alice", ""},
            {"exit", "2026-03-02 23:59:59", "last second", "Alice", ""},
            {"early", "2026-02-28 23:59:59", "before", "Alice", ""},
            {"late", "2026-03-03 00:00:00", "after", "Alice", ""},
            {"record", "2026-03-01 12:00:00", "cam1 row", "op", "CAM1"},
            {"alarm", "2026-03-02 08:00:00", "cam2 row", "op", "CAM2"},
            {"odd'; drop table DevLogs;--", "2026-03-01 13:00:00", "quoted", "op", "CAM2' or '1'='1"}});
    Login("Alice", "abc123");
    Open();
    EXPECT_TRUE(page->DeviceBox()->isVisible());
    EXPECT_EQ(page->DeviceBox()->GetCurrentText(), "CAM1");
    SetPeriod(kFrom, kTo);

    Click();
    ASSERT_TRUE(Finish());
    EXPECT_EQ(Column(2), QStringList{"2026-03-01 12:00:00"});
    EXPECT_EQ(Column(0), QStringList{"1"});
    EXPECT_EQ(page->Table()->GetCellText(0, 3), "cam1 row");
    EXPECT_EQ(page->Table()->GetCellText(0, 4), "op");
    EXPECT_EQ(page->StatusLine()->text(), "Found:1");

    ChooseKind(1);
    EXPECT_FALSE(page->DeviceBox()->isVisible());
    Click();
    ASSERT_TRUE(Finish());
    EXPECT_EQ(Column(1), (QStringList{"exit", "start"})) << "rows at the first and last second, newest first";
    EXPECT_EQ(Column(0), (QStringList{"1", "2"}));
    EXPECT_EQ(page->StatusLine()->text(), "Found:2");
}

TEST_F(LogViewerTest, ClicksWithinThreeSecondsAreIgnoredAndALaterClickRestartsTheSearch)
{
    QList<LogRow> rows;
    for (int i = 0; i < 30; ++i)
        rows.append({"dev", QString("2026-03-01 10:00:%1").arg(i, 2, 10, QChar('0')), "", "", "CAM1"});
    rows.append({"own", "2026-03-01 09:00:00", "", "", ""});
    Insert(rows);
    Login("Alice", "abc123");
    Open();
    SetPeriod(kFrom, kTo);

    // The run holds after its first row until the test lets it go.
    QSemaphore gate(0);
    std::atomic<bool> holding{true};
    page->QueryThread()->SetSleeper([&](int) {
        if (holding)
            gate.acquire();
    });
    Click();
    ASSERT_TRUE(SpinUntil([&] { return page->Table()->GetRowCount() == 1; }));
    EXPECT_TRUE(page->QueryThread()->isRunning());

    tick += 1000;  // too soon: nothing happens
    page->SearchButton()->click();
    EXPECT_TRUE(page->IsSearching());
    EXPECT_FALSE(page->IsRestarting());

    // A later click stops the run and starts again with the fields as they are then.
    ChooseKind(1);
    Click();
    EXPECT_TRUE(page->IsRestarting());
    holding = false;
    gate.release(1);
    ASSERT_TRUE(Finish());
    EXPECT_EQ(Column(1), QStringList{"own"});
    EXPECT_EQ(page->StatusLine()->text(), "Found:1");
}

TEST_F(LogViewerTest, AtMostTenThousandRowsAndTheCountSaysSo)
{
    for (int total : {10000, 10001}) {
        TearDown();
        SetUp();
        QSqlQuery(GetLogDatabase()).exec("delete from DevLogs;");
        QList<LogRow> rows;
        for (int i = 0; i < total; ++i)
            rows.append({"t", QString("2026-03-01 %1:%2:%3")
                                  .arg(i / 3600, 2, 10, QChar('0'))
                                  .arg(i / 60 % 60, 2, 10, QChar('0'))
                                  .arg(i % 60, 2, 10, QChar('0')),
                         QString::number(i), "", ""});
        Insert(rows);
        Login("Alice", "abc123");
        Open();
        SetPeriod(kFrom, kTo);
        ChooseKind(1);
        page->hide();  // ten thousand repaints of the whole page would only cost time
        Click();
        ASSERT_TRUE(Finish());
        EXPECT_EQ(page->Table()->GetRowCount(), 10000) << total;
        EXPECT_EQ(page->StatusLine()->text(), QString::fromUtf8("Found:10000\xEF\xBC\x8Cnewest only")) << total;
        EXPECT_EQ(page->Table()->GetCellText(0, 3), QString::number(total - 1)) << "newest first";
    }
}

TEST_F(LogViewerTest, RefusalsLeaveTheTableAsItWas)
{
    Insert({{"own", "2026-03-01 09:00:00", "", "", ""}});
    Login("Alice", "abc123");
    Open();
    SetPeriod(kFrom, kTo);
    ChooseKind(1);
    Click();
    ASSERT_TRUE(Finish());
    ASSERT_EQ(page->Table()->GetRowCount(), 1);

    SetPeriod(kTo, kFrom);
    Click();
    EXPECT_EQ(messages, QStringList{"Attention|End before start"});
    EXPECT_FALSE(page->IsSearching());
    EXPECT_EQ(page->Table()->GetRowCount(), 1);

    messages.clear();
    SetPeriod(kFrom, kTo);
    Login("Bob", "b0b");
    Click();
    EXPECT_EQ(messages, QStringList{"Notice|No permission"});
    EXPECT_FALSE(page->IsSearching());
    EXPECT_EQ(page->Table()->GetRowCount(), 1);
}

TEST_F(LogViewerTest, DeviceLogWithoutBoundDevicesDoesNothing)
{
    session->RemovePolice("P1");
    Login("Alice", "abc123");
    Open();
    EXPECT_EQ(page->DeviceBox()->GetItemCount(), 0);
    Click();
    EXPECT_FALSE(page->IsSearching());
    EXPECT_FALSE(page->QueryThread()->isRunning());
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(LogViewerTest, AFailedQueryIsShownInRed)
{
    Login("Alice", "abc123");
    Open();
    ASSERT_TRUE(QSqlQuery(GetLogDatabase()).exec("drop table DevLogs;"));
    ChooseKind(1);
    Click();
    ASSERT_TRUE(Finish());
    EXPECT_EQ(page->StatusLine()->text(), "<a style=\"color:#FF0000\">Search failed</a>");
}

TEST_F(LogViewerTest, AStopEndsARunWhoseRowWasNeverTaken)
{
    // The page drops rows that arrive while a search is being stopped; the run must not
    // wait for their permits for ever.
    Insert({{"a", "2026-03-01 09:00:00", "", "", ""}, {"b", "2026-03-01 10:00:00", "", "", ""}});
    QSemaphore handshake(0);
    QueryLogThread query(&handshake);
    query.SetSleeper([](int) {});
    std::atomic<int> rows{0}, ends{0};
    QObject::connect(&query, &QueryLogThread::NotifyLogInfo, [&] { ++rows; });
    QObject::connect(&query, &QueryLogThread::NotifyTaskDown, [&](bool ok) {
        EXPECT_TRUE(ok);
        ++ends;
    });
    query.SetQuery("2026-03-01 00:00:00", "2026-03-01 23:59:59", "");
    query.Restart();
    ASSERT_TRUE(SpinUntil([&] { return rows == 1; }));
    query.Stop();
    const bool ended = query.wait(20000);
    handshake.release(1);  // lets a stuck run go before the thread object is destroyed
    EXPECT_TRUE(ended);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(ends, 1);
}

// Rows keep the language they were written in; the page shows each text of the language file
// in the language of now, whole words only and never inside a path.
TEST_F(LogViewerTest, RowsAreShownInTheLanguageOfNow)
{
    Insert({{QString::fromUtf8("本地日志"), "2026-03-01 09:00:00", QString::fromUtf8("用户不存在 Bob"), "Alice", ""},
            {"Station log", "2026-03-01 10:00:00", "Wrong password: Bob", "Alice", ""},
            {"x", "2026-03-01 11:00:00", QString::fromUtf8("Device logs /tmp/Device log/本地日志.dav"), "Alice", ""}});
    Login("Alice", "abc123");
    Open();
    SetPeriod(kFrom, kTo);
    ChooseKind(1);
    Click();
    ASSERT_TRUE(Finish());
    const QString kept = QString::fromUtf8("Device logs /tmp/Device log/本地日志.dav");
    EXPECT_EQ(Column(1), (QStringList{"x", "Station log", "Station log"}));
    EXPECT_EQ(Column(3), (QStringList{kept, "Wrong password: Bob", "No such user Bob"}));
    EXPECT_EQ(Column(4), (QStringList{"Alice", "Alice", "Alice"}));
    session->SetLanguage(0);
    page->OnChangeLanguage();
    EXPECT_EQ(Column(1), (QStringList{"x", QString::fromUtf8("本地日志"), QString::fromUtf8("本地日志")}));
    EXPECT_EQ(Column(3), (QStringList{kept, QString::fromUtf8("密码错误: Bob"), QString::fromUtf8("用户不存在 Bob")}));
    // What is stored stays as it was written.
    EXPECT_EQ(Sqlite(world.file("LogInfo.sqlite"), "select LogType from DevLogs order by LogTime;"),
              QString::fromUtf8("本地日志\nStation log\nx"));
}

// A log-out clears the rows found and the fields, the kind and the camera chosen among them; a
// search it stopped hands nothing to the next user's search, which runs once that stopped one
// has ended.
TEST_F(LogViewerTest, EndOfSessionClearsTheRowsAndStopsTheSearch)
{
    QList<LogRow> rows;
    for (int i = 0; i < 40; ++i)
        rows.append({"old", QString("2026-03-01 10:00:%1").arg(i, 2, 10, QChar('0')), "", "Alice", ""});
    rows.append({"dev", "2026-03-01 09:00:00", "", "Alice", "CAM1"});
    Insert(rows);
    Login("Alice", "abc123");
    Open();
    SetPeriod(kFrom, kTo);
    ASSERT_EQ(page->DeviceBox()->GetItemCount(), 2);
    ASSERT_EQ(page->DeviceBox()->GetCurrentText(), "CAM1");
    page->DeviceBox()->OnItemClicked("CAM2");
    ASSERT_EQ(page->DeviceBox()->GetCurrentText(), "CAM2");
    ChooseKind(1);
    QSemaphore gate(0);
    std::atomic<bool> holding{true};
    page->QueryThread()->SetSleeper([&](int) {
        if (holding)
            gate.acquire();
    });
    Click();
    ASSERT_TRUE(SpinUntil([&] { return page->Table()->GetRowCount() == 1; }));

    page->EndSession();
    page->hide();
    page->show();
    EXPECT_EQ(page->Table()->GetRowCount(), 0);
    EXPECT_TRUE(page->StatusLine()->text().isEmpty());
    EXPECT_EQ(page->LogKindBox()->GetCurrentIndex(), 0);
    EXPECT_TRUE(page->DeviceBox()->isVisible());
    EXPECT_EQ(page->DeviceBox()->GetCurrentText(), "CAM1");
    EXPECT_EQ(page->StartField()->GetDateTime(), QDateTime(QDate::currentDate().addDays(-2), QTime(0, 0)));
    // The next user asks for the device log of March while the stopped run still holds.
    SetPeriod(kFrom, kTo);
    Click();
    holding = false;
    gate.release(1);
    ASSERT_TRUE(Finish());
    ASSERT_TRUE(SpinUntil([&] { return page->StatusLine()->text() == "Found:1"; })) << page->StatusLine()->text().toStdString();
    EXPECT_EQ(Column(1), QStringList{"dev"});
}

TEST_F(LogViewerTest, PeriodChoicesAndLanguageChange)
{
    Open();
    const QDate today = QDate::currentDate();
    EXPECT_EQ(page->StartField()->GetDateTime(), QDateTime(today.addDays(-2), QTime(0, 0)));
    EXPECT_EQ(page->EndField()->GetDateTime(), QDateTime(today, QTime(23, 59, 59)));
    const QDate starts[] = {today.addDays(-2), today.addDays(-6), today.addDays(-14), today.addMonths(-1).addDays(1)};
    for (int i = 3; i >= 0; --i) {
        VkComboBox *range = page->RangeBox();
        range->OnItemClicked(range->GetOptionList()->GetItem(i));
        EXPECT_EQ(page->StartField()->GetDateTime(), QDateTime(starts[i], QTime(0, 0))) << i;
        EXPECT_EQ(page->EndField()->GetDateTime(), QDateTime(today, QTime(23, 59, 59))) << i;
    }

    // The language change re-texts the choices and keeps what they showed: the period its
    // dates were set from, the kind the device box is shown or hidden for.
    for (int kind : {1, 0}) {
        ChooseKind(kind);
        page->RangeBox()->OnItemClicked(page->RangeBox()->GetOptionList()->GetItem(3));
        const QDateTime from = page->StartField()->GetDateTime();
        session->SetLanguage(session->GetLanguage() ? 0 : 1);
        page->OnChangeLanguage();
        EXPECT_EQ(page->LogKindBox()->GetCurrentText(), GetLanguageText(kind ? "T_nativelog" : "T_devicelog"));
        EXPECT_EQ(page->RangeBox()->GetCurrentText(), GetLanguageText("T_latestmon"));
        EXPECT_EQ(page->StartField()->GetDateTime(), from);
        EXPECT_EQ(page->DeviceBox()->isVisible(), kind == 0);
    }
}

} // namespace
