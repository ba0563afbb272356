/*
 * Builds cameras, files and log entries from JSON text, and later answers for their file bytes,
 * scripted failures and file lookups. The public parsers run parseJson first and pass the value to
 * cameraFrom, fileFrom or logFrom, which read optional members through Fields, so a missing member
 * keeps the default set beforehand. The first problem ends the reading with false and a message
 * naming its place, such as "camera 0 file 2". Camera::fail uses up counters in the camera, so its
 * answer depends on the calls before it. Nothing here takes a lock.
 */
#include "Model.h"

#include <json/json.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <tuple>

namespace netsdk {

namespace {

bool parseJson(const std::string& text, Json::Value& out, std::string& error)
{
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    // newCharReader gives the caller ownership of a raw pointer; the unique_ptr frees it on both
    // returns.
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string why;
    if (!r->parse(text.data(), text.data() + text.size(), &out, &why)) {
        error = "not JSON: " + why;
        return false;
    }
    return true;
}

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    // Empty indentation drops line breaks and spaces, and JsonCpp keeps members sorted by name:
    // {"ID": "C7", "Detail": "x"} becomes {"Detail":"x","ID":"C7"}.
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// Readers of optional members: false (with error) when present with the wrong type.
struct Fields {
    // obj and error are references and must outlive the Fields. Callers make sure obj is an object
    // first, because JsonCpp refuses a member lookup on an array or a number.
    const Json::Value& obj;
    std::string where;
    std::string& error;

