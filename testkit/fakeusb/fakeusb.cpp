// Simulated buses and recorders behind the libusb 0.1 entry points.
#include "fakeusb.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Keeps a table of simulated USB devices and answers both the libusb 0.1 calls of the program
// under test and the fakeusb_ calls that set up and inspect them. A device that was plugged
// becomes visible once usb_find_busses and then usb_find_devices have linked a record for it, and
// usb_open ties a handle to its id. A command arrives through usb_control_msg, is turned into a
// reply by the models and waits there until a second control transfer fetches it; a download
// command only sets a position, from which bulkRead then sends frames. One non-recursive mutex
// guards the table and the bus list, and the helpers of the unnamed namespace never take it
// themselves.
#define FAKE_EXPORT __attribute__((visibility("default")))

namespace {
// Declared ahead of its definition because model, which deletes files, comes before the code that
// writes the log files.
void noteDeleted(const std::string& name);

// Shapes of the libusb 0.1 records (Linux ABI: PATH_MAX + 1 characters of name).
constexpr int kPath = 4096 + 1;
// The fields fall on their natural alignment without padding, 18 bytes in all, which is the value
// usb_find_devices puts in bLength.
struct fake_device_descriptor {
    uint8_t bLength, bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
    uint16_t idVendor, idProduct, bcdDevice;
    uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};
struct fake_bus;
// The client walks these records through raw pointers, so the order and size of the fields are a
// binary interface: a field added or moved here shifts whatever follows it. The fake fills in the
// links, filename, bus, descriptor and devnum; the rest stays zero from calloc.
struct fake_device {
    fake_device *next, *prev;
    char filename[kPath];
    fake_bus* bus;
    fake_device_descriptor descriptor;
    void* config;
    void* dev;
    uint8_t devnum;
    unsigned char num_children;
    fake_device** children;
};
// Laid out for the client like fake_device. The devices field is the head of a doubly linked list
// that usb_find_devices extends and freeRecord shortens; root_dev stays null.
struct fake_bus {
    fake_bus *next, *prev;
    char dirname[kPath];
    fake_device* devices;
    uint32_t location;
    fake_device* root_dev;
};
// Holds the device's id and not its address, so that a handle still open after fakeusb_reset finds
// no device and gets kENODEV, where a pointer would dangle.
struct fake_handle {
    int dev;
};

// Buses are numbered from 1 to this value for callers, and bus b is busses[b - 1]; fakeusb_plug
// clamps the number so that the index stays in range.
constexpr int kMaxBus = 8;
// Failures are returned as negated Linux errno values, as libusb 0.1 does there. Two more appear
// as literals below: -22 is EINVAL and -32 is EPIPE, the answer of a stalled control pipe.
constexpr int kENODEV = -19;
constexpr int kETIMEDOUT = -110;
constexpr int kEIO = -5;

// The content has one of four sources, which fileBytes tries in this order: a host file, a
// borrowed buffer, the copied data, or the computed pattern. addFile sets just one of them.
struct File {
    std::string name, kind;
    fakeusb_time start{}, end{};
    std::string hostPath;
    std::vector<uint8_t> data;
    // Borrowed memory: the caller's buffer must stay valid and unchanged in place for as long as
    // the file can be downloaded.
    const uint8_t* ref = nullptr;
    bool pattern = false;
    int64_t size = 0;    // the bytes it holds, as its frames tell
    int64_t listed = -1;  // the size its listing gives, when the recorder lies about it
    int64_t cutAt = -1;   // every download of it ends once this many bytes went out
    uint64_t serial = 0;  // rises in the order the files were added, which is their order
    // Only a negative value means that the listing tells the truth. With size 1000, listed -1
    // gives 1000, while listed 0 gives 0.
    int64_t Listed() const { return listed >= 0 ? listed : size; }
};

// Lets skip operations pass, then fails count of them, then lets the rest pass again. With skip 2
// and count 1 the third operation fails and the fourth succeeds.
struct Failure {
    int skip = 0, count = 0;
};

// The process ends (SIGKILL) as a command of this code that names this file reaches the
// recorder: before the recorder acts on it, or after.
struct Kill {
    int code = 0;
    std::string name;
    bool after = false;
    // This text is both what killAt writes to the events file and what loadSetupFile looks for
    // there, so the two runs must format it alike. Code 0x5B, name A.MP4 and after set give
    // "killed 5B A.MP4 after".
    std::string Line() const {
        char b[16];
        std::snprintf(b, sizeof b, "%X", code);
        return std::string("killed ") + b + " " + name + (after ? " after" : " before");
    }
};

// The whole state of one simulated recorder or camera. It is owned by the devices map and must be
// read and changed under the lock. The part that survives a replug (files, settings, scripts) and
// the part that does not (session, download, queued transfers) are told apart in replug.
struct Device {
    int id = 0;
    int bus = 1;
    uint16_t vendor = 0, product = 0;
    bool plugged = true;
    // Non-null while the bus lists the device. It follows plugged only at the next
    // usb_find_devices, so a pulled device keeps its record until then, as a client that has not
    // rescanned expects.
    fake_device* record = nullptr;
    int openHandles = 0;

    std::string user = "admin", password = "123456";
    int session = 0;  // 0: not logged in
    int nextSession = 4660;
    std::map<std::string, std::string> params;
    std::deque<File> files;  // a deque: deleting the first file costs no more than any other
    std::map<std::string, std::set<uint64_t>> byName;  // the serials of the files of each name
    uint64_t nextSerial = 1;
    std::vector<uint64_t> found;  // serials of the files of the last search, in listing order
    // Index into found of the next entry to list; a new search sets it back to 0.
    size_t cursor = 0;
    int nextTicket = 7;

    // Per command code (a request's 8-bit bRequest): kept in place, not looked up, and the
    // reply's text reuses its room, so that a command costs the fake about what it costs a
    // recorder's firmware: little beside the bytes.
    std::u16string pending[256];   // reply
    // How many reads of this command's reply still get "ret=processing". Each accepted command
    // reloads it from processingScript, which itself is not used up.
    int processingLeft[256] = {};
    int processingScript[256] = {};
    // Replies that take the place of the model's, one per command. A command answered from here
    // leaves the modelled state alone: a scripted login reply, for example, opens no session.
    std::deque<std::string> scripted[256];
    std::string text;  // the last command's text
    Failure failures[FAKEUSB_OP_COUNT];
    // A countdown per operation: 1 pulls the device at the next operation of that kind, 0 means
    // that nothing is armed.
    int unplugAt[FAKEUSB_OP_COUNT] = {};
    int opCount[FAKEUSB_OP_COUNT] = {};

    // One element is one bulk transfer. These go out before download data, and the JY camera's
    // answers are queued here too.
    std::deque<std::vector<uint8_t>> raw;
    bool rawOnly = false;
    bool downloading = false;
    uint64_t dlSerial = 0;  // the file of the download: a position would move with a delete before it
    size_t dlAt = 0;        // where it was last found
    int64_t dlOffset = 0;
    int dlFrame = 0;
    // Set when the last frame filled the caller's buffer exactly, so that the reader cannot tell
    // from a short transfer that the file has ended and is owed an empty one.
    bool zlpDue = false;
    // Closing empty transfers of files sent whole that nobody read: they stay on the endpoint
    // and come before anything sent after them, as on a real recorder.
    int closingUnread = 0;

    std::vector<std::string> upgradeReplies;
    size_t upgradeIndex = 0;
    std::vector<uint8_t> written;
    int bulkWrites = 0;
    int resetResult = 0;
    std::map<std::string, int> counters;
    std::vector<fakeusb_request> requests;
    bool keepRequests = true;
    int stallAfter = -1;  // bulk reads before the stall, -1: none
    std::string unplugFile;   // pulled out once this many bytes of this file went out
    int64_t unplugOffset = -1;
    int paceMs = 0;  // each piece of a download takes at least this long
    std::vector<Kill> kills;
    std::pair<fakeusb_command_fn, void*> watchers[256] = {};  // per command code

