// The fake cameras: what each holds (account, files, log, scripted answers) and how the
// JSON configuration becomes cameras.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "netsdk/NetSdkRecords.h"

namespace netsdk {

struct FakeFile {
    std::string path;
    int kind = 0;  // 1 picture
    Time start, end;
    uint64_t size = 0;
    bool hasContent = false;
    std::string content;
    std::string hostFile;
    uint32_t drive = 0;  // the record carries it as drive / 16 and drive % 16
    uint32_t cluster = 0;
    std::vector<std::pair<std::string, std::string>> props;  // name, value text
    uint32_t downloadError = 0;  // last error of a download request for it; the request fails
    int64_t failAt = -1;         // the transfer fails once this many bytes are written

    // Bytes [offset, offset + n) of the content into out; false when the host file fails.
    bool read(uint64_t offset, size_t n, char* out) const;
};

struct FakeLogEntry {
    int32_t code = 0;
    Time time;
    std::string user, name, content;
};

struct Camera {
    std::string address;
    uint16_t port = 37777;
    std::string serial;
    bool anyAccount = true;  // no password configured: every account is accepted
    std::string user, password;
    std::string type = "RQV520", model = "RQV520", version = "V1.000.0000.1";
    bool searchable = true, online = true;
    uint32_t chunkSize = 65536;
    unsigned chunkDelayMs = 0;
    std::deque<int> loginScript;
    std::vector<FakeFile> files;
    std::vector<FakeLogEntry> log;
    std::vector<std::string> requests;
    std::map<std::string, std::pair<int, int>> failures;  // op -> (pass, fail)
    int32_t nextObject = 1000;
    std::map<int32_t, std::string> objects;  // live remote objects and their class
    int64_t upgradeBytes = -1;

    // Consumes one operation of this kind; true when it is to fail.
    bool fail(const std::string& op);
    // Index of the file for a download record, or -1.
    int findFile(const std::string& path, uint32_t drive, uint32_t cluster, uint32_t size) const;
};

bool parseTime(const std::string& text, Time& out);
bool timeBefore(const Time& a, const Time& b);
uint8_t patternByte(uint64_t offset);

// Cameras from {"cameras": [...]} or one camera object.
bool parseCameras(const std::string& json, std::vector<Camera>& out, std::string& error);
bool parseFileEntry(const std::string& json, FakeFile& out, std::string& error);
bool parseLogEntry(const std::string& json, FakeLogEntry& out, std::string& error);

} // namespace netsdk