    bool text(const char* key, std::string& out) const
    {
        if (!obj.isMember(key))
            return true;
        if (!obj[key].isString())
            return bad(key, "a string");
        out = obj[key].asString();
        return true;
    }
    template <typename T>
    bool number(const char* key, T& out, int64_t lo, int64_t hi) const
    {
        if (!obj.isMember(key))
            return true;
        const Json::Value& v = obj[key];
        // isInt64 accepts a real without a fraction, so 5.0 passes and 5.5 does not.
        if (!v.isInt64() || v.isBool())
            return bad(key, "a whole number");
        const int64_t x = v.asInt64();
        // The range is checked on the 64-bit value before T(x) narrows it; a port of 70000 would
        // otherwise wrap to 4464.
        if (x < lo || x > hi)
            return bad(key, ("a number from " + std::to_string(lo) + " to " + std::to_string(hi)).c_str());
        out = T(x);
        return true;
    }
    bool flag(const char* key, bool& out) const
    {
        if (!obj.isMember(key))
            return true;
        if (!obj[key].isBool())
            return bad(key, "true or false");
        out = obj[key].asBool();
        return true;
    }
    bool time(const char* key, Time& out) const
    {
        std::string t;
        // text() also returns true for a missing member, which would send an empty string to
        // parseTime and turn an optional time into an error.
        if (!obj.isMember(key))
            return true;
        if (!text(key, t) || !parseTime(t, out))
            return bad(key, "a time \"YYYY-MM-DD hh:mm:ss\"");
        return true;
    }
    bool bad(const char* key, const char* what) const
    {
        error = where + ": \"" + key + "\" must be " + what;
        return false;
    }
};

// The object's non-empty text member, or an error naming it.
bool requiredText(const Json::Value& v, const char* key, const std::string& where, std::string& out, std::string& error)
{
    // Lookup on a const value gives null for a missing key, so absent, wrongly typed and empty
    // members share one message.
    if (!v.isObject() || !v[key].isString() || v[key].asString().empty()) {
        error = where + ": \"" + key + "\" is required";
        return false;
    }
    out = v[key].asString();
    return true;
}

bool fileFrom(const Json::Value& v, const std::string& where, FakeFile& f, std::string& error)
{
    if (!requiredText(v, "path", where, f.path, error))
        return false;
    Fields in{v, where, error};
    f.start = Time{2024, 1, 1, 0, 0, 0};
    if (!in.number("kind", f.kind, 0, 255) || !in.time("start", f.start))
        return false;
    // Has to stand between reading "start" and "end": a file with only a start of 10:00:00 also
    // ends at 10:00:00.
    f.end = f.start;
    // Sizes stop at 32 bits, the width findFile compares. "failAt" cannot be given as -1, so that
    // default keeps marking a file without a scripted break.
    if (!in.time("end", f.end) || !in.number("size", f.size, 0, 0xFFFFFFFFll) ||
        !in.number("drive", f.drive, 0, 255) || !in.number("cluster", f.cluster, 0, 0xFFFFFFFFll) ||
        !in.number("downloadError", f.downloadError, 0, 0xFFFFFFFFll) || !in.number("failAt", f.failAt, 0, INT64_MAX) ||
        !in.text("hostFile", f.hostFile))
        return false;
    // "content" takes precedence over "hostFile" and replaces any given "size": "twelve bytes"
    // makes the size 12.
    if (v.isMember("content")) {
        if (!in.text("content", f.content))
            return false;
        // A flag of its own, so that an empty "content" still counts as content of 0 bytes.
        f.hasContent = true;
        f.size = f.content.size();
    } else if (!f.hostFile.empty()) {
        struct stat st{};
        // The size is taken once, here, while FakeFile::read opens the host file anew on each
        // call. A folder is refused because it is not a regular file.
        if (stat(f.hostFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = where + ": host file " + f.hostFile + " cannot be read";
            return false;
        }
        f.size = uint64_t(st.st_size);
    }
    if (v.isMember("properties")) {
        const Json::Value& props = v["properties"];
        if (!props.isArray() || props.size() > unsigned(kMaxProps)) {
            error = where + ": \"properties\" must be an array of at most " + std::to_string(kMaxProps);
            return false;
        }
        for (const Json::Value& p : props) {
            // "value" may be any JSON, even null, since just its presence is checked; "raw" has to
            // be a string when it stands alone, and wins when both are given.
            if (!p.isObject() || !p["name"].isString() || (!p.isMember("value") && !p["raw"].isString())) {
                error = where + ": a property needs a \"name\" and a \"value\" (or \"raw\" text)";
                return false;
            }
            // "raw" is put in as it stands, for values that are not JSON.
            f.props.emplace_back(p["name"].asString(), p.isMember("raw") ? p["raw"].asString() : compact(p["value"]));
        }
    }
    return true;
}

bool logFrom(const Json::Value& v, const std::string& where, FakeLogEntry& e, std::string& error)
{
    if (!v.isObject()) {
        error = where + ": a log entry is an object";
        return false;
    }
    Fields in{v, where, error};
    e.time = Time{2024, 1, 1, 0, 0, 0};
    return in.number("code", e.code, INT32_MIN, INT32_MAX) && in.time("time", e.time) && in.text("user", e.user) &&
           in.text("name", e.name) && in.text("content", e.content);
}

bool cameraFrom(const Json::Value& v, const std::string& where, Camera& c, std::string& error)
{
    if (!requiredText(v, "address", where, c.address, error))
        return false;
    Fields in{v, where, error};
    if (!in.number("port", c.port, 0, 65535) || !in.text("serial", c.serial) || !in.text("user", c.user) ||
        !in.text("type", c.type) || !in.text("model", c.model) || !in.text("version", c.version) ||
        !in.flag("searchable", c.searchable) || !in.flag("online", c.online) ||
        !in.number("chunkSize", c.chunkSize, 1, 16 << 20) || !in.number("chunkDelayMs", c.chunkDelayMs, 0, 60000))
        return false;
    // The presence of "password" alone ends the acceptance of every account, even when its text is
    // empty.
    if (v.isMember("password")) {
        if (!in.text("password", c.password))
            return false;
        c.anyAccount = false;
    }
    if (v.isMember("login")) {
        if (!v["login"].isArray())
            return in.bad("login", "an array of error codes");
        for (const Json::Value& code : v["login"]) {
            if (!code.isInt())
                return in.bad("login", "an array of error codes");
            c.loginScript.push_back(code.asInt());
        }
    }
    // Checked before the loops below, which index both lists. A missing list reads as null with
    // size 0, so its loop does not run.
    for (const char* list : {"files", "log"}) {
        if (v.isMember(list) && !v[list].isArray())
            return in.bad(list, "an array");
    }
    for (unsigned i = 0; i < v["files"].size(); ++i) {
        FakeFile f;
        if (!fileFrom(v["files"][i], where + " file " + std::to_string(i), f, error))
            return false;
        // Files without a cluster are numbered from 1 by position, so the fifth gets 5; findFile
        // can then tell cut paths apart.
        if (f.cluster == 0)
            f.cluster = i + 1;
        c.files.push_back(std::move(f));
    }
    for (unsigned i = 0; i < v["log"].size(); ++i) {
        FakeLogEntry e;
        if (!logFrom(v["log"][i], where + " log " + std::to_string(i), e, error))
            return false;
        c.log.push_back(std::move(e));
    }
    return true;
}

} // namespace

bool FakeFile::read(uint64_t offset, size_t n, char* out) const
{
    // string::copy throws when offset lies past the end and writes fewer than n bytes when the
    // range runs over it, so offset + n has to stay within size.
    if (hasContent) {
        content.copy(out, n, size_t(offset));
        return true;
    }
    if (!hostFile.empty()) {
        std::ifstream in(hostFile, std::ios::binary);
        in.seekg(std::streamoff(offset));
        // A read that ends before n bytes sets the fail bit, so a host file that has shrunk since
        // it was configured gives false.
        return bool(in.read(out, std::streamsize(n)));
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = char(patternByte(offset + i));
    return true;
}

bool Camera::fail(const std::string& op)
{
    auto it = failures.find(op);
    if (it == failures.end())
        return false;
    // Bound by reference, so the countdown lands in the map. With (1, 2) four calls return false,
    // true, true, false.
    auto& [pass, count] = it->second;
    if (pass > 0) {
        --pass;
        return false;
    }
    if (count <= 0)
        return false;
    --count;
    return true;
}

int Camera::findFile(const std::string& path, uint32_t drive, uint32_t cluster, uint32_t size) const
{
    // An exact path wins whatever drive, cluster and size say, so a record holding just the path
    // is enough.
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i].path == path)
            return int(i);
    // A path cut to fit the record still names the file through its place on the disk.
    for (size_t i = 0; i < files.size(); ++i) {
        const FakeFile& f = files[i];
        // The empty path is excluded because it is a prefix of every path. The stored size is cut
        // to 32 bits to match the record's.
        if (f.drive == drive && f.cluster == cluster && uint32_t(f.size) == size && !path.empty() &&
            f.path.compare(0, path.size(), path) == 0)
            return int(i);
    }
    return -1;
}

bool parseTime(const std::string& text, Time& t)
{
    char tail = 0;
    // The seventh field catches trailing text: "2024-05-01 10:20:30Z" converts 7 items and is
    // refused. t may be partly overwritten even when the result is false.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second,
                    &tail) != 6)
        return false;
    return t.year >= 2000 && t.year <= 2063 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