    // legacy camera
    int family = FAKEUSB_FAMILY_NONE;
    std::string code = "123456";
    std::string tclField = "000000";
    std::vector<uint8_t> cameraId;
    int replyCap = -1;
    // Runs in step with rawStalls: the two are pushed, popped and cleared together, and an entry
    // of one belongs to the entry at the same place in the other.
    std::deque<std::vector<uint8_t>> rawReplies;  // answered before the model; empty + stall flag
    std::deque<bool> rawStalls;
    bool hasReply = false;
    std::vector<uint8_t> reply;
    // What the host last sent to a legacy camera, by the kind of setting: "time", "init",
    // "password" or "id". A key exists only once such a request was accepted.
    std::map<std::string, std::vector<uint8_t>> given;
    std::vector<uint8_t> idCode, info;
    int width = 0, height = 0, energy = 0;
    int statusOverride = 0;
};

// Not recursive: code that holds it must not call a fakeusb_ or usb_ function that locks. That is
// why loadSetupFile runs without it and takes it only where it touches a Device directly.
std::mutex lock;
// Ordered by id, which is the order of plugging, so devices found in the same scan join their bus
// lists in that order.
std::map<int, std::unique_ptr<Device>> devices;
int nextId = 1;
int nextDevnum = 1;
int scans = 0;
fake_bus busses[kMaxBus];
fake_bus* busList = nullptr;
bool bussesBuilt = false;

Device* find(int id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.get();
}

// UTF-16LE on the wire, UTF-8 here: the fake's own coders.
void fromWireInto(const uint8_t* p, size_t bytes, std::string& out) {
    out.clear();
    // Stepping by whole 16-bit units drops an odd last byte instead of reading past the buffer.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint32_t c = p[i] | (p[i + 1] << 8);
        if (c == 0) break;
        // Joins a surrogate pair when the second half is still inside the buffer. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step of i skips the second half.
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes) {
            uint32_t lo = p[i + 2] | (p[i + 3] << 8);
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two-byte form for codes from 0x80 to 0x7FF: 0xE9 becomes C3 A9, as 0xE9 >> 6 is 3
            // and the low six bits are 0x29.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

std::string fromWire(const uint8_t* p, size_t bytes) {
    std::string out;
    fromWireInto(p, bytes, out);
    return out;
}

void toWideInto(const std::string& s, std::u16string& out) {
    out.clear();
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        uint32_t cp;
        int n;
        // The top bits of the lead byte give both the length of the sequence and the bits it
        // contributes itself: C3 >> 5 is 6, so two bytes with 3 as the first bits.
        if (c < 0x80) cp = c, n = 1;
        else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
        else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
        else cp = c & 0x07, n = 4;
        // The test against the string's size ends a sequence that was cut short, so the loop never
        // reads behind the last character.
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            // The reverse of the joining in fromWireInto: 0x1F600 less 0x10000 is 0xF600, whose
            // upper ten bits give D83D and whose lower ten give DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
}

std::u16string toWide(const std::string& s) {
    std::u16string out;
    toWideInto(s, out);
    return out;
}

// Written byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p. The value 0x12345678 is stored as 78 56 34 12.
void le32(uint8_t* p, uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = (v >> 24) & 0xFF;
}
void le64(uint8_t* p, uint64_t v) {
    le32(p, static_cast<uint32_t>(v));
    le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Builds a frame of a 32-byte head, n data bytes and an 8-byte tail, and returns n + 40; out must
// have room for that. The length stands in both head and tail, so a reader can check one against
// the other. The frame number is kept to 16 bits and starts again at 0 after 65535.
int encodeFrame(uint8_t* out, int64_t total, int64_t offset, int frameNumber, const uint8_t* data, int n) {
    const uint32_t length = static_cast<uint32_t>(n) + 40;
    out[0] = 'U', out[1] = 'S', out[2] = 'B', out[3] = 'D';
    le32(out + 4, length);
    le64(out + 8, static_cast<uint64_t>(total));
    le64(out + 16, static_cast<uint64_t>(offset));
    out[24] = frameNumber & 0xFF;
    out[25] = (frameNumber >> 8) & 0xFF;
    std::memset(out + 26, 0, 6);
    // bulkRead has already placed the data at out + 32. That case is left out here because memcpy
    // must not be given overlapping ranges.
    if (n > 0 && data != out + 32) std::memcpy(out + 32, data, static_cast<size_t>(n));
    out[32 + n] = 'u', out[33 + n] = 's', out[34 + n] = 'b', out[35 + n] = 'd';
    le32(out + 36 + n, length);
    return n + 40;
}

// Draws the next operation of a kind: false when it is to fail (or the device is gone).
bool allow(Device& d, int op) {
    // Counted before anything can fail, so fakeusb_op_count includes the attempts that were
    // refused.
    d.opCount[op]++;
    // The countdown comes before the plugged test, so the operation that reaches zero is itself
    // the first to fail. With unplugAt at 3, two operations pass and the third finds the device
    // gone.
    if (d.unplugAt[op] > 0 && --d.unplugAt[op] == 0) d.plugged = false;
    if (!d.plugged) return false;
    Failure& f = d.failures[op];
    if (f.skip > 0) {
        --f.skip;
        return true;
    }
    if (f.count > 0) {
        --f.count;
        return false;
    }
    return true;
}

std::string fmtTime(const fakeusb_time& t) {
    char b[64];
    std::snprintf(b, sizeof b, "%d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return b;
}

bool parseStamp(const std::string& s, fakeusb_time& t) {
    return std::sscanf(s.c_str(), "%d/%d/%d %d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second) == 6;
}

// Puts the fields side by side as decimal digits so that stamps compare as numbers: 2016/03/01
// 08:30:00 becomes 20160301083000. The LL makes the sum 64 bits wide, which that value needs. The
// order holds because the fields after the year are below 100.
long long stampKey(const fakeusb_time& t) {
    return ((((t.year * 100LL + t.month) * 100 + t.day) * 100 + t.hour) * 100 + t.minute) * 100 + t.second;
}

// Gives the text behind the first occurrence of key, and an empty string when key is missing,
// which callers then reject as a stamp or fail to find as a name.
std::string after(const std::string& text, const std::string& key) {
    size_t p = text.find(key);
    return p == std::string::npos ? std::string() : text.substr(p + key.size());
}

// Position of the first file of that name, or -1. A name's lowest serial is its first file; the
// files keep their serials' order, so its position is found by bisection: a camera of many files
// answers as fast as one of few.
long positionOf(const Device& d, uint64_t serial) {
    // Relies on the deque being sorted by serial: addFile appends rising serials and deletes keep
    // the order. With serials 1, 3 and 4, a search for 2 stops at 3, which differs, and gives -1.
    const auto at = std::lower_bound(d.files.begin(), d.files.end(), serial,
                                     [](const File& f, uint64_t s) { return f.serial < s; });
    return at != d.files.end() && at->serial == serial ? static_cast<long>(at - d.files.begin()) : -1;
}

long firstNamed(const Device& d, const std::string& name) {
    const auto named = d.byName.find(name);
    // A name whose last file was deleted keeps its entry with an empty set, so both cases have to
    // be tested before the set's first element is read.
    if (named == d.byName.end() || named->second.empty()) return -1;
    return positionOf(d, *named->second.begin());
}

// Carries out a command on the device's state and returns the reply as text. The error numbers
// used here are 2 for an unknown file, 3 for the session, 4 for arguments that do not fit, 5 for a
// wrong account, 6 for the end of the listing, 7 for an unknown parameter and 9 for an unknown
// command.
std::string model(Device& d, int code, int value, const std::string& text) {
    // Login is the one command that needs no session. For the others the request's value must
    // carry the number from the login reply; value 0 does not pass for "not logged in", since a
    // session of 0 is refused first.
    if (code != 0x55 && (d.session == 0 || value != d.session)) return "ret=error,errcode=3";
    switch (code) {
    case 0x55: {
        size_t comma = text.find(",pwd=");
        if (text.rfind("user=", 0) != 0 || comma == std::string::npos) return "ret=error,errcode=4";
        // Both "user=" and ",pwd=" are five characters long. In "user=admin,pwd=123456" the comma
        // is at 10, so the name is the 5 characters from 5 and the password starts at 15.
        if (text.substr(5, comma - 5) != d.user || text.substr(comma + 5) != d.password) return "ret=error,errcode=5";
        // A second login takes the next number, and requests that still carry the earlier one then
        // get error 3.
        d.session = d.nextSession++;
        return "ret=ok,session=" + std::to_string(d.session);
    }
    case 0x56:
        d.session = 0;
        d.counters["logout"]++;
        return "ret=ok";
    case 0x57: {
        // "type=K, start_time=Y/M/D h:m:s, end_time=Y/M/D h:m:s"
        std::string kind = text.substr(0, text.find(','));
        kind = after(kind, "type=");
        fakeusb_time from{}, to{};
        std::string s = after(text, "start_time="), e = after(text, "end_time=");
        // The start stamp is cut at its comma, while the end stamp runs to the end of the text. A
        // missing or incomplete stamp refuses the search before the previous result is cleared.
        if (!parseStamp(s.substr(0, s.find(',')), from) || !parseStamp(e, to)) return "ret=error,errcode=4";
        d.found.clear();
        for (size_t i = 0; i < d.files.size(); ++i) {
            const File& f = d.files[i];
            if (kind != "all" && kind != f.kind) continue;
            // Both limits are inclusive, and it is the start of a recording alone that decides;
            // one that starts inside the range and ends after it is found.
            if (stampKey(f.start) < stampKey(from) || stampKey(f.start) > stampKey(to)) continue;
            d.found.push_back(f.serial);
        }
        d.cursor = 0;
        return "ret=ok,filenum=" + std::to_string(d.found.size());
    }
    case 0x58: {
        if (text != "filenum=1") return "ret=error,errcode=4";
        // Files deleted since the search are no longer listed.
        long at = -1;
        while (d.cursor < d.found.size() && (at = positionOf(d, d.found[d.cursor])) < 0) ++d.cursor;
        // The cursor has run past the last entry that still exists. An empty search ends here at
        // the first request as well.
        if (at < 0) return "ret=error,errcode=6";
        ++d.cursor;
        const File& f = d.files[static_cast<size_t>(at)];
        return "ret=ok,{" + f.name + " " + std::to_string(f.Listed()) + " " + f.kind + " " + fmtTime(f.start) + " " +
               fmtTime(f.end) + "}";
    }
    case 0x59: {
        size_t at = text.rfind(",offset=");
        if (text.rfind("filename=", 0) != 0 || at == std::string::npos) return "ret=error,errcode=4";
        // The name lies between "filename=" (9 characters) and the last ",offset=" (8 characters),
        // so a name may itself contain that text. In "filename=A.MP4,offset=16344" the mark is at
        // 14, giving the 5 characters A.MP4 and the offset behind position 22.
        std::string name = text.substr(9, at - 9);
        long long offset = std::atoll(text.c_str() + at + 8);
        const long named = firstNamed(d, name);
        if (named < 0) return "ret=error,errcode=2";
        const size_t i = static_cast<size_t>(named);
        // An offset equal to the size is accepted: no frame follows, and the bulk reads time out.
        if (offset < 0 || offset > d.files[i].size) return "ret=error,errcode=4";
        d.downloading = true;
        d.dlSerial = d.files[i].serial;
        d.dlAt = i;
        d.dlOffset = offset;
        d.dlFrame = 0;
        // An empty closing transfer the host never read is still owed when a new download starts.
        // It moves to closingUnread, as 1 or 0, before the flag is cleared, and so comes out ahead
        // of the new file's first frame.
        d.closingUnread += d.zlpDue;
        d.zlpDue = false;
        return "ret=ok,dl_ticket_no=" + std::to_string(d.nextTicket++);
    }
    case 0x5B: {
        std::string name = after(text, "filenames=");
        const long named = firstNamed(d, name);
        if (named < 0) return "ret=error,errcode=2";
        const size_t i = static_cast<size_t>(named);
        // The serial has to leave byName as well, and before the file goes, since it is read from
        // the file. Left behind, it would stay the name's lowest serial, and firstNamed would
        // report -1 even when another file of that name remains.
        d.byName[name].erase(d.files[i].serial);
        d.files.erase(d.files.begin() + named);
        noteDeleted(name);
        // The listing of the last search stays, without the deleted file: it names files by
        // serial, so that a delete costs no more on a camera of many files than of few.
        return "ret=ok";
    }
    case 0x5C:
        // Starts an upgrade afresh: the bytes and the count of bulk writes seen from here on
        // belong to it, and the scripted upgrade replies begin again with the first.
        d.written.clear();
        d.bulkWrites = 0;
        d.upgradeIndex = 0;
        return "ret=ok";
    case 0x5E: {
        std::string key = after(text, "para=");
        auto it = d.params.find(key);
        if (it == d.params.end() && key == "allfsize") {
            // Unless set otherwise: what the stored files hold.
            long long sum = 0;
            for (const File& f : d.files) sum += f.Listed();
            return "ret=ok,allfsize=" + std::to_string(sum);
        }
        if (it == d.params.end()) return "ret=error,errcode=7";
        if (key == "time") return "ret=ok,time=" + it->second + " ";
        return "ret=ok," + key + "=" + it->second;
    }
    case 0x5F: {
        // Split at the first equals sign, so the value may contain more of them. A key not seen
        // before is added.
        size_t eq = text.find('=');
        if (eq == std::string::npos) return "ret=error,errcode=4";
        d.params[text.substr(0, eq)] = text.substr(eq + 1);
        return "ret=ok";
    }
    // Reboot here, like format and power-off below, is only counted: the files, the session and
    // the plug stay as they are, and a test reads the count through fakeusb_counter.
    case 0x60:
        d.counters["reboot"]++;
        return "ret=ok";
    case 0x61:
        d.counters["format"]++;
        return "ret=ok";
    case 0xB0:
        if (text != "t misc poweroff") return "ret=error,errcode=4";
        d.counters["shutdown"]++;
        return "ret=ok";
    default:
        return "ret=error,errcode=9";
    }
}

// Fills exactly n bytes. The caller must keep offset + n within the file's size, as bulkRead does,
// because the copies from memory have no check of their own.
void fileBytes(const File& f, int64_t offset, uint8_t* out, int n) {
    if (!f.hostPath.empty()) {
        int fd = open(f.hostPath.c_str(), O_RDONLY);
        ssize_t got = fd >= 0 ? pread(fd, out, static_cast<size_t>(n), offset) : -1;
        // A host file that is missing, or shorter than its stated size, yields zeros for the rest,
        // so the frame still carries the number of bytes its head announces. If 10 of 100 bytes
        // were read, the remaining 90 are cleared.
        if (got < n) std::memset(out + (got > 0 ? got : 0), 0, static_cast<size_t>(n - (got > 0 ? got : 0)));
        if (fd >= 0) close(fd);
    } else if (f.ref) {
        std::memcpy(out, f.ref + offset, static_cast<size_t>(n));
    } else if (!f.pattern) {
        std::memcpy(out, f.data.data() + offset, static_cast<size_t>(n));
    } else {
        for (int i = 0; i < n; ++i) out[i] = fakeusb_pattern_byte(offset + i);
    }
}

// Reads the handle's memory, so a handle must not be passed here once usb_close has deleted it.
Device* byHandle(void* h) {
    if (!h) return nullptr;
    return find(static_cast<fake_handle*>(h)->dev);
}

// Unlinks the record from its bus and frees it. Pointers the client kept to it are invalid
// afterwards, so this belongs to the scan that reports the change and to the full reset.
void freeRecord(Device& d) {
    if (!d.record) return;
    fake_device* r = d.record;
    // A record without a predecessor is the first of its bus, so the head of the list has to move
    // instead of a neighbour's link.
    if (r->prev) r->prev->next = r->next;
    else if (r->bus) r->bus->devices = r->next;
    if (r->next) r->next->prev = r->prev;
    std::free(r);
    d.record = nullptr;
}


// ------------------------------------------------------------------------------ legacy cameras

uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

std::vector<uint8_t> words(uint32_t a, uint32_t b, uint32_t c) {
    std::vector<uint8_t> v(12);
    le32(v.data(), a);
    le32(v.data() + 4, b);
    le32(v.data() + 8, c);
    return v;
}

// The acknowledgement each family's camera sends for an accepted code.
std::vector<uint8_t> ackOf(int family) {
    // The families with a head table have their own words; the TCL camera's login takes the
    // default ones.
    switch (family) {
    case FAKEUSB_FAMILY_OLDER: return words(0x4B4F0166, 6, 0x9900);
    case FAKEUSB_FAMILY_BFTD: return words(0x4B4F0153, 6, 0x6500);
    case FAKEUSB_FAMILY_MD: return words(0x4B4F0154, 6, 0x6600);
    default: return words(0x4B4F012D, 6, 0);
    }
}

std::string codeBytes(const Device& d) {
    // The request carries the code in a field of exactly six bytes, so a shorter code is filled
    // with zero bytes and a longer one cut: "1234" compares as those four digits and two zeros.
    std::string c = d.code.substr(0, 6);
    c.resize(6, '\0');
    return c;
}

// Heads of the binary families: login, set time, set password, get ID, set ID, disk mode.
struct Head {
    int op;  // 0 login, 1 time, 2 password, 3 get id, 4 set id, 5 disk
    uint32_t w0, w1, w2;
};
// Only the first of the three tables has operations 2 and 4. On the other two families a request
// to set the password or the id matches no head and so gets no reply. The tables are built on
// first use and live to the end of the program.
const std::vector<Head>& headsOf(int family) {
    static const std::vector<Head> older = {{0, 0x166, 6, 0x9900},          {1, 0x366, 36, 0x9901},
                                            {2, 0x460266, 6, 0x129918},     {3, 0x10766, 13, 0x9901},
                                            {4, 0x460566, 13, 0x129930},    {5, 0x466, 0, 0xFFE19980}};
    static const std::vector<Head> bftd = {{0, 0x153, 6, 0x6500}, {1, 0x353, 36, 0x6501}, {3, 0x10753, 13, 0x6501},
                                           {5, 0x50130453, 0, 0x5013655F}};
    static const std::vector<Head> md = {{0, 0x154, 6, 0x6600}, {1, 0x354, 36, 0x6600}, {3, 0x754, 14, 0x21966FC},
                                         {5, 0x454, 0, 0x6600}};
    static const std::vector<Head> none;
    switch (family) {
    case FAKEUSB_FAMILY_OLDER: return older;
    case FAKEUSB_FAMILY_BFTD: return bftd;
    case FAKEUSB_FAMILY_MD: return md;
    default: return none;
    }
}

// The reply to a request of the control pipe, or false for none (the read then stalls).
bool legacyModel(Device& d, const uint8_t* p, int n, std::vector<uint8_t>& out) {
    if (d.family == FAKEUSB_FAMILY_STANDARD) {
        // Request and reply share one shape of 104 bytes: the command at 0, the status at 4, the
        // access code at 6 and the payload from 12. Another length gets no reply at all, whereas a
        // wrong code or command is answered with a status.
        if (n != 104) return false;
        uint32_t command = rd32(p);
        std::string code(reinterpret_cast<const char*>(p + 6), 6);
        out.assign(104, 0);
        le32(out.data(), command);
        uint16_t status = 1;
        // Commands 1 and 2 pass without the access code; 3 to 8 need it. As this is one chain of
        // branches, a request that is refused here changes nothing and returns no data.
        if (command >= 3 && command <= 8 && code != codeBytes(d)) status = 4;  // wrong access code
        else if (command < 1 || command > 8) status = 2;
        else if (command == 1) d.given["init"].assign(p + 12, p + 17);
        else if (command == 2) std::memcpy(out.data() + 12, d.idCode.data(), d.idCode.size() < 5 ? d.idCode.size() : 5);
        else if (command == 3) std::memcpy(out.data() + 12, d.info.data(), d.info.size() < 89 ? d.info.size() : 89);
        else if (command == 4) d.info.assign(p + 12, p + 12 + 89);
        else if (command == 5) d.given["time"].assign(p + 12, p + 26);
        else if (command == 6) d.counters["udisk"]++;
        else if (command == 7) {
            out[12] = d.width & 0xFF, out[13] = (d.width >> 8) & 0xFF;
            out[14] = d.height & 0xFF, out[15] = (d.height >> 8) & 0xFF;
        } else if (command == 8) {
            out[12] = d.energy & 0xFF, out[13] = (d.energy >> 8) & 0xFF;
        }
        // Applied after the command was carried out, so a forced error status can go with a
        // setting that was taken all the same.
        if (d.statusOverride) status = static_cast<uint16_t>(d.statusOverride);
        out[4] = status & 0xFF;
        out[5] = status >> 8;
        return true;
    }
    if (d.family == FAKEUSB_FAMILY_TCL) {
        std::string field = d.tclField.substr(0, 6);
        if (n == 18 && p[0] == 0x2D) {
            if (std::string(reinterpret_cast<const char*>(p + 1), 6) != field || p[7] != 0) return false;
            for (int i = 8; i < 12; ++i)
                if (p[i]) return false;
            // A wrong access code is answered with different words, while a malformed login
            // returns false above and makes the read stall; a client meets two distinct failures.
            out = std::string(reinterpret_cast<const char*>(p + 12), 6) == codeBytes(d) ? ackOf(d.family)
                                                                                          : words(0x4C494146, 0, 0);
            return true;
        }
        if (n == 18 && p[0] == 0x36) {
            d.given["time"].assign(p, p + 18);
            out = words(0x36, 0, 0);
            return true;
        }
        if (n == 18 && p[0] == 0x7D) {
            out.assign(25, 0);
            out[0] = 0x7D;
            out[1] = 0x01;
            std::memcpy(out.data() + 2, d.cameraId.data(), d.cameraId.size() < 7 ? d.cameraId.size() : 7);
            return true;
        }
        if (n == 12 && p[0] == 0x32 && std::string(reinterpret_cast<const char*>(p + 1), 6) == field) {
            d.counters["udisk"]++;
            out = words(0x32, 0, 0);
            return true;
        }
        return false;
    }
    // The three words of the head are read next, so anything shorter than 12 bytes is turned away
    // first.
    if (n < 12) return false;
    uint32_t w0 = rd32(p), w1 = rd32(p + 4), w2 = rd32(p + 8);
    for (const Head& h : headsOf(d.family)) {
        if (h.w0 != w0 || h.w1 != w1 || h.w2 != w2) continue;
        switch (h.op) {
        case 0:
            // The head decides the operation and the length is checked after it: a known head on a
            // request of the wrong length gets no reply.
            if (n != 18) return false;
            out = std::string(reinterpret_cast<const char*>(p + 12), 6) == codeBytes(d) ? ackOf(d.family)
                                                                                          : words(0x4C494146, 0, 0);
            return true;
        case 1:
            if (n != 48) return false;
            d.given["time"].assign(p + 12, p + 48);
            break;
        case 2:
            if (n != 48) return false;
            d.given["password"].assign(p + 12, p + 18);
            break;
        case 3:
            if (n != 12) return false;
            // The reply repeats the request's first word with its top bit set, so 0x10766 returns
            // as 0x80010766, and gives the id's length in the second. The id follows from byte 12,
            // and the whole is padded or cut to 25 bytes, which leaves room for 13 of the id.
            out = words(w0 | 0x80000000u, static_cast<uint32_t>(d.cameraId.size()), w2);
            out.insert(out.end(), d.cameraId.begin(), d.cameraId.end());
            out.resize(25, 0);
            return true;
        case 4:
            d.given["id"].assign(p + 12, p + n);
            // The new id is what later get-id requests return; the copy in given records that the
            // host has set it.
            d.cameraId.assign(p + 12, p + n);
            break;
        case 5:
            if (n != 12) return false;
            d.counters["udisk"]++;
            break;
        }
        // The common acknowledgement of the operations that leave the switch by break: time,
        // password, set id and disk mode.
        out = words(w0 | 0x80000000u, 0, w2);
        return true;
    }
    return false;
}

// JY cameras take bulk blocks; each 32-byte block is answered with 12 bytes.
void jyWrite(Device& d, const uint8_t* p, int n) {
    static const uint8_t head[16] = {0x45, 0x3A, 0x02, 0x67, 0x23, 0x01, 0x00, 0x00,
                                     0x20, 0x00, 0x00, 0x00, 0xBA, 0xC5, 0xFD, 0x98};
    // The second half of a block must be exactly this head. Otherwise the block is dropped without
    // an answer, and the host's next bulk read finds nothing from it.
    if (n != 32 || std::memcmp(p + 16, head, 16) != 0) return;
    if (p[0] == 0x36 && p[15] == 0x0A) d.given["time"].assign(p + 1, p + 15);
    if (p[0] == 0x4E && p[1] == 0x20 && p[15] == 0x30) d.counters["udisk"]++;
    // Queued whether or not the first half was one of the two known requests. The next bulk read
    // takes the answer from raw.
    d.raw.emplace_back(words(0x4B4F, 0, 0));
}


// A program started from a test (not linked to this library's control calls) gets its
// recorders from the file named by FAKEUSB_SETUP, one command a line:
//   plug BUS VENDOR PRODUCT            (hex ids; the following lines apply to this device)
//   account USER PASSWORD
//   param KEY VALUE...
//   file NAME KIND YYYY MM DD hh mm ss HOSTPATH [SECONDS]   (its length; none: it ends as it starts)
//   unplug NAME BYTES                  (pulled out once BYTES of that file went out)
//   pace MS                            (each piece of a download takes MS milliseconds)
//   list NAME BYTES                    (the listing gives that size; the frames carry what the file holds)
//   cut NAME BYTES                     (every download of that file stops after BYTES of it)
//   kill CODE NAME before|after        (SIGKILL as the command of hex CODE naming NAME reaches the
//                                       recorder, before or after it acts; once: the event
//                                       "killed CODE NAME before|after" keeps later starts from it)
// Each file the program deletes is appended as a line to the file named by FAKEUSB_DELETED;
// a later start leaves those files out.
void appendLine(const char* variable, const std::string& line) {
    const char* path = std::getenv(variable);
    if (!path || !*path) return;
    // Opened and closed for each line, so the line has left the process's buffers even when
    // SIGKILL follows at once, as it does in killAt.
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void noteDeleted(const std::string& name) { appendLine("FAKEUSB_DELETED", name); }

void noteEvent(const std::string& what);

// The command's text names the file exactly: "filenames=NAME", or "filename=NAME," and more.
bool names(const std::string& text, const std::string& name) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || text.compare(eq + 1, name.size(), name) != 0) return false;
    const size_t end = eq + 1 + name.size();
    // The name must end where the text ends or a comma follows; without this, A.MP would match a
    // command that names A.MP4.
    return end == text.size() || text[end] == ',';
}

// Each kill happens once: the line it leaves among the events keeps a later start from it.
void killAt(Device& d, int code, const std::string& text, bool after) {
    for (const Kill& k : d.kills)
        if (k.code == code && k.after == after && names(text, k.name)) {
            // Written before the signal is raised, because nothing of this process runs
            // afterwards. In the other order the next start would find no record and be killed
            // again.
            noteEvent(k.Line());
            raise(SIGKILL);
        }
}

// A recording's end from its start and length, across minutes, hours and days.
fakeusb_time later(const fakeusb_time& start, int seconds) {
    std::tm tm{};
    tm.tm_year = start.year - 1900;
    tm.tm_mon = start.month - 1;
    tm.tm_mday = start.day;
    tm.tm_hour = start.hour;
    tm.tm_min = start.minute;
    tm.tm_sec = start.second;
    // timegm reads the fields as UTC, so no change to or from summer time can move the end. A
    // negative length counts as 0. For example 2016/12/31 23:59:50 plus 20 seconds gives
    // 2017/01/01 00:00:10.
    const std::time_t at = timegm(&tm) + std::max(0, seconds);
    std::tm out{};
    gmtime_r(&at, &out);
    return fakeusb_time{out.tm_year + 1900, out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec};
}

// What happened to the plug, for a test outside the process: lines "unplugged NAME OFFSET",
// "gone" (the bus no longer lists it) and "plugged", appended to the file named by FAKEUSB_EVENTS.
void noteEvent(const std::string& what) { appendLine("FAKEUSB_EVENTS", what); }

// Back in the socket with the state the recorder keeps (its files and settings); the
// connection's state starts afresh.
void replug(Device& d) {
    // The record is left to usb_find_devices. If the device was pulled and put back between two
    // scans, its old record is still there and the scan reports no change.
    d.plugged = true;
    d.session = 0;
    d.downloading = false;
    d.zlpDue = false;
    d.closingUnread = 0;
    d.raw.clear();
    noteEvent("plugged");
}

// Commands a test outside the process appends to the file named by FAKEUSB_CONTROL, taken at
// the next bus scan: "plug" puts every pulled device back.
void readControl() {
    // The position behind the last line taken, kept from scan to scan, so that a command in the
    // growing file is carried out once.
    static long done = 0;
    const char* path = std::getenv("FAKEUSB_CONTROL");
    if (!path || !*path) return;
    FILE* f = std::fopen(path, "r");
    if (!f) return;
    std::fseek(f, done, SEEK_SET);
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (!std::strchr(line, '\n')) break;  // a line still being written
        // Moved on only after a complete line. A line without its newline is read again from its
        // start at the next scan.
        done = std::ftell(f);
        line[std::strcspn(line, "\r\n")] = 0;
        if (!std::strcmp(line, "plug"))
            for (auto& [id, d] : devices)
                if (!d->plugged) replug(*d);
    }
    std::fclose(f);
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------------------ libusb 0.1

static void loadSetupFile();

// Must be called without the lock, because loading the setup calls fakeusb_ functions that take
// it.
FAKE_EXPORT void usb_init(void) { loadSetupFile(); }
FAKE_EXPORT void usb_set_debug(int) {}

FAKE_EXPORT int usb_find_busses(void) {
    std::lock_guard<std::mutex> g(lock);
    // The buses never change once built, so later calls report no news. Building them again would
    // clear the list heads and lose the records linked there.
    if (bussesBuilt) return 0;
    for (int i = 0; i < kMaxBus; ++i) {
        std::memset(&busses[i], 0, sizeof busses[i]);
        std::snprintf(busses[i].dirname, sizeof busses[i].dirname, "%03d", i + 1);
        busses[i].location = static_cast<uint32_t>(i + 1);
        busses[i].next = i + 1 < kMaxBus ? &busses[i + 1] : nullptr;
        busses[i].prev = i > 0 ? &busses[i - 1] : nullptr;
    }
    busList = &busses[0];
    bussesBuilt = true;
    return kMaxBus;
}

// Brings the bus lists into line with the plugged flags and returns how many devices came or went.
// This is the one place where a record is created, so a device plugged or put back stays unseen
// until the client scans.
FAKE_EXPORT int usb_find_devices(void) {
    std::lock_guard<std::mutex> g(lock);
    ++scans;
    if (!bussesBuilt) return 0;
    // Taken before the loop so that a device put back by a "plug" line already appears in this
    // scan.
    readControl();
    int changes = 0;
    for (auto& [id, dp] : devices) {
        Device& d = *dp;
        if (!d.plugged && d.record) {
            freeRecord(d);
            noteEvent("gone");
            ++changes;
        } else if (d.plugged && !d.record) {
            auto* r = static_cast<fake_device*>(std::calloc(1, sizeof(fake_device)));
            std::snprintf(r->filename, sizeof r->filename, "%03d", nextDevnum);
            // Taken from a counter that a replug does not set back, so a device that left the bus
            // and returned is listed under a new number.
            r->devnum = static_cast<uint8_t>(nextDevnum++);
            r->bus = &busses[d.bus - 1];
            r->descriptor.bLength = 18;
            r->descriptor.bDescriptorType = 1;
            r->descriptor.bcdUSB = 0x0200;
            r->descriptor.idVendor = d.vendor;
            r->descriptor.idProduct = d.product;
            r->descriptor.bNumConfigurations = 1;
            // append to the bus list
            fake_device** tail = &r->bus->devices;
            fake_device* prev = nullptr;
            // Walks to the null link at the end of the list; tail then points at the link to fill,
            // be it the bus's head or the last record's next.
            while (*tail) {
                prev = *tail;
                tail = &(*tail)->next;
            }
            r->prev = prev;
            *tail = r;
            d.record = r;
            ++changes;
        }
    }
    return changes;
}

FAKE_EXPORT void* usb_get_busses(void) {
    std::lock_guard<std::mutex> g(lock);
    return busList;
}

FAKE_EXPORT void* usb_open(void* record) {
    std::lock_guard<std::mutex> g(lock);
    // The pointer is only compared and not followed, so a record freed by an earlier scan simply
    // matches no device. A device that is pulled but still listed is found here and then refused
    // by allow.
    for (auto& [id, dp] : devices)
        if (dp->record == record) {
            if (!allow(*dp, FAKEUSB_OP_OPEN)) return nullptr;
            dp->openHandles++;
            return new fake_handle{id};
        }
    return nullptr;
}

FAKE_EXPORT int usb_close(void* h) {
    std::lock_guard<std::mutex> g(lock);
    if (!h) return -22;
    if (Device* d = byHandle(h)) d->openHandles--;
    delete static_cast<fake_handle*>(h);
    return 0;
}

FAKE_EXPORT int usb_set_configuration(void* h, int configuration) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = byHandle(h);
    if (!d) return kENODEV;
    // allow may itself have pulled the device, so plugged is read after it: a device that is gone
    // gives kENODEV, a scripted failure of one still present gives kEIO. The control transfers,
    // bulk reads and reset tell the two apart in the same way.
    if (!allow(*d, FAKEUSB_OP_SET_CONFIG)) return d->plugged ? kEIO : kENODEV;
    return configuration == 1 ? 0 : -22;
}

FAKE_EXPORT int usb_claim_interface(void* h, int) { return byHandle(h) ? 0 : kENODEV; }
FAKE_EXPORT int usb_release_interface(void* h, int) { return byHandle(h) ? 0 : kENODEV; }
FAKE_EXPORT int usb_clear_halt(void* h, unsigned int) { return byHandle(h) ? 0 : kENODEV; }

FAKE_EXPORT int usb_control_msg(void* h, int requestType, int request, int value, int index, char* bytes, int size,
                                int timeout) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = byHandle(h);
    if (!d) return kENODEV;
    // Recorded before faults are drawn, so a request that is made to fail still shows in the log.
    // length keeps the true size even when the copied bytes are cut to the room in data.
    if (d->keepRequests) {
        fakeusb_request& rq = d->requests.emplace_back();
        rq.requestType = requestType;
        rq.request = request;
        rq.value = value;
        rq.index = index;
        rq.length = size;
        rq.timeout = timeout;
        if (requestType == 0x40 && bytes && size > 0)
            std::memcpy(rq.data, bytes, static_cast<size_t>(size) < sizeof rq.data ? static_cast<size_t>(size) : sizeof rq.data);
    }

    // The legacy cameras speak over this single pair of request and value. It has to be tested
    // first, since 0x55 is also the recorder's login command.
    if (d->product == 0x0001 && request == 0x55 && value == 0xAA) {
        if (requestType == 0x40) {
            if (!allow(*d, FAKEUSB_OP_CONTROL_OUT)) return d->plugged ? kEIO : kENODEV;
            // Replaces a reply that was not fetched. When the model has none, hasReply becomes
            // false and the next read stalls with -32; the write itself succeeds either way.
            d->hasReply = legacyModel(*d, reinterpret_cast<uint8_t*>(bytes), bytes ? size : 0, d->reply);
            return size;
        }
        if (requestType == 0xC0) {
            if (!allow(*d, FAKEUSB_OP_CONTROL_IN)) return d->plugged ? kEIO : kENODEV;
            if (!d->rawReplies.empty()) {
                std::vector<uint8_t> raw = std::move(d->rawReplies.front());
                const bool stall = d->rawStalls.front();
                d->rawReplies.pop_front();
                d->rawStalls.pop_front();
                // A raw reply stands in for the model's, so the model's is dropped too and cannot
                // turn up as the answer to a later read.
                d->hasReply = false;
                if (stall) return -32;
                int n = static_cast<int>(raw.size()) < size ? static_cast<int>(raw.size()) : size;
                if (n > 0) std::memcpy(bytes, raw.data(), static_cast<size_t>(n));
                return n;
            }
            if (!d->hasReply) return -32;
            // A reply can be read once; a second read without a new request stalls.
            d->hasReply = false;
            int n = static_cast<int>(d->reply.size());
            if (n > size) n = size;
            if (d->replyCap >= 0 && n > d->replyCap) n = d->replyCap;
            std::memcpy(bytes, d->reply.data(), static_cast<size_t>(n));
            return n;
        }
        return -32;
    }

    if (requestType == 0x40) {
        if (!allow(*d, FAKEUSB_OP_CONTROL_OUT)) return d->plugged ? kEIO : kENODEV;
        if (request == 0x5D) return 0;  // end of upgrade data: answered through the upgrade replies
        if (request < 0 || request > 0xFF) return -32;
        // The command is still carried out. The counter lets a test see that the client spoke to
        // the recorder in the middle of a download; 0x59 is left out because it starts a download
        // itself.
        if (d->downloading && request != 0x59) d->counters["command in transfer"]++;
        std::string& text = d->text;
        fromWireInto(reinterpret_cast<uint8_t*>(bytes), bytes && size > 0 ? static_cast<size_t>(size) : 0, text);
        std::string reply;
        killAt(*d, request, text, false);
        const auto& watcher = d->watchers[request];
        // Called before the reply is chosen, so the callback sees the command while the recorder
        // has not yet acted on it.
        if (watcher.first) watcher.first(d->id, text.c_str(), watcher.second);
        auto& q = d->scripted[request];
        if (!q.empty()) {
            reply = q.front();
            q.pop_front();
        } else {
            reply = model(*d, request, value, text);
        }
        killAt(*d, request, text, true);
        toWideInto(reply, d->pending[request]);
        // Set together with the new reply, so a configured delay applies afresh to each command of
        // this code.
        d->processingLeft[request] = d->processingScript[request];
        return size;
    }
    if (requestType == 0xC0 && request == 0xA0) {
        if (!allow(*d, FAKEUSB_OP_CONTROL_IN)) return d->plugged ? kEIO : kENODEV;
        static const std::u16string kProcessing = u"ret=processing";
        std::u16string upgrade;
        const std::u16string* reply = &upgrade;  // the reply stays where it is kept
        if (value == 0x5D) {
            if (!d->upgradeReplies.empty()) {
                // The replies are given in turn and the last one repeats: with three of them the
                // reads get 0, 1, 2, 2 and so on.
                size_t i = d->upgradeIndex < d->upgradeReplies.size() ? d->upgradeIndex++ : d->upgradeReplies.size() - 1;
                upgrade = toWide(d->upgradeReplies[i]);
            }
        } else if (value < 0 || value > 0xFF) {
            // no command of that code: an empty reply
        } else if (int& left = d->processingLeft[value]; left > 0) {
            --left;
            reply = &kProcessing;
        } else {
            // The reply stays in place after it was read, so asking again gives the same text
            // until the next command of this code replaces it.
            reply = &d->pending[value];
        }
        int n = 0;
        // Running to i equal to the size adds the closing zero unit, and the test on n keeps units
        // whole. "ret=ok" takes 14 bytes; a buffer of 7 receives three characters in 6 bytes and
        // no zero.
        for (size_t i = 0; i <= reply->size() && n + 1 < size; ++i) {
            char16_t c = i < reply->size() ? (*reply)[i] : 0;
            bytes[n++] = static_cast<char>(c & 0xFF);
            bytes[n++] = static_cast<char>(c >> 8);
        }
        return n;
    }
    return -32;  // EPIPE: a request the recorder does not know
}

static int bulkRead(void* h, int ep, char* bytes, int size, int& pace);

static bool stalled(void* h) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = byHandle(h);
    if (!d || d->stallAfter < 0 || !d->plugged) return false;
    // With stallAfter at 2, two reads go through and the third and later ones stall. A pulled
    // device is not held here, so that its reads report kENODEV at once.
    if (d->stallAfter > 0) {
        --d->stallAfter;
        return false;
    }
    d->counters["stalled"]++;
    return true;
}

FAKE_EXPORT int usb_bulk_read(void* h, int ep, char* bytes, int size, int timeout) {
    if (stalled(h)) {
        // The recorder sends nothing more: the transfer waits out its whole time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        return kETIMEDOUT;
    }
    // Filled in by bulkRead under the lock and used after it is released, so that the sleep does
    // not hold up other threads.
    int pace = 0;
    int r = bulkRead(h, ep, bytes, size, pace);
    if (r > 0 && pace > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace));
    // Nothing to send: the transfer times out, though sooner than a real one would.
    if (r == kETIMEDOUT) std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 200 ? timeout : 200));
    return r;
}

