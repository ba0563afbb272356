// The cameras on USB, from sysfs: each device is given the instance ID text
// "USB\VID_vvvv&PID_pppp\serial" (an interface "USB\VID_vvvv&PID_pppp&MI_nn\..."), and the
// cameras are picked from those texts.
#pragma once

#include <string>
#include <vector>

namespace tethra {

struct UsbId {
    std::string vendor, product, serial;
};

// Splits an instance ID; false when it lacks the parts.
bool parseInstanceId(const std::string& id, UsbId& out);
// The instance IDs of the present USB devices and interfaces under root (a sysfs tree).
std::vector<std::string> listInstanceIds(const std::string& sysfsRoot);
// Serials of the cameras present: vendor 18D1, product D002 or 201C, a serial fit for adb's
// command line.
std::vector<std::string> scanCameras(const std::string& sysfsRoot);

// Resets the USB device of the camera's ADB interface. -1 no interface matched, -2 it could
// not be reset, 0 reset.
int resetAdbInterface(const std::string& sysfsRoot, const std::string& deviceRoot, const std::string& serial);

// Switches each USB device of this vendor and product (compared without regard to case) off and
// on again through its "authorized" attribute; how many were switched both ways.
int restartHubs(const std::string& sysfsRoot, const std::string& vendor, const std::string& product);

}  // namespace tethra
