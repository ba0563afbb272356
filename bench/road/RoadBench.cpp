// The whole road of 2 GiB of recordings (32 files of 64 MiB) through the real program Vaskor:
// started from its own folder with a recorder on the fake USB bus, it collects every file,
// records its row and uploads it to the cloud store on loopback (fake catalog, fake metadata
// server, six native fake data nodes; the fake platform takes the session). A run lasts from
// the program's start until every row is marked sent. Against it, in the same run, the parts
// alone: the USB library's bare download of the same files from the same fake recorder (and its
// whole sequence of commands that a collection needs: log-in, serial, version, model, total
// size, clock, search, then per file its listing, download and deletion), and
// the cloud client's own write of the same files into the same store. Every run is checked
// outside the timed part: each saved file and each stored object equals its recording.
//
// The recorder protocol makes the library wait 50 ms before each command and 50 ms before its
// reply (50 ms more after a reply that is not polled): those fixed pauses of the USB parts are
// summed through the library's sleeper and shown beside their times, since a real recorder
// needs them as much as the fake one does.
//
// Folder: ROAD_BENCH_DIR, else a new folder under /dev/shm (removed at the end). Runs:
// ROAD_BENCH_RUNS (3). The summary gives min/median/max seconds of each side and what the
// station adds to the sum of the parts' medians.
#include "CloudWrite.h"

#include "FakeCatalog.h"
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "FakeSysfs.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"
#include "caddow/Caddow.h"
#include "fakeusb.h"
#define _TURN_OFF_PLATFORM_STRING
#include "fake_platform_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFiles = 32;
constexpr int64_t kFileSize = int64_t(64) << 20;  // 2 GiB in all
const QString kSerial = QStringLiteral("ROADB001");
const char *const kRoad = "station: collect, record, upload";
const char *const kBare = "USB library download";
const char *const kListed = "USB collection sequence";
const char *const kWrite = "cloud client write";

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The library's waits on the thread that times a USB part (its hot-plug thread's are not
// counted), in milliseconds.
std::thread::id pausedThread;
std::atomic<long long> pausedMs{0};

void countingSleeper(unsigned int ms)
{
    if (std::this_thread::get_id() == pausedThread)
        pausedMs += ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Two files hold the same bytes (both mapped, compared whole).
bool sameFile(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    if (fa.size() == 0)
        return true;
    uchar *pa = fa.map(0, fa.size()), *pb = fb.map(0, fb.size());
    return pa && pb && std::memcmp(pa, pb, size_t(fa.size())) == 0;
}

// One query through the sqlite3 tool, as an outside reader; empty while the program holds the
// database locked.
QString query(const QString &db, const QString &sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {db, sql});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

struct Bench {
    QString dir, prog, media;
    QStringList recordings;  // host files of the camera's recordings, in the camera's order
    std::unique_ptr<testkit::FakePlatform> platform;
    std::unique_ptr<CloudCatalogKit::FakeCatalog> catalog;
    std::unique_ptr<FakeDnNativeProcess> nodes;
    std::unique_ptr<FakeCloudProcess> mds;
    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, std::vector<double>> paused;  // the library's fixed pauses in a USB part
};

QString cameraName(int i)
{
    return QStringLiteral("\\DCIM\\20160301\\RB_%1.mp4").arg(1000 + i);
}

bool makeRecordings(Bench &b)
{
    QDir().mkpath(b.media);
    std::vector<uint64_t> words(size_t(kFileSize / 8));
    for (int f = 0; f < kFiles; ++f) {
        const QString path = b.media + QStringLiteral("/%1").arg(f);
        b.recordings << path;
        if (QFileInfo(path).size() == kFileSize)
            continue;  // kept from an earlier run of the bench in this folder
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = ((i + uint64_t(f) * words.size()) * 0x9E3779B97F4A7C15ull) ^ (i >> 9);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(reinterpret_cast<const char *>(words.data()), kFileSize) != kFileSize)
            return false;
    }
    return true;
}

// Between runs: the nodes drop their blocks, the platform its record of requests.
void forget(Bench &b)
{
    b.nodes->command("\"forget\":true");
    b.platform->reset();
}