static int bulkRead(void* h, int ep, char* bytes, int size, int& pace) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = byHandle(h);
    if (!d) return kENODEV;
    pace = d->paceMs;
    if (!allow(*d, FAKEUSB_OP_BULK_READ)) return d->plugged ? kEIO : kENODEV;
    if (ep != 0x81) return -22;
    // The order on the endpoint is fixed: closing transfers left unread, then queued raw
    // transfers, then the download.
    if (d->closingUnread > 0) {
        --d->closingUnread;
        return 0;
    }
    if (!d->raw.empty()) {
        std::vector<uint8_t> t = std::move(d->raw.front());
        d->raw.pop_front();
        int n = static_cast<int>(t.size()) < size ? static_cast<int>(t.size()) : size;
        std::memcpy(bytes, t.data(), static_cast<size_t>(n));
        return n;
    }
    // With nothing queued and no download running, or with downloads held back, there is nothing
    // to send, which the caller turns into a time-out.
    if (d->rawOnly || !d->downloading) return kETIMEDOUT;
    // dlAt is only a remembered position, valid while the serial there still matches. If file 2 is
    // deleted while file 5 is being sent, the download continues from position 4.
    if (d->dlAt >= d->files.size() || d->files[d->dlAt].serial != d->dlSerial) {
        const long at = positionOf(*d, d->dlSerial);
        if (at < 0) {
            // Deleted while it was being sent: the transfer ends where it was.
            d->downloading = false;
            d->zlpDue = false;
            return 0;
        }
        d->dlAt = static_cast<size_t>(at);
    }
    const File& f = d->files[d->dlAt];
    // Tested between frames, so the plug goes at the first frame boundary at or behind the given
    // count. With full frames of 16344 data bytes and a limit of 20000, the read at 32688 finds
    // the device gone, and that is the offset in the event.
    if (d->unplugOffset >= 0 && f.name == d->unplugFile && d->dlOffset >= d->unplugOffset) {
        // Disarmed as it fires, so the same file can be downloaded in full after a replug.
        d->unplugOffset = -1;
        d->plugged = false;
        noteEvent("unplugged " + f.name + " " + std::to_string(d->dlOffset));
        return kENODEV;
    }
    // A recorder that stops sending part of the way through this file, every time.
    const int64_t end = f.cutAt >= 0 && f.cutAt < f.size ? f.cutAt : f.size;
    // An empty transfer ends a cut download. The frames sent before it still announced the full
    // size, so the client can tell that bytes are missing.
    if (d->dlOffset >= end && end < f.size) {
        d->downloading = false;
        return 0;
    }
    if (d->dlOffset < end) {
        // 16344 data bytes and the 40 of the frame make a transfer of 16384. A smaller buffer gets
        // less data, 472 bytes for one of 512; the buffer must be larger than 40 bytes for the
        // download to advance.
        int n = static_cast<int>(end - d->dlOffset < 16344 ? end - d->dlOffset : 16344);
        if (n + 40 > size) n = size - 40;
        uint8_t* out = reinterpret_cast<uint8_t*>(bytes);
        fileBytes(f, d->dlOffset, out + 32, n);  // the data goes straight into its place
        int len = encodeFrame(out, f.size, d->dlOffset, d->dlFrame++, out + 32, n);
        d->dlOffset += n;
        if (d->dlOffset >= f.size) {
            // A transfer shorter than the buffer ends the file by itself. A last frame of 16384
            // bytes into a buffer of 16384 does not, so the download stays open for one more read,
            // which returns 0.
            d->zlpDue = len == size;  // a full last transfer is closed by a zero-length one
            if (!d->zlpDue) d->downloading = false;
        }
        return len;
    }
    if (d->zlpDue) {
        d->zlpDue = false;
        d->downloading = false;
        return 0;
    }
    return kETIMEDOUT;
}

