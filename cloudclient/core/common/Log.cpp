/*
 * Collects log text in a memory cache and writes it in blocks to stdout and to a log file that
 * rolls over by size or by date. The printf-style level functions either hand their text to the
 * Infra log, whose print hook passes it to CLog::writeLine, or filter and prefix it here and call
 * writeLine themselves. Both routes end in writeText, which appends to the cache under the lock.
 * CLog::configure chooses the directory, the roll mode and the route. Cached text reaches the file
 * only on a flush, so a crash can lose the latest lines.
 */
#include "common/Log.h"

#include "Infra/Log.h"
#include "Infra/Time.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace Orvex {
namespace Kelm {

namespace {
// Null means the system time; a clock set through setClock also decides which daily file is
// current and which ones are old.
std::atomic<CLog::Clock> g_clock{nullptr};
std::atomic<int> g_threshold{4};
std::atomic<bool> g_viaInfra{true};
std::atomic<bool> g_lineStart{true}; // process-wide, not under the lock: concurrent printers may interleave

// The kernel's id for the thread, the one system tools show, rather than a pthread handle.
int threadId() { return static_cast<int>(syscall(SYS_gettid)); }

struct tm localNow() {
  CLog::Clock c = g_clock.load();
  time_t t = c ? c() : time(nullptr);
  struct tm out;
  localtime_r(&t, &out);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// tm_year counts from 1900 and tm_mon from 0, so year 124, month 2, day 5 gives
// "_log_20240305.log".
std::string dailyName(const struct tm& day) {
  char buf[64];
  snprintf(buf, sizeof buf, "_log_%04d%02d%02d.log", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  return buf;
}

std::string rotatedName(int n) {
  char buf[64];
  snprintf(buf, sizeof buf, "_log_%d.log", n);
  return buf;
}
} // namespace

// The methods here take no lock themselves, so the caller must hold it. It guards the file, the
// cache and the names, which have to change together.
struct CLog::Internal {
  std::atomic<int> minLevel{0}; // read by writers before they take the lock
  FILE* file = nullptr;
  std::string name;
  std::string dir;
  std::string currentName;
  std::vector<char> stdioBuffer = std::vector<char>(10240);
  std::vector<char> cache = std::vector<char>(flushThreshold);
  // Bytes of pending text at the front of the cache; writeText keeps it plus textOverhead within
  // flushThreshold.
  size_t cacheEnd = 0;
  bool cached = true;
  bool rolling = false;
  long long maxSize = 31457280;
  int keep = 5;
  int pid = static_cast<int>(getpid());
  std::recursive_mutex lock;
  bool console = false;
  bool hookSet = false;
  Config last;
  bool configured = false;

  // Leaves exactly one slash at the join: dir "/var/log/", name "app" and "_log_1.log" give
  // "/var/log/app_log_1.log".
  std::string pathOf(const std::string& fileName) const {
    std::string d = dir;
    while (!d.empty() && d.back() == '/') {
      d.pop_back();
    }
    std::string f = name + fileName;
    while (!f.empty() && f.front() == '/') {
      f.erase(0, 1);
    }
    return d + "/" + f;
  }

  void openFile() {
    std::string path = pathOf(currentName);
    file = fopen(path.c_str(), "a+");
    if (!file) {
      fprintf(stderr, "open log file %s to write fail\r\n", path.c_str());
      return;
    }
    // Append mode may report position 0 until the first write. Seeking to the end lets the ftell
    // check in flushLocked count what an earlier run left in the file.
    fseek(file, 0, SEEK_END);
    if (!cached && setvbuf(file, stdioBuffer.data(), _IOFBF, stdioBuffer.size()) != 0) {
      fprintf(stderr, "setvbuf error,Incorrect type or size of buffer for m_nLogFd\n");
    }
  }

  // Removes a window of 31 daily names, from keep to keep + 30 days back. With keep 3 on 10 March,
  // files of 7 March and before go, while today and the two days before it stay. Files older than
  // the window are not touched. A keep of 0 would include today's file, so callers check for that
  // first.
  void deleteOldDaily() {
    struct tm today = localNow();
    time_t now = mktime(&today);
    for (int k = 0; k <= 30; ++k) {
      time_t then = now - static_cast<time_t>(keep + k) * 86400;
      struct tm day;
      localtime_r(&then, &day);
      std::string path = pathOf(dailyName(day));
      if (fileExists(path)) {
        ::unlink(path.c_str());
      }
    }
  }

