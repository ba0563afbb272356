// The file page opened on 100,000 collected recordings (made with the sqlite3 tool): how long
// until the first screen of results (18 rows) is shown, with the real 10 ms pause per row, and
// the longest gap between two turns of the GUI thread's event loop while the search runs; on
// 100,000 pictures, how long until the first screen of thumbnails (four rows of six) is drawn;
// and what the page spends on each row of a whole result.
#include "VkComboBox.h"
#include "VkDatabase.h"
#include "VkFileMgrPage.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"
#include "VkTableWidget.h"
#include "VkThumbnailPanel.h"
#include "VkTrace.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

const int kRows = 100000;
const int kFirstPage = 18;
const int kFirstThumbs = 24;
const int kPictureFiles = 50;

struct Station {
    QTemporaryDir dir;
    std::unique_ptr<VkSessionMgr> session;
    // pictures: every row a JPEG picture (a handful of files shared by the rows); else videos
    // whose files are absent.
    explicit Station(bool pictures)
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path() + "/config");
        QDir::setCurrent(dir.path());
        VkSetProgramDir(dir.path());
        // The type choice tells its entries apart by their texts.
        QFile lang(dir.path() + "/vaskorlang.xml");
        lang.open(QIODevice::WriteOnly);
        lang.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language><Chinese>\n"
                   "<T_record value=\"Record\"/><T_image value=\"Picture\"/><T_audio value=\"Audio\"/>"
                   "<T_all value=\"All\"/>\n</Chinese></Language>\n");
        lang.close();
        CloseLanguageFile();
        const QString db = dir.path() + "/RecordInfo.sqlite";
        const QString today = QDate::currentDate().toString("yyyy-MM-dd");
        QDir().mkpath(dir.path() + "/Snapshot");
        QDir().mkpath(dir.path() + "/pics");
        for (int i = 0; pictures && i < kPictureFiles; ++i) {
            QImage img(1280, 720, QImage::Format_RGB32);
            img.fill(QColor::fromHsv(i * 7 % 360, 200, 200));
            img.save(dir.path() + QString("/pics/%1.jpg").arg(i), "JPG", 85);
        }
        const QString path = pictures ? QString("'%1/pics/' || (i % %2) || '.jpg'").arg(dir.path()).arg(kPictureFiles)
                                      : QString("'/data/DEV' || (i % 40) || '/' || i || '.dav'");
        const QString name = pictures ? "i || '.jpg'" : "i || '.dav'";
        // Spread over today's hours so every row falls inside the default range (printf's own
        // "%02d" kept out of QString::arg).
        const QString clock = "printf('%02d:%02d:%02d', (i / 3600) % 24, (i / 60) % 60, i % 60)";
        const QString sql = RecordsCreateStatement() +
                            QString("with recursive n(i) as (select 0 union all select i + 1 from n where i < %1) "
                                    "insert into Records select %2, %3, %4, 1048576, '%5 ' || ")
                                .arg(kRows - 1)
                                .arg(path, name)
                                .arg(pictures ? 9 : 0)
                                .arg(today) +
                            clock +
                            QString(", '%1 23:59:59', 'DEV' || (i % 40), i % 7, 'C' || i, 'note ' || i, '', 0, 'P', "
                                    "'Li' from n;")
                                .arg(today);
        QProcess p;
        p.start("sqlite3", {db, sql});
        p.waitForFinished(-1);
        OpenStationDatabases();
        session = std::make_unique<VkSessionMgr>();
    }
    ~Station() { CloseStationDatabases(); }
};

// The longest gap between two turns of the GUI thread's event loop while it lives.
class StallMeter {
public:
    StallMeter()
    {
        QObject::connect(&m_beat, &QTimer::timeout, [this] {
            const qint64 now = m_tick.elapsed();
            m_worst = std::max(m_worst, now - m_last);
            m_last = now;
        });
        m_tick.start();
        m_beat.start(1);
    }
    qint64 Stop()
    {
        m_beat.stop();
        return m_worst;
    }

private:
    QElapsedTimer m_tick;
    QTimer m_beat;
    qint64 m_last = 0, m_worst = 0;
};