FAKE_EXPORT int usb_bulk_write(void* h, int ep, char* bytes, int size, int) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = byHandle(h);
    if (!d) return kENODEV;
    // Unlike the other operations, a scripted failure of a write shows as a time-out and not as
    // kEIO.
    if (!allow(*d, FAKEUSB_OP_BULK_WRITE)) return d->plugged ? kETIMEDOUT : kENODEV;
    if (ep != 0x01) return -22;
    // Collected across calls until command 0x5C clears it, so a test can compare the whole upgrade
    // image however the client divided it.
    d->written.insert(d->written.end(), bytes, bytes + size);
    d->bulkWrites++;
    if (d->family == FAKEUSB_FAMILY_JY) jyWrite(*d, reinterpret_cast<uint8_t*>(bytes), size);
    return size;
}

FAKE_EXPORT int usb_reset(void* h) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = byHandle(h);
    if (!d) return kENODEV;
    if (!allow(*d, FAKEUSB_OP_RESET)) return d->plugged ? kEIO : kENODEV;
    d->counters["reset"]++;
    return d->resetResult;
}

FAKE_EXPORT char* usb_strerror(void) {
    static char text[] = "fake usb error";
    return text;
}

FAKE_EXPORT void* usb_device(void* h) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = byHandle(h);
    // The same pointer the bus list holds, and null once a scan has noticed that the device is
    // gone.
    return d ? d->record : nullptr;
}

