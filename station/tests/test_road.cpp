// The station program as a user runs it: started from its own folder with settings that log in
// by themselves, a recorder plugged on the fake USB bus, and the outside tools reading what it
// left behind.
#include "FakeDevicePlatform.h"
#include "QtLeaks.h"
#include "ReservedPort.h"
#include "FakeSysfs.h"
#include "VkDatabase.h"
#include "VkSessionMgr.h"
#include "VkSharedNames.h"
#include "VkTrace.h"
#include "UploadEnv.h"
#include "WriterTestKit.h"

#include "StreamPackage/Package.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QPoint>
#include <QRect>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cstdio>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <functional>
#include <map>
#include <string>

namespace {

using namespace Orvex::StreamPackage;

const QString kSerial = QStringLiteral("ROAD0001");

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

QByteArray Bytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), int(v.size()));
}

// One query through the sqlite3 tool (opening the database read-only, as the simulator does,
// when asked); false if the program keeps the database locked for seconds.
bool Query(const QString &db, const QString &sql, QString &out, bool readOnly = false)
{
    QProcess p;
    // It waits while the station holds the database a moment, as the station's own connections do.
    QStringList args{QStringLiteral("-cmd"), QStringLiteral(".timeout 10000")};
    if (readOnly)
        args << QStringLiteral("-readonly");
    p.start(QStringLiteral("sqlite3"), args << db << sql);
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return false;
    out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return true;
}

// Processes running a program from this folder (the station and what it started there).
QList<pid_t> ProcessesIn(const QString &dir)
{
    QList<pid_t> out;
    const QString canonical = QDir(dir).canonicalPath();
    if (canonical.isEmpty())  // no folder: no program of ours, and never every program
        return out;
    const QString prefix = canonical + QLatin1Char('/');
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().startsWith(prefix))
            out << pid;
    }
    return out;
}

// A port nobody listens on now, of the given socket type.
int FreePort(int type)
{
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0;
    ::close(s);
    return bound ? ntohs(a.sin_port) : 0;
}

uint32_t LE32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool WaitUntil(const std::function<bool()> &done, int ms)
{
    for (QDateTime end = QDateTime::currentDateTime().addMSecs(ms); QDateTime::currentDateTime() < end;) {
        if (done())
            return true;
        QThread::msleep(20);
    }
    return done();
}

// A recording on the camera: its name there, its kind, its content, its length in seconds.
struct Recording {
    QString cameraName;
    QString kind;
    QByteArray bytes;
    int seconds = 0;
    QString LocalName() const { return cameraName.mid(cameraName.lastIndexOf(QLatin1Char('\\')) + 1); }
};

// Recordings as a recorder writes them: H.264 with G.711 in the recorder's stream format,
// H.264 with AAC in MP4, a picture and a sound file.
std::vector<Recording> MakeRecordings(const QString &dir)
{
    using WriterTest::Sources;
    const Sources &src = Sources::get();
    std::vector<Recording> out;
    out.push_back({QStringLiteral("\\DCIM\\20160301\\ROAD_083000.dav"), QStringLiteral("video"),
                   Bytes(WriterTest::writeAll(packageDav, WriterTest::interleave(src.video(), src.alaw()))), 4});
    out.push_back({QStringLiteral("\\DCIM\\20160301\\ROAD_084000.mp4"), QStringLiteral("video"),
                   Bytes(WriterTest::writeAll(packageMp4, WriterTest::interleave(src.video(), src.aac()))), 4});
    out.push_back({QStringLiteral("\\DCIM\\20160301\\ROAD_085000.wav"), QStringLiteral("audio"),
                   Bytes(WriterTest::writeAll(packageWav, src.pcm8k())), 4});
    // Two pictures, to page from one to the other.
    for (const char *source : {"testsrc=size=320x240", "smptebars=size=640x480"}) {
        const QString jpg = dir + QStringLiteral("/picture%1.jpg").arg(out.size());
        const auto made = WriterTest::run(std::string("ffmpeg -nostdin -v error -y -f lavfi -i ") + source +
                                          " -frames:v 1 '" + jpg.toStdString() + "'");
        EXPECT_EQ(0, made.status) << made.out;
        out.push_back({QStringLiteral("\\DCIM\\20160301\\ROAD_0%1.jpg").arg(80000 + 1000 * (out.size() + 3)), QStringLiteral("image"),
                       ReadFile(jpg)});
    }
    for (const Recording &r : out)
        EXPECT_GT(r.bytes.size(), 100) << r.cameraName.toStdString();
    return out;
}

class StationRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Kept for a look afterwards (the demonstration script reads it).
        if (!KeepIn().isEmpty()) {
            m_root.setAutoRemove(false);
            std::printf("road folder: %s\n", qPrintable(m_root.path()));
            std::fflush(stdout);
        }
        prog = m_root.filePath(QStringLiteral("prog"));
        save = m_root.filePath(QStringLiteral("save"));
        // The program folder as installed: with its thumbnail folder.
        for (const QString &d : {prog, prog + "/Snapshot", save, m_root.filePath("lib"), m_root.filePath("config"),
                                 m_root.filePath("media")})
            ASSERT_TRUE(QDir().mkpath(d));
        for (const auto &[from, name] : std::map<QString, QString>{{VK_VASKOR_PATH, "Vaskor"},
                                                                    {VK_MIMORA_PATH, "Mimora"},
                                                                    {VK_LANG_FILE, "vaskorlang.xml"}})
            ASSERT_TRUE(QFile::copy(from, prog + "/" + name)) << name.toStdString();
        // The USB library is found by its usual name.
        ASSERT_TRUE(QFile::link(FAKEUSB_PATH, m_root.filePath("lib/libusb-0.1.so.4")));

        recordings = MakeRecordings(m_root.filePath("media"));
        QByteArray setup = "plug 1 4255 0002\naccount admin abcdef\nparam sn " + kSerial.toUtf8() + "\nparam batcap 87\n";
        for (size_t i = 0; i < recordings.size(); ++i) {
            const QString host = m_root.filePath(QStringLiteral("media/%1").arg(i));
            WriteFile(host, recordings[i].bytes);
            setup += QStringLiteral("file %1 %2 %3 %4 %5 8 %6 0 %7 %8\n")
                         .arg(recordings[i].cameraName, recordings[i].kind)
                         .arg(day.year())
                         .arg(day.month())
                         .arg(day.day())
                         .arg(30 + 5 * int(i))
                         .arg(host)
                         .arg(recordings[i].seconds)
                         .toUtf8();
        }
        WriteFile(m_root.filePath("camera.txt"), setup);
        // The recorder sits in the first slot of the dock.
        FakeTree(m_root.filePath("sys")).AddDevice(DockPortPath(0), kSerial);

        // The settings a user leaves behind: the save folder, and the administrator logged in
        // automatically.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root.filePath("config"));
        VkSetProgramDir(prog);
        {
            VkSessionMgr session;
            session.SetSavePath(save + "/");
            session.SetCurrentUser(QStringLiteral("admin"), QStringLiteral("888888"));
            session.SetAutoLogin(true);
            // The officer who carries the camera.
            PoliceInfo officer;
            officer.userId = QStringLiteral("U1");
            officer.policeId = QStringLiteral("P7");
            officer.policeName = QStringLiteral("Lee");
            officer.department = QStringLiteral("D9");
            officer.channelId = 3;
            officer.devSerials = QStringList{kSerial};
            session.AddPolice(officer);
            MoreSettings(session);
            session.SaveSettings(VkSessionMgr::SaveAll);
        }
    }

    virtual void MoreSettings(VkSessionMgr &) {}
    virtual void MoreEnvironment(QProcessEnvironment &) {}

    void TearDown() override
    {
        if (m_station.state() != QProcess::NotRunning) {
            m_station.kill();
            m_station.waitForFinished(10000);
        }
        for (pid_t pid : ProcessesIn(prog))
            ::kill(pid, SIGKILL);
    }

    void Start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", m_root.filePath("config"));
        env.insert("HOME", m_root.path());
        env.insert("LD_LIBRARY_PATH", m_root.filePath("lib"));
        env.insert("FAKEUSB_SETUP", m_root.filePath("camera.txt"));
        env.insert("VASKOR_SYSFS_ROOT", m_root.filePath("sys"));
        env.insert("FAKEUSB_DELETED", m_root.filePath("deleted.txt"));
        env.insert("FAKEUSB_EVENTS", m_root.filePath("usbevents.txt"));
        env.insert("FAKEUSB_CONTROL", m_root.filePath("usbcontrol.txt"));
        // Only the programs of its own folder count as other copies or as its neighbours.
        env.insert("VASKOR_PROCESS_FOLDER", prog);
        SanitizerEnvironment(env);
        MoreEnvironment(env);
        m_station.setProcessEnvironment(env);
        m_station.setWorkingDirectory(startIn.isEmpty() ? prog : startIn);
        m_station.setProcessChannelMode(QProcess::ForwardedChannels);
        m_station.start(prog + "/Vaskor", QStringList());
        ASSERT_TRUE(m_station.waitForStarted(10000));
        // Until it takes terminate requests a log-out would end it at once, not through its exit.
        // (One that ends first, as a kill line may make it, is judged by the steps after.)
        bool settled = false;
        for (int i = 0; i < 6000 && !settled; ++i)
            settled = m_station.waitForFinished(20) || TakesTerminate(pid_t(m_station.processId()));
        ASSERT_TRUE(settled) << "the station never got ready for a terminate request";
    }
    // Whether the process has a handler of its own for SIGTERM (SigCgt in its status).
    static bool TakesTerminate(pid_t pid)
    {
        if (pid <= 0)
            return false;
        for (const QByteArray &line : ReadFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
            if (line.startsWith("SigCgt:"))
                return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
        return false;
    }

    // What the test programs carry under the sanitizers, the station gets too: the leak
    // checker's Qt suppressions, the thread checker's suppressions and options. Any report ends
    // it with a failure code, which Stop() checks.
    void SanitizerEnvironment(QProcessEnvironment &env)
    {
        const QString leaks = m_root.filePath("lsan.supp");
        WriteFile(leaks, kQtLeakSuppressions);
        const auto add = [&env](const QString &name, const QString &options) {
            const QString old = env.value(name);
            env.insert(name, old.isEmpty() ? options : old + QLatin1Char(':') + options);
        };
        add("LSAN_OPTIONS", QStringLiteral("%1:suppressions=%2").arg(QLatin1String(kQtLeakOptions), leaks));
        add("TSAN_OPTIONS", QStringLiteral("suppressions=" VK_TSAN_SUPPRESSIONS ":ignore_noninstrumented_modules=1"));
    }

    // Ends the program as the desktop does at log-out.
    void Stop()
    {
        // processId() is 0 once the station has gone, and kill(0) would end our whole group.
        const pid_t pid = pid_t(m_station.processId());
        if (pid > 0)
            ::kill(pid, SIGTERM);
        const bool ended = m_station.waitForFinished(60000);
        EXPECT_TRUE(ended) << "the station did not end on a terminate request";
        if (!ended)
            m_station.kill();
        EXPECT_EQ(QProcess::NormalExit, m_station.exitStatus());
        EXPECT_EQ(0, m_station.exitCode()) << "the station ended with a failure (a sanitizer's report at its exit "
                                              "stands in its output above)";
    }

    // A line for the fake recorder, read when the station starts.
    void AddToCamera(const QByteArray &line)
    {
        QFile f(m_root.filePath("camera.txt"));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(line + "\n");
    }
    void ToCamera(const QByteArray &command)
    {
        QFile f(m_root.filePath("usbcontrol.txt"));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(command + "\n");
    }
    QStringList UsbEvents() const
    {
        return QString::fromUtf8(ReadFile(m_root.filePath("usbevents.txt"))).split('\n', Qt::SkipEmptyParts);
    }

    // Waits until the camera is empty, checking on the way that nothing left it before its row
    // (but the files of noRow, such as the camera's log, which never get one).
    void WaitCollected(const QStringList &noRow = {})
    {
        QStringList order;
        QString rows;
        const bool collected = WaitUntil(
            [&] {
                const QStringList deleted = Deleted();
                QString names;
                if (!Query(Db(), QStringLiteral("select FileName from Records;"), names))
                    return false;
                for (const QString &d : deleted) {
                    const QString local = d.mid(d.lastIndexOf(QLatin1Char('\\')) + 1);
                    if (!noRow.contains(d)) {
                        EXPECT_TRUE(names.split('\n').contains(local)) << "deleted before its row: " << d.toStdString();
                    }
                }
                order = deleted;
                rows = names;
                return deleted.size() == int(recordings.size() + noRow.size());
            },
            120000);
        ASSERT_TRUE(collected) << "deleted: " << order.join(',').toStdString() << " rows: " << rows.toStdString();
    }

    // Every recording saved once, byte for byte, with exactly one row; the rows as read.
    QString ExpectEachSavedOnce()
    {
        const auto saved = Saved();
        QString records;
        EXPECT_TRUE(Query(Db(), QStringLiteral("select FileName, FilePath, FileSize, DevSeriel, PoliceID from Records order by FileName;"),
                          records));
        const QStringList lines = records.split('\n');
        EXPECT_EQ(int(recordings.size()), lines.size()) << records.toStdString();
        EXPECT_EQ(recordings.size(), saved.size()) << "files under the save folder that are no recording's";
        for (const Recording &r : recordings) {
            const QString name = r.LocalName();
            SCOPED_TRACE(name.toStdString());
            if (saved.count(name) != 1 || saved.at(name).size() != 1) {
                ADD_FAILURE() << "saved " << (saved.count(name) ? saved.at(name).size() : 0) << " times";
                continue;
            }
            const QString path = saved.at(name).first();
            EXPECT_TRUE(ReadFile(path) == r.bytes) << "saved file differs from the camera's";
            EXPECT_EQ(1, lines.filter(QStringLiteral("%1|%2|%3|%4|P7").arg(name, path).arg(r.bytes.size()).arg(kSerial)).size())
                << records.toStdString();
        }
        return records;
    }

    QString Db() const { return prog + QStringLiteral("/RecordInfo.sqlite"); }
    QString LogDb() const { return prog + QStringLiteral("/LogInfo.sqlite"); }
    // The DevLogs rows of the camera's own log, "type|time|content|operator", as written.
    QStringList CameraLogRows() const
    {
        QString rows;
        EXPECT_TRUE(Query(LogDb(),
                          QStringLiteral("select LogType,LogTime,LogContext,Operator from DevLogs where DevSeriel='%1' "
                                         "order by rowid;")
                              .arg(kSerial),
                          rows));
        return rows.isEmpty() ? QStringList() : rows.split('\n');
    }
    // The station's log lines that end with this text.
    int LoggedEndingWith(const QString &tail) const
    {
        QString n;
        EXPECT_TRUE(Query(LogDb(), QStringLiteral("select count(*) from DevLogs where substr(LogContext, -%1) = '%2';")
                                       .arg(tail.size())
                                       .arg(tail),
                          n));
        return n.toInt();
    }
    // Lines for the fake recorder that put files at the head of its listing.
    void AddToCameraFirst(const QByteArray &lines)
    {
        QByteArray setup = ReadFile(m_root.filePath("camera.txt"));
        const int at = setup.indexOf("\nfile ") + 1;
        setup.insert(at, lines);
        WriteFile(m_root.filePath("camera.txt"), setup);
    }
    // A file of the camera's own, its content in the media folder; the setup line for it.
    QByteArray CameraFile(const QString &cameraName, const char *kind, const QByteArray &bytes, int minute)
    {
        const QString host = m_root.filePath(QStringLiteral("media/%1").arg(QString(cameraName).replace('\\', '_')));
        WriteFile(host, bytes);
        return QStringLiteral("file %1 %2 %3 %4 %5 9 %6 0 %7 1\n")
            .arg(cameraName, QLatin1String(kind))
            .arg(day.year())
            .arg(day.month())
            .arg(day.day())
            .arg(minute)
            .arg(host)
            .toUtf8();
    }
    // Pictures SNAP_0, SNAP_1, ... of the given sizes, each its own pattern: their setup lines
    // added to lines, the recordings to those expected; their names on the camera.
    QStringList SmallPictures(QByteArray &lines, int count, int firstSize, int sizeStep, int mix)
    {
        QStringList names;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("\\PIC\\20160301\\SNAP_%1.jpg").arg(i);
            QByteArray bytes(firstSize + sizeStep * i, '\0');
            for (int k = 0; k < bytes.size(); ++k)
                bytes[k] = char(k * mix + i);
            lines += CameraFile(name, "image", bytes, 20 + i);
            recordings.push_back({name, QStringLiteral("image"), bytes, 1});
            names << name;
        }
        return names;
    }
    // Waits for the end the fake recorder gave the station at one of these kill lines (met
    // before: none of them), and ends what the station had started; the line met, if one was.
    void WaitKilled(const QStringList &kills, QString *met = nullptr)
    {
        ASSERT_TRUE(m_station.waitForFinished(120000)) << "the station was never killed";
        EXPECT_EQ(QProcess::CrashExit, m_station.exitStatus());
        const QStringList events = UsbEvents();
        QStringList killed;
        for (const QString &k : kills)
            if (events.contains("killed " + k.mid(5)))
                killed << k;
        EXPECT_EQ(1, killed.size()) << events.join(';').toStdString();
        if (met && killed.size() == 1)
            *met = killed.first();
        for (pid_t pid : ProcessesIn(prog))
            ::kill(pid, SIGKILL);
        ASSERT_TRUE(WaitUntil([&] { return ProcessesIn(prog).isEmpty(); }, 10000));
    }
    // A start for each kill line, each ended by a line not met before (which comes first may
    // hang on the cable's pace against the station's own timing, a batch committed after a
    // second), and what to check after it; then a start that collects the rest: every
    // recording once with one row, each line of the log once.
    void KillAtEachThenCollect(const QStringList &kills, const QString &log, const QStringList &logLines,
                               const std::function<void()> &afterKill = {})
    {
        for (const QString &k : kills)
            AddToCamera(k.toUtf8());
        QStringList left = kills;
        for (int i = 0; i < kills.size(); ++i) {
            SCOPED_TRACE("start " + std::to_string(i + 1) + ", left: " + left.join(", ").toStdString());
            Start();
            QString met;
            WaitKilled(left, &met);
            if (HasFatalFailure() || met.isEmpty())
                return;
            left.removeOne(met);
            if (afterKill)
                afterKill();
        }
        Start();
        WaitCollected({log});
        ExpectEachSavedOnce();
        EXPECT_EQ(logLines, CameraLogRows()) << "each line of the camera's log once";
        Stop();
    }
    QStringList Deleted() const
    {
        return QString::fromUtf8(ReadFile(m_root.filePath("deleted.txt"))).split('\n', Qt::SkipEmptyParts);
    }
    // The saved file of each name under the save folder.
    std::map<QString, QStringList> Saved() const
    {
        std::map<QString, QStringList> out;
        for (QDirIterator it(save, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            it.next();
            out[it.fileName()] << it.filePath();
        }
        return out;
    }

    // VK_ROAD_KEEP: a folder where each run's folder is made and kept.
    static QString KeepIn() { return qEnvironmentVariable("VK_ROAD_KEEP"); }
    QTemporaryDir m_root{KeepIn().isEmpty() ? QDir::tempPath() + QStringLiteral("/road-XXXXXX")
                                            : KeepIn() + QStringLiteral("/road-XXXXXX")};
    QDate day{2016, 3, 1};  // of the recordings
    QString prog, save;
    QString startIn;  // the working folder the station is started in; its own folder when empty
    std::vector<Recording> recordings;
    QProcess m_station;
};

TEST_F(StationRoad, CollectsEveryRecordingOnceAndEmptiesTheCameraBehindTheRecords)
{
    Start();
    WaitCollected();
    const QString records = ExpectEachSavedOnce();

    // Exit leaves nothing of ours; the next start finds the same rows and adds none.
    ASSERT_FALSE(ProcessesIn(prog).isEmpty());
    Stop();
    EXPECT_TRUE(WaitUntil([&] { return ProcessesIn(prog).isEmpty(); }, 5000)) << "a program outlived the station";

    Start();
    QThread::sleep(8);  // past the automatic login and a few scans of the (now empty) camera
    QString again;
    ASSERT_TRUE(Query(Db(), QStringLiteral("select FileName, FilePath, FileSize, DevSeriel, PoliceID from Records order by FileName;"),
                      again));
    EXPECT_EQ(records.toStdString(), again.toStdString());
    Stop();
    EXPECT_TRUE(WaitUntil([&] { return ProcessesIn(prog).isEmpty(); }, 5000));
}

TEST_F(StationRoad, UnpluggedInTheMiddleOfAFileAndPluggedAgainLosesNothingAndKeepsNothingTwice)
{
    // The largest recording, cut off half way through.
    const Recording &cut = *std::max_element(recordings.begin(), recordings.end(), [](const Recording &a, const Recording &b) {
        return a.bytes.size() < b.bytes.size();
    });
    ASSERT_GT(cut.bytes.size(), 2 * 16384) << "too small to be cut in the middle";
    AddToCamera("unplug " + cut.cameraName.toUtf8() + " " + QByteArray::number(cut.bytes.size() / 2));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return UsbEvents().contains("gone"); }, 120000)) << UsbEvents().join(';').toStdString();
    const QStringList events = UsbEvents();
    ASSERT_TRUE(events.first().startsWith("unplugged " + cut.cameraName)) << events.join(';').toStdString();
    // Out of the socket a while, as a user takes it: the station drops the camera, and the
    // half file has no row.
    QThread::sleep(3);
    QString row;
    ASSERT_TRUE(Query(Db(), QStringLiteral("select count(*) from Records where FileName = '%1';").arg(cut.LocalName()), row));
    EXPECT_EQ("0", row.toStdString());
    EXPECT_FALSE(Deleted().contains(cut.cameraName));
    ToCamera("plug");
    WaitCollected();
    ExpectEachSavedOnce();
    Stop();
}

