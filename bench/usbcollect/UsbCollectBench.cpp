// A whole collection pass of a USB recorder on the fake bus into the save folder (listing,
// disk quota check, naming, download, Records row, deletion on the camera, closing reboot)
// against the USB library's bare download of the same files in the same run, and against the
// library's commands a collection needs (search, and per file listing, download, deletion),
// also for many small files. Each iteration is one whole run; every run is checked (an empty camera,
// one row a file, every byte in place) outside the timed part.
//
// Folder: COLLECT_BENCH_DIR, else a new folder under /dev/shm. Runs: COLLECT_BENCH_RUNS (5).
// The recorder protocol's fixed pauses (50 ms around each command exchange) are there for real
// hardware; the fake recorder needs none, so they pass at once on both sides (see benchSleep).
#include <benchmark/benchmark.h>

#include "ProcStatus.h"
#include "WholeRuns.h"

#include "VkDatabase.h"
#include "VkFileLoader.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"

#include "caddow/Caddow.h"
#include "fakeusb.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int kBigFiles = 16;
constexpr int64_t kBigSize = 64 * kMiB;  // 1 GiB in all
constexpr int kSmallFiles = 10000;
constexpr int64_t kSmallSize = 4096;
const QString kSerial = QStringLiteral("CAM01");

// While a recorder is awaited, the hot-plug scan runs a thousand times faster than its 3 s;
// during a run it keeps its own pace, so that neither a scan every few milliseconds (a fifth of
// the process's time, and its bus lock held between the commands) nor its wake-ups are measured.
std::atomic<bool> g_plugging{false};

// The pauses of 50 ms around each command pass at once; the hot-plug scan's waits (its 10 ms
// slices, a thousand times faster while a recorder is awaited, and its 100 ms pauses) and any
// longer wait pass a thousand times faster, so that the scan neither spins on the bus lock nor
// sleeps the run away.
void benchSleep(unsigned ms)
{
    if (ms == 10 && !g_plugging)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else if (ms == 10 || ms >= 100)
        std::this_thread::sleep_for(std::chrono::microseconds(ms));
}

struct File {
    std::string name;
    const uint8_t *data;
    int64_t size;
};

struct Bench {
    QString dir;
    std::vector<uint8_t> big;
    std::vector<uint8_t> small;
    std::vector<File> bigFiles, smallFiles;
    std::unique_ptr<VkSessionMgr> store;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> arrived;
    int lastProgress = 0;
    std::map<std::string, std::vector<double>> seconds;  // per benchmark, per run
    std::map<std::string, std::vector<double>> peakMiB;
    std::map<std::string, std::vector<double>> waitsPerFile, preemptionsPerFile, cpuUsPerFile;
    std::map<std::string, std::map<std::string, std::vector<double>>> threadUsPerFile;  // by kind of thread
    std::map<std::string, std::vector<int>> order;  // per benchmark, each run's place among all runs
    int runsDone = 0;
};

Bench *g_bench = nullptr;

Bench &bench()
{
    if (g_bench)
        return *g_bench;
    auto *b = new Bench;
    const char *d = std::getenv("COLLECT_BENCH_DIR");
    b->dir = d ? QString::fromLocal8Bit(d) : QStringLiteral("/dev/shm/usbcollect-bench-%1").arg(getpid());
    QDir().mkpath(b->dir);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, b->dir + "/config");
    QDir::setCurrent(b->dir);
    VkSetProgramDir(b->dir);
    QFile::remove(b->dir + "/RecordInfo.sqlite");
    OpenStationDatabases();
    UpgradeRecordDatabase(GetRecordDatabase());

    b->big.resize(size_t(kBigFiles * kBigSize));
    auto *words = reinterpret_cast<uint64_t *>(b->big.data());
    for (size_t i = 0; i < b->big.size() / 8; ++i)
        words[i] = (i * 0x9E3779B97F4A7C15ull) ^ (i >> 7);
    for (int i = 0; i < kBigFiles; ++i)
        b->bigFiles.push_back({"\\DCIM\\100MEDIA\\V" + std::to_string(1000 + i) + ".MP4",
                               b->big.data() + i * kBigSize, kBigSize});
    b->small.assign(size_t(kSmallSize), 0x5A);
    for (int i = 0; i < kSmallFiles; ++i)
        b->smallFiles.push_back({"\\PIC\\P" + std::to_string(100000 + i) + ".JPG", b->small.data(), kSmallSize});

    b->store = std::make_unique<VkSessionMgr>();
    QDir().mkpath(b->dir + "/save");
    b->store->SetSavePath(b->dir + "/save/");
    b->store->SetAutoUpload(1);
    PoliceInfo officer;
    officer.policeId = "P7";
    officer.policeName = "Lee";
    officer.devSerials = QStringList{kSerial};
    b->store->AddPolice(officer);

    Dsj_SetUsbLibrary(FAKEUSB_PATH);
    Dsj_SetSleeper(benchSleep);
    Dsj_SetLogFolder(QFile::encodeName(b->dir + "/log").constData());
    g_bench = b;
    Dsj_Usbinit(
        [](int device, bool arrived, uintptr_t user) {
            auto *self = reinterpret_cast<Bench *>(user);
            if (!arrived)
                return;
            std::lock_guard<std::mutex> g(self->m);
            self->arrived.push_back(device);
            self->cv.notify_all();
        },
        reinterpret_cast<uintptr_t>(b));
    return *b;
}