// ------------------------------------------------------------------------------ control API

// The lines of the file named by this variable.
static std::vector<std::string> linesOf(const char* variable) {
    // A variable that is not set, or a file that does not exist yet, gives an empty list, which is
    // what a first run needs.
    std::vector<std::string> lines;
    const char* path = std::getenv(variable);
    if (!path || !*path) return lines;
    if (FILE* g = std::fopen(path, "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, g)) {
            line[std::strcspn(line, "\r\n")] = 0;
            lines.emplace_back(line);
        }
        std::fclose(g);
    }
    return lines;
}

static void loadSetupFile() {
    static std::once_flag once;
    // Done once in the life of the process: further calls of usb_init add no second set of
    // devices.
    std::call_once(once, [] {
        const char* path = std::getenv("FAKEUSB_SETUP");
        if (!path || !*path) return;
        FILE* f = std::fopen(path, "r");
        if (!f) return;
        // What an earlier run deleted stays deleted: the recorder keeps its state across starts.
        const std::vector<std::string> deleted = linesOf("FAKEUSB_DELETED");
        // The kills that already happened.
        const std::vector<std::string> events = linesOf("FAKEUSB_EVENTS");
        // Ids start at 1, so lines that come before the first "plug" find no device and have no
        // effect.
        int dev = 0;
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            line[std::strcspn(line, "\r\n")] = 0;
            char word[32] = {0};
            int used = 0;
            if (std::sscanf(line, "%31s %n", word, &used) < 1) continue;
            const char* rest = line + used;
            char a[1024] = {0}, b[1024] = {0}, c[2048] = {0};
            if (!std::strcmp(word, "plug")) {
                unsigned bus = 1, vendor = 0, product = 0;
                if (std::sscanf(rest, "%u %x %x", &bus, &vendor, &product) == 3)
                    dev = fakeusb_plug(static_cast<int>(bus), vendor, product);
            } else if (!std::strcmp(word, "unplug")) {
                long long bytes = 0;
                if (std::sscanf(rest, "%1023s %lld", a, &bytes) == 2) fakeusb_unplug_in(dev, a, bytes);
            } else if (!std::strcmp(word, "list")) {
                long long bytes = 0;
                if (std::sscanf(rest, "%1023s %lld", a, &bytes) == 2) fakeusb_set_listed_size(dev, a, bytes);
            } else if (!std::strcmp(word, "cut")) {
                long long bytes = 0;
                if (std::sscanf(rest, "%1023s %lld", a, &bytes) == 2) fakeusb_cut_downloads(dev, a, bytes);
            } else if (!std::strcmp(word, "kill")) {
                Kill k;
                if (std::sscanf(rest, "%x %1023s %1023s", &k.code, a, b) == 3 &&
                    (!std::strcmp(b, "before") || !std::strcmp(b, "after"))) {
                    k.name = a;
                    k.after = !std::strcmp(b, "after");
                    // Skips a kill whose line an earlier run left among the events; without this
                    // test a restarted program would die at the same command each time.
                    if (std::find(events.begin(), events.end(), k.Line()) == events.end()) {
                        std::lock_guard<std::mutex> g(lock);
                        if (Device* d = find(dev)) d->kills.push_back(k);
                    }
                }
            } else if (!std::strcmp(word, "pace")) {
                int ms = 0;
                if (std::sscanf(rest, "%d", &ms) == 1) fakeusb_set_pace(dev, ms);
            } else if (!std::strcmp(word, "account") && std::sscanf(rest, "%1023s %1023s", a, b) == 2) {
                fakeusb_set_account(dev, a, b);
            } else if (!std::strcmp(word, "param") && std::sscanf(rest, "%1023s %n", a, &used) == 1) {
                // The value is the rest of the line as it stands, so it may contain spaces.
                fakeusb_set_param(dev, a, rest + used);
            } else if (!std::strcmp(word, "file")) {
                fakeusb_time t{};
                int seconds = 0;
                // Nine fields are required, up to the host path; the length in seconds is the
                // optional tenth. A file already deleted by an earlier run is passed over, as is
                // one whose content cannot be opened.
                if (std::sscanf(rest, "%1023s %1023s %d %d %d %d %d %d %2047s %d", a, b, &t.year, &t.month, &t.day,
                                &t.hour, &t.minute, &t.second, c, &seconds) < 9 ||
                    std::find(deleted.begin(), deleted.end(), std::string(a)) != deleted.end())
                    continue;
                FILE* content = std::fopen(c, "rb");
                if (!content) continue;
                std::fseek(content, 0, SEEK_END);
                const long size = std::ftell(content);
                std::fclose(content);
                const fakeusb_time end = later(t, seconds);
                fakeusb_add_file(dev, a, b, &t, &end, c, nullptr, size);
            }
        }
        std::fclose(f);
    });
}

