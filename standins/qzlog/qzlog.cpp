// Log library: one line per call, "date time [module] level file:line function: text".
// QZLOG_FILE names a file to append to (default: stderr), "%p" in it standing for the process id
// so that processes started with one setting keep apart; QZLOG_LEVEL is the highest level
// written (default 6 into a file, 4 on stderr, so the console only sees warnings and errors).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/time.h>
#include <unistd.h>

namespace {

std::mutex g_mutex;
FILE* g_out = nullptr;
int g_maxLevel = 0;

// Under g_mutex.
void openOutput()
{
    if (g_out)
        return;
    const char* setting = std::getenv("QZLOG_FILE");
    if (setting && *setting)
    {
        std::string path(setting);
        const size_t at = path.find("%p");
        if (at != std::string::npos)
            path.replace(at, 2, std::to_string(::getpid()));
        g_out = std::fopen(path.c_str(), "ae");
    }
    const bool toFile = g_out != nullptr;
    if (!g_out)
        g_out = stderr;
    const char* level = std::getenv("QZLOG_LEVEL");
    g_maxLevel = level && *level ? std::atoi(level) : (toFile ? 6 : 4);
}

void writeLine(const char* module, int level, const char* file, int line, const char* function,
               const char* format, va_list args)
{
    char text[4096];
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard<std::mutex> lock(g_mutex);
    openOutput();
    if (level > g_maxLevel)
        return;
    std::fprintf(g_out, "%s.%03d [%s] %d %s:%d %s%s%s\n", when, int(tv.tv_usec / 1000), module ? module : "", level,
                 file ? file : "", line, function && *function ? function : "", function && *function ? ": " : "",
                 text);
    std::fflush(g_out);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int qzlog_valist(const char* module, int level, const char* file,
                                                                    int line, const char* function, const char* format,
                                                                    va_list args)
{
    writeLine(module, level, file, line, function, format, args);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int qzlog(const char* module, int level, const char* file, int line,
                                                            const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeLine(module, level, file, line, function, format, args);
    va_end(args);
    return 0;
}