// A recorder with the files; its device number (logged in), 0 when it never arrived.
int plug(const std::vector<File> &files, int &fake)
{
    Bench &b = bench();
    size_t before;
    {
        std::lock_guard<std::mutex> g(b.m);
        before = b.arrived.size();
    }
    fake = fakeusb_plug(1, 0x4255, 0x0002);
    fakeusb_keep_requests(fake, 0);
    for (const File &f : files)
        fakeusb_add_file_ref(fake, f.name.c_str(), "video", f.data, f.size);
    std::unique_lock<std::mutex> g(b.m);
    g_plugging = true;
    const bool arrived = b.cv.wait_for(g, std::chrono::seconds(30), [&] { return b.arrived.size() > before; });
    g_plugging = false;
    if (!arrived)
        return 0;
    const int device = b.arrived.back();
    g.unlock();
    return DSJ_Login(device, u"admin", u"123456") == 0 ? device : 0;
}

QString localPath(const QString &folder, const File &f)
{
    const QString name = QString::fromStdString(f.name);
    return folder + "/20160301/" + name.mid(name.lastIndexOf('\\') + 1);
}

// Every byte of every file in place.
bool sameBytes(const QString &folder, const std::vector<File> &files)
{
    std::vector<char> buffer;
    for (const File &f : files) {
        QFile in(localPath(folder, f));
        if (!in.open(QIODevice::ReadOnly) || in.size() != f.size)
            return false;
        buffer.resize(size_t(f.size));
        if (in.read(buffer.data(), f.size) != f.size || std::memcmp(buffer.data(), f.data, size_t(f.size)) != 0)
            return false;
    }
    return true;
}

qint64 rowCount()
{
    QSqlQuery q(GetRecordDatabase());
    return q.exec("select count(*) from Records") && q.next() ? q.value(0).toLongLong() : -1;
}

void clean(int fake)
{
    fakeusb_unplug(fake);
    QDir(bench().dir + "/save/" + kSerial).removeRecursively();
    QDir(bench().dir + "/bare").removeRecursively();
    QSqlQuery(GetRecordDatabase()).exec("delete from Records");
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of each thread alive now, in ns, by thread id, with the thread's name.
struct ThreadCpu {
    std::string name;
    double ns = 0;
};
std::map<long, ThreadCpu> threadCpu()
{
    std::map<long, ThreadCpu> out;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const std::string dir = "/proc/self/task/" + tid.toStdString();
        std::ifstream stat(dir + "/schedstat"), comm(dir + "/comm");
        ThreadCpu t;
        if (!(stat >> t.ns) || !std::getline(comm, t.name))
            continue;
        out[tid.toLong()] = t;
    }
    return out;
}