// The camera's own log: many lines of UTF-16 text, so that writing them takes a while.
QByteArray CameraLog(QStringList &lines)
{
    QString text;
    for (int i = 0; i < 200; ++i) {
        const QString line = QStringLiteral("T%1|2016-03-01 09:%2:%3|event %4|op7")
                                 .arg(i % 3)
                                 .arg(i / 60, 2, 10, QLatin1Char('0'))
                                 .arg(i % 60, 2, 10, QLatin1Char('0'))
                                 .arg(i);
        lines << line;
        text += QString(line).replace('|', '#') + QStringLiteral("\r\n");
    }
    QByteArray out("\xFF\xFE", 2);
    out.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    return out;
}

TEST_F(StationRoad, KilledAtAnyCommandOfAFileAndStartedAgainKeepsEveryRecordingAndLogLineOnce)
{
    const QString log = QStringLiteral("\\LOG\\20160301.LOG");
    QStringList logLines;
    AddToCamera(CameraFile(log, "oplog", CameraLog(logLines), 50).trimmed());
    // Each kill comes once, in this order, as the collection gets that far.
    const QString first = recordings[0].cameraName, second = recordings[1].cameraName;
    const QStringList kills = {
        "kill 5B " + first + " before",  // stored with its row, the camera's delete not yet done
        "kill 59 " + second + " before", // the next download asked for
        "kill 5B " + second + " after",  // deleted on the camera, the station not told
        "kill 5B " + log + " before",    // the log's lines stored, its delete not yet done
        "kill 5B " + log + " after",
    };
    KillAtEachThenCollect(kills, log, logLines);
}

TEST_F(StationRoad, KilledInsideABatchOfSmallFilesAndStartedAgainKeepsEveryRecordingAndLogLineOnce)
{
    // Pictures of one transfer each, listed first after the camera's log: their rows are
    // committed together, then each is deleted.
    const QString log = QStringLiteral("\\LOG\\20160301.LOG");
    QStringList logLines;
    QByteArray lines = CameraFile(log, "oplog", CameraLog(logLines), 50);
    const QStringList small = SmallPictures(lines, 6, 3000, 1500, 31);
    AddToCameraFirst(lines);
    const QStringList kills = {
        "kill 59 " + small[2] + " after",   // two copies fetched, no row yet, the third asked for
        "kill 5B " + small[2] + " after",   // all six rows in, three deleted, three still there
        "kill 5B " + small[4] + " before",  // the next start deletes the recorded ones
    };
    KillAtEachThenCollect(kills, log, logLines, [&] {
        // Whatever the camera was told to delete has its row, and every row its whole file.
        QString rows;
        ASSERT_TRUE(Query(Db(), QStringLiteral("select FileName, FilePath, FileSize from Records;"), rows, true));
        const QStringList recorded = rows.split('\n', Qt::SkipEmptyParts);
        for (const QString &d : Deleted()) {
            const QString local = d.mid(d.lastIndexOf(QLatin1Char('\\')) + 1);
            if (d != log) {
                EXPECT_EQ(1, recorded.filter(QRegularExpression("^" + QRegularExpression::escape(local) + "\\|")).size())
                    << "deleted without its row: " << d.toStdString();
            }
        }
        for (const QString &r : recorded) {
            const QStringList f = r.split('|');
            const auto it = std::find_if(recordings.begin(), recordings.end(),
                                         [&](const Recording &x) { return x.LocalName() == f[0]; });
            ASSERT_NE(recordings.end(), it) << r.toStdString();
            EXPECT_TRUE(ReadFile(f[1]) == it->bytes) << "a row whose file is not whole: " << r.toStdString();
        }
    });
}

// Rows of small files are committed in batches. The first file's row takes a second or so to go
// in, so that the kills land around a long commit and as the deletes of a committed batch go out.
TEST_F(StationRoad, KilledWhileABatchIsCommittedOrItsDeletesGoOutKeepsEveryRecordingOnce)
{
    const QString log = QStringLiteral("\\LOG\\20160301.LOG");
    QStringList logLines;
    QByteArray lines = CameraFile(log, "oplog", CameraLog(logLines), 50);
    const QStringList small = SmallPictures(lines, 30, 2000, 50, 13);
    QStringList local;
    for (const QString &name : small)
        local << name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
    AddToCameraFirst(lines);
    QString out;
    ASSERT_TRUE(Query(Db(), RecordsCreateStatement() + SlowRowInsert(local[0]), out));
    const QStringList kills = {
        "kill 59 " + small[5] + " after",   // about the first batch's commit
        "kill 5B " + small[1] + " before",  // the first batch committed, its deletes going out
        "kill 5B " + small[9] + " after",
        "kill 5B " + small[20] + " before",
    };
    KillAtEachThenCollect(kills, log, logLines, [&] {
        QString rows;
        ASSERT_TRUE(Query(Db(), QStringLiteral("select FileName, FilePath, FileSize from Records;"), rows, true));
        const QStringList recorded = rows.split('\n', Qt::SkipEmptyParts);
        QStringList names;
        for (const QString &r : recorded) {
            const QStringList f = r.split('|');
            names << f[0];
            const int at = local.indexOf(f[0]);
            ASSERT_GE(at, 0) << r.toStdString();
            EXPECT_TRUE(ReadFile(f[1]) == recordings[recordings.size() - 30 + size_t(at)].bytes)
                << "a row whose file is not whole: " << r.toStdString();
        }
        QStringList once = names;
        once.removeDuplicates();
        EXPECT_EQ(once.size(), names.size()) << "a row twice: " << rows.toStdString();
        for (const QString &d : Deleted()) {
            if (d != log) {
                EXPECT_TRUE(names.contains(d.mid(d.lastIndexOf(QLatin1Char('\\')) + 1)))
                    << "deleted without its row: " << d.toStdString();
            }
        }
    });
}

TEST_F(StationRoad, KilledAsTheRecorderIsToldToDeleteAFileItsRowIsThereForReadersAndTheNextStart)
{
    const Recording &first = recordings[0], &second = recordings[1];
    const QString kill = "kill 5B " + second.cameraName + " before";
    AddToCamera(kill.toUtf8());
    Start();
    WaitKilled({kill});
    EXPECT_EQ(QStringList{first.cameraName}, Deleted()) << "the camera keeps the second";
    EXPECT_GT(QFileInfo(Db() + "-wal").size(), 0) << "the rows wait in the database's log";
    QString rows;
    ASSERT_TRUE(Query(Db(), QStringLiteral("select FileName, FileSize from Records order by rowid;"), rows, true));
    EXPECT_EQ(QStringLiteral("%1|%2\n%3|%4")
                  .arg(first.LocalName())
                  .arg(first.bytes.size())
                  .arg(second.LocalName())
                  .arg(second.bytes.size()),
              rows);

    Start();
    WaitCollected();
    ExpectEachSavedOnce();
    Stop();
    // The end of the station leaves every row in the database file itself.
    QTemporaryDir alone;
    ASSERT_TRUE(QFile::copy(Db(), alone.filePath("RecordInfo.sqlite")));
    ASSERT_TRUE(Query(alone.filePath("RecordInfo.sqlite"), QStringLiteral("select count(*) from Records;"), rows, true));
    EXPECT_EQ(QString::number(recordings.size()), rows);
}

TEST_F(StationRoad, AFileTheRecorderCannotGiveWholeStaysThereAndStrandsNoOther)
{
    const qint64 fourTiB = qint64(4) << 40;
    QByteArray forty(40000, '\0'), sixty(60000, '\0');
    for (int i = 0; i < sixty.size(); ++i)
        sixty[i] = char(i * 7 + (i >> 8));
    forty = sixty.left(40000);
    // Listed before the good recordings.
    struct Bad {
        QString name;
        QByteArray holds;
        QByteArray lie;
    } bad[] = {
        {"\\DCIM\\20160301\\SHORT.mp4", forty, "list \\DCIM\\20160301\\SHORT.mp4 60000"},
        {"\\DCIM\\20160301\\LONG.mp4", sixty, "list \\DCIM\\20160301\\LONG.mp4 40000"},
        {"\\DCIM\\20160301\\HUGE.mp4", forty,
         "list \\DCIM\\20160301\\HUGE.mp4 " + QByteArray::number(fourTiB)},
        {"\\DCIM\\20160301\\HALF.mp4", sixty, "cut \\DCIM\\20160301\\HALF.mp4 30000"},
    };
    QByteArray lines;
    for (int i = 0; i < 4; ++i)
        lines += CameraFile(bad[i].name, "video", bad[i].holds, 10 + i) + bad[i].lie + "\n";
    AddToCameraFirst(lines);
    Start();
    WaitCollected();
    ExpectEachSavedOnce();
    const QStringList deleted = Deleted();
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name.toStdString());
        EXPECT_FALSE(deleted.contains(b.name)) << "the recorder keeps it";
        const QString local = b.name.mid(b.name.lastIndexOf('\\') + 1);
        EXPECT_EQ(1, LoggedEndingWith(local)) << "its reason in the device log";
    }
    QString rows;
    ASSERT_TRUE(Query(Db(), QStringLiteral("select count(*) from Records;"), rows));
    EXPECT_EQ(QString::number(recordings.size()), rows);
    Stop();
}

// The same station with the platform and the cloud store on loopback: everything it
// collects is sent on.
class StationUpload : public StationRoad {
protected:
    void MoreSettings(VkSessionMgr &session) override
    {
        ASSERT_TRUE(cloud.Running());
        session.SetSvrAddress(platform.Address(), QStringLiteral("8080"));
        session.SetCloudInfo(QStringLiteral("127.0.0.1"), cloud.Port(), QStringLiteral("station"),
                             QStringLiteral("secret"));
        session.SetAutoUpload(2);
    }
    void MoreEnvironment(QProcessEnvironment &env) override
    {
        env.insert("QUILLET_CONFIG", qEnvironmentVariable("QUILLET_CONFIG"));
    }
    // Every recording's row marked uploaded and its object in the store byte for byte.
    void ExpectAllSent()
    {
        QString status;
        const bool sent = WaitUntil(
            [&] {
                return Query(Db(), QStringLiteral("select FileName, UploadStatus from Records order by FileName;"),
                             status) &&
                       status.split('\n').size() == int(recordings.size()) &&
                       !status.contains(QRegularExpression("\\|[0145]$", QRegularExpression::MultilineOption));
            },
            180000);
        ASSERT_TRUE(sent) << status.toStdString();
        QString rows;
        ASSERT_TRUE(Query(Db(), QStringLiteral("select FileName, FilePath, UploadStatus from Records;"), rows));
        for (const Recording &r : recordings) {
            SCOPED_TRACE(r.LocalName().toStdString());
            const QStringList line =
                rows.split('\n').filter(QRegularExpression("^" + QRegularExpression::escape(r.LocalName()) + "\\|"));
            ASSERT_EQ(1, line.size()) << rows.toStdString();
            const QStringList fields = line.first().split('|');
            ASSERT_EQ(3, fields.size());
            EXPECT_EQ("2", fields[2]) << "row not marked uploaded";
            const QString stored = fields[1].section(';', 1);
            ASSERT_FALSE(stored.isEmpty()) << fields[1].toStdString();
            EXPECT_TRUE(cloud.Read(stored) == r.bytes) << stored.toStdString();
        }
    }