FAKE_EXPORT void fakeusb_reset(void) {
    std::lock_guard<std::mutex> g(lock);
    // Records are unlinked before their devices go, because the buses stay and would otherwise
    // keep pointers to freed memory. The id counter and the scan count run on, so a handle from
    // before the reset cannot meet a new device of the same id.
    for (auto& [id, d] : devices) freeRecord(*d);
    devices.clear();
}

FAKE_EXPORT int fakeusb_plug(int bus, unsigned vendor, unsigned product) {
    std::lock_guard<std::mutex> g(lock);
    auto d = std::make_unique<Device>();
    d->id = nextId++;
    // Clamped into the range of buses: 0 becomes 1, and 9 becomes 8.
    d->bus = bus < 1 ? 1 : bus > kMaxBus ? kMaxBus : bus;
    d->vendor = static_cast<uint16_t>(vendor);
    d->product = static_cast<uint16_t>(product);
    int id = d->id;
    devices[id] = std::move(d);
    return id;
}

// Operations that draw from allow fail from here on, but the record stays listed until the next
// usb_find_devices.
FAKE_EXPORT void fakeusb_unplug(int dev) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->plugged = false;
}

FAKE_EXPORT void fakeusb_replug(int dev) {
    std::lock_guard<std::mutex> g(lock);
    // Only a pulled device is put back; one that is still in the socket keeps its session and its
    // running download.
    if (Device* d = find(dev); d && !d->plugged) replug(*d);
}

