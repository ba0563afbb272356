/*
 * Keeps the table of attached recorders and runs the session and command layer that the other DSJ_
 * functions use. Dsj_Usbinit binds the USB library and starts a thread that rescans the buses,
 * adds or removes table entries and tells the callback. DSJ_Login opens an entry's device and
 * obtains a session number, which exchange then sends with each command until DSJ_Logout or a
 * removal closes the handle. A non-null handle is what marks an entry as logged in. Callers reach
 * an entry through lookup or lookupLoggedIn, which hand it over with its device lock held.
 */
#include "Core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <set>

namespace caddow {

namespace {

// Guards usbLibrary and logFolder. The sleeper is atomic instead, so sleepMs can read it without
// taking a lock.
std::mutex settingsLock;
std::string usbLibrary = "libusb-0.1.so.4";
std::string logFolder;  // empty: "log" beside the program
std::atomic<DSJ_Sleeper> sleeper{nullptr};

std::string defaultLogFolder() {
    char exe[4096];
    // readlink does not terminate its result, so one byte of the buffer is kept back for the NUL
    // written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "log";
    exe[n] = 0;
    std::string dir(exe);
    size_t slash = dir.rfind('/');
    // For a program at /opt/cam/viewer this leaves /opt/cam, and the result is /opt/cam/log.
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "/log";
}

}  // namespace

Global& global() {
    // Never destroyed: a program that exits without Dsj_Usbuninit must not trip over a
    // running hot-plug thread in a static destructor.
    static Global* g = new Global;
    return *g;
}

void sleepMs(unsigned ms) {
    DSJ_Sleeper s = sleeper.load();
    if (s) s(ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The folder is copied under the lock and the file work is done outside it, so slow storage does
// not hold up the setters. The file is opened anew for each line, with O_APPEND so that lines from
// different threads go to its end. mkdir's result is ignored because the folder usually exists
// already, and a real failure shows up in open.
void traceLine(const char* line) {
    std::string folder;
    {
        std::lock_guard<std::mutex> g(settingsLock);
        folder = logFolder.empty() ? defaultLogFolder() : logFolder;
    }
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/testdl.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;  // a trace line that cannot be written is skipped
    ssize_t ignored = write(fd, line, std::strlen(line));
    (void)ignored;
    close(fd);
}

// The table lock is held until the device lock is taken, so removeEntry cannot slip in between
// finding the entry and locking it. The price is that a caller waiting for one busy device holds
// up other lookups too. On return only the device lock remains held, by out, whose shared pointer
// also keeps the entry alive.
int lookup(int device, bool argsOk, Locked& out) {
    Global& g = global();
    std::unique_lock<std::mutex> table(g.tableLock);
    auto it = g.table.find(device);
    if (it == g.table.end() || !argsOk) return kUnknownDevice;
    out.entry = it->second;
    out.lock = std::unique_lock<std::mutex>(out.entry->deviceLock);
    return kOk;
}

int lookupLoggedIn(int device, bool argsOk, Locked& out) {
    int rc = lookup(device, argsOk, out);
    if (rc != kOk) return rc;
    if (!out.entry->handle) {
        // The mutex lives inside the entry, so it must be unlocked before the reference that may
        // be the last one is dropped.
        out.lock.unlock();
        out.entry.reset();
        return kNotLoggedIn;
    }
    return kOk;
}

int usbControl(UsbDevHandle* h, int type, int request, int value, int index, uint8_t* data, int size,
               int timeout) {
    auto f = global().api.usb_control_msg;
    if (!f || !h) return -1;
    return f(h, type, request, value, index, reinterpret_cast<char*>(data), size, timeout);
}

int usbBulkRead(UsbDevHandle* h, int ep, uint8_t* data, int size, int timeout) {
    auto f = global().api.usb_bulk_read;
    if (!f || !h) return -1;
    return f(h, ep, reinterpret_cast<char*>(data), size, timeout);
}

int usbBulkWrite(UsbDevHandle* h, int ep, uint8_t* data, int size, int timeout) {
    auto f = global().api.usb_bulk_write;
    if (!f || !h) return -1;
    return f(h, ep, reinterpret_cast<char*>(data), size, timeout);
}

void usbClose(UsbDevHandle* h) {
    auto f = global().api.usb_close;
    if (f && h) f(h);
}

int setText(Command& c, const std::u16string& text) {
    c.hasData = true;
    return encodeCommand(text, c.data) ? kOk : kUnknownDevice;
}

// Sends the command as a vendor control transfer carrying the session number, then reads replies
// until one is final. The caller must hold the device lock, since the handle and session are used
// without further protection. The result is kOk, kTransferFailed, kBadReply, or 100 plus the
// recorder's own error number.
int exchange(DSJ_DeviceEntry& e, const Command& c, std::u16string& reply) {
    Global& g = global();
    // An out transfer only reads its data: the command's own bytes go, without a copy.
    uint8_t* data = c.hasData ? const_cast<uint8_t*>(c.data.data()) : nullptr;
    auto send = [&](int index) {
        // The bus lock covers the wait and the command transfer, not the reads of the reply, so
        // other threads can use the bus while a recorder is still processing.
        std::unique_lock<std::mutex> bus(g.busLock, std::defer_lock);
        if (c.busLock) bus.lock();
        sleepMs(50);
        return usbControl(e.handle, 0x40, c.code, e.session, index, data,
                          c.hasData ? static_cast<int>(c.data.size()) : 0, c.commandTimeout);
    };
    int r = send(c.index);
    if (r < 0 && c.retryIndex >= 0) r = send(c.retryIndex);  // once more, after the same 50 ms
    if (r < 0) return kTransferFailed;
    sleepMs(50);

    // An explicit pause wins. Otherwise a command that may be polled gets none, because the 200 ms
    // wait below already spaces its reads.
    int pause = c.pauseAfterRead >= 0 ? c.pauseAfterRead : (c.furtherReads > 0 ? 0 : 50);
    // Replies of up to 1 KiB, all there are, are read into the stack.
    uint8_t local[1024];
    std::vector<uint8_t> large;
    const size_t replyBytes = static_cast<size_t>(c.replyBytes);
    if (replyBytes > sizeof local) large.resize(replyBytes);
    uint8_t* buf = large.empty() ? local : large.data();
    for (int reads = 0;; ++reads) {
        // The whole buffer is decoded, whatever length the transfer returned, so bytes left over
        // from a longer earlier reply have to be cleared before each read.
        std::memset(buf, 0, replyBytes);
        r = usbControl(e.handle, 0xC0, 0xA0, c.code, 0, buf, c.replyBytes, 1000);
        if (r < 0) return kTransferFailed;
        if (pause > 0) sleepMs(static_cast<unsigned>(pause));
        reply = decodeReply(buf, replyBytes);
        switch (classify(reply)) {
        case ReplyClass::Ok:
            return kOk;
        case ReplyClass::Error:
            // An error number of 3 in the reply becomes 103, the value of kNotLoggedIn, so
            // recorder errors and local codes share one range.
            return 100 + static_cast<int>(numberAt(reply, 18, 5));
        case ReplyClass::Processing:
            // With furtherReads at 15, as a download sets it, there are at most 16 reads with 15
            // waits of 200 ms between them, 3 seconds of waiting in all. A reply still processing
            // after that counts as bad.
            if (reads < c.furtherReads) {
                sleepMs(200);
                continue;
            }
            return kBadReply;
        case ReplyClass::Other:
            return kBadReply;
        }
    }
}

void releaseSession(DSJ_DeviceEntry& e) {
    // The threads use both the queue lock and the pool, so they must be joined before either is
    // destroyed.
    endTransferThreads(e);
    e.queueLock.reset();
    if (e.pool) {
        e.pool->release();
        e.pool.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Hot-plug

namespace {

struct Seen {
    UsbDevice* dev;
    DeviceKey key;
    int number;
};

void closeLegacyLocked(Global& g) {
    if (g.legacyHandle) usbClose(g.legacyHandle);
    g.legacyHandle = nullptr;
    g.legacyDevice = nullptr;
    g.legacyKey = DeviceKey{};
}

// Waits for whoever holds the device lock, ends the transfers and closes the handle, then drops
// the entry. The caller's vector still owns a reference, so e stays valid after the erase.
// Callbacks run only after both locks are released, so they can call functions that take those
// locks.
void removeEntry(Global& g, const EntryPtr& e) {
    OwedEnd download, upgrade;
    {
        std::lock_guard<std::mutex> table(g.tableLock);
        std::unique_lock<std::mutex> dev(e->deviceLock);
        stopDownloadLocked(*e, &download);
        stopUpgradeLocked(*e, &upgrade);
        releaseSession(*e);
        if (e->handle) usbClose(e->handle);
        e->handle = nullptr;
        e->session = 0;
        // The table lock is still held here, so no lookup can reach the entry between this unlock
        // and the erase.
        dev.unlock();
        g.table.erase(e->number);
    }
    // What the recorder's users started ends before its removal is told.
    download.tell();
    upgrade.tell();
    if (g.callback) g.callback(e->number, false, g.user);
}

// One pass compares the devices on the buses with the table: removals are handled first, then
// arrivals, then the legacy camera. It runs on the hot-plug thread, which is why numbers and
// nextNumber need no lock.
void scanOnce(Global& g) {
    std::vector<Seen> seen;
    {
        // The search may change the library's device lists, and DSJ_Login walks the same lists
        // under this lock before it opens a record.
        std::lock_guard<std::mutex> bus(g.busLock);
        if (g.api.usb_find_busses) g.api.usb_find_busses();
        sleepMs(100);
        if (g.api.usb_find_devices) g.api.usb_find_devices();
        sleepMs(100);
        UsbBus* busses = g.api.usb_get_busses ? g.api.usb_get_busses() : nullptr;
        for (UsbBus* b = busses; b; b = b->next)
            for (UsbDevice* d = b->devices; d; d = d->next) {
                DeviceKey k{d, std::string(b->dirname, strnlen(b->dirname, sizeof b->dirname)),
                            std::string(d->filename, strnlen(d->filename, sizeof d->filename))};
                seen.push_back({d, k, 0});
            }
    }
    // Device numbers: the same while the device stays attached, never reused.
    std::map<DeviceKey, int> numbers;
    for (Seen& s : seen) {
        // A camera numbered 1000000 keeps that number from scan to scan. Once a scan misses it,
        // its key is absent from the new map, and when plugged in again it gets the next free
        // number, such as 1000001.
        auto it = g.numbers.find(s.key);
        if (it != g.numbers.end()) {
            s.number = it->second;
        } else {
            s.number = g.nextNumber;
            // stay clear of the station's other number ranges when it ever wraps
            g.nextNumber = g.nextNumber == INT32_MAX ? 1000000 : g.nextNumber + 1;
        }
        numbers[s.key] = s.number;
    }
    g.numbers.swap(numbers);
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.number < b.number; });

    // Removals
    std::vector<EntryPtr> gone;
    {
        std::lock_guard<std::mutex> table(g.tableLock);
        for (auto& entry : g.table) {
            const EntryPtr& e = entry.second;
            bool present = std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.key == e->key; });
            if (!present) gone.push_back(e);
        }
    }
    for (const EntryPtr& e : gone) removeEntry(g, e);

    // Arrivals. The legacy functions close the legacy camera from other threads: look at it
    // under its lock.
    bool legacyOpen;
    DeviceKey legacyKey;
    {
        std::lock_guard<std::mutex> legacy(g.legacyLock);
        legacyOpen = g.legacyDevice != nullptr;
        legacyKey = g.legacyKey;
    }
    bool legacySeen = false;
    for (const Seen& s : seen) {
        const UsbDeviceDescriptor& d = s.dev->descriptor;
        if (legacyOpen && legacyKey == s.key) {
            // Marks the camera as still attached; otherwise the check after the loop would close
            // it.
            legacySeen = true;
            continue;
        }
        bool known;
        {
            std::lock_guard<std::mutex> table(g.tableLock);
            known = std::any_of(g.table.begin(), g.table.end(),
                                [&](const std::pair<const int, EntryPtr>& p) { return p.second->key == s.key; });
        }
        if (known) continue;
        if (d.idVendor == kVendorId && d.idProduct == kRecorderProduct) {
            auto e = std::make_shared<DSJ_DeviceEntry>();
            e->number = s.number;
            e->usbDevice = s.dev;
            e->key = s.key;
            e->vendorId = d.idVendor;
            e->productId = d.idProduct;
            {
                std::lock_guard<std::mutex> table(g.tableLock);
                // The entry goes into the table before the callback runs, so the callback can
                // already use the number, for instance to log in.
                g.table[s.number] = e;
            }
            if (g.callback) g.callback(s.number, true, g.user);
        } else if (!legacyOpen && d.idVendor == kVendorId && d.idProduct == kLegacyProduct) {
            legacySeen = true;
            std::lock_guard<std::mutex> legacy(g.legacyLock);
            // legacyOpen was read before the loop, so the state is tested again under the lock.
            // This also makes the first of several legacy cameras win. The device stays recorded
            // when opening fails, so a later scan that finds it recorded does not try again.
            if (!g.legacyDevice) {
                g.legacyDevice = s.dev;
                g.legacyKey = s.key;
                g.legacyHandle = g.api.usb_open ? g.api.usb_open(s.dev) : nullptr;
                if (g.legacyHandle) {
                    if (!g.api.usb_set_configuration || g.api.usb_set_configuration(g.legacyHandle, 1) < 0) {
                        usbClose(g.legacyHandle);
                        g.legacyHandle = nullptr;
                    } else {
                        if (g.api.usb_claim_interface) g.api.usb_claim_interface(g.legacyHandle, 0);
                        if (g.api.usb_clear_halt) {
                            g.api.usb_clear_halt(g.legacyHandle, kEndpointOut);
                            g.api.usb_clear_halt(g.legacyHandle, kEndpointIn);
                        }
                    }
                }
            }
        }
    }
    if (!legacySeen) {
        std::lock_guard<std::mutex> legacy(g.legacyLock);
        if (g.legacyDevice) closeLegacyLocked(g);
    }
}

void hotplugThread() {
    Global& g = global();
    while (g.running.load()) {
        scanOnce(g);
        // About 3 seconds pass between scans, cut into 10 ms steps so that Dsj_Usbuninit does not
        // have to wait out the full pause.
        for (int i = 0; i < 300 && g.running.load(); ++i) sleepMs(10);
    }
}

}  // namespace

}  // namespace caddow