    static QString ReportedName(const web::json::value &request)
    {
        return QString::fromStdString(request.at("json").at(0).at("FileName").as_string());
    }
    // Kills the station and whatever it started.
    void KillStation()
    {
        m_station.kill();
        ASSERT_TRUE(m_station.waitForFinished(30000));
        for (pid_t pid : ProcessesIn(prog))
            ::kill(pid, SIGKILL);
    }
    // The run after the kills sends and reports every file; each kill costs at most two files
    // sent again (the one it caught and the one begun meanwhile), and each record the station
    // gave up on before a kill one more.
    void ExpectAllSentAfterKills(int committedBefore, int kills, int gaveUp = 0)
    {
        Start();
        ExpectAllSent();
        Stop();
        std::map<QString, int> reports;
        for (const auto &r : platform.Requests("MediaFiles"))
            ++reports[ReportedName(r)];
        for (const Recording &r : recordings)
            EXPECT_LE(1, reports[r.LocalName()]) << r.LocalName().toStdString();
        EXPECT_LE(cloud.catalog.count(21003) - committedBefore, int(recordings.size()) + 2 * kills + gaveUp);
    }

    UploadPlatform platform;
    FakeCloudStore cloud;
};

TEST_F(StationUpload, EveryCollectedFileReachesTheCloudStoreWhole)
{
    Start();
    ExpectAllSent();
    Stop();
}

TEST_F(StationUpload, KilledBeforeTheRecorderDeletesARecordingItIsSentAndReportedOnce)
{
    // Nothing is sent before the kill: every report comes from the run after it.
    cloud.catalog.command("down");
    const QString kill = "kill 5B " + recordings[1].cameraName + " before";
    AddToCamera(kill.toUtf8());
    Start();
    WaitKilled({kill});
    Start();
    WaitCollected();
    ExpectEachSavedOnce();
    cloud.catalog.command("up");
    ExpectAllSent();
    std::map<QString, int> reports;
    for (const auto &r : platform.Requests("MediaFiles"))
        ++reports[QString::fromStdString(r.at("json").at(0).at("FileName").as_string())];
    for (const Recording &r : recordings)
        EXPECT_EQ(1, reports[r.LocalName()]) << r.LocalName().toStdString();
    EXPECT_EQ(recordings.size(), reports.size()) << "no report of another file";
    Stop();
}

// The station is killed while the platform holds a file's record unanswered, after the next
// file has had the time to reach the cloud store: no row is marked whose record was not
// answered, and the run after each kill sends and reports every file, each file sent again at
// most for the record that was held and the one sent meanwhile.
TEST_F(StationUpload, KilledWhileARecordIsUnansweredNoRowIsMarkedWithoutItAndEveryFileGoesUp)
{
    const int committedBefore = cloud.catalog.count(21003);
    std::set<size_t> held;  // the record requests answered only after the kill
    const int kills = 2;
    int gaveUp = 0;         // held records the station timed out on and sent again before a kill
    for (int k = 0; k < kills; ++k) {
        SCOPED_TRACE(k);
        const size_t before = platform.Requests("MediaFiles").size();
        web::json::value script = web::json::value::array();
        for (int i = 0; i < k; ++i)
            script[size_t(i)] = web::json::value::object();
        // Answered long after the kill below.
        script[size_t(k)] = web::json::value::parse(R"({"delay": 30})");
        platform.fake.script("MediaFiles", script);
        const int committed = cloud.catalog.count(21003);
        Start();
        ASSERT_TRUE(WaitUntil([&] { return platform.Requests("MediaFiles").size() == before + k + 1; }, 120000));
        held.insert(before + k);
        // The next file's commit, if there is one to send; well inside the 5 s the station waits
        // for a record, so that the kill normally finds the record still held.
        WaitUntil([&] { return cloud.catalog.count(21003) > committed + k + 1; }, 2500);
        KillStation();

        const std::vector<web::json::value> requests = platform.Requests("MediaFiles");
        // On a loaded machine the station may still give up on the held record first: the file
        // then goes again at once, its record sent anew, which is what a record without an
        // answer must lead to.
        gaveUp += int(requests.size()) - int(before + k + 1);
        QStringList answered, all;
        for (size_t i = 0; i < requests.size(); ++i) {
            all << ReportedName(requests[i]) + (held.count(i) ? " (held)" : "");
            if (!held.count(i))
                answered << ReportedName(requests[i]);
        }
        QString marked;
        ASSERT_TRUE(Query(Db(), QStringLiteral("select FileName from Records where UploadStatus in (2, 3);"), marked));
        for (const QString &name : marked.split('\n', Qt::SkipEmptyParts))
            EXPECT_TRUE(answered.contains(name)) << name.toStdString() << " marked without an answered record; records: "
                                                 << all.join(", ").toStdString();
    }
    ExpectAllSentAfterKills(committedBefore, kills, gaveUp);
}

// The station is killed while a file's commit is unanswered, after the next file has had the
// time to begin: no row is marked whose file was not committed and reported, and the run after
// the kills sends and reports every file, each file sent again at most for the commit that was
// held and the file begun meanwhile.
TEST_F(StationUpload, KilledWhileACommitIsUnansweredNoRowIsMarkedWithoutItAndEveryFileGoesUp)
{
    const int committedBefore = cloud.catalog.count(21003);
    const int kills = 2;
    for (int k = 0; k < kills; ++k) {
        SCOPED_TRACE(k);
        const int committed = cloud.catalog.count(21003), created = cloud.catalog.count(21001);
        // The first k commits of this run are answered, the next waits.
        cloud.catalog.command("hold 21003 on " + std::to_string(k));
        Start();
        ASSERT_TRUE(WaitUntil([&] { return cloud.catalog.count(21003) == committed + k + 1; }, 120000));
        // The next file's creation, if there is one to send.
        WaitUntil([&] { return cloud.catalog.count(21001) > created + k + 1; }, 5000);
        KillStation();

        // Each row marked has its file in the store whole (its commit was answered) and reported.
        QStringList reported;
        for (const auto &r : platform.Requests("MediaFiles"))
            reported << ReportedName(r);
        QString marked;
        ASSERT_TRUE(Query(Db(), QStringLiteral("select FileName, FilePath from Records where UploadStatus = 2;"), marked));
        for (const QString &line : marked.split('\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split('|');
            ASSERT_EQ(2, fields.size()) << line.toStdString();
            const auto r = std::find_if(recordings.begin(), recordings.end(),
                                        [&](const Recording &x) { return x.LocalName() == fields[0]; });
            ASSERT_NE(recordings.end(), r) << line.toStdString();
            EXPECT_TRUE(reported.contains(fields[0])) << fields[0].toStdString() << " marked without a report";
            EXPECT_TRUE(cloud.Read(fields[1].section(';', 1)) == r->bytes)
                << fields[0].toStdString() << " marked without a committed file";
        }
        cloud.catalog.command("hold 21003 off");
    }
    ExpectAllSentAfterKills(committedBefore, kills);
}

TEST_F(StationUpload, WhileTheCloudStoreIsDownRowsWaitAndGoUpWhenItReturns)
{
    cloud.catalog.command("down");
    Start();
    QString status;
    ASSERT_TRUE(WaitUntil([&] { return Query(Db(), QStringLiteral("select UploadStatus from Records;"), status) &&
                                       status.split('\n').size() == int(recordings.size()); },
                          120000))
        << status.toStdString();
    QThread::sleep(10);  // a few passes of the upload thread against the closed store
    ASSERT_TRUE(Query(Db(), QStringLiteral("select FileName, UploadStatus from Records where UploadStatus = 2;"), status));
    EXPECT_EQ("", status.toStdString()) << "marked uploaded while the store was down";
    cloud.catalog.command("up");
    ExpectAllSent();
    Stop();
}

} // namespace

namespace {

using testkit::DevConnection;
using testkit::DevPacket;
using testkit::MakeDevPacket;

// The station with the management platform on loopback and an account for the platform's
// logins at the simulator it starts.
class StationSimulator : public StationRoad {
protected:
    static constexpr char kUser[] = "road1";
    static constexpr char kPassword[] = "R0adPass9";

    void MoreSettings(VkSessionMgr &session) override
    {
        session.SetSvrAddress(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
        session.SetSimulatorAccount(QLatin1String(kUser), QLatin1String(kPassword));
    }
    void MoreEnvironment(QProcessEnvironment &env) override
    {
        env.insert("MIMORA_PLATFORM_PORT", QString::number(platform.Port()));
        env.insert("MIMORA_LOCAL_PORT", QString::number(localPort.Port()));
        env.insert("MIMORA_DISCOVERY_PORT", QString::number(FreePort(SOCK_DGRAM)));
    }

    // The platform's side of the connection procedure: the login on the main connection, an
    // acknowledgement for each sub-connection, which is kept by its number.
    void Answer(DevConnection &c, const DevPacket &p)
    {
        const int number = testkit::AnswerDeviceConnection(c, p, kUser, kPassword);
        if (number < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (number == 0)
                m_main = &c;
            else
                m_subs[number] = &c;
        }
        m_changed.notify_all();
    }
    DevConnection *Sub(int number)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_main && m_subs.count(number); });
        return m_subs.count(number) ? m_subs[number] : nullptr;
    }
    DevConnection *Main()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_main != nullptr; });
        return m_main;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    DevConnection *m_main = nullptr;
    std::map<int, DevConnection *> m_subs;
    testkit::FakeDevicePlatform platform{[this](DevConnection &c, const DevPacket &p) { Answer(c, p); }};
    TestKit::ReservedPort localPort;  // the simulator's own, kept from every other socket until it listens
};

