/*
 * Finds cameras in the sysfs USB tree, and resets USB devices or switches them off and on.
 * listInstanceIds turns entries into ID texts, which scanCameras splits again with parseInstanceId
 * and filters by vendor, product and serial. resetAdbInterface and restartHubs do without those
 * texts and walk the same folder, matching on attribute files. Nothing is cached: each call reads
 * the tree afresh, and an entry lacking a needed file, perhaps because it was just unplugged, is
 * passed over.
 */
#include "UsbScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "AdbRunner.h"
#include "Settings.h"

namespace tethra {

namespace {

constexpr size_t kMaxInstanceId = 259;  // what the device list hands out, without the terminator

// An empty file still counts as read and gives an empty out; false means that it could not be
// opened.
bool readValue(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return true;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Sorted because readdir promises no order; the sort goes by text, so "1-10" comes before "1-2". A
// folder that cannot be opened gives an empty list, which callers treat as no devices.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string devicesFolder(const std::string& root) { return root + "/bus/usb/devices"; }

}  // namespace

// The product runs up to the last backslash, so "USB\VID_18D1&PID_D002&MI_01\7&1-2:1.1" gives
// product "D002&MI_01" and serial "7&1-2:1.1". The order checks keep the unsigned lengths below
// from wrapping round.
bool parseInstanceId(const std::string& id, UsbId& out) {
    size_t vid = id.find("VID_");
    size_t pidMark = id.find("&PID_");
    size_t pid = id.find("PID_");
    size_t slash = id.rfind('\\');
    if (vid == std::string::npos || pidMark == std::string::npos || pid == std::string::npos ||
        slash == std::string::npos || pidMark < vid || slash < pid)
        return false;
    out.vendor = id.substr(vid + 4, pidMark - vid - 4);
    out.product = id.substr(pid + 4, slash - pid - 4);
    out.serial = id.substr(slash + 1);
    return true;
}

std::vector<std::string> listInstanceIds(const std::string& sysfsRoot) {
    std::vector<std::string> ids;
    const std::string folder = devicesFolder(sysfsRoot);
    for (const std::string& name : entries(folder)) {
        std::string vendor, product, id;
        size_t colon = name.find(':');
        // An interface such as "1-2:1.1" takes its vendor and product from the folder of its
        // device, "1-2".
        const std::string device = folder + "/" + (colon == std::string::npos ? name : name.substr(0, colon));
        if (!readValue(device + "/idVendor", vendor) || !readValue(device + "/idProduct", product)) continue;
        if (colon != std::string::npos) {
            std::string number;
            if (!readValue(folder + "/" + name + "/bInterfaceNumber", number)) continue;
            id = "USB\\VID_" + upper(vendor) + "&PID_" + upper(product) + "&MI_" + number + "\\7&" + name;
        } else {
            std::string serial;
            if (!readValue(device + "/serial", serial)) continue;  // adb cannot pick it by serial
            id = "USB\\VID_" + upper(vendor) + "&PID_" + upper(product) + "\\" + serial;
        }
        if (id.size() <= kMaxInstanceId) ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> scanCameras(const std::string& sysfsRoot) {
    std::vector<std::string> serials;
    for (const std::string& id : listInstanceIds(sysfsRoot)) {
        UsbId u;
        if (!parseInstanceId(id, u)) continue;
        // Upper case matches what listInstanceIds builds. Interface IDs drop out here because
        // their product still carries "&MI_", so a camera's interfaces do not add it again.
        if (u.vendor != "18D1" || (u.product != "D002" && u.product != "201C")) continue;
        // the serial goes on adb's command line: anything unusual is not a camera we link
        if (!serialAllowed(u.serial)) continue;
        serials.push_back(u.serial);
    }
    return serials;
}

int resetAdbInterface(const std::string& sysfsRoot, const std::string& deviceRoot, const std::string& serial) {
    int result = -1;
    const std::string folder = devicesFolder(sysfsRoot);
    for (const std::string& name : entries(folder)) {
        size_t colon = name.find(':');
        if (colon == std::string::npos) continue;
        std::string cls, sub, proto;
        const std::string iface = folder + "/" + name;
        if (!readValue(iface + "/bInterfaceClass", cls) || !readValue(iface + "/bInterfaceSubClass", sub) ||
            !readValue(iface + "/bInterfaceProtocol", proto))
            continue;
        if (cls != "ff" || sub != "42" || proto != "01") continue;  // the ADB interface
        const std::string device = folder + "/" + name.substr(0, colon);
        std::string own, bus, dev;
        if (!readValue(device + "/serial", own) || own != serial) continue;
        // The camera has been found, so each early continue below leaves -2 instead of -1.
        result = -2;
        if (!readValue(device + "/busnum", bus) || !readValue(device + "/devnum", dev)) continue;
        char node[64];
        // usbfs names its nodes with three digits: bus 1, device 9 gives "/001/009". The node is
        // opened for writing because usbfs refuses the reset on a read-only descriptor.
        std::snprintf(node, sizeof node, "/%03d/%03d", std::atoi(bus.c_str()), std::atoi(dev.c_str()));
        int fd = open((deviceRoot + node).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (ioctl(fd, USBDEVFS_RESET, 0) == 0) {
            result = 0;
            trace("uninstall success\n");
        }
        close(fd);
    }
    return result;
}

namespace {

// Without O_CREAT, a missing attribute is a failure and no file is made in its place. A short
// write or a failed close counts as failure too.
bool writeValue(const std::string& path, const char* value) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const size_t n = std::strlen(value);
    const bool ok = write(fd, value, n) == static_cast<ssize_t>(n);
    return close(fd) == 0 && ok;
}

}  // namespace

int restartHubs(const std::string& sysfsRoot, const std::string& vendor, const std::string& product) {
    int restarted = 0;
    const std::string folder = devicesFolder(sysfsRoot);
    for (const std::string& name : entries(folder)) {
        if (name.find(':') != std::string::npos) continue;  // an interface, not a device
        const std::string device = folder + "/" + name;
        std::string v, p, state;
        // state only shows that the attribute can be read; its value is not looked at, so a device
        // already off goes through the same steps.
        if (!readValue(device + "/idVendor", v) || !readValue(device + "/idProduct", p) ||
            !readValue(device + "/authorized", state))
            continue;
        if (upper(v) != upper(vendor) || upper(p) != upper(product)) continue;
        // After this write succeeds, no early exit may come before "1" has been tried.
        if (!writeValue(device + "/authorized", "0")) continue;
        sleepMs(1000);
        // Switched off, it must come back on; a hub left off would cut every camera behind it.
        bool on = writeValue(device + "/authorized", "1");
        if (!on) on = writeValue(device + "/authorized", "1");
        sleepMs(1000);
        if (!on) continue;
        trace("restart success\n");
        // The waits add up to 2050 ms for each restarted device, all spent in the caller's thread:
        // two matching hubs take at least 4100 ms on the real clock.
        sleepMs(50);
        ++restarted;
    }
    return restarted;
}

}  // namespace tethra
