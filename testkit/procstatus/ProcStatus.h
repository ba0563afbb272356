// The process's own memory figures from /proc: its resident memory and the peak since a reset.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace Testkit {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when it is not there.
inline long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return -1;
}

// The peak (VmHWM) starts again from the memory in use now.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace Testkit