TEST_F(StationSimulator, ThePlatformFindsACollectedRecordingByChannelAndTimeAndDownloadsItWhole)
{
    Start();
    WaitCollected();
    const Recording &wanted = recordings.front();
    QString channel;
    ASSERT_TRUE(Query(Db(), QStringLiteral("select ChannelID, StartTime from Records where FileName = '%1';").arg(wanted.LocalName()),
                      channel));
    // The officer's channel, as the platform knows it (1-based on the wire).
    ASSERT_EQ("3|2016-03-01 08:30:00", channel.toStdString());
    const uint8_t wire = 4;
    const std::map<size_t, uint8_t> when{{8, wire}, {9, 2016 & 0xFF}, {10, 2016 >> 8}, {11, 3}, {12, 1}, {13, 8}, {14, 30}};

    DevConnection *main = Main();
    ASSERT_NE(nullptr, main) << "the simulator never logged in at the platform";
    DevConnection *sub = Sub(wire);
    ASSERT_NE(nullptr, sub) << "no data connection for the channel";

    struct Search {
        int second;
        bool found;
    };
    for (const Search &c : {Search{0, true}, Search{1, false}}) {
        std::map<size_t, uint8_t> at = when;
        at[15] = uint8_t(c.second);
        ASSERT_TRUE(main->Send(MakeDevPacket(0xA5, {}, at)));
        DevPacket reply;
        while (main->ReadPacket(reply, std::chrono::seconds(10)) && reply[0] != 0xB6) {
        }
        ASSERT_EQ(0xB6, reply[0]) << "no search reply";
        if (!c.found) {
            EXPECT_EQ(32u, reply.size()) << "found a recording one second off";
            continue;
        }
        ASSERT_EQ(112u, reply.size());
        EXPECT_EQ(uint32_t(wanted.bytes.size()), LE32(reply.data() + 32 + 12));
        EXPECT_EQ(wire, LE32(reply.data() + 32 + 48));
    }

    ASSERT_TRUE(main->Send(MakeDevPacket(0xCB, {}, when)));
    QByteArray got;
    bool ended = false;
    DevPacket p;
    while (!ended && sub->ReadPacket(p, std::chrono::seconds(20))) {
        if (p[0] != 0xBB)
            continue;  // the sub-connection's own keep-alives
        if (p.size() == 32 && p[15] == 0x12)
            ended = true;
        else
            got.append(reinterpret_cast<const char *>(p.data() + 32), int(p.size() - 32));
    }
    EXPECT_TRUE(ended) << "no end mark";
    EXPECT_EQ(wanted.bytes.size(), got.size());
    EXPECT_TRUE(got == wanted.bytes) << "the download differs from the recording";
    Stop();
}

} // namespace

namespace {

// The station on a virtual screen of 1920x1080, driven with real mouse clicks; what it shows
// is read from its window probe and photographed.
class StationScreen : public StationRoad {
protected:
    void SetUp() override
    {
        // Recordings of today, so that the page's default time range holds them.
        day = QDate::currentDate();
        StationRoad::SetUp();
        if (HasFatalFailure())
            return;
        for (const char *tool : {"Xvfb", "xdotool", "import"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
        ASSERT_TRUE(QFile::link(QFileInfo(VK_VASKOR_PATH).absolutePath() + "/Skin", prog + "/Skin"));
        probe = m_root.filePath("probe");
        ASSERT_TRUE(QDir().mkpath(probe));
        // A slow cable: the collection stays on the screen long enough to be seen.
        AddToCamera("pace 250");
        // A person's own screen, to watch the road there.
        display = qEnvironmentVariable("VK_ROAD_DISPLAY");
        for (int n = 90 + int(QCoreApplication::applicationPid() % 50); n < 300 && display.isEmpty(); ++n) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
            if (!m_xvfb.waitForStarted(10000))
                continue;
            const bool up = WaitUntil([&] { return QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                                                   m_xvfb.state() == QProcess::NotRunning; },
                                      10000);
            if (up && m_xvfb.state() != QProcess::NotRunning) {
                display = QStringLiteral(":%1").arg(n);
            } else {
                m_xvfb.kill();  // another display took the number first
                m_xvfb.waitForFinished(5000);
            }
        }
        ASSERT_FALSE(display.isEmpty()) << "no virtual display";
    }
    void TearDown() override
    {
        // A person's screen stays on the last step a while.
        QThread::msleep(qEnvironmentVariableIntValue("VK_ROAD_STEP_MS"));
        StationRoad::TearDown();
        if (m_xvfb.state() != QProcess::NotRunning) {
            m_xvfb.terminate();
            m_xvfb.waitForFinished(5000);
        }
    }
    // A second station user, to log in after the administrator.
    void MoreSettings(VkSessionMgr &session) override
    {
        session.SetUserProperty({QStringLiteral("bob"), QStringLiteral("bob123"),
                                 VkSessionMgr::RightDelFile | VkSessionMgr::RightLogMgr});
    }
    void MoreEnvironment(QProcessEnvironment &env) override
    {
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", display);
        env.insert("VASKOR_UI_PROBE", probe);
        env.insert("VIDREL_AUDIO_DEVICE", "null");
    }

    QStringList State() const
    {
        return QString::fromUtf8(ReadFile(probe + "/state.txt")).split('\n', Qt::SkipEmptyParts);
    }
    // The first state line that starts with this, waiting for it.
    QString WaitLine(const QString &start, int ms = 30000)
    {
        QString found;
        WaitUntil([&] {
            for (const QString &l : State())
                if (l.startsWith(start)) {
                    found = l;
                    return true;
                }
            return false;
        }, ms);
        return found;
    }
    // The middle of a control on the screen, from its "at NAME x y w h" line.
    QPoint Where(const QString &name)
    {
        const QStringList f = WaitLine("at " + name + " ").split(' ');
        if (f.size() < 6)
            return QPoint(-1, -1);
        const int n = f.size();
        return QPoint(f[n - 4].toInt() + f[n - 2].toInt() / 2, f[n - 3].toInt() + f[n - 1].toInt() / 2);
    }
    void Run(const QString &program, const QStringList &args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start(program, args);
        ASSERT_TRUE(p.waitForFinished(20000)) << program.toStdString();
        ASSERT_EQ(0, p.exitCode()) << program.toStdString() << ": " << p.readAllStandardError().toStdString();
    }
    void Click(const QPoint &at, int times = 1)
    {
        ASSERT_GE(at.x(), 0) << "nowhere to click";
        Run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y())});
        QThread::msleep(150);
        Run("xdotool", {"click", "--repeat", QString::number(times), "--delay", "100", "1"});
        // Slow enough for a person to follow, when one watches.
        QThread::msleep(qEnvironmentVariableIntValue("VK_ROAD_STEP_MS"));
    }
    void Click(const QString &name, int times = 1)
    {
        SCOPED_TRACE(name.toStdString());
        Click(Where(name), times);
    }
    void Command(const QByteArray &line)
    {
        QFile f(probe + "/commands.txt");
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(line + "\n");
    }
    // The probe writes its state in the pass that runs a command, before the window repaints:
    // two writes later the screen shows what that state said.
    void Settle()
    {
        const QString state = probe + "/state.txt";
        for (int n = 0; n < 2; ++n) {
            const QDateTime was = QFileInfo(state).lastModified();
            WaitUntil([&] { return QFileInfo(state).lastModified() != was; }, 5000);
        }
    }
    // The whole screen, where the shots of this run are kept (VK_SHOTS_DIR), else beside the run.
    void Shot(const QString &name)
    {
        Settle();
        const QString dir = qEnvironmentVariable("VK_SHOTS_DIR", m_root.path());
        QDir().mkpath(dir);
        Run("import", {"-display", display, "-window", "root", dir + "/" + name});
    }
    // How much a region of the last shot varies (0: one flat colour), from ImageMagick.
    double Variation(const QString &shot, const QRect &r)
    {
        QProcess p;
        p.start(QStringLiteral("convert"), {shot, "-crop", QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()),
                            "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"});
        p.waitForFinished(20000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toDouble();
    }
    QRect Placed(const QString &name)
    {
        const QStringList f = WaitLine("at " + name + " ").split(' ');
        const int n = f.size();
        return n < 6 ? QRect() : QRect(f[n - 4].toInt(), f[n - 3].toInt(), f[n - 2].toInt(), f[n - 1].toInt());
    }
    // The thumbnail of a result, by the file's name: "thumb I loaded=L open X Y caption C".
    QStringList Thumb(const QString &fileName)
    {
        int index = -1;
        for (const QString &l : State())
            if (l.startsWith("result ") && l.section(' ', 2) == fileName)
                index = l.section(' ', 1, 1).toInt();
        return WaitLine(QStringLiteral("thumb %1 ").arg(index)).split(' ');
    }
    // Logged out, and in again as the administrator with English chosen at the login.
    void LoginAgainInEnglish()
    {
        Command("logout");
        ASSERT_FALSE(WaitLine("login visible=1").isEmpty());
        Command("language 1");
        Command("login admin 888888");
        ASSERT_FALSE(WaitLine("login visible=0").isEmpty());
    }
    // From the file page, a search for files of every kind: whether it found that many.
    bool SearchAll(int results)
    {
        Click("files-button");
        if (WaitLine("page files") != "page files")
            return false;
        Click("type");
        Click("type-item#3");
        Click("search-button");
        return !WaitLine(QStringLiteral("results %1").arg(results)).isEmpty();
    }

    QString display, probe;
    QProcess m_xvfb;
};

