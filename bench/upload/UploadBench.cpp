// 1 GiB of collected recordings (16 files of 64 MiB, made once by a USB collection pass of the
// fake recorder) sent by the station's upload thread to the cloud store on loopback (the fake
// catalog, the fake metadata server and six native fake data nodes; the fake platform takes the
// session and the information records), against the cloud client's own write of the same
// files into the same store in the same run. Each iteration is one whole run: for the upload
// thread from its start (login, disk report, cloud login) until every row is marked sent, for
// the client from its login until its last file is committed. Every run is checked outside the
// timed part: each stored object read back through the cloud client equals its local file, and
// every row holds its state and stored path.
//
// Folder: UPLOAD_BENCH_DIR, else a new folder under /dev/shm. Runs: UPLOAD_BENCH_RUNS (5).
#include <benchmark/benchmark.h>

#include "CloudWrite.h"
#include "WholeRuns.h"

#include "VkDatabase.h"
#include "VkFileLoader.h"
#include "VkPcClock.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"
#include "VkUploadFileThread.h"

#include "FakeCatalog.h"
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "Kelm/Kelm.h"
#include "caddow/Caddow.h"
#include "fakeusb.h"
#define _TURN_OFF_PLATFORM_STRING
#include "fake_platform_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Orvex::Kelm;

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int kFiles = 16;
constexpr int64_t kFileSize = 64 * kMiB;  // 1 GiB in all
const QString kSerial = QStringLiteral("CAM01");

// The keep-alive thread sets the PC clock from the platform: never the machine's clock here.
class NoPcClock : public VkPcClock {
public:
    QDateTime LocalNow() override { return QDateTime::currentDateTime(); }
    bool SetLocal(const QDateTime &) override { return false; }
};

// The recorder protocol's fixed pauses are for real hardware; the fake recorder needs none.
void usbSleep(unsigned ms)
{
    if (ms == 10 || ms >= 100)
        std::this_thread::sleep_for(std::chrono::microseconds(ms));
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Bench {
    QString dir;
    std::unique_ptr<VkSessionMgr> store;
    std::unique_ptr<testkit::FakePlatform> platform;
    std::unique_ptr<CloudCatalogKit::FakeCatalog> catalog;
    std::unique_ptr<FakeDnNativeProcess> nodes;
    std::unique_ptr<FakeCloudProcess> mds;
    QStringList local;  // the collected files
    std::map<std::string, std::vector<double>> seconds;
    bool ready = false;
};

Bench *g_bench = nullptr;

int pendingRows()
{
    QSqlQuery q(GetRecordDatabase());
    return q.exec(QStringLiteral("select count(*) from Records where UploadStatus in (0,1,4,5,6)")) && q.next()
               ? q.value(0).toInt()
               : -1;
}

// The collected files, made once by a whole collection pass of a fake recorder.
bool collect(Bench &b)
{
    std::vector<uint8_t> data(size_t(kFiles * kFileSize));
    auto *words = reinterpret_cast<uint64_t *>(data.data());
    for (size_t i = 0; i < data.size() / 8; ++i)
        words[i] = (i * 0x9E3779B97F4A7C15ull) ^ (i >> 11);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    struct Arrival {
        std::mutex *m;
        std::condition_variable *cv;
        int *device;
    } arrival{&m, &cv, &arrived};
    Dsj_SetUsbLibrary(FAKEUSB_PATH);
    Dsj_SetSleeper(usbSleep);
    Dsj_SetLogFolder(QFile::encodeName(b.dir + "/log").constData());
    Dsj_Usbinit(
        [](int device, bool in, uintptr_t user) {
            auto *a = reinterpret_cast<Arrival *>(user);
            if (!in)
                return;
            std::lock_guard<std::mutex> g(*a->m);
            *a->device = device;
            a->cv->notify_all();
        },
        reinterpret_cast<uintptr_t>(&arrival));
    const int fake = fakeusb_plug(1, 0x4255, 0x0002);
    fakeusb_keep_requests(fake, 0);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "\\DCIM\\100MEDIA\\VIDZ" + std::to_string(1000 + i) + ".MP4";
        fakeusb_add_file_ref(fake, name.c_str(), "video", data.data() + i * kFileSize, kFileSize);
    }
    int device = 0;
    {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return arrived != 0; }))
            return false;
        device = arrived;
    }
    bool ok = DSJ_Login(device, u"admin", u"123456") == 0;
    if (ok) {
        VkFileLoader loader(nullptr, b.store.get());
        loader.StartUsbCollect(kSerial, device);
        loader.wait();
        QSqlQuery q(GetRecordDatabase());
        ok = q.exec(QStringLiteral("select FilePath from Records where UploadStatus = 1 order by rowid"));
        while (ok && q.next())
            b.local << q.value(0).toString();
        ok = ok && b.local.size() == kFiles;
    }
    fakeusb_unplug(fake);
    Dsj_Usbuninit();
    return ok;
}

