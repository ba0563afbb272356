/*
 * Formats log lines and sends them to the console, a debugger callback and a file named by day.
 * Every line passes through write(), which filters by level, reads the clock, makes sure the right
 * day's file is open, builds the text in a stack buffer and then serves each enabled output.
 * Switches and thresholds are atomics read without the lock, while the file descriptor, its date
 * and the path prefix are used under the mutex. One static instance holds all settings, and lines
 * that arrive after its destruction are dropped.
 */
#include "StreamSvr/ModuleLog.h"

#include "Infra/Mutex.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Orvex {
namespace StreamSvr {

namespace {

const char* const kLevelWords[8] = {"CIRCUIT", "[]", "DEBUG", "NOTE", "INFO", "WARN", "ERR", "[]"};

const char* levelWord(int level) { return (level >= 0 && level < 8) ? kLevelWords[level] : "[]"; }

Infra::CTime systemClock() { return Infra::CTime::queryCurrentTime(); }

// Accepts both slash styles, so "src\\a/b.cpp" gives "b.cpp".
const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// snprintf results counted into a line that never grows past the limit.
int clampAdd(int used, int written, int limit) {
  // snprintf reports the length it wanted, not what it stored, so the sum is capped: 100 used plus
  // 50 wanted with a limit of 120 gives 120. A negative result, meaning an encoding error, adds
  // nothing.
  if (written < 0) return used;
  return used + written > limit ? limit : used + written;
}

const int kFileNameSize = 1021; // names are cut at 1020 characters

} // namespace

struct CModuleLog::Settings {
  struct ModuleEntry {
    char name[moduleNameSize];
    int threshold;
  };

  std::atomic<bool> console{true};
  std::atomic<bool> debugger{false};
  std::atomic<int> maxFileSize{0};
  Infra::CMutex lock;
  // The file part below is guarded by the lock.
  int fileYear = 0;
  int fileMonth = 0;
  int fileDay = 0;
  char pathPrefix[pathPrefixSize] = {};
  int fd = -1;
  std::atomic<bool> fileWanted{false}; // lets lines skip the lock while file output is off
  std::atomic<int> threshold{levelInfo};
  ModuleEntry modules[maxModules] = {};
  std::atomic<DebugSink> debugSink{nullptr};
  std::atomic<WallClock> clock{&systemClock};

  void fileName(char* out, int year, int month, int day) const {
    std::snprintf(out, kFileNameSize, "%s-%04d-%02d-%02d.log", pathPrefix, year, month, day);
  }

  // A date match alone is not enough: after a failed open or removeCurrent the old date remains
  // with fd at -1, and this must count as closed so that openToday tries again.
  bool isOpenDate(const Infra::CTime& now) const {
    return fd >= 0 && fileYear == now.year && fileMonth == now.month && fileDay == now.day;
  }

  // Lock held.
  void openToday(const Infra::CTime& now) {
    if (isOpenDate(now)) return;
    char name[kFileNameSize];
    fileName(name, now.year, now.month, now.day);
    // Appending lets a restarted process continue the day's file, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    int nfd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    fd = nfd;
    // On failure the date fields keep the last file that did open, and the next line that reaches
    // the file step tries again.
    if (nfd >= 0) {
      fileYear = now.year;
      fileMonth = now.month;
      fileDay = now.day;
    }
  }

  // Lock held.
  void removeCurrent() {
    // No descriptor and no date means that no file has been opened since the last closeFile, so
    // there is no name to delete.
    if (fd < 0 && fileYear == 0 && fileMonth == 0 && fileDay == 0) return;
    char name[kFileNameSize];
    fileName(name, fileYear, fileMonth, fileDay);
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(name);
  }

  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    // Clearing the date matters when the prefix changes: otherwise removeCurrent could join the
    // old date to the new prefix and delete a file this log never opened.
    fileYear = fileMonth = fileDay = 0;
  }
};

CModuleLog::CModuleLog() : m_settings(new Settings) {}

CModuleLog::~CModuleLog() {
  {
    Infra::CMutexGuard g(m_settings->lock);
    m_settings->closeFile();
  }
  delete m_settings;
  // The null pointer is what write() tests, so destructors of other static objects may still log
  // during shutdown.
  m_settings = nullptr;
}

CModuleLog* CModuleLog::instance() {
  static CModuleLog log;
  return &log;
}

int CModuleLog::currentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

int CModuleLog::print(const char* file, int line, const char* module, int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write(nullptr, 0, file, line, module, level, fmt, args);
  va_end(args);
  return 0;
}

int CModuleLog::printWithObject(const void* object, int threadId, const char* file, int line, const char* module,
                                int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write(object, threadId, file, line, module, level, fmt, args);
  va_end(args);
  return 0;
}

