// Firmware upgrade: the package goes to the recorder in USBD frames over the bulk endpoint,
// then the recorder's own progress is followed until it reports 100.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Core.h"
#include "Frames.h"

using namespace caddow;

namespace {

void reportUpgrade(DSJ_DeviceEntry& e, int progress) {
    // Marks the final report before the callback is made, so that stopUpgradeLocked knows that no
    // end is owed any more.
    if (progress == 100 || progress < 0) e.upgradeEnded = true;
    if (e.upgradeCallback) e.upgradeCallback(e.number, progress, e.upgradeUser);
}

// pread may deliver less than asked, so the loop goes on until n bytes are there. An interrupted
// call is repeated; reaching the end of the file early counts as failure.
bool readAll(int fd, uint8_t* out, size_t n, int64_t offset) {
    while (n > 0) {
        ssize_t r = pread(fd, out, n, offset);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out += r;
        n -= static_cast<size_t>(r);
        offset += r;
    }
    return true;
}

// Runs without taking the device lock, since DSJ_StopUpgrade holds it while joining this thread
// and would otherwise wait for ever. upgradeRunning is the signal to stop.
void upgradeThread(DSJ_DeviceEntry* ep) {
    DSJ_DeviceEntry& e = *ep;
    if (!e.upgradeRunning.load()) {
        reportUpgrade(e, -1);
        return;
    }
    std::string path;
    int fd = toUtf8(e.packagePath, path) && !path.empty() ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        reportUpgrade(e, -1);
        return;
    }
    struct stat st {};
    // An empty file is refused here, which also keeps size from being zero in the progress
    // division.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        reportUpgrade(e, -1);
        close(fd);
        return;
    }
    const int64_t size = st.st_size;
    int64_t sent = 0;
    uint16_t frameNumber = 0;
    bool acknowledged = false;
    std::vector<uint8_t> frame(kTransferBytes);
    std::vector<uint8_t> data(kMaxFrameData);
    uint8_t reply[64];
    while (e.upgradeRunning.load()) {
        if (sent < size) {
            size_t n = static_cast<size_t>(size - sent < static_cast<int64_t>(kMaxFrameData) ? size - sent
                                                                                            : kMaxFrameData);
            if (!readAll(fd, data.data(), n, sent)) break;
            // The buffer is reused and goes out at full length, so it is cleared to pad a last
            // frame that carries less data.
            std::fill(frame.begin(), frame.end(), 0);
            encodeFrame(frame.data(), size, sent, frameNumber, data.data(), n);
            if (usbBulkWrite(e.handle, kEndpointOut, frame.data(), static_cast<int>(frame.size()), 10000) <= 0) break;
            sent += static_cast<int64_t>(n);
            ++frameNumber;
            // Sending covers the first half of the scale: 250000 of 1000000 bytes reports 12.
            reportUpgrade(e, static_cast<int>(sent * 50 / size));
            continue;
        }
        // The end command is repeated on each pass until the recorder first answers ok; after that
        // the loop only polls.
        if (!acknowledged) {
            sleepMs(50);
            if (usbControl(e.handle, 0x40, 0x5D, e.session, 0, nullptr, 0, 1000) < 0) break;
            sleepMs(50);
        }
        std::fill(std::begin(reply), std::end(reply), 0);
        if (usbControl(e.handle, 0xC0, 0xA0, 0x5D, 0, reply, sizeof reply, 1000) < 0) break;
        sleepMs(50);
        std::u16string text = decodeReply(reply, sizeof reply);
        if (text.find(u"ret=ok") != std::u16string::npos) {
            acknowledged = true;
            long long p = numberAt(text, 15, 5);
            // The recorder's own progress covers the second half: 40 reports 70, and 100 reports
            // 100 and ends the thread.
            reportUpgrade(e, static_cast<int>(50 + p / 2));
            if (p == 100) {
                close(fd);
                return;
            }
            continue;
        }
        if (numberAt(text, 18, 5) == 1) continue;  // the recorder asks for the end command again
        break;
    }
    // Reached by a failure or by a stop request. Only the failure is reported here; after a stop,
    // the end is left to stopUpgradeLocked.
    if (e.upgradeRunning.load()) reportUpgrade(e, -1);
    close(fd);
}

}  // namespace

namespace caddow {

// The flag is cleared before the join, or the thread would not leave its loop. The join can last
// as long as a USB call in progress, up to the 10000 ms timeout of a bulk write. Callback and path
// are cleared only once the thread can no longer use them.
void stopUpgradeLocked(DSJ_DeviceEntry& e, OwedEnd* owed) {
    if (!e.upgradeRunning.load()) return;
    e.upgradeRunning = false;
    if (e.upgradeThread.joinable()) e.upgradeThread.join();
    // Handed to the caller instead of being called here, and copied before the fields are reset
    // below.
    if (owed && !e.upgradeEnded && e.upgradeCallback) *owed = OwedEnd{e.upgradeCallback, e.upgradeUser, e.number, -1};
    e.upgradeCallback = nullptr;
    e.upgradeUser = 0;
    e.packagePath.clear();
}

}  // namespace caddow

extern "C" {

CADDOW_API int DSJ_StartUpgrade(int device, const char16_t* packagePath, DSJ_ProgressCallback callback,
                                uintptr_t user) {
    Locked l;
    int rc = lookupLoggedIn(device, packagePath != nullptr, l);
    if (rc != kOk) return rc;
    DSJ_DeviceEntry& e = *l.entry;
    // The thread leaves upgradeRunning set when it ends, so even after a finished upgrade a new
    // start gets kBusy until the old one has been stopped.
    if (e.upgradeRunning.load()) return kBusy;
    if (e.upgradeThread.joinable()) e.upgradeThread.join();
    e.packagePath = fromWide(packagePath);
    e.upgradeCallback = callback;
    e.upgradeUser = user;
    Command c;
    c.code = 0x5C;
    c.index = 0;
    c.commandTimeout = 3000;
    std::u16string reply;
    rc = exchange(e, c, reply);
    if (rc == kOk) {
        e.upgradeEnded = false;
        // Set before the thread exists, because upgradeThread checks it first and would report -1.
        e.upgradeRunning = true;
        try {
            e.upgradeThread = std::thread(upgradeThread, &e);
            return kOk;
        } catch (...) {
            // The thread could not be created: take the flag back and fall through to the cleanup
            // shared with a refused command.
            e.upgradeRunning = false;
            rc = kBadReply;
        }
    }
    e.upgradeCallback = nullptr;
    e.upgradeUser = 0;
    e.packagePath.clear();
    return rc;
}

CADDOW_API int DSJ_StopUpgrade(int device) {
    Locked l;
    int rc = lookupLoggedIn(device, true, l);
    if (rc != kOk) return rc;
    stopUpgradeLocked(*l.entry);
    return kOk;
}

}  // extern "C"
