// The engine's log captured in memory for tests that link the engine itself.
#include "MediaKit.h"

#include "Common/PlayCommon.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace MediaKit {

namespace {

// Guards g_log, the one text that all LogCapture objects share; engine threads may append while a
// test reads.
std::mutex g_logLock;
std::string g_log;

void append(int level, const char* file, int line, const char* format, va_list args)
{
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> g(g_logLock);
    g_log += std::to_string(level) + " " + (file ? file : "") + ":" + std::to_string(line) + " " + text + "\n";
}

int logValist(const char*, int level, const char* file, int line, const char*, const char* format, va_list args)
{
    append(level, file, line, format, args);
    return 0;
}

int logPlain(const char*, int level, const char* file, int line, const char*, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    append(level, file, line, format, args);
    va_end(args);
    return 0;
}

} // namespace

// The text is emptied before the entry points are set, so a capture starts without lines from an
// earlier one.
LogCapture::LogCapture()
{
    {
        std::lock_guard<std::mutex> g(g_logLock);
        g_log.clear();
    }
    Vidrel::setLogEntryPoints(&logPlain, &logValist);
}

LogCapture::~LogCapture() { Vidrel::setLogEntryPoints(nullptr, nullptr); }

// Returns a copy, so the caller can search it while logging goes on.
std::string LogCapture::text()
{
    std::lock_guard<std::mutex> g(g_logLock);
    return g_log;
}

bool LogCapture::contains(const std::string& part) { return text().find(part) != std::string::npos; }

} // namespace MediaKit
