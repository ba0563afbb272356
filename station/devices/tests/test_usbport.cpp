// USB port location from a sysfs tree laid out as the kernel lays it out (devices under their
// PCI controller, /sys/bus/usb/devices and /sys/dev/block as links into that tree), and the
// hub restart through the link library.
#include "DevTestEnv.h"
#include "FakeSysfs.h"
#include "VkUsbPort.h"

#include "tethra/Tethra.h"

#include <QDir>
#include <QFile>

namespace {

// Flattens a location to parent/device/controller for comparison. An untouched one reads "0/0/",
// with nothing after the last slash.
QString str(const UsbPortLocation &l)
{
    return QStringLiteral("%1/%2/%3").arg(l.parentPort).arg(l.devicePort).arg(l.controller);
}

// Checks both halves of the lookup on each row: device folder to location path, then path to
// ports. For 1-1.4 under 1a.0 the last two USB elements give parent 1 and port 4, and the PCI
// element gives controller 1A00. A null location marks a path that must be refused.
TEST(UsbPort, LocationPathsFromTheDeviceTree)
{
    struct Case {
        const char *device;
        const char *path;
        const char *location;  // parent/device/controller
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:1a.0/usb1/1-1/1-1.4", "PCIROOT(0)#PCI(1A00)#USBROOT(0)#USB(1)#USB(4)", "1/4/1A00"},
        {"/sys/devices/pci0000:00/0000:00:1d.7/usb2/2-1/2-1.6", "PCIROOT(0)#PCI(1D07)#USBROOT(0)#USB(1)#USB(6)", "1/6/1D07"},
        // On the root hub: no parent port.
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "0/2/1400"},
        // Behind a PCI bridge the controller is the first PCI element of the path.
        {"/sys/devices/pci0000:00/0000:00:1c.4/0000:03:00.0/usb5/5-1/5-1.3/5-1.3.2",
         "PCIROOT(0)#PCI(1C04)#PCI(0000)#USBROOT(0)#USB(1)#USB(3)#USB(2)", "3/2/1C04"},
        // Ports from 10 up are read by their first digit.
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-12/1-12.11", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(12)#USB(11)",
         "1/1/1400"},
        {"/sys/devices/platform/soc/usb1/1-1", "USBROOT(0)#USB(1)", "0/1/"},
        {"/sys/devices/platform/serial8250", "", nullptr},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1", "", nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.path, UsbLocationPath(c.device)) << c.device;
        // Fresh for each row, so a refused path must leave the defaults, "0/0/".
        UsbPortLocation l;
        EXPECT_EQ(c.location != nullptr, ReadLocationPath(c.path, l)) << c.device;
        EXPECT_EQ(c.location ? c.location : "0/0/", str(l)) << c.device;
    }
}

class UsbPortTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These paths and the clock are global settings, so TearDown puts them back; otherwise
        // later tests would look into a deleted tree.
        SetUsbPortPaths(tree.root(), world.file("mountinfo"));
        SetDevClock(clock);
        dock = tree.AddDevice("pci0000:00/0000:00:1a.0/usb1/1-1/1-1.4", "CamSerial01");
        tree.AddDevice("pci0000:00/0000:00:1d.0/usb2/2-1/2-1.6", "OTHER");
        // Guards the search for an empty serial below: it must not match a device that has none.
        tree.AddDevice("pci0000:00/0000:00:1d.0/usb2/2-2", "");  // no serial
    }
    void TearDown() override
    {
        SetUsbPortPaths(QString(), QString());
        SetDevClock(nullptr);
    }

    TempWorld world;
    // Built from world, so it must stay declared after it: members are initialised in the order of
    // declaration.
    FakeTree tree{world.file("sys")};
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    QString dock;
};

