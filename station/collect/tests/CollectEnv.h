// A station in a temporary folder for collection tests: settings with save folders on
// volumes made of temporary folders, a real record database, language texts that name their
// keys, waits in virtual time, and USB recorders on the fake bus reached through the real USB
// library.
#pragma once

#include "DevTestEnv.h"  // also the printers of Qt texts in test messages
#include "LoaderProbe.h"
#include "VkAddLog.h"
#include "VkDatabase.h"
#include "VkDevClock.h"
#include "VkFileLoader.h"
#include "VkSessionMgr.h"
#include "VkStorage.h"

#include "VkUploadFileThread.h"

#include "caddow/Caddow.h"
// The REST SDK's U() macro would clash with names in Qt headers included later.
#define _TURN_OFF_PLATFORM_STRING
#include "fake_platform_client.h"
#include "fakeusb.h"
#include "quillet/VkMgr.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

// Every text of the collectors names its key: "<T_collectfailed>".
inline const QStringList kCollectTextKeys = {
    "T_dev", "T_devcollect", "T_startcollect", "T_collectover", "T_devgetin", "T_connectdev", "T_failed",
    "T_searchfileerr", "T_getfileinfofailed", "T_collectfilefailed", "T_collectfailed", "T_storageinsufftocollecterr",
    "T_storageinsuff", "T_storageinsuffCover", "T_storage", "Msg_AlarmStorageLost", "Msg_AlarmStorageFound",
    "Msg_cantdelfile", "Msg_waitforupgrade", "T_filenamerefused", "T_filetoolarge", "T_filenotwhole",
    "T_filesizediffers", "T_Alarm", "T_nofile", "T_deletefilefailed",
    "T_downloadfile", "T_madeerr", "T_flog"};

inline void WriteCollectTexts(const TempWorld &world)
{
    QByteArray body;
    for (const QString &k : kCollectTextKeys)
        body += QStringLiteral("<%1 value=\"&lt;%1&gt;\"/>\n").arg(k).toUtf8();
    world.write("vaskorlang.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language><Chinese>\n" + body +
                                      "</Chinese></Language>\n");
    CloseLanguageFile();
}

// The collectors' waits pass in virtual time; a real millisecond at most, so that a waiting
// loop leaves the processor to the threads it waits for.
class FastClock : public VkDevClock {
public:
    quint64 NowMs() override { return now; }
    void SleepMs(int ms) override
    {
        now += quint64(ms);
        slept += quint64(ms);
        QThread::usleep(ms > 0 ? 1000 : 0);
    }
    bool Acquire(QSemaphore &s, int ms) override
    {
        now += quint64(ms);
        return s.tryAcquire(1, 1);
    }
    std::atomic<quint64> now{1000000};
    std::atomic<quint64> slept{0};
};

// Temporary folders as volumes: a folder is on the mounted volume whose root holds it; a
// volume's free space is its capacity less the bytes its tree holds (sparse files count with
// their full size, so gigabytes cost nothing).
class FakeVolumes : public VkSpaceSource {
public:
    void Add(const QString &root, const QString &device, quint64 capacityMiB)
    {
        QDir().mkpath(root);
        QMutexLocker g(&m_lock);
        m_volumes.append({QDir::cleanPath(root), device, capacityMiB, true});
    }
    void SetMounted(const QString &device, bool mounted)
    {
        QMutexLocker g(&m_lock);
        for (Volume &v : m_volumes)
            if (v.device == device)
                v.mounted = mounted;
    }
    void SetCapacity(const QString &device, quint64 capacityMiB)
    {
        QMutexLocker g(&m_lock);
        for (Volume &v : m_volumes)
            if (v.device == device)
                v.capacity = capacityMiB;
    }
    QList<VkSpaceSource::Volume> DataVolumes() const override
    {
        QMutexLocker g(&m_lock);
        QList<VkSpaceSource::Volume> out;
        for (const Volume &v : m_volumes)
            if (v.mounted)
                out.append({v.root, v.device});
        return out;
    }
    QString DeviceOf(const QString &path) const override
    {
        const Volume *v = Find(path);
        return v ? v->device : QString();
    }
    bool Space(const QString &path, quint64 &total, quint64 &available) const override
    {
        const Volume *v = Find(path);
        if (!v)
            return false;
        total = v->capacity << 20;
        const quint64 used = GetFolderSize(QDir(v->root));
        available = used < total ? total - used : 0;
        return true;
    }

private:
    struct Volume {
        QString root;
        QString device;
        quint64 capacity;
        bool mounted;
    };
    const Volume *Find(const QString &path) const
    {
        QMutexLocker g(&m_lock);
        const QString p = QDir::cleanPath(path);
        const Volume *best = nullptr;
        for (const Volume &v : m_volumes)
            if (v.mounted && (p == v.root || p.startsWith(v.root + QLatin1Char('/'))) &&
                (!best || v.root.size() > best->root.size()))
                best = &v;
        return best;
    }
    mutable QMutex m_lock;
    QList<Volume> m_volumes;
};