  void rotate() {
    if (file) {
      fclose(file);
      file = nullptr;
    }
    std::string current = pathOf(currentName);
    if (keep < 1) {
      if (::unlink(current.c_str()) != 0) {
        fprintf(stderr, "delete file %s!\n", current.c_str());
      }
    } else {
      // Moves from the highest number down so that no file is overwritten before it has moved on.
      // With keep 3, 2 becomes 3, 1 becomes 2, and the current file then becomes 1; the former 3
      // is dropped.
      for (int i = keep - 1; i >= 1; --i) {
        std::string from = pathOf(rotatedName(i));
        if (fileExists(from)) {
          std::string to = pathOf(rotatedName(i + 1));
          ::unlink(to.c_str());
          if (::rename(from.c_str(), to.c_str()) != 0) {
            fprintf(stderr, "move %s to %s failed!\n", from.c_str(), to.c_str());
          }
        }
      }
      std::string first = pathOf(rotatedName(1));
      ::unlink(first.c_str());
      if (::rename(current.c_str(), first.c_str()) != 0) {
        fprintf(stderr, "move %s to %s failed!\n", current.c_str(), first.c_str());
      }
    }
    openFile();
  }

  void flushLocked() {
    if (cacheEnd == 0) {
      return;
    }
    // The size is tested before the write, so a file can pass maxSize by up to one cache of text
    // before the next flush rotates it.
    if (rolling) {
      if (file && ftell(file) >= maxSize) {
        rotate();
      }
    } else if (!dir.empty()) {
      // The date is compared only at flush time, so lines cached before midnight and flushed after
      // it land in the new day's file.
      std::string today = dailyName(localNow());
      if (today != currentName) {
        if (file) {
          fclose(file);
          file = nullptr;
        }
        if (keep != 0) {
          deleteOldDaily();
        }
        currentName = today;
        openFile();
      }
    }
    if (console) {
      fwrite(cache.data(), 1, cacheEnd, stdout);
      fflush(stdout);
    }
    if (file) {
      int64_t start = Infra::CTime::getCurrentMicroSecond();
      fwrite(cache.data(), 1, cacheEnd, file);
      fflush(file);
      uint64_t cost = static_cast<uint64_t>(Infra::CTime::getCurrentMicroSecond() - start);
      // Warns when a write took over half a second. It goes straight to the file, since the cache
      // still holds the text just written and is emptied below.
      if (cost > 500000) {
        struct tm t = localNow();
        fprintf(file, "[TID:%d] %04d-%02d-%02d %02d:%02d:%02d |warn Log::%s(%d) write log cost %" PRIu64
                      "Microseconds\n",
                threadId(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                "log_fsync", __LINE__, cost);
      }
    }
    // Emptied even when no file is open; such text reaches the console at most.
    cacheEnd = 0;
  }
};

CLog& CLog::instance() {
  static CLog log;
  return log;
}

CLog::CLog() : m_internal(new Internal) {
  fprintf(stderr, "CLOG CACHE MODE default is cached\n");
}

CLog::~CLog() {
  Internal* r = m_internal;
  // The hook leads back into this object, so it is removed before the last flush and the delete.
  if (r->hookSet) {
    Infra::setPrintHook(Infra::PrintProc());
  }
  {
    std::lock_guard<std::recursive_mutex> g(r->lock);
    if (r->cached) {
      r->flushLocked();
    }
    if (r->file) {
      fclose(r->file);
      r->file = nullptr;
    }
  }
  delete r;
}

void CLog::setClock(Clock clock) { g_clock.store(clock); }

int CLog::write(int level, const char* format, ...) {
  if (level < 0 || level > 4 || level < m_internal->minLevel) {
    return -1;
  }
  char buf[10241];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) {
    return -1;
  }
  // vsnprintf returns the length the full text needed, not what it stored, so a longer message is
  // cut to the 10240 characters in buf.
  if (n > 10240) {
    n = 10240;
  }
  return writeText(level, buf, static_cast<size_t>(n));
}

// Returns the number of bytes accepted, or -1 when the level is out of range or filtered, or the
// text could not fit even an empty cache.
int CLog::writeText(int level, const char* text, size_t n) {
  Internal* r = m_internal;
  if (level < 0 || level > 4 || level < r->minLevel) {
    return -1;
  }
  std::lock_guard<std::recursive_mutex> g(r->lock);
  if (n + textOverhead > flushThreshold) {
    fprintf(stderr, "file: .\\Src\\Common\\Log, line: %d, log buff size: %d < log text length: %d \r\n", __LINE__,
            static_cast<int>(flushThreshold), static_cast<int>(n + textOverhead));
    return -1;
  }
  // Flushes first when the new text would not fit, so a message is never split between two
  // flushes.
  if (r->cacheEnd + n + textOverhead > flushThreshold) {
    r->flushLocked();
  }
  std::memcpy(r->cache.data() + r->cacheEnd, text, n);
  r->cacheEnd += n;
  if (!r->cached) {
    r->flushLocked();
    if (r->file) {
      fflush(r->file);
    }
  }
  return static_cast<int>(n);
}

// Adds the thread id and date in front of text that vprint has already given a time, as in
// "[TID:7] 2024-03-05 14:02:09|info  ready". It is also the Infra print hook, and writes at level
// 4, the highest that write accepts.
void CLog::writeLine(const char* text) {
  struct tm t = localNow();
  instance().write(4, "[TID:%d] %04d-%02d-%02d %s", threadId(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, text);
}

void CLog::setLevel(int level) {
  g_threshold.store(level);
  if (g_viaInfra.load()) {
    Infra::setLogLevel(level);
  }
}

void CLog::flush() {
  std::lock_guard<std::recursive_mutex> g(m_internal->lock);
  m_internal->flushLocked();
}

void CLog::configure(const Config& c) {
  Internal* r = m_internal;
  std::unique_lock<std::recursive_mutex> g(r->lock);
  const Config& o = r->last;
  if (r->configured && o.dir == c.dir && o.name == c.name && o.level == c.level && o.console == c.console &&
      o.rolling == c.rolling && o.maxSizeMB == c.maxSizeMB && o.keep == c.keep) {
    return;
  }
  // Pending text belongs to the old directory, so it is written there before the file is closed;
  // the null file then makes the code below open a new one.
  if (c.dir != r->dir && r->file) {
    r->flushLocked();
    fclose(r->file);
    r->file = nullptr;
  }
  r->dir = c.dir;
  r->minLevel = 0;
  r->console = c.console;
  r->rolling = c.rolling;
  // Megabytes to bytes, capped at 1 GiB: 30 gives 31457280, and 2000 gives 1073741824.
  r->maxSize = (c.maxSizeMB <= 1024) ? static_cast<long long>(c.maxSizeMB) * 1048576 : (1LL << 30);
  r->keep = c.keep < 0 ? 3 : c.keep;
  if (!c.dir.empty() && !fileExists(c.dir)) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
      // Creates each parent in turn: "/var/log/app" tries "/var", "/var/log", then the whole path.
      // Searching from pos + 1 skips the leading slash. EEXIST is accepted because another process
      // may create the directory between the check and mkdir.
      pos = c.dir.find('/', pos + 1);
      partial = c.dir.substr(0, pos);
      if (!partial.empty() && !fileExists(partial) && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "make dir %s error\r\n", partial.c_str());
        break;
      }
    }
  }
  r->name = c.name;
  r->currentName = r->rolling ? std::string("_log_current.log") : dailyName(localNow());
  if (!r->rolling && r->keep != 0 && !c.dir.empty()) {
    r->deleteOldDaily();
  }
  if (!c.dir.empty() && !r->file) {
    r->openFile();
    // Text logged before the file existed is written out now, because assign below wipes the
    // cache. The new size is never under flushThreshold, the bound writeText relies on when it
    // copies.
    r->flushLocked();
    r->cache.assign(c.cacheSize < size_t(flushThreshold) ? size_t(flushThreshold) : c.cacheSize, 0);
    r->cacheEnd = 0;
  }
  r->last = c;
  r->configured = true;
  if (!c.viaInfra) {
    g_threshold.store(c.level);
    g_viaInfra.store(false);
    return;
  }
  r->hookSet = true;
  g.unlock();
  // The infrastructure log calls its hook under its own lock: set it without holding ours.
  Infra::setPrintHook(Infra::PrintProc(&CLog::writeLine));
  Infra::setLogLevel(c.level);
}

void CLog::resetForTest() {
  Internal* r = m_internal;
  if (r->hookSet) {
    // Done before taking the lock, for the same ordering reason as in configure. Text still in the
    // cache is discarded, not written.
    Infra::setPrintHook(Infra::PrintProc());
  }
  std::lock_guard<std::recursive_mutex> g(r->lock);
  r->hookSet = false;
  if (r->file) {
    fclose(r->file);
    r->file = nullptr;
  }
  r->cacheEnd = 0;
  r->cache.assign(flushThreshold, 0);
  r->dir.clear();
  r->name.clear();
  r->currentName.clear();
  r->configured = false;
  r->last = Config();
  g_viaInfra.store(true);
  g_threshold.store(4);
}

namespace {
// Indexed by level; the padding keeps the message text aligned.
const char* const kWords[] = {"", "fatal ", "error ", "warn  ", "info  ", "", "debug "};

// Lower numbers are more severe: a threshold of 4 passes levels 1 to 4 and drops debug at 6.
// Returns the length of the text, or 0 when it is filtered or formatting fails.
int vprint(int level, const char* format, va_list ap) {
  char text[8192];
  if (g_viaInfra.load()) {
    // Formatted here and passed on through "%s", so a percent sign in the finished text is not
    // read as a format again.
    int n = vsnprintf(text, sizeof text, format, ap);
    if (n < 0) {
      return 0;
    }
    switch (level) {
    case 6: return Infra::logDebug("%s", text);
    case 4: return Infra::logInfo("%s", text);
    case 3: return Infra::logWarn("%s", text);
    case 2: return Infra::logError("%s", text);
    default: return Infra::logFatal("%s", text);
    }
  }
  if (g_threshold.load() < level) {
    return 0;
  }
  int used = 0;
  if (g_lineStart) {
    struct tm t = localNow();
    used = snprintf(text, sizeof text, "%02d:%02d:%02d|%s", t.tm_hour, t.tm_min, t.tm_sec, kWords[level]);
  }
  int n = vsnprintf(text + used, sizeof text - used, format, ap);
  if (n < 0) {
    return 0;
  }
  // At 8191 characters or more the text fills the buffer and its closing newline may be lost, so
  // the next call is treated as starting a new line.
  bool cut = used + n >= static_cast<int>(sizeof text) - 1;
  int total = cut ? static_cast<int>(sizeof text) - 1 : used + n;
  CLog::writeLine(text);
  g_lineStart = cut || (total > 0 && text[total - 1] == '\n');
  return total;
}
} // namespace

#define KELM_PRINTER(fn, level)                                                                            \
  int fn(const char* format, ...) {                                                                        \
    va_list ap;                                                                                            \
    va_start(ap, format);                                                                                  \
    int n = vprint(level, format, ap);                                                                     \
    va_end(ap);                                                                                            \
    return n;                                                                                              \
  }
KELM_PRINTER(logDebug, 6)
KELM_PRINTER(logInfo, 4)
KELM_PRINTER(logWarn, 3)
KELM_PRINTER(logError, 2)
KELM_PRINTER(logFatal, 1)

bool logLevelOn(int level) { return g_viaInfra.load() || g_threshold.load() >= level; }

void assertFailed(const char* expr, const char* file, const char* function, int line) {
  logFatal("Assert fail:%s, file %s, function %s, line %d\n", expr, file, function, line);
  // abort runs no destructors, so without this flush the assert message could be lost in the
  // cache.
  CLog::instance().flush();
  abort();
}

} // namespace Kelm
} // namespace Orvex
