// Process-wide state of Caddow: the bound USB library, the device table, the locks, the
// hot-plug thread, and the command exchange every DSJ_ function is built on.
//
// Lock order: tableLock, then an entry's deviceLock, then busLock; deviceLock, then the entry's
// queueLock, then its block pool's own lock. reportLock is a leaf: the transfer threads take it
// alone, a stop for a removal under deviceLock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockPool.h"
#include "UsbLib.h"
#include "WideText.h"
#include "caddow/Caddow.h"

namespace caddow {

constexpr uint16_t kVendorId = 0x4255;
constexpr uint16_t kRecorderProduct = 0x0002;
constexpr uint16_t kLegacyProduct = 0x0001;
constexpr int kEndpointOut = 0x01;
constexpr int kEndpointIn = 0x81;

enum Code {
    kOk = 0,
    kBadReply = 1,
    kTransferFailed = 100,
    kBusy = 101,
    kNotLoggedIn = 103,
    kUnknownDevice = 104,
    kNotRecorder = 108,
    kDraining = 109,
};

// Which USB device an entry stands for: the library's record plus where it sits, so that a
// record freed and reused for another device is not taken for the old one.
struct DeviceKey {
    const UsbDevice* record = nullptr;
    std::string bus;
    std::string file;
    bool operator<(const DeviceKey& o) const {
        if (record != o.record) return record < o.record;
        if (bus != o.bus) return bus < o.bus;
        return file < o.file;
    }
    bool operator==(const DeviceKey& o) const { return record == o.record && bus == o.bus && file == o.file; }
};

// One queued bulk transfer; record and data both come from the recorder's block pool.
struct Block {
    uint8_t* data;
    uint32_t position;
    uint32_t length;
};

struct DSJ_DeviceEntry {
    int number = 0;
    std::mutex deviceLock;
    UsbDevice* usbDevice = nullptr;
    DeviceKey key;
    uint16_t vendorId = 0, productId = 0;
    UsbDevHandle* handle = nullptr;
    int session = 0;

    // download
    std::atomic<bool> downloadRunning{false};
    bool dataEnded = false;  // under queueLock: the reader has queued the last transfer
    std::atomic<bool> fileWhole{false};  // set by the writer before it clears the running flag
    int readerEnd = 0;       // under queueLock: -4 or -5 the reader stopped with, reported after the queued data
    std::mutex reportLock;   // one progress report at a time
    bool endReported = false;  // under reportLock: nothing follows a 100 or a negative value
    DSJ_ProgressCallback progressCallback = nullptr;
    uintptr_t progressUser = 0;
    int64_t fileSize = 0;
    std::atomic<int64_t> nextOffset{0};
    std::u16string savePath;
    int ticket = -1;
    // The reader and the writer live from a session's first download to its end and wait for
    // each download in turn: a download starts no threads and a stop joins none.
    std::thread reader, writer;  // started and joined under deviceLock
    uint64_t downloads = 0;      // under queueLock: downloads handed to the two threads so far
    uint64_t readerDid = 0, writerDid = 0;  // under queueLock: downloads each of them has finished
    bool threadsEnd = false;     // under queueLock: the session ends, the threads with it
    // used with queueLock: each thread waits for a download on its own, so that the writer, which
    // has the file to open, is woken first
    std::condition_variable readerGiven, writerGiven;
    std::condition_variable downloadDone;   // used with queueLock: a stop waits for both to finish it
    std::deque<Block*> queue;
    std::unique_ptr<CLmalloc> pool;
    std::unique_ptr<std::mutex> queueLock;
    std::condition_variable queueChanged;  // used with queueLock
    bool readerWaiting = false, writerWaiting = false;  // under queueLock: who needs a wake-up