TEST_F(StationScreen, AUserWatchesTheCollectionThenFindsPlaysAndPagesTheRecordings)
{
    Start();
    ASSERT_FALSE(WaitLine("page devices").isEmpty()) << "no automatic login";
    // The panel while the camera empties: its tile with the officer, the battery and the bar.
    const QString collecting = WaitLine("tile " + kSerial + " ", 60000);
    ASSERT_FALSE(collecting.isEmpty());
    EXPECT_TRUE(collecting.contains(" officer=Lee ")) << collecting.toStdString();
    EXPECT_FALSE(WaitLine("tile " + kSerial + " officer=Lee battery=87 ").isEmpty()) << "no battery level on the tile";
    QString tile;
    ASSERT_TRUE(WaitUntil([&] {
        tile = WaitLine("tile " + kSerial + " ");
        return tile.contains("collecting=1") && !tile.endsWith("progress=0");
    }, 60000)) << tile.toStdString();
    Shot("54-panel-collecting.png");
    WaitCollected();

    // Another officer's recording, that a search by Lee must leave out.
    const QString other = save + "/KIM_090000.jpg";
    ASSERT_TRUE(QFile::copy(Saved().at(recordings.back().LocalName()).first(), other));
    QString none;
    ASSERT_TRUE(Query(Db(), QStringLiteral("insert into Records(FilePath, FileName, RecordType, FileSize, StartTime, EndTime, "
                                           "DevSeriel, UploadStatus, PoliceID, PoliceName, ChannelID) values('%1', "
                                           "'KIM_090000.jpg', 9, %2, '%3 09:00:00', '%3 09:00:00', 'OTHER1', 0, 'P8', 'Kim', 4);")
                                .arg(other)
                                .arg(QFileInfo(other).size())
                                .arg(day.toString("yyyy-MM-dd")),
                      none));

    Click("files-button");
    ASSERT_EQ("page files", WaitLine("page files").toStdString());
    // Files of every kind and officer: the day's six.
    Click("type");
    Click("type-item#3");
    Click("search-button");
    ASSERT_EQ(QStringLiteral("results %1").arg(recordings.size() + 1).toStdString(),
              WaitLine(QStringLiteral("results %1").arg(recordings.size() + 1)).toStdString())
        << State().join('\n').toStdString();

    // Lee's: the camera's files and not the other officer's.
    Click("officer");
    Click("officer-item#0");
    ASSERT_EQ("officer-choice Lee", WaitLine("officer-choice Lee").toStdString());
    QThread::sleep(3);  // the search button takes one click in three seconds
    Click("search-button");
    ASSERT_EQ(QStringLiteral("results %1").arg(recordings.size()).toStdString(),
              WaitLine(QStringLiteral("results %1").arg(recordings.size())).toStdString());
    QStringList found;
    for (const QString &l : State())
        if (l.startsWith("result "))
            found << l.section(' ', 2);
    found.sort();
    QStringList mine;
    for (const Recording &r : recordings)
        mine << r.LocalName();
    mine.sort();
    EXPECT_EQ(mine.join(',').toStdString(), found.join(',').toStdString());

    // Thumbnails of the videos and pictures.
    for (const Recording &r : recordings) {
        if (r.kind == "audio")
            continue;
        SCOPED_TRACE(r.LocalName().toStdString());
        EXPECT_TRUE(WaitUntil([&] { return Thumb(r.LocalName()).contains("loaded=1"); }, 30000))
            << Thumb(r.LocalName()).join(' ').toStdString();
    }
    // Loaded is not yet painted: each picture must be on the screen, not the tile's flat grey
    // (a band between its top edge and the play mark, clear of the check box).
    const QString thumbsShot = qEnvironmentVariable("VK_SHOTS_DIR", m_root.path()) + "/54-files-thumbnails.png";
    QString flat;
    EXPECT_TRUE(WaitUntil([&] {
        Shot("54-files-thumbnails.png");
        flat.clear();
        for (const Recording &r : recordings) {
            const QStringList t = Thumb(r.LocalName());
            if (r.kind != "audio" && t.size() >= 6 &&
                Variation(thumbsShot, QRect(t[4].toInt() - 60, t[5].toInt() - 54, 120, 12)) < 0.05)
                flat += r.LocalName() + ' ';
        }
        return flat.isEmpty();
    }, 20000)) << "thumbnails not on the screen: " << flat.toStdString();

    // A video plays: its position moves on.
    const QStringList video = Thumb(recordings.front().LocalName());
    ASSERT_GE(video.size(), 6);
    Click(QPoint(video[4].toInt(), video[5].toInt()));
    const QString opened = WaitLine("player visible=1");
    ASSERT_FALSE(opened.isEmpty()) << "the player did not open";
    EXPECT_TRUE(opened.contains("caption=" + recordings.front().LocalName())) << opened.toStdString();
    EXPECT_TRUE(opened.contains(" total=4 ")) << "not the recording's length: " << opened.toStdString();
    QString playing;
    EXPECT_TRUE(WaitUntil([&] {
        playing = WaitLine("player ");
        return !playing.contains(" position=0 ");
    }, 20000)) << playing.toStdString();
    Shot("54-player-video.png");
    // Pictures on the screen where the video plays: the dialog less its title and control bars.
    const QRect player = Placed("player");
    ASSERT_FALSE(player.isEmpty());
    const QRect area = player.adjusted(0, 60, 0, -67);
    EXPECT_GT(Variation(qEnvironmentVariable("VK_SHOTS_DIR", m_root.path()) + "/54-player-video.png", area), 0.05)
        << "the video area is one flat colour";
    Command("close-player");
    ASSERT_FALSE(WaitLine("player visible=0").isEmpty());

    // The pictures alone, opened and paged from one to the other.
    Click("type");
    Click("type-item#1");
    QThread::sleep(3);
    Click("search-button");
    ASSERT_EQ("results 2", WaitLine("results 2").toStdString());
    const Recording &first = recordings[3], &second = recordings[4];
    QStringList picture;
    ASSERT_TRUE(WaitUntil([&] { return (picture = Thumb(first.LocalName())).contains("loaded=1"); }, 30000));
    Click(QPoint(picture[4].toInt(), picture[5].toInt()), 2);
    QString shown = WaitLine("player visible=1");
    EXPECT_TRUE(shown.contains("picture=320x240 caption=" + first.LocalName())) << shown.toStdString();
    Shot("54-player-picture.png");
    Command("next-picture");
    EXPECT_TRUE(WaitUntil([&] { return (shown = WaitLine("player ")).contains("caption=" + second.LocalName()); }, 10000));
    EXPECT_TRUE(shown.contains("picture=640x480")) << shown.toStdString();
    Shot("54-player-picture-next.png");
    Command("close-player");
    Stop();
}

// Each video of an "All" search, opened after a picture was previewed, played to its end at
// normal speed and four times as fast: the player stops with the play mark at the start, and
// play plays it again from the start, pictures on the screen and the position moving. One of
// them is ffmpeg's, 30 pictures a second with B frames: the last picture it shows is not the
// last one in the file.
TEST_F(StationScreen, AVideoAtItsEndPlaysAgainFromTheStart)
{
    const QString made = m_root.filePath("media/ffmpeg.mp4");
    const auto ffmpeg = WriterTest::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30:duration=6 -f "
                                        "lavfi -i sine=duration=6 -c:v libx264 -pix_fmt yuv420p -bf 3 -c:a aac '" +
                                        made.toStdString() + "'");
    ASSERT_EQ(0, ffmpeg.status) << ffmpeg.out;
    recordings.push_back({QStringLiteral("\\DCIM\\20160301\\ROAD_091000.mp4"), QStringLiteral("video"), ReadFile(made), 6});
    AddToCamera(QStringLiteral("file %1 video %2 %3 %4 9 10 0 %5 6")
                    .arg(recordings.back().cameraName)
                    .arg(day.year())
                    .arg(day.month())
                    .arg(day.day())
                    .arg(made)
                    .toUtf8());
    Start();
    ASSERT_FALSE(WaitLine("page devices").isEmpty()) << "no automatic login";
    WaitCollected();
    ASSERT_TRUE(SearchAll(int(recordings.size()))) << "no search of every kind";
    auto open = [&](const Recording &r, int clicks) {
        QStringList thumb;
        ASSERT_TRUE(WaitUntil([&] { return (thumb = Thumb(r.LocalName())).contains("loaded=1"); }, 30000));
        Click(QPoint(thumb[4].toInt(), thumb[5].toInt()), clicks);
        ASSERT_FALSE(WaitLine("player visible=1").isEmpty()) << "the player did not open";
    };
    // "player-play checked=C pictures=N", read as numbers.
    auto play = [&](int *checked, quint64 *pictures) {
        const QStringList f = WaitLine("player-play ").split(' ');
        *checked = f.value(1).section('=', 1).toInt();
        *pictures = f.value(2).section('=', 1).toULongLong();
    };
    auto position = [&] { return WaitLine("player ").section(" position=", 1).section(' ', 0, 0).toInt(); };
    open(recordings[3], 2);
    Command("close-player");
    ASSERT_FALSE(WaitLine("player visible=0").isEmpty());

    for (const Recording &video : {recordings[0], recordings[1], recordings.back()})
        for (int fast : {0, 2}) {  // clicks of the fast button: normal speed, four times
            SCOPED_TRACE(QStringLiteral("%1, fast %2").arg(video.LocalName()).arg(fast).toStdString());
            open(video, 1);
            if (fast)
                Click("player-fast", fast);
            int checked = 1;
            quint64 pictures = 0;
            ASSERT_TRUE(WaitUntil([&] { return play(&checked, &pictures), checked == 0; }, 30000))
                << "still the pause mark after the end: " << WaitLine("player ").toStdString();
            EXPECT_EQ(100, position()) << WaitLine("player ").toStdString();
            Shot(QStringLiteral("90-player-end-%1-%2.png").arg(video.LocalName()).arg(fast));
            const quint64 atEnd = pictures;
            Click("player-play");
            // Playing again: the pause mark, the position from the start on, new pictures drawn.
            int moved = 0;
            EXPECT_TRUE(WaitUntil([&] {
                play(&checked, &pictures);
                const int p = position();
                return checked == 1 && p > 0 && p < 100 && pictures > atEnd + 10 && (moved = p) > 0;
            }, 10000)) << "play at the end did not play again: " << WaitLine("player ").toStdString() << " "
                       << WaitLine("player-play ").toStdString();
            EXPECT_LT(moved, 90) << "not from the start";
            Command("close-player");
            ASSERT_FALSE(WaitLine("player visible=0").isEmpty());
        }
    Stop();
}

// What a user trips over, in Chinese and then in English: a camera's line read whole in its
// tooltip, a video's thumbnail double-clicked, a recording that cannot be played, a picture
// previewed, a refused entry in the camera's settings, the upgrade page's camera line.
TEST_F(StationScreen, WhatAUserTripsOverInBothLanguages)
{
    QByteArray noise(200000, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919) >> 3);
    const Recording broken{QStringLiteral("\\DCIM\\20160301\\ROAD_095000.dav"), QStringLiteral("video"), noise, 1};
    recordings.push_back(broken);
    AddToCamera(CameraFile(broken.cameraName, "video", noise, 50).trimmed());
    Start();
    ASSERT_FALSE(WaitLine("page devices").isEmpty()) << "no automatic login";
    WaitCollected();
    auto walk = [&](const QString &lang) {
        SCOPED_TRACE(lang.toStdString());
        Command("show-page devices");
        ASSERT_EQ("page devices", WaitLine("page devices").toStdString());
        const QRect tile = Placed("tile#" + kSerial);
        ASSERT_FALSE(tile.isEmpty());
        // Tooltips are for the window in use: a click beside the tiles makes it that again after
        // the dialogs of the last walk.
        Click(tile.bottomRight() + QPoint(30, 10));
        Run("xdotool", {"mousemove", QString::number(tile.x() + tile.width() * 82 / 220 + 20),
                        QString::number(tile.y() + tile.height() * 15 / 150 + 10)});
        EXPECT_TRUE(WaitLine("tooltip ", 10000).endsWith(":" + kSerial)) << "the serial's line: " << WaitLine("tooltip ", 0).toStdString();
        Shot("110-" + lang + "-01-tile-tooltip.png");

        ASSERT_TRUE(SearchAll(int(recordings.size()))) << "no search of every kind";
        // A video whose thumbnail the player covers once it opens: the double click's second
        // click lands on the player.
        QRect playerAt(0, 0, 928, 667);
        playerAt.moveCenter(QRect(0, 0, 1920, 1080).center());
        QPoint video(-1, -1);
        for (const Recording &r : recordings) {
            QStringList t;
            if (r.kind == "video" && r.cameraName != broken.cameraName &&
                WaitUntil([&] { return (t = Thumb(r.LocalName())).contains("loaded=1"); }, 30000) &&
                playerAt.contains(QPoint(t[4].toInt(), t[5].toInt())))
                video = QPoint(t[4].toInt(), t[5].toInt());
        }
        ASSERT_GE(video.x(), 0) << "no video's thumbnail under the player";
        Click(video, 2);
        ASSERT_FALSE(WaitLine("player visible=1").isEmpty()) << "the player did not open";
        EXPECT_EQ(QSize(928, 667), Placed("player").size()) << "not the player's normal size after a double click";
        Shot("110-" + lang + "-02-video-double-clicked.png");
        Command("close-player");
        ASSERT_FALSE(WaitLine("player visible=0").isEmpty());

        const QStringList bad = Thumb(broken.LocalName());
        ASSERT_GE(bad.size(), 6);
        Click(QPoint(bad[4].toInt(), bad[5].toInt()));
        ASSERT_FALSE(WaitLine("player visible=1").isEmpty()) << "the player did not open";
        QString play;
        EXPECT_TRUE(WaitUntil([&] { return (play = WaitLine("player-play ")).contains(" shown=0"); }, 20000))
            << "play still offered: " << play.toStdString();
        EXPECT_TRUE(play.startsWith("player-play checked=0 ")) << play.toStdString();
        Shot("110-" + lang + "-03-cannot-be-played.png");
        Command("close-player");
        ASSERT_FALSE(WaitLine("player visible=0").isEmpty());

        QStringList picture;
        ASSERT_TRUE(WaitUntil([&] { return (picture = Thumb(recordings[3].LocalName())).contains("loaded=1"); }, 30000));
        Click(QPoint(picture[4].toInt(), picture[5].toInt()), 2);
        ASSERT_FALSE(WaitLine("player visible=1").isEmpty()) << "the preview did not open";
        EXPECT_EQ(QSize(928, 667), Placed("player").size());
        Shot("110-" + lang + "-04-picture.png");
        Command("close-player");
        ASSERT_FALSE(WaitLine("player visible=0").isEmpty());

        Command("show-page devices");
        Command("camera-settings");
        const QRect camera = Placed("dialog VkDsjConfig");
        ASSERT_FALSE(camera.isEmpty()) << "no camera settings";
        Click(camera.topLeft() + QPoint(480, 75));  // the password's change button, no password typed
        const QRect notice = Placed("modal VkMessageBox");
        EXPECT_FALSE(notice.isEmpty()) << "no notice of the refusal";
        EXPECT_LE((notice.center() - camera.center()).manhattanLength(), 4);
        Shot("110-" + lang + "-05-camera-refusal.png");
        Command("close-dialog");
        EXPECT_TRUE(WaitUntil([&] { return WaitLine("at modal VkMessageBox ", 200).isEmpty(); }, 10000));
        Command("close-camera-settings");
        ASSERT_TRUE(WaitUntil([&] { return WaitLine("at modal ", 200).isEmpty(); }, 10000));

        Command("show-page upgrade");
        Shot("110-" + lang + "-06-upgrade.png");
        // The package chooser, from the page's button (the page lies under the title bar).
        Click(Placed("main").topLeft() + QPoint(460 + 102, 121 + 61 + 19));
        EXPECT_TRUE(WaitUntil([&] { return !WaitLine("at modal QFileDialog ", 200).isEmpty(); }, 10000))
            << "no package chooser";
        Shot("110-" + lang + "-07-package-chooser.png");
        Command("close-dialog");
        ASSERT_TRUE(WaitUntil([&] { return WaitLine("at modal ", 200).isEmpty(); }, 10000));
    };
    walk("zh");
    if (HasFatalFailure())
        return;
    LoginAgainInEnglish();
    if (HasFatalFailure())
        return;
    walk("en");
    Stop();
}

