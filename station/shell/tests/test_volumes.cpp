// Removable volumes from the mount table and sysfs, and the camera ID read from a volume.
#include "TestEnv.h"
#include "VkVolumes.h"

#include <QDir>

namespace {

// A failed open marks the test as failed but leaves only this helper, so the caller goes on. The
// parent folders are made first because QFile does not create them. The file closes when f goes
// out of scope, so the data is on disk before the code under test reads it.
void put(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

TEST(Volumes, RemovableDisksAndTheirPartitionsFromSysfs)
{
    TempWorld world;
    const QString block = world.file("block");
    put(block + "/sda/removable", "0\n");
    put(block + "/sda/dev", "8:0\n");
    put(block + "/sda/sda1/dev", "8:1\n");
    put(block + "/sdb/removable", "1\n");
    put(block + "/sdb/dev", "8:16\n");
    put(block + "/sdb/sdb1/dev", "8:17\n");
    put(block + "/sdb/queue/dev", "9:9\n");  // not a partition: not named after the disk
    put(block + "/mmcblk0/removable", "1\n");
    put(block + "/mmcblk0/dev", "179:0\n");
    // sda reports 0 in removable, so neither 8:0 nor its partition 8:1 is listed. The comparison
    // depends on order: 179:0 comes first, as it does when the numbers are sorted as text.
    EXPECT_EQ(RemovableDeviceNumbers(block), (QStringList{"179:0", "8:16", "8:17"}));

    // The third field is the device number that ties a mount to sysfs, and the fifth is the mount
    // point, where \040 is an octal escape for a space. 8:17 is mounted twice, and the last line
    // has too few fields to be a mount.
    const QByteArray mounts = "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
                              "30 28 8:1 / / rw - ext4 /dev/sda1 rw\n"
                              "41 28 8:17 / /media/user/CAM\\040ONE rw - vfat /dev/sdb1 rw\n"
                              "42 28 8:17 / /mnt/again rw - vfat /dev/sdb1 rw\n"
                              "43 28 179:0 / /media/card rw - vfat /dev/mmcblk0 rw\n"
                              "short line\n";
    put(world.file("mountinfo"), mounts);
    // One mount point per device, the first in the table, so /mnt/again is left out. The order is
    // that of the table and not of the device numbers: 8:17 stands before 179:0.
    const QStringList expected{"/media/user/CAM ONE", "/media/card"};
    EXPECT_EQ(RemovableMountPoints(mounts, RemovableDeviceNumbers(block)), expected);
    EXPECT_EQ(VkSystemVolumes(world.file("mountinfo"), block).RemovableVolumes(), expected);
    // Without a block folder there are no removable numbers, so the same mount table yields no
    // volumes.
    EXPECT_TRUE(VkSystemVolumes(world.file("mountinfo"), world.file("none")).RemovableVolumes().isEmpty());
}

struct IdCase {
    const char *name;
    QList<QPair<QString, QByteArray>> files;  // path inside the volume, content
    // Expected result; empty when no file gives an ID.
    QString id;
};

TEST(Volumes, CameraIdFromItsIdentityFiles)
{
    // Longer than the 1023 bytes that are read, so the length of the result shows the cut.
    const QByteArray longId(1500, 'A');
    // In the CT case the letters CT are dropped and twelve of the fourteen digits are kept. In the
    // blank-hash case "AB-45-67 #99" is cut to "AB-45-67" and then becomes "AB4567". The text of
    // sn.txt comes back with its line end, untrimmed.
    const QList<IdCase> cases = {
        {"info fields 1 and 3", {{"DCIM/100MEDIA/Info.dat", "AB12;x;CD34;rest"}}, "AB12CD34"},
        {"info without separator", {{"DCIM/100MEDIA/Info.dat", "XY99"}}, "XY99"},
        {"info with two fields", {{"DCIM/100MEDIA/Info.dat", "XY;99"}}, "XY"},
        {"info is read up to 1023 bytes", {{"DCIM/100MEDIA/Info.dat", longId}}, QString(1023, 'A')},
        {"empty info falls to id.txt", {{"DCIM/100MEDIA/Info.dat", ""}, {"id.txt", "ID77"}}, "ID77"},
        {"id.txt before sn.txt", {{"id.txt", "ID1"}, {"sn.txt", "SN1"}}, "ID1"},
        {"sn.txt", {{"sn.txt", "SN1\n"}}, "SN1\n"},
        {"log CT mark: twelve characters", {{"LOG/a.log", "boot\nx #ID:CT12345678901234 end\n"}}, "123456789012"},
        {"log mark cut at blank-hash, hyphens dropped", {{"LOG/a.log", "#ID:AB-45-67 #99\n"}}, "AB4567"},
        {"later mark wins", {{"LOG/a.log", "#ID:FIRST\nnoise\n#ID:SECOND\n"}}, "SECOND"},
        {"nothing", {{"DCIM/readme.txt", "x"}}, ""},
    };
    for (const IdCase &c : cases) {
        // A new folder for each case, so files of an earlier case cannot answer for a later one.
        TempWorld world;
        for (const auto &f : c.files)
            put(world.file(f.first), f.second);
        EXPECT_EQ(ReadDriveId(world.path()), c.id) << c.name;
    }
}

TEST(Volumes, CameraLogsAreClearedButOtherVolumesKeepTheirFiles)
{
    {
        // A camera: every log file goes, also those after the one that gave the ID.
        TempWorld world;
        put(world.file("LOG/1.log"), "#ID:CAM-0001\n");
        put(world.file("LOG/2.log"), "more\n");
        put(world.file("LOG/3.log"), "#ID:OTHER\n");
        const QString id = ReadDriveId(world.path());
        // Either mark may win, since the result depends on the order in which the logs are read.
        // The hyphen of CAM-0001 is dropped here too.
        EXPECT_TRUE(id == "CAM0001" || id == "OTHER") << id.toStdString();
        EXPECT_TRUE(QDir(world.file("LOG")).entryList(QDir::Files).isEmpty());
    }
    {
        // A user's stick with its own LOG folder: nothing is deleted.
        TempWorld world;
        put(world.file("LOG/report.txt"), "quarterly figures\n");
        put(world.file("LOG/notes.md"), "- item\n");
        // Neither file holds an ID mark, so the result is empty and the folder must stay as it
        // was.
        EXPECT_EQ(ReadDriveId(world.path()), "");
        EXPECT_EQ(QDir(world.file("LOG")).entryList(QDir::Files).size(), 2);
        EXPECT_EQ(world.read("LOG/report.txt"), "quarterly figures\n");
    }
    {
        // An ID from an earlier source leaves the log folder alone.
        TempWorld world;
        put(world.file("id.txt"), "ID5");
        put(world.file("LOG/1.log"), "#ID:CAM0001\n");
        EXPECT_EQ(ReadDriveId(world.path()), "ID5");
        // The log has a valid mark and would be cleared if the search went as far as the LOG
        // folder.
        EXPECT_TRUE(QFile::exists(world.file("LOG/1.log")));
    }
}

TEST(Volumes, IdentityFilesOffTheVolumeAreNeitherReadNorDeleted)
{
    // Each case places one link on the volume, at the level of a folder or of a single file, that
    // leads to the home folder beside it.
    struct Case {
        const char *link;    // on the volume
        const char *target;  // in the station user's folder
    } cases[] = {
        {"DCIM", "home"},
        {"DCIM/100MEDIA/Info.dat", "home/100MEDIA/Info.dat"},
        {"id.txt", "home/Vaskor.key"},
        {"sn.txt", "home/Vaskor.key"},
        {"LOG", "home/logs"},
        {"LOG/a.log", "home/logs/camera.log"},
    };
    for (const Case &c : cases) {
        TempWorld world;
        // These files would give an ID if a link were followed: this one SECRETKEY from fields 1
        // and 3, the log CAM0001. An empty result therefore shows that the link was refused.
        put(world.file("home/100MEDIA/Info.dat"), "SECRET;x;KEY");
        put(world.file("home/Vaskor.key"), "0123456789abcdef");
        put(world.file("home/logs/camera.log"), "#ID:CAM0001\n");
        put(world.file("home/logs/Vaskor.conf"), "[General]\n");
        const QString volume = world.file("cam");
        // QFile::link does not create folders, so the parent of the link must exist first.
        QDir().mkpath(QFileInfo(volume + "/" + c.link).path());
        ASSERT_TRUE(QFile::link(world.file(c.target), volume + "/" + c.link)) << c.link;
        EXPECT_EQ(ReadDriveId(volume).toStdString(), "") << c.link;
        // With LOG itself linked, clearing the logs would reach both files in home/logs, so both
        // are checked for their content.
        EXPECT_EQ(world.read("home/logs/camera.log"), "#ID:CAM0001\n") << c.link;
        EXPECT_EQ(world.read("home/logs/Vaskor.conf"), "[General]\n") << c.link;
    }
    // A link that stays on the volume is read as the file it leads to.
    TempWorld world;
    put(world.file("cam/ids/id.txt"), "ID9");
    // A relative target is resolved from the folder that holds the link, so this one leads to
    // cam/ids/id.txt.
    ASSERT_TRUE(QFile::link("ids/id.txt", world.file("cam/id.txt")));
    EXPECT_EQ(ReadDriveId(world.file("cam")).toStdString(), "ID9");
}

} // namespace