Bench &bench()
{
    if (g_bench)
        return *g_bench;
    auto *b = new Bench;
    g_bench = b;
    const char *d = std::getenv("UPLOAD_BENCH_DIR");
    b->dir = d ? QString::fromLocal8Bit(d) : QStringLiteral("/dev/shm/upload-bench-%1").arg(getpid());
    QDir().mkpath(b->dir);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, b->dir + "/config");
    QDir::setCurrent(b->dir);  // the cloud client writes its log folder here
    VkSetProgramDir(b->dir);
    QFile::remove(b->dir + "/RecordInfo.sqlite");
    OpenStationDatabases();
    UpgradeRecordDatabase(GetRecordDatabase());
    SetPcClock(std::make_shared<NoPcClock>());

    b->platform = std::make_unique<testkit::FakePlatform>();
    b->platform->useStationAccount();

    b->nodes = std::make_unique<FakeDnNativeProcess>(6);
    std::string ports;
    for (size_t i = 0; i < b->nodes->nodes(); ++i)
        ports += (i ? "," : "") + std::to_string(b->nodes->port(i));
    // 1 MiB pieces, 4 data + 2 parity, objects of 64 MiB.
    b->mds = std::make_unique<FakeCloudProcess>(
        42, "token-of-station", std::vector<std::string>{"--dn-ports", ports, "--piece", "1048576", "--strips", "16"});
    b->catalog = std::make_unique<CloudCatalogKit::FakeCatalog>();
    b->catalog->command("user station secret");
    b->catalog->command("mds " + std::to_string(b->mds->port()));

    b->store = std::make_unique<VkSessionMgr>();
    QDir().mkpath(b->dir + "/save");
    b->store->SetSavePath(b->dir + "/save/");
    b->store->SetAutoUpload(2);
    PoliceInfo officer;
    officer.userId = "U1";
    officer.policeId = "P7";
    officer.policeName = "Lee";
    officer.devSerials = QStringList{kSerial};
    b->store->AddPolice(officer);
    b->store->SetSvrAddress(QStringLiteral("127.0.0.1:%1").arg(b->platform->port()), QStringLiteral("8080"));
    b->store->SetCloudInfo(QStringLiteral("127.0.0.1"), b->catalog->port(), QStringLiteral("station"),
                           QStringLiteral("secret"));
    b->ready = b->catalog->running() && b->mds->port() != 0 && b->nodes->nodes() == 6 && collect(*b);
    return *b;
}

bool rowsMarked(Bench &b)
{
    QSqlQuery q(GetRecordDatabase());
    if (!q.exec(QStringLiteral("select FilePath, UploadStatus from Records order by rowid")))
        return false;
    int i = 0;
    while (q.next()) {
        if (i >= b.local.size() || q.value(1).toInt() != 2 ||
            q.value(0).toString() != b.local[i] + ";" + storedName(QString(), b.local[i]))
            return false;
        ++i;
    }
    return i == kFiles;
}

// Between runs: the nodes drop the blocks of the last run, the platform its record of requests
// (it rewrites the whole record on each request, which would slow later runs).
void forgetLastRun(Bench &b)
{
    b.nodes->command("\"forget\":true");
    b.platform->reset();
}