// One user searches, opens a video and leaves it open; logs out; the next user, in the other
// language, finds the file page as a new station has it: no results, no thumbnails, no player,
// no dialog. The operation log tells who logged in and out.
TEST_F(StationScreen, TheNextUserFindsNothingOfTheLastOne)
{
    Start();
    ASSERT_FALSE(WaitLine("page devices").isEmpty()) << "no automatic login";
    WaitCollected();
    // The station's log as the administrator finds it, in Chinese.
    Command("show-page logs");
    Command("search-logs 1");
    EXPECT_TRUE(WaitUntil([&] { return !WaitLine("log-row 0 ", 200).isEmpty(); }, 30000)) << "no station log rows";
    Shot("90-zh-00-logs.png");
    // A package chosen on the upgrade page and the camera's upgrade tried to its end.
    const QString package = m_root.filePath("DSJ-W4_DSJ-W5_V2.0.0.8.zip");
    WriteFile(package, QByteArray(4096, 'u'));
    Command("show-page upgrade");
    Command(("upgrade-package " + package).toUtf8());
    Command("upgrade-start");
    QString tried;
    EXPECT_TRUE(WaitUntil([&] {
        tried = WaitLine("upgrade ");
        return tried.startsWith("upgrade running=0 ") && !tried.endsWith(" status=");
    }, 60000)) << tried.toStdString();
    EXPECT_TRUE(tried.contains(" path=" + package + " version=DSJ-W4_DSJ-W5_V2.0.0.8 ")) << tried.toStdString();
    Shot("90-zh-00-upgrade.png");
    ASSERT_TRUE(SearchAll(int(recordings.size()))) << "no search of every kind";
    QStringList video;
    ASSERT_TRUE(WaitUntil([&] { return (video = Thumb(recordings.front().LocalName())).contains("loaded=1"); }, 30000));
    Click(QPoint(video[4].toInt(), video[5].toInt()));
    ASSERT_FALSE(WaitLine("player visible=1").isEmpty()) << "the player did not open";
    Shot("90-zh-01-before-logout.png");

    // Logged out with the player still open.
    Command("logout");
    ASSERT_FALSE(WaitLine("login visible=1").isEmpty());
    auto expectNothingLeft = [&](const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ("results 0", WaitLine("results ").toStdString());
        EXPECT_EQ("upgrade running=0 path= version= progress=0 status=", WaitLine("upgrade ").toStdString());
        EXPECT_TRUE(WaitLine("player ").startsWith("player visible=0 index=0 position=0 total=0 picture=0x0 caption="))
            << WaitLine("player ").toStdString();
        for (const QString &l : State()) {
            EXPECT_FALSE(l.startsWith("thumb ") || l.startsWith("result ")) << l.toStdString();
            EXPECT_FALSE(l.startsWith("at dialog ") || l.startsWith("at modal ")) << l.toStdString();
        }
    };
    expectNothingLeft("at the login");
    Command("language 1");
    Command("login bob bob123");
    ASSERT_FALSE(WaitLine("login visible=0").isEmpty());
    Command("show-page files");
    ASSERT_EQ("page files", WaitLine("page files").toStdString());
    expectNothingLeft("on the next user's file page");
    Shot("90-en-02-next-user-files.png");
    Command("show-page logs");
    ASSERT_EQ("page other", WaitLine("page other").toStdString());
    EXPECT_EQ("log-rows 0", WaitLine("log-rows ").toStdString()) << "the last user's log search is still shown";
    EXPECT_EQ("log-choice kind=0 device=" + kSerial.toStdString(), WaitLine("log-choice ").toStdString());
    // The station's log: both logins and the log-out with their users, in the language of now.
    Command("search-logs 1");
    // Newest first by the second they were written in; rows of one second in any order.
    QStringList logRows;
    EXPECT_TRUE(WaitUntil([&] {
        logRows.clear();
        for (const QString &l : State().filter(QRegularExpression("^log-row \\d+ User log")))
            logRows << l.section(' ', 2);
        return logRows.size() == 3;
    }, 30000)) << logRows.join('\n').toStdString();
    logRows.sort();
    EXPECT_EQ("User login|Logged in|admin\nUser login|Logged in|bob\nUser logout|Logged out|admin",
              logRows.join('\n').toStdString());
    Shot("90-en-03-next-user-logs.png");
    Stop();

    // The logins and log-outs; the tried upgrade has its own row.
    const QString version = QStringLiteral("DSJ-W4_DSJ-W5_V2.0.0.8");
    EXPECT_EQ(1, LoggedEndingWith(version));
    QString rows;
    ASSERT_TRUE(Query(prog + "/LogInfo.sqlite",
                      QStringLiteral("select Operator || ':' || LogContext from DevLogs where Operator != '' and "
                                     "substr(LogContext, -%1) != '%2' order by rowid;")
                          .arg(version.size())
                          .arg(version),
                      rows));
    EXPECT_EQ(QString::fromUtf8("admin:登录成功\nadmin:已注销\nbob:Logged in\nbob:Station program exited").toStdString(),
              rows.toStdString());
}

// Every page and dialog photographed in Chinese, then, after a log-out and English chosen at
// the login, in English; the notices stand over the middle of the main window.
TEST_F(StationScreen, EveryPageAndDialogInBothLanguages)
{
    // A recorder that tells its firmware version, for the upgrade page to show.
    AddToCamera("param version V2.0.0.7");
    Start();
    ASSERT_FALSE(WaitLine("page devices").isEmpty()) << "no automatic login";
    ASSERT_FALSE(WaitLine("tile " + kSerial + " ", 60000).isEmpty());
    WaitCollected();
    const QRect window = Placed("main");
    ASSERT_FALSE(window.isEmpty());
    // The photographs of one language; each waits for what it shows to be on the screen.
    auto walk = [&](const QString &lang) {
        SCOPED_TRACE(lang.toStdString());
        Command("show-page devices");
        ASSERT_EQ("page devices", WaitLine("page devices").toStdString());
        Shot("84-" + lang + "-01-devices.png");
        Command("show-page files");
        ASSERT_EQ("page files", WaitLine("page files").toStdString());
        Click("type");
        Click("type-item#3");
        Click("search-button");
        ASSERT_FALSE(WaitLine(QStringLiteral("results %1").arg(recordings.size())).isEmpty());
        Shot("84-" + lang + "-02-files.png");
        Command("notice");
        const QRect notice = Placed("modal VkMessageBox");
        ASSERT_FALSE(notice.isEmpty()) << "no notice";
        EXPECT_LE((notice.center() - window.center()).manhattanLength(), 4)
            << "notice at " << notice.x() << "," << notice.y() << ", window " << window.width() << "x" << window.height();
        Shot("84-" + lang + "-03-notice.png");
        Command("close-dialog");
        ASSERT_TRUE(WaitUntil([&] { return WaitLine("at modal ", 200).isEmpty(); }, 10000));
        Command("show-page logs");
        ASSERT_EQ("page other", WaitLine("page other").toStdString());
        Shot("84-" + lang + "-04-logs.png");
        Command("show-page upgrade");
        Shot("84-" + lang + "-05-upgrade.png");
        for (int page = 0; page < 3; ++page) {
            Command(QStringLiteral("settings %1").arg(page).toUtf8());
            ASSERT_FALSE(Placed("dialog VkSettingDlg").isEmpty());
            Shot(QStringLiteral("84-%1-%2-settings-%3.png").arg(lang).arg(6 + page, 2, 10, QLatin1Char('0')).arg(page));
        }
        Command("close-settings");
        Command("show-page devices");
        Command("camera-settings");
        const QRect camera = Placed("dialog VkDsjConfig");
        ASSERT_FALSE(camera.isEmpty()) << "no camera settings";
        Shot("84-" + lang + "-09-camera-settings.png");
        Command("close-camera-settings");
        Command("bind");
        const QRect bind = Placed("modal VkBindPolice");
        ASSERT_FALSE(bind.isEmpty()) << "no officer binding";
        Shot("84-" + lang + "-10-bind-officer.png");
        // The pop-up dialogs stand over the middle of the window, as the notices do.
        for (const QRect &d : {camera, bind})
            EXPECT_LE((d.center() - window.center()).manhattanLength(), 4)
                << "dialog at " << d.x() << "," << d.y() << " " << d.width() << "x" << d.height();
        Command("close-dialog");
        ASSERT_TRUE(WaitUntil([&] { return WaitLine("at modal ", 200).isEmpty(); }, 10000));
    };
    walk("zh");
    if (HasFatalFailure())
        return;
    Command("logout");
    ASSERT_FALSE(WaitLine("login visible=1").isEmpty());
    Shot("84-zh-00-login.png");
    Command("language 1");
    Shot("84-en-00-login.png");
    Command("login admin 888888");
    ASSERT_FALSE(WaitLine("login visible=0").isEmpty());
    walk("en");
    Stop();
}