// The program from a fresh folder state: no rows, no saved files, settings as a user leaves
// them (save folder, platform, cloud store, sending everything, the officer of the camera).
bool prepareStation(Bench &b)
{
    // The settings start afresh, the key that protects their secrets stays: this process
    // keeps it once read.
    for (const char *gone : {"/save", "/sys"})
        QDir(b.dir + gone).removeRecursively();
    QFile::remove(b.dir + "/config/Orvex Tech/Vaskor.conf");
    for (const QString &f :
         QDir(b.prog).entryList({QStringLiteral("*.sqlite"), QStringLiteral("VkPoliceNotes*.xml")}, QDir::Files))
        QFile::remove(b.prog + "/" + f);
    QFile::remove(b.dir + "/deleted.txt");
    QDir().mkpath(b.dir + "/save");
    QDir().mkpath(b.dir + "/config");
    FakeTree(b.dir + "/sys").AddDevice(DockPortPath(0), kSerial);

    // A recorder that reports its battery unless ROAD_BENCH_NO_BATTERY is set.
    QByteArray setup = "plug 1 4255 0002\naccount admin abcdef\nparam sn " + kSerial.toUtf8() + "\n";
    if (!std::getenv("ROAD_BENCH_NO_BATTERY"))
        setup += "param batcap 87\n";
    for (int i = 0; i < kFiles; ++i)
        setup += QStringLiteral("file %1 video 2016 3 1 %2 %3 0 %4\n")
                     .arg(cameraName(i))
                     .arg(8 + i / 60)
                     .arg(i % 60)
                     .arg(b.recordings[i])
                     .toUtf8();
    QFile camera(b.dir + "/camera.txt");
    if (!camera.open(QIODevice::WriteOnly | QIODevice::Truncate) || camera.write(setup) != setup.size())
        return false;
    camera.close();

    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, b.dir + "/config");
    VkSetProgramDir(b.prog);
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(b.prog);  // the officer list lives in the program's working folder
    {
        VkSessionMgr session;
        session.SetSavePath(b.dir + "/save/");
        session.SetCurrentUser(QStringLiteral("admin"), QStringLiteral("888888"));
        session.SetAutoLogin(true);
        session.SetSvrAddress(QStringLiteral("127.0.0.1:%1").arg(b.platform->port()), QStringLiteral("8080"));
        session.SetCloudInfo(QStringLiteral("127.0.0.1"), b.catalog->port(), QStringLiteral("station"),
                             QStringLiteral("secret"));
        session.SetAutoUpload(std::getenv("ROAD_BENCH_COLLECT_ONLY") ? 0 : 2);
        PoliceInfo officer;
        officer.userId = QStringLiteral("U1");
        officer.policeId = QStringLiteral("P7");
        officer.policeName = QStringLiteral("Lee");
        officer.devSerials = QStringList{kSerial};
        session.AddPolice(officer);
        session.SaveSettings(VkSessionMgr::SaveAll);
    }
    QDir::setCurrent(cwd);
    return true;
}

