// LogOne: one process-wide logger writing formatted lines (time, process and thread, source
// place, level, 32-bit code) to a rolling set of files or to the console. A logger exists only
// after LogOneInit; until then every call does nothing.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

enum E_LOG_LEVEL { LOG_LEVEL_ERROR = 0, LOG_LEVEL_WARNING = 1, LOG_LEVEL_INFO = 2, LOG_LEVEL_DEBUG = 3 };

// Print strategy bits.
constexpr int kLogOneToFile = 1;
constexpr int kLogOneToConsole = 2;

struct LogOneConfig {
    char path[260];       // empty: "./sdk_log/sdk_log.log"
    int32_t maxSizeKB;    // 0: 10240
    int32_t fileCount;    // 0: 2
    int32_t printStrategy; // 1 or 2; anything else: 1
};

class LogOne {
public:
    virtual void TraceHex(int code, const uint8_t *data, int length) = 0;
    virtual void TraceOutAllW(int level, int code, const char *file, int line, const char16_t *format,
                              va_list args) = 0;
    virtual void TraceOutAll(int level, int code, const char *file, int line, const char *format,
                             va_list args) = 0;
    virtual void TraceAllW(int level, int code, const char *file, int line, const char16_t *format, ...) = 0;
    virtual void TraceAll(int level, int code, const char *file, int line, const char *format, ...)
        __attribute__((format(printf, 6, 7))) = 0;
    virtual void TraceOutW(int ignored, int code, const char16_t *format, va_list args) = 0;
    virtual void TraceW(int code, const char16_t *format, ...) = 0;
    virtual void TraceOut(int ignored, int code, const char *format, va_list args) = 0;
    virtual void Trace(int code, const char *format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void TraceFunction(int code, bool enter) = 0;
    virtual void TraceFunctionAt(int code, const char *file, int line, bool enter) = 0;
    virtual ~LogOne() = default;
    virtual void Stop() = 0;
    virtual void Start() = 0;
    virtual void SetMaxSizeKB(int kilobytes) = 0;
    virtual void SetFileCount(int count) = 0;
    virtual void SetPrintLevel(int level) = 0;
    virtual void SetName(const char *name) = 0;
    virtual void SetPrintStrategy(int mask) = 0;
    virtual void SetLocation(const char *file, int line, int level) = 0;
};

// 0 success, -1 null config, -2 the config failed and the default one was used, -3 both failed.
int LogOneInit(const LogOneConfig *config);
// Stops and removes the current logger; 0.
int LogOneUninit();
void LogOneSetLocation(const char *file, int line, int level);
void LogOneTrace(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The current logger's holder (null while there is none). Callers outside the library's own
// functions must not keep the pointer across LogOneInit or LogOneUninit.
LogOne *const *LogOneHolder();

// Relative log folders are taken relative to this folder; the executable's folder by default.
void LogOneSetBaseDir(const std::string &dir);

// Writes an "Enter" line when constructed and a "Leave" line when destroyed, at its place.
class FunctionTrace {
public:
    FunctionTrace(LogOne *const *holder, const char *file, int line);
    virtual ~FunctionTrace();

private:
    LogOne *const *m_holder;
    const char *m_file;
    int m_line;
};

// The exports of the program: each takes the instance lock and does nothing without a logger.
extern "C" {
__attribute__((visibility("default"))) void LogOne_SetMaxSizeKB(int kilobytes);
__attribute__((visibility("default"))) void LogOne_SetFileCount(int count);
__attribute__((visibility("default"))) void LogOne_SetPrintLevel(E_LOG_LEVEL level);
__attribute__((visibility("default"))) void LogOne_SetPrintStrategy(int mask);
__attribute__((visibility("default"))) void LogOneTraceOutW(int code, const char16_t *format, va_list &args);
__attribute__((visibility("default"))) void LogOneTraceOutAll(E_LOG_LEVEL level, int code, const char *file,
                                                              int line, const char *format, va_list &args);
__attribute__((visibility("default"))) void LogOneTraceOutAllW(E_LOG_LEVEL level, int code, const char *file,
                                                               int line, const char16_t *format, va_list &args);
}
