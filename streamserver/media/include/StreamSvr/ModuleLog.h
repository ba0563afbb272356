// The streaming server's one process-wide logger.
#ifndef ORVEX_STREAMSVR_MODULELOG_H
#define ORVEX_STREAMSVR_MODULELOG_H

#include <cstdarg>

#include "Infra/Time.h"

namespace Orvex {
namespace StreamSvr {

// A line: "|hh:mm:ss|[module][file:line]|LEVEL " [+ "[object], tid:n, "] + the message, at most
// 4093 characters, no line end added. Outputs: standard output, the debugger sink, a daily file.
class CModuleLog {
public:
  enum Level {
    levelCircuit = 0, // passes whatever the threshold
    levelDebug = 2,
    levelNote = 3,
    levelInfo = 4,
    levelWarn = 5,
    levelError = 6
  };
  enum {
    maxModules = 64,
    moduleNameSize = 32,
    pathPrefixSize = 1000,
    lineLimit = 4093
  };
  typedef void (*DebugSink)(const char* line);
  typedef Infra::CTime (*WallClock)();

  static CModuleLog* instance();

  // Both return 0. module may be null (printed empty, module table skipped).
  int print(const char* file, int line, const char* module, int level, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  // The object part is printed only for a non-null object and a thread id above 0.
  int printWithObject(const void* object, int threadId, const char* file, int line, const char* module,
                      int level, const char* fmt, ...) __attribute__((format(printf, 8, 9)));

  // The global threshold; returns 0.
  int setLevel(int level);
  int getLevel() const;

  // The server keeps these at their defaults (console on, the rest off).
  void setConsoleOutput(bool on);
  void setDebuggerOutput(bool on);
  // Where debugger output goes (this platform has no debugger); null drops it.
  void setDebugSink(DebugSink sink);
  // Daily files "<prefix>-yyyy-mm-dd.log"; null or empty turns file output off.
  void setFilePath(const char* prefix);
  // 0: no limit; otherwise a file past this many bytes is removed and started afresh.
  void setMaxFileSize(int bytes);
  // Per-module threshold over the global one; -1 when the table is full or the name empty.
  int setModuleLevel(const char* module, int threshold);
  void clearModuleLevels();
  // The local time source of line stamps and file dates; null restores the system clock.
  void setWallClock(WallClock clock);

  static int currentThreadId();

  ~CModuleLog();
  CModuleLog(const CModuleLog&) = delete;
  CModuleLog& operator=(const CModuleLog&) = delete;

private:
  CModuleLog();
  int write(const void* object, int threadId, const char* file, int line, const char* module, int level,
            const char* fmt, va_list args);
  struct Settings;
  Settings* m_settings;
};

} // namespace StreamSvr
} // namespace Orvex

// The streaming library's lines go out under the module name "StreamSvr".
#define STREAMSVR_LOG(level, ...)                                                                          \
  ::Orvex::StreamSvr::CModuleLog::instance()->print(__FILE__, __LINE__, "StreamSvr", (level), __VA_ARGS__)
#define STREAMSVR_LOG_OBJ(level, ...)                                                                      \
  ::Orvex::StreamSvr::CModuleLog::instance()->printWithObject(                                             \
      this, ::Orvex::StreamSvr::CModuleLog::currentThreadId(), __FILE__, __LINE__, "StreamSvr", (level),   \
      __VA_ARGS__)

#endif