// The whole road in the program: from its start until every row is marked sent.
bool roadRun(Bench &b, double &seconds)
{
    forget(b);
    if (!prepareStation(b))
        return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", b.dir + "/config");
    env.insert("HOME", b.dir);
    env.insert("LD_LIBRARY_PATH", b.dir + "/lib");
    env.insert("FAKEUSB_SETUP", b.dir + "/camera.txt");
    env.insert("FAKEUSB_DELETED", b.dir + "/deleted.txt");
    env.insert("VASKOR_SYSFS_ROOT", b.dir + "/sys");
    env.insert("VASKOR_PROCESS_FOLDER", b.prog);
    QProcess station;
    station.setProcessEnvironment(env);
    station.setWorkingDirectory(b.prog);
    station.setStandardOutputFile(b.dir + "/station.log");
    station.setStandardErrorFile(b.dir + "/station.log", QIODevice::Append);
    const QString db = b.prog + "/RecordInfo.sqlite";
    // A build that does not know VASKOR_PROCESS_FOLDER leaves at once while another copy of it
    // runs for this user (a test elsewhere on the machine): start again once that one is gone.
    // The run's clock starts with the copy that stays.
    double t0 = 0;
    for (int attempt = 0; attempt < 600; ++attempt) {
        t0 = now();
        station.start(b.prog + "/Vaskor", QStringList());
        if (!station.waitForStarted(10000))
            return false;
        if (!station.waitForFinished(1000))
            break;
        QThread::msleep(500);
    }
    bool done = false;
    double firstRow = 0, allRows = 0, firstSent = 0;
    while (!done && now() - t0 < 1800 && station.state() == QProcess::Running) {
        const QStringList counts =
            query(db, QStringLiteral("select count(*), count(case when UploadStatus = 2 then 1 end) from Records;")).split('|');
        const int rows = counts.value(0).toInt(), sent = counts.value(1).toInt();
        if (rows > 0 && firstRow == 0)
            firstRow = now() - t0;
        if (rows == kFiles && allRows == 0)
            allRows = now() - t0;
        if (sent > 0 && firstSent == 0)
            firstSent = now() - t0;
        done = sent == kFiles || (std::getenv("ROAD_BENCH_COLLECT_ONLY") && rows == kFiles);
        if (!done)
            station.waitForFinished(100);
    }
    seconds = now() - t0;
    // Where the time goes, as an outside reader sees it.
    std::printf("station run: first row %.1f s, all rows %.1f s, first sent %.1f s, all sent %.1f s\n", firstRow, allRows,
                firstSent, seconds);
    std::fflush(stdout);
    // processId() is 0 once the program has gone, and kill(0) would end our whole group.
    if (const pid_t pid = pid_t(station.processId()); pid > 0)
        ::kill(pid, SIGTERM);
    if (!station.waitForFinished(60000)) {
        station.kill();
        station.waitForFinished(10000);
    }
    if (!done) {
        std::fprintf(stderr, "the station did not send everything (see %s/station.log)\n", qPrintable(b.dir));
        return false;
    }
    // Each saved file is its recording, each stored object its saved file.
    QStringList saved;
    for (const QString &row : query(db, QStringLiteral("select FileName, FilePath from Records order by FileName;")).split('\n')) {
        const QString name = row.section('|', 0, 0), path = row.section('|', 1).section(';', 0, 0);
        const int i = name.mid(3, 4).toInt() - 1000;
        if (i < 0 || i >= kFiles || !sameFile(path, b.recordings[i]))
            return false;
        saved << path;
    }
    return saved.size() == kFiles &&
           (std::getenv("ROAD_BENCH_COLLECT_ONLY") || sameObjects(b.catalog->port(), saved, QString()));
}

// The USB library's download of the same files, one after the other, from the first request
// to the last file's end.
struct Usb {
    std::mutex m;
    std::condition_variable cv;
    int device = 0;
    int progress = 0;
};

// The download alone, or (listed) the library's whole sequence a collection needs, from the
// log-in on: the camera's serial, version, model and total size, its clock, the search, then for
// each file its listing, its download and its deletion on the camera. paused: the library's
// fixed pauses in that time.
bool bareDownload(Bench &b, Usb &usb, bool listed, double &seconds, double &paused)
{
    const QString folder = b.dir + "/bare";
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    const int fake = fakeusb_plug(1, 0x4255, 0x0002);
    fakeusb_keep_requests(fake, 0);
    fakeusb_set_param(fake, "sn", kSerial.toUtf8().constData());
    fakeusb_time t{2016, 3, 1, 8, 0, 0};
    for (int i = 0; i < kFiles; ++i)
        fakeusb_add_file(fake, cameraName(i).toUtf8().constData(), "video", &t, &t,
                         QFile::encodeName(b.recordings[i]).constData(), nullptr, kFileSize);
    int device = 0;
    {
        std::unique_lock<std::mutex> g(usb.m);
        usb.device = 0;
        if (!usb.cv.wait_for(g, std::chrono::seconds(30), [&] { return usb.device != 0; }))
            return false;
        device = usb.device;
    }
    QStringList targets;
    double t0 = now();
    pausedMs = 0;
    bool ok = DSJ_Login(device, u"admin", u"123456") == 0;
    if (!listed) {
        t0 = now();
        pausedMs = 0;
    }
    int count = 0;
    if (listed && ok) {
        // As the station asks them; the fake recorder has no version or model and refuses those.
        char16_t text[1024] = {};
        int64_t total = 0;
        const DSJ_Time clock{2016, 3, 2, 9, 0, 0};
        ok = DSJ_GetSN(device, text) == 0 && DSJ_GetTotalFileSize(device, total) == 0 && total == kFiles * kFileSize &&
             DSJ_SetTime(device, &clock) == 0;
        DSJ_GetVersion(device, text);
        DSJ_GetProductType(device, text);
        ok = ok && DSJ_SearchFile(device, DSJ_SearchCondition{5, {2000, 1, 1, 0, 0, 0}, {2037, 1, 1, 0, 0, 0}}, count) == 0 &&
             count == kFiles;
    }
    for (int i = 0; i < kFiles && ok; ++i) {
        DSJ_FileInfo info{};
        if (listed) {
            ok = DSJ_GetNextFile(device, &info) == 0 && info.size == kFileSize;
        } else {
            info.size = kFileSize;
            const std::u16string name = cameraName(i).toStdU16String();
            std::copy(name.begin(), name.end(), info.name);
        }
        targets << folder + QStringLiteral("/%1").arg(i);
        const std::u16string target = targets.back().toStdU16String();
        {
            std::lock_guard<std::mutex> g(usb.m);
            usb.progress = 0;
        }
        ok = DSJ_DownloadFile(device, &info, target.c_str(),
                              [](int, int value, uintptr_t user) {
                                  if (value != 100 && value >= 0)
                                      return;
                                  auto *u = reinterpret_cast<Usb *>(user);
                                  std::lock_guard<std::mutex> g(u->m);
                                  u->progress = value;
                                  u->cv.notify_all();
                              },
                              reinterpret_cast<uintptr_t>(&usb)) == 0;
        std::unique_lock<std::mutex> g(usb.m);
        usb.cv.wait(g, [&] { return !ok || usb.progress == 100 || usb.progress < 0; });
        ok = ok && usb.progress == 100;
        g.unlock();
        DSJ_StopDownload(device);
        if (listed && ok)
            ok = DSJ_DeleteFile(device, info.name) == 0;
    }
    seconds = now() - t0;
    paused = double(pausedMs.load()) / 1000;
    fakeusb_unplug(fake);
    for (int i = 0; i < kFiles && ok; ++i)
        ok = sameFile(targets[i], b.recordings[i]);
    QDir(folder).removeRecursively();
    return ok;
}