void BM_FirstPageOfResults(benchmark::State &state)
{
    Station st(false);
    double worstStallMs = 0;
    for (auto _ : state) {
        VkFileMgrPage page(nullptr, st.session.get());
        page.resize(1280, 720);
        page.show();
        StallMeter stalls;
        QElapsedTimer t;
        t.start();
        page.Search();
        const bool shown = QTest::qWaitFor([&] { return page.ListView()->GetRowCount() >= kFirstPage; }, 60000);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        worstStallMs = std::max(worstStallMs, double(stalls.Stop()));
        if (!shown)
            state.SkipWithError("first page never arrived");
    }
    state.counters["rows_in_db"] = kRows;
    state.counters["gui_worst_stall_ms"] = worstStallMs;
}
BENCHMARK(BM_FirstPageOfResults)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The page opened on 100,000 pictures: results and thumbnails of the first screen both shown.
void BM_FirstPageOfThumbnails(benchmark::State &state)
{
    Station st(true);
    double worstStallMs = 0, resultsMs = 0;
    for (auto _ : state) {
        VkFileMgrPage page(nullptr, st.session.get());
        page.resize(1280, 720);
        page.show();
        page.FileTypeChoice()->SetCurrentIndex(1);  // pictures
        StallMeter stalls;
        QElapsedTimer t;
        t.start();
        page.Search();
        auto thumbsShown = [&] {
            VkThumbnailPanel *panel = page.Thumbnails();
            if (panel->Count() < kFirstThumbs)
                return false;
            for (int i = 0; i < kFirstThumbs; ++i)
                if (!panel->Item(i)->HasThumbnail())
                    return false;
            return true;
        };
        const bool results = QTest::qWaitFor([&] { return page.ListView()->GetRowCount() >= kFirstPage; }, 60000);
        resultsMs += double(t.nsecsElapsed()) / 1e6;
        const bool shown = results && QTest::qWaitFor(thumbsShown, 60000);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        worstStallMs = std::max(worstStallMs, double(stalls.Stop()));
        if (!shown)
            state.SkipWithError("first screen of thumbnails never shown");
    }
    state.counters["rows_in_db"] = kRows;
    state.counters["first_results_ms"] = resultsMs / double(state.iterations());
    state.counters["gui_worst_stall_ms"] = worstStallMs;
}
BENCHMARK(BM_FirstPageOfThumbnails)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole result (5,000 pictures, the most a search returns) handed to the page without the
// pause between rows: what the page itself spends on each row, list and thumbnail tiles both.
void BM_WholeResultWithoutPause(benchmark::State &state)
{
    Station st(true);
    int tiles = 0;
    double firstMs = 0, lastMs = 0;  // the first and the last thousand rows: alike when the cost is flat
    for (auto _ : state) {
        VkFileMgrPage page(nullptr, st.session.get());
        page.resize(1280, 720);
        page.show();
        page.FileTypeChoice()->SetCurrentIndex(1);
        page.Query()->SetRowPauseMs(0);
        QElapsedTimer t;
        t.start();
        page.Search();
        qint64 at1000 = -1, at4000 = -1;
        while (page.IsLoading() && t.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            const int n = page.Thumbnails()->Count();
            if (at1000 < 0 && n >= 1000)
                at1000 = t.elapsed();
            if (at4000 < 0 && n >= 4000)
                at4000 = t.elapsed();
        }
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        tiles = page.Thumbnails()->Count();
        firstMs = double(at1000);
        lastMs = double(t.elapsed() - at4000);
        if (page.IsLoading())
            state.SkipWithError("the result never ended");
    }
    state.counters["tiles"] = tiles;
    state.counters["first_1000_rows_ms"] = firstMs;
    state.counters["last_1000_rows_ms"] = lastMs;
    state.counters["ms_per_row"] = benchmark::Counter(tiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeResultWithoutPause)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
