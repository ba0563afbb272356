// A sysfs tree laid out as the kernel lays it out: devices under their PCI controller, and
// /sys/bus/usb/devices and /sys/dev/block as links into that tree.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

class FakeTree {
public:
    explicit FakeTree(const QString &root) : m_root(root)
    {
        QDir().mkpath(root + "/bus/usb/devices");
        QDir().mkpath(root + "/dev/block");
    }
    QString root() const { return m_root; }
    // A USB device at its place in the device tree, e.g. "pci0000:00/0000:00:1a.0/usb1/1-1/1-1.4".
    QString AddDevice(const QString &treePath, const QString &serial, const QString &vendor = "4255",
                      const QString &product = "0002")
    {
        const QString dir = m_root + "/devices/" + treePath;
        QDir().mkpath(dir);
        put(dir + "/idVendor", (vendor + "\n").toUtf8());
        put(dir + "/idProduct", (product + "\n").toUtf8());
        if (!serial.isEmpty())
            put(dir + "/serial", (serial + "\n").toUtf8());
        QFile::link(dir, m_root + "/bus/usb/devices/" + treePath.section('/', -1));
        return dir;
    }
    // A disk of a USB mass-storage device with one partition, as block device major:minor.
    void AddDisk(const QString &usbDevice, const QString &name, const QString &disk, const QString &partition)
    {
        const QString iface = usbDevice + "/" + QFileInfo(usbDevice).fileName() + ":1.0";
        const QString block = iface + "/host6/target6:0:0/6:0:0:0/block/" + name;
        QDir().mkpath(block + "/" + name + "1");
        put(iface + "/bInterfaceClass", "08\n");
        QFile::link(iface, m_root + "/bus/usb/devices/" + QFileInfo(iface).fileName());
        QFile::link(block, m_root + "/dev/block/" + disk);
        QFile::link(block + "/" + name + "1", m_root + "/dev/block/" + partition);
    }
    static bool put(const QString &path, const QByteArray &data)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
    }

private:
    QString m_root;
};

// Where a camera of a station's dock sits in the device tree: slot 0..19 over five hubs, on
// ports 3 and 4 of the controller at 00:1a.0 and on ports 4, 3 and 2 of the one at 00:1d.0,
// four cameras per hub on its ports 4, 3, 2 and 1.
inline QString DockPortPath(int slot)
{
    static const char *const hubs[] = {
        "pci0000:00/0000:00:1a.0/usb1/1-1/1-1.3", "pci0000:00/0000:00:1a.0/usb1/1-1/1-1.4",
        "pci0000:00/0000:00:1d.0/usb2/2-1/2-1.4", "pci0000:00/0000:00:1d.0/usb2/2-1/2-1.3",
        "pci0000:00/0000:00:1d.0/usb2/2-1/2-1.2",
    };
    const QString hub = QString::fromLatin1(hubs[slot / 4]);
    return hub + "/" + hub.section('/', -1) + "." + QString::number(4 - slot % 4);
}
