// The physical USB port of a camera, read from sysfs (the device panel places a USB camera
// on the tile of its port), and the restart of the camera dock's hub after a cold start.
#pragma once

#include <QString>

struct UsbDevIdent {
    QString productId;
    QString vendorId;
    QString serial;  // the only field the search uses
};

// All zero and empty when nothing was found.
struct UsbPortLocation {
    qint32 parentPort = 0;  // the port by which the device's hub is attached
    qint32 devicePort = 0;  // the port of that hub the device is plugged into
    QString controller;     // PCI device and function of the host controller, e.g. "1A00"
};

// Root of the sysfs tree (the environment variable VASKOR_SYSFS_ROOT, else "/sys") and the
// mount table; tests point both at fakes, empty texts restore the defaults.
QString VkSysfsRoot();
void SetUsbPortPaths(const QString &sysfsRoot, const QString &mountInfo);

// The USB device whose serial equals ident's without regard to case. Nothing when either
// argument is missing.
void GetUsbPortLocation(const UsbDevIdent *ident, UsbPortLocation *out);
// The USB device behind the volume mounted at drive. Nothing when out is missing or no
// volume is mounted there.
void GetDiskUsbPortLocation(const QString &drive, UsbPortLocation *out);
// Switches the dock's hub (vendor 0424, product 2514) off and on again.
void RestartUsbHub();

// The location path of a USB device's folder in the sysfs device tree, in the form
// "PCIROOT(0)#PCI(1A00)#USBROOT(0)#USB(1)#USB(4)"; empty when the path holds no USB port.
QString UsbLocationPath(const QString &devicePath);
// Reads ports and controller from a location path: the last two ")#USB(" elements (one
// digit each, so ports from 10 up read as their first digit) and the first ")#PCI(".
// False when it names no port.
bool ReadLocationPath(const QString &path, UsbPortLocation &out);