// Started from another folder, as a desktop launcher or a path typed elsewhere starts it: the
// station finds its texts, its skin and its officer list in its own folder all the same.
TEST_F(StationScreen, StartedFromTheRootFolderItFindsItsTextsSkinAndOfficers)
{
    startIn = QStringLiteral("/");
    Start();
    ASSERT_FALSE(WaitLine("page devices").isEmpty()) << "no automatic login";
    // The title bar takes its texts when it is first drawn.
    const QString texts = QStringLiteral("texts files-button=文件管理 login-button=登录 languages=中文,English");
    EXPECT_TRUE(WaitUntil([&] { return WaitLine("texts ") == texts; }, 30000)) << WaitLine("texts ").toStdString();
    EXPECT_EQ("skin files-button=1 login-button=1", WaitLine("skin ").toStdString());
    // The camera is collected for the officer the list binds it to.
    WaitCollected();
    ExpectEachSavedOnce();
    Shot("110-zh-from-root-devices.png");
    Command("logout");
    ASSERT_FALSE(WaitLine("login visible=1").isEmpty());
    Shot("110-zh-from-root-login.png");
    Stop();

    QString started;
    ASSERT_TRUE(Query(LogDb(), QStringLiteral("select LogType || '|' || LogContext from DevLogs where Operator = '' "
                                              "order by rowid limit 1;"),
                      started));
    EXPECT_EQ("启动|采集站软件启动", started.toStdString()) << "the station's log without its texts";
    EXPECT_TRUE(ReadFile(prog + "/VkPoliceNotes.xml").contains("PoliceID=\"P7\"")) << "the officer list was not kept";
}

// One stored option of the station, as its settings file holds it now.
QString StoredOption(VkShared::OptionIndex option)
{
    QSettings s(QLatin1String(VkShared::kSettingsOrg), QLatin1String(VkShared::kSettingsApp));
    s.sync();
    s.beginReadArray(QLatin1String(VkShared::kOptionsArray));
    s.setArrayIndex(int(option));
    const QString value = s.value(QLatin1String(VkShared::kOptionKeys[option])).toString();
    s.endArray();
    return value;
}

// A user without the administrator's right looks at the storage page, changes the log months
// and the platform address and presses OK: refused, and the settings file keeps what it held,
// through the station's exit too. The administrator saves the same page.
TEST_F(StationScreen, OnlyTheAdministratorSavesTheStationsOwnSettings)
{
    Start();
    ASSERT_FALSE(WaitLine("page devices").isEmpty()) << "no automatic login";
    const QString months = StoredOption(VkShared::OptLogDuration), platform = StoredOption(VkShared::OptSvrIp);
    ASSERT_NE("6", months.toStdString());
    Command("logout");
    ASSERT_FALSE(WaitLine("login visible=1").isEmpty());
    Command("login bob bob123");
    ASSERT_FALSE(WaitLine("login visible=0").isEmpty());
    auto save = [&](const char *expected) {
        Command("settings 2");
        ASSERT_FALSE(Placed("dialog VkSettingDlg").isEmpty());
        Command("storage-edit logmonths 6");
        Command("storage-edit platform 10.9.8.7");
        Command("storage-ok");
        EXPECT_EQ(std::string("message ") + expected, WaitLine("message ").toStdString());
    };
    save("当前用户没有此权限");
    Shot("110-zh-storage-refused.png");
    Command("close-dialog");
    ASSERT_TRUE(WaitUntil([&] { return WaitLine("message ", 200).isEmpty(); }, 10000));
    EXPECT_EQ(months, StoredOption(VkShared::OptLogDuration));
    EXPECT_EQ(platform, StoredOption(VkShared::OptSvrIp));
    Command("close-settings");

    Command("logout");
    ASSERT_FALSE(WaitLine("login visible=1").isEmpty());
    Command("login admin 888888");
    ASSERT_FALSE(WaitLine("login visible=0").isEmpty());
    save("设置成功");
    Command("close-dialog");
    EXPECT_TRUE(WaitUntil([&] { return StoredOption(VkShared::OptLogDuration) == "6"; }, 10000));
    EXPECT_EQ("10.9.8.7", StoredOption(VkShared::OptSvrIp).toStdString());
    Stop();
}

// A recorder plugged in before any save folder is set: refused by its serial, then collected
// once the administrator has saved a folder, without being plugged in again.
class StationWithoutSaveFolder : public StationScreen {
protected:
    void MoreSettings(VkSessionMgr &session) override
    {
        StationScreen::MoreSettings(session);
        session.SetSavePath(QString());
    }
};

TEST_F(StationWithoutSaveFolder, ACameraPluggedBeforeTheFolderIsSetIsCollectedOnceItIsSaved)
{
    AddToCamera("pace 0");
    Start();
    ASSERT_FALSE(WaitLine("page devices").isEmpty()) << "no automatic login";
    EXPECT_FALSE(WaitLine("panel-message " + kSerial + " 未设置存储目录").isEmpty())
        << "the refusal does not name the camera: " << State().filter("panel-message").join('\n').toStdString();
    Shot("110-zh-refused-without-folder.png");
    EXPECT_TRUE(WaitLine("tile " + kSerial + " ", 200).isEmpty()) << "taken without a save folder";

    Command("settings 2");
    ASSERT_FALSE(Placed("dialog VkSettingDlg").isEmpty());
    Command(("storage-edit savepath " + save + "/").toUtf8());
    Command("storage-ok");
    EXPECT_EQ("message 设置成功", WaitLine("message ").toStdString());
    Command("close-dialog");
    Command("close-settings");
    WaitCollected();
    ExpectEachSavedOnce();
    Shot("110-zh-collected-after-folder.png");
    Stop();
}

} // namespace

namespace {

// The station upgrading itself: a package pushed by the platform, the user's yes, the station
// closed, the upgrade service started with the package and ended by the station's next start.
class StationUpgrade : public StationScreen {
protected:
    static constexpr char kMarker[] = "00112233445566778899aabbccddeeff";

    void SetUp() override
    {
        StationScreen::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        AddToCamera("pace 0");  // a push is taken only once the collection is over
        ASSERT_TRUE(QFile::copy(VK_PELLORY_PATH, prog + "/Pellory"));
        pushPort = pushHeld.Port();
        ASSERT_NE(0, pushPort);
        QSettings upgrade(QStringLiteral("Orvex Tech"), QStringLiteral("VaskorUpgrade"));
        upgrade.setValue(QStringLiteral("UpgradePushPort"), pushPort);
        upgrade.setValue(QStringLiteral("UpgradePushMarker"), QLatin1String(kMarker));
        upgrade.sync();
    }
    // Pushes are taken from the platform's address only.
    void MoreSettings(VkSessionMgr &session) override { session.SetSvrAddress(platform.Address(), QStringLiteral("8080")); }
    void MoreEnvironment(QProcessEnvironment &env) override
    {
        StationScreen::MoreEnvironment(env);
        env.insert("QUILLET_CONFIG", qEnvironmentVariable("QUILLET_CONFIG"));
    }
    // A push is refused while the station counts as collecting, which it does until the log
    // lines of the collection are written; the uploads of what it collected log theirs, some
    // after the collection's end. Waits until every upload's line is written, then for a state
    // written after that which says the station is idle: nothing is logged after it.
    void WaitIdle()
    {
        for (const auto &[name, paths] : Saved())
            ASSERT_TRUE(WaitUntil([&] { return LoggedEndingWith(paths.first()) == 1; }, 60000))
                << "no upload logged of " << name.toStdString();
        ASSERT_TRUE(WaitUntil([&] {
            Settle();
            return WaitLine("collecting ", 0) == "collecting 0";
        }, 30000)) << "the station stays busy";
    }
    QList<pid_t> Services() const
    {
        QList<pid_t> out;
        for (pid_t pid : ProcessesIn(prog))
            if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith("/Pellory"))
                out << pid;
        return out;
    }

    UploadPlatform platform;
    TestKit::ReservedPort pushHeld;  // kept from every other socket until the upgrade service listens
    int pushPort = 0;
};

TEST_F(StationUpgrade, AStationPackageFromThePlatformReachesTheUpgradeServiceAtExit)
{
    Start();
    ASSERT_FALSE(WaitLine("page devices").isEmpty()) << "no automatic login";
    WaitCollected();
    ASSERT_NO_FATAL_FAILURE(WaitIdle());

    const QString name = QStringLiteral("VkUpgrade_V9.9.9.zip");
    QByteArray package;
    for (int i = 0; i < 300000; ++i)
        package.append(char((i * 131) >> 3));
    WriteFile(m_root.filePath(name), package);
    QProcess push;
    push.start(QStringLiteral("python3"), {VK_PUSH_SCRIPT, QString::number(pushPort), "--marker", kMarker, "--name", name,
                                           "--data", m_root.filePath(name), "--flag", "0"});
    ASSERT_TRUE(push.waitForFinished(60000));
    ASSERT_TRUE(push.readAllStandardOutput().startsWith("closed")) << "the station kept the connection";

    // The user is asked before the station installs what came over the network; yes.
    Click("message-ok");
    ASSERT_TRUE(m_station.waitForFinished(60000)) << "the station did not close for its upgrade";
    EXPECT_EQ(QProcess::NormalExit, m_station.exitStatus());
    EXPECT_EQ(0, m_station.exitCode());

    QString record;
    ASSERT_TRUE(WaitUntil([&] { return (record = QString::fromUtf8(ReadFile(prog + "/Pellory.txt"))).endsWith('\n'); },
                          20000))
        << "the upgrade service recorded nothing";
    QProcess sum;
    sum.start(QStringLiteral("sha256sum"), {m_root.filePath(name)});
    ASSERT_TRUE(sum.waitForFinished(20000));
    const QString sha = QString::fromLatin1(sum.readAllStandardOutput().left(64));
    EXPECT_EQ(QStringLiteral("install \"%1/%2\" bytes=%3 sha256=%4\n")
                  .arg(QDir(prog).canonicalPath(), name)
                  .arg(package.size())
                  .arg(sha)
                  .toStdString(),
              record.section(' ', 1).toStdString());
    EXPECT_EQ(1, Services().size()) << "the service waits for the station's next start";

    // The next start ends it.
    Start();
    EXPECT_TRUE(WaitUntil([&] { return Services().isEmpty(); }, 30000)) << "the upgrade service still runs";
    Stop();
}

} // namespace