// The timed part of a run, the resident memory it added at its peak, and the context switches
// and CPU time of all the process's threads meanwhile: each wait that sleeps is a wake-up the
// run waits for, the machine's load shows in the switches forced on it, and on a busy machine
// every microsecond of CPU a file needs is one it may wait for.
struct Measure {
    long rssBefore = 0;
    double t0 = 0;
    double seconds = 0;
    double peakExtraMiB = 0;
    rusage usage0{};
    double waits = 0, preemptions = 0;
    double cpuSeconds = 0;  // user and system, all threads
    // The same by kind of thread: the library's reader and writer, the hot-plug scan (the one
    // unnamed thread other than the main one), the main thread, and threads that ended meanwhile
    // (the collector of a pass).
    std::map<long, ThreadCpu> threads0;
    std::map<std::string, double> byKindNs;
    void Start()
    {
        threads0 = threadCpu();
        rssBefore = Testkit::statusKiB("VmRSS:");
        Testkit::resetPeak();
        getrusage(RUSAGE_SELF, &usage0);
        t0 = now();
    }
    void Stop()
    {
        seconds = now() - t0;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        waits = double(usage.ru_nvcsw - usage0.ru_nvcsw);
        preemptions = double(usage.ru_nivcsw - usage0.ru_nivcsw);
        auto secs = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime) - secs(usage0.ru_utime) - secs(usage0.ru_stime);
        byKindNs.clear();
        double live = 0;
        for (const auto &[tid, t] : threadCpu()) {
            const auto before = threads0.find(tid);
            const double ns = t.ns - (before != threads0.end() ? before->second.ns : 0);
            const std::string kind = tid == getpid() ? "main" : t.name.rfind("dsj-", 0) == 0 ? t.name.substr(4) : "hotplug";
            byKindNs[kind] += ns;
            live += ns;
        }
        byKindNs["ended"] = std::max(0.0, cpuSeconds * 1e9 - live);
        peakExtraMiB = double(Testkit::statusKiB("VmHWM:") - rssBefore) / 1024.0;
    }
};

// One whole run per iteration: a recorder with the files, the work (which times its own part
// with the Measure), the check it returns, and the clean-up.
template <class Work>
void runWhole(benchmark::State &state, const std::vector<File> &files, const std::string &name, const char *rate,
              Work work)
{
    Bench &b = bench();
    for (auto _ : state) {
        int fake = 0;
        const int device = plug(files, fake);
        if (!device) {
            state.SkipWithError("the recorder did not arrive");
            break;
        }
        Measure m;
        const bool ok = work(device, fake, m);
        b.seconds[name].push_back(m.seconds);
        b.order[name].push_back(b.runsDone++);
        b.peakMiB[name].push_back(m.peakExtraMiB);
        b.waitsPerFile[name].push_back(m.waits / double(files.size()));
        b.preemptionsPerFile[name].push_back(m.preemptions / double(files.size()));
        b.cpuUsPerFile[name].push_back(m.cpuSeconds * 1e6 / double(files.size()));
        for (const auto &[kind, ns] : m.byKindNs)
            b.threadUsPerFile[name][kind].push_back(ns / 1e3 / double(files.size()));
        state.SetIterationTime(m.seconds);
        state.counters["peak_extra_MiB"] = m.peakExtraMiB;
        state.counters["waits_per_file"] = m.waits / double(files.size());
        state.counters["preempted_per_file"] = m.preemptions / double(files.size());
        state.counters["cpu_us_per_file"] = m.cpuSeconds * 1e6 / double(files.size());
        clean(fake);
        if (!ok) {
            state.SkipWithError("a run left something behind");
            break;
        }
    }
    int64_t bytes = 0;
    for (const File &f : files)
        bytes += f.size;
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters[rate] =
        benchmark::Counter(double(state.iterations()) * double(files.size()), benchmark::Counter::kIsRate);
}

void runPass(benchmark::State &state, const std::vector<File> &files, const std::string &name)
{
    runWhole(state, files, name, "rows_per_s", [&](int device, int fake, Measure &m) {
        Bench &b = bench();
        VkFileLoader loader(nullptr, b.store.get());
        m.Start();
        loader.StartUsbCollect(kSerial, device);
        loader.wait();
        m.Stop();
        return fakeusb_file_count(fake) == 0 && rowCount() == qint64(files.size()) &&
               sameBytes(b.dir + "/save/" + kSerial, files);
    });
}

void progress(int, int value, uintptr_t user)
{
    if (value != 100 && value >= 0)
        return;
    auto *b = reinterpret_cast<Bench *>(user);
    std::lock_guard<std::mutex> g(b->m);
    b->lastProgress = value;
    b->cv.notify_all();
}