int CModuleLog::write(const void* object, int threadId, const char* file, int line, const char* module, int level,
                      const char* fmt, va_list args) {
  // Lines from destructors that run after the log's own are dropped.
  if (!m_settings) return 0;
  Settings& s = *m_settings;

  // The level test comes before any clock reading or formatting.
  bool matched = false;
  if (module) {
    for (const Settings::ModuleEntry& e : s.modules) {
      // Entries fill the table from the front, so the first empty name ends the search.
      if (!e.name[0]) break;
      if (std::strcmp(e.name, module) == 0) {
        if (level < e.threshold) return 0;
        matched = true;
        break;
      }
    }
  }
  // A module with its own entry ignores the global threshold. levelCircuit passes the global test
  // at any setting, but not a higher threshold in a module entry.
  if (!matched && level < s.threshold.load(std::memory_order_relaxed) && level != levelCircuit) return 0;

  const Infra::CTime now = s.clock.load()();

  bool fileOn = false;
  if (s.fileWanted.load()) {
    Infra::CMutexGuard g(s.lock);
    if (s.pathPrefix[0]) {
      if (!s.isOpenDate(now)) {
        // With a size limit set, the previous day's file is deleted at the change of day; without
        // one, daily files pile up. removeCurrent leaves fd at -1, which makes openToday open a
        // new file.
        if (s.maxFileSize.load() > 0) s.removeCurrent();
        s.openToday(now);
      }
      fileOn = s.fd >= 0;
    }
  }
  const bool console = s.console.load();
  const bool debugger = s.debugger.load();
  if (!console && !debugger && !fileOn) return 0;

  // The buffer must hold lineLimit characters and the closing zero, so lineLimit may not exceed
  // 4095.
  char buf[4096];
  int n = std::snprintf(buf, lineLimit + 1, "|%02d:%02d:%02d|[%s][%s:%d]|%s ", now.hour, now.minute, now.second,
                        module ? module : "", baseName(file ? file : ""), line, levelWord(level));
  n = clampAdd(0, n, lineLimit);
  if (object && threadId > 0 && n < lineLimit) {
    n = clampAdd(n, std::snprintf(buf + n, lineLimit + 1 - n, "[%p], tid:%d, ", object, threadId), lineLimit);
  }
  if (fmt && n < lineLimit) {
    n = clampAdd(n, std::vsnprintf(buf + n, lineLimit + 1 - n, fmt, args), lineLimit);
  }
  buf[n] = 0;

  if (console) std::fputs(buf, stdout);
  if (debugger) {
    DebugSink sink = s.debugSink.load();
    if (sink) sink(buf);
  }
  if (fileOn) {
    // The lock was released while the console and the debug sink ran, and setFilePath may have
    // closed the file meanwhile, so fd is tested again.
    Infra::CMutexGuard g(s.lock);
    const int limit = s.maxFileSize.load();
    struct stat st;
    // The size is checked before writing, so a file may pass the limit by one line. With a limit
    // of 1000, a line of 80 bytes still goes into a file of 990; the next line finds 1070, deletes
    // the file and starts afresh.
    if (s.fd >= 0 && limit > 0 && ::fstat(s.fd, &st) == 0 && st.st_size > limit) {
      s.removeCurrent();
      s.openToday(now);
    }
    if (s.fd >= 0) {
      ssize_t w = ::write(s.fd, buf, static_cast<size_t>(n));
      (void)w;
    }
  }
  return 0;
}

int CModuleLog::setLevel(int level) {
  m_settings->threshold.store(level);
  return 0;
}

int CModuleLog::getLevel() const { return m_settings->threshold.load(); }

void CModuleLog::setConsoleOutput(bool on) { m_settings->console.store(on); }
void CModuleLog::setDebuggerOutput(bool on) { m_settings->debugger.store(on); }
void CModuleLog::setDebugSink(DebugSink sink) { m_settings->debugSink.store(sink); }
void CModuleLog::setMaxFileSize(int bytes) { m_settings->maxFileSize.store(bytes > 0 ? bytes : 0); }

void CModuleLog::setFilePath(const char* prefix) {
  Settings& s = *m_settings;
  Infra::CMutexGuard g(s.lock);
  // The old file is closed before the prefix changes. The new one is opened by the next line that
  // passes the level test, and an empty or null prefix turns file output off.
  s.closeFile();
  std::snprintf(s.pathPrefix, sizeof s.pathPrefix, "%s", prefix ? prefix : "");
  s.fileWanted.store(s.pathPrefix[0] != 0);
}

int CModuleLog::setModuleLevel(const char* module, int threshold) {
  if (!module || !module[0]) return -1;
  for (Settings::ModuleEntry& e : m_settings->modules) {
    // Takes the matching entry or the first free one, whichever comes first, which keeps the table
    // without gaps for write(). A full table gives -1.
    if (!e.name[0] || std::strncmp(e.name, module, moduleNameSize - 1) == 0) {
      std::snprintf(e.name, sizeof e.name, "%s", module);
      e.threshold = threshold;
      return 0;
    }
  }
  return -1;
}

void CModuleLog::clearModuleLevels() {
  for (Settings::ModuleEntry& e : m_settings->modules) {
    e.name[0] = 0;
    e.threshold = 0;
  }
}

// Null restores the system clock, so write() can call the stored pointer without a test.
void CModuleLog::setWallClock(WallClock clock) { m_settings->clock.store(clock ? clock : &systemClock); }

} // namespace StreamSvr
} // namespace Orvex
