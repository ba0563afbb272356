// The context switches the kernel has counted for a process's threads (all, or the voluntary ones only), and how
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
  // Voluntary switches only, i.e. the thread's wake-ups: a busy machine's preemptions are none.
  bool wakesOnly = false;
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
      const bool counted = filter.wakesOnly ? line.rfind("voluntary_ctxt_switches:", 0) == 0
                                            : line.find("ctxt_switches:") != std::string::npos;
      if (counted) switches += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  if (tasks) ::closedir(tasks);
  return {switches, threads};
}

// The wake-ups of this process's threads but the calling one.
inline long otherThreadWakes() { return threadSwitches(0, ThreadFilter{"", ::gettid(), true}).first; }

} // namespace Testkit

#endif
