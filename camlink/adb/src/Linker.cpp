// The link thread, the device table and the exported members of CRQV520Linker.
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AdbRunner.h"
#include "Settings.h"
#include "UsbScan.h"
#include "tethra/Tethra.h"

namespace tethra {

namespace {

constexpr int32_t kRemotePort = 37777;
constexpr uint32_t kInterval = 6000;
constexpr uint32_t kRefusedInterval = 30000;
constexpr int32_t kFirstNumber = 2000000;  // clear of the station's other device numbers

// attempts drives the reporting: 0 until the first callback returns, -1 once the camera is
// accepted, otherwise the number of refusals so far. interval is the least wait in milliseconds
// after lastReport before the next report.
struct Record {
    int32_t number = 0;
    std::u16string serial;
    std::string serialText;
    int32_t spare = -1;
    int32_t localPort = 0;
    int32_t remotePort = kRemotePort;
    int32_t attempts = 0;
    uint64_t lastReport = 0;
    uint32_t interval = kInterval;
};

// One state shared by every CRQV520Linker object. lock guards table and nextNumber; it is
// recursive because pass() calls the callback while holding it, and the callback may call back
// into the class on the same thread. callback and user are written only before the thread starts,
// so the thread reads them without a lock.
struct LinkState {
    std::mutex initLock;  // InitLinker and DeInitLinker
    std::recursive_mutex lock;
    std::map<int32_t, std::unique_ptr<Record>> table;
    std::atomic<bool> running{false};
    std::thread thread;
    RQV520LinkCallback callback = nullptr;
    uintptr_t user = 0;
    int32_t nextNumber = kFirstNumber;
};

LinkState& state() {
    static LinkState* s = new LinkState;  // never destroyed: outlives a static linker at exit
    return *s;
}

// Widens byte by byte without decoding UTF-8, so the result has as many characters as the serial
// has bytes.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string clockText() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::snprintf(b, sizeof b, "%d: %d: %d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

// Nobody on the PC listens there now (adb's own listener binds the same way).
bool portFree(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int one = 1;
    // Lets the bind succeed when only old connections in TIME_WAIT remain on the port; a live
    // listener still makes it fail.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The lowest port from the base that no record uses and nothing on the PC holds; 0 when none.
int choosePort(LinkState& st, int base) {
    // port is an int so that the loop can pass 65535 and end; a 16-bit counter would wrap to 0.
    // With base 37777 held by a record and 37778 by another program, the result is 37779. The lock
    // is taken anew for each port and is not held during the socket test.
    for (int port = base; port <= 65535; ++port) {
        bool used = false;
        {
            std::lock_guard<std::recursive_mutex> g(st.lock);
            for (auto& [n, r] : st.table)
                if (r->localPort == port) used = true;
        }
        if (!used && portFree(port)) return port;
    }
    return 0;
}

// The caller must hold st.lock. Numbers rise from 2000000, go back there after INT32_MAX and skip
// those still in the table. DeInitLinker does not reset the counter, so a later session goes on
// counting.
int32_t newNumber(LinkState& st) {
    for (;;) {
        int32_t n = st.nextNumber;
        st.nextNumber = n == INT32_MAX ? kFirstNumber : n + 1;
        if (!st.table.count(n)) return n;
    }
}

Forward forward(const Settings& s, const std::string& serial, int port, std::string& output) {
    AdbRun run = execAdbCommand(
        s.adbPath, {"-s", serial, "forward", "tcp:" + std::to_string(port), "tcp:" + std::to_string(kRemotePort)}, 511);
    output = run.output;
    return classifyForward(run);
}

// Adds a record only after a forward succeeded. On each early return the table stays as it was, so
// the next pass finds the serial without a record and tries again.
void linkNew(LinkState& st, const Settings& s, const std::string& serial) {
    int port = choosePort(st, s.basePort);
    if (port == 0) return;
    std::string output;
    Forward f = forward(s, serial, port, output);
    // An offline device gets one USB reset and one more forward in this pass; a second failure of
    // whatever kind ends the attempt.
    if (f == Forward::Offline) {
        uint64_t t0 = nowMs();
        int reset = resetAdbInterface(s.sysfsRoot, s.usbDeviceRoot, serial);
        trace(clockText() + " reset took " + std::to_string(nowMs() - t0) + " ms, " + serial + ", result " +
              std::to_string(reset) + "\n");
        f = forward(s, serial, port, output);
        if (f != Forward::Ok) {
            trace("Forward failed after Reset dev\n" + output + "\n");
            trace("call back error\n");
            return;
        }
    } else if (f == Forward::NotFound) {
        return;
    } else if (f != Forward::Ok) {
        trace(output + " time is " + clockText() + " \n");
        return;
    }

    auto rec = std::make_unique<Record>();
    rec->serial = wide(serial);
    rec->serialText = serial;
    rec->localPort = port;
    int32_t number;
    {
        // The record enters the table before the callback runs, so the callback can already look
        // up the serial by this number.
        std::lock_guard<std::recursive_mutex> g(st.lock);
        number = newNumber(st);
        rec->number = number;
        rec->lastReport = nowMs();
        st.table[number] = std::move(rec);
    }
    // Called without the lock, so other threads can use the table meanwhile. UnconnectedDev may
    // erase the record during the call, which is why it is looked up again below.
    int32_t r = st.callback(number, static_cast<uint16_t>(port), wide(serial).c_str(), st.user);
    std::lock_guard<std::recursive_mutex> g(st.lock);
    auto it = st.table.find(number);
    if (it == st.table.end()) return;
    if (r == 0) {
        it->second->attempts = -1;
    } else {
        it->second->attempts++;
        // Only the answer to the first report can lengthen the interval; it then holds for all
        // later reports of this record.
        if (r == 4) it->second->interval = kRefusedInterval;
    }
}

void pass(LinkState& st) {
    const Settings s = settings();
    std::vector<std::string> scanned = scanCameras(s.sysfsRoot);

    {
        std::lock_guard<std::recursive_mutex> g(st.lock);
        // Numbers are collected first because the callback below may erase records, which would
        // break an iteration over the table.
        std::vector<int32_t> gone;
        for (auto& [n, r] : st.table) {
            bool present = false;
            for (const std::string& serial : scanned) present = present || serial == r->serialText;
            if (!present) gone.push_back(n);
        }
        for (int32_t n : gone) {
            auto it = st.table.find(n);
            if (it == st.table.end()) continue;  // the callback may have dropped it already
            // A copy, since the callback may erase the record that owns the text.
            std::u16string serial = it->second->serial;
            st.callback(n, 0, serial.c_str(), st.user);
            st.table.erase(n);
        }
    }

    for (const std::string& serial : scanned) {
        // One camera can cost several adb runs, each with its own time-out, so a stop request is
        // checked before each camera.
        if (!st.running.load()) break;
        // Works on a copy so that the callback can run unlocked even if the record is erased
        // meanwhile.
        std::unique_ptr<Record> copy;
        {
            std::lock_guard<std::recursive_mutex> g(st.lock);
            for (auto& [n, r] : st.table)
                if (r->serialText == serial) copy = std::make_unique<Record>(*r);
        }
        if (!copy) {
            linkNew(st, s, serial);
            continue;
        }
        // A first refusal sets attempts to 1, and each further one adds 1. After five refused
        // repeats it is 6 and reporting stops until the record is dropped and the camera linked
        // anew. Accepted cameras, at -1, never match.
        if (copy->attempts >= 1 && copy->attempts <= 5 && nowMs() - copy->lastReport > copy->interval) {
            int32_t r = st.callback(copy->number, static_cast<uint16_t>(copy->localPort), copy->serial.c_str(), st.user);
            std::lock_guard<std::recursive_mutex> g(st.lock);
            auto it = st.table.find(copy->number);
            if (it != st.table.end()) {
                it->second->attempts = r == 0 ? -1 : it->second->attempts + 1;
                it->second->lastReport = nowMs();
            }
        }
    }

    // Pauses about one second between passes, in 10 ms steps so that DeInitLinker does not wait
    // for the whole pause.
    for (int i = 0; i < 100 && st.running.load(); ++i) sleepMs(10);
}

void linkThread() {
    LinkState& st = state();
    while (st.running.load()) pass(st);
}

}  // namespace

}  // namespace tethra

using namespace tethra;

CRQV520Linker::CRQV520Linker(const char16_t*) { deleteTrace(); }

// The state is shared, so destroying any one object ends the linking for all of them.
CRQV520Linker::~CRQV520Linker() { DeInitLinker(); }

const char16_t* CRQV520Linker::GetDefaultAdbPath() {
    static std::once_flag once;
    static std::u16string path;
    std::call_once(once, [] {
        std::string p = defaultAdbPath();
        path.assign(p.begin(), p.end());
    });
    return path.c_str();
}

// A joinable thread is the mark of a running session, so a second call fails until DeInitLinker
// has joined it.
bool CRQV520Linker::InitLinker(RQV520LinkCallback callback, uintptr_t user) {
    if (!callback) return false;
    LinkState& st = state();
    std::lock_guard<std::mutex> init(st.initLock);
    if (st.thread.joinable()) return false;  // already linking
    st.callback = callback;
    st.user = user;
    st.running = true;
    try {
        st.thread = std::thread(linkThread);
    } catch (...) {
        st.running = false;
        return false;
    }
    return true;
}

// Must not be called from the callback: that runs on the link thread, which this call joins. The
// join comes before kill-server, because a later forward would start the adb server again.
// Remaining records are cleared without a port 0 report.
void CRQV520Linker::DeInitLinker() {
    LinkState& st = state();
    std::lock_guard<std::mutex> init(st.initLock);
    if (!st.thread.joinable()) return;
    trace("DeInitLinker\n");
    st.running = false;
    st.thread.join();
    trace("WaitForSingleObject\n");
    trace("CloseHandle\n");
    execAdbCommand(settings().adbPath, {"kill-server"}, 0);
    {
        std::lock_guard<std::recursive_mutex> g(st.lock);
        st.table.clear();
    }
    sleepMs(1000);
}

// With three cameras and *count 2, two numbers are written, *count becomes 3 and the result is
// still true; the caller must compare the counts.
bool CRQV520Linker::EnumConnectedDevices(int32_t* devices, int32_t* count) {
    if (!devices || !count) return false;
    LinkState& st = state();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    int32_t i = 0;
    for (auto& [n, r] : st.table) {
        if (i >= *count) break;
        devices[i++] = n;
    }
    *count = static_cast<int32_t>(st.table.size());
    return true;
}

// A null or too small buffer is left untouched, yet the call returns true and sets *length. Serial
// "AB12" needs 5, so a caller can ask for the size first.
bool CRQV520Linker::GetDeviceSerial(int32_t device, char16_t* buffer, int32_t* length) {
    if (!length) return false;
    LinkState& st = state();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    auto it = st.table.find(device);
    if (it == st.table.end()) return false;
    const std::u16string& serial = it->second->serial;
    int32_t need = static_cast<int32_t>(serial.size()) + 1;
    if (buffer && *length >= need) std::memcpy(buffer, serial.c_str(), static_cast<size_t>(need) * sizeof(char16_t));
    *length = need;
    return true;
}

// Makes no callback. If the camera is still plugged in, a later pass links it as new, under
// another number.
void CRQV520Linker::UnconnectedDev(int32_t device) {
    LinkState& st = state();
    std::lock_guard<std::recursive_mutex> g(st.lock);
    st.table.erase(device);
}