void runBare(benchmark::State &state, const std::vector<File> &files, const std::string &name)
{
    runWhole(state, files, name, "files_per_s", [&](int device, int, Measure &m) {
        Bench &b = bench();
        const QString folder = b.dir + "/bare";
        QDir().mkpath(folder + "/20160301");
        std::vector<DSJ_FileInfo> infos(files.size());
        std::vector<std::u16string> targets;
        for (size_t i = 0; i < files.size(); ++i) {
            infos[i].size = files[i].size;
            const std::u16string name(files[i].name.begin(), files[i].name.end());
            std::copy(name.begin(), name.end(), infos[i].name);
            const QString target = localPath(folder, files[i]);
            targets.emplace_back(reinterpret_cast<const char16_t *>(target.utf16()), size_t(target.size()));
        }
        bool ok = true;
        m.Start();
        for (size_t i = 0; i < files.size() && ok; ++i) {
            {
                std::lock_guard<std::mutex> g(b.m);
                b.lastProgress = 0;
            }
            ok = DSJ_DownloadFile(device, &infos[i], targets[i].c_str(), progress, reinterpret_cast<uintptr_t>(&b)) == 0;
            std::unique_lock<std::mutex> g(b.m);
            b.cv.wait(g, [&] { return !ok || b.lastProgress == 100 || b.lastProgress < 0; });
            ok = ok && b.lastProgress == 100;
            g.unlock();
            DSJ_StopDownload(device);
        }
        m.Stop();
        return ok && sameBytes(folder, files);
    });
}

// The commands a collection cannot do without, through the USB library alone: the search, then
// per file its listing, its download and its deletion on the camera.
void runSequence(benchmark::State &state, const std::vector<File> &files, const std::string &name)
{
    runWhole(state, files, name, "files_per_s", [&](int device, int fake, Measure &m) {
        Bench &b = bench();
        const QString folder = b.dir + "/bare";
        QDir().mkpath(folder + "/20160301");
        std::vector<std::u16string> targets;
        for (const File &f : files) {
            const QString target = localPath(folder, f);
            targets.emplace_back(reinterpret_cast<const char16_t *>(target.utf16()), size_t(target.size()));
        }
        const DSJ_SearchCondition all{5, {2000, 1, 1, 0, 0, 0}, {2037, 1, 1, 0, 0, 0}};
        m.Start();
        int count = 0;
        bool ok = DSJ_SearchFile(device, all, count) == 0 && count == int(files.size());
        for (size_t i = 0; i < files.size() && ok; ++i) {
            DSJ_FileInfo info{};
            ok = DSJ_GetNextFile(device, &info) == 0 && info.size == files[i].size;
            {
                std::lock_guard<std::mutex> g(b.m);
                b.lastProgress = 0;
            }
            ok = ok && DSJ_DownloadFile(device, &info, targets[i].c_str(), progress, reinterpret_cast<uintptr_t>(&b)) == 0;
            std::unique_lock<std::mutex> g(b.m);
            b.cv.wait(g, [&] { return !ok || b.lastProgress == 100 || b.lastProgress < 0; });
            ok = ok && b.lastProgress == 100;
            g.unlock();
            DSJ_StopDownload(device);
            ok = ok && DSJ_DeleteFile(device, info.name) == 0;
        }
        m.Stop();
        return ok && fakeusb_file_count(fake) == 0 && sameBytes(folder, files);
    });
}

void BM_BareDownload1GiB(benchmark::State &state) { runBare(state, bench().bigFiles, "bare 1 GiB"); }
void BM_CommandSequence1GiB(benchmark::State &state) { runSequence(state, bench().bigFiles, "sequence 1 GiB"); }
void BM_CollectionPass1GiB(benchmark::State &state) { runPass(state, bench().bigFiles, "pass 1 GiB"); }
void BM_BareDownload10kSmall(benchmark::State &state) { runBare(state, bench().smallFiles, "bare 10000 x 4 KiB"); }
void BM_CollectionPass10kSmall(benchmark::State &state) { runPass(state, bench().smallFiles, "pass 10000 x 4 KiB"); }
void BM_CommandSequence10kSmall(benchmark::State &state)
{
    runSequence(state, bench().smallFiles, "sequence 10000 x 4 KiB");
}

void configure(benchmark::internal::Benchmark *b)
{
    configureWholeRuns(b, wholeRuns("COLLECT_BENCH_RUNS"));
}