// Sets a field of the recorder's file of this name.
static void setOfFile(int dev, const char* name, int64_t File::*field, int64_t value) {
    // The field comes as a pointer to member, which lets the listed size and the cut share this
    // loop. Where several files have the name, all of them are set.
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev))
        for (File& f : d->files)
            if (f.name == name) f.*field = value;
}

FAKE_EXPORT void fakeusb_set_listed_size(int dev, const char* name, int64_t size) {
    setOfFile(dev, name, &File::listed, size);
}

// A negative count, or one not below the file's size, means no cut. With 0 the first read already
// returns the empty transfer.
FAKE_EXPORT void fakeusb_cut_downloads(int dev, const char* name, int64_t bytes) {
    setOfFile(dev, name, &File::cutAt, bytes);
}

// The callback runs inside usb_control_msg with the lock held, so on that thread it must not call
// functions that take the lock. A null function removes the watcher.
FAKE_EXPORT void fakeusb_on_command(int dev, int code, fakeusb_command_fn fn, void* user) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d) return;
    if (code < 0 || code > 0xFF) return;
    d->watchers[code] = {fn, fn ? user : nullptr};
}

FAKE_EXPORT void fakeusb_set_pace(int dev, int ms) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->paceMs = ms < 0 ? 0 : ms;
}

FAKE_EXPORT void fakeusb_unplug_in(int dev, const char* name, int64_t bytes) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) {
        d->unplugFile = name ? name : "";
        // 0 pulls the device before the first frame of that file, and a negative value disarms it.
        // There is one such trigger per device, so a later call replaces the earlier.
        d->unplugOffset = bytes;
    }
}

FAKE_EXPORT void fakeusb_set_account(int dev, const char* user, const char* password) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) {
        d->user = user;
        d->password = password;
    }
}

FAKE_EXPORT void fakeusb_set_param(int dev, const char* key, const char* value) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) {
        // A null value removes the parameter: reading it then gives error 7, except for allfsize,
        // which goes back to the sum of the listed sizes.
        if (value) d->params[key] = value;
        else d->params.erase(key);
    }
}

FAKE_EXPORT int fakeusb_get_param(int dev, const char* key, char* out, int size) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d || !d->params.count(key)) return 0;
    std::snprintf(out, static_cast<size_t>(size), "%s", d->params[key].c_str());
    return 1;
}

// The byte depends on the offset alone, so a file of great size needs no storage and a test can
// check a range of it by itself. Offset 1 gives 2654435761 >> 13, whose low byte is 0xBB.
FAKE_EXPORT uint8_t fakeusb_pattern_byte(int64_t offset) {
    uint64_t x = static_cast<uint64_t>(offset) * 2654435761u;
    return static_cast<uint8_t>((x >> 13) ^ (offset >> 16));
}

static void addFile(int dev, const char* name, const char* kind, const fakeusb_time* start, const fakeusb_time* end,
                    const char* hostPath, const void* data, const void* ref, int64_t size) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d) return;
    File f;
    f.name = name;
    f.kind = kind;
    if (start) f.start = *start;
    else f.start = {2016, 3, 1, 8, 30, 0};
    if (end) f.end = *end;
    else f.end = f.start;
    f.size = size;
    if (hostPath) {
        f.hostPath = hostPath;
    } else if (ref) {
        f.ref = static_cast<const uint8_t*>(ref);
    } else if (data) {
        // Copied, so the caller may free its buffer afterwards, unlike one passed as ref.
        f.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    } else {
        f.pattern = true;
    }
    // The serial is assigned as the file is appended, which keeps the deque sorted for positionOf.
    // The name is entered in byName before the file is moved into the deque and its own name is
    // gone.
    f.serial = d->nextSerial++;
    d->byName[f.name].insert(f.serial);
    d->files.push_back(std::move(f));
}

