#ifndef ORVEX_KELM_LOG_H
#define ORVEX_KELM_LOG_H

#include <cstddef>
#include <ctime>
#include <string>

namespace Orvex {
namespace Kelm {

// The cloud client's process-wide logger: a memory cache written into daily or size-rotated files.
// Until configure() the level printers hand their text to the infrastructure library's log.
class CLog {
public:
  struct Config {
    std::string dir;
    std::string name;
    int level = 4;
    bool console = false;
    bool rolling = false;
    int maxSizeMB = 30;
    int keep = 5;
    size_t cacheSize = 0x80000;
    bool viaInfra = false; // route every line through the infrastructure library's log
  };
  enum { flushThreshold = 0x80000, textOverhead = 128 };

  static CLog& instance();
  virtual ~CLog();

  // Level 0 DEBUG .. 4 FATAL; formats at most 10240 characters. -1 below the minimum level.
  int write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The same for a text already formatted; the text is dropped when n + 128 exceeds 512 KB.
  int writeText(int level, const char* text, size_t n);
  // "[TID:..] yyyy-mm-dd text" at level 4; also the print hook while routed through the
  // infrastructure library.
  static void writeLine(const char* text);
  static void setLevel(int level);
  void configure(const Config& config);
  // Writes the cache out (rotating or switching the file first).
  void flush();

  // Seconds since 1970 used for dates and file names; tests put in their own (null: the system's).
  typedef time_t (*Clock)();
  static void setClock(Clock clock);
  // Test aid: puts the logger back in its unconfigured state (file closed, cache dropped).
  void resetForTest();

private:
  CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;
  struct Internal;
  Internal* m_internal;
};

// Level printers: debug 6, info 4, warn 3, error 2, fatal 1 against the printing threshold
// (default 4). Return the characters formatted, 0 when filtered out.
int logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether a line of that level can be printed now, so that callers on hot paths need not work
// out its arguments when it cannot (while the log is not configured, the infrastructure log decides).
bool logLevelOn(int level);
int logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void assertFailed(const char* expr, const char* file, const char* function, int line);

} // namespace Kelm
} // namespace Orvex

// Guards the calling rules between the client's own parts, never outside input.
#define KELM_ASSERT(expr)                                                                                  \
  ((expr) ? (void)0 : ::Orvex::Kelm::assertFailed(#expr, __FILE__, __FUNCTION__, __LINE__))

#endif
