// A clock for the tests: virtual milliseconds run faster than real ones, so the
// library's time-outs and pauses keep their production values.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tethratest {

#include <atomic>

// Virtual milliseconds per real millisecond; a test may raise it where no program runs.
inline std::atomic<int> scale{20};

inline uint64_t scaledNow() {
    auto real = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    return static_cast<uint64_t>(real) * static_cast<uint64_t>(scale.load()) / 1000;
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
