#include "fakeadb.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fakeadb {

namespace fs = std::filesystem;

namespace {

// The call is logged before any check, so refused and failing calls count too. A serial with no
// mode file acts as ok. The seen file of offline-once stays, so its error comes once per serial
// and folder. With exec, sleep keeps the script's process id, so killing that process leaves no
// child behind.
const char* kScript = R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/calls.log"
if [ "$1" = "kill-server" ]; then exit 0; fi
if [ "$1" != "-s" ] || [ "$3" != "forward" ]; then echo "error: unknown command"; exit 1; fi
serial=$2
mode=ok
if [ -f "$d/mode.$serial" ]; then mode=$(cat "$d/mode.$serial"); fi
case "$mode" in
  ok) exit 0 ;;
  offline) echo "error: device offline"; exit 1 ;;
  offline-once)
    if [ -f "$d/seen.$serial" ]; then exit 0; fi
    : > "$d/seen.$serial"; echo "error: device offline"; exit 1 ;;
  notfound) echo "error: device '$serial' not found"; exit 1 ;;
  modern-notfound) echo "adb: error: device '$serial' not found" >&2; exit 1 ;;
  hang) echo "error: device offline"; exec sleep 60 ;;
  busy) echo "error: cannot bind listener: Address already in use"; exit 1 ;;
esac
echo "error: unknown mode"
exit 1
)";

void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

}  // namespace

FakeAdb::FakeAdb(const std::string& folder) : folder_(folder), program_(folder + "/adb") {
    write(program_, kScript);
    // A file made by ofstream has no execute permission, so the script could not be started
    // without this.
    chmod(program_.c_str(), 0755);
}

void FakeAdb::setMode(const std::string& serial, const std::string& mode) { write(folder_ + "/mode." + serial, mode); }

// Before the first call there is no log, and the result is empty.
std::vector<std::string> FakeAdb::calls() const {
    std::vector<std::string> out;
    std::ifstream in(folder_ + "/calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int FakeAdb::forwardsOf(const std::string& serial) const {
    int n = 0;
    // Matches only at the line's start, and the blank after the serial keeps "A1" from counting
    // calls for "A12".
    for (const std::string& c : calls())
        if (c.rfind("-s " + serial + " forward ", 0) == 0) ++n;
    return n;
}

FakeSysfs::FakeSysfs(const std::string& root) : root_(root + "/sys"), devRoot_(root + "/dev") {
    fs::create_directories(root_ + "/bus/usb/devices");
    fs::create_directories(devRoot_);
}

void FakeSysfs::addDevice(const std::string& name, const std::string& vendor, const std::string& product,
                          const std::string& serial, int busnum, int devnum) {
    // sysfs lists devices as links into the device tree; the fake keeps plain folders
    std::string d = root_ + "/bus/usb/devices/" + name;
    fs::create_directories(d);
    write(d + "/idVendor", vendor + "\n");
    write(d + "/idProduct", product + "\n");
    if (!serial.empty()) write(d + "/serial", serial + "\n");
    write(d + "/busnum", std::to_string(busnum) + "\n");
    write(d + "/devnum", std::to_string(devnum) + "\n");
}

void FakeSysfs::addInterface(const std::string& name, const std::string& cls, const std::string& subclass,
                             const std::string& protocol, int number) {
    std::string d = root_ + "/bus/usb/devices/" + name;
    fs::create_directories(d);
    write(d + "/bInterfaceClass", cls + "\n");
    write(d + "/bInterfaceSubClass", subclass + "\n");
    write(d + "/bInterfaceProtocol", protocol + "\n");
    char num[8];
    // Two hex digits, so interface 10 becomes "0a".
    std::snprintf(num, sizeof num, "%02x", number);
    write(d + "/bInterfaceNumber", std::string(num) + "\n");
}

void FakeSysfs::addNode(int busnum, int devnum) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "/%03d", busnum);
    // The bus folder must exist before the node is written: bus 1, device 5 gives "/001/005".
    fs::create_directories(devRoot_ + rel);
    std::snprintf(rel, sizeof rel, "/%03d/%03d", busnum, devnum);
    write(devRoot_ + rel, "");
}

void FakeSysfs::remove(const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ + "/bus/usb/devices", ec)) {
        std::string n = e.path().filename().string();
        // The colon limits the match to interfaces: removing "1-1" takes "1-1:1.0" but leaves
        // "1-1.4".
        if (n == name || n.rfind(name + ":", 0) == 0) fs::remove_all(e.path(), ec);
    }
}

// The entry must exist already, since no folder is made here; the value is written without an
// added newline.
void FakeSysfs::setAttribute(const std::string& name, const std::string& attribute, const std::string& value) {
    write(root_ + "/bus/usb/devices/" + name + "/" + attribute, value);
}

// Gives the first line without its newline, or an empty string when the file is missing.
std::string FakeSysfs::attribute(const std::string& name, const std::string& attribute) const {
    std::ifstream in(root_ + "/bus/usb/devices/" + name + "/" + attribute);
    std::string value;
    std::getline(in, value);
    return value;
}

}  // namespace fakeadb