TEST_F(UsbPortTree, UsbCameraIsFoundByItsSerialInAnyCase)
{
    struct Case {
        QString serial;
        QString location;
    } cases[] = {
        {"CamSerial01", "1/4/1A00"},
        {"camserial01", "1/4/1A00"},
        {"OTHER", "1/6/1D00"},
        {"CamSerial0", "9/9/keep"},  // no such camera: the output is left as it was
        {"", "9/9/keep"},
    };
    for (const Case &c : cases) {
        // Starts from values no device in the tree has, so "left alone" can be told from "reset to
        // zero".
        UsbPortLocation l{9, 9, "keep"};
        const UsbDevIdent ident{"0002", "4255", c.serial};
        GetUsbPortLocation(&ident, &l);
        EXPECT_EQ(c.location, str(l)) << c.serial.toStdString();
    }
    // Either pointer may be null: without a camera the output keeps its defaults, and without an
    // output the call just has to return.
    UsbPortLocation l;
    GetUsbPortLocation(nullptr, &l);
    const UsbDevIdent ident{"", "", "CamSerial01"};
    GetUsbPortLocation(&ident, nullptr);
    EXPECT_EQ("0/0/", str(l));
}

TEST_F(UsbPortTree, DiskIsTracedFromItsMountPointToItsUsbPort)
{
    tree.AddDisk(dock, "sdb", "8:16", "8:17");
    // The kernel writes a space in a mount point as \040, so the lookup must decode it before
    // comparing. The third field ties a mount to its disk: 8:17 is the partition, 8:16 the whole
    // disk, and both must lead to the same port. 8:1 was never added to the tree.
    world.write("mountinfo", "22 28 0:21 / /proc rw - proc proc rw\n"
                             "30 28 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "41 28 8:17 / /media/user/CAM\\040ONE rw - vfat /dev/sdb1 rw\n"
                             "42 28 8:16 / /mnt/whole rw - vfat /dev/sdb rw\n");
    struct Case {
        QString drive;
        QString location;
    } cases[] = {
        {"/media/user/CAM ONE", "1/4/1A00"},
        {"/media/user/CAM ONE/", "1/4/1A00"},
        {"/mnt/whole", "1/4/1A00"},
        {"/", "9/9/keep"},  // a disk that is no USB device
        {"/media/user/other", "9/9/keep"},
    };
    for (const Case &c : cases) {
        UsbPortLocation l{9, 9, "keep"};
        GetDiskUsbPortLocation(c.drive, &l);
        EXPECT_EQ(c.location, str(l)) << c.drive.toStdString();
    }
}

std::vector<std::string> g_hubPauses;
// Records the requested pause instead of sleeping, so the restart runs at once and its waits can
// be checked. It is a plain function with a global list because it is handed over as a bare
// function pointer.
void hubPause(unsigned ms) { g_hubPauses.push_back(std::to_string(ms)); }
uint64_t hubNow() { return 0; }

TEST_F(UsbPortTree, HubRestartTakesTheStationsSysfsRoot)
{
    const QString hub = tree.AddDevice("pci0000:00/0000:00:1a.0/usb1/1-1", "", "0424", "2514");
    ASSERT_TRUE(FakeTree::put(hub + "/authorized", "1\n"));
    Tethra_SetLogFolder(world.file("log").toUtf8().constData());
    Tethra_SetClock(hubNow, hubPause);
    // The list is global and would otherwise keep entries from an earlier run in the same process.
    g_hubPauses.clear();
    RestartUsbHub();
    Tethra_SetClock(nullptr, nullptr);
    Tethra_SetLogFolder(nullptr);
    EXPECT_EQ((std::vector<std::string>{"1000", "1000", "50"}), g_hubPauses);
    EXPECT_EQ("restart success\n", world.read("log/testadb.txt"));
    // The file held 1 before the restart as well, so this shows only that the hub ends up enabled;
    // the pauses and the log line show that the restart ran.
    EXPECT_EQ("1\n", world.read("sys/devices/pci0000:00/0000:00:1a.0/usb1/1-1/authorized"));
}

} // namespace