// Progress events of a collector as "kind:value".
class ProgressSink : public QObject {
public:
    QStringList Take()
    {
        QCoreApplication::processEvents();
        QStringList out;
        out.swap(events);
        return out;
    }
    QStringList events;

protected:
    void customEvent(QEvent *e) override
    {
        if (e->type() == VKLoaderEvent::kType) {
            const auto *ev = static_cast<VKLoaderEvent *>(e);
            events << QStringLiteral("%1:%2").arg(ev->nKind).arg(ev->nValue);
        }
    }
};

inline void FastUsbSleep(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 5));
}

// One file on a fake recorder.
struct CamFile {
    std::string name;  // path on the camera, "\" separated
    std::string kind;  // "video", "audio", "image", "gps", "oplog", or another word
    fakeusb_time start;
    QByteArray bytes;

    QString LocalName() const
    {
        const QString n = QString::fromStdString(name);
        return n.mid(n.lastIndexOf(QLatin1Char('\\')) + 1);
    }
    QString Day() const { return QString::asprintf("%04d%02d%02d", start.year, start.month, start.day); }
};

inline QByteArray PatternBytes(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + seed * 7919 + (i >> 9)) & 0xFF);
    return b;
}

// Recorders on the fake bus reached through the USB library; arrivals are logged in.
class FakeRecorders {
public:
    FakeRecorders()
    {
        fakeusb_reset();
        Dsj_SetUsbLibrary(FAKEUSB_PATH);
        Dsj_SetSleeper(FastUsbSleep);
    }
    ~FakeRecorders()
    {
        Dsj_Usbuninit();
        Dsj_SetSleeper(nullptr);
        fakeusb_reset();
    }
    void SetLogFolder(const QString &dir) { Dsj_SetLogFolder(QFile::encodeName(dir).constData()); }

    // Plugs a recorder with these files; returns the library's device number (logged in).
    int Plug(const std::vector<CamFile> &files, int *fake = nullptr)
    {
        size_t before;
        {
            std::lock_guard<std::mutex> g(m_lock);
            before = m_arrived.size();
        }
        const int id = fakeusb_plug(1, 0x4255, 0x0002);
        for (const CamFile &f : files)
            fakeusb_add_file(id, f.name.c_str(), f.kind.c_str(), &f.start, &f.start, nullptr, f.bytes.constData(),
                             f.bytes.size());
        if (fake)
            *fake = id;
        if (!m_started) {
            Dsj_Usbinit(&FakeRecorders::OnDevice, reinterpret_cast<uintptr_t>(this));
            m_started = true;
        }
        std::unique_lock<std::mutex> g(m_lock);
        if (!m_cv.wait_for(g, std::chrono::seconds(30), [&] { return m_arrived.size() > before; }))
            return 0;
        const int device = m_arrived.back();
        g.unlock();
        EXPECT_EQ(0, DSJ_Login(device, u"admin", u"123456"));
        return device;
    }

private:
    static void OnDevice(int device, bool arrived, uintptr_t user)
    {
        auto *self = reinterpret_cast<FakeRecorders *>(user);
        if (!arrived)
            return;
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_arrived.push_back(device);
        self->m_cv.notify_all();
    }
    bool m_started = false;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<int> m_arrived;
};