bool timeBefore(const Time& a, const Time& b)
{
    return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second) <
           std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second);
}

// Byte 1 is 131 and byte 512 is 7, while byte 0 is 0: the first term repeats after 256 bytes, and
// the shifted offsets set later blocks apart.
uint8_t patternByte(uint64_t offset)
{
    // Not periodic at any power of two, so a misplaced block shows.
    return uint8_t((offset * 131 + (offset >> 9) * 7 + (offset >> 17)) & 0xFF);
}

// Cameras are appended as they are read, so after false out can hold those before the bad one and
// the caller has to discard it.
bool parseCameras(const std::string& json, std::vector<Camera>& out, std::string& error)
{
    Json::Value root;
    if (!parseJson(json, root, error))
        return false;
    if (root.isObject() && root.isMember("cameras")) {
        if (!root["cameras"].isArray()) {
            error = "\"cameras\" must be an array";
            return false;
        }
        for (unsigned i = 0; i < root["cameras"].size(); ++i) {
            Camera c;
            if (!cameraFrom(root["cameras"][i], "camera " + std::to_string(i), c, error))
                return false;
            out.push_back(std::move(c));
        }
        return true;
    }
    Camera c;
    if (!cameraFrom(root, "camera", c, error))
        return false;
    out.push_back(std::move(c));
    return true;
}

// A missing cluster stays 0 here; numbering by position happens in cameraFrom, which knows the
// index.
bool parseFileEntry(const std::string& json, FakeFile& out, std::string& error)
{
    Json::Value v;
    return parseJson(json, v, error) && fileFrom(v, "file", out, error);
}

bool parseLogEntry(const std::string& json, FakeLogEntry& out, std::string& error)
{
    Json::Value v;
    return parseJson(json, v, error) && logFrom(v, "log entry", out, error);
}

} // namespace netsdk
