/*
 * Finds out which USB port a device hangs on, starting either from its serial number or from the
 * mount point of its disk. Both ways lead to the device's sysfs folder, turn its real path into a
 * string such as PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(4), and read the ports and controller
 * from that. The caller's location is written only when this succeeds, so it has to be initialised
 * beforehand. The sysfs root and mount table can be replaced at run time and are shared under one
 * lock.
 */
#include "VkUsbPort.h"

#include "VkDevClock.h"
#include "VkVolumes.h"
#include "tethra/Tethra.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <mutex>

namespace {

// Guards both paths below. Readers return copies, so no reference outlives the lock.
std::mutex g_pathLock;
QString g_sysfsRoot, g_mountInfo;

QString mountInfoPath()
{
    std::lock_guard<std::mutex> g(g_pathLock);
    return g_mountInfo.isEmpty() ? QStringLiteral("/proc/self/mountinfo") : g_mountInfo;
}

// Returns the first line, or an empty string if the file cannot be opened. Trimming drops the
// newline that sysfs puts after a value and that would spoil the serial comparison.
QString readValue(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readLine(1024)).trimmed();
}

QString devicesFolder()
{
    return VkSysfsRoot() + QStringLiteral("/bus/usb/devices");
}

// A USB device's own folder ("1-1.4"), not a root hub ("usb1") or an interface ("1-1.4:1.0").
bool isPortName(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("^\\d+-\\d+(\\.\\d+)*$"));
    return re.match(name).hasMatch();
}

// The entries in the devices folder are links; only the resolved path names the controller and
// hubs on the way. A device that has gone resolves to an empty path and gives false.
bool fillFromDevice(const QString &deviceFolder, UsbPortLocation &out)
{
    const QString path = UsbLocationPath(QFileInfo(deviceFolder).canonicalFilePath());
    return !path.isEmpty() && ReadLocationPath(path, out);
}

} // namespace

// A root set by SetUsbPortPaths comes first, then the environment variable, then /sys.
QString VkSysfsRoot()
{
    {
        std::lock_guard<std::mutex> g(g_pathLock);
        if (!g_sysfsRoot.isEmpty())
            return g_sysfsRoot;
    }
    const QString env = qEnvironmentVariable("VASKOR_SYSFS_ROOT");
    return env.isEmpty() ? QStringLiteral("/sys") : env;
}

// Both change under one lock. An empty string brings back the default for that path.
void SetUsbPortPaths(const QString &sysfsRoot, const QString &mountInfo)
{
    std::lock_guard<std::mutex> g(g_pathLock);
    g_sysfsRoot = sysfsRoot;
    g_mountInfo = mountInfo;
}

// Translates the path folder by folder and skips names it does not know. For
// .../pci0000:00/0000:00:14.0/usb1/1-1/1-1.4 the parts are PCIROOT(0), PCI(1400), USBROOT(0),
// USB(1) and USB(4), joined by '#'. Without any port folder the result is empty.
QString UsbLocationPath(const QString &devicePath)
{
    static const QRegularExpression root(QStringLiteral("^pci[0-9a-f]{4}:([0-9a-f]{2})$"));
    static const QRegularExpression pci(QStringLiteral("^[0-9a-f]{4}:[0-9a-f]{2}:([0-9a-f]{2})\\.([0-7])$"));
    static const QRegularExpression hub(QStringLiteral("^usb\\d+$"));
    QStringList parts;
    bool port = false;
    for (const QString &c : devicePath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QRegularExpressionMatch m;
        if ((m = root.match(c)).hasMatch()) {
            parts << QStringLiteral("PCIROOT(%1)").arg(m.captured(1).toInt(nullptr, 16));
        } else if ((m = pci.match(c)).hasMatch()) {
            // Device and function as two hex digits each, in upper case: 0000:00:1f.2 becomes
            // PCI(1F02).
            parts << QStringLiteral("PCI(%1%2)")
                         .arg(m.captured(1).toInt(nullptr, 16), 2, 16, QLatin1Char('0'))
                         .arg(m.captured(2).toInt(), 2, 16, QLatin1Char('0'))
                         .toUpper();
        } else if (hub.match(c).hasMatch()) {
            parts << QStringLiteral("USBROOT(0)");
        } else if (isPortName(c)) {
            // The port is the last number of the name: "1-1.4" is port 4 of the hub at "1-1".
            parts << QStringLiteral("USB(%1)").arg(c.section(QRegularExpression(QStringLiteral("[-.]")), -1));
            port = true;
        }
    }
    return port ? parts.join(QLatin1Char('#')) : QString();
}

