// Runs adb with an argument vector (no shell), its output on a pipe of its own that is read
// while the program runs, and kills it when it outlasts the time-out.
#pragma once

#include <string>
#include <vector>

namespace tethra {

constexpr unsigned kAdbTimeoutMs = 10000;

struct AdbRun {
    bool ran = false;      // started and ended by itself within the time-out
    int exitStatus = -1;   // exit code, or -1 when it did not exit normally
    std::string output;    // standard output and error, at most `capacity` bytes
};

// capacity: how many bytes of output to keep (the rest is read and dropped).
AdbRun execAdbCommand(const std::string& program, const std::vector<std::string>& args, size_t capacity);

// How a forward ended.
enum class Forward { Ok, Offline, NotFound, Failed };
Forward classifyForward(const AdbRun& run);

// A serial that may go on adb's command line.
bool serialAllowed(const std::string& serial);

}  // namespace tethra