// The world of one test: settings, texts, databases, clock and volumes.
class CollectWorld {
public:
    // A world of its own writes the collectors' texts and runs the fast clock; inside a
    // panel's world both stay the panel's.
    enum Scope { kOwnWorld, kInPanel };
    explicit CollectWorld(TempWorld &world, Scope scope = kOwnWorld) : m_world(world), m_scope(scope)
    {
        if (scope == kOwnWorld) {
            WriteCollectTexts(world);
            SetDevClock(clock);
        }
        SetSpaceSource(volumes);
        OpenStationDatabases();
        UpgradeRecordDatabase(GetRecordDatabase());
        TakePendingLog();
    }
    ~CollectWorld()
    {
        CloseStationDatabases();
        SetSpaceSource(nullptr);
        if (m_scope == kOwnWorld)
            SetDevClock(nullptr);
        TakePendingLog();
    }
    QString Db() const { return m_world.file(QStringLiteral("RecordInfo.sqlite")); }
    // The DevLogs rows of a camera's own log, "type|time|content|operator|serial", in the order
    // written.
    QStringList CameraLogRows(const QString &serial) const
    {
        const QString rows = Sqlite(m_world.file(QStringLiteral("LogInfo.sqlite")),
                                    QStringLiteral("select LogType,LogTime,LogContext,Operator,DevSeriel from DevLogs "
                                                   "where DevSeriel='%1' order by rowid;")
                                        .arg(serial));
        return rows.isEmpty() ? QStringList() : rows.split('\n');
    }
    // The Records columns the collectors write, one row a line, in insertion order.
    QString Rows(const QString &columns = QStringLiteral(
                     "FilePath,FileName,RecordType,FileSize,StartTime,EndTime,DevSeriel,UploadStatus,"
                     "typeof(CaseCode),typeof(CaseAddr),typeof(CaseMemo),ChannelID,PoliceID,PoliceName")) const
    {
        return Sqlite(Db(), QStringLiteral("select %1 from Records order by rowid;").arg(columns));
    }

    std::shared_ptr<FastClock> clock = std::make_shared<FastClock>();
    std::shared_ptr<FakeVolumes> volumes = std::make_shared<FakeVolumes>();

private:
    TempWorld &m_world;
    Scope m_scope;
};

// A station that collects a camera over USB into volA/rec/ (a volume of its own), sends its
// important recordings and reports the others (AutoUpload 1), with the officer P7 ("Lee", user
// U1, department D9, channel 3) bound to the camera.
inline std::unique_ptr<VkSessionMgr> MakeUsbStation(const TempWorld &world, CollectWorld &env, const QString &serial)
{
    env.volumes->Add(world.file("volA"), "8:1", quint64(1) << 20);
    auto store = std::make_unique<VkSessionMgr>();
    QDir().mkpath(world.file("volA/rec"));
    store->SetSavePath(world.file("volA/rec/"));
    store->SetAutoUpload(1);
    PoliceInfo officer;
    officer.userId = "U1";
    officer.policeId = "P7";
    officer.policeName = "Lee";
    officer.department = "D9";
    officer.channelId = 3;
    officer.devSerials = QStringList{serial};
    store->AddPolice(officer);
    return store;
}

// SQL that makes the insert of the row of one file name take a second or so (a trigger that
// counts a large cross join), so that work waiting for its commit can be watched.
inline QString SlowRowInsert(const QString &fileName)
{
    QString sql = QStringLiteral("create table burn(x); insert into burn values(1);");
    for (int i = 0; i < 13; ++i)
        sql += QStringLiteral("insert into burn select x from burn;");
    return sql + QStringLiteral("create trigger slow before insert on Records when NEW.FileName = '%1' "
                                "begin select count(*) from burn a, burn b; end;")
                     .arg(fileName);
}

inline QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The operation-log rows queued meanwhile, "type | content" (and the device of imported rows).
inline QStringList TakeLogLines()
{
    QStringList out;
    for (const VkLogRow &r : TakePendingLog())
        out << r.value(0) + " | " + r.value(2) + (r.value(4).isEmpty() ? QString() : " | " + r.value(4));
    return out;
}

// The fake platform, with the station account it accepts in the platform client's settings.
class FakeStationPlatform {
public:
    FakeStationPlatform() { fake.useStationAccount(); }
    ~FakeStationPlatform() { qunsetenv("QUILLET_CONFIG"); }
    // The "SvrIp" setting that reaches this platform.
    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(fake.port()); }
    // Requests of one operation, oldest first.
    std::vector<web::json::value> Requests(const std::string &operation) const
    {
        return fake.requests("/" + operation);
    }
    size_t Count(const std::string &operation) const { return Requests(operation).size(); }
    // Bodies of the requests of one operation, oldest first.
    QStringList Bodies(const std::string &operation) const
    {
        QStringList out;
        for (const auto &r : Requests(operation))
            out << QString::fromStdString(r.at("body_text").as_string());
        return out;
    }
    testkit::FakePlatform fake;
};

// A session with the fake platform: a login, and the token where the collectors find it.
class PlatformSession : public FakeStationPlatform {
public:
    PlatformSession()
    {
        VkloginInfo info{};
        const std::u16string url = fake.url16();
        std::copy(url.begin(), url.end(), info.URL);
        std::copy_n(u"8080", 4, info.ClientID);
        char16_t token[16] = {};
        EXPECT_EQ(0, VkMgrlogin(info, token, 16));
        SetPlatformToken(QString::fromUtf16(token));
    }
    ~PlatformSession() { SetPlatformToken(QString()); }
};