BENCHMARK(BM_BareDownload1GiB)->Apply(configure);
BENCHMARK(BM_CommandSequence1GiB)->Apply(configure);
BENCHMARK(BM_CollectionPass1GiB)->Apply(configure);
BENCHMARK(BM_BareDownload10kSmall)->Apply(configure);
BENCHMARK(BM_CommandSequence10kSmall)->Apply(configure);
BENCHMARK(BM_CollectionPass10kSmall)->Apply(configure);

void summary()
{
    Bench &b = bench();
    std::printf("\n%-22s %5s %10s %10s %10s %14s %12s %10s %12s\n", "whole runs", "runs", "min s", "median s",
                "max s", "peak extra MiB", "waits a file", "preempted", "CPU us a file");
    for (const auto &[name, v] : b.seconds) {
        std::printf("%-22s %5zu %10.3f %10.3f %10.3f %14.1f %12.2f %10.3f %12.1f\n", name.c_str(), v.size(),
                    *std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end()),
                    *std::max_element(b.peakMiB[name].begin(), b.peakMiB[name].end()), median(b.waitsPerFile[name]),
                    median(b.preemptionsPerFile[name]), median(b.cpuUsPerFile[name]));
    }
    std::printf("\nCPU us a file by thread (median of the runs)\n");
    for (const auto &[name, kinds] : b.threadUsPerFile) {
        std::printf("%-22s", name.c_str());
        for (const auto &[kind, v] : kinds)
            std::printf(" %s %.1f", kind.c_str(), median(v));
        std::printf("\n");
    }
    auto ratio = [&](const char *pass, const char *bare) {
        if (b.seconds.count(pass) && b.seconds.count(bare))
            std::printf("%s against %s: ratio of median throughputs %.3f\n", pass, bare,
                        median(b.seconds[bare]) / median(b.seconds[pass]));
    };
    // Each run of the pass against the run of the other side next to it in time (the runs are
    // shuffled together): whether a low ratio is a slow pass or a fast run it is divided by.
    auto runByRun = [&](const char *pass, const char *bare) {
        if (!b.seconds.count(pass) || !b.seconds.count(bare))
            return;
        const std::vector<double> &ps = b.seconds[pass], &bs = b.seconds[bare];
        const std::vector<int> &po = b.order[pass], &bo = b.order[bare];
        std::vector<double> ratios;
        std::printf("  run by run:");
        for (size_t i = 0; i < ps.size(); ++i) {
            size_t near = 0;
            for (size_t j = 1; j < bs.size(); ++j)
                if (std::abs(bo[j] - po[i]) < std::abs(bo[near] - po[i]))
                    near = j;
            ratios.push_back(bs[near] / ps[i]);
            std::printf(" %.3f/%.3f=%.3f", bs[near], ps[i], ratios.back());
        }
        std::printf("\n  run by run: min %.3f median %.3f max %.3f\n", *std::min_element(ratios.begin(), ratios.end()),
                    median(ratios), *std::max_element(ratios.begin(), ratios.end()));
    };
    ratio("pass 1 GiB", "bare 1 GiB");
    runByRun("pass 1 GiB", "bare 1 GiB");
    ratio("pass 10000 x 4 KiB", "bare 10000 x 4 KiB");
    runByRun("pass 10000 x 4 KiB", "bare 10000 x 4 KiB");
    ratio("pass 1 GiB", "sequence 1 GiB");
    ratio("pass 10000 x 4 KiB", "sequence 10000 x 4 KiB");
    ratio("sequence 10000 x 4 KiB", "bare 10000 x 4 KiB");
    if (b.seconds.count("pass 10000 x 4 KiB")) {
        const std::vector<double> &v = b.seconds["pass 10000 x 4 KiB"];
        std::printf("rows per second (10000 small files): min %.0f median %.0f max %.0f\n",
                    kSmallFiles / *std::max_element(v.begin(), v.end()), kSmallFiles / median(v),
                    kSmallFiles / *std::min_element(v.begin(), v.end()));
    }
}

void cleanUp()
{
    if (!g_bench)
        return;
    Dsj_Usbuninit();
    CloseStationDatabases();
    if (!std::getenv("COLLECT_BENCH_DIR"))
        QDir(g_bench->dir).removeRecursively();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return runWholeRunBenchmarks(argc, argv, summary, cleanUp);
}