// Works backwards from the last USB step. In ...#USBROOT(0)#USB(1)#USB(4) the device port is 4;
// with that step cut out, the last one left is USB(1), so the parent port is 1. USBROOT does not
// match the tag. On false, out is untouched.
bool ReadLocationPath(const QString &path, UsbPortLocation &out)
{
    const QString tag = QStringLiteral(")#USB(");
    const int last = path.lastIndexOf(tag);
    if (last < 0 || last + tag.size() >= path.size() || !path.at(last + tag.size()).isDigit())
        return false;
    out.devicePort = path.at(last + tag.size()).digitValue();
    QString rest = path;
    rest.remove(last, tag.size() + 1);
    // A device on the root hub has no parent port.
    const int parent = rest.lastIndexOf(tag);
    out.parentPort = parent >= 0 && parent + tag.size() < rest.size() ? qMax(0, rest.at(parent + tag.size()).digitValue()) : 0;
    // The first PCI step, the one nearest the root, names the controller: its four characters,
    // such as "1400".
    const int pci = path.indexOf(QStringLiteral(")#PCI("));
    out.controller = pci >= 0 ? path.mid(pci + 6, 4) : QString();
    return true;
}

// The first device in name order whose serial matches, ignoring case, decides. An empty serial is
// refused at the start, because devices without a serial file also read as empty and would match.
void GetUsbPortLocation(const UsbDevIdent *ident, UsbPortLocation *out)
{
    if (!ident || !out || ident->serial.isEmpty())
        return;
    const QDir folder(devicesFolder());
    for (const QString &name : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        if (!isPortName(name))
            continue;
        const QString serial = readValue(folder.filePath(name) + QStringLiteral("/serial"));
        if (serial.compare(ident->serial, Qt::CaseInsensitive) != 0)
            continue;
        // A device still settling may not be readable yet: one more try.
        UsbPortLocation found;
        if (!fillFromDevice(folder.filePath(name), found)) {
            DevClock()->SleepMs(5);
            if (!fillFromDevice(folder.filePath(name), found))
                return;
        }
        *out = found;
        return;
    }
}

// drive has to be the mount point itself; a folder below it finds nothing. A trailing slash does
// not matter, as both sides are cleaned before they are compared.
void GetDiskUsbPortLocation(const QString &drive, UsbPortLocation *out)
{
    if (!out || drive.isEmpty())
        return;
    QFile table(mountInfoPath());
    if (!table.open(QIODevice::ReadOnly))
        return;
    const QString wanted = QDir::cleanPath(drive);
    QString device;
    for (const VkMount &m : ParseMountInfo(table.readAll())) {
        if (QDir::cleanPath(m.mountPoint) == wanted) {
            device = m.device;
            break;
        }
    }
    if (device.isEmpty())
        return;
    // From the block device up through its SCSI host and interface to the USB device.
    const QString root = QFileInfo(VkSysfsRoot()).canonicalFilePath();
    // The kernel keeps a link for each block device under its "major:minor", for example
    // dev/block/8:17.
    QString path = QFileInfo(VkSysfsRoot() + QStringLiteral("/dev/block/") + device).canonicalFilePath();
    // Climbs one folder at a time and stops at the sysfs root. The root was resolved too, so the
    // prefix test also holds when it is itself a link. An unresolved device gives an empty path
    // and the loop does not run.
    while (!path.isEmpty() && path.startsWith(root) && path.size() > root.size()) {
        const QFileInfo at(path);
        if (isPortName(at.fileName()) && QFileInfo::exists(path + QStringLiteral("/idVendor"))) {
            UsbPortLocation found;
            if (fillFromDevice(path, found))
                *out = found;
            return;
        }
        path = at.absolutePath();
    }
}

void RestartUsbHub()
{
    // Kept in a local so that the pointer stays valid during the call.
    const QByteArray root = QFile::encodeName(VkSysfsRoot());
    Tethra_RestartUsbHubs(root.constData(), "0424", "2514");
}