template <class Work>
void runWhole(benchmark::State &state, const std::string &name, Work work)
{
    Bench &b = bench();
    if (!b.ready) {
        state.SkipWithError("the fakes or the collection did not start");
        return;
    }
    for (auto _ : state) {
        forgetLastRun(b);
        double seconds = 0;
        const bool ok = work(b, seconds);
        b.seconds[name].push_back(seconds);
        state.SetIterationTime(seconds);
        if (!ok) {
            state.SkipWithError("a run left something wrong");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}

void BM_UploadThread1GiB(benchmark::State &state)
{
    runWhole(state, "upload thread", [](Bench &b, double &seconds) {
        QSqlQuery(GetRecordDatabase())
            .exec(QStringLiteral("update Records set UploadStatus = 1, "
                                 "FilePath = substr(FilePath, 1, instr(FilePath, ';') - 1) where instr(FilePath, ';') > 0"));
        SetPlatformToken(QString());  // each run opens its own session
        PauseUpload(false);
        const double t0 = now();
        VkUploadFileThread upload(b.store.get());
        upload.StartUpload();
        while (pendingRows() != 0)
            QThread::usleep(500);
        seconds = now() - t0;
        upload.StopUpload();
        return rowsMarked(b) && sameObjects(b.catalog->port(), b.local, QString());
    });
}

void BM_ClientWrite1GiB(benchmark::State &state)
{
    runWhole(state, "client write", [](Bench &b, double &seconds) {
        return clientWrite(b.catalog->port(), b.local, QStringLiteral("bare"), size_t(kMiB), seconds) &&
               sameObjects(b.catalog->port(), b.local, QStringLiteral("bare"));
    });
}

// The same in the station's pieces of 1 KiB: what the client itself costs at that size.
void BM_ClientWrite1GiBInKiBPieces(benchmark::State &state)
{
    runWhole(state, "client write 1K", [](Bench &b, double &seconds) {
        return clientWrite(b.catalog->port(), b.local, QStringLiteral("bare1k"), 1024, seconds) &&
               sameObjects(b.catalog->port(), b.local, QStringLiteral("bare1k"));
    });
}

void configure(benchmark::internal::Benchmark *b)
{
    configureWholeRuns(b, wholeRuns("UPLOAD_BENCH_RUNS"));
}

BENCHMARK(BM_ClientWrite1GiB)->Apply(configure);
BENCHMARK(BM_ClientWrite1GiBInKiBPieces)->Apply(configure);
BENCHMARK(BM_UploadThread1GiB)->Apply(configure);

void summary()
{
    Bench &b = bench();
    std::printf("\n%-16s %5s %10s %10s %10s %12s\n", "whole runs", "runs", "min s", "median s", "max s",
                "median MiB/s");
    for (const auto &[name, v] : b.seconds)
        std::printf("%-16s %5zu %10.3f %10.3f %10.3f %12.1f\n", name.c_str(), v.size(), *std::min_element(v.begin(), v.end()),
                    median(v), *std::max_element(v.begin(), v.end()), 1024.0 / median(v));
    for (const char *client : {"client write", "client write 1K"})
        if (b.seconds.count("upload thread") && b.seconds.count(client)) {
            std::printf("upload thread against %s: ratio of median throughputs %.3f\n", client,
                        median(b.seconds[client]) / median(b.seconds["upload thread"]));
            // Run i of each side against run i of the other (alternating with
            // --benchmark_enable_random_interleaving=true): how steady the ratio is.
            const std::vector<double> &up = b.seconds["upload thread"], &cl = b.seconds[client];
            std::vector<double> ratios;
            for (size_t i = 0; i < up.size() && i < cl.size(); ++i)
                ratios.push_back(cl[i] / up[i]);
            std::printf("  per run: min %.3f median %.3f max %.3f\n", *std::min_element(ratios.begin(), ratios.end()),
                        median(ratios), *std::max_element(ratios.begin(), ratios.end()));
        }
}

void cleanUp()
{
    if (!g_bench)
        return;
    CloseStationDatabases();
    SetPcClock(nullptr);
    const QString dir = g_bench->dir;
    delete g_bench;
    if (!std::getenv("UPLOAD_BENCH_DIR"))
        QDir(dir).removeRecursively();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return runWholeRunBenchmarks(argc, argv, summary, cleanUp);
}