bool bareWrite(Bench &b, double &seconds)
{
    forget(b);
    return clientWrite(b.catalog->port(), b.recordings, QStringLiteral("bare"), size_t(1) << 20, seconds) &&
           sameObjects(b.catalog->port(), b.recordings, QStringLiteral("bare"));
}

void summary(Bench &b)
{
    std::printf("\n%.0f MiB in %d files, whole runs\n", double(kFiles) * double(kFileSize) / double(1 << 20), kFiles);
    std::printf("%-34s %5s %9s %9s %9s %11s %13s\n", "", "runs", "min s", "median s", "max s", "MiB/s (med)",
                "fixed pauses");
    for (const char *name : {kRoad, kBare, kListed, kWrite}) {
        const std::vector<double> &v = b.seconds[name];
        if (v.empty())
            continue;
        std::printf("%-34s %5zu %9.3f %9.3f %9.3f %11.1f", name, v.size(), *std::min_element(v.begin(), v.end()),
                    median(v), *std::max_element(v.begin(), v.end()), kFiles * 64.0 / median(v));
        if (!b.paused[name].empty())
            std::printf(" %11.3f s", median(b.paused[name]));
        std::printf("\n");
    }
    const double bare = median(b.seconds[kBare]), write = median(b.seconds[kWrite]);
    const double road = median(b.seconds[kRoad]);
    const double parts = bare + write;
    if (bare > 0 && write > 0 && road > 0)
        std::printf("sum of the parts' medians %.3f s; the station's road %.3f s: it adds %+.1f %%\n", parts, road,
                    (road / parts - 1) * 100);
    // The commands a collection needs besides the downloads (log-in, serial, version, model, total
    // size, clock, search, and per file its listing and deletion) cost the recorder protocol's
    // fixed pauses whoever sends them.
    const double listed = median(b.seconds[kListed]) + write;
    if (listed > write && road > 0)
        std::printf("with the library's whole collection sequence: sum %.3f s; the station adds %+.1f %%\n", listed,
                    (road / listed - 1) * 100);
    // The upload runs beside the collection: what the program adds to the USB side alone (its
    // start, the bus scan, the rows, the last file's upload).
    if (listed > write && road > 0)
        std::printf("the station against the whole collection sequence alone (%.3f s): it adds %+.1f %%\n", listed - write,
                    (road / (listed - write) - 1) * 100);
    const double extra = median(b.paused[kListed]) - median(b.paused[kBare]);
    if (listed > write && bare > 0 && road > 0)
        std::printf("the fixed pauses of those commands %.3f s; the bare parts with them %.3f s: the station adds %+.1f %%\n",
                    extra, parts + extra, (road / (parts + extra) - 1) * 100);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench b;
    const char *d = std::getenv("ROAD_BENCH_DIR");
    b.dir = d ? QString::fromLocal8Bit(d) : QStringLiteral("/dev/shm/road-bench-%1").arg(getpid());
    const char *r = std::getenv("ROAD_BENCH_RUNS");
    const int runs = r && std::atoi(r) > 0 ? std::atoi(r) : 3;
    b.prog = b.dir + "/prog";
    b.media = b.dir + "/media";
    QDir().mkpath(b.prog);
    QDir().mkpath(b.dir + "/lib");
    QDir::setCurrent(b.dir);  // the cloud client writes its log folder here
    QFile::remove(b.prog + "/Vaskor");
    QFile::remove(b.prog + "/vaskorlang.xml");
    QFile::remove(b.dir + "/lib/libusb-0.1.so.4");
    if (!QFile::copy(VK_VASKOR_PATH, b.prog + "/Vaskor") || !QFile::copy(VK_LANG_FILE, b.prog + "/vaskorlang.xml") ||
        !QFile::link(FAKEUSB_PATH, b.dir + "/lib/libusb-0.1.so.4") || !makeRecordings(b)) {
        std::fprintf(stderr, "cannot set up %s\n", qPrintable(b.dir));
        return 1;
    }

    b.platform = std::make_unique<testkit::FakePlatform>();
    b.platform->useStationAccount();
    b.nodes = std::make_unique<FakeDnNativeProcess>(6);
    std::string ports;
    for (size_t i = 0; i < b.nodes->nodes(); ++i)
        ports += (i ? "," : "") + std::to_string(b.nodes->port(i));
    // 1 MiB pieces, 4 data + 2 parity, objects of 64 MiB: the upload bench's store.
    b.mds = std::make_unique<FakeCloudProcess>(
        42, "token-of-station", std::vector<std::string>{"--dn-ports", ports, "--piece", "1048576", "--strips", "16"});
    b.catalog = std::make_unique<CloudCatalogKit::FakeCatalog>();
    b.catalog->command("user station secret");
    b.catalog->command("mds " + std::to_string(b.mds->port()));
    if (!b.catalog->running() || b.mds->port() == 0 || b.nodes->nodes() != 6) {
        std::fprintf(stderr, "the fake cloud store did not start\n");
        return 1;
    }

    // The library as the program uses it: its own pauses, the fake bus in this process.
    Usb usb;
    Dsj_SetUsbLibrary(FAKEUSB_PATH);
    Dsj_SetLogFolder(QFile::encodeName(b.dir + "/log").constData());
    pausedThread = std::this_thread::get_id();
    Dsj_SetSleeper(countingSleeper);
    Dsj_Usbinit(
        [](int device, bool in, uintptr_t user) {
            auto *u = reinterpret_cast<Usb *>(user);
            if (!in)
                return;
            std::lock_guard<std::mutex> g(u->m);
            u->device = device;
            u->cv.notify_all();
        },
        reinterpret_cast<uintptr_t>(&usb));

    int failed = 0;
    for (int run = 0; run < runs && !failed; ++run) {
        double s = 0;
        if (!roadRun(b, s) && ++failed)
            std::fprintf(stderr, "run %d: the station's road failed\n", run);
        else
            b.seconds[kRoad].push_back(s);
        double p = 0;
        if (!failed && !bareDownload(b, usb, false, s, p) && ++failed)
            std::fprintf(stderr, "run %d: the bare download failed\n", run);
        else if (!failed) {
            b.seconds[kBare].push_back(s);
            b.paused[kBare].push_back(p);
        }
        if (!failed && !bareDownload(b, usb, true, s, p) && ++failed)
            std::fprintf(stderr, "run %d: the listed download failed\n", run);
        else if (!failed) {
            b.seconds[kListed].push_back(s);
            b.paused[kListed].push_back(p);
        }
        if (!failed && !bareWrite(b, s) && ++failed)
            std::fprintf(stderr, "run %d: the client's write failed\n", run);
        else if (!failed)
            b.seconds[kWrite].push_back(s);
        std::fprintf(stderr, "run %d done\n", run);
    }
    Dsj_Usbuninit();
    summary(b);
    b.catalog.reset();
    b.mds.reset();
    b.nodes.reset();
    b.platform.reset();
    if (!d)
        QDir(b.dir).removeRecursively();
    return failed ? 1 : 0;
}
