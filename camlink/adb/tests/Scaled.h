// A clock for the tests: virtual milliseconds run faster than real ones, so the
// library's time-outs and pauses keep their production values.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace tethratest {

#include <atomic>

// Virtual milliseconds per real millisecond; a test may raise it where no program runs.
inline std::atomic<int> scale{20};

// A change of scale changes only how fast virtual time runs from then on; it never jumps.
inline uint64_t scaledNow() {
    static std::mutex lock;
    static uint64_t baseReal = 0, baseVirtual = 0;
    static uint64_t lastScale = 0;
    auto real = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
    const auto now = static_cast<uint64_t>(scale.load());
    std::lock_guard<std::mutex> g(lock);
    if (lastScale == 0) {
        baseReal = real;
        baseVirtual = real * now / 1000;
    } else if (now != lastScale) {
        baseVirtual += (real - baseReal) * lastScale / 1000;
        baseReal = real;
    }
    lastScale = now;
    return baseVirtual + (real - baseReal) * now / 1000;
}

inline void scaledSleep(unsigned ms) { std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / static_cast<unsigned>(scale.load()))); }

inline std::string tempFolder() {
    char tmpl[] = "/tmp/tethra-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tethratest
