/*
 * Holds the library's process-wide settings behind one mutex and gives other code its clock, sleep
 * and trace files. The exported setters change the stored values; settings() hands out a copy with
 * empty paths filled in, so a later change reaches only callers that ask again. Trace writes look
 * up their folder this way each time. The clock is a pair of atomic function pointers outside the
 * mutex.
 */
#include "Settings.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "UsbScan.h"
#include "tethra/Tethra.h"

namespace tethra {

namespace {

// Never destroyed: a linker object's destructor at program exit still finds them.
struct Store {
    std::mutex lock;
    Settings current{"", "/sys", "/dev/bus/usb", "", 37777};
    std::mutex traceLock;
};
Store& store() {
    static Store* s = new Store;
    return *s;
}
std::atomic<TethraNow> clockNow{nullptr};
std::atomic<TethraSleep> clockSleep{nullptr};

// A bare name gives ".", and a file directly under the root gives "", so adding "/log" still makes
// an absolute path.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string programLogFolder() {
    char exe[4096];
    // readlink writes no terminator, so one byte is kept back for the zero set below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "log";
    exe[n] = 0;
    return folderOf(exe) + "/log";
}

std::string tracePath(bool second) {
    std::string folder = settings().logFolder;
    return folder + (second ? "/testadb1.txt" : "/testadb.txt");
}

}  // namespace

Settings settings() {
    std::lock_guard<std::mutex> g(store().lock);
    Settings s = store().current;
    // Defaults go into the copy only; the store keeps "" and they are worked out anew on each
    // call. The mutex is not recursive, so nothing called here may call settings().
    if (s.logFolder.empty()) s.logFolder = programLogFolder();
    if (s.adbPath.empty()) s.adbPath = defaultAdbPath();
    return s;
}

// dladdr on this function's own address finds the module it was linked into, so an executable adb
// in that folder wins over the system one.
std::string defaultAdbPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&defaultAdbPath), &info) && info.dli_fname && info.dli_fname[0] == '/') {
        std::string beside = folderOf(info.dli_fname) + "/adb";
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    return "/usr/bin/adb";
}

uint64_t nowMs() {
    // Loaded once into f, so another thread clearing the clock between the test and the call
    // cannot make it null.
    if (TethraNow f = clockNow.load()) return f();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void sleepMs(unsigned ms) {
    if (TethraSleep f = clockSleep.load()) f(ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The line is written as given, so callers supply the newline. mkdir makes one level only, and its
// result is not needed: open fails if the folder is missing.
void trace(const std::string& line, bool second) {
    std::string path = tracePath(second);
    std::lock_guard<std::mutex> g(store().traceLock);
    mkdir(folderOf(path).c_str(), 0700);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // a trace line that cannot be written is skipped
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

void deleteTrace() {
    // tracePath takes the settings lock while traceLock is held, so code holding the settings lock
    // must not wait for traceLock.
    std::lock_guard<std::mutex> g(store().traceLock);
    unlink(tracePath(false).c_str());
}

}  // namespace tethra

using namespace tethra;

extern "C" {

TETHRA_API void Tethra_SetAdbPath(const char* path) {
    std::lock_guard<std::mutex> g(store().lock);
    store().current.adbPath = path ? path : "";
}

TETHRA_API void Tethra_SetSysfsRoot(const char* root) {
    std::lock_guard<std::mutex> g(store().lock);
    store().current.sysfsRoot = root ? root : "/sys";
}

TETHRA_API void Tethra_SetUsbDeviceRoot(const char* root) {
    std::lock_guard<std::mutex> g(store().lock);
    store().current.usbDeviceRoot = root ? root : "/dev/bus/usb";
}

TETHRA_API void Tethra_SetLogFolder(const char* folder) {
    std::lock_guard<std::mutex> g(store().lock);
    store().current.logFolder = folder ? folder : "";
}

TETHRA_API void Tethra_SetBasePort(uint16_t port) {
    std::lock_guard<std::mutex> g(store().lock);
    store().current.basePort = port ? port : 37777;
}

TETHRA_API void Tethra_SetClock(TethraNow now, TethraSleep sleep) {
    clockNow.store(now);
    clockSleep.store(sleep);
}

TETHRA_API int Tethra_RestartUsbHubs(const char* sysfsRoot, const char* vendor, const char* product) {
    if (!vendor || !product) return 0;
    return restartHubs(sysfsRoot ? sysfsRoot : settings().sysfsRoot, vendor, product);
}

}  // extern "C"
