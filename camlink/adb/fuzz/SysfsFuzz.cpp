// Sysfs trees as a station may find them: entries of the USB device folder with the files the
// input gives them, through the camera scan and the ADB interface reset. Parts are cut at
// "\n--\n"; a part's first line names the entry, each further line "file=value" writes one of
// its files ("node=BUS/DEV" makes a device node under the device root).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ProgramTempDir.h"
#include "UsbScan.h"

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kFiles = {"idVendor",      "idProduct",          "serial",
                                      "bInterfaceNumber", "bInterfaceClass", "bInterfaceSubClass",
                                      "bInterfaceProtocol", "busnum",        "devnum"};

std::vector<std::string> split(const std::string& text, const std::string& mark) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = text.find(mark, from)) != std::string::npos; from = at + mark.size())
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

// A plain name inside one folder.
bool plainName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

void put(const fs::path& path, const std::string& value) {
    std::ofstream(path, std::ios::binary) << value << '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testkit::ProgramTempDir temp("tethrafuzz");
    const fs::path root = fs::path(temp.path()) / "sys", devRoot = fs::path(temp.path()) / "dev";
    const fs::path devices = root / "bus/usb/devices";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(devRoot, ec);
    fs::create_directories(devices, ec);

    std::vector<std::string> serials;
    for (const std::string& part : split(std::string(reinterpret_cast<const char*>(data), size), "\n--\n")) {
        std::vector<std::string> lines = split(part, "\n");
        if (!plainName(lines[0])) continue;
        const fs::path entry = devices / lines[0];
        fs::create_directories(entry, ec);
        for (size_t i = 1; i < lines.size(); ++i) {
            const size_t eq = lines[i].find('=');
            if (eq == std::string::npos) continue;
            const std::string key = lines[i].substr(0, eq), value = lines[i].substr(eq + 1);
            if (key == "node") {
                const std::vector<std::string> busDev = split(value, "/");
                if (busDev.size() == 2 && plainName(busDev[0]) && plainName(busDev[1])) {
                    fs::create_directories(devRoot / busDev[0], ec);
                    put(devRoot / busDev[0] / busDev[1], "");
                }
            } else if (kFiles.count(key)) {
                put(entry / key, value);
                if (key == "serial") serials.push_back(value);
            }
        }
    }

    for (const std::string& id : tethra::listInstanceIds(root.string())) {
        tethra::UsbId parts;
        tethra::parseInstanceId(id, parts);
    }
    for (const std::string& serial : tethra::scanCameras(root.string()))
        if (serial.empty()) __builtin_trap();
    for (const std::string& serial : serials) tethra::resetAdbInterface(root.string(), devRoot.string(), serial);
    return 0;
}
