// The file page opened on 100,000 collected recordings (made with the sqlite3 tool): how long
// until the first screen of results (18 rows) is shown, with the real 10 ms pause per row, and
// the longest gap between two turns of the GUI thread's event loop while the search runs.
#include "VkDatabase.h"
#include "VkFileMgrPage.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"
#include "VkTableWidget.h"
#include "VkTrace.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

const int kRows = 100000;
const int kFirstPage = 18;

struct Station {
    QTemporaryDir dir;
    std::unique_ptr<VkSessionMgr> session;
    Station()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path() + "/config");
        QDir::setCurrent(dir.path());
        VkSetProgramDir(dir.path());
        CloseLanguageFile();
        const QString db = dir.path() + "/RecordInfo.sqlite";
        const QString today = QDate::currentDate().toString("yyyy-MM-dd");
        // Spread over today's hours so every row falls inside the default range.
        const QString sql =
            RecordsCreateStatement() +
            QString("with recursive n(i) as (select 0 union all select i + 1 from n where i < %1) "
                    "insert into Records select '/data/DEV' || (i % 40) || '/' || i || '.dav', i || '.dav', 0, "
                    "1048576, '%2 ' || printf('%02d:%02d:%02d', (i / 3600) % 24, (i / 60) % 60, i % 60), "
                    "'%2 23:59:59', 'DEV' || (i % 40), i % 7, 'C' || i, 'note ' || i, '', 0, 'P', 'Li' from n;")
                .arg(kRows - 1)
                .arg(today);
        QProcess p;
        p.start("sqlite3", {db, sql});
        p.waitForFinished(-1);
        OpenStationDatabases();
        session = std::make_unique<VkSessionMgr>();
    }
    ~Station() { CloseStationDatabases(); }
};

void BM_FirstPageOfResults(benchmark::State &state)
{
    Station st;
    double worstStallMs = 0;
    for (auto _ : state) {
        VkFileMgrPage page(nullptr, st.session.get());
        page.resize(1280, 720);
        page.show();
        QElapsedTimer tick;
        qint64 last = 0, worst = 0;
        QTimer beat;
        QObject::connect(&beat, &QTimer::timeout, [&] {
            const qint64 now = tick.elapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        tick.start();
        beat.start(1);
        QElapsedTimer t;
        t.start();
        page.Search();
        const bool shown = QTest::qWaitFor([&] { return page.ListView()->GetRowCount() >= kFirstPage; }, 60000);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        beat.stop();
        worstStallMs = std::max(worstStallMs, double(worst));
        if (!shown)
            state.SkipWithError("first page never arrived");
    }
    state.counters["rows_in_db"] = kRows;
    state.counters["gui_worst_stall_ms"] = worstStallMs;
}
BENCHMARK(BM_FirstPageOfResults)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
