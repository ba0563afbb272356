// The context switches the kernel has counted for a process's threads (voluntary and not), and how
// many threads were counted: a thread that wakes for nothing shows here.
#ifndef ORVEX_TESTKIT_THREADSWITCHES_H
#define ORVEX_TESTKIT_THREADSWITCHES_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace Testkit {

struct ThreadFilter {
  std::string name; // only threads of this name (their comm), all when empty
  pid_t skip = 0;   // and never this thread
};

// pid 0: this process.
inline std::pair<long, int> threadSwitches(pid_t pid, const ThreadFilter& filter = ThreadFilter()) {
  const std::string dir = (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/task/";
  long switches = 0;
  int threads = 0;
  DIR* tasks = ::opendir(dir.c_str());
  for (dirent* e; tasks && (e = ::readdir(tasks));) {
    const std::string task = e->d_name;
    if (task[0] == '.' || (filter.skip && task == std::to_string(filter.skip))) continue;
    if (!filter.name.empty()) {
      std::ifstream comm(dir + task + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != filter.name) continue;
    }
    ++threads;
    std::ifstream status(dir + task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) switches += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  if (tasks) ::closedir(tasks);
  return {switches, threads};
}

// This process's threads but the calling one.
inline long otherThreadSwitches() { return threadSwitches(0, ThreadFilter{"", ::gettid()}).first; }

} // namespace Testkit

#endif