FAKE_EXPORT void fakeusb_add_file(int dev, const char* name, const char* kind, const fakeusb_time* start,
                                  const fakeusb_time* end, const char* hostPath, const void* data, int64_t size) {
    addFile(dev, name, kind, start, end, hostPath, data, nullptr, size);
}

FAKE_EXPORT void fakeusb_add_file_ref(int dev, const char* name, const char* kind, const void* data, int64_t size) {
    addFile(dev, name, kind, nullptr, nullptr, nullptr, nullptr, data, size);
}

FAKE_EXPORT int fakeusb_file_count(int dev) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    return d ? static_cast<int>(d->files.size()) : -1;
}

FAKE_EXPORT void fakeusb_script_reply(int dev, int code, const char* reply, int times) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev))
        if (code >= 0 && code <= 0xFF)
            for (int i = 0; i < times; ++i) d->scripted[code].push_back(reply);
}

// Takes effect with the next command of that code. With n at 3, three reads get "ret=processing"
// and the fourth gets the reply.
FAKE_EXPORT void fakeusb_script_processing(int dev, int code, int n) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev); d && code >= 0 && code <= 0xFF) d->processingScript[code] = n;
}

FAKE_EXPORT void fakeusb_fail(int dev, int op, int skip, int count) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (d && op > 0 && op < FAKEUSB_OP_COUNT) d->failures[op] = {skip, count};
}

FAKE_EXPORT void fakeusb_unplug_at(int dev, int op, int n) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (d && op > 0 && op < FAKEUSB_OP_COUNT) d->unplugAt[op] = n;
}

// Copies the bytes as one transfer. A read with a smaller buffer gets the first part, and the
// remainder of that transfer is lost.
FAKE_EXPORT void fakeusb_queue_bulk(int dev, const void* data, int length) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev))
        d->raw.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}

FAKE_EXPORT int fakeusb_drop_bulk(int dev) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d) return 0;
    // Unread closing transfers count too, so the result tells how many transfers were still
    // waiting on the endpoint.
    int n = static_cast<int>(d->raw.size()) + d->closingUnread;
    d->raw.clear();
    d->closingUnread = 0;
    return n;
}

FAKE_EXPORT void fakeusb_set_raw_only(int dev, int on) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->rawOnly = on != 0;
}

FAKE_EXPORT void fakeusb_set_upgrade_replies(int dev, const char* const* replies, int n) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) {
        d->upgradeReplies.assign(replies, replies + n);
        d->upgradeIndex = 0;
    }
}

FAKE_EXPORT void fakeusb_set_reset_result(int dev, int result) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->resetResult = result;
}

// 0 stalls from the next read on, and a negative value lets the reads through again.
FAKE_EXPORT void fakeusb_stall_bulk(int dev, int after) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->stallAfter = after;
}

FAKE_EXPORT void fakeusb_keep_requests(int dev, int on) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->keepRequests = on != 0;
}

FAKE_EXPORT int fakeusb_request_count(int dev) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    return d ? static_cast<int>(d->requests.size()) : -1;
}

FAKE_EXPORT int fakeusb_get_request(int dev, int i, fakeusb_request* out) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d || i < 0 || i >= static_cast<int>(d->requests.size())) return 0;
    *out = d->requests[static_cast<size_t>(i)];
    return 1;
}

FAKE_EXPORT int fakeusb_request_text(int dev, int i, char* out, int size) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d || i < 0 || i >= static_cast<int>(d->requests.size())) return -1;
    const fakeusb_request& r = d->requests[static_cast<size_t>(i)];
    int len = r.length < static_cast<int>(sizeof r.data) ? r.length : static_cast<int>(sizeof r.data);
    std::string t = fromWire(r.data, static_cast<size_t>(len));
    // The text is cut to the caller's buffer, but the return value is its full length in UTF-8, so
    // a caller can see that it was cut. It is decoded from the stored bytes, which may themselves
    // be fewer than were sent.
    std::snprintf(out, static_cast<size_t>(size), "%s", t.c_str());
    return static_cast<int>(t.size());
}

FAKE_EXPORT int fakeusb_last_command(int dev, int code) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d) return -1;
    // Searched from the end, so the newest command of that code wins. The index stays valid until
    // fakeusb_forget_requests empties the log.
    for (int i = static_cast<int>(d->requests.size()) - 1; i >= 0; --i)
        if (d->requests[static_cast<size_t>(i)].requestType == 0x40 && d->requests[static_cast<size_t>(i)].request == code)
            return i;
    return -1;
}

FAKE_EXPORT int64_t fakeusb_bulk_written(int dev, void* out, int64_t size) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d) return -1;
    int64_t n = static_cast<int64_t>(d->written.size());
    // out may be null to ask only for the total, which is returned even when fewer bytes fit.
    if (out) std::memcpy(out, d->written.data(), static_cast<size_t>(n < size ? n : size));
    return n;
}

FAKE_EXPORT int fakeusb_bulk_write_count(int dev) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    return d ? d->bulkWrites : -1;
}

FAKE_EXPORT int fakeusb_op_count(int dev, int op) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    return d && op > 0 && op < FAKEUSB_OP_COUNT ? d->opCount[op] : -1;
}

FAKE_EXPORT int fakeusb_open_handles(int dev) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    return d ? d->openHandles : -1;
}

FAKE_EXPORT int fakeusb_counter(int dev, const char* what) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    // A counter that was never raised is created here with 0, so 0 means that it did not happen
    // and -1 that there is no such device.
    return d ? d->counters[what] : -1;
}

FAKE_EXPORT int fakeusb_scan_count(void) {
    std::lock_guard<std::mutex> g(lock);
    return scans;
}

FAKE_EXPORT void fakeusb_set_legacy(int dev, int family, const char* code, const void* id, int idLength) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) {
        d->family = family;
        d->code = code ? code : "";
        d->cameraId.assign(static_cast<const uint8_t*>(id), static_cast<const uint8_t*>(id) + (id ? idLength : 0));
    }
}

FAKE_EXPORT void fakeusb_set_tcl_field(int dev, const char* sixDigits) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->tclField = sixDigits;
}

FAKE_EXPORT void fakeusb_legacy_reply_cap(int dev, int n) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->replyCap = n;
}

FAKE_EXPORT void fakeusb_forget_requests(int dev) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->requests.clear();
}

FAKE_EXPORT void fakeusb_legacy_raw_reply(int dev, const void* data, int length) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        d->rawReplies.emplace_back(p, p + (p && length > 0 ? length : 0));
        // A negative length queues a stall instead of a reply, while 0 queues a reply without
        // bytes.
        d->rawStalls.push_back(length < 0);
    }
}

FAKE_EXPORT int fakeusb_legacy_drop_raw(int dev) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d) return 0;
    int n = static_cast<int>(d->rawReplies.size());
    d->rawReplies.clear();
    d->rawStalls.clear();
    return n;
}

FAKE_EXPORT int fakeusb_legacy_state(int dev, const char* key, void* out, int size) {
    std::lock_guard<std::mutex> g(lock);
    Device* d = find(dev);
    if (!d || !d->given.count(key)) return -1;
    const std::vector<uint8_t>& v = d->given[key];
    int n = static_cast<int>(v.size()) < size ? static_cast<int>(v.size()) : size;
    std::memcpy(out, v.data(), static_cast<size_t>(n));
    // The full length, which may exceed what was copied; -1 above means that the host never sent
    // this setting.
    return static_cast<int>(v.size());
}

FAKE_EXPORT void fakeusb_set_standard(int dev, const void* idCode, const void* info, int width, int height, int energy) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) {
        // The lengths are fixed by the protocol's fields: the caller must supply 5 bytes of id and
        // 89 bytes of info.
        d->idCode.assign(static_cast<const uint8_t*>(idCode), static_cast<const uint8_t*>(idCode) + 5);
        d->info.assign(static_cast<const uint8_t*>(info), static_cast<const uint8_t*>(info) + 89);
        d->width = width;
        d->height = height;
        d->energy = energy;
    }
}

FAKE_EXPORT void fakeusb_standard_status(int dev, int status) {
    std::lock_guard<std::mutex> g(lock);
    if (Device* d = find(dev)) d->statusOverride = status;
}

// Gives tests the encoder that bulkRead uses, so a frame prepared for fakeusb_queue_bulk has the
// same form as one from a download. out needs n + 40 bytes.
FAKE_EXPORT int fakeusb_frame_encode(void* out, int64_t total, int64_t offset, int frameNumber, const void* data,
                                     int n) {
    return encodeFrame(static_cast<uint8_t*>(out), total, offset, frameNumber, static_cast<const uint8_t*>(data), n);
}

}  // extern "C"
