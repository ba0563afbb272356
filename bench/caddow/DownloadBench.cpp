// A recorder on the fake bus serves a file from memory; Caddow downloads it into a file.
// The same amount written by dd with 16384-byte blocks to the same folder is the yardstick.
// Folder: CADDOW_BENCH_DIR, else the current one.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caddow/Caddow.h"
#include "fakeusb.h"

// Compares downloads from a simulated USB recorder with dd writing the same 512 MiB. The device,
// its file and the login are set up once, on first use, and shared by later runs. Each download is
// started, then the benchmark thread sleeps on a condition variable until the progress callback
// reports an end, and finally the download is stopped; the two phases are timed apart.
extern char** environ;

namespace {

constexpr int64_t kFileBytes = int64_t{512} << 20;

// The callbacks write device, arrived and last under m, and the benchmark thread waits on cv for
// them. The address of content is handed to the fake device, so the vector must not be resized
// after setup.
struct Bench {
    int device = 0;
    int fake = 0;
    std::vector<uint8_t> content;
    std::string dir;
    std::mutex m;
    std::condition_variable cv;
    int last = 0;
    bool arrived = false;
};

// The object is allocated once and never deleted, so the address given to the callbacks stays
// valid until main shuts the library down.
Bench& bench() {
    static Bench* b = [] {
        auto* b = new Bench;
        const char* d = std::getenv("CADDOW_BENCH_DIR");
        b->dir = d ? d : ".";
        b->content.resize(static_cast<size_t>(kFileBytes));
        // Multiplying before the shift spreads the index over the byte: i = 1 gives 239 and i = 2
        // gives 222.
        for (size_t i = 0; i < b->content.size(); ++i) b->content[i] = static_cast<uint8_t>(i * 2654435761u >> 11);
        Dsj_SetUsbLibrary(FAKEUSB_PATH);
        // The recorder is plugged in and given its file before the library starts, so the file is
        // already there when the arrival is reported.
        b->fake = fakeusb_plug(1, 0x4255, 0x0002);
        fakeusb_add_file_ref(b->fake, "\\DCIM\\BENCH.MP4", "video", b->content.data(), kFileBytes);
        Dsj_Usbinit(
            [](int dev, bool arrived, uintptr_t user) {
                auto* self = reinterpret_cast<Bench*>(user);
                std::lock_guard<std::mutex> g(self->m);
                self->device = dev;
                self->arrived = arrived;
                self->cv.notify_all();
            },
            reinterpret_cast<uintptr_t>(b));
        std::unique_lock<std::mutex> g(b->m);
        // The predicate is tested before sleeping, so an arrival reported before this line is not
        // missed.
        b->cv.wait_for(g, std::chrono::seconds(30), [&] { return b->arrived; });
        // Released before the login so that a callback needing m is not held up by it.
        g.unlock();
        DSJ_Login(b->device, u"admin", u"123456");
        return b;
    }();
    return *b;
}

void progress(int, int value, uintptr_t user) {
    // Values from 0 to 99 return without taking the lock; 100 means done and a negative value
    // means failure.
    if (value != 100 && value >= 0) return;  // only the end wakes the waiting thread
    auto* b = reinterpret_cast<Bench*>(user);
    std::lock_guard<std::mutex> g(b->m);
    b->last = value;
    b->cv.notify_all();
}

// Widens byte by byte, which gives the right name only for ASCII paths.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void BM_CaddowDownload(benchmark::State& state) {
    Bench& b = bench();
    std::string target = b.dir + "/caddow-bench.bin";
    DSJ_FileInfo info{};
    info.size = kFileBytes;
    std::u16string name = u"\\DCIM\\BENCH.MP4";
    // The copy brings no terminator; the zero-initialised info supplies it.
    std::copy(name.begin(), name.end(), info.name);
    double toEnd = 0, stop = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> g(b.m);
            // Without this reset the 100 left by the previous iteration would end the next wait at
            // once.
            b.last = 0;
        }
        if (DSJ_DownloadFile(b.device, &info, wide(target).c_str(), progress, reinterpret_cast<uintptr_t>(&b)) != 0) {
            state.SkipWithError("download refused");
            break;
        }
        std::unique_lock<std::mutex> g(b.m);
        b.cv.wait(g, [&] { return b.last == 100 || b.last < 0; });
        int end = b.last;
        // The lock must not be held across the stop, since progress takes the same mutex.
        g.unlock();
        auto t1 = std::chrono::steady_clock::now();
        DSJ_StopDownload(b.device);  // waits for the writer's commit to disk
        auto t2 = std::chrono::steady_clock::now();
        toEnd += std::chrono::duration<double, std::milli>(t1 - t0).count();
        stop += std::chrono::duration<double, std::milli>(t2 - t1).count();
        // Checked only after the stop, so a failed download is also stopped before the loop is
        // left.
        if (end != 100) {
            state.SkipWithError("download failed");
            break;
        }
    }
    unlink(target.c_str());
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    // time to the last frame written, and the commit to disk after it
    state.counters["frames_ms"] = toEnd / static_cast<double>(state.iterations());
    state.counters["commit_ms"] = stop / static_cast<double>(state.iterations());
}
// The count is fixed at three, so one run moves 1.5 GiB through the same target file.
BENCHMARK(BM_CaddowDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void runDd(benchmark::State& state, bool sync) {
    Bench& b = bench();
    std::string of = "of=" + b.dir + "/dd-bench.bin";
    // 512 MiB in blocks of 16384 bytes gives count=32768.
    std::string count = "count=" + std::to_string(kFileBytes / 16384);
    for (auto _ : state) {
        std::vector<const char*> argv = {"dd", "if=/dev/zero", of.c_str(), "bs=16384", count.c_str(), "status=none"};
        // Makes dd flush the file to disk before it exits, so the commit falls inside the measured
        // time.
        if (sync) argv.push_back("conv=fsync");
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
            state.SkipWithError("dd cannot be started");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    unlink((b.dir + "/dd-bench.bin").c_str());
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// The synced run is the counterpart of a whole download including its commit; the unsynced one may
// finish with data still in the page cache.
void BM_DdFsync(benchmark::State& state) { runDd(state, true); }
void BM_DdNoSync(benchmark::State& state) { runDd(state, false); }
BENCHMARK(BM_DdFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DdNoSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the last benchmark, while the shared Bench that the callbacks point to still
    // exists.
    Dsj_Usbuninit();
    return 0;
}
