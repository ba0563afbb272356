// Settings, clock and trace files of the library.
#pragma once

#include <cstdint>
#include <string>

namespace tethra {

struct Settings {
    std::string adbPath;    // empty: the default adb
    std::string sysfsRoot;  // e.g. "/sys"
    std::string usbDeviceRoot;
    std::string logFolder;
    uint16_t basePort = 37777;
};

Settings settings();
std::string defaultAdbPath();

uint64_t nowMs();
void sleepMs(unsigned ms);

// Appends to "testadb.txt" (second = false) or "testadb1.txt" in the log folder.
void trace(const std::string& line, bool second = false);
void deleteTrace();

}  // namespace tethra