using namespace caddow;

extern "C" {

// The name is copied and takes effect when Dsj_Usbinit next binds the library; a library already
// bound is not changed. Null restores the default.
CADDOW_API void Dsj_SetUsbLibrary(const char* fileName) {
    std::lock_guard<std::mutex> g(settingsLock);
    usbLibrary = fileName ? fileName : "libusb-0.1.so.4";
}

CADDOW_API void Dsj_SetLogFolder(const char* folder) {
    std::lock_guard<std::mutex> g(settingsLock);
    logFolder = folder ? folder : "";
}

CADDOW_API void Dsj_SetSleeper(DSJ_Sleeper s) { sleeper.store(s); }

// A non-null g.callback doubles as the mark of being initialised, hence the refusal of a null one.
// A repeated call returns kOk and keeps the first callback and user value.
CADDOW_API int Dsj_Usbinit(DSJ_DeviceCallback callback, uintptr_t user) {
    if (!callback) return kUnknownDevice;
    Global& g = global();
    std::lock_guard<std::mutex> init(g.initLock);
    if (g.callback) return kOk;
    std::string lib;
    {
        std::lock_guard<std::mutex> s(settingsLock);
        lib = usbLibrary;
    }
    g.api = bindUsbLibrary(lib);
    if (g.api.usb_init) g.api.usb_init();
    g.callback = callback;
    g.user = user;
    // Callback, user and this flag must be set before the thread starts: it reads the first two
    // without a lock and ends at once if the flag is false.
    g.running = true;
    try {
        g.hotplug = std::thread(hotplugThread);
    } catch (...) {
        // Undoing the three settings lets a later call try again instead of taking the library for
        // initialised.
        g.running = false;
        g.callback = nullptr;
        g.user = 0;
        return kBadReply;
    }
    return kOk;
}

// The hot-plug thread is joined first, so no scan can add entries while the table is being
// emptied. Device callbacks run on that thread, so this must not be called from one: the thread
// would be joining itself.
CADDOW_API int Dsj_Usbuninit() {
    Global& g = global();
    std::lock_guard<std::mutex> init(g.initLock);
    if (!g.callback || !g.running.load()) return kOk;
    g.running = false;
    if (g.hotplug.joinable()) g.hotplug.join();
    g.callback = nullptr;
    g.user = 0;

    // Numbers are gathered first because DSJ_Logout takes the table lock itself.
    std::vector<int> open;
    {
        std::lock_guard<std::mutex> table(g.tableLock);
        for (auto& [num, e] : g.table)
            if (e->handle) open.push_back(num);
    }
    for (int num : open) DSJ_Logout(num);
    {
        std::lock_guard<std::mutex> table(g.tableLock);
        for (auto& [num, e] : g.table) {
            // a logout refused by the recorder still leaves nothing running or open behind
            std::lock_guard<std::mutex> dev(e->deviceLock);
            stopDownloadLocked(*e);
            stopUpgradeLocked(*e);
            releaseSession(*e);
            if (e->handle) usbClose(e->handle);
            e->handle = nullptr;
        }
        g.table.clear();
    }
    // The thread that owns this map has been joined. nextNumber is left alone, so devices found
    // after another Dsj_Usbinit get new numbers.
    g.numbers.clear();
    {
        std::lock_guard<std::mutex> legacy(g.legacyLock);
        closeLegacyLocked(g);
    }
    return kOk;
}

// Opens and configures the device, sends the credentials and takes the session number from the
// reply. Each failure after the open closes the handle and clears it, so the entry is back in its
// logged-out state and the login can be tried again.
CADDOW_API int DSJ_Login(int device, const char16_t* user, const char16_t* password) {
    Global& g = global();
    Locked l;
    int rc = lookup(device, user && password, l);
    if (rc != kOk) return rc;
    DSJ_DeviceEntry& e = *l.entry;
    if (e.handle) return kOk;
    if (e.vendorId != kVendorId || e.productId != kRecorderProduct) {
        e.session = 0;
        return kNotRecorder;
    }
    Command c;
    c.code = 0x55;
    c.index = 0;
    // The text is built before the device is opened, so one that does not fit fails with nothing
    // to undo.
    if (setText(c, u"user=" + fromWide(user) + u",pwd=" + fromWide(password)) != kOk) return kUnknownDevice;
    {
        // The record is only safe to open while the bus lists still hold it.
        std::lock_guard<std::mutex> bus(g.busLock);
        bool present = false;
        UsbBus* busses = g.api.usb_get_busses ? g.api.usb_get_busses() : nullptr;
        for (UsbBus* b = busses; b && !present; b = b->next)
            for (UsbDevice* d = b->devices; d; d = d->next)
                if (d == e.usbDevice) {
                    present = true;
                    break;
                }
        e.handle = present && g.api.usb_open ? g.api.usb_open(e.usbDevice) : nullptr;
    }
    if (!e.handle) {
        e.session = 0;
        return kTransferFailed;
    }
    if (!g.api.usb_set_configuration || g.api.usb_set_configuration(e.handle, 1) < 0) {
        usbClose(e.handle);
        e.handle = nullptr;
        e.session = 0;
        return kTransferFailed;
    }
    if (g.api.usb_claim_interface) g.api.usb_claim_interface(e.handle, 0);
    if (g.api.usb_clear_halt) {
        g.api.usb_clear_halt(e.handle, kEndpointOut);
        g.api.usb_clear_halt(e.handle, kEndpointIn);
    }
    // exchange sends e.session with the command, so the login itself goes out with session 0.
    e.session = 0;
    std::u16string reply;
    rc = exchange(e, c, reply);
    if (rc == kOk) {
        // The number later travels in the 16-bit value field of a control transfer, so only its
        // low 16 bits are kept: 70000 would become 4464.
        e.session = static_cast<int>(numberAt(reply, 15, 5) & 0xFFFF);
        auto pool = std::make_unique<CLmalloc>();
        if (pool->initialise() != 0) {
            rc = kBadReply;
        } else {
            // The pool and queue lock are created together with the session, and the download code
            // uses both without checking once a handle is present.
            e.pool = std::move(pool);
            e.queueLock = std::make_unique<std::mutex>();
            return kOk;
        }
    }
    usbClose(e.handle);
    e.handle = nullptr;
    e.session = 0;
    return rc;
}

CADDOW_API int DSJ_Logout(int device) {
    DSJ_StopDownload(device);
    DSJ_StopUpgrade(device);
    Locked l;
    int rc = lookup(device, true, l);
    if (rc != kOk) return rc;
    DSJ_DeviceEntry& e = *l.entry;
    // DSJ_StopDownload has released the device lock again by now, so another thread may have
    // started a new transfer in between; the logout then gives way to it.
    if (e.ticket >= 0 || e.upgradeRunning.load()) return kBusy;
    if (!e.handle) return kNotLoggedIn;
    Command c;
    c.code = 0x56;
    std::u16string reply;
    rc = exchange(e, c, reply);
    // A refused or failed logout leaves the handle and session in place, so the recorder remains
    // logged in and the call can be repeated.
    if (rc != kOk) return rc;
    releaseSession(e);
    usbClose(e.handle);
    e.handle = nullptr;
    e.session = 0;
    return kOk;
}

}  // extern "C"