    // upgrade
    std::atomic<bool> upgradeRunning{false};
    bool upgradeEnded = false;  // by the upgrade thread, read once it is joined: 100 or -1 went out
    DSJ_ProgressCallback upgradeCallback = nullptr;
    uintptr_t upgradeUser = 0;
    std::u16string packagePath;
    std::thread upgradeThread;
};

using EntryPtr = std::shared_ptr<DSJ_DeviceEntry>;

struct Global {
    std::mutex initLock;  // serialises Dsj_Usbinit and Dsj_Usbuninit
    DSJ_DeviceCallback callback = nullptr;
    uintptr_t user = 0;
    std::atomic<bool> running{false};
    std::thread hotplug;
    std::mutex tableLock, busLock, legacyLock;
    std::map<int, EntryPtr> table;
    UsbApi api;

    // hot-plug thread only
    std::map<DeviceKey, int> numbers;
    int nextNumber = 1000000;

    UsbDevice* legacyDevice = nullptr;
    DeviceKey legacyKey;
    std::atomic<UsbDevHandle*> legacyHandle{nullptr};  // written under legacyLock; ConnectDV reads it without
};

Global& global();

// Waits of the library (the sleeper can be replaced for tests).
void sleepMs(unsigned ms);
// Appends a line to the download trace file.
void traceLine(const char* line);

// Table lookup holding the entry's device lock.
struct Locked {
    EntryPtr entry;
    std::unique_lock<std::mutex> lock;
};
// 104 when the device is unknown or argsOk is false; otherwise 0 with the device lock held.
int lookup(int device, bool argsOk, Locked& out);
// As lookup, then 103 when the recorder is not logged in.
int lookupLoggedIn(int device, bool argsOk, Locked& out);

// One command exchange on a logged-in recorder whose device lock the caller holds.
struct Command {
    uint8_t code = 0;
    uint16_t index = 0;
    bool hasData = false;
    std::vector<uint8_t> data;  // UTF-16LE with NUL, or raw bytes
    int commandTimeout = 1000;
    bool busLock = true;
    int replyBytes = 64;
    int furtherReads = 0;     // extra reads while "ret=processing"
    int pauseAfterRead = -1;  // -1: 50 ms for commands without further reads, else none
    int retryIndex = -1;      // >= 0: a failed command transfer is sent once more with this wIndex
};
// 0 with the ok reply, or the return code of the failure. A text that does not fit the
// command buffer gives 104 and nothing is sent.
int setText(Command& c, const std::u16string& text);
int exchange(DSJ_DeviceEntry& e, const Command& c, std::u16string& reply);

// Thin guarded calls through the table: a missing entry point fails like a transfer.
int usbControl(UsbDevHandle* h, int type, int request, int value, int index, uint8_t* data, int size,
               int timeout);
int usbBulkRead(UsbDevHandle* h, int ep, uint8_t* data, int size, int timeout);
int usbBulkWrite(UsbDevHandle* h, int ep, uint8_t* data, int size, int timeout);
void usbClose(UsbDevHandle* h);

// The end result that a download or upgrade cut off by its recorder's removal never reported:
// its caller waits for one. Told once the table's and the device's locks are let go.
struct OwedEnd {
    DSJ_ProgressCallback callback = nullptr;
    uintptr_t user = 0;
    int device = 0;
    int progress = 0;
    void tell() const {
        if (callback) callback(device, progress, user);
    }
};

// Stop a download / upgrade of an entry whose device lock the caller holds. A stop for the
// recorder's removal passes owed, which gets the failure the caller was not told of.
void stopDownloadLocked(DSJ_DeviceEntry& e, OwedEnd* owed = nullptr);
void stopUpgradeLocked(DSJ_DeviceEntry& e, OwedEnd* owed = nullptr);
// Ends the transfer threads of a logged-out or removed entry whose download is stopped, then
// closes its queue lock and block pool.
void releaseSession(DSJ_DeviceEntry& e);
// Ends the reader and the writer of an entry whose download is stopped (device lock held).
void endTransferThreads(DSJ_DeviceEntry& e);

}  // namespace caddow
