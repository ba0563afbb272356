// Folder sizes and the space of the station's volumes.
#include "DevTestEnv.h"
#include "VkStorage.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>

namespace {

void put(const QString &path, int bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray(bytes, 'x'));
}

TEST(FolderSize, SumsTheTreeAsTheFolderListsIt)
{
    TempWorld world;
    const QString cam = world.file("cam");
    put(cam + "/DCIM/a.mp4", 1000);
    put(cam + "/DCIM/100MEDIA/b.jpg", 250);
    put(cam + "/RECORD/c.wav", 7);
    put(cam + "/RECORD/.hidden", 5000);      // hidden entries are not listed
    put(cam + "/.trash/d.mp4", 5000);
    QDir().mkpath(cam + "/EMPTY");
    QFile::link(cam + "/DCIM/a.mp4", cam + "/RECORD/link.mp4");  // links count nothing
    QFile::link(cam, cam + "/DCIM/loop");                         // and are not followed
    put(world.file("outside/e.bin"), 99);

    struct Case {
        QString folder;
        quint64 size;
    } cases[] = {
        {cam, 1257},
        {cam + "/DCIM", 1250},
        {cam + "/EMPTY", 0},
        {cam + "/MISSING", 0},            // absent folder on a present volume
        {cam + "/MISSING/SUB", ~quint64(0)},  // its parent is gone too: the volume went away
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.size, GetFolderSize(QDir(c.folder))) << c.folder.toStdString();
}

// Volumes and their space as a test describes them.
class FakeSpace : public VkSpaceSource {
public:
    struct Vol {
        QString device;
        quint64 total, free;
        bool answers = true;
    };
    QMap<QString, Vol> volumes;  // mount point -> volume
    QStringList mountOrder;

    void Add(const QString &mount, const QString &device, quint64 total, quint64 free, bool answers = true)
    {
        volumes.insert(mount, Vol{device, total, free, answers});
        mountOrder << mount;
    }
    QList<Volume> DataVolumes() const override
    {
        QList<Volume> out;
        for (const QString &m : mountOrder)
            out << Volume{m, volumes[m].device};
        return out;
    }
    // The longest mount point that holds the path.
    QString mountOf(const QString &path) const
    {
        QString best;
        for (const QString &m : mountOrder)
            if ((path == m || path.startsWith(m == "/" ? m : m + "/")) && m.size() > best.size())
                best = m;
        return best;
    }
    QString DeviceOf(const QString &path) const override
    {
        return path.startsWith('/') ? volumes.value(mountOf(path)).device : QString();
    }
    bool Space(const QString &path, quint64 &total, quint64 &available) const override
    {
        const Vol v = volumes.value(mountOf(path));
        if (!v.answers)
            return false;
        total = v.total;
        available = v.free;
        return true;
    }
};

class Space : public ::testing::Test {
protected:
    void TearDown() override { SetSpaceSource(nullptr); }
    std::shared_ptr<FakeSpace> Install()
    {
        auto s = std::make_shared<FakeSpace>();
        SetSpaceSource(s);
        return s;
    }
};

TEST_F(Space, StationVolumesOtherThanTheSystemsEachOnce)
{
    auto s = Install();
    s->Add("/", "8:1", 500, 100);
    s->Add("/data", "8:17", 4000, 3000);
    s->Add("/media/cam", "8:33", 64, 60);       // cameras attached as drives count too
    s->Add("/srv/again", "8:17", 4000, 3000);   // the same file system mounted twice
    s->Add("/media/reader", "8:49", 0, 0, false);  // a card reader without a card
    quint64 total = 1, free = 2;
    EXPECT_TRUE(GetStationDiskSpace(total, free));
    EXPECT_EQ(4064u, total);
    EXPECT_EQ(3060u, free);

    // Only the system's volume: the outputs keep what the caller put there.
    s = Install();
    s->Add("/", "8:1", 500, 100);
    s->Add("/home", "8:1", 500, 100);
    total = 1, free = 2;
    EXPECT_TRUE(GetStationDiskSpace(total, free));
    EXPECT_EQ(1u, total);
    EXPECT_EQ(2u, free);
}

TEST_F(Space, SaveFoldersCountEachFileSystemOnce)
{
    auto s = Install();
    s->Add("/", "8:1", 500, 100);
    s->Add("/data", "8:17", 4000, 3000);
    s->Add("/media/cam", "8:33", 64, 60);
    struct Case {
        QString savePaths;
        quint64 total, free;
    } cases[] = {
        {"/data/rec/;/data/rec2/;/media/cam/x/", 4064, 3060},  // two folders of one volume count once
        {"/data/rec/", 4000, 3000},
        {"/srv/rec/", 500, 100},  // a folder on the system's volume counts here
        {"relative/rec;;", 7, 8},  // nothing measurable: outputs untouched
        {"", 7, 8},
    };
    for (const Case &c : cases) {
        quint64 total = 7, free = 8;
        EXPECT_TRUE(SumDiskSpace(c.savePaths, total, free));
        EXPECT_EQ(c.total, total) << c.savePaths.toStdString();
        EXPECT_EQ(c.free, free) << c.savePaths.toStdString();
    }
}

TEST(SystemSpace, MountTableAndStatvfsAsTheSystemSeesThem)
{
    TempWorld world;
    world.write("mountinfo", "22 28 0:21 / /proc rw - proc proc rw\n"
                             "30 28 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "31 30 8:2 / /boot rw - ext4 /dev/sda2 rw\n"
                             "32 31 8:3 / /boot/efi rw - vfat /dev/sda3 rw\n"
                             "33 30 8:17 / " + world.path().toUtf8() + " rw - ext4 /dev/sdb1 rw\n"
                             "34 30 7:0 / /snap/core ro - squashfs /dev/loop0 ro\n"
                             "35 30 8:18 / /no/such/mount rw - ext4 /dev/sdb2 rw\n");
    const VkSystemSpace sys(world.file("mountinfo"));
    const QList<VkSpaceSource::Volume> vols = sys.DataVolumes();
    QStringList seen;
    for (const auto &v : vols)
        seen << v.mountPoint + "=" + v.device;
    EXPECT_EQ((QStringList{"/=8:1", world.path() + "=8:17"}), seen);

    // A folder not made yet belongs to the file system of its nearest existing parent.
    EXPECT_EQ(sys.DeviceOf(world.path()), sys.DeviceOf(world.file("not/made/yet")));
    EXPECT_TRUE(sys.DeviceOf("relative").isEmpty());

    // The same figures as coreutils' stat gives for the file system.
    quint64 total = 0, avail = 0;
    ASSERT_TRUE(sys.Space(world.file("not/made/yet"), total, avail));
    const QStringList f = RunTool("stat", {"-f", "-c", "%b %S %a", world.path()}).split(' ');
    ASSERT_EQ(3, f.size());
    EXPECT_EQ(f[0].toULongLong() * f[1].toULongLong(), total);
    const double statAvail = double(f[2].toULongLong() * f[1].toULongLong());
    EXPECT_NEAR(statAvail, double(avail), statAvail * 0.01 + 1e6) << "other builds write meanwhile";
}

} // namespace
